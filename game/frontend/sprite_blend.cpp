// Blend attributes of 2D sprites: setButtonAttr gives a sprite its texture
// attributes, the basic destination-blend attributes and corner points
// spanning its own width and height; setSsbBlendAttr goes on to make the
// destination blender mix the sprite with the frame buffer being drawn.
// Both write the sprite's attribute snippets through the command-list
// attribute setters, one attribute at a time in a fixed order.
#include "game/frontend/ui_art.h"
#include "game/gstate/gstate.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 48;

// The extra destination-blend bits of the flag argument.
constexpr uint32_t kBlendBase = 0x600;

void set_attr(PPCContext* ctx, uint32_t setter, uint32_t snippet, uint32_t n, uint32_t v, uint32_t site) {
    game::routine(ctx, setter, site, {snippet, n, v});
}
void dbl(PPCContext* ctx, uint32_t sprite, uint32_t n, uint32_t v, uint32_t site) {
    set_attr(ctx, kSetDblAttribute, sprite + kSpriteDbl, n, v, site);
}

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;

extern "C" {

// setButtonAttr(r3 = sprite, r4 = blend attribute 9, r5 = blend mode,
// r6 = flag adding 0x600 to blend attribute 0).
uint64_t FN_setButtonAttr__37054(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sprite = ctx->r[3], attr9 = ctx->r[4], mode = ctx->r[5];
    const uint32_t base = ctx->r[6] != 0 ? kBlendBase : 0u;
    for (uint32_t n : {15u, 16u, 3u}) set_attr(ctx, kSetTxAttribute, sprite + kSpriteTxAttr, n, 1, 0x37090u);
    dbl(ctx, sprite, 9, attr9, 0x370d0u);
    if (mode == 0) {
        dbl(ctx, sprite, 0, base | 0x0fu, 0x370ecu);
    } else {
        dbl(ctx, sprite, 0, base | 0x6fu, 0x37100u);
        static constexpr uint32_t kModeAttrs[][2] = {{24, 0}, {25, 0}, {30, 0}, {31, 1}, {36, 0}};
        for (const auto& a : kModeAttrs) dbl(ctx, sprite, a[0], a[1], 0x37114u);
    }
    // Corners (K, K), (K, height), (width, K), (width, height).
    const uint32_t k = rd32(ctx, kNoSlide);
    const uint32_t w = rd32(ctx, sprite + kSpriteWidth), h = rd32(ctx, sprite + kSpriteHeight);
    const uint32_t corners[8] = {k, k, k, h, w, k, w, h};
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, sprite + kSpriteCorners + 4 * i, corners[i]);
    frame_leave(ctx, kFrame);
    return 0;
}

// setSsbBlendAttr(r3 = sprite, r4 = v): blends the sprite with the frame
// buffer being drawn; v goes to attributes 28 and 34.
uint64_t FN_setSsbBlendAttr__371a0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sprite = ctx->r[3], v = ctx->r[4];
    const uint32_t dest = game::routine(ctx, game::gs::kGsGetDestBuffer, 0x371c8u, {gstate(ctx)});
    const uint32_t bitmap = game::kernel(ctx, kLookupItem, 0x371d0u, {dest});
    game::routine(ctx, kSetButtonAttr, 0x371e4u, {sprite, 0, 0, 1});
    const uint32_t attrs[][2] = {
        {0, 0x6f},  {9, 0},           {14, 0},  {15, 320}, {16, 0},  {17, 240}, {19, 0}, {20, 0},
        {21, 0},    {22, 0},          {23, 0},  {24, 0},   {25, 16}, {26, 0},   {27, 0}, {28, v},
        {29, 0xffffff}, {30, 0},      {31, 17}, {32, 0},   {33, 0},  {34, v},   {35, 0xffffff},
        {36, 0},    {37, 0},          {38, 0},  {39, 0},   {40, 0},  {42, 0},   {43, 0}, {45, 0},
        {46, 0},    {47, rd32(ctx, bitmap + game::gs::bitmap::kType) == game::gs::bitmap::kType32 ? 1u : 0u},
        {49, rd32(ctx, bitmap + game::gs::bitmap::kWidth)}, {50, 0}, {51, 0},
    };
    for (const auto& a : attrs) dbl(ctx, sprite, a[0], a[1], 0x371f8u);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_setButtonAttr__37054),
    GAME_ROW(FN_setSsbBlendAttr__371a0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
