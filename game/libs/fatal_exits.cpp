// How the car-simulation library gives up: punt prints the image's header
// and a printf-style message, signal_error a fixed message with two values;
// both then end the calling task through the kernel's exit with status 1.
// Where the kernel only records the exit (no exit guard), they return with
// r3 = 1.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

constexpr uint32_t kMakeSafeExit = kTextBase + 0xc290u;
constexpr uint32_t kPuntHeader = 0x14abb4u;
constexpr uint32_t kSignalErrorFormat = 0x14abc2u;
using libs::kExit, libs::kPrintf;

// punt's frame: a variadic routine's, with r3..r10 kept in its register
// save area.
constexpr uint32_t kPuntFrame = 112;
constexpr uint32_t kSaveArea = 48;
constexpr uint32_t kSignalFrame = 32;

void exit_with_1(PPCContext* ctx, uint32_t site) {
    ctx->r[3] = 1;
    selector_call(ctx, 1, kExit, site);
    ctx->r[3] = 1;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_punt__4aaac(PPCContext* ctx) {
    frame_enter(ctx, kPuntFrame);
    const uint32_t save = ctx->r[1] + kSaveArea;
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, save + 4 * i, ctx->r[3 + i]);
    game::call(ctx, kMakeSafeExit, 0x4aaf0u);
    ctx->r[3] = kPuntHeader;
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, 1, kPrintf, 0x4ab00u);
    for (uint32_t i = 0; i < 7; ++i) ctx->r[3 + i] = rd32(ctx, save + 4 * i);
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, 1, kPrintf, 0x4ab2cu);
    exit_with_1(ctx, 0x4ab38u);
    frame_leave(ctx, kPuntFrame);
    return 0;
}

uint64_t FN_signal_error__4ab5c(PPCContext* ctx) {
    frame_enter(ctx, kSignalFrame);
    const uint32_t first = ctx->r[3], second = ctx->r[4];
    game::call(ctx, kMakeSafeExit, 0x4ab78u);
    ctx->r[3] = kSignalErrorFormat;
    ctx->r[4] = first;
    ctx->r[5] = second;
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, 1, kPrintf, 0x4ab8cu);
    exit_with_1(ctx, 0x4ab94u);
    frame_leave(ctx, kSignalFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_punt__4aaac),
    GAME_ROW(FN_signal_error__4ab5c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
