/*
 * Fills the race camera's tables by poking fixed image addresses, with view entries that are point
 * numbers and region lists that are guest pointers.
 */
#include "support/camera_regions.h"

#include <utility>

namespace tessel::testbed::camera_regions {
namespace {

// Sets words 0, 4 and 8 to 1 and the other nine to 0, including the offset in words 9 to 11.
void identity(TestGuest& g, uint32_t m) {
    for (uint32_t k = 0; k < 12; ++k) g.poke_f32(m + 4 * k, (k == 0 || k == 4 || k == 8) ? 1.0f : 0.0f);
}

}  // namespace

void plant_race_camera_data(TestGuest& g, float start_x, float start_z) {
    for (uint32_t v = 0; v < 8; ++v) {
        g.poke32(0x17764c + 4 * v, kEyes[v]);
        g.poke32(0x17766c + 4 * v, kTargets[v]);
    }
    const std::pair<uint32_t, std::array<float, 3>> car_points[] = {
        {0x1777f4, {0, 1.5f, 0.5f}}, {0x1777dc, {0, 2, -6}}, {0x177800, {0, 1, 4}},  {0x1777e8, {0, 3, -10}},
        {0x17780c, {1, 1, 1}},       {0x177818, {-1, 1, 1}}, {0x177824, {0, 5, 0}},
    };
    for (const auto& [at, v] : car_points)
        for (uint32_t k = 0; k < 3; ++k) g.poke_f32(at + 4 * k, v[k]);
    identity(g, 0x1776bc);  // the yaw matrix's template
    identity(g, 0x1776ec);  // the second view's pose on the car: 3 up, 4 back
    // Has to follow identity(), which would set these two offset words, 10 and 11, back to 0.
    g.poke_f32(0x1776ec + 40, 3.0f);
    g.poke_f32(0x1776ec + 44, -4.0f);
    const std::pair<uint32_t, float> constants[] = {
        {0x109564, 1.0f},        {0x109568, 1e9f},        {0x10956c, kRaise}, {0x109570, kStartY},
        {0x109574, kMaxFollow0}, {0x109578, kHeight0},    {0x10957c, 8.0f},   {0x109580, 1.5f},
        {0x109584, 10.0f},       {0x1777d0, 5.0f},        {0x1777d4, 3.0f},
    };
    for (auto [at, v] : constants) g.poke_f32(at, v);
    for (uint32_t i = 0; i < 6; ++i) {
        g.poke_f32(0x177720 + 4 * i, start_x);
        // A start_z of 0 writes nothing, so the six z words keep what the guest already holds and
        // read as 0 only in memory that is still zero.
        if (start_z != 0.0f) g.poke_f32(0x177738 + 4 * i, start_z);
    }
    // Only the pointers are planted here, not the lists they point to; the last two entries share
    // kDefaultRegions.
    const uint32_t lists[5] = {0x177750, 0x177758, 0x177754, kDefaultRegions, kDefaultRegions};
    for (uint32_t i = 0; i < 5; ++i) g.poke32(kDefaultLists + 4 * i, lists[i]);
    const uint32_t lengths[9] = {1, 7, 4, 4, 6, 9, 7, 4, 1};
    for (uint32_t i = 0; i < 9; ++i) g.poke32(kEntryLengths + 4 * i, lengths[i]);
}

}  // namespace tessel::testbed::camera_regions
