// The game's memory zones: one block taken from the kernel at start-up and
// dealt out from both ends. Zone 1 grows upward from the block's base, zone
// 2 downward from its top; each zone has a mark and a temporary mark, and
// freeing moves the zone's allocation point back to one of them in a single
// step. No lock: guest tasks switch only at OS calls, and no OS call stands
// between reading an allocation point and writing it back.
#include "game/game.h"
#include "game/shell/shell.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// Zone words of the game image (uninitialised data, zero at load).
constexpr uint32_t kBlock = 0x187708u;
constexpr uint32_t kZone2Next = 0x18770cu;
constexpr uint32_t kZone1Next = 0x187710u;
constexpr uint32_t kZone1Mark = 0x187714u;
constexpr uint32_t kTemp1Mark = 0x187718u;
constexpr uint32_t kZone2Mark = 0x18771cu;
constexpr uint32_t kTemp2Mark = 0x187720u;
constexpr uint32_t kCurrentZone = 0x187724u;
// The smallest free gap seen (initialised data).
constexpr uint32_t kMinFree = 0x17d670u;

// Format strings of the game image.
constexpr uint32_t kFmtZone1Used = 0x126110u;
constexpr uint32_t kFmtZone2Used = 0x126125u;
constexpr uint32_t kFmtTemp1Used = 0x126137u;
constexpr uint32_t kFmtTemp2Used = 0x126151u;
constexpr uint32_t kFmtAllocFailed = 0x126168u;
constexpr uint32_t kLineZone1 = 0x12618fu;
constexpr uint32_t kLineZone2 = 0x126197u;
constexpr uint32_t kFmtLowWater = 0x12619cu;

// Kernel ordinals.
using libs::kAllocMem, libs::kFreeMem, libs::kExit, libs::kMemSet;
// AllocMem's size-tracking flag: the block can be freed with size -1.
using libs::kSizeTracked;

// Guest addresses of the functions that call one another.
constexpr uint32_t kMemError = kTextBase + 0x25f24u;

constexpr uint32_t kFrame = 32;

using libs::print;

// One zone's side of a free: its usage format, the mark it goes back to,
// and the print's call site.
struct FreeSide {
    uint32_t format, mark, site;
};

// The shared body of mem_free_zone and mem_free_temp: zone 1 grows up from
// its mark, zone 2 down to it; any other zone number does nothing.
void free_to_marks(PPCContext* ctx, FreeSide zone1, FreeSide zone2) {
    frame_enter(ctx, kFrame);
    const int32_t zone = static_cast<int32_t>(ctx->r[3]);
    if (zone == 1) {
        print(ctx, zone1.format, zone1.site, {rd32(ctx, kZone1Next) - rd32(ctx, zone1.mark)});
        wr32(ctx, kZone1Next, rd32(ctx, zone1.mark));
    } else if (zone == 2) {
        print(ctx, zone2.format, zone2.site, {rd32(ctx, zone2.mark) - rd32(ctx, kZone2Next)});
        wr32(ctx, kZone2Next, rd32(ctx, zone2.mark));
    }
    frame_leave(ctx, kFrame);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// mem_init(size): the zone block, both zones empty, zone 1 current. A block
// the kernel refuses is reported like a failed allocation and ends the task
// with -1: nothing of the game can run without it.
uint64_t FN_mem_init__25cb4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t size = ctx->r[3];
    ctx->r[4] = kSizeTracked;
    const uint32_t block = selector_call(ctx, 1, kAllocMem, 0x25cd4u);
    if (block == 0) {
        ctx->r[3] = size;
        game::call(ctx, kMemError, 0x25cdcu);
        ctx->r[3] = static_cast<uint32_t>(-1);
        selector_call(ctx, 1, kExit, 0x25ce4u);
        frame_leave(ctx, kFrame);
        return 0;
    }
    wr32(ctx, kBlock, block);
    wr32(ctx, kZone1Next, block);
    wr32(ctx, kZone1Mark, block);
    wr32(ctx, kTemp1Mark, block);
    wr32(ctx, kZone2Mark, block + size);
    wr32(ctx, kZone2Next, block + size);
    wr32(ctx, kCurrentZone, 1);
    frame_leave(ctx, kFrame);
    return 0;
}

// mem_close(): the block back to the kernel, its size tracked by the kernel.
uint64_t FN_mem_close__25d28(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, kBlock);
    ctx->r[4] = static_cast<uint32_t>(-1);
    selector_call(ctx, 1, kFreeMem, 0x25d40u);
    return 0;
}

// mem_set_zone(zone): stores the zone unchecked; r3 = the previous zone.
uint64_t FN_mem_set_zone__25d54(PPCContext* ctx) {
    const uint32_t previous = rd32(ctx, kCurrentZone);
    wr32(ctx, kCurrentZone, ctx->r[3]);
    ctx->r[3] = previous;
    return 0;
}

// mem_define_zone(zone): the zone's mark := its allocation point.
uint64_t FN_mem_define_zone__25d6c(PPCContext* ctx) {
    const int32_t zone = static_cast<int32_t>(ctx->r[3]);
    if (zone == 1) wr32(ctx, kZone1Mark, rd32(ctx, kZone1Next));
    if (zone == 2) wr32(ctx, kZone2Mark, rd32(ctx, kZone2Next));
    return 0;
}

// mem_define_temp(zone): the zone's temporary mark := its allocation point.
uint64_t FN_mem_define_temp__25da4(PPCContext* ctx) {
    const int32_t zone = static_cast<int32_t>(ctx->r[3]);
    if (zone == 1) wr32(ctx, kTemp1Mark, rd32(ctx, kZone1Next));
    if (zone == 2) wr32(ctx, kTemp2Mark, rd32(ctx, kZone2Next));
    return 0;
}

// mem_free_zone(zone): prints the zone's usage, then moves its allocation
// point back to its mark. The host's video-zone hook calls it on a copy of
// a task's context, so it touches only guest memory, its frame and printf.
uint64_t FN_mem_free_zone__25ddc(PPCContext* ctx) {
    free_to_marks(ctx, {kFmtZone1Used, kZone1Mark, 0x25e04u}, {kFmtZone2Used, kZone2Mark, 0x25e40u});
    return 0;
}

// mem_free_temp(zone): prints the temporary area's usage, then moves the
// zone's allocation point back to its temporary mark.
uint64_t FN_mem_free_temp__25e80(PPCContext* ctx) {
    free_to_marks(ctx, {kFmtTemp1Used, kTemp1Mark, 0x25ea8u}, {kFmtTemp2Used, kTemp2Mark, 0x25ee4u});
    return 0;
}

// mem_error(size): the failed request and a line naming the current zone,
// read again for each test; r3 = 0.
uint64_t FN_mem_error__25f24(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    print(ctx, kFmtAllocFailed, 0x25f40u, {ctx->r[3]});
    if (rd32(ctx, kCurrentZone) == 1) print(ctx, kLineZone1, 0x25f5cu, {0});
    if (rd32(ctx, kCurrentZone) == 2) print(ctx, kLineZone2, 0x25f78u, {0});
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// mem_alloc_align_offset(size, mask, offset): a zero-filled block from the
// current zone whose address lies offset bytes past a multiple of mask + 1;
// 0 when it does not fit (reported by mem_error) or size is negative.
uint64_t FN_mem_alloc_align_offset__25f98(PPCContext* ctx) {
    const uint32_t size = ctx->r[3];
    const uint32_t mask = ctx->r[4];
    const uint32_t offset = ctx->r[5];
    if (static_cast<int32_t>(size) < 0) {
        ctx->r[3] = 0;
        return 0;
    }
    frame_enter(ctx, kFrame);
    const int32_t zone = static_cast<int32_t>(rd32(ctx, kCurrentZone));
    uint32_t start = 0;
    bool fits = false;
    if (zone == 1) {
        start = ((rd32(ctx, kZone1Next) + mask - offset) & ~mask) + offset;
        const uint32_t end = start + size;
        fits = !(rd32(ctx, kZone2Next) < end);
        if (fits) wr32(ctx, kZone1Next, end);
    } else if (zone == 2) {
        const uint32_t top = rd32(ctx, kZone2Next);
        // A request reaching below address 0 cannot fit either.
        const bool wraps = static_cast<uint64_t>(offset) + size > top;
        start = ((top - offset - size) & ~mask) + offset;
        fits = !wraps && !(rd32(ctx, kZone1Next) > start);
        if (fits) wr32(ctx, kZone2Next, start);
    }
    if (!fits) {
        ctx->r[3] = size;
        game::call(ctx, kMemError, 0x26020u);
        frame_leave(ctx, kFrame);
        return 0;
    }
    const int32_t free_gap = static_cast<int32_t>(rd32(ctx, kZone2Next) - rd32(ctx, kZone1Next));
    if (static_cast<int32_t>(rd32(ctx, kMinFree)) > free_gap) {
        wr32(ctx, kMinFree, static_cast<uint32_t>(free_gap));
        print(ctx, kFmtLowWater, 0x26084u, {static_cast<uint32_t>(free_gap)});
    }
    ctx->r[3] = start;
    ctx->r[4] = 0;
    ctx->r[5] = size;
    selector_call(ctx, 1, kMemSet, 0x260a0u);
    ctx->r[3] = start;
    frame_leave(ctx, kFrame);
    return 0;
}

// mem_alloc_align(size, alignment): alignment a power of two, offset 0.
uint64_t FN_mem_alloc_align__260c4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[4] = ctx->r[4] - 1;
    ctx->r[5] = 0;
    game::call(ctx, shell::kMemAllocAlignOffset, 0x260dcu);
    frame_leave(ctx, kFrame);
    return 0;
}

// mem_alloc(size): 8-byte aligned.
uint64_t FN_mem_alloc__260ec(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[4] = 8;
    game::call(ctx, shell::kMemAllocAlign, 0x260fcu);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_mem_init__25cb4),         GAME_ROW(FN_mem_close__25d28),
    GAME_ROW(FN_mem_set_zone__25d54),     GAME_ROW(FN_mem_define_zone__25d6c),
    GAME_ROW(FN_mem_define_temp__25da4),  GAME_ROW(FN_mem_free_zone__25ddc),
    GAME_ROW(FN_mem_free_temp__25e80),    GAME_ROW(FN_mem_error__25f24),
    GAME_ROW(FN_mem_alloc_align_offset__25f98), GAME_ROW(FN_mem_alloc_align__260c4),
    GAME_ROW(FN_mem_alloc__260ec),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
