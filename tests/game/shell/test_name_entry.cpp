#include "high_scores_fixture.h"

using namespace hstest;

namespace {

constexpr uint32_t kIterate = 0x11d40c;
constexpr uint32_t kBoardPtr = 0x182adc, kBoard = 0x3e4000, kInput = 0x3e5000;
constexpr uint32_t kName = kBoard + 984, kLength = kBoard + 1000, kKey = kBoard + 1004;
constexpr uint32_t kMoved = 0x17d8b8, kChanged = 0x17d8c0, kEnd = 0x17d8bc;
constexpr uint32_t kSelect = 0x10;

// Keys: 0 'A', 1 end, 2 delete, 3 clear, 4 'B', 5 a kind that does nothing.
// Each key's neighbour for bit b is key (k + b) mod 6, so a move shows
// which bit it followed.
class NameEntry : public HighScoreBed {
protected:
    void SetUp() override {
        HighScoreBed::SetUp();
        g().poke32(kBoardPtr, kBoard);
        const uint8_t kinds[] = {0, 1, 2, 3, 0, 9};
        const char chars[] = {'A', 0, 0, 0, 'B', 'Z'};
        for (uint32_t k = 0; k < 6; ++k) {
            g().poke8(kBoard + 24 * k, kinds[k]);
            g().poke8(kBoard + 24 * k + 1, static_cast<uint8_t>(chars[k]));
            const uint32_t bits[] = {1, 2, 4, 8};
            for (uint32_t n = 0; n < 4; ++n) g().poke8(kBoard + 24 * k + 20 + n, static_cast<uint8_t>((k + bits[n]) % 6));
        }
        g().poke32(kTimer, 30);
    }

    // One frame with held directions and pressed buttons; returns r3.
    uint32_t frame(uint32_t held, uint32_t pressed) {
        g().poke32(kInput + 20, held);
        g().poke32(kInput + 28, pressed);
        return call(kIterate, {kInput, 30, 10, kMoved, kChanged, kEnd});
    }
    uint32_t select(uint32_t key) {
        g().poke32(kKey, key);
        return frame(0, kSelect);
    }
    void clear_flags() {
        g().poke32(kMoved, 0);
        g().poke32(kChanged, 0);
        g().poke32(kEnd, 0);
    }
};

TEST_F(NameEntry, TypingDeletingAndClearing) {
    for (int i = 0; i < 15; ++i) select(i % 2 ? 4 : 0);
    EXPECT_EQ(g().peek_string(kName), "ABABABABABABABA");
    EXPECT_EQ(g().peek32(kLength), 15u);

    // A 16th character changes nothing but the changed flag.
    clear_flags();
    EXPECT_EQ(select(4), 0u);
    EXPECT_EQ(g().peek_string(kName), "ABABABABABABABA");
    EXPECT_EQ(g().peek8(kName + 15), 0);
    EXPECT_EQ(g().peek32(kLength), 15u);
    EXPECT_EQ(g().peek32(kChanged), 1u);
    EXPECT_EQ(g().peek32(kMoved), 0u);

    select(2);
    EXPECT_EQ(g().peek_string(kName), "ABABABABABABAB");
    EXPECT_EQ(g().peek32(kLength), 14u);
    clear_flags();
    select(3);
    EXPECT_TRUE(g().all_zero(kName, 16));
    EXPECT_EQ(g().peek32(kLength), 0u);
    EXPECT_EQ(g().peek32(kChanged), 1u);

    // Delete on an empty name only sets the changed flag.
    clear_flags();
    select(2);
    EXPECT_EQ(g().peek32(kChanged), 1u);
    EXPECT_EQ(g().peek32(kLength), 0u);
    EXPECT_TRUE(g().all_zero(kName, 16));

    // A key of no known kind does nothing.
    clear_flags();
    select(5);
    EXPECT_EQ(g().peek32(kChanged), 0u);
    EXPECT_TRUE(g().all_zero(kName, 16));
}

// A name typed over an earlier one's bytes stays terminated.
TEST_F(NameEntry, TypedCharacterOverStaleBytesEndsTheName) {
    g().poke_string(kName, "XYZWVUTSRQPONML");
    g().poke32(kLength, 1);
    select(0);
    EXPECT_EQ(g().peek_string(kName), "XA");
    EXPECT_EQ(g().peek32(kLength), 2u);
}

TEST_F(NameEntry, EndKeyCopiesTheNameIntoTheRanksReachedAndSaves) {
    set_track(3);
    plant_track(3, {100, 200, 300, 400, 500}, {90, 80, 70, 60, 50});
    g().poke_string(kName, "ZED");
    g().poke32(kLength, 3);
    g().poke32(kSpeedRank, 2);
    g().poke32(kTimeRank, 5);
    clear_flags();
    g().poke32(kKey, 1);
    EXPECT_EQ(frame(2, kSelect), 1u);  // the cursor step does not follow
    EXPECT_EQ(g().peek32(kEnd), 1u);
    EXPECT_EQ(g().peek32(kMoved), 0u);
    EXPECT_EQ(g().peek32(kKey), 1u);
    EXPECT_EQ(g().peek_string(speed_entry(3, 1) + 4), "ZED");
    EXPECT_EQ(g().peek_string(time_entry(3, 4) + 4), "ZED");
    EXPECT_EQ(g().peek_string(speed_entry(3, 0) + 4), "S0");
    EXPECT_EQ(g().peek_string(time_entry(3, 3) + 4), "T3");
    EXPECT_EQ(card_file(kFile), table_bytes());

    // The best time alone: rank 1 is the list's first entry.
    plant_track(3, {100, 200, 300, 400, 500}, {90, 80, 70, 60, 50});
    g().poke32(kSpeedRank, 0);
    g().poke32(kTimeRank, 1);
    EXPECT_EQ(select(1), 1u);
    EXPECT_EQ(g().peek_string(time_entry(3, 0) + 4), "ZED");
    EXPECT_EQ(g().peek_string(time_entry(3, 1) + 4), "T1");
    EXPECT_EQ(g().peek_string(speed_entry(3, 0) + 4), "S0");
}

TEST_F(NameEntry, EndKeyWithoutRanksSavesTheTableUnchanged) {
    plant_track(0, {100, 200, 300, 400, 500}, {90, 80, 70, 60, 50});
    const std::string before = table_bytes();
    g().poke_string(kName, "ZED");
    g().poke32(kSpeedRank, 0);
    g().poke32(kTimeRank, 0);
    EXPECT_EQ(select(1), 1u);
    EXPECT_EQ(table_bytes(), before);
    EXPECT_EQ(card_file(kFile), before);
}

// A track byte past the tables (UI_GetTrack answers -1): the ranks index
// nothing, so no name is copied anywhere; the table is still saved.
TEST_F(NameEntry, EndKeyOnATrackOutsideTheTablesCopiesNothing) {
    set_track(6);
    for (uint32_t t = 0; t < 6; ++t) plant_track(t, {100, 200, 300, 400, 500}, {90, 80, 70, 60, 50});
    const std::string before = table_bytes();
    g().poke32(kTable - 200 + 24, 0x11111111);  // where track -1's entries would be
    g().poke_string(kName, "ZED");
    g().poke32(kSpeedRank, 2);
    g().poke32(kTimeRank, 5);
    EXPECT_EQ(select(1), 1u);
    EXPECT_EQ(table_bytes(), before);
    EXPECT_EQ(g().peek32(kTable - 200 + 24), 0x11111111u);
    EXPECT_EQ(card_file(kFile), before);
}

// An unterminated name in the art data is cut at its field's end.
TEST_F(NameEntry, EndKeyCopyStaysInsideTheEntry) {
    set_track(0);
    plant_track(0, {100, 200, 300, 400, 500}, {90, 80, 70, 60, 50});
    for (uint32_t i = 0; i < 16; ++i) g().poke8(kName + i, 'Q');
    g().poke32(kSpeedRank, 1);
    g().poke32(kTimeRank, 0);
    select(1);
    EXPECT_EQ(g().peek_string(speed_entry(0, 0) + 4), std::string(15, 'Q'));
    EXPECT_EQ(g().peek_string(speed_entry(0, 1) + 4), "S1");  // the next entry is untouched
    EXPECT_EQ(g().peek_f32(speed_entry(0, 1)), 80.0f);
}

TEST_F(NameEntry, CursorMovesAtOnceThenUnderAutoRepeat) {
    g().poke32(kKey, 0);
    std::vector<int> moved;
    for (int f = 1; f <= 45; ++f) {
        const uint32_t before = g().peek32(kKey);
        EXPECT_EQ(frame(2, 0), 0u) << "moving ends no entry, waiting or not";
        if (g().peek32(kKey) != before) moved.push_back(f);
    }
    EXPECT_EQ(moved, (std::vector<int>{1, 30, 40}));
    EXPECT_EQ(g().peek32(kKey), 0u);  // three moves of 2 around six keys

    // Released for one frame: the next press moves at once, along the
    // lower of two bits.
    frame(0, 0);
    EXPECT_EQ(g().peek32(kTimer), 30u);
    clear_flags();
    frame(4 | 8, 0);
    EXPECT_EQ(g().peek32(kKey), 4u);
    EXPECT_EQ(g().peek32(kMoved), 1u);
    EXPECT_EQ(g().peek32(kChanged), 0u);
}

// Selecting and moving in one frame both happen.
TEST_F(NameEntry, SelectAndMoveInOneFrame) {
    g().poke32(kKey, 4);
    EXPECT_EQ(frame(1, kSelect), 0u);
    EXPECT_EQ(g().peek_string(kName), "B");
    EXPECT_EQ(g().peek32(kKey), 5u);
}

TEST_F(NameEntry, NoBoardChangesNothing) {
    g().poke32(kBoardPtr, 0);
    clear_flags();
    EXPECT_EQ(frame(1, kSelect), 0u);
    EXPECT_EQ(g().peek32(kTimer), 30u);
    EXPECT_EQ(g().peek32(kMoved) | g().peek32(kChanged) | g().peek32(kEnd), 0u);
}

}  // namespace
