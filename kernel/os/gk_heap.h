// The guest heap: guest memory from 0x400000 up to the end of the 256 MB
// guest memory, handed out first-fit by address at 8-byte granularity. The
// bookkeeping lives in host memory: a table of block records sorted by
// address and a map of claimed 4 KB pages. Pages stay claimed after a free
// until the guest scavenges.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace tessel::gk {

constexpr uint32_t kHeapBase = 0x400000u;
constexpr uint32_t kHeapEnd = 0x10000000u;  // exclusive
constexpr uint32_t kHeapPageSize = 4096u;
constexpr uint32_t kHeapAlign = 8u;
constexpr uint32_t kHeapPages = (kHeapEnd - kHeapBase) / kHeapPageSize;  // 64,512
constexpr uint32_t kHeapInitialCapacity = 64u;

// Allocation flags.
constexpr uint32_t kMemFillByteMask = 0xffu;
constexpr uint32_t kMemFill = 0x100u;
constexpr uint32_t kMemTrackSize = 0x200u;
constexpr uint32_t kMemKeep = 0x400u;
constexpr uint32_t kMemFlagsMax = 2047u;

// One block (24 bytes; the save state stores this layout).
struct HeapRecord {
    uint32_t block_start;     // where the block begins (the size prefix, if any)
    uint32_t block_size;      // prefix + requested size, rounded up to 8
    uint32_t address;         // address handed to the caller
    uint32_t requested_size;  // size asked for (updated by a shrink)
    uint32_t flags;           // flags of the request
    uint32_t reserved;        // always 0
};
static_assert(sizeof(HeapRecord) == 24);

// Heap state of the guest OS, guarded by gk_heap_lock.
struct GkHeapState {
    HeapRecord* records = nullptr;  // sorted by block start, non-overlapping
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t high_water = kHeapBase;  // largest block end so far
    uint8_t page_map[kHeapPages] = {};  // 1 = claimed since the last scavenge
    uint64_t search_calls = 0;   // placement searches made
    uint64_t record_visits = 0;  // records examined by them
    // The addresses of the blocks the debug allocator (AllocMemDebug) made
    // and nobody freed yet, sorted: the guest's debug heap, which the
    // host's census reports. Host bookkeeping only: blocks brought back by
    // a save state are not known as debug blocks.
    std::vector<uint32_t> debug_blocks;
};

// The one heap state (the guest-OS state refers to it).
GkHeapState& heap_state();

}  // namespace tessel::gk

// Guards the heap state; never held while guest code runs.
extern std::mutex gk_heap_lock;

extern "C" {
// Releases the record table and clears the page map (guest memory is left).
void gk_heap_reset(void);

// The allocator: callers check binding and flags first. tag is a host string
// given to provenance.
uint32_t gk_heap_alloc_masked(uint32_t size, uint32_t care, uint32_t state, uint32_t flags, const char* tag);
// FreeMem without the binding check.
void gk_heap_free(uint32_t address, int32_t size);

// Kernel folio entry points (guest register arguments in order).
uint32_t gk_AllocMem(uint32_t size, uint32_t flags);
uint32_t gk_AllocMemMasked(uint32_t size, uint32_t flags, uint32_t care, uint32_t state);
uint32_t gk_AllocMemDebug(uint32_t size, uint32_t flags, uint32_t file, uint32_t line);
void gk_FreeMem(uint32_t address, uint32_t size);
void gk_FreeMemDebug(uint32_t address, uint32_t size, uint32_t file, uint32_t line);
uint32_t gk_ReallocMem(uint32_t address, uint32_t old_size, uint32_t new_size, uint32_t flags);
uint32_t gk_ScavengeMem(void);
void gk_GetMemInfo(uint32_t info, uint32_t info_size, uint32_t flags);

// Host-side queries.
void m2_guest_heap_scan_stat(uint64_t out[2]);
// What the heap holds: its blocks and their sizes as asked for, all of
// them and those of the debug heap.
struct GkHeapUse {
    uint32_t blocks, bytes, debug_blocks, debug_bytes;
};
GkHeapUse gk_heap_use(void);
int32_t m2_guest_heap_live_blocks(void);
uint32_t m2_guest_heap_track_prefix(uint32_t flags, uint32_t care);
void m2_guest_heap_geometry(uint32_t out[4]);
}
