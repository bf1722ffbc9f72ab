// The engine model: the torque curve and throttle map built at set-up,
// and the net torque, starter torque and manifold-pressure solves.
#include <cmath>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"
#include "support/unguarded_call.h"

namespace {
using namespace car_test;
using tessel::testbed::call_unguarded, tessel::testbed::UnguardedCall;

constexpr uint32_t kInit = fn(0x482e4), kTorque = fn(0x48560), kStarter = fn(0x48700), kFullThrottle = fn(0x481bc);

// A host model of the engine over the builder's engine block, with the
// guest's rounding: fused exactly where the guest fuses, each fused step
// numbered by its line (all of them fused unless steps say otherwise).
struct EngineRef {
    mutable FusedSteps fused;
    FusedSteps* fs;
    std::vector<std::pair<float, float>> curve;
    float disp = 2.0f, residual, charge, pumping, sfc, friction = 15.0f;
    float res[11];
    float P = k(0x148fa8), one = 1.0f;

    float ftt(float n) const {
        if (!(n > curve.front().first)) return curve.front().second;
        if (!(n < curve.back().first)) return curve.back().second;
        size_t i = 0;
        while (!(curve[i + 1].first > n)) ++i;
        const float t = (n - curve[i].first) / (curve[i + 1].first - curve[i].first);
        return fs->fma(t, curve[i + 1].second - curve[i].second, curve[i].second, 0);
    }
    float flow(float p, float n) const {
        return fs->fms(p, k(0x148fb4), residual, 1) * ((charge * disp) * (k(0x148fa4) * n));
    }
    float solve_resist(float R, float n) const {
        const float A = k(0x148fa4) * (charge * (disp * (R * n)));
        return fs->fma(A, residual, P, 2) / fs->fma(A, k(0x148fac), one, 3);
    }
    float solve_torque(float T, float n) const {
        const float F = fs->fma(n, sfc, friction, 4);
        const float Q = F + ftt(n);
        const float h = (charge * P) / Q, kk = pumping * h;
        const float inner = fs->fma(P, kk, residual * P, 5);
        return fs->fma(F + T, h, inner, 6) / (one + kk);
    }
    EngineRef(const float raw[][2], size_t pairs, const float points[10][2], FusedSteps* steps = nullptr)
        : fs(steps ? steps : &fused) {
        for (size_t i = 0; i < pairs; ++i)
            curve.emplace_back(raw[i][0], (raw[i][1] * k(0x148fbc)) / (k(0x148fc0) * raw[i][0]));
        residual = one / 10.0f;
        charge = one - residual;
        sfc = 10.0f / 6000.0f;
        pumping = ((k(0x148fc4) * disp) * k(0x148fc8)) * k(0x148fcc);
        const float p0 = solve_torque(0.0f, 900.0f);
        res[0] = (P - p0) / flow(p0, 900.0f);
        for (int j = 0; j < 10; ++j) {
            const float n = points[j][0];
            const float p = solve_torque(points[j][1] * ftt(n), n);
            res[j + 1] = (P - p) / flow(p, n);
        }
    }
    float torque(float speed, float theta, float itof_i = 0) const {
        const float n = speed * k(0x148fd0);
        float R;
        if (!(theta > 0.0f)) {
            R = res[0];
        } else if (!(theta < 1.0f)) {
            R = res[10];
        } else {
            const int i = static_cast<int>(theta * k(0x148fd4));
            const float f = fs->fnms(itof_i, k(0x148fd8), theta, 7);
            R = fs->fma(k(0x148fd4), (res[i + 1] - res[i]) * f, res[i], 8);
        }
        const float S = sfc * n;
        float Q = (friction + ftt(n)) + S;
        if (0.0f > Q) Q = 0.0f;
        if (400.0f > n) return k(0x148fe0) * (-friction * std::max(n, k(0x148fdc)));
        const float p = solve_resist(R, n);
        const float I = (fs->fms(p, k(0x148fac), residual, 9) * Q) / charge;
        const float L = fs->fma(P - p, pumping, friction, 10) + S;
        return I - L;
    }
};

const float kCurve[6][2] = {{800, 20}, {2000, 60}, {3500, 100}, {5000, 130}, {6500, 140}, {7500, 120}};

class Engine : public CarTest {
protected:
    Engine() : e(data.block(756)) {
        for (uint32_t i = 0; i < 756; i += 4) g().poke32(e + i, w(data.engine_block + i));
        for (uint32_t j = 0; j < 10; ++j)
            for (uint32_t c = 0; c < 2; ++c) points[j][c] = f(data.engine_block + 312 + 8 * j + 4 * c);
    }
    void init() {
        ctx()->r[3] = e;
        run_ok(kInit);
    }
    float call_f(uint32_t at, float a) {
        ctx()->r[3] = e;
        ctx()->f[1] = a;
        run_ok(at);
        return ctx()->f[1];
    }
    uint32_t e;
    float points[10][2];
};

TEST_F(Engine, SetupBuildsTheCurveAndTheThrottleMap) {
    for (uint32_t o : {744u, 748u, 752u}) g().poke32(e + o, 0x3f800000u + o);  // stale state
    init();
    for (uint32_t o : {744u, 748u, 752u}) EXPECT_EQ(w(e + o), 0u) << "state word +" << o << " cleared";
    const EngineRef ref(kCurve, 6, points);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(f(e + 392 + 8 * i), kCurve[i][0]);
        expect_bits(f(e + 396 + 8 * i), ref.curve[i].second, "torque point");
    }
    EXPECT_EQ(w(e + 648), e + 392 + 8 * 5);
    float max = 0;
    for (const auto& p : ref.curve) max = std::max(max, p.second);
    EXPECT_EQ(f(e + 656), max);
    expect_bits(f(e + 664), ref.residual, "residual");
    expect_bits(f(e + 668), ref.charge, "charge");
    expect_bits(f(e + 672), ref.pumping, "pumping");
    expect_bits(f(e + 724), 1.0f / 0.2f, "inverse inertia");
    expect_bits(f(e + 728), ref.sfc, "speed friction");
    for (uint32_t j = 0; j < 11; ++j) expect_bits(f(e + 680 + 4 * j), ref.res[j], "throttle resistance");
    EXPECT_EQ(w(e + 732), 1u);
}

TEST_F(Engine, CurveLookupAtPointsAndBetween) {
    init();
    const EngineRef ref(kCurve, 6, points);
    // The first, an inner and the last point, outside the curve, and
    // between points; each from the cursor the previous lookup left.
    for (float n : {800.0f, 3500.0f, 7500.0f, 500.0f, 9000.0f, 4321.0f, 1000.0f, 6999.0f, 2000.0f})
        expect_bits(call_f(kFullThrottle, n), ref.ftt(n), "full-throttle torque");

    // Two pairs of equal rpm never form a segment.
    const float eq[5][2] = {{1000, 10}, {2000, 20}, {2000, 30}, {3000, 40}, {-1, 0}};
    for (uint32_t i = 0; i < 5; ++i) put_floats(e + 392 + 8 * i, {eq[i][0], eq[i][1]});
    g().poke32(e + 648, e + 392 + 8 * 3);
    g().poke32(e + 652, e + 392);
    EXPECT_EQ(call_f(kFullThrottle, 2000.0f), 30.0f) << "forward past the equal pair";
    EXPECT_EQ(w(e + 652), e + 392 + 8 * 2) << "the cursor keeps the segment found";
    EXPECT_EQ(call_f(kFullThrottle, 2500.0f), 35.0f);
    g().poke32(e + 652, e + 392 + 8 * 3);
    EXPECT_EQ(call_f(kFullThrottle, 2000.0f), 20.0f) << "backward to a pair strictly below";
    EXPECT_EQ(w(e + 652), e + 392);
    // From a cursor exactly at n the walk goes forward, not back.
    g().poke32(e + 652, e + 392 + 8);
    EXPECT_EQ(call_f(kFullThrottle, 2000.0f), 30.0f) << "forward from the cursor's own rpm";
    EXPECT_EQ(w(e + 652), e + 392 + 8 * 2);
}

TEST_F(Engine, NetTorqueByThrottleAndSpeed) {
    init();
    const EngineRef ref(kCurve, 6, points);
    const float to_speed = 1.0f / k(0x148fd0);
    for (float rpm : {1000.0f, 3000.0f, 6200.0f}) {
        const float speed = rpm * to_speed;
        g().poke_f32(e + 748, speed);
        for (float theta : {0.0f, -0.5f, 1.0f, 1.5f, 0.37f, 0.95f}) {
            const int i = static_cast<int>(theta * k(0x148fd4));
            expect_bits(call_f(kTorque, theta), ref.torque(speed, theta, static_cast<float>(i)), "torque");
        }
    }
    // Below the stall speed only the drag, whatever the throttle.
    for (float rpm : {350.0f, 50.0f, -20.0f}) {
        g().poke_f32(e + 748, rpm * to_speed);
        const float n = (rpm * to_speed) * k(0x148fd0);
        const float drag = k(0x148fe0) * (-15.0f * std::max(n, k(0x148fdc)));
        expect_bits(call_f(kTorque, 0.0f), drag, "stall drag");
        expect_bits(call_f(kTorque, 1.0f), drag, "stall drag at full throttle");
    }
    // At the stall speed itself the engine pulls.
    const float speed = 1000.0f * to_speed;
    g().poke_f32(e + 748, speed);
    g().poke_f32(e + 28, speed * k(0x148fd0));
    expect_bits(call_f(kTorque, 0.37f), ref.torque(speed, 0.37f, static_cast<float>(int(0.37f * k(0x148fd4)))),
                "torque at the stall speed");
}

TEST_F(Engine, SpreadInputs) {
    init();
    const EngineRef ref(kCurve, 6, points);
    Spread rnd(19);
    for (int n = 0; n < 32; ++n) {
        const float rpm = rnd(450.0f, 8000.0f), theta = rnd(0.0f, 1.0f);
        expect_bits(call_f(kFullThrottle, rpm), ref.ftt(rpm), "full-throttle torque");
        const float speed = rpm / k(0x148fd0);
        g().poke_f32(e + 748, speed);
        const int i = static_cast<int>(theta * k(0x148fd4));
        expect_bits(call_f(kTorque, theta), ref.torque(speed, theta, static_cast<float>(i)), "torque");
    }
}

// The set-up's throttle map with its first point's speed moved a little
// (the builder's round speeds make exact products), and a full-throttle and
// a net-torque query: unfusing any one of the fused steps changes the map or
// a query's result. Two steps cannot show with the planted constants: the
// flow's and the pumping term's products are by 1.0, so exact.
TEST_F(Engine, EachFusedStepShows) {
    auto map_of = [this](float n0) -> FusedModel {
        return [this, n0](FusedSteps& s) {
            float pts[10][2];
            std::copy(&points[0][0], &points[0][0] + 20, &pts[0][0]);
            pts[0][0] = n0;
            const EngineRef r(kCurve, 6, pts, &s);
            return std::vector<float>(r.res, r.res + 11);
        };
    };
    // The friction's step (4) and the pressure's (6).
    const auto n0 = pick_near(points[0][0], [&](float v) {
        const FusedModel m = map_of(v);
        return step_shows(m, 4) && step_shows(m, 6);
    });
    ASSERT_TRUE(n0.has_value());
    g().poke_f32(e + 312, *n0);
    init();
    FusedSteps fused;
    const std::vector<float> map = map_of(*n0)(fused);
    for (uint32_t j = 0; j < 11; ++j) expect_bits(f(e + 680 + 4 * j), map[j], "throttle resistance");

    // The queries over that map: a speed for the full-throttle torque's
    // interpolation (step 0), and a throttle for the net torque's steps. The
    // pumping loss's sum (step 10) cannot show there: its product (1 - p)
    // times 0.1 is tiny next to the friction of 15, and the net torque's last
    // place is coarser still.
    float pts[10][2];
    std::copy(&points[0][0], &points[0][0] + 20, &pts[0][0]);
    pts[0][0] = *n0;
    const EngineRef base(kCurve, 6, pts);
    auto torque_of = [&base](float rpm, float theta) -> FusedModel {
        return [&base, rpm, theta](FusedSteps& s) {
            EngineRef r = base;
            r.fs = &s;
            const float i = static_cast<float>(static_cast<int>(theta * k(0x148fd4)));
            return std::vector<float>{r.ftt(rpm), r.torque(rpm / k(0x148fd0), theta, i)};
        };
    };
    const auto picked_rpm = pick_near(3517.0f, [&](float v) { return step_shows(torque_of(v, 0.43f), 0); });
    ASSERT_TRUE(picked_rpm.has_value());
    const float rpm = *picked_rpm;
    // Two throttles: one for the resistance solve's steps, and one between
    // 0.3 and 0.4 for the map fraction's (the map's step 0.1 times 0, 1, 2,
    // 4 or 8 is exact).
    auto throttle_showing = [&](float near, std::initializer_list<int> steps) {
        return pick_near(near, [&](float v) {
            const FusedModel m = torque_of(rpm, v);
            for (int step : steps)
                if (!step_shows(m, step)) return false;
            return true;
        });
    };
    const auto theta_a = throttle_showing(0.43f, {2, 3, 8, 9}), theta_b = throttle_showing(0.37f, {7});
    ASSERT_TRUE(theta_a.has_value() && theta_b.has_value());
    g().poke_f32(e + 748, rpm / k(0x148fd0));
    for (float theta : {*theta_a, *theta_b}) {
        const std::vector<float> want = torque_of(rpm, theta)(fused);
        expect_bits(call_f(kFullThrottle, rpm), want[0], "full-throttle torque");
        expect_bits(call_f(kTorque, theta), want[1], "torque");
    }
}

// The flow's pressure step is fused: with the planted factor of 1.0 its
// product is exact, so a factor with a full mantissa and a pressure picked
// where the fused and twice-rounded steps differ.
TEST_F(Engine, FlowFusesItsPressureStep) {
    init();
    const float B = 1.0371f, residual = f(e + 664), n = 3217.0f;
    g().poke_f32(0x148fb4, B);
    const float scale = (f(e + 668) * f(e + 4)) * (k(0x148fa4) * n);
    const auto p = pick_near(0.6173f, [&](float v) {
        return !same_float(fused_result(FusedForm::fms, v, B, residual) * scale,
                           twice_rounded_result(FusedForm::fms, v, B, residual) * scale);
    });
    ASSERT_TRUE(p.has_value());
    ctx()->r[3] = e;
    ctx()->f[1] = *p;
    ctx()->f[2] = n;
    run_ok(fn(0x48188));
    expect_bits(ctx()->f[1], fused_result(FusedForm::fms, *p, B, residual) * scale, "flow");
}

// The pumping loss is one fused step on (atmosphere - pressure) times the
// pumping factor, plus friction. With no speed friction and a friction that
// pulls the charge term to zero, the net torque is minus that loss alone,
// so a pumping factor picked where the fused and twice-rounded sums differ
// shows the step.
TEST_F(Engine, PumpingLossFusesItsFrictionSum) {
    init();
    const EngineRef ref(kCurve, 6, points);
    const float rpm = 3000.0f, n = (rpm / k(0x148fd0)) * k(0x148fd0);
    const float P = k(0x148fa8), p = ref.solve_resist(f(e + 680), n), friction = -(ref.ftt(n) + 50.0f);
    // The friction stays on its float grid as it moves, so the pumping
    // factor is the one picked.
    const auto pumping =
        pick_near(1.0371f, [&](float v) { return fused_differs(FusedForm::fma, P - p, v, friction); });
    ASSERT_TRUE(pumping.has_value());
    g().poke_f32(e + 672, *pumping);
    g().poke_f32(e + 728, 0.0f);
    g().poke_f32(e + 12, friction);
    g().poke_f32(e + 748, rpm / k(0x148fd0));
    expect_bits(call_f(kTorque, 0.0f), -fused_result(FusedForm::fma, P - p, *pumping, friction), "pumping loss");
}

// An engine not yet set up is set up by its first torque query (from a
// whole-word call site), which then answers for the stopped engine.
TEST_F(Engine, FirstTorqueSetsUpAnUninitialisedEngine) {
    ASSERT_EQ(w(e + 732), 0u);
    const EngineRef ref(kCurve, 6, points);
    const float speed = 3000.0f / k(0x148fd0);
    g().poke_f32(e + 748, speed);
    // Taking the count clears it: reports left by earlier tests fail here
    // rather than vanish before the run's closing check.
    ASSERT_EQ(tessel::take_unaligned_guest_reports(), 0u) << "unaligned call sites reported before this test";
    const float theta = 0.37f, i = static_cast<float>(int(theta * k(0x148fd4)));
    // The set-up stops the engine, and the query reads the speed after it.
    const float got = call_f(kTorque, theta);
    EXPECT_EQ(tessel::take_unaligned_guest_reports(), 0u) << "set-up called from an unaligned site";
    EXPECT_EQ(w(e + 732), 1u);
    EXPECT_EQ(w(e + 748), 0u);
    for (uint32_t j = 0; j < 11; ++j) expect_bits(f(e + 680 + 4 * j), ref.res[j], "throttle resistance");
    expect_bits(got, ref.torque(0.0f, theta, i), "torque of the stopped engine");
    // Set up already: the next query keeps the speed and the map.
    g().poke_f32(e + 748, speed);
    expect_bits(call_f(kTorque, theta), ref.torque(speed, theta, i), "torque");
    EXPECT_EQ(f(e + 748), speed);
}

TEST_F(Engine, StarterFallsWithSpeedAndStopsAtZero) {
    for (float rpm : {-300.0f, 0.0f, 600.0f, 1500.0f, 2500.0f}) {
        const float speed = rpm / k(0x148fd0);
        g().poke_f32(e + 748, speed);
        ctx()->r[3] = e;
        run_ok(kStarter);
        const float m = std::max(k(0x148fd0) * speed, 0.0f);
        expect_bits(ctx()->f[1], std::max(((1500.0f - m) / 1500.0f) * 120.0f, 0.0f), "starter");
    }
}

TEST_F(Engine, UnorderedOrEmptyCurvesPunt) {
    struct Case {
        float rpm0, rpm1;
    } cases[] = {{3000.0f, 2000.0f}, {-1.0f, 2000.0f}};
    for (const Case& c : cases) {
        g().poke_f32(e + 48, c.rpm0);
        g().poke_f32(e + 56, c.rpm1);
        bed.clear_printed();
        ctx()->r[3] = e;
        const RunResult r = bed.run(kInit);
        EXPECT_TRUE(r.exited) << c.rpm0;
        EXPECT_NE(bed.printed().find("torque curve out of order"), std::string::npos);
        // Without an exit guard the punt comes back: the engine stays
        // uninitialised and its caller gets 0 back.
        g().poke32(e + 732, 0);
        bed.sync();
        PPCContext x = *ctx();
        x.r[3] = e;
        const UnguardedCall u = call_unguarded(x, kInit);
        EXPECT_EQ(u.host_return, 0u);
        EXPECT_TRUE(u.exited);
        EXPECT_EQ(w(e + 732), 0u);
    }
    // Equal rpms pass.
    g().poke_f32(e + 48, 2000.0f);
    g().poke_f32(e + 56, 2000.0f);
    init();
    EXPECT_EQ(w(e + 732), 1u);
    // A point at zero rpm is a point (only a negative rpm ends the curve).
    g().poke_f32(e + 48, 0.0f);
    init();
    EXPECT_EQ(f(e + 392), 0.0f);
    EXPECT_EQ(w(e + 648), e + 392 + 8 * 5);
    PPCContext x = *ctx();
    x.r[3] = e;
    const UnguardedCall u = call_unguarded(x, kInit);
    EXPECT_EQ(u.host_return, 0u);
    EXPECT_FALSE(u.exited);
}

}  // namespace
