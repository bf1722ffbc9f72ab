// Bytes the process's C heap holds right now (arena and mapped blocks), for
// tests that check a call gives back what it took. Under AddressSanitizer
// the heap is the sanitizer's own and this reads no change.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace tessel::testbed {

inline size_t heap_bytes_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace tessel::testbed
