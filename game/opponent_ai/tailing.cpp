// Tailing: a drone follows another car (the player, or a drone that is
// itself tailing, forming convoys) at a distance-dependent speed on a
// chosen line for at most 1,800 ticks. InitTail (state 10) finds the convoy
// and draws the follow row and line choice; TailMode (11) drives it and
// sets 0x100000 when the manoeuvre is over.
#include "game/opponent_ai/follow.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace tessel::game::ai {

// Picks a base speed and an offset by distance band, and the mode routines add the two. Bands are
// tested from far to near and the first match returns. Only TailMode passes tailing as true, so
// SideMode gets none of the unlinked drone's special cases.
FollowSpeed follow_speed(PPCContext* ctx, uint32_t frame, uint32_t r, uint32_t t, bool tailing, uint32_t site) {
    const float along = body_offset(ctx, rd32(ctx, r + racer::kSimComm), rd32(ctx, t + racer::kSimComm),
                                    frame + kFollowVec, frame + kFollowOut, site)
                            .fore;
    const float d2 = distance2(ctx, r, t);
    const uint32_t row = rd16(ctx, r + racer::kFollowRow);
    routine(ctx, kGetDists, site + 0x10, {frame + kFollowDistsSlot, row});
    const int32_t outer = static_cast<int32_t>(rd32(ctx, frame + kFollowDistsSlot));
    const int32_t near = static_cast<int32_t>(rd32(ctx, frame + kFollowDistsSlot + 4));
    const bool unlinked = tail_target(ctx, r) == -1;
    const bool ahead = along > G(0x106fdc);
    const float partner_speed = rf(ctx, t, racer::kSpeed);

    if (d2 > G(0x10709c)) return {point_speed(ctx, r), G(0x106ffc)};
    if (d2 > guest_itof(ctx, outer, site + 0x20)) {
        if (ahead) {
            routine(ctx, kGetABC, site + 0x30, {frame + kFollowCurveSlot, row});
            const float a = rd_f32(ctx, frame + kFollowCurveSlot), b = rd_f32(ctx, frame + kFollowCurveSlot + 4),
                        c = rd_f32(ctx, frame + kFollowCurveSlot + 8);
            float x = d2 * d2;
            // The offset is c + a·d2 + b·d2². With a = 2, b = 3, c = 1 and d2 = 2, x goes 4, 12,
            // 16 and the offset is 17.
            x = b * x;
            x = ppc_fma_single(d2, a, x);
            return {partner_speed, c + x};
        }
        return {partner_speed, tailing && unlinked ? G(0x107018) : G(0x1070a8)};
    }
    if (d2 < guest_itof(ctx, near, site + 0x40)) {
        // Coming this close ends the tail of an unlinked drone, but a speed is still returned
        // because the caller makes its demand on this tick too.
        if (tailing && unlinked) set_flags(ctx, r, bits::kManoeuvreOver);
        return {partner_speed, G(0x1070a0)};
    }
    return {partner_speed, ahead ? G(0x1070a4) : G(0x1070a8)};
}

// Needs kPartner stored beforehand, since the speed comes from that car. The demand is returned,
// not issued, so InitTail can pass it through turn_checked while InitSide uses it directly.
float manoeuvre_start_demand(PPCContext* ctx, const ModeArgs& a, uint32_t frame, uint32_t site) {
    const uint32_t r = a.racer;
    steer(ctx, a, frame + kFollowScratch, site);
    aim(ctx, a.request, r);
    const uint32_t t = racer_at(rd32(ctx, r + racer::kPartner));
    float s = (rf(ctx, t, racer::kSpeed) + G(0x107018)) * G(0x107014);
    if (rd32(ctx, r + racer::kModeFlags) & bits::kBumping) s = by_demand_factor(ctx, r, s, G(0x107038), site + 0x10);
    return s;
}

}  // namespace tessel::game::ai

extern "C" {

uint64_t FN_InitTail__05e24(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer;
    const uint32_t index = rd32(ctx, r + racer::kIndex);
    if (index == rd32(ctx, r + racer::kPartner)) {
        set_flags(ctx, r, bits::kManoeuvreOver);
        return 0;
    }
    wr32(ctx, r + racer::kModeTimer, static_cast<uint32_t>(racer::kManoeuvreTicks));
    const int32_t n = num_opponents(ctx);
    for (int32_t i = 1; i <= n; ++i) {
        if (static_cast<uint32_t>(i) == index) continue;
        const uint32_t o = racer_at(static_cast<uint32_t>(i));
        // A drone already tailing the same target becomes this car's target, so the two line up in
        // a convoy. If cars 1 and 2 both have link -1 and car 1 is tailing, car 2 gets link 1.
        if (rd32(ctx, o + racer::kState) == kStateTailMode && tail_target(ctx, o) == tail_target(ctx, r)) {
            wr16(ctx, r + racer::kTailTarget, static_cast<uint16_t>(rd32(ctx, o + racer::kIndex)));
            // Without the break, later cars would be compared with the changed link, and one
            // tailing the new target would replace it.
            break;
        }
    }
    // Read again because the loop may have changed it; -1 stands for the player, racer 0.
    const int32_t link = tail_target(ctx, r);
    wr32(ctx, r + racer::kPartner, link == -1 ? 0u : static_cast<uint32_t>(link));
    draw_follow_choices(ctx, r, 0x5f00u, 0x5f1cu);
    in_frame(ctx, kFollowFrame, [&](uint32_t frame) {
        const float s = manoeuvre_start_demand(ctx, a, frame, 0x5f40u);
        demand(ctx, a.request, turn_checked(ctx, r, s, frame + kFollowDemand, 0x5ff8u));
        return 0u;
    });
    return 0;
}

uint64_t FN_TailMode__0622c(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    count_down(ctx, r);
    const uint32_t t = racer_at(rd32(ctx, r + racer::kPartner));
    in_frame(ctx, kFollowFrame, [&](uint32_t frame) {
        // The line has to be set before steer, which derives the target point from kLine.
        // GetcpDist does not put the recorded line over it in the tail states. Choices other than
        // 0 and 1 keep the current line.
        switch (rd16(ctx, r + racer::kLineChoice)) {
            case 0:
                if (rd32(ctx, t + racer::kIndex) == 0) {
                    routine(ctx, kCalcLineFromPos, 0x6290u, {t});
                    wr_f32(ctx, t + racer::kLine, ctx->f[1]);
                }
                wr32(ctx, r + racer::kLine, rd32(ctx, t + racer::kLine));
                break;
            case 1:
                wr32(ctx, r + racer::kLine,
                     rd32(ctx, track_point(ctx, r, static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex))) +
                                   point::kLine));
                break;
            default: break;
        }
        steer(ctx, a, frame + kFollowScratch, 0x6300u);
        aim(ctx, q, r);
        const FollowSpeed f = follow_speed(ctx, frame, r, t, true, 0x6340u);
        const float w = f.offset + f.base;
        const float p = point_speed(ctx, r);
        if (tail_target(ctx, r) == -1) {
            // An unlinked car goes on only while InBack returns 1, which it stops doing once
            // another unlinked drone is tailing. The call is skipped when the speed test has
            // already decided.
            if (G(0x107044) * p > w || routine(ctx, kInBack, 0x64f0u, {r}) == 0)
                set_flags(ctx, r, bits::kManoeuvreOver);
        } else {
            // For a linked car the floor is the point speed less a constant at time table index 0,
            // and the constant alone otherwise. A sum equal to the floor lets the tail go on.
            const float h = time_table_index(ctx) == 0 ? p - G(0x106ffc) : G(0x106ffc);
            if (h > w) set_flags(ctx, r, bits::kManoeuvreOver);
        }
        wr8(ctx, q + input::kAutoBrake, 1);
        // The demand goes out even if the manoeuvre was just ended: WalkStateTable reads the flags
        // before calling this routine, so it acts on them at its next walk.
        demand(ctx, q, G(0x107014) * w);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitTail__05e24),
    GAME_ROW(FN_TailMode__0622c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
