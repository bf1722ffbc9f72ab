// Text states: CreateTextState lays text out with an open font and writes
// its command list; DrawText splices that list into a GState's list;
// DeleteTextState gives it back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "devices/fonts/font_folio.h"
#include "devices/fonts/font_internal.h"
#include "devices/display/gstate_folio.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

using namespace tessel;

// Turns text descriptors into a text state with its own command list, and links that list into a
// GState's list when drawn. Creation copies and checks the descriptors, counts the codes used,
// builds background rectangles, groups codes into texture ranges and lays out the quads of each
// range before the list writer runs. The text state in guest memory is what connects the calls: it
// holds the list address, the list end and both block sizes, and a word with its own address that
// drawing and deletion check first.
constexpr uint32_t kGlyphWDefault = 0x3F7FFFDEu;       // 0.999998
constexpr uint32_t kBackgroundWDefault = 0x3F7FF972u;  // 0.9999

float rdf(PPCContext* c, uint32_t ea) { return font_u2f(rd32(c, ea)); }
void wrf(PPCContext* c, uint32_t ea, float v) { wr32(c, ea, font_f2u(v)); }

bool font_diag() { return std::getenv("M2_FONT_DIAG") != nullptr; }

// The font fields layout needs, read once per call.
struct FontMetrics {
    // first and last are signed, so they compare directly with the signed codes used in the
    // layout.
    uint32_t record;
    uint32_t cell_height, depth, spacing, ascent, descent, leading, row_length;
    int32_t first, last;
    uint32_t char_table, texels, max_range, max_gap;
};

FontMetrics read_metrics(PPCContext* c, uint32_t record) {
    FontMetrics m{};
    m.record = record;
    m.cell_height = rd32(c, record + kFrCellHeight);
    m.depth = rd32(c, record + kFrDepth);
    m.first = static_cast<int32_t>(rd32(c, record + kFrFirstCode));
    m.last = static_cast<int32_t>(rd32(c, record + kFrLastCode));
    m.spacing = rd32(c, record + kFrSpacing);
    m.ascent = rd32(c, record + kFrAscent);
    m.descent = rd32(c, record + kFrDescent);
    m.leading = rd32(c, record + kFrLeading);
    m.row_length = rd32(c, record + kFrRowLength);
    m.char_table = rd32(c, record + kFrCharTable);
    m.texels = rd32(c, record + kFrTexels);
    m.max_range = rd32(c, record + kFrMaxRange);
    m.max_gap = rd32(c, record + kFrMaxGap);
    return m;
}

bool in_font(const FontMetrics& m, int32_t code) { return m.first <= code && code <= m.last; }

// Guest address of a code's character-table entry (64-bit so that a table
// near the top of memory cannot wrap).
uint64_t entry_address(const FontMetrics& m, int32_t code) {
    // The code must not lie below first. With first 32, code 65 has its entry 132 bytes into the
    // table.
    return uint64_t(m.char_table) + 4u * uint64_t(int64_t(code) - m.first);
}

// Width in texels of a code; 0 outside the font or for an unreadable entry.
uint32_t glyph_width(PPCContext* c, const FontMetrics& m, int32_t code) {
    // The low 8 bits of an entry are the width and the bits from 10 up are the texel offset:
    // 0x00012C0A means width 10 and offset 75. The address bound keeps the four bytes read below
    // 0x10000000.
    if (!in_font(m, code)) return 0;
    const uint64_t e = entry_address(m, code);
    if (e >= 0x0FFFFFFDu) return 0;
    return rd32(c, static_cast<uint32_t>(e)) & 0xFF;
}

// Stores 0 in the caller's out word when its address is usable.
void clear_out(PPCContext* c, uint32_t out) {
    if (out >= 1 && out <= 0x0FFFFFFCu) wr32(c, out, 0);
}

// Background rectangles of every descriptor with a background, one per
// non-empty line, up to `lines` of them.
void background_rects(const FontMetrics& m, PPCContext* c, const FontTextDescCopy* d, const bool* adds_lines,
                      uint32_t count, BackgroundRect* rects, uint32_t lines) {
    // Counts culled rectangles too, so the entries made match the line count that the caller
    // worked out from the same text.
    uint32_t made = 0;
    const float ascent = float(m.ascent), descent = float(m.descent), spacing = float(m.spacing);
    for (uint32_t i = 0; i < count && made < lines; ++i) {
        const FontTextDescCopy& t = d[i];
        if (t.background_color == 0 || !adds_lines[i]) continue;
        float pen = t.pen_x, y = t.baseline_y;
        const float w = (t.flags & 1) ? t.background_w : font_u2f(kBackgroundWDefault);
        const float step = float(m.cell_height + m.leading) * t.scale_y;
        auto make = [&] {
            if (made >= lines) return;
            BackgroundRect& r = rects[made++];
            // The pen already stands one spacing past the last glyph. At scale 1, two glyphs of
            // width 8 with spacing 1 starting at 10 leave the pen at 28, and the right edge
            // becomes 27.
            r = BackgroundRect{t.pen_x, y - ascent * t.scale_y, pen - spacing, y + descent * t.scale_y, w,
                               t.background_color, 0};
            // A line must fit the clip box fully in height, but needs only to overlap it in width,
            // where it is then trimmed. A culled rectangle keeps its place in the array.
            if (t.clip_top <= r.top && r.bottom <= t.clip_bottom && t.clip_left <= r.right &&
                r.left <= t.clip_right) {
                r.left = std::max(r.left, t.clip_left);
                r.right = std::min(r.right, t.clip_right);
            } else {
                r.culled = 1;
            }
        };
        uint32_t p = 0;
        // Leading newlines move the baseline down without making a rectangle.
        while (p < t.length && t.text[p] == '\n') {
            y += step;
            ++p;
        }
        for (uint32_t j = p; j < t.length; ++j) {
            const uint8_t ch = t.text[j];
            if (ch == '\n') {
                // text[p] is not a newline, so j is past p here and j - 1 stays inside the text.
                // An empty line between two newlines makes no rectangle.
                if (t.text[j - 1] != '\n') make();
                y += step;
                pen = t.pen_x;
            } else if (in_font(m, ch)) {
                if (entry_address(m, ch) >= 0x0FFFFFFDu)
                    pen += spacing * t.scale_x;
                else
                    pen += float(glyph_width(c, m, ch) + m.spacing) * t.scale_x;
            }
        }
        // Closes a last line that has no newline after it; text made only of newlines has p equal
        // to length and makes nothing.
        if (t.length > p && t.text[t.length - 1] != '\n') make();
    }
}

// Host work tables of one CreateTextState, freed on every return.
struct WorkTables {
    std::unique_ptr<FontTextDescCopy[]> descs;
    std::unique_ptr<GlyphRange[]> ranges;
    std::unique_ptr<GlyphQuad[]> quads;
    uint32_t counters[256];
};

}  // namespace

extern "C" {

// Adds the texel offset from the code's table entry to the font's texel base. A code outside the
// font, or one with an unreadable entry, gets offset 0 and so the base itself.
uint32_t m2_font_texel_address(PPCContext* ctx, uint32_t record, int32_t code, uint32_t* texel_offset) {
    const FontMetrics m = read_metrics(ctx, record);
    uint32_t offset = 0;
    if (in_font(m, code)) {
        const uint64_t e = entry_address(m, code);
        if (e < 0x0FFFFFFDu) offset = rd32(ctx, static_cast<uint32_t>(e)) >> 10;
    }
    if (texel_offset) *texel_offset = offset;
    return m.texels + offset;
}

// Walks the text of every descriptor but stores quads only for codes within range_first to
// range_last, so a glyph's position does not depend on how the codes were split into ranges. The
// box in the text state is read at the start and written back at the end, which lets successive
// calls widen it together. Returns the number of quads stored in slice.
uint32_t m2_font_build_render_table(PPCContext* ctx, uint32_t text_state, uint32_t record,
                                    const FontTextDescCopy* descs, uint32_t count, GlyphQuad* slice,
                                    uint32_t capacity, int32_t range_first, int32_t range_last) {
    float left = rdf(ctx, text_state + 24), top = rdf(ctx, text_state + 28);
    float right = rdf(ctx, text_state + 48), bottom = rdf(ctx, text_state + 52);
    if (count == 0) return 0;
    const FontMetrics m = read_metrics(ctx, record);
    const float ascent = float(m.ascent), descent = float(m.descent);
    const uint32_t cap = std::min(capacity, kFontMaxTextBytes);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const FontTextDescCopy& t = descs[i];
        float y = t.baseline_y;
        const float w = (t.flags & 1) ? t.glyph_w : font_u2f(kGlyphWDefault);
        // Tests the first line only: a descriptor that fails here is skipped whole, and its later
        // lines are not looked at.
        if (y + descent * t.scale_y > t.clip_bottom || t.clip_top > y - ascent * t.scale_y ||
            t.pen_x > t.clip_right)
            continue;
        bottom = std::max(bottom, y + descent * t.scale_y);
        top = std::min(top, y - ascent * t.scale_y);
        if (t.length == 0) continue;
        float pen = t.pen_x;
        for (uint32_t j = 0; j < t.length; ++j) {
            const uint8_t ch = t.text[j];
            if (ch == '\n') {
                y += float(m.cell_height + m.leading) * t.scale_y;
                // With a positive vertical scale the following lines lie lower still, so the walk
                // can stop at the first one that passes the clip bottom.
                if (y + descent * t.scale_y > t.clip_bottom) break;
                bottom = std::max(bottom, y + descent * t.scale_y);
                top = std::min(top, y - ascent * t.scale_y);
                pen = t.pen_x;
                continue;
            }
            const uint32_t width = glyph_width(ctx, m, ch);
            if (pen + float(width) * t.scale_x > t.clip_right) break;
            // A glyph of another range, or one starting left of the clip edge, is not stored, but
            // the pen still advances past it below.
            if (range_first <= ch && ch <= range_last && pen >= t.clip_left && n < cap) {
                GlyphQuad& q = slice[n++];
                q = GlyphQuad{};
                q.x = pen;
                q.top = y - ascent * t.scale_y;
                q.w = w;
                q.background_color = t.background_color;
                q.text_color = t.text_color;
                // The cells of a range are stacked vertically in its texture: with range_first 65
                // and cell height 20, code 67 starts at row 40.
                q.v_offset = static_cast<uint32_t>(int32_t(ch) - range_first) * m.cell_height;
                q.screen_width = float(width) * t.scale_x;
                q.screen_height = float(m.cell_height) * t.scale_y;
                q.texel_width = float(width);
                q.code = ch;
                left = std::min(left, pen);
                right = std::max(right, pen + float(width) * t.scale_x);
            }
            // Width 10, spacing 2 and scale 1.5 move the pen by 18.
            pen += float(m.spacing + width) * t.scale_x;
        }
    }
    wrf(ctx, text_state + 24, left);
    wrf(ctx, text_state + 28, top);
    wrf(ctx, text_state + 48, right);
    wrf(ctx, text_state + 52, bottom);
    return n;
}

// Returns 0 or a negative code, and hands the text state's address back through out. Once
// descriptor checking begins, a failure goes through the fail helper, which stores 0 in out; the
// earlier returns leave out untouched.
int32_t m2_font_create_text_state(PPCContext* ctx, uint32_t out, uint32_t font_item, uint32_t descs,
                                  uint32_t count) {
    auto alloc = font_kernel_handler<FontAllocMemFn>(kFontSlotAllocMem);
    auto release = font_kernel_handler<FontFreeMemFn>(kFontSlotFreeMem);
    if (!alloc || !release) return static_cast<int32_t>(kFontErrNoMemory);
    const uint32_t record = font_record_of(font_item);
    if (record == 0) return static_cast<int32_t>(kFontErrNoItem);
    // count is bounded before it is used in the product, so the subtraction cannot wrap.
    if (count < 1 || count > kFontMaxDescs || descs > RECOMP_GUEST_MEM - kFontTextDescSize * count)
        return static_cast<int32_t>(kFontErrBadArg);

    WorkTables w;
    w.descs.reset(new (std::nothrow) FontTextDescCopy[count]);
    w.ranges.reset(new (std::nothrow) GlyphRange[kFontMaxRanges]);
    w.quads.reset(new (std::nothrow) GlyphQuad[kFontMaxTextBytes]);
    if (!w.descs || !w.ranges || !w.quads) return static_cast<int32_t>(kFontErrNoMemory);
    std::fill(std::begin(w.counters), std::end(w.counters), 0u);

    auto fail = [&](uint32_t code) {
        clear_out(ctx, out);
        if (font_diag()) std::fprintf(stderr, "[font] CTS err=%#x\n", code);
        return static_cast<int32_t>(code);
    };

    const FontMetrics m = read_metrics(ctx, record);
    bool adds_lines[kFontMaxDescs] = {};
    uint32_t total = 0, lines = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t d = descs + kFontTextDescSize * i;
        if (uint64_t(d) + kFontTextDescSize > RECOMP_GUEST_MEM) return fail(kFontErrBadArg);
        if (rd32(ctx, d) != kFontTextDescSize) return fail(kFontErrBadVersion);
        FontTextDescCopy& t = w.descs[i];
        t.guest_address = d;
        t.pen_x = rdf(ctx, d + 4);
        t.baseline_y = rdf(ctx, d + 8);
        t.text_color = rd32(ctx, d + 12);
        t.background_color = rd32(ctx, d + 16);
        t.scale_x = rdf(ctx, d + 20);
        t.scale_y = rdf(ctx, d + 24);
        t.flags = rd32(ctx, d + 28);
        t.glyph_w = rdf(ctx, d + 32);
        t.background_w = rdf(ctx, d + 36);
        t.clip_left = rdf(ctx, d + 44);
        t.clip_top = rdf(ctx, d + 48);
        t.clip_right = rdf(ctx, d + 52);
        t.clip_bottom = rdf(ctx, d + 56);
        t.text_address = rd32(ctx, d + 60);
        t.length = rd32(ctx, d + 64);
        // The length limit leaves room in text for the terminating zero written after the copy.
        if (t.length > kFontMaxTextBytes || (t.length && t.text_address > 0x0FFFFFFFu)) return fail(kFontErrBadArg);
        for (uint32_t j = 0; j < t.length; ++j) t.text[j] = static_cast<uint8_t>(rd8(ctx, t.text_address + j));
        t.text[t.length] = 0;
        // The limit applies to all descriptors together, because their quads share one table of
        // kFontMaxTextBytes entries.
        total += t.length;
        if (total > kFontMaxTextBytes) return fail(kFontErrNoMemory);
        uint32_t p = 0;
        while (p < t.length && t.text[p] == '\n') ++p;
        if (p < t.length && t.text[p] != 0) {
            for (uint32_t j = p; j < t.length; ++j) ++w.counters[t.text[j]];
            if (t.background_color != 0) {
                // A line is counted at its first character, so two newlines, ab, two newlines and
                // cd give 2 lines.
                for (uint32_t j = p; j < t.length; ++j)
                    if (t.text[j] != '\n' && (j == p || t.text[j - 1] == '\n')) ++lines;
                adds_lines[i] = true;
            }
        }
    }
    if (lines > kFontMaxBackgroundLines) return fail(kFontErrNoMemory);
    // Having no text at all is a success: out receives 0 and nothing is allocated.
    if (total == 0) {
        clear_out(ctx, out);
        return 0;
    }

    const FontTextDescCopy& d0 = w.descs[0];
    const float ascent = float(m.ascent), descent = float(m.descent);
    // One quad record is reserved for each background line and each text byte: 2 lines and 10
    // bytes need 144 + 32 * 12 = 528 bytes.
    const uint32_t ts_size = kFontTextStateHeader + kFontQuadRecordSize * (lines + total);
    const uint32_t ts = alloc(ts_size, 0);
    if (!ts) return fail(kFontErrNoMemory);
    for (uint32_t i = 0; i < ts_size; i += 4) wr32(ctx, ts + i, 0);
    wr32(ctx, ts + 0, record);
    // The text state's own address, which font_draw_text and font_delete_text_state compare before
    // they use any other word.
    wr32(ctx, ts + 16, ts);
    wr32(ctx, ts + 20, ts_size);
    // The box starts from the first descriptor alone; the layout calls below widen it to cover the
    // rest.
    wrf(ctx, ts + 24, d0.pen_x);
    wrf(ctx, ts + 28, d0.baseline_y - ascent);
    wrf(ctx, ts + 48, d0.pen_x + 1.0f);
    wrf(ctx, ts + 52, descent + d0.baseline_y);
    wr32(ctx, ts + 116, lines);
    wr32(ctx, ts + 124, ts + 124);
    wr32(ctx, ts + 128, ts + 124);
    wr32(ctx, ts + 132, ts + 124);
    // Stored before the remaining work is done. The failures that follow return through fail,
    // which puts 0 back, so out does not keep the address of a released block.
    if (out >= 1 && out <= 0x0FFFFFFCu) wr32(ctx, out, ts);

    std::vector<BackgroundRect> rects;
    try {
        rects.resize(lines);
    } catch (const std::bad_alloc&) {
        release(ts, ts_size);
        return fail(kFontErrNoMemory);
    }
    background_rects(m, ctx, w.descs.get(), adds_lines, count, rects.data(), lines);

    // Texture ranges over the used codes, each laid out as it is closed.
    uint32_t range_count = 0, quads = 0;
    // Records one texture load and lays out its quads directly behind those of earlier ranges.
    // Ranges do not overlap, so a text byte yields at most one quad and the shared table cannot
    // run out. Beyond kFontMaxRanges the call does nothing.
    auto close_range = [&](int32_t first, int32_t last) {
        if (range_count >= kFontMaxRanges) return;
        GlyphRange& r = w.ranges[range_count++];
        r = GlyphRange{};
        if (first < 0) {
            r.texel_address = m.texels;
            r.texel_offset = 0;
        } else {
            r.texel_address = m2_font_texel_address(ctx, record, first, &r.texel_offset);
        }
        r.cell_height = m.cell_height;
        r.depth = m.depth;
        // Codes 65 to 67 with row length 16 and cell height 20 give 3 * 16 * 20 = 960 bytes.
        r.byte_count = static_cast<uint32_t>(last - first + 1) * m.row_length * m.cell_height;
        r.first_code = static_cast<uint8_t>(first);
        r.last_code = static_cast<uint8_t>(last);
        r.first_quad = quads;
        r.quad_count = m2_font_build_render_table(ctx, ts, record, w.descs.get(), count, w.quads.get() + quads,
                                                  kFontMaxTextBytes - quads, first, last);
        quads += r.quad_count;
    };
    auto used = [&](int32_t c) { return w.counters[c] != 0 && in_font(m, c); };
    int32_t c0 = -1;
    if (m.last >= m.first)
        for (int32_t c = 0; c < 256; ++c)
            if (used(c)) {
                c0 = c;
                break;
            }
    // No code of the text is in the font. A single range is still laid out, so the box takes in
    // the text's lines and the list writer receives one range.
    if (c0 < 0) {
        close_range(-1, 256);
    } else if (m.first == m.last || c0 == m.last) {
        close_range(c0, c0);
    } else {
        int32_t open = c0, prev = c0;
        for (int32_t c = c0 + 1; c < 256; ++c) {
            if (!used(c)) continue;
            // A range ends when the next used code is too far from the previous one or would make
            // the run too long. With gap limit 4 and range limit 20, codes 65, 66 and 72 split
            // into 65 to 66 and 72, since 72 - 66 is more than 4.
            if (range_count < kFontMaxRanges &&
                (uint32_t(c - prev) > m.max_gap || uint32_t(c - open) >= m.max_range)) {
                close_range(open, prev);
                if (range_count < kFontMaxRanges) open = c;
            }
            prev = c;
        }
        // The loop closes a range only when a later code forces it to, so the last one is still
        // open here.
        close_range(open, prev);
    }

    // One range, one descriptor, no background lines and 5 text bytes give 176 + 420 + 108 = 704
    // bytes. This size and the list writer's output must be changed together.
    const uint32_t list_size = 176 + 116 * lines + 84 * total + range_count * (64 + 44 * count);
    const uint32_t list = alloc(list_size, 0);
    if (!list) {
        release(ts, ts_size);
        return fail(kFontErrNoMemory);
    }
    // Deletion finds the list and its size through these two words.
    wr32(ctx, ts + 4, list);
    wr32(ctx, ts + 8, list_size);
    wr32(ctx, ts + 140, ts + kFontTextStateHeader);

    // The capacity equals the number of quad records reserved in the text state, and the origin is
    // the upper left corner of the first descriptor's first line.
    FontEmitCursor cursor{ctx, ts + kFontTextStateHeader, lines + total, 0, d0.pen_x,
                          d0.baseline_y - ascent * d0.scale_y};
    const uint32_t end = m2_font_create_te_lists(ctx, ts, list, list_size, range_count, w.ranges.get(),
                                                 w.quads.get(), rects.data(), lines, &cursor);
    // The list writer's result is either the guest address of the list's end or an error code,
    // told apart by the size of guest memory. Both blocks go back before the code is passed on.
    if (end >= RECOMP_GUEST_MEM) {
        release(list, list_size);
        release(ts, ts_size);
        return fail(end);
    }

    wr32(ctx, ts + 12, end);
    // Read only now, after every range has widened the box. With left 10, top 20, right 110,
    // bottom 44 and ascent 18, the remaining corners become (110, 20) and (10, 44), the baseline
    // runs at 38 from 10 to 110, and the last two words are 100 and 18.
    const float left = rdf(ctx, ts + 24), top = rdf(ctx, ts + 28);
    const float right = rdf(ctx, ts + 48), bottom = rdf(ctx, ts + 52);
    wrf(ctx, ts + 32, right);
    wrf(ctx, ts + 36, top);
    wrf(ctx, ts + 40, left);
    wrf(ctx, ts + 44, bottom);
    wrf(ctx, ts + 56, left);
    wrf(ctx, ts + 60, top + ascent);
    wrf(ctx, ts + 64, right);
    wrf(ctx, ts + 68, top + ascent);
    wrf(ctx, ts + 72, right - left);
    wrf(ctx, ts + 76, (top + ascent) - top);
    if (font_diag())
        std::fprintf(stderr, "[font] ranges=%u charCnt0=%u texel0=%#x\n", range_count,
                     range_count ? w.ranges[0].quad_count : 0u, range_count ? w.ranges[0].texel_address : 0u);
    return 0;
}

}  // extern "C"

namespace tessel {

// Checks the self address and the stored size before releasing anything. The list goes first,
// using the address and size read from the text state, and is passed over if they do not describe
// a block inside guest memory; the text state is released either way.
uint32_t font_delete_text_state(PPCContext* ctx, uint32_t ts) {
    auto release = font_kernel_handler<FontFreeMemFn>(kFontSlotFreeMem);
    if (!release) return kFontErrNoMemory;
    if (ts < 1 || ts > 0x0FFFFF70u || rd32(ctx, ts + 16) != ts) return kFontErrBadTextState;
    const uint32_t size = rd32(ctx, ts + 20);
    if (size < kFontTextStateHeader || uint64_t(ts) + size > RECOMP_GUEST_MEM) return kFontErrBadTextState;
    const uint32_t list = rd32(ctx, ts + 4), list_size = rd32(ctx, ts + 8);
    if (list && list_size && uint64_t(list) + list_size <= RECOMP_GUEST_MEM) release(list, list_size);
    release(ts, size);
    return 0;
}

// Checks the text state, fetches the destination bitmap, updates the register words at dsrc and
// then joins the two lists. The GState's append pointer is advanced here only after the checks
// have passed.
uint32_t font_draw_text(PPCContext* ctx, uint32_t gs, uint32_t ts, uint32_t pc) {
    if (!ctx->mem || gs < 1 || gs > 0x0FFFFFF4u) return kFontErrBadGState;
    if (ts < 1 || ts > 0x0FFFFF70u || rd32(ctx, ts + 16) != ts) return kFontErrBadTextState;
    // Word 136 is zeroed at creation, and a text state in which it is still 0 is refused below.
    const uint32_t list = rd32(ctx, ts + 4), end = rd32(ctx, ts + 12), dsrc = rd32(ctx, ts + 136);
    if (list < 1 || list > 0x0FFFFFF8u || end < 1 || end > 0x0FFFFFF4u || dsrc < 1 || dsrc > 0x0FFFFFF0u)
        return kFontErrBadTextState;

    // The GState's destination bitmap and its guest record.
    ctx->r[3] = gs;
    if (!recomp_call_gstate_dispatch(ctx, kGsGetDestBuffer, pc)) return kFontErrBadGState;
    const uint32_t item = ctx->r[3];
    // A negative value is an error code from the GState call and is returned unchanged.
    if (static_cast<int32_t>(item) < 0) return item;
    auto lookup = font_kernel_handler<FontLookupItemFn>(kFontSlotLookupItem);
    if (!lookup) {
        m2_selector_note(1, 34, 0);
        return kFontErrBadGState;
    }
    // The lookup handler takes only the item, so ctx is made the active context for the call and
    // the previous one is put back before any return.
    PPCContext* saved = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(ctx);
    m2_guest_kernel_set_selector_pc(pc);
    const uint32_t bitmap = lookup(item);
    m2_guest_kernel_set_active_context(saved);
    m2_selector_note(1, 34, 1);
    if (bitmap < 1 || bitmap > 0x0FFFFFACu) return kFontErrBadGState;

    // Destination-source registers: control, base address, x stride.
    wr32(ctx, dsrc + 4, rd32(ctx, bitmap + 80) == 2 ? 1u : 2u);
    wr32(ctx, dsrc + 8, rd32(ctx, bitmap + 76));
    wr32(ctx, dsrc + 12, rd32(ctx, bitmap + 36));

    ctx->r[3] = gs;
    // The number of words to reserve, which must match the five written at p below.
    ctx->r[4] = 5;
    if (!recomp_call_gstate_dispatch(ctx, kGsReserve, pc)) return kFontErrBadGState;
    // The append pointer is read after the reserve call so that the branch goes where the GState's
    // list stands at that point.
    const uint32_t p = rd32(ctx, gs + 8);
    if (p < 1 || p > 0x0FFFFFE0u) return kFontErrBadGState;
    // Branch into the text list, and from its end back to the word after.
    wr32(ctx, p + 0, 0x10000014u);
    wr32(ctx, p + 4, 0x00000020u);
    wr32(ctx, p + 8, 0x10010010u);
    wr32(ctx, p + 12, list);
    wr32(ctx, p + 16, 0x00000002u);
    wr32(ctx, gs + 8, p + 20);
    wr32(ctx, end + 0, 0x10010010u);
    // With p = 0x5000 the text list returns to 0x5014, the first word after the branch. Each draw
    // overwrites this address, so it belongs to the latest draw.
    wr32(ctx, end + 4, p + 20);
    wr32(ctx, end + 8, 0x00000002u);
    wr32(ctx, ts + 132, rd32(ctx, ts + 124));
    return 0;
}

}  // namespace tessel
