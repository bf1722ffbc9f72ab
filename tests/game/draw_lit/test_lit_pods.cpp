// Dynamically lit pods through the real pod loop, set-up case, draw
// routine and light return: the reference stream's words against an
// expansion of the stream from the records the pair passes wrote.
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "game/draw3d/merc.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_dispatch.h"
#include "runtime/translated.h"
#include "tests/game/draw_lit/lit_fixture.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace draw3dtest;
using namespace littest;

namespace {

// Indirect jumps that found no function, as (target, pc) pairs.
std::vector<uint32_t> g_unresolved;

// The strip w0 w1 w2 w3, E, C: a restart header and three vertices, then
// the continuation header (bit 14 of E sets its fan bit) and w3.
TEST_F(MercLitPod, StripOfTwoTriangles) {
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    bed.fake(tessel::game::merc::kCallbackDispatch);
    for (uint16_t e : {uint16_t{0x3800}, uint16_t{0x7800}}) {
        SCOPED_TRACE(e);
        g().poke32(kGs + 8, kList);
        // w0 with a texture switch, w1, w2, w3 (flip), E, C.
        const uint32_t pod = lit_pod(quad, {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, e, 0xffff}, true);
        // The pod wants no clip data: the records' clip words keep what the
        // buffer held.
        for (uint32_t v = 0; v < 4; ++v)
            for (uint32_t off = 28; off <= 40; off += 4) g().poke32(kVertexBuffer + 44 * v + off, 0x5a5a0000u | v << 8 | off);
        // The pod's end goes back to the loop without a stray jump.
        g_unresolved.clear();
        tessel::diag::TraceHooks t;
        t.indirect_target = [](uint32_t ctr, uint32_t, uint32_t pc, bool resolved) {
            if (!resolved) g_unresolved.insert(g_unresolved.end(), {ctr, pc});
        };
        tessel::diag::install_trace(t);
        EXPECT_EQ(draw({pod}), 2u);
        tessel::diagnostics::install_hooks();
        EXPECT_EQ(g_unresolved, std::vector<uint32_t>{});
        for (uint32_t v = 0; v < 4; ++v)
            for (uint32_t off = 28; off <= 40; off += 4)
                EXPECT_EQ(g().peek32(kVertexBuffer + 44 * v + off), 0x5a5a0000u | v << 8 | off) << v << " +" << off;
        // Texture coordinates in stream order: v0 0.125, 0.25; v1 0.375, 0.5; ...
        const W expect = cat({{kBlock0, kBlock1, 0x200f0002},
                              vertex(0, true, 0.125f, 0.25f * 2),
                              vertex(1, true, 0.375f, 0.5f * 2),
                              vertex(2, true, 0.625f, 0.75f * 2),
                              {e & 0x4000 ? 0x20170000u : 0x20070000u},
                              vertex(3, true, 0.875f, 1.0f * 2)});
        const W got = walk_words(true);
        ASSERT_EQ(got.size(), expect.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expect[i]) << i;
        // The pair pass: colours from the material block, below the ceiling.
        EXPECT_EQ(g().peek_f32(kVertexBuffer + 12), 0.1f);
        EXPECT_EQ(g().peek_f32(kVertexBuffer + 44 * 3 + 24), 0.4f);
        // The stream's odd flag word (0x8003) leaves cr7 SO alone: the pod
        // asks for no callback after the draw.
        EXPECT_TRUE(bed.calls_to(tessel::game::merc::kCallbackDispatch).empty());
    }
}

// Winding: without the flip bit the first triangle faces away and is not
// written; the second then restarts. cr7 LT (both faces) writes both.
TEST_F(MercLitPod, WindingAndBothFaces) {
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    const uint32_t pod = lit_pod(quad, {0x0800, 0xffff}, false);  // no triangles
    EXPECT_EQ(draw({pod}), 0u);
    EXPECT_TRUE(walk_words(false).empty());

    g().poke32(kGs + 8, kList);
    const uint32_t away = lit_pod(quad, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, false);
    EXPECT_EQ(draw({away}), 1u);
    EXPECT_EQ(walk_words(false), cat({{0x200d0002}, vertex(1, false), vertex(2, false), vertex(3, false)}));

    // cr7 SO (the callback again after the draw) is no both-faces flag.
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw({lit_pod(quad, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, false, 0x2000 | 0x1)}), 1u);
    EXPECT_EQ(walk_words(false), cat({{0x200d0002}, vertex(1, false), vertex(2, false), vertex(3, false)}));

    g().poke32(kGs + 8, kList);
    const uint32_t both = lit_pod(quad, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, false, 0x2000 | 0x8);
    EXPECT_EQ(draw({both}), 2u);
    EXPECT_EQ(walk_words(false),
              cat({{0x200d0002}, vertex(0, false), vertex(1, false), vertex(2, false), {0x20050000}, vertex(3, false)}));
}

// A shared-vertex copy takes its screen words from the pair's first index
// and its colour from the second: here record 10, which this pod never
// writes, so its planted colour shows where the copy read. Its clip words
// are copied only for a pod that asks for clip data (cr7 EQ); cr7 SO, the
// callback after the draw, is no such request. Only the listed copies are
// made.
TEST_F(MercLitPod, SharedVertexCopiesTakeTheColourOfTheSecondIndex) {
    std::vector<std::array<float, 6>> v;
    for (const auto& p : std::vector<std::array<float, 3>>{{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}})
        v.push_back({p[0], p[1], p[2], 0.0f, 1.0f, 0.0f});
    for (uint32_t flags : {0x2000u, 0x2000u | 0x1u}) {
        SCOPED_TRACE(flags);
        auto s = plain(flags);
        s.geometry = pair_geometry(v, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, {{0, 10}});
        s.setup = kSetupDynLit;
        const uint32_t pod = b.pod(s);
        for (uint32_t off = 12; off <= 24; off += 4) g().poke32(kVertexBuffer + 44 * 10 + off, 0xc0100000u | off);
        const uint32_t copy = kVertexBuffer + 44 * 4;
        for (uint32_t off = 28; off <= 40; off += 4) g().poke32(copy + off, 0x5a5a0000u | off);
        // The list holds one copy: the record after it stays as it was.
        const uint32_t after = copy + 44;
        for (uint32_t off = 0; off < 44; off += 4) g().poke32(after + off, 0x6b6b0000u | off);
        g().poke32(kGs + 8, kList);
        draw({pod});
        for (uint32_t off = 0; off < 44; off += 4) EXPECT_EQ(g().peek32(after + off), 0x6b6b0000u | off) << off;
        for (uint32_t off = 0; off <= 8; off += 4) EXPECT_EQ(g().peek32(copy + off), g().peek32(kVertexBuffer + off)) << off;
        for (uint32_t off = 12; off <= 24; off += 4) EXPECT_EQ(g().peek32(copy + off), 0xc0100000u | off) << off;
        for (uint32_t off = 28; off <= 40; off += 4) EXPECT_EQ(g().peek32(copy + off), 0x5a5a0000u | off) << off;
    }
}

// A pod of one vertex is skipped; an unterminated stream ends the pod.
TEST_F(MercLitPod, BadPods) {
    const uint32_t one = lit_pod({{0, 0, 10}}, {0x0000, 0xffff}, false);
    EXPECT_EQ(draw({one}), 0u);
    EXPECT_TRUE(walk_words(false).empty());
    g().poke32(kGs + 8, kList);
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    const uint32_t open = lit_pod(quad, {0x0000, 0x0001, 0x0002}, false);  // zeros follow: an endless strip
    draw({open});
    EXPECT_LT(pending().size(), 4096u);
}

// A pod too short to draw or a refused switch says why in one line naming
// the pod or the entry's count. The lines are counted per
// process, so the draws run in a fresh one.
TEST_F(MercLitPod, BadPodsSayWhy) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t one = lit_pod({{0, 0, 10}}, {0x0000, 0xffff}, false);
        testing::internal::CaptureStderr();
        draw({one});
        const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
        const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
        for (uint32_t count : {0u, kReserve + 1}) {
            g().poke32(kGs + 8, kList);
            const uint32_t pod = lit_pod(quad, stream, true);
            g().poke16(g().peek32(mc + 160) + 4, static_cast<uint16_t>(count));
            draw({pod});
        }
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc]");
        char want[3][96];
        std::snprintf(want[0], sizeof want[0], "[merc] pod %#x: 1 vertices, pod skipped", one);
        std::snprintf(want[1], sizeof want[1], "[merc] texture switch 0: 0 words refused");
        std::snprintf(want[2], sizeof want[2], "[merc] texture switch 0: %u words refused", kReserve + 1);
        CHECK_THAT(c, lines == std::vector<std::string>(std::begin(want), std::end(want)));
    });
}

// The walk reads at most 65536 reference words after the first: a stream
// that ends on the last of them is drawn to its end without a note, one a
// word longer is cut off and named.
TEST_F(MercLitPod, AStreamEndsWithinItsLongestLength) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
        std::vector<std::string> lines;
        for (const uint32_t steps : {65532u, 65533u}) {
            // One strip of flat triangles (every reference to vertex 0),
            // then a fan restart whose command ends the stream.
            std::vector<uint16_t> stream(3 + steps, 0x0000);
            stream.push_back(0x3800);
            stream.push_back(0xffff);
            g().poke32(kGs + 8, kList);
            const uint32_t pod = lit_pod(quad, stream, false);
            testing::internal::CaptureStderr();
            draw({pod});
            for (const std::string& l : tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc]"))
                lines.push_back(l);
        }
        // Only the longer stream is named.
        CHECK_THAT(c, lines.size() == 1 && lines[0].find("has no end, pod ended") != std::string::npos);
    });
}

// A stream may end on the last halfword of guest RAM: drawn as it is
// elsewhere, without a note; one whose end would lie past the top is cut
// off there and named.
TEST_F(MercLitPod, AStreamMayEndOnTheLastHalfwordOfRam) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
        const std::vector<uint16_t> stream = {0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
        const uint32_t bytes = 2 * static_cast<uint32_t>(stream.size());
        auto run = [&](uint32_t at, size_t words) {
            g().poke32(kGs + 8, kList);
            const uint32_t pod = lit_pod(quad, stream, false);
            if (at != 0) {
                for (size_t i = 0; i < words; ++i) g().poke16(at + 2 * static_cast<uint32_t>(i), stream[i]);
                g().poke32(g().peek32(pod + 16) + 36, at);
            }
            testing::internal::CaptureStderr();
            const uint32_t drawn = draw({pod});
            size_t notes = 0;
            for (const std::string& l : tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc]"))
                notes += l.find("has no end, pod ended") != std::string::npos;
            return std::tuple{drawn, walk_words(false), notes};
        };
        const auto [drawn, words, notes] = run(0, 0);
        CHECK_THAT(c, drawn == 2u && notes == 0u);
        const auto [top_drawn, top_words, top_notes] = run(M2_RAM_LIMIT - bytes, stream.size());
        CHECK_THAT(c, top_drawn == drawn);
        CHECK_THAT(c, top_words == words);
        CHECK_THAT(c, top_notes == 0u);
        // The same words a halfword short of the end: the last triangle's
        // vertex runs into the top.
        const auto [cut_drawn, cut_words, cut_notes] = run(M2_RAM_LIMIT - bytes + 4, stream.size() - 2);
        CHECK_THAT(c, cut_notes == 1u);
        CHECK_THAT(c, cut_drawn < drawn);
    });
}

// A texture-switch entry of 0 words, or of more words than the reserve,
// copies nothing; the strip after it is written as with a good entry.
TEST_F(MercLitPod, RefusedTextureSwitchBlocks) {
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    EXPECT_EQ(draw({lit_pod(quad, stream, true)}), 2u);
    const W good = walk_words(true);
    ASSERT_EQ(W(good.begin(), good.begin() + 2), (W{kBlock0, kBlock1}));
    for (uint32_t count : {0u, kReserve + 1}) {
        SCOPED_TRACE(count);
        g().poke32(kGs + 8, kList);
        const uint32_t pod = lit_pod(quad, stream, true);
        g().poke16(g().peek32(mc + 160) + 4, static_cast<uint16_t>(count));
        EXPECT_EQ(draw({pod}), 2u);
        EXPECT_EQ(walk_words(true), W(good.begin() + 2, good.end()));
    }
}

// The offset member: with +1528 = 1.0 the same words as the plain member,
// with 2.0 only w and the texture words doubled.
TEST_F(MercLitPod, OffsetMemberScalesW) {
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    const uint32_t pod = lit_pod(quad, stream, true);
    draw({pod});
    const W plain_words = walk_words(true);
    for (float factor : {1.0f, 2.0f}) {
        g().poke32(kGs + 8, kList);
        g().poke_f32(mc + 1528, factor);
        draw({pod});
        EXPECT_EQ(g().peek32(mc + 308), 0x156568u);
        const W w = walk_words(true);
        ASSERT_EQ(w.size(), plain_words.size());
        for (size_t i = 0; i < w.size(); ++i) {
            // Vertex words: 9 per vertex after the block words and header.
            const bool vertex_word = i >= 3 && i < 3 + 27 ? true : i >= 31;
            const size_t k = i >= 31 ? i - 31 : i - 3;
            const bool scaled = vertex_word && (k % 9) >= 6;
            if (scaled)
                EXPECT_EQ(tessel::f32_from_bits(w[i]), tessel::f32_from_bits(plain_words[i]) * factor) << i;
            else
                EXPECT_EQ(w[i], plain_words[i]) << i;
        }
    }
}

}  // namespace

namespace {

// Triangles crossing a plane come out of the clipper as one fan polygon:
// near plane (one vertex behind: 4 vertices) and the right edge (two
// vertices exactly on it); every vertex written lies inside the bounds.
TEST_F(MercLitPod, ClippedPolygons) {
    struct Case {
        const char* what;
        std::array<float, 3> c, b;
        uint32_t on_right;  // vertices expected exactly at x = +100
        uint32_t n;         // polygon vertices
    };
    const Case cases[] = {
        {"one vertex behind the near plane", {100, 200, 0.5f}, {1000, 100, 10}, 0, 4},
        {"two vertices behind the near plane", {100, 200, 0.5f}, {400, 100, 0.5f}, 0, 3},
        {"one vertex beyond the right edge", {100, 1000, 10}, {8000, 100, 10}, 2, 4},
        {"beyond the right and the bottom: a pentagon", {100, 6000, 10}, {8000, 100, 10}, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g().poke32(kGs + 8, kList);
        const uint32_t pod =
            lit_pod({{100, 100, 10}, c.b, c.c, {0, 0, 10}}, {0x0000, 0x0001, 0x0002, 0xb800, 0xffff}, false, 0x2000 | 0x2);
        EXPECT_EQ(draw({pod}), (c.n - 2) * 65536);
        const W w = walk_words(false);
        ASSERT_EQ(w.size(), 1u + c.n * 7);
        EXPECT_EQ(w[0], 0x201cffffu + c.n);
        uint32_t on_right = 0;
        for (uint32_t v = 0; v < c.n; ++v) {
            const float x = tessel::f32_from_bits(w[1 + 7 * v]), y = tessel::f32_from_bits(w[2 + 7 * v]);
            EXPECT_GE(x, 0.0f);
            EXPECT_LE(x, 320.0f);
            EXPECT_GE(y, 0.0f);
            EXPECT_LE(y, 240.0f);
            EXPECT_GT(tessel::f32_from_bits(w[7 + 7 * v]), 0.0f) << "w";
            if (x == 320.0f) ++on_right;
        }
        EXPECT_EQ(on_right, c.on_right);
        // The first vertex is slot A's record as it stands.
        EXPECT_EQ(w[1], g().peek32(kVertexBuffer));
        EXPECT_EQ(w[2], g().peek32(kVertexBuffer + 4));
        // The clipper's register save (r17..r31 from +448) ends where the
        // chain begins: the chain's one word, the light return, stays.
        EXPECT_EQ(g().peek32(mc + 508), g().peek32(mc + 304));
    }
    // Facing away (no flip bit): nothing written, nothing counted.
    g().poke32(kGs + 8, kList);
    const uint32_t away = lit_pod({{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}},
                                  {0x0000, 0x0001, 0x0002, 0x3800, 0xffff}, false, 0x2000 | 0x2);
    EXPECT_EQ(draw({away}), 0u);
    EXPECT_TRUE(walk_words(false).empty());
}

}  // namespace

namespace {

constexpr uint32_t kSetupDynLitEnv = 0x100a2c;
constexpr uint32_t kEnvLight = 0x16fb04;  // a light that hands out s, t per vertex

class MercEnvPod : public MercLitPod {
protected:
    void SetUp() override {
        MercLitPod::SetUp();
        bed.fake(kEnvLight - 4);  // its set-up appends nothing
        bed.fake(kEnvLight, [this](PPCContext* c) {
            const uint32_t pair = (c->r[11] - kVertexBuffer) / 104 - 1;
            c->f[2] = s[2 * pair];
            c->f[3] = t[2 * pair];
            c->f[4] = s[2 * pair + 1];
            c->f[5] = t[2 * pair + 1];
            c->r[13] += 4;
            c->r[21] = g().peek32(c->r[13]);
            c->lr = c->r[21];
            recomp_lookup(c->r[21])(c);
        });
    }

    uint32_t env_pod(const std::vector<uint16_t>& stream, uint32_t flags = 0x2000,
                     const std::vector<std::array<float, 3>>& verts = {}) {
        const uint32_t pod = lit_pod(verts.empty() ? quad : verts, stream, true, flags);
        g().poke32(pod + 8, kSetupDynLitEnv);
        g().poke32(pod + 24, b.light_list({{kEnvLight, 0}}));
        return pod;
    }

    // One vertex as the environment member writes it, with s raised by
    // `raise` periods.
    W env_vertex(uint32_t k, float raise = 0) {
        const uint32_t rec = kVertexBuffer + 52 * k;
        W w = {g().peek32(rec), g().peek32(rec + 4)};
        for (uint32_t i = 0; i < 4; ++i) w.push_back(g().peek32(rec + 12 + 4 * i));
        const float wv = g().peek_f32(rec + 8);
        w.push_back(tessel::bits_from_f32(wv));
        const float sv = g().peek_f32(rec + 44) + raise * 255.0f;
        w.push_back(tessel::bits_from_f32((sv * wv) * 1.0f));
        w.push_back(tessel::bits_from_f32((g().peek_f32(rec + 48) * wv) * 2.0f));
        return w;
    }

    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    float s[4] = {}, t[4] = {0.5f, 0.25f, 0.75f, 0.125f};
};

// Seam correction (H = +44 = 0.5, P = +52 = 255): a strip whose s values
// stay close is written as the textured member writes it; one that crosses
// the seam raises the lone side and restarts the next triangle.
TEST_F(MercEnvPod, SeamCorrection) {
    // Command 5 selects entry 0 as 0 does.
    const std::vector<uint16_t> stream = {0x0800, 0x0005, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    const float close[4] = {0.1f, 0.2f, 0.15f, 0.25f};
    std::copy(close, close + 4, s);
    draw({env_pod(stream)});
    EXPECT_EQ(walk_words(true), cat({{kBlock0, kBlock1, 0x200f0002}, env_vertex(0), env_vertex(1), env_vertex(2),
                                     {0x20070000}, env_vertex(3)}));
    // A apart from B and C with sA < sB: A raised; the next triangle, close
    // again, restarts with its record values.
    const float seam[4] = {0.1f, 0.9f, 0.95f, 0.92f};
    std::copy(seam, seam + 4, s);
    g().poke32(kGs + 8, kList);
    draw({env_pod(stream)});
    EXPECT_EQ(walk_words(true),
              cat({{kBlock0, kBlock1, 0x200f0002}, env_vertex(0, 1), env_vertex(1), env_vertex(2), {0x200f0002},
                   env_vertex(1), env_vertex(2), env_vertex(3)}));
    // A apart with sA > sB: B and C raised.
    const float high[4] = {0.95f, 0.1f, 0.2f, 0.15f};
    std::copy(high, high + 4, s);
    g().poke32(kGs + 8, kList);
    draw({env_pod(stream)});
    const W w = walk_words(true);
    const W first = cat({{kBlock0, kBlock1, 0x200f0002}, env_vertex(0), env_vertex(1, 1), env_vertex(2, 1)});
    ASSERT_GE(w.size(), first.size());
    EXPECT_EQ(W(w.begin(), w.begin() + first.size()), first);
}

// The environment member keeps each vertex's s and t at +44 and +48 of its
// record, the second of each pair as the first, over whatever was there.
TEST_F(MercEnvPod, EachRecordKeepsItsOwnSAndT) {
    const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    const float close[4] = {0.1f, 0.2f, 0.15f, 0.25f};
    std::copy(close, close + 4, s);
    for (uint32_t k = 0; k < 4; ++k)
        for (const uint32_t off : {44u, 48u}) g().poke32(kVertexBuffer + 52 * k + off, 0x7f7f7f7fu);
    draw({env_pod(stream)});
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(g().peek_f32(kVertexBuffer + 52 * k + 44), s[k]) << k;
        EXPECT_EQ(g().peek_f32(kVertexBuffer + 52 * k + 48), t[k]) << k;
    }
}

// The seam cases of a strip of two triangles (slots A, B, C = w0, w1, w2,
// then w3, w1, w2): which s is raised by the period, and whether the
// second triangle continues the first or restarts.
TEST_F(MercEnvPod, SeamCases) {
    const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float s[4];
        float raise1[3];  // w0, w1, w2 in the first triangle
        bool continues;
        float raise2[3];  // w1, w2, w3 in the second
        // The seam compares of the second triangle, left in cr1..cr3 for
        // M_Draw's caller (AB, AC, BC against H; cr1 LT is the no-seam flag).
        uint32_t seam_cr;
    };
    const Case cases[] = {
        {"all close: a plain strip", {0.1f, 0.2f, 0.15f, 0.25f}, {0, 0, 0}, true, {0, 0, 0}, 0x888},
        {"B apart below C: B raised; the next restarts", {0.9f, 0.1f, 0.95f, 0.92f}, {0, 1, 0}, false, {1, 0, 0},
         0x484},
        {"B apart above C: A and C raised", {0.1f, 0.95f, 0.15f, 0.2f}, {1, 0, 1}, false, {0, 1, 1}, 0x484},
        {"AB and BC close, AC not: nothing raised, still a restart after it", {0.1f, 0.45f, 0.8f, 0.6f}, {0, 0, 0},
         false, {0, 0, 0}, 0x888},
        // Pairs exactly H apart are not close.
        {"AC exactly H apart: a restart after it", {0.25f, 0.5f, 0.75f, 0.6f}, {0, 0, 0}, false, {0, 0, 0}, 0x888},
        {"AB exactly H apart: a restart after it", {0.25f, 0.75f, 0.5f, 0.6f}, {0, 0, 0}, false, {0, 0, 0}, 0x888},
        {"BC exactly H apart in both", {0.5f, 0.25f, 0.75f, 0.5f}, {0, 0, 0}, false, {0, 0, 0}, 0x082},
        {"connected but apart: a restart with all three corrected", {0.1f, 0.2f, 0.15f, 0.9f}, {0, 0, 0}, false,
         {1, 1, 0}, 0x448},
        {"C apart below A: C raised", {0.8f, 0.9f, 0.1f, 0.85f}, {0, 0, 1}, false, {0, 1, 0}, 0x044},
        {"C apart above A: A and B raised", {0.1f, 0.15f, 0.9f, 0.95f}, {1, 1, 0}, false, {1, 0, 0}, 0x484},
        {"a NaN s apart: B and C raised", {nan, 0.2f, 0.25f, 0.3f}, {0, 1, 1}, false, {0, 0, 0}, 0x888},
        // A and B apart (the same infinity) with sA not below sB: B and C raised.
        {"A and B the same infinity: B and C raised", {inf, inf, 0.2f, 0.25f}, {0, 1, 1}, false, {0, 1, 1}, 0x484},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::copy(c.s, c.s + 4, s);
        g().poke32(kGs + 8, kList);
        bed.ctx()->cr = 0;
        EXPECT_EQ(draw({env_pod(stream)}), 2u);
        EXPECT_EQ(bed.ctx()->cr >> 16 & 0xfff, c.seam_cr);
        EXPECT_EQ(bed.ctx()->cr & 0xff, 0u) << "cr6 and cr7 are left as they were";
        const W second = c.continues ? cat({{0x20070000}, env_vertex(3, c.raise2[2])})
                                     : cat({{0x200f0002}, env_vertex(1, c.raise2[0]), env_vertex(2, c.raise2[1]),
                                            env_vertex(3, c.raise2[2])});
        const W w = walk_words(true);
        const W want = cat({{kBlock0, kBlock1, 0x200f0002}, env_vertex(0, c.raise1[0]), env_vertex(1, c.raise1[1]),
                            env_vertex(2, c.raise1[2]), second});
        ASSERT_EQ(w.size(), want.size());
        for (size_t i = 0; i < w.size(); ++i) {
            const float a = tessel::f32_from_bits(w[i]), b = tessel::f32_from_bits(want[i]);
            if (a != a)
                EXPECT_TRUE(b != b) << i;
            else
                EXPECT_EQ(w[i], want[i]) << i;
        }
    }
    // A command word of -1 ends the pod at once.
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw({env_pod({0x0800, 0xffff})}), 0u);
    EXPECT_TRUE(walk_words(true).empty());
}

// A triangle that goes to the clipper is corrected there, once: the
// polygon's A vertex carries U x ((sA + P) x w).
TEST_F(MercEnvPod, ClippedTriangleCorrectedOnce) {
    const float apart[4] = {0.1f, 0.9f, 0.95f, 0.9f};
    std::copy(apart, apart + 4, s);
    const uint32_t pod = env_pod({0x0800, 0x0000, 0x0001, 0x0002, 0xb800, 0xffff}, 0x2000 | 0x2,
                                 {{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}});
    EXPECT_EQ(draw({pod}), 2u * 65536);
    const W w = walk_words(true);
    ASSERT_EQ(w.size(), 2u + 1 + 4 * 9);
    EXPECT_EQ(w[2], 0x201f0003u);
    const float wa = tessel::f32_from_bits(w[3 + 6]);
    EXPECT_EQ(w[3 + 7], tessel::bits_from_f32(1.0f * ((0.1f + 255.0f) * wa)));
    EXPECT_EQ(w[3 + 8], tessel::bits_from_f32(2.0f * (0.5f * wa)));
    const float wb = tessel::f32_from_bits(w[12 + 6]);
    EXPECT_EQ(w[12 + 7], tessel::bits_from_f32(1.0f * (0.9f * wb))) << "B is not raised";
}

}  // namespace

namespace {

// A strip, a fan, a texture switch mid-stream and a clipped triangle:
// lists small enough to flush after every primitive give, joined, the
// words of one unflushed list.
TEST_F(MercLitPod, FlushesJoinToTheSameWords) {
    std::vector<std::array<float, 3>> verts;
    for (int i = 0; i < 12; ++i) verts.push_back({100.0f * (i % 4), 100.0f * (i / 4), i == 9 ? 0.5f : 10.0f});
    const std::vector<uint16_t> stream = {0x0800, 0x0000, 0x0000, 0x0001, 0x0004, 0x8005, 0x0002, 0x8006,
                                          0x2003, 0xa007,  // fan steps
                                          0x3808, 0x0000, 0x0008, 0x0009, 0x800a, 0x0b, 0x3800, 0xffff};
    for (uint32_t flags : {0x2000u | 0x8u, 0x2000u | 0x2u}) {
        SCOPED_TRACE(flags);
        const uint32_t pod = lit_pod(verts, stream, true, flags);
        sent.clear();
        g().poke32(kGs + 4, kList + 4 * kListWords);
        g().poke32(kGs + 8, kList);
        const uint32_t count = draw({pod});
        const W whole = pending();
        ASSERT_TRUE(sent.empty());
        ASSERT_GT(whole.size(), 40u);
        for (uint32_t limit_words : {1u, 9u, 30u}) {
            sent.clear();
            g().poke32(kGs + 4, kList + 4 * (kReserve + limit_words));
            g().poke32(kGs + 8, kList);
            EXPECT_EQ(draw({pod}), count);
            W joined;
            for (const auto& l : sent) joined.insert(joined.end(), l.begin(), l.end());
            const W rest = pending();
            joined.insert(joined.end(), rest.begin(), rest.end());
            EXPECT_EQ(joined, whole) << limit_words;
            EXPECT_GT(sent.size(), 2u);
        }
        g().poke32(kGs + 4, kList + 4 * kListWords);
    }
}

// Random reference streams, shared-vertex lists and texture tables never
// write outside the list, the context and the vertex buffer, whichever
// lit or pre-lit pair draws them.
TEST_F(MercLitPod, RandomStreamsStayInside) {
    std::mt19937 rng(99);
    auto any = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<std::array<float, 3>> verts;
    for (int i = 0; i < 64; ++i)
        verts.push_back({float(any(2000)) - 500, float(any(2000)) - 500, float(any(40)) - 5});
    const uint32_t guards[] = {kList + 4 * kListWords, mc + 1604, kVertexBuffer + 2000 * 52};
    std::set<uint32_t> installed;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint16_t> stream;
        for (uint32_t i = any(300); i > 0; --i) stream.push_back(static_cast<uint16_t>(rng()));
        if (any(2)) stream.push_back(0x3800), stream.push_back(0xffff);
        const bool textured = any(2) != 0;
        const uint32_t pod = lit_pod(verts, stream, textured, 0x2000 | (any(2) ? 0x2 : 0) | (any(4) ? 0 : 0x8));
        // Also the pre-lit, translucent and offset members, through their set-up cases.
        const uint32_t others[] = {0x101034, 0x1011c8, 0x102e38, 0x102900};  // PreLit, PreLitTex, PreLitTrans, DynLitFogTrans
        if (any(2)) g().poke32(pod + 8, others[any(4)]);
        g().poke_f32(mc + 1528, any(3) ? 255.0f : 2.0f);
        const uint32_t geo = g().peek32(pod + 16);
        const uint32_t copies = b.alloc(4 * 64);
        for (uint32_t i = 0; i < 64; ++i) g().poke32(copies + 4 * i, rng());
        g().poke32(geo + 28, copies);
        g().poke16(geo + 34, static_cast<uint16_t>(any(3) ? any(8) : rng()));
        // A switch table of random entries.
        const uint32_t table = b.alloc(16 * 8);
        for (uint32_t i = 0; i < 32; ++i) g().poke32(table + 4 * i, i % 4 == 1 ? rng() : rng() % 0x400000);
        g().poke32(g().peek32(g().peek32(pod + 12) + 4) + 8, table);
        for (uint32_t gaddr : guards)
            for (uint32_t a = 0; a < 64; a += 4) g().poke32(gaddr + a, 0x5a5a5a5a);
        g().poke32(kGs + 8, kList);
        draw({pod});
        installed.insert(g().peek32(mc + 304));
        for (uint32_t gaddr : guards)
            for (uint32_t a = 0; a < 64; a += 4) ASSERT_EQ(g().peek32(gaddr + a), 0x5a5a5a5au) << round;
    }
    for (uint32_t r : {0x15374cu, 0x15574cu, 0x15874cu, 0x159734u, 0x15a734u, 0x15b734u, 0x15c73cu, 0x157754u})
        EXPECT_EQ(installed.count(r), 1u) << std::hex << r;
}

// A pod with more vertices than the vertex buffer has records draws the
// pairs that fit and writes nothing past the buffer, whichever lit or
// pre-lit member draws it; with room for every vertex the first pair's
// records are the same.
TEST_F(MercLitPod, PairsStopAtTheVertexBuffer) {
    struct Member {
        const char* name;
        uint32_t setup, stride;
        bool textured;
    } members[] = {{"DynLit", kSetupDynLit, 44, false},        {"DynLitTex", kSetupDynLitTex, 44, true},
                   {"DynLitFogTrans", 0x102900, 48, false},   {"PreLit", 0x101034, 44, false},
                   {"PreLitTrans", 0x102e38, 48, false}};
    std::vector<std::array<float, 3>> verts;
    for (int i = 0; i < 8; ++i) verts.push_back({100.0f * float(i), 50.0f * float(i), 10.0f + float(i)});
    const std::vector<uint16_t> stream = {0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff};
    constexpr uint32_t kWindow = 0x10000;
    for (const Member& m : members) {
        std::vector<uint32_t> first_pair[2];
        for (uint32_t capacity : {2u, 8u}) {
            SCOPED_TRACE(std::string(m.name) + " capacity " + std::to_string(capacity));
            for (uint32_t a = kVertexBuffer - kWindow; a < kVertexBuffer + kWindow; a += 4) g().poke32(a, 0);
            g().poke32(mc + 1536, capacity);
            g().poke32(kGs + 8, kList);
            const uint32_t pod = lit_pod(verts, stream, m.textured, 0x2000 | 0x2);
            g().poke32(pod + 8, m.setup);
            GuestSnapshot before(g(), {kVertexBuffer - kWindow, kVertexBuffer + kWindow});
            draw({pod});
            EXPECT_EQ(before.changed_outside({{kVertexBuffer, kVertexBuffer + 52 * capacity}}), "");
            for (uint32_t a = kVertexBuffer; a < kVertexBuffer + 2 * m.stride; a += 4)
                first_pair[capacity == 8].push_back(g().peek32(a));
            // With room for all, the last vertex has its record (w at +8).
            EXPECT_EQ(g().peek32(kVertexBuffer + 7 * m.stride + 8) != 0, capacity == 8);
        }
        EXPECT_EQ(first_pair[0], first_pair[1]) << m.name;
    }
}

// A 10,000-pair pod with eight lights runs on a 64 KB host stack.
TEST_F(MercLitPod, LongPodOnASmallStack) {
    const uint32_t dir = b.floats({0, -1, 0, 1, 1, 1});
    std::vector<std::array<float, 3>> verts;
    for (int i = 0; i < 20000; ++i) verts.push_back({float(i % 100), float(i / 100), 10});
    g().poke32(mc + 156, 0x3000000);
    g().poke32(mc + 1536, 20000);
    const uint32_t pod = lit_pod(verts, {0x0000, 0x0001, 0x0002, 0x3800, 0xffff}, false);
    g().poke32(pod + 24, b.light_list(std::vector<std::pair<uint32_t, uint32_t>>(8, {0x15180c, dir})));
    b.link({pod});
    bed.sync();
    bed.ctx()->r[3] = pod;
    bed.ctx()->r[4] = mc;
    RunResult r;
    ASSERT_TRUE(run_on_small_stack([&] { r = bed.run(kDraw); }));
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(g().peek_f32(0x3000000 + 44 * 19999 + 8), g().peek_f32(0x3000000 + 8)) << "the last pair was drawn";
}

}  // namespace

namespace {

// The pre-lit textured pair on the same body: baked colours stored as
// they are (no ceiling), the same strip words as the lit member.
TEST_F(MercLitPod, PrelitStrip) {
    const std::vector<std::array<float, 3>> quad = {{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}};
    const uint32_t pod = lit_pod(quad, {0x0800, 0x0000, 0x0001, 0x0002, 0x8003, 0x3800, 0xffff}, true);
    g().poke32(pod + 8, 0x1011c8);  // M_SetupPreLitTex
    const uint32_t va = g().peek32(g().peek32(pod + 16) + 24);
    g().poke_f32(va + 12, 300.0f);  // above the ceiling of 255
    EXPECT_EQ(draw({pod}), 2u);
    EXPECT_EQ(g().peek32(mc + 308), 0x15a568u);
    EXPECT_EQ(g().peek_f32(kVertexBuffer + 12), 300.0f) << "no ceiling for baked colours";
    EXPECT_EQ(g().peek_f32(kVertexBuffer + 16), 1.0f);
    EXPECT_EQ(g().peek_f32(kVertexBuffer + 24), 0.4f) << "the fourth word from +192";
    EXPECT_EQ(walk_words(true), cat({{kBlock0, kBlock1, 0x200f0002},
                                     vertex(0, true, 0.125f, 0.25f * 2),
                                     vertex(1, true, 0.375f, 0.5f * 2),
                                     vertex(2, true, 0.625f, 0.75f * 2),
                                     {0x20070000u},
                                     vertex(3, true, 0.875f, 1.0f * 2)}));
}

}  // namespace

namespace {

// The untextured pre-lit pair: a texture command writes nothing, and its
// clipper leaves the context's +400..+443 alone.
TEST_F(MercLitPod, PrelitUntextured) {
    const std::vector<std::array<float, 3>> quad = {{100, 100, 10}, {1000, 100, 10}, {100, 200, 0.5f}, {0, 0, 10}};
    W words[2];
    const std::vector<uint16_t> streams[2] = {{0x0800, 0x0003, 0x0001, 0x0002, 0xb800, 0xffff},
                                              {0x0000, 0x0001, 0x0002, 0xb800, 0xffff}};
    for (int i = 0; i < 2; ++i) {
        for (uint32_t a = 400; a < 444; a += 4) g().poke32(mc + a, 0x4444);
        g().poke32(kGs + 8, kList);
        const uint32_t pod = lit_pod(quad, streams[i], false, 0x2000 | 0x2);
        g().poke32(pod + 8, 0x101034);  // M_SetupPreLit
        EXPECT_EQ(draw({pod}), 2u * 65536);
        EXPECT_EQ(g().peek32(mc + 304), 0x159734u);
        words[i] = walk_words(false);
        for (uint32_t a = 400; a < 444; a += 4) EXPECT_EQ(g().peek32(mc + a), 0x4444u) << a;
    }
    EXPECT_EQ(words[0], words[1]);
    ASSERT_EQ(words[0].size(), 29u) << "one vertex behind: 1 + 4 x 7 words";
    EXPECT_EQ(words[0][0], 0x201d0003u);
}

}  // namespace

namespace {

// The dynamically lit pass hands the chain's lights the model rows 1 and 2
// in f3..f8 and, with clip data, the pair's view-space x (f2, f11), the
// second vertex's view-space y (f9) and the view's height (f10).
TEST_F(MercLitPod, LightsGetTheModelRowsAndTheViewSpaceWords) {
    Matrix m;
    m.m = {1.5f, 0.25f, 0.1f, -0.3f, 2.0f, 0.2f, 0.4f, -0.1f, 1.0f, 3.0f, -2.0f, 0.5f};
    b.set_matrix(mc + 324, m);
    constexpr uint32_t kLight = 0x16fc00;
    std::vector<PPCContext> entries;
    bed.fake(kLight, [&](PPCContext* c) {
        entries.push_back(*c);
        c->r[13] += 4;
        c->r[21] = g().peek32(c->r[13]);
        c->lr = c->r[21];
        recomp_tail_call(c, c->r[21]);
    });
    const uint32_t geo = pair_geometry({{1, 2, 10, 0, 1, 0}, {30, 4, 12, 0, 1, 0}, {5, 40, 11, 0, 1, 0}, {0, 0, 10, 0, 1, 0}},
                                       {0x0000, 0x0001, 0x0002, 0x3800, 0xffff});
    run_pair({"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false}, geo, 0x2, {kLight});
    ASSERT_FALSE(entries.empty());
    // Each pair enters the chain's head as a branch through the link
    // register: lr holds the light's own address, r13 the chain's first
    // word, r21 the pass's 64.
    for (size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].lr, kLight) << "pair " << k;
        EXPECT_EQ(entries[k].r[13], mc + 508) << "pair " << k;
        EXPECT_EQ(entries[k].r[21], 64u) << "pair " << k;
    }
    const PPCContext& e = entries[0];
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(e.f[3 + i], m.m[3 + i]) << i;
    EXPECT_EQ(e.f[2], g().peek_f32(kVertexBuffer + 28));
    EXPECT_EQ(e.f[11], g().peek_f32(kVertexBuffer + 44 + 28));
    EXPECT_EQ(e.f[9], g().peek_f32(kVertexBuffer + 44 + 32));
    EXPECT_EQ(e.f[10], g().peek_f32(mc + 104));

    // Without clip data f10 is the second vertex's w.
    entries.clear();
    run_pair({"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false}, geo, 0, {kLight});
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].f[10], g().peek_f32(kVertexBuffer + 44 + 8));
    EXPECT_NE(entries[0].f[10], g().peek_f32(mc + 104));
}

}  // namespace

namespace {

// A light that hands on through the dispatcher, as the guest's lights do,
// reaches each member's light return as its own routine: the words are
// those of the chain that goes straight to the light return.
TEST_F(MercLitPod, ALightHandsOnToEachLightReturn) {
    constexpr uint32_t kLight = 0x16fb04;
    bed.fake(kLight, [this](PPCContext* c) {
        c->r[13] += 4;
        c->r[21] = g().peek32(c->r[13]);
        c->lr = c->r[21];
        recomp_lookup(c->r[21])(c);
    });
    const DrawPair members[] = {
        {"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false},
        {"DynLitTex", 0x155568, 0x15574c, 0x156268, 44, true},
        {"DynLitTex_offset", 0x156568, 0x15674c, 0x157288, 44, true},
        {"DynLitTrans", 0x157568, 0x157754, 0x1581c4, 48, true},
        {"DynLit_offset", 0x158568, 0x15874c, 0x159108, 44, false},
    };
    const uint32_t geo = pair_geometry({{0, 0, 10}, {1000, 0, 10}, {0, 1000, 10}, {1000, 1000, 10}},
                                       {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff});
    for (const DrawPair& m : members) {
        SCOPED_TRACE(m.name);
        const W direct = run_pair(m, geo, 0x8);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(run_pair(m, geo, 0x8, {kLight}), direct);
        // With the real rows entered as themselves the pair loop resolves
        // each hop (the pass, the light return) once and runs it in place.
        bed.plain_rows(true);
        EXPECT_EQ(run_pair(m, geo, 0x8), direct);
        EXPECT_EQ(run_pair(m, geo, 0x8, {kLight}), direct);
        bed.plain_rows(false);
    }
    // A light routine of the game's own (fog: its scale 0.5 and offset 2
    // follow its word) runs in place too.
    const std::vector<uint32_t> fog = {0x152080, 0x3f000000, 0x40000000};
    const W routed = run_pair(members[0], geo, 0x8, fog);
    ASSERT_FALSE(routed.empty());
    EXPECT_NE(routed, run_pair(members[0], geo, 0x8));
    bed.plain_rows(true);
    EXPECT_EQ(run_pair(members[0], geo, 0x8, fog), routed);
    bed.plain_rows(false);
}

// A shared copy that ends exactly at the vertex buffer's end is made: six
// pairs of 44-byte records and the copy fill the 11 records of 52 bytes.
TEST_F(MercLitPod, ASharedCopyEndingAtTheBufferEndIsMade) {
    std::vector<std::array<float, 6>> v;
    for (int i = 0; i < 12; ++i) v.push_back({100.0f * float(i % 4), 100.0f * float(i / 4), 10, 0, 1, 0});
    const uint32_t geo = pair_geometry(v, {0x0000, 0x0001, 0x0002, 0x3800, 0xffff}, {{0, 1}});
    g().poke32(mc + tessel::game::merc::kCapacity, 11);
    const uint32_t copy = kVertexBuffer + 12 * 44;
    for (uint32_t off = 0; off < 44; off += 4) g().poke32(copy + off, 0x6b6b0000u | off);
    run_pair({"DynLit", 0x153568, 0x15374c, 0x1540e8, 44, false}, geo, 0x2);
    for (uint32_t off = 0; off <= 8; off += 4) EXPECT_EQ(g().peek32(copy + off), g().peek32(kVertexBuffer + off)) << off;
    for (uint32_t off = 12; off <= 24; off += 4)
        EXPECT_EQ(g().peek32(copy + off), g().peek32(kVertexBuffer + 44 + off)) << off;
}

}  // namespace

namespace {

// A shared copy of a translucent member carries the trans term (+44) of the
// pair's first index with its position, and one of an environment member
// its s and t (+44, +48); the colour still comes from the second index.
// The light hands out f2..f5 per pair, so every vertex's words differ.
// Each copy goes to the record after the one before.
TEST_F(MercLitPod, SharedCopiesCarryTheMembersExtraWordsOfTheFirstIndex) {
    constexpr uint32_t kLight = 0x16fb04;
    uint32_t stride = 0;
    bed.fake(kLight, [&](PPCContext* c) {
        const float pair = static_cast<float>((c->r[11] - kVertexBuffer) / (2 * stride));
        for (uint32_t i = 0; i < 4; ++i) c->f[2 + i] = 0.125f * (pair + 1) + 0.03125f * static_cast<float>(i);
        c->r[13] += 4;
        c->r[21] = g().peek32(c->r[13]);
        c->lr = c->r[21];
        recomp_lookup(c->r[21])(c);
    });
    const DrawPair members[] = {{"DynLitTrans", 0x157568, 0x157754, 0x1581c4, 48, true},
                                {"DynLitEnv", 0x154568, 0x15474c, 0x1553d0, 52, true}};
    std::vector<std::array<float, 6>> v;
    for (int i = 0; i < 4; ++i) v.push_back({1000.0f * float(i % 2), 1000.0f * float(i / 2), 10.0f + float(i), 0, 1, 0});
    // Two copies, each in the record after the last: (2, 1) then (0, 3).
    const std::pair<uint16_t, uint16_t> shared[] = {{2, 1}, {0, 3}};
    const uint32_t geo =
        pair_geometry(v, {0x0000, 0x0001, 0x0002, 0x0003, 0x3800, 0xffff}, {std::begin(shared), std::end(shared)});
    for (const DrawPair& m : members) {
        SCOPED_TRACE(m.name);
        stride = m.stride;
        for (uint32_t off = 0; off < 2 * m.stride; off += 4) g().poke32(kVertexBuffer + 4 * m.stride + off, 0x6b6b0000u | off);
        run_pair(m, geo, 0x2, {kLight});
        for (uint32_t j = 0; j < 2; ++j) {
            SCOPED_TRACE(j);
            const uint32_t copy = kVertexBuffer + (4 + j) * m.stride;
            const uint32_t first = kVertexBuffer + shared[j].first * m.stride;
            const uint32_t second = kVertexBuffer + shared[j].second * m.stride;
            for (uint32_t off = 44; off < m.stride; off += 4) {
                EXPECT_NE(g().peek32(first + off), g().peek32(second + off)) << off;
                EXPECT_NE(g().peek32(first + off), g().peek32(first + off - 4)) << off;
                EXPECT_EQ(g().peek32(copy + off), g().peek32(first + off)) << off;
            }
            for (uint32_t off = 0; off <= 8; off += 4) EXPECT_EQ(g().peek32(copy + off), g().peek32(first + off)) << off;
            for (uint32_t off = 12; off <= 24; off += 4)
                EXPECT_EQ(g().peek32(copy + off), g().peek32(second + off)) << off;
        }
    }
}

}  // namespace
