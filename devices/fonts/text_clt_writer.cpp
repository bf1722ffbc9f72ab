// The text command-list writer: turns laid-out text (background rectangles,
// glyph texture ranges and glyph quads) into the words of one triangle-engine
// command list and records each drawn primitive in the text state's quad
// records. Every word is bounds-checked against the block; a word that does
// not fit is skipped and marks the list as overflowed.
#include "devices/fonts/font_folio.h"
#include "devices/fonts/font_internal.h"
#include "runtime/guest_memory.h"

namespace {

using namespace tessel;

// Builds one command list in a guest memory block, using a bounded word cursor that every emitted
// word passes through. m2_font_create_te_lists sends background quads first, then the shared
// texture state, then each non-empty range's texture load and glyph quads. For each drawn quad,
// the address of its first word goes to m2_font_store_vertex, which appends a record through the
// caller's cursor. The text state receives the address of the words DrawText fills in later and a
// running count of colour changes.
class ListWriter {
public:
    ListWriter(PPCContext* c, uint32_t block, uint32_t size) : c_(c), p_(block), end_(uint64_t(block) + size) {}

    void word(uint32_t w) {
        // The position advances even when a word is skipped, so once one word misses, all later
        // ones miss too and overflow_ stays set. With a 10-byte block, words at offsets 0 and 4
        // are written and the one at 8 is not, since it would end at 12.
        if (p_ + 4 <= end_)
            wr32(c_, static_cast<uint32_t>(p_), w);
        else
            overflow_ = true;
        p_ += 4;
    }
    void f(float v) { word(font_f2u(v)); }
    void words(std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) word(w);
    }
    uint32_t here() const { return static_cast<uint32_t>(p_); }
    bool overflowed() const { return overflow_; }

private:
    PPCContext* c_;
    uint64_t p_;
    uint64_t end_;
    bool overflow_ = false;
};

constexpr uint32_t kInstrCntl = 0x10000014u;  // register 0x14 := next word

}  // namespace

extern "C" {

// Does nothing when the cursor is null or full, so callers need no check of their own. Positions
// are stored relative to the cursor's origin, and the four words after them are cleared.
void m2_font_store_vertex(FontEmitCursor* cursor, uint32_t list_address, float x, float y) {
    if (!cursor || cursor->written >= cursor->capacity) return;
    PPCContext* c = cursor->ctx;
    const uint32_t r = cursor->records + kFontQuadRecordSize * cursor->written;
    wr32(c, r, list_address);
    wr32(c, r + 4, font_f2u(x - cursor->origin_x));
    wr32(c, r + 8, font_f2u(y - cursor->origin_y));
    for (uint32_t off = 12; off <= 24; off += 4) wr32(c, r + off, 0);
    ++cursor->written;
}

uint32_t m2_font_create_te_lists(PPCContext* ctx, uint32_t text_state, uint32_t block, uint32_t block_size,
                                 uint32_t range_count, const GlyphRange* ranges, const GlyphQuad* quads,
                                 const BackgroundRect* rects, uint32_t rect_count, FontEmitCursor* cursor) {
    // Only the rectangles are checked for null; a non-zero range_count requires valid ranges, and
    // valid quads wherever a range has any.
    if (rect_count > 0 && !rects) return kFontErrNoMemory;
    ListWriter out(ctx, block, block_size);

    // Block A: untextured, constant-colour state for the background quads.
    if (rect_count > 0) {
        out.words({kInstrCntl, 0x20, 0x10007C08, 0x2000, 0x10007C10, 0x18600, 0x10007410, 0, 0x10009008, 0xF,
                   0x10008058, 0, 0x10008078, 0});
        for (uint32_t i = 0; i < rect_count; ++i) {
            const BackgroundRect& r = rects[i];
            if (r.culled) continue;
            // The record is taken before the header word is emitted, so here() is still the
            // address of the quad's first word.
            m2_font_store_vertex(cursor, out.here(), r.left, r.top);
            // Each channel scales from 0..255 to 0..1: colour 0xFF8000 gives red 1.0, green about
            // 0.502 and blue 0.
            const float red = float(double(r.color >> 16) / 255.0);
            const float green = float(double((r.color >> 8) & 0xFF) / 255.0);
            const float blue = float(double(r.color & 0xFF) / 255.0);
            out.word(0x201D0003u);
            const float xs[4] = {r.left, r.left, r.right, r.right};
            const float ys[4] = {r.top, r.bottom, r.bottom, r.top};
            for (int v = 0; v < 4; ++v) {
                out.f(xs[v]);
                out.f(ys[v]);
                out.f(red);
                out.f(green);
                out.f(blue);
                out.f(1.0f);
                out.f(r.w);
            }
        }
    }

    // Block B: texturing and blending state; the destination-source values
    // stay zero until DrawText fills them.
    const uint32_t depth = range_count ? ranges[0].depth : 0;
    out.words({kInstrCntl, 0x20, 0x1000643C, ((depth << 4) & 0xFF) | 0x800, 0x10006404, 0x100, 0x10006408, 0x2000,
               0x1000640C, 0x800, 0x10006410, 0x8200, 0x10009008, 0x6F, 0x10028050, 0, 0, 0, 0x10008070, 0});
    // Must directly precede the next words: the saved address is that of the 0x10038030 word, and
    // the four zeros follow it.
    wr32(ctx, text_state + 136, out.here());
    out.words({0x10038030, 0, 0, 0, 0});

    // Block C: per range a texture load, then its quads.
    uint32_t current_color = 0xFFFFFFFFu, color_blocks = 0;
    const uint32_t row_length = rd32(ctx, rd32(ctx, text_state) + kFrRowLength) & 0xFFFF;
    for (uint32_t i = 0; i < range_count; ++i) {
        const GlyphRange& r = ranges[i];
        if (r.quad_count == 0) continue;
        // A depth of 4 gives 2 texels per byte and 8 gives 1; a depth of 0 counts as 2, which
        // avoids a division by zero.
        const uint32_t per_byte = r.depth ? 8 / r.depth : 2;
        const uint32_t codes = uint32_t(r.last_code) - uint32_t(r.first_code) + 1;
        // Both halves hold the last valid coordinate, not the size. With depth 4, a row length of
        // 16 bytes, 3 codes and a cell height of 20, u ends at 31 and v at 59, giving 0x001F003B.
        const uint32_t uv_limit = (((per_byte * row_length - 1) << 16) & 0x03FF0000u) |
                                  ((codes * r.cell_height - 1) & 0x3FFu);
        out.words({kInstrCntl, 0x20, 0x10006424, r.texel_address, 0x10006414, 0, 0x10006428, r.byte_count,
                   kInstrCntl, 1, 0x10006414, 0, 0x1001642C, uv_limit, 0x03FF03FF});
        for (uint32_t q = 0; q < r.quad_count; ++q) {
            const GlyphQuad& g = quads[r.first_quad + q];
            // Consecutive quads of one text colour share a block, even across ranges. Colours
            // 0x10, 0x10, 0x20, 0x10 emit three blocks.
            if (g.text_color != current_color) {
                out.words({kInstrCntl, 0x20, 0x10016440, g.text_color, g.text_color, 0x10008054, g.background_color,
                           0x1000800C, 1, 0x10008064, 2});
                current_color = g.text_color;
                ++color_blocks;
            }
            // Taken after any colour block, so the record points at the quad itself and not at the
            // state words before it.
            const uint32_t header = out.here();
            const float v0 = float(g.v_offset), v1 = float(g.v_offset + r.cell_height);
            out.word(0x201E0003u);
            const float xs[4] = {g.x, g.x + g.screen_width, g.x + g.screen_width, g.x};
            const float ys[4] = {g.top, g.top, g.top + g.screen_height, g.top + g.screen_height};
            const float us[4] = {0.0f, g.texel_width, g.texel_width, 0.0f};
            const float vs[4] = {v0, v0, v1, v1};
            for (int v = 0; v < 4; ++v) {
                out.f(xs[v]);
                out.f(ys[v]);
                out.f(g.w);
                out.f(us[v]);
                out.f(vs[v]);
            }
            m2_font_store_vertex(cursor, header, g.x, g.top);
        }
    }

    // Block D.
    out.words({kInstrCntl, 0x20});

    wr32(ctx, text_state + 120, rd32(ctx, text_state + 120) + color_blocks);
    // A zero list address ends the records when there is room; written does not advance, so a
    // later store overwrites it.
    if (cursor && cursor->written < cursor->capacity)
        wr32(ctx, cursor->records + kFontQuadRecordSize * cursor->written, 0);
    // On success this is the address just past the last word. On overflow, the words that fitted,
    // the records and the text state changes all remain in place.
    return out.overflowed() ? kFontErrNoMemory : out.here();
}

}  // extern "C"
