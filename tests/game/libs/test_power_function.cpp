// frexpf, ldexpf, reducef, pow_errf and powf. The image's constants are
// planted as the method needs them (A1(k) = 2^(−(k−1)/16), the natural-log
// series in s = 2(g − a)/(g + a), and the series of 2^w − 1), so powf is a
// power function and can be held against double precision.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "kernel_contract.h"
#include "support/math_constants.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kFrexpf = 0x172c24, kLdexpf = 0x172c54, kReducef = 0x172738, kPowErrf = 0x172794,
                   kPowf = 0x172804, kError = 0x181190, kEp = 0x500000;
constexpr float kOv = math_image::kPowOverflow;

class PowerFunction : public ::testing::Test {
protected:
    void SetUp() override {
        math_image::plant_power(bed.guest());
    }
    float call1(uint32_t fn, float a, uint32_t r3 = kEp, float b = 0) {
        PPCContext* c = bed.ctx();
        c->f[1] = a;
        c->f[2] = b;
        c->r[3] = r3;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return c->f[1];
    }
    float powf(float x, float y) { return call1(kPowf, x, 0, y); }
    TranslatedBed bed;
};

}  // namespace

TEST_F(PowerFunction, FrexpfAndLdexpf) {
    const float inf = std::numeric_limits<float>::infinity();
    bed.guest().poke32(kEp, 77);
    EXPECT_EQ(bits(call1(kFrexpf, 0.0f)), 0u);
    EXPECT_EQ(bed.guest().peek32(kEp), 77u);
    struct Case {
        float x;
        uint32_t mantissa_bits;
        int32_t exponent;
    } cases[] = {{-0.0f, bits(-0.5f), -126}, {1.0f, bits(0.5f), 1}, {inf, bits(0.5f), 129}, {-inf, bits(-0.5f), 129}};
    for (const Case& k : cases) {
        EXPECT_EQ(bits(call1(kFrexpf, k.x)), k.mantissa_bits) << k.x;
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kEp)), k.exponent) << k.x;
    }
    // Both leave cr0 as a signed compare of x's bits with 0, its SO bit
    // copied from XER's (and no other XER bit taken).
    for (uint32_t fn : {kFrexpf, kLdexpf}) {
        for (const uint32_t xer : {0u, 0x80000008u})
            for (const auto& [x, cr0] : {std::pair{0.0f, 0x2u}, std::pair{-0.0f, 0x8u}, std::pair{1.5f, 0x4u}}) {
                bed.ctx()->cr = 0x0abcdef0u;
                bed.ctx()->xer = xer;
                call1(fn, x, fn == kFrexpf ? kEp : 1);
                EXPECT_EQ(bed.ctx()->cr, ((cr0 | xer >> 31) << 28) | 0x0abcdef0u) << x << " xer " << std::hex << xer;
            }
    }
    EXPECT_EQ(call1(kLdexpf, 1.0f, 3), 8.0f);
    EXPECT_EQ(call1(kLdexpf, 1.0f, 128), inf);
    EXPECT_EQ(bits(call1(kLdexpf, 0.0f, 40)), 0u);
    EXPECT_EQ(bits(call1(kLdexpf, -0.0f, 300)), 0x80000000u | ((300u & 255u) << 23));
}

TEST_F(PowerFunction, ReducefTruncatesToSixteenths) {
    EXPECT_EQ(call1(kReducef, 1.99f), 1.9375f);
    EXPECT_EQ(bed.ctx()->r[3], bed.ctx()->r[1] - 24 + 8) << "r3 points at the frame's scratch word";
    EXPECT_EQ(call1(kReducef, -1.99f), -1.9375f);
    EXPECT_EQ(call1(kReducef, 0.0625f), 0.0625f);
    EXPECT_EQ(call1(kReducef, 0.06f), 0.0f);
    EXPECT_EQ(bed.ctx()->r[12], 0x170000u);  // below 2^-4 r12 holds the exponent bound
    EXPECT_EQ(call1(kReducef, -1e-30f), 0.0f);
    EXPECT_EQ(call1(kReducef, 524288.5f), 524288.5f);
    // r4 holds 19 minus the unbiased exponent; at 1 the lowest mantissa
    // bit, a 32nd at 2^18, is still cut. r11 holds the cutting mask, or the
    // unbiased exponent where nothing is cut. cr0 is a signed compare of r4
    // with 0, the other fields left as they were.
    for (const auto& [x, reduced, shift, r11, cr0] :
         {std::tuple{1.99f, 1.9375f, 19u, 0xfff80000u, 0x4u},
          std::tuple{262144.03125f, 262144.0f, 1u, 0xfffffffeu, 0x4u}, std::tuple{524288.5f, 524288.5f, 0u, 19u, 0x2u},
          std::tuple{1048576.5f, 1048576.5f, 0xffffffffu, 20u, 0x8u}}) {
        bed.ctx()->cr = 0x0abcdef0u;
        bed.ctx()->xer = 0;
        EXPECT_EQ(call1(kReducef, x), reduced) << x;
        EXPECT_EQ(bed.ctx()->r[4], shift) << x;
        EXPECT_EQ(bed.ctx()->r[11], r11) << x;
        EXPECT_EQ(bed.ctx()->cr, (cr0 << 28) | 0x0abcdef0u) << x;
    }
    // The carry of 19 minus the unbiased exponent, taken unsigned.
    for (const auto& [x, carry] : {std::pair{524288.5f, true}, std::pair{1048576.0f, false}, std::pair{1.5f, true},
                                   std::pair{0.06f, false}}) {
        bed.ctx()->xer = carry ? 0 : game::kXerCa;
        call1(kReducef, x);
        EXPECT_EQ(bed.ctx()->xer, carry ? game::kXerCa : 0u) << x;
    }
}

TEST_F(PowerFunction, PowErrfReportsAndReturnsItsValue) {
    EXPECT_EQ(call1(kPowErrf, 3.5f, 1), 3.5f);
    EXPECT_EQ(bed.guest().peek32(kError), 1u);
    EXPECT_EQ(bed.ctx()->r[10], 1u) << "the error word's value stays in r10";
    EXPECT_EQ(bed.ctx()->r[11], 0x180000u) << "and the error word's page in r11";
    EXPECT_EQ(call1(kPowErrf, -2.0f, 7), -2.0f);
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    EXPECT_EQ(bed.printed(), "pow: domain\npow: range\n");
    // The message goes out as a call without float arguments: CR bit 6 is
    // left clear, whatever the caller had there.
    bed.ctx()->cr |= tessel::kCrFloatArgs;
    call1(kPowErrf, 1.0f, 1);
    EXPECT_EQ(bed.ctx()->cr & tessel::kCrFloatArgs, 0u);
    // The value comes back from where it was kept across the message, not
    // from f1 as the print left it.
    bed.site(0x727c0, [](PPCContext* c) {
        c->f[1] = 99.0f;
        return 0u;
    });
    EXPECT_EQ(call1(kPowErrf, 0.25f, 1), 0.25f);
}

TEST_F(PowerFunction, PowfPathsAndTheErrorWord) {
    bed.guest().poke32(kError, 0xABCD);
    bed.clear_log();
    EXPECT_EQ(bits(powf(0.0f, 2.0f)), 0u);  // x = Z, y > Z: x itself, nothing called
    EXPECT_TRUE(bed.log().empty());  // no callee, no selector
    EXPECT_NEAR(powf(-2.0f, 3.0f), -8.0f, 1e-5);  // odd y: negated power of −x
    bed.guest().poke32(kEp, 0x5EED);
    EXPECT_NEAR(call1(kPowf, -2.0f, kEp, 3.0f), -8.0f, 1e-5);
    EXPECT_EQ(bed.guest().peek32(kEp), 0x5EEDu) << "the parity test's integer part stays in powf's frame";
    EXPECT_NEAR(powf(-2.0f, 2.0f), 4.0f, 1e-5);   // even y
    EXPECT_NEAR(powf(2.0f, 0.5f), std::sqrt(2.0f), 1e-6);
    EXPECT_EQ(bed.guest().peek32(kError), 0xABCDu);  // untouched on every normal path
    EXPECT_EQ(bed.printed(), "");

    EXPECT_EQ(powf(-2.0f, 0.5f), 0.0f);  // fails the parity test: domain error
    EXPECT_EQ(bed.guest().peek32(kError), 1u);
    // x = Z with y not above it, y = Z included: a domain error.
    for (float y : {-1.0f, 0.0f}) {
        bed.guest().poke32(kError, 0);
        EXPECT_EQ(powf(0.0f, y), 0.0f) << y;
        EXPECT_EQ(bed.guest().peek32(kError), 1u) << y;
    }
    EXPECT_EQ(powf(10.0f, 60.0f), kOv);
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    EXPECT_EQ(powf(-10.0f, 61.0f), -kOv);
    bed.guest().poke32(kError, 0);
    EXPECT_EQ(powf(10.0f, -60.0f), 0.0f);
    EXPECT_EQ(bed.guest().peek32(kError), 2u);
    // A logarithm of exactly SMALL (2^-149) is still in range: no underflow
    // is reported and the power is rebuilt (its exponent field wrapping as
    // ldexpf's does).
    for (const auto& [x, y] : {std::pair{2.0f, -149.0f}, std::pair{0.5f, 149.0f}}) {
        bed.guest().poke32(kError, 0);
        EXPECT_EQ(bits(powf(x, y)), 0x75000000u) << x << "^" << y;
        EXPECT_EQ(bed.guest().peek32(kError), 0u) << x << "^" << y;
    }

    // The kind pow_errf is called with: 1 domain, 3 overflow, 4 underflow.
    bed.log_rows();
    for (const auto& [x, y, kind] : {std::tuple{-2.0f, 0.5f, 1u}, std::tuple{10.0f, 60.0f, 3u},
                                     std::tuple{-10.0f, 61.0f, 3u}, std::tuple{10.0f, -60.0f, 4u}}) {
        bed.clear_log();
        powf(x, y);
        const auto errs = bed.calls_to(kPowErrf);
        ASSERT_EQ(errs.size(), 1u) << x << "^" << y;
        EXPECT_EQ(errs[0].r(3), kind) << x << "^" << y;
    }
    // In range, the power's exponent goes to ldexpf through powf's frame
    // word at +16, over the exponent frexpf left there.
    bed.clear_log();
    EXPECT_NEAR(powf(2.0f, 3.0f), 8.0f, 1e-5);
    const auto rebuilds = bed.calls_to(kLdexpf);
    ASSERT_EQ(rebuilds.size(), 1u);
    EXPECT_EQ(bed.guest().peek32(bed.ctx()->r[1] - 72 + 16), rebuilds[0].r(3));
    EXPECT_NE(rebuilds[0].r(3), 2u) << "frexpf's exponent of 2";
}

// The power is rebuilt as A1(pp + 1) · 2^mp with mp = ⌊16t / 16⌋ + 1 for a
// logarithm t ≥ 0 and the truncated quotient below 0: at t = 0 that is 2^1
// times A1(17), not 2^0 times A1(1).
TEST_F(PowerFunction, PowfSplitsTheLogarithmAtZeroIntoTheUpperPower) {
    bed.log_rows();
    const struct {
        float x, y, want;
        int32_t mp;
    } cases[] = {{2.0f, 0.0f, 1.0f, 1}, {2.0f, 3.0f, 8.0f, 4}, {2.0f, -1.0f, 0.5f, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y);
        bed.clear_log();
        EXPECT_NEAR(powf(c.x, c.y), c.want, 1e-6);
        const auto rebuilds = bed.calls_to(kLdexpf);
        ASSERT_EQ(rebuilds.size(), 1u);
        EXPECT_EQ(static_cast<int32_t>(rebuilds[0].r(3)), c.mp);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(bed.ctx()->r[1] - 72 + 16)), c.mp);
    }
}

// A mantissa exactly at a searched entry A1(p) (odd p) lies in the
// interval below it, so the logarithm splits as u1 = -p/16 and u2 = +1/16;
// the interval above would give -(p - 2)/16 and -1/16. With y = 1 the
// reduction's second input is u2 itself, and x^1 is x.
TEST_F(PowerFunction, PowfAtATableEntryTakesTheIntervalBelowIt) {
    bed.log_rows();
    for (uint32_t p = 3; p <= 15; p += 2) {
        const float x = bed.guest().peek_f32(0x172b5c + 4 * (p - 1));
        bed.clear_log();
        EXPECT_EQ(bits(powf(x, 1.0f)), bits(x)) << "A1(" << p << ")";
        const auto reductions = bed.calls_to(kReducef);
        ASSERT_GE(reductions.size(), 2u);
        EXPECT_NEAR(reductions[1].f1, 1.0f / 16.0f, 1e-6f) << "u2 at A1(" << p << ")";
    }
}

TEST_F(PowerFunction, PowfIsAPowerFunctionOnASeededGrid) {
    Values v(2024);
    for (int i = 0; i < 300; ++i) {
        const float x = std::fabs(v.next()) * 4.0f + 1e-3f;
        const float y = v.next() * 3.0f;
        const double want = std::pow(static_cast<double>(x), static_cast<double>(y));
        const float got = powf(x, y);
        EXPECT_NEAR(got / want, 1.0, 2e-6) << x << "^" << y;
    }
}

TEST_F(PowerFunction, PowfFusesItsLastStep) {
    // Inputs whose result moves by one unit when the final b + (q·w2)·b is
    // rounded in two steps: the fused step is held bit for bit.
    const struct {
        uint32_t x, y, want;
    } cases[] = {
        {0x41106277, 0x4013ade2, 0x43202b0f},  // 9.024039 ^ 2.307488
        {0x4015e392, 0x40c88f32, 0x434f33eb},  // 2.342015 ^ 6.267480
        {0x4168325f, 0xc0ece4e8, 0x312c827d},  // 14.512298 ^ -7.402943
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(powf(std::bit_cast<float>(c.x), std::bit_cast<float>(c.y))), c.want) << std::hex << c.x << " " << c.y;
}

TEST_F(PowerFunction, PowfFusesTheLogarithmsCorrection) {
    // Inputs whose result moves by one unit when the series' correction
    // r·K + r is rounded in two steps: that step is fused too.
    const struct {
        uint32_t x, y, want;
    } cases[] = {
        {0x40c75441, 0x41adb28a, 0x5c1d6fab},  // 6.229035 ^ 21.712177
        {0x41980b58, 0x416aa358, 0x5e9dc05c},  // 19.005539 ^ 14.664879
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(powf(std::bit_cast<float>(c.x), std::bit_cast<float>(c.y))), c.want) << std::hex << c.x << " " << c.y;
}
