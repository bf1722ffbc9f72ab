// The stream memory hooks: while the movie player runs (its flag word set)
// stream memory comes from the game's memory zone and is released with the
// zone; otherwise from the kernel's AllocMem and FreeMem.
#include "game/streaming/stream_utils.h"

namespace tessel::game::streaming {
namespace {

constexpr uint32_t kMoviePlaying = 0x180e30u;
constexpr uint32_t kZoneAlloc = kTextBase + 0x23a40u;  // MS_MyAlloc
constexpr uint32_t kAllocMem = 2, kFreeMem = 3;

}  // namespace
}  // namespace tessel::game::streaming

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;

extern "C" {

// DSAllocMem(size, flags): the block or 0.
uint64_t FN_DSAllocMem__3b548(PPCContext* ctx) {
    const uint32_t size = ctx->r[3], flags = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        if (rd32(ctx, kMoviePlaying) != 0) return routine(ctx, kZoneAlloc, 0x3b56cu, {size});
        return kernel(ctx, kAllocMem, 0x3b5b4u, {size, flags});
    });
    return 0;
}

// DSFreeMem(block, size): nothing while the zone serves stream memory.
uint64_t FN_DSFreeMem__3b5dc(PPCContext* ctx) {
    const uint32_t block = ctx->r[3], size = ctx->r[4];
    if (rd32(ctx, kMoviePlaying) != 0) return 0;
    frame_enter(ctx, 16);
    kernel(ctx, kFreeMem, 0x3b600u, {block, size});
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_DSAllocMem__3b548), GAME_ROW(FN_DSFreeMem__3b5dc)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
