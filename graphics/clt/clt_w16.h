// Packed 16-bit W depth: a 2-bit exponent class (bits 14-15) over a 14-bit
// mantissa; value = m * 2^-(14 + 3e).
#pragma once

#include <cstdint>

namespace tessel::clt_w16_packed_probe {

bool enabled();  // M2_CLT_DEPTH_W16_PACKED, read on every call
uint32_t encode(float w, uint32_t exponent_class);
float decode(uint16_t packed);
int compare(uint16_t a, uint16_t b);

}  // namespace tessel::clt_w16_packed_probe
