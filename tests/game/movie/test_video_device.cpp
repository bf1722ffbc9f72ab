// The FMV layer on the real kernel and MPEG video device: opening, the
// picture format, the strip and reference buffers the device asks for,
// control blocks, writes with and without options, and picture time stamps.
#include <gtest/gtest.h>

#include "video_device_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kOpen = 0x1651e4, kClose = 0x165160, kSetSize = 0x165498, kInitBuffers = 0x164e84,
                   kSetMode = 0x16542c, kWrite = 0x165394, kGetPts = 0x165114;
constexpr uint32_t kStackList = 0x173478;
constexpr uint32_t kDev = 0x500000;

using FmvDevice = VideoDeviceBed;

TEST_F(FmvDevice, OpenMakesThreeRequestsAndSendsTheFormatWithoutBuffers) {
    for (uint32_t i = 0; i < 8; ++i) g().poke32(kDev + 4 * i, 0xAAAAAAAA);
    bed.log_rows();
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u) << bed.printed();
    EXPECT_EQ(g().peek32(kDev), 0u);  // OpenDeviceStack's handle
    for (uint32_t off : {4u, 8u, 20u}) EXPECT_GT(static_cast<int32_t>(g().peek32(kDev + off)), 0) << off;
    for (uint32_t off : {12u, 16u, 24u, 28u}) EXPECT_EQ(g().peek32(kDev + off), 0u) << off;
    const auto doio = bed.selectors(1, 132);
    ASSERT_EQ(doio.size(), 1u);
    const uint32_t info = doio[0].r(4), block = g().peek32(info + 16);
    EXPECT_EQ(g().peek32(info), 0x70003u);
    EXPECT_EQ(g().peek32(info + 20), 200u);
    const uint32_t tags[] = {15, 0, 11, 320, 12, 240, 13, 24, 0};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(g().peek32(block + 40 + 4 * i), tags[i]) << i;
    EXPECT_TRUE(bed.selectors(1, 35).empty());  // no buffer memory yet
    EXPECT_EQ(bed.call(kClose, {kDev}), 0xFFFFFFFFu);  // the kernel closes handle 0 with -1
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g().peek32(kDev + 4 * i), 0u);
    EXPECT_EQ(bed.selectors(1, 164).size(), 3u);
}

TEST_F(FmvDevice, OpenRefusalsLeaveTheRecordZeroOrUntouched) {
    for (uint32_t i = 0; i < 8; ++i) g().poke32(kDev + 4 * i, 0xAAAAAAAA);
    bed.log_rows();
    EXPECT_EQ(bed.call(kOpen, {kDev, 8, 320, 240}), 0xE146F11Bu);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g().peek32(kDev + 4 * i), 0u);
    EXPECT_TRUE(bed.calls_to(kStackList).empty());
    EXPECT_EQ(bed.call(kOpen, {0, 16, 320, 240}), 0xE146F009u);
    // An empty device list: deleted, nothing opened.
    bed.fake(kStackList, [this](PPCContext* c) {
        g().poke32(c->r[3], 0x510000);
        g().poke32(0x510004, 0x510008);
        c->r[3] = 0;
    });
    EXPECT_EQ(bed.call(kOpen, {kDev, 16, 320, 240}), 0xE146F110u);
    ASSERT_EQ(bed.selectors(1, 68).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 68)[0].r(3), 0x510000u);
    EXPECT_TRUE(bed.selectors(1, 69).empty());
}

// A request the device refuses after it was opened closes it again: the
// open gives that error and the device is closed once, with the opened
// device's handle and the request made before in the record.
TEST_F(FmvDevice, ARefusedRequestClosesTheOpenedDevice) {
    int made = 0;
    bed.kernel(69, [](PPCContext*) { return 0x5004u; });  // OpenDeviceStack
    bed.fake(0x1650b8, [&](PPCContext* c) { c->r[3] = ++made == 2 ? 0xE146F00Cu : 0x1234u; });
    bed.fake(kClose);
    EXPECT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0xE146F00Cu);
    EXPECT_EQ(made, 2);
    ASSERT_EQ(bed.calls_to(kClose).size(), 1u);
    EXPECT_EQ(bed.calls_to(kClose)[0].r(3), kDev);
    EXPECT_EQ(g().peek32(kDev), 0x5004u);
    EXPECT_EQ(g().peek32(kDev + 4), 0x1234u);
    EXPECT_EQ(g().peek32(kDev + 8), 0u);
}

TEST_F(FmvDevice, BufferSizesFollowTheWidthAndAreAlignedToTheirSize) {
    struct Case {
        uint32_t width, height, result, strip, reference;
    } cases[] = {
        {320, 240, 0, 16384, 237568},
        {352, 240, 0, 32768, 253952},
        {1400, 16, 0, 131072, 73728},
        {2800, 16, 0xD57B9017, 0, 0},
    };
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.width);
        bed.clear_log();
        EXPECT_EQ(bed.call(kSetSize, {kDev, 24, k.width, k.height, 0}), k.result);
        EXPECT_EQ(g().peek32(kDev + 12) != 0, k.result == 0);
        EXPECT_EQ(g().peek32(kDev + 24) != 0, k.result == 0);
        if (k.result != 0) {
            EXPECT_TRUE(bed.selectors(1, 35).empty());
            continue;
        }
        const uint32_t strip = g().peek32(kDev + 12), ref = g().peek32(kDev + 24);
        EXPECT_EQ(g().peek32(kDev + 16), k.strip);
        EXPECT_EQ(strip % k.strip, 0u);
        EXPECT_EQ(g().peek32(kDev + 28), k.reference);
        EXPECT_EQ(ref % 4096, 0u);
        // The heap was asked for each at its size and with the mask the
        // device gave: the strip's own size less one, 4095 for the reference.
        const auto allocs = bed.selectors(1, 35);
        ASSERT_EQ(allocs.size(), 2u);
        EXPECT_EQ(allocs[0].r(3), k.strip);
        EXPECT_EQ(allocs[0].r(5), k.strip - 1);
        EXPECT_EQ(allocs[1].r(3), k.reference);
        EXPECT_EQ(allocs[1].r(5), 4095u);
        // Both were lent to the device at their sizes.
        EXPECT_EQ(decoder.strip_capacity, k.strip);
        EXPECT_EQ(decoder.ref_capacity, k.reference);
        EXPECT_EQ(decoder.strip_lent + decoder.ref_lent, 2u);
    }
    bed.call(kClose, {kDev});
}

// No memory for the reference buffer: the set-up fails with no memory,
// lends the device nothing and leaves no buffer in the record.
TEST_F(FmvDevice, NoMemoryForTheReferenceLendsNothing) {
    constexpr uint32_t kAllocAligned = 0x13b58c, kStripAt = 0x600000;
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    uint32_t allocs = 0;
    bed.fake(kAllocAligned, [&](PPCContext* c) { c->r[3] = allocs++ == 0 ? kStripAt : 0; });
    EXPECT_EQ(bed.call(kInitBuffers, {kDev, 320, 240}), 0xE146F006u);
    EXPECT_EQ(allocs, 2u);
    EXPECT_EQ(g().peek32(kDev + 12), 0u);
    EXPECT_EQ(g().peek32(kDev + 24), 0u);
    EXPECT_EQ(decoder.strip_lent + decoder.ref_lent, 0u);
}

TEST_F(FmvDevice, SettingUpTwiceGivesTheFirstPairBackBeforeAskingAgain) {
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    ASSERT_EQ(bed.call(kSetSize, {kDev, 24, 320, 240, 0}), 0u);
    const uint32_t strip = g().peek32(kDev + 12), ref = g().peek32(kDev + 24);
    bed.clear_log();
    // The size question is the 16 bytes {width, height, 0, 0}, whatever the
    // stack held before.
    for (uint32_t a = bed.ctx()->r[1] - 512; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0xAAAAAAAAu);
    std::vector<uint32_t> asked;
    bed.before_selector(1, 132, [&](PPCContext* c) {
        const uint32_t info = c->r[4], send = g().peek32(info + 16);
        if (g().peek32(info + 20) == 16)
            for (uint32_t i = 0; i < 4; ++i) asked.push_back(g().peek32(send + 4 * i));
    });
    ASSERT_EQ(bed.call(kInitBuffers, {kDev, 352, 240}), 0u);
    EXPECT_EQ(asked, (std::vector<uint32_t>{352, 240, 0, 0}));
    // Reference first, then strip, each aborted and waited for, then freed.
    const auto freed = bed.selectors(1, 3);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].r(3), ref);
    EXPECT_EQ(freed[0].r(4), 237568u);
    EXPECT_EQ(freed[1].r(3), strip);
    EXPECT_EQ(freed[1].r(4), 16384u);
    const auto aborts = bed.selectors(1, 141);
    ASSERT_EQ(aborts.size(), 2u);
    EXPECT_EQ(aborts[0].r(3), g().peek32(kDev + 20));
    EXPECT_EQ(aborts[1].r(3), g().peek32(kDev + 8));
    EXPECT_EQ(g().peek32(kDev + 16), 32768u);
    // The abort came before the new size question.
    size_t abort_at = 0, doio_at = 0;
    for (size_t i = 0; i < bed.log().size(); ++i) {
        const auto& r = bed.log()[i];
        if (r.kind != CallRecord::Kind::Selector) continue;
        if (r.ordinal == 141 && abort_at == 0) abort_at = i + 1;
        if (r.ordinal == 132 && doio_at == 0) doio_at = i + 1;
    }
    EXPECT_LT(abort_at, doio_at);
    bed.call(kClose, {kDev});
    EXPECT_EQ(bed.selectors(1, 3).size(), 4u);
    EXPECT_EQ(bed.selectors(1, 35).size(), 2u);  // the second pair, from the kernel's heap
}

// Giving the buffers back touches only a buffer the record holds: with
// neither word set nothing is aborted, waited for or freed; with only the
// strip set, only the strip's request ends and the reference's stays at the
// device.
TEST_F(FmvDevice, GivingBuffersBackSkipsTheOnesNotHeld) {
    constexpr uint32_t kCleanup = 0x164dfc, kFreeAligned = 0x13b60c;
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    bed.log_rows();
    bed.clear_log();
    bed.call(kCleanup, {kDev});
    EXPECT_TRUE(bed.selectors(1, 141).empty());
    EXPECT_TRUE(bed.selectors(1, 129).empty());
    EXPECT_TRUE(bed.calls_to(kFreeAligned).empty());
    for (uint32_t off : {12u, 16u, 24u, 28u}) EXPECT_EQ(g().peek32(kDev + off), 0u) << off;

    ASSERT_EQ(bed.call(kSetSize, {kDev, 24, 320, 240, 0}), 0u);
    const uint32_t strip = g().peek32(kDev + 12), ref = g().peek32(kDev + 24);
    g().poke32(kDev + 24, 0);
    bed.clear_log();
    bed.call(kCleanup, {kDev});
    const auto aborts = bed.selectors(1, 141);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].r(3), g().peek32(kDev + 8));
    EXPECT_EQ(bed.selectors(1, 129).size(), 1u);
    const auto freed = bed.calls_to(kFreeAligned);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), strip);
    EXPECT_EQ(freed[0].r(4), 16384u);
    EXPECT_EQ(g().peek32(kDev + 12), 0u);
    EXPECT_EQ(gk_CheckIO(g().peek32(kDev + 20)), 0);  // the reference's request still pending
    g().poke32(kDev + 24, ref);
    bed.call(kClose, {kDev});
}

TEST_F(FmvDevice, AStandardTheDeviceRefusesSetsUpNoBuffers) {
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    bed.clear_log();
    EXPECT_EQ(bed.call(kSetSize, {kDev, 24, 320, 240, 0x105}), 0xD57B900Du);
    EXPECT_EQ(g().peek32(kDev + 12), 0u);
    EXPECT_EQ(g().peek32(kDev + 24), 0u);
    EXPECT_TRUE(bed.selectors(1, 35).empty());
    // Depth 16 sends standard 0 whatever r7 holds.
    EXPECT_EQ(bed.call(kSetSize, {kDev, 16, 320, 240, 0x105}), 0u);
    EXPECT_EQ(bed.call(kSetSize, {kDev, 32, 320, 240, 0}), 0xE146F11Bu);
    EXPECT_EQ(g().peek32(kDev + 16), 16384u);  // a refused depth leaves the buffers
    // One mode tag: 18 is unsupported.
    EXPECT_EQ(bed.call(kSetMode, {kDev, 18, 1}), 0xD57B9010u);
    EXPECT_EQ(bed.call(kSetMode, {kDev, 14, 1}), 0u);
    bed.call(kClose, {kDev});
}

// A mode tag goes alone, ended, in a control block cleared whatever the
// stack held before.
TEST_F(FmvDevice, AModeTagGoesAloneInAClearedControlBlock) {
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    for (uint32_t a = bed.ctx()->r[1] - 512; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0xAAAAAAAAu);
    bed.clear_log();
    EXPECT_EQ(bed.call(kSetMode, {kDev, 14, 7}), 0u);
    const auto doio = bed.selectors(1, 132);
    ASSERT_EQ(doio.size(), 1u);
    const uint32_t info = doio[0].r(4), block = g().peek32(info + 16);
    EXPECT_EQ(g().peek32(info + 20), 200u);
    for (uint32_t i = 0; i < 50; ++i) {
        const uint32_t want = i == 10 ? 14u : i == 11 ? 7u : 0u;
        EXPECT_EQ(g().peek32(block + 4 * i), want) << "word " << i;
    }
    bed.call(kClose, {kDev});
}

TEST_F(FmvDevice, WritesCarryTheirOptionsToTheDecoder) {
    ASSERT_EQ(bed.call(kOpen, {kDev, 24, 320, 240}), 0u);
    const uint32_t io = bed.call(0x1650b8, {kDev, 0});
    ASSERT_GT(static_cast<int32_t>(io), 0);
    const uint32_t data = 0x520000, opts = 0x530000;
    for (uint32_t i = 0; i < 8; ++i) g().poke8(data + i, uint8_t(i + 1));
    for (uint32_t i = 0; i < 6; ++i) g().poke32(opts + 4 * i, 0x55555555);
    EXPECT_EQ(bed.call(kWrite, {0, data, 8, io, opts, 0x80000000, 4500, 3}), 0u);
    const uint32_t want[] = {0x80000000, 4500, 0, 3, 0, 0};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek32(opts + 4 * i), want[i]) << i;
    ASSERT_EQ(decoder.feeds.size(), 1u);
    EXPECT_EQ(decoder.feeds[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(decoder.feeds[0].stamp, 4500u);
    gk_mpeg_pump_tick();
    const uint32_t io2 = bed.call(0x1650b8, {kDev, 0});
    EXPECT_EQ(bed.call(kWrite, {0, data + 4, 4, io2, 0, 0x80000000, 4500, 3}), 0u);
    ASSERT_EQ(decoder.feeds.size(), 2u);
    EXPECT_EQ(decoder.feeds[1].data, (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(decoder.feeds[1].flags & 0x80000000u, 0u);  // no options: no PTS
    bed.call(kClose, {kDev});
}

TEST(FmvPts, ACompletedReadGivesItsStampAndOneWithoutGivesZero) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    const uint32_t rec = 0x400000, pts = 0x401000, tag = 0x401004;
    g.poke32(rec + 80, 0x80000001);
    g.poke32(rec + 88, 93003);
    g.poke32(rec + 48, 4);
    EXPECT_EQ(bed.call(kGetPts, {rec, pts, tag}), 0u);
    EXPECT_EQ(g.peek32(pts), 93003u);
    EXPECT_EQ(g.peek32(tag), 4u);
    g.poke32(rec + 80, 1);
    g.poke32(tag, 0x77);
    EXPECT_EQ(bed.call(kGetPts, {rec, pts, tag}), 0xE146E120u);
    EXPECT_EQ(g.peek32(pts), 0u);
    EXPECT_EQ(g.peek32(tag), 0x77u);
    EXPECT_EQ(bed.call(kGetPts, {0, pts, tag}), 0xE146F009u);
}

// Every entry that takes the device record (or the request's handle word)
// refuses a null one with the null-argument error before any call.
TEST(FmvNullRecord, EachEntryRefusesItBeforeAnyCall) {
    constexpr uint32_t kControl = 0x16503c, kCreateIoReq = 0x1650b8, kCleanup = 0x164dfc;
    const struct {
        const char* what;
        uint32_t fn;
        std::vector<uint32_t> args;
    } cases[] = {
        {"close", kClose, {0}},
        {"control block", kControl, {0, 0x400000}},
        {"IO request", kCreateIoReq, {0, 0x10}},
        {"time stamp", kGetPts, {0, 0x401000, 0x401004}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TranslatedBed bed;
        bed.fake(kCleanup);
        bed.guest().poke32(0x401000, 0x55);
        for (size_t i = 0; i < c.args.size(); ++i) bed.ctx()->r[3 + i] = c.args[i];
        bed.run(c.fn);
        EXPECT_EQ(bed.ctx()->r[3], 0xE146F009u);
        EXPECT_TRUE(bed.log().empty());
        EXPECT_EQ(bed.guest().peek32(0x401000), 0x55u);
    }
}

}  // namespace
