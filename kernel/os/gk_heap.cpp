/*
 * Hands out guest heap blocks at the lowest address that fits and tracks them in a host-side table
 * of records sorted by block start. The allocation handlers check their arguments and go through
 * gk_heap_alloc_masked, which finds a gap, inserts a record and marks the pages, then writes the
 * size word and fill to guest memory after dropping the lock. Freeing and shrinking find the
 * record by exact address and leave the page map alone; gk_ScavengeMem later releases pages that
 * no block touches. gk_heap_lock covers the table, page map, counters and debug list.
 */
#include "kernel/os/gk_heap.h"
#include "base/line_cap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

// Not recursive. gk_heap_alloc_masked and gk_heap_free take it themselves, so they must not be
// called with it held, while the helpers that receive a GkHeapState expect the caller to hold it.
std::mutex gk_heap_lock;

namespace tessel::gk {

GkHeapState& heap_state() {
    // Never destroyed: a guest task left running at the process's exit may
    // still allocate while static objects are torn down.
    static GkHeapState& s = *new GkHeapState;
    return s;
}

namespace {

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16. The result is cut to 32 bits, so an
// input above 0xfffffff8 would come out as a small number.
constexpr uint32_t round8(uint64_t v) { return static_cast<uint32_t>((v + 7u) & ~uint64_t{7}); }
// The masks in page_down and page_up work only while kHeapPageSize is a power of two.
constexpr uint64_t page_down(uint64_t v) { return v & ~uint64_t{kHeapPageSize - 1}; }
constexpr uint64_t page_up(uint64_t v) { return (v + kHeapPageSize - 1) & ~uint64_t{kHeapPageSize - 1}; }

uint64_t record_end(const HeapRecord& r) { return uint64_t{r.block_start} + r.block_size; }

// Smallest x >= a with (x & mask) == want, searched in 64 bits so that "none
// below 2^32" shows as a result above 0xffffffff. want lies inside mask.
uint64_t next_matching(uint64_t a, uint64_t mask, uint64_t want) {
    // When a itself does not match, the answer keeps a's high bits, raises one 0 bit to 1 and
    // takes the smallest matching bits below it. The loop looks for the lowest bit that may be
    // raised, with every masked bit above it already right. For a = 0x1001, mask 0xFFF and want 0,
    // bits 0 to 11 may not be 1 and bit 12 is already set, so bit 13 is raised and the result is
    // 0x2000.
    if ((a & mask) == want) return a;
    for (unsigned i = 0; i < 40; ++i) {
        uint64_t bit = uint64_t{1} << i;
        if (a & bit) continue;
        if ((mask & bit) && !(want & bit)) continue;
        uint64_t above = ~((bit << 1) - 1);
        if ((a & mask & above) != (want & above)) continue;
        uint64_t below = bit - 1;
        return (a & above) | bit | (want & below);
    }
    return ~uint64_t{0};
}

// First record whose page-rounded end lies above the start of addr's page.
uint32_t first_touching(const GkHeapState& h, uint64_t addr) {
    // The binary search works because blocks are sorted and do not overlap, so their ends rise
    // too. Rounding to pages can make the scan start a little early, at a block that ends before
    // addr on the same page; the caller's overlap test passes over it. The result is count when no
    // record qualifies.
    uint64_t page = page_down(addr);
    uint32_t lo = 0, hi = h.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (page_up(record_end(h.records[mid])) > page)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Index of the record whose address is exactly addr, or count. Addresses
// rise with block starts: every address lies inside its own block.
uint32_t find_address(const GkHeapState& h, uint32_t addr) {
    uint32_t lo = 0, hi = h.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (h.records[mid].address < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return (lo < h.count && h.records[lo].address == addr) ? lo : h.count;
}

bool grow_table(GkHeapState& h) {
    uint32_t cap = h.capacity ? h.capacity * 2 : kHeapInitialCapacity;
    // Doubling past 32 bits would wrap to a smaller capacity, so it is refused.
    if (cap < h.capacity) return false;
    void* p = std::realloc(h.records, sizeof(HeapRecord) * static_cast<size_t>(cap));
    // When realloc fails the old table is still valid and still owned by h, so only the current
    // allocation is lost.
    if (!p) return false;
    h.records = static_cast<HeapRecord*>(p);
    h.capacity = cap;
    return true;
}

void log_free_refused(uint32_t addr, int32_t size, const char* why, uint32_t held) {
    // The counter is static, so the cap of 32 lines covers refusals of every kind together.
    static std::atomic<uint32_t> lines{0};
    uint32_t line = 0;
    if (!tessel::take_capped_line(lines, 32, &line)) return;
    std::fprintf(stderr, "[m2k] guest heap FreeMem refused: addr=%#x size=%d (%s, block size %u)\n", addr, size, why,
                 held);
    if (line == 32) std::fprintf(stderr, "[m2k] (further refused frees suppressed)\n");
}

uint32_t frame_word(PPCContext* c) { return (c && c->mem) ? m2_guest_frame_number() : 0; }

}  // namespace
}  // namespace tessel::gk

using namespace tessel::gk;

extern "C" {

// Forgets all blocks without touching guest memory. The search counters are not cleared and keep
// counting across resets.
void gk_heap_reset(void) {
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    GkHeapState& h = heap_state();
    std::free(h.records);
    h.records = nullptr;
    h.count = 0;
    h.capacity = 0;
    h.high_water = kHeapBase;
    std::memset(h.page_map, 0, sizeof h.page_map);
    h.debug_blocks.clear();
}

// Places a block whose address matches state in every bit set in care; a care of 0 accepts any
// place. The candidate start c only moves upward: it is aligned to the mask, checked against the
// blocks near it, and pushed past the first one it overlaps until a gap fits. Returns the address
// after the prefix, or 0 on failure.
uint32_t gk_heap_alloc_masked(uint32_t size, uint32_t care, uint32_t state, uint32_t flags, const char* tag) {
    // A zero-byte block would own no address of its own; callers never ask.
    if (size == 0) return 0;
    const uint32_t prefix = m2_guest_heap_track_prefix(flags, care);
    // The limit is the largest sum that round8 can return without wrapping.
    if (uint64_t{prefix} + size > 0xfffffff8u) {
        std::fprintf(stderr, "[m2k] guest heap OOM: size overflow need=%u\n", size);
        return 0;
    }
    const uint32_t total = round8(uint64_t{prefix} + size);
    const uint32_t wanted = care & state;
    uint64_t c = kHeapBase;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        GkHeapState& h = heap_state();
        ++h.search_calls;
        // A masked address is always a multiple of 8, so a request that wants any of bits 0 to 2
        // set can never be met. With care 7 and state 4 the search is skipped and the call fails.
        bool placeable = !(care != 0 && (wanted & 7u) != 0);
        while (placeable) {
            if (care != 0) {
                // The mask applies to the address the caller receives, not to the block start, so
                // the prefix is added before the test and taken off afterwards. With c = 0x500010,
                // prefix 8, care 0xFFF and state 0, the address becomes 0x501000 and the block
                // starts at 0x500FF8.
                uint64_t a = round8(c + prefix);
                if ((a & care) != wanted) {
                    // Care bits are forced to the wanted state, bits 0..2 to 0.
                    a = next_matching(a + 1, uint64_t{care} | 7u, wanted);
                    if (a > 0xffffffffu) break;
                }
                uint64_t start = a - prefix;
                if (start < c || start > kHeapEnd) break;
                c = start;
            }
            // Written as a subtraction from the heap's end, so c + total below cannot pass
            // kHeapEnd.
            if (kHeapEnd - c < total) break;
            // Scan from the first record that can touch c's page.
            const uint64_t end = c + total;
            const uint64_t end_page = page_up(end);
            bool moved = false, failed = false;
            for (uint32_t i = first_touching(h, c); i < h.count; ++i) {
                const HeapRecord& r = h.records[i];
                ++h.record_visits;
                if (r.block_start >= end_page) break;
                const uint64_t re = record_end(r);
                // Ranges are half open, so a block that ends exactly at c or starts exactly at end
                // does not collide. On a real overlap c jumps to that block's end, and a masked
                // request is aligned again at the top of the loop.
                if (r.block_start < end && re > c) {
                    if (re <= c || re > 0x0fffffffu) {
                        failed = true;
                    } else {
                        c = re;
                        moved = true;
                    }
                    break;
                }
            }
            if (failed) break;
            if (moved) continue;
            // Insert at the sorted place, growing the table when full.
            if (h.count == h.capacity && !grow_table(h)) break;
            uint32_t at = h.count;
            {
                // Finds the first record that starts above c. Inserting there keeps the order that
                // first_touching, find_address and gk_ScavengeMem rely on.
                uint32_t lo = 0, hi = h.count;
                while (lo < hi) {
                    uint32_t mid = lo + (hi - lo) / 2;
                    if (h.records[mid].block_start > c)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                at = lo;
            }
            std::memmove(h.records + at + 1, h.records + at, sizeof(HeapRecord) * (h.count - at));
            // block_size counts the prefix and the rounding, while requested_size is the caller's
            // own figure, which a later free or shrink must repeat.
            h.records[at] = HeapRecord{static_cast<uint32_t>(c), total, static_cast<uint32_t>(c) + prefix, size,
                                       flags, 0};
            ++h.count;
            const uint32_t p0 = static_cast<uint32_t>((c - kHeapBase) / kHeapPageSize);
            // Uses the last byte rather than the end, so a block that stops exactly on a page
            // boundary does not claim the next page.
            const uint32_t p1 = static_cast<uint32_t>((end - 1 - kHeapBase) / kHeapPageSize);
            std::memset(h.page_map + p0, 1, p1 - p0 + 1);
            if (end > h.high_water) h.high_water = static_cast<uint32_t>(end);
            ok = true;
            break;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "[m2k] guest heap OOM: need %u (care=%#x state=%#x)\n", total, care, state);
        return 0;
    }
    // The lock is released by now. The record already reserves the range, so no other allocation
    // can be given it while its contents are written.
    const uint32_t address = static_cast<uint32_t>(c) + prefix;
    PPCContext* boot = m2_guest_ctx_for_trace();
    PPCContext* ctx = gk_os_service_context();
    m2_provenance_record_alloc(address, size, boot ? boot->pc : 0, tag, frame_word(ctx ? ctx : boot));
    // Without a service context the block stays allocated, but neither the size word nor the fill
    // is written.
    if (!ctx) return address;
    const uint32_t usable = total - prefix;
    // The size word sits directly below the returned address. In an 8-byte prefix it takes the
    // upper four bytes.
    if (flags & kMemTrackSize) {
        wr32(ctx, address - 4, size);
        gk_record_guest_host_write(address - 4, 4, 0);
    }
    // The fill also covers the rounding bytes: a 13-byte request with no prefix has 16 bytes set.
    if (flags & kMemFill) {
        m2_trace_light_host_write("heap-fill-before", address, usable);
        std::memset(ctx->mem + address, static_cast<int>(flags & kMemFillByteMask), usable);
        m2_trace_light_host_write("heap-fill-after", address, usable);
        gk_record_guest_host_write(address, usable, 0);
    } else {
        // An unfilled block starts with its usable size. The word always fits: the smallest case,
        // one byte with a 4-byte prefix, still has 8 - 4 = 4 usable bytes.
        wr32(ctx, address, usable);
        gk_record_guest_host_write(address, 4, 0);
    }
    return address;
}

// A positive size must equal the requested size, even for a block that tracks its own. A negative
// size stands for "use the stored one" and is accepted only for tracked blocks. A null address or
// a zero size does nothing, and a refused free leaves the block allocated.
void gk_heap_free(uint32_t address, int32_t size) {
    if (address == 0 || size == 0) return;
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    GkHeapState& h = heap_state();
    uint32_t i = find_address(h, address);
    if (i == h.count) {
        log_free_refused(address, size, "no block at this address", 0);
        return;
    }
    const HeapRecord& r = h.records[i];
    if (size > 0 && static_cast<uint32_t>(size) != r.requested_size) {
        log_free_refused(address, size, "size differs", r.requested_size);
        return;
    }
    if (size < 0 && !(r.flags & kMemTrackSize)) {
        log_free_refused(address, size, "block keeps no size", r.requested_size);
        return;
    }
    // r refers to a table slot, so after this move it would show the next record and must not be
    // read.
    std::memmove(h.records + i, h.records + i + 1, sizeof(HeapRecord) * (h.count - i - 1));
    --h.count;
    // The debug entry goes with its block. Left behind, it would make a later ordinary block at
    // the same address count as a debug block.
    if (auto d = std::lower_bound(h.debug_blocks.begin(), h.debug_blocks.end(), address);
        d != h.debug_blocks.end() && *d == address)
        h.debug_blocks.erase(d);
}

uint32_t gk_AllocMem(uint32_t size, uint32_t flags) {
    // The size is tested as a signed number, so zero and anything from 0x80000000 up are refused.
    if (!gk_os_bound_context() || static_cast<int32_t>(size) < 1 || flags > kMemFlagsMax) return 0;
    return gk_heap_alloc_masked(size, 0, 0, flags, "AllocMem");
}

uint32_t gk_AllocMemMasked(uint32_t size, uint32_t flags, uint32_t care, uint32_t state) {
    if (!gk_os_bound_context() || static_cast<int32_t>(size) < 1 || flags > kMemFlagsMax) return 0;
    return gk_heap_alloc_masked(size, care, state, flags, "AllocMemMasked");
}

uint32_t gk_AllocMemDebug(uint32_t size, uint32_t flags, uint32_t file, uint32_t line) {
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx || static_cast<int32_t>(size) < 1 || flags > kMemFlagsMax) return 0;
    // This tag stands when the file pointer is out of range or its string cannot be copied.
    // Otherwise the tag is name:line, cut to fit 31 characters.
    char tag[32] = "mallocDebug";
    if (file >= 1 && file <= 0x0fffffffu) {
        char name[24];
        if (m2m_copy_guest_string(ctx, m2m_rd8_guest, file, name, sizeof name) >= 0)
            std::snprintf(tag, sizeof tag, "%s:%u", name, line);
    }
    const uint32_t address = gk_heap_alloc_masked(size, 0, 0, flags, tag);
    if (address != 0) {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        std::vector<uint32_t>& debug = heap_state().debug_blocks;
        // Inserted in sorted order, because gk_heap_free finds entries here by binary search.
        debug.insert(std::lower_bound(debug.begin(), debug.end(), address), address);
    }
    return address;
}

void gk_FreeMem(uint32_t address, uint32_t size) {
    if (!gk_os_bound_context()) return;
    gk_heap_free(address, static_cast<int32_t>(size));
}

void gk_FreeMemDebug(uint32_t address, uint32_t size, uint32_t, uint32_t) { gk_FreeMem(address, size); }

// Resizes a block in place and never moves it. The new size may be larger only while it rounds to
// the same total, so 13 to 16 bytes succeeds and 13 to 17 returns 0 with the block unchanged. A
// negative old size is required for a tracked block and refused for any other, and the flags must
// agree with it.
uint32_t gk_ReallocMem(uint32_t address, uint32_t old_size, uint32_t new_size, uint32_t flags) {
    PPCContext* ctx = gk_os_bound_context();
    const int32_t olds = static_cast<int32_t>(old_size);
    const int32_t news = static_cast<int32_t>(new_size);
    if (!ctx || address == 0 || olds == 0 || news < 1 || flags > kMemFlagsMax) return 0;
    if ((olds < 0) != ((flags & kMemTrackSize) != 0)) return 0;
    bool track = false;
    {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        GkHeapState& h = heap_state();
        uint32_t i = find_address(h, address);
        if (i == h.count) return 0;
        HeapRecord& r = h.records[i];
        track = (r.flags & kMemTrackSize) != 0;
        if (track != (olds < 0)) return 0;
        if (olds > 0 && static_cast<uint32_t>(olds) != r.requested_size) return 0;
        // The block's own prefix (8 for a masked block) keeps the shrunk
        // block covering every byte the caller may still use.
        const uint32_t p = r.address - r.block_start;
        const uint32_t old_total = round8(uint64_t{p} + r.requested_size);
        const uint32_t new_total = round8(uint64_t{p} + static_cast<uint32_t>(news));
        if (new_total > old_total) return 0;
        // Only the difference is taken off. Shrinking 100 bytes to 50 without a prefix goes from
        // 104 to 56, which frees 48 bytes at the block's end for later allocations.
        r.block_size -= old_total - new_total;
        r.requested_size = static_cast<uint32_t>(news);
    }
    if (track) {
        // The stored size must follow the record, or the guest would read the old length in front
        // of its block.
        wr32(ctx, address - 4, static_cast<uint32_t>(news));
        gk_record_guest_host_write(address - 4, 4, 0);
    }
    return address;
}

uint32_t gk_ScavengeMem(void) {
    if (!gk_os_bound_context()) return 0xffffffffu;
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    GkHeapState& h = heap_state();
    uint32_t released = 0;
    // Pages and records are both in address order, so this index only moves forward and one pass
    // over each is enough.
    uint32_t ri = 0;
    for (uint32_t p = 0; p < kHeapPages; ++p) {
        if (!h.page_map[p]) continue;
        const uint64_t pb = kHeapBase + uint64_t{p} * kHeapPageSize;
        while (ri < h.count && record_end(h.records[ri]) <= pb) ++ri;
        // The record at ri ends after the page's start, so the page is in use exactly when that
        // record also begins before the page's end. A block across several pages keeps ri in place
        // and marks each of them used.
        const bool used = ri < h.count && h.records[ri].block_start < pb + kHeapPageSize;
        if (!used) {
            h.page_map[p] = 0;
            ++released;
        }
    }
    return released * kHeapPageSize;
}

void gk_GetMemInfo(uint32_t info, uint32_t info_size, uint32_t flags) {
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx || info == 0 || info > kHeapEnd || info_size == 0) return;
    if (uint64_t{info} + info_size > kHeapEnd) return;
    // Four words are filled in and the other three stay zero.
    uint32_t words[7] = {};
    {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        const GkHeapState& h = heap_state();
        uint64_t allocated = 0;
        // Adds whole blocks, prefix and rounding included, so this total can exceed the requested
        // bytes that gk_heap_use reports.
        for (uint32_t i = 0; i < h.count; ++i) allocated += h.records[i].block_size;
        uint32_t claimed = 0, free_pages = 0, run = 0, longest = 0;
        for (uint32_t p = 0; p < kHeapPages; ++p) {
            if (h.page_map[p]) {
                ++claimed;
                run = 0;
            } else {
                ++free_pages;
                // A claimed page resets the run, so longest ends as the largest stretch of
                // adjacent unclaimed pages.
                if (++run > longest) longest = run;
            }
        }
        words[0] = claimed;
        words[1] = static_cast<uint32_t>(allocated);
        words[2] = free_pages;
        words[3] = longest * kHeapPageSize;
    }
    uint8_t* dst = ctx->mem + info;
    const uint32_t n = info_size < 28 ? info_size : 28;
    // A buffer larger than the seven words is cleared in full first, so its tail reads as zero.
    if (info_size > 28) std::memset(dst, 0, info_size);
    // Any nonzero flags value yields an all-zero answer.
    if (flags != 0) {
        std::memset(dst, 0, n);
    } else {
        // Stores the words byte by byte, highest byte first, so a short buffer can end inside a
        // word: with 6 bytes the guest gets words[0] and the upper half of words[1].
        for (uint32_t b = 0; b < n; ++b) dst[b] = static_cast<uint8_t>(words[b / 4] >> (24 - 8 * (b % 4)));
    }
    gk_record_guest_host_write(info, info_size > 28 ? info_size : n, 0);
}

GkHeapUse gk_heap_use(void) {
    GkHeapUse use{};
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    const GkHeapState& h = heap_state();
    use.blocks = h.count;
    for (uint32_t i = 0; i < h.count; ++i) use.bytes += h.records[i].requested_size;
    for (uint32_t address : h.debug_blocks) {
        const uint32_t i = find_address(h, address);
        // An address in the debug list without a live block is left out of the debug totals.
        if (i == h.count) continue;
        ++use.debug_blocks;
        use.debug_bytes += h.records[i].requested_size;
    }
    return use;
}

// Reports running totals: searches started, and records examined during them. Their ratio shows
// how far an average search has to scan.
void m2_guest_heap_scan_stat(uint64_t out[2]) {
    if (!out) return;
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    out[0] = heap_state().search_calls;
    out[1] = heap_state().record_visits;
}

int32_t m2_guest_heap_live_blocks(void) {
    if (!gk_os_bound_context()) return 0;
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    return static_cast<int32_t>(heap_state().count);
}

uint32_t m2_guest_heap_track_prefix(uint32_t flags, uint32_t care) {
    if (!(flags & kMemTrackSize)) return 0;
    // A masked block needs 8 bytes so that both its start and its address are multiples of 8. An
    // unmasked tracked block makes do with 4, which puts its address 4 past a multiple of 8.
    return care ? 8u : 4u;
}

// Needs no lock, since all four values are constants.
void m2_guest_heap_geometry(uint32_t out[4]) {
    if (!out) return;
    out[0] = kHeapBase;
    out[1] = kHeapEnd;
    out[2] = kHeapPageSize;
    out[3] = kHeapAlign;
}
}
