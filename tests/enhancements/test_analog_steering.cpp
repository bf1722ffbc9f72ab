// Improved analog steering on a synthetic car: the switch, shaping and
// smoothing, the centred-stick decay, the refused mappings, the grip-based
// target and its speed blend, stale wheels, car changes and the inverse of
// the game's steering mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "enhancements/analog_steering.h"
#include "enhancements/tire_model.h"
#include "game/game_hooks.h"
#include "support/guest_testbed.h"
#include "support/steering_car.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kCarBase = 0x400000u;
constexpr float kLimit = 1.0471976f;

class AnalogSteering : public ::testing::Test {
protected:
    void SetUp() override { m2_analog_steering_set_enabled(1); }
    void TearDown() override { m2_analog_steering_set_enabled(0); }

    SteeringCar build(const SteeringCarSpec& spec = {}, uint32_t base = kCarBase) {
        car_ = make_steering_car(g_, base, spec);
        return car_;
    }
    void select() { m2_analog_steering_select_car(g_.ctx(), car_.car); }

    // One observation of wheel i: forward speed vz, sideways vx, and a
    // rotation term making c6 = 0 and c5 = 1 (with f27 = f28 = 1 the tire
    // is c = {1, 1, 1, 0.5, 1, 1, 0}); camber sets c6 instead.
    void observe(int i, float vz = 20.0f, float vx = 0.0f, float f27 = 1.0f, float f28 = 1.0f, float camber = 0.0f) {
        g_.poke_f32(car_.velocity + 0, vx);
        g_.poke_f32(car_.velocity + 8, vz);
        g_.poke_f32(car_.rotation + 8, camber * std::fabs(vz) - vz);
        PPCContext* c = g_.ctx();
        c->r[31] = car_.tire[i];
        c->r[28] = car_.velocity;
        c->r[27] = car_.rotation;
        c->f[27] = f27;
        c->f[28] = f28;
        m2_analog_steering_observe(c);
    }
    float command(float stick) { return m2_analog_steering_command(g_.ctx(), stick); }
    // Two hundred steps with both front wheels observed and the stick held.
    void settle_front(float stick) {
        for (int i = 0; i < 200; ++i) {
            select();
            observe(0);
            observe(1);
            command(stick);
        }
    }
    SteeringSnapshot snapshot() {
        SteeringSnapshot s{};
        m2_analog_steering_get_snapshot(&s);
        return s;
    }

    TestGuest g_;
    SteeringCar car_{};
};

TEST_F(AnalogSteering, OffReturnsTheStickUnchanged) {
    build();
    select();
    m2_analog_steering_set_enabled(0);
    EXPECT_EQ(command(0.37f), 0.37f);
    EXPECT_EQ(command(5.0f), 5.0f);
    EXPECT_TRUE(std::isnan(command(std::numeric_limits<float>::quiet_NaN())));
}

// On with no car chosen yet the stick passes clamped, even when the words a
// car at address 0 would have look like a car's.
TEST_F(AnalogSteering, NoCarChosenPassesTheStick) {
    build();
    g_.poke32(0, car_.chassis);
    g_.poke32(1064, car_.steering);
    EXPECT_EQ(command(0.5f), 0.5f);
    EXPECT_EQ(command(-1.5f), -1.0f);
}

TEST_F(AnalogSteering, ShapingSmoothingAndStepTime) {
    struct Case {
        float step_time;
        int32_t substeps;
        float substep_time;
        float dt;
    };
    const Case cases[] = {
        {0.02f, 0, 0.0f, 0.02f},          // the chassis step time
        {0.02f, 3, 0.01f, 0.03f},         // the world's sub-steps win
        {0.02f, 61, 0.01f, 0.02f},        // too many sub-steps: ignored
        {0.02f, 60, 0.0005f, 0.03f},      // sixty are the most taken
        {0.02f, 1, 0.01f, 0.01f},         // a single sub-step is taken too
        {0.05f, 0, 0.0f, 0.05f},          // the range's two ends are kept
        {0.001f, 0, 0.0f, 0.001f},
        {0.2f, 0, 0.0f, 0.016666668f},    // out of range: 1/60
        {0.0005f, 0, 0.0f, 0.016666668f}, // too small: 1/60
    };
    for (const Case& c : cases) {
        SteeringCarSpec spec;
        spec.step_time = c.step_time;
        spec.substeps = c.substeps;
        spec.substep_time = c.substep_time;
        m2_analog_steering_reset();
        build(spec);
        select();
        const float shaped = std::pow(0.5f, 1.6f);
        command(0.5f);
        EXPECT_FLOAT_EQ(snapshot().smoothed, shaped * (1.0f - std::exp(-c.dt / 0.1f))) << c.step_time;
    }
    // Held long enough, the smoothed value lands on the shaped stick exactly.
    for (int i = 0; i < 200; ++i) command(-0.5f);
    EXPECT_EQ(snapshot().smoothed, -std::pow(0.5f, 1.6f));
    for (int i = 0; i < 200; ++i) command(1.0f);
    EXPECT_EQ(snapshot().smoothed, 1.0f);
}

// From a settled, non-zero smoothed value: a reversal and a move towards the
// centre follow with the fast time constant (0.03 s), a move outwards with
// the slow one (0.1 s).
TEST_F(AnalogSteering, ReversalAndReturnAreFasterThanTurningIn) {
    struct Case {
        const char* what;
        float stick, tau;
    } cases[] = {{"reversal", -0.5f, 0.03f}, {"towards the centre", 0.25f, 0.03f}, {"further out", 1.0f, 0.1f}};
    const float dt = 1.0f / 60.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m2_analog_steering_reset();
        build();
        select();
        for (int i = 0; i < 200; ++i) command(0.5f);
        const float from = snapshot().smoothed;
        ASSERT_EQ(from, std::pow(0.5f, 1.6f));
        command(c.stick);
        const float shaped = std::copysign(std::pow(std::fabs(c.stick), 1.6f), c.stick);
        EXPECT_FLOAT_EQ(snapshot().smoothed, from + (shaped - from) * (1.0f - std::exp(-dt / c.tau)));
    }
}

TEST_F(AnalogSteering, CentredStickDecaysToExactlyZero) {
    build();
    select();
    for (int i = 0; i < 300; ++i) command(1.0f);
    float prev = snapshot().command;
    EXPECT_FLOAT_EQ(prev, 0.6f);  // the lock angle, below 60 degrees
    const float k = std::exp(-(1.0f / 60.0f) / 0.014f);
    int steps = 0;
    for (; steps < 50; ++steps) {
        const float out = command(0.0005f);
        const float want = prev * k;
        if (std::fabs(want) < 0.0001f) {
            EXPECT_EQ(out, 0.0f);
            EXPECT_EQ(snapshot().command, 0.0f);
            break;
        }
        EXPECT_FLOAT_EQ(snapshot().command, want);
        EXPECT_GT(out, 0.0f);
        prev = snapshot().command;
    }
    EXPECT_LT(steps, 50);
}

// Released with the front tires observed, the command decays from its
// last value on the fast time constant, whatever grip target the
// decaying smoothed stick would give.
TEST_F(AnalogSteering, ReleasedStickDecaysTheCommandNotTheGripTarget) {
    SteeringCarSpec fast;
    fast.lock = 2.0f;
    fast.vz = 30.0f;
    build(fast);
    settle_front(1.0f);
    float prev = snapshot().command;
    ASSERT_GT(prev, 0.1f);
    const float k = std::exp(-(1.0f / 60.0f) / 0.014f);
    bool apart = false;  // a step whose grip target differs from the decayed command
    int steps = 0;
    for (; steps < 50; ++steps) {
        select();
        observe(0);
        observe(1);
        const float out = command(0.0f);
        const SteeringSnapshot s = snapshot();
        ASSERT_EQ(s.wheels_used, 3u);
        const float want = prev * k;
        if (std::fabs(want) < 0.0001f) {
            EXPECT_EQ(out, 0.0f);
            EXPECT_EQ(s.command, 0.0f);
            break;
        }
        EXPECT_FLOAT_EQ(s.command, want) << steps;
        apart |= std::fabs(s.target - want) > 1e-3f * want;
        prev = s.command;
    }
    EXPECT_LT(steps, 50);
    EXPECT_TRUE(apart) << "the grip target never differed from the decayed command";
}

TEST_F(AnalogSteering, MappingsWithoutRisingLockAnglesPassTheStick) {
    SteeringCarSpec spec;
    spec.ratio[2] = 3.0f;  // A2 = 0.5 L / 3 below A1 = 0.25 L
    build(spec);
    select();
    EXPECT_EQ(command(1.7f), 1.0f);
    EXPECT_EQ(command(-0.4f), -0.4f);
    EXPECT_EQ(command(0.0005f), 0.0f);
    SteeringCarSpec zero_lock;
    zero_lock.lock = 0.0f;
    build(zero_lock);
    EXPECT_EQ(command(0.3f), 0.3f);
    SteeringCarSpec flat;
    flat.ratio[2] = 2.0f;  // A2 = 0.5 L / 2, equal to A1: not rising either
    build(flat);
    EXPECT_EQ(command(0.3f), 0.3f);
    SteeringCarSpec no_last_ratio;
    no_last_ratio.ratio[4] = 0.0f;  // its lock angle would be infinite, and so rising
    build(no_last_ratio);
    EXPECT_EQ(command(0.3f), 0.3f);
}

TEST_F(AnalogSteering, ReturnedInputMapsBackToTheCommand) {
    SteeringCarSpec spec;
    spec.lock = 1.2f;
    const float ratio[5] = {1.0f, 1.1f, 1.3f, 1.6f, 2.0f};
    std::copy(ratio, ratio + 5, spec.ratio);
    build(spec);
    select();
    for (float stick : {0.9f, -0.35f, 0.6f, -1.0f}) {
        float u = 0;
        for (int i = 0; i < 3; ++i) u = command(stick);
        const float want = snapshot().command;
        ASSERT_NE(want, 0.0f);
        EXPECT_EQ(std::signbit(u), std::signbit(want));
        const float a = std::fabs(u);
        const int j = std::min(static_cast<int>(4 * a), 3);
        const float r = ratio[j] + (ratio[j + 1] - ratio[j]) * (4 * a - j);
        EXPECT_NEAR(1.2f * a / r, std::fabs(want), 2e-7) << stick;
        // The middle of the 24th halving of [0, 1]: an odd multiple of 2^-25.
        if (a < 0.5f) {
            EXPECT_EQ(std::fmod(double(a) * 33554432.0, 2.0), 1.0) << stick;
        }
    }
}

// A command exactly at a bracket's angle is met from below: with the full
// lock past the search limit and ratios making stick 0.5 give that limit,
// full stick returns a stick just under 0.5, whose angle is not past it.
TEST_F(AnalogSteering, ACommandAtABracketsAngleIsMetFromBelow) {
    SteeringCarSpec spec;
    spec.lock = kLimit;
    const float ratio[5] = {1.0f, 0.5f, 0.5f, 0.5f, 0.5f};
    std::copy(ratio, ratio + 5, spec.ratio);
    build(spec);
    float u = 0;
    for (int i = 0; i < 200; ++i) {
        select();
        u = command(1.0f);
    }
    ASSERT_EQ(snapshot().command, kLimit);
    EXPECT_LT(u, 0.5f);
    EXPECT_GT(u, 0.4999f);
    EXPECT_LE(kLimit * u / 0.5f, kLimit);
}

TEST_F(AnalogSteering, GripTargetAboveSpeedLinearBelow) {
    // Fast: with the stick full over, no slip and no rear data, the target
    // is the front tires' optimum angle.
    SteeringCarSpec fast;
    fast.lock = 2.0f;  // lock angle 2 rad: the 60 degree cap applies
    fast.vz = 30.0f;   // past the speed blend
    build(fast);
    select();
    CorneringOptimum o{};
    const TireCoefficients c = {1, 1, 1, 0.5f, 1, 1, 0};
    ASSERT_EQ(m2_steering_cornering_optimum(&c, kLimit, &o), 1);
    settle_front(1.0f);
    SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.wheels_used, 3u);
    EXPECT_EQ(s.no_front, 0u);
    EXPECT_NEAR(s.front_optimum_angle, o.angle, 1e-6);
    EXPECT_NEAR(s.front_force, 2 * o.force, 1e-6);
    EXPECT_NEAR(s.target, o.angle, 1e-6);

    // Slow: the same wheels give the linear target.
    SteeringCarSpec slow = fast;
    slow.vz = 4.0f;
    build(slow, kCarBase + 0x10000);
    settle_front(0.8f);
    s = snapshot();
    EXPECT_EQ(s.wheels_used, 3u);
    EXPECT_FLOAT_EQ(s.target, kLimit * std::pow(0.8f, 1.6f));
}

// Fast, with the stick part way over: the front target is the angle at
// which the tires give that fraction of their best force, short of the
// optimum angle.
TEST_F(AnalogSteering, PartStickAimsAtTheFractionOfTheBestForce) {
    SteeringCarSpec fast;
    fast.lock = 2.0f;
    fast.vz = 30.0f;
    build(fast);
    const TireCoefficients c = {1, 1, 1, 0.5f, 1, 1, 0};
    CorneringOptimum o{};
    ASSERT_EQ(m2_steering_cornering_optimum(&c, kLimit, &o), 1);
    settle_front(0.5f);
    const SteeringSnapshot s = snapshot();
    const float mag = std::pow(0.5f, 1.6f);
    ASSERT_EQ(s.smoothed, mag);
    EXPECT_LT(s.target, o.angle * 0.99f);
    EXPECT_NEAR(m2_steering_cornering_force(&c, s.target), mag * o.force, 1e-5);
}

// The part-stick angle is searched by halving [0, optimum] 24 times and
// taking the last bracket's middle: with a light touch, whose angle is a
// small fraction of the optimum, the bracket is still wider than the
// angle's own precision, so the angle found is exactly that middle.
TEST_F(AnalogSteering, PartStickAngleIsTheMiddleOfTheTwentyFourthBracket) {
    SteeringCarSpec fast;
    fast.lock = 2.0f;
    fast.vz = 30.0f;
    build(fast);
    settle_front(0.1f);
    const SteeringSnapshot s = snapshot();
    ASSERT_EQ(s.wheels_used, 3u);
    const float mag = s.smoothed, angle = s.front_optimum_angle, force = s.front_force / 2.0f;
    const TireCoefficients c = {1, 1, 1, 0.5f, 1, 1, 0};
    const tessel::enhancements::TireCurve curve = tessel::enhancements::tire_curve(c);
    const double goal = double(mag) * double(force);
    float lo = 0.0f, hi = angle;
    for (int round = 0; round < 24; ++round) {
        const float mid = (lo + hi) / 2.0f;
        (tessel::enhancements::curve_force(curve, mid) < goal ? lo : hi) = mid;
    }
    const float a = (lo + hi) / 2.0f;
    ASSERT_LT(a, angle * 0.05f);
    // Fast and without slip the target is the front angle in full.
    const float linear = kLimit * mag;
    EXPECT_EQ(s.target, linear + (a - linear));
}

// The observed tire's coefficients: the load (f27) is c0, f28 is c1; a
// wheel whose coefficients change gets its optimum searched again. The
// stiff last tire peaks inside the first of the scan's 128 steps.
TEST_F(AnalogSteering, ObservedCoefficientsAndTheirChange) {
    build();
    const struct {
        float f27, f28;
    } loads[] = {{1.0f, 1.0f}, {2.0f, 1.5f}, {0.5f, 0.75f}, {1.0f, 10.0f}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.f27);
        const TireCoefficients c = {l.f27, l.f28, 1, 0.5f, 1, 1, 0};
        CorneringOptimum o{};
        ASSERT_EQ(m2_steering_cornering_optimum(&c, kLimit, &o), 1);
        select();
        observe(0, 20.0f, 0.0f, l.f27, l.f28);
        observe(1, 20.0f, 0.0f, l.f27, l.f28);
        command(0.5f);
        const SteeringSnapshot s = snapshot();
        EXPECT_NEAR(s.front_force, 2 * o.force, 1e-5 * o.force);
        EXPECT_NEAR(s.front_optimum_angle, o.angle, 1e-6);
    }
}

// Both rear wheels count as well as both front ones.
TEST_F(AnalogSteering, EveryObservedWheelIsUsed) {
    build();
    select();
    for (int i = 0; i < 4; ++i) observe(i);
    command(0.5f);
    const SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.wheels_used, 15u);
    EXPECT_GT(s.rear_force, 0.0f);
    EXPECT_FLOAT_EQ(s.rear_force, s.front_force);
}

// A front tire with a camber term of one has no cornering optimum: it is
// left out and the other front tire steers alone.
TEST_F(AnalogSteering, AFrontTireWithoutAnOptimumIsLeftOut) {
    build();
    const TireCoefficients c = {1, 1, 1, 0.5f, 1, 1, 0};
    CorneringOptimum o{};
    ASSERT_EQ(m2_steering_cornering_optimum(&c, kLimit, &o), 1);
    select();
    observe(0);
    observe(1);
    command(1.0f);
    EXPECT_EQ(snapshot().wheels_used, 3u);
    // The next step the second tire has lost its optimum.
    select();
    observe(0);
    observe(1, 20.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    command(1.0f);
    const SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.wheels_used, 1u);
    EXPECT_NEAR(s.front_force, o.force, 1e-5 * o.force);
    EXPECT_NEAR(s.front_optimum_angle, o.angle, 1e-6);
    EXPECT_EQ(s.rear_allowance, 0.0f) << "no rear wheel: no allowance";
}

// So is a rear tire without one: the other rear tire alone gives the rear
// force.
TEST_F(AnalogSteering, ARearTireWithoutAnOptimumIsLeftOut) {
    build();
    select();
    for (int i = 0; i < 3; ++i) observe(i);
    observe(3, 20.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    command(1.0f);
    const SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.wheels_used, 7u);
    EXPECT_GT(s.rear_force, 0.0f);
    EXPECT_FLOAT_EQ(2 * s.rear_force, s.front_force);
}

TEST_F(AnalogSteering, StaleWheelsCountForOneStepOnly) {
    build();
    select();
    for (int i = 0; i < 4; ++i) observe(i);
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 15u);
    select();  // one step later: still counted
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 15u);
    select();  // two steps later: gone
    command(0.5f);
    const SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.wheels_used, 0u);
    EXPECT_EQ(s.no_front, 1u);
    EXPECT_EQ(s.step, 3u);
    EXPECT_FLOAT_EQ(s.target, 0.6f * s.smoothed);
}

TEST_F(AnalogSteering, ObservationRefusals) {
    build();
    select();
    // A tire of another car, a slow wheel, a sideways speed that is not a
    // number and a tire in no slot leave no sample.
    g_.poke32(car_.tire[0] + 480, 0x123456);
    observe(0);
    g_.poke32(car_.tire[0] + 480, car_.car);
    observe(1, 0.05f);
    observe(0, 20.0f, std::numeric_limits<float>::quiet_NaN());
    // A wheel at exactly the slowest speed kept, or rolling backwards, is
    // kept but not used: it does not roll forwards.
    observe(2, 0.1f);
    observe(3, -20.0f);
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 0u);
    g_.poke32(car_.car + 24, 0);  // tire 1 no longer in its slot
    observe(1);
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 0u);
    // No context, or one without guest memory: nothing is read.
    g_.poke32(car_.car + 24, car_.tire[1]);
    m2_analog_steering_observe(nullptr);
    PPCContext bare = *g_.ctx();
    bare.mem = nullptr;
    m2_analog_steering_observe(&bare);
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 0u);
}

// Fast, the front tires' slip (their steer angle past their direction of
// travel) widens the target on the side steered to: the target is the
// optimum angle plus the slip's filtered value (a new car's first step
// takes the slip in full), and a step in the slip reaches the filter with
// its 0.06 s time constant.
TEST_F(AnalogSteering, FrontSlipWidensTheTargetThroughItsFilter) {
    SteeringCarSpec fast;
    fast.lock = 2.0f;
    fast.vz = 30.0f;
    build(fast);
    auto step = [&](float slip) {
        for (int i = 0; i < 2; ++i) g_.poke_f32(car_.wheel[i] + 496, slip);
        select();
        observe(0);
        observe(1);
        command(1.0f);
        const SteeringSnapshot s = snapshot();
        return s.target - s.front_optimum_angle;
    };
    // A new car's first step takes the slip in full, scaled by the stick's
    // smoothed travel: against a first step without slip on another new car.
    const float seeded = step(0.1f);
    const float mag = std::fabs(snapshot().smoothed);
    build(fast, kCarBase + 0x20000);
    EXPECT_NEAR(seeded - step(0.0f), mag * 0.1f, 1e-6);
    build(fast);
    for (int i = 0; i < 200; ++i) step(0.1f);
    EXPECT_NEAR(step(0.1f), 0.1f, 1e-6);
    const float dt = 1.0f / 60.0f;
    EXPECT_NEAR(step(0.3f), 0.1f + 0.2f * (1.0f - std::exp(-dt / 0.06f)), 1e-6);
}

// The records an observation reads are used only inside guest memory's
// usable range, each bound taken at its value; a slow observation does not
// replace the wheel's last good one.
TEST_F(AnalogSteering, ObservationRecordBoundsAndASlowRepeat) {
    const struct {
        const char* what;
        uint32_t vel, rot, wheel;
        bool used;
    } cases[] = {
        {"lowest velocity and wheel, highest rotation", 4096, 0xffffff4, 4096, true},
        {"highest velocity and wheel, lowest rotation", 0xffffff4, 4096, 0xffffdf0, true},
        {"velocity below", 4095, 0x300000, 0, false},
        {"velocity above", 0xffffff5, 0x300000, 0, false},
        {"rotation below", 0x300000, 4095, 0, false},
        {"rotation above", 0x300000, 0xffffff5, 0, false},
        {"wheel below", 0x300000, 0x300100, 4095, false},
        {"wheel above", 0x300000, 0x300100, 0xffffdf1, false},
    };
    // One observation of a tire, its velocity and its rotation record, then a
    // command taken from it.
    const auto observe_records = [this](uint32_t tire, uint32_t velocity, uint32_t rotation) {
        PPCContext* x = g_.ctx();
        x->r[31] = tire;
        x->r[28] = velocity;
        x->r[27] = rotation;
        x->f[27] = 1.0f;
        x->f[28] = 1.0f;
        m2_analog_steering_observe(x);
        command(0.5f);
    };
    uint32_t base = kCarBase;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base += 0x20000;
        build({}, base);
        select();
        if (c.wheel != 0) {
            g_.poke32(car_.car + 4, c.wheel);
            if (c.used) g_.poke_f32(c.wheel + 496, 0.0f);
        }
        if (c.vel <= 0xffffff4) {
            g_.poke_f32(c.vel, 0.0f);
            g_.poke_f32(c.vel + 8, 20.0f);
        }
        if (c.rot <= 0xffffff4) g_.poke_f32(c.rot + 8, -20.0f);
        observe_records(car_.tire[0], c.vel, c.rot);
        EXPECT_EQ(snapshot().wheels_used, c.used ? 1u : 0u);
    }
    // The tire record's highest and lowest places in memory are taken, one byte past either is not.
    for (const uint32_t tire : {0xffffa5cu, 0xffffa5du, 4096u, 4095u}) {
        SCOPED_TRACE(tire);
        base += 0x20000;
        build({}, base);
        select();
        g_.poke32(car_.car + 20, tire);
        g_.poke32(tire + 480, car_.car);
        g_.poke_f32(tire + 564, 1.0f);  // c2, c3 and -c4 as the built car's tires have them
        g_.poke_f32(tire + 568, 0.5f);
        g_.poke_f32(tire + 572, -1.0f);
        g_.poke_f32(car_.velocity + 8, 20.0f);
        g_.poke_f32(car_.rotation + 8, -20.0f);
        observe_records(tire, car_.velocity, car_.rotation);
        EXPECT_EQ(snapshot().wheels_used, tire == 0xffffa5cu || tire == 4096u ? 1u : 0u);
        for (const uint32_t at : {480u, 564u, 568u, 572u}) g_.poke32(tire + at, 0);
    }
    build({}, base + 0x20000);
    select();
    observe(1);
    observe(1, 0.05f);
    observe(1, 20.0f, 0.0f, -1.0f);  // nor does one whose load is not positive
    command(0.5f);
    EXPECT_EQ(snapshot().wheels_used, 2u);
}

TEST_F(AnalogSteering, NewCarZeroesTheState) {
    build();
    select();
    observe(0);
    for (int i = 0; i < 20; ++i) command(0.9f);
    build({}, kCarBase + 0x20000);
    select();
    command(0.9f);
    const SteeringSnapshot s = snapshot();
    EXPECT_EQ(s.car, kCarBase + 0x20000);
    EXPECT_EQ(s.step, 1u);
    EXPECT_EQ(s.wheels_used, 0u);
    EXPECT_FLOAT_EQ(s.smoothed, std::pow(0.9f, 1.6f) * (1.0f - std::exp(-(1.0f / 60.0f) / 0.1f)));
    // The lowest car address taken is 4096.
    const SteeringCar kept = car_;
    build({}, 4096);
    select();
    command(0.25f);
    EXPECT_EQ(snapshot().car, 4096u);
    car_ = kept;
    // A car whose chassis pointer lies outside 4096..0xffffdf0 is no car:
    // the stick passes unchanged, and the same car with its chassis back
    // is a new car (its steps count from 1 again). One inside is a car and
    // shapes the stick, however still its chassis.
    const struct {
        uint32_t chassis;
        bool car;
    } bounds[] = {{0x10, false}, {4095, false}, {4096, true}, {0xffffdf0, true}, {0xffffdf1, false}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.chassis);
        m2_analog_steering_select_car(g_.ctx(), 0);
        g_.poke32(car_.car, b.chassis);
        select();
        EXPECT_EQ(command(0.25f) == 0.25f, !b.car);
        g_.poke32(car_.car, car_.chassis);
        select();
        command(0.25f);
        EXPECT_EQ(snapshot().step, b.car ? 2u : 1u);
    }
}

}  // namespace

// The steering block is read whole (lock and five ratios, to byte 176): one
// that ends at the top of guest memory is used, one that runs a byte past
// it is not, and the stick passes unchanged; so is one in the first page.
TEST_F(AnalogSteering, SteeringBlockMustLieWhollyInGuestMemory) {
    build();
    auto first_command = [&](float stick) {
        m2_analog_steering_select_car(g_.ctx(), 0);  // a new car: a fresh state
        select();
        return command(stick);
    };
    const float shaped = first_command(0.6f);
    ASSERT_NE(shaped, 0.6f);
    const uint32_t block = g_.peek32(car_.car + 1064);
    constexpr uint32_t kBlockBytes = 176, kLastFit = RECOMP_GUEST_MEM - kBlockBytes;
    for (const uint32_t at : {kLastFit, kLastFit + 1}) {
        std::memmove(g_.mem() + at, g_.mem() + block, RECOMP_GUEST_MEM - at);
        g_.poke32(car_.car + 1064, at);
        EXPECT_EQ(first_command(0.6f), at == kLastFit ? shaped : 0.6f) << std::hex << at;
    }
    // Nor below the first page: a block at 4096 is used, one at 4095 is not.
    for (const uint32_t at : {4096u, 4095u}) {
        std::memmove(g_.mem() + at, g_.mem() + block, kBlockBytes);
        g_.poke32(car_.car + 1064, at);
        EXPECT_EQ(first_command(0.6f), at == 4096 ? shaped : 0.6f) << at;
    }
}

// The car record (4956 bytes) is read whole: one that ends at the top of
// guest memory is chosen, one that runs a byte past it is not.
TEST_F(AnalogSteering, ACarRecordMustLieWhollyInGuestMemory) {
    build();
    constexpr uint32_t kCarBytes = 4956, kLastFit = RECOMP_GUEST_MEM - kCarBytes;
    for (const uint32_t at : {kLastFit, kLastFit + 1}) {
        std::memmove(g_.mem() + at, g_.mem() + car_.car, RECOMP_GUEST_MEM - at);
        m2_analog_steering_select_car(g_.ctx(), at);
        command(0.6f);
        EXPECT_EQ(snapshot().car, at == kLastFit ? at : 0u) << std::hex << at;
    }
}

namespace {

// Rear wheels sliding out to one side (their slip direction well past the
// optimum, the slip negative): the allowance counts for a left turn, the
// side of that slip, and is nothing for a right one or a centred stick;
// sliding out the other way, the allowance counts for a right turn only.
// With no rear wheel observed there is no allowance either.
TEST_F(AnalogSteering, RearAllowanceIsThatOfTheSideSteeredTo) {
    struct Case {
        float stick;
        bool rear_observed, allowance;
        float rear_vx;  // +20: slip negative, -20: slip positive
    };
    const Case cases[] = {{0.5f, true, false, 20.0f}, {-0.5f, true, true, 20.0f},  {0.0f, true, false, 20.0f},
                          {-0.5f, false, false, 20.0f}, {0.5f, true, true, -20.0f}, {-0.5f, true, false, -20.0f}};
    std::vector<float> allowances;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stick << " rear " << c.rear_observed << " vx " << c.rear_vx);
        m2_analog_steering_reset();
        build();
        select();
        observe(0);
        observe(1);
        if (c.rear_observed) {
            observe(2, 20.0f, c.rear_vx);
            observe(3, 20.0f, c.rear_vx);
        }
        command(c.stick);
        const SteeringSnapshot s = snapshot();
        ASSERT_EQ(s.wheels_used, c.rear_observed ? 15u : 3u);
        if (c.allowance) {
            EXPECT_GT(s.rear_allowance, 0.5f);
            allowances.push_back(s.rear_allowance);
        } else {
            EXPECT_EQ(s.rear_allowance, 0.0f);
        }
    }
    // Either side's allowance is the same mean over the rear wheels.
    ASSERT_EQ(allowances.size(), 2u);
    EXPECT_FLOAT_EQ(allowances[0], allowances[1]);
}

// The simulation world's sub-steps count only from a world pointer inside
// [4096, 0xfffffd0]; just outside, the chassis step time stands.
TEST_F(AnalogSteering, WorldSubStepsOnlyFromAWorldInRange) {
    const struct {
        uint32_t world;
        float dt;
    } cases[] = {{4096, 0.03f}, {4095, 0.02f}, {0xfffffd0, 0.03f}, {0xfffffd1, 0.02f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.world);
        SteeringCarSpec spec;
        spec.step_time = 0.02f;
        m2_analog_steering_reset();
        build(spec);
        g_.poke32(car_.chassis + 508, k.world);
        g_.poke_f32(k.world + 16, 0.01f);
        g_.poke32(k.world + 28, 3);
        select();
        command(0.5f);
        EXPECT_FLOAT_EQ(snapshot().smoothed, std::pow(0.5f, 1.6f) * (1.0f - std::exp(-k.dt / 0.1f)));
    }
}

}  // namespace
