// GS_SendIO on an armed ring without waiting: a start the engine takes
// counts as one more send (what GS_GetSendCount reports) and leaves the ring
// running; a start the device refuses returns its result and counts
// nothing.
#include <cstdio>
#include <string>

#include "tests/game/gstate/gs_fixture.h"

using namespace gstest;

namespace {

class GsRingStart : public GsBed {};

TEST_F(GsRingStart, ATakenStartCountsOneSendARefusedOneNone) {
    const struct {
        const char* what;
        uint32_t send_result;
        uint32_t want_result, want_count, want_flags;
    } cases[] = {
        {"taken", 0, 0, 8, 0x50},
        {"refused", 0xFFFFFFF2u, 0xFFFFFFF2u, 7, 0x30},
    };
    g().poke_string(0x11cd60, "send failed\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t gs = make_record(3, 4000);
        g().poke32(gs + 28, 2);      // the ring is the last list
        g().poke32(gs + 100, 7);     // sends so far
        g().poke32(gs + 104, 0x30);  // low latency, start pending
        check_io = 1;
        send_result = c.send_result;
        // The IO info is built on the stack: stale stack bytes must not
        // reach the fields the start leaves unset.
        const uint32_t sp = bed.ctx()->r[1];
        for (uint32_t a = sp - 1024; a < sp; ++a) g().poke8(a, 0xA5);
        EXPECT_EQ(call(kGsSendIO, {gs, 0, 64}), c.want_result);
        ASSERT_EQ(io_calls.size(), 1u);
        EXPECT_EQ(io_calls[0].command, 0xd0003u) << "execute the list";
        for (uint32_t word : {1u, 3u, 6u, 7u, 8u}) EXPECT_EQ(io_calls[0].info[word], 0u) << "IO info word " << word;
        const uint32_t table = g().peek32(gs + 32);
        EXPECT_EQ(io_calls[0].request, g().peek32(table + 16)) << "the last list's request";
        EXPECT_EQ(io_calls[0].buffer, g().peek32(table + 20));
        EXPECT_EQ(io_calls[0].length, 64u);
        EXPECT_EQ(g().peek32(gs + 104) & 0x70u, c.want_flags);
        EXPECT_EQ(call(kGetCount, {gs}), c.want_count);
        EXPECT_EQ(bed.printed(), c.send_result ? "send failed\n" : "");
        bed.clear_printed();
    }
}

// Outside low-latency mode there is no ring to start: a message naming the
// CPU and the record, -1, and no IO, count or flag change.
TEST_F(GsRingStart, OutsideLowLatencyNothingIsSent) {
    g().poke_string(0x11cd1b, "not low latency %d %x\n");
    bed.kernel(105, [](PPCContext*) { return 0u; });  // not the master CPU
    const uint32_t gs = make_record(3, 4000);
    g().poke32(gs + 100, 7);
    const uint32_t flags = g().peek32(gs + 104);
    EXPECT_EQ(call(kGsSendIO, {gs, 0, 64}), 0xFFFFFFFFu);
    EXPECT_TRUE(io_calls.empty());
    EXPECT_EQ(g().peek32(gs + 104), flags);
    EXPECT_EQ(call(kGetCount, {gs}), 7u);
    char want[64];
    std::snprintf(want, sizeof want, "not low latency 1 %x\n", gs);
    EXPECT_EQ(bed.printed(), want);
}

// A start while the list's last IO is still busy waits for that IO first,
// between profiling events 3 and -3; an idle one is not waited for.
TEST_F(GsRingStart, ABusyListIsWaitedForBeforeTheStart) {
    std::vector<std::string> order;
    bed.fake(0x11f100, [&](PPCContext* c) { order.push_back("hook " + std::to_string(static_cast<int32_t>(c->r[4]))); });
    bed.kernel(kKWaitIO, [&](PPCContext* c) {
        order.push_back("wait " + std::to_string(c->r[3]));
        return 0u;
    });
    bed.kernel(kKSendIO, [&](PPCContext* c) {
        order.push_back("send");
        return io_call(kKSendIO, c, 0);
    });
    for (uint32_t busy : {1u, 0u}) {
        SCOPED_TRACE(busy);
        order.clear();
        const uint32_t gs = make_record(3, 4000);
        g().poke32(gs + 124, 0x11f100);
        g().poke32(gs + 104, 0x30);
        check_io = busy ? 0 : 1;
        const uint32_t request = g().peek32(g().peek32(gs + 32) + 8 * g().peek32(gs + 28));
        EXPECT_EQ(call(kGsSendIO, {gs, 0, 64}), 0u);
        const std::vector<std::string> waited{"hook 3", "wait " + std::to_string(request), "hook -3", "send"};
        EXPECT_EQ(order, busy ? waited : std::vector<std::string>{"send"});
    }
}

// The start is a frame's first list: with a vid signal it waits for the
// frame start at its own site first.
TEST_F(GsRingStart, AFramesFirstStartWaitsForTheVidSignal) {
    const uint32_t gs = make_record(3, 4000);
    g().poke32(gs + 44, 0x400);  // vid signal
    g().poke32(gs + 104, 0x31);  // low latency, start pending, begin frame
    EXPECT_EQ(call(kGsSendIO, {gs, 0, 64}), 0u);
    const auto waits = bed.selectors(1, kKWaitSignal);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].pc, 0x1c128u);
    EXPECT_EQ(waits[0].r(3), 0x400u);
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].options, 0x10u);
    EXPECT_EQ(g().peek32(gs + 104) & 0x71u, 0x50u) << "running, the frame begun";
}

}  // namespace
