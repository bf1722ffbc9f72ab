/*
 * Checks two high-score screens, the viewer and the one shown after a race, by running each
 * routine and comparing the texts, sprites and call sites it leaves behind. Both draw five rows
 * from the same planted table, but the viewer takes its track from a menu word and draws numbers
 * before names, while the other uses the race's track, finishes each row in turn and adds a
 * three-line result block. The recorded texts build up from run to run, so a test that runs a
 * screen repeatedly and checks positions in the list clears them first. The remaining tests cover
 * unusual numbers, an overlong name and a screen that is still sliding.
 */
#include <algorithm>
#include <set>
#include <cmath>

#include "results_fixture.h"

using namespace resultstest;

namespace {

constexpr uint32_t kFromUI = 0x1392b4, kPostRace = 0x139554;

// Plants the score table and then spoils two speeds on track 2, so the ordinary row checks also
// cover how bad numbers are printed.
class HighScoreScreens : public ResultsBed {
protected:
    void SetUp() override {
        ResultsBed::SetUp();
        plant_table();
        g().poke32(kViewTrack, 2);
        // A NaN speed in row 1 and a negative one in row 3.
        g().poke32(entry(2, 100, 1), 0x7fc00000);
        g().poke_f32(entry(2, 100, 3), -3.7f);
    }

    static std::string speed_text(uint32_t i) {
        // NaN converts to the lowest 32-bit integer, and -3.7 loses its fraction towards zero to
        // give -3. Table rows print such values as they are, whereas the result block shows a
        // dash.
        if (i == 1) return "S-2147483648";
        if (i == 3) return "S-3";
        return join("S", 200 + i);
    }

    void expect_texts(const std::vector<Text>& want) {
        // The counts must match before the loop indexes both lists. A failure here leaves this
        // helper alone, not the calling test.
        ASSERT_EQ(texts.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(texts[k].text, want[k].text) << k;
            EXPECT_EQ(texts[k].font, want[k].font) << k;
            EXPECT_EQ(texts[k].x, want[k].x) << k;
            EXPECT_EQ(texts[k].y, want[k].y) << k;
        }
    }
};

TEST_F(HighScoreScreens, ViewerDrawsItsTrackInTwoPasses) {
    // The race's track and the viewed track differ, so using the wrong one would change the
    // background and the row texts.
    track = 0;  // the viewer ignores the race's track
    run(kFromUI);
    EXPECT_EQ(bed.calls_to(kDrawBackground).at(0).r(3), kBackgrounds + 24);
    EXPECT_EQ(bed.calls_to(kSetSrcToCurrentDest).at(0).r(3), kGs);
    EXPECT_EQ(elements(), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0x44, 0}, {0x48, 0}, {0x50, 0}, {0x54, 0}, {0x58, 0}, {0x5c, 2}, {0x64, 0}}));
    std::vector<Text> want;
    for (uint32_t i = 0; i < 5; ++i) {
        // Rows are 30 apart, so the five lie at y = 125, 155, 185, 215 and 245.
        const float y = static_cast<float>(125 + 30 * i);
        want.push_back({kNumberFont, join("V2:", i, 2) + ".50", 112, y});
        want.push_back({kNumberFont, speed_text(i), 116, y});
    }
    // The second pass starts again at row 0, so the ten names follow the ten numbers.
    for (uint32_t i = 0; i < 5; ++i) {
        const float y = static_cast<float>(125 + 30 * i);
        want.push_back({kNameFont, join("T2", i), 120, y});
        want.push_back({kNameFont, join("S2", i), 124, y});
    }
    expect_texts(want);
    for (bool flag : sprintf_float_flags) EXPECT_FALSE(flag);
}

TEST_F(HighScoreScreens, AfterRaceDrawsRowsThenTheResultBlock) {
    g().poke32(kViewTrack, 0);  // the after-race screen asks for the race's track
    // Time counts sixtieths of a second: 7384 is 2 minutes (7200), 3 seconds (180) and 4 left
    // over. 4 * 100 / 60 cuts to 6, giving "R2:3.6".
    g().poke32(kResultTime, 7384);
    g().poke_f32(kResultSpeed, 123.9f);
    g().poke32(kResultPlace, 2);
    run(kPostRace);
    EXPECT_EQ(bed.calls_to(kDrawBackground).at(0).r(3), kBackgrounds + 24);
    EXPECT_EQ(elements(), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0x44, 0}, {0x48, 0}, {0x4c, 0}, {0x50, 0}, {0x54, 0}, {0x58, 0}, {0x5c, 2}, {0x68, 0}}));
    std::vector<Text> want;
    for (uint32_t i = 0; i < 5; ++i) {
        const float y = static_cast<float>(125 + 30 * i);
        // Here time, its name, speed and its name are drawn together for a row before the next row
        // starts.
        want.push_back({kNumberFont, join("P2:", i, 2) + ".50", 112, y});
        want.push_back({kNameFont, join("T2", i), 120, y});
        want.push_back({kNumberFont, speed_text(i), 116, y});
        want.push_back({kNameFont, join("S2", i), 124, y});
    }
    want.push_back({kNumberFont, "R2:3.6", 128, 132});
    want.push_back({kNumberFont, "123", 128, 136});
    want.push_back({kNumberFont, "2n", 128, 140});
    expect_texts(want);
}

TEST_F(HighScoreScreens, ResultBlockBlanksAndPlaces) {
    const struct {
        uint32_t time;
        float speed;
        int32_t place;
        const char *time_text, *speed_text, *place_text;
    } cases[] = {
        {0, kNoSlide, 0, "-", "-", "-"},
        {60, std::nextafter(kNoSlide, 1.0f), 1, "R0:1.0", "0", "1s"},
        {1, NAN, 3, "R0:0.1", "-", "3r"},
        {1, -5.0f, 4, "R0:0.1", "-", "#4"},
        {1, 3e9f, -1, "R0:0.1", "2147483647", "#-1"},
    };
    // A zero time and a zero place give dashes. A speed must be above kNoSlide to be printed: the
    // next float up gives "0", while NaN fails the comparison and gives a dash. 3e9 stops at the
    // largest signed integer, and places other than 1 to 3 use the "#" form, even -1.
    for (const auto& k : cases) {
        texts.clear();
        g().poke32(kResultTime, k.time);
        g().poke_f32(kResultSpeed, k.speed);
        g().poke32(kResultPlace, static_cast<uint32_t>(k.place));
        run(kPostRace);
        // Five rows of four texts fill positions 0 to 19, so the result block is at 20, 21 and 22.
        ASSERT_EQ(texts.size(), 23u);
        EXPECT_EQ(texts[20].text, k.time_text) << k.place;
        EXPECT_EQ(texts[21].text, k.speed_text) << k.place;
        EXPECT_EQ(texts[22].text, k.place_text) << k.place;
    }
}

// A 200-character name in the table (the card loader cuts names to 15
// characters, memory need not): both screens cut the text to their 100-byte
// buffer, 99 characters and the NUL, and the words after the buffer in the
// routine's frame and the caller's stack word stay as they were.
TEST_F(HighScoreScreens, ALongNameStaysInsideTheTextBuffer) {
    std::string name;
    for (int i = 0; i < 200; ++i) name.push_back(static_cast<char>('A' + i % 26));
    g().poke_string(entry(2, 100, 4) + 4, name);  // on into track 3's block
    g().poke32(kViewTrack, 2);
    // The guards are placed from the stack pointer before the call. Offsets 120 and 124 are 8 and
    // 4 bytes below it, which makes the routine's frame 128 bytes.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t fn : {kFromUI, kPostRace}) {
        SCOPED_TRACE(fn);
        texts.clear();
        const uint32_t guards[] = {sp - 8, sp - 4, sp};  // frame +120, +124; the caller's word
        // Each guard holds the low half of its own address, so a word copied from one guard to
        // another would also be noticed.
        for (uint32_t a : guards) g().poke32(a, 0x5a5a0000u | (a & 0xffff));
        run(fn);
        for (uint32_t a : guards) EXPECT_EQ(g().peek32(a), 0x5a5a0000u | (a & 0xffff)) << std::hex << a;
        ASSERT_GE(texts.size(), 20u);
        const auto long_one =
            std::find_if(texts.begin(), texts.end(), [](const Text& t) { return t.x == 124 && t.y == 245; });
        // Must hold before the text is read, since the search returns end() when no text is at row
        // 4's name position.
        ASSERT_NE(long_one, texts.end());
        EXPECT_EQ(long_one->text, name.substr(0, 99));
        // Row 3's second name is at 10 + 2 * 3 + 1 = 17 in the viewer's two passes and at 4 * 3 +
        // 3 = 15 in the row-by-row order.
        EXPECT_EQ(texts[fn == kFromUI ? 17 : 15].text, "S23") << "the other names as they are";
    }
}

TEST_F(HighScoreScreens, SlidingScreensSkipTheRows) {
    run(kFromUI, 6);
    EXPECT_TRUE(texts.empty());
    const auto sprites = bed.calls_to(kDrawUiSprite);
    ASSERT_EQ(sprites.size(), 7u);
    for (const auto& c : sprites) EXPECT_EQ(c.f1, 1.5f);  // 6 / 4

    run(kPostRace, 6);
    // The result block is still drawn during the slide, and its first line stays at y = 132, the
    // same place as at rest.
    ASSERT_EQ(texts.size(), 3u);  // the result block alone
    EXPECT_EQ(texts[0].y, 132.0f);
}

}  // namespace

namespace {

// The call-site words of both screens: the set of return addresses (and
// of kernel call sites) each screen's calls leave, over every form of the
// result block.
TEST_F(HighScoreScreens, EachCallComesFromItsOwnSite) {
    const auto sites = [this] {
        std::set<uint32_t> out;
        // Kernel calls are identified by where they were made, the others by their return address.
        for (const CallRecord& c : bed.log()) out.insert(c.kind == CallRecord::Kind::Selector ? c.pc : c.lr);
        return out;
    };
    run(kFromUI);
    const std::set<uint32_t> viewer = sites();
    std::set<uint32_t> post;
    // Places 0 to 4 reach each ending of the place text, and the times and speeds include both
    // dashes and numbers. No single run makes all these calls, so the sites are merged.
    const struct {
        uint32_t time;
        float speed;
        int32_t place;
    } cases[] = {{0, kNoSlide, 0}, {60, 5.0f, 1}, {1, 1.0f, 2}, {1, NAN, 3}, {1, -5.0f, 4}};
    for (const auto& k : cases) {
        g().poke32(kResultTime, k.time);
        g().poke_f32(kResultSpeed, k.speed);
        g().poke32(kResultPlace, static_cast<uint32_t>(k.place));
        // Drops the viewer's calls before the first run here, which would otherwise count as this
        // screen's.
        bed.clear_log();
        run(kPostRace);
        const std::set<uint32_t> s = sites();
        post.insert(s.begin(), s.end());
    }
    // Whole sets are compared, so an extra call site fails just as a lost one does.
    EXPECT_EQ(viewer, (std::set<uint32_t>{0x392d8, 0x392f4, 0x39304, 0x39324, 0x39334, 0x39344, 0x39354, 0x39364,
                                          0x39374, 0x39384, 0x393c0, 0x393d4, 0x393ec, 0x39404, 0x39430, 0x3944c,
                                          0x39480, 0x39490, 0x394ac, 0x394d0, 0x394ec}));
    EXPECT_EQ(post, (std::set<uint32_t>{0x39578, 0x39590, 0x395a4, 0x395b4, 0x395d4, 0x395e4, 0x395f4, 0x39604,
                                        0x39614, 0x39624, 0x39634, 0x39644, 0x39680, 0x39694, 0x396ac, 0x396c4,
                                        0x396f0, 0x3970c, 0x39730, 0x3974c, 0x39770, 0x3978c, 0x397c0, 0x397cc,
                                        0x397e4, 0x397f4, 0x39808, 0x39814, 0x3982c, 0x39840, 0x3984c, 0x39858,
                                        0x39864, 0x39870, 0x39888}));
}

}  // namespace
