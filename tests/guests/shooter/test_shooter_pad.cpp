// Polling the control pad: edges, no pad, analog bytes and a missing table.
#include <gtest/gtest.h>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kGetPad = 0x2c7208;
constexpr uint32_t kTable = 0x500000, kRecord = 0x500100, kOut = 0x500200;

class ShooterPad : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};

    void SetUp() override {
        bed.kernel(160, [](PPCContext*) { return 0u; });  // LockSemaphore
        bed.kernel(161, [](PPCContext*) { return 0u; });  // UnlockSemaphore
        bed.guest().poke32(kTable, 0x4242);
        bed.guest().poke32(kTable + 4, 1);
        bed.guest().poke32(kTable + 12, kRecord);
    }
    void poll(uint32_t buttons, uint32_t table = kTable) {
        bed.guest().poke32(kRecord + 12, buttons);
        bed.ctx()->r[3] = table;
        bed.ctx()->r[4] = 0;
        bed.ctx()->r[5] = kOut;
        const RunResult r = bed.run(kGetPad);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], 0u);
    }
    uint32_t word(uint32_t off) { return bed.guest().peek32(kOut + off); }
};

TEST_F(ShooterPad, EdgesShowOnce) {
    const struct {
        uint32_t buttons, pressed, released;
    } frames[] = {{0x08000000, 0x08000000, 0}, {0x08000000, 0, 0}, {0x0c000000, 0x04000000, 0},
                  {0x04000000, 0, 0x08000000}, {0, 0, 0x04000000}};
    for (const auto& f : frames) {
        poll(f.buttons);
        EXPECT_EQ(word(0), f.buttons);
        EXPECT_EQ(word(8), f.pressed) << std::hex << f.buttons;
        EXPECT_EQ(word(4), f.released) << std::hex << f.buttons;
        EXPECT_EQ(word(12), f.buttons);
    }
    const auto locks = bed.selectors(1, 160);
    ASSERT_EQ(locks.size(), 5u);
    EXPECT_EQ(locks[0].r(3), 0x4242u);
    EXPECT_EQ(locks[0].r(4), 1u);
    EXPECT_EQ(bed.selectors(1, 161).size(), 5u);
}

TEST_F(ShooterPad, NoPadAndNoTableReadAsNothingHeld) {
    poll(0x01000000);
    bed.guest().poke32(kTable + 4, 0);
    poll(0x01000000);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(4), 0x01000000u);
    poll(0x02000000, 0);  // broker connection failed
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(bed.selectors(1, 160).size(), 2u);  // no lock through table 0
}

TEST_F(ShooterPad, AnalogWordsOnlyWithTheFlag) {
    for (uint32_t off = 24; off <= 40; off += 4) bed.guest().poke32(kOut + off, 0xdead);
    bed.guest().poke32(kRecord + 16, 0x00112233);  // flag 0
    poll(0);
    EXPECT_EQ(word(24), 0xdeadu);
    EXPECT_EQ(word(20), 0u);
    bed.guest().poke32(kRecord + 16, 0x01112233);
    bed.guest().poke32(kRecord + 20, 0x44550000);
    poll(0);
    EXPECT_EQ(word(20), 1u);
    EXPECT_EQ(word(24), 0x11u);
    EXPECT_EQ(word(28), 0x22u);
    EXPECT_EQ(word(40), 0x33u);
    EXPECT_EQ(word(36), 0x44u);
    EXPECT_EQ(word(32), 0x55u);
}

}  // namespace
