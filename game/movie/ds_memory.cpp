// The stream memory hooks: while the movie player runs (its switch word
// set) stream memory comes from the game's current memory zone and is
// released with the zone; otherwise from the kernel's heap calls.
#include "game/movie/movie.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"
#include "game/libs/libs.h"

namespace tessel::game::movie {
namespace {

       // MS_MyAlloc
  // mem_alloc_align
using libs::kAllocMem, libs::kFreeMem, libs::kAllocMemMasked;

// FreeMem unless the zone serves stream memory; r3 stays as it came.
void free_mem(PPCContext* ctx, uint32_t site) {
    const uint32_t block = ctx->r[3], size = ctx->r[4];
    if (rd32(ctx, kDsMemInZone) != 0) return;
    frame_enter(ctx, 16);
    kernel(ctx, kFreeMem, site, {block, size});
    frame_leave(ctx, 16);
}

}  // namespace
}  // namespace tessel::game::movie

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

extern "C" {

// DSAllocMem(size, flags): the block or 0.
uint64_t FN_DSAllocMem__3b548(PPCContext* ctx) {
    const uint32_t size = ctx->r[3], flags = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        if (rd32(ctx, kDsMemInZone) != 0) return routine(ctx, scene::kMsMyAlloc, 0x3b56cu, {size, flags});
        return kernel(ctx, kAllocMem, 0x3b57cu, {size, flags});
    });
    return 0;
}

// DSAllocMemAligned(size, flags, alignment): the block or 0.
uint64_t FN_DSAllocMemAligned__3b58c(PPCContext* ctx) {
    const uint32_t size = ctx->r[3], flags = ctx->r[4], align = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) {
        if (rd32(ctx, kDsMemInZone) != 0) return routine(ctx, shell::kMemAllocAlign, 0x3b5b0u, {size, align});
        return kernel(ctx, kAllocMemMasked, 0x3b5c8u, {size, flags, align - 1, 0});
    });
    return 0;
}

// DSFreeMem(block, size): nothing while the zone serves stream memory.
uint64_t FN_DSFreeMem__3b5dc(PPCContext* ctx) {
    free_mem(ctx, 0x3b600u);
    return 0;
}

// DSFreeMemAligned(block, size): as DSFreeMem.
uint64_t FN_DSFreeMemAligned__3b60c(PPCContext* ctx) {
    free_mem(ctx, 0x3b630u);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_DSAllocMem__3b548), GAME_ROW(FN_DSAllocMemAligned__3b58c),
                          GAME_ROW(FN_DSFreeMem__3b5dc), GAME_ROW(FN_DSFreeMemAligned__3b60c)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
