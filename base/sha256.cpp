/*
 * Hashes memory or a whole file by passing the bytes to nettle through one context: init, then
 * updates, then final. The file routine runs that same sequence over reads of 32 KiB, so its
 * memory use does not grow with the file.
 */
#include "base/sha256.h"

#include <cstddef>
#include <cstdio>
#include <vector>

#include "base/utf8_path.h"

namespace {

constexpr std::size_t kFileChunk = 32768;

}  // namespace

extern "C" {

void m2_sha256_init(Sha256Context* ctx) { sha256_init(&ctx->state); }

void m2_sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t size) {
    if (!data || size == 0) return;
    // In pieces a size_t holds, whatever its width.
    while (size > 0) {
        const std::size_t n = size > (uint64_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(size);
        sha256_update(&ctx->state, n, data);
        data += n;
        size -= n;
    }
}

void m2_sha256_final(Sha256Context* ctx, uint8_t digest[32]) { sha256_digest(&ctx->state, SHA256_DIGEST_SIZE, digest); }

int m2_sha256_file(const char* utf8_path, uint8_t digest[32], uint64_t* byte_count) {
    if (!digest) return -1;
    std::FILE* f = m2_fopen_utf8(utf8_path, "rb");
    if (!f) return -1;
    Sha256Context ctx;
    m2_sha256_init(&ctx);
    std::vector<uint8_t> chunk(kFileChunk);
    uint64_t total = 0;
    for (;;) {
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
        if (n == 0) break;
        m2_sha256_update(&ctx, chunk.data(), n);
        total += n;
    }
    // fread returns 0 at the end of the file and on an error alike, so the stream's error flag
    // decides, and it has to be read before fclose. Both outputs are written only after this
    // check.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return -1;
    m2_sha256_final(&ctx, digest);
    if (byte_count) *byte_count = total;
    return 0;
}

}  // extern "C"
