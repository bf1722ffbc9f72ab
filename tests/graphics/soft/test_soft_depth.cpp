// Depth keys per mode, exponents and the depth test and write.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "test_soft_util.h"

using tessel::SoftCaptureBackend;
using namespace soft_test;

TEST(SoftDepth, KeyTablePerMode) {
    struct Case {
        uint32_t mode;
        int e;
        float x;
        float key;
    };
    const float frac125 = 16384.0f / 65535.0f;  // 16-bit fraction of 1.25 (and 0.25)
    const float frac05 = 32768.0f / 65535.0f;
    const Case cases[] = {
        {5, 0, 0.25f, 0.25f}, {5, 0, -1.0f, 0.0f}, {5, 0, 2.0f, 1.0f}, {5, 0, NAN, 0.0f},
        {6, 0, 0.75f, 0.75f},
        {0, 0, 0.25f, 0.75f}, {0, 0, 0.0f, 1.0f}, {0, 0, -0.5f, 1.0f}, {0, 0, 3.0f, 0.0f},
        {3, 0, 1.25f, frac125}, {7, 0, 1.25f, frac125}, {2, 0, 1.25f, 1.0f - frac125},
        {3, 0, 0.5f, frac05}, {2, 0, 0.5f, 1.0f - frac05},
        // A negative 1/w just past -1: its negated fraction is all ones.
        {3, 0, -0x1.000002p0f, 1.0f}, {2, 0, -0x1.000002p0f, 0.0f},
        // A 1/w just under its step's start, whose sum with the step rounds up
        // to twice the step: the fraction is that of the step itself.
        {3, 1, 0x1.fffffep-4f, 8192.0f / 65535.0f}, {2, 1, 0x1.fffffep-4f, 1.0f - 8192.0f / 65535.0f},
        {4, 0, 0.5f, 0.5f}, {4, 3, 0.001f, 8388.0f * 0x1p-23f}, {4, 0, -0.5f, 0.0f}, {4, 0, INFINITY, 0.0f},
        // The smallest mantissas: 1 keeps its value, 0 is 0.
        {4, 2, 0x1p-20f, 0x1p-20f}, {4, 2, 0x1p-21f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " x " << c.x);
        EXPECT_EQ(SoftCaptureBackend::depth_key(c.mode, c.e, c.x), c.key);
    }
    // The packed word: the exponent over 14 bits of mantissa; a 1/w of 0 or
    // less (or not a number) packs to 0 whatever the exponent, while one too
    // small for the mantissa keeps its exponent.
    const struct {
        int e;
        float x;
        uint16_t packed;
    } packs[] = {{0, 0.5f, 0x2000}, {3, 0.001f, 0xE0C4}, {3, 0.0f, 0},        {3, -0.5f, 0},
                 {3, NAN, 0},       {2, 0x1p-21f, 0x8000}, {2, 0x1p-20f, 0x8001}};
    for (const auto& c : packs) {
        SCOPED_TRACE(testing::Message() << "e " << c.e << " x " << c.x);
        uint16_t p = 0x5555;
        SoftCaptureBackend::depth_key(4, c.e, c.x, &p);
        EXPECT_EQ(p, c.packed);
    }
    // A negative 1/w in the 16-bit fraction modes negates the fraction.
    EXPECT_EQ(SoftCaptureBackend::depth_key(3, 0, -0.5f), frac05);

    EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.5f, 0.001f, 0.001f), 0);
    EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.02f, 0.001f, 0.001f), 1);
    EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.005f, 0.001f, -0.001f), 2);
    EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.001f, 0.001f, 0.001f), 3);
    EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.001f, INFINITY, 0.001f), 0);
    // Each step starts at its power of two (1/8, 1/64, 1/512), whichever
    // corner holds the largest 1/w.
    const struct {
        float ow;
        int e;
    } steps[] = {{0x1p-3f, 0}, {std::nextafter(0x1p-3f, 0.0f), 1}, {0x1p-6f, 1},
                 {std::nextafter(0x1p-6f, 0.0f), 2}, {0x1p-9f, 2}, {std::nextafter(0x1p-9f, 0.0f), 3}};
    for (const auto& c : steps) {
        SCOPED_TRACE(c.ow);
        EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.0f, c.ow, 0.0f), c.e);
        EXPECT_EQ(SoftCaptureBackend::depth_exponent(c.ow, 0.0f, 0.0f), c.e);
        EXPECT_EQ(SoftCaptureBackend::depth_exponent(0.0f, 0.0f, c.ow), c.e);
    }
}

TEST(SoftDepth, ClearsAndSixteenBitForm) {
    EXPECT_EQ(SoftCaptureBackend::depth16_of(1.0f), 16383);
    EXPECT_EQ(SoftCaptureBackend::depth16_of(0.5f), 8192);
    EXPECT_EQ(SoftCaptureBackend::depth16_of(-1.0f), 0);
    struct Case {
        int mode;
        float z;
        float expect;
    };
    for (const Case& c : {Case{5, 0.25f, 0.25f}, Case{2, 0.25f, 0.75f}, Case{0, INFINITY, 1.0f},
                          Case{5, INFINITY, 0.0f}, Case{5, 7.0f, 1.0f}}) {
        SoftCaptureBackend be(2, 2, {}, {c.mode});
        be.clt_clear_z(fbits(c.z));
        EXPECT_EQ(be.depth_plane()[3], c.expect) << "mode " << c.mode;
    }
    SoftCaptureBackend m4(2, 2, {}, {4});
    EXPECT_EQ(m4.depth16_plane().size(), 4u);
    m4.clt_clear_z(fbits(0.25f));
    EXPECT_EQ(m4.depth16_plane()[0], 4096);
    SoftCaptureBackend m0(2, 2, {}, {0});  // near-is-small modes clear to 1 by default
    EXPECT_EQ(m0.depth_plane()[0], 1.0f);
    EXPECT_TRUE(m0.depth16_plane().empty());
}

namespace {

// Draws a full-screen quad of one colour at one 1/w with the given depth state.
void layer(SoftCaptureBackend& be, float ow, float r, uint32_t func, bool test = true, bool write = true) {
    Draw d;
    d.depth.z_test = test;
    d.depth.z_write = write;
    d.depth.z_control = func;
    d.depth.z_window_x1 = 16;
    d.depth.z_window_y1 = 16;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, r, 0, 0, 1, ow), d);
}

}  // namespace

TEST(SoftDepth, TestAndWriteCombinations) {
    struct Case {
        int mode;
        uint32_t func;
        float second_ow;
        bool colour_drawn;  // second layer visible
        float depth_after;  // depth at a pixel after both layers
    };
    const Case cases[] = {
        // Default mode: larger 1/w passes with "greater" (0x01) and writes (0x02).
        {5, 0x03, 0.5f, true, 0.5f},
        {5, 0x03, 0.1f, false, 0.2f},
        {5, 0x03, 0.2f, false, 0.2f},   // equal fails without 0x04
        {5, 0x07, 0.2f, true, 0.2f},
        {5, 0x20, 0.1f, false, 0.1f},   // smaller key: depth written, colour not
        // Inverted mode: the same function word gives the same visible result.
        {0, 0x03, 0.5f, true, 0.5f},
        {0, 0x03, 0.1f, false, 0.8f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " func " << c.func << " ow " << c.second_ow);
        SoftCaptureBackend be(16, 16, {}, {c.mode});
        be.frame_begin(0, 0, 0);
        layer(be, 0.2f, 0.2f, 0x3F);  // always passes, writes
        layer(be, c.second_ow, 1.0f, c.func);
        EXPECT_EQ(px(be, 5, 9), c.colour_drawn ? rgba(255, 0, 0) : rgba(51, 0, 0));
        EXPECT_FLOAT_EQ(be.depth_plane()[9 * 16 + 5], c.depth_after);
    }
}

// A 1/w rising along each row: the keys a passing test writes, four pixels
// at a time, are those an untested draw writes one at a time, at every
// column of a group.
TEST(SoftDepth, TestedRampWritesTheKeysOfAnUntestedOne) {
    const std::vector<tessel::CltVertex> ramp = {
        vtx(0, 0, 0, 0, 1, 0, 0, 1, 0.1f),  vtx(16, 0, 0, 0, 1, 0, 0, 1, 0.9f),
        vtx(16, 16, 0, 0, 1, 0, 0, 1, 0.9f), vtx(0, 0, 0, 0, 1, 0, 0, 1, 0.1f),
        vtx(16, 16, 0, 0, 1, 0, 0, 1, 0.9f), vtx(0, 16, 0, 0, 1, 0, 0, 1, 0.1f)};
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(testing::Message() << "fast " << fast);
        std::vector<float> planes[2];
        for (const uint32_t func : {0x3Fu, 0x03u}) {  // untested, and "greater" with its write
            SoftCaptureBackend be(16, 16, {}, {5});
            be.set_fast_path(fast);
            be.frame_begin(0, 0, 0);
            Draw d;
            d.depth.z_test = 1;
            d.depth.z_write = 1;
            d.depth.z_control = func;
            d.depth.z_window_x1 = 16;
            d.depth.z_window_y1 = 16;
            draw(be, ramp, d);
            EXPECT_EQ(px(be, 15, 5), rgba(255, 0, 0));
            planes[func == 0x03u].assign(be.depth_plane().begin() + 5 * 16, be.depth_plane().begin() + 6 * 16);
        }
        EXPECT_LT(planes[0][0], planes[0][15]);
        EXPECT_EQ(planes[1], planes[0]);
    }
}

TEST(SoftDepth, DisabledTestWritesAndWindowRules) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    // With the test off the write enable writes nothing: the depth unit is
    // off as a whole.
    const float clear = SoftCaptureBackend::depth_clear_value(5);
    layer(be, 0.6f, 1.0f, 0x00, /*test=*/false, /*write=*/true);
    EXPECT_FLOAT_EQ(be.depth_plane()[0], clear);
    EXPECT_EQ(px(be, 0, 0), rgba(255, 0, 0));

    // Outside the window: neither tested nor written; dropped with the flag.
    Draw d;
    d.depth.z_test = 1;
    d.depth.z_write = 1;
    d.depth.z_control = 0x00;  // would fail everywhere inside the window
    d.depth.z_window_x0 = 0;
    d.depth.z_window_x1 = 8;
    d.depth.z_window_y1 = 16;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 1, 0, 1, 0.9f), d);
    EXPECT_EQ(px(be, 3, 3), rgba(255, 0, 0));
    EXPECT_EQ(px(be, 12, 3), rgba(0, 255, 0));
    EXPECT_FLOAT_EQ(be.depth_plane()[3 * 16 + 12], clear);
    EXPECT_FLOAT_EQ(be.depth_plane()[3 * 16 + 3], clear);  // failed inside: 0x00 writes nothing
    d.depth.discard_z_flag = 1;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 0, 1, 1, 0.9f), d);
    EXPECT_EQ(px(be, 12, 3), rgba(0, 255, 0));

    // With the test off there is no window: its discard flag drops nothing,
    // on the plain path and on the one with the rarer stages (the packed
    // depth mode 4).
    for (const int mode : {5, 4}) {
        SoftCaptureBackend off(16, 16, {}, {mode});
        off.frame_begin(0.5f, 0.5f, 0.5f);
        const uint32_t clear = px(off, 3, 3);
        Draw w = d;
        w.depth.z_test = 0;
        draw(off, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 0, 1, 1, 0.9f), w);
        EXPECT_NE(px(off, 3, 3), clear) << "depth mode " << mode;
        EXPECT_EQ(px(off, 12, 3), px(off, 3, 3)) << "depth mode " << mode;
    }
}

TEST(SoftDepth, PackedModeAndDepthMarker) {
    SoftCaptureBackend be(16, 16, {}, {4});
    be.frame_begin(0, 0, 0);
    layer(be, 0.45f, 1.0f, 0x3F);  // always: passes and writes
    EXPECT_EQ(be.depth16_plane()[17], 7372);  // floor(0.45 * 16384)
    // Packed comparison: a smaller 1/w fails "greater", a larger one passes.
    layer(be, 0.3f, 0.2f, 0x03);
    EXPECT_EQ(px(be, 1, 1), rgba(255, 0, 0));
    layer(be, 0.7f, 0.2f, 0x03);
    EXPECT_EQ(px(be, 1, 1), rgba(51, 0, 0));
    EXPECT_EQ(be.depth16_plane()[17], 11468);

    // The marker draw (depth buffer as destination, marker colour, no depth
    // write) resets depth under its pixels to the far value.
    Draw m;
    m.depth.z_aliases_destination = 1;
    draw(be, quad(0, 0, 8, 16, 0, 0, 0, 0, 0.484375f, 1, 1, 1), m);
    EXPECT_EQ(be.depth16_plane()[17], 0x3FFF);
    EXPECT_EQ(be.depth_plane()[17], 0.99993896484375f);
    EXPECT_EQ(be.depth16_plane()[16 + 12], 11468);
    // The colour alone, without the depth buffer as destination, is an
    // ordinary draw: depth under it stays.
    const float kept = be.depth_plane()[16 + 12];
    draw(be, quad(8, 0, 16, 16, 0, 0, 0, 0, 0.484375f, 1, 1, 1), Draw{});
    EXPECT_EQ(be.depth16_plane()[16 + 12], 11468);
    EXPECT_EQ(be.depth_plane()[16 + 12], kept);

    SoftCaptureBackend b5(16, 16, {}, {5});
    b5.frame_begin(0, 0, 0);
    draw(b5, quad(0, 0, 16, 16, 0, 0, 0, 0, 0.484375f, 1, 1, 1), m);
    EXPECT_EQ(b5.depth_plane()[40], 0.99993896484375f);
    // Any other colour is an ordinary draw.
    SoftCaptureBackend b6(16, 16, {}, {5});
    b6.frame_begin(0, 0, 0);
    draw(b6, quad(0, 0, 16, 16, 0, 0, 0, 0, 0.5f, 1, 1, 1), m);
    EXPECT_EQ(b6.depth_plane()[40], 0.0f);
}

// A marker draw is one that writes no depth of its own: depth writes count
// only with the test on and a control that writes.
TEST(SoftDepth, TheDepthMarkerIsADrawThatWritesNoDepth) {
    const struct {
        uint8_t z_test, z_write;
        uint32_t z_control;
        bool marker;
    } cases[] = {
        {0, 0, 0x2A, true}, {0, 1, 0x2A, true}, {1, 0, 0x2A, true}, {1, 1, 0x00, true}, {1, 1, 0x3F, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.z_test} << int{c.z_write} << " control " << c.z_control);
        SoftCaptureBackend be(16, 16, {}, {5});
        be.frame_begin(0, 0, 0);
        Draw m;
        m.depth.z_aliases_destination = 1;
        m.depth.z_test = c.z_test;
        m.depth.z_write = c.z_write;
        m.depth.z_control = c.z_control;
        draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0.484375f, 1, 1, 1, 0.25f), m);
        if (c.marker)
            EXPECT_EQ(be.depth_plane()[40], 0.99993896484375f);
        else
            EXPECT_EQ(be.depth_plane()[40], 0.0f) << "an ordinary draw";
    }
}

// Only a draw whose every vertex has the marker colour resets depth: one
// channel off on one vertex, the first or the last, makes it ordinary.
TEST(SoftDepth, TheDepthMarkerNeedsTheMarkerColourOnEveryVertex) {
    const float marker[4] = {0.484375f, 1.0f, 1.0f, 1.0f};
    for (const size_t vertex : {size_t{0}, size_t{5}}) {
        for (int channel = -1; channel < 4; ++channel) {
            SCOPED_TRACE(testing::Message() << "vertex " << vertex << " channel " << channel);
            SoftCaptureBackend be(16, 16, {}, {5});
            be.frame_begin(0, 0, 0);
            Draw m;
            m.depth.z_aliases_destination = 1;
            auto v = quad(0, 0, 16, 16, 0, 0, 0, 0, marker[0], marker[1], marker[2], marker[3]);
            float* c[4] = {&v[vertex].r, &v[vertex].g, &v[vertex].b, &v[vertex].a};
            if (channel >= 0) *c[channel] = marker[channel] - 0.25f;
            draw(be, v, m);
            if (channel < 0)
                EXPECT_EQ(be.depth_plane()[40], 0.99993896484375f);
            else
                EXPECT_EQ(be.depth_plane()[40], 0.0f) << "an ordinary draw";
        }
    }
}

// The packed form's exponent comes from the largest 1/w of the triangle:
// small weights keep more bits of their mantissa, on both pixel paths.
TEST(SoftDepth, PackedModeExponentFollowsTheTrianglesWeights) {
    struct Case {
        int e;
        uint32_t m;
    };
    for (const bool fast : {true, false}) {
        for (const Case c : {Case{0, 7372}, Case{1, 2621}, Case{2, 5242}, Case{3, 8388}}) {
            SCOPED_TRACE(testing::Message() << "fast " << fast << " e " << c.e);
            // Half way between two steps, so the interpolation's rounding cannot move it.
            const float ow = std::ldexp(c.m + 0.5f, -(3 * c.e + 14));
            ASSERT_EQ(SoftCaptureBackend::depth_exponent(ow, ow, ow), c.e);
            SoftCaptureBackend be(16, 16, {}, {4});
            be.set_fast_path(fast);
            be.frame_begin(0, 0, 0);
            layer(be, ow, 1.0f, 0x3F);
            EXPECT_EQ(be.depth16_plane()[5 * 16 + 9], (c.e << 14) | c.m);
            EXPECT_EQ(be.depth_plane()[5 * 16 + 9], std::ldexp(static_cast<float>(c.m), -(3 * c.e + 14)));
        }
    }
}

// The 16-bit fraction modes take the same exponent: a 1/w just below a
// step of the fraction keeps it only with the triangle's own exponent
// (with none, 1 + 1/w rounds up to the next step).
TEST(SoftDepth, FractionModesUseTheTrianglesExponent) {
    const float ow = std::ldexp(100.0f - 0x1p-9f, -16);
    ASSERT_EQ(SoftCaptureBackend::depth_exponent(ow, ow, ow), 3);
    for (const bool fast : {true, false}) {
        for (const int mode : {2, 3, 7}) {
            SCOPED_TRACE(testing::Message() << "fast " << fast << " mode " << mode);
            const float key = SoftCaptureBackend::depth_key(static_cast<uint32_t>(mode), 3, ow);
            ASSERT_NE(key, SoftCaptureBackend::depth_key(static_cast<uint32_t>(mode), 0, ow));
            SoftCaptureBackend be(16, 16, {}, {mode});
            be.set_fast_path(fast);
            be.frame_begin(0, 0, 0);
            layer(be, ow, 1.0f, 0x3F);
            EXPECT_NEAR(be.depth_plane()[5 * 16 + 9], key, 1e-7f);
        }
    }
}

// Both halves of the top-left fill rule: a quad over 2.5 .. 8.5 each way has
// pixel centres on all four edges; those on its top and left edges are in,
// those on its bottom and right edges out, so it covers rows and columns 2
// to 7. And the depth window's right and bottom edges are outside it (a
// failing test inside, drawn untested just past the edges).
TEST(SoftDepth, FillRuleHalvesAndDepthWindowEdges) {
    SoftCaptureBackend be(16, 16, {}, {5});
    be.frame_begin(0, 0, 0);
    draw(be, quad(2.5f, 2.5f, 8.5f, 8.5f, 0, 0, 0, 0, 1, 0, 0, 1), Draw{});
    for (int i = 0; i < 16; ++i) {
        const bool in = i >= 2 && i <= 7;
        EXPECT_EQ(px(be, i, 5), in ? rgba(255, 0, 0) : rgba(0, 0, 0)) << "column " << i;
        EXPECT_EQ(px(be, 5, i), in ? rgba(255, 0, 0) : rgba(0, 0, 0)) << "row " << i;
    }
    Draw d;
    d.depth.z_test = 1;
    d.depth.z_write = 1;
    d.depth.z_control = 0x00;  // fails inside the window
    d.depth.z_window_x1 = 8;
    d.depth.z_window_y1 = 8;
    draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 1, 0, 1, 0.9f), d);
    EXPECT_NE(px(be, 7, 7), rgba(0, 255, 0)) << "last column and row inside the window";
    EXPECT_EQ(px(be, 8, 3), rgba(0, 255, 0)) << "right edge";
    EXPECT_EQ(px(be, 3, 8), rgba(0, 255, 0)) << "bottom edge";
}

// A scissor whose last row (column) is the first one past the depth
// window's bottom (right) edge: that row is drawn untested, the rows above
// it fail.
TEST(SoftDepth, ScissorEndingJustPastTheDepthWindow) {
    const struct {
        int window_x1, window_y1, scissor_w, scissor_h;
        int out_x, out_y, in_x, in_y;
    } cases[] = {{16, 8, 16, 9, 3, 8, 3, 7}, {8, 16, 9, 16, 8, 3, 7, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window_x1);
        SoftCaptureBackend be(16, 16, {}, {5});
        be.frame_begin(0, 0, 0);
        be.scissor(0, 0, c.scissor_w, c.scissor_h);
        Draw d;
        d.depth.z_test = 1;
        d.depth.z_write = 1;
        d.depth.z_control = 0x00;  // fails inside the window
        d.depth.z_window_x1 = c.window_x1;
        d.depth.z_window_y1 = c.window_y1;
        draw(be, quad(0, 0, 16, 16, 0, 0, 0, 0, 0, 1, 0, 1, 0.9f), d);
        EXPECT_EQ(px(be, c.out_x, c.out_y), rgba(0, 255, 0));
        EXPECT_EQ(px(be, c.in_x, c.in_y), rgba(0, 0, 0));
    }
}

// A capture half the target's height (one capture row two target rows) with
// the depth window over target rows 0 to 7, capture rows 0 to 3: a failing
// test inside it, drawn untested below it and in no column left out.
TEST(SoftDepth, DepthWindowInTargetRowsOfAHalfHeightCapture) {
    SoftCaptureBackend be(16, 8, {}, {5});
    be.frame_begin(0, 0, 0);
    Draw d;
    d.th = 16;
    d.depth.z_test = 1;
    d.depth.z_write = 1;
    d.depth.z_control = 0x00;  // fails inside the window
    d.depth.z_window_x1 = 16;
    d.depth.z_window_y1 = 8;
    draw(be, quad(0, 0, 16, 12, 0, 0, 0, 0, 0, 1, 0, 1, 0.9f), d);
    for (int y = 0; y < 8; ++y) {
        const uint32_t want = y >= 4 && y < 6 ? rgba(0, 255, 0) : rgba(0, 0, 0);
        EXPECT_EQ(px(be, 0, y), want) << "row " << y;
        EXPECT_EQ(px(be, 15, y), want) << "row " << y;
    }
}
