// The radar, the rear-view mirror frame and recoloured pods. The radar
// draws each car's marker pod (the first pod of its body's third level)
// seen from above, in a frame centred on the player's car and turned with
// it; a marker any corner of which falls outside the radar window is left
// out. The mirror frame is a fixed snippet. A recoloured pod scales its
// palette's three colour components, in place or on a copy sharing the
// texels.
//
// Every block of words is reserved in full before it is written. A car
// whose body has fewer than three levels has no marker and gets none; a
// scaled colour component stops at 255 instead of carrying into the next.
#include <algorithm>

#include "game/scene/car_model.h"
#include "game/twod/twod.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 96;
constexpr uint32_t kRadarViewMatrix = 0x1876d8u;
constexpr uint32_t kRadarFrameSnippet = 0x17d1a4u, kMirrorFrameSnippet = 0x17d3a0u;
constexpr uint32_t kMatrixMult = 0x160510u, kMatrixInvert = 0x1211e4u, kDrawQuad = 0x120d88u;

// Image constants.
constexpr uint32_t kWindowX = 0x124e04u, kWindowY = 0x124e08u, kScale = 0x124e0cu,
                   kCentre = 0x124e10u, kUnsignedSplit = 0x124e14u;
constexpr uint32_t kMarkerLevel = 2;
constexpr uint32_t kMaxComponent = 255;

uint32_t snippet_words(PPCContext* ctx, uint32_t snippet) { return rd16(ctx, snippet + 4); }

void copy_snippet(PPCContext* ctx, uint32_t gs, uint32_t snippet, uint32_t site) {
    routine(ctx, game::twod::kCopySnippetData, site, {gs + 8, snippet});
}

// The snippet s reserved in full and copied into the game's list.
void frame_snippet(PPCContext* ctx, uint32_t gs, uint32_t s, uint32_t site) {
    routine(ctx, kGsReserve, site, {gs, snippet_words(ctx, s)});
    copy_snippet(ctx, gs, s, site + 0x10);
}

// The marker pod of car c, or 0 when its body has none.
uint32_t marker_pod(PPCContext* ctx, uint32_t c) {
    const uint32_t body = rd32(ctx, c + car::kBody);
    if (body == 0 || rd32(ctx, body + kLodCount) <= kMarkerLevel) return 0;
    return rd32(ctx, body + lod(kMarkerLevel) + kPods);
}

// A scaled colour component as the guest converts it to an integer,
// stopped at 0 and 255.
uint32_t component(PPCContext* ctx, float v) {
    const float split = G(kUnsignedSplit);
    if (v < split) {
        const int32_t i = ppc_fctiwz(v);
        return i < 0 ? 0u : std::min<uint32_t>(static_cast<uint32_t>(i), kMaxComponent);
    }
    return kMaxComponent;
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// RenderRadarFrame(r3 GState): the radar frame snippet.
uint64_t FN_RenderRadarFrame__20d00(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    frame_enter(ctx, kFrame);
    frame_snippet(ctx, gs, kRadarFrameSnippet, 0x20d14u);
    frame_leave(ctx, kFrame);
    return 0;
}

// RenderMirrorFrame(r3 GState): the mirror frame snippet.
uint64_t FN_RenderMirrorFrame__20d44(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    frame_enter(ctx, kFrame);
    frame_snippet(ctx, gs, kMirrorFrameSnippet, 0x20d58u);
    frame_leave(ctx, kFrame);
    return 0;
}

// Matrix_Invert(r3 destination, r4 source): the inverse of a rigid
// transform: the transposed rotation and the translation taken back.
uint64_t FN_Matrix_Invert__211e4(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], s = ctx->r[4];
    auto e = [&](uint32_t k) { return rd_f32(ctx, s + 4 * k); };
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) wr_f32(ctx, d + 4 * (3 * i + j), e(3 * j + i));
    const float tx = e(9), ty = e(10), tz = e(11);
    for (uint32_t j = 0; j < 3; ++j)
        wr_f32(ctx, d + 4 * (9 + j), ppc_fnma_single(tz, e(3 * j + 2), ppc_fma_single(ty, e(3 * j + 1), tx * e(3 * j))));
    return 0;
}

// MS_Radar_Set(r3 the player's CarModel): the radar view is the inverse of
// the player's marker matrix.
uint64_t FN_MS_Radar_Set__212b4(PPCContext* ctx) {
    const uint32_t pod = marker_pod(ctx, ctx->r[3]);
    if (pod == 0) return 0;
    frame_enter(ctx, kFrame);
    routine(ctx, kMatrixInvert, 0x212d0u, {kRadarViewMatrix, rd32(ctx, pod + kPodMatrix)});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_TestQuad(r3 CarModel): the car's marker through the radar view,
// scaled and centred, drawn when it lies inside the window.
uint64_t FN_MS_TestQuad__212ec(PPCContext* ctx) {
    const uint32_t pod = marker_pod(ctx, ctx->r[3]);
    if (pod == 0) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t m = ctx->r[1] + 8;
    routine(ctx, kMatrixMult, 0x21310u, {m, rd32(ctx, pod + kPodMatrix), kRadarViewMatrix});
    const float s = G(kScale), o = G(kCentre);
    for (uint32_t k : {0u, 2u, 6u, 8u, 9u, 11u}) wr_f32(ctx, m + 4 * k, rd_f32(ctx, m + 4 * k) * s);
    wr_f32(ctx, m + 36, rd_f32(ctx, m + 36) + o);
    wr_f32(ctx, m + 44, rd_f32(ctx, m + 44) + o);
    routine(ctx, kDrawQuad, 0x21398u, {m, pod});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_DrawQuad(r3 matrix, r4 pod): the pod's textured x-z footprint as a
// quad of the radar, or nothing when a corner is outside the window.
uint64_t FN_MS_DrawQuad__20d88(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], pod = ctx->r[4];
    const uint32_t box = rd32(ctx, pod + kPodGeometry);
    const uint32_t tex = rd32(ctx, pod + kPodTexture);
    const uint32_t loads = rd32(ctx, tex + 4);
    const uint32_t snippets = rd32(ctx, loads + 4), attributes = rd32(ctx, loads + 8);
    const float w = rd_f32(ctx, attributes + 8), h = rd_f32(ctx, attributes + 12);
    const float bx = rd_f32(ctx, box + 0), bz = rd_f32(ctx, box + 8);
    const float dx = rd_f32(ctx, box + 12), dz = rd_f32(ctx, box + 20);
    const float corners[4][2] = {{bx, bz}, {bx + dx, bz}, {bx + dx, bz + dz}, {bx, bz + dz}};
    auto e = [&](uint32_t k) { return rd_f32(ctx, m + 4 * k); };
    const float k0 = G(kSceneZero);
    float xy[4][2];
    for (uint32_t i = 0; i < 4; ++i) {
        const float x = corners[i][0], z = corners[i][1];
        xy[i][0] = e(9) + ppc_fma_single(x, e(0), z * e(6));
        xy[i][1] = e(11) + ppc_fma_single(x, e(2), z * e(8));
        if (k0 > xy[i][0] || xy[i][0] > G(kWindowX) || k0 > xy[i][1] || xy[i][1] > G(kWindowY)) return 0;
    }
    frame_enter(ctx, kFrame);
    const uint32_t gs = gstate(ctx);
    const uint32_t words = 2 + snippet_words(ctx, snippets) + snippet_words(ctx, snippets + 8) +
                           snippet_words(ctx, attributes) + 8 + 17 + 2;
    routine(ctx, kGsReserve, 0x20e70u, {gs, words});
    append(ctx, gs, {0x10000014u, 0x20u});
    copy_snippet(ctx, gs, snippets, 0x20e94u);
    copy_snippet(ctx, gs, snippets + 8, 0x20ea4u);
    copy_snippet(ctx, gs, attributes, 0x20eb4u);
    append(ctx, gs, {0x1000800cu, 0u, 0x10008008u, 0x8fu, 0x10006410u, 0x28219u, 0x10004000u, 4u});
    append(ctx, gs, 0x201a0003u);
    const float uv[4][2] = {{k0, k0}, {w, k0}, {w, h}, {k0, h}};
    for (uint32_t i = 0; i < 4; ++i)
        append(ctx, gs, {bits_from_f32(xy[i][0]), bits_from_f32(xy[i][1]), bits_from_f32(uv[i][0]),
                         bits_from_f32(uv[i][1])});
    append(ctx, gs, {0x10000014u, 0x20u});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_RecolorPod(r3 pod, r4 three factors, r5 copy flag): r3 = the pod
// whose palette's components were scaled (a copy sharing the texels when
// r5 is not 0).
uint64_t FN_MS_RecolorPod__213ac(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], factors = ctx->r[4], copy = ctx->r[5];
    in_frame(ctx, kFrame, [&](uint32_t) {
        uint32_t q = p;
        if (copy != 0) {
            q = routine(ctx, kMsMyAlloc, 0x213e0u, {kPodSize, 0});
            kernel(ctx, kMemMove, 0x213f4u, {q, p, kPodSize});
            const uint32_t t = routine(ctx, kMsMyAlloc, 0x21404u, {28, 0});
            wr32(ctx, q + kPodTexture, t);
            const uint32_t src_tex = rd32(ctx, p + kPodTexture);
            kernel(ctx, kMemMove, 0x2141cu, {t, src_tex, 28});
            const uint32_t bytes = rd32(ctx, t + 24);
            const uint32_t palette = routine(ctx, kMsMyAlloc, 0x21430u, {bytes, 0});
            wr32(ctx, t + 20, palette);
            kernel(ctx, kMemMove, 0x21448u, {palette, rd32(ctx, src_tex + 20), bytes});
        }
        const uint32_t t = rd32(ctx, q + kPodTexture);
        const uint32_t n = rd32(ctx, t + 24);
        if (n > 3) {
            const uint32_t pip = rd32(ctx, t + 20);
            const float f[3] = {rd_f32(ctx, factors), rd_f32(ctx, factors + 4), rd_f32(ctx, factors + 8)};
            for (uint32_t i = 0; i < (n >> 2); ++i) {
                const uint32_t word = rd32(ctx, pip + 4 * i);
                uint32_t out = word & 0xff000000u;
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t shift = 16 - 8 * c;
                    const float v = guest_utof(ctx, (word >> shift) & 0xffu, 0x21490u + 8 * c) * f[c];
                    out += component(ctx, v) << shift;
                }
                wr32(ctx, pip + 4 * i, out);
            }
        }
        return q;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_RenderRadarFrame__20d00), GAME_ROW(FN_RenderMirrorFrame__20d44), GAME_ROW(FN_Matrix_Invert__211e4),
    GAME_ROW(FN_MS_Radar_Set__212b4),     GAME_ROW(FN_MS_TestQuad__212ec),       GAME_ROW(FN_MS_DrawQuad__20d88),
    GAME_ROW(FN_MS_RecolorPod__213ac),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
