// Synthetic game-image constants of the game's sound (floats, strings and
// tables the translated sound code reads by address). Each string fits the
// room the image gives it before the next named address, and the template,
// port and knob names are those of the audio folio's catalogue, so a graph
// built from them really plays. Float values are distinct where the code
// could confuse them.
#pragma once

#include <cstdint>

#include "support/guest_testbed.h"

namespace tessel::testbed::sound {

// Floats of the constant pool.
constexpr float kHysteresis = 8.0f;      // 0x12c814, also the fade-out's tick count
constexpr float kZero = 0.0f;            // 0x12c818
constexpr float kThresholds[9] = {10.0f, 100.0f, 30.0f, 40.0f, 50.0f, 60.0f, 70.0f, 80.0f, 90.0f};  // 0x12c81c..
constexpr float kVolumeDivisor = 100.0f;  // 0x12c840
constexpr float kPieceFloor = 0.05f;      // 0x12c844
constexpr float kVolumeFloor = 0.04f;     // 0x12c848
constexpr float kUnloaded = 1.0f;         // 0x12c84c
constexpr float kTwo31 = 2147483648.0f;   // 0x12c850
constexpr float kOne = 1.0f;              // 0x12c854
constexpr float kCarMixAmp = 0.5f;        // 0x12c858
constexpr float kFxMixAmp = 0.75f;        // 0x12c85c
constexpr float kFxAmp = 0.6f;            // 0x12c860
constexpr float kVoiceRate = 22050.0f;    // 0x12c864
constexpr float kRate = 44100.0f;         // 0x12c868
constexpr float kEngDivisor = 1000.0f;    // 0x12c86c
constexpr float kEngExponent = 1.0f;      // 0x12c870
constexpr float kStageAmp = 0.8f;         // 0x12c874
constexpr float kOffLoad = -10.0f;        // 0x12c878
constexpr float kRoughLimit = 20.0f;      // 0x12c87c
constexpr float kRoughRange = 20.5f;      // 0x12c880
constexpr float kRoughOffset = 1.0f;      // 0x12c884
constexpr float kEngDivisor1 = 500.0f;    // 0x12c888
constexpr float kEngExponent1 = 1.0f;     // 0x12c88c
constexpr float kFade = 0.9f;             // 0x12c894
constexpr float kEchoKnob = 1000.0f;      // 0x12c898
constexpr float kEchoKnob2 = 0.3f;        // 0x12c89c
constexpr float kSqueal = 0.8f;           // 0x12c8a0
constexpr float kSquealStop = 0.05f;      // 0x12c8a4
constexpr float kSquealSpan = 0.2f;       // 0x12c8a8
constexpr float kScrapeFull = 50.0f;      // 0x12c8ac
constexpr float kCrashRate = 30000.0f;    // 0x12c8b0
constexpr float kQuietSide = 0.25f;       // 0x12c8b4
constexpr float kRoadNone = 0.1f;         // 0x12c8b8
constexpr float kRoadAmp = 0.02f;         // 0x12c8bc
constexpr float kRoadRateBase = 8000.0f;  // 0x12c8c0
constexpr float kDistanceScale = 0.5f;    // 0x12c8c4
constexpr float kRange = 100.0f;          // 0x12c8c8
constexpr float kFactorCap = 2.0f;        // 0x12c8cc

// The raw menu sound files, by effect index (paths below the data folder).
extern const char* const kUiSoundPaths[5];
// Base names of the four soundtracks and the files of the eight fixed pieces.
extern const char* const kSoundtrackNames[4];
extern const char* const kFixedPieceFiles[8];

// Plants every constant, string and name table above.
void plant_sound_constants(TestGuest& g);

}  // namespace tessel::testbed::sound
