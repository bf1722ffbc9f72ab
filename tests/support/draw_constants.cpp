#include "support/draw_constants.h"

namespace tessel::testbed::draw_constants {

const float kPool[kPoolWords] = {
    kSpecFloor,  // +32 specular floor, bias of squared lengths
    kClipLow,    // +36 L
    1.0f,        // +40
    0.5f,        // +44 Newton factor, seam threshold
    3.0f,        // +48
    kColourCeiling,  // +52 colour ceiling, exponent numerator, seam period; initial +1528
    1.5f,        // +56 reciprocal step constant, reflection factor
    0.5f,        // +60 reciprocal-square-root step
    2.0f,        // +64
    128.0f,      // +68 specular-colour scale
    12582912.0f, // +72 snap constant (1.5 x 2^23)
    0.25f,       // +76 environment coefficients
    0.5f,        // +80
    -0.125f,     // +84
    1.0f,        // +88
};

void plant(TestGuest& g) {
    for (uint32_t i = 0; i < kPoolWords; ++i) g.poke_f32(kPoolAddr + 4 * i, kPool[i]);
    for (uint32_t i = 0; i < 32; ++i) g.poke16(kByteTableAddr + 2 * i, static_cast<uint16_t>(0xa500 + 7 * i));
    g.poke_string(kNoMemoryAddr, kNoMemoryText);
    g.poke_f32(kLookAtBiasAddr, kLookAtBias);
    g.poke_f32(kPerspFillAddr, kPerspFill);
    g.poke_f32(kPerspDivisorAddr, kPerspDivisor);
    g.poke_f32(kPerspWeightAddr, kPerspWeight);
    for (uint32_t a : kDepthLiteralAddrs) g.poke_f32(a, kDepthLiteral);
    for (uint32_t a : kBiasLiteralAddrs) g.poke_f32(a, kStrideBias);
    // Sine and cosine polynomial table, and the square-root kernels' pool.
    const float table[11] = {0.63661975f, 0.5f, 1.5707964f, 2.4e-5f, -1.38e-3f, 4.16e-2f, -0.5f, 1.0f,
                             -1.95e-4f,   8.33e-3f, -0.16666667f};
    for (uint32_t i = 0; i < 11; ++i) g.poke_f32(0x180fb8 + 4 * i, table[i]);
    g.poke_f32(0x14ad00, 3.0f);
    g.poke_f32(0x14ad04, 0.0f);
    g.poke_f32(0x14ad08, 0.5f);
    g.poke_f32(0x14ad0c, 1.0f);
}

}  // namespace tessel::testbed::draw_constants
