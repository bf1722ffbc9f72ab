// The opponent AI's race data for whole races on the synthetic oval track:
// state tables that take a drone through every state and back to driving
// when a manoeuvre reports its end, written into the four tables the image
// selects by race position. Used by the AI's own race test and by the race
// end to end.
#pragma once

#include <array>
#include <vector>

#include "support/ai_constants.h"
#include "support/guest_testbed.h"

namespace tessel::testbed::ai {

// The groups of states 0..14 of the race tables.
std::array<std::vector<StateRowSpec>, 15> race_state_tables();

// Writes race_state_tables() into all four tables (0x176140, 0x17654c,
// 0x176d64, 0x177170) and g_state_first_row; plant_ai_constants first.
void write_race_state_tables(TestGuest& g);

}  // namespace tessel::testbed::ai
