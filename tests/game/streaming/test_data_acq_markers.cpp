// The acquisition's marker mapping on a synthetic record (the stream's
// clock standing in), one pass over its subscriber port on scripted
// messages, and the buffer chain helpers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/stream_maker.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
namespace sm = tessel::testbed::stream;

constexpr uint32_t kMap = 0x169d30, kGetClock = 0x1683e4, kCreateBufferList = 0x16a6f4, kAlloc = 0x13b548,
                   kDeleteBufferList = 0x16a7a8, kFree = 0x13b5dc;
constexpr uint32_t kDoSubscriberRequests = 0x16a110, kReplyToSubscriberMsg = 0x1628a0;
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
    bool clock_read = true;  // false: the stream's clock leaves the record as it was
    bed.fake(kGetClock, [&](PPCContext* c) {
        if (clock_read) g.poke32(c->r[4] + 8, now);
    });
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
    // A clock that cannot be read reads as time 0: 100 ahead of it is the
    // first marker.
    clock_read = false;
    g.poke32(kReq + 20, 100);
    g.poke32(kReq + 24, 4);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0u);
    EXPECT_EQ(g.peek32(kOut), 0u);
    // Without a table, or before a connect, only byte offsets map.
    g.poke32(kAcq + 144, 0);
    g.poke32(kReq + 24, 3);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0xE146F115u);
    g.poke32(kReq + 24, 0x106);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0xE146F115u);
    g.poke32(kAcq + 144, kTable);
    g.poke32(kAcq + 140, 0);
    g.poke32(kReq + 24, 3);
    EXPECT_EQ(bed.call(kMap, {kAcq, kReq, kOut}), 0xE146F115u) << "a table but no stream";
}

// One pass over the subscriber port: every message with a record is
// answered in turn with the status so far, which each answer then replaces;
// a message without a record (its lookup fails, or its data word is 0) is
// skipped, not answered. The null page holds non-zero words, so a skipped
// message read through address 0 would not look empty.
TEST(AcqSubscriberMessages, EachRecordAnsweredWithItsStatusAndNullMessagesSkipped) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    g.fill_null_page();
    constexpr uint32_t kPort = 77, kMsgs = 0x404000, kRecs = 0x405000, kChunk = 0x406000, kCopy = 0x407000,
                       kOldTable = 0x408000;
    g.poke32(kAcq + 132, kPort);
    g.poke32(kAcq + 144, kOldTable);
    // Messages: item -> kernel record (0: none) -> SubscriberMsg (0: none).
    struct Msg {
        uint32_t item, rec, data;
    } msgs[] = {
        {21, 0, 0},                     // lookup fails
        {22, kRecs + 0x100, kMsgs},     // MTBL chunk: copied
        {23, kRecs + 0x200, 0},         // no data
        {24, kRecs + 0x300, kMsgs + 32},  // control 5: refused
        {25, kRecs + 0x400, kMsgs + 64},  // another chunk subtype: only answered
        {26, 0, 0},
    };
    for (const Msg& m : msgs)
        if (m.rec != 0) g.poke32(m.rec + 44, m.data);
    const sm::Bytes table = sm::marker_table({{100, 0}, {200, 2048}});
    g.poke_bytes(kChunk, table.data(), table.size());
    g.poke32(kMsgs + 16, kChunk);
    g.poke32(kMsgs + 32, 3);
    g.poke32(kMsgs + 32 + 16, 5);
    g.poke32(kMsgs + 64 + 16, kChunk + 0x100);
    g.poke32(kChunk + 0x100 + 16, 0x46524d45);
    size_t next = 0;
    bed.kernel(146, [&](PPCContext* c) -> uint32_t {
        EXPECT_EQ(c->r[3], kPort);
        return next < std::size(msgs) ? msgs[next++].item : 0;
    });
    bed.kernel(34, [&](PPCContext* c) -> uint32_t {
        for (const Msg& m : msgs)
            if (m.item == c->r[3]) return m.rec;
        return 0;
    });
    bed.fake(kAlloc, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], table.size());
        c->r[3] = kCopy;
    });
    bed.fake(kFree);
    // Each answer's result: 0x100 + its place.
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    bed.fake(kReplyToSubscriberMsg, [&](PPCContext* c) {
        answered.emplace_back(c->r[3], c->r[4]);
        c->r[3] = 0x100 + static_cast<uint32_t>(answered.size());
    });

    EXPECT_EQ(bed.call(kDoSubscriberRequests, {kAcq}), 0x103u) << "the last answer's result";
    EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, uint32_t>>{
                            {kMsgs, 0}, {kMsgs + 32, 0xE146F112}, {kMsgs + 64, 0x102}}));
    EXPECT_EQ(next, std::size(msgs)) << "the port drained";
    ASSERT_EQ(bed.calls_to(kFree).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFree)[0].r(3), kOldTable);
    EXPECT_EQ(g.peek32(kAcq + 144), kCopy);
    for (uint32_t w = 0; w < table.size(); w += 4) EXPECT_EQ(g.peek32(kCopy + w), g.peek32(kChunk + w)) << w;
}

// A marker table with no memory for its copy: the old one is dropped all
// the same, none is left, and the chunk is answered with the shortage.
TEST(AcqSubscriberMessages, AMarkerTableWithoutMemoryIsAnsweredWithTheShortage) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    constexpr uint32_t kMsgs = 0x404000, kRec = 0x405000, kChunk = 0x406000, kOldTable = 0x408000;
    g.poke32(kAcq + 132, 77);
    g.poke32(kAcq + 144, kOldTable);
    g.poke32(kRec + 44, kMsgs);
    const sm::Bytes table = sm::marker_table({{100, 0}});
    g.poke_bytes(kChunk, table.data(), table.size());
    g.poke32(kMsgs + 16, kChunk);
    bool taken = false;
    bed.kernel(146, [&](PPCContext*) -> uint32_t { return std::exchange(taken, true) ? 0 : 21; });
    bed.kernel(34, [](PPCContext* c) -> uint32_t { return c->r[3] == 21 ? kRec : 0; });
    bed.fake(kAlloc, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kFree);
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    bed.fake(kReplyToSubscriberMsg, [&](PPCContext* c) {
        answered.emplace_back(c->r[3], c->r[4]);
        c->r[3] = 0;
    });
    bed.call(kDoSubscriberRequests, {kAcq});
    EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, uint32_t>>{{kMsgs, 0xE146F006u}}));
    ASSERT_EQ(bed.calls_to(kFree).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFree)[0].r(3), kOldTable);
    EXPECT_EQ(g.peek32(kAcq + 144), 0u);
    EXPECT_TRUE(bed.selectors(1, 31).empty()) << "nothing copied";
}

// Answered subscription requests: each reply's item deleted, its buffer
// freed and the count of requests out lowered; the port drained until the
// kernel has no message (here an error) and the result is 0 regardless.
TEST(AcqSubscriberMessages, EachAnsweredRequestIsDeletedFreedAndUncounted) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    constexpr uint32_t kDoSubscriberReplies = 0x16a088, kPort = 78, kRecs = 0x405000;
    g.poke32(kAcq + 120, kPort);
    g.poke32(kAcq + 128, 5);
    g.poke32(kRecs + 44, 0x4a0000);
    g.poke32(kRecs + 0x100 + 44, 0x4b0000);
    const uint32_t items[] = {31, 32, 0xE1000010u};
    size_t next = 0;
    bed.kernel(146, [&](PPCContext* c) -> uint32_t {
        EXPECT_EQ(c->r[3], kPort);
        return next < std::size(items) ? items[next++] : 0;
    });
    bed.kernel(34, [&](PPCContext* c) -> uint32_t { return c->r[3] == 31 ? kRecs : kRecs + 0x100; });
    std::vector<uint32_t> deleted;
    bed.kernel(164, [&](PPCContext* c) -> uint32_t {
        deleted.push_back(c->r[3]);
        return 0;
    });
    bed.fake(kFree, [](PPCContext* c) { c->r[3] = 0x77; });

    EXPECT_EQ(bed.call(kDoSubscriberReplies, {kAcq}), 0u);
    EXPECT_EQ(next, std::size(items));
    EXPECT_EQ(deleted, (std::vector<uint32_t>{31, 32}));
    ASSERT_EQ(bed.calls_to(kFree).size(), 2u);
    EXPECT_EQ(bed.calls_to(kFree)[0].r(3), 0x4a0000u);
    EXPECT_EQ(bed.calls_to(kFree)[1].r(3), 0x4b0000u);
    EXPECT_EQ(g.peek32(kAcq + 128), 3u);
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

// A flush answers every queued read and leaves the queue empty at both
// ends; a close also closes the file and drops the marker table.
// An opened stream file is kept in the record and each of the sixteen
// idle reads is made on it.
TEST(AcqFile, AnOpenedFileIsKeptAndReadsAreMadeOnIt) {
    constexpr uint32_t kOpen = 0x1699a0, kPath = 0x405000, kNodes = 0x406000;
    // Any item that is not an error code is a file, item 0 included.
    for (const uint32_t file : {0x6100u, 0u}) {
        SCOPED_TRACE(file);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        g.poke_string(kPath, "movies/a.stream");
        bed.site(0x699d0, [file](PPCContext*) { return file; });
        bed.site(0x699f4, [](PPCContext*) { return 0x6200u; });
        uint32_t status_io = 0;
        bed.site(0x69a3c, [&status_io](PPCContext* c) {
            status_io = c->r[3];
            return 0u;
        });
        uint32_t nodes = 0;
        bed.fake(kAlloc, [&](PPCContext* c) { c->r[3] = kNodes + 0x40 * nodes++; });
        std::vector<uint32_t> files;
        bed.site(0x69aa4, [&](PPCContext* c) {
            files.push_back(c->r[5]);
            return 0x6300u + static_cast<uint32_t>(files.size());
        });
        bed.site(0x69ac8, [](PPCContext*) { return 0u; });
        bed.site(0x69ae0, [](PPCContext*) { return 0u; });
        EXPECT_EQ(bed.call(kOpen, {kAcq, kPath}), 0u);
        EXPECT_EQ(g.peek32(kAcq + 0), file);
        EXPECT_EQ(files, std::vector<uint32_t>(16, file));
        EXPECT_EQ(status_io, 0x6200u) << "the status is asked on a request made for the file";
    }
}

TEST(AcqFile, AFlushEmptiesTheQueueAndACloseDropsTheMarkerTable) {
    constexpr uint32_t kFlushPending = 0x1695f8, kClose = 0x16990c, kM1 = 0x404000, kM2 = 0x404100;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    std::vector<uint32_t> answered;
    bed.kernel(147, [&](PPCContext* c) {
        answered.push_back(c->r[5]);
        return 0u;
    });
    bed.kernel(43, [](PPCContext*) { return 0u; });  // nothing at the device
    bed.kernel(45, [](PPCContext*) { return 0u; });  // no idle request to delete
    g.poke32(kM1 + 12, kM2);
    g.poke32(kM2 + 12, 0);
    g.poke32(kAcq + 112, kM1);
    g.poke32(kAcq + 116, kM2);
    bed.call(kFlushPending, {kAcq});
    EXPECT_EQ(answered.size(), 2u);
    EXPECT_EQ(g.peek32(kAcq + 112), 0u);
    EXPECT_EQ(g.peek32(kAcq + 116), 0u) << "no stale tail to queue behind";

    bed.fake(kFlushPending);
    bed.fake(kFree);
    bed.selector(4, 1, [](PPCContext*) { return 0u; });
    g.poke32(kAcq + 0, 0x7300);
    g.poke32(kAcq + 144, kTable);
    bed.call(kClose, {kAcq});
    const auto closes = bed.selectors(4, 1);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].r(3), 0x7300u);
    const auto freed = bed.calls_to(kFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), kTable);
    EXPECT_EQ(freed[0].r(4), 0xFFFFFFFFu);
    EXPECT_EQ(g.peek32(kAcq + 0), 0u);
    EXPECT_EQ(g.peek32(kAcq + 144), 0u);
}

}  // namespace
