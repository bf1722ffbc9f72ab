// Builders of synthetic UTF texture files (big-endian IFF forms of
// "TXTR" chunks), shared by the 2D layer's tests and the fixture program's
// data set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::utf_maker {

inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

inline std::string chunk(const std::string& id, const std::string& data, bool large = false) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    return id + (large ? be32(0xFFFFFFFE) + be32(0) + be32(size) : be32(size)) + data;
}
inline std::string form(const std::string& chunks, bool large = false) {
    const uint32_t size = static_cast<uint32_t>(chunks.size()) + 4;
    return "FORM" + (large ? be32(0xFFFFFFFE) + be32(0) + be32(size) : be32(size)) + "TXTR" + chunks;
}
// Header: smallest level w x h, n levels (15 bytes: an odd chunk).
inline std::string m2tx(uint16_t w, uint16_t h, uint8_t n, uint16_t expansion = 0x1605) {
    return chunk("M2TX", be32(0) + be32(0xF1A6) + be16(w) + be16(h) + be16(expansion) + std::string(1, char(n)));
}
// Texels: levels of the given sizes, byte i of level k = 16 k + i.
inline std::string m2td(const std::vector<uint32_t>& sizes, uint16_t count_word = 0xFFFF, bool large = false) {
    const uint32_t n = static_cast<uint32_t>(sizes.size());
    std::string out = be16(count_word == 0xFFFF ? static_cast<uint16_t>(n) : count_word) + be16(0);
    uint32_t off = 4 + 4 * n;
    for (uint32_t s : sizes) out += be32(off), off += s;
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t i = 0; i < sizes[k]; ++i) out += static_cast<char>(16 * k + i);
    return chunk("M2TD", out, large);
}
// Texels of one level, as given.
inline std::string m2td_texels(const std::string& texels) {
    return chunk("M2TD", be16(1) + be16(0) + be32(8) + texels);
}
inline std::string m2lr(uint32_t count, uint16_t first, uint16_t levels, uint16_t w, uint16_t h) {
    return chunk("M2LR", be32(count) + be16(1) + be16(0) + be16(first) + be16(levels) + be16(0) + be16(0) + be16(w) +
                             be16(h));
}
inline std::string m2ci() { return chunk("M2CI", be16(1) + be16(2) + be16(3) + be16(4) + be32(5) + be32(6) + be32(7) + be32(8)); }
inline std::string m2pi(uint32_t first, const std::vector<uint32_t>& entries) {
    std::string out = be32(first) + be32(0);
    for (uint32_t e : entries) out += be32(e);
    return chunk("M2PI", out);
}

}  // namespace tessel::utf_maker
