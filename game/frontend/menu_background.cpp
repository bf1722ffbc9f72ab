// The menu background: every front-end screen starts its frame with one
// full-screen picture, an MPEG still of the art image decoded into the one
// 576 x 432 background bitmap. Decoding takes the MPEG device and waits for
// it, so a still is decoded only when a screen asks for another one than
// the bitmap holds; every other frame just draws the bitmap again.
#include "game/display/display.h"
#include "game/frontend/ui_art.h"
#include "game/twod/twod.h"

namespace tessel::game::ui {
namespace {
constexpr uint32_t kFrame = 32;
}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;

extern "C" {

// UI_DrawBackground(r3 = background record or 0): r3 = 0. A stored key of
// 0 means nothing has been decoded since the key was cleared, so it never
// matches: the first call after a clear always decodes.
uint64_t FN_UI_DrawBackground__37870(PPCContext* ctx) {
    const uint32_t record = ctx->r[3];
    if (record == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    frame_enter(ctx, kFrame);
    const uint32_t gs = gstate(ctx);
    const uint32_t key = rd32(ctx, record + background::kKey);
    const uint32_t stored = rd32(ctx, kBackgroundKey);
    if (stored == 0 || key != stored) {
        game::routine(ctx, game::display::kMpsDraw, 0x378a8u,
                      {gs, rd32(ctx, kBackgroundBitmap), rd32(ctx, record + background::kData),
                       rd32(ctx, record + background::kLength)});
        wr32(ctx, kBackgroundKey, key);
    }
    ctx->f[1] = G(kNoSlide);
    ctx->f[2] = G(kNoSlide);
    game::routine(ctx, game::twod::kDrawBitmap, 0x378d8u, {gs, rd32(ctx, kBackgroundBitmap), 1});
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_DrawBackground__37870),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
