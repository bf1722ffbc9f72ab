// Passing the car directly ahead. InitPass (state 3) takes that car as the
// partner, checks the pass is safe, saves the car's line and picks a pass
// line beside the partner's; StartPass (4) and WeakPass (14) slide the line
// toward it a step per tick at the partner's speed plus a margin, bounded
// by the track point's speed, until the partner is behind (0x10000) or the
// pass is given up (0x40000); FinishPass (5) waits while the partner is
// close, then brings the line back and reports the pass over (0x20000).
// While it is passed the partner keeps its own line (line_hold), until no
// pass against it runs any more.
#include <algorithm>

#include "game/game_hooks.h"
#include "game/opponent_ai/ai_steps.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

constexpr uint32_t kFrame = 64, kScratch = 16, kDemand = 32, kVec = 36, kOut = 48;
constexpr int32_t kUnsafeWait = 200;  // ticks of WaitPass after a refused pass

uint32_t partner_of(PPCContext* ctx, uint32_t r) { return racer_at(rd32(ctx, r + racer::kPartner)); }

// The partner's offset along the car's third body axis.
float partner_fore(PPCContext* ctx, uint32_t frame, uint32_t r, uint32_t p, uint32_t site) {
    return body_offset(ctx, rd32(ctx, r + racer::kSimComm), rd32(ctx, p + racer::kSimComm), frame + kVec,
                       frame + kOut, site)
        .fore;
}

// The pass is given up or over: the saved line back, the partner let go.
void restore_line(PPCContext* ctx, uint32_t r) {
    wr32(ctx, r + racer::kLine, rd32(ctx, r + racer::kSavedLine));
    end_hold(ctx, r, rd32(ctx, r + racer::kPartner));
}

// Whether the pass of car c against racer `partner` still runs: c is in a
// passing state against it, and the pass was not refused (InitPass's unsafe
// bit), given up or reported over. Those bits stay until c's state changes.
bool pass_runs(PPCContext* ctx, uint32_t c, uint32_t partner) {
    constexpr uint32_t kEnded = bits::kUnsafePass | bits::kGiveUp | bits::kPassOver;
    return rd32(ctx, c + racer::kPartner) == partner && passing_state(rd32(ctx, c + racer::kState)) &&
           (rd32(ctx, c + racer::kModeFlags) & kEnded) == 0;
}

// Whether the AI drives the player's car this tick (its walk runs in the
// player's step); otherwise the player's state is what the last walk left.
bool ai_drives_player(PPCContext* ctx) {
    return g_game_hooks.player_ai_controller_selector(rd8(ctx, game_record(ctx) + kPlayerAiFlag)) != 0;
}

// Steps D3 and D4: the demand factor (with k), the turn rule, both targets.
void finish_demand(PPCContext* ctx, uint32_t frame, uint32_t r, uint32_t q, float s, bool apply, float k,
                   uint32_t site) {
    if (apply && (rd32(ctx, r + racer::kModeFlags) & bits::kBumping)) s = by_demand_factor(ctx, r, s, k, site);
    demand(ctx, q, turn_checked(ctx, r, s, frame + kDemand, site + 0x20));
}

// StartPass and WeakPass: one body, weak choosing WeakPass's target speed.
void pass_step(PPCContext* ctx, bool weak, uint32_t base_site) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    const uint32_t p = partner_of(ctx, r);
    const uint32_t index = rd32(ctx, r + racer::kIndex);
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t pstate = rd32(ctx, p + racer::kState);
        if (rd32(ctx, p + racer::kPartner) == index && (pstate == kStateTailMode || pstate == kStateStartPass)) {
            set_flags(ctx, r, bits::kGiveUp);
            restore_line(ctx, r);
        }
        const float line = rf(ctx, r, racer::kLine), pline = rf(ctx, p, racer::kLine);
        float gap = line - pline;
        if (gap < G(0x106fdc)) gap = -gap;
        if (gap <= G(0x106fe8)) {
            float aim_line;
            if (pline > line) {
                aim_line = pline - G(0x107058);
                if (aim_line < G(0x106fdc)) aim_line = pline + G(0x107058);
            } else {
                aim_line = pline + G(0x107058);
                if (!(aim_line < G(0x107024))) aim_line = pline - G(0x107058);
            }
            wr_f32(ctx, r + racer::kPassLine, aim_line);
        }
        const float pass_line = rf(ctx, r, racer::kPassLine);
        const float now = rf(ctx, r, racer::kLine);
        if (pass_line > now)
            wr_f32(ctx, r + racer::kLine, now + G(0x10705c));
        else if (pass_line < now)
            wr_f32(ctx, r + racer::kLine, now - G(0x10705c));

        steer(ctx, a, frame + kScratch, base_site);
        aim(ctx, q, r);
        const float pts = point_speed(ctx, r);
        const float v = rf(ctx, p, racer::kSpeed) + G(0x107018);
        float s;
        if (weak) {
            const float floor = G(0x107070) * pts;
            s = v > floor ? v : floor;
            if (s > pts) s = pts;
        } else {
            s = v > pts ? v : pts;
            if (s > ppc_fma_single(pts, G(0x107054), pts)) s = pts;
        }
        s = G(0x107014) * s;
        finish_demand(ctx, frame, r, q, s, rd_f32(ctx, kPlayerSpeed) > G(0x107060), G(0x107064), base_site + 0x40);

        const float z = partner_fore(ctx, frame, r, p, base_site + 0x80);
        if (z < G(0x107068)) {
            set_flags(ctx, r, bits::kOvertaken);
        } else if (z > G(0x10706c)) {
            set_flags(ctx, r, bits::kGiveUp);
            restore_line(ctx, r);
        }
        return 0u;
    });
}

}  // namespace

namespace tessel::game::ai {

void end_hold(PPCContext* ctx, uint32_t r, uint32_t partner) {
    const int32_t n = std::min(num_opponents(ctx), static_cast<int32_t>(kMaxRacers) - 1);
    if (n < 0 || partner > static_cast<uint32_t>(n)) return;
    for (uint32_t j = 0; j <= static_cast<uint32_t>(n); ++j) {
        const uint32_t c = racer_at(j);
        if (c == r || (j == 0 && !ai_drives_player(ctx))) continue;
        if (pass_runs(ctx, c, partner)) return;
    }
    wr32(ctx, racer_at(partner) + racer::kLineHold, 0);
}

}  // namespace tessel::game::ai

extern "C" {

uint64_t FN_InitPass__04ef0(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    if (rd32(ctx, r + racer::kIndex) == rd32(ctx, r + racer::kPartner)) {
        set_flags(ctx, r, bits::kGiveUp);
        return 0;
    }
    // Turning to another car ends the pass this car ran against the one it
    // had, if any.
    const uint32_t ahead = rd32(ctx, r + racer::kAhead);
    if (rd32(ctx, r + racer::kPartner) != ahead) end_hold(ctx, r, rd32(ctx, r + racer::kPartner));
    wr32(ctx, r + racer::kPartner, ahead);
    const uint32_t p = partner_of(ctx, r);
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        if (routine(ctx, kCheckForSafePass, 0x4f30u, {r}) == 0) {
            set_flags(ctx, r, bits::kUnsafePass);
            wr32(ctx, r + racer::kModeTimer, static_cast<uint32_t>(kUnsafeWait));
        } else {
            wr32(ctx, r + racer::kSavedLine, rd32(ctx, r + racer::kLine));
            wr32(ctx, p + racer::kLineHold, 1);
            const int32_t d = guest_abs(ppc_fctiwz(rf(ctx, r, racer::kSpeed) - rf(ctx, p, racer::kSpeed)));
            float m = G(0x107040) + guest_itof(ctx, d, 0x4fa0u) / G(0x106ff0);
            if (m > G(0x107044)) m = G(0x107044);
            const float pline = rf(ctx, p, racer::kLine);
            float f = pline > G(0x107048) ? pline - m : pline + m;
            if (f > G(0x10704c)) f = G(0x107050);
            if (f < G(0x107054)) f = G(0x107054);
            wr_f32(ctx, r + racer::kPassLine, f);
        }
        steer(ctx, a, frame + kScratch, 0x5034u);
        aim(ctx, q, r);
        const float s = G(0x107014) * (rf(ctx, p, racer::kSpeed) + G(0x107018));
        finish_demand(ctx, frame, r, q, s, true, G(0x107038), 0x5080u);
        return 0u;
    });
    return 0;
}

uint64_t FN_StartPass__050f8(PPCContext* ctx) {
    pass_step(ctx, false, 0x5290u);
    return 0;
}

uint64_t FN_WeakPass__05404(PPCContext* ctx) {
    pass_step(ctx, true, 0x559cu);
    return 0;
}

uint64_t FN_FinishPass__05710(PPCContext* ctx) {
    const ModeArgs a = mode_args(ctx);
    const uint32_t r = a.racer, q = a.request;
    const uint32_t p = partner_of(ctx, r);
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const float z = partner_fore(ctx, frame, r, p, 0x5748u);
        bool over = false;
        if (G(0x107074) <= z && z <= G(0x107078)) {
            const int32_t apart = static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex)) -
                                  static_cast<int32_t>(rd32(ctx, p + racer::kPointIndex));
            if (rd32(ctx, p + racer::kPartner) == rd32(ctx, r + racer::kIndex) && z < G(0x106fdc))
                over = true;
            else if (guest_abs(apart) > 1)
                over = true;
        } else {
            const float line = rf(ctx, r, racer::kLine), saved = rf(ctx, r, racer::kSavedLine);
            const float e = guest_itof(ctx, guest_abs(ppc_fctiwz(line - saved)), 0x5800u);
            if (e > G(0x10707c))
                wr_f32(ctx, r + racer::kLine, saved > line ? line + G(0x10705c) : line - G(0x10705c));
            else
                over = true;
        }
        if (over) set_flags(ctx, r, bits::kPassOver);
        if (rd32(ctx, r + racer::kModeFlags) == bits::kPassOver) restore_line(ctx, r);

        steer(ctx, a, frame + kScratch, 0x58a0u);
        aim(ctx, q, r);
        const float pts = point_speed(ctx, r);
        const float v = rf(ctx, p, racer::kSpeed) + G(0x107018);
        float s = v > pts ? v : pts;
        if (s > pts + G(0x107080)) s = pts;
        finish_demand(ctx, frame, r, q, G(0x107014) * s, true, G(0x107038), 0x5920u);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitPass__04ef0),
    GAME_ROW(FN_StartPass__050f8),
    GAME_ROW(FN_WeakPass__05404),
    GAME_ROW(FN_FinishPass__05710),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
