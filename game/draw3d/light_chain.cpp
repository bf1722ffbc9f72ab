// The per-pod side of the light chain: the branch word before each light
// routine, the kind's set-up fragment it leads to, and the shared set-up
// routines that turn a world-space parameter block into a MercLight record
// in the pod's own space, its colours multiplied by the material. Each
// fragment appends its record after the routine word the pod loop stored
// at r14, or sets r14 back to drop the light (out of range, or no room
// left before the clipper's work areas at +904).
//
// Fragment registers: r16 the parameter block; r14 the chain cursor;
// f12..f20 the pod's rotation rows, f24..f26 the translation terms (a
// world point P maps to row_i . P + t_i); r8 the PodGeometry; r6/r7 the
// command list. r28 reads the block, r29 counts copied words, r30 holds
// the fragment's return address, r31 its entry r14.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

constexpr uint32_t kSetupVectorEntry2 = kTextBase + 0x52280, kSetupVector = kTextBase + 0x52284,
                   kSetupJoin = kTextBase + 0x52298, kSetupPointEntry2 = kTextBase + 0x522c4,
                   kSetupPoint = kTextBase + 0x522c8, kStandardLightReturn = kTextBase + 0x522e0,
                   kSetupRgbReturn = kTextBase + 0x522f8, kSetupRgbReturn2 = kTextBase + 0x52308,
                   kSetupRgbReturn3 = kTextBase + 0x52314, kCheckDist = kTextBase + 0x52340;
constexpr uint32_t kSpecTexFlushTail = kTextBase + 0x51d34;

// Fragments and their record sizes (routine word included).
constexpr uint32_t kFragDir = kTextBase + 0x517f8, kFragDirSpec = kTextBase + 0x5186c,
                   kFragDirSpecTex = kTextBase + 0x51aa0, kFragEnv = kTextBase + 0x51d40,
                   kFragFog = kTextBase + 0x5206c, kFragFogTrans = kTextBase + 0x520b8,
                   kFragPoint = kTextBase + 0x52104, kFragSoftSpot = kTextBase + 0x52378;
constexpr uint32_t kSizeDir = 28, kSizeDirSpec = 40, kSizeDirSpecTex = 28, kSizeEnv = 40, kSizeFog = 12,
                   kSizePoint = 32, kSizeSoftSpot = 52;

// Material words: diffuse and specular scales, the DirSpecTex colour scale.
constexpr uint32_t kDiffuse = 196, kSpecular = 212, kSpecColourScale = 68, kFourthStart = 192;

uint32_t g_full_reports = 0;

// Call sites of the fragments' calls (text offsets).
constexpr uint32_t kSiteDirVector = 0x517fc, kSiteSpecVector = 0x51870, kSiteTexVector = 0x51aa4,
                   kSiteTexFlush = 0x51b30, kSitePointPos = 0x5210c, kSitePointDist = 0x52114,
                   kSiteSpotPos = 0x52380, kSiteSpotDist = 0x52388, kSiteSpotAxis = 0x52394;

void append(PPCContext* ctx, float v) { put_chain_word(ctx, bits_from_f32(v)); }

// The record of `size` bytes starting at the routine word r14 points at,
// and the chain's closing word after it, must end before +904; a light
// that would not fit is dropped as an out-of-range one is.
bool record_fits(PPCContext* ctx, uint32_t size) {
    const uint32_t mc = ctx->r[4];
    if (uint64_t{ctx->r[14]} + size + 4 <= uint64_t{mc} + kChainEnd) return true;
    report(g_full_reports, "pod %#x: light chain full at %#x, light %#x dropped", ctx->r[10], ctx->r[14], ctx->r[17]);
    ctx->r[14] -= 4;
    set_cr0_signed(ctx, 0);
    return false;
}

// The first terms of SetupVector (plain products) and SetupPoint (fused
// with the translation); x, y, z stay in f21..f23.
void first_terms(PPCContext* ctx, bool point) {
    const uint32_t p = ctx->r[28];
    ctx->f[21] = rd_f32(ctx, p);
    ctx->f[22] = rd_f32(ctx, p + 4);
    ctx->f[23] = rd_f32(ctx, p + 8);
    for (uint32_t i = 0; i < 3; ++i) {
        const float row0 = ctx->f[12 + 3 * i];
        ctx->f[27 + i] = point ? ppc_fma_single(ctx->f[21], row0, ctx->f[24 + i]) : ctx->f[21] * row0;
    }
}

void join_terms(PPCContext* ctx) {
    for (uint32_t i = 0; i < 3; ++i) {
        const float* row = &ctx->f[12 + 3 * i];
        ctx->f[27 + i] = ppc_fma_single(ctx->f[23], row[2], ppc_fma_single(ctx->f[22], row[1], ctx->f[27 + i]));
    }
    for (uint32_t i = 0; i < 3; ++i) append(ctx, ctx->f[27 + i]);
}

// SetupVector / SetupPoint with their second entries (r28 = r16 first).
void transform_params(PPCContext* ctx, bool entry2, bool point) {
    if (entry2) ctx->r[28] = ctx->r[16];
    first_terms(ctx, point);
    join_terms(ctx);
}

// Appends the r29 words after r28 to the light chain (r28 ends on the last).
void copy_to_chain(PPCContext* ctx) {
    ctx->ctr = ctx->r[29];
    for (; ctx->ctr != 0; --ctx->ctr) {
        ctx->r[28] += 4;
        put_chain_word(ctx, rd32(ctx, ctx->r[28]));
    }
}

void rgb_return3(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4];
    for (uint32_t k = 0; k < 3; ++k) ctx->f[27 + k] = rd_f32(ctx, mc + kDiffuse + 4 * k);
    for (uint32_t k = 0; k < 3; ++k) append(ctx, ctx->f[27 + k] * ctx->f[21 + k]);
    ctx->lr = ctx->r[30];
}

void rgb_return2(PPCContext* ctx) {
    for (uint32_t k = 0; k < 3; ++k) ctx->f[21 + k] = rd_f32(ctx, ctx->r[28] + 4 + 4 * k);
    ctx->r[28] += 12;
    rgb_return3(ctx);
}

// The fragment's bl to a set-up routine; false when CheckDist (or a full
// chain) dropped the light, cr0 then not less-than.
bool kept(PPCContext* ctx) { return (cr_field(ctx->cr, 0) & kCrLt) != 0; }

// The DirSpecTex fragment's specular colour: four register words into the
// command list (register 0x14 := 0x20, 0x8054 := the colour), each channel
// clamped to 0..255; the fourth accumulator of every vertex starts at the
// floor.
void send_specular_colour(PPCContext* ctx) {
    const uint32_t mc = ctx->r[4], params = ctx->r[16];
    const float scale = rd_f32(ctx, mc + kSpecColourScale);
    int32_t ch[3];
    for (uint32_t k = 0; k < 3; ++k) {
        const float s = (rd_f32(ctx, mc + kSpecular + 4 * k) * rd_f32(ctx, params + 12 + 4 * k)) * scale;
        ch[k] = ppc_fctiwz(s);
        wr32(ctx, ctx->r[14] + 4 + 4 * k, static_cast<uint32_t>(ch[k]));  // the conversion's scratch words
    }
    wr32(ctx, mc + kFourthStart, rd32(ctx, mc + kClipLow));
    auto channel = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    const uint32_t colour = (channel(ch[0]) << 16) | (channel(ch[1]) << 8) | channel(ch[2]);
    put_word(ctx, 0x10000014);
    put_word(ctx, 0x20);
    put_word(ctx, 0x10008054);
    put_word(ctx, colour);
    set_cr0_unsigned(ctx, ctx->r[6], ctx->r[7]);
    if (ctx->r[6] >= ctx->r[7]) game::call(ctx, kSpecTexFlushTail, kSiteTexFlush);
}

// The start of the Point and SoftSpot fragments: the position appended in
// pod space, then CheckDist against the squared range at params +range.
// False when the light was dropped (out of range or no room).
bool position_in_range(PPCContext* ctx, uint32_t size, uint32_t range, uint32_t site_pos, uint32_t site_dist) {
    ctx->r[30] = ctx->lr;
    ctx->r[31] = ctx->r[14];
    if (!record_fits(ctx, size)) return false;
    game::call(ctx, kSetupPointEntry2, site_pos);
    ctx->f[30] = rd_f32(ctx, ctx->r[16] + range);
    game::call(ctx, kCheckDist, site_dist);
    return kept(ctx);
}

// The Fog and FogTrans fragments: the block's two words copied.
void copy_block_fragment(PPCContext* ctx) {
    ctx->r[30] = ctx->lr;
    if (!record_fits(ctx, kSizeFog)) return;
    ctx->r[29] = 2;
    ctx->r[28] = ctx->r[16] - 4;
    recomp_tail_call(ctx, kStandardLightReturn);
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// ---- shared set-up routines ---------------------------------------------------------

uint64_t FN_SetupVectorEntry2__52280(PPCContext* ctx) {
    transform_params(ctx, true, false);
    return 0;
}
uint64_t FN_SetupVector__52284(PPCContext* ctx) {
    transform_params(ctx, false, false);
    return 0;
}
uint64_t FN_SetupJoin__52298(PPCContext* ctx) {
    join_terms(ctx);
    return 0;
}
uint64_t FN_SetupPointEntry2__522c4(PPCContext* ctx) {
    transform_params(ctx, true, true);
    return 0;
}
uint64_t FN_SetupPoint__522c8(PPCContext* ctx) {
    transform_params(ctx, false, true);
    return 0;
}
uint64_t FN_StandardLightReturn__522e0(PPCContext* ctx) {
    copy_to_chain(ctx);
    ctx->lr = ctx->r[30];
    return 0;
}
uint64_t FN_SetupRgbReturn__522f8(PPCContext* ctx) {
    copy_to_chain(ctx);
    rgb_return2(ctx);
    return 0;
}
uint64_t FN_SetupRgbReturn2__52308(PPCContext* ctx) {
    rgb_return2(ctx);
    return 0;
}
uint64_t FN_SetupRgbReturn3__52314(PPCContext* ctx) {
    rgb_return3(ctx);
    return 0;
}

// CheckDist: keeps the light (cr0 less-than) when the pod-space position's
// squared length lies below the squared range plus the box's squared
// extents; otherwise sets r14 back before the light's routine word.
uint64_t FN_CheckDist__52340(PPCContext* ctx) {
    const uint32_t geo = ctx->r[8];
    const float d = ppc_fma_single(ctx->f[29], ctx->f[29], ppc_fma_single(ctx->f[28], ctx->f[28], ctx->f[27] * ctx->f[27]));
    const float e0 = rd_f32(ctx, geo + 12), e1 = rd_f32(ctx, geo + 16), e2 = rd_f32(ctx, geo + 20);
    const float lim = ppc_fma_single(e2, e2, ppc_fma_single(e1, e1, ppc_fma_single(e0, e0, ctx->f[30])));
    const uint32_t cmp = fcmp_bits(d, lim);
    ctx->cr = with_cr_field(ctx->cr, 0, cmp);
    if (cmp != kCrLt) {
        ctx->r[14] = ctx->r[31] - 4;
        ctx->lr = ctx->r[30];
    }
    return 0;
}

// ---- fragments --------------------------------------------------------------------

uint64_t FN_gap_517f8__517f8(PPCContext* ctx) {  // Dir
    ctx->r[30] = ctx->lr;
    if (!record_fits(ctx, kSizeDir)) return 0;
    game::call(ctx, kSetupVectorEntry2, kSiteDirVector);
    ctx->r[28] += 8;
    ctx->lr = ctx->r[30];
    recomp_tail_call(ctx, kSetupRgbReturn2);
    return 0;
}

uint64_t FN_gap_5186c__5186c(PPCContext* ctx) {  // DirSpec
    ctx->r[30] = ctx->lr;
    if (!record_fits(ctx, kSizeDirSpec)) return 0;
    game::call(ctx, kSetupVectorEntry2, kSiteSpecVector);
    ctx->r[28] += 8;
    const uint32_t mc = ctx->r[4];
    for (uint32_t k = 0; k < 3; ++k) ctx->f[21 + k] = rd_f32(ctx, ctx->r[28] + 4 + 4 * k);
    for (uint32_t k = 0; k < 3; ++k) append(ctx, ctx->f[21 + k] * rd_f32(ctx, mc + kSpecular + 4 * k));
    ctx->lr = ctx->r[30];
    recomp_tail_call(ctx, kSetupRgbReturn3);
    return 0;
}

uint64_t FN_gap_51aa0__51aa0(PPCContext* ctx) {  // DirSpecTex
    ctx->r[30] = ctx->lr;
    if (!record_fits(ctx, kSizeDirSpecTex)) return 0;
    game::call(ctx, kSetupVectorEntry2, kSiteTexVector);
    send_specular_colour(ctx);
    ctx->r[28] = ctx->r[16] + 8;
    ctx->lr = ctx->r[30];
    recomp_tail_call(ctx, kSetupRgbReturn2);
    return 0;
}

uint64_t FN_gap_51d40__51d40(PPCContext* ctx) {  // Env
    if (!record_fits(ctx, kSizeEnv)) return 0;
    for (uint32_t i = 12; i <= 20; ++i) append(ctx, ctx->f[i]);
    return 0;
}

// Fog and FogTrans copy the block's two words.
uint64_t FN_gap_5206c__5206c(PPCContext* ctx) {
    copy_block_fragment(ctx);
    return 0;
}
uint64_t FN_gap_520b8__520b8(PPCContext* ctx) {
    copy_block_fragment(ctx);
    return 0;
}

uint64_t FN_gap_52104__52104(PPCContext* ctx) {  // Point
    if (!position_in_range(ctx, kSizePoint, 12, kSitePointPos, kSitePointDist)) return 0;
    ctx->r[29] = 1;
    ctx->r[28] = ctx->r[16] + 12;
    ctx->lr = ctx->r[30];
    recomp_tail_call(ctx, kSetupRgbReturn);
    return 0;
}

uint64_t FN_gap_52378__52378(PPCContext* ctx) {  // SoftSpot
    if (!position_in_range(ctx, kSizeSoftSpot, 24, kSiteSpotPos, kSiteSpotDist)) return 0;
    ctx->r[28] = ctx->r[16] + 12;
    game::call(ctx, kSetupVector, kSiteSpotAxis);
    ctx->r[29] = 3;
    ctx->r[28] = ctx->r[16] + 24;
    ctx->lr = ctx->r[30];
    recomp_tail_call(ctx, kSetupRgbReturn);
    return 0;
}

// ---- branch words: each leads to its kind's fragment ---------------------------------
uint64_t FN_gap_51808__51808(PPCContext* ctx) { recomp_tail_call(ctx, kFragDir); return 0; }
uint64_t FN_gap_518ac__518ac(PPCContext* ctx) { recomp_tail_call(ctx, kFragDirSpec); return 0; }
uint64_t FN_gap_51b50__51b50(PPCContext* ctx) { recomp_tail_call(ctx, kFragDirSpecTex); return 0; }
uint64_t FN_gap_51d68__51d68(PPCContext* ctx) { recomp_tail_call(ctx, kFragEnv); return 0; }
uint64_t FN_gap_5207c__5207c(PPCContext* ctx) { recomp_tail_call(ctx, kFragFog); return 0; }
uint64_t FN_gap_520c8__520c8(PPCContext* ctx) { recomp_tail_call(ctx, kFragFogTrans); return 0; }
uint64_t FN_gap_52124__52124(PPCContext* ctx) { recomp_tail_call(ctx, kFragPoint); return 0; }
uint64_t FN_gap_523a0__523a0(PPCContext* ctx) { recomp_tail_call(ctx, kFragSoftSpot); return 0; }

// The DirSpecTex fragment's flush tail.
uint64_t FN_gap_51d34__51d34(PPCContext* ctx) {
    flush_tail(ctx);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_SetupVectorEntry2__52280), GAME_ROW(FN_SetupVector__52284),       GAME_ROW(FN_SetupJoin__52298),
    GAME_ROW(FN_SetupPointEntry2__522c4),  GAME_ROW(FN_SetupPoint__522c8),        GAME_ROW(FN_StandardLightReturn__522e0),
    GAME_ROW(FN_SetupRgbReturn__522f8),    GAME_ROW(FN_SetupRgbReturn2__52308),   GAME_ROW(FN_SetupRgbReturn3__52314),
    GAME_ROW(FN_CheckDist__52340),         GAME_ROW(FN_gap_517f8__517f8),         GAME_ROW(FN_gap_5186c__5186c),
    GAME_ROW(FN_gap_51aa0__51aa0),         GAME_ROW(FN_gap_51d40__51d40),         GAME_ROW(FN_gap_5206c__5206c),
    GAME_ROW(FN_gap_520b8__520b8),         GAME_ROW(FN_gap_52104__52104),         GAME_ROW(FN_gap_52378__52378),
    GAME_ROW(FN_gap_51808__51808),         GAME_ROW(FN_gap_518ac__518ac),         GAME_ROW(FN_gap_51b50__51b50),
    GAME_ROW(FN_gap_51d68__51d68),         GAME_ROW(FN_gap_5207c__5207c),         GAME_ROW(FN_gap_520c8__520c8),
    GAME_ROW(FN_gap_52124__52124),         GAME_ROW(FN_gap_523a0__523a0),         GAME_ROW(FN_gap_51d34__51d34),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
