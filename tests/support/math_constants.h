// The image constants of the game's math kernels (square roots, reciprocal
// square roots, sine and cosine), so that code calling the real kernels
// gets true results from a synthetic image: the Newton-step constants at
// 0x14ad00 and the sine/cosine polynomial table at 0x180fb8.
#pragma once

#include <functional>

#include "support/guest_testbed.h"

namespace tessel::testbed::math_image {

constexpr uint32_t kNewtonK0 = 0x14ad00u, kNewtonZero = 0x14ad04u, kNewtonK8 = 0x14ad08u, kNewtonK12 = 0x14ad0cu;
constexpr uint32_t kSineTable = 0x180fb8u;
// 2/pi, the rounding constant 1.5 x 2^23 (adding it rounds to a whole
// quadrant), pi/2, then the cosine and sine polynomials.
constexpr float kSineTableValues[11] = {0.63661975f, 12582912.0f, 1.5707964f, 2.4e-5f,   -1.38e-3f,   4.16e-2f,
                                        -0.5f,       1.0f,        -1.95e-4f,  8.33e-3f,  -0.16666667f};

void plant(TestGuest& g);
// The same bytes through poke(address, byte), for a synthetic image.
void plant(const std::function<void(uint32_t, uint8_t)>& poke);

// The constants of the math library's atanf, atan2f, asinf and tanf, so
// that code calling them gets plausible results: atanf's reduction and
// polynomial, atan2f's quadrant angles, tanf's reduction and rational form,
// and for asinf one rational form in x² over the whole domain (a [2/2]
// Padé form of asin(x)/x: exact near 0, about 0.17 short at ±1) with every
// |x| above 1 a domain error.
// Also plants powf's constants (plant_power).
void plant_library(TestGuest& g);

// The constants of the math library's powf, frexpf, ldexpf and reducef
// (the table-driven method): A1(k) = 2^(-(k-1)/16) and the low parts of
// its odd entries, the natural-log series P0, P1 and the series Q0..Q4 of
// 2^w - 1, the limits and the overflow value kPowOverflow, and the two
// error messages; so powf is a true power function (the game's engine
// sounds take their rates from it).
constexpr float kPowOverflow = 3.0e38f;
void plant_power(TestGuest& g);

}  // namespace tessel::testbed::math_image
