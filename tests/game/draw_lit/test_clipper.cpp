// The triangle clipper of the lit and pre-lit light returns: one triangle
// (slots A, B, C) per case, through the near and screen passes, the
// winding test and its V0, V2, V3 retry, into one polygon.
#include "game/draw3d/merc.h"
#include "support/fused_inputs.h"
#include "tests/game/draw_lit/lit_fixture.h"

using namespace draw3dtest;
using namespace littest;

namespace {

using V3 = std::array<float, 3>;

class MercClipper : public PairBed {};

// The lit and pre-lit pairs, textured and not.
const DrawPair kMembers[] = {
    {"DynLitTex", 0x155568, 0x15574c, 0x156268, 44, true},
    {"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false},
    {"PreLitTex", 0x15a568, 0x15a734, 0x15b21c, 44, true},
    {"PreLit", 0x159568, 0x159734, 0x15a09c, 44, false},
};

TEST_F(MercClipper, PolygonsFromCrossingTriangles) {
    struct Case {
        const char* what;
        V3 a, b, c;
        uint16_t flip;    // bit 15 of the word after the triangle
        uint32_t n;       // polygon vertices (0: nothing written); n_min when `at_least`
        bool at_least;
        uint32_t on_right;  // vertices exactly at x = +100
        bool lit_inside;    // the lit rules keep every vertex inside the bounds
    };
    // Screen x, y = X / 2Z, Y / 2Z (c = 1.5), snapped to whole numbers.
    const Case cases[] = {
        {"one vertex behind the near plane", {100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, 0x8000, 4, false, 0, true},
        {"two vertices behind", {100, 100, 10}, {400, 100, 0.5f}, {100, 200, 0.5f}, 0x8000, 3, false, 0, true},
        {"one vertex beyond the right edge", {100, 100, 10}, {8000, 100, 10}, {100, 1000, 10}, 0x8000, 4, false, 2, true},
        {"beyond the right and the bottom: a pentagon", {100, 100, 10}, {8000, 100, 10}, {100, 6000, 10}, 0x8000, 5,
         false, 2, true},
        // The right pass cuts B-I1 below the bottom bound: kept by the lit
        // rules, clipped by the pre-lit ones.
        {"near plane, right and bottom", {100, 100, 10}, {8000, 6000, 10}, {100, 200, 0.5f}, 0x8000, 4, true, 0, false},
        // A, B and the first near cut on one screen line (y = 50), the
        // second cut just above it: the first test has no area, V0 V2 V3
        // (A and the two cuts) is drawn alone.
        {"first three collinear: V0, V2, V3", {100, 850, 8.5f}, {2000, 450, 4.5f}, {200, 48.9f, 0.5f}, 0, 3, false,
         0, true},
        // The near cut makes a quad whose corners lie beyond the top, the
        // right, the bottom and the left bound: each screen pass cuts one
        // corner off.
        {"near plane and all four screen bounds: an octagon", {3200, -2000, 10}, {8400, 2400, 10},
         {-5200.0f / 9, 4400.0f / 9, 0}, 0x8000, 8, false, 2, true},
        {"back face", {100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, 0, 0, false, 0, true},
        {"near pass leaves all beyond the right edge", {20000, 100, 10}, {-100, 100, 0.5f}, {-100, 200, 0.5f}, 0x8000, 0,
         false, 0, true},
        // The left pass cuts the edge C-A below the bottom bound: the lit
        // rules keep the cut as it is, the pre-lit ones clip it.
        {"a left cut beyond the bottom", {2000, 2000, 10}, {2000, 4000, 10}, {-1000, 6000, 10}, 0x8000, 4, true, 0,
         false},
    };
    for (const DrawPair& m : kMembers) {
        SCOPED_TRACE(m.name);
        const bool prelit = m.entry >= 0x159568;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            for (uint32_t a = 400; a < 444; a += 4) g().poke32(mc + a, 0x4444);
            g().poke32(mc + tessel::game::merc::kFogColour, 0x00a1b2c3u);
            const uint32_t geo = pair_geometry({{c.a[0], c.a[1], c.a[2]}, {c.b[0], c.b[1], c.b[2]},
                                                {c.c[0], c.c[1], c.c[2]}, {0, 0, 10}},
                                               {0x0000, 0x0001, 0x0002, static_cast<uint16_t>(0x3800 | c.flip), 0xffff});
            const W w = run_pair(m, geo, 0x2);
            const uint32_t per = m.textured ? 9 : 7;
            if (c.n == 0) {
                EXPECT_TRUE(w.empty());
                EXPECT_EQ(bed.ctx()->r[15], 0u);
                continue;
            }
            ASSERT_FALSE(w.empty());
            const uint32_t n = (w[0] & 0xffff) + 1;
            if (c.at_least) {
                EXPECT_GE(n, c.n);
            } else {
                EXPECT_EQ(n, c.n);
            }
            EXPECT_EQ(w[0], (m.textured ? 0x201effffu : 0x201cffffu) + n);
            ASSERT_EQ(w.size(), 1 + n * per);
            EXPECT_EQ(bed.ctx()->r[15], (n - 2) * 65536);
            uint32_t on_right = 0;
            bool inside = true;
            for (uint32_t v = 0; v < n; ++v) {
                const float x = tessel::f32_from_bits(w[1 + per * v]), y = tessel::f32_from_bits(w[2 + per * v]);
                inside &= x >= 0.0f && x <= 320.0f && y >= 0.0f && y <= 240.0f;
                EXPECT_GT(tessel::f32_from_bits(w[7 + per * v]), 0.0f) << "w";
                if (x == 320.0f) ++on_right;
            }
            if (!c.at_least) {
                EXPECT_EQ(on_right, c.on_right);
            }
            EXPECT_EQ(inside, prelit || c.lit_inside);
            if (!m.textured) {
                for (uint32_t a = 400; a < 444; a += 4) EXPECT_EQ(g().peek32(mc + a), 0x4444u) << a;
            }
            // The octagon fills the clip pool to its last byte, just before
            // the fog colour.
            EXPECT_EQ(g().peek32(mc + tessel::game::merc::kFogColour), 0x00a1b2c3u);
        }
    }
}

// A triangle at the bottom-right corner with no point on screen and no
// bound all three lie beyond: the pre-lit rules code the right pass's
// cuts afresh, find them all below the bottom, and draw nothing. Moved
// on screen, the same triangle draws with one of the two windings.
TEST_F(MercClipper, APreLitCornerTriangleOffScreenDrawsNothing) {
    // Screen (310, 260), (340, 230), (340, 260) at Z = 10; dx, dy in pixels.
    auto corner = [&](float dx, float dy) {
        auto at = [&](float x, float y) { return std::array<float, 6>{20 * (x + dx), 20 * (y + dy), 10}; };
        return std::vector<std::array<float, 6>>{at(310, 260), at(340, 230), at(340, 260), {0, 0, 10}};
    };
    for (const DrawPair& m : {kMembers[2], kMembers[3]}) {
        SCOPED_TRACE(m.name);
        uint32_t on_screen = 0;
        for (const uint16_t flip : {uint16_t{0}, uint16_t{0x8000}}) {
            SCOPED_TRACE(flip);
            const std::vector<uint16_t> stream = {0x0000, 0x0001, 0x0002, static_cast<uint16_t>(0x3800 | flip), 0xffff};
            const W off = run_pair(m, pair_geometry(corner(0, 0), stream), 0x2);
            EXPECT_TRUE(off.empty());
            EXPECT_EQ(bed.ctx()->r[15], 0u);
            on_screen += !run_pair(m, pair_geometry(corner(-100, -100), stream), 0x2).empty();
        }
        EXPECT_EQ(on_screen, 1u);
    }
}

// A clipped back face is dropped unless the pod's both-faces bit (0x8) is
// set; cr7's other low bit (0x1) does not keep it.
TEST_F(MercClipper, OnlyTheBothFacesBitKeepsAClippedBackFace) {
    for (const DrawPair& m : kMembers) {
        SCOPED_TRACE(m.name);
        for (const auto& [cr7, drawn] : {std::pair<uint32_t, bool>{0x2, false}, {0x3, false}, {0xa, true}}) {
            SCOPED_TRACE(cr7);
            const uint32_t geo = pair_geometry({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                               {0x0000, 0x0001, 0x0002, 0x3800, 0xffff});
            const W w = run_pair(m, geo, cr7);
            EXPECT_EQ(!w.empty(), drawn);
        }
    }
}

// Without the clip-data bit the triangle is drawn whole, whatever clip
// codes an earlier pod left in the vertex records: cr7's other low bit
// (0x1) does not send it to the clipper.
TEST_F(MercClipper, WithoutClipDataStaleCodesDoNotClip) {
    for (const DrawPair& m : kMembers) {
        SCOPED_TRACE(m.name);
        std::vector<W> drawn;
        for (uint32_t cr7 : {0x8u, 0x9u}) {
            const uint32_t geo = pair_geometry({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                               {0x0000, 0x0001, 0x0002, 0x3800, 0xffff});
            for (uint32_t k = 0; k < 4; ++k) g().poke32(kVertexBuffer + m.stride * k + 40, 0x3f);
            drawn.push_back(run_pair(m, geo, cr7));
        }
        EXPECT_FALSE(drawn[0].empty());
        EXPECT_EQ(drawn[1], drawn[0]);
    }
}

// The first polygon vertex is slot A's record as the pair pass wrote it
// when A lies inside; a textured one-behind polygon is 0x201f0003 and 36
// vertex words.
TEST_F(MercClipper, TexturedQuadFromOneVertexBehind) {
    const uint32_t geo = pair_geometry({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                       {0x0000, 0x0001, 0x0002, 0xb800, 0xffff});
    const W w = run_pair({"DynLitTex", 0x155568, 0x15574c, 0x156268, 44, true}, geo, 0x2);
    ASSERT_EQ(w.size(), 37u);
    EXPECT_EQ(w[0], 0x201f0003u);
    EXPECT_EQ(bed.ctx()->r[15], 2u * 65536);
    EXPECT_EQ(w[1], g().peek32(kVertexBuffer));
    EXPECT_EQ(w[2], g().peek32(kVertexBuffer + 4));
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(w[3 + k], g().peek32(kVertexBuffer + 12 + 4 * k)) << "colour " << k;
}

// Clipped polygons vertex by vertex. The winding test at exactly zero
// area: the lit rule takes a flat first triangle as facing away (unless
// flipped) and retries V0, V2, V3; the pre-lit rule never takes a flat
// triangle as facing; a flat retry triangle leaves without writing,
// whatever the flips. And the screen bounds are inclusive: a vertex
// exactly on the left and top bounds is no cause for a pass, which would
// start the polygon elsewhere. Vertex C lies behind the near plane: the
// list is A, B, the cut on B-C and the cut on C-A.
TEST_F(MercClipper, PolygonsVertexByVertex) {
    using XY = std::pair<float, float>;
    struct Case {
        const char* what;
        V3 a, b, c;
        uint16_t flip;
        std::vector<XY> lit, prelit;  // the polygon written (empty: nothing)
    };
    // A (6, 50), B (222, 50), cuts (212, 50) and (97, 49): A, B and the
    // first cut on one line.
    const V3 a{100, 850, 8.5f};
    const V3 flat_b{2000, 450, 4.5f}, flat_c{200, 48.9f, 0.5f};
    // B one line lower (222, 51) and the second cut on y = 50: the first
    // triangle has area, A and the two cuts have none.
    const V3 flat_cuts_b{2000, 456.4f, 4.5f}, flat_cuts_c{200, 50, 0.5f};
    const std::vector<XY> cut_triangle{{6, 50}, {212, 50}, {97, 49}};
    const std::vector<XY> flat_cuts_quad{{6, 50}, {222, 51}, {212, 50}, {97, 50}};
    const Case cases[] = {
        {"flat first triangle: V0, V2, V3 drawn", a, flat_b, flat_c, 0, cut_triangle, cut_triangle},
        {"flat first triangle flipped", a, flat_b, flat_c, 0x8000, {{6, 50}, {222, 50}, {212, 50}, {97, 49}}, {}},
        {"first triangle facing, V0 V2 V3 flat", a, flat_cuts_b, flat_cuts_c, 0, flat_cuts_quad, flat_cuts_quad},
        {"first triangle facing away, V0 V2 V3 flat", a, flat_cuts_b, flat_cuts_c, 0x8000, {}, {}},
        {"A on the left and top bounds, B on the top", {0, 0, 10}, {1000, 0, 10}, {100, 200, 0.5f}, 0x8000,
         {{0, 0}, {50, 0}, {74, 95}, {47, 95}}, {{0, 0}, {50, 0}, {74, 95}, {47, 95}}},
    };
    for (const DrawPair& m : kMembers) {
        SCOPED_TRACE(m.name);
        const bool prelit = m.entry >= 0x159568;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const uint32_t geo =
                pair_geometry({{c.a[0], c.a[1], c.a[2]}, {c.b[0], c.b[1], c.b[2]}, {c.c[0], c.c[1], c.c[2]}, {0, 0, 10}},
                              {0x0000, 0x0001, 0x0002, static_cast<uint16_t>(0x3800 | c.flip), 0xffff});
            const W w = run_pair(m, geo, 0x2);
            const std::vector<XY>& want = prelit ? c.prelit : c.lit;
            const uint32_t n = static_cast<uint32_t>(want.size()), per = m.textured ? 9 : 7;
            if (n == 0) {
                EXPECT_TRUE(w.empty());
                EXPECT_EQ(bed.ctx()->r[15], 0u);
                continue;
            }
            ASSERT_EQ(w.size(), 1 + n * per);
            EXPECT_EQ(w[0], (m.textured ? 0x201effffu : 0x201cffffu) + n);
            EXPECT_EQ(bed.ctx()->r[15], (n - 2) * 65536);
            for (uint32_t v = 0; v < n; ++v) {
                EXPECT_EQ(tessel::f32_from_bits(w[1 + per * v]), want[v].first) << "x of " << v;
                EXPECT_EQ(tessel::f32_from_bits(w[2 + per * v]), want[v].second) << "y of " << v;
            }
        }
    }
}

// A screen cut is coded afresh: the left cut on B-C rounds to just past
// the bottom bound, which no vertex of the triangle passes (B lies on it),
// so the bottom pass runs for the cut alone: no vertex of the fan lies
// beyond a bound. With c = 2, K = 0 and z = 1 the projection keeps x and
// y as they are.
TEST_F(MercClipper, ACutPastALaterBoundIsClippedThere) {
    namespace merc = tessel::game::merc;
    for (const DrawPair& m : {DrawPair{"PreLit", 0x159568, 0x159734, 0x15a09c, 44, false},
                              DrawPair{"PreLitTex", 0x15a568, 0x15a734, 0x15b21c, 44, true},
                              DrawPair{"DynLit_offset", 0x158568, 0x15874c, 0x159108, 44, false}}) {
        SCOPED_TRACE(m.name);
        g().poke_f32(mc + 56, 2.0f);
        g().poke_f32(mc + 72, 0.0f);
        g().poke_f32(mc + merc::kSpecFloor, 0.0f);
        g().poke_f32(mc + merc::kNear, 0.5f);
        g().poke_f32(mc + merc::kClipLow, 0.0f);
        g().poke_f32(mc + merc::kWidth, 1000.0f);
        g().poke_f32(mc + merc::kHeight, 448.0f);
        g().poke_f32(mc + merc::kDepthOffset, 1.0f);
        const float low_y = -(100.0f + 5 * 0x1p-17f);
        const uint32_t geo = pair_geometry({{500, 200, 1}, {0, 448, 1}, {-1, low_y, 1}, {0, 0, 10}},
                                           {0x0000, 0x0001, 0x0002, 0x3800, 0xffff});
        const W w = run_pair(m, geo, 0x2 | 0x8);
        ASSERT_FALSE(w.empty());
        const uint32_t n = (w[0] & 0xffff) + 1, per = m.textured ? 9 : 7;
        EXPECT_EQ(n, 6u) << "A, B, the bottom cuts either side of the left cut, the two top cuts";
        ASSERT_EQ(w.size(), 1 + n * per);
        EXPECT_EQ(bed.ctx()->r[15], (n - 2) * 65536);
        for (uint32_t v = 0; v < n; ++v) {
            const float x = tessel::f32_from_bits(w[1 + per * v]), y = tessel::f32_from_bits(w[2 + per * v]);
            EXPECT_TRUE(x >= 0.0f && x <= 1000.0f && y >= 0.0f && y <= 448.0f) << v << ": " << x << ", " << y;
        }
    }
}

}  // namespace

namespace {

// After a clipped triangle the next visible one of the strip restarts: a
// three-vertex instruction with all its vertices.
TEST_F(MercClipper, StripRestartsAfterTheClipper) {
    for (const DrawPair& m : {DrawPair{"DynLitTex", 0x155568, 0x15574c, 0x156268, 44, true},
                              DrawPair{"PreLitTex", 0x15a568, 0x15a734, 0x15b21c, 44, true}}) {
        SCOPED_TRACE(m.name);
        // The three triangles with vertex 2 (behind the near plane) go to
        // the clipper; (3, 4, 5) lies inside.
        const uint32_t geo = pair_geometry({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {1000, 1000, 10},
                                            {100, 1000, 10}, {1000, 2000, 10}},
                                           {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x3800, 0xffff});
        const W w = run_pair(m, geo, 0x2 | 0x8);
        const Written got = parse_vertices(w);
        ASSERT_EQ(got.headers.size(), 4u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w[got.headers[i]] & 0xffff0000u, 0x201f0000u) << i;
        EXPECT_EQ(w[got.headers[3]], 0x200f0002u);
        EXPECT_EQ(bed.ctx()->r[15] & 0xffff, 1u);
        EXPECT_EQ(w[got.headers[3] + 1], g().peek32(kVertexBuffer + 3 * 44)) << "the oldest vertex, record 3";
        EXPECT_EQ(w.size(), got.headers[3] + 1 + 27);
    }
}

}  // namespace

namespace {

// The near cuts' interpolated channels and every vertex's projection are
// fused steps; baked colours that differ per vertex carry the cuts'
// interpolation into the written words. With these inputs unfusing any
// one of those steps changes a written word: A, B, the cut
// on B-C and the cut on C-A, each x, y, the four colours and w.
TEST_F(MercClipper, InterpolationAndProjectionAreFused) {
    using tessel::testbed::FusedModel;
    using tessel::testbed::FusedSteps;
    const DrawPair prelit{"PreLit", 0x159568, 0x159734, 0x15a09c, 44, false};
    const float near_z = g().peek_f32(mc + tessel::game::merc::kNear), c = g().peek_f32(mc + 56), k = g().peek_f32(mc + 72);
    const float c3 = g().peek_f32(mc + 192);
    // x, y, z, then the three baked colours, per vertex A, B, C (C behind
    // the near plane): (50, 50, 10), (1000, 100, 10.000008), (100, 200, 0.5),
    // colours near 10, 200, 50; 250, 30, 120; 70, 90, 240, as
    // pick_inputs moved them.
    const std::vector<float> in = {50, 50, 10, 0x1.433308p+3f, 0x1.90999ap+7f, 0x1.95999ap+5f,
                                   1000, 100, 0x1.400008p+3f, 0x1.f5ccccp+7f, 0x1.e4ccccp+4f, 0x1.e06666p+6f,
                                   100, 200, 0.5f, 0x1.193334p+6f, 0x1.6b999ap+6f, 0x1.e03334p+7f};
    const auto model_of = [=](const std::vector<float>& v) -> FusedModel {
        return [=](FusedSteps& s) {
            using Vx = std::array<float, 7>;  // x, y, z, four colours
            const auto at = [&](size_t i) { return Vx{v[6 * i], v[6 * i + 1], v[6 * i + 2], v[6 * i + 3],
                                                      v[6 * i + 4], v[6 * i + 5], c3}; };
            const auto cut = [&](const Vx& prev, const Vx& cur) {
                const float t = (cur[2] - near_z) / (cur[2] - prev[2]);
                Vx r{};
                for (size_t i = 0; i < 7; ++i) r[i] = i == 2 ? near_z : s.fnms(t, cur[i] - prev[i], cur[i], 0);
                return r;
            };
            const Vx a = at(0), b = at(1), cc = at(2);
            std::vector<float> out;
            for (const Vx& p : {a, b, cut(b, cc), cut(cc, a)}) {
                const float e = ppc_rsqrte(p[2] * p[2]);
                const float w = s.fnms(p[2], e, c, 1) * e;
                out.push_back(s.fma(p[0], w, k, 2) - k);
                out.push_back(s.fma(p[1], w, k, 3) - k);
                for (size_t i = 3; i < 7; ++i) out.push_back(p[i]);
                out.push_back(w);
            }
            return out;
        };
    };
    const auto hidden = tessel::testbed::hidden_steps(model_of(in));
    ASSERT_TRUE(hidden.empty()) << "step " << hidden.front() << " does not show";
    std::vector<std::array<float, 6>> verts;
    for (size_t i = 0; i < 3; ++i) verts.push_back({in[6 * i], in[6 * i + 1], in[6 * i + 2], in[6 * i + 3],
                                                    in[6 * i + 4], in[6 * i + 5]});
    verts.push_back({0, 0, 10, 0, 0, 0});
    const uint32_t geo = pair_geometry(verts, {0x0000, 0x0001, 0x0002, 0xb800, 0xffff});
    const W w = run_pair(prelit, geo, 0x2);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            ASSERT_EQ(g().peek_f32(kVertexBuffer + 44 * i + 28 + 4 * j), in[6 * i + j]) << "record " << i << " kept "
                                                                                       << j;
    FusedSteps fused;
    const std::vector<float> want = model_of(in)(fused);
    ASSERT_EQ(w.size(), 1 + want.size());
    EXPECT_EQ(w[0], 0x201d0003u);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(w[1 + i], tessel::bits_from_f32(want[i])) << "vertex " << i / 7 << " word " << i % 7;
}

}  // namespace

namespace {

// A clipped translucent polygon: each vertex inside carries its record's
// trans term scaled by the trans scale, after x, y, the colour and w.
TEST_F(MercClipper, TranslucentQuadCarriesTheScaledTransTerm) {
    const DrawPair m{"DynLitTrans", 0x157568, 0x157754, 0x1581c4, 48, true};
    const uint32_t geo = pair_geometry({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                       {0x0000, 0x0001, 0x0002, 0xb800, 0xffff});
    const W w = run_pair(m, geo, 0x2);
    ASSERT_EQ(w.size(), 37u);
    EXPECT_EQ(w[0], 0x201f0003u);
    const float scale = bed.ctx()->f[13];
    EXPECT_NE(scale, 1.0f);
    for (uint32_t v = 0; v < 2; ++v) {
        SCOPED_TRACE(v);
        const uint32_t rec = kVertexBuffer + v * m.stride;
        EXPECT_EQ(w[1 + 9 * v], g().peek32(rec));
        EXPECT_EQ(tessel::f32_from_bits(w[8 + 9 * v]), g().peek_f32(rec + 44) * scale);
    }
}

}  // namespace
