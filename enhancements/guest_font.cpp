#include "enhancements/guest_font.h"

#include <cstring>

#include "enhancements/hook_calls.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

constexpr uint32_t kMapPairs = 128;
constexpr uint32_t kMapEnd = 255;
constexpr int32_t kUnmapped = -1000;  // no run of the map holds the character

// The glyph index of character c in the map at map, or kUnmapped when the
// map ends (skip 255) or its 128 pairs run out first. A character in the
// gap before a run resolves through that run (possibly below 0).
int32_t glyph_of(PPCContext* ctx, uint32_t map, uint32_t c) {
    int32_t end = 0, glyphs = 0;
    for (uint32_t i = 0; i < kMapPairs; ++i) {
        const uint32_t skip = rd8(ctx, map + 2 * i), count = rd8(ctx, map + 2 * i + 1);
        if (skip == kMapEnd) return kUnmapped;
        const int32_t start = end + static_cast<int32_t>(skip);
        end = start + static_cast<int32_t>(count);
        if (static_cast<int32_t>(c) <= end) return glyphs + (static_cast<int32_t>(c) - start) - 1;
        glyphs += static_cast<int32_t>(count);
    }
    return kUnmapped;
}

}  // namespace

bool font_fits(uint32_t font) { return record_fits(font, GuestFont::kSize); }

int32_t copy_guest_font(PPCContext* ctx, uint32_t destination, uint32_t source) {
    if (!hook_ready(ctx) || !font_fits(destination) || !font_fits(source)) return 0;
    // A raw copy of the whole record, then the glyph words relocated.
    std::memmove(ctx->mem + destination, ctx->mem + source, GuestFont::kSize);
    for (uint32_t k = 0; k < GuestFont::kGlyphCount; ++k) {
        const uint32_t at = destination + GuestFont::kGlyphs + GuestFont::kGlyphStride * k;
        const uint32_t word = rd32(ctx, at);
        if (word >= source && word - source < GuestFont::kSize) wr32(ctx, at, destination + (word - source));
    }
    return 1;
}

bool best_times_font_maps(PPCContext* ctx, uint32_t font, uint32_t character) {
    const uint32_t widths = rd32(ctx, font + GuestFont::kWidths);
    const uint32_t map = rd32(ctx, font + GuestFont::kCharMap);
    if (widths - 1u > 0xfffffbfu || map - 1u > 0xffffdffu) return false;
    const int32_t g = glyph_of(ctx, map, character);
    return g != kUnmapped && g >= 0 && g < static_cast<int32_t>(GuestFont::kGlyphCount);
}

int32_t best_times_text_width(PPCContext* ctx, uint32_t font, const char* text) {
    const uint32_t map = rd32(ctx, font + GuestFont::kCharMap);
    const uint32_t widths = rd32(ctx, font + GuestFont::kWidths);
    if (map == 0 || map > 0xffffe00u || widths == 0 || text == nullptr || *text == 0) return 0;
    const uint32_t fallback = rd8(ctx, font + GuestFont::kDefaultWidth);
    int32_t sum = 0;
    for (const char* p = text; *p; ++p) {
        const int32_t g = glyph_of(ctx, map, static_cast<uint8_t>(*p));
        sum += static_cast<int32_t>(g >= 0 ? rd8(ctx, widths + static_cast<uint32_t>(g)) : fallback);
    }
    return sum;
}

}  // namespace tessel::enhancements
