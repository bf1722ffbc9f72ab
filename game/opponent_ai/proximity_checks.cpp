// Checks of a drone against the cars around it: the side check moves its
// lateral line away from a car alongside (and records its squared distance
// to the player), the bump check slows it while it closes in fast on the
// player (bit 0x800000 and demand_factor), and the safe-pass check tells
// the passing mode whether the space beside and ahead is free.
#include "game/opponent_ai/ai_steps.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

constexpr uint32_t kFrame = 48, kVec = 16, kOut = 32;

// Steps 2 and 3 of the bump test: the ratio of the squared distance to the
// squared closing speed against limit.
void bump_ratio(PPCContext* ctx, uint32_t r, uint32_t p, float d2, float limit) {
    float c = G(0x107014) * (rf(ctx, r, racer::kSpeed) - rf(ctx, p, racer::kSpeed));
    c = c * c;
    const float ratio = d2 / c;
    if (ratio < limit) {
        set_flags(ctx, r, bits::kBumping);
        wr32(ctx, r + racer::kDemandFactor, static_cast<uint32_t>(ppc_fctiwz(ratio)));
    } else {
        clear_flags(ctx, r, bits::kBumping);
    }
}

// Whether a side offset lies strictly inside the window of a car alongside.
bool alongside(PPCContext* ctx, float side) { return side > G(0x107000) && side < G(0x106ffc); }

float folded(PPCContext* ctx, float v) { return G(0x106fdc) > v ? -v : v; }

float check_sides(PPCContext* ctx, uint32_t frame, uint32_t r) {
    float result = G(0x106fdc);
    if (routine(ctx, kUiGetOpponent, 0x3ff4u, {}) == 2) return result;
    if (race_phase(ctx) < 3) return result;
    const uint32_t index = rd32(ctx, r + racer::kIndex);
    const uint32_t own_sc = rd32(ctx, r + racer::kSimComm);
    const uint32_t player = racer_at(0);
    const int32_t n = num_opponents(ctx);
    for (int32_t j = 0; j <= n; ++j) {
        if (static_cast<uint32_t>(j) == index) continue;
        const uint32_t o = racer_at(static_cast<uint32_t>(j));
        float z = G(0x106fdc);
        const float d2 = distance2(ctx, r, o);
        if (j == 0) wr_f32(ctx, r + racer::kPlayerDist2, d2);
        if (!(d2 > G(0x106ff8))) {
            const Offset off = body_offset(ctx, own_sc, rd32(ctx, o + racer::kSimComm), frame + kVec, frame + kOut,
                                           0x40b0u);
            z = folded(ctx, off.fore);
            if (alongside(ctx, off.side) && z < G(0x107004))
                result = off.side > G(0x106fdc) ? G(0x107008) : G(0x106fe8);
        }
        if (j != 0) continue;
        if (!(d2 < G(0x10700c))) {
            clear_flags(ctx, r, bits::kBumping);
            continue;
        }
        if (z == G(0x106fdc)) {
            const Offset off = body_offset(ctx, own_sc, rd32(ctx, o + racer::kSimComm), frame + kVec, frame + kOut,
                                           0x41ccu);
            z = folded(ctx, off.fore);
        }
        if (!(rf(ctx, r, racer::kSpeed) > rf(ctx, player, racer::kSpeed)) || !(z < G(0x107010)))
            clear_flags(ctx, r, bits::kBumping);
        else
            bump_ratio(ctx, r, player, d2, G(0x106ffc));
    }
    return result;
}

}  // namespace

extern "C" {

// CheckSides(racer): f1 = the adjustment of the car's lateral fraction.
uint64_t FN_CheckSides__03fc8(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    float result = 0;
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        result = check_sides(ctx, frame, r);
        return 0u;
    });
    ctx->f[1] = result;
    return 0;
}

// AntiBump(racer): the bump test against the player (not for the player's
// own entry).
uint64_t FN_AntiBump__0429c(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    if (rd32(ctx, r + racer::kIndex) == 0) return 0;
    const uint32_t p = racer_at(0);
    const float d2 = distance2(ctx, r, p);
    if (!(d2 < G(0x10700c)) || !(rf(ctx, p, racer::kSpeed) < rf(ctx, r, racer::kSpeed))) {
        clear_flags(ctx, r, bits::kBumping);
        return 0;
    }
    bump_ratio(ctx, r, p, d2, G(0x107018));
    return 0;
}

// CheckForSafePass(racer): r3 = 0 when a car lies beside and ahead within
// the pass window, else 1.
uint64_t FN_CheckForSafePass__04374(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        uint32_t safe = 1;
        const uint32_t index = rd32(ctx, r + racer::kIndex);
        const int32_t n = num_opponents(ctx);
        for (int32_t j = 0; j <= n; ++j) {
            if (static_cast<uint32_t>(j) == index) continue;
            const uint32_t o = racer_at(static_cast<uint32_t>(j));
            if (distance2(ctx, r, o) > G(0x10701c)) continue;
            const Offset off = body_offset(ctx, rd32(ctx, r + racer::kSimComm), rd32(ctx, o + racer::kSimComm),
                                           frame + kVec, frame + kOut, 0x4430u);
            if (alongside(ctx, off.side) && off.fore > G(0x107020) && off.fore < G(0x107004)) safe = 0;
        }
        return safe;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CheckSides__03fc8),
    GAME_ROW(FN_AntiBump__0429c),
    GAME_ROW(FN_CheckForSafePass__04374),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
