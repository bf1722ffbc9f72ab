/*
 * Builds an oval lap and writes it to guest memory. stadium turns an arc length into a point, its
 * outward normal and a curve flag; build_oval_track samples one lap at even steps, then derives
 * the centre, both edges, crossing flags, line and speed from each sample and keeps a host copy of
 * what it stores. plant_track_words comes after it, since it takes the array addresses and N from
 * the returned OvalTrack.
 */
#include "support/track_maker.h"

#include <cmath>

namespace tessel::testbed {
namespace {

struct Sample {
    float x, z, nx, nz;  // centre and outward normal
    bool curve;
};

// The point at arc length s of a stadium centred on the origin, run
// anticlockwise from the middle of the lower straight.
Sample stadium(const OvalTrackSpec& spec, double s) {
    const double l = spec.straight, r = spec.radius, pi = std::acos(-1.0);
    const double arc = pi * r;
    const double total = 2 * l + 2 * arc;
    // fmod keeps the sign of s, so a negative length is moved up by one lap.
    s = std::fmod(s, total);
    if (s < 0) s += total;
    if (s < l / 2) return {static_cast<float>(s), static_cast<float>(-r), 0, -1, false};
    s -= l / 2;
    if (s < arc) {
        // The angle starts at -pi/2, where the normal is (0, -1) as on the straight before, so the
        // edges join without a step. With the default spec this is s = 100, the point (100, -60).
        const double a = -pi / 2 + s / r;
        return {static_cast<float>(l / 2 + r * std::cos(a)), static_cast<float>(r * std::sin(a)),
                static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), true};
    }
    s -= arc;
    if (s < l) return {static_cast<float>(l / 2 - s), static_cast<float>(r), 0, 1, false};
    s -= l;
    if (s < arc) {
        const double a = pi / 2 + s / r;
        return {static_cast<float>(-l / 2 + r * std::cos(a)), static_cast<float>(r * std::sin(a)),
                static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), true};
    }
    s -= arc;
    return {static_cast<float>(-l / 2 + s), static_cast<float>(-r), 0, -1, false};
}

void poke_point(TestGuest& g, uint32_t at, const std::array<float, 3>& p) {
    for (uint32_t i = 0; i < 3; ++i) g.poke_f32(at + 4 * i, p[i]);
}

}  // namespace

OvalTrack build_oval_track(TestGuest& g, uint32_t base, const OvalTrackSpec& spec) {
    OvalTrack t;
    t.n = spec.n;
    // With 40 points a lap each array has 82 entries, or 2624 bytes.
    t.entries = static_cast<uint32_t>(2 * spec.n + 2);
    t.points = base;
    t.edge1 = base + 32 * t.entries;
    t.edge2 = t.edge1 + 32 * t.entries;
    const double pi = std::acos(-1.0);
    const double total = 2.0 * spec.straight + 2.0 * pi * spec.radius;
    std::vector<Sample> lap;
    for (int32_t k = 0; k < spec.n; ++k) lap.push_back(stadium(spec, total * k / spec.n));

    for (uint32_t i = 0; i < t.entries; ++i) {
        const int32_t k = static_cast<int32_t>(i % static_cast<uint32_t>(spec.n));
        Sample s = lap[static_cast<size_t>(k)];
        s.x += spec.centre_x;
        s.z += spec.centre_z;
        // prev is still relative to the oval's centre, so the next line takes the centre off s
        // again. Adding n - 1 makes point 0 look back to the lap's last point instead of index -1.
        const Sample& prev = lap[static_cast<size_t>((k + spec.n - 1) % spec.n)];
        const float dx = s.x - spec.centre_x - prev.x, dz = s.z - spec.centre_z - prev.z;
        const float y = static_cast<float>(spec.height * std::sin(2.0 * pi * k / spec.n));
        const std::array<float, 3> centre = {s.x, y, s.z};
        // Going against the outward normal makes the first edge the inner one, the second the
        // outer.
        const std::array<float, 3> e1 = {s.x - spec.half_width * s.nx, y, s.z - spec.half_width * s.nz};
        const std::array<float, 3> e2 = {s.x + spec.half_width * s.nx, y, s.z + spec.half_width * s.nz};
        // The axis with the larger step decides: along the lower straight (dx > 0) the result is
        // 3, along the upper 2, in the middle of the right curve 1 and of the left curve 0.
        const uint32_t flags = std::fabs(dx) >= std::fabs(dz) ? (2u | (dx > 0 ? 1u : 0u)) : (dz > 0 ? 1u : 0u);
        const float line = static_cast<float>(0.5 + 0.2 * std::sin(6.0 * pi * k / spec.n));
        const float speed = s.curve ? spec.curve_speed : spec.straight_speed;
        const int32_t turn = s.curve ? 1 : 0;

        const uint32_t at = 32 * i;
        poke_point(g, t.points + at, centre);
        g.poke32(t.points + at + 12, flags);
        g.poke_f32(t.points + at + 16, line);
        g.poke_f32(t.points + at + 24, speed);
        g.poke32(t.points + at + 28, static_cast<uint32_t>(turn));
        poke_point(g, t.edge1 + at, e1);
        poke_point(g, t.edge2 + at, e2);

        t.centre.push_back(centre);
        t.first_edge.push_back(e1);
        t.second_edge.push_back(e2);
        t.flags.push_back(flags);
        t.line.push_back(line);
        t.speed.push_back(speed);
        t.turn.push_back(turn);
    }
    return t;
}

// N goes into both records from the same t.n, so the two cannot disagree.
void plant_track_words(TestGuest& g, const OvalTrack& t, uint32_t game_record, uint32_t track_data,
                       int32_t time_index, int32_t start_point, float pre_race_speed) {
    g.poke32(0x184cf4, game_record);
    g.poke32(game_record + 8596, t.edge1);
    g.poke32(game_record + 8600, t.edge2);
    g.poke32(game_record + 8604, static_cast<uint32_t>(time_index));
    g.poke32(game_record + 8608, static_cast<uint32_t>(t.n));
    g.poke32(0x184cf8, track_data);
    g.poke32(track_data + 4, t.points);
    g.poke32(track_data + 20, static_cast<uint32_t>(t.n));
    g.poke32(track_data + 28, static_cast<uint32_t>(start_point));
    g.poke_f32(track_data + 84, pre_race_speed);
}

}  // namespace tessel::testbed
