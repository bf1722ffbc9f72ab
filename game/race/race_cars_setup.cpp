// Phase 7 of the race session task: the cars into the simulation. It takes
// the task's own item and the signal the car-simulation thread reports on,
// clears the race's run flags, and makes the simulation world; a world that
// cannot be made ends the task through punt, before the race is ready.
#include "game/race/session_phases.h"

namespace tessel::game::racing::session {
namespace {

using namespace os;

constexpr uint32_t kInitSimWorld = kTextBase + 0xbcb8u;
constexpr uint32_t kNoWorldMessage = 0x11aec7u;
constexpr uint32_t kCarSimPriorityStep = 15;
constexpr uint32_t kRaceSoundState = 0x181e4cu, kFinishCounter = 0x181e50u;
constexpr uint32_t kSoundStateStart = 164;
constexpr uint32_t kPropertyWord = 0x17bed0u;  // word +8 of the property table at 0x17bec8
constexpr uint32_t kStartOrientation = 0x17bc84u, kStartPosition = 0x17bc90u;
constexpr uint8_t kSkidpadStage = 4;

}  // namespace

uint32_t put_cars_into_simulation(PPCContext* ctx, uint32_t frame) {
    const uint32_t self = kernel(ctx, kFindItem, 0x18424u, {kTaskItemType, 0});
    const uint32_t priority = rd8(ctx, kernel(ctx, kLookupItem, 0x18430u, {self}) + kTaskPriority) + kCarSimPriorityStep;
    const uint32_t again = kernel(ctx, kFindItem, 0x18448u, {kTaskItemType, 0});
    wr32(ctx, kRaceTask, rd32(ctx, kernel(ctx, kLookupItem, 0x18454u, {again}) + kTaskItem));
    wr32(ctx, kCarSimSignal, kernel(ctx, kAllocSignal, 0x18464u, {0}));
    wr32(ctx, kRaceRunning, 0);
    wr32(ctx, kRacePaused, 0);

    const uint32_t rec = game_record_of(ctx);
    const uint8_t stage = routine(ctx, fn::kUiGetTrack, 0x18480u, {}) == kSkidpad ? kSkidpadStage : 0;
    wr8(ctx, rec + 99, stage);
    wr8(ctx, rec + 100, stage);
    wr32(ctx, kRaceSoundState, kSoundStateStart);
    wr32(ctx, kFinishCounter, 0);
    wr32(ctx, kPropertyWord, 0);
    copy_guest_words(ctx, frame + kOrientation, kStartOrientation, 12);
    copy_guest_words(ctx, frame + kPosition, kStartPosition, 12);

    if (routine(ctx, kInitSimWorld, 0x184f0u, {}) == 0) routine(ctx, fn::kPunt, 0x18500u, {kNoWorldMessage});
    return priority;
}

}  // namespace tessel::game::racing::session
