// Bumpers and rolling resistance: the mode gate and wall-scan cache, the
// re-seed from the wheels' searches, the hold after a contact, the skip
// intervals, the depth boundaries and the spring's stiffness cap.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "game/carsim/contact.h"
#include "game/physics/objects.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;
namespace contact = tessel::game::carsim::contact;

namespace {

constexpr uint32_t kQuads = 0x600000u, kCar = 0x900000u, kSetup = 0x910000u, kSimple = 0x920000u;
constexpr uint32_t kTires = 0x930000u, kComm = 0x940000u;
constexpr uint32_t kInitBumpers = kTextBase + 0x3d71cu, kBumperfn = kTextBase + 0x3e3fcu;
constexpr uint32_t kDoBumper = kTextBase + 0x3dcb8u, kRolling = kTextBase + 0x3e368u;
constexpr uint32_t kTimeouts = kTextBase + 0x3eb4cu;
constexpr uint32_t kBumpers = 1068, kBumperSize = 880;
constexpr uint32_t kMode = 4898, kWallDistance = 4900, kReseed = 4931, kWallNear = 4932, kWallQuad = 4936;
constexpr uint32_t kHold = 4952;
constexpr float kCell = 20.0f;

uint32_t bumper(uint32_t i) { return kCar + kBumpers + kBumperSize * i; }

class Bumpers : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        world = make_world(bed, 1, 0.01f);
        mesh = TrackMesh::flat(8, 8, kCell).with_walls();
        mesh.plant(bed.guest(), kQuads);
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    void put(uint32_t a, float v) { bed.guest().poke_f32(a, v); }
    void put3(uint32_t a, float x, float y, float z) {
        put(a, x);
        put(a + 4, y);
        put(a + 8, z);
    }
    uint32_t node(int i, int j) { return kQuads + 32 * static_cast<uint32_t>(mesh.index(i, j)); }
    // A car at (x, y, z) whose bumpers sit at the chassis' corners, 0.5
    // below its origin; simple = the wheel searches of the simple model.
    void build(bool simple, float x, float y, float z, int32_t skip_out = 1, int32_t skip_in = 4) {
        ch = bed.call(kGetObject, {word(world)});
        bed.guest().poke32(kCar, ch);
        bed.guest().poke32(kCar + 1064, kSetup);
        put(ch + obj::kMass, 1000.0f);
        for (uint32_t i = 0; i < 3; ++i) put(ch + obj::kInertia + 16 * i, 1000.0f);
        bed.call(kCalcDerivedValues, {ch});
        put3(ch + obj::kUnivPos, x, y, z);
        const float corners[4][2] = {{-1, 2}, {1, 2}, {-1, -2}, {1, -2}};
        for (uint32_t i = 0; i < 4; ++i) {
            put3(kSetup + 188 + 12 * i, corners[i][0], -0.5f, corners[i][1]);
            put(kSetup + 236 + 4 * i, -1.0e5f);
            put(kSetup + 252 + 4 * i, 0.8f);
        }
        bed.guest().poke32(kSetup + 488, kQuads);
        bed.guest().poke32(kSetup + 492, kQuads);
        bed.guest().poke32(kSetup + 496, static_cast<uint32_t>(mesh.nodes.size()));
        bed.guest().poke32(kSetup + 500, 1);
        bed.guest().poke32(kSetup + 512, static_cast<uint32_t>(skip_out));
        bed.guest().poke32(kSetup + 516, static_cast<uint32_t>(skip_in));
        bed.guest().poke32(kSetup + 520, 6);
        bed.call(kInitBumpers, {kCar, kSetup});
        // The wheels' searches.
        const ContactSetup s{.quads = kQuads, .start = kQuads, .count = static_cast<uint32_t>(mesh.nodes.size()),
                             .point = kSetup + 188};
        if (simple) {
            bed.guest().poke32(kCar + 4924, kSimple);
            init_contact(bed, kSimple + 672, s);
            init_contact(bed, kSimple + 2144, s);
        } else {
            for (uint32_t i = 0; i < 4; ++i) {
                bed.guest().poke32(kCar + 20 + 4 * i, kTires + 0x800 * i);
                init_contact(bed, kTires + 0x800 * i + 596, s);
            }
        }
    }
    void pass() { bed.call(kBumperfn, {ch, word(ch + obj::kFconList)}); }
    // The simple model's front and rear searches, each with a candidate quad.
    void axle_searches(uint32_t front, uint32_t rear) {
        bed.guest().poke8(kSimple + 672 + contact::kHaveCandidate, 1);
        bed.guest().poke32(kSimple + 672 + contact::kQuad, front);
        bed.guest().poke8(kSimple + 2144 + contact::kHaveCandidate, 1);
        bed.guest().poke32(kSimple + 2144 + contact::kQuad, rear);
    }
    // Marks every bumper's world point so that a test shows up.
    void mark() {
        for (uint32_t i = 0; i < 4; ++i) put(bumper(i) + 12, 12345.0f);
    }
    bool tested(uint32_t i) { return f(bumper(i) + 12) != 12345.0f; }

    TranslatedBed bed;
    TrackMesh mesh;
    uint32_t world = 0, ch = 0;
};

}  // namespace

TEST_F(Bumpers, SetUpFillsTheRecordsAndTheConnection) {
    bed.guest().poke32(kCar + kHold, 9);  // left by an earlier car in the record
    bed.guest().poke8(kCar + kReseed, 1);
    build(true, 70, 1, 70, 1, 4);
    EXPECT_EQ(word(kCar + kHold), 0u) << "no hold after the set-up";
    EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 0u);
    const uint32_t n = word(ch + obj::kFconList);
    EXPECT_EQ(word(n + fcon::kForceFn), kBumperfn);
    EXPECT_EQ(word(word(n + fcon::kData)), kCar);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = bumper(i);
        EXPECT_EQ(word(b + 28), i);
        EXPECT_EQ(word(b + 24), kSetup + 188 + 12 * i);
        // The whole body point and nothing past it: the world point that
        // follows stays cleared.
        EXPECT_EQ(f(b + 0), i % 2 == 0 ? -1.0f : 1.0f);
        EXPECT_EQ(f(b + 4), -0.5f);
        EXPECT_EQ(f(b + 8), i < 2 ? 2.0f : -2.0f);
        EXPECT_EQ(word(b + 12), 0u);
        EXPECT_EQ(f(b + 40), -1.0e5f);
        EXPECT_EQ(f(b + 44), 0.8f);
        EXPECT_EQ(bed.guest().peek8(b + 868), 0u);  // 1 - 1
        EXPECT_EQ(bed.guest().peek8(b + 869), 3u);  // 4 - 1
        EXPECT_EQ(word(b + 872), 6u);
        EXPECT_EQ(word(b + 876), 0u);  // no full-rate period running yet
        EXPECT_EQ(word(b + 48 + contact::kPoint), b + 12);
        EXPECT_EQ(word(b + 48 + contact::kQuads), kQuads);
        EXPECT_EQ(word(b + 48 + contact::kQuadCount), static_cast<uint32_t>(mesh.nodes.size()));
        EXPECT_EQ(word(b + 48 + contact::kScanWindow), 1u);
        EXPECT_EQ(f(b + 48 + contact::kAcceptDist2), 0.25f);
        EXPECT_EQ(word(b + 48 + contact::kKeepNormal), 0u);
    }
    // The searches' stack words are the set-up's own: a stale word where
    // the first goes gives no search a velocity, and a stale register where
    // the keep-normal flag goes keeps no search's normals.
    bed.guest().poke32(bed.ctx()->r[1] - 48 + 8, 0x5eed0000u);
    bed.ctx()->r[9] = 1;
    bed.call(kInitBumpers, {kCar, kSetup});
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(word(bumper(i) + 48 + contact::kVelocity), 0u) << i;
        EXPECT_EQ(word(bumper(i) + 48 + contact::kKeepNormal), 0u) << i;
    }
}

// A chassis that gets no connection punts with the set-up's message from
// its call site.
TEST_F(Bumpers, ARefusedConnectionPuntsFromItsSite) {
    constexpr uint32_t kAddFconlist = kTextBase + 0x3ec44u, kPunt = kTextBase + 0x4aaacu;
    bed.fake(kAddFconlist, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kPunt);
    build(true, 70, 1, 70);
    const auto punts = bed.calls_to(kPunt);
    ASSERT_EQ(punts.size(), 1u);
    EXPECT_EQ(punts[0].lr, 0x3d768u);
    EXPECT_EQ(punts[0].r(3), 0x13ec24u);
}

TEST_F(Bumpers, ModeTwoNeverPushesButRollingResistanceApplies) {
    build(false, 70, 0.4f, 70);  // bumpers 0.1 below the ground
    for (uint32_t i = 0; i < 4; ++i) {
        bed.guest().poke32(kTires + 0x800 * i + 1380, kSurfaceEntriesAddr);
        put(kTires + 0x800 * i + 512, 2000.0f);
    }
    put(ch + obj::kVel + 8, 5.0f);
    bed.guest().poke8(kCar + kMode, 2);
    mark();
    pass();
    pass();
    EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(tested(i));
    // g = max(-1, min(1, -0.1 · 5)) = -0.5; each tire adds 2000 · (0.015 · g).
    float want = 0;
    for (int pass_no = 0; pass_no < 2; ++pass_no)
        for (int i = 0; i < 4; ++i) want = want + 2000.0f * (0.015f * -0.5f);
    EXPECT_EQ(f(ch + obj::kForce + 8), want);
    EXPECT_EQ(f(ch + obj::kForce + 4), 0.0f);
}

TEST_F(Bumpers, ModeOneScansWallsAndHoldsAfterAContact) {
    build(true, 70, 0.4f, 70);
    bed.guest().poke8(kCar + kMode, 1);
    put(kCar + kWallDistance, 5.0f);
    // No wheel search has a candidate: the cache clears, nothing runs. The
    // simple model scans its two axles: the third and fourth slots stay.
    bed.guest().poke32(kCar + kWallQuad + 8, 0xabcd);
    bed.guest().poke8(kCar + kWallNear + 2, 7);
    bed.guest().poke32(kCar + kWallQuad, 0x1234);
    bed.guest().poke8(kCar + kWallNear, 1);
    mark();
    pass();
    EXPECT_EQ(word(kCar + kWallQuad), 0u);
    EXPECT_EQ(bed.guest().peek8(kCar + kWallNear), 0u);
    EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(tested(i));
    // A front search on a quad far from the walls: cached, still nothing runs.
    bed.guest().poke8(kSimple + 672 + contact::kHaveCandidate, 1);
    bed.guest().poke32(kSimple + 672 + contact::kQuad, node(3, 3));
    pass();
    EXPECT_EQ(word(kCar + kWallQuad), node(3, 3));
    EXPECT_EQ(bed.guest().peek8(kCar + kWallNear), 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(tested(i));
    // On a quad beside a wall: the bumpers run (re-seeded first) and push.
    // Each bumper reloads its own timeout; the hold takes the first one's.
    bed.guest().poke32(kSimple + 672 + contact::kQuad, node(5, 3));
    put3(kSetup + 188, -1, -0.5f, 2);
    for (uint32_t i = 1; i < 4; ++i) bed.guest().poke32(bumper(i) + 872, 6 + i);
    pass();
    EXPECT_EQ(word(kCar + kWallQuad), node(5, 3));
    EXPECT_EQ(bed.guest().peek8(kCar + kWallNear), 1u);
    EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 0u);
    EXPECT_GT(f(ch + obj::kForce + 4), 0.0f);
    EXPECT_GT(f(bumper(0) + 36), 0.0f);
    EXPECT_EQ(word(kCar + kHold), 6u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word(bumper(i) + 876), 6u + i);
    // The hold: the next passes run the bumpers without the wall scan.
    bed.guest().poke32(kSimple + 672 + contact::kQuad, node(3, 3));
    put3(ch + obj::kUnivPos, 70, 5.0f, 70);  // lifted clear of the ground
    mark();
    pass();
    EXPECT_EQ(word(kCar + kWallQuad), node(5, 3));  // cache untouched
    EXPECT_EQ(word(kCar + kWallQuad + 8), 0xabcdu);
    EXPECT_EQ(bed.guest().peek8(kCar + kWallNear + 2), 7u);
    EXPECT_EQ(word(kCar + kHold), 5u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(tested(i));
}

TEST_F(Bumpers, ModeOneFullModelScansItsFourWheels) {
    build(false, 70, 0.4f, 70);
    bed.guest().poke8(kCar + kMode, 1);
    put(kCar + kWallDistance, 5.0f);
    // The brake slots follow the tire slots; brake records whose bytes read
    // like a search beside a wall must not count as a fifth wheel.
    constexpr uint32_t kBrakes = 0x950000u;
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke32(kCar + 36 + 4 * i, kBrakes);
    bed.guest().poke8(kBrakes + 596 + contact::kHaveCandidate, 1);
    bed.guest().poke32(kBrakes + 596 + contact::kQuad, node(5, 3));
    auto wheel = [&](uint32_t i, bool candidate, uint32_t quad) {
        bed.guest().poke8(kTires + 0x800 * i + 596 + contact::kHaveCandidate, candidate ? 1 : 0);
        bed.guest().poke32(kTires + 0x800 * i + 596 + contact::kQuad, quad);
    };
    for (uint32_t i = 0; i < 3; ++i) wheel(i, true, node(3, 3));
    wheel(3, false, 0);
    bed.guest().poke32(kCar + kWallQuad + 12, 0x1234);
    mark();
    pass();
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(word(kCar + kWallQuad + 4 * i), node(3, 3)) << i;
    EXPECT_EQ(word(kCar + kWallQuad + 12), 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bed.guest().peek8(kCar + kWallNear + i), 0u) << i;
    EXPECT_EQ(word(kCar + kHold), 0u);
    EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(tested(i));
    // The last wheel beside a wall is enough for the bumpers to run.
    wheel(3, true, node(5, 3));
    pass();
    EXPECT_EQ(word(kCar + kWallQuad + 12), node(5, 3));
    EXPECT_EQ(bed.guest().peek8(kCar + kWallNear + 3), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(tested(i));
}

TEST_F(Bumpers, OutwardBumpersEveryPassInwardEveryFourth) {
    build(true, 70, 3.0f, 70, 1, 4);  // well above the ground: no contact
    // Spinning about y: bumpers 0 and 3 move outward, 1 and 2 inward
    // (p · (ω × p) is 0 for a pure spin, so add a radial velocity).
    put(ch + obj::kVel, 1.0f);  // along +x: bumpers at x = +1 move outward
    // Where a fifth record would sit the car keeps other words: a pass
    // leaves a count there alone.
    bed.guest().poke32(bumper(4) + 876, 5);
    int tests[4] = {0, 0, 0, 0};
    for (int n = 0; n < 8; ++n) {
        mark();
        pass();
        for (uint32_t i = 0; i < 4; ++i) tests[i] += tested(i) ? 1 : 0;
    }
    EXPECT_EQ(word(bumper(4) + 876), 5u);
    EXPECT_EQ(tests[1], 8);  // x = +1: outward, skip 0
    EXPECT_EQ(tests[3], 8);
    EXPECT_EQ(tests[0], 2);  // x = -1: inward, skip 3
    EXPECT_EQ(tests[2], 2);
    // set_bumper_timeouts: every bumper in the full-rate period.
    bed.guest().poke32(kComm + 956, 3);
    bed.guest().poke32(kComm + 980, kCar);
    bed.call(kTimeouts, {kComm});
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(word(bumper(i) + 876), 3u);
    EXPECT_EQ(word(kCar + kHold), 3u);
}

// A car at rest moves no bumper outward: each takes the inward skip.
TEST_F(Bumpers, AtRestEveryBumperTakesTheInwardSkip) {
    build(true, 70, 3.0f, 70, 1, 4);  // well above the ground: no contact
    int tests[4] = {0, 0, 0, 0};
    for (int n = 0; n < 8; ++n) {
        mark();
        pass();
        for (uint32_t i = 0; i < 4; ++i) tests[i] += tested(i) ? 1 : 0;
    }
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(tests[i], 2) << "bumper " << i;
}

TEST_F(Bumpers, DepthBoundariesAndTheStiffnessCap) {
    build(true, 70, 1.0f, 70);
    // Seed bumper 0's search from a wheel search on the quad under it.
    struct Case {
        float depth;
        uint32_t hit;
        uint32_t deep;
    } cases[] = {
        {0.0f, 1, 0},       // exactly at the surface: still a contact
        {0.0625f, 0, 0},    // above: no force, the normal force reset
        {-0.125f, 1, 1},    // exactly the clamp depth: the deep branch
        {-0.0625f, 1, 0},
        {-0.5f, 1, 1},      // exactly the deepest depth
    };
    const uint32_t b = bumper(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        put3(ch + obj::kUnivPos, 70, 0.5f + c.depth, 70);
        put3(ch + obj::kVel, 0, 0, 0);
        put3(ch + obj::kForce, 0, 0, 0);
        put(b + 36, 123.0f);  // a stale normal force
        bed.guest().poke32(b + 876, 1);  // full rate
        const uint32_t deep_before = word(b + 864);
        EXPECT_EQ(bed.call(kDoBumper, {kCar, b}), c.hit);
        EXPECT_EQ(word(b + 864) - deep_before, c.deep);
        if (c.hit) {
            EXPECT_NEAR(f(b + 32), c.depth, 1e-5);
            // keff = (k2 · k1) / (k1 + k2) for the road's -2e5 and the bumper's -1e5.
            const float keff = (-2.0e5f * -1.0e5f) / (-2.0e5f + -1.0e5f);
            if (!c.deep) {
                EXPECT_EQ(f(b + 36), f(b + 32) * keff);
            } else {
                // The clamp's force; at rest there is no approach term.
                EXPECT_EQ(f(b + 36), -0.125f * keff);
                // The chassis is lifted out of the surface, its place
                // relative to its parent (the world's root, at the origin
                // and unturned) following.
                EXPECT_GT(f(ch + obj::kUnivPos + 4), 0.5f + c.depth);
                EXPECT_EQ(f(ch + obj::kRelPos + 4), f(ch + obj::kUnivPos + 4));
            }
        } else {
            EXPECT_EQ(f(b + 36), 0.0f);
        }
    }
    // A deep contact in motion: a point sinking into the surface gets the
    // approach-stopping term on top of the clamp's force; one moving away
    // gets none, and its whole force is scaled down.
    const float clamp_force = -0.125f * ((-2.0e5f * -1.0e5f) / (-2.0e5f + -1.0e5f));
    for (const float vy : {-1.0f, 1.0f}) {
        SCOPED_TRACE(vy);
        put3(ch + obj::kUnivPos, 70, 0.25f, 70);
        put3(ch + obj::kVel, 0, vy, 0);
        put3(ch + obj::kForce, 0, 0, 0);
        bed.guest().poke32(b + 876, 1);
        EXPECT_EQ(bed.call(kDoBumper, {kCar, b}), 1u);
        EXPECT_EQ(f(b + 860), vy);  // the normal speed along the road's up normal
        if (vy < 0) {
            // The term stops the point's approach along the normal turned
            // into the chassis (here unturned, so up): -vn over the point's
            // inverse effective mass along it, 1/m + (n x p)' I^-1 (n x p).
            const double px = f(b), pz = f(b + 8), dt = f(ch + obj::kDt);
            const double den = dt * (f(ch + obj::kInvMass) + pz * pz * f(ch + obj::kInvInertia) +
                                     px * px * f(ch + obj::kInvInertia + 32));
            EXPECT_NEAR(f(b + 36) - clamp_force, 1.0 / den, 1e-3 / den);
            EXPECT_EQ(f(ch + obj::kForce + 4), f(b + 36));
        } else {
            EXPECT_EQ(f(b + 36), clamp_force);
            EXPECT_EQ(f(ch + obj::kForce + 4), f(b + 36) * bed.guest().peek_f32(0x13ebb8));
        }
    }
    // A surface as stiff as the bumper is soft: the sum is not below zero,
    // no spring.
    put(b + 40, 2.0e5f);
    put3(ch + obj::kUnivPos, 70, 0.45f, 70);
    bed.guest().poke32(b + 876, 1);
    EXPECT_EQ(bed.call(kDoBumper, {kCar, b}), 1u);
    EXPECT_EQ(f(b + 36), 0.0f);
}

// A contact sliding on a surface that falls away along z: each component
// of the force is the normal's share of the normal force plus the
// friction along the sliding direction in one rounding.
TEST_F(Bumpers, TheSlidingForceAddsNormalAndFrictionInOneRounding) {
    mesh = TrackMesh::grid(8, 8, kCell, [](float, float z) { return 0.05f * z; }).with_walls();
    mesh.plant(bed.guest(), kQuads);
    const float ground = 0.05f * 72.0f;  // under bumper 0, at (69, 72)
    build(true, 70, ground + 0.5f - 0.0625f, 70);
    const uint32_t b = bumper(0), scratch = kComm;
    constexpr uint32_t kNormalize = kTextBase + 0x4a81cu;
    auto vec = [&](uint32_t a) { return std::array<float, 3>{f(a), f(a + 4), f(a + 8)}; };
    bool shown = false;
    for (int c = 0; c < 64 && !shown; ++c) {
        SCOPED_TRACE(c);
        put3(ch + obj::kUnivPos, 70, ground + 0.5f - 0.0625f, 70);
        put3(ch + obj::kVel, 0.3f + 0.37f * static_cast<float>(c), -0.25f, 0.2f + 0.11f * static_cast<float>(c));
        put3(ch + obj::kForce, 0, 0, 0);
        bed.guest().poke32(b + 876, 1);
        ASSERT_EQ(bed.call(kDoBumper, {kCar, b}), 1u);
        ASSERT_EQ(word(b + 864), 0u) << "a shallow contact";
        const auto n = vec(word(b + 48 + contact::kResultInfo) + game::carsim::info::kNormal);
        ASSERT_NE(n[2], 0.0f);
        const float nf = f(b + 36), vn = f(b + 860);
        ASSERT_LE(vn, 0.0f) << "not moving away: the force is not scaled";
        // The sliding direction, normalised by the game's own routine.
        const auto wv = vec(b + 848);
        put3(scratch, wv[0] - n[0] * vn, wv[1] - n[1] * vn, wv[2] - n[2] * vn);
        bed.call(kNormalize, {scratch, scratch});
        const float len = bed.ctx()->f[1];
        const auto vt = vec(scratch);
        const float surface = 0.6f;  // the road's bumper friction
        float ft = surface * (f(b + 44) * nf);
        if (len < 1.0f) ft = len * ft;
        const auto force = vec(ch + obj::kForce);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(force[k], std::fma(n[k], nf, vt[k] * ft)) << k;
        shown = std::fma(n[2], nf, vt[2] * ft) != n[2] * nf + vt[2] * ft;
    }
    EXPECT_TRUE(shown) << "no velocity where one rounding and two differ";
}

TEST_F(Bumpers, EmptyBumperSearchesTakeTheSimpleAxlesSearches) {
    build(true, 70, 3.0f, 70);
    // The front axle's search for bumpers 0 and 1, the rear's for 2 and 3;
    // each bumper skips this pass, so its own search does not run after.
    axle_searches(node(3, 3), node(4, 2));
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke8(bumper(i) + 870, 2);
    pass();
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(word(bumper(i) + 48 + contact::kQuad), i < 2 ? node(3, 3) : node(4, 2));
        EXPECT_EQ(bed.guest().peek8(bumper(i) + 48 + contact::kHaveCandidate), 1u);
        EXPECT_EQ(bed.guest().peek8(bumper(i) + 870), 1u);
    }
}

// A wheel search with a candidate but no result record seeds nothing.
TEST_F(Bumpers, AnAxleSearchWithoutResultsSeedsNoEmptyBumper) {
    build(true, 70, 3.0f, 70);
    axle_searches(node(3, 3), node(4, 2));
    bed.guest().poke32(kSimple + 2144 + contact::kResultInfo, 0);
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke8(bumper(i) + 870, 2);
    pass();
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bed.guest().peek8(bumper(i) + 48 + contact::kHaveCandidate), i < 2 ? 1u : 0u);
        if (i >= 2) {
            EXPECT_NE(word(bumper(i) + 48 + contact::kQuad), node(4, 2));
        }
    }
}

// A re-seed copies each axle's search into its bumpers, even into one
// with a candidate of its own, and stops at the first wheel search that
// has no result record; the car's words past the fourth record are not
// a bumper's.
TEST_F(Bumpers, AReseedCopiesTheAxlesSearchesUpToOneWithoutResults) {
    build(true, 70, 3.0f, 70);
    axle_searches(node(3, 3), node(4, 2));
    const uint32_t past = bumper(4) + 48;
    for (const bool results : {true, false}) {
        SCOPED_TRACE(results);
        if (!results) bed.guest().poke32(kSimple + 672 + contact::kResultInfo, 0);
        for (const uint32_t k : {contact::kWorkInfo, contact::kResultInfo, contact::kQuad})
            bed.guest().poke32(past + k, 0x5a5a5a5au);
        for (uint32_t i = 0; i < 4; ++i) {
            bed.guest().poke8(bumper(i) + 48 + contact::kHaveCandidate, 1);
            bed.guest().poke32(bumper(i) + 48 + contact::kQuad, node(1, 1));
            bed.guest().poke8(bumper(i) + 870, 2);  // its own search skips this pass
        }
        bed.guest().poke8(kCar + kReseed, 1);
        pass();
        EXPECT_EQ(bed.guest().peek8(kCar + kReseed), 0u);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(word(bumper(i) + 48 + contact::kQuad), !results ? node(1, 1) : i < 2 ? node(3, 3) : node(4, 2))
                << i;
        for (const uint32_t k : {contact::kWorkInfo, contact::kResultInfo, contact::kQuad})
            EXPECT_EQ(word(past + k), 0x5a5a5a5au) << k;
    }
}

TEST_F(Bumpers, ABumperWithoutQuadsIsNeitherTestedNorAHit) {
    build(true, 70, 0.4f, 70);  // sunk 0.1: a contact were there quads
    const uint32_t b = bumper(0);
    bed.guest().poke32(b + 48 + contact::kQuads, 0);
    bed.guest().poke32(b + 876, 1);
    mark();
    EXPECT_EQ(bed.call(kDoBumper, {kCar, b}), 0u);
    EXPECT_FALSE(tested(0));
    EXPECT_EQ(f(b + 36), 0.0f);
}

// The full-rate period counts down one per call and, while it lasts, the
// skip interval is not consumed; once over, the skip holds the bumper off.
TEST_F(Bumpers, TheFullRatePeriodCountsDownBeforeTheSkipResumes) {
    build(true, 70, 3.0f, 70);
    const uint32_t b = bumper(0);
    bed.guest().poke32(b + 48 + contact::kQuads, 0);  // no test: only the counters move
    bed.guest().poke32(b + 876, 2);
    bed.guest().poke8(b + 870, 3);
    const struct {
        uint32_t timeout;
        uint32_t skip;
    } after[] = {{1, 3}, {0, 3}, {0, 2}, {0, 1}};
    for (const auto& a : after) {
        EXPECT_EQ(bed.call(kDoBumper, {kCar, b}), 0u);
        EXPECT_EQ(word(b + 876), a.timeout);
        EXPECT_EQ(bed.guest().peek8(b + 870), a.skip);
    }
}
