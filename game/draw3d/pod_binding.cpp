// Pod binding: a pod loaded from a model file carries a material case
// number (0..16) in its set-up word; UpdateLoadedPod replaces it with the
// case's set-up routine, gives the pod the light list the case needs and
// names the texture loader in its texture record. UpdateLoadedPod_undo
// turns a bound pod back into its case number, so bind, undo and bind
// again gives the same pod.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

// Light lists of the game's data.
constexpr uint32_t kListDir = 0x17760c, kListDirSpec = 0x177618, kListEnv = 0x177624, kListSpecTex = 0x177638,
                   kListNone = 0x1775d0;
constexpr uint32_t kCaseTable = 0x107144;  // the guest's 17 case targets
constexpr uint32_t kLastCase = 16;
constexpr uint32_t kNoRoutine = 0;

struct Case {
    uint32_t routine, lights;
};
constexpr Case kCases[kLastCase + 1] = {
    {setup::kDynLit, kListDir},          {setup::kDynLitTex, kListDir},        {setup::kDynLitTrans, kListDir},
    {setup::kDynLitTransTex, kListDir},  {kNoRoutine, kListDir},        {kNoRoutine, kListDir},
    {kNoRoutine, kListDir},       {setup::kDynLit, kListDirSpec},       {setup::kDynLitSpecTex, kListSpecTex},
    {setup::kPreLit, kListNone},         {setup::kPreLitTex, kListNone},       {setup::kPreLitTrans, kListNone},
    {setup::kPreLitTransTex, kListNone}, {setup::kDynLitTrans, kListDirSpec},  {setup::kDynLitEnv, kListEnv},
    {setup::kDynLitTransEnv, kListEnv},  {setup::kDynLitSpecEnv, kListEnv},
};

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {

// UpdateLoadedPod(pod): binds the case number at +8.
uint64_t FN_UpdateLoadedPod__07118(PPCContext* ctx) {
    const uint32_t pod = ctx->r[3];
    const uint32_t c = rd32(ctx, pod + kPodSetup);
    wr32(ctx, pod + kPodLights, kListDir);
    set_cr0_unsigned(ctx, c, kLastCase);
    if (c <= kLastCase) {
        ctx->ctr = rd32(ctx, kCaseTable + 4 * c);
        const Case& k = kCases[c];
        if (k.routine != kNoRoutine) wr32(ctx, pod + kPodSetup, k.routine);
        if (k.lights != kListDir) wr32(ctx, pod + kPodLights, k.lights);
    }
    const uint32_t tex = rd32(ctx, pod + kPodTexture);
    if (tex != 0) wr32(ctx, tex, kLoadPodTexture);
    ctx->r[3] = tex;
    return 0;
}

// UpdateLoadedPod_undo(pod): the case number back from the set-up routine;
// the two routines bound by two cases each (0/7, 2/13) are told apart by
// the pod's light list. Any other word stays; the texture loader is cleared.
uint64_t FN_UpdateLoadedPod_undo__072e0(PPCContext* ctx) {
    const uint32_t pod = ctx->r[3];
    const uint32_t a = rd32(ctx, pod + kPodSetup);
    const bool specular = rd32(ctx, pod + kPodLights) == kListDirSpec;
    for (uint32_t c = 0; c <= kLastCase; ++c) {
        const Case& k = kCases[c];
        if (k.routine == kNoRoutine || k.routine != a) continue;
        if ((a == setup::kDynLit || a == setup::kDynLitTrans) && specular != (k.lights == kListDirSpec)) continue;
        wr32(ctx, pod + kPodSetup, c);
        break;
    }
    const uint32_t tex = rd32(ctx, pod + kPodTexture);
    set_cr0_signed(ctx, static_cast<int32_t>(tex));
    if (tex != 0) wr32(ctx, tex, 0);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UpdateLoadedPod__07118),
    GAME_ROW(FN_UpdateLoadedPod_undo__072e0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
