// The screensaver's kaleidoscope: each frame a triangle of the screen
// image is captured into texture memory (the rectangle around it, loaded
// straight from the source bitmap) and the whole screen is covered with
// textured copies of it on a rotated lattice, two triangles per cell, the
// texture corners rotated by one from each cell to the next along either
// lattice vector.
#include "game/camera/camera_fx.h"
#include "game/display/display.h"
#include "game/shell/screensaver.h"
#include "game/twod/twod.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using namespace screensaver;

using libs::kPrintf;

// Float constants of the screensaver code.
constexpr uint32_t kRightEdge = 0x128098u;
constexpr uint32_t kBottomEdge = 0x12809cu;
constexpr uint32_t kCorner1Angle = 0x1280a0u;
constexpr uint32_t kCorner2Angle = 0x1280a4u;
constexpr uint32_t kSecondFactor = 0x1280a8u;
constexpr uint32_t kLatticeUAngle = 0x1280acu;
constexpr uint32_t kLatticeVAngle = 0x1280b0u;
constexpr uint32_t kMsgTooLarge = 0x1280d0u;

// One row of the display bitmaps, and texture memory.
using display::kRowBytes;
constexpr uint32_t kTextureBytes = 16384;
constexpr uint32_t kCaptureWords = 30;
constexpr int32_t kLatticeReach = 20;

struct Point {
    float x, y;
};

float trig(PPCContext* ctx, uint32_t routine_addr, float angle, uint32_t site) {
    ctx->f[1] = angle;
    call(ctx, routine_addr, site);
    return ctx->f[1];
}

// Corner k of the triangle of centre (cx, cy) at angle a with radius s:
// (cx + s sin(a + o_k), cy + s cos(a + o_k)), each coordinate fused.
Point corner(PPCContext* ctx, float cx, float cy, float s, float angle, uint32_t site) {
    const float sn = trig(ctx, kSin, angle, site);
    const float cs = trig(ctx, kCos, angle, site + 8);
    return {ppc_fma_single(s, sn, cx), ppc_fma_single(s, cs, cy)};
}

void triangle(PPCContext* ctx, float cx, float cy, float a, Point out[3], uint32_t site) {
    const float s = rd_f32(ctx, kRadius);
    out[0] = corner(ctx, cx, cy, s, a, site);
    out[1] = corner(ctx, cx, cy, s, a + G(kCorner1Angle), site + 0x20);
    out[2] = corner(ctx, cx, cy, s, a + G(kCorner2Angle), site + 0x40);
}

void store(PPCContext* ctx, uint32_t ea, Point p) {
    wr_f32(ctx, ea, p.x);
    wr_f32(ctx, ea + 4, p.y);
}

float bound3(PPCContext* ctx, uint32_t fn, float a, float b, float c, uint32_t site) {
    ctx->f[1] = a;
    ctx->f[2] = b;
    ctx->f[3] = c;
    call(ctx, fn, site);
    return ctx->f[1];
}

constexpr uint32_t kFrame = 64;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::screensaver;

extern "C" {

// min3(f1, f2, f3): f1 = the smallest; equal or unordered values give the
// later argument.
uint64_t FN_min3__2762c(PPCContext* ctx) {
    const float a = ctx->f[1], b = ctx->f[2], c = ctx->f[3];
    const float m = b > a ? a : b;
    ctx->f[1] = c > m ? m : c;
    return 0;
}

// max3(f1, f2, f3): f1 = the largest, ties as in min3.
uint64_t FN_max3__27658(PPCContext* ctx) {
    const float a = ctx->f[1], b = ctx->f[2], c = ctx->f[3];
    const float m = a > b ? a : b;
    ctx->f[1] = m > c ? m : c;
    return 0;
}

// draw2tris(gs, mode, T0, T1, T2, f1 cx, f2 cy, f3 a): one lattice cell,
// skipped when its centre lies more than R off the screen. The triangle at
// the centre takes the texture corners in the order the mode rotates them
// to; the second triangle shares its edge Q1-Q2 and carries Q0's texture
// corner at Q0', m S back through the centre.
uint64_t FN_draw2tris__27684(PPCContext* ctx) {
    const float r = rd_f32(ctx, kStep);
    const float cx = ctx->f[1], cy = ctx->f[2], a = ctx->f[3];
    if (!(-r < cx && cx < G(kRightEdge) + r && -r < cy && cy < G(kBottomEdge) + r)) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t mode = ctx->r[4];
    const uint32_t t0 = ctx->r[5], t1 = ctx->r[6], t2 = ctx->r[7];
    Point q[3];
    triangle(ctx, cx, cy, a, q, 0x276e0u);
    uint32_t tex[3];
    if (mode == 0) {
        tex[0] = t0, tex[1] = t1, tex[2] = t2;
    } else if (mode == 1) {
        tex[0] = t2, tex[1] = t0, tex[2] = t1;
    } else if (mode == 2) {
        tex[0] = t1, tex[1] = t2, tex[2] = t0;
    } else {
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t f = ctx->r[1];
    for (uint32_t k = 0; k < 3; ++k) store(ctx, f + 8 + 8 * k, q[k]);
    ctx->r[3] = gs;
    ctx->r[4] = f + 8, ctx->r[5] = tex[0];
    ctx->r[6] = f + 16, ctx->r[7] = tex[1];
    ctx->r[8] = f + 24, ctx->r[9] = tex[2];
    call(ctx, camera_fx::kDrawClippedTriangle, 0x27804u);

    const float s = rd_f32(ctx, kRadius);
    const float sn = s * trig(ctx, kSin, a, 0x27814u);
    const float cs = s * trig(ctx, kCos, a, 0x27824u);
    const float m = G(kSecondFactor);
    store(ctx, f + 32, {ppc_fnms_single(m, sn, q[0].x), ppc_fnms_single(m, cs, q[0].y)});
    ctx->r[3] = gs;
    ctx->r[4] = f + 32, ctx->r[5] = tex[0];
    ctx->r[6] = f + 16, ctx->r[7] = tex[1];
    ctx->r[8] = f + 24, ctx->r[9] = tex[2];
    call(ctx, camera_fx::kDrawClippedTriangle, 0x27874u);
    frame_leave(ctx, kFrame);
    return 0;
}

// drawalltris(gs, x, y, src, f1 a): captures the rectangle around the
// triangle at (x, y) from the source bitmap into texture memory (30
// command words, room reserved first) and draws the 41 x 41 cells of the
// lattice. A rectangle over 16,384 bytes is reported and still loaded.
uint64_t FN_drawalltris__278d0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const int32_t xi = static_cast<int32_t>(ctx->r[4]);
    const int32_t yi = static_cast<int32_t>(ctx->r[5]);
    const uint32_t src = ctx->r[6];
    const float a = ctx->f[1];
    const float x = guest_itof(ctx, xi, 0x27904u);
    const float y = guest_itof(ctx, yi, 0x27910u);

    Point p[3];
    triangle(ctx, x, y, a, p, 0x27930u);
    const int32_t minx = ppc_fctiwz(bound3(ctx, kMin3, p[0].x, p[1].x, p[2].x, 0x279c0u));
    const int32_t miny = ppc_fctiwz(bound3(ctx, kMin3, p[0].y, p[1].y, p[2].y, 0x279d4u));
    const int32_t maxx = ppc_fctiwz(bound3(ctx, kMax3, p[0].x, p[1].x, p[2].x, 0x279e8u));
    const int32_t maxy = ppc_fctiwz(bound3(ctx, kMax3, p[0].y, p[1].y, p[2].y, 0x279fcu));
    const uint32_t w = static_cast<uint32_t>(maxx) + 1u - static_cast<uint32_t>(minx);
    const uint32_t h = static_cast<uint32_t>(maxy) + 1u - static_cast<uint32_t>(miny);
    if (static_cast<int32_t>(w * h * 2u) > static_cast<int32_t>(kTextureBytes))
        kernel(ctx, kPrintf, 0x27a30u, {kMsgTooLarge});

    const float fx = guest_itof(ctx, minx, 0x27a48u);
    const float fy = guest_itof(ctx, miny, 0x27a54u);
    const uint32_t tex = ctx->r[1] + 8;
    for (uint32_t k = 0; k < 3; ++k) store(ctx, tex + 8 * k, {p[k].x - fx, p[k].y - fy});

    twod::reserve(ctx, gs, kCaptureWords, 0x27a70u);
    const uint32_t words[kCaptureWords] = {
        0x1000800Cu, 0,
        0x10006408u, 0x2920u,
        0x1000643Cu, 0x1605u,
        0x10006430u, 0x03FF03FFu,
        0x1000640Cu, 0x4900u,
        0x10005000u, 4,
        0x10006410u, 0x28219u,
        0x10008008u, 0xFu,
        0x10006414u, 0,
        0x10006404u, 0,
        0x10006428u, h & 0xFFFFFFu,
        0x1000642Cu, ((w & 0xFFFu) << 20) | 0x2400u,
        0x10006424u, src + static_cast<uint32_t>(miny) * kRowBytes + static_cast<uint32_t>(minx) * 2u,
        0x10000014u, 1,
        0x1000642Cu, (((w - 1u) & 0x3FFu) << 16) | ((h - 1u) & 0x3FFu),
    };
    for (uint32_t word : words) append(ctx, gs, word);

    const float r = rd_f32(ctx, kStep);
    const float ux = r * trig(ctx, kSin, a - G(kLatticeUAngle), 0x27b80u);
    const float uy = r * trig(ctx, kCos, a - G(kLatticeUAngle), 0x27b90u);
    const float vx = r * trig(ctx, kSin, a + G(kLatticeVAngle), 0x27ba8u);
    const float vy = r * trig(ctx, kCos, a + G(kLatticeVAngle), 0x27bb8u);
    for (int32_t j = -kLatticeReach; j <= kLatticeReach; ++j) {
        const float fj = static_cast<float>(j);
        const float bx = ppc_fma_single(fj, ux, x);
        const float by = ppc_fma_single(fj, uy, y);
        for (int32_t i = -kLatticeReach; i <= kLatticeReach; ++i) {
            const float fi = static_cast<float>(i);
            ctx->r[3] = gs;
            ctx->r[4] = static_cast<uint32_t>((i + j + 3000) % 3);
            ctx->r[5] = tex, ctx->r[6] = tex + 8, ctx->r[7] = tex + 16;
            ctx->f[1] = ppc_fma_single(fi, vx, bx);
            ctx->f[2] = ppc_fma_single(fi, vy, by);
            ctx->f[3] = a;
            call(ctx, kDraw2Tris, 0x27e40u);
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_min3__2762c),
    GAME_ROW(FN_max3__27658),
    GAME_ROW(FN_draw2tris__27684),
    GAME_ROW(FN_drawalltris__278d0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
