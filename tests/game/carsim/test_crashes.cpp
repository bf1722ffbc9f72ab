#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/guest_dispatch.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kHandlePlayer = 0x10dfa8, kHandleDrone = 0x10e0c8, kLimitSpeed = 0x10dda0, kOffTrack = 0x10e698,
                   kFind = 0x10e258, kDoUnSkip = 0x10df24, kInitRestart = 0x10e3e8;
constexpr uint32_t kWithin = 0x13e6b0, kUpright = 0x13e748, kRelocate = 0x13e890, kInitContact = 0x1432c4,
                   kRestartSearch = 0x14344c, kFindQuad = 0x145064;
constexpr uint32_t kPoints = 0x3d0000, kChassis = 0x3d1000, kInput = 0x17c7c4;
constexpr uint32_t kPlayerRecord = 0x181900, kDroneRecords = 0x181918;

class Crashes : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 1);
        const std::pair<uint32_t, float> floats[] = {{0x10e764, 1.0f}, {0x10e768, 25.0f}, {0x10e76c, 0.5f},
                                                      {0x10e770, 3.0f}, {0x10e780, 0.99f}, {0x10e784, 10.0f},
                                                      {0x10e788, 2.0f}, {0x10e78c, 100.0f}, {0x10e790, 0.9f}};
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        g().poke_string(0x10e7a0, "no free restart point\n");
        g().poke_string(0x10e7c2, "point %d off the mesh\n");
        g().poke32(rc::kTrackData + 124, kPoints);
        for (uint32_t k : {0u, 1u}) {
            g().poke32(rc::simcar(k), kChassis + 0x400 * k);
            g().poke32(rc::simcomm(k) + 924, 0x3e0000);
        }
        bed.fake(kWithin, [this](PPCContext* c) { c->r[3] = within; });
        bed.fake(kUpright, [this](PPCContext* c) { c->r[3] = upright; });
        bed.fake(kOffTrack, [this](PPCContext* c) { c->r[3] = off; });
        bed.fake(kRelocate);
        // The square root kernel needs the image's constants: a plain one.
        bed.fake(0x14aca0, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
    }

    TestGuest& g() { return bed.guest(); }

    // Restart points at x = 10 * k, with the given states, then the end.
    void points(std::initializer_list<uint8_t> states) {
        uint32_t k = 0;
        for (uint8_t s : states) {
            g().poke_f32(kPoints + 56 * k, 10.0f * k);
            g().poke8(kPoints + 56 * k + 48, s);
            g().poke32(kPoints + 56 * k + 52, k);
            ++k;
        }
        g().poke8(kPoints + 56 * k + 48, 2);
    }

    void player(uint32_t k = 0) {
        bed.ctx()->r[3] = rc::simcomm(k);
        bed.ctx()->r[4] = kInput;
        const RunResult r = bed.run(kHandlePlayer);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    void drone() {
        bed.ctx()->r[3] = rc::simcomm(1);
        bed.ctx()->r[4] = kInput + 96;
        bed.ctx()->r[5] = 0;
        const RunResult r = bed.run(kHandleDrone);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    TranslatedBed bed;
    uint32_t within = 1, upright = 1, off = 0;
};

}  // namespace

// The crash count compares unsigned: the restart comes on the first tick
// above the limit (3), at the nearest free point, and the count starts over.
TEST_F(Crashes, PlayerRestartsOnTheFirstTickAboveTheLimit) {
    points({0, 0});
    g().poke_f32(kChassis + 228, 12.0f);
    // A fine tick within the limits starts the count over.
    off = 1;
    for (int i = 0; i < 2; ++i) player();
    EXPECT_EQ(g().peek32(kPlayerRecord), 2u);
    off = 0;
    player();
    EXPECT_EQ(g().peek32(kPlayerRecord), 0u);
    off = 1;
    for (int i = 0; i < 3; ++i) player();
    EXPECT_TRUE(bed.calls_to(kRelocate).empty());
    EXPECT_EQ(g().peek32(kPlayerRecord), 3u);
    player();
    ASSERT_EQ(bed.calls_to(kRelocate).size(), 1u);
    const auto move = bed.calls_to(kRelocate)[0];
    EXPECT_EQ(move.r(3), rc::simcar(0));
    EXPECT_EQ(move.r(4), kPoints + 56);
    EXPECT_EQ(move.r(5), kPoints + 56 + 12);
    EXPECT_EQ(move.r(6), 0u);
    EXPECT_EQ(move.r(7), 0x3e0000u + 32);
    EXPECT_EQ(g().peek32(kPlayerRecord + 0), 0u);
    EXPECT_EQ(g().peek32(kPlayerRecord + 8), kPoints + 56);
    EXPECT_EQ(g().peek32(kPlayerRecord + 12), 599u) << "600, then one tick of DoUnSkip";
    EXPECT_EQ(g().peek32(kPlayerRecord + 16), 1u);
    EXPECT_EQ(g().peek8(kPoints + 56 + 48), 1u);
    EXPECT_EQ(g().peek_f32(kInput + 92), 0.99f);

    // Restarted again while holding that point: it is given back.
    g().poke_f32(kChassis + 228, 0.0f);
    g().poke32(kPlayerRecord, 3);
    player();
    EXPECT_EQ(g().peek32(kPlayerRecord + 8), kPoints);
    EXPECT_EQ(g().peek8(kPoints + 56 + 48), 0u);
}

// A restart while a hold runs without a point held frees nothing: the
// state byte a point at 0 would have keeps its value.
TEST_F(Crashes, ARestartWithoutAHeldPointFreesNothing) {
    points({0, 0});
    g().poke8(48, 0x5a);
    g().poke32(kPlayerRecord + 8, 0);
    g().poke32(kPlayerRecord + 12, 5);
    g().poke32(kPlayerRecord, 3);
    off = 1;
    player();
    ASSERT_EQ(bed.calls_to(kRelocate).size(), 1u);
    EXPECT_EQ(g().peek8(48), 0x5au);
    EXPECT_EQ(g().peek32(kPlayerRecord + 8), kPoints);
    EXPECT_EQ(g().peek8(kPoints + 48), 1u);
}

// With no free point the car stays, and the message comes once per crash.
TEST_F(Crashes, NoFreePointSaidOncePerCrash) {
    points({1, 1});
    off = 1;
    for (int i = 0; i < 6; ++i) player();
    EXPECT_TRUE(bed.calls_to(kRelocate).empty());
    size_t said = 0;
    for (size_t at = 0; (at = bed.printed().find("no free restart point", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 1u);
}

// A limits failure with no free point is said once while it lasts; a fine
// tick ends it, so the next failure is said again.
TEST_F(Crashes, NoFreePointSaidOncePerLimitsFailure) {
    points({1, 1});
    const auto said = [this] {
        size_t n = 0;
        for (size_t at = 0; (at = bed.printed().find("no free restart point", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    within = 0;
    player();
    player();
    EXPECT_EQ(said(), 1u);
    within = 1;
    player();
    within = 0;
    player();
    EXPECT_EQ(said(), 2u);
    EXPECT_TRUE(bed.calls_to(kRelocate).empty());
}

// In phantom mode the player's handler leaves the phantom alone (the
// opponent loop's handler owns its crashes): a limits failure of the
// phantom restarts nothing there, and no crash record is touched.
TEST_F(Crashes, ThePlayerHandlerLeavesThePhantomToTheOpponentLoop) {
    points({0});
    within = 0;
    off = 1;
    g().poke32(kDroneRecords + 4, 7);
    player(1);
    EXPECT_TRUE(bed.calls_to(kRelocate).empty());
    EXPECT_EQ(g().peek32(kDroneRecords + 0), 0u);
    EXPECT_EQ(g().peek32(kDroneRecords + 4), 7u);
    EXPECT_EQ(g().peek32(kPlayerRecord + 0), 0u);
    EXPECT_EQ(g().peek_f32(kInput + 92), 0.99f);
}

// An opponent outside the limits is clamped and its slow-down re-armed,
// never restarted; its damping follows the countdown.
TEST_F(Crashes, DroneOutsideTheLimits) {
    points({0});
    within = 0;
    for (int i = 0; i < 5; ++i) drone();
    EXPECT_EQ(bed.calls_to(kLimitSpeed).size(), 0u) << "LimitCarSpeed is real here";
    EXPECT_TRUE(bed.calls_to(kRelocate).empty());
    EXPECT_EQ(g().peek32(kDroneRecords + 4), 299u);
    EXPECT_EQ(g().peek_f32(kInput + 96 + 92), 0.9f) << "countdown 300, not below 100";
    within = 1;
    // The threshold (100) itself is not below it; one tick less is.
    for (const auto& [count, damping] : {std::pair{100u, 0.9f}, std::pair{99u, 1.0f}, std::pair{50u, 1.0f}}) {
        g().poke32(kDroneRecords + 4, count);
        drone();
        EXPECT_EQ(g().peek_f32(kInput + 96 + 92), damping) << count;
        EXPECT_EQ(g().peek32(kDroneRecords + 4), count - 1);
    }
    g().poke32(kDroneRecords + 4, 0);
    g().poke32(rc::simcomm(1) + 4, 0);  // not running: damping still written
    drone();
    EXPECT_EQ(g().peek_f32(kInput + 96 + 92), 0.99f);
}

// A phantom race tick by tick: the real tick, driver step and both crash
// handlers, with the pads, the replay, the AI and the physics faked. The
// phantom is opponent 0; it alone goes off the track or outside the limits.
class PhantomRace : public Crashes {
protected:
    void SetUp() override {
        Crashes::SetUp();
        for (uint32_t a : {0x126e00u, 0x126ea0u, 0x126e58u, 0x126c80u, 0x126bc4u, 0x127450u, 0x1274b8u, 0x127538u,
                           0x10fc64u, 0x106a20u, 0x103258u, 0x103e28u, 0x1490b8u, 0x145a5cu, 0x173fa4u, 0x126ee0u,
                           0x131c80u, 0x103120u, 0x106facu, 0x109680u, 0x10a238u, 0x109c08u})
            bed.fake(a);
        bed.fake(0x131ab4, [](PPCContext* c) { c->r[3] = 2; });  // UI_GetOpponent: the phantom
        const uint32_t phantom = rc::simcar(1);
        bed.fake(kOffTrack, [this, phantom](PPCContext* c) { c->r[3] = c->r[3] == phantom ? off : 0; });
        bed.fake(kWithin, [this, phantom](PPCContext* c) { c->r[3] = c->r[3] == phantom ? within : 1; });
        for (uint32_t k : {0u, 1u}) g().poke8(0x184d00 + 292 * k + 284, 1);  // a person drives both
        points({0, 0});
    }
    void tick() {
        const RunResult r = bed.run(0x10a8d8);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
    }
    uint32_t restarts() const {
        uint32_t n = 0;
        for (const auto& call : bed.calls_to(kRelocate)) n += call.r(3) == rc::simcar(1);
        return n;
    }
};

// The limit test takes its three limits in f1..f3; a drone outside them is
// slowed with the drone speed and spin in f1, f2.
TEST_F(Crashes, DroneLimitsPassTheirConstants) {
    points({0});
    within = 0;
    std::vector<double> limits, slowed;
    bed.fake(kWithin, [&](PPCContext* c) {
        limits = {c->f[1], c->f[2], c->f[3]};
        c->r[3] = 0;
    });
    bed.fake(kLimitSpeed, [&](PPCContext* c) { slowed = {c->f[1], c->f[2]}; });
    drone();
    EXPECT_EQ(limits, (std::vector<double>{g().peek_f32(0x10e774), g().peek_f32(0x10e778), g().peek_f32(0x10e77c)}));
    EXPECT_EQ(slowed, (std::vector<double>{10.0, 2.0}));
    ASSERT_EQ(bed.calls_to(kLimitSpeed).size(), 1u);
    EXPECT_EQ(bed.calls_to(kLimitSpeed)[0].r(3), g().peek32(rc::simcomm(1) + 980));
}

// Off the track with a limit of 3, the phantom is restarted on its fourth
// crashed tick, and the point's hold then counts down once a tick.
TEST_F(PhantomRace, ThePhantomRestartsAfterItsTickLimit) {
    off = 1;
    for (int t = 1; t <= 3; ++t) {
        tick();
        EXPECT_EQ(restarts(), 0u) << "tick " << t;
        EXPECT_EQ(g().peek32(kDroneRecords), static_cast<uint32_t>(t));
    }
    tick();
    EXPECT_EQ(restarts(), 1u);
    EXPECT_EQ(g().peek32(kDroneRecords + 12), 599u);
    off = 0;
    tick();
    EXPECT_EQ(g().peek32(kDroneRecords + 12), 598u);
    EXPECT_EQ(g().peek32(kPlayerRecord + 16), 0u) << "the player's record is the player's";
}

// A phantom outside the limits is slowed for 300 ticks; a fine tick after
// it does not cancel the slow-down.
TEST_F(PhantomRace, ThePhantomSlowDownRunsOn) {
    within = 0;
    tick();
    EXPECT_EQ(g().peek32(kDroneRecords + 4), 299u);
    within = 1;
    tick();
    EXPECT_EQ(g().peek32(kDroneRecords + 4), 298u);
    EXPECT_EQ(g().peek_f32(kInput + 96 + 92), 0.9f) << "the slow damping, not the normal";
    EXPECT_EQ(restarts(), 0u);
}

// LimitCarSpeed: exactly at the limit nothing is scaled; above it the
// chassis and (full model) the wheels are scaled.
TEST_F(Crashes, LimitCarSpeed) {
    for (uint32_t k = 0; k < 4; ++k) g().poke32(rc::simcar(0) + 4 + 4 * k, 0x3d2000 + 0x400 * k);
    struct Case {
        float vx, want;
    } cases[] = {{10.0f, 10.0f}, {20.0f, 10.0f}};
    for (const Case& c : cases) {
        g().poke_f32(kChassis + 0, c.vx);
        g().poke_f32(kChassis + 216, c.vx);
        g().poke_f32(0x3d2000, c.vx);
        bed.ctx()->r[3] = rc::simcar(0);
        bed.ctx()->f[1] = 10.0f;
        bed.ctx()->f[2] = 2.0f;
        bed.run(kLimitSpeed);
        EXPECT_EQ(g().peek_f32(kChassis), c.want);
        EXPECT_EQ(g().peek_f32(kChassis + 216), c.want);
        EXPECT_EQ(g().peek_f32(0x3d2000), c.want);
    }
    // A car at rest under zero limits is at them: nothing is scaled (no 0/0).
    g().poke_f32(kChassis + 0, 0.0f);
    g().poke_f32(kChassis + 108, 0.0f);
    g().poke_f32(kChassis + 216, 0.0f);
    g().poke_f32(0x3d2000, 0.0f);
    bed.ctx()->r[3] = rc::simcar(0);
    bed.ctx()->f[1] = bed.ctx()->f[2] = 0.0f;
    bed.run(kLimitSpeed);
    EXPECT_EQ(g().peek_f32(kChassis), 0.0f);
    EXPECT_EQ(g().peek_f32(kChassis + 216), 0.0f);
    EXPECT_EQ(g().peek_f32(0x3d2000), 0.0f);
    EXPECT_EQ(g().peek_f32(kChassis + 108), 0.0f);
}

// FindRestartPoint: the earlier of two equal points; a held one never.
TEST_F(Crashes, FindRestartPoint) {
    constexpr uint32_t kPos = 0x3d8000;
    points({0, 0, 1});
    g().poke_f32(kPos, 5.0f);
    bed.ctx()->r[3] = kPos;
    bed.ctx()->r[4] = kPoints;
    bed.run(kFind);
    EXPECT_EQ(bed.ctx()->r[3], kPoints);
    g().poke_f32(kPos, 20.0f);
    bed.ctx()->r[3] = kPos;
    bed.ctx()->r[4] = kPoints;
    bed.run(kFind);
    EXPECT_EQ(bed.ctx()->r[3], kPoints + 56);
}

// DoUnSkip at exactly the threshold keeps the hold.
TEST_F(Crashes, DoUnSkipAtTheThreshold) {
    points({1});
    g().poke32(kPlayerRecord + 8, kPoints);
    g().poke32(kPlayerRecord + 12, 1);
    g().poke_f32(kChassis + 228, 5.0f);  // 25: the threshold
    bed.ctx()->r[3] = rc::simcar(0);
    bed.ctx()->r[4] = kPlayerRecord;
    bed.run(kDoUnSkip);
    EXPECT_EQ(g().peek32(kPlayerRecord + 12), 600u);
    EXPECT_EQ(g().peek8(kPoints + 48), 1u);
    g().poke32(kPlayerRecord + 12, 1);
    g().poke_f32(kChassis + 228, 5.01f);
    bed.ctx()->r[3] = rc::simcar(0);
    bed.ctx()->r[4] = kPlayerRecord;
    bed.run(kDoUnSkip);
    EXPECT_EQ(g().peek8(kPoints + 48), 0u);
    // The player's handler runs it on the hold's last tick as well.
    g().poke8(kPoints + 48, 1);
    g().poke32(kPlayerRecord + 12, 1);
    player();
    EXPECT_EQ(g().peek32(kPlayerRecord + 12), 0u);
    EXPECT_EQ(g().peek8(kPoints + 48), 0u);
}

// InitRestartStuff: each point bound to its quad; an off-mesh one held
// with -1 and reported.
TEST_F(Crashes, InitRestartStuff) {
    points({2, 2, 2});
    g().poke8(kPoints + 48, 1);
    g().poke8(kPoints + 56 + 48, 0);
    // The search record's arguments past r10, on the stack, are all zero.
    std::vector<uint32_t> stack_args;
    for (uint32_t k = 0; k < 5; ++k) g().poke32(bed.ctx()->r[1] - 848 + 8 + 4 * k, 0x77777777u);
    bed.fake(kInitContact, [this, &stack_args](PPCContext* c) {
        for (uint32_t k = 0; k < 5; ++k) stack_args.push_back(g().peek32(c->r[1] + 8 + 4 * k));
    });
    bed.fake(kRestartSearch);
    int n = 0;
    bed.fake(kFindQuad, [this, &n](PPCContext* c) {
        g().poke8(c->r[3] + 33, n == 1 ? 0 : 1);
        g().poke32(c->r[3] + 8, 0x3e0000 + 32 * (5 + n));
        g().poke32(c->r[3] + 24, 0x3e0000);
        ++n;
    });
    g().poke32(rc::simcomm(0) + 992, 0x3d9000);
    g().poke32(0x3d9000 + 32, 0x3d9400);
    for (uint32_t k = 0; k < 4; ++k) g().poke32(rc::simcomm(0) + 924 + 4 * k, 0x3e1000 + 0x100 * k);
    g().poke32(kPlayerRecord + 16, 7);
    // The one opponent's record (20 bytes) is cleared, and nothing after it.
    for (uint32_t o = 0; o < 24; o += 4) g().poke32(kDroneRecords + o, 0x5a5a5a5a);
    bed.run(kInitRestart);
    for (uint32_t o = 0; o < 20; o += 4) EXPECT_EQ(g().peek32(kDroneRecords + o), 0u) << o;
    EXPECT_EQ(g().peek32(kDroneRecords + 20), 0x5a5a5a5au);
    EXPECT_EQ(g().peek8(kPoints + 48), 0u);
    EXPECT_EQ(g().peek32(kPoints + 52), 5u);
    EXPECT_EQ(g().peek8(kPoints + 56 + 48), 1u);
    EXPECT_EQ(g().peek32(kPoints + 56 + 52), 0xffffffffu);
    EXPECT_NE(bed.printed().find("point 1 off the mesh"), std::string::npos);
    EXPECT_EQ(g().peek32(kPlayerRecord + 16), 0u);
    ASSERT_EQ(bed.calls_to(kInitContact).size(), 1u);
    const CallRecord init = bed.calls_to(kInitContact)[0];
    EXPECT_EQ(init.r(9), 1u) << "a search record of one point";
    // The player's four contact words, its world's mesh, the point 788 bytes on.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(init.r(4 + k), 0x3e1000 + 0x100 * k) << k;
    EXPECT_EQ(init.r(8), 0x3d9400u);
    EXPECT_EQ(init.r(10), init.r(3) + 788);
    EXPECT_EQ(stack_args, std::vector<uint32_t>(5, 0u));
    // Each point's search starts afresh on the one record before it looks.
    const auto restarts = bed.calls_to(kRestartSearch);
    ASSERT_EQ(restarts.size(), 2u);
    for (const CallRecord& r : restarts) EXPECT_EQ(std::make_pair(r.r(3), r.r(4)), std::make_pair(init.r(3), 0u));
    // Through the indirect path the set-up hands its caller 0.
    n = 0;
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kInitRestart), 0u);
}

// CheckCarOffTrack: two light tires or three lifted ones make a full car
// off the track; a simple car by both axles light or its byte +704 alone.
TEST(CheckCarOffTrack, FullAndSimpleModels) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    g.poke_f32(0x10e76c, 0.5f);
    constexpr uint32_t kCar = 0x3c0000, kTires = 0x3c2000, kSimple = 0x3c4000;
    for (uint32_t k = 0; k < 4; ++k) g.poke32(kCar + 20 + 4 * k, kTires + 0x400 * k);
    struct Case {
        float loads[4];
        uint8_t on[4];
        uint32_t off;
    } cases[] = {
        {{1, 1, 1, 0.4f}, {1, 1, 1, 1}, 0}, {{1, 1, 0.4f, 0.4f}, {1, 1, 1, 1}, 1},
        {{1, 1, 1, 1}, {0, 0, 1, 1}, 0},    {{1, 1, 1, 1}, {0, 0, 0, 1}, 1},
        {{0.5f, 0.5f, 1, 1}, {1, 1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t k = 0; k < 4; ++k) {
            g.poke_f32(kTires + 0x400 * k + 512, c.loads[k]);
            g.poke8(kTires + 0x400 * k + 628, c.on[k]);
        }
        bed.ctx()->r[3] = kCar;
        bed.run(0x10e698);
        EXPECT_EQ(bed.ctx()->r[3], c.off);
    }
    g.poke32(kCar + 4924, kSimple);
    // A simple car: each axle light only below the threshold.
    const struct {
        float front, rear;
        uint8_t on;
        uint32_t off;
    } simple[] = {{1, 1, 1, 0},       {1, 1, 0, 1},       {0.4f, 0.4f, 1, 1},
                  {0.4f, 0.5f, 1, 0}, {0.5f, 0.4f, 1, 0}, {0.4f, 1, 1, 0}};
    for (const auto& c : simple) {
        SCOPED_TRACE(testing::Message() << c.front << " " << c.rear << " " << int(c.on));
        g.poke_f32(kSimple + 52, c.front);
        g.poke_f32(kSimple + 1524, c.rear);
        g.poke8(kSimple + 704, c.on);
        bed.ctx()->r[3] = kCar;
        bed.run(0x10e698);
        EXPECT_EQ(bed.ctx()->r[3], c.off);
    }
}

// flipCarUpright: a car whose up axis (e4) is below the threshold is set to
// the default orientation turned by its own heading (e2, e8 normalised, or
// the default heading when that is too short), the copy follows, and a
// first child gets the new pose; a car at the threshold or above is left.
TEST_F(Crashes, FlipCarUprightTurnsAnUpsideDownCarInPlace) {
    constexpr uint32_t kFlip = 0x10e574, kYRot = 0x14a22c, kSetSubtree = 0x13fa8c, kDefault = 0x180e38;
    constexpr uint32_t kM = kChassis + 276, kCopy = kChassis + 72, kChild = kChassis + 464;
    g().poke_f32(0x10e798, 0.0f);   // up-axis threshold
    g().poke_f32(0x10e79c, 0.01f);  // shortest heading normalised
    g().poke_string(0x10e7f1, "flip\n");
    for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kDefault + 4 * i, 1.5f + float(i));
    std::vector<std::array<float, 2>> turns;  // yrot's sine and cosine
    bed.fake(kYRot, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kM);
        turns.push_back({c->f[1], c->f[2]});
        g().poke_f32(kM + 4, 77.0f);  // the turn's mark, which the copy must carry
    });
    bed.fake(kSetSubtree);
    // The message takes no float arguments: CR's float-argument bit goes clear.
    std::vector<uint32_t> float_bits;
    bed.kernel(309, [&](PPCContext* c) { return float_bits.push_back(c->cr & 0x02000000u), 0u; });
    struct Case {
        float e4, e2, e8;
        uint32_t child;
        bool flips;
        float s, c;
    } cases[] = {
        {0.0f, 3.0f, 4.0f, 0x3e8000, false, 0, 0},      // at the threshold: upright enough
        {-0.5f, 3.0f, 4.0f, 0x3e8000, true, 0.6f, 0.8f},  // the heading normalised
        {-0.5f, 0.0f, 0.0f, 0, true, 1.0f, 0.99f},        // too short: the default heading
        {-0.5f, 0.01f, 0.0f, 0, true, 1.0f, 0.0f},        // at the shortest: normalised
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.e4);
        bed.clear_log();
        turns.clear();
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kM + 4 * i, -1.0f);
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kCopy + 4 * i, -2.0f);
        g().poke32(kCopy + 36, 0x12345678);  // the word after the copy is not its own
        g().poke_f32(kM + 8, t.e2);
        g().poke_f32(kM + 16, t.e4);
        g().poke_f32(kM + 32, t.e8);
        g().poke32(kChild, t.child);
        float_bits.clear();
        bed.ctx()->cr = 0xffffffffu;
        bed.call(kFlip, {rc::simcomm(0)});
        EXPECT_EQ(float_bits, std::vector<uint32_t>(t.flips ? 1 : 0, 0u));
        if (!t.flips) {
            bed.ctx()->r[3] = rc::simcomm(0);
            EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), kFlip), 0u) << "through the indirect path";
        }
        const auto printed = bed.selectors(1, 309);
        if (!t.flips) {
            EXPECT_TRUE(printed.empty());
            EXPECT_TRUE(turns.empty());
            EXPECT_EQ(g().peek_f32(kM + 16), t.e4);
            EXPECT_EQ(g().peek_f32(kCopy), -2.0f);
            EXPECT_TRUE(bed.calls_to(kSetSubtree).empty());
            continue;
        }
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0].pc, 0xe5a0u);
        EXPECT_EQ(printed[0].r(3), 0x10e7f1u);
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_EQ(turns[0][0], -t.s);
        EXPECT_EQ(turns[0][1], t.c);
        EXPECT_EQ(g().peek32(kCopy + 36), 0x12345678u);
        for (uint32_t i = 0; i < 9; ++i) {
            const float want = i == 1 ? 77.0f : 1.5f + float(i);
            EXPECT_EQ(g().peek_f32(kM + 4 * i), want) << i;
            EXPECT_EQ(g().peek_f32(kCopy + 4 * i), want) << i;
        }
        const auto subtree = bed.calls_to(kSetSubtree);
        ASSERT_EQ(subtree.size(), t.child ? 1u : 0u);
        if (t.child) {
            EXPECT_EQ(subtree[0].r(3), t.child);
        }
    }
}

// Restarting a car directly, with no crash record: it goes to the nearest
// free point and holds it, or, with none free, stays and says so; either
// way the caller's stack and kept registers are as they were.
TEST_F(Crashes, RestartAtARestartPointWithoutARecord) {
    const struct {
        std::initializer_list<uint8_t> states;
        uint32_t point;
    } cases[] = {{{1, 0, 0}, kPoints + 56}, {{1, 1}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        bed.clear_log();
        points(c.states);
        g().poke_f32(kChassis + 228, 2.0f);
        bed.ctx()->r[3] = rc::simcar(0);
        bed.ctx()->r[4] = 0;
        GuestSnapshot low(g(), {0, 0x1000});  // where a record at 0 would lie
        const RunResult r = bed.run(0x10e2e8);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(low.changed_outside({}), "");
        EXPECT_EQ(bed.ctx()->r[3], c.point);
        EXPECT_EQ(bed.calls_to(kRelocate).size(), c.point != 0 ? 1u : 0u);
        if (c.point != 0) {
            EXPECT_EQ(g().peek8(c.point + 48), 1u);
        }
        EXPECT_EQ(bed.printed().find("no free restart point") != std::string::npos, c.point == 0);
    }
}
