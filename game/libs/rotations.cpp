// The rotation half of the vector and matrix library: a matrix turned about
// one axis by a sine and cosine, from the left (rows combined) or from the
// right (columns combined); three axis rotations from three angles; the sine
// and cosine of one angle; and three angles read back out of a matrix. The
// cosine product is always the fused one, the sine product rounded first.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

constexpr uint32_t kFrame = 48;

// Which elements one member combines: for k = 0..2 the element that adds
// ⟨s·partner⟩ and the one that subtracts it, as byte offsets.
struct AxisPair {
    bool columns;  // pairs of columns (right multiply) rather than rows
    uint32_t adds, subtracts;  // row or column index
};
constexpr AxisPair kX = {false, 1, 2}, kY = {false, 2, 0}, kZ = {false, 0, 1};
constexpr AxisPair kWx = {true, 2, 1}, kWy = {true, 0, 2}, kWz = {true, 1, 0};

uint32_t offset(const AxisPair& p, uint32_t line, uint32_t k) { return p.columns ? 12 * k + 4 * line : 12 * line + 4 * k; }

void rotate(PPCContext* ctx, uint32_t m, float s, float c, const AxisPair& p) {
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t add_at = m + offset(p, p.adds, k), sub_at = m + offset(p, p.subtracts, k);
        const float q = rd_f32(ctx, add_at), r = rd_f32(ctx, sub_at);
        const float added = ppc_fma_single(q, c, s * r);
        const float subtracted = ppc_fms_single(r, c, s * q);
        wr_f32(ctx, sub_at, subtracted);
        wr_f32(ctx, add_at, added);
    }
}

uint64_t rotation(PPCContext* ctx, const AxisPair& p) {
    rotate(ctx, ctx->r[3], ctx->f[1], ctx->f[2], p);
    return 0;
}

// An angle read back: K without a call when both elements equal K, else
// atan2f(y, x).
void read_angle(PPCContext* ctx, uint32_t y_at, uint32_t x_at, uint32_t site) {
    const uint32_t m = ctx->r[3];
    const float y = rd_f32(ctx, m + y_at), x = rd_f32(ctx, m + x_at);
    const float k = G(game::libs::kVectorK);
    if (y == k && x == k) {
        ctx->f[1] = k;
        return;
    }
    frame_enter(ctx, 16);
    ctx->f[1] = y;
    ctx->f[2] = x;
    game::call(ctx, game::libs::kAtan2f, site);
    frame_leave(ctx, 16);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_xrot__4a164(PPCContext* ctx) { return rotation(ctx, kX); }
uint64_t FN_yrot__4a22c(PPCContext* ctx) { return rotation(ctx, kY); }
uint64_t FN_zrot__4a384(PPCContext* ctx) { return rotation(ctx, kZ); }
uint64_t FN_wxrot__4a100(PPCContext* ctx) { return rotation(ctx, kWx); }
uint64_t FN_wyrot__4a1c8(PPCContext* ctx) { return rotation(ctx, kWy); }
uint64_t FN_wzrot__4a290(PPCContext* ctx) { return rotation(ctx, kWz); }

// M ← R_z·R_y·R_x·M, x applied first; sine before cosine for each angle.
uint64_t FN_xyzrot__49c58(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const float angles[3] = {ctx->f[1], ctx->f[2], ctx->f[3]};
    const AxisPair* axes[3] = {&kX, &kY, &kZ};
    frame_enter(ctx, kFrame);
    for (uint32_t i = 0; i < 3; ++i) {
        const float s = float_routine(ctx, game::libs::kSin, 0x49c80u + 0x20 * i, {angles[i]});
        const float c = float_routine(ctx, game::libs::kCos, 0x49c88u + 0x20 * i, {angles[i]});
        rotate(ctx, m, s, c, *axes[i]);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// M ← M·R_x·R_y·R_z through calls of the three right-multiplying members;
// cosine before sine for each angle.
uint64_t FN_wxyzrot__4a2f4(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const float angles[3] = {ctx->f[1], ctx->f[2], ctx->f[3]};
    const uint32_t members[3] = {game::libs::kWxrot, game::libs::kWyrot, game::libs::kWzrot};
    frame_enter(ctx, kFrame);
    for (uint32_t i = 0; i < 3; ++i) {
        const float c = float_routine(ctx, game::libs::kCos, 0x4a31cu + 0x20 * i, {angles[i]});
        const float s = float_routine(ctx, game::libs::kSin, 0x4a324u + 0x20 * i, {angles[i]});
        ctx->r[3] = m;
        ctx->f[1] = s;
        ctx->f[2] = c;
        game::call(ctx, members[i], 0x4a330u + 0x20 * i);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Stores the sine at r3, then the cosine at r4; f1 holds the cosine.
uint64_t FN_sincos__4a734(PPCContext* ctx) {
    const uint32_t sine_at = ctx->r[3], cosine_at = ctx->r[4];
    const float angle = ctx->f[1];
    frame_enter(ctx, 32);
    wr_f32(ctx, sine_at, float_routine(ctx, game::libs::kSin, 0x4a754u, {angle}));
    wr_f32(ctx, cosine_at, float_routine(ctx, game::libs::kCos, 0x4a764u, {angle}));
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_getxangxz__4a3e8(PPCContext* ctx) {
    read_angle(ctx, 4, 16, 0x4a420u);
    return 0;
}

uint64_t FN_getzangxz__4a440(PPCContext* ctx) {
    read_angle(ctx, 28, 16, 0x4a478u);
    return 0;
}

uint64_t FN_getzangyz__4a498(PPCContext* ctx) {
    read_angle(ctx, 24, 32, 0x4a4d0u);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_xrot__4a164),      GAME_ROW(FN_yrot__4a22c),      GAME_ROW(FN_zrot__4a384),
    GAME_ROW(FN_wxrot__4a100),     GAME_ROW(FN_wyrot__4a1c8),     GAME_ROW(FN_wzrot__4a290),
    GAME_ROW(FN_xyzrot__49c58),    GAME_ROW(FN_wxyzrot__4a2f4),   GAME_ROW(FN_sincos__4a734),
    GAME_ROW(FN_getxangxz__4a3e8), GAME_ROW(FN_getzangxz__4a440), GAME_ROW(FN_getzangyz__4a498),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
