// Helpers shared by the texel loaders.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/textures/clt_texture_services.h"

namespace tessel {

// Copies `rows` rows of `row_bits` bits, row r starting at source bit
// first_bit + r * stride, into a packed buffer (row r at bit r * row_bits).
// Bits are numbered most significant first within bytes. The caller makes sure
// the source holds every bit read.
std::vector<uint8_t> pack_texel_rows(const uint8_t* src, uint32_t first_bit, uint32_t row_bits, uint32_t stride,
                                     uint32_t rows);

// Source bytes that `rows` rows of a load occupy.
inline uint64_t texel_load_span(uint32_t first_bit, uint32_t row_bits, uint32_t stride, uint32_t rows) {
    return (uint64_t{first_bit} + row_bits + 7 + (uint64_t{rows} - 1) * stride) >> 3;
}

// Largest packed-row buffer a texel load stages or arms, in bits.
constexpr uint64_t kMaxStagedBits = 33554432;

// Fills the watched-texture trace fields of a texture.
void fill_texture_trace(CltTexture& t, uint32_t src, uint64_t span, uint64_t available, const uint8_t* source,
                        uint64_t hash_bytes, const std::vector<uint32_t>& rgba, bool materialized);

}  // namespace tessel
