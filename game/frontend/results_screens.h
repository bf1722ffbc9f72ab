// The results screens of the front end (the high-score viewer, the
// after-race table, the name entry and the best-times screen): the guest
// words they read, their layout constants and format strings, and the text
// helpers they share. Every text is formatted by the kernel's sprintf into
// a buffer on the routine's guest stack and drawn from there.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "game/frontend/ui_art.h"
#include "game/game.h"
#include "game/shell/high_scores.h"
#include "game/twod/twod.h"
#include "game/libs/libs.h"

namespace tessel::game::results {

using ui::kDrawBackground;
using ui::kDrawUiSprite;
using ui::kGetTrack;
using ui::kNoSlide;
using ui::kSetDblAttribute;
using ui::kSetSrcToCurrentDest;
using ui::kSlideDivisor;

// ---- data read --------------------------------------------------------------------
// The high-score table, the race results words and the name-entry board
// are the game shell's (game/shell/high_scores.h).
constexpr uint32_t kViewTrack = 0x182ad8u;  // g_hiscore_view_track

// Art words of the high-score screens (each holds the address of its record).
constexpr uint32_t kArtKey1 = 0x18aa38u, kArtKey2 = 0x18aa3cu, kArtKey3 = 0x18aa40u;
constexpr uint32_t kArt44 = 0x18aa44u, kArt48 = 0x18aa48u, kArt4c = 0x18aa4cu, kArt50 = 0x18aa50u,
                   kArt54 = 0x18aa54u, kArt58 = 0x18aa58u, kArtTrack = 0x18aa5cu, kArt60 = 0x18aa60u,
                   kArtViewer = 0x18aa64u, kArtPostRace = 0x18aa68u;
constexpr uint32_t kArtBackgrounds = 0x18aa6cu;  // UiBackground array, 12 bytes per track
constexpr uint32_t kArtNameFont = 0x18aa70u;
constexpr uint32_t kArtNumberFont = 0x18aa74u;

// ---- layout constants (f32) and format strings ---------------------------------
constexpr uint32_t kXTime = 0x13ac70u, kXSpeed = 0x13ac74u, kXTimeName = 0x13ac78u, kXSpeedName = 0x13ac7cu;
constexpr uint32_t kXResult = 0x13ac80u, kYResultTime = 0x13ac84u, kYResultSpeed = 0x13ac88u,
                   kYResultPlace = 0x13ac8cu;
// f32 of two roles: the lost average's y on the best-times screen and the
// name-entry keys' y offset.
constexpr uint32_t kLostAverageY = 0x13ac44u;
constexpr int32_t kFirstRowY = 125, kRowStep = 30;

constexpr uint32_t kFmtViewerTime = 0x13b0eau, kFmtSpeed = 0x13b0f8u, kFmtName = 0x13b0fcu,
                   kFmtPostRaceTime = 0x13b0ffu, kFmtResultTime = 0x13b10du, kFmtBlank = 0x13b11au,
                   kFmtResultSpeed = 0x13b11cu, kFmtPlace1 = 0x13b11fu, kFmtPlace2 = 0x13b122u,
                   kFmtPlace3 = 0x13b125u, kFmtPlace = 0x13b128u;

// ---- callees ------------------------------------------------------------------------
constexpr uint32_t kTextDestBlendInit = 0x12ebd4u;
using twod::kDrawText;

// Kernel ordinals.
using libs::kSprintf;

// ---- shared steps ---------------------------------------------------------------------
// The frame every results routine keeps: GetMinSecHund's three results at
// +8, +12, +16 and the text buffer from +20.
constexpr uint32_t kMinutes = 8, kSeconds = 12, kHundredths = 16, kText = 20;
// The frame of the screens that draw those words and a 100-byte text buffer
// (the two high-score screens and the name entry).
constexpr uint32_t kScreenFrame = 128, kScreenText = 100;

// The GState, word +0 of the game record.
using game::record::gstate;
// sprintf(frame + kText, format, args in r5...) with CR bit 6 clear, the
// text cut to fit the frame's buffer of room bytes (a name longer than the
// table's field, or any value, never overruns the frame).
void format(PPCContext* ctx, uint32_t room, uint32_t format, std::initializer_list<uint32_t> args, uint32_t site);
// GetMinSecHund(ticks) into the frame's words, then format with the three.
void format_time(PPCContext* ctx, uint32_t room, uint32_t format, uint32_t ticks, uint32_t site);
// TwoD_DrawText(GState, font, frame + kText, x, y).
void draw_text(PPCContext* ctx, uint32_t font, float x, float y, uint32_t site);
using ui::slide_factor;
// drawuisprite(the record of an art word, sprite, f).
inline void draw_element(PPCContext* ctx, uint32_t art_word, uint32_t sprite, float f, uint32_t site) {
    ui::draw_element(ctx, rd32(ctx, art_word), static_cast<int32_t>(sprite), f, site);
}
// The track's background (none while the art is not loaded) and the
// source registers pointed at the frame being drawn.
void draw_background(PPCContext* ctx, uint32_t track, uint32_t site);
// The start of every high-score screen: the background and the elements
// of the given art words in order, the track's element with sprite index
// track, all at slide factor f.
void draw_screen_art(PPCContext* ctx, uint32_t track, float f, std::initializer_list<uint32_t> elements,
                     uint32_t site);
// y of row i: 125 + 30 i through __itof.
float row_y(PPCContext* ctx, uint32_t i, uint32_t site);
// The value and name cells of a row, each formatted and drawn: a time
// split into minutes, seconds and hundredths, a speed truncated toward
// zero (saturating), a name.
void draw_time(PPCContext* ctx, uint32_t format, uint32_t entry, float y, uint32_t site);
void draw_speed(PPCContext* ctx, uint32_t entry, float y, uint32_t site);
void draw_name(PPCContext* ctx, uint32_t name, uint32_t x_constant, float y, uint32_t site);
// The player's race result block under the table: time, speed, place.
void draw_result_block(PPCContext* ctx, uint32_t site);

}  // namespace tessel::game::results
