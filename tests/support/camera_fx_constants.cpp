#include "support/camera_fx_constants.h"

namespace tessel::testbed::camera_fx_image {

void plant(TestGuest& g) {
    g.poke_f32(kClipMin, kClipMinValue);
    g.poke_f32(kClipBottom, kClipBottomValue);
    g.poke_f32(kClipRight, kClipRightValue);
    g.poke_f32(kAttributeA, kAttributeAValue);
    g.poke_f32(kAttributeB, kAttributeBValue);
    g.poke_f32(kLift, kLiftValue);
    g.poke_f32(kRef, kRefValue);
    g.poke_f32(kSlope, kSlopeValue);
    g.poke_f32(kFallbackHeight, kFallbackHeightValue);
    const float scales[5] = {0.0f, 1.0f, 0.5f, 1.0f / 3.0f, 0.25f};
    for (uint32_t i = 0; i < 5; ++i) g.poke_f32(kCountScale + 4 * i, scales[i]);
    for (uint32_t i = 0; i < 3; ++i) g.poke32(kVertexTail + 4 * i, kVertexTailWords[i]);
    g.poke_f32(kHeadlightSplit, 2147483648.0f);
    g.poke_string(kPacketFormat, "len %d rep %d tag %d\n");
}

}  // namespace tessel::testbed::camera_fx_image
