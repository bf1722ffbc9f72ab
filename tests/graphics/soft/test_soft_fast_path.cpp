// The general pipeline's per-triangle instances and the span loop of plain
// draws (one pixel at a time, eight and sixteen lanes at a time) against the
// full general pipeline: the same random scenes rendered each way must match
// bit for bit in the colour, metadata and depth planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_soft_util.h"

using tessel::SoftCaptureBackend;
using namespace soft_test;

namespace {

struct FastCase {
    const char* name;
    bool mipmap;
    uint8_t address_mode;
    uint32_t filter0, filter1, filter2;
    bool wrap;
    int tex_w, tex_h;
    uint32_t u_size;  // wrap period (0 = the width)
    bool opaque = false;  // texels opaque but for about one in 64
    int source_w = 24;    // the destination-blender source image's width (10 rows)
};

// The full general pipeline (every stage decided per pixel), its
// per-triangle instances (in the baseline vector unit and in AVX2), and the
// span loop one pixel, eight and sixteen lanes at a time.
enum class Loop { reference, general, general_avx2, span, lanes8, lanes16 };

int width_of(Loop loop) {
    return loop == Loop::lanes16 ? 16 : (loop == Loop::lanes8 || loop == Loop::general_avx2 ? 8 : 1);
}

// The backend draws every draw it can in the given loop.
void use_loop(SoftCaptureBackend& be, Loop loop) {
    be.set_fast_path(loop != Loop::general && loop != Loop::general_avx2 && loop != Loop::reference);
    be.set_reference_pipeline(loop == Loop::reference);
    be.set_lanes(width_of(loop));
}

// Renders one seeded scene of many small draws with varied state.
std::vector<uint32_t> render(const FastCase& fc, Loop loop, unsigned seed, std::vector<uint32_t>* meta,
                             std::vector<float>* depth, uint64_t* shaded = nullptr) {
    SoftCaptureBackend be(96, 72, {}, {5});
    use_loop(be, loop);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-8.0f, 104.0f), unit(0.0f, 1.0f), uv(-1.5f, 2.5f),
        ow(0.02f, 1.2f);
    std::vector<uint32_t> tex(static_cast<size_t>(fc.tex_w) * fc.tex_h);
    for (auto& t : tex) {
        t = rng();
        if (fc.opaque && rng() % 64 != 0) t |= 0xFF000000u;
    }
    const unsigned cel = be.cel_upload_rgba_ex(fc.tex_w, fc.tex_h, tex.data(), fc.mipmap, fc.wrap);
    // An object mask of its own size, a third of its entries clear.
    std::vector<uint32_t> mask(16 * 8);
    for (auto& m : mask) m = rng() % 3 == 0 ? rng() & 0xFFFFFF00u : rng();
    const unsigned mask_cel = be.cel_upload_rgba_ex(16, 8, mask.data(), false, fc.wrap);
    // A destination-blender source image, one repeating and one not.
    std::vector<uint32_t> source(static_cast<size_t>(fc.source_w) * 10);
    for (auto& p : source) p = rng();
    const unsigned source_cels[2] = {be.cel_upload_rgba_ex(fc.source_w, 10, source.data(), false, true),
                                     be.cel_upload_rgba_ex(fc.source_w, 10, source.data(), false, false)};
    be.frame_begin(0.2f, 0.4f, 0.6f);
    for (int d = 0; d < 120; ++d) {
        Draw dr;
        dr.textured = (d % 5) != 4;
        dr.cel = cel;
        dr.tw = 96;
        dr.th = 72;
        dr.blend = (d % 3) == 1;
        dr.bs.mode = (d % 7) == 6 ? 5 : 0;
        dr.bs.ssb_select = (d % 4) == 0 ? 1 : 0;
        dr.bs.ssb_value = (d % 8) == 0 ? 1 : 0;
        // Constant colour blended by the texel's alpha (mode 3), and the
        // object mask read at the texel's coordinates, some draws dropping
        // the pixels it leaves clear.
        if ((d % 7) == 3) {
            dr.bs.mode = 3;
            dr.bs.blend_const[0] = unit(rng);
            dr.bs.blend_const[1] = unit(rng) * 1.2f;
            dr.bs.blend_const[2] = 0.0f;
        }
        // Source draws (modes 7, 9 and 10), some reading the source as
        // one long row of rows.
        const bool source_draw = ((d % 9) == 4 && dr.textured) || (d % 9) == 7;
        if ((d % 9) == 7) {
            // The destination blender's own modes with random control
            // words (arithmetic and logic operations), some with the source
            // SSB image.
            dr.bs.mode = static_cast<uint8_t>(d % 2 ? 13 : 12);
            tessel::CltGeneralDsb& g = dr.bs.dsb;
            g.a_control = rng() & 0xFF;
            g.b_control = rng() & 0xFF;
            g.alu_control = rng() & 0xFF;
            g.constant = rng();
            g.a_coefficient0 = rng();
            g.a_coefficient1 = rng();
            g.b_coefficient0 = rng();
            g.b_coefficient1 = rng();
            g.src_alpha_control = rng() & 0x3F;
            const uint32_t dest_alpha[] = {0, 2, 3, 9, 5};
            g.dest_alpha_control = dest_alpha[rng() % 5];
            g.dest_alpha_constants = rng();
            dr.bs.secondary_cel = source_cels[(d / 9) % 2];
            dr.bs.db_source_cel = (d % 4) == 1 ? source_cels[1 - (d / 9) % 2] : 0;
            dr.bs.db_source_linear = dr.bs.mode == 13 && (d % 3) == 0;
            dr.bs.db_source_height = 10.0f;
            dr.bs.ssb_select = static_cast<uint8_t>(d % 3);
            // Texture application with random control words and constants.
            dr.bs.tab_enabled = (d % 4) != 3;
            dr.bs.tab_control = rng() & 0x3FFFF;
            dr.bs.tab_constant0 = rng();
            dr.bs.tab_constant1 = rng();
            dr.bs.tab_alpha_color = (d % 8) == 7;
        } else if (source_draw) {
            dr.blend = true;
            dr.bs.mode = static_cast<uint8_t>(d % 27 == 4 ? 7 : (d % 27 == 13 ? 9 : 10));
            dr.bs.secondary_cel = source_cels[(d / 9) % 2];
            dr.bs.db_source_linear = (d % 18) == 4;
            dr.bs.db_source_height = 10.0f;
            dr.bs.blend_const[0] = unit(rng) * 1.2f;
            dr.bs.blend_const[1] = unit(rng);
            dr.bs.blend_const[2] = -0.1f;
        } else if ((d % 11) == 8) {
            // The blend modes only the general pipeline draws (constant mixes,
            // subtraction, weighted mixes, opaque alpha), some with texture
            // application and its alpha-as-colour switch.
            const uint8_t modes[] = {2, 4, 6, 8, 11};
            dr.bs.mode = modes[(d / 11) % 5];
            for (float& k : dr.bs.blend_const) k = unit(rng) * 1.2f;
            for (float& w : dr.bs.weights) w = unit(rng);
            dr.bs.mix_needs_ssb = (d % 2) != 0;
            dr.bs.tab_enabled = (d % 3) == 0;
            dr.bs.tab_control = rng() & 0x3FFFF;
            dr.bs.tab_constant0 = rng();
            dr.bs.tab_constant1 = rng();
            dr.bs.tab_alpha_color = (d % 4) == 1;
        }
        // Plain draws reading their texture as one long row of rows (a
        // linear source), some without a height (only affine then), some in
        // perspective.
        const bool plain_draw = !source_draw && (d % 9) != 7;
        if (plain_draw && ((d % 6) == 2 || (d % 12) == 5)) {
            dr.bs.db_source_linear = 1;
            dr.bs.db_source_height = (d % 12) != 8 ? 10.0f : 0.0f;
        }
        // Masked draws, some of them untextured.
        if ((d % 5) == 1 || (d % 5) == 3 || (d % 10) == 9) {
            dr.bs.ssb_mask_cel = mask_cel;
            dr.discard.ssb = (d % 10) == 1 || (d % 20) == 9;
            dr.discard.ssb_mask_cel = mask_cel;
            // Some masks read at coordinates of their own.
            dr.discard.separate_ssb_uv = plain_draw && (d % 20) >= 11;
        }
        // Scissor rectangles (one reaching past the frame) and dithering, as
        // game lists set them.
        if (d % 4 == 1)
            be.scissor(static_cast<float>(4 + d % 13), static_cast<float>(3 + d % 7), static_cast<float>(40 + d % 17),
                       static_cast<float>(30 + d % 11));
        else if (d % 4 == 2)
            be.scissor(-4, 0, 120, 72);
        else
            be.scissor_disable();
        dr.bs.dither_enabled = (d % 5) == 2;
        // The two dither words change apart from each other between draws.
        dr.bs.dither_a = (d % 3) != 0 ? 0x0C48E6A2u : 0x7E31C95Bu;
        dr.bs.dither_b = (d % 7) < 3 ? 0x3F7B51D9u : 0x95A3D07Cu;
        dr.discard.rgb = (d % 11) == 3;
        dr.discard.alpha = (d % 13) == 5;
        dr.depth.z_test = (d % 6) != 5;
        dr.depth.z_write = (d % 9) != 2;
        const uint32_t funcs[] = {0x07, 0x3F, 0x13, 0x0C, 0x25, 0x2A};
        dr.depth.z_control = funcs[d % 6];
        dr.depth.z_window_x1 = 96;
        dr.depth.z_window_y1 = 72;
        dr.sampling.address_mode = fc.address_mode;
        dr.sampling.filter0 = fc.filter0;
        dr.sampling.filter1 = fc.filter1;
        dr.sampling.filter2 = fc.filter2;
        dr.sampling.width_covers_u_size = dr.sampling.height_covers_v_size = fc.wrap ? 1 : 0;
        dr.sampling.u_size = fc.u_size;
        std::vector<tessel::CltVertex> v;
        // Mostly small triangles, a few large ones, some beyond the frame
        // (more pixels than a lane loop holds at once); some with one 1/w
        // for all three corners (affine), some perspective.
        const float scale = (d % 40) == 20 ? 400.0f : ((d % 10) == 0 ? 60.0f : 14.0f);
        const float cx = pos(rng), cy = pos(rng);
        const bool affine = (d % 2) == 0 || ((d % 9) == 7 && (d % 5) != 0);
        const float w0 = ow(rng);
        // Some draws flat shaded (one colour for all corners, at or beyond
        // the channel limits too).
        const bool flat = (d % 8) == 3 || (d % 8) == 6;
        const float fr = unit(rng) * 1.2f, fg = (d % 16) == 6 ? 0.0f : unit(rng), fb = unit(rng),
                    fa = (d % 16) == 3 ? 1.0f : unit(rng);
        for (int k = 0; k < 6; ++k) {
            const float a = unit(rng) * (d % 12 == 7 ? 0.0f : 1.3f);
            tessel::CltVertex c = vtx(cx + (unit(rng) - 0.5f) * scale, cy + (unit(rng) - 0.5f) * scale, uv(rng),
                                      uv(rng), unit(rng) * 1.2f, unit(rng), unit(rng), a, affine ? w0 : ow(rng));
            if (source_draw || dr.discard.separate_ssb_uv) {
                c.mask_u = uv(rng) * 3.0f;
                c.mask_v = uv(rng);
            }
            // Some with coordinates far beyond the texture's repeat.
            if (d % 17 == 9) {
                c.u *= 4.0e9f;
                c.v *= 3.0e9f;
            }
            if (flat) {
                c.r = fr;
                c.g = fg;
                c.b = fb;
                c.a = fa;
            }
            v.push_back(c);
        }
        draw(be, v, dr, (d % 3) != 2);
    }
    if (meta) *meta = *be.metadata_plane(be.active_target());
    if (depth) *depth = be.depth_plane();
    if (shaded) *shaded = be.shaded_pixels();
    return be.active_plane();
}

// The backend draws by loop: the reference pipeline or a lane loop.
void draw_by(SoftCaptureBackend& be, Loop loop) {
    be.set_fast_path(loop != Loop::reference);
    be.set_reference_pipeline(loop == Loop::reference);
    be.set_lanes(width_of(loop));
}

// A bilinear draw of a random 8 x 8 texture that repeats, uploaded to be.
Draw bilinear_draw(SoftCaptureBackend& be, unsigned seed) {
    std::vector<uint32_t> tex(8 * 8);
    std::mt19937 rng(seed);
    for (auto& t : tex) t = rng();
    Draw dr;
    dr.textured = true;
    dr.cel = be.cel_upload_rgba_ex(8, 8, tex.data(), false, true);
    dr.sampling.filter0 = dr.sampling.filter2 = 1;
    dr.sampling.width_covers_u_size = dr.sampling.height_covers_v_size = 1;
    return dr;
}

// A 24 x 20 frame begun afresh on be, drawn by loop, and a bilinear draw
// that tests and writes depth over all of it, always passing.
Draw depth_tested_draw(SoftCaptureBackend& be, Loop loop) {
    draw_by(be, loop);
    Draw dr = bilinear_draw(be, 9);
    dr.depth.z_test = 1;
    dr.depth.z_write = 1;
    dr.depth.z_control = 0x3F;
    dr.depth.z_window_x1 = 24;
    dr.depth.z_window_y1 = 20;
    be.frame_begin(0.2f, 0.4f, 0.6f);
    return dr;
}

}  // namespace

TEST(SoftFastPath, MatchesGeneralPipelinePixelForPixel) {
    const FastCase cases[] = {
        {"nearest no mips", false, 0, 0, 0, 0, true, 32, 32, 0},
        {"bilinear no mips", false, 0, 1, 0, 1, true, 16, 8, 0},
        {"nearest mips", true, 4, 0, 0, 0, true, 64, 64, 0},
        {"mag bilinear min nearest mips", true, 3, 0, 0, 1, true, 64, 32, 0},
        {"bilinear mips clamp", true, 8, 1, 0, 1, false, 32, 64, 0},
        {"trilinear", true, 4, 1, 1, 1, true, 32, 32, 0},
        {"odd size and period", true, 2, 0, 0, 1, true, 24, 20, 10},
        {"clamp odd size", false, 0, 1, 0, 0, false, 5, 7, 0},
        {"bilinear mostly opaque", true, 4, 1, 0, 1, true, 64, 64, 0, true},
        // A repeating source a power of two wide but not high.
        {"source 32 x 10", false, 0, 0, 0, 0, true, 32, 32, 0, false, 32},
    };
    for (const FastCase& fc : cases) {
        for (unsigned seed : {1u, 77u, 4242u}) {
            std::vector<uint32_t> meta_g;
            std::vector<float> depth_g;
            uint64_t shaded_g = 0;
            const auto general = render(fc, Loop::reference, seed, &meta_g, &depth_g, &shaded_g);
            for (Loop loop : {Loop::general, Loop::general_avx2, Loop::span, Loop::lanes8, Loop::lanes16}) {
                if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
                const char* name = loop == Loop::general        ? "general"
                                   : loop == Loop::general_avx2 ? "general avx2"
                                   : loop == Loop::span         ? "span"
                                   : (loop == Loop::lanes8 ? "lanes8" : "lanes16");
                std::vector<uint32_t> meta_f;
                std::vector<float> depth_f;
                uint64_t shaded_f = 0;
                const auto fast = render(fc, loop, seed, &meta_f, &depth_f, &shaded_f);
                size_t diff = 0, first = 0;
                for (size_t i = 0; i < fast.size(); ++i)
                    if (fast[i] != general[i] && diff++ == 0) first = i;
                EXPECT_EQ(diff, 0u) << fc.name << " " << name << " seed " << seed << " first at " << first;
                EXPECT_EQ(meta_f, meta_g) << fc.name << " " << name << " seed " << seed;
                ASSERT_EQ(depth_f.size(), depth_g.size());
                size_t ddiff = 0;
                for (size_t i = 0; i < depth_f.size(); ++i) ddiff += fbits(depth_f[i]) != fbits(depth_g[i]);
                EXPECT_EQ(ddiff, 0u) << fc.name << " " << name << " seed " << seed;
                // Every loop counts the pixels it coloured as the reference does.
                EXPECT_EQ(shaded_f, shaded_g) << fc.name << " " << name << " seed " << seed;
            }
            // The scene must actually draw something.
            size_t drawn = 0;
            for (uint32_t m : meta_g) drawn += m != 0xFF00FF00u;
            EXPECT_GT(drawn, general.size() / 4) << fc.name;
        }
    }
}

// One draw of the same few pixels three times over, bilinear: the lanes may
// hold several triangles' pixels at once, and each pixel must still take
// its triangles in order (blended over the one before, or simply the last).
TEST(SoftFastPath, OverlappingTrianglesOfOneDrawKeepTheirOrder) {
    for (const bool blend : {false, true}) {
        std::vector<uint32_t> planes[2], metas[2];
        for (const Loop loop : {Loop::reference, Loop::lanes16}) {
            if (width_of(loop) > SoftCaptureBackend::lanes_available()) GTEST_SKIP() << "no sixteen lanes";
            SoftCaptureBackend be(16, 16, {}, {5});
            draw_by(be, loop);
            Draw dr = bilinear_draw(be, 5);
            dr.blend = blend;
            be.frame_begin(0.2f, 0.4f, 0.6f);
            std::vector<tessel::CltVertex> v;
            for (int k = 0; k < 3; ++k) {
                const float c = 0.3f + 0.3f * k;
                v.push_back(vtx(2, 2, 0, 0, c, 1, 1 - c, 0.5f));
                v.push_back(vtx(5.5f, 2, 0.4f, 0, c, 1, 1 - c, 0.5f));
                v.push_back(vtx(2, 5.5f, 0, 0.4f, c, 1, 1 - c, 0.5f));
            }
            draw(be, v, dr);
            const int i = loop == Loop::reference ? 0 : 1;
            planes[i] = be.active_plane();
            metas[i] = *be.metadata_plane(be.active_target());
        }
        EXPECT_EQ(planes[1], planes[0]) << (blend ? "blended" : "opaque");
        EXPECT_EQ(metas[1], metas[0]) << (blend ? "blended" : "opaque");
        EXPECT_NE(planes[0][3 * 16 + 3], planes[0][0]) << "the triangles cover pixel (3, 3)";
    }
}

// A plain draw with one channel shaded from 0 at the left to 1 at the right
// and the other three the same at every corner: every loop shades that
// channel as the reference does, whichever channel it is.
TEST(SoftFastPath, OneChannelShadedAloneFollowsItsRamp) {
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        auto corner = [c](float x, float y) {
            float rgba[4] = {0.6f, 0.3f, 0.8f, 0.7f};
            rgba[c] = x > 0.0f ? 1.0f : 0.0f;
            return vtx(x, y, 0, 0, rgba[0], rgba[1], rgba[2], rgba[3]);
        };
        const std::vector<tessel::CltVertex> v = {corner(0, 0),   corner(16, 0), corner(16, 16),
                                                  corner(0, 0),   corner(16, 16), corner(0, 16)};
        std::vector<uint32_t> ref;
        for (const Loop loop : {Loop::reference, Loop::general, Loop::general_avx2, Loop::span, Loop::lanes8,
                                Loop::lanes16}) {
            if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
            SoftCaptureBackend be(16, 16, {}, {5});
            use_loop(be, loop);
            be.frame_begin(0, 0, 0);
            draw(be, v, Draw{});
            if (loop == Loop::reference) {
                ref = be.active_plane();
                const auto byte = [c](uint32_t p) { return (p >> (8 * c)) & 0xFFu; };
                EXPECT_LT(byte(px(be, 0, 8)), 16u);
                EXPECT_GT(byte(px(be, 15, 8)), 239u);
            } else {
                EXPECT_EQ(be.active_plane(), ref) << "loop " << static_cast<int>(loop);
            }
        }
    }
}

// Every depth function (the pass and write bits of less, equal and greater)
// over pixels whose new depth is equal to, nearer than and farther than the
// stored one, textured bilinear (read for the queue of passed pixels) and
// untextured: each lane width against the reference in all three planes.
TEST(SoftFastPath, EveryDepthFunctionAtEqualNearerAndFartherDepths) {
    auto render_rule = [](Loop loop, uint32_t func, bool textured, std::vector<uint32_t>& meta,
                          std::vector<float>& depth) {
        SoftCaptureBackend be(24, 20, {}, {5});
        Draw dr = depth_tested_draw(be, loop);
        dr.textured = textured;
        // The stored depth: one value over the frame.
        draw(be, quad(0, 0, 24, 20, 0, 0, 1, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f), dr);
        // Bands at the same, a larger and a smaller 1/w (rows of 7 and 8
        // pixels, two to a group), then a triangle over them all at the
        // first value (rows of up to 24 pixels).
        dr.depth.z_control = func;
        std::vector<tessel::CltVertex> v;
        for (const auto& band : {quad(0, 0, 7, 20, 0, 0, 1, 1, 0.9f, 0.2f, 0.1f, 1, 0.5f),
                                 quad(7, 0, 15, 20, 0, 0, 1, 1, 0.1f, 0.9f, 0.2f, 1, 0.8f),
                                 quad(15, 0, 24, 20, 0, 0, 1, 1, 0.2f, 0.1f, 0.9f, 1, 0.3f)})
            v.insert(v.end(), band.begin(), band.end());
        for (const auto& p : {vtx(0, 4, 0, 0, 1, 1, 0, 1, 0.5f), vtx(24, 4, 1, 0, 1, 1, 0, 1, 0.5f),
                              vtx(0, 20, 0, 1, 1, 1, 0, 1, 0.5f)})
            v.push_back(p);
        draw(be, v, dr);
        meta = *be.metadata_plane(be.active_target());
        depth = be.depth_plane();
        return be.active_plane();
    };
    for (const bool textured : {true, false}) {
        std::vector<uint32_t> none;
        for (uint32_t func = 0; func < 0x3F; ++func) {
            std::vector<uint32_t> meta_r, meta_f;
            std::vector<float> depth_r, depth_f;
            const auto ref = render_rule(Loop::reference, func, textured, meta_r, depth_r);
            if (func == 0) none = ref;
            // Each outcome alone passes some pixels: the scene holds all three.
            if (func == 0x01 || func == 0x04 || func == 0x10) {
                EXPECT_NE(ref, none) << "func " << func;
            }
            for (const Loop loop : {Loop::lanes8, Loop::lanes16}) {
                if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
                const auto fast = render_rule(loop, func, textured, meta_f, depth_f);
                const char* name = loop == Loop::lanes8 ? "lanes8" : "lanes16";
                EXPECT_EQ(fast, ref) << name << " func " << func << (textured ? " textured" : "");
                EXPECT_EQ(meta_f, meta_r) << name << " func " << func << (textured ? " textured" : "");
                size_t ddiff = 0;
                for (size_t i = 0; i < depth_f.size(); ++i) ddiff += fbits(depth_f[i]) != fbits(depth_r[i]);
                EXPECT_EQ(ddiff, 0u) << name << " func " << func << (textured ? " textured" : "");
            }
        }
    }
}

// An object mask read at its own coordinates, each pixel's on an edge
// between the mask's texels, under one 1/w at every corner: the lanes read
// the texel the reference does at every such edge, whatever the 1/w.
TEST(SoftFastPath, AMaskAtItsOwnCoordinatesTakesTheReferencesTexelAtItsEdges) {
    if (SoftCaptureBackend::lanes_available() < 8) GTEST_SKIP() << "no eight lanes";
    const uint32_t white = 0xFFFFFFFFu;
    uint32_t mask[8];
    for (int i = 0; i < 8; ++i) mask[i] = i % 2 ? rgba(255, 255, 255) : 0u;
    for (const float ow : {0.3f, 0.7f, 0.11f, 0.9f, 0.45f, 0.013f, 0.37f, 0.61f}) {
        std::vector<uint32_t> planes[2];
        for (const Loop loop : {Loop::reference, Loop::lanes8}) {
            SoftCaptureBackend be(16, 4, {}, {5});
            use_loop(be, loop);
            be.frame_begin(0, 0, 0);
            Draw d;
            d.th = 4;
            d.textured = true;
            d.cel = be.cel_upload_rgba(1, 1, &white);
            d.discard.ssb = 1;
            d.discard.ssb_mask_cel = d.bs.ssb_mask_cel = be.cel_upload_rgba_ex(8, 1, mask, false, true);
            d.discard.separate_ssb_uv = 1;
            auto v = quad(0, 0, 16, 4, 0, 0, 1, 1, 1, 1, 1, 1, ow);
            for (auto& c : v) {
                c.mask_u = (c.x - 0.5f) / 16.0f;  // a pixel's centre on the edge of its texel
                c.mask_v = 0.5f;
            }
            draw(be, v, d);
            planes[loop == Loop::reference ? 0 : 1] = be.active_plane();
        }
        EXPECT_EQ(planes[1], planes[0]) << "1/w " << ow;
        EXPECT_NE(std::count(planes[0].begin(), planes[0].end(), white), 0) << "1/w " << ow;
    }
}

// Source draws (mode 10) at the edges of their drops and of the linear
// source: colours running from black to the faintest blue, alphas from clear
// to the faintest, and a linear source read past its first row with and
// without a height. Every loop draws what the reference does, and each case
// draws something.
TEST(SoftFastPath, SourceDrawsAtTheirDropAndWrapEdges) {
    struct Case {
        const char* what;
        bool drop_black, drop_clear, linear;
        float height;
        float rgb0[3], rgb1[3], a0, a1;  // colours at the left and right edges
        float ow = 1;       // the 1/w of every corner
        float mask_du = 0;  // moves the source coordinates across the source
        bool drop_ssb = false;  // under an object mask whose left half says SSB 0
    } cases[] = {
        {"black dropped", true, false, false, 10, {0, 0, 0}, {0, 0, 0.03f}, 1, 1},
        {"clear dropped", false, true, false, 10, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0, 0.03f},
        {"linear source with a height", false, false, true, 10, {0.8f, 0.6f, 0.4f}, {0.2f, 0.4f, 0.6f}, 0.5f, 1},
        {"linear source without one", false, false, true, 0, {0.8f, 0.6f, 0.4f}, {0.2f, 0.4f, 0.6f}, 0.5f, 1},
        // A constant 1/w other than 1: a linear source still reads its
        // affine coordinates, not u q / q (which differs by a rounding), here
        // with some of them on whole rows of the source, where a rounding
        // down reads the row before.
        {"linear source under a constant 1/w", false, false, true, 10, {0.8f, 0.6f, 0.4f}, {0.2f, 0.4f, 0.6f},
         0.5f, 1, 0.7f, -0.0625f},
        {"SSB 0 dropped", false, false, false, 10, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 1, 1, 1, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> planes[2], metas[2];
        for (const Loop loop : {Loop::reference, Loop::span, Loop::lanes8, Loop::lanes16}) {
            if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
            SoftCaptureBackend be(24, 20, {}, {5});
            draw_by(be, loop);
            const std::vector<uint32_t> white(8 * 8, 0xFFFFFFFFu);
            std::vector<uint32_t> source(24 * 10);
            std::mt19937 rng(11);
            for (auto& p : source) p = rng();
            Draw dr;
            dr.textured = true;
            dr.cel = be.cel_upload_rgba_ex(8, 8, white.data(), false, false);
            dr.blend = true;
            dr.tw = 24;
            dr.th = 20;
            dr.bs.mode = 10;
            dr.bs.secondary_cel = be.cel_upload_rgba_ex(24, 10, source.data(), false, false);
            dr.bs.db_source_linear = c.linear;
            dr.bs.db_source_height = c.height;
            dr.bs.blend_const[0] = 0.3f;
            dr.bs.blend_const[1] = 0.6f;
            dr.bs.blend_const[2] = 0.9f;
            dr.discard.rgb = c.drop_black;
            dr.discard.alpha = c.drop_clear;
            if (c.drop_ssb) {
                const uint32_t mask[2] = {rgba(0, 255, 255), rgba(255, 255, 255)};
                dr.discard.ssb = 1;
                dr.discard.ssb_mask_cel = be.cel_upload_rgba_ex(2, 1, mask, false, false);
            }
            be.frame_begin(0.2f, 0.4f, 0.6f);
            std::vector<tessel::CltVertex> v;
            for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {24.0f, 0.0f}, {24.0f, 20.0f}, {0.0f, 0.0f},
                                       {24.0f, 20.0f}, {0.0f, 20.0f}}) {
                const float* rgb = x > 0 ? c.rgb1 : c.rgb0;
                tessel::CltVertex p =
                    vtx(x, y, x / 24, y / 20, rgb[0], rgb[1], rgb[2], x > 0 ? c.a1 : c.a0, c.ow);
                p.mask_u = x / 24 * 3.0f - 0.5f + c.mask_du;
                p.mask_v = y / 20 * 0.5f;
                v.push_back(p);
            }
            draw(be, v, dr);
            const int i = loop == Loop::reference ? 0 : 1;
            planes[i] = be.active_plane();
            metas[i] = *be.metadata_plane(be.active_target());
            if (i == 0) continue;
            EXPECT_EQ(planes[1], planes[0]) << c.what << " loop width " << width_of(loop);
            EXPECT_EQ(metas[1], metas[0]) << c.what << " loop width " << width_of(loop);
        }
        const uint32_t clear = rgba(51, 102, 153);
        EXPECT_NE(planes[0][10 * 24 + 12], clear) << c.what << ": the draw lands";
        if (c.drop_black || c.drop_clear || c.drop_ssb) {
            EXPECT_EQ(planes[0][10 * 24], clear) << c.what << ": the left edge drops";
        }
    }
}

// The destination blender's own modes (12, and 13 with its source cel) drawn
// at any lane width above one, two included: each takes the lanes' own
// arithmetic, as the reference computes it, not the constant mix of the
// source modes.
TEST(SoftFastPath, DestinationBlenderModesAtEveryLaneWidthAboveOne) {
    for (const uint8_t mode : {uint8_t{12}, uint8_t{13}}) {
        std::vector<uint32_t> ref;
        for (const int lanes : {0, 2, 8}) {
            if (lanes > SoftCaptureBackend::lanes_available()) continue;
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " lanes " << lanes);
            SoftCaptureBackend be(24, 20, {}, {5});
            be.set_fast_path(lanes != 0);
            be.set_reference_pipeline(lanes == 0);
            be.set_lanes(lanes == 0 ? 1 : lanes);
            std::mt19937 rng(23);
            std::vector<uint32_t> tex(8 * 8), source(24 * 10);
            for (auto& p : tex) p = rng() | 0xFF000000u;
            for (auto& p : source) p = rng();
            Draw dr;
            dr.textured = true;
            dr.cel = be.cel_upload_rgba_ex(8, 8, tex.data(), false, true);
            dr.tw = 24;
            dr.th = 20;
            dr.bs.mode = mode;
            dr.bs.secondary_cel = be.cel_upload_rgba_ex(24, 10, source.data(), false, false);
            dr.bs.db_source_height = 10.0f;
            tessel::CltGeneralDsb& g = dr.bs.dsb;
            g.a_control = 0x5B;
            g.b_control = 0xA6;
            g.alu_control = 0x3C;
            g.constant = 0x20406080u;
            g.a_coefficient0 = 0x12345678u;
            g.a_coefficient1 = 0x9ABCDEF0u;
            g.b_coefficient0 = 0x0F1E2D3Cu;
            g.b_coefficient1 = 0x4B5A6978u;
            be.frame_begin(0.2f, 0.4f, 0.6f);
            std::vector<tessel::CltVertex> v = quad(0, 0, 24, 20, 0, 0, 1, 1, 0.9f, 0.6f, 0.3f, 0.8f);
            for (auto& p : v) {
                p.mask_u = p.x / 24;
                p.mask_v = p.y / 20;
            }
            draw(be, v, dr);
            if (lanes == 0) {
                ref = be.active_plane();
                EXPECT_NE(px(be, 12, 10, 24), rgba(51, 102, 153)) << "the draw lands";
            } else {
                EXPECT_EQ(be.active_plane(), ref);
            }
        }
    }
}

// The metadata's SSB byte of a textured draw under an object mask that says
// SSB 1 everywhere, by selector: the mask (0 and 3), the draw's own value
// (1, here 0) or the source SSB image (2, here none: 0). Every loop agrees.
TEST(SoftFastPath, SsbSelectorsUnderAnObjectMask) {
    const uint8_t selectors[] = {0, 1, 2, 3};
    const uint32_t want[] = {0xFF00FFFFu, 0xFF00FF00u, 0xFF00FF00u, 0xFF00FFFFu};
    for (const Loop loop : {Loop::reference, Loop::general, Loop::span, Loop::lanes8, Loop::lanes16}) {
        if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
        for (size_t i = 0; i < std::size(selectors); ++i) {
            SCOPED_TRACE(testing::Message() << "loop width " << width_of(loop) << " selector " << int(selectors[i]));
            SoftCaptureBackend be(16, 16, {}, {5});
            use_loop(be, loop);
            be.frame_begin(0, 0, 0);
            const uint32_t white = 0xFFFFFFFFu, set = rgba(255, 255, 255);
            Draw d;
            d.textured = true;
            d.cel = be.cel_upload_rgba(1, 1, &white);
            d.discard.ssb = 1;
            d.discard.ssb_mask_cel = be.cel_upload_rgba(1, 1, &set);
            d.bs.ssb_select = selectors[i];
            draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1), d);
            EXPECT_EQ((*be.metadata_plane(be.active_target()))[6 * 16 + 5], want[i]);
            EXPECT_EQ(px(be, 5, 6), white);
        }
    }
}

// The metadata's SSB byte of a source draw (mode 10) by selector: the object
// mask (0, here clear on the left half and set on the right; 3 under a
// dropping mask set everywhere), the draw's own value (1, set and clear) or
// the source SSB image (2, here none: clear). Every loop writes the same
// byte, the alpha beside it.
TEST(SoftFastPath, SourceDrawSsbSelectors) {
    struct Case {
        uint8_t select, value;
        enum { none, blend_state, discard } mask;
        uint32_t left, right;  // the SSB byte at each half
    } cases[] = {
        {0, 1, Case::blend_state, 0x00, 0xFF}, {1, 1, Case::none, 0xFF, 0xFF}, {1, 0, Case::none, 0x00, 0x00},
        {2, 1, Case::none, 0x00, 0x00},        {3, 0, Case::discard, 0xFF, 0xFF},
    };
    for (const Loop loop : {Loop::reference, Loop::span, Loop::lanes8, Loop::lanes16}) {
        if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "loop width " << width_of(loop) << " selector " << int(c.select)
                                            << " value " << int(c.value));
            SoftCaptureBackend be(16, 16, {}, {5});
            draw_by(be, loop);
            be.frame_begin(0, 0, 0);
            const uint32_t white = 0xFFFFFFFFu, halves[2] = {rgba(0, 255, 255), rgba(255, 255, 255)};
            const std::vector<uint32_t> source(16 * 16, rgba(10, 20, 30));
            Draw d;
            d.textured = true;
            d.blend = true;
            d.cel = be.cel_upload_rgba(1, 1, &white);
            d.bs.mode = 10;
            d.bs.secondary_cel = be.cel_upload_rgba(16, 16, source.data());
            d.bs.blend_const[0] = d.bs.blend_const[1] = d.bs.blend_const[2] = 0.5f;
            d.bs.ssb_select = c.select;
            d.bs.ssb_value = c.value;
            if (c.mask == Case::blend_state) d.bs.ssb_mask_cel = be.cel_upload_rgba(2, 1, halves);
            if (c.mask == Case::discard) {
                d.discard.ssb = 1;
                d.discard.ssb_mask_cel = be.cel_upload_rgba(1, 1, &halves[1]);
            }
            std::vector<tessel::CltVertex> v = quad(0, 0, 16, 16, 0, 0, 1, 1);
            for (auto& p : v) {
                p.mask_u = p.x / 16;
                p.mask_v = p.y / 16;
            }
            draw(be, v, d);
            const auto& meta = *be.metadata_plane(be.active_target());
            EXPECT_EQ(meta[6 * 16 + 2], 0xFF00FF00u | c.left);
            EXPECT_EQ(meta[6 * 16 + 13], 0xFF00FF00u | c.right);
            EXPECT_NE(px(be, 2, 6), rgba(0, 0, 0)) << "the draw lands";
        }
    }
}

// Source draws (mode 10) under every depth function, with and without depth
// writes, over bands nearer than, equal to and farther than the stored
// depth: each loop leaves the colour, metadata and depth planes the
// reference does, and a draw without writes leaves the depth as it was.
TEST(SoftFastPath, SourceDrawsUnderEveryDepthFunction) {
    struct Planes {
        std::vector<uint32_t> colour, meta;
        std::vector<float> depth, before;
    };
    auto render = [](Loop loop, uint32_t func, bool write) {
        SoftCaptureBackend be(24, 20, {}, {5});
        Draw dr = depth_tested_draw(be, loop);
        draw(be, quad(0, 0, 24, 20, 0, 0, 1, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f), dr);
        Planes p;
        p.before = be.depth_plane();
        std::vector<uint32_t> source(24 * 20);
        std::mt19937 rng(5);
        for (auto& s : source) s = rng();
        dr.blend = true;
        dr.tw = 24;
        dr.th = 20;
        dr.bs.mode = 10;
        dr.bs.secondary_cel = be.cel_upload_rgba_ex(24, 20, source.data(), false, false);
        dr.bs.blend_const[0] = 0.3f;
        dr.bs.blend_const[1] = 0.6f;
        dr.bs.blend_const[2] = 0.9f;
        dr.depth.z_control = func;
        dr.depth.z_write = write;
        std::vector<tessel::CltVertex> v;
        for (const auto& band : {quad(0, 0, 7, 20, 0, 0, 1, 1, 0.9f, 0.2f, 0.1f, 0.7f, 0.5f),
                                 quad(7, 0, 15, 20, 0, 0, 1, 1, 0.1f, 0.9f, 0.2f, 0.7f, 0.8f),
                                 quad(15, 0, 24, 20, 0, 0, 1, 1, 0.2f, 0.1f, 0.9f, 0.7f, 0.3f)})
            v.insert(v.end(), band.begin(), band.end());
        for (auto& q : v) {
            q.mask_u = q.x / 24;
            q.mask_v = q.y / 20;
        }
        draw(be, v, dr);
        p.colour = be.active_plane();
        p.meta = *be.metadata_plane(be.active_target());
        p.depth = be.depth_plane();
        return p;
    };
    const auto bits = [](const std::vector<float>& d) {
        std::vector<uint32_t> out;
        for (float f : d) out.push_back(fbits(f));
        return out;
    };
    for (const bool write : {false, true}) {
        for (uint32_t func = 0; func < 0x40; ++func) {
            SCOPED_TRACE(testing::Message() << "func " << func << (write ? " writing" : ""));
            const Planes ref = render(Loop::reference, func, write);
            if (!write) {
                EXPECT_EQ(bits(ref.depth), bits(ref.before));
            }
            if (func == 0x3F) {
                EXPECT_NE(ref.colour[10 * 24 + 3], ref.colour[10 * 24 + 20]) << "the bands land";
            }
            for (const Loop loop : {Loop::span, Loop::lanes8, Loop::lanes16}) {
                if (width_of(loop) > SoftCaptureBackend::lanes_available()) continue;
                const Planes got = render(loop, func, write);
                EXPECT_EQ(got.colour, ref.colour) << "loop width " << width_of(loop);
                EXPECT_EQ(got.meta, ref.meta) << "loop width " << width_of(loop);
                EXPECT_EQ(bits(got.depth), bits(ref.depth)) << "loop width " << width_of(loop);
            }
        }
    }
}
