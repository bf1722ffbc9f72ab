#include <gtest/gtest.h>

#include <algorithm>

#include "driver_fixture.h"

using namespace drvtest;

namespace {

constexpr uint32_t kTask = 0x2100, kTaskRecord = 0x600000, kLoader1Item = 0x3301, kReady = 0x400;
constexpr uint32_t kLoader1 = 0x181b6c, kReadySignal = 0x181b68, kPauseItem = 0x17d8ef, kBackgroundKey = 0x180ba4;
constexpr uint32_t kResultMovies = 0x17d89c, kSpeedRank = 0x17c5f0, kTimeRank = 0x17c5f4, kPosition = 0x184d14;
constexpr uint32_t kFindItem = 163, kLookupItem = 34, kWaitSignal = 166;

// The race states with a scripted kernel: the task record's received
// signals, the first loader's item, and WaitSignal taking pending bits.
class RaceStates : public DriverBed {
protected:
    void SetUp() override {
        DriverBed::SetUp();
        bed.kernel(kFindItem, [](PPCContext*) { return kTask; });
        bed.kernel(kLookupItem, [this](PPCContext* c) -> uint32_t {
            if (c->r[3] == kTask) return kTaskRecord;
            if (c->r[3] == kLoader1Item) return loader_alive ? 0x610000u : 0u;
            return 0;
        });
        bed.kernel(kWaitSignal, [this](PPCContext* c) {
            const uint32_t got = g().peek32(kTaskRecord + 44) & c->r[3];
            EXPECT_NE(got, 0u) << "a wait that would block";
            g().poke32(kTaskRecord + 44, g().peek32(kTaskRecord + 44) & ~got);
            return got;
        });
        bed.fake(addr_of("startuptrackinitthread_1"), [this](PPCContext*) { g().poke32(kLoader1, kLoader1Item); });
        bed.fake(addr_of("startuptrackinitthread_2"), [this](PPCContext*) { g().poke32(kReadySignal, kReady); });
        bed.fake(addr_of("UI_GetTrack"), [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(addr_of("UI_GetOpponent"), [this](PPCContext* c) { c->r[3] = opponent; });
        bed.fake(addr_of("rand2"), [this](PPCContext* c) { c->r[3] = random; });
        bed.fake(addr_of("racePhase"), [this](PPCContext* c) {
            if (race_phase) race_phase(c);
        });
        for (uint32_t i = 0; i < 4; ++i) g().poke32(kResultMovies + 4 * i, 0xa000 + i);
    }

    // Raises bits in the front-end task's received signals.
    void signal(uint32_t bits) { g().poke32(kTaskRecord + 44, g().peek32(kTaskRecord + 44) | bits); }

    bool loader_alive = true;
    uint32_t track = 1, opponent = 0, random = 0;
    std::function<void(PPCContext*)> race_phase;
};

}  // namespace

// Loading: the first frame tears the menus down and starts the first
// loader; the loader is looked up once per VBL signal; confirm counts only
// once it has gone; the showroom frame fades while the second loader works;
// the ready signal starts the race with a transition.
TEST_F(RaceStates, LoadingToTheRace) {
    resume_in(2, 25);
    ctx()->r[24] = 0;  // the fade level the go arms, not one left from before
    g().poke32(kBackgroundKey, 5);
    g().poke8(kPauseItem, 2);
    at_head = [&](uint32_t n) {
        if (n <= 2 || n == 4) signal(0x10);
        if (n == 3) loader_alive = false;  // gone, but no VBL in frame 3
        if (n == 134) signal(kReady | 0x10);
    };
    pads = [](uint32_t n) { return Pad{0, n >= 2 && n <= 4 ? 0x10u : 0u}; };
    run_frames(135);

    const auto first = frame_trace(1);
    const std::vector<std::string> teardown(first.begin() + 2, first.begin() + 14);
    EXPECT_EQ(teardown, (std::vector<std::string>{"UI_UnloadArt", "mem_free_temp", "mem_free_zone",
                                                  "TwoD_FreeBitmapSnippet", "1:17", "showRoomInit",
                                                  "sndTeardownUISound", "sndStopMusic", "mem_free_zone",
                                                  "startuptrackinitthread_1", "1:163", "1:34"}));
    // The guest calls return to their own call sites.
    EXPECT_EQ(frame_calls_to(1, "showRoomInit").at(0).lr, 0x30e3cu);
    EXPECT_EQ(frame_calls_to(1, "sndTeardownUISound").at(0).lr, 0x30e54u);
    // The menus' temporary memory and zone go before the showroom, the
    // showroom's zone after the sounds.
    EXPECT_EQ(frame_calls_to(1, "mem_free_temp").at(0).r(3), 1u);
    const auto zones = frame_calls_to(1, "mem_free_zone");
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].r(3), 2u);
    EXPECT_EQ(zones[1].r(3), 1u);
    EXPECT_EQ(g().peek32(kBackgroundKey), 0u);
    EXPECT_EQ(g().peek_f32(kFrame + 56), 1.5f);
    EXPECT_TRUE(bed.calls_to(addr_of("showRoomInit")).size() == 1);

    // Frames 2 and 3 ignore the confirm; frame 4 goes.
    for (uint32_t n : {2u, 3u}) {
        EXPECT_TRUE(frame_calls_to(n, "startuptrackinitthread_2").empty()) << n;
        EXPECT_EQ(frame_calls_to(n, "showRoomIterate").at(0).r(5), 0u) << n;
    }
    EXPECT_EQ(frame_calls_to(4, "showRoomIterate").at(0).r(5), 1u);
    EXPECT_EQ(frame_calls_to(4, "showRoomIterate").at(0).r(4), kFrame + 56);
    EXPECT_EQ(frame_calls_to(4, "startuptrackinitthread_2").size(), 1u);
    EXPECT_EQ(frame_calls_to(4, "Dsply_SwapBuffers").at(0).r(4), 1u);  // the showroom frame is kept
    // The go sends the showroom's last list and waits for it before the
    // showroom is torn down.
    const auto go = frame_trace(4);
    const auto torn = std::find(go.begin(), go.end(), "showRoomTearDown");
    ASSERT_GE(torn - go.begin(), 2);
    EXPECT_EQ(std::vector<std::string>(torn - 2, torn + 1),
              (std::vector<std::string>{"GS_SendLastList", "GS_WaitIO", "showRoomTearDown"}));
    EXPECT_EQ(frame_calls(4)[static_cast<size_t>(torn - go.begin()) - 1].r(3), kGState);
    EXPECT_EQ(g().peek8(kPauseItem), 0u);
    EXPECT_EQ(ctx()->r[16], 210u);  // the finish countdown armed at the go
    EXPECT_EQ(ctx()->r[22], 0u);    // the next race's loading starts with its first frame
    // The loader is looked up only in frames with a VBL signal.
    size_t lookups = 0;
    for (const CallRecord& r : bed.selectors(1, kLookupItem)) lookups += r.r(3) == kLoader1Item;
    EXPECT_EQ(lookups, 3u);
    for (const CallRecord& w : bed.selectors(1, kWaitSignal)) EXPECT_TRUE(w.pc == 0x30f40 || w.pc == 0x3110c);

    std::vector<uint32_t> levels, want;
    for (uint32_t n = 5; n <= 134; ++n) levels.push_back(frame_calls_to(n, "Dsply_CopyFrameBuffer").at(0).r(5));
    for (int32_t l = 255; l >= 1; l -= 2) want.push_back(static_cast<uint32_t>(l));
    want.push_back(1);
    want.push_back(1);
    EXPECT_EQ(levels, want);
    EXPECT_EQ(frame_calls_to(5, "Dsply_CopyFrameBuffer").at(0).r(3), kRecord + 4);
    EXPECT_EQ(frame_calls_to(5, "Dsply_CopyFrameBuffer").at(0).r(4), 3u);

    const auto ready = bed.selectors(1, kWaitSignal).back();
    EXPECT_EQ(ready.r(3), kReady);
    EXPECT_EQ(ready.pc, 0x3110cu);
    EXPECT_EQ(g().peek32(kState), 3u);
    EXPECT_EQ(g().peek32(kSubstate), 17u);  // the race runs in its racing sub-state
    const auto race = frame_calls_to(135, "racePhase");
    ASSERT_EQ(race.size(), 1u);
    EXPECT_EQ(race[0].r(3), kPad);
    EXPECT_EQ(race[0].r(4), kFrame + 100);
    EXPECT_EQ(frame_calls_to(135, "Dsply_SwapBuffers_trans").at(0).r(4), 2u);
}

// Back before the first loader has gone is ignored; after, the race data is
// undone and the main menu returns with transition 2 at the next swap.
TEST_F(RaceStates, BackAfterTheFirstLoaderReturnsToTheMenu) {
    resume_in(2, 25);
    uint32_t return_flag = 0, transition_active = 0;
    at_head = [&](uint32_t n) {
        signal(0x10);
        if (n == 2) loader_alive = false;
        if (n == 2) g().poke32(kTransitionActive, 0);
        if (n == 3) {  // as the back left them
            return_flag = g().peek32(kReturnFlag);
            transition_active = g().peek32(kTransitionActive);
        }
    };
    pads = [](uint32_t n) { return Pad{0, n <= 2 ? 0x20u : 0u}; };
    run_frames(3);
    EXPECT_EQ(frame_calls_to(1, "showRoomIterate").size(), 1u);
    const auto abort = frame_trace(2);
    const std::vector<std::string> undo(abort.begin() + 6, abort.end());
    EXPECT_EQ(undo, (std::vector<std::string>{"showRoomTearDown", "undo_trackInit_1", "1:17", "sndInitUISound",
                                              "mem_define_temp", "UI_LoadArt", "sndStartMusic", "TEInit"}));
    EXPECT_EQ(frame_calls_to(2, "sndStartMusic").at(0).r(3), 1u);
    EXPECT_EQ(frame_calls_to(2, "mem_define_temp").at(0).r(3), 1u);
    EXPECT_EQ(frame_calls_to(3, "Dsply_SwapBuffers_trans").at(0).r(4), 2u);
    EXPECT_EQ(return_flag, 1u);
    EXPECT_EQ(transition_active, 1u);
    EXPECT_EQ(g().peek32(kState), 1u);
    EXPECT_EQ(g().peek32(kSubstate), 27u);
    EXPECT_EQ(g().peek32(kTransitionState), 2u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 25u);
    EXPECT_EQ(ctx()->r[22], 0u);
}

// With quick start nothing is drawn while loading, and the race goes in the
// first frame after the loader has gone that does not press back.
TEST_F(RaceStates, QuickStartGoesWithoutTheShowroom) {
    resume_in(2, 25);
    ctx()->r[19] = 1;
    at_head = [&](uint32_t n) {
        signal(0x10);
        if (n == 3) loader_alive = false;
    };
    pads = [](uint32_t n) { return Pad{0, n == 3 ? 0x20u : 0u}; };
    run_frames(4);
    EXPECT_TRUE(bed.calls_to(addr_of("showRoomIterate")).empty());
    EXPECT_TRUE(frame_calls_to(3, "startuptrackinitthread_2").empty());
    EXPECT_EQ(frame_calls_to(4, "startuptrackinitthread_2").size(), 1u);
    EXPECT_EQ(g().peek32(kSubstate), 26u);
    EXPECT_EQ(g().peek32(kState), 2u);
}

// Race progress 7 first seen in frame n ends the race in frame n + 210,
// which tears it down; a race frame racePhase does not draw does not swap,
// and a transition asked for before it waits for the next swap.
TEST_F(RaceStates, TheRaceEndsTwoHundredTenFramesAfterProgressSeven) {
    resume_in(3, 17);
    ctx()->r[16] = 210;
    g().poke32(kPosition, 1);
    race_phase = [&](PPCContext* c) {
        const size_t call = bed.calls_to(addr_of("racePhase")).size();
        if (call == 1) g().poke32(kNextTransition, 2);
        if (call == 2) g().poke32(c->r[4], 0);
    };
    at_head = [&](uint32_t n) {
        if (n == 5) g().poke8(kRecord + 99, 7);
    };
    run_frames(216);
    EXPECT_TRUE(frame_calls_to(2, "Dsply_SwapBuffers").empty());
    EXPECT_TRUE(frame_calls_to(2, "Dsply_SwapBuffers_trans").empty());
    EXPECT_EQ(frame_calls_to(3, "Dsply_SwapBuffers_trans").at(0).r(4), 2u);
    EXPECT_TRUE(frame_calls_to(214, "doTrackTearDown").empty());
    EXPECT_EQ(frame_calls_to(215, "doTrackTearDown").size(), 1u);
    const auto end = frame_trace(215);
    const auto from = std::find(end.begin(), end.end(), "sndKillSnds");
    ASSERT_NE(from, end.end());
    EXPECT_EQ(std::vector<std::string>(from, from + 7),
              (std::vector<std::string>{"sndKillSnds", "doTrackTearDown", "1:17", "mem_set_zone", "sndInitUISound",
                                        "mem_define_temp", "hs_calcresults"}));
    EXPECT_EQ(frame_calls_to(215, "sndKillSnds").at(0).r(3), kRecord + 7588);
    EXPECT_EQ(frame_calls_to(215, "hs_calcresults").at(0).r(3), 0u);
    EXPECT_EQ(frame_calls_to(216, "racePhase").size(), 0u);  // state 4 from frame 216
    EXPECT_EQ(g().peek32(kSubstate), 31u);
}

// The outcome of a race left from the pause menu: did not finish below
// progress 6, else won at position 1 or less, else lost.
TEST_F(RaceStates, OutcomeOfALeftRace) {
    struct Case {
        uint8_t progress;
        int32_t position;
        uint32_t outcome;
    } const cases[] = {{5, 1, 2}, {6, 2, 1}, {6, 1, 0}, {7, 0, 0}, {3, 4, 2}};
    resume_in(3, 17);
    ctx()->r[16] = 210;
    at_head = [&](uint32_t n) {
        if (n > std::size(cases)) return;
        g().poke32(kState, 3);
        g().poke32(kSubstate, 17);
        g().poke8(kRecord + 99, cases[n - 1].progress);
        g().poke32(kPosition, static_cast<uint32_t>(cases[n - 1].position));
    };
    race_phase = [&](PPCContext* c) {  // the pause menu's quit
        g().poke32(kState, 4);
        g().poke32(kSubstate, 24);
        g().poke32(c->r[4], 0);
    };
    run_frames(std::size(cases));
    for (uint32_t n = 1; n <= std::size(cases); ++n) {
        EXPECT_EQ(frame_calls_to(n, "hs_calcresults").at(0).r(3), cases[n - 1].outcome) << n;
        EXPECT_TRUE(frame_calls_to(n, "GS_SendLastList").empty());
    }
}

namespace {
int g_armed = 0;
void count_arm(PPCContext*) { ++g_armed; }
}  // namespace

// The race end: the skidpad goes straight back; elsewhere the result movie
// (a win's by rand2's parity), the best-times hook, and the name entry when
// a rank was gained, else the table.
TEST_F(RaceStates, RaceEndByTrackOutcomeAndRank) {
    struct Case {
        const char* name;
        uint32_t track, opponent, outcome, random;
        int32_t speed_rank, time_rank;
        int32_t movie;  // -1: none
        uint32_t substate;
        bool armed;
    } const cases[] = {
        {"skidpad", 4, 0, 0, 1, 1, 0, -1, 27, false},
        {"win, odd", 1, 0, 0, 7, 0, 0, 3, 31, true},
        {"win, even", 1, 0, 0, 8, 1, 0, 0, 32, true},
        {"win, low bit only", 3, 0, 0, 1, 0, 0, 3, 31, true},
        {"win, second bit only", 3, 0, 0, 2, 0, 1, 0, 32, true},
        {"lost", 2, 0, 1, 7, 0, 1, 1, 32, true},
        {"did not finish", 2, 0, 2, 7, -1, 0, 2, 31, true},
        {"no opponents", 0, 1, 0, 7, 0, 0, -1, 31, true},
    };
    ScopedHooks hooks;
    hooks.hooks().best_times_arm = count_arm;
    g_armed = 0;
    resume_in(4, 24);
    int armed_before = 0;
    at_head = [&](uint32_t n) {
        if (n > 1) {
            const Case& k = cases[n - 2];
            SCOPED_TRACE(k.name);
            EXPECT_EQ(g().peek32(kState), 1u);
            EXPECT_EQ(g().peek32(kSubstate), k.substate);
            EXPECT_EQ(g().peek32(kTransitionState), 4u);
            EXPECT_EQ(g().peek32(kTransitionActive), 1u);
            EXPECT_EQ(g().peek32(kReturnSubstate), 24u);
            EXPECT_EQ(g_armed - armed_before, k.armed ? 1 : 0);
            const auto movie = frame_calls_to(n - 1, "VideoPlayer");
            ASSERT_EQ(movie.size(), k.movie < 0 ? 0u : 1u);
            if (k.movie >= 0) {
                EXPECT_EQ(movie[0].r(4), 0xa000u + static_cast<uint32_t>(k.movie));
                EXPECT_EQ(movie[0].r(5), 0u);
                EXPECT_EQ(movie[0].r(6), 80u);
                EXPECT_EQ(movie[0].r(7), kPad);
                EXPECT_EQ(movie[0].lr, 0x31314u);
            }
            EXPECT_EQ(g().peek32(kFrame + 144), 0xDEADBEEFu) << "the movies' copy is four words";
            EXPECT_EQ(frame_calls_to(n - 1, "rand2").size(), k.track != 4 && k.opponent != 1 && k.outcome == 0 ? 1u : 0u);
            // Only the skidpad's return swaps in that frame.
            EXPECT_EQ(frame_calls_to(n - 1, "Dsply_SwapBuffers").size(), k.track == 4 ? 1u : 0u);
            EXPECT_EQ(frame_calls_to(n - 1, "sndStartMusic").at(0).r(3), 1u);
            // The menus' art comes from zone 1.
            const auto zone = frame_calls_to(n - 1, "mem_set_zone");
            ASSERT_FALSE(zone.empty());
            EXPECT_EQ(zone[0].lr, k.track == 4 ? 0x3126cu : 0x3134cu);
            EXPECT_EQ(zone[0].r(3), 1u);
            const auto art = frame_calls_to(n - 1, "UI_LoadArt");
            ASSERT_EQ(art.size(), 1u);
            EXPECT_EQ(art[0].lr, k.track == 4 ? 0x31270u : 0x31350u);
        }
        if (n > std::size(cases)) return;
        const Case& k = cases[n - 1];
        armed_before = g_armed;
        g().poke32(kFrame + 144, 0xDEADBEEF);  // the word after the frame's copy of the movies
        g().poke32(kState, 4);
        g().poke32(kSubstate, 24);
        track = k.track;
        opponent = k.opponent;
        random = k.random;
        ctx()->r[25] = k.outcome;
        g().poke32(kSpeedRank, static_cast<uint32_t>(k.speed_rank));
        g().poke32(kTimeRank, static_cast<uint32_t>(k.time_rank));
    };
    run_frames(std::size(cases));
}

namespace {
uint32_t g_best_times = 0;
uint32_t best_times_step(PPCContext*) { return g_best_times; }
}  // namespace

// After the race: the best-times screen takes the frame while it runs; the
// name entry hands its sounds to the frame end and moves on to the table.
TEST_F(RaceStates, PostRaceScreens) {
    ScopedHooks hooks;
    hooks.hooks().best_times_state_step = best_times_step;
    g_best_times = 1;
    resume_in(1, 32);
    uint32_t entry_done = 0;
    bed.fake(addr_of("hs_iteratehighscoreentry"), [&](PPCContext* c) { c->r[3] = entry_done; });
    at_head = [&](uint32_t n) {
        if (n == 2) g_best_times = 0;
        if (n == 3) entry_done = 1;
    };
    pads = [](uint32_t n) {
        const uint32_t p[] = {0x40, 0x40, 0x3f, 0x10, 0x20};
        return Pad{0, p[n - 1]};
    };
    run_frames(5);
    EXPECT_EQ(frame_trace(1).size(), 5u);  // head, then frame end only
    EXPECT_TRUE(sounds_of(1).empty());
    const auto entry = frame_calls_to(2, "hs_iteratehighscoreentry");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].r(3), kPad);
    EXPECT_EQ(entry[0].r(4), 30u);
    EXPECT_EQ(entry[0].r(5), 10u);
    EXPECT_EQ(entry[0].r(6), kMenuMoved);
    EXPECT_EQ(entry[0].r(7), kMenuValueChanged);
    EXPECT_EQ(entry[0].r(8), kSoundSpecial);
    EXPECT_EQ(sounds_of(2), std::vector<uint32_t>{4});  // 0x40 is outside the entry's buttons
    EXPECT_TRUE(sounds_of(3).empty());                  // the entry finished: on to the table
    EXPECT_EQ(frame_calls_to(3, "UI_DrawHighScores_nameEntry").at(0).r(3), 0u);
    EXPECT_EQ(sounds_of(4), std::vector<uint32_t>{4});  // the table takes only back
    EXPECT_EQ(frame_calls_to(4, "UI_DrawHighScores_postRace").size(), 1u);
    EXPECT_EQ(g().peek32(kState), 7u);  // back: the screen change to the main menu
    EXPECT_EQ(g().peek32(kOldDraw), 0x139554u);
    EXPECT_EQ(g().peek32(kNewDraw), 0x13811cu);
    EXPECT_EQ(g().peek32(kTransitionSubstate), 27u);
    EXPECT_EQ(sounds_of(5), std::vector<uint32_t>{3});
}

// The best-times screen takes the table's frames as well: back is not seen
// and the table is not drawn until it has finished.
TEST_F(RaceStates, BestTimesHoldTheTableToo) {
    ScopedHooks hooks;
    hooks.hooks().best_times_state_step = best_times_step;
    g_best_times = 1;
    resume_in(1, 31);
    at_head = [&](uint32_t n) {
        if (n == 3) g_best_times = 0;
    };
    pads = [](uint32_t n) { return Pad{0, n <= 2 ? 0x20u : 0u}; };
    run_frames(3);
    for (uint32_t n : {1u, 2u}) {
        EXPECT_EQ(frame_trace(n).size(), 5u) << n;
        EXPECT_TRUE(sounds_of(n).empty()) << n;
    }
    EXPECT_EQ(g().peek32(kState), 1u);
    EXPECT_EQ(g().peek32(kSubstate), 31u);
    EXPECT_EQ(frame_calls_to(3, "UI_DrawHighScores_postRace").size(), 1u);
}
