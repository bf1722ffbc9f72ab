// The variadic device query: its records, its array's allocation and release,
// and the refusals, on the real __va_arg and heap with a scripted
// CreateDeviceStackList.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/os/gk_heap.h"
#include "runtime/device_query_va.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

namespace {

using tessel::testbed::TranslatedBed;

constexpr uint32_t kRoutine = 0x100100, kListOut = 0x500000, kList = 0x520000;
constexpr tessel::DeviceQuerySites kSites{{0x200, 0x204, 0x208, 0x20C, 0x210}, 0x214,
                                          {0x218, 0x21C, 0x220, 0x224, 0x228}, 0x22C, 0x230};

uint64_t query_routine(PPCContext* ctx) {
    tessel::device_stack_list_va(ctx, kSites);
    return 0;
}

struct Record {
    uint32_t name, op, value, flags;
    bool operator==(const Record&) const = default;
};

class DeviceQueryVa : public ::testing::Test {
protected:
    void SetUp() override {
        bed.add_row(kRoutine, query_routine);
        bed.kernel(67, [this](PPCContext* c) {  // CreateDeviceStackList
            records.clear();
            for (uint32_t at = c->r[4]; rd32(c, at) != 0; at += 16)
                records.push_back({rd32(c, at), rd32(c, at + 4), rd32(c, at + 8),
                                   rd32(c, at + 12)});
            wr32(c, c->r[3], kList);
            return 0x55u;
        });
    }
    uint32_t query(const std::vector<uint32_t>& words) {
        PPCContext* c = bed.ctx();
        c->r[3] = kListOut;
        for (uint32_t i = 0; i < 7; ++i) c->r[4 + i] = i < words.size() ? words[i] : 0;
        for (size_t i = 7; i < words.size(); ++i)
            bed.guest().poke32(c->r[1] + 8 + 4 * static_cast<uint32_t>(i - 7), words[i]);
        bed.run(kRoutine);
        return c->r[3];
    }
    TranslatedBed bed;
    std::vector<Record> records;
};

TEST_F(DeviceQueryVa, RecordsFollowTheQueryAndTheArrayIsFreed) {
    const int32_t live = m2_guest_heap_live_blocks();
    // Operator 7 with two values (its record first, flags 0), then an entry
    // of operator 0 whose three values lie past r10 on the caller's stack.
    EXPECT_EQ(query({0x10, 7, 1, 2, 11, 22, 0x20, 0, 3, 3, 7, 8, 9, 0}), 0x55u) << "CreateDeviceStackList's result";
    EXPECT_EQ(records, (std::vector<Record>{{0x10, 7, 0, 0}, {0x10, 7, 11, 1}, {0x10, 7, 22, 1},
                                            {0x20, 0, 7, 3}, {0x20, 0, 8, 3}, {0x20, 0, 9, 3}}));
    EXPECT_EQ(bed.guest().peek32(kListOut), kList);
    const auto alloc = bed.selectors(1, 2);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].r(3), 16u * 6 + 16);
    EXPECT_EQ(alloc[0].r(4), 0u) << "memory of any kind";
    const auto created = bed.selectors(1, 67);
    const auto freed = bed.selectors(1, 3);
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), created[0].r(4)) << "the array handed over is the one freed";
    EXPECT_EQ(freed[0].r(4), 16u * 6 + 16);
    EXPECT_EQ(m2_guest_heap_live_blocks(), live);
}

// Each __va_arg call is made from its own call site of the copy: name,
// operator, flags, count and value, in the counting pass and again in the
// filling pass.
TEST_F(DeviceQueryVa, EachArgumentIsReadFromItsOwnCallSite) {
    EXPECT_EQ(query({0x10, 7, 1, 2, 11, 22, 0}), 0x55u);
    std::vector<uint32_t> pcs;
    for (const auto& call : bed.selectors(1, 267)) pcs.push_back(call.pc);
    EXPECT_EQ(pcs, (std::vector<uint32_t>{0x200, 0x204, 0x208, 0x20C, 0x210, 0x210, 0x200,  //
                                          0x218, 0x21C, 0x220, 0x224, 0x228, 0x228, 0x218}));
}

// Over an array that holds junk: an operator-only entry's value word and
// the terminating entry's last three words stay as they were, operator 6
// has its own entry like 7 (an operator past them has none). The float
// registers go into the frame only under the caller's float flag.
TEST_F(DeviceQueryVa, WordsWrittenIntoTheArrayAndTheFrame) {
    constexpr uint32_t kArray = 0x560000, kJunk = 0xEEEEEEEEu;
    bed.kernel(2, [](PPCContext* c) {
        for (uint32_t at = 0; at < c->r[3] + 16; at += 4) wr32(c, kArray + at, kJunk);
        return kArray;
    });
    bed.kernel(3, [](PPCContext*) { return 0u; });
    for (const bool floats : {false, true}) {
        SCOPED_TRACE(floats);
        PPCContext* c = bed.ctx();
        const uint32_t frame = c->r[1] - 152;
        for (uint32_t i = 0; i < 8; ++i) {
            bed.guest().poke32(frame + 40 + 4 * i, kJunk);
            c->f[1 + i] = 1.5 + i;
        }
        bed.guest().poke32(frame + 72, kJunk);  // past f8's word
        c->f[9] = 9.5;
        c->cr = floats ? tessel::kCrFloatArgs : 0;
        ASSERT_EQ(query({0x10, 6, 0, 0, 0x20, 8, 1, 1, 5, 0x30, 7, 2, 1, 9, 0}), 0x55u);
        EXPECT_EQ(records, (std::vector<Record>{{0x10, 6, kJunk, 0}, {0x20, 8, 5, 1}, {0x30, 7, kJunk, 0},
                                                {0x30, 7, 9, 2}}));
        EXPECT_EQ(bed.selectors(1, 2).back().r(3), 16u * 4 + 16);
        EXPECT_EQ(bed.guest().peek32(kArray + 64), 0u);
        for (uint32_t w = 1; w < 4; ++w) EXPECT_EQ(bed.guest().peek32(kArray + 64 + 4 * w), kJunk) << w;
        EXPECT_EQ(bed.guest().peek32(frame + 8), kListOut) << "r3 at the head of the save area";
        for (uint32_t i = 0; i < 8; ++i) {
            const float f = 1.5f + float(i);
            uint32_t bits = 0;
            std::memcpy(&bits, &f, 4);
            EXPECT_EQ(bed.guest().peek32(frame + 40 + 4 * i), floats ? bits : kJunk) << "f" << i + 1;
        }
        EXPECT_EQ(bed.guest().peek32(frame + 72), kJunk) << "no ninth float";
    }
}

TEST_F(DeviceQueryVa, MalformedQueriesAreRefusedBeforeAnyAllocation) {
    // The count of arguments read: the query stops at the entry found bad,
    // even where a good entry follows it.
    const struct {
        std::vector<uint32_t> words;
        size_t reads;
    } bad[] = {
        {{0x10, 0, 0, 1, 5, 0}, 4},                       // a value of no kind
        {{0x10, 0, 0, 1, 0x20, 0, 1, 1, 5, 0}, 4},        // the same, then a good entry
        {{0x10, 0, 1, 0x80000000u, 0}, 4},                // a negative count
        {{0x10, 0, 1, 1, 5, 0x20, 0, 1, 0x80000000u, 0}, 9},  // a good entry, then a negative count
    };
    for (const auto& [words, reads] : bad) {
        SCOPED_TRACE(words.size());
        bed.clear_log();
        bed.guest().poke32(kListOut, 0x1234);
        EXPECT_EQ(query(words), tessel::kDeviceQueryBad);
        EXPECT_EQ(bed.selectors(1, 267).size(), reads);
        EXPECT_TRUE(bed.selectors(1, 2).empty());
        EXPECT_TRUE(bed.selectors(1, 67).empty());
        EXPECT_EQ(bed.guest().peek32(kListOut), 0x1234u);
    }
    // No memory for the array: nothing is made or freed.
    bed.kernel(2, [](PPCContext*) { return 0u; });
    bed.clear_log();
    EXPECT_EQ(query({0x10, 7, 1, 1, 5, 0}), tessel::kDeviceQueryNoMemory);
    EXPECT_TRUE(bed.selectors(1, 67).empty());
    EXPECT_TRUE(bed.selectors(1, 3).empty());
}

// An array past the whole of guest memory is refused without asking the
// heap; one that just fits is asked for (and this heap has no such block).
TEST_F(DeviceQueryVa, AnArrayLargerThanGuestMemoryIsNeverAskedFor) {
    constexpr uint32_t kArgs = 0x540000;
    bed.unlogged(1, 267);
    for (const uint32_t values : {(1u << 24) - 1, (1u << 24) - 2}) {
        SCOPED_TRACE(values);
        const uint32_t words[] = {0x10, 7, 1, values, 5, 0};
        for (uint32_t i = 0; i < 6; ++i) bed.guest().poke32(kArgs + 4 * i, words[i]);
        uint32_t asked = 0;
        bed.kernel(267, [&asked, values](PPCContext*) {
            const uint32_t i = asked++;
            return kArgs + 4 * (i < 4 ? i : i < 4 + values ? 4 : 5);
        });
        bed.clear_log();
        bed.guest().poke32(kListOut, 0x1234);
        bed.ctx()->r[3] = kListOut;
        bed.run(kRoutine);
        EXPECT_EQ(bed.ctx()->r[3], tessel::kDeviceQueryNoMemory);
        EXPECT_EQ(asked, values + 5);
        const auto alloc = bed.selectors(1, 2);
        if (values == (1u << 24) - 1) {
            EXPECT_TRUE(alloc.empty());
        } else {
            ASSERT_EQ(alloc.size(), 1u);
            EXPECT_EQ(alloc[0].r(3), 0x10000000u);
        }
        EXPECT_TRUE(bed.selectors(1, 67).empty());
        EXPECT_EQ(bed.guest().peek32(kListOut), 0x1234u);
    }
}

// A query whose arguments run out (the kernel's __va_arg gives no address)
// is malformed, wherever they run out; with every argument there it goes
// through.
TEST_F(DeviceQueryVa, ArgumentsThatRunOutAreRefused) {
    constexpr uint32_t kArgs = 0x540000;
    const uint32_t words[] = {0x10, 7, 1, 1, 5, 0};
    for (uint32_t i = 0; i < 6; ++i) bed.guest().poke32(kArgs + 4 * i, words[i]);
    for (const uint32_t given : {0u, 1u, 3u, 4u, 6u}) {
        SCOPED_TRACE(given);
        uint32_t asked = 0;
        bed.kernel(267, [&asked, given](PPCContext*) { return asked < given ? kArgs + 4 * asked++ : 0u; });
        bed.clear_log();
        bed.guest().poke32(kListOut, 0x1234);
        PPCContext* c = bed.ctx();
        c->r[3] = kListOut;
        bed.run(kRoutine);
        if (given < 6) {
            EXPECT_EQ(c->r[3], tessel::kDeviceQueryBad);
            EXPECT_TRUE(bed.selectors(1, 2).empty());
            EXPECT_EQ(bed.guest().peek32(kListOut), 0x1234u);
        } else {
            EXPECT_EQ(c->r[3], 0x55u);
            EXPECT_EQ(bed.selectors(1, 2).size(), 1u);
        }
    }
}

}  // namespace
