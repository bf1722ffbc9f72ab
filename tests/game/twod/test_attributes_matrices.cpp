// Attribute lists edited through the caller's allocation routine, the 2D
// matrix routines against an fmaf reference, rotation by whole degrees, the
// cosine table set-up and the printers.
#include <cmath>
#include <random>

#include "twod_fixture.h"
#include "game/scene/scene.h"

namespace {
using namespace twodtest;

// Routines are run by address through call(), with integer arguments in the braces and float
// arguments placed in the context's f registers beforehand. Results are then read back from memory
// at the addresses below.
constexpr uint32_t kAllocDbl = 0x14cd90, kSetDbl = 0x14ce78, kSetTx = 0x14d258, kInit = 0x14d478,
                   kPostMult = 0x14d518, kPreMult = 0x14d5bc, kTranslate = 0x14d650, kScale = 0x14d694,
                   kRotate = 0x14d6d8, kApply = 0x14d7a0, kPrintMatrix = 0x14d804, kPrintPoints = 0x14d860;
constexpr uint32_t kDblTable = 0x14cfe8, kTxTable = 0x14d388;
constexpr uint32_t kUnit = 0x180ff8, kKey = 0x18ab78, kCos = 0x18ab80;
constexpr uint32_t kZ0 = 0x14d8c8, kU1 = 0x14d8cc, kK1 = 0x14d8c0, kK2 = 0x14d8c4;
// Scratch areas lie 0x100 bytes apart, so a nine-float matrix (36 bytes) or a short point list
// cannot run into its neighbour.
constexpr uint32_t kSnippet = 0x700000, kA = 0x700100, kB = 0x700200, kSrc = 0x700300, kDst = 0x700400;

class Attributes : public TwoDBed {
protected:
    // A table entry is three words, 12 bytes: mask, shift and word index. The mask is ORed in at
    // that index, and the shifted, masked value goes the same distance into the second half of the
    // list: 29 words on for the 58-word list, 9 on for the 18-word one.
    void entry(uint32_t table, uint32_t n, uint32_t mask, uint32_t shift, uint32_t index) {
        g().poke32(table + 12 * n, mask);
        g().poke32(table + 12 * n + 4, shift);
        g().poke32(table + 12 * n + 8, index);
    }
    // The record holds the list's address in its first word and the word count in the halfword at
    // offset 4. Both are read afresh on each call, because a routine may have replaced the list.
    std::vector<uint32_t> list() { return words(g().peek32(kSnippet), g().peek16(kSnippet + 4)); }
};

TEST_F(Attributes, EmptySnippetGetsTheDefaultListThenTheValue) {
    entry(kDblTable, 2, 0x00F0, 4, 7);
    for (uint32_t i = 0; i < 64; ++i) g().poke32(heap.next() + 4 * i, 0xDEADBEEF);  // memory the list must clear
    ASSERT_EQ(call(kSetDbl, {kSnippet, 2, 3, tessel::game::scene::kMsMyAlloc}), 0u);
    // 58 words of four bytes make 232.
    EXPECT_EQ(alloc_sizes, std::vector<uint32_t>{232});
    auto w = list();
    ASSERT_EQ(w.size(), 58u);
    std::vector<uint32_t> want(58, 0);
    const uint32_t headers[][2] = {{0, 0x10019808}, {3, 0x1001981C},  {6, 0x10049830},  {12, 0x10009848},
                                   {14, 0x100D9850}, {29, 0x10019008}, {32, 0x1001901C}, {35, 0x10049030},
                                   {41, 0x10009048}, {43, 0x100D9050}};
    // The ten headers fall into two runs of five, the second repeating the first 29 words on with
    // 0x800 less in each header. Words between headers start at zero.
    for (const auto& h : headers) want[h[0]] = h[1];
    want[7] = 0xF0;
    // Index 7 plus 29 is word 36, and 3 shifted left by 4 is 0x30.
    want[36] = 0x30;
    EXPECT_EQ(w, want);

    // Again with another value: the value bits replaced, the mask once.
    ASSERT_EQ(call(kSetDbl, {kSnippet, 2, 0x25, tessel::game::scene::kMsMyAlloc}), 0u);
    // 0x25 shifted left by 4 is 0x250, and the mask 0xF0 cuts that to 0x50. The earlier 0x30 must
    // be cleared first, or the OR would leave 0x70.
    want[36] = 0x50;
    EXPECT_EQ(list(), want);
    EXPECT_EQ(allocs, 1u);

    // A shift of 32 or more sets nothing but the mask.
    entry(kDblTable, 3, 0x0F00, 40, 8);
    ASSERT_EQ(call(kSetDbl, {kSnippet, 3, 0xFFFFFFFF, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(list()[8], 0x0F00u);
    EXPECT_EQ(list()[37], 0u);
}

TEST_F(Attributes, TextureListStartsWithBit13) {
    entry(kTxTable, 3, 0x1, 0, 2);
    ASSERT_EQ(call(kSetTx, {kSnippet, 3, 1, tessel::game::scene::kMsMyAlloc}), 0u);
    std::vector<uint32_t> want(18, 0);
    want[0] = 0x10027C08;
    want[4] = 0x10037C40;
    want[9] = 0x10027408;
    // Word 10 is the only data word that is not zero by default; index 2 puts the mask in word 2
    // and the value in word 11.
    want[10] = 0x2000;
    want[13] = 0x10037440;
    want[2] = 1;
    want[11] = 1;
    EXPECT_EQ(list(), want);
}

TEST_F(Attributes, RefusalsWriteNothing) {
    EXPECT_EQ(call(kSetDbl, {0, 0, 0, tessel::game::scene::kMsMyAlloc}), 0xE13E1009u);
    EXPECT_EQ(call(kSetTx, {0, 0, 0, tessel::game::scene::kMsMyAlloc}), 0xFFFFFFFFu);
    EXPECT_EQ(allocs, 0u);

    // fail_alloc is the number, counted from 1, of the allocation to refuse. The record must keep
    // its null address and zero count after the refusal.
    fail_alloc = 1;
    EXPECT_EQ(call(kSetDbl, {kSnippet, 0, 1, tessel::game::scene::kMsMyAlloc}), 0xE13E1006u);
    EXPECT_EQ(g().peek32(kSnippet), 0u);
    EXPECT_EQ(g().peek16(kSnippet + 4), 0u);

    // Entries naming a word outside the first block (set word past the list).
    entry(kDblTable, 5, 0xFFFFFFFF, 0, 29);
    entry(kTxTable, 5, 0xFFFFFFFF, 0, 9);
    EXPECT_EQ(call(kSetDbl, {kSnippet, 5, 1, tessel::game::scene::kMsMyAlloc}), 0xE13E1009u);
    const auto dbl = list();
    // The default list has been built by the time the entry is refused, so its headers are there
    // to compare.
    EXPECT_EQ(dbl[29], 0x10019008u);
    // With the address cleared, the texture routine builds its own 18-word list instead of editing
    // the 58-word one left here.
    g().poke32(kSnippet, 0);
    EXPECT_EQ(call(kSetTx, {kSnippet, 5, 1, tessel::game::scene::kMsMyAlloc}), 0xFFFFFFFFu);
    EXPECT_EQ(list()[9], 0x10027408u);
    EXPECT_EQ(list()[17], 0u);
}

TEST_F(Attributes, AllocDblListReplacesTheWords) {
    ASSERT_EQ(call(kAllocDbl, {kSnippet, tessel::game::scene::kMsMyAlloc}), 0u);
    const uint32_t first = g().peek32(kSnippet);
    g().poke32(first + 4, 0x1234);
    ASSERT_EQ(call(kAllocDbl, {kSnippet, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_NE(g().peek32(kSnippet), first);
    EXPECT_EQ(bed.selectors(1, kKFreeMemDebug).size(), 1u);  // the old words went first
    EXPECT_EQ(list()[1], 0u);
    EXPECT_EQ(list()[43], 0x100D9050u);
    // The old words are freed before new ones are requested, so a refusal at this point must leave
    // a null address, not one pointing at freed memory.
    fail_alloc = allocs + 1;
    EXPECT_EQ(call(kAllocDbl, {kSnippet, tessel::game::scene::kMsMyAlloc}), 0xE13E1006u);
    EXPECT_EQ(g().peek32(kSnippet), 0u);
}

class Matrices : public TwoDBed {
protected:
    void SetUp() override {
        TwoDBed::SetUp();
        g().poke_f32(kZ0, 0.0f);
        g().poke_f32(kU1, 1.0f);
        // Indices 0, 4 and 8 are the diagonal of a 3 by 3 matrix stored by rows.
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kUnit + 4 * i, (i % 4 == 0) ? 1.0f : 0.0f);
        // These are not cosines: each entry holds its own index plus a quarter, so a result shows
        // which entry was read. Entry 270 reads 270.25, which a float holds exactly, so the tests
        // can compare for equality.
        for (uint32_t i = 0; i < 360; ++i) g().poke_f32(kCos + 4 * i, static_cast<float>(i) + 0.25f);
    }
    void put(uint32_t at, const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i) g().poke_f32(at + 4 * static_cast<uint32_t>(i), v[i]);
    }
    std::vector<float> get(uint32_t at, uint32_t n) {
        std::vector<float> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(g().peek_f32(at + 4 * i));
        return v;
    }
    // The unit matrix is shared between calls, so a term left in it by one turn, shift or scale
    // would spoil the next. All nine words are checked.
    void expect_unit_whole() {
        EXPECT_EQ(get(kUnit, 9), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    }
};

TEST_F(Matrices, RotateReadsWholeDegreesAndRestoresTheUnit) {
    // c is the angle brought into 0 to 359, and s is the entry 90 degrees before it, since sin(a)
    // equals cos(a - 90). For 89 that wraps to 359. INT32_MIN leaves a remainder of -128, giving
    // 232 and then 142; negating it first would overflow.
    struct Case {
        int32_t angle;
        uint32_t c, s;
    } cases[] = {
        {-90, 270, 180}, {-360, 0, 270}, {720, 0, 270}, {89, 89, 359},     {90, 90, 0},
        {-1, 359, 269},  {361, 1, 271},  {-361, 359, 269}, {INT32_MIN, 232, 142},
    };
    for (const Case& c : cases) {
        // The nines in the bottom row show that the product leaves that row alone.
        put(kA, {1, 0, 5, 0, 1, 7, 9, 9, 9});
        call(kRotate, {kA, static_cast<uint32_t>(c.angle), 2});
        const float cv = static_cast<float>(c.c) + 0.25f, sv = static_cast<float>(c.s) + 0.25f;
        // Pre-multiplied: the turn acts first and the position stays.
        EXPECT_EQ(get(kA, 9), (std::vector<float>{cv, -sv, 5, sv, cv, 7, 9, 9, 9})) << c.angle;
        expect_unit_whole();
    }
}

TEST_F(Matrices, OnlyModeOnePostMultiplies) {
    // Only the low byte of the mode counts: 0x101 acts as 1, and 0x100 below acts as 0.
    for (uint32_t mode : {1u, 0x101u}) {
        put(kA, {1, 0, 5, 0, 1, 7, 0, 0, 0});
        call(kRotate, {kA, 0, mode});
        // The turn follows the matrix: the position turns too.
        EXPECT_EQ(get(kA, 6), (std::vector<float>{0.25f, -270.25f, 5 * 0.25f + 7 * -270.25f, 270.25f, 0.25f,
                                                   5 * 270.25f + 7 * 0.25f}))
            << mode;
    }
    for (uint32_t mode : {0u, 2u, 0x100u}) {
        put(kA, {1, 0, 5, 0, 1, 7, 0, 0, 0});
        call(kRotate, {kA, 0, mode});
        EXPECT_EQ(get(kA, 6)[2], 5.0f) << mode;
    }
    expect_unit_whole();
}

TEST_F(Matrices, TranslateAndScaleActAfterTheMatrix) {
    put(kA, {2, 0, 1, 0, 3, 1, 0, 0, 0});
    bed.ctx()->f[1] = 10;
    bed.ctx()->f[2] = 20;
    call(kTranslate, {kA});
    // The shift adds to the position alone: 1 + 10 and 1 + 20. The scale below then multiplies
    // whole rows, position included, so 11 becomes 5.5 and 21 becomes 84.
    EXPECT_EQ(get(kA, 6), (std::vector<float>{2, 0, 11, 0, 3, 21}));
    expect_unit_whole();
    bed.ctx()->f[1] = 0.5f;
    bed.ctx()->f[2] = 4;
    call(kScale, {kA});
    EXPECT_EQ(get(kA, 6), (std::vector<float>{1, 0, 5.5f, 0, 12, 84}));
    expect_unit_whole();
}

TEST_F(Matrices, ProductsAndPointsRoundLikeTheGame) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    bool fused_mattered = false;
    for (int round = 0; round < 50; ++round) {
        float a[9], b[9];
        for (float& v : a) v = d(rng);
        for (float& v : b) v = d(rng);
        std::vector<float> av(a, a + 9), bv(b, b + 9);

        put(kA, av);
        put(kB, bv);
        call(kPostMult, {kA, kB});
        // In each sum one product is rounded before the fused step takes in the other, so swapping
        // the two can change the last bit. The position terms differ too: here b[2] is added with
        // a rounding of its own, while the pre-multiplied form below nests two fused steps.
        const float post[6] = {
            std::fmaf(a[0], b[0], a[3] * b[1]),        std::fmaf(a[1], b[0], a[4] * b[1]),
            std::fmaf(a[2], b[0], a[5] * b[1]) + b[2], std::fmaf(a[0], b[3], a[3] * b[4]),
            std::fmaf(a[1], b[3], a[4] * b[4]),        std::fmaf(a[2], b[3], a[5] * b[4]) + b[5],
        };
        auto got = get(kA, 9);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], post[i]) << "post " << i;
        EXPECT_EQ(std::vector<float>(got.begin() + 6, got.end()), std::vector<float>(a + 6, a + 9));
        // At least one round must differ from the plain two-product sum; otherwise the exact
        // comparisons could not tell fused arithmetic from unfused.
        fused_mattered |= post[0] != a[0] * b[0] + a[3] * b[1];

        // The matrix is put back because the post-multiply wrote its product over kA.
        put(kA, av);
        call(kPreMult, {kA, kB});
        const float pre[6] = {
            std::fmaf(a[0], b[0], a[1] * b[3]), std::fmaf(a[0], b[1], a[1] * b[4]),
            std::fmaf(a[1], b[5], std::fmaf(a[0], b[2], a[2])), std::fmaf(a[3], b[0], a[4] * b[3]),
            std::fmaf(a[3], b[1], a[4] * b[4]), std::fmaf(a[4], b[5], std::fmaf(a[3], b[2], a[5])),
        };
        got = get(kA, 6);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], pre[i]) << "pre " << i;

        const float x = d(rng), y = d(rng);
        put(kSrc, {x, y, y, x});
        call(kApply, {kB, kSrc, kDst, 2});
        EXPECT_EQ(get(kDst, 4), (std::vector<float>{b[2] + std::fmaf(b[0], x, b[1] * y),
                                                    b[5] + std::fmaf(b[3], x, b[4] * y),
                                                    b[2] + std::fmaf(b[0], y, b[1] * x),
                                                    b[5] + std::fmaf(b[3], y, b[4] * x)}));
    }
    EXPECT_TRUE(fused_mattered);

    put(kDst, {-1, -1});
    // The count is signed, so zero and negative counts must leave the output untouched. Taken as
    // unsigned, -1 would run on far past the buffer.
    for (int32_t n : {0, -1, INT32_MIN}) call(kApply, {kB, kSrc, kDst, static_cast<uint32_t>(n)});
    EXPECT_EQ(get(kDst, 2), (std::vector<float>{-1, -1}));
}

TEST_F(Matrices, InitTabulatesCosinesAndForgetsTheTexture) {
    g().poke_f32(kK1, 3.0f);
    g().poke_f32(kK2, 180.0f);
    // Doubling stands in for the cosine and is exact, so the table reveals the argument passed:
    // the index divided by 180 first, then multiplied by 3. Entry 90 is 0.5 * 3 * 2 = 3.
    bed.fake(0x145c08, [](PPCContext* c) { c->f[1] = c->f[1] * 2.0f; });
    call(kInit, {});
    for (uint32_t i : {0u, 1u, 90u, 359u})
        EXPECT_EQ(g().peek_f32(kCos + 4 * i), (static_cast<float>(i) / 180.0f) * 3.0f * 2.0f) << i;
    EXPECT_EQ(g().peek32(kKey), 0xFFFFFFFFu);
    EXPECT_EQ(bed.calls_to(0x145c08).size(), 360u);
}

TEST_F(Matrices, PrintersPassFloats) {
    put(kA, {1, 2, 3, 4, 5, 6, 7, 8, 9.5f});
    call(kPrintMatrix, {kA});
    auto rows = bed.selectors(1, kKPrintf);
    ASSERT_EQ(rows.size(), 3u);
    for (uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(rows[r].r(3), 0x14d8d0u);
        EXPECT_EQ(rows[r].f1, static_cast<float>(3 * r + 1));
        EXPECT_EQ(rows[r].f2, static_cast<float>(3 * r + 2));
    }
    // The third float is read from the context, which still holds the last row's value, 9.5.
    EXPECT_EQ(bed.ctx()->f[3], 9.5f);
    // This is condition register bit 6, which the 32-bit PowerPC calling convention sets to tell a
    // variadic function that floats were passed in registers. With it clear, printf may not pick
    // them up.
    EXPECT_NE(bed.ctx()->cr & 0x02000000u, 0u);

    bed.clear_log();
    put(kSrc, {1.5f, -2, 3, 4});
    call(kPrintPoints, {kSrc, 2});
    // A count of zero prints nothing, so the two records below both come from the call before.
    call(kPrintPoints, {kSrc, 0});
    auto points = bed.selectors(1, kKPrintf);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].r(3), 0x14d8e7u);
    EXPECT_EQ(points[0].f1, 1.5f);
    EXPECT_EQ(points[0].f2, -2.0f);
    EXPECT_EQ(points[1].f1, 3.0f);
    EXPECT_EQ(points[1].f2, 4.0f);
}

}  // namespace
