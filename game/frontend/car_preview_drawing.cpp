// Drawing of the car preview: the part model turns about its vertical axis
// in a view of its own, drawn with the game's 3D pipeline into the current
// command list. UI_MercInit makes the front end's model-system record the
// active one and sets the shared draw context's view and light words for
// the menu; UI_ShowMerc draws one pod group with the preview camera,
// bracketed by the host's clip hooks.
#include "game/draw3d/merc.h"
#include "game/game_hooks.h"
#include "game/frontend/car_preview.h"
#include "game/libs/libs.h"
#include "game/scene/scene.h"
#include "game/shell/game_record.h"
#include "game/twod/twod.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 32;
constexpr uint32_t kListWord = 8, kScratchWord = 12;  // UI_ShowMerc's stack words


// The engine set-up of a preview draw: register 0x14 := 0x20, user control
// OR 0x600, discard control cleared to 4, Z control := 7, register 0x4000 := 0.
constexpr uint32_t kShowMercWords[] = {
    0x10000014u, 0x20u, 0x10009008u, 0x600u, 0x1000980cu, 15u,
    0x1000900cu, 4u,    0x10008040u, 7u,     0x10004000u, 0u,
};

// The game record's current frame-buffer index and bitmap records.
constexpr uint32_t kRecordFrameIndex = 76, kRecordFrameBitmaps = 56;

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;
using tessel::game::routine;

extern "C" {

// UI_MercInit(): the front end's model-system record becomes the active
// one, and the shared draw context gets the menu's view and light words.
uint64_t FN_UI_MercInit__37558(PPCContext* ctx) {
    wr32(ctx, game::scene::kCurrentLists, kPreviewMsGlobals);
    wr32(ctx, kPreviewMsGlobals + kMsList, 0);
    const uint32_t mc = rd32(ctx, kMercWord);
    wr32(ctx, kPreviewMsGlobals + kMsMerc, mc);
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, mc + game::merc::kNear + 4 * i, rd32(ctx, kMercViewVolume + 4 * i));
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, mc + game::scene::kMaterialLights + 4 * i, rd32(ctx, kMercLight));
    wr32(ctx, mc + game::scene::kMaterialLit, rd32(ctx, kMercLitLevel));
    return 0;
}

// UI_MercClose(): hands the record to the model system's list release.
uint64_t FN_UI_MercClose__375d0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    routine(ctx, game::scene::kMsMyFreeList, 0x375e0u, {kPreviewMsGlobals});
    frame_leave(ctx, kFrame);
    return 0;
}

// RotateModelY(r3 = 3x3 matrix, f1 = angle in radians): the four terms of
// a turn about y; the other five elements stay.
uint64_t FN_RotateModelY__37808(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t m = ctx->r[3];
    const float a = ctx->f[1];
    const float c = float_kernel(ctx, game::libs::kCos, a, 0x37824u);
    const float s = float_kernel(ctx, game::libs::kSin, a, 0x37830u);
    wr_f32(ctx, m + 0, c);
    wr_f32(ctx, m + 8, s);
    wr32(ctx, m + 24, bits_from_f32(s) ^ 0x80000000u);
    wr_f32(ctx, m + 32, c);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_ShowMerc(r3 = GState, r4 = pod group): the group's first level with
// the preview camera; sorted and drawn only when it links any pods.
uint64_t FN_UI_ShowMerc__375f8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t gs = ctx->r[3], group = ctx->r[4];
    const uint32_t mc = rd32(ctx, kPreviewMsGlobals + kMsMerc);
    wr32(ctx, sp + kListWord, 0);
    const uint32_t saved = g_game_hooks.menu_preview_clip_begin(ctx, mc);
    routine(ctx, game::merc::kMSetCamera, 0x37630u, {mc, kPreviewCamera, kPreviewProjection});
    game::twod::reserve(ctx, gs, std::size(kShowMercWords), 0x37640u);
    for (uint32_t w : kShowMercWords) game::append(ctx, gs, w);
    const uint32_t rec = game::record::game_record(ctx);
    const uint32_t frame = rd32(ctx, rec + kRecordFrameBitmaps + 4 * rd32(ctx, rec + kRecordFrameIndex));
    wr32(ctx, mc + game::merc::kSourceBase, rd32(ctx, frame + game::gs::bitmap::kBuffer));
    wr32(ctx, mc + game::merc::kHeight, rd32(ctx, kMercViewHeight));
    const uint32_t n = routine(ctx, game::scene::kMsAddGroup, 0x37734u, {group, 0, sp + kListWord});
    const uint32_t list = rd32(ctx, sp + kListWord);
    if (list != 0) {
        const uint32_t sorted = routine(ctx, game::merc::kMSort, 0x37754u, {n, list, sp + kScratchWord});
        routine(ctx, game::merc::kMDraw, 0x37760u, {sorted, mc});
    }
    g_game_hooks.menu_preview_clip_end(ctx, mc, saved);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_MercInit__37558),
    GAME_ROW(FN_UI_MercClose__375d0),
    GAME_ROW(FN_RotateModelY__37808),
    GAME_ROW(FN_UI_ShowMerc__375f8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
