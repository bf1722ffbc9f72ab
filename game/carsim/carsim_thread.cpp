// The car-simulation thread: on every period of its 16,666 us metronome it
// reads the pads, runs one simulation tick (through the multiprocessor
// dispatch on a stack block of its own once the race runs and a request
// exists, else by a direct call), copies every running car's output under
// the race's output semaphore and tells the race session task once that the
// first output is there. P2_Init and P2_Close make and release the
// multiprocessor request; the stack block is made once per run and kept.
//
// The thread is resumable at its wait (0xb7c8): a restored thread carries on
// with r14 (the first-output flag), r20 (the wait mask), r21 (the timer
// request) and its frame, and repeats neither its start-up nor its signal.
#include "game/carsim/driver.h"
#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/shell/replay.h"
#include "runtime/gate_stop.h"
#include "game/shell/debug_vars.h"
#include "game/shell/profiler.h"
#include "game/shell/shell.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

constexpr uint32_t kEntryOffset = 0xb054u;
constexpr uint32_t kWaitSite = 0xb7c8u;       // the loop's wait, the resume point
constexpr uint32_t kDispatchWaitSite = 0xb8ecu;
constexpr uint32_t kTeardownWaitSite = 0xb9acu;

// Routines of the game shell and its libraries.
constexpr uint32_t kP2Init = kTextBase + 0xaf70u;
constexpr uint32_t kP2Close = kTextBase + 0xb02cu;
constexpr uint32_t kInitStateTableVars = kTextBase + 0x35f8u;

// Strings and constants of the game image.
constexpr uint32_t kMsgNoMpRequest = 0x10c5ebu;
constexpr uint32_t kTableName = 0x10c604u, kTableMode = 0x10c613u, kTableFormat = 0x10c615u;
constexpr uint32_t kMsgNoTimer = 0x10c618u;
constexpr uint32_t kWatchLabel = 0x10c62cu;
constexpr uint32_t kMsgWaitFailed = 0x10c630u;
constexpr uint32_t kMsgWaitIOFailed = 0x10c65du;
constexpr uint32_t kMsgDispatchFailed = 0x10c66fu;
constexpr uint32_t kMsgEnded = 0x10c710u;
constexpr uint32_t kStatAlpha = 0x10c31cu;    // smoothing of the tick statistics
constexpr uint32_t kUsecPerSecond = 0x10c320u;

constexpr uint32_t kNoStackBlock = 0xd57b9006u;  // the system error printed for it
constexpr uint32_t kMpStackBytes = 8192;
constexpr uint32_t kMpDispatchStack = 2048;
using libs::kZeroFill;

// The metronome: command, period.
constexpr uint32_t kTimerMetronomeUsec = 0x4000cu;
constexpr uint32_t kTickPeriodUsec = 16666;
using libs::kIoInfoSize;

// Phantom record words that set the phantom's aid bits, and its device.
constexpr uint32_t kPhantomAutoTrans = 24, kPhantomTraction = 28, kPhantomAutoBrakes = 32, kPhantomAntilock = 36,
                   kPhantomArcade = 40, kPhantomDeviceKind = 44, kPhantomController = 48;

// P2_Init's frame: the 28-byte cache record.
constexpr uint32_t kP2Frame = 48, kCacheInfo = 8, kCacheInfoSize = 28, kCacheLine = 20;

// The thread's frame.
constexpr uint32_t kFrame = 512;
constexpr uint32_t kPeriod = 8;       // time value {0 s, 16,666 us}
constexpr uint32_t kIoInfo = 16;      // 36 bytes
constexpr uint32_t kWatchNode = 56;   // 24 bytes
constexpr uint32_t kWatched = 80;     // a word the thread never writes
constexpr uint32_t kDispatchResult = 84;

int32_t mp_request(PPCContext* ctx) { return static_cast<int32_t>(rd32(ctx, game_record(ctx) + kMpRequest)); }

void print_sys_err(PPCContext* ctx, uint32_t code, uint32_t site) { kernel(ctx, kPrintfSysErr, site, {code}); }
void print(PPCContext* ctx, uint32_t format, uint32_t site) {
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, site, {format});
}

void sample_time(PPCContext* ctx, uint32_t tv, uint32_t site) { routine(ctx, fn::kSampleSystemTime, site, {tv}); }

// Start-up steps 5 to 8: the controls records and their device records.
void set_up_controls(PPCContext* ctx, uint32_t opponents) {
    const uint32_t rec = game_record(ctx);
    kernel(ctx, kMemSet, 0xb0f4u, {kPlayerControls, 0, controls::kSize});
    kernel(ctx, kMemSet, 0xb104u, {kPadControls, 0, controls::kSize});
    for (uint32_t i = 0; i < opponents; ++i) kernel(ctx, kMemSet, 0xb118u, {drone_controls(i), 0, controls::kSize});

    wr32(ctx, kPlayerControls + controls::kDevice, device_record(rd32(ctx, rec + 8584)));
    wr32(ctx, kPlayerControls + controls::kDefaultDevice, kDefaultDeviceRecord);
    for (uint32_t i = 0; i < opponents; ++i) {
        const uint32_t c = drone_controls(i);
        uint32_t kind;
        if (routine(ctx, game::settings::kUiGetOpponent, 0xb18cu, {}) == kVersusPhantom) {
            const uint32_t phantom = rd32(ctx, kPhantomRecord);
            wr8(ctx, c + controls::kDeviceKind, static_cast<uint8_t>(rd32(ctx, phantom + kPhantomDeviceKind)));
            kind = rd32(ctx, phantom + kPhantomController);
        } else {
            wr8(ctx, c + controls::kDeviceKind, rd8(ctx, kPlayerControls + controls::kDeviceKind));
            kind = rd32(ctx, rec + 8584);
        }
        wr32(ctx, c + controls::kDevice, device_record(kind));
        wr32(ctx, c + controls::kDefaultDevice, kDefaultDeviceRecord);
    }
    wr32(ctx, kPadControls + controls::kDefaultDevice, rd32(ctx, kPlayerControls + controls::kDefaultDevice));
    wr32(ctx, kPadControls + controls::kDevice, rd32(ctx, kPlayerControls + controls::kDevice));
}

// Start-up step 9: every race entry in use back to its start values.
void reset_racers(PPCContext* ctx, int32_t opponents) {
    const uint32_t track = rd32(ctx, kTrackData);
    for (int32_t i = 0; i <= opponents; ++i) {
        const uint32_t r = racer_at(static_cast<uint32_t>(i));
        wr32(ctx, r + racer::kIndex, static_cast<uint32_t>(i));
        for (uint32_t off : {racer::kLaps, racer::kAi12, racer::kAi16, racer::kAi48, racer::kLapsTime, racer::kLapTime,
                             racer::kLastCheckpointTick, racer::kAi96, racer::kAi104, racer::kAi116, racer::kAi120,
                             racer::kAi268})
            wr32(ctx, r + off, 0);
        wr32(ctx, r + racer::kPosition, 1);
        wr32(ctx, r + racer::kAi100, 1);
        wr32(ctx, r + racer::kBestLap, 0x7fffffffu);
        wr_f32(ctx, r + racer::kWorldX, G(kOff));
        wr_f32(ctx, r + racer::kWorldZ, G(kOff));
        wr32(ctx, r + racer::kSimComm, rd32(ctx, kPlayerSimComm + 4 * static_cast<uint32_t>(i)));
        wr8(ctx, r + racer::kDriver, 0);
        wr32(ctx, r + racer::kCheckpoints, rd32(ctx, track + track::kCheckpoints));
        wr32(ctx, r + racer::kCheckpoint, rd32(ctx, track + track::kStartCheckpoint));
    }
}

// Start-up step 10: the 50 x 4 table file, one value per fscanf. A file
// that does not open leaves the table as it was.
void read_table(PPCContext* ctx) {
    const uint32_t file = routine(ctx, fn::kFopen, 0xb2f0u, {kTableName, kTableMode});
    if (file == 0) return;
    for (uint32_t r = 0; r < kTableRows; ++r)
        for (uint32_t c = 0; c < kTableColumns; ++c) {
            ctx->cr &= ~kCrFloatArgs;
            routine(ctx, fn::kFscanf, 0xb320u, {file, kTableFormat, kCarSimTable + 16 * r + 4 * c});
        }
    routine(ctx, fn::kFclose, 0xb344u, {file});
}

// Start-up step 12: the metronome request; r21 keeps it (negative: none).
void start_timer(PPCContext* ctx, uint32_t frame) {
    ctx->r[21] = routine(ctx, game::libs::kCreateTimerIOReq, 0xb360u, {});
    if (negative(ctx->r[21])) {
        print(ctx, kMsgNoTimer, 0xb3b8u);
        print_sys_err(ctx, ctx->r[21], 0xb3c0u);
        // With no metronome the first output never comes, and the front end
        // would wait for the race forever.
        request_gate_stop(
            "race set-up failed: the car-simulation thread has no timer request, so its first output never comes");
        return;
    }
    wr32(ctx, frame + kPeriod, 0);
    wr32(ctx, frame + kPeriod + 4, kTickPeriodUsec);
    const uint32_t io = frame + kIoInfo;
    kernel(ctx, kMemSet, 0xb37cu, {io, 0, kIoInfoSize});
    wr32(ctx, io + 0, kTimerMetronomeUsec);
    wr32(ctx, io + 8, rd32(ctx, kTimerSignal));
    wr32(ctx, io + 16, frame + kPeriod);
    wr32(ctx, io + 20, 8);
    kernel(ctx, kSendIO, 0xb3a8u, {ctx->r[21], io});
}

// Start-up step 16: the constant fields of every SimInput block in use.
void seed_inputs(PPCContext* ctx, uint32_t opponents) {
    for (uint32_t k = 0; k <= opponents; ++k) {
        const uint32_t s = sim_input(k);
        wr_f32(ctx, s + input::kAmbientTemp, G(kDefaultAmbientTemp));
        wr_f32(ctx, s + input::kAirPressure, G(kDefaultAirPressure));
        for (uint32_t off = 0; off < 16; off += 4) wr_f32(ctx, s + input::kGripScale + off, G(kFull));
    }
}

// Start-up step 17: the driver-aid flags of the player and the phantom.
void set_aid_flags(PPCContext* ctx) {
    uint32_t player = kAidAlways;
    if (routine(ctx, game::settings::kUiGetOpponent, 0xb4a0u, {}) == kVersusPhantom) {
        const uint32_t phantom = rd32(ctx, kPhantomRecord);
        uint32_t flags = 0;
        if (rd32(ctx, phantom + kPhantomArcade)) flags |= kAidArcade;
        if (rd32(ctx, phantom + kPhantomAutoBrakes)) flags |= kAidAutoBrakes;
        if (rd32(ctx, phantom + kPhantomTraction)) flags |= kAidTraction;
        if (rd32(ctx, phantom + kPhantomAntilock)) flags |= kAidAntilock;
        if (rd32(ctx, phantom + kPhantomAutoTrans)) flags |= kAidAutoTrans;
        wr32(ctx, kPhantomAidFlags, flags);
    } else {
        player |= kAidNotPhantom;
    }
    if (routine(ctx, game::settings::kUiIsArcadeMode, 0xb50cu, {})) player |= kAidArcade;
    if (routine(ctx, fn::kUiIsAutoBrakes, 0xb520u, {})) player |= kAidAutoBrakes;
    if (routine(ctx, fn::kUiIsTraction, 0xb534u, {})) player |= kAidTraction;
    if (routine(ctx, fn::kUiIsAntilockBrakes, 0xb548u, {})) player |= kAidAntilock;
    if (routine(ctx, fn::kUiIsAutoTrans, 0xb55cu, {})) player |= kAidAutoTrans;
    wr32(ctx, kPlayerAidFlags, player);
}

// Start-up steps 2 to 18; leaves the wait mask in r20 and the timer
// request in r21, the first-output flag (r14) clear.
void start_up(PPCContext* ctx, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    if (!negative(rd32(ctx, rec + kMpRequest))) wr32(ctx, rec + kMpRequest, routine(ctx, kP2Init, 0xb0a0u, {}));
    wr32(ctx, kTableMarks, 1);
    wr32(ctx, kTableMarks + 4, 1);
    wr32(ctx, kSimTicks, 0);
    wr32(ctx, kSimTicksTotal, 0);
    ctx->r[14] = 0;
    wr32(ctx, kCarSimStopSignal, kernel(ctx, kAllocSignal, 0xb0d8u, {0}));
    wr32(ctx, kPlayerControlsPtr, kPlayerControls);

    const int32_t count = num_opponents(ctx);
    const uint32_t opponents = count > 0 ? static_cast<uint32_t>(count) : 0;
    set_up_controls(ctx, opponents);
    reset_racers(ctx, count);
    read_table(ctx);
    wr32(ctx, kTimerSignal, kernel(ctx, kAllocSignal, 0xb354u, {0}));
    start_timer(ctx, frame);
    wr32(ctx, kRaceModeWord, rd8(ctx, rec + 112) == 0 ? 1u : 0u);
    call(ctx, kInitStateTableVars, 0xb3e0u);

    const uint32_t node = frame + kWatchNode;
    wr32(ctx, node + 0, frame + kWatched);
    wr32(ctx, node + 4, 2);
    wr_f32(ctx, node + 8, G(kOff));
    wr32(ctx, node + 12, kWatchLabel);
    routine(ctx, dbg::kDbgAdd, 0xb414u, {0, node});

    seed_inputs(ctx, opponents);
    set_aid_flags(ctx);
    ctx->r[20] = rd32(ctx, kCarSimStopSignal) | rd32(ctx, kTimerSignal);
}

// Loop steps 6 to 8: the pads, then one tick by dispatch or directly.
void read_pads_and_tick(PPCContext* ctx, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    if (routine(ctx, game::replay::kReplayOn, 0xb840u, {rec + 116}) == 0 &&
        (rd8(ctx, rec + 99) >= 3 || routine(ctx, game::settings::kUiGetOpponent, 0xb858u, {}) != 0))
        routine(ctx, shell::kGetCPortData, 0xb874u, {rd32(ctx, rec + 104), rd8(ctx, rec + 93), kPlayerControls});
    routine(ctx, shell::kGetCPortData, 0xb88cu, {rd32(ctx, rec + 104), rd8(ctx, rec + 93), kPadControls});

    if (rd32(ctx, kRaceRunning) != 0 && mp_request(ctx) > 0) {
        kernel(ctx, kFlushDCacheAll, 0xb8a8u, {0});
        const uint32_t request = rd32(ctx, rec + kMpRequest);
        const uint32_t sent = routine(ctx, game::libs::kDispatchMPFunc, 0xb8d0u,
                                      {request, kCarSimFunction, 0, rd32(ctx, kMpStackBlock) + kMpStackBytes,
                                       kMpDispatchStack, frame + kDispatchResult});
        if (negative(sent)) {
            print(ctx, kMsgDispatchFailed, 0xb918u);
            print_sys_err(ctx, sent, 0xb920u);
            return;
        }
        const uint32_t done = kernel(ctx, kWaitIO, kDispatchWaitSite, {request});
        if (negative(done)) {
            print(ctx, kMsgWaitIOFailed, 0xb900u);
            print_sys_err(ctx, done, 0xb908u);
        }
    } else {
        routine(ctx, kCarSimFunction, 0xb930u, {0});
    }
}

// Loop steps 11 to 14: the end time and the smoothed tick statistics.
void close_pass(PPCContext* ctx) {
    sample_time(ctx, kTickEndTime, 0xb6f4u);
    if (mp_request(ctx) > 0) {
        wr32(ctx, kSimTimeSample, rd32(ctx, kTickEndTime));
        wr32(ctx, kSimTimeSample + 4, rd32(ctx, kTickEndTime + 4));
    }
    const float k = G(kUsecPerSecond), alpha = G(kStatAlpha);
    auto span = [&](uint32_t from, uint32_t to, uint32_t site) {
        const int32_t ds = static_cast<int32_t>(rd32(ctx, to) - rd32(ctx, from));
        const int32_t dus = static_cast<int32_t>(rd32(ctx, to + 4) - rd32(ctx, from + 4));
        const float s = guest_itof(ctx, ds, site);
        const float us = guest_itof(ctx, dus, site + 8);
        return ppc_fma_single(s, k, us);
    };
    auto smooth = [&](uint32_t avg, float value) {
        const float old = rd_f32(ctx, avg);
        wr_f32(ctx, avg, ppc_fma_single(alpha, value - old, old));
    };
    const float first = span(kTickStartTime, kSimTimeSample, 0xb72cu);
    wr_f32(ctx, kTickFirstUsec, first);
    const float second = span(kSimTimeSample, kTickEndTime, 0xb74cu);
    wr_f32(ctx, kTickSecondUsec, second);
    smooth(kTickFirstAvg, first);
    smooth(kTickSecondAvg, second);
    routine(ctx, profiler::kProfileCheck, 0xb7b0u, {static_cast<uint32_t>(-4)});
}

// Teardown: the request closed, the watch removed, the metronome stopped,
// the signals freed; then the thread ends.
void tear_down(PPCContext* ctx, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    if (!negative(rd32(ctx, rec + kMpRequest))) {
        routine(ctx, kP2Close, 0xb970u, {rd32(ctx, rec + kMpRequest)});
        wr32(ctx, rec + kMpRequest, 0);
    }
    routine(ctx, dbg::kDbgRemove, 0xb97cu, {0, frame + kWatchNode});
    kernel(ctx, kAbortIO, 0xb9a0u, {ctx->r[21]});
    kernel(ctx, kWaitIO, kTeardownWaitSite, {ctx->r[21]});
    kernel(ctx, kFlushDCacheAll, 0xb9b4u, {0});
    kernel(ctx, kFreeSignal, 0xb9bcu, {ctx->r[20]});
    routine(ctx, game::libs::kDeleteTimerIOReq, 0xb9c4u, {ctx->r[21]});
    print(ctx, kMsgEnded, 0xb9d0u);
    kernel(ctx, kExit, 0xb9d8u, {0});
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;
using namespace tessel::game::racing::os;

extern "C" {

uint64_t FN_P2_Init__0af70(PPCContext* ctx) {
    frame_enter(ctx, kP2Frame);
    const uint32_t info = ctx->r[1] + kCacheInfo;
    uint32_t result = 0;
    bool have_block = rd32(ctx, kMpStackBlock) != 0;
    if (!have_block) {
        kernel(ctx, kGetCacheInfo, 0xaf9cu, {info, kCacheInfoSize});
        const uint32_t line = rd32(ctx, info + kCacheLine);
        const uint32_t size = (kMpStackBytes + line - 1) & ~(line - 1);
        const uint32_t block = kernel(ctx, kAllocMemMasked, 0xafc4u, {size, kZeroFill, line - 1, 0});
        wr32(ctx, kMpStackBlock, block);
        have_block = block != 0;
        if (!have_block) {
            print_sys_err(ctx, kNoStackBlock, 0xafd8u);
            result = 0xffffffffu;
        }
    }
    if (have_block) {
        result = routine(ctx, game::libs::kCreateMPIOReq, 0xafe8u, {});
        if (negative(result)) {
            print(ctx, kMsgNoMpRequest, 0xb004u);
            print_sys_err(ctx, result, 0xb00cu);
        }
    }
    frame_leave(ctx, kP2Frame);
    ctx->r[3] = result;
    return 0;
}

uint64_t FN_P2_Close__0b02c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    if (!negative(ctx->r[3])) routine(ctx, game::libs::kDeleteMPIOReq, 0xb040u, {ctx->r[3]});
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_CarSimThread__0b054(PPCContext* ctx) {
    bool resumed = m2_guest_resume_target(ctx, kEntryOffset) == kWaitSite;
    if (!resumed) {
        frame_enter(ctx, kFrame);
        start_up(ctx, ctx->r[1]);
        sample_time(ctx, kTickStartTime, 0xb5a0u);
    }
    const uint32_t frame = ctx->r[1];
    for (;;) {
        if (resumed) {
            resumed = false;  // the restored pass begins with the wait itself
        } else {
            close_pass(ctx);
            ctx->r[3] = ctx->r[20];
        }
        const uint32_t received = selector_call(ctx, 1, kWaitSignal, kWaitSite);
        if (negative(received)) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0xb7e0u, {kMsgWaitFailed, received});
            break;
        }
        routine(ctx, profiler::kProfileCheck, 0xb7f0u, {4});
        sample_time(ctx, kTickStartTime, 0xb7fcu);
        if (received & rd32(ctx, kCarSimStopSignal)) break;
        if (rd32(ctx, kRacePaused) == 0) read_pads_and_tick(ctx, frame);

        const uint32_t semaphore = rd32(ctx, game_record(ctx) + 8580);
        kernel(ctx, kLockSemaphore, 0xb938u, {semaphore, libs::kLockWait});
        routine(ctx, game::carsim::kCopySimoutput, 0xb944u, {rd32(ctx, kSimWorld)});
        kernel(ctx, kUnlockSemaphore, 0xb950u, {rd32(ctx, game_record(ctx) + 8580)});
        if (ctx->r[14] == 0) {
            ctx->r[14] = 1;
            kernel(ctx, kSendSignal, 0xb95cu, {rd32(ctx, kRaceTask), rd32(ctx, kCarSimSignal)});
        }
    }
    tear_down(ctx, frame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_P2_Init__0af70),
    GAME_ROW(FN_P2_Close__0b02c),
    GAME_ROW(FN_CarSimThread__0b054),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
