// The basic driving modes: ContinueDriving (state 0: the track's point
// speeds, a speed bonus and a slowly changing random jitter, the start's
// fixed speed, and in arcade mode flags that depend on where the player
// is), Avoid (state 1: the speed of the car directly ahead while closing in
// on it) and Coast (state 2: the car's own speed, held above a floor).
#include "game/opponent_ai/ai_steps.h"
#include "game/shell/shell.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

constexpr uint32_t kFrame = 48, kScratch = 16, kDemand = 32;
constexpr int32_t kJitterPeriod = 3000;
constexpr uint32_t kJitterRange = 10;

// The arcade flags: 0x400000 (point-speed demand) while the player is among
// the three cars directly ahead and in the first three places and the car
// is linked; 0x2000000 for an unlinked car at the back of its convoy.
void arcade_flags(PPCContext* ctx, uint32_t r) {
    if (routine(ctx, kUiIsArcadeMode, 0x4bd0u, {}) == 0) return;
    if (rd32(ctx, r + racer::kAhead) != 0 && rd32(ctx, r + racer::kTrackOrder + 4) != 0 &&
        rd32(ctx, r + racer::kTrackOrder + 8) != 0) {
        clear_flags(ctx, r, bits::kPointSpeed);
        return;
    }
    if (static_cast<int32_t>(rd32(ctx, kPlayerPlace)) >= 4) {
        clear_flags(ctx, r, bits::kPointSpeed);
        return;
    }
    if (tail_target(ctx, r) != -1) {
        set_flags(ctx, r, bits::kPointSpeed);
        return;
    }
    if (routine(ctx, kInBack, 0x4c70u, {r}) != 0 && race_phase(ctx) >= 3) set_flags(ctx, r, bits::kBehindConvoy);
}

}  // namespace

extern "C" {

uint64_t FN_ContinueDriving__049dc(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        steer(ctx, a, frame + kScratch, 0x4a10u);
        control_bit(ctx, a);
        aim(ctx, q, r);

        const uint8_t phase = race_phase(ctx);
        const bool player = rd32(ctx, r + racer::kIndex) == 0;
        float s;
        if (phase < 3) {
            s = rd_f32(ctx, rd32(ctx, kTrackData) + 84) * G(0x107014);
            if (player) s = rd_f32(ctx, kPlayerPreRaceSpeed) + s;
            if (rd32(ctx, r + racer::kModeFlags) & bits::kSlowCar) set_flags(ctx, r, bits::kBumping);
        } else {
            const float bonus = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kSpeedBonus)), 0x4ab4u);
            const float base = (point_speed(ctx, r) + bonus) * G(0x107014);
            s = base + guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kSpeedJitter)), 0x4ad0u);
        }
        const uint32_t flags = rd32(ctx, r + racer::kModeFlags);
        if ((flags & bits::kPointSpeed) && phase >= 3) {
            s = point_speed(ctx, r) * G(0x107014);
            s = s > G(0x106ff0) ? G(0x107030) * s : G(0x107034) * s;
        }
        if ((flags & bits::kBumping) && !player) s = by_demand_factor(ctx, r, s, G(0x107038), 0x4b3cu);

        const int32_t timer = static_cast<int32_t>(rd32(ctx, r + racer::kJitterTimer)) + 1;
        wr32(ctx, r + racer::kJitterTimer, static_cast<uint32_t>(timer));
        if (timer > kJitterPeriod) {
            wr32(ctx, r + racer::kJitterTimer, 0);
            wr32(ctx, r + racer::kSpeedJitter, routine(ctx, game::shell::kRand2, 0x4b6cu, {}) % kJitterRange);
        }
        if (race_phase(ctx) >= 3) s = turn_checked(ctx, r, s, frame + kDemand, 0x4b98u);
        demand(ctx, q, s);
        wr8(ctx, q + input::kAutoBrake, 1);
        arcade_flags(ctx, r);
        return 0u;
    });
    return 0;
}

// Avoid: the brake target from the car directly ahead's speed by the
// closing band of the condition word; the throttle target stays 0. With
// neither closing bit the scaled point speed is the base.
uint64_t FN_Avoid__04cc8(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        steer(ctx, a, frame + kScratch, 0x4cf8u);
        aim(ctx, q, r);
        const float ahead = rf(ctx, racer_at(rd32(ctx, r + racer::kAhead)), racer::kSpeed);
        const float t = G(0x106fe8) * point_speed(ctx, r);
        const bool near = (a.cond & 0x4000) != 0, middle = (a.cond & 0x8000) != 0;
        float base;
        if (near && middle)
            base = ahead - G(0x106fe4);
        else if (middle)
            base = ahead - G(0x107018);
        else if (near)
            base = ahead;
        else
            base = t;
        if (t > base)
            base = t;
        else if (rd32(ctx, r + racer::kModeFlags) & bits::kBumping)
            base = by_demand_factor(ctx, r, base, G(0x107038), 0x4db0u);
        const float s = turn_checked(ctx, r, G(0x107014) * base, frame + kDemand, 0x4dd4u);
        wr_f32(ctx, q + input::kBrakeTargetSpeed, s);
        wr8(ctx, q + input::kAutoBrake, 1);
        return 0u;
    });
    return 0;
}

// Coast: the car's own speed, raised to the floor (bit 0x100000 then).
uint64_t FN_Coast__04e44(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        steer(ctx, a, frame + kScratch, 0x4e70u);
        aim(ctx, q, r);
        float s = rf(ctx, r, racer::kSpeed);
        if (G(0x10703c) > s) {
            set_flags(ctx, r, bits::kManoeuvreOver);
            s = G(0x10703c);
        }
        const float d = G(0x107014) * s;
        wr_f32(ctx, q + input::kBrakeTargetSpeed, d);
        wr_f32(ctx, q + input::kTargetSpeed, d);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_ContinueDriving__049dc),
    GAME_ROW(FN_Avoid__04cc8),
    GAME_ROW(FN_Coast__04e44),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
