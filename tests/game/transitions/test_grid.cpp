// The grid effect: its cells' frames drawn column by column from rand, each
// cell drawn in its frame and the next, and a frame too large for the list
// split over several lists without changing its words.
#include "transition_fixture.h"

namespace {
using namespace transtest;

using Grid = TransitionTest;

std::vector<uint32_t> cell(int c, int r) {
    const float x0 = 16.0f * c, x1 = 16.0f * (c + 1), y0 = 16.0f * r, y1 = 16.0f * (r + 1);
    return {0x20080003, fbits(x0), fbits(y0), fbits(x0), fbits(y1), fbits(x1), fbits(y0), fbits(x1), fbits(y1)};
}

// Cell (c, r) is draw c * 27 + r; two cells get delays 0 and 29, the rest 5.
TEST_F(Grid, CellsDrawnInTheirFrameAndTheNext) {
    rand_values.assign(972, 5 + 30 * 7);  // remainders by 30: 5
    rand_values[0 * 27 + 3] = 30 * 1000;   // cell (0, 3): 0
    rand_values[35 * 27 + 26] = 29;        // cell (35, 26): 29
    run(kGrid, 12);
    EXPECT_EQ(rand_calls, 972u);
    ASSERT_EQ(lists.size(), 31u);
    EXPECT_EQ(body(lists[0]), setup_list());
    EXPECT_EQ(frame(0), cell(0, 3));
    EXPECT_EQ(frame(1), cell(0, 3));
    for (size_t t = 2; t < 5; ++t) EXPECT_TRUE(frame(t).empty()) << t;
    const auto f5 = frame(5);
    ASSERT_EQ(f5.size(), 970u * 9);
    EXPECT_EQ(frame(6), f5);
    EXPECT_EQ(std::vector<uint32_t>(f5.begin(), f5.begin() + 9), cell(0, 0));
    EXPECT_EQ(std::vector<uint32_t>(f5.begin() + 9 * 3, f5.begin() + 9 * 4), cell(0, 4));  // (0, 3) skipped
    EXPECT_EQ(std::vector<uint32_t>(f5.begin() + 9 * 26, f5.begin() + 9 * 27), cell(1, 0));
    EXPECT_EQ(std::vector<uint32_t>(f5.end() - 9, f5.end()), cell(35, 25));
    EXPECT_TRUE(frame(28).empty());
    EXPECT_EQ(frame(29), cell(35, 26));
}

TEST_F(Grid, AllCellsInOneFrame) {
    for (uint32_t k : {0u, 13u, 29u}) {
        lists.clear();
        rand_values = {k + 60};
        run(kGrid, 2);
        ASSERT_EQ(lists.size(), 31u);
        for (uint32_t t = 0; t < 30; ++t)
            EXPECT_EQ(frame(t).size(), (t == k || t == k + 1) ? 8748u : 0u) << "k " << k << " frame " << t;
    }
}

// A list of 100 words: the all-cells frame goes out in several lists of
// 11 cells each whose words, less their closing pairs, are the frame's;
// nothing is written past the list's closing room.
TEST_F(Grid, FrameSplitOverSmallLists) {
    rand_values = {0};
    run(kGrid, 12);
    const auto whole = frame(0);
    ASSERT_EQ(whole.size(), 8748u);

    lists.clear();
    set_list_words(100);
    const uint32_t guard = kList + 4 * 102;  // after the closing pair's room
    for (uint32_t i = 0; i < 16; ++i) g().poke32(guard + 4 * i, 0xa5a5a5a5u);
    run(kGrid, 12);
    EXPECT_EQ(body(lists[0]), setup_list());
    std::vector<uint32_t> joined;
    size_t parts = 0;
    for (size_t i = 1; i < lists.size() && joined.size() < whole.size(); ++i, ++parts) {
        const auto b = body(lists[i]);
        EXPECT_LE(b.size(), 100u);
        // As many whole cells as fit below the limit: 11 of 9 words.
        EXPECT_EQ(b.size(), std::min<size_t>(99, whole.size() - joined.size())) << i;
        joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_GT(parts, 80u);
    EXPECT_EQ(joined, whole);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g().peek32(guard + 4 * i), 0xa5a5a5a5u) << i;
}

}  // namespace
