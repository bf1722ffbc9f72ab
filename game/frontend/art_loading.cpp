// The front end's art: one memory-image file whose sub-blocks (screen
// elements with their sprites, background arrays, fonts, the name-entry
// keyboard) are spread over fixed guest words by a destination table of the
// game image, the 576 x 432 bitmap background stills are decoded into, the
// configured car's model buffers and the front end's 3D view. A reduced
// form loads only the car set-up art for a race on the skidpad.
//
// An art image that does not load leaves no word pointing into memory a
// later load or a race may have reused: every destination word is cleared
// and the load answers -1. The car buffers and the 3D view are still set
// up, so the car set-up screens never read a freed zone.
#include "game/game.h"
#include "game/frontend/ui_art.h"
#include "game/gstate/gstate.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 32;

// Bitmap of the backgrounds: 576 x 432, type 1, one, no Z buffer.
constexpr uint32_t kBitmapWidth = 576, kBitmapHeight = 432;

// File names and diagnostic lines of the game image.
constexpr uint32_t kArtFile = 0x13b12cu, kConfigCarFile = 0x13b173u;
constexpr uint32_t kFmtBitmapItem = 0x13b143u, kFmtBitmapRecord = 0x13b154u, kFmtBitmapSize = 0x13b163u,
                   kFmtUnloaded = 0x13b198u;

// Bitmap record words printed by the car set-up load.
constexpr uint32_t kBitmapRecordWidth = 36, kBitmapRecordHeight = 40, kBitmapRecordBuffer = 76;

uint32_t alloc_background_bitmap(PPCContext* ctx, uint32_t site) {
    game::routine(ctx, gs::kGsAllocBitmaps, site, {kBackgroundBitmap, kBitmapWidth, kBitmapHeight, 1, 1, 0});
    return rd32(ctx, kBackgroundBitmap);
}

// Reads the image `file` into g_ui_art_image and hands its sub-blocks to the
// words the 0-ended table names, in table order; the extra block is freed
// at once. When the image does not load every named word is cleared.
// Returns whether it loaded.
bool spread_image(PPCContext* ctx, uint32_t file, uint32_t table, uint32_t site) {
    const uint32_t image = game::routine(ctx, game::shell::kReadInMemImage, site, {file});
    wr32(ctx, kArtImage, image);
    if (image == 0) {
        for (uint32_t e = table; rd32(ctx, e) != 0; e += 4) wr32(ctx, rd32(ctx, e), 0);
        return false;
    }
    for (uint32_t e = table; rd32(ctx, e) != 0; e += 4) {
        const uint32_t block = game::routine(ctx, game::shell::kNextMemImagePointer, site + 0x10u, {rd32(ctx, kArtImage)});
        wr32(ctx, rd32(ctx, e), block);
    }
    game::routine(ctx, game::shell::kFreeMemImageExtraBlock, site + 0x20u, {rd32(ctx, kArtImage)});
    return true;
}

void free_background_bitmap(PPCContext* ctx, uint32_t site) {
    game::routine(ctx, gs::kGsFreeBitmaps, site, {kBackgroundBitmap, 1});
}

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;
using tessel::game::routine;

extern "C" {

// UI_LoadArt(): r3 = 1; -1 when the background bitmap could not be made
// (then nothing more is done) or the art image did not load.
uint64_t FN_UI_LoadArt__3a918(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr32(ctx, kBackgroundKey, 0);
    wr32(ctx, game::scene::kCurrentLists, kMsActiveWhileLoading);
    uint32_t result = 0xffffffffu;
    if (!negative(alloc_background_bitmap(ctx, 0x3a954u))) {
        const bool loaded = spread_image(ctx, kArtFile, kArtTargets, 0x3a970u);
        // The car buffers come from zone 2; zone 1 stays current afterwards.
        routine(ctx, game::shell::kMemSetZone, 0x3a9ecu, {2});
        routine(ctx, kLoadConfigCar3D, 0x3a9f4u, {});
        routine(ctx, game::shell::kMemSetZone, 0x3a9fcu, {1});
        routine(ctx, kMercInit, 0x3aa04u, {});
        result = loaded ? 1u : 0xffffffffu;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_LoadArt_justconfigcar(): the car set-up art alone, on the race loader's
// task and in whatever zone it made current; r3 as UI_LoadArt's.
uint64_t FN_UI_LoadArt_justconfigcar__3aa28(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    uint32_t result = 0xffffffffu;
    const uint32_t item = alloc_background_bitmap(ctx, 0x3aa50u);
    if (!negative(item)) {
        game::kernel(ctx, kPrintf, 0x3aa74u, {kFmtBitmapItem, item});
        const uint32_t rec = game::kernel(ctx, kLookupItem, 0x3aa80u, {rd32(ctx, kBackgroundBitmap)});
        game::kernel(ctx, kPrintf, 0x3aa94u, {kFmtBitmapRecord, rec});
        game::kernel(ctx, kPrintf, 0x3aab4u,
                     {kFmtBitmapSize, rd32(ctx, rec + kBitmapRecordWidth), rd32(ctx, rec + kBitmapRecordHeight),
                      rd32(ctx, rec + kBitmapRecordBuffer)});
        const bool loaded = spread_image(ctx, kConfigCarFile, kConfigCarTargets, 0x3aac8u);
        routine(ctx, kLoadConfigCar3D, 0x3ab34u, {});
        routine(ctx, kMercInit, 0x3ab3cu, {});
        result = loaded ? 1u : 0xffffffffu;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_UnloadArt(): forgets the image (its memory goes with its zone) and
// deletes the background bitmap; r3 = GS_FreeBitmaps' result. The art words
// and the car buffers stay as they are.
uint64_t FN_UI_UnloadArt__3ab5c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr32(ctx, kArtImage, 0);
    free_background_bitmap(ctx, 0x3ab7cu);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_UnloadArt_justconfigcar(): releases what the car set-up load made.
uint64_t FN_UI_UnloadArt_justconfigcar__3ab94(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t image = rd32(ctx, kArtImage);
    if (image != 0) routine(ctx, kFreeReadMemImage, 0x3abacu, {image});
    wr32(ctx, kArtImage, 0);
    routine(ctx, kUnloadConfigCar3D, 0x3abbcu, {});
    free_background_bitmap(ctx, 0x3abccu);
    game::kernel(ctx, kPrintf, 0x3abd8u, {kFmtUnloaded});
    routine(ctx, kMercClose, 0x3abe0u, {});
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_LoadArt__3a918),
    GAME_ROW(FN_UI_LoadArt_justconfigcar__3aa28),
    GAME_ROW(FN_UI_UnloadArt__3ab5c),
    GAME_ROW(FN_UI_UnloadArt_justconfigcar__3ab94),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
