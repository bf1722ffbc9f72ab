// The game's 3-vector and 3x3-matrix library: componentwise operations, dot
// and cross products, the transform, the two matrix products the car
// simulation uses, transposes and word copies, the offset-and-rotate family
// and the matrix printer. Every product and fused step is taken in the
// grouping the guest routine used, so results have the console's bits;
// copies and transposes move words, never values.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Element (i, j) of the matrix at m.
float el(PPCContext* ctx, uint32_t m, uint32_t i, uint32_t j) { return rd_f32(ctx, m + 12 * i + 4 * j); }
float comp(PPCContext* ctx, uint32_t v, uint32_t c) { return rd_f32(ctx, v + 4 * c); }

// d = a − b, a's component read before b's.
void difference(PPCContext* ctx, uint32_t a, uint32_t b, float d[3]) {
    for (uint32_t c = 0; c < 3; ++c) {
        const float ac = comp(ctx, a, c);
        d[c] = ac - comp(ctx, b, c);
    }
}

// Row i of M dotted with d, the y product rounded first.
float rotate_row(PPCContext* ctx, uint32_t m, uint32_t i, const float d[3]) {
    const float y = el(ctx, m, i, 1) * d[1];
    return ppc_fma_single(d[2], el(ctx, m, i, 2), ppc_fma_single(d[0], el(ctx, m, i, 0), y));
}

// The shared loop of the two matrix products: B read whole first, then each
// row of A read whole before the same row of C is written.
void matrix_product(PPCContext* ctx, bool b_transposed) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], c = ctx->r[5];
    float bm[3][3];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) bm[i][j] = el(ctx, b, i, j);
    for (uint32_t i = 0; i < 3; ++i) {
        const float a0 = el(ctx, a, i, 0), a1 = el(ctx, a, i, 1), a2 = el(ctx, a, i, 2);
        for (uint32_t j = 0; j < 3; ++j) {
            // mulmat takes row j of B (C = A·Bᵀ), transpmulmat column j (C = A·B).
            const float b0 = b_transposed ? bm[j][0] : bm[0][j];
            const float b1 = b_transposed ? bm[j][1] : bm[1][j];
            const float b2 = b_transposed ? bm[j][2] : bm[2][j];
            const float v = ppc_fma_single(b2, a2, ppc_fma_single(b0, a0, a1 * b1));
            wr_f32(ctx, c + 12 * i + 4 * j, v);
        }
    }
}

// The three crosswise exchanges of a transpose, from src into dst.
void exchange_pairs(PPCContext* ctx, uint32_t src, uint32_t dst) {
    static const uint32_t kPairs[3][2] = {{12, 4}, {24, 8}, {28, 20}};
    for (const auto& p : kPairs) {
        const uint32_t lower = rd32(ctx, src + p[0]);
        const uint32_t upper = rd32(ctx, src + p[1]);
        wr32(ctx, dst + p[1], lower);
        wr32(ctx, dst + p[0], upper);
    }
}

constexpr uint32_t kMatsprintFormat = 0x14aa6cu;
constexpr uint32_t kMatsprintFrame = 32;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_fnadd3x1__49aa4(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
    for (uint32_t c = 0; c < 3; ++c) {
        const float ac = comp(ctx, a, c);
        wr_f32(ctx, out + 4 * c, ac + comp(ctx, b, c));
    }
    return 0;
}

uint64_t FN_fnsub3x1__49ad8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
    for (uint32_t c = 0; c < 3; ++c) {
        const float ac = comp(ctx, a, c);
        wr_f32(ctx, out + 4 * c, ac - comp(ctx, b, c));
    }
    return 0;
}

uint64_t FN_fncop3x1__49b0c(PPCContext* ctx) {
    copy_guest_words(ctx, ctx->r[4], ctx->r[3], 12);
    return 0;
}

uint64_t FN_fnscprod3x1__49b28(PPCContext* ctx) {
    const uint32_t v = ctx->r[3], out = ctx->r[4];
    const float s = ctx->f[1];
    for (uint32_t c = 0; c < 3; ++c) wr_f32(ctx, out + 4 * c, comp(ctx, v, c) * s);
    return 0;
}

// f1 = fma(a.z, b.z, fma(a.x, b.x, ⟨a.y·b.y⟩)).
uint64_t FN_fndotp3x1__49b50(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    const float y = comp(ctx, a, 1) * comp(ctx, b, 1);
    const float xy = ppc_fma_single(comp(ctx, a, 0), comp(ctx, b, 0), y);
    ctx->f[1] = ppc_fma_single(comp(ctx, a, 2), comp(ctx, b, 2), xy);
    return 0;
}

// Each component read from memory after the earlier ones were stored, so an
// output that is an input sees its new components.
uint64_t FN_fncrossp3x1__49b78(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t i = (c + 1) % 3, j = (c + 2) % 3;
        const float p = comp(ctx, b, i) * comp(ctx, a, j);
        wr_f32(ctx, out + 4 * c, ppc_fms_single(comp(ctx, a, i), comp(ctx, b, j), p));
    }
    return 0;
}

// out_i = fma(M_i2, v.z, fma(M_i1, v.y, fma(M_i0, v.x, t_i))); v and t read
// again for every row.
uint64_t FN_transform__49bd0(PPCContext* ctx) {
    const uint32_t v = ctx->r[3], out = ctx->r[4], m = ctx->r[5], t = ctx->r[6];
    for (uint32_t i = 0; i < 3; ++i) {
        float acc = comp(ctx, t, i);
        for (uint32_t j = 0; j < 3; ++j) acc = ppc_fma_single(el(ctx, m, i, j), comp(ctx, v, j), acc);
        wr_f32(ctx, out + 4 * i, acc);
    }
    return 0;
}

uint64_t FN_mulmat__49dcc(PPCContext* ctx) {
    matrix_product(ctx, true);
    return 0;
}

uint64_t FN_transpmulmat__49e60(PPCContext* ctx) {
    matrix_product(ctx, false);
    return 0;
}

uint64_t FN_transpmat__49ef4(PPCContext* ctx) {
    const uint32_t src = ctx->r[3], dst = ctx->r[4];
    for (uint32_t k : {0u, 16u, 32u}) wr32(ctx, dst + k, rd32(ctx, src + k));
    exchange_pairs(ctx, src, dst);
    return 0;
}

uint64_t FN_transpmatip__4a0cc(PPCContext* ctx) {
    exchange_pairs(ctx, ctx->r[3], ctx->r[3]);
    return 0;
}

uint64_t FN_fncopymat__4a4f0(PPCContext* ctx) {
    copy_guest_words(ctx, ctx->r[4], ctx->r[3], 36);
    return 0;
}

// out = M·(a − b), d formed once.
uint64_t FN_subtract_rotate__49f40(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], out = ctx->r[4], m = ctx->r[5], b = ctx->r[6];
    float d[3];
    difference(ctx, a, b, d);
    for (uint32_t i = 0; i < 3; ++i) wr_f32(ctx, out + 4 * i, rotate_row(ctx, m, i, d));
    return 0;
}

uint64_t FN_subtract_rotate_x__49fd0(PPCContext* ctx) {
    float d[3];
    difference(ctx, ctx->r[3], ctx->r[5], d);
    ctx->f[1] = rotate_row(ctx, ctx->r[4], 0, d);
    return 0;
}

uint64_t FN_subtract_rotate_y__4a024(PPCContext* ctx) {
    float d[3];
    difference(ctx, ctx->r[3], ctx->r[5], d);
    ctx->f[1] = rotate_row(ctx, ctx->r[4], 1, d);
    return 0;
}

uint64_t FN_subtract_rotate_z__4a078(PPCContext* ctx) {
    float d[3];
    difference(ctx, ctx->r[3], ctx->r[5], d);
    ctx->f[1] = rotate_row(ctx, ctx->r[4], 2, d);
    return 0;
}

// sprintf of the image's format with elements 0..7 in f1..f8 and element
// (2,2) in the first parameter word of the frame; r3 = sprintf's result.
uint64_t FN_matsprint__4a9cc(PPCContext* ctx) {
    const uint32_t m = ctx->r[4];
    frame_enter(ctx, kMatsprintFrame);
    for (uint32_t k = 0; k < 8; ++k) ctx->f[1 + k] = rd_f32(ctx, m + 4 * k);
    wr32(ctx, ctx->r[1] + 8, rd32(ctx, m + 32));
    ctx->r[4] = kMatsprintFormat;
    ctx->cr |= kCrFloatArgs;
    selector_call(ctx, 1, libs::kSprintf, 0x4aa0cu);
    frame_leave(ctx, kMatsprintFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_fnadd3x1__49aa4),          GAME_ROW(FN_fnsub3x1__49ad8),
    GAME_ROW(FN_fncop3x1__49b0c),          GAME_ROW(FN_fnscprod3x1__49b28),
    GAME_ROW(FN_fndotp3x1__49b50),         GAME_ROW(FN_fncrossp3x1__49b78),
    GAME_ROW(FN_transform__49bd0),         GAME_ROW(FN_mulmat__49dcc),
    GAME_ROW(FN_transpmulmat__49e60),      GAME_ROW(FN_transpmat__49ef4),
    GAME_ROW(FN_transpmatip__4a0cc),       GAME_ROW(FN_fncopymat__4a4f0),
    GAME_ROW(FN_subtract_rotate__49f40),   GAME_ROW(FN_subtract_rotate_x__49fd0),
    GAME_ROW(FN_subtract_rotate_y__4a024), GAME_ROW(FN_subtract_rotate_z__4a078),
    GAME_ROW(FN_matsprint__4a9cc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
