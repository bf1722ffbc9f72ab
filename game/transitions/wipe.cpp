// The wipe: a straight edge crosses the screen in 30 frames, uncovering the
// new picture where it stands. Each frame draws a band reaching back over
// the edge position that its buffer had two frames before.
#include <algorithm>

#include "game/transitions/transitions.h"

namespace {
constexpr uint32_t kBase = 0x34cb8u;
}  // namespace

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dowipetrans(r3 GState, r4 old, r5 new, r6 spare, r7 direction 0..3:
// from the right, left, bottom, top); any other direction draws nothing.
uint64_t FN_dowipetrans__34cb8(PPCContext* ctx) {
    const int32_t step = ctx->r[7] <= 1 ? 19 : 14;
    const int32_t band = 2 * step + 2;
    plain_effect_entry(ctx, kBase, kFrames, [&](const Effect& e, uint32_t frame) {
        if (e.variant > 3) return;
        const int32_t i = static_cast<int32_t>(frame);
        const float l = G(kEdgeLT), b = G(kEdgeB), r = G(kEdgeR);
        room(ctx, e.base, e.gs, 9);
        switch (e.variant) {
        case 0:
        case 1: {
            const int32_t x = e.variant == 0 ? (29 - i) * 576 / 30 : (i + 1) * 576 / 30;
            const int32_t edge = e.variant == 0 ? std::min(576, x + band) : std::max(0, x - band);
            const float fx = guest_itof(ctx, x, kBase + 0x1a4), fe = guest_itof(ctx, edge, kBase + 0x1b8);
            put_rect(ctx, e.gs, {fx, l, fx, b, fe, l, fe, b});
            break;
        }
        default: {
            const int32_t y = e.variant == 2 ? (29 - i) * 432 / 30 : (i + 1) * 432 / 30;
            const int32_t edge = e.variant == 2 ? std::min(432, y + band) : std::max(0, y - band);
            const float fy = guest_itof(ctx, y, kBase + 0x244), fe = guest_itof(ctx, edge, kBase + 0x258);
            put_rect(ctx, e.gs, {l, fy, l, fe, r, fy, r, fe});
            break;
        }
        }
        room(ctx, e.base, e.gs, 2);
        put(ctx, e.gs, {kFlowHeader, kFlowSync});
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_dowipetrans__34cb8)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
