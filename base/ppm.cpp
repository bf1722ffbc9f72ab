#include "base/ppm.h"

#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessel {

namespace {

// Four RGBA words (red in the low byte) as twelve RGB bytes.
inline void rgb_of_four(const uint32_t* p, unsigned char* out) {
    const uint32_t w[3] = {(p[0] & 0xFFFFFFu) | (p[1] << 24), ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16),
                           ((p[2] >> 16) & 0xFFu) | (p[3] << 8)};
    std::memcpy(out, w, sizeof w);
}

// Count pixels as RGB bytes; the processor's byte shuffle where it has one,
// four pixels a step. Each step stores sixteen bytes of which twelve count:
// the next step or the tail overwrites the other four, so the shuffled loop
// leaves at least four pixels to the tail and never stores past the image.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) size_t rgb_bytes_shuffled(const uint32_t* pixels, size_t count, unsigned char* out) {
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 8 <= count; i += 4, out += 12) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, pick));
    }
    return i;
}
#endif

void rgb_bytes(const uint32_t* pixels, size_t count, unsigned char* out) {
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3")) i = rgb_bytes_shuffled(pixels, count, out);
#endif
    for (; i + 4 <= count; i += 4) rgb_of_four(pixels + i, out + 3 * i);
    for (; i < count; ++i) {
        const uint32_t p = pixels[i];
        out[3 * i] = static_cast<unsigned char>(p);
        out[3 * i + 1] = static_cast<unsigned char>(p >> 8);
        out[3 * i + 2] = static_cast<unsigned char>(p >> 16);
    }
}

}  // namespace

// The whole image goes to the stream in one write: row by row through the
// stream's small buffer, a capture of every frame cost hundreds of system
// calls a frame.
bool write_ppm_stream(std::FILE* f, const uint32_t* pixels, int width, int height) {
    char header[48];
    const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
    if (n < 0 || static_cast<size_t>(n) >= sizeof header) return false;
    const size_t count = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
    // Kept from call to call: a fresh image-sized buffer each frame maps and
    // clears new pages every time.
    thread_local std::vector<unsigned char> bytes;
    bytes.resize(static_cast<size_t>(n) + count * 3);
    std::copy(header, header + n, bytes.begin());
    rgb_bytes(pixels, count, bytes.data() + n);
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace tessel
