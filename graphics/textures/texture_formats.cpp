// Texel formats, channel widening, PIP words and snapshot look-ups.
#include "graphics/textures/texture_formats.h"

namespace tessel {

// Takes what the inline read passes on: zero-width fields, widths over 32 and fields with fewer
// than eight bytes left from their first byte. It advances a local copy of the position, so a
// refused read leaves bit_pos alone.
bool BitReader::read_slow(uint32_t n, uint32_t& value) {
    value = 0;
    if (n == 0) return true;
    if (n > 32 || bits_left() < n) return false;
    uint64_t v = 0;
    uint64_t pos = bit_pos;
    uint32_t left = n;
    // Take whole remaining bits of the current byte at a time.
    while (left > 0) {
        const uint8_t byte = data[pos >> 3];
        const uint32_t in_byte = 8 - static_cast<uint32_t>(pos & 7);
        // With bit_pos 6 and n 5, the first pass takes 2 bits at shift 0 and the second takes 3
        // bits at shift 5 from the next byte.
        const uint32_t take = left < in_byte ? left : in_byte;
        const uint32_t shift = in_byte - take;
        const uint32_t bits = (static_cast<uint32_t>(byte) >> shift) & ((1u << take) - 1u);
        v = (v << take) | bits;
        pos += take;
        left -= take;
    }
    bit_pos = pos;
    value = static_cast<uint32_t>(v);
    return true;
}

// A depth must be 0 when its flag is off, or the format is refused before the table of accepted
// combinations is consulted.
bool is_indexed_tram_format(const TextureFormat& f) {
    if (f.is_literal || f.flag8) return false;
    if (f.has_color) {
        if (f.color_depth < 1 || f.color_depth > 8) return false;
    } else if (f.color_depth != 0) {
        return false;
    }
    if (f.has_alpha) {
        if (f.alpha_depth != 4 && f.alpha_depth != 7) return false;
    } else if (f.alpha_depth != 0) {
        return false;
    }
    // Decimal digits keep the three parts apart: colour depth 4, alpha depth 7 and an SSB bit give
    // 471.
    const uint32_t code = f.color_depth * 100 + f.alpha_depth * 10 + (f.has_ssb ? 1 : 0);
    switch (code) {
    case 1: case 40: case 71: case 100: case 101: case 141: case 200: case 240: case 301: case 341:
    case 400: case 440: case 471: case 501: case 600: case 701: case 741: case 800: case 840: case 871:
        return true;
    default: return false;
    }
}

bool is_literal_rgb888_format(const TextureFormat& f) {
    if (!f.is_literal || !f.has_color || f.color_depth != 8 || f.flag8) return false;
    if (!f.has_alpha) return f.alpha_depth == 0;
    // 24 colour bits, 7 alpha bits and the SSB bit fill exactly 32 bits; without alpha, SSB may be
    // present or absent.
    return f.alpha_depth == 7 && f.has_ssb;
}

uint8_t replicate_msb(uint32_t n, uint32_t v) {
    if (n == 0) return 0;
    if (n >= 8) return static_cast<uint8_t>(v & 0xFFu);
    const uint32_t x = v & ((1u << n) - 1u);
    // From 4 bits up, two copies fill the byte: n = 5, v = 22 gives 176 | 5 = 181.
    if (n >= 4) return static_cast<uint8_t>((x << (8 - n)) | (x >> (2 * n - 8)));
    uint32_t out = 0, filled = 0;
    while (filled < 8) {
        const uint32_t take = (8 - filled) < n ? (8 - filled) : n;
        // Narrower fields need more copies, the last one cut to its top bits: n = 3, v = 5 gives
        // 101 101 10, or 182.
        out = (out << take) | (x >> (n - take));
        filled += take;
    }
    return static_cast<uint8_t>(out & 0xFFu);
}

PipColor decode_pip(uint32_t w) {
    PipColor c;
    c.r = static_cast<uint8_t>(w >> 16);
    c.g = static_cast<uint8_t>(w >> 8);
    c.b = static_cast<uint8_t>(w);
    const uint32_t a7 = (w >> 24) & 0x7Fu;
    // Doubles the 7-bit alpha and repeats its lowest bit, so 127 gives 255 and 1 gives 3.
    // replicate_msb repeats the top bit instead and would give 2 for 1.
    c.a = static_cast<uint8_t>(a7 * 2 + (a7 & 1u));
    c.ssb = static_cast<uint8_t>(w >> 31);
    return c;
}

bool pip_control_valid(uint32_t pip) {
    // The limit also keeps the SSB source in bits 14 and 15 at most 2, since 3 there would need
    // 0xC000 or more.
    if (pip > 0xBFFFu) return false;
    return ((pip >> 8) & 7u) <= 2 && ((pip >> 11) & 7u) <= 2;
}

bool materialize_indexed_texel(const std::vector<uint32_t>& palette, uint32_t pip, const PipColor& const0,
                               const PipColor& const1, uint32_t index, uint8_t texel_alpha, uint8_t texel_ssb,
                               uint32_t& rgba, uint8_t& ssb) {
    if (!pip_control_valid(pip)) return false;
    // The offset wraps within 256 entries: index 0x20 with offset 0xF0 reads entry 0x10.
    const uint32_t pos = (index + (pip & 0xFFu)) & 0xFFu;
    if (pos >= palette.size()) return false;
    const PipColor e = decode_pip(palette[pos]);
    const PipColor& k = texel_ssb ? const1 : const0;
    uint8_t r, g, b, a, s;
    switch ((pip >> 8) & 7u) {
    case 2: r = e.r, g = e.g, b = e.b; break;
    case 0: r = k.r, g = k.g, b = k.b; break;
    // Colour source 1 passes pip_control_valid but is refused here.
    default: return false;
    }
    switch ((pip >> 11) & 7u) {
    case 1: a = texel_alpha; break;
    case 2: a = e.a; break;
    default: a = k.a; break;
    }
    switch ((pip >> 14) & 3u) {
    case 1: s = texel_ssb; break;
    case 2: s = e.ssb; break;
    default: s = k.ssb; break;
    }
    rgba = pack_rgba(r, g, b, a);
    ssb = s ? 1 : 0;
    return true;
}

CltFoundMemory find_memory(const CltMemorySnapshot* snapshot, uint32_t address, uint64_t length) {
    CltFoundMemory found;
    if (!snapshot) return found;
    // 64-bit sums keep a range that ends at the top of the guest address space from wrapping to 0.
    const uint64_t want_end = static_cast<uint64_t>(address) + length;
    const CltMemoryRange* best = nullptr;
    uint64_t best_avail = 0;
    for (const auto& r : snapshot->ranges) {
        const uint64_t start = r.guest_address;
        const uint64_t end = start + r.bytes.size();
        // Only a range that holds the whole request counts; adjoining ranges are not joined. One
        // that starts at the address wins at once, otherwise the one with the most bytes after it.
        if (address < start || want_end > end) continue;
        const uint64_t avail = end - address;
        if (start == address) {
            found.data = r.bytes.data();
            found.available = avail;
            // The stored hash covers the whole range, so it is passed on only when the request has
            // the same length. 0 makes load_decode_key hash the bytes itself.
            found.hash = (length == r.bytes.size()) ? r.content_hash : 0;
            return found;
        }
        if (!best || avail > best_avail) {
            best = &r;
            best_avail = avail;
        }
    }
    if (best) {
        found.data = best->bytes.data() + (address - best->guest_address);
        found.available = best_avail;
    }
    return found;
}

}  // namespace tessel
