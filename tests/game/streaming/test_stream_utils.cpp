// The streaming library's pools, message-item pools, ports, polling and
// thread start, over the kernel's heap and scripted kernel calls.
#include <gtest/gtest.h>

#include <vector>

#include "game/movie/movie.h"
#include "game/streaming/stream_utils.h"
#include "kernel/os/gk_heap.h"
#include "support/sim_records.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kCallback = 0x13f000u, kOut = 0x5f0000u;
constexpr uint32_t kKLookupItem = 34, kKCreateThreadVA = 84, kKGetMsg = 146, kKDeleteItem = 164;
constexpr uint32_t kKCreateMsg = 171, kKCreateMsgPort = 172;

class StreamUtils : public ::testing::Test {
protected:
    void SetUp() override { bed.sync(); }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    uint32_t pool(uint32_t count, uint32_t size) { return bed.call(kCreateMemPool, {count, size}); }
    uint32_t alloc(uint32_t p) { return bed.call(kAllocPoolMem, {p}); }

    TranslatedBed bed;
};

}  // namespace

TEST_F(StreamUtils, PoolsHandOutTheirEntriesLastInFirstOut) {
    const int32_t level = m2_guest_heap_live_blocks();
    // Each entry is a link word followed by its data, after a 16-byte header. With 28 bytes of
    // data the stride is 32, so the block takes 3 * 32 + 16 = 112 bytes and the data starts at p +
    // 20, p + 52 and p + 84. The last entry heads the free list and goes out first.
    const uint32_t p = pool(3, 28);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(word(p + pool::kEntryCount), 3u);
    EXPECT_EQ(word(p + pool::kAllocSize), 112u);
    EXPECT_TRUE(bed.guest().all_zero(p + 16 + 4, 28));  // zero-filled data
    const uint32_t want[3] = {p + 84, p + 52, p + 20};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(word(p + pool::kFreeCount), 3 - i);
        EXPECT_EQ(alloc(p), want[i]);
        EXPECT_EQ(word(want[i] - 4), 0u);
    }
    EXPECT_EQ(word(p + pool::kFreeCount), 0u);
    EXPECT_EQ(alloc(p), 0u);
    bed.call(kReturnPoolMem, {p, p + 52});
    bed.call(kReturnPoolMem, {p, 0});
    EXPECT_EQ(word(p + pool::kFreeCount), 1u);
    EXPECT_EQ(alloc(p), p + 52);
    // Entry sizes 1 and 0: strides 8 and 4.
    for (auto [size, stride] : {std::pair{1u, 8u}, std::pair{0u, 4u}}) {
        // The data size plus the 4-byte link is rounded up to a multiple of 4: 1 + 4 gives 8 and 0
        // + 4 gives 4. Even with no data the entries have distinct addresses, the second at q + 24
        // for size 0.
        const uint32_t q = pool(2, size);
        EXPECT_EQ(word(q + pool::kAllocSize), 2 * stride + 16);
        EXPECT_EQ(alloc(q), q + 16 + stride + 4);
        bed.call(kDeleteMemPool, {q});
    }
    bed.call(kDeleteMemPool, {p});
    bed.call(kDeleteMemPool, {0});
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
    // No memory: 0, and nothing written through the null block.
    bed.kernel(2, [](PPCContext*) { return 0u; });
    for (uint32_t a = 0; a < 0x80; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    EXPECT_EQ(pool(3, 28), 0u);
    for (uint32_t a = 0; a < 0x80; a += 4) ASSERT_EQ(word(a), 0xa5a5a5a5u) << "low guest memory at " << a;
}

TEST_F(StreamUtils, WalkersVisitFreeOrAllEntries) {
    std::vector<std::vector<uint32_t>> calls;
    uint32_t stop_at = 0;
    bed.fake(kCallback, [&](PPCContext* c) {
        calls.push_back({c->r[3], c->r[4], c->r[5]});
        // The walk is stopped by the call numbered stop_at. The entry is recorded first, so the
        // count is at least 1 here and a stop_at of 0 lets the walk run to its end.
        c->r[3] = calls.size() == stop_at ? 0 : 1;
    });
    const uint32_t p = pool(4, 8);
    const uint32_t taken = alloc(p);  // p + 16 + 3·12 + 4
    EXPECT_EQ(bed.call(kForEachFreePoolMember, {p, kCallback, 77}), 1u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0][0], 77u);
    EXPECT_EQ(calls[0][1], p + 16 + 2 * 12 + 4);
    calls.clear();
    stop_at = 2;
    EXPECT_EQ(bed.call(kForEachFreePoolMember, {p, kCallback, 77}), 0u);
    EXPECT_EQ(calls.size(), 2u);
    calls.clear();
    stop_at = 0;
    EXPECT_EQ(bed.call(kEnumerateMemPoolEntries, {p, kCallback, 5}), 1u);
    ASSERT_EQ(calls.size(), 4u);
    // Entry 0 ends the free list and entry 3 is handed out: both unlinked.
    const uint32_t unlinked[4] = {1, 0, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i][1], p + 16 + 12 * i + 4);
        // The third argument tells only that the link word is 0, which is true of the free list's
        // tail as well as of an entry in use. A callback cannot take 1 to mean handed out.
        EXPECT_EQ(calls[i][2], unlinked[i]) << i;
    }
    EXPECT_EQ(calls[3][1], taken);
    // A callback answering 0 ends the walk with 0.
    calls.clear();
    stop_at = 2;
    EXPECT_EQ(bed.call(kEnumerateMemPoolEntries, {p, kCallback, 5}), 0u);
    EXPECT_EQ(calls.size(), 2u);
    stop_at = 0;
    // An empty pool: no calls, 1.
    calls.clear();
    const uint32_t empty = pool(0, 8);
    EXPECT_EQ(bed.call(kForEachFreePoolMember, {empty, kCallback, 0}), 1u);
    EXPECT_EQ(bed.call(kEnumerateMemPoolEntries, {empty, kCallback, 0}), 1u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StreamUtils, FillingWithMessageItemsRollsBackOnAFailure) {
    const uint32_t p = pool(4, 28);
    std::vector<uint32_t> created_lr, deleted;
    bed.kernel(kKCreateMsg, [&](PPCContext* c) {
        created_lr.push_back(c->lr);
        EXPECT_EQ(c->r[5], 0x4321u);  // the reply port
        // The call is recorded before the size is read, so the items are 0x101 and 0x102 and the
        // third creation fails with a negative number.
        return created_lr.size() == 3 ? 0xfffffff0u : 0x100u + static_cast<uint32_t>(created_lr.size());
    });
    bed.kernel(kKDeleteItem, [&](PPCContext* c) {
        deleted.push_back(c->r[3]);
        return 0u;
    });
    EXPECT_EQ(bed.call(kFillPoolWithMsgItems, {p, 0x4321}), 0u);
    EXPECT_EQ(created_lr, (std::vector<uint32_t>{0x66ad8u, 0x66ad8u, 0x66ad8u}));
    // The rollback walks the whole pool, not just the entries that were filled. It deletes the two
    // items, the failing number that was stored in the third entry, and the 0 still in the fourth,
    // which the fill never reached.
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x101u, 0x102u, 0xfffffff0u, 0u}));
    // A fill that succeeds leaves each entry's item at data + 4.
    created_lr.clear();
    deleted.clear();
    bed.kernel(kKCreateMsg, [&](PPCContext*) { return 0x200u + static_cast<uint32_t>(created_lr.size()); });
    EXPECT_EQ(bed.call(kFillPoolWithMsgItems, {p, 0x4321}), 1u);
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(word(alloc(p) + 4), 0x200u);
    // One entry's maker: 1 when its item is made, 0 when not.
    EXPECT_EQ(bed.call(0x166ac0, {0x4321, 0x3f0000}), 1u);
    bed.kernel(kKCreateMsg, [](PPCContext*) { return 0xfffffff0u; });
    EXPECT_EQ(bed.call(0x166ac0, {0x4321, 0x3f0000}), 0u);
    // The error number is stored in the entry even though the maker answers 0, which is why the
    // rollback above meets 0xfffffff0.
    EXPECT_EQ(word(0x3f0000 + 4), 0xfffffff0u);
    // Its undoer deletes the entry's item and answers 1 (walk on).
    deleted.clear();
    bed.guest().poke32(0x3f0000 + 4, 0x345u);
    EXPECT_EQ(bed.call(0x166b04, {0x4321, 0x3f0000}), 1u);
    EXPECT_EQ(deleted, std::vector<uint32_t>{0x345u});
}

// Deleting no pool frees nothing.
TEST(StreamUtilsPools, DeletingNoPoolFreesNothing) {
    TranslatedBed bed;
    bed.fake(0x13b5dc);
    bed.sync();
    bed.call(kDeleteMemPool, {0});
    EXPECT_TRUE(bed.calls_to(0x13b5dc).empty());
}

TEST_F(StreamUtils, PortsPollingAndThreads) {
    constexpr uint32_t kRecord = 0x5e0000u;
    uint32_t created = 0x777u;
    bed.kernel(kKCreateMsgPort, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3] | c->r[4] | c->r[5], 0u);
        return created;
    });
    int lookups = 0;
    bed.kernel(kKLookupItem, [&](PPCContext* c) {
        ++lookups;
        return c->r[3] == 0x777u || c->r[3] == 0x888u || c->r[3] <= 1 ? kRecord : 0u;
    });
    bed.guest().poke32(kRecord + 36, 0x00010000u);
    bed.guest().poke32(kRecord + 44, 0xdada);
    EXPECT_EQ(bed.call(kNewMsgPort, {0}), 0x777u);
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(bed.call(kNewMsgPort, {kOut}), 0x777u);
    EXPECT_EQ(word(kOut), 0x00010000u);
    // Item 0 is a port like any other; an error number leaves the word.
    struct PortCase {
        uint32_t port, signal;
        int lookups;
    } ports[] = {{0, 0x00010000u, 1}, {0xfffffff0u, 0x5a5au, 0}};
    // The sign of the result decides: port 0 is looked up and its signal written, while 0xfffffff0
    // is an error, is returned as it is and causes no lookup, so the word keeps 0x5a5a.
    for (const PortCase& k : ports) {
        created = k.port;
        lookups = 0;
        bed.guest().poke32(kOut, 0x5a5au);
        EXPECT_EQ(bed.call(kNewMsgPort, {kOut}), k.port);
        EXPECT_EQ(word(kOut), k.signal) << k.port;
        EXPECT_EQ(lookups, k.lookups) << k.port;
    }
    created = 0x777u;
    // Polling: an empty port, an error, an item without a record, a message.
    uint32_t next = 0;
    bed.kernel(kKGetMsg, [&](PPCContext*) { return next; });
    for (uint32_t i = 0; i < 4; ++i) bed.guest().poke32(kOut + 4 * i, 0xeeeeeeeeu);
    EXPECT_EQ(bed.call(kPollForMsg, {0x777, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(word(kOut + 12), 0xeeeeeeeeu);
    struct Case {
        uint32_t msg, result, status;
    } cases[] = {{0, 0, 0}, {0xffffff00u, 0, 0xffffff00u}, {0x999, 0, 0xE146F001u}, {1, 1, 0}, {0x888, 1, 0}};
    // A poll answers 1 only for a message that has a record. The last word tells the other
    // outcomes apart: 0 for an empty port, the kernel's own negative number for an error, and
    // 0xE146F001 for an item with no record. The 0x888 case has to stay last, as the words checked
    // after the loop are the ones it leaves.
    for (const Case& c : cases) {
        next = c.msg;
        EXPECT_EQ(bed.call(kPollForMsg, {0x777, kOut, kOut + 4, kOut + 8, kOut + 12}), c.result) << c.msg;
        EXPECT_EQ(word(kOut + 12), c.status);
    }
    EXPECT_EQ(word(kOut), 0x888u);
    EXPECT_EQ(word(kOut + 4), kRecord);
    EXPECT_EQ(word(kOut + 8), 0xdadau);
    // Words asked for as 0 are not written (low memory keeps its bytes).
    for (uint32_t a = 0; a < 16; a += 4) bed.guest().poke32(a, 0xa5a50000u + a);
    EXPECT_EQ(bed.call(kPollForMsg, {0x777, 0, 0, 0, 0}), 1u);
    for (uint32_t a = 0; a < 16; a += 4) EXPECT_EQ(word(a), 0xa5a50000u + a) << a;
    for (uint32_t a = 0; a < 16; a += 4) bed.guest().poke32(a, 0);
    // A thread: the stack rounded up to 8, the two start values as tags
    // 14 and 15, the tag list ended by the ninth argument word.
    std::vector<uint32_t> args;
    bed.kernel(kKCreateThreadVA, [&](PPCContext* c) {
        for (uint32_t r = 3; r <= 10; ++r) args.push_back(c->r[r]);
        args.push_back(rd32(c, c->r[1] + 8));
        EXPECT_EQ(c->cr & 0x02000000u, 0u) << "a variadic call with no float arguments";
        return 0x5555u;
    });
    bed.ctx()->cr |= 0x02000000u;
    // Stale stack words where the call's frame goes: the tag list's end is
    // a whole zero word.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 256; a < sp; a += 4) bed.guest().poke32(a, 0xC3C3C3C3u);
    EXPECT_EQ(bed.call(kNewThread, {0x170000, 4097, 180, 0x5d0000, 11, 22}), 0x5555u);
    // The kernel wants the caller's fourth argument in second place and the stack size after the
    // priority, so the arguments change places. The size 4097 becomes 4104, the next multiple of
    // 8, and the ninth word, read from the stack, ends the tag list.
    EXPECT_EQ(args, (std::vector<uint32_t>{0x170000, 0x5d0000, 180, 4104, 14, 11, 15, 22, 0}));
}

TEST_F(StreamUtils, StreamMemoryComesFromTheZoneWhileAMoviePlays) {
    bed.fake(kTextBase + 0x23a40u, [](PPCContext* c) { c->r[3] = 0x7a0000u + c->r[3]; });
    bed.guest().poke32(0x180e30u, 1);
    EXPECT_EQ(bed.call(tessel::game::movie::kDSAllocMem, {64, 0}), 0x7a0040u);
    const int32_t level = m2_guest_heap_live_blocks();
    bed.call(tessel::game::movie::kDSFreeMem, {0x7a0040u, 64});  // nothing freed
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
    bed.guest().poke32(0x180e30u, 0);
    const uint32_t block = bed.call(tessel::game::movie::kDSAllocMem, {64, 0x100});
    // The range alone does not tell the two sources apart, since 0x7a0040 lies in it too; the live
    // count rising by one shows that the heap served the request.
    EXPECT_GE(block, 0x400000u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), level + 1);
    bed.call(tessel::game::movie::kDSFreeMem, {block, 64});
    EXPECT_EQ(m2_guest_heap_live_blocks(), level);
}
