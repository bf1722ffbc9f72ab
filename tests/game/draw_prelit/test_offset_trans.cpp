// The offset pairs (w words times MercContext +1528) and the translucent
// pairs (the trans term in the texture words), pre-lit and dynamically
// lit, entered as the pod loop enters them.
#include <cmath>

#include "support/fused_inputs.h"
#include "tests/game/draw_lit/lit_fixture.h"

using namespace draw3dtest;
using namespace littest;
using tessel::testbed::FusedModel;
using tessel::testbed::FusedSteps;
using tessel::testbed::pick_inputs;

namespace {

const DrawPair kPreLit{"PreLit", 0x159568, 0x159734, 0x15a09c, 44, false};
const DrawPair kPreLitOffset{"PreLit_offset", 0x15d568, 0x15d734, 0x15e0bc, 44, false};
const DrawPair kPreLitTex{"PreLitTex", 0x15a568, 0x15a734, 0x15b21c, 44, true};
const DrawPair kPreLitTexOffset{"PreLitTex_offset", 0x15b568, 0x15b734, 0x15c23c, 44, true};
const DrawPair kPreLitTrans{"PreLitTrans", 0x15c568, 0x15c73c, 0x15d178, 48, true};
const DrawPair kDynLit{"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false};
const DrawPair kDynLitOffset{"DynLit_offset", 0x158568, 0x15874c, 0x159108, 44, false};
const DrawPair kDynLitTrans{"DynLitTrans", 0x157568, 0x157754, 0x1581c4, 48, true};

constexpr uint32_t kFogTrans = 0x1520cc;
constexpr uint32_t kClip = 0x2, kBothFaces = 0x8;

class MercOffsetTrans : public PairBed {
protected:
    // A strip of two triangles (with a texture switch) and a triangle
    // that crosses the near plane and the right edge (an eighth vertex
    // completes the last pair); colour words 10 + i.
    uint32_t strip_and_crossing() {
        std::vector<std::array<float, 6>> v = {{0, 0, 10},      {1000, 0, 10},    {0, 1000, 10}, {1000, 1000, 10},
                                               {100, 100, 10},  {8000, 100, 10},  {100, 200, 0.5f}, {0, 0, 10}};
        for (size_t i = 0; i < v.size(); ++i) v[i][3] = v[i][4] = v[i][5] = 10.0f + static_cast<float>(i);
        return pair_geometry(v, {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3804, 0x0000, 0x0005, 0x0006, 0xb800,
                                 0xffff});
    }
};

// Each offset pair against its plain pair over the same pod: F = 1 the
// same words bit for bit; otherwise only the w (and texture) words differ,
// each w x F, clipped vertices included; the records keep the plain w.
TEST_F(MercOffsetTrans, OffsetPairsScaleOnlyTheWWords) {
    struct Family {
        DrawPair plain, offset;
    };
    const Family families[] = {{kPreLitTex, kPreLitTexOffset}, {kPreLit, kPreLitOffset}, {kDynLit, kDynLitOffset}};
    const float nan = std::nanf("");
    for (const Family& fam : families) {
        SCOPED_TRACE(fam.offset.name);
        const uint32_t geo = strip_and_crossing();
        const W plain = run_pair(fam.plain, geo, kClip);
        const uint32_t plain_w0 = g().peek32(kVertexBuffer + 8);
        const Written shape = parse_vertices(plain);
        ASSERT_EQ(shape.headers.size(), 3u) << "restart, continuation, clipped polygon";
        const uint32_t polygon = plain[shape.headers[2]];
        EXPECT_EQ(polygon & 0xfffe0000u, fam.plain.textured ? 0x201e0000u : 0x201c0000u);
        const size_t n = (polygon & 0xffff) + 1;
        EXPECT_GE(n, 4u);
        EXPECT_EQ(shape.headers[2] + 1 + n * (fam.plain.textured ? 9 : 7), plain.size());
        for (float f : {1.0f, 2.0f, -1.0f, 0.0f, nan}) {
            SCOPED_TRACE(f);
            g().poke_f32(mc + 1528, f);
            const W got = run_pair(fam.offset, geo, kClip);
            ASSERT_EQ(got.size(), plain.size());
            std::vector<bool> scaled(got.size(), false);
            for (const auto& vx : shape.vertices)
                for (size_t k = 6; k < vx.size(); ++k) scaled[vx[k]] = true;
            for (size_t i = 0; i < got.size(); ++i) {
                const float p = tessel::f32_from_bits(plain[i]), o = tessel::f32_from_bits(got[i]);
                if (!scaled[i] || f == 1.0f)
                    EXPECT_EQ(got[i], plain[i]) << i;
                else if (f == 0.0f)
                    EXPECT_EQ(o, 0.0f) << i;
                else if (f != f)
                    EXPECT_TRUE(o != o) << i;
                else
                    EXPECT_EQ(got[i], tessel::bits_from_f32(p * f)) << i;
            }
            EXPECT_EQ(g().peek32(kVertexBuffer + 8), plain_w0) << "the record keeps the unscaled w";
        }
        g().poke_f32(mc + 1528, 255.0f);
    }
}

// The set-up routines install the offset pair when +1528 differs from
// their literal, a NaN included (the compare is unordered).
TEST_F(MercOffsetTrans, SetupChoosesTheOffsetPairUnlessEqual) {
    struct Setup {
        uint32_t routine, plain, offset;
    };
    const Setup setups[] = {{0x100000, 0x15374c, 0x15874c}, {0x101034, 0x159734, 0x15d734}, {0x1011c8, 0x15a734, 0x15b734}};
    for (const Setup& s : setups)
        for (float f : {255.0f, 1.0f, std::nanf("")}) {
            g().poke32(mc + 164, kList);
            g().poke32(mc + 168, kList + 4 * 1000);
            g().poke_f32(mc + 1528, f);
            bed.call(s.routine, {mc});
            EXPECT_EQ(g().peek32(mc + 304), f == 255.0f ? s.plain : s.offset) << std::hex << s.routine << " " << f;
        }
}

class MercTrans : public MercOffsetTrans {
protected:
    // Four vertices at depths 2, 5, 10, 20 (colour words 300, 7, -3 for a
    // baked pod), a shared vertex (position 3, colour 0) as record 4, and
    // the strip 0, 1, 2, 4.
    uint32_t depth_strip() {
        std::vector<std::array<float, 6>> v = {{0, 0, 2}, {10, 0, 5}, {0, 10, 10}, {10, 10, 20}};
        for (auto& x : v) x[3] = 300.0f, x[4] = 7.0f, x[5] = -3.0f;
        return pair_geometry(v, {0x0000, 0x0001, 0x0002, 0x0004, 0x3800, 0xffff}, {{3, 0}});
    }
    float full() { return g().peek_f32(mc + 52); }
    float scale() { return g().peek_f32(mc + 64); }
    float floor() { return g().peek_f32(mc + 36); }
};

// The eighth word is the trans term times the trans scale (not times w),
// the ninth the floor word; M_LightFogTrans lowers the term with depth and
// a negative term becomes the floor. A split vertex takes the term of its
// position record and the colours of its colour record. The fog's depth
// times scale less offset is one fused step: its scale and offset are
// moved until unfusing it changes an eighth word.
TEST_F(MercTrans, TransTermInTheEighthWord) {
    const float depth[4] = {2, 5, 10, 20};
    const uint32_t position[4] = {0, 1, 2, 3};  // the fourth vertex is the split record 4
    // The eighth words with the fog's scale and offset in fog[0], fog[1].
    auto terms = [&](const std::vector<float>& fog) -> FusedModel {
        return [&, fog](FusedSteps& fs) {
            std::vector<float> out;
            for (uint32_t i = 0; i < 4; ++i) {
                const float lost = std::max(fs.fma(depth[position[i]], fog[0], -fog[1], 0), floor());
                out.push_back((full() - lost < 0.0f ? floor() : full() - lost) * scale());
            }
            return out;
        };
    };
    // Depths 2, 5, 10, 20 lose about 40, 100, 200 and (past the full term)
    // 400.
    std::vector<float> fog{20.0f, 0.3f};
    ASSERT_TRUE(pick_inputs(fog, terms)) << testing::PrintToString(tessel::testbed::hidden_steps(terms(fog)));
    for (const DrawPair& pair : {kPreLitTrans, kDynLitTrans}) {
        SCOPED_TRACE(pair.name);
        for (bool with_fog : {false, true}) {
            SCOPED_TRACE(with_fog);
            const uint32_t geo = depth_strip();
            std::vector<uint32_t> lights;
            if (with_fog) lights = {kFogTrans, tessel::bits_from_f32(fog[0]), tessel::bits_from_f32(fog[1])};
            const W w = run_pair(pair, geo, kBothFaces, lights);
            const Written got = parse_vertices(w);
            ASSERT_EQ(got.vertices.size(), 4u);
            FusedSteps fused;
            const std::vector<float> fogged = terms(fog)(fused);
            for (uint32_t i = 0; i < 4; ++i) {
                const float t = with_fog ? fogged[i] : full() * scale();
                EXPECT_EQ(w[got.vertices[i][7]], tessel::bits_from_f32(t)) << i;
                EXPECT_EQ(w[got.vertices[i][8]], tessel::bits_from_f32(floor())) << i;
            }
            if (with_fog) {
                EXPECT_EQ(fogged[3], floor() * scale()) << "the deepest vertex's term went below the floor";
            }
            // The split record: term of record 3, colours of record 0.
            EXPECT_EQ(g().peek32(kVertexBuffer + 48 * 4 + 44), g().peek32(kVertexBuffer + 48 * 3 + 44));
            for (uint32_t k = 12; k <= 24; k += 4) EXPECT_EQ(w[got.vertices[3][2 + (k - 12) / 4]], g().peek32(kVertexBuffer + k));
        }
    }
}

// The dynamically lit head limits r, g, b to the ceiling and keeps alpha
// and negative values; the pre-lit one stores its baked colours as they are.
TEST_F(MercTrans, ColourCeilingOnlyForTheLitHead) {
    for (const DrawPair& pair : {kPreLitTrans, kDynLitTrans}) {
        run_pair(pair, depth_strip(), kBothFaces);
        const bool lit = pair.entry == kDynLitTrans.entry;
        const float want[4] = {lit ? 255.0f : 300.0f, lit ? 20.0f : 7.0f, lit ? -5.0f : -3.0f,
                               lit ? 400.0f : g().peek_f32(mc + 192)};
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g().peek_f32(kVertexBuffer + 48 + 12 + 4 * i), want[i]) << pair.name;
    }
}

// A clipped translucent pod: the polygon carries the (equal) scaled terms
// and the floor word, and the clipper leaves +428 and +436 alone.
TEST_F(MercTrans, ClippedPolygonKeepsTheTermAndTheSaveGaps) {
    for (const DrawPair& pair : {kPreLitTrans, kDynLitTrans}) {
        SCOPED_TRACE(pair.name);
        g().poke32(mc + 428, 0x4444);
        g().poke32(mc + 436, 0x5555);
        const uint32_t geo = pair_geometry({{100, 100, 10}, {8000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                           {0x0000, 0x0001, 0x0002, 0xb800, 0xffff});
        const W w = run_pair(pair, geo, kClip);
        const Written got = parse_vertices(w);
        ASSERT_EQ(got.headers.size(), 1u);
        const uint32_t n = (w[0] & 0xffff) + 1;
        EXPECT_EQ(w[0], 0x201effffu + n);
        EXPECT_EQ(bed.ctx()->r[15], (n - 2) * 65536);
        for (const auto& v : got.vertices) {
            EXPECT_EQ(w[v[7]], tessel::bits_from_f32(full() * scale()));
            EXPECT_EQ(w[v[8]], tessel::bits_from_f32(floor()));
        }
        EXPECT_EQ(g().peek32(mc + 428), 0x4444u);
        EXPECT_EQ(g().peek32(mc + 436), 0x5555u);
    }
}

}  // namespace
