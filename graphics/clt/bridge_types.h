// Small records the command-list bridge shares with the interpreter.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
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

// The rows [first, end) of a destination-blender source image of `rows` rows
// of `stride` pixels that a draw whose vertex positions span [min_x, max_x] x
// [min_y, max_y] may read, the source offset (xo, yo) applied. The source is
// read where each pixel's centre lies, so two rows more each way cover every
// pixel a triangle's edges take; a position past either end of a row carries
// into the row before or after it (the source is addressed linearly); and a
// draw wholly above or below the image reads its first or last row, where the
// sampler clamps. A position that is not a number gives the whole image. The
// bridge copies these rows of guest memory for the list, and the interpreter
// finds the copy by them: both sides use this one rule.
struct DbSourceRows {
    uint32_t first = 0, end = 0;
};
inline DbSourceRows db_source_rows(float min_x, float max_x, float min_y, float max_y, int32_t xo, int32_t yo,
                                   uint32_t stride, uint32_t rows) {
    if (stride == 0 || rows == 0) return {};
    const double s = stride;
    const double carry_lo = std::floor((double{min_x} + xo - 2) / s);
    const double carry_hi = std::floor((double{max_x} + xo + 2) / s);
    const double lo = std::floor(double{min_y} + yo) - 2 + carry_lo;
    const double hi = std::floor(double{max_y} + yo) + 3 + carry_hi;
    const double n = rows;
    if (std::isnan(lo) || std::isnan(hi)) return {0, rows};
    const double first = lo >= 0 ? std::min(lo, n - 1) : 0;
    const double end = hi <= n ? std::max(hi, 1.0) : n;
    DbSourceRows r;
    r.first = static_cast<uint32_t>(first);
    r.end = static_cast<uint32_t>(std::max(end, first + 1));
    return r;
}

}  // namespace tessel
