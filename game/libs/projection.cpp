// The rest of the vector and matrix library: perspective projection to
// integer screen coordinates and back, projection through an origin and a
// rotation, two normalisations of different precision, re-orthogonalisation
// of a rotation matrix, and a square root that refuses values below K.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Projection record: centre x, centre y, scale x, scale y.
constexpr uint32_t kCx = 0x18aaf0u, kCy = 0x18aaf4u, kSx = 0x18aaf8u, kSy = 0x18aafcu;
constexpr uint32_t kDepthLimit = 0x180fe8u;

constexpr uint32_t kProject = kTextBase + 0x4a53cu;
constexpr uint32_t kCross = kTextBase + 0x49b78u;

// The squared length, grouped as the dot product.
float squared_length(float x, float y, float z) {
    return ppc_fma_single(z, z, ppc_fma_single(x, x, y * y));
}

void cross(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t out, uint32_t site) {
    ctx->r[3] = a;
    ctx->r[4] = b;
    ctx->r[5] = out;
    game::call(ctx, kCross, site);
}

void normalize_in_place(PPCContext* ctx, uint32_t v, uint32_t site) {
    ctx->r[3] = v;
    ctx->r[4] = v;
    game::call(ctx, game::libs::kNormalize, site);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// project(p, out): r3 = 1 with the perspective position for a point beyond
// the depth limit, else r3 = 0 with the fallback (Cx + Sx, Cy + Sy).
uint64_t FN_project__4a53c(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], out = ctx->r[4];
    const float pz = rd_f32(ctx, p + 8);
    const float limit = G(kDepthLimit);
    if (pz > limit) {
        wr32(ctx, out, static_cast<uint32_t>(ppc_fctiwz(G(kCx) + (rd_f32(ctx, p) * G(kSx)) / pz)));
        wr32(ctx, out + 4, static_cast<uint32_t>(ppc_fctiwz(G(kCy) - (rd_f32(ctx, p + 4) * G(kSy)) / pz)));
        ctx->r[3] = 1;
    } else {
        wr32(ctx, out, static_cast<uint32_t>(ppc_fctiwz(G(kCx) + G(kSx))));
        wr32(ctx, out + 4, static_cast<uint32_t>(ppc_fctiwz(G(kCy) + G(kSy))));
        ctx->r[3] = 0;
    }
    return 0;
}

// unproject(out, in): out.x and out.y back from the screen at out.z's depth.
uint64_t FN_unproject__4a620(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], in = ctx->r[4];
    frame_enter(ctx, 32);
    const float w = rd_f32(ctx, out + 8);
    const float x = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, in)), 0x4a648u);
    wr_f32(ctx, out, ((x - G(kCx)) * w) / G(kSx));
    const float y = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, in + 4)), 0x4a670u);
    wr_f32(ctx, out + 4, ((G(kCy) - y) * w) / G(kSy));
    frame_leave(ctx, 32);
    return 0;
}

// trans_project(p, out, o, M): project M·(p − o), built in its own frame.
uint64_t FN_trans_project__4a6c0(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], out = ctx->r[4], o = ctx->r[5], m = ctx->r[6];
    frame_enter(ctx, 48);
    const uint32_t d = ctx->r[1] + 8, rotated = ctx->r[1] + 24;
    for (uint32_t c = 0; c < 3; ++c) {
        const float pc = rd_f32(ctx, p + 4 * c);
        wr_f32(ctx, d + 4 * c, pc - rd_f32(ctx, o + 4 * c));
    }
    ctx->r[3] = rotated;
    ctx->r[4] = d;
    ctx->r[5] = m;
    game::call(ctx, game::libs::kMatrixTimesVector, 0x4a718u);
    ctx->r[3] = rotated;
    ctx->r[4] = out;
    game::call(ctx, kProject, 0x4a724u);
    frame_leave(ctx, 48);
    return 0;
}

// quick_normalize(v): in place with the one-step reciprocal square root;
// r3 = 0 and v untouched when its squared length is not above K.
uint64_t FN_quick_normalize__4a78c(PPCContext* ctx) {
    const uint32_t v = ctx->r[3];
    const float x = rd_f32(ctx, v), y = rd_f32(ctx, v + 4), z = rd_f32(ctx, v + 8);
    const float len2 = squared_length(x, y, z);
    if (!(len2 > G(game::libs::kVectorK))) {
        ctx->r[3] = 0;
        return 0;
    }
    frame_enter(ctx, 32);
    ctx->f[1] = len2;
    game::call(ctx, game::libs::kRecipSqrt, 0x4a7d0u);
    const float r = ctx->f[1];
    wr_f32(ctx, v, x * r);
    wr_f32(ctx, v + 4, y * r);
    wr_f32(ctx, v + 8, z * r);
    ctx->r[3] = 1;
    frame_leave(ctx, 32);
    return 0;
}

// normalize(src, dst): the unit vector by the two-step reciprocal square
// root, f1 = ⟨r·L⟩; K in every component (and f1) when too short.
uint64_t FN_normalize__4a81c(PPCContext* ctx) {
    const uint32_t src = ctx->r[3], dst = ctx->r[4];
    const float x = rd_f32(ctx, src);
    const float len2 = squared_length(x, rd_f32(ctx, src + 4), rd_f32(ctx, src + 8));
    const float k = G(game::libs::kVectorK);
    if (!(len2 > k)) {
        wr_f32(ctx, dst + 8, k);
        wr_f32(ctx, dst + 4, k);
        wr_f32(ctx, dst, k);
        ctx->f[1] = k;
        return 0;
    }
    frame_enter(ctx, 32);
    ctx->f[1] = len2;
    game::call(ctx, game::libs::kRsqrt2, 0x4a864u);
    const float r = ctx->f[1];
    const float length = r * len2;
    wr_f32(ctx, dst, r * x);
    wr_f32(ctx, dst + 4, rd_f32(ctx, src + 4) * r);
    wr_f32(ctx, dst + 8, rd_f32(ctx, src + 8) * r);
    ctx->f[1] = length;
    frame_leave(ctx, 32);
    return 0;
}

// makeperp(M): row 2 = row 0 × row 1 normalised, row 0 = row 1 × row 2
// normalised, row 1 = row 2 × row 0 as it comes.
uint64_t FN_makeperp__4a8d8(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const uint32_t row0 = m, row1 = m + 12, row2 = m + 24;
    frame_enter(ctx, 32);
    cross(ctx, row0, row1, row2, 0x4a900u);
    normalize_in_place(ctx, row2, 0x4a90cu);
    cross(ctx, row1, row2, row0, 0x4a91cu);
    normalize_in_place(ctx, row0, 0x4a928u);
    cross(ctx, row2, row0, row1, 0x4a938u);
    frame_leave(ctx, 32);
    return 0;
}

// safesqrt(x): K below K, else the precise square root (also for a NaN).
uint64_t FN_safesqrt__4aa2c(PPCContext* ctx) {
    const float k = G(game::libs::kVectorK);
    if (k > ctx->f[1]) {
        ctx->f[1] = k;
        return 0;
    }
    frame_enter(ctx, 16);
    game::call(ctx, game::libs::kSqrt, 0x4aa48u);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_project__4a53c),         GAME_ROW(FN_unproject__4a620), GAME_ROW(FN_trans_project__4a6c0),
    GAME_ROW(FN_quick_normalize__4a78c), GAME_ROW(FN_normalize__4a81c), GAME_ROW(FN_makeperp__4a8d8),
    GAME_ROW(FN_safesqrt__4aa2c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
