// Capped diagnostic lines: a kind of line is
// printed at most `cap` times, counted by an atomic counter, since guest
// tasks on several threads reach the same sites.
#pragma once

#include <cstdint>

namespace tessel {

// Takes one line of a capped kind: true while fewer than cap were taken, with
// the line's 1-based number in *number. The counter never passes the cap.
// The counter is a plain word moved through the compiler's atomic built-ins
// (headers that every translated unit includes count lines, and <atomic>
// costs more to parse than the rest of those headers together).
inline bool take_capped_line(uint32_t& taken, uint32_t cap, uint32_t* number = nullptr) {
    uint32_t n = __atomic_load_n(&taken, __ATOMIC_RELAXED);
    while (n < cap) {
        if (__atomic_compare_exchange_n(&taken, &n, n + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            if (number) *number = n + 1;
            return true;
        }
    }
    return false;
}

// The same for a std::atomic<uint32_t> counter.
template <typename AtomicWord>
inline bool take_capped_line(AtomicWord& taken, uint32_t cap, uint32_t* number = nullptr) {
    uint32_t n = taken.load();
    while (n < cap) {
        if (taken.compare_exchange_weak(n, n + 1)) {
            if (number) *number = n + 1;
            return true;
        }
    }
    return false;
}

}  // namespace tessel
