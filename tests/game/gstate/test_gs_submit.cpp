#include <map>
#include <set>

#include "tests/game/gstate/gs_fixture.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace gstest;

namespace {

using GsSubmit = GsBed;

TEST_F(GsSubmit, SendListClosesSendsAndMovesOn) {
    const uint32_t gs = make_record(2, 100);
    const uint32_t table = g().peek32(gs + 32);
    const uint32_t start = g().peek32(table + 4);

    EXPECT_EQ(call(kSendList, {gs}), 0u) << "an empty list";
    EXPECT_TRUE(io_calls.empty());
    EXPECT_EQ(g().peek32(start), 0u) << "no closing words";
    EXPECT_EQ(g().peek32(gs + 100), 0u);

    write_words(gs, 5);
    EXPECT_EQ(call(kSendList, {gs}), 0u);
    ASSERT_EQ(io_calls.size(), 1u);
    const IoCall& io = io_calls[0];
    EXPECT_EQ(io.ordinal, kKSendIO);
    EXPECT_EQ(io.request, g().peek32(table));
    EXPECT_EQ(io.command, 0xd0003u);
    EXPECT_EQ(io.buffer, start);
    EXPECT_EQ(io.length, 5u * 4 + 8);
    EXPECT_EQ(io.options, 0u);
    EXPECT_EQ(bed.selectors(1, 33).at(0).pc, 0x1c300u);  // the request record cleared first
    // Flags, offset, receive buffer and length and user data stay clear.
    ASSERT_EQ(io.info.size(), 9u);
    for (const uint32_t word : {1u, 3u, 6u, 7u, 8u}) EXPECT_EQ(io.info[word], 0u) << "IoInfo word " << word;
    ASSERT_EQ(io.sent.size(), 7u);
    EXPECT_EQ(io.sent[4], 0xA0000004u);
    EXPECT_EQ(io.sent[5], 0x10000014u);
    EXPECT_EQ(io.sent[6], 0x00000010u);
    EXPECT_EQ(g().peek32(gs + 100), 1u);
    EXPECT_EQ(g().peek32(gs + 28), 1u);
    EXPECT_EQ(call(kGetCount, {gs}), 1u);

    // A refused send returns its code and keeps the list and the count.
    send_result = 0xfffff0ccu;
    write_words(gs, 1);
    EXPECT_EQ(call(kSendList, {gs}), 0xfffff0ccu);
    EXPECT_EQ(g().peek32(gs + 28), 1u);
    EXPECT_EQ(g().peek32(gs + 100), 1u) << "only accepted sends are counted";
    EXPECT_EQ(g().peek32(gs + 8), g().peek32(table + 12) + 12) << "the closing words stay";
}

// A list whose closing words end past its spare room is reported, up to
// the cap; the last line says so. Closing words that end at the spare
// room's last byte are no overrun. The count is per process, so the sends
// run in a fresh one.
TEST_F(GsSubmit, OverrunLinesStopAtTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t gs = make_record(2, 100);
        testing::internal::CaptureStderr();
        write_words(gs, 100 + 61);  // closing words end at the spare room's end
        call(kSendList, {gs});
        CHECK_THAT(c, tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[gstate]").empty());
        testing::internal::CaptureStderr();
        for (int i = 0; i < 17; ++i) {
            write_words(gs, 100 + 62);  // closing words end 4 bytes past the spare room
            call(kSendList, {gs});
        }
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[gstate]");
        CHECK_THAT(c, lines.size() == 16u);
        CHECK_THAT(c, !lines.empty() && lines.back().find("256 bytes past the list's end (further reports suppressed)") !=
                                            std::string::npos);
    });
}

TEST_F(GsSubmit, OptionsAndTheFrameStartWait) {
    const uint32_t gs = make_record(2, 100);
    g().poke32(gs + 104, 0x02 | 0x04 | 0x08);
    write_words(gs, 1);
    call(kSendList, {gs});
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].options, 0x0bu);
    EXPECT_EQ(g().peek32(gs + 104), 0x08u);
    // The abort request stays and rides alone on the next list.
    write_words(gs, 1);
    call(kSendList, {gs});
    ASSERT_EQ(io_calls.size(), 2u);
    EXPECT_EQ(io_calls[1].options, 0x08u);

    // Begin-frame without a vid signal: no wait, the flag stays.
    g().poke32(gs + 104, 0x01);
    write_words(gs, 1);
    call(kSendList, {gs});
    EXPECT_TRUE(bed.selectors(1, kKWaitSignal).empty());
    EXPECT_EQ(g().peek32(gs + 104), 0x01u);

    // With a vid signal only the frame's first list waits, at the host's site.
    call(kSetVidSignal, {gs, 0x400});
    EXPECT_EQ(call(kGetVidSignal, {gs}), 0x400u);
    for (int i = 0; i < 2; ++i) {
        write_words(gs, 1);
        call(kSendList, {gs});
    }
    const auto waits = bed.selectors(1, kKWaitSignal);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].pc, 0x1c59cu);
    EXPECT_EQ(waits[0].r(3), 0x400u);
    EXPECT_EQ(g().peek32(gs + 104), 0u);
}

TEST_F(GsSubmit, ProfilingHookAndCount) {
    const uint32_t gs = make_record(2, 100);
    std::vector<int32_t> events;
    std::vector<uint32_t> counts;  // the count as each hook saw it
    // The semaphore's holds: the hooks run with it released.
    int held = 0;
    bed.fake(0x11f100, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], gs);
        EXPECT_EQ(held, 0) << "hook event " << static_cast<int32_t>(c->r[4]) << " under the semaphore";
        events.push_back(static_cast<int32_t>(c->r[4]));
        counts.push_back(g().peek32(gs + 112));
    });
    g().poke32(gs + 124, 0x11f100);
    g().poke32(gs + 108, 0x6001);  // semaphore
    g().poke32(gs + 44, 0x400);
    g().poke32(gs + 104, 0x01);
    bed.kernel(160, [&](PPCContext* c) {
        if (c->r[3] == 0x6001) ++held;
        return 0u;
    });
    bed.kernel(161, [&](PPCContext* c) {
        if (c->r[3] == 0x6001) --held;
        return 0u;
    });
    for (int i = 0; i < 3; ++i) {
        write_words(gs, 1);
        call(kSendList, {gs});
        EXPECT_EQ(held, 0) << "send " << i << " keeps the semaphore";
    }
    EXPECT_EQ((std::vector<int32_t>{2, -2, 1}), events) << "event 1 only when the count becomes 1";
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 1}), counts);
    EXPECT_EQ(g().peek32(gs + 112), 3u);
    // The count is taken under the semaphore, locked for writing.
    const auto locks = bed.selectors(1, 160);
    ASSERT_EQ(locks.size(), 3u);
    for (const CallRecord& l : locks) {
        EXPECT_EQ(l.r(3), 0x6001u);
        EXPECT_EQ(l.r(4), 1u);
        EXPECT_EQ(l.pc, 0x1c620u);
    }

    // A hook word of 0 is never called, around the frame-start wait or for
    // event 1.
    g().poke32(gs + 124, 0);
    g().poke32(gs + 112, 0);
    g().poke32(gs + 104, 0x01);
    events.clear();
    bed.clear_log();
    write_words(gs, 1);
    EXPECT_EQ(unresolved_calls([&] { call(kSendList, {gs}); }), std::vector<uint32_t>{});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(g().peek32(gs + 112), 1u);
    EXPECT_EQ(bed.selectors(1, kKWaitSignal).size(), 1u) << "the frame start still waits";
}

TEST_F(GsSubmit, SendLastListWaitIOAndDispatchIO) {
    const uint32_t gs = make_record(3, 100);
    const uint32_t table = g().peek32(gs + 32);
    write_words(gs, 2);
    EXPECT_EQ(call(kSendLastList, {gs}), 0u);
    ASSERT_EQ(io_calls.size(), 1u) << "normal mode: exactly GS_SendList";

    // A send routine of GS_NextList drops the list unsent.
    g().poke32(gs + 0, kNextList);
    write_words(gs, 2);
    io_calls.clear();
    EXPECT_EQ(call(kSendLastList, {gs}), 0u);
    EXPECT_TRUE(io_calls.empty());
    EXPECT_EQ(g().peek32(gs + 28), 2u);

    // GS_WaitIO stops at the first failure.
    int waits = 0;
    bed.kernel(kKWaitIO, [&](PPCContext* c) { return ++waits == 2 ? 0xfffff0ddu : (c->r[3] ? 0u : 1u); });
    EXPECT_EQ(call(kWaitIO, {gs}), 0xfffff0ddu);
    EXPECT_EQ(waits, 2);
    const uint32_t bare = call(kCreate, {});
    waits = 0;
    EXPECT_EQ(call(kWaitIO, {bare}), 0u);
    EXPECT_EQ(waits, 0) << "no lists, no waits";

    // DispatchIO waits only for a request still in flight.
    waits = 0;
    const uint32_t info = 0x9000;
    g().poke32(info, 0xd0007);
    check_io = 1;
    send_result = 7;
    EXPECT_EQ(call(kDispatchIO, {g().peek32(table), info}), 7u);
    EXPECT_EQ(waits, 0);
    check_io = 0;
    EXPECT_EQ(call(kDispatchIO, {g().peek32(table), info}), 7u);
    EXPECT_EQ(waits, 1);

    bed.clear_log();
    const uint32_t made = call(kCreatIoReq, {gs});
    EXPECT_EQ(made, 0x3000u + ioreqs_made);
    ASSERT_EQ(bed.selectors(1, kKCreateIOReq).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kKCreateIOReq)[0].r(3), 0u);
    EXPECT_EQ(bed.selectors(1, kKCreateIOReq)[0].r(4), 0u);
    EXPECT_EQ(bed.selectors(1, kKCreateIOReq)[0].r(5), kDevice);
    EXPECT_EQ(bed.selectors(1, kKCreateIOReq)[0].r(6), 0u);
}

// The device commands: request, IoInfo words, send path, and the field
// recorded only when the device accepts.
TEST_F(GsSubmit, DeviceCommands) {
    struct Case {
        const char* name;
        uint32_t fn, arg, io_field, ordinal, command, options, offset, buffer_off, length, record_field;
    };
    const uint32_t none = 0xffffffffu;
    const Case cases[] = {
        {"SetView", kSetView, 0x5101, 68, kKSendIO, 0xd0004, 0, 0x5101, none, 0, 56},
        {"SetDestBuffer", kSetDestBuffer, 0x5102, 64, kKSendIO, 0xd0006, 0, 0x5102, 80, 16, 52},
        {"SetZBuffer", kSetZBuffer, 0x5103, 64, kKSendIO, 0xd0005, 0, 0x5103, 96, 4, 48},
        {"EndFrame", kEndFrame, 0, 68, kKSendIO, 0xd0007, 0, 0, none, 0, none},
        {"SetTESpeed", kSetTESpeed, 3, 76, kKDoIO, 0xd0009, 3, 0, none, 0, 72},
    };
    const uint32_t gs = make_record(1, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> before;
        for (uint32_t i = 0; i < 32; ++i) before.push_back(g().peek32(gs + 4 * i));
        for (uint32_t accepted : {0u, 1u}) {
            io_calls.clear();
            send_result = do_result = accepted ? 0u : 0xfffff0eeu;
            // The IoInfo is built over old stack bytes.
            for (uint32_t a = bed.ctx()->r[1] - 256; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0x5a5a5a5au);
            EXPECT_EQ(call(c.fn, {gs, c.arg}), send_result);
            ASSERT_EQ(io_calls.size(), 1u);
            const IoCall& io = io_calls[0];
            for (uint32_t w : {1u, 6u, 7u, 8u}) EXPECT_EQ(io.info[w], 0u) << "IoInfo word " << w;
            EXPECT_EQ(io.ordinal, c.ordinal);
            EXPECT_EQ(io.request, g().peek32(gs + c.io_field));
            EXPECT_EQ(io.command, c.command);
            EXPECT_EQ(io.options, c.options);
            EXPECT_EQ(io.offset, c.offset);
            EXPECT_EQ(io.buffer, c.buffer_off == none ? 0u : gs + c.buffer_off);
            EXPECT_EQ(io.length, c.length);
            for (uint32_t i = 0; i < 32; ++i) {
                const bool recorded = accepted && 4 * i == c.record_field;
                EXPECT_EQ(g().peek32(gs + 4 * i), recorded ? c.arg : before[i]) << "word " << i;
            }
        }
        g().poke32(gs + 72, 0);
    }
}

TEST_F(GsSubmit, ClearValuesReachTheDeviceWithTheNextBuffers) {
    const uint32_t gs = make_record(1, 100);
    for (int i = 1; i <= 6; ++i) bed.ctx()->f[i] = static_cast<float>(i);
    g().poke32(gs + 100, 7);
    EXPECT_EQ(call(kSetClearValues, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 100), 7u) << "five values: the send count after them stays";
    call(kSetDestBuffer, {gs, 0x5102});
    call(kSetZBuffer, {gs, 0x5103});
    ASSERT_EQ(io_calls.size(), 2u);
    ASSERT_EQ(io_calls[0].sent.size(), 4u);
    EXPECT_EQ(io_calls[0].sent[3], 0x40800000u) << "4.0f";
    ASSERT_EQ(io_calls[1].sent.size(), 1u);
    EXPECT_EQ(io_calls[1].sent[0], 0x40a00000u) << "5.0f";
}

TEST_F(GsSubmit, FlagRoutinesTakeTheLowByte) {
    const uint32_t gs = make_record(1, 100);
    EXPECT_EQ(call(kClearFBZ, {gs, 0x100, 0x100}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0u);
    EXPECT_EQ(call(kClearFBZ, {gs, 1, 0}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x02u);
    EXPECT_EQ(call(kClearFBZ, {gs, 0, 1}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x06u);
    EXPECT_EQ(call(kSetAbortVblank, {gs, 1}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x0eu);
    EXPECT_EQ(call(kSetAbortVblank, {gs, 0x100}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x06u);
    // Each sets or clears its own bit alone.
    g().poke32(gs + 104, 0x01);
    call(kSetAbortVblank, {gs, 1});
    EXPECT_EQ(g().peek32(gs + 104), 0x09u);
    call(kClearFBZ, {gs, 1, 1});
    EXPECT_EQ(g().peek32(gs + 104), 0x0fu);
    g().poke32(gs + 104, 0x06);
    EXPECT_EQ(call(kBeginFrame, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x07u);
    EXPECT_EQ(call(kUnBeginFrame, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x06u);
    EXPECT_EQ(call(kSetDestBufferItem, {gs, 0x7777}), 0x3002u);
    EXPECT_EQ(g().peek32(gs + 64), 0x7777u);
    EXPECT_TRUE(bed.selectors(1, kKDeleteItem).empty()) << "the old request stays alive";
}

TEST_F(GsSubmit, SingleStep) {
    const uint32_t gs = make_record(1, 100);
    // Already at speed -1: only the step.
    g().poke32(gs + 72, 0xffffffffu);
    EXPECT_EQ(call(kSingleStep, {gs}), 0u);
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].command, 0xd0008u);
    // The step carries nothing but its command, on the control request.
    EXPECT_EQ(io_calls[0].ordinal, kKDoIO);
    EXPECT_EQ(io_calls[0].request, g().peek32(gs + 76));
    EXPECT_EQ(io_calls[0].options, 0u);
    EXPECT_EQ(io_calls[0].offset, 0u);
    EXPECT_EQ(io_calls[0].buffer, 0u);
    EXPECT_EQ(io_calls[0].length, 0u);
    // A refused speed change sends no step and keeps the speed.
    g().poke32(gs + 72, 0);
    io_calls.clear();
    do_result = 0xfffff0ffu;
    EXPECT_EQ(call(kSingleStep, {gs}), 0xfffff0ffu);
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].command, 0xd0009u);
    EXPECT_EQ(io_calls[0].options, 0xffffffffu);
    EXPECT_EQ(g().peek32(gs + 72), 0u);
    // An accepted speed change is followed by the step.
    io_calls.clear();
    do_result = 0;
    EXPECT_EQ(call(kSingleStep, {gs}), 0u);
    ASSERT_EQ(io_calls.size(), 2u);
    EXPECT_EQ(io_calls[0].command, 0xd0009u);
    EXPECT_EQ(io_calls[1].command, 0xd0008u);
}

}  // namespace

namespace {

// The call-site words of the sends and device commands: each call's
// return address or kernel site, by callee, over a send with profiling and
// the frame-start wait, the last-list forms, the waits, a dispatch of a
// request in flight, a new request, every device command and a single step.
TEST_F(GsSubmit, EachCallLeavesItsOwnSite) {
    const uint32_t gs = make_record(2, 100);
    bed.fake(0x11f100);
    g().poke32(gs + 124, 0x11f100);
    g().poke32(gs + 108, 0x6001);
    g().poke32(gs + 44, 0x400);
    g().poke32(gs + 104, 0x01);
    bed.kernel(160, [](PPCContext*) { return 0u; });
    bed.kernel(161, [](PPCContext*) { return 0u; });
    bed.log_rows();
    std::map<uint32_t, std::set<uint32_t>> by_callee;
    const auto collect = [&](uint32_t fn) {
        bed.add_call_sites(by_callee, [fn](const CallRecord& c) { return c.addr != fn; });
        bed.clear_log();
    };
    bed.clear_log();
    write_words(gs, 1);
    call(kSendList, {gs});
    collect(kSendList);
    write_words(gs, 1);
    call(kSendLastList, {gs});
    collect(kSendLastList);
    g().poke32(gs + 0, kNextList);
    call(kSendLastList, {gs});
    collect(kSendLastList);
    g().poke32(gs + 0, kSendList);
    call(kWaitIO, {gs});
    collect(kWaitIO);
    check_io = 0;
    call(kDispatchIO, {g().peek32(g().peek32(gs + 32)), 0x9000});
    collect(kDispatchIO);
    check_io = 1;
    call(kCreatIoReq, {gs});
    collect(kCreatIoReq);
    for (const uint32_t fn : {kSetView, kSetDestBuffer, kSetZBuffer, kEndFrame, kSetTESpeed}) {
        call(fn, {gs, 0x5101});
        collect(fn);
    }
    g().poke32(gs + 72, 0);
    call(kSingleStep, {gs});
    collect(kSingleStep);
    // By callee (kernel calls by ordinal): CheckIO, the IoInfo clears,
    // WaitIO, DoIO, SendIO, the semaphore, the frame-start wait, the new
    // request, the list moves, the dispatch of each command, the speed
    // change, the send and the profiling hook (events 2, -2 and 1).
    const std::map<uint32_t, std::set<uint32_t>> want = {
        {kKCheckIO, {0x1b2b0, 0x1b5b8}},
        {33, {0x1b614, 0x1b694, 0x1b75c, 0x1b7d0, 0x1bae8, 0x1bb38, 0x1c300}},
        {kKWaitIO, {0x1b5c8, 0x1bbd0}},
        {kKDoIO, {0x1b7f4, 0x1bb0c}},
        {kKSendIO, {0x1b5d4, 0x1c670}},
        {160, {0x1c620}},
        {161, {0x1c638}},
        {kKWaitSignal, {0x1c59c}},
        {kKCreateIOReq, {0x1b71c}},
        {kSetList, {0x1b280}},
        {kNextList, {0x1c6a0, 0x1c6e8}},
        {kDispatchIO, {0x1b63c, 0x1b6bc, 0x1b784, 0x1bb60}},
        {kSetTESpeed, {0x1bad8}},
        {kSendList, {0x1c708}},
        {0x11f100, {0x1c58c, 0x1c5b4, 0x1c654}},
    };
    EXPECT_EQ(by_callee, want);
}

}  // namespace
