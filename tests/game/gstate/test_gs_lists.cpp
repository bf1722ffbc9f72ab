/*
 * Runs the record's create, list allocation, reserve, list advance, clone and delete routines and
 * checks both the words they leave in guest memory and the calls they log. A test plants scripted
 * answers, runs a routine through call(), then reads record words by byte offset and looks up
 * kernel calls by ordinal and routine calls by address. The scripted answers and the log persist
 * between calls within a test, so clear_log() comes just before the step whose calls are counted,
 * and a refusal has to be withdrawn before a later step that must succeed. The last test checks
 * the site of each call rather than its effect.
 */
#include <algorithm>
#include <set>

#include "tests/game/gstate/gs_fixture.h"

using namespace gstest;

namespace {

using GsLists = GsBed;

TEST_F(GsLists, CreateInitialisesTheRecordOnTheOpenedDevice) {
    const uint32_t gs = call(kCreate, {});
    ASSERT_NE(gs, 0u);
    EXPECT_EQ(gs % 32, 0u) << "aligned to the cache line";
    EXPECT_EQ(g().peek32(gs + 0), kBusted);
    EXPECT_EQ(g().peek32(gs + 48), 0xffffffffu);
    EXPECT_EQ(g().peek32(gs + 52), 0xffffffffu);
    for (uint32_t off : {64u, 68u, 76u}) EXPECT_EQ(g().peek32(gs + off), 0xffffffffu) << off;
    // The scripted cache call answers with two 32-bit words, but the record keeps them as adjacent
    // halfwords, hence the 16-bit reads.
    EXPECT_EQ(g().peek16(gs + 40), 8192);
    EXPECT_EQ(g().peek16(gs + 42), 32);
    EXPECT_EQ(g().peek32(gs + 60), kDevice);
    // SetUp plants 0.25 at kDefaultClear, so the five floats at offsets 80 to 96 show that Init
    // reads its default from there.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(g().peek_f32(gs + 80 + 4 * i), 0.25f) << "clear value " << i;
    ASSERT_EQ(bed.selectors(1, kKGetCacheInfo).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kKGetCacheInfo)[0].r(4), 28u) << "the frame's 28-byte cache information";

    // Device item 0 is a device like any other.
    bed.fake(kOpenTEDevice, [](PPCContext* c) { c->r[3] = 0; });
    const uint32_t on_zero = call(kCreate, {});
    ASSERT_NE(on_zero, 0u);
    EXPECT_EQ(g().peek32(on_zero + 60), 0u);

    // A device that does not open frees the record and answers 0.
    bed.fake(kOpenTEDevice, [](PPCContext* c) { c->r[3] = 0xfffff00du; });
    bed.clear_log();
    // 0xfffff00d is negative as a signed word. The sign is what tells a refusal from the valid
    // item 0 above.
    EXPECT_EQ(call(kCreate, {}), 0u);
    const auto frees = bed.selectors(1, kKFreeMem);
    ASSERT_EQ(frees.size(), 1u);
    // The size freed is the whole record: 128 bytes, the 32 words that the snapshots below
    // compare.
    EXPECT_EQ(frees[0].r(4), 128u);

    // No memory for the record: 0, with no device opened for it.
    fail_alloc = allocs + 1;
    bed.log_rows();
    bed.clear_log();
    // allocs is the running count, so a refusal at allocs + 1 hits the very next allocation, which
    // is the record itself.
    EXPECT_EQ(call(kCreate, {}), 0u);
    EXPECT_TRUE(bed.calls_to(kOpenTEDevice).empty());
    // kInit runs as real code rather than as a fake. Lookups of such routines in these tests come
    // after log_rows().
    EXPECT_TRUE(bed.calls_to(kInit).empty());
}

// GS_Init over a block that held something else: every default is
// written, nothing is left to the block's old contents.
TEST_F(GsLists, InitWritesEveryDefaultOverOldContents) {
    const uint32_t gs = allocate(128, 32);
    // The fill pattern equals none of the defaults, so a word that Init skips cannot pass by
    // chance. A zero fill would hide a missed zero.
    for (uint32_t off = 0; off < 128; off += 4) g().poke32(gs + off, 0xa5a5a5a5u);
    bed.ctx()->f[6] = 9.0f;
    call(kInit, {gs});
    EXPECT_EQ(bed.ctx()->f[6], 9.0f) << "the five clear values go in f1-f5 alone";
    EXPECT_EQ(g().peek32(gs + 0), kBusted);
    for (uint32_t off : {48u, 52u, 64u, 68u, 76u}) EXPECT_EQ(g().peek32(gs + off), 0xffffffffu) << off;
    for (uint32_t off : {72u, 108u, 112u, 116u, 124u}) EXPECT_EQ(g().peek32(gs + off), 0u) << off;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(g().peek_f32(gs + 80 + 4 * i), 0.25f) << "clear value " << i;
    // Offset 24 is the list count, which belongs to AllocLists, so Init must leave the fill there.
    EXPECT_EQ(g().peek32(gs + 24), 0xa5a5a5a5u) << "the list words are not the record defaults";
}

// Checks the layout that the other list routines depend on: a table with 8 bytes per list, the IO
// request at +0 and the buffer at +4, and a current list whose start and limit are copied into the
// record.
TEST_F(GsLists, AllocListsBuildsTheRing) {
    const uint32_t gs = call(kCreate, {});
    g().poke32(gs + 120, 0x777);  // completion port
    bed.clear_log();
    alloc_sizes.clear();
    ASSERT_EQ(call(kAllocLists, {gs, 3, 40000}), 0u);

    EXPECT_EQ(g().peek32(gs + 24), 3u);
    EXPECT_EQ(g().peek32(gs + 36), 40000u);
    EXPECT_EQ(g().peek32(gs + 0), kSendList);
    const uint32_t table = g().peek32(gs + 32);
    // One table and three buffers make four allocations. The table takes 3 * 8 = 24 bytes.
    ASSERT_EQ(alloc_sizes.size(), 4u);
    EXPECT_EQ(alloc_sizes[0], 24u) << "the table";
    // 40000 words are 160000 bytes, and 252 more make 160252. The next multiple of 32 is 5008 * 32
    // = 160256.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(alloc_sizes[i], 160256u) << "160,252 rounded up to 32";
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g().peek32(table + 8 * i + 4) % 32, 0u);
        EXPECT_EQ(g().peek32(table + 8 * i), 0x3001u + i) << "list IO requests first";
    }
    EXPECT_EQ(g().peek32(gs + 64), 0x3004u);
    EXPECT_EQ(g().peek32(gs + 68), 0x3005u);
    EXPECT_EQ(g().peek32(gs + 76), 0x3006u);
    const auto creates = bed.selectors(1, kKCreateIOReq);
    // Three list requests come first, then the three command requests stored at offsets 64, 68 and
    // 76.
    ASSERT_EQ(creates.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(creates[i].r(3), 0u) << "no name, request " << i;
        EXPECT_EQ(creates[i].r(4), 0u) << "priority 0, request " << i;
        EXPECT_EQ(creates[i].r(5), kDevice);
        // Only the list requests reply to the port at offset 120, so completions of the command
        // requests never arrive there.
        EXPECT_EQ(creates[i].r(6), i < 3 ? 0x777u : 0u) << "reply port of request " << i;
    }
    // The one IO made during set-up is synchronous and uses the request at offset 76. Its result
    // decides whether AllocLists succeeds, as the "speed" case of the failure test shows.
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].ordinal, kKDoIO);
    EXPECT_EQ(io_calls[0].command, 0xd0009u);
    EXPECT_EQ(io_calls[0].request, 0x3006u);
    EXPECT_EQ(io_calls[0].options, 0u);
    const uint32_t start = g().peek32(table + 4);
    EXPECT_EQ(g().peek32(gs + 28), 0u);
    EXPECT_EQ(g().peek32(gs + 8), start);
    // The limit sits at the requested 40000 words, not at the end of the block, so the 252 extra
    // bytes and the rounding lie beyond it.
    EXPECT_EQ(g().peek32(gs + 4), start + 160000u);
    EXPECT_EQ(call(kGetCurListStart, {gs}), start);
    EXPECT_EQ(call(kGetCmdListIndex, {gs}), 0u);
    // The current list's start is its own table entry's buffer.
    g().poke32(gs + 28, 2);
    // Only the index was changed, not the write pointer, so the answer must come from the table.
    EXPECT_EQ(call(kGetCurListStart, {gs}), g().peek32(table + 2 * 8 + 4));
    EXPECT_NE(g().peek32(table + 2 * 8 + 4), start);
    g().poke32(gs + 28, 0);

    // Count 0 changes nothing and calls nothing.
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < 32; ++i) before.push_back(g().peek32(gs + 4 * i));
    bed.clear_log();
    // The record already owns three lists here, so a routine that reset or reallocated before
    // testing the count would show up in the snapshot or the log.
    EXPECT_EQ(call(kAllocLists, {gs, 0, 100}), 0u);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(g().peek32(gs + 4 * i), before[i]) << "word " << i;
    EXPECT_TRUE(bed.log().empty());
}

// Where AllocLists fails, the record ends without lists and exactly what
// it made is released.
TEST_F(GsLists, AllocListsFailureReleasesWhatWasMade) {
    struct Case {
        const char* what;
        // fail_alloc and fail_ioreq are 1-based positions counted from the start of AllocLists,
        // and 0 refuses none. speed_result is what DoIO answers.
        uint32_t fail_alloc, fail_ioreq, speed_result, expect;
        std::set<uint32_t> deleted;  // IO requests released (non-zero)
    };
    // Allocation 1 is the table and 2 to 4 are the buffers; requests 1 to 3 belong to the lists
    // and 4 to 6 to the commands. Each buffer is allocated just before its own request, so
    // refusing allocation 3 leaves request 0x3001 already made and due for deletion.
    const Case cases[] = {
        {"table", 1, 0, 0, 0xd55ef206u, {}},
        {"second buffer", 3, 0, 0, 0xd55ef206u, {0x3001}},
        {"second list request", 0, 2, 0, 0xfffff001u, {0x3001}},
        {"display request", 0, 5, 0, 0xfffff001u, {0x3001, 0x3002, 0x3003, 0x3004}},
        {"speed", 0, 0, 0xfffff0aau, 0xfffff0aau, {0x3001, 0x3002, 0x3003, 0x3004, 0x3005, 0x3006}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        allocs = 0;
        ioreqs_made = 0;
        // The refusal left by the previous case must go before Create runs, or it could hit the
        // new record instead of the lists.
        fail_alloc = 0;
        const uint32_t gs = call(kCreate, {});
        // Counting restarts after Create so that the table is allocation 1.
        allocs = 0;
        fail_alloc = c.fail_alloc;
        fail_ioreq = c.fail_ioreq;
        do_result = c.speed_result;
        bed.clear_log();
        EXPECT_EQ(call(kAllocLists, {gs, 3, 1000}), c.expect);
        EXPECT_EQ(g().peek32(gs + 32), 0u);
        // Word 0 goes back to kBusted, which answers -1, so a send on a record without lists fails
        // instead of using a table that is gone.
        EXPECT_EQ(g().peek32(gs + 0), kBusted);
        if (c.fail_alloc == 1) {
            EXPECT_TRUE(bed.selectors(1, kKDeleteItem).empty()) << "a missing table changes nothing else";
            EXPECT_EQ(g().peek32(gs + 24), 0u);
            continue;
        }
        EXPECT_EQ(g().peek32(gs + 24), 0u);
        std::set<uint32_t> deleted;
        // The release may also pass words that hold no request, such as 0, -1 or a stored refusal
        // like 0xfffff001. Only positive values count as real items.
        for (const CallRecord& r : bed.selectors(1, kKDeleteItem))
            if (r.r(3) != 0 && r.r(3) != 0xffffffffu && static_cast<int32_t>(r.r(3)) > 0) deleted.insert(r.r(3));
        EXPECT_EQ(deleted, c.deleted);
        uint32_t buffers_freed = 0;
        // A size of -1 marks a list buffer, while the table is freed with its real size. That is
        // how the two kinds of free are told apart here.
        for (const CallRecord& r : bed.selectors(1, kKFreeMem))
            if (r.r(4) == 0xffffffffu && r.r(3) != 0) ++buffers_freed;
        // A refused allocation 3 leaves 3 - 2 = 1 buffer, taking off the table and the refused
        // one. A refused request 2 leaves 2 buffers, because that list's buffer already exists.
        // Later failures leave all 3.
        const uint32_t buffers_made = c.fail_alloc ? c.fail_alloc - 2 : (c.fail_ioreq >= 1 && c.fail_ioreq <= 3 ? c.fail_ioreq : 3);
        EXPECT_EQ(buffers_freed, buffers_made);
        // The table goes back by its size: 8 bytes a list.
        std::vector<uint32_t> table_frees;
        for (const CallRecord& r : bed.selectors(1, kKFreeMem))
            if (r.r(4) != 0xffffffffu) table_frees.push_back(r.r(4));
        EXPECT_EQ(table_frees, std::vector<uint32_t>{24});
        fail_ioreq = 0;
        do_result = 0;
    }
}

TEST_F(GsLists, ReserveSendsBeforeTheLimitIsReached) {
    const uint32_t gs = make_record(2, 100);
    uint32_t sends = 0;
    bed.fake(0x11f000, [&](PPCContext* c) {
        ++sends;
        EXPECT_EQ(c->r[3], gs);
    });
    // Reserve sends through word 0. This fake does not move the write pointer, so each reserve
    // below is measured from the same place.
    g().poke32(gs + 0, 0x11f000);

    // The limit is 400 bytes past the start. 99 words end at 396 and fit, while 100 words end
    // exactly at 400 and trigger the send.
    call(kReserve, {gs, 99});
    EXPECT_EQ(sends, 0u) << "99 words stay below the limit";
    call(kReserve, {gs, 100});
    EXPECT_FALSE(last.exited) << "a whole list may be asked for";
    EXPECT_EQ(sends, 1u) << "exactly reaching the limit sends first";

    // Low-latency mode tests against the ring end instead.
    g().poke32(gs + 104, 0x10);
    // The ring end is put 200 bytes ahead, so 49 words stop at 196 and 50 words reach it. The
    // ordinary limit at 400 would let both through.
    g().poke32(gs + 12, g().peek32(gs + 8) + 4 * 50);
    call(kReserve, {gs, 49});
    EXPECT_EQ(sends, 1u);
    call(kReserve, {gs, 50});
    EXPECT_EQ(sends, 2u);

    // 101 words exceed a whole 100-word list, so no send could make room. Reserve prints the count
    // and ends the program.
    call(kReserve, {gs, 101});
    EXPECT_TRUE(last.exited);
    EXPECT_EQ(last.status, -1);
    EXPECT_NE(bed.printed().find("too many words 101"), std::string::npos) << bed.printed();
}

TEST_F(GsLists, NextListWrapsAndWaitsForTheListsEarlierSend) {
    const uint32_t gs = make_record(2, 100);
    const uint32_t table = g().peek32(gs + 32);
    check_io = 0;  // still in flight
    wait_io = 0xfffff0bbu;
    EXPECT_EQ(call(kNextList, {gs}), 0xfffff0bbu) << "WaitIO's result";
    EXPECT_EQ(g().peek32(gs + 28), 1u) << "the next list is current all the same";
    // Entry 1 begins at table + 8, which puts its request at +8 and its buffer at +12.
    EXPECT_EQ(g().peek32(gs + 8), g().peek32(table + 12));
    ASSERT_EQ(bed.selectors(1, kKWaitIO).size(), 1u);
    // The wait is on the request of the list being entered, not the one being left, because that
    // buffer is about to be written again.
    EXPECT_EQ(bed.selectors(1, kKWaitIO)[0].r(3), g().peek32(table + 8));
    check_io = 1;
    // wait_io still holds the failure code, so an answer of 0 shows that a finished request is not
    // waited on.
    EXPECT_EQ(call(kNextList, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 28), 0u) << "wraps";

    // With -1 at offset 72 the advance skips the check as well as the wait. A check answering 1
    // would suppress only the wait.
    g().poke32(gs + 72, 0xffffffffu);
    bed.clear_log();
    EXPECT_EQ(call(kNextList, {gs}), 0u);
    EXPECT_TRUE(bed.selectors(1, kKCheckIO).empty());
    EXPECT_TRUE(bed.selectors(1, kKWaitIO).empty());
}

TEST_F(GsLists, CloneHasItsOwnListsAndIsClosedAsAClone) {
    const uint32_t src = make_record(2, 100);
    g().poke32(src + 44, 0x20);
    g().poke32(src + 48, 0x6001);
    g().poke32(src + 52, 0x5001);
    g().poke32(src + 104, 0x08);
    bed.kernel(kKAllocMemMasked, [this](PPCContext* c) {
        EXPECT_EQ(c->r[4], 0x100u);
        // The alignment is passed as a mask: 31 asks for a 32-byte boundary, which the fake
        // provides.
        EXPECT_EQ(c->r[5], 31u);
        return allocate(c->r[3], 32);
    });
    // Only the source's own device item opens, so 0x4343 in the clone shows that the clone opened
    // what the source had at offset 60.
    bed.kernel(kKOpenItem, [](PPCContext* c) { return c->r[3] == kDevice ? 0x4343u : 0xffffffffu; });
    bed.log_rows();
    const uint32_t clone = call(kClone, {src});
    bed.log_rows(false);
    ASSERT_NE(clone, 0u);
    // The set-up and the lists are called from their own sites.
    ASSERT_EQ(bed.calls_to(kInit).size(), 1u);
    // Site words are 0x100000 below the routine addresses: 0x1ba00 falls within kClone, which
    // starts at 0x11b9c0.
    EXPECT_EQ(bed.calls_to(kInit)[0].lr, 0x1ba00u);
    ASSERT_EQ(bed.calls_to(kAllocLists).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAllocLists)[0].lr, 0x1ba80u);
    EXPECT_EQ(g().peek32(clone + 60), 0x4343u);
    // The flags are the source's 0x08 plus 0x80, a bit the source does not have.
    EXPECT_EQ(g().peek32(clone + 104), 0x88u);
    EXPECT_EQ(g().peek32(clone + 44), 0x20u);
    EXPECT_EQ(g().peek32(clone + 48), 0x6001u);
    EXPECT_EQ(g().peek32(clone + 52), 0x5001u);
    EXPECT_EQ(g().peek32(clone + 24), 2u);
    EXPECT_EQ(g().peek32(clone + 36), 100u);
    EXPECT_NE(g().peek32(clone + 32), g().peek32(src + 32)) << "a table of its own";

    bed.clear_log();
    EXPECT_EQ(call(kDelete, {clone}), 0u);
    // A clone closes just the item it opened. Closing the device stack or disabling profiling is
    // left to the deletion of the original record.
    ASSERT_EQ(bed.selectors(1, kKCloseItem).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kKCloseItem)[0].r(3), 0x4343u);
    EXPECT_TRUE(bed.selectors(1, kKCloseDeviceStack).empty());
    EXPECT_TRUE(bed.calls_to(kDisableProfiling).empty());

    // The record's lists go with it: every list buffer, the table and the
    // record are freed, every list request and the three command requests
    // deleted.
    const uint32_t table = g().peek32(src + 32);
    // The expected items are collected before the deletion, because releasing the lists clears the
    // record's table word. Two list requests and three command requests make five.
    const std::set<uint32_t> requests{g().peek32(table), g().peek32(table + 8), g().peek32(src + 64),
                                      g().peek32(src + 68), g().peek32(src + 76)};
    const std::set<uint32_t> blocks{g().peek32(table + 4), g().peek32(table + 12), table, src};
    bed.clear_log();
    EXPECT_EQ(call(kDelete, {src}), 0u);
    ASSERT_EQ(bed.selectors(1, kKCloseDeviceStack).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDisableProfiling).size(), 1u);
    std::set<uint32_t> deleted, freed;
    for (const CallRecord& r : bed.selectors(1, kKDeleteItem)) deleted.insert(r.r(3));
    for (const CallRecord& r : bed.selectors(1, kKFreeMem)) freed.insert(r.r(3));
    EXPECT_EQ(deleted, requests);
    EXPECT_EQ(freed, blocks);
    // The lists and the device are reached through the record's words, so freeing it earlier would
    // mean reading released memory.
    EXPECT_EQ(bed.selectors(1, kKFreeMem).back().r(3), src) << "the record goes last";

    bed.clear_log();
    // Deleting record 0 is a harmless success that makes no calls.
    EXPECT_EQ(call(kDelete, {0}), 0u);
    EXPECT_TRUE(bed.log().empty());
}

TEST_F(GsLists, FreeListsOnARecordWithoutListsOnlyResetsThem) {
    const uint32_t gs = call(kCreate, {});
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < 32; ++i) before.push_back(g().peek32(gs + 4 * i));
    bed.clear_log();
    EXPECT_EQ(call(kFreeLists, {gs}), 0u);
    EXPECT_TRUE(bed.log().empty());
    // A fresh record already holds the values that FreeLists resets to, so all 32 words compare
    // equal.
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(g().peek32(gs + 4 * i), before[i]) << "word " << i;
}

// A clone that cannot open the device, or cannot have lists of its own,
// is 0: its record is freed and an opened device item closed.
TEST_F(GsLists, AFailedCloneReleasesWhatItMade) {
    const uint32_t src = make_record(2, 100);
    uint32_t record = 0;
    bed.kernel(kKAllocMemMasked, [&](PPCContext* c) { return record = allocate(c->r[3], 32); });
    for (const bool open_fails : {true, false}) {
        SCOPED_TRACE(open_fails);
        bed.kernel(kKOpenItem, [open_fails](PPCContext*) { return open_fails ? 0xfffff00fu : 0x4343u; });
        // allocs + 1 is the clone's record and allocs + 2 its list table.
        fail_alloc = open_fails ? 0 : allocs + 2;  // after the record, its first list allocation
        bed.clear_log();
        EXPECT_EQ(call(kClone, {src}), 0u);
        const auto frees = bed.selectors(1, kKFreeMem);
        // A refused table leaves AllocLists nothing to release, so in both cases the clone's
        // record is the only block freed.
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].r(3), record);
        EXPECT_EQ(frees[0].pc, open_fails ? 0x1ba58u : 0x1ba98u) << "each release from its own site";
        const auto closes = bed.selectors(1, kKCloseItem);
        if (open_fails) {
            EXPECT_TRUE(closes.empty());
        } else {
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].r(3), 0x4343u);
            EXPECT_EQ(closes[0].pc, 0x1ba8cu);
        }
    }
    // Without a record there is nothing to set up or release: no further
    // call, and nothing written where a record at 0 would be.
    bed.kernel(kKAllocMemMasked, [](PPCContext*) { return 0u; });
    // The 512 bytes compared cover the 128 that a record at address 0 would occupy.
    const std::vector<uint8_t> low(g().mem(), g().mem() + 0x200);
    bed.clear_log();
    EXPECT_EQ(call(kClone, {src}), 0u);
    EXPECT_EQ(std::vector<uint8_t>(g().mem(), g().mem() + 0x200), low);
    ASSERT_EQ(bed.log().size(), 1u);
    EXPECT_EQ(bed.log()[0].ordinal, kKAllocMemMasked);
    bed.kernel(kKAllocMemMasked, [&](PPCContext* c) { return record = allocate(c->r[3], 32); });
    // Item 0 is an item like any other: the clone is made on it.
    bed.kernel(kKOpenItem, [](PPCContext*) { return 0u; });
    // Withdraws the refusal set in the loop so that the clone's own lists can be allocated.
    fail_alloc = 0;
    const uint32_t clone = call(kClone, {src});
    ASSERT_NE(clone, 0u);
    EXPECT_EQ(g().peek32(clone + 60), 0u);
    EXPECT_EQ(g().peek32(clone + 24), 2u) << "with lists of its own";
}

// A source without lists gives a clone without lists that still sends with
// the source's routine, not the routine a fresh record starts with.
TEST_F(GsLists, ACloneOfARecordWithoutListsTakesItsSendRoutine) {
    const uint32_t src = call(kCreate, {});
    ASSERT_NE(src, 0u);
    // The word is set by hand because Create leaves kBusted there. AllocLists normally stores
    // kSendList but does nothing for a count of 0, so the clone can only get this value from its
    // source.
    g().poke32(src + 0, kSendList);
    bed.kernel(kKAllocMemMasked, [this](PPCContext* c) { return allocate(c->r[3], 32); });
    bed.kernel(kKOpenItem, [](PPCContext*) { return 0x4343u; });
    const uint32_t clone = call(kClone, {src});
    ASSERT_NE(clone, 0u);
    EXPECT_EQ(g().peek32(clone + 0), kSendList);
    EXPECT_EQ(g().peek32(clone + 32), 0u) << "no list table";
}

// Each getter reads its own word of the record; the send routine of a
// record without lists answers -1.
TEST_F(GsLists, GettersReadTheirOwnWords) {
    constexpr uint32_t gs = 0x600000;
    // Each word carries its own offset, so a getter that reads the wrong word gives itself away.
    // kGetView at offset 56, for example, must answer 0xa0000038.
    for (uint32_t off = 0; off < 64; off += 4) g().poke32(gs + off, 0xa0000000u + off);
    const struct {
        uint32_t fn, offset;
    } getters[] = {{kGetView, 56}, {kGetDestBuffer, 52}, {kGetZBuffer, 48}, {kGetCmdListIndex, 28}};
    for (const auto& t : getters) {
        SCOPED_TRACE(t.offset);
        EXPECT_EQ(call(t.fn, {gs}), 0xa0000000u + t.offset);
    }
    EXPECT_EQ(call(kBusted, {gs}), 0xffffffffu);
}

}  // namespace

namespace {

using GsListSites = GsBed;

// Every call the record's routines make leaves its own call-site word (a
// routine's return address, a kernel call's site), on the failure paths as
// on the good ones.
TEST_F(GsListSites, EveryCallLeavesItsOwnSite) {
    constexpr uint32_t kKPrintf = 309;
    // Both helpers keep the calls in order, so one comparison with a V checks their number, order
    // and sites together.
    const auto lrs = [this](uint32_t addr) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.calls_to(addr)) out.push_back(c.lr);
        return out;
    };
    const auto pcs = [this](uint32_t ordinal) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.selectors(1, ordinal)) out.push_back(c.pc);
        return out;
    };
    using V = std::vector<uint32_t>;
    bed.log_rows();

    const uint32_t gs = call(kCreate, {});
    ASSERT_NE(gs, 0u);
    EXPECT_EQ(pcs(kKGetCacheInfo), V{0x1b460});
    EXPECT_EQ(lrs(kMemAllocAlign), V{0x1b478});
    EXPECT_EQ(lrs(kInit), V{0x1b490});
    // This site lies inside kInit, not kCreate: the clear values are set by the nested call.
    EXPECT_EQ(lrs(kSetClearValues), V{0x1b430});
    EXPECT_EQ(lrs(kOpenTEDevice), V{0x1b4ac});

    bed.clear_log();
    ASSERT_EQ(call(kAllocLists, {gs, 2, 100}), 0u);
    EXPECT_EQ(lrs(kMemAlloc), V{0x1b860});
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(lrs(kMemAllocAlign), (V{0x1b8c4, 0x1b8c4}));
    // The repeated sites are loops: one pass for each of the two lists, then one for each of the
    // three command requests.
    EXPECT_EQ(pcs(kKCreateIOReq), (V{0x1b8ec, 0x1b8ec, 0x1b934, 0x1b934, 0x1b934}));
    EXPECT_EQ(lrs(kSetTESpeed), V{0x1b984});
    EXPECT_EQ(lrs(kSetList), V{0x1b9b4});
    EXPECT_TRUE(lrs(kFreeLists).empty());

    check_io = 0;
    bed.clear_log();
    call(kNextList, {gs});
    EXPECT_EQ(lrs(kSetList), V{0x1b280});
    EXPECT_EQ(pcs(kKCheckIO), V{0x1b2b0});
    EXPECT_EQ(pcs(kKWaitIO), V{0x1b2c4});

    bed.fake(0x11f000);
    g().poke32(gs + 0, 0x11f000);
    bed.clear_log();
    // The advance above left a fresh, empty list current, so 100 words land exactly on its limit
    // and force the send.
    call(kReserve, {gs, 100});
    EXPECT_EQ(lrs(0x11f000), V{0x1b574});
    bed.clear_log();
    call(kReserve, {gs, 101});
    EXPECT_TRUE(last.exited);
    EXPECT_EQ(pcs(kKPrintf), V{0x1b520});
    EXPECT_EQ(pcs(kKExit), V{0x1b528});
    g().poke32(gs + 0, kSendList);

    // A refused speed releases the lists from its own site, and each
    // release in them from its own.
    const uint32_t other = call(kCreate, {});
    do_result = 0xfffff0aau;
    bed.clear_log();
    EXPECT_EQ(call(kAllocLists, {other, 2, 100}), 0xfffff0aau);
    EXPECT_EQ(lrs(kFreeLists), V{0x1b9a4});
    EXPECT_TRUE(lrs(kSetList).empty());
    // Two buffers go from one loop site and the table goes last, since its entries are what name
    // the buffers and list requests.
    EXPECT_EQ(pcs(kKFreeMem), (V{0x1b190, 0x1b190, 0x1b1e0}));
    EXPECT_EQ(pcs(kKDeleteItem), (V{0x1b1a0, 0x1b1a0, 0x1b1bc, 0x1b1c4, 0x1b1cc}));
    // make_record below expects AllocLists to succeed, which a refused speed would prevent.
    do_result = 0;

    // A device that does not open: the record goes back from its site.
    bed.fake(kOpenTEDevice, [](PPCContext* c) { c->r[3] = 0xfffff00du; });
    bed.clear_log();
    EXPECT_EQ(call(kCreate, {}), 0u);
    EXPECT_EQ(pcs(kKFreeMem), V{0x1b4bc});
    bed.fake(kOpenTEDevice, [](PPCContext* c) { c->r[3] = kDevice; });

    bed.clear_log();
    EXPECT_EQ(call(kDelete, {gs}), 0u);
    EXPECT_EQ(lrs(kFreeLists), V{0x1cb80});
    EXPECT_EQ(lrs(kDisableProfiling), V{0x1cbac});
    EXPECT_EQ(pcs(kKCloseDeviceStack), V{0x1cbb4});
    // The releases of the lists come earlier in the log, so the last free is the record's own.
    EXPECT_EQ(pcs(kKFreeMem).back(), 0x1cbc4u);

    // A clone: its allocation and opened item from their sites, and its
    // deletion closes the item from the clone's own.
    const uint32_t src = make_record(2, 100);
    bed.kernel(kKAllocMemMasked, [this](PPCContext* c) { return allocate(c->r[3], 32); });
    bed.kernel(kKOpenItem, [](PPCContext*) { return 0x4343u; });
    bed.clear_log();
    const uint32_t clone = call(kClone, {src});
    ASSERT_NE(clone, 0u);
    EXPECT_EQ(pcs(kKAllocMemMasked), V{0x1b9e4});
    EXPECT_EQ(pcs(kKOpenItem), V{0x1ba40});
    bed.clear_log();
    EXPECT_EQ(call(kDelete, {clone}), 0u);
    // The clone's close has its own site, apart from the original's device close at 0x1cbb4, yet
    // both deletions free the record at 0x1cbc4.
    EXPECT_EQ(pcs(kKCloseItem), V{0x1cb98});
    EXPECT_EQ(pcs(kKFreeMem).back(), 0x1cbc4u);
}

}  // namespace
