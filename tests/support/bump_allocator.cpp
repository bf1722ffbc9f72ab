/*
 * Serves blocks by moving next_ upwards; alloc records each one in blocks_, which guards_intact
 * later walks to recheck the guard bytes.
 */
#include "support/bump_allocator.h"

namespace tessel::testbed {

BumpAllocator::BumpAllocator(TestGuest& g, uint32_t base, uint32_t align, uint32_t guard, uint8_t guard_byte)
    : g_(&g), base_(base), next_(base), align_(align ? align : 1), guard_(guard), guard_byte_(guard_byte) {}

BumpAllocator::BumpAllocator(uint32_t base, uint32_t size, uint32_t align)
    : g_(nullptr), base_(base), end_(base + size), next_(base), align_(align ? align : 1), guard_(0), guard_byte_(0) {}

uint32_t BumpAllocator::alloc(uint32_t size, uint32_t align) {
    ++count;
    sizes.push_back(size);
    if (count == fail_at) return 0;
    if (align == 0) align = align_;
    // Leaves room for the front guard before rounding up: next_ 0x600000, guard 4 and align 8 give
    // 0x600008.
    const uint32_t a = (next_ + guard_ + align - 1) / align * align;
    // An end_ of 0 means unbounded; comparing size with the remaining room avoids overflow in a +
    // size. A refusal leaves next_ unmoved.
    if (end_ != 0 && (a > end_ || size > end_ - a)) return 0;
    for (uint32_t i = 0; i < guard_; ++i) {
        g_->poke8(a - guard_ + i, guard_byte_);
        g_->poke8(a + size + i, guard_byte_);
    }
    blocks_.push_back({a, size});
    next_ = a + size + guard_;
    return a;
}

bool BumpAllocator::guards_intact() const {
    for (const Block& b : blocks_)
        for (uint32_t i = 0; i < guard_; ++i)
            if (g_->peek8(b.addr - guard_ + i) != guard_byte_ || g_->peek8(b.addr + b.size + i) != guard_byte_)
                return false;
    return true;
}

}  // namespace tessel::testbed
