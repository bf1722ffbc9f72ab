#include <cmath>

#include "results_fixture.h"

using namespace resultstest;

namespace {

constexpr uint32_t kFromUI = 0x1392b4, kPostRace = 0x139554;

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
        if (i == 1) return "S-2147483648";
        if (i == 3) return "S-3";
        return join("S", 200 + i);
    }

    void expect_texts(const std::vector<Text>& want) {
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
    track = 0;  // the viewer ignores the race's track
    run(kFromUI);
    EXPECT_EQ(bed.calls_to(kDrawBackground).at(0).r(3), kBackgrounds + 24);
    EXPECT_EQ(bed.calls_to(kSetSrcToCurrentDest).at(0).r(3), kGs);
    EXPECT_EQ(elements(), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0x44, 0}, {0x48, 0}, {0x50, 0}, {0x54, 0}, {0x58, 0}, {0x5c, 2}, {0x64, 0}}));
    std::vector<Text> want;
    for (uint32_t i = 0; i < 5; ++i) {
        const float y = static_cast<float>(125 + 30 * i);
        want.push_back({kNumberFont, join("V2:", i, 2) + ".50", 112, y});
        want.push_back({kNumberFont, speed_text(i), 116, y});
    }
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
    for (const auto& k : cases) {
        texts.clear();
        g().poke32(kResultTime, k.time);
        g().poke_f32(kResultSpeed, k.speed);
        g().poke32(kResultPlace, static_cast<uint32_t>(k.place));
        run(kPostRace);
        ASSERT_EQ(texts.size(), 23u);
        EXPECT_EQ(texts[20].text, k.time_text) << k.place;
        EXPECT_EQ(texts[21].text, k.speed_text) << k.place;
        EXPECT_EQ(texts[22].text, k.place_text) << k.place;
    }
}

TEST_F(HighScoreScreens, SlidingScreensSkipTheRows) {
    run(kFromUI, 6);
    EXPECT_TRUE(texts.empty());
    const auto sprites = bed.calls_to(kDrawUiSprite);
    ASSERT_EQ(sprites.size(), 7u);
    for (const auto& c : sprites) EXPECT_EQ(c.f1, 1.5f);  // 6 / 4

    run(kPostRace, 6);
    ASSERT_EQ(texts.size(), 3u);  // the result block alone
    EXPECT_EQ(texts[0].y, 132.0f);
}

}  // namespace
