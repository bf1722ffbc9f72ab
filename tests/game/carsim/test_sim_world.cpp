// The simulation world and its mailboxes: the command/state table, the
// mailbox list, the tick's sub-steps, the output copy and its checksum,
// and the posting side of the mailbox.
#include <gtest/gtest.h>

#include <vector>

#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"
#include "kernel/os/gk_heap.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;
namespace obj = tessel::game::physics::obj;

namespace {

constexpr uint32_t kBlock = 0x300000u;  // input / set-up / output blocks of the tests

// Each test gets a fresh bed and stub car model, so the call counters in cars start over per test
// but run on across the loops inside one. cars is declared after bed because it is built with a
// reference to it.
class SimWorld : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    // Follows two links, mailbox to car to chassis, so it needs a mailbox that has a car. With a
    // car link of 0 it would read the word at address car::kChassis instead.
    uint32_t chassis(uint32_t m) { return word(word(m + comm::kCar) + car::kChassis); }
    void tick(uint32_t w) { bed.call(kDoSimworld, {w}); }
    // The block is passed for each posting function, as 0 when the caller leaves it out. The
    // result is 1 when the post is taken and 0 when it is refused.
    uint32_t post(uint32_t fn, uint32_t m, uint32_t block = 0) { return bed.call(fn, {m, block}); }

    TranslatedBed bed;
    StubCarModel cars{bed};
};

}  // namespace

// Runs each command from each of the states 0, 1 and 2. INIT leads to 1 from anywhere, END leads
// to 0, and HALT and GO lead to 2 only from 1 or 2. An unknown command leaves the state as it was
// but is still consumed, since the command word must read 0 after the tick.
TEST_F(SimWorld, CommandsMoveTheMailboxThroughItsStates) {
    constexpr uint32_t kOther = 7;
    struct Case {
        uint32_t from, command, to;
    } cases[] = {
        {0, kCmdInit, 1}, {0, kCmdHalt, 0}, {0, kCmdGo, 0}, {0, kCmdEnd, 0}, {0, kOther, 0},
        {1, kCmdInit, 1}, {1, kCmdHalt, 2}, {1, kCmdGo, 2}, {1, kCmdEnd, 0}, {1, kOther, 1},
        {2, kCmdInit, 1}, {2, kCmdHalt, 2}, {2, kCmdGo, 2}, {2, kCmdEnd, 0}, {2, kOther, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.from << " command " << c.command);
        // With zero sub-steps a tick serves the commands and runs no physics, so only the command
        // can change what is checked.
        const uint32_t w = make_world(bed, 0, 0.01f);
        const uint32_t m = make_mailbox(bed, w);
        // The starting state is reached through real commands rather than by poking the state
        // word, so states 1 and 2 come with a built car. INIT and GO need a tick each, because a
        // second post is refused while the first is pending.
        if (c.from >= 1) {
            post(kSimCmdInit, m, kBlock);
            tick(w);
        }
        if (c.from == 2) {
            post(kSimCmdGo, m, kBlock);
            tick(w);
        }
        ASSERT_EQ(word(m + comm::kState), c.from);
        const uint32_t old_car = word(m + comm::kCar);
        // The stub's counters run on over all cases, so the checks below compare against these
        // snapshots and not against fixed totals.
        const size_t built = cars.built.size(), deleted = cars.deleted.size();
        const uint32_t controls = cars.controls;
        // The command is poked straight into the mailbox, which lets the table try the value 7
        // that no posting function sends.
        bed.guest().poke32(m + comm::kCommand, c.command);
        tick(w);
        EXPECT_EQ(word(m + comm::kState), c.to);
        EXPECT_EQ(word(m + comm::kCommand), 0u);
        EXPECT_EQ(word(m + comm::kInService), 0u);
        if (c.command == kCmdInit) {
            EXPECT_EQ(cars.built.size(), built + 1);
            // The old car goes before the new one is built.
            if (old_car != 0) {
                ASSERT_EQ(cars.deleted.size(), deleted + 1);
                EXPECT_EQ(cars.deleted.back(), old_car);
            }
            EXPECT_EQ(word(m + comm::kCar), cars.built.back());
        } else {
            EXPECT_EQ(cars.built.size(), built);
            EXPECT_EQ(cars.deleted.size(), deleted);
        }
        // GO sets the controls once, and only in a state other than 0. The INIT and GO used to
        // reach the starting state were counted before the snapshot.
        EXPECT_EQ(cars.controls - controls, c.command == kCmdGo && c.from != 0 ? 1u : 0u);
        // The car link alone is not enough here: after END the mailbox is in state 0 and may still
        // be linked to its old car. The chassis is halted in state 1 and released in state 2, and
        // that holds for HALT too, which moves state 1 to 2 and clears the word.
        if (word(m + comm::kCar) != 0 && c.to != 0) {
            EXPECT_EQ(word(chassis(m) + obj::kHalted), c.to == 1 ? 1u : 0u);
        }
        bed.call(kEndSimworld, {w});
    }
}

// The mailbox is marked in service (1) while its command is served, and
// free again after.
TEST_F(SimWorld, MailboxIsInServiceWhileItsCommandRuns) {
    const uint32_t w = make_world(bed, 0, 0.01f);
    const uint32_t m = make_mailbox(bed, w);
    std::vector<uint32_t> seen;
    // The fake takes the place of the real command processing and reads the in-service word at the
    // moment of the call. Finding the mailbox through r3 also shows that it is handed over as the
    // first argument.
    bed.fake(kProcessSimCommand, [&](PPCContext* c) { seen.push_back(word(c->r[3] + comm::kInService)); });
    bed.guest().poke32(m + comm::kCommand, kCmdHalt);
    tick(w);
    EXPECT_EQ(seen, std::vector<uint32_t>{1u});
    EXPECT_EQ(word(m + comm::kInService), 0u);
    bed.call(kEndSimworld, {w});
}

// The mailbox's inputs go into the car, its controls are set from them, and
// the traction and anti-lock event bytes of the last step are cleared.
TEST_F(SimWorld, CopyInputDataFillsTheCarAndClearsTheAidEvents) {
    // Plain guest addresses stand for the car and the mailbox. The call needs no world, only the
    // link from the mailbox to the car.
    constexpr uint32_t kCar = 0x3c0000u, kMail = 0x3b0000u;
    bed.guest().poke32(kMail + comm::kCar, kCar);
    // Each word gets its own value, 0x01010101 for the first, 0x02020202 for the second and so on,
    // so a skipped or shifted word shows up.
    for (uint32_t i = 0; i < input::kSize; i += 4) bed.guest().poke32(kMail + comm::kInput + i, 0x01010101u * (i / 4 + 1));
    // A sentinel directly behind the car's inputs catches a copy that runs one word too far.
    bed.guest().poke32(kCar + car::kInput + input::kSize, 0xabcdef01u);
    bed.guest().poke8(kCar + car::kTractionActive, 1);
    bed.guest().poke8(kCar + car::kAntiLockActive, 1);
    const uint32_t controls = cars.controls;
    bed.call(kCopyInputData, {kMail});
    for (uint32_t i = 0; i < input::kSize; i += 4) EXPECT_EQ(word(kCar + car::kInput + i), 0x01010101u * (i / 4 + 1)) << i;
    EXPECT_EQ(word(kCar + car::kInput + input::kSize), 0xabcdef01u) << "the word past the inputs";
    EXPECT_EQ(cars.controls, controls + 1);
    EXPECT_EQ(bed.guest().peek8(kCar + car::kTractionActive), 0u);
    EXPECT_EQ(bed.guest().peek8(kCar + car::kAntiLockActive), 0u);
}

// END puts the mailbox in state 0 but neither deletes the car nor clears the link. The next INIT
// has to delete it, otherwise the old car would leak and its chassis would stay in the world's
// object tree.
TEST_F(SimWorld, InitAfterEndDeletesTheCarStillLinked) {
    const uint32_t w = make_world(bed, 0, 0.01f);
    const uint32_t m = make_mailbox(bed, w);
    post(kSimCmdInit, m, kBlock);
    tick(w);
    post(kSimCmdEnd, m);
    tick(w);
    const uint32_t first = word(m + comm::kCar);
    ASSERT_EQ(word(m + comm::kState), 0u);
    ASSERT_NE(first, 0u);
    post(kSimCmdInit, m, kBlock);
    tick(w);
    // Exactly one deletion after the whole sequence means END did none. The ASSERT also guards the
    // index into the vector on the next line.
    ASSERT_EQ(cars.deleted.size(), 1u);
    EXPECT_EQ(cars.deleted[0], first);
    // Only the new chassis hangs from the root.
    const uint32_t root = word(w + world::kRootObject);
    // The new chassis is the root's first child and has no sibling, so the first car's chassis is
    // no longer linked there.
    EXPECT_EQ(word(root + obj::kFirstChild), chassis(m));
    EXPECT_EQ(word(chassis(m) + obj::kNextSibling), 0u);
}

// Ending a mailbox that has a car deletes the car once and leaves the
// mailbox without one.
TEST_F(SimWorld, EndSimcommDeletesTheCarAndForgetsIt) {
    const uint32_t w = make_world(bed, 0, 0.01f);
    const uint32_t m = make_mailbox(bed, w);
    post(kSimCmdInit, m, kBlock);
    tick(w);
    const uint32_t car = word(m + comm::kCar);
    ASSERT_NE(car, 0u);
    // These preconditions give the later checks their meaning: both the car link and the state
    // must change through the call.
    ASSERT_NE(word(m + comm::kState), kStateIdle);
    bed.call(kEndSimcomm, {m});
    ASSERT_EQ(cars.deleted.size(), 1u);
    EXPECT_EQ(cars.deleted[0], car);
    EXPECT_EQ(word(m + comm::kCar), 0u);
    EXPECT_EQ(word(m + comm::kState), kStateIdle) << "stopped, the mailbox is idle";
}

// Removing the head must move the world's list head and clear the new head's back link. Removing a
// middle mailbox must join its two neighbours in both directions.
TEST_F(SimWorld, EndSimcommUnlinksAtTheHeadAndInTheMiddle) {
    for (int victim : {0, 1}) {
        const uint32_t w = make_world(bed, 0, 0.01f);
        // New mailboxes go to the tail, so the order is a, b, c. Declarators in one statement are
        // initialised from left to right, which keeps the creation order fixed.
        const uint32_t a = make_mailbox(bed, w), b = make_mailbox(bed, w), c = make_mailbox(bed, w);
        EXPECT_EQ(word(w + world::kFirstSimcomm), a);
        EXPECT_EQ(word(a + comm::kNext), b);
        EXPECT_EQ(word(c + comm::kPrev), b);
        EXPECT_EQ(word(c + comm::kNext), 0u);
        if (victim == 0) {
            bed.call(kEndSimcomm, {a});
            EXPECT_EQ(word(w + world::kFirstSimcomm), b);
            EXPECT_EQ(word(b + comm::kPrev), 0u);
        } else {
            bed.call(kEndSimcomm, {b});
            EXPECT_EQ(word(a + comm::kNext), c);
            EXPECT_EQ(word(c + comm::kPrev), a);
        }
        bed.call(kEndSimworld, {w});
    }
}

// Ending the world must free what hangs from it, mailboxes and cars included, without the test
// ending each mailbox first.
TEST_F(SimWorld, EndSimworldReturnsTheHeapToItsLevel) {
    // The level is taken before the world is made, so the world's own blocks count as well.
    const int32_t level = m2_guest_heap_live_blocks();
    const uint32_t w = make_world(bed, 1, 0.01f);
    for (int i = 0; i < 3; ++i) {
        const uint32_t m = make_mailbox(bed, w);
        post(kSimCmdInit, m, kBlock);
    }
    // One tick serves the pending INIT of all three mailboxes.
    tick(w);
    // Shows that there was something to free: without this check, a heap counter that never moved
    // would pass the test.
    EXPECT_GT(m2_guest_heap_live_blocks(), level + 3);
    bed.call(kEndSimworld, {w});
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
    EXPECT_EQ(cars.deleted.size(), 3u);
}

// The table's first word is its entry count and the word at offset 8 its wall index. A null or
// empty table is replaced by the default. A given table is kept, but a wall index that is not
// below the count is set to 0: with count 3, index 2 stays and index 3 becomes 0.
TEST_F(SimWorld, InitSimworldFieldsAndSurfaceTableChoice) {
    constexpr uint32_t kTable = 0x310000u;
    struct Case {
        uint32_t given, count, wall, want_table, want_wall;
    } cases[] = {
        {0, 0, 0, kSurfaceTableAddr, 1},  // none given: the default table
        {kTable, 0, 0, kSurfaceTableAddr, 1},  // an empty table: the default
        {kTable, 3, 2, kTable, 2},
        {kTable, 3, 3, kTable, 0},  // wall index not below the count
    };
    for (const Case& c : cases) {
        // The table is written afresh for each case, because init_simworld may change the wall
        // index in place, as the last case expects.
        bed.guest().poke32(kTable, c.count);
        bed.guest().poke32(kTable + 8, c.wall);
        bed.guest().poke32(kTable + 4, 0xa5a5a5a5u);
        bed.guest().poke32(kTable + 12, 0xa5a5a5a5u);
        const uint32_t w = bed.call(kInitSimworld, {5, c.given}, {0.25f});
        ASSERT_NE(w, 0u);
        EXPECT_EQ(word(w + world::kSurfaceTable), c.want_table);
        EXPECT_EQ(word(c.want_table + 8), c.want_wall);
        EXPECT_EQ(word(kTable + 4), 0xa5a5a5a5u) << "the wall index's neighbours keep their words";
        EXPECT_EQ(word(kTable + 12), 0xa5a5a5a5u);
        EXPECT_EQ(word(w + world::kSubsteps), 5u);
        // 0.25 has an exact binary form, so an exact comparison is right here and for the root
        // object's dt below.
        EXPECT_EQ(bed.guest().peek_f32(w + world::kDt), 0.25f);
        EXPECT_EQ(word(w + world::kSelf), w);
        EXPECT_EQ(word(w + world::kTime), 0u);
        EXPECT_EQ(word(w + world::kFirstSimcomm), 0u);
        const uint32_t root = word(w + world::kRootObject);
        EXPECT_EQ(word(root + obj::kIsRoot), 1u);
        EXPECT_EQ(word(root + obj::kWorld), w);
        EXPECT_EQ(bed.guest().peek_f32(root + obj::kDt), 0.25f);
        EXPECT_EQ(bed.guest().peek_string(root + obj::kName), "universe");
        bed.call(kEndSimworld, {w});
    }
}

// With this kernel call answering 0, both init functions must print their message and return 0.
// init_simcomm gets a bare address as its world, and the list head there must stay 0, so a mailbox
// that could not be made is not linked.
TEST_F(SimWorld, AllocationFailuresPrintAndReturnZero) {
    bed.kernel(57, [](PPCContext*) { return 0u; });
    EXPECT_EQ(bed.call(kInitSimworld, {1, 0}, {0.01f}), 0u);
    EXPECT_EQ(bed.call(kInitSimcomm, {0x310000u}), 0u);
    EXPECT_NE(bed.printed().find("init_simworld: no memory"), std::string::npos);
    EXPECT_NE(bed.printed().find("init_simcomm: no memory"), std::string::npos);
    EXPECT_EQ(word(0x310000u + world::kFirstSimcomm), 0u);
}

TEST_F(SimWorld, SubstepsAdvanceTimeAndRunAidsAndTireSamplingWhenDue) {
    const uint32_t w = make_world(bed, 3, 0.1f);
    const uint32_t full = make_mailbox(bed, w), simple = make_mailbox(bed, w);
    post(kSimCmdInit, full, kBlock);
    // Posting INIT copies the set-up block into the mailbox at once, so the same block can serve
    // both posts with the model byte changed in between. It goes back to 0 afterwards.
    bed.guest().poke8(kBlock + setup::kSimpleModel, 1);
    post(kSimCmdInit, simple, kBlock);
    bed.guest().poke8(kBlock + setup::kSimpleModel, 0);
    // A mailbox without a car is passed over: the words where a car at 0
    // would hold a due full-model chassis are never read as one, though its
    // input asks for the aids.
    const uint32_t empty = make_mailbox(bed, w);
    bed.guest().poke8(empty + comm::kInput + input::kAutoSteer, 1);
    // Traced for a car at 0: the word at 0 names a chassis at 0x800, whose step phase of 1 makes
    // it due, and the simple flag is 0. Code that failed to skip the empty mailbox would therefore
    // raise the counters checked below.
    bed.guest().poke32(0, 0x800);
    bed.guest().poke32(0x800 + obj::kStepPhase, 1);
    bed.guest().poke32(tessel::game::car::kSimple, 0);
    uint32_t newtons = 0;
    // With the physics step replaced by a counter, the step phases keep the values they have, or
    // those the test pokes.
    bed.fake(tessel::game::physics::kDoNewton, [&](PPCContext*) { ++newtons; });
    tick(w);
    ASSERT_EQ(cars.built_simple.size(), 1u);
    // Three single-precision additions of dt.
    float t = 0;
    // The expected time is built up in the same way as the world's, since rounding after each
    // addition can give a different result from 3 * 0.1f.
    for (int i = 0; i < 3; ++i) t = t + 0.1f;
    EXPECT_EQ(bed.guest().peek_f32(w + world::kTime), t);
    EXPECT_EQ(newtons, 3u);
    // Three sub-steps with one full car give 3. Counting the simple car as well would give 6.
    EXPECT_EQ(cars.tire_sampling, 3u);  // the full car only
    EXPECT_EQ(cars.auto_controls, 0u);  // no aid asked for
    // Each aid byte alone asks for the aids; a chassis between force phases
    // gets neither.
    uint32_t asked = 0;
    // Each pass sets one aid byte, ticks three sub-steps and clears the byte again, so the count
    // goes 3, 6, 9. Tire sampling runs on through these ticks, from 3 to 12.
    for (const uint32_t aid : {input::kAutoSteer, input::kAutoThrottle, input::kAutoBrake}) {
        bed.guest().poke8(full + comm::kInput + aid, 1);
        tick(w);
        asked += 3;
        EXPECT_EQ(cars.auto_controls, asked) << "aid byte " << aid;
        bed.guest().poke8(full + comm::kInput + aid, 0);
    }
    bed.guest().poke8(full + comm::kInput + input::kAutoBrake, 1);
    // Phase 2 is not due, so neither count moves although the brake aid is asked for. The physics
    // still runs, taking newtons from 12 to 15.
    bed.guest().poke32(chassis(full) + obj::kStepPhase, 2);
    tick(w);
    EXPECT_EQ(cars.auto_controls, 9u);
    EXPECT_EQ(cars.tire_sampling, 12u);
    // A negative count runs no physics.
    bed.guest().poke32(w + world::kSubsteps, 0xffffffffu);
    tick(w);
    EXPECT_EQ(newtons, 15u);
}

// A mailbox holds one command at a time. While one is pending, each posting function returns 0 and
// changes neither the command nor the input block, so a caller has to look at the return value.
TEST_F(SimWorld, PostsAreRefusedWhileACommandIsPending) {
    const uint32_t w = make_world(bed, 0, 0.01f);
    const uint32_t m = make_mailbox(bed, w);
    // The two blocks differ in their first word, which tells later which of them was copied.
    bed.guest().poke32(kBlock, 0x11111111u);
    bed.guest().poke32(kBlock + 0x100, 0x22222222u);
    EXPECT_EQ(bed.call(kTestSimCmdDone, {m}), 1u);
    EXPECT_EQ(post(kSimCmdGo, m, kBlock), 1u);
    EXPECT_EQ(bed.call(kTestSimCmdDone, {m}), 0u);
    EXPECT_EQ(post(kSimCmdGo, m, kBlock + 0x100), 0u);
    EXPECT_EQ(post(kSimInputSetup, m, kBlock + 0x100), 0u);
    EXPECT_EQ(post(kSimCmdInit, m, kBlock + 0x100), 0u);
    EXPECT_EQ(post(kSimCmdHalt, m), 0u);
    EXPECT_EQ(post(kSimCmdEnd, m), 0u);
    EXPECT_EQ(word(m + comm::kInput), 0x11111111u);
    EXPECT_EQ(word(m + comm::kCommand), kCmdGo);
    // The mailbox has no car and stays in state 0, but the tick still consumes the GO, and the
    // mailbox is open for posts again.
    tick(w);
    EXPECT_EQ(bed.call(kTestSimCmdDone, {m}), 1u);
    // Input set-up replaces the block without posting; GO with 0 keeps it.
    EXPECT_EQ(post(kSimInputSetup, m, kBlock + 0x100), 1u);
    EXPECT_EQ(word(m + comm::kCommand), 0u);
    EXPECT_EQ(post(kSimCmdGo, m, 0), 1u);
    EXPECT_EQ(word(m + comm::kInput), 0x22222222u);
    tick(w);
    for (auto [fn, cmd] : {std::pair{kSimCmdHalt, kCmdHalt}, std::pair{kSimCmdEnd, kCmdEnd}}) {
        EXPECT_EQ(post(fn, m), 1u);
        EXPECT_EQ(word(m + comm::kCommand), cmd);
        tick(w);
    }
    // The whole set-up block is copied.
    bed.guest().poke32(kBlock + setup::kSize - 4, 0x33333333u);
    // The marker sits in the last word of the set-up block, so a copy that stops short would miss
    // it. It can be read straight after the post, before a tick.
    EXPECT_EQ(post(kSimCmdInit, m, kBlock), 1u);
    EXPECT_EQ(word(m + comm::kSetup + setup::kSize - 4), 0x33333333u);
    EXPECT_EQ(word(m + comm::kSetup), 0x11111111u);
    // This call serves the pending INIT just as a tick does. The wait that follows is entered with
    // the command word already 0 and has to return.
    bed.call(kFakeMultitask, {w});
    EXPECT_EQ(word(m + comm::kCommand), 0u);
    bed.call(kWaitSimCmdDone, {m});
    bed.call(kEndSimworld, {w});
}

// Follows one output block through its life: filled from the car in state 2, handed to a reader,
// left alone while busy, and summed.
TEST_F(SimWorld, OutputCopyChecksumAndReader) {
    const uint32_t w = make_world(bed, 1, 0.5f);
    const uint32_t m = make_mailbox(bed, w);
    post(kSimCmdInit, m, kBlock);
    tick(w);
    const uint32_t out = m + comm::kOutput;
    // State 1: not copied.
    bed.call(kCopySimoutput, {w});
    EXPECT_EQ(word(out + output::kTime), 0u);
    // HALT takes the mailbox from state 1 to state 2, where the output is copied.
    post(kSimCmdHalt, m);
    tick(w);
    const uint32_t c = word(m + comm::kCar);
    // Plant a recognisable car: every source word distinct.
    auto fill = [&](uint32_t at, uint32_t n, uint32_t seed) {
        for (uint32_t i = 0; i < n; ++i) bed.guest().poke32(at + 4 * i, seed + i);
    };
    const uint32_t ch = chassis(m);
    fill(ch + obj::kUnivPos, 3, 0x100);
    fill(ch + obj::kUnivOrient, 9, 0x200);
    constexpr uint32_t kTire = 0x320000u;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t wheel = word(c + car::kWheel + 4 * i);
        fill(wheel + obj::kRelPos, 3, 0x300 + 0x10 * i);
        fill(wheel + obj::kRelOrient, 9, 0x400 + 0x10 * i);
        // Wheel 2 is left without a tire link, while its tire data is still planted below. If the
        // copy took it by mistake, the output would show 0x520 and not the 0x777 already there.
        if (i != 2) bed.guest().poke32(c + car::kTire + 4 * i, kTire + 0x800 * i);
        fill(kTire + 0x800 * i + 508, 3, 0x500 + 0x10 * i);
    }
    bed.guest().poke_f32(c + car::kEngineSpeedWord, 100.0f);
    fill(c + car::kReservedVector, 6, 0x600);
    bed.guest().poke8(c + car::kTractionActive, 1);
    bed.guest().poke8(c + car::kAntiLockActive, 1);
    fill(out + output::kTireVector + 24, 3, 0x777);  // the empty tire slot's words stay
    bed.guest().poke8(c + car::kTractionActive, 1);
    bed.guest().poke8(c + car::kAntiLockActive, 1);
    bed.call(kCopySimoutput, {w});
    // Two ticks of one 0.5 sub-step each, for INIT and for HALT, bring the time to 1.0.
    EXPECT_EQ(bed.guest().peek_f32(out + output::kTime), 0.5f + 0.5f);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(word(out + output::kChassisPos + 4 * i), 0x100 + i);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(word(out + output::kChassisOrient + 4 * i), 0x200 + i);
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(word(out + output::kWheelPosition + 12 * k + 4 * i), 0x300 + 0x10 * k + i);
            EXPECT_EQ(word(out + output::kTireVector + 12 * k + 4 * i), k == 2 ? 0x777 + i : 0x500 + 0x10 * k + i);
        }
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(word(out + output::kWheelOrientation + 36 * k + 4 * i), 0x400 + 0x10 * k + i);
    }
    EXPECT_EQ(bed.guest().peek_f32(out + output::kEngineRpm), 100.0f * kRpmFactor);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(word(out + output::kReservedVector + 4 * i), 0x600 + i);
    EXPECT_EQ(bed.guest().peek8(out + output::kTractionControlActive), 1u);
    EXPECT_EQ(bed.guest().peek8(out + output::kAntiLockActive), 1u);
    // The copy leaves the checksum at 0; a separate call over the whole world fills it in later.
    // The busy word must be free again once the copy is done.
    EXPECT_EQ(word(out + output::kChecksum), 0u);
    EXPECT_EQ(word(out + output::kBusy), 0u);

    // The reader's copy: busy 1 delivered, the mailbox's back at 0.
    constexpr uint32_t kDst = 0x330000u;
    bed.call(kGetSimoutput, {m, kDst});
    EXPECT_EQ(word(kDst), 1u);
    EXPECT_EQ(word(out + output::kBusy), 0u);
    // The loop starts at 4 because the first word is the busy word, which differs on purpose: 1 in
    // the reader's copy and 0 in the mailbox.
    for (uint32_t i = 4; i < output::kSize; i += 4) ASSERT_EQ(word(kDst + i), word(out + i)) << i;
    // A busy block is left alone.
    bed.guest().poke32(out + output::kBusy, 1);
    // The source word is changed so that a copy would be visible: the output must still show the
    // old 0x100 and not 0x999.
    bed.guest().poke32(ch + obj::kUnivPos, 0x999);
    bed.call(kCopyOutputData, {m});
    EXPECT_EQ(word(out + output::kChassisPos), 0x100u);

    // The checksum: zeros 0, all 0xFF 83,640, over 328 bytes only.
    for (uint32_t i = 0; i < output::kSize; ++i) bed.guest().poke8(kDst + i, 0);
    // The checksum word itself is not part of the sum, so filling it with ones must still give 0.
    bed.guest().poke32(kDst + output::kChecksum, 0xffffffffu);
    EXPECT_EQ(bed.call(kCalcSimoutputChecksum, {kDst}), 0u);
    for (uint32_t i = 0; i < output::kSummedSize; ++i) bed.guest().poke8(kDst + i, 0xff);
    // The checksum is a plain sum of unsigned bytes: 328 * 255 = 83,640.
    EXPECT_EQ(bed.call(kCalcSimoutputChecksum, {kDst}), 83640u);
    // The busy word is still 1 from the check above and is released before the block is summed.
    bed.guest().poke32(out + output::kBusy, 0);
    const uint32_t sum = bed.call(kCalcSimoutputChecksum, {out});
    bed.call(kChecksumAllSimoutputs, {w});
    EXPECT_EQ(word(out + output::kChecksum), sum);
    // Without this, a sum of 0 on both sides would pass the comparison above.
    EXPECT_NE(sum, 0u);
    bed.call(kEndSimworld, {w});
}

// A build whose car model returns no car is a fatal error: the command
// punts with its message once the collisions are set up, for either model.
TEST_F(SimWorld, ABuildThatYieldsNoCarPunts) {
    for (const bool simple : {false, true}) {
        SCOPED_TRACE(simple ? "simple" : "full");
        const uint32_t w = make_world(bed, 0, 0.01f);
        const uint32_t m = make_mailbox(bed, w);
        // The command is poked below and not posted, so no set-up block is copied and the model
        // byte has to go into the mailbox's own set-up.
        bed.guest().poke8(m + comm::kSetup + setup::kSimpleModel, simple ? 1 : 0);
        bed.fake(simple ? kCreateSimpleCar : game::car::kFnCreateCar, [](PPCContext* c) { c->r[3] = 0; });
        bed.fake(game::libs::kPunt, bounded_steps(0));
        const uint32_t setups = cars.collision_setups;
        // The log is cleared on each pass, otherwise the second one would also count the first
        // one's punt.
        bed.clear_log();
        bed.guest().poke32(m + comm::kCommand, kCmdInit);
        // The command code is entered directly, with the mailbox in r3. run is used here because
        // it reports that execution ended at the punt and did not return.
        bed.ctx()->r[3] = m;
        EXPECT_TRUE(bed.run(kProcessSimCommand).exited);
        const auto punts = bed.calls_to(game::libs::kPunt);
        ASSERT_EQ(punts.size(), 1u);
        EXPECT_EQ(punts[0].r(3), kNoCarMessage);
        EXPECT_EQ(cars.collision_setups, setups + 1);
        EXPECT_EQ(word(m + comm::kCar), 0u);
    }
}

// A null mailbox is a fatal error: do_simcomm punts with its message before
// touching any mailbox word or serving a command.
TEST_F(SimWorld, ANullMailboxPunts) {
    bed.fake(game::libs::kPunt, bounded_steps(0));
    bed.fake(kProcessSimCommand);
    // For a mailbox at 0 the field offset is itself the address, so marking the message's service
    // would overwrite this sentinel.
    bed.guest().poke32(comm::kInService, 0x5a5a5a5au);
    bed.ctx()->r[3] = 0;
    EXPECT_TRUE(bed.run(kDoSimcomm).exited);
    ASSERT_EQ(bed.calls_to(game::libs::kPunt).size(), 1u);
    EXPECT_EQ(bed.calls_to(game::libs::kPunt)[0].r(3), kNullMailboxMessage);
    EXPECT_TRUE(bed.calls_to(kProcessSimCommand).empty());
    EXPECT_EQ(word(comm::kInService), 0x5a5a5a5au);
}
