// Synthetic game-image constants of the car simulation's world side (the
// world, mailboxes, objects, integration, track contact, bumpers,
// collisions, simple car and save buffers) and of the math kernels it
// calls: one table of (address, value) chosen from the role each value
// plays, planted by every test that reads G(a) there.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::sim {

// Values the tests compute with.
constexpr float kThreshold = 0.0f;  // 0x13fd48: new object's dt, damping/limit threshold
constexpr float kUnit = 1.0f;    // 0x13fd4c: numerator of the inverse mass and inertia
constexpr float kRpmFactor = 9.549297f;  // 0x145b78: rad/s to rpm
constexpr uint32_t kSurfaceTableAddr = 0x180f88u;
constexpr uint32_t kSurfaceEntriesAddr = 0x182000u;

// The contact code's constants: the standard Catmull-Rom coefficients
// c0 .. c9 (c4 doubles as the walk's lateral tolerance, c7 as the skip
// horizon's factor), Z, the corner-centre weight and the walk's limits.
constexpr float kCoefficients[10] = {1.0f, 0.5f, 1.5f, 2.5f, 4.0f, 3.0f, -0.5f, 2.0f, 4.5f, -5.0f};
constexpr float kZeroValue = 0.0f;
constexpr float kCenterWeight = 0.25f;
constexpr float kMinHeading = 1.0e-3f;
constexpr float kAngleUnit = 0.017453292f;  // degrees in the file
constexpr float kNoiseFactor = 1.0f / 256.0f;
constexpr float kStartLateralValue = 1.0e10f;
constexpr float kHeightMinValue = -1.0f;
constexpr float kHeightEdgeValue = 0.5f;
constexpr float kDist2EdgeValue = 4.0f;
constexpr uint32_t kNoiseTableAddr = 0x180e80u;
// The blocked-edge table's targets by the walk's side bits: one side gives
// the edge tangent pointing back into the quad, anything else no normal.
constexpr uint32_t kEdgeMinusDu = 0x144b68u, kEdgePlusDu = 0x144b74u, kEdgeMinusDv = 0x144b7cu;
constexpr uint32_t kEdgePlusDv = 0x144b88u, kEdgeNone = 0x145050u;
// The noise table's byte i (i = 0 .. 258).
uint8_t noise_byte(uint32_t i);

// Plants every constant, matrix, string and table of the world side, and
// the C library's character-class, conversion and float tables that the
// QMF readers' sscanf needs.
void plant_sim_constants(TestGuest& g);

// The race world's own values in a game image: four physics sub-steps a
// simulation tick, earth's gravity as the world's vector, no surface that
// caps the speed (the headwind list empty) and zero as the input word the
// player's and the computer drivers' inputs carry.
constexpr uint32_t kSubstepsAddr = 0x17cdd0u, kWorldVectorAddr = 0x177890u, kHeadwindSurfacesAddr = 0x177874u,
                   kPlayerInputParamAddr = 0x1778e8u, kDroneInputParamAddr = 0x1778ecu;
constexpr int32_t kImageSubsteps = 4;
void plant_world_values(TestGuest& g);

}  // namespace tessel::testbed::sim
