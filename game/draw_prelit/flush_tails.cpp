// The flush tails of the pre-lit light returns: each names M_ClistManagerC
// and branches into M_SaveAndCallC, which sends the full list and comes
// back to the caller's resume point with r6/r7 on the next list. All five
// are the same code, one after each light return.
#include "game/draw3d/merc.h"

using namespace tessel::game::merc;

extern "C" {
uint64_t FN_gap_5a09c__5a09c(PPCContext* ctx) { flush_tail(ctx); return 0; }  // M_LightReturnPreLit
uint64_t FN_gap_5b21c__5b21c(PPCContext* ctx) { flush_tail(ctx); return 0; }  // M_LightReturnPreLitTex
uint64_t FN_gap_5c23c__5c23c(PPCContext* ctx) { flush_tail(ctx); return 0; }  // M_LightReturnPreLitTex_offset
uint64_t FN_gap_5d178__5d178(PPCContext* ctx) { flush_tail(ctx); return 0; }  // M_LightReturnPreLitTrans
uint64_t FN_gap_5e0bc__5e0bc(PPCContext* ctx) { flush_tail(ctx); return 0; }  // M_LightReturnPreLit_offset
}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_gap_5a09c__5a09c), GAME_ROW(FN_gap_5b21c__5b21c), GAME_ROW(FN_gap_5c23c__5c23c),
    GAME_ROW(FN_gap_5d178__5d178), GAME_ROW(FN_gap_5e0bc__5e0bc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
