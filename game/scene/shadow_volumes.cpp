// Shadow volumes: of the track's volume pods, the one nearest the camera
// among those in front of it is drawn twice through the pipeline, first
// into the Z buffer's memory (the shadow pass), then over the frame buffer
// with the frame buffer as the blender's source (the darken pass); a near
// volume whose darken pass drew nothing also gets the darken quad. The
// two passes' register states are set-up routines that the pipeline calls
// as the pass pods' material words.
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"
#include "game/frontend/settings.h"
#include "game/gstate/gstate.h"
#include "game/scene/scene.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 64;

constexpr uint32_t kShadowPassPod = 0x187750u, kDarkenPassPod = 0x187774u;
constexpr uint32_t kShadowPassCount = 0x187798u, kDarkenPassCount = 0x18779cu;
constexpr uint32_t kSavedDestBuffer = 0x1877a8u;
constexpr uint32_t kPassLights = 0x17d788u;

// Image constants.
constexpr uint32_t kWidthSplit = 0x12d7d4u, kLeastDepth = 0x12d7d8u, kRefFactor = 0x12d7dcu;
constexpr uint32_t kQuadDistance = 0x12d7e0u, kTrack3Height = 0x12d7e4u, kQuadEdge = 0x12d7e8u, kQuadW = 0x12d7ecu;
constexpr uint32_t kHeightTrack = 3;
// The darken quad: its vertex instruction and four vertices of three words,
// reserved in the GState's list before they are written (from the site
// after the track test's call).
constexpr uint32_t kQuadWords = 13, kSiteQuadReserve = 0x2d6a0u;

// Both passes draw with the pre-lit family; returns the GState.
uint32_t pre_lit_family(PPCContext* ctx, uint32_t m) {
    wr32(ctx, m + merc::kDrawRoutine, game::merc::kDrawPreLit);
    wr32(ctx, m + merc::kLightReturn, game::merc::kLightReturnPreLit);
    return rd32(ctx, m + merc::kGState);
}

// The pipeline's write pointer handed back to the GState and the list so
// far sent.
void send_so_far(PPCContext* ctx, uint32_t m, uint32_t gs, uint32_t site) {
    wr32(ctx, gs + 8, rd32(ctx, m + merc::kListPtr));
    routine(ctx, gs::kGsSendLastList, site, {gs});
}

// The pipeline takes the GState's list back, with room for bytes more.
void take_list(PPCContext* ctx, uint32_t m, uint32_t gs, uint32_t bytes, uint32_t site) {
    wr32(ctx, m + merc::kListPtr, rd32(ctx, gs + 8));
    wr32(ctx, m + merc::kListLimit, rd32(ctx, gs + 4) - 4 * rd32(ctx, m + merc::kReserve));
    if (rd32(ctx, m + merc::kListPtr) + bytes > rd32(ctx, m + merc::kListLimit))
        routine(ctx, game::merc::kClistManager, site, {m});
}

void put(PPCContext* ctx, uint32_t m, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        const uint32_t at = rd32(ctx, m + merc::kListPtr);
        wr32(ctx, at, w);
        wr32(ctx, m + merc::kListPtr, at + 4);
    }
}

// The view width as the guest's float-to-unsigned conversion gives it.
uint32_t width_word(PPCContext* ctx, float w) {
    const float split = G(kWidthSplit);
    if (w < split) return static_cast<uint32_t>(ppc_fctiwz(w));
    return static_cast<uint32_t>(ppc_fctiwz(w - split)) + 0x80000000u;
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_RenderShadows(r3 MercContext, r4 first volume pod, r5 pod count, r6
// camera matrix): r3 = the two passes' counts.
uint64_t FN_MS_RenderShadows__2d494(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], first = ctx->r[4], n = ctx->r[5], cam = ctx->r[6];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const float w = rd_f32(ctx, m + merc::kWidth);
        const float h = rd_f32(ctx, kMsGlobals + ms::kMainHeight) * rd_f32(ctx, kMsGlobals + ms::kWorldHeightScale);
        const uint32_t c = frame + 8, q = frame + 20;
        uint32_t chosen = 0;
        float best = 0;
        uint32_t pod = first;
        for (uint32_t i = 0; i < n; ++i, pod = rd32(ctx, pod + kPodNext)) {
            const uint32_t box = rd32(ctx, pod + kPodGeometry);
            for (uint32_t k = 0; k < 3; ++k)
                wr_f32(ctx, c + 4 * k,
                       ppc_fma_single(G(kRefFactor), rd_f32(ctx, box + kBoxExtent + 4 * k), rd_f32(ctx, box + 4 * k)));
            routine(ctx, kPointTransform, 0x2d53cu, {q, c, m + merc::kWorldToProj});
            if (G(kLeastDepth) > rd_f32(ctx, q + 8)) continue;
            const float a = rd_f32(ctx, cam + kMatrixY) - rd_f32(ctx, c + 4);
            const float b = rd_f32(ctx, cam + kMatrixX) - rd_f32(ctx, c + 0);
            const float e = rd_f32(ctx, cam + kMatrixZ) - rd_f32(ctx, c + 8);
            float d2 = ppc_fma_single(b, b, a * a);
            d2 = ppc_fma_single(e, e, d2);
            if (chosen == 0 || best > d2) {
                chosen = pod;
                best = d2;
            }
        }
        if (chosen != 0) {
            kernel(ctx, kMemMove, 0x2d5e0u, {kShadowPassPod, chosen, kPodSize});
            wr32(ctx, kShadowPassPod + kPodSetup, kSetupShadowVolume);
            wr32(ctx, kShadowPassPod + kPodFlags, kCullFlag);
            wr32(ctx, kShadowPassPod + kPodLights, kPassLights);
            wr32(ctx, kShadowPassPod + kPodNext, 0);
            kernel(ctx, kMemMove, 0x2d614u, {kDarkenPassPod, kShadowPassPod, kPodSize});
            wr32(ctx, kDarkenPassPod + kPodSetup, kSetupDarkenVolume);
            wr32(ctx, kDarkenPassPod + kPodFlags, 0);
            wr32(ctx, kDarkenPassPod + kPodNext, 0);
            wr32(ctx, kShadowPassCount, routine(ctx, game::merc::kMDraw, 0x2d644u, {kShadowPassPod, m}));
            const uint32_t darken = routine(ctx, game::merc::kMDraw, 0x2d654u, {kDarkenPassPod, m});
            wr32(ctx, kDarkenPassCount, darken);
            if (rd32(ctx, kShadowPassCount) != 0 && darken == 0 && G(kQuadDistance) > best &&
                (routine(ctx, settings::kUiGetTrack, 0x2d688u, {}) != kHeightTrack ||
                 !(rd_f32(ctx, cam + kMatrixY) > G(kTrack3Height)))) {
                const uint32_t gs = gstate(ctx);
                const float edge = G(kQuadEdge), z = G(kQuadW);
                routine(ctx, kGsReserve, kSiteQuadReserve, {gs, kQuadWords});
                append(ctx, gs, 0x200c0003u);
                const float corners[4][2] = {{edge, edge}, {w, edge}, {edge, h}, {w, h}};
                for (const auto& v : corners)
                    append(ctx, gs, {bits_from_f32(v[0]), bits_from_f32(v[1]), bits_from_f32(z)});
                wr32(ctx, kDarkenPassCount, rd32(ctx, kDarkenPassCount) + 2);
            }
        }
        return rd32(ctx, kShadowPassCount) + rd32(ctx, kDarkenPassCount);
    });
    return 0;
}

// M_SetupShadowVolume(r3 MercContext): everything so far is sent, the Z
// buffer becomes the destination and the shadow pass's 16 words follow.
uint64_t FN_M_SetupShadowVolume__2ce84(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, kFrame);
    const uint32_t gs = pre_lit_family(ctx, m);
    wr32(ctx, kSavedDestBuffer, routine(ctx, gs::kGsGetDestBuffer, 0x2cebcu, {gs}));
    send_so_far(ctx, m, gs, 0x2ced4u);
    const uint32_t z = routine(ctx, kGsGetZBuffer, 0x2cee0u, {gs});
    routine(ctx, gs::kGsSetDestBuffer, 0x2ceecu, {gs, z});
    take_list(ctx, m, gs, 52, 0x2cf2cu);
    put(ctx, m, {0x10000014u, 0x20u, 0x10007c08u, 0x2000u, 0x10006410u, 0u, 0x1000980cu, 4u, 0x10009808u, 0x60u,
                 0x10009008u, 0x200u, 0x10008040u, 1u, 0x10009808u, 0x10u});
    frame_leave(ctx, kFrame);
    return 0;
}

// M_SetupDarkenVolume(r3 MercContext): the shadow pass is sent, the frame
// buffer is the destination again and the darken pass's 28 words follow.
uint64_t FN_M_SetupDarkenVolume__2d0cc(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, kFrame);
    const uint32_t gs = pre_lit_family(ctx, m);
    send_so_far(ctx, m, gs, 0x2d0fcu);
    const uint32_t saved = rd32(ctx, kSavedDestBuffer);
    routine(ctx, gs::kGsSetDestBuffer, 0x2d10cu, {gs, saved});
    const uint32_t bitmap = kernel(ctx, kLookupItem, 0x2d114u, {saved});
    wr32(ctx, m + merc::kSourceBase, rd32(ctx, bitmap + gs::bitmap::kBuffer));
    take_list(ctx, m, gs, 108, 0x2d160u);
    const uint32_t source = merc::fb_source_format(ctx, m);
    put(ctx, m, {0x10000014u, 0x20u, 0x10007c08u, 0x2000u, 0x10006410u, 0u, 0x1000980cu, 4u, 0x10009808u, 0x60u,
                 0x10008040u, 1u, 0x10038030u, source, rd32(ctx, m + merc::kSourceBase),
                 width_word(ctx, rd_f32(ctx, m + merc::kWidth)), 0u, 0x10078054u, 0xffffffffu, 0x60u, 0u, 0u, 0x20u,
                 0x808080u, 0x808080u, 0u, 0x10009008u, 0x60u});
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_RenderShadows__2d494),
    GAME_ROW(FN_M_SetupShadowVolume__2ce84),
    GAME_ROW(FN_M_SetupDarkenVolume__2d0cc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
