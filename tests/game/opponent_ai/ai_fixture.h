// The opponent AI's test fixture: the AI's image constants, the oval track,
// the player and n drones with their SimComm records (identity orientation,
// a physics record and chassis object each), fakes for the neighbours the
// AI calls (the simulation's output copy, the front end's getters), and
// recording stand-ins at the mode-routine addresses when a test asks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/ai_constants.h"
#include "support/track_maker.h"
#include "support/translated_bed.h"

namespace ai_test {

using namespace tessel::testbed;
using tessel::testbed::ai::c;

constexpr uint32_t kRacers = 0x184d00, kRacerSize = 292, kNumOpponents = 0x187544, kNumLaps = 0x17cddc,
                   kSimTicks = 0x1778dc, kSlowTicks = 0x17bd94, kCarInputs = 0x17c7c4, kSeed = 0x17d678,
                   kRankOrder = 0x185fc0, kPlayerPreRace = 0x1812a0;
constexpr uint32_t kRecord = 0x182b48, kTrackData = 0x380000, kTrackBase = 0x400000;
constexpr uint32_t kSimComms = 0x300000, kSimCommStride = 0x400, kPhysics = 0x3a0000, kChassis = 0x3b0000,
                   kControls = 0x1812b8, kOutputs = 0x3c0000;
constexpr uint32_t kGetSimOutput = 0x149194, kUiGetTrack = 0x131718, kUiGetOpponent = 0x131ab4,
                   kUiIsArcadeMode = 0x131ba0;

// Racer fields.
enum : uint32_t {
    kIndex = 0, kLaps = 4, kPointIndex = 8, kLastPoint = 12, kMissed = 16, kRacePos = 20, kTarget = 24,
    kPos = 36, kLastLap = 48, kBestLap = 52, kTotalTime = 56, kLapTime = 60, kSpeed = 64, kClass = 68,
    kPointTick = 72, kCheckTick = 76, kState = 80, kModeRoutine = 84, kPoints = 88, kAhead = 92,
    kDemandFactor = 96, kLapVoid = 100, kLineHold = 104, kLine = 108, kBonus = 112, kJitter = 116,
    kJitterTimer = 120, kFlags = 124, kPartner = 128, kSavedLine = 132, kPassLine = 136, kSimComm = 140,
    kStateTable = 144, kTrackOrder = 148, kModeTimer = 264, kFollowRow = 268, kLineChoice = 270,
    kTailTarget = 272, kPlayerDist2 = 288
};

inline uint32_t racer(uint32_t k) { return kRacers + kRacerSize * k; }
inline uint32_t simcomm(uint32_t k) { return kSimComms + kSimCommStride * k; }
inline uint32_t inputs(uint32_t k) { return kCarInputs + 96 * k; }
inline uint32_t control(uint32_t k) { return k == 0 ? kControls : 0x1812e8 + 44 * (k - 1); }
inline uint32_t output(uint32_t k) { return kOutputs + 0x200 * k; }

class AiFixture : public ::testing::Test {
protected:
    TranslatedBed bed;
    OvalTrack track;
    uint32_t track_index = 0, arcade = 0, opponent_setting = 0;

    TestGuest& g() { return bed.guest(); }
    PPCContext* ctx() { return bed.ctx(); }

    void SetUp() override {
        tessel::testbed::ai::plant_ai_constants(g());
        track = build_oval_track(g(), kTrackBase);
        plant_track_words(g(), track, kRecord, kTrackData);
        bed.fake(kGetSimOutput, [this](PPCContext* c) {
            for (uint32_t i = 0; i < 328; i += 4) g().poke32(c->r[4] + i, g().peek32(c->r[3] + 104 + i));
        });
        bed.fake(kUiGetTrack, [this](PPCContext* c) { c->r[3] = track_index; });
        bed.fake(kUiIsArcadeMode, [this](PPCContext* c) { c->r[3] = arcade; });
        bed.fake(kUiGetOpponent, [this](PPCContext* c) { c->r[3] = opponent_setting; });
        g().poke32(kNumLaps, 3);
        g().poke32(kSeed, 12345);
    }

    // The player and n drones: indexes, the track, SimComms with identity
    // orientation and a chassis, set-up counters as the simulation thread
    // leaves them, every car on the centre line of point `start` (moved
    // forward by its number so no two coincide).
    void racers(uint32_t n, int32_t start = 0) {
        g().poke32(kNumOpponents, n);
        for (uint32_t k = 0; k <= n; ++k) {
            const uint32_t r = racer(k);
            g().poke32(r + kIndex, k);
            g().poke32(r + kPoints, track.points);
            g().poke32(r + kSimComm, simcomm(k));
            g().poke32(r + kPointIndex, static_cast<uint32_t>(start));
            g().poke32(r + kRacePos, 1);
            g().poke32(r + kBestLap, 0x7fffffff);
            g().poke32(r + kLapVoid, 1);
            g().poke_f32(r + kLine, 0.5f);
            const uint32_t sc = simcomm(k);
            for (uint32_t i = 0; i < 3; ++i) g().poke_f32(sc + 124 + 16 * i, 1.0f);
            g().poke32(sc + 980, kPhysics + 16 * k);
            g().poke32(kPhysics + 16 * k, kChassis + 0x100 * k);
            const auto& p = track.centre[static_cast<size_t>(start)];
            place(k, p[0] + static_cast<float>(k), p[1], p[2]);
        }
    }

    // Puts car k at (x, y, z) in the AI's sense in its Racer and its SimComm.
    void place(uint32_t k, float x, float y, float z) {
        g().poke_f32(racer(k) + kPos, x);
        g().poke_f32(racer(k) + kPos + 4, y);
        g().poke_f32(racer(k) + kPos + 8, z);
        g().poke_f32(simcomm(k) + 112, x);
        g().poke_f32(simcomm(k) + 116, y);
        g().poke_f32(simcomm(k) + 120, -z);
    }
    void speed(uint32_t k, float v) { g().poke_f32(racer(k) + kSpeed, v); }
    void chassis_speed(uint32_t k, float v) { g().poke_f32(kChassis + 0x100 * k + 8, v); }
    void phase(uint8_t p) { g().poke8(kRecord + 99, p); }
    uint8_t phase() { return g().peek8(kRecord + 99); }
    void player_ai(uint8_t f) { g().poke8(kRecord + 112, f); }
    uint8_t player_ai() { return g().peek8(kRecord + 112); }

    uint32_t word(uint32_t k, uint32_t field) { return g().peek32(racer(k) + field); }
    int32_t sword(uint32_t k, uint32_t field) { return static_cast<int32_t>(word(k, field)); }
    float fl(uint32_t k, uint32_t field) { return g().peek_f32(racer(k) + field); }
    void set(uint32_t k, uint32_t field, uint32_t v) { g().poke32(racer(k) + field, v); }
    void setf(uint32_t k, uint32_t field, float v) { g().poke_f32(racer(k) + field, v); }
    void set_tail(uint32_t k, int16_t t) { g().poke16(racer(k) + kTailTarget, static_cast<uint16_t>(t)); }
    int16_t tail(uint32_t k) { return static_cast<int16_t>(g().peek16(racer(k) + kTailTarget)); }
    uint32_t order(uint32_t k, uint32_t e) { return word(k, kTrackOrder + 4 * e); }

    // Calls the routine at addr with r3.. = args; checks the guest ABI.
    uint32_t run(uint32_t addr, std::initializer_list<uint32_t> args = {}) {
        uint32_t reg = 3;
        for (uint32_t a : args) ctx()->r[reg++] = a;
        const RunResult res = bed.run(addr);
        EXPECT_FALSE(res.exited);
        EXPECT_TRUE(res.abi_kept) << res.abi_diff;
        return ctx()->r[3];
    }
    // The mode-routine contract for car k: control, output copy, Racer,
    // SimComm, drive request, condition word.
    uint32_t run_mode(uint32_t addr, uint32_t k, uint32_t cond = 0) {
        return run(addr, {control(k), output(k), racer(k), simcomm(k), inputs(k), cond});
    }

    // Recording stand-ins at the 15 mode-routine addresses: each call is
    // logged by the bed; the state it was called for is the index.
    void stand_in_mode_routines() {
        for (uint32_t a : tessel::testbed::ai::kModeRoutineAddrs) bed.fake(a);
    }

    // The rand2 sequence from a seed, for expected draws.
    static uint32_t next_rand(uint32_t& seed) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fffu;
    }
    // A seed whose next draw gives (rand2 % 201) >> 1 == want.
    static uint32_t seed_for_draw(uint32_t want) {
        for (uint32_t s = 1;; ++s) {
            uint32_t t = s;
            if ((next_rand(t) % 201) >> 1 == want) return s;
        }
    }
};

}  // namespace ai_test
