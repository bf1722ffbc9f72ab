// The basic driving modes and the player's drafting.
#include <cmath>
#include <limits>

#include "ai_fixture.h"

namespace {
using namespace ai_test;

constexpr uint32_t kContinue = 0x1049dc, kAvoid = 0x104cc8, kCoast = 0x104e44, kDrafting = 0x106d44,
                   kSteer = 0x10496c;

class Modes : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        racers(3);
        // Steering stands in: a fixed target point for the racer in r5.
        bed.fake(kSteer, [this](PPCContext* c) {
            g().poke_f32(c->r[5] + kTarget, 11.0f);
            g().poke_f32(c->r[5] + kTarget + 4, 2.0f);
            g().poke_f32(c->r[5] + kTarget + 8, 33.0f);
        });
        set(1, kPointIndex, 3);  // a straight point: no turn rule
        setf(1, kPlayerDist2, 1e6f);
    }
    float throttle(uint32_t k) { return g().peek_f32(inputs(k) + 56); }
    float brake(uint32_t k) { return g().peek_f32(inputs(k) + 60); }
    void check_aim(uint32_t k) {
        EXPECT_EQ(g().peek8(inputs(k) + 24), 5);
        EXPECT_EQ(g().peek8(inputs(k) + 26), 1);
        EXPECT_EQ(g().peek_f32(inputs(k) + 44), 11.0f);
        EXPECT_EQ(g().peek_f32(inputs(k) + 48), 2.0f);
        EXPECT_EQ(g().peek_f32(inputs(k) + 52), -33.0f);
    }
    void clear_request(uint32_t k) {
        for (uint32_t i = 0; i < 96; i += 4) g().poke32(inputs(k) + i, 0);
    }
};

TEST_F(Modes, ContinueDrivingBeforeTheStart) {
    phase(2);
    g().poke_f32(kPlayerPreRace, 4.0f);
    const float pre = 30.0f * c(0x107014);
    struct Case {
        uint32_t k, flags;
        int32_t factor;
        float want;
        uint32_t flags_after;
    } cases[] = {
        {1, 0, 7, pre, 0},
        {0, 0, 7, 4.0f + pre, 0},
        {1, 0x800000, 7, c(0x107038) * (pre * 7.0f), 0x800000},
        {1, 0x800000, 0, 0.0f, 0x800000},
        {1, 0x2000, 3, c(0x107038) * (pre * 3.0f), 0x802000},
        {0, 0x2000, 3, 4.0f + pre, 0x802000},
    };
    for (const Case& t : cases) {
        clear_request(t.k);
        set(t.k, kFlags, t.flags);
        set(t.k, kDemandFactor, static_cast<uint32_t>(t.factor));
        set(t.k, kPointIndex, 12);  // a marked point: no turn rule before phase 3
        setf(t.k, kPlayerDist2, 0.0f);
        run_mode(kContinue, t.k);
        check_aim(t.k);
        EXPECT_EQ(throttle(t.k), t.want) << t.k << " " << t.flags;
        EXPECT_EQ(brake(t.k), t.want);
        EXPECT_EQ(g().peek8(inputs(t.k) + 2), 1);
        EXPECT_EQ(word(t.k, kFlags), t.flags_after);
    }
}

TEST_F(Modes, ContinueDrivingOnThePointSpeeds) {
    phase(3);
    set(1, kBonus, 4);
    set(1, kJitter, 6);
    const float pts = track.speed[3];
    const float base = (pts + 4.0f) * c(0x107014) + 6.0f;
    run_mode(kContinue, 1);
    EXPECT_EQ(throttle(1), base);

    // The point-speed variant drops bonus and jitter.
    set(1, kFlags, 0x400000);
    run_mode(kContinue, 1);
    const float v = pts * c(0x107014);
    EXPECT_EQ(throttle(1), v > c(0x106ff0) ? c(0x107030) * v : c(0x107034) * v);
    set(1, kFlags, 0);

    // At a marked point near the player the turn rule replaces the demand.
    set(1, kPointIndex, 12);
    setf(1, kPlayerDist2, 10.0f);
    speed(0, 40.0f);
    run_mode(kContinue, 1);
    EXPECT_EQ(throttle(1), (40.0f - c(0x107018)) * c(0x107014));
}

TEST_F(Modes, TheJitterIsRedrawnOnThe3001stCall) {
    phase(3);
    set(1, kJitter, 2);
    set(1, kJitterTimer, 2999);
    run_mode(kContinue, 1);
    EXPECT_EQ(word(1, kJitterTimer), 3000u);
    EXPECT_EQ(word(1, kJitter), 2u);
    EXPECT_EQ(g().peek32(kSeed), 12345u);
    const float with_old = throttle(1);
    run_mode(kContinue, 1);
    uint32_t seed = 12345;
    const uint32_t drawn = next_rand(seed) % 10;
    EXPECT_EQ(word(1, kJitterTimer), 0u);
    EXPECT_EQ(word(1, kJitter), drawn);
    EXPECT_EQ(throttle(1), with_old) << "the new jitter counts from the next call";
}

TEST_F(Modes, ControlBitFollowsTheCarState) {
    g().poke32(control(1) + 20, 0x11);
    g().poke_f32(output(1) + 248, 0.25f);
    run_mode(kContinue, 1);
    EXPECT_EQ(g().peek32(control(1) + 20), 0x19u);
    g().poke_f32(output(1) + 248, 0.5f);
    run_mode(kContinue, 1);
    EXPECT_EQ(g().peek32(control(1) + 20), 0x11u);
}

TEST_F(Modes, ArcadeFlagsByWhereThePlayerIs) {
    arcade = 1;
    phase(3);
    struct Case {
        uint32_t ahead, second, third, player_pos;
        int16_t tail;
        uint32_t flags_before, flags_after;
        int16_t tail_ahead = 0;
    } cases[] = {
        {2, 3, 2, 1, 0, 0x400000, 0},            // the player not among the three ahead
        {0, 3, 2, 4, 0, 0x400000, 0},            // player fourth
        {2, 0, 3, 1, 0, 0, 0x400000},            // second ahead, first place, linked
        {3, 2, 0, 3, 5, 0, 0x400000},
        {0, 2, 3, 2, -1, 0, 0x2000000},          // unlinked, at the back of no convoy
        {2, 0, 3, 2, -1, 0, 0, -1},              // unlinked behind an unlinked car: not at the back
    };
    for (const Case& t : cases) {
        set(1, kAhead, t.ahead);
        set(1, kTrackOrder + 4, t.second);
        set(1, kTrackOrder + 8, t.third);
        set(1, kTrackOrder, t.ahead);
        set(0, kRacePos, t.player_pos);
        set_tail(1, t.tail);
        set_tail(2, t.tail_ahead);
        set_tail(3, 0);
        set(1, kFlags, t.flags_before);
        run_mode(kContinue, 1);
        EXPECT_EQ(word(1, kFlags), t.flags_after) << t.ahead << t.second << t.third << " " << t.player_pos;
    }
}

TEST_F(Modes, AvoidTakesTheCarAheadsSpeedByClosingBand) {
    phase(4);
    set(1, kAhead, 2);
    speed(2, 70.0f);
    const float t_pts = c(0x106fe8) * track.speed[3];  // 15: below every band's base here
    struct Case {
        uint32_t cond, flags;
        int32_t factor;
        float base;
    } cases[] = {
        {0xc000, 0, 0, 70.0f - c(0x106fe4)},
        {0x8000, 0, 0, 70.0f - c(0x107018)},
        {0x4000, 0, 0, 70.0f},
        {0x0000, 0, 0, t_pts},
        {0x4000, 0x800000, 2, c(0x107038) * (70.0f * 2.0f)},
        {0x0000, 0x800000, 2, c(0x107038) * (t_pts * 2.0f)},
    };
    for (const Case& t : cases) {
        clear_request(1);
        set(1, kFlags, t.flags);
        set(1, kDemandFactor, static_cast<uint32_t>(t.factor));
        run_mode(kAvoid, 1, t.cond);
        check_aim(1);
        EXPECT_EQ(brake(1), c(0x107014) * t.base) << std::hex << t.cond;
        EXPECT_EQ(g().peek32(inputs(1) + 56), 0u) << "Avoid never writes the throttle target";
        EXPECT_EQ(g().peek8(inputs(1) + 2), 1);
    }
    // A slow car ahead: the scaled point speed is larger and no factor applies.
    speed(2, 10.0f);
    set(1, kFlags, 0x800000);
    run_mode(kAvoid, 1, 0x4000);
    EXPECT_EQ(brake(1), c(0x107014) * t_pts);
}

TEST_F(Modes, CoastHoldsItsFloor) {
    struct Case {
        float speed, demand;
        uint32_t flags;
    } cases[] = {{50.0f, 50.0f, 0}, {30.0f, 30.0f, 0}, {29.5f, 30.0f, 0x100000}};
    for (const Case& t : cases) {
        clear_request(1);
        set(1, kFlags, 0);
        speed(1, t.speed);
        run_mode(kCoast, 1);
        check_aim(1);
        EXPECT_EQ(throttle(1), c(0x107014) * t.demand);
        EXPECT_EQ(brake(1), c(0x107014) * t.demand);
        EXPECT_EQ(word(1, kFlags), t.flags);
        EXPECT_EQ(g().peek8(inputs(1) + 2), 0);
    }
}

class Drafting : public AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        racers(2);
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(kChassis + 0x100 * 2 + 216 + 4 * i, 10.0f * (i + 1));
        place(2, 0, 0, 0);
        place(1, 500, 0, 0);
    }
    // The player at side x and fore z from racer 2, and their point indexes.
    void player_at(float x, float z, int32_t kp, int32_t kl) {
        place(0, x, 0, -z);
        set(0, kPointIndex, static_cast<uint32_t>(kp));
        set(2, kPointIndex, static_cast<uint32_t>(kl));
        set(1, kPointIndex, static_cast<uint32_t>(kp - 10 < 0 ? 0 : kp - 10));
    }
    float push(uint32_t i) { return g().peek_f32(inputs(0) + 72 + 4 * i); }
};

float ramp(float x, float z) {
    return c(0x1070bc) * ((c(0x107048) * (c(0x1070b8) * (z - c(0x1070b4)))) * (x - c(0x1070b0)));
}

TEST_F(Drafting, SlipstreamWindowAndStrength) {
    struct Case {
        float x, z;
        int32_t kp, kl;
        float s;
    } cases[] = {
        {0.5f, -3.0f, 10, 12, c(0x107048)},   // two points ahead: full strength
        {0.5f, -3.0f, 10, 13, 0},             // three: nothing
        {0.5f, -3.0f, 39, 1, c(0x107048)},    // the leader past the list's start
        {0.5f, 0.0f, 10, 11, c(0x107048)},    // exactly level
        {0.5f, 0.5f, 10, 11, 0},              // the player ahead
        {-0.5f, -6.0f, 10, 11, ramp(0.5f, -6.0f)},
        {0.5f, -25.0f, 10, 11, 0},
        {0.5f, -30.0f, 10, 11, 0},            // behind the rear limit
        {2.0f, -3.0f, 10, 11, 0},             // folded side offset at the half-width
        {-1.5f, -20.0f, 10, 11, ramp(1.5f, -20.0f)},
    };
    for (const Case& t : cases) {
        player_at(t.x, t.z, t.kp, t.kl);
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(inputs(0) + 72 + 4 * i, 0.5f);
        g().poke_f32(inputs(0) + 84, 0.25f);  // the word after the push
        g().poke_f32(kChassis + 0x100 * 2 + 228, 40.0f);  // and after the leader's three
        EXPECT_EQ(run(kDrafting), 0u) << t.x << " " << t.z << " " << t.kl;  // r3 is 0 on every way out
        EXPECT_EQ(word(0, kAhead), 2u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(push(i), t.s == 0 ? 0.5f : 10.0f * static_cast<float>(i + 1) * t.s + 0.5f)
                << t.x << " " << t.z << " " << t.kl;
        EXPECT_EQ(g().peek_f32(inputs(0) + 84), 0.25f) << "three push words only";
    }
}

// The rear limit itself lies outside the window: there the ramp would be
// zero, and a leader's push word that is not finite shows it was not taken.
TEST_F(Drafting, TheRearLimitIsOutsideTheWindow) {
    g().poke_f32(kChassis + 0x100 * 2 + 216, std::numeric_limits<float>::infinity());
    for (const auto& [z, taken] : {std::pair<float, bool>{-25.0f, false}, {-24.0f, true}}) {
        player_at(0.5f, z, 10, 11);
        g().poke_f32(inputs(0) + 72, 0.5f);
        run(kDrafting);
        if (taken) {
            EXPECT_TRUE(std::isinf(push(0))) << z << ": " << push(0);
        } else {
            EXPECT_EQ(push(0), 0.5f) << z;
        }
    }
}

}  // namespace
