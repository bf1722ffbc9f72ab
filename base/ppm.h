// The binary PPM ("P6") writer every image dump shares.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tessel {

// Writes `pixels` (width x height RGBA words, red in the low byte) as a
// binary PPM to an open stream; false when a write fails (errno tells why).
bool write_ppm_stream(std::FILE* f, const uint32_t* pixels, int width, int height);

}  // namespace tessel
