// The game's own 5,916-byte font record in guest memory (as the game's
// font loader leaves it), for tests of code that measures, copies or draws
// with it: a character map of (skip, count) byte pairs ended by a skip of
// 255, one width byte per glyph, a default width, the texture word, the
// label word and forty glyph entries whose first words point into the
// record itself.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed {

struct GameFontSpec {
    std::vector<std::pair<uint8_t, uint8_t>> map;  // (skip, count); the end pair is added
    std::vector<uint8_t> widths;                   // by glyph
    uint8_t default_width = 20;
    uint32_t texture = 0x7e000;
    uint32_t label_word = 1;
};

// Digits 0-9 as glyphs 0-9 and letters A-Z as glyphs 10-35 (a character
// between the two runs resolves through the letters' run); digits 12
// wide, letters 10, the default width 20.
GameFontSpec digits_and_letters_font();

struct GameFont {
    static constexpr uint32_t kSize = 5916;
    uint32_t record, map, widths;
};

// Writes the record at addr, its map at addr + 5916 and its widths after
// the map.
GameFont plant_game_font(TestGuest& g, uint32_t addr, const GameFontSpec& spec);

}  // namespace tessel::testbed
