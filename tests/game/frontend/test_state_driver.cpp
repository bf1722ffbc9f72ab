#include <gtest/gtest.h>

#include "driver_fixture.h"

using namespace drvtest;

namespace {

using StateDriver = DriverBed;

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

}  // namespace

TEST_F(StateDriver, SetUpRunsOnceThenTheTitleLoads) {
    g().poke32(kState, 7);  // left over: the set-up clears the state words
    g().poke32(kReturnFlag, 1);
    g().poke32(kTransitionState, 5);
    g().poke32(kReturnSubstate, 9);
    g().poke32(kTransitionActive, 1);
    g().poke32(kSubstate, 9);
    for (unsigned r = 16; r <= 31; ++r) ctx()->r[r] = 0x5100 + r;
    // The stack below r1 holds an earlier frame's bytes.
    for (uint32_t a = ctx()->r[1] - 512; a < ctx()->r[1]; ++a) g().poke8(a, 0xa5);
    g().poke_f32(0x131d34, 12.5f);  // the title pictures' position, the showroom's first angle
    std::vector<uint32_t> regs;  // r17..r30 as the set-up leaves them
    at_head = [&](uint32_t n) {
        if (n == 1)
            for (unsigned r = 17; r <= 30; ++r) regs.push_back(ctx()->r[r]);
    };
    run_frames(1);
    EXPECT_EQ(regs, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 1, static_cast<uint32_t>(-100)}));
    std::vector<std::string> before;
    for (const CallRecord& r : bed.log()) {
        if (describe(r) == "GetCPortData") break;
        before.push_back(describe(r));
    }
    EXPECT_EQ(before, names({"1:33", "hs_loadhighscores", "TwoD_Init", "1:174", "mem_define_zone", "sndInitUISound",
                             "mem_define_temp", "ConnectEventBroker", "RegisterDevices", "AssignInputs"}));
    const uint32_t sp = bed.calls_to(addr_of("AssignInputs")).at(0).r(6) - 8;
    EXPECT_EQ(bed.calls_to(addr_of("sndInitUISound")).at(0).r(3), kUiSounds);
    EXPECT_EQ(bed.calls_to(addr_of("RegisterDevices")).at(0).r(3), sp + 92);
    EXPECT_EQ(bed.calls_to(addr_of("AssignInputs")).at(0).r(5), sp + 52);
    EXPECT_EQ(g().peek32(kRecord + 8580), 0x4400u);
    // ConnectEventBroker's result (the fake's 0), which the frame's tick
    // then points at the broker's input block.
    EXPECT_EQ(g().peek32(kRecord + 104), 0x300100u);
    EXPECT_EQ(g().peek32(sp + 8 + 32), 0x17c718u);
    EXPECT_EQ(g().peek32(sp + 8 + 36), 0x17c750u);
    for (unsigned r = 16; r <= 31; ++r) EXPECT_EQ(g().peek32(sp + 152 + 4 * (r - 16)), 0x5100u + r) << "saved r" << r;
    EXPECT_EQ(g().peek_f32(sp + 56), 12.5f);
    // The pad record starts cleared; only its two maps are set.
    for (uint32_t off = 0; off < 44; off += 4) {
        if (off != 32 && off != 36) {
            EXPECT_EQ(g().peek32(sp + 8 + off), 0u) << "pad word " << off;
        }
    }
    // Frame 1 ran the title's sub-state 0 from the cleared state words.
    EXPECT_EQ(frame_calls_to(1, "TwoD_LoadBitmap").size(), 3u);
    EXPECT_EQ(g().peek32(kState), 0u);
    EXPECT_EQ(g().peek32(kSubstate), 2u);
    EXPECT_EQ(g().peek32(kTransitionState), 0u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 0u);
    EXPECT_EQ(g().peek32(kTransitionActive), 0u);
}

TEST_F(StateDriver, AResumeSkipsTheSetUpAndKeepsTheRegisters) {
    resume_in(9, 0);  // a state without a handler
    for (unsigned r = 16; r <= 30; ++r) ctx()->r[r] = 0x1000 + r;
    ctx()->r[18] = 0;
    uint32_t r1_seen = 0, r29_seen = 0;
    at_head = [&](uint32_t n) {
        if (n == 2) {
            r1_seen = ctx()->r[1];
            r29_seen = ctx()->r[29];
        }
    };
    run_frames(1);
    EXPECT_EQ(bed.log().front().addr, addr_of("GetCPortData"));
    EXPECT_EQ(r1_seen, kFrame);
    EXPECT_EQ(r29_seen, 0x1000u + 29);
    EXPECT_EQ(g().peek32(0x3f0008), 0x2fb88u);  // the frame hook was told the loop head
    EXPECT_EQ(g().peek32(0x3f001c), 0x1000u + 27 - 1);  // r27 as the next frame's head published it
}

// States from 8 have no handler: the head and the frame end only.
TEST_F(StateDriver, AFrameWithoutAHandlerRunsHeadAndFrameEnd) {
    resume_in(8, 0);
    g().poke32(kMenuMoved, 1);
    run_frames(1);
    EXPECT_EQ(frame_trace(1), names({"GetCPortData", "Ctrl_TranslateInput", "6:67", "6:69", "6:68",
                                     "GS_SendLastList", "Dsply_SwapBuffers", "TEInit"}));
    EXPECT_EQ(g().peek32(kMenuMoved), 0u);
}

// A menu substate without a handler, below the first menu, in the gaps of
// the table or past its end, runs nothing between the head and the frame end.
class StateDriverMenuGap : public DriverBed, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StateDriverMenuGap, RunsNothing) {
    resume_in(1, GetParam());
    run_frames(1);
    EXPECT_EQ(frame_trace(1), names({"GetCPortData", "Ctrl_TranslateInput", "GS_SendLastList", "Dsply_SwapBuffers",
                                     "TEInit"}));
    EXPECT_EQ(g().peek32(kSubstate), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Substates, StateDriverMenuGap, ::testing::Values(5u, 7u, 26u, 29u, 33u, 0x80000006u));

// One main-menu frame with the screenshot button: the golden sequence from
// the pad read to TEInit, with the arguments the frame end passes.
TEST_F(StateDriver, OneMenuFrameInOrder) {
    resume_in(1, 27);
    g().poke8(kRecord + 93, 7);
    ctx()->r[27] = 5;
    pads = [](uint32_t) { return Pad{0, 0x1000}; };
    run_frames(1);
    EXPECT_EQ(frame_trace(1), names({"GetCPortData", "Ctrl_TranslateInput", "doButtonMenu", "UI_DrawMain",
                                     "6:67", "6:69", "6:68",  // 0x1000 is not the main menu's: reject
                                     "GS_SendLastList", "GS_WaitIO", "Dsply_screenshot", "Dsply_SwapBuffers",
                                     "TEInit"}));
    const auto calls = frame_calls(1);
    EXPECT_EQ(calls[0].r(3), kCPortArea);
    EXPECT_EQ(calls[0].r(4), 7u);
    EXPECT_EQ(calls[0].r(5), kPad);
    EXPECT_EQ(calls[2].r(3), 0x17d948u);  // doButtonMenu(g_main_menu, held, 30, 10)
    EXPECT_EQ(calls[2].r(5), 30u);
    EXPECT_EQ(calls[2].r(6), 10u);
    EXPECT_EQ(calls[3].r(3), 0u);
    EXPECT_EQ(calls[4].r(3), sound_item(4));
    EXPECT_EQ(calls[7].r(3), kGState);
    EXPECT_EQ(calls[9].r(3), kRecord + 4);
    EXPECT_EQ(calls[10].r(3), kRecord + 4);
    EXPECT_EQ(calls[10].r(4), 0u);
    EXPECT_EQ(calls[11].r(3), kGState);
    EXPECT_EQ(g().peek32(kScreenshotRequest), 0u);
    EXPECT_EQ(g().peek32(kTextureKey), 0xffffffffu);
    EXPECT_EQ(ctx()->r[27], 4u);
}

TEST_F(StateDriver, SoundRequestsPlayInTheirFixedOrder) {
    resume_in(9, 0);
    g().poke32(kSoundReject, 1);
    g().poke32(kMenuValueChanged, 1);
    g().poke32(kMenuMoved, 1);
    g().poke32(kSoundSelect, 1);
    g().poke32(kSoundSpecial, 1);
    run_frames(2);
    EXPECT_EQ(sounds_of(1), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(sounds_of(2).empty());
    // Each sound restarts its instrument: stop, start, release.
    const auto calls = frame_calls(1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[2 + i].ordinal, std::vector<uint32_t>({67, 69, 68})[i]);
        EXPECT_EQ(calls[2 + i].r(3), sound_item(0));
        EXPECT_EQ(calls[2 + i].r(4), 0u);
    }
}

// The main menu's race item requests transition 2: the next frame's swap
// runs it, and the frame after swaps plainly again.
TEST_F(StateDriver, ATransitionRequestedInOneFrameSwapsInTheNext) {
    resume_in(1, 27);
    pads = [](uint32_t n) { return Pad{0, n == 2 ? 0x10u : 0u}; };
    run_frames(4);
    EXPECT_EQ(frame_calls_to(2, "Dsply_SwapBuffers").size(), 1u);
    const auto trans = frame_calls_to(3, "Dsply_SwapBuffers_trans");
    ASSERT_EQ(trans.size(), 1u);
    EXPECT_EQ(trans[0].r(4), 2u);
    EXPECT_TRUE(frame_calls_to(3, "Dsply_SwapBuffers").empty());
    EXPECT_EQ(frame_calls_to(4, "Dsply_SwapBuffers").size(), 1u);
    EXPECT_EQ(g().peek32(kSwapTransition), 0u);
}

// 15,000 frames in a row with nothing held start the screensaver in a menu;
// its frame saves the picture (r20 = 1), and a press returns to the menu.
TEST_F(StateDriver, IdleFramesStartTheScreensaverAndAPressReturns) {
    resume_in(1, 27);
    struct Seen {
        uint32_t state, substate, return_substate, return_flag, transition_state;
    };
    std::vector<Seen> seen;
    at_head = [&](uint32_t n) {
        if (n == 15000 || n == 15001 || n == 15003)
            seen.push_back({g().peek32(kState), g().peek32(kSubstate), g().peek32(kReturnSubstate),
                            g().peek32(kReturnFlag), g().peek32(kTransitionState)});
        if (n == 15002) {  // the press sets both again
            g().poke32(kReturnFlag, 0);
            g().poke32(kTransitionActive, 0);
        }
    };
    pads = [](uint32_t n) { return n == 15002 ? Pad{0x10, 0x10} : Pad{}; };
    run_frames(15002);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].state, 1u);  // 14,999 idle frames: still the menu
    EXPECT_EQ(seen[1].state, 5u);
    EXPECT_EQ(seen[1].substate, 29u);
    EXPECT_EQ(seen[1].return_substate, 27u);
    EXPECT_EQ(seen[1].return_flag, 1u);
    EXPECT_EQ(seen[1].transition_state, 1u);
    EXPECT_EQ(seen[2].state, 1u);
    EXPECT_EQ(seen[2].substate, 27u);
    EXPECT_EQ(seen[2].return_substate, 29u);
    EXPECT_EQ(seen[2].return_flag, 1u);
    EXPECT_EQ(seen[2].transition_state, 5u);
    EXPECT_EQ(g().peek32(kTransitionActive), 1u);

    EXPECT_EQ(frame_calls_to(14999, "Dsply_SwapBuffers").at(0).r(4), 0u);
    EXPECT_EQ(frame_calls_to(15000, "initscreensaver").size(), 1u);
    EXPECT_EQ(frame_calls_to(15000, "Dsply_SwapBuffers").at(0).r(4), 1u);
    EXPECT_EQ(frame_calls_to(15001, "iteratescreensaver").at(0).r(3), kGState);
    EXPECT_EQ(frame_calls_to(15001, "Dsply_SwapBuffers").at(0).r(4), 0u);
    EXPECT_EQ(bed.calls_to(addr_of("initscreensaver")).size(), 1u);
}

TEST_F(StateDriver, IdleFramesOutsideAMenuDoNothing) {
    resume_in(0, 1);  // the title's no-input-device screen
    run_frames(15001);
    EXPECT_EQ(g().peek32(kState), 0u);
    EXPECT_EQ(g().peek32(kSubstate), 1u);
    EXPECT_TRUE(bed.calls_to(addr_of("initscreensaver")).empty());
    EXPECT_EQ(ctx()->r[18], 15001u);
}

// A screen change: 20 frames of the old screen at 0...380, 20 of the new at
// 400...20, then the new state's handler draws it at 0.
TEST_F(StateDriver, AScreenChangeTakesFortyFrames) {
    resume_in(1, 27);
    g().poke8(kMainItem, 2);  // options
    std::vector<uint32_t> states;
    at_head = [&](uint32_t n) {
        if (n >= 2) states.push_back(g().peek32(kState));
    };
    pads = [](uint32_t n) { return Pad{0, n == 1 ? 0x10u : 0u}; };
    run_frames(42);
    std::vector<uint32_t> old_offsets, new_offsets;
    for (const CallRecord& r : bed.calls_to(addr_of("UI_DrawMain"))) old_offsets.push_back(r.r(3));
    for (const CallRecord& r : bed.calls_to(addr_of("UI_DrawOptions"))) new_offsets.push_back(r.r(3));
    std::vector<uint32_t> want_old{0}, want_new;
    for (uint32_t o = 0; o <= 380; o += 20) want_old.push_back(o);
    for (uint32_t o = 400; o >= 20; o -= 20) want_new.push_back(o);
    want_new.push_back(0);
    EXPECT_EQ(old_offsets, want_old);
    EXPECT_EQ(new_offsets, want_new);
    EXPECT_EQ(sounds_of(1), std::vector<uint32_t>{3});
    // Heads of frames 2-21: state 7; 22-41: state 6; 42: the options.
    ASSERT_EQ(states.size(), 42u);
    EXPECT_EQ(states[0], 7u);
    EXPECT_EQ(states[19], 7u);
    EXPECT_EQ(states[20], 6u);
    EXPECT_EQ(states[39], 6u);
    EXPECT_EQ(states[40], 1u);
    EXPECT_EQ(g().peek32(kSubstate), 6u);
    EXPECT_EQ(g().peek32(kTransitionState), 6u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 27u);
    EXPECT_EQ(g().peek32(kTransitionFrame), 0u);
    EXPECT_EQ(g().peek32(kReturnFlag), 1u) << "the new screen is told it was returned to";
}
