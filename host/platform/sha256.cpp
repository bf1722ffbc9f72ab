/*
 * Computes SHA-256 digests incrementally. Callers run m2_sha256_init, any number of
 * m2_sha256_update calls and then m2_sha256_final; m2_sha256_file does this for a whole file.
 * Update and final both derive the fill of the context's block from length modulo 64, so length
 * and block must change together.
 */
#include "host/platform/sha256.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/platform/utf8_path.h"

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31, since a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

constexpr std::size_t kFileChunk = 32768;

}  // namespace

extern "C" {

void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    // Extends the 16 big-endian message words to 64, each built from words already computed.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + S1 + ch + kRound[i] + w[i];
        uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        h = g; g = f; f = e; e = d + t1;
        d = c; c = b; b = a; a = t1 + t2;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

void m2_sha256_init(Sha256Context* ctx) {
    std::memcpy(ctx->state, kInitial, sizeof kInitial);
    ctx->length = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
}

void m2_sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t size) {
    if (!data || size == 0) return;
    // If 100 bytes are followed by 50, 36 are already buffered: 28 complete the block, it is
    // compressed, and the last 22 are kept for later.
    std::size_t used = static_cast<std::size_t>(ctx->length % 64);
    ctx->length += size;
    if (used) {
        std::size_t take = 64 - used;
        if (take > size) take = static_cast<std::size_t>(size);
        std::memcpy(ctx->block + used, data, take);
        data += take;
        size -= take;
        if (used + take < 64) return;
        sha256_transform(ctx->state, ctx->block);
    }
    // Whole blocks are compressed straight from the caller's data without passing through the
    // buffer.
    while (size >= 64) {
        sha256_transform(ctx->state, data);
        data += 64;
        size -= 64;
    }
    if (size) std::memcpy(ctx->block, data, static_cast<std::size_t>(size));
}

void m2_sha256_final(Sha256Context* ctx, uint8_t digest[32]) {
    // Taken before padding, because the length field counts message bits only.
    const uint64_t bits = ctx->length * 8;
    std::size_t used = static_cast<std::size_t>(ctx->length % 64);
    ctx->block[used++] = 0x80;
    // The last 8 bytes hold the length, so a tail that leaves no room needs an extra block. A
    // 60-byte tail becomes 61 with the marker and spills over, while 55 becomes 56 and just fits.
    if (used > 56) {
        std::memset(ctx->block + used, 0, 64 - used);
        sha256_transform(ctx->state, ctx->block);
        used = 0;
    }
    std::memset(ctx->block + used, 0, 56 - used);
    // Big-endian bit count: a 3-byte message stores 24 in the last byte.
    for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha256_transform(ctx->state, ctx->block);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
    }
}

int m2_sha256_file(const char* utf8_path, uint8_t digest[32], uint64_t* byte_count) {
    if (!digest) return -1;
    std::FILE* f = m2_fopen_utf8(utf8_path, "rb");
    if (!f) return -1;
    Sha256Context ctx;
    m2_sha256_init(&ctx);
    // The chunk is 512 whole blocks, so full reads leave nothing to buffer.
    std::vector<uint8_t> chunk(kFileChunk);
    uint64_t total = 0;
    for (;;) {
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        if (n == 0) break;
        m2_sha256_update(&ctx, chunk.data(), n);
        total += n;
    }
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must be
    // asked before the file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return -1;
    m2_sha256_final(&ctx, digest);
    if (byte_count) *byte_count = total;
    return 0;
}

}  // extern "C"
