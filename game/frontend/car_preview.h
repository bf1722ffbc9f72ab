// The configured car's preview: the five part slots (body, engine, tires,
// gearbox, wing) with their read buffers and bound models, the front end's
// model-system record and draw-context words, and the preview's camera
// and projection.
#pragma once

#include <cstdint>

#include "game/frontend/ui_art.h"
#include "game/scene/scene.h"

namespace tessel::game::ui {

constexpr uint32_t kPartSlots = 5;

// Per slot, 5 words each.
constexpr uint32_t kPartLoaded = 0x187998u;        // g_preview_part_loaded: raw value held, -1 = none
constexpr uint32_t kPartImages = 0x1879b0u;        // g_preview_part_images: MemImage with its buffer
constexpr uint32_t kPartGroups = 0x180bacu;        // g_preview_part_groups (also g_ui_car_models)
constexpr uint32_t kPartSprites = 0x180bc0u;       // g_preview_part_sprites (also g_ui_car_details)
constexpr uint32_t kPartSpriteCounts = 0x180bd4u;  // g_preview_part_sprite_counts (also g_ui_car_detail_counts)
constexpr uint32_t kPartNone = 0xffffffffu;

// The front end's model-system record (g_preview_ms_globals): +4 its list
// word, +28 the shared MercContext; the race's record holds it at +28 too.
constexpr uint32_t kPreviewMsGlobals = 0x1878d0u;
using scene::kMercWord;  // g_ms_globals + 28
constexpr uint32_t kMsList = 4, kMsMerc = 28;

constexpr uint32_t kPreviewCamera = 0x1879c8u;      // g_preview_camera (also g_ui_camera): 12 f32
constexpr uint32_t kPreviewProjection = 0x187968u;  // g_preview_projection (also g_ui_projection)
constexpr uint32_t kCameraEye = 36;                 // +36, +40, +44

// Image constants of the draw context (words 0x13abfc .. 0x13ac10); the
// lit level's word is also the car set-up view's right window edge.
constexpr uint32_t kMercViewVolume = 0x13abfcu, kMercViewWidth = 0x13ac04u, kMercViewHeight = 0x13ac08u,
                   kMercLight = 0x13ac0cu, kMercLitLevel = 0x13ac10u;

// The 3x3 single-precision orientation of a model: word +16 of its group.
constexpr uint32_t kGroupMatrix = 16;
// The record whose floats +12, +16, +20 size the model: word +8 of its group.
constexpr uint32_t kGroupBounds = 8;

}  // namespace tessel::game::ui
