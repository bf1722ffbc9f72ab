// The frame lists of a capture: which frames each kind of item holds, at
// the edges of its range and step, and the lists refused with the item
// named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/frame_set.h"

namespace {

// The frames of 0..40 a list holds.
std::vector<uint32_t> held(const tessel::FrameSet& s) {
    std::vector<uint32_t> out;
    // The window stops at 40, so an open-ended item shows up cut there: "30-/5" comes back as 30,
    // 35, 40.
    for (uint32_t f = 0; f <= 40; ++f)
        if (s.contains(f)) out.push_back(f);
    return out;
}

}  // namespace

// Steps count from an item's own start and the end is included only when a step lands on it:
// "10-20/4" gives 10, 14, 18, while "10-22/4" also reaches 22. Overlapping items merge, so in
// "5-9,7-12/5" the 7 appears once and 12 comes from the second item.
TEST(FrameSet, ItemsHoldTheirFramesToTheEdges) {
    const struct {
        const char* list;
        std::vector<uint32_t> frames;
    } kCases[] = {
        {"7", {7}},
        {"0", {0}},
        {"3-5", {3, 4, 5}},
        {"4-4", {4}},
        {"10-20/4", {10, 14, 18}},
        {"10-22/4", {10, 14, 18, 22}},
        {"36-", {36, 37, 38, 39, 40}},
        {"30-/5", {30, 35, 40}},
        {"0-2,8,39-", {0, 1, 2, 8, 39, 40}},
        {"5-9,7-12/5", {5, 6, 7, 8, 9, 12}},
    };
    for (const auto& c : kCases) {
        tessel::FrameSet s;
        std::string error;
        ASSERT_TRUE(s.parse(c.list, error)) << c.list << ": " << error;
        EXPECT_FALSE(s.all()) << c.list;
        EXPECT_EQ(held(s), c.frames) << c.list;
    }
    // The open range starts five below the largest uint32_t, so its single further step lands
    // exactly on 4294967295; another step would overflow 32 bits.
    tessel::FrameSet open;
    std::string error;
    ASSERT_TRUE(open.parse("4294967290-/5", error));
    EXPECT_TRUE(open.contains(4294967295u));
    EXPECT_FALSE(open.contains(4294967294u));
    EXPECT_TRUE(tessel::FrameSet().all());
    EXPECT_TRUE(tessel::FrameSet().contains(123456));
}

// The expected names carry their quotes, so an empty item must be reported as '' and a range must
// be quoted whole.
TEST(FrameSet, BadListsAreRefusedNamingTheItemAndKeepTheSet) {
    const struct {
        const char* list;
        const char* names;
    } kCases[] = {
        {"", "''"},
        {"1,,3", "''"},
        {"1,", "''"},
        {"x", "'x'"},
        {"-5", "'-5'"},
        {"+5", "'+5'"},
        {" 5", "' 5'"},
        {"5-3", "'5-3'"},
        {"3-5/0", "'3-5/0'"},
        {"3-5/", "'3-5/'"},
        {"3-5/x", "'3-5/x'"},
        {"7/2", "'7/2'"},
        {"1-2-3", "'1-2-3'"},
        {"4294967296", "'4294967296'"},
        {"2-4294967296", "'2-4294967296'"},
    };
    for (const auto& c : kCases) {
        tessel::FrameSet s;
        std::string error;
        // Filling the set with 9 first makes a partly applied bad list visible afterwards.
        ASSERT_TRUE(s.parse("9", error));
        EXPECT_FALSE(s.parse(c.list, error)) << c.list;
        EXPECT_NE(error.find(c.names), std::string::npos) << c.list << ": " << error;
        EXPECT_EQ(held(s), std::vector<uint32_t>{9}) << c.list << ": the set is kept";
    }
}
