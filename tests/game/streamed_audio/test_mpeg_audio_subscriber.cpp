// The MPEG-audio subscriber: its context with the two record pools, the
// output memory and the decoder started before success is reported;
// priming the decoder with output slices; the decoder's replies; the close
// message that is always there; teardown waiting for every record.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "support/bump_allocator.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kInit = 0x160ab8, kPrime = 0x160ecc, kReplies = 0x160818, kCloseDecoder = 0x160f54,
                   kTearDown = 0x160934;
constexpr uint32_t kDSAlloc = 0x13b548, kDSFree = 0x13b5dc, kNewPort = 0x16aad0, kCreateMsgItem = 0x16ab34,
                   kOpenAudio = 0x173de8, kSharedInit = 0x162e10, kNewDecoder = 0x163e18, kSendDecoder = 0x162e98,
                   kQueueDecoded = 0x1622bc, kBegin = 0x161f08, kAllocPool = 0x16a960, kDeletePool = 0x16a924;
constexpr uint32_t kBlock = 0x530000, kCtx = 0x500000;

class MpegAudioSubscriber : public ::testing::Test {
public:
    void SetUp() override {
        bed.fake(kDSAlloc, [this](PPCContext* c) {
            sizes.push_back(c->r[3]);
            c->r[3] = heap.alloc(c->r[3]);
        });
        bed.fake(kDSFree, [this](PPCContext* c) { freed.push_back(c->r[4]); });
        bed.fake(kNewPort, [this](PPCContext* c) {
            g().poke32(c->r[3], 0x800);
            c->r[3] = 0x6001;
        });
        bed.fake(kCreateMsgItem, [this](PPCContext* c) { c->r[3] = ++items; });
        bed.fake(kOpenAudio);
        bed.site(0x60ba0, [](PPCContext*) { return 0x7777u; });
        bed.fake(kSharedInit, [this](PPCContext* c) {
            g().poke32(c->r[3], 0x6002);
            c->r[3] = 0;
        });
        bed.fake(kNewDecoder, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], 0xFFFFFFF9u);
            c->r[3] = decoder_result;
        });
        bed.kernel(165, [](PPCContext*) { return 0u; });
        g().poke32(kBlock, 0x2101);
        g().poke32(kBlock + 4, 0x1000);
        g().poke32(kBlock + 8, 0x410000);
        g().poke32(kBlock + 20, 8);
    }
    TestGuest& g() { return bed.guest(); }

    TranslatedBed bed;
    BumpAllocator heap{bed.guest(), 0x600000};
    std::vector<uint32_t> sizes, freed;
    uint32_t items = 0x7000, decoder_result = 0x6300;
};

TEST_F(MpegAudioSubscriber, EightBuffersGiveTheirMemoryPoolsAndChannelCounts) {
    const uint32_t c = bed.call(kInit, {kBlock});
    ASSERT_NE(c, 0u);
    EXPECT_EQ(g().peek32(kBlock + 12), 0u);
    EXPECT_EQ(g().peek32(kBlock + 16), 0x6002u);
    EXPECT_EQ(g().peek32(c + 8), 0x410000u) << "the stream from the start block";
    EXPECT_EQ(g().peek32(c + 592), 0x6001u);
    EXPECT_EQ(g().peek32(c + 596), 0x800u);
    EXPECT_EQ(g().peek32(c + 576), 0x6300u);
    EXPECT_EQ(g().peek32(c + 612), 1u);
    EXPECT_EQ(g().peek32(c + 568), 0x7777u);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(g().peek32(c + 24 + 68 * n + 8), 8u) << n;
    // Output memory: 8 slices of 4,608 bytes.
    EXPECT_EQ(sizes.back(), 36864u);
    EXPECT_EQ(g().peek32(c + 588), heap.blocks().back().addr);
    // Pools: 8 output records, 231 decoder records of which one is kept
    // for the close message; each with its own message item.
    const uint32_t out = g().peek32(c + 584), dec = g().peek32(c + 580);
    EXPECT_EQ(g().peek32(out), 8u);
    EXPECT_EQ(g().peek32(dec), 231u);
    EXPECT_EQ(g().peek32(dec + 4), 230u);
    const uint32_t close = g().peek32(c + 604);
    ASSERT_NE(close, 0u);
    EXPECT_GT(g().peek32(close + 24), 0x7000u);
    EXPECT_EQ(items, 0x7000u + 8 + 231);
}

TEST_F(MpegAudioSubscriber, ADecoderThatCannotStartIsReportedAndEverythingFreed) {
    decoder_result = 0xE146F006;
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g().peek32(kBlock + 12), 0xE146F006u);
    EXPECT_EQ(freed, (std::vector<uint32_t>{36864, 231 * 56 + 16, 8 * 56 + 16, 616}));
}

// No memory for the context: out of memory is reported and nothing is
// freed or deleted, there being nothing made.
TEST_F(MpegAudioSubscriber, NoContextMemoryIsReportedWithNothingFreed) {
    bed.fake(kDSAlloc, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kDeletePool);
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g().peek32(kBlock + 12), 0xE146F006u);
    EXPECT_TRUE(freed.empty());
    EXPECT_TRUE(bed.calls_to(kDeletePool).empty());
}

// No reply port ends the start at once: that failure is reported, no pool
// or message item is made, and only the context is freed.
TEST_F(MpegAudioSubscriber, NoReplyPortIsReportedBeforeAnyPool) {
    bed.fake(kNewPort, [](PPCContext* c) { c->r[3] = 0xE146F00Au; });
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g().peek32(kBlock + 12), 0xE146F104u);
    EXPECT_EQ(items, 0x7000u) << "message items made";
    EXPECT_EQ(sizes, (std::vector<uint32_t>{616})) << "only the context allocated";
    EXPECT_EQ(freed, (std::vector<uint32_t>{616}));
    EXPECT_TRUE(bed.calls_to(kNewDecoder).empty());
}

// The level template refused, or the shared set-up failing, ends the start
// there: its code is reported, no output memory or decoder is made (nor,
// without the template, the shared set-up run), and the pools are freed.
TEST_F(MpegAudioSubscriber, ATemplateOrSharedSetUpThatFailsIsReportedBeforeAnyDecoder) {
    for (const bool template_fails : {true, false}) {
        SCOPED_TRACE(template_fails ? "template" : "shared set-up");
        freed.clear();
        bed.clear_log();
        const uint32_t loaded = template_fails ? 0xD52BF105u : 0x7777u;
        bed.site(0x60ba0, [loaded](PPCContext*) { return loaded; });
        bed.fake(kSharedInit, [](PPCContext* c) { c->r[3] = 0xE146F00Bu; });
        EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
        EXPECT_EQ(g().peek32(kBlock + 12), template_fails ? 0xD52BF105u : 0xE146F00Bu);
        EXPECT_EQ(bed.calls_to(kSharedInit).size(), template_fails ? 0u : 1u);
        EXPECT_TRUE(bed.calls_to(kNewDecoder).empty());
        EXPECT_EQ(freed, (std::vector<uint32_t>{231 * 56 + 16, 8 * 56 + 16, 616}));
    }
}

// A message item that cannot be made fails the start as out of memory, and
// every item made for that pool is deleted again; no decoder is started.
TEST_F(MpegAudioSubscriber, MessageItemsThatCannotAllBeMadeAreDeletedAgain) {
    const struct {
        const char* what;
        uint32_t fail_at, first;  // the failing creation; the first item of its pool
    } cases[] = {{"output pool", 5, 1}, {"decoder pool", 8 + 100, 9}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        uint32_t made = 0;
        bed.fake(kCreateMsgItem, [&](PPCContext* c) {
            ++made;
            c->r[3] = made == tc.fail_at ? 0xE146F006u : 0x7000 + made;
        });
        std::set<uint32_t> deleted;
        bed.kernel(164, [&](PPCContext* c) {
            if (c->r[3] > 0x7000 && c->r[3] < 0x8000) deleted.insert(c->r[3]);
            return 0u;
        });
        bed.clear_log();
        EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
        EXPECT_EQ(g().peek32(kBlock + 12), 0xE146F006u);
        std::set<uint32_t> want;
        for (uint32_t k = tc.first; k < tc.fail_at; ++k) want.insert(0x7000 + k);
        EXPECT_EQ(deleted, want);
        EXPECT_TRUE(bed.calls_to(kNewDecoder).empty());
    }
}

TEST_F(MpegAudioSubscriber, PrimingSendsEachFreeRecordWithItsOwnSlice) {
    const uint32_t c = bed.call(kInit, {kBlock});
    std::vector<uint32_t> sent;
    bed.fake(kSendDecoder, [&](PPCContext* x) {
        sent.push_back(x->r[4]);
        x->r[3] = 0;
    });
    EXPECT_EQ(bed.call(kPrime, {c}), 0u);
    ASSERT_EQ(sent.size(), 8u);
    const uint32_t memory = g().peek32(c + 588);
    std::set<uint32_t> slices;
    for (uint32_t d : sent) {
        EXPECT_EQ(g().peek32(d + 16), 2u);
        EXPECT_EQ(g().peek32(d + 8), 0u);
        EXPECT_EQ(g().peek32(d + 32), 4608u);
        slices.insert(g().peek32(d + 28));
    }
    std::set<uint32_t> want;
    for (uint32_t i = 0; i < 8; ++i) want.insert(memory + 4608 * i);
    EXPECT_EQ(slices, want);
    sent.clear();
    EXPECT_EQ(bed.call(kPrime, {c}), 0u);  // the pool is empty now
    EXPECT_TRUE(sent.empty());
}

TEST_F(MpegAudioSubscriber, RepliesAnswerChunksAndRouteOutputs) {
    g().poke32(kCtx + 592, 0x6001);
    g().poke32(kCtx + 580, 0x570000);
    g().poke32(kCtx + 584, 0x580000);
    g().poke32(kCtx + 600, 3);
    // Records: a compressed one, a decoded output, a flushed output.
    const uint32_t recs[] = {0x590000, 0x590100, 0x590200};
    const uint32_t kinds[] = {0, 2, 2}, results[] = {0, 0, 0xE146E101};
    // Item 0x7009 is gone by the time it is looked up: it is passed over.
    std::deque<uint32_t> port = {0x7000, 0x7009, 0x7001, 0x7002};
    for (uint32_t i = 0; i < 3; ++i) {
        g().poke32(recs[i] + 16, kinds[i]);
        g().poke32(recs[i] + 8, 2);
        g().poke32(0x5A0000 + 64 * i + 44, recs[i]);
        g().poke32(0x5A0000 + 64 * i + 40, results[i]);
    }
    g().poke32(recs[0] + 20, 0x5B0000);  // the stream message of the chunk
    g().poke32(0x5B0000 + 4, 0x8000);
    bed.kernel(146, [&](PPCContext*) {
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.pop_front();
        return m;
    });
    bed.kernel(34, [](PPCContext* c) { return c->r[3] == 0x7009 ? 0u : 0x5A0000 + 64 * (c->r[3] - 0x7000); });
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    bed.kernel(147, [&](PPCContext* c) {
        answered.push_back({c->r[3], c->r[4]});
        return 0u;
    });
    std::vector<std::pair<uint32_t, uint32_t>> returned;
    bed.fake(0x16a998, [&](PPCContext* c) { returned.push_back({c->r[3], c->r[4]}); });
    bed.fake(kQueueDecoded, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kBegin);
    bed.call(kReplies, {kCtx});
    EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, uint32_t>>{{0x8000, 0}}));
    EXPECT_EQ(returned, (std::vector<std::pair<uint32_t, uint32_t>>{{0x570000, recs[0]}, {0x580000, recs[2]}}));
    ASSERT_EQ(bed.calls_to(kQueueDecoded).size(), 1u);
    EXPECT_EQ(bed.calls_to(kQueueDecoded)[0].r(4), recs[1]);
    ASSERT_EQ(bed.calls_to(kBegin).size(), 1u);
    EXPECT_EQ(bed.calls_to(kBegin)[0].r(4), 2u);
    EXPECT_EQ(g().peek32(kCtx + 600), 0u);
}

TEST_F(MpegAudioSubscriber, TheCloseMessageIsSentWithEveryPoolRecordOut) {
    g().poke32(kCtx + 604, 0x590000);
    g().poke32(kCtx + 580, 0x570000);
    bed.fake(kAllocPool, [](PPCContext* c) { c->r[3] = 0; });  // all 230 at the decoder
    std::vector<uint32_t> sent;
    bed.fake(kSendDecoder, [&](PPCContext* c) {
        sent.push_back(c->r[4]);
        c->r[3] = 0;
    });
    EXPECT_EQ(bed.call(kCloseDecoder, {kCtx}), 0u);
    EXPECT_EQ(sent, std::vector<uint32_t>{0x590000});
    EXPECT_EQ(g().peek32(0x590000 + 16), 1u);
    EXPECT_EQ(g().peek32(kCtx + 604), 0u);
    EXPECT_EQ(bed.call(kCloseDecoder, {kCtx}), 0u);  // no second record: nothing sent
    EXPECT_EQ(sent.size(), 1u);

    // Without the kept record, one from the decoder pool carries the close.
    std::vector<uint32_t> pools;
    bed.fake(kAllocPool, [&](PPCContext* c) {
        pools.push_back(c->r[3]);
        c->r[3] = 0x5a0000;
    });
    EXPECT_EQ(bed.call(kCloseDecoder, {kCtx}), 0u);
    EXPECT_EQ(pools, std::vector<uint32_t>{0x570000});
    EXPECT_EQ(sent, (std::vector<uint32_t>{0x590000, 0x5a0000}));
    EXPECT_EQ(g().peek32(0x5a0000 + 16), 1u);
}

TEST_F(MpegAudioSubscriber, TeardownWaitsForEveryRecord) {
    g().poke32(kCtx + 600, 2);
    g().poke32(kCtx + 596, 0x800);
    int waits = 0;
    bed.kernel(166, [&](PPCContext* c) {
        EXPECT_EQ(c->pc, 0x60968u);
        ++waits;
        return 0x800u;
    });
    bed.fake(kReplies, [&](PPCContext*) { g().poke32(kCtx + 600, g().peek32(kCtx + 600) - 1); });
    bed.fake(kDeletePool);
    bed.call(kTearDown, {kCtx, 8});
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(freed, (std::vector<uint32_t>{36864, 616}));
    freed.clear();
    bed.call(kTearDown, {0, 8});
    EXPECT_TRUE(freed.empty());
}

}  // namespace

namespace {

// The subscriber's thread ends on the message a request leaves in its end
// word and answers it with success once the decoder is torn down.
TEST_F(MpegAudioSubscriber, TheThreadAnswersItsEndMessageWithSuccess) {
    constexpr uint32_t kThread = 0x160d6c, kEndMsg = 0x7042;
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = kCtx; });
    g().poke32(kCtx + 4, 0x100);  // the port's signal
    bed.kernel(166, [](PPCContext* c) { return c->r[3]; });
    bed.fake(0x1635dc, [this](PPCContext* c) { g().poke32(c->r[4], kEndMsg); });
    std::vector<std::string> order;
    bed.fake(0x160934, [&](PPCContext*) { order.push_back("tear down"); });
    for (uint32_t a : {0x162600u, 0x160818u}) bed.fake(a);
    bed.kernel(147, [&](PPCContext* c) {
        order.push_back("reply " + std::to_string(c->r[4]));
        return 0u;
    });
    g().poke32(bed.ctx()->r[1] - 32 + 8, 0x7777);  // stale stack where the end message is kept
    bed.call(kThread, {0, kBlock});
    EXPECT_EQ(order, (std::vector<std::string>{"tear down", "reply 0"}));
}

}  // namespace
