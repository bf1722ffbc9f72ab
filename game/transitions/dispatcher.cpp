// The transition dispatcher: a transition type picks one of the seven
// effects and its sub-variant, or (type 2) one of fourteen at random; the
// effect runs all its frames before the dispatcher returns.
#include "game/transitions/transitions.h"

namespace tessel::game::transitions {
namespace {

constexpr uint32_t kFrame = 32;
constexpr uint32_t kLastType = 16, kRandomType = 2, kRandomChoices = 14;
constexpr uint32_t kKeep = 0xffffffffu;  // r7 passed on as it is

struct Choice {
    uint32_t effect;  // 0: none
    uint32_t r7;      // sub-variant, or kKeep
};

constexpr Choice kByType[kLastType + 1] = {
    {0, kKeep},       {0, kKeep},       {0, kKeep},        {kWipe, 0},       {kWipe, 1},        {kWipe, 2},
    {kWipe, 3},       {kScroll, 0},     {kScroll, 1},      {kScroll, 2},     {kScroll, 3},      {kStripes, kKeep},
    {kGrid, kKeep},   {kSquare1, kKeep}, {kSquare2, kKeep}, {kRotate, 0},     {kRotate, 1}};

constexpr Choice kRandom[kRandomChoices] = {
    {kScroll, 0}, {kScroll, 1}, {kScroll, 2},   {kScroll, 3},   {kWipe, 0},   {kWipe, 1},   {kWipe, 2},
    {kWipe, 3},   {kStripes, kKeep}, {kGrid, kKeep}, {kSquare1, kKeep}, {kSquare2, kKeep}, {kRotate, 0}, {kRotate, 1}};

}  // namespace
}  // namespace tessel::game::transitions

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dotrans(r3 GState, r4 old picture, r5 new picture, r6 spare, r7 type):
// runs the chosen effect with r3 to r6 as given; sets no result.
uint64_t FN_dotrans__36430(PPCContext* ctx) {
    const uint32_t type = ctx->r[7];
    if (type > kLastType) return 0;
    Choice choice = kByType[type];
    uint32_t r7 = type;
    const uint32_t args[4] = {ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6]};
    frame_enter(ctx, kFrame);
    if (type == kRandomType) {
        const int32_t pick = static_cast<int32_t>(routine(ctx, kRand, 0x36474u, {})) % static_cast<int32_t>(kRandomChoices);
        choice = static_cast<uint32_t>(pick) < kRandomChoices ? kRandom[pick] : Choice{0, kKeep};
    }
    if (choice.effect != 0) {
        for (uint32_t i = 0; i < 4; ++i) ctx->r[3 + i] = args[i];
        ctx->r[7] = choice.r7 == kKeep ? r7 : choice.r7;
        call(ctx, choice.effect, 0x36520u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_dotrans__36430)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
