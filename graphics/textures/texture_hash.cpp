// Two-lane FNV-1a content hash and the hashes built on it.
#include "graphics/textures/texture_hash.h"

#include <bit>
#include <cstring>

namespace tessel {

// Lane a takes the leading single bytes and the even words, lane b the odd words and the trailing
// bytes. An aligned 29-byte input puts words 0 and 2 in a, word 1 and the last 5 bytes in b.
uint64_t snapshot_content_hash(const void* bytes, uint64_t n) {
    uint64_t a = kHashSeedA, b = kHashSeedB;
    if (n == 0 || !bytes) return kHashSeedA;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t i = 0;
    // Single bytes until the pointer is 8-byte aligned.
    while (i < n && (reinterpret_cast<uintptr_t>(p + i) & 7u) != 0) {
        a = (a ^ p[i]) * kHashPrime;
        ++i;
    }
    // Whole little-endian words, alternating lanes.
    const uint64_t k = (n - i) / 8;
    uint64_t j = 0;
    for (; j + 1 < k; j += 2) {
        uint64_t w0, w1;
        std::memcpy(&w0, p + i, 8);
        std::memcpy(&w1, p + i + 8, 8);
        // Swapping on big-endian hosts makes a word count the same there as on little-endian ones.
        if constexpr (std::endian::native == std::endian::big) {
            w0 = __builtin_bswap64(w0);
            w1 = __builtin_bswap64(w1);
        }
        a = (a ^ w0) * kHashPrime;
        b = (b ^ w1) * kHashPrime;
        i += 16;
    }
    if (j < k) {
        uint64_t w0;
        std::memcpy(&w0, p + i, 8);
        if constexpr (std::endian::native == std::endian::big) w0 = __builtin_bswap64(w0);
        a = (a ^ w0) * kHashPrime;
        i += 8;
    }
    for (; i < n; ++i) b = (b ^ p[i]) * kHashPrime;
    // The shifted copies of a make the result depend on which lane holds which value, which a
    // plain XOR of the two would not.
    const uint64_t r = b + kHashGolden + (a << 6) + (a >> 2);
    const uint64_t h = a ^ r;
    // 0 is kept free because CltFoundMemory uses it for "no hash known".
    return h ? h : 1;
}

uint64_t blob_hash_bytes(const void* bytes, size_t count) {
    if (!bytes || count == 0) return kHashSeedA;
    return snapshot_content_hash(bytes, count);
}

uint64_t mmdma_blob_hash(const std::vector<uint8_t>& blob) {
    return blob.empty() ? kHashSeedA : snapshot_content_hash(blob.data(), blob.size());
}

uint64_t rgba_content_hash(const std::vector<uint32_t>& rgba) {
    return rgba.empty() ? kHashSeedA : snapshot_content_hash(rgba.data(), rgba.size() * 4);
}

uint64_t pip_palette_hash(const std::vector<uint32_t>& palette) {
    uint64_t h = kHashSeedA;
    for (uint32_t e : palette)
        for (int i = 0; i < 4; ++i) h = fnv1a64_mix(h, (e >> (8 * i)) & 0xFFu);
    return h;
}

namespace {

inline void feed(uint64_t& h, uint8_t byte) { h = fnv1a64_mix(h, byte); }

inline void feed64(uint64_t& h, uint64_t v) {
    for (int i = 0; i < 8; ++i) feed(h, static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint64_t mmdma_sidecar_hash(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                            const std::vector<uint8_t>& z) {
    uint64_t h = kHashSeedA;
    for (const auto* v : {&x, &y, &z}) {
        // The length in front and the 0xFF behind mark where each vector ends. Without them,
        // moving a byte from the end of x to the start of y would leave the hash unchanged.
        feed64(h, v->size());
        for (uint8_t byte : *v) feed(h, byte);
        feed(h, 0xFF);
    }
    return h;
}

uint64_t mmdma_coarse_sidecar_hash(const std::vector<MmdmaLevelSidecars>& levels) {
    uint64_t h = kHashSeedA;
    feed64(h, levels.size());
    for (const auto& l : levels) {
        // The cast through uint32_t stops sign extension: -1 is fed as 0x00000000FFFFFFFF.
        feed64(h, static_cast<uint64_t>(static_cast<uint32_t>(l.width)));
        feed64(h, static_cast<uint64_t>(static_cast<uint32_t>(l.height)));
        // Each level enters as one finished hash, after its size, so levels of equal content but
        // different shape still differ.
        feed64(h, mmdma_sidecar_hash(l.indices, l.alpha, l.selectors));
    }
    return h ? h : 1;
}

}  // namespace tessel
