#include <algorithm>
#include <gtest/gtest.h>

#include <vector>

#include <bit>
#include <cmath>
#include <limits>

#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kGetCarPosition = 0x113f68, kGetDronePosition = 0x113d34;
constexpr uint32_t kDoShadow = 0x10d150, kEchoTest = 0x112700, kRandf = 0x112a30, kMakeExhaust = 0x113410,
                   kMakeDust = 0x112f50, kDoSkid = 0x12e3cc, kAssignTexture = 0x123a60, kTireLoad = 0x128da0,
                   kSetRoad = 0x12b438, kSetEcho = 0x12aee4, kSet2Stage = 0x12aa64, kSetSkid = 0x12afc0,
                   kSetScrape = 0x12b248, kSetCrash = 0x12b330, kSin = 0x145c00, kCos = 0x145c08,
                   kGetOpponent = 0x131ab4, kDbgAdd = 0x110c18;
constexpr uint32_t kModel = 0x3a0000, kBodyMatrix = 0x3a0200, kWheelMatrices = 0x3a0300, kOut = 0x3a1000;
constexpr uint32_t kCar = rc::simcar(0);
constexpr uint32_t kWheels = 0x3b0000, kTires = 0x3b1000, kSurfaces = 0x3b2000;
constexpr uint32_t kOutput = 0x186050;

class CarPositions : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 1);
        for (uint32_t a : {kDoShadow, kEchoTest, kMakeExhaust, kMakeDust, kDoSkid, kAssignTexture, kSetRoad, kSetEcho,
                           kSet2Stage, kSetSkid, kSetScrape, kSetCrash, kGetOpponent, kDbgAdd})
            bed.fake(a);
        bed.fake(kRandf, [](PPCContext* c) { c->f[1] = 0.5f; });
        bed.fake(kTireLoad, [this](PPCContext* c) { c->f[1] = loads[(c->r[3] - kTires) / 0x100]; });
        bed.fake(kSin, [](PPCContext* c) { c->f[1] = 0.25f; });
        bed.fake(kCos, [](PPCContext* c) { c->f[1] = 0.75f; });
        const std::pair<uint32_t, float> floats[] = {
            {0x11aa68, 1.0f}, {0x11aa6c, 5.0f},  {0x11aa70, -5.0f}, {0x11aa74, 6.0f}, {0x11aa78, 0.0f},
            {0x11aa7c, 0.0f}, {0x11aa80, 1.0f},  {0x11aa84, 0.9f},  {0x11aa88, 2.0f}, {0x11aa8c, 3.0f},
            {0x11aa90, 0.5f}, {0x11aa94, 0.2f},  {0x11aa98, 0.5f},  {0x11aa9c, 0.3f}, {0x11aaa0, 50.0f},
            {0x11aaa4, 5.0f}, {0x11aaa8, 40.0f},
        };
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        g().poke32(kModel + 16, kModel + 0x100);
        g().poke32(kModel + 0x100 + 16, kBodyMatrix);
        for (uint32_t k = 0; k < 4; ++k) {
            g().poke32(kModel + 48 + 4 * k, kWheelMatrices + 0x40 * k);
            g().poke32(kModel + 32 + 4 * k, 0x3a2000 + k);
            g().poke32(kCar + 4 + 4 * k, kWheels + 0x100 * k);
            g().poke32(kCar + 20 + 4 * k, kTires + 0x100 * k);
            g().poke32(kTires + 0x100 * k + 604, kSurfaces + 0x40 * k);
        }
        g().poke32(kCar, 0x3b3000);  // the chassis: its +8 the speed
        g().poke32(0x17bde8, 0x3b4000);
        // The player's output: an identity body at (1, 2, 3).
        for (uint32_t i : {0u, 4u, 8u}) g().poke_f32(kOutput + 20 + 4 * i, 1.0f);
        g().poke_f32(kOutput + 8, 1.0f);
        g().poke_f32(kOutput + 12, 2.0f);
        g().poke_f32(kOutput + 16, 3.0f);
    }

    TestGuest& g() { return bed.guest(); }

    void player() {
        bed.ctx()->r[3] = rc::simcomm(0);
        bed.ctx()->r[4] = kModel;
        bed.ctx()->r[5] = kOut;
        const RunResult r = bed.run(kGetCarPosition);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    void drone() {
        bed.ctx()->r[3] = rc::simcomm(1);
        bed.ctx()->r[4] = kModel;
        bed.ctx()->r[5] = kOut;
        bed.ctx()->r[6] = kOutput;
        bed.run(kGetDronePosition);
    }

    TranslatedBed bed;
    float loads[4] = {0, 0, 0, 0};
};

}  // namespace

// The body from the output copy (third axis mirrored), the reported
// position, the shadow unless the track's flag 4 is set.
TEST_F(CarPositions, PlacementAndShadow) {
    player();
    EXPECT_EQ(g().peek32(kBodyMatrix + 0), 0x3f800000u);
    EXPECT_EQ(g().peek32(kBodyMatrix + 8), 0x80000000u);
    EXPECT_EQ(g().peek_f32(kBodyMatrix + 44), -3.0f);
    EXPECT_EQ(g().peek_f32(kOut + 0), 1.0f);
    EXPECT_EQ(g().peek_f32(kOut + 8), -3.0f);
    EXPECT_EQ(bed.calls_to(kDoShadow).size(), 1u);
    // A drone's shadow goes without a SimComm.
    bed.clear_log();
    drone();
    ASSERT_EQ(bed.calls_to(kDoShadow).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDoShadow)[0].r(4), 0u);
    bed.clear_log();
    g().poke32(rc::kTrackData + 44, 4);
    player();
    drone();
    EXPECT_TRUE(bed.calls_to(kDoShadow).empty());
}

// A computer car's wheels sit at its car type's offsets (48 bytes a type).
TEST_F(CarPositions, DroneWheelsAtTheirTypesOffsets) {
    g().poke32(kModel + 84, 2);
    for (uint32_t i = 0; i < 24; ++i) g().poke_f32(0x17be08 + 4 * i, static_cast<float>(i));  // types 0 and 1
    for (uint32_t i = 0; i < 24; ++i) g().poke_f32(0x17be08 + 96 + 4 * i, 100.0f + static_cast<float>(i));
    drone();
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(g().peek_f32(kWheelMatrices + 0x40 * k + 36 + 4 * i), 100.0f + static_cast<float>(3 * k + i))
                << k << " " << i;
}

// Only the four wheels are turned: the spin word that follows their matrix
// pointers (here bits that read as an address, left as they are by a
// still car) is never taken for a fifth matrix.
TEST_F(CarPositions, DroneTurnsOnlyItsFourWheels) {
    constexpr uint32_t kAfter = 0x3a4000;
    for (uint32_t i = 0; i < 48; i += 4) g().poke32(kAfter + i, 0xa5a5a5a5u);
    g().poke32(kModel + 64, kAfter);
    drone();
    ASSERT_EQ(g().peek32(kModel + 64), kAfter) << "a still car keeps its spin";
    for (uint32_t i = 0; i < 48; i += 4) EXPECT_EQ(g().peek32(kAfter + i), 0xa5a5a5a5u) << i;
}

// The player's wheels: each converted wheel position moved by its type's
// offset less the type record's point (x and y), plus it (z, the mirrored axis).
TEST_F(CarPositions, PlayerWheelsMoveByTheirTypesOffsetsLessTheCarsPoints) {
    g().poke32(kModel + 84, 1);
    g().poke32(0x17bdec, 0x3b5000);
    player();
    float base[4][3];
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) base[k][i] = g().peek_f32(kWheelMatrices + 0x40 * k + 36 + 4 * i);
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) {
            g().poke_f32(0x17be08 + 48 + 12 * k + 4 * i, 100.5f + static_cast<float>(10 * k + i));
            g().poke_f32(0x3b5000 + 40 + 12 * k + 4 * i, 0.25f * static_cast<float>(1 + 3 * k + i));
        }
    player();
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) {
            const float t = 100.5f + static_cast<float>(10 * k + i), u = 0.25f * static_cast<float>(1 + 3 * k + i);
            EXPECT_EQ(g().peek_f32(kWheelMatrices + 0x40 * k + 36 + 4 * i), base[k][i] + (i == 2 ? t + u : t - u))
                << k << " " << i;
        }
}

// Each of the player's wheels turns by its own rotation of the sim output
// (nine words a wheel after the four positions; the mirrored axis changes
// some signs).
TEST_F(CarPositions, PlayerWheelsTakeTheirOwnRotations) {
    constexpr uint32_t kWheelRotations = 0x186050 + 104;
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 9; ++i)
            g().poke_f32(kWheelRotations + 36 * k + 4 * i, static_cast<float>(10 * k + i + 1) / 64.0f);
    player();
    for (uint32_t k = 0; k < 4; ++k) {
        std::vector<float> got, want;
        for (uint32_t i = 0; i < 9; ++i) {
            got.push_back(std::fabs(g().peek_f32(kWheelMatrices + 0x40 * k + 4 * i)));
            want.push_back(static_cast<float>(10 * k + i + 1) / 64.0f);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << k;
    }
}

// Dust by surface kind: kinds 2 and 3 raise it, 1 and 4 do not. A load
// between the continue and start levels continues a mark, never starts one.
TEST_F(CarPositions, DustAndSkidMarks) {
    const uint8_t kinds[4] = {1, 2, 3, 4};
    for (uint32_t k = 0; k < 4; ++k) {
        g().poke8(kSurfaces + 0x40 * k + 30, kinds[k]);
        g().poke_f32(kWheels + 0x100 * k + 108, -9.0f);  // fast, backwards
    }
    // Each wheel's contact point, its own: the wheels stand at different
    // depths (z), so the two dust points differ in z.
    std::vector<float> dust_z, dust_xy;
    bed.fake(kMakeDust, [&](PPCContext* c) {
        dust_z.push_back(g().peek_f32(c->r[3] + 8));
        dust_xy.push_back(g().peek_f32(c->r[3] + 0));
        dust_xy.push_back(g().peek_f32(c->r[3] + 4));
    });
    for (uint32_t k = 0; k < 4; ++k) {
        g().poke_f32(kWheels + 0x100 * k + 228, 2.0f + static_cast<float>(k));
        g().poke_f32(kWheels + 0x100 * k + 232, 0.25f + static_cast<float>(k));
        g().poke_f32(kWheels + 0x100 * k + 236, 1.0f + static_cast<float>(k));
    }
    // A body turned about its third axis, so that its fourth word is not 0.
    g().poke_f32(kOutput + 20 + 4, 0.375f);
    g().poke_f32(kOutput + 20 + 12, -0.625f);
    player();
    // x and y: the wheel's point less the contact scale (0.5) times the body's
    // fourth and fifth words, fused.
    const float m12 = g().peek_f32(kBodyMatrix + 12), m16 = g().peek_f32(kBodyMatrix + 16);
    ASSERT_NE(m12, 0.0f);
    const std::vector<float> xy = {std::fmaf(-0.5f, m12, 3.0f), std::fmaf(-0.5f, m16, 1.25f),
                                   std::fmaf(-0.5f, m12, 4.0f), std::fmaf(-0.5f, m16, 2.25f)};
    EXPECT_EQ(dust_xy, xy);
    const auto dust = bed.calls_to(kMakeDust);
    ASSERT_EQ(dust.size(), 2u);
    EXPECT_EQ(dust[0].r(5), 2u);
    EXPECT_EQ(dust[1].r(5), 3u);
    ASSERT_EQ(dust_z.size(), 2u);
    EXPECT_EQ(dust_z[1] - dust_z[0], -1.0f) << dust_z[0] << " " << dust_z[1];

    bed.clear_log();
    for (uint32_t k = 0; k < 4; ++k) g().poke_f32(kWheels + 0x100 * k + 108, 0.0f);
    loads[0] = 0.75f;  // middle load, no mark running
    loads[1] = 0.75f;  // middle load, a mark running
    g().poke32(kModel + 92 + 4, 0x99);
    loads[2] = 2.0f;   // above the start level: a new mark with its puff
    player();
    const auto skids = bed.calls_to(kDoSkid);
    ASSERT_EQ(skids.size(), 2u);
    EXPECT_EQ(skids[0].r(3), kModel + 96);
    EXPECT_EQ(skids[1].r(3), kModel + 100);
    EXPECT_EQ(skids[0].f1, 1.0f);
    EXPECT_EQ(bed.calls_to(kMakeDust).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMakeDust)[0].r(5), 0xffffffffu);
    EXPECT_EQ(g().peek32(kModel + 92), 0u);
}

// Each contact point is the wheel's point less the contact scale times
// the body's second row, each word one fused step; the dust puff takes the
// dust size; a running mark goes on just above the continue level (0.5) and
// ends at it.
TEST_F(CarPositions, ContactPointDustSizeAndTheMarksContinueLevel) {
    g().poke_f32(0x11aa90, 0.3f);
    g().poke_f32(kOutput + 20 + 4, 0.375f);
    g().poke_f32(kOutput + 20 + 12, -0.625f);
    g().poke_f32(kOutput + 20 + 16, 0.8f);
    g().poke_f32(kOutput + 20 + 20, 0.45f);
    g().poke8(kSurfaces + 30, 2);
    g().poke_f32(kWheels + 108, 9.0f);
    player();
    const float m[3] = {g().peek_f32(kBodyMatrix + 12), g().peek_f32(kBodyMatrix + 16), g().peek_f32(kBodyMatrix + 20)};
    const FusedForm forms[3] = {FusedForm::fnms, FusedForm::fnms, FusedForm::fnma};
    float wheel[3];
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_NE(m[k], 0.0f) << k;
        const auto w = pick_near(1.25f + float(k), [&](float x) { return fused_differs(forms[k], 0.3f, m[k], x); });
        ASSERT_TRUE(w) << k;
        wheel[k] = *w;
        g().poke_f32(kWheels + 228 + 4 * k, wheel[k]);
    }
    std::vector<float> point, size;
    bed.fake(kMakeDust, [&](PPCContext* c) {
        for (uint32_t k = 0; k < 3; ++k) point.push_back(g().peek_f32(c->r[3] + 4 * k));
        size.push_back(static_cast<float>(c->f[1]));
    });
    player();
    std::vector<float> want;
    for (uint32_t k = 0; k < 3; ++k) want.push_back(fused_result(forms[k], 0.3f, m[k], wheel[k]));
    EXPECT_EQ(point, want);
    EXPECT_EQ(size, std::vector<float>{0.2f});

    g().poke_f32(kWheels + 108, 0.0f);
    for (const auto& [load, on] : {std::pair{std::nextafter(0.5f, 1.0f), true}, {0.5f, false}}) {
        SCOPED_TRACE(load);
        loads[0] = load;
        g().poke32(kModel + 92, 0x99);
        bed.clear_log();
        player();
        EXPECT_EQ(bed.calls_to(kDoSkid).size(), on ? 1u : 0u);
        EXPECT_EQ(g().peek32(kModel + 92), on ? 0x99u : 0u);
    }
}

// The road sound of the two rear wheels follows the car's speed, scaled.
TEST_F(CarPositions, RoadSoundOfTheRearWheels) {
    g().poke_f32(0x3b3000 + 8, 12.5f);
    bed.ctx()->f[1] = -1.0f;
    player();
    const auto road = bed.calls_to(kSetRoad);
    ASSERT_EQ(road.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(road[i].r(3), kCar + 20) << i;
        EXPECT_EQ(road[i].r(4), rc::kGameRecord + 8180) << i;
        EXPECT_EQ(road[i].r(5), 2 + i);
        EXPECT_EQ(road[i].f1, 25.0f) << i;
    }
}

// Paused frames update only placement and the engine words; GameRecord +98
// silences the road and the tires but not the engine.
TEST_F(CarPositions, PausedAndQuietFrames) {
    uint32_t engine_word = 0xeeeeeeeeu;
    float stages[3] = {};
    bed.fake(kSet2Stage, [&](PPCContext* c) {
        engine_word = g().peek32(c->r[5]);
        for (int i = 0; i < 3; ++i) stages[i] = static_cast<float>(c->f[1 + i]);
    });
    g().poke32(kOutput + 248, 0x45000000);
    g().poke_f32(kCar + 788, 0.625f);
    g().poke_f32(kCar + 792, -1.75f);
    g().poke32(0x1778a8, 1);
    player();
    EXPECT_TRUE(bed.calls_to(kSet2Stage).empty());
    EXPECT_TRUE(bed.calls_to(kSetRoad).empty());
    EXPECT_EQ(g().peek32(0x17baf8), 0x45000000u);
    g().poke32(0x1778a8, 0);
    g().poke8(rc::kGameRecord + 98, 1);
    loads[0] = 2.0f;
    player();
    EXPECT_TRUE(bed.calls_to(kSetRoad).empty());
    EXPECT_TRUE(bed.calls_to(kDoSkid).empty());
    ASSERT_EQ(bed.calls_to(kSet2Stage).size(), 1u);
    EXPECT_EQ(engine_word, 0u) << "the word handed with the two stages starts at 0";
    EXPECT_EQ(bed.calls_to(kSet2Stage)[0].r(3), rc::kGameRecord + 8424) << "the engine's two sound stages";
    EXPECT_EQ(bed.calls_to(kSet2Stage)[0].r(4), rc::kGameRecord + 8452);
    // The output's engine speed and the car's two engine values, in order.
    EXPECT_EQ(stages[0], 2048.0f);
    EXPECT_EQ(stages[1], 0.625f);
    EXPECT_EQ(stages[2], -1.75f);
    ASSERT_EQ(bed.calls_to(kSetScrape).size(), 1u);
    // No contact above the scrape level: the scrape is silent (both levels 0).
    EXPECT_EQ(bed.calls_to(kSetScrape)[0].f1, 0.0f);
    EXPECT_EQ(bed.calls_to(kSetScrape)[0].f2, 0.0f);
    // Contacts above it (below the crash level): the larger of each pair;
    // a contact exactly at the level is still silent. Below the crash level
    // the record's crash word is cleared. Above it, in either pair, the
    // crash plays with both instead of the scrape and the word stays.
    const struct {
        float a, b, f1, f2;
        bool crash;
    } contacts[] = {{7.0f, 6.0f, 7.0f, 6.0f, false}, {5.0f, 4.0f, 0.0f, 0.0f, false},
                    {7.0f, 4.0f, 7.0f, 4.0f, false}, {4.0f, 7.0f, 4.0f, 7.0f, false},
                    {50.0f, 50.0f, 50.0f, 50.0f, false}, {51.0f, 6.0f, 51.0f, 6.0f, true},
                    {4.0f, 51.0f, 4.0f, 51.0f, true}};
    for (const auto& k : contacts) {
        SCOPED_TRACE(testing::Message() << k.a << " " << k.b);
        g().poke_f32(kCar + 1104, k.a);
        g().poke_f32(kCar + 2864, k.b);
        g().poke32(rc::kGameRecord + 8504, 7);
        bed.clear_log();
        player();
        EXPECT_EQ(g().peek32(rc::kGameRecord + 8504), k.crash ? 7u : 0u);
        const auto calls = bed.calls_to(k.crash ? kSetCrash : kSetScrape);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(bed.calls_to(k.crash ? kSetScrape : kSetCrash).size(), 0u);
        EXPECT_EQ(calls[0].f1, k.f1);
        EXPECT_EQ(calls[0].f2, k.f2);
        if (k.crash) {
            EXPECT_EQ(calls[0].r(3), rc::kGameRecord + 8480);
            EXPECT_EQ(calls[0].r(4), rc::kGameRecord + 8244);
            EXPECT_EQ(calls[0].r(5), rc::kGameRecord + 8264);
            EXPECT_EQ(calls[0].r(6), 7u);
        }
    }
}

// The model's brake lights: full while the automatic brake is on, else
// the player's pedal.
TEST_F(CarPositions, BrakeLightsFollowTheAutomaticBrakeOrThePedal) {
    g().poke_f32(0x1818d8, 0.25f);
    for (const uint8_t automatic : {0, 1}) {
        g().poke8(rc::simcomm(0) + 10, automatic);
        g().poke32(kModel + 88, 0x5a5a5a5a);
        player();
        EXPECT_EQ(g().peek_f32(kModel + 88), automatic ? 1.0f : 0.25f) << int(automatic);
    }
}

// A watch request adds the player's engine word to the debug list once
// (list 0, the entry word naming it) and is cleared.
TEST_F(CarPositions, WatchRequestAddsTheEngineWordOnce) {
    constexpr uint32_t kWatchRequest = 0x17bafc, kWatchEntry = 0x17bb00;
    g().poke32(kWatchRequest, 1);
    player();
    ASSERT_EQ(bed.calls_to(kDbgAdd).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDbgAdd)[0].r(3), 0u);
    EXPECT_EQ(bed.calls_to(kDbgAdd)[0].r(4), kWatchEntry);
    EXPECT_EQ(g().peek32(kWatchEntry), kCar + 788);
    EXPECT_EQ(g().peek32(kWatchRequest), 0u);
    player();
    EXPECT_EQ(bed.calls_to(kDbgAdd).size(), 1u);
}

// The crash hand-over: a pending strength plays the crash once and is
// reset; the hand-over word is set while it plays.
TEST_F(CarPositions, CrashHandOver) {
    g().poke_f32(kCar + 4776, 3.0f);
    uint32_t during = 0;
    bed.fake(kSetCrash, [&](PPCContext*) { during = g().peek32(kCar + 4768); });
    player();
    EXPECT_EQ(during, 1u);
    ASSERT_EQ(bed.calls_to(kSetCrash).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSetCrash)[0].f1, 40.0f);
    EXPECT_EQ(g().peek_f32(kCar + 4776), 0.0f);
    EXPECT_EQ(g().peek32(kCar + 4768), 0u);
    // The strength now 0: nothing is pending, the next frame plays no crash.
    bed.clear_log();
    player();
    EXPECT_TRUE(bed.calls_to(kSetCrash).empty());
}

// Exhaust puffs come only below the engine level (0), each frame by a draw
// in [0, 1) under the chance (0.9), from the body's matrix and the car type.
TEST_F(CarPositions, ExhaustBelowTheEngineLevelByChance) {
    const struct {
        float engine, draw;
        size_t draws, puffs;
    } cases[] = {{-1.0f, 0.5f, 1, 1}, {-1.0f, 0.9f, 1, 0}, {0.0f, 0.5f, 0, 0}};
    g().poke32(kModel + 84, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.engine << " " << c.draw);
        bed.clear_log();
        g().poke_f32(kCar + 788, c.engine);
        bed.fake(kRandf, [&c](PPCContext* x) { x->f[1] = c.draw; });
        player();
        const auto draws = bed.calls_to(kRandf);
        ASSERT_EQ(draws.size(), c.draws);
        if (c.draws != 0) {
            EXPECT_EQ(draws[0].f1, 1.0f) << "the draw's range";
        }
        const auto puffs = bed.calls_to(kMakeExhaust);
        ASSERT_EQ(puffs.size(), c.puffs);
        if (c.puffs != 0) {
            EXPECT_EQ(puffs[0].r(3), kBodyMatrix);
            EXPECT_EQ(puffs[0].r(4), 1u);
        }
    }
}

// Drone wheels: a fast spin is clamped and rebinds the blurred texture
// once; an angle equal to the period stays.
TEST_F(CarPositions, DroneSpinAndRebind) {
    g().poke32(kModel + 72, 0x71);
    g().poke32(kModel + 76, 0x76);
    g().poke32(kModel + 80, 0x71);
    g().poke32(rc::simcar(1), 0x3b3000);
    g().poke_f32(0x3b3000 + 8, 100.0f);
    g().poke32(rc::simcomm(1) + 992, rc::kSimWorld);
    g().poke_f32(rc::kSimWorld + 20, 1.0f);
    g().poke_f32(kModel + 64, 1.0f);  // 1 + 5 = 6: the period, kept
    drone();
    EXPECT_EQ(g().peek_f32(kModel + 64), 6.0f);
    EXPECT_EQ(bed.calls_to(kAssignTexture).size(), 4u);
    EXPECT_EQ(g().peek32(kModel + 80), 0x76u);
    g().poke_f32(rc::kSimWorld + 20, 2.0f);
    drone();
    EXPECT_EQ(bed.calls_to(kAssignTexture).size(), 4u) << "rebound once";
    EXPECT_EQ(g().peek_f32(kModel + 64), 5.0f);
    EXPECT_EQ(g().peek_f32(kWheelMatrices + 16), 0.75f);
    EXPECT_EQ(g().peek_f32(kWheelMatrices + 20), -0.25f);
    // The phantom casts no shadow.
    bed.clear_log();
    bed.fake(kGetOpponent, [](PPCContext* c) { c->r[3] = 2; });
    drone();
    EXPECT_TRUE(bed.calls_to(kDoShadow).empty());
}

// A computer car's wheels turn by its speed times the world time since the
// model's time word, which then takes its output's time, so that the next
// frame's step starts from there.
TEST_F(CarPositions, DroneSpinStepsByTheTimeSinceItsLastOutput) {
    g().poke32(rc::simcar(1), 0x3b3000);
    g().poke_f32(0x3b3000 + 8, 2.0f);
    g().poke32(rc::simcomm(1) + 992, rc::kSimWorld);
    g().poke_f32(kModel + 64, 0.0f);
    g().poke_f32(kModel + 68, 1.5f);
    g().poke32(kModel + 72, 0x71);
    g().poke32(kModel + 80, 0x71);
    const struct {
        float world, output, angle;
    } frames[] = {{2.5f, 2.0f, 2.0f}, {3.0f, 2.75f, 4.0f}, {3.25f, 2.75f, 5.0f}};
    for (const auto& f : frames) {
        SCOPED_TRACE(f.world);
        g().poke_f32(rc::kSimWorld + 20, f.world);
        g().poke_f32(kOutput + 4, f.output);
        drone();
        EXPECT_EQ(g().peek_f32(kModel + 64), f.angle);
        EXPECT_EQ(g().peek_f32(kModel + 68), f.output);
        EXPECT_EQ(g().peek32(kModel + 72), 0x71u) << "the plain texture word untouched";
    }
}

// A spin step of exactly the clamp (either sign) is not clamped: the
// plain texture stays bound; just past it the blurred one is bound.
TEST_F(CarPositions, SpinAtTheClampKeepsThePlainTexture) {
    g().poke32(rc::simcar(1), 0x3b3000);
    g().poke32(rc::simcomm(1) + 992, rc::kSimWorld);
    g().poke_f32(rc::kSimWorld + 20, 1.0f);
    for (auto [speed, blurred] : {std::pair{5.0f, false}, {std::nextafter(5.0f, 6.0f), true}, {-5.0f, false},
                                  {std::nextafter(-5.0f, -6.0f), true}}) {
        SCOPED_TRACE(speed);
        g().poke32(kModel + 72, 0x71);
        g().poke32(kModel + 76, 0x76);
        g().poke32(kModel + 80, 0x71);
        g().poke_f32(kModel + 64, 0.0f);
        g().poke_f32(kModel + 68, 0.0f);
        g().poke_f32(0x3b3000 + 8, speed);
        bed.clear_log();
        drone();
        EXPECT_EQ(g().peek32(kModel + 80), blurred ? 0x76u : 0x71u);
        EXPECT_EQ(bed.calls_to(kAssignTexture).size(), blurred ? 4u : 0u);
    }
}

// The echo test's zone kind picks the sound: kind 1 feeds its level to the
// echo, kind 2 to the reverb knob (scaled by 3); the other gets 0 from each.
TEST_F(CarPositions, EchoZoneKindsFeedTheEchoOrTheReverbKnob) {
    constexpr uint32_t kSetKnobPart = 70, kKnob = 0x4e1234;
    bed.selector(6, kSetKnobPart, [](PPCContext*) { return 0u; });
    g().poke32(rc::kGameRecord + 8572, kKnob);
    for (uint32_t kind : {0u, 1u, 2u}) {
        SCOPED_TRACE(kind);
        bed.fake(kEchoTest, [this, kind](PPCContext* c) {
            g().poke32(c->r[4], kind);
            c->f[1] = 0.5f;
        });
        bed.clear_log();
        player();
        const auto echo = bed.calls_to(kSetEcho);
        ASSERT_EQ(echo.size(), 1u);
        EXPECT_EQ(echo[0].f1, kind == 1 ? 0.5f : 0.0f);
        const auto knob = bed.selectors(6, kSetKnobPart);
        ASSERT_EQ(knob.size(), 1u);
        EXPECT_EQ(knob[0].r(3), kKnob);
        EXPECT_EQ(knob[0].r(4), 0u);
        EXPECT_EQ(knob[0].f1, kind == 2 ? 1.5f : 0.0f);
    }
}

// Damaged spin data ends the frame's wrap rather than the race task: a
// period not above zero is not applied, and an angle the period cannot
// move (infinite, or so large that its rounding loses the period) is kept;
// good angles of the same shape still wrap into the period.
TEST_F(CarPositions, DamagedSpinDataEndsTheWrap) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        const float inf = std::numeric_limits<float>::infinity();
        const struct {
            float period, angle, want;
        } rows[] = {
            {0.0f, 3.0f, 3.0f},       // no period: kept
            {-6.0f, 3.0f, 3.0f},      // a negative one: kept
            {-6.0f, -3.0f, -3.0f},
            {6.0f, inf, inf},         // the period cannot move it
            {6.0f, -inf, -inf},
            {6.0f, 3e38f, 3e38f},     // lost in the rounding
            {6.0f, -3e38f, -3e38f},
            {6.0f, 13.0f, 1.0f},      // good: two periods off
            {6.0f, -7.0f, 5.0f},      // good: below the bound, two periods on
            {6.0f, 6.0f, 6.0f},       // good: the period itself stays
            {6.0f, 0.0f, 0.0f},       // good: so does the lower bound
        };
        g().poke32(rc::simcar(1), 0x3b3000);  // speed 0: a step of 0
        g().poke32(rc::simcomm(1) + 992, rc::kSimWorld);
        for (const auto& r : rows) {
            g().poke_f32(0x11aa74, r.period);
            g().poke_f32(kModel + 64, r.angle);
            drone();
            CHECK_THAT(c, std::bit_cast<uint32_t>(g().peek_f32(kModel + 64)) == std::bit_cast<uint32_t>(r.want));
        }
    });
}
