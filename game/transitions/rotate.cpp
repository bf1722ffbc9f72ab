// The rotate: the new picture swings into place about a corner of the
// screen over 30 frames, drawn as 36 strips of 12 rows, each loaded as a
// texture straight from the new picture and drawn as a quadrilateral
// turned by an angle that falls in equal steps to zero in the last frame.
// Variant 0 turns about the origin; any other variant about the right edge
// (c, 0). The clipped-quad drawer cuts each strip to the screen.
#include "game/camera/camera_fx.h"
#include "game/libs/libs.h"
#include "game/transitions/transitions.h"

namespace tessel::game::transitions {
namespace {

constexpr uint32_t kBase = 0x33880u;
constexpr uint32_t kStrips = 36, kStripBytes = 13824;
// Frame: the outgoing stack argument at +8, then the destination table,
// the texture pairs and the corner block.
constexpr uint32_t kStackArg = 8, kPairs = 24, kCorners = 56, kFrame = 96;
constexpr uint32_t kTexturePairs = 0x17da28u;
constexpr uint32_t kAngle0 = 0x136828u, kAngleDivisor = 0x13682cu, kAngle1 = 0x136830u, kStripFactor = 0x136834u,
                   kReverseOffset = 0x136838u;
// Room for a strip: its texture words, the largest instruction the drawer
// appends (8 vertices) and the closing pair.
constexpr uint32_t kStripRoom = 4 + 1 + 4 * 8 + 2;

void put_rotate_setup(PPCContext* ctx, uint32_t gs) {
    put(ctx, gs, {0x10006428u, 0x3600u, 0x1000642cu, 0x023f000bu, 0x1000800cu, 0u,        0x10006414u, 0u,
                  0x10006404u, 0x100u,  0x10006408u, 0x2920u,     0x1000643cu, 0x1605u,    0x10006430u, 0x3ff03ffu,
                  0x1000640cu, 0x4900u, 0x10005000u, 4u,          0x10006410u, 0x28219u,   0x10008008u, 0xfu});
}

struct Corner {
    float x, y;
};

// Strip i's four corners at angle (sin s, cos co), operation by operation:
// the multiply-adds and multiply-subtracts rounded once, every other
// product and sum on its own.
void strip_corners(PPCContext* ctx, bool reverse, float s, float co, int32_t i, Corner (&q)[4]) {
    const float fi = guest_itof(ctx, i, kBase + 0x2b0), f12i = guest_itof(ctx, 12 * i, kBase + 0x2c4);
    const float fi1 = guest_itof(ctx, i + 1, kBase + 0x2d8), f12i1 = guest_itof(ctx, 12 * (i + 1), kBase + 0x2ec);
    const float strip = G(kStripFactor), c = G(kEdgeR);
    if (!reverse) {
        const float ccos = c * co, csin = c * s;
        q[0] = {strip * (fi * -s), (co * fi) * strip};
        q[1] = {ppc_fnms_single(s, f12i, ccos), ppc_fma_single(co, f12i, csin)};
        q[2] = {ppc_fnms_single(s, f12i1, ccos), ppc_fma_single(co, f12i1, csin)};
        q[3] = {(-s * fi1) * strip, strip * (fi1 * co)};
    } else {
        const float p = G(kReverseOffset);
        const float pcos = p * co, psin = p * s;
        q[0] = {c - ppc_fms_single(s, f12i, pcos), ppc_fma_single(co, f12i, psin)};
        q[1] = {ppc_fma_single(fi * -s, strip, c), (co * fi) * strip};
        q[2] = {ppc_fma_single(strip, -s * fi1, c), strip * (fi1 * co)};
        q[3] = {c - ppc_fms_single(s, f12i1, pcos), ppc_fma_single(co, f12i1, psin)};
    }
}

}  // namespace
}  // namespace tessel::game::transitions

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dorotatetrans(r3 GState, r4 old, r5 new, r6 spare, r7 variant: 0
// rotate, any other value rotate-reverse).
uint64_t FN_dorotatetrans__33880(PPCContext* ctx) {
    Effect e = effect_args(ctx, kBase);
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1], pairs = frame + kPairs, corners = frame + kCorners;
    for (uint32_t w = 0; w < 8; ++w) wr32(ctx, pairs + 4 * w, rd32(ctx, kTexturePairs + 4 * w));
    effect_start(ctx, e, frame + kDestTable);
    begin_setup(ctx, e.base, e.gs, e.spare, e.pictures, kSetupWords, 24);
    put_rotate_setup(ctx, e.gs);
    send_setup(ctx, e.base, e.gs);

    const bool reverse = e.variant != 0;
    const uint32_t n = e.pictures.new_pixels;
    run_frames(ctx, e.base, e.gs, e.dest_table, kFrames, [&](uint32_t t) {
        const float a = reverse ? G(kAngle1) : G(kAngle0);
        const float theta = (a * guest_itof(ctx, 29 - static_cast<int32_t>(t), kBase + 0x214)) / G(kAngleDivisor);
        const float s = float_routine(ctx, game::libs::kSin, kBase + 0x22c, {theta});
        const float co = float_routine(ctx, game::libs::kCos, kBase + 0x23c, {theta});
        for (uint32_t i = 0; i < kStrips; ++i) {
            room(ctx, e.base, e.gs, kStripRoom);
            put(ctx, e.gs, {0x10006424u, n + kStripBytes * i, kFlowHeader, kFlowLoadTexture});
            Corner q[4];
            strip_corners(ctx, reverse, s, co, static_cast<int32_t>(i), q);
            for (uint32_t k = 0; k < 4; ++k) {
                wr_f32(ctx, corners + 8 * k, q[k].x);
                wr_f32(ctx, corners + 8 * k + 4, q[k].y);
            }
            wr32(ctx, frame + kStackArg, pairs + 24);
            routine(ctx, camera_fx::kDrawClippedRect, kBase + 0x4a8,
                    {e.gs, corners, pairs, corners + 8, pairs + 8, corners + 16, pairs + 16, corners + 24});
            put(ctx, e.gs, {kFlowHeader, kFlowSync});
        }
    });
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_dorotatetrans__33880)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
