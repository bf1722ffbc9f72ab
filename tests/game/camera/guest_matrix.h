// Placement matrices in guest memory for the camera and effect tests: nine
// rotation floats (rows at +0, +12, +24), then the position.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace cameratest {

inline void plant_identity(tessel::testbed::TestGuest& g, uint32_t m) {
    for (uint32_t k = 0; k < 12; ++k) g.poke_f32(m + 4 * k, k % 4 == 0 && k < 9 ? 1.0f : 0.0f);
}

}  // namespace cameratest
