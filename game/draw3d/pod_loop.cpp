// The pod loop: the assembly walk that turns a linked list of pods into
// command-list words. Per pod it runs the material set-up routine, the
// optional callback and the texture load, forms the model-to-projection
// matrix, rejects the pod when its box lies wholly outside one clip plane,
// prepares the per-pod words the draw and light routines read, builds the
// light chain from the pod's light list and calls the draw routine the
// set-up chose. The loop's test and body hand over by tail transfers, so
// a list of any length runs in constant host stack.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

// Return points of the loop's calls, as the call sites before them.
constexpr uint32_t kSiteSetup = 0x51464;          // returns to 0x151468
constexpr uint32_t kSiteCallbackFirst = 0x51468;  // returns to 0x15146c
constexpr uint32_t kSiteTexture = 0x51484;        // returns to 0x151488
constexpr uint32_t kSiteLight = 0x517ac;          // returns to 0x1517b0
constexpr uint32_t kSiteDraw = 0x517d4;           // returns to 0x1517d8
constexpr uint32_t kSiteCallbackAfter = 0x517d8;  // returns to 0x1517dc
constexpr uint32_t kSiteDrawPodStart = 0x51410;
constexpr uint32_t kSiteTextureFlush = 0x5fd7c;   // returns to 0x15fd80
constexpr uint32_t kSiteNoUpdateFlush = 0x5fdfc;  // returns to 0x15fe00
constexpr uint32_t kSetupBranch = kTextBase + 0x51390;

// Condition-register images of the bounds test: the LT bits of cr0..cr5
// (a corner outside that plane) and cr3.lt (a corner nearer than N).
constexpr uint32_t kOutsideBits = 0x88888800u;
constexpr uint32_t kNearerBit = 0x80000u;

uint32_t g_case_reports = 0, g_snippet_reports = 0, g_chain_reports = 0, g_list_reports = 0;

// The bounds test's compare (0x1513c4): cr0..cr5 from the corner in
// f24..f26; cr6 and cr7 do not change.
void bounds_compare(PPCContext* ctx) {
    const float x = ctx->f[24], y = ctx->f[25], z = ctx->f[26];
    const float l = ctx->f[27], n = ctx->f[28], far = ctx->f[29];
    const float right = ppc_fnms_single(ctx->f[19], z, x);
    ctx->f[30] = ppc_fnms_single(ctx->f[20], z, y);
    uint32_t cr = ctx->cr;
    cr = with_cr_field(cr, 0, fcmp_bits(x, l));
    cr = with_cr_field(cr, 1, fcmp_bits(y, l));
    cr = with_cr_field(cr, 2, fcmp_bits(l, right));
    cr = with_cr_field(cr, 3, fcmp_bits(z, n));
    cr = with_cr_field(cr, 4, fcmp_bits(far, z));
    cr = with_cr_field(cr, 5, fcmp_bits(l, ctx->f[30]));
    ctx->cr = cr;
}

// Accumulate (0x1513b8): AND and OR of the corners' images, then compare
// the current corner.
void bounds_accumulate(PPCContext* ctx) {
    ctx->r[20] &= ctx->cr;
    ctx->r[21] |= ctx->cr;
    bounds_compare(ctx);
}

// Step (0x1513a8): one edge along row 0 of M by f21, which then flips.
void bounds_step(PPCContext* ctx) {
    ctx->f[24] = ppc_fma_single(ctx->f[21], ctx->f[0], ctx->f[24]);
    ctx->f[25] = ppc_fma_single(ctx->f[21], ctx->f[1], ctx->f[25]);
    ctx->f[26] = ppc_fma_single(ctx->f[21], ctx->f[2], ctx->f[26]);
    ctx->f[21] = -ctx->f[21];
    bounds_accumulate(ctx);
}

// Adds (or, negated, subtracts) e times row `row` of M to the corner.
void bounds_edge(PPCContext* ctx, float e, uint32_t row, bool subtract) {
    for (uint32_t k = 0; k < 3; ++k) {
        float& v = ctx->f[24 + k];
        const float m = ctx->f[3 * row + k];
        v = subtract ? ppc_fnms_single(e, m, v) : ppc_fma_single(e, m, v);
    }
    bounds_accumulate(ctx);
}

// The bounds test of the pod's box against the six planes, with M in
// f0..f11. Returns true when every corner lies outside one plane; else
// leaves the condition register with the clip and near-plane results.
bool bounds_test(PPCContext* ctx, uint32_t mc, uint32_t geometry) {
    float c[3], e[3];
    for (uint32_t k = 0; k < 3; ++k) {
        c[k] = rd_f32(ctx, geometry + 4 * k);
        e[k] = rd_f32(ctx, geometry + 12 + 4 * k);
    }
    ctx->f[27] = rd_f32(ctx, mc + kClipLow);
    ctx->f[28] = rd_f32(ctx, mc + kNear);
    ctx->f[29] = rd_f32(ctx, mc + kFar);
    ctx->f[19] = rd_f32(ctx, mc + kWidth);
    ctx->f[20] = rd_f32(ctx, mc + kHeight);
    for (uint32_t k = 0; k < 3; ++k)
        ctx->f[24 + k] = ppc_fma_single(
            c[2], ctx->f[6 + k], ppc_fma_single(c[1], ctx->f[3 + k], ppc_fma_single(c[0], ctx->f[k], ctx->f[9 + k])));
    ctx->r[19] = ctx->cr;
    ctx->r[20] = 0xffffffffu;
    ctx->r[21] = 0;
    ctx->f[21] = e[0];
    bounds_compare(ctx);
    bounds_step(ctx);
    bounds_edge(ctx, e[1], 1, false);
    bounds_step(ctx);
    bounds_edge(ctx, e[2], 2, false);
    bounds_step(ctx);
    bounds_edge(ctx, e[1], 1, true);
    bounds_step(ctx);
    ctx->r[17] = ctx->cr;
    ctx->r[20] &= ctx->r[17] & kOutsideBits;
    ctx->r[21] |= ctx->r[17];
    if (ctx->r[20] != 0) return true;

    uint32_t cr = ctx->r[19];
    const bool near_kept = (cr_field(cr, 5) & kCrSo) && (ctx->r[21] & kNearerBit);
    cr = with_cr_field(cr, 5, (cr_field(cr, 5) & ~kCrSo) | (near_kept ? kCrSo : 0));
    uint32_t cr7 = cr_field(cr, 7);
    if (near_kept) cr7 |= kCrLt;
    cr7 = (cr7 & ~kCrEq) | ((ctx->r[21] & kOutsideBits) ? kCrEq : 0);
    ctx->cr = with_cr_field(cr, 7, cr7);
    set_cr0_signed(ctx, static_cast<int32_t>(ctx->r[21] & kOutsideBits));
    return false;
}

}  // namespace

// M = P x W in f0..f11 from W (the context's world-to-projection matrix)
// and the pod's matrix P, whose rows stay in f12..f20.
void model_to_projection(PPCContext* ctx, uint32_t mc, uint32_t pod_matrix) {
    float w[12], p[12];
    for (uint32_t i = 0; i < 12; ++i) {
        w[i] = rd_f32(ctx, mc + kWorldToProj + 4 * i);
        p[i] = rd_f32(ctx, pod_matrix + 4 * i);
    }
    for (uint32_t i = 0; i < 9; ++i) ctx->f[12 + i] = p[i];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j)
            ctx->f[3 * i + j] =
                ppc_fma_single(p[3 * i + 2], w[6 + j], ppc_fma_single(p[3 * i + 1], w[3 + j], p[3 * i] * w[j]));
    for (uint32_t j = 0; j < 3; ++j)
        ctx->f[9 + j] =
            ppc_fma_single(p[11], w[6 + j], ppc_fma_single(p[10], w[3 + j], ppc_fma_single(p[9], w[j], w[9 + j])));
}

// Steps 9 to 13 of a pod: M stored for drawing, the negated rows times
// translation, the eye in model space, the material words and the
// specular exponent.
void per_pod_words(PPCContext* ctx, uint32_t mc, uint32_t pod_matrix, uint32_t material) {
    for (uint32_t i = 0; i < 12; ++i) wr_f32(ctx, mc + kModelToProj + 4 * i, ctx->f[i]);
    for (uint32_t k = 0; k < 3; ++k) ctx->f[21 + k] = rd_f32(ctx, pod_matrix + 36 + 4 * k);
    ctx->f[19] = rd_f32(ctx, pod_matrix + 28);
    ctx->f[20] = rd_f32(ctx, pod_matrix + 32);
    for (uint32_t i = 0; i < 3; ++i) {
        const float* row = &ctx->f[12 + 3 * i];
        ctx->f[24 + i] =
            ppc_fnma_single(ctx->f[23], row[2], ppc_fma_single(ctx->f[22], row[1], ctx->f[21] * row[0]));
    }
    for (uint32_t k = 0; k < 3; ++k) ctx->f[9 + k] = rd_f32(ctx, mc + kEyeWorld + 4 * k);
    for (uint32_t i = 0; i < 3; ++i) {
        const float* row = &ctx->f[12 + 3 * i];
        ctx->f[i] = ppc_fma_single(ctx->f[11], row[2],
                                   ppc_fma_single(ctx->f[10], row[1], ppc_fma_single(ctx->f[9], row[0], ctx->f[24 + i])));
        wr_f32(ctx, mc + kEyeModel + 4 * i, ctx->f[i]);
    }
    for (uint32_t i = 0; i < 11; ++i) wr32(ctx, mc + kMaterial + 4 * i, rd32(ctx, material + 4 * i));
    const float word7 = rd_f32(ctx, mc + kSpecExp), floor = rd_f32(ctx, mc + kSpecFloor);
    const float s = fsel(word7 - floor, word7, floor);
    ctx->f[21] = rd_f32(ctx, mc + kColourCeiling) / s;
    wr_f32(ctx, mc + kSpecExp, ctx->f[21]);
}

namespace {

// Step 14: one record per light of the list, each appended by the light's
// set-up fragment (entered through the branch word before its routine).
// The list ends at an entry whose routine word minus 4 is not positive, or
// after kMaxLights entries when it has no such entry.
void build_chain(PPCContext* ctx, uint32_t mc) {
    ctx->r[14] = mc + kChainCursor;
    for (uint32_t read = 0;; ++read) {
        ctx->r[17] = rd32(ctx, ctx->r[12]);
        ctx->r[16] = rd32(ctx, ctx->r[12] + 4);
        ctx->r[12] += 4;
        if (static_cast<int32_t>(ctx->r[17] - 4) <= 0) break;
        if (read == kMaxLights) {
            report(g_list_reports, "pod %#x: light list has no end, chain closed", ctx->r[10]);
            break;
        }
        // The record's routine word and the closing word must stay below
        // the clipper's work areas.
        if (ctx->r[14] + 8 >= mc + kChainEnd) {
            report(g_chain_reports, "pod %#x: light chain full, light %#x dropped", ctx->r[10], ctx->r[17]);
            ctx->r[12] += 4;
            continue;
        }
        put_chain_word(ctx, ctx->r[17]);
        game::call(ctx, ctx->r[17] - 4, kSiteLight);
        ctx->r[12] += 4;
    }
}

// Steps 2 onwards of the body: one pod (r10), whose flags are in CR.
void pod_from_setup(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4], pod = ctx->r[10];
    if (!(ctx->cr & kFlagNoSetup)) {
        const uint32_t setup = rd32(ctx, pod + kPodSetup);
        if (setup < kTextBase) {
            // A case number the binding left in place: nothing to call.
            report(g_case_reports, "pod %#x: set-up word %#x is no routine, pod skipped", pod, setup);
            recomp_tail_call(ctx, kLoopTest);
            return;
        }
        game::call(ctx, kSetupDispatch, kSiteSetup);
    }
    if (ctx->cr & kFlagCallFirst) game::call(ctx, kCallbackDispatch, kSiteCallbackFirst);
    if (!(ctx->cr & kFlagNoTexture)) {
        ctx->r[3] = rd32(ctx, pod + kPodTexture);
        set_cr0_signed(ctx, static_cast<int32_t>(ctx->r[3]));
        if (ctx->r[3] != 0) game::call(ctx, rd32(ctx, ctx->r[3]), kSiteTexture);
    }
    ctx->r[8] = rd32(ctx, pod + kPodGeometry);
    ctx->r[11] = rd32(ctx, pod + kPodMatrix);
    ctx->r[12] = rd32(ctx, pod + kPodLights);
    ctx->r[13] = rd32(ctx, pod + kPodMaterial);
    model_to_projection(ctx, mc, ctx->r[11]);
    if (!(ctx->cr & kFlagNoBounds) && bounds_test(ctx, mc, ctx->r[8])) {
        recomp_tail_call(ctx, kLoopTest);
        return;
    }
    if (ctx->cr & kFlagWorldOnly) {
        for (uint32_t i = 0; i < 12; ++i) ctx->f[i] = rd_f32(ctx, mc + kWorldToProj + 4 * i);
        for (uint32_t i = 0; i < 9; ++i) ctx->f[12 + i] = ctx->f[i];
    }
    per_pod_words(ctx, mc, ctx->r[11], ctx->r[13]);
    build_chain(ctx, mc);
    ctx->r[17] = rd32(ctx, mc + kLightReturn);
    ctx->r[18] = rd32(ctx, mc + kDrawRoutine);
    put_chain_word(ctx, ctx->r[17]);
    game::call(ctx, ctx->r[18], kSiteDraw);
    if (ctx->cr & kFlagCallAfter) game::call(ctx, kCallbackDispatch, kSiteCallbackAfter);
    recomp_tail_call(ctx, kLoopTest);
}

// The texture load of both members: the texture object's two snippets
// copied into the list (patched first unless `update` is false). A pair
// that cannot fit before the list's true end goes to a fresh list, or is
// skipped when even a fresh list is too small.
void load_texture(PPCContext* ctx, bool update) {
    ctx->r[31] = ctx->lr;
    const uint32_t tex = ctx->r[3], mc = ctx->r[4];
    const uint32_t object = rd32(ctx, tex + 4);
    ctx->r[30] = rd32(ctx, tex + 8);
    ctx->r[29] = rd32(ctx, tex + 16);
    ctx->r[28] = rd32(ctx, tex + 20);
    ctx->r[27] = rd32(ctx, tex + 24);
    const uint32_t snippets = rd32(ctx, object + 4);
    wr32(ctx, mc + kSwitchTable, rd32(ctx, object + 8));
    const uint32_t load = rd32(ctx, snippets), attr = rd32(ctx, snippets + 8);
    const uint32_t load_n = rd16(ctx, snippets + 4), attr_n = rd16(ctx, snippets + 12);
    if (update) {
        wr32(ctx, load + 12, ctx->r[30]);
        wr32(ctx, load + 20, ctx->r[29]);
        wr32(ctx, attr + 4, ctx->r[28]);
        wr32(ctx, attr + 12, ctx->r[27]);
    }
    const uint64_t bytes = 4ull * (load_n + attr_n);
    auto fits = [&] {
        const uint64_t true_end = uint64_t{ctx->r[7]} + 4ull * rd32(ctx, mc + kReserve);
        return uint64_t{ctx->r[6]} + 4 + bytes <= true_end;
    };
    auto flush = [&] {
        if (update) {
            game::call(ctx, kTextureFlushTail, kSiteTextureFlush);
        } else {
            ctx->r[3] = kClistManager;
            game::call(ctx, kSaveAndCallC, kSiteNoUpdateFlush);
        }
    };
    bool copy = true;
    if (!fits()) {
        flush();
        if (!fits()) {
            report(g_snippet_reports, "texture %#x: %llu snippet bytes exceed a whole list, not loaded", tex,
                   static_cast<unsigned long long>(bytes));
            copy = false;
        }
    }
    if (copy) {
        for (uint32_t i = 0; i < load_n; ++i) put_word(ctx, rd32(ctx, load + 4 * i));
        for (uint32_t i = 0; i < attr_n; ++i) put_word(ctx, rd32(ctx, attr + 4 * i));
    }
    set_cr0_unsigned(ctx, ctx->r[6], ctx->r[7]);
    if (ctx->r[6] >= ctx->r[7]) flush();
    ctx->lr = ctx->r[31];
}

}  // namespace

void put_chain_word(PPCContext* ctx, uint32_t w) {
    ctx->r[14] += 4;
    wr32(ctx, ctx->r[14], w);
}

}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// Loop test: the next pod, or the end of the walk with the list position
// written back and r3 = the draw count.
uint64_t FN_gap_517dc__517dc(PPCContext* ctx) {
    ctx->r[10] = ctx->r[5];
    set_cr0_signed(ctx, static_cast<int32_t>(ctx->r[10]));
    if (ctx->r[10] == 0) {
        ctx->r[3] = ctx->r[15];
        ctx->r[6] += 4;
        wr32(ctx, ctx->r[4] + kListPtr, ctx->r[6]);
        wr32(ctx, ctx->r[4] + kListLimit, ctx->r[7]);
        recomp_tail_call(ctx, kEndAsm);
        return 0;
    }
    recomp_tail_call(ctx, kLoopBody);
    return 0;
}

// Loop body: one pod.
uint64_t FN_gap_51458__51458(PPCContext* ctx) {
    const uint32_t pod = ctx->r[10];
    ctx->r[17] = rd32(ctx, pod + kPodFlags);
    ctx->r[5] = rd32(ctx, pod + kPodNext);
    ctx->cr = ctx->r[17];
    pod_from_setup(ctx);
    return 0;
}

// M_DrawPod(pod, context): one pod in its own walk (the two-processor
// path); r3 = its draw count.
uint64_t FN_M_DrawPod__5140c(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    game::call(ctx, kStartAsm, kSiteDrawPodStart);
    const uint32_t mc = ctx->r[4];
    ctx->r[9] = rd32(ctx, mc + kVertexBuffer);
    ctx->r[6] = rd32(ctx, mc + kListPtr) - 4;
    ctx->r[7] = rd32(ctx, mc + kListLimit);
    ctx->r[10] = ctx->r[3];
    ctx->r[15] = 0;
    const uint32_t pod = ctx->r[10];
    ctx->r[17] = rd32(ctx, pod + kPodFlags);
    ctx->r[5] = 0;
    ctx->cr = ctx->r[17];
    const uint32_t tex = rd32(ctx, pod + kPodTexture);
    if (tex != 0) wr32(ctx, mc + kSwitchTable, rd32(ctx, rd32(ctx, tex + 4) + 8));
    pod_from_setup(ctx);
    return 0;
}

// Set-up dispatch: an assembly set-up routine is entered by a computed
// branch, a compiled one through M_SaveAndCallC.
uint64_t FN_gap_51384__51384(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[10] + kPodSetup);
    recomp_tail_call(ctx, (ctx->cr & kFlagAsmSetup) ? kSetupBranch : kSaveAndCallC);
    return 0;
}

// Set-up branch: the computed branch to r3.
uint64_t FN_gap_51390__51390(PPCContext* ctx) {
    recomp_tail_call(ctx, ctx->r[3]);
    return 0;
}

// Callback dispatch: the routine named by the pod's callback record, with
// r18 = its address.
uint64_t FN_gap_51398__51398(PPCContext* ctx) {
    ctx->r[18] = rd32(ctx, rd32(ctx, ctx->r[10] + kPodCallback));
    recomp_tail_call(ctx, ctx->r[18]);
    return 0;
}

// The bounds test's three labels, entered as the loop enters them.
uint64_t FN_gap_513a8__513a8(PPCContext* ctx) {
    bounds_step(ctx);
    return 0;
}
uint64_t FN_gap_513b8__513b8(PPCContext* ctx) {
    bounds_accumulate(ctx);
    return 0;
}
uint64_t FN_gap_513c4__513c4(PPCContext* ctx) {
    bounds_compare(ctx);
    return 0;
}

// M_LoadPodTexture(PodTexture): patches the texture object's snippets with
// the pod's words and copies them into the list.
uint64_t FN_M_LoadPodTexture__5fd04(PPCContext* ctx) {
    load_texture(ctx, true);
    return 0;
}

// M_LoadPodTextureNoUpdate(PodTexture): the same without the patches.
uint64_t FN_M_LoadPodTextureNoUpdate__5fd94(PPCContext* ctx) {
    load_texture(ctx, false);
    return 0;
}

// The texture load's flush tail.
uint64_t FN_gap_5fd88__5fd88(PPCContext* ctx) {
    flush_tail(ctx);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_gap_517dc__517dc), GAME_ROW(FN_gap_51458__51458),        GAME_ROW(FN_M_DrawPod__5140c),
    GAME_ROW(FN_gap_51384__51384), GAME_ROW(FN_gap_51390__51390),        GAME_ROW(FN_gap_51398__51398),
    GAME_ROW(FN_gap_513a8__513a8), GAME_ROW(FN_gap_513b8__513b8),        GAME_ROW(FN_gap_513c4__513c4),
    GAME_ROW(FN_M_LoadPodTexture__5fd04), GAME_ROW(FN_M_LoadPodTextureNoUpdate__5fd94),
    GAME_ROW(FN_gap_5fd88__5fd88),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
