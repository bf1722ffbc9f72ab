// The dynamically lit draw routines: once per pod the first entry saves
// the pod loop's return point and sets up the pair pass; each pair pass
// transforms two MercVertex records with the pod's model-to-projection
// matrix, projects and snaps them into their MercDrawVertex records (with
// pre-divide coordinates and clip codes when the pod wants clip data),
// loads the accumulators with the material's start colour and enters the
// pod's light chain, whose last link is the partner light-return routine.
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"

namespace tessel::game::merc {
namespace {

uint32_t g_short_pod_reports = 0;
uint32_t g_long_pod_reports = 0;

}  // namespace

uint32_t pass_clip_code(PPCContext* ctx, uint32_t mc, float xs, float ys, float z) {
    uint32_t cr = ctx->cr;
    cr = with_cr_field(cr, 4, fcmp_bits(rd_f32(ctx, mc + kNear), z));
    cr = with_cr_field(cr, 0, fcmp_bits(rd_f32(ctx, mc + kClipLow), xs));
    cr = with_cr_field(cr, 1, fcmp_bits(xs, rd_f32(ctx, mc + kWidth)));
    cr = with_cr_field(cr, 2, fcmp_bits(rd_f32(ctx, mc + kClipLow), ys));
    cr = with_cr_field(cr, 3, fcmp_bits(ys, rd_f32(ctx, mc + kHeight)));
    ctx->cr = cr;
    return cr & kClipMask;
}

uint32_t lit_pass_step(PPCContext* ctx, const LitMember& m) {
    const uint32_t mc = ctx->r[4];
    float mat[12];
    for (uint32_t i = 0; i < 12; ++i) mat[i] = rd_f32(ctx, mc + kModelToProj + 4 * i);
    const float eps = rd_f32(ctx, mc + kSpecFloor), c = rd_f32(ctx, mc + 56), k = rd_f32(ctx, mc + 72);
    const uint32_t in = ctx->r[10];
    ctx->r[10] += 48;
    const bool clip = (ctx->cr & 0x2) != 0;
    // Vertex A into f12..f18, vertex B into f19..f25 (position, normal, Z).
    const uint32_t base[2] = {12, 19};
    float xs[2], ys[2], w[2], px[2], py[2], pz[2];
    for (int v = 0; v < 2; ++v) {
        float in6[6];
        for (uint32_t i = 0; i < 6; ++i) in6[i] = rd_f32(ctx, in + 4 + 24 * v + 4 * i);
        for (uint32_t i = 0; i < 6; ++i) ctx->f[base[v] + i] = in6[i];
        const PassVertex p = pass_vertex(mat, eps, c, k, in6[0], in6[1], in6[2]);
        px[v] = p.x, py[v] = p.y, pz[v] = p.z, w[v] = p.w, xs[v] = p.sx, ys[v] = p.sy;
    }
    ctx->f[18] = pz[0];
    ctx->f[25] = pz[1];
    const uint32_t rec[2] = {ctx->r[11] - 2 * m.stride, ctx->r[11] - m.stride};
    for (int v = 0; v < 2; ++v) {
        wr_f32(ctx, rec[v], xs[v]);
        wr_f32(ctx, rec[v] + 4, ys[v]);
        wr_f32(ctx, rec[v] + 8, w[v]);
    }
    if (clip) {
        for (int v = 0; v < 2; ++v) {
            wr_f32(ctx, rec[v] + 28, px[v]);
            wr_f32(ctx, rec[v] + 32, py[v]);
            wr_f32(ctx, rec[v] + 36, pz[v]);
        }
        ctx->r[17] = pass_clip_code(ctx, mc, xs[0], ys[0], pz[0]);
        ctx->r[18] = pass_clip_code(ctx, mc, xs[1], ys[1], pz[1]);
        ctx->r[16] = kClipMask;
        wr32(ctx, rec[0] + 40, ctx->r[17]);
        wr32(ctx, rec[1] + 40, ctx->r[18]);
        ctx->f[10] = rd_f32(ctx, mc + kHeight);
    } else {
        ctx->f[10] = w[1];
    }
    ctx->f[2] = px[0];
    ctx->f[11] = px[1];
    ctx->f[9] = py[1];
    for (uint32_t i = 0; i < 6; ++i) ctx->f[3 + i] = mat[3 + i];
    const uint32_t acc_a[4] = {26, 27, 28, 29}, acc_b[4] = {30, 31, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        const float start = rd_f32(ctx, mc + kMaterial + 4 * i);
        ctx->f[acc_a[i]] = start;
        ctx->f[acc_b[i]] = start;
    }
    if (m.extra == Extra::kTrans) {
        ctx->f[2] = rd_f32(ctx, mc + kColourCeiling);
        ctx->f[4] = rd_f32(ctx, mc + kColourCeiling);
    }
    ctx->r[21] = 64;
    ctx->lr = ctx->r[12];
    ctx->r[13] = mc + kChain;
    return ctx->r[12];
}

void lit_pair_pass(PPCContext* ctx, const LitMember& m) { run_pairs(ctx, lit_pass_step(ctx, m)); }

uint32_t pairs_in_buffer(PPCContext* ctx, uint32_t stride, uint32_t pod) {
    const uint32_t pairs = static_cast<uint32_t>(ctx->ctr), capacity = rd32(ctx, ctx->r[4] + kCapacity);
    const uint64_t room = uint64_t{capacity} * kVertexRecord / (2 * stride);
    if (pairs > room) {
        report(g_long_pod_reports, "pod %#x: %u vertex pairs pass the vertex buffer of %u records, %u drawn",
               pod, pairs, capacity, static_cast<uint32_t>(room));
        ctx->ctr = ctx->r[21] = static_cast<uint32_t>(room);
    }
    return static_cast<uint32_t>(ctx->ctr);
}

void lit_first_entry(PPCContext* ctx, const LitMember& m) {
    const uint32_t mc = ctx->r[4], geo = ctx->r[8], pod = ctx->r[10];
    ctx->r[3] = ctx->lr;
    wr32(ctx, mc + kPodReturn, ctx->r[3]);
    ctx->r[12] = rd32(ctx, mc + kChain);
    ctx->r[10] = rd32(ctx, geo + 24) - 4;
    ctx->r[19] = 32;
    ctx->r[21] = rd16(ctx, geo + 32) >> 1;
    ctx->ctr = ctx->r[21];
    ctx->r[11] = ctx->r[9] + 2 * m.stride;
    if (pairs_in_buffer(ctx, m.stride, pod) == 0) {
        // Fewer than two vertices (or no room for one pair): no pair to
        // draw and no records to walk.
        report(g_short_pod_reports, "pod %#x: %u vertices, pod skipped", pod, rd16(ctx, geo + 32));
        return;
    }
    lit_pair_pass(ctx, m);
}

}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {

uint64_t FN_M_DrawDynLit__53568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLit); return 0; }
uint64_t FN_gap_53590__53590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLit); return 0; }
uint64_t FN_gap_540e8__540e8(PPCContext* ctx) { flush_tail(ctx); return 0; }

uint64_t FN_M_DrawDynLitEnv__54568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLitEnv); return 0; }
uint64_t FN_gap_54590__54590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLitEnv); return 0; }
uint64_t FN_gap_553d0__553d0(PPCContext* ctx) { flush_tail(ctx); return 0; }

uint64_t FN_M_DrawDynLitTex__55568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLitTex); return 0; }
uint64_t FN_gap_55590__55590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLitTex); return 0; }
uint64_t FN_gap_56268__56268(PPCContext* ctx) { flush_tail(ctx); return 0; }

uint64_t FN_M_DrawDynLitTex_offset__56568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLitTexOffset); return 0; }
uint64_t FN_gap_56590__56590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLitTexOffset); return 0; }
uint64_t FN_gap_57288__57288(PPCContext* ctx) { flush_tail(ctx); return 0; }

uint64_t FN_M_DrawDynLitTrans__57568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLitTrans); return 0; }
uint64_t FN_gap_57590__57590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLitTrans); return 0; }
uint64_t FN_gap_581c4__581c4(PPCContext* ctx) { flush_tail(ctx); return 0; }

uint64_t FN_M_DrawDynLit_offset__58568(PPCContext* ctx) { lit_first_entry(ctx, kLitDynLitOffset); return 0; }
uint64_t FN_gap_58590__58590(PPCContext* ctx) { lit_pair_pass(ctx, kLitDynLitOffset); return 0; }
uint64_t FN_gap_59108__59108(PPCContext* ctx) { flush_tail(ctx); return 0; }

}  // extern "C"

namespace tessel::game::merc {
namespace {

// The member whose pair pass (second entry) is the translated function fn.
const LitMember* lit_pass_member(RecompFn fn) {
    static constexpr struct {
        RecompFn fn;
        const LitMember* member;
    } kPasses[] = {
        {FN_gap_53590__53590, &kLitDynLit},          {FN_gap_54590__54590, &kLitDynLitEnv},
        {FN_gap_55590__55590, &kLitDynLitTex},       {FN_gap_56590__56590, &kLitDynLitTexOffset},
        {FN_gap_57590__57590, &kLitDynLitTrans},     {FN_gap_58590__58590, &kLitDynLitOffset},
    };
    for (const auto& p : kPasses)
        if (p.fn == fn) return p.member;
    return nullptr;
}

// What a branch target turns out to be: the function the runtime's tail
// call would run for it, and which of the routines run_pairs carries out
// itself that function is.
struct Hop {
    uint32_t target = 0;
    RecompFn fn = nullptr;
    LightStep light = nullptr;
    const LitMember* light_return = nullptr;
    const LitMember* pass = nullptr;
};

// The row the runtime's tail call finds first for an address inside the
// game's text: the game table's exact row (null for any other address,
// which is then left to the tail call itself).
RecompFn game_text_row(const DispatchView& game, uint32_t target) {
    if (game.text_size == 0 || target < game.text_base || target - game.text_base >= game.text_size) return nullptr;
    return dispatch_lookup(kModuleGame, target);
}

}  // namespace

void run_pairs(PPCContext* ctx, uint32_t target) {
    // A pod's branches go to a handful of addresses (its lights, the light
    // return, the pair pass), each resolved once here: the dispatch tables
    // do not change while a pod is drawn (rows are added only when a
    // program is loaded).
    const DispatchView game = dispatch_view(kModuleGame);
    constexpr uint32_t kKnown = 16;
    Hop known[kKnown];
    uint32_t count = 0;
    for (;;) {
        Hop hop;
        uint32_t i = 0;
        while (i < count && known[i].target != target) ++i;
        if (i < count) {
            hop = known[i];
        } else {
            hop.target = target;
            hop.fn = game_text_row(game, target);
            if (hop.fn) {
                hop.light = light_step(hop.fn);
                hop.light_return = lit_return_member(hop.fn);
                hop.pass = lit_pass_member(hop.fn);
            }
            if (count < kKnown) known[count++] = hop;
        }
        if (hop.light) {
            target = hop.light(ctx);
        } else if (hop.light_return) {
            target = lit_return_step(ctx, *hop.light_return);
            if (target == 0) return;
        } else if (hop.pass) {
            target = lit_pass_step(ctx, *hop.pass);
        } else {
            recomp_tail_call(ctx, target);
            return;
        }
    }
}

}  // namespace tessel::game::merc

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_DrawDynLit__53568),           GAME_ROW(FN_gap_53590__53590), GAME_ROW(FN_gap_540e8__540e8),
    GAME_ROW(FN_M_DrawDynLitEnv__54568),        GAME_ROW(FN_gap_54590__54590), GAME_ROW(FN_gap_553d0__553d0),
    GAME_ROW(FN_M_DrawDynLitTex__55568),        GAME_ROW(FN_gap_55590__55590), GAME_ROW(FN_gap_56268__56268),
    GAME_ROW(FN_M_DrawDynLitTex_offset__56568), GAME_ROW(FN_gap_56590__56590), GAME_ROW(FN_gap_57288__57288),
    GAME_ROW(FN_M_DrawDynLitTrans__57568),      GAME_ROW(FN_gap_57590__57590), GAME_ROW(FN_gap_581c4__581c4),
    GAME_ROW(FN_M_DrawDynLit_offset__58568),    GAME_ROW(FN_gap_58590__58590), GAME_ROW(FN_gap_59108__59108),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
