// The CarModel record (120 bytes) and the car-model data it is built from.
#pragma once

#include "game/scene/scene.h"

namespace tessel::game::scene {

constexpr uint32_t kCarSize = 120;
namespace car {
constexpr uint32_t kTypeCar = 2, kTypeGhostCar = 6;
constexpr uint32_t kBody = 16, kAltBody = 20, kNullClone = 28;
constexpr uint32_t kWheels = 32;      // four wheel groups
constexpr uint32_t kWheelPlace = 48;  // four matrices placing the wheels on the body
constexpr uint32_t kWheelAngle = 64;
constexpr uint32_t kWheelTexA = 72, kWheelTexB = 76, kWheelTexBound = 80;
constexpr uint32_t kModelRow = 84;
constexpr uint32_t kBodySwitchLevel = 88;  // f32
constexpr uint32_t kSkid = 92;             // four skid-mark words
constexpr uint32_t kShadow = 108;
constexpr uint32_t kVisual = 112;          // the Racer's visual-state block
constexpr uint32_t kDrawFlags = 116;
// draw_flags bits.
constexpr uint32_t kNoWheels = 1, kNotDrawn = 4, kBodySwitched = 8;
// The visual-state block: body-pod swap levels at +0..+16, wheel spark levels at +32..+44.
constexpr uint32_t kSwapLevels = 0, kSparkLevels = 32;
}  // namespace car

// The car-model data of the race art: the body table (body groups at
// row x 24 + variant x 4, alternates 96 bytes on) and the wheel table (the
// wheel group, then six wheel texture sets).
constexpr uint32_t kCarBodyTable = 0x187618u, kCarWheelTable = 0x18761cu;
constexpr uint32_t kCarRowSize = 24;
// Row `row` of the body table's first block (the word +4 and +8 of a row
// are non-zero when the body has variants 1 and 2).
inline uint32_t car_body_row(PPCContext* ctx, uint32_t row) { return rd32(ctx, kCarBodyTable) + kCarRowSize * row; }
using racing::kPlayerCarModel, racing::kOpponentCarModels;
constexpr uint32_t kShowroomGroupC = 0x187628u;  // g_showroom_group_c

}  // namespace tessel::game::scene
