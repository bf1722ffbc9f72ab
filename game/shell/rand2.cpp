// The game's own random numbers, apart from the C library's: the opponent
// AI and the state driver draw from them, and the replay saves and restores
// the state so a replayed race repeats every choice. One unsynchronised
// state word; each call is one read and one write with no OS call between.
#include "game/game.h"

namespace {
// The state word (initialised data: its load-time value starts the sequence).
constexpr uint32_t kSeed = 0x17d678u;
}  // namespace

extern "C" {

// rand2(): the C standard's example generator on its own state; r3 in 0..32767.
uint64_t FN_rand2__261ac(PPCContext* ctx) {
    const uint32_t state = rd32(ctx, kSeed) * 1103515245u + 12345u;
    wr32(ctx, kSeed, state);
    ctx->r[3] = (state >> 16) & 0x7fffu;
    return 0;
}

// srand2(state)
uint64_t FN_srand2__261d4(PPCContext* ctx) {
    wr32(ctx, kSeed, ctx->r[3]);
    return 0;
}

// getseed2(): r3 = the state.
uint64_t FN_getseed2__261e0(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, kSeed);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_rand2__261ac),
    GAME_ROW(FN_srand2__261d4),
    GAME_ROW(FN_getseed2__261e0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
