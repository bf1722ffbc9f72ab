// Cels and mip tails, texture sampling scenes, scissor and clears, render
// targets and read-backs, and the rasterizer's coverage rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "test_soft_util.h"

using tessel::SoftCaptureBackend;
using namespace soft_test;

TEST(SoftCels, IdsMipTailsAndBoxRounding) {
    SoftCaptureBackend be(4, 4, {});
    std::vector<uint32_t> big(640 * 480, 0xFF102030u);
    EXPECT_EQ(be.cel_upload_rgba(0, 4, big.data()), 0u);
    const unsigned id = be.cel_upload_rgba_ex(640, 480, big.data(), true, false);
    EXPECT_EQ(id, 1u);
    const auto* cel = be.find_cel(id);
    ASSERT_NE(cel, nullptr);
    const int sizes[][2] = {{320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}, {5, 3}, {2, 1}, {1, 1}};
    ASSERT_EQ(cel->mips.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(cel->mips[i].w, sizes[i][0]);
        EXPECT_EQ(cel->mips[i].h, sizes[i][1]);
        EXPECT_EQ(cel->mips[i].pixels.size(), static_cast<size_t>(sizes[i][0] * sizes[i][1]));
    }
    EXPECT_EQ(cel->mips.back().pixels[0], 0xFF102030u);

    // Box filter rounding: (1+1+1+2+2)>>2 = 1 and (1+2+2+2+2)>>2 = 2, per channel.
    const uint32_t a[4] = {1, 1, 1, 2}, b[4] = {1u << 24 | 1, 2u << 24 | 2, 2u << 24 | 2, 2u << 24 | 2};
    EXPECT_EQ(be.find_cel(be.cel_upload_rgba_ex(2, 2, a, true, false))->mips[0].pixels[0], 1u);
    EXPECT_EQ(be.find_cel(be.cel_upload_rgba_ex(2, 2, b, true, false))->mips[0].pixels[0], 2u << 24 | 2);
    // 3x3: one 1x1 level from the top-left 2x2; 4x1: 2x1 then 1x1; 1x1: none.
    const uint32_t c9[9] = {4, 8, 100, 12, 16, 100, 100, 100, 100};
    const auto* c3 = be.find_cel(be.cel_upload_rgba_ex(3, 3, c9, true, false));
    ASSERT_EQ(c3->mips.size(), 1u);
    EXPECT_EQ(c3->mips[0].pixels[0], 10u);
    EXPECT_EQ(be.find_cel(be.cel_upload_rgba_ex(4, 1, c9, true, false))->mips.size(), 2u);
    // 1x2 and 2x1: one 1x1 level averaging the column or the row.
    const auto* c12 = be.find_cel(be.cel_upload_rgba_ex(1, 2, c9, true, false));
    ASSERT_EQ(c12->mips.size(), 1u);
    EXPECT_EQ(c12->mips[0].pixels[0], 6u);
    const auto* c21 = be.find_cel(be.cel_upload_rgba_ex(2, 1, c9, true, false));
    ASSERT_EQ(c21->mips.size(), 1u);
    EXPECT_EQ(c21->mips[0].pixels[0], 6u);
    EXPECT_TRUE(be.find_cel(be.cel_upload_rgba_ex(1, 1, c9, true, false))->mips.empty());
    // An authored chain stops at the first missing level; the tail follows it.
    const uint32_t l1[4] = {7, 7, 7, 7};
    tessel::CelLodLevel levels[2] = {{2, 2, l1}, {1, 1, nullptr}};
    const auto* ch = be.find_cel(be.cel_upload_rgba_lod_chain(4, 4, big.data(), levels, 2, true, true, 0, 0));
    ASSERT_EQ(ch->mips.size(), 2u);
    EXPECT_EQ(ch->mips[0].pixels[0], 7u);
    EXPECT_EQ(ch->mips[1].w, 1);
    EXPECT_EQ(ch->mips[1].pixels[0], 7u) << "the tail is made from the last authored level";
    EXPECT_TRUE(ch->repeat);
    // A level with no width or no height ends the chain too.
    for (const tessel::CelLodLevel empty : {tessel::CelLodLevel{0, 1, l1}, tessel::CelLodLevel{1, 0, l1}}) {
        const tessel::CelLodLevel chain[2] = {{2, 2, l1}, empty};
        const auto* c = be.find_cel(be.cel_upload_rgba_lod_chain(4, 4, big.data(), chain, 2, false, false, 0, 0));
        ASSERT_EQ(c->mips.size(), 1u) << empty.width << "x" << empty.height;
        EXPECT_EQ(c->mips[0].w, 2);
    }
    const unsigned last = be.cel_upload_rgba(1, 1, l1);
    be.cel_free(last);
    EXPECT_EQ(be.find_cel(last), nullptr);
    EXPECT_EQ(be.cel_upload_rgba(1, 1, l1), last + 1);  // ids never reused
}

// Every level of the tail is the rounded mean of its 2 x 2 box per channel,
// the box clamped at an odd edge, for full bytes too (no carry between
// channels) and for levels one texel wide or high.
TEST(SoftCels, MipTailMatchesTheBoxMeanOfEveryChannel) {
    SoftCaptureBackend be(4, 4, {});
    const int sizes[][2] = {{7, 5}, {1, 6}, {5, 1}};
    uint32_t seed = 12345;
    for (const auto& sz : sizes) {
        std::vector<uint32_t> px(static_cast<size_t>(sz[0]) * sz[1]);
        for (auto& p : px) {
            seed = seed * 1664525u + 1013904223u;
            p = (seed & 1) ? 0xFFFFFFFFu : seed;  // full bytes next to mixed ones
        }
        const auto* cel = be.find_cel(be.cel_upload_rgba_ex(sz[0], sz[1], px.data(), true, false));
        ASSERT_NE(cel, nullptr);
        std::vector<uint32_t> src = px;
        int w = sz[0], h = sz[1];
        for (const auto& mip : cel->mips) {
            const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
            ASSERT_EQ(mip.w, nw);
            ASSERT_EQ(mip.h, nh);
            std::vector<uint32_t> want(static_cast<size_t>(nw) * nh);
            for (int j = 0; j < nh; ++j)
                for (int i = 0; i < nw; ++i) {
                    const int x0 = std::min(2 * i, w - 1), x1 = std::min(x0 + 1, w - 1);
                    const int y0 = std::min(2 * j, h - 1), y1 = std::min(y0 + 1, h - 1);
                    uint32_t out = 0;
                    for (int c = 0; c < 32; c += 8) {
                        auto at = [&](int x, int y) { return (src[static_cast<size_t>(y) * w + x] >> c) & 0xFFu; };
                        out |= ((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4) << c;
                    }
                    want[static_cast<size_t>(j) * nw + i] = out;
                }
            ASSERT_EQ(mip.pixels, want) << sz[0] << "x" << sz[1] << " level " << nw << "x" << nh;
            src = want;
            w = nw;
            h = nh;
        }
        EXPECT_EQ(w * h, 1) << sz[0] << "x" << sz[1];
    }
}

TEST(SoftCels, BlitStretchesAndTints) {
    SoftCaptureBackend be(4, 4, {});
    be.frame_begin(0, 0, 0);
    const uint32_t t[4] = {rgba(255, 0, 0), rgba(0, 255, 0), rgba(0, 0, 255), rgba(255, 255, 255, 0)};
    const unsigned id = be.cel_upload_rgba(2, 2, t);
    be.cel_blit(id, 0.5f, 0.5f, 4, 4, 1, 1, 1, 1);
    EXPECT_EQ(be.active_plane()[0], rgba(255, 0, 0));
    EXPECT_EQ(be.active_plane()[3], rgba(0, 255, 0));
    EXPECT_EQ(be.active_plane()[12], rgba(0, 0, 255));
    EXPECT_EQ(be.active_plane()[15], rgba(0, 0, 0));  // transparent texel skipped while blending
    be.cel_blit(id, 0, 0, 4, 4, 1, 1, 1, 0.001f);     // tint alpha rounds to 0
    EXPECT_EQ(be.active_plane()[0], rgba(255, 0, 0));
    // Repeat versus clamp at a negative u.
    const unsigned rep = be.cel_upload_rgba_ex(2, 2, t, false, true);
    be.cel_blit(rep, 0.7f, 0, 2, 2, 1, 1, 1, 1);
    EXPECT_EQ(be.active_plane()[0], rgba(0, 255, 0));
    EXPECT_EQ(be.active_plane()[4 + 1], rgba(0, 0, 255)) << "the second row repeats from the cel's second row";
    // A blit one pixel on a side lands on that pixel alone.
    const uint32_t dot = rgba(10, 20, 30);
    std::vector<uint32_t> want = be.active_plane();
    want[2 * 4 + 1] = dot;
    be.cel_blit(be.cel_upload_rgba(1, 1, &dot), 1, 2, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(be.active_plane(), want);
    // The faintest tint alpha that does not round to 0 still blends: white
    // at 1/255 over black adds 1 to each channel.
    const uint32_t white = rgba(255, 255, 255);
    be.cel_blit(be.cel_upload_rgba(1, 1, &white), 3, 3, 1, 1, 1, 1, 1, 1.0f / 255);
    EXPECT_EQ(be.active_plane()[15], rgba(1, 1, 1));
}

// A freed large cel's storage (from the smallest size kept) is taken over
// by the next upload that fits in it exactly, not kept aside, whether the
// upload copies its image or is filled in place, however often that
// repeats. Between the free and the upload an allocation of the same size
// is held, so storage given back to the allocator would not come back.
TEST(SoftCels, AFreedLargeCelsStorageIsReusedAtTheSameSize) {
    SoftCaptureBackend be(4, 4, {});
    const std::vector<uint32_t> a(256 * 256, 0xAAAAAAAAu), b(256 * 256, 0x55555555u);
    unsigned cel = be.cel_upload_rgba(256, 256, a.data());
    const uint32_t* storage = be.find_cel(cel)->pixels.data();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        be.cel_free(cel);
        std::vector<uint32_t> held(256 * 256, 1);
        if (round % 2 == 0) {
            cel = be.cel_upload_rgba(256, 256, b.data());
        } else {
            cel = be.cel_upload_rgba_filled(
                256, 256, false, [](uint32_t* px, void*) { std::fill(px, px + 256 * 256, 0x55555555u); }, nullptr);
        }
        EXPECT_NE(held.data(), storage);
        EXPECT_EQ(be.find_cel(cel)->pixels.data(), storage);
        EXPECT_EQ(be.find_cel(cel)->pixels, b);
    }
    // A cel filled in place takes a larger freed storage it fits in, the
    // first one kept that is large enough.
    be.cel_free(cel);
    const std::vector<uint32_t> wide(512 * 256, 0x33333333u);
    be.cel_free(be.cel_upload_rgba(512, 256, wide.data()));
    cel = be.cel_upload_rgba_filled(
        300, 256, false, [](uint32_t* px, void*) { std::fill(px, px + 300 * 256, 0x55555555u); }, nullptr);
    EXPECT_EQ(be.find_cel(cel)->pixels.capacity(), wide.size());
    EXPECT_EQ(be.find_cel(cel)->pixels, std::vector<uint32_t>(300 * 256, 0x55555555u));
}

// Only storage of at least 65536 words is kept, and only four such: a later
// small upload gets a spare's capacity exactly when one was kept.
TEST(SoftCels, OnlyFourLargeFreedStoragesAreKept) {
    SoftCaptureBackend be(4, 4, {});
    const uint32_t one = 0x01020304u;
    const auto capacity_of_next = [&] {
        const unsigned cel = be.cel_upload_rgba(1, 1, &one);
        const size_t c = be.find_cel(cel)->pixels.capacity();
        EXPECT_EQ(be.find_cel(cel)->pixels, std::vector<uint32_t>{one});
        return c;
    };
    // 65535 words are not kept.
    const std::vector<uint32_t> under(65535, 7), large(65536, 9);
    be.cel_free(be.cel_upload_rgba(65535, 1, under.data()));
    EXPECT_LT(capacity_of_next(), 65535u);
    // Five large cels freed: four spares, the fifth given back.
    unsigned cels[5];
    for (unsigned& c : cels) c = be.cel_upload_rgba(256, 256, large.data());
    for (unsigned c : cels) be.cel_free(c);
    for (int i = 0; i < 4; ++i) EXPECT_GE(capacity_of_next(), 65536u) << i;
    EXPECT_LT(capacity_of_next(), 65536u);
}

namespace {

// A 4x4 texture whose texel (i, j) has red i*10+1, green j*10+1.
std::vector<uint32_t> grid4() {
    std::vector<uint32_t> t(16);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) t[j * 4 + i] = rgba(i * 10 + 1, j * 10 + 1, 0);
    return t;
}

// Puts the backend in one of its three loops (0 the fast path, 1 the general
// pipeline, 2 the reference pipeline) and begins its frame.
void begin_in_loop(SoftCaptureBackend& be, int loop) {
    be.set_fast_path(loop == 0);
    be.set_reference_pipeline(loop == 2);
    be.frame_begin(0, 0, 0);
}

}  // namespace

TEST(SoftScenes, TexturedQuadWrapClampAndPeriod) {
    const auto tex = grid4();
    struct Case {
        const char* name;
        float uv1;
        uint8_t wrap;
        uint32_t period;
        int (*texel)(int x);
    };
    const Case cases[] = {
        {"nearest", 1.0f, 0, 0, [](int x) { return x / 4; }},
        {"clamp beyond 1", 2.0f, 0, 0, [](int x) { return x < 8 ? x / 2 : 3; }},
        {"wrap", 2.0f, 1, 0, [](int x) { return (x / 2) % 4; }},
        {"wrap with period 2", 1.0f, 1, 2, [](int x) { return (x / 4) % 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d;
        d.textured = true;
        d.cel = be.cel_upload_rgba(4, 4, tex.data());
        d.sampling.width_covers_u_size = d.sampling.height_covers_v_size = c.wrap;
        d.sampling.u_size = d.sampling.v_size = c.period;
        draw(be, quad(0, 0, 16, 16, 0, 0, c.uv1, c.uv1), d);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(px(be, x, y), rgba(c.texel(x) * 10 + 1, c.texel(y) * 10 + 1, 0)) << x << "," << y;
    }
}

// A quad whose right edge is four times as far away (1/w 1 on the left,
// 0.25 on the right) with u and the mask/source u running 0..1 across it.
// The texture, the destination-blender source and a separately addressed
// SSB mask are read at perspective-correct coordinates; a linear source
// makes the texture's read screen-linear, and leaves the source's and the
// mask's perspective-correct.
TEST(SoftScenes, PerspectiveAndLinearSourceCoordinates) {
    std::vector<uint32_t> ramp(16), mask(16);
    for (uint32_t i = 0; i < 16; ++i) {
        ramp[i] = rgba(i * 10 + 1, 0, 0);
        mask[i] = i < 6 ? 0xFFu : 0u;
    }
    const uint32_t white = rgba(255, 255, 255);
    // The column read at pixel x, screen-linear or perspective-correct.
    auto linear_col = [](int x) { return x; };
    auto persp_col = [](int x) {
        const float t = (x + 0.5f) / 16.0f;
        return static_cast<int>(std::floor(16.0f * 0.25f * t / ((1.0f - t) + 0.25f * t)));
    };
    enum Kind { kTexture, kSource, kMask };
    struct Case {
        const char* name;
        Kind kind;
        bool linear;
        int (*col)(int);
    };
    const Case cases[] = {
        {"texture", kTexture, false, persp_col},
        {"texture, linear source", kTexture, true, linear_col},
        {"source of mode 9", kSource, false, persp_col},
        {"source of mode 9, linear source", kSource, true, linear_col},
        {"own-uv mask, linear source", kMask, true, persp_col},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d;
        d.textured = true;
        d.bs.db_source_linear = c.linear ? 1 : 0;
        float alpha = 1.0f;
        if (c.kind == kTexture) {
            d.cel = be.cel_upload_rgba(16, 1, ramp.data());
        } else {
            d.cel = be.cel_upload_rgba(1, 1, &white);
        }
        if (c.kind == kSource) {
            d.bs.mode = 9;
            d.blend = true;
            d.bs.secondary_cel = be.cel_upload_rgba(16, 1, ramp.data());
            alpha = 0.0f;  // all source
        }
        if (c.kind == kMask) {
            d.discard.ssb = 1;
            d.discard.separate_ssb_uv = 1;
            d.discard.ssb_mask_cel = be.cel_upload_rgba(16, 1, mask.data());
        }
        auto v = quad(0, 0, 16, 16, 0, 0, 1, 1, 1, 1, 1, alpha);
        for (auto& p : v) {
            if (p.x > 8) p.w = 0.25f;
            p.mask_u = p.u;
            p.mask_v = p.v;
        }
        draw(be, v, d);
        for (int x = 0; x < 16; ++x) {
            const int col = c.col(x);
            uint32_t want = rgba(col * 10 + 1, 0, 0, c.kind == kSource ? 0 : 255);  // mode 9 keeps alpha 0
            if (c.kind == kMask) want = col < 6 ? white : 0xFF000000u;
            EXPECT_EQ(px(be, x, 7), want) << "x " << x;
        }
    }
}

// A linear source is one long row of rows: a coordinate past a whole row
// goes on in the next row down (a row is 1 / height of v), for the texture
// of a plain draw and for the source image of a source draw; without a
// height it stays in its row and clamps. Each loop reads it the same way.
TEST(SoftScenes, LinearSourceCarriesWholeRowsIntoTheNextRow) {
    std::vector<uint32_t> rows(8 * 2);
    for (uint32_t i = 0; i < rows.size(); ++i) rows[i] = rgba((i % 8) * 20 + 1, (i / 8) * 100 + 50, 0);
    const uint32_t white = rgba(255, 255, 255);
    struct Case {
        const char* name;
        bool source;  // read through a mode 9 draw's source image, not the texture
        float height;
    };
    const Case cases[] = {
        {"texture", false, 2},
        {"texture without a height", false, 0},
        {"source of mode 9", true, 2},
        {"source of mode 9 without a height", true, 0},
    };
    for (const auto& c : cases)
        for (int loop = 0; loop < 3; ++loop) {
            SCOPED_TRACE(testing::Message() << c.name << " loop " << loop);
            SoftCaptureBackend be(16, 16, {});
            begin_in_loop(be, loop);
            Draw d;
            d.textured = true;
            d.bs.db_source_linear = 1;
            d.bs.db_source_height = c.height;
            if (c.source) {
                d.cel = be.cel_upload_rgba(1, 1, &white);
                d.bs.mode = 9;
                d.blend = true;
                d.bs.secondary_cel = be.cel_upload_rgba(8, 2, rows.data());
            } else {
                d.cel = be.cel_upload_rgba(8, 2, rows.data());
            }
            // u (or the source's u) from 0 to 2 across the target, v a
            // quarter down the first row.
            auto v = quad(0, 0, 16, 16, 0, 0.25f, 2, 0.25f, 1, 1, 1, c.source ? 0.0f : 1.0f);
            for (auto& p : v) {
                p.mask_u = p.u;
                p.mask_v = p.v;
            }
            draw(be, v, d);
            for (int x = 0; x < 16; ++x) {
                const int col = x < 8 ? x : (c.height > 0 ? x - 8 : 7), row = x < 8 || c.height == 0 ? 0 : 1;
                const uint32_t want = (rows[row * 8 + col] & 0xFFFFFFu) | (c.source ? 0u : 0xFF000000u);
                EXPECT_EQ(px(be, x, 7), want) << "x " << x;
            }
        }
}

// A corner whose 1/w is no usable divisor (zero, negative, 1e-7 or less,
// infinite or not a number) is read as 1/w 1: the quad of the scene above with such
// left corners draws the pixels it draws with 1/w 1 there.
TEST(SoftScenes, UnusableOneOverWCountsAsOne) {
    std::vector<uint32_t> ramp(16);
    for (uint32_t i = 0; i < 16; ++i) ramp[i] = rgba(i * 10 + 1, i * 15, 0);
    auto render = [&](float left_w) {
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d;
        d.textured = true;
        d.cel = be.cel_upload_rgba(16, 1, ramp.data());
        auto v = quad(0, 0, 16, 16, 0, 0, 1, 1);
        for (auto& p : v) p.w = p.x > 8 ? 0.25f : left_w;
        draw(be, v, d);
        return be.active_plane();
    };
    const auto want = render(1.0f);
    EXPECT_NE(want[7 * 16 + 0], want[7 * 16 + 15]);
    const float inf = std::numeric_limits<float>::infinity();
    for (const float w : {0.0f, -0.0f, -1.0f, 1e-8f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(render(w), want);
    }
    // 1e-7 is the last value read as 1; the next one up is a divisor.
    EXPECT_EQ(render(1e-7f), want);
    EXPECT_NE(render(std::nextafter(1e-7f, 1.0f)), want);
}

TEST(SoftScenes, BilinearAcrossAndAroundTheEdge) {
    const uint32_t tex[2] = {rgba(0, 0, 0), rgba(100, 0, 0)};
    // Hand-computed red per column: fx = (x + 0.5) / 8 - 0.5.
    const int clamp_cols[16] = {0, 0, 0, 0, 6, 19, 31, 44, 56, 69, 81, 94, 100, 100, 100, 100};
    const int wrap_cols[16] = {44, 31, 19, 6, 6, 19, 31, 44, 56, 69, 81, 94, 94, 81, 69, 56};
    for (int wrap = 0; wrap < 2; ++wrap) {
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d;
        d.textured = true;
        d.cel = be.cel_upload_rgba(2, 1, tex);
        d.sampling.filter2 = 1;
        d.sampling.width_covers_u_size = static_cast<uint8_t>(wrap);
        draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1), d);
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(px(be, x, 7), rgba((wrap ? wrap_cols : clamp_cols)[x], 0, 0)) << "wrap " << wrap << " x " << x;
    }
}

TEST(SoftScenes, LevelOfDetailPicksMipLevels) {
    const ColouredLevels chain;
    struct Case {
        float u1, v1;  // texture span over the 16-pixel quad, per axis
        uint8_t max_levels;
        uint32_t expect;
        bool turned = false;  // u runs down the screen and v across it
    };
    // The larger axis of the footprint picks the level: a quad minified
    // along one screen axis alone takes that axis's level.
    const Case cases[] = {
        {1.0f, 1.0f, 4, rgba(0, 0, 255)},           // 64 texels over 16 pixels: lod 2
        {0.5f, 0.5f, 4, rgba(0, 255, 0)},           // lod 1
        {0.125f, 0.125f, 4, rgba(255, 0, 0)},       // magnified: base level
        {1.0f, 1.0f, 1, rgba(0, 255, 0)},           // limited to one level
        {2.0f, 2.0f, 4, rgba(255, 255, 255)},       // lod 3
        {1.0f, 0.125f, 4, rgba(0, 0, 255)},         // u across x alone: lod 2
        {0.125f, 1.0f, 4, rgba(0, 0, 255)},         // v down y alone: lod 2
        {0.5f, 0.0625f, 4, rgba(0, 255, 0)},        // u across x alone: lod 1
        {1.0f, 0.125f, 4, rgba(0, 0, 255), true},   // u down y alone: lod 2
        {0.125f, 1.0f, 4, rgba(0, 0, 255), true},   // v across x alone: lod 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "span " << c.u1 << " x " << c.v1 << " levels " << int(c.max_levels));
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        Draw d = chain.draw_on(be, c.max_levels);
        if (c.turned) {
            const auto A = vtx(0, 0, 0, 0), B = vtx(16, 0, 0, c.v1), C = vtx(16, 16, c.u1, c.v1),
                       D = vtx(0, 16, c.u1, 0);
            draw(be, {A, B, C, A, C, D}, d);
        } else {
            draw(be, quad(0, 0, 16, 16, 0, 0, c.u1, c.v1), d);
        }
        EXPECT_EQ(px(be, 6, 9), c.expect);
    }
}

// A draw reads a level of detail only from a cel with levels and a level
// count: without either a minified draw takes the magnifying filter at the
// base level. A one-texel checker of 32 x 32 texels over 16 x 16 pixels,
// a quarter texel off the centres: point sampling reads white texels alone,
// the minifying (bilinear) filter a mix; with levels and a count, level 1
// is grey.
TEST(SoftScenes, NoLevelsOrNoLevelCountTakesNoLevelOfDetail) {
    std::vector<uint32_t> checker(32 * 32);
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i) checker[j * 32 + i] = (i + j) % 2 ? rgba(0, 0, 0) : rgba(255, 255, 255);
    const struct {
        const char* what;
        bool mips;
        uint8_t levels;
        bool grey;
    } cases[] = {
        {"no levels", false, 1, false},
        {"levels, a count of 0", true, 0, false},
        {"no levels, a count of 0", false, 0, false},
        {"levels and a count", true, 1, true},
    };
    for (const auto& c : cases)
        for (const bool reference : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (reference ? " reference" : " general"));
            SoftCaptureBackend be(16, 16, {});
            be.set_reference_pipeline(reference);
            be.frame_begin(0, 0, 0);
            Draw d;
            d.textured = true;
            d.cel = be.cel_upload_rgba_ex(32, 32, checker.data(), c.mips, false);
            ASSERT_EQ(be.find_cel(d.cel)->mips.empty(), !c.mips);
            d.sampling.address_mode = c.levels;
            d.sampling.filter0 = 1;
            d.sampling.filter2 = 0;
            const float off = 0.25f / 32;
            draw(be, quad(0, 0, 16, 16, off, off, 1 + off, 1 + off), d);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const uint32_t p = px(be, x, y);
                    if (c.grey) {
                        ASSERT_NEAR(static_cast<int>(p & 0xFF), 128, 2) << x << "," << y;
                    } else {
                        ASSERT_EQ(p, rgba(255, 255, 255)) << x << "," << y;
                    }
                }
        }
}

// A quad whose right edge is four times as far away takes its level of
// detail pixel by pixel: v runs four texels a pixel down its near edge
// (level 2), u sixteen a pixel across its far edge (beyond the last level).
TEST(SoftScenes, PerspectiveLevelOfDetailVariesAcrossTheQuad) {
    const ColouredLevels chain;
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "general");
        SoftCaptureBackend be(16, 16, {});
        be.set_reference_pipeline(reference);
        be.frame_begin(0, 0, 0);
        Draw d = chain.draw_on(be);
        const auto A = vtx(0, 0, 0, 0), B = vtx(16, 0, 1, 0, 1, 1, 1, 1, 0.25f), C = vtx(16, 16, 1, 1, 1, 1, 1, 1, 0.25f),
                   D = vtx(0, 16, 0, 1);
        draw(be, {A, B, C, A, C, D}, d);
        EXPECT_EQ(px(be, 0, 12), rgba(0, 0, 255));
        EXPECT_EQ(px(be, 15, 8), rgba(255, 255, 255));
    }
}

// The same quad with its far edge at the bottom (x and y swapped) and with
// u and v swapped: each derivative, and q's slope down the screen, counts
// in the footprint, so each orientation picks the same levels at the
// mirrored pixels.
TEST(SoftScenes, PerspectiveLevelOfDetailInEveryOrientation) {
    const ColouredLevels chain;
    for (const bool transposed : {false, true})
        for (const bool swapped : {false, true})
            for (const bool reference : {false, true}) {
                SCOPED_TRACE(testing::Message() << "transposed " << transposed << " uv swapped " << swapped
                                                << (reference ? " reference" : " general"));
                SoftCaptureBackend be(16, 16, {});
                be.set_reference_pipeline(reference);
                be.frame_begin(0, 0, 0);
                Draw d = chain.draw_on(be);
                auto corner = [&](float x, float y, float u, float v, float ow) {
                    if (transposed) std::swap(x, y);
                    if (swapped) std::swap(u, v);
                    return vtx(x, y, u, v, 1, 1, 1, 1, ow);
                };
                const auto A = corner(0, 0, 0, 0, 1), B = corner(16, 0, 1, 0, 0.25f), C = corner(16, 16, 1, 1, 0.25f),
                           D = corner(0, 16, 0, 1, 1);
                draw(be, {A, B, C, A, C, D}, d);
                auto at = [&](int x, int y) { return transposed ? px(be, y, x) : px(be, x, y); };
                EXPECT_EQ(at(0, 12), rgba(0, 0, 255));
                EXPECT_EQ(at(15, 8), rgba(255, 255, 255));
                EXPECT_EQ(at(2, 3), rgba(0, 0, 255));
            }
}

// An interpolated q is read as no divisor up to 1e-7 as a vertex's q is: a
// pixel centre on an edge whose ends have the next q up lands on 1e-7 when
// the plane rounds, and reads the base level at the affine coordinates while
// its neighbour, past the limit, takes its level from the footprint.
TEST(SoftScenes, APixelWhoseQIsAtTheLimitReadsTheBaseLevel) {
    const ColouredLevels chain;
    const float q = std::nextafter(1e-7f, 1.0f);
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "general");
        SoftCaptureBackend be(16, 16, {});
        be.set_reference_pipeline(reference);
        be.frame_begin(0, 0, 0);
        Draw d = chain.draw_on(be);
        // (0.5, 2.5) lies on the edge from (0, 0) to (1, 5).
        draw(be, {vtx(0, 0, 0, 0, 1, 1, 1, 1, q), vtx(1, 5, 1, 1, 1, 1, 1, 1, q), vtx(1, 1, 1, 0, 1, 1, 1, 1, 4e-6f)},
             d);
        EXPECT_EQ(px(be, 0, 2), rgba(255, 0, 0));
        EXPECT_EQ(px(be, 0, 1), rgba(255, 255, 255)) << "inside the edge q is a divisor: the last level";
    }
}

TEST(SoftScenes, ScissorAndClearRules) {
    SoftCaptureBackend be(16, 16, {});
    be.frame_begin(0, 0, 0);
    be.scissor(2.9f, 3.2f, 4.7f, 5.5f);  // {2, 3, 4, 5}
    be.fill_rect(0, 0, 16, 16, 1.5f, 0, 0, 1);
    EXPECT_EQ(px(be, 2, 3), rgba(255, 0, 0));
    EXPECT_EQ(px(be, 5, 7), rgba(255, 0, 0));
    EXPECT_EQ(px(be, 6, 3), rgba(0, 0, 0));
    EXPECT_EQ(px(be, 2, 8), rgba(0, 0, 0));
    // Draws honour it too.
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 1, 0, 1), Draw{});
    EXPECT_EQ(px(be, 3, 4), rgba(0, 255, 0));
    EXPECT_EQ(px(be, 10, 10), rgba(0, 0, 0));
    // A scissored clear covers only the rectangle, to its last row and column.
    be.clt_clear_color(fbits(0), fbits(0), fbits(1), fbits(1));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool in = x >= 2 && x <= 5 && y >= 3 && y <= 7;
            ASSERT_EQ(px(be, x, y), in ? rgba(0, 0, 255) : rgba(0, 0, 0)) << x << "," << y;
        }
    // One reaching past the plane's corner clears up to the plane's edges.
    be.scissor(12, 13, 10, 10);
    be.clt_clear_color(fbits(1), fbits(0), fbits(0), fbits(1));
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x)
            ASSERT_EQ(px(be, x, y), x >= 12 && y >= 13 ? rgba(255, 0, 0) : rgba(0, 0, 0)) << x << "," << y;
    be.scissor(2.9f, 3.2f, 4.7f, 5.5f);
    // w = 0: on, rejects everything.
    be.scissor(0, 0, 0, 16);
    be.fill_rect(0, 0, 16, 16, 1, 1, 1, 1);
    EXPECT_EQ(px(be, 10, 10), rgba(0, 0, 0));
    // Draws too, on the general path as well as the fast one.
    for (const bool fast : {true, false}) {
        be.set_fast_path(fast);
        draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 1, 1, 1, 1), Draw{});
        EXPECT_EQ(px(be, 10, 10), rgba(0, 0, 0)) << "fast " << fast;
        EXPECT_EQ(px(be, 0, 0), rgba(0, 0, 0)) << "fast " << fast;
    }
    be.set_fast_path(true);
    // h = -1 with w = 5: the clear takes the whole plane, the fill nothing.
    be.scissor(0, 0, 5, -1);
    be.fill_rect(0, 0, 16, 16, 1, 1, 1, 1);
    EXPECT_EQ(px(be, 1, 1), rgba(0, 0, 0));
    be.clt_clear_color(fbits(0), fbits(0), fbits(0), fbits(0.5f));
    EXPECT_EQ(px(be, 15, 15), 0x80000000u);
    EXPECT_EQ((*be.metadata_plane(0))[255], 0xFF008000u);
    be.scissor_disable();
    be.fill_rect(0, 0, 16, 16, 1, 1, 1, 0.001f);
    EXPECT_EQ(px(be, 1, 1), 0x80000000u);
    be.clt_clear_color(fbits(NAN), fbits(2.0f), fbits(-1), fbits(INFINITY));
    EXPECT_EQ(px(be, 1, 1), rgba(0, 255, 0, 0));
}

TEST(SoftScenes, TargetsCopiesAndReadBacks) {
    SoftCaptureBackend be(8, 8, {});
    be.frame_begin(0, 0, 0);
    be.clt_target_select(0xA000);
    be.fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    be.frame_begin(0, 0, 1);  // a newer clear colour for targets that start later
    be.fill_rect(0, 0, 8, 8, 1, 0, 0, 1);
    be.clt_target_select(0xB000);
    EXPECT_EQ(be.active_plane()[5], rgba(0, 0, 255));
    be.clt_target_select(0xB000);  // the active one again: nothing
    be.clt_target_select(0);
    EXPECT_EQ(be.active_target(), 0xB000u);
    be.clt_target_select(0xA000);
    EXPECT_EQ(be.active_plane()[5], rgba(255, 0, 0));
    EXPECT_EQ(be.stored_targets().size(), 2u);

    be.clt_target_copy(0xC000, 0xD000);  // never selected: nothing
    EXPECT_EQ(be.stored_targets().count(0xD000), 0u);
    be.clt_target_copy(0xA000, 0xD000);
    EXPECT_EQ(be.stored_targets().at(0xD000), be.active_plane());

    std::vector<uint32_t> up(64, 0x80112233u);
    be.clt_target_upload_rgba(0xE000, up.data(), 4, 4);  // wrong size: ignored
    EXPECT_EQ(be.metadata_plane(0xE000), nullptr);
    be.clt_target_upload_rgba(0xE000, up.data(), 8, 8);
    EXPECT_EQ((*be.metadata_plane(0xE000))[63], 0xFF008000u);

    uint32_t win[64];
    EXPECT_TRUE(be.grab_clt_target_window_rgba(0xE000, win, 4, 0, 4, 8));
    EXPECT_EQ(win[0], 0x80112233u);
    EXPECT_FALSE(be.grab_clt_target_window_rgba(0xE000, win, 5, 0, 4, 8));
    EXPECT_FALSE(be.grab_clt_target_window_rgba(0xE000, win, 0, 0, 0, 8));
    EXPECT_FALSE(be.grab_clt_target_rgba(0xF000, win, 8, 8));
    EXPECT_TRUE(be.grab_clt_target_window_metadata(0xE000, win, 0, 0, 2, 2));

    // Snapshots: centre sampling halves a 4x4 window from (1, 1).
    std::vector<uint32_t> ramp(64);
    for (int i = 0; i < 64; ++i) ramp[i] = static_cast<uint32_t>(i);
    be.clt_target_upload_rgba(0xA000, ramp.data(), 8, 8);
    EXPECT_EQ(be.clt_snapshot_target_cel(0xA000, 0, 0, 4, 4, 2, 2, false), 0u);
    const auto* snap = be.find_cel(be.clt_snapshot_target_cel(0xA000, 0, 0, 4, 4, 2, 2, true));
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->pixels, (std::vector<uint32_t>{9, 11, 25, 27}));
    // Empty sizes and windows reaching off the 8 x 8 target give no cel; a
    // window up to the last row and column does.
    const int refused[][6] = {{0, 0, 4, 4, 0, 2}, {0, 0, 4, 4, 2, 0}, {0, 0, 4, 4, -1, 2}, {0, 0, 4, 4, 2, -1},
                              {0, 0, 0, 4, 2, 2}, {0, 0, 4, 0, 2, 2}, {0, 0, -1, 1, 1, 1}, {0, 0, 1, -1, 1, 1},
                              {-1, 0, 4, 4, 2, 2}, {0, -1, 4, 4, 2, 2}, {5, 0, 4, 4, 2, 2}, {0, 5, 4, 4, 2, 2}};
    for (const auto& c : refused) {
        EXPECT_EQ(be.clt_snapshot_target_cel(0xA000, c[0], c[1], c[2], c[3], c[4], c[5], true), 0u)
            << c[0] << "," << c[1] << " " << c[2] << "x" << c[3] << " to " << c[4] << "x" << c[5];
        EXPECT_EQ(be.clt_snapshot_target_ssb_cel(0xE000, c[0], c[1], c[2], c[3], c[4], c[5]), 0u)
            << "ssb " << c[0] << "," << c[1] << " " << c[2] << "x" << c[3] << " to " << c[4] << "x" << c[5];
    }
    // A window far wider than the target is refused before anything is read.
    EXPECT_EQ(be.clt_snapshot_target_cel(0xA000, 0, 0, INT_MAX, 8, 1, 1, true), 0u);
    EXPECT_EQ(be.clt_snapshot_target_ssb_cel(0xE000, 0, 0, INT_MAX, 8, 1, 1), 0u);
    // A target the backend does not hold gives no cel either.
    EXPECT_EQ(be.clt_snapshot_target_cel(0xF000, 0, 0, 4, 4, 2, 2, true), 0u);
    EXPECT_EQ(be.clt_snapshot_target_ssb_cel(0xF000, 0, 0, 4, 4, 2, 2), 0u);
    const auto* corner = be.find_cel(be.clt_snapshot_target_cel(0xA000, 4, 4, 4, 4, 1, 1, true));
    ASSERT_NE(corner, nullptr);
    EXPECT_EQ(corner->pixels, (std::vector<uint32_t>{6 * 8 + 6}));
    const auto* dbl = be.find_cel(be.clt_snapshot_target_cel(0xA000, 0, 0, 2, 1, 4, 2, true));
    EXPECT_EQ(dbl->pixels, (std::vector<uint32_t>{0, 0, 1, 1, 0, 0, 1, 1}));
    const auto* ssb = be.find_cel(be.clt_snapshot_target_ssb_cel(0xE000, 0, 0, 2, 2, 1, 1));
    EXPECT_EQ(ssb->pixels[0], 0xFF008000u);

    // Scan-out: another target, then a rectangle that doubles its top-left quarter.
    uint32_t out[64];
    be.clt_scanout_select(0xE000);
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[0], 0x80112233u);
    be.clt_scanout_select(0);
    be.clt_target_scanout_rect(0xA000, tessel::CltScanoutRect{0, 0, 4, 4, 8, 8});
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 1u);
    EXPECT_EQ(out[8 * 7 + 7], 27u);
    EXPECT_EQ(be.active_plane()[63], 63u);  // the plane itself is untouched
    be.clt_target_scanout_rect(0xA000, tessel::CltScanoutRect{0, 0, 4, 4, 4, 4});
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[63], 63u);
    be.clt_target_scanout_rect(0xA000, tessel::CltScanoutRect{1, 0, 4, 4, 8, 8});  // does not fit
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[2], 2u);
    // Centres that fall on a half pixel truncate: 3x3 shown at 1x1 samples
    // (1, 1); 6x2 shown at 2x1 samples x 1.5 -> 1 and 4.5 -> 4.
    be.clt_target_scanout_rect(0xA000, tessel::CltScanoutRect{0, 0, 3, 3, 1, 1});
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[0], 9u);
    EXPECT_EQ(out[1], 1u);  // outside the view window
    be.clt_target_scanout_rect(0xA000, tessel::CltScanoutRect{0, 0, 6, 2, 2, 1});
    ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
    EXPECT_EQ(out[0], 9u);
    EXPECT_EQ(out[1], 12u);
    EXPECT_EQ(out[2], 2u);
    // A clip window reaching the right or bottom edge exactly still scales;
    // one pixel more is left as it is.
    const struct {
        tessel::CltScanoutRect rect;
        std::vector<std::pair<int, uint32_t>> pixels;  // index, value
    } edges[] = {
        {{0, 0, 8, 4, 4, 4}, {{0, 1}, {3, 7}, {8, 9}, {4, 4}}},
        {{4, 0, 4, 2, 2, 2}, {{4, 5}, {5, 7}, {12, 13}, {6, 6}}},
        {{0, 4, 2, 4, 2, 2}, {{32, 40}, {33, 41}, {40, 56}}},
        {{4, 0, 5, 2, 2, 2}, {{4, 4}, {5, 5}}},
        {{0, 4, 2, 5, 2, 2}, {{32, 32}, {40, 40}}},
    };
    for (const auto& e : edges) {
        be.clt_target_scanout_rect(0xA000, e.rect);
        ASSERT_TRUE(be.grab_presented_rgba(out, 8, 8));
        for (const auto& [at, want] : e.pixels)
            EXPECT_EQ(out[at], want) << e.rect.x << "," << e.rect.y << " " << e.rect.clip_width << "x"
                                     << e.rect.clip_height << " at " << at;
    }
    EXPECT_FALSE(be.grab_presented_rgba(out, 4, 4));
}

namespace {

// Counts pixels by how often a half-alpha white layer was blended over black:
// 0 -> 0, once -> 128, twice -> 192.
void expect_each_pixel_once(const SoftCaptureBackend& be, int x0, int y0, int x1, int y1) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            ASSERT_EQ(px(be, x, y) & 0xFF, inside ? 128u : 0u) << x << "," << y;
        }
}

}  // namespace

TEST(SoftScenes, SharedEdgesAreWrittenOnce) {
    const float a = 128.0f / 255;
    Draw d;
    d.blend = true;
    {  // Diagonal through pixel centres.
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 1, 1, 1, a), d);
        expect_each_pixel_once(be, 0, 0, 16, 16);
    }
    {  // A fan around a vertex at a pixel centre, edges along pixel centres.
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        std::vector<tessel::CltVertex> fan = {vtx(8.5f, 8.5f, 0, 0, 1, 1, 1, a), vtx(2, 2, 0, 0, 1, 1, 1, a),
                                              vtx(14, 2, 0, 0, 1, 1, 1, a),      vtx(14, 14, 0, 0, 1, 1, 1, a),
                                              vtx(2, 14, 0, 0, 1, 1, 1, a),      vtx(2, 2, 0, 0, 1, 1, 1, a)};
        draw(be, fan, d, /*list=*/false);
        expect_each_pixel_once(be, 2, 2, 14, 14);
    }
    {  // A strip of thin triangles, alternating winding, with shared vertical edges.
        SoftCaptureBackend be(16, 16, {});
        be.frame_begin(0, 0, 0);
        std::vector<tessel::CltVertex> strip;
        for (int i = 0; i <= 6; ++i) {
            strip.push_back(vtx(1.5f + 2 * i, 3, 0, 0, 1, 1, 1, a));
            strip.push_back(vtx(1.5f + 2 * i, 9, 0, 0, 1, 1, 1, a));
        }
        be.clt_draw(strip.data(), static_cast<unsigned>(strip.size()), true, false, 0, 16, 16, true, {}, {}, {},
                    {}, false);
        // Centres on the left edge (x = 1.5) belong in, on the right edge (13.5) out.
        expect_each_pixel_once(be, 1, 3, 13, 9);
    }
}

// A triangle reaching in past the right or bottom edge colours the last
// column or row it covers there, and nothing before it, in every loop.
TEST(SoftScenes, TrianglesPastTheFarEdgesColourTheLastRowAndColumn) {
    struct Case {
        const char* name;
        float x0, y0, x1, y1;
        int in_x, in_y, out_x, out_y;  // a pixel drawn, and its neighbour left alone
    };
    const Case cases[] = {
        {"bottom row", 2, 15.25f, 6, 19, 3, 15, 3, 14},
        {"right column", 15.25f, 2, 19, 6, 15, 3, 14, 3},
        {"bottom-right corner", 15.25f, 15.25f, 18, 18, 15, 15, 14, 15},
    };
    for (const auto& c : cases)
        for (int loop = 0; loop < 3; ++loop) {
            SCOPED_TRACE(testing::Message() << c.name << " loop " << loop);
            SoftCaptureBackend be(16, 16, {});
            begin_in_loop(be, loop);
            draw(be, quad(c.x0, c.y0, c.x1, c.y1, 0, 0, 0, 0, 1, 0, 0), Draw{});
            EXPECT_EQ(px(be, c.in_x, c.in_y), rgba(255, 0, 0));
            EXPECT_EQ(px(be, c.out_x, c.out_y), rgba(0, 0, 0));
            EXPECT_EQ(px(be, 15, 15), c.in_y == 15 && c.in_x == 15 ? rgba(255, 0, 0) : rgba(0, 0, 0));
        }
}

TEST(SoftScenes, AssemblyWindingScaleAndRejects) {
    auto render = [](const std::vector<tessel::CltVertex>& v, float tw, bool list, unsigned n = 0) {
        auto be = std::make_unique<SoftCaptureBackend>(16, 16, std::filesystem::path());
        be->frame_begin(0, 0, 0);
        be->clt_draw(v.data(), n ? n : static_cast<unsigned>(v.size()), false, false, 0, tw, 16, false, {}, {}, {},
                     {}, list);
        return be->active_plane();
    };
    const auto cw = render({vtx(1, 1), vtx(9, 1), vtx(1, 9)}, 16, false);
    const auto ccw = render({vtx(1, 1), vtx(1, 9), vtx(9, 1)}, 16, false);
    EXPECT_EQ(cw, ccw);
    EXPECT_EQ(cw[2 * 16 + 2], 0xFFFFFFFFu);
    // Guest width 8 doubles x.
    const auto wide = render({vtx(0, 0), vtx(4, 0), vtx(4, 16), vtx(0, 0), vtx(4, 16), vtx(0, 16)}, 8, true);
    EXPECT_EQ(wide[5 * 16 + 7], 0xFFFFFFFFu);
    EXPECT_EQ(wide[5 * 16 + 8], 0xFF000000u);
    // List of 7: two triangles, the seventh vertex ignored.
    const auto seven = render({vtx(0, 0), vtx(4, 0), vtx(0, 4), vtx(8, 8), vtx(12, 8), vtx(8, 12), vtx(15, 15)},
                              16, true);
    EXPECT_EQ(seven[9 * 16 + 9], 0xFFFFFFFFu);
    EXPECT_EQ(seven[1 * 16 + 1], 0xFFFFFFFFu);
    // Eight vertices of a list: the last two start no triangle, even when
    // a ninth vertex lies behind them in memory.
    const auto eight = render({vtx(0, 0), vtx(4, 0), vtx(0, 4), vtx(8, 8), vtx(12, 8), vtx(8, 12), vtx(0, 12),
                               vtx(4, 12), vtx(0, 15)},
                              16, true, 8);
    EXPECT_EQ(eight[9 * 16 + 9], 0xFFFFFFFFu);
    EXPECT_EQ(eight[13 * 16 + 1], 0xFF000000u);
    // Two vertices, NaN, right of the target, missing cel: nothing.
    const auto two = render({vtx(0, 0), vtx(16, 0), vtx(0, 16)}, 16, false, 2);
    EXPECT_EQ(two[17], 0xFF000000u);
    const auto nan = render({vtx(0, 0), vtx(NAN, 0), vtx(0, 16)}, 16, false);
    EXPECT_EQ(nan[17], 0xFF000000u);
    // Any one coordinate of any corner not finite draws nothing (the first
    // corner lies between the others in y, so an infinite x there still
    // gives an area of one sign).
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<uint32_t> blank(256, 0xFF000000u);
    for (int corner = 0; corner < 3; ++corner)
        for (int axis = 0; axis < 2; ++axis)
            for (const float bad : {inf, -inf, NAN}) {
                std::vector<tessel::CltVertex> tri = {vtx(2, 8), vtx(8, 2), vtx(14, 14)};
                (axis == 0 ? tri[corner].x : tri[corner].y) = bad;
                EXPECT_EQ(render(tri, 16, false), blank) << "corner " << corner << " axis " << axis << " " << bad;
            }
    // A triangle whose nearest corner lies on the target's right or bottom
    // edge leaves every pixel alone.
    EXPECT_EQ(render({vtx(16, 0), vtx(20, 0), vtx(16, 16)}, 16, false), blank);
    EXPECT_EQ(render({vtx(0, 16), vtx(16, 16), vtx(0, 20)}, 16, false), blank);

    SoftCaptureBackend be(16, 16, {});
    be.frame_begin(0, 0, 0);
    Draw d;
    d.textured = true;
    d.cel = 42;
    draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1), d);
    EXPECT_EQ(be.draw_sequence(), 0u);
    EXPECT_EQ(px(be, 3, 3), 0xFF000000u);
    d.textured = false;
    draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1), d);
    EXPECT_EQ(be.draw_sequence(), 1u);
    // A target of no width or no height draws nothing and takes no number.
    for (const auto& [tw, th] : {std::pair{16.0f, 0.0f}, {0.0f, 16.0f}}) {
        d.tw = tw;
        d.th = th;
        draw(be, quad(0, 0, 16, 16, 0, 0, 1, 1, 1, 0, 0), d);
        EXPECT_EQ(be.draw_sequence(), 1u) << tw << " x " << th;
        EXPECT_EQ(px(be, 3, 3), 0xFFFFFFFFu) << tw << " x " << th;
    }
    // 65,536 vertices are drawn, 65,537 are not.
    std::vector<tessel::CltVertex> many(65537, vtx(0, 0));
    many[0] = vtx(0, 0, 0, 0, 1, 0, 0, 1);
    many[1] = vtx(16, 0, 0, 0, 1, 0, 0, 1);
    many[2] = vtx(0, 16, 0, 0, 1, 0, 0, 1);
    be.clt_draw(many.data(), 65537, false, false, 0, 16, 16, false, {}, {}, {}, {}, true);
    EXPECT_EQ(px(be, 1, 1), 0xFFFFFFFFu);
    be.clt_draw(many.data(), 65536, false, false, 0, 16, 16, false, {}, {}, {}, {}, true);
    EXPECT_EQ(px(be, 1, 1), rgba(255, 0, 0));
}
