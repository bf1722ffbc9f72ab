// The matrix and vector-array kernels, bit for bit, with their register
// contracts: the listed registers hold the listed values, everything else
// (other registers, CR fields, LR, XER) is as the caller left it.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kernel_contract.h"
#include "runtime/diagnostic_hooks.h"
#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kM = 0x500000, kV = 0x500100, kOut = 0x500200, kA = 0x500300;

class MatrixKernels : public ::testing::Test {
protected:
    void SetUp() override { bed.sync(); }
    void plant(uint32_t addr, const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i) bed.guest().poke_f32(addr + 4 * static_cast<uint32_t>(i), v[i]);
    }
    std::vector<float> seeded(size_t n) {
        std::vector<float> v(n);
        for (float& f : v) f = values.next();
        return v;
    }
    float at(uint32_t addr) { return bed.guest().peek_f32(addr); }
    PPCContext fresh() {
        PPCContext c = *bed.ctx();
        scramble(c, values);
        return c;
    }
    // A word the provenance recorder filed.
    struct FiledWord {
        uint32_t ea, value;
        bool operator==(const FiledWord&) const = default;
    };
    // The one-vector product of m and v (planted at kM and kV) into kOut,
    // with provenance on for reads alone (the words filed below kOut) or for
    // writes alone (every word filed).
    std::vector<FiledWord> one_vector_filed(const std::vector<float>& m, const std::vector<float>& v, bool reads) {
        plant(kM, m);
        plant(kV, v);
        static std::vector<FiledWord> filed;
        filed.clear();
        tessel::diag::ProvenanceHooks hooks;
        if (reads) {
            hooks.record_read = [](uint32_t ea, uint32_t value, uint8_t, uint32_t, uint32_t, uint32_t) {
                if (ea >= kM && ea < kOut) filed.push_back({ea, value});
            };
        } else {
            hooks.record_write = [](uint32_t ea, uint32_t value, uint8_t, uint32_t, uint32_t, uint32_t) {
                filed.push_back({ea, value});
            };
        }
        tessel::diag::install_provenance(hooks);
        m2_provenance_active = !reads;
        m2_provenance_reads_active = reads;
        m2_memory_diagnostics_refresh();
        PPCContext c = fresh();
        c.r[3] = kOut;
        c.r[4] = kV;
        c.r[5] = kM;
        invoke(c, 0x13d288);
        m2_provenance_active = m2_provenance_reads_active = 0;
        m2_memory_diagnostics_refresh();
        return filed;
    }

    TranslatedBed bed;
    Values values{1234};
};

// Component j of the vector loop: fma(c(6+j), z, fma(c(3+j), y, ⟨x·c(j)⟩)).
float loop_component(const float c[9], const float v[3], int j) {
    return fma(c[6 + j], v[2], fma(c[3 + j], v[1], v[0] * c[j]));
}

}  // namespace

TEST_F(MatrixKernels, MatrixTimesVectorEntriesAndTheirRegisters) {
    struct Entry {
        uint32_t addr;
        bool column;  // M·v rather than Mᵀ·v
        uint32_t count;
    } entries[] = {{0x13d250, true, 1}, {0x13d288, false, 1}, {0x13d290, false, 3}, {0x13d294, false, 2}};
    // Also without the host's fused instruction, where the one-vector
    // entries take the step-by-step loop.
    const bool host_fma = m2_host_fma;
    for (const Entry& e : entries) {
        for (int form = 0; form < 4; ++form) {
            const bool in_place = form & 1;
            m2_host_fma = host_fma && form < 2;
            SCOPED_TRACE(testing::Message() << std::hex << e.addr << (in_place ? " in place" : "")
                                            << (m2_host_fma ? "" : " soft"));
            const std::vector<float> m = seeded(9), v = seeded(3 * e.count);
            plant(kM, m);
            plant(kV, v);
            const uint32_t out = in_place ? kV : kOut;
            PPCContext c = fresh();
            c.r[3] = out;
            c.r[4] = kV;
            c.r[5] = kM;
            if (e.addr == 0x13d294) c.r[0] = e.count;
            PPCContext want = c;
            float coef[9];
            for (int k = 0; k < 9; ++k) coef[k] = e.column ? m[(k % 3) * 3 + k / 3] : m[k];
            std::vector<float> expect;
            for (uint32_t n = 0; n < e.count; ++n)
                for (int j = 0; j < 3; ++j) expect.push_back(loop_component(coef, &v[3 * n], j));
            invoke(c, e.addr);
            m2_host_fma = host_fma;
            for (size_t i = 0; i < expect.size(); ++i)
                EXPECT_EQ(bits(at(out + 4 * static_cast<uint32_t>(i))), bits(expect[i])) << i;
            want.r[0] = e.count;
            want.ctr = 0;
            want.r[3] = out - 4 + 12 * e.count;
            want.r[4] = kV - 4 + 12 * e.count;
            for (int k = 0; k < 9; ++k) want.f[k] = coef[k];
            for (int j = 0; j < 3; ++j) want.f[9 + j] = expect[expect.size() - 3 + j];
            want.f[12] = v[3 * e.count - 1];
            want.f[13] = v[3 * e.count - 2];
            EXPECT_EQ(contract_diff(want, c), "");
        }
    }
}

// A matrix that reaches past the console's RAM takes the one-pass form
// instead of the whole-vector one: the same vector and registers.
TEST_F(MatrixKernels, OneVectorWithAMatrixAtTheRamEdgeGivesTheSameResult) {
    const uint32_t edge = M2_RAM_LIMIT - 32;
    for (uint32_t addr : {0x13d250u, 0x13d288u}) {
        SCOPED_TRACE(testing::Message() << std::hex << addr);
        const std::vector<float> m = seeded(9), v = seeded(3);
        plant(kM, m);
        plant(edge, m);
        PPCContext low = fresh();
        low.r[3] = kOut;
        low.r[4] = kV;
        low.r[5] = kM;
        PPCContext high = low;
        high.r[5] = edge;
        plant(kV, v);
        invoke(low, addr);
        std::vector<uint32_t> want;
        for (uint32_t j = 0; j < 3; ++j) want.push_back(bits(at(kOut + 4 * j)));
        plant(kOut, {0, 0, 0});
        testing::internal::CaptureStderr();
        invoke(high, addr);
        testing::internal::GetCapturedStderr();
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bits(at(kOut + 4 * j)), want[j]) << j;
        low.r[5] = edge;
        EXPECT_EQ(contract_diff(low, high), "");
    }
}

TEST_F(MatrixKernels, IdentityGivesTheVectorBack) {
    plant(kM, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    plant(kV, {1.5f, -2.25f, 3e-3f});
    for (uint32_t addr : {0x13d250u, 0x13d288u}) {
        PPCContext c = fresh();
        c.r[3] = kOut;
        c.r[4] = kV;
        c.r[5] = kM;
        invoke(c, addr);
        EXPECT_EQ(at(kOut), 1.5f);
        EXPECT_EQ(at(kOut + 4), -2.25f);
        EXPECT_EQ(at(kOut + 8), 3e-3f);
    }
}

// Products that make NaNs (infinity times zero, a NaN operand, infinities
// of opposite signs) come out as the step-by-step loop gives them, in the
// components they reach, the others untouched by them.
TEST_F(MatrixKernels, OneVectorEntriesGiveTheLoopsNaNs) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = f32_from_bits(0x7fa00001u);  // signalling: made quiet
    struct Case {
        std::vector<float> m, v;
    } cases[] = {
        {{inf, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2}},
        {{1, 2, 3, 4, nan, 6, 7, 8, 9}, {1, 2, 3}},
        {{inf, 0, 0, -inf, 0, 0, 0, 0, 1}, {1, 1, 1}},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {-nan, 2, 3}},
    };
    for (const Case& t : cases)
        for (uint32_t addr : {0x13d250u, 0x13d288u}) {
            SCOPED_TRACE(testing::Message() << std::hex << addr << " " << t.m[0] << " " << t.v[0]);
            plant(kM, t.m);
            plant(kV, t.v);
            PPCContext c = fresh();
            c.r[3] = kOut;
            c.r[4] = kV;
            c.r[5] = kM;
            float coef[9];
            for (int k = 0; k < 9; ++k) coef[k] = addr == 0x13d250u ? t.m[(k % 3) * 3 + k / 3] : t.m[k];
            invoke(c, addr);
            for (int j = 0; j < 3; ++j) {
                const float want = loop_component(coef, t.v.data(), j);
                EXPECT_EQ(bits(at(kOut + 4 * static_cast<uint32_t>(j))), bits(want)) << j;
                EXPECT_EQ(bits(c.f[9 + j]), bits(want)) << j;
            }
        }
}

// The affine product reference: rotation rows through the vector loop,
// translation with B's translation as the starting addend.
std::vector<float> affine_product(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> c(12);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c[3 * i + j] = loop_component(b.data(), &a[3 * i], j);
    for (int j = 0; j < 3; ++j)
        c[9 + j] = fma(b[6 + j], a[11], fma(b[3 + j], a[10], fma(b[j], a[9], b[9 + j])));
    return c;
}

TEST_F(MatrixKernels, AffineProductWithCAsAOrB) {
    const std::vector<float> a = seeded(12), b = seeded(12);
    const std::vector<float> want_c = affine_product(a, b);
    struct Case {
        uint32_t c;
    } cases[] = {{kOut}, {kA}, {kM}};
    // 0x13d194 is the row loop and translation step after the caller's own
    // set-up: B's rotation in f0..f8, CTR 3, the pointers one word back.
    for (const Case& k : cases) {
        for (uint32_t entry : {0x13d160u, 0x13d194u}) {
            SCOPED_TRACE(testing::Message() << std::hex << entry << " " << k.c);
            plant(kA, a);
            plant(kM, b);
            PPCContext c = fresh();
            c.r[3] = k.c;
            c.r[4] = kA;
            c.r[5] = kM;
            if (entry == 0x13d194u) {
                c.r[3] -= 4;
                c.r[4] -= 4;
                c.ctr = 3;
                for (int i = 0; i < 9; ++i) c.f[i] = b[i];
            }
            PPCContext want = c;
            invoke(c, entry);
            for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(bits(at(k.c + 4 * i)), bits(want_c[i])) << i;
            if (entry == 0x13d160u) want.r[0] = 3;
            want.ctr = 0;
            want.r[3] = k.c + 44;
            want.r[4] = kA + 44;
            want.f[0] = a[11];
            for (int i = 1; i < 9; ++i) want.f[i] = b[i];
            for (int j = 0; j < 3; ++j) want.f[9 + j] = want_c[9 + j];
            want.f[12] = a[10];
            want.f[13] = a[7];
            EXPECT_EQ(contract_diff(want, c), "");
        }
    }
}

TEST_F(MatrixKernels, PointTransformKeepsR0AndCtr) {
    const std::vector<float> m = seeded(12), p = seeded(3);
    for (uint32_t out : {kOut, kV}) {
        plant(kM, m);
        plant(kV, p);
        PPCContext c = fresh();
        c.r[3] = out;
        c.r[4] = kV;
        c.r[5] = kM;
        PPCContext want = c;
        invoke(c, 0x13d220);
        float o[3];
        for (int j = 0; j < 3; ++j) o[j] = fma(m[6 + j], p[2], fma(m[3 + j], p[1], fma(m[j], p[0], m[9 + j])));
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bits(at(out + 4 * j)), bits(o[j]));
        want.r[3] = out + 8;
        want.r[4] = kV + 8;
        want.f[0] = p[2];
        for (int i = 1; i < 9; ++i) want.f[i] = m[i];
        for (int j = 0; j < 3; ++j) want.f[9 + j] = o[j];
        want.f[12] = p[1];
        EXPECT_EQ(contract_diff(want, c), "");
    }
}

// The translation step's nine multiply-adds are each fused: with inputs
// where unfusing any one of them changes the point (checked), the kernel
// gives the fused point bit for bit.
TEST_F(MatrixKernels, PointTransformFusesEachStep) {
    // The matrix, then the point: 0.3 + 0.173 i with alternating signs,
    // moved by pick_inputs until every step shows.
    std::vector<float> in;
    for (uint32_t b : {0x3e9999a2u, 0xbf221ee3u, 0x3f04c0c5u, 0xbf51a9fcu, 0x3f7df3b6u, 0xbf951eb8u, 0x3fab4396u,
                       0xbfc16872u, 0x3fd78d50u, 0xbfedb22cu, 0x4001eb85u, 0xc00cfdf3u, 0x40181062u, 0xc02322d0u,
                       0x402e353fu})
        in.push_back(f32_from_bits(b));
    auto model_of = [](const std::vector<float>& v) -> FusedModel {
        return [v](FusedSteps& fs) {
            std::vector<float> o(3);
            for (int j = 0; j < 3; ++j) {
                const float x = fs.fma(v[j], v[12], v[9 + j], j);
                const float y = fs.fma(v[3 + j], v[13], x, 3 + j);
                o[j] = fs.fma(v[6 + j], v[14], y, 6 + j);
            }
            return o;
        };
    };
    ASSERT_TRUE(each_step_shows(model_of(in))) << testing::PrintToString(hidden_steps(model_of(in)));
    plant(kM, std::vector<float>(in.begin(), in.begin() + 12));
    plant(kV, std::vector<float>(in.begin() + 12, in.end()));
    PPCContext c = fresh();
    c.r[3] = kOut;
    c.r[4] = kV;
    c.r[5] = kM;
    invoke(c, 0x13d220);
    FusedSteps fused;
    const std::vector<float> want = model_of(in)(fused);
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bits(at(kOut + 4 * j)), bits(want[j])) << j;
}

TEST_F(MatrixKernels, VectorOperationsByR0) {
    // Operands for which each cross component's fused step differs from the
    // twice-rounded one.
    std::vector<float> a = seeded(3), b = seeded(3);
    auto cross_fused = [&](int i, int j) { return fused_differs(FusedForm::fms, a[i], b[j], b[i] * a[j]); };
    // Both of the dot product's steps show their fusing as well.
    auto dot_fused = [&] {
        return fused_differs(FusedForm::fma, a[1], b[1], b[0] * a[0]) &&
               fused_differs(FusedForm::fma, a[2], b[2], fma(a[1], b[1], b[0] * a[0]));
    };
    auto all_fused = [&] { return cross_fused(1, 2) && cross_fused(2, 0) && cross_fused(0, 1) && dot_fused(); };
    for (int tries = 0; tries < 10000 && !all_fused(); ++tries) {
        a = seeded(3);
        b = seeded(3);
    }
    ASSERT_TRUE(all_fused());
    const float dot = fma(a[2], b[2], fma(a[1], b[1], b[0] * a[0]));
    const float cross[3] = {fms(a[1], b[2], b[1] * a[2]), fms(a[2], b[0], b[2] * a[0]), fms(a[0], b[1], b[0] * a[1])};
    const float diff[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const float sum[3] = {b[0] + a[0], b[1] + a[1], b[2] + a[2]};
    const float neg[3] = {-a[0], -a[1], -a[2]};
    struct Case {
        uint32_t r0;
        const float* stored;  // null: nothing stored
    } cases[] = {{8, nullptr}, {12, cross}, {6, diff}, {2, diff}, {4, sum}, {3, neg}, {5, neg}, {7, neg}, {1, neg},
                 {0, nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.r0);
        plant(kA, a);
        plant(kM, b);
        plant(kOut, {9, 9, 9});
        PPCContext c = fresh();
        c.r[0] = k.r0;
        c.r[3] = kOut;
        c.r[4] = kA;
        c.r[5] = kM;
        PPCContext want = c;
        invoke(c, 0x13d340);
        want.cr = (want.cr & ~0xfu) | k.r0;
        for (int i = 0; i < 3; ++i) {
            want.f[4 + i] = a[i];
            want.f[7 + i] = b[i];
        }
        if (k.r0 == 8) {
            want.f[1] = dot;
            for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(kOut + 4 * i), 9.0f);
        } else if (k.stored) {
            for (int i = 0; i < 3; ++i) want.f[1 + i] = k.stored[i];
        }
        if (k.r0 != 8) {
            for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bits(at(kOut + 4 * i)), bits(want.f[1 + i])) << i;
        }
        EXPECT_EQ(contract_diff(want, c), "");
    }

    // The negate entry sets r0 = 1 itself and reads no b.
    plant(kA, a);
    PPCContext c = fresh();
    c.r[3] = kOut;
    c.r[4] = kA;
    PPCContext want = c;
    invoke(c, 0x13d318);
    want.r[0] = 1;
    want.cr = (want.cr & ~0xfu) | 1;
    for (int i = 0; i < 3; ++i) {
        want.f[4 + i] = a[i];
        want.f[1 + i] = neg[i];
    }
    EXPECT_EQ(contract_diff(want, c), "");
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(kOut + 4 * i), neg[i]);
}

TEST_F(MatrixKernels, InnerEntriesOfTheVectorOperations) {
    const std::vector<float> a = seeded(3), b = seeded(3);
    PPCContext base = fresh();
    for (int i = 0; i < 3; ++i) {
        base.f[4 + i] = a[i];
        base.f[7 + i] = b[i];
    }
    base.r[3] = kOut;
    // 0x13d3b4: the dot product alone.
    PPCContext c = base, want = base;
    invoke(c, 0x13d3b4);
    want.f[1] = fma(a[2], b[2], fma(a[1], b[1], b[0] * a[0]));
    EXPECT_EQ(contract_diff(want, c), "");
    // 0x13d394 with GT clear is the same dot product.
    c = base;
    c.cr &= ~4u;
    want = c;
    invoke(c, 0x13d394);
    want.f[1] = fma(a[2], b[2], fma(a[1], b[1], b[0] * a[0]));
    EXPECT_EQ(contract_diff(want, c), "");
    // 0x13d370 with EQ and SO: the subtraction, then the negation wins.
    c = base;
    c.cr = (c.cr & ~0xfu) | 3;
    invoke(c, 0x13d370);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(kOut + 4 * i), -a[i]);
    // 0x13d34c with b already in f7..f9 reads a anew through r4.
    const std::vector<float> a2 = seeded(3);
    plant(kA, a2);
    c = base;
    c.r[0] = 2;
    c.r[4] = kA;
    invoke(c, 0x13d34c);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(kOut + 4 * i), a2[i] - b[i]);
    // The tails from 0x13d380 on: SO negates a, else f1..f3 are stored as
    // they are (0x13d308 stores them alone); 0x13d394 with GT stores the
    // cross product.
    const float held[3] = {1.5f, -2.25f, 3.0f};
    const float cross[3] = {fms(a[1], b[2], b[1] * a[2]), fms(a[2], b[0], b[2] * a[0]), fms(a[0], b[1], b[0] * a[1])};
    const float neg[3] = {-a[0], -a[1], -a[2]};
    const struct {
        uint32_t entry, cr;
        const float* stored;
    } tails[] = {{0x13d380, 1, neg}, {0x13d380, 0, held}, {0x13d308, 1, held}, {0x13d394, 4, cross}};
    for (const auto& t : tails) {
        SCOPED_TRACE(testing::Message() << std::hex << t.entry << " cr " << t.cr);
        plant(kOut, {9, 9, 9});
        c = base;
        c.cr = (c.cr & ~0xfu) | t.cr;
        for (int i = 0; i < 3; ++i) c.f[1 + i] = held[i];
        want = c;
        invoke(c, t.entry);
        for (int i = 0; i < 3; ++i) want.f[1 + i] = t.stored[i];
        EXPECT_EQ(contract_diff(want, c), "");
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bits(at(kOut + 4 * i)), bits(t.stored[i])) << i;
    }
}

// The vector loop alone (0x13d2c4) and the translation step alone
// (0x13d1d4), from the coefficients the caller left in f0..f8 and the
// pointers one word back.
TEST_F(MatrixKernels, TheLoopAndTheStepEnteredAlone) {
    const std::vector<float> m = seeded(12), v = seeded(6);
    plant(kM, m);
    plant(kV, v);
    PPCContext c = fresh();
    for (int i = 0; i < 9; ++i) c.f[i] = m[i];
    c.r[3] = kOut - 4;
    c.r[4] = kV - 4;
    c.ctr = 2;
    PPCContext want = c;
    invoke(c, 0x13d2c4);
    float o[6];
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j) o[3 * k + j] = loop_component(m.data(), v.data() + 3 * k, j);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(bits(at(kOut + 4 * i)), bits(o[i])) << i;
    want.ctr = 0;
    want.r[3] = kOut + 20;
    want.r[4] = kV + 20;
    for (int j = 0; j < 3; ++j) want.f[9 + j] = o[3 + j];
    want.f[12] = v[5];
    want.f[13] = v[4];
    EXPECT_EQ(contract_diff(want, c), "");

    c = fresh();
    for (int i = 0; i < 9; ++i) c.f[i] = m[i];
    c.r[3] = kOut - 4;
    c.r[4] = kV - 4;
    c.r[5] = kM;
    want = c;
    invoke(c, 0x13d1d4);
    float p[3];
    for (int j = 0; j < 3; ++j) p[j] = fma(m[6 + j], v[2], fma(m[3 + j], v[1], fma(m[j], v[0], m[9 + j])));
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bits(at(kOut + 4 * j)), bits(p[j])) << j;
    want.r[3] = kOut + 8;
    want.r[4] = kV + 8;
    want.f[0] = v[2];
    for (int j = 0; j < 3; ++j) want.f[9 + j] = p[j];
    want.f[12] = v[1];
    EXPECT_EQ(contract_diff(want, c), "");
}

// The loop's inner entries: 0x4523c sets the column layout itself, 0x45244
// takes the layout the caller left in r5 and r7. Each gives the sums the
// whole routine gives for that layout.
TEST_F(MatrixKernels, FourPointSumsFromTheInnerEntries) {
    const std::vector<float> grid = seeded(48), w = seeded(4);
    const uint32_t kGrid = 0x501000;
    plant(kGrid, grid);
    struct Entry {
        uint32_t addr, layout;
    } entries[] = {{0x14523c, 0}, {0x145244, 1}};
    for (const Entry& e : entries) {
        SCOPED_TRACE(testing::Message() << std::hex << e.addr);
        PPCContext whole = fresh();
        whole.r[3] = kGrid;
        whole.r[4] = kOut;
        whole.r[5] = 4;
        whole.r[6] = e.layout;
        for (int i = 0; i < 4; ++i) whole.f[1 + i] = w[i];
        invoke(whole, 0x145220);
        std::vector<uint32_t> want(12);
        for (uint32_t i = 0; i < 12; ++i) want[i] = bits(at(kOut + 4 * i));
        plant(kOut, std::vector<float>(12, 0.0f));

        PPCContext c = fresh();
        c.r[3] = kGrid;
        c.r[4] = kOut - 4;
        c.ctr = 4;
        c.r[5] = 12;  // the row layout, which 0x4523c replaces
        c.r[7] = 12;
        for (int i = 0; i < 4; ++i) c.f[1 + i] = w[i];
        invoke(c, e.addr);
        for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(bits(at(kOut + 4 * i)), want[i]) << i;
    }
}

// With provenance watching reads and writes, the loop goes word by word:
// each of the four points' words is filed as a read and each sum as a
// write, with the value it stored. Armed only in a process of its own.
TEST_F(MatrixKernels, FourPointSumsAreFiledWithProvenanceOn) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const uint32_t kGrid = 0x501000;
        const std::vector<float> grid = seeded(12), w = seeded(4);
        plant(kGrid, grid);
        struct Access {
            uint32_t ea, value;
            uint8_t width;
            bool operator==(const Access&) const = default;
        };
        static std::vector<Access> reads, writes;
        tessel::diag::ProvenanceHooks hooks;
        hooks.record_read = [](uint32_t ea, uint32_t v, uint8_t width, uint32_t, uint32_t, uint32_t) {
            reads.push_back({ea, v, width});
        };
        hooks.record_write = [](uint32_t ea, uint32_t v, uint8_t width, uint32_t, uint32_t, uint32_t) {
            writes.push_back({ea, v, width});
        };
        tessel::diag::install_provenance(hooks);
        m2_provenance_active = m2_provenance_reads_active = 1;
        m2_memory_diagnostics_refresh();
        PPCContext c = fresh();
        c.r[3] = kGrid;
        c.r[4] = kOut - 4;
        c.r[5] = c.r[7] = 12;
        c.ctr = 1;
        for (int i = 0; i < 4; ++i) c.f[1 + i] = w[i];
        invoke(c, 0x145244);
        m2_provenance_active = m2_provenance_reads_active = 0;
        m2_memory_diagnostics_refresh();
        std::vector<Access> want_reads, want_writes;
        for (uint32_t i = 0; i < 12; ++i) want_reads.push_back({kGrid + 4 * i, bits(grid[i]), 4});
        for (uint32_t j = 0; j < 3; ++j) {
            float o = grid[j] * w[0];
            for (uint32_t k = 1; k < 4; ++k) o = fma(grid[3 * k + j], w[k], o);
            want_writes.push_back({kOut + 4 * j, bits(o), 4});
            CHECK_THAT(chk, bits(at(kOut + 4 * j)) == bits(o));
        }
        CHECK_THAT(chk, reads == want_reads);
        CHECK_THAT(chk, writes == want_writes);
    });
}

// With provenance watching writes alone, a one-vector product goes word by
// word as well: each of the three result words is filed as a write with the
// value it stored. Armed only in a process of its own.
TEST_F(MatrixKernels, OneVectorResultsAreFiledWithWriteProvenanceOn) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const std::vector<float> m = seeded(9), v = seeded(3);
        const std::vector<FiledWord> writes = one_vector_filed(m, v, false);
        std::vector<FiledWord> want;
        for (uint32_t j = 0; j < 3; ++j) want.push_back({kOut + 4 * j, bits(loop_component(m.data(), v.data(), j))});
        CHECK_THAT(chk, writes == want);
    });
}

// With provenance watching reads alone, a one-vector product goes word by
// word too: the nine matrix words, then the vector's three, are filed as
// reads with their values. Armed only in a process of its own.
TEST_F(MatrixKernels, OneVectorOperandsAreFiledWithReadProvenanceOn) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const std::vector<float> m = seeded(9), v = seeded(3);
        const std::vector<FiledWord> reads = one_vector_filed(m, v, true);
        std::vector<FiledWord> want;
        for (uint32_t k = 0; k < 9; ++k) want.push_back({kM + 4 * k, bits(m[k])});
        for (uint32_t k = 0; k < 3; ++k) want.push_back({kV + 4 * k, bits(v[k])});
        CHECK_THAT(chk, reads == want);
        for (uint32_t j = 0; j < 3; ++j)
            CHECK_THAT(chk, bits(at(kOut + 4 * j)) == bits(loop_component(m.data(), v.data(), j)));
    });
}

// Also with NaNs (a signalling one and a negative quiet one in two points'
// y, a third in the second weight): every sum carries the NaN the
// step-by-step pass gives. A NaN in one point's x alone leaves that pass's
// y and z sums finite, as the step-by-step pass makes them.
TEST_F(MatrixKernels, FourPointSumsInBothLayouts) {
    const std::vector<float> seeded_grid = seeded(48);  // 4 rows of 4 points
    const uint32_t kGrid = 0x501000;
    const std::vector<float> seeded_w = seeded(4);
    enum Nans { kNone, kSeveral, kOneX };
    for (Nans nans : {kNone, kSeveral, kOneX})
    for (uint32_t layout : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << layout << " NaNs " << nans);
        std::vector<float> grid = seeded_grid, w = seeded_w;
        if (nans == kSeveral) {
            grid[3 * 5 + 1] = f32_from_bits(0x7fa00001u);
            grid[3 * 6 + 1] = f32_from_bits(0xffc00123u);
            w[1] = f32_from_bits(0x7fc00456u);
        } else if (nans == kOneX) {
            grid[3 * 9] = f32_from_bits(0x7fc00789u);
        }
        plant(kGrid, grid);
        PPCContext c = fresh();
        c.r[3] = kGrid;
        c.r[4] = kOut;
        c.r[5] = 4;
        c.r[6] = layout;
        for (int i = 0; i < 4; ++i) c.f[1 + i] = w[i];
        PPCContext want = c;
        invoke(c, 0x145220);
        float last[3] = {}, point[3] = {};
        for (uint32_t n = 0; n < 4; ++n) {
            float o[3] = {};
            for (uint32_t k = 0; k < 4; ++k) {
                // Column: point n of row k; row: point k of row n.
                const uint32_t idx = layout == 0 ? 4 * k + n : 4 * n + k;
                for (int j = 0; j < 3; ++j) {
                    point[j] = grid[3 * idx + j];
                    o[j] = k == 0 ? point[j] * w[0] : fma(point[j], w[k], o[j]);
                }
            }
            for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bits(at(kOut + 12 * n + 4 * j)), bits(o[j]));
            for (int j = 0; j < 3; ++j) last[j] = o[j];
        }
        want.cr = (want.cr & ~0xfu) | (layout == 0 ? 2u : 4u) | (want.xer >> 31);
        want.ctr = 0;
        want.r[3] = kGrid + (layout == 0 ? 48 : 192);
        want.r[4] = kOut - 4 + 48;
        want.r[5] = layout == 0 ? static_cast<uint32_t>(-132) : 12;
        want.r[7] = layout == 0 ? 48 : 12;
        for (int j = 0; j < 3; ++j) {
            want.f[5 + j] = point[j];
            want.f[8 + j] = last[j];
        }
        EXPECT_EQ(contract_diff(want, c), "");
    }
}
