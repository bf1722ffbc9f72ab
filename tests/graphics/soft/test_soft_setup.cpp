// The integer triangle set-up: row spans against a per-pixel evaluation of
// the edge functions (ordinary and far-off coordinates, centres lying on
// edges), and fixed-point planes (exact constants, stepping equals direct
// evaluation, values at the corners), and the texture levels a footprint
// settles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "graphics/soft/soft_texel.h"
#include "graphics/soft/soft_triangle_setup.h"

using tessel::soft::Plane;
using tessel::soft::RowWalker;
using tessel::soft::TriangleSetup;

namespace {

// Coverage of pixel (x, y) by the definition: snapped positions, edge
// functions at the pixel centre, centres on an edge kept only for top or
// left edges (in counter-clockwise order).
bool covered(const float* p, int x, int y) {
    __int128 f[6];
    for (int i = 0; i < 6; ++i) f[i] = static_cast<__int128>(std::nearbyint(double{p[i]} * 256.0));
    const __int128 px = static_cast<__int128>(x) * 256 + 128, py = static_cast<__int128>(y) * 256 + 128;
    const __int128 area = (f[2] - f[0]) * (f[5] - f[1]) - (f[3] - f[1]) * (f[4] - f[0]);
    const int sign = area > 0 ? 1 : -1;
    for (int i = 0; i < 3; ++i) {
        const int a = (i + 1) % 3, b = (i + 2) % 3;
        const __int128 ex = (f[2 * a + 1] - f[2 * b + 1]) * sign, ey = (f[2 * b] - f[2 * a]) * sign;
        const __int128 e = (f[2 * a] - px) * (f[2 * b + 1] - py) - (f[2 * a + 1] - py) * (f[2 * b] - px);
        const __int128 v = e * sign;
        if (v < 0) return false;
        if (v == 0 && !(ex > 0 || (ex == 0 && ey > 0))) return false;
    }
    return true;
}

// Both the random-access spans and the row walker's, row after row.
void expect_spans(const float* p, int x0, int x1, int y0, int y1, const char* what) {
    TriangleSetup ts;
    ASSERT_TRUE(ts.edges(p[0], p[1], p[2], p[3], p[4], p[5])) << what;
    RowWalker rows(ts, y0, x0, x1);
    for (int y = y0; y <= y1; ++y) {
        int xs = 0, xe = -1;
        const bool any = ts.row_span(y, x0, x1, xs, xe);
        int ws = 0, we = -1;
        const bool walked = rows.next(ws, we);
        ASSERT_EQ(walked, any) << what << " row " << y;
        if (any) {
            ASSERT_TRUE(ws == xs && we == xe) << what << " row " << y << ": " << ws << ".." << we;
        }
        for (int x = x0; x <= x1; ++x) {
            const bool in = any && x >= xs && x <= xe;
            ASSERT_EQ(in, covered(p, x, y)) << what << " at " << x << "," << y;
        }
    }
    // Several rows at a time, in runs of varied length, clipped to an
    // inner box: the same spans, rows without any left out.
    RowWalker runs(ts, y0, x0, x1);
    const int cx0 = x0 + 3, cx1 = x1 - 2;
    for (int y = y0, n = 1; y <= y1; y += n, n = n % 7 + 1) {
        n = std::min(n, y1 - y + 1);
        tessel::soft::RowSpan out[8];
        const int count = runs.walk(n, cx0, cx1, out);
        int k = 0;
        for (int r = y; r < y + n; ++r) {
            int xs = 0, xe = -1;
            if (!ts.row_span(r, x0, x1, xs, xe) || std::max(xs, cx0) > std::min(xe, cx1)) continue;
            ASSERT_LT(k, count) << what << " row " << r;
            EXPECT_TRUE(out[k].y == r && out[k].xs == std::max(xs, cx0) && out[k].xe == std::min(xe, cx1))
                << what << " row " << r << ": " << out[k].y << " " << out[k].xs << ".." << out[k].xe;
            ++k;
        }
        ASSERT_EQ(k, count) << what << " rows from " << y;
    }
}

}  // namespace

TEST(SoftSetup, RowSpansEqualThePerPixelEdgeTest) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(-6.0f, 70.0f);
    for (int i = 0; i < 300; ++i) {
        const float p[6] = {pos(rng), pos(rng), pos(rng), pos(rng), pos(rng), pos(rng)};
        expect_spans(p, 0, 63, 0, 63, "random");
    }
    // Centres exactly on edges: the shared diagonal of a square and
    // axis-aligned edges through pixel centres.
    const float diag_a[6] = {2.5f, 2.5f, 12.5f, 2.5f, 12.5f, 12.5f};
    const float diag_b[6] = {2.5f, 2.5f, 12.5f, 12.5f, 2.5f, 12.5f};
    expect_spans(diag_a, 0, 15, 0, 15, "upper half");
    expect_spans(diag_b, 0, 15, 0, 15, "lower half");
    // Vertices far outside the screen use the wide edge values; the box
    // walked is the screen.
    const float far1[6] = {-3.0e6f, -1.0e6f, 5.0e6f, 20.5f, 30.25f, 2.0e6f};
    const float far2[6] = {1.0e9f, 10.0f, -1.0e9f, 11.0f, 0.0f, 40.0f};
    expect_spans(far1, 0, 63, 0, 63, "far");
    expect_spans(far2, 0, 63, 0, 63, "very wide");
    // Slivers: edges crossing many columns per row (both directions), steep
    // edges crossing a column every few rows, and vertices far enough off
    // to reach the top of the narrow edge values.
    const float slivers[][6] = {{-40.0f, 3.3f, 120.0f, 5.1f, 7.0f, 4.0f},    {100.0f, 60.2f, -30.0f, 2.7f, 31.0f, 61.0f},
                                {20.1f, -10.0f, 21.7f, 80.0f, 19.6f, 75.0f}, {40.0f, -5.0f, 39.0f, 70.0f, 41.5f, 69.5f},
                                {-1.0e6f, 10.5f, 1.0e6f, 12.5f, 5.0f, 50.0f}, {7.25f, -1.0e6f, 9.75f, 1.0e6f, 60.0f, 3.0f}};
    for (const auto& sl : slivers) expect_spans(sl, 0, 63, 0, 63, "sliver");
    // Beyond 2^32 pixels or without area after snapping: refused.
    TriangleSetup ts;
    EXPECT_FALSE(ts.edges(0, 0, 1.0e10f, 0, 0, 5));
    EXPECT_FALSE(ts.edges(0, 0, 1, 1, 2, 2));
}

TEST(SoftSetup, PlanesAreExactConstantsAndSteppingEqualsEvaluation) {
    TriangleSetup ts;
    ASSERT_TRUE(ts.edges(0.5f, 0.5f, 40.5f, 0.5f, 0.5f, 30.5f));
    ts.origin(0, 0);
    // A constant is the vertex value itself, whatever its size.
    for (float c : {0.484375f, 1.0f, 0.001f, 3.0e-9f, 12345.0f}) {
        const Plane p = ts.plane(c, c, c);
        EXPECT_TRUE(p.constant());
        EXPECT_EQ(p.value_at(17, 9), c) << c;
    }
    // The short way for equal vertex values gives the general plane's bits,
    // through the extremes of the scale and the values not finite.
    const float inf = std::numeric_limits<float>::infinity();
    for (float c : {0.0f, -0.0f, -0.484375f, 1.0e-40f, 1.17549435e-38f, 1.0e-30f, 3.4028235e38f, -3.4028235e38f,
                    inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        const Plane a = ts.plane(c, c, c), b = ts.plane_d(c, c, c);
        EXPECT_EQ(a.c, b.c) << c;
        EXPECT_EQ(a.scale, b.scale) << c;
        EXPECT_TRUE(a.constant() && b.constant()) << c;
    }
    // A linear attribute: the corners give the vertex values (pixel (0, 0)
    // centre is vertex 0), and the gradient is 1/40 per column.
    const Plane p = ts.plane(0.0f, 1.0f, 0.5f);
    EXPECT_NEAR(p.value_at(0, 0), 0.0f, 1e-7f);
    EXPECT_NEAR(p.value_at(40, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(p.value_at(0, 30), 0.5f, 1e-6f);
    EXPECT_NEAR(p.grad_x, 1.0f / 40.0f, 1e-7f);
    // Stepping by the per-pixel difference lands on the directly evaluated
    // fixed value everywhere, also through wrapping.
    uint32_t row = static_cast<uint32_t>(p.at(0, 25));
    for (int x = 0; x < 400; ++x, row += p.dx) ASSERT_EQ(static_cast<int32_t>(row), p.at(x, 25)) << x;
}

// A triangle's levels settled by its footprint alone are the ones its level
// of detail gives, through each level's boundaries (a footprint's square
// at a power of two, give or take a few units in the last place, and the
// band where an even exponent nears the next level), every level count
// and filter, and the footprints without a logarithm (at most one texel,
// NaN, infinite).
TEST(SoftSetup, LevelsFromTheFootprintAreTheLevelOfDetailsOwn) {
    tessel::SoftCaptureBackend::Cel cel;
    cel.w = cel.h = 256;
    cel.mips.resize(8);
    std::vector<float> sides;
    for (int k = 0; k <= 20; ++k) {
        const float root = std::sqrt(std::ldexp(1.0f, k));
        float below = root, above = root;
        for (int i = 0; i < 24; ++i) {
            sides.push_back(below);
            sides.push_back(above);
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 1.0e30f);
        }
        for (float m : {1.2f, 1.5f, 1.79f, 1.8f, 1.81f, 1.95f, 1.9999f})
            sides.push_back(std::sqrt(std::ldexp(m, k)));
    }
    for (float v : {0.0f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    1.0e20f, 1.9e19f})
        sides.push_back(v);
    int settled = 0;
    for (uint8_t levels : {0, 1, 3, 8})
        for (uint8_t filter1 : {0, 1})
            for (float side : sides) {
                tessel::CltTextureSampling s{};
                s.address_mode = levels;
                s.filter0 = 1;
                s.filter1 = filter1;
                s.filter2 = 0;
                // The footprint's longer axis, the other one shorter.
                const float ax = side, ay = 0.0f, bx = side * 0.5f, by = side * 0.25f;
                tessel::soft::LevelChoice c;
                if (!tessel::soft::levels_of_footprint(cel, s, ax, ay, bx, by, c)) continue;
                ++settled;
                const tessel::soft::LevelChoice e =
                    tessel::soft::choose_levels(cel, s, tessel::soft::lod_of(ax, ay, bx, by));
                SCOPED_TRACE(testing::Message() << "side " << side << " levels " << int(levels) << " filter1 "
                                                << int(filter1));
                EXPECT_EQ(c.k0, e.k0);
                EXPECT_EQ(c.k1, e.k1);
                EXPECT_EQ(c.f, e.f);
                EXPECT_EQ(c.mix, e.mix);
                EXPECT_EQ(c.bilinear, e.bilinear);
            }
    // Most of them need no logarithm.
    EXPECT_GT(settled, static_cast<int>(sides.size()) * 3);
}
