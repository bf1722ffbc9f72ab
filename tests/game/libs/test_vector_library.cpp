// The vector and matrix library: the stated groupings bit for bit, aliasing
// of outputs with inputs, word-exact copies and the matrix printer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_contract.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs translated routines by address on a bed with its own guest memory and compares what they
// leave behind, as bit patterns, with the same arithmetic written out on the host. A test plants
// inputs at the addresses below, passes those addresses through call(), then reads an output block
// or f1. Guest memory carries over from one call to the next within a test, so an input has to be
// planted again once a routine has written over it. The blocks lie 0x100 bytes apart, which leaves
// room for nine floats and the guard words around them.
constexpr uint32_t kA = 0x500000, kB = 0x500100, kC = 0x500200, kT = 0x500300;

class VectorLibrary : public ::testing::Test {
protected:
    void plant(uint32_t addr, const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i) bed.guest().poke_f32(addr + 4 * static_cast<uint32_t>(i), v[i]);
    }
    std::vector<float> seeded(size_t n) {
        std::vector<float> v(n);
        for (float& f : v) f = values.next();
        return v;
    }
    std::vector<float> read(uint32_t addr, size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = bed.guest().peek_f32(addr + 4 * static_cast<uint32_t>(i));
        return v;
    }
    // Integer arguments go to r3 upward in list order. Scalar floats are not passed here: a test
    // sets f1 before the call and reads a float result from f1 after it. The ABI check fails the
    // test even when the numbers are right.
    void call(uint32_t addr, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(addr);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    // Comparing bits tells -0 from +0 and lets equal NaN patterns match, which float equality
    // would not. A size mismatch returns from this helper alone; the calling test goes on.
    static void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << i;
    }
    TranslatedBed bed;
    Values values{77};
};

// The product of the middle elements is rounded on its own, then elements 0 and 2 are fused in, in
// that order. Reordering the terms can change the last bit.
float dot3(const float* a, const float* b) { return fma(a[2], b[2], fma(a[0], b[0], a[1] * b[1])); }

}  // namespace

TEST_F(VectorLibrary, DotProductTakesTheFusedGrouping) {
    // A vector whose fused sum differs from the rounded naive one.
    bool differed = false;
    // One vector on which the two groupings differ is enough to show that the comparison can tell
    // them apart, so the search stops there.
    for (int i = 0; i < 200 && !differed; ++i) {
        const std::vector<float> a = seeded(3);
        plant(kA, a);
        call(0x149b50, {kA, kA});
        const float fused = dot3(a.data(), a.data());
        EXPECT_EQ(bits(bed.ctx()->f[1]), bits(fused));
        const float naive = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
        differed = bits(fused) != bits(naive);
    }
    EXPECT_TRUE(differed);
}

TEST_F(VectorLibrary, ComponentwiseAndCrossWithAliasedOutputs) {
    const std::vector<float> a = seeded(3), b = seeded(3);
    // add and subtract with out = a.
    plant(kA, a);
    plant(kB, b);
    call(0x149aa4, {kA, kB, kA});
    expect_bits(read(kA, 3), {a[0] + b[0], a[1] + b[1], a[2] + b[2]});
    plant(kA, a);
    // The output replaces the second operand here, so a is still intact at kA for the scaling
    // below, while b must be planted again before the cross product.
    call(0x149ad8, {kA, kB, kB});
    expect_bits(read(kB, 3), {a[0] - b[0], a[1] - b[1], a[2] - b[2]});
    plant(kB, b);
    bed.ctx()->f[1] = 1.25f;
    call(0x149b28, {kA, kC});
    expect_bits(read(kC, 3), {a[0] * 1.25f, a[1] * 1.25f, a[2] * 1.25f});

    // Cross product with out = a uses the components already stored.
    plant(kA, a);
    call(0x149b78, {kA, kB, kA});
    float o[3] = {a[0], a[1], a[2]};
    // Each line reads components that the lines before it have replaced. For a = (1, 2, 3) and b =
    // (4, 5, 6) this gives -3, then 3 * 4 - 6 * -3 = 30, then -3 * 5 - 4 * 30 = -135, where the
    // true product is (-3, 6, -3).
    o[0] = fms(o[1], b[2], b[1] * o[2]);
    o[1] = fms(o[2], b[0], b[2] * o[0]);
    o[2] = fms(o[0], b[1], b[0] * o[1]);
    expect_bits(read(kA, 3), {o[0], o[1], o[2]});
    // and with distinct vectors the true cross product grouping.
    plant(kA, a);
    call(0x149b78, {kA, kB, kC});
    expect_bits(read(kC, 3), {fms(a[1], b[2], b[1] * a[2]), fms(a[2], b[0], b[2] * a[0]), fms(a[0], b[1], b[0] * a[1])});
}

TEST_F(VectorLibrary, TransformWithOutEqualToV) {
    const std::vector<float> v = seeded(3), m = seeded(9), t = seeded(3);
    plant(kA, v);
    plant(kB, m);
    plant(kT, t);
    call(0x149bd0, {kA, kA, kB, kT});
    float w[3] = {v[0], v[1], v[2]};
    // The translation is the innermost addend, and later rows read the w already replaced. With m
    // all ones, v = (1, 1, 1) and t = 0 the result is 3, 5, 9 instead of 3, 3, 3.
    for (int i = 0; i < 3; ++i) w[i] = fma(m[3 * i + 2], w[2], fma(m[3 * i + 1], w[1], fma(m[3 * i], w[0], t[i])));
    expect_bits(read(kA, 3), {w[0], w[1], w[2]});
}

TEST_F(VectorLibrary, MatrixProductsWithCAsAOrB) {
    const std::vector<float> a = seeded(9), b = seeded(9);
    auto product = [&](bool transposed) {
        std::vector<float> c(9);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                auto B = [&](int r, int k) { return transposed ? b[3 * k + r] : b[3 * r + k]; };
                c[3 * i + j] = fma(B(2, j), a[3 * i + 2], fma(B(0, j), a[3 * i], a[3 * i + 1] * B(1, j)));
            }
        return c;
    };
    struct Case {
        uint32_t fn;
        bool b_rows;  // mulmat uses row j of B
    } cases[] = {{0x149dcc, true}, {0x149e60, false}};
    for (const Case& k : cases) {
        const std::vector<float> want = product(k.b_rows);
        // Unlike the cross product and the transform, these must give the same result when the
        // output overlays an input, so one expectation serves the three placements. Both inputs
        // are planted afresh because the previous pass may have overwritten one.
        for (uint32_t out : {kC, kA, kB}) {
            SCOPED_TRACE(testing::Message() << std::hex << k.fn << " " << out);
            plant(kA, a);
            plant(kB, b);
            call(k.fn, {kA, kB, out});
            expect_bits(read(out, 9), want);
        }
    }
    // The identity: transpmulmat(I, B) = B, mulmat(I, B) = Bᵀ.
    plant(kA, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    plant(kB, b);
    call(0x149e60, {kA, kB, kC});
    expect_bits(read(kC, 9), b);
    call(0x149dcc, {kA, kB, kC});
    expect_bits(read(kC, 9), {b[0], b[3], b[6], b[1], b[4], b[7], b[2], b[5], b[8]});
}

TEST_F(VectorLibrary, CopiesAndTransposesMoveWords) {
    // Bit patterns that arithmetic or a float conversion could alter. The first is a signalling
    // NaN: widening it to double on the host can set bit 22 and turn it into 0x7fe12345.
    const uint32_t words[9] = {0x7fa12345u, 0x80000000u, 0x00000001u, 0xffc00001u, 0x3f800000u,
                               0x807fffffu, 0x7f800000u, 0x12345678u, 0xdeadbeefu};
    for (uint32_t i = 0; i < 9; ++i) bed.guest().poke32(kA + 4 * i, words[i]);
    call(0x149b0c, {kA, kC});
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bed.guest().peek32(kC + 4 * i), words[i]);
    call(0x14a4f0, {kA, kC});
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(bed.guest().peek32(kC + 4 * i), words[i]);
    call(0x149ef4, {kA, kB});
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bed.guest().peek32(kB + 12 * i + 4 * j), words[3 * j + i]);
    // In place, both forms.
    call(0x149ef4, {kC, kC});
    // kB already holds the transpose, so the one-argument form must bring back the original order,
    // while kC held a straight copy and ends up transposed once.
    call(0x14a0cc, {kB});
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(bed.guest().peek32(kB + 4 * i), words[i]);  // transposed twice
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(bed.guest().peek32(kC + 12 * i + 4 * j), words[3 * j + i]);
}

TEST_F(VectorLibrary, SubtractRotateFamilyAgrees) {
    const std::vector<float> a = seeded(3), b = seeded(3), m = seeded(9);
    plant(kA, a);
    plant(kB, m);
    plant(kT, b);
    call(0x149f40, {kA, kC, kB, kT});
    const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    std::vector<float> want(3);
    // The difference is rounded to single first, then multiplied by row i in the same grouping as
    // dot3.
    for (int i = 0; i < 3; ++i) want[i] = fma(d[2], m[3 * i + 2], fma(d[0], m[3 * i], m[3 * i + 1] * d[1]));
    expect_bits(read(kC, 3), want);
    const uint32_t rows[3] = {0x149fd0, 0x14a024, 0x14a078};
    for (int i = 0; i < 3; ++i) {
        // These take no output pointer: each returns one component of the same result in f1, so
        // the matrix moves up to the second argument.
        call(rows[i], {kA, kB, kT});
        EXPECT_EQ(bits(bed.ctx()->f[1]), bits(want[i])) << i;
    }
}

TEST_F(VectorLibrary, EachRoutineWritesOnlyItsOutput) {
    // The output at kC between guard words; inputs elsewhere. A loop that
    // runs one step too far writes the word after the output.
    struct Case {
        uint32_t fn;
        std::vector<uint32_t> args;
        uint32_t words;
    } cases[] = {
        {0x149aa4, {kA, kB, kC}, 3},     {0x149ad8, {kA, kB, kC}, 3},     {0x149b0c, {kA, kC}, 3},
        {0x149b28, {kA, kC}, 3},         {0x149b78, {kA, kB, kC}, 3},     {0x149bd0, {kA, kC, kB, kT}, 3},
        {0x149dcc, {kA, kB, kC}, 9},     {0x149e60, {kA, kB, kC}, 9},     {0x149ef4, {kA, kC}, 9},
        {0x14a0cc, {kC}, 9},             {0x14a4f0, {kA, kC}, 9},         {0x149f40, {kA, kC, kB, kT}, 3},
    };
    constexpr uint32_t kGuard = 0x5a5aa5a5u;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.fn);
        plant(kA, seeded(12));
        plant(kB, seeded(12));
        plant(kT, seeded(12));
        plant(kC, seeded(9));
        // The guards go in after the seeding, which would otherwise overwrite them: with a
        // three-word output they occupy kC + 12 to kC + 24, inside the nine seeded floats.
        for (uint32_t i = 1; i <= 4; ++i) {
            bed.guest().poke32(kC - 4 * i, kGuard);
            bed.guest().poke32(kC + 4 * (k.words - 1 + i), kGuard);
        }
        bed.ctx()->f[1] = 1.5f;
        call(k.fn, k.args);
        for (uint32_t i = 1; i <= 4; ++i) {
            EXPECT_EQ(bed.guest().peek32(kC - 4 * i), kGuard) << "before the output, word " << i;
            EXPECT_EQ(bed.guest().peek32(kC + 4 * (k.words - 1 + i)), kGuard) << "after the output, word " << i;
        }
    }
}

TEST_F(VectorLibrary, MatsprintPrintsAllNineElements) {
    bed.guest().poke_string(0x14aa6c, "%g %g %g|%g %g %g|%g %g %g");
    plant(kA, {1, 2, 3, 4, 5, 6, 7, 8, 9.5f});
    // Only elements 0..7 travel in registers; f9 is left alone.
    bed.ctx()->f[9] = -123.25;
    // sprintf is told that floats travel in registers, also when the caller's flag was clear.
    bed.ctx()->cr &= ~tessel::kCrFloatArgs;
    uint32_t flag = 0;
    // The flag is sampled on entry to sprintf. It was cleared just above, so finding it set shows
    // that the printer set it itself.
    bed.before_selector(1, 324, [&flag](PPCContext* x) { flag = x->cr & tessel::kCrFloatArgs; });
    call(0x14a9cc, {kC, kA});
    EXPECT_EQ(flag, tessel::kCrFloatArgs);
    EXPECT_EQ(bed.ctx()->f[9], -123.25);
    const std::string text = bed.guest().peek_string(kC);
    // The ninth value has to reach sprintf by another way than f9, or -123.25 would appear in
    // place of 9.5.
    EXPECT_EQ(text, "1 2 3|4 5 6|7 8 9.5");
    EXPECT_EQ(bed.ctx()->r[3], text.size());
    const auto calls = bed.selectors(1, 324);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].r(3), kC);
    EXPECT_EQ(calls[0].r(4), 0x14aa6cu);
    // The call is made from the printer's own text, before safesqrt's.
    EXPECT_GE(calls[0].pc, 0x4a9ccu);
    EXPECT_LT(calls[0].pc, 0x4aa2cu);
}
