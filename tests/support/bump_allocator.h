// The one guest bump allocator of the test beds: zero-filled guest memory
// handed out upwards from a base, for fakes standing in for the game's
// allocators, or a bounded heap for the records of synthetic data.
//
//     BumpAllocator heap(bed.guest(), 0x600000);
//     bed.fake(kMsMyAlloc, [&](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
//     heap.fail_at = 2;  // the second allocation answers 0
#pragma once

#include <cstdint>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed {

class BumpAllocator {
public:
    struct Block {
        uint32_t addr, size;
    };

    // Blocks start aligned to align bytes; with guard > 0 every block has
    // guard bytes of guard_byte in front of it and behind it.
    BumpAllocator(TestGuest& g, uint32_t base, uint32_t align = 8, uint32_t guard = 0, uint8_t guard_byte = 0xA5);
    // A heap over [base, base + size) for builders of synthetic records: no
    // guards, and a block that would pass the end is refused with 0.
    BumpAllocator(uint32_t base, uint32_t size, uint32_t align = 8);

    // The next block of size bytes (aligned to align when it is not 0, else
    // to the allocator's alignment), or 0 for allocation number fail_at.
    uint32_t alloc(uint32_t size, uint32_t align = 0);

    // True while every guard byte of every block handed out is unchanged.
    bool guards_intact() const;

    // Allocation number fail_at (1-based, counted in count) answers 0.
    uint32_t fail_at = 0;
    // The allocations asked for and their sizes, in order (refused ones
    // included); a test may clear them between steps.
    uint32_t count = 0;
    std::vector<uint32_t> sizes;

    // The blocks handed out, in order.
    const std::vector<Block>& blocks() const { return blocks_; }
    // Where the next block would start before alignment and guard.
    uint32_t next() const { return next_; }
    uint32_t base() const { return base_; }
    // Bytes handed out since the base, alignment included.
    uint32_t used() const { return next_ - base_; }
    void restart(uint32_t base) { next_ = base; }

private:
    TestGuest* g_;  // null for a heap without guards
    uint32_t base_, end_ = 0, next_, align_, guard_;
    uint8_t guard_byte_;
    std::vector<Block> blocks_;
};

}  // namespace tessel::testbed
