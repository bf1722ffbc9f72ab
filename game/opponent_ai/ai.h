// The opponent AI's records, tables and shared helpers: the AI fields of the
// race entries (`Racer`), the per-car records its routines are handed, the
// tables of the guest image that drive its state machine, and the guest
// addresses of its routines and of the routines it calls. Every routine of
// the AI is a translated guest function in this folder; they reach one
// another only through the dispatch path.
#pragma once

#include <cstdint>

#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/physics/objects.h"
#include "game/race/race_records.h"
#include "game/shell/game_record.h"

namespace tessel::game::ai {

// ---- race globals -------------------------------------------------------------
// The race's globals, owned by the race records.
using racing::kMaxRacers;
using racing::kNumLaps;
using racing::kNumOpponents;
using racing::kRacers;
using racing::kSimTicks;
using racing::kTrackData;
using racing::racer_at;
constexpr uint32_t kRacerSize = racing::racer::kSize;
constexpr uint32_t kSlowTicks = 0x17bd94u;     // s32 per racer
constexpr uint32_t kCarInputs = racing::kSimInputs;  // 96 bytes per racer
using racing::kPlayerPreRaceSpeed;  // f32, the player's extra pre-race speed
constexpr uint32_t kLookAheadBias = 0x1815c4u;       // f32, zero-initialised, never written
constexpr uint32_t kRaceTimeThresholds = 0x17757cu;  // s32 per time-table index 0..3
constexpr uint32_t kUpdateScratch = 0x185f40u;       // 16 words UpdateBits clears
constexpr uint32_t kRankKeys = 0x185f80u;            // g_rank_keys
constexpr uint32_t kRankOrder = 0x185fc0u;           // g_rank_order

// The player's fields read by absolute address.
using racing::kPlayerPlace;
constexpr uint32_t kPlayerLapTime = kRacers + 60;
constexpr uint32_t kPlayerSpeed = kRacers + 64;
constexpr uint32_t kPlayerAhead = kRacers + 92;
constexpr uint32_t kPlayerInputs = kCarInputs;

// ---- tables of the guest image --------------------------------------------------
constexpr uint32_t kModeRoutines = 0x176100u;         // 15 words: mode routine per state
constexpr uint32_t kStateFirstRow = 0x1760c4u;        // 15 words: first StateRow per state
constexpr uint32_t kStateTableByPosition = kDataBase;  // 21 words, the first of the data section
constexpr uint32_t kPlayerStateTable = 0x17654cu;     // the table of positions 0 to 2
constexpr uint32_t kFollowDists = 0x1775c0u;          // 8-byte rows
constexpr uint32_t kFollowCurves = 0x177590u;         // 24-byte rows
constexpr uint32_t kStateRowSize = 28;
constexpr uint32_t kStateCount = 15;

// ---- Racer: the AI's fields ------------------------------------------------------
namespace racer {
// The fields the race reads too are the race's.
using racing::racer::kIndex, racing::racer::kLaps, racing::racer::kLapTime, racing::racer::kSpeed,
      racing::racer::kSimComm, racing::racer::kStateTable;
constexpr uint32_t kPointIndex = 8;      // s32 next checkpoint
constexpr uint32_t kLastPoint = 12;      // s32
constexpr uint32_t kMissedPoints = 16;   // s32
constexpr uint32_t kRacePosition = 20;   // u32 1 = leader
constexpr uint32_t kTargetPoint = 24;    // 3 x f32
constexpr uint32_t kPosition = 36;       // 3 x f32 (x, y, minus the simulation's z)
constexpr uint32_t kLastLapTime = 48;    // u32
constexpr uint32_t kBestLapTime = 52;    // u32
constexpr uint32_t kTotalTime = 56;      // u32
constexpr uint32_t kCarClass = 68;       // u32 a word of the car the AI only reads
constexpr uint32_t kPointTick = 72;      // u32
constexpr uint32_t kCheckTick = 76;      // u32
constexpr uint32_t kState = 80;          // u32 0..14
constexpr uint32_t kModeRoutine = 84;    // u32 guest address
constexpr uint32_t kPoints = 88;         // u32 the track point array
constexpr uint32_t kAhead = 92;          // u32
constexpr uint32_t kDemandFactor = 96;   // s32 (the reverse tick counter while recovering)
constexpr uint32_t kLapVoid = 100;       // u32
constexpr uint32_t kLineHold = 104;      // s32
constexpr uint32_t kLine = 108;          // f32
constexpr uint32_t kSpeedBonus = 112;    // s32
constexpr uint32_t kSpeedJitter = 116;   // s32
constexpr uint32_t kJitterTimer = 120;   // s32
constexpr uint32_t kModeFlags = 124;     // u32
constexpr uint32_t kPartner = 128;       // u32
constexpr uint32_t kSavedLine = 132;     // f32
constexpr uint32_t kPassLine = 136;      // f32
constexpr uint32_t kTrackOrder = 148;    // 16 x u32
constexpr uint32_t kModeTimer = 264;     // s32
constexpr int32_t kManoeuvreTicks = 1800;  // a side-by-side or tailing manoeuvre's time limit
constexpr uint32_t kFollowRow = 268;     // u16
constexpr uint32_t kLineChoice = 270;    // u16
constexpr uint32_t kTailTarget = 272;    // s16
constexpr uint32_t kReplace = 284;       // u8
constexpr uint32_t kPlayerDist2 = 288;   // f32
}  // namespace racer

// Bits of the condition word and of `mode_flags`.
namespace bits {
constexpr uint32_t kSlowCar = 0x2000;       // mode_flags: pre-race bump / demand factor applied
constexpr uint32_t kOvertaken = 0x10000;
constexpr uint32_t kPassOver = 0x20000;
constexpr uint32_t kGiveUp = 0x40000;
constexpr uint32_t kSlowLong = 0x80000;
constexpr uint32_t kManoeuvreOver = 0x100000;
constexpr uint32_t kAheadOfPlayer = 0x200000;
constexpr uint32_t kPointSpeed = 0x400000;
constexpr uint32_t kBumping = 0x800000;
constexpr uint32_t kUnsafePass = 0x1000000;
constexpr uint32_t kBehindConvoy = 0x2000000;
}  // namespace bits

// AI states with a meaning of their own outside their routine.
constexpr uint32_t kStateInitPass = 3, kStateStartPass = 4, kStateFinishPass = 5, kStateInitTail = 10,
                   kStateTailMode = 11, kStateInitSide = 12, kStateWeakPass = 14;

// ---- track point (32 bytes) -------------------------------------------------------
namespace point {
// The race's checkpoint entry: its position and flags (2: line on x, else on
// z; 1: passed toward larger values) are the race's fields.
using racing::checkpoint::kSize, racing::checkpoint::kX, racing::checkpoint::kY, racing::checkpoint::kZ,
      racing::checkpoint::kFlags;
constexpr uint32_t kLine = 16;   // f32 recorded lateral fraction
constexpr uint32_t kSpeed = 24;  // f32 point speed
constexpr uint32_t kTurn = 28;   // s32 non-zero: the turn rule applies
constexpr uint32_t kOnX = 2, kTowardLarger = 1;
}  // namespace point

// ---- SimComm, SimOutput and the drive request ---------------------------------------
// The mailbox and object fields are the simulation's own; these name the
// ones the AI reads.
constexpr uint32_t kScPosition = carsim::comm::kOutput + carsim::output::kChassisPos;   // 3 x f32
constexpr uint32_t kScMatrix = carsim::comm::kOutput + carsim::output::kChassisOrient;  // 3 x 3 f32, rows of 12 bytes
constexpr uint32_t kScSimCar = carsim::comm::kCar;  // u32, 0 when the car has none
constexpr uint32_t kChassisSpeed = physics::obj::kVel + 8;  // f32: the chassis object's (SimCar +0) forward velocity
constexpr uint32_t kOutPosition = carsim::output::kChassisPos;  // SimOutput copy: 3 x f32
constexpr uint32_t kOutCarState = carsim::output::kEngineRpm;   // SimOutput copy: f32
constexpr uint32_t kControlBits = 20;  // control record: u32, bit value 8
constexpr uint32_t kControlBit = 8;

// The drive request is the car's SimInput: the AI sets its automatic brake,
// gear, starter and automatic shift bytes, its target point (in the
// simulation's axes) and speeds, the two words StuffDataIn sets (ambient
// temperature and air pressure) and the draft (wind) vector.
namespace input = carsim::input;
namespace request {
constexpr uint8_t kDriveGear = 5, kFirstGear = 1, kReverse = 0xff;
}  // namespace request

// ---- routines ------------------------------------------------------------------------
constexpr uint32_t kInBack = kTextBase + 0x38b0u;
constexpr uint32_t kInFront = kTextBase + 0x39acu;
constexpr uint32_t kEvalCheckPoints = kTextBase + 0x31acu;
constexpr uint32_t kFindNearestPoint = kTextBase + 0x3120u;
constexpr uint32_t kWinTie = kTextBase + 0x3638u;
constexpr uint32_t kRankOppPositions = kTextBase + 0x36f4u;
constexpr uint32_t kUpdateBits = kTextBase + 0x3a48u;
constexpr uint32_t kChangeState = kTextBase + 0x3d84u;
constexpr uint32_t kCheckSides = kTextBase + 0x3fc8u;
constexpr uint32_t kAntiBump = kTextBase + 0x429cu;
constexpr uint32_t kCheckForSafePass = kTextBase + 0x4374u;
constexpr uint32_t kDoBumperCheck = kTextBase + 0x44c0u;
constexpr uint32_t kGetD = kTextBase + 0x44ccu;
constexpr uint32_t kCalcLineOffset = kTextBase + 0x450cu;
constexpr uint32_t kFindPoints = kTextBase + 0x4594u;
constexpr uint32_t kGetcpDist = kTextBase + 0x4658u;
constexpr uint32_t kGetNewTarget = kTextBase + 0x47f4u;
constexpr uint32_t kTurnCheck = kTextBase + 0x490cu;
constexpr uint32_t kSteer = kTextBase + 0x496cu;
constexpr uint32_t kCalcLineFromPos = kTextBase + 0x6090u;
constexpr uint32_t kGetDists = kTextBase + 0x6120u;
constexpr uint32_t kGetABC = kTextBase + 0x6150u;
using carsim::kGetSimoutput;
using game::settings::kUiGetOpponent;
using game::settings::kUiGetTrack;
using game::settings::kUiIsArcadeMode;
using libs::kMatrixTimesVector, libs::kTransposedTimesVector, libs::kSqrtOneStep;

using libs::kPrintf;

// ---- helpers ---------------------------------------------------------------------------
using game::record::game_record;
inline uint8_t race_phase(PPCContext* ctx) { return rd8(ctx, game_record(ctx) + record::kRaceProgress); }
inline void set_race_phase(PPCContext* ctx, uint8_t phase) {
    wr8(ctx, game_record(ctx) + record::kRaceProgress, phase);
}
// GameRecord +8596 .. +8608: the edge arrays, the time-table index, the point count.
inline uint32_t edge_points(PPCContext* ctx, uint32_t which) {
    return rd32(ctx, game_record(ctx) + record::kTrackHeader + 4 * which);
}
inline int32_t time_table_index(PPCContext* ctx) {
    return static_cast<int32_t>(rd32(ctx, game_record(ctx) + record::kTrackHeader + 8));
}
inline int32_t point_count(PPCContext* ctx) {
    return static_cast<int32_t>(rd32(ctx, game_record(ctx) + record::kTrackHeader + 12));
}
constexpr uint32_t kPlayerAiFlag = record::kSimSetupFlag;  // u8 GameRecord +112

using racing::num_opponents;
inline int16_t tail_target(PPCContext* ctx, uint32_t r) {
    return static_cast<int16_t>(rd16(ctx, r + racer::kTailTarget));
}
inline float rf(PPCContext* ctx, uint32_t r, uint32_t field) { return rd_f32(ctx, r + field); }
inline void set_flags(PPCContext* ctx, uint32_t r, uint32_t bit) {
    wr32(ctx, r + racer::kModeFlags, rd32(ctx, r + racer::kModeFlags) | bit);
}
inline void clear_flags(PPCContext* ctx, uint32_t r, uint32_t bit) {
    wr32(ctx, r + racer::kModeFlags, rd32(ctx, r + racer::kModeFlags) & ~bit);
}
// Track point k of the racer's own array (k as the guest indexes it, unbounded).
inline uint32_t track_point(PPCContext* ctx, uint32_t r, int32_t k) {
    return rd32(ctx, r + racer::kPoints) + point::kSize * static_cast<uint32_t>(k);
}
// The point speed of the racer's current track point.
inline float point_speed(PPCContext* ctx, uint32_t r) {
    return rd_f32(ctx, track_point(ctx, r, static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex))) + point::kSpeed);
}
// A signed word's absolute value as the guest's shift-and-subtract forms it
// (the most negative value stays as it is).
inline int32_t guest_abs(int32_t v) {
    const uint32_t sign = static_cast<uint32_t>(v >> 31);
    return static_cast<int32_t>((static_cast<uint32_t>(v) ^ sign) - sign);
}
// The guest's fnmadd: -(a·b + c) rounded once; a NaN keeps its sign.
inline float fnmadd_single(float a, float b, float c) {
    const float r = ppc_fma_single(a, b, c);
    return r != r ? r : -r;
}

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kProcessCheckPoints = kTextBase + 0x03258u;
constexpr uint32_t kWalkStateTable = kTextBase + 0x03e28u;

}  // namespace tessel::game::ai
