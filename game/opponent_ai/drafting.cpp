// The player's slipstream: close behind the car directly ahead and nearly
// in line with it, the player's drive request gets a push taken from the
// leader's chassis, at full strength when close and on a ramp further back
// and further out. Only the host's drafting restoration calls it, once per
// simulation tick after zeroing the push.
#include "game/opponent_ai/ai_steps.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {
constexpr uint32_t kFrame = 48, kVec = 16, kOut = 32;
constexpr int32_t kReach = 2;  // track points between the player and a leader it drafts
}  // namespace

extern "C" {

uint64_t FN_HandleDrafting__06d44(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        routine(ctx, kRankOppPositions, 0x6d70u, {kRacers});
        const uint32_t p = racer_at(0);
        const uint32_t l = racer_at(rd32(ctx, p + racer::kAhead));
        const int32_t kp = static_cast<int32_t>(rd32(ctx, p + racer::kPointIndex));
        int32_t kl = static_cast<int32_t>(rd32(ctx, l + racer::kPointIndex));
        if (kl < kp) kl += point_count(ctx);
        if (kl - kp > kReach) return 0u;

        const uint32_t lsc = rd32(ctx, l + racer::kSimComm);
        const Offset off = body_offset(ctx, lsc, rd32(ctx, p + racer::kSimComm), frame + kVec, frame + kOut, 0x6e10u);
        const float x = G(0x106fdc) > off.side ? -off.side : off.side;
        const float z = off.fore;
        if (z > G(0x106fdc)) return 0u;
        if (!(x < G(0x1070b0))) return 0u;
        if (!(z > G(0x1070b4))) return 0u;
        float s;
        if (z > G(0x1070a0))
            s = G(0x107048);
        else
            s = G(0x1070bc) * ((G(0x107048) * (G(0x1070b8) * (z - G(0x1070b4)))) * (x - G(0x1070b0)));
        const uint32_t chassis = rd32(ctx, rd32(ctx, lsc + kScSimCar));
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t at = kPlayerInputs + input::kWind + 4 * i;
            wr_f32(ctx, at, rd_f32(ctx, chassis + 216 + 4 * i) * s + rd_f32(ctx, at));
        }
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_HandleDrafting__06d44)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
