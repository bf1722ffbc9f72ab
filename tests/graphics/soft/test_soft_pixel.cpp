// The colour stage: texture application, blend modes, discards, metadata,
// dithering and the destination blender of modes 12 and 13.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "test_soft_util.h"

using tessel::CltDither;
using tessel::SoftCaptureBackend;
using namespace soft_test;

namespace {

struct Result {
    uint32_t colour;
    uint32_t meta;
};

// One full-screen quad of one vertex colour over a cleared 16x16 target;
// returns the pixel and metadata word at (5, 6). Without the fast path
// every pixel goes through the whole pipeline.
Result run(Draw d, float r, float g, float b, float a, uint32_t dst = 0xFF000000u, uint32_t texel = 0,
           bool fast = true) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.set_fast_path(fast);
    be.frame_begin(0, 0, 0);
    be.fill_rect(0, 0, 16, 16, (dst & 0xFF) / 255.0f, ((dst >> 8) & 0xFF) / 255.0f, ((dst >> 16) & 0xFF) / 255.0f,
                 1.0f);
    if (d.textured) d.cel = be.cel_upload_rgba(1, 1, &texel);
    if (d.bs.secondary_cel) {
        const uint32_t s = d.bs.secondary_cel;
        d.bs.secondary_cel = be.cel_upload_rgba(1, 1, &s);
    }
    if (d.bs.db_source_cel) {
        const uint32_t s = d.bs.db_source_cel;
        d.bs.db_source_cel = be.cel_upload_rgba(1, 1, &s);
    }
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, r, g, b, a), d);
    return {px(be, 5, 6), (*be.metadata_plane(be.active_target()))[6 * 16 + 5]};
}

// 128/255: an alpha that quantises to 128 whatever the interpolation rounding.
constexpr float H = 128.0f / 255.0f;

Draw mode(uint8_t m, bool blend = false) {
    Draw d;
    d.bs.mode = m;
    d.blend = blend;
    return d;
}

}  // namespace

TEST(SoftPixel, BlendModeTable) {
    Draw m2 = mode(2), m8 = mode(8), m3 = mode(3, true), m6 = mode(6);
    m2.bs.blend_const[0] = m2.bs.blend_const[1] = m2.bs.blend_const[2] = 0.5f;
    m8.bs.blend_const[0] = m8.bs.blend_const[1] = m8.bs.blend_const[2] = 0.5f;
    m3.bs.blend_const[0] = 0.2f;
    m3.bs.blend_const[1] = 0.4f;
    m3.bs.blend_const[2] = 0.6f;
    for (int i = 0; i < 12; ++i) m6.bs.weights[i] = 0.5f;
    Draw m9 = mode(9, true);
    m9.textured = true;
    m9.bs.secondary_cel = rgba(0, 255, 0);
    Draw m9u = mode(9, true);
    m9u.bs.secondary_cel = rgba(0, 255, 0);
    Draw m10 = mode(10, true);
    m10.textured = true;
    m10.bs.secondary_cel = rgba(0, 200, 0);
    m10.bs.blend_const[0] = 1.0f;

    struct Case {
        const char* name;
        Draw d;
        float r, g, b, a;
        uint32_t dst;
        uint32_t colour, meta;
    };
    const Case cases[] = {
        {"mode 0 plain", mode(0), 1, H, 0, 1, 0xFF000000u, rgba(255, 128, 0), 0xFF00FF00u},
        {"mode 0 + blend, half alpha over black", mode(0, true), 1, 1, 1, H, 0xFF000000u, rgba(128, 128, 128),
         0xFF008000u},
        {"mode 1 alpha 0 writes only metadata", mode(1), 1, 1, 1, 0, 0xFF000000u, rgba(0, 0, 0), 0xFF000000u},
        {"mode 0 unblended keeps alpha", mode(0), 1, 1, 1, H, 0xFF000000u, rgba(255, 255, 255, 128),
         0xFF008000u},
        {"mode 2 saturates", m2, 0.75f, 0.75f, 0.75f, 1, 0xFF000000u, rgba(255, 255, 255), 0xFF00FF00u},
        {"mode 8 alpha 0 gives the constant", m8, 0.75f, 0.75f, 0.75f, 0, 0xFF000000u, rgba(128, 128, 128),
         0xFF000000u},
        {"mode 3 constant colour", m3, 1, 1, 1, 1, 0xFF000000u, rgba(51, 102, 153), 0xFF00FF00u},
        {"mode 4 subtracts from the destination", mode(4), 1, H, 0, 1, 0xFFFFFFFFu, rgba(0, 127, 255, 0),
         0xFF00FF00u},
        {"mode 5 copies with alpha", mode(5), 1, 0, 0, H, 0xFF000000u, rgba(255, 0, 0, 128), 0xFF008000u},
        {"mode 6 weighted mix", m6, 0, 0, 0, 1, 0xFFFFFFFFu, rgba(128, 128, 128), 0xFF00FF00u},
        {"mode 9 mixes with the source", m9, 1, 0, 0, H, 0xFF000000u, rgba(128, 127, 0, 128), 0xFF008000u},
        {"mode 9 untextured draws nothing", m9u, 1, 0, 0, H, 0xFF000000u, rgba(0, 0, 0), 0xFF00FF00u},
        {"mode 10 constant over source", m10, 1, 0, 0, H, 0xFF000000u, rgba(128, 100, 0, 128), 0xFF008000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.d, c.r, c.g, c.b, c.a, c.dst, 0xFFFFFFFFu);
        EXPECT_EQ(r.colour, c.colour);
        EXPECT_EQ(r.meta, c.meta);
    }
}

// Mode 4 scales the destination alpha by one less the source alpha and
// rounds to the nearest byte: 128 * 254 / 255 is just under 127.5.
TEST(SoftPixel, SubtractiveModeRoundsTheDestinationAlpha) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    be.fill_rect(0, 0, 16, 16, 1, 1, 1, 1);
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 1, 1, 1, H), mode(5));
    ASSERT_EQ(px(be, 5, 6), rgba(255, 255, 255, 128));
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 0, 0, 1.0f / 255.0f), mode(4));
    EXPECT_EQ(px(be, 5, 6), rgba(255, 255, 255, 127));
}

// Its colour channels round the same way: 127 * 1 / 255 and 128 * 1 / 255
// lie either side of a half, 1 * 255 / 255 is exact.
TEST(SoftPixel, SubtractiveModeRoundsEachColourChannel) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    be.fill_rect(0, 0, 16, 16, 0, 0, 0, 1);
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 127.0f / 255.0f, 128.0f / 255.0f, 1.0f / 255.0f, 1), mode(5));
    ASSERT_EQ(px(be, 5, 6), rgba(127, 128, 1));
    const float f = 254.0f / 255.0f;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, f, f, 0, 1), mode(4));
    EXPECT_EQ(px(be, 5, 6), rgba(0, 1, 1, 0));
}

// Mode 6 mixes destination and source by byte weights per channel and
// rounds each sum to the nearest byte: 127/255 and 382/255 round down,
// 128/255 up, and sums past 255 * 255 stay at 255 in their own channel.
TEST(SoftPixel, WeightedMixRoundsEachChannelToTheNearestByte) {
    struct Case {
        const char* name;
        float src;          // the vertex colour of every channel
        uint32_t dst;       // the destination pixel
        uint32_t wa[3], wb[3];  // byte weights of source and destination
        uint32_t colour;
    };
    const Case cases[] = {
        {"just under and at a half", 0, rgba(1, 1, 2), {0, 0, 0}, {127, 128, 191}, rgba(0, 1, 1)},
        {"sums at and past the top", 1, rgba(255, 255, 255), {255, 255, 0}, {1, 255, 255}, rgba(255, 255, 255)},
        {"each channel its own weights", 1, rgba(0, 255, 255), {128, 0, 64}, {0, 64, 0}, rgba(128, 64, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Draw d = mode(6);
        for (int k = 0; k < 3; ++k) {
            d.bs.weights[k] = static_cast<float>(c.wa[k]) / 255.0f;
            d.bs.weights[3 + k] = static_cast<float>(c.wb[k]) / 255.0f;
        }
        EXPECT_EQ(run(d, c.src, c.src, c.src, 1, c.dst).colour, c.colour);
    }
}

// The nearest texel of one level, down to a single texel and a single row
// or column; an empty or short level gives 0.
TEST(SoftPixel, NearestTexelOfALevel) {
    auto nearest = [](const std::vector<uint32_t>& px, int w, int h, float u, float v) {
        return SoftCaptureBackend::sample_nearest_pixels(px, w, h, u, v, false, false, 0, 0);
    };
    EXPECT_EQ(nearest({0xFF112233u}, 1, 1, 0.9f, 0.1f), 0xFF112233u);
    const std::vector<uint32_t> four = {1, 2, 3, 4};
    EXPECT_EQ(nearest(four, 4, 1, 0.0f, 0.5f), 1u);
    EXPECT_EQ(nearest(four, 4, 1, 0.26f, 0.5f), 2u);
    EXPECT_EQ(nearest(four, 4, 1, 0.99f, 0.5f), 4u);
    EXPECT_EQ(nearest(four, 1, 4, 0.5f, 0.5f), 3u);
    EXPECT_EQ(nearest(four, 2, 2, 0.75f, 0.75f), 4u);
    EXPECT_EQ(nearest(four, 0, 1, 0.5f, 0.5f), 0u);
    EXPECT_EQ(nearest(four, 4, 2, 0.5f, 0.5f), 0u);
    // Short even where the texel asked for lies inside what is there.
    EXPECT_EQ(nearest(four, 2, 3, 0.1f, 0.1f), 0u);
    EXPECT_EQ(nearest({}, 1, 1, 0.5f, 0.5f), 0u);
}

TEST(SoftPixel, Discards) {
    Draw rgb = mode(0);
    rgb.discard.rgb = 1;
    EXPECT_EQ(run(rgb, 0, 0, 0, 1, 0xFF0000FFu).colour, rgba(255, 0, 0));  // black dropped
    EXPECT_EQ(run(rgb, 0, 0, 0, 1, 0xFF0000FFu).meta, 0xFF00FF00u);
    EXPECT_EQ(run(rgb, 1.0f / 255, 0, 0, 1).colour, rgba(1, 0, 0));         // almost black kept
    Draw alpha = mode(0);
    alpha.discard.alpha = 1;
    EXPECT_EQ(run(alpha, 1, 1, 1, 0, 0xFF0000FFu).colour, rgba(255, 0, 0));
    Draw m11 = mode(11);
    m11.discard.alpha = 1;
    EXPECT_EQ(run(m11, 1, 0, 0, 0).colour, rgba(255, 0, 0));  // mode 11 alpha is always 255
    // Modes 2 and 8 test the colour times the texel, unrounded, for black: a
    // green of 0.8 times texel green 1 is kept, though it modulates to 0;
    // so is each channel alone, against its own texel channel.
    for (uint8_t m : {2, 8}) {
        SCOPED_TRACE(static_cast<int>(m));
        Draw faint = mode(m);
        faint.textured = true;
        faint.discard.rgb = 1;
        EXPECT_EQ(run(faint, 0, 0.8f, 0, 1, 0xFF0000FFu, rgba(0, 1, 0)).colour, rgba(0, 1, 0));
        EXPECT_EQ(run(faint, 0.8f, 0, 0, 1, 0xFF0000FFu, rgba(1, 0, 0)).colour, rgba(1, 0, 0));
        EXPECT_EQ(run(faint, 0, 0, 0.8f, 1, 0xFF0000FFu, rgba(0, 0, 1)).colour, rgba(0, 0, 1));
    }
    // Texel alpha zero is dropped too; texture-alpha-as-colour turns alpha into grey.
    Draw tex = mode(0);
    tex.textured = true;
    tex.discard.alpha = 1;
    EXPECT_EQ(run(tex, 1, 1, 1, 1, 0xFF0000FFu, 0x00FFFFFFu).colour, rgba(255, 0, 0));
    tex.bs.tab_alpha_color = 1;
    EXPECT_EQ(run(tex, 1, 1, 1, 1, 0xFF0000FFu, 0x40FFFFFFu).colour, rgba(0x40, 0x40, 0x40));
}

TEST(SoftPixel, TextureApplication) {
    Draw d = mode(0);
    d.textured = true;
    d.bs.tab_enabled = 1;
    // Bits 10 and 17, A = P.a, B = T.rgb: colour is P.a * T.rgb.
    d.bs.tab_control = (1u << 10) | (1u << 17) | 0u | (3u << 3);
    EXPECT_EQ(run(d, 1, 1, 1, H, 0xFF000000u, rgba(200, 100, 0)).colour, rgba(100, 50, 0, 128));
    // Bit 10 clear, bit 9 set: texel colour; bit 15: texel alpha.
    d.bs.tab_control = (1u << 9) | (1u << 15);
    EXPECT_EQ(run(d, 0, 0, 0, 1, 0xFF000000u, rgba(10, 20, 30, 40)).colour, rgba(10, 20, 30, 40));
    // Constant colour through the selector (SSB 0 picks constant 0).
    d.bs.tab_control = (1u << 10) | (1u << 17) | 5u | (1u << 3);
    d.bs.tab_constant0 = 0x7F00FF80u;  // R 0, G 255, B 128
    EXPECT_EQ(run(d, 1, 1, 1, 1, 0xFF000000u, 0xFFFFFFFFu).colour, rgba(0, 255, 128));
}

TEST(SoftPixel, DitherExamples) {
    CltDither d{true, 0x80000000u, 0};
    EXPECT_EQ(tessel::clt_dither_pixel(d, rgba(4, 0, 0), 0, 0), rgba(0, 0, 0));
    d.a = 0x70000000u;
    EXPECT_EQ(tessel::clt_dither_pixel(d, rgba(255, 255, 255, 9), 0, 0), rgba(255, 255, 255, 9));
    d.a = 0x01234567u;
    EXPECT_EQ(tessel::clt_dither_pixel(d, rgba(100, 0, 0), 3, 1), rgba(107, 0, 0));  // entry 7
    EXPECT_EQ(tessel::clt_dither_pixel(d, rgba(100, 0, 0), 1, 0), rgba(99, 0, 0));   // entry 1
    d.b = 0xF0000000u;                                                               // rows 2-3, entry 0 = -1
    EXPECT_EQ(tessel::clt_dither_pixel(d, rgba(100, 9, 0), 0, 2), rgba(99, 8, 0));
    // Draws dither through the blend state.
    Draw dd = mode(0);
    dd.bs.dither_enabled = 1;
    dd.bs.dither_a = 0x88888888u;
    dd.bs.dither_b = 0x88888888u;
    EXPECT_EQ(run(dd, 20.0f / 255, 0, 0, 1).colour, rgba(8, 0, 0));
}

// One backend drawing with new dither words each time dithers by the words
// of that draw, also when they return to zero after non-zero ones: each
// draw matches a fresh backend's single draw with those words.
TEST(SoftPixel, DitherFollowsEachDrawsWords) {
    const float c = 121.0f / 255;
    const uint32_t steps[][2] = {{0x77777777u, 0x77777777u}, {0, 0}, {0x77777777u, 0x77777777u},
                                 {0x77777777u, 0}, {0, 0x77777777u}};
    Draw d = mode(0);
    d.bs.dither_enabled = 1;
    auto with = [&](uint32_t a, uint32_t b) {
        d.bs.dither_a = a;
        d.bs.dither_b = b;
        return d;
    };
    // Row 6 dithers by word b.
    const uint32_t plain = run(with(0, 0), c, c, c, 1, 0xFF000000u, 0, false).colour;
    ASSERT_NE(run(with(0, 0x77777777u), c, c, c, 1, 0xFF000000u, 0, false).colour, plain);
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "whole pipeline");
        SoftCaptureBackend be(16, 16, {}, {5});
        be.set_fast_path(fast);
        be.frame_begin(0, 0, 0);
        for (const auto& st : steps) {
            draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, c, c, c, 1), with(st[0], st[1]));
            EXPECT_EQ(px(be, 5, 6), run(with(st[0], st[1]), c, c, c, 1, 0xFF000000u, 0, false).colour)
                << std::hex << st[0] << " " << st[1];
        }
    }
}

TEST(SoftPixel, DestinationBlender) {
    auto dsb = [](uint8_t m, uint32_t a_ctl, uint32_t b_ctl, uint32_t alu) {
        Draw d = mode(m);
        d.bs.dsb.a_control = a_ctl;
        d.bs.dsb.b_control = b_ctl;
        d.bs.dsb.alu_control = alu;
        d.bs.dsb.constant = 0xC8C8C8u;       // 200
        d.bs.dsb.a_coefficient0 = 0xFFFFFFu;  // 1.0
        d.bs.dsb.b_coefficient0 = 0xFFFFFFu;
        return d;
    };
    const float ta100 = 100.0f / 255;
    struct Case {
        const char* name;
        Draw d;
        float r, g, b, a;
        uint32_t colour;
    };
    Draw mix = dsb(13, 0x00, 0x02, 0);
    mix.bs.secondary_cel = rgba(0, 0, 255);
    Draw quant = dsb(12, 0x61, 0x00, 0);
    quant.bs.dsb.constant = 0x7F7F7Fu;
    Draw alpha9 = dsb(12, 0x60, 0x00, 0);
    alpha9.bs.db_source_cel = rgba(0x80, 0, 0);
    alpha9.bs.dsb.dest_alpha_control = 9;
    alpha9.bs.dsb.dest_alpha_constants = 0x00110022u;
    const Case cases[] = {
        {"mode 13 alpha mix of t over s", mix, 1, 0, 0, H, rgba(128, 0, 127, 128)},
        // K * 1 and ta * 1 with ta = 100: add with wrap gives 44.
        {"add wrap", dsb(12, 0x60, 0xE0, 2 << 3), 1, 1, 1, ta100, rgba(44, 44, 44, 100)},
        {"add clamp, halved", dsb(12, 0x60, 0xE0, 0x01), 1, 1, 1, ta100, rgba(128, 128, 128, 100)},
        {"subtract clamp below zero", dsb(12, 0xE0, 0x60, 8 << 3), 1, 1, 1, ta100, rgba(0, 0, 0, 100)},
        {"bitwise and", dsb(12, 0x60, 0xE0, 24 << 3), 1, 1, 1, ta100, rgba(0x40, 0x40, 0x40, 100)},
        {"mode 12 source is zero", dsb(12, 0x00, 0x20, 0), 0, 0, 0, 1, rgba(0, 0, 0)},
        {"input quantisation", quant, 1, 1, 1, 1, rgba(15, 15, 15)},
        {"alpha constant chosen by source SSB", alpha9, 1, 1, 1, 1, rgba(200, 200, 200, 0x22)},
    };
    for (const auto& c : cases)
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? "" : ", whole pipeline"));
            const Result r = run(c.d, c.r, c.g, c.b, c.a, 0xFFFFFFFFu, 0, fast);
            EXPECT_EQ(r.colour, c.colour);
            EXPECT_EQ(r.meta, 0xFF000000u | ((c.colour >> 24) << 8));
        }
}

// The metadata's SSB byte by its selector: the object mask's bit (no mask
// here: clear), the constant, or the source's bit (set by its texel's 0x80),
// for a plain draw and for the destination blender.
TEST(SoftPixel, MetadataSsbFollowsItsSelector) {
    const struct {
        uint8_t select, value;
        uint32_t ssb;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0xFF}, {2, 0, 0xFF}};
    for (const uint8_t m : {0, 12})
        for (const auto& c : cases)
            for (const bool fast : {true, false}) {
                SCOPED_TRACE(testing::Message() << "mode " << int{m} << " select " << int{c.select} << " value "
                                                << int{c.value} << (fast ? "" : ", whole pipeline"));
                Draw d = mode(m);
                d.bs.ssb_select = c.select;
                d.bs.ssb_value = c.value;
                d.bs.db_source_cel = rgba(0x80, 0, 0);
                EXPECT_EQ(run(d, 1, 1, 1, 1, 0xFFFFFFFFu, 0, fast).meta & 0xFFu, c.ssb);
            }
}

// Sizes and positions a list controls may be huge or not numbers at all: the
// 2D operations clamp them before converting, and draw what lies on screen.
TEST(SoftPixel, HugeRectanglesClampToTheTarget) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    be.fill_rect(-3e38f, -3e38f, 3e38f, 3e38f, 1, 0, 0, 1);  // ends left of and above the target
    EXPECT_EQ(px(be, 0, 0), rgba(0, 0, 0));
    be.fill_rect(-1e30f, -1e30f, 3e30f, 3e30f, 1, 0, 0, 1);  // covers all of it
    EXPECT_EQ(px(be, 0, 0), rgba(255, 0, 0));
    EXPECT_EQ(px(be, 15, 15), rgba(255, 0, 0));
    be.fill_rect(std::nanf(""), 0, 4, 4, 0, 1, 0, 1);
    const uint32_t texel = rgba(0, 0, 255);
    const unsigned cel = be.cel_upload_rgba(1, 1, &texel);
    be.cel_blit(cel, 8, 8, 1e30f, 1e30f, 1, 1, 1, 1);  // from (8, 8) to past the corner
    EXPECT_EQ(px(be, 15, 15), rgba(0, 0, 255));
    EXPECT_EQ(px(be, 7, 7), rgba(255, 0, 0));
    be.scissor(1e30f, -1e30f, 1e30f, 1e30f);  // a window right of the target: nothing passes
    be.fill_rect(0, 0, 16, 16, 0, 1, 0, 1);
    EXPECT_EQ(px(be, 3, 3), rgba(255, 0, 0));
    be.scissor_disable();
}

// A large cel's storage is reused after it is freed: the next upload holds
// exactly its own pixels and size, whether smaller or larger than the one
// before, and a freed cel is gone.
TEST(SoftPixel, FreedCelStorageServesLaterUploads) {
    SoftCaptureBackend be(16, 16, {}, {5});
    auto image = [](int w, int h, uint32_t salt) {
        std::vector<uint32_t> px(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint32_t>(i) * 2654435761u ^ salt;
        return px;
    };
    const auto a = image(400, 300, 1), b = image(300, 256, 2), c = image(512, 300, 3);
    const unsigned ca = be.cel_upload_rgba(400, 300, a.data());
    be.cel_free(ca);
    EXPECT_EQ(be.find_cel(ca), nullptr);
    const unsigned cb = be.cel_upload_rgba(300, 256, b.data());
    const unsigned cc = be.cel_upload_rgba(512, 300, c.data());
    for (const auto& [id, w, h, px] : {std::tuple{cb, 300, 256, &b}, std::tuple{cc, 512, 300, &c}}) {
        const SoftCaptureBackend::Cel* cel = be.find_cel(id);
        ASSERT_NE(cel, nullptr);
        EXPECT_EQ(cel->w, w);
        EXPECT_EQ(cel->h, h);
        EXPECT_EQ(cel->pixels, *px);
    }
}

// A cel filled in place: refused without a size or a filler (no id spent),
// else the filler writes exactly w x h words, into freed storage too, and
// the cel keeps its size and repeat flag, down to a single texel.
TEST(SoftPixel, CelsFilledInPlace) {
    SoftCaptureBackend be(16, 16, {}, {5});
    const auto fill = [](uint32_t* px, void* arg) {
        const auto n = *static_cast<const size_t*>(arg);
        for (size_t i = 0; i < n; ++i) px[i] = static_cast<uint32_t>(i) * 2654435761u;
    };
    size_t n = 6;
    EXPECT_EQ(be.cel_upload_rgba_filled(0, 2, false, fill, &n), 0u);
    EXPECT_EQ(be.cel_upload_rgba_filled(3, 0, false, fill, &n), 0u);
    EXPECT_EQ(be.cel_upload_rgba_filled(3, 2, false, nullptr, &n), 0u);
    const unsigned first = be.cel_upload_rgba_filled(3, 2, true, fill, &n);
    EXPECT_EQ(first, 1u) << "the refusals made no cel";
    const std::vector<uint32_t> big(400 * 300, 7u);
    be.cel_free(be.cel_upload_rgba(400, 300, big.data()));
    n = 300 * 200;
    const unsigned second = be.cel_upload_rgba_filled(300, 200, false, fill, &n);
    n = 1;
    const unsigned single = be.cel_upload_rgba_filled(1, 1, true, fill, &n);
    for (const auto& [id, w, h, repeat] : {std::tuple{first, 3, 2, true}, std::tuple{second, 300, 200, false},
                                           std::tuple{single, 1, 1, true}}) {
        const SoftCaptureBackend::Cel* cel = be.find_cel(id);
        ASSERT_NE(cel, nullptr);
        EXPECT_EQ(cel->w, w);
        EXPECT_EQ(cel->h, h);
        EXPECT_EQ(cel->repeat, repeat);
        ASSERT_EQ(cel->pixels.size(), static_cast<size_t>(w) * h);
        for (size_t i = 0; i < cel->pixels.size(); ++i)
            if (cel->pixels[i] != static_cast<uint32_t>(i) * 2654435761u) FAIL() << w << "x" << h << " word " << i;
    }
}

// Mode 6 takes its second weight set where the object mask is set: the
// mask is the blend state's own, or else the discard's, and the draw needs
// one of them.
TEST(SoftPixel, WeightedMixReadsItsMaskCel) {
    enum class From { blend_state, discard, none };
    for (From from : {From::blend_state, From::discard, From::none}) {
        SCOPED_TRACE(static_cast<int>(from));
        SoftCaptureBackend be(16, 16, {}, {5});
        be.frame_begin(0, 0, 1);
        const uint32_t set = rgba(255, 255, 255);
        const unsigned mask = be.cel_upload_rgba(1, 1, &set);
        Draw d = mode(6);
        d.bs.mix_needs_ssb = 1;
        d.bs.ssb_select = 1;
        for (int k = 0; k < 12; ++k) d.bs.weights[k] = k >= 6 && k < 9 ? 1.0f : 0.0f;  // set 1: the source alone
        if (from == From::blend_state) d.bs.ssb_mask_cel = mask;
        if (from == From::discard) d.discard.ssb_mask_cel = mask;
        draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 1, 0.5f, 0), d);
        EXPECT_EQ(px(be, 5, 6), from == From::none ? rgba(0, 0, 255) : rgba(255, 128, 0));
    }
}

// The blend state's mask cel is looked up (and a draw naming a missing one
// dropped) where the SSB is the object's: with a constant or the source's
// SSB only modes 12 and 13 and the table still read it.
TEST(SoftPixel, MissingBlendMaskCelDropsTheDrawsThatReadIt) {
    struct Case {
        uint8_t mode, ssb_select, tab;
        bool drawn;
    } const cases[] = {{0, 1, 0, true}, {0, 0, 0, false}, {0, 2, 0, true},
                       {0, 1, 1, false}, {12, 1, 0, false}, {13, 1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << " select " << int{c.ssb_select} << " tab "
                                        << int{c.tab});
        SoftCaptureBackend be(16, 16, {}, {5});
        be.frame_begin(0, 0, 1);
        const uint32_t texel = rgba(0, 255, 0);
        Draw d = mode(c.mode, c.mode == 13);
        d.textured = c.mode == 13;
        if (d.textured) d.cel = be.cel_upload_rgba(1, 1, &texel);
        d.bs.secondary_cel = be.cel_upload_rgba(1, 1, &texel);
        d.bs.ssb_select = c.ssb_select;
        d.bs.tab_enabled = c.tab;
        d.bs.ssb_mask_cel = 999;  // no such cel
        draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1, 1, 0, 0), d);
        EXPECT_EQ(px(be, 5, 6) != rgba(0, 0, 255), c.drawn) << std::hex << px(be, 5, 6);
    }
}

// The shaded-pixel count grows by the pixels each draw colours, by every
// loop, and not by those a discard drops.
TEST(SoftPixel, ShadedPixelsCountTheColouredPixels) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    draw(be, quad(2, 2, 6, 5, 0, 0, 0, 0, 1, 1, 1), mode(0));
    EXPECT_EQ(be.shaded_pixels(), 12u);
    Draw black = mode(0);
    black.discard.rgb = 1;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 0, 0), black);
    EXPECT_EQ(be.shaded_pixels(), 12u);
    be.set_reference_pipeline(true);
    draw(be, quad(0, 0, 2, 1, 0, 0, 0, 0, 1, 1, 1), mode(6));
    EXPECT_EQ(be.shaded_pixels(), 14u);
}
// A plane so wide that its last column's index rounds up to the width as a
// float: a triangle reaching past the right edge draws, and writes depth,
// up to the last column and no further, so nothing lands on the next row's
// first pixel. Every loop of the general pipeline and the reference
// pipeline, each with a depth write.
TEST(SoftPixel, ATrianglePastTheRightEdgeOfAVeryWidePlaneStopsAtItsLastColumn) {
    constexpr int kW = 16777220;  // float(kW - 1) rounds to kW
    SoftCaptureBackend be(kW, 2, {});
    be.set_fast_path(false);
    const uint32_t white = rgba(255, 255, 255);
    Draw d;
    d.tw = kW;
    d.th = 2;
    d.textured = true;
    d.cel = be.cel_upload_rgba(1, 1, &white);
    d.depth.z_test = d.depth.z_write = 1;
    d.depth.z_window_x1 = kW + 64;  // wider than the plane
    d.depth.z_window_y1 = 2;
    d.depth.z_control = 0x3F;  // pass and write ALWAYS
    const struct {
        const char* name;
        bool reference;
        int lanes;
    } loops[] = {{"general", false, 1}, {"general in four lanes", false, 4}, {"general in eight lanes", false, 8},
                 {"reference", true, 1}};
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop.name);
        be.set_reference_pipeline(loop.reference);
        be.set_lanes(loop.lanes);
        be.frame_begin(0, 0, 0);
        be.clt_clear_z(fbits(0.75f));
        const uint32_t clear = px(be, 0, 1, kW);
        const float cleared = be.depth_plane()[kW];
        ASSERT_NE(clear, white);
        // Row 0 from kW - 20 to past kW + 10; row 1's centres lie outside it.
        const float ow = 0.5f;
        draw(be,
             {vtx(kW - 20.0f, 0, 0, 0, 1, 1, 1, 1, ow), vtx(kW + 40.0f, 0, 0, 0, 1, 1, 1, 1, ow),
              vtx(kW - 20.0f, 1, 0, 0, 1, 1, 1, 1, ow)},
             d);
        EXPECT_EQ(px(be, kW - 1, 0, kW), white);
        EXPECT_EQ(px(be, kW - 16, 0, kW), white);
        EXPECT_NE(be.depth_plane()[kW - 1], cleared) << "the last column's depth is written";
        EXPECT_EQ(px(be, 0, 1, kW), clear);
        EXPECT_EQ(px(be, kW - 1, 1, kW), clear);
        EXPECT_EQ(be.depth_plane()[kW], cleared) << "the next row's first depth";
    }
}

// Where a varying q reads exactly the smallest divisor, 1e-7, the span loop
// samples at the affine coordinates, and at u q / q wherever q is larger.
// The corners' q lie a few units in the last place above 1e-7; the
// fixed-point q plane rounds to exactly 1e-7 at (254,0) and (253,1), whose
// affine u (20003 x 255/256, wrapped) lies half-way into texel 221, while
// u q / 1e-7 there reads texel 222. Each texel's red is its index.
// Every loop does so: the span loop, the general pipeline one pixel, four
// and eight lanes at a time, and the reference pipeline.
TEST(SoftPixel, AQOfExactly1e7ReadsTheAffineCoordinates) {
    struct Loop {
        const char* name;
        bool fast, reference;
        int lanes;
    } const loops[] = {{"span", true, false, 16},
                       {"general", false, false, 1},
                       {"general in four lanes", false, false, 4},
                       {"general in eight lanes", false, false, 8},
                       {"reference", false, true, 1}};
    for (const Loop& loop : loops) {
        SCOPED_TRACE(loop.name);
        auto drawn_by = [&loop](SoftCaptureBackend& b) {
            b.set_fast_path(loop.fast);
            b.set_reference_pipeline(loop.reference);
            b.set_lanes(loop.lanes);
        };
        SoftCaptureBackend be(256, 256, {});
        drawn_by(be);
        std::vector<uint32_t> texels(256);
        for (uint32_t i = 0; i < 256; ++i) texels[i] = rgba(i, 0, 0);
        Draw d;
        d.tw = 256;
        d.th = 256;
        d.textured = true;
        d.sampling.width_covers_u_size = 1;
        d.cel = be.cel_upload_rgba(256, 1, texels.data());
        be.frame_begin(0, 0, 0);
        const float low = std::nextafter(1e-7f, 1.0f);
        draw(be,
             {vtx(0, 0, 0, 0, 1, 1, 1, 1, 1.00000932e-7f), vtx(256, 0, 20003.002f, 0, 1, 1, 1, 1, low),
              vtx(0, 256, 20003.002f, 0, 1, 1, 1, 1, low)},
             d);
        EXPECT_EQ(px(be, 254, 0, 256), rgba(221, 0, 0));
        EXPECT_EQ(px(be, 253, 1, 256), rgba(221, 0, 0));
        // Elsewhere the perspective-correct coordinate: affine would be texel 123.
        EXPECT_EQ(px(be, 100, 100, 256), rgba(115, 0, 0));
        // The same with x and y, u and v swapped, over a column of texels.
        SoftCaptureBackend bv(256, 256, {});
        drawn_by(bv);
        d.sampling.width_covers_u_size = 0;
        d.sampling.height_covers_v_size = 1;
        d.cel = bv.cel_upload_rgba(1, 256, texels.data());
        bv.frame_begin(0, 0, 0);
        draw(bv,
             {vtx(0, 0, 0, 0, 1, 1, 1, 1, 1.00000932e-7f), vtx(0, 256, 0, 20003.002f, 1, 1, 1, 1, low),
              vtx(256, 0, 0, 20003.002f, 1, 1, 1, 1, low)},
             d);
        EXPECT_EQ(px(bv, 0, 254, 256), rgba(221, 0, 0));
        EXPECT_EQ(px(bv, 1, 253, 256), rgba(221, 0, 0));
        EXPECT_EQ(px(bv, 100, 100, 256), rgba(115, 0, 0));
    }
}
