// Headlights: on night tracks each car carries a copy of the race art's
// headlight pod in place of a shadow, on the car body's matrix and at the
// head of the volume pod list. Its material set-up, the lighten volume,
// sends what was drawn so far and programs the destination blender so the
// headlight geometry, drawn untextured by the pre-lit routines, brightens
// the frame beneath it.
#include <cstdio>

#include "game/camera/camera_fx.h"
#include "game/camera/effects.h"
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"
#include "game/gstate/gstate.h"
#include "game/scene/scene.h"
#include "runtime/ppc_convert.h"

namespace tessel::game::camera_fx {
namespace {

using scene::kMemMove;
using scene::kMsMyAlloc;

constexpr uint32_t kFrame = 32;
constexpr uint32_t kHeadlightGroupWord = scene::kMsGlobals + scene::ms::kShadowGroup;  // 0x187598
using effects::kGroupFirstPod;
constexpr uint32_t kHeadlightLights = 0x17c128u;
constexpr uint32_t kUnsignedSplit = 0x11d2e0u;
constexpr uint32_t kVolumeBytes = 108;  // room the 30 words need, with the list's margin

bool g_told_pod = false;

}  // namespace
}  // namespace tessel::game::camera_fx

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera_fx;
using namespace tessel::game::merc;

extern "C" {

// headlights_newheadlight(r3 car body matrix, r4 unused): r3 = the car's
// headlight pod, now the head of the volume list; 0 (nothing linked) when
// memory ran out.
uint64_t FN_headlights_newheadlight__1d240(PPCContext* ctx) {
    const uint32_t matrix = ctx->r[3];
    frame_enter(ctx, kFrame);
    const uint32_t pod = routine(ctx, kMsMyAlloc, 0x1d260u, {kPodSize, 0});
    if (pod == 0) {
        if (!g_told_pod) {
            g_told_pod = true;
            std::fprintf(stderr, "[camera] out of memory for a headlight pod: that car has no headlights\n");
        }
    } else {
        const uint32_t templ = rd32(ctx, rd32(ctx, kHeadlightGroupWord) + kGroupFirstPod);
        kernel(ctx, kMemMove, 0x1d27cu, {pod, templ, kPodSize});
        wr32(ctx, pod + kPodNext, rd32(ctx, kVolumePodList));
        wr32(ctx, kVolumePodList, pod);
        wr32(ctx, pod + kPodMatrix, matrix);
        wr32(ctx, pod + kPodFlags, 0);
        wr32(ctx, pod + kPodLights, kHeadlightLights);
        wr32(ctx, pod + kPodSetup, kSetupLightenVolume);
    }
    frame_leave(ctx, kFrame);
    ctx->r[3] = pod;
    return 0;
}

// M_SetupLightenVolume(r3 MercContext): the pre-lit routines draw the pod;
// the list so far is sent and the next one programs the blender to add the
// headlight's colour to the frame.
uint64_t FN_M_SetupLightenVolume__1ce78(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, kFrame);
    wr32(ctx, m + kDrawRoutine, game::merc::kDrawPreLit);
    wr32(ctx, m + kLightReturn, game::merc::kLightReturnPreLit);
    const uint32_t gs = rd32(ctx, m + kGState);
    wr32(ctx, gs + 8, rd32(ctx, m + kListPtr));
    routine(ctx, gs::kGsSendLastList, 0x1cea8u, {gs});
    wr32(ctx, m + kListPtr, rd32(ctx, gs + 8));
    wr32(ctx, m + kListLimit, rd32(ctx, gs + 4) - 4 * rd32(ctx, m + kReserve));
    if (rd32(ctx, m + kListPtr) + kVolumeBytes > rd32(ctx, m + kListLimit))
        routine(ctx, kClistManager, 0x1cee8u, {m});

    const uint32_t source = merc::fb_source_format(ctx, m);
    const uint32_t words[30] = {0x10000014u, 0x20u,   0x10007c08u, 0x2000u, 0x10006410u, 0u,
                                0x1000980cu, 4u,      0x10009808u, 0x60u,   0x10008040u, 1u,
                                0x10038030u, source,  rd32(ctx, m + kSourceBase),
                                ppc_f32_to_u32(rd_f32(ctx, m + kWidth), G(kUnsignedSplit)), 0u,
                                0x10078054u, 0xffffffffu, 0x20u, 0xffffffu, 0xffffffu, 0x20u, 0xffffffu, 0xffffffu, 0u,
                                0x10006410u, 0x28019u, 0x10009008u, 0x60u};
    uint32_t at = rd32(ctx, m + kListPtr);
    for (uint32_t w : words) {
        wr32(ctx, at, w);
        at += 4;
    }
    wr32(ctx, m + kListPtr, at);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_headlights_newheadlight__1d240),
    GAME_ROW(FN_M_SetupLightenVolume__1ce78),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
