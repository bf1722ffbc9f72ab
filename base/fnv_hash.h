// FNV-1a, the one hash family of tessel's checksums, cache keys and trace
// digests. The 32-bit form uses the usual offset basis; the 64-bit form uses
// this system's own basis (also the hash of empty input in the texture keys),
// so every 64-bit key stays comparable with the ones already written to disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

constexpr uint32_t kFnv32Basis = 0x811C9DC5u;
constexpr uint32_t kFnv32Prime = 0x01000193u;
constexpr uint64_t kFnv64Basis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnv64Prime = 0x100000001B3ull;

// One step: folds one value (a byte, or a whole word where a caller hashes
// words) into the running hash.
constexpr uint32_t fnv1a32_mix(uint32_t hash, uint32_t value) { return (hash ^ value) * kFnv32Prime; }
constexpr uint64_t fnv1a64_mix(uint64_t hash, uint64_t value) { return (hash ^ value) * kFnv64Prime; }

// Byte-wise hashes of count bytes; count 0 gives the basis (bytes may then be null).
inline uint32_t fnv1a32(const void* bytes, size_t count, uint32_t hash = kFnv32Basis) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) hash = fnv1a32_mix(hash, p[i]);
    return hash;
}

inline uint64_t fnv1a64(const void* bytes, size_t count, uint64_t hash = kFnv64Basis) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) hash = fnv1a64_mix(hash, p[i]);
    return hash;
}

}  // namespace tessel
