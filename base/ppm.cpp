#include "base/ppm.h"

#include <cstdio>
#include <vector>

namespace tessel {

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
    unsigned char* out = bytes.data() + n;
    for (size_t i = 0; i < count; ++i, out += 3) {
        const uint32_t p = pixels[i];
        out[0] = static_cast<unsigned char>(p);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p >> 16);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace tessel
