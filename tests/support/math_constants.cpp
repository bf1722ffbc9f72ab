#include "support/math_constants.h"

namespace tessel::testbed::math_image {

void plant(TestGuest& g) {
    g.poke_f32(kNewtonK0, 3.0f);
    g.poke_f32(kNewtonZero, 0.0f);
    g.poke_f32(kNewtonK8, 0.5f);
    g.poke_f32(kNewtonK12, 1.0f);
    for (uint32_t i = 0; i < 11; ++i) g.poke_f32(kSineTable + 4 * i, kSineTableValues[i]);
}

}  // namespace tessel::testbed::math_image
