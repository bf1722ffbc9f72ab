// The shooter's sine, cosine, power-of-two scaling and reciprocal square
// root on planted image constants.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs four of the guest's math routines through one fixture and checks their results against host
// arithmetic or exact bit patterns. Constants are written into guest memory before the routines
// that use them are called, so each expected value follows from numbers the test chose. The sine
// and cosine test checks accuracy first, then rebuilds the computation step by step to pin its
// rounding.
constexpr uint32_t kSinf = 0x2d1efc, kCosf = 0x2d1f04, kLdexpf = 0x2d1fd0, kRsqrt = 0x2d1ff8;
// The table's eleven floats take 44 bytes and end exactly where kLdexpf begins, so a twelfth entry
// would overwrite that routine's address.
constexpr uint32_t kTable = 0x2d1fa4, kC1 = 0x2d2020, kC2 = 0x2d2024;

class ShooterMath : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};

    // The argument and the result share f1, so x is gone after the run; r3 matters only to the
    // scaling routine, as its exponent step.
    float call_f(uint32_t fn, float x, uint32_t r3 = 0) {
        bed.ctx()->f[1] = x;
        bed.ctx()->r[3] = r3;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->f[1];
    }
    uint32_t bits(uint32_t fn, float x, uint32_t r3 = 0) { return bits_from_f32(call_f(fn, x, r3)); }
};

TEST_F(ShooterMath, LdexpfRewritesTheExponentField) {
    struct Case {
        float x;
        int32_t n;
        uint32_t want;
    } const cases[] = {
        {0.0f, 5, 0x00000000u},     // positive zero unchanged
        {1.0f, 1, 0x40000000u},     // 2.0
        {1.0f, 200, 0x23800000u},   // 127 + 200 wraps to 71: 2^-56
        {-0.0f, 1, 0x80800000u},    // -0 has exponent field 0: -2^-126
        {-3.0f, -1, 0xbfc00000u},   // -1.5, fraction kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(bits(kLdexpf, c.x, static_cast<uint32_t>(c.n)), c.want) << c.x << " " << c.n;
    // The expected power is the wrapped one, since std::ldexp(1.0f, 200) would overflow to
    // infinity.
    EXPECT_EQ(call_f(kLdexpf, 1.0f, 200), std::ldexp(1.0f, -56));
}

TEST_F(ShooterMath, ReciprocalSquareRootRefinesWithImageConstants) {
    bed.guest().poke_f32(kC1, 2.75f);
    bed.guest().poke_f32(kC2, 0.625f);
    // Takes 0.5 as the first estimate for 4, so 4 * 0.5^2 = 1 and the result is 0.546875. The
    // unusual constants keep it away from the true 0.5, which proves that both are read from
    // memory.
    EXPECT_EQ(call_f(kRsqrt, 4.0f), (2.75f - 1.0f) * 0.5f * 0.625f);
    EXPECT_TRUE(std::isnan(call_f(kRsqrt, 0.0f)));
    EXPECT_TRUE(std::isnan(call_f(kRsqrt, -1.0f)));
    EXPECT_TRUE(std::isnan(call_f(kRsqrt, -INFINITY)));
    // With the usual constants, an x whose refinement 1.5 - x * y0^2 gives a
    // different last bit when x * y0^2 is rounded first (0x3e3504f2): the
    // refinement is a single multiply-add.
    bed.guest().poke_f32(kC1, 1.5f);
    bed.guest().poke_f32(kC2, 0.5f);
    EXPECT_EQ(bits(kRsqrt, f32_from_bits(0x40000002u)), 0x3e3504f1u);
}

TEST_F(ShooterMath, SineAndCosineFollowDoublePrecision) {
    const double pi = std::numbers::pi;
    // Entries 0 to 2 reduce the angle, 3 to 7 are the cosine polynomial from its highest power
    // down, and 8 to 10 the sine's, whose leading factor of 1 is implicit.
    const float table[11] = {static_cast<float>(2 / pi), 12582912.0f, static_cast<float>(pi / 2),
                             1.0f / 40320, -1.0f / 720, 1.0f / 24, -0.5f, 1.0f,
                             -1.0f / 5040, 1.0f / 120, -1.0f / 6};
    for (uint32_t i = 0; i < 11; ++i) bed.guest().poke_f32(kTable + 4 * i, table[i]);
    double worst = 0;
    for (int i = -4000; i <= 4000; ++i) {
        const float x = static_cast<float>(2 * pi * i / 4000);
        worst = std::max(worst, std::fabs(call_f(kSinf, x) - std::sin(static_cast<double>(x))));
        worst = std::max(worst, std::fabs(call_f(kCosf, x) - std::cos(static_cast<double>(x))));
    }
    // The quadrant edges, where the reduction changes its quarter turn.
    for (int q = -4; q <= 4; ++q)
        for (float d : {-1e-4f, 0.0f, 1e-4f}) {
            // Odd q puts x * 2/pi halfway between two integers, so the small offsets land on
            // either side of the switch.
            const float x = static_cast<float>(q * pi / 4) + d;
            worst = std::max(worst, std::fabs(call_f(kSinf, x) - std::sin(static_cast<double>(x))));
            worst = std::max(worst, std::fabs(call_f(kCosf, x) - std::cos(static_cast<double>(x))));
        }
    EXPECT_LT(worst, 1e-6);
    // Bit for bit, the steps as the guest rounds them: one rounding per
    // operation, one per fused step.
    auto stepwise = [&](float x, uint32_t offset) {
        // Adding 1.5 * 2^23 leaves no fraction bits, so the sum rounds to a whole number of
        // quarter turns. For x = 3, p is about 1.91, k is 2 and r is 3 - pi.
        const float p = table[0] * x, s = table[1] + p;
        // The added constant is a multiple of 4, so the low two bits are the quarter turn, even
        // for negative x; offset 1 turns sine into cosine.
        const uint32_t q = static_cast<uint32_t>(static_cast<int32_t>(s)) + offset;
        const float k = s - table[1];
        const float r = -std::fmaf(k, table[2], -x), r2 = r * r;
        float result;
        if (q & 1u) {
            float t = table[3];
            for (int i = 4; i <= 6; ++i) t = std::fmaf(t, r2, table[i]);
            result = std::fmaf(t, r2, table[7]);
        } else {
            const float t = std::fmaf(std::fmaf(r2, table[8], table[9]), r2, table[10]);
            const float w = r2 * t;
            result = std::fmaf(w, r, r);
        }
        return (q & 2u) ? -result : result;
    };
    int differing = 0;
    for (int i = -4000; i <= 4000; ++i) {
        const float x = static_cast<float>(2 * pi * i / 4000);
        differing += bits(kSinf, x) != bits_from_f32(stepwise(x, 0));
        differing += bits(kCosf, x) != bits_from_f32(stepwise(x, 1));
    }
    EXPECT_EQ(differing, 0);
    EXPECT_TRUE(std::isnan(call_f(kSinf, NAN)));
    EXPECT_TRUE(std::isnan(call_f(kCosf, NAN)));
}

}  // namespace
