// The music state the music thread, the four music commands and the
// soundtrack decision callback share: the music globals of the game's
// .data, the two file-name tables of the image and the signal and
// handshake words of the .bss; and the sound player entries the music
// calls (the sound libraries' guest functions).
#pragma once

#include <cstdio>

#include "game/race/race_records.h"
#include "game/sound/sound.h"

namespace tessel::game::sound::music {

// ---- music globals (.data) ------------------------------------------------------
constexpr uint32_t kMarkerSpacing = 0x17d6c0u;  // g_soundtrack_marker_spacing: 2 x f32, soundtracks 0 and 1
constexpr uint32_t kSoundtrackNames = 0x17d6c8u;  // g_soundtrack_names: 4 base-name addresses
constexpr uint32_t kLevel = 0x17d6e4u;          // g_music_level: 1..3, any other value as 3
constexpr uint32_t kThread = 0x17d6e8u;         // g_music_thread: item, 0 = none
constexpr uint32_t kVolume = 0x17d6ecu;         // g_music_volume: f32
constexpr uint32_t kIndex = 0x17d6f0u;          // g_music_index: 0 race soundtrack, 1..8 fixed piece
constexpr uint32_t kLevelSounds[3] = {0x17d6f4u, 0x17d704u, 0x17d714u};  // g_level1..3_sounds[4]
constexpr uint32_t kFixedSounds = 0x17d724u;    // g_fixed_music_sounds: piece n at +4n (n = 1..8)
constexpr uint32_t kFixedFiles = 0x17d758u;     // g_fixed_music_files: piece n's name at +4n
constexpr uint32_t kThreshold1 = 0x17d77cu, kThreshold2 = 0x17d780u;
constexpr uint32_t kPieces = 8, kSoundtracks = 4;

// ---- signal and handshake words (.bss) ------------------------------------------------
constexpr uint32_t kSigStart = 0x187738u, kSigStop = 0x18773cu, kSigVolume = 0x187740u, kCreator = 0x187744u,
                   kSigReady = 0x187748u, kSigQuit = 0x18774cu;

// ---- image values -----------------------------------------------------------------------
constexpr uint32_t kHysteresis = 0x12c814u;  // also the fade-out's number of ticks
constexpr uint32_t kGridStart = 0x12cb89u, kGridEnd = 0x12cb91u;  // the two grid marker names
// The level the thresholds compare: the player's speed (g_racers[0] +64).
constexpr uint32_t kPlayerLevel = racing::kRacers + racing::racer::kSpeed;

// ---- the music thread and the callback -----------------------------------------------------
constexpr uint32_t kThreadEntry = kTextBase + 0x28108u;
constexpr uint32_t kThreadEntryOffset = 0x28108u;
constexpr uint32_t kCommandWait = 0x28758u;  // the WaitSignal that returns one signal
constexpr uint32_t kAddSoundFile = kTextBase + 0x28f88u;
constexpr uint32_t kDecisionFunc = kTextBase + 0x2bcb0u;

// ---- sound player entries (the sound libraries) -------------------------------------------
using sound_libs::kSpAddMarker;
using sound_libs::kSpAddSoundFile;
using sound_libs::kSpBranchAtMarker;
using sound_libs::kSpCreatePlayer;
using sound_libs::kSpDeletePlayer;
using sound_libs::kSpFindMarkerName;
using sound_libs::kSpGetMarkerPosition;
using sound_libs::kSpGetPlayerSignalMask;
using sound_libs::kSpService;
using sound_libs::kSpSetBranchAction;
using sound_libs::kSpSetDefaultDecisionFunction;
using sound_libs::kSpStartPlayingVA;
using sound_libs::kSpStartReading;
using sound_libs::kSpStop;
// The names of the begin and end markers every sound carries.
constexpr uint32_t kBeginMarker = sound_libs::kBeginMarkerName, kEndMarker = sound_libs::kEndMarkerName;

// A capped one-line report of music data the game cannot use.
inline void music_log(const char* what, int32_t value) {
    constexpr uint32_t kCap = 16;
    static uint32_t lines = 0;
    if (lines >= kCap) return;
    ++lines;
    std::fprintf(stderr, "[music] %s (%d)%s\n", what, value, lines == kCap ? "; further music reports suppressed" : "");
}

}  // namespace tessel::game::sound::music
