/*
 * Pokes the camera floats into guest memory; plant them before running code that reads them.
 */
#include "support/camera_constants.h"

namespace tessel::testbed::camera_image {

void plant(TestGuest& g) {
    g.poke_f32(kZ, 0.0f);
    g.poke_f32(kNoBest, -1.0f);
    g.poke_f32(kCloseEnough, kCloseEnoughValue);
    g.poke_f32(kK1, 2.0f);
    g.poke_f32(kK2, 4.0f);
    g.poke_f32(kK3, 0.5f);
    g.poke_f32(kK4, 1.0f);
    // Scales a 16-bit value into [0, 1): 32768 gives 0.5.
    g.poke_f32(kRandScale, 1.0f / 65536.0f);
    g.poke_f32(kLengthBias, 1e-6f);
    g.poke_f32(kEchoE, 0.0f);
    g.poke_f32(kEchoOff, 0.0f);
    g.poke_f32(kEchoFull, 1.0f);
    g.poke_f32(kEchoOtherKind, 0.0f);
    g.poke_f32(kLoopScale, 0.5f);
}

}  // namespace tessel::testbed::camera_image
