/*
 * Builds a font spec and lays it out in guest memory as one unbroken run: record, character map,
 * glyph widths.
 */
#include "support/game_font.h"

namespace tessel::testbed {

GameFontSpec digits_and_letters_font() {
    GameFontSpec s;
    s.map = {{47, 10}, {7, 26}};  // chars 48..57, then 65..90
    s.widths.assign(36, 10);
    for (int i = 0; i < 10; ++i) s.widths[i] = 12;
    return s;
}

GameFont plant_game_font(TestGuest& g, uint32_t addr, const GameFontSpec& spec) {
    // The final 2 leaves room for the map's end pair: two runs take 6 bytes, so the widths start
    // at addr + 5922.
    GameFont f{addr, addr + GameFont::kSize, addr + GameFont::kSize + 2 * static_cast<uint32_t>(spec.map.size()) + 2};
    // This filler covers the whole record, so it must precede the field writes below.
    for (uint32_t i = 0; i < GameFont::kSize; i += 4) g.poke32(addr + i, 0x01010101u * ((i / 4) & 0x7f));
    g.poke32(addr + 76, spec.texture);
    g.poke8(addr + 144, spec.default_width);
    g.poke32(addr + 148, f.map);
    g.poke32(addr + 152, f.widths);
    g.poke32(addr + 232, spec.label_word);
    // The last pointer, addr + 4096 + 16 * 39 = addr + 4720, still falls inside the 5,916 bytes.
    for (uint32_t k = 0; k < 40; ++k) g.poke32(addr + 160 + 144 * k, addr + 0x1000 + 16 * k);
    uint32_t at = f.map;
    for (const auto& [skip, count] : spec.map) {
        g.poke8(at++, skip);
        g.poke8(at++, count);
    }
    g.poke8(at++, 255);
    g.poke8(at++, 0);
    for (size_t i = 0; i < spec.widths.size(); ++i) g.poke8(f.widths + static_cast<uint32_t>(i), spec.widths[i]);
    return f;
}

}  // namespace tessel::testbed
