#include "support/camera_fx_constants.h"

#include <bit>
#include <cstring>

#include "support/scene_models.h"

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

void plant_race_shadow_pod(TestGuest& g) {
    g.poke_f32(kAttributeA, kShadowTextureWidth);
    g.poke_f32(kAttributeB, kShadowTextureHeight);
    for (uint32_t i = 0; i < 3; ++i) g.poke_f32(kVertexTail + 4 * i, kShadowColour[i]);
    // Ambient, fourth colour word, the normalised word 7 and the rest as a
    // pre-lit pod's material keeps them.
    const float material[11] = {0.25f, 0.25f, 0.25f, kShadowTranslucency, 1, 1, 1, 0.5f, 1, 1, 1};
    for (uint32_t i = 0; i < 11; ++i) g.poke_f32(kShadowMaterial + 4 * i, material[i]);
    for (uint32_t i = 0; i < 12; ++i) g.poke_f32(kShadowMatrix + 4 * i, i % 4 == 0 ? 1.0f : 0.0f);  // R00, R11, R22
    g.poke32(kShadowLights, 0);  // the list's end: no light
    for (uint32_t i = 0; i < 7; ++i) g.poke16(kShadowStream + 2 * i, scene_models::kQuadStrip[i]);
    // Corners (min x, max z), (max x, max z), (min x, min z), (max x, min z)
    // of the car's box take the texture's corners (0, 1), (1, 1), (0, 0),
    // (1, 0).
    const float uv[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        g.poke_f32(kShadowCoords + 8 * i, uv[i][0]);
        g.poke_f32(kShadowCoords + 8 * i + 4, uv[i][1]);
    }
}

}  // namespace tessel::testbed::camera_fx_image
