// Race start and teardown: the race is loaded by two guest threads of the
// race session, trackInit_1 (ten priority levels above the front-end task)
// and trackInit_2 (ten below it, so it works while the front end draws).
// The front end starts them, hands trackInit_2 its own task and a signal
// to report readiness with, and at the end of the race signals it to tear
// the race down and waits for it to go. Beside them: the choice of the car
// set-up record the race uses, and the switch that makes the secret track
// selectable.
#include "game/frontend/race.h"
#include "game/frontend/settings.h"
#include "game/frontend/state_driver.h"

namespace tessel::game::race {
namespace {

constexpr uint32_t kLoader1Entry = 0x1166dcu, kLoader1Name = 0x131d44u;
constexpr uint32_t kLoader2Entry = 0x11726cu, kLoader2Name = 0x131d50u;
constexpr uint32_t kLoader1PriorityStep = 10;
constexpr uint32_t kLoader2PriorityStep = 246;  // the kernel keeps the low 8 bits: 10 below
constexpr uint32_t kLoaderStack = 8192;
constexpr uint8_t kChoicesWithSecretTrack = 6;

constexpr uint32_t kFrame = 16;

using namespace driver;

// The calling task's priority (byte +10 of its record).
uint32_t own_priority(PPCContext* ctx, uint32_t site) {
    const uint32_t task = kernel(ctx, kFindItem, site, {ktask::kItemType, 0});
    const uint32_t node = kernel(ctx, kLookupItem, site + 8, {task});
    return rd8(ctx, node + ktask::kPriority);
}

}  // namespace
}  // namespace tessel::game::race

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::race;

extern "C" {

// activatesecrettrack(): the race menu's track item gets a sixth choice, the
// secret track. A leaf that uses only r11 and r12, so a host hook may run
// it on a task's context.
uint64_t FN_activatesecrettrack__2e578(PPCContext* ctx) {
    ctx->r[11] = 0x180000u;
    ctx->r[12] = kChoicesWithSecretTrack;
    wr8(ctx, kTrackChoices, static_cast<uint8_t>(ctx->r[12]));
    return 0;
}

// setconfigcarpointer(): g_car_config := the selected track's CarConfig in
// the bank RaceConfig byte 6 selects.
uint64_t FN_setconfigcarpointer__2e588(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const int8_t bank = static_cast<int8_t>(rd8(ctx, rd32(ctx, settings::kRacePointer) + settings::kCarBank));
    const uint32_t track = routine(ctx, driver::kUiGetTrack, 0x2e5a4u, {});
    const uint32_t base = bank == 0 ? settings::kCarBank0 : settings::kCarBank1;
    if (settings::track_in_tables(track, "setconfigcarpointer"))
        wr32(ctx, settings::kCarPointer, base + settings::kCarSize * track);
    frame_leave(ctx, kFrame);
    return 0;
}

// startuptrackinitthread_1(): starts trackInit_1 above the caller's priority.
uint64_t FN_startuptrackinitthread_1__2e604(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t priority = own_priority(ctx, 0x2e618u) + kLoader1PriorityStep;
    wr32(ctx, kLoader1,
         kernel(ctx, kCreateThread, 0x2e644u, {kLoader1Entry, kLoader1Name, priority, kLoaderStack, 0}));
    frame_leave(ctx, kFrame);
    return 0;
}

// startuptrackinitthread_2(): the handshake words first (this task and a
// signal of its own for "race ready"), then trackInit_2 below the caller's
// priority.
uint64_t FN_startuptrackinitthread_2__2e65c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    wr32(ctx, kParentTask, kernel(ctx, kFindItem, 0x2e670u, {ktask::kItemType, 0}));
    wr32(ctx, kReadySignal, kernel(ctx, kAllocSignal, 0x2e680u, {0}));
    const uint32_t priority = own_priority(ctx, 0x2e690u) + kLoader2PriorityStep;
    wr32(ctx, kLoader2,
         kernel(ctx, kCreateThread, 0x2e6bcu, {kLoader2Entry, kLoader2Name, priority, kLoaderStack, 0}));
    frame_leave(ctx, kFrame);
    return 0;
}

// doTrackTearDown(): tells trackInit_2 to tear the race down, then waits a
// VBL at a time until its item is gone; always at least one VBL.
uint64_t FN_doTrackTearDown__2e6d8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    kernel(ctx, kSendSignal, 0x2e6f4u, {rd32(ctx, kLoader2), rd32(ctx, kEndSignal)});
    do {
        kernel(ctx, kWaitSignal, 0x2e704u, {kVblSignal});
    } while (kernel(ctx, kLookupItem, 0x2e710u, {rd32(ctx, kLoader2)}) != 0);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_activatesecrettrack__2e578),
    GAME_ROW(FN_setconfigcarpointer__2e588),
    GAME_ROW(FN_startuptrackinitthread_1__2e604),
    GAME_ROW(FN_startuptrackinitthread_2__2e65c),
    GAME_ROW(FN_doTrackTearDown__2e6d8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
