// The 2D polygon clipper: the words it appends for polygons inside, beyond
// and across the screen rectangle (0..576 by 0..432), the fused cut-point
// step, and a fixed-seed sweep of random quadrilaterals whose every emitted
// vertex must lie inside the rectangle with its texture coordinates on the
// quad's own affine texture map.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "support/camera_fx_constants.h"
#include "support/fused_inputs.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kAddVertex = 0x10d420, kDrawPoly = 0x10d4f4, kDrawRect = 0x10dc00, kDrawTriangle = 0x10dce8;
constexpr uint32_t kGsReserve = 0x11b4fc;
constexpr uint32_t kGs = 0x300000, kList = 0x310000, kPoints = 0x320000;

struct V {
    float x, y, u, v;
};

class PolyClip : public ::testing::Test {
protected:
    PolyClip() : gs(bed.guest(), kGs, kList) {
        camera_fx_image::plant(bed.guest());
        bed.fake(kGsReserve);
    }

    // Draws the corners through the quad or triangle wrapper; returns the
    // appended words (the wrapper's r3, the vertices drawn, in `drawn`).
    std::vector<uint32_t> draw(const std::vector<V>& c) {
        bed.guest().poke32(kGs + 8, kList);
        uint32_t at = kPoints;
        std::vector<uint32_t> xy, uv;
        for (const V& p : c) {
            bed.guest().poke_f32(at, p.x);
            bed.guest().poke_f32(at + 4, p.y);
            bed.guest().poke_f32(at + 8, p.u);
            bed.guest().poke_f32(at + 12, p.v);
            xy.push_back(at);
            uv.push_back(at + 8);
            at += 16;
        }
        PPCContext* ctx = bed.ctx();
        ctx->r[3] = kGs;
        for (size_t i = 0; i < c.size() && i < 3; ++i) {
            ctx->r[4 + 2 * i] = xy[i];
            ctx->r[5 + 2 * i] = uv[i];
        }
        if (c.size() == 4) {
            ctx->r[10] = xy[3];
            bed.guest().poke32(ctx->r[1] + 8, uv[3]);  // the first stack argument word
        }
        const RunResult r = bed.run(c.size() == 4 ? kDrawRect : kDrawTriangle);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        drawn = ctx->r[3];
        return gs.words();
    }

    static std::vector<V> vertices(const std::vector<uint32_t>& w) {
        std::vector<V> out;
        for (size_t i = 1; i + 4 <= w.size(); i += 4)
            out.push_back({std::bit_cast<float>(w[i]), std::bit_cast<float>(w[i + 1]), std::bit_cast<float>(w[i + 2]),
                           std::bit_cast<float>(w[i + 3])});
        return out;
    }

    TranslatedBed bed;
    FakeGState gs;
    uint32_t drawn = 0xdeadu;
};

TEST_F(PolyClip, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<V> in;
        std::vector<V> out;  // empty: nothing appended
    } const cases[] = {
        {"inside, input order kept", {{10, 20, 0, 0}, {100, 20, 1, 0}, {100, 200, 1, 1}, {10, 200, 0, 1}},
         {{10, 20, 0, 0}, {100, 20, 1, 0}, {100, 200, 1, 1}, {10, 200, 0, 1}}},
        {"corners on the bounds are inside", {{0, 0, 0, 0}, {576, 0, 1, 0}, {576, 432, 1, 1}, {0, 432, 0, 1}},
         {{0, 0, 0, 0}, {576, 0, 1, 0}, {576, 432, 1, 1}, {0, 432, 0, 1}}},
        {"a corner exactly on the right bound stays one corner", {{500, 100, 0, 0}, {576, 200, 1, 0}, {500, 300, 0, 1}},
         {{500, 100, 0, 0}, {576, 200, 1, 0}, {500, 300, 0, 1}}},
        {"wholly beyond the left edge", {{-50, 10, 0, 0}, {-1, 10, 1, 0}, {-1, 50, 1, 1}, {-50, 50, 0, 1}}, {}},
        {"wholly beyond the bottom edge", {{10, 433, 0, 0}, {50, 500, 1, 0}, {30, 440, 1, 1}}, {}},
        // One corner beyond the right edge: it leaves the ring for the two
        // cut points, entered after the corner that leaves (0 -> k -> k+1 -> 2).
        {"triangle with one corner beyond the right edge", {{500, 100, 0, 0}, {700, 100, 1, 0}, {500, 300, 0, 1}},
         {{500, 100, 0, 0}, {576, 100, 0.38f, 0}, {576, 224, 0.38f, 0.62f}, {500, 300, 0, 1}}},
        // Inside after the top cut only: cut beyond the right edge and
        // recounted, every vertex lies beyond it: nothing is drawn.
        {"recount finds the ring beyond the right edge", {{700, -10, 0, 0}, {700, 10, 0, 1}, {560, -300, 1, 0}}, {}},
    };
    for (const Case& c : cases) {
        bed.clear_log();
        const auto w = draw(c.in);
        EXPECT_EQ(drawn, c.out.size()) << c.name << ": the vertices drawn";
        if (c.out.empty()) {
            EXPECT_TRUE(w.empty()) << c.name;
            EXPECT_TRUE(bed.calls_to(kGsReserve).empty()) << c.name;
            continue;
        }
        ASSERT_EQ(w.size(), 1 + 4 * c.out.size()) << c.name;
        EXPECT_EQ(w[0], 0x201a0000u | static_cast<uint32_t>(c.out.size() - 1)) << c.name;
        const auto got = vertices(w);
        for (size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_NEAR(got[i].x, c.out[i].x, 1e-4) << c.name << " vertex " << i;
            EXPECT_NEAR(got[i].y, c.out[i].y, 1e-4) << c.name << " vertex " << i;
            EXPECT_NEAR(got[i].u, c.out[i].u, 1e-4) << c.name << " vertex " << i;
            EXPECT_NEAR(got[i].v, c.out[i].v, 1e-4) << c.name << " vertex " << i;
        }
        // The room for the instruction is reserved before it is written.
        const auto reserve = bed.calls_to(kGsReserve);
        ASSERT_EQ(reserve.size(), 1u) << c.name;
        EXPECT_EQ(reserve[0].r(3), kGs);
        EXPECT_EQ(reserve[0].r(4), w.size()) << c.name;
    }
}

// Four corners each beyond a different edge, the quad's sides crossing the
// rectangle: every corner is cut away and the ring holds eight cut points,
// each exactly on its bound. The cut points take the ring's next entries
// one after another (4..11): the wrapper's entries past them stay as they
// were.
TEST_F(PolyClip, DiamondAcrossAllFourEdgesGivesEight) {
    constexpr uint32_t kEntry = 24, kWrapperFrame = 16 + 21 * kEntry, kUsed = 4 + 8;
    const uint32_t rest = bed.ctx()->r[1] - kWrapperFrame + 8 + kUsed * kEntry;
    for (uint32_t k = 0; k < (21 - kUsed) * kEntry; k += 4) bed.guest().poke32(rest + k, 0x5eed0000u + k);
    const auto w = draw({{288, -100, 0.5f, 0}, {700, 216, 1, 0.5f}, {288, 532, 0.5f, 1}, {-124, 216, 0, 0.5f}});
    for (uint32_t k = 0; k < (21 - kUsed) * kEntry; k += 4) EXPECT_EQ(bed.guest().peek32(rest + k), 0x5eed0000u + k) << k;
    ASSERT_EQ(w.size(), 33u);
    EXPECT_EQ(w[0], 0x201a0007u);
    int on_bound = 0;
    for (const V& p : vertices(w)) {
        on_bound += (p.x == 0 || p.x == 576) + (p.y == 0 || p.y == 432);
        EXPECT_GE(p.x, 0);
        EXPECT_LE(p.x, 576);
        EXPECT_GE(p.y, 0);
        EXPECT_LE(p.y, 432);
    }
    EXPECT_EQ(on_bound, 8);
}

// The quad and triangle wrappers fill the first four or three entries of
// their ring in their stack frame; the entry after them, room for cut
// points, is left alone when nothing is cut.
TEST_F(PolyClip, WrappersFillOnlyTheirCorners) {
    constexpr uint32_t kEntry = 24, kWrapperFrame = 16 + 21 * kEntry;
    const std::vector<V> quad = {{10, 20, 0, 0}, {100, 20, 1, 0}, {100, 200, 1, 1}, {10, 200, 0, 1}};
    for (const std::vector<V>& corners : {quad, std::vector<V>(quad.begin(), quad.begin() + 3)}) {
        SCOPED_TRACE(corners.size());
        const uint32_t after = bed.ctx()->r[1] - kWrapperFrame + 8 + static_cast<uint32_t>(corners.size()) * kEntry;
        for (uint32_t k = 0; k < kEntry; k += 4) bed.guest().poke32(after + k, 0x5eed0000u + k);
        ASSERT_EQ(draw(corners).size(), 1 + 4 * corners.size());
        for (uint32_t k = 0; k < kEntry; k += 4) EXPECT_EQ(bed.guest().peek32(after + k), 0x5eed0000u + k) << k;
    }
}

// A ring handed in directly may run through an entry past the corners
// (0 -> 1 -> 2 -> 5 -> 0). Cut at the top, it runs 0 -> 3 -> 4 -> 2 -> 5
// and closes in exactly as many steps as there are entries in use: it is
// still a closed ring and is drawn whole.
TEST_F(PolyClip, RingThroughEveryEntryInUseIsDrawn) {
    constexpr uint32_t kEntry = 24;
    const struct {
        V p;
        uint32_t next;
    } ring[6] = {{{100, 50, 0, 0}, 1}, {{200, -50, 1, 0}, 2}, {{300, 50, 1, 1}, 5},
                 {{}, 0},              {{}, 0},               {{150, 100, 0, 1}, 0}};
    TestGuest& g = bed.guest();
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t v = kPoints + kEntry * i;
        g.poke_f32(v, ring[i].p.x);
        g.poke_f32(v + 4, ring[i].p.y);
        g.poke_f32(v + 8, ring[i].p.u);
        g.poke_f32(v + 12, ring[i].p.v);
        g.poke32(v + 16, ring[i].next);
        g.poke32(v + 20, 0);
    }
    g.poke32(kGs + 8, kList);
    EXPECT_EQ(bed.call(kDrawPoly, {kGs, kPoints, 3}), 5u);
    const auto w = gs.words();
    ASSERT_EQ(w.size(), 21u);
    EXPECT_EQ(w[0], 0x201a0004u);
    const V want[5] = {{100, 50, 0, 0}, {150, 0, 0.5f, 0}, {250, 0, 1, 0.5f}, {300, 50, 1, 1}, {150, 100, 0, 1}};
    const auto got = vertices(w);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(got[i].x, want[i].x, 1e-4) << i;
        EXPECT_NEAR(got[i].y, want[i].y, 1e-4) << i;
        EXPECT_NEAR(got[i].u, want[i].u, 1e-4) << i;
        EXPECT_NEAR(got[i].v, want[i].v, 1e-4) << i;
    }
}

TEST_F(PolyClip, NoVerticesDrawsNothing) {
    // It returns before it makes a frame: not even the stack is written.
    for (uint32_t n : {0u, 0xffffffffu}) {
        GuestSnapshot before(bed.guest(), kStackRange);
        EXPECT_EQ(bed.call(kDrawPoly, {kGs, kPoints, n}), 0u);
        EXPECT_EQ(before.changed_outside({}), "") << n;
    }
    bed.call(kDrawPoly, {kGs, kPoints, 0});
    bed.call(kDrawPoly, {kGs, kPoints, 0xffffffffu});
    EXPECT_TRUE(gs.words().empty());
}

// One vertex on screen, its ring closing on itself, is one vertex drawn.
TEST_F(PolyClip, ASingleVertexIsDrawn) {
    TestGuest& g = bed.guest();
    const uint32_t words[6] = {std::bit_cast<uint32_t>(10.0f), std::bit_cast<uint32_t>(20.0f),
                               std::bit_cast<uint32_t>(0.25f), std::bit_cast<uint32_t>(0.75f), 0, 0x7f};
    for (uint32_t k = 0; k < 6; ++k) g.poke32(kPoints + 4 * k, words[k]);
    g.poke32(kGs + 8, kList);
    EXPECT_EQ(bed.call(kDrawPoly, {kGs, kPoints, 1}), 1u);
    EXPECT_EQ(g.peek32(kPoints + 20), 0u) << "its outcode";
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x201a0000u, words[0], words[1], words[2], words[3]}));
}

// A cut point's coordinates are a + t (b - a) rounded once.
TEST_F(PolyClip, CutPointIsOneFusedStep) {
    // A fraction picked so the cut rounds apart when its product is rounded
    // first.
    const float a = -313.7f, b = 521.3f;
    const auto picked = pick_near(0.37f, [&](float v) { return fused_differs(FusedForm::fma, v, b - a, a); });
    ASSERT_TRUE(picked.has_value());
    const float t = *picked;
    TestGuest& g = bed.guest();
    for (uint32_t w = 0; w < 16; w += 4) {
        g.poke_f32(kPoints + w, a);
        g.poke_f32(kPoints + 24 + w, b);
    }
    g.poke32(kPoints + 48 + 16, 0xdeadbeef);
    g.poke32(kPoints + 48 + 20, 0xfeedface);
    bed.call(kAddVertex, {kPoints, kPoints + 24, kPoints + 48}, {t});
    for (uint32_t w = 0; w < 16; w += 4) EXPECT_EQ(g.peek_f32(kPoints + 48 + w), std::fmaf(t, b - a, a)) << w;
    EXPECT_EQ(g.peek32(kPoints + 48 + 16), 0xdeadbeefu);
    EXPECT_EQ(g.peek32(kPoints + 48 + 20), 0xfeedfaceu);
}

// Random convex quadrilaterals (the clipper's users draw rotated
// rectangles and triangles; one leave and one enter per edge presumes a
// convex ring) over and around the screen: every emitted vertex lies inside
// the rectangle, the ring holds 3 to 8 of them, and each one's (u, v) is the
// quad's affine texture map at its (x, y), which holds only when every cut
// interpolates linearly with its own t.
TEST_F(PolyClip, RandomQuadsStayInsideWithLinearTexture) {
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<float> cx(-200.0f, 780.0f), cy(-200.0f, 630.0f), radius(10.0f, 600.0f),
        angle(0.0f, 6.2831853f);
    auto map_u = [](float x, float y) { return 0.002f * x + 0.0005f * y + 0.25f; };
    auto map_v = [](float x, float y) { return -0.001f * x + 0.003f * y + 1.0f; };
    int drawn = 0;
    for (int q = 0; q < 400; ++q) {
        // Four points on an ellipse, in angle order: a convex ring.
        const float ox = cx(rng), oy = cy(rng), rx = radius(rng), ry = radius(rng);
        std::vector<float> a(4);
        for (float& t : a) t = angle(rng);
        std::sort(a.begin(), a.end());
        std::vector<V> c;
        for (float t : a) {
            const float x = ox + rx * std::cos(t), y = oy + ry * std::sin(t);
            c.push_back({x, y, map_u(x, y), map_v(x, y)});
        }
        const auto w = draw(c);
        if (w.empty()) continue;
        ++drawn;
        const uint32_t n = (w[0] & 0xffffu) + 1;
        ASSERT_EQ(w.size(), 1 + 4 * n) << q;
        ASSERT_GE(n, 3u) << q;
        ASSERT_LE(n, 8u) << q;
        for (const V& p : vertices(w)) {
            EXPECT_GE(p.x, -1e-3f) << q;
            EXPECT_LE(p.x, 576.001f) << q;
            EXPECT_GE(p.y, -1e-3f) << q;
            EXPECT_LE(p.y, 432.001f) << q;
            EXPECT_NEAR(p.u, map_u(p.x, p.y), 2e-3) << q;
            EXPECT_NEAR(p.v, map_v(p.x, p.y), 2e-3) << q;
        }
    }
    EXPECT_GT(drawn, 100);
}

}  // namespace
