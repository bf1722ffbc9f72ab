// Capped diagnostic lines: a kind of line is
// printed at most `cap` times, counted by an atomic counter, since guest
// tasks on several threads reach the same sites.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessel {

// Takes one line of a capped kind: true while fewer than cap were taken, with
// the line's 1-based number in *number. The counter never passes the cap.
inline bool take_capped_line(std::atomic<uint32_t>& taken, uint32_t cap, uint32_t* number = nullptr) {
    uint32_t n = taken.load(std::memory_order_relaxed);
    while (n < cap) {
        if (taken.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
            if (number) *number = n + 1;
            return true;
        }
    }
    return false;
}

}  // namespace tessel
