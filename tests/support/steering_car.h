// A synthetic car as the improved analog steering reads it: a 4,956-byte
// SimCar whose chassis, four wheel objects, four tire objects, steering
// object and simulation world sit in one guest block, with the fields the
// steering reads planted (velocity, step times, lock scale and ratios,
// wheel steer angles, tire values and the tires' back pointers).
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed {

struct SteeringCarSpec {
    float vx = 0.0f, vz = 20.0f;  // chassis velocity: speed is their hypotenuse
    float step_time = 1.0f / 60.0f;
    int32_t substeps = 0;  // 0: the world's sub-step count does not apply
    float substep_time = 0.0f;
    float lock = 0.6f;
    float ratio[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float steer_angle[4] = {0, 0, 0, 0};
    float tire_c2 = 1.0f, tire_c3 = 0.5f, tire_c4 = -1.0f;  // +564, +568, +572
};

struct SteeringCar {
    uint32_t car, chassis, steering, world;
    uint32_t wheel[4], tire[4];
    // Two three-float vectors for an observation (r28, r27).
    uint32_t velocity, rotation;
};

// Lays the car out from base upwards (about 16 KB).
SteeringCar make_steering_car(TestGuest& g, uint32_t base, const SteeringCarSpec& spec);

}  // namespace tessel::testbed
