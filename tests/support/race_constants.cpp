#include "support/race_constants.h"

#include <utility>

namespace tessel::testbed::race {

void plant_race_constants(TestGuest& g) {
    g.poke_f32(0x10c2b8, kInputConst);
    g.poke_f32(0x10c2c0, kRacerStartXZ);
    g.poke_f32(0x10c314, kInputConst68);
    g.poke_f32(0x10c318, kInputConst64);
    g.poke_f32(0x10c31c, kStatAlpha);
    g.poke_f32(0x10c320, kUsecPerSecond);
    const std::pair<uint32_t, float> floats[] = {
        {0x10c2b4, kArcadeSpeed}, {0x10c2bc, kSteerPerSpeed}, {0x10c2c4, kAxisScale}, {0x10c2c8, kPedalDivisor},
        {0x10c2cc, kNearFraction}, {0x10c2d0, kStepNear},    {0x10c2d4, kStepFar},    {0x10c2d8, kRamp},
        {0x10c2dc, kDamageSum},   {0x10c2e0, kDamageFront},  {0x10c2e4, kDamageWheel}, {0x10c2e8, kDamageCap},
        {0x10c2ec, kSpeedUnits},  {0x10c2f0, kLimitBrake},   {0x10c2f4, kDamageSpeed}, {0x10c2f8, kImpactLow},
        {0x10c2fc, kImpactHigh},  {0x10c300, kImpactScale},  {0x10c304, kBrakeLook},  {0x10c308, kBrakeSlope},
        {0x10c30c, kBrakeTrack2}, {0x10c310, kBrakeAmount},  {0x10c324, kDriveSteer}, {0x10c328, kTicksPerSecond},
        {0x10c32c, kStartX},
        {0x10e764, kCrashUnit},   {0x10e768, kFreeDistance}, {0x10e76c, kCrashContact}, {0x10e770, kCrashTicks},
        {0x10e774, kLimitSpeed},  {0x10e778, kLimitSpin},    {0x10e77c, kLimitForce},   {0x10e780, kCrashDamping},
        {0x10e784, kDroneSpeed},  {0x10e788, kDroneSpin},    {0x10e78c, kSlowThreshold}, {0x10e790, kSlowDamping},
    };
    for (const auto& [addr, v] : floats) g.poke_f32(addr, v);
    g.poke_string(0x10c7c2, "no world\n");
    g.poke_string(0x10c7e5, "no simcomm\n");
    g.poke_string(0x10c7fe, "no controls\n");
    g.poke_string(0x10c822, "no mesh %s\n");
    g.poke_string(0x10c5a7, "cplog.txt");
    g.poke_string(0x10c5b3, "w");
    g.poke_string(0x10c5b6, "%f %f %f %d %f %f %d\n");
    g.poke_string(0x10c5eb, "no mp request\n");
    g.poke_string(0x10c604, "carsim.txt");
    g.poke_string(0x10c613, "r");
    g.poke_string(0x10c615, "%f");
    g.poke_string(0x10c618, "no timer\n");
    g.poke_string(0x10c62c, "sim");
    g.poke_string(0x10c630, "wait failed %d\n");
    g.poke_string(0x10c65d, "waitio failed\n");
    g.poke_string(0x10c66f, "dispatch failed\n");
    g.poke_string(0x10c710, "carsim ended\n");
    g.poke_string(0x11aec7, "no sim world\n");
    g.poke_string(0x10e7a0, "no free restart point\n");
    g.poke_string(0x10e7c2, "point %d off the mesh\n");
    g.poke_string(0x10e7f1, "car flipped upright\n");
}

void build_race(TestGuest& g, int32_t opponents) {
    g.poke32(0x184cf4, kGameRecord);
    g.poke32(kGameRecord + 8580, kSemaphore);
    g.poke32(kGameRecord + 8584, 2);
    g.poke32(0x184cf8, kTrackData);
    g.poke32(kTrackData + 4, kCheckpointArray);
    g.poke32(kTrackData + 28, kStartCheckpoint);
    g.poke32(0x187544, static_cast<uint32_t>(opponents));
    g.poke32(0x186008, kSimWorld);
    g.poke32(0x17d684, kPhantom);
    for (uint32_t k = 0; k <= static_cast<uint32_t>(opponents < 0 ? 0 : opponents); ++k) {
        g.poke32(simcomm(k) + 4, 2);
        g.poke32(simcomm(k) + 980, simcar(k));
        g.poke32(simcar(k) + 4828, 0x5100 + k);
        g.poke32(0x18600c + 4 * k, simcomm(k));
    }
}

}  // namespace tessel::testbed::race
