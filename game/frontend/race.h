// The words the front end shares with the race: the loader threads and the
// signals of the race handshake, the pause and replay words the race loop
// and the car simulation read, and the pause menu.
#pragma once

#include <cstdint>

#include "game/frontend/menu.h"
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/race/race_records.h"
#include "game/shell/high_scores.h"

namespace tessel::game::race {

// ---- race start and teardown -------------------------------------------------
constexpr uint32_t kVblSignal = 0x10;           // the front-end task's VBL signal bit
constexpr uint32_t kReadySignal = 0x181b68u;    // g_race_ready_signal: mask in the front-end task
constexpr uint32_t kLoader1 = 0x181b6cu;        // g_trackinit1_thread
constexpr uint32_t kLoader2 = 0x181b70u;        // g_trackinit2_thread
constexpr uint32_t kParentTask = 0x181b74u;     // g_race_parent_task
constexpr uint32_t kEndSignal = 0x181b78u;      // g_race_end_signal: mask in trackInit_2
constexpr uint32_t kTrackChoices = settings::kRaceCounts + settings::kTrack;  // choice count of the race menu's track item

// ---- race phase -----------------------------------------------------------------
// g_race_paused: 1 freezes the race. The display's transition swap also
// holds this word at 1 while it runs.
using racing::kRacePaused;
// g_pause_resumed: 1 when the pause menu resumes the race; the race frame
// then ignores the camera button once (the same press) and clears it.
constexpr uint32_t kPauseResumed = 0x17bde4u;
constexpr uint32_t kReplayViewStarted = 0x17d881u;  // u8 g_replay_view_started
using racing::kReplayRequest;  // 1 play, -1 stop
constexpr uint32_t kReplayWordA = 0x1877d0u, kReplayWordB = 0x1877d4u;  // cleared on entering the replay
constexpr uint32_t kPauseItem = menu::kPauseMenu + menu::kCurrent;
constexpr uint32_t kPauseMask = menu::kPauseMenu + menu::kEnabledMask;

// Race sub-states of the front end.
constexpr uint32_t kRacing = 17, kPausedMenu = 18, kReplay = 19, kReplayToo = 20, kCarSetup = 33, kCarModel = 34;

// ---- results ----------------------------------------------------------------------
constexpr uint32_t kResultMovies = 0x17d89cu;  // g_result_movies: win, lose, did not finish, second win
constexpr uint32_t kSpeedRank = hs::kResultSpeedRank, kTimeRank = hs::kResultTimeRank;  // g_race_results
using racing::kPlayerPlace;

using settings::kSkidpad;  // UI_GetTrack's number of the skidpad

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kActivateSecretTrack = kTextBase + 0x2e578u;
constexpr uint32_t kDoTrackTearDown = kTextBase + 0x2e6d8u;

}  // namespace tessel::game::race
