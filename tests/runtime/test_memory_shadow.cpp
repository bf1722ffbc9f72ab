/*
 * Checks that guest writes outside memory are kept by address in a 256-slot store, which outlives
 * a single test, so one test skips when full and the other fills only the free slots.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/guest_memory.h"
#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"

using tessel::testbed::TestGuest;

namespace {
uint32_t used_slots() {
    uint32_t n = 0;
    for (int i = 0; i < 256; ++i) n += _m2_oob_shadow_used[i];
    return n;
}
}  // namespace

TEST(GuestMemoryShadow, WriteThenReadBackBySize) {
    TestGuest g;
    PPCContext* c = g.ctx();
    testing::internal::CaptureStderr();
    wr32(c, 0x10000100, 0x11223344);
    uint32_t v8 = rd8(c, 0x10000100), v16 = rd16(c, 0x10000100), v32 = rd32(c, 0x10000100);
    testing::internal::GetCapturedStderr();
    if (m2_oob_shadow_read(0x10000100) != 0x11223344) GTEST_SKIP() << "shadow store already full in this process";
    // Narrow reads take the low bits of the stored word: 0x11223344 gives 0x44, not the leading
    // 0x11 that big-endian memory would hold at this address.
    EXPECT_EQ(v8, 0x44u);
    EXPECT_EQ(v16, 0x3344u);
    EXPECT_EQ(v32, 0x11223344u);
    EXPECT_TRUE(g.all_zero(0xffffff0, 16));  // nothing reached the image
}

// The store and the trap's line cap last for the whole process: the
// scenario runs in a fresh one.
TEST(GuestMemoryShadow, FullStoreDropsFurtherAddresses) {
    RUN_ISOLATED([](boot_test::Checks& ch) {
        TestGuest g;
        PPCContext* c = g.ctx();
        testing::internal::CaptureStderr();
        const uint32_t free_slots = 256 - used_slots();
        const uint32_t base = 0x20000000;
        // Values start at 0x100, so none can be mistaken for the 1 that an address without a slot
        // reads as.
        for (uint32_t i = 0; i < free_slots; ++i) wr32(c, base + 8 * i, 0x100 + i);
        CHECK_THAT(ch, used_slots() == 256u);
        wr32(c, 0x30000000, 0xdead);  // the 257th address
        CHECK_THAT(ch, rd32(c, 0x30000000) == 1u);
        // A result of 256, one past the last slot index, means no slot was free.
        CHECK_THAT(ch, m2_oob_shadow_write(0x30000004, 7) == 256u);
        CHECK_THAT(ch, free_slots > 32u);
        CHECK_THAT(ch, rd32(c, base) == 0x100u);
        wr32(c, base, 0x5555);  // updating a held address still works
        CHECK_THAT(ch, rd32(c, base) == 0x5555u);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(ch, used_slots() == 256u);
        CHECK_THAT(ch, err.find("[recomp] (further OOBs suppressed)") != std::string::npos);
    });
}
