#include "support/math_constants.h"

#include <initializer_list>

namespace tessel::testbed::math_image {

void plant(TestGuest& g) {
    g.poke_f32(kNewtonK0, 3.0f);
    g.poke_f32(kNewtonZero, 0.0f);
    g.poke_f32(kNewtonK8, 0.5f);
    g.poke_f32(kNewtonK12, 1.0f);
    for (uint32_t i = 0; i < 11; ++i) g.poke_f32(kSineTable + 4 * i, kSineTableValues[i]);
}

void plant_library(TestGuest& g) {
    auto floats = [&g](uint32_t a, std::initializer_list<float> values) {
        for (float v : values) {
            g.poke_f32(a, v);
            a += 4;
        }
    };
    // atanf: thresholds tan(pi/8) and tan(3pi/8), one, the small-z limit,
    // its polynomial, then +-pi/4 and +-pi/2.
    floats(0x172644u, {8.05374449538e-2f, -1.38776856032e-1f, 1.99777106478e-1f, -3.33329491539e-1f, 1.0f, 0.0f,
                       0.41421356f, 2.4142137f, 1.0f, 1e-8f, 0.78539816f, -0.78539816f, 1.5707964f, -1.5707964f});
    floats(0x172508u, {0.0f, -1.5707964f, 1.5707964f, 3.1415927f});  // atan2f
    // asinf: C and D (the form used), A and B (unused: S1 = S3), then S0..S6.
    floats(0x1723b4u, {0.07486447f, -0.77823315f, 1.0f, 0.15734778f, -0.94489982f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                       0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1e-4f, 1.0f, 1.0f, 2.0f, 1.5707964f});
    g.poke_string(0x172404u, "asinf: domain %g\n");
    g.poke_f32(0x172430u, 1.5707964f);
    // tanf: N0, N1, D0..D2, then its thresholds and factors.
    floats(0x172ed0u, {-0.1f, 1.0f, 0.01f, -0.4f, 1.0f, 0.0f, 0.7853982f, 0.4f, 1.2732395f, 0.63661975f, 100.0f,
                       8388608.0f, 0.5f, 1.0f, 0.25f, 1.5707964f, 1e-4f, 1e-30f, 50.0f});
}

}  // namespace tessel::testbed::math_image
