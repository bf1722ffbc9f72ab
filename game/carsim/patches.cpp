// Catmull-Rom surface patches over the quad mesh: the cubic weights of one
// parameter and their derivatives, a curve point of four control points,
// the 4 x 4 control grid of a quad (a missing neighbour or a boundary flag
// repeats the nearest point inside), and the patch's point, tangents and
// unit normal at the search record's (u, v).
#include "game/carsim/contact.h"
#include "game/libs/libs.h"

namespace tessel::game::carsim {
namespace {

struct Weights {
    float w[4];
    float d[4];
};

// The weights of t (and, when derivatives is set, their derivatives).
Weights catmull_weights(PPCContext* ctx, float t, bool derivatives) {
    float c[10];
    for (uint32_t k = 0; k < 10; ++k) c[k] = G(coefficient(k));
    Weights r{};
    const float q = c[0] - t, t2 = t * t, t3 = t * t2;
    r.w[0] = c[1] * ((-t) * (q * q));
    r.w[1] = ppc_fma_single(t3, c[2], ppc_fnms_single(t2, c[3], c[0]));
    r.w[2] = ((c[0] - ppc_fma_single(t2, c[5], -(c[4] * t))) * t) * c[1];
    r.w[3] = c[6] * (t2 * q);
    if (derivatives) {
        r.d[0] = ppc_fma_single(t, c[7], -(c[2] * t2)) + c[6];
        r.d[1] = ppc_fma_single(t, c[9], c[8] * t2);
        r.d[2] = ((c[4] * t) - (c[8] * t2)) + c[1];
        r.d[3] = (c[2] * t2) - t;
    }
    return r;
}

void store_weights(PPCContext* ctx, uint32_t at, const float* w) {
    for (uint32_t k = 0; k < 4; ++k) wr_f32(ctx, at + 4 * k, w[k]);
}

// The weighted-sum kernel: n sums of four points with weights w.
void weighted_sum(PPCContext* ctx, uint32_t src, uint32_t dst, uint32_t n, uint32_t mode, const float* w,
                  uint32_t site) {
    ctx->r[3] = src;
    ctx->r[4] = dst;
    ctx->r[5] = n;
    ctx->r[6] = mode;
    for (uint32_t k = 0; k < 4; ++k) ctx->f[1 + k] = w[k];
    call(ctx, kWeightedSum, site);
}

// The neighbour of node through link k, or node itself when there is none
// or the boundary bit says so.
uint32_t neighbour_or_self(PPCContext* ctx, uint32_t node, uint32_t k, bool boundary) {
    const uint32_t n = rd32(ctx, node + quad::link(k));
    return n == 0 || boundary ? node : n;
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// calc_catmul_coeffs(t, w, d or 0).
uint64_t FN_calc_catmul_coeffs__423f0(PPCContext* ctx) {
    const uint32_t w = ctx->r[3], d = ctx->r[4];
    const Weights r = catmull_weights(ctx, ctx->f[1], d != 0);
    store_weights(ctx, w, r.w);
    if (d != 0) store_weights(ctx, d, r.d);
    return 0;
}

// catm_interpolate(p0, p1, p2, p3, out, tangent or 0, t).
uint64_t FN_catm_interpolate__424cc(PPCContext* ctx) {
    const uint32_t p[4] = {ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6]};
    const uint32_t out = ctx->r[7], tan = ctx->r[8];
    const Weights r = catmull_weights(ctx, ctx->f[1], tan != 0);
    auto blend = [&](const float* w, uint32_t k) {
        const float a = rd_f32(ctx, p[0] + k), b = rd_f32(ctx, p[1] + k);
        const float c = rd_f32(ctx, p[2] + k), e = rd_f32(ctx, p[3] + k);
        return ppc_fma_single(w[3], e, ppc_fma_single(w[2], c, ppc_fma_single(w[0], a, w[1] * b)));
    };
    if (tan != 0)
        for (uint32_t k = 0; k < 12; k += 4) wr_f32(ctx, tan + k, blend(r.d, k));
    for (uint32_t k = 0; k < 12; k += 4) wr_f32(ctx, out + k, blend(r.w, k));
    return 0;
}

// set_array_points(q, grid): the 4 x 4 control points around q.
uint64_t FN_set_array_points__42890(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], grid = ctx->r[4];
    uint32_t f = rd8(ctx, q + quad::kFlags);
    const uint32_t up = rd32(ctx, q + quad::kLink2);
    if (up != 0) {
        const uint32_t up2 = rd32(ctx, up + quad::kLink2);
        if (up2 != 0 && rd32(ctx, up2 + quad::kLink0) == 0) f |= 4;
    }
    uint32_t rows[4];
    rows[1] = q;
    rows[0] = neighbour_or_self(ctx, q, 3, (f & 8) != 0);
    rows[2] = neighbour_or_self(ctx, q, 2, false);
    rows[3] = neighbour_or_self(ctx, rows[2], 2, (f & 4) != 0);
    for (uint32_t r = 0; r < 4; ++r) {
        uint32_t cols[4];
        cols[1] = rows[r];
        cols[0] = neighbour_or_self(ctx, rows[r], 1, (f & 2) != 0);
        cols[2] = neighbour_or_self(ctx, rows[r], 0, false);
        cols[3] = neighbour_or_self(ctx, cols[2], 0, (f & 1) != 0);
        for (uint32_t c = 0; c < 4; ++c) copy_guest_words(ctx, grid + 12 * (4 * r + c), cols[c] + quad::kPos, 12);
    }
    return 0;
}

// catmul_3D_info(I): point, tangents and unit normal at (I.u, I.v).
uint64_t FN_catmul_3D_info__4265c(PPCContext* ctx) {
    const uint32_t mi = ctx->r[3];
    frame_enter(ctx, 192);
    const uint32_t rows = ctx->r[1] + 16, cols = rows + 48, p1 = cols + 48, p2 = p1 + 12;
    const Weights wu = catmull_weights(ctx, rd_f32(ctx, mi + info::kU), true);
    const Weights wv = catmull_weights(ctx, rd_f32(ctx, mi + info::kV), true);
    const uint32_t grid = mi + info::kCtrl;
    weighted_sum(ctx, grid, rows, 4, 1, wu.w, 0x426d0u);
    weighted_sum(ctx, rows, p1, 1, 1, wv.w, 0x426f0u);
    weighted_sum(ctx, rows, mi + info::kDv, 1, 1, wv.d, 0x42710u);
    weighted_sum(ctx, grid, cols, 4, 0, wv.w, 0x42730u);
    weighted_sum(ctx, cols, p2, 1, 1, wu.w, 0x42750u);
    weighted_sum(ctx, cols, mi + info::kDu, 1, 1, wu.d, 0x42770u);
    wr_vec(ctx, mi + info::kPoint, mul(add(rd_vec(ctx, p2), rd_vec(ctx, p1)), G(kC1)));
    const Vec3 du = rd_vec(ctx, mi + info::kDu), dv = rd_vec(ctx, mi + info::kDv);
    const Vec3 n{ppc_fma_single(du.z, dv.y, -(dv.z * du.y)), ppc_fma_single(dv.z, du.x, -(dv.x * du.z)),
                 ppc_fma_single(dv.x, du.y, -(dv.y * du.x))};
    const float length2 = ppc_fma_single(n.z, n.z, ppc_fma_single(n.x, n.x, n.y * n.y));
    const float z = G(kZ);
    if (length2 > z) {
        ctx->f[1] = length2;
        call(ctx, game::libs::kRecipSqrt, 0x42828u);
        wr_vec(ctx, mi + info::kNormal, mul(n, ctx->f[1]));
    } else {
        wr_vec(ctx, mi + info::kNormal, {z, G(kC0), z});
    }
    wr8(ctx, mi + info::kEvaluated, 1);
    frame_leave(ctx, 192);
    return 0;
}

// catmul_3D(q, point, normal, u, v): one evaluation of q's patch.
uint64_t FN_catmul_3D__43248(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], point = ctx->r[4], normal = ctx->r[5];
    const float u = ctx->f[1], v = ctx->f[2];
    frame_enter(ctx, 384);
    const uint32_t mi = ctx->r[1] + 16;
    routine(ctx, kSetupMeshInfo, 0x4326cu, {q, mi});
    wr_f32(ctx, mi + info::kU, u);
    wr_f32(ctx, mi + info::kV, v);
    routine(ctx, kCatmul3DInfo, 0x43284u, {mi});
    copy_guest_words(ctx, point, mi + info::kPoint, 12);
    copy_guest_words(ctx, normal, mi + info::kNormal, 12);
    frame_leave(ctx, 384);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_calc_catmul_coeffs__423f0), GAME_ROW(FN_catm_interpolate__424cc),
    GAME_ROW(FN_set_array_points__42890),   GAME_ROW(FN_catmul_3D_info__4265c),
    GAME_ROW(FN_catmul_3D__43248),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
