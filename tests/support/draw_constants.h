// Synthetic image constants of the 3D draw library (the M_ routines): the
// float pool after M_End that M_Init copies into the MercContext, the byte
// table, the no-memory message, the pool words of the matrix routines, and
// the math kernels' constants Matrix_LookAt reaches through its calls.
// Every test that runs the draw library plants them with plant().
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::draw_constants {

// The pool at guest 0x15f838..0x15f870, copied into MercContext +32..+88.
constexpr uint32_t kPoolAddr = 0x15f838u;
constexpr uint32_t kPoolWords = 15;
extern const float kPool[kPoolWords];
// Convenience names of the pool words by their context offset.
constexpr float kSpecFloor = 0.0009765625f;  // +32
constexpr float kClipLow = 0.0f;             // +36 (L)
constexpr float kColourCeiling = 255.0f;     // +52

constexpr uint32_t kByteTableAddr = 0x181030u;  // 32 halfwords
constexpr uint32_t kNoMemoryAddr = 0x15f874u;
constexpr const char* kNoMemoryText = "M_Init: out of memory\n";
// Matrix_LookAt's bias of the horizontal length and Matrix_Perspective's
// fill, window divisor and viewport weight.
constexpr uint32_t kLookAtBiasAddr = 0x16050cu, kPerspFillAddr = 0x16080cu, kPerspDivisorAddr = 0x160810u,
                   kPerspWeightAddr = 0x160814u;
constexpr float kLookAtBias = 1e-6f, kPerspFill = 0.0f, kPerspDivisor = 2.0f, kPerspWeight = 0.5f;

// The set-up routines' literals: the comparands of +1528 of the four
// routines with an offset pair, and the stride conversion's bias (2^31) of
// the seven translucent ones.
constexpr uint32_t kDepthLiteralAddrs[4] = {0x100190u, 0x100328u, 0x1011c4u, 0x10135cu};
constexpr uint32_t kBiasLiteralAddrs[7] = {0x101d50u, 0x102038u, 0x102324u, 0x102610u,
                                           0x1028fcu, 0x102e34u, 0x10311cu};
constexpr float kDepthLiteral = kColourCeiling;  // equal to +1528 as M_Init leaves it
constexpr float kStrideBias = 2147483648.0f;
// The fog texture image the translucent fog sequence loads.
constexpr uint32_t kFogTextureAddr = 0x181070u;

// Plants every constant above, and the sine table and square-root pool
// words of the math kernels (0x180fb8.., 0x14ad00..0x14ad0c).
void plant(TestGuest& g);

}  // namespace tessel::testbed::draw_constants
