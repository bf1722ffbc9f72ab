// The opponent AI's synthetic image: the float pool its routines read
// (0x106fd8..0x1070c4), the strings it prints, the race-time thresholds and
// follow tables, and the tables the image's data fix-ups fill (mode
// routines, state tables by position). Every AI test plants them; the
// values are chosen so that the routines' bands and bounds are distinct.
// State tables (StateRow arrays) are written by write_state_table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed::ai {

// One float of the pool.
struct PoolFloat {
    uint32_t addr;
    float value;
};
// The whole pool, in address order.
const std::vector<PoolFloat>& ai_float_pool();
// The value the pool holds at addr (the test-side reference reads these).
float c(uint32_t addr);

constexpr uint32_t kModeRoutines = 0x176100, kStateFirstRow = 0x1760c4, kStateTableByPosition = 0x176070;
constexpr uint32_t kTable0 = 0x176140, kTable1 = 0x17654c, kTable2 = 0x176d64, kTable3 = 0x177170;
constexpr uint32_t kFollowDists = 0x1775c0, kFollowCurves = 0x177590, kRaceTimeThresholds = 0x17757c;
constexpr uint32_t kFinalLapText = 0x1070c8, kWinnerText = 0x1070e0, kPlayerDoneText = 0x1070ea,
                   kRaceOverText = 0x1070ff;

// The mode routine of each state, as the image's fix-ups write them.
constexpr std::array<uint32_t, 15> kModeRoutineAddrs = {
    0x1049dc, 0x104cc8, 0x104e44, 0x104ef0, 0x1050f8, 0x105710, 0x1059b0, 0x105a9c,
    0x105ba0, 0x105d00, 0x105e24, 0x10622c, 0x1065d4, 0x106728, 0x105404};

// The follow tables: two rows each.
constexpr std::array<int32_t, 4> kFollowDistWords = {900, 100, 1600, 225};
constexpr std::array<int32_t, 12> kFollowCurveWords = {100, -4, 400, 0, 900, 6, 225, -3, 900, 1, 1600, 5};
constexpr std::array<int32_t, 4> kRaceTimes = {0, 100, 200, 300};

// Plants the pool, the square-root kernels' constants, the strings, the thresholds, the follow tables, the mode
// routines and the tables by position (positions 0-2: 0x17654c, 3-4:
// 0x176d64, 5-6: 0x177170, 7-20: 0x176140).
void plant_ai_constants(TestGuest& g);

// One StateRow: the last row of its group or not, the match value and mask,
// the weights of the 15 target states (hundredths).
struct StateRowSpec {
    bool last;
    uint32_t value, mask;
    std::array<uint8_t, 15> weights;
};
// Writes a state table at addr: the groups of states 0..14 in order, each
// group's rows back to back, and g_state_first_row from their starts (the
// same numbering must hold for every table: pass groups of equal sizes).
void write_state_table(TestGuest& g, uint32_t addr, const std::array<std::vector<StateRowSpec>, 15>& groups);

}  // namespace tessel::testbed::ai
