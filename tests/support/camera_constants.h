// The camera module's image constants in a synthetic game image, with
// values that make its geometry the textbook one: z = 0, the quadratic's
// factors 2, 4, 1/2 and 1 (also the outline bias: an outline length P
// reads P - 1 corner words), a closeness threshold of 25 (squared), the
// random scale 1/65536, and the echo's off 0 and full 1.
#pragma once

#include "support/guest_testbed.h"

namespace tessel::testbed::camera_image {

constexpr uint32_t kZ = 0x109540u, kNoBest = 0x109544u, kCloseEnough = 0x109548u;
constexpr uint32_t kK1 = 0x10954cu, kK2 = 0x109550u, kK3 = 0x109554u, kK4 = 0x109558u;
constexpr uint32_t kRandScale = 0x10955cu, kLengthBias = 0x109560u;
constexpr uint32_t kEchoE = 0x112848u, kEchoOff = 0x11284cu, kEchoFull = 0x112850u;
constexpr uint32_t kEchoOtherKind = 0x11aa78u, kLoopScale = 0x11aa8cu;
constexpr float kCloseEnoughValue = 25.0f;

void plant(TestGuest& g);

}  // namespace tessel::testbed::camera_image
