// The state driver's race states: state 2 loads the race behind the
// showroom and starts it, state 3 runs race frames through racePhase and
// notices the race's end, state 4 plays the result movie and returns to the
// menus, and state 1's sub-states 31 and 32 show the table after a race and
// take a name for a new entry. The loader threads are never waited for:
// the driver looks at its received signals first and calls WaitSignal only
// for bits already there, so it keeps drawing while the race loads.
#include "game/display/display.h"
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/frontend/race.h"
#include "game/frontend/state_driver.h"
#include "game/frontend/ui_art.h"
#include "game/gstate/gstate.h"
#include "game/movie/movie.h"
#include "game/shell/game_record.h"
#include "game/shell/high_scores.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"

namespace tessel::game::driver {
namespace {

using namespace race;

constexpr uint32_t kTwoDFreeBitmapSnippet = kTextBase + 0x4d9ecu;
constexpr uint32_t kShowRoomInit = kTextBase + 0x24424u;
constexpr uint32_t kShowRoomIterate = kTextBase + 0x24a10u;
constexpr uint32_t kShowRoomTearDown = kTextBase + 0x24cd0u;
constexpr uint32_t kStartLoader1 = kTextBase + 0x2e604u;
constexpr uint32_t kStartLoader2 = kTextBase + 0x2e65cu;
constexpr uint32_t kUndoLoader1 = kTextBase + 0x16cc8u;
constexpr uint32_t kRacePhase = kTextBase + 0x2f1d4u;

constexpr uint32_t kShowroomAngle = 0x131d40u;  // f32
constexpr uint32_t kFinishFrames = 210;
using record::kRaceFinished, record::kRaceOver;
constexpr uint32_t kLoading = 25, kWaiting = 26, kResults = 24, kTable = 31, kNameEntry = 32;
constexpr uint32_t kWon = 0, kDidNotFinish = 2;
constexpr uint32_t kSecondWinMovie = 3;
constexpr uint32_t kNoOpponents = 1;  // UI_GetOpponent: a race without a result movie

using game::record::gstate;

// The front-end task's received signals.
uint32_t received_signals(PPCContext* ctx, uint32_t site) {
    const uint32_t task = kernel(ctx, kFindItem, site, {ktask::kItemType, 0});
    return rd32(ctx, kernel(ctx, kLookupItem, site + 8, {task}) + ktask::kPendingSignals);
}

// Back to the main menu from the race states, with the menus' art, sounds
// and music.
void menus_again(PPCContext* ctx, uint32_t substate, uint32_t site) {
    kernel(ctx, kScavengeMem, site, {});
    routine(ctx, game::shell::kMemSetZone, site + 8, {1});
    call(ctx, kUiLoadArt, site + 12);
    routine(ctx, game::sound::kSndStartMusic, site + 20, {kMenuMusic});
    leave_for(ctx, kMenus, substate);
}

void first_loading_frame(PPCContext* ctx) {
    call(ctx, kUiUnloadArt, 0x30e10u);
    routine(ctx, game::shell::kMemFreeTemp, 0x30e18u, {1});
    routine(ctx, game::shell::kMemFreeZone, 0x30e20u, {2});
    call(ctx, kTwoDFreeBitmapSnippet, 0x30e24u);
    wr32(ctx, ui::kBackgroundKey, 0);
    kernel(ctx, kScavengeMem, 0x30e34u, {});
    call(ctx, kShowRoomInit, 0x30e38u);
    wr32(ctx, ctx->r[1] + kShowroomParam, rd32(ctx, kShowroomAngle));
    routine(ctx, game::sound::kSndTeardownUISound, 0x30e50u, {kUiSounds});
    call(ctx, game::sound::kSndStopMusic, 0x30e54u);
    routine(ctx, game::shell::kMemFreeZone, 0x30e5cu, {1});
    call(ctx, kStartLoader1, 0x30e60u);
    ctx->r[kRLoading] = 1;
    ctx->r[kRLoaded] = 0;
}

// Back once the first loader is done: the race data is undone and the main
// menu comes with a transition at once (this frame does not swap).
void abort_loading(PPCContext* ctx) {
    call(ctx, kShowRoomTearDown, 0x30fa0u);
    call(ctx, kUndoLoader1, 0x30fa4u);
    kernel(ctx, kScavengeMem, 0x30fa8u, {});
    routine(ctx, game::sound::kSndInitUISound, 0x30fb0u, {kUiSounds});
    routine(ctx, game::shell::kMemDefineTemp, 0x30fb8u, {1});
    call(ctx, kUiLoadArt, 0x30fbcu);
    wr32(ctx, kTransitionActive, 1);
    wr32(ctx, kTransitionState, kRaceLoading);
    wr32(ctx, kState, kMenus);
    wr32(ctx, kReturnFlag, 1);
    wr32(ctx, kReturnSubstate, kLoading);
    ctx->r[kRLoading] = 0;
    ctx->r[kRDraw] = 0;
    wr32(ctx, kSubstate, kMainMenu);
    wr32(ctx, kSwapTransition, 2);
    routine(ctx, game::sound::kSndStartMusic, 0x31010u, {kMenuMusic});
}

// The race goes: the last showroom frame is kept (r20) for the fade while
// trackInit_2 loads the rest.
void go_race(PPCContext* ctx) {
    routine(ctx, gs::kGsSendLastList, 0x31024u, {gstate(ctx)});
    routine(ctx, gs::kGsWaitIO, 0x31030u, {gstate(ctx)});
    call(ctx, kShowRoomTearDown, 0x31034u);
    wr8(ctx, kPauseItem, 0);
    kernel(ctx, kScavengeMem, 0x31044u, {});
    wr32(ctx, kSubstate, kWaiting);
    ctx->r[kRFade] = 255;
    ctx->r[kRSwapSave] = 1;
    ctx->r[kRLoading] = 0;
    ctx->r[kRFinish] = kFinishFrames;
    call(ctx, kStartLoader2, 0x31068u);
}

// Sub-state 25: the showroom turns while trackInit_1 loads; its end is
// looked for once per VBL signal.
void loading(PPCContext* ctx) {
    if (ctx->r[kRLoading] == 0) first_loading_frame(ctx);
    if (received_signals(ctx, 0x30f20u) & kVblSignal) {
        kernel(ctx, kWaitSignal, 0x30f40u, {kVblSignal});
        if (kernel(ctx, kLookupItem, 0x30f4cu, {rd32(ctx, kLoader1)}) == 0) ctx->r[kRLoaded] = 1;
    }
    const bool loaded = ctx->r[kRLoaded] != 0;
    if (ctx->r[kRQuickStart] == 0) {
        if (loaded && (pressed(ctx) & kBack)) {
            abort_loading(ctx);
            return;
        }
        routine(ctx, kShowRoomIterate, 0x30f80u, {held(ctx), ctx->r[1] + kShowroomParam, ctx->r[kRLoaded]});
        if (loaded && (pressed(ctx) & kConfirm)) go_race(ctx);
    } else if (loaded && !(pressed(ctx) & kBack)) {
        go_race(ctx);
    }
}

// Sub-state 26: the kept showroom frame fades (255, 253, ... 3, 1, 1, ...)
// until trackInit_2 reports the race ready.
void waiting(PPCContext* ctx) {
    const uint32_t rec = game_record(ctx);
    const uint32_t extra = rd32(ctx, rec + record::kDisplayBufferCount) + 1;
    routine(ctx, display::kCopyFrameBuffer, 0x310d0u, {rec + record::kDisplay, extra, ctx->r[kRFade]});
    ctx->r[kRFade] = static_cast<int32_t>(ctx->r[kRFade]) > 1 ? ctx->r[kRFade] - 2 : 1;
    const uint32_t ready = rd32(ctx, kReadySignal);
    if (received_signals(ctx, 0x310e8u) & ready) {
        kernel(ctx, kWaitSignal, 0x3110cu, {ready});
        wr32(ctx, kState, kRace);
        wr32(ctx, kSubstate, kRacing);
        wr32(ctx, kNextTransition, 2);
    }
}

}  // namespace

void race_loading_state(PPCContext* ctx) {
    switch (rd32(ctx, kSubstate)) {
        case kLoading: loading(ctx); break;
        case kWaiting: waiting(ctx); break;
        default: break;
    }
}

// State 3: one race frame; the race ends 210 frames after the race-progress
// byte reached 7 (or when racePhase's pause menu quits), and is torn down
// in its last frame.
void race_state(PPCContext* ctx) {
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + kRaceDrawWord, 1);
    routine(ctx, kRacePhase, 0x31160u, {sp + kPad, sp + kRaceDrawWord});
    ctx->r[kRDraw] = rd32(ctx, sp + kRaceDrawWord);
    const uint32_t rec = game_record(ctx);
    if (rd8(ctx, rec + record::kRaceProgress) == kRaceOver) {
        if (ctx->r[kRFinish] == 0) {
            wr32(ctx, kState, kRaceEnd);
            wr32(ctx, kSubstate, kResults);
        }
        ctx->r[kRFinish] -= 1;
    }
    if (rd32(ctx, kState) != kRaceEnd) return;
    routine(ctx, game::sound::kSndKillSnds, 0x311c0u, {rec + record::kGameSound});
    call(ctx, game::race::kDoTrackTearDown, 0x311c4u);
    kernel(ctx, kScavengeMem, 0x311c8u, {});
    routine(ctx, game::shell::kMemSetZone, 0x311d0u, {1});
    routine(ctx, game::sound::kSndInitUISound, 0x311d8u, {kUiSounds});
    routine(ctx, game::shell::kMemDefineTemp, 0x311e0u, {1});
    uint32_t outcome = kDidNotFinish;
    if (rd8(ctx, rec + record::kRaceProgress) >= kRaceFinished)
        outcome = static_cast<int32_t>(rd32(ctx, kPlayerPlace)) <= 1 ? kWon : 1;
    ctx->r[kROutcome] = outcome;
    routine(ctx, game::hs::kCalcResults, 0x31220u, {outcome});
}

// State 4: the skidpad goes straight back to the main menu; other tracks
// play the result movie (a win one of two, by a random number's parity)
// and go on to the name entry when a rank was gained, else to the table.
void race_end_state(PPCContext* ctx) {
    if (rd32(ctx, kSubstate) != kResults) return;
    if (game::settings::on_skidpad(ctx, 0x31250u)) {
        menus_again(ctx, kMainMenu, 0x31260u);
        return;
    }
    const uint32_t sp = ctx->r[1];
    if (routine(ctx, game::settings::kUiGetOpponent, 0x312a0u, {}) != kNoOpponents) {
        for (uint32_t i = 0; i < 4; ++i) wr32(ctx, sp + kResultMovies + 4 * i, rd32(ctx, race::kResultMovies + 4 * i));
        uint32_t movie = ctx->r[kROutcome];
        if (movie == kWon && (routine(ctx, game::shell::kRand2, 0x312d0u, {}) & 1)) movie = kSecondWinMovie;
        const uint32_t rec = game_record(ctx);
        routine(ctx, game::movie::kVideoPlayer, 0x31310u,
                {rec + record::kDisplay, rd32(ctx, sp + kResultMovies + 4 * movie), 0, 80, sp + kPad});
        clear_begun_frame(ctx);
    }
    g_game_hooks.best_times_arm(ctx);
    ctx->r[kRDraw] = 0;
    const bool ranked = static_cast<int32_t>(rd32(ctx, kSpeedRank)) > 0 ||
                        static_cast<int32_t>(rd32(ctx, kTimeRank)) > 0;
    menus_again(ctx, ranked ? kNameEntry : kTable, 0x31340u);
}

// Sub-state 31: the high-score table after a race.
void post_race_table(PPCContext* ctx) {
    if (g_game_hooks.best_times_state_step(ctx) != 0) return;
    if (pressed(ctx) & kBack) start_screen_change(ctx, kUiDrawHighScoresPostRace, kUiDrawMain, kMainMenu);
    reject_unhandled(ctx, kBack);
    draw_screen(ctx, kUiDrawHighScoresPostRace, 0x31410u);
}

// Sub-state 32: the name entry for a new table entry; the entry's own
// sounds go through the driver's request words.
void name_entry(PPCContext* ctx) {
    if (g_game_hooks.best_times_state_step(ctx) != 0) return;
    const uint32_t done = routine(ctx, game::hs::kIterateEntry, 0x31470u,
                                  {ctx->r[1] + kPad, menu::kFirstDelay, menu::kRepeatInterval, kMenuMoved,
                                   kMenuValueChanged, kSoundSpecial});
    if (done != 0) enter_substate(ctx, kTable);
    reject_unhandled(ctx, 0x3f);
    draw_screen(ctx, kUiDrawHighScoresNameEntry, 0x314a0u);
}

}  // namespace tessel::game::driver
