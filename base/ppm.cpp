#include "base/ppm.h"

#include <vector>

namespace tessel {

bool write_ppm_stream(std::FILE* f, const uint32_t* pixels, int width, int height) {
    if (std::fprintf(f, "P6\n%d %d\n255\n", width, height) < 0) return false;
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const uint32_t* src = pixels + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            row[x * 3 + 0] = static_cast<unsigned char>(src[x]);
            row[x * 3 + 1] = static_cast<unsigned char>(src[x] >> 8);
            row[x * 3 + 2] = static_cast<unsigned char>(src[x] >> 16);
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) return false;
    }
    return true;
}

}  // namespace tessel
