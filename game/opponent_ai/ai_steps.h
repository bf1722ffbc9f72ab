// Steps that several AI routines share: the mode-routine arguments, the
// steering call and the drive request's aim, the turn rule on a target
// speed held in the caller's frame, the demand-factor scaling, and the
// offset of one car seen in another car's body axes. Each helper makes its
// guest calls from the call site its caller names.
#pragma once

#include "game/opponent_ai/ai.h"
#include "game/shell/shell.h"

namespace tessel::game::ai {

// The mode-routine contract: r3 control record, r4 SimOutput copy, r5 Racer,
// r6 SimComm, r7 drive request, r8 condition word.
struct ModeArgs {
    uint32_t control, output, racer, simcomm, request, cond;
};
inline ModeArgs mode_args(PPCContext* ctx) {
    return {ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7], ctx->r[8]};
}

// Steer with r3..r6 as the routine received them and r7 = a 16-byte scratch
// area of the routine's frame.
inline void steer(PPCContext* ctx, const ModeArgs& a, uint32_t scratch, uint32_t site) {
    routine(ctx, kSteer, site, {a.control, a.output, a.racer, a.simcomm, scratch});
}

// Gear 5, automatic shifting, and the target point in the simulation's axes.
inline void aim(PPCContext* ctx, uint32_t q, uint32_t r) {
    wr8(ctx, q + input::kAutoShift, 1);
    wr8(ctx, q + input::kGearSelect, request::kDriveGear);
    wr_f32(ctx, q + input::kTargetPoint, rf(ctx, r, racer::kTargetPoint));
    wr_f32(ctx, q + input::kTargetPoint + 4, rf(ctx, r, racer::kTargetPoint + 4));
    wr_f32(ctx, q + input::kTargetPoint + 8, -rf(ctx, r, racer::kTargetPoint + 8));
}

// Control record bit 8: set while the SimOutput copy's car-state value is
// below the float at 0x10702c, cleared otherwise.
inline void control_bit(PPCContext* ctx, const ModeArgs& a) {
    const uint32_t word = rd32(ctx, a.control + kControlBits);
    if (G(0x10702c) > rd_f32(ctx, a.output + kOutCarState))
        wr32(ctx, a.control + kControlBits, word | kControlBit);
    else
        wr32(ctx, a.control + kControlBits, word & ~kControlBit);
}

// The turn rule on a target speed kept in the frame word slot.
inline float turn_checked(PPCContext* ctx, uint32_t r, float s, uint32_t slot, uint32_t site) {
    wr_f32(ctx, slot, s);
    routine(ctx, kTurnCheck, site, {r, slot});
    return rd_f32(ctx, slot);
}

// Both target speeds of the drive request.
inline void demand(PPCContext* ctx, uint32_t q, float s) {
    wr_f32(ctx, q + input::kTargetSpeed, s);
    wr_f32(ctx, q + input::kBrakeTargetSpeed, s);
}

// k × (s × float(demand_factor)).
inline float by_demand_factor(PPCContext* ctx, uint32_t r, float s, float k, uint32_t site) {
    const float f = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, r + racer::kDemandFactor)), site);
    return k * (s * f);
}

// The offset of the car with SimComm other seen from the car with SimComm
// own: (other's position - own position) times own's orientation matrix,
// through the matrix kernel with both vectors in the frame (vec, out).
struct Offset {
    float side, up, fore;
};
inline Offset body_offset(PPCContext* ctx, uint32_t own, uint32_t other, uint32_t vec, uint32_t out,
                          uint32_t site) {
    for (uint32_t i = 0; i < 3; ++i)
        wr_f32(ctx, vec + 4 * i, rd_f32(ctx, other + kScPosition + 4 * i) - rd_f32(ctx, own + kScPosition + 4 * i));
    routine(ctx, kMatrixTimesVector, site, {out, vec, own + kScMatrix});
    return {rd_f32(ctx, out), rd_f32(ctx, out + 4), rd_f32(ctx, out + 8)};
}

// Squared distance between two racers' positions: dx², then dy², dz² added
// by fused steps.
inline float distance2(PPCContext* ctx, uint32_t r, uint32_t o) {
    const float dx = rf(ctx, r, racer::kPosition) - rf(ctx, o, racer::kPosition);
    const float dy = rf(ctx, r, racer::kPosition + 4) - rf(ctx, o, racer::kPosition + 4);
    const float dz = rf(ctx, r, racer::kPosition + 8) - rf(ctx, o, racer::kPosition + 8);
    float d = dx * dx;
    d = ppc_fma_single(dy, dy, d);
    return ppc_fma_single(dz, dz, d);
}

// A manoeuvre's countdown: mode_timer - 1, and the end bit once it is 0 or
// below (the tick goes on either way).
inline void count_down(PPCContext* ctx, uint32_t r) {
    const int32_t t = static_cast<int32_t>(rd32(ctx, r + racer::kModeTimer)) - 1;
    wr32(ctx, r + racer::kModeTimer, static_cast<uint32_t>(t));
    if (t <= 0) set_flags(ctx, r, bits::kManoeuvreOver);
}

// Draws the follow row and the line choice of a tail or side manoeuvre:
// the word at +268 = rand2() mod 2 (line_choice), then OR (rand2() mod 2) << 16
// (follow_row).
inline void draw_follow_choices(PPCContext* ctx, uint32_t r, uint32_t site_a, uint32_t site_b) {
    const uint32_t a = routine(ctx, game::shell::kRand2, site_a, {}) % 2;
    wr32(ctx, r + racer::kFollowRow, a);
    const uint32_t b = routine(ctx, game::shell::kRand2, site_b, {}) % 2;
    wr32(ctx, r + racer::kFollowRow, rd32(ctx, r + racer::kFollowRow) | (b << 16));
}

// The passing states: InitPass, StartPass, FinishPass and WeakPass.
inline bool passing_state(uint32_t s) {
    return s == kStateInitPass || s == kStateStartPass || s == kStateFinishPass || s == kStateWeakPass;
}

// Car r's pass against racer `partner` has ended (given up, over, left by
// the state table, or InitPass turned to another car): the partner's line
// is let go unless another car's pass against it still runs.
void end_hold(PPCContext* ctx, uint32_t r, uint32_t partner);

}  // namespace tessel::game::ai
