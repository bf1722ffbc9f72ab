// The audio subscribers' shared request handling and the sampled-audio
// subscriber's creation, context and thread, on a scripted kernel with the
// channel layer standing in where a case does not need it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/bump_allocator.h"
#include "support/stream_request_stub.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kDoData = 0x162fe4, kDoSetChan = 0x1631cc, kDoGetChan = 0x16327c, kDoControl = 0x1632a4,
                   kDoStart = 0x163498, kRequests = 0x1635dc, kThread = 0x165848, kInit = 0x1655e4,
                   kNew = 0x165708, kSendDecoder = 0x162e98, kMpauChunk = 0x162ef4;
constexpr uint32_t kCloseChan = 0x161818, kStartChan = 0x162040, kCloseAll = 0x161e40, kInitChan = 0x161ae8,
                   kSetAmp = 0x161238, kOpenAudio = 0x173de8, kDSAlloc = 0x13b548, kDSFree = 0x13b5dc,
                   kNewPort = 0x16aad0, kNewThread = 0x16ac14, kAllocPool = 0x16a960,
                   kReturnPool = 0x16a998, kQueueNew = 0x162480, kBegin = 0x161f08, kReplyMsg = 0x1628a0;
constexpr uint32_t kCtx = 0x500000, kMsg = 0x520000, kBlock = 0x530000, kChunk = 0x540000;
constexpr uint32_t kPort = 0x6001;

uint32_t chan(uint32_t n) { return kCtx + 24 + 68 * n; }

class AudioRequests : public ::testing::Test {
public:
    void SetUp() override {
        bed.kernel(147, [this](PPCContext* c) {
            replies.push_back({g().peek32(c->r[5]), c->r[4]});
            return 0u;
        });
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t request(uint32_t fn, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        g().poke32(kMsg + 16, a1);
        g().poke32(kMsg + 20, a2);
        g().poke32(kMsg + 24, a3);
        return bed.call(fn, {kCtx, kMsg});
    }
    TranslatedBed bed;
    std::vector<std::pair<uint32_t, uint32_t>> replies;  // (code of the record, status)
};

TEST_F(AudioRequests, ControlOperations) {
    const uint32_t block = 0x550000;
    g().poke32(block, 5);
    EXPECT_EQ(request(kDoControl, 3, block), 0u);
    EXPECT_EQ(g().peek32(kCtx + 20), 5u);
    g().poke32(block, 0);
    EXPECT_EQ(request(kDoControl, 7, block), 0u);
    EXPECT_EQ(g().peek32(block), 5u);
    EXPECT_EQ(request(kDoControl, 12, block), 0u);
    EXPECT_EQ(request(kDoControl, 5, block), 0u);
    g().poke32(block, 8);
    for (uint32_t op : {1u, 2u, 3u, 4u, 6u, 10u, 11u}) EXPECT_EQ(request(kDoControl, op, block), 0xE146F119u) << op;
    EXPECT_EQ(g().peek32(kCtx + 20), 5u);
    // Amplitude through the channel layer: get after set.
    g().poke32(block, 2);
    g().poke32(block + 4, 1234);
    EXPECT_EQ(request(kDoControl, 1, block), 0u);
    g().poke32(block + 4, 0);
    EXPECT_EQ(request(kDoControl, 4, block), 0u);
    EXPECT_EQ(g().peek32(block + 4), 1234u);
    // And the pan.
    g().poke32(block + 4, 9000);
    EXPECT_EQ(request(kDoControl, 2, block), 0u);
    g().poke32(block + 4, 0);
    EXPECT_EQ(request(kDoControl, 6, block), 0u);
    EXPECT_EQ(g().peek32(block + 4), 9000u);
}

// Each channel operation hands the block's channel and argument to its
// routine and answers with what it gave. A channel past the last is
// refused here, except by close and flush, which leave it to the channel
// layer.
TEST_F(AudioRequests, ControlOperationsReachTheirChannelRoutines) {
    constexpr uint32_t kAnswer = 0xE146F0AAu, kOutOfRange = 0xE146F119u;
    const uint32_t block = 0x550000;
    struct Case {
        uint32_t op, routine;
        std::vector<uint32_t> args;  // r5 onwards, after the context and channel
        bool range_checked;
    } const cases[] = {
        {1, 0x161238, {0x4444}, true},      {2, 0x161374, {0x4444}, true},  {4, 0x1614a0, {block + 4}, true},
        {6, 0x1614f0, {block + 4}, true},   {8, 0x161818, {}, false},       {9, 0x16162c, {}, false},
        {10, 0x161524, {1}, true},          {11, 0x161a40, {1}, true},
    };
    for (const Case& k : cases) bed.fake(k.routine, [](PPCContext* c) { c->r[3] = kAnswer; });
    g().poke32(block + 4, 0x4444);
    for (const Case& k : cases) {
        for (const uint32_t n : {7u, 8u}) {
            SCOPED_TRACE(testing::Message() << "op " << k.op << " channel " << n);
            bed.clear_log();
            g().poke32(block, n);
            const bool refused = n == 8 && k.range_checked;
            EXPECT_EQ(request(kDoControl, k.op, block), refused ? kOutOfRange : kAnswer);
            const auto calls = bed.calls_to(k.routine);
            ASSERT_EQ(calls.size(), refused ? 0u : 1u);
            if (refused) continue;
            EXPECT_EQ(calls[0].r(3), kCtx);
            EXPECT_EQ(calls[0].r(4), n);
            for (size_t i = 0; i < k.args.size(); ++i) EXPECT_EQ(calls[0].r(5 + static_cast<unsigned>(i)), k.args[i]) << i;
        }
    }
}

TEST_F(AudioRequests, StartVisitsEveryChannelInOrderWithItsFlushFlag) {
    std::vector<uint32_t> seen;
    bed.fake(kStartChan, [&](PPCContext* c) {
        seen.push_back(c->r[4] * 16 + c->r[5]);
        c->r[3] = 0xE146F119;
    });
    EXPECT_EQ(request(kDoStart, 1), 0u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 17, 33, 49, 65, 81, 97, 113}));
}

TEST_F(AudioRequests, SetChannelChangesClientBitsAndClosesOrStarts) {
    bed.fake(kCloseChan);
    bed.fake(kStartChan);
    EXPECT_EQ(request(kDoSetChan, 8, 0, 0xFFFFFFFF), 0xE146F119u);
    g().poke32(chan(3), 0x3);
    EXPECT_EQ(request(kDoSetChan, 3, 0, 0xFFFFFFFF), 0u);
    EXPECT_EQ(g().peek32(chan(3)), 0x2u);  // bits 1-15 kept
    EXPECT_EQ(bed.calls_to(kCloseChan).size(), 1u);
    EXPECT_EQ(request(kDoSetChan, 3, 0xABCD0001, 0xFFFFFFFF), 0u);
    EXPECT_EQ(g().peek32(chan(3)), 0xABCD0003u);
    EXPECT_EQ(bed.calls_to(kStartChan).size(), 1u);
    EXPECT_EQ(request(kDoGetChan, 3), 0xABCD0003u);
    EXPECT_EQ(request(kDoGetChan, 8), 0xE146F119u);
}

// Only a change of the enable bit closes or starts the channel; a mask
// without that bit leaves it as it was.
TEST_F(AudioRequests, SetChannelClosesOrStartsOnlyWhenEnablingChanges) {
    bed.fake(kCloseChan);
    bed.fake(kStartChan);
    struct Case {
        uint32_t old, bits, mask, now;
        size_t closes, starts;
    } cases[] = {
        {0x1, 0x1, 0xFFFFFFFF, 0x1, 0, 0},  // stays enabled
        {0x0, 0x0, 0xFFFFFFFF, 0x0, 0, 0},  // stays disabled
        {0x1, 0x0, 0xFFFFFFFF, 0x0, 1, 0},
        {0x0, 0x1, 0xFFFFFFFF, 0x1, 0, 1},
        {0x1, 0x0, 0xFFFFFFFE, 0x1, 0, 0},  // the enable bit masked off
        {0x0, 0x1, 0xFFFFFFFE, 0x0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "old " << c.old << " bits " << c.bits << " mask " << c.mask);
        bed.clear_log();
        g().poke32(chan(2), c.old);
        EXPECT_EQ(request(kDoSetChan, 2, c.bits, c.mask), 0u);
        EXPECT_EQ(g().peek32(chan(2)), c.now);
        const auto closes = bed.calls_to(kCloseChan), starts = bed.calls_to(kStartChan);
        ASSERT_EQ(closes.size(), c.closes);
        ASSERT_EQ(starts.size(), c.starts);
        for (const auto& call : closes) {
            EXPECT_EQ(call.r(3), kCtx);
            EXPECT_EQ(call.r(4), 2u);
        }
        for (const auto& call : starts) {  // started as it stands, not flushed
            EXPECT_EQ(call.r(3), kCtx);
            EXPECT_EQ(call.r(4), 2u);
            EXPECT_EQ(call.r(5), 0u);
        }
    }
}

TEST_F(AudioRequests, DataByChunkKind) {
    bed.fake(kQueueNew);
    bed.fake(kBegin);
    bed.fake(kInitChan, [](PPCContext* c) { c->r[3] = 0xE146F119; });
    bed.fake(kCloseChan, [](PPCContext* c) { c->r[3] = 0xE146F119; });
    bed.fake(kMpauChunk, [](PPCContext* c) { c->r[3] = 0xE146F105; });
    g().poke32(kMsg, 0);
    g().poke32(kMsg + 16, kChunk);
    struct Case {
        uint32_t size, subtype, channel;
        bool answered;
        uint32_t status;
    } cases[] = {
        {19, 0x53534D50, 0, true, 0},           // too short
        {64, 0x53534D50, 5, false, 0},          // 'SSMP': answered when played
        {64, 0x53484452, 9, true, 0},           // 'SHDR' that fails: answered 0
        {64, 0x3146524D, 0, true, 0xE146F105},  // '1FRM' without a decoder record
        {64, 0x3446527D, 8, true, 0},           // '4FR}' for channel 8
        // Each frame subtype goes to the decoder; its neighbours do not.
        {64, 0x3146527B, 0, true, 0xE146F105},  // '1FR{'
        {64, 0x3446527D, 0, true, 0xE146F105},  // '4FR}'
        {64, 0x3246524D, 0, true, 0xE146F105},  // '2FRM'
        {64, 0x3046524D, 0, true, 0},           // '0FRM'
        {64, 0x3546524D, 0, true, 0},           // '5FRM'
        {64, 0x3146527C, 0, true, 0},           // '1FR|'
        {64, 0x12345678, 0, true, 0},
    };
    for (const Case& k : cases) {
        replies.clear();
        g().poke32(kChunk + 4, k.size);
        g().poke32(kChunk + 12, k.channel);
        g().poke32(kChunk + 16, k.subtype);
        const uint32_t result = bed.call(kDoData, {kCtx, kMsg});
        ASSERT_EQ(replies.size(), k.answered ? 1u : 0u) << std::hex << k.subtype;
        if (k.answered) {
            EXPECT_EQ(replies[0].second, k.status) << std::hex << k.subtype;
        } else {
            EXPECT_EQ(result, 0u) << "sample data queued";
        }
    }
    EXPECT_EQ(bed.calls_to(kQueueNew).size(), 1u);
    const auto begun = bed.calls_to(kBegin);  // the sample data's channel plays on
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].r(3), kCtx);
    EXPECT_EQ(begun[0].r(4), 5u);
    EXPECT_EQ(bed.calls_to(kCloseChan).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMpauChunk).size(), 4u);
}

TEST_F(AudioRequests, ClosingIsAnsweredAfterTeardownAndLaterMessagesAreLeft) {
    // Messages on the port: opening, code 12, data, closing, opening.
    const uint32_t codes[] = {7, 12, 0, 8, 7};
    std::deque<uint32_t> port;
    for (uint32_t i = 0; i < 5; ++i) {
        g().poke32(kMsg + 32 * i, codes[i]);
        g().poke32(kMsg + 32 * i + 16, kChunk);
        g().poke32(0x560000 + 64 * i + 44, kMsg + 32 * i);
        port.push_back(0x7000 + i);
    }
    g().poke32(kChunk + 4, 64);
    g().poke32(kChunk + 16, 0x53534D50);
    bed.fake(kQueueNew);
    bed.fake(kBegin);
    bed.kernel(146, [&](PPCContext*) {
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.pop_front();
        return m;
    });
    bed.kernel(34, [](PPCContext* c) { return 0x560000 + 64 * (c->r[3] - 0x7000); });
    g().poke32(kCtx + 4, 0x100);
    bed.kernel(166, [](PPCContext*) { return 0x100u; });
    std::vector<std::string> order;
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = kCtx; });
    bed.fake(kCloseAll, [&](PPCContext*) { order.push_back("close-all"); });
    bed.fake(kDSFree, [&](PPCContext*) { order.push_back("free"); });
    bed.kernel(147, [&](PPCContext* c) {
        order.push_back("reply:" + std::to_string(g().peek32(c->r[5])) + "=" + std::to_string(c->r[4]));
        return 0u;
    });
    g().poke32(bed.ctx()->r[1] - 32 + 8, kMsg);  // stale stack where the thread keeps its end message
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(order, (std::vector<std::string>{"reply:7=0", "reply:12=0", "close-all", "close-all", "free", "free",
                                               "reply:8=0"}));
    EXPECT_EQ(port.size(), 1u);
}

// A thread whose set-up gives no context waits for nothing, closes and
// frees nothing, and answers no message (whatever its stack held).
TEST_F(AudioRequests, AThreadWithoutAContextWaitsFreesAndAnswersNothing) {
    const uint32_t end_word = bed.ctx()->r[1] - 32 + 8;
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kCloseAll);
    bed.fake(kDSFree);
    uint32_t waits = 0;
    bed.kernel(166, [&](PPCContext*) {
        ++waits;
        g().poke32(end_word, kMsg);  // a loop that waits at all ends at once
        return 0u;
    });
    bed.kernel(147, [](PPCContext*) { return 0u; });
    g().poke32(end_word, kMsg);
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(waits, 0u);
    EXPECT_TRUE(bed.calls_to(kCloseAll).empty());
    EXPECT_TRUE(bed.calls_to(kDSFree).empty());
    EXPECT_TRUE(bed.selectors(1, 147).empty());
}

// The end of the stream: the sampled-audio subscriber answers it at once;
// an 'MPAU' subscriber holds it while its sound is still to play, and a
// stop answers it first.
TEST_F(AudioRequests, TheEndOfStreamIsHeldByTheMpegSubscriberUntilAStop) {
    std::deque<uint32_t> port;
    bed.kernel(146, [&](PPCContext*) {
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.pop_front();
        return m;
    });
    bed.kernel(34, [](PPCContext* c) { return 0x560000 + 64 * (c->r[3] - 0x7000); });
    const uint32_t codes[] = {9, 6};  // end of stream, stop
    for (uint32_t i = 0; i < 2; ++i) {
        g().poke32(kMsg + 32 * i, codes[i]);
        g().poke32(0x560000 + 64 * i + 44, kMsg + 32 * i);
    }
    bed.fake(0x161dd8);  // stopping the channels
    for (const uint32_t type : {0x534E4453u, 0x4D504155u}) {
        replies.clear();
        g().poke32(kCtx + 572, type);
        g().poke32(kCtx + 608, 0);
        port = {0x7000};
        bed.call(kRequests, {kCtx, kBlock});
        const bool mpeg = type == 0x4D504155u;
        using Replies = std::vector<std::pair<uint32_t, uint32_t>>;
        const Replies at_once = mpeg ? Replies() : Replies(1, {9, 0});
        EXPECT_EQ(replies, at_once);
        EXPECT_EQ(g().peek32(kCtx + 608), mpeg ? kMsg : 0u);
        port = {0x7001};
        bed.call(kRequests, {kCtx, kBlock});
        EXPECT_EQ(replies.back(), (std::pair<uint32_t, uint32_t>{6, 0}));
        EXPECT_EQ(replies.front(), (std::pair<uint32_t, uint32_t>{9, 0})) << "answered before the stop";
        EXPECT_EQ(g().peek32(kCtx + 608), 0u);
    }
}

// A held end of stream is answered before a sync, stop, closing, abort or
// branch request is handled, and stays held through every other request.
TEST_F(AudioRequests, AHeldEndOfStreamIsAnsweredFirstOnlyByTheRequestsThatEndPlay) {
    std::deque<uint32_t> port;
    bed.kernel(146, [&](PPCContext*) {
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.pop_front();
        return m;
    });
    bed.kernel(34, [](PPCContext* c) { return 0x560000 + 64 * (c->r[3] - 0x7000); });
    // Every request's own handler does nothing here.
    for (uint32_t h : {0x162fe4u, 0x16327cu, 0x1631ccu, 0x1632a4u, 0x163554u, 0x163498u, 0x163518u, 0x163470u,
                       0x163478u, 0x16357cu, 0x16359cu})
        bed.fake(h);
    g().poke32(kCtx + 572, 0x4D504155u);  // 'MPAU'
    const uint32_t held = kMsg + 64;
    g().poke32(held, 9);
    g().poke32(0x560000 + 44, kMsg);
    for (uint32_t code = 0; code <= 11; ++code) {
        if (code == 9) continue;
        replies.clear();
        g().poke32(kCtx + 608, held);
        g().poke32(kMsg, code);
        port = {0x7000};
        bed.call(kRequests, {kCtx, kBlock});
        const bool answered = code == 4 || code == 6 || code == 8 || code == 10 || code == 11;
        EXPECT_EQ(g().peek32(kCtx + 608), answered ? 0u : held) << code;
        const auto eof = std::count(replies.begin(), replies.end(), std::pair<uint32_t, uint32_t>{9, 0});
        EXPECT_EQ(eof, answered ? 1 : 0) << code;
    }
}

TEST_F(AudioRequests, ARefusedDecoderSendGoesBackToItsPoolUncounted) {
    g().poke32(kCtx + 576, 0x6100);
    g().poke32(kCtx + 580, 0x570000);
    g().poke32(kCtx + 584, 0x580000);
    const uint32_t rec = 0x590000;
    g().poke32(rec + 24, 0x7100);
    uint32_t result = 0;
    bed.kernel(150, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x6100u);
        EXPECT_EQ(c->r[4], 0x7100u);
        EXPECT_EQ(c->r[5], rec);
        EXPECT_EQ(c->r[6], 52u);
        return result;
    });
    bed.fake(kReturnPool);
    EXPECT_EQ(bed.call(kSendDecoder, {kCtx, rec}), 0u);
    EXPECT_EQ(g().peek32(kCtx + 600), 1u);
    result = 0xFFFFFFFF;
    g().poke32(rec + 16, 2);
    EXPECT_EQ(bed.call(kSendDecoder, {kCtx, rec}), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(kCtx + 600), 1u);
    ASSERT_EQ(bed.calls_to(kReturnPool).size(), 1u);
    EXPECT_EQ(bed.calls_to(kReturnPool)[0].r(3), 0x580000u);  // an output record: its own pool
}

TEST_F(AudioRequests, AnMpauChunkBecomesACompressedRecordAndTakesAnOutputBufferAlong) {
    g().poke32(kCtx + 580, 0x570000);
    g().poke32(kCtx + 584, 0x580000);
    g().poke32(kCtx + 612, 1);
    std::deque<uint32_t> pools[2] = {{0x590000}, {0x591000}};
    bed.fake(kAllocPool, [&](PPCContext* c) {
        auto& q = pools[c->r[3] == 0x570000 ? 0 : 1];
        c->r[3] = q.empty() ? 0 : q.front();
        if (!q.empty()) q.pop_front();
    });
    std::vector<uint32_t> sent;
    bed.fake(kSendDecoder, [&](PPCContext* c) {
        sent.push_back(c->r[4]);
        c->r[3] = 0;
    });
    g().poke32(kMsg + 16, kChunk);
    g().poke32(kMsg + 20, 3);
    g().poke32(kChunk + 4, 420);
    g().poke32(kChunk + 8, 777);
    EXPECT_EQ(bed.call(kMpauChunk, {kCtx, 2, kMsg}), 0u);
    const uint32_t d = 0x590000;
    const uint32_t want[][2] = {{8, 2}, {12, 3}, {16, 0}, {20, kMsg}, {28, kChunk + 20}, {32, 400}, {36, 777}, {40, 1}};
    for (const auto& w : want) EXPECT_EQ(g().peek32(d + w[0]), w[1]) << w[0];
    EXPECT_EQ(sent, (std::vector<uint32_t>{0x590000, 0x591000}));
    EXPECT_EQ(bed.call(kMpauChunk, {kCtx, 2, kMsg}), 0xE146F105u);
    EXPECT_EQ(bed.call(kMpauChunk, {kCtx, 2, 0}), 0u);
}

// The end of an MPEG audio stream is held (the first one only) while the
// track's tail is still queued; any other stream's end is left alone.
TEST_F(AudioRequests, OnlyAnMpegStreamsFirstEndIsHeld) {
    constexpr uint32_t kDoEOF = 0x163574, kMpau = 0x4D504155u, kSnds = 0x534E4453u;
    const struct {
        uint32_t type, held, want;
    } cases[] = {{kMpau, 0, kMsg}, {kMpau, 0x5a0000, 0x5a0000}, {kSnds, 0, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        g().poke32(kCtx + 572, k.type);
        g().poke32(kCtx + 608, k.held);
        EXPECT_EQ(bed.call(kDoEOF, {kCtx, kMsg}), 0u);
        EXPECT_EQ(g().peek32(kCtx + 608), k.want);
    }
}

// An abort closes every channel and answers with what the close gave.
TEST_F(AudioRequests, AnAbortClosesEveryChannel) {
    constexpr uint32_t kDoAbort = 0x16357c, kCloseAll = 0x161e40;
    bed.fake(kCloseAll, [](PPCContext* c) { c->r[3] = 0xE146F00Au; });
    EXPECT_EQ(bed.call(kDoAbort, {kCtx, kMsg}), 0xE146F00Au);
    const auto closes = bed.calls_to(kCloseAll);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].r(3), kCtx);
}

// A sync flushes every channel of the context; a stop stops them with the
// message's flush bit.
TEST_F(AudioRequests, SyncFlushesAndStopStopsEveryChannel) {
    constexpr uint32_t kDoSync = 0x163554, kDoStop = 0x163518, kFlushAll = 0x161eb4, kStopAll = 0x161dd8;
    bed.fake(kFlushAll);
    bed.fake(kStopAll);
    EXPECT_EQ(request(kDoSync), 0u);
    const auto flushes = bed.calls_to(kFlushAll);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].r(3), kCtx);
    EXPECT_EQ(request(kDoStop, 3), 0u);
    const auto stops = bed.calls_to(kStopAll);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].r(3), kCtx);
    EXPECT_EQ(stops[0].r(4), 1u);
}

// A subscriber whose thread cannot be started: the thread's error, the
// start signal freed, nothing waited on or subscribed.
TEST(SAudioStart, AThreadThatCannotStartFailsTheSubscriber) {
    constexpr uint32_t kNewSAudio = 0x165708, kNewThread = 0x16ac14, kNoThread = 0xE146F00Cu, kTask = 0x3c0000;
    TranslatedBed bed;
    bed.kernel(163, [](PPCContext*) { return 0x2101u; });
    bed.kernel(144, [](PPCContext*) { return 0x1000u; });
    bed.kernel(34, [](PPCContext*) { return kTask; });
    bed.kernel(143, [](PPCContext*) { return 0u; });
    bed.fake(kNewThread, [](PPCContext* c) { c->r[3] = kNoThread; });
    EXPECT_EQ(bed.call(kNewSAudio, {0x400000, 0, 0x7100}), kNoThread);
    const auto freed = bed.selectors(1, 143);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), 0x1000u);
    EXPECT_TRUE(bed.selectors(1, 166).empty()) << "no wait";
}

// Each request code reaches its own handler with the context and the
// message; a code past the last is answered 0 unhandled.
TEST_F(AudioRequests, EachCodeGoesToItsHandler) {
    const uint32_t handlers[] = {kDoData, kDoGetChan, kDoSetChan, kDoControl, 0x163554, kDoStart,
                                 0x163518, 0x163470, 0x163478, 0x163574, 0x16357c, 0x16359c};
    for (uint32_t h : handlers) bed.fake(h, [](PPCContext* c) { c->r[3] = 0; });
    uint32_t pending = 0;
    bed.kernel(146, [&](PPCContext*) { return std::exchange(pending, 0u); });
    bed.kernel(34, [](PPCContext*) { return kBlock; });
    g().poke32(kBlock + 44, kMsg);
    g().poke32(kCtx, kPort);
    bed.log_rows();
    for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(code);
        g().poke32(kMsg, code);
        pending = 0x7001;
        replies.clear();
        bed.clear_log();
        bed.call(kRequests, {kCtx, 0x550000});
        if (code >= 12) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].second, 0u) << "answered 0";
            for (const CallRecord& r : bed.log())
                if (r.kind == CallRecord::Kind::Guest) {
                    EXPECT_TRUE(r.addr == kRequests || r.addr == kReplyMsg) << "no handler: 0x" << std::hex << r.addr;
                }
            continue;
        }
        for (uint32_t i = 0; i < 12; ++i) {
            const auto calls = bed.calls_to(handlers[i]);
            ASSERT_EQ(calls.size(), i == code ? 1u : 0u) << i;
            if (i == code) {
                EXPECT_EQ(calls[0].r(3), kCtx);
                EXPECT_EQ(calls[0].r(4), kMsg);
            }
        }
    }
}

// Any positive item is a message (item 1 included); 0 or a negative
// result ends the walk before anything is looked up.
TEST_F(AudioRequests, AnyPositiveItemIsAMessage) {
    uint32_t pending = 0;
    bed.kernel(146, [&](PPCContext*) { return std::exchange(pending, 0u); });
    bed.kernel(34, [](PPCContext*) { return kBlock; });
    g().poke32(kBlock + 44, kMsg);
    g().poke32(kCtx, kPort);
    g().poke32(kMsg, 12);  // past the last operation: answered at once
    for (const auto& [item, message] : {std::pair{1u, true}, {0x7fffffffu, true}, {0u, false}, {0x80000000u, false}}) {
        SCOPED_TRACE(item);
        pending = item;
        replies.clear();
        bed.clear_log();
        bed.call(kRequests, {kCtx, 0x550000});
        const auto lookups = bed.selectors(1, 34);
        ASSERT_EQ(lookups.size(), message ? 1u : 0u);
        if (message) {
            EXPECT_EQ(lookups[0].r(3), item);
        }
        EXPECT_EQ(replies.size(), message ? 1u : 0u);
    }
}

// ---- creation and context -----------------------------------------------------------

TEST(SAudioSubscriber, TheContextCopiesTheTemplateTableAndPresetsAmplitudes) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    BumpAllocator heap(g, 0x600000);
    g.poke32(0x162CE0, 20);
    for (uint32_t i = 0; i < 60; ++i) g.poke32(0x162BF0 + 4 * i, 0xA000 + i);
    g.poke32(kBlock, 0x2101);
    g.poke32(kBlock + 4, 0x1000);
    g.poke32(kBlock + 8, 0x410000);
    bed.fake(kDSAlloc, [&](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
    bed.fake(kOpenAudio);
    bed.fake(kNewPort, [&](PPCContext* c) {
        g.poke32(c->r[3], 0x200);
        c->r[3] = kPort;
    });
    bed.site(0x65680, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x165950u);
        return 0x7777u;
    });
    bed.site(0x62e48, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x02020002u);
        return 0x8888u;
    });
    std::vector<uint32_t> woken;
    bed.kernel(165, [&](PPCContext* c) {
        woken = {c->r[3], c->r[4]};
        return 0u;
    });
    const uint32_t c = bed.call(kInit, {kBlock});
    ASSERT_EQ(c, 0x600000u);
    const uint32_t table = g.peek32(c + 576);
    ASSERT_NE(table, 0u);
    for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(g.peek32(table + 4 * i), 0xA000 + i);
    EXPECT_EQ(g.peek32(table + 240), 0u);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(g.peek32(c + 24 + 68 * n + 52), 0xFFFFFFFFu);
    EXPECT_EQ(g.peek32(c + 0), kPort);
    EXPECT_EQ(g.peek32(c + 4), 0x200u);
    EXPECT_EQ(g.peek32(c + 8), 0x410000u);
    EXPECT_EQ(g.peek32(c + 16), 0x8888u);
    EXPECT_EQ(g.peek32(c + 568), 0x7777u);
    EXPECT_EQ(g.peek32(kBlock + 12), 0u);
    EXPECT_EQ(g.peek32(kBlock + 16), kPort);
    EXPECT_EQ(woken, (std::vector<uint32_t>{0x2101, 0x1000}));
    // A level template that cannot load: reported, memory given back.
    bed.site(0x65680, [](PPCContext*) { return 0xD52BF0A1u; });
    bed.fake(kDSFree);
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g.peek32(kBlock + 12), 0xD52BF0A1u);
    EXPECT_EQ(bed.calls_to(kDSFree).size(), 2u);
    // No memory for the table copy: only the context is given back.
    bed.clear_log();
    int allocs = 0;
    bed.fake(kDSAlloc, [&](PPCContext* c) { c->r[3] = ++allocs == 1 ? heap.alloc(c->r[3]) : 0; });
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g.peek32(kBlock + 12), 0xE146F006u);
    const auto freed = bed.calls_to(kDSFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_NE(freed[0].r(3), 0u);
    EXPECT_EQ(freed[0].r(4), 616u);
    // No memory for the context itself: reported and the creator woken,
    // with nothing else asked for, stored or given back.
    bed.clear_log();
    bed.fake(kDSAlloc, [](PPCContext* c) { c->r[3] = 0; });
    for (uint32_t a = 0; a < 0x40; a += 4) g.poke32(a, 0xa5a5a5a5u);
    woken.clear();
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g.peek32(kBlock + 12), 0xE146F006u);
    EXPECT_EQ(woken, (std::vector<uint32_t>{0x2101, 0x1000}));
    EXPECT_EQ(bed.calls_to(kDSAlloc).size(), 1u);
    EXPECT_TRUE(bed.calls_to(kDSFree).empty());
    for (uint32_t a = 0; a < 0x40; a += 4) EXPECT_EQ(g.peek32(a), 0xa5a5a5a5u) << a;
}

// A thread context without a port, or a task without a free signal:
// the refusal, and nothing further made.
TEST(SAudioSubscriber, NoPortOrNoSignalEndsTheSetUp) {
    constexpr uint32_t kInitThread = 0x162e10, kRefused = 0xE146F001u;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    bed.fake(kNewPort, [](PPCContext* c) { c->r[3] = kRefused; });
    int mixers = 0;
    bed.site(0x62e48, [&](PPCContext*) {
        ++mixers;
        return 0x8888u;
    });
    g.poke32(kCtx, 0x1234);
    EXPECT_EQ(bed.call(kInitThread, {kCtx}), kRefused);
    EXPECT_EQ(g.peek32(kCtx), 0x1234u) << "no port stored";
    EXPECT_EQ(mixers, 0);

    bed.kernel(163, [](PPCContext*) { return 0x2101u; });
    bed.kernel(144, [](PPCContext*) { return 0u; });
    bed.fake(kNewThread);
    EXPECT_EQ(bed.call(kNew, {0x410000, 3, 0x7777}), 0xE146F018u);
    EXPECT_TRUE(bed.calls_to(kNewThread).empty());
}

// A mixer template that cannot be made: its error kept and answered, and
// the channels' amplitudes left as they were.
TEST(SAudioSubscriber, ARefusedMixerEndsTheContextSetUp) {
    constexpr uint32_t kInitThread = 0x162e10, kNoMixer = 0xE146F00Eu;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    bed.fake(kNewPort, [&](PPCContext* c) {
        g.poke32(c->r[3], 0x200);
        c->r[3] = kPort;
    });
    bed.site(0x62e48, [](PPCContext*) { return kNoMixer; });
    for (uint32_t n = 0; n < 8; ++n) g.poke32(chan(n) + 52, 0x1000 + n);
    EXPECT_EQ(bed.call(kInitThread, {kCtx}), kNoMixer);
    EXPECT_EQ(g.peek32(kCtx), kPort);
    EXPECT_EQ(g.peek32(kCtx + 16), kNoMixer);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(g.peek32(chan(n) + 52), 0x1000 + n) << n;
}

TEST(SAudioSubscriber, CreationSubscribesForSndsOrEndsTheThread) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    g.poke8(0x401000 + 10, 50);
    bed.kernel(163, [](PPCContext*) { return 0x2101u; });
    bed.kernel(34, [](PPCContext*) { return 0x401000u; });
    bed.kernel(144, [](PPCContext*) { return 0x1000u; });
    bed.kernel(166, [](PPCContext* c) { return c->r[3]; });
    std::vector<uint32_t> started;
    bed.fake(kNewThread, [&](PPCContext* c) {
        started = {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7]};
        // The thread starts with its status and port both unset.
        EXPECT_EQ(g.peek32(c->r[8] + 12), 0xFFFFFFFFu);
        EXPECT_EQ(g.peek32(c->r[8] + 16), 0xFFFFFFFFu);
        g.poke32(c->r[8] + 12, 0);
        g.poke32(c->r[8] + 16, kPort);
        c->r[3] = 0x5000;
    });
    StreamRequestStub stream(bed, 0x410000, 0x402000);
    EXPECT_EQ(bed.call(kNew, {0x410000, 3, 0x7777}), kPort);
    EXPECT_EQ(started, (std::vector<uint32_t>{0x165848, 4096, 53, 0x16595D, 0}));
    const auto freed = bed.selectors(1, 143);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), 0x1000u) << "the start-up handshake's signal is freed";
    ASSERT_EQ(stream.requests.size(), 1u);
    EXPECT_EQ(stream.requests[0].code, 5u);
    EXPECT_EQ(stream.requests[0].item, 0x7777u);
    EXPECT_EQ(stream.requests[0].args[0], 0x534E4453u);
    EXPECT_EQ(stream.requests[0].args[1], kPort);
    // A wait woken by anything but the start signal is a failed handshake:
    // the signal freed, nothing subscribed.
    bed.kernel(166, [](PPCContext* c) { return c->r[3] << 1; });
    bed.clear_log();
    EXPECT_EQ(bed.call(kNew, {0x410000, 3, 0x7777}), 0xE146F107u);
    ASSERT_EQ(bed.selectors(1, 143).size(), 1u);
    EXPECT_EQ(stream.requests.size(), 1u);
    bed.kernel(166, [](PPCContext* c) { return c->r[3]; });
    // A failed subscription sends the thread an abort and waits for it.
    stream.answer = 0xE146F10A;
    bed.fake(kNewPort, [&](PPCContext* c) {
        g.poke32(c->r[3], 0x4000);
        c->r[3] = 0x6100;
    });
    bed.fake(0x16ab34, [](PPCContext* c) { c->r[3] = 0x6200; });
    uint32_t code = 0;
    bed.kernel(150, [&](PPCContext* c) {
        code = g.peek32(c->r[5]);
        EXPECT_EQ(c->r[3], kPort);
        return 0u;
    });
    // The reply comes on the second look: one wait on the reply port's
    // signal between the two.
    int looks = 0;
    bed.kernel(146, [&](PPCContext*) { return ++looks < 2 ? 0u : 0x6200u; });
    bed.clear_log();
    EXPECT_EQ(bed.call(kNew, {0x410000, 3, 0x7777}), 0xE146F10Au);
    EXPECT_EQ(code, 10u);
    EXPECT_EQ(looks, 2);
    std::vector<uint32_t> waited;
    for (const CallRecord& r : bed.selectors(1, 166)) waited.push_back(r.r(3));
    EXPECT_EQ(waited, (std::vector<uint32_t>{0x1000, 0x4000}));
}

}  // namespace
