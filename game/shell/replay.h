// The replay and the ghost car: the replay block in the game record, its
// three nodes, the race words a section snapshot carries, and the guest
// addresses the recorder, the replay file and the ghost call one another
// and their neighbours through. All words are big-endian guest words.
#pragma once

#include <cstdint>

#include "game/carsim/driver.h"
#include "game/game.h"
#include "game/carsim/driver.h"
#include "game/race/race_records.h"
#include "game/libs/libs.h"
#include "game/shell/game_record.h"

namespace tessel::game::replay {

// ReplayBlock (1,556 bytes at GameRecord +116): three 512-byte nodes, then
// the control words.
constexpr uint32_t kNodeSize = 512;
constexpr uint32_t kSnapshotNode = 2;   // node 2: the live race at playback start, no frames
constexpr uint32_t kOldest = 1536;      // s32 0 or 1: the node playback starts from
constexpr uint32_t kRecording = 1540;   // s32 0 or 1
constexpr uint32_t kPlayback = 1544;    // s32 -1 off, 0 or 1 a recorded node, 2 the snapshot node
constexpr uint32_t kFrameIndex = 1548;  // u32 playback frame within the playback node
constexpr uint32_t kInitialised = 1552; // u32 nonzero between repInit and repFree
constexpr uint32_t kBlockSize = 1556;
constexpr uint32_t kSectionTicks = 600;  // frames of one recording node

// RepNode (512 bytes).
constexpr uint32_t kPlayerBuffer = 0;       // u32 the player's CarSaveBuffer
constexpr uint32_t kPlayerBufferSize = 4;   // u32
constexpr uint32_t kOpponentBuffers = 8;    // 15 x u32
constexpr uint32_t kOpponentSizes = 68;     // 15 x u32
constexpr uint32_t kFrames = 128;           // u32 frame-word array, 0 in node 2
constexpr uint32_t kFramesSize = 132;       // u32 capacity x 4
constexpr uint32_t kFrameCount = 136;       // u32 frames recorded; 0: no snapshot yet
constexpr uint32_t kSnapLast = 140;         // u32 control-input +12
constexpr uint32_t kSnapBeforeLast = 144;   // u32 control-input +16
constexpr uint32_t kSnapTicks = 148;        // u32 g_sim_ticks
constexpr uint32_t kSnapSeed = 152;         // u32 the rand2 state
constexpr uint32_t kSnapProgress = 156;     // u8 GameRecord +99
constexpr uint32_t kSnapControls = 160;     // u32 x 3: controls +12, +16, +8
constexpr uint32_t kSnapControlsByte = 172; // u8 controls +24
constexpr uint32_t kSimCommCopies = 176;    // u32
constexpr uint32_t kSimCommCopiesSize = 180;
constexpr uint32_t kRacerCopies = 184;      // u32
constexpr uint32_t kRacerCopiesSize = 188;
constexpr uint32_t kSnapPlayerRestart = 192;     // 20 bytes
constexpr uint32_t kSnapOpponentRestarts = 212;  // 15 x 20 bytes
constexpr uint32_t kMaxOpponents = 15;

// Race words of the other subsystems that a snapshot carries.
using racing::kPlayerSimComm, racing::kOpponentSimComm;  // u32 SimComm addresses
constexpr uint32_t kSimCommCar = 980;             // SimComm: u32 its SimCar
constexpr uint32_t kSimCommOutput = 104;          // SimComm bytes 104..435, copied whole
constexpr uint32_t kSimCommCopyBytes = 332;
using racing::kNumOpponents, racing::kRacers;  // 292-byte Racer per car, the player first
constexpr uint32_t kRacerBytes = 292;
using racing::kSimTicks;
using racing::kSimInputs;  // the player's car controls come first
// The cars' crash records (20 bytes each: the player's, then one per opponent).
using simdriver::kPlayerRestart, simdriver::kOpponentRestarts, simdriver::kRestartBytes;

// The recorder's functions.
constexpr uint32_t kAllocRepNode = kTextBase + 0x261ecu;
constexpr uint32_t kFreeRepNode = kTextBase + 0x262ecu;
constexpr uint32_t kSaveCarAndInput = kTextBase + 0x2636cu;
constexpr uint32_t kRestoreCar = kTextBase + 0x2659cu;
constexpr uint32_t kWriteRepNode = kTextBase + 0x267a4u;
constexpr uint32_t kReadRepNode = kTextBase + 0x26934u;

// Their neighbours.
constexpr uint32_t kSrand2 = kTextBase + 0x261d4u;
constexpr uint32_t kGetseed2 = kTextBase + 0x261e0u;
constexpr uint32_t kSkidCullSkids = kTextBase + 0x2e4c0u;
constexpr uint32_t kCreateCarSaveBuffer = kTextBase + 0x3d618u;
constexpr uint32_t kCopyCarState = kTextBase + 0x3d6acu;
constexpr uint32_t kDeleteCarSaveBuffer = kTextBase + 0x3d5acu;

// Kernel and filesystem ordinals.
using libs::kAllocMem, libs::kFreeMem, libs::kMemMove, libs::kMemSet, libs::kPrintf, libs::kStrcpy, libs::kStrcat;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kWriteRawFile, libs::kGetRawFileInfo;
namespace raw_info = libs::raw_info;
using libs::kRawModeRead, libs::kRawModeReplace;

// The opponent count the nodes are laid out for: g_num_opponents, held to
// the fifteen slots a node has.
uint32_t opponent_count(PPCContext* ctx);
// The frame word of a control-input record: buttons in bits 16..31, the
// two analog bytes in bits 8..15 and 0..7 (an unsigned sum, as recorded).
uint32_t frame_word(PPCContext* ctx, uint32_t record);
// Lets the replay file's save and restore failures be reported again after
// their cap (a process that starts over, such as a test run repeated).
void reset_file_reports();

// Guest addresses of routines here that other subsystems call.
constexpr uint32_t kReplayOn = kTextBase + 0x26ee0u;

// Whether the replay plays: repReplayOn on the game record's replay block,
// called from site.
inline bool replay_on(PPCContext* ctx, uint32_t site) {
    return routine(ctx, kReplayOn, site, {record::game_record(ctx) + record::kReplay}) != 0;
}

}  // namespace tessel::game::replay
