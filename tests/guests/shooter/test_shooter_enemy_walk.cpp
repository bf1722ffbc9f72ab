// The enemy walk on planted descriptors with fake behaviour functions: what
// removes a record, which bullets are used up, one destroying hit per
// enemy and frame, and the ship test only while the ship is alive.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kWalk = 0x2c456c, kReset = 0x2c3284, kCreateEmpty = 0x2c3fa8, kExplode = 0x2c44e0;
constexpr uint32_t kDescriptors = 0x2d25b8, kPools = 0x2d2940, kBullets = 0x2db350;
// Fake behaviour functions, somewhere in the shooter's text.
constexpr uint32_t kMove = 0x2c0100, kHitBullet = 0x2c0200, kHitPlayer = 0x2c0300;

uint32_t desc(uint32_t t, uint32_t field) { return kDescriptors + 100 * t + field; }
uint32_t rec(uint32_t t, uint32_t i) { return kPools + 3528 * t + 8 + 44 * i; }

class ShooterEnemyWalk : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    std::map<uint32_t, uint32_t> move_result;        // record -> move's answer
    std::function<uint32_t(uint32_t, uint32_t)> hit;  // (record, bullet) -> hitbybullet's answer
    std::vector<std::pair<uint32_t, uint32_t>> hits;
    std::vector<uint32_t> player_hits, explosions;

    void SetUp() override {
        bed.fake(kMove, [this](PPCContext* c) { c->r[3] = move_result[c->r[3]]; });
        bed.fake(kHitBullet, [this](PPCContext* c) {
            hits.emplace_back(c->r[3], c->r[4]);
            c->r[3] = hit ? hit(c->r[3], c->r[4]) : 0;
        });
        bed.fake(kHitPlayer, [this](PPCContext* c) {
            player_hits.push_back(c->r[3]);
            c->r[3] = 1;
        });
        bed.fake(kExplode, [this](PPCContext* c) { explosions.push_back(c->r[3]); });
        run(kReset);
        // Player bullets: none live, all free.
        bed.guest().poke32(0x2d2438, 0xffffffff);
        bed.guest().poke32(0x2d243c, 0xffffffff);
        bed.guest().poke_f32(0x2c5878, 0.0f);
        bed.guest().poke32(0x2ded80, 1000);  // ship far away
        bed.guest().poke32(0x2ded84, 1000);
        bed.guest().poke32(0x2d2408, 1);
    }
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
    }
    // A type with the fake functions and a 10 x 10 box (hh 5).
    void type(uint32_t t, bool shootable, bool beamable, bool beamexplodes) {
        bed.guest().poke32(desc(t, 4), kMove);
        bed.guest().poke32(desc(t, 8), kHitPlayer);
        bed.guest().poke32(desc(t, 12), kHitBullet);
        bed.guest().poke32(desc(t, 44), 10);
        bed.guest().poke32(desc(t, 48), 10);
        bed.guest().poke32(desc(t, 68), 1);
        bed.guest().poke32(desc(t, 72), shootable);
        bed.guest().poke32(desc(t, 76), beamable);
        bed.guest().poke32(desc(t, 80), beamexplodes);
    }
    uint32_t add(uint32_t t, float x, float y) {
        bed.ctx()->r[3] = t;
        run(kCreateEmpty);
        const uint32_t r = rec(t, bed.ctx()->r[3]);
        bed.guest().poke_f32(r, x);
        bed.guest().poke_f32(r + 4, y);
        return r;
    }
    // Player bullets 0..n-1 at the given points, chained 0 -> 1 -> ...
    void bullets(std::vector<std::pair<float, float>> at) {
        for (uint32_t b = 0; b < at.size(); ++b) {
            bed.guest().poke_f32(kBullets + 20 * b, at[b].first);
            bed.guest().poke_f32(kBullets + 20 * b + 4, at[b].second);
            bed.guest().poke32(kBullets + 20 * b + 16, b + 1 < at.size() ? b + 1 : 0xffffffff);
        }
        bed.guest().poke32(0x2d2438, at.empty() ? 0xffffffff : 0);
    }
    bool live(uint32_t t, uint32_t r) {
        for (int32_t i = static_cast<int32_t>(bed.guest().peek32(kPools + 3528 * t)), n = 0; i >= 0 && n < 81;
             i = static_cast<int32_t>(bed.guest().peek32(rec(t, i) + 40)), ++n)
            if (rec(t, i) == r) return true;
        return false;
    }
};

TEST_F(ShooterEnemyWalk, RemovedByMoveAndBeamStillScores) {
    type(1, true, true, true);
    type(3, false, true, false);
    const uint32_t a = add(1, 100, 100), b = add(3, 200, 110), c = add(1, 300, 200);
    move_result[a] = 1;
    bed.guest().poke32(0x2d2428, 120);  // |100 - 120| < 5 + 20; |110 - 120| too; 200 is out
    run(kWalk);
    EXPECT_EQ(explosions, std::vector<uint32_t>{a});  // the bullet is swept without explosion
    EXPECT_FALSE(live(1, a));
    EXPECT_FALSE(live(3, b));
    EXPECT_TRUE(live(1, c));
    // The beam's edge: hh + 20 > |cy - beam|.
    bed.guest().poke32(0x2d2428, 225);
    run(kWalk);
    EXPECT_TRUE(live(1, c));
    bed.guest().poke32(0x2d2428, 224);
    run(kWalk);
    EXPECT_FALSE(live(1, c));
}

// The first kind and the last are walked like the rest: each record moved
// once, and one whose move says it is done is taken off its list.
TEST_F(ShooterEnemyWalk, TheFirstAndLastKindsAreWalked) {
    type(0, false, false, false);
    type(8, false, false, false);
    const uint32_t first = add(0, 100, 100), kept = add(0, 200, 100), last = add(8, 300, 100);
    move_result[first] = 1;
    move_result[last] = 1;
    run(kWalk);
    std::vector<uint32_t> moved;
    for (const CallRecord& c : bed.calls_to(kMove)) moved.push_back(c.r(3));
    EXPECT_EQ(moved, (std::vector<uint32_t>{kept, first, last}));
    EXPECT_FALSE(live(0, first));
    EXPECT_TRUE(live(0, kept));
    EXPECT_FALSE(live(8, last));
}

// The walk covers the nine kinds and nothing past their tables, even where
// the words after them would read as a live record.
TEST_F(ShooterEnemyWalk, OnlyTheNineKindsAreWalked) {
    bed.guest().poke32(desc(9, 4), kMove);
    bed.guest().poke32(kPools + 3528 * 9, 0);  // a "tenth kind's" list head naming record 0
    bed.guest().poke32(rec(9, 0) + 40, 0xffffffff);
    run(kWalk);
    EXPECT_TRUE(bed.calls_to(kMove).empty());
}

TEST_F(ShooterEnemyWalk, BulletResults) {
    type(1, true, false, false);
    type(5, true, false, false);
    const uint32_t first = add(1, 100, 100), second = add(5, 100, 100);
    // Bit 0 frees the bullet though the enemy lives.
    bullets({{100, 100}, {400, 100}});
    hit = [](uint32_t, uint32_t) { return 1u; };
    run(kWalk);
    EXPECT_EQ(hits.size(), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d2438), 1u);
    EXPECT_EQ(bed.guest().peek32(0x2d243c), 0u);
    EXPECT_TRUE(live(1, first));
    // Without bit 0 (a bounce) the bullet flies on and meets the next enemy.
    hits.clear();
    bullets({{100, 100}});
    hit = [](uint32_t, uint32_t) { return 0u; };
    run(kWalk);
    EXPECT_EQ(hits, (std::vector<std::pair<uint32_t, uint32_t>>{{first, kBullets}, {second, kBullets}}));
    // One destroying hit per enemy: bit 1 ends the scan.
    hits.clear();
    bullets({{100, 100}, {101, 100}});
    hit = [](uint32_t, uint32_t) { return 2u; };
    run(kWalk);
    EXPECT_EQ(hits.size(), 2u);  // one per enemy
    EXPECT_EQ(explosions, (std::vector<uint32_t>{first, second}));
    EXPECT_FALSE(live(1, first));
    EXPECT_EQ(bed.guest().peek32(0x2d2438), 0u);  // both bullets still flying
}

// A corrupt, cyclic bullet list is cut after one pass more than the pool
// holds: the first bullet of a 200-long ring is met twice, not forever.
TEST_F(ShooterEnemyWalk, CyclicBulletListIsCutAfterPoolPlusOnePasses) {
    type(1, true, false, false);
    const uint32_t r = add(1, 100, 100);
    std::vector<std::pair<float, float>> at(200, {400, 100});
    at[0] = {100, 100};
    bullets(at);
    bed.guest().poke32(kBullets + 20 * 199 + 16, 0);  // the last links back to the first
    run(kWalk);
    EXPECT_EQ(hits, (std::vector<std::pair<uint32_t, uint32_t>>{{r, kBullets}, {r, kBullets}}));
}

// A cyclic enemy list is cut the same way: a record linked to itself is
// moved one time more than the pool holds records.
TEST_F(ShooterEnemyWalk, CyclicEnemyListIsCutAfterPoolPlusOnePasses) {
    type(1, false, false, false);
    const uint32_t r = add(1, 100, 100);
    bed.guest().poke32(r + 40, (r - rec(1, 0)) / 44);  // its next is itself
    uint32_t moves = 0;
    bed.fake(kMove, [&](PPCContext* c) {
        moves += c->r[3] == r;
        c->r[3] = 0;
    });
    run(kWalk);
    EXPECT_EQ(moves, 81u);
}

TEST_F(ShooterEnemyWalk, BoxEdgesAndFlash) {
    type(1, true, false, false);
    const uint32_t r = add(1, 100, 100);
    bed.guest().poke32(r + 36, 6);
    const struct {
        float bx, by;
        bool hit;
    } cases[] = {{116, 100, true}, {117, 100, false}, {100, 108, true}, {100, 109, false}, {83.5f, 100, false}};
    for (const auto& c : cases) {
        hits.clear();
        bullets({{c.bx, c.by}});
        run(kWalk);
        EXPECT_EQ(hits.size(), c.hit ? 1u : 0u) << c.bx << "," << c.by;
    }
    EXPECT_EQ(bed.guest().peek32(r + 36), 1u);  // one a frame
    run(kWalk);
    run(kWalk);
    EXPECT_EQ(bed.guest().peek32(r + 36), 0u);  // not below 0
}

// The ship is hit within the whole hit width plus 15 across, and half the
// hit height plus 9 down.
TEST_F(ShooterEnemyWalk, ShipEdges) {
    const struct {
        uint32_t x, y;
        bool hit;
    } cases[] = {{124, 100, true}, {125, 100, false}, {76, 100, true},  {75, 100, false},
                 {100, 113, true}, {100, 114, false}, {100, 87, true}, {100, 86, false}};
    for (const auto& c : cases) {
        run(kReset);
        type(4, false, false, false);
        add(4, 100, 100);
        bed.guest().poke32(0x2ded80, c.x);
        bed.guest().poke32(0x2ded84, c.y);
        player_hits.clear();
        run(kWalk);
        EXPECT_EQ(player_hits.size(), c.hit ? 1u : 0u) << c.x << "," << c.y;
    }
}

TEST_F(ShooterEnemyWalk, PowerUpsIgnoreBulletsAndBeamAndShipNeedsStateOne) {
    type(4, false, false, false);
    const uint32_t p = add(4, 100, 100);
    bullets({{100, 100}});
    bed.guest().poke32(0x2d2428, 100);
    bed.guest().poke32(0x2ded80, 100);
    bed.guest().poke32(0x2ded84, 100);
    for (uint32_t state : {0u, 2u, 3u}) {
        bed.guest().poke32(0x2d2408, state);
        run(kWalk);
    }
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(player_hits.empty());
    EXPECT_TRUE(live(4, p));
    bed.guest().poke32(0x2d2408, 1);
    run(kWalk);
    EXPECT_EQ(player_hits, std::vector<uint32_t>{p});
    EXPECT_FALSE(live(4, p));
}

}  // namespace
