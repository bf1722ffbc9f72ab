// The race's shared guest records and globals: one 292-byte race entry per
// car (g_racers, the player first), the loaded track's header (TrackData)
// and the words that tie the race session task, the race frame loop and the
// car-simulation thread together. Everything lives in guest memory; these
// are its addresses and field offsets. The car-simulation driver reads the
// same words through this header.
#pragma once

#include <cstdint>

#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/shell/game_record.h"

namespace tessel::game::racing {

// Constant-pool words of the race code: 0.0 and 1.0.
constexpr uint32_t kRaceZero = 0x11aa78u, kRaceOne = 0x11aa80u;
// The gauges' constant-pool words shared by the dashboard, the information
// bar, the tachometer and the race frame, and the speed's format string.
constexpr uint32_t kGaugeC2 = 0x11aaf0u, kGaugeFullScale = 0x11aafcu, kBrakeThreshold = 0x11ab20u;
constexpr uint32_t kSpeedFormat = 0x11ac88u;
// Pool words several race units read; the compiler shares one word among the
// roles that need the same value, so each is named for its first role.
constexpr uint32_t kSpinHigh = 0x11aa6cu;     // a wheel's blur step cap and dust threshold; the mirror camera's matrix word +40
constexpr uint32_t kReverbScale = 0x11aa8cu;  // the echo zone's reverb scale; the grid's lane step
constexpr uint32_t kRadarScale = 0x11aaf4u;   // the radar's scale; the track map's clip bound for a car's point
constexpr uint32_t kWearFactor = 0x11ab2cu;   // the dashboard's tire wear factor; the grid's first lane offset
constexpr uint32_t kGauge2X = 0x11ab6cu;      // the second gauge's x; the start lights' slide-out base

// Race globals several race units share.
constexpr uint32_t kCrowdAnim = 0x17bdd4u;  // the crowd's texture animation, 0 for none
constexpr uint32_t kTrackImage = 0x17bdd8u, kCarImage = 0x17bddcu;  // the loaded track and car images
constexpr uint32_t kMapArt2 = 0x181b88u, kMapArt3 = 0x181b8cu;
constexpr uint32_t kWheelSprites = 0x181ba4u, kEngineSprites = 0x181bb4u;
constexpr uint32_t kFinishCounter = 0x181e50u;
// The track's start values +76 and +80 saved at the race set-up: +76 is
// the player's extra pre-race speed the opponents' AI adds (f32).
constexpr uint32_t kPlayerPreRaceSpeed = kBssBase, kSavedStart80 = kBssBase + 4;  // the first bss words
constexpr uint32_t kPlayerSetupMemory = 0x181eb4u, kPlayerSetupBlock = 0x181eb8u, kPhantomSetupBlock = 0x182060u;
constexpr uint32_t kPlayerGearBlock = 0x182208u, kPlayerEngineBlock = 0x182408u;
constexpr uint32_t kPlayerTireBlock1 = 0x1829f8u, kPlayerTireBlock2 = 0x182a30u;

// ---- Racer: one race entry ---------------------------------------------------
namespace racer {
constexpr uint32_t kSize = 292;
constexpr uint32_t kIndex = 0;          // u32 the entry's index, 0 the player
constexpr uint32_t kLaps = 4;           // s32 laps completed
constexpr uint32_t kCheckpoint = 8;     // s32 next checkpoint in the +88 array
constexpr uint32_t kAi12 = 12, kAi16 = 16;
constexpr uint32_t kPosition = 20;      // s32 race position, 1 leads
constexpr uint32_t kWorldX = 36, kWorldZ = 44;  // floats
constexpr uint32_t kAi48 = 48;
constexpr uint32_t kBestLap = 52;       // u32 ticks, 0x7fffffff: no lap yet
constexpr uint32_t kLapsTime = 56;      // u32 ticks of the completed laps
constexpr uint32_t kLapTime = 60;       // u32 ticks of the lap being driven
constexpr uint32_t kSpeed = 64;         // float display units
constexpr uint32_t kLastCheckpointTick = 72;
constexpr uint32_t kStateVarA = 80, kStateVarB = 84;
constexpr uint32_t kCheckpoints = 88;   // u32 the checkpoint array (32-byte entries)
constexpr uint32_t kAi96 = 96, kAi100 = 100, kAi104 = 104;
constexpr uint32_t kLane = 108;         // float lane offset on the grid
constexpr uint32_t kAi116 = 116, kAi120 = 120;
constexpr uint32_t kSimComm = 140;      // u32 the car's SimComm
constexpr uint32_t kStateTable = 144;
constexpr uint32_t kBrakeCopy = 212;    // u32 SimCar +4828 (opponents)
constexpr uint32_t kDamage = 216;       // 12 floats
constexpr uint32_t kAi268 = 268;
constexpr uint32_t kImpactCountdown = 276;  // s32 ticks
constexpr uint32_t kImpactPeak = 280;   // float
constexpr uint32_t kDriver = 284;       // u8 1 while a person drives
}  // namespace racer

// Checkpoint entry (32 bytes) of a racer's +88 array.
namespace checkpoint {
constexpr uint32_t kSize = 32;
constexpr uint32_t kX = 0, kY = 4, kZ = 8, kFlags = 12, kValue = 16, kTargetSpeed = 24, kWord = 28;
}  // namespace checkpoint

// ---- TrackData: the track image's first sub-block -------------------------------
namespace track {
constexpr uint32_t kCheckpoints = 4;     // u32 the checkpoint array
constexpr uint32_t kStartCheckpoint = 28;
constexpr uint32_t kStartHeading = 32;   // float
constexpr uint32_t kGrid = 40;           // u32 24-byte entries: x, y, z, dx, dy, dz
constexpr uint32_t kFlags = 44;          // 4 headlights, 0x100 cones unplaced, 0x200 print cones
constexpr uint32_t kNoShadow = 0x4;      // kFlags: headlights on and no car shadows
constexpr uint32_t kHeadingRule = 68;    // s32 below 2: heading from +32
constexpr uint32_t kStartValues = 76;    // 3 floats +76, +80, +84
constexpr uint32_t kAreaCount = 88;
constexpr uint32_t kAreas = 92;
constexpr uint32_t kConeCount = 96;
constexpr uint32_t kConeMatrices = 100;
constexpr uint32_t kAtmosphere = 104;
constexpr uint32_t kEchoZones = 108;
constexpr uint32_t kRestartPoints = 124;
constexpr uint32_t kSkidData = 128;
}  // namespace track

// ---- race globals ---------------------------------------------------------------
constexpr uint32_t kTrackData = 0x184cf8u;       // g_track_data
constexpr uint32_t kRacers = 0x184d00u;          // g_racers, 16 entries
constexpr uint32_t kMaxRacers = 16;
constexpr uint32_t kPlayerPlace = kRacers + 20;  // s32 g_racers[0] +20: the player's place, 1 = first
constexpr uint32_t kNumOpponents = 0x187544u;    // g_num_opponents (s32)
constexpr uint32_t kNumLaps = 0x17cddcu;         // g_num_laps
constexpr uint32_t kOpponentCountSetting = 0x17cde0u;
constexpr uint32_t kPlayerSimComm = 0x18600cu;   // g_player_simcomm
constexpr uint32_t kOpponentSimComm = 0x186010u; // g_opponent_simcomm[i], 4 bytes each
constexpr uint32_t kPlayerSimCar = 0x18604cu;    // g_player_simcar
constexpr uint32_t kSimWorld = 0x186008u;        // g_sim_world
constexpr uint32_t kPlayerCarModel = 0x181af0u;  // g_player_car_model
constexpr uint32_t kOpponentCarModels = 0x181e78u;
constexpr uint32_t kPlayerSimOutput = 0x186050u; // g_player_sim_output, 332 bytes
constexpr uint32_t kSimOutputCopySize = 332;     // SimOutput and the word after it
constexpr uint32_t kSimInputs = 0x17c7c4u;       // g_sim_inputs, 16 x 96 bytes
constexpr uint32_t kSimInputSize = 96;
constexpr uint32_t kSimTicks = 0x1778dcu;        // g_sim_ticks
constexpr uint32_t kSimTicksTotal = 0x1778e0u;   // g_sim_ticks_total
constexpr uint32_t kRaceRunning = 0x17cdc4u;     // g_race_running
constexpr uint32_t kRacePaused = 0x1778a8u;      // g_race_paused
constexpr uint32_t kRaceTask = 0x186004u;        // g_race_task
constexpr uint32_t kCarSimSignal = 0x186000u;    // g_carsim_signal
constexpr uint32_t kCarSimThread = 0x181bfcu;    // g_carsim_thread
constexpr uint32_t kCarSimStopSignal = 0x1778a0u;  // g_carsim_stop_signal
constexpr uint32_t kRaceTimeSample = 0x181c08u;  // g_race_time_sample, 2 words
constexpr uint32_t kPlayerPosition = 0x181e10u;  // g_player_position, 3 floats
constexpr uint32_t kDronePosition = 0x181e20u;   // g_drone_position, 3 floats
constexpr uint32_t kRaceCPortData = 0x181bd0u;   // g_race_cport_data, 44 bytes
constexpr uint32_t kRaceModeWord = 0x1815acu;    // g_race_mode_word
constexpr uint32_t kPhantomRecord = 0x17d684u;   // g_phantom_record: the loaded ghost (header, then frame words)
constexpr uint32_t kPlayerGridSlot = 0x182ad4u;  // the player's grid slot, kept in a recorded ghost's header
constexpr uint32_t kCarTypeRecords = 0x17bde8u;  // g_car_type_records
constexpr uint32_t kReplayRequest = 0x17da24u;   // g_replay_request (s32)

// The input-device records of the game image for controller kinds 1 to 4,
// and the default record.
constexpr uint32_t kDeviceRecords[4] = {0x17c5f8u, 0x17c664u, 0x17c6a0u, 0x17c6dcu};
constexpr uint32_t kDefaultDeviceRecord = 0x17c634u;

// The device record of controller kind `kind` (1 to 4), 0 for any other.
constexpr uint32_t device_record(uint32_t kind) { return kind >= 1 && kind <= 4 ? kDeviceRecords[kind - 1] : 0; }

// A car type record (g_car_type_records[type]): the six values from +152
// that a car's values record takes over.
namespace cartype {
constexpr uint32_t kValues = 152, kValueCount = 6;
}  // namespace cartype
inline void copy_type_values(PPCContext* ctx, uint32_t to, uint32_t from) {
    for (uint32_t i = 0; i < cartype::kValueCount; ++i)
        wr32(ctx, to + cartype::kValues + 4 * i, rd32(ctx, from + cartype::kValues + 4 * i));
}

// Address of race entry i.
constexpr uint32_t racer_at(uint32_t i) { return kRacers + racer::kSize * i; }
// Address of SimInput block k (0 the player, 1 + i opponent i).
constexpr uint32_t sim_input(uint32_t k) { return kSimInputs + kSimInputSize * k; }

// Opponent modes (UI_GetOpponent) and the skidpad's track number.
constexpr uint32_t kVersusCars = 0, kAlone = 1, kVersusPhantom = 2;
using settings::kSkidpad;

// Whether the loaded track has its headlights on and no car shadows.
inline bool shadows_off(PPCContext* ctx) {
    return (rd32(ctx, rd32(ctx, kTrackData) + track::kFlags) & track::kNoShadow) != 0;
}

// The number of computer cars, a signed count (loops run while below it).
inline int32_t num_opponents(PPCContext* ctx) { return static_cast<int32_t>(rd32(ctx, kNumOpponents)); }
using game::record::game_record;
using game::record::gstate;
// The scene object of a car model: the word +16 of the model's record at +16.
inline uint32_t scene_object(PPCContext* ctx, uint32_t model) { return rd32(ctx, rd32(ctx, model + 16) + 16); }

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kGetCarPosition = kTextBase + 0x13f68u;
constexpr uint32_t kUpdateSkidpadSprites = kTextBase + 0x16688u;
constexpr uint32_t kInitCarModel = kTextBase + 0x16d10u;
constexpr uint32_t kInitCarBody = kTextBase + 0x17180u;

}  // namespace tessel::game::racing

// ---- guest routines both the race session and the driver call ------------------
namespace tessel::game::racing::fn {
constexpr uint32_t kUiIsAutoBrakes = kTextBase + 0x31a64u;
constexpr uint32_t kUiIsTraction = kTextBase + 0x31a14u;
constexpr uint32_t kUiIsAntilockBrakes = kTextBase + 0x31a3cu;
constexpr uint32_t kUiIsAutoTrans = kTextBase + 0x319ecu;
using libs::kPunt, libs::kSampleSystemTime;
constexpr uint32_t kFopen = kTextBase + 0x749b0u;
constexpr uint32_t kFscanf = kTextBase + 0x74c20u;
constexpr uint32_t kFprintf = kTextBase + 0x74a38u;
constexpr uint32_t kFclose = kTextBase + 0x74208u;
constexpr uint32_t kFree = kTextBase + 0x74bd0u;
}  // namespace tessel::game::racing::fn

// ---- kernel ordinals (folio 1) --------------------------------------------------------
namespace tessel::game::racing::os {
using libs::kExit, libs::kMemSet, libs::kLookupItem, libs::kAllocMemMasked, libs::kGetCacheInfo, libs::kWaitIO,
      libs::kFlushDCacheAll, libs::kAbortIO, libs::kSendIO, libs::kFreeSignal, libs::kAllocSignal,
      libs::kLockSemaphore, libs::kUnlockSemaphore, libs::kFindItem, libs::kDeleteItem, libs::kSendSignal,
      libs::kWaitSignal, libs::kPrintf, libs::kPrintfSysErr, libs::kStrcpy, libs::kStrcat, libs::kCreateThread;
constexpr uint32_t kTaskItem = 24;         // word of a task's node
}  // namespace tessel::game::racing::os

namespace tessel::game::racing {
// Whether the track-name override at `name` (from the command line) and a
// suffix of suffix_length bytes fit, with their NUL, in a buffer of room
// bytes. A name that does not fit is refused with one line naming it, so
// the caller uses the track's own name instead of overrunning its buffer.
bool track_name_override_fits(PPCContext* ctx, uint32_t name, uint32_t suffix_length, uint32_t room);
}  // namespace tessel::game::racing
