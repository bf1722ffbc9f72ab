// Call helpers shared by the game shell's translated units: a selector
// call with its arguments in r3 upward, and the sign test of an OS result.
#pragma once

#include <initializer_list>

#include "game/game.h"

namespace tessel::game {

// The shell's name for os_call: folio ordinal from text offset site with
// r3, r4, ... := args; returns r3.
inline constexpr auto& sel = os_call;

// OS results below 0 are failures (items and counts alike).
inline bool negative(uint32_t v) { return static_cast<int32_t>(v) < 0; }

}  // namespace tessel::game
