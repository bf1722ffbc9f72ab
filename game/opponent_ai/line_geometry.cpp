// Line geometry and the follow tables of the tail and side manoeuvres: a
// racer's lateral fraction across the track at its current point, the two
// squared-distance thresholds of a follow row, and the quadratic through a
// follow curve's three integer points.
#include "game/opponent_ai/ai.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

// The fraction of the way from E1 to E2 of track point point_index at which
// the racer's foot point lies; E1 is copied to edge_out when given.
float line_fraction(PPCContext* ctx, uint32_t r, uint32_t edge_out) {
    const uint32_t k = rd32(ctx, r + racer::kPointIndex);
    const uint32_t e1 = edge_points(ctx, 0) + point::kSize * k, e2 = edge_points(ctx, 1) + point::kSize * k;
    if (edge_out != 0)
        for (uint32_t i = 0; i < 3; ++i) wr32(ctx, edge_out + 4 * i, rd32(ctx, e1 + 4 * i));
    float p[3], e[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const float base = rd_f32(ctx, e1 + 4 * i);
        p[i] = rf(ctx, r, racer::kPosition + 4 * i) - base;
        e[i] = rd_f32(ctx, e2 + 4 * i) - base;
    }
    float num = p[1] * e[1];
    num = ppc_fma_single(p[0], e[0], num);
    num = ppc_fma_single(p[2], e[2], num);
    float den = e[1] * e[1];
    den = ppc_fma_single(e[0], e[0], den);
    den = ppc_fma_single(e[2], e[2], den);
    return num / den;
}

}  // namespace

extern "C" {

// CalcLineFromPos(racer): f1 = its lateral fraction.
uint64_t FN_CalcLineFromPos__06090(PPCContext* ctx) {
    ctx->f[1] = line_fraction(ctx, ctx->r[3], 0);
    return 0;
}

// GetDistFromEndPointAlongLine(edge out, racer): E1 at r3, f1 = the fraction.
uint64_t FN_GetDistFromEndPointAlongLine__06000(PPCContext* ctx) {
    ctx->f[1] = line_fraction(ctx, ctx->r[4], ctx->r[3]);
    return 0;
}

// GetDists(out, row): the row's outer and near squared distances, as stored.
uint64_t FN_GetDists__06120(PPCContext* ctx) {
    const uint32_t row = kFollowDists + 8 * ctx->r[4];
    wr32(ctx, ctx->r[3], rd32(ctx, row));
    wr32(ctx, ctx->r[3] + 4, rd32(ctx, row + 4));
    return 0;
}

// GetABC(out, row): y = C + A·x + B·x² through the row's three points;
// A, B, C at +0, +4, +8.
uint64_t FN_GetABC__06150(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    const uint32_t row = kFollowCurves + 24 * ctx->r[4];
    float v[6];
    for (uint32_t i = 0; i < 6; ++i)
        v[i] = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, row + 4 * i)), 0x6178u + 8 * i);
    const float x1 = v[0], y1 = v[1], x2 = v[2], y2 = v[3], x3 = v[4], y3 = v[5];
    const float dx = x3 - x2;
    const float r = (x2 - x1) / dx;
    const float dy3 = y3 - y2, dy1 = y2 - y1;
    const float s2 = x2 * x2;
    const float q3 = ppc_fms_single(x3, x3, s2);
    const float q1 = ppc_fms_single(x1, x1, s2);
    const float b = ppc_fms_single(dy3, r, dy1) / ppc_fma_single(q3, r, q1);
    const float a = ppc_fnms_single(b, q3, dy3) / dx;
    const float t = ppc_fms_single(a, x3, y3);
    const float c = fnmadd_single(x3 * b, x3, t);
    wr_f32(ctx, out, a);
    wr_f32(ctx, out + 4, b);
    wr_f32(ctx, out + 8, c);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GetDistFromEndPointAlongLine__06000),
    GAME_ROW(FN_CalcLineFromPos__06090),
    GAME_ROW(FN_GetDists__06120),
    GAME_ROW(FN_GetABC__06150),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
