// The sine, cosine and square-root kernels, bit for bit, with their
// register contracts and the estimate they build on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel_contract.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kTable = 0x180fb8;
constexpr uint32_t kK0 = 0x14ad00, kZ = 0x14ad04, kK8 = 0x14ad08, kK12 = 0x14ad0c;
// 2/pi, the rounding constant 1.5 x 2^23 (the sum's low bits are the
// quadrant, the difference the nearest multiple, so the reduced angle spans
// up to pi/4 and both polynomials count), pi/2, then the coefficients.
constexpr float kT[11] = {0.63661975f, 12582912.0f, 1.5707964f, 2.4e-5f, -1.38e-3f, 4.16e-2f, -0.5f, 1.0f,
                          -1.95e-4f,   8.33e-3f, -0.16666667f};

float f32(uint32_t b) { return f32_from_bits(b); }

class ScalarKernels : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        for (uint32_t i = 0; i < 11; ++i) bed.guest().poke_f32(kTable + 4 * i, kT[i]);
        bed.guest().poke_f32(kK0, 3.0f);
        bed.guest().poke_f32(kZ, 0.0f);
        bed.guest().poke_f32(kK8, 0.5f);
        bed.guest().poke_f32(kK12, 1.0f);
    }
    PPCContext fresh() {
        PPCContext c = *bed.ctx();
        scramble(c, values);
        return c;
    }
    TranslatedBed bed;
    Values values{99};
};

// The reference of the even polynomial on r, into a copy of the context.
void even_reference(PPCContext& w, float r) {
    const float u = r * r;
    float h = fma(u, kT[3], kT[4]);
    h = fma(u, h, kT[5]);
    h = fma(u, h, kT[6]);
    w.f[4] = h;
    w.f[3] = kT[7];
    w.f[1] = fma(u, h, kT[7]);
}

// The reference of the shared sine/cosine body, into a copy of the context.
void sincos_reference(PPCContext& w, float x, uint32_t q0) {
    w.r[4] = kTable;
    const float t = kT[0] * x;
    const float s = kT[1] + t;
    const int32_t n = ppc_fctiwz(s);
    const float k = s - kT[1];
    const float r = ppc_fnms_single(k, kT[2], x);
    w.r[0] = static_cast<uint32_t>(n);
    w.r[3] = static_cast<uint32_t>(n) + q0;
    w.cr = (w.cr & ~0xfu) | (w.r[3] & 0xfu);
    w.f[5] = kT[2];
    w.f[6] = kT[1];
    w.f[2] = t;
    if (w.r[3] & 1) {
        even_reference(w, r);
    } else {
        const float u = r * r;
        float p = fma(u, kT[8], kT[9]);
        p = fma(p, u, kT[10]);
        p = u * p;
        w.f[4] = u;
        w.f[2] = p;
        w.f[3] = kT[10];
        w.f[1] = fma(p, r, r);
    }
    if (w.r[3] & 2) w.f[1] = -w.f[1];
}

}  // namespace

TEST(Estimate, ValuesAndSpecialCases) {
    EXPECT_EQ(ppc_rsqrte(4.0f), 0.5f);
    EXPECT_EQ(bits(ppc_rsqrte(2.0f)), bits(static_cast<float>(1.0 / std::sqrt(2.0))));
    struct Case {
        uint32_t in, out;
    } cases[] = {
        {0x7f800001u, 0x7fc00001u},  // a signalling NaN made quiet
        {0xffc12345u, 0xffc12345u},
        {0x7f800000u, 0x00000000u},  // +inf
        {0xff800000u, 0x7fc00000u},  // -inf
        {0x00000000u, 0x7f800000u},  // +0
        {0x80000000u, 0xff800000u},  // -0
        {0xbf800000u, 0x7fc00000u},  // -1
        {0x80000001u, 0x7fc00000u},  // negative subnormal
    };
    for (const Case& c : cases) EXPECT_EQ(bits(ppc_rsqrte(f32(c.in))), c.out) << std::hex << c.in;
    // A positive subnormal is computed, not flushed.
    EXPECT_EQ(bits(ppc_rsqrte(f32(1))), bits(static_cast<float>(1.0 / std::sqrt(static_cast<double>(f32(1))))));
}

TEST_F(ScalarKernels, SineAndCosineWithTheirRegisters) {
    struct Case {
        uint32_t addr;
        uint32_t q0;  // quadrant offset; for 0x145c0c it is passed in r3
    } entries[] = {{0x145c00, 0}, {0x145c08, 1}, {0x145c0c, 2}, {0x145c0c, 3}};
    for (const Case& e : entries) {
        // 0x1.f070e4p-1 rounds otherwise when the cosine's first step is not
        // fused; 0x1.0b2258p-4 and 0x1.f61c86p-2 when the sine's first or
        // second step is not, 0x1.4ba05cp-7 when its last (r + p*r) is not.
        for (float x : {0.3f, -1.2f, 2.9f, 5.5f, -7.25f, 0x1.f070e4p-1f, 0x1.0b2258p-4f, 0x1.f61c86p-2f,
                        0x1.4ba05cp-7f}) {
            SCOPED_TRACE(testing::Message() << std::hex << e.addr << " q0=" << e.q0 << " x=" << x);
            bed.guest().poke32(bed.ctx()->r[1], 0xDEADBEEF);
            PPCContext c = fresh();
            c.f[1] = x;
            if (e.addr == 0x145c0c) c.r[3] = e.q0;
            PPCContext want = c;
            sincos_reference(want, x, e.q0);
            invoke(c, e.addr);
            EXPECT_EQ(contract_diff(want, c), "");
            EXPECT_EQ(bed.guest().peek32(c.r[1]), c.r[0]);  // the scratch word
        }
    }
    // q0 = 2 and 3 negate the sine and the cosine of the same angle.
    PPCContext s = fresh(), n = fresh();
    s.f[1] = n.f[1] = 0.7f;
    invoke(s, 0x145c00);
    n.r[3] = 2;
    invoke(n, 0x145c0c);
    EXPECT_EQ(n.f[1], -s.f[1]);
}

// The even polynomial's own entry: r in f1, the table at r4, and cr7's EQ
// bit negating the result. 0x1.99f958p-4 rounds otherwise when the third
// step is not fused.
TEST_F(ScalarKernels, EvenPolynomialEntry) {
    for (uint32_t cr7 : {0x0u, 0x2u, 0xdu})
        for (float r : {0.3f, -0.7f, 0x1.99f958p-4f}) {
            SCOPED_TRACE(testing::Message() << "cr7=" << cr7 << " r=" << r);
            PPCContext c = fresh();
            c.f[1] = r;
            c.r[4] = kTable;
            c.cr = (c.cr & ~0xfu) | cr7;
            PPCContext want = c;
            even_reference(want, r);
            if (cr7 & 2) want.f[1] = -want.f[1];
            invoke(c, 0x145c74);
            EXPECT_EQ(contract_diff(want, c), "");
        }
}

TEST_F(ScalarKernels, NanAndSaturatingAngles) {
    PPCContext c = fresh();
    c.f[1] = std::numeric_limits<float>::quiet_NaN();
    invoke(c, 0x145c08);
    EXPECT_EQ(c.r[0], 0x80000000u);
    EXPECT_EQ(c.r[3], 0x80000001u);
    EXPECT_EQ(c.cr & 0xfu, 1u);
    EXPECT_TRUE(std::isnan(c.f[1]));

    c = fresh();
    c.f[1] = 1e30f;
    PPCContext want = c;
    sincos_reference(want, 1e30f, 0);
    invoke(c, 0x145c00);
    EXPECT_EQ(c.r[0], 0x7fffffffu);
    EXPECT_EQ(contract_diff(want, c), "");
}

TEST_F(ScalarKernels, SquareRootEntriesBitForBit) {
    // The first step moves the estimate of 0x1.19c78cp+0, so each later
    // step's residual must come from the refined value.
    for (float x : {2.0f, 0.37f, 1234.5f, 1e-20f, 0x1.19c78cp+0f}) {
        SCOPED_TRACE(x);
        const float k0 = 3.0f, k8 = 0.5f, k12 = 1.0f;
        const float y0 = ppc_rsqrte(x);
        auto step = [&](float y, float& f4, float& f5) {
            f5 = ppc_fnms_single(x, y * y, k0);
            f4 = f5 * y;
            return f4 * k8;
        };
        // Reciprocal square roots: r3, f4..f7 and f1 change; f0 and CR never.
        for (int steps : {1, 2}) {
            PPCContext c = fresh();
            c.f[1] = x;
            PPCContext want = c;
            float f4 = 0, f5 = 0;
            float y = step(y0, f4, f5);
            if (steps == 2) y = step(y, f4, f5);
            want.r[3] = 0x150000;
            want.f[1] = y;
            want.f[4] = f4;
            want.f[5] = f5;
            want.f[6] = k0;
            want.f[7] = k8;
            invoke(c, steps == 1 ? 0x14abe8 : 0x14ac10);
            EXPECT_EQ(contract_diff(want, c), "");
        }
        const uint32_t cr0 = 0x80000000u;  // Z (0) < x
        // No step.
        PPCContext c = fresh();
        c.f[1] = x;
        PPCContext want = c;
        want.r[3] = 0x150000;
        want.f[0] = 0;
        want.cr = (want.cr & 0x0fffffffu) | cr0;
        want.f[4] = y0;
        want.f[1] = x * y0;
        invoke(c, 0x14ac48);
        EXPECT_EQ(contract_diff(want, c), "");
        // One step: f3 untouched.
        c = fresh();
        c.f[1] = x;
        want = c;
        float f4 = 0, f5 = 0;
        const float y1 = step(y0, f4, f5);
        want.r[3] = 0x150000;
        want.f[0] = 0;
        want.cr = (want.cr & 0x0fffffffu) | cr0;
        want.f[4] = y1;
        want.f[5] = f5;
        want.f[6] = k0;
        want.f[7] = k8;
        want.f[1] = x * y1;
        invoke(c, 0x14ac64);
        EXPECT_EQ(contract_diff(want, c), "");
        // Two steps and the correction: f3 = K12.
        c = fresh();
        c.f[1] = x;
        want = c;
        float g4 = 0, g5 = 0;
        const float z1 = step(y0, g4, g5);
        const float y2 = step(z1, g4, g5);
        const float s = x * y2;
        const float t = ppc_fnms_single(y2, s, k12);
        want.r[3] = 0x150000;
        want.f[0] = 0;
        want.cr = (want.cr & 0x0fffffffu) | cr0;
        want.f[3] = k12;
        want.f[4] = t * s;
        want.f[5] = s;
        want.f[6] = k0;
        want.f[7] = k8;
        want.f[1] = fma(k8, t * s, s);
        invoke(c, 0x14aca0);
        EXPECT_EQ(contract_diff(want, c), "");
    }
}

TEST_F(ScalarKernels, SquareRootOfZReturnsItUntouched) {
    bed.guest().poke_f32(kZ, 2.5f);
    for (uint32_t addr : {0x14ac48u, 0x14ac64u, 0x14aca0u}) {
        PPCContext c = fresh();
        c.f[1] = 2.5f;
        PPCContext want = c;
        want.r[3] = 0x150000;
        want.f[0] = 2.5f;
        want.cr = (want.cr & 0x0fffffffu) | 0x20000000u;
        invoke(c, addr);
        EXPECT_EQ(contract_diff(want, c), "") << std::hex << addr;
    }
    // A NaN compares unordered and goes on to a NaN.
    PPCContext c = fresh();
    c.f[1] = std::numeric_limits<float>::quiet_NaN();
    invoke(c, 0x14ac48);
    EXPECT_EQ(c.cr >> 28, 1u);
    EXPECT_TRUE(std::isnan(c.f[1]));
}
