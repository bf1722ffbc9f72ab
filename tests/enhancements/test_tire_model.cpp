// The steering's tire model: the force curve's fixed points, refused
// coefficient sets and limits, the optimum search against a dense scan and
// the peak analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "enhancements/tire_model.h"

namespace {

using namespace tessel::enhancements;

constexpr double kPi = 3.141592653589793;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// m = 0.5, D0 = 1, D1 = pi/2, no camber term: the curve peaks at x = 1,
// slip angle atan(2/pi), with force 1/pi + 1/4 above the plateau 0.5.
TireCoefficients peaked() { return {1.0f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.0f}; }

TEST(TireModel, CurveFixedPoints) {
    for (double m : {0.0, 0.3, 0.9}) {
        EXPECT_EQ(slip_curve(0.0, m), 0.0);
        EXPECT_NEAR(slip_curve(1000.0, m), m, 1e-3);
        // The two branches meet at 1.
        EXPECT_NEAR(slip_curve(1.0, m), slip_curve(1.0 + 1e-12, m), 1e-9);
    }
    EXPECT_NEAR(slip_curve(1.0, 0.5), 1.0 / kPi + 0.25, 1e-15);
}

TEST(TireModel, RefusedSetsAndAngles) {
    TireCoefficients zero_c5 = peaked();
    zero_c5.c5 = 0.0f;
    TireCoefficients nan_c0 = peaked();
    nan_c0.c0 = kNaN;
    TireCoefficients negative_c1 = peaked();  // squared where it is used
    negative_c1.c1 = -1.0f;
    for (const TireCoefficients& c : {zero_c5, nan_c0, negative_c1}) {
        EXPECT_TRUE(std::isnan(m2_steering_cornering_force(&c, 0.1f)));
        EXPECT_TRUE(std::isnan(m2_steering_lateral_force(&c, 0.1f)));
        CorneringOptimum o{1, 1, 7};
        EXPECT_EQ(m2_steering_cornering_optimum(&c, 1.0f, &o), 0);
        EXPECT_TRUE(std::isnan(o.angle) && std::isnan(o.force));
        EXPECT_EQ(o.at_limit, 0u);
    }
    const TireCoefficients c = peaked();
    for (float limit : {0.0f, -0.5f, -4.0f, 1.5707964f, kNaN}) {
        CorneringOptimum o{1, 1, 7};
        EXPECT_EQ(m2_steering_cornering_optimum(&c, limit, &o), 0) << limit;
        EXPECT_TRUE(std::isnan(o.angle) && std::isnan(o.force)) << limit;
        EXPECT_EQ(o.at_limit, 0u) << limit;
    }
    EXPECT_EQ(m2_steering_cornering_optimum(&c, 1.0f, nullptr), 0);
    EXPECT_TRUE(std::isnan(m2_steering_cornering_force(&c, 1.5707964f)));
    for (float a : {1.5707964f, -1.5707964f, -4.0f})
        EXPECT_TRUE(std::isnan(m2_steering_lateral_force(&c, a))) << "at or past a right angle: " << a;
    EXPECT_TRUE(std::isnan(m2_steering_lateral_force(nullptr, 0.1f)));
}

TEST(TireModel, CamberOfOneSplitsTheTwoForces) {
    TireCoefficients c = peaked();
    c.c6 = 1.0f;
    EXPECT_TRUE(std::isnan(m2_steering_cornering_force(&c, 0.2f)));
    const float f = m2_steering_lateral_force(&c, 0.2f);
    ASSERT_TRUE(std::isfinite(f));
    // h = hypot(tan a, 1): D0 S(D1 h, m) tan a / h.
    const double t = std::tan(0.2f), h = std::hypot(t, 1.0);
    EXPECT_NEAR(f, slip_curve(kPi / 2 * h, 0.5) * t / h, 1e-6);
}

TEST(TireModel, ZeroSlipWithoutCamberIsNoForce) {
    const TireCoefficients c = peaked();
    EXPECT_EQ(m2_steering_cornering_force(&c, 0.0f), 0.0f);
    EXPECT_EQ(m2_steering_lateral_force(&c, 0.0f), 0.0f);
    EXPECT_EQ(curve_force(tire_curve(c), 0.0), 0.0);
}

TEST(TireModel, ForcesAgreeWithTheCurve) {
    // The lateral force is the curve written through asin (with pi as an
    // f32), the cornering force adds (1 - c6) cos a.
    TireCoefficients c = {1.5f, 0.8f, 1.2f, 0.7f, 2.0f, 0.9f, 0.2f};
    const TireCurve d = tire_curve(c);
    for (float a : {-0.7f, 0.05f, 0.3f, 1.2f}) {
        const double t = std::tan(double(a)), h = std::hypot(t, 0.2f);
        const double plain = d.d0 * slip_curve(d.d1 * h, d.d3) * t / h;
        EXPECT_NEAR(m2_steering_lateral_force(&c, a), plain, 1e-5 * std::fabs(plain) + 1e-6) << a;
        EXPECT_NEAR(m2_steering_cornering_force(&c, a), plain * (1 - 0.2f) * std::cos(double(a)), 1e-5) << a;
    }
}

TEST(TireModel, OptimumMatchesADenseScan) {
    const TireCoefficients sets[] = {peaked(), {1.5f, 0.8f, 1.2f, 0.7f, 2.0f, 0.9f, 0.2f}, {2.0f, 2.0f, 1.0f, 0.2f, 3.0f, 0.5f, -0.3f}};
    for (const TireCoefficients& c : sets) {
        CorneringOptimum o{};
        ASSERT_EQ(m2_steering_cornering_optimum(&c, 1.0f, &o), 1);
        double best = -1, best_a = 0;
        for (int i = 1; i <= 200000; ++i) {
            const double a = i * 1.0 / 200000;
            const double f = curve_force(tire_curve(c), a);
            if (f > best) best = f, best_a = a;
        }
        EXPECT_EQ(o.at_limit, 0u);
        EXPECT_NEAR(o.angle, best_a, 1e-4);
        EXPECT_NEAR(o.force, best, 1e-6);
        EXPECT_GE(o.force, static_cast<float>(best) * (1 - 1e-6f));
    }
}

TEST(TireModel, RisingCurveEndsAtTheLimit) {
    const TireCoefficients c = peaked();
    CorneringOptimum o{};
    ASSERT_EQ(m2_steering_cornering_optimum(&c, 0.1f, &o), 1);
    EXPECT_EQ(o.at_limit, 1u);
    EXPECT_EQ(o.angle, 0.1f);
    EXPECT_FLOAT_EQ(o.force, m2_steering_cornering_force(&c, 0.1f));
}

// The optimum search is deterministic to the last bit: a trisection of
// the coarse scan's bracket, its final middle taken. Near the peak the
// curve is flat enough that a round more or less keeps the force and moves
// the angle by a few units in its last place; these sets pin it.
TEST(TireModel, OptimumAngleIsPinnedToTheLastBit) {
    const struct {
        TireCoefficients c;
        float limit, angle;
    } cases[] = {
        {{0x1.e01f58p-2f, 0x1.3b1b82p+1f, 0x1.f138bp-2f, 0x1.490972p-3f, 0x1.29c242p+0f, 0x1.7e723p-1f, 0.0f},
         0x1.48b454p+0f, 0x1.849ec8p-7f},
        {{0x1.1588dp+1f, 0x1.9e2b94p+0f, 0x1.21364ep+0f, 0x1.87a5ap-3f, 0x1.353c68p+0f, 0x1.ceb226p+0f, 0.0f},
         0x1.67e034p+0f, 0x1.d81e26p-2f},
    };
    for (const auto& k : cases) {
        CorneringOptimum o{};
        ASSERT_EQ(m2_steering_cornering_optimum(&k.c, k.limit, &o), 1);
        EXPECT_EQ(o.at_limit, 0u);
        EXPECT_EQ(o.angle, k.angle) << std::hexfloat << o.angle;
        EXPECT_EQ(o.force, m2_steering_cornering_force(&k.c, k.angle));
    }
}

TEST(TireModel, SlipAnalysis) {
    const TireCoefficients c = peaked();
    const double a_p = std::atan(2.0 / kPi);
    const double f_p = 1.0 / kPi + 0.25;

    SlipAnalysis s{};
    ASSERT_EQ(m2_steering_analyze_slip(&c, 1.0f, 1.0f, &s), 1);
    EXPECT_EQ(s.kind, 1u);
    EXPECT_NEAR(s.peak_angle, a_p, 1e-6);
    EXPECT_NEAR(s.peak_force, f_p, 1e-6);
    EXPECT_EQ(s.target_angle, s.peak_angle);
    EXPECT_NEAR(s.limit_force, m2_steering_lateral_force(&c, 1.0f), 1e-5);

    // A peak beyond the limit: no target at f = 1.
    ASSERT_EQ(m2_steering_analyze_slip(&c, 1.0f, 0.3f, &s), 1);
    EXPECT_TRUE(std::isnan(s.target_angle));
    // Nor at a fraction first reached past the limit, short of that peak; a
    // limit just past the angle finds the angle the whole curve gives.
    ASSERT_EQ(m2_steering_analyze_slip(&c, 0.9f, 1.0f, &s), 1);
    const float reached = s.target_angle;
    ASSERT_LT(reached, 0.36f);
    ASSERT_GT(reached, 0.35f);
    for (auto [limit, found] : {std::pair{0.35f, false}, {0.36f, true}}) {
        ASSERT_EQ(m2_steering_analyze_slip(&c, 0.9f, limit, &s), 1) << limit;
        EXPECT_EQ(s.kind, 1u);
        if (found)
            EXPECT_EQ(s.target_angle, reached);
        else
            EXPECT_TRUE(std::isnan(s.target_angle)) << s.target_angle;
    }

    // Half the peak force: the smallest angle reaching it.
    ASSERT_EQ(m2_steering_analyze_slip(&c, 0.5f, 1.0f, &s), 1);
    EXPECT_NEAR(m2_steering_lateral_force(&c, s.target_angle), 0.5 * f_p, 1e-5);
    EXPECT_LT(s.target_angle, s.peak_angle);

    // m >= 0.75: no interior peak; the plateau c3 c0 stands.
    TireCoefficients flat = c;
    flat.c3 = 0.8f;
    ASSERT_EQ(m2_steering_analyze_slip(&flat, 1.0f, 1.0f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_TRUE(std::isnan(s.peak_angle));
    EXPECT_FLOAT_EQ(s.peak_force, 0.8f);
    // Half the plateau on that rising curve: the smallest angle reaching
    // it; with a limit short of that angle, no target.
    ASSERT_EQ(m2_steering_analyze_slip(&flat, 0.5f, 1.0f, &s), 1);
    ASSERT_TRUE(std::isfinite(s.target_angle));
    EXPECT_NEAR(m2_steering_lateral_force(&flat, s.target_angle), 0.4, 1e-5);
    EXPECT_LT(m2_steering_lateral_force(&flat, s.target_angle * 0.999f), 0.4);
    const float reach = s.target_angle;
    ASSERT_EQ(m2_steering_analyze_slip(&flat, 0.5f, reach * 0.99f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_TRUE(std::isnan(s.target_angle));
    ASSERT_EQ(m2_steering_analyze_slip(&flat, 0.5f, reach * 1.01f, &s), 1);
    EXPECT_NEAR(s.target_angle, reach, 1e-6);

    // A limit whose force is exactly the fraction asked for reaches it: a
    // saturated tire (force tan a / hypot(tan a, c6)) with c6 chosen so that
    // the force at the limit rounds to the largest float below 1.
    const TireCoefficients saturated = {1, 1, 1, 1, 1e6f, 1, 0x1.19edeap-11f};
    const float edge = 0x1.0000e4p+0f;
    ASSERT_EQ(m2_steering_analyze_slip(&saturated, 0.99999994f, edge, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_EQ(s.limit_force, 0.99999994f);
    ASSERT_TRUE(std::isfinite(s.target_angle));
    EXPECT_NEAR(s.target_angle, edge, 1e-3);
    // Without a peak, the whole plateau (f = 1) is no target even where the
    // force rounds to the plateau itself: a saturated tire without camber
    // has force exactly 1 well short of the limit; a fraction below 1
    // finds its angle there.
    const TireCoefficients pinned = {1, 1, 1, 1, 1e6f, 1, 0};
    ASSERT_EQ(m2_steering_analyze_slip(&pinned, 0.99999994f, 1.0f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    ASSERT_TRUE(std::isfinite(s.target_angle));
    EXPECT_LT(s.target_angle, 0.01f);
    ASSERT_EQ(m2_steering_analyze_slip(&pinned, 1.0f, 1.0f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_EQ(s.peak_force, 1.0f);
    EXPECT_EQ(s.limit_force, 1.0f);
    EXPECT_TRUE(std::isnan(s.target_angle)) << s.target_angle;

    // Refusals leave {0, NaN, ...}.
    TireCoefficients camber = c;
    camber.c6 = 1.0f;
    // A camber term whose slip scale squared overflows, on a curve without
    // a peak (where nothing later would stop it).
    const TireCoefficients steep = {1.0f, 3e38f, 1.0f, 0.8f, 3e38f, 1e-30f, -3e38f};
    // A plateau that is 0 as a float, on a curve without a peak.
    const TireCoefficients faint = {1e-45f, 1.0f, 1e-3f, 1e-3f, 1.0f, 1.0f, 0.0f};
    // A plateau c3 c0 past the float range.
    const TireCoefficients huge = {3e38f, 1.0f, 1.0f, 3e38f, 1.0f, 1.0f, 0.0f};
    for (auto [cc, f, a] : {std::tuple{camber, 1.0f, 1.0f}, {c, 0.0f, 1.0f}, {c, 1.5f, 1.0f}, {c, 1.0f, 1.6f},
                            {c, 1.0f, 1.5707964f}, {c, 1.0f, 0.0f}, {steep, 1.0f, 1.0f},
                            {faint, 1.0f, 1.0f}, {huge, 1.0f, 1.0f}}) {
        ASSERT_EQ(m2_steering_analyze_slip(&cc, f, a, &s), 0);
        EXPECT_EQ(s.kind, 0u);
        EXPECT_TRUE(std::isnan(s.peak_force));
    }
    EXPECT_EQ(m2_steering_analyze_slip(&c, 1.0f, 1.0f, nullptr), 0);
}

// With a camber term the peak is found by its own search: it must land on
// the greatest lateral force a dense scan finds, and the fraction's target
// on the smallest angle that reaches it.
TEST(TireModel, SlipAnalysisWithCamberFindsTheScannedPeak) {
    const TireCoefficients sets[] = {{1.5f, 0.8f, 1.2f, 0.4f, 2.0f, 0.9f, 0.2f},
                                     {1.0f, 1.2f, 1.0f, 0.3f, 1.0f, 1.0f, -0.1f}};
    for (const TireCoefficients& c : sets) {
        double best = -1, best_a = 0;
        for (int i = 1; i <= 150000; ++i) {
            const float a = static_cast<float>(i * 1.5 / 150000);
            const double f = m2_steering_lateral_force(&c, a);
            if (f > best) best = f, best_a = a;
        }
        ASSERT_GT(best_a, 0.01);
        ASSERT_LT(best_a, 1.4);
        ASSERT_GT(best, double(c.c3) * c.c0) << "an interior peak above the plateau";

        SlipAnalysis s{};
        ASSERT_EQ(m2_steering_analyze_slip(&c, 1.0f, 1.5f, &s), 1) << c.c6;
        EXPECT_EQ(s.kind, 1u);
        EXPECT_NEAR(s.peak_angle, best_a, 1e-4) << c.c6;
        EXPECT_NEAR(s.peak_force, best, 1e-6 * best) << c.c6;
        EXPECT_EQ(s.target_angle, s.peak_angle);
        EXPECT_NEAR(s.limit_force, m2_steering_lateral_force(&c, 1.5f), 1e-5);

        // Three quarters of the peak: the first angle that reaches it.
        ASSERT_EQ(m2_steering_analyze_slip(&c, 0.75f, 1.5f, &s), 1);
        ASSERT_TRUE(std::isfinite(s.target_angle));
        EXPECT_NEAR(m2_steering_lateral_force(&c, s.target_angle), 0.75 * best, 1e-5 * best);
        EXPECT_LT(m2_steering_lateral_force(&c, s.target_angle * 0.999f), 0.75 * best);
        EXPECT_LT(s.target_angle, s.peak_angle);

    }
}

// A camber term can leave the curve a local peak below the plateau: no
// peak then, and a fraction above that local peak's force is first reached
// past the dip behind it, when the limit allows.
TEST(TireModel, SlipAnalysisPastALocalPeakBelowThePlateau) {
    const TireCoefficients c = {1.0f, 0.8f, 1.0f, 0.2f, 1.4f, 1.8f, -1.9f};
    const double target = 0.99 * 0.2;
    double local = 0;
    for (int i = 1; i <= 1400; ++i) local = std::max(local, double(m2_steering_lateral_force(&c, i * 0.001f)));
    ASSERT_LT(local, target) << "the local peak stays short of the target force";
    ASSERT_GT(local, 0.97 * 0.2);

    SlipAnalysis s{};
    // The limit before the curve climbs back to the target: no target.
    ASSERT_EQ(m2_steering_analyze_slip(&c, 0.99f, 1.45f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    EXPECT_FLOAT_EQ(s.peak_force, 0.2f);
    EXPECT_TRUE(std::isnan(s.target_angle));

    ASSERT_EQ(m2_steering_analyze_slip(&c, 0.99f, 1.5f, &s), 1);
    EXPECT_EQ(s.kind, 2u);
    ASSERT_TRUE(std::isfinite(s.target_angle));
    EXPECT_GT(s.target_angle, 1.45f);
    EXPECT_LE(s.target_angle, 1.5f);
    EXPECT_NEAR(m2_steering_lateral_force(&c, s.target_angle), target, 1e-6);
    for (int i = 1; i <= 1000; ++i) {
        const float a = s.target_angle * 0.999f * static_cast<float>(i) / 1000.0f;
        ASSERT_LT(m2_steering_lateral_force(&c, a), target) << a;
    }
}

// The peak search is deterministic to the last bit, including a midpoint
// where the slope is exactly zero (it counts as past the peak): this set
// hits one, and the target angle is pinned.
TEST(TireModel, SlipAnalysisExactAtAZeroSlopeMidpoint) {
    const TireCoefficients c = {1.0f,          0x1.550916p-1f, 1.0f,          0x1.8a1d7p-6f,
                                0x1.c830b8p+2f, 0x1.5ff1f6p-4f, 0x1.d3baa8p-6f};
    SlipAnalysis s{};
    ASSERT_EQ(m2_steering_analyze_slip(&c, 0x1.dfe926p-2f, 1.5f, &s), 1);
    EXPECT_EQ(s.target_angle, 0x1.7980f4p-8f);
}

}  // namespace
