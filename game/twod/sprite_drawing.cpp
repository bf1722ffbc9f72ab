// Sprite drawing: a list of sprites becomes command words in the current
// command list: for each visible sprite the texture state it needs, an
// optional constant level, and one four-vertex textured strip. The texture
// key of the texture last emitted is kept across calls, so a run of sprites
// of one texture costs one texture load.
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// Image constants: K (kTextureOrigin), the lower bound of the bounds test
// and the clip line of the top and left edges, and H, the upper bound.
constexpr uint32_t kHighBound = 0x14ca00u;
using sprite::kNoLevel;
constexpr uint32_t kFrame = 64;
constexpr uint32_t kFramePoints = 16;  // four transformed corners in the frame

constexpr uint32_t kKeyTail[] = {0x10007C10u, 0x00018600u, 0x10007410u, 0x00008200u, 0x10007408u, 0x00002000u};
constexpr uint32_t kStrip = 0x200E0003u;  // four vertices of x, y, W, u, v; a new strip

struct Point {
    float x, y;
};

struct Vertex {
    float x, y, u, v;
};

// The strip of four vertices, each with the sprite's depth as W.
void append_strip(PPCContext* ctx, uint32_t gs, float depth, const Vertex (&v)[4], uint32_t site) {
    reserve(ctx, gs, 21, site);
    append(ctx, gs, kStrip);
    for (const Vertex& e : v) {
        append_f(ctx, gs, e.x);
        append_f(ctx, gs, e.y);
        append_f(ctx, gs, depth);
        append_f(ctx, gs, e.u);
        append_f(ctx, gs, e.v);
    }
}

// Outside [lo, hi] on either axis; a NaN coordinate counts as inside.
bool out_of_bounds(const Point (&p)[4], float lo, float hi) {
    for (const Point& q : p)
        if (q.x < lo || q.x > hi || q.y < lo || q.y > hi) return true;
    return false;
}

// The texture state of sprite s when its key is not the one loaded, or
// when its flags ask for a reload.
void texture_state(PPCContext* ctx, uint32_t gs, uint32_t s, uint32_t flags, bool loaded) {
    const uint32_t load = rd32(ctx, s + sprite::kLoad), p = rd32(ctx, s + sprite::kPip);
    const uint32_t dbl = s + sprite::kDbl, tx = s + sprite::kTxAttr;
    constexpr uint32_t kReloads = sprite::kReloadTexture | sprite::kReloadAttributes | sprite::kOwnPalette;
    if (loaded) {
        if (flags & kReloads) append_block(ctx, gs, {kFlowHeader, kFlowSync}, 0x4b8f0u);
        if (flags & sprite::kReloadTexture) {
            routine(ctx, kTRAMLoadTexture, 0x4b910u, {gs, load});
            routine(ctx, kTRAMLoadPip, 0x4b920u, {gs, p});
        }
        if (flags & sprite::kReloadAttributes) routine(ctx, kTELoadTexAttr, 0x4b940u, {gs, dbl, tx});
        return;
    }
    // A new key: palette before texels here.
    append_block(ctx, gs, {kFlowHeader, kFlowSync}, 0x4b960u);
    routine(ctx, kTRAMLoadPip, 0x4b97cu, {gs, p});
    routine(ctx, kTRAMLoadTexture, 0x4b98cu, {gs, load});
    routine(ctx, kTELoadTexAttr, 0x4b9a0u, {gs, dbl, tx});
    append_block(ctx, gs, {0x10004000u, 4}, 0x4b9c0u);
    reserve(ctx, gs, std::size(kKeyTail), 0x4b9dcu);
    for (uint32_t w : kKeyTail) append(ctx, gs, w);
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// TwoD_DrawSprites(r3 = GState, r4 = first sprite or 0): every visible
// sprite of the list, in list order.
uint64_t FN_TwoD_DrawSprites__4b798(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t points = ctx->r[1] + kFramePoints;
    for (uint32_t s = ctx->r[4]; s != 0; s = rd32(ctx, s + sprite::kNext)) {
        if ((rd32(ctx, s + sprite::kFlags) & sprite::kVisible) == 0) continue;
        routine(ctx, kApplyMatToPoints, 0x4b7f0u, {s + sprite::kMatrix, s + sprite::kCorners, points, 4});
        const uint32_t flags = rd32(ctx, s + sprite::kFlags);
        Point p[4];
        for (uint32_t i = 0; i < 4; ++i) p[i] = {rd_f32(ctx, points + 8 * i), rd_f32(ctx, points + 8 * i + 4)};
        const float k = G(kTextureOrigin);
        if ((flags & sprite::kBoundsTest) && out_of_bounds(p, k, G(kHighBound))) continue;

        const uint32_t key = rd32(ctx, s + sprite::kTextureKey);
        if (key == 0) {
            wr32(ctx, kTextureKey, 0);
            continue;
        }
        texture_state(ctx, gs, s, flags, key == rd32(ctx, kTextureKey));

        const uint32_t level = rd32(ctx, s + sprite::kConstantLevel);
        if (level != kNoLevel) {
            const uint32_t l = (level & 0xFFu) * 0x010101u;
            append_block(ctx, gs, {kFlowHeader, kFlowSync, 0x10006410u, 0x0002842Bu, 0x10006448u, l, 0x1000644Cu, l},
                         0x4ba20u);
        }

        const float depth = rd_f32(ctx, s + sprite::kDepth);
        const float ul = rd_f32(ctx, s + sprite::kULeft), vt = rd_f32(ctx, s + sprite::kVTop);
        const float ur = rd_f32(ctx, s + sprite::kURight), vb = rd_f32(ctx, s + sprite::kVBottom);
        if (k > p[0].y) {
            // The top edge crosses the clip line: move it down to K.
            if (p[1].y > k) {
                const float v = vt + -p[0].y;
                append_strip(ctx, gs, depth,
                             {{p[0].x, k, ul, v}, {p[1].x, p[1].y, ul, vb}, {p[2].x, k, ur, v}, {p[3].x, p[3].y, ur, vb}},
                             0x4bb00u);
            }
        } else if (k > p[0].x) {
            // The left edge crosses it: move it right to K.
            if (p[2].x > k) {
                const float u = ul + -p[0].x;
                append_strip(ctx, gs, depth,
                             {{k, p[0].y, u, vt}, {k, p[1].y, u, vb}, {p[2].x, p[2].y, ur, vt}, {p[3].x, p[3].y, ur, vb}},
                             0x4bc00u);
            }
        } else {
            append_strip(ctx, gs, depth,
                         {{p[0].x, p[0].y, ul, vt}, {p[1].x, p[1].y, ul, vb}, {p[2].x, p[2].y, ur, vt},
                          {p[3].x, p[3].y, ur, vb}},
                         0x4bd00u);
        }
        wr32(ctx, kTextureKey, key);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_TwoD_DrawSprites__4b798)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
