// M_PreLight: bakes the lighting of dynamically lit pods into their vertex
// data once, when a model is loaded, so that they draw as pre-lit pods.
// Per pod it builds the light chain as the pod loop does (closed by the
// pass's own continuation), transforms the source pod's vertices two at a
// time as the pre-lit vertex pass does, starts both accumulators at the
// ambient colour and runs the chain; the continuation stores the lit
// colours over the destination pod's normal words and moves on to the next
// pair and the next pod. The two pod lists are walked in step.
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"

namespace tessel::game::merc {
namespace {

constexpr uint32_t kSiteStartAsm = 0x5e56c;  // returns to 0x15e570
constexpr uint32_t kSiteHook = 0x5e590;      // returns to 0x15e594
constexpr uint32_t kSiteLight = 0x5e784;     // returns to 0x15e788
constexpr uint32_t kContinuation = kTextBase + 0x5e8e8;

// The scratch sink of a set-up fragment's command-list words: unused
// words of the pass's assembly frame (the frame keeps CTR at +16, the
// return address at +20, the registers from +80), with a limit the four
// words of a fragment never reach.
constexpr uint32_t kSinkStart = 20, kSinkLimit = 76;

uint32_t g_chain_reports = 0, g_short_reports = 0, g_list_reports = 0;

// Steps 13 to 17: one pair of pod A into the chain.
void prelight_pair(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4];
    float mat[12];
    for (uint32_t i = 0; i < 12; ++i) mat[i] = rd_f32(ctx, mc + kModelToProj + 4 * i);
    const float eps = rd_f32(ctx, mc + kSpecFloor), c = rd_f32(ctx, mc + 56), k = rd_f32(ctx, mc + 72);
    // Positions and normals into f12..f17 and f19..f24 (f18 skipped).
    static constexpr uint8_t kRegs[12] = {12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24};
    for (uint32_t i = 0; i < 12; ++i) {
        ctx->r[19] += 4;
        ctx->f[kRegs[i]] = rd_f32(ctx, ctx->r[19]);
    }
    const PassVertex a = pass_vertex(mat, eps, c, k, ctx->f[12], ctx->f[13], ctx->f[14]);
    const PassVertex b = pass_vertex(mat, eps, c, k, ctx->f[19], ctx->f[20], ctx->f[21]);
    ctx->f[18] = a.z, ctx->f[25] = b.z;
    ctx->f[2] = a.x, ctx->f[11] = b.x, ctx->f[9] = b.y;
    ctx->f[1] = a.w, ctx->f[10] = b.w, ctx->f[29] = b.sy;
    for (uint32_t i = 0; i < 6; ++i) ctx->f[3 + i] = mat[3 + i];
    const uint32_t acc_a[3] = {26, 27, 28}, acc_b[3] = {30, 31, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        ctx->f[acc_a[i]] = rd_f32(ctx, mc + kMaterial + 4 * i);
        ctx->f[acc_b[i]] = ctx->f[acc_a[i]];
    }
    ctx->lr = ctx->r[12];
    ctx->r[13] = mc + kChain;
    recomp_tail_call(ctx, ctx->r[12]);
}

// Step 10: the chain from pod A's light list, each light's set-up fragment
// called with r6/r7 on the scratch sink (pod B's next pod and pod A's
// geometry are restored after it).
void prelight_chain(PPCContext* ctx, uint32_t mc) {
    ctx->r[12] -= 4;
    ctx->r[14] = mc + kChainCursor;
    for (uint32_t read = 0;; ++read) {
        ctx->r[17] = rd32(ctx, ctx->r[12] + 4);
        ctx->r[16] = rd32(ctx, ctx->r[12] + 8);
        ctx->r[12] += 8;
        ctx->r[18] = ctx->r[17] - 4;
        ctx->xer = (ctx->xer & ~0x20000000u) | (ctx->r[17] >= 4 ? 0x20000000u : 0);
        ctx->lr = ctx->r[18];
        set_cr0_signed(ctx, static_cast<int32_t>(ctx->r[18]));
        if (static_cast<int32_t>(ctx->r[18]) <= 0) return;
        if (read == kMaxLights) {
            report(g_list_reports, "pre-light pod %#x: light list has no end, chain closed", ctx->r[9]);
            return;
        }
        if (ctx->r[14] + 8 >= mc + kChainEnd) {
            report(g_chain_reports, "pre-light pod %#x: light chain full, light %#x dropped", ctx->r[9], ctx->r[17]);
            continue;
        }
        put_chain_word(ctx, ctx->r[17]);
        const uint32_t r6 = ctx->r[6], r7 = ctx->r[7];
        ctx->r[6] = ctx->r[1] + kSinkStart;
        ctx->r[7] = ctx->r[1] + kSinkLimit;
        game::call(ctx, ctx->r[18], kSiteLight);
        ctx->r[6] = r6;
        ctx->r[7] = r7;
    }
}

// Steps 3 to 17 for pods A (r9) and B (r10), and on to the next pods for a
// pod too short to light.
void prelight_pod(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4];
    for (;;) {
        const uint32_t a = ctx->r[9], b = ctx->r[10];
        ctx->r[17] = rd32(ctx, a + kPodFlags);
        ctx->r[5] = rd32(ctx, a + kPodNext);
        ctx->r[6] = rd32(ctx, b + kPodNext);
        ctx->cr = ctx->r[17];
        if (ctx->cr & kFlagCallFirst) {
            ctx->r[18] = rd32(ctx, rd32(ctx, a + kPodCallback));
            ctx->ctr = ctx->r[18];
            game::call(ctx, ctx->r[18], kSiteHook);
        }
        ctx->r[7] = rd32(ctx, a + kPodGeometry);
        ctx->r[8] = rd32(ctx, b + kPodGeometry);
        ctx->r[11] = rd32(ctx, a + kPodMatrix);
        ctx->r[12] = rd32(ctx, a + kPodLights);
        ctx->r[13] = rd32(ctx, a + kPodMaterial);
        model_to_projection(ctx, mc, ctx->r[11]);
        per_pod_words(ctx, mc, ctx->r[11], ctx->r[13]);
        ctx->r[13] += 40;  // the material copy ends on the block's last word
        prelight_chain(ctx, mc);
        put_chain_word(ctx, kContinuation);
        ctx->r[12] = rd32(ctx, mc + kChain);
        ctx->r[19] = rd32(ctx, ctx->r[7] + 24) - 4;
        ctx->r[20] = rd32(ctx, ctx->r[8] + 24);
        const uint32_t count = rd16(ctx, ctx->r[7] + 32);
        ctx->r[21] = 32;
        ctx->r[22] = count >> 1;
        ctx->ctr = ctx->r[22];
        if (ctx->ctr != 0) {
            prelight_pair(ctx);
            return;
        }
        // Fewer than two vertices: the pod is left as it is.
        report(g_short_reports, "pre-light pod %#x: %u vertices, pod left unlit", a, count);
        ctx->r[9] = ctx->r[5];
        ctx->r[10] = ctx->r[6];
        if (ctx->r[9] == 0) {
            recomp_tail_call(ctx, kEndAsm);
            return;
        }
    }
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {

// M_PreLight(source pods, destination pods, context).
uint64_t FN_M_PreLight__5e568(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    game::call(ctx, kStartAsm, kSiteStartAsm);
    ctx->r[9] = ctx->r[3];
    ctx->r[10] = ctx->r[4];
    ctx->r[4] = ctx->r[5];
    set_cr0_signed(ctx, static_cast<int32_t>(ctx->r[3]));
    if (ctx->r[3] == 0) {
        recomp_tail_call(ctx, kEndAsm);
        return 0;
    }
    prelight_pod(ctx);
    return 0;
}

// The chain's last link: the pair's lit colours, limited to the ceiling as
// the lit light returns limit them, over pod B's normal words (the fourth
// colour word is left alone); then the next pair, the next pods, or the end.
uint64_t FN_gap_5e8e8__5e8e8(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4], pair = ctx->r[20];
    const float ceiling = rd_f32(ctx, mc + kColourCeiling);
    const uint32_t acc_a[3] = {26, 27, 28}, acc_b[3] = {30, 31, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        wr_f32(ctx, pair + 12 + 4 * i, fsel(ctx->f[acc_a[i]] - ceiling, ceiling, ctx->f[acc_a[i]]));
        wr_f32(ctx, pair + 36 + 4 * i, fsel(ctx->f[acc_b[i]] - ceiling, ceiling, ctx->f[acc_b[i]]));
    }
    ctx->r[20] += 48;
    ctx->r[22] -= 1;
    ctx->ctr = ctx->r[22];
    if (ctx->ctr != 0) {
        prelight_pair(ctx);
        return 0;
    }
    ctx->r[9] = ctx->r[5];
    ctx->r[10] = ctx->r[6];
    if (ctx->r[9] == 0) {
        recomp_tail_call(ctx, kEndAsm);
        return 0;
    }
    prelight_pod(ctx);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_PreLight__5e568),
    GAME_ROW(FN_gap_5e8e8__5e8e8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
