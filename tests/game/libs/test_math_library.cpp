// modff, fmodf, atanf, atan2f, asinf and tanf on planted image constants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "game/libs/libs.h"
#include "kernel_contract.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kModff = 0x1726e0, kFmodf = 0x17267c, kAtanf = 0x172518, kAtan2f = 0x172434,
                   kAsinf = 0x1721dc, kTanf = 0x172c7c, kError = 0x181190;
constexpr uint32_t kIp = 0x500000;

class MathLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        TestGuest& g = bed.guest();
        g.poke_f32(0x172734, 0.0f);  // modff's result for huge values
        g.poke_f32(0x1726dc, 0.0f);  // fmodf's y constant
        // atanf: 0, 1, tan(3pi/8)-ish threshold, 1, small-z threshold, pi/4, ...
        g.poke_f32(0x172658, 0.0f);
        g.poke_f32(0x17265c, 0.41421356f);
        g.poke_f32(0x172660, 2.4142137f);
        g.poke_f32(0x172664, 1.0f);
        g.poke_f32(0x172668, 1e-8f);
        const float p[5] = {8.05374449538e-2f, -1.38776856032e-1f, 1.99777106478e-1f, -3.33329491539e-1f, 1.0f};
        for (uint32_t i = 0; i < 5; ++i) g.poke_f32(0x172644 + 4 * i, p[i]);
        g.poke_f32(0x17266c, 0.78539816f);
        g.poke_f32(0x172670, -0.78539816f);
        g.poke_f32(0x172674, 1.5707964f);
        g.poke_f32(0x172678, -1.5707964f);
        // atan2f
        g.poke_f32(0x172508, 0.0f);
        g.poke_f32(0x17250c, -1.5707964f);
        g.poke_f32(0x172510, 1.5707964f);
        g.poke_f32(0x172514, 3.1415927f);
        // asinf: S0..S6
        const float s[7] = {0.0f, 0.5f, 1e-4f, 0.625f, 1.0f, 2.0f, 1.5707964f};
        for (uint32_t i = 0; i < 7; ++i) g.poke_f32(0x1723e8 + 4 * i, s[i]);
        g.poke_f32(0x172430, 12.5f);
        g.poke_string(0x172404, "asinf: domain %g\n");
        // tanf
        const float t[14] = {0.0f, 0.7853982f, 0.4f, 1.2732395f, 0.63661975f, 100.0f, 8388608.0f,
                             0.5f, 1.0f,       0.25f, 1.5707964f, 1e-4f, 1e-30f, 50.0f};
        for (uint32_t i = 0; i < 14; ++i) g.poke_f32(0x172ee4 + 4 * i, t[i]);
        const float nd[5] = {-0.1f, 1.0f, 0.01f, -0.4f, 1.0f};  // N0, N1, D0..D2
        for (uint32_t i = 0; i < 5; ++i) g.poke_f32(0x172ed0 + 4 * i, nd[i]);
    }
    // Distinct asinf coefficients: C at 0x1723b4, D at 0x1723c0, A at 0x1723cc, B at 0x1723d8.
    static constexpr float C[3] = {0.1f, 0.2f, 0.3f}, D[3] = {0.4f, 0.5f, 0.6f}, A[3] = {0.7f, 0.8f, 0.9f},
                           B[4] = {1.1f, 1.2f, 1.3f, 1.4f};
    void plant_asinf_coefficients() {
        TestGuest& g = bed.guest();
        for (uint32_t i = 0; i < 3; ++i) {
            g.poke_f32(0x1723b4 + 4 * i, C[i]);
            g.poke_f32(0x1723c0 + 4 * i, D[i]);
            g.poke_f32(0x1723cc + 4 * i, A[i]);
        }
        for (uint32_t i = 0; i < 4; ++i) g.poke_f32(0x1723d8 + 4 * i, B[i]);
    }
    float run1(uint32_t fn, float a, float b = 0, uint32_t r3 = kIp) {
        PPCContext* c = bed.ctx();
        c->f[1] = a;
        c->f[2] = b;
        c->r[3] = r3;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return c->f[1];
    }
    TranslatedBed bed;
};

}  // namespace

TEST_F(MathLibrary, ModffSplitsOnTheExponentBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        uint32_t ip_bits;
        float result;
        bool carry;  // XER CA: the exponent at most 150
        uint32_t r4, r5;  // the scratch registers as the guest leaves them
        uint32_t cr0;     // 150 - exponent against 0: 8 below, 4 above, 2 equal
        uint32_t r6;      // the fraction mask, where one is made
    } cases[] = {
        {-0.75f, 0x00000000u, -0.75f, true, 0, bits(-0.75f), 4, 0x6666},  // +0 whatever the sign
        {-2.5f, bits(-2.0f), -0.5f, true, 22, bits(-2.0f), 4, 0xffc00000u},
        {1.5f, bits(1.0f), 0.5f, true, 23, bits(1.0f), 4, 0xff800000u},
        {8388609.0f, bits(8388609.0f), 0.0f, true, 0x170000, bits(8388609.0f), 2, 0x6666},
        {16777218.0f, bits(16777218.0f), 0.0f, false, 0x170000, bits(16777218.0f), 8, 0x6666},
        {inf, bits(inf), 0.0f, false, 0x170000, bits(inf), 8, 0x6666},
        {nan, bits(nan), 0.0f, false, 0x170000, bits(nan), 8, 0x6666},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.x);
        bed.ctx()->xer = k.carry ? 0 : tessel::game::kXerCa;
        bed.ctx()->cr = 0x0abcdef0u;
        bed.ctx()->r[6] = 0x6666;
        EXPECT_EQ(bits(run1(kModff, k.x)), bits(k.result));
        EXPECT_EQ(bed.ctx()->r[6], k.r6);
        EXPECT_EQ(bed.ctx()->cr, k.cr0 << 28 | 0x0abcdef0u);
        EXPECT_EQ(bed.guest().peek32(kIp), k.ip_bits);
        EXPECT_EQ((bed.ctx()->xer & tessel::game::kXerCa) != 0, k.carry);
        EXPECT_EQ(bed.ctx()->r[4], k.r4);
        EXPECT_EQ(bed.ctx()->r[5], k.r5);
    }
}

TEST_F(MathLibrary, FmodfUsesTheWholeRoundedQuotient) {
    EXPECT_EQ(run1(kFmodf, 7.5f, 2.0f), 1.5f);
    EXPECT_EQ(run1(kFmodf, -7.5f, 2.0f), -1.5f);
    // |x/y| >= 2^23: n is the rounded quotient itself.
    const float x = 3e7f, y = 3.0f;
    const float q = x / y;
    EXPECT_EQ(bits(run1(kFmodf, x, y)), bits(ppc_fnms_single(y, q, x)));
    // y equal to the constant comes back as it is, with no call.
    bed.clear_log();
    EXPECT_EQ(bits(run1(kFmodf, 5.0f, 0.0f)), bits(0.0f));

    // modff is called with x in f30 and y in f31, as the guest keeps them
    // across the call.
    std::vector<float> kept;
    bed.fake(kModff, [&](PPCContext* c) {
        kept = {c->f[30], c->f[31]};
        const float whole = std::trunc(c->f[1]);
        wr_f32(c, c->r[3], whole);
        c->f[1] -= whole;
    });
    EXPECT_EQ(run1(kFmodf, 7.5f, 2.0f), 1.5f);
    EXPECT_EQ(kept, (std::vector<float>{7.5f, 2.0f}));
}

// Unfolded arguments with z = x * x above its bound: the polynomial in f13
// is the fused Horner form of z, bit for bit, and x times it the result.
TEST_F(MathLibrary, AtanfPolynomialFusesEveryStep) {
    const float p[5] = {8.05374449538e-2f, -1.38776856032e-1f, 1.99777106478e-1f, -3.33329491539e-1f, 1.0f};
    for (int k = 2; k <= 4000; ++k) {
        const float x = 0.0001f * static_cast<float>(k);
        const float z = x * x;
        float want = std::fma(z, p[0], p[1]);
        for (int i = 2; i < 5; ++i) want = std::fma(z, want, p[i]);
        EXPECT_EQ(bits(run1(kAtanf, x)), bits(x * want)) << x;
        EXPECT_EQ(bits(bed.ctx()->f[13]), bits(want)) << x;
    }
}

TEST_F(MathLibrary, ArctangentsAndTheirSpecialPaths) {
    const float nan = f32_from_bits(0x7fc01234u);
    EXPECT_EQ(bits(run1(kAtanf, nan)), 0x7fc01234u);
    EXPECT_NEAR(run1(kAtanf, 0.3f), std::atan(0.3f), 1e-6);
    EXPECT_EQ(bed.ctx()->f[2], 0.3f * 0.3f) << "the square is left in f2";
    EXPECT_EQ(bed.ctx()->r[3], 0x172644u) << "and the coefficients' address in r3";
    // The polynomial leaves its last four coefficients in f12 down to f9.
    for (uint32_t i = 1; i < 5; ++i) EXPECT_EQ(bed.ctx()->f[13 - i], bed.guest().peek_f32(0x172644 + 4 * i)) << i;
    EXPECT_NEAR(run1(kAtanf, -1.0f), std::atan(-1.0f), 1e-6);
    EXPECT_NEAR(run1(kAtanf, 10.0f), std::atan(10.0f), 1e-6);
    // The fold flags are left in r4: none up to the first threshold itself,
    // the pi/4 fold just above it, the pi/2 fold above the second; the sign
    // fold only below zero (either zero and the least positive single not).
    const float first = 0.41421356f, second = 2.4142137f;
    const float least = std::numeric_limits<float>::denorm_min();
    const struct {
        float x;
        uint32_t flags;
    } folds[] = {{first, 0}, {std::nextafter(first, 1.0f), 2}, {-first, 1}, {second, 2},
                 {std::nextafter(second, 3.0f), 4}, {-10.0f, 5}, {0.0f, 0}, {-0.0f, 0}, {least, 0}, {-least, 1}};
    for (const auto& f : folds) {
        EXPECT_NEAR(run1(kAtanf, f.x), std::atan(f.x), 1e-6) << f.x;
        EXPECT_EQ(bed.ctx()->r[4], f.flags) << f.x;
    }
    EXPECT_EQ(run1(kAtan2f, 0.0f, 0.0f), 0.0f);
    // Both zero, whatever their signs: the image's zero, not the argument.
    for (const auto& [y, x] : {std::pair{-0.0f, 0.0f}, {-0.0f, -0.0f}, {0.0f, -0.0f}})
        EXPECT_EQ(bits(run1(kAtan2f, y, x)), 0u) << std::signbit(y) << std::signbit(x);
    // The sum is its own: an f13 the caller left equal to y changes nothing.
    bed.ctx()->f[13] = 1.0f;
    EXPECT_NEAR(run1(kAtan2f, 1.0f, 1.0f), std::atan2(1.0f, 1.0f), 1e-6);
    // ⟨x + y⟩ equal to y: the stored ±π/2.
    EXPECT_EQ(run1(kAtan2f, 1e10f, 1.0f), 1.5707964f);
    EXPECT_EQ(run1(kAtan2f, -1e10f, 1.0f), -1.5707964f);
    EXPECT_NEAR(run1(kAtan2f, 1.0f, -1.0f), std::atan2(1.0f, -1.0f), 1e-6);
    // On the negative x axis y = 0 takes +pi; only y below zero takes -pi.
    EXPECT_EQ(run1(kAtan2f, 0.0f, -1.0f), 3.1415927f);
    EXPECT_EQ(run1(kAtan2f, -1e-20f, -1.0f), -3.1415927f);
    EXPECT_NEAR(run1(kAtan2f, -1.0f, -1.0f), std::atan2(-1.0f, -1.0f), 1e-6);
    EXPECT_NEAR(run1(kAtan2f, -1.0f, 2.0f), std::atan2(-1.0f, 2.0f), 1e-6);
}

// A square at the small-z threshold itself (planted as 1/16) is not above
// it: the argument comes back untouched, with no polynomial.
TEST_F(MathLibrary, AtanfAtItsSmallBoundReturnsTheArgument) {
    bed.guest().poke_f32(0x172668, 0.0625f);
    bed.ctx()->f[13] = 7.0f;
    EXPECT_EQ(bits(run1(kAtanf, 0.25f)), bits(0.25f));
    EXPECT_EQ(bed.ctx()->r[3], kIp) << "no coefficients' address";
    EXPECT_EQ(bed.ctx()->f[13], 7.0f);
    EXPECT_NE(run1(kAtanf, 0.25001f), 0.25001f) << "just above, the polynomial";
}

TEST_F(MathLibrary, AsinfDomainErrorPrintsOnceAndSetsOne) {
    bed.guest().poke32(kError, 0);
    EXPECT_EQ(run1(kAsinf, 1.0000001f), 12.5f);
    EXPECT_EQ(bed.guest().peek32(kError), 1u);
    // One message per call (how the kernel prints the float is its own affair).
    EXPECT_EQ(bed.printed().rfind("asinf: domain ", 0), 0u);
    EXPECT_EQ(bed.selectors(1, 309).size(), 1u);
    bed.guest().poke32(kError, 0);
    bed.clear_printed();
    for (float x : {0.1f, -0.55f, 0.9f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) run1(kAsinf, x);
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
    EXPECT_EQ(bed.printed(), "");
    EXPECT_TRUE(std::isnan(run1(kAsinf, std::numeric_limits<float>::quiet_NaN())));
}

TEST_F(MathLibrary, AsinfRationalAndSquareRootPathsUseTheirCoefficients) {
    plant_asinf_coefficients();
    TestGuest& g = bed.guest();
    bed.fake(tessel::game::libs::kSqrt, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
    auto three = [](float z, const float* k) { return std::fma(z, std::fma(z, k[0], k[1]), k[2]); };
    const float S1 = 0.5f, S5 = 2.0f, S6 = 1.5707964f;
    // a <= S1 (0.5) and above S2: the C/D form of z = a * a.
    const float x1 = -0.3f, z1 = x1 * x1;
    const float want1 = (three(z1, C) * x1) / three(z1, D);
    // S1 < a < S3 (0.625): the A/B form of z = x * x.
    const float x2 = 0.55f, z2 = x2 * x2;
    const float want2 = (three(z2, A) * x2) / std::fma(z2, three(z2, B), B[3]);
    // S3 <= a <= S4: the square-root form, its sign applied at the end.
    const float x3 = -0.8f, w = std::fma(0.8f, -S1, S1), s = std::sqrt(w);
    const float g3 = (three(w, C) * (S5 * s)) / three(w, D);
    const float want3 = -(S6 + g3);
    EXPECT_EQ(run1(kAsinf, x1), want1);
    EXPECT_EQ(run1(kAsinf, -S1), (three(0.25f, C) * -S1) / three(0.25f, D)) << "S1 itself takes the C/D form";
    EXPECT_EQ(run1(kAsinf, x2), want2);
    // Every step of the denominator fused: each argument rounds otherwise
    // when one of the three products is rounded on its own.
    for (const float x4 : {0x1.000d4p-1f, 0x1.000004p-1f, 0x1.00002ep-1f, 0x1.0004bcp-1f}) {
        const float z4 = x4 * x4;
        EXPECT_EQ(run1(kAsinf, x4), (three(z4, A) * x4) / std::fma(z4, three(z4, B), B[3])) << x4;
    }
    EXPECT_EQ(run1(kAsinf, x3), want3);
    {
        // S3 itself takes the square-root form.
        const float w3 = std::fma(0.625f, -S1, S1), s3 = std::sqrt(w3);
        EXPECT_EQ(run1(kAsinf, 0.625f), S6 + (three(w3, C) * (S5 * s3)) / three(w3, D)) << "S3 itself";
    }
    EXPECT_EQ(run1(kAsinf, 5e-5f), 5e-5f) << "at or below S2 the argument itself";
    EXPECT_EQ(run1(kAsinf, -1e-4f), -1e-4f) << "S2 itself";
    // The root's own threshold is S2 too: a root equal to it keeps the bare S5 * s.
    const float root = std::sqrt(0.125f);  // a = 0.75 gives w = 0.125
    g.poke_f32(0x1723f0, root);
    EXPECT_EQ(run1(kAsinf, 0.75f), S6 + S5 * root);
    // The root is taken of S1 - a * S1 in one rounding: with S1 a bit over
    // a half the product alone would round.
    const float s1 = 0x1.000002p-1f;
    ASSERT_NE(std::fma(-0.75f, s1, s1), s1 - 0.75f * s1);
    g.poke_f32(0x1723ec, s1);
    std::vector<float> roots;
    bed.fake(tessel::game::libs::kSqrt, [&](PPCContext* c) {
        roots.push_back(c->f[1]);
        c->f[1] = std::sqrt(c->f[1]);
    });
    run1(kAsinf, 0.75f);
    EXPECT_EQ(roots, std::vector<float>{std::fma(-0.75f, s1, s1)});

    // The root is taken with r31 holding the argument's sign, as the guest
    // keeps it across the call; the caller's r31 comes back.
    std::vector<uint32_t> signs;
    bed.fake(tessel::game::libs::kSqrt, [&](PPCContext* c) {
        signs.push_back(c->r[31]);
        c->f[1] = std::sqrt(c->f[1]);
    });
    for (const float x : {-0.75f, 0.75f}) {
        bed.ctx()->r[31] = 0x1234;
        run1(kAsinf, x);
        EXPECT_EQ(bed.ctx()->r[31], 0x1234u);
    }
    EXPECT_EQ(signs, (std::vector<uint32_t>{1, 0}));
}

// Both three-term polynomials of the rational forms fuse their inner step
// too: on a grid over the C/D and the A/B ranges, every result is the one of
// the fused Horner form, and the grid holds arguments where rounding the
// inner product on its own gives another result.
TEST_F(MathLibrary, AsinfNumeratorsFuseTheirInnerStep) {
    plant_asinf_coefficients();
    auto three = [](float z, const float* k) { return std::fma(z, std::fma(z, k[0], k[1]), k[2]); };
    auto loose = [](float z, const float* k) {
        const volatile float product = z * k[0];
        return std::fma(z, product + k[1], k[2]);
    };
    struct Range {
        const char* what;
        float from, to;
        bool ab;
    } ranges[] = {{"C/D form", 0.01f, 0.5f, false}, {"A/B form", 0.5001f, 0.6249f, true}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.what);
        bool shows_fusing = false;
        for (int k = 0; k <= 2000; ++k) {
            const float x = r.from + (r.to - r.from) * static_cast<float>(k) / 2000.0f;
            const float z = x * x;
            const float den = r.ab ? std::fma(z, three(z, B), B[3]) : three(z, D);
            const float want = ((r.ab ? three(z, A) : three(z, C)) * x) / den;
            const float other = r.ab ? (loose(z, A) * x) / den : (loose(z, C) * x) / loose(z, D);
            shows_fusing |= bits(want) != bits(other);
            EXPECT_EQ(bits(run1(kAsinf, x)), bits(want)) << x;
        }
        EXPECT_TRUE(shows_fusing);
    }
}

TEST_F(MathLibrary, TanfLimits) {
    bed.guest().poke32(kError, 0);
    bed.clear_log();
    EXPECT_EQ(run1(kTanf, 1e9f), 0.0f);  // above L
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    EXPECT_EQ(bits(run1(kTanf, -1000.0f)), bits(0.0f)) << "the stored zero, whatever the argument's sign";
    EXPECT_TRUE(bed.selectors(1, 325).empty());
    // Just above L the scaled argument still has a fraction, yet the answer
    // is the zero, not a quotient.
    bed.guest().poke32(kError, 0);
    EXPECT_EQ(bits(run1(kTanf, 101.0f)), bits(0.0f));
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    const float at_limit = run1(kTanf, 100.0f);  // L itself is not above L: still a quotient
    EXPECT_TRUE(std::isfinite(at_limit));
    EXPECT_NE(at_limit, 0.0f);
    bed.guest().poke32(kError, 0);
    const float q = run1(kTanf, 60.0f);  // above G: a quotient, and error 2
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    EXPECT_TRUE(std::isfinite(q));
    EXPECT_NE(q, 0.0f);
    EXPECT_EQ(run1(kTanf, -60.0f), -q) << "odd above G as well";
    bed.guest().poke32(kError, 0);
    const float t = run1(kTanf, 0.3f);
    EXPECT_EQ(run1(kTanf, -0.3f), -t) << "an odd function";
    run1(kTanf, -2.0f);
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
    run1(kTanf, 50.0f);  // G itself is not above G
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
    // The fraction comes from modff at and above its threshold (lowered
    // here so that one is left): the same tangent as the integer split gives.
    const float split = run1(kTanf, 2.0f);
    EXPECT_EQ(bed.ctx()->r[3], 1u) << "the integer part, through the frame's scratch word";
    bed.guest().poke_f32(0x172efc, 0.25f);
    EXPECT_EQ(run1(kTanf, 2.0f), split);
    bed.guest().poke_f32(0x172efc, 8388608.0f);
    // Past 2^23 the scaled argument is split by modff: a whole number leaves
    // no fraction, so the quotient is zero (and error 2 above G).
    bed.guest().poke_f32(0x172ef8, 1e9f);  // L raised above the argument
    EXPECT_EQ(run1(kTanf, 2e7f), 0.0f);
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    // Negated, that zero is a signed zero, not the tiny stand-in a zero
    // numerator takes only in the reciprocal octants.
    EXPECT_EQ(bits(run1(kTanf, -2e7f)), bits(-0.0f));
    // 2^23 itself is split by modff, its frame word's address left in r3
    // (the scale planted as 1 to reach it).
    bed.guest().poke_f32(0x172ef4, 1.0f);
    run1(kTanf, 8388608.0f);
    EXPECT_EQ(bed.ctx()->r[3], bed.ctx()->r[1] - 40 + 16);
}

TEST_F(MathLibrary, TanfReflectsAboveTheSecondLimitIntoTheReciprocal) {
    // Between 0.4 and pi/4 the argument is reflected to pi/4 - a and the
    // quotient turned over, so tan(a) * tan(pi/4 - a) comes out as one.
    for (float a : {0.5f, 0.7f}) {
        const float b = 0.7853982f - a;
        const float ta = run1(kTanf, a), tb = run1(kTanf, b);
        EXPECT_NEAR(ta * tb, 1.0f, 1e-6f) << a;
        EXPECT_NEAR(run1(kTanf, -a), -ta, 0.0f) << a;
    }
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
}

TEST_F(MathLibrary, TanfAboveTheFirstLimitFlipsTheSignAndTheReciprocalByTheFraction) {
    // a = 1: the scaled fraction 0.6366 lies above one half (sign flipped,
    // f = 1 - f) and then above a quarter (reciprocal flipped, f = 1/2 - f).
    const float f = 0.5f - (1.0f - 0.63661975f * 1.0f);
    const float w = 1.5707964f * f, u = w * w;
    const float num = ppc_fma_single(u, -0.1f, 1.0f) * w;
    const float den = ppc_fma_single(u, ppc_fma_single(u, 0.01f, -0.4f), 1.0f);
    struct Case {
        float x, q;
    } cases[] = {
        {1.0f, (-den) / num},  // both flags set
        {-1.0f, den / num},    // the negated argument's sign flag cancels
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.x);
        EXPECT_FLOAT_EQ(run1(kTanf, k.x), k.q);
    }
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
}

// Bit for bit: 0x1.4cc58ap-7 rounds otherwise when the numerator's step is
// not fused; 0.4, the second limit itself, is not above it and is scaled
// too.
TEST_F(MathLibrary, TanfBelowTheSecondLimitScalesTheArgumentOnly) {
    for (const float a : {0.3f, 0x1.4cc58ap-7f, 0.4f}) {
        SCOPED_TRACE(a);
        const float w = 1.2732395f * a, u = w * w;
        const float num = ppc_fma_single(u, -0.1f, 1.0f) * w;
        const float den = ppc_fma_single(u, ppc_fma_single(u, 0.01f, -0.4f), 1.0f);
        EXPECT_EQ(bits(run1(kTanf, a)), bits(num / den));
        EXPECT_EQ(bits(run1(kTanf, -a)), bits(-num / den));
    }
}

// At a pole (the scale planted as 1, so that 1.5 leaves a fraction of one
// half) the reciprocal's numerator is zero: the tiny stand-in takes its
// place, and the quotient is F2 over it.
TEST_F(MathLibrary, TanfAtAPoleDividesByTheTinyStandIn) {
    bed.guest().poke_f32(0x172ef4, 1.0f);
    EXPECT_EQ(run1(kTanf, 1.5f), 1.0f / 1e-30f);
    EXPECT_EQ(run1(kTanf, -1.5f), -1.0f / 1e-30f);
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
}

// An argument of the first limit (pi/4) itself is reduced, not scaled: the
// scaled value 0.5 leaves its whole part 0 in r3 and, above the quarter, a
// zero fraction, so the quotient is over the tiny stand-in. (The reflection
// threshold is raised past pi/4 so that scaling would give a plain tangent.)
TEST_F(MathLibrary, TanfAtTheFirstLimitTakesTheReduction) {
    bed.guest().poke_f32(0x172eec, 0.9f);
    EXPECT_EQ(run1(kTanf, 0.7853982f), 1.0f / 1e-30f);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.guest().peek32(kError), 0u);
}

// A scaled argument at the small bound itself (planted as that value) takes
// the short form: H2 times it over F2 (planted as 2).
TEST_F(MathLibrary, TanfAtItsSmallBoundTakesTheShortForm) {
    const float w = 1.2732395f * 0.3f;
    bed.guest().poke_f32(0x172f10, w);
    bed.guest().poke_f32(0x172f04, 2.0f);
    EXPECT_EQ(run1(kTanf, 0.3f), (0.4f * w) / 2.0f);
    EXPECT_EQ(run1(kTanf, -0.3f), (-(0.4f * w)) / 2.0f);
}

// A scaled fraction of exactly a quarter is not above it: no reciprocal
// (the scale planted as 1 so that 1.25 gives that fraction).
TEST_F(MathLibrary, TanfAtAFractionOfAQuarterKeepsTheQuotient) {
    bed.guest().poke_f32(0x172ef4, 1.0f);
    const float w = 1.5707964f * 0.25f, u = w * w;
    const float num = ppc_fma_single(u, -0.1f, 1.0f) * w;
    const float den = ppc_fma_single(u, ppc_fma_single(u, 0.01f, -0.4f), 1.0f);
    EXPECT_FLOAT_EQ(run1(kTanf, 1.25f), num / den);
}

TEST_F(MathLibrary, TanfHoldsTheMagnitudeInF30AcrossItsCallees) {
    bed.guest().poke_f32(0x172efc, 0.25f);  // modff splits the scaled argument
    float seen30 = 0, seen31 = 0;
    bed.fake(0x1726e0, [&](PPCContext* c) {
        seen30 = c->f[30];
        seen31 = c->f[31];
        c->f[1] = 0.1f;
    });
    bed.ctx()->f[30] = 7.0f;
    bed.ctx()->f[31] = 9.0f;
    run1(kTanf, -2.0f);
    EXPECT_EQ(seen30, 2.0f);
    EXPECT_EQ(seen31, 2.0f);
    EXPECT_EQ(bed.ctx()->f[30], 7.0f) << "restored on return";
    EXPECT_EQ(bed.ctx()->f[31], 9.0f);
}
