#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gk_os_fixture.h"
#include "diagnostics/guest_provenance.h"
#include "kernel/os/gk_heap.h"
#include "runtime/recomp_entry.h"
#include "support/isolated_scenario.h"

using tessel::gk::heap_state;
using tessel::gk::HeapRecord;

namespace {

constexpr uint32_t kBase = 0x400000u;

// Walks the record table: sorted, non-overlapping, inside the heap, each
// block's pages claimed and its address inside the block after its prefix.
::testing::AssertionResult heap_consistent() {
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    const auto& h = heap_state();
    uint64_t prev_end = kBase;
    for (uint32_t i = 0; i < h.count; ++i) {
        const HeapRecord& r = h.records[i];
        uint64_t end = uint64_t{r.block_start} + r.block_size;
        if (r.block_start < prev_end)
            return ::testing::AssertionFailure() << "record " << i << " overlaps or is out of order";
        if (r.block_start % 8 || r.block_size % 8 || end > 0x10000000u)
            return ::testing::AssertionFailure() << "record " << i << " misaligned or past the end";
        uint32_t prefix = r.address - r.block_start;
        if (prefix != 0 && prefix != 4 && prefix != 8)
            return ::testing::AssertionFailure() << "record " << i << " has prefix " << prefix;
        if (uint64_t{r.address} + r.requested_size > end)
            return ::testing::AssertionFailure() << "record " << i << " does not cover its bytes";
        for (uint64_t a = r.block_start; a < end; a += 4096)
            if (!h.page_map[(a - kBase) / 4096]) return ::testing::AssertionFailure() << "page not claimed";
        if (r.reserved != 0) return ::testing::AssertionFailure() << "reserved word set";
        prev_end = end;
    }
    if (h.high_water < prev_end) return ::testing::AssertionFailure() << "high-water mark below a block end";
    return ::testing::AssertionSuccess();
}

HeapRecord record_at(uint32_t address) {
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    const auto& h = heap_state();
    for (uint32_t i = 0; i < h.count; ++i)
        if (h.records[i].address == address) return h.records[i];
    return HeapRecord{};
}

class GkHeap : public GkOsTest {};

}  // namespace

TEST_F(GkHeap, PlainAndSizePrefixedBlocksOnAnEmptyHeap) {
    EXPECT_EQ(gk_AllocMem(10, 0), kBase);
    EXPECT_EQ(g.peek32(kBase), 16u);  // usable bytes
    HeapRecord r = record_at(kBase);
    EXPECT_EQ(r.block_size, 16u);
    EXPECT_EQ(r.requested_size, 10u);

    gk_heap_reset();
    EXPECT_EQ(gk_AllocMem(10, 0x200), kBase + 4);
    EXPECT_EQ(g.peek32(kBase), 10u);      // the size prefix
    EXPECT_EQ(g.peek32(kBase + 4), 12u);  // usable bytes
    EXPECT_EQ(record_at(kBase + 4).block_size, 16u);
}

TEST_F(GkHeap, WrongFreesAreRefusedAndLogged) {
    uint32_t a = gk_AllocMem(10, 0x200);
    uint32_t b = gk_AllocMem(24, 0);
    ::testing::internal::CaptureStderr();
    gk_FreeMem(a, 9);           // wrong size
    gk_FreeMem(a + 8, 10);      // no block there
    gk_FreeMem(b, 0xffffffffu); // negative size, but b keeps no size prefix
    gk_FreeMem(0, 10);          // nothing to free: no line
    gk_FreeMem(1, 10);          // the lowest address that can be wrong
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(m2_guest_heap_live_blocks(), 2);
    EXPECT_NE(err.find("FreeMem refused: addr=0x400004 size=9"), std::string::npos) << err;
    EXPECT_NE(err.find("no block at this address"), std::string::npos) << err;
    EXPECT_NE(err.find("FreeMem refused: addr=0x1 size=10"), std::string::npos) << err;
    EXPECT_EQ(err.find("addr=0 "), std::string::npos) << err;

    gk_FreeMem(a, 0xffffffffu);  // -1: the block carries its size
    gk_FreeMem(b, 24);
    EXPECT_EQ(m2_guest_heap_live_blocks(), 0);
    ::testing::internal::CaptureStderr();
    gk_FreeMem(b, 24);  // double free changes nothing
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
}

// Refused frees print a line each with the reason, 32 in the process, the
// 32nd followed by one notice that the rest are suppressed.
TEST_F(GkHeap, RefusedFreeLinesStopAtThirtyTwoWithOneNotice) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        const uint32_t a = gk_AllocMem(10, 0);
        ::testing::internal::CaptureStderr();
        gk_FreeMem(a + 8, 10);
        gk_FreeMem(a, 0xffffffffu);
        for (int32_t size = 11; size < 11 + 31; ++size) gk_FreeMem(a, static_cast<uint32_t>(size));
        const std::string err = ::testing::internal::GetCapturedStderr();
        auto refused = [](uint32_t addr, int32_t size, const char* why, uint32_t held) {
            char line[160];
            std::snprintf(line, sizeof line, "[m2k] guest heap FreeMem refused: addr=%#x size=%d (%s, block size %u)\n",
                          addr, size, why, held);
            return std::string(line);
        };
        std::string want = refused(a + 8, 10, "no block at this address", 0) + refused(a, -1, "block keeps no size", 10);
        for (int32_t size = 11; size < 11 + 30; ++size) want += refused(a, size, "size differs", 10);
        want += "[m2k] (further refused frees suppressed)\n";
        CHECK_THAT(c, err == want);
        CHECK_THAT(c, m2_guest_heap_live_blocks() == 1);
    });
}

TEST_F(GkHeap, FillFlagFillsTheUsableBytes) {
    g.poke32(kBase + 16, 0x12345678);
    uint32_t a = gk_AllocMem(16, 0x1ab);
    ASSERT_EQ(a, kBase);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g.peek8(a + i), 0xab);
    EXPECT_EQ(g.peek32(kBase + 16), 0x12345678u);  // nothing beyond the block
}

// The highest flag set (fill with 0xff, keep the size) is taken by every
// allocator: each block is made, its size word written before it and its
// usable bytes filled.
TEST_F(GkHeap, HighestFlagSetIsTaken) {
    const uint32_t made[] = {gk_AllocMem(16, tessel::gk::kMemFlagsMax),
                             gk_AllocMemMasked(16, tessel::gk::kMemFlagsMax, 0, 0),
                             gk_AllocMemDebug(16, tessel::gk::kMemFlagsMax, 0, 0)};
    for (const uint32_t a : made) {
        ASSERT_NE(a, 0u);
        EXPECT_EQ(g.peek32(a - 4), 16u) << std::hex << a;
        for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g.peek8(a + i), 0xff) << std::hex << a << "+" << i;
    }
    EXPECT_EQ(m2_guest_heap_live_blocks(), 3);
    EXPECT_TRUE(heap_consistent());
}

TEST_F(GkHeap, MaskedAllocations) {
    EXPECT_EQ(gk_AllocMemMasked(16, 0, 0x1000, 0x1000), 0x401000u);
    EXPECT_EQ(gk_AllocMemMasked(16, 0, 0x1000, 0x1000), 0x401010u);  // next free with bit 12 set
    EXPECT_EQ(gk_AllocMemMasked(16, 0, 0x7, 0x4), 0u);               // 8-aligned addresses never have bit 2
    // A masked block with a size prefix keeps an 8-byte prefix.
    uint32_t a = gk_AllocMemMasked(10, 0x200, 0x2000, 0x2000);
    EXPECT_EQ(a & 0x2000u, 0x2000u);
    EXPECT_EQ(a % 8, 0u);
    EXPECT_EQ(g.peek32(a - 4), 10u);
    EXPECT_EQ(a - record_at(a).block_start, 8u);
    // Care bits forced to zero.
    uint32_t z = gk_AllocMemMasked(8, 0, 0x400000, 0);
    EXPECT_EQ(z & 0x400000u, 0u);
    EXPECT_GE(z, 0x800000u);
    // Care bits that only addresses past the heap's end can meet.
    EXPECT_EQ(gk_AllocMemMasked(8, 0, 0x20000000, 0x20000000), 0u);
    EXPECT_TRUE(heap_consistent());
}

TEST_F(GkHeap, FreedGapIsReusedFirstFit) {
    uint32_t a = gk_AllocMem(32, 0), b = gk_AllocMem(32, 0), c = gk_AllocMem(32, 0);
    gk_FreeMem(b, 32);
    EXPECT_EQ(gk_AllocMem(40, 0), c + 32);  // does not fit the gap
    EXPECT_EQ(gk_AllocMem(20, 0), b);       // fits
    EXPECT_EQ(gk_AllocMem(8, 0), b + 24);   // fills the rest of the gap exactly
    EXPECT_EQ(a, kBase);
    EXPECT_TRUE(heap_consistent());
}

// With allocations tracked each block is filed with its address and size;
// with no boot context there is no program counter to name, so its pc is 0.
TEST_F(GkHeap, TrackedAllocationsAreFiledWithoutAPc) {
    ASSERT_EQ(m2_guest_ctx_for_trace(), nullptr);
    setenv("M2_PROVENANCE", "1", 1);
    setenv("M2_PROVENANCE_ALLOCS", "1", 1);
    m2_provenance_init();
    const uint32_t a = gk_AllocMem(32, 0);
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    unsetenv("M2_PROVENANCE");
    unsetenv("M2_PROVENANCE_ALLOCS");
    m2_provenance_init();
    const M2ProvenanceAllocation* filed = nullptr;
    for (uint64_t i = 0; i < s->allocation_count; ++i)
        if (s->allocations[i].start == a) filed = &s->allocations[i];
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(filed->size, 32u);
    EXPECT_EQ(filed->alloc_pc, 0u);
}

// With provenance armed, the words an allocation writes are filed as host
// writes: the usable-size word at the block (or the whole fill), and the
// size word before a tracked block; a shrink of a tracked block files its
// rewritten size word. Each is filed under the running guest's pc. Run in a
// process of its own: the hooks and the switch are the process's.
TEST_F(GkHeap, AllocationWritesAreFiledAsHostWrites) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        static std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
        tessel::diag::ProvenanceHooks p;
        p.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
            seen.push_back({ea, length, pc});
        };
        tessel::diag::install_provenance(p);
        m2_provenance_active = 1;
        constexpr uint32_t kPc = 0x100400;
        g.ctx()->pc = kPc;
        g_gk_active_cpu = g.ctx();
        const uint32_t plain = gk_AllocMem(20, 0);
        const auto plain_seen = seen;
        seen.clear();
        const uint32_t tracked = gk_AllocMem(20, tessel::gk::kMemTrackSize);
        const auto tracked_seen = seen;
        seen.clear();
        const uint32_t filled = gk_AllocMem(20, tessel::gk::kMemFill | 0x5a);
        const auto filled_seen = seen;
        seen.clear();
        const bool shrunk = gk_ReallocMem(tracked, 0xffffffffu, 12, tessel::gk::kMemTrackSize) == tracked;
        const auto shrunk_seen = seen;
        m2_provenance_active = 0;
        g_gk_active_cpu = nullptr;
        using Writes = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
        CHECK_THAT(c, plain != 0 && plain_seen == (Writes{{plain, 4, kPc}}));
        CHECK_THAT(c, tracked != 0 && tracked_seen == (Writes{{tracked - 4, 4, kPc}, {tracked, 4, kPc}}));
        CHECK_THAT(c, filled != 0 && filled_seen == (Writes{{filled, 24, kPc}}));
        CHECK_THAT(c, shrunk && shrunk_seen == (Writes{{tracked - 4, 4, kPc}}));
    });
}

// A debug block is filed under its source file and line, the name read
// from guest memory (an empty one included); without a readable name it is
// filed as a plain debug allocation.
TEST_F(GkHeap, DebugBlocksAreFiledUnderTheirFileAndLine) {
    g.poke_string(0x1000, "car.c");
    g.poke_string(0x1100, "");
    g.poke_string(0x1, "io.c");
    const struct {
        uint32_t file, line;
        const char* tag;
    } cases[] = {
        {0x1000, 42, "car.c:42"},
        {0x1100, 7, ":7"},
        {0x1, 3, "io.c:3"},  // the lowest address a name may sit at
        {0, 9, "mallocDebug"},
        {0x10000000, 9, "mallocDebug"},  // past the end of memory
    };
    setenv("M2_PROVENANCE", "1", 1);
    setenv("M2_PROVENANCE_ALLOCS", "1", 1);
    m2_provenance_init();
    constexpr uint32_t kCases = sizeof cases / sizeof cases[0];
    uint32_t at[kCases] = {};
    for (uint32_t i = 0; i < kCases; ++i) at[i] = gk_AllocMemDebug(16, 0, cases[i].file, cases[i].line);
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    unsetenv("M2_PROVENANCE");
    unsetenv("M2_PROVENANCE_ALLOCS");
    m2_provenance_init();
    for (uint32_t i = 0; i < kCases; ++i) {
        ASSERT_NE(at[i], 0u);
        std::string filed = "<not filed>";
        for (uint64_t j = 0; j < s->allocation_count; ++j)
            if (s->allocations[j].start == at[i]) filed = s->allocations[j].tag;
        EXPECT_EQ(filed, cases[i].tag) << "file " << std::hex << cases[i].file;
    }
}

// With provenance armed, the host's rewrite of a tracked block's size word
// on a shrink is filed against that word alone.
TEST_F(GkHeap, ReallocFilesItsSizeWordWrite) {
    const uint32_t a = gk_AllocMem(100, 0x200);
    setenv("M2_PROVENANCE", "1", 1);
    m2_provenance_init();
    ASSERT_EQ(gk_ReallocMem(a, 0xffffffffu, 20, 0x200), a);
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    unsetenv("M2_PROVENANCE");
    m2_provenance_init();
    std::map<uint32_t, uint32_t> words;  // word address -> value filed
    for (uint64_t i = 0; i < s->entry_count; ++i) words[s->entries[i].ea] = s->entries[i].value;
    EXPECT_EQ(words, (std::map<uint32_t, uint32_t>{{a - 4, 20u}}));
}

TEST_F(GkHeap, MemInfoReports) {
    constexpr uint32_t info = 0x100000;
    for (uint32_t at = info; at < info + 28; at += 4) g.poke32(at, 0xffffffffu);  // every byte is written
    gk_GetMemInfo(info, 28, 0);
    const uint32_t empty[7] = {0, 0, 64512, 0x0fc00000u, 0, 0, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g.peek32(info + 4 * i), empty[i]) << i;

    gk_GetMemInfo(info, 28, 1);  // flags: an all-zero report
    EXPECT_TRUE(g.all_zero(info, 28));

    gk_AllocMem(5000, 0);  // two pages
    g.poke32(info + 8, 0xdeadbeef);
    g.poke32(info + 40, 0xdeadbeef);
    gk_GetMemInfo(info, 10, 0);  // a partial last word gets its leading bytes
    EXPECT_EQ(g.peek32(info), 2u);
    EXPECT_EQ(g.peek32(info + 4), 5000u);
    EXPECT_EQ(g.peek16(info + 8), 0u);           // 64510 = 0x0000fbfe: leading bytes 00 00
    EXPECT_EQ(g.peek16(info + 10), 0xbeefu);     // untouched
    gk_GetMemInfo(info, 44, 0);                  // larger than the report: the rest is cleared
    EXPECT_EQ(g.peek32(info + 8), 64510u);
    EXPECT_EQ(g.peek32(info + 12), 64510u * 4096u);
    EXPECT_EQ(g.peek32(info + 40), 0u);

    g.poke32(0x0ffffff0, 0xdeadbeef);
    gk_GetMemInfo(0x0ffffff0, 28, 0);  // would pass the end of guest memory
    EXPECT_EQ(g.peek32(0x0ffffff0), 0xdeadbeefu);
    g.poke32(0x0fffffe4, 0xdeadbeef);
    gk_GetMemInfo(0x0fffffe4, 28, 0);  // ends on the last byte
    EXPECT_EQ(g.peek32(0x0fffffe4), 2u);
    // One byte is the smallest report; address 0 takes none, address 1 does.
    g.poke32(info, 0xffffffffu);
    gk_GetMemInfo(info, 1, 0);
    EXPECT_EQ(g.peek32(info), 0x00ffffffu) << "the leading byte of the claimed-page count alone";
    g.poke32(0, 0xffffffffu);
    g.poke32(4, 0xffffffffu);
    gk_GetMemInfo(0, 28, 0);
    EXPECT_EQ(g.peek32(0), 0xffffffffu);
    gk_GetMemInfo(1, 4, 0);
    EXPECT_EQ(g.peek32(0), 0xff000000u);
    EXPECT_EQ(g.peek8(4), 0x02u);

    // A claimed page ends a run of free ones: with pages 0-1 released and
    // page 2 claimed, the longest run is the rest of the heap after page 2.
    const uint32_t page2 = gk_AllocMemMasked(8, 0, 0x3000, 0x2000);
    ASSERT_EQ(page2, kBase + 0x2000);
    gk_FreeMem(kBase, 5000);
    ASSERT_EQ(gk_ScavengeMem(), 2u * 4096u);
    gk_GetMemInfo(info, 28, 0);
    EXPECT_EQ(g.peek32(info), 1u);
    EXPECT_EQ(g.peek32(info + 8), 64511u);
    EXPECT_EQ(g.peek32(info + 12), 64509u * 4096u);
}

// The report's write is filed under the caller's pc.
TEST_F(GkHeap, MemInfoFilesItsReportUnderTheCallersPc) {
    constexpr uint32_t info = 0x100000;
    g.ctx()->pc = 0x1f00;
    setenv("M2_PROVENANCE", "1", 1);
    m2_provenance_init();
    gk_GetMemInfo(info, 28, 0);
    auto s = std::make_unique<M2ProvenanceState>();
    tessel::provenance::copy_state(*s);
    unsetenv("M2_PROVENANCE");
    m2_provenance_init();
    ASSERT_EQ(s->entry_count, 7u);
    for (uint64_t i = 0; i < s->entry_count; ++i) {
        EXPECT_EQ(s->entries[i].ea, info + 4 * i);
        EXPECT_EQ(s->entries[i].writer_pc, 0x1f00u);
    }
}

TEST_F(GkHeap, ScavengeReleasesOnlyUnusedPages) {
    uint32_t a = gk_AllocMem(10, 0);
    uint32_t b = gk_AllocMem(8192, 0);  // pages 0..2 claimed
    gk_FreeMem(a, 10);
    EXPECT_EQ(gk_ScavengeMem(), 0u);  // page 0 still holds part of b
    gk_FreeMem(b, 8192);
    EXPECT_EQ(gk_ScavengeMem(), 3u * 4096u);
    EXPECT_EQ(gk_ScavengeMem(), 0u);

    gk_AllocMem(10, 0);
    gk_FreeMem(kBase, 10);
    EXPECT_EQ(gk_ScavengeMem(), 4096u);

    // A block that ends exactly where a page begins holds none of that page.
    const uint32_t whole = gk_AllocMem(4096, 0);
    const uint32_t next = gk_AllocMem(16, 0);
    ASSERT_EQ(whole, kBase);
    ASSERT_EQ(next, kBase + 4096);
    gk_FreeMem(next, 16);
    EXPECT_EQ(gk_ScavengeMem(), 4096u) << "page 1 is free, page 0 is held";
    gk_GetMemInfo(0x100000, 4, 0);
    EXPECT_EQ(g.peek32(0x100000), 1u) << "one page still claimed";
}

// A freed block is no block to shrink, also the last one whose record the
// table just gave up; the heap stays as it was.
TEST_F(GkHeap, ReallocOfAFreedBlockIsRefused) {
    const uint32_t a = gk_AllocMem(100, 0);
    const uint32_t b = gk_AllocMem(64, 0);
    ASSERT_GT(b, a);
    gk_FreeMem(b, 64);
    EXPECT_EQ(gk_ReallocMem(b, 64, 16, 0), 0u);
    EXPECT_EQ(gk_ReallocMem(b + 64, 64, 16, 0), 0u) << "past every block";
    EXPECT_EQ(record_at(a).requested_size, 100u);
    EXPECT_TRUE(heap_consistent());
    EXPECT_EQ(gk_AllocMem(64, 0), b) << "the freed bytes are still free";
}

TEST_F(GkHeap, ReallocOnlyShrinks) {
    uint32_t a = gk_AllocMem(100, 0x200);
    uint32_t next = gk_AllocMem(8, 0);
    EXPECT_EQ(gk_ReallocMem(a, 0xffffffffu, 200, 0x200), 0u);  // grow: refused
    EXPECT_EQ(record_at(a).requested_size, 100u);
    EXPECT_EQ(gk_ReallocMem(a, 100, 50, 0), 0u);   // old size > 0 but the block keeps its size
    EXPECT_EQ(gk_ReallocMem(a + 8, 0xffffffffu, 20, 0x200), 0u);  // no block there
    EXPECT_EQ(gk_ReallocMem(a, 0xffffffffu, 20, 0x200), a);
    EXPECT_EQ(g.peek32(a - 4), 20u);
    EXPECT_EQ(record_at(a).block_size, 24u);
    EXPECT_EQ(gk_AllocMem(16, 0), a + 20);  // the bytes given up are free again
    EXPECT_LT(a + 20 + 16, next + 1);
    EXPECT_TRUE(heap_consistent());

    // A block without a size prefix shrinks by the size it was made with:
    // no old size or another one is refused and changes nothing.
    uint32_t p = gk_AllocMem(100, 0);
    for (const uint32_t wrong : {0u, 99u, 101u}) {
        EXPECT_EQ(gk_ReallocMem(p, wrong, 40, 0), 0u) << wrong;
        EXPECT_EQ(record_at(p).requested_size, 100u) << wrong;
    }
    EXPECT_EQ(gk_ReallocMem(p, 100, 40, 0), p);
    EXPECT_EQ(record_at(p).requested_size, 40u);
    EXPECT_EQ(record_at(p).block_size, 40u);

    // A masked block keeps covering its 8-byte prefix and the new size.
    uint32_t m = gk_AllocMemMasked(13, 0x200, 0x10000, 0x10000);
    EXPECT_EQ(gk_ReallocMem(m, 0xffffffffu, 1, 0x200), m);
    EXPECT_TRUE(heap_consistent());
    EXPECT_GT(uint64_t{record_at(m).block_start} + record_at(m).block_size, uint64_t{m});

    // Flags up to 2047 are taken, 2048 is not.
    EXPECT_EQ(gk_ReallocMem(m, 0xffffffffu, 1, 2048), 0u);
    EXPECT_EQ(gk_ReallocMem(a, 0xffffffffu, 12, 2048), 0u);
    EXPECT_EQ(record_at(a).requested_size, 20u);
    EXPECT_EQ(gk_ReallocMem(a, 0xffffffffu, 12, 2047), a);
    EXPECT_EQ(record_at(a).requested_size, 12u);

    // Unbound, nothing shrinks.
    gk_os_unbind();
    EXPECT_EQ(gk_ReallocMem(p, 40, 8, 0), 0u);
    gk_os_bind(&kernel_, g.ctx());
    EXPECT_EQ(record_at(p).requested_size, 40u);
}

TEST_F(GkHeap, RefusalsAndExhaustion) {
    EXPECT_EQ(gk_AllocMem(0, 0), 0u);
    EXPECT_EQ(gk_AllocMem(0xffffffffu, 0), 0u);  // -1
    EXPECT_EQ(gk_AllocMem(8, 2048), 0u);
    // The masked and debug allocations refuse the same sizes and flags.
    const std::pair<uint32_t, uint32_t> refused[] = {{0, 0}, {0xffffffffu, 0}, {0x80000000u, 0}, {8, 2048}};
    for (const auto& [size, flags] : refused) {
        EXPECT_EQ(gk_AllocMemMasked(size, flags, 0, 0), 0u) << size << " " << flags;
        EXPECT_EQ(gk_AllocMemDebug(size, flags, 0, 0), 0u) << size << " " << flags;
    }
    EXPECT_EQ(m2_guest_heap_live_blocks(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gk_heap_alloc_masked(0xfffffff8u, 0, 0, 0x200, "t"), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[m2k] guest heap OOM: size overflow need=4294967288"),
              std::string::npos);

    EXPECT_EQ(gk_AllocMem(0x0fc00000u, 0), kBase);  // the whole heap
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gk_AllocMem(8, 0), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[m2k] guest heap OOM: need 8 (care=0 state=0)"),
              std::string::npos);

    gk_os_unbind();
    EXPECT_EQ(gk_AllocMem(8, 0), 0u);
    EXPECT_EQ(gk_AllocMemMasked(8, 0, 0, 0), 0u);
    EXPECT_EQ(gk_AllocMemDebug(8, 0, 0, 0), 0u);
    EXPECT_EQ(gk_ScavengeMem(), 0xffffffffu);
    EXPECT_EQ(m2_guest_heap_live_blocks(), 0);
}

// The services count as bound only with a kernel record and a context that
// has guest memory; anything less answers "not bound" (here: no block).
TEST_F(GkHeap, BoundOnlyWithAKernelAndAContextWithMemory) {
    PPCContext no_memory{};
    const struct {
        const char* what;
        void* kernel;
        PPCContext* ctx;
        PPCContext* bound;
    } cases[] = {
        {"no context", &kernel_, nullptr, nullptr},
        {"a context without memory", &kernel_, &no_memory, nullptr},
        {"no kernel", nullptr, g.ctx(), nullptr},
        {"both", &kernel_, g.ctx(), g.ctx()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gk_os_bind(c.kernel, c.ctx);
        EXPECT_EQ(gk_os_bound_context(), c.bound);
        EXPECT_EQ(gk_os_service_context(), c.bound);
        EXPECT_EQ(gk_AllocMem(8, 0) != 0, c.bound != nullptr);
    }
}

TEST_F(GkHeap, HostQueries) {
    uint32_t geo[4];
    m2_guest_heap_geometry(geo);
    EXPECT_EQ(geo[0], 0x400000u);
    EXPECT_EQ(geo[1], 0x10000000u);
    EXPECT_EQ(geo[2], 4096u);
    EXPECT_EQ(geo[3], 8u);
    EXPECT_EQ(m2_guest_heap_track_prefix(0, 5), 0u);
    EXPECT_EQ(m2_guest_heap_track_prefix(0x200, 0), 4u);
    EXPECT_EQ(m2_guest_heap_track_prefix(0x200, 5), 8u);
    uint64_t before[2], after[2];
    m2_guest_heap_scan_stat(before);
    gk_AllocMem(8, 0);
    gk_AllocMem(8, 0);
    m2_guest_heap_scan_stat(after);
    EXPECT_EQ(after[0] - before[0], 2u);
    EXPECT_GE(after[1] - before[1], 1u);
    m2_guest_heap_scan_stat(nullptr);  // no buffer: nothing is written
    uint64_t again[2];
    m2_guest_heap_scan_stat(again);
    EXPECT_EQ(again[0], after[0]);
}

// The heap's use as the host's census reports it: every block, and the
// debug heap (the blocks AllocMemDebug made) by the sizes asked for. A
// block leaves the debug heap by any free of it; a plain block later made
// at a freed debug block's address is no debug block.
TEST_F(GkHeap, UseCountsTheDebugHeapApart) {
    auto use = [] {
        const GkHeapUse u = gk_heap_use();
        return std::vector<uint32_t>{u.blocks, u.bytes, u.debug_blocks, u.debug_bytes};
    };
    const uint32_t a = gk_AllocMemDebug(10, 0x200, 0, 59);
    gk_AllocMem(24, 0);
    const uint32_t c = gk_AllocMemDebug(100, 0x200, 0, 7);
    const uint32_t d = gk_AllocMemDebug(30, 0, 0, 1);
    ASSERT_NE(a * c * d, 0u);
    EXPECT_EQ(use(), (std::vector<uint32_t>{4, 164, 3, 140}));
    gk_FreeMemDebug(a, 0xffffffffu, 0, 60);
    gk_FreeMem(d, 30);
    EXPECT_EQ(use(), (std::vector<uint32_t>{2, 124, 1, 100}));
    gk_FreeMem(c, 41);  // refused: the size differs
    EXPECT_EQ(gk_ReallocMem(c, 0xffffffffu, 40, 0x200), c);
    EXPECT_EQ(use(), (std::vector<uint32_t>{2, 64, 1, 40}));
    gk_FreeMem(c, 0xffffffffu);
    EXPECT_EQ(gk_AllocMem(40, 0x200), c);
    EXPECT_EQ(use(), (std::vector<uint32_t>{2, 64, 0, 0}));
    ASSERT_NE(gk_AllocMemDebug(8, 0, 0, 2), 0u);
    gk_heap_reset();
    EXPECT_EQ(use(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(GkHeap, RandomAllocFreeKeepsTableSortedAndDisjoint) {
    std::mt19937 rng(1234);
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> live;  // address -> (size, flags)
    for (int op = 0; op < 10000; ++op) {
        if (live.empty() || rng() % 100 < 55) {
            uint32_t size = 1 + rng() % (rng() % 8 == 0 ? 20000 : 200);
            uint32_t flags = (rng() % 3 == 0) ? 0x200 : 0;
            uint32_t a = (rng() % 10 == 0) ? gk_AllocMemMasked(size, flags, 0x100, 0x100) : gk_AllocMem(size, flags);
            ASSERT_NE(a, 0u);
            ASSERT_EQ(live.count(a), 0u);
            live[a] = {size, flags};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            gk_FreeMem(it->first, (it->second.second & 0x200) && rng() % 2 ? 0xffffffffu : it->second.first);
            live.erase(it);
        }
        if (op % 500 == 0) {
            ASSERT_TRUE(heap_consistent()) << "after op " << op;
        }
        if (op % 2000 == 0) gk_ScavengeMem();
    }
    ASSERT_TRUE(heap_consistent());
    EXPECT_EQ(m2_guest_heap_live_blocks(), static_cast<int32_t>(live.size()));
    for (auto& [a, sf] : live) EXPECT_EQ(record_at(a).requested_size, sf.first);
}
