// Timer and MP requests, MP dispatch, WaitTime and SampleSystemTimeTV, with
// the device calls scripted and the kernel's tick conversion real.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/sched/guest_kernel.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kCreateTimer = 0x1739a0, kCreateMP = 0x1737b8, kDeleteTimer = 0x173c28, kDeleteMP = 0x173bb4,
                   kDispatch = 0x173c9c, kWaitTime = 0x174050, kSample = 0x173fa4, kQuery = 0x173478;
constexpr uint32_t kList = 0x520000, kNode = 0x520100, kRecord = 0x530000, kDevice = 0x531000;

struct Seen {
    std::vector<uint32_t> info;
    std::vector<uint32_t> send;
};

std::vector<uint32_t> words_at(PPCContext* c, uint32_t at, uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(rd32(c, at + 4 * i));
    return v;
}

}  // namespace

TEST(IoRequests, DispatchMPFuncBuildsItsCommand) {
    TranslatedBed bed;
    Seen seen;
    bed.kernel(142, [&](PPCContext* c) {  // SendIO
        seen.info = words_at(c, c->r[4], 9);
        seen.send = words_at(c, seen.info[4], 5);
        // The MP device runs the function on the spot and stores its r3.
        if (seen.info[6] != 0) wr32(c, seen.info[6], 0x600D);
        return 0u;
    });
    PPCContext* c = bed.ctx();
    const uint32_t regs[6] = {0x3333, 0x10A8D8, 0x77, 0x2f0000, 0x4000, 0x540000};
    for (int i = 0; i < 6; ++i) c->r[3 + i] = regs[i];
    // The block's last word is zeroed, whatever the stack held there.
    for (uint32_t a = c->r[1] - 128; a < c->r[1]; a += 4) bed.guest().poke32(a, 0xAAAAAAAAu);
    // ...and nothing past the block: the frame's word behind it stays.
    const uint32_t behind_block = c->r[1] - 88 + 44 + 20;
    bed.run(kDispatch);
    EXPECT_EQ(bed.guest().peek32(behind_block), 0xAAAAAAAAu);
    EXPECT_EQ(c->r[3], 0u);
    ASSERT_EQ(seen.info.size(), 9u);
    EXPECT_EQ(seen.info[0], 0x1060003u);
    EXPECT_EQ(seen.info[5], 20u);
    EXPECT_EQ(seen.info[6], 0x540000u);
    EXPECT_EQ(seen.info[7], 4u);
    EXPECT_EQ(seen.send, (std::vector<uint32_t>{0x10A8D8, 0x77, 0x2f0000, 0x4000, 0}));
    EXPECT_EQ(bed.guest().peek32(0x540000), 0x600Du);
    EXPECT_EQ(bed.selectors(1, 142).at(0).r(3), 0x3333u);
    EXPECT_EQ(bed.selectors(1, 142).at(0).pc, 0x73d24u) << "the site the MP device runs the dispatch from";
}

TEST(IoRequests, WaitTimeSendsADelayInMicroseconds) {
    TranslatedBed bed;
    Seen seen;
    bed.kernel(132, [&](PPCContext* c) {  // DoIO
        seen.info = words_at(c, c->r[4], 9);
        seen.send = words_at(c, seen.info[4], 2);
        return 0u;
    });
    bed.ctx()->r[3] = 0x4444;
    bed.ctx()->r[4] = 2;
    bed.ctx()->r[5] = 1500000;
    // The records live in WaitTime's own frame: the caller's frame above r1
    // (past its LR save word) keeps its words.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp + 8; a < sp + 64; a += 4) bed.guest().poke32(a, 0x5A5A5A5Au);
    const RunResult r = bed.run(kWaitTime);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[1], sp);
    for (uint32_t a = sp + 8; a < sp + 64; a += 4) EXPECT_EQ(bed.guest().peek32(a), 0x5A5A5A5Au) << std::hex << a;
    EXPECT_EQ(seen.info[0], 0x4000Au);
    EXPECT_EQ(seen.info[5], 8u);
    EXPECT_EQ(seen.info[6], 0u);
    EXPECT_EQ(seen.send, (std::vector<uint32_t>{2, 1500000}));
    EXPECT_EQ(bed.selectors(1, 132).at(0).r(3), 0x4444u) << "on the caller's request";
}

TEST(IoRequests, SampleSystemTimeConvertsTicks) {
    TranslatedBed bed;
    // The kernel's own conversion, on this guest's memory.
    bed.kernel(27, [](PPCContext* c) {
        m2k_time_convert(c, c->r[3], c->r[4]);
        return 0u;
    });
    struct Case {
        uint32_t ticks, seconds, micros;
    } cases[] = {{8333332, 0, 999999}, {8333333, 1, 0}};
    for (const Case& k : cases) {
        bed.kernel(21, [&](PPCContext* c) {  // SampleSystemTimeTT
            wr32(c, c->r[3], 0);
            wr32(c, c->r[3] + 4, k.ticks);
            return 0u;
        });
        bed.ctx()->r[3] = 0x550000;
        const RunResult r = bed.run(kSample);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.guest().peek32(0x550000), k.seconds);
        EXPECT_EQ(bed.guest().peek32(0x550004), k.micros);
    }
}

TEST(IoRequests, CreateAndDeleteThroughTheDeviceList) {
    TranslatedBed bed;
    // The device query leaves a one-node list (or an empty one).
    bool empty = false;
    std::vector<uint32_t> args;  // the query's r4..r10, then its first stack words
    uint32_t query_cr = 0, query_r11 = 0;
    bed.fake(kQuery, [&](PPCContext* c) {
        query_cr = c->cr;
        query_r11 = c->r[11];
        args = words_at(c, c->r[1] + 8, 8);
        args.insert(args.begin(), c->r + 4, c->r + 11);
        wr32(c, c->r[3], kList);
        wr32(c, kList + 4, empty ? kList + 8 : kNode);
        c->r[3] = 0;
    });
    bed.kernel(69, [](PPCContext* c) { return c->r[3] == kNode ? 0x2000u : 0xFFFFFFFFu; });  // OpenDeviceStack
    bool refuse_request = false;
    bed.kernel(170, [&](PPCContext* c) {  // CreateIOReq
        return refuse_request ? 0xE0000001u : c->r[5] == 0x2000u ? 0x5005u : 0u;
    });
    bool live = true;
    bed.kernel(29, [&](PPCContext* c) { return live && c->r[3] == 0x5005u ? kRecord : 0u; });  // CheckItem
    bed.kernel(164, [&](PPCContext*) {                                                          // DeleteItem
        live = false;
        return 0u;
    });
    bed.kernel(68, [](PPCContext*) { return 0u; });
    bed.kernel(70, [](PPCContext*) { return 0u; });
    bed.guest().poke32(kRecord + 36, kDevice);
    bed.guest().poke32(kDevice + 24, 0x2000);

    // The query gets its own operator (0) whatever the caller left in r5,
    // and no float arguments whatever the caller left in CR bit 6.
    bed.ctx()->r[5] = 6;
    bed.ctx()->cr = 0x02000000u;
    // The 0 behind the stack words is written, whatever the stack held.
    for (uint32_t a = bed.ctx()->r[1] - 128; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xAAAAAAAAu);
    bed.ctx()->r[11] = 0x1111;
    EXPECT_TRUE(bed.run(kCreateTimer).abi_kept) << "its frame taken down as it was built";
    EXPECT_EQ(query_r11, 0x1111u) << "r4-r10 carry the query's words, r11 nothing";
    EXPECT_EQ(bed.ctx()->r[3], 0x5005u);
    EXPECT_EQ(query_cr & 0x02000000u, 0u);
    EXPECT_EQ(bed.ctx()->cr & 0x02000000u, 0u);
    // One item naming the ten timer commands, the last seven on the stack
    // and a 0 behind them.
    EXPECT_EQ(args, (std::vector<uint32_t>{0x173ae4, 0, 1, 10, 0x40003, 0x40004, 0x40005, 0x40006, 0x40007,
                                           0x40008, 0x40009, 0x4000a, 0x4000b, 0x4000c, 0}));
    EXPECT_EQ(bed.selectors(1, 68).size(), 1u);  // the list is deleted

    bed.ctx()->r[3] = 0x5005;
    EXPECT_TRUE(bed.run(kDeleteTimer).abi_kept) << "its frame taken down as it was built";
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.selectors(1, 164).at(0).r(3), 0x5005u) << "the item is deleted, not its record";
    const auto checks = bed.selectors(1, 29);  // CheckItem(item, folio 1, type 14)
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().r(3), 0x5005u);
    EXPECT_EQ(checks.back().r(4), 1u);
    EXPECT_EQ(checks.back().r(5), 14u);
    EXPECT_EQ(bed.selectors(1, 70).at(0).r(3), 0x2000u);
    bed.ctx()->r[3] = 0x5005;
    EXPECT_TRUE(bed.run(kDeleteMP).abi_kept) << "its frame taken down as it was built";
    EXPECT_EQ(bed.ctx()->r[3], 0xD57B9001u);

    bed.clear_log();
    bed.ctx()->r[3] = 0x100;  // only the low byte counts: one query item
    bed.ctx()->cr = 0x02000000u;
    bed.run(kCreateMP);
    EXPECT_EQ(bed.ctx()->r[3], 0x5005u);
    EXPECT_EQ(query_cr & 0x02000000u, 0u) << "no float arguments for the MP query either";
    args.resize(6);
    EXPECT_EQ(args, (std::vector<uint32_t>{0x173908, 0, 1, 1, 0x1060003, 0}));
    // A nonzero low byte: a second item, its words after the register ones
    // (the last one zeroed, whatever the stack held there).
    for (uint32_t a = bed.ctx()->r[1] - 128; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xAAAAAAAAu);
    bed.ctx()->r[3] = 0x1;
    bed.run(kCreateMP);
    EXPECT_EQ(bed.ctx()->r[3], 0x5005u);
    args.resize(11);
    EXPECT_EQ(args, (std::vector<uint32_t>{0x173908, 0, 1, 1, 0x1060003, 0x17390d, 0, 2, 1, 0x173918, 0}));

    // A request the device refuses closes the device stack it opened.
    refuse_request = true;
    bed.clear_log();
    bed.run(kCreateTimer);
    EXPECT_EQ(bed.ctx()->r[3], 0xE0000001u);
    ASSERT_EQ(bed.selectors(1, 70).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 70)[0].r(3), 0x2000u);
    refuse_request = false;

    // An empty list: no device, and the list is deleted all the same.
    empty = true;
    bed.clear_log();
    bed.run(kCreateTimer);
    EXPECT_EQ(bed.ctx()->r[3], 0xD57B9019u);
    ASSERT_EQ(bed.selectors(1, 68).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 68)[0].r(3), kList);
    EXPECT_TRUE(bed.selectors(1, 69).empty());
}
