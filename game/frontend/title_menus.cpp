// The state driver's title sequence (state 0) and its menu screens (state
// 1: main menu, race set-up, car set-up, car model view, options, credits
// and the high-score viewer). Each menu acts on the buttons pressed this
// frame, moves its cursor with doButtonMenu under auto-repeat, asks for a
// reject sound when a button it does not handle was pressed, and draws its
// screen last. Moves between screens are screen changes through states 7
// and 6; sounds and swaps are requests the frame end acts on.
#include "game/frontend/ui_art.h"
#include "game/game_hooks.h"
#include "game/frontend/menu.h"
#include "game/frontend/results_screens.h"
#include "game/frontend/settings.h"
#include "game/frontend/state_driver.h"
#include "game/movie/movie.h"
#include "game/shell/game_record.h"
#include "game/shell/microcard_files.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"
#include "game/twod/twod.h"

namespace tessel::game::driver {
namespace {

constexpr uint32_t kTwoDLoadBitmap = kTextBase + 0x4da38u;
constexpr uint32_t kTwoDFreeBitmap = kTextBase + 0x4dc14u;

// Image data.
constexpr uint32_t kTitleVolume = 0x131d38u;     // f32
constexpr uint32_t kBitmapName1 = 0x131ed1u, kBitmapName2 = 0x131ee3u, kBitmapName3 = 0x131ef7u;
constexpr uint32_t kIntroMovie = 0x131f0eu;
constexpr uint32_t kCreditsMovie = 0x131fa2u;
constexpr uint32_t kTitleWidth = 576, kTitleHeight = 432;

// Menus and the words they use.
constexpr uint32_t kMainItem = menu::kMainMenu + menu::kCurrent;
constexpr uint32_t kMainMask = menu::kMainMenu + menu::kEnabledMask;
constexpr uint32_t kRaceItem = menu::kRaceMenu + menu::kCurrent;
constexpr uint32_t kRaceMask = menu::kRaceMenu + menu::kEnabledMask;
constexpr uint32_t kCarSetupItem = menu::kCarSetupMenu + menu::kCurrent;
constexpr uint32_t kCarSetupMask = menu::kCarSetupMenu + menu::kEnabledMask;
constexpr uint32_t kTrackMovieNames = 0x17d884u;  // g_track_movies, 6 words
constexpr uint32_t kPreviewMovieParam = 0x18a968u;
using results::kViewTrack;  // g_hiscore_view_track

constexpr uint32_t kMainMenuNoCard = static_cast<uint32_t>(-97);  // every item but 5 and 6
constexpr uint32_t kTitleFrames = 300;
constexpr int32_t kPreviewIdle = -100, kPreviewDone = -1000;
constexpr uint32_t kTitleMusic = 8, kTrackMusicBase = 2;
using settings::kSkidpad;

int8_t sbyte(PPCContext* ctx, uint32_t ea) { return static_cast<int8_t>(rd8(ctx, ea)); }
int32_t sreg(PPCContext* ctx, unsigned r) { return static_cast<int32_t>(ctx->r[r]); }

bool movie_display(PPCContext* ctx) {
    const uint8_t mode = rd8(ctx, game_record(ctx) + record::kDisplayMode);
    return mode == 1 || mode == 4;
}

// VideoPlayer on the display with the driver's pad record; returns when the
// movie has ended.
void play_movie(PPCContext* ctx, uint32_t name, uint32_t param, uint32_t speed, uint32_t site) {
    routine(ctx, game::movie::kVideoPlayer, site,
            {game_record(ctx) + record::kDisplay, name, param, speed, ctx->r[1] + kPad});
}

// Draws the title bitmap in register r; a bitmap that was never loaded or
// was freed (register not positive) is never drawn.
void draw_title_bitmap(PPCContext* ctx, unsigned r, uint32_t site) {
    if (sreg(ctx, r) <= 0) return;
    const float at = G(kBitmapPosition);
    ctx->f[1] = at;
    ctx->f[2] = at;
    routine(ctx, twod::kDrawBitmap, site, {rd32(ctx, game_record(ctx) + record::kGState), ctx->r[r], 1});
}

void free_title_bitmap(PPCContext* ctx, unsigned r, uint32_t site) {
    if (sreg(ctx, r) <= 0) return;
    routine(ctx, kTwoDFreeBitmap, site, {ctx->r[r], 1});
    ctx->r[r] = 0;
}

void button_menu(PPCContext* ctx, uint32_t record, uint32_t site) {
    routine(ctx, menu::kDoButtonMenu, site, {record, held(ctx), menu::kFirstDelay, menu::kRepeatInterval});
}

uint32_t race_config(PPCContext* ctx) { return rd32(ctx, settings::kRacePointer); }

// ---- title sub-states --------------------------------------------------------------

void title_load(PPCContext* ctx) {
    const uint32_t names[3] = {kBitmapName1, kBitmapName2, kBitmapName3};
    const unsigned regs[3] = {kRBitmap1, kRBitmap2, kRBitmap3};
    for (uint32_t i = 0; i < 3; ++i)
        ctx->r[regs[i]] = routine(ctx, kTwoDLoadBitmap, 0x2fc58u + 0x14u * i, {names[i], kTitleWidth, kTitleHeight, 1, 0});
    enter_substate(ctx, rd32(ctx, ctx->r[1] + kNoInputDevice) != 0 ? 1 : 2);
}

// Sub-states 2 and 3: one picture for 301 frames unless skipped.
void title_picture(PPCContext* ctx, unsigned bitmap, bool starts_music, uint32_t site) {
    if (ctx->r[kREntry] != 0) {
        if (starts_music) {
            ctx->f[1] = G(kTitleVolume);
            call(ctx, kSndSetMusicVolume, site);
            routine(ctx, game::sound::kSndStartMusic, site + 8, {kTitleMusic});
        }
        ctx->r[kRTimer] = kTitleFrames;
        ctx->r[kREntry] = 0;
    }
    draw_title_bitmap(ctx, bitmap, site + 16);
    if (ctx->r[kRTimer] == 0) {
        enter_substate(ctx, rd32(ctx, kSubstate) + 1);
        ctx->r[kREntry] = 1;
    }
}

void title_intro(PPCContext* ctx) {
    if (movie_display(ctx)) play_movie(ctx, kIntroMovie, 0, 80, 0x2fd30u);
    draw_title_bitmap(ctx, kRBitmap1, 0x2fd40u);
    clear_begun_frame(ctx);
    enter_substate(ctx, 5);
}

// Sub-state 5: the title pictures go, the menus' preferences, art and music
// come.
void title_finish(PPCContext* ctx) {
    free_title_bitmap(ctx, kRBitmap1, 0x2fd64u);
    free_title_bitmap(ctx, kRBitmap2, 0x2fd7cu);  // the third is left to the temporary area
    routine(ctx, game::shell::kMemFreeTemp, 0x2fd84u, {1});
    kernel(ctx, kScavengeMem, 0x2fd88u, {});
    routine(ctx, game::shell::kMemSetZone, 0x2fd90u, {1});
    call(ctx, kLoadPrefs, 0x2fd94u);
    call(ctx, kSetConfigCarPointer, 0x2fd98u);
    call(ctx, kUiLoadArt, 0x2fd9cu);
    set_music_volume_from_option(ctx, 0x2fda0u);
    routine(ctx, game::sound::kSndStartMusic, 0x2fdb8u, {kMenuMusic});
    wr32(ctx, kTransitionActive, 1);
    wr32(ctx, kTransitionState, kTitle);
    wr32(ctx, kState, kMenus);
    enter_substate(ctx, kMainMenu);
}

}  // namespace

// State 0. Exactly 0x10 skips the picture or movie on screen (sub-states 1
// to 4 only, so the bitmaps are always loaded and sub-state 5 always runs);
// exactly 0x40 jumps to the menus' set-up with sound 2.
void title_state(PPCContext* ctx) {
    const uint32_t sub = rd32(ctx, kSubstate);
    if (pressed(ctx) == kConfirm && sub >= 1 && sub <= 4) {
        wr32(ctx, kSubstate, sub + 1);
        ctx->r[kREntry] = 1;
    }
    if (pressed(ctx) == kExtra) {
        enter_substate(ctx, 5);
        ctx->r[kREntry] = 1;
        play_ui_sound(ctx, 2, 0x2fc14u);
    }
    switch (rd32(ctx, kSubstate)) {
        case 0: title_load(ctx); break;
        case 1: draw_title_bitmap(ctx, kRBitmap3, 0x2fcb0u); break;
        case 2: title_picture(ctx, kRBitmap1, true, 0x2fcd0u); break;
        case 3: title_picture(ctx, kRBitmap2, false, 0x2fd00u); break;
        case 4: title_intro(ctx); break;
        case 5: title_finish(ctx); break;
        default: break;
    }
}

// Sub-state 27. On entry, and whenever the card thread saw a card event,
// the card items (5 save, 6 load) follow the card's presence.
void main_menu(PPCContext* ctx) {
    if (rd32(ctx, kReturnFlag) != 0 || rd32(ctx, shell::kCardChanged) != 0) {
        const bool card = routine(ctx, game::card::kFindMicroCard, 0x2fe08u, {ctx->r[1] + kCardPath}) != 0;
        wr32(ctx, kMainMask, card ? 0xffffffffu : kMainMenuNoCard);
        if (!card && (rd8(ctx, kMainItem) == 5 || rd8(ctx, kMainItem) == 6)) wr8(ctx, kMainItem, 4);
        wr32(ctx, shell::kCardChanged, 0);
        wr32(ctx, kReturnFlag, 0);
    }
    if (pressed(ctx) & kConfirm) {
        switch (rd8(ctx, kMainItem)) {
            case 0:  // race: loading starts with a transition
                wr32(ctx, kNextTransition, 2);
                leave_for(ctx, kRaceLoading, 25);
                if (held(ctx) & kExtra) {
                    ctx->r[kRQuickStart] = 1;
                    wr32(ctx, kSoundSpecial, 1);
                }
                break;
            case 1:
                call(ctx, game::sound::kSndStopMusic, 0x2fe90u);
                start_screen_change(ctx, kUiDrawMain, kUiDrawConfigRace, 28);
                break;
            case 2: start_screen_change(ctx, kUiDrawMain, kUiDrawOptions, 6); break;
            case 3: enter_substate(ctx, 13); break;
            case 4: {
                uint32_t track = routine(ctx, game::settings::kUiGetTrack, 0x2fef0u, {});
                if (track == kSkidpad) track = 0;
                wr32(ctx, kViewTrack, track);
                start_screen_change(ctx, kUiDrawMain, kUiDrawHighScoresViewer, 30);
                break;
            }
            case 5: call(ctx, kSavePrefs, 0x2ff30u); break;
            case 6:
                call(ctx, kLoadPrefs, 0x2ff3cu);
                call(ctx, kSetConfigCarPointer, 0x2ff40u);
                break;
            default: break;
        }
    } else {
        button_menu(ctx, menu::kMainMenu, 0x2ff58u);
    }
    reject_unhandled(ctx, 0x813);
    draw_screen(ctx, kUiDrawMain, 0x2ff70u);
}

// Sub-state 28. The selected track's music starts after 101 frames without
// a change of track, and not again after the preview movie until the track
// changes (r30 counts up from -100; -1000 after the movie).
void race_setup_menu(PPCContext* ctx) {
    uint32_t mask = rd32(ctx, kRaceMask);
    const int32_t track = static_cast<int32_t>(routine(ctx, game::settings::kUiGetTrack, 0x2ff8cu, {}));
    const bool laps_item = track != 0 && track != static_cast<int32_t>(kSkidpad) &&
                           routine(ctx, game::settings::kUiIsArcadeMode, 0x2ffa8u, {}) != 0;
    mask = laps_item ? mask | 0x20u : mask & ~0x20u;
    mask = routine(ctx, game::settings::kUiGetOpponent, 0x2ffc4u, {}) == 2 ? mask & ~0x2u : mask | 0x2u;
    wr32(ctx, kRaceMask, mask);

    const uint32_t config = race_config(ctx);
    if (pressed(ctx) & kConfirm) {
        switch (sbyte(ctx, kRaceItem)) {
            case 0: {  // the track's preview movie
                const uint32_t copy = ctx->r[1] + kTrackMovies;
                for (uint32_t i = 0; i < 6; ++i) wr32(ctx, copy + 4 * i, rd32(ctx, kTrackMovieNames + 4 * i));
                call(ctx, game::sound::kSndStopMusic, 0x30010u);
                routine(ctx, game::shell::kMemFreeZone, 0x30018u, {2});
                const int32_t t = sbyte(ctx, config);
                play_movie(ctx, rd32(ctx, copy + 4 * static_cast<uint32_t>(t)), rd32(ctx, kPreviewMovieParam), 63,
                           0x30040u);
                clear_begun_frame(ctx);
                ctx->r[kRPreview] = static_cast<uint32_t>(kPreviewDone);
                routine(ctx, game::shell::kMemSetZone, 0x30060u, {2});
                call(ctx, game::ui::kLoadConfigCar3D, 0x30064u);
                routine(ctx, game::shell::kMemSetZone, 0x3006cu, {1});
                break;
            }
            case 6:
                if (sbyte(ctx, config + settings::kCarBank) == 1)
                    start_screen_change(ctx, kUiDrawConfigRace, kUiDrawConfigCar, 8);
                break;
            default: break;
        }
    } else if (pressed(ctx) & kBack) {
        if (sreg(ctx, kRPreview) > 0) call(ctx, game::sound::kSndStopMusic, 0x300b0u);
        routine(ctx, game::sound::kSndStartMusic, 0x300b8u, {kMenuMusic});
        start_screen_change(ctx, kUiDrawConfigRace, kUiDrawMain, kMainMenu);
        ctx->r[kRPreview] = static_cast<uint32_t>(kPreviewIdle);
    } else {
        const int8_t before = sbyte(ctx, config);
        button_menu(ctx, menu::kRaceMenu, 0x300e8u);
        call(ctx, kSetConfigCarPointer, 0x300ecu);
        const int8_t after = sbyte(ctx, race_config(ctx));
        if (after != before) {
            if (sreg(ctx, kRPreview) > 0) call(ctx, game::sound::kSndStopMusic, 0x30110u);
            ctx->r[kRPreview] = static_cast<uint32_t>(kPreviewIdle);
        } else if (sreg(ctx, kRPreview) != kPreviewDone && sreg(ctx, kRPreview) <= 0) {
            ctx->r[kRPreview] += 1;
            if (sreg(ctx, kRPreview) > 0)
                routine(ctx, game::sound::kSndStartMusic, 0x30140u, {static_cast<uint32_t>(after + kTrackMusicBase)});
        }
    }
    reject_unhandled(ctx, 0x3f);
    draw_screen(ctx, kUiDrawConfigRace, 0x30158u);
}

// Sub-state 8: items 0 to 4 open their model view; item 5 and above only
// reject.
void car_setup_menu(PPCContext* ctx) {
    if (pressed(ctx) & kConfirm) {
        if (sbyte(ctx, kCarSetupItem) > 4) {
            wr32(ctx, kSoundReject, 1);
        } else {
            wr32(ctx, kSoundSelect, 1);
            wr32(ctx, kCarSetupMask, 31);
            start_screen_change(ctx, kUiDrawConfigCar, kUiDrawConfigCarModel, 9);
        }
    } else if (pressed(ctx) & kBack) {
        start_screen_change(ctx, kUiDrawConfigCar, kUiDrawConfigRace, 28);
    } else {
        button_menu(ctx, menu::kCarSetupMenu, 0x301c8u);
    }
    reject_unhandled(ctx, 0x3f);
    draw_screen(ctx, kUiDrawConfigCar, 0x301e0u);
}

// Sub-state 9.
void car_model_view(PPCContext* ctx) {
    if (pressed(ctx) & kBack) {
        wr32(ctx, kCarSetupMask, 0xffffffffu);
        start_screen_change(ctx, kUiDrawConfigCarModel, kUiDrawConfigCar, 8);
    } else {
        button_menu(ctx, menu::kCarSetupMenu, 0x30228u);
    }
    reject_unhandled(ctx, 0x2f);
    draw_screen(ctx, kUiDrawConfigCarModel, 0x30240u);
}

// Sub-state 6: the music volume follows the option every frame.
void options_menu(PPCContext* ctx) {
    if (pressed(ctx) & kBack)
        start_screen_change(ctx, kUiDrawOptions, kUiDrawMain, kMainMenu);
    else
        button_menu(ctx, menu::kOptionsMenu, 0x30274u);
    set_music_volume_from_option(ctx, 0x30278u);
    reject_unhandled(ctx, 0x2f);
    draw_screen(ctx, kUiDrawOptions, 0x302a0u);
}

// Sub-state 13: the restored credits screen, when switched on, handles the
// frame; otherwise the credits movie plays once and the main menu returns.
void credits_screen(PPCContext* ctx) {
    if (g_game_hooks.credits_state_step(ctx) != 0) return;
    if (movie_display(ctx)) play_movie(ctx, kCreditsMovie, 0, 80, 0x302e0u);
    draw_title_bitmap(ctx, kRBitmap1, 0x302f0u);
    clear_begun_frame(ctx);
    enter_substate(ctx, kMainMenu);
}

// Sub-state 30: left and right both step the shown track forward.
void high_score_viewer(PPCContext* ctx) {
    const uint32_t buttons = pressed(ctx);
    if (buttons & kBack) start_screen_change(ctx, kUiDrawHighScoresViewer, kUiDrawMain, kMainMenu);
    const auto step = [ctx](int32_t by) {
        wr32(ctx, kMenuMoved, 1);
        const int32_t track = static_cast<int32_t>(rd32(ctx, kViewTrack));
        wr32(ctx, kViewTrack, static_cast<uint32_t>((track + by) % 4));
    };
    if (buttons & kLeft) step(5);
    if (buttons & kRight) step(1);
    reject_unhandled(ctx, 0x2c);
    draw_screen(ctx, kUiDrawHighScoresViewer, 0x30368u);
}

}  // namespace tessel::game::driver
