// The OpenGL renderer on a real context (Mesa under SDL's offscreen
// driver): start-up, fills, the command-list shader against a CPU model,
// scan-out, texture cache, LOD chains, replacement uploads, depth passes and
// read-backs. One window and renderer serve the whole suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fnv_hash.h"
#include "graphics/gl/clean_renderer.h"
#include "graphics/gl/gl_backend.h"
#include "tests/graphics/gl/gl_test_model.h"
#include "tests/graphics/gl/gl_test_window.h"
#include "tests/graphics/textures/test_texture_util.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;
using tessel::CleanRenderer;
using tessel::CltBlendState;
using tessel::CltDepth;
using tessel::CltDiscard;
using tessel::CltTextureSampling;
using tessel::CltVertex;

namespace {

constexpr uint32_t kKey = 0x00200000;

uint32_t rgba(int r, int g, int b, int a) {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(a) << 24);
}
int ch(uint32_t p, int i) { return static_cast<int>((p >> (8 * i)) & 0xFF); }

}  // namespace

class CleanGl : public ::testing::Test {
protected:
    static SDL_Window* window;
    static CleanRenderer* r;
    static std::string startup_out;

    static void SetUpTestSuite() { r = tessel::test::open_gl_renderer<CleanRenderer>(window, &startup_out); }
    static void TearDownTestSuite() { tessel::test::close_gl_renderer(window, r); }
    void SetUp() override {
        if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        r->scissor_disable();
        r->frame_begin(0.05f, 0.07f, 0.10f);
        r->clt_target_select(kKey);
    }

    std::vector<uint32_t> read_target() {
        std::vector<uint32_t> px(640 * 480);
        EXPECT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
        return px;
    }

    // A quad of the given colour over (x, y, w, h) as a 4-vertex strip.
    static std::vector<CltVertex> quad(float x, float y, float w, float h, float cr, float cg, float cb, float ca,
                                       float z = 0.5f) {
        return tessel::test::gl_test_quad(x, y, w, h, cr, cg, cb, ca, z);
    }
};

SDL_Window* CleanGl::window = nullptr;
CleanRenderer* CleanGl::r = nullptr;
std::string CleanGl::startup_out;

TEST_F(CleanGl, StartsUpAndReportsReady) {
    EXPECT_NE(startup_out.find("[gfx] cleangl backend ready (640x480 px, stencil="), std::string::npos)
        << startup_out;
    EXPECT_NE(startup_out.find("[gfx] overscan crop on"), std::string::npos);
    EXPECT_STREQ(r->name(), "cleangl");
    int h = 0;
    r->get_size(nullptr, &h);
    EXPECT_EQ(h, 480);
}

TEST_F(CleanGl, FillReadsBackAtItsPixels) {
    r->fill_rect(10, 20, 5, 5, 1, 0, 0, 1);
    auto px = read_target();
    EXPECT_EQ(px[22 * 640 + 12], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[20 * 640 + 10], rgba(255, 0, 0, 255));
    EXPECT_NE(px[25 * 640 + 12], rgba(255, 0, 0, 255));
    EXPECT_NE(px[20 * 640 + 9], rgba(255, 0, 0, 255));
    // Scissor clips fills; the GL rectangle is bottom-up.
    r->scissor(0, 0, 4, 4);
    r->fill_rect(0, 0, 8, 8, 0, 1, 0, 1);
    r->scissor_disable();
    px = read_target();
    EXPECT_EQ(px[3 * 640 + 3], rgba(0, 255, 0, 255));
    EXPECT_NE(px[5 * 640 + 5], rgba(0, 255, 0, 255));
    // A scissor of negative width or height lets nothing through.
    for (const auto& [w, h] : {std::pair{-4.0f, 8.0f}, {8.0f, -4.0f}}) {
        r->scissor(0, 0, w, h);
        r->fill_rect(0, 0, 8, 8, 1, 1, 1, 1);
        r->scissor_disable();
        EXPECT_EQ(read_target()[0], rgba(0, 255, 0, 255)) << w << " x " << h;
    }
    // So does a rectangle of negative size given to GL as it is, placed where
    // its first row or column would lie inside the target.
    const struct {
        float x, y, w, h;
        int probe;  // the pixel a row or column of it would reach
    } negative[] = {{0, 10, 8, -4, 5 * 640}, {10, 0, -4, 8, 10}};
    for (const auto& c : negative) {
        r->apply_scissor_rect(c.x, c.y, c.w, c.h);
        r->fill_rect(0, 0, 16, 16, 1, 1, 1, 1);
        r->scissor_disable();
        EXPECT_NE(read_target()[c.probe], rgba(255, 255, 255, 255)) << c.w << " x " << c.h;
    }
    // A scissor outlasts a command-list draw (which sets its own clip): the
    // fill after it still keeps to the 6 x 3 rectangle.
    r->scissor(0, 0, 6, 3);
    const auto q = quad(100, 100, 8, 8, 1, 1, 1, 1);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, CltBlendState{}, false);
    r->fill_rect(0, 0, 8, 8, 0, 0, 1, 1);
    r->scissor_disable();
    px = read_target();
    EXPECT_EQ(px[2 * 640 + 5], rgba(0, 0, 255, 255));
    EXPECT_NE(px[3 * 640 + 5], rgba(0, 0, 255, 255));
    EXPECT_NE(px[2 * 640 + 6], rgba(0, 0, 255, 255));
    // So it does a depth-tested draw, drawn band by band around its depth
    // window (here the scissor's top left 2 x 1).
    r->scissor(0, 0, 6, 3);
    CltDepth d;
    d.z_test = 1;
    d.z_control = 0x3F;
    d.z_window_x1 = 2;
    d.z_window_y1 = 1;
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, d, {}, CltBlendState{}, false);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->scissor_disable();
    px = read_target();
    EXPECT_EQ(px[2 * 640 + 5], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[0], rgba(255, 0, 0, 255));
    EXPECT_NE(px[3 * 640 + 5], rgba(255, 0, 0, 255));
    EXPECT_NE(px[2 * 640 + 6], rgba(255, 0, 0, 255));
}

// A rectangle drawn after a command-list draw that discarded by a mask read
// at its own mask coordinates: the rectangle's discards are off, so it
// covers all of itself even in black, and the object SSB it writes (the
// mask still bound) runs over it with its texture coordinate, corner to
// corner, quadrant by quadrant.
TEST_F(CleanGl, AFillAfterAMaskedDrawCoversItselfAndWritesTheMaskOverIt) {
    const uint32_t set = rgba(255, 0, 0, 255), clear = rgba(0, 0, 0, 255);
    const uint32_t checker[4] = {clear, set, set, clear};
    const unsigned mask = r->cel_upload_rgba(2, 2, checker);
    ASSERT_NE(mask, 0u);
    CltDiscard discard;
    discard.ssb = 1;
    discard.rgb = 1;
    discard.separate_ssb_uv = 1;
    discard.ssb_mask_cel = mask;
    const auto q = quad(100, 100, 8, 8, 1, 1, 1, 1);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, discard, {}, {}, CltBlendState{}, false);
    r->fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
    std::vector<uint32_t> px(16 * 16), meta(16 * 16);
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px.data(), 0, 0, 16, 16));
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, meta.data(), 0, 0, 16, 16));
    int wrong_colour = 0, wrong_ssb = 0, first_ssb = -1;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int i = y * 16 + x;
            if (px[i] != rgba(0, 0, 0, 255)) ++wrong_colour;
            const int want = (x >= 8) != (y >= 8) ? 255 : 0;
            if (ch(meta[i], 0) != want && wrong_ssb++ == 0) first_ssb = i;
        }
    EXPECT_EQ(wrong_colour, 0);
    EXPECT_EQ(wrong_ssb, 0) << "first at (" << first_ssb % 16 << ", " << first_ssb / 16 << ")";
    r->cel_free(mask);
}

// A textured draw of a cel the renderer never made draws nothing.
TEST_F(CleanGl, ATexturedDrawOfAnUnknownCelLeavesTheTarget) {
    r->fill_rect(0, 0, 8, 8, 0, 0, 1, 1);
    auto v = quad(0, 0, 8, 8, 1, 1, 1, 1);
    r->clt_draw(v.data(), 4, true, true, 0x7FFFFFF0u, 640, 480, false, {}, {}, {}, CltBlendState{}, false);
    EXPECT_EQ(read_target()[3 * 640 + 3], rgba(0, 0, 255, 255));
}

// A command-list draw binds its textures on four units and leaves unit 0
// active after it, as GL code sharing the context expects; a draw of an
// untextured quad with no mask does so too.
TEST_F(CleanGl, ACommandListDrawLeavesTextureUnitZeroActive) {
    const uint32_t texels[4] = {rgba(255, 0, 0, 255), rgba(0, 255, 0, 255), rgba(0, 0, 255, 255), rgba(9, 9, 9, 255)};
    const unsigned cel = r->cel_upload_rgba(2, 2, texels);
    ASSERT_NE(cel, 0u);
    CltDiscard masked;
    masked.ssb = 1;
    masked.ssb_mask_cel = cel;
    const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
    for (const bool textured : {true, false}) {
        SCOPED_TRACE(textured);
        glActiveTexture(GL_TEXTURE2);
        r->clt_draw(q.data(), 4, true, textured, textured ? cel : 0, 640, 480, false, textured ? masked : CltDiscard{},
                    {}, {}, CltBlendState{}, false);
        GLint unit = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
        EXPECT_EQ(unit, GL_TEXTURE0);
    }
    r->cel_free(cel);
}

TEST_F(CleanGl, ClearsWriteColourAndSsbPlanes) {
    const float c[4] = {0.5f, 0.25f, 1.0f, 0.25f};
    unsigned bits[4];
    std::memcpy(bits, c, sizeof bits);
    r->clt_clear_color(bits[0], bits[1], bits[2], bits[3]);
    uint32_t px = 0, meta = 0;
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 100, 100, 1, 1));
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta, 100, 100, 1, 1));
    EXPECT_NEAR(ch(px, 0), 128, 1);
    EXPECT_NEAR(ch(px, 1), 64, 1);
    EXPECT_EQ(ch(px, 2), 255);
    EXPECT_EQ(ch(meta, 0), 0);
    EXPECT_NEAR(ch(meta, 1), 64, 1);
    EXPECT_EQ(ch(meta, 3), 255);

    // With an active key the pool does not hold, a clear reaches no target,
    // not even the one still bound.
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(bits, red, sizeof bits);
    r->target_pool().active = 0x77;
    r->clt_clear_color(bits[0], bits[1], bits[2], bits[3]);
    r->target_pool().active = kKey;
    uint32_t after = 0, meta_after = 0;
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &after, 100, 100, 1, 1));
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta_after, 100, 100, 1, 1));
    EXPECT_EQ(after, px);
    EXPECT_EQ(meta_after, meta);
}

// The SSB a draw writes follows its selection's low two bits: 1 writes the
// constant in bit 2, whatever the object's mask says; 0 and 3 write the
// object's SSB (its mask, or clear without one).
TEST_F(CleanGl, DrawsWriteTheSsbTheirSelectionChooses) {
    const uint32_t set = rgba(255, 0, 0, 255);
    const unsigned mask = r->cel_upload_rgba(1, 1, &set);
    ASSERT_NE(mask, 0u);
    const struct {
        uint32_t control;
        bool masked;
        int ssb;
    } cases[] = {
        {1, true, 0}, {5, false, 255}, {5 | 8, true, 255}, {1 | 8, false, 0},
        {0, true, 255}, {0, false, 0}, {3, true, 255}, {4, false, 0},
    };
    for (const auto& c : cases) {
        CltBlendState bs;
        bs.ssb_control_raw = c.control;
        if (c.masked) bs.ssb_mask_cel = mask;
        const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
        r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, bs, false);
        uint32_t meta = 0;
        ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta, 3, 3, 1, 1));
        EXPECT_EQ(ch(meta, 0), c.ssb) << "selection " << c.control << (c.masked ? ", masked" : "");
    }
    r->cel_free(mask);
}

// A cel made between a draw reading a source's planes and a fill leaves
// the source's planes where the draw put them: the fill writes the same
// picture and metadata with or without the cel made in between.
TEST_F(CleanGl, ACelMadeAfterADrawLeavesTheDrawsSourcePlanes) {
    const uint32_t set = rgba(255, 255, 0, 255), clear = rgba(0, 0, 0, 0);
    const unsigned planes = r->cel_upload_rgba(1, 1, &set);
    ASSERT_NE(planes, 0u);
    uint32_t got[2][2] = {};
    for (int between = 0; between < 2; ++between) {
        SCOPED_TRACE(between ? "a cel made in between" : "no cel made in between");
        r->clt_clear_color(0, 0, 0, 0);
        CltBlendState bs;
        bs.source_ssb_cel = planes;
        bs.ssb_control_raw = 2;
        const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
        r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, bs, false);
        unsigned made = 0;
        if (between) {
            ASSERT_NE(made = r->cel_upload_rgba(1, 1, &clear), 0u);
        }
        r->fill_rect(16, 0, 8, 8, 0, 1, 0, 1);
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &got[between][0], 19, 3, 1, 1));
        ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &got[between][1], 19, 3, 1, 1));
        if (made) r->cel_free(made);
    }
    EXPECT_EQ(got[1][0], got[0][0]) << "the fill's colour";
    EXPECT_EQ(got[1][1], got[0][1]) << "the fill's metadata";
    r->cel_free(planes);
}

// The alpha a draw writes beside its SSB: the constant-adding and the
// constant-mixing modes (2, 8) write the vertex alpha; plain and
// constant-colour draws (0, 3) the texel's alpha times it.
TEST_F(CleanGl, DrawsWriteTheAlphaTheirModeChooses) {
    const uint32_t half = rgba(200, 100, 50, 128);
    const unsigned cel = r->cel_upload_rgba(1, 1, &half);
    ASSERT_NE(cel, 0u);
    for (const auto& [mode, alpha] : {std::pair{0, 128}, {2, 255}, {3, 128}, {8, 255}}) {
        CltBlendState bs;
        bs.mode = static_cast<uint8_t>(mode);
        const auto q = quad(0, 0, 8, 8, 1, 1, 1, 1);
        r->clt_draw(q.data(), 4, true, true, cel, 1, 1, false, {}, {}, {}, bs, false);
        uint32_t meta = 0;
        ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta, 3, 3, 1, 1));
        EXPECT_NEAR(ch(meta, 1), alpha, 1) << "mode " << mode;
    }
    r->cel_free(cel);
}

// A colour clear keeps to the clip still set, though a presentation in
// between turned the scissor test off.
TEST_F(CleanGl, AColourClearKeepsToTheClipAcrossAPresentation) {
    r->scissor(0, 0, 8, 4);
    r->frame_present();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    unsigned bits[4];
    std::memcpy(bits, red, sizeof bits);
    r->clt_clear_color(bits[0], bits[1], bits[2], bits[3]);
    r->scissor_disable();
    const auto px = read_target();
    EXPECT_EQ(px[3 * 640 + 7], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[3 * 640 + 8], rgba(0, 0, 0, 255));
    EXPECT_EQ(px[4 * 640 + 7], rgba(0, 0, 0, 255));
}

// ---- command-list shader against a CPU model --------------------------------



TEST_F(CleanGl, ShaderMatchesCpuModelForTabDsbAndDither) {
    const uint32_t texel_px = rgba(200, 100, 50, 160);
    const unsigned cel = r->cel_upload_rgba(1, 1, &texel_px);
    ASSERT_NE(cel, 0u);
    const model::C4 texel{200 / 255.0, 100 / 255.0, 50 / 255.0, 160 / 255.0};
    const model::C4 vcol{0.25, 0.5, 0.75, 0.5};
    struct TabCase { uint32_t control, k0, k1 = 0; };
    const TabCase tabs[] = {
        {(3u << 9) | 1u | (3u << 3) | (2u << 6) | (3u << 15) | (0u << 11) | (1u << 13), 0x7F102030u},  // blend by t.a
        {(3u << 9) | (1u << 17) | 1u | (3u << 3) | (2u << 15), 0u},                                     // A x B
        {(3u << 9) | (1u << 17) | (3u << 3) | (2u << 15), 0u},  // vertex alpha x texel colour
        {(2u << 9) | 5u | (1u << 3) | (4u << 6) | (2u << 15) | (2u << 11) | (1u << 13), 0x40804020u},  // constants
        // Bit 20 takes the second constant where the SSB is set (everywhere without a mask).
        {(1u << 20) | (2u << 9) | 5u | (1u << 3) | (4u << 6) | (2u << 15) | (2u << 11) | (1u << 13), 0x40804020u,
         0x20106040u},
        {(1u << 9) | (1u << 15), 0u},                                                                  // texel only
        {0u, 0u},                                                                                      // vertex only
    };
    for (const TabCase& c : tabs) {
        CltBlendState bs;
        bs.tab_enabled = 1;
        bs.tab_control = c.control;
        bs.tab_constant0 = c.k0;
        bs.tab_constant1 = c.k1;
        auto v = quad(0, 0, 8, 8, vcol.r, vcol.g, vcol.b, vcol.a);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
        uint32_t px = 0;
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 3, 3, 1, 1));
        const uint32_t k = (c.control >> 20) & 1u ? c.k1 : c.k0;
        const model::C4 want = model::tab_apply(c.control, vcol, texel, model::unpack(k, true));
        const double w4[4] = {want.r, want.g, want.b, want.a};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(ch(px, i), w4[i] * 255.0, 1.01) << std::hex << c.control << " ch " << i;
    }
    // Full destination-blend equation against the all-zero source (mode 12).
    // With the object's SSB set (a mask of 1) each side takes coefficient 1
    // unless its bit 2 asks for the source's SSB, 0 here; the written alpha
    // constant follows the same choice.
    const uint32_t ssb_one = rgba(255, 0, 0, 255);
    const unsigned mask = r->cel_upload_rgba(1, 1, &ssb_one);
    ASSERT_NE(mask, 0u);
    // An object SSB mask chooses the constant by itself: set, the second.
    {
        CltBlendState bs;
        bs.tab_enabled = 1;
        bs.tab_control = tabs[3].control;
        bs.tab_constant0 = tabs[3].k0;
        bs.tab_constant1 = tabs[3].k1;
        bs.ssb_mask_cel = mask;
        auto v = quad(0, 0, 8, 8, vcol.r, vcol.g, vcol.b, vcol.a);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
        uint32_t px = 0;
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 3, 3, 1, 1));
        const model::C4 want = model::tab_apply(bs.tab_control, vcol, texel, model::unpack(bs.tab_constant1, true));
        const double w4[4] = {want.r, want.g, want.b, want.a};
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(ch(px, i), w4[i] * 255.0, 1.01) << "masked, ch " << i;
    }
    struct DsbCase {
        uint32_t a, b, alu, k, a0, b0, src_alpha, dest_alpha, dest_const;
        uint32_t a1 = 0, b1 = 0;
        bool object_ssb = false;
    };
    const DsbCase dsbs[] = {
        {0x00, 0x00, 0x00, 0x000000, 0x000000, 0x000000, 0, 0, 0},          // t*ta + s*ta, add clamp
        {0x20, 0x60, 0x00, 0x204060, 0x808080, 0xFF0000, 1, 3, 0},        // t*k + c*k(B)
        {0x20, 0x60, 0x08, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1, 3, 0},        // t + k over 1, op 1: still clamps
        {0x83, 0x50, 0x51, 0x336699, 0x40C020, 0x000000, 0, 1, 0x00A00000}, // (1-s)*(1-ta), subtract wrap, /2
        {0x21, 0x20, 0x80, 0xFFFFFF, 0xFFFFFF, 0xFF00FF, 0, 2, 0},         // logic op 16: NOR
        {0x20, 0x20, 0xC0, 0x000000, 0xF0F0F0, 0x0F0F0F, 0, 0, 0},         // logic op 24: AND
        {0x20, 0x64, 0x00, 0x404040, 0x202020, 0x808080, 0, 8, 0x00A03055, 0xFFFFFF, 0x000000, true},
        {0x24, 0x60, 0x00, 0x404040, 0x202020, 0x808080, 0, 9, 0x00A03000, 0xFFFFFF, 0x000000, true},
    };
    for (const DsbCase& c : dsbs) {
        CltBlendState bs;
        bs.mode = 12;
        bs.dsb.a_control = c.a;
        bs.dsb.b_control = c.b;
        bs.dsb.alu_control = c.alu;
        bs.dsb.constant = c.k;
        bs.dsb.a_coefficient0 = c.a0;
        bs.dsb.b_coefficient0 = c.b0;
        bs.dsb.src_alpha_control = c.src_alpha;
        bs.dsb.dest_alpha_control = c.dest_alpha;
        bs.dsb.dest_alpha_constants = c.dest_const;
        bs.dsb.a_coefficient1 = c.a1;
        bs.dsb.b_coefficient1 = c.b1;
        if (c.object_ssb) bs.ssb_mask_cel = mask;
        auto v = quad(0, 0, 8, 8, vcol.r, vcol.g, vcol.b, vcol.a);
        r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, {}, bs, false);
        uint32_t px = 0;
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 3, 3, 1, 1));
        const model::C4 t{texel.r * vcol.r, texel.g * vcol.g, texel.b * vcol.b, texel.a * vcol.a};
        const model::C4 want = model::dsb_zero_source(bs.dsb, t, c.object_ssb ? 1.0 : 0.0);
        const double w4[4] = {want.r, want.g, want.b, want.a};
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(ch(px, i), w4[i] * 255.0, 1.01)
                << "alu " << std::hex << c.alu << " a " << c.a << " b " << c.b << " ch " << i;
    }
    r->cel_free(mask);
    // RGB555 dither over a 4 x 4 block.
    {
        CltBlendState bs;
        bs.dither_enabled = 1;
        bs.dither_a = 0x7F80A5C3u;
        bs.dither_b = 0x1234CDEFu;
        const double g = 0.3;
        auto v = quad(0, 0, 4, 4, g, 0.6, 1.0 / 255.0, 1);
        r->clt_draw(v.data(), 4, true, false, 0, 640, 480, false, {}, {}, {}, bs, false);
        uint32_t px[16];
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px, 0, 0, 4, 4));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const uint32_t p = px[y * 4 + x];
                EXPECT_NEAR(ch(p, 0), model::dither(g, x, y, bs.dither_a, bs.dither_b), 1) << x << "," << y;
                EXPECT_NEAR(ch(p, 1), model::dither(0.6, x, y, bs.dither_a, bs.dither_b), 1) << x << "," << y;
                EXPECT_NEAR(ch(p, 2), model::dither(1.0 / 255.0, x, y, bs.dither_a, bs.dither_b), 1);
            }
    }
    r->cel_free(cel);
}

// ---- frame-buffer blocks as textures ------------------------------------------

// A 12-row block of a frame buffer the renderer holds is read back row for
// row, as the software renderer does.
TEST_F(CleanGl, FrameBufferBlocksHoldTheDrawnRows) {
    tessel::test::expect_frame_buffer_strips(*r);
}

// An upload to a target of another width or height than the targets', or
// without pixels, changes nothing: the target keeps the picture before it.
TEST_F(CleanGl, TargetUploadsOfAnotherSizeOrWithoutPixelsChangeNothing) {
    const std::vector<uint32_t> green(640 * 480, rgba(0, 255, 0, 255)), red(640 * 480, rgba(255, 0, 0, 255));
    r->clt_target_upload_rgba(kKey, green.data(), 640, 480);
    r->clt_target_upload_rgba(kKey, red.data(), 320, 480);
    r->clt_target_upload_rgba(kKey, red.data(), 640, 240);
    r->clt_target_upload_rgba(kKey, nullptr, 640, 480);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{639, 479}}) {
        uint32_t px = 0;
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, x, y, 1, 1));
        EXPECT_EQ(px, rgba(0, 255, 0, 255)) << x << "," << y;
    }
}

// An upload while no target is active leaves none active: the next select,
// of key 1 too, makes its target and draws go into it.
TEST_F(CleanGl, AnUploadWithNoTargetActiveLeavesNoneActive) {
    auto& pool = r->target_pool();
    ASSERT_EQ(pool.targets.count(1), 0u);
    pool.active = 0;
    pool.bind_active();
    const std::vector<uint32_t> green(640 * 480, rgba(0, 255, 0, 255));
    r->clt_target_upload_rgba(kKey, green.data(), 640, 480);
    EXPECT_EQ(pool.active, 0u);
    r->clt_target_select(1);
    EXPECT_EQ(pool.active, 1u);
    ASSERT_EQ(pool.targets.count(1), 1u);
    r->fill_rect(0, 0, 4, 4, 1, 0, 0, 1);
    uint32_t px = 0;
    EXPECT_TRUE(r->grab_clt_target_window_rgba(1, &px, 3, 3, 1, 1));
    EXPECT_EQ(px, rgba(255, 0, 0, 255));
    EXPECT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 3, 3, 1, 1));
    EXPECT_EQ(px, rgba(0, 255, 0, 255));
    // Target 1 is this test's own: free it.
    auto& t = pool.targets.at(1);
    pool.gl.DeleteFramebuffers(1, &t.framebuffer);
    pool.gl.DeleteRenderbuffers(1, &t.color_rb);
    pool.gl.DeleteRenderbuffers(1, &t.ssb_rb);
    pool.targets.erase(1);
    r->clt_target_select(kKey);
}

// A read-back whose multisample resolve cannot be made fails and leaves
// both framebuffer bindings as it found them.
TEST_F(CleanGl, AFailedReadBackLeavesTheBindingsAsTheyWere) {
    auto& pool = r->target_pool();
    const auto check = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = [](GLenum) { return GLenum{GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT}; };
    const int samples = pool.samples;
    pool.samples = 2;
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    pool.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    std::vector<uint32_t> px(640 * 480);
    const bool read = pool.read(kKey, px.data(), 640, 480);
    GLint read_fbo = -1, draw_fbo = -1;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
    pool.samples = samples;
    pool.gl.CheckFramebufferStatus = check;
    pool.bind_active();
    EXPECT_FALSE(read);
    EXPECT_EQ(read_fbo, 0);
    EXPECT_EQ(draw_fbo, 0);
}

// A read-back packs its rows tight whatever pack alignment was left set: a
// 5 x 3 target read with an alignment of 8 fills exactly its 15 pixels.
TEST_F(CleanGl, AReadBackPacksRowsWhateverAlignmentWasLeft) {
    tessel::GlCltTargets small;
    small.gl = r->target_pool().gl;
    small.width = 5;
    small.height = 3;
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::copy(green, green + 4, small.clear_color);
    ASSERT_TRUE(small.select(0x200000));
    constexpr uint32_t kCanary = 0xDEADBEEFu;
    std::vector<uint32_t> px(5 * 3 + 4, kCanary);
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    const bool read = small.read(0x200000, px.data(), 5, 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    small.release_all();
    r->target_pool().bind_active();
    ASSERT_TRUE(read);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(px[i], rgba(0, 255, 0, 255)) << i;
    for (size_t i = 15; i < px.size(); ++i) EXPECT_EQ(px[i], kCanary) << i;
}

// ---- scan-out ----------------------------------------------------------------

// A 576 x 432 clip of the target composed over a 640 x 480 buffer: each
// buffer pixel holds the clip pixel under its centre. Returns the uploaded
// image, each pixel encoding its own coordinates. The target of `active` is
// the one drawn into meanwhile.
static std::vector<uint32_t> check_clip_stretched(CleanRenderer* r, uint32_t active = kKey) {
    std::vector<uint32_t> img(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            img[y * 640 + x] = rgba(x & 0xFF, y & 0xFF, (x >> 8) | ((y >> 8) << 4), 255);
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    tessel::CltScanoutRect rect{0, 0, 576, 432, 640, 480};
    r->clt_target_scanout_rect(kKey, rect);
    r->clt_target_select(active);
    auto& pool = r->target_pool();
    auto* sb = pool.scale_buffer(0, 640, 480);
    if (!sb) {
        ADD_FAILURE() << "no scale buffer";
        return img;
    }
    EXPECT_TRUE(pool.compose(pool.targets.at(kKey), kKey, sb->framebuffer, 0, 0));
    std::vector<uint32_t> out(640 * 480);
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, sb->framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 640, 480, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    pool.bind_active();
    int bad = 0;
    for (int Y = 0; Y < 480; Y += 7)
        for (int X = 0; X < 640; X += 9) {
            const uint32_t p = out[(479 - Y) * 640 + X];  // GL rows are bottom first
            const int sx = ch(p, 0) | ((ch(p, 2) & 0xF) << 8), sy = ch(p, 1) | ((ch(p, 2) >> 4) << 8);
            const double ex = (X + 0.5) * 576.0 / 640.0, ey = (Y + 0.5) * 432.0 / 480.0;
            if (std::abs(sx + 0.5 - ex) > 1.0 || std::abs(sy + 0.5 - ey) > 1.0) ++bad;
        }
    EXPECT_EQ(bad, 0);
    return img;
}

TEST_F(CleanGl, ClipScansOutStretchedToTheView) {
    const std::vector<uint32_t> img = check_clip_stretched(r);
    // The presented-image read zooms on the CPU by pixel centres.
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{0, 0, 320, 240, 640, 480});
    r->clt_scanout_select(kKey);
    std::vector<uint32_t> grab(640 * 480);
    ASSERT_TRUE(r->grab_presented_rgba(grab.data(), 640, 480));
    EXPECT_EQ(grab[1 * 640 + 0], img[0]);            // the first column is zoomed too
    EXPECT_EQ(grab[1 * 640 + 1], img[0]);            // (1,1) from clip pixel (0,0)
    EXPECT_EQ(grab[2 * 640 + 2], img[1 * 640 + 1]);  // (2,2) from clip pixel (1,1)
    EXPECT_EQ(grab[479 * 640 + 639], img[239 * 640 + 319]);
    // Two view rows for every three clip rows: each reads the clip row under
    // its centre.
    r->clt_target_scanout_rect(kKey, tessel::CltScanoutRect{0, 0, 640, 480, 640, 320});
    ASSERT_TRUE(r->grab_presented_rgba(grab.data(), 640, 480));
    EXPECT_EQ(grab[1 * 640 + 5], img[2 * 640 + 5]);      // centre 1.5 of 320 rows: clip row 2.25
    EXPECT_EQ(grab[319 * 640 + 5], img[479 * 640 + 5]);  // centre 319.5: clip row 479.25
    r->clt_scanout_select(0);
}

// ---- read-backs ----------------------------------------------------------------

TEST_F(CleanGl, TargetReadBackIsTopRowFirst) {
    std::vector<uint32_t> img(640 * 480, rgba(0, 0, 255, 255));
    for (int x = 0; x < 640; ++x) img[x] = rgba(255, 0, 0, 128);
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    std::vector<uint32_t> px(640 * 480);
    EXPECT_FALSE(r->grab_clt_target_rgba(kKey, px.data(), 640, 479));
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
    EXPECT_EQ(px[5], rgba(255, 0, 0, 128));
    EXPECT_EQ(px[640 + 5], rgba(0, 0, 255, 255));
    // The metadata plane of an uploaded target carries the alpha in green.
    uint32_t meta = 0;
    ASSERT_TRUE(r->grab_clt_target_window_metadata(kKey, &meta, 5, 0, 1, 1));
    EXPECT_EQ(meta, rgba(0, 128, 0, 255));
    // A window is read only when it lies wholly on the target; one reaching
    // past any side is refused.
    const struct { int x, y, w, h; bool ok; } windows[] = {
        {599, 0, 41, 1, true},  {600, 0, 41, 1, false}, {0, 469, 1, 11, true}, {0, 470, 1, 11, false},
        {-1, 0, 1, 1, false},   {0, -1, 1, 1, false},   {-1, -1, 1, 1, false}, {0, 0, 640, 480, true},
    };
    for (const auto& g : windows) {
        EXPECT_EQ(r->grab_clt_target_window_rgba(kKey, px.data(), g.x, g.y, g.w, g.h), g.ok)
            << g.x << "," << g.y << " " << g.w << "x" << g.h;
        EXPECT_EQ(r->grab_clt_target_window_metadata(kKey, px.data(), g.x, g.y, g.w, g.h), g.ok)
            << "metadata " << g.x << "," << g.y << " " << g.w << "x" << g.h;
    }
    // A snapshot keeps the region's top row at texture row 0.
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 0, 0, 64, 32, 32, 16, false);
    ASSERT_NE(snap, 0u);
    EXPECT_EQ(r->cel_record(snap)->w, 32);
    EXPECT_TRUE(r->cel_record(snap)->snapshot);
    EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 0, 0, 64, 32, 0, 16, false), 0u);
    r->cel_free(snap);
}

// A snapshot cel holds its region of the target at 1:1, top row first, from
// the colour or the SSB/alpha plane; a region must lie inside the target and
// may be a single pixel wide or high.
// Snapshots of regions of an uploaded target image on renderer r.
// A 640 x 480 image whose every pixel differs from its neighbours and from
// its mirror across the middle row.
static std::vector<uint32_t> gradient_image() {
    std::vector<uint32_t> img(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) img[y * 640 + x] = rgba(x & 0xFF, y & 0xFF, x >> 8, (x + y) & 0xFF);
    return img;
}

static void check_snapshots(CleanRenderer* r) {
    const std::vector<uint32_t> img = gradient_image();
    r->clt_target_select(kKey);
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    auto texels = [&](unsigned cel) {
        const auto* rec = r->cel_record(cel);
        std::vector<uint32_t> out(static_cast<size_t>(rec->w) * rec->h);
        glBindTexture(GL_TEXTURE_2D, rec->tex);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    };
    struct Case {
        int x, y, w, h;
        bool made;
    } cases[] = {
        {100, 50, 1, 4, true},  {600, 400, 40, 80, true}, {0, 479, 3, 1, true},  {639, 0, 1, 1, true},
        {601, 0, 40, 1, false}, {0, 401, 1, 80, false},   {-1, 0, 2, 2, false}, {0, -1, 2, 2, false},
        {5, 5, 0, 2, false},    {5, 5, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        const unsigned colour = r->clt_snapshot_target_cel(kKey, c.x, c.y, c.w, c.h, std::max(c.w, 1),
                                                           std::max(c.h, 1), false);
        const unsigned ssb = r->clt_snapshot_target_ssb_cel(kKey, c.x, c.y, c.w, c.h, std::max(c.w, 1),
                                                            std::max(c.h, 1));
        if (!c.made) {
            EXPECT_EQ(colour, 0u);
            EXPECT_EQ(ssb, 0u);
            continue;
        }
        ASSERT_NE(colour, 0u);
        ASSERT_NE(ssb, 0u);
        const auto px = texels(colour), meta = texels(ssb);
        ASSERT_EQ(px.size(), static_cast<size_t>(c.w) * c.h);
        for (int j : {0, c.h - 1})
            for (int i : {0, c.w - 1}) {
                const int x = c.x + i, y = c.y + j;
                EXPECT_EQ(px[j * c.w + i], img[y * 640 + x]) << "texel " << i << "," << j;
                EXPECT_EQ(meta[j * c.w + i], rgba(0, (x + y) & 0xFF, 0, 255)) << "texel " << i << "," << j;
            }
        r->cel_free(colour);
        r->cel_free(ssb);
    }
    // A snapshot into an empty cel is refused, whatever the region.
    for (const auto& [ow, oh] : {std::pair{0, 2}, {2, 0}, {-1, 2}}) {
        SCOPED_TRACE("into " + std::to_string(ow) + "x" + std::to_string(oh));
        EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 4, 4, 2, 2, ow, oh, false), 0u);
        EXPECT_EQ(r->clt_snapshot_target_ssb_cel(kKey, 4, 4, 2, 2, ow, oh), 0u);
    }
    // A region taken into a cel twice its size gives each pixel a 2 x 2
    // block of texels, colour and SSB plane alike.
    {
        const unsigned colour = r->clt_snapshot_target_cel(kKey, 600, 400, 3, 2, 6, 4, false);
        const unsigned ssb = r->clt_snapshot_target_ssb_cel(kKey, 600, 400, 3, 2, 6, 4);
        ASSERT_NE(colour, 0u);
        ASSERT_NE(ssb, 0u);
        const auto px = texels(colour), meta = texels(ssb);
        ASSERT_EQ(px.size(), 24u);
        ASSERT_EQ(meta.size(), 24u);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 6; ++i) {
                const int x = 600 + i / 2, y = 400 + j / 2;
                EXPECT_EQ(px[j * 6 + i], img[y * 640 + x]) << "doubled texel " << i << "," << j;
                EXPECT_EQ(meta[j * 6 + i], rgba(0, (x + y) & 0xFF, 0, 255)) << "doubled texel " << i << "," << j;
            }
        r->cel_free(colour);
        r->cel_free(ssb);
    }
    // After all the windows, the whole target still reads back as uploaded.
    std::vector<uint32_t> whole(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, whole.data(), 640, 480));
    EXPECT_TRUE(whole == img) << "first differing pixel "
                              << std::mismatch(whole.begin(), whole.end(), img.begin()).first - whole.begin();
}

// With high-resolution effects a snapshot keeps the region's own pixels
// while the cel takes the size asked for; an empty size is still refused.
TEST(CleanGlHiresEffects, SnapshotCelsTakeTheAskedSize) {
    setenv("M2_HIRES_EFFECTS", "1", 1);
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    unsetenv("M2_HIRES_EFFECTS");
    if (!r) GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    const unsigned cel = r->clt_snapshot_target_cel(kKey, 4, 4, 8, 6, 4, 3, false);
    ASSERT_NE(cel, 0u);
    EXPECT_EQ(r->cel_record(cel)->w, 4);
    EXPECT_EQ(r->cel_record(cel)->h, 3);
    r->cel_free(cel);
    for (const auto& [ow, oh] : {std::pair{0, 2}, {2, 0}}) {
        SCOPED_TRACE("into " + std::to_string(ow) + "x" + std::to_string(oh));
        EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 4, 4, 2, 2, ow, oh, false), 0u);
        EXPECT_EQ(r->clt_snapshot_target_ssb_cel(kKey, 4, 4, 2, 2, ow, oh), 0u);
    }
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A target first selected mid-frame starts as the frame's clear colour,
// to its last pixel.
TEST_F(CleanGl, ATargetMadeMidFrameHoldsTheClearColour) {
    r->frame_begin(0.2f, 0.4f, 0.6f);
    constexpr unsigned kFresh = 0x00270000;
    r->clt_target_select(kFresh);
    std::vector<uint32_t> px(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kFresh, px.data(), 640, 480));
    for (size_t i : {size_t{0}, size_t{640 * 240 + 320}, px.size() - 1})
        EXPECT_EQ(px[i], rgba(51, 102, 153, 255)) << "pixel " << i;
    r->clt_target_select(kKey);
}

TEST_F(CleanGl, SnapshotsHoldTheirRegion) { check_snapshots(r); }

// A snapshot whose framebuffer the driver calls incomplete makes no cel.
TEST_F(CleanGl, ASnapshotIntoAnIncompleteFramebufferMakesNoCel) {
    auto& pool = r->target_pool();
    const auto real_status = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
    const unsigned colour = r->clt_snapshot_target_cel(kKey, 0, 0, 4, 4, 4, 4, false);
    const unsigned ssb = r->clt_snapshot_target_ssb_cel(kKey, 0, 0, 4, 4, 4, 4);
    pool.gl.CheckFramebufferStatus = real_status;
    EXPECT_EQ(colour, 0u);
    EXPECT_EQ(ssb, 0u);
    pool.bind_active();
}

// With multisampled targets a snapshot reads the resolved region, the same
// pixels to its first and last row and column; two samples, the fewest, are
// resolved as four are.
TEST(CleanGlMultisampled, SnapshotsHoldTheirRegion) {
    for (const char* samples : {"2", "4"}) {
        SCOPED_TRACE(samples);
        setenv("M2_ANTIALIASING", samples, 1);
        SDL_Window* window = nullptr;
        CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
        unsetenv("M2_ANTIALIASING");
        if (!r || r->msaa_samples() != std::atoi(samples)) {
            tessel::test::close_gl_renderer(window, r);
            GTEST_SKIP() << "no multisampled OpenGL 3.3 targets: " << SDL_GetError();
        }
        r->frame_begin(0, 0, 0);
        check_snapshots(r);
        r->frame_present();
        // Once a whole-target read has made the resolve buffer, the first
        // snapshot of a fresh renderer resolves through it as well.
        tessel::test::close_gl_renderer(window, r);
        setenv("M2_ANTIALIASING", samples, 1);
        r = tessel::test::open_gl_renderer<CleanRenderer>(window);
        unsetenv("M2_ANTIALIASING");
        ASSERT_NE(r, nullptr);
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        std::vector<uint32_t> px(640 * 480);
        ASSERT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
        ASSERT_NE(r->target_pool().resolve_fbo, 0u);
        check_snapshots(r);
        r->frame_present();
        tessel::test::close_gl_renderer(window, r);
    }
}

namespace {

// A renderer of two-sample targets, or null (and the window closed) where
// the device has none.
CleanRenderer* open_two_sample_renderer(SDL_Window*& window) {
    setenv("M2_ANTIALIASING", "2", 1);
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    unsetenv("M2_ANTIALIASING");
    if (r && r->msaa_samples() == 2) return r;
    tessel::test::close_gl_renderer(window, r);
    return nullptr;
}

GLenum incomplete_status(GLenum) { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; }

// The most samples a renderbuffer of this device may take, 0 without a context.
GLint device_max_samples() {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    GLint max_samples = 0;
    if (r) glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    tessel::test::close_gl_renderer(window, r);
    return max_samples;
}

}  // namespace

// On a device with multisampled renderbuffers, anti-aliasing starts up with
// the samples asked for, and its targets take draws that read back resolved.
TEST(CleanGlMultisampled, StartsUpWhereTheDeviceHasSamples) {
    if (device_max_samples() < 2) GTEST_SKIP() << "no multisampled renderbuffers";
    SDL_Window* window = nullptr;
    CleanRenderer* r = open_two_sample_renderer(window);
    ASSERT_NE(r, nullptr) << "two samples on a device that has them";
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->fill_rect(10, 20, 4, 4, 1, 0, 0, 1);
    std::vector<uint32_t> px(640 * 480);
    EXPECT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
    EXPECT_EQ(px[21 * 640 + 11], rgba(255, 0, 0, 255));
    EXPECT_EQ(px[21 * 640 + 14], rgba(0, 0, 0, 255));
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A multisampled window read holds the target's pixels from the window's top
// row down, each at its place, up to the whole target.
TEST(CleanGlMultisampled, WindowReadsHoldTheTargetTopRowFirst) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = open_two_sample_renderer(window);
    if (!r) GTEST_SKIP() << "no multisampled OpenGL 3.3 targets: " << SDL_GetError();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    const std::vector<uint32_t> img = gradient_image();
    r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
    struct Case {
        int x, y, w, h;
    } cases[] = {{100, 50, 1, 4}, {600, 400, 40, 80}, {0, 479, 3, 1}, {5, 0, 7, 3}, {0, 0, 640, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        std::vector<uint32_t> px(static_cast<size_t>(c.w) * c.h);
        ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px.data(), c.x, c.y, c.w, c.h));
        int wrong = 0;
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i)
                if (px[static_cast<size_t>(j) * c.w + i] != img[(c.y + j) * 640 + c.x + i] && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << i << "," << j;
        EXPECT_EQ(wrong, 0);
    }
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A multisampled target is resolved before its clip is stretched to the view.
TEST(CleanGlMultisampled, ClipScansOutStretchedFromTheResolvedTarget) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = open_two_sample_renderer(window);
    if (!r) GTEST_SKIP() << "no multisampled OpenGL 3.3 targets: " << SDL_GetError();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    check_clip_stretched(r, kKey + 0x100000);
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A resize releases the targets and every buffer made for reads and
// snapshots: back at the first size, window reads of the size read before
// and snapshots hold the new target's pixels, single-sampled or not.
TEST(CleanGlMultisampled, ReadsAndSnapshotsHoldTheTargetAfterAResizeAndBack) {
    for (const char* samples : {"1", "2"}) {
        SCOPED_TRACE(samples);
        SDL_Window* window = nullptr;
        CleanRenderer* r = nullptr;
        if (samples[0] == '2') {
            r = open_two_sample_renderer(window);
            if (!r) GTEST_SKIP() << "no multisampled OpenGL 3.3 targets: " << SDL_GetError();
        } else {
            r = tessel::test::open_gl_renderer<CleanRenderer>(window);
            if (!r) {
                tessel::test::close_gl_renderer(window, r);
                GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
            }
        }
        const std::vector<uint32_t> img = gradient_image();
        uint32_t px[4] = {};
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "before the resize" : "after it");
            r->frame_begin(0, 0, 0);
            r->clt_target_select(kKey);
            r->clt_target_upload_rgba(kKey, img.data(), 640, 480);
            ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px, 5, 3, 2, 2));
            EXPECT_EQ(px[0], img[3 * 640 + 5]);
            EXPECT_EQ(px[3], img[4 * 640 + 6]);
            check_snapshots(r);
            r->frame_present();
            if (round == 0) {
                SDL_SetWindowSize(window, 800, 480);
                SDL_SyncWindow(window);
                r->frame_begin(0, 0, 0);
                r->frame_present();
                SDL_SetWindowSize(window, 640, 480);
                SDL_SyncWindow(window);
            }
        }
        tessel::test::close_gl_renderer(window, r);
    }
}

// A multisampled window read whose flip buffer cannot be made is refused and
// leaves both framebuffer bindings as it found them, so the draws after it
// still land in the active target. A whole-target read that GL refuses (the
// pool taken for single-sampled reads the multisampled target directly)
// reports the failure too.
TEST(CleanGlMultisampled, ARefusedWindowReadKeepsTheBoundFramebuffers) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = open_two_sample_renderer(window);
    if (!r) GTEST_SKIP() << "no multisampled OpenGL 3.3 targets: " << SDL_GetError();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    uint32_t px[4] = {};
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px, 0, 0, 2, 2)) << "the resolve buffer is made here";
    GLint read_before = 0, draw_before = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_before);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_before);
    ASSERT_NE(draw_before, 0);
    auto& pool = r->target_pool();
    const auto real_status = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = incomplete_status;
    EXPECT_FALSE(r->grab_clt_target_window_rgba(kKey, px, 0, 0, 3, 1)) << "a window of a new size";
    pool.gl.CheckFramebufferStatus = real_status;
    GLint read_after = 0, draw_after = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_after);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_after);
    EXPECT_EQ(read_after, read_before);
    EXPECT_EQ(draw_after, draw_before);
    pool.samples = 1;
    std::vector<uint32_t> whole(640 * 480);
    EXPECT_FALSE(pool.read(kKey, whole.data(), 640, 480));
    pool.samples = 2;
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}


// A renderer whose texture names are tallied as GL makes and deletes them.
struct TextureTally : CleanRenderer {
    static inline decltype(&::glGenTextures) real_gen = nullptr;
    static inline decltype(&::glDeleteTextures) real_delete = nullptr;
    static inline std::set<GLuint> live;
    static void gen(GLsizei n, GLuint* names) {
        real_gen(n, names);
        for (GLsizei i = 0; i < n; ++i) live.insert(names[i]);
    }
    static inline GLsizei most_deleted = 0;  // the most names one call deleted
    static void del(GLsizei n, const GLuint* names) {
        most_deleted = std::max(most_deleted, n);
        for (GLsizei i = 0; i < n; ++i) live.erase(names[i]);
        real_delete(n, names);
    }
    // Without names every texture GL makes is name 0.
    void names(bool on) {
        gl.GenTextures = on ? gen : [](GLsizei n, GLuint* out) { std::fill(out, out + n, 0u); };
    }
    // No texture entry point loaded at all.
    void no_generator() { gl.GenTextures = nullptr; }
    // The next `calls` requests for names get name 0, later ones real names
    // (call tally() first).
    static inline int zero_calls = 0;
    static void gen_after_zeros(GLsizei n, GLuint* names) {
        if (zero_calls > 0) {
            --zero_calls;
            std::fill(names, names + n, 0u);
            return;
        }
        gen(n, names);
    }
    void first_names_zero(int calls) {
        zero_calls = calls;
        gl.GenTextures = gen_after_zeros;
    }
    void tally() {
        real_gen = gl.GenTextures;
        real_delete = gl.DeleteTextures;
        gl.GenTextures = gen;
        gl.DeleteTextures = del;
        live.clear();
    }
};

// A refused snapshot keeps no texture, whatever refused it (also no texture
// or framebuffer name to be had, or no texture entry point), and a freed
// snapshot's texture is deleted rather than kept for reuse; a freed upload is
// kept and serves the same upload again, and a target upload keeps no cel.
TEST(CleanGlTextures, RefusedAndFreedSnapshotsKeepNoTexture) {
    SDL_Window* window = nullptr;
    TextureTally* r = tessel::test::open_gl_renderer<TextureTally>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->tally();
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    const struct {
        unsigned key;
        int x, y, w, h;
    } refused[] = {{0x00230000, 0, 0, 4, 4}, {kKey, 637, 0, 4, 4}, {kKey, 0, 477, 4, 4},
                   {kKey, -1, 0, 4, 4},      {kKey, 0, 0, 0, 4}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w));
        EXPECT_EQ(r->clt_snapshot_target_cel(c.key, c.x, c.y, c.w, c.h, 4, 4, false), 0u);
        EXPECT_EQ(r->clt_snapshot_target_ssb_cel(c.key, c.x, c.y, c.w, c.h, 4, 4), 0u);
        EXPECT_TRUE(TextureTally::live.empty()) << TextureTally::live.size() << " textures left";
    }
    // No texture name, or no framebuffer name to copy through, to be had: no
    // snapshot.
    r->names(false);
    EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 0, 0, 4, 4, 4, 4, false), 0u);
    r->no_generator();
    EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 0, 0, 4, 4, 4, 4, false), 0u);
    r->names(true);
    auto& pool = r->target_pool();
    ASSERT_EQ(pool.snapshot_fbo, 0u);
    const auto real_gen_fbo = pool.gl.GenFramebuffers;
    pool.gl.GenFramebuffers = [](GLsizei n, GLuint* out) { std::fill(out, out + n, 0u); };
    EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 0, 0, 4, 4, 4, 4, false), 0u);
    pool.gl.GenFramebuffers = real_gen_fbo;
    EXPECT_TRUE(TextureTally::live.empty());
    // A snapshot framebuffer GL will not complete copies nothing.
    const auto real_status = pool.gl.CheckFramebufferStatus;
    pool.gl.CheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; };
    EXPECT_EQ(r->clt_snapshot_target_cel(kKey, 0, 0, 4, 4, 4, 4, false), 0u);
    EXPECT_EQ(r->clt_snapshot_target_ssb_cel(kKey, 0, 0, 4, 4, 4, 4), 0u);
    pool.gl.CheckFramebufferStatus = real_status;
    EXPECT_NE(pool.snapshot_fbo, 0u);
    EXPECT_TRUE(TextureTally::live.empty()) << TextureTally::live.size() << " textures left";
    EXPECT_EQ(TextureTally::most_deleted, 1) << "each refusal deletes its one texture";
    const unsigned snap = r->clt_snapshot_target_cel(kKey, 636, 476, 4, 4, 4, 4, false);
    ASSERT_NE(snap, 0u);
    EXPECT_EQ(TextureTally::live.size(), 1u);
    r->cel_free(snap);
    EXPECT_TRUE(TextureTally::live.empty());
    const uint32_t texels[4] = {1, 2, 3, 4};
    const unsigned cel = r->cel_upload_rgba(2, 2, texels);
    ASSERT_NE(cel, 0u);
    r->cel_free(cel);
    EXPECT_EQ(TextureTally::live.size(), 1u) << "a freed upload is kept";
    const unsigned again = r->cel_upload_rgba(2, 2, texels);
    EXPECT_EQ(TextureTally::live.size(), 1u) << "and serves the same upload";
    r->cel_free(again);
    // A target upload keeps none of the cels it draws through: the same
    // upload again makes no new texture.
    const std::vector<uint32_t> green(640 * 480, rgba(0, 255, 0, 255));
    r->clt_target_upload_rgba(kKey, green.data(), 640, 480);
    const size_t kept = TextureTally::live.size();
    r->clt_target_upload_rgba(kKey, green.data(), 640, 480);
    EXPECT_EQ(TextureTally::live.size(), kept) << "a second target upload";
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// With frame timing on, shutting down prints one line of the released-texture
// cache: hits, misses, and the entries and bytes parked at that moment (a cel
// still held is not parked). Nothing is printed with frame timing off.
template <class R>
static void check_cache_report(const char* tag) {
    SCOPED_TRACE(tag);
    for (bool timing : {true, false}) {
        SDL_Window* window = nullptr;
        R* r = tessel::test::open_gl_renderer<R>(window);
        if (!r) {
            tessel::test::close_gl_renderer(window, r);
            GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
        }
        const uint32_t a[4] = {1, 2, 3, 4}, b[3] = {5, 6, 7}, c[1] = {8};
        r->cel_free(r->cel_upload_rgba(2, 2, a));
        const unsigned held = r->cel_upload_rgba(2, 2, a);
        r->cel_free(r->cel_upload_rgba(3, 1, b));
        r->cel_free(r->cel_upload_rgba(1, 1, c));
        ASSERT_NE(held, 0u);
        if (timing)
            setenv("M2_FRAME_TIMING", "1", 1);
        else
            unsetenv("M2_FRAME_TIMING");
        ::testing::internal::CaptureStderr();
        r->shutdown();
        const std::string err = ::testing::internal::GetCapturedStderr();
        unsetenv("M2_FRAME_TIMING");
        delete r;
        r = nullptr;
        tessel::test::close_gl_renderer(window, r);
        EXPECT_EQ(err, timing ? "[texture-cache] backend=" + std::string(tag) +
                                    " hits=1 misses=3 resident=2 bytes=16\n"
                              : "");
    }
}

TEST(CleanGlTextures, ShutdownReportsTheCacheWithFrameTiming) {
    check_cache_report<CleanRenderer>("clean");
    check_cache_report<tessel::GlBackend>("gl");
}

// ---- textures ------------------------------------------------------------------

TEST_F(CleanGl, ReuploadAfterFreeIsACacheHitWithoutTransfer) {
    std::vector<uint32_t> px(32 * 16);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint32_t>(i * 7919u) | 0xFF000000u;
    const uint64_t hits = r->texture_cache_hits(), uploads = r->pixel_uploads();
    const unsigned a = r->cel_upload_rgba_ex(32, 16, px.data(), false, true);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(r->pixel_uploads(), uploads + 1);
    r->cel_free(a);
    const unsigned b = r->cel_upload_rgba_ex(32, 16, px.data(), false, true);
    EXPECT_EQ(b, a);  // ids come back last in, first out
    EXPECT_EQ(r->texture_cache_hits(), hits + 1);
    EXPECT_EQ(r->pixel_uploads(), uploads + 1);
    r->cel_free(b);
    // Different sampling flags are a different key.
    const unsigned c = r->cel_upload_rgba_ex(32, 16, px.data(), false, false);
    EXPECT_EQ(r->pixel_uploads(), uploads + 2);
    r->cel_free(c);
    EXPECT_EQ(r->cel_upload_rgba(0, 4, px.data()), 0u);
    EXPECT_EQ(r->cel_upload_rgba(4, 4, nullptr), 0u);
}

// A cel served from the released-texture cache samples as a fresh upload
// does: nearest and clamped, whatever filter and wrap its last draw set. A
// 2x1 red|blue cel blitted 8 wide shows hard halves with pure end pixels.
TEST_F(CleanGl, ACachedCelForgetsTheSamplingOfItsLastDraw) {
    const uint32_t red = rgba(255, 0, 0, 255), blue = rgba(0, 0, 255, 255);
    const uint32_t two[2] = {red, blue};
    const unsigned a = r->cel_upload_rgba(2, 1, two);
    ASSERT_NE(a, 0u);
    CltTextureSampling s;
    s.filter0 = s.filter2 = 1;
    s.width_covers_u_size = s.height_covers_v_size = 1;
    auto v = quad(0, 100, 8, 1, 1, 1, 1, 1);
    r->clt_draw(v.data(), 4, true, true, a, 640, 480, false, {}, {}, s, {}, false);
    uint32_t drawn[8];
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, drawn, 0, 100, 8, 1));
    EXPECT_NE(drawn[0], red) << "a linear repeating draw blends the wrapped blue into the first pixel";
    r->cel_free(a);
    const uint64_t hits = r->texture_cache_hits();
    const unsigned b = r->cel_upload_rgba(2, 1, two);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(r->texture_cache_hits(), hits + 1);
    r->cel_blit(b, 0, 0, 8, 1, 1, 1, 1, 1);
    uint32_t px[8];
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px, 0, 0, 8, 1));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], i < 4 ? red : blue) << "pixel " << i;
    r->cel_free(b);
}

// A cel served from the cache is set to nearest minification as uploaded,
// and its record says so: the draw of its previous life made again, an
// 8x1 red|blue cel minified to 4 pixels, blends each pair again.
TEST_F(CleanGl, ACachedCelIsMinifiedLinearlyAgainWhenADrawAsksForIt) {
    const uint32_t red = rgba(255, 0, 0, 255), blue = rgba(0, 0, 255, 255);
    const uint32_t eight[8] = {red, blue, red, blue, red, blue, red, blue};
    CltTextureSampling s;
    s.filter0 = s.filter2 = 1;
    const auto v = quad(0, 120, 4, 1, 1, 1, 1, 1);
    uint32_t first[4], again[4];
    const unsigned a = r->cel_upload_rgba(8, 1, eight);
    ASSERT_NE(a, 0u);
    r->clt_draw(v.data(), 4, true, true, a, 640, 480, false, {}, {}, s, {}, false);
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, first, 0, 120, 4, 1));
    EXPECT_NE(first[1], red);
    EXPECT_NE(first[1], blue);
    r->cel_free(a);
    const uint64_t hits = r->texture_cache_hits();
    const unsigned b = r->cel_upload_rgba(8, 1, eight);
    ASSERT_EQ(r->texture_cache_hits(), hits + 1);
    r->clt_draw(v.data(), 4, true, true, b, 640, 480, false, {}, {}, s, {}, false);
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, again, 0, 120, 4, 1));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(again[i], first[i]) << "pixel " << i;
    r->cel_free(b);
}

// A cel served from the cache is clamped as uploaded, and its record says
// so: a later draw asking to repeat u after a repeating draw of its previous
// life repeats it. A 2x1 red|blue cel drawn 8 wide over u 0..2 shows the
// pair twice.
TEST_F(CleanGl, ACachedCelRepeatsAgainWhenADrawAsksForIt) {
    const uint32_t red = rgba(255, 0, 0, 255), blue = rgba(0, 0, 255, 255);
    const uint32_t two[2] = {red, blue};
    CltTextureSampling s;
    s.width_covers_u_size = 1;
    auto v = quad(0, 100, 8, 1, 1, 1, 1, 1);
    for (auto& p : v) p.u *= 2;
    const unsigned a = r->cel_upload_rgba_ex(2, 1, two, false, false);
    ASSERT_NE(a, 0u);
    r->clt_draw(v.data(), 4, true, true, a, 640, 480, false, {}, {}, s, {}, false);
    r->cel_free(a);
    const uint64_t hits = r->texture_cache_hits();
    const unsigned b = r->cel_upload_rgba_ex(2, 1, two, false, false);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(r->texture_cache_hits(), hits + 1);
    EXPECT_EQ(r->cel_record(b)->wrap_s, static_cast<uint32_t>(GL_CLAMP_TO_EDGE));
    r->clt_draw(v.data(), 4, true, true, b, 640, 480, false, {}, {}, s, {}, false);
    uint32_t px[8];
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, px, 0, 100, 8, 1));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(px[i], (i & 2) ? blue : red) << "pixel " << i;
    r->cel_free(b);
}

// A mipmapped cel served from the cache has its whole chain again: a draw
// that limited it to its base level (a command-list draw without levels)
// leaves no limit on the texture a later upload of the same image gets.
TEST_F(CleanGl, ACachedMipmappedCelForgetsTheLevelLimitOfItsLastDraw) {
    std::vector<uint32_t> px(16 * 16, rgba(10, 200, 30, 255));
    const unsigned a = r->cel_upload_rgba_ex(16, 16, px.data(), true, false);
    ASSERT_NE(a, 0u);
    CltTextureSampling s;
    auto v = quad(0, 100, 8, 8, 1, 1, 1, 1);
    r->clt_draw(v.data(), 4, true, true, a, 640, 480, false, {}, {}, s, {}, false);
    auto max_level = [&](unsigned cel) {
        GLint level = -7;
        glBindTexture(GL_TEXTURE_2D, r->cel_record(cel)->tex);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &level);
        return level;
    };
    ASSERT_EQ(max_level(a), 0) << "the draw limits the cel to its base level";
    ASSERT_EQ(r->cel_record(a)->max_level, 0);
    r->cel_free(a);
    const uint64_t hits = r->texture_cache_hits();
    const unsigned b = r->cel_upload_rgba_ex(16, 16, px.data(), true, false);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(r->texture_cache_hits(), hits + 1);
    EXPECT_EQ(max_level(b), 1000) << "as a fresh texture has";
    // Its record holds no limit either, as a fresh cel's does.
    EXPECT_EQ(r->cel_record(b)->max_level, -1);
    r->cel_free(b);
}

// A released LOD chain serves a later upload only when every level matches:
// two chains differing in their first authored level alone are different
// cache keys, the same chain again is a hit.
// A chain of one valid level is sampled trilinearly (magnified linearly),
// clamped at its edges unless it repeats: the record and GL's own
// parameters agree, and a cache hit sets them again.
TEST_F(CleanGl, LodChainTextureSamplesTrilinearlyWithItsWrap) {
    std::vector<uint32_t> l0(4 * 4, 0xFF3366CCu), l1(2 * 2, 0xFF224488u);
    const tessel::CelLodLevel level{2, 2, l1.data()};
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeat" : "clamp");
        const GLint wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        const uint64_t misses = r->texture_cache_misses();
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "fresh" : "from the cache");
            const unsigned cel = r->cel_upload_rgba_lod_chain(4, 4, l0.data(), &level, 1, true, repeat, 0, 0);
            ASSERT_NE(cel, 0u);
            const auto* rec = r->cel_record(cel);
            ASSERT_NE(rec, nullptr);
            EXPECT_NE(rec->chain_hash, 0u);
            EXPECT_EQ(rec->min_filter, static_cast<uint32_t>(GL_LINEAR_MIPMAP_LINEAR));
            EXPECT_EQ(rec->mag_filter, static_cast<uint32_t>(GL_LINEAR));
            EXPECT_EQ(rec->wrap_s, static_cast<uint32_t>(wrap));
            EXPECT_EQ(rec->wrap_t, static_cast<uint32_t>(wrap));
            glBindTexture(GL_TEXTURE_2D, rec->tex);
            GLint got[4] = {};
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &got[0]);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &got[1]);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &got[2]);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &got[3]);
            EXPECT_EQ(got[0], GL_LINEAR_MIPMAP_LINEAR);
            EXPECT_EQ(got[1], GL_LINEAR);
            EXPECT_EQ(got[2], wrap);
            EXPECT_EQ(got[3], wrap);
            // Level 1 holds the authored texels.
            uint32_t lvl1[4] = {};
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_2D, 1, GL_RGBA, GL_UNSIGNED_BYTE, lvl1);
            EXPECT_EQ(lvl1[3], l1[3]);
            r->cel_free(cel);
        }
        EXPECT_EQ(r->texture_cache_misses(), misses + 1);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

TEST_F(CleanGl, LodChainsDifferingInOneLevelAreDifferentCacheKeys) {
    std::vector<uint32_t> l0(64 * 32, 0xFF0000FFu), green(32 * 16, 0xFF00FF00u), blue(32 * 16, 0xFFFF0000u),
        l2(16 * 8, 0xFFFFFFFFu);
    const tessel::CelLodLevel a_levels[2] = {{32, 16, green.data()}, {16, 8, l2.data()}};
    const tessel::CelLodLevel b_levels[2] = {{32, 16, blue.data()}, {16, 8, l2.data()}};
    const uint64_t hits = r->texture_cache_hits();
    const unsigned a = r->cel_upload_rgba_lod_chain(64, 32, l0.data(), a_levels, 2, true, false, 0, 0);
    ASSERT_NE(a, 0u);
    r->cel_free(a);
    const uint64_t uploads = r->pixel_uploads();
    const unsigned b = r->cel_upload_rgba_lod_chain(64, 32, l0.data(), b_levels, 2, true, false, 0, 0);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(r->texture_cache_hits(), hits) << "another first level is another texture";
    EXPECT_GT(r->pixel_uploads(), uploads);
    r->cel_free(b);
    const unsigned again = r->cel_upload_rgba_lod_chain(64, 32, l0.data(), a_levels, 2, true, false, 0, 0);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(r->texture_cache_hits(), hits + 1);
    r->cel_free(again);
    // Without a hash given, the key holds the base image's content: another
    // base image over the same levels is another texture, and shows its own
    // pixels at level 0.
    std::vector<uint32_t> other(64 * 32, 0xFF00FFFFu);
    const unsigned c = r->cel_upload_rgba_lod_chain(64, 32, other.data(), a_levels, 2, true, false, 0, 0);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(r->texture_cache_hits(), hits + 1) << "another base image is another texture";
    EXPECT_EQ(r->cel_record(c)->hash, tessel::cel_content_hash(other.data(), other.size() * 4));
    r->cel_blit(c, 0, 0, 64, 32, 1, 1, 1, 1);
    uint32_t px = 0;
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 0, 0, 1, 1));
    EXPECT_EQ(px, other[0]);
    r->cel_free(c);
}

// A chain given without its hash is keyed by the same hash the material
// cache gives with its chains: FNV-1a over each level's bytes, then its
// width and height bytes plus 0x9E. So the same chain given with that hash
// takes the parked texture, and chains whose levels differ only in the
// size bytes are different keys.
TEST_F(CleanGl, LodChainHashIsTheMaterialCachesKey) {
    auto material_hash = [](const tessel::CelLodLevel* levels, int n) {
        uint64_t h = tessel::kFnv64Basis;
        for (int i = 0; i < n; ++i) {
            h = tessel::fnv1a64(levels[i].rgba, static_cast<size_t>(levels[i].width) * levels[i].height * 4, h);
            h = tessel::fnv1a64_mix(h, static_cast<uint8_t>(static_cast<uint8_t>(levels[i].width) + 0x9E));
            h = tessel::fnv1a64_mix(h, static_cast<uint8_t>(static_cast<uint8_t>(levels[i].height) + 0x9E));
        }
        return h;
    };
    std::vector<uint32_t> l0(8 * 4, 0xFF0000FFu), l1(4 * 2, 0xFF00FF00u), l2(2 * 1, 0xFFFF0000u);
    const tessel::CelLodLevel levels[2] = {{4, 2, l1.data()}, {2, 1, l2.data()}};
    const unsigned a = r->cel_upload_rgba_lod_chain(8, 4, l0.data(), levels, 2, true, false, 0, 0);
    ASSERT_NE(r->cel_record(a), nullptr);
    const uint64_t want = material_hash(levels, 2);
    EXPECT_EQ(r->cel_record(a)->chain_hash, want);
    r->cel_free(a);
    const uint64_t hits = r->texture_cache_hits();
    const unsigned b = r->cel_upload_rgba_lod_chain(8, 4, l0.data(), levels, 2, true, false, 0, want);
    EXPECT_EQ(r->texture_cache_hits(), hits + 1) << "the same chain with its hash given";
    r->cel_free(b);
    // The same texel bytes as an 8 x 2 base over 4 x 1 and 2 x 1: only the
    // first level's height differs, and so does the key.
    const tessel::CelLodLevel flat[2] = {{4, 1, l1.data()}, {2, 1, l2.data()}};
    const unsigned c = r->cel_upload_rgba_lod_chain(8, 2, l0.data(), flat, 2, true, false, 0, 0);
    ASSERT_NE(r->cel_record(c), nullptr);
    EXPECT_EQ(r->cel_record(c)->chain_hash, material_hash(flat, 2));
    EXPECT_NE(r->cel_record(c)->chain_hash, want);
    r->cel_free(c);
}

TEST_F(CleanGl, BadThirdLodLevelTakesLevelsFromTheTail) {
    std::vector<uint32_t> l0(64 * 32, 0xFF0000FFu), l1(32 * 16, 0xFF00FF00u), l2(16 * 8, 0xFFFF0000u),
        bad(7 * 3, 0xFFFFFFFFu);
    const tessel::CelLodLevel levels[3] = {{32, 16, l1.data()}, {16, 8, l2.data()}, {7, 3, bad.data()}};
    const uint64_t uploads = r->pixel_uploads();
    const unsigned cel = r->cel_upload_rgba_lod_chain(64, 32, l0.data(), levels, 3, true, false, 0, 0x1234);
    ASSERT_NE(cel, 0u);
    // Level 0, two authored levels, and 8x4, 4x2, 2x1, 1x1 generated.
    EXPECT_EQ(r->pixel_uploads(), uploads + 7);
    const auto* rec = r->cel_record(cel);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->mipmapped);
    EXPECT_NE(rec->chain_hash, 0x1234u);  // recomputed over the two valid levels
    // Sampling the smallest levels shows the 16x8 level's colour: blue.
    auto v = quad(0, 0, 2, 2, 1, 1, 1, 1);
    for (auto& p : v) { p.u *= 64; p.v *= 32; }
    CltTextureSampling s;
    s.filter0 = 1;
    s.filter1 = 1;
    s.filter2 = 1;
    s.address_mode = 6;  // lod levels
    r->clt_draw(v.data(), 4, true, true, cel, 640, 480, false, {}, {}, s, {}, false);
    uint32_t px = 0;
    ASSERT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 0, 0, 1, 1));
    EXPECT_EQ(ch(px, 2), 255);
    EXPECT_EQ(ch(px, 0), 0);
    r->cel_free(cel);
    // A wrong first level falls back to a single image with GL mips.
    const tessel::CelLodLevel wrong[1] = {{31, 16, l1.data()}};
    const unsigned single = r->cel_upload_rgba_lod_chain(64, 32, l0.data(), wrong, 1, true, false, 0, 0);
    ASSERT_NE(single, 0u);
    EXPECT_EQ(r->cel_record(single)->chain_hash, 0u);
    r->cel_free(single);
    // Without a base image there is no texture, even with a hash and valid
    // levels given.
    EXPECT_EQ(r->cel_upload_rgba_lod_chain(64, 32, nullptr, levels, 2, true, false, 0x77, 0), 0u);
}

TEST_F(CleanGl, ReplacementPackServesItsImageForTheKey) {
    const fs::path dir = fs::temp_directory_path() / "tessel_clean_gl_pack";
    fs::remove_all(dir);
    fs::create_directories(dir / "hi res");
    std::vector<uint32_t> hi(128 * 64, 0xFF00FF00u);
    ASSERT_TRUE(stbi_write_png((dir / "hi res" / "t.png").string().c_str(), 128, 64, 4, hi.data(), 128 * 4));
    const uint32_t guest[2] = {0xFF123456u, 0xFF654321u};
    const uint64_t hash = tessel::cel_content_hash(guest, sizeof guest);
    char row[128];
    std::snprintf(row, sizeof row, "2 1 %#llx \"hi res/t.png\"\n", static_cast<unsigned long long>(hash));
    std::ofstream(dir / "m.txt") << row;
    ::testing::internal::CaptureStderr();
    r->texture_replacements().load((dir / "m.txt").string().c_str());
    const unsigned cel = r->cel_upload_rgba(2, 1, guest);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(cel, 0u);
    const auto* rec = r->cel_record(cel);
    EXPECT_TRUE(rec->replaced) << err;
    EXPECT_EQ(rec->source_w, 2);
    EXPECT_EQ(rec->source_h, 1);
    EXPECT_EQ(rec->w, 128);
    EXPECT_EQ(rec->h, 64);
    EXPECT_NE(err.find("replacement=128x64"), std::string::npos) << err;
    r->cel_free(cel);
    // The pack serves the key for an upload with a level chain too, as a
    // mipmapped texture of its own size.
    const uint32_t level_texel = 0xFF000000u;
    const tessel::CelLodLevel level{1, 1, &level_texel};
    const unsigned chained = r->cel_upload_rgba_lod_chain(2, 1, guest, &level, 1, true, false, 0, 0);
    ASSERT_NE(chained, 0u);
    const auto* chained_rec = r->cel_record(chained);
    EXPECT_TRUE(chained_rec->replaced);
    EXPECT_TRUE(chained_rec->mipmapped);
    EXPECT_EQ(chained_rec->w, 128);
    EXPECT_EQ(chained_rec->h, 64);
    r->cel_free(chained);
    fs::remove_all(dir);
}

// A replacement GL gives no texture name for is not entered: the upload
// falls back to the guest's own image, and the pack serves the key again,
// its image in a texture of its own, once names are to be had.
TEST(CleanGlTextures, ReplacementWithoutATextureNameFallsBackToTheGuestImage) {
    SDL_Window* window = nullptr;
    TextureTally* r = tessel::test::open_gl_renderer<TextureTally>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    const fs::path dir = fs::temp_directory_path() / "tessel_clean_gl_noname";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<uint32_t> hi(8 * 4, 0xFF00FF00u);
    ASSERT_TRUE(stbi_write_png((dir / "t.png").string().c_str(), 8, 4, 4, hi.data(), 8 * 4));
    const uint32_t guest[2] = {0xFF123456u, 0xFF654321u};
    char row[128];
    std::snprintf(row, sizeof row, "2 1 %#llx \"t.png\"\n",
                  static_cast<unsigned long long>(tessel::cel_content_hash(guest, sizeof guest)));
    std::ofstream(dir / "m.txt") << row;
    ::testing::internal::CaptureStderr();
    r->texture_replacements().load((dir / "m.txt").string().c_str());
    ::testing::internal::GetCapturedStderr();
    r->tally();
    r->first_names_zero(1);
    r->frame_begin(0, 0, 0);
    const unsigned cel = r->cel_upload_rgba(2, 1, guest);
    ASSERT_NE(cel, 0u);
    const auto* rec = r->cel_record(cel);
    EXPECT_FALSE(rec->replaced);
    EXPECT_EQ(rec->w, 2);
    EXPECT_EQ(rec->h, 1);
    ASSERT_NE(rec->tex, 0u);
    uint32_t got[2] = {};
    glBindTexture(GL_TEXTURE_2D, rec->tex);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got);
    EXPECT_EQ(got[0], guest[0]);
    EXPECT_EQ(got[1], guest[1]);
    EXPECT_EQ(TextureTally::live.size(), 1u);
    r->cel_free(cel);
    const unsigned again = r->cel_upload_rgba(2, 1, guest);
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(r->cel_record(again)->replaced);
    EXPECT_EQ(r->cel_record(again)->w, 8);
    // The replacement's own texture holds the pack's image.
    std::vector<uint32_t> texels(8 * 4, 0);
    glBindTexture(GL_TEXTURE_2D, r->cel_record(again)->tex);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(texels, hi);
    r->cel_free(again);
    glBindTexture(GL_TEXTURE_2D, 0);
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
    fs::remove_all(dir);
}

// ---- depth passes ---------------------------------------------------------------

// Depth test and write over the whole 640 x 480 window, passing GEQUAL and
// writing GREATER.
CltDepth greater_equal_depth() {
    CltDepth d;
    d.z_test = 1;
    d.z_write = 1;
    d.z_window_x1 = 640;
    d.z_window_y1 = 480;
    d.z_control = 0x07;
    return d;
}

TEST_F(CleanGl, BatchedDepthFunctionsDrawAStripOnce) {
    std::vector<CltVertex> strip(300);
    for (int i = 0; i < 300; ++i) {
        CltVertex& v = strip[i];
        v.x = static_cast<float>((i / 2) * 4);
        v.y = (i & 1) ? 40.0f : 10.0f;
        v.r = v.g = v.b = v.a = 1;
        v.q = 1;
        v.w = 0.5f;
    }
    CltDepth d = greater_equal_depth();
    uint64_t before = r->draw_calls();
    r->clt_draw(strip.data(), 300, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    EXPECT_EQ(r->draw_calls() - before, 1u);
    d.z_control = 0x3A;  // pass LESS, write ALWAYS
    before = r->draw_calls();
    r->clt_draw(strip.data(), 300, true, false, 0, 640, 480, false, {}, d, {}, {}, false);
    EXPECT_EQ(r->draw_calls() - before, 596u);
    // Out-of-range counts draw nothing.
    before = r->draw_calls();
    r->clt_draw(strip.data(), 2, true, false, 0, 640, 480, false, {}, {}, {}, {}, false);
    EXPECT_EQ(r->draw_calls(), before);
}


TEST_F(CleanGl, FrameStartClearsDepthToFarWhateverTheGuestCleared) {
    // The guest clears depth to the nearest value once; the next frame's
    // depth is far again, so a depth-tested quad at 0.5 draws.
    r->clt_clear_z(0xFFFFFFFFu);
    r->frame_present();
    r->frame_begin(0.05f, 0.07f, 0.10f);
    r->clt_target_select(kKey);
    const auto q = quad(100, 100, 50, 50, 1, 0, 0, 1, 0.5f);
    r->clt_draw(q.data(), 4, true, false, 0, 640, 480, false, {}, greater_equal_depth(), {}, {}, false);
    const auto px = read_target();
    EXPECT_EQ(ch(px[125 * 640 + 125], 0), 255);
    EXPECT_EQ(ch(px[125 * 640 + 125], 1), 0);
}

// With persistent targets a frame start keeps last frame's colour but still
// clears depth to far (0), whatever the guest cleared it to.
TEST_F(CleanGl, PersistentFramesKeepTheColourButStartWithAFarDepth) {
    r->clt_target_persistence(true);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->clt_clear_z(0x3F800000u);
    r->frame_present();
    r->frame_begin(0, 0, 1);
    r->clt_target_select(kKey);
    const auto px = read_target();
    const float depth = tessel::test::target_depth(*r, kKey, 4, 4);
    r->clt_target_persistence(false);
    EXPECT_EQ(px[4 * 640 + 4], rgba(255, 0, 0, 255));
    EXPECT_EQ(depth, 0.0f);
}

// The guest's depth clear writes its value, a float's bits held to 0..1 (not
// a number clears to 0), to the whole target.
TEST_F(CleanGl, GuestDepthClearWritesItsValueHeldToTheUnitRange) {
    const struct {
        uint32_t bits;
        float depth;
    } cases[] = {{0x3F000000u, 0.5f}, {0x3F800000u, 1.0f}, {0xBF800000u, 0.0f}, {0x40000000u, 1.0f},
                 {0x7FC00000u, 0.0f}, {0x3E800000u, 0.25f}};
    for (const auto& c : cases) {
        r->clt_clear_z(0x3F400000u);  // 0.75 first, so each clear shows
        r->clt_clear_z(c.bits);
        for (const auto& [x, y] : {std::pair{0, 0}, {639, 479}, {320, 240}})
            EXPECT_NEAR(tessel::test::target_depth(*r, kKey, x, y), c.depth, 1e-6)
                << std::hex << c.bits << " at " << std::dec << x << "," << y;
    }
}

// A frame start that finds no window size (here: no window at all) keeps the
// previous image area's size, at the window's corner, and the target size, so
// the targets and their pixels stay.
TEST(CleanGlFrame, AFrameWithoutAWindowSizeKeepsTheTargetSize) {
    struct Windowless : CleanRenderer {
        SDL_Window* detach() {
            SDL_Window* w = window;
            window = nullptr;
            return w;
        }
        void attach(SDL_Window* w) { window = w; }
        // The image area's origin a fullscreen window's centred 4:3 area had.
        void place_image_area(int x, int y) {
            viewport_x = x;
            viewport_y = y;
        }
    };
    SDL_Window* window = nullptr;
    Windowless* r = tessel::test::open_gl_renderer<Windowless>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->clt_target_persistence(true);
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->frame_present();
    SDL_Window* kept = r->detach();
    r->place_image_area(240, 30);
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    int w = 0, h = 0;
    r->get_size(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // The image area keeps its size and starts at the window's corner.
    const auto& pool = r->target_pool();
    EXPECT_EQ(pool.window_x, 0);
    EXPECT_EQ(pool.window_y, 0);
    EXPECT_EQ(pool.window_w, 640);
    EXPECT_EQ(pool.window_h, 480);
    std::vector<uint32_t> px(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
    EXPECT_EQ(px[4 * 640 + 4], rgba(255, 0, 0, 255));
    r->frame_present();
    r->attach(kept);
    tessel::test::close_gl_renderer(window, r);
}

// A presentation into a centred image area (as a fullscreen window has) puts
// the viewport back over the whole target: a draw issued before the next
// frame start covers the target to its corners, not just the image area.
TEST(CleanGlFrame, DrawsAfterAPresentationCoverTheWholeTarget) {
    struct Boxed : CleanRenderer {
        void place_image_area(int x, int y, int w, int h) {
            viewport_x = x;
            viewport_y = y;
            viewport_w = w;
            viewport_h = h;
        }
    };
    SDL_Window* window = nullptr;
    Boxed* r = tessel::test::open_gl_renderer<Boxed>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->place_image_area(100, 50, 320, 240);
    r->frame_present();
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
    std::vector<uint32_t> px(640 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 640, 480));
    for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 479}, {639, 479}, {320, 240}})
        EXPECT_EQ(px[static_cast<size_t>(y) * 640 + x], rgba(255, 0, 0, 255)) << x << "," << y;
    r->frame_begin(0, 0, 0);
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A window that grows remakes the active target at the new size: the frame's
// draws land in that target (not in the window), the old pixels are gone and
// the rest holds the frame's clear colour.
TEST(CleanGlFrame, ATargetSizeChangeDrawsIntoTheTargetMadeAtTheNewSize) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->clt_target_persistence(false);
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->frame_present();
    SDL_SetWindowSize(window, 800, 480);
    SDL_SyncWindow(window);
    r->frame_begin(0.2f, 0.4f, 0.6f);
    int w = 0, h = 0;
    r->get_size(&w, &h);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 480);
    r->fill_rect(700, 100, 10, 10, 0, 1, 0, 1);
    const auto q = tessel::test::gl_test_quad(740, 200, 10, 10, 0, 0, 1, 1);
    r->clt_draw(q.data(), 4, true, false, 0, 800, 480, false, {}, {}, {}, {}, false);
    std::vector<uint32_t> px(800 * 480);
    ASSERT_TRUE(r->grab_clt_target_rgba(kKey, px.data(), 800, 480));
    const uint32_t clear = rgba(51, 102, 153, 255);
    EXPECT_EQ(px[105 * 800 + 705], rgba(0, 255, 0, 255)) << "the fill";
    EXPECT_EQ(px[205 * 800 + 745], rgba(0, 0, 255, 255)) << "the draw";
    EXPECT_EQ(px[4 * 800 + 4], clear) << "the old target's pixels are gone";
    EXPECT_EQ(px[479 * 800 + 799], clear);
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A frame start takes the image area from the window: all of a window, or
// the centred 4:3 area of a fullscreen one, down to a window one pixel
// wide or high; the targets take the area's size.
TEST(CleanGlFrame, TheImageAreaFollowsTheWindow) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    const struct {
        int w, h;
        bool fullscreen;
        int x, y, area_w, area_h;
    } cases[] = {
        {800, 480, false, 0, 0, 800, 480}, {1, 480, false, 0, 0, 1, 480},  {640, 1, false, 0, 0, 640, 1},
        {640, 600, true, 0, 60, 640, 480},
        {800, 480, true, 80, 0, 640, 480}, {640, 480, false, 0, 0, 640, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.fullscreen ? " fullscreen" : ""));
        SDL_SetWindowFullscreen(window, c.fullscreen);
        SDL_SetWindowSize(window, c.w, c.h);
        SDL_SyncWindow(window);
        int pw = 0, ph = 0;
        SDL_GetWindowSizeInPixels(window, &pw, &ph);
        ASSERT_EQ(pw, c.w);
        ASSERT_EQ(ph, c.h);
        ASSERT_EQ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0, c.fullscreen);
        r->frame_begin(0, 0, 0);
        EXPECT_EQ(r->viewport_x_px(), c.x);
        EXPECT_EQ(r->viewport_y_px(), c.y);
        EXPECT_EQ(r->viewport_w_px(), c.area_w);
        EXPECT_EQ(r->viewport_h_px(), c.area_h);
        int w = 0, h = 0;
        r->get_size(&w, &h);
        EXPECT_EQ(w, c.area_w);
        EXPECT_EQ(h, c.area_h);
        // A kept image holding fewer pixels than its size promises is
        // refused at the target's own size too, not read from the window.
        r->presented_rgba = {1, 2};
        r->direct_display_width = 1;
        r->direct_display_height = 3;
        std::vector<uint32_t> px(static_cast<size_t>(c.area_w) * c.area_h, 0xDEADBEEFu);
        EXPECT_FALSE(r->grab_presented_rgba(px.data(), c.area_w, c.area_h));
        r->presented_rgba.clear();
        r->direct_display_width = r->direct_display_height = 0;
        EXPECT_EQ(px[0], 0xDEADBEEFu);
        r->frame_present();
    }
    tessel::test::close_gl_renderer(window, r);
}

// The window's pixel at image-area pixel (x, y) of a window h pixels high.
static uint32_t window_pixel(CleanRenderer* r, int x, int y, int h) {
    uint32_t p = 0;
    r->target_pool().gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, h - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
    return p;
}

// A fullscreen window shows the target in its centred 4:3 area: 800 x 480
// puts the 640 x 480 image at x 80. (The window's own pixels read back are
// its first 640 x 480.)
TEST(CleanGlFrame, AFullscreenWindowShowsTheTargetInItsCentredArea) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    SDL_SetWindowFullscreen(window, true);
    SDL_SetWindowSize(window, 800, 480);
    SDL_SyncWindow(window);
    ASSERT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN);
    r->target_pool().gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    r->frame_begin(0, 1, 0);
    r->clt_target_select(kKey);
    EXPECT_EQ(r->target_pool().window_x, 80);
    EXPECT_EQ(r->target_pool().window_w, 640);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->fill_rect(552, 472, 8, 8, 1, 1, 1, 1);
    r->frame_present();
    const uint32_t red = rgba(255, 0, 0, 255), green = rgba(0, 255, 0, 255), white = rgba(255, 255, 255, 255);
    const struct {
        int x, y;
        uint32_t want;
    } probes[] = {
        {80, 0, red},     {87, 7, red},       {88, 8, green},     {320, 240, green},
        {631, 471, green}, {632, 472, white}, {639, 479, white},
    };
    for (const auto& p : probes) EXPECT_EQ(window_pixel(r, p.x, p.y, 480), p.want) << p.x << "," << p.y;
    // The target's corner is not at the window's.
    for (const auto& [x, y] : {std::pair{0, 0}, {7, 7}}) EXPECT_NE(window_pixel(r, x, y, 480), red) << x << "," << y;
    SDL_SetWindowFullscreen(window, false);
    tessel::test::close_gl_renderer(window, r);
}

// An image to show, kept or given directly, is shown in place of the
// target: the target is not composed into the window even when the image
// has no pixels to show, so the window keeps what it held.
TEST(CleanGlFrame, EitherImageSourceAloneKeepsTheTargetOutOfTheWindow) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    const uint32_t blue = rgba(0, 0, 255, 255), red = rgba(255, 0, 0, 255);
    const std::vector<uint32_t> img(4, rgba(200, 40, 90, 255));
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept image" : "direct image");
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
        // No size given: nothing to upload, nothing drawn.
        if (kept)
            r->presented_rgba = img;
        else
            r->direct_display_rgba = img.data();
        r->direct_display_width = r->direct_display_height = 0;
        r->direct_display_hash = 0;
        r->target_pool().gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        r->frame_present();
        EXPECT_EQ(window_pixel(r, 320, 240, 480), blue);
        // Neither source: the target is composed.
        r->presented_rgba.clear();
        r->direct_display_rgba = nullptr;
        r->frame_begin(0, 0, 0);
        r->clt_target_select(kKey);
        r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
        r->frame_present();
        EXPECT_EQ(window_pixel(r, 320, 240, 480), red);
    }
    tessel::test::close_gl_renderer(window, r);
}

namespace {
// Test access to the target size and to whether a stencil buffer is kept.
struct FrameSizeAccess : CleanRenderer {
    using CleanRenderer::stencil_available;
    using CleanRenderer::target_h;
    using CleanRenderer::target_w;
};
}  // namespace

// Without a stencil buffer a frame start still clears the target's colour
// (and depth) to the frame's clear colour.
TEST(CleanGlFrame, AFrameStartWithoutAStencilBufferClearsTheColour) {
    SDL_Window* window = nullptr;
    FrameSizeAccess* r = tessel::test::open_gl_renderer<FrameSizeAccess>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->stencil_available = false;
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    r->frame_present();
    r->frame_begin(0, 0, 1);
    r->clt_target_select(kKey);
    uint32_t px = 0;
    EXPECT_TRUE(r->grab_clt_target_window_rgba(kKey, &px, 4, 4, 1, 1));
    EXPECT_EQ(px, rgba(0, 0, 255, 255));
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// Without a retained image or a scan-out target, a presented read of a
// target with no rows or no columns is refused even at the target's size.
TEST(CleanGlFrame, APresentedReadOfAnEmptyTargetIsRefused) {
    SDL_Window* window = nullptr;
    FrameSizeAccess* r = tessel::test::open_gl_renderer<FrameSizeAccess>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    ASSERT_EQ(r->target_pool().present, 0u);
    std::vector<uint32_t> px(640 * 480, 0xDEADBEEFu);
    for (const auto& [w, h] : {std::pair{640, 0}, {0, 480}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        r->target_w = static_cast<float>(w);
        r->target_h = static_cast<float>(h);
        EXPECT_FALSE(r->grab_presented_rgba(px.data(), w, h));
    }
    r->target_w = 640.0f;
    r->target_h = 480.0f;
    EXPECT_TRUE(r->grab_presented_rgba(px.data(), 640, 480)) << "the target's own size";
    r->frame_present();
    tessel::test::close_gl_renderer(window, r);
}

// A kept image answers a presented read of a size with pixels; a request of
// no pixels is left to the shown target's own read, which takes only the
// pool's size: refused while the pool has pixels, answered (writing
// nothing) once the pool has none in either dimension.
TEST(CleanGlFrame, AKeptImageLeavesAnEmptyRequestToTheShownTarget) {
    SDL_Window* window = nullptr;
    CleanRenderer* r = tessel::test::open_gl_renderer<CleanRenderer>(window);
    if (!r) {
        tessel::test::close_gl_renderer(window, r);
        GTEST_SKIP() << "no OpenGL 3.3 context: " << SDL_GetError();
    }
    r->target_pool().samples = 1;
    r->frame_begin(0, 0, 0);
    r->clt_target_select(kKey);
    r->fill_rect(0, 0, 640, 480, 1, 0, 0, 1);
    r->frame_present();
    r->clt_scanout_select(kKey);
    const std::vector<uint32_t> img = {rgba(10, 20, 30, 255), rgba(40, 50, 60, 255), rgba(70, 80, 90, 255),
                                       rgba(100, 110, 120, 255)};
    r->presented_rgba = img;
    r->direct_display_width = r->direct_display_height = 2;
    std::vector<uint32_t> px(640 * 480, 0xDEADBEEFu);
    ASSERT_TRUE(r->grab_presented_rgba(px.data(), 2, 2));
    EXPECT_EQ(std::vector<uint32_t>(px.begin(), px.begin() + 4), img);
    std::fill(px.begin(), px.end(), 0xDEADBEEFu);
    tessel::GlCltTargets& pool = r->target_pool();
    const int pool_w = pool.width, pool_h = pool.height;
    const struct {
        int pool_w, pool_h, w, h;
        bool ok;
    } cases[] = {
        {pool_w, pool_h, 0, 0, false}, {pool_w, pool_h, 640, 0, false}, {pool_w, pool_h, 0, 480, false},
        {0, 0, 0, 0, true},            {0, 0, 640, 0, false},
        {pool_w, 0, pool_w, 0, true},  {0, pool_h, 0, pool_h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pool_w) + "x" + std::to_string(c.pool_h) + " asked " + std::to_string(c.w) +
                     "x" + std::to_string(c.h));
        pool.width = c.pool_w;
        pool.height = c.pool_h;
        EXPECT_EQ(r->grab_presented_rgba(px.data(), c.w, c.h), c.ok);
        EXPECT_EQ(px[0], 0xDEADBEEFu);
    }
    pool.width = pool_w;
    pool.height = pool_h;
    r->presented_rgba.clear();
    r->direct_display_width = r->direct_display_height = 0;
    tessel::test::close_gl_renderer(window, r);
}

// A shader that does not compile is refused with the driver's reason in the
// log line.
TEST_F(CleanGl, AFailedShaderCompileLogsTheDriversReason) {
    std::string logged;
    GLuint sh = 0;
    {
        tessel::test::SdlLogCapture capture;
        sh = r->compile(GL_FRAGMENT_SHADER, "#version 330 core\nvoid main() { undeclared_name = 1.0; }\n");
        logged = capture.text;
    }
    EXPECT_EQ(sh, 0u);
    const std::string head = "clean_renderer: shader compile failed: ";
    ASSERT_EQ(logged.rfind(head, 0), 0u) << logged;
    EXPECT_GT(logged.size(), head.size() + 4) << "the driver's reason follows: " << logged;
}
