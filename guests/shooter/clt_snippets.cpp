// Command-list snippets: a run of triangle-engine words built once and
// copied into the current list whenever a sprite of its kind is drawn, and
// the words that point the destination blender's source at the frame being
// drawn. A snippet record is {data, size (u16), allocated (u16)}; it owns
// its words exactly when allocated is nonzero.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kData = 0, kSize = 4, kAllocated = 6;
constexpr uint32_t kMalloc = 0x2d22ecu, kFree = 0x2d22c8u, kFreeSnippet = 0x2d1cd8u;
constexpr uint32_t kNoMemory = 0xE13E1006u;
constexpr uint32_t kOrdMemmove = 31, kOrdLookupItem = 34, kOrdGsGetDestBuffer = 9;
constexpr uint32_t kFrame = 32;

// memmove(word at wp_word, data, size * 4).
void copy_words(PPCContext* ctx, uint32_t wp_word, uint32_t snippet, uint32_t site) {
    ctx->r[3] = rd32(ctx, wp_word);
    ctx->r[4] = rd32(ctx, snippet + kData);
    ctx->r[5] = uint32_t{rd16(ctx, snippet + kSize)} * 4;
    selector_call(ctx, 1, kOrdMemmove, site);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_CLT_InitSnippet__11cc0(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    wr32(ctx, s + kData, 0);
    wr16(ctx, s + kAllocated, 0);
    wr16(ctx, s + kSize, 0);
    return 0;
}

uint64_t FN_blastfield_CLT_FreeSnippet__11cd8(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    if (rd16(ctx, s + kAllocated) == 0) return 0;
    frame_enter(ctx, kFrame);
    wr32(ctx, ctx->r[1] + 8, s);
    ctx->r[3] = rd32(ctx, s + kData);
    call(ctx, kFree, 0x11cf8u);
    const uint32_t saved = rd32(ctx, ctx->r[1] + 8);
    wr32(ctx, saved + kData, 0);
    wr16(ctx, saved + kAllocated, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// Frees the words it owns, then takes 4 * words bytes from malloc; size
// stays as it was.
uint64_t FN_blastfield_CLT_AllocSnippet__11d24(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t s = ctx->r[3], words = ctx->r[4];
    wr32(ctx, ctx->r[1] + 8, s);
    wr32(ctx, ctx->r[1] + 12, words);
    call(ctx, kFreeSnippet, 0x11d3cu);
    ctx->r[3] = rd32(ctx, ctx->r[1] + 12) * 4;
    call(ctx, kMalloc, 0x11d44u);
    const uint32_t p = ctx->r[3];
    const uint32_t snippet = rd32(ctx, ctx->r[1] + 8);
    wr32(ctx, snippet + kData, p);
    if (p != 0) {
        wr16(ctx, snippet + kAllocated, static_cast<uint16_t>(rd32(ctx, ctx->r[1] + 12)));
        ctx->r[3] = 0;
    } else {
        ctx->r[3] = kNoMemory;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// Copies the words to the write pointer and moves it past them.
uint64_t FN_blastfield_CLT_CopySnippetData__11c64(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t wp_word = ctx->r[3], s = ctx->r[4];
    wr32(ctx, ctx->r[1] + 8, wp_word);
    wr32(ctx, ctx->r[1] + 12, s);
    copy_words(ctx, wp_word, s, 0x11c90u);
    const uint32_t w = rd32(ctx, ctx->r[1] + 8), sn = rd32(ctx, ctx->r[1] + 12);
    wr32(ctx, w, rd32(ctx, w) + uint32_t{rd16(ctx, sn + kSize)} * 4);
    frame_leave(ctx, kFrame);
    return 0;
}

// The same copy; the write pointer stays.
uint64_t FN_blastfield_CLT_CopySnippet__11c28(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    copy_words(ctx, ctx->r[3], ctx->r[4], 0x11c48u);
    frame_leave(ctx, kFrame);
    return 0;
}

// Points the destination blender's source at the destination bitmap:
// nine words reserved, ten written (GS_Reserve leaves more than nine free).
uint64_t FN_blastfield_CLT_SetSrcToCurrentDest__11d88(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    wr32(ctx, ctx->r[1] + 8, gs);
    const uint32_t item = selector_call(ctx, 8, kOrdGsGetDestBuffer, 0x11da0u);
    ctx->r[3] = item;
    const uint32_t bitmap = selector_call(ctx, 1, kOrdLookupItem, 0x11da8u);
    wr32(ctx, ctx->r[1] + 12, bitmap);
    ctx->r[3] = rd32(ctx, ctx->r[1] + 8);
    ctx->r[4] = 9;
    selector_call(ctx, 8, kOrdGsReserve, 0x11db4u);
    const uint32_t g = rd32(ctx, ctx->r[1] + 8), b = rd32(ctx, ctx->r[1] + 12);
    append(ctx, g, 0x10000014u);
    append(ctx, g, 0x00000020u);
    append(ctx, g, 0x10008034u);
    append(ctx, g, rd32(ctx, b + 76));
    append(ctx, g, 0x10008038u);
    append(ctx, g, rd32(ctx, b + 36) & 0x7ffu);
    append(ctx, g, 0x1000803cu);
    append(ctx, g, 0);
    append(ctx, g, 0x10008030u);
    append(ctx, g, rd32(ctx, b + 80) == 2 ? 3u : 2u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_CLT_InitSnippet__11cc0),      SHOOTER_ROW(FN_blastfield_CLT_FreeSnippet__11cd8),
    SHOOTER_ROW(FN_blastfield_CLT_AllocSnippet__11d24),     SHOOTER_ROW(FN_blastfield_CLT_CopySnippetData__11c64),
    SHOOTER_ROW(FN_blastfield_CLT_CopySnippet__11c28),      SHOOTER_ROW(FN_blastfield_CLT_SetSrcToCurrentDest__11d88),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
