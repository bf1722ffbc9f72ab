// The guest's float-to-unsigned conversion. The compiler's sequence for a
// float to an unsigned word: below the split (the image's 2^31) a plain
// fctiwz; from the split on, and for NaN, fctiwz of x - split with the top
// bit added, modulo 2^32 (so NaN gives 0 and values of 2^32 or more give
// 0xffffffff).
#pragma once

#include <cstdint>

#include "runtime/guest_memory.h"

namespace tessel {

inline uint32_t ppc_f32_to_u32(float x, float split) {
    if (x < split) return static_cast<uint32_t>(ppc_fctiwz(x));
    return static_cast<uint32_t>(ppc_fctiwz(x - split)) + 0x80000000u;
}

}  // namespace tessel
