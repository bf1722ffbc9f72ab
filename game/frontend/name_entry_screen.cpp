// The high-score name entry screen, drawn once per frame after the game
// shell's keyboard step: the screen's elements, the track's table with the
// new entries in a colour that cycles through a triangle of 21 levels (the
// new name rows show the name being typed), the race result block, and the
// selected key of the on-screen keyboard re-drawn from its own texture with
// a tint. Besides drawing it changes only its colour counter, the two
// fonts' blend attributes and the 2D texture key.
#include "game/frontend/results_screens.h"
#include "game/twod/twod.h"

namespace tessel::game {
namespace {

using namespace results;

constexpr uint32_t kBlinkCounter = 0x180ba0u;
constexpr uint32_t kLevelFactorA = 0x13ac90u, kLevelFactorB = 0x13ac94u;
constexpr uint32_t kKeyX = 0x13ac98u;
constexpr uint32_t kLevels = 21;

// NameEntryBoard fields only the screen reads: the key textures behind the
// board, and in a key record the texture index and the key's rectangle.
constexpr uint32_t kBoardTextures = 1008;
constexpr uint32_t kKeyTexture = 2, kKeyX0 = 4, kKeyY0 = 8, kKeyX1 = 12, kKeyY1 = 16;
constexpr uint32_t kTextureSize = 20, kTexX = 0, kTexY = 4, kTexWidth = 8, kTexHeight = 12, kTexData = 16;

// The blend-attribute snippet of a font's base sprite.
constexpr uint32_t kFontBlend = 80;
// The colour register of the destination blender.
constexpr uint32_t kColourRegister = 0x10008054u;
constexpr uint32_t kKeyBlockWords = 70;

struct Colours {
    uint32_t highlight;  // H: attribute 23 of a highlighted field
    uint32_t word;       // D: the colour word of a highlighted name row
};

// Advances the counter past every value of 20 mod 21 and turns it into the
// two colours of this frame.
Colours next_colours(PPCContext* ctx) {
    uint32_t c = rd32(ctx, kBlinkCounter) + 1;
    wr32(ctx, kBlinkCounter, c);
    if (c % kLevels == 20) wr32(ctx, kBlinkCounter, c + 1);
    c = rd32(ctx, kBlinkCounter);
    const uint32_t m = c % kLevels, q = c / kLevels;
    const int32_t level = static_cast<int32_t>((q & 1) == 0 ? m : 20 - m);
    const float fl = guest_itof(ctx, level, 0x39ad8u);
    const uint32_t a = static_cast<uint32_t>(ppc_fctiwz(fl * G(kLevelFactorA))) + 25;
    const uint32_t b = static_cast<uint32_t>(ppc_fctiwz(fl * G(kLevelFactorB))) + 117;
    return {(a << 16) + (b << 8), ((a & 0xffu) << 16) | ((b & 0xffu) << 8)};
}

void set_attribute(PPCContext* ctx, uint32_t font, uint32_t attribute, uint32_t value, uint32_t site) {
    routine(ctx, kSetDblAttribute, site, {font + kFontBlend, attribute, value});
}

// The attributes a field is drawn with: the text blend set-up and six
// highlight attributes for a new entry, else attribute 0 := 31 alone; the
// next sprite draw then loads its texture again.
void field_attributes(PPCContext* ctx, uint32_t font, bool highlight, uint32_t colour, uint32_t site) {
    if (highlight) {
        routine(ctx, kTextDestBlendInit, site, {gstate(ctx)});
        const uint32_t attrs[6][2] = {{0, 95}, {9, 1}, {23, colour}, {24, 1}, {31, 1}, {36, 2}};
        for (const auto& a : attrs) set_attribute(ctx, font, a[0], a[1], site += 0x10);
    } else {
        set_attribute(ctx, font, 0, 31, site + 0x70);
    }
    wr32(ctx, twod::kTextureKey, 0xffffffffu);
}

bool is_new_row(PPCContext* ctx, uint32_t rank_word, uint32_t i) {
    return static_cast<int32_t>(i + 1) == static_cast<int32_t>(rd32(ctx, rank_word));
}

// A column of names: a new row shows the name being typed, after the
// destination blender's colour word; the others their stored name.
void draw_names(PPCContext* ctx, uint32_t track, uint32_t list, uint32_t rank_word, uint32_t x_constant,
                Colours colours, uint32_t site) {
    const uint32_t font = rd32(ctx, kArtNameFont);
    for (uint32_t i = 0; i < hs::kEntries; ++i) {
        const float y = row_y(ctx, i, site);
        uint32_t name = hs::entry(track, list, i) + hs::kEntryName;
        if (is_new_row(ctx, rank_word, i)) {
            field_attributes(ctx, font, true, colours.highlight, site + 0x10);
            const uint32_t gs = gstate(ctx);
            twod::reserve(ctx, gs, 2, site + 0x90);
            append(ctx, gs, kColourRegister);
            append(ctx, gs, colours.word);
            name = rd32(ctx, hs::kBoardPointer) + hs::kBoardName;
        } else {
            field_attributes(ctx, font, false, 0, site + 0x10);
        }
        draw_name(ctx, name, x_constant, y, site + 0xb0);
    }
}

// The selected key drawn again from its texture, tinted: 65 words in a
// reservation of 70 (the source-register set-up appends 10 of them).
void draw_key_highlight(PPCContext* ctx, uint32_t board, uint32_t site) {
    const uint32_t cell = board + hs::kKeySize * rd32(ctx, board + hs::kBoardKey);
    const uint32_t tex = board + kBoardTextures + kTextureSize * rd8(ctx, cell + kKeyTexture);
    const uint32_t gs = gstate(ctx);
    twod::reserve(ctx, gs, kKeyBlockWords, site);
    append(ctx, gs, 0x10000014u);
    append(ctx, gs, 0x20u);
    routine(ctx, kSetSrcToCurrentDest, site + 0x20, {gs});
    const uint32_t w = rd32(ctx, tex + kTexWidth), h = rd32(ctx, tex + kTexHeight);
    const uint32_t words[] = {
        0x10008008u, 0x6fu,       0x1000800cu, 1,           0x10008070u, 0x10u,
        0x10006408u, 0x2000u,     0x10008058u, 0x40u,       0x10008064u, 2,
        0x10005000u, 4,           0x1000643cu, 0x1a70u,     0x10006430u, 0x03ff03ffu,
        0x1000640cu, 0x4900u,     kColourRegister, 0x00ffd903u, 0x10006414u, 0,
        0x10006404u, 0x100u,      0x10006424u, rd32(ctx, tex + kTexData),
        0x10006428u, (w * h) & 0x00ffffffu,
        0x10000014u, 1,
        0x1000642cu, (((w - 1) << 16) & 0x03ff0000u) | ((h - 1) & 0x3ffu),
    };
    for (uint32_t word : words) append(ctx, gs, word);

    const auto F = [&](uint32_t ea, uint32_t s) { return guest_itof(ctx, static_cast<int32_t>(rd32(ctx, ea)), s); };
    const float x0 = F(cell + kKeyX0, site + 0x40), y0 = F(cell + kKeyY0, site + 0x48);
    const float x1 = F(cell + kKeyX1, site + 0x50), y1 = F(cell + kKeyY1, site + 0x58);
    const float tx = F(tex + kTexX, site + 0x60), ty = F(tex + kTexY, site + 0x68);
    const float sx0 = G(kKeyX) + (x0 + tx), sx1 = G(kKeyX) + (x1 + tx);
    const float sy0 = G(kLostAverageY) + (ty + y0), sy1 = G(kLostAverageY) + (y1 + ty);
    const float vertices[16] = {sx0, sy0, x0, y0, sx1, sy0, x1, y0, sx0, sy1, x0, y1, sx1, sy1, x1, y1};
    append(ctx, gs, gs::kTexRectHeader);
    for (float v : vertices) append(ctx, gs, bits_from_f32(v));
    append(ctx, gs, 0x10000014u);
    append(ctx, gs, 0x20u);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::results;

extern "C" {

// UI_DrawHighScores_nameEntry(step): one frame of the name entry screen.
// A board address of 0 (no art loaded) draws no key highlight.
uint64_t FN_UI_DrawHighScores_nameEntry__3998c(PPCContext* ctx) {
    frame_enter(ctx, kScreenFrame);
    const uint32_t step = ctx->r[3];
    const float f = slide_factor(ctx, step, 0x399b0u);
    const uint32_t t = routine(ctx, kGetTrack, 0x399c4u, {});
    draw_screen_art(ctx, t, f,
                    {kArt44, kArt48, kArt4c, kArt50, kArt54, kArt58, kArtTrack, kArt60, kArtKey1, kArtKey2, kArtKey3},
                    0x399d8u);

    const Colours colours = next_colours(ctx);

    if (step == 0) {
        for (uint32_t i = 0; i < hs::kEntries; ++i) {
            const float y = row_y(ctx, i, 0x39b40u);
            const uint32_t font = rd32(ctx, kArtNumberFont);
            field_attributes(ctx, font, is_new_row(ctx, hs::kResultTimeRank, i), colours.highlight, 0x39b50u);
            draw_time(ctx, kFmtPostRaceTime, hs::entry(t, 0, i), y, 0x39bd0u);
            field_attributes(ctx, font, is_new_row(ctx, hs::kResultSpeedRank, i), colours.highlight, 0x39c30u);
            draw_speed(ctx, hs::entry(t, hs::kSpeedList, i), y, 0x39cb0u);
        }
    }
    if (f == G(kNoSlide)) {
        draw_names(ctx, t, 0, hs::kResultTimeRank, kXTimeName, colours, 0x39d00u);
        draw_names(ctx, t, hs::kSpeedList, hs::kResultSpeedRank, kXSpeedName, colours, 0x39e00u);
    }
    draw_result_block(ctx, 0x39f00u);
    const uint32_t board = rd32(ctx, hs::kBoardPointer);
    if (board != 0) draw_key_highlight(ctx, board, 0x3a000u);
    frame_leave(ctx, kScreenFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_DrawHighScores_nameEntry__3998c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
