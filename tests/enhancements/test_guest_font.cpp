// The game-font helpers: the copy with its self-pointers relocated, the
// character map walk and the text width.
#include <gtest/gtest.h>

#include "enhancements/guest_font.h"
#include "support/game_font.h"
#include "support/guest_testbed.h"

namespace {

using namespace tessel::enhancements;
using namespace tessel::testbed;

constexpr uint32_t kSource = 0x320000, kDest = 0x330000;

TEST(GuestFontCopy, RelocatesPointersIntoTheSource) {
    TestGuest g;
    const GameFont f = plant_game_font(g, kSource, digits_and_letters_font());
    // Glyph words at the edges of the record and outside it.
    g.poke32(kSource + 160, kSource);                   // first byte: relocated
    g.poke32(kSource + 160 + 144, kSource + 5915);      // last byte: relocated
    g.poke32(kSource + 160 + 288, kSource + 5916);      // just past: kept
    g.poke32(kSource + 160 + 432, kSource - 1);         // just before: kept
    g.poke32(kSource + 160 + 576, 0);                   // null: kept
    g.poke32(kDest + 160 + 144 * 40, kSource + 8);      // past the copy: untouched
    ASSERT_EQ(copy_guest_font(g.ctx(), kDest, kSource), 1);
    EXPECT_EQ(g.peek32(kDest + 160), kDest);
    EXPECT_EQ(g.peek32(kDest + 160 + 144), kDest + 5915);
    EXPECT_EQ(g.peek32(kDest + 160 + 288), kSource + 5916);
    EXPECT_EQ(g.peek32(kDest + 160 + 432), kSource - 1);
    EXPECT_EQ(g.peek32(kDest + 160 + 576), 0u);
    EXPECT_EQ(g.peek32(kDest + 160 + 144 * 39), kDest + 0x1000 + 16 * 39);
    // Everything else is a byte copy, the map pointer included.
    EXPECT_EQ(g.peek32(kDest + 148), f.map);
    EXPECT_EQ(g.peek32(kDest + 5912), g.peek32(kSource + 5912));
    EXPECT_EQ(g.peek32(kDest + 200), g.peek32(kSource + 200));
    EXPECT_TRUE(g.all_zero(kDest + 5916, 4));
    EXPECT_TRUE(g.all_zero(kDest + 5924, 8));
    // Where a forty-first glyph's word would sit, past the copy, a word
    // pointing into the source is left alone.
    EXPECT_EQ(g.peek32(kDest + 160 + 144 * 40), kSource + 8);
}

TEST(GuestFontCopy, RefusesRecordsOutsideMemory) {
    TestGuest g;
    plant_game_font(g, kSource, digits_and_letters_font());
    EXPECT_EQ(copy_guest_font(g.ctx(), 0x10000000u - 5915, kSource), 0);
    EXPECT_EQ(copy_guest_font(g.ctx(), kDest, 0xfffffff0u), 0);
    EXPECT_EQ(copy_guest_font(g.ctx(), 0, kSource), 0);
    EXPECT_TRUE(g.all_zero(0x10000000u - 5915, 5915));
    EXPECT_EQ(copy_guest_font(g.ctx(), 0x10000000u - 5916, kSource), 1);
}

TEST(GuestFontMap, CharactersAndWidths) {
    TestGuest g;
    const GameFont f = plant_game_font(g, kSource, digits_and_letters_font());
    PPCContext* c = g.ctx();
    const struct {
        char ch;
        bool maps;
    } chars[] = {{'0', true}, {'9', true}, {'A', true}, {'Z', true}, {'/', false},
                 {' ', false}, {':', true},   // a gap before the letters: glyph 10 + 58 - 64 - 1 = 3
                 {'@', true}, {'[', false}};
    for (const auto& ch : chars) EXPECT_EQ(best_times_font_maps(c, f.record, uint8_t(ch.ch)), ch.maps) << ch.ch;

    const struct {
        const char* text;
        int32_t width;
    } texts[] = {{"", 0}, {"RACE TIME", 8 * 10 + 20}, {"00:00.00", 12 * 6 + 12 + 20}, {"[", 20}, {"A", 10},
                 {"\x01", 20}, {"\x01" "A", 30}};  // a control character measures like any unmapped one
    for (const auto& t : texts) EXPECT_EQ(best_times_text_width(c, f.record, t.text), t.width) << t.text;
    EXPECT_EQ(best_times_text_width(c, f.record, nullptr), 0) << "no text measures nothing";

    // No width table, or a map pointer out of range: nothing maps, no width.
    g.poke32(f.record + 152, 0);
    EXPECT_FALSE(best_times_font_maps(c, f.record, 'A'));
    EXPECT_EQ(best_times_text_width(c, f.record, "A"), 0);
    g.poke32(f.record + 152, f.widths);
    g.poke32(f.record + 148, 0xffffe01u);
    EXPECT_FALSE(best_times_font_maps(c, f.record, 'A'));
    EXPECT_EQ(best_times_text_width(c, f.record, "A"), 0);
}

// The map may start as high as 512 bytes below the top of guest memory and
// the width table 64 bytes below it; a byte higher, or a null pointer, and
// the font maps nothing. A map past its limit or either pointer null also
// measures nothing; the measure itself reads whatever width table it has.
TEST(GuestFontMap, TablesAtTheEndOfMemory) {
    TestGuest g;
    const GameFont f = plant_game_font(g, kSource, digits_and_letters_font());
    PPCContext* c = g.ctx();
    constexpr uint32_t kLastMap = 0x10000000u - 512, kLastWidths = 0x10000000u - 64;
    for (uint32_t i = 0; i < 8; ++i) g.poke8(kLastMap + i, g.peek8(f.map + i));
    for (uint32_t i = 0; i < 36; ++i) g.poke8(kLastWidths + i, g.peek8(f.widths + i));
    for (uint32_t i = 0; i < 64; ++i) g.poke8(i, 9);  // what a null width table would read
    const struct {
        uint32_t map, widths;
        bool maps;
        int32_t width;  // of "A0"
    } cases[] = {
        {kLastMap, f.widths, true, 22},
        {kLastMap + 1, f.widths, false, 0},
        {f.map, kLastWidths, true, 22},
        {f.map, kLastWidths + 1, false, 22},  // the measure reads the widths it is given
        {0, f.widths, false, 0},
        {f.map, 0, false, 0},
    };
    for (const auto& t : cases) {
        g.poke32(f.record + 148, t.map);
        g.poke32(f.record + 152, t.widths);
        EXPECT_EQ(best_times_font_maps(c, f.record, 'A'), t.maps) << std::hex << t.map << " " << t.widths;
        EXPECT_EQ(best_times_text_width(c, f.record, "A0"), t.width) << std::hex << t.map << " " << t.widths;
    }
}

// A font has forty glyphs: a map run that goes on past them maps its
// characters only up to glyph 39.
TEST(GuestFontMap, GlyphsPastTheFortiethDoNotMap) {
    TestGuest g;
    GameFontSpec spec;
    spec.map = {{32, 41}};  // characters 33.. are glyphs 0..40: 'H' glyph 39, 'I' glyph 40
    spec.widths.assign(41, 5);
    const GameFont f = plant_game_font(g, kSource, spec);
    EXPECT_TRUE(best_times_font_maps(g.ctx(), f.record, 'H'));
    EXPECT_FALSE(best_times_font_maps(g.ctx(), f.record, 'I'));
}

TEST(GuestFontMap, MapWithoutEndRunsOutAfter128Pairs) {
    TestGuest g;
    GameFontSpec spec;
    spec.map.assign(130, {0, 0});  // 130 empty runs: the walk gives up after 128
    spec.widths = {5};
    const GameFont f = plant_game_font(g, kSource, spec);
    g.poke8(f.map + 2 * 128 + 1, 100);  // a run the walk never reaches
    EXPECT_FALSE(best_times_font_maps(g.ctx(), f.record, 'A'));
    EXPECT_EQ(best_times_text_width(g.ctx(), f.record, "AB"), 40);
}

}  // namespace
