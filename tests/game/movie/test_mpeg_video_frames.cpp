// Frame timing and hand-off: 90 kHz stamps as audio-clock ticks, the
// branch rule that drops, delays or times each completed picture, the slot
// records sent to the client, and frames coming back. The kernel is real
// (lists); CheckIO, SendMsg and the presentation clock are scripted.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "kernel/os/gk_lists.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel::testbed;

// Guest entry points. kTicks, the two completion routines, kForward and kRecycle are called as the
// code under test; the fixture puts fakes at kPrimeReads and kClock, so the refilling of reads and
// the presentation time stay in the test's hands.
constexpr uint32_t kTicks = 0x1668c4, kReadCompletions = 0x1668f4, kFrameCompletions = 0x166798,
                   kForward = 0x166010, kRecycle = 0x166108, kPrimeReads = 0x166538, kClock = 0x1683e4;
constexpr uint32_t kCtx = 0x500000, kBufs = 0x520000, kRecs = 0x530000, kStream = 0x540000;
constexpr uint32_t kClientPort = 0x5555;

TEST(MpegTicks, StampsBecomeAudioClockTicks) {
    TranslatedBed bed;
    // The expected ticks are the stamp times 11437686 / 2^32, rounded to nearest: 3003 gives
    // 7.997, so 8, and 90000 gives 239.67, so 240. Ten times that stamp gives 2397, not 2400,
    // because the rounding is done once on the whole product. The last row needs a product wider
    // than 32 bits.
    const uint32_t table[][2] = {{0, 0},       {1, 0},          {3003, 8},          {3600, 10},
                                 {6006, 16},   {90000, 240},    {900000, 2397},     {0xFFFFFFFF, 11437686}};
    for (const auto& row : table) EXPECT_EQ(bed.call(kTicks, {row[0]}), row[1]) << row[0];
}

// The four arguments of one SendMsg call, taken from r3 to r6 in that order.
struct Sent {
    uint32_t port, msg, data, size;
};

// Channel 0 started with a frame period of 3,003 (8 ticks); read buffers
// i = 0..3 at kBufs + 0x100 i, their IO items 0x7000 + i, their request
// records at kRecs + 0x100 i, their frame messages 0x8000 + i.
class MpegFrameTiming : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kCtx + 8, kStream);
        // Bit 0 is enabled and bit 1 started. Completed reads are taken off their list only while
        // bit 1 is set; tests that need a stopped channel write 0x10001.
        g().poke32(kCtx + 12, 0x10003);
        g().poke32(kCtx + 24, 3003);
        g().poke32(kCtx + 28, 8);
        g().poke32(kCtx + 36, kClientPort);
        // The list at 108 holds free read buffers, 124 those in flight and 140 those lent to the
        // client. They must be prepared before the first gk_AddTail, which links against the
        // anchor.
        for (uint32_t l : {108u, 124u, 140u}) gk_PrepList(kCtx + l);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t b = buf(i);
            g().poke32(b + 8, 0x7000 + i);
            g().poke32(b + 12, kRecs + 0x100 * i);
            g().poke32(b + 40, 0x8000 + i);
            g().poke32(b + 52, i);
            // The two slot tables touch: four bitmap slots of 44 bytes run from 192 to 368, and
            // four buffer slots of 24 bytes from 368 to 464, where the byte for the kind sits. A
            // change of slot size or count moves what follows.
            g().poke32(b + 64, kCtx + 368 + 24 * i);
            g().poke32(b + 68, kCtx + 192 + 44 * i);
        }
        bed.kernel(4, [this](PPCContext* c) { return done.count(c->r[3]) ? 1u : 0u; });
        // A send is logged before its result is handed back, so a refused send still counts in
        // sent.
        bed.kernel(150, [this](PPCContext* c) {
            sent.push_back({c->r[3], c->r[4], c->r[5], c->r[6]});
            return send_result;
        });
        // The clock answers through the record that r4 points to: the current branch at +4, the
        // audio time at +12 and the offset added to converted stamps at +16.
        bed.fake(kClock, [this](PPCContext* c) {
            EXPECT_EQ(c->r[3], kStream);
            g().poke32(c->r[4] + 4, branch);
            g().poke32(c->r[4] + 12, audio_time);
            g().poke32(c->r[4] + 16, offset);
        });
        // Refilling is counted and not run, so a recycled buffer stays on the free list, where the
        // tests can look for it.
        bed.fake(kPrimeReads, [this](PPCContext* c) {
            ++primes;
            c->r[3] = 0;
        });
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t buf(uint32_t i) { return kBufs + 0x100 * i; }
    // Read i in flight, completed or not, with a picture stamped pts / tag.
    void in_flight(uint32_t i, bool complete, uint32_t pts = 0, uint32_t tag = 0, uint32_t flags = 0x80000001,
                   uint32_t error = 0) {
        // Reads join at the tail, so the order of in_flight calls is the decoding order that the
        // completion routine must keep.
        gk_AddTail(kCtx + 124, buf(i));
        const uint32_t rec = kRecs + 0x100 * i;
        // Bit 31 marks the picture as stamped. A caller that passes flags of 1 makes a read whose
        // stamp and tag must be ignored.
        g().poke32(rec + 80, flags);
        g().poke32(rec + 84, error);
        g().poke32(rec + 88, pts);
        g().poke32(rec + 48, tag);
        if (complete) done.insert(0x7000 + i);
    }
    std::vector<uint32_t> list(uint32_t off) {
        std::vector<uint32_t> out;
        // The first node is at +4 of the list and a node's first word is its successor; the walk
        // ends on reaching the anchor address at +8. The limit of ten stops the loop on a damaged
        // list.
        for (uint32_t n = g().peek32(kCtx + off + 4); n != kCtx + off + 8 && out.size() < 10; n = g().peek32(n))
            out.push_back(n);
        return out;
    }

    KernelBed bed;
    std::set<uint32_t> done;
    std::vector<Sent> sent;
    uint32_t send_result = 0, branch = 0, audio_time = 0, offset = 0;
    int primes = 0;
};

// A frame goes to the client in the slot of the context's kind: a buffer
// slot of 24 bytes, or a bitmap slot of 44 with the request's flags.
TEST_F(MpegFrameTiming, AForwardedFrameFillsTheSlotOfTheContextsKind) {
    const uint32_t b = buf(1);
    g().poke32(b + 56, 0x1111);
    g().poke32(b + 60, 0x2222);
    g().poke32(kRecs + 0x100 + 80, 0x80000005u);
    for (const uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        g().poke8(kCtx + 464, kind);
        sent.clear();
        EXPECT_EQ(bed.call(kForward, {kCtx, b}), 0u);
        ASSERT_EQ(sent.size(), 1u);
        const uint32_t slot = kind == 0 ? kCtx + 368 + 24 : kCtx + 192 + 44;
        EXPECT_EQ(sent[0].port, kClientPort);
        EXPECT_EQ(sent[0].msg, 0x8001u);
        EXPECT_EQ(sent[0].data, slot);
        EXPECT_EQ(sent[0].size, kind == 0 ? 24u : 44u);
        // presentation, pts, index, message at the kind's offsets
        const uint32_t at[4] = {kind == 0 ? 12u : 24u, kind == 0 ? 8u : 28u, 16u, 20u};
        const uint32_t want[4] = {0x1111, 0x2222, 1, 0x8001};
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g().peek32(slot + at[i]), want[i]) << at[i];
        if (kind == 1) {
            // The flags are checked for bitmaps alone: a buffer slot ends at 24, so +32 would
            // already lie in the next slot.
            EXPECT_EQ(g().peek32(slot + 32), 0x80000005u);
        }
    }
}

// The picture's tag is compared with the clock's branch. A lower tag is dropped with presentation
// 0, a higher one is timed from the audio time, 5000 + 8 = 5008, and an equal one gets its
// converted stamp plus the offset, 240 + 1000 = 1240.
TEST_F(MpegFrameTiming, TheBranchRuleDropsDelaysOrTimesEachPicture) {
    struct Case {
        const char* name;
        uint32_t clock_branch, tag, audio, off, pts, presentation;
        bool forwarded;
    } cases[] = {
        {"from before the branch", 2, 1, 0, 0, 3003, 0, false},
        {"from a branch not reached yet", 1, 2, 5000, 0, 3003, 5008, true},
        {"on time", 3, 3, 0, 1000, 90000, 1240, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sent.clear();
        done.clear();
        branch = k.clock_branch;
        audio_time = k.audio;
        offset = k.off;
        g().poke8(kCtx + 464, 0);
        for (uint32_t at = 8; at < 24; at += 4) g().poke32(kCtx + 368 + at, 0xDEADBEEF);  // a stale slot record
        in_flight(0, true, k.pts, k.tag);
        EXPECT_EQ(bed.call(kReadCompletions, {kCtx}), 0u);
        EXPECT_EQ(g().peek32(buf(0) + 56), k.presentation);
        EXPECT_EQ(g().peek32(buf(0) + 60), k.pts);
        // The last tag and stamp are remembered even for a dropped picture, since a later read
        // without a stamp is timed from them.
        EXPECT_EQ(g().peek32(kCtx + 168), k.tag);
        EXPECT_EQ(g().peek32(kCtx + 172), k.pts);
        ASSERT_EQ(sent.size(), k.forwarded ? 1u : 0u);
        if (k.forwarded) {
            EXPECT_EQ(list(140), std::vector<uint32_t>{buf(0)});
            const uint32_t slot = kCtx + 368;
            EXPECT_EQ(sent[0].port, kClientPort);
            EXPECT_EQ(sent[0].msg, 0x8000u);
            EXPECT_EQ(sent[0].data, slot);
            EXPECT_EQ(sent[0].size, 24u);
            EXPECT_EQ(g().peek32(slot + 8), k.pts);
            EXPECT_EQ(g().peek32(slot + 12), k.presentation);
            EXPECT_EQ(g().peek32(slot + 16), 0u);
            EXPECT_EQ(g().peek32(slot + 20), 0x8000u);
            // The buffer is taken off again so that the next case can queue it without linking one
            // node into two lists.
            gk_RemHead(kCtx + 140);
        } else {
            EXPECT_EQ(list(108), std::vector<uint32_t>{buf(0)});
            gk_RemHead(kCtx + 108);
        }
    }
}

TEST_F(MpegFrameTiming, PicturesGoInDecodingOrderAndStopAtTheFirstPendingRead) {
    g().poke8(kCtx + 464, 1);
    in_flight(0, false, 3003, 0);
    in_flight(1, true, 6006, 0);
    in_flight(2, false, 9009, 0);
    bed.call(kReadCompletions, {kCtx});
    EXPECT_TRUE(sent.empty());
    // Read 1 is complete but waits behind read 0; sending it now would hand pictures over out of
    // decoding order.
    EXPECT_EQ(list(124), (std::vector<uint32_t>{buf(0), buf(1), buf(2)}));
    // Reads are primed once per call, even when that call found nothing to forward.
    EXPECT_EQ(primes, 1);
    done = {0x7000, 0x7001};
    offset = 100;
    bed.call(kReadCompletions, {kCtx});
    ASSERT_EQ(sent.size(), 2u);
    // Bitmap slots: 44 bytes, with the read's completion flags.
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t slot = kCtx + 192 + 44 * i;
        EXPECT_EQ(sent[i].data, slot);
        EXPECT_EQ(sent[i].size, 44u);
        EXPECT_EQ(g().peek32(slot + 16), i);
        EXPECT_EQ(g().peek32(slot + 20), 0x8000 + i);
        // The tags equal the clock's branch, so the times are offset plus ticks: 100 + 8 = 108 for
        // stamp 3003 and 100 + 16 = 116 for 6006.
        EXPECT_EQ(g().peek32(slot + 24), 100 + 8 * (i + 1));
        EXPECT_EQ(g().peek32(slot + 28), 3003 * (i + 1));
        EXPECT_EQ(g().peek32(slot + 32), 0x80000001u);
    }
    EXPECT_EQ(list(124), std::vector<uint32_t>{buf(2)});
}

TEST_F(MpegFrameTiming, AReadWithoutAStampFollowsTheLastOneAndFailuresAreRecycled) {
    g().poke32(kCtx + 168, 4);
    g().poke32(kCtx + 172, 90000);
    branch = 4;
    in_flight(0, true, 0, 9, 1);  // no PTS: last tag and PTS + the period
    in_flight(1, true, 0, 0, 1, 0xFFFFFFFF);  // an error: recycled
    bed.call(kReadCompletions, {kCtx});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(g().peek32(buf(0) + 60), 93003u);
    // 90000 + 3003 = 93003 becomes the new last stamp. The failed read behind it must not advance
    // it again, or this would be 96006.
    EXPECT_EQ(g().peek32(kCtx + 172), 93003u);
    EXPECT_EQ(g().peek32(kCtx + 168), 4u);
    EXPECT_EQ(list(108), std::vector<uint32_t>{buf(1)});
    // No client port: discarded; a refused send: back to free.
    g().poke32(kCtx + 36, 0);
    // Without a client port no send is tried, so the refusing result set next plays no part for
    // this buffer.
    in_flight(2, true, 3003, 4);
    send_result = 0xFFFFFFFF;
    bed.call(kReadCompletions, {kCtx});
    EXPECT_EQ(sent.size(), 1u);
    g().poke32(kCtx + 36, kClientPort);
    in_flight(3, true, 3003, 4);
    bed.call(kReadCompletions, {kCtx});
    // The count rises because the send was attempted; its refusal shows in the free list, where
    // buffer 3 comes last.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(list(108), (std::vector<uint32_t>{buf(1), buf(2), buf(3)}));
    // A stopped channel looks at nothing.
    g().poke32(kCtx + 12, 0x10001);
    EXPECT_EQ(bed.call(kReadCompletions, {kCtx}), 0u);
}

TEST_F(MpegFrameTiming, ReturnedFramesAreFreedWhateverTheClientAnswered) {
    // Frame messages whose records name their read buffers.
    std::map<uint32_t, uint32_t> records = {{0x8001, 0x560000}, {0x8003, 0x560100}};
    g().poke32(0x560000 + 60, buf(1));
    g().poke32(0x560100 + 60, buf(3));
    g().poke32(0x560100 + 40, 0xFFFFFFFF);
    // The port is drained in arrival order. 0x8003 carries an error result and is freed like the
    // others, while 0x8099 has no record and moves no buffer.
    std::vector<uint32_t> port = {0x8003, 0x8001, 0x8099};
    bed.kernel(146, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x4444u);
        if (port.empty()) return 0u;
        const uint32_t m = port.front();
        port.erase(port.begin());
        return m;
    });
    bed.kernel(34, [&](PPCContext* c) { return records.count(c->r[3]) ? records[c->r[3]] : 0u; });
    g().poke32(kCtx + 160, 0x4444);
    for (uint32_t i = 0; i < 4; ++i) gk_AddTail(kCtx + 140, buf(i));
    bed.call(kFrameCompletions, {kCtx});
    EXPECT_EQ(list(140), (std::vector<uint32_t>{buf(0), buf(2)}));
    // Buffers are freed in the order their messages came back, 3 before 1, and not in the order
    // they were lent.
    EXPECT_EQ(list(108), (std::vector<uint32_t>{buf(3), buf(1)}));
    EXPECT_EQ(primes, 1);
    // A recycled frame answers 0, a known message or not.
    EXPECT_EQ(bed.call(kRecycle, {kCtx, 0x8001}), 0u);
    EXPECT_EQ(bed.call(kRecycle, {kCtx, 0x8099}), 0u);
}

TEST_F(MpegFrameTiming, AChannelNotStartedTakesNoReadAndPrimesNone) {
    g().poke32(kCtx + 12, 0x10001);  // enabled, not started
    in_flight(0, true, 3003, 0);
    EXPECT_EQ(bed.call(kReadCompletions, {kCtx}), 0u);
    EXPECT_TRUE(sent.empty());
    // The completed read stays queued, so it is still there to be taken once the channel is
    // started.
    EXPECT_EQ(list(124), std::vector<uint32_t>{buf(0)});
    EXPECT_EQ(primes, 0);
}

}  // namespace
