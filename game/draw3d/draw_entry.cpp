// The library's entry points for the scene code: M_Init makes the
// MercContext and the vertex buffer, M_End frees them, M_Draw draws one
// linked list of pods into the graphics state's current command list
// through the assembly walk M_DrawA. Lists are sent only when they fill
// (through M_ClistManagerC) or by the graphics state later in the frame.
#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

// The sentinel node M_Sort keeps: five words M_Init clears.
constexpr uint32_t kSortSentinelWords = 0x18b138u;
// Guest data M_Init copies: the byte table and the float pool after M_End.
constexpr uint32_t kByteTableSource = 0x181030u;
constexpr uint32_t kPoolSource = 0x15f838u;
constexpr uint32_t kPoolLast = 0x15f870u;
constexpr uint32_t kDepthOffsetInitial = 0x15f84cu;
constexpr uint32_t kNoMemoryMessage = 0x15f874u;
constexpr uint32_t kMinReserve = 200;

constexpr uint32_t kInitFrame = 64, kCacheRecord = 8, kCacheRecordSize = 28, kCacheLineWord = 20;
constexpr uint32_t kSiteCacheInfo = 0x5f620, kSiteAllocBuffer = 0x5f664, kSiteAllocContext = 0x5f684,
                   kSitePrintf = 0x5f6a4, kSiteExit = 0x5f6ac;
constexpr uint32_t kSiteFreeBuffer = 0x5f800, kSiteEndMP = 0x5f814, kSiteFreeContext = 0x5f824;
constexpr uint32_t kEndFrame = 32;
constexpr uint32_t kDrawFrame = 72, kDrawSaved = 40, kSiteDrawA = 0x50e74;
constexpr uint32_t kSiteStartAsm = 0x513ec;

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_Init(capacity, reserve, GState): the context and a vertex buffer of
// capacity 52-byte records, both on a data-cache line. No memory: the
// image's message and exit status 1.
uint64_t FN_M_Init__5f5fc(PPCContext* ctx) {
    const uint32_t capacity = ctx->r[3], reserve = ctx->r[4], gs = ctx->r[5];
    in_frame(ctx, kInitFrame, [&](uint32_t sp) {
        const uint32_t record = sp + kCacheRecord;
        kernel(ctx, kGetCacheInfo, kSiteCacheInfo, {record, kCacheRecordSize});
        const uint32_t mask = rd32(ctx, record + kCacheLineWord) - 1;
        for (uint32_t i = 0; i < 5; ++i) wr32(ctx, kSortSentinelWords + 4 * i, 0);
        const uint32_t buffer = kernel(ctx, kAllocMemMasked, kSiteAllocBuffer, {capacity * kVertexRecord, 0, mask, 0});
        const uint32_t mc = kernel(ctx, kAllocMemMasked, kSiteAllocContext, {kContextSize, 0, mask, 0});
        if (buffer == 0 || mc == 0) {
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, kSitePrintf, {kNoMemoryMessage});
            kernel(ctx, kExit, kSiteExit, {1});
            return 0u;
        }
        for (uint32_t i = 0; i < 32; ++i)
            wr8(ctx, mc + kByteTable + i, static_cast<uint8_t>(rd16(ctx, kByteTableSource + 2 * i)));
        for (uint32_t a = kPoolSource; a <= kPoolLast; a += 4) wr32(ctx, mc + kPool + (a - kPoolSource), rd32(ctx, a));
        wr32(ctx, mc + kVertexBuffer, buffer);
        wr32(ctx, mc + kGState, gs);
        wr32(ctx, mc + kReserve, reserve >= kMinReserve ? reserve : kMinReserve);
        wr32(ctx, mc + kCapacity, capacity);
        wr32(ctx, mc + kDepthOffset, rd32(ctx, kDepthOffsetInitial));
        wr32(ctx, mc + kMpQueue, 0);
        return mc;
    });
    return 0;
}

// M_End(context): frees the vertex buffer, ends the two-processor mode if
// it runs, frees the context.
uint64_t FN_M_End__5f7d8(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3];
    in_frame(ctx, kEndFrame, [&](uint32_t) {
        const uint32_t capacity = rd32(ctx, mc + kCapacity);
        const uint32_t queue = rd32(ctx, mc + kMpQueue);
        const uint32_t buffer = rd32(ctx, mc + kVertexBuffer);
        kernel(ctx, kFreeMem, kSiteFreeBuffer, {buffer, capacity * kVertexRecord});
        if (queue != 0) routine(ctx, kEndMP, kSiteEndMP, {mc});
        kernel(ctx, kFreeMem, kSiteFreeContext, {mc, kContextSize});
        return 0u;
    });
    return 0;
}

// M_Draw(first pod, context): r3 = the draw count. A context set up for two
// processors takes the two-processor branch.
uint64_t FN_M_Draw__50e34(PPCContext* ctx) {
    const uint32_t first = ctx->r[3], mc = ctx->r[4];
    if (rd32(ctx, mc + kMpQueue) != 0) {
        draw_two_processors(ctx);
        return 0;
    }
    in_frame(ctx, kDrawFrame, [&](uint32_t sp) {
        for (uint32_t i = 24; i < 32; ++i) wr32(ctx, sp + kDrawSaved + 4 * (i - 24), ctx->r[i]);
        const uint32_t gs = rd32(ctx, mc + kGState);
        wr32(ctx, mc + kListPtr, rd32(ctx, gs + 8));
        wr32(ctx, mc + kListLimit, rd32(ctx, gs + 4) - 4 * rd32(ctx, mc + kReserve));
        const uint32_t count = routine(ctx, kDrawA, kSiteDrawA, {first, mc});
        wr32(ctx, gs + 8, rd32(ctx, mc + kListPtr));
        for (uint32_t i = 24; i < 32; ++i) ctx->r[i] = rd32(ctx, sp + kDrawSaved + 4 * (i - 24));
        return count;
    });
    return 0;
}

// M_DrawA(first pod, context): opens the assembly walk and enters the pod
// loop's test; the loop leaves through M_EndAsmCode with r3 = the count.
uint64_t FN_M_DrawA__513e8(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    game::call(ctx, kStartAsm, kSiteStartAsm);
    const uint32_t mc = ctx->r[4];
    ctx->r[9] = rd32(ctx, mc + kVertexBuffer);
    ctx->r[6] = rd32(ctx, mc + kListPtr) - 4;
    ctx->r[7] = rd32(ctx, mc + kListLimit);
    ctx->r[5] = ctx->r[3];
    ctx->r[15] = 0;
    recomp_tail_call(ctx, kLoopTest);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_Init__5f5fc),
    GAME_ROW(FN_M_End__5f7d8),
    GAME_ROW(FN_M_Draw__50e34),
    GAME_ROW(FN_M_DrawA__513e8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
