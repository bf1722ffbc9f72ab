// Set-up, checkpoints, laps and the race phase.
#include <cmath>
#include <limits>

#include "ai_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace ai_test;

// Runs checkpoint routines of the emulated program by address and checks what they leave in guest
// memory. Each test writes racer words and a car position, runs one routine and reads the words
// back. Most go through process(), where one call tests a car against the point it is due to pass
// and a pass drives the point index, missed count, laps, lap times and race phase. Position and
// expected point must therefore be set together before each call. Racer 0 is the player; the
// others are opponents.
constexpr uint32_t kInitStateTableVars = 0x1035f8, kLoadPersonalities = 0x106f1c, kProcessCheckPoints = 0x103258,
                   kEvalCheckPoints = 0x1031ac, kFindNearestPoint = 0x103120, kCrossProduct = 0x10323c;

// Starts each test with three opponents and the tick clock at 1000, so expected tick values can be
// written as plain numbers.
class Checkpoints : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        racers(3);
        g().poke32(kSimTicks, 1000);
    }
    // Puts car k's simulation output on the centre of track point p.
    void at_point(uint32_t k, int32_t p, float ahead = 0.0f) {
        // Bit 1 of the flags selects the axis that is crossed (set for x, clear for z) and bit 0
        // the direction of travel along it. A positive ahead thus lands past the line and a
        // negative one short of it: with flags 3 and ahead 0.5 the car sits at x + 0.5, with flags
        // 2 at x - 0.5.
        const auto& c = track.centre[static_cast<size_t>(p)];
        const uint32_t f = track.flags[static_cast<size_t>(p)];
        const float step = (f & 1) ? ahead : -ahead;
        place(k, c[0] + ((f & 2) ? step : 0), c[1], c[2] + ((f & 2) ? 0 : step));
    }
    // The result is 1 when the car passed its expected point in this call and 0 otherwise.
    uint32_t process(uint32_t k) { return run(kProcessCheckPoints, {output(k), racer(k), simcomm(k)}); }
};

// Slots 0 to 9 are filled with marker values first, one more than the player and eight opponents
// need. Slot 9 must keep its markers, which shows that both set-up loops stop at the racer count.
TEST_F(Checkpoints, SetUpStartsEveryCarDrivingAndLoadsTheTablesByGridPosition) {
    racers(8);
    for (uint32_t k = 0; k <= 9; ++k) {
        set_tail(k, -1);
        set(k, kState, 7);
        set(k, kStateTable, 0xdead);
    }
    run(kInitStateTableVars);
    for (uint32_t k = 0; k <= 8; ++k) {
        EXPECT_EQ(word(k, kState), 0u);
        EXPECT_EQ(word(k, kModeRoutine), 0x1049dcu);
    }
    EXPECT_EQ(word(9, kState), 7u);

    run(kLoadPersonalities);
    // The expected seed is found by advancing a copy of the starting value once, so a second draw
    // or a missing one would both fail.
    uint32_t seed = 12345;
    next_rand(seed);
    EXPECT_EQ(g().peek32(kSeed), seed) << "exactly one draw";
    EXPECT_EQ(word(0, kStateTable), 0x17654cu);
    EXPECT_EQ(sword(0, kBonus), 5);
    // Entry 0 only fills the place of the player, since the loop below starts at 1. Opponents
    // share a table in pairs: 1 and 2, 3 and 4, and so on.
    const uint32_t want[] = {0, 0x17654c, 0x17654c, 0x176d64, 0x176d64, 0x177170, 0x177170, 0x176140, 0x176140};
    for (uint32_t k = 1; k <= 8; ++k) EXPECT_EQ(word(k, kStateTable), want[k]) << "drone " << k;
    for (uint32_t k = 0; k <= 8; ++k) EXPECT_EQ(tail(k), 0) << k;
    EXPECT_EQ(tail(9), -1);
    EXPECT_EQ(word(9, kStateTable), 0xdeadu);
}

// With a count of zero, slot 0 must still be set up while the markers in slot 1 survive.
TEST_F(Checkpoints, WithoutOpponentsOnlyThePlayerIsSetUp) {
    racers(0);
    set_tail(1, -1);
    set(1, kStateTable, 0xdead);
    set(1, kState, 4);
    run(kInitStateTableVars);
    run(kLoadPersonalities);
    EXPECT_EQ(word(0, kStateTable), 0x17654cu);
    EXPECT_EQ(word(0, kModeRoutine), 0x1049dcu);
    EXPECT_EQ(word(1, kStateTable), 0xdeadu);
    EXPECT_EQ(word(1, kState), 4u);
    EXPECT_EQ(tail(1), -1);
}

TEST_F(Checkpoints, OnePassAdvancesByOneAndRefreshesSpeedAndPosition) {
    set(2, kPointIndex, 5);
    set(2, kLastPoint, 4);
    // Half a unit past the line of point 5, with point 4 as the last one passed, so nothing was
    // skipped and the missed count stays 0.
    at_point(2, 5, 0.5f);
    g().poke_f32(simcomm(2) + 116, 2.5f);
    chassis_speed(2, 30.0f);
    EXPECT_EQ(process(2), 1u);
    EXPECT_EQ(sword(2, kPointIndex), 6);
    EXPECT_EQ(sword(2, kLastPoint), 5);
    EXPECT_EQ(sword(2, kMissed), 0);
    EXPECT_EQ(word(2, kPointTick), 1000u);
    EXPECT_EQ(fl(2, kSpeed), c(0x106fe0) * 30.0f);
    EXPECT_EQ(fl(2, kPos + 4), 2.5f);
    // The third coordinate changes sign on its way from the simulation block to the racer, while
    // the second is copied unchanged.
    EXPECT_EQ(fl(2, kPos + 8), -g().peek_f32(simcomm(2) + 120));

    // Short of the next line: no pass, the check tick follows the clock.
    g().poke32(kSimTicks, 1001);
    at_point(2, 6, -0.5f);
    g().poke32(simcomm(2) + 980, 0);
    EXPECT_EQ(process(2), 0u);
    EXPECT_EQ(sword(2, kPointIndex), 6);
    EXPECT_EQ(word(2, kCheckTick), 1001u);
    EXPECT_EQ(word(2, kPointTick), 1000u);
    EXPECT_EQ(fl(2, kSpeed), c(0x106fe0) * 30.0f) << "no SimCar: the speed stays";
}

TEST_F(Checkpoints, MissedPointsVoidTheLapFromAQuarterOfTheTrack) {
    // Points skipped are the passed index less the last one less 1: from 37 to 40 that is 2. Added
    // to 7 missed it gives 9 and the lap counts; added to 8 it gives 10 and the lap is lost.
    const int32_t n = track.n;  // 40: a quarter is 10
    struct Case {
        int32_t missed_before, last, k;
        uint32_t laps;
    } cases[] = {
        {0, n - 3, n, 1},       // a gap of two adds 2: 2 < 10 counts
        {7, n - 3, n, 1},       // 9 < 10 counts
        {8, n - 3, n, 0},       // 10 voids the crossing
        {-5, n, n, 1},          // a negative count is cleared on a pass
    };
    for (const Case& t : cases) {
        set(1, kLaps, 0);
        set(1, kLapVoid, 0);
        set(1, kMissed, static_cast<uint32_t>(t.missed_before));
        set(1, kLastPoint, static_cast<uint32_t>(t.last));
        set(1, kPointIndex, static_cast<uint32_t>(t.k));
        set(1, kLapTime, 700);
        at_point(1, t.k, 0.25f);
        EXPECT_EQ(process(1), 1u);
        EXPECT_EQ(word(1, kLaps), t.laps) << t.missed_before;
        EXPECT_EQ(sword(1, kPointIndex), 0);
        EXPECT_EQ(sword(1, kLastPoint), 0);
        EXPECT_EQ(sword(1, kMissed), 0) << "every crossing clears the count";
        // Only a counted lap restarts the lap clock; otherwise the 700 set above stays.
        EXPECT_EQ(word(1, kLapTime), t.laps ? 0u : 700u);
    }
    // A gap in mid-lap adds the points skipped to the count (a single
    // skipped point counts; the next point adds none); a count that stays
    // negative is cleared.
    struct Gap {
        // Every row starts with last point 3. Passing point 7 skips 4, 5 and 6, so 1 becomes 4, -2
        // becomes 1, and -5 reaches only -2 and is cleared to 0.
        int32_t before, k, after;
    } gaps[] = {{1, 7, 4}, {1, 5, 2}, {1, 4, 1}, {-5, 4, 0}, {-5, 7, 0}, {-3, 7, 0}, {-2, 7, 1}};
    for (const Gap& t : gaps) {
        set(1, kMissed, static_cast<uint32_t>(t.before));
        set(1, kLastPoint, 3);
        set(1, kPointIndex, static_cast<uint32_t>(t.k));
        at_point(1, t.k, 0.25f);
        process(1);
        EXPECT_EQ(sword(1, kMissed), t.after) << t.before << " then point " << t.k;
    }
    // A pass below last_point changes no counters but refreshes the tick.
    set(1, kLastPoint, 9);
    set(1, kPointIndex, 8);
    g().poke32(kSimTicks, 1200);
    at_point(1, 8, 0.25f);
    EXPECT_EQ(process(1), 1u);
    EXPECT_EQ(sword(1, kPointIndex), 8);
    EXPECT_EQ(sword(1, kLastPoint), 9);
    EXPECT_EQ(word(1, kPointTick), 1200u);
}

TEST_F(Checkpoints, LapsCountOnlyWhenNotVoidAndNotOnTrackFour) {
    const int32_t n = track.n;
    // Takes racer 1 over the line from the point just before it, with one lap and a total time of
    // 100 already recorded. All inputs are set again on each call, the track number included, so
    // the crossings do not affect one another.
    auto cross = [&](uint32_t lap_void, uint32_t track_no, uint32_t lap_time, uint32_t best) {
        track_index = track_no;
        set(1, kLaps, 1);
        set(1, kLapVoid, lap_void);
        set(1, kLapTime, lap_time);
        set(1, kBestLap, best);
        set(1, kTotalTime, 100);
        set(1, kLastPoint, static_cast<uint32_t>(n - 1));
        set(1, kPointIndex, static_cast<uint32_t>(n));
        at_point(1, n, 0.1f);
        process(1);
    };
    cross(1, 0, 900, 0x7fffffff);
    EXPECT_EQ(word(1, kLaps), 1u);
    // A void crossing uses up the void mark, so the lap that starts here can count.
    EXPECT_EQ(word(1, kLapVoid), 0u);
    EXPECT_EQ(word(1, kLapTime), 900u) << "the void lap's time keeps running";

    // Neither void nor short of points, this crossing is refused for track number 4 alone.
    cross(0, 4, 900, 0x7fffffff);
    EXPECT_EQ(word(1, kLaps), 1u);

    cross(0, 0, 900, 0x7fffffff);
    EXPECT_EQ(word(1, kLaps), 2u);
    EXPECT_EQ(word(1, kLastLap), 900u);
    EXPECT_EQ(word(1, kTotalTime), 1000u);
    EXPECT_EQ(word(1, kBestLap), 900u);
    EXPECT_EQ(word(1, kLapTime), 0u);

    // Read as signed, 0x90000000 is negative and would beat 0x7fffffff; unsigned, it is the larger
    // value and the best lap stays.
    cross(0, 0, 0x90000000u, 0x7fffffff);
    EXPECT_EQ(word(1, kBestLap), 0x7fffffffu) << "the best lap compares unsigned";
    cross(0, 0, 1200, 1000);
    EXPECT_EQ(word(1, kBestLap), 1000u);
}

// The limit is strict: 300 ticks since the last pass leaves the car alone, 301 moves it. The
// player is moved only when the player AI value is 1, not for 0 or 2.
TEST_F(Checkpoints, ACarWithoutAPassFor301TicksIsReplaced) {
    struct Case {
        uint32_t k;
        uint32_t since;
        uint8_t player_ai;
        bool moved;
    } cases[] = {
        {1, 300, 0, false}, {1, 301, 0, true}, {0, 301, 0, false}, {0, 301, 2, false}, {0, 301, 1, true},
    };
    for (const Case& t : cases) {
        player_ai(t.player_ai);
        g().poke32(kSimTicks, 5000);
        set(t.k, kPointTick, 5000 - t.since);
        set(t.k, kPointIndex, 30);
        set(t.k, kLastPoint, 29);
        const auto& p = track.centre[12];
        place(t.k, p[0], p[1], p[2] - 1.0f);  // near point 12, short of point 30
        // Being moved does not count as a pass, so the result is 0 even in the rows where the
        // index jumps from 30 to 12.
        EXPECT_EQ(process(t.k), 0u);
        EXPECT_EQ(sword(t.k, kPointIndex), t.moved ? 12 : 30) << t.k << " " << t.since;
        EXPECT_EQ(sword(t.k, kLastPoint), t.moved ? 12 : 29);
        // The tick restarts with the move, which gives the car a full new interval before it can
        // be moved again.
        EXPECT_EQ(word(t.k, kPointTick), t.moved ? 5000u : 5000u - t.since);
    }
}

// With 40 points, phase 0 becomes 1 from point 32 and phase 1 becomes 2 from point 35. Later steps
// depend on the current phase too: a leader finishing lap 2 of 3 brings the final lap from phase 4
// but not from phase 3.
TEST_F(Checkpoints, ThePhaseMovesOnlyByItsRoutes) {
    const int32_t n = track.n;
    g().poke32(kNumLaps, 3);
    struct Case {
        uint8_t before;
        uint32_t laps_before, player_laps;
        int32_t k;        // the point passed
        uint32_t k_racer;
        uint8_t after;
        const char* text;
    } cases[] = {
        {0, 0, 0, n - 8, 1, 1, ""},            {0, 0, 0, n - 9, 1, 0, ""},
        {1, 0, 0, n - 5, 1, 2, ""},            {0, 0, 0, n - 6, 1, 1, ""},
        {3, 1, 0, 4, 1, 4, ""},                {2, 1, 0, 4, 1, 2, ""},
        {2, 0, 0, n, 1, 3, ""},                // the first crossing (void lap)
        {4, 1, 0, n, 1, 5, "Final lap\n"},     {3, 1, 0, n, 1, 3, ""},
        {5, 2, 0, n, 1, 6, "Winner!\n"},       {4, 2, 0, n, 1, 4, ""},
        {2, 0, 3, n - 20, 1, 2, ""},           // the player's laps count only at a crossing
        {3, 0, 3, n, 1, 7, "Player finished\n"},
        {6, 0, 1, n, 0, 7, "Race over\n"},
    };
    for (const Case& t : cases) {
        phase(t.before);
        // The value 5 is a marker: phase 7 must replace it with 1 and the start of phase 3 with 0.
        player_ai(5);
        // Printed text is cleared for each row, so a row that expects an empty string also proves
        // that nothing was printed.
        bed.clear_printed();
        set(0, kLaps, t.player_laps);
        set(t.k_racer, kLaps, t.laps_before);
        set(t.k_racer, kLapVoid, t.before < 3 ? 1 : 0);
        set(t.k_racer, kMissed, 0);
        set(t.k_racer, kLastPoint, static_cast<uint32_t>(t.k - 1));
        set(t.k_racer, kPointIndex, static_cast<uint32_t>(t.k));
        at_point(t.k_racer, t.k, 0.1f);
        process(t.k_racer);
        EXPECT_EQ(phase(), t.after) << int(t.before) << " k " << t.k;
        EXPECT_EQ(bed.printed(), t.text) << int(t.before) << " k " << t.k;
        if (t.after == 7) {
            EXPECT_EQ(player_ai(), 1);
        }
        // Before phase 3 the lap is marked void, so this first crossing starts the race without
        // counting a lap.
        if (t.before < 3 && t.after == 3) {
            EXPECT_EQ(player_ai(), 0);
            EXPECT_EQ(word(0, kLapTime), 0u);
        }
    }
}

// Flags 3 and 1 pass at or above the line's coordinate, flags 2 and 0 at or below it. NaN passes
// in all four, so the comparison has to ask whether the car is still short of the line; asking
// whether it has reached it would turn NaN into 0.
TEST_F(Checkpoints, ACarOnTheLineOrNotANumberHasPassedInBothDirections) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Point records are 32 bytes long, with x at offset 0, z at 8 and the flags at 12; this one is
    // point 3, the index passed to the routine.
    const uint32_t pt = track.points + 32 * 3;
    g().poke_f32(pt, 10.0f);
    g().poke_f32(pt + 8, -4.0f);
    struct Case {
        uint32_t flags;
        float x, z;
        uint32_t passed;
    } cases[] = {
        {3, 10.0f, 0, 1}, {3, 9.5f, 0, 0},  {3, 10.5f, 0, 1}, {2, 10.0f, 0, 1},  {2, 10.5f, 0, 0},
        {2, 9.5f, 0, 1},  {1, 0, -4.0f, 1}, {1, 0, -4.5f, 0}, {0, 0, -4.0f, 1},  {0, 0, -3.5f, 0},
        {3, nan, 0, 1},   {2, nan, 0, 1},   {1, 0, nan, 1},   {0, 0, nan, 1},
    };
    for (const Case& t : cases) {
        g().poke32(pt + 12, t.flags);
        ctx()->f[1] = t.x;
        ctx()->f[2] = t.z;
        EXPECT_EQ(run(kEvalCheckPoints, {racer(1), 3}), t.passed) << t.flags << " " << t.x << " " << t.z;
    }
}

// The search covers only as many points as the count word gives and falls back to index 0 when
// nothing beats the initial best.
TEST_F(Checkpoints, NearestPointIsTheFirstOfTheSmallestSums) {
    const auto& p = track.centre[17];
    place(1, p[0] + 0.5f, 0, p[2] - 0.5f);
    run(kFindNearestPoint, {racer(1)});
    EXPECT_EQ(sword(1, kPointIndex), 17);
    place(1, 1e7f, 0, 1e7f);  // no point nearer than the initial best
    run(kFindNearestPoint, {racer(1)});
    EXPECT_EQ(sword(1, kPointIndex), 0);
    // With a count of 17 the points from 17 on are not searched: the car
    // on point 17 is nearest to one before it.
    const uint32_t count_word = kRecord + 8596 + 12;
    const uint32_t count = g().peek32(count_word);
    g().poke32(count_word, 17);
    place(1, p[0], 0, p[2]);
    run(kFindNearestPoint, {racer(1)});
    EXPECT_LT(sword(1, kPointIndex), 17);
    // Restores the full point count after the shortened search.
    g().poke32(count_word, count);
}

TEST_F(Checkpoints, CrossProductFusesTheFirstProduct) {
    // A = (0, 0) and B.x = 1, so the cross product is C.x · B.y - C.y with
    // the subtraction fused; operands picked so rounding the first product
    // apart gives another result.
    const auto in = pick_fused_inputs(1.3f, 1.1f, 1.2f, FusedForm::fms);
    // The search for operands may find none, so the test stops here before the optional is read.
    ASSERT_TRUE(in.has_value());
    float* f = ctx()->f;
    f[1] = 1.0f;
    f[2] = in->b;
    f[3] = in->a;
    f[4] = in->c;
    f[5] = 0.0f;
    f[6] = 0.0f;
    run(kCrossProduct);
    // The comparison is exact, because the fused and the separately rounded results may differ
    // only in the last bits and a tolerance would hide that.
    EXPECT_EQ(ctx()->f[1], fused_result(FusedForm::fms, in->a, in->b, in->c));
}

}  // namespace
