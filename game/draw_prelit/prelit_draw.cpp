// The pre-lit draw entries: the vertex pass of the pre-lit materials. Per
// pair it transforms two vertices (position and three baked colour words)
// with the pod's model-to-projection matrix, writes their screen position
// and w (and, when the pod straddles the view, their view-space position
// and clip code) into the scratch records, loads the baked colour words as
// the chain's accumulators and branches into the light chain, whose last
// routine is the partner light return. The colour words travel as bit
// patterns: nothing computes with them here.
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"

namespace tessel::game::merc {
namespace {

uint32_t g_short_reports = 0;

constexpr uint32_t kFourthColour = 192;
// Record sizes: 44 bytes, the translucent member's 48 (the trans term at +44).
constexpr uint32_t kRecord = 44, kTransRecord = 48;

// Steps 3 (or 4, with m00 already in f0) to 11 of one pair, into records
// of `stride` bytes.
void prelit_pair(PPCContext* ctx, bool load_m00, uint32_t stride) {
    const uint32_t mc = ctx->r[4];
    // The transform into f0..f11: register 3 x row + column holds the word
    // at +324 + 12 x row + 4 x column (f0 m00, f1 m01, ..., f9..f11 t).
    for (uint32_t reg = load_m00 ? 0 : 1; reg < 12; ++reg) ctx->f[reg] = rd_f32(ctx, mc + kModelToProj + 4 * reg);
    float mat[12];
    for (uint32_t i = 0; i < 12; ++i) mat[i] = ctx->f[i];
    const float eps = rd_f32(ctx, mc + kSpecFloor), k = rd_f32(ctx, mc + 56), s = rd_f32(ctx, mc + 72);
    const uint32_t v = ctx->r[10], rec = ctx->r[11];
    float xp[2], yp[2], zp[2], xs[2], ys[2];
    for (uint32_t i = 0; i < 2; ++i) {
        const PassVertex p = pass_vertex(mat, eps, k, s, rd_f32(ctx, v + 24 * i), rd_f32(ctx, v + 24 * i + 4),
                                         rd_f32(ctx, v + 24 * i + 8));
        xp[i] = p.x, yp[i] = p.y, zp[i] = p.z, xs[i] = p.sx, ys[i] = p.sy;
        const uint32_t out = rec - 2 * stride + stride * i;
        wr_f32(ctx, out, p.sx);
        wr_f32(ctx, out + 4, p.sy);
        wr_f32(ctx, out + 8, p.w);
    }
    ctx->f[18] = zp[0];
    ctx->f[25] = zp[1];
    if (ctx->cr & 0x2) {
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t out = rec - 2 * stride + stride * i;
            wr_f32(ctx, out + 28, xp[i]);
            wr_f32(ctx, out + 32, yp[i]);
            wr_f32(ctx, out + 36, zp[i]);
        }
        ctx->r[17] = pass_clip_code(ctx, mc, xs[0], ys[0], zp[0]);
        ctx->r[18] = pass_clip_code(ctx, mc, xs[1], ys[1], zp[1]);
        ctx->r[16] = kClipMask;
        wr32(ctx, rec - 2 * stride + 40, ctx->r[17]);
        wr32(ctx, rec - stride + 40, ctx->r[18]);
    }
    const uint32_t colours_a[3] = {26, 27, 28}, colours_b[3] = {30, 31, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        ctx->f[colours_a[i]] = rd_f32(ctx, v + 12 + 4 * i);
        ctx->f[colours_b[i]] = rd_f32(ctx, v + 36 + 4 * i);
    }
    ctx->f[29] = rd_f32(ctx, mc + kFourthColour);
    ctx->f[1] = ctx->f[29];
    if (stride == kTransRecord) {
        // The translucent member's trans terms start at the full value.
        ctx->f[2] = rd_f32(ctx, mc + kColourCeiling);
        ctx->f[4] = ctx->f[2];
    }
    ctx->r[10] += 48;
    ctx->r[21] = 64;
    ctx->lr = ctx->r[12];
    ctx->r[13] = mc + kChain;
    recomp_tail_call(ctx, ctx->r[12]);
}

void prelit_entry(PPCContext* ctx, uint32_t stride) {
    const uint32_t mc = ctx->r[4], geo = ctx->r[8], pod = ctx->r[10];
    ctx->r[3] = ctx->lr;
    wr32(ctx, mc + kPodReturn, ctx->lr);
    ctx->r[12] = rd32(ctx, mc + kChain);
    ctx->r[10] = rd32(ctx, geo + 24);
    ctx->r[19] = 32;
    ctx->r[21] = rd16(ctx, geo + 32) >> 1;
    ctx->ctr = ctx->r[21];
    ctx->r[11] = ctx->r[9] + 2 * stride;
    if (pairs_in_buffer(ctx, stride, pod) == 0) {
        // Fewer than two vertices (or no room for one pair): no pair, and
        // the light return's count would run down from zero.
        report(g_short_reports, "pre-lit pod %#x: %u vertices, pod skipped", pod, rd16(ctx, geo + 32));
        return;
    }
    prelit_pair(ctx, true, stride);
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel::game::merc;

extern "C" {
// M_DrawPreLit, M_DrawPreLitTex, M_DrawPreLitTex_offset and M_DrawPreLit_offset
// are the same code 0x1000 apart: the entry, the loop head (+0x24) and the
// loop head past its load of m00 (+0x28).
uint64_t FN_M_DrawPreLit__59568(PPCContext* ctx) { prelit_entry(ctx, kRecord); return 0; }
uint64_t FN_gap_5958c__5958c(PPCContext* ctx) { prelit_pair(ctx, true, kRecord); return 0; }
uint64_t FN_gap_59590__59590(PPCContext* ctx) { prelit_pair(ctx, false, kRecord); return 0; }
uint64_t FN_M_DrawPreLitTex__5a568(PPCContext* ctx) { prelit_entry(ctx, kRecord); return 0; }
uint64_t FN_gap_5a58c__5a58c(PPCContext* ctx) { prelit_pair(ctx, true, kRecord); return 0; }
uint64_t FN_gap_5a590__5a590(PPCContext* ctx) { prelit_pair(ctx, false, kRecord); return 0; }
uint64_t FN_M_DrawPreLitTex_offset__5b568(PPCContext* ctx) { prelit_entry(ctx, kRecord); return 0; }
uint64_t FN_gap_5b58c__5b58c(PPCContext* ctx) { prelit_pair(ctx, true, kRecord); return 0; }
uint64_t FN_gap_5b590__5b590(PPCContext* ctx) { prelit_pair(ctx, false, kRecord); return 0; }
// M_DrawPreLitTrans: the same passes into 48-byte records, with the trans
// terms loaded for the chain.
uint64_t FN_M_DrawPreLitTrans__5c568(PPCContext* ctx) { prelit_entry(ctx, kTransRecord); return 0; }
uint64_t FN_gap_5c58c__5c58c(PPCContext* ctx) { prelit_pair(ctx, true, kTransRecord); return 0; }
uint64_t FN_gap_5c590__5c590(PPCContext* ctx) { prelit_pair(ctx, false, kTransRecord); return 0; }
uint64_t FN_M_DrawPreLit_offset__5d568(PPCContext* ctx) { prelit_entry(ctx, kRecord); return 0; }
uint64_t FN_gap_5d58c__5d58c(PPCContext* ctx) { prelit_pair(ctx, true, kRecord); return 0; }
uint64_t FN_gap_5d590__5d590(PPCContext* ctx) { prelit_pair(ctx, false, kRecord); return 0; }
}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_DrawPreLit__59568),           GAME_ROW(FN_gap_5958c__5958c), GAME_ROW(FN_gap_59590__59590),
    GAME_ROW(FN_M_DrawPreLitTex__5a568),        GAME_ROW(FN_gap_5a58c__5a58c), GAME_ROW(FN_gap_5a590__5a590),
    GAME_ROW(FN_M_DrawPreLitTex_offset__5b568), GAME_ROW(FN_gap_5b58c__5b58c), GAME_ROW(FN_gap_5b590__5b590),
    GAME_ROW(FN_M_DrawPreLitTrans__5c568),      GAME_ROW(FN_gap_5c58c__5c58c), GAME_ROW(FN_gap_5c590__5c590),
    GAME_ROW(FN_M_DrawPreLit_offset__5d568),    GAME_ROW(FN_gap_5d58c__5d58c), GAME_ROW(FN_gap_5d590__5d590),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
