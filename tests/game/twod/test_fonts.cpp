// Fonts: loading a sheet with the best-times hook's arguments, the glyph
// list it builds, and the text layout for the range and width tables.
#include <set>

#include "utf_files.h"
#include "game/scene/scene.h"

namespace {
using namespace twodtest;

constexpr uint32_t kLoadFont = 0x14e8a0, kDrawText = 0x14e9f8, kFreeFont = 0x14e998, kDrawSprites = 0x14b798;
constexpr uint32_t kFont = 0x700000, kRanges = 0x702000, kWidths = 0x702100, kText = 0x702200, kName = 0x702300;
constexpr uint32_t kTrim = 0x14ec00;
constexpr uint32_t kUnit = 0x180ff8;

uint32_t glyph(uint32_t i) { return kFont + 156 + 144 * i; }

class Fonts : public FileBed {
protected:
    void SetUp() override {
        FileBed::SetUp();
        const uint8_t ranges[] = {47, 10, 39, 4, 255, 0};
        for (uint32_t i = 0; i < sizeof ranges; ++i) g().poke8(kRanges + i, ranges[i]);
        for (uint32_t i = 0; i < 14; ++i) g().poke8(kWidths + i, i < 10 ? 26 : 27);
        g().poke_f32(kTrim, 1.0f);
        for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kUnit + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);
    }
    // The layout the hook passes, on a font whose glyph sprites are all
    // visible from an earlier string.
    void layout(uint8_t cells_per_row = 1) {
        g().poke8(kFont + 144, 27);
        g().poke8(kFont + 145, 32);
        g().poke8(kFont + 146, cells_per_row);
        g().poke32(kFont + 148, kRanges);
        g().poke32(kFont + 152, kWidths);
        for (uint32_t i = 0; i < 40; ++i) g().poke32(glyph(i), 0x80000000);
        bed.fake(kDrawSprites);
    }
    void draw(const std::string& text, float x = 10, float y = 20) {
        g().poke_string(kText, text);
        bed.ctx()->f[1] = x;
        bed.ctx()->f[2] = y;
        EXPECT_EQ(call(kDrawText, {kGs, kFont, kText}), 0u);
        const auto drawn = bed.calls_to(kDrawSprites);
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.back().r(3), kGs);
        EXPECT_EQ(drawn.back().r(4), glyph(0));
    }
    bool visible(uint32_t i) { return g().peek32(glyph(i)) & 0x80000000u; }
    float f(uint32_t a) { return g().peek_f32(a); }
};

TEST_F(Fonts, LoadBuildsTheGlyphListWithTheHooksArguments) {
    folders.write_data("font.utf", form(m2tx(27, 32, 1) + m2td({27 * 32 * 2})));
    g().poke_string(kName, "/data/font.utf");
    ASSERT_EQ(call(kLoadFont, {kFont, kName, 27, 32, 1, kRanges, kWidths, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(g().peek8(kFont + 144), 27u);
    EXPECT_EQ(g().peek8(kFont + 145), 32u);
    EXPECT_EQ(g().peek8(kFont + 146), 1u);
    EXPECT_EQ(g().peek32(kFont + 148), kRanges);
    EXPECT_EQ(g().peek32(kFont + 152), kWidths);
    // Glyph sprite 0, then 39 down to 1.
    uint32_t s = glyph(0);
    for (uint32_t want = 39; want >= 1; --want) {
        s = g().peek32(s + 4);
        ASSERT_EQ(s, glyph(want));
    }
    EXPECT_EQ(g().peek32(s + 4), 0u);
    EXPECT_EQ(g().peek32(glyph(17) + 76), g().peek32(kFont + 76));
    EXPECT_EQ(g().peek32(g().peek32(kFont + 108)), 41u);  // the sheet and forty glyphs share it

    call(kFreeFont, {kFont});
    EXPECT_EQ(g().peek32(kFont + 108), 0u);
    EXPECT_EQ(g().peek32(kFont + 96), 0u);
}

// The plain load is the routine load with the no-routine allocation
// address in r10, its other arguments and result as they are.
TEST_F(Fonts, PlainLoadPassesNoAllocationRoutine) {
    bed.fake(kLoadFont, [](PPCContext* c) { c->r[3] = 0x77; });
    EXPECT_EQ(call(0x14e970, {kFont, kName, 27, 32, 1, kRanges, kWidths}), 0x77u);
    const auto loads = bed.calls_to(kLoadFont);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].r(3), kFont);
    EXPECT_EQ(loads[0].r(9), kWidths);
    EXPECT_EQ(loads[0].r(10), 0x3F1000u);
}

TEST_F(Fonts, MissingSheetReturnsTheLoadsResult) {
    g().poke_string(kName, "/data/none.utf");
    g().poke32(kFont + 148, 0x1234);
    EXPECT_EQ(call(kLoadFont, {kFont, kName, 27, 32, 1, kRanges, kWidths, tessel::game::scene::kMsMyAlloc}), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(kFont + 148), 0x1234u);
}

TEST_F(Fonts, RangeTableLooksCharactersUp) {
    layout();
    std::string text = "09ad.: ";
    for (char c = 87; c <= 96; ++c) text += c;
    draw(text);
    const int want[] = {0, 9, 10, 13, -1, -1, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (uint32_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(visible(i), want[i] >= 0) << i;
        // One cell per row: glyph g's cell starts at v = g x 32.
        if (want[i] >= 0) {
            EXPECT_EQ(f(glyph(i) + 124), 32.0f * static_cast<float>(want[i])) << i;
        }
    }
    for (uint32_t i = std::size(want); i < 40; ++i) EXPECT_FALSE(visible(i)) << i;
}

TEST_F(Fonts, GlyphsFollowEachOtherByTheirWidths) {
    layout();
    draw("0a.0");
    // Glyph 0 (26 wide) at 10; glyph 10 (27 wide) at 36; '.' advances 27.
    EXPECT_EQ(std::vector<float>({f(glyph(0) + 8), f(glyph(0) + 12), f(glyph(0) + 16), f(glyph(0) + 20),
                                  f(glyph(0) + 24), f(glyph(0) + 28), f(glyph(0) + 32), f(glyph(0) + 36)}),
              (std::vector<float>{10, 20, 10, 51, 35, 20, 35, 51}));
    EXPECT_EQ(f(glyph(1) + 8), 36.0f);
    EXPECT_EQ(f(glyph(1) + 24), 62.0f);
    EXPECT_EQ(f(glyph(3) + 8), 90.0f);
    EXPECT_EQ(f(glyph(1) + 120), 0.0f);
    EXPECT_EQ(f(glyph(1) + 124), 320.0f);
    EXPECT_EQ(f(glyph(1) + 128), 26.0f);   // u + w - k
    EXPECT_EQ(f(glyph(1) + 132), 351.0f);  // v + h - k
}

TEST_F(Fonts, AtMostFortyCharactersAndEmptyStringsStillDraw) {
    layout();
    draw(std::string(45, '0'));
    for (uint32_t i = 0; i < 40; ++i) EXPECT_TRUE(visible(i)) << i;
    EXPECT_EQ(g().peek8(kText + 45), 0u);
    draw("");
    for (uint32_t i = 0; i < 40; ++i) EXPECT_FALSE(visible(i)) << i;
    EXPECT_EQ(bed.calls_to(kDrawSprites).size(), 2u);
}

TEST_F(Fonts, CellsAcrossRows) {
    layout(4);
    draw("d");  // glyph 13: column 1, row 3
    EXPECT_EQ(f(glyph(0) + 120), 27.0f);
    EXPECT_EQ(f(glyph(0) + 124), 96.0f);
}

TEST_F(Fonts, BrokenRecordsDrawWithoutTrapOrEndlessWalk) {
    layout(0);  // no cells per row: counted as one
    draw("9");
    EXPECT_EQ(f(glyph(0) + 124), 288.0f);

    // A range table without its end mark: pairs of (0, 0) from here on.
    g().poke32(kFont + 148, 0x740000);
    draw("09");
    EXPECT_FALSE(visible(0));
    EXPECT_FALSE(visible(1));

    // The walk reads 256 pairs: a range in the 256th is found, one in the
    // 257th is not.
    for (const uint32_t before : {255u, 256u}) {
        for (uint32_t i = 0; i < 2 * 257; ++i) g().poke8(0x741000 + i, 0);
        g().poke8(0x741000 + 2 * before + 1, 5);
        g().poke32(kFont + 148, 0x741000);
        draw("\x01");
        EXPECT_EQ(visible(0), before < 256) << before;
    }
}

}  // namespace

namespace {

// The call-site words of the font routines: each call's return address
// (or kernel site), on the load that works and the one whose sheet is
// missing, the free, the plain load and a string with a character the
// ranges leave out.
TEST_F(Fonts, EachCallLeavesItsOwnSite) {
    using tessel::game::twod::kCopySpriteMemcall, tessel::game::twod::kInsertSprite,
        tessel::game::twod::kLoadSpriteMemcall, tessel::game::twod::kFreeSprite,
        tessel::game::twod::kSetSpritePriority;
    using S = std::set<uint32_t>;
    const auto lrs = [this](uint32_t fn) {
        S out;
        for (const CallRecord& c : bed.calls_to(fn)) out.insert(c.lr);
        return out;
    };
    const auto pcs = [this] {
        S out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Selector) out.insert(c.pc);
        return out;
    };
    folders.write_data("font.utf", form(m2tx(27, 32, 1) + m2td({27 * 32 * 2})));
    g().poke_string(kName, "/data/font.utf");
    bed.log_rows();
    bed.clear_log();
    ASSERT_EQ(call(kLoadFont, {kFont, kName, 27, 32, 1, kRanges, kWidths, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(lrs(kLoadSpriteMemcall), S{0x4e8e4});
    EXPECT_EQ(lrs(kCopySpriteMemcall), S{0x4e934});
    EXPECT_EQ(bed.calls_to(kCopySpriteMemcall).size(), 40u);
    EXPECT_EQ(lrs(kInsertSprite), S{0x4e948});
    EXPECT_EQ(bed.calls_to(kInsertSprite).size(), 39u);
    bed.clear_log();
    call(kFreeFont, {kFont});
    EXPECT_EQ(lrs(kFreeSprite), (S{0x4e9c4, 0x4e9d8}));
    EXPECT_EQ(bed.calls_to(kFreeSprite).back().lr, 0x4e9d8u) << "the sheet goes last";

    g().poke_string(kName, "/data/none.utf");
    g().poke_string(0x14ec04, "no sheet %s\n");
    bed.clear_log();
    call(kLoadFont, {kFont, kName, 27, 32, 1, kRanges, kWidths, tessel::game::scene::kMsMyAlloc});
    // The sheet loader's own line first, then the font's.
    const auto prints = bed.selectors(1, 309);
    ASSERT_FALSE(prints.empty());
    EXPECT_EQ(prints.back().pc, 0x4e8f8u);
    EXPECT_EQ(prints.back().r(3), 0x14ec04u);

    bed.clear_log();
    call(0x14e970, {kFont, kName, 27, 32, 1, kRanges, kWidths});
    EXPECT_EQ(lrs(kLoadFont), S{0x4e984});

    bed.log_rows(false);
    bed.fake(kSetSpritePriority);
    layout();
    bed.clear_log();
    draw("0.");
    EXPECT_EQ(lrs(kSetSpritePriority), S{0x4ebc0});
    EXPECT_EQ(lrs(kDrawSprites), S{0x4ebdc});
    EXPECT_EQ(pcs(), (S{0x4ea20, 0x4eab0, 0x4eaf0, 0x4eb08, 0x4eb70, 0x4eb88}));
}

}  // namespace
