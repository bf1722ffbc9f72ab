// Drawing draw lists and the command-list state words around them: the two
// list drawers (dither on around the draw; the full one can also reverse
// the cull direction for the mirror view), the cull flag of a list's pods,
// the dither-off words and the colour clear of the top rows of the
// destination.
//
// Every block of words is reserved in the list before it is written, so
// no block runs past the list's end.
#include "game/draw3d/merc.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 48;
constexpr uint32_t kDitherOnWords = 7, kDitherOffWords = 4;
constexpr uint32_t kClearWords = 41;           // words after the snippet, at most
using twod::reserve;

void dither_on(PPCContext* ctx, uint32_t gs, uint32_t site) {
    reserve(ctx, gs, kDitherOnWords, site);
    append(ctx, gs, {0x10000014u, 0x20u, 0x10009008u, 0x10u, 0x10018080u, 0x3f2ed1c0u, 0x1e2fcfd0u});
}

void dither_off(PPCContext* ctx, uint32_t gs, uint32_t site) {
    reserve(ctx, gs, kDitherOffWords, site);
    append(ctx, gs, {0x10000014u, 0x20u, 0x10009808u, 0x10u});
}

void set_cull(PPCContext* ctx, uint32_t list, uint32_t bits, uint32_t site) {
    routine(ctx, kMsSetCull, site, {list, bits});
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_RenderList(r3 MercContext, r4 first pod, r5 dither flag, r6 cull
// flag): r3 = what M_Draw drew, 0 for an empty list.
uint64_t FN_MS_RenderList__21fc8(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3], list = ctx->r[4], dither = ctx->r[5], cull = ctx->r[6];
    if (list == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t gs = rd32(ctx, mc + merc::kGState);
        if (dither != 0) dither_on(ctx, gs, 0x22004u);
        if (cull != 0) set_cull(ctx, list, kCullFlag, 0x2205cu);
        const uint32_t n = routine(ctx, game::merc::kMDraw, 0x2206cu, {list, mc});
        if (cull != 0) set_cull(ctx, list, 0, 0x2207cu);
        if (dither != 0) dither_off(ctx, gs, 0x22090u);
        return n;
    });
    return 0;
}

// MS_RenderListSimple(r3 MercContext, r4 first pod): dither on, then the
// draw; r3 = what M_Draw drew, 0 for an empty list.
uint64_t FN_MS_RenderListSimple__22194(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3], list = ctx->r[4];
    if (list == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, kFrame, [&](uint32_t) {
        dither_on(ctx, gstate(ctx), 0x221c0u);
        return routine(ctx, game::merc::kMDraw, 0x22224u, {list, mc});
    });
    return 0;
}

// MS_SetCull(r3 first pod, r4 bits): the cull flag of every pod cleared,
// then the bits set.
uint64_t FN_MS_SetCull__21f90(PPCContext* ctx) {
    const uint32_t bits = ctx->r[4];
    for (uint32_t p = ctx->r[3]; p != 0; p = rd32(ctx, p + kPodNext)) {
        wr32(ctx, p + kPodFlags, rd32(ctx, p + kPodFlags) & ~kCullFlag);
        wr32(ctx, p + kPodFlags, rd32(ctx, p + kPodFlags) | bits);
    }
    return 0;
}

// MS_DitherOff(): the dither-off words into the game's list.
uint64_t FN_MS_DitherOff__2229c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    dither_off(ctx, gstate(ctx), 0x222b0u);
    frame_leave(ctx, kFrame);
    return 0;
}

// CLT_ClearFrameBuffer_partial(r3 GState, r4 A, r5 Z, r6 rows, f1..f4
// colour): a strip of the destination's width and rows rows in the colour.
uint64_t FN_CLT_ClearFrameBuffer_partial__2231c(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], a = ctx->r[4], z = ctx->r[5], rows = ctx->r[6];
    const float colour[4] = {ctx->f[1], ctx->f[2], ctx->f[3], ctx->f[4]};
    frame_enter(ctx, kFrame);
    const uint32_t dest = routine(ctx, gs::kGsGetDestBuffer, 0x22354u, {gs});
    const uint32_t width = rd32(ctx, kernel(ctx, kLookupItem, 0x2235cu, {dest}) + 36);
    reserve(ctx, gs, rd16(ctx, game::libs::kClearSnippet + 4) + kClearWords, 0x22374u);
    routine(ctx, twod::kCopySnippetData, 0x22384u, {gs + 8, game::libs::kClearSnippet});
    append(ctx, gs, {0x10009008u, 0xfu, 0x10009808u, z != 0 ? 0x60u : 0x660u, 0x1000800cu, 0u});
    if (z != 0) append(ctx, gs, {0x10008040u, (a & 1) ? 0x3fu : 0x2au, 0x10008048u, 0u});
    const float h = guest_utof(ctx, rows, 0x22410u);
    const float w = guest_utof(ctx, width, 0x22420u);
    const float k0 = G(kSceneZero);
    append(ctx, gs, 0x200d0003u);
    const float corners[4][2] = {{k0, k0}, {k0, h}, {w, k0}, {w, h}};
    for (const auto& c : corners) {
        append(ctx, gs, {bits_from_f32(c[0]), bits_from_f32(c[1])});
        for (float v : colour) append(ctx, gs, bits_from_f32(v));
        append(ctx, gs, bits_from_f32(k0));
    }
    append(ctx, gs, {0x10000014u, 0x20u});
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_RenderList__21fc8), GAME_ROW(FN_MS_RenderListSimple__22194), GAME_ROW(FN_MS_SetCull__21f90),
    GAME_ROW(FN_MS_DitherOff__2229c),  GAME_ROW(FN_CLT_ClearFrameBuffer_partial__2231c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
