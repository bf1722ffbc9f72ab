// A bump allocator over a range of test guest memory, for builders of
// synthetic records and for fakes of the game's allocators: blocks are
// aligned, never reused, and zero as long as nothing else wrote the range
// (a fresh TestGuest is all zero); a request past the end gets 0.
#pragma once

#include <cstdint>
#include <vector>

namespace tessel::testbed {

class GuestHeap {
public:
    GuestHeap(uint32_t base, uint32_t size) : base_(base), end_(base + size), next_(base) {}

    // A block of bytes (0 when the range is used up); every size asked for
    // is kept in sizes().
    uint32_t alloc(uint32_t bytes, uint32_t align = 8) {
        sizes_.push_back(bytes);
        const uint32_t at = (next_ + align - 1) / align * align;
        if (at > end_ || bytes > end_ - at) return 0;
        next_ = at + bytes;
        return at;
    }
    uint32_t used() const { return next_ - base_; }
    uint32_t base() const { return base_; }
    const std::vector<uint32_t>& sizes() const { return sizes_; }

private:
    uint32_t base_, end_, next_;
    std::vector<uint32_t> sizes_;
};

}  // namespace tessel::testbed
