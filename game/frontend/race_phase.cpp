// racePhase: the front end's frame while a race is loaded. By the front-end
// sub-state it lets the race loop draw and advance a frame, runs the pause
// menu over the frozen race, shows the replay, or runs the skidpad's car
// set-up screens; it leaves the race by handing state 4 to the state
// driver with the caller's draw word cleared. Every change of
// g_race_paused is followed by a data-cache flush, as the race loop and the
// camera read it on the same task after the kernel boundary.
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/frontend/race.h"
#include "game/frontend/state_driver.h"
#include "game/race/race_records.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/sound/sound.h"
#include "game/twod/twod.h"

namespace tessel::game::race {
namespace {

using namespace driver;
using settings::on_skidpad;

constexpr uint32_t kViewTrack = kTextBase + 0x1a5d4u;
constexpr uint32_t kCreateNewCar = kTextBase + 0x1a718u;
constexpr uint32_t kRepSaveReplay = kTextBase + 0x26f08u;
constexpr uint32_t kRepRestoreReplay = kTextBase + 0x27004u;
constexpr uint32_t kRebindSite = 0x2f38cu;  // where createNewCar returns to

constexpr uint32_t kRaceView = 2;          // ViewTrack's argument: one race frame
constexpr uint32_t kSetUpPoint = 1000;     // ViewTrack: the skidpad's set-up zone reached
constexpr uint8_t kNoPauseMode = 1;        // GameRecord +92
constexpr uint8_t kReplayProgress = 3;     // race progress from which the replay exists
constexpr uint32_t kRawSave = 0x100000u, kRawRestore = 0x40000u;

// The translated buttons newly pressed (the held ones are at +20).
constexpr uint32_t kPressedActions = ctrl::kActions + 8;

constexpr uint32_t kFrame = 32;

void set_paused(PPCContext* ctx, uint32_t paused, uint32_t site) {
    wr32(ctx, kRacePaused, paused);
    kernel(ctx, kFlushDCacheAll, site, {0});
}

uint32_t view_track(PPCContext* ctx, uint32_t site) { return routine(ctx, kViewTrack, site, {kRaceView}); }


void kill_race_sounds(PPCContext* ctx, uint32_t site) {
    routine(ctx, game::sound::kSndKillSnds, site, {game_record(ctx) + record::kGameSound});
}

void car_setup_menu(PPCContext* ctx, uint32_t pad, uint32_t site) {
    routine(ctx, menu::kDoButtonMenu, site,
            {menu::kCarSetupMenu, rd32(ctx, pad + ctrl::kActions), menu::kFirstDelay, menu::kRepeatInterval});
}

// The car set-up screen reached from the race (its set-up zone or the
// pause menu): back rebuilds the car with the new set-up and resumes.
void skidpad_setup(PPCContext* ctx, uint32_t pad, uint32_t draw_word) {
    const uint32_t pressed = rd32(ctx, pad + kPressedActions);
    if (pressed & kConfirm) {
        if (static_cast<int8_t>(rd8(ctx, menu::kCarSetupMenu + menu::kCurrent)) <= 4) {
            wr32(ctx, menu::kCarSetupMenu + menu::kEnabledMask, 31);
            begin_screen_change(ctx, kUiDrawConfigCar, kUiDrawConfigCarModel, kCarModel);
        }
    } else if (pressed & kBack) {
        wr32(ctx, kReturnFlag, 1);
        wr32(ctx, kReturnSubstate, kCarSetup);
        wr32(ctx, kSubstate, kRacing);
        call(ctx, kCreateNewCar, kRebindSite - 4);
        ctx->pc = kRebindSite;
        g_game_hooks.skidpad_engine_rebind(ctx);
        call(ctx, racing::kUpdateSkidpadSprites, 0x2f390u);
        set_paused(ctx, 0, 0x2f3a0u);
        wr32(ctx, kNextTransition, 2);
    } else {
        car_setup_menu(ctx, pad, 0x2f3c8u);
    }
    if (rd32(ctx, draw_word) != 0) draw_screen(ctx, kUiDrawConfigCar, 0x2f3dcu);
}

void skidpad_model(PPCContext* ctx, uint32_t pad, uint32_t draw_word) {
    if (rd32(ctx, pad + kPressedActions) & kBack) {
        wr32(ctx, menu::kCarSetupMenu + menu::kEnabledMask, 0xffffffffu);
        begin_screen_change(ctx, kUiDrawConfigCarModel, kUiDrawConfigCar, kCarSetup);
    } else {
        car_setup_menu(ctx, pad, 0x2f44cu);
    }
    if (rd32(ctx, draw_word) != 0) draw_screen(ctx, kUiDrawConfigCarModel, 0x2f460u);
}

uint32_t racing_substate(PPCContext* ctx) {
    const uint32_t result = view_track(ctx, 0x2f20cu);
    if (result == kSetUpPoint) {
        wr32(ctx, kSubstate, kCarSetup);
        set_paused(ctx, 1, 0x2f224u);
        wr32(ctx, kNextTransition, 2);
        return result;
    }
    if (rd8(ctx, game_record(ctx) + record::kViewMode) == kNoPauseMode) return result;
    if (rd32(ctx, kRacePaused) != 0) {
        wr32(ctx, kSubstate, kPausedMenu);
        kill_race_sounds(ctx, 0x2f25cu);
    }
    return result;
}

void leave_race(PPCContext* ctx, uint32_t draw_word) {
    wr32(ctx, kState, kRaceEnd);
    wr32(ctx, kSubstate, 24);
    wr32(ctx, draw_word, 0);
}

uint32_t pause_menu(PPCContext* ctx, uint32_t pad, uint32_t draw_word) {
    wr32(ctx, kPauseMask, on_skidpad(ctx, 0x2f27cu) ? 15 : 7);
    const uint32_t raw = rd32(ctx, pad + ctrl::kPressed);
    const uint32_t replay = game_record(ctx) + record::kReplay;
    if (raw & kRawSave)
        routine(ctx, kRepSaveReplay, 0x2f29cu, {replay});
    else if (raw & kRawRestore)
        routine(ctx, kRepRestoreReplay, 0x2f2b0u, {replay});

    const uint32_t pressed = rd32(ctx, pad + kPressedActions);
    if (pressed & kConfirm) {
        switch (static_cast<int8_t>(rd8(ctx, kPauseItem))) {
            case 0:  // resume
                wr32(ctx, kSubstate, kRacing);
                set_paused(ctx, 0, 0x2f2d4u);
                wr32(ctx, kPauseResumed, 1);
                break;
            case 1:  // the replay, once the race has started
                if (rd8(ctx, game_record(ctx) + record::kRaceProgress) >= kReplayProgress) {
                    wr32(ctx, kSubstate, kReplay);
                    wr32(ctx, kReplayWordB, 0);
                    wr32(ctx, kReplayWordA, 0);
                }
                break;
            case 2:  // the car set-up on the skidpad, quit elsewhere
                if (on_skidpad(ctx, 0x2f314u)) {
                    wr32(ctx, kSubstate, kCarSetup);
                    set_paused(ctx, 1, 0x2f32cu);
                    wr32(ctx, kNextTransition, 2);
                } else {
                    leave_race(ctx, draw_word);
                }
                break;
            case 3: leave_race(ctx, draw_word); break;
            default: break;
        }
    } else if (pressed & kBack) {
        wr32(ctx, kSubstate, kRacing);
        set_paused(ctx, 0, 0x2f354u);
    } else {
        routine(ctx, menu::kDoButtonMenu, 0x2f370u,
                {menu::kPauseMenu, rd32(ctx, pad + ctrl::kActions), menu::kFirstDelay, menu::kRepeatInterval});
    }
    if (rd32(ctx, draw_word) == 0) return 0;
    const uint32_t result = view_track(ctx, 0x2f478u);  // the frozen race is still drawn
    routine(ctx, twod::kTEInit, 0x2f484u, {rd32(ctx, game_record(ctx) + record::kGState)});
    routine(ctx, kUiDrawPause, 0x2f48cu, {menu::kPauseMenu});
    return result;
}

void replay_view(PPCContext* ctx, uint32_t pad) {
    if (rd8(ctx, kReplayViewStarted) == 0) {
        wr32(ctx, kReplayRequest, 1);
        wr8(ctx, kReplayViewStarted, 1);
        set_paused(ctx, 0, 0x2f4c4u);
    }
    view_track(ctx, 0x2f4ccu);
    // Exactly the leave action: pressed together with anything else it
    // does not leave.
    if (rd32(ctx, pad + kPressedActions) != kExtra) return;
    wr32(ctx, kReplayRequest, 0xffffffffu);
    wr8(ctx, kReplayViewStarted, 0);
    wr32(ctx, kSubstate, kPausedMenu);
    kill_race_sounds(ctx, 0x2f508u);
    set_paused(ctx, 1, 0x2f518u);
}

}  // namespace
}  // namespace tessel::game::race

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::race;

extern "C" {

// racePhase(r3 = the player's CtrlInput, filled this frame; r4 = the
// caller's draw word, 1 on entry): r3 = ViewTrack's result in sub-states 17
// and 18, else 0.
uint64_t FN_racePhase__2f1d4(PPCContext* ctx) {
    const uint32_t pad = ctx->r[3];
    const uint32_t draw_word = ctx->r[4];
    frame_enter(ctx, kFrame);
    uint32_t result = 0;
    switch (rd32(ctx, driver::kSubstate)) {
        case kRacing: result = racing_substate(ctx); break;
        case kPausedMenu: result = pause_menu(ctx, pad, draw_word); break;
        case kReplay:
        case kReplayToo: replay_view(ctx, pad); break;
        case kCarSetup: skidpad_setup(ctx, pad, draw_word); break;
        case kCarModel: skidpad_model(ctx, pad, draw_word); break;
        default: break;
    }
    frame_leave(ctx, kFrame);
    ctx->r[3] = result;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_racePhase__2f1d4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
