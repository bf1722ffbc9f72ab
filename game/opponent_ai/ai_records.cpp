// The AI's per-race set-up: every car starts in state 0 with the driving
// routine, and each car gets the state table of its grid position (the
// player the table of the leading positions, with a speed bonus of 5).
#include "game/opponent_ai/ai.h"
#include "game/shell/shell.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

extern "C" {

// InitStateTableVars(): racers 0..g_num_opponents to state 0.
uint64_t FN_InitStateTableVars__035f8(PPCContext* ctx) {
    const int32_t count = num_opponents(ctx) + 1;
    for (int32_t k = 0; k < count; ++k) {
        const uint32_t r = racer_at(static_cast<uint32_t>(k));
        wr32(ctx, r + racer::kState, 0);
        wr32(ctx, r + racer::kModeRoutine, rd32(ctx, kModeRoutines));
    }
    return 0;
}

// LoadPersonalities(): the player's table and bonus, one draw of the game's
// generator (its value unused), then each drone the table of its grid
// position. No car is given a convoy link (tail_target 0, not -1).
uint64_t FN_LoadPersonalities__06f1c(PPCContext* ctx) {
    const uint32_t player = racer_at(0);
    wr16(ctx, player + racer::kTailTarget, 0);
    wr32(ctx, player + racer::kStateTable, kPlayerStateTable);
    wr32(ctx, player + racer::kSpeedBonus, 5);
    routine(ctx, shell::kRand2, 0x6f48u, {});
    const int32_t n = num_opponents(ctx);
    for (int32_t i = 1; i <= n; ++i) {
        const uint32_t r = racer_at(static_cast<uint32_t>(i));
        wr32(ctx, r + racer::kStateTable, rd32(ctx, kStateTableByPosition + 4 * static_cast<uint32_t>(i)));
        wr16(ctx, r + racer::kTailTarget, 0);
    }
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitStateTableVars__035f8),
    GAME_ROW(FN_LoadPersonalities__06f1c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
