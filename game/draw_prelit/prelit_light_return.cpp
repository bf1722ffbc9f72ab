// The pre-lit light returns: the dynamically lit family's body (pair step,
// split-vertex copies, primitive stream walk, clipper) with the pre-lit
// rows: baked colours stored as the chain leaves them, the pre-lit loop
// heads and flush tails, the offset members' w factor and the translucent
// member's trans term in the place of the texture words.
#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"

using namespace tessel::game::merc;

extern "C" {
uint64_t FN_M_LightReturnPreLit__59734(PPCContext* ctx) { lit_light_return(ctx, kPreLit); return 0; }
uint64_t FN_M_LightReturnPreLitTex__5a734(PPCContext* ctx) { lit_light_return(ctx, kPreLitTex); return 0; }
uint64_t FN_M_LightReturnPreLitTex_offset__5b734(PPCContext* ctx) {
    lit_light_return(ctx, kPreLitTexOffset);
    return 0;
}
uint64_t FN_M_LightReturnPreLitTrans__5c73c(PPCContext* ctx) { lit_light_return(ctx, kPreLitTrans); return 0; }
uint64_t FN_M_LightReturnPreLit_offset__5d734(PPCContext* ctx) { lit_light_return(ctx, kPreLitOffset); return 0; }
}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_LightReturnPreLit__59734),
    GAME_ROW(FN_M_LightReturnPreLitTex__5a734),
    GAME_ROW(FN_M_LightReturnPreLitTex_offset__5b734),
    GAME_ROW(FN_M_LightReturnPreLitTrans__5c73c),
    GAME_ROW(FN_M_LightReturnPreLit_offset__5d734),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
