// The 2D polygon clipper: a textured triangle or quadrilateral in screen
// coordinates is cut against the screen rectangle edge by edge (top, left,
// bottom, right) and appended as one textured vertex instruction. A cut
// edge's corner outside the rectangle leaves the ring; two new vertices on
// the bound take its place, their texture coordinates interpolated with
// the same parameter as the cut coordinate.
//
// The ring is walked by its next indexes; the walks are bounded by the
// number of entries in use, so a broken ring handed in by a caller cannot
// keep the clipper walking.
#include "game/camera/camera_fx.h"
#include "game/gstate/gstate.h"

namespace tessel::game::camera_fx {
namespace {

using namespace clip;

constexpr uint32_t kPolyFrame = 64;
constexpr uint32_t kWrapperFrame = 16 + kWrapperEntries * kSize;
using gs::kGsReserve;

uint32_t vertex(uint32_t array, uint32_t i) { return array + kSize * i; }
uint32_t next_of(PPCContext* ctx, uint32_t array, uint32_t i) { return rd32(ctx, vertex(array, i) + kNext); }
uint32_t outcode(PPCContext* ctx, uint32_t array, uint32_t i) { return rd32(ctx, vertex(array, i) + kOutcode); }

// OR and AND of the outcodes around the ring from first; false when the
// ring does not close within limit steps.
bool ring_codes(PPCContext* ctx, uint32_t array, uint32_t first, uint32_t limit, uint32_t* any, uint32_t* all) {
    uint32_t o = 0, a = 0xffffffffu, i = first;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= limit) return false;
        const uint32_t code = outcode(ctx, array, i);
        o |= code;
        a &= code;
        i = next_of(ctx, array, i);
        if (i == first) break;
    }
    *any = o;
    *all = a;
    return true;
}

// The coordinate an edge bounds (x or y) and the bound's image float.
uint32_t edge_coordinate(uint32_t e) { return (e == kTop || e == kBottom) ? kY : kX; }
uint32_t edge_bound(uint32_t e) {
    switch (e) {
    case kTop:
    case kLeft: return kMinBound;
    case kBottom: return kBottomBound;
    default: return kRightBound;
    }
}

// The vertex on the bound between corner i and its next, as vertex k.
void cut(PPCContext* ctx, uint32_t array, uint32_t i, uint32_t k, uint32_t coord, float bound, uint32_t site) {
    const uint32_t a = vertex(array, i), b = vertex(array, next_of(ctx, array, i)), out = vertex(array, k);
    const float ca = rd_f32(ctx, a + coord);
    ctx->f[1] = (bound - ca) / (rd_f32(ctx, b + coord) - ca);
    routine(ctx, kAddIntermediateVertex, site, {a, b, out});
}

}  // namespace
}  // namespace tessel::game::camera_fx

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera_fx;
using namespace tessel::game::camera_fx::clip;

extern "C" {

// addintermediatevertex(r3 a, r4 b, r5 out, f1 t): x, y, u, v of out =
// a + t (b - a), each one fused step; the ring words of out stay.
uint64_t FN_addintermediatevertex__0d420(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
    const float t = ctx->f[1];
    for (uint32_t w = kX; w <= kV; w += 4) {
        const float va = rd_f32(ctx, a + w);
        wr_f32(ctx, out + w, ppc_fma_single(t, rd_f32(ctx, b + w) - va, va));
    }
    return 0;
}

// findclipinfo(r3 vertex): its outcode at +20 (bounds inclusive; a NaN
// coordinate sets no bit).
uint64_t FN_findclipinfo__0d474(PPCContext* ctx) {
    const uint32_t v = ctx->r[3];
    const float x = rd_f32(ctx, v + kX), y = rd_f32(ctx, v + kY);
    uint32_t code = 0;
    if (G(kMinBound) > y) code |= kTop;
    if (G(kMinBound) > x) code |= kLeft;
    if (y > G(kBottomBound)) code |= kBottom;
    if (x > G(kRightBound)) code |= kRight;
    wr32(ctx, v + kOutcode, code);
    return 0;
}

// drawclippedpoly(r3 GState, r4 ClipVertex2D array, r5 count n; ring
// 0 -> ... -> 0): the visible part as one vertex instruction at the
// GState's write pointer, or nothing when the polygon lies beyond an edge.
uint64_t FN_drawclippedpoly__0d4f4(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], array = ctx->r[4];
    const int32_t n = static_cast<int32_t>(ctx->r[5]);
    if (n <= 0) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, kPolyFrame, [&](uint32_t) -> uint32_t {
        uint32_t any = 0, all = 0xffffffffu;
        for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
            routine(ctx, kFindClipInfo, 0x0d534u, {vertex(array, i)});
            any |= outcode(ctx, array, i);
            all &= outcode(ctx, array, i);
        }
        if (all != 0) return 0;

        uint32_t first = 0, k = static_cast<uint32_t>(n);
        for (uint32_t e : {kTop, kLeft, kBottom, kRight}) {
            if ((any & e) == 0) continue;
            int32_t leave = -1, enter = -1;
            uint32_t i = first;
            for (uint32_t steps = 0; steps < k; ++steps) {
                const uint32_t j = next_of(ctx, array, i);
                const bool in_i = (outcode(ctx, array, i) & e) == 0, in_j = (outcode(ctx, array, j) & e) == 0;
                if (in_i && !in_j) leave = static_cast<int32_t>(i);
                if (!in_i && in_j) enter = static_cast<int32_t>(i);
                if (j == first) break;
                i = j;
            }
            if (enter < 0 || leave < 0) continue;

            const uint32_t coord = edge_coordinate(e);
            const float bound = G(edge_bound(e));
            const uint32_t l = static_cast<uint32_t>(leave), en = static_cast<uint32_t>(enter);
            cut(ctx, array, l, k, coord, bound, 0x0d6c4u);
            cut(ctx, array, en, k + 1, coord, bound, 0x0d73cu);
            wr_f32(ctx, vertex(array, k) + coord, bound);
            wr_f32(ctx, vertex(array, k + 1) + coord, bound);
            routine(ctx, kFindClipInfo, 0x0d76cu, {vertex(array, k)});
            routine(ctx, kFindClipInfo, 0x0d778u, {vertex(array, k + 1)});

            const uint32_t after_enter = next_of(ctx, array, en);
            wr32(ctx, vertex(array, l) + kNext, k);
            wr32(ctx, vertex(array, k) + kNext, k + 1);
            wr32(ctx, vertex(array, k + 1) + kNext, after_enter);
            k += 2;
            first = l;
            if (!ring_codes(ctx, array, first, k, &any, &all) || all != 0) return 0;
        }

        uint32_t count = 0;
        for (uint32_t i = first;;) {
            ++count;
            i = next_of(ctx, array, i);
            if (i == first || count >= k) break;
        }
        routine(ctx, kGsReserve, 0x0daf0u, {gs, 1 + 4 * count});
        uint32_t at = rd32(ctx, gs + gs::kWritePtr);
        wr32(ctx, at, kVertexHeader | (count - 1));
        at += 4;
        uint32_t i = first;
        for (uint32_t c = 0; c < count; ++c) {
            for (uint32_t w = kX; w <= kV; w += 4, at += 4) wr32(ctx, at, rd32(ctx, vertex(array, i) + w));
            i = next_of(ctx, array, i);
        }
        wr32(ctx, gs + gs::kWritePtr, at);
        return count;
    });
    return 0;
}

}  // extern "C"

namespace tessel::game::camera_fx {
namespace {

// Fills corner i of the wrapper's ring from a screen point and a texture
// point; its next index closes the ring after count corners.
void corner(PPCContext* ctx, uint32_t array, uint32_t i, uint32_t count, uint32_t xy, uint32_t uv) {
    const uint32_t v = vertex(array, i);
    wr32(ctx, v + kX, rd32(ctx, xy));
    wr32(ctx, v + kY, rd32(ctx, xy + 4));
    wr32(ctx, v + kU, rd32(ctx, uv));
    wr32(ctx, v + kV, rd32(ctx, uv + 4));
    wr32(ctx, v + kNext, i + 1 < count ? i + 1 : 0);
    wr32(ctx, v + kOutcode, 0);
}

}  // namespace
}  // namespace tessel::game::camera_fx

extern "C" {

// drawclippedrect(r3 GState; r4, r6, r8, r10 the corners' screen points;
// r5, r7, r9 and the first stack argument word their texture points).
uint64_t FN_drawclippedrect__0dc00(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    const uint32_t xy[4] = {ctx->r[4], ctx->r[6], ctx->r[8], ctx->r[10]};
    const uint32_t uv[4] = {ctx->r[5], ctx->r[7], ctx->r[9], rd32(ctx, ctx->r[1] + 8)};
    in_frame(ctx, kWrapperFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t array = frame + 8;
        for (uint32_t i = 0; i < 4; ++i) corner(ctx, array, i, 4, xy[i], uv[i]);
        return routine(ctx, kDrawClippedPoly, 0x0dcc8u, {gs, array, 4});
    });
    return 0;
}

// drawclippedtriangle(r3 GState; r4, r6, r8 the screen points; r5, r7, r9
// their texture points).
uint64_t FN_drawclippedtriangle__0dce8(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    const uint32_t xy[3] = {ctx->r[4], ctx->r[6], ctx->r[8]};
    const uint32_t uv[3] = {ctx->r[5], ctx->r[7], ctx->r[9]};
    in_frame(ctx, kWrapperFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t array = frame + 8;
        for (uint32_t i = 0; i < 3; ++i) corner(ctx, array, i, 3, xy[i], uv[i]);
        return routine(ctx, kDrawClippedPoly, 0x0dd88u, {gs, array, 3});
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_addintermediatevertex__0d420), GAME_ROW(FN_findclipinfo__0d474),
    GAME_ROW(FN_drawclippedpoly__0d4f4),       GAME_ROW(FN_drawclippedrect__0dc00),
    GAME_ROW(FN_drawclippedtriangle__0dce8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
