// Quad geometry of the contact search: binding a search record to a node
// (its control grid), the bounding-sphere test a scan runs before walking,
// and the flat depth below the quad taken as two triangles split along its
// convex diagonal.
#include "game/carsim/contact.h"

namespace tessel::game::carsim {
namespace {

Vec3 corner(PPCContext* ctx, uint32_t mi, uint32_t k) { return rd_vec(ctx, mi + info::ctrl(k)); }

// The centre of the quad's four corners: ((p5 + p9) + p10) + p6, scaled.
Vec3 corner_centre(PPCContext* ctx, uint32_t mi) {
    const Vec3 sum = add(add(add(corner(ctx, mi, 5), corner(ctx, mi, 9)), corner(ctx, mi, 10)), corner(ctx, mi, 6));
    return mul(sum, G(kKCenter));
}

uint32_t calc_normal(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t out, uint32_t site) {
    return routine(ctx, kCalcNormal, site, {a, b, c, d, out});
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// setup_mesh_info(N, I): I bound to N with N's control grid, nothing
// evaluated, no split chosen, no skip.
uint64_t FN_setup_mesh_info__42a98(PPCContext* ctx) {
    const uint32_t n = ctx->r[3], mi = ctx->r[4];
    frame_enter(ctx, 16);
    wr32(ctx, mi + info::kQuad, n);
    routine(ctx, kSetArrayPoints, 0x42ab4u, {n, mi + info::kCtrl});
    wr8(ctx, mi + info::kDiag, 0xff);
    wr8(ctx, mi + info::kEvaluated, 0);
    wr8(ctx, mi + info::kSkip, 0);
    frame_leave(ctx, 16);
    ctx->r[3] = 0;
    return 0;
}

// quick_test_quad(N, C): 1 when C's point is strictly nearer the corners'
// centre than one of the corners.
uint64_t FN_quick_test_quad__42ae0(PPCContext* ctx) {
    const uint32_t n = ctx->r[3], c = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t mi = rd32(ctx, c + contact::kWorkInfo);
        if (rd32(ctx, mi + info::kQuad) != n) {
            routine(ctx, kSetupMeshInfo, 0x42b10u, {n, mi});
            const float c1 = G(kC1);
            wr_f32(ctx, mi + info::kU, c1);
            wr_f32(ctx, mi + info::kV, c1);
        }
        const Vec3 centre = corner_centre(ctx, mi);
        const Vec3 d = sub(rd_vec(ctx, rd32(ctx, c + contact::kPoint)), centre);
        const float rho = dot(d, d);
        for (uint32_t k : {5u, 6u, 9u, 10u}) {
            const Vec3 e = sub(corner(ctx, mi, k), centre);
            if (dot(e, e) > rho) return 1;
        }
        return 0;
    });
    return 0;
}

// calc_normal(A, B, C, D or 0, out): the normalised sum of the edge cross
// products; (Z, c0, Z) and 0 when it has no length.
uint64_t FN_calc_normal__42c8c(PPCContext* ctx) {
    const Vec3 a = rd_vec(ctx, ctx->r[3]), b = rd_vec(ctx, ctx->r[4]), c = rd_vec(ctx, ctx->r[5]);
    const uint32_t d_at = ctx->r[6], out = ctx->r[7];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const Vec3 e1 = sub(b, a), e2 = sub(c, b), e3 = sub(a, c);
        Vec3 n = add(cross(e1, e2), cross(e2, e3));
        if (d_at == 0) {
            n = add(n, cross(e3, e1));
        } else {
            const Vec3 f = sub(rd_vec(ctx, d_at), c);
            n = add(n, cross(e3, f));
            n = add(n, cross(f, e1));
        }
        wr_vec(ctx, out, n);
        if (routine(ctx, kQuickNormalize, 0x42efcu, {out}) != 0) return 1;
        const float z = G(kZ);
        wr_vec(ctx, out, {z, G(kC0), z});
        return 0;
    });
    return 0;
}

// find_convex_diag(I): the split along the convex diagonal and the two
// triangles' normals and corners.
uint64_t FN_find_convex_diag__42f5c(PPCContext* ctx) {
    const uint32_t mi = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t n_at = ctx->r[1] + 16;
    const uint32_t p5 = mi + info::ctrl(5), p6 = mi + info::ctrl(6), p9 = mi + info::ctrl(9);
    const uint32_t p10 = mi + info::ctrl(10);
    calc_normal(ctx, p5, p9, p10, p6, n_at, 0x42f8cu);
    const float c1 = G(kC1);
    const Vec3 m1 = mul(add(rd_vec(ctx, p10), rd_vec(ctx, p5)), c1);
    const Vec3 m2 = mul(add(rd_vec(ctx, p6), rd_vec(ctx, p9)), c1);
    const float s = dot(sub(m2, m1), rd_vec(ctx, n_at));
    const bool split_5_10 = s < G(kZ);
    wr8(ctx, mi + info::kDiag, split_5_10 ? 0 : 1);
    if (split_5_10) {
        calc_normal(ctx, p5, p9, p10, 0, mi + info::kTri1Normal, 0x43058u);
        wr32(ctx, mi + info::kTri1Vertex, p9);
        calc_normal(ctx, p10, p6, p5, 0, mi + info::kTri2Normal, 0x43080u);
        wr32(ctx, mi + info::kTri2Vertex, p6);
    } else {
        calc_normal(ctx, p6, p5, p9, 0, mi + info::kTri1Normal, 0x430b8u);
        wr32(ctx, mi + info::kTri1Vertex, p5);
        calc_normal(ctx, p9, p10, p6, 0, mi + info::kTri2Normal, 0x430e0u);
        wr32(ctx, mi + info::kTri2Vertex, p10);
    }
    frame_leave(ctx, 32);
    return 0;
}

// calc_contact_depth(I): the larger of the point's distances from the two
// triangles' planes, and the normal scaled by it.
uint64_t FN_calc_contact_depth__43120(PPCContext* ctx) {
    const uint32_t mi = ctx->r[3];
    frame_enter(ctx, 16);
    if (static_cast<int8_t>(rd8(ctx, mi + info::kDiag)) < 0) routine(ctx, kFindConvexDiag, 0x43140u, {mi});
    const Vec3 point = rd_vec(ctx, mi + info::kPoint);
    const float d1 = dot(sub(point, rd_vec(ctx, rd32(ctx, mi + info::kTri1Vertex))), rd_vec(ctx, mi + info::kTri1Normal));
    wr_f32(ctx, mi + info::kTri1Depth, d1);
    const float d2 = dot(sub(point, rd_vec(ctx, rd32(ctx, mi + info::kTri2Vertex))), rd_vec(ctx, mi + info::kTri2Normal));
    wr_f32(ctx, mi + info::kTri2Depth, d2);
    const float depth = d1 > d2 ? d1 : d2;
    wr_vec(ctx, mi + info::kDepthVec, mul(rd_vec(ctx, mi + info::kNormal), depth));
    wr_f32(ctx, mi + info::kDepth, depth);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_setup_mesh_info__42a98), GAME_ROW(FN_quick_test_quad__42ae0),
    GAME_ROW(FN_calc_normal__42c8c),     GAME_ROW(FN_find_convex_diag__42f5c),
    GAME_ROW(FN_calc_contact_depth__43120),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
