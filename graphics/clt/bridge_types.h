// Small records the command-list bridge shares with the interpreter.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tessel {

// One registered framebuffer span: where a bitmap item's pixels lie in guest
// memory.
struct CltFbSpan {
    uint32_t item = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

// Byte sizes of the guest's 576 x 432 frame buffers.
constexpr uint32_t kFb16Bytes = 0x79800;      // 16-bit pixels
constexpr uint32_t kFb16HalfBytes = 0x3CC00;  // 16-bit, 576 x 216
constexpr uint32_t kFb32Bytes = 0xF3000;      // 32-bit pixels
constexpr int kFbWidth = 576;
constexpr int kFbHeight = 432;

// n big-endian guest words as host words (a loop the compiler turns into
// vector byte swaps: a list entered by a branch may run on for a megabyte).
inline void host_words_from_guest(const uint8_t* src, uint64_t n, uint32_t* out) {
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, src + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
        out[i] = w;
    }
}

}  // namespace tessel
