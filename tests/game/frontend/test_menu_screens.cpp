// The menu screens' draw order on fixture art, and drawuisprite's slide.
#include <cmath>
#include <limits>

#include "frontend_fixture.h"

namespace {
using namespace fetest;

using Seq = std::vector<std::string>;

class DrawUiSprite : public FrontEndBed {};

// The offset is distance times factor: directions 1 and 3 subtract from and add to y, 4 and 2 do
// the same for x, and 0 or 5 leaves the position alone. The sum is truncated toward zero, so 100 +
// 5 x 0.5 = 102.5 is drawn at 102.
TEST_F(DrawUiSprite, SlidesAlongItsDirectionAndLeavesTheElementAlone) {
    struct Case {
        const char* name;
        uint8_t direction;
        int32_t x, y, distance;
        float factor;
        float want_x, want_y;
    };
    // The float nearest to 1/7 is slightly above it, so seven times it slightly exceeds 1. That is
    // what tells a single rounding from two in the cases below.
    const float seventh = 1.0f / 7.0f;
    const Case cases[] = {
        {"no-slide constant", 1, 30, 100, 40, 0.0f, 30, 100},
        {"direction 0", 0, 30, 100, 40, 1.0f, 30, 100},
        {"direction 5", 5, 30, 100, 40, 1.0f, 30, 100},
        {"up", 1, 30, 100, 40, 1.0f, 30, 60},
        {"right", 2, 30, 100, 40, 1.0f, 70, 100},
        {"down", 3, 30, 100, 40, 1.0f, 30, 140},
        {"left", 4, 30, 100, 40, 1.0f, -10, 100},
        {"half way, truncated", 3, 30, 100, 5, 0.5f, 30, 102},
        {"NaN factor slides (to 0x80000000)", 3, 30, 100, 40, std::numeric_limits<float>::quiet_NaN(), 30,
         -2147483648.0f},
        // 2 - 7 x (1/7) rounded once is just below 1, so it truncates to 0;
        // rounding the product first would give 1.
        {"one rounding", 1, 30, 2, 7, seventh, 30, 0},
        {"one rounding, left", 4, 2, 100, 7, seventh, 0, 100},
        // -2 + 7 x (1/7) rounded once is just above -1: 0 again.
        {"one rounding, right", 2, -2, 100, 7, seventh, 0, 100},
        {"one rounding, down", 3, 30, -2, 7, seventh, 30, 0},
        {"saturates at 2^31", 3, 0, 2000000000, 200000000, 1.0f, 0, 2147483648.0f},
        {"saturates at -2^31", 1, 0, -2000000000, 200000000, 1.0f, 0, -2147483648.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.clear_log();
        const uint32_t e = element(0x18a8dc, c.x, c.y, c.direction, c.distance);
        // The 20 bytes of the element are kept for comparison, because the slide must go to the
        // position call only. Storing it back would move the element further on each frame.
        std::vector<uint8_t> before(20);
        for (uint32_t i = 0; i < 20; ++i) before[i] = g().peek8(e + i);
        run(kDrawUiSprite, {e, 3}, c.factor);
        const auto pos = bed.calls_to(kPositionSprite);
        ASSERT_EQ(pos.size(), 1u);
        // The element's first word points to an array of sprites of 144 bytes each, so sprite 3
        // starts 432 bytes in.
        EXPECT_EQ(pos[0].r(3), g().peek32(e) + 3 * 144);
        // The saturated cases end at 0x7fffffff, which as a float rounds up to 2147483648; that is
        // why the expected value is 2^31 itself.
        EXPECT_EQ(pos[0].f1, c.want_x);
        EXPECT_EQ(pos[0].f2, c.want_y);
        const auto draws = bed.calls_to(kDrawSprites);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].r(3), kGs);
        EXPECT_EQ(draws[0].r(4), pos[0].r(3));
        for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(g().peek8(e + i), before[i]) << "byte " << i;
    }
}

// Screens may pass an element word that is still zero, and such a call must return before it
// positions or draws.
TEST_F(DrawUiSprite, ElementZeroDrawsNothing) {
    run(kDrawUiSprite, {0, 0}, 1.0f);
    EXPECT_TRUE(bed.log().empty());
}

class MenuScreens : public FrontEndBed {
protected:
    void SetUp() override {
        FrontEndBed::SetUp();
        bed.fake(kDrawBackground);
    }
    // Fixture elements for every word of [first, last].
    void elements(uint32_t first, uint32_t last) {
        // The x position comes from the low twelve bits of the word's address, so elements planted
        // by one call do not share a position.
        for (uint32_t w = first; w <= last; w += 4) element(w, static_cast<int32_t>(w & 0xfff), 1);
    }
};

TEST_F(MenuScreens, MainMenu) {
    elements(0x18a8dc, 0x18a90c);
    g().poke32(0x18a8d8, 0x720000);  // the background record
    struct Case {
        uint32_t mask;
        uint8_t cursor;
        Seq want;
    };
    // These come first whatever the mask and cursor are; the optional entry and the cursor sprite
    // follow.
    const Seq head = {"bg 720000", "src", "18a90c:0", "18a8fc:0", "18a8dc:0", "18a908:0", "18a904:0"};
    auto with = [&](Seq tail) {
        Seq s = head;
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    // Only bit 6 decides on 18a900: mask 0x40 alone still draws it. The cursor sprite does not
    // depend on the mask, and cursors of 7 and above draw none.
    const Case cases[] = {
        {0xffffff9f, 6, with({"18a8f0:0"})},  // no bit 6: 18a900 left out, cursor 6 drawn
        {0xffffffff, 0, with({"18a900:0", "18a8f8:0"})},
        {0xffffffff, 1, with({"18a900:0", "18a8e0:0"})},
        {0xffffffff, 2, with({"18a900:0", "18a8ec:0"})},
        {0xffffffff, 3, with({"18a900:0", "18a8e4:0"})},
        {0xffffffff, 4, with({"18a900:0", "18a8e8:0"})},
        {0xffffffff, 5, with({"18a900:0", "18a8f4:0"})},
        {0x40, 7, with({"18a900:0"})},
        {0x40, 0xff, with({"18a900:0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << std::hex << c.mask << " cursor " << int(c.cursor));
        bed.clear_log();
        g().poke32(0x17d948 + 28, c.mask);
        g().poke8(0x17d948 + 3, c.cursor);
        run(kDrawMain, {0});
        EXPECT_EQ(drawn(), c.want);
    }
}

TEST_F(MenuScreens, RaceSetUp) {
    elements(0x18a910, 0x18a968);
    g().poke32(0x18a96c, 0x720000);  // one background per track
    // The settings are single bytes at an odd address, reached through the pointer stored at
    // 0x17d988.
    constexpr uint32_t kConfig = 0x17d96f;
    g().poke32(0x17d988, kConfig);
    const uint8_t config[7] = {2, 3, 1, 0, 1, 1, 1};  // track, laps, opponents, fog, mode, brakes, set-up
    for (uint32_t i = 0; i < 7; ++i) g().poke8(kConfig + i, config[i]);
    // Followed from the label's word to its element and on to its first sprite, whose last word,
    // at offset 140, receives the level.
    const uint32_t level_laps = g().peek32(g().peek32(0x18a92c)) + 140;
    const uint32_t level_brakes = g().peek32(g().peek32(0x18a928)) + 140;

    g().poke8(0x17d983, 6);
    g().poke32(0x17d99c, ~0x22u);  // bits 1 and 5 clear
    run(kDrawConfigRace, {0});
    // Background records are 12 bytes apart, so track 2 gives 0x720000 + 24 = 720018. With both
    // bits clear the laps value shows sprite 0 instead of 3, the brakes value 18a95c is left out,
    // and both labels get level 128.
    EXPECT_EQ(drawn(), (Seq{"bg 720018", "src", "18a910:0", "18a914:0", "18a918:0", "18a920:0", "18a924:0",
                            "18a92c:0", "18a928:0", "18a960:0", "18a934:2", "18a944:1", "18a94c:0", "18a954:1",
                            "18a93c:0", "18a964:1", "18a91c:2"}));
    EXPECT_EQ(g().peek32(level_laps), 128u);
    EXPECT_EQ(g().peek32(level_brakes), 128u);

    bed.clear_log();
    g().poke8(0x17d983, 1);
    g().poke32(0x17d99c, 0x22);
    run(kDrawConfigRace, {0});
    // With both bits set the laps value shows its 3, the brakes value appears just before it, and
    // the labels return to 255. Cursor 1 also changes the cursor sprite to 18a938 and the help to
    // sprite 0.
    EXPECT_EQ(drawn(), (Seq{"bg 720018", "src", "18a910:0", "18a914:0", "18a918:0", "18a920:0", "18a924:0",
                            "18a92c:0", "18a928:0", "18a938:0", "18a934:2", "18a944:1", "18a94c:0", "18a954:1",
                            "18a95c:1", "18a93c:3", "18a964:1", "18a91c:0"}));
    EXPECT_EQ(g().peek32(level_laps), 255u);
    EXPECT_EQ(g().peek32(level_brakes), 255u);

    // Labels the art has not set get no level: nothing is written through 0.
    g().poke32(0x18a928, 0);
    g().poke32(0x18a92c, 0);
    // A marker at address 140 would be overwritten if the level were stored through a zero sprite
    // pointer.
    g().poke32(140, 0x5A5A5A5Au);
    run(kDrawConfigRace, {0});
    EXPECT_EQ(g().peek32(140), 0x5A5A5A5Au);
}

// Cursor sprites lie 8 bytes apart from 18a930, so cursor 6 gives 18a960. Help sprite 1 belongs to
// cursor 0, and sprite 2 needs cursor 6 with a set-up byte of exactly 1; the other cases show
// sprite 0.
TEST_F(MenuScreens, RaceSetUpHelpAndCursorBounds) {
    elements(0x18a910, 0x18a968);
    constexpr uint32_t kConfig = 0x17d96f;
    g().poke32(0x17d988, kConfig);
    struct Case {
        uint8_t cursor, setup;
        const char* cursor_sprite;  // "" when none
        const char* help;
    };
    const Case cases[] = {
        {0, 1, "18a930:0", "18a91c:1"}, {6, 1, "18a960:0", "18a91c:2"}, {6, 0, "18a960:0", "18a91c:0"},
        {6, 2, "18a960:0", "18a91c:0"}, {3, 1, "18a948:0", "18a91c:0"}, {7, 1, "", "18a91c:0"},
        {0xff, 1, "", "18a91c:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << int(c.cursor) << " set-up " << int(c.setup));
        bed.clear_log();
        g().poke8(0x17d983, c.cursor);
        g().poke8(kConfig + 6, c.setup);
        run(kDrawConfigRace, {0});
        const Seq d = drawn();
        ASSERT_GE(d.size(), 10u);
        EXPECT_EQ(d.back(), c.help);
        // Index 9 follows the background, the source set-up and seven labels. Without a cursor
        // sprite the track value moves up into that place, showing 0 because this test plants no
        // track.
        EXPECT_EQ(d[9], std::string(*c.cursor_sprite ? c.cursor_sprite : "18a934:0"));
        // No background record while the art has none.
        EXPECT_EQ(d[0], "bg 0");
    }
}

TEST_F(MenuScreens, Options) {
    elements(0x18a974, 0x18a9d0);
    g().poke32(0x18a970, 0x720000);
    constexpr uint32_t kOptions = 0x17d915;
    g().poke32(0x17d930, kOptions);
    const uint8_t options[9] = {1, 0, 1, 0, 0, 2, 5, 7, 2};
    for (uint32_t i = 0; i < 9; ++i) g().poke8(kOptions + i, options[i]);
    const Seq labels = {"src", "18a978:0", "18a974:0", "18a97c:0", "18a980:0", "18a984:0", "18a988:0"};
    // Value elements lie 8 bytes apart from 18a990, and each shows the sprite numbered by its
    // option byte, so option 7 with value 7 is 18a9c8:7.
    const Seq values = {"18a990:1", "18a998:0", "18a9a0:1", "18a9a8:0", "18a9b0:0",
                        "18a9b8:2", "18a9c0:5", "18a9c8:7", "18a9d0:2"};
    struct Case {
        uint8_t cursor;
        const char* background;
        const char* cursor_sprite;
    };
    // The cursor sprite sits one word before its value: 18a98c + 8 x 8 = 18a9cc. Cursor 8 picks
    // background 1 + layout, at 3 x 12 = 0x24 bytes; cursor 9 is out of range and gets no sprite.
    const Case cases[] = {
        {8, "bg 720024", "18a9cc:0"},  // pad layout 2: the fourth background
        {3, "bg 720000", "18a9a4:0"},
        {9, "bg 720000", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cursor));
        bed.clear_log();
        g().poke8(0x17d92b, c.cursor);
        run(kDrawOptions, {0});
        Seq want = {c.background};
        want.insert(want.end(), labels.begin(), labels.end());
        if (c.cursor_sprite) want.push_back(c.cursor_sprite);
        want.insert(want.end(), values.begin(), values.end());
        EXPECT_EQ(drawn(), want);
    }
}

TEST_F(MenuScreens, PauseBlendsWithTheDrawnFrameAndHighlightsByTrack) {
    constexpr uint32_t kPause = 0x730000, kMenu = 0x17d8ec, kDest = 0x4321, kRecord = 0x740000;
    g().poke32(0x18a8d4, kPause);
    // Panels 0 to 2 are the fixed part and 3 to 6 the highlights. Direction 1 with distance 40
    // would move y from 5 to -35 if a slide were applied.
    for (uint32_t k = 0; k < 7; ++k) place(kPause + 20 * k, 10 * int32_t(k), 5, 1, 40, fmt("p%u", k));
    g().poke32(kGs + 52, kDest);
    g().poke32(kRecord + 76, 0x2a0000);
    bed.fake(kSetDblAttribute);
    // Only the id stored at kGs + 52 resolves to the record, so a lookup with a different id
    // yields 0 and the attribute check below fails.
    bed.kernel(kLookupItem, [](PPCContext* c) { return c->r[3] == kDest ? kRecord : 0u; });
    int track = 0;
    // Captured by reference, so the loop changes the reported track without installing the fake
    // again.
    bed.fake(kGetTrack, [&track](PPCContext* c) { c->r[3] = static_cast<uint32_t>(track); });
    struct Case {
        uint8_t cursor;
        int track;
        const char* highlight;
    };
    // On track 4 the four cursors map straight to p3 to p6. On track 1 p5 drops out, so cursor 2
    // highlights p6 and cursor 3 is past the end.
    const Case cases[] = {
        {0, 4, "p3:0"}, {1, 4, "p4:0"}, {2, 4, "p5:0"}, {3, 4, "p6:0"}, {4, 4, nullptr},
        {0, 1, "p3:0"}, {2, 1, "p6:0"}, {3, 1, nullptr}, {0xff, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor " << int(c.cursor) << " track " << c.track);
        bed.clear_log();
        track = c.track;
        g().poke8(kMenu + 3, c.cursor);
        EXPECT_EQ(run(kDrawPause, {kMenu}), 0u);
        Seq want = {"p0:0", "p1:0", "p2:0"};
        if (c.highlight) want.push_back(c.highlight);
        EXPECT_EQ(drawn(), want);
        const auto attrs = bed.calls_to(kSetDblAttribute);
        ASSERT_EQ(attrs.size(), 3u);
        for (uint32_t k = 0; k < 3; ++k) {
            // The attribute block starts 80 bytes into the panel's sprite. Attribute 48 receives
            // the word from offset 76 of the looked-up record, which ties the blend to the frame
            // already drawn.
            EXPECT_EQ(attrs[k].r(3), g().peek32(kPause + 20 * k) + 80);
            EXPECT_EQ(attrs[k].r(4), 48u);
            EXPECT_EQ(attrs[k].r(5), 0x2a0000u);
        }
        // Drawn in place although the panels have a slide direction.
        for (const auto& p : bed.calls_to(kPositionSprite)) EXPECT_EQ(p.f2, 5.0f);
    }

    // Without the pause art loaded nothing is set up or drawn.
    g().poke32(0x18a8d4, 0);
    // Cursor 0 would highlight p3 if the art were present, so an empty result here comes from the
    // zero art pointer.
    g().poke8(kMenu + 3, 0);
    bed.clear_log();
    EXPECT_EQ(run(kDrawPause, {kMenu}), 0u);
    EXPECT_TRUE(bed.calls_to(kSetDblAttribute).empty());
    EXPECT_EQ(drawn(), Seq{});
}

}  // namespace
