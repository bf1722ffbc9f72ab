#include "tests/game/gstate/gs_fixture.h"

#include <map>

using namespace gstest;

namespace {

class GsRing : public GsBed {
protected:
    void SetUp() override {
        GsBed::SetUp();
        // The engine answers as the host's device model: from r30 at the
        // ring start's first poll, from r27 later, from the record's limit
        // in GS_WaitTEPass.
        bed.kernel(kKGetTEReadPointer, [this](PPCContext* c) {
            if (c->pc == 0x1c234) return c->r[30] & 0x3fffffffu;
            if (c->pc == 0x1c254) return c->r[27];
            if (c->pc == 0x1b2fc) return g().peek32(c->r[3] + 4) & 0x3fffffffu;
            return 0u;
        });
        bed.kernel(kKSetTEWritePointer, [this](PPCContext* c) {
            write_pointers.push_back(c->r[3]);
            return 0u;
        });
        bed.kernel(51, [](PPCContext*) { return 0u; });   // FlushDCache
        bed.kernel(136, [](PPCContext*) { return 0u; });  // FlushDCacheAll
        bed.kernel(105, [](PPCContext*) { return 1u; });  // IsMasterCPU
    }
    std::vector<uint32_t> write_pointers;
};

TEST_F(GsRing, LowLatencyArmsTheRing) {
    const uint32_t gs = make_record(3, 40000);
    const uint32_t w = g().peek32(gs + 8);
    g().poke32(gs + 104, 0x40);  // a running flag left over: the new ring is not running
    EXPECT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    EXPECT_EQ(g().peek32(gs + 20), 32768u);
    EXPECT_EQ(g().peek32(gs + 4), w + 40992u);
    EXPECT_EQ(g().peek32(gs + 12), w + 160000u);
    EXPECT_EQ(g().peek32(gs + 104), 0x30u);
    EXPECT_EQ(call(kIsLowLatency, {gs}), 1u);
    // Again: nothing changes.
    EXPECT_EQ(call(kLowLatency, {gs, 0, 100}), 0u);
    EXPECT_EQ(g().peek32(gs + 20), 32768u);

    // A chunk too large for the ring: refused, normal mode kept with the list's own limit.
    const uint32_t other = make_record(1, 1000);
    g().poke_string(0x11cd7d, "ring too small %d %x\n");
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < 32; ++i) before.push_back(g().peek32(other + 4 * i));
    EXPECT_EQ(call(kLowLatency, {other, 1, 1000}), 0xffffffffu);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(g().peek32(other + 4 * i), before[i]) << "word " << i;
    EXPECT_NE(bed.printed().find("ring too small 0"), std::string::npos) << bed.printed();

    // The chunk, the 8192-byte cache and 32 bytes may fill the ring exactly.
    for (const auto& [chunk, want] : {std::pair{37944u, 0u}, std::pair{37945u, 0xffffffffu}}) {
        const uint32_t exact = make_record(3, 40000);
        EXPECT_EQ(call(kLowLatency, {exact, 1, chunk}), want) << chunk;
        if (want == 0) {
            EXPECT_EQ(g().peek32(exact + 4), g().peek32(exact + 12)) << "the limit is the ring's end";
        }
    }
}

TEST_F(GsRing, FirstSendStartsTheEngineAndReleasesChunks) {
    const uint32_t gs = make_record(3, 40000);
    const uint32_t start = g().peek32(gs + 8);
    g().poke32(gs + 104, 0x04);  // a pending Z clear rides on the start
    ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    bed.clear_log();

    // Exactly D + 32 bytes written since the mark: flushed, the mark moves to the write pointer.
    write_words(gs, (8192 + 32) / 4);
    EXPECT_EQ(call(kSendList, {gs}), 0u);
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].options, 0x12u);
    EXPECT_EQ(io_calls[0].length, 0u);
    EXPECT_EQ(io_calls[0].buffer, start);
    const auto polls = bed.selectors(1, kKGetTEReadPointer);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0].pc, 0x1c234u);
    EXPECT_EQ(g().peek32(gs + 104) & 0x70, 0x50u) << "running, start no longer pending";
    const uint32_t wp = g().peek32(gs + 8);
    EXPECT_EQ(g().peek32(gs + 16), wp);
    EXPECT_EQ(g().peek32(gs + 4), wp + 32768u + 8224u);
    std::vector<CallRecord> mark_flushes;
    for (const CallRecord& f : bed.selectors(1, 51))
        if (f.pc == 0x1c36c) mark_flushes.push_back(f);
    ASSERT_EQ(mark_flushes.size(), 1u) << "the words since the mark are flushed for the engine";
    EXPECT_EQ(mark_flushes[0].r(4), start);
    EXPECT_EQ(mark_flushes[0].r(5), 8224u);
    ASSERT_FALSE(write_pointers.empty());
    EXPECT_EQ(write_pointers.back(), wp);

    // A second send right after: the mark becomes write pointer - (D + 32), below its old value.
    write_words(gs, 4);
    call(kSendList, {gs});
    EXPECT_EQ(g().peek32(gs + 16), g().peek32(gs + 8) - 8224u);
    EXPECT_EQ(io_calls.size(), 1u) << "the engine is started once";
    EXPECT_EQ(call(kGsSendIO, {gs, 0, 0}), 0xffffffffu) << "a second start is refused";
}

TEST_F(GsRing, WrapJumpsToTheStartAndLastListEndsTheMode) {
    const uint32_t gs = make_record(2, 40000);
    const uint32_t start = g().peek32(gs + 8);
    // What the cache flush at the wrap writes back: the words before the
    // write pointer, and how many engine releases came before it.
    std::vector<uint32_t> flushed_at_wrap;
    size_t releases_before_flush = 0;
    bed.kernel(kKFlushDCacheAll, [&](PPCContext* c) {
        if (c->pc != 0x1c450) return 0u;
        const uint32_t w = g().peek32(gs + 8);
        flushed_at_wrap = {g().peek32(w - 12), g().peek32(w - 8), g().peek32(w - 4)};
        releases_before_flush = write_pointers.size();
        return 0u;
    });
    ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    // Write until a send wraps.
    uint32_t wrapped_at = 0;
    for (int i = 0; i < 8 && !wrapped_at; ++i) {
        write_words(gs, 8192);
        const uint32_t before = g().peek32(gs + 8);
        call(kSendList, {gs});
        if (g().peek32(gs + 8) == start) wrapped_at = before;
    }
    ASSERT_NE(wrapped_at, 0u) << "the ring wrapped";
    EXPECT_EQ(g().peek32(wrapped_at), 0x10010010u);
    EXPECT_EQ(g().peek32(wrapped_at + 4), start);
    EXPECT_EQ(g().peek32(wrapped_at + 8), 0x2u);
    EXPECT_EQ(g().peek32(gs + 4), start + 32768u + 8224u);
    // The running engine is released up to the jump's last word.
    std::vector<uint32_t> at_wrap;
    for (const CallRecord& r : bed.selectors(1, kKSetTEWritePointer))
        if (r.pc == 0x1c468) at_wrap.push_back(r.r(3));
    EXPECT_EQ(at_wrap, std::vector<uint32_t>{wrapped_at + 8});
    // The jump reaches memory before the engine may read it.
    EXPECT_EQ(flushed_at_wrap, (std::vector<uint32_t>{0x10010010u, start, 0x2u}));
    ASSERT_LT(releases_before_flush, write_pointers.size());
    EXPECT_EQ(write_pointers[releases_before_flush], wrapped_at + 8) << "the first release after the flush";

    // The next send waits for the engine's pass and releases the ring from
    // its start: the engine's write pointer goes back to the start first.
    bed.log_rows();
    write_words(gs, 4);
    const size_t pointers_before = write_pointers.size();
    call(kSendList, {gs});
    const auto passes = bed.calls_to(kWaitTEPass);
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes[0].lr, 0x1c328u);
    bed.log_rows(false);
    ASSERT_GT(write_pointers.size(), pointers_before);
    EXPECT_EQ(write_pointers[pointers_before], start);

    write_words(gs, 3);
    const uint32_t end = g().peek32(gs + 8);
    EXPECT_EQ(call(kSendLastList, {gs}), 0u);
    EXPECT_EQ(g().peek32(end), 0x10000014u);
    EXPECT_EQ(g().peek32(end + 4), 0x10u);
    EXPECT_EQ(write_pointers.back(), end + 8);
    EXPECT_EQ(g().peek32(gs + 104) & 0x50, 0u);
    EXPECT_EQ(g().peek32(gs + 28), 1u) << "the next list is current";
    EXPECT_EQ(call(kIsLowLatency, {gs}), 0u);
}

TEST_F(GsRing, ARingArmedWithoutAStartRequestStillFinishes) {
    const uint32_t gs = make_record(2, 40000);
    const uint32_t start = g().peek32(gs + 8);
    ASSERT_EQ(call(kLowLatency, {gs, 0, 8192}), 0u);
    EXPECT_EQ(g().peek32(gs + 104), 0x10u);
    write_words(gs, 10);
    bed.clear_log();
    // The flags word as the other processor sees it: what the cache flushes
    // last wrote back.
    uint32_t flushed_flags = g().peek32(gs + 104);
    bed.kernel(51, [&](PPCContext* c) {  // FlushDCache
        if (gs + 104 >= c->r[4] && gs + 104 < c->r[4] + c->r[5]) flushed_flags = g().peek32(gs + 104);
        return 0u;
    });
    bed.kernel(kKFlushDCacheAll, [&](PPCContext*) {
        flushed_flags = g().peek32(gs + 104);
        return 0u;
    });
    EXPECT_EQ(call(kSendLastList, {gs}), 0u);
    EXPECT_EQ(bed.selectors(1, kKFlushDCacheAll).size(), 1u) << "the closing words are flushed for the engine";
    EXPECT_EQ(flushed_flags & 0x50u, 0u) << "the end of the mode reaches memory";
    uint32_t flag_flushes = 0;
    for (const CallRecord& f : bed.selectors(1, 51)) {
        if (f.r(4) != gs + 104) continue;
        ++flag_flushes;
        EXPECT_EQ(f.r(3), 0u);
        EXPECT_EQ(f.r(5), 4u) << "the flags word alone";
    }
    EXPECT_GE(flag_flushes, 2u) << "read again before the start, written after it";
    ASSERT_EQ(io_calls.size(), 1u) << "the ring is started once, at its end";
    EXPECT_EQ(io_calls[0].options, 0x10u);
    EXPECT_EQ(io_calls[0].length, 10u * 4 + 8) << "up to the closing words";
    EXPECT_EQ(io_calls[0].buffer, start);
    EXPECT_EQ(g().peek32(gs + 104) & 0x70, 0u);
    EXPECT_EQ(write_pointers.back(), start + 48);
}

// At its end a ring armed without a start request is started only when
// the flags, flushed and read again, still show it idle; a refused start
// is answered and leaves the mode on.
TEST_F(GsRing, TheLastListOfAnArmedRingStartsItOnlyWhenStillIdle) {
    const struct {
        const char* what;
        bool running_after_flush;  // the other processor started it meanwhile
        uint32_t send_result;
        uint32_t want;
        size_t sends;
    } cases[] = {
        {"started meanwhile", true, 0, 0, 0},
        {"start refused", false, 0xFFFFFFF2u, 0xFFFFFFF2u, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const uint32_t gs = make_record(2, 40000);
        ASSERT_EQ(call(kLowLatency, {gs, 0, 8192}), 0u);
        write_words(gs, 10);
        const bool running = tc.running_after_flush;
        bed.kernel(51, [this, gs, running](PPCContext* c) {
            if (running && c->pc == 0x1c798) g().poke32(gs + 104, g().peek32(gs + 104) | 0x40u);
            return 0u;
        });
        io_calls.clear();
        write_pointers.clear();
        send_result = tc.send_result;
        EXPECT_EQ(call(kSendLastList, {gs}), tc.want);
        EXPECT_EQ(io_calls.size(), tc.sends);
        if (tc.want == 0) {
            EXPECT_EQ(g().peek32(gs + 104) & 0x50u, 0u) << "the mode ends";
            EXPECT_EQ(write_pointers.size(), 1u);
        } else {
            EXPECT_EQ(call(kIsLowLatency, {gs}), 1u);
            EXPECT_TRUE(write_pointers.empty());
        }
    }
}

// An engine that never gets there: each wait polls the read pointer 2^20
// times, then goes on as if it had.
TEST_F(GsRing, AStuckEngineIsPolledABoundedNumberOfTimes) {
    uint32_t polls = 0;
    std::map<uint32_t, uint32_t> by_site;
    bed.unlogged(1, kKGetTEReadPointer);
    // Answered by call site: the host answers the start's polls itself.
    for (const uint32_t pc : {0x1c234u, 0x1c254u, 0x1b2fcu, 0x1b310u})
        bed.site(pc, [&polls, &by_site](PPCContext* c) {
            ++polls;
            ++by_site[c->pc];
            return 0u;
        });
    const uint32_t gs = make_record(3, 40000);
    ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    EXPECT_EQ(call(kGsSendIO, {gs, 1, 64}), 0u);
    EXPECT_EQ(polls, 1u << 20) << "the engine's start";
    EXPECT_EQ(by_site[0x1c234u], 1u) << "the first poll from its own site";
    EXPECT_EQ(by_site[0x1c254u], (1u << 20) - 1) << "the later ones from the loop's";
    EXPECT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(g().peek32(gs + 104) & 0x50, 0x50u) << "running all the same";

    polls = 0;
    call(kWaitTEPass, {gs});
    EXPECT_EQ(polls, 1u << 20) << "the pass";
}

// The start's wait ends once the read pointer lies in the list sent, its
// end included; one word past the end keeps it polling.
TEST_F(GsRing, TheStartsWaitEndsWithTheReadPointerInTheList) {
    constexpr uint32_t kLength = 64;
    bed.unlogged(1, kKGetTEReadPointer);
    for (const uint32_t past : {0u, kLength, kLength + 4}) {
        SCOPED_TRACE(past);
        uint32_t polls = 0, low = 0, first_r30 = 0;
        for (const uint32_t pc : {0x1c234u, 0x1c254u})
            bed.site(pc, [&](PPCContext* c) {
                if (polls++ == 0) low = c->r[27], first_r30 = c->r[30];
                return low + past;
            });
        const uint32_t gs = make_record(3, 40000);
        ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
        EXPECT_EQ(call(kGsSendIO, {gs, 1, kLength}), 0u);
        EXPECT_EQ(polls, past <= kLength ? 1u : 1u << 20);
        EXPECT_EQ(first_r30, low) << "the first poll sees the list's start in r30 as well";
    }
}

// A start outside low-latency mode is refused with its line; a start while
// the list's previous request is still busy waits for that request first.
TEST_F(GsRing, AStartOutsideTheRingIsRefusedAndABusyListIsWaitedFor) {
    const uint32_t gs = make_record(3, 40000);
    g().poke_string(0x11cd1b, "not low latency %x\n");
    EXPECT_EQ(call(kGsSendIO, {gs, 1, 0}), 0xffffffffu);
    EXPECT_TRUE(io_calls.empty());
    char line[64];
    std::snprintf(line, sizeof line, "not low latency %x\n", 0u);
    EXPECT_EQ(bed.printed(), line) << "the CPU number first";

    ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    check_io = 0;
    bed.clear_log();
    EXPECT_EQ(call(kGsSendIO, {gs, 0, 0}), 0u);
    const auto checks = bed.selectors(1, kKCheckIO);
    const auto waits = bed.selectors(1, kKWaitIO);
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].r(3), checks[0].r(3)) << "the list's own request";
    ASSERT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(io_calls[0].request, checks[0].r(3));
    std::vector<uint32_t> order;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector && (r.ordinal == kKWaitIO || r.ordinal == kKSendIO)) order.push_back(r.ordinal);
    EXPECT_EQ(order, (std::vector<uint32_t>{kKWaitIO, kKSendIO}));
}

// A ring shorter than two chunks and their margins: a send that wraps while
// the engine's mark still lies inside the first chunk would overwrite words
// the engine has not read. That is fatal (its line, then Exit(1)); a mark
// exactly at the new limit is not, and the wrap waits for the engine's pass.
TEST_F(GsRing, AWrapOntoUnreadWordsEndsTheProgram) {
    struct Case {
        uint32_t written;  // bytes written from the start before the send
        bool overrun;
    };
    const Case cases[] = {{1100, true}, {3124, true}, {3128, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        bed.clear_printed();
        const uint32_t gs = make_record(1, 1024);
        g().poke16(gs + 40, 32);  // cache size: the margin d is 64 bytes
        g().poke_string(0x11cc8a, "ring overrun %d %x\n");
        const uint32_t start = g().peek32(gs + 8);
        ASSERT_EQ(call(kLowLatency, {gs, 1, 750}), 0u);
        write_words(gs, c.written / 4);
        bed.log_rows();
        call(kSendList, {gs});
        bed.log_rows(false);
        EXPECT_EQ(g().peek32(start + c.written), 0x10010010u) << "the jump back to the start";
        EXPECT_EQ(g().peek32(gs + 8), start);
        EXPECT_EQ(last.exited, c.overrun);
        if (c.overrun) {
            EXPECT_EQ(last.status, 1);
            char line[64];
            std::snprintf(line, sizeof line, "ring overrun %d %x\n", 0, gs);
            EXPECT_EQ(bed.printed(), line);
            EXPECT_TRUE(bed.calls_to(kWaitTEPass).empty());
        } else {
            EXPECT_EQ(bed.printed(), "");
            EXPECT_EQ(bed.calls_to(kWaitTEPass).size(), 1u);
        }
    }
}

// A send that reaches the ring's end on a ring never started: the start
// comes first, and when the device refuses it the refusal comes back with
// no jump written and the write pointer where it was.
TEST_F(GsRing, AWrapWhoseStartIsRefusedWritesNothing) {
    const uint32_t gs = make_record(2, 40000);
    g().poke_string(0x11cd60, "send failed\n");
    ASSERT_EQ(call(kLowLatency, {gs, 0, 8192}), 0u);
    write_words(gs, (160000 - 32768) / 4);  // the limit lands on the ring's end
    const uint32_t wp = g().peek32(gs + 8);
    g().poke32(wp, 0xC0FFEEu);
    send_result = 0xFFFFFFF2u;
    EXPECT_EQ(call(kSendList, {gs}), 0xFFFFFFF2u);
    EXPECT_EQ(io_calls.size(), 1u);
    EXPECT_EQ(g().peek32(gs + 8), wp);
    EXPECT_EQ(g().peek32(wp), 0xC0FFEEu);
    EXPECT_EQ(bed.printed(), "send failed\n");
}

// The last list of a ring whose start the device refuses: the refusal comes
// back, and the record stays in low-latency mode with its start pending, the
// engine's write pointer untouched and the same list current.
TEST_F(GsRing, ARefusedStartAtTheLastListKeepsTheRing) {
    const uint32_t gs = make_record(2, 40000);
    g().poke_string(0x11cd60, "send failed\n");
    ASSERT_EQ(call(kLowLatency, {gs, 1, 8192}), 0u);
    write_words(gs, 10);
    send_result = 0xFFFFFFF2u;
    bed.clear_log();
    bed.log_rows();
    EXPECT_EQ(call(kSendLastList, {gs}), 0xFFFFFFF2u);
    bed.log_rows(false);
    EXPECT_EQ(io_calls.size(), 1u);
    // The requested start is made at once, without a look at the flags first.
    const auto starts = bed.calls_to(kGsSendIO);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].lr, 0x1c774u);
    for (const CallRecord& f : bed.selectors(1, 51)) EXPECT_NE(f.pc, 0x1c798u);
    EXPECT_EQ(g().peek32(gs + 104) & 0x70u, 0x30u) << "low latency, start pending";
    EXPECT_EQ(call(kIsLowLatency, {gs}), 1u);
    EXPECT_TRUE(write_pointers.empty());
    EXPECT_EQ(g().peek32(gs + 28), 0u) << "the same list is current";
    EXPECT_EQ(bed.printed(), "send failed\n");
}

}  // namespace

// Before arming, words already written are sent, and a list whose request
// is still busy is left for the next one: the ring is armed only when
// that step answers 0.
TEST_F(GsRing, ArmingSendsPendingWordsAndStepsPastABusyList) {
    uint32_t next_answer = 0;
    bed.fake(kSendList);
    bed.fake(kNextList, [&](PPCContext* c) { c->r[3] = next_answer; });
    const struct {
        uint32_t written, check_io, next_answer;
        size_t sends, nexts;
        uint32_t result;
    } cases[] = {{0, 1, 0, 0, 0, 0}, {5, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0xffffffff, 0, 1, 0xffffffff}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.written << " " << k.check_io << " " << k.next_answer);
        const uint32_t gs = make_record(3, 40000);
        write_words(gs, k.written);
        check_io = k.check_io;
        next_answer = k.next_answer;
        bed.clear_log();
        EXPECT_EQ(call(kLowLatency, {gs, 1, 8192}), k.result);
        const auto sends = bed.calls_to(kSendList), nexts = bed.calls_to(kNextList);
        ASSERT_EQ(sends.size(), k.sends);
        ASSERT_EQ(nexts.size(), k.nexts);
        if (k.sends) {
            EXPECT_EQ(sends[0].r(3), gs);
        }
        if (k.nexts) {
            EXPECT_EQ(nexts[0].r(3), gs);
        }
        EXPECT_EQ(call(kIsLowLatency, {gs}), k.result == 0 ? 1u : 0u);
    }
}
