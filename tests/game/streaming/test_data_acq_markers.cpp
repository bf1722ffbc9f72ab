// The acquisition's marker mapping on a synthetic record (the stream's
// clock standing in), and the buffer chain helpers.
#include <gtest/gtest.h>

#include "support/stream_maker.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
namespace sm = tessel::testbed::stream;

constexpr uint32_t kMap = 0x169d30, kGetClock = 0x1683e4, kCreateBufferList = 0x16a6f4, kAlloc = 0x13b548,
                   kDeleteBufferList = 0x16a7a8, kFree = 0x13b5dc;
constexpr uint32_t kAcq = 0x400000, kTable = 0x401000, kReq = 0x402000, kOut = 0x403000;

TEST(AcqMarkers, EveryModeMapsToItsMarker) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    // Markers at times 100, 200, 200, 300 (offsets 0, 2048, 4096, 6144);
    // the file ends at 6144, so the last marker lies past its data.
    const sm::Bytes table = sm::marker_table({{100, 0}, {200, 2048}, {200, 4096}, {300, 6144}});
    g.poke_bytes(kTable, table.data(), table.size());
    g.poke32(kAcq + 4, 6144);
    g.poke32(kAcq + 140, 0x500000);
    g.poke32(kAcq + 144, kTable);
    uint32_t now = 150;
    bed.fake(kGetClock, [&](PPCContext* c) { g.poke32(c->r[4] + 8, now); });
    struct Case {
        const char* name;
        uint32_t value, options, now, result, offset, time_out, options_out;
    } cases[] = {
        {"offset", 5000, 0x200, 0, 0, 5000, 0, 0x200},
        {"offset at the end", 6144, 0, 0, 0xE146E016, 0, 0, 0},
        {"forward 1 from 150", 1, 1, 150, 0, 2048, 0, 1},
        {"forward 2 from 150", 2, 0x201, 150, 0, 4096, 200, 1},
        {"back 0 from 150", 0, 2, 150, 0, 2048, 0, 2},
        {"back 1 from 150", 1, 2, 150, 0, 0, 0, 2},
        {"back 2 from 150", 2, 2, 150, 0xE146F114, 0, 0, 2},
        {"back 0 past every marker", 0, 2, 400, 0xE146F114, 0, 0, 2},
        {"absolute between two", 150, 3, 0, 0, 2048, 0, 3},
        {"absolute, equal times: the first", 200, 0x203, 0, 0, 2048, 200, 3},
        {"absolute above every marker", 301, 3, 0, 0xE146F114, 0, 0, 3},
        {"marker past the file's data", 300, 3, 0, 0xE146E016, 0, 0, 3},
        {"ahead", 40, 4, 150, 0, 2048, 0, 4},
        {"behind", 60, 5, 150, 0, 0, 0, 5},
        {"behind, wrapping past 0", 200, 5, 150, 0xE146F114, 0, 0, 5},
        {"index 2", 2, 0x207, 0, 0, 4096, 200, 7},
        {"index = count", 4, 7, 0, 0xE146F114, 0, 0, 7},
        {"index 2^29, whose entry would wrap to the first", 0x20000000, 0x207, 0, 0xE146F114, 0, 0, 0x207},
        {"index 2^29 + 2", 0x20000002, 0x207, 0, 0xE146F114, 0, 0, 0x207},
        {"index of all ones", 0xffffffff, 0x207, 0, 0xE146F114, 0, 0, 0x207},
        {"mode 6 not alone", 0, 0x106, 0, 0xE146F114, 0, 0, 0x106},
        {"mode 8", 0, 8, 0, 0xE146F114, 0, 0, 8},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        now = k.now;
        g.poke32(kReq + 20, k.value);
        g.poke32(kReq + 24, k.options);
        g.poke32(kReq + 28, 0);
        g.poke32(kOut, 0xabcd);
        EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), k.result);
        EXPECT_EQ(g.peek32(kOut), k.result == 0 ? k.offset : 0xabcdu);
        EXPECT_EQ(g.peek32(kReq + 28), k.time_out);
        EXPECT_EQ(g.peek32(kReq + 24), k.options_out);
    }
    // Without a table, or before a connect, only byte offsets map.
    g.poke32(kAcq + 144, 0);
    g.poke32(kReq + 24, 3);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0xE146F115u);
    g.poke32(kReq + 24, 0x106);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0xE146F115u);
}

TEST(AcqBufferChain, DescriptorsThenAlignedBuffers) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    std::vector<uint32_t> asked;
    bed.fake(kAlloc, [&](PPCContext* c) {
        asked.push_back(c->r[3]);
        EXPECT_EQ(c->r[4], 0x200u);
        c->r[3] = 0x500008;
    });
    EXPECT_EQ(bed.call(kCreateBufferList, {0, 100}), 0u);
    EXPECT_EQ(bed.call(kCreateBufferList, {1, 100}), 0u);
    EXPECT_EQ(bed.call(kCreateBufferList, {uint32_t(-3), 100}), 0u);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(bed.call(kCreateBufferList, {3, 100}), 0x500008u);
    EXPECT_EQ(asked, (std::vector<uint32_t>{3 * 128 + 48 + 32}));
    const uint32_t first = (0x500008 + 48 + 32) & ~31u;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.peek32(0x500008 + 16 * i), i < 2 ? 0x500008 + 16 * (i + 1) : 0u) << i;
        EXPECT_EQ(g.peek32(0x500008 + 16 * i + 8), first + 128 * i) << i;
    }
    // Sizes whose total passes 32 bits are refused without an allocation.
    asked.clear();
    EXPECT_EQ(bed.call(kCreateBufferList, {16, 0x10000000}), 0u);
    EXPECT_EQ(bed.call(kCreateBufferList, {2, 0xFFFFFFF0}), 0u);
    EXPECT_TRUE(asked.empty());
    bed.fake(kFree, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x500008u);
        EXPECT_EQ(c->r[4], 0xFFFFFFFFu);
    });
    bed.call(kDeleteBufferList, {0x500008});
    EXPECT_EQ(bed.calls_to(kFree).size(), 1u);
}

}  // namespace
