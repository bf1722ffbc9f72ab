#include <cmath>
#include <random>

#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"
#include "tests/game/draw3d/draw3d_fixture.h"

using namespace draw3dtest;
using tessel::testbed::each_step_shows;
using tessel::testbed::FusedModel;
using tessel::testbed::FusedSteps;
using tessel::testbed::pick_inputs;
using tessel::testbed::pick_near;
using tessel::testbed::step_shows;

namespace {

using MercPodLoop = Draw3dBed;

constexpr uint32_t kCr7Lt = 0x8, kCr7Eq = 0x2, kCr5So = 0x100;

// Flags decide which of set-up, callbacks and texture run, and a pod that
// skips its set-up or texture draws with what the pod before it left.
TEST_F(MercPodLoop, FlagsChooseWhatRuns) {
    const auto t1 = b.texture(kLoadTexture, {0xa1, 0xa2}, {0xa3}, {1, 2, 3, 4}, 0x111000);
    const auto t2 = b.texture(kLoadTexture, {0xb1}, {0xb2}, {5, 6, 7, 8}, 0x222000);
    struct Case {
        uint32_t flags;
        std::vector<uint32_t> second_words;  // what the second pod writes
        uint32_t light_return, switch_table;
        std::vector<uint32_t> fakes;          // fakes called for the second pod
    };
    const Case cases[] = {
        {0, {0x10002222, 0x2222, 0xb1, 0xb2}, kReturnStub2, 0x222000, {kCSetup2, kDrawStub}},
        {0x800000 | 0x400000, {}, kReturnStub, 0x111000, {kDrawStub}},
        {0x400000, {0x10002222, 0x2222}, kReturnStub2, 0x111000, {kCSetup2, kDrawStub}},
        {0x4000, {0x10003333, 0xb1, 0xb2}, kReturnStub, 0x222000, {kAsmSetup, kDrawStub}},
        {0x8000 | 0x1, {0x10002222, 0x2222, 0xb1, 0xb2}, kReturnStub2, 0x222000,
         {kCSetup2, kCallbackStub, kDrawStub, kCallbackStub}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        g().poke32(kGs + 8, kList);
        drawn.clear();
        asm_setup_r10.clear();
        auto s1 = plain();
        s1.texture = t1.record;
        auto s2 = plain(c.flags);
        s2.setup = (c.flags & 0x4000) ? kAsmSetup : kCSetup2;
        s2.texture = t2.record;
        const uint32_t p1 = b.pod(s1), p2 = b.pod(s2);
        bed.clear_log();
        EXPECT_EQ(draw({p1, p2}), 2u);
        std::vector<uint32_t> expect = {0x10001111, 0x1111, 0xa1, 0xa2, 0xa3};
        expect.insert(expect.end(), c.second_words.begin(), c.second_words.end());
        EXPECT_EQ(pending(), expect);
        ASSERT_EQ(drawn.size(), 2u);
        EXPECT_EQ(drawn[1].pod, p2);
        EXPECT_EQ(drawn[1].light_return, c.light_return);
        EXPECT_EQ(drawn[1].chain, std::vector<uint32_t>{c.light_return});
        EXPECT_EQ(drawn[1].switch_table, c.switch_table);
        EXPECT_EQ(drawn[1].r8, geometry_in);
        EXPECT_EQ(drawn[1].r9, kVertexBuffer);
        EXPECT_EQ(drawn[1].r14, mc + 508);
        std::vector<uint32_t> fakes = called();
        fakes.erase(fakes.begin(), fakes.begin() + 2);  // the first pod's set-up and draw
        EXPECT_EQ(fakes, c.fakes);
        if (c.flags & 0x4000) {
            EXPECT_EQ(asm_setup_r10, std::vector<uint32_t>{p2});
        }
        // The callbacks return to the loop after the set-up and at the test.
        if (c.flags & 0x8000) {
            const auto cb = bed.calls_to(kCallbackStub);
            ASSERT_EQ(cb.size(), 2u);
            EXPECT_EQ(cb[0].lr, 0x5146cu);
            EXPECT_EQ(cb[1].lr, 0x517dcu);
        }
    }
    // The texture patches went into the shared texture object's snippets.
    EXPECT_EQ(g().peek32(t2.load_words + 12), 5u);
    EXPECT_EQ(g().peek32(t2.load_words + 20), 6u);
    EXPECT_EQ(g().peek32(t2.attr_words + 4), 7u);
    EXPECT_EQ(g().peek32(t2.attr_words + 12), 8u);
}

// The bounds test: planes, NaN corners, the clip and near-plane results.
TEST_F(MercPodLoop, BoundsTest) {
    struct Case {
        const char* what;
        std::array<float, 3> corner, extents;
        uint32_t flags;
        bool drawn;
        uint32_t cr7, cr5so;  // cr7 bits and cr5.so seen by the draw routine
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"inside", {0, 0, 5}, {1, 1, 1}, 0x2, true, 0, 0},
        {"x on L", {0, 0, 5}, {0, 1, 1}, 0, true, 0, 0},
        {"x below L", {-0.001f, 0, 5}, {0, 1, 1}, 0, false, 0, 0},
        {"straddles L", {-1, 0, 5}, {2, 1, 1}, 0, true, kCr7Eq, 0},
        {"beyond right edge", {2000, 0, 5}, {1, 1, 1}, 0, false, 0, 0},
        {"straddles right edge", {1599, 0, 5}, {2, 1, 1}, 0, true, kCr7Eq, 0},
        {"below bottom", {0, 1300, 5}, {1, 1, 0}, 0, false, 0, 0},
        {"nearer than N", {0, 0, 0.1f}, {1, 1, 0.5f}, 0, false, 0, 0},
        {"beyond F", {0, 0, 1001}, {1, 1, 1}, 0, false, 0, 0},
        {"x and z out", {-5, 0, 2000}, {1, 1, 1}, 0, false, 0, 0},
        {"NaN corner", {nan, 0, 5}, {1, 1, 1}, 0, true, 0, 0},
        {"all NaN", {nan, nan, nan}, {1, 1, 1}, 0, true, 0, 0},
        {"near flag, none nearer", {0, 0, 5}, {1, 1, 1}, 0x100, true, 0, 0},
        {"near flag, both faces", {0, 0, 5}, {1, 1, 1}, 0x100 | 0x8, true, kCr7Lt, 0},
        {"near flag kept", {0, 0, 0.5f}, {1, 1, 1}, 0x100, true, kCr7Lt | kCr7Eq, kCr5So},
        {"nearer without flag", {0, 0, 0.5f}, {1, 1, 1}, 0, true, kCr7Eq, 0},
        {"skip test keeps clip flag", {-100, 0, 5}, {1, 1, 1}, 0x2000 | 0x2, true, kCr7Eq, 0},
        {"skip test, no clip flag", {-100, 0, 5}, {1, 1, 1}, 0x2000, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drawn.clear();
        g().poke32(kGs + 8, kList);
        auto s = plain(c.flags);
        s.geometry = b.geometry(c.corner, c.extents);
        const uint32_t p = b.pod(s);
        EXPECT_EQ(draw({p}), c.drawn ? 1u : 0u);
        // A rejected pod's set-up words are in the list all the same.
        EXPECT_EQ(pending(), (std::vector<uint32_t>{0x10001111, 0x1111}));
        ASSERT_EQ(drawn.size(), c.drawn ? 1u : 0u);
        if (!c.drawn) continue;
        EXPECT_EQ(drawn[0].cr & 0xf, c.cr7);
        EXPECT_EQ(drawn[0].cr & kCr5So, c.cr5so);
        EXPECT_EQ(drawn[0].cr & 0xffffff00u & ~0xf00u & ~0xf0000000u, c.flags & 0xffffff00u & ~0xf00u)
            << "the other flag fields travel unchanged";
    }
}

// cr0 as the draw routine gets it: after a bounds test, the sign of the
// outside bits (zero inside, negative with the left plane's bit), not what
// the texture load left (its list compare, LT); with the test skipped, the
// texture load's.
TEST_F(MercPodLoop, TheDrawSeesCr0FromTheBoundsTest) {
    const auto t = b.texture(kLoadTexture, {0xd1}, {0xd2}, {0, 0, 0, 0}, 0x444000);
    constexpr uint32_t kLt = 0x8, kGt = 0x4, kEq = 0x2;
    const struct {
        const char* what;
        std::array<float, 3> corner, extents;
        uint32_t flags, cr0;
    } cases[] = {
        {"inside", {0, 0, 5}, {1, 1, 1}, 0, kEq},
        {"straddles right edge", {1599, 0, 5}, {2, 1, 1}, 0, kGt},
        {"straddles L", {-1, 0, 5}, {2, 1, 1}, 0, kLt},
        {"test skipped", {0, 0, 5}, {1, 1, 1}, 0x2000, kLt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drawn.clear();
        g().poke32(kGs + 8, kList);
        auto s = plain(c.flags);
        s.texture = t.record;
        s.geometry = b.geometry(c.corner, c.extents);
        EXPECT_EQ(draw({b.pod(s)}), 1u);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ((drawn[0].cr >> 28) & 0xe, c.cr0);
    }
}

// The bounds test visits all eight corners of the box: a matrix whose x
// row rises toward one corner puts that corner alone half a unit inside L
// (the pod is drawn, some corner outside), and half a unit more puts every
// corner outside L (the pod is rejected).
TEST_F(MercPodLoop, EveryCornerOfTheBoxIsTested) {
    for (uint32_t k = 0; k < 8; ++k) {
        for (const float inside : {0.5f, -0.5f}) {
            SCOPED_TRACE(testing::Message() << "corner " << k << ", " << inside);
            drawn.clear();
            g().poke32(kGs + 8, kList);
            // x = the sum of +-m over the axes, + toward corner k's side of
            // the unit box: corner k gives the count of its high sides.
            Matrix m;
            float top = 0;
            for (uint32_t axis = 0; axis < 3; ++axis) {
                const bool high = (k >> axis) & 1;
                m.m[3 * axis] = high ? 1.0f : -1.0f;
                top += high ? 1.0f : 0.0f;
            }
            m.m[4] = 1;
            m.m[8] = 1;
            m.m[9] = inside - top;
            m.m[11] = 5;
            auto s = plain();
            s.matrix = b.matrix(m);
            s.geometry = b.geometry({0, 0, 0}, {1, 1, 1});
            EXPECT_EQ(draw({b.pod(s)}), inside > 0 ? 1u : 0u);
            ASSERT_EQ(drawn.size(), inside > 0 ? 1u : 0u);
            if (inside > 0) {
                EXPECT_EQ(drawn[0].cr & kCr7Eq, kCr7Eq);
            }
        }
    }
}

// The right and bottom planes compare x - width * z and y - height * z, each
// rounded once: a point box whose x (or y) is the product rounded apart, and
// rounded up, lies on the plane unfused but outside it fused.
TEST_F(MercPodLoop, BoundsCompareFusesTheEdgeTerms) {
    for (const float edge : {320.0f, 240.0f}) {
        SCOPED_TRACE(edge);
        // Whether the point at x = edge * z (rounded) lies outside.
        auto outside = [edge](float z) {
            return [edge, z](FusedSteps& fs) {
                return std::vector<float>{0.0f < fs.fnma(edge, z, -(edge * z)) ? 1.0f : 0.0f};
            };
        };
        const auto z = pick_near(5.0f, [&](float v) { return each_step_shows(outside(v)); });
        ASSERT_TRUE(z.has_value());
        drawn.clear();
        g().poke32(kGs + 8, kList);
        auto s = plain();
        const float on_edge = edge * *z;
        s.geometry = edge == 320.0f ? b.geometry({on_edge, 0, *z}, {0, 0, 0}) : b.geometry({0, on_edge, *z}, {0, 0, 0});
        EXPECT_EQ(draw({b.pod(s)}), 0u) << "the point lies just outside the plane";
    }
}

// The bounds test's corner, its walk along the box's edges and its compares
// as a model of their fused steps, numbered: 0..2 the corner's rows from the
// inside out, 3..5 a step along row 0 in x, y and z, 6 an edge added, 7 an
// edge taken away, 8 and 9 the right and bottom compares. It gives whether
// every corner lies outside one plane (the pod is rejected), whether some
// corner lies outside some plane and whether some corner is nearer than N.
struct ViewBounds {
    float l, n, f, sx, sy;
};
std::vector<float> bounds_model(FusedSteps& fs, const Matrix& m, std::array<float, 3> c, std::array<float, 3> e,
                                const ViewBounds& v) {
    float p[3];
    for (int k = 0; k < 3; ++k)
        p[k] = fs.fma(c[2], m.m[6 + k], fs.fma(c[1], m.m[3 + k], fs.fma(c[0], m.m[k], m.m[9 + k], 0), 1), 2);
    uint32_t all = ~0u, any = 0;
    auto corner = [&] {
        uint32_t out = 0;
        if (p[0] < v.l) out |= 1;
        if (p[1] < v.l) out |= 2;
        if (v.l < fs.fnms(v.sx, p[2], p[0], 8)) out |= 4;
        if (p[2] < v.n) out |= 8;
        if (v.f < p[2]) out |= 16;
        if (v.l < fs.fnms(v.sy, p[2], p[1], 9)) out |= 32;
        all &= out;
        any |= out;
    };
    float along = e[0];
    auto step = [&] {
        for (int k = 0; k < 3; ++k) p[k] = fs.fma(along, m.m[k], p[k], 3 + k);
        along = -along;
        corner();
    };
    auto edge = [&](float x, int row, bool take) {
        for (int k = 0; k < 3; ++k)
            p[k] = take ? fs.fnms(x, m.m[3 * row + k], p[k], 7) : fs.fma(x, m.m[3 * row + k], p[k], 6);
        corner();
    };
    corner();
    step();
    edge(e[1], 1, false);
    step();
    edge(e[2], 2, false);
    step();
    edge(e[1], 1, true);
    step();
    return {all != 0 ? 1.0f : 0.0f, any != 0 ? 1.0f : 0.0f, (any & 8) ? 1.0f : 0.0f};
}

// Each step of the corner and of the walk along the box's edges is rounded
// once: per step a box and a view where one product, rounded apart, puts
// a corner on a plane and, fused, its rounding error puts it outside (or
// the other way round). The value x is picked so that it does; the pod is
// then rejected, or its clip and near-plane results are, as the fused
// model says.
TEST_F(MercPodLoop, CornerStepsShowInTheBoundsTest) {
    using C = std::array<float, 3>;
    struct Row {
        const char* what;
        int step;
        C r0, r1, r2, t;  // W's rows and translation
        float x;          // the picked value, where its search starts
        // The box: corner + x * corner_x, extents + x * extents_x.
        C corner, extents, corner_x, extents_x;
        float n;  // the near bound N
    };
    const Row rows[] = {
        {"corner, first row", 0, {1.1f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-4, 0, 5}, 4 / 1.1f, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, 1},
        {"corner, second row", 1, {0, 1, 0}, {1.1f, 0, 0}, {0, 0, 1}, {-4, 0, 5}, 4 / 1.1f, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, 1},
        {"corner, third row", 2, {0, 1, 0}, {0, 0, 1}, {1.1f, 0, 0}, {-4, 0, 5}, 4 / 1.1f, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, 1},
        {"step in x", 3, {1.1f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 5}, 3.3f, {0, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, 1},
        {"step in y", 4, {0, 1.1f, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 5}, 3.3f, {0, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, 1},
        {"step in z", 5, {0, 0, 1.1f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, 3.3f, {0, 0, 0}, {0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, 0},
        {"edge added", 6, {0, 1, 0}, {1.1f, 0, 0}, {0, 0, 1}, {0, 0, 5}, 3.3f, {0, 0, 0}, {0, 0, 0}, {0, -1, 0}, {0, 1, 0}, 1},
        {"edge taken away", 7, {0, 1, 0}, {1.1f, 0, 0}, {0, 0, 1}, {0, 0, -1}, 3.3f, {0, 0, 0}, {1, 0, 1}, {0, 0, 0}, {0, 1, 0}, -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Matrix w;
        for (int k = 0; k < 3; ++k) w.m[k] = row.r0[k], w.m[3 + k] = row.r1[k], w.m[6 + k] = row.r2[k], w.m[9 + k] = row.t[k];
        const ViewBounds view{0.0f, row.n, 1000.0f, 320.0f, 240.0f};
        auto box = [&](float x) {
            std::pair<C, C> b{row.corner, row.extents};
            for (int k = 0; k < 3; ++k) b.first[k] += row.corner_x[k] * x, b.second[k] += row.extents_x[k] * x;
            return b;
        };
        auto model = [&](float x) -> FusedModel {
            return [&, x](FusedSteps& fs) { return bounds_model(fs, w, box(x).first, box(x).second, view); };
        };
        const auto x = pick_near(row.x, [&](float v) { return step_shows(model(v), row.step); });
        ASSERT_TRUE(x.has_value());
        FusedSteps fused;
        const std::vector<float> want = model(*x)(fused);
        b.set_matrix(mc + 108, w);
        g().poke_f32(mc + 92, row.n);
        drawn.clear();
        g().poke32(kGs + 8, kList);
        auto s = plain(0x100);
        s.geometry = b.geometry(box(*x).first, box(*x).second);
        EXPECT_EQ(draw({b.pod(s)}), want[0] != 0.0f ? 0u : 1u);
        if (want[0] == 0.0f && drawn.size() == 1) {
            EXPECT_EQ((drawn[0].cr & kCr7Eq) != 0, want[1] != 0.0f) << "some corner outside";
            EXPECT_EQ((drawn[0].cr & kCr7Lt) != 0, want[2] != 0.0f) << "some corner nearer";
        }
    }
}

// A rejected pod has its texture words in the list too; the next pod draws.
TEST_F(MercPodLoop, RejectedPodKeepsTextureWords) {
    const auto t = b.texture(kLoadTexture, {0xc1, 0xc2}, {0xc3}, {0, 0, 0, 0}, 0x333000);
    auto out = plain();
    out.geometry = b.geometry({0, 0, 2000}, {1, 1, 1});
    out.texture = t.record;
    const uint32_t p1 = b.pod(out), p2 = b.pod(plain());
    EXPECT_EQ(draw({p1, p2}), 1u);
    EXPECT_EQ(pending(), (std::vector<uint32_t>{0x10001111, 0x1111, 0xc1, 0xc2, 0xc3, 0x10001111, 0x1111}));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].pod, p2);
}

// A texture's snippets that do not fit before the list's true end go to a
// fresh list: the words before them are sent first.
TEST_F(MercPodLoop, ATextureThatDoesNotFitGoesToAFreshList) {
    const auto t = b.texture(kLoadTexture, {0xc1, 0xc2}, {0xc3}, {0, 0, 0, 0}, 0x333000);
    auto s = plain();
    s.texture = t.record;
    const uint32_t end = kList + 4 * kListWords;
    g().poke32(kGs + 8, end - 8);
    EXPECT_EQ(draw({b.pod(s)}), 1u);
    const auto words = pending();
    ASSERT_FALSE(sent.empty());
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 3), (std::vector<uint32_t>{0xc1, 0xc2, 0xc3}));
}

// M = P x W, the eye in model space, the material words and the specular
// exponent, bit for bit against a model of the fused steps; W's and P's
// translations and the eye are moved until unfusing any one of the ten
// fused steps changes a word.
TEST_F(MercPodLoop, PerPodWords) {
    Matrix w, p;
    w.m = {0.9f, 0.1f, 0.3f, -0.2f, 1.1f, 0.7f, 0.3f, -0.4f, 1.3f, 10.1f, -3.3f, 20.7f};
    p.m = {0.8f, 0.6f, 0.05f, -0.6f, 0.8f, 0.1f, 0.02f, -0.1f, 0.99f, 1.7f, 2.3f, 3.1f};
    // in: W's translation, P's translation, the eye's x and y.
    auto apply = [&w, &p](const std::vector<float>& in) {
        for (int k = 0; k < 3; ++k) w.m[9 + k] = in[k], p.m[9 + k] = in[3 + k];
    };
    auto words = [&](const std::vector<float>& in) -> FusedModel {
        return [&, in](FusedSteps& s) {
            apply(in);
            std::vector<float> out(15);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    out[3 * i + j] = s.fma(p.at(i, 2), w.at(2, j),
                                           s.fma(p.at(i, 1), w.at(1, j), p.at(i, 0) * w.at(0, j), 0), 1);
            for (int j = 0; j < 3; ++j)
                out[9 + j] = s.fma(p.m[11], w.at(2, j),
                                   s.fma(p.m[10], w.at(1, j), s.fma(p.m[9], w.at(0, j), w.m[9 + j], 2), 3), 4);
            const float eye[3] = {in[6], in[7], 0.37f * 3};
            for (int i = 0; i < 3; ++i) {
                const float f24 = s.fnma(p.m[11], p.at(i, 2), s.fma(p.m[10], p.at(i, 1), p.m[9] * p.at(i, 0), 5), 6);
                out[12 + i] = s.fma(eye[2], p.at(i, 2), s.fma(eye[1], p.at(i, 1), s.fma(eye[0], p.at(i, 0), f24, 7), 8), 9);
            }
            return out;
        };
    };
    // (Where a search from W's translation (10.1, -3.3, 20.7) and P's (1.7,
    // 2.3, 3.1) ended: the picker only confirms them.)
    std::vector<float> in{5.99687576f, -3.3f, 20.7f, 0.803512335f, 0.557031274f, 3.1f, 0.37f, 0.37f * 2};
    ASSERT_TRUE(pick_inputs(in, words)) << testing::PrintToString(tessel::testbed::hidden_steps(words(in)));
    apply(in);
    b.set_matrix(mc + 108, w);
    for (uint32_t k = 0; k < 3; ++k) g().poke_f32(mc + 224 + 4 * k, k < 2 ? in[6 + k] : 0.37f * 3);
    auto s = plain(0x2000);
    s.matrix = b.matrix(p);
    g().poke32(mc + 248, 0x77777777);
    draw({b.pod(s)});
    EXPECT_EQ(g().peek32(mc + 248), 0x77777777u) << "the word after the eye";
    FusedSteps fused;
    const std::vector<float> want = words(in)(fused);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(g().peek_f32(mc + 324 + 4 * i), want[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g().peek_f32(mc + 236 + 4 * i), want[12 + i]) << i;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g().peek32(mc + 180 + 4 * i), g().peek32(material + 4 * i));
    EXPECT_EQ(g().peek_f32(mc + 208), 255.0f / 0.5f);

    // With 0x1000 the matrix for drawing is W alone.
    draw({b.pod(plain(0x1000 | 0x2000))});
    for (int i = 0; i < 12; ++i) EXPECT_EQ(g().peek_f32(mc + 324 + 4 * i), w.m[i]);
}

TEST_F(MercPodLoop, SpecularExponentFloor) {
    for (float word7 : {0.0f, 0.0009765625f, -3.0f, std::nanf(""), 2.0f}) {
        auto s = plain();
        s.material = b.material({0, 0, 0, 0, 1, 1, 1, word7, 1, 1, 1});
        draw({b.pod(s)});
        const float expect = 255.0f / (word7 >= draw_constants::kSpecFloor ? word7 : draw_constants::kSpecFloor);
        EXPECT_EQ(g().peek_f32(mc + 208), expect) << word7;
    }
}

// With 0x1000 the bounds test still uses the pod's matrix: a pod moved out
// of view by its matrix is rejected although W alone would keep it.
TEST_F(MercPodLoop, WorldOnlyPodIsCulledByItsMatrix) {
    auto s = plain(0x1000);
    s.matrix = b.matrix(Matrix::translation(0, 0, 5000));
    EXPECT_EQ(draw({b.pod(s)}), 0u);
    EXPECT_TRUE(drawn.empty());
}

// With 0x1000 the rows the eye and the lights are taken into pod space with
// are the world's first seven words; the last two rows' words and the
// translation stay the pod's. The eye in model space is that of a pod whose
// own matrix holds those rows, and not that of the pod's own matrix.
TEST_F(MercPodLoop, WorldOnlyPodTakesTheWorldRows) {
    const float w[12] = {0.8f, 0.36f, -0.48f, -0.6f, 0.48f, -0.64f, 0.0f, 0.8f, 0.6f, 0.5f, -1.5f, 2.0f};
    for (uint32_t i = 0; i < 12; ++i) g().poke_f32(mc + 108 + 4 * i, w[i]);
    for (uint32_t k = 0; k < 3; ++k) g().poke_f32(mc + 224 + 4 * k, 1.7f + static_cast<float>(k));
    Matrix own;
    own.m = {0.6f, 0.0f, 0.8f, 0.0f, 1.0f, 0.0f, -0.8f, 0.25f, 0.5f, 0.3f, 0.2f, 0.1f};
    Matrix rows = own;
    for (int i = 0; i < 7; ++i) rows.m[i] = w[i];
    auto eye_in_model = [&](uint32_t flags, const Matrix& m) {
        auto s = plain(flags | 0x2000);
        s.matrix = b.matrix(m);
        draw({b.pod(s)});
        std::vector<uint32_t> eye;
        for (uint32_t k = 0; k < 3; ++k) eye.push_back(g().peek32(mc + 236 + 4 * k));
        return eye;
    };
    const auto world_only = eye_in_model(0x1000, own);
    EXPECT_EQ(world_only, eye_in_model(0, rows));
    EXPECT_NE(world_only, eye_in_model(0, own));
}

// The chain: one record per light from +508, closed by the word at +304;
// the fragments see the registers the loop promises.
TEST_F(MercPodLoop, LightChain) {
    struct Case {
        uint32_t end;
        bool stops;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{4, true}, Case{0x80000004u, true}, Case{5, false}}) {
        SCOPED_TRACE(c.end);
        drawn.clear();
        if (!c.stops) bed.fake(1);  // the routine word 5 branches through 1
        auto s = plain(0x2000);
        s.lights = b.light_list({{kLight1, 0xb10c1}, {kLight2, 0xb10c2}, {c.end, 0}, {0, 0}});
        draw({b.pod(s)});
        ASSERT_EQ(drawn.size(), 1u);
        std::vector<uint32_t> expect = {kLight1, 0xb10c1, kLight2, 0xb10c2};
        if (!c.stops) expect.insert(expect.end(), {5});
        expect.push_back(kReturnStub);
        EXPECT_EQ(drawn[0].chain, expect);
        EXPECT_EQ(drawn[0].r14, mc + 508 + 4 * (expect.size() - 1));
    }
    const auto frag = bed.calls_to(kLight1 - 4);
    ASSERT_FALSE(frag.empty());
    EXPECT_EQ(frag[0].lr, 0x517b0u);

    // A list that starts with its end builds a chain of one word.
    drawn.clear();
    auto s = plain();
    draw({b.pod(s)});
    EXPECT_EQ(drawn[0].chain, std::vector<uint32_t>{kReturnStub});
}

// A light list with no end is closed after the most lights a list may
// hold, with a line saying so, and the pod is still drawn with its chain
// closed. The lines are capped per process, so the draw runs in a fresh one.
TEST_F(MercPodLoop, AnEndlessLightListIsClosedWithALine) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        std::vector<std::pair<uint32_t, uint32_t>> lights(tessel::game::merc::kMaxLights + 4, {kLight1, 0xb10c1});
        lights.push_back({0, 0});
        auto s = plain(0x2000);
        s.lights = b.light_list(lights);
        testing::internal::CaptureStderr();
        draw({b.pod(s)});
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("light list has no end, chain closed") != std::string::npos);
        CHECK_THAT(c, drawn.size() == 1u);
        CHECK_THAT(c, !drawn.empty() && drawn[0].chain.back() == kReturnStub);
    });
}

// Set-up words that are case numbers skip the pod; a snippet count of 0
// writes nothing; the draw count adds up over the list.
TEST_F(MercPodLoop, CaseNumberAndEmptySnippets) {
    auto bad = plain();
    bad.setup = 7;
    const auto t = b.texture(kLoadTexture, {0xd1}, {0xd2}, {0, 0, 0, 0}, 0x444000, 0, 0);
    auto empty = plain();
    empty.texture = t.record;
    draw_count = 0x10003;
    EXPECT_EQ(draw({b.pod(bad), b.pod(empty), b.pod(plain())}), 0x20006u);
    EXPECT_EQ(pending(), (std::vector<uint32_t>{0x10001111, 0x1111, 0x10001111, 0x1111}));
    EXPECT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].switch_table, 0x444000u);
}

// M_DrawPod: one pod in its own walk; r3 = its count, the list position
// written back.
TEST_F(MercPodLoop, DrawPod) {
    const auto t = b.texture(kLoadTexture, {0xe1}, {0xe2}, {0, 0, 0, 0}, 0x555000);
    auto s = plain(0x400000);  // the switch table comes from the pod itself
    s.texture = t.record;
    const uint32_t p1 = b.pod(s), p2 = b.pod(plain());
    b.link({p1, p2});
    g().poke32(mc + 164, kList);
    g().poke32(mc + 168, kList + 4 * (kListWords - kReserve));
    bed.ctx()->r[3] = p1;
    bed.ctx()->r[4] = mc;
    bed.ctx()->r[5] = p2;  // whatever the caller held in r5 is no next pod
    bed.ctx()->r[9] = 0x9999;
    bed.ctx()->r[0] = 0xbad0bad0u;
    const RunResult r = bed.run(kDrawPod);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->lr, 0x0ffffff0u) << "back to the caller whatever r0 held";
    EXPECT_EQ(bed.ctx()->r[3], 1u);
    ASSERT_EQ(drawn.size(), 1u) << "the next pod is not drawn";
    EXPECT_EQ(drawn[0].switch_table, 0x555000u);
    EXPECT_EQ(drawn[0].r9, kVertexBuffer) << "the context's vertex buffer";
    EXPECT_EQ(g().peek32(mc + 164), kList + 8);
}

// Long lists run in constant host stack: 10,000 pods on a 64 KB thread.
TEST_F(MercPodLoop, TenThousandPodsOnASmallStack) {
    bed.fake(kDrawStub, [](PPCContext* c) { c->r[15] += 1; });
    std::vector<uint32_t> list;
    for (int i = 0; i < 10000; ++i) list.push_back(b.pod(plain()));
    b.link(list);
    bed.sync();
    bed.ctx()->r[3] = list[0];
    bed.ctx()->r[4] = mc;
    RunResult r;
    ASSERT_TRUE(run_on_small_stack([&] { r = bed.run(kDraw); }));
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 10000u);
    size_t words = 0;
    for (const auto& s : sent) words += s.size();
    EXPECT_EQ(words + pending().size(), 20000u) << "every set-up's words, across the flushes";
}

// Random pods, flags, set-up words, snippet counts and light lists never
// write outside the list, the context and the vertex buffer.
TEST_F(MercPodLoop, RandomPodsStayInside) {
    std::mt19937 rng(1234);
    auto any = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint32_t setups[] = {kCSetup, kAsmSetup, 3, 16, 0xffffffffu, 0x100000};
    bed.fake(0x100000);
    std::vector<uint32_t> list;
    for (int i = 0; i < 300; ++i) {
        auto s = plain((rng() & 0xffffff) & ~0x8000u & ~0x1u);
        s.setup = setups[any(6)];
        if (s.setup == kAsmSetup) s.flags |= 0x4000;
        s.geometry = b.geometry({float(any(400)) - 100, float(any(400)) - 100, float(any(50))}, {3, 3, 3});
        const int n1 = static_cast<int>(any(3) == 0 ? any(65536) : any(4)), n2 = static_cast<int>(any(300));
        s.texture = b.texture(any(2) ? kLoadTexture : kLoadTextureNoUpdate, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10},
                              {11, 12, 13, 14}, 0, n1, n2)
                        .record;
        std::vector<std::pair<uint32_t, uint32_t>> lights;
        for (uint32_t k = any(120); k > 0; --k) lights.push_back({any(2) ? kLight1 : kLight2, rng()});
        s.lights = b.light_list(lights, any(5));
        list.push_back(b.pod(s));
    }
    // Guards after the list's true end, the context and the vertex buffer.
    const uint32_t guards[] = {kList + 4 * kListWords, mc + 1604, kVertexBuffer + 2000 * 52};
    for (uint32_t gaddr : guards)
        for (uint32_t a = 0; a < 256; a += 4) g().poke32(gaddr + a, 0x5a5a5a5a);
    draw(list);
    for (uint32_t gaddr : guards)
        for (uint32_t a = 0; a < 256; a += 4) EXPECT_EQ(g().peek32(gaddr + a), 0x5a5a5a5au) << std::hex << gaddr + a;
    for (const DrawSeen& d : drawn) EXPECT_LT(d.r14, mc + 904);
}

// Damaged lists end the walk that reads them. A light list without its
// ending entry is read no further than 4,096 entries (a light that drops
// itself from the chain keeps every one of them called), and the chain is
// closed; a list that runs back into itself is sorted as the pods up to
// the first one met again, and comes back ended. The same lists with
// their end give the whole chain and the whole sorted list.
TEST_F(MercPodLoop, DamagedListsEndTheirWalks) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        constexpr uint32_t kPodSortRoutine = 0x160098, kDroppingLight = kLight2;
        uint32_t light_calls = 0;
        bed.fake(kDroppingLight - 4, [&](PPCContext* ctx) {
            ++light_calls;
            ctx->r[14] -= 4;  // drops its own routine word
        });
        for (const auto& [entries, calls] : {std::pair<uint32_t, uint32_t>{5000, 4096}, {4096, 4096}, {30, 30}}) {
            drawn.clear();
            light_calls = 0;
            auto s = plain(0x2000);
            s.lights = b.light_list(std::vector<std::pair<uint32_t, uint32_t>>(entries, {kDroppingLight, 0xb10c}));
            draw({b.pod(s)});
            CHECK_THAT(c, light_calls == calls);
            CHECK_THAT(c, drawn.size() == 1u && drawn[0].chain == std::vector<uint32_t>{kReturnStub});
        }

        // Three pods keyed 3, 1, 2; the last one's next word leads back to
        // the first (a cycle) or is 0 (the good list).
        std::vector<uint32_t> pods;
        for (uint32_t key : {3u, 1u, 2u}) {
            pods.push_back(b.pod({}));
            g().poke32(pods.back() + 8, key);
        }
        for (uint32_t count : {0xffffffffu, 5u}) {
            for (const uint32_t back : {pods[0], 0u}) {
                b.link(pods);
                g().poke32(pods[2] + 4, back);
                bed.ctx()->r[3] = count;
                bed.ctx()->r[4] = pods[0];
                bed.ctx()->r[5] = 0;
                bed.run(kPodSortRoutine);
                std::vector<uint32_t> order;
                for (uint32_t p = bed.ctx()->r[3]; p != 0 && order.size() < 10; p = g().peek32(p + 4)) order.push_back(p);
                CHECK_THAT(c, (order == std::vector<uint32_t>{pods[1], pods[2], pods[0]}));
            }
        }
    });
}

}  // namespace

namespace {

// Entered as labels, the set-up branch goes to the routine in r3 and the
// callback dispatch to the one the pod's callback record names, with r18
// holding its address.
TEST_F(MercPodLoop, TheDispatchLabelsBranchToTheirRoutines) {
    constexpr uint32_t kSetupBranch = 0x151390, kCallbackDispatch = 0x151398;
    constexpr uint32_t kSetup = 0x1c8000, kCallback = 0x1c8100, kPod = 0x3f0100, kRecord = 0x3f0200;
    std::vector<std::pair<uint32_t, uint32_t>> entered;  // routine, r18
    for (const uint32_t at : {kSetup, kCallback})
        bed.fake(at, [&entered, at](PPCContext* c) { entered.emplace_back(at, static_cast<uint32_t>(c->r[18])); });
    g().poke32(kPod + 28, kRecord);
    g().poke32(kRecord, kCallback);
    bed.ctx()->r[10] = kPod;
    bed.ctx()->r[18] = 0x55;
    bed.ctx()->r[3] = kSetup;
    bed.run(kSetupBranch);
    bed.ctx()->r[3] = 0;
    bed.run(kCallbackDispatch);
    EXPECT_EQ(entered, (std::vector<std::pair<uint32_t, uint32_t>>{{kSetup, 0x55}, {kCallback, kCallback}}));
}

}  // namespace

namespace {

// Entered as a label, the loop test at the end of the list writes the list
// position back (one word on) and its limit, gives r3 the draw count and
// leaves through the walk's end with a plain return; with a pod left it
// goes to the loop body with r10 = that pod.
TEST_F(MercPodLoop, TheLoopTestLabelEndsOrGoesOn) {
    constexpr uint32_t kLoopTest = 0x1517dc, kEnd = 0x15f890, kBody = 0x151458;
    std::vector<uint32_t> entered;
    for (const uint32_t at : {kEnd, kBody})
        bed.fake(at, [&entered, at](PPCContext* c) { entered.push_back(at == kBody ? static_cast<uint32_t>(c->r[10]) : at); });
    PPCContext* c = bed.ctx();
    c->r[4] = mc;
    c->r[5] = 0;
    c->r[6] = 0x3e0000;
    c->r[7] = 0x3e8000;
    c->r[15] = 0x20006;
    const RunResult r = bed.run(kLoopTest);
    EXPECT_EQ(r.host_return, 0u);
    EXPECT_EQ(c->r[3], 0x20006u);
    EXPECT_EQ(g().peek32(mc + 164), 0x3e0004u);
    EXPECT_EQ(g().peek32(mc + 168), 0x3e8000u);
    c->r[5] = 0x3f0100;
    EXPECT_EQ(bed.run(kLoopTest).host_return, 0u);
    EXPECT_EQ(entered, (std::vector<uint32_t>{kEnd, 0x3f0100}));
}

}  // namespace
