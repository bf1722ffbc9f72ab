// The menu screens: the main menu, the race set-up, the options and the
// pause overlay of a race, each drawn once per frame into the game's
// current command list. A screen is a background, the blend source set to
// the frame being drawn, then the art's elements in a fixed order (labels
// and frames, the cursor's element, one element per item showing its
// value), later ones on top. drawuisprite places and draws one element,
// moved along its slide direction while a screen slides in.
#include "game/frontend/ui_art.h"
#include "game/gstate/gstate.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 48;

using settings::kAutoBrakes, settings::kCarBank, settings::kCpad, settings::kFog, settings::kLaps, settings::kMode,
    settings::kOpponents, settings::kTrack;
constexpr uint32_t kOptionCount = settings::kOptionsSize;

// Destination-blend attribute that holds the address of the frame buffer
// the pause panels blend with.
constexpr uint32_t kAttrBlendSource = 48;

// The cursor element of a menu: the element of word first + stride x c for
// c = 0 .. last (c compared unsigned after sign extension), else 0.
uint32_t cursor_element(PPCContext* ctx, int8_t c, uint32_t last, uint32_t first, uint32_t stride) {
    const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(c));
    return u > last ? 0u : rd32(ctx, first + stride * u);
}

// Sprite index from a value byte: a signed 8-bit number.
int32_t value_index(PPCContext* ctx, uint32_t values, uint32_t i) {
    return static_cast<int8_t>(rd8(ctx, values + i));
}

void draw_word(PPCContext* ctx, uint32_t word, int32_t index, float s, uint32_t site) {
    draw_element(ctx, rd32(ctx, word), index, s, site);
}

// Background, then the frame being drawn as the blend source.
void begin_screen(PPCContext* ctx, uint32_t record, uint32_t site) {
    game::routine(ctx, kDrawBackground, site, {record});
    game::routine(ctx, kSetSrcToCurrentDest, site + 8, {gstate(ctx)});
}

// Sets the constant level of an element's first sprite.
void set_level(PPCContext* ctx, uint32_t elem, uint32_t level) {
    if (elem != 0) wr32(ctx, rd32(ctx, elem + element::kSprites) + kSpriteConstantLevel, level);
}

// Pause element k: g_pause_art + 20 k, or 0 while the race has set no art.
uint32_t pause_element(PPCContext* ctx, uint32_t k) {
    const uint32_t base = rd32(ctx, kPauseArt);
    return base == 0 ? 0u : base + element::kRecord * k;
}

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;
namespace menu = tessel::game::menu;
namespace settings = tessel::game::settings;

extern "C" {

// drawuisprite(r3 = element, r4 = sprite index, f1 = slide factor): places
// sprite index of the element at its position, moved along its slide
// direction by distance x factor unless the factor is the no-slide
// constant, and draws it; r3 as TwoD_DrawSprites leaves it. The element is
// never written; element 0 (art that did not load) draws nothing.
uint64_t FN_drawuisprite__37db8(PPCContext* ctx) {
    const uint32_t elem = ctx->r[3];
    const uint32_t index = ctx->r[4];
    const float s = ctx->f[1];
    if (elem == 0) return 0;
    frame_enter(ctx, kFrame);
    int32_t x = static_cast<int32_t>(rd32(ctx, elem + element::kX));
    int32_t y = static_cast<int32_t>(rd32(ctx, elem + element::kY));
    if (!(s == G(kNoSlide))) {
        const int32_t d = static_cast<int32_t>(rd32(ctx, elem + element::kDistance));
        switch (rd8(ctx, elem + element::kDirection)) {
            case 1: {
                const float fy = guest_itof(ctx, y, 0x37e0cu);
                y = ppc_fctiwz(ppc_fnms_single(guest_itof(ctx, d, 0x37e18u), s, fy));
                break;
            }
            case 2: {
                const float fx = guest_itof(ctx, x, 0x37e40u);
                x = ppc_fctiwz(ppc_fma_single(guest_itof(ctx, d, 0x37e4cu), s, fx));
                break;
            }
            case 3: {
                const float fy = guest_itof(ctx, y, 0x37e74u);
                y = ppc_fctiwz(ppc_fma_single(guest_itof(ctx, d, 0x37e80u), s, fy));
                break;
            }
            case 4: {
                const float fx = guest_itof(ctx, x, 0x37ea8u);
                x = ppc_fctiwz(ppc_fnms_single(guest_itof(ctx, d, 0x37eb4u), s, fx));
                break;
            }
            default:
                break;
        }
    }
    const float yf = guest_itof(ctx, y, 0x37ee0u);
    const float xf = guest_itof(ctx, x, 0x37eecu);
    const uint32_t sprite = rd32(ctx, elem + element::kSprites) + kSpriteRecord * index;
    ctx->r[3] = sprite;
    ctx->f[1] = xf;
    ctx->f[2] = yf;
    game::call(ctx, kPositionSprite, 0x37f04u);
    game::routine(ctx, kDrawSprites, 0x37f14u, {gstate(ctx), sprite});
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawMain(r3 = slide step).
uint64_t FN_UI_DrawMain__3811c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const float s = slide_factor(ctx, ctx->r[3], 0x38140u);
    begin_screen(ctx, rd32(ctx, 0x18a8d8u), 0x38158u);
    for (uint32_t word : {0x18a90cu, 0x18a8fcu, 0x18a8dcu, 0x18a908u, 0x18a904u}) draw_word(ctx, word, 0, s, 0x38180u);
    if (rd32(ctx, menu::kMainMenu + menu::kEnabledMask) & 0x40u) draw_word(ctx, 0x18a900u, 0, s, 0x381f0u);
    static constexpr uint32_t kCursorWords[] = {0x18a8f8u, 0x18a8e0u, 0x18a8ecu, 0x18a8e4u,
                                                0x18a8e8u, 0x18a8f4u, 0x18a8f0u};
    const int8_t c = static_cast<int8_t>(rd8(ctx, menu::kMainMenu + menu::kCurrent));
    const uint32_t u = static_cast<uint32_t>(int32_t{c});
    if (u < std::size(kCursorWords)) draw_word(ctx, kCursorWords[u], 0, s, 0x382c8u);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawConfigRace(r3 = slide step): one background per track; the laps
// and automatic-brakes labels dimmed while their items cannot be chosen.
uint64_t FN_UI_DrawConfigRace__382ec(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const float s = slide_factor(ctx, ctx->r[3], 0x38310u);
    const uint32_t r = rd32(ctx, menu::kRaceMenu + menu::kValues);
    const uint32_t m = rd32(ctx, menu::kRaceMenu + menu::kEnabledMask);
    const int8_t c = static_cast<int8_t>(rd8(ctx, menu::kRaceMenu + menu::kCurrent));
    begin_screen(ctx, background_at(ctx, 0x18a96cu, rd8(ctx, r + kTrack)), 0x38340u);
    for (uint32_t word : {0x18a910u, 0x18a914u, 0x18a918u, 0x18a920u, 0x18a924u}) draw_word(ctx, word, 0, s, 0x38370u);
    set_level(ctx, rd32(ctx, 0x18a928u), (m & 0x20u) ? 255u : 128u);
    set_level(ctx, rd32(ctx, 0x18a92cu), (m & 0x02u) ? 255u : 128u);
    draw_word(ctx, 0x18a92cu, 0, s, 0x38414u);
    draw_word(ctx, 0x18a928u, 0, s, 0x38428u);
    draw_element(ctx, cursor_element(ctx, c, 6, 0x18a930u, 8), 0, s, 0x38464u);
    draw_word(ctx, 0x18a934u, value_index(ctx, r, kTrack), s, 0x38488u);
    draw_word(ctx, 0x18a944u, value_index(ctx, r, kOpponents), s, 0x384a8u);
    draw_word(ctx, 0x18a94cu, value_index(ctx, r, kFog), s, 0x384c8u);
    draw_word(ctx, 0x18a954u, value_index(ctx, r, kMode), s, 0x384e8u);
    if (m & 0x20u) draw_word(ctx, 0x18a95cu, value_index(ctx, r, kAutoBrakes), s, 0x38514u);
    draw_word(ctx, 0x18a93cu, (m & 0x02u) ? value_index(ctx, r, kLaps) : 0, s, 0x38548u);
    draw_word(ctx, 0x18a964u, value_index(ctx, r, kCarBank), s, 0x38568u);
    int32_t help = 0;
    if (c == 0)
        help = 1;
    else if (c == 6 && rd8(ctx, r + kCarBank) == 1)
        help = 2;
    draw_word(ctx, 0x18a91cu, help, s, 0x385c0u);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawOptions(r3 = slide step): on the pad-layout item the background
// pictures the chosen layout.
uint64_t FN_UI_DrawOptions__386ac(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const float s = slide_factor(ctx, ctx->r[3], 0x386d0u);
    const uint32_t o = rd32(ctx, menu::kOptionsMenu + menu::kValues);
    const int8_t c = static_cast<int8_t>(rd8(ctx, menu::kOptionsMenu + menu::kCurrent));
    const uint32_t picture = c == static_cast<int8_t>(kCpad) ? 1u + rd8(ctx, o + kCpad) : 0u;
    begin_screen(ctx, background_at(ctx, 0x18a970u, picture), 0x38710u);
    for (uint32_t word : {0x18a978u, 0x18a974u, 0x18a97cu, 0x18a980u, 0x18a984u, 0x18a988u})
        draw_word(ctx, word, 0, s, 0x38740u);
    draw_element(ctx, cursor_element(ctx, c, kOptionCount - 1, 0x18a98cu, 8), 0, s, 0x387fcu);
    for (uint32_t i = 0; i < kOptionCount; ++i) draw_word(ctx, 0x18a990u + 8 * i, value_index(ctx, o, i), s, 0x38830u);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawPause(r3 = pause menu): r3 = 0. The three panels blend with the
// frame being drawn (attribute 48 of their blend lists := its pixel
// buffer), then the cursor's element; the skidpad's menu has a fourth item.
uint64_t FN_UI_DrawPause__37f3c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const int8_t c = static_cast<int8_t>(rd8(ctx, ctx->r[3] + menu::kCurrent));
    const uint32_t gs = gstate(ctx);
    const uint32_t dest = game::routine(ctx, game::gs::kGsGetDestBuffer, 0x37f6cu, {gs});
    const uint32_t rec = game::kernel(ctx, kLookupItem, 0x37f74u, {dest});
    const uint32_t buffer = rd32(ctx, rec + game::gs::bitmap::kBuffer);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t elem = pause_element(ctx, k);
        if (elem == 0) continue;
        game::routine(ctx, kSetDblAttribute, 0x37f9cu,
                      {rd32(ctx, elem + element::kSprites) + kSpriteDbl, kAttrBlendSource, buffer});
    }
    for (uint32_t k = 0; k < 3; ++k) draw_element(ctx, pause_element(ctx, k), 0, G(kNoSlide), 0x37fd0u);
    const int32_t track = static_cast<int32_t>(game::routine(ctx, settings::kUiGetTrack, 0x37ffcu, {}));
    int32_t k = -1;
    if (c >= 0 && c <= 1)
        k = 3 + c;
    else if (c == 2)
        k = track == 4 ? 5 : 6;
    else if (c == 3 && track == 4)
        k = 6;
    if (k >= 0) draw_element(ctx, pause_element(ctx, static_cast<uint32_t>(k)), 0, G(kNoSlide), 0x380ecu);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_drawuisprite__37db8),     GAME_ROW(FN_UI_DrawMain__3811c), GAME_ROW(FN_UI_DrawConfigRace__382ec),
    GAME_ROW(FN_UI_DrawOptions__386ac),   GAME_ROW(FN_UI_DrawPause__37f3c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
