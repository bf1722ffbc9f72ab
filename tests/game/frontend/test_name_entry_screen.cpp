/*
 * Draws the name entry screen on planted tables and a planted key board, then checks the text,
 * font attributes and command words it produces. The fixture's SetUp fills the board, and
 * attribute_runs turns the call log into one short label per text so that a test can tell
 * highlighted rows from plain ones. The highlight colour depends on a counter that advances with
 * each frame, so the tests expecting a fixed colour rely on their first frame giving level 1.
 * Words are read from the command list from its start, which matters when a test draws twice.
 */
#include <algorithm>
#include <bit>

#include "results_fixture.h"
#include "tests/devices/diag_env.h"
#include "game/frontend/results_screens.h"

using namespace resultstest;

namespace {

constexpr uint32_t kNameEntry = 0x13998c, kBlinkCounter = 0x180ba0, kTextureKey = 0x18ab78;
constexpr uint32_t kBoard = 0x3d0000;

class NameEntryScreen : public ResultsBed {
protected:
    void SetUp() override {
        ResultsBed::SetUp();
        plant_table();
        // The key highlight's texture coordinates and position are checked against the values
        // planted here, so a change to the board also changes the expected block further down.
        g().poke_f32(0x13ac90, 1.0f);
        g().poke_f32(0x13ac94, 2.0f);
        g().poke32(kBoardWord, kBoard);
        g().poke_string(kBoard + 984, "ACE");
        g().poke32(kBoard + 1004, 2);  // key cell 2, highlighted from texture 1
        // The cell holds its texture index at byte 2 and its corners as left, top, right, bottom
        // from offset 4.
        const uint32_t cell = kBoard + 48;
        g().poke8(cell + 2, 1);
        const uint32_t corners[] = {3, 4, 13, 9};
        for (uint32_t k = 0; k < 4; ++k) g().poke32(cell + 4 + 4 * k, corners[k]);
        // Texture records take 20 bytes each from offset 1008, so texture 1 starts 20 bytes in.
        // The fields are x, y, width, height and image address.
        const uint32_t tex = kBoard + 1008 + 20;
        const uint32_t fields[] = {100, 50, 16, 8, 0x500000};
        for (uint32_t k = 0; k < 5; ++k) g().poke32(tex + 4 * k, fields[k]);
    }

    // Per text drawn, the attribute calls made since the text before it:
    // "H" for the blend set-up and the six highlight attributes (each on
    // the given font), "31" for attribute 0 := 31 alone, "" for none.
    std::vector<std::string> attribute_runs(std::vector<uint32_t>* fonts = nullptr) {
        std::vector<std::string> out;
        std::vector<CallRecord> pending;
        for (const auto& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Guest) continue;
            if (c.addr == tessel::game::results::kTextDestBlendInit || c.addr == kSetDblAttribute) pending.push_back(c);
            if (c.addr != kDrawText) continue;
            std::string run;
            // Seven calls are needed, with the blend set-up first; the attributes must follow in
            // this exact order and address the font of the text, 80 bytes in.
            if (pending.size() == 7 && pending[0].addr == tessel::game::results::kTextDestBlendInit) {
                const uint32_t want[6][2] = {{0, 95}, {9, 1}, {23, highlight}, {24, 1}, {31, 1}, {36, 2}};
                bool ok = true;
                for (int k = 0; k < 6; ++k)
                    ok = ok && pending[1 + k].r(4) == want[k][0] && pending[1 + k].r(5) == want[k][1] &&
                         pending[1 + k].r(3) == c.r(4) + 80;
                run = ok ? "H" : "bad";
            } else if (pending.size() == 1 && pending[0].r(4) == 0 && pending[0].r(5) == 31 &&
                       pending[0].r(3) == c.r(4) + 80) {
                run = "31";
            } else if (!pending.empty()) {
                run = "bad";
            }
            if (fonts) fonts->push_back(c.r(4));
            out.push_back(run);
            pending.clear();
        }
        return out;
    }

    // The colour is (level + 25) in bits 16 up and (2 x level + 117) in bits 8 to 15: 26 = 0x1A
    // and 119 = 0x77.
    uint32_t highlight = 0x1A7700;  // level 1: a = 1, b = 2
};

TEST_F(NameEntryScreen, ColourLevelsRunATriangleSkippingTwentyModTwentyOne) {
    // A rank of 1 highlights a row, without which attribute 23 would not be set and no colour
    // could be read.
    g().poke32(kTimeRank, 1);
    std::vector<uint32_t> levels;
    // The counter repeats its colours after 42 steps and two of those are skipped, so 40 frames
    // make a full cycle and the 41st shows it starting again.
    for (int n = 0; n < 41; ++n) {
        bed.clear_log();
        run(kNameEntry);
        const auto attrs = bed.calls_to(kSetDblAttribute);
        uint32_t h = 0;
        for (const auto& c : attrs)
            if (c.r(4) == 23) {
                h = c.r(5);
                break;
            }
        levels.push_back((h >> 16) - 25);
        EXPECT_EQ(h & 0xffff, ((2 * levels.back() + 117) << 8) & 0xffff);
        EXPECT_NE(g().peek32(kBlinkCounter) % 21, 20u);
    }
    std::vector<uint32_t> want;
    for (uint32_t l = 1; l <= 20; ++l) want.push_back(l);
    // The index is unsigned: after level 0 it wraps to the largest value, l + 1 becomes 0 and the
    // loop ends.
    for (uint32_t l = 19; l + 1 > 0; --l) want.push_back(l);
    want.push_back(1);
    EXPECT_EQ(levels, want);
    // 41 frames plus the skips at 20 and 41 give 43.
    EXPECT_EQ(g().peek32(kBlinkCounter), 43u);
}

// The colours are taken from the counter as stored: each frame reads it,
// stores the advance (and the skip past 20 mod 21), then reads it back, so
// a read record shows two reads of it per frame, the skipping ones too.
TEST_F(NameEntryScreen, EachFrameReadsTheCounterBackAfterItsAdvance) {
    g().poke32(kTimeRank, 1);
    // 0 is a plain advance to 1, while 19 and 40 land on 20 and 41 and are moved on to 21 and 42,
    // one skip on each side of the triangle.
    for (const uint32_t before : {0u, 19u, 40u}) {
        SCOPED_TRACE(before);
        g().poke32(kBlinkCounter, before);
        devices_test::GuestReads reads;
        const std::vector<uint32_t> seen = reads.during([&] { run(kNameEntry); });
        EXPECT_EQ(std::count(seen.begin(), seen.end(), kBlinkCounter), 2);
        EXPECT_EQ(g().peek32(kBlinkCounter), (before + 1) % 21 == 20 ? before + 2 : before + 1);
    }
}

TEST_F(NameEntryScreen, NewRowsAreHighlightedAndShowTheTypedName) {
    // Ranks count from one, so these highlight time row 2 and speed row 0.
    g().poke32(kTimeRank, 3);
    g().poke32(kSpeedRank, 1);
    run(kNameEntry);
    std::vector<uint32_t> fonts;
    const auto runs = attribute_runs(&fonts);
    // Ten values come first, time and speed alternating, then five time names, five speed names
    // and three texts of the result block.
    ASSERT_EQ(runs.size(), 23u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(runs[2 * i], i == 2 ? "H" : "31") << "time value " << i;
        EXPECT_EQ(runs[2 * i + 1], i == 0 ? "H" : "31") << "speed value " << i;
        EXPECT_EQ(runs[10 + i], i == 2 ? "H" : "31") << "time name " << i;
        EXPECT_EQ(runs[15 + i], i == 0 ? "H" : "31") << "speed name " << i;
        EXPECT_EQ(fonts[2 * i], kNumberFont);
        EXPECT_EQ(fonts[10 + i], kNameFont);
        EXPECT_EQ(texts[10 + i].text, i == 2 ? "ACE" : join("T2", i));
        EXPECT_EQ(texts[15 + i].text, i == 0 ? "ACE" : join("S2", i));
        EXPECT_EQ(texts[10 + i].y, static_cast<float>(125 + 30 * i));
    }
    for (int k = 20; k < 23; ++k) EXPECT_EQ(runs[k], "") << "result block " << k;
    EXPECT_EQ(g().peek32(kTextureKey), 0xffffffffu);

    // Each highlighted name row reserves and writes the colour word pair
    // (after the ten words of the background's source set-up).
    const auto w = list_words();
    ASSERT_EQ(w.size(), 10u + 4u + 65u);
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + 10, w.begin() + 14),
              (std::vector<uint32_t>{0x10008054, 0x1A7700, 0x10008054, 0x1A7700}));
    const auto reserves = bed.calls_to(kGsReserve);
    ASSERT_EQ(reserves.size(), 3u);
    EXPECT_EQ(reserves[0].r(4), 2u);
    EXPECT_EQ(reserves[1].r(4), 2u);
    // The key block reserves 70 words though it writes 65, so the reserved size does not tell the
    // length of the block.
    EXPECT_EQ(reserves[2].r(4), 70u);
}

TEST_F(NameEntryScreen, KeyHighlightBlockWithoutNewRows) {
    run(kNameEntry);
    for (const auto& r : attribute_runs()) {
        if (!r.empty()) {
            EXPECT_EQ(r, "31");
        }
    }
    EXPECT_TRUE(bed.calls_to(tessel::game::results::kTextDestBlendInit).empty());
    // Vertices are stored as raw float bits, so the expected floats are converted to words and
    // compared exactly.
    const auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
    std::vector<uint32_t> golden = {0x10000014, 0x20};
    std::vector<uint32_t> w = list_words();
    ASSERT_EQ(w.size(), 10u + 65u);  // the background's source set-up first
    w.erase(w.begin(), w.begin() + 10);
    // Ten marker words follow the opening pair and must arrive in order, before the state writes.
    for (uint32_t k = 0; k < 10; ++k) golden.push_back(0xC0DE0000 + k);
    // The size word 0x000f0007 holds 16 - 1 and 8 - 1. The corners come out as x 152 + 100 + 3 =
    // 255 and 265, y 68 + 50 + 4 = 122 and 127.
    const std::vector<uint32_t> rest = {
        0x10008008, 0x6f,       0x1000800c, 1,          0x10008070, 0x10,     0x10006408, 0x2000,
        0x10008058, 0x40,       0x10008064, 2,          0x10005000, 4,        0x1000643c, 0x1a70,
        0x10006430, 0x03ff03ff, 0x1000640c, 0x4900,     0x10008054, 0xffd903, 0x10006414, 0,
        0x10006404, 0x100,      0x10006424, 0x500000,   0x10006428, 128,      0x10000014, 1,
        0x1000642c, 0x000f0007, 0x200a0003,
        // (x, y, u, v): x = 152 + (corner + 100), y = 68 + (50 + corner)
        f(255), f(122), f(3), f(4), f(265), f(122), f(13), f(4), f(255), f(127), f(3), f(9), f(265), f(127), f(13),
        f(9), 0x10000014, 0x20};
    golden.insert(golden.end(), rest.begin(), rest.end());
    ASSERT_EQ(golden.size(), 65u);
    EXPECT_EQ(w, golden);
    ASSERT_EQ(bed.calls_to(kGsReserve).size(), 1u);
    EXPECT_EQ(bed.calls_to(kGsReserve)[0].r(3), kGs);
}

// Only the three result texts remain while the screen slides, but the key block is still written
// in full.
TEST_F(NameEntryScreen, SlidingDrawsOnlyElementsResultAndKey) {
    run(kNameEntry, 4);  // slide factor 1: neither value rows nor names
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(elements().size(), 11u);
    EXPECT_EQ(elements()[6], (std::pair<uint32_t, uint32_t>{0x5c, 2}));
    EXPECT_EQ(elements()[10], (std::pair<uint32_t, uint32_t>{0x40, 0}));
    EXPECT_EQ(list_words().size(), 10u + 65u);
    // The background and each element return into the screen's art calls.
    ASSERT_EQ(bed.calls_to(kDrawBackground).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDrawBackground)[0].lr, 0x399dcu);
    const auto sprites = bed.calls_to(kDrawUiSprite);
    // The calls follow each other 16 bytes apart, so the fifth element is expected to return to
    // 0x39a4c.
    for (uint32_t k = 0; k < sprites.size(); ++k) EXPECT_EQ(sprites[k].lr, 0x39a0cu + 0x10 * k) << k;

    // No board: no key highlight.
    g().poke32(kBoardWord, 0);
    // Moves the write pointer back to the start; otherwise the words of the first run would be
    // counted again.
    g().poke32(kGs + 8, kList);
    run(kNameEntry, 4);
    EXPECT_EQ(list_words().size(), 10u);
}

}  // namespace
