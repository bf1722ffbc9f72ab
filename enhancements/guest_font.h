// The game's font record as the restored screens use it: copying one with
// its self-pointers relocated, whether a font maps a character, and the
// width of a text in a font.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

namespace tessel::enhancements {

// The game's 5,916-byte font record (the fields these helpers read).
struct GuestFont {
    static constexpr uint32_t kSize = 5916;
    static constexpr uint32_t kTexture = 76;        // texture word
    static constexpr uint32_t kDefaultWidth = 144;  // u8 width of an unmapped character
    static constexpr uint32_t kCharMap = 148;       // pointer to (skip, count) byte pairs
    static constexpr uint32_t kWidths = 152;        // pointer to one width byte per glyph
    static constexpr uint32_t kGlyphs = 160;        // forty 144-byte glyph entries
    static constexpr uint32_t kGlyphStride = 144;
    static constexpr uint32_t kGlyphCount = 40;
    static constexpr uint32_t kLabelWord = 232;     // nonzero in a usable label font
};

// A font pointer whose whole record lies inside guest memory.
bool font_fits(uint32_t font);

// Copies the font record at source to destination and points the glyph
// entries' words that pointed into the source at the same place in the
// copy. 0 (nothing copied) unless both records lie inside guest memory.
int32_t copy_guest_font(PPCContext* ctx, uint32_t destination, uint32_t source);

// The font's character map gives the character a glyph 0..39.
bool best_times_font_maps(PPCContext* ctx, uint32_t font, uint32_t character);

// The summed glyph widths of text in the font; unmapped characters count
// the default width. 0 for an empty text or a font without a map.
int32_t best_times_text_width(PPCContext* ctx, uint32_t font, const char* text);

}  // namespace tessel::enhancements
