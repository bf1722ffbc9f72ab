// Car-to-car collisions: set-up and the world's range, the pair pruning and
// switches, the box-footprint test with its role swap, equal and opposite
// impulses, the reports and their lock, and the clip's helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/libs/libs.h"
#include "game/physics/objects.h"
#include "support/fused_inputs.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

constexpr uint32_t kInit = kTextBase + 0x47208u, kDo = kTextBase + 0x48028u, kPair = kTextBase + 0x47778u;
constexpr uint32_t kIsect = kTextBase + 0x474e8u, kArea = kTextBase + 0x475f0u;
constexpr uint32_t kCars = 0x900000u, kComms = 0x980000u, kSetups = 0x9a0000u, kPts = 0x5f0000u;
constexpr uint32_t kRec = 4632;  // the collision record in the car
constexpr uint32_t kClipFailures = 0x18aae8u;

class Collisions : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        world = make_world(bed, 1, 0.01f);
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    void put(uint32_t a, float v) { bed.guest().poke_f32(a, v); }
    void put3(uint32_t a, float x, float y, float z) {
        put(a, x);
        put(a + 4, y);
        put(a + 8, z);
    }
    uint32_t car(uint32_t i) { return kCars + 0x2000 * i; }
    uint32_t comm(uint32_t i) { return kComms + 0x400 * i; }
    uint32_t rec(uint32_t i) { return car(i) + kRec; }
    uint32_t chassis(uint32_t i) { return word(car(i)); }
    // Car i with a box of half width w, height 0..h and half length l, at (x, 0, z).
    void add_car(uint32_t i, float w, float l, float x, float z, float h = 1.0f) {
        const uint32_t ch = bed.call(kGetObject, {word(world)});
        bed.guest().poke32(car(i), ch);
        put(ch + obj::kMass, 1000.0f);
        for (uint32_t k = 0; k < 3; ++k) put(ch + obj::kInertia + 16 * k, 1000.0f);
        bed.call(kCalcDerivedValues, {ch});
        put3(ch + obj::kUnivPos, x, 0, z);
        const uint32_t s = kSetups + 0x400 * i;
        bed.guest().poke32(car(i) + 1064, s);
        put3(s + 276, -w, 0.0f, -l);
        put3(s + 288, w, h, l);
        put(s + 300, 1000.0f + 100.0f * float(i));
        put(s + 304, 0.25f);
        bed.guest().poke32(s + 520, 5);  // bumper full-rate period, through the mailbox
        bed.guest().poke32(comm(i) + 956, 5);
        bed.guest().poke32(comm(i) + 980, car(i));
        bed.guest().poke32(comm(i) + 992, world);
        if (i == 0)
            bed.guest().poke32(world + 36, comm(0));
        else
            bed.guest().poke32(comm(i - 1) + 988, comm(i));
        bed.call(kInit, {comm(i)});
    }

    // The guest's square root, as the routines under test take it.
    float guest_sqrt(float x) {
        bed.call(kSqrt, {}, {x});
        return bed.ctx()->f[1];
    }
    // The length of (x, y, z) as the set-up and the area take it: x squared
    // rounded, y squared fused onto it, then z squared; `swapped` fuses x
    // squared onto a rounded y squared instead.
    float length(FusedSteps& fs, float x, float y, float z, bool swapped = false) {
        return guest_sqrt(swapped ? fs.fma(z, z, fs.fma(x, x, y * y)) : fs.fma(z, z, fs.fma(y, y, x * x)));
    }

    TranslatedBed bed;
    uint32_t world = 0;
};

}  // namespace

TEST_F(Collisions, SetUpWidensTheWorldsRange) {
    put(rec(0) + 32, 50.0f);  // a radius left in the record: measured afresh
    add_car(0, 1.0f, 2.0f, 0, 0);
    const float r0 = std::sqrt(1.0f + 1.0f + 4.0f);
    EXPECT_NEAR(f(rec(0) + 32), r0, 1e-6);
    EXPECT_EQ(f(world + 40), f(rec(0) + 32));
    EXPECT_EQ(f(world + 44), (f(rec(0) + 32) * f(rec(0) + 32)) * 4.0f);
    const float fp[4][3] = {{-0.9f, 0, 1.8f}, {0.9f, 0, 1.8f}, {0.9f, 0, -1.8f}, {-0.9f, 0, -1.8f}};
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(f(rec(0) + 36 + 12 * k + 4 * c), fp[k][c]);
    EXPECT_EQ(f(rec(0) + 132), 0.0f - 1.0f);
    EXPECT_EQ(f(rec(0) + 24), 1000.0f);
    EXPECT_EQ(f(rec(0) + 28), 0.25f);
    const float range = f(world + 44);
    add_car(1, 0.5f, 1.0f, 0, 0);  // smaller: the range stays
    EXPECT_EQ(f(world + 44), range);
    add_car(2, 2.0f, 3.0f, 0, 0);  // larger: widened for all
    EXPECT_GT(f(world + 44), range);
}

// The radius is the longer corner's length through the fused chain that
// rounds x squared first: a box for which unfusing either step, or fusing
// x squared onto y squared instead, changes the radius.
TEST_F(Collisions, TheRadiusRoundsXSquaredFirstAndFusesTheRest) {
    // The longer corner is (w, h, l).
    auto radius = [&](const std::vector<float>& c) -> FusedModel {
        return [=, this](FusedSteps& fs) { return std::vector<float>{length(fs, c[0], c[1], c[2])}; };
    };
    std::vector<float> c{1.1f, 0.7f, 2.3f};
    ASSERT_TRUE(pick_inputs(c, radius, [&](const std::vector<float>& v) {
        FusedSteps a, b;
        return length(a, v[0], v[1], v[2]) != length(b, v[0], v[1], v[2], true);
    }));
    add_car(0, c[0], c[2], 0, 0, c[1]);
    FusedSteps fs;
    EXPECT_EQ(f(rec(0) + 32), radius(c)(fs)[0]);
}

TEST_F(Collisions, PairsArePrunedByRangeAndSwitches) {
    add_car(0, 1, 2, 0, 0);
    add_car(1, 1, 2, 3, 0);
    add_car(2, 1, 2, 100, 0);  // out of range of both
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    bed.fake(kPair, [&](PPCContext* c) { pairs.push_back({c->r[3], c->r[4]}); });
    bed.call(kDo, {world});
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{comm(0), comm(1)}}));
    put3(chassis(2) + obj::kUnivPos, 0, 0, 3);
    pairs.clear();
    bed.call(kDo, {world});
    EXPECT_EQ(pairs.size(), 3u);
    // collision_tests_off on car 0: it starts no tests, the others still test it.
    bed.guest().poke8(comm(0) + 8 + 84, 1);
    pairs.clear();
    bed.call(kDo, {world});
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{comm(1), comm(2)}}));
    bed.guest().poke8(comm(0) + 8 + 84, 0);
    // collisions_off on car 1: skipped as first and as second car.
    bed.guest().poke8(comm(1) + 8 + 85, 1);
    pairs.clear();
    bed.call(kDo, {world});
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{comm(0), comm(2)}}));
    bed.guest().poke8(comm(1) + 8 + 85, 0);
    // A pair exactly at the range is tested; just beyond it is not (car 1
    // at 3 along x, car 2 at 3 along z, 18 apart squared).
    const float wide = f(world + 44);
    for (const auto& [range, tested] : {std::pair{9.0f, 2u}, {std::nextafter(9.0f, 0.0f), 0u}}) {
        put(world + 44, range);
        pairs.clear();
        bed.call(kDo, {world});
        EXPECT_EQ(pairs.size(), tested) << range;
    }
    put(world + 44, wide);
    // The walk stops at the last car: the word where a null record's next
    // link would lie is never followed (the bound ends a walk that does).
    bed.guest().poke8(comm(1) + 8 + 85, 0);
    bed.guest().poke32(988, comm(0));
    bed.fake(kPair, bounded_steps(8, [&](PPCContext* c) { pairs.push_back({c->r[3], c->r[4]}); }));
    pairs.clear();
    bed.call(kDo, {world});
    EXPECT_EQ(pairs.size(), 3u);
}

TEST_F(Collisions, AnOverlapGivesEqualAndOppositeImpulsesAndReports) {
    // Car 1 behind car 0, offset sideways: a rear corner of car 0's
    // footprint lies in car 1's box, so car 0 is the footprint car (A) and
    // car 1 the box car (B) that receives J.
    add_car(0, 1.0f, 2.0f, 0, 0);
    add_car(1, 1.0f, 2.0f, 0.5f, -3.5f);
    for (uint32_t k = 0; k < 2; ++k) bed.guest().poke32(rec(k) + 140, 0x5a5a5a5au);  // stale report words
    bed.call(kPair, {comm(0), comm(1)});
    for (uint32_t k = 0; k < 2; ++k) EXPECT_EQ(word(rec(k) + 140), 0u) << "report word of car " << k;
    const Vec3 j0 = rd_vec(bed.ctx(), chassis(0) + obj::kImpulse), j1 = rd_vec(bed.ctx(), chassis(1) + obj::kImpulse);
    EXPECT_EQ(word(chassis(0) + obj::kImpulsePending), 1u);
    EXPECT_EQ(word(chassis(1) + obj::kImpulsePending), 1u);
    // Identity orientations: A's impulse is exactly -J.
    EXPECT_EQ(j1.x, -j0.x);
    EXPECT_EQ(j1.y, -j0.y);
    EXPECT_EQ(j1.z, -j0.z);
    EXPECT_GT(j0.z, 0.0f);  // the car in front is pushed forward, the one behind back
    EXPECT_EQ(j0.y, 0.0f);
    // Both reports, the box car's strength = its stiffness · the area.
    const float strength = f(rec(0) + 144);
    EXPECT_GT(strength, 0.0f);
    EXPECT_EQ(f(rec(1) + 144), strength);
    EXPECT_EQ(word(rec(0) + 176), comm(1));
    EXPECT_EQ(word(rec(1) + 176), comm(0));
    EXPECT_EQ(f(rec(0) + 148 + 8), -j0.z * (1.0f / 0.01f));  // A's report: the impulse on A
    for (uint32_t k = 0; k < 2; ++k)
        EXPECT_EQ(word(car(k) + 1068 + 876), 5u) << "car " << k << "'s bumpers into their full-rate period";
    // An equal hit keeps the report; a locked report is not written, but
    // the impulses still are.
    put(world + 20, 7.0f);
    bed.call(kPair, {comm(0), comm(1)});
    EXPECT_EQ(f(rec(0) + 172), 0.0f);
    put(rec(0) + 144, 0.0f);
    bed.guest().poke32(rec(0) + 136, 1);
    bed.call(kPair, {comm(0), comm(1)});
    EXPECT_EQ(f(rec(0) + 144), 0.0f);
    EXPECT_EQ(f(chassis(0) + obj::kImpulse + 8), 3 * j0.z);
    bed.guest().poke32(rec(0) + 136, 0);
    bed.call(kPair, {comm(0), comm(1)});
    EXPECT_EQ(f(rec(0) + 144), strength);
    EXPECT_EQ(f(rec(0) + 172), 7.0f);
}

// The footprint is clipped at the box side its edges cross: car 0's
// footprint reaching into car 1's box from each of the four sides leaves
// the overlap's area (so the strength) and a push away from car 0.
TEST_F(Collisions, TheClipTakesTheSideEachEdgeCrosses) {
    struct Case {
        float x, z, area;
        int axis;  // 0: pushed along x, 2: along z
    } cases[] = {{-1.5f, 0, 0.4f * 3.6f, 0}, {1.5f, 0, 0.4f * 3.6f, 0}, {0, -3.5f, 1.8f * 0.3f, 2},
                 {0, 3.5f, 1.8f * 0.3f, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.z);
        add_car(0, 1.0f, 2.0f, c.x, c.z);
        add_car(1, 1.0f, 2.0f, 0, 0);
        bed.call(kPair, {comm(0), comm(1)});
        EXPECT_NEAR(f(rec(1) + 144), 1100.0f * c.area, 0.01f);
        const float push = f(chassis(1) + obj::kImpulse + 4 * c.axis);
        EXPECT_GT(c.axis == 0 ? -c.x * push : -c.z * push, 0.0f);
    }
}

// A footprint wholly inside the other box crosses no side: the clip
// fails, is counted, and neither car is pushed or reports.
TEST_F(Collisions, AFootprintWhollyInsideIsACountedClipFailure) {
    add_car(0, 0.5f, 1.0f, 0, 0);
    add_car(1, 1.0f, 2.0f, 0, 0);
    bed.guest().poke32(kClipFailures, 6);
    bed.call(kPair, {comm(0), comm(1)});
    EXPECT_EQ(word(kClipFailures), 7u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(word(chassis(i) + obj::kImpulsePending), 0u) << i;
        EXPECT_EQ(f(rec(i) + 144), 0.0f) << i;
    }
}

// A turned footprint with one corner inside whose far edge also cuts a
// corner of the box: the clip takes the first two crossings and collides.
TEST_F(Collisions, TheClipStopsAtTwoCrossings) {
    add_car(0, 0.5f, 2.0f, -0.75f, -1.25f);
    add_car(1, 1.0f, 2.0f, 0, 0);
    const float c = std::cos(1.2f), s = std::sin(1.2f);
    const float turn[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    for (uint32_t k = 0; k < 9; ++k) put(chassis(0) + obj::kUnivOrient + 4 * k, turn[k]);
    bed.guest().poke32(kClipFailures, 0);
    bed.call(kPair, {comm(0), comm(1)});
    EXPECT_EQ(word(kClipFailures), 0u);
    EXPECT_EQ(word(chassis(1) + obj::kImpulsePending), 1u);
    EXPECT_GT(f(rec(1) + 144), 0.0f);
}

// The push is damped by the cars' mean damping only while the box car
// moves away from the footprint car along it: car 0 reaches into car 1's
// rear, so car 1 is pushed forward along z.
TEST_F(Collisions, ThePushIsDampedOnlyWhenTheCarsSeparate) {
    struct Case {
        uint32_t moving;  // whose velocity is set
        Vec3 vel;
        bool damped;
    } cases[] = {{1, {0, 0, 0}, false},  {1, {1, 0, 0}, false}, {1, {0, 0, 1}, true},
                 {1, {0, 0, -1}, false}, {0, {0, 0, -1}, true}, {0, {0, 0, 1}, false}};
    add_car(0, 1.0f, 2.0f, 0, -3.5f);
    add_car(1, 1.0f, 2.0f, 0, 0);
    put(rec(0) + 28, 0.5f);
    float undamped = 0.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.moving << ": " << c.vel.x << " " << c.vel.z);
        for (uint32_t i = 0; i < 2; ++i) {
            put3(chassis(i) + obj::kImpulse, 0, 0, 0);
            put3(chassis(i) + obj::kVel, 0, 0, 0);
        }
        put3(chassis(c.moving) + obj::kVel, c.vel.x, c.vel.y, c.vel.z);
        bed.call(kPair, {comm(0), comm(1)});
        const float push = f(chassis(1) + obj::kImpulse + 8);
        if (undamped == 0.0f) undamped = push;
        ASSERT_GT(undamped, 0.0f);
        EXPECT_EQ(push, c.damped ? undamped * 0.375f : undamped);
        EXPECT_EQ(f(chassis(0) + obj::kImpulse + 8), -push);
    }
}

// The push is turned round only when it points to the same side as the
// clip's midpoint: a normal square to the midpoint keeps its sign. Car 0
// reaches into car 1's rear, the midpoint on car 1's z axis, and the
// normalised edge normal is faked to car 1's x axis.
TEST_F(Collisions, APushSquareToTheMidpointKeepsItsSign) {
    add_car(0, 1.0f, 2.0f, 0, -3.5f);
    add_car(1, 1.0f, 2.0f, 0, 0);
    bed.fake(game::libs::kQuickNormalize, [&](PPCContext* c) {
        put3(c->r[3], 1.0f, 0.0f, 0.0f);
        c->r[3] = 1;
    });
    bed.call(kPair, {comm(0), comm(1)});
    const Vec3 j1 = rd_vec(bed.ctx(), chassis(1) + obj::kImpulse);
    EXPECT_GT(j1.x, 0.0f);
    EXPECT_EQ(j1.z, 0.0f);
    EXPECT_EQ(f(chassis(0) + obj::kImpulse), -j1.x);
}

TEST_F(Collisions, ACornerOnAFaceIsInside) {
    add_car(0, 1.0f, 2.0f, 0, 0);
    add_car(1, 1.0f, 2.0f, 0, 0);
    // Car 1's footprint front corners (±0.9, 0, 1.8) exactly on car 0's
    // rear face z = -2 (car 1 at z = -3.8): inside, so the pair collides
    // (with no area, so no push) and both cars' bumpers go full rate.
    for (float z : {-3.81f, -3.8f}) {
        SCOPED_TRACE(z);
        put3(chassis(1) + obj::kUnivPos, 0.0f, 0, z);
        bed.guest().poke32(chassis(0) + obj::kImpulsePending, 0);
        bed.guest().poke32(car(0) + 1068 + 876, 0);
        bed.log_rows();
        bed.clear_log();
        bed.call(kPair, {comm(1), comm(0)});
        bed.log_rows(false);
        // Each footprint is tested once against the other's box (here
        // car 0's footprint, the second, is the one inside).
        EXPECT_EQ(bed.calls_to(kTextBase + 0x47438u).size(), 2u);
        const uint32_t hit = z == -3.8f ? 1u : 0u;
        EXPECT_EQ(word(chassis(0) + obj::kImpulsePending), hit);
        EXPECT_EQ(word(car(0) + 1068 + 876), 5u * hit);
    }
}

// The same on the rear face alone: a narrow car whose footprint's front
// corners touch a wide car's rear face collides, though the wide car's
// footprint lies beside the narrow car's box.
TEST_F(Collisions, ACornerOnTheRearFaceAloneIsInside) {
    add_car(0, 2.0f, 2.0f, 0, 0);
    add_car(1, 0.5f, 2.0f, 0, -3.8f);
    bed.call(kPair, {comm(1), comm(0)});
    EXPECT_EQ(word(chassis(0) + obj::kImpulsePending), 1u);
    EXPECT_EQ(word(chassis(1) + obj::kImpulsePending), 1u);
}

TEST_F(Collisions, AreaAndPlaneCrossing) {
    // Five entries: the triangles (0,1,2) and (2,3,4), leaving out (0,2,4).
    const float pts[5][3] = {{0, 0, 0}, {2, 0, 0}, {3, 0, 1}, {2, 0, 2}, {0, 0, 2}};
    for (uint32_t k = 0; k < 5; ++k) {
        put3(kPts + 12 * k, pts[k][0], pts[k][1], pts[k][2]);
        bed.guest().poke32(kPts + 0x100 + 4 * k, kPts + 12 * k);
    }
    bed.call(kArea, {kPts + 0x100, kPts + 0x100 + 20});
    // Triangle areas 1 and 1; the whole pentagon's area would be 5.
    EXPECT_EQ(bed.ctx()->f[1], 2.0f);
    bed.call(kArea, {kPts + 0x100, kPts + 0x100 + 8});
    EXPECT_EQ(bed.ctx()->f[1], 0.0f);  // fewer than three entries
    bed.call(kArea, {kPts + 0x100, kPts + 0x100 + 16});
    EXPECT_EQ(bed.ctx()->f[1], 3.0f);  // four entries: the quad's area
    // A tilted triangle: each fused cross-product component and the length
    // chain (x squared rounded first) show in the area.
    auto cross = [](FusedSteps& fs, const std::vector<float>& q) {
        const Vec3 e1{q[0], q[1], q[2]}, e2{1.1f - q[0], 0.04f - q[1], -0.93f - q[2]};
        return Vec3{fs.fma(e1.y, e2.z, -(e2.y * e1.z)), fs.fma(e1.z, e2.x, -(e1.x * e2.z)),
                    fs.fma(e1.x, e2.y, -(e1.y * e2.x))};
    };
    auto area = [&](const std::vector<float>& q) -> FusedModel {
        return [=, this](FusedSteps& fs) {
            const Vec3 c = cross(fs, q);
            return std::vector<float>{length(fs, c.x, c.y, c.z) * 0.5f};
        };
    };
    // e1 x e2 near (1, 1, 1): each component shows in the length.
    std::vector<float> q{1.03f, -0.97f, 0.05f};
    ASSERT_TRUE(pick_inputs(q, area, [&](const std::vector<float>& v) {
        FusedSteps a, b;
        const Vec3 c = cross(a, v);
        return length(a, c.x, c.y, c.z) != length(b, c.x, c.y, c.z, true);
    })) << testing::PrintToString(hidden_steps(area(q)));
    put3(kPts, 0, 0, 0);
    put3(kPts + 12, q[0], q[1], q[2]);
    put3(kPts + 24, 1.1f, 0.04f, -0.93f);
    bed.call(kArea, {kPts + 0x100, kPts + 0x100 + 12});
    const float got = bed.ctx()->f[1];  // before the model's own square roots
    FusedSteps fs;
    EXPECT_EQ(got, area(q)(fs)[0]);
    // The plane crossing from the farther end; an end on the plane is returned.
    put3(kPts + 0x200, 0, 0, 0);
    put3(kPts + 0x20c, 4, 2, 8);
    bed.call(kIsect, {kPts + 0x200, kPts + 0x20c, kPts + 0x300}, {0.0f, 4.0f, 1.0f});
    EXPECT_EQ(f(kPts + 0x300), 1.0f);
    EXPECT_EQ(f(kPts + 0x304), 0.5f);
    EXPECT_EQ(f(kPts + 0x308), 2.0f);
    bed.call(kIsect, {kPts + 0x200, kPts + 0x20c, kPts + 0x300}, {0.0f, 4.0f, 4.0f});
    EXPECT_EQ(f(kPts + 0x308), 8.0f);  // B on the plane: B itself
    // Both ends on the plane: A's words, not the 0/0 of a crossing.
    bed.call(kIsect, {kPts + 0x200, kPts + 0x20c, kPts + 0x300}, {1.0f, 1.0f, 1.0f});
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(word(kPts + 0x300 + 4 * k), 0u) << k;
    // A on the plane but B farther: the crossing is still taken from B, and
    // B + (A - B) rounds A's small x away.
    put3(kPts + 0x200, 0.1f, 0, 0);
    put3(kPts + 0x20c, 1e8f, 0, 0);
    bed.call(kIsect, {kPts + 0x200, kPts + 0x20c, kPts + 0x300}, {0.0f, 1.0f, 0.0f});
    EXPECT_EQ(f(kPts + 0x300), 0.0f);
}

TEST_F(Collisions, RolesSwapWhenOnlyTheSecondCarsFootprintIsInside) {
    // Car 1 is large: none of its footprint corners lies in car 0's box,
    // but car 0's rear corners lie in car 1's. Whichever order the pair is
    // given in, car 0 is the footprint car and car 1 receives J.
    add_car(0, 1.0f, 2.0f, 0, 0);
    add_car(1, 3.0f, 4.0f, 0, -5.0f);
    std::vector<float> first;
    for (auto [a, b] : {std::pair{comm(1), comm(0)}, std::pair{comm(0), comm(1)}}) {
        for (uint32_t i = 0; i < 2; ++i) {
            put3(chassis(i) + obj::kImpulse, 0, 0, 0);
            put3(chassis(i) + obj::kAngImpulse, 0, 0, 0);
        }
        bed.call(kPair, {a, b});
        std::vector<float> got;
        for (uint32_t i = 0; i < 2; ++i)
            for (uint32_t k = 0; k < 3; ++k) {
                got.push_back(f(chassis(i) + obj::kImpulse + 4 * k));
                got.push_back(f(chassis(i) + obj::kAngImpulse + 4 * k));
            }
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first);
    }
    EXPECT_GT(first[4], 0.0f);   // car 0, in front, pushed forward
    EXPECT_LT(first[10], 0.0f);  // car 1 pushed back
}

TEST_F(Collisions, ImpulsesAreTurnedIntoEachCarsFrame) {
    // Car 1 turned a quarter to the left (its length along the world's x)
    // and placed behind car 0, whose rear footprint corners lie in its box:
    // car 0 is A, car 1 is B. B takes J and M × J in its own frame, A takes
    // −J turned into its frame and −(rA × JA), rA and M being the reports'
    // contact points.
    add_car(0, 1.0f, 2.0f, 0, 0);
    add_car(1, 1.0f, 2.0f, 0.5f, -2.5f);
    const float turn[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 9; ++k) put(chassis(1) + obj::kUnivOrient + 4 * k, turn[k]);
    bed.call(kPair, {comm(0), comm(1)});
    const Vec3 ja = rd_vec(bed.ctx(), chassis(0) + obj::kImpulse), jb = rd_vec(bed.ctx(), chassis(1) + obj::kImpulse);
    ASSERT_NE(jb.x, 0.0f);
    // Oᵀ·J: the turn moves B's x into the world's z and B's z into x.
    EXPECT_EQ(ja.x, -jb.z);
    EXPECT_EQ(ja.y, -jb.y);
    EXPECT_EQ(ja.z, jb.x);
    auto cross = [](Vec3 a, Vec3 b) {
        return Vec3{std::fmaf(a.y, b.z, -(b.y * a.z)), std::fmaf(a.z, b.x, -(a.x * b.z)),
                    std::fmaf(a.x, b.y, -(a.y * b.x))};
    };
    const Vec3 m = rd_vec(bed.ctx(), rec(1) + 160), ra = rd_vec(bed.ctx(), rec(0) + 160);
    const Vec3 lb = rd_vec(bed.ctx(), chassis(1) + obj::kAngImpulse), la = rd_vec(bed.ctx(), chassis(0) + obj::kAngImpulse);
    const Vec3 want_b = cross(m, jb);
    EXPECT_EQ(lb.x, want_b.x);
    EXPECT_EQ(lb.y, want_b.y);
    EXPECT_EQ(lb.z, want_b.z);
    // A's: JA.z·rA.y − rA.z·JA.y, ... with JA = −ja, subtracted from 0.
    const Vec3 jA{-ja.x, -ja.y, -ja.z};
    const Vec3 t{std::fmaf(jA.z, ra.y, -(ra.z * jA.y)), std::fmaf(ra.z, jA.x, -(ra.x * jA.z)),
                 std::fmaf(ra.x, jA.y, -(ra.y * jA.x))};
    EXPECT_EQ(la.x, 0.0f - t.x);
    EXPECT_EQ(la.y, 0.0f - t.y);
    EXPECT_EQ(la.z, 0.0f - t.z);
    // The contact point seen from both cars is one world point.
    const Vec3 pa = rd_vec(bed.ctx(), chassis(0) + obj::kUnivPos);
    EXPECT_NEAR(ra.x + pa.x, 0.5f + m.z, 1e-5);
    EXPECT_NEAR(ra.z + pa.z, -2.5f - m.x, 1e-5);
}

// The angular impulses are cross products fused as the guest forms them
// (c·d rounded, a·b fused with its negation): B takes M × J, A takes
// −(rA × JA). Both cars are turned, A pitched too so that JA has a y, and
// A's rear corner enters B's box near B's rear corner, so that J has an x
// and a z; car 1's place is moved until each step that can show does.
// Two cannot: J has no y in B's frame (the impulse is formed there with
// y = 0), so the x and z of M × J are a single product each; and rA lies
// on A's footprint, whose height in A's frame is 0, so the fused term
// rA.y·JA.z of A's x is rounding noise far below that component's last
// place.
TEST_F(Collisions, AngularImpulsesShowEachFusedStep) {
    add_car(0, 1.0f, 2.0f, 0, 0);
    add_car(1, 1.0f, 2.0f, 2.23f, -2.01f);
    // Rows: the frame's axes, a turn by a about y, then a pitch by b.
    auto frame = [](float a, float b) {
        const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        return std::vector<float>{ca, 0.0f, -sa, sa * sb, cb, ca * sb, sa * cb, -sb, ca * cb};
    };
    const std::vector<float> fa = frame(0.1f, 0.03f), fb = frame(1.3f, 0.0f);
    for (uint32_t k = 0; k < 9; ++k) {
        put(chassis(0) + obj::kUnivOrient + 4 * k, fa[k]);
        put(chassis(1) + obj::kUnivOrient + 4 * k, fb[k]);
    }
    struct Hit {
        Vec3 m, jb, ra, ja, lb, la;
    };
    // The pair's collision with car 1 at (x, y, z), from a clean slate: no
    // impulses, no reports, the footprints to be placed anew.
    auto hit = [&](const std::vector<float>& at) {
        put3(chassis(1) + obj::kUnivPos, at[0], at[1], at[2]);
        for (uint32_t i = 0; i < 2; ++i) {
            put3(chassis(i) + obj::kImpulse, 0, 0, 0);
            put3(chassis(i) + obj::kAngImpulse, 0, 0, 0);
            put(rec(i) + 132, -1.0f);
            put(rec(i) + 144, 0.0f);
        }
        bed.call(kPair, {comm(0), comm(1)});
        PPCContext* c = bed.ctx();
        const Vec3 ja = rd_vec(c, chassis(0) + obj::kImpulse);
        return Hit{rd_vec(c, rec(1) + 160),       rd_vec(c, chassis(1) + obj::kImpulse),
                   rd_vec(c, rec(0) + 160),       {-ja.x, -ja.y, -ja.z},
                   rd_vec(c, chassis(1) + obj::kAngImpulse), rd_vec(c, chassis(0) + obj::kAngImpulse)};
    };
    auto angular = [&](const std::vector<float>& at) -> FusedModel {
        const Hit h = hit(at);
        return [h](FusedSteps& fs) {
            const Vec3 m = h.m, j = h.jb, r = h.ra, ja = h.ja;
            const Vec3 b{std::fmaf(m.y, j.z, -(m.z * j.y)), fs.fma(m.z, j.x, -(m.x * j.z), 0),
                         std::fmaf(m.x, j.y, -(m.y * j.x))};
            const Vec3 a{std::fmaf(r.y, ja.z, -(r.z * ja.y)), fs.fma(r.z, ja.x, -(r.x * ja.z), 1),
                         fs.fma(r.x, ja.y, -(r.y * ja.x), 2)};
            return std::vector<float>{b.x, b.y, b.z, 0.0f - a.x, 0.0f - a.y, 0.0f - a.z};
        };
    };
    std::vector<float> at{2.23f, -0.3f, -2.01f};
    ASSERT_TRUE(pick_inputs(at, angular)) << testing::PrintToString(hidden_steps(angular(at)));
    const Hit h = hit(at);
    ASSERT_NE(h.jb.x, 0.0f);
    ASSERT_NE(h.jb.z, 0.0f);
    ASSERT_NE(h.ja.y, 0.0f) << "A's impulse has a y";
    EXPECT_EQ(h.jb.y, 0.0f);
    FusedSteps fs;
    const std::vector<float> want = angular(at)(fs);
    const float got[6] = {h.lb.x, h.lb.y, h.lb.z, h.la.x, h.la.y, h.la.z};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// The footprint's moves between frames: untransform_multiples gives
// Mᵀ·p + t and transform_multiples M·(p − t), each component a chain of
// fused steps (the translation first, or the middle product rounded
// first). Three points each, of the size of the matrix's products (a
// product far smaller than its sum hides its rounding), moved until
// unfusing any one step of either chain changes a component; the
// routines stop at the count.
TEST_F(Collisions, FootprintTransformsFuseEachStep) {
    constexpr uint32_t kUntransform = kTextBase + 0x47394u, kTransform = kTextBase + 0x47438u;
    const float m[9] = {0.83f, 0.47f, -0.61f, -0.52f, 0.77f, 0.44f, 0.58f, -0.69f, 0.73f};
    // in: the translation, three points for each routine.
    auto moves = [&](const std::vector<float>& in) -> FusedModel {
        return [&m, in](FusedSteps& fs) {
            const float* t = &in[0];
            std::vector<float> out;
            for (int i = 0; i < 3; ++i) {
                const float* p = &in[3 + 3 * i];
                for (int k = 0; k < 3; ++k)
                    out.push_back(fs.fma(m[6 + k], p[2],
                                         fs.fma(m[3 + k], p[1], fs.fma(m[k], p[0], t[k], 3 * k), 3 * k + 1), 3 * k + 2));
            }
            for (int i = 0; i < 3; ++i) {
                const float* p = &in[12 + 3 * i];
                const float d[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
                for (int k = 0; k < 3; ++k)
                    out.push_back(
                        fs.fma(m[3 * k + 2], d[2], fs.fma(m[3 * k], d[0], m[3 * k + 1] * d[1], 9 + 2 * k), 10 + 2 * k));
            }
            return out;
        };
    };
    // (The translation is where a search from (0.9, -1.15, 1.4) ended: the
    // picker only confirms it.)
    std::vector<float> in{0.900001228f, -2.47243404f, 0.51722753f, 1.3f, 1.7f, -2.1f, -0.8f, 1.1f, 0.6f,
                          2.2f,  -0.4f,  1.9f, 1.3f, -0.3f, 2.6f,  0.2f,  2.4f, -1.7f,
                          -1.6f, 0.5f,   0.1f};
    ASSERT_TRUE(pick_inputs(in, moves)) << testing::PrintToString(hidden_steps(moves(in)));
    FusedSteps fs;
    const std::vector<float> want = moves(in)(fs);
    const uint32_t src = kPts, dst = kPts + 0x100, t = kPts + 0x200, mat = kPts + 0x300;
    for (uint32_t k = 0; k < 9; ++k) put(mat + 4 * k, m[k]);
    put3(t, in[0], in[1], in[2]);
    for (const uint32_t fn : {kUntransform, kTransform}) {
        SCOPED_TRACE(fn == kUntransform ? "untransform" : "transform");
        const size_t first = fn == kUntransform ? 3 : 12;
        for (uint32_t i = 0; i < 3; ++i) put3(src + 12 * i, in[first + 3 * i], in[first + 3 * i + 1], in[first + 3 * i + 2]);
        for (uint32_t a = dst; a < dst + 48; a += 4) put(a, 9.0f);
        bed.call(fn, {src, dst, t, mat, 3});
        const float* w = &want[fn == kUntransform ? 0 : 9];
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(dst + 4 * i), w[i]) << i;
        EXPECT_EQ(f(dst + 36), 9.0f) << "the word after the count's points";
    }
}

// Fewer than three entries span no triangle: 0 without a square root.
TEST_F(Collisions, AreaOfFewerThanThreeEntriesTakesNoRoot) {
    constexpr uint32_t kSqrtRoutine = kTextBase + 0x4aca0u;
    bed.fake(kSqrtRoutine, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
    for (uint32_t k = 0; k < 2; ++k) {
        put3(kPts + 12 * k, float(k), 1.0f, 2.0f);
        bed.guest().poke32(kPts + 0x100 + 4 * k, kPts + 12 * k);
    }
    for (uint32_t bytes : {0u, 4u, 8u}) {
        bed.ctx()->f[1] = 9.0f;
        bed.call(kArea, {kPts + 0x100, kPts + 0x100 + bytes});
        EXPECT_EQ(bed.ctx()->f[1], 0.0f) << bytes;
    }
    EXPECT_TRUE(bed.calls_to(kSqrtRoutine).empty());
}
