#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "support/fused_inputs.h"
#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;

namespace {

constexpr uint32_t kBind = 0x107118, kUndo = 0x1072e0, kBoundsTest = 0x152568, kSort = 0x160098;

class MercBind : public Draw3dBed {
protected:
    void run(uint32_t fn, uint32_t pod) {
        bed.ctx()->r[3] = pod;
        EXPECT_TRUE(bed.run(fn).abi_kept);
    }
};

// Every case binds its routine, light list and texture loader; undo gives
// the case back, and binding again gives the same pod.
TEST_F(MercBind, CasesBindAndUndo) {
    struct Case {
        uint32_t c, setup, lights;
    };
    const Case cases[] = {
        {0, 0x100000, 0x17760c},  {1, 0x100194, 0x17760c},  {2, 0x101d54, 0x17760c},  {3, 0x10203c, 0x17760c},
        {4, 4, 0x17760c},         {5, 5, 0x17760c},         {6, 6, 0x17760c},         {7, 0x100000, 0x177618},
        {8, 0x1007e8, 0x177638},  {9, 0x101034, 0x1775d0},  {10, 0x1011c8, 0x1775d0}, {11, 0x102e38, 0x1775d0},
        {12, 0x102614, 0x1775d0}, {13, 0x101d54, 0x177618}, {14, 0x100a2c, 0x177624}, {15, 0x102328, 0x177624},
        {16, 0x100df0, 0x177624}, {17, 17, 0x17760c},       {0xffffffff, 0xffffffff, 0x17760c},
    };
    // The guest's case targets, of which binding leaves the pod's in CTR.
    constexpr uint32_t kCaseTargets = 0x107144;
    for (uint32_t k = 0; k <= 16; ++k) g().poke32(kCaseTargets + 4 * k, 0xca5e0000u | k);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        const auto tex = b.texture(0, {1}, {2}, {0, 0, 0, 0}, 0);
        pods::PodSpec s;
        s.setup = c.c;
        s.texture = tex.record;
        s.lights = 0x123;
        const uint32_t pod = b.pod(s);
        bed.ctx()->ctr = 0x77;
        run(kBind, pod);
        EXPECT_EQ(bed.ctx()->ctr, c.c <= 16 ? 0xca5e0000u | c.c : 0x77u);
        EXPECT_EQ(g().peek32(pod + 8), c.setup);
        EXPECT_EQ(g().peek32(pod + 24), c.lights);
        EXPECT_EQ(g().peek32(tex.record), kLoadTexture);
        bed.ctx()->cr = 0;
        run(kUndo, pod);
        EXPECT_EQ(bed.ctx()->cr >> 28, 4u) << "cr0: the texture record's address compared with 0";
        EXPECT_EQ(g().peek32(pod + 8), c.c);
        EXPECT_EQ(g().peek32(pod + 24), c.lights) << "undo keeps the light list";
        EXPECT_EQ(g().peek32(tex.record), 0u);
        run(kBind, pod);
        EXPECT_EQ(g().peek32(pod + 8), c.setup) << "bind, undo, bind is the identity";
        EXPECT_EQ(g().peek32(pod + 24), c.lights);
    }
    // No texture record: nothing written through +12.
    pods::PodSpec s;
    s.setup = 1;
    const uint32_t pod = b.pod(s);
    g().poke32(0, 0x5a5a5a5a);
    run(kBind, pod);
    bed.ctx()->cr = 0;
    run(kUndo, pod);
    EXPECT_EQ(bed.ctx()->cr >> 28, 2u);
    EXPECT_EQ(g().peek32(0), 0x5a5a5a5au);
    // A fog routine bound directly comes back unchanged, its loader cleared.
    const auto tex = b.texture(kLoadTexture, {1}, {2}, {0, 0, 0, 0}, 0);
    s.setup = 0x10032c;
    s.texture = tex.record;
    const uint32_t fog = b.pod(s);
    run(kUndo, fog);
    EXPECT_EQ(g().peek32(fog + 8), 0x10032cu);
    EXPECT_EQ(g().peek32(tex.record), 0u);
}

class MercCull : public Draw3dBed {
protected:
    // A CullNode with flags, a box and a model matrix.
    uint32_t node(uint32_t word0, std::array<float, 3> corner, std::array<float, 3> extents, uint32_t matrix) {
        const uint32_t n = b.alloc(16);
        g().poke32(n, word0);
        g().poke32(n + 8, b.geometry(corner, extents));
        g().poke32(n + 12, matrix);
        return n;
    }
    void test(const std::vector<uint32_t>& nodes) {
        for (size_t i = 0; i < nodes.size(); ++i) g().poke32(nodes[i] + 4, i + 1 < nodes.size() ? nodes[i + 1] : 0);
        bed.ctx()->r[3] = nodes.empty() ? 0 : nodes[0];
        bed.ctx()->r[4] = mc;
        bed.ctx()->r[0] = 0xbad0bad0u;
        const RunResult r = bed.run(kBoundsTest);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        // Back to the caller whatever r0 held.
        EXPECT_EQ(bed.ctx()->lr, 0x0ffffff0u);  // the bed's return address
    }
};

// Fixture view: W = identity, L = 0, Sx = 320, Sy = 240, N = 1, F = 1000.
TEST_F(MercCull, ClassifiesBoxes) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        uint32_t word0;
        std::array<float, 3> corner, extents;
        uint32_t expect;
    };
    const Case cases[] = {
        {"inside", 0, {1, 1, 5}, {1, 1, 1}, 0},
        {"left", 0, {-3, 1, 5}, {1, 1, 1}, 0x40000000},
        {"straddles left", 0, {-1, 1, 5}, {2, 1, 1}, 0},
        {"right", 0, {2000, 1, 5}, {1, 1, 1}, 0x04000000},
        {"above", 0, {1, -3, 5}, {1, 1, 1}, 0x00400000},
        {"below", 0, {1, 1300, 5}, {1, 1, 0}, 0x00040000},
        {"nearer than N", 0, {1, 1, 0.1f}, {1, 1, 0.5f}, 0x00004000},
        {"beyond F", 0, {1, 1, 1001}, {1, 1, 1}, 0x00000400},
        {"left and beyond", 0, {-5, 1, 2000}, {1, 1, 1}, 0x40000400},
        {"on the bounds", 0, {0, 0, 1}, {0, 0, 0}, 0},
        {"on the high X and Y bounds", 0, {320, 240, 1}, {0, 0, 0}, 0},
        {"on the far bound", 0, {0, 0, 1000}, {0, 0, 0}, 0},
        {"just past the high X and Y bounds", 0, {320.0001f, 240.0001f, 1}, {0, 0, 0}, 0x04040000},
        {"zero extents, one point", 0, {-1, -1, 0.5f}, {0, 0, 0}, 0x40404000},
        {"NaN corner", 0, {nan, 1, 5}, {1, 1, 1}, 0},
        {"low flags kept, upper bits replaced", 0xabcdef17, {-3, 1, 5}, {1, 1, 1}, 0x40000017},
    };
    const uint32_t away = b.matrix(Matrix::translation(0, 0, 5000));
    std::vector<uint32_t> list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = node(c.word0, c.corner, c.extents, identity);
        test({n});
        EXPECT_EQ(g().peek32(n), c.expect);
        list.push_back(node(c.word0, c.corner, c.extents, identity));
        // With flag 0x40 the model matrix is not read (here it would move the box beyond F).
        const uint32_t w = node(c.word0 | 0x40, c.corner, c.extents, 0xfffffff0);
        test({w});
        EXPECT_EQ(g().peek32(w), c.expect | 0x40);
        const uint32_t moved = node(0, c.corner, c.extents, away);
        test({moved});
        if (!std::isnan(c.corner[0])) {
            EXPECT_EQ(g().peek32(moved) & 0x400, 0x400u) << "the model matrix applies";
        }
    }
    // All boxes in one list: each node is classified, the list followed
    // through the links alone.
    bed.ctx()->r[7] = 0;
    test(list);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(g().peek32(list[i]), cases[i].expect) << cases[i].what;
    // An empty list writes nothing.
    test({});
}

// The walk from corner to corner adds a row of M times an extent rounded
// once: a world box from x = -e to 0 (M's x scale m00) whose far corners,
// with the step rounded twice, land exactly on the left bound lands just
// left of it fused (e x m00 rounded up), so every corner lies outside.
TEST_F(MercCull, CornerStepsAreFused) {
    const float m00 = 1.1f;
    const auto e = tessel::testbed::pick_near(3.3f, [&](float v) {
        return tessel::testbed::fused_differs(tessel::testbed::FusedForm::fma, v, m00, -(v * m00)) &&
               std::fmaf(v, m00, -(v * m00)) < 0.0f;
    });
    ASSERT_TRUE(e.has_value());
    Matrix w = Matrix::identity();
    w.m[0] = m00;
    w.m[11] = 5.0f;
    b.set_matrix(mc + 108, w);
    const uint32_t n = node(0x40, {-*e, 0, 0}, {*e, 1, 1}, 0xfffffff0);
    test({n});
    EXPECT_EQ(g().peek32(n), 0x40000040u);
}

// Both products of M with the box's first corner are fused, each rounded
// once: (1 + 2^-12)^2 - (1 + 2^-11) is 2^-24 fused and 0 with the product
// rounded first. A world box takes the corner's x through W's first column;
// a model box gets M's first element from N's first row times W's first
// column. View: L, width, height, near and far as each case sets them.
TEST_F(MercCull, CornerProductsAreFused) {
    // The context's view fields and world-to-projection matrix.
    constexpr uint32_t kClipLow = 36, kNear = 92, kFar = 96, kWidth = 100, kHeight = 104, kWorldToProj = 108;
    const float a = 1.0f + 0x1p-12f, b2 = 1.0f + 0x1p-11f;
    struct Case {
        const char* what;
        uint32_t flags;
        std::array<std::pair<int, float>, 2> w, n;  // (element, value); others 0
        std::array<float, 3> corner;
        float clip_low;
        uint32_t expect;
    };
    const Case cases[] = {
        // x = m00 c + m30 = 2^-24: right of 1 * z = 0.
        {"world box", 0x40, {{{0, a}, {9, -b2}}}, {{{0, 0}, {0, 0}}}, {a, 0, 0}, 0, 0x04000040},
        // The same through the corner's y (m10) and z (m20).
        {"world box, y", 0x40, {{{3, a}, {9, -b2}}}, {{{0, 0}, {0, 0}}}, {0, a, 0}, 0, 0x04000040},
        {"world box, z", 0x40, {{{6, a}, {9, -b2}}}, {{{0, 0}, {0, 0}}}, {0, 0, a}, 0, 0x04000040},
        // m00 = n00 w00 + n01 w10 = 2^-24, so x = 2^-24 * 2^24 = 1: right of
        // 0 and not left of L = 0.5; y = 0 is above L.
        {"model box", 0, {{{0, -b2}, {3, a}}}, {{{0, 1}, {1, a}}}, {0x1p24f, 0, 0}, 0.5f, 0x04400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix w, nm;
        for (const auto& [i, v] : c.w) w.m[i] = v;
        for (const auto& [i, v] : c.n) nm.m[i] = v;
        b.set_matrix(mc + kWorldToProj, w);
        g().poke_f32(mc + kClipLow, c.clip_low);
        g().poke_f32(mc + kWidth, 1);
        g().poke_f32(mc + kHeight, 1);
        g().poke_f32(mc + kNear, 0);
        g().poke_f32(mc + kFar, 0);
        const uint32_t n = node(c.flags, {c.corner[0], c.corner[1], c.corner[2]}, {0, 0, 0}, b.matrix(nm));
        test({n});
        EXPECT_EQ(g().peek32(n), c.expect);
    }
}

class MercSort : public Draw3dBed {};

// Against std::stable_sort over random keys, for counts around the chunk
// boundaries and beyond the static chunk table.
TEST_F(MercSort, StableByTheFiveWordKey) {
    std::mt19937 engine(77);
    auto rng = [&] { return static_cast<uint32_t>(engine()); };
    const uint32_t tail_word = 0x5d0000;
    for (uint32_t n : {1u, 2u, 64u, 128u, 129u, 257u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(n);
        const uint32_t extra = 3;
        const uint32_t base = 0x2000000;  // the pods, 36 bytes apart
        std::vector<std::array<uint32_t, 6>> recs;  // key words, then the pod
        for (uint32_t i = 0; i < n + extra; ++i) {
            const uint32_t pod = base + 36 * i;
            std::array<uint32_t, 6> r{rng() % 3 + 0x100000,
                                      rng() % 2 ? 0u : 0x300000u,
                                      0x310000 + rng() % 2,
                                      0x320000u,
                                      (rng() % 3) ? 0x17760cu : 0x80000010u + rng() % 2,
                                      pod};
            for (uint32_t k = 0; k < 5; ++k) g().poke32(pod + 8 + 4 * k, r[k]);
            g().poke32(pod, i);
            g().poke32(pod + 4, i + 1 < n + extra ? pod + 36 : 0);
            recs.push_back(r);
        }
        // Guards around the static storage and the pods.
        g().poke32(0x18b12c, 0x11111111);
        g().poke32(0x18b198, 0x22222222);
        g().poke32(base - 4, 0x33333333);
        g().poke32(base + 36 * (n + extra), 0x44444444);
        for (uint32_t w = 0; w < 16; ++w) g().poke32(0x18b158 + 4 * w, 0x55555555);
        std::vector<std::array<uint32_t, 6>> expect(recs.begin(), recs.begin() + n);
        std::stable_sort(expect.begin(), expect.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.begin(), a.begin() + 5, b.begin(), b.begin() + 5);
        });
        bed.ctx()->r[3] = n;
        bed.ctx()->r[4] = base;
        bed.ctx()->r[5] = tail_word;
        const RunResult r = bed.run(kSort);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        uint32_t p = bed.ctx()->r[3];
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(p, expect[i][5]) << i;
            if (i + 1 < n) p = g().peek32(p + 4);
        }
        EXPECT_EQ(g().peek32(p + 4), 0u) << "the pods beyond n are cut off";
        EXPECT_EQ(g().peek32(tail_word), p);
        EXPECT_EQ(g().peek32(0x18b12c), 0x11111111u);
        EXPECT_EQ(g().peek32(0x18b198), 0x22222222u);
        EXPECT_EQ(g().peek32(base - 4), 0x33333333u);
        EXPECT_EQ(g().peek32(base + 36 * (n + extra)), 0x44444444u);
        for (uint32_t i = 0; i < n + extra; ++i) EXPECT_EQ(g().peek32(base + 36 * i), i) << "flags untouched";
        // The static chunk table serves up to 1024 pods (eight chunks).
        bool table_used = false;
        for (uint32_t w = 0; w < 16; ++w) table_used |= g().peek32(0x18b158 + 4 * w) != 0x55555555u;
        if (n >= 129) {
            EXPECT_EQ(table_used, n <= 1024);
        }
    }
}

TEST_F(MercSort, EmptyAndShortLists) {
    const uint32_t a = b.pod({}), c = b.pod({});
    g().poke32(a + 8, 9);
    g().poke32(c + 8, 3);
    b.link({a, c});
    const uint32_t tail_word = 0x5d0000;
    // n = 0: an empty result and 0 in the tail word.
    g().poke32(tail_word, 0xffffffff);
    bed.ctx()->r[3] = 0;
    bed.ctx()->r[4] = a;
    bed.ctx()->r[5] = tail_word;
    bed.run(kSort);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(g().peek32(tail_word), 0u);
    // A list shorter than n is sorted as far as it goes; the sort keeps
    // its caller's return address in the assembly frame and comes back
    // there, whatever r0 held.
    bed.ctx()->r[0] = 0xbad0bad0u;
    bed.ctx()->r[3] = 10;
    bed.ctx()->r[4] = a;
    bed.ctx()->r[5] = 0;
    bed.run(kSort);
    EXPECT_EQ(bed.ctx()->lr, 0x0ffffff0u);  // the bed's return address
    EXPECT_EQ(bed.ctx()->r[3], c);
    EXPECT_EQ(g().peek32(c + 4), a);
    EXPECT_EQ(g().peek32(a + 4), 0u);
}

// A damaged list whose tail runs back into its middle (a, c, d, c, ...):
// each pod is sorted once and the cut ends the cycle.
TEST_F(MercSort, ACycleAfterTheHeadSortsEachPodOnce) {
    const uint32_t a = b.pod({}), c = b.pod({}), d = b.pod({});
    g().poke32(a + 8, 9);
    g().poke32(c + 8, 3);
    g().poke32(d + 8, 5);
    b.link({a, c, d});
    g().poke32(d + 4, c);
    const uint32_t tail_word = 0x5d0000;
    bed.ctx()->r[3] = 10;
    bed.ctx()->r[4] = a;
    bed.ctx()->r[5] = tail_word;
    bed.run(kSort);
    EXPECT_EQ(bed.ctx()->r[3], c);
    EXPECT_EQ(g().peek32(c + 4), d);
    EXPECT_EQ(g().peek32(d + 4), a);
    EXPECT_EQ(g().peek32(a + 4), 0u);
    EXPECT_EQ(g().peek32(tail_word), a);
}

}  // namespace
