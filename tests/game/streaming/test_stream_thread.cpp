// The data-stream engine's creator and thread loop on a scripted kernel: the
// thread start, its start-up and the handlers stand in, so the start
// handshake's every exit and the loop's order of work are checked.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kNewDataStream = 0x168270, kThread = 0x1692a0;
constexpr uint32_t kNewThread = 0x16ac14, kInit = 0x1690d4, kHandle = 0x168e44, kSubReply = 0x1685f0,
                   kAcqReply = 0x168738, kDeliver = 0x168d68, kGetFree = 0x167560, kFill = 0x167eb0,
                   kAbort = 0x167fa0, kTearDown = 0x167500, kReply = 0x1670d8;
constexpr uint32_t kOut = 0x400000, kTaskRec = 0x401000, kDs = 0x410000, kMsgRecs = 0x420000, kBlock = 0x430000;
constexpr uint32_t kSignal = 0x1000, kTask = 0x2101;

class StreamCreation : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kOut, 0xdead);
        // The running task's record carries 100 in its byte at +10. The new thread's value is that
        // byte plus the caller's signed offset, so an offset of -3 gives the 97 expected in the
        // first test.
        g().poke8(kTaskRec + 10, 100);
        // Only a task search with no name finds the running task.
        bed.kernel(163, [](PPCContext* c) { return c->r[3] == 0x105 && c->r[4] == 0 ? kTask : 0x2201u; });
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == kTask ? kTaskRec : 0u; });
        bed.kernel(144, [this](PPCContext*) { return signal; });
        bed.kernel(143, [this](PPCContext* c) {
            freed.push_back(c->r[3]);
            return 0u;
        });
        bed.kernel(166, [this](PPCContext* c) {
            EXPECT_EQ(c->pc, 0x6834cu);
            return woke ? woke : c->r[3];
        });
        bed.fake(kNewThread, [this](PPCContext* c) {
            const uint32_t block = c->r[8];
            started = {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7]};
            // The eight words are copied before the answer is written over them, so seen holds
            // what the creator itself put in the block: the status word at +20 starts as the error
            // 0xE146F110 and the port word at +24 as 0xffffffff, and a successful start replaces
            // both.
            for (uint32_t i = 0; i < 8; ++i) seen.push_back(g().peek32(block + 4 * i));
            g().poke32(block + 20, status);
            if (status == 0) {
                g().poke32(block + 24, 0x4444);
                g().poke32(block + 28, kDs);
            }
            c->r[3] = thread;
        });
    }
    TestGuest& g() { return bed.guest(); }

    TranslatedBed bed;
    uint32_t signal = kSignal, woke = 0, status = 0, thread = 0x5000;
    std::vector<uint32_t> freed, started, seen;
};

TEST_F(StreamCreation, StartsTheThreadAndReturnsItsRequestPort) {
    EXPECT_EQ(bed.call(kNewDataStream, {kOut, 0x440000, 2048, uint32_t(-3), 9}), 0x4444u);
    EXPECT_EQ(g().peek32(kOut), kDs);
    EXPECT_EQ(started, (std::vector<uint32_t>{kThread, 4096, 97, 0x1694c8, 0}));
    EXPECT_EQ(seen, (std::vector<uint32_t>{kTask, kSignal, 2048, 0x440000, 9, 0xE146F110, 0xffffffff, 0}));
    EXPECT_EQ(freed, (std::vector<uint32_t>{kSignal}));
    thread = 0;  // only a negative thread result is a failure
    EXPECT_EQ(bed.call(kNewDataStream, {kOut, 0x440000, 2048, 0, 9}), 0x4444u);
}

TEST_F(StreamCreation, EveryFailureIsReportedAndTheSignalFreedOnlyWhenTaken) {
    struct Case {
        const char* name;
        uint32_t size, signal, thread, status, woke, result;
        // How far the creator got: a size of 2047 and a missing signal stop it before the thread
        // start with nothing to free, while the three later failures must give the signal back.
        // The size limit lies between this 2047 and the 2048 that the test above starts with.
        bool thread_made, signal_freed;
    } cases[] = {
        {"2047 bytes", 2047, kSignal, 0x5000, 0, 0, 0xE146F114, false, false},
        {"no signal", 4096, 0, 0x5000, 0, 0, 0xE146F018, false, false},
        {"no thread", 4096, kSignal, 0xFFFFFFF0, 0, 0, 0xFFFFFFF0, true, true},
        {"start-up failed", 4096, kSignal, 0x5000, 0xE146F114, 0, 0xE146F114, true, true},
        {"other wake", 4096, kSignal, 0x5000, 0, 0x8000, 0xE146F107, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        freed.clear();
        started.clear();
        g().poke32(kOut, 0xdead);
        signal = k.signal;
        thread = k.thread;
        status = k.status;
        woke = k.woke;
        EXPECT_EQ(bed.call(kNewDataStream, {kOut, 0x440000, k.size, 0, 4}), k.result);
        EXPECT_EQ(g().peek32(kOut), 0u);
        EXPECT_EQ(!started.empty(), k.thread_made);
        EXPECT_EQ(freed, k.signal_freed ? std::vector<uint32_t>{kSignal} : std::vector<uint32_t>{});
    }
}

// The loop: three ports with signals 0x100 (requests), 0x200 (acquisition
// replies), 0x400 (subscriber replies); each message's kernel record
// carries its data address at +44.
class StreamThreadLoop : public ::testing::Test {
public:
    // Each port is stored with its signal in the word after it: 0x31 with 0x100, 0x32 with 0x200
    // and 0x33 with 0x400. The loop has to wait on their union, 0x100 | 0x200 | 0x400 = 0x700,
    // which the scripted wait checks.
    void SetUp() override {
        g().poke32(kDs + 52, 0x31);
        g().poke32(kDs + 56, 0x100);
        g().poke32(kDs + 60, 0x32);
        g().poke32(kDs + 64, 0x200);
        g().poke32(kDs + 72, 0x33);
        g().poke32(kDs + 76, 0x400);
        bed.fake(kInit, [](PPCContext* c) { c->r[3] = kDs; });
        bed.kernel(166, [this](PPCContext* c) {
            EXPECT_EQ(c->pc, 0x692f8u);
            EXPECT_EQ(c->r[3], 0x700u);
            if (wakes.empty()) {
                ADD_FAILURE() << "the loop waited after its close";
                g().poke8(kDs + 26, 1);
                return 0u;
            }
            const uint32_t w = wakes.front();
            wakes.pop_front();
            // The wake is popped first, so this runs during the last scripted wait and the close
            // is on the request port when that wait returns. Queued earlier, it would be drained
            // in the first pass with the other requests.
            if (wakes.empty() && close_last) queued[0x31].push_back(9);  // the last pass brings a close
            return w;
        });
        bed.kernel(146, [this](PPCContext* c) -> uint32_t {
            auto& q = queued[c->r[3]];
            if (q.empty()) return 0;
            const uint32_t item = q.front();
            q.pop_front();
            return item;
        });
        // The low byte of an item number picks its 64-byte record, and the record's data address
        // ends in the same number. Item 9 has its record at 0x420240 and its data at 0x500009, so
        // a handler given that address is logged with 9.
        bed.kernel(34, [](PPCContext* c) { return kMsgRecs + 64 * (c->r[3] & 0xff); });
        for (uint32_t i = 0; i < 16; ++i) g().poke32(kMsgRecs + 64 * i + 44, 0x500000 + i);
        auto log_as = [this](const char* what) {
            return [this, what](PPCContext* c) { order.push_back(std::string(what) + ":" + std::to_string(c->r[4] & 0xff)); };
        };
        bed.fake(kHandle, [this, log_as](PPCContext* c) {
            log_as("req")(c);
            if (c->r[4] == 0) {
                g().poke32(kDs + 112, 0);  // the queued request started and finished
            } else if ((c->r[4] & 0xff) == 9) {
                g().poke8(kDs + 26, 1);  // a close, held for the end
                g().poke32(kDs + 120, c->r[4]);
            }
        });
        bed.fake(kSubReply, log_as("sub"));
        bed.fake(kAcqReply, log_as("acq"));
        bed.fake(kDeliver, [this](PPCContext*) { order.push_back("deliver"); });
        // Buffers are taken from the back and 0 says that none is left, so {0x501, 0x502} is
        // filled as 2 and then 1.
        bed.fake(kGetFree, [this](PPCContext* c) { c->r[3] = free_bufs.empty() ? 0 : free_bufs.back(); if (!free_bufs.empty()) free_bufs.pop_back(); });
        bed.fake(kFill, [this](PPCContext* c) {
            order.push_back("fill:" + std::to_string(c->r[4] & 0xff));
            c->r[3] = fill_result;
        });
        bed.fake(kAbort, [this](PPCContext*) { order.push_back("abort"); });
        bed.fake(kTearDown, [this](PPCContext*) { order.push_back("teardown"); });
        bed.fake(kReply, [this](PPCContext* c) { order.push_back("reply:" + std::to_string(c->r[3] & 0xff) + "," + std::to_string(c->r[4])); });
    }
    TestGuest& g() { return bed.guest(); }

    TranslatedBed bed;
    std::deque<uint32_t> wakes;
    std::map<uint32_t, std::deque<uint32_t>> queued;
    std::vector<uint32_t> free_bufs;
    uint32_t fill_result = 0;
    bool close_last = false;
    std::vector<std::string> order;
};

// Two passes. The wake 0x700 brings requests 1 and 2, then subscriber reply 3 ahead of acquisition
// reply 4, then the queued request, the delivery and the fills. The wake 0x100 brings the close 9,
// and its pass still delivers before the teardown; the held close is answered last, with status 0.
TEST_F(StreamThreadLoop, DrainsThePortsInOrderThenStartsQueuedWorkDeliversAndFills) {
    queued[0x31] = {1, 2};
    queued[0x33] = {3};
    queued[0x32] = {4};
    wakes = {0x700, 0x100};
    g().poke32(kDs + 112, 0x9999);  // a request queued behind the one served
    g().poke32(kDs + 40, 0x77);
    g().poke8(kDs + 20, 1);
    free_bufs = {0x501, 0x502};
    close_last = true;
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(order, (std::vector<std::string>{"req:1", "req:2", "sub:3", "acq:4", "req:0", "deliver", "fill:2",
                                               "fill:1", "req:9", "deliver", "teardown", "reply:9,0"}));
}

TEST_F(StreamThreadLoop, ACloseEndsThePassReleasesTheRecordAndAnswersOnce) {
    queued[0x31] = {9};
    wakes = {0x100};
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(order, (std::vector<std::string>{"req:9", "deliver", "teardown", "reply:9,0"}));
}

// A close made without a request to answer (held word 0) ends the thread
// with no reply; any held request, whatever its address, is answered.
TEST_F(StreamThreadLoop, OnlyAHeldCloseIsAnsweredAtTheEnd) {
    for (const uint32_t held : {0u, 1u}) {
        SCOPED_TRACE(held);
        order.clear();
        // The bed is shared by both rounds, and the first leaves the closing byte set; without
        // this the second would begin already closed.
        g().poke8(kDs + 26, 0);
        queued[0x31] = {5};
        wakes = {0x100};
        // This handler replaces the logging one, so no req entry appears in the expected order. A
        // held 1 must still count as a request, because only 0 means that there is none.
        bed.fake(kHandle, [this, held](PPCContext*) {
            g().poke8(kDs + 26, 1);
            g().poke32(kDs + 120, held);
        });
        bed.call(kThread, {0, kBlock});
        const std::vector<std::string> want =
            held == 0 ? std::vector<std::string>{"deliver", "teardown"}
                      : std::vector<std::string>{"deliver", "teardown", "reply:1,0"};
        EXPECT_EQ(order, want);
    }
}

TEST_F(StreamThreadLoop, AFailingFillAbortsAndEndsTheFillsOfThePass) {
    queued[0x31] = {9};
    wakes = {0x100};
    g().poke32(kDs + 40, 0x77);
    g().poke8(kDs + 20, 1);
    free_bufs = {0x501, 0x502};
    fill_result = 0xE146F105;
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(order, (std::vector<std::string>{"req:9", "deliver", "fill:2", "abort", "teardown", "reply:9,0"}));
}

// A thread restored at its wait (from a save state) has no set-up: it
// finishes the wait it was in with the record and mask it had, serves that
// pass even with a close already made, and then ends on the close.
TEST_F(StreamThreadLoop, ARestoredThreadServesItsPendingPassThenEndsOnTheClose) {
    PPCContext saved{};
    bool first_wait = true;
    // This wait script replaces the fixture's and keeps the registers of the first wait, before a
    // result is given, which is the state a thread saved while waiting would have.
    bed.kernel(166, [&](PPCContext* c) -> uint32_t {
        EXPECT_EQ(c->pc, 0x692f8u);
        EXPECT_EQ(c->r[3], 0x700u);
        if (first_wait) saved = *c;
        first_wait = false;
        if (wakes.empty()) {
            ADD_FAILURE() << "the loop waited after its close";
            m2_guest_exit_unwind(kStepBoundStatus);
        }
        const uint32_t w = wakes.front();
        wakes.pop_front();
        return w;
    });
    queued[0x31] = {9};
    wakes = {0x100};
    bed.call(kThread, {0, kBlock});
    ASSERT_FALSE(first_wait);
    ASSERT_EQ(g().peek8(kDs + 26), 1u) << "closed";

    order.clear();
    g().poke32(kDs + 120, 0);
    queued[0x31] = {5};
    wakes = {0x100};
    bed.clear_log();
    // The function is given here as 0x692a0, kThread less 0x100000, the form that the checked wait
    // address 0x692f8 has too. The run then enters kThread with the saved registers and must go on
    // from that wait, so a call of kInit would show that it began afresh.
    m2_guest_resume_begin(&saved, 0x692a0);
    const RunResult r = bed.run_on(saved, kThread);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(bed.calls_to(kInit).empty()) << "no second set-up";
    EXPECT_EQ(order, (std::vector<std::string>{"req:5", "deliver", "teardown"}));
}

TEST_F(StreamThreadLoop, AFailedStartUpEndsTheThreadWithoutAWait) {
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = 0; });
    bed.call(kThread, {0, kBlock});
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(bed.selectors(1, 166).empty());
}

}  // namespace
