// The image data of the camera module's drawing helpers in a synthetic game
// image: the 2D clipper's screen rectangle (0..576 by 0..432), the shadow
// texture's attribute floats, a lift of 1/2, the reference value 0 (so an
// unloaded tire's load and the start of the sums are 0), a slope numerator
// of 1 (the shadow corners lie on the tires' plane), a fallback height of
// -7, the tire-count scales 1/n, the shadow pod's image words, the
// headlight conversion split 2^31 and the packet buffers' print format.
#pragma once

#include <functional>

#include "support/guest_testbed.h"

namespace tessel::testbed::camera_fx_image {

constexpr uint32_t kClipMin = 0x10dd94u, kClipBottom = 0x10dd98u, kClipRight = 0x10dd9cu;
constexpr float kClipMinValue = 0.0f, kClipBottomValue = 432.0f, kClipRightValue = 576.0f;

constexpr uint32_t kAttributeA = 0x10d408u, kAttributeB = 0x10d40cu, kLift = 0x10d410u, kRef = 0x10d414u,
                   kSlope = 0x10d418u, kFallbackHeight = 0x10d41cu, kCountScale = 0x177bf0u;
constexpr float kAttributeAValue = 1.5f, kAttributeBValue = 2.5f, kLiftValue = 0.5f, kRefValue = 0.0f,
                kSlopeValue = 1.0f, kFallbackHeightValue = -7.0f;
constexpr uint32_t kVertexTail = 0x177c04u;  // 12 bytes copied into every shadow vertex
constexpr uint32_t kVertexTailWords[3] = {0x11223344u, 0x55667788u, 0x99aabbccu};

constexpr uint32_t kHeadlightSplit = 0x11d2e0u;  // 2^31
constexpr uint32_t kPacketFormat = 0x107964u;     // "len %d rep %d tag %d\n"

void plant(TestGuest& g);
// The same bytes through poke(address, byte), for a synthetic image.
void plant(const std::function<void(uint32_t, uint8_t)>& poke);

}  // namespace tessel::testbed::camera_fx_image
