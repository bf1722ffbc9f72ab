// The high-score table (five best lap times and five best average speeds
// per track, the same 1,200 bytes in memory and in the card file), the
// results of the last race, and the name-entry keyboard that names a new
// entry. The high-score screens read the results words and the board.
#pragma once

#include <cstdint>

namespace tessel::game::hs {

// HighScoreTable: six tracks of 200 bytes; per track five lap-time entries,
// then five speed entries at +100. Entry: u32 ticks or f32 speed, then a
// 16-byte NUL-terminated name.
constexpr uint32_t kTable = 0x17c134u;  // g_high_scores
constexpr uint32_t kTrackLengths = 0x17c79cu;  // g_track_lengths: f32 per track
constexpr uint32_t kTableSize = 1200;
constexpr uint32_t kTracks = 6, kTrackSize = 200, kSpeedList = 100;
constexpr uint32_t kEntries = 5, kEntrySize = 20, kEntryName = 4, kNameSize = 16;
constexpr uint32_t kFileName = 0x11dcf9u;  // the card file's name

constexpr uint32_t entry(uint32_t track, uint32_t list, uint32_t i) {
    return kTable + kTrackSize * track + list + kEntrySize * i;
}

// g_race_results, written after each race.
constexpr uint32_t kResultBestLap = 0x17c5e4u;    // u32 best lap entered, 0 without a lap
constexpr uint32_t kResultSpeed = 0x17c5e8u;      // f32 average speed
constexpr uint32_t kResultPosition = 0x17c5ecu;   // u32 race position, 0 for outcome 2
constexpr uint32_t kResultSpeedRank = 0x17c5f0u;  // u32 1-5 in the speed list, 0 for none
constexpr uint32_t kResultTimeRank = 0x17c5f4u;   // u32 1-5 in the lap-time list, 0 for none

// NameEntryBoard, an art record whose address the art loading stores in
// g_name_entry_board (also called g_hs_keyboard / HsKeyboard).
constexpr uint32_t kBoardPointer = 0x182adcu;
constexpr uint32_t kKeySize = 24;
constexpr uint32_t kKeyKind = 0, kKeyChar = 1, kKeyNeighbours = 20;  // neighbours for bits 1, 2, 4, 8
constexpr uint32_t kBoardName = 984, kBoardLength = 1000, kBoardKey = 1004;
constexpr uint32_t kMaxNameLength = 15;
constexpr uint8_t kKindChar = 0, kKindEnd = 1, kKindDelete = 2, kKindClear = 3;

// g_score_repeat_timer: the cursor's auto-repeat countdown.
constexpr uint32_t kRepeatTimer = 0x17c130u;

// The routines, by guest address.
constexpr uint32_t kGetName = 0x11d68cu, kCheckNewTime = 0x11d6b8u, kCheckNewMph = 0x11d750u,
                   kLoadHighScores = 0x11d814u, kSaveHighScores = 0x11d874u, kPrintHighScores = 0x11d8e4u,
                   kCalcResults = 0x11d984u, kDoHighScores = 0x11dae4u, kIterateEntry = 0x11d40cu;

}  // namespace tessel::game::hs
