// Steps shared by the race HUD's drawing functions: words written straight
// into the command list, and texts formatted into a 12-byte buffer.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "game/game.h"
#include "game/gstate/gstate.h"
#include "game/twod/twod.h"

namespace tessel::game::racing::hud {

using gs::kGsReserve;
using twod::kDrawSprites;
using twod::kDrawText;
constexpr uint32_t kGetMinSecHund = kTextBase + 0x149a8u;

// A HUD text buffer.
constexpr uint32_t kTextRoom = 12;

// Format strings of the race's texts: a time as minutes, seconds and
// tenths (the dashboard's lap time, the information bar's times), and a
// plain number (the shown gear, the lap being driven).
constexpr uint32_t kTenthsFormat = 0x11ac61u, kIntFormat = 0x11ac84u;

// A text formatted through the kernel's sprintf into the 12-byte buffer at
// text, cut to 11 characters and a NUL, so that no value overruns it.
inline void format(PPCContext* ctx, uint32_t text, uint32_t fmt, std::initializer_list<uint32_t> args,
                   uint32_t site) {
    sprintf_bounded(ctx, text, kTextRoom, fmt, args, site);
}

// TwoD_DrawText(GState, font held at font_word, text) at (G(x), G(y)).
inline void draw_text(PPCContext* ctx, uint32_t gs, uint32_t font_word, uint32_t text, uint32_t x, uint32_t y,
                      uint32_t site) {
    ctx->f[1] = G(x);
    ctx->f[2] = G(y);
    routine(ctx, kDrawText, site, {gs, rd32(ctx, font_word), text});
}

// GetMinSecHund(ticks) into the three words at times (minutes, seconds,
// hundredths).
inline void split_time(PPCContext* ctx, uint32_t ticks, uint32_t times, uint32_t site) {
    routine(ctx, kGetMinSecHund, site, {ticks, times, times + 4, times + 8});
}

// The race position text: positions 1 to 3 by their own texts, any other
// through the number format. site and site + 16 are the two sprintf calls.
constexpr uint32_t kPositionTexts[3] = {0x11ac6fu, 0x11ac73u, 0x11ac77u}, kPositionFormat = 0x11ac7bu;
inline void format_position(PPCContext* ctx, int32_t position, uint32_t text, uint32_t site) {
    if (position >= 1 && position <= 3)
        format(ctx, text, kPositionTexts[position - 1], {}, site);
    else
        format(ctx, text, kPositionFormat, {static_cast<uint32_t>(position)}, site + 16);
}

// The gear text of the SimCar car: the fixed texts for reverse (-1) and
// neutral (0), else the shown gear number (+1056) formatted into text.
// Returns the address of the text to draw.
constexpr uint32_t kReverseText = 0x11ac80u, kNeutralText = 0x11ac82u;
inline uint32_t format_gear(PPCContext* ctx, uint32_t car, uint32_t text, uint32_t site) {
    const int8_t gear = static_cast<int8_t>(rd8(ctx, car + 4836));
    if (gear == -1) return kReverseText;
    if (gear == 0) return kNeutralText;
    const int32_t shown = static_cast<int8_t>(rd8(ctx, car + 1056));
    format(ctx, text, kIntFormat, {static_cast<uint32_t>(shown)}, site);
    return text;
}

}  // namespace tessel::game::racing::hud
