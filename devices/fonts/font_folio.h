// The font folio (folio 9): font files opened by name into guest memory and
// kept in four host slots, text states that lay text out with a font and
// hold a triangle-engine command list of background rectangles, glyph
// texture loads and glyph quads, and DrawText, which splices that list into a
// GState's current command list with a branch there and a branch back.
//
// Everything the guest sees lives in guest memory, big-endian: the
// FontRecord (108 bytes), the FontTextState (144-byte header followed by one
// 32-byte quad record per background line and per text byte) and the list.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

namespace tessel {

// Results of the font folio.
constexpr uint32_t kFontErrBadType = 0xd57ed101u;
constexpr uint32_t kFontErrNoItem = 0xd5567001u;
constexpr uint32_t kFontErrBadArg = 0xd5567002u;
constexpr uint32_t kFontErrNoFile = 0xd5567005u;
constexpr uint32_t kFontErrNoMemory = 0xd5567006u;
constexpr uint32_t kFontErrBadFile = 0xd5567101u;
constexpr uint32_t kFontErrBadVersion = 0xd5567102u;
constexpr uint32_t kFontErrBadTexel = 0xd5567103u;
constexpr uint32_t kFontErrBadTextState = 0xd5567104u;
constexpr uint32_t kFontErrBadGState = 0xd5567108u;

constexpr uint32_t kFontItemType = 0x601u;
constexpr uint32_t kFontRecordSize = 108u;
constexpr uint32_t kFontNameBlockSize = 64u;
constexpr uint32_t kFontTextDescSize = 68u;
constexpr uint32_t kFontTextStateHeader = 144u;
constexpr uint32_t kFontQuadRecordSize = 32u;
constexpr uint32_t kFontMaxDescs = 64u;
constexpr uint32_t kFontMaxTextBytes = 4096u;
constexpr uint32_t kFontMaxRanges = 64u;
constexpr uint32_t kFontMaxBackgroundLines = 256u;

// FontRecord field offsets.
enum FontRecordOffset : uint32_t {
    kFrName = 16,
    kFrItem = 24,
    kFrOpenCount = 36,
    kFrCellHeight = 48,
    kFrDepth = 56,
    kFrFirstCode = 60,
    kFrLastCode = 64,
    kFrSpacing = 68,
    kFrAscent = 72,
    kFrDescent = 76,
    kFrLeading = 80,
    kFrRowLength = 84,
    kFrFileBlock = 88,
    kFrCharTable = 92,
    kFrTexels = 96,
    kFrMaxRange = 100,
    kFrMaxGap = 104,
};

// One open font.
struct FontSlot {
    uint8_t used;
    uint32_t item;
    uint32_t name_block;
    uint32_t file_block;
    uint32_t file_size;
    uint32_t record;
};
constexpr int kFontSlots = 4;
extern FontSlot g_font_slots[kFontSlots];

// The FontRecord of the first used slot holding item, 0 when none.
uint32_t font_record_of(uint32_t item);

// Host copy of one text descriptor and its text.
struct FontTextDescCopy {
    uint32_t guest_address;
    float pen_x, baseline_y;
    uint32_t text_color, background_color;
    float scale_x, scale_y;
    uint32_t flags;
    float glyph_w, background_w;
    float clip_left, clip_top, clip_right, clip_bottom;
    uint32_t text_address, length;
    uint8_t text[kFontMaxTextBytes + 1];
};

// One texture load of a run of glyph cells.
struct GlyphRange {
    uint32_t texel_address;
    uint32_t quad_count;
    uint32_t cell_height;
    uint32_t depth;
    uint32_t byte_count;
    uint32_t texel_offset;
    uint8_t first_code, last_code;
    uint8_t pad[2];
    uint32_t first_quad;
};

// One visible character.
struct GlyphQuad {
    float x, top, w;
    uint32_t background_color, text_color;
    uint32_t v_offset;
    float screen_width, screen_height, texel_width;
    uint8_t code;
    uint8_t pad[3];
};

// One background rectangle behind a line of text.
struct BackgroundRect {
    float left, top, right, bottom, w;
    uint32_t color;
    uint32_t culled;
};

// Where the list writer records the primitives it writes.
struct FontEmitCursor {
    PPCContext* ctx;
    uint32_t records;   // guest address of the first TextQuadRecord
    uint32_t capacity;  // background lines + text bytes
    uint32_t written;
    float origin_x, origin_y;
};

}  // namespace tessel

extern "C" {
// FindAndOpenItem for fonts: the font item or a negative code.
uint32_t m2_font_find_and_open_item(uint32_t type, uint32_t tags);
// Releases the font held by item, if any (every deleted item passes here).
void m2_font_release_item(uint32_t item);
// Guest-OS pool reset: forgets every open font (their guest records and
// blocks go with the heap and the item pool).
void m2_font_reset_slots(void);

// Folio 9 entry: 1 when served (ordinals 0 to 2), 0 otherwise.
uint32_t recomp_call_font_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

int32_t m2_font_create_text_state(PPCContext* ctx, uint32_t out, uint32_t font_item, uint32_t descs,
                                  uint32_t count);
uint32_t m2_font_build_render_table(PPCContext* ctx, uint32_t text_state, uint32_t record,
                                    const tessel::FontTextDescCopy* descs, uint32_t count, tessel::GlyphQuad* slice,
                                    uint32_t capacity, int32_t range_first, int32_t range_last);
uint32_t m2_font_texel_address(PPCContext* ctx, uint32_t record, int32_t code, uint32_t* texel_offset);
uint32_t m2_font_create_te_lists(PPCContext* ctx, uint32_t text_state, uint32_t block, uint32_t block_size,
                                 uint32_t range_count, const tessel::GlyphRange* ranges,
                                 const tessel::GlyphQuad* quads, const tessel::BackgroundRect* rects,
                                 uint32_t rect_count, tessel::FontEmitCursor* cursor);
void m2_font_store_vertex(tessel::FontEmitCursor* cursor, uint32_t list_address, float x, float y);
}
