// Text states: layout, the written command list word by word, DrawText's
// splice into a GState list and DeleteTextState.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/display/graphics_folio.h"
#include "devices/display/gstate_folio.h"
#include "devices/fonts/font_internal.h"
#include "support/isolated_scenario.h"
#include "test_font_fixture.h"

namespace {
using namespace font_test;

using namespace tessel;

uint32_t fbits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

constexpr uint32_t kGlyphW = 0x3F7FFFDEu;  // default glyph w

struct Desc {
    float x = 10, y = 20;
    uint32_t color = 0x11223344, background = 0;
    float sx = 1, sy = 1;
    uint32_t flags = 0;
    float glyph_w = 0, background_w = 0;  // taken with flag 1
    float clip_l = 0, clip_t = 0, clip_r = 640, clip_b = 480;
    std::string text = "A";
};

class TextTest : public FontTest {
protected:
    static constexpr uint32_t kOut = 0x11000;
    static constexpr uint32_t kDescs = 0x12000;
    static constexpr uint32_t kTexts = 0x14000;

    uint32_t font = 0;

    void SetUp() override {
        FontTest::SetUp();
        write_font("Body", font_file(FontSpec{}));
        font = open("Body");
        ASSERT_GT(static_cast<int32_t>(font), 0);
    }

    // CreateTextState of the descriptors, laid from `at`; the text state's
    // address goes to out.
    uint32_t create(const std::vector<Desc>& ds, uint32_t out = kOut, uint32_t at = kDescs) {
        for (size_t i = 0; i < ds.size(); ++i) {
            const uint32_t d = at + 68 * uint32_t(i);
            const uint32_t t = kTexts + 0x1000 * uint32_t(i);
            const Desc& s = ds[i];
            guest.poke32(d, 68);
            guest.poke_f32(d + 4, s.x);
            guest.poke_f32(d + 8, s.y);
            guest.poke32(d + 12, s.color);
            guest.poke32(d + 16, s.background);
            guest.poke_f32(d + 20, s.sx);
            guest.poke_f32(d + 24, s.sy);
            guest.poke32(d + 28, s.flags);
            guest.poke_f32(d + 32, s.glyph_w);
            guest.poke_f32(d + 36, s.background_w);
            guest.poke_f32(d + 44, s.clip_l);
            guest.poke_f32(d + 48, s.clip_t);
            guest.poke_f32(d + 52, s.clip_r);
            guest.poke_f32(d + 56, s.clip_b);
            guest.poke32(d + 60, t);
            guest.poke32(d + 64, uint32_t(s.text.size()));
            guest.poke_bytes(t, s.text.data(), s.text.size());
        }
        if (out == kOut) guest.poke32(kOut, 0xFFFFFFFF);
        ctx()->r[3] = out;
        ctx()->r[4] = font;
        ctx()->r[5] = at;
        ctx()->r[6] = uint32_t(ds.size());
        EXPECT_EQ(recomp_call_font_dispatch(ctx(), 0, 0x1234), 1u);
        return ctx()->r[3];
    }

    std::vector<uint32_t> words(uint32_t from, uint32_t to) {
        std::vector<uint32_t> w;
        for (uint32_t a = from; a < to; a += 4) w.push_back(guest.peek32(a));
        return w;
    }
};

TEST_F(TextTest, OneLetterWritesTheExactList) {
    ASSERT_EQ(create({Desc{}}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    ASSERT_NE(ts, 0u);
    const uint32_t rec = font_record_of(font);
    const uint32_t texels = guest.peek32(rec + 96);
    const uint32_t list = guest.peek32(ts + 4);

    EXPECT_EQ(guest.peek32(ts + 0), rec);
    EXPECT_EQ(guest.peek32(ts + 8), 368u);  // 176 + 84 + (64 + 44)
    EXPECT_EQ(guest.peek32(ts + 16), ts);
    EXPECT_EQ(guest.peek32(ts + 20), 176u);
    EXPECT_EQ(guest.peek32(ts + 116), 0u);
    EXPECT_EQ(guest.peek32(ts + 120), 1u);  // one colour block
    EXPECT_EQ(guest.peek32(ts + 124), ts + 124);
    EXPECT_EQ(guest.peek32(ts + 128), ts + 124);
    EXPECT_EQ(guest.peek32(ts + 132), ts + 124);
    EXPECT_EQ(guest.peek32(ts + 136), list + 80);
    EXPECT_EQ(guest.peek32(ts + 140), ts + 144);

    const std::vector<uint32_t> expected = {
        // texture and blend state
        0x10000014, 0x20, 0x1000643C, 0x840, 0x10006404, 0x100, 0x10006408, 0x2000, 0x1000640C, 0x800,
        0x10006410, 0x8200, 0x10009008, 0x6F, 0x10028050, 0, 0, 0, 0x10008070, 0, 0x10038030, 0, 0, 0, 0,
        // texture load of code 65: one 8 x 8 cell of 4-bit texels
        0x10000014, 0x20, 0x10006424, texels, 0x10006414, 0, 0x10006428, 32, 0x10000014, 1, 0x10006414, 0,
        0x1001642C, 0x00070007, 0x03FF03FF,
        // colour
        0x10000014, 0x20, 0x10016440, 0x11223344, 0x11223344, 0x10008054, 0, 0x1000800C, 1, 0x10008064, 2,
        // the glyph: x 10..15, y 14..22, u 0..5, v 0..8
        0x201E0003,
        fbits(10), fbits(14), kGlyphW, fbits(0), fbits(0),
        fbits(15), fbits(14), kGlyphW, fbits(5), fbits(0),
        fbits(15), fbits(22), kGlyphW, fbits(5), fbits(8),
        fbits(10), fbits(22), kGlyphW, fbits(0), fbits(8),
        0x10000014, 0x20};
    EXPECT_EQ(words(list, list + 4 * uint32_t(expected.size())), expected);
    EXPECT_EQ(guest.peek32(ts + 12), list + 4 * uint32_t(expected.size()));

    // The one quad record fills the array: no end mark after it.
    EXPECT_EQ(guest.peek32(ts + 144), list + 4 * 51);
    EXPECT_EQ(guest.peek_f32(ts + 148), 0.0f);
    EXPECT_EQ(guest.peek_f32(ts + 152), 0.0f);

    // Extents: left 10, top 14, right 15, bottom 22.
    const std::vector<uint32_t> ext = {fbits(10), fbits(14), fbits(15), fbits(14), fbits(10), fbits(22),
                                       fbits(15), fbits(22), fbits(10), fbits(20), fbits(15), fbits(20),
                                       fbits(5),  fbits(6)};
    EXPECT_EQ(words(ts + 24, ts + 80), ext);
}

TEST_F(TextTest, BackgroundAddsStateAndOneRectanglePerLine) {
    Desc d;
    d.background = 0x00FF8000;
    d.text = "AB\n\nC";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    const uint32_t list = guest.peek32(ts + 4);
    EXPECT_EQ(guest.peek32(ts + 116), 2u);
    const std::vector<uint32_t> state = {0x10000014, 0x20, 0x10007C08, 0x2000, 0x10007C10, 0x18600,
                                         0x10007410, 0,    0x10009008, 0xF,    0x10008058, 0,
                                         0x10008078, 0};
    EXPECT_EQ(words(list, list + 56), state);
    // First line "AB": right = pen after A and B (10 + 6 + 7) minus the spacing.
    const uint32_t r0 = list + 56;
    EXPECT_EQ(guest.peek32(r0), 0x201D0003u);
    const std::vector<uint32_t> v0 = {fbits(10), fbits(14), fbits(1.0f), fbits(float(128 / 255.0)), fbits(0),
                                      fbits(1),  0x3F7FF972};
    EXPECT_EQ(words(r0 + 4, r0 + 32), v0);
    EXPECT_EQ(guest.peek_f32(r0 + 4 + 28 * 2), 22.0f);  // right at (right, bottom)
    EXPECT_EQ(guest.peek_f32(r0 + 4 + 28 * 2 + 4), 22.0f);
    // Second line "C", two line steps (8 + 2) lower: top 34.
    const uint32_t r1 = r0 + 116;
    EXPECT_EQ(guest.peek32(r1), 0x201D0003u);
    EXPECT_EQ(guest.peek_f32(r1 + 8), 34.0f);
    EXPECT_EQ(guest.peek_f32(r1 + 4 + 56), 17.0f);  // 10 + 8 - 1
    EXPECT_EQ(guest.peek32(r1 + 116), 0x10000014u);  // block B follows
    EXPECT_EQ(guest.peek32(ts + 144), r0);
    EXPECT_EQ(guest.peek32(ts + 144 + 32), r1);
    // Each record keeps its primitive's corner less the first one's.
    EXPECT_EQ(guest.peek_f32(ts + 144 + 32 + 4), 0.0f);
    EXPECT_EQ(guest.peek_f32(ts + 144 + 32 + 8), 20.0f);  // 34 - 14
    EXPECT_EQ(guest.peek_f32(ts + 144 + 32 * 3 + 4), 6.0f);  // B after A's advance
    EXPECT_EQ(guest.peek_f32(ts + 144 + 32 * 3 + 8), 0.0f);
    // 2 rectangles + 3 glyphs of 7 records: an end mark after the fifth.
    EXPECT_EQ(guest.peek32(ts + 144 + 32 * 5), 0u);
}

// A newline at the end of a text starts no line of its own: the background
// has a rectangle per line that holds a character.
TEST_F(TextTest, ATrailingNewlineAddsNoBackgroundLine) {
    const struct {
        const char* text;
        uint32_t lines;
    } cases[] = {{"AB\n", 1}, {"A\nB\n\n", 2}};
    for (const auto& c : cases) {
        Desc d;
        d.background = 0x00FF8000;
        d.text = c.text;
        ASSERT_EQ(create({d}), 0u) << c.text;
        EXPECT_EQ(guest.peek32(guest.peek32(kOut) + 116), c.lines) << c.text;
    }
}

// The lowest colour that is not "none" has its rectangle where the line is.
TEST_F(TextTest, BackgroundColourOneHasItsRectangle) {
    Desc d;
    d.background = 1;
    d.text = "AB";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    const uint32_t r0 = guest.peek32(ts + 4) + 56;
    EXPECT_EQ(guest.peek32(ts + 116), 1u);
    EXPECT_EQ(guest.peek32(r0), 0x201D0003u);
    EXPECT_EQ(words(r0 + 4, r0 + 12), (std::vector<uint32_t>{fbits(10), fbits(14)}));
    EXPECT_EQ(guest.peek_f32(r0 + 4 + 28 * 2), 22.0f);  // (right, bottom)
    EXPECT_EQ(guest.peek_f32(r0 + 4 + 28 * 2 + 4), 22.0f);
}

// Each glyph of a texture range samples its own cell: the second code of
// the range starts a cell height (8) down.
TEST_F(TextTest, AGlyphsCellFollowsItsPlaceInTheRange) {
    Desc d;
    d.text = "AB";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t list = guest.peek32(guest.peek32(kOut) + 4);
    // State (25 words), one texture load (15), colour (11), then A's quad.
    const uint32_t b = list + 4 * (25 + 15 + 11 + 21);
    ASSERT_EQ(guest.peek32(b), 0x201E0003u);
    std::vector<float> vs;
    for (uint32_t v = 0; v < 4; ++v) vs.push_back(guest.peek_f32(b + 4 + 20 * v + 16));
    EXPECT_EQ(vs, (std::vector<float>{8, 8, 16, 16}));
}

// A descriptor without a background makes no rectangle, so the one slot is
// the later descriptor's.
TEST_F(TextTest, OnlyDescriptorsWithABackgroundMakeRectangles) {
    Desc plain;
    plain.x = 100;
    Desc shaded;
    shaded.background = 0x00FF8000;
    shaded.text = "AB";
    ASSERT_EQ(create({plain, shaded}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    const uint32_t r0 = guest.peek32(ts + 4) + 56;
    EXPECT_EQ(guest.peek32(ts + 116), 1u);
    EXPECT_EQ(guest.peek32(r0), 0x201D0003u);
    EXPECT_EQ(words(r0 + 4, r0 + 12), (std::vector<uint32_t>{fbits(10), fbits(14)}));
}

// Flag 1 gives the glyphs' and the rectangle's w of the descriptor's own; a
// rectangle starting left of the clip starts at the clip.
TEST_F(TextTest, OwnWAndTheClippedRectangle) {
    Desc d;
    d.background = 0x00FF8000;
    d.flags = 1;
    d.glyph_w = 2.0f;
    d.background_w = 0.25f;
    d.clip_l = 12;
    d.text = "AB";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    const uint32_t r0 = guest.peek32(ts + 4) + 56;
    ASSERT_EQ(guest.peek32(r0), 0x201D0003u);
    EXPECT_EQ(words(r0 + 4, r0 + 8), std::vector<uint32_t>{fbits(12)}) << "left at the clip";
    EXPECT_EQ(guest.peek32(r0 + 4 + 24), fbits(0.25f));
    // The glyphs that start inside the clip carry the descriptor's w.
    size_t glyphs = 0;
    for (uint32_t a = r0 + 116; a < guest.peek32(ts + 12); a += 4)
        if (guest.peek32(a) == 0x201E0003u) {
            ++glyphs;
            EXPECT_EQ(guest.peek32(a + 12), fbits(2.0f));
        }
    EXPECT_EQ(glyphs, 1u) << "A starts left of the clip";
}

// The extents take in every descriptor: a later one set higher, with a taller
// scale, moves the top above the first one's, and one starting further left
// moves the left edge.
TEST_F(TextTest, ExtentsTopIsTheHighestDescriptorsTop) {
    Desc low, high;
    low.y = 40;
    high.y = 20;
    high.sy = 2;  // ascent 6 at twice the height: top 8
    high.x = 4;
    ASSERT_EQ(create({low, high}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_EQ(guest.peek_f32(ts + 24), 4.0f);
    EXPECT_EQ(guest.peek_f32(ts + 28), 8.0f);
    EXPECT_EQ(guest.peek_f32(ts + 36), 8.0f);

    // Drawn the other way round, the later, lower descriptor sets the bottom:
    // its baseline 40 and descent 2.
    ASSERT_EQ(create({high, low}), 0u);
    const uint32_t swapped = guest.peek32(kOut);
    EXPECT_EQ(guest.peek_f32(swapped + 28), 8.0f);
    EXPECT_EQ(guest.peek_f32(swapped + 52), 42.0f);
}

// With no descriptors the render table has no quads and the extents stay.
TEST_F(TextTest, NoDescriptorsMakeNoQuads) {
    const uint32_t ts = kOut + 0x100;
    for (uint32_t off : {24u, 28u, 48u, 52u}) guest.poke_f32(ts + off, 7.0f);
    GlyphQuad quad{};
    EXPECT_EQ(m2_font_build_render_table(ctx(), ts, font_record_of(font), nullptr, 0, &quad, 1, 0, 255), 0u);
    for (uint32_t off : {24u, 28u, 48u, 52u}) EXPECT_EQ(guest.peek_f32(ts + off), 7.0f) << off;
}

// The extents start from the first descriptor's line at the font's own
// size: a text drawn at half height keeps the unscaled top and bottom.
TEST_F(TextTest, ExtentsStartFromTheFirstLineAtTheFontsSize) {
    Desc d;
    d.sy = 0.5f;  // ascent 6 and descent 2 drawn as 3 and 1
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_EQ(guest.peek_f32(ts + 28), 14.0f);
    EXPECT_EQ(guest.peek_f32(ts + 52), 22.0f);
    EXPECT_EQ(guest.peek_f32(ts + 44), 22.0f);
}

// Every line's top counts: a text drawn upside down (scale -2) climbs one
// line step of 20 per newline, and its second line's top, 80 + 12, is the
// extents' top.
TEST_F(TextTest, ExtentsTopTakesInLaterLines) {
    Desc d;
    d.y = 100;
    d.sy = -2;
    d.text = "A\nA";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_EQ(guest.peek_f32(ts + 28), 92.0f);
    EXPECT_EQ(guest.peek_f32(ts + 36), 92.0f);
}

// Newlines before the first line move its rectangle down one line step each;
// a rectangle wholly outside the clip draws nothing.
TEST_F(TextTest, BackgroundRectanglesAfterLeadingNewlinesAndOutsideTheClip) {
    Desc d;
    d.background = 0x00FF8000;
    d.text = "\n\nAB";
    ASSERT_EQ(create({d}), 0u);
    uint32_t ts = guest.peek32(kOut);
    uint32_t list = guest.peek32(ts + 4);
    EXPECT_EQ(guest.peek32(ts + 116), 1u);
    EXPECT_EQ(guest.peek32(list + 56), 0x201D0003u);
    EXPECT_EQ(guest.peek_f32(list + 56 + 8), 34.0f);  // 20 - 6 + 2 * (8 + 2)

    d.text = "AB";
    d.clip_l = 30;  // the line spans 10 to 22
    ASSERT_EQ(create({d}), 0u);
    ts = guest.peek32(kOut);
    list = guest.peek32(ts + 4);
    EXPECT_EQ(guest.peek32(ts + 116), 1u);
    EXPECT_EQ(guest.peek32(list + 56), 0x10000014u);  // no rectangle: the glyph block follows

    // A clip edge touching the line keeps its rectangle; just past, it goes.
    struct Case {
        float clip_l, clip_r;
        bool drawn;
    } cases[] = {{0, 10, true}, {0, 9.5f, false}, {22, 640, true}, {22.5f, 640, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clip " << c.clip_l << ".." << c.clip_r);
        d.clip_l = c.clip_l;
        d.clip_r = c.clip_r;
        ASSERT_EQ(create({d}), 0u);
        ts = guest.peek32(kOut);
        EXPECT_EQ(guest.peek32(guest.peek32(ts + 4) + 56), c.drawn ? 0x201D0003u : 0x10000014u);
    }
}

TEST_F(TextTest, ColourBlocksOnlyWhenTheColourChanges) {
    Desc a, b, c;
    b.y = 40;
    c.y = 60;
    c.color = 0x55667788;
    ASSERT_EQ(create({a, b, c}), 0u);
    EXPECT_EQ(guest.peek32(guest.peek32(kOut) + 120), 2u);
    Desc white;
    white.color = 0xFFFFFFFF;
    ASSERT_EQ(create({white}), 0u);
    EXPECT_EQ(guest.peek32(guest.peek32(kOut) + 120), 0u);
}

TEST_F(TextTest, ClippingEndsTheDescriptor) {
    Desc d;
    d.text = "AB\nC";
    d.clip_r = 20;  // A ends at 15, B would end at 22
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_NE(guest.peek32(ts + 144), 0u);
    EXPECT_EQ(guest.peek32(ts + 144 + 32), 0u);  // only A drawn; C on the next line too is dropped
    // A glyph ending on the clip's right edge is kept; one ending past it is not.
    d.text = "AB";
    for (const auto& [right, both] : {std::pair{22.0f, true}, std::pair{21.75f, false}}) {
        d.clip_r = right;
        ASSERT_EQ(create({d}), 0u);
        const uint32_t edge = guest.peek32(kOut);
        EXPECT_NE(guest.peek32(edge + 144), 0u) << right;
        EXPECT_EQ(guest.peek32(edge + 144 + 32) != 0, both) << right;
    }
    // A line whose bottom passes the clip's ends the descriptor too.
    d.text = "A\nC";
    d.clip_r = 640;
    d.clip_b = 25;  // the first line's bottom is 22, the second's 32
    ASSERT_EQ(create({d}), 0u);
    const uint32_t low = guest.peek32(kOut);
    EXPECT_NE(guest.peek32(low + 144), 0u);
    EXPECT_EQ(guest.peek32(low + 144 + 32), 0u);
    // A clip whose top is the line's top (20 - 6) keeps it; one a unit lower
    // drops the descriptor.
    d.text = "A";
    d.clip_b = 480;
    for (const auto& [top, drawn] : {std::pair{14.0f, true}, std::pair{15.0f, false}}) {
        d.clip_t = top;
        ASSERT_EQ(create({d}), 0u);
        EXPECT_EQ(guest.peek32(guest.peek32(kOut) + 144) != 0, drawn) << top;
    }
    // Likewise a clip whose bottom is the line's bottom (20 + 2) keeps it.
    d.clip_t = 0;
    for (const auto& [bottom, drawn] : {std::pair{22.0f, true}, std::pair{21.0f, false}}) {
        d.clip_b = bottom;
        ASSERT_EQ(create({d}), 0u);
        EXPECT_EQ(guest.peek32(guest.peek32(kOut) + 144) != 0, drawn) << bottom;
    }
}

// A glyph left of the clip is not drawn, and the extents keep their start:
// the pen to one past it across, the first line's top to its bottom.
TEST_F(TextTest, ExtentsOfATextThatDrawsNothing) {
    Desc d;
    d.clip_l = 11;
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_EQ(guest.peek32(ts + 144), 0u);
    EXPECT_EQ(words(ts + 24, ts + 32), (std::vector<uint32_t>{fbits(10), fbits(14)}));
    EXPECT_EQ(words(ts + 48, ts + 56), (std::vector<uint32_t>{fbits(11), fbits(22)}));
    // A glyph starting on the clip's left edge is drawn.
    d.clip_l = 10;
    ASSERT_EQ(create({d}), 0u);
    const uint32_t edge = guest.peek32(kOut);
    ASSERT_NE(guest.peek32(edge + 144), 0u);
    EXPECT_EQ(guest.peek_f32(guest.peek32(edge + 144) + 4), 10.0f);
    // A pen on the clip's right edge keeps the descriptor, so its second
    // line reaches the extents though no glyph fits; a pen past the edge
    // drops the descriptor and the extents end with the first line.
    d.clip_l = 0;
    d.text = "\nA";
    for (const auto& [right, bottom] : {std::pair{10.0f, 32.0f}, std::pair{9.75f, 22.0f}}) {
        SCOPED_TRACE(right);
        d.clip_r = right;
        ASSERT_EQ(create({d}), 0u);
        const uint32_t at = guest.peek32(kOut);
        EXPECT_EQ(guest.peek32(at + 144), 0u);
        EXPECT_EQ(guest.peek_f32(at + 28), 14.0f);
        EXPECT_EQ(guest.peek_f32(at + 52), bottom);
    }
}

// A character-table entry is read only where its whole word lies in guest
// memory; one that would pass the top gives texel offset 0.
TEST_F(TextTest, TexelAddressReadsOnlyEntriesInsideMemory) {
    constexpr uint32_t kRec = 0x30000, kTexels = 0x200000;
    guest.poke32(kRec + kFrFirstCode, 65);
    guest.poke32(kRec + kFrLastCode, 90);
    guest.poke32(kRec + kFrTexels, kTexels);
    for (uint32_t a = 0x0FFFFFF0u; a < 0x10000000u; ++a) guest.poke8(a, 0xFF);
    guest.poke32(0x0FFFFFFCu, 3u << 10);
    const struct {
        uint32_t entry, offset;  // code B's entry
    } cases[] = {{0x0FFFFFFCu, 3}, {0x0FFFFFFDu, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        guest.poke32(kRec + kFrCharTable, c.entry - 4);
        uint32_t offset = 99;
        EXPECT_EQ(m2_font_texel_address(ctx(), kRec, 'B', &offset), kTexels + c.offset);
        EXPECT_EQ(offset, c.offset);
    }
}

// A code whose character-table entry would pass the top of memory has no
// readable width, yet the pen still moves past it by the spacing; an entry
// whose word fits moves it by the width it holds plus the spacing. The
// background's right edge shows where the pen ended.
TEST_F(TextTest, AnUnreadableEntryStillAdvancesThePenByTheSpacing) {
    const uint32_t rec = font_record_of(font);
    ASSERT_NE(rec, 0u);
    guest.poke32(0x0FFFFFFCu, 4);  // code A's width, where its word fits
    const struct {
        uint32_t table;
        float right;  // 10 + 2 * advance * scale 2 - spacing 1
    } cases[] = {{0x0FFFFFFCu, 29}, {0x0FFFFFFDu, 13}, {0x10000000u, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "table " << c.table);
        guest.poke32(rec + kFrCharTable, c.table);
        Desc d;
        d.background = 0x00FF8000;
        d.sx = 2;
        d.text = "AA";
        ASSERT_EQ(create({d}), 0u);
        const uint32_t ts = guest.peek32(kOut);
        ASSERT_EQ(guest.peek32(ts + 116), 1u);
        const uint32_t r0 = guest.peek32(ts + 4) + 56;
        ASSERT_EQ(guest.peek32(r0), 0x201D0003u);
        EXPECT_EQ(guest.peek_f32(r0 + 4), 10.0f);
        EXPECT_EQ(guest.peek_f32(r0 + 4 + 28 * 2), c.right);
    }
}

TEST_F(TextTest, CodesOutsideTheFontAdvanceButDrawNothing) {
    Desc d;
    d.text = "zA";
    ASSERT_EQ(create({d}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    const uint32_t hdr = guest.peek32(ts + 144);
    EXPECT_EQ(guest.peek_f32(hdr + 4), 11.0f);  // A after z's spacing of 1
    EXPECT_EQ(guest.peek32(ts + 144 + 32), 0u);
}

TEST_F(TextTest, UsedCodesSplitIntoTextureRanges) {
    FontSpec wide;
    wide.codes = 26;  // A to Z
    write_font("Wide", font_file(wide));
    font = open("Wide");
    const uint32_t rec = font_record_of(font);
    ASSERT_NE(rec, 0u);
    const uint32_t texels = guest.peek32(rec + 96);
    auto loads = [&] {
        const uint32_t ts = guest.peek32(kOut);
        std::vector<uint32_t> out;  // texel address and byte count of each load
        for (uint32_t a = guest.peek32(ts + 4); a < guest.peek32(ts + 12); a += 4)
            if (guest.peek32(a) == 0x10006424u) out.push_back(guest.peek32(a + 4) - texels);
        return out;
    };
    Desc d;
    d.text = "ABCZ";
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(loads(), (std::vector<uint32_t>{0, 25 * 32}));  // A to C, then Z (gap above 4)
    d.text = "AE";  // a gap of 4 stays in one range
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(loads(), (std::vector<uint32_t>{0}));
    d.text = "AF";  // a gap of 5 opens another
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(loads(), (std::vector<uint32_t>{0, 5 * 32}));
    d.text = "ABCZ";
    guest.poke32(rec + 100, 2);  // largest range 2
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(loads(), (std::vector<uint32_t>{0, 2 * 32, 25 * 32}));  // A to B, C, Z
}

// The texture loads of a text state: each one's texel offset from the font's
// texels and its byte count.
static std::vector<uint32_t> texture_loads(tessel::testbed::TestGuest& guest, uint32_t ts, uint32_t texels) {
    std::vector<uint32_t> out;
    for (uint32_t a = guest.peek32(ts + 4); a < guest.peek32(ts + 12); a += 4)
        if (guest.peek32(a) == 0x10006424u) {
            out.push_back(guest.peek32(a + 4) - texels);
            out.push_back(guest.peek32(a + 20));
        }
    return out;
}

// A text none of whose codes the font has still loads the font's texels from
// their start, the 258 cells its empty range stands for; a font from code 0
// loads from its first used code, 0 included.
TEST_F(TextTest, TextureLoadsOfNoGlyphAndOfCodeZero) {
    const uint32_t texels = guest.peek32(font_record_of(font) + 96);
    Desc d;
    d.text = "z";
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(texture_loads(guest, guest.peek32(kOut), texels), (std::vector<uint32_t>{0, 258 * 32}));

    FontSpec low;
    low.first = 0;
    write_font("Low", font_file(low));
    font = open("Low");
    const uint32_t low_texels = guest.peek32(font_record_of(font) + 96);
    d.text = std::string("\1\0", 2);
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(texture_loads(guest, guest.peek32(kOut), low_texels), (std::vector<uint32_t>{0, 2 * 32}));
    d.text = "\1";  // no code 0 in the text: the load starts at code 1
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(texture_loads(guest, guest.peek32(kOut), low_texels), (std::vector<uint32_t>{32, 32}));
}

// A text whose only used code is the font's last one, or a font of one code,
// loads that one cell.
TEST_F(TextTest, TextureLoadOfASingleCellAtTheFontsEnd) {
    const uint32_t texels = guest.peek32(font_record_of(font) + 96);
    Desc d;
    d.text = "CC";
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(texture_loads(guest, guest.peek32(kOut), texels), (std::vector<uint32_t>{2 * 32, 32}));

    FontSpec one;
    one.codes = 1;
    write_font("One", font_file(one));
    font = open("One");
    const uint32_t one_texels = guest.peek32(font_record_of(font) + 96);
    d.text = "A";
    ASSERT_EQ(create({d}), 0u);
    EXPECT_EQ(texture_loads(guest, guest.peek32(kOut), one_texels), (std::vector<uint32_t>{0, 32}));
}

// A text state has at most 64 texture ranges: once they are taken, the
// codes above the last one get no load of their own.
TEST_F(TextTest, TextureRangesStopAtSixtyFour) {
    FontSpec many;
    many.first = 32;
    many.codes = 80;
    write_font("Many", font_file(many));
    font = open("Many");
    const uint32_t rec = font_record_of(font);
    ASSERT_NE(rec, 0u);
    guest.poke32(rec + 104, 0);  // no gap: every used code is a range of its own
    Desc d;
    for (char c = 32; c < 32 + 66; ++c) d.text += c;
    d.sx = 0.01f;
    ASSERT_EQ(create({d}), 0u);
    const std::vector<uint32_t> loads = texture_loads(guest, guest.peek32(kOut), guest.peek32(rec + 96));
    ASSERT_EQ(loads.size(), 2u * 64);
    EXPECT_EQ(loads[2 * 62], 62u * 32);
    EXPECT_EQ(loads[2 * 63], 63u * 32);
    EXPECT_EQ(loads[2 * 63 + 1], 32u);
}

TEST_F(TextTest, EmptyTextsMakeNoTextState) {
    Desc d;
    d.text = "";
    EXPECT_EQ(create({d}), 0u);
    EXPECT_EQ(guest.peek32(kOut), 0u);
    EXPECT_EQ(live_blocks(), 3);
}

TEST_F(TextTest, Refusals) {
    Desc d;
    EXPECT_EQ(create({}), kFontErrBadArg);
    guest.poke32(kDescs, 64);
    ctx()->r[3] = kOut;
    ctx()->r[4] = font;
    ctx()->r[5] = kDescs;
    ctx()->r[6] = 1;
    recomp_call_font_dispatch(ctx(), 0, 0);
    EXPECT_EQ(ctx()->r[3], kFontErrBadVersion);
    EXPECT_EQ(guest.peek32(kOut), 0u);
    ctx()->r[4] = font + 0x1000;
    recomp_call_font_dispatch(ctx(), 0, 0);
    EXPECT_EQ(ctx()->r[3], kFontErrNoItem);
    // More than 4096 text bytes in all.
    Desc big;
    big.text = std::string(4000, 'A');
    EXPECT_EQ(create({big, big}), kFontErrNoMemory);
    EXPECT_EQ(live_blocks(), 3);
    big.text = std::string(4096, 'A');  // one descriptor may hold them all
    EXPECT_EQ(create({big}), 0u);
}

// Without the kernel's memory calls no text state is made, and the out
// word is left as it was.
TEST_F(TextTest, WithoutTheKernelsMemoryCallsNothingIsMade) {
    for (uint32_t slot : {tessel::kFontSlotAllocMem, tessel::kFontSlotFreeMem}) {
        SCOPED_TRACE(slot);
        const HandlerSwap gone{slot, nullptr};
        const int32_t blocks = live_blocks();
        EXPECT_EQ(create({Desc{}}), kFontErrNoMemory);
        EXPECT_EQ(guest.peek32(kOut), 0xFFFFFFFFu);
        EXPECT_EQ(live_blocks(), blocks);
    }
}

// The descriptors may end at the last byte of guest memory, not past it.
TEST_F(TextTest, DescriptorsMayEndAtTheEndOfMemory) {
    const uint32_t last = 0x10000000u - 2 * 68;
    EXPECT_EQ(create({Desc{}, Desc{}}, kOut, last), 0u);
    EXPECT_NE(guest.peek32(kOut), 0u);
    ctx()->r[3] = kOut;
    ctx()->r[4] = font;
    ctx()->r[5] = 0x10000000u - 67;
    ctx()->r[6] = 1;
    recomp_call_font_dispatch(ctx(), 0, 0x1234);
    EXPECT_EQ(ctx()->r[3], kFontErrBadArg);
}

// A text state whose command list finds no memory is given back whole.
uint32_t g_allocs_left = 0;
uint32_t (*g_real_alloc)(uint32_t, uint32_t) = nullptr;
uint32_t failing_alloc(uint32_t size, uint32_t flags) {
    if (g_allocs_left == 0) return 0;
    --g_allocs_left;
    return g_real_alloc(size, flags);
}
TEST_F(TextTest, AListWithoutMemoryGivesTheStateBack) {
    g_real_alloc = tessel::font_kernel_handler<tessel::FontAllocMemFn>(tessel::kFontSlotAllocMem);
    g_allocs_left = 1;  // the text state, not its list
    const HandlerSwap alloc{tessel::kFontSlotAllocMem, reinterpret_cast<KernelHandler>(&failing_alloc)};
    const int32_t blocks = live_blocks();
    EXPECT_EQ(create({Desc{}}), kFontErrNoMemory);
    EXPECT_EQ(g_allocs_left, 0u);
    EXPECT_EQ(live_blocks(), blocks);
    EXPECT_EQ(guest.peek32(kOut), 0u);
}

// A text state owes nothing to what its block held before: on a heap whose
// blocks come back full of old bytes, every word a fresh heap's state leaves
// zero is zero too.
tessel::testbed::TestGuest* g_poison_memory = nullptr;
uint32_t poisoning_alloc(uint32_t size, uint32_t flags) {
    const uint32_t block = g_real_alloc(size, flags);
    if (block)
        for (uint32_t i = 0; i < size; ++i) g_poison_memory->poke8(block + i, 0xA5);
    return block;
}
TEST_F(TextTest, AStateOnAnOldBlockReadsAsAFreshOne) {
    ASSERT_EQ(create({Desc{}}), 0u);
    const uint32_t fresh = guest.peek32(kOut);
    const uint32_t size = guest.peek32(fresh + 20);
    ASSERT_GE(size, 176u);
    const std::vector<uint32_t> want = words(fresh, fresh + size);
    g_real_alloc = tessel::font_kernel_handler<tessel::FontAllocMemFn>(tessel::kFontSlotAllocMem);
    g_poison_memory = &guest;
    const HandlerSwap alloc{tessel::kFontSlotAllocMem, reinterpret_cast<KernelHandler>(&poisoning_alloc)};
    ASSERT_EQ(create({Desc{}}), 0u);
    const uint32_t old = guest.peek32(kOut);
    ASSERT_NE(old, fresh);
    const std::vector<uint32_t> got = words(old, old + size);
    for (uint32_t i = 0; i < size / 4; ++i)
        if (want[i] == 0) { EXPECT_EQ(got[i], 0u) << "word at " << 4 * i; }
}

// The text state's address is stored, and a refusal stores 0, only where a
// whole word fits in guest memory from address 1 on.
TEST_F(TextTest, OutWordOnlyWhereAWordFits) {
    Desc bad;
    bad.text = std::string(4097, 'A');  // refused after the out word is known
    const struct {
        uint32_t out;
        bool stored;
    } cases[] = {{0, false}, {1, true}, {0x0FFFFFFCu, true}, {0x0FFFFFFDu, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const uint32_t word = c.out & ~3u;  // the aligned words the out word touches
        auto put = [&](uint32_t v) {
            guest.poke32(word, v);
            if (word + 4 < 0x10000000u) guest.poke32(word + 4, v);
        };
        auto same = [&](uint32_t v) {
            return guest.peek32(word) == v && (word + 4 >= 0x10000000u || guest.peek32(word + 4) == v);
        };
        put(0xA5A5A5A5u);
        ASSERT_EQ(create({Desc{}}, c.out), 0u);
        if (c.stored) {
            const uint32_t ts = guest.peek32(c.out);
            EXPECT_EQ(guest.peek32(ts + 16), ts);  // the state names itself
        } else {
            EXPECT_TRUE(same(0xA5A5A5A5u));
        }
        put(0xA5A5A5A5u);
        EXPECT_EQ(create({bad}, c.out), kFontErrBadArg);
        if (c.stored) {
            EXPECT_EQ(guest.peek32(c.out), 0u);
        } else {
            EXPECT_TRUE(same(0xA5A5A5A5u));
        }
        // A text with nothing to draw makes no state and stores 0 too.
        Desc empty;
        empty.text = "";
        put(0xA5A5A5A5u);
        EXPECT_EQ(create({empty}, c.out), 0u);
        if (c.stored) {
            EXPECT_EQ(guest.peek32(c.out), 0u);
        } else {
            EXPECT_TRUE(same(0xA5A5A5A5u));
        }
    }
}

// Under M2_FONT_DIAG a made text state names its texture ranges, the first
// range's glyph count and texels; a refusal names its code.
TEST_F(TextTest, FontDiagLines) {
    FontSpec wide;
    wide.codes = 26;
    write_font("Wide", font_file(wide));
    font = open("Wide");
    const uint32_t texels = guest.peek32(font_record_of(font) + 96);
    Desc d;
    d.text = "ABCZ";
    Desc big;
    big.text = std::string(4000, 'A');
    setenv("M2_FONT_DIAG", "1", 1);
    testing::internal::CaptureStderr();
    create({d});
    const std::string made = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    create({big, big});
    const std::string refused = testing::internal::GetCapturedStderr();
    unsetenv("M2_FONT_DIAG");
    char want[80];
    std::snprintf(want, sizeof want, "[font] ranges=2 charCnt0=3 texel0=%#x\n", texels);
    EXPECT_EQ(made, want);
    EXPECT_EQ(refused, "[font] CTS err=0xd5567006\n");
}

// The list writer on its own: a list that exactly fills its block is
// written whole, one byte less overflows; only the rectangles given are
// drawn, and each drawn one is recorded with its corner from the origin,
// three clear words, and nothing past its record but the end mark.
TEST_F(TextTest, ListWriterFillsItsBlockExactly) {
    constexpr uint32_t kBlock = 0x30000, kState = 0x31000, kRecords = 0x32000;
    // Block A's 14 words, one rectangle of 1 + 4 * 7, block B's 20, the
    // destination's 5 and block D's 2.
    constexpr uint32_t kSize = 4 * (14 + 29 + 20 + 5 + 2);
    const BackgroundRect rects[2] = {{10, 20, 30, 40, 1, 0x00FF00, 0}, {50, 60, 70, 80, 1, 0x0000FF, 0}};
    for (const uint32_t size : {kSize, kSize - 1}) {
        SCOPED_TRACE(size);
        for (uint32_t off = 0; off < 0x100; off += 4) guest.poke32(kRecords + off, 0xA5A5A5A5u);
        FontEmitCursor cursor{ctx(), kRecords, 4, 0, 4, 5};
        const uint32_t end =
            m2_font_create_te_lists(ctx(), kState, kBlock, size, 0, nullptr, nullptr, rects, 1, &cursor);
        EXPECT_EQ(cursor.written, 1u);
        EXPECT_EQ(words(kRecords, kRecords + 36),
                  (std::vector<uint32_t>{kBlock + 56, fbits(6), fbits(15), 0, 0, 0, 0, 0xA5A5A5A5u, 0}));
        if (size == kSize) {
            EXPECT_EQ(end, kBlock + kSize);
            EXPECT_EQ(guest.peek32(kBlock + kSize - 8), 0x10000014u);  // block D closes the list
        } else {
            EXPECT_EQ(end, kFontErrNoMemory);
        }
    }
    // A full cursor records nothing more; no cursor, nothing at all.
    FontEmitCursor full{ctx(), kRecords, 1, 1, 0, 0};
    guest.poke32(kRecords + 32, 0xA5A5A5A5u);
    m2_font_store_vertex(&full, kBlock, 1, 2);
    EXPECT_EQ(full.written, 1u);
    EXPECT_EQ(guest.peek32(kRecords + 32), 0xA5A5A5A5u);
    m2_font_store_vertex(nullptr, kBlock, 1, 2);
}

TEST_F(TextTest, DeleteChecksTheRecordAndFreesBoth) {
    m2_selector_census_reset();
    ASSERT_EQ(create({Desc{}}), 0u);
    const uint32_t ts = guest.peek32(kOut);
    EXPECT_EQ(live_blocks(), 5);
    ctx()->r[3] = ts + 8;
    recomp_call_font_dispatch(ctx(), 1, 0);
    EXPECT_EQ(ctx()->r[3], kFontErrBadTextState);
    EXPECT_EQ(live_blocks(), 5);
    ctx()->r[3] = ts;
    recomp_call_font_dispatch(ctx(), 1, 0);
    EXPECT_EQ(ctx()->r[3], 0u);
    EXPECT_EQ(live_blocks(), 3);
    // A size word below the record's header is no text state.
    ASSERT_EQ(create({Desc{}}), 0u);
    const uint32_t small = guest.peek32(kOut);
    const int32_t held = live_blocks();
    guest.poke32(small + 20, 4);
    ctx()->r[3] = small;
    recomp_call_font_dispatch(ctx(), 1, 0);
    EXPECT_EQ(ctx()->r[3], kFontErrBadTextState);
    EXPECT_EQ(live_blocks(), held);
    // Nor is one whose self word names another address.
    guest.poke32(small + 20, kFontTextStateHeader);
    guest.poke32(small + 16, small + 4);
    ctx()->r[3] = small;
    recomp_call_font_dispatch(ctx(), 1, 0);
    EXPECT_EQ(ctx()->r[3], kFontErrBadTextState);
    EXPECT_EQ(live_blocks(), held);
    // A state that names no list size, or one past the memory's end, frees
    // only itself and asks the heap for nothing else.
    for (const uint32_t list_size : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(list_size);
        const int32_t before = live_blocks();
        ASSERT_EQ(create({Desc{}}), 0u);
        const uint32_t odd = guest.peek32(kOut);
        guest.poke32(odd + 8, list_size);
        ctx()->r[3] = odd;
        testing::internal::CaptureStderr();
        recomp_call_font_dispatch(ctx(), 1, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx()->r[3], 0u);
        EXPECT_EQ(live_blocks(), before + 1);
        EXPECT_EQ(err.find("FreeMem"), std::string::npos) << err;
    }
    // A record whose header ends at the memory's end is still one; a byte
    // further is not.
    for (const uint32_t at : {0x0FFFFF70u, 0x0FFFFF71u}) {
        SCOPED_TRACE(at);
        for (uint32_t off = 0; off < 24; off += 4) guest.poke32(at + off, 0);
        guest.poke32(at + 16, at);
        guest.poke32(at + 20, kFontTextStateHeader);
        testing::internal::CaptureStderr();
        EXPECT_EQ(font_delete_text_state(ctx(), at), at == 0x0FFFFF70u ? 0u : kFontErrBadTextState);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(recomp_call_font_dispatch(ctx(), 3, 0), 0u);
    // The selector census counts the font folio's calls under its own folio.
    EXPECT_EQ(m2_selector_observed(9, 1, nullptr, nullptr), 1u);
    EXPECT_EQ(m2_selector_observed(9, 3, nullptr, nullptr), 0u);
    EXPECT_EQ(m2_selector_observed(9, 2, nullptr, nullptr), 0xffffffffu);
    // Without a context or its memory a served ordinal does nothing.
    EXPECT_EQ(recomp_call_font_dispatch(nullptr, 1, 0), 1u);
    PPCContext bare{};
    bare.r[3] = 0x1234;
    EXPECT_EQ(recomp_call_font_dispatch(&bare, 1, 0), 1u);
    EXPECT_EQ(bare.r[3], 0x1234u);
}

// A state's list is given back when it ends at the top of memory, not when
// it would pass it; the state itself is given back either way.
std::vector<std::pair<uint32_t, uint32_t>> g_freed;
uint32_t recording_free(uint32_t address, uint32_t size) {
    g_freed.push_back({address, size});
    return 0;
}
TEST_F(TextTest, DeleteGivesBackAListEndingAtTheTopOfMemory) {
    constexpr uint32_t kState = 0x40000, kList = 0x0FFFFF00u;
    const HandlerSwap release{tessel::kFontSlotFreeMem, reinterpret_cast<KernelHandler>(&recording_free)};
    for (const uint32_t list_size : {0x100u, 0x101u}) {
        SCOPED_TRACE(list_size);
        g_freed.clear();
        for (uint32_t off = 0; off < 24; off += 4) guest.poke32(kState + off, 0);
        guest.poke32(kState + 4, kList);
        guest.poke32(kState + 8, list_size);
        guest.poke32(kState + 16, kState);
        guest.poke32(kState + 20, kFontTextStateHeader);
        EXPECT_EQ(font_delete_text_state(ctx(), kState), 0u);
        std::vector<std::pair<uint32_t, uint32_t>> want;
        if (list_size == 0x100u) want.push_back({kList, 0x100u});
        want.push_back({kState, kFontTextStateHeader});
        EXPECT_EQ(g_freed, want);
    }
}

// Fake game GS functions for DrawText.
uint32_t g_dest_item = 0;
uint32_t g_reserved = 0;
uint32_t g_dest_asked = 0;  // the GState asked for its destination
uint64_t fake_get_dest(PPCContext* c) {
    g_dest_asked = c->r[3];
    c->r[3] = g_dest_item;
    return 0;
}
uint64_t fake_reserve(PPCContext* c) {
    g_reserved = c->r[4];
    return 0;
}

// DrawText on a text state against a 320x240 16-bit destination bitmap.
class DrawTextTest : public TextTest {
protected:
    tessel::testbed::GuestProgram program;
    uint32_t ts = 0, list = 0, end = 0, dsrc = 0;

    void SetUp() override {
        TextTest::SetUp();
        program.add_text(0, 0x100000, 0x100000);
        program.add_function(0, 0x100000 + 0x1BB84, &fake_get_dest);
        program.add_function(0, 0x100000 + 0x1B4FC, &fake_reserve);

        ASSERT_EQ(create({Desc{}}), 0u);
        ts = guest.peek32(kOut);
        list = guest.peek32(ts + 4);
        end = guest.peek32(ts + 12);
        dsrc = guest.peek32(ts + 136);

        g_dest_item = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
        GuestItemRecord* bitmap = gk_live_item(g_dest_item);
        ASSERT_NE(bitmap, nullptr);
        bitmap->bitmap_width = 320;
        bitmap->bitmap_height = 240;
        bitmap->bitmap_type = 2;
        bitmap->bitmap_buffer = 0x700000;
        const uint32_t mirror = gk_LookupItem(g_dest_item);
        ASSERT_NE(mirror, 0u);
        guest.poke32(mirror + 36, 320);
        guest.poke32(mirror + 76, 0x700000);
        guest.poke32(mirror + 80, 2);
    }
};

TEST_F(DrawTextTest, SplicesTheListAndAdvancesTheWritePointer) {
    constexpr uint32_t kGs = 0x50000, kListAt = 0x60000;
    guest.poke32(kGs + 8, kListAt);
    ctx()->r[3] = kGs;
    ctx()->r[4] = ts;
    // The item lookup runs on this context; the caller's active one is put back.
    PPCContext other = guest.make_context(0x19b198);
    PPCContext* const before = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(&other);
    m2_selector_census_reset();
    const uint32_t served = recomp_call_font_dispatch(ctx(), 2, 0x2000);
    PPCContext* const after = m2_guest_kernel_get_active_context();
    m2_guest_kernel_set_active_context(before);
    ASSERT_EQ(served, 1u);
    EXPECT_EQ(after, &other);
    EXPECT_EQ(ctx()->r[3], 0u);
    EXPECT_EQ(g_reserved, 5u);
    EXPECT_EQ(words(kListAt, kListAt + 20), (std::vector<uint32_t>{0x10000014, 0x20, 0x10010010, list, 2}));
    EXPECT_EQ(guest.peek32(kGs + 8), kListAt + 20);
    EXPECT_EQ(words(end, end + 12), (std::vector<uint32_t>{0x10010010, kListAt + 20, 2}));
    EXPECT_EQ(words(dsrc, dsrc + 20), (std::vector<uint32_t>{0x10038030, 1, 0x700000, 320, 0}));
    uint32_t served_calls = 0;
    EXPECT_EQ(m2_selector_observed(1, 34, &served_calls, nullptr), 1u);  // the item lookup, served

    // A destination of any other type takes control 2.
    gk_live_item(g_dest_item)->bitmap_type = 1;
    guest.poke32(gk_LookupItem(g_dest_item) + 80, 1);
    ctx()->r[3] = kGs;
    ctx()->r[4] = ts;
    ASSERT_EQ(recomp_call_font_dispatch(ctx(), 2, 0x2000), 1u);
    EXPECT_EQ(ctx()->r[3], 0u);
    EXPECT_EQ(guest.peek32(dsrc + 4), 2u);

    // A bad text state or a missing GS function is refused.
    ctx()->r[3] = kGs;
    ctx()->r[4] = ts + 4;
    recomp_call_font_dispatch(ctx(), 2, 0x2000);
    EXPECT_EQ(ctx()->r[3], kFontErrBadTextState);
    ctx()->r[3] = 0;
    ctx()->r[4] = ts;
    recomp_call_font_dispatch(ctx(), 2, 0x2000);
    EXPECT_EQ(ctx()->r[3], kFontErrBadGState);

    // Without the kernel's item lookup the destination cannot be had: the
    // census shows the lookup reached, never served.
    {
        HandlerSwap none(kFontSlotLookupItem, nullptr);
        m2_selector_census_reset();
        ctx()->r[3] = kGs;
        ctx()->r[4] = ts;
        recomp_call_font_dispatch(ctx(), 2, 0x2000);
        EXPECT_EQ(ctx()->r[3], kFontErrBadGState);
        EXPECT_EQ(m2_selector_observed(1, 34, nullptr, nullptr), 0u);
    }
}

// The GState record and its write pointer are taken up to the highest
// addresses whose words fit in guest memory, and refused one byte past.
TEST_F(DrawTextTest, GStateAndWritePointerBoundaries) {
    constexpr uint32_t kTop = 0x10000000u;
    struct Case {
        uint32_t gs, p, want;
    } cases[] = {
        {kTop - 12, 0x60000, 0},                  // gs + 8 is the last word
        {kTop - 11, 0x60000, kFontErrBadGState},  // one byte past
        {0x50000, kTop - 32, 0},                  // the highest write pointer
        {0x50000, kTop - 31, kFontErrBadGState},
        {0x50000, 0, kFontErrBadGState},
        {0x50000, 1, 0},                          // the lowest write pointer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "gs=" << c.gs << " p=" << c.p);
        if (c.gs + 12 <= kTop) guest.poke32(c.gs + 8, c.p);
        if (c.p) guest.poke32(c.p, 0xAAAAAAAAu);
        guest.poke32(ts + 132, 0xBBBBBBBBu);
        ctx()->r[3] = c.gs;
        ctx()->r[4] = ts;
        recomp_call_font_dispatch(ctx(), 2, 0x2000);
        EXPECT_EQ(ctx()->r[3], c.want);
        if (c.want == 0) {
            EXPECT_EQ(words(c.p, c.p + 20), (std::vector<uint32_t>{0x10000014, 0x20, 0x10010010, list, 2}));
            EXPECT_EQ(guest.peek32(c.gs + 8), c.p + 20);
            EXPECT_EQ(words(end, end + 12), (std::vector<uint32_t>{0x10010010, c.p + 20, 2}));
            EXPECT_EQ(guest.peek32(ts + 132), guest.peek32(ts + 124));
        } else {
            if (c.p) {
                EXPECT_EQ(guest.peek32(c.p), 0xAAAAAAAAu);
            }
            EXPECT_EQ(guest.peek32(ts + 132), 0xBBBBBBBBu);
        }
    }
}

// A text state record is taken at the highest address whose words fit, and
// so are its list, list end and destination words; one byte past is refused.
TEST_F(DrawTextTest, TextStateWordBoundaries) {
    constexpr uint32_t kTop = 0x10000000u, kGs = 0x50000, kListAt = 0x60000;
    struct Case {
        uint32_t at, list, end, dsrc, want;
    } cases[] = {
        {kTop - 144, 0, 0, 0, 0},
        {kTop - 143, 0, 0, 0, kFontErrBadTextState},
        {0x30000, kTop - 8, 0, 0, 0},
        {0x30000, kTop - 7, 0, 0, kFontErrBadTextState},
        {0x30000, 0, kTop - 12, 0, 0},
        {0x30000, 0, kTop - 11, 0, kFontErrBadTextState},
        {0x30000, 0, 0, kTop - 16, 0},
        {0x30000, 0, 0, kTop - 15, kFontErrBadTextState},
        {1, 0, 0, 0, 0},  // the lowest addresses of each
        {0x30000, 1, 0, 0, 0},
        {0x30000, 0, 1, 0, 0},
        {0x30000, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "at=" << c.at << " list=" << c.list << " end=" << c.end
                                        << " dsrc=" << c.dsrc);
        for (uint32_t o = 0; o < 140; o += 4) guest.poke32(c.at + o, guest.peek32(ts + o));
        guest.poke32(c.at + 16, c.at);
        if (c.list) guest.poke32(c.at + 4, c.list);
        if (c.end) guest.poke32(c.at + 12, c.end);
        if (c.dsrc) guest.poke32(c.at + 136, c.dsrc);
        guest.poke32(kGs + 8, kListAt);
        ctx()->r[3] = kGs;
        ctx()->r[4] = c.at;
        recomp_call_font_dispatch(ctx(), 2, 0x2000);
        EXPECT_EQ(ctx()->r[3], c.want);
        EXPECT_EQ(guest.peek32(kGs + 8), c.want == 0 ? kListAt + 20 : kListAt);
        if (c.want == 0) {
            EXPECT_EQ(guest.peek32(kListAt + 12), c.list ? c.list : list);
            EXPECT_EQ(guest.peek32((c.end ? c.end : end) + 4), kListAt + 20);
            EXPECT_EQ(guest.peek32((c.dsrc ? c.dsrc : dsrc) + 8), 0x700000u);
        }
    }
    // A list, list end or destination word of 0 is refused.
    for (const uint32_t word : {4u, 12u, 136u}) {
        SCOPED_TRACE(word);
        for (uint32_t o = 0; o < 140; o += 4) guest.poke32(0x30000 + o, guest.peek32(ts + o));
        guest.poke32(0x30000 + 16, 0x30000);
        guest.poke32(0x30000 + word, 0);
        ctx()->r[3] = kGs;
        ctx()->r[4] = 0x30000;
        recomp_call_font_dispatch(ctx(), 2, 0x2000);
        EXPECT_EQ(ctx()->r[3], kFontErrBadTextState);
    }
}

// With provenance on, the lookup of the destination bitmap rewrites its
// guest record; that write is filed under the caller's context (its pc and
// lr at the time), not under whichever context was active before the call.
// Filing writes needs a process of its own.
struct FiledHostWrite {
    uint32_t ea, length, pc, lr;
    uint32_t caller_pc, caller_lr;  // the calling context's, as the write was filed
};
std::vector<FiledHostWrite> g_host_writes;
const PPCContext* g_caller = nullptr;

TEST_F(DrawTextTest, TheLookupsWriteIsFiledUnderTheCaller) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        constexpr uint32_t kGs = 0x50000, kListAt = 0x60000;
        const uint32_t mirror = gk_LookupItem(g_dest_item);
        guest.poke32(kGs + 8, kListAt);
        ctx()->pc = 0x123450;
        ctx()->lr = 0x123460;
        PPCContext other = guest.make_context(0x19b198);
        other.pc = 0xABC00;
        other.lr = 0xABC10;
        m2_guest_kernel_set_active_context(&other);
        g_caller = ctx();
        tessel::diag::ProvenanceHooks hooks;
        hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t) {
            g_host_writes.push_back({ea, length, pc, lr, g_caller->pc, g_caller->lr});
        };
        tessel::diag::install_provenance(hooks);
        m2_provenance_active = 1;
        m2_memory_diagnostics_refresh();
        const uint32_t result = tessel::font_draw_text(ctx(), kGs, ts, 0x2000);
        m2_provenance_active = 0;
        m2_memory_diagnostics_refresh();
        m2_guest_kernel_set_active_context(ctx());
        CHECK_THAT(chk, result == 0u);
        size_t filed = 0;
        for (const FiledHostWrite& w : g_host_writes) {
            if (w.ea != mirror) continue;
            ++filed;
            CHECK_THAT(chk, w.length == tessel::gfx::kBitmapMirrorSize);
            CHECK_THAT(chk, w.pc == w.caller_pc && w.pc != other.pc);
            CHECK_THAT(chk, w.lr == w.caller_lr && w.lr != other.lr);
        }
        CHECK_THAT(chk, filed == 1u);
    });
}

// Called directly, DrawText takes the GState it is given, whatever r3 holds.
TEST_F(DrawTextTest, ADirectCallTakesItsGState) {
    constexpr uint32_t kGs = 0x50000, kListAt = 0x60000;
    guest.poke32(kGs + 8, kListAt);
    ctx()->r[3] = 0x7777;
    g_dest_asked = 0;
    EXPECT_EQ(tessel::font_draw_text(ctx(), kGs, ts, 0x2000), 0u);
    EXPECT_EQ(g_dest_asked, kGs);
    EXPECT_EQ(guest.peek32(kGs + 8), kListAt + 20);
    EXPECT_EQ(guest.peek32(kListAt + 12), list);
    // A GState at address 1 is still one; at 0 there is none.
    guest.poke32(1 + 8, kListAt + 0x100);
    EXPECT_EQ(tessel::font_draw_text(ctx(), 1, ts, 0x2000), 0u);
    EXPECT_EQ(g_dest_asked, 1u);
    EXPECT_EQ(guest.peek32(1 + 8), kListAt + 0x100 + 20);
    EXPECT_EQ(tessel::font_draw_text(ctx(), 0, ts, 0x2000), kFontErrBadGState);
}

}  // namespace
