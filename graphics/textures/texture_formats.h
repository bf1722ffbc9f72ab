// Texel formats of the triangle engine's texture memory and the small
// vocabulary every texture path shares: format predicates, the MSB-first bit
// reader, channel widening, PIP palette words and indexed-texel resolution.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/textures/clt_texture_services.h"

namespace tessel {

// The decoded form of a 32-bit PIP word (also the constant colours 0x6440 to
// 0x644C). r, g, b, a come first so that the four bytes read as one RGBA word.
struct PipColor {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
    uint8_t ssb = 0;
};

// Reads bits most significant first: bit i is bit 7 - (i mod 8) of byte i / 8.
struct BitReader {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t bit_pos = 0;

    uint64_t bits_left() const { return size * 8 > bit_pos ? size * 8 - bit_pos : 0; }
    // n <= 32; false (position unchanged, value 0) when fewer than n bits remain.
    bool read(uint32_t n, uint32_t& value) {
        const uint64_t byte = bit_pos >> 3;
        if (n - 1 < 32 && byte + 8 <= size) {
            // Eight bytes hold the field wherever it starts in its first byte.
            uint64_t w;
            std::memcpy(&w, data + byte, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            const uint32_t shift = 64 - static_cast<uint32_t>(bit_pos & 7) - n;
            value = static_cast<uint32_t>((w >> shift) & ((uint64_t{1} << n) - 1));
            bit_pos += n;
            return true;
        }
        return read_slow(n, value);
    }
    bool read_slow(uint32_t n, uint32_t& value);
};

bool is_indexed_tram_format(const TextureFormat& f);
bool is_literal_rgb888_format(const TextureFormat& f);

// Widens the low n bits of v to 8 bits by repeating the pattern from the top.
uint8_t replicate_msb(uint32_t n, uint32_t v);

PipColor decode_pip(uint32_t word);

// PIP control word: at most 0xBFFF, colour and alpha sources at most 2.
bool pip_control_valid(uint32_t pip_control);

// Resolves one indexed texel through the palette. False when the control word
// is invalid, the entry lies outside the palette or the colour source is
// neither the constant (0) nor the palette (2).
bool materialize_indexed_texel(const std::vector<uint32_t>& palette, uint32_t pip_control, const PipColor& const0,
                               const PipColor& const1, uint32_t index, uint8_t texel_alpha, uint8_t texel_ssb,
                               uint32_t& rgba, uint8_t& ssb);

inline uint32_t pack_rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16) | ((a & 0xFFu) << 24);
}

}  // namespace tessel
