// The player's choices: three byte records in the image's initialised data
// (the race configuration, the car configuration and the options), each
// with a choice-count and a wrap-flag record of the same length that bound
// its menu items. The rest of the game reads them only through the UI_Get /
// UI_Is accessors, which reload the record's pointer word on every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/line_cap.h"
#include "game/game.h"

namespace tessel::game::settings {

// RaceConfig (7 bytes): track, laps, opponents, fog, mode, automatic
// brakes, car set-up bank.
constexpr uint32_t kRaceConfig = 0x17d96fu;
constexpr uint32_t kRaceCounts = 0x17d968u;
constexpr uint32_t kRaceWraps = 0x17d976u;
constexpr uint32_t kRacePointer = 0x17d988u;  // g_race_config (g_race_menu + 8)
constexpr uint32_t kRaceSize = 7;
constexpr uint32_t kTrack = 0, kLaps = 1, kOpponents = 2, kFog = 3, kMode = 4, kAutoBrakes = 5, kCarBank = 6;

// GameOptions (9 bytes): damage, track map, proximity map, mirror, an item
// no accessor reads, soundtrack, music and game-sound volume steps,
// control-pad configuration.
constexpr uint32_t kOptions = 0x17d915u;
constexpr uint32_t kOptionCounts = 0x17d90cu;
constexpr uint32_t kOptionWraps = 0x17d91eu;
constexpr uint32_t kOptionsPointer = 0x17d930u;  // g_options (g_options_menu + 8)
constexpr uint32_t kOptionsSize = 9;
constexpr uint32_t kDamage = 0, kTrackMap = 1, kProximityMap = 2, kMirror = 3, kSoundTrack = 5, kMusicVolume = 6,
                   kGameVolume = 7, kCpad = 8;

// CarConfig (8 bytes): body, engine, tires, gearbox, wing, transmission,
// traction control, anti-lock brakes. Two banks of five, one per track.
constexpr uint32_t kCarBank0 = 0x17d9a0u;  // g_car_bank0
constexpr uint32_t kCarBank1 = 0x17d9c8u;  // g_car_bank1
constexpr uint32_t kCarBankRecords = 5;
constexpr uint32_t kCarCounts = 0x17d9f0u;
constexpr uint32_t kCarWraps = 0x17d9f8u;
constexpr uint32_t kCarPointer = 0x17da08u;  // g_car_config (g_carsetup_menu + 8)
constexpr uint32_t kCarSize = 8;
constexpr uint32_t kBody = 0, kEngine = 1, kTires = 2, kGears = 3, kWing = 4, kTransmission = 5, kTraction = 6,
                   kAntilock = 7;

// Guest addresses of the accessors other topics call.
constexpr uint32_t kUiGetTrack = 0x131718u;

// UI_GetTrack's number of the skidpad.
constexpr uint32_t kSkidpad = 4;

// Whether UI_GetTrack, called from site, answers the skidpad.
inline bool on_skidpad(PPCContext* ctx, uint32_t site) { return routine(ctx, kUiGetTrack, site, {}) == kSkidpad; }

// The number of tracks the per-track tables hold (the five tracks and the
// secret one). UI_GetTrack answers -1 for a track byte past them.
constexpr uint32_t kTrackTableSize = 6;

// True when track indexes the per-track tables. A routine that would write
// through a track outside them writes nothing; one line (of a few) says so.
inline bool track_in_tables(uint32_t track, const char* routine_name) {
    if (track < kTrackTableSize) return true;
    static std::atomic<uint32_t> lines{0};
    if (take_capped_line(lines, 8))
        std::fprintf(stderr, "[game] %s: track %d is outside the track tables; nothing written\n", routine_name,
                     static_cast<int32_t>(track));
    return false;
}
constexpr uint32_t kUiGetNumLaps = 0x1317c4u;

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kUiIsSecretTrack = kTextBase + 0x3179cu;
constexpr uint32_t kUiGetBody = kTextBase + 0x31818u;
constexpr uint32_t kUiGetEngine = kTextBase + 0x31874u;
constexpr uint32_t kUiGetTires = kTextBase + 0x318d0u;
constexpr uint32_t kUiGetGears = kTextBase + 0x3192cu;
constexpr uint32_t kUiGetWing = kTextBase + 0x31978u;
constexpr uint32_t kUiGetOpponent = kTextBase + 0x31ab4u;
constexpr uint32_t kUiGetMusicVolume = kTextBase + 0x31b14u;
constexpr uint32_t kUiIsArcadeMode = kTextBase + 0x31ba0u;

}  // namespace tessel::game::settings
