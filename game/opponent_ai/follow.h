// The speed rule shared by the tail and side manoeuvres: the partner's
// longitudinal offset and squared distance, the follow row's thresholds and
// curve, and from them a base speed and an offset to add to it.
#pragma once

#include "game/opponent_ai/ai_steps.h"

namespace tessel::game::ai {

// The frame both manoeuvres' routines use.
constexpr uint32_t kFollowFrame = 96, kFollowScratch = 16, kFollowDemand = 32, kFollowVec = 36, kFollowOut = 48,
                   kFollowDistsSlot = 64, kFollowCurveSlot = 72;

struct FollowSpeed {
    float base, offset;
};

// For racer r following t: tailing selects the tail rules (the outer band's
// offset for an unlinked car, the end when too close and unlinked); the side
// manoeuvre has neither. site is the first of the routine's call sites.
FollowSpeed follow_speed(PPCContext* ctx, uint32_t frame, uint32_t r, uint32_t t, bool tailing, uint32_t site);

// The start of a manoeuvre against the racer's partner: the steering and
// aim, then (partner's speed + margin) × scale, with the demand factor.
float manoeuvre_start_demand(PPCContext* ctx, const ModeArgs& a, uint32_t frame, uint32_t site);

}  // namespace tessel::game::ai
