// Recovery and yielding. InitRecovery (state 6) fixes a point behind the
// car along its third body axis and engages reverse; Recover (7) backs
// toward it until the point lies far enough along that axis or 401 ticks
// have passed. GiveChance (8) lets the player by while the player's car
// directly ahead is this one; WaitPass (9) drives at its own pace for
// mode_timer ticks. Each sets 0x100000 when it is over.
#include "game/opponent_ai/ai_steps.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

// Offsets into the 64-byte guest frame: the three floats at kVec fill 36 to 47 and the three at
// kOut 48 to 59, so kVec cannot grow without running into kOut.
constexpr uint32_t kFrame = 64, kScratch = 16, kDemand = 32, kVec = 36, kOut = 48;
constexpr int32_t kReverseTicks = 400;  // counter values that still reverse

// The recovery point into the drive request, in the simulation's axes.
void recovery_target(PPCContext* ctx, uint32_t q, uint32_t r, float speed) {
    // The point is copied as raw words, so the request holds exactly the bits InitRecovery stored.
    for (uint32_t i = 0; i < 3; ++i)
        wr32(ctx, q + input::kTargetPoint + 4 * i, rd32(ctx, r + racer::kTargetPoint + 4 * i));
    wr_f32(ctx, q + input::kBrakeTargetSpeed, speed);
    wr_f32(ctx, q + input::kTargetSpeed, speed);
}

}  // namespace

extern "C" {

// Must run before Recover, which reads both the stored point and the zeroed counter.
uint64_t FN_InitRecovery__059b0(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request, sc = a.simcomm;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        // An offset in body axes, differing only in its third component; the transposed matrix
        // turns it into the axes of the car's position, so the sum below is a fixed point that
        // stays put as the car moves.
        wr_f32(ctx, frame + kVec, G(0x106fdc));
        wr_f32(ctx, frame + kVec + 4, G(0x106fdc));
        wr_f32(ctx, frame + kVec + 8, G(0x107084));
        routine(ctx, kTransposedTimesVector, 0x59e8u, {frame + kOut, frame + kVec, sc + kScMatrix});
        for (uint32_t i = 0; i < 3; ++i)
            wr_f32(ctx, r + racer::kTargetPoint + 4 * i,
                   rd_f32(ctx, sc + kScPosition + 4 * i) + rd_f32(ctx, frame + kOut + 4 * i));
        wr8(ctx, q + input::kGearSelect, request::kReverse);
        wr8(ctx, q + input::kStarter, 1);
        // Recover uses this field as its tick counter; elsewhere it holds the bump test's ratio.
        wr32(ctx, r + racer::kDemandFactor, 0);
        recovery_target(ctx, q, r, G(0x107088));
        return 0u;
    });
    return 0;
}

uint64_t FN_Recover__05a9c(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request, sc = a.simcomm;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        // This vector runs from the point to the car, hence the minus sign below: a third body
        // component of -5 gives along = 5.
        for (uint32_t i = 0; i < 3; ++i)
            wr_f32(ctx, frame + kVec + 4 * i,
                   rd_f32(ctx, sc + kScPosition + 4 * i) - rf(ctx, r, racer::kTargetPoint + 4 * i));
        routine(ctx, kMatrixTimesVector, 0x5ad8u, {frame + kOut, frame + kVec, sc + kScMatrix});
        const float along = -rd_f32(ctx, frame + kOut + 8);
        bool done = along > G(0x10708c);
        if (!done) {
            // The counter is tested before it is raised: starting at 0, calls that find 0 to 400
            // reverse, and the one that finds 401 ends the recovery.
            const int32_t counter = static_cast<int32_t>(rd32(ctx, r + racer::kDemandFactor));
            if (counter <= kReverseTicks) {
                wr32(ctx, r + racer::kDemandFactor, static_cast<uint32_t>(counter + 1));
                wr8(ctx, q + input::kGearSelect, request::kReverse);
            } else {
                done = true;
            }
        }
        // On the last tick first gear replaces reverse, whichever of the two tests ended it.
        if (done) {
            set_flags(ctx, r, bits::kManoeuvreOver);
            wr8(ctx, q + input::kGearSelect, request::kFirstGear);
        }
        wr8(ctx, q + input::kStarter, 1);
        wr8(ctx, q + input::kAutoShift, 1);
        recovery_target(ctx, q, r, G(0x107090));
        return 0u;
    });
    return 0;
}

uint64_t FN_GiveChance__05ba0(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        steer(ctx, a, frame + kScratch, 0x5bd0u);
        control_bit(ctx, a);
        aim(ctx, q, r);
        float s;
        // Before phase 3 the speed is a constant, independent of the track point and the bonus.
        if (race_phase(ctx) < 3) {
            s = G(0x107094);
        } else {
            const float bonus = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kSpeedBonus)), 0x5c60u);
            s = G(0x107098) * (G(0x107014) * (point_speed(ctx, r) + bonus));
        }
        demand(ctx, q, turn_checked(ctx, r, s, frame + kDemand, 0x5ca0u));
        wr8(ctx, q + input::kAutoBrake, 1);
        // Tested after the demand is written, so the tick that ends the yielding still leaves a
        // complete request.
        if (rd32(ctx, r + racer::kIndex) != rd32(ctx, kPlayerAhead)) set_flags(ctx, r, bits::kManoeuvreOver);
        return 0u;
    });
    return 0;
}

uint64_t FN_WaitPass__05d00(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        // InitPass loads this timer with 200 when it refuses a pass.
        count_down(ctx, r);
        steer(ctx, a, frame + kScratch, 0x5d40u);
        aim(ctx, q, r);
        const float bonus = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kSpeedBonus)), 0x5d84u);
        const float base = G(0x107014) * (point_speed(ctx, r) + bonus);
        // The jitter is added after the scaling, the bonus before it: a bonus of 5 adds 5 ×
        // G(0x107014), a jitter of 5 adds just 5.
        float s = base + guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kSpeedJitter)), 0x5d9cu);
        // The demand factor is a bump ratio only while this bit is set; it is applied before the
        // turn rule, which therefore sees the adjusted speed.
        if (rd32(ctx, r + racer::kModeFlags) & bits::kBumping) {
            s = by_demand_factor(ctx, r, s, G(0x107038), 0x5dc0u);
            set_flags(ctx, r, bits::kSlowCar);
        }
        demand(ctx, q, turn_checked(ctx, r, s, frame + kDemand, 0x5df0u));
        wr8(ctx, q + input::kAutoBrake, 1);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitRecovery__059b0),
    GAME_ROW(FN_Recover__05a9c),
    GAME_ROW(FN_GiveChance__05ba0),
    GAME_ROW(FN_WaitPass__05d00),
};
// The count is taken from the array, so a new routine needs only its row above.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
