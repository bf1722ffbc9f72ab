// Sprites: one textured rectangle each, with its own 2D matrix, loaded from
// a UTF texture file. Copies share the texture, palette and attribute
// records through reference counts, and every load takes a new texture key
// so the drawer can skip reloading texture state between sprites of one
// texture. Draw lists are chains through `next` from a head sprite, with
// sprites of one key kept together.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// Image constants: the depth scale of a priority and the corner scale that
// centres a sprite on its origin (the texture origin is kTextureOrigin).
constexpr uint32_t kDepthScale = 0x14ca04u, kCornerScale = 0x14ca08u;
using sprite::kNoLevel;
constexpr uint32_t kFrame = 48;

// The printers' messages: printsnippetinfo's two, then TwoD_PrintSprite's,
// one after another in the image from the first.
constexpr uint32_t kFmtSnippetSize = 0x14ca16u, kFmtSnippetWords = 0x14ca22u, kFmtSpriteFirst = 0x14ca45u;
constexpr uint32_t kMessageMax = 512;

// A share count of 1 in a block of the caller's routine; a routine that
// gives nothing leaves the field 0 and writes nowhere.
void new_share(PPCContext* ctx, uint32_t s, uint32_t field, uint32_t allocator, uint32_t site) {
    const uint32_t c = routine(ctx, allocator, site, {4, 0});
    wr32(ctx, s + field, c);
    if (c != 0) wr32(ctx, c, 1);
}

// One more user of a shared resource.
void add_share(PPCContext* ctx, uint32_t s, uint32_t field) {
    if (const uint32_t c = rd32(ctx, s + field)) wr32(ctx, c, rd32(ctx, c) + 1);
}

void copy_unit_matrix(PPCContext* ctx, uint32_t s, uint32_t site) {
    kernel(ctx, kMemMove, site, {s + sprite::kMatrix, kUnitMatrix, 36});
}

// The sprite printer walks its messages in the image in the order it
// prints them; a message it has no use for this time is stepped over.
struct MessageWalk {
    uint32_t at = kFmtSpriteFirst;
    void skip(PPCContext* ctx) {
        uint32_t n = 0;
        while (n < kMessageMax && rd8(ctx, at) != 0) ++at, ++n;
        while (n < kMessageMax && rd8(ctx, at) == 0) ++at, ++n;
    }
    void print(PPCContext* ctx, std::initializer_list<uint32_t> args, uint32_t site) {
        ctx->cr &= ~kCrFloatArgs;
        ctx->r[3] = at;
        uint32_t reg = 4;
        for (uint32_t a : args) ctx->r[reg++] = a;
        selector_call(ctx, 1, gs::kPrintf, site);
        skip(ctx);
    }
    void print_float(PPCContext* ctx, float v, uint32_t site) {
        ctx->r[3] = at;
        ctx->f[1] = v;
        ctx->cr |= kCrFloatArgs;
        selector_call(ctx, 1, gs::kPrintf, site);
        skip(ctx);
    }
};

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// TwoD_LoadSprite_memcall(r3 = sprite, r4 = file path, r5 = priority, r6 =
// allocation routine): 0, or the failing step's negative result with the
// sprite's other fields left as they were.
uint64_t FN_TwoD_LoadSprite_memcall__4c128(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t s = ctx->r[3], path = ctx->r[4], priority = ctx->r[5], allocator = ctx->r[6];
    routine(ctx, kInitSnippet, 0x4c150u, {s + sprite::kDbl});
    routine(ctx, kInitSnippet, 0x4c158u, {s + sprite::kTxAttr});
    wr32(ctx, s + sprite::kLoad, 0);
    wr32(ctx, s + sprite::kPip, 0);
    wr32(ctx, s + sprite::kHeader, 0);
    uint32_t r = routine(ctx, kLoadTexture, 0x4c17cu, {s + sprite::kTexture, path, allocator});
    if (static_cast<int32_t>(r) >= 0) r = routine(ctx, kAllocDblListMemcall, 0x4c194u, {s + sprite::kDbl, allocator});
    if (static_cast<int32_t>(r) < 0) {
        ctx->r[3] = r;
        frame_leave(ctx, kFrame);
        return 0;
    }
    wr32(ctx, s + sprite::kFlags, sprite::kVisible);
    wr32(ctx, s + sprite::kNext, 0);
    copy_unit_matrix(ctx, s, 0x4c1c0u);
    wr32(ctx, s + sprite::kTextureKey, rd32(ctx, kKeyCounter));
    wr32(ctx, kKeyCounter, rd32(ctx, kKeyCounter) + 1);
    const float origin = G(kTextureOrigin);
    wr_f32(ctx, s + sprite::kVTop, origin);
    wr_f32(ctx, s + sprite::kULeft, origin);

    // The largest level's size: the smallest's, doubled per further level.
    const uint32_t header = rd32(ctx, s + sprite::kHeader);
    const int32_t up = static_cast<int32_t>((rd32(ctx, header + hdr::kLodCount) - 1) & 63u);
    const float width = guest_utof(ctx, shl(rd32(ctx, header + hdr::kWidth), up), 0x4c21cu);
    wr_f32(ctx, s + sprite::kURight, width);
    const float height = guest_utof(ctx, shl(rd32(ctx, header + hdr::kHeight), up), 0x4c238u);
    wr_f32(ctx, s + sprite::kVBottom, height);
    routine(ctx, kSetSpritePriority, 0x4c248u, {s, priority});

    const float k = G(kCornerScale);
    const uint32_t a = bits_from_f32(rd_f32(ctx, s + sprite::kURight) * k);
    const uint32_t b = bits_from_f32(rd_f32(ctx, s + sprite::kVBottom) * k);
    const uint32_t corners[8] = {a ^ 0x80000000u, b ^ 0x80000000u, a ^ 0x80000000u, b,
                                 a,               b ^ 0x80000000u, a,               b};
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, s + sprite::kCorners + 4 * i, corners[i]);

    if (rd32(ctx, s + sprite::kLoad) == 0)
        wr32(ctx, s + sprite::kTextureShare, 0);
    else
        new_share(ctx, s, sprite::kTextureShare, allocator, 0x4c2a0u);
    if (rd32(ctx, s + sprite::kPip) == 0)
        wr32(ctx, s + sprite::kPipShare, 0);
    else
        new_share(ctx, s, sprite::kPipShare, allocator, 0x4c2c8u);
    new_share(ctx, s, sprite::kAttrShare, allocator, 0x4c2e8u);
    wr32(ctx, s + sprite::kConstantLevel, kNoLevel);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_LoadSprite(r3..r5): the load with an allocation address where no
// routine lies.
uint64_t FN_TwoD_LoadSprite__4c318(PPCContext* ctx) {
    call_without_allocator(ctx, 6, kLoadSpriteMemcall, 0x4c328u);
    return 0;
}

// TwoD_CopySprite_memcall(r3 = destination, r4 = source, r5/r6/r7 = share
// texture/palette/attributes (low bytes), r8 = allocation routine): 0.
uint64_t FN_TwoD_CopySprite_memcall__4c380(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t d = ctx->r[3], s = ctx->r[4], allocator = ctx->r[8];
    const bool share_texture = (ctx->r[5] & 0xFFu) != 0, share_pip = (ctx->r[6] & 0xFFu) != 0,
               share_attr = (ctx->r[7] & 0xFFu) != 0;
    kernel(ctx, kMemMove, 0x4c3b0u, {d, s, sprite::kRecord});
    if (share_texture) {
        add_share(ctx, s, sprite::kTextureShare);
    } else {
        wr32(ctx, d + sprite::kLoad, 0);
        wr32(ctx, d + sprite::kHeader, 0);
        wr32(ctx, d + sprite::kTextureKey, 0);
        wr32(ctx, d + sprite::kTextureShare, 0);
    }
    if (share_pip) {
        add_share(ctx, s, sprite::kPipShare);
    } else {
        wr32(ctx, d + sprite::kPip, 0);
        wr32(ctx, d + sprite::kPipShare, 0);
        wr32(ctx, d + sprite::kFlags, rd32(ctx, d + sprite::kFlags) | sprite::kOwnPalette);
        wr32(ctx, s + sprite::kFlags, rd32(ctx, s + sprite::kFlags) | sprite::kOwnPalette);
    }
    if (share_attr) {
        add_share(ctx, s, sprite::kAttrShare);
    } else {
        routine(ctx, kInitSnippet, 0x4c430u, {d + sprite::kDbl});
        routine(ctx, kInitSnippet, 0x4c438u, {d + sprite::kTxAttr});
        routine(ctx, kSetDblMemcall, 0x4c450u, {d + sprite::kDbl, 0, 0, allocator});
        routine(ctx, kSetTxMemcall, 0x4c468u, {d + sprite::kTxAttr, 3, 1, allocator});
        // A list that got no words receives no copy.
        if (rd32(ctx, d + sprite::kDbl) != 0) routine(ctx, kCopySnippet, 0x4c478u, {d + sprite::kDbl, s + sprite::kDbl});
        if (rd32(ctx, d + sprite::kTxAttr) != 0)
            routine(ctx, kCopySnippet, 0x4c488u, {d + sprite::kTxAttr, s + sprite::kTxAttr});
        wr32(ctx, d + sprite::kAttrShare, 0);
        wr32(ctx, d + sprite::kFlags, rd32(ctx, d + sprite::kFlags) | sprite::kReloadAttributes);
        wr32(ctx, s + sprite::kFlags, rd32(ctx, s + sprite::kFlags) | sprite::kReloadAttributes);
    }
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_CopySprite(r3..r7): the copy with an allocation address where no
// routine lies.
uint64_t FN_TwoD_CopySprite__4c4ec(PPCContext* ctx) {
    call_without_allocator(ctx, 8, kCopySpriteMemcall, 0x4c4fcu);
    return 0;
}

// TwoD_FreeSprite(r3): one user less of its palette, texture and
// attributes.
uint64_t FN_TwoD_FreeSprite__4c340(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t s = ctx->r[3];
    routine(ctx, kFreePip, 0x4c354u, {s});
    routine(ctx, kFreeTexture, 0x4c35cu, {s});
    routine(ctx, kFreeAttributes, 0x4c364u, {s});
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_SetSpritePriority(r3 = sprite, r4 = priority): the W of its
// vertices; priority 0 counts as 128.
uint64_t FN_TwoD_SetSpritePriority__4c0d4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t s = ctx->r[3];
    uint32_t q = ctx->r[4] & 0xFFu;
    if (q == 0) q = 128;
    const float depth = guest_utof(ctx, q, 0x4c0f4u) * G(kDepthScale);
    wr_f32(ctx, s + sprite::kDepth, depth);
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_PositionSprite(r3 = sprite, f1 = x, f2 = y).
uint64_t FN_TwoD_PositionSprite__4c0c4(PPCContext* ctx) {
    wr_f32(ctx, ctx->r[3] + sprite::kMatrix + 8, ctx->f[1]);
    wr_f32(ctx, ctx->r[3] + sprite::kMatrix + 20, ctx->f[2]);
    return 0;
}

// TwoD_ResetSprite(r3): the unit matrix again.
uint64_t FN_TwoD_ResetSprite__4c094(PPCContext* ctx) {
    copy_unit_matrix(ctx, ctx->r[3], 0x4c0acu);
    return 0;
}

// TwoD_SortSprites(): lists keep their order.
uint64_t FN_TwoD_SortSprites__4c0d0(PPCContext*) { return 0; }

// TwoD_InsertSprite(r3 = head, r4 = sprite): right after the first member
// with the sprite's key, or at the end.
uint64_t FN_TwoD_InsertSprite__4c514(PPCContext* ctx) {
    const uint32_t head = ctx->r[3], n = ctx->r[4];
    uint32_t c = head;
    if (rd32(ctx, head + sprite::kNext) != 0) {
        const uint32_t key = rd32(ctx, n + sprite::kTextureKey);
        for (;;) {
            if (rd32(ctx, c + sprite::kTextureKey) == key) {
                wr32(ctx, n + sprite::kNext, rd32(ctx, c + sprite::kNext));
                wr32(ctx, c + sprite::kNext, n);
                return 0;
            }
            c = rd32(ctx, c + sprite::kNext);
            if (rd32(ctx, c + sprite::kNext) == 0) break;
        }
    }
    if (rd32(ctx, c + sprite::kNext) == 0) {
        wr32(ctx, c + sprite::kNext, n);
        wr32(ctx, n + sprite::kNext, 0);  // the new end: no stale link may close a loop
    }
    return 0;
}

// TwoD_RemoveSprite(r3 = head, r4 = sprite): unlinks it when it follows
// the head somewhere; the head itself stays.
uint64_t FN_TwoD_RemoveSprite__4c568(PPCContext* ctx) {
    const uint32_t head = ctx->r[3], n = ctx->r[4];
    uint32_t p = head;
    for (;;) {
        const uint32_t c = rd32(ctx, p + sprite::kNext);
        if (c == 0) return 0;
        if (c == n) break;
        p = c;
    }
    wr32(ctx, p + sprite::kNext, rd32(ctx, n + sprite::kNext));
    wr32(ctx, n + sprite::kNext, 0);
    return 0;
}

// printsnippetinfo(r3 = snippet): its size, then its first two words.
uint64_t FN_printsnippetinfo__4c5ac(PPCContext* ctx) {
    const uint32_t snippet = ctx->r[3];
    const uint32_t data = rd32(ctx, snippet + snip::kData);
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, gs::kPrintf, 0x4c5c8u, {kFmtSnippetSize, rd16(ctx, snippet + snip::kSize)});
    kernel(ctx, gs::kPrintf, 0x4c5e8u, {kFmtSnippetWords, rd32(ctx, data), rd32(ctx, data + 4)});
    return 0;
}

// TwoD_PrintSprite(r3 = sprite): every field, and the records behind it.
uint64_t FN_TwoD_PrintSprite__4c604(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t s = ctx->r[3];
    MessageWalk m;
    auto snippet = [&](uint32_t at, uint32_t site) {
        m.print(ctx, {}, site);
        routine(ctx, kPrintSnippetInfo, site + 8, {at});
    };
    m.print(ctx, {rd32(ctx, s + sprite::kFlags)}, 0x4c620u);
    m.print(ctx, {rd32(ctx, s + sprite::kNext)}, 0x4c630u);
    m.print(ctx, {}, 0x4c638u);
    routine(ctx, kPrintPoints, 0x4c644u, {s + sprite::kCorners, 4});
    m.print(ctx, {}, 0x4c64cu);
    routine(ctx, kPrintMatrix, 0x4c654u, {s + sprite::kMatrix});
    m.print(ctx, {rd32(ctx, s + sprite::kTextureKey)}, 0x4c664u);
    for (uint32_t f : {sprite::kULeft, sprite::kVTop, sprite::kURight, sprite::kVBottom, sprite::kDepth})
        m.print_float(ctx, rd_f32(ctx, s + f), 0x4c680u);
    snippet(s + sprite::kDbl, 0x4c6d0u);
    snippet(s + sprite::kTxAttr, 0x4c6e8u);

    const uint32_t load = rd32(ctx, s + sprite::kLoad);
    const uint32_t first = rd32(ctx, load);
    m.print(ctx, {first}, 0x4c700u);
    if (first != 0)
        m.print(ctx, {rd32(ctx, first)}, 0x4c714u);
    else
        m.skip(ctx);
    for (uint32_t off : {4u, 6u, 8u, 12u, 16u, 18u}) m.print(ctx, {rd16(ctx, load + off)}, 0x4c730u);
    for (uint32_t off : {20u, 24u}) m.print(ctx, {rd32(ctx, load + off)}, 0x4c7a0u);
    snippet(load + rect::kList, 0x4c7c0u);
    snippet(load + rect::kState, 0x4c7d8u);

    const uint32_t p = rd32(ctx, s + sprite::kPip);
    const uint32_t data = rd32(ctx, p + pip::kData);
    m.print(ctx, {data}, 0x4c7f0u);
    if (data != 0)
        m.print(ctx, {rd32(ctx, data)}, 0x4c804u);
    else
        m.skip(ctx);
    m.print(ctx, {rd16(ctx, p + pip::kFirst)}, 0x4c818u);
    m.print(ctx, {rd16(ctx, p + pip::kCount)}, 0x4c828u);
    snippet(p + pip::kList, 0x4c838u);

    const uint32_t h = rd32(ctx, s + sprite::kHeader);
    for (uint32_t off = 0; off <= hdr::kExpansion; off += 4) m.print(ctx, {rd32(ctx, h + off)}, 0x4c860u);
    const uint32_t lods = rd32(ctx, h + hdr::kLods);
    m.print(ctx, {rd32(ctx, lods)}, 0x4c8a0u);
    m.print(ctx, {rd32(ctx, lods + 4)}, 0x4c8b4u);
    const uint32_t c = rd32(ctx, h + hdr::kCompression);
    m.print(ctx, {c}, 0x4c8c8u);
    if (c != 0)
        m.print(ctx, {rd16(ctx, c), rd16(ctx, c + 2), rd16(ctx, c + 4), rd16(ctx, c + 6)}, 0x4c8f0u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_TwoD_LoadSprite_memcall__4c128), GAME_ROW(FN_TwoD_LoadSprite__4c318),
    GAME_ROW(FN_TwoD_CopySprite_memcall__4c380), GAME_ROW(FN_TwoD_CopySprite__4c4ec),
    GAME_ROW(FN_TwoD_FreeSprite__4c340),         GAME_ROW(FN_TwoD_SetSpritePriority__4c0d4),
    GAME_ROW(FN_TwoD_PositionSprite__4c0c4),     GAME_ROW(FN_TwoD_ResetSprite__4c094),
    GAME_ROW(FN_TwoD_SortSprites__4c0d0),        GAME_ROW(FN_TwoD_InsertSprite__4c514),
    GAME_ROW(FN_TwoD_RemoveSprite__4c568),       GAME_ROW(FN_printsnippetinfo__4c5ac),
    GAME_ROW(FN_TwoD_PrintSprite__4c604),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
