// CarSimFunction: one tick of the car simulation. It counts the tick,
// serves the race phase's replay requests, plays a replay back or records
// one, steps the player's car (and in phantom mode the phantom) through the
// driver step, writes the checkpoint log while the tick runs on the
// simulation thread itself, builds the opponents' inputs through the AI,
// lets the crash handling act on them, gives the drafting hook its turn,
// posts one GO command per car and steps the world within its step budget.
#include "game/carsim/world.h"
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/carsim/driver.h"
#include "game/opponent_ai/ai.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/replay.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

constexpr uint32_t kRepStartPlayback = kTextBase + 0x26e00u;
constexpr uint32_t kRepResetPlayback = kTextBase + 0x26ea0u;
constexpr uint32_t kRepStopPlayback = kTextBase + 0x26e58u;
constexpr uint32_t kRepGetFrame = kTextBase + 0x26c80u;
constexpr uint32_t kRepAddFrame = kTextBase + 0x26bc4u;
constexpr uint32_t kRepAddPhantomFrame = kTextBase + 0x27450u;
constexpr uint32_t kRepGetPhantomFrame = kTextBase + 0x274b8u;
constexpr uint32_t kRepAdvancePhantomFrame = kTextBase + 0x27538u;
constexpr uint32_t kRankRacers = kTextBase + 0x6a20u;
constexpr uint32_t kComplexSim = kTextBase + 0xa3a0u;
constexpr uint32_t kHandleDroneCrashing = kTextBase + 0xe0c8u;

// The checkpoint log's name, mode and line format, and the input constants.
constexpr uint32_t kLogName = 0x10c5a7u, kLogMode = 0x10c5b3u, kLogFormat = 0x10c5b6u;


// The tick's frame: fifteen 332-byte output copies, then the two result
// words of the replay frame operations.
constexpr uint32_t kFrame = 5152;
constexpr uint32_t kOutputCopies = 16;
constexpr uint32_t kFrameResultA = 4996, kFrameResultB = 5000;

constexpr uint8_t kStageRunning = 3, kStageOver = 7;

// Checkpoint log states.
enum : uint32_t { kLogClosed, kLogWaiting, kLogWriting, kLogClosing, kLogDone };

uint32_t replay_block(PPCContext* ctx) { return game_record(ctx) + 116; }
bool phantom_mode(PPCContext* ctx, uint32_t site) { return routine(ctx, game::settings::kUiGetOpponent, site, {}) == kVersusPhantom; }
uint32_t output_copy(uint32_t frame, uint32_t i) { return frame + kOutputCopies + kSimOutputCopySize * i; }

// Step 3.1 and 3.2: the race phase's replay request. Returns false when a
// stop ends the tick.
bool serve_replay_request(PPCContext* ctx) {
    const int32_t request = static_cast<int32_t>(rd32(ctx, kReplayRequest));
    if (request > 0) {
        wr32(ctx, kReplayMode, static_cast<uint32_t>(request));
        wr32(ctx, kReplayRequest, 0);
        const uint32_t op = routine(ctx, game::replay::kReplayOn, 0xa9b0u, {replay_block(ctx)}) == 0 ? kRepStartPlayback
                                                                                         : kRepResetPlayback;
        routine(ctx, op, 0xa9d0u, {replay_block(ctx), kPlayerControls, rd32(ctx, kReplayMode)});
    }
    if (static_cast<int32_t>(rd32(ctx, kReplayRequest)) < 0) {
        routine(ctx, kRepStopPlayback, 0xa9f8u, {replay_block(ctx), kPlayerControls});
        wr32(ctx, kReplayRequest, 0);
        return false;
    }
    return true;
}

// Steps 3.3 and 3.4: playback (looping at the end) or recording.
void play_or_record(PPCContext* ctx, uint32_t frame) {
    const uint32_t a = frame + kFrameResultA, b = frame + kFrameResultB;
    if (routine(ctx, game::replay::kReplayOn, 0xaa0cu, {replay_block(ctx)}) != 0) {
        if (routine(ctx, kRepGetFrame, 0xaa28u, {replay_block(ctx), kPlayerControls, a, b}) == 0) {
            routine(ctx, kRepResetPlayback, 0xaa44u, {replay_block(ctx), kPlayerControls, rd32(ctx, kReplayMode)});
            routine(ctx, kRepGetFrame, 0xaa5cu, {replay_block(ctx), kPlayerControls, a, b});
        }
    }
    if (routine(ctx, game::replay::kReplayOn, 0xaa68u, {replay_block(ctx)}) == 0 &&
        rd8(ctx, game_record(ctx) + 99) >= kStageRunning)
        routine(ctx, kRepAddFrame, 0xaa94u, {replay_block(ctx), kPlayerControls, a, b});
}

// Step 3.9: the checkpoint log, one line per checkpoint the player passes.
// A log that did not open is never written or closed.
void checkpoint_log(PPCContext* ctx) {
    const uint32_t player = racer_at(0);
    const uint32_t file = rd32(ctx, kCheckpointLogFile);
    switch (rd32(ctx, kCheckpointLogState)) {
        case kLogClosed:
            wr32(ctx, kCheckpointLogFile, routine(ctx, fn::kFopen, 0xab3cu, {kLogName, kLogMode}));
            wr32(ctx, kCheckpointLogState, kLogWaiting);
            break;
        case kLogWaiting:
            if (rd32(ctx, player + racer::kCheckpoint) == 1 && static_cast<int32_t>(rd32(ctx, player + racer::kLaps)) > 0)
                wr32(ctx, kCheckpointLogState, kLogWriting);
            break;
        case kLogWriting: {
            const uint32_t p = rd32(ctx, player + racer::kCheckpoints) + checkpoint::kSize * rd32(ctx, player + racer::kCheckpoint);
            if (file != 0) {
                ctx->f[1] = rd_f32(ctx, p + checkpoint::kX);
                ctx->f[2] = rd_f32(ctx, p + checkpoint::kY);
                ctx->f[3] = rd_f32(ctx, p + checkpoint::kZ);
                ctx->f[4] = rd_f32(ctx, p + checkpoint::kValue);
                ctx->f[5] = rd_f32(ctx, player + racer::kSpeed);
                ctx->cr |= kCrFloatArgs;
                routine(ctx, fn::kFprintf, 0xabd8u,
                        {file, kLogFormat, rd32(ctx, p + checkpoint::kFlags), rd32(ctx, p + checkpoint::kWord)});
            }
            if (rd8(ctx, game_record(ctx) + 99) >= kStageOver) wr32(ctx, kCheckpointLogState, kLogClosing);
            break;
        }
        case kLogClosing:
            if (file != 0) routine(ctx, fn::kFclose, 0xac10u, {file});
            wr32(ctx, kCheckpointLogState, kLogDone);
            break;
        default: break;
    }
}

// Step 3: the player's block. Returns false when a replay stop ends the tick.
bool player_step(PPCContext* ctx, uint32_t frame) {
    if (!serve_replay_request(ctx)) return false;
    play_or_record(ctx, frame);
    routine(ctx, ctrl::kCtrlTranslateInput, 0xaaa0u, {kPadControls});
    if ((rd32(ctx, kSimTicks) & 1) == 0) call(ctx, kRankRacers, 0xaab8u);
    if (phantom_mode(ctx, 0xaac0u)) routine(ctx, kRepAddPhantomFrame, 0xaad4u, {kPlayerControls});
    const uint32_t passed = routine(ctx, kComplexSim, 0xab00u,
                                    {rd32(ctx, kPlayerSimComm), racer_at(0), sim_input(0), kPlayerSimOutput,
                                     kPlayerControls, rd32(ctx, kPlayerAidFlags)});
    if (static_cast<int32_t>(rd32(ctx, game_record(ctx) + kMpRequest)) < 0 &&
        rd8(ctx, racer_at(0) + racer::kDriver) != 0 && passed != 0)
        checkpoint_log(ctx);
    return true;
}

// Step 4: the opponents' inputs (the phantom's from its recorded frame).
void opponent_inputs(PPCContext* ctx, uint32_t frame) {
    for (int32_t n = 0; n < num_opponents(ctx); ++n) {
        const uint32_t i = static_cast<uint32_t>(n);
        const uint32_t c = rd32(ctx, kOpponentSimComm + 4 * i);
        if (rd32(ctx, c + comm::kState) != kStateRunning) continue;
        if (phantom_mode(ctx, 0xac58u)) {
            routine(ctx, kRepGetPhantomFrame, 0xac6cu, {drone_controls(0)});
            call(ctx, kRepAdvancePhantomFrame, 0xac70u);
            routine(ctx, kComplexSim, 0xac98u,
                    {rd32(ctx, kOpponentSimComm), racer_at(1), sim_input(1), output_copy(frame, 0), drone_controls(0),
                     rd32(ctx, kPhantomAidFlags)});
            continue;
        }
        const uint32_t s = sim_input(1 + i);
        kernel(ctx, kMemSet, 0xacb4u, {s, 0, kSimInputSize});
        routine(ctx, ai::kProcessCheckPoints, 0xacc8u, {output_copy(frame, i), racer_at(1 + i), c});
        routine(ctx, ai::kWalkStateTable, 0xace4u, {drone_controls(i), output_copy(frame, i), racer_at(1 + i), c, s});
        wr8(ctx, s + 0, 1);
        wr8(ctx, s + 1, 1);
        wr8(ctx, s + 2, 1);
        if (static_cast<int8_t>(rd8(ctx, s + input::kGearSelect)) == -1) wr8(ctx, s + 2, 0);
    }
}

// Step 5: the crash handling of every opponent.
void opponent_crashes(PPCContext* ctx) {
    for (int32_t n = 0; n < num_opponents(ctx); ++n) {
        const uint32_t i = static_cast<uint32_t>(n);
        const uint32_t s = sim_input(1 + i);
        if (phantom_mode(ctx, 0xad28u)) {
            wr8(ctx, sim_input(1) + input::kCollisionTestsOff, 1);
            wr8(ctx, sim_input(1) + input::kCollisionsOff, 1);
        } else {
            wr8(ctx, s + input::kCollisionTestsOff, 0);
            wr8(ctx, s + input::kCollisionsOff, 0);
        }
        wr8(ctx, s + input::kBumperMode, static_cast<uint8_t>(rd32(ctx, kSimInputSharedByte)));
        wr32(ctx, s + input::kWallDistance, rd32(ctx, kDroneInputParam));
        routine(ctx, kHandleDroneCrashing, 0xad78u, {rd32(ctx, kOpponentSimComm + 4 * i), s, i});
    }
}

// Step 6: the input fields that hold constants every tick.
void constant_inputs(PPCContext* ctx) {
    for (uint32_t off = 0; off < 16; off += 4) wr_f32(ctx, sim_input(0) + input::kGripScale + off, G(kFull));
    for (int32_t n = 0; n < num_opponents(ctx); ++n) {
        const uint32_t s = sim_input(1 + static_cast<uint32_t>(n));
        wr_f32(ctx, s + input::kAmbientTemp, G(kDefaultAmbientTemp));
        wr_f32(ctx, s + input::kAirPressure, G(kDefaultAirPressure));
        for (uint32_t off = 0; off < 16; off += 4) wr_f32(ctx, s + input::kGripScale + off, G(kFull));
    }
}

// Steps 8 and 9: the GO commands, the time sample and the physics step.
void post_and_step(PPCContext* ctx) {
    routine(ctx, game::carsim::kSimCmdGo, 0xae88u, {rd32(ctx, kPlayerSimComm), sim_input(0)});
    for (int32_t n = 0; n < num_opponents(ctx); ++n) {
        const uint32_t i = static_cast<uint32_t>(n);
        routine(ctx, game::carsim::kSimCmdGo, 0xaeb0u, {rd32(ctx, kOpponentSimComm + 4 * i), sim_input(1 + i)});
    }
    if (static_cast<int32_t>(rd32(ctx, game_record(ctx) + kMpRequest)) <= 0)
        routine(ctx, fn::kSampleSystemTime, 0xaed4u, {kSimTimeSample});
    const int32_t budget = static_cast<int32_t>(rd32(ctx, kSimStepBudget));
    if (budget != 0) {
        routine(ctx, game::carsim::kDoSimworld, 0xaef0u, {rd32(ctx, kSimWorld)});
        if (budget > 0) wr32(ctx, kSimStepBudget, static_cast<uint32_t>(budget - 1));
    }
    for (int32_t n = 0; n < num_opponents(ctx); ++n) {
        const uint32_t i = static_cast<uint32_t>(n);
        const uint32_t car = rd32(ctx, rd32(ctx, kOpponentSimComm + 4 * i) + comm::kCar);
        wr32(ctx, racer_at(1 + i) + racer::kBrakeCopy, rd32(ctx, car + kSimCarBrakeWord));
    }
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

uint64_t FN_CarSimFunction__0a8d8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1];
    wr32(ctx, kSimTicks, rd32(ctx, kSimTicks) + 1);
    wr32(ctx, kSimTicksTotal, rd32(ctx, kSimTicksTotal) + 1);
    for (int32_t i = 0; i <= num_opponents(ctx); ++i) {
        const uint32_t r = racer_at(static_cast<uint32_t>(i)) + racer::kLapTime;
        wr32(ctx, r, rd32(ctx, r) + 1);
    }

    bool go_on = true;
    if (rd32(ctx, rd32(ctx, kPlayerSimComm) + comm::kState) == kStateRunning) go_on = player_step(ctx, frame);
    if (go_on) {
        opponent_inputs(ctx, frame);
        opponent_crashes(ctx);
        constant_inputs(ctx);
        g_game_hooks.drafting_step(ctx);
        post_and_step(ctx);
    }
    kernel(ctx, racing::os::kFlushDCacheAll, 0xaf4cu, {0});
    frame_leave(ctx, kFrame);
    ctx->r[3] = kTickResult;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CarSimFunction__0a8d8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
