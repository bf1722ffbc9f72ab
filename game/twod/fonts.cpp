// Bitmap fonts: a sprite holding a sheet of glyph cells, a few layout
// bytes, a character-range table, a glyph-width table and forty glyph
// sprites sharing the sheet. Drawing a string lays out one glyph sprite per
// character and hands the glyph list to the sprite drawer.
//
// The font record (5,916 bytes):
//   +0   the sheet sprite        +144 u8 cell width   +145 u8 cell height
//   +146 u8 cells per row        +148 range table      +152 width table
//   +156 40 glyph sprites; glyph sprite 0 heads the list of all forty
// The range table is (skip, count) byte pairs ended by a skip of 255: from
// code P = 0 and glyph G = 0, each pair skips `skip` codes, then maps codes
// P + 1 .. P + count to glyphs G .. G + count - 1.
//
// Font records come from art images as well as from this loader, so the
// text routine reads them defensively: no division by a cells-per-row byte
// of 0, no endless walk of a range table without its end mark.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

constexpr uint32_t kCellWidth = 144, kCellHeight = 145, kCellsPerRow = 146, kRangeTable = 148, kWidthTable = 152;
constexpr uint32_t kGlyphs = 156, kGlyphCount = 40;
constexpr uint32_t kFontRecord = kGlyphs + kGlyphCount * sprite::kRecord;
static_assert(kFontRecord == 5916);

constexpr uint32_t kEdgeTrim = 0x14EC00u;  // subtracted from right and bottom edges
constexpr uint32_t kFmtNoSheet = 0x14EC04u;
constexpr uint32_t kSheetPriority = 255;
constexpr uint32_t kRangeEnd = 255, kMaxRangePairs = 256;
constexpr uint32_t kFrame = 64;

uint32_t glyph(uint32_t font, uint32_t i) { return font + kGlyphs + sprite::kRecord * i; }

// The glyph of character code c, or -1.
int32_t lookup(PPCContext* ctx, uint32_t table, uint32_t c) {
    int32_t p = 0, g = 0;
    for (uint32_t pair = 0; pair < kMaxRangePairs; ++pair, table += 2) {
        const uint32_t skip = rd8(ctx, table);
        if (skip == kRangeEnd) return -1;
        const int32_t count = rd8(ctx, table + 1);
        p += static_cast<int32_t>(skip);
        if (static_cast<int32_t>(c) <= p + count) {
            const int32_t found = static_cast<int32_t>(c) - p + g - 1;
            return found < 0 ? -1 : found;
        }
        p += count;
        g += count;
    }
    return -1;
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// TwoD_LoadFont_memcall(r3 = font, r4 = file name, r5 = cell width, r6 =
// cell height, r7 = cells per row, r8 = range table, r9 = width table, r10
// = allocation routine): the sheet, the layout and forty glyph sprites
// sharing it; the sheet load's result.
uint64_t FN_TwoD_LoadFont_memcall__4e8a0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t font = ctx->r[3], name = ctx->r[4], cw = ctx->r[5], ch = ctx->r[6], cpr = ctx->r[7];
    const uint32_t ranges = ctx->r[8], widths = ctx->r[9], allocator = ctx->r[10];
    const uint32_t r = routine(ctx, kLoadSpriteMemcall, 0x4e8e0u, {font, name, kSheetPriority, allocator});
    if (static_cast<int32_t>(r) < 0) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, gs::kPrintf, 0x4e8f8u, {kFmtNoSheet, name});
    } else {
        wr8(ctx, font + kCellWidth, static_cast<uint8_t>(cw));
        wr8(ctx, font + kCellHeight, static_cast<uint8_t>(ch));
        wr8(ctx, font + kCellsPerRow, static_cast<uint8_t>(cpr));
        wr32(ctx, font + kRangeTable, ranges);
        wr32(ctx, font + kWidthTable, widths);
        for (uint32_t k = 0; k < kGlyphCount; ++k) {
            routine(ctx, kCopySpriteMemcall, 0x4e930u, {glyph(font, k), font, 1, 1, 1, allocator});
            if (k > 0) routine(ctx, kInsertSprite, 0x4e944u, {glyph(font, 0), glyph(font, k)});
        }
    }
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_LoadFont(r3..r9): the load with an allocation address where no
// routine lies.
uint64_t FN_TwoD_LoadFont__4e970(PPCContext* ctx) {
    call_without_allocator(ctx, 10, kLoadFontMemcall, 0x4e980u);
    return 0;
}

// TwoD_FreeFont(r3 = font): the glyph sprites, then the sheet; 0.
uint64_t FN_TwoD_FreeFont__4e998(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t font = ctx->r[3];
    for (uint32_t k = 0; k < kGlyphCount; ++k) routine(ctx, kFreeSprite, 0x4e9c0u, {glyph(font, k)});
    routine(ctx, kFreeSprite, 0x4e9d4u, {font});
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// TwoD_DrawText(r3 = GState, r4 = font, r5 = string, f1 = x, f2 = y): at
// most 40 characters from the pen's top-left corner, one glyph sprite
// each; 0.
uint64_t FN_TwoD_DrawText__4e9f8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], font = ctx->r[4], text = ctx->r[5];
    float x = ctx->f[1];
    const float y = ctx->f[2];
    uint32_t n = kernel(ctx, kStrlen, 0x4ea20u, {text});
    if (n > kGlyphCount) n = kGlyphCount;
    for (uint32_t k = 0; k < kGlyphCount; ++k)
        wr32(ctx, glyph(font, k) + sprite::kFlags, rd32(ctx, glyph(font, k) + sprite::kFlags) & ~sprite::kVisible);

    const uint32_t cw = rd8(ctx, font + kCellWidth), ch = rd8(ctx, font + kCellHeight);
    const uint32_t cpr = rd8(ctx, font + kCellsPerRow) == 0 ? 1u : rd8(ctx, font + kCellsPerRow);
    const uint32_t ranges = rd32(ctx, font + kRangeTable), widths = rd32(ctx, font + kWidthTable);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t g = lookup(ctx, ranges, rd8(ctx, text + i));
        if (g < 0) {
            x = x + guest_utof(ctx, cw, 0x4eab0u);
            continue;
        }
        const uint32_t s = glyph(font, i);
        wr32(ctx, s + sprite::kFlags, rd32(ctx, s + sprite::kFlags) | sprite::kVisible);
        const float h = guest_utof(ctx, ch, 0x4eaf0u);
        const float w = guest_utof(ctx, rd8(ctx, widths + static_cast<uint32_t>(g)), 0x4eb08u);
        const float k = G(kEdgeTrim);
        const float right = (x + w) - k, bottom = (y + h) - k;
        const float corners[8] = {x, y, x, bottom, right, y, right, bottom};
        for (uint32_t c = 0; c < 8; ++c) wr_f32(ctx, s + sprite::kCorners + 4 * c, corners[c]);
        const int32_t column = g % static_cast<int32_t>(cpr), row = g / static_cast<int32_t>(cpr);
        const float u = guest_itof(ctx, column * static_cast<int32_t>(cw), 0x4eb70u);
        const float v = guest_itof(ctx, row * static_cast<int32_t>(ch), 0x4eb88u);
        wr_f32(ctx, s + sprite::kULeft, u);
        wr_f32(ctx, s + sprite::kVTop, v);
        wr_f32(ctx, s + sprite::kURight, (u + w) - k);
        wr_f32(ctx, s + sprite::kVBottom, (v + h) - k);
        routine(ctx, kSetSpritePriority, 0x4ebbcu, {s, kSheetPriority});
        x = x + w;
    }
    routine(ctx, kDrawSprites, 0x4ebd8u, {gs, glyph(font, 0)});
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_TwoD_LoadFont_memcall__4e8a0),
    GAME_ROW(FN_TwoD_LoadFont__4e970),
    GAME_ROW(FN_TwoD_FreeFont__4e998),
    GAME_ROW(FN_TwoD_DrawText__4e9f8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
