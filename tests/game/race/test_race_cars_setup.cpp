#include "session_fixture.h"

#include "runtime/gate_stop.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace sessionbed;

extern "C" uint64_t FN_punt__4aaac(PPCContext* ctx);

namespace {

constexpr uint32_t kInitCar = 0x10bf28;
constexpr uint32_t kGrid = 0x302000;
constexpr uint32_t kModels = 0x3a8000, kTypeRecords = 0x3a9000;

struct CarCall {
    uint32_t from, params, simple, name, option;
    float pos[3], heading;
    uint32_t ninth;
    float turn[2];   // the orientation's rotations about x and z
    float start[3];  // the start values InitCar reads
};

// Phase 7 through the task: the grid, each car's InitCar arguments, lanes.
class CarsSetup : public RaceSession {
protected:
    void SetUp() override {
        RaceSession::SetUp();
        g().poke32(rc::kTrackData + 40, kGrid);
        for (uint32_t s = 0; s < 6; ++s)
            for (uint32_t k = 0; k < 3; ++k) g().poke_f32(kGrid + 24 * s + 4 * k, float(10 * s + k));
        g().poke_f32(rc::kTrackData + 76, 4.0f);
        g().poke_f32(rc::kTrackData + 80, 0.1f);
        g().poke_f32(rc::kTrackData + 84, 0.7f);
        g().poke_f32(rc::kTrackData + 32, 2.0f);  // heading rule 0: from +32
        const std::pair<uint32_t, float> floats[] = {{0x11aa78, 0.0f}, {0x11aa8c, 1.5f}, {0x11ab2c, -0.5f},
                                                      {0x11abf4, 3.0f}, {0x11aa80, 9.0f}};
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        g().poke32(0x17cdd4, 0x77);
        bed.fake(kInitCar, [this](PPCContext* c) {
            CarCall call{c->r[3], c->r[4], c->r[5], c->r[6], c->r[10], {}, g().peek_f32(c->r[9] + 4),
                         g().peek32(c->r[1] + 8), {}, {}};
            for (uint32_t k = 0; k < 3; ++k) call.pos[k] = g().peek_f32(c->r[8] + 4 * k);
            position_at = c->r[8];
            call.turn[0] = g().peek_f32(c->r[9]);
            call.turn[1] = g().peek_f32(c->r[9] + 8);
            for (uint32_t k = 0; k < 3; ++k) call.start[k] = g().peek_f32(c->r[7] + 4 * k);
            calls.push_back(call);
            c->r[3] = rc::simcomm(static_cast<uint32_t>(calls.size() - 1));
        });
    }

    void race(uint32_t opponents) {
        rc::build_race(g(), static_cast<int32_t>(opponents));
        g().poke32(0x17cde0, opponents);  // the configured count, copied in mode 0
        // The scene builds the player's model first, then each opponent's.
        builds = 0;
        bed.fake(0x125508, [this](PPCContext* c) { c->r[3] = builds++ == 0 ? kCarModel : kModels + 0x100 * (builds - 2); });
        for (uint32_t i = 0; i < opponents; ++i) {
            g().poke32(kModels + 0x100 * i + 84, i + 1);
            g().poke32(0x17bde8 + 4 * (i + 1), kTypeRecords + 0x100 * i);
        }
        run_task();
    }

    std::vector<CarCall> calls;
    uint32_t builds = 0;
    uint32_t position_at = 0;  // the frame's position handed to the last InitCar
};

}  // namespace

// Mode 0 with four cars: the player in the last slot, the others in 0..3,
// placed relative to the player; lanes by slot parity; TrackData +84 back.
TEST_F(CarsSetup, VersusCarsGrid) {
    mode = 0;
    g().poke32(0x186000, 0);  // no signal kept yet
    g().poke8(rc::kGameRecord + 99, 7);  // stages left from a skidpad run
    g().poke8(rc::kGameRecord + 100, 7);
    race(4);
    EXPECT_EQ(g().peek8(rc::kGameRecord + 99), 0u);
    EXPECT_EQ(g().peek8(rc::kGameRecord + 100), 0u);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(g().peek32(0x182ad4), 4u);
    EXPECT_EQ(calls[0].from, 0u);
    EXPECT_EQ(calls[0].params, 0x181eb8u);
    EXPECT_EQ(calls[0].option, 1u);
    EXPECT_EQ(calls[0].pos[0], 40.0f);
    EXPECT_EQ(calls[0].pos[2], 42.0f);
    EXPECT_EQ(calls[0].heading, 6.0f) << "+32 times the constant";
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const CarCall& c = calls[1 + i];
        EXPECT_EQ(c.from, rc::simcomm(0) + 436);
        EXPECT_EQ(c.params, kTypeRecords + 0x100 * i);
        EXPECT_EQ(c.simple, 1u);
        EXPECT_EQ(c.name, 0u);
        EXPECT_EQ(c.option, 0x77u);
        EXPECT_EQ(c.ninth, 1u);
        EXPECT_EQ(c.pos[0], float(10 * i) - 40.0f);
        EXPECT_EQ(c.heading, 0.0f);
        EXPECT_EQ(g().peek32(0x186010 + 4 * i), rc::simcomm(1 + i));
        EXPECT_EQ(g().peek_f32(0x184d00 + 292 * (1 + i) + 108), i % 2 ? 1.0f : -0.5f);
    }
    EXPECT_EQ(g().peek_f32(0x184d00 + 108), -0.5f);
    EXPECT_FLOAT_EQ(g().peek_f32(rc::kTrackData + 84), 0.7f);
    EXPECT_EQ(g().peek_f32(rc::kTrackData + 76), 0.0f);
    // The track's first two start values are kept for the race.
    EXPECT_EQ(g().peek_f32(0x1812a0), 4.0f);
    EXPECT_EQ(g().peek_f32(0x1812a4), 0.1f);
    EXPECT_EQ(g().peek8(rc::kGameRecord + 112), 1u);
    EXPECT_EQ(g().peek32(0x1815ac), 0u);
    EXPECT_EQ(g().peek8(0x17c7c4 + 24), 5u);
    // The opponents' type values all set to the constant.
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(g().peek_f32(g().peek32(rc::simcar(1) + 1064) + 152 + 4 * k), 9.0f);
    // The car simulation's signal: any free one, kept for the simulation.
    ASSERT_FALSE(bed.selectors(1, 144).empty());
    for (const CallRecord& r : bed.selectors(1, 144)) EXPECT_EQ(r.r(3), 0u);
    const uint32_t signal = g().peek32(0x186000);
    EXPECT_TRUE(signal != 0 && (signal & (signal - 1)) == 0) << std::hex << signal;
}

// Every car starts from the start orientation's x and z rotations; against
// cars each InitCar sees the track's first two start values cleared, and
// the player's the second folded into the third.
TEST_F(CarsSetup, EveryCarTakesTheStartOrientationAndTheFoldedStartValues) {
    g().poke_f32(0x17bc84, 0.25f);
    g().poke_f32(0x17bc84 + 4, 8.0f);
    g().poke_f32(0x17bc84 + 8, -0.75f);
    for (const auto& [m, opponents] : {std::pair{0u, 2u}, {1u, 0u}}) {
        SCOPED_TRACE(m);
        mode = m;
        rc::build_race(g(), static_cast<int32_t>(opponents));
        g().poke_f32(rc::kTrackData + 76, 4.0f);
        g().poke_f32(rc::kTrackData + 80, 0.1f);
        g().poke_f32(rc::kTrackData + 84, 0.7f);
        // Only a phantom takes a wing setting: the other cars keep theirs.
        if (opponents) {
            g().poke32(rc::simcar(1) + 4628, 0x3c5a00);
            g().poke_f32(0x3c5a00 + 48, 5.0f);
        }
        calls.clear();
        bed.clear_log();
        polls = signals = 0;
        race(opponents);
        if (opponents) {
            EXPECT_EQ(g().peek_f32(0x3c5a00 + 48), 5.0f);
        }
        ASSERT_EQ(calls.size(), opponents + 1);
        for (const CarCall& c : calls) {
            EXPECT_EQ(c.turn[0], 0.25f);
            EXPECT_EQ(c.turn[1], -0.75f);
            EXPECT_EQ(c.start[0], 0.0f);
            EXPECT_EQ(c.start[1], 0.0f);
            // The player's car alone sees the second value folded in.
            EXPECT_FLOAT_EQ(c.start[2], m != 0 ? 0.0f : &c == &calls[0] ? 0.8f : 0.7f);
        }
        EXPECT_EQ(g().peek_f32(rc::kTrackData + 80), 0.0f);
    }
}

// The settling step hands each opponent the player's inputs (whatever its
// own held); afterwards every input and the C-port record start from zero,
// but for the record's two device words. The input past the last car's is
// not the race's and keeps its bytes.
TEST_F(CarsSetup, SettlingInputsAndTheClearedCPortRecord) {
    constexpr uint32_t kInputs = 0x17c7c4, kCPort = 0x181bd0;
    mode = 0;
    for (uint32_t i = 0; i < 96; i += 4) {
        g().poke32(kInputs + i, 0x11000000u + i);
        g().poke32(kInputs + 96 + i, 0x22000000u + i);
        g().poke32(kInputs + 192 + i, 0x33000000u + i);
        g().poke32(kInputs + 288 + i, 0x44000000u + i);
    }
    for (uint32_t i = 0; i < 44; i += 4) g().poke32(kCPort + i, 0xa5a5a5a5u);
    g().poke32(0x17bed0, 0x5a5a5a5au);  // the property table's word +8, left by an earlier race
    std::vector<std::vector<uint32_t>> seen;  // each opponent's input at its step
    bed.fake(0x1490b8, [&](PPCContext* c) {
        for (uint32_t n = 0; n < 2; ++n)
            if (c->r[3] == rc::simcomm(1 + n)) {
                std::vector<uint32_t> words;
                for (uint32_t i = 0; i < 96; i += 4) words.push_back(g().peek32(kInputs + 96 * (1 + n) + i));
                seen.push_back(words);
            }
    });
    race(2);
    std::vector<uint32_t> player;
    for (uint32_t i = 0; i < 96; i += 4) player.push_back(0x11000000u + i);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], player);
    EXPECT_EQ(seen[1], player);
    for (uint32_t i = 0; i < 3 * 96; i += 4)
        if (i != 24) {
            EXPECT_EQ(g().peek32(kInputs + i), 0u) << i;
        }
    for (uint32_t i = 0; i < 96; i += 4) EXPECT_EQ(g().peek32(kInputs + 288 + i), 0x44000000u + i) << i;
    for (uint32_t i : {0u, 4u, 8u, 12u, 16u, 20u, 24u, 28u, 40u}) EXPECT_EQ(g().peek32(kCPort + i), 0u) << i;
    EXPECT_EQ(g().peek32(kCPort + 32), 0x17c664u) << "the device record of the race's controller kind 2";
    EXPECT_EQ(g().peek32(kCPort + 36), 0x17c634u) << "the default device record";
    EXPECT_EQ(g().peek32(0x17bed0), 0u) << "the property word cleared";
    // The settling step: a world step, each car's command, a world step.
    constexpr uint32_t kDoSimworld = 0x145a5c, kSimCmdGo = 0x1490b8;
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    for (const CallRecord& c : bed.log())
        if (c.addr == kDoSimworld || c.addr == kSimCmdGo) steps.emplace_back(c.addr, c.r(3));
    const uint32_t world = g().peek32(0x186008);
    EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint32_t>>{{kDoSimworld, world},
                                                                  {kSimCmdGo, rc::simcomm(0)},
                                                                  {kSimCmdGo, rc::simcomm(1)},
                                                                  {kSimCmdGo, rc::simcomm(2)},
                                                                  {kDoSimworld, world}}));
}

// Mode 1: the player in slot 0; mode 2: the phantom in its record's slot 0,
// the player in slot 1, the phantom at grid[0] - grid[1] with its own block.
TEST_F(CarsSetup, AloneAndPhantomGrid) {
    mode = 1;
    g().poke8(0x17c7c4 + 24, 7);  // the player's input byte left by a race against cars
    g().poke_f32(0x1812a4, 7.0f);  // a start value saved by an earlier race against cars
    race(0);
    EXPECT_EQ(g().peek_f32(0x1812a4), 0.0f) << "reset to the start constant";
    for (uint32_t off : {76u, 80u, 84u}) EXPECT_EQ(g().peek_f32(rc::kTrackData + off), 0.0f) << off;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(g().peek32(0x182ad4), 0u);
    EXPECT_EQ(calls[0].pos[0], 0.0f);
    EXPECT_EQ(g().peek8(rc::kGameRecord + 112), 0u);
    EXPECT_EQ(g().peek32(0x1815ac), 1u);
    EXPECT_EQ(g().peek8(0x17c7c4 + 24), 0u);

    // Alone with a car in the race all the same (a count the scene did not
    // set): the player keeps slot 0 and the other car goes behind it, to
    // slot 1.
    calls.clear();
    bed.clear_log();
    polls = signals = 0;
    bed.fake(kInitSimWorld, [this](PPCContext* c) {
        g().poke32(0x187544, 1);
        c->r[3] = rc::kSimWorld;
    });
    race(1);
    bed.fake(kInitSimWorld, [](PPCContext* c) { c->r[3] = rc::kSimWorld; });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].pos[0], 0.0f);
    EXPECT_EQ(calls[1].pos[0], 10.0f);

    calls.clear();
    bed.clear_log();
    polls = signals = 0;
    mode = 2;
    g().poke32(rc::kPhantom + 0, 0);
    const uint32_t replay = rc::kGameRecord + 116;
    for (uint32_t i = 0; i < 1556; i += 4) g().poke32(replay + i, 0x5a5a5a5a);
    race(1);
    // The phantom's replay block is cleared, playback off.
    for (uint32_t i = 0; i < 1556; i += 4) EXPECT_EQ(g().peek32(replay + i), i == 1544 ? 0xffffffffu : 0u) << i;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(g().peek32(0x182ad4), 1u);
    EXPECT_EQ(calls[0].pos[0], 10.0f);
    EXPECT_EQ(calls[1].from, rc::simcomm(0) + 436) << "set up from the player's SimComm";
    EXPECT_EQ(calls[1].params, 0x182060u);
    EXPECT_EQ(calls[1].simple, 0u);
    EXPECT_EQ(calls[1].name, 0u) << "no model name of its own";
    EXPECT_EQ(calls[1].option, 1u);
    EXPECT_EQ(calls[1].ninth, 1u) << "the phantom's stacked argument";
    EXPECT_EQ(calls[1].pos[0], -10.0f);
    EXPECT_EQ(calls[1].pos[2], -10.0f);
    EXPECT_EQ(g().peek_f32(0x184d00 + 108), 1.0f);
    EXPECT_EQ(g().peek_f32(0x184d00 + 292 + 108), -0.5f);
    // The phantom's replay is set up, not the player's recorder.
    ASSERT_EQ(bed.calls_to(0x1273a8).size(), 1u);
    EXPECT_EQ(bed.calls_to(0x1273a8)[0].r(3), 0u);
    EXPECT_TRUE(bed.calls_to(0x126ac4).empty());
}

// The player's car model is built with the tires setting (initCarModel
// reads it from the stacked argument word), and on a track whose grid gives
// the headings the player's heading is atan2 of its grid entry's direction
// words +12 and +20, handed to InitCar.
TEST_F(CarsSetup, TheTiresSettingAndTheGridHeadingReachThePlayersCar) {
    mode = 1;
    g().poke32(rc::kTrackData + 68, 2);  // heading rule 2: from the grid
    g().poke_f32(kGrid + 12, 0.6f);
    g().poke_f32(kGrid + 20, -0.8f);
    std::vector<std::pair<double, double>> atan_args;
    bed.fake(0x172434, [&](PPCContext* c) {
        atan_args.push_back({c->f[1], c->f[2]});
        c->f[1] = 4.0 * c->f[1] + c->f[2];
    });
    uint32_t tires_setting = 0;
    std::vector<uint32_t> tires_seen;
    bed.fake(0x1318d0, [&](PPCContext* c) { c->r[3] = tires_setting; });
    bed.fake(0x116d10, [&](PPCContext* c) { tires_seen.push_back(g().peek32(c->r[1] + 8)); });
    for (uint32_t tires : {3u, 1u}) {
        SCOPED_TRACE(tires);
        tires_setting = tires;
        tires_seen.clear();
        atan_args.clear();
        calls.clear();
        bed.clear_log();
        polls = signals = 0;
        race(0);
        EXPECT_EQ(tires_seen, std::vector<uint32_t>{tires});
        ASSERT_EQ(atan_args.size(), 1u);
        EXPECT_EQ(float(atan_args[0].first), 0.6f);
        EXPECT_EQ(float(atan_args[0].second), -0.8f);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FLOAT_EQ(calls[0].heading, 4.0f * 0.6f - 0.8f);
    }
}

// The start position is three words: with provenance filing writes, the
// frame's position takes them and then the player's grid entry over them,
// and the heading word after them takes nothing from the start block.
// Armed only in a process of its own.
uint32_t g_position = 0;
TEST_F(CarsSetup, TheStartPositionIsThreeWordsBeforeTheGridEntry) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        mode = 1;
        for (uint32_t k = 0; k < 4; ++k) g().poke_f32(0x17bc90 + 4 * k, 100.0f + float(k));
        race(0);  // where the frame's position lies
        g_position = position_at;
        calls.clear();
        bed.clear_log();
        polls = signals = 0;
        const auto writes = tessel::testbed::filed_writes(
            [](uint32_t ea) { return ea >= g_position && ea < g_position + 16; }, [&] { race(0); });
        using tessel::testbed::FiledWrite;
        const uint32_t p = g_position;
        auto f = [](float v) { return tessel::bits_from_f32(v); };
        const std::vector<FiledWrite> want = {{p, f(100)}, {p + 4, f(101)}, {p + 8, f(102)},
                                              {p, f(0)},   {p + 4, f(1)},   {p + 8, f(2)}};
        CHECK_THAT(chk, position_at == p);
        const size_t n = std::min(writes.size(), want.size());
        CHECK_THAT(chk, n == want.size());
        CHECK_THAT(chk, std::vector<FiledWrite>(writes.begin(), writes.begin() + n) == want);
    });
}

// Against cars on a grid that gives the headings, each opponent is turned
// by its own entry's heading less the player's, and its position is its
// entry less the player's in all three coordinates.
TEST_F(CarsSetup, OpponentsTakeTheirGridHeadingRelativeToThePlayers) {
    mode = 0;
    g().poke32(rc::kTrackData + 68, 2);
    for (uint32_t s = 0; s < 3; ++s) {
        g().poke_f32(kGrid + 24 * s + 12, 0.25f * float(s + 1));
        g().poke_f32(kGrid + 24 * s + 20, -2.0f * float(s));
    }
    bed.fake(0x172434, [](PPCContext* c) { c->f[1] = 4.0 * c->f[1] + c->f[2]; });
    race(2);
    ASSERT_EQ(calls.size(), 3u);
    const auto heading = [](uint32_t s) { return 4.0f * 0.25f * float(s + 1) - 2.0f * float(s); };
    EXPECT_FLOAT_EQ(calls[0].heading, heading(2));
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(calls[1 + i].heading, heading(i) - heading(2));
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(calls[1 + i].pos[k], float(10 * i) - 20.0f) << k;
    }
}

// The settling step's neutral input turns the collision tests off (bytes
// 84 and 85) against the phantom only.
TEST_F(CarsSetup, TheSettlingInputTurnsCollisionsOffAgainstThePhantomOnly) {
    std::vector<uint32_t> bytes;
    // The rest of the input is zero; each step leaves stale bytes there for
    // the next set-up's frame.
    bed.fake(0x1490b8, [&](PPCContext* c) {
        if (c->r[3] != rc::simcomm(0)) return;
        bytes = {g().peek8(c->r[4] + 83), g().peek8(c->r[4] + 84), g().peek8(c->r[4] + 85), g().peek8(c->r[4] + 86)};
        for (uint32_t i = 0; i < 96; ++i)
            if (i != 84 && i != 85) {
                EXPECT_EQ(g().peek8(c->r[4] + i), 0u) << i;
            }
        for (uint32_t i = 0; i < 96; ++i) g().poke8(c->r[4] + i, 0xa5);
    });
    g().poke32(rc::kPhantom + 0, 0);
    for (const auto& [m, on] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 1u}}) {
        SCOPED_TRACE(m);
        mode = m;
        bytes.clear();
        calls.clear();
        bed.clear_log();
        polls = signals = 0;
        race(m == 2 ? 1 : 0);
        EXPECT_EQ(bytes, (std::vector<uint32_t>{0, on, on, 0}));
    }
}

// A phantom race on the skidpad has no phantom car, and no car takes the
// phantom's wing: the first opponent's SimComm word, left by an earlier
// race, is not followed.
TEST_F(CarsSetup, APhantomRaceOnTheSkidpadSetsNoOtherWing) {
    constexpr uint32_t kStaleAero = 0x3c5a00;
    mode = 2;
    track = 4;
    g().poke32(rc::kPhantom + 0, 0);
    g().poke32(rc::kPhantom + 20, 3);
    g().poke32(0x186010, rc::simcomm(1));
    g().poke32(rc::simcomm(1) + 980, rc::simcar(1));
    g().poke32(rc::simcar(1) + 4628, kStaleAero);
    g().poke_f32(kStaleAero + 48, 5.0f);
    race(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(g().peek_f32(kStaleAero + 48), 5.0f);
}

// An over-long track-name override is refused: the track's own name is used.
TEST_F(CarsSetup, OverLongOverrideRefused) {
    g().poke_string(0x11aeea, ".qmf");
    g().poke_string(0x3b8000, "track3");
    g().poke32(0x3b8100, 0x3b8000);
    g().poke32(rc::kGameRecord + 88, 0x3b8100);
    g().poke_string(0x3b8200, std::string(96, 'x'));
    g().poke32(rc::kGameRecord + 84, 0x3b8200);
    mode = 1;
    race(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(g().peek_string(calls[0].name), "track3.qmf");
    calls.clear();
    polls = signals = 0;
    g().poke_string(0x3b8200, "short");
    race(0);
    EXPECT_EQ(g().peek_string(calls[0].name), "short.qmf");
    // No override at all: the track's own name.
    calls.clear();
    polls = signals = 0;
    g().poke32(rc::kGameRecord + 84, 0);
    race(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(g().peek_string(calls[0].name), "track3.qmf");
}

// Refused overrides are named by their length (counted up to the room) and
// the room, four times per process; an override one byte shorter fits and
// says nothing. The lines are counted per process, so the set-ups run in a
// fresh one.
TEST_F(CarsSetup, RefusedOverrideLinesNameTheLengthFourTimes) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        g().poke_string(0x11aeea, ".qmf");
        g().poke_string(0x3b8000, "track3");
        g().poke32(0x3b8100, 0x3b8000);
        g().poke32(rc::kGameRecord + 88, 0x3b8100);
        g().poke32(rc::kGameRecord + 84, 0x3b8200);
        mode = 1;
        auto set_up = [&](size_t length) {
            g().poke_string(0x3b8200, std::string(length, 'x'));
            calls.clear();
            polls = signals = 0;
            race(0);
            return calls.empty() ? std::string() : g().peek_string(calls[0].name);
        };
        testing::internal::CaptureStderr();
        CHECK_THAT(c, set_up(95) == std::string(95, 'x') + ".qmf");
        CHECK_THAT(c, set_up(150) == "track3.qmf");
        for (int i = 0; i < 4; ++i) CHECK_THAT(c, set_up(96) == "track3.qmf");
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[race]");
        const std::string tail = " bytes or more does not fit in 100; using the track's own name";
        const std::string at_room = "[race] track name override of 100" + tail, just = "[race] track name override of 96" + tail;
        CHECK_THAT(c, lines == (std::vector<std::string>{at_room, just, just, just}));
    });
}

// A car InitCar cannot make ends the set-up through punt with the car's own
// failure (InitCar's message), not the world's, before the race is ready.
TEST_F(CarsSetup, ACarThatCannotBeMadeEndsTheSetUpNamingIt) {
    mode = 0;
    rc::build_race(g(), 2);
    g().poke32(0x17cde0, 2);
    bed.fake(kInitCar, [this](PPCContext* c) {
        calls.push_back({});
        c->r[3] = calls.size() == 2 ? 0 : rc::simcomm(static_cast<uint32_t>(calls.size() - 1));
    });
    tessel::clear_gate_stop();
    testing::internal::CaptureStdout();
    const RunResult r = bed.run(sessionbed::kTrackInit2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[guest] race set-up failed"), std::string::npos) << out;
    tessel::clear_gate_stop();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(calls.size(), 2u) << "no car after the one that failed";
    EXPECT_NE(bed.printed().find("no simcomm"), std::string::npos) << bed.printed();
    EXPECT_EQ(bed.printed().find("no sim world"), std::string::npos) << bed.printed();
}

// A world that cannot be made ends the set-up through punt, from its own
// call site, before any car is made.
TEST_F(CarsSetup, AWorldThatCannotBeMadeEndsTheSetUp) {
    mode = 1;
    rc::build_race(g(), 0);
    bed.fake(kInitSimWorld, [](PPCContext* c) { c->r[3] = 0; });
    std::vector<uint32_t> punt_sites;
    bed.fake(0x14aaac, [&](PPCContext* c) {
        punt_sites.push_back(c->lr - 4);
        FN_punt__4aaac(c);
    });
    tessel::clear_gate_stop();
    testing::internal::CaptureStdout();
    const RunResult r = bed.run(sessionbed::kTrackInit2);
    testing::internal::GetCapturedStdout();
    tessel::clear_gate_stop();
    bed.fake(kInitSimWorld, [](PPCContext* c) { c->r[3] = rc::kSimWorld; });
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(bed.printed().find("no sim world"), std::string::npos) << bed.printed();
    EXPECT_EQ(punt_sites, std::vector<uint32_t>{0x18500u});
}

// A pause, finish count and sound state left from the last race start
// over; the player's wing comes from the settings as 2w+1 unless the car
// fixes it; the restart points are set up once, before the recorder.
TEST_F(CarsSetup, ClearsThePauseSetsTheWingThenTheRestartPoints) {
    constexpr uint32_t kAero = 0x3c5900, kInitRestart = 0x10e3e8, kRepInit = 0x126ac4;
    mode = 1;
    for (const auto& [simple, want] : {std::pair{0u, 7.0f}, {1u, 0.0f}}) {
        SCOPED_TRACE(simple);
        rc::build_race(g(), 0);
        g().poke32(0x1778a8, 1);
        g().poke32(0x181e50, 5);  // a finish count left by the last race
        g().poke32(0x181e4c, 3);  // and the sound state it ended in
        g().poke32(rc::simcar(0) + 4924, simple);
        g().poke32(rc::simcar(0) + 4628, kAero);
        g().poke_f32(kAero + 48, 0.0f);
        bed.fake(0x131978, [](PPCContext* c) { c->r[3] = 3; });
        bed.clear_log();
        polls = signals = 0;
        run_task();
        EXPECT_EQ(g().peek32(0x1778a8), 0u);
        EXPECT_EQ(g().peek32(0x181e50), 0u);
        EXPECT_EQ(g().peek32(0x181e4c), 164u) << "the race's sounds start over";
        EXPECT_EQ(g().peek_f32(kAero + 48), want);
        std::vector<uint32_t> order;
        for (const CallRecord& c : bed.log())
            if (c.addr == kInitRestart || c.addr == kRepInit) order.push_back(c.addr);
        EXPECT_EQ(order, (std::vector<uint32_t>{kInitRestart, kRepInit}));
    }
}

// An opponent's own values are set only once the world has served its car:
// the set-up passes the kernel until the car's word +4 is set.
TEST_F(CarsSetup, AnOpponentIsWaitedForUntilTheWorldServesIt) {
    mode = 0;
    uint32_t passes = 0;
    bed.fake(0x1490b8, [](PPCContext* c) {
        if (c->r[3] == rc::simcomm(1)) wr32(c, rc::simcomm(1) + 4, 0);
    });
    bed.kernel(136, [&](PPCContext*) {
        if (++passes == 2) g().poke32(rc::simcomm(1) + 4, 2);
        return 0u;
    });
    race(1);
    uint32_t waits = 0;
    for (const CallRecord& r : bed.selectors(1, 136)) waits += r.pc == 0x18990u;
    EXPECT_EQ(waits, 2u);
    EXPECT_EQ(g().peek_f32(g().peek32(rc::simcar(1) + 1064) + 152), 9.0f);
}

// The player's car takes the six values of its own model's type record; a
// phantom takes those of the phantom's recorded body, not its model's type.
TEST_F(CarsSetup, TypeValuesFromThePlayersTypeAndThePhantomsBody) {
    constexpr uint32_t kPlayerValues = 0x3c6000, kPhantomValues = 0x3c6100;
    g().poke32(kCarModel + 84, 2);
    for (uint32_t t = 0; t < 5; ++t) {
        const uint32_t record = 0x3c7000 + 0x100 * t;
        g().poke32(0x17bde8 + 4 * t, record);
        for (uint32_t k = 0; k < 7; ++k) g().poke_f32(record + 148 + 4 * k, float(10 * t + k));
    }
    const auto values = [this](uint32_t at) {
        std::vector<float> v;
        for (uint32_t k = 0; k < 8; ++k) v.push_back(g().peek_f32(at + 148 + 4 * k));
        return v;
    };
    // Record t holds 10t+k from +148: the six values are k = 1..6.
    const auto of_type = [](uint32_t t) {
        std::vector<float> v{0.0f};
        for (uint32_t k = 1; k < 7; ++k) v.push_back(float(10 * t + k));
        v.push_back(0.0f);
        return v;
    };
    mode = 1;
    rc::build_race(g(), 0);
    g().poke32(rc::simcar(0) + 1064, kPlayerValues);
    race(0);
    EXPECT_EQ(values(kPlayerValues), of_type(2));

    mode = 2;
    rc::build_race(g(), 1);
    g().poke32(rc::simcar(0) + 1064, kPlayerValues + 0x200);
    g().poke32(rc::simcar(1) + 1064, kPhantomValues);
    g().poke32(rc::kPhantom + 4, 3);
    calls.clear();
    bed.clear_log();
    polls = signals = 0;
    race(1);
    EXPECT_EQ(values(kPlayerValues + 0x200), of_type(2));
    EXPECT_EQ(values(kPhantomValues), of_type(3));
}
