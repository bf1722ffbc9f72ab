// The front end's state driver, the game's main loop: its state words, the
// frame-end request words, the driver's guest stack frame and the handlers
// its dispatch runs. StateDriver is one guest function; its handlers are
// host functions on the same context and frame, so every value that lives
// across frames stays in r16-r30 or in the frame, never in host locals.
#pragma once

#include <cstdint>

#include "game/frontend/menu.h"
#include "game/frontend/settings.h"
#include "game/game.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/libs/libs.h"

namespace tessel::game::driver {

// ---- front-end state words (uninitialised data) -----------------------------
constexpr uint32_t kState = 0x1877d8u;             // g_frontend_state, 0-7
constexpr uint32_t kSubstate = 0x1877dcu;          // g_frontend_substate
constexpr uint32_t kTransitionState = 0x1877e0u;   // g_transition_state: the state left last
constexpr uint32_t kReturnSubstate = 0x1877e4u;    // g_frontend_return_substate
constexpr uint32_t kTransitionActive = 0x1877e8u;  // g_transition_active
constexpr uint32_t kReturnFlag = 0x1877ecu;        // g_frontend_return_flag
constexpr uint32_t kOldDraw = 0x1877f0u;           // g_transition_old_draw
constexpr uint32_t kNewDraw = 0x1877f4u;           // g_transition_new_draw
constexpr uint32_t kTransitionFrame = 0x1877f8u;   // g_transition_frame, 0-400 by 20
constexpr uint32_t kTransitionSubstate = 0x1877fcu;  // g_transition_substate

// f32 pool word of two roles: the title pictures' x and y, and the
// showroom's start parameter.
constexpr uint32_t kBitmapPosition = 0x131d34u;

// The menus' music piece.
constexpr uint32_t kMenuMusic = 1;

// ---- frame-end request words (.data) ------------------------------------------
constexpr uint32_t kSwapTransition = 0x17d8acu;   // g_swap_transition: kind of this frame's swap
constexpr uint32_t kNextTransition = 0x17d8b0u;   // g_next_transition: kind of the next swap
constexpr uint32_t kScreenshotRequest = 0x17d8b4u;  // g_screenshot_request
constexpr uint32_t kMenuMoved = menu::kMoved;        // g_menu_moved: sound 0
constexpr uint32_t kSoundSpecial = 0x17d8bcu;       // g_sound_request_special: sound 2
constexpr uint32_t kMenuValueChanged = menu::kValueChanged;  // g_menu_value_changed: sound 1
constexpr uint32_t kSoundSelect = 0x17d8c4u;        // g_sound_request_select: sound 3
constexpr uint32_t kSoundReject = 0x17d8c8u;        // g_sound_request_reject: sound 4

// g_ui_sounds: user-interface sound k's instrument item is the word at
// +48 + 28 k.
constexpr uint32_t kUiSounds = 0x187808u;
constexpr uint32_t ui_sound_item(uint32_t k) { return kUiSounds + 48u + 28u * k; }


// ---- states -------------------------------------------------------------------
enum State : uint32_t {
    kTitle = 0,
    kMenus = 1,
    kRaceLoading = 2,
    kRace = 3,
    kRaceEnd = 4,
    kScreensaver = 5,
    kChangeIn = 6,   // second half of a screen change
    kChangeOut = 7,  // first half
};
constexpr uint32_t kScreensaverSubstate = 29;
constexpr uint32_t kMainMenu = 27;

// ---- the driver's frame (offsets from r1) ---------------------------------------
constexpr uint32_t kFrameSize = 216;
constexpr uint32_t kPad = 8;               // the driver's CtrlInput (44 bytes)
constexpr uint32_t kHeld = kPad + 20;      // translated buttons held
constexpr uint32_t kPressed = kPad + 28;   // translated buttons newly pressed
constexpr uint32_t kNoInputDevice = 52;    // third argument of AssignInputs
constexpr uint32_t kShowroomParam = 56;    // f32 passed by address to showRoomIterate
constexpr uint32_t kCardPath = 60;         // 32-byte buffer for FindMicroCard
constexpr uint32_t kPadCount = 92, kStickCount = 96;
constexpr uint32_t kRaceDrawWord = 100;    // racePhase's draw flag
constexpr uint32_t kTrackMovies = 104;     // copy of g_track_movies (6 words)
constexpr uint32_t kResultMovies = 128;    // copy of g_result_movies (4 words)
constexpr uint32_t kSavedRegs = 152;       // r16-r31

// ---- the driver's registers ------------------------------------------------------
constexpr unsigned kRFinish = 16;      // finish countdown
constexpr unsigned kRBitmap3 = 17;     // third title bitmap
constexpr unsigned kRIdle = 18;        // frames in a row with nothing held
constexpr unsigned kRQuickStart = 19;
constexpr unsigned kRSwapSave = 20;    // second argument of Dsply_SwapBuffers
constexpr unsigned kRBitmap2 = 21;     // second title bitmap
constexpr unsigned kRLoading = 22;     // race loading started
constexpr unsigned kRLoaded = 23;      // first loader gone
constexpr unsigned kRFade = 24;        // race-loading fade level
constexpr unsigned kROutcome = 25;     // 0 won, 1 lost, 2 did not finish
constexpr unsigned kRBitmap1 = 26;     // first title bitmap
constexpr unsigned kRTimer = 27;       // title timer, one less each frame
constexpr unsigned kRDraw = 28;        // 0: the frame end neither sends nor swaps
constexpr unsigned kREntry = 29;       // title-screen entry flag
constexpr unsigned kRPreview = 30;     // race set-up music countdown

// ---- guest functions the handlers share ---------------------------------------------
constexpr uint32_t kUiGetTrack = settings::kUiGetTrack;
constexpr uint32_t kUiLoadArt = kTextBase + 0x3a918u;
constexpr uint32_t kUiUnloadArt = kTextBase + 0x3ab5cu;
constexpr uint32_t kUiDrawPause = kTextBase + 0x37f3cu;
constexpr uint32_t kUiDrawMain = kTextBase + 0x3811cu;
constexpr uint32_t kUiDrawConfigRace = kTextBase + 0x382ecu;
constexpr uint32_t kUiDrawOptions = kTextBase + 0x386acu;
constexpr uint32_t kUiDrawConfigCar = kTextBase + 0x38d84u;
constexpr uint32_t kUiDrawConfigCarModel = kTextBase + 0x390b0u;  // UI_DrawConfigCar_showmodel
constexpr uint32_t kUiDrawHighScoresViewer = kTextBase + 0x392b4u;  // UI_DrawHighScores_fromUI
constexpr uint32_t kUiDrawHighScoresPostRace = kTextBase + 0x39554u;
constexpr uint32_t kUiDrawHighScoresNameEntry = kTextBase + 0x3998cu;
constexpr uint32_t kSetConfigCarPointer = kTextBase + 0x2e588u;
constexpr uint32_t kLoadPrefs = kTextBase + 0x2f778u;
constexpr uint32_t kSavePrefs = kTextBase + 0x2f82cu;
constexpr uint32_t kMemDefineZone = kTextBase + 0x25d6cu;
constexpr uint32_t kSndSetMusicVolume = kTextBase + 0x28ca0u;

// Kernel ordinals the driver uses.
using libs::kScavengeMem, libs::kMemSet, libs::kLookupItem, libs::kFlushDCacheAll, libs::kAllocSignal, libs::kFindItem,
      libs::kSendSignal, libs::kWaitSignal, libs::kCreateSemaphore, libs::kCreateThread;

// Translated action bits.
using ctrl::kUp, ctrl::kDown, ctrl::kLeft, ctrl::kRight, ctrl::kConfirm, ctrl::kBack, ctrl::kExtra, ctrl::kScreenshot;

// ---- shared steps of the handlers ------------------------------------------------------

// The game record's address (g_game_record).
using game::record::game_record;
uint32_t held(PPCContext* ctx);
uint32_t pressed(PPCContext* ctx);

// A screen change from the screen drawn by old_draw to the one drawn by
// new_draw, entering substate when it ends: state 7 takes over from the
// next frame. start_screen_change also asks for the confirm sound.
void begin_screen_change(PPCContext* ctx, uint32_t old_draw, uint32_t new_draw, uint32_t substate);
void start_screen_change(PPCContext* ctx, uint32_t old_draw, uint32_t new_draw, uint32_t substate);
// Moves to another sub-state of the current state, noting the one left.
void enter_substate(PPCContext* ctx, uint32_t substate);
// Leaves for state/substate, noting the state and sub-state left.
void leave_for(PPCContext* ctx, uint32_t state, uint32_t substate);
// The reject sound when the pressed word has a bit outside accepted.
void reject_unhandled(PPCContext* ctx, uint32_t accepted);
// Draws the screen of draw_fn in place (slide offset 0).
void draw_screen(PPCContext* ctx, uint32_t draw_fn, uint32_t site);
// Clears the GState's begun-frame bit after a movie.
void clear_begun_frame(PPCContext* ctx);
// sndSetMusicVolume(UI_GetMusicVolume() / the image's volume scale).
void set_music_volume_from_option(PPCContext* ctx, uint32_t site);
// Plays user-interface sound k at once: stop, start, release its instrument.
void play_ui_sound(PPCContext* ctx, uint32_t k, uint32_t site);

// ---- handlers ----------------------------------------------------------------------------
void title_state(PPCContext* ctx);
// State 1's sub-states 6 (options), 8, 9, 13, 27, 28 and 30.
void options_menu(PPCContext* ctx);
void car_setup_menu(PPCContext* ctx);
void car_model_view(PPCContext* ctx);
void credits_screen(PPCContext* ctx);
void main_menu(PPCContext* ctx);
void race_setup_menu(PPCContext* ctx);
void high_score_viewer(PPCContext* ctx);
// States 2, 3 and 4 and state 1's sub-states 31 and 32.
void race_loading_state(PPCContext* ctx);
void race_state(PPCContext* ctx);
void race_end_state(PPCContext* ctx);
void post_race_table(PPCContext* ctx);
void name_entry(PPCContext* ctx);

}  // namespace tessel::game::driver
