// The enemy kinds, their shots and the power-ups on a scripted rand: hits
// and their results, the type 3 burst, the ball's bounce and last hit,
// type 5's energy, the missile's life and steering, the fused steps.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kMoveType1 = 0x2c198c, kType2Hit = 0x2c1cc0, kMoveType3 = 0x2c1ee4, kBounce = 0x2c1fe4,
                   kMoveType5 = 0x2c234c, kType5Hit = 0x2c22a8, kType5Draw = 0x2c25f8, kMoveMissile = 0x2c26ec,
                   kMoveShotPower = 0x2c2d4c, kGetsAutofire = 0x2c2f20, kGetsShotPower = 0x2c2e0c, kMoveBullet = 0x2c2978;
constexpr uint32_t kAddBullet = 0x2c2c7c, kAddMissile = 0x2c4248, kAddExplosion = 0x2c82b4,
                   kAddAutofire = 0x2c4094, kPlaySound = 0x2cd704, kExplode = 0x2c44e0, kRand = 0x2d2310,
                   kRsqrt = 0x2d1ff8, kSinf = 0x2d1efc, kCosf = 0x2d1f04, kIncrementScore = 0x2cd124;
constexpr uint32_t kRec = 0x600000, kBullet = 0x601000, kPath = 0x602000;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;

class ShooterEnemyKinds : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    std::deque<uint32_t> rands;

    void SetUp() override {
        bed.fake(kRand, [this](PPCContext* c) {
            c->r[3] = rands.empty() ? 1 : rands.front();
            if (!rands.empty()) rands.pop_front();
        });
        for (uint32_t a : {kAddBullet, kAddMissile, kAddExplosion, kAddAutofire, kPlaySound, kExplode,
                           kIncrementScore})
            bed.fake(a);
        bed.fake(kRsqrt, [](PPCContext* c) { c->f[1] = 1.0f / std::sqrt(c->f[1]); });
        bed.fake(kSinf, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
        bed.fake(kCosf, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    }
    uint32_t run(uint32_t fn, uint32_t r3 = kRec, uint32_t r4 = 0) {
        bed.ctx()->r[3] = r3;
        bed.ctx()->r[4] = r4;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    void k(uint32_t addr, float v) { bed.guest().poke_f32(addr, v); }
    float f(uint32_t addr) { return bed.guest().peek_f32(addr); }
    // A live missile (life 100) at (x, y) heading a, and the ship at (sx, sy).
    void aim_missile(int32_t sx, int32_t sy, float x, float y, float a) {
        bed.guest().poke32(0x2ded80, static_cast<uint32_t>(sx));
        bed.guest().poke32(0x2ded84, static_cast<uint32_t>(sy));
        k(kRec, x);
        k(kRec + 4, y);
        k(kRec + 12, a);
        bed.guest().poke32(kRec + 16, 100);
    }
    // A moving record's position and velocity, its first four words.
    void place(float x, float y, float vx, float vy) {
        k(kRec, x);
        k(kRec + 4, y);
        k(kRec + 8, vx);
        k(kRec + 12, vy);
    }
    // The guest calls of the log, by address.
    std::vector<uint32_t> guest_calls() {
        std::vector<uint32_t> out;
        for (const auto& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest) out.push_back(c.addr);
        return out;
    }
};

TEST_F(ShooterEnemyKinds, CountedHitsReportOnlyTheHitThatReachesZero) {
    const struct {
        int32_t hp;
        uint32_t result;
    } cases[] = {{3, 1}, {2, 1}, {1, 3}, {0, 1}, {-4, 1}};
    for (const auto& c : cases) {
        bed.guest().poke32(kRec + 32, static_cast<uint32_t>(c.hp));
        bed.guest().poke32(kRec + 8, 0);
        EXPECT_EQ(run(kType2Hit), c.result) << c.hp;
        EXPECT_EQ(bed.guest().peek32(kRec + 8), 1u);  // reversed
        EXPECT_EQ(bed.guest().peek32(kRec + 36), 4u);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kRec + 32)), c.hp - 1);
    }
}

TEST_F(ShooterEnemyKinds, WaveEnemyWalksItsPathToTheCount) {
    k(0x2c5834, 576.0f);
    bed.guest().poke32(kPath, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        bed.guest().poke_f32(kPath + 4 + 8 * i, 10.0f * i);
        bed.guest().poke_f32(kPath + 8 + 8 * i, 5.0f * i);
    }
    bed.guest().poke32(kRec + 8, kPath);
    bed.guest().poke32(kRec + 12, 0);
    bed.guest().poke32(kRec + 16, 1);  // mirrored
    EXPECT_EQ(run(kMoveType1), 0u);
    EXPECT_EQ(f(kRec), 566.0f);
    EXPECT_EQ(f(kRec + 4), 5.0f);
    EXPECT_EQ(run(kMoveType1), 0u);
    EXPECT_EQ(run(kMoveType1), 1u);
    // A bad count below 1 ends the path at once.
    bed.guest().poke32(kPath, 0xfffffffe);
    bed.guest().poke32(kRec + 12, 0);
    EXPECT_EQ(run(kMoveType1), 1u);
    EXPECT_TRUE(bed.calls_to(kAddBullet).empty());
}

// A wave enemy fires a bullet on each rand that is a whole multiple of 240
// (its angle another rand below 32768 times the angle step, at the gun
// below the craft, at half speed across) and a missile on each multiple of
// 24,000, from the point it has just reached.
TEST_F(ShooterEnemyKinds, WaveEnemyFiresOnItsRandsMultiplesFromItsNewPoint) {
    k(0x2c5834, 576.0f);
    k(0x2c5838, 0.001f);  // angle step
    k(0x2c583c, 0.5f);    // half
    k(0x2c5840, 7.0f);    // gun below the craft
    bed.guest().poke32(kPath, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        bed.guest().poke_f32(kPath + 4 + 8 * i, 10.0f * i);
        bed.guest().poke_f32(kPath + 8 + 8 * i, 5.0f * i);
    }
    std::vector<std::vector<float>> bullets;
    bed.fake(kAddBullet, [&](PPCContext* c) { bullets.push_back({c->f[1], c->f[2], c->f[3], c->f[4]}); });
    const struct {
        uint32_t fire, missile;
        bool bullet, launched;
        uint32_t mirrored;
    } cases[] = {{239, 1, false, false, 0}, {240, 1, true, false, 0}, {480, 23999, true, false, 1},
                 {241, 24000, false, true, 1}, {0, 48000, true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fire);
        bed.clear_log();
        bullets.clear();
        bed.guest().poke32(kRec + 8, kPath);
        bed.guest().poke32(kRec + 12, 0);
        bed.guest().poke32(kRec + 16, c.mirrored);
        for (int r = 1; r <= 4; ++r) bed.ctx()->f[r] = -99.0f;
        const float x = c.mirrored ? 566.0f : 10.0f;
        rands = c.bullet ? std::deque<uint32_t>{c.fire, 40000, c.missile} : std::deque<uint32_t>{c.fire, c.missile};
        EXPECT_EQ(run(kMoveType1), 0u);
        EXPECT_TRUE(rands.empty());
        ASSERT_EQ(bullets.size(), c.bullet ? 1u : 0u);
        if (c.bullet) {
            const float a = 7232.0f * 0.001f;  // 40000 % 32768 steps
            EXPECT_EQ(bullets[0][0], x);
            EXPECT_EQ(bullets[0][1], 12.0f);
            EXPECT_FLOAT_EQ(bullets[0][2], 0.5f * std::cos(a));
            EXPECT_FLOAT_EQ(bullets[0][3], std::sin(a));
        }
        const auto missiles = bed.calls_to(kAddMissile);
        ASSERT_EQ(missiles.size(), c.launched ? 1u : 0u);
        if (c.launched) {
            EXPECT_EQ(missiles[0].r(3), 0u);
            EXPECT_EQ(missiles[0].f1, x);
            EXPECT_EQ(missiles[0].f2, 12.0f);
        }
    }
}

// Type 2 starts on a random line (34 to 133) at the left edge heading right
// on an even rand, at the right edge heading left on an odd one; it steps
// each move, is gone once past either edge (on an edge it stays) and fires
// straight down on each rand that is a multiple of 30.
TEST_F(ShooterEnemyKinds, Type2StartsAtAnEdgeCrossesAndFiresOnEachThirtiethRand) {
    constexpr uint32_t kCreateType2 = 0x2c1d28, kMoveType2 = 0x2c1db8;
    k(0x2c5844, 20.0f);   // left edge
    k(0x2c5848, 556.0f);  // right edge
    k(0x2c584c, 2.0f);    // step heading right
    k(0x2c5850, -2.0f);   // step heading left
    k(0x2c5854, 9.0f);    // gun below the craft
    k(0x2c5858, 0.25f);   // the bullet's x speed
    k(0x2c583c, 0.5f);    // its y speed
    const struct {
        uint32_t line, side;
        float y, x;
        uint32_t heading;
    } starts[] = {{150, 4, 84, 20, 0}, {99, 7, 133, 556, 1}, {100, 0, 34, 20, 0}};
    for (const auto& c : starts) {
        SCOPED_TRACE(c.line);
        rands = {c.line, c.side};
        run(kCreateType2);
        EXPECT_EQ(f(kRec), c.x);
        EXPECT_EQ(f(kRec + 4), c.y);
        EXPECT_EQ(bed.guest().peek32(kRec + 8), c.heading);
    }
    const struct {
        float x;
        uint32_t heading, rand;
        float want_x;
        uint32_t gone, fired;
    } moves[] = {
        {22, 0, 1, 20, 0, 0},        {21.5f, 0, 30, 19.5f, 1, 0}, {554, 1, 29, 556, 0, 0},
        {554.5f, 1, 30, 556.5f, 1, 0}, {100, 1, 60, 102, 0, 1},     {100, 0, 0, 98, 0, 1},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(c.x);
        bed.clear_log();
        bed.guest().poke_f32(kRec, c.x);
        bed.guest().poke_f32(kRec + 4, 40.0f);
        bed.guest().poke32(kRec + 8, c.heading);
        rands = {c.rand};
        EXPECT_EQ(run(kMoveType2), c.gone);
        EXPECT_EQ(f(kRec), c.want_x);
        EXPECT_EQ(rands.size(), c.gone ? 1u : 0u);  // a craft that is gone draws no rand
        const auto shots = bed.calls_to(kAddBullet);
        ASSERT_EQ(shots.size(), c.fired);
        if (c.fired) {
            EXPECT_EQ(shots[0].f1, c.want_x);
            EXPECT_EQ(shots[0].f2, 49.0f);
        }
    }
    std::vector<float> speeds;
    bed.fake(kAddBullet, [&](PPCContext* c) { speeds = {c->f[3], c->f[4]}; });
    bed.guest().poke_f32(kRec, 100.0f);
    rands = {30};
    run(kMoveType2);
    EXPECT_EQ(speeds, (std::vector<float>{0.25f, 0.5f}));
}

// Type 5 starts at a random x on the top line with 240 energy; while the
// ship lives it closes on it by one squashed unit a move.
TEST_F(ShooterEnemyKinds, Type5StartsOnTheTopLineAndHomesOnALiveShip) {
    constexpr uint32_t kCreateType5 = 0x2c22f4;
    k(0x2c5858, 3.0f);     // top line
    k(0x2c5888, 0.25f);    // vertical squash
    rands = {600};
    run(kCreateType5);
    EXPECT_EQ(f(kRec), 24.0f);
    EXPECT_EQ(f(kRec + 4), 3.0f);
    EXPECT_EQ(bed.guest().peek32(kRec + 8), 240u);

    bed.guest().poke32(0x2d2408, 1);   // ship alive
    bed.guest().poke32(0x2ded80, 14);  // at (14, 9)
    bed.guest().poke32(0x2ded84, 9);
    bed.guest().poke_f32(kRec, 10.0f);
    bed.guest().poke_f32(kRec + 4, 3.0f);
    EXPECT_EQ(run(kMoveType5), 0u);
    // dx 4, dy 6: 16 + 0.25 * 36 = 25, so one fifth of the way.
    EXPECT_FLOAT_EQ(f(kRec), 10.8f);
    EXPECT_FLOAT_EQ(f(kRec + 4), 4.2f);
    EXPECT_EQ(bed.guest().peek32(kRec + 8), 239u);
}

// The shared callbacks: a craft that hits the player marks the hit and
// explodes where it stands (truncated to whole pixels), reporting 1; a
// bullet hit on a plain craft is a counted hit.
TEST_F(ShooterEnemyKinds, SharedCallbacksMarkThePlayerHitAndCountBulletHits) {
    constexpr uint32_t kGenericHitPlayer = 0x2c31c4, kGenericHitByBullet = 0x2c3228;
    bed.guest().poke32(0x2d2404, 0);
    bed.guest().poke_f32(kRec, 41.75f);
    bed.guest().poke_f32(kRec + 4, -2.5f);
    EXPECT_EQ(run(kGenericHitPlayer), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2404), 1u);
    ASSERT_EQ(bed.calls_to(kAddExplosion).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(3), 41u);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(4), static_cast<uint32_t>(-2));
    for (int32_t hp : {2, 1}) {
        bed.guest().poke32(kRec + 32, static_cast<uint32_t>(hp));
        bed.guest().poke32(kRec + 36, 0);
        EXPECT_EQ(run(kGenericHitByBullet), hp == 1 ? 3u : 1u);
        EXPECT_EQ(bed.guest().peek32(kRec + 32), static_cast<uint32_t>(hp - 1));
        EXPECT_EQ(bed.guest().peek32(kRec + 36), 4u);
    }
}

// A destroyed enemy explodes where it stands, plays sound 1 panned by its x
// across the screen, and scores its type's points.
TEST(ShooterExplodeBadguy, ExplosionSoundAndPoints) {
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    for (uint32_t a : {kAddExplosion, kPlaySound, kIncrementScore}) bed.fake(a);
    bed.guest().poke_f32(kRec, 144.75f);
    bed.guest().poke_f32(kRec + 4, 30.5f);
    bed.guest().poke_f32(0x2c5834, 576.0f);
    bed.guest().poke32(0x2d25b8 + 100 * 3 + 84, 250);  // type 3's points
    bed.ctx()->r[3] = kRec;
    bed.ctx()->r[4] = 3;
    const RunResult r = bed.run(kExplode);
    ASSERT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    std::vector<uint32_t> order;
    for (const auto& c : bed.log())
        if (c.kind == CallRecord::Kind::Guest) order.push_back(c.addr);
    EXPECT_EQ(order, (std::vector<uint32_t>{kAddExplosion, kPlaySound, kIncrementScore}));
    ASSERT_EQ(bed.calls_to(kAddExplosion).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(3), 144u);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(4), 30u);
    ASSERT_EQ(bed.calls_to(kPlaySound).size(), 1u);
    EXPECT_EQ(bed.calls_to(kPlaySound)[0].r(3), 1u);
    EXPECT_FLOAT_EQ(bed.calls_to(kPlaySound)[0].f1, 144.75f / 576.0f);
    ASSERT_EQ(bed.calls_to(kIncrementScore).size(), 1u);
    EXPECT_EQ(bed.calls_to(kIncrementScore)[0].r(3), 250u);
}

TEST_F(ShooterEnemyKinds, Type3BurstsIntoMissileRingAndExplosion) {
    k(0x2c583c, 1.0f);
    k(0x2c585c, 100.0f);
    k(0x2c5860, 1.0f);
    k(0x2c5864, 3.5f);
    bed.guest().poke_f32(kRec, 50.7f);
    bed.guest().poke_f32(kRec + 4, 99.0f);
    EXPECT_EQ(run(kMoveType3), 0u);  // 100: on the line, not past it
    bed.guest().poke_f32(kRec + 4, 98.5f);
    EXPECT_EQ(run(kMoveType3), 0u);  // 99.5: not past the line
    EXPECT_TRUE(bed.calls_to(kAddMissile).empty());
    bed.clear_log();
    EXPECT_EQ(run(kMoveType3), 1u);
    std::vector<uint32_t> order;
    for (uint32_t a : guest_calls())
        if (a == kAddMissile || a == kAddBullet || a == kAddExplosion) order.push_back(a);
    EXPECT_EQ(order, (std::vector<uint32_t>{kAddMissile, kAddBullet, kAddBullet, kAddBullet, kAddExplosion}));
    EXPECT_EQ(bed.calls_to(kAddMissile)[0].r(3), 32u);
    EXPECT_EQ(bed.calls_to(kAddBullet)[2].f2, 100.5f);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(3), 50u);
    EXPECT_EQ(bed.calls_to(kAddExplosion)[0].r(4), 100u);
}

// Type 3 starts at a random x from 68 to 507 on the top line; a ring whose
// end falls on a step stops short of it.
TEST_F(ShooterEnemyKinds, Type3StartsOnTheTopLineAndItsRingStopsBeforeItsEnd) {
    constexpr uint32_t kCreateType3 = 0x2c1e90;
    k(0x2c5858, 6.0f);  // top line
    bed.guest().poke_f32(kRec + 4, 99.0f);
    rands = {939};
    run(kCreateType3);
    EXPECT_EQ(f(kRec), 127.0f);  // 939 % 440 + 68
    EXPECT_EQ(f(kRec + 4), 6.0f);
    EXPECT_TRUE(rands.empty());

    k(0x2c585c, 100.0f);  // burst line
    k(0x2c5860, 1.0f);    // ring step
    k(0x2c5864, 3.0f);    // ring end
    k(0x2c583c, 1.0f);    // the fall a move
    bed.guest().poke_f32(kRec + 4, 100.0f);
    EXPECT_EQ(run(kMoveType3), 1u);
    EXPECT_EQ(bed.calls_to(kAddBullet).size(), 2u);  // at 1 and 2, not 3

    // A step that does not advance the angle fires one bullet and ends the
    // ring. A ring that went on is ended by the guest's exit after 8.
    k(0x2c5860, 0.0f);
    uint32_t bullets = 0;
    bed.fake(kAddBullet, [&bullets](PPCContext* c) {
        if (++bullets == 8) selector_call(c, 1, 8, 0);  // exit
    });
    bed.guest().poke_f32(kRec + 4, 100.0f);
    EXPECT_EQ(run(kMoveType3), 1u);
    EXPECT_EQ(bullets, 1u);
}

// The ball starts at a random x on its top line, heading for the far side,
// then moves by its velocity, gains gravity, bounces off the field's sides
// (taken to the side, the x speed's sign flipped) and is gone once it has
// fallen past the floor line.
TEST_F(ShooterEnemyKinds, BallStartsTowardTheFarSideFallsAndBouncesOffTheSides) {
    constexpr uint32_t kCreateType4 = 0x2c2144, kMoveType4 = 0x2c21d0;
    k(0x2c5858, 0.0f);    // left side, start vy
    k(0x2c5834, 576.0f);  // right side
    k(0x2c5870, 30.0f);   // top line
    k(0x2c5874, 288.0f);  // middle
    k(0x2c5878, -3.0f);   // vx from the right half
    k(0x2c587c, 3.0f);    // vx from the left half
    k(0x2c5880, 0.5f);    // gravity
    k(0x2c5884, 220.0f);  // floor line
    const struct {
        uint32_t rand;
        float x, vx;
    } starts[] = {{600, 24, 3}, {288, 288, 3}, {289, 289, -3}, {575, 575, -3}};
    for (const auto& c : starts) {
        SCOPED_TRACE(c.rand);
        rands = {c.rand};
        bed.guest().poke_f32(kRec + 12, 77.0f);
        run(kCreateType4);
        EXPECT_EQ(f(kRec), c.x);
        EXPECT_EQ(f(kRec + 4), 30.0f);
        EXPECT_EQ(f(kRec + 8), c.vx);
        EXPECT_EQ(f(kRec + 12), 0.0f);
    }
    const struct {
        const char* what;
        float x, y, vx, vy;
        float want_x, want_y, want_vx, want_vy;
        uint32_t gone;
    } moves[] = {
        {"in the field", 100, 50, 3, -2, 103, 48, 3, -1.5f, 0},
        {"past the left side", 2, 50, -5, 1, 0, 51, 5, 1.5f, 0},
        {"onto the left side", 5, 50, -5, 0, 0, 50, -5, 0.5f, 0},
        {"past the right side", 574, 50, 4, 1, 576, 51, -4, 1.5f, 0},
        {"onto the right side", 572, 50, 4, 0, 576, 50, 4, 0.5f, 0},
        {"onto the floor line", 100, 218, 0, 2, 100, 220, 0, 2.5f, 0},
        {"past the floor line", 100, 219, 0, 2, 100, 221, 0, 2.5f, 1},
    };
    for (const auto& c : moves) {
        SCOPED_TRACE(c.what);
        place(c.x, c.y, c.vx, c.vy);
        EXPECT_EQ(run(kMoveType4), c.gone);
        EXPECT_EQ(f(kRec), c.want_x);
        EXPECT_EQ(f(kRec + 4), c.want_y);
        EXPECT_EQ(f(kRec + 8), c.want_vx);
        EXPECT_EQ(f(kRec + 12), c.want_vy);
    }
}

TEST_F(ShooterEnemyKinds, BallLastHitLeavesAutofireWithoutBounce) {
    k(0x2c5858, 0.0f);
    bed.guest().poke_f32(kRec, 100);
    bed.guest().poke_f32(kRec + 4, 50);
    bed.guest().poke_f32(kRec + 8, 1.0f);
    bed.guest().poke_f32(kRec + 12, 2.0f);
    bed.guest().poke_f32(kBullet, 110);
    bed.guest().poke_f32(kBullet + 4, 50);
    bed.guest().poke_f32(kBullet + 8, 0);
    bed.guest().poke_f32(kBullet + 12, -3);
    // Moving apart: nothing changes.
    bed.guest().poke_f32(kRec + 8, -1.0f);
    bed.guest().poke32(kRec + 32, 1);
    EXPECT_EQ(run(kBounce, kRec, kBullet), 0u);
    EXPECT_EQ(bed.guest().peek32(kRec + 32), 1u);
    EXPECT_EQ(f(kBullet + 12), -3.0f);
    // Approaching, last hit point: 3, an autofire power-up at the centre.
    bed.guest().poke_f32(kRec + 8, 1.0f);
    EXPECT_EQ(run(kBounce, kRec, kBullet), 3u);
    ASSERT_EQ(bed.calls_to(kAddAutofire).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAddAutofire)[0].f1, 100.0f);
    EXPECT_EQ(bed.calls_to(kAddAutofire)[0].f2, 50.0f);
    EXPECT_TRUE(bed.calls_to(kPlaySound).empty());
    EXPECT_EQ(f(kRec + 8), 1.0f);
    EXPECT_EQ(f(kBullet + 12), -3.0f);
}

// The bounce's reference in single precision, fused or with every product
// rounded on its own.
struct Bounce {
    float bvx, bvy, uvx, uvy;
};
Bounce bounce_ref(bool fused, float dx, float dy, float bvx, float bvy, float uvx, float uvy, float loss, float gain) {
    auto fma = [&](float a, float b, float c) { return fused ? ppc_fma_single(a, b, c) : a * b + c; };
    auto fnms = [&](float a, float b, float c) { return fused ? ppc_fnms_single(a, b, c) : c - a * b; };
    const float r = 1.0f / std::sqrt(fma(dx, dx, dy * dy));
    const float nx = dx * r, ny = dy * r;
    float p = bvy * ny;
    p = fma(nx, bvx, p);
    p = fnms(nx, uvx, p);
    p = fnms(ny, uvy, p);
    const float px = p * nx, py = p * ny;
    return {fnms(loss, px, bvx), fnms(loss, py, bvy), fma(gain, px, uvx), fma(gain, py, uvy)};
}

// Every step fused: each of 400 approaching inputs gives the fused
// reference's velocities to the bit (a single step rounded on its own shows
// on some of them), and some of the inputs tell fused from unfused.
TEST_F(ShooterEnemyKinds, BounceTakesTheFusedSteps) {
    k(0x2c5858, 0.0f);
    k(0x2c5868, 1.3f);
    k(0x2c586c, 0.7f);
    k(0x2c5834, 576.0f);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    int checked = 0, told_apart = 0;
    for (int tries = 0; tries < 20000 && checked < 400; ++tries) {
        const float bx = 100, by = 50, ux = bx + u(rng) * 7, uy = by + u(rng) * 7;
        const float bvx = u(rng), bvy = u(rng), uvx = u(rng), uvy = u(rng);
        const float dx = ux - bx, dy = uy - by;
        if (ppc_fma_single(dx, bvx - uvx, (bvy - uvy) * dy) <= 0.0f) continue;
        const Bounce a = bounce_ref(true, dx, dy, bvx, bvy, uvx, uvy, 1.3f, 0.7f);
        const Bounce b = bounce_ref(false, dx, dy, bvx, bvy, uvx, uvy, 1.3f, 0.7f);
        if (a.bvx != b.bvx || a.bvy != b.bvy || a.uvx != b.uvx || a.uvy != b.uvy) ++told_apart;
        const float in[8] = {bx, by, bvx, bvy, ux, uy, uvx, uvy};
        for (int i = 0; i < 4; ++i) bed.guest().poke_f32(kRec + (i < 2 ? 4 * i : 8 + 4 * (i - 2)), in[i]);
        for (int i = 0; i < 4; ++i) bed.guest().poke_f32(kBullet + 4 * i, in[4 + i]);
        bed.guest().poke32(kRec + 32, 20);
        bed.clear_log();
        ASSERT_EQ(run(kBounce, kRec, kBullet), 0u);
        const bool same = f(kRec + 8) == a.bvx && f(kRec + 12) == a.bvy && f(kBullet + 8) == a.uvx &&
                          f(kBullet + 12) == a.uvy;
        ASSERT_TRUE(same) << "input " << checked << ": ball " << f(kRec + 8) << "," << f(kRec + 12) << " want "
                          << a.bvx << "," << a.bvy << "; bullet " << f(kBullet + 8) << "," << f(kBullet + 12)
                          << " want " << a.uvx << "," << a.uvy;
        ASSERT_EQ(bed.guest().peek32(kRec + 32), 19u);
        ASSERT_EQ(bed.calls_to(kPlaySound).size(), 1u);
        ASSERT_EQ(bed.calls_to(kPlaySound)[0].r(3), 3u);
        ++checked;
    }
    EXPECT_EQ(checked, 400);
    EXPECT_GT(told_apart, 0) << "no input where the roundings differ";
}

// The approach test is fused too: a product that rounds to exactly minus the
// other term still leaves a closing speed above 0, so the ball bounces.
TEST_F(ShooterEnemyKinds, ApproachJustAboveZeroBounces) {
    k(0x2c5858, 0.0f);
    k(0x2c5868, 1.3f);
    k(0x2c586c, 0.7f);
    k(0x2c5834, 576.0f);
    const float e = std::ldexp(1.0f, -13);
    // dx (1 + e) times the closing x speed -(1 - e) is -(1 - e*e): -1 once rounded.
    const float in[8] = {100.0f, 50.0f, 0.0f, 1.0f, 101.0f + e, 51.0f, 1.0f - e, 0.0f};
    ASSERT_EQ((in[4] - in[0]) * (in[2] - in[6]), -1.0f);
    for (int i = 0; i < 4; ++i) bed.guest().poke_f32(kRec + (i < 2 ? 4 * i : 8 + 4 * (i - 2)), in[i]);
    for (int i = 0; i < 4; ++i) bed.guest().poke_f32(kBullet + 4 * i, in[4 + i]);
    bed.guest().poke32(kRec + 32, 20);
    EXPECT_EQ(run(kBounce, kRec, kBullet), 0u);
    EXPECT_EQ(bed.guest().peek32(kRec + 32), 19u) << "a hit is counted";
    EXPECT_EQ(bed.calls_to(kPlaySound).size(), 1u);
    EXPECT_NE(f(kRec + 8), 0.0f) << "the ball's velocity changed";
}

TEST_F(ShooterEnemyKinds, Type5EnergyCapsDrainsAndColours) {
    // A hit adds 200 energy, capped at 255: below, at and just past the cap.
    const struct { uint32_t before, after; } hits[] = {{0, 200}, {54, 254}, {55, 255}, {56, 255}, {100, 255}};
    for (const auto& h : hits) {
        bed.guest().poke32(kRec + 8, h.before);
        EXPECT_EQ(run(kType5Hit), 1u);
        EXPECT_EQ(bed.guest().peek32(kRec + 8), h.after) << "energy " << h.before;
    }
    // Ship not alive: it stands still but drains; at 60 the next move explodes it.
    bed.guest().poke32(0x2d2408, 2);
    bed.guest().poke_f32(kRec, 30.0f);
    bed.guest().poke32(kRec + 8, 61);
    EXPECT_EQ(run(kMoveType5), 0u);
    EXPECT_EQ(f(kRec), 30.0f);
    EXPECT_TRUE(bed.calls_to(kExplode).empty());
    EXPECT_EQ(run(kMoveType5), 1u);
    EXPECT_EQ(bed.guest().peek32(kRec + 8), 59u);
    ASSERT_EQ(bed.calls_to(kExplode).size(), 1u);
    EXPECT_EQ(bed.calls_to(kExplode)[0].r(4), 7u);

    FakeGState gs{bed.guest(), kGs, kList};
    bed.guest().poke32(kGs + 4, kList + 4000);
    bed.guest().poke32(kRec + 8, 255);
    run(kType5Draw, kGs, kRec);
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10006448, 0xff8000, 0x1000644c, 0xff8000}));
}

TEST_F(ShooterEnemyKinds, MissileExplodesOnItsTwoHundredFortiethCall) {
    k(0x2c5850, 1.0f);
    k(0x2c58a4, 1e6f);
    k(0x2c58a8, 1e6f);
    k(0x2c5858, -1e6f);
    bed.guest().poke32(0x2d2408, 0);  // no ship: straight on
    bed.guest().poke_f32(kRec, 10.0f);
    bed.guest().poke_f32(kRec + 4, 10.0f);
    bed.guest().poke32(kRec + 8, 7);
    bed.guest().poke_f32(kRec + 12, 0.5f);
    bed.guest().poke32(kRec + 16, 240);
    for (int i = 1; i < 240; ++i) ASSERT_EQ(run(kMoveMissile), 0u) << i;
    EXPECT_EQ(bed.guest().peek32(kRec + 8), 7u);
    EXPECT_EQ(f(kRec + 12), 0.5f);
    const float x = f(kRec);
    EXPECT_EQ(run(kMoveMissile), 1u);
    EXPECT_EQ(f(kRec), x);  // no move on the last call
    ASSERT_EQ(bed.calls_to(kAddExplosion).size(), 1u);
}

// A missile is gone once it stands past any edge of the field; on an edge
// it stays. Heading 0 moves it one down a call, straight.
TEST_F(ShooterEnemyKinds, MissileIsGonePastEachEdgeOfTheField) {
    k(0x2c5850, 1.0f);
    k(0x2c58a4, 100.0f);  // right edge
    k(0x2c58a8, 100.0f);  // bottom edge
    k(0x2c5858, 0.0f);    // left and top edges
    bed.guest().poke32(0x2d2408, 0);  // no ship: straight on
    const struct {
        float x, y;  // before the move
        uint32_t gone;
    } cases[] = {{100, 10, 0}, {100.5f, 10, 1}, {0, 10, 0},  {-0.5f, 10, 1},
                 {50, 99, 0},  {50, 99.5f, 1},  {50, -1, 0}, {50, -1.5f, 1}};
    for (const auto& c : cases) {
        bed.guest().poke_f32(kRec, c.x);
        bed.guest().poke_f32(kRec + 4, c.y);
        bed.guest().poke_f32(kRec + 12, 0.0f);
        bed.guest().poke32(kRec + 16, 100);
        EXPECT_EQ(run(kMoveMissile), c.gone) << c.x << "," << c.y;
        EXPECT_EQ(f(kRec + 4), c.y + 1) << c.x << "," << c.y;
    }
}

// The steering's reference: the side value, then the new heading and
// rotation step.
float side_ref(bool fused, float dx, float dy, float a) {
    const float r = 1.0f / std::sqrt(fused ? ppc_fma_single(dx, dx, dy * dy) : dx * dx + dy * dy);
    const float nx = dx * r, ny = dy * r;
    const float c = std::cos(a), s = std::sin(a);
    return fused ? ppc_fnms_single(ny, s, nx * c) : nx * c - ny * s;
}
std::pair<float, int32_t> steer_ref(bool fused, float dx, float dy, float a, const float kc[7]) {
    auto fma = [&](float p, float q, float r) { return fused ? ppc_fma_single(p, q, r) : p * q + r; };
    const float r = 1.0f / std::sqrt(fma(dx, dx, dy * dy));
    const float nx = dx * r, ny = dy * r;
    const float side = side_ref(fused, dx, dy, a);
    if (side >= kc[0])
        a = a + kc[1];
    else if (side <= kc[2])
        a = a + kc[3];
    else if (fma(std::cos(a), ny, nx * std::sin(a)) < 0.0f)
        a = a + kc[1];
    if (a >= kc[4]) a = a - kc[4];
    const int32_t step = a > kc[3] ? 0 : ppc_fctiwz(fma(a, kc[5], kc[6]));
    return {a, step};
}

// Inputs whose side value rounds differently when taken fused; the turn
// bound is set to the larger of the two, so only the fused value decides
// as the guest does.
TEST_F(ShooterEnemyKinds, SteeringTakesTheFusedSteps) {
    // turn-left bound, turn left, turn-right bound, turn right, full turn, step scale, rounding
    float kc[7] = {0.0f, 0.04f, -2.0f, 7.0f, 6.2831855f, 10.185916f, 0.5f};
    const uint32_t at[7] = {0x2c588c, 0x2c5890, 0x2c5894, 0x2c5898, 0x2c589c, 0x2c58a0, 0x2c5860};
    k(0x2c583c, 0.5f);
    k(0x2c5850, 1.0f);
    k(0x2c58a4, 1e6f);
    k(0x2c58a8, 1e6f);
    k(0x2c5858, 0.0f);
    bed.guest().poke32(0x2d2408, 1);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> ship(0, 500);
    std::uniform_real_distribution<float> pos(1.0f, 500.0f), head(0.0f, 6.28f);
    for (int tries = 0; tries < 100000; ++tries) {
        const int32_t sx = ship(rng), sy = ship(rng);
        const float x = pos(rng), y = pos(rng), a = head(rng);
        const float dx = static_cast<float>(sx) - x, dy = 0.5f * (static_cast<float>(sy) - y);
        const float sf = side_ref(true, dx, dy, a), sp = side_ref(false, dx, dy, a);
        if (sf == sp) continue;
        kc[0] = sf > sp ? sf : sp;
        const auto fused = steer_ref(true, dx, dy, a, kc);
        if (fused == steer_ref(false, dx, dy, a, kc)) continue;
        for (int i = 0; i < 7; ++i) k(at[i], kc[i]);
        aim_missile(sx, sy, x, y, a);
        EXPECT_EQ(run(kMoveMissile), 0u);
        EXPECT_EQ(f(kRec + 12), fused.first);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kRec + 8)), fused.second);
        // Inputs run until one where the image's rounding term moves the step.
        if (fused.second != ppc_fctiwz(fused.first * kc[5])) return;
    }
    FAIL() << "no input where the roundings differ and the rounding term counts";
}

// The distance to the ship is taken as one fused square sum: inputs where
// only that rounding moves the side value across the turn-left bound,
// with the ship ahead so that the unturned branch keeps the heading.
TEST_F(ShooterEnemyKinds, DistanceToTheShipTakesTheFusedSquareSum) {
    k(0x2c583c, 0.5f);
    k(0x2c5850, 1.0f);
    k(0x2c5858, 0.0f);
    k(0x2c58a4, 1e6f);
    k(0x2c58a8, 1e6f);
    k(0x2c5890, 0.04f);      // left turn
    k(0x2c5894, -2.0f);      // never turns right
    k(0x2c5898, 7.0f);
    k(0x2c589c, 6.2831855f);
    k(0x2c58a0, 0.0f);       // step scale
    k(0x2c5860, 0.0f);       // rounding
    bed.guest().poke32(0x2d2408, 1);
    std::mt19937 rng(29151);
    std::uniform_int_distribution<int32_t> ship(0, 500);
    std::uniform_real_distribution<float> pos(1.0f, 500.0f), head(0.0f, 6.28f);
    int found = 0;
    for (int tries = 0; tries < 200000 && found < 3; ++tries) {
        const int32_t sx = ship(rng), sy = ship(rng);
        const float x = pos(rng), y = pos(rng), a = head(rng);
        const float dx = static_cast<float>(sx) - x, dy = 0.5f * (static_cast<float>(sy) - y);
        const float rf = 1.0f / std::sqrt(ppc_fma_single(dx, dx, dy * dy));
        const float ru = 1.0f / std::sqrt(dx * dx + dy * dy);
        if (rf == ru) continue;
        const float c = std::cos(a), s = std::sin(a);
        const float side_f = ppc_fnms_single(dy * rf, s, dx * rf * c);
        const float side_u = ppc_fnms_single(dy * ru, s, dx * ru * c);
        if (!(side_f > side_u) || ppc_fma_single(c, dy * ru, dx * ru * s) < 0.0f || side_f <= -2.0f) continue;
        k(0x2c588c, side_f);  // the fused side reaches the bound, the unfused one falls short
        aim_missile(sx, sy, x, y, a);
        float want = a + 0.04f;
        if (want >= 6.2831855f) want = want - 6.2831855f;
        EXPECT_EQ(run(kMoveMissile), 0u);
        EXPECT_EQ(f(kRec + 12), want) << sx << "," << sy << " from " << x << "," << y << " heading " << a;
        ++found;
    }
    EXPECT_EQ(found, 3) << "too few inputs where the square sum's rounding turns the missile";
}

// A missile steering for a live ship turns right when the ship lies to its
// right past the right threshold, left when past the left one; between
// them it turns left only when the ship is behind it.
TEST_F(ShooterEnemyKinds, MissileTurnsTowardTheShipBySideAndAhead) {
    k(0x2c583c, 1.0f);     // dy scale
    k(0x2c5858, 0.0f);     // low bound
    k(0x2c588c, 0.6f);     // turn left at
    k(0x2c5890, 0.25f);    // left turn
    k(0x2c5894, -0.6f);    // turn right at
    k(0x2c5898, 0.125f);   // right turn
    k(0x2c589c, 100.0f);   // full turn
    k(0x2c58a0, 0.0f);     // step scale
    k(0x2c5860, 0.0f);     // rounding
    k(0x2c5850, 1.0f);     // step
    k(0x2c58a4, 1e6f);
    k(0x2c58a8, 1e6f);
    bed.guest().poke32(0x2d2408, 1);  // ship alive
    const struct {
        const char* what;
        int32_t ship_x, ship_y;
        float angle;
    } cases[] = {{"ship to the right of its path", 40, 50, 0.125f},
                 {"ship to the left", 60, 50, 0.25f},
                 {"ship ahead", 50, 60, 0.0f},
                 {"ship on the right threshold", 47, 54, 0.125f},  // side -3/5
                 {"ship on the left threshold", 53, 54, 0.25f},    // side 3/5
                 {"ship behind", 50, 40, 0.25f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        aim_missile(c.ship_x, c.ship_y, 50.0f, 50.0f, 0.0f);
        EXPECT_EQ(run(kMoveMissile), 0u);
        EXPECT_EQ(f(kRec + 12), c.angle);
        EXPECT_FLOAT_EQ(f(kRec), 50.0f + std::sin(c.angle));
        EXPECT_FLOAT_EQ(f(kRec + 4), 50.0f + std::cos(c.angle));
    }
}

// A shot power-up starts at a random x from 68 to 507 on the top line,
// wobbling right; the autofire power-up falls to its own bottom line; an
// enemy bullet that reaches the player marks the hit.
TEST_F(ShooterEnemyKinds, PowerUpsStartAndFallToTheirOwnBottomLines) {
    constexpr uint32_t kCreateShotPower = 0x2c2ce8, kMoveAutofire = 0x2c2e60, kBulletHitPlayer = 0x2c2a1c;
    k(0x2c5858, 3.0f);  // top line
    bed.guest().poke32(kRec + 12, 0);
    rands = {600};
    run(kCreateShotPower);
    EXPECT_EQ(f(kRec + 8), 228.0f);  // 600 % 440 + 68
    EXPECT_EQ(f(kRec), 228.0f);
    EXPECT_EQ(f(kRec + 4), 3.0f);
    EXPECT_EQ(bed.guest().peek32(kRec + 12), 1u);

    k(0x2c587c, 1.0f);     // fall
    k(0x2c58b4, 50.0f);    // wobble
    k(0x2c58b0, 216.0f);   // the shot power-up's bottom line
    k(0x2c58b8, 100.0f);   // the autofire's
    const struct {
        uint32_t fn;
        float y;
        uint32_t gone;
    } falls[] = {{kMoveAutofire, 98.5f, 0}, {kMoveAutofire, 99.0f, 0}, {kMoveAutofire, 99.5f, 1},
                 {kMoveShotPower, 99.5f, 0}, {kMoveShotPower, 215.5f, 1}};
    for (const auto& c : falls) {
        SCOPED_TRACE(c.y);
        bed.guest().poke_f32(kRec, 228.0f);
        bed.guest().poke_f32(kRec + 4, c.y);
        bed.guest().poke_f32(kRec + 8, 228.0f);
        bed.guest().poke32(kRec + 12, 1);
        EXPECT_EQ(run(c.fn), c.gone);
        EXPECT_EQ(f(kRec + 4), c.y + 1.0f);
        EXPECT_EQ(f(kRec), 230.0f);
    }

    bed.guest().poke32(0x2d2404, 0);
    EXPECT_EQ(run(kBulletHitPlayer), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2404), 1u);
}

TEST_F(ShooterEnemyKinds, SnippetsAndAFailedAllocation) {
    bed.ctx()->r[3] = 0;
    EXPECT_FALSE(bed.run(0x2c2a48).exited);  // makebulletsnippet
    const uint32_t data = bed.guest().peek32(0x2d2740);
    ASSERT_NE(data, 0u);
    // The enemy bullets' register block: colour, blend, texture format,
    // texel window and size.
    const uint32_t block[18] = {0x10006448, 0xc86464, 0x1000644c, 0xc86464, 0x10008008, 0xf,
                                0x1000800c, 0x2,      0x10006410, 0x2042a,  0x10006408, 0x2000,
                                0x1000643c, 0x1a70,   0x10006430, 0x3ff03ff, 0x1000640c, 0x4900};
    ASSERT_EQ(bed.guest().peek16(0x2d2744), 18u);
    for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(bed.guest().peek32(data + 4 * i), block[i]) << i;
    // The type 5 enemies' block: texture format, blend and texel window.
    EXPECT_FALSE(bed.run(0x2c2430).exited);  // maketype5snippet
    const uint32_t type5[14] = {0x10008008, 0xf,    0x1000800c, 0x2,       0x10006410, 0x2842b, 0x10006408,
                                0x2000,     0x1000643c, 0x408, 0x10006430, 0x3ff03ff, 0x1000640c, 0x9200};
    const uint32_t type5_data = bed.guest().peek32(0x2d28d0);
    ASSERT_NE(type5_data, 0u);
    ASSERT_EQ(bed.guest().peek16(0x2d28d4), 14u);
    for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(bed.guest().peek32(type5_data + 4 * i), type5[i]) << i;
    // With no memory the snippet stays empty and nothing lands at address 0.
    bed.guest().poke32(0x2d28d0, 0);
    bed.guest().poke16(0x2d28d4, 0);
    bed.kernel(2, [](PPCContext*) { return 0u; });
    EXPECT_FALSE(bed.run(0x2c2430).exited);  // maketype5snippet
    EXPECT_EQ(bed.guest().peek32(0x2d28d0), 0u);
    EXPECT_EQ(bed.guest().peek16(0x2d28d4), 0u);
    EXPECT_TRUE(bed.guest().all_zero(0, 64));
}

// An enemy bullet moves by its velocity first and is judged gone by where
// it lands: a step onto an edge keeps it, a step past one drops it.
TEST_F(ShooterEnemyKinds, BulletMovesByItsVelocityThenMeetsTheEdges) {
    k(0x2c5858, 0.0f);    // left and top
    k(0x2c58ac, 576.0f);  // right
    k(0x2c58b0, 216.0f);  // bottom
    const struct {
        float x, y, vx, vy;
        float x_after, y_after;
        uint32_t gone;
    } cases[] = {
        {10, 100, 0, 2, 10, 102, 0},          {10, 100, -3, 0.5f, 7, 100.5f, 0},
        {1, 5, -1, 0, 0, 5, 0},               {1, 5, -1.5f, 0, -0.5f, 5, 1},
        {575, 5, 1, 0, 576, 5, 0},            {575, 5, 1.5f, 0, 576.5f, 5, 1},
        {5, 214, 0, 2, 5, 216, 0},            {5, 215, 0, 1.5f, 5, 216.5f, 1},
        {5, 1, 0, -1.5f, 5, -0.5f, 1},        {-2, 5, 3, 0, 1, 5, 0},  // back in from outside
        {5, 220, 0, -5, 5, 215, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " by " << c.vx << "," << c.vy);
        place(c.x, c.y, c.vx, c.vy);
        EXPECT_EQ(run(kMoveBullet), c.gone);
        EXPECT_EQ(f(kRec), c.x_after);
        EXPECT_EQ(f(kRec + 4), c.y_after);
        EXPECT_EQ(f(kRec + 8), c.vx);
        EXPECT_EQ(f(kRec + 12), c.vy);
    }
}

TEST_F(ShooterEnemyKinds, BulletsAndPowerUps) {
    k(0x2c5858, 0.0f);
    k(0x2c58ac, 576.0f);
    k(0x2c58b0, 216.0f);
    const struct {
        float x, y;
        uint32_t gone;
    } bullets[] = {{0, 5, 0}, {576, 5, 0}, {-0.5f, 5, 1}, {576.5f, 5, 1}, {5, 216.25f, 1}};
    for (const auto& b : bullets) {
        bed.guest().poke_f32(kRec, b.x);
        bed.guest().poke_f32(kRec + 4, b.y);
        bed.guest().poke32(kRec + 8, 0);
        bed.guest().poke32(kRec + 12, 0);
        EXPECT_EQ(run(kMoveBullet), b.gone) << b.x;
    }
    // The wobble: right by 2 until past centre + 6, hold a frame, then left
    // until past centre - 6, where it turns straight back to the right.
    k(0x2c587c, 0.0f);
    k(0x2c58b4, 6.0f);
    bed.guest().poke_f32(kRec, 100);
    bed.guest().poke_f32(kRec + 4, 0);
    bed.guest().poke_f32(kRec + 8, 100);
    bed.guest().poke32(kRec + 12, 1);
    std::vector<float> xs;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(run(kMoveShotPower), 0u);
        xs.push_back(f(kRec));
    }
    EXPECT_EQ(xs, (std::vector<float>{102, 104, 106, 108, 108, 106, 104, 102, 100, 98, 96, 94, 92, 94, 96, 98}));
    // Autofire pick-ups: 7 -> 5, then 25 points.
    k(0x2c5834, 576.0f);
    bed.guest().poke32(0x2ded80, 288);
    bed.guest().poke32(0x2d2418, 7);
    EXPECT_EQ(run(kGetsAutofire), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2418), 5u);
    EXPECT_TRUE(bed.calls_to(kIncrementScore).empty());
    EXPECT_EQ(run(kGetsAutofire), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2418), 5u);
    ASSERT_EQ(bed.calls_to(kIncrementScore).size(), 1u);
    EXPECT_EQ(bed.calls_to(kIncrementScore)[0].r(3), 25u);
    const auto sounds = bed.calls_to(kPlaySound);
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_EQ(sounds[1].r(3), 4u);
    EXPECT_EQ(sounds[1].f1, 0.5f);
    // A shot-power pick-up raises the power by one, uncapped, with the same
    // sound panned by the ship's x.
    bed.guest().poke32(0x2ded80, 144);
    bed.guest().poke32(0x2d2410, 4);
    EXPECT_EQ(run(kGetsShotPower), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2410), 5u);
    ASSERT_EQ(bed.calls_to(kPlaySound).size(), 3u);
    EXPECT_EQ(bed.calls_to(kPlaySound)[2].r(3), 4u);
    EXPECT_EQ(bed.calls_to(kPlaySound)[2].f1, 0.25f);
}

}  // namespace
