// The car simulation's driver: the simulation thread on its metronome, the
// tick that turns the player's controls, the phantom's recording and the
// opponents' AI decisions into one SimInput block per car, and the words
// they share. The simulation world and the track contact (world.h,
// contact.h) are the other share of this folder.
#pragma once

#include <cstdint>

#include "game/carsim/world.h"
#include "game/race/race_records.h"

namespace tessel::game::simdriver {

// Game-image constants of the driver code: 1.0 (a full input, the SimInput
// scales), 0.0 (an input off, a racer's start position), and the air
// pressure and ambient temperature every SimInput starts with; 0.5, one word
// for two roles: the share of the steering limit a pad steers quickly up to,
// and the throttle of the fixed drive command.
constexpr uint32_t kFull = 0x10c2b8u, kOff = 0x10c2c0u, kHalf = 0x10c2ccu;
constexpr uint32_t kDefaultAirPressure = 0x10c314u, kDefaultAmbientTemp = 0x10c318u;

using namespace racing;

// The SimComm fields and states are the world's.
namespace comm = carsim::comm;
using carsim::kStateRunning;

// SimCar +4828: the word copied into each opponent's Racer +212.
constexpr uint32_t kSimCarBrakeWord = 4828;

// ---- DriverControls (44 bytes) ----------------------------------------------
namespace controls {
constexpr uint32_t kSize = 44;
constexpr uint32_t kDevice = 32;      // u32 the device record consulted
constexpr uint32_t kDefaultDevice = 36;
constexpr uint32_t kDeviceKind = 41;  // u8
}  // namespace controls

constexpr uint32_t kPlayerControls = 0x1812b8u;  // g_player_controls
// f32: the player's brake input as the aids last passed it on (the dashboard's brake light reads it).
constexpr uint32_t kPlayerBrakeCopy = 0x1818d8u;
constexpr uint32_t kDroneControls = 0x1812e8u;   // g_drone_controls[i], 44 bytes each
constexpr uint32_t kPadControls = 0x181580u;     // g_pad_controls
constexpr uint32_t kPlayerControlsPtr = 0x1778a4u;
// Crash records (20 bytes): the player's, then one per opponent. The
// replay's snapshots carry them as the cars' restart state.
constexpr uint32_t kPlayerRecord = 0x181900u, kDroneRecords = 0x181918u, kRecordSize = 20;
inline constexpr uint32_t drone_controls(uint32_t i) { return kDroneControls + controls::kSize * i; }

// ---- the simulation thread's globals -----------------------------------------------
constexpr uint32_t kMpStackBlock = 0x17788cu;    // g_mp_stack_block, never freed
constexpr uint32_t kTimerSignal = 0x17789cu;     // g_carsim_timer_signal
constexpr uint32_t kCarSimTable = 0x1815b0u;     // g_carsim_table, 50 x 4 words
constexpr uint32_t kTableRows = 50, kTableColumns = 4;
constexpr uint32_t kTableMarks = 0x1818d0u;      // two words
constexpr uint32_t kPlayerAidFlags = 0x1818dcu;  // g_player_aid_flags
constexpr uint32_t kPhantomAidFlags = 0x1818e0u; // g_phantom_aid_flags
constexpr uint32_t kTickSecondUsec = 0x187514u;
constexpr uint32_t kTickFirstUsec = 0x187518u;
constexpr uint32_t kTickSecondAvg = 0x18751cu;
constexpr uint32_t kTickFirstAvg = 0x187520u;
constexpr uint32_t kTickStartTime = 0x187528u;   // time values: seconds, microseconds
constexpr uint32_t kSimTimeSample = 0x187530u;
constexpr uint32_t kTickEndTime = 0x187538u;

// Driver-aid bits.
constexpr uint32_t kAidArcade = 1, kAidAutoBrakes = 4, kAidNotPhantom = 8, kAidTraction = 16, kAidAntilock = 32,
                   kAidAlways = 64, kAidAutoTrans = 128;

// ---- the tick's globals --------------------------------------------------------------
constexpr uint32_t kReplayMode = 0x1812b4u;       // g_replay_mode
constexpr uint32_t kCheckpointLogState = 0x177884u;
constexpr uint32_t kCheckpointLogFile = 0x1812b0u;
constexpr uint32_t kSimStepBudget = 0x187540u;    // s32 g_sim_step_budget
constexpr uint32_t kSimInputSharedByte = 0x1778e4u;
constexpr uint32_t kDroneInputParam = 0x1778ecu;

// SimInput fields the driver writes.
namespace input {
constexpr uint32_t kAutoEnables = 0;  // bytes +0, +1, +2
constexpr uint32_t kGear = 24;        // s8, -1 reverse
constexpr uint32_t kConst28 = 28;     // floats +28, +32, +36, +40
constexpr uint32_t kConst64 = 64, kConst68 = 68;
constexpr uint32_t kPhantomA = 84, kPhantomB = 85, kSharedByte = 86, kParam = 88;
}  // namespace input

// GameRecord +8592: the multiprocessor request (0 make one, > 0 in use, < 0 none).
constexpr uint32_t kMpRequest = 8592;

// The tick's result.
constexpr uint32_t kTickResult = 123;

// Entry addresses.
constexpr uint32_t kCarSimThreadEntry = kTextBase + 0xb054u;
constexpr uint32_t kCarSimFunction = kTextBase + 0xa8d8u;
constexpr uint32_t kInitCar = kTextBase + 0xbf28u;

}  // namespace tessel::game::simdriver

extern "C" {
// The simulation thread's entry; never returns (ends through exit).
uint64_t FN_CarSimThread__0b054(PPCContext* ctx);
// r3 = the multiprocessor request item, a negative code, or -1 without a stack block.
uint64_t FN_P2_Init__0af70(PPCContext* ctx);
// r3 = a request item; deletes it when not negative.
uint64_t FN_P2_Close__0b02c(PPCContext* ctx);
// One simulation tick; r3 = 123.
uint64_t FN_CarSimFunction__0a8d8(PPCContext* ctx);
}
