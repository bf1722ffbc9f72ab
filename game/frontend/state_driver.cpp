// StateDriver, the game's main loop. main calls it once on the game task
// and it never returns: each pass is one game frame, from the host's frame
// hook through the pad read and the current state's handler to the frame
// end, which plays the requested interface sounds, sends the last command
// list, swaps the display buffers (with a transition when one was asked for
// the frame before) and re-initialises the triangle engine. This file holds
// the loop, the frame end, the two halves of a screen change and the
// screensaver state; the title, menu and race handlers have files of their
// own and reach the frame end only through the state and request words.
#include "game/display/display.h"
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/frontend/state_driver.h"
#include "game/gstate/gstate.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "runtime/frame_pacing.h"
#include "game/shell/high_scores.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"
#include "game/twod/twod.h"

#include <iterator>

namespace tessel::game::driver {
namespace {

constexpr uint32_t kEntryOffset = 0x2fa4cu;
constexpr uint32_t kLoopHead = 0x2fb88u;  // the frame tick point and the resume pc

// Functions only the loop calls.
constexpr uint32_t kTwoDInit = kTextBase + 0x4d478u;
constexpr uint32_t kConnectEventBroker = kTextBase + 0xf770u;
constexpr uint32_t kRegisterDevices = kTextBase + 0xf660u;
constexpr uint32_t kAssignInputs = kTextBase + 0x2f90cu;
constexpr uint32_t kInitScreensaver = kTextBase + 0x27eb0u;
constexpr uint32_t kIterateScreensaver = kTextBase + 0x27f24u;

// Image data.
constexpr uint32_t kSemaphoreName = 0x131ec1u;
constexpr uint32_t kPadMap = 0x17c718u;
constexpr uint32_t kStickMap = 0x17c750u;

// Audio folio ordinals that replay an interface sound.
using libs::kAStopInstrument, libs::kAReleaseInstrument, libs::kAStartInstrument;

constexpr int32_t kScreensaverIdleFrames = 15000;
constexpr uint32_t kSlideEnd = 400, kSlideStep = 20;

// The request words the frame end turns into sounds, in the order it plays
// them, with the sound each plays.
struct SoundRequest {
    uint32_t word, sound;
};
constexpr SoundRequest kSoundRequests[] = {
    {kMenuMoved, 0}, {kMenuValueChanged, 1}, {kSoundSpecial, 2}, {kSoundSelect, 3}, {kSoundReject, 4},
};

using Handler = void (*)(PPCContext*);

// State 1 by sub-state, from sub-state 6 on.
constexpr uint32_t kFirstMenu = 6;
constexpr Handler kMenuHandlers[] = {
    options_menu,      // 6
    nullptr,           // 7
    car_setup_menu,    // 8
    car_model_view,    // 9
    nullptr, nullptr, nullptr,
    credits_screen,    // 13
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,           // 26
    main_menu,         // 27
    race_setup_menu,   // 28
    nullptr,           // 29: only a marker while the screensaver runs
    high_score_viewer, // 30
    post_race_table,   // 31
    name_entry,        // 32
};

void menus_state(PPCContext* ctx) {
    if (pressed(ctx) & kScreenshot) wr32(ctx, kScreenshotRequest, 1);
    const uint32_t index = rd32(ctx, kSubstate) - kFirstMenu;  // unsigned: below 6 runs nothing
    if (index < std::size(kMenuHandlers) && kMenuHandlers[index]) kMenuHandlers[index](ctx);
}

// State 5: the screensaver runs until a button is pressed, then the menu it
// interrupted comes back.
void screensaver_state(PPCContext* ctx) {
    routine(ctx, kIterateScreensaver, 0x30388u, {rd32(ctx, game_record(ctx) + record::kGState)});
    if (pressed(ctx) == 0) return;
    wr32(ctx, kSubstate, rd32(ctx, kReturnSubstate));
    wr32(ctx, kState, rd32(ctx, kTransitionState));
    wr32(ctx, kReturnFlag, 1);
    wr32(ctx, kTransitionActive, 1);
    wr32(ctx, kReturnSubstate, kScreensaverSubstate);
    wr32(ctx, kTransitionState, kScreensaver);
}

// State 6: the new screen slides in from offset 400 down to 20; at 0 the
// saved state takes over with the change's next sub-state.
void change_in_state(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, kTransitionFrame);
    call(ctx, rd32(ctx, kNewDraw), 0x303c8u);
    const uint32_t frame = rd32(ctx, kTransitionFrame) - kSlideStep;
    wr32(ctx, kTransitionFrame, frame);
    if (frame != 0) return;
    wr32(ctx, kReturnFlag, 1);
    wr32(ctx, kReturnSubstate, rd32(ctx, kSubstate));
    wr32(ctx, kSubstate, rd32(ctx, kTransitionSubstate));
    wr32(ctx, kState, rd32(ctx, kTransitionState));
    wr32(ctx, kTransitionState, kChangeIn);
}

// State 7: the old screen slides out over offsets 0 to 380.
void change_out_state(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, kTransitionFrame);
    call(ctx, rd32(ctx, kOldDraw), 0x30410u);
    const uint32_t frame = rd32(ctx, kTransitionFrame) + kSlideStep;
    wr32(ctx, kTransitionFrame, frame);
    if (static_cast<int32_t>(frame) >= static_cast<int32_t>(kSlideEnd)) wr32(ctx, kState, kChangeIn);
}

constexpr Handler kStateHandlers[8] = {
    title_state, menus_state, race_loading_state, race_state,
    race_end_state, screensaver_state, change_in_state, change_out_state,
};

// Set-up, once per game: the frame, the state words, the registers, the
// pad record, the high scores, the 2D layer, the race semaphore, the zones,
// the interface sounds and the input devices.
void set_up(PPCContext* ctx) {
    frame_enter(ctx, kFrameSize);
    const uint32_t sp = ctx->r[1];
    for (unsigned r = 16; r <= 31; ++r) wr32(ctx, sp + kSavedRegs + 4 * (r - 16), ctx->r[r]);
    wr32(ctx, sp + kNoInputDevice, 0);
    wr32(ctx, sp + kShowroomParam, rd32(ctx, kBitmapPosition));

    wr32(ctx, kState, 0);
    wr32(ctx, kTransitionState, 0);
    wr32(ctx, kSubstate, 0);
    wr32(ctx, kReturnSubstate, 0);
    wr32(ctx, kReturnFlag, 0);
    wr32(ctx, kTransitionActive, rd32(ctx, kReturnFlag));

    for (unsigned r : {kRBitmap3, kRIdle, kRQuickStart, kRSwapSave, kRBitmap2, kRLoading, kRLoaded, kROutcome,
                       kRBitmap1, kRTimer, kRDraw})
        ctx->r[r] = 0;
    ctx->r[kREntry] = 1;
    ctx->r[kRPreview] = static_cast<uint32_t>(-100);
    ctx->r[kRFade] = 255;

    kernel(ctx, kMemSet, 0x2faa8u, {sp + kPad, 0, ctrl::kSize});
    call(ctx, hs::kLoadHighScores, 0x2faacu);
    call(ctx, kTwoDInit, 0x2fab0u);
    const uint32_t semaphore = kernel(ctx, kCreateSemaphore, 0x2fac4u, {kSemaphoreName, 0});
    wr32(ctx, game_record(ctx) + record::kRaceSemaphore, semaphore);
    routine(ctx, kMemDefineZone, 0x2fad8u, {1});
    routine(ctx, game::sound::kSndInitUISound, 0x2fae4u, {kUiSounds});
    routine(ctx, shell::kMemDefineTemp, 0x2faecu, {1});
    call(ctx, kConnectEventBroker, 0x2faf0u);
    wr32(ctx, game_record(ctx) + record::kCPortArea, ctx->r[3]);
    routine(ctx, kRegisterDevices, 0x2fb04u, {sp + kPadCount, sp + kStickCount});
    routine(ctx, kAssignInputs, 0x2fb24u,
            {rd32(ctx, sp + kPadCount), rd32(ctx, sp + kStickCount), sp + kNoInputDevice, sp + kPad});
    wr32(ctx, sp + kPad + ctrl::kPadMap, kPadMap);
    wr32(ctx, sp + kPad + ctrl::kStickMap, kStickMap);
}

// The loop head: frame tick, pad read, draw flag and idle count.
void frame_head(PPCContext* ctx) {
    ctx->pc = kLoopHead;
    m2_guest_frame_tick(ctx, kLoopHead);
    const uint32_t sp = ctx->r[1];
    const uint32_t rec = game_record(ctx);
    routine(ctx, shell::kGetCPortData, 0x2fb9cu, {rd32(ctx, rec + record::kCPortArea), rd8(ctx, rec + record::kInputDevice),
                                           sp + kPad});
    routine(ctx, ctrl::kCtrlTranslateInput, 0x2fba4u, {sp + kPad});
    ctx->r[kRDraw] = 1;
    ctx->r[kRIdle] = held(ctx) == 0 ? ctx->r[kRIdle] + 1 : 0;
}

void frame_end(PPCContext* ctx) {
    for (uint32_t i = 0; i < std::size(kSoundRequests); ++i) {
        if (rd32(ctx, kSoundRequests[i].word) == 0) continue;
        play_ui_sound(ctx, kSoundRequests[i].sound, 0x30460u + 0x24u * i);
        wr32(ctx, kSoundRequests[i].word, 0);
    }

    if (static_cast<int32_t>(ctx->r[kRIdle]) >= kScreensaverIdleFrames && rd32(ctx, kState) == kMenus) {
        wr32(ctx, kReturnFlag, 1);
        wr32(ctx, kReturnSubstate, rd32(ctx, kSubstate));
        wr32(ctx, kSubstate, kScreensaverSubstate);
        wr32(ctx, kTransitionActive, 1);
        wr32(ctx, kTransitionState, kMenus);
        wr32(ctx, kState, kScreensaver);
        ctx->r[kRSwapSave] = 1;
        call(ctx, kInitScreensaver, 0x30554u);
    }

    const uint32_t rec = game_record(ctx);
    if (ctx->r[kRDraw] != 0) {
        routine(ctx, gs::kGsSendLastList, 0x30564u, {rd32(ctx, rec + record::kGState)});
        if (rd32(ctx, kScreenshotRequest) != 0) {
            wr32(ctx, kScreenshotRequest, 0);
            routine(ctx, gs::kGsWaitIO, 0x30580u, {rd32(ctx, rec + record::kGState)});
            routine(ctx, display::kScreenshot, 0x30588u, {rec + record::kDisplay});
        }
        const uint32_t kind = rd32(ctx, kSwapTransition);
        if (kind == 0)
            routine(ctx, display::kSwapBuffers, 0x305a0u, {rec + record::kDisplay, ctx->r[kRSwapSave]});
        else
            routine(ctx, display::kSwapBuffersTrans, 0x305b0u, {rec + record::kDisplay, kind});
        wr32(ctx, kSwapTransition, rd32(ctx, kNextTransition));
        wr32(ctx, kNextTransition, 0);
        ctx->r[kRSwapSave] = 0;
    }

    wr32(ctx, twod::kTextureKey, 0xffffffffu);
    ctx->r[kRTimer] -= 1;
    routine(ctx, twod::kTEInit, 0x305d8u, {rd32(ctx, rec + record::kGState)});
}

}  // namespace

// ---- shared steps ----------------------------------------------------------------

uint32_t held(PPCContext* ctx) { return rd32(ctx, ctx->r[1] + kHeld); }
uint32_t pressed(PPCContext* ctx) { return rd32(ctx, ctx->r[1] + kPressed); }

void start_screen_change(PPCContext* ctx, uint32_t old_draw, uint32_t new_draw, uint32_t substate) {
    wr32(ctx, kSoundSelect, 1);
    begin_screen_change(ctx, old_draw, new_draw, substate);
}

void begin_screen_change(PPCContext* ctx, uint32_t old_draw, uint32_t new_draw, uint32_t substate) {
    wr32(ctx, kOldDraw, old_draw);
    wr32(ctx, kNewDraw, new_draw);
    wr32(ctx, kTransitionSubstate, substate);
    wr32(ctx, kTransitionFrame, 0);
    wr32(ctx, kTransitionActive, 1);
    wr32(ctx, kTransitionState, rd32(ctx, kState));
    wr32(ctx, kState, kChangeOut);
}

void enter_substate(PPCContext* ctx, uint32_t substate) {
    wr32(ctx, kReturnFlag, 1);
    wr32(ctx, kReturnSubstate, rd32(ctx, kSubstate));
    wr32(ctx, kSubstate, substate);
}

void leave_for(PPCContext* ctx, uint32_t state, uint32_t substate) {
    wr32(ctx, kTransitionActive, 1);
    wr32(ctx, kTransitionState, rd32(ctx, kState));
    wr32(ctx, kState, state);
    enter_substate(ctx, substate);
}

void reject_unhandled(PPCContext* ctx, uint32_t accepted) {
    if (pressed(ctx) & ~accepted) wr32(ctx, kSoundReject, 1);
}

void draw_screen(PPCContext* ctx, uint32_t draw_fn, uint32_t site) { routine(ctx, draw_fn, site, {0}); }

void clear_begun_frame(PPCContext* ctx) {
    const uint32_t gstate = rd32(ctx, game_record(ctx) + record::kGState);
    wr32(ctx, gstate + 104, rd32(ctx, gstate + 104) & ~1u);
}

void set_music_volume_from_option(PPCContext* ctx, uint32_t site) {
    constexpr uint32_t kVolumeScale = 0x131d3cu;  // f32
    call(ctx, settings::kUiGetMusicVolume, site);
    const float option = guest_itof(ctx, static_cast<int32_t>(ctx->r[3]), site + 8);
    ctx->f[1] = option / G(kVolumeScale);
    call(ctx, kSndSetMusicVolume, site + 16);
}

void play_ui_sound(PPCContext* ctx, uint32_t k, uint32_t site) {
    const uint32_t item = rd32(ctx, ui_sound_item(k));
    audio(ctx, kAStopInstrument, site, {item, 0});
    audio(ctx, kAStartInstrument, site + 12, {item, 0});
    audio(ctx, kAReleaseInstrument, site + 24, {item, 0});
}

}  // namespace tessel::game::driver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::driver;

extern "C" {

// StateDriver(): never returns. A save state taken at the loop head resumes
// there with every register and the frame as they were, so the set-up runs
// only on a fresh start.
uint64_t FN_StateDriver__2fa4c(PPCContext* ctx) {
    if (m2_guest_resume_target(ctx, kEntryOffset) != kLoopHead) set_up(ctx);
    for (;;) {
        frame_head(ctx);
        const uint32_t state = rd32(ctx, kState);
        if (state < std::size(kStateHandlers)) kStateHandlers[state](ctx);
        frame_end(ctx);
    }
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_StateDriver__2fa4c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
