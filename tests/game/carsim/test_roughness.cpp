// Surface roughness: lattice values, the cell below a negative whole
// coordinate, frequency 0, amplitude 0, and a general point bit for bit
// against a reference with std::fmaf where the noise fuses.
#include <gtest/gtest.h>

#include <cmath>

#include "game/carsim/contact.h"
#include "support/fused_inputs.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

constexpr uint32_t kP = 0x5f0000u, kN = 0x5f0010u, kOut = 0x5f0020u;

// The weights and the noise height, with their fused steps numbered by
// line (both weight sets share the first three, every row the next three).
void weights(float t, float w[4], FusedSteps& fs) {
    const float* c = kCoefficients;
    const float q = c[0] - t, t2 = t * t, t3 = t * t2;
    w[0] = ((-t) * (q * q)) * c[1];
    w[1] = fs.fma(t3, c[2], fs.fnms(t2, c[3], c[0], 0), 1);
    w[2] = (t * (fs.fma(t, c[4], -(c[5] * t2), 2) + c[0])) * c[1];
    w[3] = (t2 * q) * c[6];
}

float reference(float x, float z, float s, FusedSteps& fs) {
    const float xs = x * s, zs = z * s;
    int32_t ix = static_cast<int32_t>(xs), iz = static_cast<int32_t>(zs);
    if (xs < 0) --ix;
    if (zs < 0) --iz;
    float wu[4], wv[4], row[4];
    weights(xs - static_cast<float>(ix), wu, fs);
    weights(zs - static_cast<float>(iz), wv, fs);
    for (int r = 0; r < 4; ++r) {
        const uint32_t k = static_cast<uint32_t>(iz - 1 + r);
        const uint32_t h = (((k << 4) | ((k >> 4) & 15u)) + static_cast<uint32_t>(ix - 1)) & 255u;
        float b[4];
        for (uint32_t i = 0; i < 4; ++i) b[i] = noise_byte(h + i);
        row[r] = fs.fma(wu[3], b[3], fs.fma(wu[2], b[2], fs.fma(wu[1], b[1], wu[0] * b[0], 3), 4), 5);
    }
    return kNoiseFactor * fs.fma(wv[3], row[3], fs.fma(wv[2], row[2], fs.fma(wv[0], row[0], wv[1] * row[1], 6), 7), 8);
}
float reference(float x, float z, float s) {
    FusedSteps fused;
    return reference(x, z, s, fused);
}
FusedModel noise_model(float x, float z, float s) {
    return [=](FusedSteps& fs) { return std::vector<float>{reference(x, z, s, fs)}; };
}

// The byte of lattice point (i, k).
uint8_t lattice(int32_t i, int32_t k) {
    const uint32_t uk = static_cast<uint32_t>(k);
    return noise_byte(((((uk << 4) | ((uk >> 4) & 15u)) + static_cast<uint32_t>(i - 1)) & 255u) + 1);
}

class Roughness : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    float noise(float x, float z, float s) {
        bed.call(kRandomSurface, {}, {x, z, s});
        return bed.ctx()->f[1];
    }
    TranslatedBed bed;
};

}  // namespace

TEST_F(Roughness, LatticePointsGiveTheTableByteTimesKNoise) {
    // x = 0 is the cell at 0, not the one below: on row 16 its column is
    // table index 0, where the cell below would read byte 257.
    for (auto [x, z] : {std::pair{5.0f, 7.0f}, std::pair{0.0f, 0.0f}, std::pair{200.0f, 31.0f}, std::pair{0.0f, 16.0f}})
        EXPECT_EQ(noise(x, z, 1.0f), kNoiseFactor * float(lattice(int32_t(x), int32_t(z)))) << x << "," << z;
    // Frequency 0: every position has lattice point (0, 0)'s height.
    for (auto [x, z] : {std::pair{3.7f, -9.1f}, std::pair{-1e6f, 42.0f}})
        EXPECT_EQ(noise(x, z, 0.0f), kNoiseFactor * float(lattice(0, 0)));
}

TEST_F(Roughness, ANegativeWholeCoordinateTakesTheCellBelow) {
    // x·s = -2 gives ix = -3 with u = 1: row 48 then reads the first column
    // at table index 255 and the bytes 256 .. 258 after it; ix = -2 with
    // u = 0 would wrap to index 0 instead.
    ASSERT_NE(noise_byte(257), noise_byte(1));
    EXPECT_EQ(noise(-2.0f, 48.0f, 1.0f), kNoiseFactor * float(noise_byte(257)));
}

TEST_F(Roughness, GeneralPointsBitForBitAndTheDisplacement) {
    std::vector<std::tuple<float, float, float>> points = {
        {3.3f, -1.7f, 0.9f}, {-250.1f, 77.7f, 0.31f}, {12.5f, 0.25f, 2.0f}};
    // And for each fused step an x whose height changes when that step alone
    // is rounded twice. The third multiplies t by 4: its product is exact,
    // so it rounds alike either way.
    for (int step : {0, 1, 3, 4, 5, 6, 7, 8}) {
        const auto x = pick_near(3.3f, [step](float v) { return step_shows(noise_model(v, -1.7f, 0.9f), step); });
        ASSERT_TRUE(x.has_value()) << "step " << step;
        points.emplace_back(*x, -1.7f, 0.9f);
    }
    for (auto [x, z, s] : points)
        EXPECT_EQ(bits_from_f32(noise(x, z, s)), bits_from_f32(reference(x, z, s))) << x << "," << z << "," << s;
    // The normal's components are picked so each moved component rounds
    // apart unfused (the height depends on x and z alone).
    const float d = 0.7f * reference(3.3f, -1.7f, 0.9f);
    const auto nx = pick_near(0.6f, [d](float v) { return fused_differs(FusedForm::fma, d, v, 3.3f); });
    const auto ny = pick_near(0.8f, [d](float v) { return fused_differs(FusedForm::fma, d, v, 1.1f); });
    ASSERT_TRUE(nx && ny);
    bed.guest().poke_f32(kP, 3.3f);
    bed.guest().poke_f32(kP + 4, 1.1f);
    bed.guest().poke_f32(kP + 8, -1.7f);
    bed.guest().poke_f32(kN, *nx);
    bed.guest().poke_f32(kN + 4, *ny);
    bed.guest().poke_f32(kN + 8, 0.0f);
    // Amplitude 0: the point exactly, and not a word past it.
    bed.guest().poke32(kOut + 12, 0xdeadbeefu);
    bed.call(kAddRandomSurface, {kP, kN, kOut}, {0.9f, 0.0f});
    for (uint32_t k = 0; k < 12; k += 4) EXPECT_EQ(bed.guest().peek32(kOut + k), bed.guest().peek32(kP + k));
    EXPECT_EQ(bed.guest().peek32(kOut + 12), 0xdeadbeefu);
    // In place with amplitude 0.7: p + (0.7 · h) · n, fused per component;
    // the noise gets the frequency whatever f3 held.
    bed.ctx()->f[3] = 55.5f;
    bed.call(kAddRandomSurface, {kP, kN, kP}, {0.9f, 0.7f});
    EXPECT_EQ(bed.guest().peek_f32(kP), std::fmaf(d, *nx, 3.3f));
    EXPECT_EQ(bed.guest().peek_f32(kP + 4), std::fmaf(d, *ny, 1.1f));
    EXPECT_EQ(bed.guest().peek_f32(kP + 8), -1.7f);
}
