// The info bar's tachometer fill: four consecutive segments, each one
// textured triangle from the dial's corner V0 through a fixed vertex to a
// vertex that slides along one straight edge of the dial by the tangent of
// the needle's angle. The words go straight into the command list after
// their reservation and use the texture the dial's sprites left in it.
#include "game/libs/libs.h"
#include "game/race/hud.h"
#include "game/race/session_phases.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

using hud::kGsReserve;
constexpr uint32_t kVertexXY = 0x17bed4u, kVertexUV = 0x17bf04u;
constexpr uint32_t kAngleFactor = 0x11ab00u, kC04 = 0x11ab04u,
                   kC08 = 0x11ab08u, kC0c = 0x11ab0cu, kC10 = 0x11ab10u, kC14 = 0x11ab14u;
constexpr uint32_t kTriangle = 0x200a0002u, kWords = 13;

// The moving vertex of a segment, from its offset d.
struct Moving {
    float x, y, u, v;
};

// One segment: the fraction t, the multiplier, the fixed vertex k, and the
// moving vertex from d.
template <typename F>
void segment(PPCContext* ctx, float t, uint32_t multiplier, uint32_t fixed, F moving, uint32_t site) {
    frame_enter(ctx, 16);
    ctx->f[1] = G(kAngleFactor) * t;
    call(ctx, game::libs::kTanf, site);
    const float d = G(multiplier) * ctx->f[1];
    const uint32_t gs = rd32(ctx, game_record(ctx));
    routine(ctx, kGsReserve, site + 0x10, {gs, kWords});
    auto put = [&](uint32_t word) { append(ctx, gs, word); };
    put(kTriangle);
    for (uint32_t k : {0u, fixed}) {
        put(rd32(ctx, kVertexXY + 8 * k));
        put(rd32(ctx, kVertexXY + 8 * k + 4));
        put(rd32(ctx, kVertexUV + 8 * k));
        put(rd32(ctx, kVertexUV + 8 * k + 4));
    }
    const Moving m = moving(d);
    for (float f : {m.x, m.y, m.u, m.v}) put(bits_from_f32(f));
    frame_leave(ctx, 16);
}

float vx(PPCContext* ctx, uint32_t k) { return rd_f32(ctx, kVertexXY + 8 * k); }
float vy(PPCContext* ctx, uint32_t k) { return rd_f32(ctx, kVertexXY + 8 * k + 4); }
float vu(PPCContext* ctx, uint32_t k) { return rd_f32(ctx, kVertexUV + 8 * k); }
float vv(PPCContext* ctx, uint32_t k) { return rd_f32(ctx, kVertexUV + 8 * k + 4); }

}  // namespace

extern "C" {

// DrawTach1(f1 value): along the vertical edge through V2.
uint64_t FN_DrawTach1__14a24(PPCContext* ctx) {
    const float t = ctx->f[1] / G(kGaugeFullScale);
    segment(ctx, t, kC04, 1, [&](float d) { return Moving{vx(ctx, 2), G(kC08) - d, vu(ctx, 2), G(kC0c) - d}; }, 0x14a60u);
    return 0;
}

// DrawTach2(f1 value): along the horizontal edge through V3, counted down.
uint64_t FN_DrawTach2__14c10(PPCContext* ctx) {
    const float t = (G(kGaugeC2) - ctx->f[1]) / G(kGaugeFullScale);
    segment(ctx, t, kC0c, 2, [&](float d) { return Moving{G(kC10) - d, vy(ctx, 3), G(kC04) - d, vv(ctx, 3)}; }, 0x14c50u);
    return 0;
}

// DrawTach3(f1 value): along the horizontal edge through V4.
uint64_t FN_DrawTach3__14e08(PPCContext* ctx) {
    const float t = (ctx->f[1] - G(kGaugeC2)) / G(kGaugeFullScale);
    segment(ctx, t, kC0c, 3, [&](float d) { return Moving{G(kC10) + d, vy(ctx, 4), G(kC04) + d, vv(ctx, 4)}; }, 0x14e50u);
    return 0;
}

// DrawTach4(f1 value): along the vertical edge through V5, counted down.
uint64_t FN_DrawTach4__15000(PPCContext* ctx) {
    const float t = (G(kGaugeFullScale) - ctx->f[1]) / G(kGaugeFullScale);
    segment(ctx, t, kC14, 4, [&](float d) { return Moving{vx(ctx, 5), G(kC08) - d, vu(ctx, 5), G(kC0c) - d}; }, 0x15040u);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DrawTach1__14a24),
    GAME_ROW(FN_DrawTach2__14c10),
    GAME_ROW(FN_DrawTach3__14e08),
    GAME_ROW(FN_DrawTach4__15000),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
