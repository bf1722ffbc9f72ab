// A synthetic race track for the opponent AI: an oval of N track points
// (two straights joined by two half circles) with its two edge-point arrays,
// laid out as the race's track data holds them: 32-byte entries, x, y, z at
// +0, +4, +8 (z in the AI's sense, minus the simulation's), the crossing
// line's flags at +12 (2: tested on x, else on z; 1: passed toward larger
// values), the recorded lateral fraction at +16, the point speed at +24 and
// the turn marker at +28 (non-zero on the curves). Entry k and entry k + N
// are the same point, so the arrays hold two laps and two points more, for
// the steering's look-ahead beyond point N.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed {

struct OvalTrackSpec {
    int32_t n = 40;             // track points per lap
    float straight = 200.0f;    // length of each straight
    float radius = 60.0f;       // radius of the half circles
    float half_width = 8.0f;    // centre line to each edge
    float height = 1.0f;        // amplitude of the track's rise and fall (y)
    float straight_speed = 60.0f, curve_speed = 40.0f;
    float centre_x = 0.0f, centre_z = 0.0f;  // the oval's centre (z in the AI's sense)
};

struct OvalTrack {
    int32_t n = 0;
    uint32_t entries = 0;  // entries of each array (2N + 2)
    uint32_t points = 0, edge1 = 0, edge2 = 0;  // guest addresses
    // The values as stored, per entry.
    std::vector<std::array<float, 3>> centre, first_edge, second_edge;
    std::vector<uint32_t> flags;
    std::vector<float> line, speed;
    std::vector<int32_t> turn;
};

// Writes the three arrays back to back from base.
OvalTrack build_oval_track(TestGuest& g, uint32_t base, const OvalTrackSpec& spec = {});

// The game record's track words (+8596 first edges, +8600 second edges,
// +8604 time-table index, +8608 N) and a TrackData record at track_data
// (+4 points, +20 N, +28 start point, +84 pre-race speed), with
// g_track_data (0x184cf8) pointing at it.
void plant_track_words(TestGuest& g, const OvalTrack& t, uint32_t game_record, uint32_t track_data,
                       int32_t time_index = 0, int32_t start_point = 0, float pre_race_speed = 30.0f);

}  // namespace tessel::testbed
