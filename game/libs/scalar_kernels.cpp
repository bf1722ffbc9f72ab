// The game's hand-written scalar kernels: sine and cosine by table-driven
// range reduction and short polynomials, the reciprocal square root with
// one or two refinement steps, and the square root with none, one, or two
// and a correction. Argument in f1, result in f1; each leaves its scratch
// values in fixed registers that callers rely on, and nothing else changes.
// The table and constants are the game image's, read on every call.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Sine and cosine table: T0 scale, T1 rounding bias, T2 reduction step,
// T3..T7 the even polynomial, T8..T10 the odd one.
constexpr uint32_t kSinTable = 0x180fb8u;
// Square-root constants, addressed by the kernels as 0x150000 minus an offset.
constexpr uint32_t kSqrtBase = 0x150000u;
constexpr uint32_t kK0 = 0x14ad00u, kZ = 0x14ad04u, kK8 = 0x14ad08u, kK12 = 0x14ad0cu;


// Table entries first .. first + N - 1 as one run of words (the kernels
// read each stretch with no store between).
template <uint32_t N>
void table_run(PPCContext* ctx, uint32_t first, float (&out)[N]) {
    uint32_t w[N];
    rd32_run(ctx, ctx->r[4] + 4 * first, w, N);
    for (uint32_t k = 0; k < N; ++k) out[k] = f32_from_bits(w[k]);
}

// The even polynomial (0x145c74) on r in f1, table at r4.
void even_polynomial(PPCContext* ctx) {
    float* f = ctx->f;
    const float u = f[1] * f[1];
    float t[5];
    table_run(ctx, 3, t);
    f[1] = u;
    f[4] = ppc_fma_single(u, t[0], t[1]);
    f[4] = ppc_fma_single(u, f[4], t[2]);
    f[4] = ppc_fma_single(u, f[4], t[3]);
    f[3] = t[4];
    f[1] = ppc_fma_single(u, f[4], f[3]);
    if (cr_field(ctx->cr, 7) & kCrEq) f[1] = -f[1];
}

// The shared body (0x145c0c): r3 holds the quadrant offset on entry.
void sincos_body(PPCContext* ctx) {
    float* f = ctx->f;
    const float x = f[1];
    ctx->r[4] = kSinTable;
    float t[3];
    table_run(ctx, 0, t);
    f[5] = t[0];
    f[2] = f[5] * x;
    f[6] = t[1];
    f[3] = f[6] + f[2];
    f[5] = t[2];
    const int32_t n = ppc_fctiwz(f[3]);
    f[4] = f32_from_bits(static_cast<uint32_t>(n));
    f[3] = f[3] - f[6];
    // The caller's back-chain word serves as scratch for the integer.
    wr32(ctx, ctx->r[1], static_cast<uint32_t>(n));
    ctx->r[0] = rd32(ctx, ctx->r[1]);
    f[1] = ppc_fnms_single(f[3], f[5], x);
    ctx->r[3] = ctx->r[0] + ctx->r[3];
    ctx->cr = with_cr_field(ctx->cr, 7, ctx->r[3]);
    if (cr_field(ctx->cr, 7) & kCrSo) {
        even_polynomial(ctx);
        return;
    }
    const float r = f[1];
    const float u = r * r;
    f[4] = u;
    float c[3];
    table_run(ctx, 8, c);
    f[2] = ppc_fma_single(u, c[0], c[1]);
    f[3] = c[2];
    f[2] = ppc_fma_single(f[2], u, f[3]);
    f[2] = u * f[2];
    f[1] = ppc_fma_single(f[2], r, r);
    if (cr_field(ctx->cr, 7) & kCrEq) f[1] = -f[1];
}

// The unordered comparison of Z with x into CR0; true when they are equal
// (the square-root entries then return x unchanged).
bool compare_with_z(PPCContext* ctx) {
    ctx->r[3] = kSqrtBase;
    const float z = rd_f32(ctx, kZ);
    const float x = ctx->f[1];
    ctx->f[0] = z;
    const uint32_t bits = fcmp_bits(z, x);
    ctx->cr = with_cr_field(ctx->cr, 0, bits);
    return bits == kCrEq;
}

// One Newton-Raphson step y·(K0 − x·y²)·K8, leaving f5 and f4 as the
// kernels do; returns the refined value.
float refine(PPCContext* ctx, float x, float y) {
    float* f = ctx->f;
    f[5] = ppc_fnms_single(x, y * y, f[6]);
    f[4] = f[5] * y;
    return f[4] * f[7];
}

void load_k0_k8(PPCContext* ctx) {
    ctx->f[6] = rd_f32(ctx, kK0);
    ctx->f[7] = rd_f32(ctx, kK8);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_gap_45c00__45c00(PPCContext* ctx) {
    ctx->r[3] = 0;
    sincos_body(ctx);
    return 0;
}

uint64_t FN_gap_45c08__45c08(PPCContext* ctx) {
    ctx->r[3] = 1;
    sincos_body(ctx);
    return 0;
}

uint64_t FN_gap_45c0c__45c0c(PPCContext* ctx) {
    sincos_body(ctx);
    return 0;
}

uint64_t FN_gap_45c74__45c74(PPCContext* ctx) {
    even_polynomial(ctx);
    return 0;
}

// Reciprocal square root, one step.
uint64_t FN_gap_4abe8__4abe8(PPCContext* ctx) {
    ctx->r[3] = kSqrtBase;
    const float x = ctx->f[1];
    const float y0 = ppc_rsqrte(x);
    ctx->f[4] = y0;
    load_k0_k8(ctx);
    ctx->f[1] = refine(ctx, x, y0);
    return 0;
}

// Reciprocal square root, two steps.
uint64_t FN_gap_4ac10__4ac10(PPCContext* ctx) {
    ctx->r[3] = kSqrtBase;
    const float x = ctx->f[1];
    const float y0 = ppc_rsqrte(x);
    ctx->f[4] = y0;
    load_k0_k8(ctx);
    const float y1 = refine(ctx, x, y0);
    ctx->f[1] = refine(ctx, x, y1);
    return 0;
}

// Square root from the estimate alone.
uint64_t FN_gap_4ac48__4ac48(PPCContext* ctx) {
    if (compare_with_z(ctx)) return 0;
    const float x = ctx->f[1];
    ctx->f[4] = ppc_rsqrte(x);
    ctx->f[1] = x * ctx->f[4];
    return 0;
}

// Square root with one step.
uint64_t FN_gap_4ac64__4ac64(PPCContext* ctx) {
    if (compare_with_z(ctx)) return 0;
    const float x = ctx->f[1];
    const float y0 = ppc_rsqrte(x);
    ctx->f[4] = y0;
    load_k0_k8(ctx);
    ctx->f[4] = refine(ctx, x, y0);
    ctx->f[1] = x * ctx->f[4];
    return 0;
}

// Square root with two steps and a final correction.
uint64_t FN_gap_4aca0__4aca0(PPCContext* ctx) {
    if (compare_with_z(ctx)) return 0;
    float* f = ctx->f;
    const float x = f[1];
    const float y0 = ppc_rsqrte(x);
    f[4] = y0;
    load_k0_k8(ctx);
    const float y1 = refine(ctx, x, y0);
    f[4] = y1;
    f[5] = ppc_fnms_single(x, y1 * y1, f[6]);
    f[4] = f[5] * y1;
    f[3] = rd_f32(ctx, kK12);
    const float y2 = f[4] * f[7];
    const float s = x * y2;
    f[5] = s;
    const float t = ppc_fnms_single(y2, s, f[3]);
    f[4] = t * s;
    f[1] = ppc_fma_single(f[7], f[4], s);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_gap_45c00__45c00), GAME_ROW(FN_gap_45c08__45c08), GAME_ROW(FN_gap_45c0c__45c0c),
    GAME_ROW(FN_gap_45c74__45c74), GAME_ROW(FN_gap_4abe8__4abe8), GAME_ROW(FN_gap_4ac10__4ac10),
    GAME_ROW(FN_gap_4ac48__4ac48), GAME_ROW(FN_gap_4ac64__4ac64), GAME_ROW(FN_gap_4aca0__4aca0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
