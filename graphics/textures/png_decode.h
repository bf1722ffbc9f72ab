// PNG decoding to 8-bit RGBA, shared by everything that reads PNG files (the
// texture replacement packs, the window icon). The decoder is stb_image,
// built once, privately, in the texture replacement unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

struct PngImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decodes PNG bytes. False with a reason when they are not a PNG the decoder
// reads, or when either side exceeds max_side (checked from the header,
// before any pixel memory is spent).
bool decode_png_rgba(const uint8_t* bytes, size_t size, int max_side, PngImage& out, std::string& error);

}  // namespace tessel
