// Call helpers shared by the game shell's translated units: a selector
// call with its arguments in r3 upward, and the sign test of an OS result.
#pragma once

#include <initializer_list>

#include "game/game.h"

namespace tessel::game {

// Folio ordinal from text offset site with r3, r4, ... := args; returns r3.
inline uint32_t sel(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t site,
                    std::initializer_list<uint32_t> args) {
    unsigned r = 3;
    for (uint32_t a : args) ctx->r[r++] = a;
    return selector_call(ctx, folio, ordinal, site);
}

// OS results below 0 are failures (items and counts alike).
inline bool negative(uint32_t v) { return static_cast<int32_t>(v) < 0; }

}  // namespace tessel::game
