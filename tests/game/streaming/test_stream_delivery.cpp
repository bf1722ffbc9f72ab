// The data-stream engine's data path on a DataStream record in guest memory:
// synthetic stream blocks in fixed buffers, the subscriber table real, the
// senders, the go-marker request and the clock setter standing in and
// logging what the engine hands them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "support/stream_maker.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
using namespace tessel::testbed::stream;

constexpr uint32_t kGetFree = 0x167560, kFreeBuf = 0x167b00, kAppend = 0x167ca4, kDeliver = 0x168d68,
                   kReleaseChunk = 0x167fc8, kSubReply = 0x1685f0, kAcqReply = 0x168738, kAbort = 0x167fa0,
                   kProcessStrm = 0x168a5c, kTearDown = 0x167500;
constexpr uint32_t kSendByType = 0x167258, kForEach = 0x1672bc, kSendAcq = 0x167350, kClientStatus = 0x16742c,
                   kReturnPool = 0x16a998, kGoMarker = 0x1680b4, kSetClock = 0x1684bc, kDeletePool = 0x16a924,
                   kFreeMem = 0x13b5dc;
constexpr uint32_t kDs = 0x400000, kBufs = 0x410000, kData = 0x420000, kRec = 0x430000, kMsg = 0x431000;
constexpr uint32_t kBlock = 0x100, kNBufs = 3, kAcqPort = 0x7001, kHaltItem = 0x7100;
const uint32_t kVid = fourcc("VIDE"), kSnd = fourcc("SNDS"), kNone = fourcc("NONE");

struct Sent {
    uint32_t op, w8, w16, w20;
};

class StreamDelivery : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kDs + 40, kAcqPort);
        g().poke32(kDs + 44, kBlock);
        g().poke32(kDs + 96, kNBufs);
        g().poke8(kDs + 20, 1);
        subscribe(kVid, 0x7201);
        subscribe(kSnd, 0x7202);
        for (uint32_t i = 0; i < kNBufs; ++i) g().poke32(buf(i) + 8, kData + kBlock * i);
        bed.fake(kSendByType, [this](PPCContext* c) {
            const uint32_t t = c->r[4];
            bool found = false;
            for (uint32_t i = 0; i < g().peek32(kDs + 144); ++i) found |= g().peek32(kDs + 148 + 8 * i) == c->r[5];
            if (found) data.push_back({g().peek32(t), g().peek32(t + 8), g().peek32(t + 16), g().peek32(t + 20)});
            c->r[3] = send_error != 0 ? send_error : found ? 0 : 0xE146F10C;
        });
        bed.fake(kForEach, [this](PPCContext* c) {
            const uint32_t t = c->r[4];
            all.push_back({g().peek32(t), g().peek32(t + 8), g().peek32(t + 16), g().peek32(t + 20)});
            c->r[3] = 0;
        });
        bed.fake(kSendAcq, [this](PPCContext* c) {
            EXPECT_EQ(g().peek32(c->r[4] + 24), kBlock);
            reads.push_back(g().peek32(c->r[4] + 20));
            c->r[3] = 0;
        });
        bed.fake(kClientStatus, [this](PPCContext* c) { status.push_back(c->r[4]); });
        bed.fake(kReturnPool);
        bed.fake(kGoMarker, [this](PPCContext* c) {
            g().poke8(kDs + 24, 1);
            c->r[3] = go_result;
        });
        bed.fake(kSetClock);
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t buf(uint32_t i) { return kBufs + 16 * i; }
    void subscribe(uint32_t type, uint32_t port) {
        const uint32_t n = g().peek32(kDs + 144);
        g().poke32(kDs + 148 + 8 * n, type);
        g().poke32(kDs + 148 + 8 * n + 4, port);
        g().poke32(kDs + 144, n + 1);
    }
    // Places a block in buffer i and queues it as filled.
    void fill(uint32_t i, const Bytes& block) {
        ASSERT_LE(block.size(), kBlock);
        Bytes b = block;
        if (kBlock - b.size() >= 8) {  // the rest of the block is one "FILL" chunk
            const Bytes f = chunk(fourcc("FILL"), 0, Bytes(kBlock - b.size() >= 20 ? kBlock - b.size() - 20 : 0));
            b.insert(b.end(), f.begin(), f.begin() + std::min<size_t>(f.size(), kBlock - b.size()));
            if (kBlock - block.size() < 20) put32(b, block.size() + 4, kBlock - uint32_t(block.size()));
        }
        b.resize(kBlock, 0);
        g().poke_bytes(kData + kBlock * i, b.data(), b.size());
        g().poke32(buf(i) + 12, kData + kBlock * i);
        bed.call(kAppend, {kDs, buf(i)});
    }
    static Bytes blk(std::initializer_list<Bytes> chunks) {
        Bytes out;
        for (const auto& c : chunks) {
            out.insert(out.end(), c.begin(), c.end());
            out.resize((out.size() + 3) & ~size_t(3), 0);
        }
        return out;
    }
    uint32_t at(uint32_t i, uint32_t off) { return kData + kBlock * i + off; }
    // A subscriber's reply to the data message for the record at kRec.
    void reply_data(uint32_t b, uint32_t result) { bed.call(kReleaseChunk, {kDs, result, buf(b)}); }
    void acq_reply(uint32_t op, uint32_t result, uint32_t w20, uint32_t w24 = 0, uint32_t port = kAcqPort) {
        g().poke32(kRec, op);
        g().poke32(kRec + 8, 0);
        g().poke32(kRec + 16, port);
        g().poke32(kRec + 20, w20);
        g().poke32(kRec + 24, w24);
        g().poke32(kMsg + 40, result);
        bed.call(kAcqReply, {kDs, kRec, kMsg});
    }

    TranslatedBed bed;
    std::vector<Sent> data, all;
    std::vector<uint32_t> reads, status;
    uint32_t go_result = 0;  // the go-marker request's answer
    uint32_t send_error = 0;  // when not 0, every data message fails to be sent with it
};

TEST_F(StreamDelivery, EveryChunkReachesItsSubscriberInPlaceAndInOrder) {
    // Buffer 0: subscribed, unsubscribed, subscribed, closed by a 4-byte tail
    // that is ignored. Buffer 1: nothing anyone subscribes to.
    Bytes b0 = blk({chunk(kVid, 0, Bytes(12)), chunk(kNone, 0, Bytes(4)), chunk(kSnd, 0, Bytes(8))});
    const uint32_t fill_at = b0.size();
    b0 = blk({chunk(kVid, 0, Bytes(12)), chunk(kNone, 0, Bytes(4)), chunk(kSnd, 0, Bytes(8)),
              chunk(fourcc("FILL"), 0, Bytes(kBlock - fill_at - 20 - 4))});
    g().poke32(buf(0) + 4, 5);  // a use count left from its last trip: queueing it starts afresh
    fill(0, b0);
    fill(1, blk({chunk(kNone, 0, Bytes(kBlock - 20))}));
    g().poke32(kDs + 28, 5);

    EXPECT_EQ(bed.call(kDeliver, {kDs}), 0u);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].op, 0u);
    EXPECT_EQ(data[0].w8, buf(0));
    EXPECT_EQ(data[0].w16, at(0, 0));
    EXPECT_EQ(data[0].w20, 5u);
    EXPECT_EQ(data[1].w16, at(0, 32 + 24));
    EXPECT_EQ(g().peek32(buf(0) + 4), 2u);                  // out with its subscribers, on no list
    EXPECT_EQ(reads, (std::vector<uint32_t>{buf(1)}));       // nobody's buffer goes straight back
    EXPECT_EQ(g().peek32(kDs + 84), 0u);
    EXPECT_EQ(g().peek32(kDs + 92), 0u);

    reply_data(0, 0);
    EXPECT_EQ(reads.size(), 1u);
    reply_data(0, 0);  // the last reply refills it
    EXPECT_EQ(reads, (std::vector<uint32_t>{buf(1), buf(0)}));
    EXPECT_TRUE(status.empty());
}

// A data message that cannot be sent (other than for want of a
// subscriber) ends the walk there and aborts the stream with its error.
TEST_F(StreamDelivery, AChunkThatCannotBeSentAbortsTheStream) {
    constexpr uint32_t kDeliverChunks = 0x168bc0, kSendFailed = 0xE1460009u;
    bed.fake(kAbort);
    fill(0, blk({chunk(kVid, 0, Bytes(12)), chunk(kSnd, 0, Bytes(8))}));
    send_error = kSendFailed;
    EXPECT_EQ(bed.call(kDeliverChunks, {kDs, buf(0)}), kSendFailed);
    const auto aborts = bed.calls_to(kAbort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].r(3), kDs);
    EXPECT_EQ(bed.calls_to(kSendByType).size(), 1u) << "no chunk after the failed one";
    EXPECT_EQ(g().peek32(buf(0) + 4), 0u) << "no user counted";
}

// A chunk whose size word is shorter than its type and size, or reaches
// past the block's end, ends the walk before it and aborts the stream with
// the bad-chunk error; the chunks before it are delivered. A chunk of the
// least size, or one ending at the block's very end, is delivered.
TEST_F(StreamDelivery, AChunkSizeOutsideTheBlockAbortsTheStream) {
    constexpr uint32_t kDeliverChunks = 0x168bc0, kBadChunk = 0xE146F10Fu;
    constexpr uint32_t kAt = 32, kRoom = kBlock - kAt;  // the second chunk's place and the bytes left there
    bed.fake(kAbort);
    const struct {
        uint32_t size;
        bool bad;
    } cases[] = {{0, true}, {7, true}, {8, false}, {kRoom, false}, {kRoom + 1, true}, {0xFFFFFFF8u, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        data.clear();
        bed.clear_log();
        g().poke32(buf(0) + 4, 0);
        Bytes b = chunk(kVid, 0, Bytes(12));
        ASSERT_EQ(b.size(), kAt);
        b.resize(kBlock, 0);
        put32(b, kAt, kSnd);
        put32(b, kAt + 4, k.size);
        if (k.size == 8) {  // the rest of the block one chunk of nobody's
            put32(b, kAt + 8, kNone);
            put32(b, kAt + 12, kRoom - 8);
        }
        fill(0, b);
        EXPECT_EQ(bed.call(kDeliverChunks, {kDs, buf(0)}), k.bad ? kBadChunk : 0u);
        const auto aborts = bed.calls_to(kAbort);
        ASSERT_EQ(aborts.size(), k.bad ? 1u : 0u);
        if (k.bad) {
            EXPECT_EQ(aborts[0].r(3), kDs);
        }
        ASSERT_EQ(data.size(), k.bad ? 1u : 2u);
        EXPECT_EQ(data[0].w16, at(0, 0));
        if (!k.bad) {
            EXPECT_EQ(data[1].w16, at(0, kAt));
        }
        EXPECT_EQ(g().peek32(buf(0) + 4), data.size()) << "a user counted for each chunk sent";
    }
}

// A subscriber that zeroes its chunk's size word while it holds the chunk
// ends the walk there: the walk neither loops on the chunk nor takes it
// for a bad one.
TEST_F(StreamDelivery, AChunkSizeZeroedByItsSubscriberEndsTheWalk) {
    constexpr uint32_t kDeliverChunks = 0x168bc0;
    bed.fake(kAbort);
    fill(0, blk({chunk(kVid, 0, Bytes(12)), chunk(kSnd, 0, Bytes(8))}));
    bed.fake(kSendByType, [this](PPCContext* c) {
        const uint32_t t = c->r[4];
        data.push_back({g().peek32(t), g().peek32(t + 8), g().peek32(t + 16), g().peek32(t + 20)});
        g().poke32(g().peek32(t + 16) + 4, 0);
        c->r[3] = 0;
    });
    EXPECT_EQ(bed.call(kDeliverChunks, {kDs, buf(0)}), 0u);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].w16, at(0, 0));
    EXPECT_TRUE(bed.calls_to(kAbort).empty());
}

TEST_F(StreamDelivery, StopChunkWaitsForEveryBufferAndDeliveryResumesAfterStart) {
    fill(0, blk({chunk(kVid, 0), chunk(fourcc("STRM"), fourcc("STOP")), chunk(fourcc("FILL"), 0, Bytes(4)),
                 chunk(kSnd, 0)}));
    g().poke32(kDs + 100, 0);  // buffers 1 and 2 are at the acquisition
    EXPECT_EQ(bed.call(kDeliver, {kDs}), 1u);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(g().peek8(kDs + 23), 1u);
    EXPECT_EQ(g().peek32(kDs + 84), buf(0));                 // put back at the head
    EXPECT_EQ(g().peek32(buf(0) + 12), at(0, 20 + 20 + 24));  // past the one following "FILL"

    reply_data(0, 0);  // heads the filled list: neither refilled nor freed
    EXPECT_TRUE(reads.empty());
    acq_reply(0, 0, buf(1));
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(g().peek8(kDs + 20), 1u);
    acq_reply(0, 0xE146E101, buf(2));  // a cancelled read: home on the free list
    EXPECT_EQ(status, (std::vector<uint32_t>{1}));
    EXPECT_EQ(g().peek8(kDs + 20), 0u);
    EXPECT_EQ(g().peek8(kDs + 23), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].op, 6u);
    EXPECT_EQ(bed.call(kDeliver, {kDs}), 0u);
    EXPECT_EQ(data.size(), 1u);  // stopped: nothing more

    g().poke8(kDs + 20, 1);
    bed.call(kDeliver, {kDs});
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].w16, at(0, 64));
    EXPECT_TRUE(status == (std::vector<uint32_t>{1}));
}

// A control chunk that ends its buffer leaves nothing to resume: the
// buffer is not put back on the filled list but goes on to be refilled
// (here freed, as a stop is pending).
TEST_F(StreamDelivery, AStopChunkThatEndsItsBufferLeavesNothingToResume) {
    fill(0, blk({chunk(fourcc("STRM"), fourcc("STOP"), Bytes(kBlock - 20))}));
    g().poke32(kDs + 100, 0);
    EXPECT_EQ(bed.call(kDeliver, {kDs}), 0u);
    EXPECT_EQ(g().peek8(kDs + 23), 1u);
    EXPECT_EQ(g().peek32(kDs + 84), 0u) << "not put back";
    EXPECT_EQ(g().peek32(kDs + 100), 1u) << "on the free list";
    EXPECT_TRUE(data.empty());
}

// An 8-byte chunk (type and size alone) in the block's last 8 bytes is
// walked to: delivered in its turn, and the place a stop chunk before it
// leaves the walk to resume at.
TEST_F(StreamDelivery, AChunkInTheLastEightBytesIsWalkedTo) {
    for (const bool after_stop : {false, true}) {
        SCOPED_TRACE(after_stop);
        data.clear();
        for (uint32_t w : {84u, 88u, 92u}) g().poke32(kDs + w, 0);
        g().poke8(kDs + 23, 0);
        Bytes b = after_stop ? blk({chunk(kNone, 0, Bytes(kBlock - 8 - 40)), chunk(fourcc("STRM"), fourcc("STOP"))})
                             : chunk(kNone, 0, Bytes(kBlock - 8 - 20));
        ASSERT_EQ(b.size(), kBlock - 8);
        b.resize(kBlock);
        put32(b, kBlock - 8, kVid);
        put32(b, kBlock - 4, 8);
        fill(0, b);
        if (!after_stop) {
            EXPECT_EQ(bed.call(kDeliver, {kDs}), 0u);
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(data[0].w16, at(0, kBlock - 8));
        } else {
            EXPECT_EQ(bed.call(kDeliver, {kDs}), 1u);
            EXPECT_TRUE(data.empty());
            EXPECT_EQ(g().peek32(kDs + 84), buf(0)) << "put back to resume";
            EXPECT_EQ(g().peek32(buf(0) + 12), at(0, kBlock - 8));
        }
    }
}

TEST_F(StreamDelivery, HaltRepliesDecideHowTheBufferGoesOn) {
    g().poke32(kDs + 140, kRec);
    g().poke32(kRec + 4, kHaltItem);
    g().poke32(kDs + 136, 0x7300);
    g().poke32(kDs + 28, 3);  // the branch being delivered
    uint32_t halt_reply = 0, waits = 0;
    bool port_gone = false, wait_broken = false;
    bed.kernel(34, [&](PPCContext* c) -> uint32_t {
        if (c->r[3] == kHaltItem) {
            g().poke32(kMsg + 40, halt_reply);
            return kMsg;
        }
        return port_gone || c->r[3] != 0x7201 ? 0 : kMsg + 0x100;  // the subscriber's port only
    });
    uint32_t send_result = 0;
    bed.kernel(150, [&](PPCContext* c) -> uint32_t {
        EXPECT_EQ(c->r[3], 0x7201u);
        EXPECT_EQ(c->r[5], kRec);
        return send_result;
    });
    bed.kernel(130, [&](PPCContext* c) -> uint32_t {
        ++waits;
        return wait_broken ? 0 : c->r[4];
    });
    const Bytes halt = halt_chunk(chunk(kVid, 0, Bytes(4)));
    const Bytes image = blk({halt, chunk(kSnd, 0)});
    const uint32_t last = at(0, kBlock - 8);
    struct Case {
        uint32_t reply;
        bool gone, broken;
        uint32_t result, waits, pos;
    } cases[] = {
        {0, false, false, 0, 1, 0},                         // continue with the next chunk
        {1, false, false, 1, 1, at(0, uint32_t(halt.size() + 3) & ~3u)},  // stop, resume after it
        {2, false, false, 2, 1, 0},                         // ends the buffer
        {0xE146F001, false, false, 0xE146F001, 1, 0},       // negative: returned for the abort
        {1, true, false, 0, 0, 0},                          // subscriber's port is gone: no wait
        {1, false, true, 0xE146F00A, 1, 0},                 // the wait ends without the answer: aborted
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply);
        fill(0, image);
        bed.call(0x1675e8, {kDs});
        g().poke32(buf(0) + 12, 0);
        halt_reply = k.reply;
        port_gone = k.gone;
        wait_broken = k.broken;
        waits = 0;
        EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(0), at(0, 0), last}), k.result);
        EXPECT_EQ(waits, k.waits);
        EXPECT_EQ(g().peek32(buf(0) + 12), k.pos);
        if (k.waits) {
            EXPECT_EQ(g().peek32(kRec + 8), buf(0));
            EXPECT_EQ(g().peek32(kRec + 16), at(0, 20));
            EXPECT_EQ(g().peek32(kRec + 20), 3u);
        }
    }
    // A halt message that cannot be sent: the send's error, no wait.
    fill(0, image);
    bed.call(0x1675e8, {kDs});
    port_gone = wait_broken = false;
    waits = 0;
    send_result = 0xE1460033u;
    EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(0), at(0, 0), last}), 0xE1460033u);
    EXPECT_EQ(waits, 0u);
    send_result = 0;
    // No halt record: the no-record error, nothing sent or waited on.
    g().poke32(kDs + 140, 0);
    fill(0, image);
    bed.call(0x1675e8, {kDs});
    port_gone = wait_broken = false;
    waits = 0;
    EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(0), at(0, 0), last}), 0xE146F105u);
    EXPECT_EQ(waits, 0u);
    g().poke32(kDs + 140, kRec);
    // An embedded chunk that overruns its halt aborts the stream.
    Bytes bad = halt;
    put32(bad, 24, 64);
    fill(1, blk({bad}));
    EXPECT_EQ(bed.call(kDeliver, {kDs}), 0xE146F10Fu);
    EXPECT_EQ(status, (std::vector<uint32_t>{0xE146F00A}));
    // The smallest embedded chunk is its type and size alone: 8 bytes are
    // handed on and waited for, 7 are refused unsent.
    for (const auto& [size, result, want_waits] : {std::tuple{8u, 0u, 1u}, {7u, 0xE146F10Fu, 0u}}) {
        SCOPED_TRACE(size);
        Bytes bare;
        put32(bare, 0, kVid);
        put32(bare, 4, size);
        const Bytes image = blk({halt_chunk(bare), chunk(kSnd, 0)});
        g().poke_bytes(at(2, 0), image.data(), image.size());
        halt_reply = 0;
        waits = 0;
        EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(2), at(2, 0), at(2, kBlock - 8)}), result);
        EXPECT_EQ(waits, want_waits);
    }
}

TEST_F(StreamDelivery, GotoOptionsAndTheClockAfterTheJump) {
    struct Case {
        uint32_t flags, options;
        bool calls;
    } cases[] = {{0x000, 0x100, true}, {0x100, 0x000, true}, {0x001, 0x307, true}, {0x101, 0x207, true},
                 {0x002, 0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        bed.clear_log();
        g().poke8(kDs + 24, 0);
        const Bytes image = blk({goto_chunk(k.flags, 0x4000, 777), chunk(kVid, 0)});
        g().poke_bytes(at(0, 0), image.data(), image.size());
        const uint32_t r = bed.call(kProcessStrm, {kDs, buf(0), at(0, 0), at(0, kBlock - 8)});
        const auto calls = bed.calls_to(kGoMarker);
        ASSERT_EQ(calls.size(), k.calls ? 1u : 0u);
        EXPECT_EQ(r, k.calls ? 1u : 0u);
        if (!k.calls) continue;
        EXPECT_EQ(calls[0].r(5), 0x4000u);
        EXPECT_EQ(calls[0].r(6), k.options);
        EXPECT_EQ(calls[0].r(7), 777u);
    }
    // A jump the go-marker request refuses ends the walk with its error.
    go_result = 0xE146F114u;
    const Bytes refused = blk({goto_chunk(0x101, 9, 0), chunk(kVid, 0)});
    g().poke_bytes(at(0, 0), refused.data(), refused.size());
    EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(0), at(0, 0), at(0, kBlock - 8)}), 0xE146F114u);
    go_result = 0;
    // Mode 0 with 0x100: the go-marker's reply flushes, sends the branch
    // with flush set, and the next chunk walked sets the clock to its time.
    g().poke32(kRec + 28, 777);
    all.clear();
    g().poke8(kDs + 32, 0);
    g().poke8(kDs + 33, 0);
    acq_reply(1, 0, 0, 0x000);
    EXPECT_EQ(g().peek8(kDs + 32), 1u) << "resync set";
    EXPECT_EQ(g().peek8(kDs + 33), 1u) << "the clock to be set";
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].op, 11u);
    EXPECT_EQ(all[0].w16, 1u);
    EXPECT_EQ(all[0].w20, 1u);
    EXPECT_EQ(g().peek8(kDs + 24), 0u);
    fill(0, blk({chunk(kVid, 0, {}, 900)}));
    bed.call(kDeliver, {kDs});
    auto set = bed.calls_to(kSetClock);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].r(4), 1u);
    EXPECT_EQ(set[0].r(5), 777u);
    // Without it the clock runs on and the branch's options are 0; a
    // switched source adds 2 to either.
    for (const auto& [options, branch] : {std::pair{0x500u, 2u}, {0x400u, 3u}, {0x100u, 0u}}) {
        all.clear();
        g().poke8(kDs + 33, 0);
        acq_reply(1, 0, 0, options);
        EXPECT_EQ(all.at(0).w16, branch) << options;
    }
    fill(1, blk({chunk(kVid, 0)}));
    bed.call(kDeliver, {kDs});
    EXPECT_EQ(bed.calls_to(kSetClock).size(), 1u);

    // A goto whose filler starts at the last chunk place ends the buffer.
    const Bytes jump = goto_chunk(0x100, 0x4000, 777);
    const uint32_t from = kBlock - 8 - uint32_t(jump.size());
    g().poke_bytes(at(0, from), jump.data(), jump.size());
    g().poke32(at(0, kBlock - 8), fourcc("FILL"));
    g().poke32(at(0, kBlock - 4), 8);
    g().poke32(buf(0) + 12, 0x5a5a);
    EXPECT_EQ(bed.call(kProcessStrm, {kDs, buf(0), at(0, from), at(0, kBlock - 8)}), 1u);
    EXPECT_EQ(g().peek32(buf(0) + 12), 0u);
}

// A refused jump of a "GOTO" chunk (no request waits for it) is told in one
// line: a marker jump with no marker table read names that reason, a code
// of no known reason is printed alone.
TEST_F(StreamDelivery, ARefusedChunkJumpNamesItsReason) {
    const struct {
        uint32_t result, value, options;
        const char* line;
    } cases[] = {
        {0xE146F115u, 3, 1,
         "a GOTO chunk's jump to marker 3 was refused (0xE146F115: no marker table has been read yet); delivery"},
        {0xE146F001u, 640, 0x100, "a GOTO chunk's jump to byte offset 640 was refused (0xE146F001); delivery"},
    };
    for (const auto& k : cases) {
        ::testing::internal::CaptureStderr();
        acq_reply(1, k.result, k.value, k.options);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(k.line), std::string::npos) << err;
    }
}

// The free list's head comes out with its use count cleared; the filled
// list's tail is kept until its last buffer is taken.
// FillDataBuf reads into the buffer only while an acquisition is connected,
// the stream runs, input has not ended and no stop is pending; otherwise the
// buffer goes back to the free list.
TEST_F(StreamDelivery, ABufferIsReadOnlyWhileTheStreamWantsInput) {
    constexpr uint32_t kFillBuf = 0x167eb0;
    struct Case {
        const char* name;
        uint32_t port;
        uint8_t running, end_of_input, stop_pending;
        bool read;
    } cases[] = {
        {"wanted", kAcqPort, 1, 0, 0, true},    {"no acquisition", 0, 1, 0, 0, false},
        {"not running", kAcqPort, 0, 0, 0, false}, {"input ended", kAcqPort, 1, 1, 0, false},
        {"stop pending", kAcqPort, 1, 0, 1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reads.clear();
        g().poke32(kDs + 48, 0);
        g().poke32(kDs + 100, 0);
        g().poke32(kDs + 40, k.port);
        g().poke8(kDs + 20, k.running);
        g().poke8(kDs + 22, k.end_of_input);
        g().poke8(kDs + 23, k.stop_pending);
        EXPECT_EQ(bed.call(kFillBuf, {kDs, buf(1)}), 0u);
        EXPECT_EQ(reads, k.read ? std::vector<uint32_t>{buf(1)} : std::vector<uint32_t>{});
        EXPECT_EQ(g().peek32(kDs + 48), k.read ? 0u : buf(1));
        EXPECT_EQ(g().peek32(kDs + 100), k.read ? 0u : 1u);
    }
}

// The read message is built in a template in the caller's frame: every
// word the read does not name is 0, and nothing past the template changes.
TEST_F(StreamDelivery, TheReadMessageIsItsTemplateAlone) {
    std::vector<uint32_t> words;
    bed.fake(kSendAcq, [&](PPCContext* c) {
        for (uint32_t i = 0; i < 36; i += 4) words.push_back(g().peek32(c->r[4] + i));
        c->r[3] = 0;
    });
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 128; a < sp; a += 4) g().poke32(a, 0xA5A5A5A5);
    EXPECT_EQ(bed.call(0x167eb0, {kDs, buf(1)}), 0u);
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 0, 0, 0, buf(1), kBlock, 0, 0xA5A5A5A5}));
    // A positive answer to the send is a success (0); a negative one is the result.
    for (const auto& [answer, want] : {std::pair{0x44u, 0u}, std::pair{0xE1460003u, 0xE1460003u}}) {
        const uint32_t r3 = answer;
        bed.fake(kSendAcq, [r3](PPCContext* c) { c->r[3] = r3; });
        EXPECT_EQ(bed.call(0x167eb0, {kDs, buf(1)}), want) << answer;
    }
}

// A read answered by an acquisition the stream is no longer connected to
// only frees its buffer, whatever the answer: nothing is queued as filled,
// no end of input is noted and nothing aborts.
TEST_F(StreamDelivery, AReadFromAFormerAcquisitionOnlyFreesItsBuffer) {
    bed.fake(kFreeBuf);
    constexpr uint32_t kAbortWith = 0x167f3c;
    bed.fake(kAppend);
    bed.fake(kAbortWith);
    for (const uint32_t result : {0u, 0xE146E016u, 0xE1460001u}) {
        SCOPED_TRACE(result);
        bed.clear_log();
        acq_reply(0, result, buf(1), kBlock, kAcqPort + 1);
        const auto frees = bed.calls_to(kFreeBuf);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].r(4), buf(1));
        EXPECT_TRUE(bed.calls_to(kAppend).empty());
        EXPECT_TRUE(bed.calls_to(kAbortWith).empty());
        EXPECT_EQ(g().peek8(kDs + 22), 0u) << "no end of input";
    }
}

// A read answered by the stream's own acquisition: a filled buffer is
// queued; the end of the file frees it and ends the input; a cancelled
// read only frees it; any other failure frees it and aborts the stream
// with that failure.
TEST_F(StreamDelivery, AReadFromTheAcquisitionQueuesFreesOrAborts) {
    constexpr uint32_t kAbortWith = 0x167f3c;
    bed.fake(kFreeBuf);
    bed.fake(kAppend);
    bed.fake(kAbortWith);
    const struct {
        uint32_t result;
        bool queued, ended, aborted;
    } cases[] = {{0u, true, false, false},
                 {0xE146E016u, false, true, false},
                 {0xE146E101u, false, false, false},
                 {0xE1460001u, false, false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.result);
        bed.clear_log();
        g().poke8(kDs + 22, 0);
        acq_reply(0, k.result, buf(1), kBlock);
        const auto queued = bed.calls_to(kAppend), frees = bed.calls_to(kFreeBuf);
        const auto aborts = bed.calls_to(kAbortWith);
        ASSERT_EQ(queued.size(), k.queued ? 1u : 0u);
        ASSERT_EQ(frees.size(), k.queued ? 0u : 1u);
        const auto& handed = k.queued ? queued[0] : frees[0];
        EXPECT_EQ(handed.r(3), kDs);
        EXPECT_EQ(handed.r(4), buf(1));
        EXPECT_EQ(g().peek8(kDs + 22), k.ended ? 1u : 0u);
        ASSERT_EQ(aborts.size(), k.aborted ? 1u : 0u);
        if (k.aborted) {
            EXPECT_EQ(aborts[0].r(3), kDs);
            EXPECT_EQ(aborts[0].r(4), k.result);
            EXPECT_EQ(aborts[0].lr, 0x688f4u);
        }
    }
}

// A reposition the acquisition refused after the end of the file ends the
// input (and says so once); refused otherwise, input goes on. Either way
// the reposition is over.
TEST_F(StreamDelivery, ARefusedRepositionPastTheEndEndsTheInput) {
    for (const uint8_t eof_seen : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(eof_seen));
        status.clear();
        all.clear();
        g().poke8(kDs + 21, 0);
        g().poke8(kDs + 22, 0);
        g().poke8(kDs + 24, 1);
        g().poke8(kDs + 25, eof_seen);
        bed.call(0x167de4, {kDs, 0xE146E016, 0});
        EXPECT_EQ(g().peek8(kDs + 22), eof_seen) << "end of input";
        EXPECT_EQ(status, eof_seen ? std::vector<uint32_t>{2} : std::vector<uint32_t>{});
        ASSERT_EQ(all.size(), eof_seen ? 1u : 0u) << "the end of stream to every subscriber";
        if (eof_seen) {
            EXPECT_EQ(all[0].op, 9u);
            EXPECT_EQ(all[0].w8, 0u);
            EXPECT_EQ(all[0].w16, 0u);
        }
        EXPECT_EQ(g().peek8(kDs + 24), 0u);
        EXPECT_EQ(g().peek8(kDs + 25), 0u);
    }
}

// A reposition or switch the acquisition carried out: filled buffers with
// no chunk out go back to the free list (the others wait for their
// replies), the input and its end of stream start over, and every
// subscriber hears of the next branch (clock reset unless kept, switched
// or not). The reposition is over.
TEST_F(StreamDelivery, ADoneRepositionFlushesRestartsTheInputAndAnnouncesABranch) {
    struct Case {
        uint32_t options, branch_options;
    } cases[] = {{0, 1}, {0x100, 0}, {0x400, 3}, {0x500, 2}};
    uint32_t branch = 3;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options);
        g().poke32(kDs + 48, 0);
        g().poke32(kDs + 100, 0);
        fill(0, blk({chunk(kVid, 0)}));
        fill(1, blk({chunk(kVid, 0)}));
        g().poke32(buf(0) + 4, 0);
        g().poke32(buf(1) + 4, 1);  // a chunk of it still out
        for (const uint32_t flag : {21u, 22u, 24u, 25u}) g().poke8(kDs + flag, 1);
        g().poke32(kDs + 28, branch);
        all.clear();
        bed.call(0x167de4, {kDs, 0, k.options});
        EXPECT_EQ(g().peek32(kDs + 84), 0u) << "nothing left filled";
        EXPECT_EQ(g().peek32(kDs + 48), buf(0)) << "only the idle buffer freed";
        EXPECT_EQ(g().peek32(buf(0)), 0u);
        EXPECT_EQ(g().peek32(kDs + 100), 1u);
        for (const uint32_t flag : {21u, 22u, 24u, 25u}) EXPECT_EQ(g().peek8(kDs + flag), 0u) << flag;
        EXPECT_EQ(g().peek32(kDs + 28), ++branch);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].op, 11u);
        EXPECT_EQ(all[0].w16, k.branch_options);
        EXPECT_EQ(all[0].w20, branch);
    }
}

// Called through the runtime's indirect path, the early ways out answer
// as plain returns, with their result in r3.
TEST_F(StreamDelivery, EarlyWaysOutArePlainReturns) {
    auto plant = [&](const Bytes& c) { g().poke_bytes(at(2, 0), c.data(), c.size()); };
    struct Case {
        const char* name;
        uint32_t fn;
        std::vector<uint32_t> args;
        std::function<void()> before;
    } cases[] = {
        {"no filled buffer", 0x1675e8, {kDs}, [] {}},
        {"a buffer not to be read", 0x167eb0, {kDs, buf(1)}, [&] { g().poke8(kDs + 20, 0); }},
        {"delivery while stopped", kDeliver, {kDs}, [] {}},
        {"a reply without its record", kSubReply, {kDs, 0, kMsg}, [] {}},
        {"no record to tear down", kTearDown, {0}, [] {}},
        {"a control chunk of no known kind", kProcessStrm, {kDs, buf(2), at(2, 0), at(2, kBlock - 8)},
         [&] { plant(chunk(fourcc("STRM"), fourcc("NOPE"))); }},
        {"a jump too short for its fields", kProcessStrm, {kDs, buf(2), at(2, 0), at(2, kBlock - 8)},
         [&] { plant(chunk(fourcc("STRM"), fourcc("GOTO"))); }},
        {"a jump of no known mode", kProcessStrm, {kDs, buf(2), at(2, 0), at(2, kBlock - 8)},
         [&] { plant(goto_chunk(7, 0, 0)); }},
    };
    bed.call(kGetFree, {kDs});  // the bed's rows in place for the direct calls below
    for (const Case& t : cases) {
        t.before();
        PPCContext& c = *bed.ctx();
        for (size_t i = 0; i < t.args.size(); ++i) c.r[3 + i] = t.args[i];
        EXPECT_EQ(RECOMP_INDIRECT_FROM(&c, t.fn), 0u) << t.name;
        if (t.fn != kSubReply && t.fn != kTearDown) {
            EXPECT_EQ(c.r[3], 0u) << t.name;
        }
    }
}

TEST_F(StreamDelivery, BufferListsKeepTheirEnds) {
    constexpr uint32_t kGetFilled = 0x1675e8;
    g().poke32(kDs + 48, buf(0));
    g().poke32(buf(0), buf(1));
    g().poke32(buf(0) + 4, 5);
    g().poke32(kDs + 100, 2);
    EXPECT_EQ(bed.call(kGetFree, {kDs}), buf(0));
    EXPECT_EQ(g().peek32(kDs + 48), buf(1));
    EXPECT_EQ(g().peek32(buf(0) + 4), 0u);
    EXPECT_EQ(g().peek32(kDs + 100), 1u);

    fill(0, blk({chunk(kVid, 0)}));
    fill(1, blk({chunk(kVid, 0)}));
    ASSERT_EQ(g().peek32(kDs + 88), buf(1));
    EXPECT_EQ(bed.call(kGetFilled, {kDs}), buf(0));
    EXPECT_EQ(g().peek32(kDs + 88), buf(1));
    EXPECT_EQ(bed.call(kGetFilled, {kDs}), buf(1));
    EXPECT_EQ(g().peek32(kDs + 88), 0u);

    // Put back at the head: the first one put back is the tail as well.
    constexpr uint32_t kPrepend = 0x167d48;
    g().poke32(kDs + 92, 0);
    for (const uint32_t b : {buf(1), buf(0)}) bed.call(kPrepend, {kDs, b});
    EXPECT_EQ(g().peek32(kDs + 84), buf(0));
    EXPECT_EQ(g().peek32(buf(0)), buf(1));
    EXPECT_EQ(g().peek32(buf(1)), 0u);
    EXPECT_EQ(g().peek32(kDs + 88), buf(1));
    EXPECT_EQ(g().peek32(kDs + 92), 2u);
    EXPECT_EQ(bed.call(kGetFilled, {kDs}), buf(0));
}

// A subscriber's reply to a data message: the buffer's last user refills
// it when all went well and frees it otherwise (unless it heads the filled
// list, where the walk still stands); any failure, or a reply too many,
// aborts the stream.
TEST_F(StreamDelivery, TheLastReleaseRefillsOrFreesTheBuffer) {
    constexpr uint32_t kFillBuf = 0x167eb0;
    uint32_t fill_result = 0;
    bed.fake(kFillBuf, [&](PPCContext* c) { c->r[3] = fill_result; });
    bed.fake(kFreeBuf);
    bed.fake(kAbort);
    const struct {
        const char* what;
        uint32_t use, status, head, fill_result;
        size_t fills, frees, aborts;
    } cases[] = {
        {"the last user, all well", 1, 0, 0, 0, 1, 0, 0},
        {"the last user, a failure", 1, 0xE1460001u, 0, 0, 0, 1, 1},
        {"users remain", 2, 0, 0, 0, 0, 0, 0},
        {"users remain, a failure", 2, 5, 0, 0, 0, 0, 1},
        {"it heads the filled list", 1, 0, 1, 0, 0, 0, 0},
        {"the refill fails", 1, 0, 0, 0xE1460002u, 1, 0, 1},
        {"a reply too many", 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        bed.clear_log();
        fill_result = k.fill_result;
        g().poke32(buf(1) + 4, k.use);
        g().poke32(kDs + 84, k.head ? buf(1) : buf(2));
        bed.call(kReleaseChunk, {kDs, k.status, buf(1)});
        EXPECT_EQ(g().peek32(buf(1) + 4), k.use - 1);
        const auto fills = bed.calls_to(kFillBuf), frees = bed.calls_to(kFreeBuf), aborts = bed.calls_to(kAbort);
        EXPECT_EQ(fills.size(), k.fills);
        EXPECT_EQ(frees.size(), k.frees);
        EXPECT_EQ(aborts.size(), k.aborts);
        for (const auto* calls : {&fills, &frees, &aborts})
            for (const auto& c : *calls) EXPECT_EQ(c.r(3), kDs);
        for (const auto* calls : {&fills, &frees})
            for (const auto& c : *calls) EXPECT_EQ(c.r(4), buf(1));
    }
}

TEST_F(StreamDelivery, EndOfFileIsAnnouncedAfterTheRemainingBuffers) {
    fill(0, blk({chunk(kNone, 0)}));
    acq_reply(0, 0xE146E016, buf(1));
    EXPECT_EQ(g().peek8(kDs + 22), 1u);
    EXPECT_TRUE(status.empty());
    bed.call(kDeliver, {kDs});
    EXPECT_EQ(status, (std::vector<uint32_t>{2}));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].op, 9u);
    EXPECT_EQ(all[0].w8, 0u);
    EXPECT_EQ(all[0].w16, 0u);
    EXPECT_TRUE(reads.empty());  // no reads after the end of input
    // Two subscribers were sent the end of stream; status 3 after both.
    g().poke32(kDs + 132, 2);
    for (int i = 0; i < 2; ++i) {
        g().poke32(kRec, 9);
        g().poke32(kRec + 8, 0);
        bed.call(kSubReply, {kDs, kRec, kMsg});
    }
    EXPECT_EQ(status, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(g().peek32(kDs + 132), 0u);
    bed.call(kDeliver, {kDs});
    EXPECT_EQ(status.size(), 2u);  // announced once
    // A stray end-of-stream reply leaves the count at 0, not below.
    bed.call(kSubReply, {kDs, kRec, kMsg});
    EXPECT_EQ(g().peek32(kDs + 132), 0u);
}

// A stop freezes a running clock at the audio time less the stream's
// offset, under the clock's lock; option bit 0 also frees the filled
// buffers and re-arms the clock set-up, so the next delivery restarts the
// clock from its chunk. Every subscriber is told, with the request and
// the options.
TEST_F(StreamDelivery, AStopFreezesTheClockAndAFlushRearmsItsSetUp) {
    uint32_t now = 5000;
    bed.selector(6, 35, [&](PPCContext*) { return now; });
    bed.kernel(160, [](PPCContext*) { return 0u; });
    bed.kernel(161, [](PPCContext*) { return 0u; });
    g().poke32(kDs + 0, 0x7400);
    g().poke32(kDs + 4, 3);
    g().poke32(kDs + 8, 1200);
    struct Case {
        uint32_t options;
        bool flush;
    } cases[] = {{0, false}, {1, true}, {0x100, false}, {0x201, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.options);
        g().poke8(kDs + 20, 1);
        for (uint32_t f = 32; f <= 34; ++f) g().poke8(kDs + f, 0);
        all.clear();
        bed.clear_log();
        fill(0, blk({chunk(kVid, 0)}));
        now += 100;
        EXPECT_EQ(bed.call(0x167be8, {kDs, 0x5000, k.options}), 0u);
        EXPECT_EQ(g().peek8(kDs + 20), 0u);
        EXPECT_EQ(g().peek32(kDs + 12), 3u) << "the branch the clock stopped in";
        EXPECT_EQ(g().peek32(kDs + 16), now - 1200) << "the stopped time";
        ASSERT_EQ(bed.selectors(1, 160).size(), 1u);
        EXPECT_EQ(bed.selectors(1, 160)[0].r(3), 0x7400u);
        EXPECT_EQ(bed.selectors(1, 161).size(), 1u);
        for (uint32_t f = 32; f <= 34; ++f) EXPECT_EQ(g().peek8(kDs + f), k.flush ? 1u : 0u) << f;
        EXPECT_EQ(g().peek32(kDs + 84), k.flush ? 0u : buf(0)) << "the filled list";
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].op, 6u);
        EXPECT_EQ(all[0].w8, 0x5000u);
        EXPECT_EQ(all[0].w16, k.options);
        bed.call(0x167b84, {kDs});
    }
    // A stopped clock is left as it is.
    bed.clear_log();
    EXPECT_EQ(bed.call(0x167be8, {kDs, 0, 0}), 0u);
    EXPECT_TRUE(bed.selectors(1, 160).empty());
    EXPECT_EQ(g().peek32(kDs + 16), now - 1200);
}

// A re-armed clock takes its time from the first chunk that has a time
// field and a subscriber: a bare 8-byte chunk and a chunk of a type no one
// takes are passed over, and the clock is set once.
TEST_F(StreamDelivery, ARearmedClockStartsAtTheFirstSubscribedChunksTime) {
    Bytes bare;
    put32(bare, 0, kVid);
    put32(bare, 4, 8);
    for (uint32_t f = 32; f <= 34; ++f) g().poke8(kDs + f, 1);
    g().poke32(kDs + 28, 2);
    fill(0, blk({bare, chunk(kNone, 0, {}, 500), chunk(kVid, 0, {}, 900), chunk(kSnd, 0, {}, 1300)}));
    bed.call(kDeliver, {kDs});
    const auto set = bed.calls_to(kSetClock);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].r(4), 2u);
    EXPECT_EQ(set[0].r(5), 900u);
    EXPECT_EQ(g().peek32(kDs + 36), 900u);
    for (uint32_t f = 32; f <= 34; ++f) EXPECT_EQ(g().peek8(kDs + f), 0u) << f;
}

TEST_F(StreamDelivery, AbortReportsOnceAndTearDownReleasesTheRecord) {
    bed.call(kAbort, {kDs});
    bed.call(kAbort, {kDs});
    EXPECT_EQ(status, (std::vector<uint32_t>{0xE146F00A}));
    EXPECT_EQ(g().peek8(kDs + 20), 0u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].w16, 1u);  // stop with a flush
    EXPECT_EQ(all[0].w8, 0u) << "for no request";

    bed.fake(kDeletePool);
    bed.fake(kFreeMem);
    bed.call(kTearDown, {0});
    EXPECT_TRUE(bed.calls_to(kFreeMem).empty());
    g().poke32(kDs + 276, 0x12345678);
    g().poke32(kDs + 140, kRec);
    bed.call(kTearDown, {kDs});
    EXPECT_EQ(g().peek32(kDs + 276), 0u);
    const auto freed = bed.calls_to(kFreeMem);
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0].r(3), kRec);
    EXPECT_EQ(freed[0].r(4), 28u);
    EXPECT_EQ(freed[1].r(3), kDs);
    EXPECT_EQ(freed[1].r(4), 280u);
}

TEST_F(StreamDelivery, RandomBlocksStayInsideTheirBuffer) {
    std::mt19937 rng(135);
    const uint32_t types[] = {kVid, kSnd, kNone, fourcc("STRM"), fourcc("FILL")};
    for (int round = 0; round < 200; ++round) {
        Bytes b(kBlock);
        for (uint32_t off = 0; off < kBlock; off += 4) {
            uint32_t w = rng();
            if (rng() % 3 == 0) w = types[rng() % 5];
            else if (rng() % 2 == 0) w = rng() % 48;
            put32(b, off, w);
        }
        data.clear();
        g().poke8(kDs + 20, 1);
        g().poke8(kDs + 27, 0);
        g().poke8(kDs + 23, 0);
        g().poke8(kDs + 24, 0);
        fill(0, b);
        bed.call(kDeliver, {kDs});
        for (const auto& s : data) {
            EXPECT_GE(s.w16, at(0, 0));
            EXPECT_LE(s.w16, at(0, kBlock - 8));
            EXPECT_LE(g().peek32(s.w16 + 4), at(0, kBlock) - s.w16);  // the whole chunk is inside
        }
        // Nothing stays in delivery: the buffer is out, listed or aborted.
        while (bed.call(0x1675e8, {kDs}) != 0) {
        }
    }
}

}  // namespace

namespace {

// A request being served collects its replies' results: a negative result
// wins, the last reply finishes it (a close is held, a get-channel request
// gets its result), and a read's end of file is no request status.
TEST_F(StreamDelivery, RepliesFinishTheRequestBeingServed) {
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    bed.kernel(147, [&](PPCContext* c) {
        answered.push_back({c->r[5], c->r[4]});
        return 0u;
    });
    constexpr uint32_t kReq = 0x440000, kChannelOut = 0x441000;
    auto serve = [&](uint32_t code, uint32_t outstanding) {
        g().poke32(kReq, code);
        g().poke32(kReq + 24, kChannelOut);
        g().poke32(kDs + 112, kReq);
        g().poke32(kDs + 116, kReq);
        g().poke32(kDs + 128, outstanding);
        g().poke32(kDs + 124, 0);
        answered.clear();
    };
    auto sub_reply = [&](uint32_t result) {
        g().poke32(kRec, 6);
        g().poke32(kRec + 8, kReq);
        g().poke32(kMsg + 40, result);
        bed.call(kSubReply, {kDs, kRec, kMsg});
    };

    serve(4, 3);
    sub_reply(5);
    sub_reply(0xFFFFFFFD);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(g().peek32(kDs + 124), 0xFFFFFFFDu);
    sub_reply(7);  // a later success does not hide the failure
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], (std::pair<uint32_t, uint32_t>{kReq, 0xFFFFFFFD}));
    EXPECT_EQ(g().peek32(kDs + 112), 0u);
    EXPECT_EQ(g().peek32(kDs + 124), 0u);

    serve(7, 1);
    sub_reply(0x2a);
    EXPECT_EQ(g().peek32(kChannelOut), 0x2au);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].second, 0x2au);

    serve(1, 1);
    sub_reply(0);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(g().peek8(kDs + 26), 1u);
    EXPECT_EQ(g().peek32(kDs + 120), kReq);

    auto read_reply = [&](uint32_t result) {
        g().poke32(kRec, 0);
        g().poke32(kRec + 8, kReq);
        g().poke32(kRec + 16, kAcqPort);
        g().poke32(kRec + 20, buf(2));
        g().poke32(kMsg + 40, result);
        bed.call(kAcqReply, {kDs, kRec, kMsg});
    };
    serve(3, 1);  // a read answering a request: its end of file is no status
    read_reply(0xE146E016);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].second, 0u);
    EXPECT_EQ(g().peek8(kDs + 22), 1u);

    serve(3, 1);  // a failure collected before a read's plain success stays
    g().poke32(kDs + 124, 0xFFFFFFFD);
    read_reply(0);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].second, 0xFFFFFFFDu);
}

// While a request waits on more replies, each reply's result folds into
// its status: a failure replaces any earlier status and is not hidden by a
// later success, a success replaces a success, and a read's end of file or
// cancel leaves the status alone (a non-read's end of file does not).
TEST_F(StreamDelivery, EachReplyFoldsItsResultIntoTheRequestStatus) {
    constexpr uint32_t kReq = 0x440000, kForeignPort = 0x7777, kFail = 0xFFFFFFFDu, kFail2 = 0xFFFFFFFEu;
    constexpr uint32_t kEof = 0xE146E016u, kCancelled = 0xE146E101u;
    struct Case {
        const char* what;
        bool acq;
        uint32_t opcode, before, result, after;
    } cases[] = {
        {"acq success over none", true, 0, 0, 5, 5},
        {"acq success over a success", true, 2, 4, 5, 5},
        {"acq success under a failure", true, 0, kFail, 0, kFail},
        {"acq failure over a failure", true, 0, kFail, kFail2, kFail2},
        {"acq failure over a success", true, 2, 4, kFail, kFail},
        {"read end of file", true, 0, 0, kEof, 0},
        {"read cancelled", true, 0, 0, kCancelled, 0},
        {"connect end of file", true, 2, 0, kEof, kEof},
        {"connect cancelled", true, 2, 0, kCancelled, kCancelled},
        {"subscriber success over none", false, 6, 0, 5, 5},
        {"subscriber zero under a failure", false, 6, kFail, 0, kFail},
        {"subscriber failure over a failure", false, 6, kFail, kFail2, kFail2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        g().poke32(kReq, 3);
        g().poke32(kDs + 112, kReq);
        g().poke32(kDs + 116, kReq);
        g().poke32(kDs + 128, 2);  // one more reply to come
        g().poke32(kDs + 124, k.before);
        g().poke32(kRec, k.opcode);
        g().poke32(kRec + 8, kReq);
        g().poke32(kMsg + 40, k.result);
        if (k.acq) {
            g().poke32(kRec + 16, kForeignPort);  // a former acquisition's read only frees its buffer
            g().poke32(kRec + 20, buf(2));
            bed.call(kAcqReply, {kDs, kRec, kMsg});
        } else {
            bed.call(kSubReply, {kDs, kRec, kMsg});
        }
        EXPECT_EQ(g().peek32(kDs + 124), k.after);
        EXPECT_EQ(g().peek32(kDs + 128), 1u);
        EXPECT_EQ(g().peek32(kDs + 112), kReq) << "still served";
    }
}

}  // namespace
