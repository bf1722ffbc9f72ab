// Bad input for the sampled-audio subscriber: a fixed-seed stream of
// random 'SNDS' chunks and requests through its dispatcher, the real
// channel layer and spooler glue, over a fake spooler and a scripted audio
// folio, with buffers played now and then and a closing request at the
// end. Every message is answered exactly once and nothing is written
// around the context or the message records.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <vector>

#include "support/sound_spooler_fake.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kRequests = 0x1635dc, kHandleCompleted = 0x1626c8, kCloseAll = 0x161e40;
constexpr uint32_t kCreateInstrument = 0x173734, kCreateKnob = 0x173778, kConvert = 0x17336c, kSetClock = 0x1684bc;
constexpr uint32_t kCtx = 0x500000, kTable = 0x510000, kMsgs = 0x540000, kMsgRecs = 0x560000, kChunks = 0x600000,
                   kBlocks = 0x580000, kSpoolers = 0x700000;
constexpr uint32_t kSnds = 0x534E4453;

TEST(SAudioFuzz, RandomChunksAndRequestsAreEachAnsweredOnce) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    SoundSpoolerFake spoolers(bed, kSpoolers);
    std::mt19937 rng(140);
    // The context as the subscriber builds it: port, templates, a table
    // naming a template for every tag.
    g.poke32(kCtx + 4, 0x100);
    g.poke32(kCtx + 16, 0x8888);
    g.poke32(kCtx + 568, 0x8889);
    g.poke32(kCtx + 576, kTable);
    const uint32_t tags[] = {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 0x01010202, 0x01010102, 0x01010201,
                             0x01010101, 0x01020202, 0x01020102, 0x01020201, 0x01020101};
    for (uint32_t i = 0; i < 20; ++i) {
        g.poke32(kTable + 12 * i, tags[i]);
        g.poke32(kTable + 12 * i + 8, 0x520000 + 16 * i);
    }
    g.poke32(0x162CE0, 20);
    for (uint32_t n = 0; n < 8; ++n) g.poke32(kCtx + 24 + 68 * n + 52, 0xFFFFFFFF);
    uint32_t items = 0x9000;
    for (uint32_t ord : {8u, 27u, 32u}) bed.selector(6, ord, [&](PPCContext*) { return ++items; });
    for (uint32_t ord : {57u, 59u, 67u, 69u, 70u}) bed.selector(6, ord, [](PPCContext*) { return 0u; });
    bed.fake(kCreateInstrument, [&](PPCContext* c) { c->r[3] = ++items; });
    bed.fake(kCreateKnob, [&](PPCContext* c) { c->r[3] = ++items; });
    bed.fake(kConvert);
    bed.fake(kSetClock);
    std::deque<uint32_t> port;
    bed.kernel(146, [&](PPCContext*) {
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.pop_front();
        return m;
    });
    bed.kernel(34, [](PPCContext* c) { return kMsgRecs + 64 * (c->r[3] - 0x7000); });
    std::map<uint32_t, int> answered;
    bed.kernel(147, [&](PPCContext* c) {
        ++answered[c->r[5]];
        return 0u;
    });
    // Canaries around the context and after every message record.
    std::vector<uint32_t> canaries = {kCtx - 4, kCtx + 616};
    const uint32_t count = 400;
    for (uint32_t i = 0; i < count; ++i) canaries.push_back(kMsgs + 32 * i + 28);
    for (uint32_t a : canaries) g.poke32(a, 0xC0FFEE);

    const uint32_t formats[] = {0x53514432, 0x53515332, 0x43424432, 0x41445034, 0};
    std::vector<uint32_t> msgs;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t m = kMsgs + 32 * i, ch = kChunks + 0x200 * i, blk = kBlocks + 16 * (i % 64);
        g.poke32(m + 4, 0x7000 + i);
        g.poke32(kMsgRecs + 64 * i + 44, m);
        uint32_t code = rng() % 13;
        if (i + 1 == count) code = 8;
        else if (code == 8 || code == 10) code = 0;
        g.poke32(m, code);
        g.poke32(m + 16, rng() % 3);
        g.poke32(m + 20, rng());
        g.poke32(m + 24, rng());
        if (code == 0) {
            g.poke32(m + 16, ch);
            const bool header = rng() % 4 == 0;
            const uint32_t size = header ? 56 : (rng() % 5 == 0 ? rng() % 30 : 24 + rng() % 400);
            g.poke32(ch, kSnds);
            g.poke32(ch + 4, size);
            g.poke32(ch + 8, rng() % 1000);
            g.poke32(ch + 12, rng() % 10);
            g.poke32(ch + 16, header ? 0x53484452 : (rng() % 6 ? 0x53534D50 : rng()));
            g.poke32(ch + 20, rng() % 600);
            g.poke32(ch + 24, rng() % 6);
            g.poke32(ch + 28, rng() % 5 == 0 ? rng() : rng() % 32768);
            g.poke32(ch + 32, rng() % 5 == 0 ? rng() : rng() % 32768);
            g.poke32(ch + 40, rng() % 2 ? 8 : 16);
            g.poke32(ch + 44, rng() % 2 ? 22050 : 44100);
            g.poke32(ch + 48, 1 + rng() % 3);
            g.poke32(ch + 52, formats[rng() % 5]);
        } else if (code == 3) {
            g.poke32(m + 16, rng() % 14);
            g.poke32(m + 20, blk);
            g.poke32(blk, rng() % 10);
            g.poke32(blk + 4, rng() % 40000);
            g.poke32(blk + 8, 0);
        }
        msgs.push_back(m);
        port.push_back(0x7000 + i);
        if (rng() % 4 == 0 || i + 1 == count) {
            const uint32_t end = kBlocks + 0x800;
            g.poke32(end, 0);
            bed.call(kRequests, {kCtx, end});
            if (rng() % 2) bed.call(kHandleCompleted, {kCtx, uint32_t(rng() & 0xFF00)});
            if (g.peek32(end) != 0) break;
        }
    }
    // The thread's teardown, then its answer to the closing request.
    bed.call(kCloseAll, {kCtx});
    const uint32_t closing = msgs.back();
    EXPECT_EQ(g.peek32(closing), 8u);
    EXPECT_EQ(answered.count(closing), 0u);
    for (uint32_t m : msgs) {
        if (m == closing) continue;
        EXPECT_EQ(answered.count(m) ? answered[m] : 0, 1) << std::hex << m << " code " << g.peek32(m);
    }
    for (uint32_t a : canaries) EXPECT_EQ(g.peek32(a), 0xC0FFEEu) << std::hex << a;
    EXPECT_EQ(msgs.size(), count);
    EXPECT_GT(spoolers.size(), 2u);  // channels were set up and played
    for (size_t i = 0; i < spoolers.size(); ++i) EXPECT_TRUE(spoolers.at(i).queued.empty());
}

}  // namespace
