// The game-image constants the full-model car code reads with G(addr),
// with plausible values of our own choosing (the real ones come with the
// game image), its message strings and the default ground block. Every
// test of the car code plants them before it runs.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::physics {

struct Constant {
    uint32_t addr;
    float value;
};

// Plants every constant, the messages and the default ground point and
// normal into g.
void plant_car_constants(TestGuest& g);
// Overrides the factors whose sign decides whether the mount, brake, tire
// and clutch springs restore: a running car needs them negative (stiffness
// = factor × mass × frequency², damping = −√(stiffness × mass × factor)),
// while plant_car_constants keeps them positive for the set-up tests.
void plant_running_car_constants(TestGuest& g);
// The planted value at addr (a test's reference reads its constants here).
float k(uint32_t addr);

// Messages the car code hands to punt.
constexpr uint32_t kMsgNoCar = 0x13ebc8u;
constexpr uint32_t kMsgNoObject = 0x13ebe7u;
constexpr uint32_t kMsgNoBar = 0x13ec06u;
constexpr uint32_t kWheelNameFormat = 0x13ebfdu;
constexpr uint32_t kMsgNoConnection = 0x1423d8u;
constexpr uint32_t kMsgBadCurve = 0x148ffcu;
constexpr uint32_t kMsgNoPowertrain = 0x14902du;
constexpr uint32_t kMsgNoAero = 0x149a8cu;
constexpr uint32_t kDefaultGroundPoint = 0x180e68u;
constexpr uint32_t kDefaultGroundNormal = 0x180e74u;

}  // namespace tessel::testbed::physics
