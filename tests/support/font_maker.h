// Synthetic font files in the font folio's format, for tests and the
// fixture program's data sets.
#pragma once

#include <cstdint>
#include <vector>

namespace font_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A synthetic font: codes first..first+codes-1, one cell per code, code i
// (from 0) 5 + i % 8 texels wide unless widths gives its width. Cell texels
// are the running byte pattern, or for code i the byte fills[i] when fills
// holds one (0: a blank cell, 0xFF: a solid one).
struct FontSpec {
    int32_t first = 65;
    uint32_t codes = 3;
    uint32_t cell_height = 8, row_length = 4;
    uint32_t ascent = 6, descent = 2, spacing = 1, leading = 2;
    uint16_t version = 4;
    uint32_t texel_format = 4;
    std::vector<uint32_t> widths{};
    std::vector<uint8_t> fills{};
};

constexpr uint32_t kCharTableOffset = 112;

inline Bytes font_file(const FontSpec& s) {
    const uint32_t codes = s.codes;
    const uint32_t texels = kCharTableOffset + 4 * codes;
    const uint32_t size = texels + codes * s.row_length * s.cell_height;
    Bytes b(size < 128 ? 128 : size, 0);
    put32(b, 0, 0x464F524D);
    put32(b, 4, uint32_t(b.size()) - 8);
    put32(b, 8, 0x464F4E54);
    put32(b, 12, 0x464F4E54);
    put32(b, 16, 100);
    b[20] = 0xA1;
    b[21] = 0xB2;
    b[22] = uint8_t(s.version >> 8);
    b[23] = uint8_t(s.version);
    put32(b, 32, s.texel_format);
    put32(b, 44, 0xC0C0C0C0);
    put32(b, 52, s.ascent);
    put32(b, 56, s.descent);
    put32(b, 60, s.spacing);
    put32(b, 64, s.leading);
    put32(b, 68, uint32_t(s.first));
    put32(b, 72, uint32_t(s.first) + codes - 1);
    put32(b, 80, 0xD0D0D0D0);
    put32(b, 84, s.cell_height);
    put32(b, 88, s.row_length);
    put32(b, 96, kCharTableOffset);
    put32(b, 104, texels);
    const uint32_t cell = s.row_length * s.cell_height;
    for (uint32_t i = 0; i < codes; ++i)
        put32(b, kCharTableOffset + 4 * i, ((i * cell) << 10) | (i < s.widths.size() ? s.widths[i] : 5 + i % 8));
    for (uint32_t i = texels; i < b.size(); ++i) {
        const uint32_t code = cell != 0 ? (i - texels) / cell : codes;
        b[i] = code < s.fills.size() ? s.fills[code] : uint8_t(i);
    }
    return b;
}

}  // namespace font_test
