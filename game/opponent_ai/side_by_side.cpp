// Side by side: a drone keeps pace beside the car directly ahead for at
// most 1,800 ticks and pushes that car's line away from its own. InitSide
// (state 12) sets it up; SideMode (13) drives it and sets 0x100000 when
// the manoeuvre is over.
#include "game/opponent_ai/follow.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

extern "C" {

uint64_t FN_InitSide__065d4(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer;
    if (rd32(ctx, r + racer::kIndex) == rd32(ctx, r + racer::kPartner)) {
        set_flags(ctx, r, bits::kManoeuvreOver);
        return 0;
    }
    wr32(ctx, r + racer::kModeTimer, static_cast<uint32_t>(racer::kManoeuvreTicks));
    wr32(ctx, r + racer::kPartner, rd32(ctx, r + racer::kAhead));
    draw_follow_choices(ctx, r, 0x6624u, 0x6640u);
    in_frame(ctx, kFollowFrame, [&](uint32_t frame) {
        demand(ctx, a.request, manoeuvre_start_demand(ctx, a, frame, 0x6664u));
        return 0u;
    });
    return 0;
}

uint64_t FN_SideMode__06728(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    count_down(ctx, r);
    const uint32_t t = racer_at(rd32(ctx, r + racer::kPartner));
    const float line = rf(ctx, r, racer::kLine);
    wr_f32(ctx, t + racer::kLine, line > G(0x107048) ? line - G(0x1070ac) : G(0x1070ac) + line);
    in_frame(ctx, kFollowFrame, [&](uint32_t frame) {
        steer(ctx, a, frame + kFollowScratch, 0x67a0u);
        aim(ctx, q, r);
        const FollowSpeed f = follow_speed(ctx, frame, r, t, false, 0x67e0u);
        const float w = f.offset + f.base;
        if (tail_target(ctx, r) == -1 && G(0x107048) * point_speed(ctx, r) > w)
            set_flags(ctx, r, bits::kManoeuvreOver);
        demand(ctx, q, turn_checked(ctx, r, G(0x107014) * w, frame + kFollowDemand, 0x6950u));
        wr8(ctx, q + input::kAutoBrake, 1);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitSide__065d4),
    GAME_ROW(FN_SideMode__06728),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
