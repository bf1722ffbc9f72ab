/*
 * Packs a depth into a 2-bit class and a 14-bit mantissa, unpacks it, and orders packed values
 * without floats. The caller picks the class; encode truncates and saturates the mantissa.
 */
#include "graphics/clt/clt_w16.h"

#include <cmath>

#include "base/env_switch.h"

namespace tessel::clt_w16_packed_probe {

bool enabled() { return env::flag("M2_CLT_DEPTH_W16_PACKED"); }

uint32_t encode(float w, uint32_t exponent_class) {
    if (!std::isfinite(w) || w <= 0.0f || exponent_class > 3) return 0;
    double x = std::ldexp(static_cast<double>(w), static_cast<int>(3 * exponent_class + 14));
    if (x < 0) x = 0;
    if (x > 16383.0) x = 16383.0;
    uint32_t m = static_cast<uint32_t>(std::floor(x));
    return (exponent_class << 14) | m;
}

float decode(uint16_t packed) {
    uint32_t m = packed & 0x3FFFu;
    if (m == 0) return 0.0f;
    uint32_t e = packed >> 14;
    float v = static_cast<float>(m) * 6.103515625e-05f;
    return std::ldexp(v, -static_cast<int>(3 * e));
}

// Scales the mantissa to units of 2^-23, so classes compare directly: 0x0001 and 0x4008 both give
// 512.
static uint32_t key(uint16_t p) { return static_cast<uint32_t>(p & 0x3FFFu) << (9 - 3 * (p >> 14)); }

int compare(uint16_t a, uint16_t b) {
    uint32_t ka = key(a), kb = key(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace tessel::clt_w16_packed_probe
