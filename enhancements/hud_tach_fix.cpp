// Tachometer fix: the info bar's tachometer value is rescaled by 11500 / M,
// M being the loaded car's own top of scale, so every car's dial reads on
// the scale the bar was drawn for.
#include "game/game_hooks.h"
#include "enhancements/hook_calls.h"
#include "enhancements/switches.h"
#include "runtime/translated.h"

namespace {
constexpr uint32_t kCarScale = 0x182408u;  // f32 filled by the car set-up
constexpr float kBarScale = 11500.0f;
}  // namespace

extern "C" void m2_hud_tach_scale_step(PPCContext* ctx) {
    using namespace tessel;
    if (m2_hud_tach_fix_enabled() != 1 || !enhancements::hook_ready(ctx)) return;
    const float m = rd_f32(ctx, kCarScale);
    if (m > 0.0f) ctx->f[1] = ctx->f[1] * (kBarScale / m);
}
