// Sign extension of a narrow two's-complement field held in the low bits of
// a register word (the triangle engine's 12-bit offsets, for example).
#pragma once

#include <cstdint>

namespace tessel {

template <unsigned Bits>
constexpr int32_t sign_extend(uint32_t value) {
    static_assert(Bits >= 1 && Bits <= 32);
    if constexpr (Bits == 32) {
        return static_cast<int32_t>(value);
    } else {
        const uint32_t field = value & ((1u << Bits) - 1u);
        const uint32_t sign = 1u << (Bits - 1);
        return static_cast<int32_t>(field ^ sign) - static_cast<int32_t>(sign);
    }
}

}  // namespace tessel
