#include "support/math_constants.h"

#include <bit>
#include <cmath>
#include <initializer_list>

namespace tessel::testbed::math_image {

void plant(const std::function<void(uint32_t, uint8_t)>& poke) {
    auto f32 = [&](uint32_t addr, float v) {
        const uint32_t w = std::bit_cast<uint32_t>(v);
        for (uint32_t i = 0; i < 4; ++i) poke(addr + i, static_cast<uint8_t>(w >> (24 - 8 * i)));
    };
    f32(kNewtonK0, 3.0f);
    f32(kNewtonZero, 0.0f);
    f32(kNewtonK8, 0.5f);
    f32(kNewtonK12, 1.0f);
    for (uint32_t i = 0; i < 11; ++i) f32(kSineTable + 4 * i, kSineTableValues[i]);
}

void plant(TestGuest& g) {
    plant([&g](uint32_t addr, uint8_t b) { g.poke8(addr, b); });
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
    plant_power(g);
}

void plant_power(TestGuest& g) {
    // A1(k) = 2^(-(k-1)/16), k = 1..17; A2(k): what single precision lost
    // of the odd entries A1(2k).
    for (uint32_t k = 1; k <= 17; ++k)
        g.poke_f32(0x172b5cu + 4 * (k - 1), static_cast<float>(std::exp2(-(static_cast<double>(k) - 1) / 16.0)));
    for (uint32_t k = 1; k <= 8; ++k) {
        const double exact = std::exp2(-(2.0 * k - 1) / 16.0);
        g.poke_f32(0x172b9cu + 4 * k, static_cast<float>(exact - static_cast<float>(exact)));
    }
    g.poke_f32(0x172bc0u, 0.0125f);       // P0 = 1/80
    g.poke_f32(0x172bc4u, 0.083333336f);  // P1 = 1/12
    // Q0..Q4: the series of 2^w - 1, (ln 2)^n / n!, highest power first.
    const double ln2 = std::log(2.0);
    const double q[5] = {std::pow(ln2, 5) / 120, std::pow(ln2, 4) / 24, std::pow(ln2, 3) / 6, ln2 * ln2 / 2, ln2};
    for (uint32_t i = 0; i < 5; ++i) g.poke_f32(0x172bc8u + 4 * i, static_cast<float>(q[i]));
    g.poke_f32(0x172bdcu, 0.0f);          // Z
    g.poke_f32(0x172be0u, 0.5f);          // H
    g.poke_f32(0x172be4u, 2.0f);          // Cz
    g.poke_f32(0x172be8u, 0.44269504f);   // K = log2(e) - 1
    g.poke_f32(0x172becu, 0.0625f);       // R16
    g.poke_f32(0x172bf0u, 127.9f);        // BIG
    g.poke_f32(0x172bf4u, -149.0f);       // SMALL
    g.poke_f32(0x172bf8u, 16.0f);         // S16
    g.poke_f32(0x17242cu, kPowOverflow);  // OV
    g.poke_f32(0x172734u, 0.0f);          // modff's result for huge values
    g.poke_string(0x172bfcu, "pow: domain\n");
    g.poke_string(0x172c10u, "pow: range\n");
}

}  // namespace tessel::testbed::math_image
