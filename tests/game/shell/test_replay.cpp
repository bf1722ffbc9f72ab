#include <gtest/gtest.h>

#include <map>
#include <set>

#include "replay_race.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"
#include "game/scene/scene.h"
#include "game/shell/replay.h"

using namespace replayrace;

namespace {

class Replay : public ReplayRace {
protected:
    // The record as a played frame of tick t leaves it: t's buttons and
    // analog bytes, edges against t - 1, the live device byte.
    void expect_frame_of(uint32_t t, const char* where) {
        SCOPED_TRACE(where);
        SCOPED_TRACE(t);
        const uint32_t cur = buttons(t), before = t == 0 ? 0 : buttons(t - 1);
        ASSERT_EQ(g().peek32(kInput + 0), cur);
        ASSERT_EQ(g().peek32(kInput + 12), cur);
        ASSERT_EQ(g().peek32(kInput + 16), before);
        ASSERT_EQ(g().peek32(kInput + 4), before & ~cur);
        ASSERT_EQ(g().peek32(kInput + 8), cur & ~before);
        ASSERT_EQ(g().peek8(kInput + 42), analog_x(t));
        ASSERT_EQ(g().peek8(kInput + 43), analog_y(t));
        ASSERT_EQ(g().peek8(kInput + 41), 7u);
    }
    // Plays until repGetFrame returns 0 (at most limit frames), checking
    // each against the ticks expected in order.
    void play_expecting(const std::vector<uint32_t>& ticks) {
        for (size_t i = 0; i < ticks.size(); ++i) {
            g().poke32(kCallerA, 0xaaaa);
            g().poke32(kCallerB, 0xbbbb);
            const int32_t r = get();
            ASSERT_EQ(r, i + 1 == ticks.size() ? 0 : 1) << "frame " << i;
            expect_frame_of(ticks[i], "played");
            ASSERT_EQ(g().peek32(kCallerA), 0u);
            ASSERT_EQ(g().peek32(kCallerB), 0u);
        }
    }
    static std::vector<uint32_t> range(uint32_t from, uint32_t to) {
        std::vector<uint32_t> v;
        for (uint32_t t = from; t < to; ++t) v.push_back(t);
        return v;
    }
};

}  // namespace

TEST_F(Replay, RecordingMovesRoundTheRing) {
    struct Case {
        uint32_t ticks, recording, oldest, count0, count1, snapshot0;
    };
    const Case cases[] = {
        {599, 0, 0, 599, 0, 0},
        {600, 1, 0, 600, 0, 0},
        {1200, 0, 1, 0, 600, 0},      // node 0 emptied for its next section
        {1250, 0, 1, 50, 600, 1200},  // and retaken at tick 1200
        {1800, 1, 0, 600, 0, 1200},   // round again: the oldest index wraps to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        reset_zone();
        g().poke32(kBlock + 1552, 0);
        init();
        ASSERT_EQ(word(1552), 1u);
        g().poke32(kCallerA, 5);
        g().poke32(kCallerB, 6);
        record(0, c.ticks);
        EXPECT_EQ(word(1540), c.recording);
        EXPECT_EQ(word(1536), c.oldest);
        EXPECT_EQ(node_word(0, 136), c.count0);
        EXPECT_EQ(node_word(1, 136), c.count1);
        EXPECT_EQ(node_word(0, 148), c.snapshot0);  // the tick of node 0's snapshot
        EXPECT_EQ(g().peek32(kCallerA) | g().peek32(kCallerB), 0u);
        EXPECT_EQ(g().peek32(node_word(0, 128)), word_of(c.snapshot0));
        EXPECT_EQ(word(1544), 0xffffffffu);
    }
}

TEST_F(Replay, AFullRingPlaysTheOlderSectionThenTheNewer) {
    init();
    record(0, 1250);
    plant(5000);
    call(kRepStart, {kBlock, kInput, 1});
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 1u);
    EXPECT_EQ(word(1544), 1u);

    // The first frame of node 1 puts tick 600's race back.
    std::vector<uint32_t> ticks = range(600, 1200);
    const auto tail = range(1200, 1250);
    ticks.insert(ticks.end(), tail.begin(), tail.end());
    ASSERT_EQ(get(), 1);
    expect_frame_of(600, "first");
    const std::vector<uint8_t> at600 = live();
    plant(600);
    EXPECT_EQ(at600, live());
    EXPECT_EQ(g().peek32(kCameraWord), 0u);
    ticks.erase(ticks.begin());
    play_expecting(ticks);

    // Each section was restored once, at its first frame.
    const auto culls = bed.calls_to(kSkidCull);
    ASSERT_EQ(culls.size(), 2u);
    EXPECT_EQ(culls[0].r(3), 600u);
    EXPECT_EQ(culls[1].r(3), 1200u);
    // At the present the indices stay; a reset starts over from node 1.
    EXPECT_EQ(word(1544), 0u);
    call(kRepReset, {kBlock, 0, 1});
    ASSERT_EQ(get(), 1);
    expect_frame_of(600, "after reset");
    // A reset in another mode has no start: the playback goes on.
    call(kRepReset, {kBlock, 0, 2});
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 1u);
    ASSERT_EQ(get(), 1);
    expect_frame_of(601, "after a reset without a start");
}

TEST_F(Replay, AShortReplayEndsAfterItsLastFrame) {
    init();
    record(0, 599);
    call(kRepStart, {kBlock, kInput, 1});
    play_expecting(range(0, 599));
}

// A started playback begins at its section's first frame, whatever frame
// an earlier playback had reached.
TEST_F(Replay, AStartedPlaybackBeginsAtItsFirstFrame) {
    init();
    record(0, 599);
    g().poke32(kBlock + 1548, 300);  // left by an earlier playback
    call(kRepStart, {kBlock, kInput, 1});
    EXPECT_EQ(word(1548), 0u);
    play_expecting(range(0, 599));
}

TEST_F(Replay, StopPutsTheLiveRaceBack) {
    init();
    record(0, 700);
    plant(777);
    g().poke32(kCameraWord, 9);
    // The racer record past this race's cars is no part of a snapshot.
    const uint32_t past_racers = kRacers + 292 * (opponents_ + 1);
    for (uint32_t i = 0; i < 292; ++i) g().poke8(past_racers + i, 0xc3);
    const std::vector<uint8_t> before = live();
    call(kRepStart, {kBlock, kInput, 1});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 1);
    ASSERT_NE(live(), before);
    call(kRepStop, {kBlock, kInput});
    EXPECT_EQ(live(), before);
    for (uint32_t i = 0; i < 292; ++i) ASSERT_EQ(g().peek8(past_racers + i), 0xc3u) << i;
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 0u);
    EXPECT_EQ(bed.calls_to(kSkidCull).back().r(3), 777u);
}

// Each start takes the live race of that moment into node 2 afresh: node 2
// is saved with no room for frames, so it never counts a frame, never
// writes one (not even through a frame array found there), and the second
// start's stop puts back the second start's race.
TEST_F(Replay, EveryStartTakesTheLiveRaceAfresh) {
    init();
    record(0, 700);
    using tessel::game::replay::kFrameCount;
    using tessel::game::replay::kFrames;
    constexpr uint32_t kStray = 0x3f3100;
    g().poke32(kBlock + 512 * 2 + kFrames, kStray);
    g().poke32(kStray, 0x5AFE5AFE);
    for (uint32_t t : {777u, 850u}) {
        SCOPED_TRACE(t);
        plant(t);
        const std::vector<uint8_t> at_start = live();
        call(kRepStart, {kBlock, kInput, 1});
        EXPECT_EQ(node_word(2, kFrameCount), 0u);
        EXPECT_EQ(g().peek32(kStray), 0x5AFE5AFEu);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 1);
        ASSERT_NE(live(), at_start);
        call(kRepStop, {kBlock, kInput});
        EXPECT_EQ(live(), at_start);
    }
}

// A node whose frame words reach the capacity it is called with keeps
// them: the count stays and the word past them is not written.
TEST_F(Replay, AFullNodeTakesNoMoreFrames) {
    init();
    record(0, 5);
    const uint32_t node = kBlock, frames = node_word(0, tessel::game::replay::kFrames);
    ASSERT_NE(frames, 0u);
    g().poke32(frames + 4 * 5, 0x5AFE5AFE);
    call(tessel::game::replay::kSaveCarAndInput, {node, kInput, 5});
    EXPECT_EQ(node_word(0, tessel::game::replay::kFrameCount), 5u);
    EXPECT_EQ(g().peek32(frames + 4 * 5), 0x5AFE5AFEu);
    call(tessel::game::replay::kSaveCarAndInput, {node, kInput, 6});
    EXPECT_EQ(node_word(0, tessel::game::replay::kFrameCount), 6u);
    EXPECT_NE(g().peek32(frames + 4 * 5), 0x5AFE5AFEu);
    // Without a frame-word array it records no frame, whatever the
    // capacity: nothing is written through address 0.
    g().poke32(node + tessel::game::replay::kFrames, 0);
    g().poke32(4 * 6, 0x5AFE5AFE);
    call(tessel::game::replay::kSaveCarAndInput, {node, kInput, 100});
    EXPECT_EQ(node_word(0, tessel::game::replay::kFrameCount), 6u);
    EXPECT_EQ(g().peek32(4 * 6), 0x5AFE5AFEu);
}

TEST_F(Replay, NothingPlaysWithoutAStartedPlayback) {
    init();
    record(0, 10);
    plant(20);
    const std::vector<uint8_t> before = live();
    const uint32_t current = g().peek32(kInput);
    EXPECT_EQ(get(), -1);
    call(kRepStop, {kBlock, kInput});            // stop without a start
    call(kRepStart, {kBlock, kInput, 2});        // a mode other than 1
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 0u);
    call(kRepReset, {kBlock, 0, 1});             // a reset starts nothing
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 0u);
    EXPECT_EQ(get(), -1);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(g().peek32(kInput), current);
    EXPECT_TRUE(bed.calls_to(kSkidCull).empty());

    call(kRepFree, {kBlock});
    EXPECT_EQ(word(1552), 0u);
    record(10, 12);  // a released block records nothing
    EXPECT_EQ(node_word(0, 136), 10u);
}

// A reset goes back to the oldest section, node 0 included.
TEST_F(Replay, AResetPlaysTheOldestSectionFromItsStart) {
    init();
    record(0, 10);
    ASSERT_EQ(word(1536), 0u);
    call(kRepStart, {kBlock, kInput, 1});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 1);
    ASSERT_EQ(word(1548), 3u);
    g().poke32(kBlock + 1544, 1);
    call(kRepReset, {kBlock, kInput, 1});
    EXPECT_EQ(word(1544), 0u);
    EXPECT_EQ(word(1548), 0u);
    EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 1u) << "playing from node 0";
    play_expecting(range(0, 10));
}

TEST_F(Replay, ARequestWhenTheRingHasJustMovedOnRestoresNothing) {
    init();
    record(0, 600);  // node 1 is now recording with no section
    call(kRepStart, {kBlock, kInput, 1});
    for (int i = 0; i < 599; ++i) ASSERT_EQ(get(), 1);
    ASSERT_EQ(get(), 1);  // node 0's last frame hands over to node 1
    EXPECT_EQ(word(1544), 1u);
    plant(900);
    const std::vector<uint8_t> before = live();
    const size_t copies = bed.calls_to(kCopyCarState).size();
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(g().peek32(kInput), buttons(900));
    EXPECT_EQ(bed.calls_to(kCopyCarState).size(), copies);
}

// A frame index at the node's capacity reads nothing: the word past the
// frame array is never delivered.
TEST_F(Replay, AFrameIndexAtTheCapacityDeliversNothing) {
    init();
    record(0, 700);
    call(kRepStart, {kBlock, kInput, 1});
    ASSERT_EQ(get(), 1);
    const uint32_t capacity = node_word(0, tessel::game::replay::kFramesSize) / 4;
    g().poke32(node_word(0, tessel::game::replay::kFrames) + 4 * capacity, buttons(5));
    g().poke32(kBlock + 1548, capacity);
    plant(900);
    const std::vector<uint8_t> before = live();
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(g().peek32(kInput), buttons(900));
}

// Nor does a node without a frame array: nothing is read through address 0.
TEST_F(Replay, ANodeWithoutFrameWordsDeliversNothing) {
    init();
    record(0, 700);
    call(kRepStart, {kBlock, kInput, 1});
    ASSERT_EQ(get(), 1);
    g().poke32(kBlock + tessel::game::replay::kFrames, 0);  // node 0's
    g().poke32(4, buttons(5));  // where frame 1 would be read from
    plant(900);
    const std::vector<uint8_t> before = live();
    EXPECT_EQ(get(), 0);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(g().peek32(kInput), buttons(900));
}

namespace {
class ReplayInitFailure : public Replay {
protected:
    // repInit with one buffer missing: reported, and the replay stays off.
    void expect_init_leaves_the_replay_off() {
        testing::internal::CaptureStderr();
        init();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[replay] out of memory"), std::string::npos) << err;
        EXPECT_EQ(word(1552), 0u);
        EXPECT_EQ(word(1544), 0xffffffffu);
        record(0, 3);
        EXPECT_EQ(node_word(0, 136), 0u);
        g().poke32(kBlock + tessel::game::replay::kFrameIndex, 77);
        call(kRepStart, {kBlock, kInput, 1});
        EXPECT_EQ(call(tessel::game::replay::kReplayOn, {kBlock}), 0u);
        EXPECT_EQ(word(1544), 0xffffffffu) << "no playback node taken";
        EXPECT_EQ(word(1548), 77u);
    }
};
}  // namespace

TEST_F(ReplayInitFailure, ABufferThatCannotBeHadLeavesTheReplayOff) {
    int allocs = 0;
    bed.fake(tessel::game::scene::kMsMyAlloc, [&](PPCContext* c) { c->r[3] = ++allocs == 4 ? 0 : zone_alloc(c->r[3]); });
    expect_init_leaves_the_replay_off();
}

// The last node's last opponent: its save buffer is the ninth made.
TEST_F(ReplayInitFailure, AnOpponentsSaveBufferThatCannotBeHadLeavesTheReplayOff) {
    int creates = 0;
    bed.fake(kCreateSaveBuffer, [&](PPCContext* c) { c->r[3] = ++creates == 9 ? 0 : zone_alloc(64); });
    expect_init_leaves_the_replay_off();
}

// Every other car's save buffer of any node: each node makes the player's,
// then each opponent's in order. Eight failure lines reach the process's
// cap, so they are taken in a process of their own.
TEST_F(ReplayInitFailure, AnyCarsSaveBufferThatCannotBeHadLeavesTheReplayOff) {
    ASSERT_EQ(opponents_, 2u);
    RUN_ISOLATED([this](boot_test::Checks& c) {
        for (int missing = 1; missing <= 8; ++missing) {
            SCOPED_TRACE(missing);
            int creates = 0;
            bed.fake(kCreateSaveBuffer, [&](PPCContext* ctx) { ctx->r[3] = ++creates == missing ? 0 : zone_alloc(64); });
            expect_init_leaves_the_replay_off();
            EXPECT_EQ(creates, 9);
        }
        CHECK_THAT(c, !HasFailure());
    });
}

// The failure line is capped per process: the last one says so, and
// further failures print nothing.
TEST_F(ReplayInitFailure, TheFailureLineStopsAtItsCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        bed.fake(kCreateSaveBuffer, [](PPCContext* ctx) { ctx->r[3] = 0; });
        testing::internal::CaptureStderr();
        for (int i = 0; i < 9; ++i) init();
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[replay]");
        const std::string line = "[replay] out of memory for the replay buffers: nothing is recorded this race";
        std::vector<std::string> want(7, line);
        want.push_back(line + " (further reports suppressed)");
        CHECK_THAT(c, lines == want);
    });
}

// Save buffers on 64 KiB boundaries make complete nodes: each opponent's
// buffer word is looked at whole.
TEST_F(Replay, SaveBuffersOnAnyBoundaryMakeCompleteNodes) {
    set_opponents(3);
    uint32_t next = 0x700000;
    bed.fake(kCreateSaveBuffer, [&](PPCContext* c) {
        const uint32_t size = sizes_.at(c->r[3]);
        if (c->r[4] != 0) g().poke32(c->r[4], size);
        sizes_[next] = size;
        c->r[3] = next;
        next += 0x10000;
    });
    init();
    EXPECT_EQ(word(1552), 1u);
    EXPECT_EQ(node_word(0, 16), 0x730000u);  // the third opponent's
}

// allocRepNode: a capacity of one still gets its one frame word.
TEST_F(Replay, ANodeOfOneFrameGetsItsFrameWord) {
    const uint32_t node = kBlock + 512;
    g().poke32(node + tessel::game::replay::kFrames, 0);
    call(tessel::game::replay::kAllocRepNode, {node, 1});
    EXPECT_EQ(node_word(1, tessel::game::replay::kFramesSize), 4u);
    EXPECT_NE(node_word(1, tessel::game::replay::kFrames), 0u);
    const auto allocs = bed.calls_to(tessel::game::scene::kMsMyAlloc);
    ASSERT_FALSE(allocs.empty());
    EXPECT_EQ(allocs.back().r(3), 4u);
}

// repFree releases the three nodes' car save buffers, each once, and
// nothing past the last node or past a node's last opponent (not even a
// call for the empty slot behind it).
TEST_F(Replay, FreeReleasesEveryNodesBuffers) {
    init();
    std::map<uint32_t, int> frees, want;
    bed.fake(kDeleteSaveBuffer, [&](PPCContext* c) { ++frees[c->r[3]]; });
    for (uint32_t node = 0; node < 3; ++node)
        for (uint32_t off : {0u, 8u, 12u}) {
            ASSERT_NE(node_word(node, off), 0u) << node << " " << off;
            ++want[node_word(node, off)];
        }
    call(kRepFree, {kBlock});
    EXPECT_EQ(frees, want);
    EXPECT_EQ(word(1552), 0u);
}

// A node freed twice frees each of its car save buffers once: the first
// free clears the node's buffer words, so the second passes 0 (which frees
// nothing), and the freed node's buffers are not used again.
TEST_F(Replay, ANodeFreedTwiceFreesEachBufferOnce) {
    constexpr uint32_t kFreeRepNode = 0x1262ec;
    init();
    std::map<uint32_t, int> frees;
    bed.fake(kDeleteSaveBuffer, [&](PPCContext* c) {
        if (c->r[3] != 0) ++frees[c->r[3]];
    });
    const uint32_t player = node_word(0, 0), first = node_word(0, 8), second = node_word(0, 12);
    ASSERT_NE(player, 0u);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    call(kFreeRepNode, {kBlock});
    call(kFreeRepNode, {kBlock});
    EXPECT_EQ(frees, (std::map<uint32_t, int>{{player, 1}, {first, 1}, {second, 1}}));
    for (uint32_t off : {0u, 8u, 12u}) EXPECT_EQ(node_word(0, off), 0u) << off;
    EXPECT_NE(node_word(0, 4), 0u) << "the sizes stay";
}

namespace {

// The call-site words of the replay routines: each call's return address
// or kernel site, by callee, over a set-up, a recording round the ring, a
// playback started and stopped, and the free.
TEST_F(Replay, EachCallLeavesItsOwnSite) {
    bed.log_rows();
    std::map<uint32_t, std::set<uint32_t>> by_callee;
    const auto collect = [&] {
        bed.add_call_sites(by_callee, [](const CallRecord& c) { return c.lr >= 0x26000 && c.lr < 0x27000; });
        bed.clear_log();
    };
    bed.clear_log();
    init();
    record(0, 1250);
    collect();
    call(kRepStart, {kBlock, kInput, 1});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 1);
    call(kRepStop, {kBlock, kInput});
    collect();
    call(kRepFree, {kBlock});
    collect();
    // By callee (kernel calls by ordinal): the memory moves of the
    // snapshots and their restores, the block's clearing, the zone
    // allocator, the seed's save and restore, the nodes' set-up and
    // release, the saves and restores of car and input, the skid cull, the
    // car save buffers' deletion and creation and the car state copies.
    const std::map<uint32_t, std::set<uint32_t>> want = {
        {31, {0x263b4, 0x26404, 0x26424, 0x26458, 0x26538, 0x265e4, 0x26634, 0x26654, 0x26688, 0x26774}},
        {33, {0x26aec}},
        {tessel::game::scene::kMsMyAlloc, {0x2623c, 0x26264, 0x262cc}},
        {0x1261d4, {0x266bc}},
        {0x1261e0, {0x26488}},
        {0x1261ec, {0x26b00, 0x26b10, 0x26b20}},
        {0x1262ec, {0x26b80, 0x26b88, 0x26b90}},
        {0x12636c, {0x26c08, 0x26e40}},
        {0x12659c, {0x26cd4, 0x26e88}},
        {kSkidCull, {0x26744}},
        {kDeleteSaveBuffer, {0x2630c, 0x26334}},
        {kCreateSaveBuffer, {0x26214, 0x2629c}},
        {0x13d6ac, {0x2639c, 0x263e4, 0x265cc, 0x26614}},
    };
    EXPECT_EQ(by_callee, want);
}

}  // namespace
