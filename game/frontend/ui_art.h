// The front end's art as the screens see it: the element record that places
// one sprite of an art image on the screen, the background record of an
// MPEG still, the guest words the art loader fills, the menu records and
// settings the screens read, and the guest addresses of their callees.
#pragma once

#include <cstdint>

#include "game/frontend/menu.h"
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/shell/game_record.h"
#include "game/twod/twod.h"

namespace tessel::game::ui {

// ---- UiElement: one placed picture of the art image (20 bytes) ----------------
namespace element {
constexpr uint32_t kSprites = 0;    // u32 first of the element's 144-byte sprites
constexpr uint32_t kDirection = 5;  // u8 slide direction: 1 up, 2 right, 3 down, 4 left
constexpr uint32_t kX = 8;          // s32 screen position
constexpr uint32_t kY = 12;
constexpr uint32_t kDistance = 16;  // s32 pixels covered at slide factor 1
constexpr uint32_t kRecord = 20;
static_assert(kDistance + 4 == kRecord);
}  // namespace element

// ---- UiBackground: an MPEG still of the art image (12 bytes) ------------------
namespace background {
constexpr uint32_t kData = 0;    // u32 the still's data
constexpr uint32_t kLength = 4;  // u32 its length in bytes
constexpr uint32_t kKey = 8;     // u32 identifies the still
constexpr uint32_t kRecord = 12;
static_assert(kKey + 4 == kRecord);
}  // namespace background

// TwoDSprite fields the screens touch (the 2D layer owns the record). The
// blend setters read the sprite's right and bottom texture edges as its
// width and height.
constexpr uint32_t kSpriteRecord = twod::sprite::kRecord;
constexpr uint32_t kSpriteDbl = twod::sprite::kDbl;
constexpr uint32_t kSpriteTxAttr = twod::sprite::kTxAttr;
constexpr uint32_t kSpriteCorners = twod::sprite::kCorners;
constexpr uint32_t kSpriteWidth = twod::sprite::kURight;
constexpr uint32_t kSpriteHeight = twod::sprite::kVBottom;
constexpr uint32_t kSpriteConstantLevel = twod::sprite::kConstantLevel;

// ---- front-end art words and images ----------------------------------------------
// g_menu_background_key (also called g_ui_background_still): the key of the
// still last decoded into the background bitmap; 0 = none.
constexpr uint32_t kBackgroundKey = 0x180ba4u;
// g_menu_background_bitmap (also called g_ui_background_bitmap): the
// 576 x 432 bitmap item stills are decoded into; negative = not made.
constexpr uint32_t kBackgroundBitmap = 0x1878ccu;
constexpr uint32_t kArtImage = 0x1878c8u;           // g_ui_art_image: MemImage, 0 = none
constexpr uint32_t kArtTargets = 0x180c18u;         // g_ui_art_targets: 105 words, then 0
constexpr uint32_t kConfigCarTargets = 0x180dc0u;   // g_ui_configcar_art_targets: 25, then 0
constexpr uint32_t kMsActiveWhileLoading = 0x180e28u;
constexpr uint32_t kPauseArt = 0x18a8d4u;           // g_pause_art: 7 UiElements

// ---- image constants --------------------------------------------------------------
constexpr uint32_t kNoSlide = 0x13abf8u;       // f32 K: no slide, and the background's x and y
constexpr uint32_t kSlideDivisor = 0x13ac50u;  // f32

// ---- callees ----------------------------------------------------------------------
constexpr uint32_t kDrawUiSprite = 0x137db8u;
constexpr uint32_t kDrawBackground = 0x137870u;
constexpr uint32_t kSetButtonAttr = 0x137054u;
constexpr uint32_t kLoadConfigCar3D = 0x137468u;
constexpr uint32_t kUnloadConfigCar3D = 0x137504u;
constexpr uint32_t kLoadConfigCar3DModel = 0x136c0cu;
constexpr uint32_t kMercInit = 0x137558u;
constexpr uint32_t kMercClose = 0x1375d0u;
constexpr uint32_t kShowMerc = 0x1375f8u;
constexpr uint32_t kRotateModelY = 0x137808u;
constexpr uint32_t kDrawConfigCarModel = 0x1389dcu;
constexpr uint32_t kGetTrack = settings::kUiGetTrack;
using twod::kDrawSprites;
using twod::kPositionSprite;
using libs::kSetDblAttribute, libs::kSetSrcToCurrentDest;
constexpr uint32_t kSetTxAttribute = 0x171ee0u;
using gs::kGsReserve;
constexpr uint32_t kMemImageAllocReadBuffer = 0x11f428u;
constexpr uint32_t kReadInMemImagePrealloc = 0x11f4c8u;
constexpr uint32_t kFreeReadMemImage = 0x11f8b0u;

// Kernel ordinals (folio 1).
using libs::kLookupItem, libs::kPrintf;

using game::record::gstate;

// The record at index i of an array of 12-byte backgrounds held by an art
// word; 0 (nothing to draw) while the word is 0, so an art image that did
// not load never sends a screen to a record in low memory.
inline uint32_t background_at(PPCContext* ctx, uint32_t array_word, uint32_t i) {
    const uint32_t array = rd32(ctx, array_word);
    return array == 0 ? 0u : array + background::kRecord * i;
}

// drawuisprite(element, index, factor) from call site site.
inline void draw_element(PPCContext* ctx, uint32_t elem, int32_t index, float factor, uint32_t site) {
    ctx->r[3] = elem;
    ctx->r[4] = static_cast<uint32_t>(index);
    ctx->f[1] = factor;
    call(ctx, kDrawUiSprite, site);
}

// A float kernel of the math library at addr: f1 in, f1 out.
inline float float_kernel(PPCContext* ctx, uint32_t addr, float a, uint32_t site) {
    ctx->f[1] = a;
    call(ctx, addr, site);
    return ctx->f[1];
}

// The slide factor of a screen: the unsigned step over the image's divisor.
inline float slide_factor(PPCContext* ctx, uint32_t step, uint32_t site) {
    return guest_utof(ctx, step, site) / G(kSlideDivisor);
}

}  // namespace tessel::game::ui
