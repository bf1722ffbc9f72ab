// Synthetic game-image constants of the race session and the car-simulation
// driver (floats, strings and data records the translated code reads with
// G() or by address), and a builder of the race's shared records: the game
// record, the track header, the SimComm mailboxes with their SimCars, the
// phantom record and the race entries. Values are chosen so that each is
// distinct and a misplaced read shows.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::race {

// Float constants of the driver.
constexpr float kInputConst = 0.75f;       // 0x10c2b8
constexpr float kOff = 0.0f;               // 0x10c2c0, also the racers' start x and z
constexpr float kRacerStartXZ = kOff;
constexpr float kInputConst68 = 3.25f;     // 0x10c314
constexpr float kInputConst64 = 1.5f;      // 0x10c318
constexpr float kStatAlpha = 0.125f;       // 0x10c31c
constexpr float kUsecPerSecond = 1.0e6f;   // 0x10c320

// Controls and the player car step.
constexpr float kArcadeSpeed = 50.0f;      // 0x10c2b4
constexpr float kSteerPerSpeed = 0.01f;    // 0x10c2bc
constexpr float kAxisScale = 1.0f / 127.5f;  // 0x10c2c4
constexpr float kPedalDivisor = 15.0f;     // 0x10c2c8
constexpr float kNearFraction = 0.5f;      // 0x10c2cc
constexpr float kStepNear = 0.05f;         // 0x10c2d0
constexpr float kStepFar = 0.1f;           // 0x10c2d4
constexpr float kRamp = 0.04f;             // 0x10c2d8
constexpr float kDamageSum = 1.0f;         // 0x10c2dc
constexpr float kDamageFront = 0.5f;       // 0x10c2e0
constexpr float kDamageWheel = 0.25f;      // 0x10c2e4
constexpr float kDamageCap = 100.0f;       // 0x10c2e8
constexpr float kSpeedUnits = 2.0f;        // 0x10c2ec
constexpr float kLimitBrake = 0.3f;        // 0x10c2f0
constexpr float kDamageSpeed = 5.0f;       // 0x10c2f4
constexpr float kImpactLow = 10.0f;        // 0x10c2f8
constexpr float kImpactHigh = 1000.0f;     // 0x10c2fc
constexpr float kImpactScale = 1.0f;       // 0x10c300
constexpr float kBrakeLook = 20.0f;        // 0x10c304
constexpr float kBrakeSlope = 0.5f;        // 0x10c308
constexpr float kBrakeTrack2 = 1.5f;       // 0x10c30c
constexpr float kBrakeAmount = 0.02f;      // 0x10c310
// World and car set-up.
constexpr float kDriveSteer = 0.1f;        // 0x10c324
constexpr float kTicksPerSecond = 60.0f;   // 0x10c328
constexpr float kStartX = 7.5f;            // 0x10c32c
// Crashes and restarts: a car off the track or upside down longer than
// kCrashTicks is restarted; one beyond the limits (speed, spin, force) is
// restarted (the player) or slowed (an opponent).
constexpr float kCrashUnit = 1.0f;         // 0x10e764
constexpr float kFreeDistance = 25.0f;     // 0x10e768 squared distance that frees a restart point
constexpr float kCrashContact = 0.5f;      // 0x10e76c contact value of a loaded wheel or axle
constexpr float kCrashTicks = 120.0f;      // 0x10e770
constexpr float kLimitSpeed = 100.0f;      // 0x10e774
constexpr float kLimitSpin = 20.0f;        // 0x10e778
constexpr float kLimitForce = 1.0e6f;      // 0x10e77c
constexpr float kCrashDamping = 0.0f;      // 0x10e780 SimInput +92 of a car not slowed
constexpr float kDroneSpeed = 10.0f;       // 0x10e784
constexpr float kDroneSpin = 2.0f;         // 0x10e788
constexpr float kSlowThreshold = 100.0f;   // 0x10e78c
constexpr float kSlowDamping = 0.9f;       // 0x10e790

// Plants every constant above and the strings the driver prints or opens.
void plant_race_constants(TestGuest& g);
// Plants the race session's, frame loop's and HUD's constants: floats, the
// HUD's formats, the race images' name formats (track "/t/%s.img", car
// "/c/%s.img", engine "/e/e%d.img", on the skidpad "/c/all.img" and
// "/e/all.img"), the track mesh's ".qmf" suffix and the memory-image
// loader's failure lines.
void plant_session_constants(TestGuest& g);

// Where the builder puts things.
constexpr uint32_t kGameRecord = 0x182b48u;
constexpr uint32_t kTrackData = 0x300000u;
constexpr uint32_t kCheckpointArray = 0x300400u;
constexpr uint32_t kSimComms = 0x310000u;    // 1,000 bytes each
constexpr uint32_t kSimCars = 0x320000u;     // 4,956 bytes each (stride 0x1400)
constexpr uint32_t kSimWorld = 0x330000u;
constexpr uint32_t kPhantom = 0x331000u;
constexpr uint32_t kSemaphore = 0x4242;
constexpr uint32_t kStartCheckpoint = 3;

// The race's shared records for a player and `opponents` computer cars,
// every SimComm in state 2 with its SimCar, the race globals pointing at
// them.
void build_race(TestGuest& g, int32_t opponents);

// SimComm and SimCar of car k (0 the player, 1 + i opponent i).
constexpr uint32_t simcomm(uint32_t k) { return kSimComms + 1000 * k; }
constexpr uint32_t simcar(uint32_t k) { return kSimCars + 0x1400 * k; }

}  // namespace tessel::testbed::race
