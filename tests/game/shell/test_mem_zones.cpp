/*
 * Runs the guest's two-zone allocator in a TranslatedBed and checks its results, its bookkeeping
 * words in guest memory and the text it prints. Zone 1 grows up and zone 2 grows down inside one
 * block, so the gap between their next pointers is the room both share. Tests poke those words to
 * set up a state or reach it through earlier calls; it lasts until the test ends, since each test
 * gets its own bed. The kernel calls behind an allocation or a free are read back from the bed's
 * log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

// Guest addresses. The pc values in call records are 0x100000 lower: 0x25ea8 in the last test is
// 0x125ea8, inside kFreeTemp.
constexpr uint32_t kMemInit = 0x125cb4, kMemClose = 0x125d28, kSetZone = 0x125d54, kDefineZone = 0x125d6c,
                   kDefineTemp = 0x125da4, kFreeZone = 0x125ddc, kFreeTemp = 0x125e80,
                   kAllocAlignOffset = 0x125f98, kAllocAlign = 0x1260c4, kAlloc = 0x1260ec;
// A mark holds the value that its zone's next pointer goes back to on a free; zone marks and temp
// marks are separate words.
constexpr uint32_t kBlock = 0x187708, kZone2Next = 0x18770c, kZone1Next = 0x187710, kZone1Mark = 0x187714,
                   kTemp1Mark = 0x187718, kZone2Mark = 0x18771c, kTemp2Mark = 0x187720, kCurrent = 0x187724,
                   kMinFree = 0x17d670;

// The image's format strings, short enough for the room each has.
void plant_formats(TestGuest& g) {
    g.poke_string(0x126110, "Z1 %d\n");
    g.poke_string(0x126125, "Z2 %d\n");
    g.poke_string(0x126137, "T1 %d\n");
    g.poke_string(0x126151, "T2 %d\n");
    g.poke_string(0x126168, "fail %d\n");
    g.poke_string(0x12618f, "in1\n");
    // With its terminator this takes five bytes and ends right where the next format starts, at
    // 0x12619c.
    g.poke_string(0x126197, "in2\n");
    g.poke_string(0x12619c, "low %d\n");
}

// zone1 is the first free address and zone2 the end of the free gap: 0x500000 and 0x500100 leave
// 0x100 bytes.
struct Zones {
    uint32_t zone1, zone2, current;
};

void set_zones(TestGuest& g, Zones z) {
    g.poke32(kZone1Next, z.zone1);
    g.poke32(kZone2Next, z.zone2);
    g.poke32(kCurrent, z.current);
}

// Arguments go into r3 upwards and the result comes back in r3. An exit fails the check here, so
// the test of a failed init uses bed.run directly.
uint32_t call(TranslatedBed& bed, uint32_t fn, std::vector<uint32_t> args) {
    for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
    const RunResult r = bed.run(fn);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    return bed.ctx()->r[3];
}

class MemZones : public ::testing::Test {
protected:
    void SetUp() override {
        plant_formats(bed.guest());
        // The largest signed value, so the first gap measured is a new minimum and prints a
        // low-water line.
        bed.guest().poke32(kMinFree, 0x7fffffff);
    }
    TranslatedBed bed;
};

}  // namespace

TEST_F(MemZones, InitTakesOneTrackedBlockAndEmptiesBothZones) {
    // Planted so that a write to this mark would show; init sets the other three marks.
    bed.guest().poke32(kTemp2Mark, 0xABCD);
    call(bed, kMemInit, {6000000});
    const auto alloc = bed.selectors(1, 2);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].r(3), 6000000u);
    EXPECT_EQ(alloc[0].r(4), 0x200u);
    const uint32_t p = bed.guest().peek32(kBlock);
    EXPECT_NE(p, 0u);
    for (uint32_t w : {kZone1Next, kZone1Mark, kTemp1Mark}) EXPECT_EQ(bed.guest().peek32(w), p);
    for (uint32_t w : {kZone2Next, kZone2Mark}) EXPECT_EQ(bed.guest().peek32(w), p + 6000000);
    EXPECT_EQ(bed.guest().peek32(kTemp2Mark), 0xABCDu);
    // The return value is the zone being replaced: 1 shows that init selected zone 1, and the next
    // call gets the 2 stored here.
    EXPECT_EQ(call(bed, kSetZone, {2}), 1u);
    EXPECT_EQ(call(bed, kSetZone, {7}), 2u);  // stored unchecked
    EXPECT_EQ(bed.guest().peek32(kCurrent), 7u);

    bed.clear_log();
    call(bed, kMemClose, {});
    const auto freed = bed.selectors(1, 3);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), p);
    EXPECT_EQ(freed[0].r(4), 0xFFFFFFFFu);
}

TEST_F(MemZones, InitWithoutABlockReportsAndExitsMinusOne) {
    bed.kernel(2, [](PPCContext*) { return 0u; });
    bed.ctx()->r[3] = 6000000;
    const RunResult r = bed.run(kMemInit);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(bed.printed(), "fail 6000000\n");
    // A successful init stores 1 here, so the exit has to come before that.
    EXPECT_EQ(bed.guest().peek32(kCurrent), 0u);
}

TEST_F(MemZones, AllocationEdgeCases) {
    // Zone 1 rounds its next pointer up and moves it past the block; zone 2 subtracts the size,
    // rounds down and moves to the block's start. kAllocAlignOffset takes a mask and an offset: 31
    // and 8 ask for an address 8 above a multiple of 32, so 0x500004 gives 0x500008, and 100 bytes
    // later the pointer is 0x50006c. kAllocAlign takes the alignment itself: 0x600000 - 0x30 =
    // 0x5FFFD0, rounded down to 0x5FFF00.
    struct Case {
        const char* what;
        Zones before;
        uint32_t fn;
        std::vector<uint32_t> args;
        // 0 is a refusal. In the case below address 0, 0x50 - 0x100 wraps to 0xFFFFFF50, which
        // must count as negative to be refused.
        uint32_t result;
        Zones after;
        const char* printed;  // the failure report, "" for none
    } cases[] = {
        {"zone 1 exact fit", {0x500000, 0x500100, 1}, kAllocAlignOffset, {0x100, 7, 0}, 0x500000,
         {0x500100, 0x500100, 1}, ""},
        {"zone 1 one byte more", {0x500000, 0x500100, 1}, kAllocAlignOffset, {0x101, 7, 0}, 0,
         {0x500000, 0x500100, 1}, "fail 257\nin1\n"},
        {"zone 2 exact fit", {0x500000, 0x500100, 2}, kAllocAlignOffset, {0x100, 7, 0}, 0x500000,
         {0x500000, 0x500000, 2}, ""},
        {"zone 2 one byte more", {0x500000, 0x500100, 2}, kAllocAlignOffset, {0x101, 7, 0}, 0,
         {0x500000, 0x500100, 2}, "fail 257\nin2\n"},
        {"negative size", {0x500000, 0x500100, 1}, kAlloc, {0xFFFFFFFF}, 0, {0x500000, 0x500100, 1}, ""},
        {"zone 1 size 0 rounds up", {0x500003, 0x500100, 1}, kAlloc, {0}, 0x500008, {0x500008, 0x500100, 1}, ""},
        {"zone 2 size 0 rounds down", {0x500000, 0x500105, 2}, kAlloc, {0}, 0x500100, {0x500000, 0x500100, 2}, ""},
        {"offset alignment", {0x500004, 0x600000, 1}, kAllocAlignOffset, {100, 31, 8}, 0x500008,
         {0x50006c, 0x600000, 1}, ""},
        {"zone 2 aligned", {0x500000, 0x600000, 2}, kAllocAlign, {0x30, 0x100}, 0x5FFF00, {0x500000, 0x5FFF00, 2},
         ""},
        {"zone 2 below address 0", {0x0, 0x50, 2}, kAllocAlignOffset, {0x100, 0, 0}, 0, {0x0, 0x50, 2},
         "fail 256\nin2\n"},
        {"no such zone", {0x500000, 0x600000, 3}, kAlloc, {16}, 0, {0x500000, 0x600000, 3}, "fail 16\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_zones(bed.guest(), c.before);
        bed.guest().poke32(kMinFree, 0x7fffffff);
        bed.clear_printed();
        EXPECT_EQ(call(bed, c.fn, c.args), c.result);
        EXPECT_EQ(bed.guest().peek32(kZone1Next), c.after.zone1);
        EXPECT_EQ(bed.guest().peek32(kZone2Next), c.after.zone2);
        // Cuts off the low-water line. Without one, find gives npos and the whole text stays.
        const std::string failure = bed.printed().substr(0, bed.printed().find("low "));
        EXPECT_EQ(failure, c.printed);
    }
}

TEST_F(MemZones, Alloc13TwiceIsSixteenApartAndBlocksReadAsZeros) {
    set_zones(bed.guest(), {0x500000, 0x600000, 1});
    std::vector<uint8_t> ones(0x200, 0xFF);
    bed.guest().poke_bytes(0x500000, ones.data(), ones.size());
    const uint32_t a = call(bed, kAlloc, {13});
    const uint32_t b = call(bed, kAlloc, {13});
    EXPECT_EQ(a, 0x500000u);
    EXPECT_EQ(b, a + 16);
    // The first block ends at a + 13 and the second starts at a + 16, so the pointer is 16 + 13 =
    // 29 on: padding goes before a block, not after it.
    EXPECT_EQ(bed.guest().peek32(kZone1Next), a + 29);
    EXPECT_TRUE(bed.guest().all_zero(a, 13));
    EXPECT_TRUE(bed.guest().all_zero(b, 13));
    EXPECT_EQ(bed.guest().peek8(a + 13), 0xFF);  // the alignment gap is left as it was
    EXPECT_EQ(bed.guest().peek8(b + 13), 0xFF);
    const auto sets = bed.selectors(1, 33);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].r(3), b);
    EXPECT_EQ(sets[1].r(5), 13u);
}

TEST_F(MemZones, LowWaterLineOnlyOnANewMinimum) {
    set_zones(bed.guest(), {0x500000, 0x600000, 1});
    call(bed, kAlloc, {0x100});
    call(bed, kAlloc, {0});  // same gap: no line
    set_zones(bed.guest(), {0x500100, 0x600000, 2});
    call(bed, kAlloc, {0x100});
    // 0x600000 - 0x500100 = 1048320, then 0x5FFF00 - 0x500100 = 1048064: both zones feed one
    // minimum.
    EXPECT_EQ(bed.printed(), "low 1048320\nlow 1048064\n");
    EXPECT_EQ(bed.guest().peek32(kMinFree), 1048064u);
}

TEST_F(MemZones, MarksAndFreesTouchOnlyTheirOwnWords) {
    bed.guest().poke32(kMinFree, 0x80000000u);  // no low-water lines here
    set_zones(bed.guest(), {0x500000, 0x600000, 1});
    bed.guest().poke32(kZone1Mark, 0x500000);
    bed.guest().poke32(kZone2Mark, 0x600000);
    call(bed, kAlloc, {0x40});
    call(bed, kDefineTemp, {1});
    EXPECT_EQ(bed.guest().peek32(kTemp1Mark), 0x500040u);
    call(bed, kAlloc, {0x20});
    call(bed, kSetZone, {2});
    call(bed, kAlloc, {0x80});
    call(bed, kDefineTemp, {2});
    call(bed, kAlloc, {0x10});
    call(bed, kDefineZone, {3});
    call(bed, kDefineTemp, {0});
    call(bed, kFreeTemp, {5});
    call(bed, kFreeZone, {9});
    EXPECT_EQ(bed.printed(), "");  // other zone numbers do nothing

    call(bed, kFreeTemp, {1});
    EXPECT_EQ(bed.guest().peek32(kZone1Next), 0x500040u);
    call(bed, kFreeTemp, {2});
    EXPECT_EQ(bed.guest().peek32(kZone2Next), 0x5FFF80u);
    // The bytes given back: 0x500060 - 0x500040 = 32 and 0x5FFF80 - 0x5FFF70 = 16.
    EXPECT_EQ(bed.printed(), "T1 32\nT2 16\n");
    // Each zone's line comes from its own printf call.
    std::vector<uint32_t> sites;
    for (const CallRecord& p : bed.selectors(1, 309)) sites.push_back(p.pc);
    EXPECT_EQ(sites, (std::vector<uint32_t>{0x25ea8, 0x25ee4}));

    // The host's video-zone hook: zone 2 freed on a copy of a context.
    call(bed, kAlloc, {0x10});
    std::vector<uint8_t> before(bed.guest().mem() + 0x170000, bed.guest().mem() + 0x18b198);
    PPCContext copy = *bed.ctx();
    const PPCContext original = *bed.ctx();
    copy.r[3] = 2;
    bed.clear_printed();
    const RunResult r = bed.run_on(copy, kFreeZone);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    // Zone 2 returns to its zone mark, not its temp mark: 0x600000 - 0x5FFF70 = 144.
    EXPECT_EQ(bed.printed(), "Z2 144\n");
    EXPECT_EQ(std::memcmp(&original, bed.ctx(), sizeof original), 0);
    for (uint32_t a = 0x170000; a < 0x18b198; ++a) {
        const bool zone2_word = a >= kZone2Next && a < kZone2Next + 4;
        if (!zone2_word) {
            ASSERT_EQ(bed.guest().peek8(a), before[a - 0x170000]) << std::hex << a;
        }
    }
    EXPECT_EQ(bed.guest().peek32(kZone2Next), 0x600000u);
    EXPECT_EQ(bed.guest().peek32(kZone1Next), 0x500040u);
    EXPECT_EQ(bed.guest().peek32(kTemp2Mark), 0x5FFF80u);

    call(bed, kDefineZone, {1});
    EXPECT_EQ(bed.guest().peek32(kZone1Mark), 0x500040u);
    call(bed, kFreeZone, {1});
    // The mark was just moved to the next pointer, so zone 1 gives back 0 bytes.
    EXPECT_EQ(bed.printed(), "Z2 144\nZ1 0\n");
    EXPECT_EQ(bed.guest().peek32(kTemp1Mark), 0x500040u);
}
