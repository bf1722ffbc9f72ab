// The state driver on the translated-code bed: every routine it calls is a
// fake at its guest address, the pad read plays a script of held and
// pressed words and ends the run through the guest Exit after a set number
// of frames, and the log is cut into frames so a test can look at one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

namespace drvtest {

using namespace tessel::testbed;

constexpr uint32_t kStateDriver = 0x12fa4c, kRacePhase = 0x12f1d4;
constexpr uint32_t kRecord = 0x182b48, kRecordPointer = 0x184cf4, kGState = 0x500000;
constexpr uint32_t kCPortArea = 0x300100;

// State words and request words.
constexpr uint32_t kState = 0x1877d8, kSubstate = 0x1877dc, kTransitionState = 0x1877e0,
                   kReturnSubstate = 0x1877e4, kTransitionActive = 0x1877e8, kReturnFlag = 0x1877ec,
                   kOldDraw = 0x1877f0, kNewDraw = 0x1877f4, kTransitionFrame = 0x1877f8,
                   kTransitionSubstate = 0x1877fc;
constexpr uint32_t kSwapTransition = 0x17d8ac, kNextTransition = 0x17d8b0, kScreenshotRequest = 0x17d8b4,
                   kMenuMoved = 0x17d8b8, kSoundSpecial = 0x17d8bc, kMenuValueChanged = 0x17d8c0,
                   kSoundSelect = 0x17d8c4, kSoundReject = 0x17d8c8;
constexpr uint32_t kUiSounds = 0x187808, kTextureKey = 0x18ab78;
// The instrument item of interface sound k as the fixture plants it.
constexpr uint32_t sound_item(uint32_t k) { return 0x7000 + k; }

// Menus and settings.
constexpr uint32_t kMainItem = 0x17d94b, kMainMask = 0x17d964, kRaceItem = 0x17d983, kRaceMask = 0x17d99c,
                   kCarSetupItem = 0x17da03, kCarSetupMask = 0x17da1c, kRaceConfigPointer = 0x17d988,
                   kRaceConfig = 0x17d96f, kTrackMovies = 0x17d884, kHiscoreViewTrack = 0x182ad8,
                   kCardChanged = 0x17cdf0, kPreviewParam = 0x18a968;

// Image data.
constexpr uint32_t kBitmapPosition = 0x131d34, kTitleVolume = 0x131d38, kVolumeScale = 0x131d3c,
                   kShowroomAngle = 0x131d40;
constexpr uint32_t kIntroMovie = 0x131f0e, kCreditsMovie = 0x131fa2;

// The driver's frame when a test resumes it at the loop head.
constexpr uint32_t kFrame = kStackTop - 0x400;
constexpr uint32_t kPad = kFrame + 8;

struct Fn {
    const char* name;
    uint32_t addr;
};
// Every routine the driver and its handlers call.
inline const Fn kCallees[] = {
    {"hs_loadhighscores", 0x11d814},   {"TwoD_Init", 0x14d478},
    {"mem_define_zone", 0x125d6c},     {"sndInitUISound", 0x12bfdc},
    {"mem_define_temp", 0x125da4},     {"ConnectEventBroker", 0x10f770},
    {"RegisterDevices", 0x10f660},     {"AssignInputs", 0x12f90c},
    {"GetCPortData", 0x10f9a8},        {"Ctrl_TranslateInput", 0x10fc64},
    {"initscreensaver", 0x127eb0},     {"iteratescreensaver", 0x127f24},
    {"GS_SendLastList", 0x11c6c0},     {"GS_WaitIO", 0x11bb94},
    {"Dsply_screenshot", 0x1124e8},    {"Dsply_SwapBuffers", 0x1123c8},
    {"Dsply_SwapBuffers_trans", 0x111e78}, {"TEInit", 0x14b29c},
    {"TwoD_LoadBitmap", 0x14da38},     {"TwoD_FreeBitmap", 0x14dc14},
    {"TwoD_DrawBitmap", 0x14dc54},     {"FindMicroCard", 0x11faa8},
    {"LoadConfigCar3D", 0x137468},     {"UI_GetTrack", 0x131718},
    {"UI_GetOpponent", 0x131ab4},      {"UI_GetMusicVolume", 0x131b14},
    {"UI_IsArcadeMode", 0x131ba0},     {"UI_LoadArt", 0x13a918},
    {"UI_UnloadArt", 0x13ab5c},        {"UI_DrawPause", 0x137f3c},
    {"UI_DrawMain", 0x13811c},         {"UI_DrawConfigRace", 0x1382ec},
    {"UI_DrawOptions", 0x1386ac},      {"UI_DrawConfigCar", 0x138d84},
    {"UI_DrawConfigCar_showmodel", 0x1390b0}, {"UI_DrawHighScores_fromUI", 0x1392b4},
    {"UI_DrawHighScores_postRace", 0x139554}, {"UI_DrawHighScores_nameEntry", 0x13998c},
    {"doButtonMenu", 0x12ee5c},        {"setconfigcarpointer", 0x12e588},
    {"loadPrefs", 0x12f778},           {"savePrefs", 0x12f82c},
    {"VideoPlayer", 0x13c27c},         {"mem_free_temp", 0x125e80},
    {"mem_free_zone", 0x125ddc},       {"mem_set_zone", 0x125d54},
    {"sndStartMusic", 0x128ad4},       {"sndSetMusicVolume", 0x128ca0},
    {"sndStopMusic", 0x128d14},        {"sndTeardownUISound", 0x12c618},
    {"sndKillSnds", 0x12baec},         {"TwoD_FreeBitmapSnippet", 0x14d9ec},
    {"showRoomInit", 0x124424},        {"showRoomIterate", 0x124a10},
    {"showRoomTearDown", 0x124cd0},    {"startuptrackinitthread_1", 0x12e604},
    {"startuptrackinitthread_2", 0x12e65c}, {"undo_trackInit_1", 0x116cc8},
    {"doTrackTearDown", 0x12e6d8},     {"Dsply_CopyFrameBuffer", 0x111f98},
    {"racePhase", kRacePhase},         {"hs_calcresults", 0x11d984},
    {"hs_iteratehighscoreentry", 0x11d40c}, {"rand2", 0x1261ac},
};

inline uint32_t addr_of(const std::string& name) {
    for (const Fn& f : kCallees)
        if (name == f.name) return f.addr;
    ADD_FAILURE() << "no routine " << name;
    return 0;
}

// "Name" for a guest call, "folio:ordinal" for a selector.
inline std::string describe(const CallRecord& r) {
    if (r.kind == CallRecord::Kind::Selector) return std::to_string(r.folio) + ":" + std::to_string(r.ordinal);
    for (const Fn& f : kCallees)
        if (f.addr == r.addr) return f.name;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#x", r.addr);
    return buf;
}

// What the pad read hands the driver in one frame (translated words).
struct Pad {
    uint32_t held = 0, pressed = 0;
};

class DriverBed : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(kRecordPointer, kRecord);
        g().poke32(kRecord, kGState);
        g().poke32(kRecord + 4, 2);  // display buffers
        g().poke32(kRecord + 104, kCPortArea);
        g().poke8(kRecord + 97, 5);  // a display mode without movies
        for (uint32_t k = 0; k < 5; ++k) g().poke32(kUiSounds + 48 + 28 * k, sound_item(k));
        g().poke_f32(kBitmapPosition, 0.0f);
        g().poke_f32(kTitleVolume, 0.75f);
        g().poke_f32(kVolumeScale, 10.0f);
        g().poke_f32(kShowroomAngle, 1.5f);
        g().poke32(kRaceConfigPointer, kRaceConfig);
        for (const Fn& f : kCallees) bed.fake(f.addr);
        bed.fake(addr_of("GetCPortData"), [this](PPCContext* c) { pad_read(c); });
        bed.kernel(174, [](PPCContext*) { return 0x4400u; });  // CreateSemaphore
        bed.kernel(17, [](PPCContext*) { return 0u; });        // ScavengeMem
    }

    TestGuest& g() { return bed.guest(); }
    PPCContext* ctx() { return bed.ctx(); }

    // Resumes the driver at its loop head in state/substate with the
    // registers the set-up leaves, as a save state taken there would.
    void resume_in(uint32_t state, uint32_t substate) {
        g().poke32(kState, state);
        g().poke32(kSubstate, substate);
        PPCContext* c = ctx();
        c->r[1] = kFrame;
        for (unsigned r = 16; r <= 30; ++r) c->r[r] = 0;
        c->r[24] = 255;
        c->r[29] = 1;
        c->r[30] = static_cast<uint32_t>(-100);
        c->pc = 0x2fb88;
        m2_guest_resume_begin(c, 0x2fa4c);
    }

    // Runs the driver for frames full frames.
    void run_frames(uint32_t frames) {
        frames_ = frames;
        const RunResult r = bed.run(kStateDriver);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, kEndOfTest);
        ASSERT_EQ(frame_, frames + 1);
    }

    // The calls of frame n (1-based), from its pad read on.
    std::vector<CallRecord> frame_calls(uint32_t n) const {
        const size_t from = starts_.at(n - 1);
        const size_t to = n < starts_.size() ? starts_[n] : bed.log().size();
        return {bed.log().begin() + static_cast<long>(from), bed.log().begin() + static_cast<long>(to)};
    }
    std::vector<std::string> frame_trace(uint32_t n) const {
        std::vector<std::string> out;
        for (const CallRecord& r : frame_calls(n)) out.push_back(describe(r));
        return out;
    }
    // Calls of one routine in frame n.
    std::vector<CallRecord> frame_calls_to(uint32_t n, const std::string& name) const {
        std::vector<CallRecord> out;
        for (const CallRecord& r : frame_calls(n))
            if (r.kind == CallRecord::Kind::Guest && describe(r) == name) out.push_back(r);
        return out;
    }
    // The interface sounds frame n started, in order.
    std::vector<uint32_t> sounds_of(uint32_t n) const {
        std::vector<uint32_t> out;
        for (const CallRecord& r : frame_calls(n))
            if (r.kind == CallRecord::Kind::Selector && r.folio == 6 && r.ordinal == 69) out.push_back(r.r(3) - 0x7000);
        return out;
    }

    static constexpr int32_t kEndOfTest = 0x5e5e;

    TranslatedBed bed;
    // The pad words of frame n (1-based).
    std::function<Pad(uint32_t)> pads;
    // Called at the head of frame n (after frame n - 1 ended), before its pad read.
    std::function<void(uint32_t)> at_head;

private:
    void pad_read(PPCContext* c) {
        starts_.push_back(bed.log().size() - 1);
        ++frame_;
        if (at_head) at_head(frame_);
        if (frame_ > frames_) m2_guest_exit_unwind(kEndOfTest);
        const Pad p = pads ? pads(frame_) : Pad{};
        g().poke32(c->r[5] + 20, p.held);
        g().poke32(c->r[5] + 28, p.pressed);
    }

    uint32_t frames_ = 0, frame_ = 0;
    std::vector<size_t> starts_;
};

}  // namespace drvtest
