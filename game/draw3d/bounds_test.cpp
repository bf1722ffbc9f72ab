// M_BoundsTest: classifies the boxes of the scene's candidate list against
// the six view planes. Each CullNode gets, in the upper bits of its first
// word, the planes that all eight corners of its box lie outside; a node
// with any such bit is wholly out of view. The low byte (flags) is kept.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

constexpr uint32_t kSiteStartAsm = 0x5256c;
constexpr uint32_t kWorldBox = 0x40;  // the box is in world coordinates
constexpr uint32_t kResultBits = 0x44444400u;
constexpr uint32_t kLeft = 0x40000000u, kRight = 0x04000000u, kTop = 0x00400000u, kBottom = 0x00040000u,
                   kNearer = 0x00004000u, kBeyond = 0x00000400u;

struct Bounds {
    float l, sx, sy, n, f;
};

// Strict comparisons: a point on a bound, or a NaN, is inside.
uint32_t clip_code(const Bounds& b, float x, float y, float z) {
    uint32_t code = 0;
    if (x < b.l) code |= kLeft;
    if (x > b.sx * z) code |= kRight;
    if (y < b.l) code |= kTop;
    if (y > b.sy * z) code |= kBottom;
    if (z < b.n) code |= kNearer;
    if (z > b.f) code |= kBeyond;
    return code;
}

// The planes every corner of the box at `box` lies outside, with M in m.
uint32_t box_outside(PPCContext* ctx, const Bounds& b, const float m[12], uint32_t box) {
    float c[3], e[3];
    for (uint32_t k = 0; k < 3; ++k) {
        c[k] = rd_f32(ctx, box + 4 * k);
        e[k] = rd_f32(ctx, box + 12 + 4 * k);
    }
    float p[3];
    for (uint32_t j = 0; j < 3; ++j)
        p[j] = ppc_fma_single(m[6 + j], c[2], ppc_fma_single(m[3 + j], c[1], ppc_fma_single(m[j], c[0], m[9 + j])));
    uint32_t acc = 0xffffffffu & clip_code(b, p[0], p[1], p[2]);
    // The walk along the box's edges: (row, signed extent) per step.
    const struct {
        uint32_t row;
        float extent;
    } steps[7] = {{0, e[0]}, {1, e[1]}, {0, -e[0]}, {2, e[2]}, {0, e[0]}, {1, -e[1]}, {0, -e[0]}};
    for (const auto& s : steps) {
        for (uint32_t j = 0; j < 3; ++j) p[j] = ppc_fma_single(s.extent, m[3 * s.row + j], p[j]);
        acc &= clip_code(b, p[0], p[1], p[2]);
    }
    return acc;
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_BoundsTest(first node, context).
uint64_t FN_M_BoundsTest__52568(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    game::call(ctx, kStartAsm, kSiteStartAsm);
    const uint32_t mc = ctx->r[4];
    ctx->r[5] = mc;
    float w[12];
    for (uint32_t i = 0; i < 12; ++i) w[i] = rd_f32(ctx, mc + kWorldToProj + 4 * i);
    const Bounds b{rd_f32(ctx, mc + kClipLow), rd_f32(ctx, mc + kWidth), rd_f32(ctx, mc + kHeight),
                   rd_f32(ctx, mc + kNear), rd_f32(ctx, mc + kFar)};
    for (uint32_t node = ctx->r[3]; node != 0; node = ctx->r[6]) {
        ctx->r[6] = rd32(ctx, node + 4);
        const uint32_t flags = rd32(ctx, node) & 0xff;
        float m[12];
        if (flags & kWorldBox) {
            for (uint32_t i = 0; i < 12; ++i) m[i] = w[i];
        } else {
            const uint32_t model = rd32(ctx, node + 12);
            float n[12];
            for (uint32_t i = 0; i < 12; ++i) n[i] = rd_f32(ctx, model + 4 * i);
            for (uint32_t i = 0; i < 4; ++i)
                for (uint32_t j = 0; j < 3; ++j) {
                    float t = i < 3 ? n[3 * i] * w[j] : ppc_fma_single(n[9], w[j], w[9 + j]);
                    t = ppc_fma_single(n[3 * i + 1], w[3 + j], t);
                    m[3 * i + j] = ppc_fma_single(n[3 * i + 2], w[6 + j], t);
                }
        }
        ctx->r[13] = box_outside(ctx, b, m, rd32(ctx, node + 8));
        wr32(ctx, node, (ctx->r[13] & kResultBits) | flags);
    }
    recomp_tail_call(ctx, kEndAsm);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_M_BoundsTest__52568)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
