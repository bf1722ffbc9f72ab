/*
 * Checks one frame step of the race's sub-state machine, the guest routine at 0x12f1d4, by running
 * it in a test bed with its callees faked. A Case, written out in the table or built by from(),
 * goes to RacePhase::run, which pokes it into guest memory, makes one call and returns r3. The
 * tests then read guest memory, the bed's call log and the recorded flushes. run clears the log
 * and the flushes first, so they must be examined before the next run. Words that run does not
 * poke carry over between runs of one test, which the replay checks rely on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kRacePhase = 0x12f1d4;
constexpr uint32_t kViewTrack = 0x11a5d4, kUiGetTrack = 0x131718, kDoButtonMenu = 0x12ee5c, kSndKillSnds = 0x12baec,
                   kRepSave = 0x126f08, kRepRestore = 0x127004, kTEInit = 0x14b29c, kUiDrawPause = 0x137f3c,
                   kDrawConfigCar = 0x138d84, kDrawConfigCarModel = 0x1390b0, kCreateNewCar = 0x11a718,
                   kUpdateSkidpadSprites = 0x116688;
constexpr uint32_t kState = 0x1877d8, kSubstate = 0x1877dc, kTransitionState = 0x1877e0,
                   kReturnSubstate = 0x1877e4, kReturnFlag = 0x1877ec, kOldDraw = 0x1877f0, kNewDraw = 0x1877f4,
                   kTransitionSubstate = 0x1877fc, kNextTransition = 0x17d8b0, kSoundSelect = 0x17d8c4;
constexpr uint32_t kPaused = 0x1778a8, kPauseResumed = 0x17bde4, kReplayStarted = 0x17d881,
                   kReplayRequest = 0x17da24, kPauseMenu = 0x17d8ec, kPauseItem = 0x17d8ef, kPauseMask = 0x17d908,
                   kCarItem = 0x17da03, kCarMask = 0x17da1c, kReplayWordA = 0x1877d0, kReplayWordB = 0x1877d4;
constexpr uint32_t kRecord = 0x182b48, kGState = 0x500000;
// Guest memory picked for the routine's two arguments: run passes kPad in r3 and kDrawWord in r4.
constexpr uint32_t kPad = 0x190000, kDrawWord = 0x190100;
// A kernel ordinal, not a guest address, so it is faked with bed.kernel and looked up with
// bed.selectors rather than calls_to.
constexpr uint32_t kFlush = 136;

// The table fills this by position, so a field added or moved here shifts the values in its rows.
// The fields up to view are poked by run or answered by its fakes; the rest are only compared, and
// only by TransitionTable.
struct Case {
    const char* name;
    uint32_t substate, paused;
    uint8_t item;  // pause item in 18, car item in 33/34
    uint32_t raw, pressed;
    uint8_t mode, progress, track;
    uint32_t view;  // ViewTrack's result
    // after
    uint32_t substate_after, state_after, paused_after, draw_after, next_after, result;
};

// The state before a call, for checks of their own.
Case from(uint32_t substate, uint32_t paused, uint8_t item, uint32_t raw, uint32_t pressed, uint8_t progress,
          uint8_t track, uint32_t view) {
    // Zeroes mode and the expected results as well. Those expected fields mean nothing here, so
    // callers check guest memory themselves.
    Case k{};
    k.name = "";
    k.substate = substate;
    k.paused = paused;
    k.item = item;
    k.raw = raw;
    k.pressed = pressed;
    k.progress = progress;
    k.track = track;
    k.view = view;
    return k;
}

class RacePhase : public ::testing::Test {
protected:
    void SetUp() override {
        // Two pointers lead to the race data: the word at 0x184cf4 holds kRecord, and the record's
        // first word holds kGState, which the pause screen passes to kTEInit.
        g().poke32(0x184cf4, kRecord);
        g().poke32(kRecord, kGState);
        // Both fakes read the members when they are called, so run only has to set view and track
        // before it starts the routine.
        bed.fake(kViewTrack, [this](PPCContext* c) { c->r[3] = view; });
        bed.fake(kUiGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        for (uint32_t f : {kDoButtonMenu, kSndKillSnds, kRepSave, kRepRestore, kTEInit, kUiDrawPause, kDrawConfigCar,
                           kDrawConfigCarModel, kCreateNewCar, kUpdateSkidpadSprites})
            bed.fake(f);
        bed.kernel(kFlush, [this](PPCContext*) {
            // Samples the pause word at the moment of the flush, which shows whether the store
            // came before it; a flush made too early would record the old value.
            flushes.push_back(g().peek32(kPaused));
            return 0u;
        });
    }

    TestGuest& g() { return bed.guest(); }

    // Runs one racePhase call from the case's state; returns r3.
    uint32_t run(const Case& k) {
        bed.clear_log();
        flushes.clear();
        // Each case starts in state 3, so 3 in state_after means the state did not change.
        g().poke32(kState, 3);
        g().poke32(kSubstate, k.substate);
        g().poke32(kPaused, k.paused);
        // Sub-state 18 takes its item from the pause menu's byte; for the others the value goes
        // into the car menu's byte.
        g().poke8(k.substate == 18 ? kPauseItem : kCarItem, k.item);
        g().poke32(kPad + 8, k.raw);
        // An arbitrary marker that the pause test expects to find again in r4 of kDoButtonMenu.
        g().poke32(kPad + 20, 0x55);
        g().poke32(kPad + 28, k.pressed);
        g().poke8(kRecord + 92, k.mode);
        g().poke8(kRecord + 99, k.progress);
        g().poke32(kDrawWord, draw_start);
        // Zeroed on each run, so a non-zero value afterwards was stored by this call and not left
        // by an earlier one.
        for (uint32_t w : {kNextTransition, kPauseResumed, kReturnFlag, kSoundSelect}) g().poke32(w, 0);
        // Starts at 9 so that clearing the two words on entry to the replay can be seen.
        g().poke32(kReplayWordA, 9);
        g().poke32(kReplayWordB, 9);
        track = k.track;
        view = k.view;
        bed.ctx()->r[3] = kPad;
        bed.ctx()->r[4] = kDrawWord;
        const RunResult r = bed.run(kRacePhase);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns r3.
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    std::vector<uint32_t> guest_calls() const {
        std::vector<uint32_t> out;
        // Leaves out kernel calls, so a flush does not appear in the lists compared with this one.
        for (const CallRecord& r : bed.log())
            if (r.kind == CallRecord::Kind::Guest) out.push_back(r.addr);
        return out;
    }

    TranslatedBed bed;
    uint32_t track = 1, view = 0, draw_start = 1;
    std::vector<uint32_t> flushes;  // g_race_paused as each flush saw it
};

}  // namespace

TEST_F(RacePhase, TransitionTable) {
    // In pressed, 16 confirms, 32 goes back and 64 leaves the replay, unless 16 comes with it (80
    // = 64 + 16). The result is ViewTrack's answer where the track is viewed: "resume" returns its
    // view of 3, while a quit returns 0 despite the same view, and also clears the draw word. The
    // replay opens at progress 3 but not at 2.
    const Case cases[] = {
        // name                         sub  p  item raw  pressed mode prog trk view  ->  sub st  p  draw nxt result
        {"racing",                      17, 0, 0, 0, 0,    0, 0, 1, 0,    17, 3, 0, 1, 0, 0},
        {"pause seen",                  17, 1, 0, 0, 0,    0, 0, 1, 0,    18, 3, 1, 1, 0, 0},
        {"no pause in mode 1",          17, 1, 0, 0, 0,    1, 0, 1, 7,    17, 3, 1, 1, 0, 7},
        {"set-up zone",                 17, 0, 0, 0, 0,    0, 0, 4, 1000, 33, 3, 1, 1, 2, 1000},
        {"set-up zone in mode 1",       17, 0, 0, 0, 0,    1, 0, 4, 1000, 33, 3, 1, 1, 2, 1000},
        {"resume",                      18, 1, 0, 0, 16,   0, 5, 1, 3,    17, 3, 0, 1, 0, 3},
        {"back",                        18, 1, 2, 0, 32,   0, 5, 1, 3,    17, 3, 0, 1, 0, 3},
        {"replay too early",            18, 1, 1, 0, 16,   0, 2, 1, 3,    18, 3, 1, 1, 0, 3},
        {"replay",                      18, 1, 1, 0, 16,   0, 3, 1, 3,    19, 3, 1, 1, 0, 3},
        {"item 2 on the skidpad",       18, 1, 2, 0, 16,   0, 5, 4, 3,    33, 3, 1, 1, 2, 3},
        {"item 2 elsewhere quits",      18, 1, 2, 0, 16,   0, 5, 1, 3,    24, 4, 1, 0, 0, 0},
        {"item 3 quits",                18, 1, 3, 0, 16,   0, 5, 4, 3,    24, 4, 1, 0, 0, 0},
        {"item 4 does nothing",         18, 1, 4, 0, 16,   0, 5, 4, 3,    18, 3, 1, 1, 0, 3},
        {"leave the replay",            19, 0, 0, 0, 64,   0, 5, 1, 0,    18, 3, 1, 1, 0, 0},
        {"64 with 16 stays",            20, 0, 0, 0, 80,   0, 5, 1, 0,    20, 3, 0, 1, 0, 0},
        {"car set-up to model",         33, 1, 4, 0, 16,   0, 5, 4, 0,    33, 7, 1, 1, 0, 0},
        {"car item 5 does nothing",     33, 1, 5, 0, 16,   0, 5, 4, 0,    33, 3, 1, 1, 0, 0},
        {"car set-up back",             33, 1, 0, 0, 32,   0, 5, 4, 0,    17, 3, 0, 1, 2, 0},
        {"model back",                  34, 1, 0, 0, 32,   0, 5, 4, 0,    34, 7, 1, 1, 0, 0},
        {"other sub-state",             21, 1, 0, 0, 16,   0, 5, 4, 0,    21, 3, 1, 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t result = run(k);
        EXPECT_EQ(g().peek32(kSubstate), k.substate_after);
        EXPECT_EQ(g().peek32(kState), k.state_after);
        EXPECT_EQ(g().peek32(kPaused), k.paused_after);
        EXPECT_EQ(g().peek32(kDrawWord), k.draw_after);
        EXPECT_EQ(g().peek32(kNextTransition), k.next_after);
        EXPECT_EQ(result, k.result);
        // Every change of g_race_paused is followed by a flush that sees it.
        if (k.paused_after != k.paused) {
            ASSERT_FALSE(flushes.empty());
            EXPECT_EQ(flushes.back(), k.paused_after);
        }
        for (const auto& flush : bed.selectors(1, kFlush)) EXPECT_EQ(flush.r(3), 0u);
        // Entering the pause menu, from the race or the replay, silences the
        // race's sounds.
        const auto kills = bed.calls_to(kSndKillSnds);
        // True for "pause seen" (17 to 18) and "leave the replay" (19 to 18). "replay too early"
        // begins and ends in 18, so it must not silence anything again.
        const bool pausing = k.substate != 18 && k.substate_after == 18;
        ASSERT_EQ(kills.size(), pausing ? 1u : 0u);
        if (pausing) {
            EXPECT_EQ(kills[0].r(3), kRecord + 7588);
        }
        // A change between the two car screens goes through state 7, with 3, the state the call
        // began in, held in kTransitionState.
        if (k.state_after == 7) {
            EXPECT_EQ(g().peek32(kTransitionState), 3u);
            EXPECT_EQ(g().peek32(kSoundSelect), 0u);
        }
    }
}

TEST_F(RacePhase, PauseMenuItemsAndReplayWords) {
    // The pause menu offers four items on the skidpad, three elsewhere; a
    // quit draws nothing more.
    run(from(18, 1, 9, 0, 0, 5, 4, 3));
    // One bit for each item on offer: 15 covers items 0 to 3, and the 7 expected below covers
    // items 0 to 2.
    EXPECT_EQ(g().peek32(kPauseMask), 15u);
    EXPECT_EQ(guest_calls(), (std::vector<uint32_t>{kUiGetTrack, kDoButtonMenu, kViewTrack, kTEInit, kUiDrawPause}));
    EXPECT_EQ(bed.calls_to(kDoButtonMenu).at(0).r(3), kPauseMenu);
    EXPECT_EQ(bed.calls_to(kDoButtonMenu).at(0).r(4), 0x55u);
    EXPECT_EQ(bed.calls_to(kTEInit).at(0).r(3), kGState);
    EXPECT_EQ(bed.calls_to(kUiDrawPause).at(0).r(3), kPauseMenu);
    run(from(18, 1, 3, 0, 16, 5, 1, 3));
    EXPECT_EQ(g().peek32(kPauseMask), 7u);
    EXPECT_TRUE(bed.calls_to(kViewTrack).empty());
    // Resume through the menu tells the race loop; back does not.
    run(from(18, 1, 0, 0, 16, 5, 1, 3));
    EXPECT_EQ(g().peek32(kPauseResumed), 1u);
    run(from(18, 1, 0, 0, 32, 5, 1, 3));
    EXPECT_EQ(g().peek32(kPauseResumed), 0u);
    // Entering the replay clears its two words; the first replay frame
    // requests playback once.
    run(from(18, 1, 1, 0, 16, 3, 1, 3));
    EXPECT_EQ(g().peek32(kReplayWordA), 0u);
    EXPECT_EQ(g().peek32(kReplayWordB), 0u);
    // run leaves these two alone, so they are set by hand. The started byte then stays 1 into the
    // next run, which is why that frame makes no second request; leaving with 64 sets the request
    // to -1 and clears the byte.
    g().poke8(kReplayStarted, 0);
    g().poke32(kReplayRequest, 0);
    run(from(19, 1, 0, 0, 0, 3, 1, 0));
    EXPECT_EQ(g().peek32(kReplayRequest), 1u);
    EXPECT_EQ(g().peek8(kReplayStarted), 1u);
    EXPECT_EQ(g().peek32(kPaused), 0u);
    EXPECT_EQ(flushes, std::vector<uint32_t>{0});
    g().poke32(kReplayRequest, 0);
    run(from(19, 0, 0, 0, 0, 3, 1, 0));
    EXPECT_EQ(g().peek32(kReplayRequest), 0u);
    run(from(19, 0, 0, 0, 64, 3, 1, 0));
    EXPECT_EQ(g().peek32(kReplayRequest), 0xffffffffu);
    EXPECT_EQ(g().peek8(kReplayStarted), 0u);
    EXPECT_EQ(bed.calls_to(kSndKillSnds).at(0).r(3), kRecord + 7588);
}

TEST_F(RacePhase, RawButtonsSaveOrRestoreTheReplay) {
    struct Raw {
        // 0x140000 holds both bits, 0x100000 and 0x40000, and only the save happens: it takes
        // precedence over the restore.
        uint32_t raw;
        size_t saves, restores;
    } const cases[] = {{0x100000, 1, 0}, {0x40000, 0, 1}, {0x140000, 1, 0}, {0x80000, 0, 0}};
    for (const Raw& k : cases) {
        run(from(18, 1, 9, k.raw, 0, 5, 1, 3));
        EXPECT_EQ(bed.calls_to(kRepSave).size(), k.saves) << k.raw;
        EXPECT_EQ(bed.calls_to(kRepRestore).size(), k.restores) << k.raw;
        // With neither a save nor a restore expected, as for 0x80000, this loop has nothing to
        // visit.
        for (const CallRecord& r : bed.calls_to(k.saves ? kRepSave : kRepRestore)) EXPECT_EQ(r.r(3), kRecord + 116);
    }
}

namespace {
const TranslatedBed* g_bed = nullptr;
size_t g_log_at_rebind = 0;
uint32_t g_pc_at_rebind = 0;
// Receives only the context, so it reaches the log through g_bed, which must be set before a run
// that can fire it. The log's length tells how many calls came before the hook.
void rebind_hook(PPCContext* c) {
    g_pc_at_rebind = c->pc;
    g_log_at_rebind = g_bed->log().size();
}
}  // namespace

// Back from the skidpad's car set-up rebuilds the car, lets the engine hook
// rebind its sounds, updates the sprites, and resumes with a transition.
TEST_F(RacePhase, BackFromCarSetUpRebuildsTheCarInOrder) {
    ScopedHooks hooks;
    hooks.hooks().skidpad_engine_rebind = rebind_hook;
    g_bed = &bed;
    run(from(33, 1, 0, 0, 32, 5, 4, 0));
    g_bed = nullptr;
    std::vector<std::string> order;
    // Kernel ordinals and guest addresses go into one list, so the flush can be placed among the
    // guest calls.
    for (const CallRecord& r : bed.log())
        order.push_back(r.kind == CallRecord::Kind::Selector ? std::to_string(r.ordinal) : std::to_string(r.addr));
    EXPECT_EQ(order, (std::vector<std::string>{std::to_string(kCreateNewCar), std::to_string(kUpdateSkidpadSprites),
                                               std::to_string(kFlush), std::to_string(kDrawConfigCar)}));
    EXPECT_EQ(g_log_at_rebind, 1u);  // after createNewCar, before updateSkidpadSprites
    EXPECT_EQ(g_pc_at_rebind, 0x2f38cu);
    EXPECT_EQ(bed.calls_to(kCreateNewCar).at(0).lr, 0x2f38cu);
    EXPECT_EQ(g().peek32(kReturnFlag), 1u);
    EXPECT_EQ(g().peek32(kReturnSubstate), 33u);
    EXPECT_EQ(g().peek32(kNextTransition), 2u);
    EXPECT_EQ(g().peek32(kPaused), 0u);
}

TEST_F(RacePhase, CarSetUpScreensChangeWithTheirDrawFunctions) {
    run(from(33, 1, 4, 0, 16, 5, 4, 0));
    EXPECT_EQ(g().peek32(kOldDraw), kDrawConfigCar);
    EXPECT_EQ(g().peek32(kNewDraw), kDrawConfigCarModel);
    EXPECT_EQ(g().peek32(kTransitionSubstate), 34u);
    // 31 has the low five bits set, items 0 to 4, which fits the table, where item 4 opens the
    // model screen and item 5 does nothing.
    EXPECT_EQ(g().peek32(kCarMask), 31u);
    EXPECT_EQ(bed.calls_to(kDrawConfigCar).at(0).r(3), 0u);
    run(from(34, 1, 0, 0, 32, 5, 4, 0));
    EXPECT_EQ(g().peek32(kOldDraw), kDrawConfigCarModel);
    EXPECT_EQ(g().peek32(kNewDraw), kDrawConfigCar);
    EXPECT_EQ(g().peek32(kTransitionSubstate), 33u);
    EXPECT_EQ(g().peek32(kCarMask), 0xffffffffu);
    EXPECT_EQ(bed.calls_to(kDrawConfigCarModel).size(), 1u);
    // Without the draw word the screens are not drawn.
    draw_start = 0;
    run(from(34, 1, 0, 0, 0, 5, 4, 0));
    EXPECT_EQ(guest_calls(), std::vector<uint32_t>{kDoButtonMenu});
}

// With neither confirm nor back the set-up screen runs its menu (from its
// own call site, with the menu's delays) and is drawn; nothing changes.
TEST_F(RacePhase, CarSetUpWithoutConfirmOrBackRunsItsMenu) {
    run(from(33, 1, 0, 0, 0, 5, 4, 0));
    EXPECT_EQ(guest_calls(), (std::vector<uint32_t>{kDoButtonMenu, kDrawConfigCar}));
    const CallRecord menu = bed.calls_to(kDoButtonMenu).at(0);
    EXPECT_EQ(menu.lr, 0x2f3ccu);
    // The menu starts three bytes before kCarItem, the same distance as from kPauseMenu to
    // kPauseItem.
    EXPECT_EQ(menu.r(3), 0x17da00u);
    EXPECT_EQ(menu.r(5), 30u);
    EXPECT_EQ(menu.r(6), 10u);
    EXPECT_EQ(bed.calls_to(kDrawConfigCar).at(0).lr, 0x2f3e0u);
    EXPECT_EQ(g().peek32(kReturnFlag), 0u);
    EXPECT_EQ(g().peek32(kNextTransition), 0u);
}
