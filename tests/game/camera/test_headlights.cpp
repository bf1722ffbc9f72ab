// Headlights: the pods on the volume list and the lighten volume's list
// hand-over and register words.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "support/bump_allocator.h"
#include "support/isolated_scenario.h"
#include "support/camera_fx_constants.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kNewHeadlight = 0x11d240, kSetupLightenVolume = 0x11ce78;
constexpr uint32_t kMsMyAlloc = 0x123a40, kSendLastList = 0x11c6c0, kClistManager = 0x15f568;
constexpr uint32_t kList = 0x177c80, kGroupWord = 0x187598;
constexpr uint32_t kGroup = 0x2100000, kTemplate = 0x2100100, kHeap = 0x2200000;
constexpr uint32_t kMerc = 0x2300000, kGs = 0x2310000, kOldList = 0x2400000, kNewList = 0x2500000;

class Headlights : public ::testing::Test {
protected:
    Headlights() : heap(bed.guest(), kHeap) {
        camera_fx_image::plant(g());
        bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
        bed.fake(kClistManager);
        g().poke32(kGroupWord, kGroup);
        g().poke32(kGroup + 36, kTemplate);
        for (uint32_t i = 0; i < 9; ++i) g().poke32(kTemplate + 4 * i, 0xa0000000u + i);
    }
    TestGuest& g() { return bed.guest(); }

    // The lighten volume with the draw context's list at kOldList + used
    // bytes; the send moves the GState to kNewList with room bytes of room.
    std::vector<uint32_t> lighten(uint32_t room, float width, uint32_t depth) {
        g().poke32(kMerc + 164, kOldList + 40);
        g().poke32(kMerc + 172, kGs);
        g().poke32(kMerc + 176, 8);
        g().poke_f32(kMerc + 100, width);
        g().poke32(kMerc + 1496, 0x00c00000);
        g().poke32(kMerc + 1500, depth);
        sent_at = 0;
        bed.fake(kSendLastList, [this, room](PPCContext* c) {
            sent_at = g().peek32(c->r[3] + 8);
            g().poke32(c->r[3] + 8, kNewList);
            g().poke32(c->r[3] + 4, kNewList + room + 32);  // the reserve: 8 words
        });
        bed.call(kSetupLightenVolume, {kMerc});
        std::vector<uint32_t> w;
        for (uint32_t a = kNewList; a < g().peek32(kMerc + 164); a += 4) w.push_back(g().peek32(a));
        return w;
    }

    TranslatedBed bed;
    BumpAllocator heap;
    uint32_t sent_at = 0;
};

TEST_F(Headlights, TwoCarsNewestFirst) {
    g().poke32(kList, 0);
    const uint32_t first = bed.call(kNewHeadlight, {0x600000, 1});
    const uint32_t second = bed.call(kNewHeadlight, {0x600100, 1});
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(g().peek32(kList), second);
    EXPECT_EQ(g().peek32(second + 4), first);
    EXPECT_EQ(g().peek32(first + 4), 0u);
    for (uint32_t pod : {first, second}) {
        EXPECT_EQ(g().peek32(pod + 0), 0u);
        EXPECT_EQ(g().peek32(pod + 8), 0x11ce78u);
        EXPECT_EQ(g().peek32(pod + 24), 0x17c128u);
        for (uint32_t w : {12u, 16u, 28u, 32u}) EXPECT_EQ(g().peek32(pod + w), 0xa0000000u + w / 4) << w;
    }
    EXPECT_EQ(g().peek32(first + 20), 0x600000u);
    EXPECT_EQ(g().peek32(second + 20), 0x600100u);

    // Without memory: nothing is linked and the result is 0.
    heap.fail_at = heap.count + 1;
    EXPECT_EQ(bed.call(kNewHeadlight, {0x600200, 1}), 0u);
    EXPECT_EQ(g().peek32(kList), second);
}

// Running out of memory for a pod says so once per process, whatever the
// number of cars left without headlights. Its own process: the notice is
// once per process.
TEST_F(Headlights, OutOfMemoryNoticeOnce) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        g().poke32(kList, 0);
        bed.fake(kMsMyAlloc, [](PPCContext* x) { x->r[3] = 0; });
        ::testing::internal::CaptureStderr();
        const uint32_t a = bed.call(kNewHeadlight, {0x600000, 1});
        const uint32_t b = bed.call(kNewHeadlight, {0x600100, 1});
        const std::string err = ::testing::internal::GetCapturedStderr();
        CHECK_THAT(c, a == 0 && b == 0);
        CHECK_THAT(c, g().peek32(kList) == 0);
        CHECK_THAT(c, err == "[camera] out of memory for a headlight pod: that car has no headlights\n");
        if (err != "[camera] out of memory for a headlight pod: that car has no headlights\n")
            std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

// The draw context's list is handed to the GState and sent first; the 30
// words go into the next list, the room test made on it.
TEST_F(Headlights, LightenVolumeWords) {
    const auto w = lighten(4096, 640.0f, 16);
    EXPECT_EQ(sent_at, kOldList + 40);
    EXPECT_EQ(g().peek32(kMerc + 308), 0x159568u);
    EXPECT_EQ(g().peek32(kMerc + 304), 0x159734u);
    EXPECT_EQ(g().peek32(kMerc + 168), kNewList + 4096u);
    EXPECT_TRUE(bed.calls_to(kClistManager).empty());
    // Pinned: the blender programmed to add the pod's colour to the frame.
    const std::vector<uint32_t> golden = {
        0x10000014, 0x20,       0x10007c08, 0x2000,   0x10006410, 0,        0x1000980c, 4,        0x10009808, 0x60,
        0x10008040, 1,          0x10038030, 2,        0x00c00000, 640,      0,          0x10078054, 0xffffffff, 0x20,
        0xffffff,   0xffffff,   0x20,       0xffffff, 0xffffff,   0,        0x10006410, 0x28019,  0x10009008, 0x60};
    EXPECT_EQ(w, golden);
    EXPECT_EQ(lighten(4096, 640.0f, 32)[13], 3u);
}

TEST_F(Headlights, RoomIsTestedOnTheNewList) {
    lighten(104, 640.0f, 16);
    const auto calls = bed.calls_to(kClistManager);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].r(3), kMerc);
    bed.clear_log();
    lighten(108, 640.0f, 16);
    EXPECT_TRUE(bed.calls_to(kClistManager).empty());
}

// The width as an unsigned word: below 2^31 truncated, from 2^31 on taken
// less 2^31 with the top bit set, modulo 2^32 (a NaN gives 0).
TEST_F(Headlights, WidthConversion) {
    struct Case {
        float x;
        uint32_t want;
    } const cases[] = {
        {640.75f, 640u},
        {-5.5f, 0xfffffffbu},
        {3.0e9f, 3000000000u},
        {2147483648.0f, 0x80000000u},
        {5.0e9f, 0xffffffffu},
        {std::numeric_limits<float>::quiet_NaN(), 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(lighten(4096, c.x, 16)[15], c.want) << c.x;
}

}  // namespace
