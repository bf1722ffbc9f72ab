#include "support/camera_fx_constants.h"

#include <bit>
#include <cstring>

namespace tessel::testbed::camera_fx_image {

void plant(const std::function<void(uint32_t, uint8_t)>& poke) {
    auto word = [&](uint32_t addr, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i) poke(addr + i, static_cast<uint8_t>(v >> (24 - 8 * i)));
    };
    auto f32 = [&](uint32_t addr, float v) { word(addr, std::bit_cast<uint32_t>(v)); };
    f32(kClipMin, kClipMinValue);
    f32(kClipBottom, kClipBottomValue);
    f32(kClipRight, kClipRightValue);
    f32(kAttributeA, kAttributeAValue);
    f32(kAttributeB, kAttributeBValue);
    f32(kLift, kLiftValue);
    f32(kRef, kRefValue);
    f32(kSlope, kSlopeValue);
    f32(kFallbackHeight, kFallbackHeightValue);
    const float scales[5] = {0.0f, 1.0f, 0.5f, 1.0f / 3.0f, 0.25f};
    for (uint32_t i = 0; i < 5; ++i) f32(kCountScale + 4 * i, scales[i]);
    for (uint32_t i = 0; i < 3; ++i) word(kVertexTail + 4 * i, kVertexTailWords[i]);
    f32(kHeadlightSplit, 2147483648.0f);
    const char* format = "len %d rep %d tag %d\n";
    for (size_t i = 0; i <= std::strlen(format); ++i)
        poke(kPacketFormat + static_cast<uint32_t>(i), static_cast<uint8_t>(format[i]));
}

void plant(TestGuest& g) {
    plant([&g](uint32_t addr, uint8_t b) { g.poke8(addr, b); });
}

}  // namespace tessel::testbed::camera_fx_image
