// The wipe, scroll and stripes effects: their frame words at the frames
// that show each rule's boundaries.
#include <tuple>

#include "transition_fixture.h"

namespace {
using namespace transtest;

using Slides = TransitionTest;

constexpr float L = 0, B = 432, R = 576;
const std::vector<uint32_t> kSync = {0x10000014, 0x20};

TEST_F(Slides, WipeBands) {
    struct Case {
        uint32_t r7, frame;
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {1, 0, cat({rect(19, L, 19, B, 0, L, 0, B), kSync})},
        {1, 1, cat({rect(38, L, 38, B, 0, L, 0, B), kSync})},
        {1, 29, cat({rect(576, L, 576, B, 536, L, 536, B), kSync})},
        {0, 0, cat({rect(556, L, 556, B, 576, L, 576, B), kSync})},
        {0, 29, cat({rect(0, L, 0, B, 40, L, 40, B), kSync})},
        {3, 0, cat({rect(L, 14, L, 0, R, 14, R, 0), kSync})},
        {3, 29, cat({rect(L, 432, L, 402, R, 432, R, 402), kSync})},
        {2, 0, cat({rect(L, 417, L, 432, R, 417, R, 432), kSync})},
        {2, 29, cat({rect(L, 0, L, 30, R, 0, R, 30), kSync})},
    };
    for (const Case& c : cases) {
        lists.clear();
        run(kWipe, c.r7);
        ASSERT_EQ(lists.size(), 31u);
        EXPECT_EQ(frame(c.frame), c.want) << "r7 " << c.r7 << " frame " << c.frame;
    }
    // A direction outside 0..3 appends nothing, in all 30 frames.
    lists.clear();
    dests.clear();
    run(kWipe, 4);
    ASSERT_EQ(lists.size(), 31u);
    for (size_t i = 0; i < 30; ++i) EXPECT_TRUE(frame(i).empty()) << i;
    EXPECT_EQ(dests.size(), 31u);
}

TEST_F(Slides, ScrollSourceBases) {
    struct Case {
        uint32_t r7, frame;
        std::vector<uint32_t> want;
    };
    const uint32_t n = kNewPixels;
    const Case cases[] = {
        {0, 0, cat({{0x10008034, n - 1112}, rect(556, L, 556, B, R, L, R, B), kSync})},
        {1, 0, cat({{0x10008034, n + 1114}, rect(L, L, L, B, 19, L, 19, B), kSync})},
        {2, 0, cat({{0x10008034, n - 480384}, rect(L, 417, L, B, R, 417, R, B), kSync})},
        {3, 0, cat({{0x10008034, n + 481536}, rect(L, L, L, 14, R, L, R, 14), kSync})},
        {0, 29, cat({{0x10008034, n}, rect(0, L, 0, B, R, L, R, B), kSync})},
        {1, 29, cat({{0x10008034, n}, rect(L, L, L, B, 576, L, 576, B), kSync})},
        {2, 29, cat({{0x10008034, n}, rect(L, 0, L, B, R, 0, R, B), kSync})},
        {3, 29, cat({{0x10008034, n}, rect(L, L, L, 432, R, L, R, 432), kSync})},
    };
    for (const Case& c : cases) {
        lists.clear();
        run(kScroll, c.r7);
        ASSERT_EQ(lists.size(), 31u);
        EXPECT_EQ(frame(c.frame), c.want) << "r7 " << c.r7 << " frame " << c.frame;
        EXPECT_EQ(frame(c.frame).size(), 13u);
    }
    for (uint32_t edge : {4u, 7u}) {
        lists.clear();
        run(kScroll, edge);
        for (size_t i = 0; i < 30; ++i) EXPECT_TRUE(frame(i).empty()) << edge << " " << i;
    }
}

// A list of 12 words: the wipe's frame of 11 words goes out whole (the
// closing pair's room still fits), the scroll's 13 in two lists, its pair
// in the second; the words are the frame's either way. The set-up, longer
// than such a list, goes out in lists of its own first.
TEST_F(Slides, ClosingPairRoomAtTheLimit) {
    const struct {
        const char* name;
        uint32_t effect, r7;
        size_t frame_lists;
    } cases[] = {{"wipe", kWipe, 1, 30}, {"scroll", kScroll, 0, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_list_words(kListBytes / 4);
        lists.clear();
        run(c.effect, c.r7);
        std::vector<uint32_t> whole;
        for (size_t i = 0; i < 30; ++i) whole = cat({whole, frame(i)});
        set_list_words(12);
        lists.clear();
        run(c.effect, c.r7);
        ASSERT_GT(lists.size(), c.frame_lists);
        std::vector<uint32_t> joined;
        for (size_t i = lists.size() - c.frame_lists; i < lists.size(); ++i) {
            EXPECT_LT(body(lists[i]).size(), 12u) << i;
            joined = cat({joined, body(lists[i])});
        }
        EXPECT_EQ(joined, whole);
    }
    // With room for a scroll frame's thirteen words and one more, the
    // closing pair stays in the frame's own list.
    set_list_words(14);
    lists.clear();
    run(kScroll, 0);
    ASSERT_GE(lists.size(), 30u);
    for (size_t i = lists.size() - 30; i < lists.size(); ++i) EXPECT_EQ(body(lists[i]).size(), 13u) << i;
}

// A frame's rectangle is room-checked whole: in lists of nine words each
// frame's rectangle asks for a fresh list (sent empty, as the frame starts
// one) and fills the next exactly, its sync pair going to a third. In
// lists of ten the rectangle fits the frame's own list.
TEST_F(Slides, WipeRectangleIsRoomCheckedWhole) {
    for (const auto& [words, least_empty, most_empty] : {std::tuple{9u, 30u, 1000u}, {10u, 0u, 0u}}) {
        SCOPED_TRACE(words);
        set_list_words(words);
        lists.clear();
        run(kWipe, 1);
        size_t empty = 0, rects = 0;
        for (size_t i = 1; i < lists.size(); ++i) {
            empty += body(lists[i]).empty();
            rects += body(lists[i]).size() == 9;
        }
        EXPECT_GE(empty, least_empty);
        EXPECT_LE(empty, most_empty);
        EXPECT_EQ(rects, 30u);
    }
}

TEST_F(Slides, StripesFrames) {
    auto stripes = [](int x, int x2) {
        std::vector<uint32_t> w = {0x10008034, kNewPixels - 2u * x};
        for (int j = 0; j < 8; ++j) {
            const auto r = rect(x, 54.0f * j, x, 27.0f * (2 * j + 1), R, 54.0f * j, R, 27.0f * (2 * j + 1));
            w.insert(w.end(), r.begin(), r.end());
        }
        w.insert(w.end(), kSync.begin(), kSync.end());
        w.push_back(0x10008034);
        w.push_back(kNewPixels + 1152 - 2u * x2);
        for (int j = 0; j < 8; ++j) {
            const float top = 27.0f * (2 * j + 1), bottom = 27.0f * (2 * j + 2);
            const auto r = rect(L, top, L, bottom, x2, top, x2, bottom);
            w.insert(w.end(), r.begin(), r.end());
        }
        w.insert(w.end(), kSync.begin(), kSync.end());
        return w;
    };
    for (uint32_t r7 : {11u, 2u}) {
        lists.clear();
        run(kStripes, r7);
        ASSERT_EQ(lists.size(), 31u);
        EXPECT_EQ(frame(0), stripes(556, 19)) << r7;
        EXPECT_EQ(frame(29), stripes(0, 576)) << r7;
        EXPECT_EQ(frame(0).size(), 152u);
    }
}

// A list of 77 words holds a set of stripes (74 words) and its sync pair,
// not one word more: each frame goes out as its two sets, each closed by
// its own sync, and the sets joined are the frame's words.
TEST_F(Slides, StripesSyncRoomAtTheLimit) {
    run(kStripes, 11);
    const std::vector<uint32_t> whole = frame(0);
    ASSERT_EQ(whole.size(), 152u);
    set_list_words(77);
    lists.clear();
    run(kStripes, 11);
    size_t first = 0;
    while (first < lists.size() && (body(lists[first]).empty() || body(lists[first])[0] != whole[0] ||
                                    body(lists[first])[1] != whole[1]))
        ++first;
    ASSERT_LT(first + 1, lists.size());
    EXPECT_EQ(body(lists[first]), std::vector<uint32_t>(whole.begin(), whole.begin() + 76));
    EXPECT_EQ(body(lists[first + 1]), std::vector<uint32_t>(whole.begin() + 76, whole.end()));
    // One word less and the set's sync pair no longer fits: it opens the next list.
    set_list_words(76);
    lists.clear();
    run(kStripes, 11);
    first = 0;
    while (first < lists.size() && (body(lists[first]).empty() || body(lists[first])[0] != whole[0]))
        ++first;
    ASSERT_LT(first + 1, lists.size());
    EXPECT_EQ(body(lists[first]), std::vector<uint32_t>(whole.begin(), whole.begin() + 74));
    EXPECT_EQ(body(lists[first + 1]), kSync);
}

}  // namespace
