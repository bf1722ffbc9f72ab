// Content hashes of snapshot ranges, decoded images, palettes and decode
// sidecars. All are FNV-1a based and stable across runs: the RGBA hash of an
// upload also keys texture replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/fnv_hash.h"

namespace tessel {

constexpr uint64_t kHashSeedA = kFnv64Basis;  // also the hash of empty input
constexpr uint64_t kHashSeedB = 0x8a5276090cd77f96ull;
constexpr uint64_t kHashPrime = kFnv64Prime;
constexpr uint64_t kHashGolden = 0x9e3779b97f4a7c15ull;

// Two FNV-1a lanes over aligned 8-byte words, combined; never 0 for non-empty
// input, kHashSeedA for empty input.
uint64_t snapshot_content_hash(const void* bytes, uint64_t count);

uint64_t blob_hash_bytes(const void* bytes, size_t count);
uint64_t mmdma_blob_hash(const std::vector<uint8_t>& blob);
uint64_t rgba_content_hash(const std::vector<uint32_t>& rgba);
uint64_t pip_palette_hash(const std::vector<uint32_t>& palette);
uint64_t mmdma_sidecar_hash(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                            const std::vector<uint8_t>& z);

// One lower level's sidecars of a level-of-detail chain.
struct MmdmaLevelSidecars {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> selectors;
};
uint64_t mmdma_coarse_sidecar_hash(const std::vector<MmdmaLevelSidecars>& levels);

}  // namespace tessel
