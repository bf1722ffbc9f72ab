// SHA-256 over memory blocks and whole files, computed by nettle.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>

extern "C" {

struct Sha256Context {
    struct sha256_ctx state;
};

void m2_sha256_init(Sha256Context* ctx);
void m2_sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t size);
// Writes the digest of everything absorbed; the context starts over.
void m2_sha256_final(Sha256Context* ctx, uint8_t digest[32]);

// Hashes a whole file named by a UTF-8 path. 0 on success (digest and, when
// non-null, the byte count written); -1 when the file cannot be opened or a
// read fails (outputs untouched). Prints nothing.
int m2_sha256_file(const char* utf8_path, uint8_t digest[32], uint64_t* byte_count);

}  // extern "C"
