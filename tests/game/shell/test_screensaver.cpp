/*
 * Runs the kaleidoscope's guest routines on a test bed, one level at a time, and compares what
 * they hand down. The frame step calls the draw of all cells, which emits texture-load words and
 * calls the two-triangle cell routine, which calls the clipped triangle. A test fakes the level
 * below the one it runs and reads the recorded arguments. Constants and state live in guest
 * memory, so a test has to poke them before it runs a routine. Screensaver covers the geometry;
 * ScreensaverState covers initialisation and motion over many frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kMin3 = 0x12762c, kMax3 = 0x127658, kDraw2Tris = 0x127684, kDrawAllTris = 0x1278d0,
                   kInit = 0x127eb0, kIterate = 0x127f24;
// The Screensaver fixture replaces all four of these, so expected points follow from the poked
// trig table and not from a real sine or clipper.
constexpr uint32_t kSin = 0x145c00, kCos = 0x145c08, kClippedTriangle = 0x10dce8, kGsReserve = 0x11b4fc;
// State words shared by the routines. kStep scales the lattice vectors and is also the margin for
// culling cells; kRadius scales a cell's corners about its centre. kX, kY, kDx, kDy and kStepDir
// hold integers, the others floats.
constexpr uint32_t kStep = 0x17d6a0, kRadius = 0x17d6a4, kStepDir = 0x17d6a8, kAngle = 0x17d6ac, kX = 0x17d6b0,
                   kY = 0x17d6b4, kDx = 0x17d6b8, kDy = 0x17d6bc;
constexpr uint32_t kGs = 0x3a0000, kList = 0x3a1000, kSrc = 0x400000;
constexpr uint32_t kTex = 0x3b0000;  // T0, T1, T2 for draw2tris run directly

struct Point {
    float x, y;
};

// The kaleidoscope on the test bed: sine and cosine answer from a table
// keyed by the exact angle (0 for any other), and the clipped triangles
// are logged with their points read back.
class Screensaver : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke_f32(0x128098, 576.0f);
        g().poke_f32(0x12809c, 432.0f);
        g().poke_f32(0x1280a0, 1.0f);  // corner angles 0, 1, 2 from a = 0
        g().poke_f32(0x1280a4, 2.0f);
        g().poke_f32(0x1280a8, 1.5f);
        g().poke_f32(0x1280ac, 3.0f);  // lattice angles -3 and 4 from a = 0
        g().poke_f32(0x1280b0, 4.0f);
        g().poke_string(0x1280d0, "texture too large\n");
        bed.fake(kSin, [this](PPCContext* c) { c->f[1] = lookup(c->f[1]).x; });
        bed.fake(kCos, [this](PPCContext* c) { c->f[1] = lookup(c->f[1]).y; });
        // Arguments come as address pairs after r3: point and texture address in r4/r5, r6/r7 and
        // r8/r9. The coordinates are copied during the call, so later writes to those addresses
        // cannot change the log.
        bed.fake(kClippedTriangle, [this](PPCContext* c) {
            Triangle t;
            t.gs = c->r[3];
            // Overwriting r3 also shows whether the caller reloads its first argument for the
            // second triangle instead of passing this 3 on.
            c->r[3] = 3;  // the routine returns its vertex count
            for (unsigned k = 0; k < 3; ++k) {
                t.addr[k] = c->r[4 + 2 * k];
                t.tex[k] = c->r[5 + 2 * k];
                t.p[k] = {g().peek_f32(t.addr[k]), g().peek_f32(t.addr[k] + 4)};
            }
            triangles.push_back(t);
        });
        bed.fake(kGsReserve);
    }

    TestGuest& g() { return bed.guest(); }

    // sin and cos of angle: the x and y of its entry.
    Point lookup(float angle) const {
        // The key is the float's bit pattern, so -0.0f does not find an entry set for 0.0f. A
        // missing angle gives (0, 0), which silently collapses a corner onto its centre or a
        // lattice vector to zero.
        const auto it = trig.find(std::bit_cast<uint32_t>(angle));
        return it == trig.end() ? Point{0, 0} : it->second;
    }
    void set_trig(float angle, Point sc) { trig[std::bit_cast<uint32_t>(angle)] = sc; }

    // Arguments must already be in the registers. Each run also checks that the routine came back
    // normally and kept the calling convention.
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    float bound(uint32_t fn, float a, float b, float c) {
        bed.ctx()->f[1] = a, bed.ctx()->f[2] = b, bed.ctx()->f[3] = c;
        run(fn);
        return bed.ctx()->f[1];
    }

    void draw_all(int32_t x, int32_t y, float a = 0.0f) {
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = static_cast<uint32_t>(x);
        bed.ctx()->r[5] = static_cast<uint32_t>(y);
        bed.ctx()->r[6] = kSrc;
        bed.ctx()->f[1] = a;
        run(kDrawAllTris);
    }

    // Runs one cell directly. The three texture addresses are 8 bytes apart, room for two floats
    // each; the tests compare only the addresses, so nothing is poked there.
    void draw_cell(uint32_t mode, float cx, float cy, float a = 0.0f) {
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = mode;
        bed.ctx()->r[5] = kTex, bed.ctx()->r[6] = kTex + 8, bed.ctx()->r[7] = kTex + 16;
        bed.ctx()->f[1] = cx, bed.ctx()->f[2] = cy, bed.ctx()->f[3] = a;
        run(kDraw2Tris);
    }

    struct Triangle {
        uint32_t gs, addr[3], tex[3];
        Point p[3];
    };

    TranslatedBed bed;
    std::map<uint32_t, Point> trig;
    std::vector<Triangle> triangles;
};

// The results match a pairwise choice that keeps the earlier value only if it is strictly smaller
// (or larger). With min3(1, NAN, 2), 1 < NAN is false, so NAN is taken; NAN < 2 is false too, so 2
// comes out. With max3(5, 1, NAN), 5 survives the 1 and then loses to NAN.
TEST_F(Screensaver, Min3AndMax3GiveTheLaterArgumentOnTies) {
    const struct {
        uint32_t fn;
        float a, b, c, want;
    } cases[] = {
        {kMin3, 1, 2, 0, 0},      {kMin3, 2, 0, 1, 0},    {kMax3, 1, 3, 2, 3},     {kMax3, 3, 1, 2, 3},
        {kMin3, -0.0f, 0.0f, 0.0f, 0.0f}, {kMax3, 0.0f, -0.0f, -0.0f, -0.0f}, {kMin3, NAN, 1, 2, 1},
        {kMin3, 0.0f, -0.0f, 1, -0.0f},
        {kMin3, 1, NAN, 2, 2},    {kMax3, 5, 1, NAN, NAN},
    };
    for (const auto& k : cases) {
        const float got = bound(k.fn, k.a, k.b, k.c);
        // Compared as bits: with == the two zeros would pass for each other and an expected NAN
        // would never match.
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(k.want))
            << (k.fn == kMin3 ? "min3 " : "max3 ") << k.a << " " << k.b << " " << k.c;
    }
}

TEST_F(Screensaver, CaptureWordsForTheTrianglesRectangle) {
    bed.fake(kDraw2Tris);
    const uint32_t golden[30] = {
        0x1000800C, 0,          0x10006408, 0x2920,     0x1000643C, 0x1605,  0x10006430, 0x03FF03FF,
        0x1000640C, 0x4900,     0x10005000, 4,          0x10006410, 0x28219, 0x10008008, 0xF,
        0x10006414, 0,          0x10006404, 0,          0x10006428, 16,      0x1000642C, 0x00B02400,
        0x10006424, 0x0040CB3E, 0x10000014, 1,          0x1000642C, 0x000A000F,
    };
    // Centre (100, 50), S = 10: corners (100, 60), (105, 45), (95, 45).
    g().poke_f32(kRadius, 10.0f);
    set_trig(0.0f, {0.0f, 1.0f});
    set_trig(1.0f, {0.5f, -0.5f});
    set_trig(2.0f, {-0.5f, -0.5f});
    // Set up before the draw, since the routine writes its words through kGs into this list.
    FakeGState gs(g(), kGs, kList);
    draw_all(100, 50);
    EXPECT_EQ(gs.words(), std::vector<uint32_t>(golden, golden + 30));
    const auto reserve = bed.calls_to(kGsReserve);
    ASSERT_EQ(reserve.size(), 1u);
    EXPECT_EQ(reserve[0].r(3), kGs);
    EXPECT_EQ(reserve[0].r(4), 30u);
    // Texture coordinates relative to the rectangle's corner (95, 45).
    const auto cells = bed.calls_to(kDraw2Tris);
    ASSERT_FALSE(cells.empty());
    const Point want[3] = {{5, 15}, {10, 0}, {0, 0}};
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t t = cells[0].r(5 + k);
        EXPECT_EQ(g().peek_f32(t), want[k].x) << k;
        EXPECT_EQ(g().peek_f32(t + 4), want[k].y) << k;
    }
    EXPECT_TRUE(bed.printed().empty());
}

TEST_F(Screensaver, RectangleBoundsAndSizeWarning) {
    bed.fake(kDraw2Tris);
    g().poke_f32(kRadius, 1.0f);
    // With radius 1 and centre (0, 0) the table entries are the corners themselves. In the first
    // case -3.7 becomes -3 and 4.9 becomes 4, giving 8 columns and an address 6 bytes before the
    // line's start; rounding down would give 9. Size is columns * lines * 2: 128 * 64 * 2 = 16384
    // passes quietly, 1 * 8193 * 2 = 16386 warns. The warning does not stop the load, whose 30
    // words are still expected; there the last line, 8192, leaves 0 in word 29.
    const struct {
        const char* name;
        Point p[3];
        uint32_t height, width_word, address, last;
        bool warns;
    } cases[] = {
        {"truncates toward zero", {{-3.7f, 2.2f}, {4.9f, 2.2f}, {-3.7f, 7.9f}}, 6, 0x00802400,
         kSrc + 2 * 1152 - 6, 0x00070005, false},
        {"one column", {{10, 0}, {10, 5}, {10, 9}}, 10, 0x00102400, kSrc + 20, 0x00000009, false},
        {"exactly 16384 bytes", {{0, 0}, {127, 0}, {0, 63}}, 64, 0x08002400, kSrc, 0x007F003F, false},
        {"16386 bytes", {{0, 0}, {0, 8192}, {0, 0}}, 8193, 0x00102400, kSrc, 0x00000000, true},
    };
    for (const auto& k : cases) {
        for (uint32_t i = 0; i < 3; ++i) set_trig(static_cast<float>(i), k.p[i]);
        bed.clear_printed();
        FakeGState gs(g(), kGs, kList);
        draw_all(0, 0);
        const auto w = gs.words();
        ASSERT_EQ(w.size(), 30u) << k.name;
        EXPECT_EQ(w[21], k.height) << k.name;
        EXPECT_EQ(w[23], k.width_word) << k.name;
        EXPECT_EQ(w[25], k.address) << k.name;
        EXPECT_EQ(w[29], k.last) << k.name;
        EXPECT_EQ(bed.printed().find("texture too large") != std::string::npos, k.warns) << k.name;
    }
}

// The mode is (i + j) mod 3, kept non-negative: -1 gives 2, not -1. The corner cell has i + j =
// -40, and the 2960 noted below is that sum plus 3000, a multiple of 3.
TEST_F(Screensaver, LatticeCellsAndTheirModes) {
    std::vector<CallRecord> cells;
    bed.fake(kDraw2Tris);
    g().poke_f32(kStep, 1.0f);
    set_trig(-3.0f, {1.0f, 0.0f});  // U = (1, 0)
    set_trig(4.0f, {0.0f, 1.0f});   // V = (0, 1)
    FakeGState gs(g(), kGs, kList);
    draw_all(200, 100);
    cells = bed.calls_to(kDraw2Tris);
    ASSERT_EQ(cells.size(), 41u * 41u);
    // j runs outside, i inside: centre = (200 + j, 100 + i).
    EXPECT_EQ(cells[0].f1, 180.0f);
    EXPECT_EQ(cells[0].f2, 80.0f);
    EXPECT_EQ(cells[1].f1, 180.0f);
    EXPECT_EQ(cells[1].f2, 81.0f);
    std::map<std::pair<int, int>, uint32_t> mode;
    for (const auto& c : cells) {
        EXPECT_EQ(c.r(3), kGs);
        // Keyed (i, j), the offsets along V and U. The unit step makes each centre a whole number,
        // so the casts are exact, and a full map afterwards proves that no centre came twice.
        mode[{static_cast<int>(c.f2) - 100, static_cast<int>(c.f1) - 200}] = c.r(4);
    }
    EXPECT_EQ(mode.size(), 41u * 41u);
    EXPECT_EQ((mode[{0, 0}]), 0u);
    EXPECT_EQ((mode[{1, 0}]), 1u);
    EXPECT_EQ((mode[{0, 1}]), 1u);
    EXPECT_EQ((mode[{-1, 0}]), 2u);
    EXPECT_EQ((mode[{-20, -20}]), 2u);  // 2960 mod 3
}

// The cell centres are fused multiply-adds (j * U + x, then i * V + that),
// each rounded once: steps and angles whose products are inexact, so an
// unfused step shows in the low bits.
TEST_F(Screensaver, LatticeCentresAreFusedSteps) {
    bed.fake(kDraw2Tris);
    g().poke_f32(kStep, 0.1f);
    set_trig(-3.0f, {0.7f, 0.3f});
    set_trig(4.0f, {-0.3f, 0.9f});
    FakeGState gs(g(), kGs, kList);
    draw_all(1, 2);
    const auto cells = bed.calls_to(kDraw2Tris);
    ASSERT_EQ(cells.size(), 41u * 41u);
    // The lattice vectors are rounded products themselves; only the two additions that follow are
    // fused.
    const float ux = 0.1f * 0.7f, uy = 0.1f * 0.3f, vx = 0.1f * -0.3f, vy = 0.1f * 0.9f;
    int unfused_differs = 0;
    size_t k = 0;
    for (int j = -20; j <= 20; ++j) {
        const float bx = std::fma(float(j), ux, 1.0f), by = std::fma(float(j), uy, 2.0f);
        for (int i = -20; i <= 20; ++i, ++k) {
            const float want_x = std::fma(float(i), vx, bx), want_y = std::fma(float(i), vy, by);
            EXPECT_EQ(float(cells[k].f1), want_x) << j << ", " << i;
            EXPECT_EQ(float(cells[k].f2), want_y) << j << ", " << i;
            // volatile makes each product round to float on its own and keeps the compiler from
            // fusing it with the addition below. That gives the unfused result to compare with.
            const volatile float px = float(j) * ux, py = float(j) * uy, qx = float(i) * vx, qy = float(i) * vy;
            unfused_differs += (px + 1.0f) != bx || (py + 2.0f) != by || (qx + bx) != want_x || (qy + by) != want_y;
        }
    }
    EXPECT_GT(unfused_differs, 0) << "the inputs must tell a fused step from an unfused one";
}

// A cell is drawn only if its centre lies strictly within the screen widened by kStep on each
// side: -5 < cx < 576 + 5 and -5 < cy < 432 + 5. The nextafter values are the nearest floats
// inside a bound, and NAN fails the comparisons. Corners play no part: without trig entries they
// all sit on the centre, yet two triangles are still logged.
TEST_F(Screensaver, CellVisibilityIsStrict) {
    g().poke_f32(kStep, 5.0f);
    g().poke_f32(kRadius, 1.0f);
    const struct {
        float cx, cy;
        bool drawn;
    } cases[] = {
        {-5.0f, 100.0f, false}, {std::nextafter(-5.0f, 0.0f), 100.0f, true}, {581.0f, 100.0f, false},
        {std::nextafter(581.0f, 0.0f), 100.0f, true}, {100.0f, -5.0f, false}, {100.0f, 437.0f, false},
        {std::nextafter(437.0f, 0.0f), std::nextafter(437.0f, 0.0f), true}, {NAN, 100.0f, false},
    };
    for (const auto& k : cases) {
        triangles.clear();
        draw_cell(0, k.cx, k.cy);
        EXPECT_EQ(triangles.size(), k.drawn ? 2u : 0u) << k.cx << ", " << k.cy;
    }
}

TEST_F(Screensaver, CellTrianglesShareAnEdgeAndRotateTextureCorners) {
    // cx is off the screen but inside the margin of 5, so the cell is still drawn.
    const float s = 2.0f, m = 1.5f, cx = -3.25f, cy = 200.5f;
    g().poke_f32(kStep, 5.0f);
    g().poke_f32(kRadius, s);
    set_trig(0.0f, {0.7f, 0.8f});  // the second x rounds differently unfused
    set_trig(1.0f, {-0.9f, 0.1f});
    set_trig(2.0f, {0.3f, -0.7f});
    const uint32_t t0 = kTex, t1 = kTex + 8, t2 = kTex + 16;
    // Corner i gets texture point (i - mode) mod 3: in mode 1 corner 0 takes t2, in mode 2 it
    // takes t1. Both triangles use the same order, so the texture matches along their shared edge.
    const struct {
        uint32_t mode, tex[3];
    } cases[] = {{0, {t0, t1, t2}}, {1, {t2, t0, t1}}, {2, {t1, t2, t0}}};
    for (const auto& k : cases) {
        triangles.clear();
        draw_cell(k.mode, cx, cy);
        ASSERT_EQ(triangles.size(), 2u);
        const Triangle& a = triangles[0];
        const Triangle& b = triangles[1];
        const Point q0 = {std::fmaf(s, 0.7f, cx), std::fmaf(s, 0.8f, cy)};
        EXPECT_EQ(a.p[0].x, q0.x);
        EXPECT_EQ(a.p[0].y, q0.y);
        EXPECT_EQ(a.p[1].x, std::fmaf(s, -0.9f, cx));
        EXPECT_EQ(a.p[2].y, std::fmaf(s, -0.7f, cy));
        // The second triangle keeps corners 1 and 2 and moves corner 0 back through the centre by
        // m times its offset. In x the offset is 2 * 0.7 = 1.4, so q0 is about -1.85 and the new
        // corner about -1.85 - 1.5 * 1.4 = -3.95. The offset is rounded before the fused step.
        EXPECT_EQ(b.p[0].x, std::fmaf(-m, s * 0.7f, q0.x));
        EXPECT_EQ(b.p[0].y, std::fmaf(-m, s * 0.8f, q0.y));
        EXPECT_EQ(a.gs, kGs);
        EXPECT_EQ(b.gs, kGs);  // not what the first triangle returned
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(a.tex[i], k.tex[i]) << "mode " << k.mode << " corner " << i;
            EXPECT_EQ(b.tex[i], k.tex[i]) << "mode " << k.mode << " corner " << i;
        }
        for (unsigned i = 1; i < 3; ++i) {
            EXPECT_EQ(b.p[i].x, a.p[i].x);
            EXPECT_EQ(b.p[i].y, a.p[i].y);
        }
    }
    // A mode outside 0 to 2 draws nothing, even for a visible centre.
    triangles.clear();
    draw_cell(3, cx, cy);
    EXPECT_TRUE(triangles.empty());
}

// ---- state and frame step -------------------------------------------------------------

class ScreensaverState : public ::testing::Test {
protected:
    void SetUp() override {
        const std::pair<uint32_t, float> constants[] = {
            {0x1280b4, 0.25f}, {0x1280b8, 8.0f}, {0x1280bc, 99.0f}, {0x1280c0, 0.5f},
            {0x1280c4, 0.5f},  {0x1280c8, 6.0f}, {0x1280cc, 0.75f},
        };
        for (auto [addr, v] : constants) g().poke_f32(addr, v);
        // Two display buffers: entry 3 of the display's bitmap table is the source.
        constexpr uint32_t kRecord = 0x182b48, kBitmap = 0x3d0000;
        // The source address is reached in steps: display record, bitmap table at offset 60,
        // bitmap, then its word at offset 76. The Z buffer's entry leads elsewhere, so picking the
        // wrong entry cannot yield 0x500000.
        g().poke32(0x184cf4, kRecord);
        g().poke32(kRecord + 4, 2);
        g().poke32(kRecord + 60 + 8, kBitmap);
        g().poke32(kRecord + 60 + 4, 0x3e0000);  // the Z buffer's record
        g().poke32(kBitmap + 76, 0x500000);
        bed.fake(kDrawAllTris);
    }

    TestGuest& g() { return bed.guest(); }

    void run(uint32_t fn) {
        bed.ctx()->r[3] = kGs;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    TranslatedBed bed;
};

TEST_F(ScreensaverState, FirstFrameDrawsTheSteppedState) {
    // A leftover value that initialisation must replace: if 77 survived, the first x would be 288
    // + 77 = 365 and not 289.
    g().poke32(kDx, 77);
    run(kInit);
    EXPECT_EQ(g().peek_f32(kRadius), 99.0f);
    EXPECT_EQ(static_cast<int32_t>(g().peek32(kStepDir)), -1);
    run(kIterate);
    const auto draws = bed.calls_to(kDrawAllTris);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].r(3), kGs);
    // The state moves before it is drawn: from the centre (288, 216) the first frame already shows
    // (289, 217).
    EXPECT_EQ(draws[0].r(4), 289u);
    EXPECT_EQ(draws[0].r(5), 217u);
    EXPECT_EQ(draws[0].r(6), 0x500000u);
    EXPECT_EQ(draws[0].f1, 0.75f);
    EXPECT_EQ(g().peek_f32(kStep), 7.5f);
    // Initialisation leaves 99 in the radius, but the frame step derives it anew from the step,
    // here 0.75 * 7.5 = 5.625.
    EXPECT_EQ(g().peek_f32(kRadius), 0.75f * 7.5f);
    EXPECT_EQ(g().peek_f32(kAngle), 0.75f);
}

// Entry f holds the position after f + 1 frames. x climbs from 289 to 517 in 228 frames, falls to
// 59 in 458 and is back at 288 after 229 more, at entry 228 + 458 + 229 = 915: a period of 916. In
// the same way y turns at 373 and 59 and repeats after 628 frames.
TEST_F(ScreensaverState, CentreBouncesWithItsPeriods) {
    run(kInit);
    std::vector<int32_t> xs, ys;
    for (int f = 0; f < 916; ++f) {
        run(kIterate);
        xs.push_back(static_cast<int32_t>(g().peek32(kX)));
        ys.push_back(static_cast<int32_t>(g().peek32(kY)));
    }
    const auto at = [](const std::vector<int32_t>& v, int32_t value) {
        // A value that never occurs gives the vector's size, which the assertion on left rejects
        // before its successor is read.
        return static_cast<size_t>(std::find(v.begin(), v.end(), value) - v.begin());
    };
    const size_t right = at(xs, 517), left = at(xs, 59);
    ASSERT_LT(left, xs.size() - 1);
    EXPECT_EQ(right, 228u);
    EXPECT_EQ(xs[right + 1], 516);
    EXPECT_EQ(xs[left + 1], 60);
    EXPECT_EQ(*std::max_element(xs.begin(), xs.end()), 517);
    EXPECT_EQ(*std::min_element(xs.begin(), xs.end()), 59);
    EXPECT_EQ(xs[915], 288);
    EXPECT_EQ(g().peek32(kDx), 1u);
    const size_t bottom = at(ys, 373), top = at(ys, 59);
    EXPECT_EQ(bottom, 156u);
    EXPECT_EQ(ys[bottom + 1], 372);
    EXPECT_EQ(ys[top + 1], 60);
    EXPECT_EQ(ys[627], 216);
    EXPECT_EQ(ys[628], 217);
}

// The direction turns only once a bound has been passed, so the step overshoots by one increment
// of 0.5, to 5.5 and 8.5. The values are exact in binary, which allows the plain float comparison.
TEST_F(ScreensaverState, StepBreathesPastItsBounds) {
    run(kInit);
    std::vector<float> rs;
    for (int f = 0; f < 13; ++f) {
        run(kIterate);
        rs.push_back(g().peek_f32(kStep));
        EXPECT_EQ(g().peek_f32(kRadius), 0.75f * rs.back());
    }
    // 6 and 8 are the bounds: equal keeps the direction.
    EXPECT_EQ(rs, (std::vector<float>{7.5f, 7, 6.5f, 6, 5.5f, 6, 6.5f, 7, 7.5f, 8, 8.5f, 8, 7.5f}));
}

}  // namespace

namespace {

// The frame's two calls, each from its own site: the integer-to-float
// conversion of the step's direction and the draw.
TEST_F(ScreensaverState, EachFramesCallsComeFromTheirOwnSites) {
    run(kInit);
    run(kIterate);
    const auto conversions = bed.selectors(1, 325);
    ASSERT_EQ(conversions.size(), 1u);
    EXPECT_EQ(conversions[0].pc, 0x27fa8u);
    // The converted integer is the direction -1 as a register word, as initialisation left it.
    EXPECT_EQ(conversions[0].r(3), 0xffffffffu);
    const auto draws = bed.calls_to(kDrawAllTris);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].lr, 0x28038u);
}

}  // namespace
