// The race camera's synthetic data: the view tables (each view's eye and
// target point), the car-relative points, the yaw template and the second
// view's pose on the car, the module's race constants, the start
// positions and the default region lists with their entry lengths. The
// race camera's tests plant them; so can any race that runs the camera.
#pragma once

#include <array>
#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::camera_regions {

constexpr uint32_t kEntryLengths = 0x1777b0, kDefaultLists = 0x17779c, kDefaultRegions = 0x17775c;
// View tables: the eye's and the target's point by view.
constexpr std::array<uint32_t, 8> kEyes{1, 4, 6, 5, 8, 0, 9, 10}, kTargets{2, 3, 2, 3, 2, 7, 2, 2};
constexpr float kRaise = 1.0f, kStartY = 0.5f, kMaxFollow0 = 12.0f, kHeight0 = 2.0f;

// Plants all of the above; the six start positions at (start_x, 0,
// start_z).
void plant_race_camera_data(TestGuest& g, float start_x, float start_z = 0.0f);

}  // namespace tessel::testbed::camera_regions
