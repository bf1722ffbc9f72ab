// Triangle-engine set-up and texture-state loads: the fixed register state
// the game puts the texture mapper and destination blender in, the copies of
// a sprite's prebuilt load, palette and attribute snippets into the current
// command list, and the share-counted release of those records once the
// last sprite using them is freed.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

using sprite::kAttrShare, sprite::kPipShare, sprite::kTextureShare;

// The source-file name string the debug allocator records for the frees.
constexpr uint32_t kFreeFile = 0x14ca0cu;
using libs::kTrackedSize;
constexpr uint32_t kCountBlock = 4;
constexpr uint32_t kFrame = 32;

// The engine's known state: (header, values...) register writes.
constexpr uint32_t kInitWords[] = {
    0x10000014u, 0x00000020u,  // synchronise
    0x10006408u, 0x000029A4u, 0x1000640Cu, 0x00004900u, 0x10006410u, 0x0000AADBu,
    0x10006440u, 0,           0x10006444u, 0,           0x10006448u, 0,           0x1000644Cu, 0,
    0x10008008u, 0x0000000Fu, 0x1000800Cu, 0,           0x1001801Cu, 640,         480,
    0x10008040u, 0,           0x10008048u, 0,           0x10008050u, 0,           0x10008054u, 0,
    0x10008058u, 0,           0x1001805Cu, 0,           0,           0x10008064u, 2,
    0x10018068u, 0,           0,           0x10008070u, 0,           0x10008074u, 0,
    0x10008078u, 0,           0x1000807Cu, 0,           0x10018080u, 0,           0,
};
static_assert(std::size(kInitWords) == 52);

// GS_Reserve for a snippet's words, then the copy at the write pointer.
void load_snippet(PPCContext* ctx, uint32_t gs, uint32_t snippet, uint32_t site) {
    reserve(ctx, gs, rd16(ctx, snippet + snip::kSize), site);
    routine(ctx, kCopySnippetData, site + 0x10, {gs + gs::kWritePtr, snippet});
}

void free_block(PPCContext* ctx, uint32_t block, uint32_t size, uint32_t line, uint32_t site) {
    kernel(ctx, kFreeMemDebug, site, {block, size, kFreeFile, line});
}

// One user less of the count at the sprite's share field; true when that
// was the last one (the count reads exactly 0 now).
bool last_user(PPCContext* ctx, uint32_t s, uint32_t share) {
    const uint32_t c = rd32(ctx, s + share);
    if (c == 0) return false;
    const uint32_t n = rd32(ctx, c) - 1;
    wr32(ctx, c, n);
    return n == 0;
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// TEInit(r3 = GState): 52 words of engine set-up at the write pointer,
// room reserved first; r3 comes back unchanged.
uint64_t FN_TEInit__4b29c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    reserve(ctx, gs, std::size(kInitWords), 0x4b2b4u);
    for (uint32_t w : kInitWords) append(ctx, gs, w);
    ctx->r[3] = gs;
    frame_leave(ctx, kFrame);
    return 0;
}

// TRAMLoadTexture(r3 = GState, r4 = TexLoadRect or 0): its texel-load list.
uint64_t FN_TRAMLoadTexture__4af10(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], load = ctx->r[4];
    if (load == 0) return 0;
    frame_enter(ctx, kFrame);
    load_snippet(ctx, gs, load + rect::kList, 0x4af2cu);
    frame_leave(ctx, kFrame);
    return 0;
}

// TRAMLoadPip(r3 = GState, r4 = TexPip or 0): its palette-load list.
uint64_t FN_TRAMLoadPip__4af64(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], p = ctx->r[4];
    if (p == 0) return 0;
    frame_enter(ctx, kFrame);
    load_snippet(ctx, gs, p + pip::kList, 0x4af80u);
    frame_leave(ctx, kFrame);
    return 0;
}

// TELoadTexAttr(r3 = GState, r4 = blend attributes, r5 = texture
// attributes): one reservation for both, the texture attributes first.
uint64_t FN_TELoadTexAttr__4afb8(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], dbl = ctx->r[4], tx = ctx->r[5];
    if (dbl == 0 || tx == 0) return 0;
    frame_enter(ctx, kFrame);
    reserve(ctx, gs, rd16(ctx, tx + snip::kSize) + rd16(ctx, dbl + snip::kSize), 0x4afe4u);
    routine(ctx, kCopySnippetData, 0x4aff4u, {gs + gs::kWritePtr, tx});
    routine(ctx, kCopySnippetData, 0x4b004u, {gs + gs::kWritePtr, dbl});
    frame_leave(ctx, kFrame);
    return 0;
}

// FreePip(r3 = sprite): the last sharer releases the palette, its words,
// the record and the count.
uint64_t FN_FreePip__4b034(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    if (!last_user(ctx, s, kPipShare)) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t p = rd32(ctx, s + sprite::kPip);
    if (p != 0) {
        routine(ctx, kFreeSnippet, 0x4b078u, {p + pip::kList});
        const uint32_t data = rd32(ctx, p + pip::kData);
        if (data != 0) {
            free_block(ctx, data, kTrackedSize, 106, 0x4b09cu);
            wr32(ctx, p + pip::kData, 0);
        }
        free_block(ctx, p, kTrackedSize, 109, 0x4b0b8u);
        wr32(ctx, s + sprite::kPip, 0);
    }
    free_block(ctx, rd32(ctx, s + kPipShare), kCountBlock, 113, 0x4b0dcu);
    wr32(ctx, s + kPipShare, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// FreeTexture(r3 = sprite): the last sharer releases the level block, the
// compression record, the header, the load list's words, the load record
// and the count, in that order.
uint64_t FN_FreeTexture__4b100(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    if (!last_user(ctx, s, kTextureShare)) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t header = rd32(ctx, s + sprite::kHeader);
    if (header != 0) {
        if (const uint32_t lods = rd32(ctx, header + hdr::kLods)) {
            free_block(ctx, lods, kTrackedSize, 137, 0x4b14cu);
            wr32(ctx, header + hdr::kLods, 0);
        }
        if (const uint32_t c = rd32(ctx, header + hdr::kCompression)) {
            free_block(ctx, c, kTrackedSize, 142, 0x4b178u);
            wr32(ctx, header + hdr::kCompression, 0);
        }
        free_block(ctx, header, kTrackedSize, 145, 0x4b194u);
        wr32(ctx, s + sprite::kHeader, 0);
    }
    const uint32_t load = rd32(ctx, s + sprite::kLoad);
    if (load != 0) {
        routine(ctx, kFreeSnippet, 0x4b1b8u, {load + rect::kList});
        free_block(ctx, load, kTrackedSize, 152, 0x4b1d4u);
        wr32(ctx, s + sprite::kLoad, 0);
    }
    free_block(ctx, rd32(ctx, s + kTextureShare), kCountBlock, 156, 0x4b1f8u);
    wr32(ctx, s + kTextureShare, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

// FreeAttributes(r3 = sprite): the last sharer releases the texture
// attribute words, then the blend attribute words, then the count.
uint64_t FN_FreeAttributes__4b224(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    if (!last_user(ctx, s, kAttrShare)) return 0;
    frame_enter(ctx, kFrame);
    routine(ctx, kFreeSnippet, 0x4b25cu, {s + sprite::kTxAttr});
    routine(ctx, kFreeSnippet, 0x4b264u, {s + sprite::kDbl});
    free_block(ctx, rd32(ctx, s + kAttrShare), kCountBlock, 180, 0x4b27cu);
    wr32(ctx, s + kAttrShare, 0);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_TEInit__4b29c),     GAME_ROW(FN_TRAMLoadTexture__4af10), GAME_ROW(FN_TRAMLoadPip__4af64),
    GAME_ROW(FN_TELoadTexAttr__4afb8), GAME_ROW(FN_FreePip__4b034),     GAME_ROW(FN_FreeTexture__4b100),
    GAME_ROW(FN_FreeAttributes__4b224),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
