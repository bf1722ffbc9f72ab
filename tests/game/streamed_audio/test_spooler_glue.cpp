// The spooler glue over a fake sound spooler planted at the spooler's guest
// addresses: 'SSMP' data queued into free buffers in arrival order,
// finished buffers marked and answered through the completion function,
// and the presentation clock following the clock channel's head buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "runtime/translated.h"
#include "support/sound_spooler_fake.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kQueueNew = 0x162480, kHandleCompleted = 0x1626c8, kClockCompletion = 0x1624f4,
                   kCompletion = 0x1627c4, kInitSpooler = 0x162180, kQueueDecoded = 0x1622bc,
                   kReturnPoolMem = 0x16a998;
constexpr uint32_t kSetFunc = 0x1702e0, kCreate = 0x170bd4, kStartVA = 0x171430, kConvert = 0x17336c,
                   kSetClock = 0x1684bc;
constexpr uint32_t kCtx = 0x500000, kSp = 0x520000, kMsgs = 0x540000, kChunks = 0x600000;
constexpr uint32_t kSnds = 0x534E4453, kSsmp = 0x53534D50;

uint32_t chan(uint32_t n) { return kCtx + 24 + 68 * n; }
uint32_t cue(uint32_t i) { return 0x100u << i; }

// Channel 0 of an 'SNDS' context, enabled and active, on a spooler of four
// buffers that has the 'SNDS' completion function.
class SpoolerGlue : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kCtx + 572, kSnds);
        const uint32_t r = chan(0);
        g().poke32(r, 3);
        g().poke32(r + 4, kSp);
        g().poke32(r + 28, 0x2000);
        sp().func = kCompletion;
        bed.kernel(147, [this](PPCContext* c) {
            replies.push_back({c->r[5], c->r[4]});
            return 0u;
        });
        bed.fake(kSetClock, [this](PPCContext* c) { clock.push_back({c->r[4], c->r[5]}); });
    }
    TestGuest& g() { return bed.guest(); }
    SoundSpoolerFake::Spooler& sp() { return spoolers.at(0); }
    uint32_t node(uint32_t i) { return spoolers.node(sp(), i); }
    // 'SSMP' message i with `bytes` sample bytes in a chunk of `size`.
    uint32_t ssmp(uint32_t i, uint32_t bytes = 64, uint32_t size = 0, uint32_t channel = 0, uint32_t time = 0,
                  uint32_t branch = 0) {
        const uint32_t m = kMsgs + 32 * i, ch = kChunks + 0x1000 * i;
        g().poke32(m + 4, 0x9000 + i);
        g().poke32(m + 16, ch);
        g().poke32(m + 20, branch);
        g().poke32(ch, kSnds);
        g().poke32(ch + 4, size ? size : 24 + bytes);
        g().poke32(ch + 8, time);
        g().poke32(ch + 12, channel);
        g().poke32(ch + 16, kSsmp);
        g().poke32(ch + 20, bytes);
        g().poke32(ch + 24, 0x11111111 * (i + 1));
        return m;
    }

    TranslatedBed bed;
    SoundSpoolerFake spoolers{bed, kSp};
    bool made = (spoolers.make(4), true);
    std::vector<std::pair<uint32_t, uint32_t>> replies, clock;
};

TEST_F(SpoolerGlue, FourBuffersTakeFourMessagesAndTheRestWaitInOrder) {
    for (uint32_t i = 0; i < 6; ++i) bed.call(kQueueNew, {kCtx, ssmp(i)});
    EXPECT_EQ(sp().sent, (std::vector<uint32_t>{kChunks + 24, kChunks + 0x1018, kChunks + 0x2018, kChunks + 0x3018}));
    EXPECT_EQ(sp().buffers[node(0)].second, 64u);
    EXPECT_EQ(g().peek32(chan(0) + 24), 4u);
    EXPECT_EQ(g().peek32(chan(0) + 16), kMsgs + 32 * 4);
    EXPECT_EQ(g().peek32(kMsgs + 12), kCtx);  // a message in a buffer names its context
    EXPECT_TRUE(replies.empty());
    bed.call(kHandleCompleted, {kCtx, cue(1)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(kMsgs + 32, 0u));
    EXPECT_EQ(g().peek32(kChunks + 0x1000 + 24), 0xDEADBEEFu);
    EXPECT_EQ(g().peek32(kChunks + 24), 0x11111111u);  // still playing: untouched
    EXPECT_EQ(sp().sent.back(), kChunks + 0x4018u);          // the fifth message took the buffer
    EXPECT_EQ(g().peek32(chan(0) + 24), 4u);
    bed.call(kHandleCompleted, {kCtx, cue(0) | cue(2) | cue(3) | cue(1)});
    EXPECT_EQ(replies.size(), 5u);
    EXPECT_EQ(sp().sent.size(), 6u);
    EXPECT_EQ(g().peek32(chan(0) + 16), 0u);
}

// A channel other than the clock's is refilled from its waiting messages
// after a single finished buffer too.
TEST_F(SpoolerGlue, AChannelBesideTheClockRefillsAfterOneFinishedBuffer) {
    g().poke32(kCtx + 20, 3);  // the clock on channel 3, which has no spooler
    for (uint32_t i = 0; i < 5; ++i) bed.call(kQueueNew, {kCtx, ssmp(i)});
    ASSERT_EQ(sp().sent.size(), 4u);
    bed.call(kHandleCompleted, {kCtx, cue(2)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(kMsgs + 64, 0u));
    ASSERT_EQ(sp().sent.size(), 5u);
    EXPECT_EQ(sp().sent.back(), kChunks + 0x4018u);
    EXPECT_EQ(g().peek32(chan(0) + 16), 0u) << "no message left waiting";
}

// Waiting messages move into free buffers on completion only after one of
// the channel's own buffers finished: a pass that finished nothing leaves
// them waiting, on the clock channel and beside it.
TEST_F(SpoolerGlue, APassThatFinishedNothingLeavesMessagesWaiting) {
    for (const uint32_t clock : {0u, 3u}) {
        SCOPED_TRACE(clock);
        sp().sent.clear();
        g().poke32(kCtx + 20, clock);
        g().poke32(chan(0), 1);  // enabled, not yet active: the messages wait
        bed.call(kQueueNew, {kCtx, ssmp(0)});
        bed.call(kQueueNew, {kCtx, ssmp(1)});
        ASSERT_TRUE(sp().sent.empty());
        g().poke32(chan(0), 3);
        bed.call(kHandleCompleted, {kCtx, 0});
        EXPECT_TRUE(sp().sent.empty());
        EXPECT_EQ(g().peek32(chan(0) + 16), kMsgs) << "both still waiting, the first at the head";
        EXPECT_TRUE(replies.empty());
        g().poke32(chan(0) + 16, 0);
        g().poke32(chan(0) + 20, 0);
    }
}

TEST_F(SpoolerGlue, DataThatCannotPlayIsAnsweredAtOnce) {
    g().poke32(chan(1), 2);  // active, not enabled
    EXPECT_EQ(bed.call(kQueueNew, {kCtx, ssmp(0, 64, 0, 1)}), 0u);
    EXPECT_EQ(bed.call(kQueueNew, {kCtx, ssmp(1, 64, 0, 9)}), 0u);  // no such channel
    EXPECT_EQ(bed.call(kQueueNew, {kCtx, ssmp(2, 0, 24)}), 0u);      // no sample word
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_EQ(r.second, 0u);
    EXPECT_TRUE(sp().sent.empty());
    // A byte count past the chunk's end plays only to the end.
    bed.call(kQueueNew, {kCtx, ssmp(3, 5000, 100)});
    ASSERT_EQ(sp().sent.size(), 1u);
    EXPECT_EQ(sp().buffers[node(0)].second, 76u);
    // A channel without a mixer keeps its waiting messages.
    g().poke32(chan(0) + 28, 0);
    bed.call(kQueueNew, {kCtx, ssmp(4)});
    EXPECT_EQ(sp().sent.size(), 1u);
    EXPECT_EQ(g().peek32(chan(0) + 16), kMsgs + 32 * 4);
}

// The smallest chunk that plays holds the byte count and one sample word;
// channel 7 is the last that takes data.
TEST_F(SpoolerGlue, DataNeedsOneSampleWordAndAChannelBelowEight) {
    g().poke32(chan(7), 3);  // enabled, no spooler: its data waits
    const struct {
        uint32_t size, channel;
        bool answered;
    } cases[] = {{27, 0, true}, {28, 0, false}, {64, 8, true}, {64, 7, false}};
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(testing::Message() << "size " << k.size << " channel " << k.channel);
        replies.clear();
        const uint32_t m = ssmp(i, 4, k.size, k.channel);
        EXPECT_EQ(bed.call(kQueueNew, {kCtx, m}), 0u);
        EXPECT_EQ(replies.size(), k.answered ? 1u : 0u);
        if (k.channel == 7) {
            EXPECT_EQ(g().peek32(chan(7) + 16), m) << "waiting on its channel";
        }
    }
    EXPECT_EQ(sp().sent, (std::vector<uint32_t>{kChunks + 0x1018}));
}

// Finished decoded buffers: the clock channel through its own completion,
// every other channel with a spooler once, then free output records to the
// decoder until a send is refused.
TEST_F(SpoolerGlue, CompletedMpegBuffersVisitEachOtherChannelThenRefillTheDecoder) {
    constexpr uint32_t kHandleMpa = 0x162600, kProcessSignals = 0x170c94, kAllocPool = 0x16a960,
                       kSendDecoder = 0x162e98;
    g().poke32(kCtx + 572, 0x4D504155u);  // 'MPAU'
    g().poke32(kCtx + 20, 2);             // the clock channel
    g().poke32(kCtx + 584, 0x580000);     // the output pool
    for (const uint32_t n : {2u, 5u, 7u}) g().poke32(chan(n) + 4, 0x520000 + 0x100 * n);
    bed.fake(kClockCompletion);
    std::vector<uint32_t> processed;
    bed.fake(kProcessSignals, [&](PPCContext* c) {
        processed.push_back(c->r[3]);
        EXPECT_EQ(c->r[4], 0x30u);
        c->r[3] = 0;
    });
    std::deque<uint32_t> pool = {0x590000, 0x590100, 0x590200};
    bed.fake(kAllocPool, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x580000u);
        c->r[3] = pool.empty() ? 0 : pool.front();
        if (!pool.empty()) pool.pop_front();
    });
    std::vector<uint32_t> sent;
    bed.fake(kSendDecoder, [&](PPCContext* c) {
        sent.push_back(c->r[4]);
        c->r[3] = sent.size() == 2 ? 0xE146F0ABu : 0u;
    });
    EXPECT_EQ(bed.call(kHandleMpa, {kCtx, 0x30}), 0u);
    const auto clocks = bed.calls_to(kClockCompletion);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0].r(4), 2u);
    EXPECT_EQ(clocks[0].r(5), 0x30u);
    EXPECT_EQ(processed, (std::vector<uint32_t>{kSp, 0x520500, 0x520700}));  // channel 0: the fixture's spooler
    EXPECT_EQ(sent, (std::vector<uint32_t>{0x590000, 0x590100})) << "stopped at the refused send";
}

// Decoded 'MPAU' buffers: each takes a free spooler buffer while one is
// free; the rest, and a record naming channel 8 or more, go straight back
// to the output pool; a channel without a mixer leaves the record alone.
TEST_F(SpoolerGlue, DecodedBuffersTakeAFreeBufferOrGoBackToTheirPool) {
    constexpr uint32_t kPool = 0x570000, kRecs = 0x560000;
    g().poke32(kCtx + 584, kPool);
    std::vector<std::pair<uint32_t, uint32_t>> returned;
    bed.fake(kReturnPoolMem, [&](PPCContext* c) { returned.push_back({c->r[3], c->r[4]}); });
    auto record = [&](uint32_t i, uint32_t channel) {
        const uint32_t d = kRecs + 64 * i;
        g().poke32(d + 8, channel);
        g().poke32(d + 28, 0x580000 + 0x1200 * i);
        g().poke32(d + 32, 4608 - i);
        return d;
    };
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(bed.call(kQueueDecoded, {kCtx, record(i, 0)}), 0u) << i;
    ASSERT_EQ(sp().sent.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sp().buffers[node(i)], std::make_pair(0x580000 + 0x1200 * i, 4608 - i)) << i;
        EXPECT_EQ(sp().user[node(i)], kRecs + 64 * i) << i;
        EXPECT_EQ(g().peek32(kRecs + 64 * i + 48), kCtx) << i;
    }
    EXPECT_EQ(g().peek32(chan(0) + 24), 4u);
    EXPECT_EQ(returned, (std::vector<std::pair<uint32_t, uint32_t>>{{kPool, kRecs + 64 * 4}}));
    EXPECT_EQ(g().peek32(kRecs + 64 * 4 + 48), 0u);

    returned.clear();
    for (uint32_t channel : {8u, 0xffffffffu}) {
        const uint32_t d = record(5, channel);
        EXPECT_EQ(bed.call(kQueueDecoded, {kCtx, d}), 0u) << channel;
        EXPECT_EQ(returned.back(), std::make_pair(kPool, d)) << channel;
    }
    EXPECT_EQ(returned.size(), 2u);

    returned.clear();
    const uint32_t d = record(6, 1);  // channel 1 has no mixer
    EXPECT_EQ(bed.call(kQueueDecoded, {kCtx, d}), 0xE146F110u);
    EXPECT_TRUE(returned.empty());
    EXPECT_EQ(g().peek32(d + 48), 0u);
    EXPECT_EQ(sp().sent.size(), 4u);
    EXPECT_EQ(g().peek32(chan(0) + 24), 4u);
}

TEST_F(SpoolerGlue, OnlyFinishingCodesAnswerABuffer) {
    const uint32_t m = ssmp(0);
    sp().user[node(0)] = m;
    for (uint32_t code : {0u, 1u, 2u}) EXPECT_EQ(bed.call(kCompletion, {kSp, node(0), code}), 0u);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(g().peek32(kChunks + 24), 0x11111111u);
    for (uint32_t code : {0x100u, 0x101u}) {
        g().poke32(kChunks + 24, 0);
        EXPECT_EQ(bed.call(kCompletion, {kSp, node(0), code}), 0u);
        EXPECT_EQ(g().peek32(kChunks + 24), 0xDEADBEEFu);
    }
    EXPECT_EQ(replies.size(), 2u);
    sp().user[node(0)] = 0;
    EXPECT_EQ(bed.call(kCompletion, {kSp, node(0), 0x100}), 0xE146F009u);
}

TEST_F(SpoolerGlue, TheClockFollowsTheHeadBufferWhileBuffersRemain) {
    for (uint32_t i = 0; i < 3; ++i) bed.call(kQueueNew, {kCtx, ssmp(i, 64, 0, 0, 1000 + 100 * i, 4)});
    EXPECT_EQ(bed.call(kClockCompletion, {kCtx, 0, cue(0)}), 1u);
    EXPECT_EQ(clock, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 1100}}));
    EXPECT_EQ(bed.call(kClockCompletion, {kCtx, 0, cue(1)}), 1u);
    EXPECT_EQ(clock.back(), std::make_pair(4u, 1200u));
    EXPECT_EQ(bed.call(kClockCompletion, {kCtx, 0, cue(2)}), 1u);  // the last: no clock
    EXPECT_EQ(clock.size(), 2u);
    EXPECT_EQ(g().peek32(chan(0) + 24), 0u);
    EXPECT_EQ(bed.call(kClockCompletion, {kCtx, 8, cue(2)}), 0u);
}

TEST_F(SpoolerGlue, TheSpoolerStartsWithTheRateAndScaledAmplitude) {
    g().poke_f32(0x16282C, 0.5f);
    g().poke32(chan(2) + 12, 0x4444);
    bed.fake(kCreate, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], 6u);
        EXPECT_EQ(c->r[4], 0x4444u);
        c->r[3] = kSp + 0x100;
    });
    g().poke32(kSp + 0x100 + 36, 0x3000);
    bed.fake(kSetFunc, [](PPCContext* c) {
        EXPECT_EQ(c->r[4], 0x1627C4u);
        c->r[3] = 0;
    });
    bed.fake(kConvert, [](PPCContext* c) { c->r[3] = tessel::bits_from_f32(c->f[1]); });
    std::vector<uint32_t> tags;
    bed.fake(kStartVA, [&](PPCContext* c) {
        tags = {c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]};
        c->r[3] = 0;
    });
    g().poke32(kCtx + 12, 0x0F00);
    EXPECT_EQ(bed.call(kInitSpooler, {kCtx, 2, kSnds, 6, 22050, 20000}), 0u);
    EXPECT_EQ(tags, (std::vector<uint32_t>{79, tessel::bits_from_f32(22050.0f), 78, tessel::bits_from_f32(10000.0f), 0}));
    EXPECT_EQ(g().peek32(kCtx + 12), 0x3F00u);
    EXPECT_EQ(g().peek32(chan(2) + 4), kSp + 0x100);
    EXPECT_EQ(bed.call(kInitSpooler, {kCtx, 2, kSnds, 6, 22050, 20000}), 0xE146F124u);
    EXPECT_EQ(g().peek32(kCtx + 12), 0x3F00u);

    // A completion function the spooler refuses: that failure, not started.
    g().poke32(chan(3) + 12, 0x4444);
    bed.fake(kSetFunc, [](PPCContext* c) { c->r[3] = 0xE146F001u; });
    tags.clear();
    EXPECT_EQ(bed.call(kInitSpooler, {kCtx, 3, kSnds, 6, 22050, 20000}), 0xE146F001u);
    EXPECT_TRUE(tags.empty());
    EXPECT_EQ(g().peek32(kCtx + 12), 0x3F00u);

    // A start the spooler refuses: that failure, its signals not taken.
    g().poke32(chan(4) + 12, 0x4444);
    bed.fake(kSetFunc, [](PPCContext* c) { c->r[3] = 0; });
    g().poke32(kSp + 0x100 + 36, 0xC0000);
    bed.fake(kStartVA, [](PPCContext* c) { c->r[3] = 0xE146F002u; });
    EXPECT_EQ(bed.call(kInitSpooler, {kCtx, 4, kSnds, 6, 22050, 20000}), 0xE146F002u);
    EXPECT_EQ(g().peek32(kCtx + 12), 0x3F00u);
}

}  // namespace
