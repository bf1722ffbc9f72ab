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

// The shadow pod's data as the whole game's image holds it, planted over
// the table above: the shadow texture's size (128 x 256 texels, its
// texture-coordinate scales) in place of the attribute floats, the three
// colour words of a dark shadow in place of the markers, the pod's
// material words (the fourth colour word its translucency), an identity
// pod matrix (the corners are already in world space), an empty light
// list, and one textured quad: the strip over the four corners in the
// order the shadow code writes them, each with its corner of the texture.
constexpr uint32_t kShadowMaterial = 0x177c10u, kShadowMatrix = 0x177c3cu, kShadowLights = 0x177c6cu,
                   kShadowStream = 0x177c70u, kShadowCoords = 0x177c84u;
constexpr float kShadowTextureWidth = 128.0f, kShadowTextureHeight = 256.0f;
constexpr float kShadowColour[3] = {0.05f, 0.05f, 0.05f};
constexpr float kShadowTranslucency = 0.5f;
void plant_race_shadow_pod(TestGuest& g);

}  // namespace tessel::testbed::camera_fx_image
