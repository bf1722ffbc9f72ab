// Packet buffers: folding repeats, moving on to the next buffer and
// wrapping, reading back, refusals, allocation failures, and a long
// fixed-seed write sequence held against a simple model, inside guarded
// buffers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/bump_allocator.h"
#include "support/camera_fx_constants.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kAlloc = 0x107530, kReset = 0x1074d4, kFree = 0x107440, kWrite = 0x107644, kRead = 0x107808,
                   kPrint = 0x1078b4;
constexpr uint32_t kHeap = 0x2000000, kData = 0x2f00000, kCursor = 0x2f80000;
constexpr uint32_t kRefused = 0xffffffffu;

struct Packet {
    uint32_t length, repeats, tag;
    std::vector<uint8_t> data;
    bool operator==(const Packet&) const = default;
};

class PacketBuffers : public ::testing::Test {
protected:
    PacketBuffers() : heap(bed.guest(), kHeap, 8, 16) {
        camera_fx_image::plant(g());
        bed.kernel(2, [this](PPCContext* c) { return heap.alloc(c->r[3]); });
        bed.kernel(3, [this](PPCContext* c) {
            freed.push_back(c->r[3]);
            freed_sizes.push_back(c->r[4]);
            return 0u;
        });
    }
    TestGuest& g() { return bed.guest(); }

    uint32_t write(uint32_t set, const std::vector<uint8_t>& data, int32_t length, uint32_t tag) {
        if (!data.empty()) g().poke_bytes(kData, data.data(), data.size());
        return bed.call(kWrite, {set, kData, static_cast<uint32_t>(length), tag});
    }
    uint32_t write(uint32_t set, const std::vector<uint8_t>& data, uint32_t tag) {
        return write(set, data, static_cast<int32_t>(data.size()), tag);
    }
    // Every packet a read from the oldest buffer returns.
    std::vector<Packet> read_all(uint32_t set) {
        const uint32_t oldest = g().peek8(set + 6);
        g().poke32(kCursor, g().peek32(g().peek32(set + 8) + 4 * oldest) + 8);
        g().poke8(kCursor + 4, static_cast<uint8_t>(oldest));
        std::vector<Packet> out;
        for (int guard = 0; guard < 100000; ++guard) {
            const uint32_t p = bed.call(kRead, {set, kCursor});
            if (p == 0) break;
            const uint32_t h = g().peek32(p);
            Packet k{h >> 20, (h >> 12) & 0xff, h & 0xfff, {}};
            for (uint32_t i = 0; i < k.length; ++i) k.data.push_back(g().peek8(p + 4 + i));
            out.push_back(k);
        }
        return out;
    }
    static std::vector<uint8_t> bytes(uint32_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
        return v;
    }

    TranslatedBed bed;
    BumpAllocator heap;
    std::vector<uint32_t> freed, freed_sizes;
};

TEST_F(PacketBuffers, RepeatsFoldIntoOnePacket) {
    const uint32_t set = bed.call(kAlloc, {0x103, 256});  // low 8 bits: 3 buffers
    ASSERT_NE(set, 0u);
    EXPECT_EQ(g().peek8(set + 4), 3u);
    EXPECT_EQ(g().peek32(set), 256u);
    const auto a = bytes(20, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(set, a, 0x1005), 1u);
    EXPECT_EQ(write(set, a, 6), 1u);        // another tag
    auto b = a;
    b[19] ^= 1;
    EXPECT_EQ(write(set, b, 6), 1u);        // one byte differs
    EXPECT_EQ(write(set, bytes(19, 1), 6), 1u);  // another length
    EXPECT_EQ(read_all(set), (std::vector<Packet>{
                                 {20, 2, 5, a}, {20, 0, 6, a}, {20, 0, 6, b}, {19, 0, 6, bytes(19, 1)}}));
    EXPECT_TRUE(heap.guards_intact());
}

TEST_F(PacketBuffers, RepeatCountStopsAt255) {
    const uint32_t set = bed.call(kAlloc, {2, 256});
    const auto a = bytes(4, 9);
    for (int i = 0; i < 257; ++i) ASSERT_EQ(write(set, a, 1), 1u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{4, 255, 1, a}, {4, 0, 1, a}}));
}

// A packet that does not fit the rest (free < length + 8) starts the next
// buffer; a read from the oldest buffer walks them in write order. Once
// the writer has wrapped to buffer 0 the read shows that buffer alone.
TEST_F(PacketBuffers, MovesOnAndWraps) {
    const uint32_t set = bed.call(kAlloc, {3, 64});  // 56 free bytes each
    std::vector<Packet> want;
    for (uint8_t i = 0; i < 6; ++i) {
        ASSERT_EQ(write(set, bytes(20, i), i), 1u);
        want.push_back({20, 0, i, bytes(20, i)});
        // Two packets of 24 bytes fit 56; a third would need 28 with 8 free.
        EXPECT_EQ(g().peek8(set + 5), i / 2) << int(i);
    }
    EXPECT_EQ(read_all(set), want);
    ASSERT_EQ(write(set, bytes(20, 6), 6), 1u);
    EXPECT_EQ(g().peek8(set + 5), 0u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{20, 0, 6, bytes(20, 6)}}));
    // A reader still in the last buffer reads its packets, then wraps to
    // buffer 0 for the one written there: it never takes the word after
    // the buffer table for a buffer.
    const uint32_t table = g().peek32(set + 8), stray = kData + 0x1000;
    const uint32_t after_table = g().peek32(table + 12);
    g().poke32(table + 12, stray);
    g().poke32(stray + 8, (4u << 20) | 9u);
    g().poke32(kCursor, g().peek32(table + 8) + 8);
    g().poke8(kCursor + 4, 2);
    std::vector<uint32_t> tags;
    for (uint32_t p; tags.size() < 8 && (p = bed.call(kRead, {set, kCursor})) != 0;) tags.push_back(g().peek32(p) & 0xfff);
    EXPECT_EQ(tags, (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_EQ(g().peek8(kCursor + 4), 0u);
    g().poke32(table + 12, after_table);
    // The last buffer's room: a packet of 40 needs 48 of 56.
    EXPECT_EQ(write(set, bytes(40, 7), 7), 1u);
    EXPECT_EQ(g().peek8(set + 5), 1u);
    EXPECT_TRUE(heap.guards_intact());
}

TEST_F(PacketBuffers, ZeroLengthPackets) {
    const uint32_t set = bed.call(kAlloc, {2, 64});
    // Length 0, tag 0 first: the buffer still looks empty.
    EXPECT_EQ(write(set, {}, 0, 0), 1u);
    EXPECT_TRUE(read_all(set).empty());
    EXPECT_EQ(write(set, bytes(4, 1), 1), 1u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{4, 0, 1, bytes(4, 1)}}));
    // A length-0 packet ends the walk through its buffer.
    EXPECT_EQ(write(set, {}, 0, 2), 1u);
    EXPECT_EQ(write(set, bytes(4, 3), 3), 1u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{4, 0, 1, bytes(4, 1)}}));
}

// A reader that reached the end keeps its place: when the writer moved on
// to the next buffer with only an empty packet there, the cursor is left
// at that buffer's start, so a packet written there later is read next.
TEST_F(PacketBuffers, AReaderAtTheEndReadsPacketsWrittenLater) {
    const uint32_t set = bed.call(kAlloc, {2, 64});  // 56 free bytes each
    ASSERT_EQ(write(set, bytes(48, 1), 1), 1u);     // 4 bytes left
    ASSERT_EQ(write(set, {}, 0, 0), 1u);            // needs 8: starts buffer 1, which still looks empty
    ASSERT_EQ(g().peek8(set + 5), 1u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{48, 0, 1, bytes(48, 1)}}));
    const uint32_t buffer1 = g().peek32(g().peek32(set + 8) + 4);
    EXPECT_EQ(g().peek32(kCursor), buffer1 + 8);
    EXPECT_EQ(g().peek8(kCursor + 4), 1u);

    ASSERT_EQ(write(set, bytes(4, 2), 2), 1u);
    const uint32_t p = bed.call(kRead, {set, kCursor});
    EXPECT_EQ(p, buffer1 + 8);
    EXPECT_EQ(g().peek32(p), (4u << 20) | 2u);
    EXPECT_EQ(bed.call(kRead, {set, kCursor}), 0u);
}

TEST_F(PacketBuffers, RefusalsAndNullSet) {
    const uint32_t set = bed.call(kAlloc, {2, 256});
    EXPECT_EQ(write(set, {}, 4096, 1), kRefused);
    EXPECT_EQ(write(set, {}, -1, 1), kRefused);
    EXPECT_EQ(write(set, {}, 241, 1), kRefused);  // 241 + 16 > 256
    EXPECT_EQ(write(set, bytes(240, 0), 1), 1u);   // fits an empty buffer exactly
    EXPECT_EQ(write(set, bytes(240, 1), 1), 1u);   // the next buffer
    EXPECT_EQ(g().peek8(set + 5), 1u);
    EXPECT_EQ(bed.call(kReset, {0}), kRefused);
    EXPECT_EQ(bed.call(kFree, {0}), kRefused);
    g().poke32(0, 0x10000);  // whatever low memory holds, no set is read there
    EXPECT_EQ(write(0, bytes(4, 0), 1), kRefused);
    EXPECT_EQ(g().peek32(0), 0x10000u);
    EXPECT_EQ(bed.call(kRead, {0, kCursor}), 0u);
    // Even a cursor on a packet reads nothing from no set, and stays.
    g().poke32(kData, 0x00800001);  // a packet of 8 bytes
    g().poke32(kCursor, kData);
    EXPECT_EQ(bed.call(kRead, {0, kCursor}), 0u);
    EXPECT_EQ(g().peek32(kCursor), kData);
    bed.clear_printed();
    bed.clear_log();
    bed.log_rows();
    EXPECT_EQ(bed.call(kPrint, {0}), 1u);
    EXPECT_EQ(bed.printed(), "");
    EXPECT_TRUE(bed.calls_to(kRead).empty()) << "no set is walked";
    EXPECT_TRUE(heap.guards_intact());
}

TEST_F(PacketBuffers, ResetEmptiesEveryBuffer) {
    const uint32_t set = bed.call(kAlloc, {3, 64});
    for (uint8_t i = 0; i < 5; ++i) write(set, bytes(20, i), i);
    EXPECT_EQ(bed.call(kReset, {set}), 1u);
    EXPECT_EQ(g().peek8(set + 5), 0u);
    EXPECT_TRUE(read_all(set).empty());
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t b = g().peek32(g().peek32(set + 8) + 4 * i);
        EXPECT_EQ(g().peek32(b), 56u);
        EXPECT_EQ(g().peek32(b + 4), b + 8);
    }
    EXPECT_EQ(write(set, bytes(8, 9), 9), 1u);
    EXPECT_EQ(read_all(set), (std::vector<Packet>{{8, 0, 9, bytes(8, 9)}}));

    // Only the set's count of buffers: a table entry past it is left alone.
    const uint32_t past = g().peek32(g().peek32(set + 8) + 8);
    g().poke8(set + 4, 2);
    g().poke32(past, 0x5a5a5a5a);
    EXPECT_EQ(bed.call(kReset, {set}), 1u);
    EXPECT_EQ(g().peek32(past), 0x5a5a5a5au);
}

TEST_F(PacketBuffers, PrintsEveryPacket) {
    const uint32_t set = bed.call(kAlloc, {2, 64});
    write(set, bytes(3, 0), 0x123);
    write(set, bytes(3, 0), 0x123);
    write(set, bytes(40, 0), 7);
    bed.clear_printed();
    EXPECT_EQ(bed.call(kPrint, {set}), 1u);
    EXPECT_EQ(bed.printed(), "len 3 rep 1 tag 291\nlen 40 rep 0 tag 7\n");
}

// Allocation n fails: the result is 0 and every block made before is
// freed, newest first, each with the size it was made with.
TEST_F(PacketBuffers, FailedAllocationFreesEverything) {
    for (uint32_t fail = 1; fail <= 5; ++fail) {
        heap.count = 0;
        heap.fail_at = fail;
        const auto before = heap.blocks().size();
        freed.clear();
        freed_sizes.clear();
        EXPECT_EQ(bed.call(kAlloc, {3, 64}), 0u) << fail;
        std::vector<uint32_t> made, sizes;
        for (size_t i = heap.blocks().size(); i-- > before;) {
            made.push_back(heap.blocks()[i].addr);
            sizes.push_back(heap.blocks()[i].size);
        }
        EXPECT_EQ(freed, made) << fail;
        EXPECT_EQ(freed_sizes, sizes) << fail;
    }
    heap.fail_at = 0;
    const uint32_t set = bed.call(kAlloc, {3, 64});
    ASSERT_NE(set, 0u);
    freed.clear();
    freed_sizes.clear();
    EXPECT_EQ(bed.call(kFree, {set}), 1u);
    EXPECT_EQ(freed.size(), 5u);
    EXPECT_EQ(freed.back(), set);
    // Each block freed with the size it was made with (the three buffers,
    // their table of three words, the set).
    ASSERT_EQ(freed_sizes.size(), freed.size());
    for (size_t i = 0; i < freed.size(); ++i) {
        for (const auto& b : heap.blocks()) {
            if (b.addr == freed[i]) {
                EXPECT_EQ(freed_sizes[i], b.size) << i;
            }
        }
    }
}

// A long random sequence past several wrap-arounds: a read from the
// oldest buffer (always buffer 0) shows buffers 0 up to the one being
// written, as a model of the set predicts, and no byte outside a buffer
// is ever written.
TEST_F(PacketBuffers, LongSequenceMatchesTheModel) {
    constexpr uint32_t kCount = 4, kSize = 160;
    const uint32_t set = bed.call(kAlloc, {kCount, kSize});
    std::vector<std::vector<Packet>> model(kCount);
    std::vector<uint32_t> free_bytes(kCount, kSize - 8);
    uint32_t w = 0;
    std::mt19937 rng(129);
    int wraps = 0;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t length = 1 + rng() % 60, tag = 1 + rng() % 3;
        const std::vector<uint8_t> data = bytes(length, static_cast<uint8_t>(rng() % 2));
        ASSERT_EQ(write(set, data, tag), 1u) << step;
        auto& cur = model[w];
        if (!cur.empty() && cur.back().length == length && cur.back().tag == tag && cur.back().data == data &&
            cur.back().repeats < 255) {
            ++cur.back().repeats;
        } else {
            if (!cur.empty() && free_bytes[w] < length + 8) {
                w = (w + 1) % kCount;
                wraps += w == 0;
                model[w].clear();
                free_bytes[w] = kSize - 8;
            }
            model[w].push_back({length, 0, tag, data});
            free_bytes[w] -= length + 4;
        }
        ASSERT_EQ(g().peek8(set + 5), w) << step;
        if (step % 97 == 0 || step == 2999) {
            std::vector<Packet> want;
            for (uint32_t b = 0; b <= w; ++b) want.insert(want.end(), model[b].begin(), model[b].end());
            ASSERT_EQ(read_all(set), want) << step;
        }
    }
    EXPECT_GE(wraps, 5);
    EXPECT_TRUE(heap.guards_intact());
}

}  // namespace
