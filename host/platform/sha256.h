// SHA-256 (FIPS 180-4) over memory blocks and whole files.
#pragma once

#include <cstdint>

extern "C" {

struct Sha256Context {
    uint32_t state[8];   // intermediate hash value
    uint64_t length;     // message bytes absorbed so far
    uint8_t block[64];   // unprocessed tail (length % 64 bytes valid)
};

void m2_sha256_init(Sha256Context* ctx);
void m2_sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t size);
void m2_sha256_final(Sha256Context* ctx, uint8_t digest[32]);
// Compression of one 64-byte block into state.
void sha256_transform(uint32_t state[8], const uint8_t block[64]);

// Hashes a whole file named by a UTF-8 path. 0 on success (digest and, when
// non-null, the byte count written); -1 when the file cannot be opened or a
// read fails (outputs untouched). Prints nothing.
int m2_sha256_file(const char* utf8_path, uint8_t digest[32], uint64_t* byte_count);

}  // extern "C"
