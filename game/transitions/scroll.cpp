// The scroll: the new picture slides in from one edge over the old one in
// 30 frames. Each frame draws the part of the screen the new picture
// already covers and moves the blender's source base so the rectangle
// shows the new picture displaced.
#include "game/transitions/transitions.h"

namespace {
constexpr uint32_t kBase = 0x342f4u;
}  // namespace

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// doscrolltrans(r3 GState, r4 old, r5 new, r6 spare, r7 edge 0..3: from the
// right, left, bottom, top); any other edge draws nothing.
uint64_t FN_doscrolltrans__342f4(PPCContext* ctx) {
    plain_effect_entry(ctx, kBase, kFrames, [&](const Effect& e, uint32_t frame) {
        const uint32_t n = e.pictures.new_pixels;
        if (e.variant > 3) return;
        const int32_t i = static_cast<int32_t>(frame);
        const float l = G(kEdgeLT), b = G(kEdgeB), r = G(kEdgeR);
        room(ctx, e.base, e.gs, 11);
        if (e.variant <= 1) {
            const int32_t x = e.variant == 0 ? (29 - i) * 576 / 30 : (i + 1) * 576 / 30;
            const uint32_t source = e.variant == 0 ? n - 2u * static_cast<uint32_t>(x)
                                                   : n + kRowBytes - 2u * static_cast<uint32_t>(x);
            put(ctx, e.gs, {kRegSourceBase, source});
            const float fx = guest_itof(ctx, x, kBase + 0x1c8);
            if (e.variant == 0)
                put_rect(ctx, e.gs, {fx, l, fx, b, r, l, r, b});
            else
                put_rect(ctx, e.gs, {l, l, l, b, fx, l, fx, b});
        } else {
            const int32_t y = e.variant == 2 ? (29 - i) * 432 / 30 : (i + 1) * 432 / 30;
            const uint32_t uy = static_cast<uint32_t>(y);
            const uint32_t source = e.variant == 2 ? n - kRowBytes * uy : n + kRowBytes * (432u - uy);
            put(ctx, e.gs, {kRegSourceBase, source});
            const float fy = guest_itof(ctx, y, kBase + 0x2c4);
            if (e.variant == 2)
                put_rect(ctx, e.gs, {l, fy, l, b, r, fy, r, b});
            else
                put_rect(ctx, e.gs, {l, l, l, fy, r, l, r, fy});
        }
        room(ctx, e.base, e.gs, 2);
        put(ctx, e.gs, {kFlowHeader, kFlowSync});
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_doscrolltrans__342f4)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
