// The race and track orders, the condition word and the state-table walk.
#include <algorithm>
#include <limits>

#include "ai_fixture.h"
#include "runtime/guest_dispatch.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace ai_test;

constexpr uint32_t kRankOpp = 0x1036f4, kRankRacers = 0x106a20, kUpdateBits = 0x103a48, kChangeState = 0x103d84,
                   kWalk = 0x103e28, kInBack = 0x1038b0, kInFront = 0x1039ac, kStuffDataIn = 0x106fac, kWinTie = 0x103638;

using tessel::testbed::ai::StateRowSpec;
using tessel::testbed::ai::kModeRoutineAddrs;

class Ranking : public AiFixture {};

TEST_F(Ranking, OneRacerIsItsOwnTrackOrder) {
    racers(0);
    set(0, kAhead, 9);
    set(0, kRacePos, 9);
    run(kRankOpp);
    EXPECT_EQ(order(0, 0), 0u);
    EXPECT_EQ(word(0, kAhead), 0u);
    run(kRankRacers);
    EXPECT_EQ(word(0, kRacePos), 1u);
}

TEST_F(Ranking, TrackOrderListsTheCarsAheadAndWrapsAroundTheLap) {
    racers(3);
    const int32_t idx[] = {5, 9, 2, 7};
    for (uint32_t k = 0; k < 4; ++k) set(k, kPointIndex, static_cast<uint32_t>(idx[k]));
    run(kRankOpp);
    // Ascending: 2 (racer 2), 5 (0), 7 (3), 9 (1).
    const uint32_t want[4][4] = {{3, 1, 2, 0}, {2, 0, 3, 1}, {0, 3, 1, 2}, {1, 2, 0, 3}};
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t e = 0; e < 4; ++e) EXPECT_EQ(order(k, e), want[k][e]) << k << " " << e;
        EXPECT_EQ(word(k, kAhead), want[k][0]);
    }
}

// A computer-car count of 16 or more ranks the 16 racers of the array, as
// 15 does, and writes nothing past the array and the two rank tables.
TEST_F(Ranking, TheTrackOrderRanksAtMostTheSixteenRacers) {
    constexpr uint32_t kRankTables = 0x185f80, kRankTablesEnd = 0x186000;
    racers(15);
    for (uint32_t k = 0; k < 16; ++k) set(k, kPointIndex, 15 - k);  // racer 15 first on the track
    for (uint32_t n : {15u, 16u, 40u}) {
        SCOPED_TRACE(n);
        g().poke32(kNumOpponents, n);
        GuestSnapshot before(g(), {kRacers, kRankTablesEnd + 8});
        run(kRankOpp);
        EXPECT_EQ(before.changed_outside({{kRacers, racer(16)}, {kRankTables, kRankTablesEnd}}), "");
        for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(word(k, kAhead), (k + 15) % 16) << k;
    }
}

TEST_F(Ranking, EqualIndexesGoByTheDirectionFlagsAndExactTiesAreExchanged) {
    racers(2);
    for (uint32_t k = 0; k < 3; ++k) set(k, kPointIndex, 5);
    const uint32_t pt = track.points + 32 * 5;
    struct Case {
        uint32_t flags;
        float c0, c1, c2;
        uint32_t sorted[3];
    } cases[] = {
        {3, 1.0f, 2.0f, 3.0f, {0, 1, 2}},  // toward larger x: larger is further, comes later
        {2, 1.0f, 2.0f, 3.0f, {2, 1, 0}},  // toward smaller x
        {1, 3.0f, 1.0f, 2.0f, {1, 2, 0}},  // on z, toward larger
        {3, 4.0f, 4.0f, 4.0f, {2, 1, 0}},  // exactly equal: exchanged on every step
    };
    for (const Case& t : cases) {
        g().poke32(pt + 12, t.flags);
        const float cs[3] = {t.c0, t.c1, t.c2};
        for (uint32_t k = 0; k < 3; ++k) {
            const bool on_x = (t.flags & 2) != 0;
            setf(k, kPos, on_x ? cs[k] : 0.0f);
            setf(k, kPos + 8, on_x ? 0.0f : cs[k]);
        }
        run(kRankOpp);
        for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(g().peek32(kRankOrder + 4 * s), t.sorted[s]) << t.flags;
        // The car directly ahead of the last in the order is the first.
        EXPECT_EQ(word(t.sorted[2], kAhead), t.sorted[0]);
        // The tie test between the last two of the order, through the
        // indirect path: the later one is further unless all are level.
        const bool level = t.c0 == t.c1 && t.c1 == t.c2;
        ctx()->r[3] = 2;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(ctx(), kWinTie), 0u);
        EXPECT_EQ(ctx()->r[3], level ? 0u : 1u) << t.flags;
    }
}

struct RaceCase {
    const char* name;
    uint32_t laps[4];
    int32_t point[4];
    uint32_t lap_void[4];
    float x[4];  // position on point's line coordinate (all track points tested on x toward larger)
    uint32_t positions[4];
};

TEST_F(Ranking, RacePositionsFromLapsCheckpointsAndTies) {
    racers(3);
    for (uint32_t i = 0; i < track.entries; ++i) g().poke32(track.points + 32 * i + 12, 3);
    const RaceCase cases[] = {
        {"distinct", {1, 2, 0, 1}, {3, 1, 30, 20}, {0, 0, 0, 0}, {0, 0, 0, 0}, {3, 1, 4, 2}},
        {"void lap scores a lap less", {1, 1, 0, 0}, {3, 10, 2, 1}, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}},
        {"three-way tie", {1, 1, 1, 1}, {9, 5, 5, 5}, {0, 0, 0, 0}, {0, 1, 3, 2}, {1, 4, 2, 3}},
        {"three-way tie reversed", {1, 1, 1, 1}, {9, 5, 5, 5}, {0, 0, 0, 0}, {0, 3, 2, 1}, {1, 2, 3, 4}},
        {"all before the line", {0, 0, 0, 0}, {38, 36, 39, 37}, {1, 1, 1, 1}, {0, 0, 0, 0}, {2, 4, 1, 3}},
        {"same before the line counted", {1, 1, 1, 1}, {38, 36, 39, 37}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 4, 1, 3}},
        {"exact tie", {1, 1, 0, 0}, {4, 4, 1, 2}, {0, 0, 0, 0}, {5, 5, 0, 0}, {2, 1, 4, 3}},
        // The first pass leaves racers 1 and 3 level; a second one parts them.
        {"four-way tie needing two passes", {1, 1, 1, 1}, {5, 5, 5, 5}, {0, 0, 0, 0}, {0, 2, 1, 3}, {4, 2, 3, 1}},
    };
    g().poke32(racer(4) + kStateTable, 0xabcu);  // the entry after the last racer
    for (const RaceCase& t : cases) {
        for (uint32_t k = 0; k < 4; ++k) {
            set(k, kLaps, t.laps[k]);
            set(k, kPointIndex, static_cast<uint32_t>(t.point[k]));
            set(k, kLapVoid, t.lap_void[k]);
            setf(k, kPos, t.x[k]);
        }
        run(kRankRacers);
        std::vector<uint32_t> got;
        for (uint32_t k = 0; k < 4; ++k) {
            got.push_back(word(k, kRacePos));
            EXPECT_EQ(word(k, kRacePos), t.positions[k]) << t.name << " racer " << k;
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4})) << t.name;
        for (uint32_t d = 1; d < 4; ++d)
            EXPECT_EQ(word(d, kStateTable), g().peek32(0x176070 + 4 * word(d, kRacePos))) << t.name;
        EXPECT_EQ(word(4, kStateTable), 0xabcu) << t.name;
    }
}

// Ten racers level on the line and one a checkpoint ahead: the tie passes
// count only the racers in the race, and lift the level group's leaders
// past the one ahead (each pass gives one to every equal pair it meets).
TEST_F(Ranking, ALevelGroupOfTenTiesOnlyAmongTheRacers) {
    racers(10);
    for (uint32_t i = 0; i < track.entries; ++i) g().poke32(track.points + 32 * i + 12, 3);
    struct Case {
        uint32_t step;  // racer k stands at (k * step) mod 11 - 5 along the line
        uint32_t positions[11];
    } cases[] = {
        {5, {11, 6, 1, 7, 2, 8, 4, 9, 5, 10, 3}},
        {9, {11, 2, 5, 7, 9, 10, 1, 4, 6, 8, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        for (uint32_t k = 0; k <= 10; ++k) {
            set(k, kLaps, 0);
            set(k, kPointIndex, k == 10 ? 1u : 0u);
            set(k, kLapVoid, 0);
            setf(k, kPos, static_cast<float>((k * c.step) % 11) - 5.0f);
        }
        run(kRankRacers);
        for (uint32_t k = 0; k <= 10; ++k) EXPECT_EQ(word(k, kRacePos), c.positions[k]) << "racer " << k;
    }
}

class Walk : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        stand_in_mode_routines();
        phase(4);
    }
    // Every state's group: one matching row that sends state 0 to `target`
    // with `weight`, the rest of the hundred nowhere.
    void table(uint32_t from, std::vector<StateRowSpec> rows) {
        std::array<std::vector<StateRowSpec>, 15> groups;
        for (uint32_t s = 0; s < 15; ++s) {
            groups[s] = s == from ? rows : std::vector<StateRowSpec>{{true, 0, 0, {}}};
            while (groups[s].size() < rows.size()) groups[s].insert(groups[s].begin(), {false, 0, 0xffffffff, {}});
        }
        tessel::testbed::ai::write_state_table(g(), 0x17654c, groups);
    }
    static std::array<uint8_t, 15> weight(uint32_t state, uint8_t w) {
        std::array<uint8_t, 15> a{};
        a[state] = w;
        return a;
    }
    std::vector<CallRecord> routine_calls(uint32_t state) { return bed.calls_to(kModeRoutineAddrs[state]); }
    void walk(uint32_t k) {
        bed.clear_log();
        run(kWalk, {control(k), output(k), racer(k), simcomm(k), inputs(k)});
    }
};

TEST_F(Walk, TheDrawPicksTheTargetByTheRunningSums) {
    racers(2);
    set(1, kStateTable, 0x17654c);
    set(1, kModeRoutine, kModeRoutineAddrs[0]);
    std::array<uint8_t, 15> w{};
    w[0] = 40;
    w[3] = 59;  // 40..98 go to state 3, 99 and 100 nowhere
    table(0, {{false, 0x10000000, 0x10000000, weight(5, 100)}, {true, 0, 0, w}});
    struct Case {
        uint32_t draw, flags, state_after;
    } cases[] = {{39, 0x4000, 0}, {40, 0x4000, 3}, {98, 0x4000, 3}, {99, 0x4000, 0}, {100, 0x4000, 0},
                 {50, 0x10004000, 5}};
    for (const Case& t : cases) {
        set(1, kState, 0);
        set(1, kModeRoutine, kModeRoutineAddrs[0]);
        set(1, kFlags, t.flags);
        const uint32_t seed = seed_for_draw(t.draw);
        g().poke32(kSeed, seed);
        walk(1);
        uint32_t expect_seed = seed;
        next_rand(expect_seed);
        EXPECT_EQ(g().peek32(kSeed), expect_seed) << "one draw per matching row tried";
        EXPECT_EQ(word(1, kState), t.state_after) << t.draw;
        EXPECT_EQ(word(1, kFlags), t.state_after == 0 ? t.flags : 0u) << t.draw;
        const auto calls = routine_calls(t.state_after);
        ASSERT_EQ(calls.size(), 1u) << t.draw;
        const uint32_t args[] = {control(1), output(1), racer(1), simcomm(1), inputs(1)};
        for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(calls[0].r(3 + r), args[r]);
        EXPECT_EQ(calls[0].r(8) & t.flags, t.flags) << "mode_flags reach the condition word";
    }
}

// A state's group without its last row: the walk ends after the longest
// group a table can hold (256 rows), one draw per matching row, the state
// unchanged and the mode routine still called. The same group with its
// last row ends there.
TEST_F(Walk, AGroupWithoutALastRowEnds) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        racers(2);
        constexpr uint32_t kOpenTable = 0x3e0000;  // zeroed rows: each matches and sends nowhere
        g().poke32(0x1760c4, 0);                   // state 0's group starts at row 0
        set(1, kStateTable, kOpenTable);
        testing::internal::CaptureStderr();
        for (const auto& [last_row, draws] : {std::pair<uint32_t, uint32_t>{0, 256}, {3, 3}}) {
            if (last_row != 0) g().poke32(kOpenTable + 28 * (last_row - 1), 1);
            set(1, kState, 0);
            set(1, kModeRoutine, kModeRoutineAddrs[0]);
            const uint32_t seed = 777;
            g().poke32(kSeed, seed);
            walk(1);
            uint32_t drawn = 0;
            for (uint32_t at = seed; at != g().peek32(kSeed) && drawn < 100000; ++drawn) next_rand(at);
            CHECK_THAT(c, drawn == draws);
            CHECK_THAT(c, word(1, kState) == 0u);
            CHECK_THAT(c, routine_calls(0).size() == 1u);
        }
        // Open again: the table is named once per process.
        g().poke32(kOpenTable + 28 * 2, 0);
        set(1, kState, 0);
        walk(1);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[ai]");
        CHECK_THAT(c, lines == std::vector<std::string>{
                              "[ai] state table 0x3e0000: the group of state 0 has no last row within 256 rows"});
    });
}

TEST_F(Walk, BelowPhaseFourTheRoutineRunsWithoutADraw) {
    racers(2);
    set(1, kStateTable, 0x17654c);
    set(1, kState, 2);
    set(1, kModeRoutine, kModeRoutineAddrs[2]);
    table(2, {{true, 0, 0, weight(1, 100)}});
    for (uint8_t p : {0, 3}) {
        phase(p);
        walk(1);
        EXPECT_EQ(g().peek32(kSeed), 12345u);
        EXPECT_EQ(word(1, kState), 2u);
        EXPECT_EQ(routine_calls(2).size(), 1u);
    }
    phase(4);
    g().poke32(kSeed, seed_for_draw(50));
    walk(1);
    EXPECT_EQ(word(1, kState), 1u);
    EXPECT_EQ(routine_calls(1).size(), 1u) << "the new state's routine runs at once";
}

TEST_F(Walk, SlowCounterAboveFiftySetsTheBitAndResets) {
    racers(2);
    set(1, kStateTable, 0x17654c);
    set(1, kModeRoutine, kModeRoutineAddrs[0]);
    table(0, {{true, 0, 0, {}}});
    for (uint32_t slow : {50u, 51u}) {
        g().poke32(kSlowTicks + 4, slow);
        walk(1);
        const bool set_bit = slow > 50;
        EXPECT_EQ((routine_calls(0)[0].r(8) & 0x80000) != 0, set_bit) << slow;
        EXPECT_EQ(g().peek32(kSlowTicks + 4), set_bit ? 0u : slow);
    }
}

TEST_F(Walk, AModeRoutineThatIsNoFunctionFailsClosed) {
    racers(1);
    set(1, kStateTable, 0x17654c);
    table(0, {{true, 0, 0, {}}});
    set(1, kModeRoutine, 0x1a0000);
    walk(1);
    EXPECT_EQ(word(1, kState), 0u);
}

TEST_F(Walk, WithoutOpponentsTheCarIsItsOwnOtherCar) {
    racers(0);
    for (auto [cls, want] : {std::pair{0u, 0x1011u}, {1u, 0x1011u}, {2u, 0x1014u}, {3u, 0x1014u}, {4u, 0x1018u}}) {
        set(0, kClass, cls);
        EXPECT_EQ(run(kUpdateBits, {0, 0}), want) << cls;
    }
}

// The bits start from sixteen cleared scratch words; the word after them
// is not the scratch's.
TEST_F(Walk, UpdateBitsClearsItsSixteenScratchWords) {
    constexpr uint32_t kScratch = 0x185f40;
    racers(0);
    for (uint32_t i = 0; i < 17; ++i) g().poke32(kScratch + 4 * i, 0xab00 + i);
    run(kUpdateBits, {0, 0});
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g().peek32(kScratch + 4 * i), 0u) << i;
    EXPECT_EQ(g().peek32(kScratch + 64), 0xab10u);
}

TEST_F(Walk, ConditionBitsAgainstTheCarAhead) {
    racers(1);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        float my_speed, other_speed, fore, line_diff;
        int32_t other_point;
        uint32_t cls, bits;
    } cases[] = {
        {50, 50, 5, 0, 12, 0, 0x1011},   {60, 50, 5, 0, 12, 0, 0xf101},  {60, 50, 25, 0, 12, 0, 0xb102},
        {60, 50, 40, 0, 12, 0, 0x7102},  {60, 50, 50, 0, 12, 0, 0x1102}, {50, 60, 5, 0, 12, 0, 0x1041},
        {55.9f, 50, 5, 0, 12, 0, 0xf011}, {50, 50, 5, 0.25f, 12, 0, 0x0011}, {50, 50, 5, 0.2f, 12, 0, 0x1011},
        {50, 50, 5, 0, 8, 0, 0x1021},    {60, 50, 5, 0, 8, 0, 0x1201},   {50, 50, 5, 0, 12, 3, 0x1014},
        {50, 50, 5, 0, 12, 7, 0x1018},   {50, 50, 0, 0, 12, 0, 0x1011},  {50, 50, 10, 0, 12, 0, 0x1011},
        {50, 50, 10.5f, 0, 12, 0, 0x1012}, {60, 50, 0, 0, 12, 0, 0x1101},
        // The least closing speed there is still closes.
        {std::numeric_limits<float>::denorm_min(), 0, 5, 0, 12, 0, 0xf011},
        // Level speeds truncate towards zero either way.
        {50, 55.9f, 5, 0, 12, 0, 0x1011},
        // Both speeds infinite: their difference is no number, so they are
        // not level, and the other car is not faster.
        {kInf, kInf, 5, 0, 12, 0, 0x1101},
        {-kInf, -kInf, 5, 0, 12, 0, 0x1101},
    };
    for (const Case& t : cases) {
        set(1, kPointIndex, 10);
        set(0, kPointIndex, static_cast<uint32_t>(t.other_point));
        place(1, 0, 0, 0);
        place(0, 0, 0, -t.fore);  // the simulation's z is the fore axis of the identity orientation
        speed(1, t.my_speed);
        speed(0, t.other_speed);
        setf(1, kLine, 0.5f + t.line_diff);
        setf(0, kLine, 0.5f);
        set(0, kClass, t.cls);
        EXPECT_EQ(run(kUpdateBits, {1, 0}), t.bits) << t.my_speed << " " << t.fore << " " << t.other_point;
        EXPECT_EQ(word(1, kAhead), 0u) << "racer 1's walk rebuilds the track order";
    }
    // Half the lap (20 of the 40 points) either way is far (1 in bits
    // 4-7), a point less ahead or a point more behind near (2).
    const uint32_t far_near[][3] = {{29, 10, 0x1021}, {30, 10, 0x1011}, {10, 30, 0x1011}, {10, 31, 0x1021}};
    for (const auto& [mine, other, bits] : far_near) {
        set(1, kPointIndex, mine);
        set(0, kPointIndex, other);
        place(0, 0, 0, -5);
        speed(1, 50);
        speed(0, 50);
        setf(1, kLine, 0.5f);
        set(0, kClass, 0);
        EXPECT_EQ(run(kUpdateBits, {1, 0}), bits) << mine << " " << other;
    }
}

TEST_F(Walk, ArcadeFlagForADroneAheadOfThePlayer) {
    racers(1);
    arcade = 1;
    struct Case {
        int32_t mine, players;
        uint32_t my_pos, player_pos, arcade;
        bool flag;
    } cases[] = {
        {10, 5, 1, 2, 1, true}, {10, 7, 1, 2, 1, false}, {10, 6, 1, 2, 1, true}, {10, 5, 2, 1, 1, false},
        {10, 5, 1, 2, 0, false}, {1, 38, 1, 2, 1, false}, {5, 38, 1, 2, 1, true},
        {10, 10, 1, 2, 1, false},  // level with the player: no lap ahead
    };
    for (const Case& t : cases) {
        arcade = t.arcade;
        set(1, kFlags, 0);
        set(1, kPointIndex, static_cast<uint32_t>(t.mine));
        set(0, kPointIndex, static_cast<uint32_t>(t.players));
        set(1, kRacePos, t.my_pos);
        set(0, kRacePos, t.player_pos);
        run(kUpdateBits, {1, 0});
        EXPECT_EQ((word(1, kFlags) & 0x200000) != 0, t.flag) << t.mine << " " << t.players;
    }
}

// With a car behind it in its track order, a drone ahead of the player is
// marked only as the unlinked head of its convoy: linked itself, or with
// an unlinked car behind it, it is not.
TEST_F(Walk, ArcadeFlagOnlyForAConvoysUnlinkedHead) {
    racers(2);
    arcade = 1;
    set(0, kPointIndex, 2);
    set(1, kPointIndex, 12);
    set(2, kPointIndex, 10);
    set(1, kRacePos, 1);
    set(0, kRacePos, 3);
    struct Case {
        int16_t mine, behind;
        bool flag;
    } cases[] = {{0, 0, false}, {-1, 0, true}, {-1, -1, false}};
    for (const Case& t : cases) {
        set(1, kFlags, 0);
        set_tail(1, t.mine);
        set_tail(2, t.behind);
        run(kUpdateBits, {1, 0});
        EXPECT_EQ((word(1, kFlags) & 0x200000) != 0, t.flag) << t.mine << " " << t.behind;
    }
}

TEST_F(Walk, ChangeStateRefusesBeforePhaseThreeAndUnlinkedManoeuvres) {
    racers(3);
    struct Case {
        uint8_t phase;
        uint32_t next;
        int16_t tail;
        uint32_t ahead;
        bool changed;
    } cases[] = {
        {2, 1, 0, 0, false},  {3, 1, 0, 2, true},   {3, 10, 0, 0, true},  {3, 10, 0, 2, false},
        {3, 12, 0, 2, false}, {3, 12, -1, 2, true}, {3, 10, 2, 2, true},  {3, 12, 3, 2, false},
    };
    for (const Case& t : cases) {
        phase(t.phase);
        set(1, kState, 0);
        set(1, kModeRoutine, 0);
        set(1, kFlags, 0x12345);
        set_tail(1, t.tail);
        set(1, kAhead, t.ahead);
        run(kChangeState, {racer(1), t.next});
        EXPECT_EQ(word(1, kState), t.changed ? t.next : 0u) << int(t.phase) << " " << t.next << " " << t.tail;
        EXPECT_EQ(word(1, kModeRoutine), t.changed ? kModeRoutineAddrs[t.next] : 0u);
        EXPECT_EQ(word(1, kFlags), t.changed ? 0u : 0x12345u);
    }
}

TEST_F(Walk, ConvoyTestsActOnlyOnUnlinkedCars) {
    racers(3);
    for (uint32_t k = 0; k < 4; ++k) set(k, kPointIndex, 10 + k);  // track order: 0, 1, 2, 3
    run(kRankOpp);
    // Racer 2: ahead 3, then 0 (the player); behind 1.
    struct Case {
        int16_t t1, t2, t3;
        uint32_t state1;
        uint32_t in_back, in_front;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},      {-1, -1, -1, 0, 0, 0},  {0, -1, 0, 0, 1, 1},   {0, -1, -1, 0, 0, 1},
        {-1, -1, 0, 0, 1, 0},    {-1, -1, 0, 11, 0, 0},  {0, -1, 0, 11, 1, 1},
    };
    for (const Case& t : cases) {
        set_tail(1, t.t1);
        set_tail(2, t.t2);
        set_tail(3, t.t3);
        set(1, kState, t.state1);
        EXPECT_EQ(run(kInBack, {racer(2)}), t.in_back) << t.t1 << t.t2 << t.t3 << " " << t.state1;
        EXPECT_EQ(run(kInFront, {racer(2)}), t.in_front) << t.t1 << t.t2 << t.t3;
    }
    // With the AI driving the player's car its own order holds no player
    // (1, 2, 3, then itself), so each walk covers the whole order, the
    // drone at its far end included.
    set(1, kState, 0);
    set_tail(0, -1);
    struct PlayerCase {
        int16_t t1, t2, t3;
        uint32_t in_back, in_front;
    } player_cases[] = {{0, 0, 0, 1, 1}, {-1, 0, 0, 0, 0}, {0, -1, 0, 0, 0}, {0, 0, -1, 0, 0}};
    for (const PlayerCase& t : player_cases) {
        set_tail(1, t.t1);
        set_tail(2, t.t2);
        set_tail(3, t.t3);
        EXPECT_EQ(run(kInBack, {racer(0)}), t.in_back) << t.t1 << t.t2 << t.t3;
        EXPECT_EQ(run(kInFront, {racer(0)}), t.in_front) << t.t1 << t.t2 << t.t3;
    }
    // An unlinked drone tailing anywhere keeps a car out of the back, the
    // last drone included: track order 3, 1, 2, then the player, so racer
    // 2 has only the player ahead and racer 3 is behind it.
    set(0, kPointIndex, 13);
    set(1, kPointIndex, 11);
    set(2, kPointIndex, 12);
    set(3, kPointIndex, 10);
    run(kRankOpp);
    set_tail(0, 0);
    set_tail(1, 0);
    set_tail(2, -1);
    set_tail(3, -1);
    for (const auto& [state3, in_back] : {std::pair{0u, 1u}, {11u, 0u}}) {
        set(3, kState, state3);
        EXPECT_EQ(run(kInBack, {racer(2)}), in_back) << "racer 3 in state " << state3;
    }
    set(3, kState, 0);
}

TEST_F(Walk, StuffDataInSetsTheStarterAndTheFixedValues) {
    run(kStuffDataIn, {inputs(2)});
    EXPECT_EQ(g().peek8(inputs(2) + 25), 1);
    EXPECT_EQ(g().peek_f32(inputs(2) + 64), c(0x1070c0));
    EXPECT_EQ(g().peek_f32(inputs(2) + 68), c(0x1070c4));
    EXPECT_EQ(g().peek8(inputs(2) + 24), 0);
}

}  // namespace
