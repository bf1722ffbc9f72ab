/*
 * Writes a fixed set of floats and message texts to their guest addresses, one byte at a time
 * through a callback, so the same list can fill any memory that a caller can poke. The TestGuest
 * overload passes poke8 as that callback.
 */
#include "support/transition_constants.h"

#include <bit>
#include <cstring>

namespace tessel::testbed::transition_image {

void plant(const std::function<void(uint32_t, uint8_t)>& poke) {
    // The most significant byte goes first: 48.0f, bits 0x42400000, is written as 42 40 00 00.
    auto f32 = [&](uint32_t addr, float v) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (uint32_t i = 0; i < 4; ++i) poke(addr + i, static_cast<uint8_t>(bits >> (24 - 8 * i)));
    };
    auto text = [&](uint32_t addr, const char* s) {
        // The bound is <= so that the terminating zero is written too.
        for (size_t i = 0; i <= std::strlen(s); ++i) poke(addr + static_cast<uint32_t>(i), static_cast<uint8_t>(s[i]));
    };
    f32(kEdgeLT, 0.0f);
    f32(kEdgeB, 432.0f);
    f32(kEdgeR, 576.0f);
    f32(kSquareSide, 48.0f);
    f32(kMaskExtent, 32.0f);
    f32(kAngle0, kAngle0Value);
    f32(kAngleDivisor, kAngleDivisorValue);
    f32(kAngle1, kAngle1Value);
    f32(kStripFactor, 12.0f);
    f32(kReverseOffset, -576.0f);
    f32(kStripeHeight, 27.0f);
    f32(kStripePitch, 54.0f);
    f32(kCellSide, 16.0f);
    for (uint32_t i = 0; i < 8; ++i) f32(kTexturePairs + 4 * i, kTexturePairValues[i]);
    text(kMsgSetupDest, kSetupDestText);
    text(kMsgSetupSend, kSetupSendText);
    text(kMsgBeginFrame, kBeginFrameText);
    text(kMsgFrameDest, kFrameDestText);
    text(kMsgFrameSend, kFrameSendText);
    text(kMsgEndFrame, kEndFrameText);
}

void plant(TestGuest& g) {
    plant([&g](uint32_t addr, uint8_t b) { g.poke8(addr, b); });
}

}  // namespace tessel::testbed::transition_image
