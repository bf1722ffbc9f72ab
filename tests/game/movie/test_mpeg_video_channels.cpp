// Channel 0 and its buffer queues on the real kernel and MPEG video device:
// messages wait while the channel is stopped, go out through the 32 write
// buffers once it runs, and are answered in chunk order when their writes
// complete; flushes, end of stream and refused data answer every message
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "video_device_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kOpen = 0x1651e4, kClose = 0x165160;
constexpr uint32_t kInit = 0x165970, kStart = 0x165a10, kStop = 0x165a74, kFlush = 0x165aa8, kCloseChan = 0x165b78,
                   kEnqueue = 0x165bec, kEnqueueBranch = 0x165c8c, kCreateWrites = 0x166414, kDeleteWrites = 0x1663a4,
                   kCreateReads = 0x166304, kDeleteReads = 0x166270, kWriteCompletions = 0x1667fc,
                   kFlushDecoder = 0x166494;
constexpr uint32_t kCtx = 0x500000, kMsgs = 0x510000, kChunks = 0x700000, kChunkStride = 0x1000;
constexpr uint32_t kFram = 0x4652414D, kFrmOpen = 0x46524D5B, kFrmClose = 0x46524D5D, kVhdr = 0x56484452,
                   kMpvd = 0x4D505644;

struct Reply {
    uint32_t item, status;
};

class MpvsChannel : public VideoDeviceBed {
public:
    void SetUp() override {
        VideoDeviceBed::SetUp();
        bed.kernel(147, [this](PPCContext* c) {
            replies.push_back({c->r[3], c->r[4]});
            EXPECT_EQ(c->r[6], 28u);
            return 0u;
        });
        ASSERT_EQ(bed.call(kOpen, {kCtx + 40, 24, 320, 240}), 0u);
        g().poke32(kCtx + 104, bed.alloc_signal());
        ASSERT_EQ(bed.call(kCreateWrites, {kCtx}), 0u);
        ASSERT_EQ(bed.call(kCreateReads, {kCtx}), 0u);  // no frame slots: no read buffers
        const uint32_t vhdr = kChunks - 0x100;
        g().poke32(vhdr + 4, 32);
        g().poke32(vhdr + 16, kVhdr);
        g().poke32(vhdr + 28, 3003);
        ASSERT_EQ(bed.call(kInit, {kCtx, vhdr}), 0u);
        ASSERT_EQ(status(), 0x10001u);
    }
    void TearDown() override {
        bed.call(kDeleteReads, {kCtx});
        bed.call(kDeleteWrites, {kCtx});
        bed.call(kClose, {kCtx + 40});
        VideoDeviceBed::TearDown();
    }

    uint32_t status() { return g().peek32(kCtx + 12); }
    // A data message i over a frame chunk of size bytes; payload bytes are
    // i, i+1, ... from the chunk's +20.
    uint32_t data_msg(uint32_t i, uint32_t subtype = kFram, uint32_t size = 64, uint32_t pts = 0, uint32_t branch = 0,
                      uint32_t channel = 0) {
        const uint32_t m = kMsgs + 32 * i, ch = kChunks + kChunkStride * i;
        g().poke32(m, 0);
        g().poke32(m + 4, item(i));
        g().poke32(m + 16, ch);
        g().poke32(m + 20, branch);
        g().poke32(ch, kMpvd);
        g().poke32(ch + 4, size);
        g().poke32(ch + 12, channel);
        g().poke32(ch + 16, subtype);
        for (uint32_t b = 20; b < size && b < kChunkStride; ++b) g().poke8(ch + b, uint8_t(i + b - 20));
        if (subtype != kFrmClose && size >= 24) g().poke32(ch + 20, pts);
        return m;
    }
    uint32_t control_msg(uint32_t i, uint32_t code) {
        const uint32_t m = kMsgs + 32 * i;
        g().poke32(m, code);
        g().poke32(m + 4, item(i));
        return m;
    }
    static uint32_t item(uint32_t i) { return 0x9000 + i; }
    uint32_t queued() {
        uint32_t n = 0;
        for (uint32_t m = g().peek32(kCtx + 16); m != 0; m = g().peek32(m + 12)) ++n;
        return n;
    }
    uint32_t list_length(uint32_t list) {
        uint32_t n = 0;
        for (uint32_t node = g().peek32(list + 4); node != list + 8 && n < 100; node = g().peek32(node)) ++n;
        return n;
    }
    // Host frames until every write has completed, with the completions
    // processed after each.
    void run_frames(int frames) {
        for (int i = 0; i < frames; ++i) {
            gk_mpeg_pump_tick();
            bed.call(kWriteCompletions, {kCtx});
        }
    }
    std::map<uint32_t, int> answers() const {
        std::map<uint32_t, int> n;
        for (const Reply& r : replies) ++n[r.item];
        return n;
    }
    std::vector<Reply> replies;
};

TEST_F(MpvsChannel, MessagesWaitUntilStartThenFillTheWriteBuffersAndAnswerInOrder) {
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(bed.call(kEnqueue, {kCtx, data_msg(i, kFram, 64, 3003 * i, 1)}), 0u);
    EXPECT_EQ(queued(), 40u);
    EXPECT_TRUE(decoder.feeds.empty());
    EXPECT_EQ(bed.call(kStart, {kCtx, 0}), 0u);
    EXPECT_EQ(status(), 0x10003u);
    EXPECT_EQ(decoder.feeds.size(), 32u);
    EXPECT_EQ(queued(), 8u);
    EXPECT_EQ(list_length(kCtx + 88), 32u);
    EXPECT_EQ(list_length(kCtx + 72), 0u);
    EXPECT_TRUE(replies.empty());
    run_frames(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].item, item(0));
    EXPECT_EQ(decoder.feeds.size(), 33u);
    EXPECT_EQ(queued(), 7u);
    run_frames(45);
    ASSERT_EQ(replies.size(), 40u);
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(replies[i].item, item(i));
        EXPECT_EQ(replies[i].status, 0u);
        EXPECT_EQ(decoder.feeds[i].data[0], uint8_t(i + 4));  // the chunks in order, each from +24
        EXPECT_EQ(decoder.feeds[i].stamp, 3003 * i);
    }
    EXPECT_EQ(list_length(kCtx + 72), 32u);
}

TEST_F(MpvsChannel, ACompletionBehindAPendingWriteWaits) {
    bed.call(kStart, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, data_msg(0)});
    bed.call(kEnqueue, {kCtx, data_msg(1)});
    const uint32_t first = g().peek32(g().peek32(kCtx + 88 + 4) + 8);
    bed.kernel(4, [first](PPCContext* c) { return c->r[3] == first ? 0u : 1u; });
    bed.call(kWriteCompletions, {kCtx});
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(list_length(kCtx + 88), 2u);
    EXPECT_EQ(g().peek32(g().peek32(kCtx + 88 + 4) + 8), first);  // back at the front
    bed.default_kernel(4);
    run_frames(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].item, item(0));
    EXPECT_EQ(replies[1].item, item(1));
}

TEST_F(MpvsChannel, FrameChunksWriteTheirBytesWithOrWithoutAStamp) {
    bed.call(kStart, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, data_msg(0, kFrmClose, 1020)});
    bed.call(kEnqueue, {kCtx, data_msg(1, kFrmOpen, 1020, 90000, 7)});
    ASSERT_EQ(decoder.feeds.size(), 2u);
    EXPECT_EQ(decoder.feeds[0].data.size(), 1000u);
    EXPECT_EQ(decoder.feeds[0].data[0], 0u);  // from +20
    EXPECT_EQ(decoder.feeds[0].flags, 0u);
    EXPECT_EQ(decoder.feeds[1].data.size(), 996u);
    EXPECT_EQ(decoder.feeds[1].data[0], uint8_t(1 + 4));  // from +24
    EXPECT_EQ(decoder.feeds[1].flags, 0x80000000u);
    EXPECT_EQ(decoder.feeds[1].stamp, 90000u);
    EXPECT_EQ(decoder.feeds[1].user, 7u);
    // The options stay in the write buffer: flags, PTS, tag.
    const uint32_t second = g().peek32(kCtx + 88 + 12);
    EXPECT_EQ(g().peek32(second + 16), 0x80000000u);
    EXPECT_EQ(g().peek32(second + 20), 90000u);
    EXPECT_EQ(g().peek32(second + 28), 7u);
    EXPECT_EQ(g().peek32(second + 40), kMsgs + 32);
    const uint32_t first = g().peek32(kCtx + 88 + 4);
    EXPECT_EQ(g().peek32(first + 20), 0xFFFFFFFFu);
}

TEST_F(MpvsChannel, EndOfStreamIsAnEmptyDrainingWriteAnsweredWhenItCompletes) {
    bed.call(kStart, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, data_msg(0)});
    EXPECT_EQ(bed.call(kEnqueueBranch, {kCtx, 0, control_msg(1, 9)}), 0u);
    ASSERT_EQ(list_length(kCtx + 88), 2u);
    const uint32_t eos = g().peek32(kCtx + 88 + 12);
    EXPECT_EQ(g().peek32(eos + 16), 0x20000000u);
    EXPECT_EQ(decoder.feeds.size(), 1u);  // nothing fed for the empty write yet
    run_frames(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].item, item(0));
    run_frames(1);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].item, item(1));
    // On completion the decoder is told to give out what it holds.
    ASSERT_EQ(decoder.feeds.size(), 2u);
    EXPECT_TRUE(decoder.feeds[1].data.empty());
    EXPECT_EQ(decoder.feeds[1].flags, 0x20000000u);
}

// Aborting the write queue, with a write at the device or with none, answers 0.
TEST_F(MpvsChannel, AbortingTheWriteQueueAnswersZero) {
    constexpr uint32_t kAbortWriteQueue = 0x166708;
    bed.call(kStart, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, data_msg(0)});
    EXPECT_EQ(bed.call(kAbortWriteQueue, {kCtx}), 0u);
    EXPECT_EQ(bed.call(kAbortWriteQueue, {kCtx}), 0u);
}

TEST_F(MpvsChannel, FlushWithStopAnswersEverythingAndWaitsForOneDiscontinuity) {
    for (uint32_t i = 0; i < 40; ++i) bed.call(kEnqueue, {kCtx, data_msg(i)});
    bed.call(kStart, {kCtx, 0});
    bed.clear_log();
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(status(), 0x10001u);
    EXPECT_EQ(queued(), 0u);
    ASSERT_EQ(replies.size(), 40u);
    for (const auto& [item_no, n] : answers()) EXPECT_EQ(n, 1) << item_no;
    for (const Reply& r : replies) EXPECT_EQ(r.status, 0u);
    // The 8 queued first, in order, then the 32 aborted from the back.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(replies[i].item, item(32 + i));
    EXPECT_EQ(replies[8].item, item(31));
    EXPECT_EQ(replies[39].item, item(0));
    EXPECT_EQ(list_length(kCtx + 88), 0u);
    EXPECT_EQ(list_length(kCtx + 72), 32u);
    // One discontinuity write, waited for: the last WaitIO is on it.
    const auto waits = bed.selectors(1, 129);
    ASSERT_EQ(waits.size(), 33u);
    EXPECT_EQ(waits.back().pc, 0x664e4u);
    EXPECT_EQ(decoder.feeds.size(), 32u);  // it carries no data
    // A flush of a channel that is not enabled does nothing.
    g().poke32(kCtx + 12, 0x10000);
    replies.clear();
    bed.call(kEnqueue, {kCtx, data_msg(50)});  // answered at once: not enabled
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(replies.size(), 1u);
}

// A flush takes back the reads still at the device too: each is aborted,
// waited for and returned to the free reads.
TEST_F(MpvsChannel, FlushTakesBackTheReadsAtTheDevice) {
    constexpr uint32_t kFreeReads = kCtx + 108, kBusyReads = kCtx + 124, kRead = 0x520000;
    ASSERT_EQ(list_length(kBusyReads), 0u);
    // One read buffer at the device (its request no item the kernel knows,
    // so the abort and the wait change nothing): the only node of the busy
    // list.
    g().poke32(kRead, kBusyReads + 8);
    g().poke32(kRead + 4, kBusyReads + 4);
    g().poke32(kBusyReads + 4, kRead);
    g().poke32(kBusyReads + 12, kRead);
    g().poke32(kRead + 8, 0x4321);
    bed.call(kStart, {kCtx, 0});
    bed.clear_log();
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0, 1}), 0u);
    bool aborted = false;
    for (const auto& call : bed.selectors(1, 141)) aborted |= call.r(3) == 0x4321;
    EXPECT_TRUE(aborted);
    EXPECT_EQ(list_length(kBusyReads), 0u);
    ASSERT_EQ(list_length(kFreeReads), 1u);
    EXPECT_EQ(g().peek32(kFreeReads + 4), kRead);
    // The planted buffer is not the heap's: out of the list before tear-down.
    g().poke32(kFreeReads + 4, kFreeReads + 8);
    g().poke32(kFreeReads + 12, kFreeReads + 4);
}

// A flush marker that carries a message is answered when its write
// completes: the flush does not wait for it. A read the device refuses puts
// its buffer back on the free reads and ends the priming with the refusal.
TEST_F(MpvsChannel, AMarkerWithAMessageIsNotWaitedForAndARefusedReadIsKeptFree) {
    constexpr uint32_t kPrime = 0x166538, kFmvRead = 0x165570, kFreeReads = kCtx + 108, kRead = 0x520000;
    bed.call(kStart, {kCtx, 0});
    bed.clear_log();
    replies.clear();
    EXPECT_EQ(bed.call(kFlushDecoder, {kCtx, control_msg(5, 11)}), 0u);
    for (const auto& w : bed.selectors(1, 129)) EXPECT_NE(w.pc, 0x664e4u) << "no wait on the marker";
    EXPECT_EQ(list_length(kCtx + 88), 1u) << "the marker's write is still out";
    EXPECT_TRUE(replies.empty());
    run_frames(3);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].item, item(5));

    bed.fake(kFmvRead, [](PPCContext* c) { c->r[3] = 0xE146F00Cu; });
    g().poke32(kRead, kFreeReads + 8);
    g().poke32(kRead + 4, kFreeReads + 4);
    g().poke32(kFreeReads + 4, kRead);
    g().poke32(kFreeReads + 12, kRead);
    bed.clear_log();
    EXPECT_EQ(bed.call(kPrime, {kCtx}), 0xE146F00Cu);
    EXPECT_EQ(g().peek32(kFreeReads + 4), kRead);
    const auto tails = bed.selectors(1, 42);
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails[0].pc, 0x6659cu);
    EXPECT_EQ(tails[0].r(4), kRead);
    // The planted buffer is not the heap's: out of the list before tear-down.
    g().poke32(kFreeReads + 4, kFreeReads + 8);
    g().poke32(kFreeReads + 12, kFreeReads + 4);
}

TEST_F(MpvsChannel, ChannelNumbersAndHeadersOtherThanChannelZeroAreRefused) {
    const uint32_t vhdr = kChunks - 0x200;
    g().poke32(vhdr + 12, 1);
    g().poke32(vhdr + 28, 9000);
    EXPECT_EQ(bed.call(kInit, {kCtx, vhdr}), 0xE146F119u);
    g().poke32(vhdr + 12, 0);
    EXPECT_EQ(bed.call(kInit, {kCtx, vhdr}), 0u);  // already initialised: unchanged
    EXPECT_EQ(g().peek32(kCtx + 24), 3003u);
    EXPECT_EQ(g().peek32(kCtx + 28), 8u);
    for (uint32_t fn : {kStart, kStop, kCloseChan}) EXPECT_EQ(bed.call(fn, {kCtx, 1}), 0xE146F119u);
    EXPECT_EQ(bed.call(kFlush, {kCtx, 1, 1}), 0xE146F119u);
    EXPECT_EQ(status(), 0x10001u);
    // Data for another channel or too short for its stamp is answered 0 at
    // once and never written.
    bed.call(kStart, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, data_msg(0, kFram, 64, 0, 0, 1)});
    bed.call(kEnqueue, {kCtx, data_msg(1, kFram, 23)});
    bed.call(kEnqueue, {kCtx, data_msg(2, kFrmClose, 20)});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].item, item(0));
    EXPECT_EQ(replies[1].item, item(1));
    EXPECT_EQ(decoder.feeds.size(), 0u);  // the empty 'FRM]' write feeds nothing
    run_frames(1);
    EXPECT_EQ(replies.size(), 3u);
    // Close: flushed, stopped and cleared.
    EXPECT_EQ(bed.call(kCloseChan, {kCtx, 0}), 0u);
    EXPECT_EQ(status(), 0u);
}

// Closing a channel that is not both initialised and enabled answers 0 and
// leaves it, its queued messages and the decoder alone.
// A device that gives no IO request: the write buffer goes again and the
// write queues fail with no memory, empty.
TEST_F(MpvsChannel, ARefusedIoRequestLeavesNoWriteQueue) {
    constexpr uint32_t kCreateIoReq = 0x1650b8, kFreeWrites = kCtx + 72;
    bed.call(kDeleteWrites, {kCtx});
    uint32_t asked = 0;
    bed.fake(kCreateIoReq, [&](PPCContext* c) {
        ++asked;
        c->r[3] = 0xE146F006u;
    });
    EXPECT_EQ(bed.call(kCreateWrites, {kCtx}), 0xE146F006u);
    EXPECT_EQ(asked, 1u) << "the first refusal ends the set-up";
    EXPECT_EQ(list_length(kFreeWrites), 0u);
}

// Taking the write queues down empties them and answers 0, as it does on
// queues already empty.
TEST_F(MpvsChannel, DeletingTheWriteQueuesEmptiesThemAndAnswersZero) {
    constexpr uint32_t kFreeWrites = kCtx + 72;
    ASSERT_GT(list_length(kFreeWrites), 0u);
    EXPECT_EQ(bed.call(kDeleteWrites, {kCtx}), 0u);
    EXPECT_EQ(list_length(kFreeWrites), 0u);
    EXPECT_EQ(bed.call(kDeleteWrites, {kCtx}), 0u);
}

// A read buffer that cannot be made ends the read queues' set-up with the
// shortage: the queues are taken down again, no later buffer is asked for.
TEST_F(MpvsChannel, AReadBufferWithoutMemoryLeavesNoReadQueue) {
    constexpr uint32_t kCreateRead = 0x165dd4;
    bed.call(kDeleteReads, {kCtx});
    g().poke32(kCtx + 188, 3);
    std::vector<uint32_t> asked;
    bed.fake(kCreateRead, [&](PPCContext* c) {
        asked.push_back(c->r[4]);
        c->r[3] = 0;
    });
    bed.log_rows();
    bed.clear_log();
    EXPECT_EQ(bed.call(kCreateReads, {kCtx}), 0xE146F006u);
    EXPECT_EQ(asked, std::vector<uint32_t>{0});
    EXPECT_EQ(bed.calls_to(kDeleteReads).size(), 1u);
    EXPECT_EQ(list_length(kCtx + 108), 0u);
}

TEST_F(MpvsChannel, CloseLeavesAChannelNotEnabled) {
    bed.call(kEnqueue, {kCtx, data_msg(0)});
    ASSERT_EQ(queued(), 1u);
    for (const uint32_t st : {0x10000u, 0x1u, 0x10002u}) {
        g().poke32(kCtx + 12, st);
        bed.clear_log();
        EXPECT_EQ(bed.call(kCloseChan, {kCtx, 0}), 0u) << std::hex << st;
        EXPECT_EQ(status(), st);
        EXPECT_EQ(queued(), 1u);
        EXPECT_TRUE(replies.empty());
        EXPECT_TRUE(bed.selectors(1, 129).empty());
    }
}

TEST_F(MpvsChannel, ARefusedWriteIsAnsweredWithTheDeviceErrorAndStopsPriming) {
    bed.call(kStart, {kCtx, 0});
    const uint32_t bad = data_msg(0);
    g().poke32(kChunks + 4, 0xF0000000);  // a chunk whose data runs past guest memory
    bed.call(kEnqueue, {kCtx, data_msg(1)});
    replies.clear();
    decoder.feeds.clear();
    bed.call(kStop, {kCtx, 0});
    bed.call(kEnqueue, {kCtx, bad});
    bed.call(kEnqueue, {kCtx, data_msg(2)});
    EXPECT_EQ(bed.call(kStart, {kCtx, 0}), 0u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].item, item(0));
    EXPECT_EQ(replies[0].status, 0xFFFFFFFBu);
    EXPECT_EQ(queued(), 1u);  // the next waits for the next priming
    run_frames(3);
    EXPECT_EQ(answers().size(), 3u);
    EXPECT_EQ(bed.call(kFlushDecoder, {kCtx, 0}), 0u);
}

TEST_F(MpvsChannel, FuzzedMessagesAreEachAnsweredOnce) {
    std::mt19937 rng(138);
    const uint32_t subtypes[] = {kFram, kFrmOpen, kFrmClose, 0x12345678};
    // Canaries around the context and in the gap after each message record.
    auto canaries = [this](bool check) {
        std::vector<uint32_t> at = {kCtx - 8, kCtx - 4, kCtx + 468, kCtx + 472};
        for (uint32_t i = 0; i < 180; ++i) at.push_back(kMsgs + 32 * i + 28);
        for (uint32_t a : at) {
            if (check)
                EXPECT_EQ(g().peek32(a), 0xC0FFEEu) << std::hex << a;
            else
                g().poke32(a, 0xC0FFEE);
        }
    };
    canaries(false);
    uint32_t sent = 0;
    for (uint32_t round = 0; round < 6; ++round) {
        bed.call(kStart, {kCtx, 0});
        for (uint32_t k = 0; k < 30; ++k, ++sent) {
            const uint32_t i = sent;
            const uint32_t size = rng() % 3 == 0 ? rng() % 64 : rng() % (64 * 1024 + 1);  // declared sizes up to 64 KiB
            const uint32_t code = rng() % 8 == 0 ? (rng() % 2 ? 9 : 11) : 0;
            if (code != 0) {
                bed.call(kEnqueueBranch, {kCtx, 0, control_msg(i, code)});
            } else {
                const uint32_t m = data_msg(i, subtypes[rng() % 4], size, rng(), rng() % 3, rng() % 4 == 0 ? rng() % 3 : 0);
                bed.call(kEnqueue, {kCtx, m});
            }
            if (rng() % 4 == 0) run_frames(int(rng() % 4));
        }
        if (round % 2 == 0)
            bed.call(kFlush, {kCtx, 0, 1});
        else
            run_frames(70);
        bed.call(kStop, {kCtx, 0});
    }
    bed.call(kCloseChan, {kCtx, 0});
    run_frames(2);
    EXPECT_EQ(replies.size(), sent);
    EXPECT_EQ(answers().size(), sent);
    for (const auto& [item_no, n] : answers()) EXPECT_EQ(n, 1) << std::hex << item_no;
    canaries(true);
}

// A read buffer over frame slot i carries its IO request, its frame message
// and the slot's memory; when the request or the message cannot be made the
// buffer is deleted again and none is given.
// Deleting a read buffer takes back its frame message, aborts and deletes
// its request, deletes the message and frees the buffer; 0 either way.
constexpr uint32_t kDSFree = 0x13b5dc;

// DSFreeMem faked, and the items DeleteItem is given collected in deleted.
void collect_deletes(TranslatedBed& bed, std::vector<uint32_t>& deleted) {
    bed.fake(kDSFree);
    bed.kernel(164, [&deleted](PPCContext* c) {
        deleted.push_back(c->r[3]);
        return 0u;
    });
}

TEST(MpvsReadBuffer, DeletedWithItsRequestAndMessage) {
    constexpr uint32_t kDeleteRead = 0x165d6c, kBuf = 0x600000;
    TranslatedBed bed;
    std::vector<uint32_t> deleted;
    collect_deletes(bed, deleted);
    bed.guest().poke32(kBuf + 8, 0x1234);
    bed.guest().poke32(kBuf + 40, 0x5678);
    EXPECT_EQ(bed.call(kDeleteRead, {kBuf}), 0u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x1234, 0x5678}));
    const auto freed = bed.calls_to(kDSFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), kBuf);
    EXPECT_EQ(freed[0].r(4), 0xFFFFFFFFu);
    ASSERT_EQ(bed.selectors(1, 152).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 152)[0].r(3), 0x5678u);
    EXPECT_EQ(bed.call(kDeleteRead, {0}), 0u);
    EXPECT_EQ(deleted.size(), 2u);
}

// Deleting a write buffer aborts and deletes its request and frees the
// buffer; its message is not answered. No buffer: nothing is called.
TEST(MpvsWriteBuffer, DeletedWithItsRequest) {
    constexpr uint32_t kDeleteWrite = 0x165ee8, kBuf = 0x600000;
    TranslatedBed bed;
    std::vector<uint32_t> deleted;
    collect_deletes(bed, deleted);
    EXPECT_EQ(bed.call(kDeleteWrite, {0}), 0u);
    EXPECT_TRUE(bed.log().empty());
    bed.guest().poke32(kBuf + 8, 0x1234);
    EXPECT_EQ(bed.call(kDeleteWrite, {kBuf}), 0u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x1234}));
    const auto freed = bed.calls_to(kDSFree);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), kBuf);
}

TEST(MpvsReadBuffer, MadeWholeOrNotAtAll) {
    constexpr uint32_t kCreateRead = 0x165dd4, kAlloc = 0x13b548, kCreateIo = 0x1650b8, kForward = 0x165d30,
                       kDeleteRead = 0x165d6c, kBuf = 0x600000;
    const struct {
        const char* what;
        uint32_t buffer, io, msg, result;
        bool deleted;
    } cases[] = {
        {"made", kBuf, 0x1234, 0x5678, kBuf, false},
        {"no memory", 0, 0x1234, 0x5678, 0, false},
        {"request refused", kBuf, 0xE146F00Cu, 0x5678, 0, true},
        {"message refused", kBuf, 0x1234, 0xE146F00Cu, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        bed.fake(kAlloc, [&](PPCContext* x) { x->r[3] = c.buffer; });
        bed.fake(kCreateIo, [&](PPCContext* x) { x->r[3] = c.io; });
        bed.fake(kForward, [&](PPCContext* x) { x->r[3] = c.msg; });
        bed.fake(kDeleteRead);
        const uint32_t slot = kCtx + 368 + 24 * 2;
        g.poke32(slot, 0x710000);
        g.poke32(slot + 4, 0x9600);
        EXPECT_EQ(bed.call(kCreateRead, {kCtx, 2}), c.result);
        const auto deleted = bed.calls_to(kDeleteRead);
        ASSERT_EQ(deleted.size(), c.deleted ? 1u : 0u);
        if (c.deleted) {
            EXPECT_EQ(deleted[0].r(3), kBuf);
        }
        // Without memory nothing else is made, and nothing is written at 0.
        EXPECT_EQ(bed.calls_to(kCreateIo).size(), c.buffer != 0 ? 1u : 0u);
        if (c.buffer == 0) {
            for (uint32_t at = 0; at < 72; at += 4) EXPECT_EQ(g.peek32(at), 0u) << at;
        }
        if (c.result == 0) continue;
        EXPECT_EQ(g.peek32(kBuf + 8), 0x1234u);
        EXPECT_EQ(g.peek32(kBuf + 40), 0x5678u);
        EXPECT_EQ(g.peek32(kBuf + 52), 2u);
        EXPECT_EQ(g.peek32(kBuf + 64), slot);
        EXPECT_EQ(g.peek32(kBuf + 44), 0x710000u);
        EXPECT_EQ(g.peek32(kBuf + 48), 0x9600u);
    }
}

}  // namespace
