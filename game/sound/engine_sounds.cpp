// Engine sounds: sampled engine loops whose playback rate follows the
// engine speed. The player's car has two voices at one common rate, one
// heard on load and one off load, chosen by a stage word with hysteresis on
// the engine torque, with a random roughness while the net torque is small;
// an opponent's car voice has one engine whose rate also follows the
// doppler factor of its 3D sound. A voice starts when the rate first rises
// above 750, is released when it falls below, and its knobs are written
// every frame with the rate clamped to 4,500 .. 44,200.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kEngineStage = 0x17d6d8u;  // g_engine_stage
constexpr int32_t kGate = 750, kLowest = 4500, kHighest = 44200;
constexpr int32_t kRoughStep = 50, kRoughBase = 625;
constexpr uint32_t kDivisor2 = 0x12c86cu, kExponent2 = 0x12c870u, kOffLoad = 0x12c878u, kRoughLimit = 0x12c87cu,
                   kRoughRange = 0x12c880u, kRoughOffset = 0x12c884u, kDivisor1 = 0x12c888u, kExponent1 = 0x12c88cu;

float magnitude(PPCContext* ctx, float v) { return v < G(kF0) ? -v : v; }

// The gate on the voices in order, then the clamp; returns the clamped rate.
int32_t gate(PPCContext* ctx, std::initializer_list<uint32_t> voices, int32_t p, uint32_t site) {
    if (p < kGate) {
        for (uint32_t v : voices)
            if (rd32(ctx, v + sfx::kActive) != 0) {
                wr32(ctx, v + sfx::kActive, 0);
                audio(ctx, kAReleaseInstrument, site, {rd32(ctx, v + sfx::kIns), 0});
            }
    } else if (p > kGate) {
        for (uint32_t v : voices)
            if (rd32(ctx, v + sfx::kActive) == 0) {
                audio(ctx, kAStartInstrument, site + 0x10, {rd32(ctx, v + sfx::kIns), 0});
                wr32(ctx, v + sfx::kActive, 1);
            }
    }
    if (p < kLowest) p = kLowest;
    if (p > kHighest) p = kHighest;
    return p;
}

float powf_of(PPCContext* ctx, float base, float exponent, uint32_t site) {
    return float_routine(ctx, kPowf, site, {base, exponent});
}

void two_stage(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    const float s = ctx->f[1], q = ctx->f[2], n = ctx->f[3];
    const float x = magnitude(ctx, s);
    int32_t p = trunc_int(G(kFRate) * powf_of(ctx, x / G(kDivisor2), G(kExponent2), 0x2aaa0u));
    float amp_a, amp_b;
    if (rd32(ctx, kEngineStage) != 0) {
        if (q < G(kOffLoad)) wr32(ctx, kEngineStage, 0);
        amp_a = G(kStageAmp);
        amp_b = G(kF0);
    } else {
        if (q > G(kF0)) wr32(ctx, kEngineStage, 1);
        amp_a = G(kF0);
        amp_b = G(kStageAmp);
    }
    const float t = magnitude(ctx, n);
    if (t < G(kRoughLimit)) {
        const int32_t m = trunc_int(G(kRoughRange) - t);
        const int32_t r1 = guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2ab40u, {})), m);
        const float g = (G(kPieceFloor) * guest_itof(ctx, r1, 0x2ab58u) + G(kFOne)) - G(kRoughOffset);
        amp_a = amp_a * g;
        amp_b = amp_b * g;
        const int32_t r2 = guest_mod(static_cast<int32_t>(routine(ctx, kRand, 0x2ab80u, {})), m);
        p = p + (r2 * kRoughStep - kRoughBase);
    }
    p = gate(ctx, {a, b}, p, 0x2abc0u);
    const float f = guest_itof(ctx, p, 0x2ac40u);
    set_knob(ctx, rd32(ctx, a + sfx::kRateKnob), 0, f, 0x2ac58u);
    set_knob(ctx, rd32(ctx, a + sfx::kAmpKnob), 0, amp_a, 0x2ac6cu);
    set_knob(ctx, rd32(ctx, b + sfx::kRateKnob), 0, f, 0x2ac80u);
    set_knob(ctx, rd32(ctx, b + sfx::kAmpKnob), 0, amp_b, 0x2ac94u);
}

void single(PPCContext* ctx) {
    const uint32_t v = ctx->r[3];
    const float s = ctx->f[1], d = ctx->f[3];
    const float x = magnitude(ctx, s);
    int32_t p = trunc_int(G(kFRate) * (powf_of(ctx, x / G(kDivisor1), G(kExponent1), 0x2ad50u) * d));
    p = gate(ctx, {v}, p, 0x2ad80u);
    set_knob(ctx, rd32(ctx, v + sfx::kRateKnob), 0, guest_itof(ctx, p, 0x2ae00u), 0x2ae08u);
    set_knob(ctx, rd32(ctx, v + sfx::kAmpKnob), 0, G(kFOne), 0x2ae1cu);
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// sndSet2StageEng(stage A, stage B, f1 = engine speed, f2 = torque, f3 = net torque).
uint64_t FN_sndSet2StageEng__2aa64(PPCContext* ctx) {
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        two_stage(ctx);
        return 0;
    });
    return 0;
}

// sndSetEng(engine, f1 = engine speed, f3 = pitch factor).
uint64_t FN_sndSetEng__2ad24(PPCContext* ctx) {
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        single(ctx);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_sndSet2StageEng__2aa64), GAME_ROW(FN_sndSetEng__2ad24)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
