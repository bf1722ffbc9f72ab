// The data-stream engine's request queue and dispatch, its presentation
// clock, and its halt message, on a DataStream record in guest memory with
// the request handlers, the pools' helpers and the kernel's reply standing in.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "game/shell/shell_call.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kAddToTail = 0x167664, kGetNext = 0x167698, kHandle = 0x168e44, kMsgPort = 0x1683b4,
                   kGetClock = 0x1683e4, kSetClock = 0x1684bc, kIsRunning = 0x16858c, kHaltMsg = 0x169024;
constexpr uint32_t kHandlers[12] = {0x167988, 0x1677a0, 0x168254, 0x167a48, 0x168080, 0x167838,
                                    0x168120, 0x1676c8, 0x167710, 0x16775c, 0x168160, 0x168260};
constexpr uint32_t kDs = 0x400000, kReqs = 0x410000, kClock = 0x420000;

class StreamEngine : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kDs + 276, 0x12345678);
        g().poke32(kDs + 52, 0x4321);
        for (uint32_t i = 0; i < 12; ++i) {
            g().poke32(0x168eb8 + 4 * i, 0x168ee8 + 20 * i);
            bed.fake(kHandlers[i], [this, i](PPCContext* c) {
                handled.push_back(i);
                if (i == 7) g().poke32(c->r[3] + 128, 1);  // sent a message that needs an answer
                c->r[3] = 0x100 + i;
            });
        }
        bed.kernel(147, [this](PPCContext* c) {
            replies.push_back({c->r[3], c->r[4]});
            return 0u;
        });
        for (uint32_t i = 0; i < 8; ++i) g().poke32(req(i) + 4, 0x9000 + i);
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t req(uint32_t i) { return kReqs + 64 * i; }
    uint32_t call(uint32_t fn, std::initializer_list<uint32_t> args) { return shellcall::call_fn(bed, fn, args); }
    void handle(uint32_t i, uint32_t code) {
        g().poke32(req(i), code);
        call(kHandle, {kDs, req(i)});
    }

    TranslatedBed bed;
    std::vector<uint32_t> handled;
    std::vector<std::pair<uint32_t, uint32_t>> replies;
};

TEST_F(StreamEngine, RequestQueueKeepsArrivalOrder) {
    g().poke32(req(2) + 12, req(5));  // a link left from the request's last use
    call(kAddToTail, {kDs, req(0)});
    call(kAddToTail, {kDs, 0});
    call(kAddToTail, {kDs, req(1)});
    call(kAddToTail, {kDs, req(2)});
    EXPECT_EQ(call(kGetNext, {kDs}), req(0));
    EXPECT_EQ(call(kGetNext, {kDs}), req(1));
    EXPECT_EQ(g().peek32(kDs + 116), req(2));
    EXPECT_EQ(call(kGetNext, {kDs}), req(2));
    EXPECT_EQ(g().peek32(kDs + 112), 0u);
    EXPECT_EQ(g().peek32(kDs + 116), 0u);
    g().fill_null_page();  // an empty queue reads no link through address 0
    EXPECT_EQ(call(kGetNext, {kDs}), 0u);
    EXPECT_EQ(g().peek32(kDs + 112), 0u);
    EXPECT_EQ(g().peek32(kDs + 116), 0u);
}

// Every request code reaches its own handler with the record and the request.
TEST_F(StreamEngine, EachRequestCodeGoesToItsHandler) {
    for (uint32_t code = 0; code < 12; ++code) {
        SCOPED_TRACE(code);
        for (uint32_t w : {112u, 116u, 124u, 128u}) g().poke32(kDs + w, 0);
        g().poke8(kDs + 24, 0);
        bed.clear_log();
        handle(0, code);
        ASSERT_FALSE(handled.empty());
        EXPECT_EQ(handled.back(), code);
        const auto calls = bed.calls_to(kHandlers[code]);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].r(3), kDs);
        EXPECT_EQ(calls[0].r(4), req(0));
    }
}

TEST_F(StreamEngine, RequestsAreServedOneAtATime) {
    g().poke32(kDs + 128, 0xffffffff);  // a count gone below zero holds nothing, and starts over
    handle(0, 11);
    EXPECT_EQ(g().peek32(kDs + 128), 0u);
    EXPECT_EQ(handled, (std::vector<uint32_t>{11}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (std::pair<uint32_t, uint32_t>{0x9000, 0x10b}));
    EXPECT_EQ(g().peek32(kDs + 112), 0u);

    replies.clear();
    handle(1, 2);  // held for the end of the stream: removed, not answered
    handle(2, 12);
    EXPECT_EQ(handled, (std::vector<uint32_t>{11, 2}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (std::pair<uint32_t, uint32_t>{0x9002, 0xE146F112}));
    EXPECT_EQ(g().peek32(kDs + 124), 0u) << "an error answered at once is not gathered";

    replies.clear();
    g().poke32(kDs + 124, 0xE146F001);  // the status gathered for an earlier request
    handle(3, 7);  // waits for its subscriber's answer at the head
    handle(4, 11);
    EXPECT_EQ(handled, (std::vector<uint32_t>{11, 2, 7})) << "one answer outstanding holds the queue";
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(g().peek32(kDs + 112), req(3));
    EXPECT_EQ(g().peek32(kDs + 116), req(4));
    EXPECT_EQ(g().peek32(kDs + 124), 0u) << "a held request gathers only its answers";

    // Finished: the next pass serves the queued request.
    call(0x167698, {kDs});
    g().poke32(kDs + 128, 0);
    g().poke8(kDs + 24, 1);  // but not while a reposition is pending
    call(kHandle, {kDs, 0});
    EXPECT_EQ(handled.back(), 7u);
    g().poke8(kDs + 24, 0);
    call(kHandle, {kDs, 0});
    EXPECT_EQ(handled.back(), 11u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, 0x9004u);
}

// A held request whose handler failed keeps that error as its gathered
// status, so its answers cannot turn it into a success.
TEST_F(StreamEngine, AHeldRequestKeepsItsHandlersError) {
    bed.fake(kHandlers[0], [this](PPCContext* c) {
        g().poke32(c->r[3] + 128, 2);
        c->r[3] = 0xE146F001;
    });
    handle(0, 0);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(g().peek32(kDs + 124), 0xE146F001u);
}

TEST_F(StreamEngine, ATableWordThatIsNoStubGoesToTheIndirectCall) {
    bed.fake(0x1a0000);
    g().poke32(0x168eb8 + 4 * 3, 0x1a0000);
    handle(0, 3);
    EXPECT_EQ(bed.calls_to(0x1a0000).size(), 1u);
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(replies.empty());
}

TEST_F(StreamEngine, PresentationClock) {
    // The audio time as the bed's audio folio gives it (no output running).
    const uint32_t now = [&] {
        call(kGetClock, {kDs, kClock});
        return g().peek32(kClock + 12);
    }();
    g().poke8(kDs + 20, 1);
    g().poke32(kDs + 4, 3);
    g().poke32(kDs + 8, now - 250);
    call(kGetClock, {kDs, kClock});
    EXPECT_EQ(g().peek8(kClock), 1);
    EXPECT_EQ(g().peek32(kClock + 4), 3u);
    EXPECT_EQ(g().peek32(kClock + 8), 250u);
    EXPECT_EQ(g().peek32(kClock + 16), now - 250);

    struct Case {
        uint32_t branch, time;
        uint32_t offset_after, branch_after;
    } cases[] = {
        {3, 258, now - 250, 3},  // 8 ticks: left alone
        {3, 242, now - 250, 3},
        {3, 259, now - 259, 3},  // 9 ticks: moved
        {4, 259, now - 259, 4},  // another branch
    };
    for (const Case& t : cases) {
        call(kSetClock, {kDs, t.branch, t.time});
        EXPECT_EQ(g().peek32(kDs + 8), t.offset_after) << t.time;
        EXPECT_EQ(g().peek32(kDs + 4), t.branch_after);
    }

    // Stopped: branch and time are kept apart and reported.
    g().poke8(kDs + 20, 0);
    call(kSetClock, {kDs, 9, 777});
    EXPECT_EQ(g().peek32(kDs + 12), 9u);
    EXPECT_EQ(g().peek32(kDs + 16), 777u);
    EXPECT_EQ(g().peek32(kDs + 4), 4u);
    call(kGetClock, {kDs, kClock});
    EXPECT_EQ(g().peek8(kClock), 0);
    EXPECT_EQ(g().peek32(kClock + 4), 9u);
    EXPECT_EQ(g().peek32(kClock + 8), 777u);
    EXPECT_EQ(call(kIsRunning, {kDs}), 0u);

    // Writers lock exclusively and wait, the reader shares without waiting.
    const auto locks = bed.selectors(1, 160);
    ASSERT_FALSE(locks.empty());
    EXPECT_EQ(locks.back().r(4), 2u);
    EXPECT_EQ(bed.selectors(1, 161).size(), locks.size());

    // Without its validity word the record is left alone.
    g().poke32(kDs + 276, 0);
    for (uint32_t i = 0; i < 20; i += 4) g().poke32(kClock + i, 0xabababab);
    bed.clear_log();
    call(kGetClock, {kDs, kClock});
    call(kSetClock, {kDs, 1, 1});
    for (uint32_t i = 0; i < 20; i += 4) EXPECT_EQ(g().peek32(kClock + i), 0xababababu);
    EXPECT_EQ(g().peek32(kDs + 12), 9u);
    EXPECT_EQ(bed.selectors(1, 309).size(), 2u);
    EXPECT_TRUE(bed.selectors(1, 160).empty());
    g().poke8(kDs + 20, 1);
    EXPECT_EQ(call(kIsRunning, {kDs}), 0u) << "no record is no running stream";
    EXPECT_EQ(bed.selectors(1, 309).size(), 3u) << "and it is noted";
    EXPECT_EQ(call(kMsgPort, {kDs}), 0xE146F009u);
    EXPECT_EQ(call(kMsgPort, {0}), 0xE146F009u);
    EXPECT_EQ(call(kIsRunning, {kDs}), 0u);
    g().poke32(kDs + 276, 0x12345678);
    EXPECT_EQ(call(kMsgPort, {kDs}), 0x4321u);
}

// A client's go marker in its own request record: the code and the two
// arguments are written, the rest of the record is left as it was.
// Each client request writes its code and only its own arguments into the
// caller's record (the rest, and the word past it, keep their bytes) and sends it asynchronously;
// without a record it sends one of its own and waits.
TEST(StreamClientRequests, EachRequestFillsItsCodeAndOnlyItsArguments) {
    constexpr uint32_t kSendRequest = 0x166ba8, kRec = 0x520000;
    const struct {
        const char* what;
        uint32_t fn, code, nargs;
    } cases[] = {
        {"subscribe", 0x166c60, 5, 2},   {"pre-roll", 0x166cb0, 0, 1},     {"start", 0x166cfc, 3, 1},
        {"stop", 0x166d48, 4, 1},        {"go marker", 0x166d94, 6, 2},    {"get channel", 0x166de4, 7, 3},
        {"set channel", 0x166e38, 8, 4}, {"control", 0x166e90, 9, 3},      {"connect", 0x166ee4, 10, 1},
        {"end of stream", 0x166f30, 2, 0}, {"status port", 0x166f78, 11, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        std::vector<uint32_t> sent;
        bed.fake(kSendRequest, [&](PPCContext* c) {
            sent = {static_cast<uint32_t>(c->r[3]), static_cast<uint32_t>(c->r[4]), static_cast<uint32_t>(c->r[5]),
                    static_cast<uint32_t>(c->r[6])};
            c->r[3] = 0x77;
        });
        for (uint32_t w = 0; w < 36; w += 4) bed.guest().poke32(kRec + w, 0xababababu);
        EXPECT_EQ(bed.call(tc.fn, {0x7001, kRec, 0x4001, 11, 22, 33, 44}), 0x77u);
        EXPECT_EQ(sent, (std::vector<uint32_t>{0x7001, 1, 0x4001, kRec}));
        EXPECT_EQ(bed.guest().peek32(kRec), tc.code);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(bed.guest().peek32(kRec + 16 + 4 * i), i < tc.nargs ? 11 * (i + 1) : 0xababababu) << i;
        for (uint32_t w : {4u, 8u, 12u, 32u}) EXPECT_EQ(bed.guest().peek32(kRec + w), 0xababababu) << w;
        bed.call(tc.fn, {0x7001, 0, 0x4001, 11, 22, 33, 44});
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[1], 0u) << "a request of its own is waited for";
        EXPECT_NE(sent[3], 0u);
    }
}

// Sending a request: the item's record and reply port are checked first, a
// failed send or wait is returned, and the answer is read from the message
// looked up again after the wait.
TEST(StreamClientRequests, SendingARequestAndWaitingForItsAnswer) {
    constexpr uint32_t kSendRequest = 0x166ba8, kDs = 0x500000, kReq = 0x510000, kMsg = 0x530000,
                       kAnswered = 0x540000;
    const struct {
        const char* what;
        uint32_t record, reply_port, send, async, wait, answered, result;
    } cases[] = {
        {"answered", kMsg, 0x3001, 0, 0, 0, kAnswered, 0x1234},
        {"no record for the item", 0, 0x3001, 0, 0, 0, kAnswered, 0xE146F001u},
        {"no reply port", kMsg, 0, 0, 0, 0, kAnswered, 0xE146F108u},
        {"send refused", kMsg, 0x3001, 0xE1000005u, 0, 0, kAnswered, 0xE1000005u},
        {"asynchronous: the send's result", kMsg, 0x3001, 7, 1, 0, kAnswered, 7},
        {"wait failed", kMsg, 0x3001, 0, 0, 0xE1000009u, kAnswered, 0xE1000009u},
        {"message gone after the wait", kMsg, 0x3001, 0, 0, 0, 0, 0xE146F001u},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        g.poke32(kDs + 276, 0x12345678);
        g.poke32(kDs + 52, 0x4321);
        g.poke32(kMsg + 36, tc.reply_port);
        g.poke32(kMsg + 40, 0x5555);  // the snapshot's result, before the answer
        g.poke32(kAnswered + 40, 0x1234);
        int lookups = 0;
        bed.kernel(34, [&](PPCContext*) { return ++lookups == 1 ? tc.record : tc.answered; });
        std::vector<uint32_t> sent, waited;
        bed.kernel(150, [&](PPCContext* c) {
            sent = {static_cast<uint32_t>(c->r[3]), static_cast<uint32_t>(c->r[4]), static_cast<uint32_t>(c->r[5]),
                    static_cast<uint32_t>(c->r[6])};
            return tc.send;
        });
        bed.kernel(130, [&](PPCContext* c) {
            waited = {static_cast<uint32_t>(c->r[3]), static_cast<uint32_t>(c->r[4])};
            return tc.wait;
        });
        EXPECT_EQ(bed.call(kSendRequest, {0x7001, tc.async, kDs, kReq}), tc.result);
        EXPECT_EQ(g.peek32(kReq + 4), 0x7001u) << "the request names its message";
        const bool sends = tc.record != 0 && tc.reply_port != 0;
        EXPECT_EQ(sent, sends ? (std::vector<uint32_t>{0x4321, 0x7001, kReq, 32}) : std::vector<uint32_t>{});
        const bool waits = sends && tc.send == 0 && tc.async == 0;
        EXPECT_EQ(waited, waits ? (std::vector<uint32_t>{0x3001, 0x7001}) : std::vector<uint32_t>{});
    }
}

// A start resumes the clock from where it stopped, between locking and
// unlocking the clock's semaphore.
TEST(StreamClientRequests, AStartResumesTheClockUnderItsLock) {
    TranslatedBed bed;
    constexpr uint32_t kDoStart = 0x167a48, kDs = 0x500000, kReq = 0x510000, kSem = 0x4401;
    bed.guest().poke32(kDs, kSem);
    bed.guest().poke32(kDs + 12, 5);    // the branch when stopped
    bed.guest().poke32(kDs + 16, 300);  // the time when stopped
    bed.kernel(160, [](PPCContext*) { return 0u; });
    bed.kernel(161, [](PPCContext*) { return 0u; });
    bed.selector(6, 35, [](PPCContext*) { return 1000u; });
    bed.call(kDoStart, {kDs, kReq});
    EXPECT_EQ(bed.guest().peek8(kDs + 20), 1u);
    EXPECT_EQ(bed.guest().peek32(kDs + 4), 5u);
    EXPECT_EQ(bed.guest().peek32(kDs + 8), 700u);
    const auto locks = bed.selectors(1, 160), unlocks = bed.selectors(1, 161);
    ASSERT_EQ(locks.size(), 1u);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(locks[0].r(3), kSem);
    EXPECT_EQ(unlocks[0].r(3), kSem);
    // Option bit 0 resynchronises the clock from the next chunk; no other bit does.
    for (const uint32_t options : {0u, 1u, 2u, 3u}) {
        for (uint32_t flag : {32u, 33u, 34u}) bed.guest().poke8(kDs + flag, 0);
        bed.guest().poke8(kDs + 20, 0);  // stopped again
        bed.guest().poke32(kReq + 16, options);
        bed.call(kDoStart, {kDs, kReq});
        for (uint32_t flag : {32u, 33u, 34u})
            EXPECT_EQ(bed.guest().peek8(kDs + flag), options & 1) << options << " flag " << flag;
    }
}

// A pre-roll sends a read through the acquisition for every free buffer;
// the reads past the reserve (request +16) carry the request. A running
// stream refuses it; one without an acquisition, or at its input's end,
// sends nothing; a refused read puts its buffer back and ends the pre-roll.
TEST(StreamClientRequests, PreRollReadsIntoTheFreeBuffers) {
    constexpr uint32_t kDoPreRoll = 0x167988, kSendAcq = 0x167350, kDs = 0x500000, kReq = 0x510000,
                       kBufs = 0x520000;
    struct Case {
        const char* what;
        uint8_t running, end_of_input;
        uint32_t acq_port, reserve, refuse_at;  // refuse_at: the read refused (0: none)
        uint32_t result;
        std::vector<std::pair<uint32_t, uint32_t>> reads;  // (buffer, carried request)
        uint32_t free_left;
    };
    const Case cases[] = {
        {"three buffers, reserve 1", 0, 0, 0x4455, 1, 0, 0,
         {{kBufs, kReq}, {kBufs + 0x100, kReq}, {kBufs + 0x200, 0}}, 0},
        {"reserve 0: every read carries it", 0, 0, 0x4455, 0, 0, 0,
         {{kBufs, kReq}, {kBufs + 0x100, kReq}, {kBufs + 0x200, kReq}}, 0},
        {"running", 1, 0, 0x4455, 1, 0, 0xE146F103u, {}, 3},
        {"no acquisition", 0, 0, 0, 1, 0, 0, {}, 3},
        {"at the input's end", 0, 1, 0x4455, 1, 0, 0, {}, 3},
        {"second read refused", 0, 0, 0x4455, 1, 2, 0xE146F0FFu, {{kBufs, kReq}, {kBufs + 0x100, kReq}}, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        g.poke8(kDs + 20, tc.running);
        g.poke8(kDs + 22, tc.end_of_input);
        g.poke32(kDs + 40, tc.acq_port);
        g.poke32(kDs + 44, 4096);
        g.poke32(kDs + 48, kBufs);
        g.poke32(kDs + 100, 3);
        for (uint32_t i = 0; i < 3; ++i) g.poke32(kBufs + 0x100 * i, i < 2 ? kBufs + 0x100 * (i + 1) : 0);
        g.poke32(kReq + 16, tc.reserve);
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        bed.fake(kSendAcq, [&](PPCContext* c) {
            const uint32_t t = c->r[4];
            EXPECT_EQ(c->r[3], kDs);
            EXPECT_EQ(g.peek32(t), 0u) << "a read";
            EXPECT_EQ(g.peek32(t + 24), 4096u) << "the buffer's size";
            EXPECT_EQ(g.peek32(t + 28), 0u) << "a read has no third argument";
            reads.push_back({g.peek32(t + 20), g.peek32(t + 8)});
            c->r[3] = reads.size() == tc.refuse_at ? 0xE146F0FFu : 0u;
        });
        EXPECT_EQ(bed.call(kDoPreRoll, {kDs, kReq}), tc.result);
        EXPECT_EQ(reads, tc.reads);
        EXPECT_EQ(g.peek32(kDs + 100), tc.free_left);
        if (tc.refuse_at != 0) {
            EXPECT_EQ(g.peek32(kDs + 48), kBufs + 0x100) << "the refused buffer is back first";
        }
    }
}

// A connect replaces the acquisition port: the old one is sent a disconnect
// first, and a refused disconnect ends the request with its error, the old
// port kept and nothing more sent. A new port takes the clock anew from its
// data and is sent the connect; the same port again changes nothing.
// A close stops the stream, disconnects its acquisition with a bare
// disconnect message, tells every subscriber, empties the table and, with
// nothing outstanding, holds the close for the thread's end.
TEST(StreamClientRequests, CloseDisconnectsAndHoldsTheClose) {
    constexpr uint32_t kDoClose = 0x1677a0, kSendAcq = 0x167350, kForEach = 0x1672bc, kDs = 0x500000,
                       kReq = 0x510000;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    g.poke32(kDs + 40, 0x55);
    g.poke8(kDs + 20, 1);
    g.poke32(kDs + 144, 2);
    std::vector<uint32_t> words;
    bed.fake(kSendAcq, [&](PPCContext* c) {
        for (uint32_t at = 0; at < 32; at += 4) words.push_back(g.peek32(c->r[4] + at));
        c->r[3] = 0;
    });
    std::vector<uint32_t> ops;
    bed.fake(kForEach, [&](PPCContext* c) {
        ops.push_back(g.peek32(c->r[4]));
        c->r[3] = 0x44;
    });
    EXPECT_EQ(bed.call(kDoClose, {kDs, kReq}), 0x44u);
    EXPECT_EQ(words, (std::vector<uint32_t>{3, 0, kReq, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ops.size(), 1u);
    EXPECT_EQ(g.peek8(kDs + 20), 0u);
    EXPECT_EQ(g.peek32(kDs + 144), 0u);
    EXPECT_EQ(g.peek8(kDs + 26), 1u);
    EXPECT_EQ(g.peek32(kDs + 120), kReq);
    // Without an acquisition there is nothing to disconnect; the
    // subscribers are still told.
    g.poke32(kDs + 40, 0);
    words.clear();
    ops.clear();
    EXPECT_EQ(bed.call(kDoClose, {kDs, kReq}), 0x44u);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(ops.size(), 1u);
}

// An end-of-stream request is held in the record until the stream reports;
// a different one replaces it and the earlier is answered as cancelled,
// while the same request again is no replacement and gets no answer.
TEST(StreamClientRequests, AnEndOfStreamRequestReplacesTheOneHeld) {
    constexpr uint32_t kDoEos = 0x168254, kReply = 0x1670d8, kDs = 0x500000, kReq = 0x510000,
                       kOther = 0x520000;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    bed.fake(kReply, [](PPCContext* c) { c->r[3] = 0x77; });
    g.poke32(kDs + 108, 0);
    EXPECT_EQ(bed.call(kDoEos, {kDs, kReq}), 0u);
    EXPECT_EQ(g.peek32(kDs + 108), kReq);
    EXPECT_EQ(bed.call(kDoEos, {kDs, kReq}), 0u);
    EXPECT_TRUE(bed.calls_to(kReply).empty());
    EXPECT_EQ(bed.call(kDoEos, {kDs, kOther}), 0u);
    EXPECT_EQ(g.peek32(kDs + 108), kOther);
    const auto replies = bed.calls_to(kReply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].r(3), kReq);
    EXPECT_EQ(replies[0].r(4), 0xE146E101u);  // cancelled
    EXPECT_EQ(replies[0].lr, 0x6825cu);
}

TEST(StreamClientRequests, ConnectReplacesTheAcquisition) {
    constexpr uint32_t kDoConnect = 0x168160, kSendAcq = 0x167350, kSwitched = 0x167de4, kDs = 0x500000,
                       kReq = 0x510000;
    struct Case {
        const char* what;
        uint32_t old_port, new_port, refuse;  // refuse: the disconnect's answer
        uint32_t result, port_after;
        std::vector<uint32_t> sent;  // the messages' kinds: 3 disconnect, 2 connect
        bool switched;
    };
    const Case cases[] = {
        {"first connect", 0, 0x66, 0, 0x77, 0x66, {2}, true},
        {"replaced", 0x55, 0x66, 0, 0x77, 0x66, {3, 2}, true},
        {"disconnect refused", 0x55, 0x66, 0xE146F0FFu, 0xE146F0FFu, 0x55, {3}, false},
        {"disconnected only", 0x55, 0, 0, 0x33, 0, {3}, false},
        {"the same port", 0x55, 0x55, 0, 0, 0x55, {}, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        g.poke32(kDs + 40, tc.old_port);
        g.poke32(kDs + 44, 4096);
        g.poke8(kDs + 27, 1);
        g.poke32(kReq + 16, tc.new_port);
        std::vector<uint32_t> sent;
        bed.fake(kSendAcq, [&](PPCContext* c) {
            const uint32_t kind = g.peek32(c->r[4]);
            sent.push_back(kind);
            if (kind == 3) {  // a bare disconnect: no request and no parameters
                for (uint32_t at = 4; at < 32; at += 4) EXPECT_EQ(g.peek32(c->r[4] + at), 0u) << "word " << at;
            }
            c->r[3] = kind == 3 ? (tc.refuse != 0 ? tc.refuse : 0x33u) : 0x77u;
        });
        bed.fake(kSwitched);
        EXPECT_EQ(bed.call(kDoConnect, {kDs, kReq}), tc.result);
        EXPECT_EQ(sent, tc.sent);
        EXPECT_EQ(g.peek32(kDs + 40), tc.port_after);
        EXPECT_EQ(g.peek8(kDs + 27), 0) << "the aborted flag is cleared";
        EXPECT_EQ(bed.calls_to(kSwitched).size(), tc.switched ? 1u : 0u);
        // The clock is resynchronised: taken anew from the next chunk's time.
        for (uint32_t flag : {32u, 33u, 34u}) EXPECT_EQ(g.peek8(kDs + flag), tc.switched ? 1 : 0) << flag;
    }
}

// A go-marker sent to the acquisition marks the stream as repositioning
// (even with an answer of 0); a refused one leaves the mark clear.
TEST(StreamClientRequests, AGoMarkerSentMarksTheStreamRepositioning) {
    constexpr uint32_t kGoMarker = 0x1680b4, kSendAcq = 0x167350, kDs = 0x500000;
    for (const auto& [answer, marked] : {std::pair{0u, 1u}, {0x77u, 1u}, {0xE146F0FFu, 0u}}) {
        SCOPED_TRACE(answer);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        bed.fake(kSendAcq, [answer](PPCContext* c) { c->r[3] = answer; });
        EXPECT_EQ(bed.call(kGoMarker, {kDs, 0, 5, 0, 0}), answer);
        EXPECT_EQ(g.peek8(kDs + 24), marked);
    }
}

TEST_F(StreamEngine, HaltMessage) {
    uint32_t port = 0x55, record = 0x430000, item = 0x77;
    bed.fake(0x16aad0, [&](PPCContext* c) { c->r[3] = port; });
    bed.fake(0x13b548, [&](PPCContext* c) { c->r[3] = record; });
    bed.fake(0x16ab34, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], port) << "the message item replies to the halt port";
        c->r[3] = item;
    });
    g().poke32(record, 0xffffffff);
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0u);
    EXPECT_EQ(g().peek32(kDs + 136), 0x55u);
    EXPECT_EQ(g().peek32(kDs + 140), record);
    EXPECT_EQ(g().peek32(record), 0u);
    EXPECT_EQ(g().peek32(record + 4), 0x77u);
    item = 0;  // item 0 is an item, not a failure
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0u);
    port = 0;  // nor is port 0
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0u);
    EXPECT_EQ(g().peek32(kDs + 136), 0u);
    port = 0x55;
    item = 0xfffffff0;
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0xE146F105u);
    record = 0;
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0xE146F006u);
    port = 0xffffffff;
    EXPECT_EQ(call(kHaltMsg, {kDs}), 0xE146F104u);
    EXPECT_EQ(g().peek32(kDs + 136), 0xffffffffu);
}

// Called through the runtime's indirect path, each way out of each entry
// answers as a plain return: the host value is what an indirect caller
// gets back.
TEST_F(StreamEngine, EveryWayOutIsAPlainReturn) {
    uint32_t port = 0x55, record = 0x430000, item = 0x77;
    bed.fake(0x16aad0, [&](PPCContext* c) { c->r[3] = port; });
    bed.fake(0x13b548, [&](PPCContext* c) { c->r[3] = record; });
    bed.fake(0x16ab34, [&](PPCContext* c) { c->r[3] = item; });
    bed.fake(0x1a0000);
    call(kIsRunning, {kDs});  // the bed's rows in place for the direct calls below
    struct Case {
        const char* name;
        uint32_t fn;
        std::vector<uint32_t> args;
        std::function<void()> before;
        std::optional<uint32_t> r3;  // none: whatever the last callee left
    } cases[] = {
        {"no request to add", kAddToTail, {kDs, 0}, [] {}, kDs},
        {"a request added", kAddToTail, {kDs, req(0)}, [] {}, kDs},
        {"the head removed", kGetNext, {kDs}, [] {}, req(0)},
        {"a request being served", kHandle, {kDs, 0}, [&] { g().poke32(kDs + 128, 1); }, kDs},
        {"an empty queue", kHandle, {kDs, 0}, [&] { g().poke32(kDs + 128, 0); }, kDs},
        {"a table word that is no stub", kHandle, {kDs, req(1)},
         [&] {
             g().poke32(req(1), 3);
             g().poke32(0x168eb8 + 4 * 3, 0x1a0000);
         },
         {}},
        {"a request served", kHandle, {kDs, req(2)},
         [&] {
             g().poke32(kDs + 112, 0);
             g().poke32(req(2), 11);
         },
         {}},
        {"the request port", kMsgPort, {kDs}, [] {}, 0x4321},
        {"a clock read", kGetClock, {kDs, kClock}, [] {}, {}},
        {"a clock set", kSetClock, {kDs, 1, 2}, [] {}, {}},
        {"the running byte", kIsRunning, {kDs}, [&] { g().poke8(kDs + 20, 1); }, 1},
        {"a halt message", kHaltMsg, {kDs}, [] {}, 0},
        {"no halt item", kHaltMsg, {kDs}, [&] { item = 0xfffffff0; }, 0xE146F105},
        {"no halt record", kHaltMsg, {kDs}, [&] { record = 0; }, 0xE146F006},
        {"no halt port", kHaltMsg, {kDs}, [&] { port = 0xffffffff; }, 0xE146F104},
        {"not a stream: clock read", kGetClock, {kDs, kClock}, [&] { g().poke32(kDs + 276, 0); }, {}},
        {"not a stream: clock set", kSetClock, {kDs, 1, 2}, [] {}, {}},
        // A note that prints some characters: the answer is still 0.
        {"not a stream: running byte", kIsRunning, {kDs}, [&] { g().poke_string(0x169528, "no stream\n"); }, 0},
        {"not a stream: request port", kMsgPort, {kDs}, [] {}, 0xE146F009},
    };
    for (const Case& t : cases) {
        t.before();
        PPCContext& c = *bed.ctx();
        for (size_t i = 0; i < t.args.size(); ++i) c.r[3 + i] = t.args[i];
        EXPECT_EQ(RECOMP_INDIRECT_FROM(&c, t.fn), 0u) << t.name;
        if (t.r3) {
            EXPECT_EQ(c.r[3], *t.r3) << t.name;
        }
    }
}

class StreamStartUp : public StreamEngine {
public:
    static constexpr uint32_t kBlock = 0x440000, kRecord = 0x450000, kBuffers = 0x460000;
    void SetUp() override {
        StreamEngine::SetUp();
        bed.fake(0x13b548, [this](PPCContext* c) {
            if (allocs == 0) {
                EXPECT_EQ(c->r[3], 280u);
                EXPECT_EQ(c->r[4], 0x100u) << "zero-filled";
            }
            c->r[3] = allocs++ == 0 ? record : 0x458000;
        });
        bed.fake(0x173de8, [this](PPCContext* c) { c->r[3] = audio; });
        bed.fake(0x16aad0, [this](PPCContext* c) {
            if (c->r[3] != 0) g().poke32(c->r[3], 1u << (8 + ports));
            c->r[3] = ports == refused_port ? 0xE146F105u : ports == zero_port ? 0 : 0x100 + ports;
            ++ports;
        });
        bed.fake(0x16ab34, [](PPCContext* c) { c->r[3] = 0x700; });
        bed.fake(0x16a900, [this](PPCContext* c) {
            pools.push_back({c->r[3], c->r[4]});
            c->r[3] = pools.size() == refused_pool ? 0 : 0x470000 + 0x100 * static_cast<uint32_t>(pools.size());
        });
        bed.fake(0x166b2c, [this](PPCContext* c) { c->r[3] = fill; });
        bed.fake(0x167500);
        bed.kernel(174, [this](PPCContext* c) {
            semaphores.push_back({c->r[3], c->r[4]});
            return semaphore;
        });
        bed.kernel(165, [this](PPCContext* c) {
            signals.push_back({c->r[3], c->r[4]});
            return 0u;
        });
        g().poke32(kBlock + 0, 0x55);
        g().poke32(kBlock + 4, 0x8000);
        g().poke32(kBlock + 8, 4096);
        g().poke32(kBlock + 12, kBuffers);
        g().poke32(kBlock + 16, 40);
        g().poke32(kBlock + 20, 0xE146F110);
        g().poke32(kBlock + 24, 0xffffffff);
        g().poke32(kBuffers, kBuffers + 0x20);
        g().poke32(kBuffers + 0x20, kBuffers + 0x40);
    }
    uint32_t start() { return call(0x1690d4, {kBlock}); }

    uint32_t record = kRecord, audio = 1, fill = 1;
    size_t refused_pool = 0;  // the message pool made as 0 (1: the subscribers', 2: the acquisition's)
    uint32_t refused_port = 99;  // the port refused (0: the request port, 1: the acquisition's replies)
    uint32_t zero_port = 99;     // the port answered as item 0
    uint32_t semaphore = 0x300;
    uint32_t allocs = 0, ports = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pools, signals, semaphores;
};

TEST_F(StreamStartUp, BuildsTheRecordAndSignalsTheCreator) {
    EXPECT_EQ(start(), kRecord);
    EXPECT_EQ(g().peek32(kRecord + 276), 0x12345678u);
    EXPECT_EQ(g().peek32(kRecord + 44), 4096u);
    EXPECT_EQ(g().peek32(kRecord + 48), kBuffers);
    EXPECT_EQ(g().peek32(kRecord + 96), 3u);
    EXPECT_EQ(g().peek32(kRecord + 100), 3u);
    EXPECT_EQ(g().peek32(kRecord + 52), 0x100u);
    EXPECT_EQ(g().peek32(kRecord + 56), 0x100u);
    EXPECT_EQ(g().peek32(kRecord + 60), 0x101u);
    EXPECT_EQ(g().peek32(kRecord + 64), 0x200u);
    EXPECT_EQ(g().peek32(kRecord + 72), 0x102u);
    EXPECT_EQ(g().peek32(kRecord + 76), 0x400u);
    EXPECT_EQ(g().peek32(kRecord + 0), 0x300u);
    EXPECT_EQ(semaphores, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}})) << "the clock's lock: no name, priority 0";
    EXPECT_EQ(g().peek32(kRecord + 136), 0x103u) << "the halt message's port";
    EXPECT_EQ(g().peek32(kRecord + 140), 0x458000u);
    EXPECT_EQ(pools, (std::vector<std::pair<uint32_t, uint32_t>>{{40, 28}, {9, 32}}));
    EXPECT_EQ(g().peek32(kRecord + 80), 0x470100u);
    EXPECT_EQ(g().peek32(kRecord + 68), 0x470200u);
    EXPECT_EQ(g().peek32(kBlock + 20), 0u);
    EXPECT_EQ(g().peek32(kBlock + 24), 0x100u);
    EXPECT_EQ(g().peek32(kBlock + 28), kRecord);
    EXPECT_EQ(signals, (std::vector<std::pair<uint32_t, uint32_t>>{{0x55, 0x8000}}));
    EXPECT_TRUE(bed.calls_to(0x167500).empty());
}

TEST_F(StreamStartUp, FailuresAreReportedThroughTheStartBlock) {
    struct Case {
        const char* name;
        uint32_t first_link, second_link, record, audio, fill, status;
        bool torn_down;
        size_t refused_pool = 0;
        uint32_t refused_port = 99;
    } cases[] = {
        {"one buffer", 0, 0, kRecord, 1, 1, 0xE146F114, true},
        {"no buffers", 0, 0, kRecord, 1, 1, 0xE146F114, true},
        {"link not a multiple of 4", kBuffers + 0x20, 0x1002, kRecord, 1, 1, 0xE146F10E, true},
        {"first buffer not a multiple of 4", 0, 0, kRecord, 1, 1, 0xE146F10E, true},
        {"no memory", kBuffers + 0x20, 0, 0, 1, 1, 0xE146F006, false},
        {"no audio folio", kBuffers + 0x20, 0, kRecord, 0xfffffff0, 1, 0xfffffff0, true},
        {"no message items", kBuffers + 0x20, 0, kRecord, 1, 0, 0xE146F105, true},
        {"no subscriber message pool", kBuffers + 0x20, 0, kRecord, 1, 1, 0xE146F006, true, 1},
        {"no acquisition message pool", kBuffers + 0x20, 0, kRecord, 1, 1, 0xE146F006, true, 2},
        {"no acquisition reply port", kBuffers + 0x20, 0, kRecord, 1, 1, 0xE146F105, true, 0, 1},
    };
    // The tear-down's own answer is not the start-up's.
    bed.fake(0x167500, [](PPCContext* c) { c->r[3] = 0x5a5a5a5a; });
    for (const Case& t : cases) {
        allocs = ports = 0;
        signals.clear();
        bed.clear_log();
        record = t.record;
        audio = t.audio;
        fill = t.fill;
        refused_pool = t.refused_pool;
        refused_port = t.refused_port;
        pools.clear();
        const std::string name = t.name;
        g().poke32(kBlock + 12, name == "no buffers" ? 0 : name == "first buffer not a multiple of 4" ? 1 : kBuffers);
        g().poke32(kBlock + 20, 0xE146F110);
        g().poke32(kBlock + 28, 0);
        g().poke32(kBuffers, t.first_link);
        g().poke32(kBuffers + 0x20, t.second_link);
        g().poke32(kRecord + 276, 0);
        EXPECT_EQ(start(), 0u) << t.name;
        EXPECT_EQ(g().peek32(kBlock + 20), t.status) << t.name;
        EXPECT_EQ(g().peek32(kBlock + 28), 0u) << t.name;
        EXPECT_EQ(g().peek32(kRecord + 276), 0u) << t.name;
        EXPECT_EQ(signals.size(), 1u) << t.name;
        EXPECT_EQ(bed.calls_to(0x167500).size(), t.torn_down ? 1u : 0u) << t.name;
    }
}

// Only a negative answer is a failure: an audio folio opened as 0, or a
// port or a clock lock that comes back as item 0, is stored and the build
// goes on to the pools.
TEST_F(StreamStartUp, ItemZeroForAPortOrTheLockIsNoFailure) {
    struct Case {
        const char* name;
        uint32_t zero_port, semaphore, audio, word, want;
    } const cases[] = {
        {"request port", 0, 0x300, 1, 52, 0},
        {"acquisition reply port", 1, 0x300, 1, 60, 0},
        {"clock lock", 99, 0, 1, 0, 0},
        {"audio folio", 99, 0x300, 0, 52, 0x100},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        allocs = ports = 0;
        zero_port = t.zero_port;
        semaphore = t.semaphore;
        audio = t.audio;
        pools.clear();
        g().poke32(kBlock + 20, 0xE146F110);
        g().poke32(kRecord + t.word, 0xdead);
        EXPECT_EQ(start(), kRecord);
        EXPECT_EQ(g().peek32(kRecord + t.word), t.want);
        EXPECT_EQ(g().peek32(kRecord + 72), 0x102u) << "the later ports made";
        EXPECT_EQ(pools, (std::vector<std::pair<uint32_t, uint32_t>>{{40, 28}, {9, 32}}));
        EXPECT_EQ(g().peek32(kRecord + 80), 0x470100u);
        EXPECT_EQ(g().peek32(kRecord + 68), 0x470200u);
        EXPECT_EQ(g().peek32(kBlock + 20), 0u);
    }
}

// Through the indirect path the start-up answers as a plain return, with
// the record or 0 in r3.
TEST_F(StreamStartUp, StartUpIsAPlainReturn) {
    start();  // the bed's rows in place for the direct calls below
    for (const uint32_t rec : {uint32_t{kRecord}, 0u}) {
        allocs = ports = 0;
        record = rec;
        bed.ctx()->r[3] = kBlock;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), 0x1690d4), 0u) << rec;
        EXPECT_EQ(bed.ctx()->r[3], rec);
    }
}

}  // namespace
