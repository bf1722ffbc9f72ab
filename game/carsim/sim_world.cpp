// The simulation world: its creation with the root object, the car
// mailboxes appended to it, the command each mailbox serves once per tick
// (build, halt, go, end), the tick itself (serve every mailbox, then the
// sub-steps of driver aids, tire sampling and one rigid-body step), and the
// output blocks copied for the readers with their byte-sum checksum.
#include "game/carsim/world.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::carsim {
namespace {

namespace obj = physics::obj;

constexpr uint32_t kLineWorld = 38, kLineMailbox = 86, kLineFreeMailbox = 74, kLineFreeWorld = 78;

void print(PPCContext* ctx, uint32_t message, uint32_t site) { kernel(ctx, physics::kPrintf, site, {message}); }

using car::chassis;

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// init_simworld(n, table, dt): a world with n sub-steps of dt, the surface
// table (the default one when none or empty) and its root object.
uint64_t FN_init_simworld__452c8(PPCContext* ctx) {
    const uint32_t n = ctx->r[3], given = ctx->r[4];
    const float dt = ctx->f[1];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t w = routine(ctx, physics::kMallocDebug, 0x452ecu, {world::kAllocSize, kWorldSource, kLineWorld});
        if (w == 0) {
            print(ctx, kNoWorldMessage, 0x45308u);
            return 0;
        }
        kernel(ctx, physics::kMemSet, 0x45320u, {w, 0, world::kClearedSize});
        wr32(ctx, w + world::kSubsteps, n);
        const uint32_t table = given != 0 && rd32(ctx, given) != 0 ? given : kDefaultSurfaceTable;
        wr32(ctx, w + world::kSurfaceTable, table);
        if (rd32(ctx, table + 8) >= rd32(ctx, table)) wr32(ctx, table + 8, 0);
        wr_f32(ctx, w + world::kDt, dt);
        wr32(ctx, w + world::kSelf, w);
        routine(ctx, physics::kInitNewton, 0x45390u, {w});
        return w;
    });
    return 0;
}

// init_simcomm(world): a cleared mailbox appended at the list's tail.
uint64_t FN_init_simcomm__453b4(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t m = routine(ctx, physics::kMallocDebug, 0x453d4u, {comm::kSize, kWorldSource, kLineMailbox});
        if (m == 0) {
            print(ctx, kNoMailboxMessage, 0x453f0u);
            return 0;
        }
        kernel(ctx, physics::kMemSet, 0x45408u, {m, 0, comm::kSize});
        const uint32_t head = rd32(ctx, w + world::kFirstSimcomm);
        if (head == 0) {
            wr32(ctx, w + world::kFirstSimcomm, m);
        } else {
            uint32_t tail = head;
            while (rd32(ctx, tail + comm::kNext) != 0) tail = rd32(ctx, tail + comm::kNext);
            wr32(ctx, tail + comm::kNext, m);
            wr32(ctx, m + comm::kPrev, tail);
        }
        wr32(ctx, m + comm::kWorld, w);
        wr32(ctx, m + comm::kState, kStateIdle);
        wr32(ctx, m + comm::kCommand, kCmdNone);
        return m;
    });
    return 0;
}

// local_stop_simulation(mailbox): deletes the mailbox's car, if any.
uint64_t FN_local_stop_simulation__45488(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const uint32_t c = rd32(ctx, m + comm::kCar);
    if (c == 0) return 0;
    frame_enter(ctx, 16);
    routine(ctx, game::car::kFnDeleteCar, 0x454a4u, {c});
    wr32(ctx, m + comm::kCar, 0);
    frame_leave(ctx, 16);
    return 0;
}

// stop_simulation(mailbox): idle state, then the car is deleted once the
// mailbox is no longer being served. Each pass of the wait is a kernel
// boundary, so the serving task gets the run token back.
uint64_t FN_stop_simulation__454c0(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, 16);
    wr32(ctx, m + comm::kState, kStateIdle);
    while (rd32(ctx, m + comm::kInService) != 0) m2_guest_kernel_note_boundary();
    routine(ctx, kLocalStopSimulation, 0x454e0u, {m});
    frame_leave(ctx, 16);
    return 0;
}

// end_simcomm(mailbox): stops it and unlinks it from the world's list; the
// caller owns its memory from then on.
uint64_t FN_end_simcomm__454f4(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, 16);
    routine(ctx, kStopSimulation, 0x45508u, {m});
    const uint32_t w = rd32(ctx, m + comm::kWorld);
    const uint32_t prev = rd32(ctx, m + comm::kPrev), next = rd32(ctx, m + comm::kNext);
    if (rd32(ctx, w + world::kFirstSimcomm) == m) wr32(ctx, w + world::kFirstSimcomm, next);
    if (prev != 0) wr32(ctx, prev + comm::kNext, next);
    if (next != 0) wr32(ctx, next + comm::kPrev, prev);
    frame_leave(ctx, 16);
    return 0;
}

// end_simworld(world): every car deleted, every mailbox freed, then the
// root object and the world.
uint64_t FN_end_simworld__45564(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    frame_enter(ctx, 16);
    for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0;) {
        const uint32_t next = rd32(ctx, m + comm::kNext);
        routine(ctx, kStopSimulation, 0x4559cu, {m});
        routine(ctx, physics::kFreeDebug, 0x455b0u, {m, kWorldSource, kLineFreeMailbox});
        m = next;
    }
    routine(ctx, physics::kDeleteObject, 0x455c8u, {rd32(ctx, w + world::kRootObject)});
    routine(ctx, physics::kFreeDebug, 0x455dcu, {w, kWorldSource, kLineFreeWorld});
    frame_leave(ctx, 16);
    return 0;
}

// process_sim_command(mailbox): serves the posted command. An INIT deletes
// any car still held, also one left linked after END in the idle state.
uint64_t FN_process_sim_command__45650(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, 16);
    const uint32_t state = rd32(ctx, m + comm::kState);
    switch (rd32(ctx, m + comm::kCommand)) {
        case kCmdInit: {
            if (state != kStateIdle || rd32(ctx, m + comm::kCar) != 0) {
                wr32(ctx, m + comm::kState, kStateIdle);
                routine(ctx, kLocalStopSimulation, 0x45690u, {m});
            }
            const bool simple = rd8(ctx, m + comm::kSetup + setup::kSimpleModel) != 0;
            const uint32_t c = routine(ctx, simple ? kCreateSimpleCar : game::car::kFnCreateCar, simple ? 0x456b0u : 0x456c0u, {m});
            wr32(ctx, m + comm::kCar, c);
            routine(ctx, kInitCollisions, 0x456d0u, {m});
            if (rd32(ctx, m + comm::kCar) == 0) routine(ctx, physics::kPunt, 0x456e8u, {kNoCarMessage});
            wr32(ctx, m + comm::kState, kStateBuilt);
            break;
        }
        case kCmdHalt:
            if (state != kStateIdle) wr32(ctx, m + comm::kState, kStateRunning);
            break;
        case kCmdGo:
            if (state != kStateIdle) {
                routine(ctx, kCopyInputData, 0x45730u, {m});
                wr32(ctx, m + comm::kState, kStateRunning);
            }
            break;
        case kCmdEnd:
            wr32(ctx, m + comm::kState, kStateEnded);
            break;
        default:
            break;
    }
    frame_leave(ctx, 16);
    return 0;
}

// copy_input_data(mailbox): the inputs into the car, the controls set from
// them, the two event bytes cleared.
uint64_t FN_copy_input_data__455f0(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const uint32_t c = rd32(ctx, m + comm::kCar);
    frame_enter(ctx, 16);
    copy_guest_words(ctx, c + car::kInput, m + comm::kInput, input::kSize);
    routine(ctx, game::car::kFnDoControls, 0x4574cu, {c});
    wr8(ctx, c + car::kTractionActive, 0);
    wr8(ctx, c + car::kAntiLockActive, 0);
    frame_leave(ctx, 16);
    return 0;
}

// do_simcomm(mailbox): serves the command and sets the chassis' halted flag
// from the resulting state; the command word is then free again.
uint64_t FN_do_simcomm__459a4(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    frame_enter(ctx, 16);
    if (m == 0) routine(ctx, physics::kPunt, 0x459c0u, {kNullMailboxMessage});
    wr32(ctx, m + comm::kInService, 1);
    routine(ctx, kProcessSimCommand, 0x459d4u, {m});
    switch (rd32(ctx, m + comm::kState)) {
        case kStateBuilt:
            wr32(ctx, chassis(ctx, rd32(ctx, m + comm::kCar)) + obj::kHalted, 1);
            break;
        case kStateRunning:
            wr32(ctx, chassis(ctx, rd32(ctx, m + comm::kCar)) + obj::kHalted, 0);
            break;
        case kStateEnded:
            wr32(ctx, m + comm::kState, kStateIdle);
            break;
        default:
            break;
    }
    wr32(ctx, m + comm::kCommand, kCmdNone);
    wr32(ctx, m + comm::kInService, 0);
    frame_leave(ctx, 16);
    return 0;
}

// do_simworld(world): one simulation tick.
uint64_t FN_do_simworld__45a5c(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    frame_enter(ctx, 32);
    for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0; m = rd32(ctx, m + comm::kNext))
        routine(ctx, kDoSimcomm, 0x45a88u, {m});
    for (int32_t i = 0; i < static_cast<int32_t>(rd32(ctx, w + world::kSubsteps)); ++i) {
        for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0; m = rd32(ctx, m + comm::kNext)) {
            const uint32_t c = rd32(ctx, m + comm::kCar);
            if (c == 0) continue;
            const bool aids = rd8(ctx, m + comm::kInput + input::kAutoSteer) != 0 ||
                              rd8(ctx, m + comm::kInput + input::kAutoThrottle) != 0 ||
                              rd8(ctx, m + comm::kInput + input::kAutoBrake) != 0;
            if (rd32(ctx, chassis(ctx, c) + obj::kStepPhase) == 1 && aids)
                routine(ctx, game::car::kFnDoAutoControls, 0x45ae4u, {c});
        }
        for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0; m = rd32(ctx, m + comm::kNext)) {
            const uint32_t c = rd32(ctx, m + comm::kCar);
            if (c == 0) continue;
            if (rd32(ctx, c + car::kSimple) == 0 && rd32(ctx, chassis(ctx, c) + obj::kStepPhase) == 1)
                routine(ctx, game::car::kFnDoTiresSurface, 0x45b2cu, {c});
        }
        routine(ctx, physics::kDoNewton, 0x45b44u, {w});
        wr_f32(ctx, w + world::kTime, rd_f32(ctx, w + world::kTime) + rd_f32(ctx, w + world::kDt));
    }
    frame_leave(ctx, 32);
    return 0;
}

// copy_output_data(mailbox): the car's results into the output block,
// unless a reader holds it busy.
uint64_t FN_copy_output_data__45768(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    const uint32_t out = m + comm::kOutput;
    if (rd32(ctx, out + output::kBusy) != 0) return 0;
    const uint32_t c = rd32(ctx, m + comm::kCar);
    const uint32_t body = chassis(ctx, c);
    wr32(ctx, out + output::kTime, rd32(ctx, rd32(ctx, m + comm::kWorld) + world::kTime));
    copy_guest_words(ctx, out + output::kChassisPos, body + obj::kUnivPos, 12);
    copy_guest_words(ctx, out + output::kChassisOrient, body + obj::kUnivOrient, 36);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t wheel = rd32(ctx, c + car::kWheel + 4 * i);
        copy_guest_words(ctx, out + output::kWheelPosition + 12 * i, wheel + obj::kRelPos, 12);
        copy_guest_words(ctx, out + output::kWheelOrientation + 36 * i, wheel + obj::kRelOrient, 36);
    }
    wr_f32(ctx, out + output::kEngineRpm, rd_f32(ctx, c + car::kEngineSpeedWord) * G(kRpmScale));
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t tire = rd32(ctx, c + car::kTire + 4 * i);
        if (tire != 0) copy_guest_words(ctx, out + output::kTireVector + 12 * i, tire + car::tire::kForce, 12);
    }
    copy_guest_words(ctx, out + output::kReservedVector, c + car::kReservedVector, 24);
    wr8(ctx, out + output::kTractionControlActive, rd8(ctx, c + car::kTractionActive));
    wr8(ctx, out + output::kAntiLockActive, rd8(ctx, c + car::kAntiLockActive));
    return 0;
}

// copy_simoutput(world): the outputs of every running car.
uint64_t FN_copy_simoutput__458e4(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    frame_enter(ctx, 16);
    for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0; m = rd32(ctx, m + comm::kNext))
        if (rd32(ctx, m + comm::kState) == kStateRunning) routine(ctx, kCopyOutputData, 0x45914u, {m});
    frame_leave(ctx, 16);
    return 0;
}

// calc_simoutput_checksum(p): the sum of the 328 result bytes.
uint64_t FN_calc_simoutput_checksum__45938(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    uint32_t sum = 0;
    for (uint32_t i = 0; i < output::kSummedSize; ++i) sum += rd8(ctx, p + i);
    ctx->r[3] = sum;
    return 0;
}

// checksum_all_simoutputs(world): every mailbox's checksum word.
uint64_t FN_checksum_all_simoutputs__45960(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    frame_enter(ctx, 16);
    for (uint32_t m = rd32(ctx, w + world::kFirstSimcomm); m != 0; m = rd32(ctx, m + comm::kNext)) {
        const uint32_t sum = routine(ctx, kCalcSimoutputChecksum, 0x45980u, {m + comm::kOutput});
        wr32(ctx, m + comm::kOutput + output::kChecksum, sum);
    }
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_init_simworld__452c8),          GAME_ROW(FN_init_simcomm__453b4),
    GAME_ROW(FN_local_stop_simulation__45488),  GAME_ROW(FN_stop_simulation__454c0),
    GAME_ROW(FN_end_simcomm__454f4),            GAME_ROW(FN_end_simworld__45564),
    GAME_ROW(FN_process_sim_command__45650),    GAME_ROW(FN_copy_input_data__455f0),
    GAME_ROW(FN_do_simcomm__459a4),             GAME_ROW(FN_do_simworld__45a5c),
    GAME_ROW(FN_copy_output_data__45768),       GAME_ROW(FN_copy_simoutput__458e4),
    GAME_ROW(FN_calc_simoutput_checksum__45938), GAME_ROW(FN_checksum_all_simoutputs__45960),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
