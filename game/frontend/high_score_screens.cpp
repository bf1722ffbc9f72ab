// The high-score screens: the viewer reached from the menus shows the
// five best lap times and top speeds of the track it has selected; the
// after-race screen shows the table of the track just raced and the
// player's own result block below it. Both only draw: the game shell fills,
// saves and loads the table. The text helpers here serve every results
// screen of the front end.
#include "game/frontend/results_screens.h"
#include "game/race/hud.h"
#include "game/twod/twod.h"

namespace tessel::game::results {

void format(PPCContext* ctx, uint32_t room, uint32_t fmt, std::initializer_list<uint32_t> args, uint32_t site) {
    sprintf_bounded(ctx, ctx->r[1] + kText, room, fmt, args, site);
}

void format_time(PPCContext* ctx, uint32_t room, uint32_t fmt, uint32_t ticks, uint32_t site) {
    const uint32_t f = ctx->r[1];
    routine(ctx, racing::hud::kGetMinSecHund, site, {ticks, f + kMinutes, f + kSeconds, f + kHundredths});
    format(ctx, room, fmt, {rd32(ctx, f + kMinutes), rd32(ctx, f + kSeconds), rd32(ctx, f + kHundredths)},
           site + 0x1c);
}

void draw_text(PPCContext* ctx, uint32_t font, float x, float y, uint32_t site) {
    ctx->f[1] = x;
    ctx->f[2] = y;
    routine(ctx, kDrawText, site, {gstate(ctx), font, ctx->r[1] + kText});
}

// Background of track t and the source registers pointed at the frame
// being drawn.
void draw_background(PPCContext* ctx, uint32_t track, uint32_t site) {
    routine(ctx, kDrawBackground, site, {ui::background_at(ctx, kArtBackgrounds, track)});
    routine(ctx, kSetSrcToCurrentDest, site + 0x10, {gstate(ctx)});
}

void draw_screen_art(PPCContext* ctx, uint32_t track, float f, std::initializer_list<uint32_t> elements,
                     uint32_t site) {
    draw_background(ctx, track, site);
    site += 0x20;
    for (uint32_t e : elements) draw_element(ctx, e, e == kArtTrack ? track : 0, f, site += 0x10);
}

// One value cell: the row's time split into minutes, seconds and
// hundredths, or its speed truncated toward zero (saturating).
void draw_time(PPCContext* ctx, uint32_t fmt, uint32_t entry, float y, uint32_t site) {
    format_time(ctx, kScreenText, fmt, rd32(ctx, entry), site);
    draw_text(ctx, rd32(ctx, kArtNumberFont), G(kXTime), y, site + 0x30);
}
void draw_speed(PPCContext* ctx, uint32_t entry, float y, uint32_t site) {
    format(ctx, kScreenText, kFmtSpeed, {static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, entry)))}, site);
    draw_text(ctx, rd32(ctx, kArtNumberFont), G(kXSpeed), y, site + 0x18);
}
void draw_name(PPCContext* ctx, uint32_t name, uint32_t x_constant, float y, uint32_t site) {
    format(ctx, kScreenText, kFmtName, {name}, site);
    draw_text(ctx, rd32(ctx, kArtNameFont), G(x_constant), y, site + 0x18);
}

float row_y(PPCContext* ctx, uint32_t i, uint32_t site) {
    return guest_itof(ctx, kFirstRowY + kRowStep * static_cast<int32_t>(i), site);
}

void draw_result_block(PPCContext* ctx, uint32_t site) {
    const uint32_t font = rd32(ctx, kArtNumberFont);
    const uint32_t time = rd32(ctx, hs::kResultBestLap);
    if (time == 0)
        format(ctx, kScreenText, kFmtBlank, {}, site);
    else
        format_time(ctx, kScreenText, kFmtResultTime, time, site + 0x08);
    draw_text(ctx, font, G(kXResult), G(kYResultTime), site + 0x30);

    const float speed = rd_f32(ctx, hs::kResultSpeed);
    if (speed > G(kNoSlide))
        format(ctx, kScreenText, kFmtResultSpeed, {static_cast<uint32_t>(ppc_fctiwz(speed))}, site + 0x48);
    else
        format(ctx, kScreenText, kFmtBlank, {}, site + 0x54);
    draw_text(ctx, font, G(kXResult), G(kYResultSpeed), site + 0x68);

    const int32_t place = static_cast<int32_t>(rd32(ctx, hs::kResultPosition));
    switch (place) {
    case 0: format(ctx, kScreenText, kFmtBlank, {}, site + 0x80); break;
    case 1: format(ctx, kScreenText, kFmtPlace1, {}, site + 0x8c); break;
    case 2: format(ctx, kScreenText, kFmtPlace2, {}, site + 0x98); break;
    case 3: format(ctx, kScreenText, kFmtPlace3, {}, site + 0xa4); break;
    default: format(ctx, kScreenText, kFmtPlace, {static_cast<uint32_t>(place)}, site + 0xb0); break;
    }
    draw_text(ctx, font, G(kXResult), G(kYResultPlace), site + 0xc4);
}

}  // namespace tessel::game::results

namespace tessel::game {
namespace {

using namespace results;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::results;

extern "C" {

// UI_DrawHighScores_fromUI(step): the viewer. The lists of the track the
// viewer holds, values first, then names; no result block, no highlight.
uint64_t FN_UI_DrawHighScores_fromUI__392b4(PPCContext* ctx) {
    frame_enter(ctx, kScreenFrame);
    const uint32_t step = ctx->r[3];
    const float f = slide_factor(ctx, step, 0x392d8u);
    const uint32_t t = rd32(ctx, kViewTrack);
    draw_screen_art(ctx, t, f, {kArt44, kArt48, kArt50, kArt54, kArt58, kArtTrack, kArtViewer}, 0x392f0u);
    if (step == 0) {
        for (uint32_t i = 0; i < hs::kEntries; ++i) {
            const float y = row_y(ctx, i, 0x393c0u);
            draw_time(ctx, kFmtViewerTime, hs::entry(t, 0, i), y, 0x393d0u);
            draw_speed(ctx, hs::entry(t, hs::kSpeedList, i), y, 0x39430u);
        }
        for (uint32_t i = 0; i < hs::kEntries; ++i) {
            const float y = row_y(ctx, i, 0x39480u);
            draw_name(ctx, hs::entry(t, 0, i) + hs::kEntryName, kXTimeName, y, 0x39490u);
            draw_name(ctx, hs::entry(t, hs::kSpeedList, i) + hs::kEntryName, kXSpeedName, y, 0x394d0u);
        }
    }
    frame_leave(ctx, kScreenFrame);
    return 0;
}

// UI_DrawHighScores_postRace(step): the table of the track just raced,
// one pass per row, and the player's result block (drawn whatever the
// step).
uint64_t FN_UI_DrawHighScores_postRace__39554(PPCContext* ctx) {
    frame_enter(ctx, kScreenFrame);
    const uint32_t step = ctx->r[3];
    const float f = slide_factor(ctx, step, 0x39578u);
    const uint32_t t = routine(ctx, kGetTrack, 0x3958cu, {});
    draw_screen_art(ctx, t, f, {kArt44, kArt48, kArt4c, kArt50, kArt54, kArt58, kArtTrack, kArtPostRace},
                    0x395a0u);
    if (step == 0) {
        for (uint32_t i = 0; i < hs::kEntries; ++i) {
            const float y = row_y(ctx, i, 0x39680u);
            draw_time(ctx, kFmtPostRaceTime, hs::entry(t, 0, i), y, 0x39690u);
            draw_name(ctx, hs::entry(t, 0, i) + hs::kEntryName, kXTimeName, y, 0x396f0u);
            draw_speed(ctx, hs::entry(t, hs::kSpeedList, i), y, 0x39730u);
            draw_name(ctx, hs::entry(t, hs::kSpeedList, i) + hs::kEntryName, kXSpeedName, y, 0x39770u);
        }
    }
    draw_result_block(ctx, 0x397c0u);
    frame_leave(ctx, kScreenFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_DrawHighScores_fromUI__392b4),
    GAME_ROW(FN_UI_DrawHighScores_postRace__39554),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
