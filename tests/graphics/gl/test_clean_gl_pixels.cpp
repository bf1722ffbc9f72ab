// The full OpenGL renderer's blend modes and depth unit checked by the pixels
// they leave: every blend mode over a known destination against a CPU model
// of the shader and GL blending, and the depth pass and write conditions and
// the depth window's bands by what later draws can and cannot cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphics/gl/clean_renderer.h"
#include "tests/graphics/clt/test_diag_child.h"
#include "tests/graphics/gl/gl_test_model.h"
#include "tests/graphics/gl/gl_test_window.h"

using tessel::CleanRenderer;
using tessel::CltBlendState;
using tessel::CltDepth;
using tessel::CltVertex;

namespace {

constexpr uint32_t kKey = 0x00210000;

int ch(uint32_t p, int i) { return static_cast<int>((p >> (8 * i)) & 0xFF); }
uint32_t rgba(int r, int g, int b, int a) {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(a) << 24);
}

using model::C4;
C4 of(uint32_t p) { return {ch(p, 0) / 255.0, ch(p, 1) / 255.0, ch(p, 2) / 255.0, ch(p, 3) / 255.0}; }
C4 lerp(C4 x, C4 y, double w) {
    return {x.r * (1 - w) + y.r * w, x.g * (1 - w) + y.g * w, x.b * (1 - w) + y.b * w, x.a};
}

}  // namespace

class CleanGlPixels : public ::testing::Test {
protected:
    static SDL_Window* window;
    static CleanRenderer* r;

    static void SetUpTestSuite() { r = tessel::test::open_gl_renderer<CleanRenderer>(window); }
    static void TearDownTestSuite() { tessel::test::close_gl_renderer(window, r); }
    void SetUp() override {
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        r->scissor_disable();
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
    }
    void TearDown() override {
        if (r) r->frame_present();
    }

    static uint32_t pixel(int x, int y) {
        uint32_t px = 0;
        EXPECT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, x, y, 1, 1));
        return px;
    }
    // Paints the window blue with a red rectangle (x, y, w, h), then presents
    // target kKey with scan-out rect at win_w x win_h while it has two
    // samples and every framebuffer is incomplete, so it cannot be resolved.
    // The painting goes through scale buffer 0, made before the failure.
    static void present_unresolved(const tessel::CltScanoutRect& rect, bool crop, const int (&red_at)[4], int win_w,
                                   int win_h) {
        auto& pool = r->target_pool();
        const bool crop_was = pool.crop_overscan;
        const int wx = pool.window_x, wy = pool.window_y;
        pool.crop_overscan = crop;
        pool.window_x = pool.window_y = 0;
        r->clt_target_scanout_rect(kKey, rect);
        auto* sb = pool.scale_buffer(0, 640, 480);
        ASSERT_NE(sb, nullptr);
        pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, sb->framebuffer);
        const float blue[4] = {0, 0, 1, 1}, red[4] = {1, 0, 0, 1};
        pool.gl.ClearBufferfv(GL_COLOR, 0, blue);
        glEnable(GL_SCISSOR_TEST);
        glScissor(red_at[0], red_at[1], red_at[2], red_at[3]);
        pool.gl.ClearBufferfv(GL_COLOR, 0, red);
        glDisable(GL_SCISSOR_TEST);
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
        pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        pool.gl.BlitFramebuffer(0, 0, 640, 480, 0, 0, 640, 480, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        const auto real_status = pool.gl.CheckFramebufferStatus;
        pool.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
        pool.samples = 2;
        pool.present_scaled(pool.targets.at(kKey), kKey, win_w, win_h);
        pool.samples = 1;
        pool.gl.CheckFramebufferStatus = real_status;
        EXPECT_EQ(pool.resolve_fbo, 0u);
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
        pool.window_x = wx;
        pool.window_y = wy;
        pool.crop_overscan = crop_was;
    }
    // The window's lower left 640 x 480 pixels, as the last present left
    // them, in GL's row order (bottom row first).
    static std::vector<uint32_t> window_640x480() {
        std::vector<uint32_t> win(640 * 480);
        r->target_pool().gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, win.data());
        return win;
    }
    // Uploads to kKey a 640 x 480 target that is red from column 100 on and
    // green from row 100 up (counted from the bottom).
    static void upload_edges() {
        std::vector<uint32_t> img(640 * 480);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) img[y * 640 + x] = rgba(x >= 100 ? 255 : 0, 479 - y >= 100 ? 255 : 0, 0, 255);
        r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    }
    // The window's pixel at (x, y), as the last present left it.
    static uint32_t window_pixel(int x, int y) {
        uint32_t px = 0;
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &px);
        return px;
    }
    static uint32_t metadata(int x, int y) {
        uint32_t px = 0;
        EXPECT_TRUE(r->grab_clt_target_window_metadata(kKey, &px, x, y, 1, 1));
        return px;
    }
    static std::vector<CltVertex> quad(float x, float y, float w, float h, float cr, float cg, float cb, float ca,
                                       float z = 0.5f) {
        std::vector<CltVertex> v = tessel::test::gl_test_quad(x, y, w, h, cr, cg, cb, ca, z);
        for (CltVertex& c : v) {
            c.mask_u = c.u;
            c.mask_v = c.v;
        }
        return v;
    }
};

SDL_Window* CleanGlPixels::window = nullptr;
CleanRenderer* CleanGlPixels::r = nullptr;

// Every blend mode draws a textured quad (texel T times vertex colour V, the
// texture application off) over a filled destination D; the pixel read back
// must match the shader's mode effect followed by the mode's GL blending.
// The modes that mix with a source image take it from a second 1 x 1 cel S.
TEST_F(CleanGlPixels, BlendModesMatchTheirCpuModelOverAKnownDestination) {
    const uint32_t texel = rgba(200, 100, 50, 160), source = rgba(40, 220, 120, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel), src_cel = r->cel_upload_rgba(1, 1, &source);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    const C4 V{0.25, 0.5, 0.75, 0.5}, S = of(source), K{0.9, 0.2, 0.4, 0};
    const C4 T = of(texel);
    const C4 c{T.r * V.r, T.g * V.g, T.b * V.b, T.a * V.a};  // texel x vertex colour
    const double stage = V.a;                                 // the vertex alpha alone without the TAB
    const double wa[3] = {0.5, 0.75, 0.25}, wb[3] = {0.25, 0.5, 1.0};

    for (int mode = 0; mode <= 13; ++mode) {
        if (mode == 12) continue;  // the all-zero source is checked with the DSB arithmetic
        SCOPED_TRACE("mode " + std::to_string(mode));
        r->fill_rect(0, 0, 16, 16, 0.2f, 0.6f, 0.8f, 0.4f);
        const C4 D = of(pixel(5, 5));
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(mode);
        for (int i = 0; i < 3; ++i) {
            bs.blend_const[i] = static_cast<float>(i == 0 ? K.r : i == 1 ? K.g : K.b);
            bs.weights[i] = static_cast<float>(wa[i]);
            bs.weights[3 + i] = static_cast<float>(wb[i]);
        }
        if (mode == 7 || mode == 9 || mode == 10 || mode == 13) bs.db_source_cel = src_cel;
        const auto v = quad(0, 0, 16, 16, static_cast<float>(V.r), static_cast<float>(V.g), static_cast<float>(V.b),
                            static_cast<float>(V.a));
        if (mode == 13) {
            // A side: input 2 = 1 - s, weight 3 = s, with the weight inverted:
            // (1 - s) x (1 - s); B side: input 0 = s, weight inverted ta.
            bs.dsb.a_control = (2u << 6) | (3u << 4) | 2u;
            bs.dsb.b_control = (0u << 6) | (0u << 4) | 2u;
            bs.dsb.alu_control = 0;  // add, clamp, no divisor
            bs.dsb.dest_alpha_control = 2;
        }
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, bs, false);
        const uint32_t got = pixel(5, 5);

        C4 want{};
        const double a = c.a;
        switch (mode) {
            case 0:  // blend set and no mode: source-over
            case 1:
                want = {c.r * a + D.r * (1 - a), c.g * a + D.g * (1 - a), c.b * a + D.b * (1 - a), a * a + D.a * (1 - a)};
                break;
            case 2:
                want = {std::min(1.0, c.r + K.r * stage), std::min(1.0, c.g + K.g * stage),
                        std::min(1.0, c.b + K.b * stage), stage};
                break;
            case 3:
                want = {K.r * a + D.r * (1 - a), K.g * a + D.g * (1 - a), K.b * a + D.b * (1 - a), a * a + D.a * (1 - a)};
                break;
            case 4:
                want = {D.r * (1 - c.r), D.g * (1 - c.g), D.b * (1 - c.b), D.a * (1 - a)};
                break;
            case 5:
                want = c;
                break;
            case 6:
                want = {c.r * wa[0] + D.r * wb[0], c.g * wa[1] + D.g * wb[1], c.b * wa[2] + D.b * wb[2], a};
                break;
            case 7:
                want = lerp(c, S, a);
                break;
            case 8:
                want = {K.r * (1 - stage) + c.r * stage, K.g * (1 - stage) + c.g * stage,
                        K.b * (1 - stage) + c.b * stage, 1};
                break;
            case 9:
                want = lerp(c, S, 1 - a);
                break;
            case 10:
                want = lerp({K.r, K.g, K.b, a}, S, 1 - a);
                break;
            case 11:
                want = {c.r, c.g, c.b, 1};
                break;
            case 13: {
                // (1 - s)(1 - s) + s (1 - ta), clamped; alpha = the source's.
                auto f = [&](double s_) { return std::min(1.0, (1 - s_) * (1 - s_) + s_ * (1 - a)); };
                want = {f(S.r), f(S.g), f(S.b), S.a};
                break;
            }
        }
        const double w4[4] = {want.r, want.g, want.b, want.a};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(ch(got, i), w4[i] * 255.0, 2.01) << "channel " << i;
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
}

// Modes 4, 5 and 6 set blend factors of their own and put source-over back
// when the draw ends: a half-transparent fill after them mixes half and half
// with what the draw left.
TEST_F(CleanGlPixels, ModesWithTheirOwnFactorsPutSourceOverBack) {
    for (int mode : {4, 5, 6}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        r->fill_rect(0, 0, 16, 16, 0.2f, 0.6f, 0.8f, 1.0f);
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(mode);
        for (int i = 0; i < 6; ++i) bs.weights[i] = 0.5f;
        const auto v = quad(0, 0, 16, 16, 0.8f, 0.4f, 0.2f, 1.0f);
        r->clt_draw(v.data(), 4, true, false, 0, 640, 480, true, {}, {}, {}, bs, false);
        const uint32_t drawn = pixel(5, 5);
        r->fill_rect(0, 0, 16, 16, 1.0f, 0.0f, 0.0f, 0.5f);
        const uint32_t got = pixel(5, 5);
        EXPECT_NEAR(ch(got, 0), 127.5 + ch(drawn, 0) / 2.0, 2.01);
        EXPECT_NEAR(ch(got, 1), ch(drawn, 1) / 2.0, 2.01);
        EXPECT_NEAR(ch(got, 2), ch(drawn, 2) / 2.0, 2.01);
    }
}

// The source-image modes 7, 9 and 10 draw only blended and textured; other
// modes, fog (8) among them, draw without either.
TEST_F(CleanGlPixels, SourceImageModesNeedBlendAndATexture) {
    const uint32_t texel = rgba(200, 100, 50, 255), source = rgba(40, 220, 120, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel), src_cel = r->cel_upload_rgba(1, 1, &source);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    const uint32_t dest = rgba(51, 153, 204, 255);
    struct Case {
        int mode;
        bool blend, textured, drawn;
    } cases[] = {{7, false, true, false}, {9, true, false, false}, {10, false, true, false},
                 {7, true, true, true},   {8, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " blend " + std::to_string(c.blend) + " textured " +
                     std::to_string(c.textured));
        r->fill_rect(0, 0, 16, 16, 0.2f, 0.6f, 0.8f, 1.0f);
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(c.mode);
        bs.db_source_cel = src_cel;
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, c.textured, c.textured ? cel : 0, 640, 480, c.blend, {}, {}, {}, bs, false);
        EXPECT_EQ(pixel(5, 5) != dest, c.drawn);
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
}

// Texture addressing per axis: beyond the texture a coordinate clamps to the
// edge texel unless its axis repeats, and a repeating axis whose size field
// is smaller than the texture repeats that many texels (down to one). Texel (i, j) of the
// 4 x 4 grid is (10 i + 1, 10 j + 1, 0); the quad is 16 x 16 pixels.
TEST_F(CleanGlPixels, EachAxisClampsRepeatsOrRepeatsASubPeriod) {
    std::vector<uint32_t> grid(16);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) grid[j * 4 + i] = rgba(i * 10 + 1, j * 10 + 1, 0, 255);
    const unsigned cel = r->cel_upload_rgba(4, 4, grid.data());
    ASSERT_NE(cel, 0u);
    // Texel index of pixel p along an axis.
    auto clamped = [](int p) { return p < 8 ? p / 2 : 3; };  // span 2, clamped
    auto repeated = [](int p) { return (p / 2) % 4; };       // span 2, repeating
    auto whole = [](int p) { return p / 4; };                // span 1
    auto period2 = [](int p) { return (p / 4) % 2; };        // span 1 over 2 of 4 texels
    auto period3 = [](int p) { return (p / 4) % 3; };        // span 1 over 3 of 4 texels
    auto first = [](int) { return 0; };                      // span 1 over texel 0 alone
    struct Case {
        const char* what;
        float span;
        uint8_t rep_u, rep_v;
        uint32_t u_size, v_size;
        int (*texel_u)(int);
        int (*texel_v)(int);
    } cases[] = {
        {"both clamp", 2, 0, 0, 4, 4, clamped, clamped},
        {"u repeats", 2, 1, 0, 4, 4, repeated, clamped},
        {"v repeats", 2, 0, 1, 4, 4, clamped, repeated},
        {"u repeats two texels", 1, 1, 1, 2, 4, period2, whole},
        {"v repeats two texels", 1, 1, 1, 4, 2, whole, period2},
        {"u repeats one texel", 1, 1, 1, 1, 4, first, whole},
        {"v repeats one texel", 1, 1, 1, 4, 1, whole, first},
        {"u repeats three texels", 1, 1, 1, 3, 4, period3, whole},
        {"v repeats three texels", 1, 1, 1, 4, 3, whole, period3},
        {"a size past the cel repeats the whole cel", 1, 1, 1, 5, 5, whole, whole},
        {"size fields without repeat", 1, 0, 0, 2, 2, whole, whole},
        {"a size of zero repeats the whole cel", 1, 1, 1, 0, 0, whole, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
        std::vector<CltVertex> v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        for (CltVertex& x : v) x.u *= c.span, x.v *= c.span;
        tessel::CltTextureSampling smp;
        smp.width_covers_u_size = c.rep_u;
        smp.height_covers_v_size = c.rep_v;
        smp.u_size = c.u_size;
        smp.v_size = c.v_size;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, smp, {}, false);
        std::vector<uint32_t> px(16 * 16);
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px.data(), 0, 0, 16, 16));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(px[y * 16 + x], rgba(c.texel_u(x) * 10 + 1, c.texel_v(y) * 10 + 1, 0, 255)) << x << "," << y;
    }
    r->cel_free(cel);
}

// The weighted mix (mode 6) whose SSB 0 and SSB 1 weights differ draws each
// texel with the pair its SSB mask selects: src x A + dest x B, with A and B
// from weights 0-5 where the mask is clear and 6-11 where it is set. Without
// an object SSB the split reads the draw's own mask cel.
TEST_F(CleanGlPixels, WeightedMixTakesTheWeightsOfEachTexelsSsb) {
    const uint32_t texels[2] = {rgba(200, 100, 50, 255), rgba(200, 100, 50, 255)};
    const uint32_t mask[2] = {rgba(0, 0, 0, 255), rgba(255, 255, 255, 255)};
    const unsigned cel = r->cel_upload_rgba(2, 1, texels), mask_cel = r->cel_upload_rgba(2, 1, mask);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(mask_cel, 0u);
    const float weights[12] = {0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 1.0f, 1.0f, 0.5f, 0.0f};
    // The third run writes depth too, which draws the strip triangle by
    // triangle, each in both SSB passes.
    CltDepth writes;
    writes.z_test = 1;
    writes.z_write = 1;
    writes.z_window_x1 = 640;
    writes.z_window_y1 = 480;
    writes.z_control = 0x3F;  // pass and write ALWAYS
    const char* const runs[] = {"one pair of weights", "weights differ by SSB", "split, writing depth",
                                "split by the draw's mask cel"};
    for (int run = 0; run < 4; ++run) {
        const bool split = run > 0;
        SCOPED_TRACE(runs[run]);
        r->fill_rect(0, 0, 16, 16, 0.4f, 0.4f, 0.4f, 1.0f);
        CltBlendState bs;
        bs.mode = 6;
        bs.mix_needs_ssb = static_cast<uint8_t>(split);
        tessel::CltDiscard discard;
        (run == 3 ? discard.ssb_mask_cel : bs.ssb_mask_cel) = mask_cel;
        std::copy(weights, weights + 12, bs.weights);
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, discard, run == 2 ? writes : CltDepth{}, {}, bs,
                    false);
        const double d = 102;  // 0.4 of 255
        for (int half = 0; half < 2; ++half)
            for (const int y : {5, 14}) {  // in the strip's first and second triangle on the left
                const float* w = &weights[half && split ? 6 : 0];
                const uint32_t p = pixel(half ? 12 : 3, y);
                const int src[3] = {200, 100, 50};
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(ch(p, c), src[c] * w[c] + d * w[3 + c], 1.0) << half << " " << y << " " << c;
            }
    }
    // The split leaves nothing behind: a plain fill then covers both halves.
    r->fill_rect(0, 0, 16, 16, 0, 1, 0, 1);
    EXPECT_EQ(pixel(3, 5), rgba(0, 255, 0, 255));
    EXPECT_EQ(pixel(12, 5), rgba(0, 255, 0, 255));
    r->cel_free(cel);
    r->cel_free(mask_cel);
}

// A target copy carries both planes into the destination, making one that
// was never drawn; a source never drawn copies nothing. The active target
// stays the one drawn into, and the source is read as colour after it.
TEST_F(CleanGlPixels, TargetCopyFillsAnExistingOrNewDestination) {
    constexpr uint32_t kOld = 0x00218000, kNew = 0x00219000, kMissing = 0x0021A000;
    std::vector<uint32_t> picture(640 * 480);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = rgba(static_cast<int>(i % 251), 90, 40, 255);
    picture[5] = rgba(10, 20, 30, 0x40);  // its alpha lands in the metadata plane
    r->clt_target_upload_rgba(kKey, picture.data(), 640, 480);
    r->clt_target_select(kOld);
    r->fill_rect(0, 0, 640, 480, 0, 0, 1, 1);
    r->clt_target_select(kKey);
    r->clt_target_copy(kMissing, kOld);
    std::vector<uint32_t> px(640 * 480), meta(640 * 480), want_meta(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kOld, px.data(), 0, 0, 1, 1));
    EXPECT_EQ(px[0], rgba(0, 0, 255, 255));
    // Nor does it make a destination never drawn.
    uint64_t releases = 0, refusals = 0, size = 0, size_after = 0;
    r->clt_target_pool(releases, refusals, size);
    r->clt_target_copy(kMissing, kNew);
    r->clt_target_pool(releases, refusals, size_after);
    EXPECT_EQ(size_after, size);
    EXPECT_FALSE(r->grab_clt_target_window_rgba(kNew, px.data(), 0, 0, 1, 1));
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, want_meta.data(), 0, 0, 640, 480));
    // The upload put each pixel's alpha in the metadata plane's green, in place.
    EXPECT_EQ(want_meta[0], rgba(0, 255, 0, 255));
    EXPECT_EQ(want_meta[5], rgba(0, 0x40, 0, 255));
    EXPECT_EQ(want_meta[6], rgba(0, 255, 0, 255));
    EXPECT_EQ(want_meta[479 * 640 + 639], rgba(0, 255, 0, 255));
    for (uint32_t dst : {kOld, kNew}) {
        SCOPED_TRACE(dst == kOld ? "existing destination" : "new destination");
        r->clt_target_copy(kKey, dst);
        ASSERT_TRUE(r->grab_clt_target_window_rgba(dst, px.data(), 0, 0, 640, 480));
        EXPECT_EQ(px, picture);
        ASSERT_TRUE(r->grab_clt_target_window_metadata(dst, meta.data(), 0, 0, 640, 480));
        EXPECT_EQ(meta, want_meta);
    }
    // Drawing still goes to the active target.
    r->fill_rect(0, 0, 4, 4, 0, 1, 0, 1);
    EXPECT_EQ(pixel(1, 1), rgba(0, 255, 0, 255));
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kNew, px.data(), 1, 1, 1, 1));
    EXPECT_EQ(px[0], picture[640 + 1]);
    // The source is read for its colour again after the copy: a zoomed
    // compose of it shows its picture, not its metadata.
    auto& pool = r->target_pool();
    const bool crop_was = pool.crop_overscan;
    pool.crop_overscan = false;
    r->clt_target_copy(kKey, kOld);
    auto* sb = pool.scale_buffer(0, 640, 480);
    ASSERT_NE(sb, nullptr);
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{0, 0, 320, 240, 640, 480});
    EXPECT_TRUE(pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0));
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.crop_overscan = crop_was;
    uint32_t zoomed = 0;  // target pixel (10, 10) at twice its size
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glReadPixels(21, 479 - 21, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zoomed);
    pool.bind_active();
    EXPECT_EQ(zoomed, picture[10 * 640 + 10]);
}

// An object SSB kept for blending alone is not read by a plain draw, whose
// written SSB is then 1; the colour table, the destination-blend modes and an
// SSB-split mix read it (here 0), as does a draw whose SSB is not so kept.
TEST_F(CleanGlPixels, AnObjectSsbForBlendingAloneIsReadOnlyWhereBlendingNeedsIt) {
    const uint32_t white = rgba(255, 255, 255, 255), ssb_zero = rgba(0, 0, 0, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &white), mask = r->cel_upload_rgba(1, 1, &ssb_zero);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(mask, 0u);
    const struct {
        const char* what;
        bool blend_only, tab;
        int mode;
        bool split;
        int ssb;
    } cases[] = {
        {"plain, kept for any use", false, false, 0, false, 0},
        {"plain", true, false, 0, false, 255},
        {"colour table", true, true, 0, false, 0},
        {"destination blend", true, false, 12, false, 0},
        {"destination blend over a source", true, false, 13, false, 0},
        {"mix split by SSB", true, false, 6, true, 0},
        {"mix", true, false, 6, false, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 8, 8, 0, 0, 0, 1);
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(c.mode);
        bs.ssb_mask_cel = mask;
        bs.object_ssb_for_blend_only = c.blend_only;
        bs.tab_enabled = c.tab;
        bs.mix_needs_ssb = c.split;
        if (c.mode == 13) bs.secondary_cel = cel;
        const auto v = quad(0, 0, 8, 8, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, bs, false);
        EXPECT_EQ(ch(metadata(4, 4), 0), c.ssb);
    }
    r->cel_free(cel);
    r->cel_free(mask);
}

// Blending acts on the colour only: a subtractive draw (mode 4) under an
// object SSB mask writes its SSB whole into the metadata plane, whatever
// the plane held.
TEST_F(CleanGlPixels, BlendingLeavesTheMetadataUnmixed) {
    const uint32_t white = rgba(255, 255, 255, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &white), mask = r->cel_upload_rgba(1, 1, &white);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(mask, 0u);
    CltBlendState masked;
    masked.ssb_mask_cel = mask;
    const auto v = quad(0, 0, 8, 8, 1, 1, 1, 1);
    r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, masked, false);
    ASSERT_EQ(ch(metadata(4, 4), 0), 255);
    masked.mode = 4;
    r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, masked, false);
    EXPECT_EQ(ch(metadata(4, 4), 0), 255);
    r->cel_free(cel);
    r->cel_free(mask);
}

// A draw with neither an object SSB mask nor an SSB discard writes SSB 0,
// textured or not, whatever the mask unit last held.
TEST_F(CleanGlPixels, ADrawWithoutAnSsbMaskWritesSsbZero) {
    const uint32_t white = rgba(255, 255, 255, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &white), mask = r->cel_upload_rgba(1, 1, &white);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(mask, 0u);
    for (bool textured : {true, false}) {
        SCOPED_TRACE(textured ? "textured" : "untextured");
        const auto v = quad(0, 0, 8, 8, 1, 1, 1, 1);
        CltBlendState masked;
        masked.ssb_mask_cel = mask;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, masked, false);
        ASSERT_EQ(ch(metadata(4, 4), 0), 255) << "the object mask's SSB";
        r->clt_draw(v.data(), 4, true, textured, cel, 640, 480, true, {}, {}, {}, CltBlendState{}, false);
        EXPECT_EQ(ch(metadata(4, 4), 0), 0);
    }
    r->cel_free(cel);
    r->cel_free(mask);
}

// With no target selected, an upload into a target and a copy into one not
// made yet each leave drawing in the window: the fill after each lands in the
// window's framebuffer, and both targets keep the uploaded picture.
TEST(CleanGlNoTarget, UploadsAndCopiesLeaveDrawingInTheWindow) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    constexpr uint32_t kSrc = 0x0021B000, kDst = 0x0021C000;
    r->scissor_disable();
    r->frame_begin(0, 0, 0);
    const std::vector<uint32_t> picture(640 * 480, rgba(200, 30, 60, 255));
    const uint32_t green = rgba(0, 255, 0, 255);
    std::vector<uint32_t> px(640 * 480);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step == 0 ? "after an upload" : "after a copy into a new target");
        if (step == 0)
            r->clt_target_upload_rgba(kSrc, picture.data(), 640, 480);
        else
            r->clt_target_copy(kSrc, kDst);
        r->fill_rect(0, 0, 4, 4, 0, 1, 0, 1);
        ASSERT_TRUE(r->grab_presented_rgba(px.data(), 640, 480));
        EXPECT_EQ(px[640 + 1], green) << "the window";
        for (uint32_t key : {kSrc, kDst}) {
            if (step == 0 && key == kDst) continue;
            uint32_t p = 0;
            ASSERT_TRUE(r->grab_clt_target_window_rgba(key, &p, 1, 1, 1, 1)) << std::hex << key;
            EXPECT_EQ(p, picture[0]) << std::hex << key;
        }
        r->fill_rect(0, 0, 4, 4, 0, 0, 0, 1);
    }
    // The last read of a target left the window to be read next.
    r->fill_rect(0, 0, 4, 4, 0, 1, 0, 1);
    ASSERT_TRUE(r->grab_presented_rgba(px.data(), 640, 480));
    EXPECT_EQ(px[640 + 1], green) << "the window after a target read";
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A draw takes up to 65536 vertices: a strip of that many (a quad, then
// the last vertex over and over) is drawn, one more is refused.
TEST_F(CleanGlPixels, ADrawTakesAtMost65536Vertices) {
    for (const unsigned count : {65536u, 65537u}) {
        SCOPED_TRACE(count);
        r->fill_rect(0, 0, 8, 8, 0, 0, 0, 1);
        std::vector<CltVertex> v = quad(0, 0, 8, 8, 1, 0, 0, 1);
        v.resize(count, v.back());
        r->clt_draw(v.data(), count, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
        EXPECT_EQ(pixel(4, 4), count <= 65536 ? rgba(255, 0, 0, 255) : rgba(0, 0, 0, 255));
    }
}

// The colour discard takes only exactly black, the alpha discard only an
// alpha of exactly 0: one step above either is drawn, as is black or zero
// alpha with its discard off.
TEST_F(CleanGlPixels, DiscardsTakeOnlyExactBlackAndExactZeroAlpha) {
    struct Case {
        const char* what;
        uint32_t texel;
        bool rgb, alpha, drawn;
    } cases[] = {
        {"black, colour discard", rgba(0, 0, 0, 255), true, false, false},
        {"one step of red, colour discard", rgba(1, 0, 0, 255), true, false, true},
        {"one step of blue, colour discard", rgba(0, 0, 1, 255), true, false, true},
        {"black, alpha discard", rgba(0, 0, 0, 255), false, true, true},
        {"black, no discard", rgba(0, 0, 0, 255), false, false, true},
        {"zero alpha, alpha discard", rgba(50, 60, 70, 0), false, true, false},
        {"alpha 1/255, alpha discard", rgba(50, 60, 70, 1), false, true, true},
        {"zero alpha, colour discard", rgba(50, 60, 70, 0), true, false, true},
    };
    const uint32_t dest = rgba(51, 153, 204, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 16, 16, 0.2f, 0.6f, 0.8f, 1.0f);
        const unsigned cel = r->cel_upload_rgba(1, 1, &c.texel);
        ASSERT_NE(cel, 0u);
        tessel::CltDiscard d;
        d.rgb = c.rgb ? 1 : 0;
        d.alpha = c.alpha ? 1 : 0;
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, d, {}, {}, {}, false);
        EXPECT_EQ(pixel(5, 5), c.drawn ? c.texel : dest);
        r->cel_free(cel);
    }
}

// With the alpha taken as colour the texel's alpha is its grey, opaque, and
// the vertex colour tints it as it tints any texel.
TEST_F(CleanGlPixels, AlphaAsColourTurnsTheTexelIntoGreyOfItsAlpha) {
    const uint32_t texel = rgba(255, 0, 0, 128);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel);
    ASSERT_NE(cel, 0u);
    const auto v = quad(0, 0, 16, 16, 1, 0.5f, 1, 1);
    for (int alpha_colour : {0, 1}) {
        SCOPED_TRACE(alpha_colour);
        CltBlendState bs;
        bs.tab_alpha_color = static_cast<uint8_t>(alpha_colour);
        r->fill_rect(0, 0, 16, 16, 0, 0, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
        const uint32_t want = alpha_colour ? rgba(128, 64, 128, 255) : rgba(255, 0, 0, 128);
        const uint32_t got = pixel(5, 5);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(ch(got, i), ch(want, i), 1) << "channel " << i;
    }
    r->cel_free(cel);
}

// The SSB discard drops the pixels whose mask texel has its SSB clear and
// keeps the set ones; a draw without it keeps both, also with the alpha
// discard on and the mask read as the object's SSB. With the mask on its own
// coordinates (all on the set texel) the SSB discard keeps both halves.
TEST_F(CleanGlPixels, SsbDiscardDropsOnlyClearMaskTexelsAndOnlyWhenAsked) {
    const uint32_t white[2] = {rgba(255, 255, 255, 255), rgba(255, 255, 255, 255)};
    const uint32_t mask_px[2] = {rgba(0, 0, 0, 255), rgba(255, 0, 0, 255)};  // SSB clear, set
    const unsigned cel = r->cel_upload_rgba(2, 1, white), mask = r->cel_upload_rgba(2, 1, mask_px);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(mask, 0u);
    const uint32_t dest = rgba(51, 153, 204, 255);
    const struct {
        const char* what;
        bool ssb_discard, alpha_discard, object_ssb, own_mask_uv;
        bool clear_drawn;
    } cases[] = {
        {"SSB discard", true, false, false, false, false},
        {"SSB discard on the mask's own coordinates", true, false, false, true, true},
        {"alpha discard over an object SSB", false, true, true, false, true},
        {"no discard over an object SSB", false, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 16, 8, 0.2f, 0.6f, 0.8f, 1.0f);
        tessel::CltDiscard d;
        d.ssb = c.ssb_discard ? 1 : 0;
        d.alpha = c.alpha_discard ? 1 : 0;
        d.ssb_mask_cel = c.ssb_discard ? mask : 0;
        d.separate_ssb_uv = c.own_mask_uv ? 1 : 0;
        CltBlendState bs;
        if (c.object_ssb) bs.ssb_mask_cel = mask;
        auto v = quad(0, 0, 16, 8, 1, 1, 1, 1);
        if (c.own_mask_uv)
            for (CltVertex& p : v) p.mask_u = 0.75f;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, d, {}, {}, bs, false);
        EXPECT_EQ(pixel(4, 4), c.clear_drawn ? white[0] : dest) << "SSB clear";
        EXPECT_EQ(pixel(12, 4), white[1]) << "SSB set";
    }
    r->cel_free(cel);
    r->cel_free(mask);
}

// A present shows the whole target in the window whatever scissor the guest
// left set.
TEST_F(CleanGlPixels, APresentIsNotClippedByTheGuestsScissor) {
    r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
    auto& pool = r->target_pool();
    pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    const float blue[4] = {0, 0, 1, 1};
    pool.gl.ClearBufferfv(GL_COLOR, 0, blue);
    pool.bind_active();
    r->scissor(0, 0, 4, 4);
    r->frame_present();
    r->scissor_disable();
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(window_pixel(320, 240), rgba(255, 0, 0, 255));
    EXPECT_EQ(window_pixel(639, 0), rgba(255, 0, 0, 255));
    pool.bind_active();
}

// A scan-out that stretches a 160 x 120 clip over a 320 x 240 view shows the
// target as it is around the view: the window at its own size is composed
// from the whole target first and the stretched clip on top.
TEST_F(CleanGlPixels, AStretchedViewSmallerThanTheWindowKeepsTheTargetAroundIt) {
    std::vector<uint32_t> img(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) img[y * 640 + x] = rgba(x & 0xFF, y & 0xFF, (x >> 8) | ((y >> 8) << 4), 255);
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    auto& pool = r->target_pool();
    const bool crop_was = pool.crop_overscan;
    pool.crop_overscan = false;  // the view is shown where it stands, not cropped to the window
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{0, 0, 160, 120, 320, 240});
    pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    const float magenta[4] = {1, 0, 1, 1};
    pool.gl.ClearBufferfv(GL_COLOR, 0, magenta);
    ASSERT_TRUE(pool.compose(pool.targets.at(kKey), kKey, 0, 0, 0));
    const std::vector<uint32_t> win = window_640x480();
    auto at = [&](int x, int y) { return win[(479 - y) * 640 + x]; };  // GL rows are bottom first
    struct Probe {
        int x, y, sx, sy;
    } probes[] = {{101, 81, 50, 40},    {319, 239, 159, 119}, {320, 239, 320, 239},
                  {319, 240, 319, 240}, {600, 20, 600, 20},   {5, 470, 5, 470}};
    for (const Probe& p : probes)
        EXPECT_EQ(at(p.x, p.y), img[p.sy * 640 + p.sx]) << "window " << p.x << "," << p.y;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.crop_overscan = crop_was;
    pool.bind_active();
}

// A 640 x 480 target shown in a 1920 x 960 area is replicated by the smaller
// whole ratio (2) and then stretched linearly across (by 1.5), so a column
// edge of the target blends over window columns 299 and 300 while a row edge
// stays sharp.
TEST_F(CleanGlPixels, UpscaleIntoAnAreaOfUnequalRatiosReplicatesByTheSmallerOne) {
    upload_edges();
    auto& pool = r->target_pool();
    const int wx = pool.window_x, wy = pool.window_y;
    pool.window_x = pool.window_y = 0;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.present_scaled(pool.targets.at(kKey), kKey, 1920, 960);
    // The window holds the area's lower left 640 x 480 corner (GL rows from
    // the bottom): window column X shows target column X / 3, row Y row Y / 2.
    const std::vector<uint32_t> win = window_640x480();
    auto at = [&](int x, int row) { return win[row * 640 + x]; };
    struct Column {
        int x;
        double red;
    } columns[] = {{298, 0}, {299, 255 / 6.0}, {300, 255 * 5 / 6.0}, {301, 255}};
    for (const Column& c : columns) EXPECT_NEAR(ch(at(c.x, 50), 0), c.red, 3.01) << "column " << c.x;
    EXPECT_EQ(ch(at(10, 199), 1), 0) << "the row edge stays sharp";
    EXPECT_EQ(ch(at(10, 200), 1), 255);
    pool.window_x = wx;
    pool.window_y = wy;
    pool.bind_active();
}

// A 640 x 480 target shown in an area as wide but taller, or as tall but
// wider, has no whole ratio to replicate by and is stretched linearly by 1.25
// the other way: the edge at target row or column 100 blends over window
// rows or columns 124 and 125, while the edge the other way stays sharp.
TEST_F(CleanGlPixels, AStretchOfOneSideOnlyIsLinear) {
    upload_edges();
    auto& pool = r->target_pool();
    const int wx = pool.window_x, wy = pool.window_y;
    pool.window_x = pool.window_y = 0;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    const struct {
        int win_w, win_h;
        bool rows;  // the rows stretch, else the columns
    } cases[] = {{640, 600, true}, {800, 480, false}};
    for (const auto& c : cases) {
        pool.present_scaled(pool.targets.at(kKey), kKey, c.win_w, c.win_h);
        const std::vector<uint32_t> win = window_640x480();
        auto at = [&](int x, int row) { return win[row * 640 + x]; };
        // Across the stretched edge: a tenth, then nine tenths of full.
        const int chan = c.rows ? 1 : 0;
        auto stretched = [&](int i) { return c.rows ? at(300, i) : at(i, 300); };
        auto sharp = [&](int i) { return c.rows ? at(i, 300) : at(300, i); };
        EXPECT_NEAR(ch(stretched(124), chan), 25.5, 4.01) << c.win_w << "x" << c.win_h;
        EXPECT_NEAR(ch(stretched(125), chan), 229.5, 4.01) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(ch(sharp(99), 1 - chan), 0) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(ch(sharp(100), 1 - chan), 255) << c.win_w << "x" << c.win_h;
    }
    pool.window_x = wx;
    pool.window_y = wy;
    pool.bind_active();
}

// The DSB arithmetic against a non-zero source image (mode 13): products of
// the own and the other colour, constants and coefficients, each ALU family
// (add with clamp, subtract with wrap and a divisor, a logic op), and the
// source-alpha actions.
TEST_F(CleanGlPixels, DsbArithmeticWithANonZeroSource) {
    const uint32_t texel = rgba(200, 100, 50, 255), source = rgba(60, 180, 240, 128),
                   clear_source = rgba(60, 180, 240, 0), opaque_source = rgba(60, 180, 240, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel), src_cel = r->cel_upload_rgba(1, 1, &source),
                   clear_cel = r->cel_upload_rgba(1, 1, &clear_source),
                   opaque_cel = r->cel_upload_rgba(1, 1, &opaque_source);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(opaque_cel, 0u);
    ASSERT_NE(src_cel, 0u);
    ASSERT_NE(clear_cel, 0u);
    const C4 T = of(texel);
    struct Case {
        uint32_t a, b, alu, src_alpha, k, a0, b0;
        bool clear = false;   // the source's alpha is 0
        bool opaque = false;  // the source's alpha is 1
    };
    const Case cases[] = {
        {0x00, 0x00, 0x00, 0x00, 0, 0, 0},                          // t x ta + s x ta, add clamp
        {0x00, 0x00, 0x01, 0x00, 0, 0, 0},                          // the sum, over 1, clamps before the / 2
        {0x10, 0x30, 0x00, 0x00, 0, 0, 0},                          // t x sa + s x t
        {0x20, 0xA0, 0x51, 0x00, 0, 0x808080, 0x40C0FF},            // t x k - (1-t) x k, wrap, / 2
        {0x40 | 0x20, 0x20, 0x60, 0x00, 0x336699, 0xFFFFFF, 0x804020},  // c x k, b - a, clamp
        {0x00, 0x00, 0xC0, 0x00, 0, 0, 0},                          // AND of t x ta and s x ta
        // The operation's boundaries: the last add, the first and last a - b,
        // the last b - a, the first logic ops.
        {0x00, 0x00, 0x38, 0x00, 0, 0, 0},                          // op 7: add, wrap
        {0x00, 0x00, 0x40, 0x00, 0, 0, 0},                          // op 8: a - b, clamp
        {0x00, 0x00, 0x58, 0x00, 0, 0, 0},                          // op 11: a - b, wrap
        {0x00, 0x00, 0x78, 0x00, 0, 0, 0},                          // op 15: b - a, wrap
        {0x00, 0x00, 0x80, 0x00, 0, 0, 0},                          // op 16: no term, zero
        {0x00, 0x00, 0x88, 0x00, 0, 0, 0},                          // op 17: NOR
        {0x10, 0x00, 0x00, 0x01 << 2, 0, 0, 0},                     // 0 < sa < 1: action 1 sets sa to 1
        {0x10, 0x00, 0x00, 0x01, 0, 0, 0, true},                    // sa = 0 takes the first action
        {0x10, 0x00, 0x00, 0x01 << 2, 0, 0, 0, true},               // and not the one for 0 < sa < 1
        {0x10, 0x00, 0x00, 0x02 << 4, 0, 0, 0, false, true},        // sa = 1 takes the last action
        {0x10, 0x00, 0x00, 0x02 << 2, 0, 0, 0, false, true},        // and not the one for 0 < sa < 1
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("a " + std::to_string(k.a) + " b " + std::to_string(k.b) + " alu " + std::to_string(k.alu) +
                     " source alpha action " + std::to_string(k.src_alpha) + (k.clear ? " clear source" : "") +
                     (k.opaque ? " opaque source" : ""));
        r->fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
        const C4 S = of(k.clear ? clear_source : k.opaque ? opaque_source : source);
        CltBlendState bs;
        bs.mode = 13;
        bs.db_source_cel = k.clear ? clear_cel : k.opaque ? opaque_cel : src_cel;
        bs.dsb.a_control = k.a;
        bs.dsb.b_control = k.b;
        bs.dsb.alu_control = k.alu;
        bs.dsb.src_alpha_control = k.src_alpha;
        bs.dsb.constant = k.k;
        bs.dsb.a_coefficient0 = k.a0;
        bs.dsb.b_coefficient0 = k.b0;
        bs.dsb.dest_alpha_control = 0;
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, bs, false);
        const uint32_t got = pixel(5, 5);

        double sa = S.a;
        const int shift = sa <= 0 ? 0 : sa >= 1 ? 4 : 2;
        const uint32_t act = (k.src_alpha >> shift) & 3;
        if (act == 1) sa = 1;
        if (act == 2) sa = 0;
        auto unpack = [](uint32_t w, int i) { return ((w >> (16 - 8 * i)) & 0xFF) / 255.0; };
        const double tc[3] = {T.r, T.g, T.b}, sc[3] = {S.r, S.g, S.b};
        for (int i = 0; i < 3; ++i) {
            const double want =
                model::alu(k.alu, model::product(k.a, true, tc[i], sc[i], T.a, sa, unpack(k.k, i), unpack(k.a0, i)),
                           model::product(k.b, false, tc[i], sc[i], T.a, sa, unpack(k.k, i), unpack(k.b0, i)));
            EXPECT_NEAR(ch(got, i), want * 255.0, 2.01) << "channel " << i;
        }
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
    r->cel_free(clear_cel);
    r->cel_free(opaque_cel);
}

// A separate source-planes cel (mode 13) gives the source image its SSB (red)
// and alpha (green): the alpha enters the products and the SSB is written
// when the SSB select takes the source's.
TEST_F(CleanGlPixels, SourcePlanesCelGivesTheSourceItsSsbAndAlpha) {
    const uint32_t texel = rgba(200, 100, 50, 255), source = rgba(60, 180, 240, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel), src_cel = r->cel_upload_rgba(1, 1, &source);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    struct Case {
        int ssb, alpha;  // the planes cel's red and green bytes
    };
    const Case cases[] = {{0, 64}, {255, 128}};
    for (const Case& k : cases) {
        SCOPED_TRACE("ssb " + std::to_string(k.ssb) + " alpha " + std::to_string(k.alpha));
        const uint32_t planes = rgba(k.ssb, k.alpha, 0, 255);
        const unsigned planes_cel = r->cel_upload_rgba(1, 1, &planes);
        ASSERT_NE(planes_cel, 0u);
        r->fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
        CltBlendState bs;
        bs.mode = 13;
        bs.db_source_cel = src_cel;
        bs.source_ssb_cel = planes_cel;
        bs.ssb_control_raw = 2;  // the written SSB is the source's
        bs.dsb.a_control = 0x10;  // t x sa
        bs.dsb.b_control = 0x40;  // the constant 0 x ta
        bs.dsb.constant = 0;
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, bs, false);
        const uint32_t got = pixel(5, 5);
        const int t[3] = {200, 100, 50};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ch(got, i), t[i] * (k.alpha / 255.0), 2.01) << "channel " << i;
        EXPECT_EQ(ch(metadata(5, 5), 0), k.ssb >= 128 ? 255 : 0);
        r->cel_free(planes_cel);
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
}

// A destination-blend draw of a texel with alpha 0 is still written unless
// the alpha discard is on: the discard, not the alpha, drops it.
TEST_F(CleanGlPixels, DestinationBlendOfAClearTexelIsDroppedOnlyByTheAlphaDiscard) {
    const uint32_t texel = rgba(200, 100, 50, 0), source = rgba(60, 180, 240, 255), planes = rgba(0, 255, 0, 255);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel), src_cel = r->cel_upload_rgba(1, 1, &source),
                   planes_cel = r->cel_upload_rgba(1, 1, &planes);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    ASSERT_NE(planes_cel, 0u);
    for (int discard_alpha : {0, 1}) {
        SCOPED_TRACE("alpha discard " + std::to_string(discard_alpha));
        r->fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
        CltBlendState bs;
        bs.mode = 13;
        bs.db_source_cel = src_cel;
        bs.source_ssb_cel = planes_cel;
        bs.dsb.a_control = 0x10;  // t x sa
        bs.dsb.b_control = 0x40;  // the constant 0 x ta
        bs.dsb.constant = 0;
        tessel::CltDiscard d;
        d.alpha = static_cast<uint8_t>(discard_alpha);
        const auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, d, {}, {}, bs, false);
        const uint32_t got = pixel(5, 5);
        const int want[3] = {discard_alpha ? 0 : 200, discard_alpha ? 0 : 100, discard_alpha ? 0 : 50};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ch(got, i), want[i], 2.01) << "channel " << i;
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
    r->cel_free(planes_cel);
}

// The source image of a destination-blend mode is read at the second
// coordinate pair, not at the texture's, interpolated with perspective: a
// source of two texels, left red and right blue, shows across the quad in
// the order the pair runs; with the right edge four times deeper (w = 4) the
// pair reaches the middle of the source only right of the quad's middle.
TEST_F(CleanGlPixels, SourceImageIsReadAtTheSecondCoordinatesWithPerspective) {
    const uint32_t white = rgba(255, 255, 255, 255);
    const uint32_t red = rgba(255, 0, 0, 255), blue = rgba(0, 0, 255, 255);
    const uint32_t source[2] = {red, blue};
    const unsigned cel = r->cel_upload_rgba(1, 1, &white), src_cel = r->cel_upload_rgba(2, 1, source);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    struct Case {
        float left_u, right_u, right_w;
        int probe_x;
        uint32_t want;
    };
    const Case cases[] = {
        {0, 1, 1, 3, red},   {0, 1, 1, 12, blue},  // runs left to right
        {1, 0, 1, 3, blue},  {1, 0, 1, 12, red},   // runs right to left
        {0, 1, 4, 10, red},                         // perspective: u = 0.32 here, 0.66 on screen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("second u " + std::to_string(c.left_u) + " to " + std::to_string(c.right_u) + " right w " +
                     std::to_string(c.right_w) + " probe " + std::to_string(c.probe_x));
        auto v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        for (CltVertex& p : v) {
            const bool right = p.x > 0;
            p.mask_u = right ? c.right_u : c.left_u;
            if (right) p.q = c.right_w;
        }
        CltBlendState bs;
        bs.mode = 7;  // weight = alpha 1: the source alone
        bs.db_source_cel = src_cel;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, true, {}, {}, {}, bs, false);
        EXPECT_EQ(pixel(c.probe_x, 8), c.want);
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
}

// A linear source address (x past 1 carries into the next row) is resolved
// for the texture in the plain modes only; the destination-blend modes read
// the texture at the coordinate as it is (clamped here).
TEST_F(CleanGlPixels, LinearAddressesCarryIntoRowsInPlainModesOnly) {
    // 2 x 2: row 0 red, green; row 1 blue, white.
    const uint32_t tex[4] = {rgba(255, 0, 0, 255), rgba(0, 255, 0, 255), rgba(0, 0, 255, 255),
                             rgba(255, 255, 255, 255)};
    const uint32_t black = rgba(0, 0, 0, 255);
    const unsigned cel = r->cel_upload_rgba(2, 2, tex), src_cel = r->cel_upload_rgba(1, 1, &black);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(src_cel, 0u);
    struct Case {
        int mode;
        float height;
        uint32_t want;
    };
    // x = 1.25 on row 0.25: carried, (0.25, 0.75) is the blue texel; as it
    // is, the clamped right column of row 0 is green. A source of one row
    // carries onto row 1.25, clamped to the blue texel too; one of no known
    // height is not carried.
    const Case cases[] = {{5, 2, tex[2]}, {0, 2, tex[2]}, {9, 2, tex[1]}, {7, 2, tex[1]},
                          {0, 1, tex[2]}, {0, 0, tex[1]}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", height " + std::to_string(c.height));
        auto v = quad(0, 0, 16, 16, 1, 1, 1, c.mode == 7 ? 0.0f : 1.0f);
        for (CltVertex& p : v) {
            p.u = 1.25f;
            p.v = 0.25f;
        }
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(c.mode);
        bs.db_source_linear = 1;
        bs.db_source_height = c.height;
        if (c.mode == 7 || c.mode == 9) bs.db_source_cel = src_cel;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, c.mode != 0, {}, {}, {}, bs, false);
        EXPECT_EQ(pixel(8, 8) & 0xFFFFFFu, c.want & 0xFFFFFFu);
    }
    r->cel_free(cel);
    r->cel_free(src_cel);
}

// A linear source address is read at the coordinate as it lies on the
// screen, not corrected for perspective: over a quad whose right edge is four
// times as far, 60% across reads u 0.6 (green) linearly and u 0.27 (red)
// with perspective. The source's SSB plane is read at that same texture
// coordinate, not at the mask's own.
TEST_F(CleanGlPixels, ALinearSourceReadsWithoutPerspectiveAndItsPlanesAtTheTexture) {
    const uint32_t tex[2] = {rgba(255, 0, 0, 255), rgba(0, 255, 0, 255)};
    const uint32_t planes[2] = {rgba(0, 0, 0, 255), rgba(255, 0, 0, 255)};  // SSB clear, set
    const unsigned cel = r->cel_upload_rgba(2, 1, tex), planes_cel = r->cel_upload_rgba(2, 1, planes);
    ASSERT_NE(cel, 0u);
    ASSERT_NE(planes_cel, 0u);
    for (const bool linear : {true, false}) {
        SCOPED_TRACE(linear ? "linear source" : "plain");
        auto v = quad(0, 0, 100, 8, 1, 1, 1, 1);
        v[1].q = v[3].q = 4.0f;
        CltBlendState bs;
        bs.db_source_linear = linear;
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
        EXPECT_EQ(pixel(60, 4), linear ? tex[1] : tex[0]);
    }
    auto v = quad(0, 0, 8, 8, 1, 1, 1, 1);
    for (CltVertex& p : v) {
        p.u = 0.25f;
        p.mask_u = 0.75f;
    }
    CltBlendState bs;
    bs.db_source_linear = 1;
    bs.source_ssb_cel = planes_cel;
    bs.ssb_control_raw = 2;  // the source's SSB is written
    tessel::CltDiscard own_mask;
    own_mask.separate_ssb_uv = 1;
    r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, own_mask, {}, {}, bs, false);
    EXPECT_EQ(ch(metadata(4, 4), 0), 0);
    r->cel_free(cel);
    r->cel_free(planes_cel);
}

// ---- the depth unit, by what later draws can cover ----------------------------

namespace {

// zcntl from a pass and a write function number (0 NEVER .. 7 ALWAYS): the
// pass set in bits 0, 2, 4 and the write set in bits 1, 3, 5.
uint32_t zcntl(int pass, int write) {
    uint32_t v = 0;
    for (int b = 0; b < 3; ++b) {
        if (pass & (1 << b)) v |= 1u << (2 * b);
        if (write & (1 << b)) v |= 1u << (2 * b + 1);
    }
    return v;
}

CltDepth depth(int pass, int write) {
    CltDepth d;
    d.z_test = 1;
    d.z_write = 1;
    d.z_window_x1 = 640;
    d.z_window_y1 = 480;
    d.z_control = zcntl(pass, write);
    return d;
}

enum Fn { kNever, kGreater, kEqual, kGequal, kLess, kNotequal, kLequal, kAlways };

bool passes(int fn, double incoming, double stored) {
    switch (fn) {
        case kNever: return false;
        case kGreater: return incoming > stored;
        case kEqual: return incoming == stored;
        case kGequal: return incoming >= stored;
        case kLess: return incoming < stored;
        case kNotequal: return incoming != stored;
        case kLequal: return incoming <= stored;
        default: return true;
    }
}

}  // namespace

// A base quad at depth 0.5 (written with ALWAYS/ALWAYS), then a red quad at
// depth z under a pass and a write function: the colour shows where the
// pass function holds, and the depth it leaves is found by two probes, an
// EQUAL-tested quad at z and one at 0.5.
TEST_F(CleanGlPixels, PassAndWriteConditionsByThePixelsTheyLeave) {
    struct Case {
        int pass, write;
        double z;
    };
    const Case cases[] = {
        {kGreater, kGreater, 0.75}, {kGreater, kGreater, 0.25}, {kGequal, kGreater, 0.5},  {kLess, kAlways, 0.25},
        {kLess, kAlways, 0.75},     {kEqual, kNever, 0.5},      {kNotequal, kLequal, 0.25}, {kNever, kAlways, 0.75},
        {kAlways, kNever, 0.25},    {kLequal, kLess, 0.5},      {kLequal, kLess, 0.25},      {kGreater, kGreater, 0.5},  {kLess, kLess, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pass " + std::to_string(c.pass) + " write " + std::to_string(c.write) + " z " +
                     std::to_string(c.z));
        const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.5f);
        r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
        const auto red = quad(0, 0, 32, 32, 1, 0, 0, 1, static_cast<float>(c.z));
        r->clt_draw(red.data(), 4, true, false, 0, 640, 480, false, {}, depth(c.pass, c.write), {}, {}, false);
        const bool shown = passes(c.pass, c.z, 0.5);
        // Inside the quad's first triangle alone and on its diagonal.
        EXPECT_EQ(pixel(24, 4), shown ? rgba(255, 0, 0, 255) : rgba(0, 0, 255, 255));
        EXPECT_EQ(pixel(8, 8), shown ? rgba(255, 0, 0, 255) : rgba(0, 0, 255, 255));
        const double stored = passes(c.write, c.z, 0.5) ? c.z : 0.5;
        const auto probe_z = quad(0, 0, 32, 32, 0, 1, 0, 1, static_cast<float>(c.z));
        r->clt_draw(probe_z.data(), 4, true, false, 0, 640, 480, false, {}, depth(kEqual, kNever), {}, {}, false);
        const bool at_z = stored == c.z;
        if (at_z) {
            EXPECT_EQ(pixel(8, 8), rgba(0, 255, 0, 255)) << "depth should be z";
        }
        const auto probe_half = quad(0, 0, 32, 32, 1, 1, 0, 1, 0.5f);
        r->clt_draw(probe_half.data(), 4, true, false, 0, 640, 480, false, {}, depth(kEqual, kNever), {}, {},
                    false);
        EXPECT_EQ(pixel(8, 8) == rgba(255, 255, 0, 255), stored == 0.5) << "depth should be " << stored;
    }
}

// A strip of four whose second triangle folds back over its first: drawn
// with a pass function and a different write function, each triangle is
// tested against the depth the one before it wrote, so the fold fails LESS
// where the first triangle left the same depth.
TEST_F(CleanGlPixels, AFoldedStripTestsEachTriangleAgainstTheOneBefore) {
    const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.5f);
    r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
    auto strip = quad(0, 0, 32, 32, 1, 0, 0, 1, 0.25f);
    strip[3].x = 2;
    strip[3].y = 2;
    strip[3].r = 0;
    strip[3].g = 1;
    r->clt_draw(strip.data(), 4, true, false, 0, 640, 480, false, {}, depth(kLess, kAlways), {}, {}, false);
    EXPECT_EQ(pixel(4, 4), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(28, 28), rgba(0, 0, 255, 255));
}

// A fan and a lone listed triangle drawn with a pass function and a
// different write function: the write pass covers every triangle of the
// draw as the colour pass does.
TEST_F(CleanGlPixels, SeparateWritePassesCoverTheWholeFanOrTriangle) {
    const struct {
        const char* what;
        bool list;
        std::vector<std::pair<float, float>> corners;
        int x, y;  // a pixel of the first triangle alone
    } cases[] = {{"fan", false, {{0, 0}, {32, 0}, {32, 32}, {0, 32}}, 4, 4},
                 {"triangle", true, {{0, 0}, {32, 0}, {0, 32}}, 4, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.5f);
        r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
        std::vector<CltVertex> v;
        for (const auto& [x, y] : c.corners) {
            CltVertex p = quad(x, y, 1, 1, 1, 0, 0, 1, 0.25f)[0];
            v.push_back(p);
        }
        r->clt_draw(v.data(), static_cast<unsigned>(v.size()), false, false, 0, 640, 480, false, {},
                    depth(kLess, kAlways), {}, {}, c.list);
        EXPECT_EQ(pixel(c.x, c.y), rgba(255, 0, 0, 255));
        EXPECT_NEAR(tessel::test::target_depth(*r, kKey, c.x, c.y), 0.25, 1e-6);
        if (!c.list) {
            EXPECT_NEAR(tessel::test::target_depth(*r, kKey, 28, 28), 0.25, 1e-6);
        }
    }
}

// A depth window over the right half of the clip: with a pass function that
// never holds, the left band is drawn without depth testing and the right
// half not at all; with the window's discard flag nothing outside it is drawn,
// even where a pass function that always holds draws inside it.
// Bands above and below a window inside the clip likewise, and beside a
// window one row tall; windows and bands one pixel across are drawn too.
TEST_F(CleanGlPixels, DepthWindowBandsDrawWithoutTheDepthTest) {
    struct Case {
        int x0, y0, x1, y1;
        bool discard;
        int probe_x, probe_y;
        bool shown;
        bool passes = false;
    };
    const Case cases[] = {
        {32, 0, 640, 480, false, 20, 20, true},  {32, 0, 640, 480, false, 40, 20, false},
        {32, 0, 640, 480, true, 20, 20, false},  {0, 16, 640, 48, false, 20, 8, true},
        {0, 16, 640, 48, false, 20, 52, true},   {0, 16, 640, 48, false, 20, 30, false},
        {0, 0, 31, 480, false, 31, 10, true},    {0, 0, 31, 480, false, 30, 10, false},
        {32, 0, 640, 480, true, 20, 20, false, true}, {32, 0, 640, 480, true, 40, 20, true, true},
        // A window one row tall: its row left and right of it.
        {16, 20, 48, 21, false, 8, 20, true},    {16, 20, 48, 21, false, 56, 20, true},
        {16, 20, 48, 21, false, 30, 20, false},
        // A window one column or one row wide is still drawn under a passing
        // test, and a band one column or one row wide still without it.
        {20, 0, 21, 480, false, 20, 10, true, true}, {16, 20, 48, 21, false, 30, 20, true, true},
        {1, 0, 640, 480, false, 0, 10, true},         {0, 1, 640, 480, false, 10, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.x0) + "," + std::to_string(c.y0) + "-" + std::to_string(c.x1) +
                     "," + std::to_string(c.y1) + " probe " + std::to_string(c.probe_x) + "," +
                     std::to_string(c.probe_y) + (c.passes ? " passing" : ""));
        r->fill_rect(0, 0, 64, 64, 0, 0, 0, 1);
        CltDepth d = depth(c.passes ? kAlways : kNever, kNever);
        d.z_window_x0 = c.x0;
        d.z_window_y0 = c.y0;
        d.z_window_x1 = c.x1;
        d.z_window_y1 = c.y1;
        d.discard_z_flag = c.discard ? 1 : 0;
        const auto q = quad(0, 0, 64, 64, 1, 0, 0, 1);
        r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
        EXPECT_EQ(pixel(c.probe_x, c.probe_y), c.shown ? rgba(255, 0, 0, 255) : rgba(0, 0, 0, 255));
    }
}

// A depth window of no width or no height leaves nothing to draw under the
// depth test: the clip is drawn once, as its band, without it.
TEST_F(CleanGlPixels, AnEmptyDepthWindowDrawsOnlyItsBand) {
    const struct { int x0, y0, x1, y1; } windows[] = {{0, 0, 0, 480}, {0, 0, 640, 0}, {640, 0, 640, 480}};
    for (const auto& w : windows) {
        SCOPED_TRACE(testing::Message() << w.x0 << "," << w.y0 << "-" << w.x1 << "," << w.y1);
        r->fill_rect(0, 0, 64, 64, 0, 0, 0, 1);
        CltDepth d = depth(kNever, kNever);
        d.z_window_x0 = w.x0;
        d.z_window_y0 = w.y0;
        d.z_window_x1 = w.x1;
        d.z_window_y1 = w.y1;
        const auto q = quad(0, 0, 64, 64, 1, 0, 0, 1);
        const uint64_t before = r->draw_calls();
        r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
        EXPECT_EQ(r->draw_calls() - before, 1u);
        EXPECT_EQ(pixel(20, 20), rgba(255, 0, 0, 255));
    }
}

// The depth-as-destination idiom: an untextured, unblended draw of exactly
// (31/64, 1, 1, 1) that writes no depth of its own leaves the fixed depth
// 16383/16384 under the pixels that passed its test, whatever the pass
// function would say of that depth; any other draw leaves the depth alone.
// With the depth test off every pixel of the draw passes.
TEST_F(CleanGlPixels, DepthAsDestinationWritesTheFixedDepthWhereItPassed) {
    struct Case {
        float red, z;
        double stored;
        bool tested = true;
    };
    constexpr double kFixed = 16383.0 / 16384.0;
    const Case cases[] = {
        {0.484375f, 0.25f, kFixed},        // passes LESS against 0.75, which the fixed depth would not
        {0.484375f, 0.9f, 0.75},           // fails its pass test: nothing marked
        {0.5f, 0.25f, 0.75},               // another colour: an ordinary draw without depth writes
        {0.484375f, 0.9f, kFixed, false},  // no depth test: marked everywhere it drew
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("red " + std::to_string(c.red) + " z " + std::to_string(c.z) + (c.tested ? "" : " untested"));
        const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.75f);
        r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
        ASSERT_NEAR(tessel::test::target_depth(*r, kKey, 8, 8), 0.75, 1e-6);
        CltDepth d = depth(kLess, kNever);
        d.z_aliases_destination = 1;
        d.z_test = c.tested;
        const auto q = quad(0, 0, 16, 16, c.red, 1, 1, 1, c.z);
        r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
        // Both triangles of the strip: either side of its diagonal.
        for (const auto& [x, y] : {std::pair{3, 3}, {8, 8}, {12, 12}})
            EXPECT_NEAR(tessel::test::target_depth(*r, kKey, x, y), c.stored, 1e-6) << x << "," << y;
        EXPECT_NEAR(tessel::test::target_depth(*r, kKey, 20, 20), 0.75, 1e-6) << "outside the draw";
    }
}

// The mark pass of the idiom writes depth only: a draw whose mode multiplies
// the destination by (1 - source) darkens a red destination once, to
// 1 - 31/64 of it, not twice.
TEST_F(CleanGlPixels, DepthAsDestinationBlendsItsColourOnce) {
    const auto base = quad(0, 0, 32, 32, 1, 0, 0, 1, 0.75f);
    r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
    CltDepth d = depth(kLess, kNever);
    d.z_aliases_destination = 1;
    CltBlendState bs;
    bs.mode = 4;
    const auto q = quad(0, 0, 16, 16, 0.484375f, 1, 1, 1, 0.25f);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, bs, false);
    ASSERT_NEAR(tessel::test::target_depth(*r, kKey, 8, 8), 16383.0 / 16384.0, 1e-6) << "the idiom ran";
    EXPECT_NEAR(ch(pixel(8, 8), 0), 255 * (1 - 0.484375), 1.01);
    EXPECT_EQ(pixel(20, 20), rgba(255, 0, 0, 255)) << "outside the draw";
}

// The idiom in a mix split by SSB (mode 6 with its mask, here SSB 0 on the
// left half and 1 on the right): the fixed depth is left under both halves.
TEST_F(CleanGlPixels, DepthAsDestinationInAnSsbSplitMixMarksBothHalves) {
    const auto base = quad(0, 0, 32, 32, 0, 0, 1, 1, 0.75f);
    r->clt_draw(base.data(), 4, true, false, 0, 640, 480, false, {}, depth(kAlways, kAlways), {}, {}, false);
    const uint32_t mask[2] = {rgba(0, 0, 0, 255), rgba(255, 255, 255, 255)};
    const unsigned mask_cel = r->cel_upload_rgba(2, 1, mask);
    ASSERT_NE(mask_cel, 0u);
    CltDepth d = depth(kLess, kNever);
    d.z_aliases_destination = 1;
    CltBlendState bs;
    bs.mode = 6;
    bs.mix_needs_ssb = 1;
    bs.ssb_mask_cel = mask_cel;
    const auto q = quad(0, 0, 16, 16, 0.484375f, 1, 1, 1, 0.25f);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, bs, false);
    for (const int x : {3, 12})
        EXPECT_NEAR(tessel::test::target_depth(*r, kKey, x, 8), 16383.0 / 16384.0, 1e-6) << x;
    EXPECT_NEAR(tessel::test::target_depth(*r, kKey, 20, 20), 0.75, 1e-6) << "outside the draw";
    r->cel_free(mask_cel);
}

// A draw is refused whole, with no GL draw made, when it has no vertices,
// fewer than three, a value that is not finite, or a guest frame that is
// not wider and taller than zero (the frame size scales every vertex, so a
// negative one would mirror the draw onto the target).
TEST_F(CleanGlPixels, DrawsThatCannotBePlacedAreRefused) {
    struct Case {
        const char* what;
        unsigned count;
        float tw, th;
        bool null_vertices = false, nan_colour = false;
        bool drawn = false;
    } cases[] = {
        {"frame 640 x 480", 4, 640, 480, false, false, true},
        {"frame height -480", 4, 640, -480},
        {"frame width -640", 4, -640, 480},
        {"frame height 0", 4, 640, 0},
        {"frame width NaN", 4, std::nanf(""), 480},
        {"two vertices", 2, 640, 480},
        {"no vertices", 4, 640, 480, true},
        {"a colour that is not a number", 4, 640, 480, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->fill_rect(0, 0, 640, 480, 0, 0, 0, 1);
        // A white square at (0, 0) of the frame, and its mirror images in
        // negative frame coordinates.
        std::vector<CltVertex> v = quad(0, 0, 16, 16, 1, 1, 1, 1);
        for (CltVertex& e : v) {
            if (c.tw < 0) e.x = -e.x;
            if (c.th < 0) e.y = -e.y;
        }
        if (c.nan_colour) v[3].g = std::nanf("");
        const uint64_t before = r->draw_calls();
        r->clt_draw(c.null_vertices ? nullptr : v.data(), c.count, true, false, 0, c.tw, c.th, false, {}, {}, {}, {},
                    false);
        EXPECT_EQ(r->draw_calls() - before, c.drawn ? 1u : 0u);
        EXPECT_EQ(pixel(8, 8), c.drawn ? rgba(255, 255, 255, 255) : rgba(0, 0, 0, 255));
    }
}

// ---- the target pool, persistence and scan-out ----------------------------------

// A target made while a scissor is set is cleared whole: its metadata plane
// holds SSB 0 and full alpha everywhere, inside the scissor or not.
TEST_F(CleanGlPixels, ANewTargetIsClearedWholeUnderAScissor) {
    constexpr uint32_t kFresh = 0x7E000000u;
    r->scissor(0, 0, 4, 4);
    r->clt_target_select(kFresh);
    r->scissor_disable();
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{300, 200}, std::pair{639, 479}}) {
        uint32_t meta = 0;
        ASSERT_TRUE(r->grab_clt_target_window_metadata(kFresh, &meta, x, y, 1, 1));
        EXPECT_EQ(meta, rgba(0, 255, 0, 255)) << x << "," << y;
    }
    r->clt_target_select(kKey);
}

// A full pool makes room for a new key by releasing the target used longest
// ago (not the active or presented one); every other target keeps its pixels.
TEST_F(CleanGlPixels, FullPoolReleasesTheLeastRecentlyUsedTarget) {
    auto fill_key = [](uint32_t key, int i) {
        r->clt_target_select(key);
        r->fill_rect(0, 0, 8, 8, (i & 1) ? 1.f : 0.f, (i & 2) ? 1.f : 0.f, ((i >> 2) & 3) / 3.f, 1);
    };
    std::vector<uint32_t> keys;
    uint64_t releases = 0, refusals = 0, size = 0;
    r->clt_target_pool(releases, refusals, size);
    for (uint32_t i = 0; size < 16 && i < 64; ++i) {
        keys.push_back(0x00400000u + i * 0x00100000u);
        fill_key(keys.back(), static_cast<int>(i));
        r->clt_target_pool(releases, refusals, size);
    }
    ASSERT_EQ(size, 16u) << "the pool holds sixteen targets";
    ASSERT_GE(keys.size(), 2u);
    // Use every target again except the first new one: it becomes the oldest.
    std::vector<uint32_t> pooled;
    for (const auto& t : r->target_pool().targets) pooled.push_back(t.first);
    for (uint32_t key : pooled)
        if (key != keys[0]) r->clt_target_select(key);
    r->clt_scanout_select(keys[1]);
    uint32_t last = 0;
    for (uint32_t key : pooled)
        if (key != keys[0]) last = key;
    const uint64_t before = releases;
    const uint32_t fresh = 0x7F000000u;
    ::testing::internal::CaptureStderr();
    fill_key(fresh, 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    refusals = 99;
    r->clt_target_pool(releases, refusals, size);
    EXPECT_EQ(releases, before + 1);
    EXPECT_EQ(refusals, 0u) << "a release is no refusal";
    // The release is reported with the pool as the new target finds it.
    char line[200];
    std::snprintf(line, sizeof line,
                  "[clt-target] capacity release requested=0x7f000000 pool=15/16 active=%#x present=%#x "
                  "releases=%llu refusals=0\n",
                  last, keys[1], static_cast<unsigned long long>(releases));
    EXPECT_EQ(err, line);
    EXPECT_EQ(size, 16u);
    uint32_t px = 0;
    EXPECT_FALSE(r->grab_clt_target_window_rgba(keys[0], &px, 0, 0, 1, 1)) << "the oldest target is released";
    for (size_t i = 1; i < keys.size(); ++i) {
        ASSERT_TRUE(r->grab_clt_target_window_rgba(keys[i], &px, 4, 4, 1, 1));
        const int k = static_cast<int>(i);
        EXPECT_EQ(px, rgba((k & 1) ? 255 : 0, (k & 2) ? 255 : 0, ((k >> 2) & 3) * 85, 255)) << "key " << i;
    }
    r->clt_scanout_select(0);
    r->clt_target_select(kKey);
}

// A copy into a new key in a full pool makes room by releasing some other
// target, never the source it is about to read, even when the source is the
// one used longest ago: the new target shows the source's picture.
TEST(CleanGlPool, ACopyIntoANewTargetInAFullPoolKeepsItsSource) {
    SDL_Window* window = nullptr;
    CleanRenderer* pr = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!pr) {
        tessel::test::close_gl_renderer(window, pr);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    pr->scissor_disable();
    pr->frame_begin(0, 0, 0);
    constexpr uint32_t kSrc = 0x00100000u, kDst = 0x7E000000u;
    pr->clt_target_select(kSrc);
    pr->fill_rect(0, 0, 8, 8, 1, 0.5f, 0, 1);
    for (uint32_t k = 2; k <= 16; ++k) pr->clt_target_select(k * 0x100000u);
    uint64_t releases = 0, refusals = 0, size = 0;
    pr->clt_target_pool(releases, refusals, size);
    ASSERT_EQ(size, 16u);
    ASSERT_EQ(releases, 0u);
    ::testing::internal::CaptureStderr();
    pr->clt_target_copy(kSrc, kDst);
    ::testing::internal::GetCapturedStderr();
    pr->clt_target_pool(releases, refusals, size);
    EXPECT_EQ(releases, 1u);
    EXPECT_EQ(size, 16u);
    const uint32_t orange = rgba(255, 128, 0, 255);
    for (uint32_t key : {kSrc, kDst}) {
        uint32_t px = 0;
        EXPECT_TRUE(pr->grab_clt_target_window_rgba(key, &px, 7, 7, 1, 1)) << std::hex << key;
        EXPECT_EQ(px, orange) << std::hex << key;
    }
    pr->frame_present();
    tessel::test::close_gl_renderer(window, pr);
}

// Forty targets selected in turn on a fresh renderer: the pool of sixteen
// releases one for each of the last twenty-four.
TEST(CleanGlPoolChild, DISABLED_FortyTargets) {
    SDL_Window* window = nullptr;
    auto* pr = tessel::test::open_gl_renderer<tessel::CleanRenderer>(window);
    if (!pr) {
        std::fprintf(stderr, "no context\n");
        tessel::test::close_gl_renderer(window, pr);
        return;
    }
    pr->frame_begin(0, 0, 0);
    for (uint32_t k = 1; k <= 40; ++k) pr->clt_target_select(k * 0x100000u);
    uint64_t releases = 0, refusals = 0, size = 0;
    pr->clt_target_pool(releases, refusals, size);
    std::fprintf(stderr, "releases=%llu size=%llu\n", static_cast<unsigned long long>(releases),
                 static_cast<unsigned long long>(size));
    tessel::test::close_gl_renderer(window, pr);
}

// Each release is reported with the pool as the new target finds it, up to
// sixteen lines a process.
TEST(CleanGlPool, ReleaseLinesStopAtTheirCap) {
    const auto run = tessel::test::run_child_test("CleanGlPoolChild.DISABLED_FortyTargets", {});
    ASSERT_EQ(run.status, 0) << run.err;
    if (run.err.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL 3.3 context";
    std::vector<std::string> want;
    char line[200];
    for (unsigned i = 1; i <= 16; ++i) {
        std::snprintf(line, sizeof line,
                      "[clt-target] capacity release requested=%#x pool=15/16 active=%#x present=0 releases=%u "
                      "refusals=0",
                      (16 + i) * 0x100000u, (15 + i) * 0x100000u, i);
        want.push_back(line);
    }
    EXPECT_EQ(tessel::test::lines_with(run.err, "[clt-target]"), want) << run.err;
    EXPECT_EQ(tessel::test::lines_with(run.err, "releases="), std::vector<std::string>{"releases=24 size=16"});
}

// With persistence on a frame start clears only depth, so last frame's
// pixels stay; with it off the frame start clears the colour too. The
// environment's M2_CLT_PERSIST_TARGET, when set, overrides the guest's
// choice: a value starting with 0, or an empty one, turns it off.
TEST_F(CleanGlPixels, TargetsKeepTheirPixelsAcrossFramesOnlyWhenPersistent) {
    const struct {
        const char* env;
        bool guest, persistent;
    } cases[] = {{nullptr, true, true}, {nullptr, false, false}, {"1", false, true},
                 {"0", true, false},    {"", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "unset") + (c.guest ? " guest on" : " guest off"));
        if (c.env)
            setenv("M2_CLT_PERSIST_TARGET", c.env, 1);
        else
            unsetenv("M2_CLT_PERSIST_TARGET");
        r->clt_target_persistence(c.guest);
        r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
        r->frame_present();
        r->frame_begin(0, 0, 1);
        r->clt_target_select(kKey);
        EXPECT_EQ(pixel(4, 4), c.persistent ? rgba(255, 0, 0, 255) : rgba(0, 0, 255, 255));
    }
    unsetenv("M2_CLT_PERSIST_TARGET");
    r->clt_target_persistence(false);
}

// A presentation leaves the whole target as the viewport: a fill drawn after
// it, before the next frame start, lands at its own pixels.
TEST_F(CleanGlPixels, AFillAfterAPresentationLandsAtItsPixels) {
    r->frame_present();
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 640, 480, 0, 0, 1, 1);
    r->fill_rect(0, 0, 4, 4, 1, 0, 0, 1);
    r->fill_rect(636, 476, 4, 4, 0, 1, 0, 1);
    EXPECT_EQ(pixel(0, 0), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(3, 3), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(4, 4), rgba(0, 0, 255, 255));
    EXPECT_EQ(pixel(639, 479), rgba(0, 255, 0, 255));
    EXPECT_EQ(pixel(635, 475), rgba(0, 0, 255, 255));
}

// Without a presented image or a scan-out target the presented read takes
// the bound framebuffer (here the active target), top row and first column
// first, and only
// at the renderer's size, also right after another target (all green) was
// read back whole.
TEST_F(CleanGlPixels, PresentedReadWithoutAScanOutTakesTheBoundFramebuffer) {
    constexpr uint32_t kGreen = 0x0021D000;
    r->clt_target_select(kGreen);
    r->fill_rect(0, 0, 640, 480, 0, 1, 0, 1);
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 640, 1, 1, 0, 0, 1);
    r->fill_rect(0, 1, 1, 1, 0, 0, 1, 1);
    std::vector<uint32_t> px(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kGreen, px.data(), 640, 480));
    ASSERT_EQ(px[640 + 5], rgba(0, 255, 0, 255));
    EXPECT_FALSE(r->grab_presented_rgba(px.data(), 640, 479));
    EXPECT_FALSE(r->grab_presented_rgba(px.data(), 320, 240));
    ASSERT_TRUE(r->grab_presented_rgba(px.data(), 640, 480));
    EXPECT_EQ(px[5], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[640], rgba(0, 0, 255, 255)) << "the first column";
    EXPECT_EQ(px[640 + 1], rgba(0, 0, 0, 255));
    EXPECT_EQ(px[640 + 5], rgba(0, 0, 0, 255));
    EXPECT_EQ(px[479 * 640 + 5], rgba(0, 0, 0, 255));
}

// A retained image (the guest's own display image of this frame, or the
// kept copy of the last one) is read back at any size, nearest row and
// column; a kept copy holding fewer pixels than its size promises, an
// empty size or an empty read is refused and leaves the output alone.
TEST_F(CleanGlPixels, PresentedReadScalesTheRetainedImage) {
    const std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6};
    struct Case {
        int sw, sh, w, h;
        bool kept;  // the kept copy rather than the display image
        std::vector<uint32_t> want;  // empty: refused
    };
    const Case cases[] = {
        {3, 2, 3, 2, false, {1, 2, 3, 4, 5, 6}},
        {3, 2, 2, 1, false, {1, 2}},
        {3, 2, 6, 4, false, {1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 4, 4, 5, 5, 6, 6}},
        {1, 1, 2, 2, false, {1, 1, 1, 1}},
        {1, 2, 2, 2, false, {1, 1, 2, 2}},
        {2, 1, 4, 1, false, {1, 1, 2, 2}},
        {3, 2, 3, 1, true, {1, 2, 3}},
        {1, 6, 1, 3, true, {1, 3, 5}},
        {3, 3, 3, 2, true, {}},  // nine pixels promised, six kept
        {0, 2, 3, 2, true, {}},
        {3, 0, 3, 2, false, {}},
        {3, 2, 0, 2, false, {}},
        {3, 2, 3, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " read at " + std::to_string(c.w) + "x" +
                     std::to_string(c.h) + (c.kept ? " kept" : " display"));
        if (c.kept)
            r->presented_rgba = src;
        else
            r->direct_display_rgba = src.data();
        r->direct_display_width = c.sw;
        r->direct_display_height = c.sh;
        std::vector<uint32_t> out(24, 0xDEADBEEFu);
        const bool ok = r->grab_presented_rgba(out.data(), c.w, c.h);
        r->direct_display_rgba = nullptr;
        r->presented_rgba.clear();
        r->direct_display_width = r->direct_display_height = 0;
        EXPECT_EQ(ok, !c.want.empty());
        std::vector<uint32_t> want = c.want;
        want.resize(24, 0xDEADBEEFu);
        EXPECT_EQ(out, want);
    }
}

// The presentation draws into the window's image area only: an area one
// pixel high or wide takes the whole target squeezed into its one row or
// column and leaves the rest of the window as it was.
TEST_F(CleanGlPixels, PresentationIntoAOnePixelAreaLeavesTheRestOfTheWindow) {
    struct Case {
        int w, h;                // the image area at the window's corner
        int probe_x, probe_row;  // the window's pixel, rows counted from the bottom
        uint32_t want;
    };
    const uint32_t red = rgba(255, 0, 0, 255), green = rgba(0, 255, 0, 255);
    const Case cases[] = {
        {640, 1, 320, 0, green}, {640, 1, 320, 1, red}, {640, 1, 320, 300, red},
        {1, 480, 0, 240, green},  {1, 480, 1, 240, red},
    };
    auto& pool = r->target_pool();
    for (const Case& c : cases) {
        SCOPED_TRACE("area " + std::to_string(c.w) + "x" + std::to_string(c.h) + " probe " +
                     std::to_string(c.probe_x) + "," + std::to_string(c.probe_row));
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        r->fill_rect(0, 0, 640, 480, 0, 1, 0, 1);
        // The window starts red, so whatever the presentation leaves shows.
        pool.gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        pool.bind_active();
        pool.window_x = pool.window_y = 0;
        pool.window_w = c.w;
        pool.window_h = c.h;
        r->frame_present();
        // What the window shows after the presentation.
        uint32_t got = 0;
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(c.probe_x, c.probe_row, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &got);
        pool.bind_active();
        EXPECT_EQ(got, c.want);
    }
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
}

// A snapshot cel keeps the region's top row on top: blitted back to another
// place, the red top row lands above the blue rest.
TEST_F(CleanGlPixels, SnapshotKeepsTheTopRowOnTop) {
    r->fill_rect(0, 0, 16, 16, 0, 0, 1, 1);
    r->fill_rect(0, 0, 16, 4, 1, 0, 0, 1);
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 0, 0, 16, 16, 16, 16, false);
    ASSERT_NE(snap, 0u);
    r->cel_blit(snap, 100, 100, 16, 16, 1, 1, 1, 1);
    EXPECT_EQ(pixel(108, 101), rgba(255, 0, 0, 255));
    EXPECT_EQ(pixel(108, 114), rgba(0, 0, 255, 255));
    r->cel_free(snap);
    // A freed cel blits nothing.
    r->cel_blit(snap, 100, 100, 16, 16, 0, 1, 0, 1);
    EXPECT_EQ(pixel(108, 101), rgba(255, 0, 0, 255));
    // A region that is empty or reaches off the target gives no cel.
    const int regions[][4] = {{-1, 0, 16, 16}, {0, -1, 16, 16}, {0, 0, 0, 16}, {0, 0, 16, 0}, {4000, 0, 16, 16},
                              {0, 4000, 16, 16}};
    for (const auto& g : regions)
        EXPECT_EQ(r->clt_snapshot_target_cel(kKey, g[0], g[1], g[2], g[3], 16, 16, false), 0u)
            << g[0] << "," << g[1] << " " << g[2] << "x" << g[3];
}

// A window read reaching off the target by one pixel on any side, or of no
// width or height, is refused; the one at the far corner is read. A read
// with nowhere to go is refused.
TEST_F(CleanGlPixels, WindowReadsReachingOffTheTargetAreRefused) {
    const int W = r->target_pool().width, H = r->target_pool().height;
    r->fill_rect(static_cast<float>(W - 1), static_cast<float>(H - 1), 1, 1, 0, 1, 0, 1);
    const struct {
        int x, y, w, h;
        bool read;
    } cases[] = {{-1, 0, 2, 2, false}, {0, -1, 2, 2, false}, {W - 1, 0, 2, 2, false}, {0, H - 1, 2, 2, false},
                 {0, 0, 0, 1, false},  {0, 0, 1, 0, false},  {W - 1, H - 1, 1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        uint32_t px[4] = {};
        EXPECT_EQ(r->grab_clt_target_window_rgba(kKey, px, c.x, c.y, c.w, c.h), c.read);
        if (c.read) {
            EXPECT_EQ(px[0], rgba(0, 255, 0, 255));
        }
        EXPECT_EQ(r->grab_clt_target_window_metadata(kKey, px, c.x, c.y, c.w, c.h), c.read);
    }
    EXPECT_FALSE(r->grab_clt_target_window_rgba(kKey, nullptr, 0, 0, 1, 1));
    EXPECT_FALSE(r->grab_clt_target_window_metadata(kKey, nullptr, 0, 0, 1, 1));
}

// A snapshot of a target other than the one being drawn copies that target.
TEST_F(CleanGlPixels, ASnapshotOfAnotherTargetCopiesThatTarget) {
    constexpr unsigned kOther = 0x00230000;
    r->fill_rect(0, 0, 16, 16, 1, 0, 0, 1);
    r->clt_target_select(kOther);
    r->fill_rect(0, 0, 16, 16, 0, 0, 1, 1);
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 0, 0, 16, 16, 16, 16, false);
    ASSERT_NE(snap, 0u);
    r->clt_target_select(kKey);
    r->cel_blit(snap, 100, 100, 16, 16, 1, 1, 1, 1);
    EXPECT_EQ(pixel(108, 108), rgba(255, 0, 0, 255));
    r->cel_free(snap);
}

// A snapshot drawn back as a texture is opaque whatever alpha the target
// held: blended over blue, the red region covers it fully.
TEST_F(CleanGlPixels, ASnapshotTextureDrawsOpaque) {
    const auto faint = quad(0, 0, 16, 16, 1, 0, 0, 0.25f);
    r->clt_draw(faint.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 0, 0, 16, 16, 16, 16, false);
    ASSERT_NE(snap, 0u);
    r->fill_rect(100, 100, 16, 16, 0, 0, 1, 1);
    const auto back = quad(100, 100, 16, 16, 1, 1, 1, 1);
    r->clt_draw(back.data(), 4, true, true, snap, 640, 480, true, {}, {}, {}, {}, false);
    EXPECT_EQ(pixel(108, 108) & 0xFFFFFFu, rgba(255, 0, 0, 0) & 0xFFFFFFu);
    r->cel_free(snap);
}

// Overscan crop: clip and view 576 x 432 at (32, 24) are stretched over the
// whole 640 x 480 destination, so the region's corners reach the corners.
// present_scaled into a half-size area halves the image once.
TEST_F(CleanGlPixels, CropComposeAndScaledPresentationByPixels) {
    std::vector<uint32_t> img(640 * 480, rgba(0, 0, 0, 255));
    for (int y = 24; y < 456; ++y)
        for (int x = 32; x < 608; ++x) img[y * 640 + x] = rgba(0, 255, 0, 255);
    for (int y = 24; y < 40; ++y)
        for (int x = 32; x < 48; ++x) img[y * 640 + x] = rgba(255, 0, 0, 255);  // the region's top-left corner
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    auto& pool = r->target_pool();
    const bool crop_was = pool.crop_overscan;
    pool.crop_overscan = true;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{32, 24, 576, 432, 576, 432});
    auto* sb = pool.scale_buffer(0, 640, 480);
    ASSERT_NE(sb, nullptr);
    pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0);
    std::vector<uint32_t> out(640 * 480);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    auto at = [&](int x, int y) { return out[(479 - y) * 640 + x]; };  // GL rows are bottom first
    EXPECT_EQ(at(2, 2), rgba(255, 0, 0, 255)) << "the region's corner at the destination's corner";
    EXPECT_EQ(at(637, 477), rgba(0, 255, 0, 255)) << "no black border left";
    EXPECT_EQ(at(637, 2), rgba(0, 255, 0, 255));
    // A region on the left edge (x 0) is cropped too: rows 24..455 fill the
    // destination.
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{0, 24, 640, 432, 640, 432});
    pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(at(40, 2), rgba(255, 0, 0, 255)) << "the red corner block at the top";
    EXPECT_EQ(at(40, 477), rgba(0, 255, 0, 255)) << "the region's last rows at the bottom";
    // A region one row high or one column wide is cropped too: its row or
    // column fills the destination (read away from the destination's edges,
    // where the stretch blends in the row or column beside it).
    const struct {
        tessel::CltScanoutRect rect;
        int x, y;
        uint32_t want;
    } thin[] = {{{0, 24, 640, 1, 640, 1}, 40, 240, rgba(255, 0, 0, 255)},
                {{0, 24, 640, 1, 640, 1}, 320, 240, rgba(0, 255, 0, 255)},
                {{40, 24, 1, 432, 1, 432}, 320, 2, rgba(255, 0, 0, 255)},
                {{40, 24, 1, 432, 1, 432}, 320, 477, rgba(0, 255, 0, 255)}};
    for (const auto& c : thin) {
        r->clt_target_scanout_rect(kKey, c.rect);
        pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0);
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
        glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(at(c.x, c.y), c.want) << c.rect.view_width << "x" << c.rect.view_height << " at " << c.x << ","
                                        << c.y;
    }
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{32, 24, 576, 432, 576, 432});
    // Without the crop the whole target is copied as it is.
    pool.crop_overscan = false;
    pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    EXPECT_EQ(at(2, 2), rgba(0, 0, 0, 255));
    EXPECT_EQ(at(40, 30), rgba(255, 0, 0, 255));
    // Half size into the window at (0, 0): a 2 x 2 box of the target per pixel.
    const int wx = pool.window_x, wy = pool.window_y;
    pool.window_x = pool.window_y = 0;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.present_scaled(pool.targets.at(kKey), kKey, 320, 240);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    std::vector<uint32_t> win(320 * 240);
    glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, win.data());
    auto wat = [&](int x, int y) { return win[(239 - y) * 320 + x]; };
    EXPECT_EQ(wat(20, 15), rgba(255, 0, 0, 255));   // target (40, 30)
    EXPECT_EQ(wat(5, 5), rgba(0, 0, 0, 255));       // target (10, 10)
    EXPECT_EQ(wat(160, 120), rgba(0, 255, 0, 255)); // target (320, 240)
    // Cropped and halved: the region alone is reduced, its corners reach the
    // window's corners.
    pool.crop_overscan = true;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{32, 24, 576, 432, 576, 432});
    pool.present_scaled(pool.targets.at(kKey), kKey, 288, 216);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    std::vector<uint32_t> half(288 * 216);
    glReadPixels(0, 0, 288, 216, GL_RGBA, GL_UNSIGNED_BYTE, half.data());
    auto hat = [&](int x, int y) { return half[(215 - y) * 288 + x]; };
    EXPECT_EQ(hat(2, 2), rgba(255, 0, 0, 255)) << "the region's corner";
    EXPECT_EQ(hat(285, 213), rgba(0, 255, 0, 255)) << "the region's far corner, no black border";
    EXPECT_EQ(hat(285, 2), rgba(0, 255, 0, 255));
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.window_x = wx;
    pool.window_y = wy;
    pool.crop_overscan = crop_was;
    pool.bind_active();
}

// A multisampled target that cannot be resolved: the failed resolve leaves
// the active target bound, and a failed read gives the caller's own
// framebuffers back.
TEST_F(CleanGlPixels, AFailedResolveKeepsTheBoundFramebuffers) {
    auto& pool = r->target_pool();
    auto* sb = pool.scale_buffer(0, 640, 480);
    ASSERT_NE(sb, nullptr);
    const GLuint target_fbo = pool.targets.at(kKey).framebuffer;
    const auto real_status = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
    pool.samples = 2;
    GLint read = 0, drawn = 0;
    pool.bind_active();
    EXPECT_FALSE(pool.ensure_resolve());
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawn);
    EXPECT_EQ(static_cast<GLuint>(drawn), target_fbo);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    std::vector<uint32_t> px(640 * 480);
    EXPECT_FALSE(pool.read(kKey, px.data(), 640, 480));
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    EXPECT_EQ(static_cast<GLuint>(read), sb->framebuffer);
    pool.samples = 1;
    pool.gl.CheckFramebufferStatus = real_status;
    pool.bind_active();
}

// A presentation into at most half the target's height halves the picture
// first, so rows of black and white come out an even grey, not in bands;
// presented again at that size it shows the target's new picture, also when
// no buffer for the halving can be made.
TEST_F(CleanGlPixels, ReducedPresentationHalvesTheCurrentPicture) {
    auto& pool = r->target_pool();
    const bool crop_was = pool.crop_overscan;
    const int wx = pool.window_x, wy = pool.window_y;
    pool.crop_overscan = false;
    pool.window_x = pool.window_y = 0;
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    std::vector<uint32_t> img(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) img[y * 640 + x] = y % 2 ? rgba(255, 255, 255, 255) : rgba(0, 0, 0, 255);
    std::vector<uint32_t> win(320 * 200);
    auto present = [&] {
        pool.present_scaled(pool.targets.at(kKey), kKey, 320, 200);
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, 320, 200, GL_RGBA, GL_UNSIGNED_BYTE, win.data());
    };
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    present();
    for (int y = 0; y < 200; y += 7) EXPECT_NEAR(ch(win[y * 320 + 100], 0), 128, 2) << "row " << y;
    img.assign(640 * 480, rgba(255, 0, 0, 255));
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    present();
    EXPECT_EQ(win[100 * 320 + 100], rgba(255, 0, 0, 255));
    // The halved picture reaches every edge: no row or column of the one before.
    for (const int at : {0, 319, 199 * 320, 199 * 320 + 319, 100 * 320, 100 * 320 + 319, 160, 199 * 320 + 160})
        EXPECT_EQ(win[at], rgba(255, 0, 0, 255)) << "at " << at % 320 << "," << at / 320;
    // A halving buffer that cannot be made: the target goes to the window
    // as it is.
    img.assign(640 * 480, rgba(0, 0, 255, 255));
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    ASSERT_NE(pool.scale_buffer(1, 2, 2), nullptr);
    const auto real_status = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
    present();
    pool.gl.CheckFramebufferStatus = real_status;
    EXPECT_EQ(win[100 * 320 + 100], rgba(0, 0, 255, 255));
    pool.window_x = wx;
    pool.window_y = wy;
    pool.crop_overscan = crop_was;
    pool.bind_active();
}

// Without the overscan crop a target is composed pixel for pixel, first row
// to last, except in the view of a scan-out that scales, where its clip is
// zoomed (nearest pixel): into a buffer, and by the presentation into a
// window of the target's size.
TEST_F(CleanGlPixels, ComposeCopiesTheTargetAndZoomsAScaledView) {
    std::vector<uint32_t> img(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) img[y * 640 + x] = rgba(x & 0xFF, y & 0xFF, (x >> 8) | (y >> 8) << 4, 255);
    auto& pool = r->target_pool();
    ASSERT_EQ(pool.window_w, 640);
    ASSERT_EQ(pool.window_h, 480);
    const bool crop_was = pool.crop_overscan;
    pool.crop_overscan = false;
    auto* sb = pool.scale_buffer(0, 640, 480);
    ASSERT_NE(sb, nullptr);
    // The target pixel shown at (x, y) through the scan-out `rect`.
    const tessel::CltScanoutRect scaled{0, 0, 320, 240, 576, 432};
    auto shown = [&](const tessel::CltScanoutRect& rect, int x, int y) {
        if (rect.view_width < 1 || x >= rect.view_width || y >= rect.view_height) return img[y * 640 + x];
        return img[(2 * y + 1) * rect.clip_height / (2 * rect.view_height) * 640 +
                   (2 * x + 1) * rect.clip_width / (2 * rect.view_width)];
    };
    auto mismatches = [&](const tessel::CltScanoutRect& rect, GLuint framebuffer) {
        std::vector<uint32_t> out(640 * 480);
        pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        pool.bind_active();
        std::string where;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                if (out[(479 - y) * 640 + x] != shown(rect, x, y) && where.size() < 60)
                    where += std::to_string(x) + "," + std::to_string(y) + " ";  // GL rows are bottom first
        return where;
    };
    for (const tessel::CltScanoutRect& rect : {tessel::CltScanoutRect{}, scaled}) {
        SCOPED_TRACE(rect.view_width ? "scaled view" : "no scan-out rect");
        r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
        r->clt_target_scanout_rect(kKey, rect);
        // Buffer and window start black, so what a compose leaves out shows.
        const float black[4] = {0, 0, 0, 1};
        for (GLuint framebuffer : {sb->framebuffer, GLuint{0}}) {
            pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
            pool.gl.ClearBufferfv(GL_COLOR, 0, black);
        }
        pool.bind_active();
        ASSERT_TRUE(pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0));
        EXPECT_EQ(mismatches(rect, sb->framebuffer), "") << "composed into the scale buffer";
        r->frame_present();
        EXPECT_EQ(mismatches(rect, 0), "") << "presented";
        // The scaled presentation composes through the scale buffer at its
        // corner: shown at the target's own size, the window holds the same.
        pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        pool.gl.ClearBufferfv(GL_COLOR, 0, black);
        pool.present_scaled(pool.targets.at(kKey), kKey, 640, 480);
        EXPECT_EQ(mismatches(rect, 0), "") << "presented through the scale buffer";
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
    }
    // A key the pool does not hold has nothing to zoom or crop from.
    const struct {
        tessel::CltScanoutRect rect;
        bool crop;
    } unheld[] = {{scaled, false}, {tessel::CltScanoutRect{0, 0, 640, 480, 320, 240}, true}};
    for (const auto& c : unheld) {
        pool.crop_overscan = c.crop;
        r->clt_target_scanout_rect(kKey, c.rect);
        EXPECT_FALSE(pool.compose(pool.targets.at(kKey), 0x00FF0000, sb->framebuffer, 0, 0)) << c.crop;
        pool.bind_active();
    }
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.crop_overscan = crop_was;
}

// A snapshot of the target's SSB plane leaves the colour plane as the one a
// later compose copies.
TEST_F(CleanGlPixels, AComposeAfterAMetadataSnapshotShowsTheColour) {
    auto& pool = r->target_pool();
    const bool crop_was = pool.crop_overscan;
    pool.crop_overscan = false;
    std::vector<uint32_t> img(640 * 480, rgba(255, 0, 0, 255));
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    const unsigned ssb = r->clt_snapshot_target_ssb_cel(kKey, 0, 0, 16, 16, 16, 16);
    ASSERT_NE(ssb, 0u);
    r->cel_free(ssb);
    auto* sb = pool.scale_buffer(0, 640, 480);
    ASSERT_NE(sb, nullptr);
    const float black[4] = {0, 0, 0, 1};
    pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, sb->framebuffer);
    pool.gl.ClearBufferfv(GL_COLOR, 0, black);
    pool.bind_active();
    ASSERT_TRUE(pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0));
    uint32_t px[2] = {};
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glReadPixels(8, 8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &px[0]);
    glReadPixels(600, 400, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &px[1]);
    pool.bind_active();
    EXPECT_EQ(px[0], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[1], rgba(255, 0, 0, 255));
    pool.crop_overscan = crop_was;
}

// A target presented at an offset in the window has the window cleared to
// black first, so no rows it leaves uncovered keep older contents; at the
// window's corner it covers the window and nothing is cleared. The clears of
// framebuffer 0 are recorded (this driver may not show them in read-backs).
TEST_F(CleanGlPixels, APresentAtAnOffsetClearsTheWindowFirst) {
    auto& pool = r->target_pool();
    ASSERT_EQ(pool.window_w, 640);
    ASSERT_EQ(pool.window_h, 480);
    const std::vector<uint32_t> img(640 * 480, rgba(0, 255, 0, 255));
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    static PFNGLCLEARBUFFERFVPROC real_clear;
    static std::vector<std::vector<float>> window_clears;
    real_clear = pool.gl.ClearBufferfv;
    pool.gl.ClearBufferfv = [](GLenum buffer, GLint drawbuffer, const GLfloat* value) {
        GLint draw = -1;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        if (draw == 0 && buffer == GL_COLOR && drawbuffer == 0) window_clears.emplace_back(value, value + 4);
        real_clear(buffer, drawbuffer, value);
    };
    const int wx = pool.window_x, wy = pool.window_y;
    // A scan-out of a key the pool does not hold presents nothing at all.
    const struct {
        int x, y;
        size_t clears;
        bool missing = false;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 1}, {1, 0, 1}, {1, 0, 0, true}};
    for (const auto& c : cases) {
        window_clears.clear();
        pool.window_x = c.x;
        pool.window_y = c.y;
        const uint32_t present = pool.present;
        if (c.missing) r->clt_scanout_select(0x7D000000u);
        r->frame_present();
        r->clt_scanout_select(present);
        EXPECT_EQ(window_clears.size(), c.clears) << c.x << "," << c.y << (c.missing ? " missing key" : "");
        for (const auto& v : window_clears) EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 1})) << c.x << "," << c.y;
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
    }
    pool.gl.ClearBufferfv = real_clear;
    pool.window_x = wx;
    pool.window_y = wy;
}

// A frame with a display image presents that image over the whole window,
// the overscan crop stretching its 576 x 432 middle over it; the image is
// uploaded again only when its hash or size changes (or it has no hash).
TEST_F(CleanGlPixels, ADisplayImageIsPresentedOverTheWindow) {
    // 640 x 480: a 32 x 24 border of blue, a red top-left corner block inside
    // it, green elsewhere.
    std::vector<uint32_t> img(640 * 480, rgba(0, 0, 255, 255));
    for (int y = 24; y < 456; ++y)
        for (int x = 32; x < 608; ++x) img[y * 640 + x] = rgba(0, 255, 0, 255);
    for (int y = 24; y < 40; ++y)
        for (int x = 32; x < 48; ++x) img[y * 640 + x] = rgba(255, 0, 0, 255);
    // The middle's edge rows and columns, each of its own colour, show where
    // the crop puts the middle's edges.
    const uint32_t top = rgba(100, 150, 200, 255), bottom = rgba(200, 100, 50, 255), left = rgba(50, 200, 100, 255),
                   right = rgba(150, 50, 200, 255);
    for (int x = 48; x < 607; ++x) img[24 * 640 + x] = top;
    for (int x = 33; x < 607; ++x) img[455 * 640 + x] = bottom;
    for (int y = 40; y < 455; ++y) img[y * 640 + 32] = left;
    for (int y = 25; y < 455; ++y) img[y * 640 + 607] = right;
    auto window_at = [&](int x, int y) {
        uint32_t p = 0;
        r->target_pool().gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glReadPixels(x, 479 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        return p;
    };
    auto texel0 = [&]() {
        const auto* rec = r->cel_record(r->display_cel);
        std::vector<uint32_t> out(static_cast<size_t>(rec->w) * rec->h);
        glBindTexture(GL_TEXTURE_2D, rec->tex);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out[0];
    };
    const bool crop_was = r->crop_overscan;
    auto present = [&](uint64_t hash, int w, int h, bool crop) {
        r->direct_display_rgba = img.data();
        r->direct_display_width = w;
        r->direct_display_height = h;
        r->direct_display_hash = hash;
        r->crop_overscan = crop;
        r->frame_begin(0, 0, 0);
        r->frame_present();
    };
    const uint32_t blue = rgba(0, 0, 255, 255), red = rgba(255, 0, 0, 255), green = rgba(0, 255, 0, 255);
    present(0x1234, 640, 480, false);
    EXPECT_EQ(window_at(0, 0), blue);
    EXPECT_EQ(window_at(40, 30), red);
    EXPECT_EQ(window_at(639, 479), blue);
    EXPECT_EQ(window_at(320, 240), green);
    present(0x1234, 640, 480, true);
    EXPECT_EQ(window_at(0, 0), red) << "the middle's corner at the window's";
    EXPECT_EQ(window_at(3, 3), red);
    EXPECT_EQ(window_at(639, 479), green) << "no border left";
    EXPECT_EQ(window_at(639, 0), green);
    EXPECT_EQ(window_at(320, 0), top);
    EXPECT_EQ(window_at(320, 479), bottom);
    EXPECT_EQ(window_at(0, 240), left);
    EXPECT_EQ(window_at(639, 240), right);
    // Which presentations upload the image again, seen by its first texel.
    struct Step {
        uint64_t hash;
        int w, h;
        bool uploads;
    } steps[] = {
        {0x1234, 640, 480, false}, {0x1235, 640, 480, true}, {0x1235, 320, 480, true}, {0x1235, 320, 240, true},
        {0x1235, 320, 240, false}, {0, 320, 240, true},      {0, 320, 240, true},
    };
    uint32_t shown = texel0();
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        img[0] = rgba(static_cast<int>(i) * 30, 100, 7, 255);
        present(st.hash, st.w, st.h, true);
        if (st.uploads) shown = img[0];
        EXPECT_EQ(texel0(), shown);
        EXPECT_EQ(r->display_cel_width, st.w);
        EXPECT_EQ(r->display_cel_height, st.h);
    }
    // An image of another size than 640 x 480 is stretched whole, uncropped.
    EXPECT_EQ(window_at(0, 0), img[0]);
    EXPECT_EQ(window_at(639, 479), img[239 * 320 + 319]);
    r->direct_display_rgba = nullptr;
    r->direct_display_width = r->direct_display_height = 0;
    r->direct_display_hash = 0;
    r->crop_overscan = crop_was;
}

// A renderer shut down and started again on its window uploads the display
// image afresh, though its hash and size are the ones it showed before.
TEST(CleanGlRestart, TheDisplayImageIsUploadedAgainAfterARestart) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    const std::vector<uint32_t> img(4 * 4, rgba(200, 40, 90, 255));
    auto present = [&]() {
        r->direct_display_rgba = img.data();
        r->direct_display_width = r->direct_display_height = 4;
        r->direct_display_hash = 0x5151;
        r->frame_begin(0, 0, 0);
        r->frame_present();
        uint32_t p = 0;
        r->target_pool().gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(320, 240, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        return p;
    };
    EXPECT_EQ(present(), img[0]);
    r->shutdown();
    ::testing::internal::CaptureStdout();
    const bool again = r->init(window);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    EXPECT_EQ(present(), img[0]);
    r->direct_display_rgba = nullptr;
    tessel::test::close_gl_renderer(window, r);
}

namespace {
// A renderer whose GL entry points a test may replace.
struct ProcsRenderer : CleanRenderer {
    CoreProcs& procs() { return gl; }
    GLuint mesh_program() const { return mesh_prog.id; }
};
}  // namespace

// A renderer shut down twice deletes its textures, buffers and programs only
// the first time: the second finds no name left to delete.
TEST(CleanGlRestart, ASecondShutdownDeletesNothing) {
    SDL_Window* window = nullptr;
    ProcsRenderer* r = tessel::test::open_gl_renderer<ProcsRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    const unsigned cel = r->cel_upload_rgba(1, 1, std::vector<uint32_t>{rgba(1, 2, 3, 255)}.data());
    ASSERT_NE(cel, 0u);
    r->shutdown();
    static int deleted;
    deleted = 0;
    auto& gl = r->procs();
    gl.DeleteTextures = [](GLsizei n, const GLuint*) { deleted += n; };
    gl.DeleteBuffers = [](GLsizei n, const GLuint*) { deleted += n; };
    gl.DeleteVertexArrays = [](GLsizei n, const GLuint*) { deleted += n; };
    gl.DeleteProgram = [](GLuint) { deleted += 1; };
    r->shutdown();
    EXPECT_EQ(deleted, 0);
    tessel::test::close_gl_renderer(window, r);
}

// Each mesh makes one vertex array, and freeing the mesh deletes it: no
// array name outlives the meshes made.
TEST(CleanGlRestart, FreedMeshesDeleteEveryVertexArrayTheyMade) {
    SDL_Window* window = nullptr;
    ProcsRenderer* r = tessel::test::open_gl_renderer<ProcsRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    auto& gl = r->procs();
    static decltype(gl.GenVertexArrays) real_gen;
    static decltype(gl.DeleteVertexArrays) real_delete;
    static int made, deleted;
    made = deleted = 0;
    real_gen = gl.GenVertexArrays;
    real_delete = gl.DeleteVertexArrays;
    gl.GenVertexArrays = [](GLsizei n, GLuint* names) {
        made += n;
        real_gen(n, names);
    };
    gl.DeleteVertexArrays = [](GLsizei n, const GLuint* names) {
        deleted += n;
        real_delete(n, names);
    };
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint16_t idx[3] = {0, 1, 2};
    const unsigned a = r->mesh_upload_lit(3, pos, nullptr, nullptr, nullptr, 3, idx);
    const unsigned b = r->mesh_upload_lit(3, pos, nullptr, nullptr, nullptr, 3, idx);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(made, 2);
    r->mesh_free(a);
    r->mesh_free(b);
    EXPECT_EQ(deleted, 2);
    gl.GenVertexArrays = real_gen;
    gl.DeleteVertexArrays = real_delete;
    tessel::test::close_gl_renderer(window, r);
}

// A uniform's location is asked of GL once per program and name; later
// lookups come from the program's own table.
TEST(CleanGlRestart, AUniformLocationIsAskedOnceAndKept) {
    SDL_Window* window = nullptr;
    ProcsRenderer* r = tessel::test::open_gl_renderer<ProcsRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    static int asked;
    asked = 0;
    auto& gl = r->procs();
    const auto real = gl.GetUniformLocation;
    gl.GetUniformLocation = [](GLuint, const GLchar*) -> GLint { return 40 + ++asked; };
    CleanRenderer::Prog p;
    const int first = r->u(p, "u_res");
    EXPECT_EQ(r->u(p, "u_res"), first);
    EXPECT_EQ(first, 41);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(p.uniforms.size(), 1u);
    EXPECT_EQ(p.uniforms.at("u_res"), 41);
    EXPECT_EQ(r->u(p, "u_other"), 42);
    gl.GetUniformLocation = real;
    tessel::test::close_gl_renderer(window, r);
}

// Its programs linked, a renderer keeps no shader object of its own: each
// stage of each program is marked for deletion, to go with the program.
TEST(CleanGlRestart, EveryShaderLeftIsMarkedForDeletion) {
    SDL_Window* window = nullptr;
    ProcsRenderer* r = tessel::test::open_gl_renderer<ProcsRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    ASSERT_NE(r->mesh_program(), 0u);
    const auto is_shader = reinterpret_cast<PFNGLISSHADERPROC>(SDL_GL_GetProcAddress("glIsShader"));
    const auto shader_iv = reinterpret_cast<PFNGLGETSHADERIVPROC>(SDL_GL_GetProcAddress("glGetShaderiv"));
    ASSERT_NE(is_shader, nullptr);
    ASSERT_NE(shader_iv, nullptr);
    int shaders = 0;
    std::vector<GLuint> kept;
    for (GLuint name = 1; name <= 256; ++name) {
        if (!is_shader(name)) continue;
        ++shaders;
        GLint marked = GL_FALSE;
        shader_iv(name, GL_DELETE_STATUS, &marked);
        if (marked != GL_TRUE) kept.push_back(name);
    }
    EXPECT_GE(shaders, 6) << "two stages for each of the three programs";
    EXPECT_TRUE(kept.empty()) << kept.size() << " shaders kept, the first " << kept[0];
    tessel::test::close_gl_renderer(window, r);
}

// The bitmap filter chooses how the display image is stretched over the
// window: nearest texel by default, blended with "linear" (enlarged and
// reduced alike), and with "sharp" blended only at the texel edges when
// enlarged. Seen on a black|white image enlarged 320 times and a 1280-wide
// image of alternating black and white columns halved.
TEST(CleanGlBitmapFilter, TheDisplayImageIsStretchedByTheChosenFilter) {
    const uint32_t black = rgba(0, 0, 0, 255), white = rgba(255, 255, 255, 255);
    const std::vector<uint32_t> pair = {black, white};
    std::vector<uint32_t> stripes(1280);
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = i % 2 ? white : black;
    struct Case {
        const char* filter;  // M2_BITMAP_FILTER, or null
        int pair_at_240, pair_at_320;  // red of the window's pixels in row 240
        bool stripes_blend;             // the halved stripes turn grey
    } cases[] = {
        {nullptr, 0, 255, false},
        {"linear", 64, 128, true},
        {"sharp", 0, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter ? c.filter : "default");
        if (c.filter) setenv("M2_BITMAP_FILTER", c.filter, 1);
        SDL_Window* window = nullptr;
        CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
        unsetenv("M2_BITMAP_FILTER");
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        auto present = [&](const std::vector<uint32_t>& img, int x) {
            r->direct_display_rgba = img.data();
            r->direct_display_width = static_cast<int>(img.size());
            r->direct_display_height = 1;
            r->frame_begin(0, 0, 0);
            r->frame_present();
            uint32_t p = 0;
            r->target_pool().gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(x, 240, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
            return ch(p, 0);
        };
        EXPECT_NEAR(present(pair, 240), c.pair_at_240, 3);
        EXPECT_NEAR(present(pair, 320), c.pair_at_320, 3);
        const int stripe = present(stripes, 100);
        if (c.stripes_blend)
            EXPECT_NEAR(stripe, 128, 3);
        else
            EXPECT_TRUE(stripe == 0 || stripe == 255) << stripe;
        // Any other cel keeps its own nearest sampling.
        const unsigned cel = r->cel_upload_rgba(2, 1, pair.data());
        ASSERT_NE(cel, 0u);
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        r->cel_blit(cel, 0, 0, 640, 480, 1, 1, 1, 1);
        uint32_t px = 0;
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 240, 240, 1, 1));
        EXPECT_EQ(px, black) << "a cel that is not the display image";
        r->cel_free(cel);
        r->direct_display_rgba = nullptr;
        r->direct_display_width = r->direct_display_height = 0;
        r->frame_present();
        tessel::test::close_gl_renderer(window, r);
    }
}

// A cropped, scaled presentation from a pool whose resolve buffer cannot be
// made draws nothing into the window: what the window held stays, to its
// corner pixel.
TEST_F(CleanGlPixels, AnUnresolvedCropPresentsNothing) {
    present_unresolved(tessel::CltScanoutRect{32, 24, 576, 432, 576, 432}, true, {32, 24, 576, 432}, 288, 216);
    EXPECT_EQ(window_pixel(2, 2), rgba(0, 0, 255, 255)) << "the window's own corner";
    EXPECT_EQ(window_pixel(100, 100), rgba(255, 0, 0, 255));
    r->target_pool().bind_active();
}

// The same for a scan-out that scales: with no resolved source the present
// draws nothing, rather than scaling the window's own picture into itself
// (which here would turn the window's blue right half red).
TEST_F(CleanGlPixels, AnUnresolvedScaledScanoutPresentsNothing) {
    present_unresolved(tessel::CltScanoutRect{0, 0, 320, 240, 640, 480}, false, {0, 0, 320, 480}, 640, 480);
    EXPECT_EQ(window_pixel(200, 100), rgba(255, 0, 0, 255));
    EXPECT_EQ(window_pixel(440, 100), rgba(0, 0, 255, 255));
    r->target_pool().bind_active();
}

// Presents the all-red target kKey at the window's origin with scan-out
// `rect` into a 640 x 480 area, after `before` has had the pool; puts the
// window offset and the scan-out back afterwards.
template <typename Before>
void present_red_target(CleanRenderer* r, const tessel::CltScanoutRect& rect, Before before) {
    const std::vector<uint32_t> red(640 * 480, rgba(255, 0, 0, 255));
    r->clt_target_upload_rgba(kKey, red.data(), 640, 480);
    auto& pool = r->target_pool();
    const int wx = pool.window_x, wy = pool.window_y;
    pool.window_x = pool.window_y = 0;
    r->clt_target_scanout_rect(kKey, rect);
    before(pool);
    pool.present_scaled(pool.targets.at(kKey), kKey, 640, 480);
    pool.samples = 1;
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{});
    pool.window_x = wx;
    pool.window_y = wy;
}

// A scaled scan-out is composed into the first scale buffer before it is
// shown: the window shows the red target, not what that buffer held (blue).
TEST_F(CleanGlPixels, AScaledScanoutShowsTheTargetNotTheScaleBuffer) {
    present_red_target(r, tessel::CltScanoutRect{0, 0, 320, 240, 640, 480}, [](tessel::GlCltTargets& pool) {
        auto* sb = pool.scale_buffer(0, 640, 480);
        ASSERT_NE(sb, nullptr);
        pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, sb->framebuffer);
        const float blue[4] = {0, 0, 1, 1};
        pool.gl.ClearBufferfv(GL_COLOR, 0, blue);
    });
    EXPECT_EQ(window_pixel(100, 100), rgba(255, 0, 0, 255));
    EXPECT_EQ(window_pixel(500, 400), rgba(255, 0, 0, 255));
    r->target_pool().bind_active();
}

// A multisampled present whose first scale buffer cannot be made (it must be
// made afresh at the target's size) draws nothing: the window keeps its blue.
TEST_F(CleanGlPixels, APresentWithoutAScaleBufferLeavesTheWindow) {
    auto& pool = r->target_pool();
    const auto real_status = pool.gl.CheckFramebufferStatus;
    present_red_target(r, tessel::CltScanoutRect{}, [](tessel::GlCltTargets& p) {
        ASSERT_NE(p.scale_buffer(0, 2, 2), nullptr);
        p.gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        p.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
        p.samples = 2;
    });
    pool.gl.CheckFramebufferStatus = real_status;
    EXPECT_EQ(window_pixel(100, 100), rgba(0, 0, 255, 255));
    pool.bind_active();
}
