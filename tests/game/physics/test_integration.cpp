// One rigid-body step: the force pass's order, the multi-rate integration
// bit for bit against a reference (std::fmaf exactly where the step fuses),
// the limits, re-orthogonalisation and halted subtrees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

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

constexpr uint32_t kFnA = 0x13e000u, kFnB = 0x13e100u, kFnC = 0x13e200u;

class Integration : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
        bed.fake(kTextBase + 0x48028u);  // do_collisions
        bed.fake(kTextBase + 0x0c29cu);  // add_forces
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    void put(uint32_t a, float v) { bed.guest().poke_f32(a, v); }
    void put3(uint32_t a, float x, float y, float z) {
        put(a, x);
        put(a + 4, y);
        put(a + 8, z);
    }
    // A body under parent with mass m (and its inverse).
    uint32_t body(uint32_t parent, float m) {
        const uint32_t o = bed.call(kGetObject, {parent});
        put(o + obj::kMass, m);
        for (uint32_t i = 0; i < 3; ++i) put(o + obj::kInertia + 16 * i, 2.0f);
        bed.call(kCalcDerivedValues, {o});
        return o;
    }
    uint32_t root(uint32_t w) { return word(w); }
    // The guest's own square root (refined from an estimate, so not always
    // the host's).
    float guest_sqrt(float x) {
        PPCContext c = *bed.ctx();
        c.f[1] = x;
        bed.run_on(c, kSqrt);
        return c.f[1];
    }
    void step(uint32_t w) { bed.call(kDoNewton, {w}); }
    std::vector<uint8_t> bytes(uint32_t a, uint32_t n) {
        return std::vector<uint8_t>(bed.guest().mem() + a, bed.guest().mem() + a + n);
    }

    TranslatedBed bed;
};

// Free fall of a body at rest orientation: the reference step. Each
// component's accumulation x += a·b is one line of fused code for all
// three vectors (gravity's force, velocity, position), so its steps are
// numbered by component.
struct Fall {
    float v[3], p[3];
};
Fall fall_step(FusedSteps& s, Fall f, float m, float inv_mass, float g, float h) {
    const float gravity[3] = {0.0f, g, 0.0f};
    for (int i = 0; i < 3; ++i) {
        const float a = s.fma(m, gravity[i], 0.0f, i) * inv_mass;
        f.v[i] = s.fma(h, a, f.v[i], i);
        f.p[i] = s.fma(h, f.v[i], f.p[i], i);
    }
    return f;
}

}  // namespace

// Twenty steps of free fall from a starting velocity moved until unfusing
// any one component's accumulation changes the position or velocity words.
TEST_F(Integration, FreeFallMatchesTheFusedReferenceBitForBit) {
    struct Case {
        float dt, g, m;
        std::vector<float> v;  // the starting velocity
    };
    // (Where a search from (1.3, 0.5, -2.3), (3.1, 2, 0.9) and (-0.7, 1,
    // 4.1) ended: the picker only confirms them.)
    Case cases[] = {{1.0f / 60.0f, -9.81f, 3.0f, {1.29999959f, 0.5f, -2.29999948f}},
                    {0.0137f, -9.79f, 7.0f, {3.10000062f, 2.0f, 0.899999976f}},
                    {0.003f, -3.3f, 1.7f, {-0.700000048f, 1.00000036f, 4.09999847f}}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.dt);
        const uint32_t w = make_world(bed, 1, c.dt, 0, c.g, 0);
        const uint32_t o = body(root(w), c.m);
        const float inv_mass = f(o + obj::kInvMass);
        auto fall = [&c, inv_mass](const std::vector<float>& v) -> FusedModel {
            return [&c, inv_mass, v](FusedSteps& s) {
                Fall r{{v[0], v[1], v[2]}, {0, 0, 0}};
                for (int i = 0; i < 20; ++i) r = fall_step(s, r, c.m, inv_mass, c.g, c.dt);
                return std::vector<float>{r.v[0], r.v[1], r.v[2], r.p[0], r.p[1], r.p[2]};
            };
        };
        ASSERT_TRUE(pick_inputs(c.v, fall)) << testing::PrintToString(hidden_steps(fall(c.v)));
        put3(o + obj::kVel, c.v[0], c.v[1], c.v[2]);
        for (int i = 0; i < 20; ++i) step(w);
        FusedSteps fused;
        const std::vector<float> r = fall(c.v)(fused);
        const Fall want{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}};
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(f(o + obj::kUnivPos + 4 * k), want.p[k]) << k;
            EXPECT_EQ(f(o + obj::kVel + 4 * k), want.v[k]) << k;
            EXPECT_EQ(f(o + obj::kUnivVel + 4 * k), want.v[k]) << k;
            EXPECT_EQ(f(o + obj::kRelPos + 4 * k), want.p[k]) << k;  // the root stands at the origin
        }
        EXPECT_EQ(f(o + obj::kLastForce + 4), c.m * c.g);
        EXPECT_EQ(f(o + obj::kForce + 4), 0.0f);
        EXPECT_EQ(f(o + obj::kDt), c.dt);
        EXPECT_EQ(word(o + obj::kIntegrationCount), 20u);
        EXPECT_EQ(word(o + obj::kStepPhase), 1u);
        bed.call(kCleanupTree, {o});
    }
}

TEST_F(Integration, PeriodTwoComputesForcesOnOddVisitsAndIntegratesWithTwiceTheStep) {
    const float dt = 0.01f, g = -9.81f, m = 3.0f;
    const uint32_t w = make_world(bed, 1, dt, 0, g, 0);
    const uint32_t o = body(root(w), m);
    const uint32_t wheel = body(o, 0.7f);
    bed.guest().poke32(o + obj::kStepPeriod, 2);
    const float inv_mass = f(o + obj::kInvMass);
    step(w);  // phase 1: forces for the body and its wheel, no integration
    EXPECT_EQ(f(o + obj::kForce + 4), m * g);
    EXPECT_EQ(f(wheel + obj::kForce + 4), 0.7f * g);
    EXPECT_EQ(f(o + obj::kUnivPos + 4), 0.0f);
    EXPECT_EQ(word(o + obj::kStepPhase), 2u);
    EXPECT_EQ(word(wheel + obj::kIntegrationCount), 0u);
    step(w);  // phase 2: no forces, integration with h = 2d, the wheel after it
    FusedSteps fused;
    const Fall want = fall_step(fused, {{0, 0, 0}, {0, 0, 0}}, m, inv_mass, g, dt * 2.0f);
    EXPECT_EQ(f(o + obj::kDt), dt * 2.0f);
    EXPECT_EQ(f(o + obj::kUnivPos + 4), want.p[1]);
    EXPECT_EQ(f(o + obj::kForce + 4), 0.0f);
    EXPECT_EQ(f(o + obj::kLastForce + 4), m * g);
    EXPECT_EQ(word(o + obj::kStepPhase), 1u);
    EXPECT_EQ(word(wheel + obj::kIntegrationCount), 1u);
    EXPECT_EQ(f(wheel + obj::kDt), dt * 2.0f);
    step(w);  // phase 1 again: the force of the first visit was used once
    EXPECT_EQ(f(o + obj::kForce + 4), m * g);
    EXPECT_EQ(word(o + obj::kIntegrationCount), 1u);
    // A period of 0 behaves as 1.
    bed.guest().poke32(o + obj::kStepPeriod, 0);
    step(w);
    EXPECT_EQ(word(o + obj::kIntegrationCount), 2u);
    EXPECT_EQ(word(o + obj::kStepPhase), 1u);
}

TEST_F(Integration, ForcePassOrderGravityAndSkippedNodes) {
    const uint32_t w = make_world(bed, 1, 0.01f, 0, -10.0f, 0);
    const uint32_t o = body(root(w), 2.0f);
    const uint32_t child = body(o, kThreshold);  // a mass equal to the threshold: no gravity
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // (fn, owner)
    std::vector<float> force_seen;
    for (uint32_t fn : {kFnA, kFnB, kFnC})
        bed.fake(fn, [&, fn](PPCContext* c) {
            calls.push_back({fn, c->r[3]});
            force_seen.push_back(rd_f32(c, c->r[3] + obj::kForce + 4));
        });
    const uint32_t n1 = bed.call(kAddFconlist, {o, 0});
    bed.call(kAddFconlist, {o, 0});  // force_fn 0: skipped
    const uint32_t n3 = bed.call(kAddFconlist, {o, 0});
    const uint32_t n4 = bed.call(kAddFconlist, {child, 0});
    bed.guest().poke32(n1, kFnA);
    bed.guest().poke32(n3, kFnB);
    bed.guest().poke32(n4, kFnC);
    step(w);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(kFnC, child));  // the subtree first
    EXPECT_EQ(calls[1], std::make_pair(kFnA, o));
    EXPECT_EQ(calls[2], std::make_pair(kFnB, o));
    EXPECT_EQ(force_seen[0], 0.0f);   // no gravity for the child
    EXPECT_EQ(force_seen[1], -20.0f);  // gravity before the connections
    // A NaN mass counts as different: gravity is added (and is NaN).
    put(child + obj::kMass, std::nanf(""));
    step(w);
    EXPECT_TRUE(std::isnan(f(child + obj::kLastForce + 4)));
    // The pass descends only into objects that have children: the leaf
    // child starts no pass of its own.
    bed.log_rows();
    bed.clear_log();
    step(w);
    bed.log_rows(false);
    std::vector<uint32_t> firsts;
    for (const CallRecord& call : bed.calls_to(kTextBase + 0x3fbe4u)) firsts.push_back(call.r(3));
    EXPECT_EQ(firsts, (std::vector<uint32_t>{o, child}));
}

TEST_F(Integration, LimitsDampingAndImpulses) {
    const float dt = 0.5f;
    const uint32_t w = make_world(bed, 1, dt, 0, 0, 0);
    const uint32_t o = body(root(w), 2.0f);
    struct Case {
        float limit, fx, fy, want_x, want_y;
    } cases[] = {
        {5.0f, 3.0f, 4.0f, 3.0f, 4.0f},     // exactly at the limit: unchanged
        {2.5f, 3.0f, 4.0f, 1.5f, 2.0f},     // longer: scaled to the limit
        {kThreshold, 3.0f, 4.0f, 3.0f, 4.0f},   // limit at the threshold: off
    };
    for (const Case& c : cases) {
        put(o + obj::kMaxForce, c.limit);
        put(o + obj::kMaxTorque, c.limit);
        put3(o + obj::kForce, c.fx, c.fy, 0);
        put3(o + obj::kTorque, 0, c.fx, c.fy);
        step(w);
        EXPECT_EQ(f(o + obj::kLastForce), c.want_x) << c.limit;
        EXPECT_EQ(f(o + obj::kLastForce + 4), c.want_y) << c.limit;
        EXPECT_EQ(f(o + obj::kLastTorque + 4), c.want_x) << c.limit;
        EXPECT_EQ(f(o + obj::kLastTorque + 8), c.want_y) << c.limit;
    }
    // A force and a torque whose squared lengths (y's square rounded, x's
    // and then z's fused on) round apart when a step is unfused: the limit
    // scales by the fused length.
    auto limited = [this](const std::vector<float>& v) -> FusedModel {
        return [this, v](FusedSteps& s) {
            const float scale = 2.5f / guest_sqrt(s.fma(v[2], v[2], s.fma(v[0], v[0], v[1] * v[1])));
            return std::vector<float>{v[0] * scale, v[1] * scale, v[2] * scale};
        };
    };
    std::vector<float> force{3.1f, 4.3f, 1.7f};
    ASSERT_TRUE(pick_inputs(force, limited)) << testing::PrintToString(hidden_steps(limited(force)));
    put(o + obj::kMaxForce, 2.5f);
    put(o + obj::kMaxTorque, 2.5f);
    put3(o + obj::kForce, force[0], force[1], force[2]);
    put3(o + obj::kTorque, force[0], force[1], force[2]);
    step(w);
    FusedSteps fused;
    const std::vector<float> want = limited(force)(fused);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(f(o + obj::kLastForce + 4 * k), want[k]) << k;
        EXPECT_EQ(f(o + obj::kLastTorque + 4 * k), want[k]) << k;
    }
    // Damping scales the carried velocities by 1 - h / damping_time first.
    put(o + obj::kMaxForce, 0);
    put(o + obj::kMaxTorque, 0);
    put3(o + obj::kAngVel, 0, 0, 0);
    for (uint32_t i = 0; i < 9; ++i) put(o + obj::kUnivOrient + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    put3(o + obj::kVel, 4.0f, 0, 0);
    put3(o + obj::kUnivPos, 0, 0, 0);
    put(o + obj::kDampingTime, 2.0f);
    step(w);
    const float c = 1.0f - dt / 2.0f;
    EXPECT_EQ(f(o + obj::kVel), 4.0f * c);
    // The angular velocity too, each component (no torque acts; with the
    // body at rest the turn leaves the velocity 0).
    put3(o + obj::kVel, 0, 0, 0);
    put3(o + obj::kAngVel, 0.02f, -0.06f, 0.08f);
    step(w);
    EXPECT_EQ(f(o + obj::kAngVel), 0.02f * c);
    EXPECT_EQ(f(o + obj::kAngVel + 4), -0.06f * c);
    EXPECT_EQ(f(o + obj::kAngVel + 8), 0.08f * c);
    put(o + obj::kDampingTime, kThreshold);
    put3(o + obj::kAngVel, 0, 0, 0);
    for (uint32_t i = 0; i < 9; ++i) put(o + obj::kUnivOrient + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    // A pending impulse: applied once through the inverse mass, then cleared.
    put3(o + obj::kImpulse, 1.0f, 0, 0);
    put3(o + obj::kAngImpulse, 0, 0, 4.0f);
    bed.guest().poke32(o + obj::kImpulsePending, 1);
    const float v0 = f(o + obj::kVel);
    step(w);
    EXPECT_EQ(f(o + obj::kUnivVel), v0 + 0.5f);
    EXPECT_EQ(f(o + obj::kAngVel + 8), 2.0f);  // 4 · the inverse inertia 0.5
    EXPECT_EQ(f(o + obj::kLastImpulse), 1.0f);
    EXPECT_EQ(f(o + obj::kLastAngImpulse + 8), 4.0f);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f(o + obj::kImpulse + 4 * i), 0.0f) << i;
        EXPECT_EQ(f(o + obj::kAngImpulse + 4 * i), 0.0f) << i;
    }
    EXPECT_EQ(word(o + obj::kImpulsePending), 0u);
    // Pending with nothing accumulated: velocities unchanged, last impulses zero.
    put3(o + obj::kAngVel, 0, 0, 0);
    for (uint32_t i = 0; i < 9; ++i) put(o + obj::kUnivOrient + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    put3(o + obj::kVel, 3.0f, 0, 0);
    bed.guest().poke32(o + obj::kImpulsePending, 1);
    step(w);
    EXPECT_EQ(f(o + obj::kVel), 3.0f);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f(o + obj::kLastImpulse + 4 * i), 0.0f) << i;
        EXPECT_EQ(f(o + obj::kLastAngImpulse + 4 * i), 0.0f) << i;
    }
}

TEST_F(Integration, ReorthogonalisesOnTheSixteenthIntegration) {
    const uint32_t w = make_world(bed, 1, 0.01f, 0, 0, 0);
    const uint32_t o = body(root(w), 1.0f);
    std::vector<uint32_t> perps;
    bed.fake(kMakePerp, [&](PPCContext* c) { perps.push_back(c->r[3]); });
    for (int i = 0; i < 15; ++i) step(w);
    EXPECT_TRUE(perps.empty());
    step(w);
    ASSERT_EQ(perps.size(), 1u);
    EXPECT_EQ(perps[0], o + obj::kUnivOrient);
    for (int i = 0; i < 16; ++i) step(w);
    EXPECT_EQ(perps.size(), 2u);
}

TEST_F(Integration, RotationMovesTheChildsUniversePose) {
    const uint32_t w = make_world(bed, 1, 0.5f, 0, 0, 0);
    const uint32_t o = body(root(w), 1.0f);
    const uint32_t wheel = body(o, 1.0f);
    put(wheel + obj::kRelPos, 1.0f);
    bed.call(kSetSubtreeUnivPosOrient, {wheel});
    put(o + obj::kAngVel + 4, 1.0f);  // turn about y
    step(w);
    // The chassis turned by 0.5 rad about its y axis; the wheel, not moved
    // in the universe, is described in the chassis' new frame.
    EXPECT_NEAR(f(o + obj::kUnivOrient), std::cos(0.5f), 1e-3);
    EXPECT_NEAR(f(wheel + obj::kUnivPos), 1.0f, 1e-6);
    EXPECT_NEAR(f(wheel + obj::kRelPos), std::cos(0.5f), 1e-3);
    EXPECT_NEAR(std::fabs(f(wheel + obj::kRelPos + 8)), std::sin(0.5f), 1e-3);
    EXPECT_NEAR(f(wheel + obj::kRelOrient), std::cos(0.5f), 1e-3);
}

TEST_F(Integration, AHaltedChassisAndItsWheelsAreUntouched) {
    const uint32_t w = make_world(bed, 1, 0.01f, 0, -9.8f, 0);
    const uint32_t running = body(root(w), 1.0f);
    const uint32_t halted = body(root(w), 1.0f);  // listed first
    const uint32_t wheel = body(halted, 1.0f);
    bed.guest().poke32(halted + obj::kHalted, 1);
    bed.guest().poke32(halted + obj::kStepPeriod, 2);
    bed.guest().poke32(halted + obj::kStepPhase, 2);
    put(halted + obj::kVel, 5.0f);
    const auto chassis_before = bytes(halted, obj::kSize), wheel_before = bytes(wheel, obj::kSize);
    for (int i = 0; i < 3; ++i) step(w);
    EXPECT_EQ(bytes(halted, obj::kSize), chassis_before);
    EXPECT_EQ(bytes(wheel, obj::kSize), wheel_before);
    EXPECT_EQ(word(running + obj::kIntegrationCount), 3u);
    EXPECT_LT(f(running + obj::kUnivPos + 4), 0.0f);
}

// The car-to-car forces: do_collisions on the world's own address, kept
// in the world record (not the record's address itself).
TEST_F(Integration, LocalForcesCollideTheWorldsOwnRecord) {
    constexpr uint32_t kWorld = 0x700000u;
    bed.guest().poke32(kWorld + 24, 0x700400u);
    bed.call(kTextBase + 0x3eb78u, {kWorld});
    const auto calls = bed.calls_to(kTextBase + 0x48028u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].r(3), 0x700400u);
}

// A step runs the forces, the world's collisions (on its own record), the
// add-forces hook and the integration, in that order, once each.
TEST_F(Integration, AStepCollidesBetweenTheForcesAndTheAddForcesHook) {
    const uint32_t w = make_world(bed, 1, 0.01f, 0, -10.0f, 0);
    body(root(w), 2.0f);
    bed.guest().poke32(w + 24, 0x700400u);
    bed.log_rows();
    bed.clear_log();
    step(w);
    bed.log_rows(false);
    const uint32_t forces = kTextBase + 0x3fbe4u, collisions = kTextBase + 0x48028u, hook = kTextBase + 0x0c29cu,
                   newton = kTextBase + 0x3f4d4u;
    std::vector<uint32_t> order;
    for (const CallRecord& c : bed.log())
        if ((c.addr == forces || c.addr == collisions || c.addr == hook || c.addr == newton) &&
            (order.empty() || order.back() != c.addr))
            order.push_back(c.addr);
    EXPECT_EQ(order, (std::vector<uint32_t>{forces, collisions, hook, newton}));
    ASSERT_EQ(bed.calls_to(collisions).size(), 1u);
    EXPECT_EQ(bed.calls_to(collisions)[0].r(3), 0x700400u);
    ASSERT_EQ(bed.calls_to(hook).size(), 1u);
    EXPECT_EQ(bed.calls_to(hook)[0].r(3), w);
}
