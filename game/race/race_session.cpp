// trackInit_2: the race session task. It sets the race up (scene and car
// models, sounds, the cars in the simulation), starts the car-simulation
// thread and waits for its first output, places the cameras, tells the
// front end that the race is ready and then sleeps until the front end ends
// the race; it then stops the simulation thread, keeps or frees the replay
// and the phantom, and releases everything in a fixed order.
//
// The task is resumable at its two long waits (0x18d0c, 0x18ea4): a
// restored task goes on from the wait with its frame and saved registers,
// re-running none of its set-up.
//
// A race that can never start ends the run: when the task ends (a punt)
// before it reports the race ready, the front end would wait for the ready
// signal forever, so the host is asked to stop with the guest-gate code.
#include <exception>

#include "game/camera/camera.h"
#include "game/carsim/world.h"
#include "game/frontend/race.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/race/session_phases.h"
#include "runtime/gate_stop.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"

namespace tessel::game::racing {
namespace {

using namespace os;
using namespace session;

constexpr uint32_t kEntryOffset = 0x1726cu;
constexpr uint32_t kFirstOutputWait = 0x18d0cu;  // resume points
constexpr uint32_t kRaceEndWait = 0x18ea4u;

constexpr uint32_t kLoadConfigArt = kTextBase + 0x3aa28u;
constexpr uint32_t kUnloadConfigArt = kTextBase + 0x3ab94u;
constexpr uint32_t kColMakeCones = kTextBase + 0xebe0u;
constexpr uint32_t kEchoInit = kTextBase + 0x126e8u;
constexpr uint32_t kMsBuildAreas = kTextBase + 0x25c48u;
constexpr uint32_t kCamSetFixed = kTextBase + 0x9314u;
constexpr uint32_t kCamInitModule = kTextBase + 0x9190u;
constexpr uint32_t kRepSavePhantom = kTextBase + 0x27100u;
constexpr uint32_t kRepFreePhantom = kTextBase + 0x27424u;
constexpr uint32_t kRepFree = kTextBase + 0x26b54u;
constexpr uint32_t kProfileClose = kTextBase + 0x1122cu;

constexpr uint32_t kCarSimName = 0x11af0fu;
constexpr uint32_t kThreadStack = 8192;

constexpr uint32_t kConeModel = 0x181b18u;       // g_effect_pods_4
constexpr uint32_t kMapArtFlag = 0x40000000u;
using camera::kRaceCamera;
constexpr uint32_t kCameraMode = 5;
constexpr uint32_t kThreadGone = 0x10;           // the signal a task gets when a child ends

uint32_t get_track(PPCContext* ctx, uint32_t site) { return routine(ctx, settings::kUiGetTrack, site, {}); }

// The player's SimComm output block copied under the output semaphore.
void copy_player_output(PPCContext* ctx) {
    const uint32_t semaphore = game_record(ctx) + 8580;
    kernel(ctx, kLockSemaphore, 0x18d58u, {rd32(ctx, semaphore), libs::kLockWait});
    copy_guest_words(ctx, kPlayerSimOutput, rd32(ctx, kPlayerSimComm) + 104, kSimOutputCopySize);
    kernel(ctx, kUnlockSemaphore, 0x18d90u, {rd32(ctx, semaphore)});
}

// Watches set-up up to the ready signal: the task leaving it by the guest's
// exit (the kernel unwinds the task) means the race never starts.
class SetUpWatch {
public:
    SetUpWatch() : unwinding_(std::uncaught_exceptions()) {}
    SetUpWatch(const SetUpWatch&) = delete;
    SetUpWatch& operator=(const SetUpWatch&) = delete;
    ~SetUpWatch() {
        if (std::uncaught_exceptions() > unwinding_)
            request_gate_stop("race set-up failed: the race session task ended before the race was ready");
    }

private:
    int unwinding_;
};

// Phases 2 to 8.3: set-up, then the car-simulation thread.
void set_up_race(PPCContext* ctx, uint32_t frame) {
    if (get_track(ctx, 0x172a0u) == kSkidpad) call(ctx, kLoadConfigArt, 0x172acu);
    call(ctx, game::libs::kOpenAudioFolio, 0x172b0u);
    wr32(ctx, race::kEndSignal, kernel(ctx, kAllocSignal, 0x172bcu, {0}));
    set_up_scene(ctx, frame);
    set_up_sounds(ctx);
    ctx->r[31] = put_cars_into_simulation(ctx, frame);

    routine(ctx, fn::kSampleSystemTime, 0x18cc8u, {kRaceTimeSample});
    routine(ctx, game::sound::kSndStartMusic, 0x18cd0u, {0});
    wr32(ctx, kCarSimThread,
         kernel(ctx, kCreateThread, 0x18cf8u, {kTextBase + 0xb054u, kCarSimName, ctx->r[31], kThreadStack}));
    ctx->r[3] = rd32(ctx, kCarSimSignal);
}

// Phases 8.5 to 8.16: cones, echo zones, cameras; the race is ready.
void start_race(PPCContext* ctx, uint32_t frame) {
    wr32(ctx, kPlayerSimCar, rd32(ctx, rd32(ctx, kPlayerSimComm) + 980));
    const uint32_t track = rd32(ctx, kTrackData);
    routine(ctx, kColMakeCones, 0x18d30u,
            {rd32(ctx, kConeModel), rd32(ctx, track + track::kConeMatrices), rd32(ctx, track + track::kConeCount)});
    routine(ctx, kEchoInit, 0x18d3cu, {rd32(ctx, rd32(ctx, kTrackData) + track::kEchoZones)});
    for (uint32_t art : {kMapArt2, kMapArt3}) {
        const uint32_t rec = rd32(ctx, art);
        wr32(ctx, rec, rd32(ctx, rec) | kMapArtFlag);
    }
    routine(ctx, kMsBuildAreas, 0x18d48u, {rd32(ctx, scene::kTrackObjectsWord)});
    const uint32_t point = frame + kCameraPoint;
    copy_guest_words(ctx, point, camera::kFixedPoint, 16);
    copy_player_output(ctx);
    routine(ctx, kGetCarPosition, 0x18dacu, {rd32(ctx, kPlayerSimComm), rd32(ctx, kPlayerCarModel), kPlayerPosition});
    const uint32_t matrix = rd32(ctx, rd32(ctx, rd32(ctx, kPlayerCarModel) + 16) + 16);
    routine(ctx, game::libs::kPointTransform, 0x18dc8u, {point, point, matrix});
    routine(ctx, kCamSetFixed, 0x18dd4u, {kRaceCamera, point});
    routine(ctx, kCamInitModule, 0x18df0u,
            {kRaceCamera, rd32(ctx, rd32(ctx, rd32(ctx, kPlayerCarModel) + 16) + 16), kCameraMode});
    wr32(ctx, kRaceRunning, 1);
    kernel(ctx, kSendSignal, 0x18e98u, {rd32(ctx, race::kParentTask), rd32(ctx, race::kReadySignal)});
    ctx->r[3] = rd32(ctx, race::kEndSignal);
}

// Phase 10: the teardown, in its fixed order.
void tear_down_race(PPCContext* ctx) {
    call(ctx, game::sound::kSndStopMusic, 0x18eacu);
    wr8(ctx, game_record(ctx) + 92, 0);
    kernel(ctx, kSendSignal, 0x18ecc, {rd32(ctx, kCarSimThread), rd32(ctx, kCarSimStopSignal)});
    do {
        kernel(ctx, kWaitSignal, 0x18ed4u, {kThreadGone});
    } while (kernel(ctx, kLookupItem, 0x18ee0u, {rd32(ctx, kCarSimThread)}) != 0);

    if (routine(ctx, settings::kUiGetOpponent, 0x18ef0u, {}) == kVersusPhantom) {
        if (rd32(ctx, kPlayerPlace) == 1) routine(ctx, kRepSavePhantom, 0x18f14u, {get_track(ctx, 0x18f08u)});
        call(ctx, kRepFreePhantom, 0x18f18u);
    } else {
        routine(ctx, kRepFree, 0x18f28u, {game_record(ctx) + 116});
    }
    routine(ctx, game::carsim::kEndSimworld, 0x18f34u, {rd32(ctx, kSimWorld)});
    call(ctx, kProfileClose, 0x18f38u);
    if (get_track(ctx, 0x18f3cu) == kSkidpad) call(ctx, kUnloadConfigArt, 0x18f4cu);
    tear_down_sounds(ctx);
    kernel(ctx, kFreeSignal, 0x190a0u, {rd32(ctx, kCarSimSignal)});
    if (const uint32_t memory = rd32(ctx, kPlayerSetupMemory); memory != 0)
        routine(ctx, fn::kFree, 0x190b8u, {memory});
    routine(ctx, shell::kMemFreeZone, 0x190c4u, {1});
    wr32(ctx, kTrackImage, 0);
    wr32(ctx, kCarImage, 0);
    wr32(ctx, scene::kCameraMatrixWord, 0);
}

}  // namespace
}  // namespace tessel::game::racing

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

extern "C" {

uint64_t FN_trackInit_2__1726c(PPCContext* ctx) {
    const uint32_t resume = m2_guest_resume_target(ctx, kEntryOffset);
    if (resume != kRaceEndWait) {
        SetUpWatch watch;
        if (resume != kFirstOutputWait) {
            frame_enter(ctx, session::kFrameSize);
            for (uint32_t i = 0; i < 4; ++i) wr32(ctx, ctx->r[1] + session::kSavedRegs + 4 * i, ctx->r[28 + i]);
            set_up_race(ctx, ctx->r[1]);
        }
        selector_call(ctx, 1, os::kWaitSignal, kFirstOutputWait);
        start_race(ctx, ctx->r[1]);
    }
    const uint32_t frame = ctx->r[1];
    selector_call(ctx, 1, os::kWaitSignal, kRaceEndWait);
    tear_down_race(ctx);
    for (uint32_t i = 0; i < 4; ++i) ctx->r[28 + i] = rd32(ctx, frame + session::kSavedRegs + 4 * i);
    frame_leave(ctx, session::kFrameSize);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_trackInit_2__1726c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
