// Credits lines and characters: the free lists of the two record types and
// the building of one line from one credits entry. An entry is a
// NUL-terminated byte string of text with two kinds of code: '#' and two
// bytes set the start and rest modes of the characters that follow, '%'
// and one byte sets their parameter. The codes stay in force across lines
// and runs. The line is laid out once with the 2D text routine; each
// drawable character then takes a copy of its laid-out glyph sprite,
// centred on its home position, and a first animation state.
//
// Records come from the model-system allocator and are never handed back:
// freed ones wait on their free list for the next line.
#include "game/camera/effects.h"
#include "game/scene/scene.h"
#include "game/shell/credits.h"
#include "game/twod/twod.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using namespace credits;

using libs::kMemMove, libs::kToUpper;

// Pushes every character of the chain starting at c onto the character
// free list, the chain's last character ending on top.
void push_chars(PPCContext* ctx, uint32_t c) {
    while (c != 0) {
        const uint32_t next = rd32(ctx, c + kCharNext);
        wr32(ctx, c + kCharNext, rd32(ctx, kCharFree));
        wr32(ctx, kCharFree, c);
        c = next;
    }
}

// credits_fill_line's frame: the text buffer at +8 has room for 51
// characters and the NUL; at most kMaxChars of them are used.
constexpr uint32_t kFillFrame = 96;
constexpr uint32_t kBuffer = 8;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::credits;

extern "C" {

// credits_new_text_line(): a line record from the free list or the zone,
// put at the head of the line list; r3 = the line. Its +8 is left for the
// caller. A zone that cannot supply the record gives 0 and links nothing.
uint64_t FN_credits_new_text_line__0ff74(PPCContext* ctx) {
    frame_enter(ctx, 16);
    uint32_t line = rd32(ctx, kLineFree);
    if (line != 0) {
        wr32(ctx, kLineFree, rd32(ctx, line + kLineNext));
    } else {
        line = routine(ctx, scene::kMsMyAlloc, 0xffa0u, {kLineSize, 0});
    }
    if (line != 0) {
        const uint32_t head = rd32(ctx, kLines);
        wr32(ctx, line + kLineNext, head);
        wr32(ctx, line + kLinePrev, 0);
        if (head != 0) wr32(ctx, head + kLinePrev, line);
        wr32(ctx, kLines, line);
    }
    ctx->r[3] = line;
    frame_leave(ctx, 16);
    return 0;
}

// credits_free_text_line(line): its characters onto the character free
// list (in reverse order), the line out of the line list and onto its own
// free list.
uint64_t FN_credits_free_text_line__0ffe8(PPCContext* ctx) {
    const uint32_t line = ctx->r[3];
    push_chars(ctx, rd32(ctx, line + kLineChars));
    const uint32_t next = rd32(ctx, line + kLineNext);
    const uint32_t prev = rd32(ctx, line + kLinePrev);
    if (next != 0) wr32(ctx, next + kLinePrev, prev);
    if (prev == 0)
        wr32(ctx, kLines, next);
    else
        wr32(ctx, prev + kLineNext, next);
    wr32(ctx, line + kLineNext, rd32(ctx, kLineFree));
    wr32(ctx, kLineFree, line);
    return 0;
}

// credits_new_credit_char(): r3 = a character record from the free list,
// or a new one from the zone (0 when it is full). Not cleared.
uint64_t FN_credits_new_credit_char__10068(PPCContext* ctx) {
    frame_enter(ctx, 16);
    uint32_t c = rd32(ctx, kCharFree);
    if (c != 0)
        wr32(ctx, kCharFree, rd32(ctx, c + kCharNext));
    else
        c = routine(ctx, scene::kMsMyAlloc, 0x10094u, {kCharSize, 0});
    ctx->r[3] = c;
    frame_leave(ctx, 16);
    return 0;
}

// credits_correct_string(first character, font, f1 dy): each character of
// the chain takes the font's next laid-out glyph sprite, its home at the
// glyph's top-left corner moved down by dy, its corners a box around the
// origin, its sprite link to the next character's sprite, and its first
// state: start mode 's' flies in from a side chosen at random, any other
// mode rests at home.
uint64_t FN_credits_correct_string__100bc(PPCContext* ctx) {
    frame_enter(ctx, 32);
    uint32_t c = ctx->r[3];
    uint32_t glyph = ctx->r[4] + 156;
    const float dy = ctx->f[1];
    while (c != 0) {
        const float h = G(kHalfFactor);
        const uint32_t next = rd32(ctx, c + kCharNext);
        kernel(ctx, kMemMove, 0x100f4u, {c + kCharSprite, glyph, twod::sprite::kRecord});
        const float x0 = rd_f32(ctx, c + kCharCorners);
        const float y0 = rd_f32(ctx, c + kCharCorners + 4);
        const float width = rd_f32(ctx, c + kCharCorners + 24) - x0;
        const float height = rd_f32(ctx, c + kCharCorners + 28) - y0;
        wr_f32(ctx, c + kCharX, x0);
        wr_f32(ctx, c + kCharHomeX, x0);
        const float home_y = y0 + dy;
        wr_f32(ctx, c + kCharY, home_y);
        wr_f32(ctx, c + kCharHomeY, home_y);
        const float hw = h * width;
        const float hh = h * height;
        // Left-top, left-bottom, right-top, right-bottom.
        const float box[8] = {-hw, -hh, -hw, hh, hw, -hh, hw, hh};
        for (uint32_t k = 0; k < 8; ++k) wr_f32(ctx, c + kCharCorners + 4 * k, box[k]);
        wr32(ctx, c + kCharSpriteLink, next != 0 ? next + kCharSprite : 0);
        if (rd8(ctx, c + kCharState) == 's') {
            ctx->f[1] = G(kSideRange);
            call(ctx, effects::kRandf, 0x1017cu);
            // Equal or unordered is not greater: the low side.
            wr_f32(ctx, c + kCharX, ctx->f[1] > G(kHalfFactor) ? G(kStartXHigh) : G(kStartXLow));
            ctx->f[1] = G(kStartYRange);
            call(ctx, effects::kRandf, 0x101b0u);
            wr_f32(ctx, c + kCharY, G(kStartYBase) + ctx->f[1]);
            wr8(ctx, c + kCharState, 'f');
        } else {
            wr8(ctx, c + kCharState, 't');
        }
        c = next;
        glyph += twod::sprite::kRecord;
    }
    frame_leave(ctx, 32);
    return 0;
}

// credits_fill_line(entry, f1 x, f2 y): r3 = the new line at the head of
// the line list, or 0 when the entry makes none. Drawable characters
// beyond the font's 40 glyph sprites are dropped (their codes still
// count); an entry with no drawable character, or one whose records the
// zone cannot supply, makes no line. A code cut short by the entry's NUL
// ends the entry there.
uint64_t FN_credits_fill_line__10228(PPCContext* ctx) {
    frame_enter(ctx, kFillFrame);
    const uint32_t buffer = ctx->r[1] + kBuffer;
    uint32_t s = ctx->r[3];
    const float x = ctx->f[1];
    const float y = ctx->f[2];
    uint32_t first = 0, last = 0, count = 0;
    bool short_of_records = false;
    for (uint8_t b = rd8(ctx, s); b != 0; b = rd8(ctx, s)) {
        if (b == '#') {
            const uint8_t start = rd8(ctx, s + 1);
            if (start == 0) break;
            const uint8_t rest = rd8(ctx, s + 2);
            if (rest == 0) break;
            wr8(ctx, kModes, start);
            wr8(ctx, kModes + 1, rest);
            s += 3;
            continue;
        }
        if (b == '%') {
            const uint8_t param = rd8(ctx, s + 1);
            if (param == 0) break;
            wr32(ctx, kParam, param);
            s += 2;
            continue;
        }
        ++s;
        if (count == kMaxChars || short_of_records) continue;
        const uint32_t c = routine(ctx, kNewCreditChar, 0x10268u, {});
        if (c == 0) {
            short_of_records = true;
            continue;
        }
        wr32(ctx, c + kCharNext, 0);
        if (last != 0)
            wr32(ctx, last + kCharNext, c);
        else
            first = c;
        last = c;
        wr8(ctx, c + kCharState, rd8(ctx, kModes));
        wr8(ctx, c + kCharRestMode, rd8(ctx, kModes + 1));
        wr8(ctx, c + kCharParam, static_cast<uint8_t>(rd32(ctx, kParam) + 208u));
        wr8(ctx, buffer + count, static_cast<uint8_t>(kernel(ctx, kToUpper, 0x102c8u, {b})));
        ++count;
    }
    wr8(ctx, buffer + count, 0);

    uint32_t line = 0;
    if (count != 0 && !short_of_records) {
        const uint32_t gr = rd32(ctx, record::kPointer);
        ctx->r[3] = rd32(ctx, gr + record::kGState);
        ctx->r[4] = gr + record::kFont;
        ctx->r[5] = buffer;
        ctx->f[1] = x;
        ctx->f[2] = y + G(kLayoutYOffset);
        call(ctx, twod::kDrawText, 0x1031cu);
        ctx->r[3] = first;
        ctx->r[4] = gr + record::kFont;
        ctx->f[1] = G(kHomeYOffset);
        call(ctx, kCorrectString, 0x10334u);
        line = routine(ctx, kNewTextLine, 0x1033cu, {});
        if (line != 0) wr32(ctx, line + kLineChars, first);
    }
    if (line == 0) push_chars(ctx, first);
    ctx->r[3] = line;
    frame_leave(ctx, kFillFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_credits_new_text_line__0ff74),    GAME_ROW(FN_credits_free_text_line__0ffe8),
    GAME_ROW(FN_credits_new_credit_char__10068),  GAME_ROW(FN_credits_correct_string__100bc),
    GAME_ROW(FN_credits_fill_line__10228),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
