// The radar markers, the radar and mirror frames, the matrix inverse and
// recoloured pods.
#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "game/game.h"
#include "runtime/translated.h"
#include "scene_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace scenetest;

constexpr uint32_t kRenderRadarFrame = 0x120d00, kRenderMirrorFrame = 0x120d44, kMatrixInvert = 0x1211e4,
                   kRadarSet = 0x1212b4, kTestQuad = 0x1212ec, kRecolorPod = 0x1213ac;
constexpr uint32_t kMatrixMult = 0x160510, kAffineProduct = 0x13d160, kGsReserve = 0x11b4fc;
constexpr uint32_t kGState = 0x3e0000, kList = 0x3e4000;
using tessel::bits_from_f32;

class Radar : public SceneTest {
protected:
    Radar() : gs(g(), kGState, kList) {
        g().poke32(kGameRecord, kGState);
        bed.fake(kMatrixMult, [](PPCContext* c) { tessel::game::routine(c, kAffineProduct, 0x60520, {c->r[3], c->r[4], c->r[5]}); });
        bed.fake(kGsReserve, [this](PPCContext* c) { reserved.push_back(c->r[4]); });
        // The marker texture's snippets: texel load (2 words), PIP load (1), attributes (1); 16 x 8 texels.
        tex = data_heap.alloc(28);
        const uint32_t loads = data_heap.alloc(12), pair = data_heap.alloc(16), attributes = data_heap.alloc(16);
        g().poke32(tex + 4, loads);
        g().poke32(loads + 4, pair);
        g().poke32(loads + 8, attributes);
        auto snippet = [&](uint32_t s, std::vector<uint32_t> words) {
            const uint32_t at = data_heap.alloc(4 * static_cast<uint32_t>(words.size()));
            for (uint32_t i = 0; i < words.size(); ++i) g().poke32(at + 4 * i, words[i]);
            g().poke32(s, at);
            g().poke16(s + 4, static_cast<uint16_t>(words.size()));
        };
        snippet(pair, {0xa1, 0xa2});
        snippet(pair + 8, {0xb1});
        snippet(attributes, {0xc1});
        g().poke_f32(attributes + 8, 16.0f);
        g().poke_f32(attributes + 12, 8.0f);
    }
    // A car whose body has three levels; its marker at (x, 0, z) turned by
    // (c, s) about y, footprint origin (-1, -2) size (2, 4).
    uint32_t car(float x, float z, float c = 1, float s = 0, uint32_t levels = 3) {
        std::vector<Level> lv;
        for (uint32_t l = 0; l < levels; ++l)
            lv.push_back({scene.pods(1, 0, {-1, 0, -2, 2, 1, 4}, 0, l == 2 ? tex : 0), 1, 0});
        const uint32_t body = scene.group(2, lv);
        const uint32_t m = scene.matrix(x, 0, z);
        g().poke_f32(m + 0, c);
        g().poke_f32(m + 8, s);
        g().poke_f32(m + 24, -s);
        g().poke_f32(m + 32, c);
        for (uint32_t l = 0; l < levels; ++l) g().poke32(scene.pod_of(body, l, 0) + 20, m);
        const uint32_t model = data_heap.alloc(120);
        g().poke32(model + 16, body);
        return model;
    }
    std::vector<uint32_t> quad(const float xy[4][2]) {
        std::vector<uint32_t> w{0x10000014, 0x20, 0xa1, 0xa2, 0xb1, 0xc1, 0x1000800c, 0, 0x10008008, 0x8f, 0x10006410,
                                0x28219,    0x10004000, 4, 0x201a0003};
        const float uv[4][2] = {{0, 0}, {16, 0}, {16, 8}, {0, 8}};
        for (uint32_t i = 0; i < 4; ++i)
            for (float v : {xy[i][0], xy[i][1], uv[i][0], uv[i][1]}) w.push_back(bits_from_f32(v));
        w.push_back(0x10000014);
        w.push_back(0x20);
        return w;
    }

    FakeGState gs;
    uint32_t tex = 0;
    std::vector<uint32_t> reserved;
};

TEST_F(Radar, ThePlayersMarkerIsDrawnUnrotatedAndOthersOnlyInside) {
    const uint32_t player = car(50, 30, 0, 1);
    call(kRadarSet, {player});
    call(kTestQuad, {player});
    // Scale 2 about the centre (40, 40): x 38..42, y 36..44.
    const float mine[4][2] = {{38, 36}, {42, 36}, {42, 44}, {38, 44}};
    EXPECT_EQ(gs.words(), quad(mine));
    EXPECT_EQ(reserved, (std::vector<uint32_t>{33}));

    // A level player: one opponent whose far corner is exactly on the
    // window's edge (drawn), one a little further (not drawn at all).
    g().poke32(kGState + 8, kList);
    reserved.clear();
    const uint32_t level_player = car(0, 0);
    call(kRadarSet, {level_player});
    call(kTestQuad, {car(29, 0)});
    call(kTestQuad, {car(29.25f, 0)});
    call(kTestQuad, {car(0, 0, 1, 0, 2)});  // no third level: no marker
    const float edge[4][2] = {{96, 36}, {100, 36}, {100, 44}, {96, 44}};
    EXPECT_EQ(gs.words(), quad(edge));
    EXPECT_EQ(reserved.size(), 1u);

    // One ahead of the level player: its marker off the centre in y alone.
    g().poke32(kGState + 8, kList);
    call(kTestQuad, {car(0, 10)});
    const float ahead[4][2] = {{38, 56}, {42, 56}, {42, 64}, {38, 64}};
    EXPECT_EQ(gs.words(), quad(ahead));

    // One turned a quarter about y: its footprint lies across, every axis
    // word scaled.
    g().poke32(kGState + 8, kList);
    call(kTestQuad, {car(0, 0, 0, 1)});
    const float across[4][2] = {{44, 38}, {44, 42}, {36, 42}, {36, 38}};
    EXPECT_EQ(gs.words(), quad(across));
}

// A body of two levels (whatever words lie where a third would be) or no
// body at all (whatever low memory holds) gives no marker: nothing is
// drawn and the radar view is kept.
TEST_F(Radar, NoMarkerWithoutAThirdLevelOrABody) {
    const uint32_t level = car(0, 0);
    call(kRadarSet, {level});
    std::vector<uint32_t> view;
    for (uint32_t k = 0; k < 12; ++k) view.push_back(g().peek32(0x1876d8 + 4 * k));
    const uint32_t two = car(0, 0, 0, 1);
    const uint32_t body = g().peek32(two + 16);
    g().poke32(body + 24, 2);
    const uint32_t none = data_heap.alloc(120);
    const uint32_t marker = g().peek32(body + 28 + 12 * 2 + 8);
    g().poke32(24, 3);
    g().poke32(28 + 12 * 2 + 8, marker);
    for (uint32_t model : {two, none}) {
        SCOPED_TRACE(model);
        call(kTestQuad, {model});
        call(kRadarSet, {model});
        EXPECT_TRUE(gs.words().empty());
        EXPECT_TRUE(reserved.empty());
        for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(g().peek32(0x1876d8 + 4 * k), view[k]) << k;
    }
    g().poke32(24, 0);
    g().poke32(28 + 12 * 2 + 8, 0);
}

// Ahead and behind, the marker is drawn with its far corner on the
// window's bottom edge and nothing is drawn once a corner leaves the top
// or bottom of the window, whatever its x.
TEST_F(Radar, AMarkerPastTheWindowsTopOrBottomIsNotDrawn) {
    call(kRadarSet, {car(0, 0)});
    for (const float z : {18.25f, -18.25f}) {
        SCOPED_TRACE(z);
        call(kTestQuad, {car(0, z)});
        EXPECT_TRUE(gs.words().empty());
        EXPECT_TRUE(reserved.empty());
    }
    call(kTestQuad, {car(0, 18)});
    const float edge[4][2] = {{38, 72}, {42, 72}, {42, 80}, {38, 80}};
    EXPECT_EQ(gs.words(), quad(edge));
    // The window's top and left edges (0) hold a marker too.
    for (const auto& [x, z, at] : {std::tuple{0.0f, -18.0f, std::array<float, 4>{38, 42, 0, 8}},
                                   std::tuple{-19.0f, 0.0f, std::array<float, 4>{0, 4, 36, 44}}}) {
        SCOPED_TRACE(x);
        g().poke32(kGState + 8, kList);
        call(kTestQuad, {car(x, z)});
        const float corners[4][2] = {{at[0], at[2]}, {at[1], at[2]}, {at[1], at[3]}, {at[0], at[3]}};
        EXPECT_EQ(gs.words(), quad(corners));
    }
}

TEST_F(Radar, FramesAreReservedAndCopiedWhole) {
    call(kRenderRadarFrame, {kGState});
    call(kRenderMirrorFrame, {kGState});
    EXPECT_EQ(reserved, (std::vector<uint32_t>{4, 125}));
    const auto w = gs.words();
    ASSERT_EQ(w.size(), 129u);
    EXPECT_EQ(w[0], scene_image::frame_word(0));
    EXPECT_EQ(w[3], scene_image::frame_word(3));
    EXPECT_EQ(w[4], scene_image::frame_word(0x100));
    EXPECT_EQ(w[128], scene_image::frame_word(0x100 + 124));
}

TEST_F(Radar, TheInverseOfARigidTransform) {
    const uint32_t s = scene.matrix(1, 2, 3), d = data_heap.alloc(52);
    const float rot[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (uint32_t k = 0; k < 9; ++k) g().poke_f32(s + 4 * k, rot[k]);
    g().poke32(d + 48, 0x5a5a5a5a);
    call(kMatrixInvert, {d, s});
    const float want[12] = {0, 0, 1, 0, 1, 0, -1, 0, 0, 3, -2, -1};
    for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(g().peek_f32(d + 4 * k), want[k]) << k;
    EXPECT_EQ(g().peek32(d + 48), 0x5a5a5a5au) << "the twelve words alone";

    // In place, with a rotation that is its own transpose: the translation
    // is taken back from the source's own words.
    const uint32_t m = scene.matrix(1, 2, 3);
    call(kMatrixInvert, {m, m});
    const float back[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, -2, -3};
    for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(g().peek_f32(m + 4 * k), back[k]) << k;
}

// A turned rotation with inexact products and a translation picked so that
// rounding either product of -(tz r2 + (ty r1 + tx r0)) alone shows.
TEST_F(Radar, TheInverseTakesTheTranslationBackFused) {
    const float ca = 0.8f, sa = 0.6f, cb = 0.28f, sb = 0.96f;
    float m[12] = {ca, 0, -sa, sa * sb, cb, ca * sb, sa * cb, -sb, ca * cb, 13.37f, -7.21f, 5.93f};
    auto model_of = [&m](const std::vector<float>& t) -> tessel::testbed::FusedModel {
        return [&m, t](tessel::testbed::FusedSteps& fs) {
            std::vector<float> out;
            for (uint32_t i = 0; i < 3; ++i) {
                const float* r = m + 3 * i;
                out.push_back(fs.fnma(t[2], r[2], fs.fma(t[1], r[1], t[0] * r[0], 0), 1));
            }
            return out;
        };
    };
    std::vector<float> t = {m[9], m[10], m[11]};
    ASSERT_TRUE(tessel::testbed::pick_inputs(t, model_of));
    std::copy(t.begin(), t.end(), m + 9);
    const uint32_t s = data_heap.alloc(48), d = data_heap.alloc(48);
    for (uint32_t k = 0; k < 12; ++k) g().poke_f32(s + 4 * k, m[k]);
    call(kMatrixInvert, {d, s});
    tessel::testbed::FusedSteps fused;
    const std::vector<float> want = model_of(t)(fused);
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(g().peek_f32(d + 4 * (3 * i + j)), m[3 * j + i]) << i << j;
        EXPECT_EQ(bits_from_f32(g().peek_f32(d + 36 + 4 * i)), bits_from_f32(want[i])) << i;
    }
}

TEST_F(Radar, RecolouredPods) {
    // Every block the copies take is guarded: a copy writes inside its own.
    zone = tessel::testbed::BumpAllocator(g(), 0x2000000, 8, 8);
    g().poke8(tex + 28, 0x3c);  // the byte after the source's texture record
    const uint32_t pod = scene.pods(1, 0, {}, 0, tex);
    const uint32_t pip = data_heap.alloc(8);
    g().poke32(pip, 0x114080c0);
    g().poke32(pip + 4, 0xffff1001);
    g().poke32(tex + 20, pip);
    g().poke32(tex + 24, 8);
    auto factors = [&](float a, float b, float c) {
        const uint32_t f = data_heap.alloc(12);
        g().poke_f32(f, a);
        g().poke_f32(f + 4, b);
        g().poke_f32(f + 8, c);
        return f;
    };
    // Three copies first, then the source in place: every copy from the source's own colours.
    const uint32_t copy1 = call(kRecolorPod, {pod, factors(2, 1.5f, 0.5f), 1});
    const uint32_t copy2 = call(kRecolorPod, {pod, factors(1, 1, 1), 1});
    EXPECT_EQ(allocations, (std::vector<uint32_t>{36, 28, 8, 36, 28, 8}));
    EXPECT_EQ(call(kRecolorPod, {pod, factors(0, 0, 0), 0}), pod);
    const uint32_t p1 = g().peek32(g().peek32(copy1 + 12) + 20), p2 = g().peek32(g().peek32(copy2 + 12) + 20);
    EXPECT_EQ(g().peek32(p1), 0x1180c060u);
    EXPECT_EQ(g().peek32(p1 + 4), 0xffff1800u);  // 0xff x 2 stops at 255
    EXPECT_EQ(g().peek32(p2), 0x114080c0u);
    EXPECT_EQ(g().peek32(pip), 0x11000000u);
    EXPECT_EQ(g().peek32(copy1 + 16), g().peek32(pod + 16));  // the texels shared
    EXPECT_TRUE(zone.guards_intact());
    // A negative factor stops at 0.
    g().poke32(pip, 0x114080c0);
    EXPECT_EQ(call(kRecolorPod, {pod, factors(-1, 0.5f, 1), 0}), pod);
    EXPECT_EQ(g().peek32(pip), 0x110040c0u);

    // Up to three palette bytes: no colour changes, the copies still made.
    g().poke32(tex + 24, 3);
    g().poke32(pip, 0x22446688);
    allocations.clear();
    call(kRecolorPod, {pod, factors(2, 2, 2), 1});
    call(kRecolorPod, {pod, factors(2, 2, 2), 0});
    EXPECT_EQ(allocations, (std::vector<uint32_t>{36, 28, 3}));
    EXPECT_EQ(g().peek32(pip), 0x22446688u);
    // Four: the one colour word, and no further.
    g().poke32(tex + 24, 4);
    g().poke32(pip + 4, 0x11223344);
    call(kRecolorPod, {pod, factors(2, 2, 2), 0});
    EXPECT_EQ(g().peek32(pip), 0x2288ccffu);
    EXPECT_EQ(g().peek32(pip + 4), 0x11223344u);
}

}  // namespace
