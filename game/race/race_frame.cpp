// trackIterate: one race frame on the front end's task. It reads the race's
// control port and acts on the in-race buttons, advances the finish
// sequence, copies every car's simulation output under the output
// semaphore and places the cars from the copies, runs effects, cone
// collisions and the opponents' sounds, moves the camera, draws the world,
// the rear mirror, the proximity map and the HUD with the start lights,
// fades the race sounds after the finish, measures the frame rate and, on
// the skidpad, tests its three spots. ViewTrack dispatches to it; Test_Hit,
// trackPause and trackResume have no caller.
#include <algorithm>
#include <cmath>

#include "game/camera/camera.h"
#include "game/camera/camera_fx.h"
#include "game/frontend/race.h"
#include "game/frontend/results_screens.h"
#include "game/frontend/settings.h"
#include "game/frontend/state_driver.h"
#include "game/gstate/gstate.h"
#include "game/libs/libs.h"
#include "game/opponent_ai/ai.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "game/scene/scene.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/debug_vars.h"
#include "game/shell/replay.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"
#include "game/twod/twod.h"

namespace tessel::game::racing {
namespace {

using namespace os;

// Guest routines are named by offset from kTextBase and called by address. ViewTrack reaches the
// frame function this way too, and the offset is the one in the name FN_trackIterate__190c4.
constexpr uint32_t kTrackIterate = kTextBase + 0x190c4u;
constexpr uint32_t kSwaptexNext = kTextBase + 0x3b3f4u;
constexpr uint32_t kMakeSmoke = kTextBase + 0x13984u;
constexpr uint32_t kNextToolOption = kTextBase + 0x31ca8u;
constexpr uint32_t kGetDronePosition = kTextBase + 0x13d34u;
constexpr uint32_t kEfIterate = kTextBase + 0x13c68u;
constexpr uint32_t kColTestCollisions = kTextBase + 0xf334u;
constexpr uint32_t kCamUpdate = kTextBase + 0x9340u;
constexpr uint32_t kCamFlyUpdate = kTextBase + 0x9534u;
constexpr uint32_t kShowWorld = kTextBase + 0x22764u;
constexpr uint32_t kIsRearMirrorOn = kTextBase + 0x31c58u;
constexpr uint32_t kRenderMirrorFrame = kTextBase + 0x20d44u;
constexpr uint32_t kIsProximityMapOn = kTextBase + 0x31c18u;
constexpr uint32_t kRadarSet = kTextBase + 0x212b4u;
constexpr uint32_t kTestQuad = kTextBase + 0x212ecu;
constexpr uint32_t kRenderRadarFrame = kTextBase + 0x20d00u;
constexpr uint32_t kDrawDashBoard = kTextBase + 0x153b8u;
constexpr uint32_t kRenderWheel = kTextBase + 0x16590u;
constexpr uint32_t kDrawInfoBar = kTextBase + 0x1608cu;
constexpr uint32_t kIsTrackMapOn = kTextBase + 0x31bf0u;
constexpr uint32_t kRenderMap = kTextBase + 0x1470cu;
constexpr uint32_t kDisplayModelDebugInfo = kTextBase + 0xc2a8u;
using gs::kGsReserve;
using twod::kDrawSprites;
using twod::kPositionSprite;

// Words of the frame loop.
constexpr uint32_t kSmokeAccumulator = 0x17bd10u;
constexpr uint32_t kFlyCameraFrames = 0x17bd24u;
constexpr uint32_t kViewModelWords = 0x17bd28u;  // room for 8 views
constexpr uint32_t kViewSceneFloats = 0x17bd48u; // room for 6 views
// These bounds keep view_values inside its tables, which lie back to back. The eight words from
// 0x17bd28 end at 0x17bd48, where the floats begin, and six floats end at 0x17bd60, which is
// kWatchEntry. Reading word 8 would return the first float's bits.
constexpr uint32_t kViewModelRoom = 8, kViewSceneRoom = 6;
// Holds one copy of kSimOutputCopySize bytes per opponent, indexed from 0 without the player,
// whose copy goes to kPlayerSimOutput.
constexpr uint32_t kOpponentOutputs = 0x1861a0u;
constexpr uint32_t kFpsFrameCount = 0x17bd00u;
constexpr uint32_t kRaceTimePrev = 0x181c00u;
constexpr uint32_t kFrameRate = 0x181aecu;
constexpr uint32_t kWatchEntry = 0x17bd60u, kWatchAdded = 0x17bd78u;
constexpr uint32_t kInfobarFrames = 0x17bd08u, kDashboardFrames = 0x17bd0cu;
constexpr uint32_t kVoiceOverDone1 = 0x181e68u, kVoiceOverDone2 = 0x181e6cu;
constexpr uint32_t kVoiceOverSample1 = 0x181e58u, kVoiceOverSample2 = 0x181e5cu;
constexpr uint32_t kLightFrame = 0x181bbcu, kLight3 = 0x181bc0u, kLight2 = 0x181bc4u, kLightLow = 0x181bc8u;
constexpr uint32_t kMapArt1 = 0x181b84u;
constexpr uint32_t kRaceSprites = 0x181b94u;
using camera::kRaceCamera;
using replay::replay_on;
constexpr uint32_t kCamTransition = 60, kCamView = 500;

// GameRecord fields: the race sound block's two fade knobs.
constexpr uint32_t kFadeKnobA = 7604, kFadeKnobB = 7624;

// Buttons of g_race_cport_data +28.
constexpr uint32_t kButtonCamera = 0x4, kButtonTool = 0x8, kButtonPause = 0x10, kButtonScreenshot = 0x10000;

constexpr uint8_t kFlyCamera = 1, kFinishedCamera = 2;
using record::kRaceOver;
// Both are compared with kFinishCounter, which trackIterate advances once for each frame it runs
// with the race over.
constexpr uint32_t kFinishCameraFrame = 30, kFadeFrames = 120;
constexpr uint32_t kFpsFrames = 20;
// Divided by the microseconds that 21 frames took, with the fraction dropped. For 700000
// microseconds, 21500000 / 700000 gives 30.
constexpr int32_t kFpsScale = 21500000;

// Constants of the float pool.
constexpr uint32_t kLightFrameX = 0x11abd8u,
                   kLight3X = 0x11abe0u, kLight2X = 0x11abe8u, kLightLowX = 0x11abecu, kSmokeThreshold = 0x11abf8u,
                   kSmokeChange = 0x11abfcu, kSmokePerPuff = 0x11ac00u, kOutsideScene = 0x11ac08u,
                   kMirrorX = 0x11ac0cu, kMirrorY = 0x11ac10u, kDashA = 0x11ac14u, kDashB = 0x11ac18u,
                   kInfoBarF = 0x11ac1cu, kSlideIn = 0x11ac20u, kLowest = 0x11ac24u,
                   kLightBelow = 0x11ac28u, kFadeOffset = 0x11ac2cu;

// The proximity map's register writes.
constexpr uint32_t kRadarWords[7] = {0x10000014u, 0x00000020u, 0x10009008u, 0x00000080u,
                                     0x1001801cu, 0x001200a2u, 0x001200f2u};

// The skidpad's spots: z constant, x constant, radius.
struct Spot {
    // Each member is the address of a float, not its value. in_spot adds the z constant but
    // subtracts the x constant, so a spot is centred on the negative of its z value and on its x
    // value as stored.
    uint32_t z, x, radius;
};
constexpr Spot kSpotExit{0x11ac30u, 0x11ac34u, 0x11ac38u};
constexpr Spot kSpotSecret{0x11ac3cu, 0x11ac40u, 0x11ac44u};
constexpr Spot kSpotSetup{0x11ac48u, 0x11ac4cu, 0x11ac38u};
// Travels from skidpad_spots through trackIterate's r3 to the caller of ViewTrack.
constexpr uint32_t kSetUpResult = 1000;

constexpr uint32_t kFrame = 48;

// Opponent tables count from 0, while in the racer array the player is entry 0, so opponent i is
// racer i + 1.
uint32_t opponent_model(PPCContext* ctx, uint32_t i) { return rd32(ctx, kOpponentCarModels + 4 * i); }
uint32_t opponent_comm(PPCContext* ctx, uint32_t i) { return rd32(ctx, kOpponentSimComm + 4 * i); }
// The computer cars the loop serves: the racer array, the output copies
// (ending at the count word itself) and the slow counters have room for
// the 15 beside the player, so a larger count is capped there.
uint32_t opponents(PPCContext* ctx) {
    const int32_t n = num_opponents(ctx);
    // The sign test has to come before the cast: -1 turned unsigned would be a huge number and be
    // capped to 15 instead of giving 0. A count of 20 gives 15.
    return n <= 0 ? 0 : std::min(static_cast<uint32_t>(n), kMaxRacers - 1);
}
int32_t camera_view(PPCContext* ctx) { return static_cast<int32_t>(rd32(ctx, kRaceCamera + kCamView)); }
bool camera_moving(PPCContext* ctx) { return rd32(ctx, kRaceCamera + kCamTransition) != 0; }

// Step 2: the frame is seen from inside the car.
bool in_car(PPCContext* ctx, uint32_t site) {
    // Views 0 and 1 count as inside, but a camera in transition or a replay does not. trackIterate
    // sets the kOptionY word to 1 after the cars are placed, so a zero found here holds the inside
    // view off for this frame's placement.
    return rd32(ctx, game_record(ctx) + record::kOptionY) != 0 && camera_view(ctx) <= 1 && !camera_moving(ctx) &&
           !replay_on(ctx, site);
}

// Step 4: the player's smoke, at most one puff a frame.
void player_smoke(PPCContext* ctx) {
    const uint32_t smoke = rd32(ctx, rd32(ctx, kPlayerCarModel) + 112);
    const float level = rd_f32(ctx, smoke + 20);
    // Written as a negated "greater than", so a level equal to the threshold, or one that is not a
    // number, also leaves without touching the accumulator.
    if (!(level > G(kSmokeThreshold))) return;
    wr_f32(ctx, kSmokeAccumulator, rd_f32(ctx, kSmokeAccumulator) + level);
    // The stored level is moved by a fixed step from the value read above, so the amount added to
    // the accumulator is the level before this change.
    wr_f32(ctx, smoke + 20, level + G(kSmokeChange));
    if (rd_f32(ctx, kSmokeAccumulator) > G(kSmokePerPuff)) {
        // One puff's worth is subtracted rather than the total cleared, so the remainder counts
        // towards the next puff. If a puff cost 10 and 13 had gathered, 3 would carry over. A
        // large backlog drains one puff per frame, and only on frames whose level passes the
        // threshold.
        wr_f32(ctx, kSmokeAccumulator, rd_f32(ctx, kSmokeAccumulator) - G(kSmokePerPuff));
        routine(ctx, kMakeSmoke, 0x19200u, {scene_object(ctx, rd32(ctx, kPlayerCarModel))});
    }
}

// Step 5: how long each opponent has been slow.
void slow_counters(PPCContext* ctx) {
    for (uint32_t i = 1; i <= opponents(ctx); ++i) {
        // The counter has the racer's index, so the loop starts at 1 and leaves the player's entry
        // alone.
        const uint32_t counter = ai::kSlowTicks + 4 * i;
        const int32_t v = static_cast<int32_t>(rd32(ctx, counter));
        // The counter rises on a slow frame and falls on a fast one instead of resetting: ten slow
        // frames followed by four fast ones leave 6. It stops at 0, and a speed of exactly
        // kRaceOne counts as slow.
        if (rd_f32(ctx, racer_at(i) + racer::kSpeed) > G(kRaceOne)) {
            if (v != 0) wr32(ctx, counter, static_cast<uint32_t>(v - 1));
        } else {
            wr32(ctx, counter, static_cast<uint32_t>(v + 1));
        }
    }
}

// Step 7: the in-race buttons.
void buttons(PPCContext* ctx) {
    const uint32_t actions = kRaceCPortData + 28;
    // The action word is read from memory again before each test, so a change made by one of the
    // calls is seen by the tests after it.
    if (rd32(ctx, actions) & kButtonTool) call(ctx, kNextToolOption, 0x192a0u);
    if (rd32(ctx, actions) & kButtonPause) {
        // The flag takes effect within this same frame: trackIterate tests it again after the cars
        // are placed and then skips effects, collisions and opponent sounds. The remaining buttons
        // below are still handled.
        wr32(ctx, kRacePaused, 1);
        kernel(ctx, kFlushDCacheAll, 0x192c0u, {0});
    }
    // The camera button is ignored once the race is over, and also on the first pass after a
    // resume, while kPauseResumed is still set.
    if ((rd32(ctx, actions) & kButtonCamera) && rd8(ctx, game_record(ctx) + record::kRaceProgress) != kRaceOver &&
        rd32(ctx, race::kPauseResumed) == 0)
        routine(ctx, camera::kTweenTo, 0x19300u, {kRaceCamera, 0xffffffffu, 0xfffffffeu});
    // Cleared only after the camera test, so the resume flag blocks that button for exactly one
    // pass.
    wr32(ctx, race::kPauseResumed, 0);
    if (rd32(ctx, actions) & kButtonScreenshot) wr32(ctx, driver::kScreenshotRequest, 1);
}

// Step 9: every car's output copied under the output semaphore.
void snapshot(PPCContext* ctx) {
    const uint32_t semaphore = rd32(ctx, game_record(ctx) + 8580);
    // One lock covers the player and all served opponents, so the copies belong to the same moment
    // as long as the writer takes the semaphore too. Nothing between lock and unlock may return
    // early, or the semaphore would stay held.
    kernel(ctx, kLockSemaphore, 0x19380u, {semaphore, libs::kLockWait});
    copy_guest_words(ctx, kPlayerSimOutput, rd32(ctx, kPlayerSimComm) + 104, kSimOutputCopySize);
    for (uint32_t i = 0; i < opponents(ctx); ++i)
        copy_guest_words(ctx, kOpponentOutputs + kSimOutputCopySize * i, opponent_comm(ctx, i) + 104,
                         kSimOutputCopySize);
    kernel(ctx, kUnlockSemaphore, 0x19400u, {semaphore});
}

// Steps 10 and 11: the cars placed from the copies.
void place_cars(PPCContext* ctx, bool inside) {
    // This is the address of the track's flag word, not its value; the word itself is changed and
    // put back below.
    const uint32_t flags = rd32(ctx, kTrackData) + track::kFlags;
    const uint32_t saved = rd32(ctx, flags);
    if (inside) wr32(ctx, flags, saved | track::kNoShadow);
    routine(ctx, kGetCarPosition, 0x19440u, {rd32(ctx, kPlayerSimComm), rd32(ctx, kPlayerCarModel), kPlayerPosition});
    // Restored before the opponents are placed, so the no-shadow bit applies to the player's car
    // alone. When the view is outside, this writes back the same value.
    wr32(ctx, flags, saved);
    for (uint32_t i = 0; i < opponents(ctx); ++i) {
        routine(ctx, kGetDronePosition, 0x19490u,
                {opponent_comm(ctx, i), opponent_model(ctx, i), kDronePosition, kOpponentOutputs + kSimOutputCopySize * i});
        // The model index is i but the racer index is i + 1, because racer 0 is the player.
        wr32(ctx, opponent_model(ctx, i) + 88, rd32(ctx, racer_at(i + 1) + racer::kBrakeCopy));
    }
}

// Step 13: the race camera.
void update_camera(PPCContext* ctx) {
    if (rd8(ctx, game_record(ctx) + record::kViewMode) == kFlyCamera) {
        // For a counted number of frames the ordinary camera update runs as well, ahead of the fly
        // update. A count of 3 gives three frames with both, then the fly update alone.
        if (const uint32_t left = rd32(ctx, kFlyCameraFrames); left != 0) {
            wr32(ctx, kFlyCameraFrames, left - 1);
            routine(ctx, kCamUpdate, 0x19520u, {kRaceCamera});
        }
        routine(ctx, kCamFlyUpdate, 0x19530u, {rd32(ctx, kRaceCPortData)});
    } else {
        routine(ctx, kCamUpdate, 0x19540u, {kRaceCamera});
    }
}

// Step 14: the view's model word and scene value; a view beyond either
// table's room takes the values of the other views.
void view_values(PPCContext* ctx) {
    // The defaults stand during a camera transition or a replay, so both words are written on
    // every frame and no value from an earlier view lingers.
    uint32_t word = 0;
    float scene = G(kOutsideScene);
    if (!camera_moving(ctx) && !replay_on(ctx, 0x19560u)) {
        // Read as unsigned, so a negative view fails both bounds and keeps the defaults. Views 6
        // and 7 take a model word but keep the kOutsideScene value.
        const uint32_t v = rd32(ctx, kRaceCamera + kCamView);
        if (v < kViewModelRoom) word = rd32(ctx, kViewModelWords + 4 * v);
        if (v < kViewSceneRoom) scene = rd_f32(ctx, kViewSceneFloats + 4 * v);
    }
    wr32(ctx, rd32(ctx, kPlayerCarModel) + 116, word);
    wr_f32(ctx, scene::kMsGlobals + scene::ms::kWorldHeightScale, scene);
}

// Step 17: the rear-view mirror.
void mirror(PPCContext* ctx) {
    const uint32_t gs = gstate(ctx);
    wr_f32(ctx, scene_object(ctx, rd32(ctx, kPlayerCarModel)) + 40, G(kRaceZero));
    for (uint32_t i = 0; i < opponents(ctx); ++i) wr_f32(ctx, scene_object(ctx, opponent_model(ctx, i)) + 40, G(kRaceZero));
    wr_f32(ctx, rd32(ctx, scene::kMirrorCameraMatrixWord) + 40, G(kSpinHigh));
    // The current destination is kept so that it can be put back after the mirror has been drawn
    // into its own bitmap.
    const uint32_t saved = routine(ctx, gs::kGsGetDestBuffer, 0x19680u, {gs});
    const uint32_t bitmap = rd32(ctx, scene::kMsGlobals + scene::ms::kMirrorBitmap);
    routine(ctx, gs::kGsSetDestBuffer, 0x19690u, {gs, bitmap});
    const uint32_t colour = rd32(ctx, rd32(ctx, kTrackData) + track::kAtmosphere);
    // Floating-point arguments go in f1 to f4 and are loaded right before the call, since a
    // PowerPC call may overwrite those registers. The clear colour is the track's three atmosphere
    // floats, with kRaceZero as the fourth value.
    ctx->f[1] = rd_f32(ctx, colour);
    ctx->f[2] = rd_f32(ctx, colour + 4);
    ctx->f[3] = rd_f32(ctx, colour + 8);
    ctx->f[4] = G(kRaceZero);
    routine(ctx, game::libs::kClearFrameBuffer, 0x196c0u, {gs, 1, 0});
    routine(ctx, kShowWorld, 0x196d0u, {gs, 2});
    // The mirror's last list is sent while the bitmap is still the destination; only then is the
    // saved buffer restored and the finished bitmap drawn onto it.
    routine(ctx, gs::kGsSendLastList, 0x196d8u, {gs});
    routine(ctx, gs::kGsSetDestBuffer, 0x196e4u, {gs, saved});
    ctx->f[1] = G(kMirrorX);
    ctx->f[2] = G(kMirrorY);
    routine(ctx, twod::kDrawBitmap, 0x19700u, {gs, bitmap, 0});
    routine(ctx, kRenderMirrorFrame, 0x19708u, {gs});
}

// Step 19: the proximity map; its register writes reserved first.
void proximity_map(PPCContext* ctx) {
    if (routine(ctx, kIsProximityMapOn, 0x19720u, {}) == 0) {
        // The key is set to the same value here as on the path that draws the map, so the drawing
        // that follows finds it alike in both cases.
        wr32(ctx, twod::kTextureKey, 0xffffffffu);
        return;
    }
    ctx->f[1] = G(kRadarScale);
    routine(ctx, kRadarSet, 0x19740u, {rd32(ctx, kPlayerCarModel)});
    const uint32_t gs = gstate(ctx);
    // The count must match the length of kRadarWords, because the loop below writes the words
    // directly without any further check.
    routine(ctx, kGsReserve, 0x19748u, {gs, 7});
    for (uint32_t w : kRadarWords) {
        // The word at gs + 8 is the write position. It is read and advanced by 4 for every word,
        // so the seven writes move it 28 bytes in all.
        const uint32_t at = rd32(ctx, gs + 8);
        wr32(ctx, at, w);
        wr32(ctx, gs + 8, at + 4);
    }
    routine(ctx, kTestQuad, 0x197c0u, {rd32(ctx, kPlayerCarModel)});
    for (uint32_t i = 0; i < opponents(ctx); ++i) routine(ctx, kTestQuad, 0x197e0u, {opponent_model(ctx, i)});
    wr32(ctx, twod::kTextureKey, 0xffffffffu);
    routine(ctx, kRenderRadarFrame, 0x19800u, {gstate(ctx)});
    routine(ctx, kDrawSprites, 0x19810u, {gstate(ctx), rd32(ctx, kRaceSprites)});
}

// Step 21: the two voice-overs, once each per race.
void voice_overs(PPCContext* ctx) {
    const uint32_t rec = game_record(ctx);
    const uint8_t progress = rd8(ctx, rec + record::kRaceProgress), start = rd8(ctx, rec + record::kRaceMarker);
    // A race whose marker already equals the stage skips that voice-over. The done flags are
    // tested first and set before the call, and the else limits a frame to one voice-over.
    if (rd32(ctx, kVoiceOverDone1) == 0 && progress == 3 && start != 3) {
        wr32(ctx, kVoiceOverDone1, 1);
        routine(ctx, game::sound::kSndDoVoiceOver, 0x19870u, {rec + record::kGameSound, rd32(ctx, kVoiceOverSample1)});
    } else if (rd32(ctx, kVoiceOverDone2) == 0 && progress == 5 && start != 5) {
        wr32(ctx, kVoiceOverDone2, 1);
        routine(ctx, game::sound::kSndDoVoiceOver, 0x198b0u, {rec + record::kGameSound, rd32(ctx, kVoiceOverSample2)});
    }
}

// Step 22: the dashboard in the cockpit view, else the info bar.
void hud(PPCContext* ctx) {
    // Only view 1 shows the dashboard, whereas in_car also accepts view 0.
    if (camera_view(ctx) == 1 && !camera_moving(ctx) && !replay_on(ctx, 0x198d0u)) {
        wr32(ctx, kInfobarFrames, 0);
        // Counts consecutive dashboard frames. The first three pass 1 to the drawing routine and
        // later ones pass 0. The info bar branch zeroes the count, so coming back to the cockpit
        // passes 1 for three frames again.
        const int32_t frames = static_cast<int32_t>(rd32(ctx, kDashboardFrames)) + 1;
        wr32(ctx, kDashboardFrames, static_cast<uint32_t>(frames));
        ctx->f[1] = G(kDashA);
        ctx->f[2] = G(kDashB);
        routine(ctx, kDrawDashBoard, 0x19910u, {racer_at(0), frames <= 3 ? 1u : 0u});
        call(ctx, kRenderWheel, 0x19914u);
    } else {
        wr32(ctx, kDashboardFrames, 0);
        wr32(ctx, kInfobarFrames, rd32(ctx, kInfobarFrames) + 1);
        ctx->f[1] = G(kInfoBarF);
        routine(ctx, kDrawInfoBar, 0x19950u, {racer_at(0), 1});
    }
}

// Step 24: the start lights, by race progress or (phantom races) by ticks.
void start_lights(PPCContext* ctx) {
    const uint32_t t = rd32(ctx, kSimTicksTotal);
    uint32_t light = 0;
    float x = 0;
    // Takes two addresses: the word holding the sprite's pointer, which is read only when drawing,
    // and the float with its x. Every path below either picks or returns, so light is never 0 when
    // it is used.
    auto pick = [&](uint32_t sprite, uint32_t at) {
        light = sprite;
        x = G(at);
    };
    if (routine(ctx, settings::kUiGetOpponent, 0x199a0u, {}) == kVersusPhantom) {
        // The limits are exclusive: tick 300 still shows kLightLow, 301 to 420 show kLight2, 421
        // to 624 show kLight3, and from 625 nothing is drawn.
        if (t > 624) return;
        if (t > 420)
            pick(kLight3, kLight3X);
        else if (t > 300)
            pick(kLight2, kLight2X);
        else
            pick(kLightLow, kLightLowX);
    } else {
        const uint8_t p = rd8(ctx, game_record(ctx) + record::kRaceProgress);
        // Progress 0 and 1 show kLightLow, 2 shows kLight2 and 3 shows kLight3; beyond 3 the
        // lights are gone, whatever the tick count.
        if (p > 3) return;
        if (p == 3)
            pick(kLight3, kLight3X);
        else if (p == 2)
            pick(kLight2, kLight2X);
        else
            pick(kLightLow, kLightLowX);
    }
    const float ticks = guest_utof(ctx, t, 0x19a40u);
    // The height follows the tick count, one unit per tick, until the kLowest cap holds it. After
    // tick 540 the second formula falls by one unit per tick, so the lights travel back the way
    // they came. The cap applies to both formulas.
    float y = ticks - G(kSlideIn);
    if (t > 540) y = (G(kGauge2X) - ticks) - G(kMirrorY);
    if (y > G(kLowest)) y = G(kLowest);
    ctx->f[1] = G(kLightFrameX);
    ctx->f[2] = y;
    routine(ctx, kPositionSprite, 0x19aa0u, {rd32(ctx, kLightFrame)});
    routine(ctx, kDrawSprites, 0x19ab0u, {gstate(ctx), rd32(ctx, kLightFrame)});
    ctx->f[1] = x;
    // The light hangs at a fixed offset from the frame's height, so the two move together.
    ctx->f[2] = y + G(kLightBelow);
    routine(ctx, kPositionSprite, 0x19ad0u, {rd32(ctx, light)});
    routine(ctx, kDrawSprites, 0x19ae0u, {gstate(ctx), rd32(ctx, light)});
}

// Step 25: the race-sound knobs fade over the finish's first 120 frames.
void finish_fade(PPCContext* ctx) {
    const int32_t counter = static_cast<int32_t>(rd32(ctx, kFinishCounter));
    // From 120 on the knobs are no longer written and keep the last value they were given. While
    // the counter stands still, as before the finish, the same value is written each frame.
    if (counter >= static_cast<int32_t>(kFadeFrames)) return;
    const float c = guest_itof(ctx, counter, 0x19b00u);
    // A straight line in the counter: the value equals kRaceOne when the counter equals
    // kFadeOffset and changes by 1 / kGaugeC2 per frame.
    const float v = G(kRaceOne) - (c - G(kFadeOffset)) / G(kGaugeC2);
    const uint32_t rec = game_record(ctx);
    for (uint32_t knob : {kFadeKnobA, kFadeKnobB}) {
        ctx->f[1] = v;
        audio(ctx, libs::kASetKnobPart, knob == kFadeKnobA ? 0x19b30u : 0x19b44u, {rd32(ctx, rec + knob), 0});
    }
}

// Step 27: the frame rate, measured every 21st frame.
void frame_rate(PPCContext* ctx) {
    const int32_t count = static_cast<int32_t>(rd32(ctx, kFpsFrameCount));
    // Counts 0 to 19 only advance and return; the call that finds 20 measures and resets, which
    // makes 21 frames per measurement.
    if (count < static_cast<int32_t>(kFpsFrames)) {
        wr32(ctx, kFpsFrameCount, static_cast<uint32_t>(count + 1));
        return;
    }
    // The old sample must be moved aside first, because the call below overwrites it.
    copy_guest_words(ctx, kRaceTimePrev, kRaceTimeSample, 8);
    routine(ctx, fn::kSampleSystemTime, 0x19bb0u, {kRaceTimeSample});
    // The samples are seconds and microseconds, and unsigned wraparound takes care of the borrow.
    // From 5 s 900000 to 6 s 600000 gives 1000000 + 600000 - 900000 = 700000.
    const uint32_t us = (rd32(ctx, kRaceTimeSample) - rd32(ctx, kRaceTimePrev)) * 1000000u +
                        rd32(ctx, kRaceTimeSample + 4) - rd32(ctx, kRaceTimePrev + 4);
    // Two equal samples would divide by zero, so they store 0xffffffff instead.
    wr32(ctx, kFrameRate, us != 0 ? static_cast<uint32_t>(kFpsScale / static_cast<int32_t>(us)) : 0xffffffffu);
    wr32(ctx, kFpsFrameCount, 0);
}

// The distance of the player from a skidpad spot (a sum of absolute
// differences), below its radius.
bool in_spot(PPCContext* ctx, const Spot& s) {
    const float x = rd_f32(ctx, kPlayerPosition), y = rd_f32(ctx, kPlayerPosition + 4),
                z = rd_f32(ctx, kPlayerPosition + 8);
    // Summing absolute differences makes the region a diamond rather than a sphere: offsets of 3
    // and 4 count as 7, not 5. Height counts too, measured from kRaceOne, and a sum equal to the
    // radius is outside.
    const float d = std::fabs(z + G(s.z)) + std::fabs(x - G(s.x)) + std::fabs(y - G(kRaceOne));
    return d < G(s.radius);
}

// Step 29: the skidpad's spots; 1000 in the set-up spot.
uint32_t skidpad_spots(PPCContext* ctx) {
    if (!settings::on_skidpad(ctx, 0x19c40u)) return 0;
    if (in_spot(ctx, kSpotExit)) {
        // The track is torn down before the exit call, while this task is still running to do it.
        call(ctx, game::race::kDoTrackTearDown, 0x19ca0u);
        kernel(ctx, kExit, 0x19cacu, {1});
    }
    // This spot does not end the check; the set-up spot is still tested afterwards and decides the
    // result.
    if (in_spot(ctx, kSpotSecret)) call(ctx, game::race::kActivateSecretTrack, 0x19d10u);
    return in_spot(ctx, kSpotSetup) ? kSetUpResult : 0;
}

}  // namespace
}  // namespace tessel::game::racing

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

extern "C" {

// Runs one race frame in a fixed order: input, then the output copies, then car placement, camera,
// world, and finally the overlays drawn over it. Later steps rely on earlier ones, such as the
// cars being placed from this frame's copies and the camera values being set before the world is
// drawn. The result is 0, or 1000 from the skidpad's set-up spot.
uint64_t FN_trackIterate__190c4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t rec = game_record(ctx);
    if (const uint32_t crowd = rd32(ctx, kCrowdAnim); crowd != 0) routine(ctx, kSwaptexNext, 0x190f0u, {crowd});
    // Taken before the buttons and the camera update, because it decides whether the player's car
    // is placed without its shadow.
    const bool inside = in_car(ctx, 0x19140u);
    if (!shadows_off(ctx)) wr32(ctx, camera_fx::kVolumePodList, 0);
    player_smoke(ctx);
    slow_counters(ctx);
    // The port data must be fetched and then translated before buttons reads the action word from
    // the same record.
    routine(ctx, shell::kGetCPortData, 0x19280u,
            {rd32(ctx, rec + record::kCPortArea), rd8(ctx, rec + record::kInputDevice), kRaceCPortData});
    routine(ctx, ctrl::kCtrlTranslateInput, 0x19288u, {kRaceCPortData});
    if (rd32(ctx, kRacePaused) == 0) buttons(ctx);
    if (rd8(ctx, rec + record::kRaceProgress) == kRaceOver) {
        // Tested before the increment, so a counter starting at 0 triggers the camera move on the
        // 31st frame of the finish. Since the counter moves on every such frame, the equality
        // holds once.
        if (rd32(ctx, kFinishCounter) == kFinishCameraFrame) {
            wr8(ctx, rec + record::kViewMode, kFinishedCamera);
            routine(ctx, camera::kTweenTo, 0x19360u, {kRaceCamera, 4, 0});
        }
        wr32(ctx, kFinishCounter, rd32(ctx, kFinishCounter) + 1);
    }
    snapshot(ctx);
    place_cars(ctx, inside);
    if (rd32(ctx, kRacePaused) == 0) {
        call(ctx, kEfIterate, 0x194c0u);
        call(ctx, kColTestCollisions, 0x194c4u);
        // The pause flag is read again because the two calls above may have set it.
        if (rd32(ctx, kRacePaused) == 0) play_opponent_sounds(ctx);
    }
    update_camera(ctx);
    view_values(ctx);
    // Written after in_car has used the old value, so the next frame finds it set unless something
    // clears it in between.
    wr32(ctx, rec + record::kOptionY, 1);
    routine(ctx, kShowWorld, 0x19600u, {gstate(ctx), 0});
    routine(ctx, gs::kGsSendLastList, 0x19608u, {gstate(ctx)});
    // The inside test is repeated because the buttons or the camera update may have started a
    // transition since it was first made. The mirror is drawn only if the view was inside at both
    // points.
    if (inside && rd32(ctx, rec + record::kOptionY) != 0 && camera_view(ctx) <= 1 && !camera_moving(ctx) &&
        !replay_on(ctx, 0x19640u) && routine(ctx, kIsRearMirrorOn, 0x19648u, {}) != 0)
        mirror(ctx);
    routine(ctx, game::libs::kSetSrcToCurrentDest, 0x19718u, {gstate(ctx)});
    proximity_map(ctx);
    routine(ctx, twod::kTEInit, 0x19820u, {gstate(ctx)});
    voice_overs(ctx);
    hud(ctx);
    if (routine(ctx, kIsTrackMapOn, 0x19960u, {}) != 0)
        routine(ctx, kRenderMap, 0x19980u, {gstate(ctx), rd32(ctx, kMapArt1), rd32(ctx, kMapArt2), rd32(ctx, kMapArt3)});
    start_lights(ctx);
    finish_fade(ctx);
    // The flag lives in guest memory and is set after the call, so the entry is added once rather
    // than on every frame.
    if (rd32(ctx, kWatchAdded) == 0) {
        routine(ctx, dbg::kDbgAdd, 0x19b80u, {0, kWatchEntry});
        wr32(ctx, kWatchAdded, 1);
    }
    frame_rate(ctx);
    routine(ctx, results::kTextDestBlendInit, 0x19c20u, {gstate(ctx)});
    call(ctx, kDisplayModelDebugInfo, 0x19c28u);
    const uint32_t result = skidpad_spots(ctx);
    frame_leave(ctx, kFrame);
    // Written last, so that nothing called before it can replace the result in r3.
    ctx->r[3] = result;
    return 0;
}

// ViewTrack(r3 view mode): mode 2 is one race frame; r3 = its result, else 0.
uint64_t FN_ViewTrack__1a5d4(PPCContext* ctx) {
    frame_enter(ctx, 16);
    uint32_t result = 0;
    if (ctx->r[3] == 2) {
        call(ctx, kTrackIterate, 0x1a5f0u);
        // The frame function leaves its result in r3, which is picked up before frame_leave and
        // written back after it.
        result = ctx->r[3];
    }
    frame_leave(ctx, 16);
    ctx->r[3] = result;
    return 0;
}

// Leaves r3 as it was, unlike trackPause and trackResume, which set it to 0.
uint64_t FN_Test_Hit__1aa3c(PPCContext*) { return 0; }
uint64_t FN_trackPause__1aa48(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}
uint64_t FN_trackResume__1aa58(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}

}  // extern "C"

namespace {
// Each function above needs a row here, since this table is what is handed over with the module
// below.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_trackIterate__190c4), GAME_ROW(FN_ViewTrack__1a5d4),   GAME_ROW(FN_Test_Hit__1aa3c),
    GAME_ROW(FN_trackPause__1aa48),   GAME_ROW(FN_trackResume__1aa58),
};
// Constructed during static initialisation. It stays below kRows in the file, and std::size keeps
// the count in step when rows are added.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
