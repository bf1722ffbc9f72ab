// Memory pools of fixed-size entries (a last-in, first-out free list), the
// message-item pools built on them, and thin wrappers for message ports,
// message items, polling a port and starting a thread.
#include "game/movie/movie.h"
#include "game/streaming/stream_utils.h"
#include "game/libs/libs.h"

namespace tessel::game::streaming {
namespace {

using libs::kLookupItem, libs::kCreateThreadVA, libs::kGetMsg, libs::kDeleteItem;
using libs::kCreateMsg, libs::kCreateMsgPort;
using libs::kZeroFill;
constexpr uint32_t kTagStart1 = 14, kTagStart2 = 15;

// Calls fn(value, data, ...) for each entry, stopping when it answers 0.
uint32_t call_back(PPCContext* ctx, uint32_t fn, uint32_t value, uint32_t data, uint32_t flag, uint32_t site) {
    return routine(ctx, fn, site, {value, data, flag});
}

}  // namespace
}  // namespace tessel::game::streaming

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;

extern "C" {

// CreateMemPoolWithOptions(count, size, flags): a pool whose free list runs
// from the last entry down to the first, or 0.
uint64_t FN_CreateMemPoolWithOptions__6a860(PPCContext* ctx) {
    const uint32_t count = ctx->r[3], size = ctx->r[4], flags = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t stride = ((size + 3) & ~3u) + 4;
        const uint32_t bytes = count * stride + pool::kEntries;
        const uint32_t p = routine(ctx, movie::kDSAllocMem, 0x6a898u, {bytes, flags});
        if (p == 0) return 0;
        wr32(ctx, p + pool::kEntryCount, count);
        wr32(ctx, p + pool::kFreeCount, count);
        wr32(ctx, p + pool::kAllocSize, bytes);
        uint32_t previous = 0;
        for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
            const uint32_t entry = p + pool::kEntries + stride * static_cast<uint32_t>(i);
            wr32(ctx, entry, previous);
            previous = entry;
        }
        wr32(ctx, p + pool::kFreeHead, previous);
        return p;
    });
    return 0;
}

// CreateMemPool(count, size): a zero-filled pool.
uint64_t FN_CreateMemPool__6a900(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kCreateMemPoolWithOptions, 0x6a910u, {ctx->r[3], ctx->r[4], kZeroFill}); });
    return 0;
}

// DeleteMemPool(pool or 0): the block back; the entries' items stay.
uint64_t FN_DeleteMemPool__6a924(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    if (p == 0) return 0;
    frame_enter(ctx, 16);
    routine(ctx, movie::kDSFreeMem, 0x6a944u, {p, rd32(ctx, p + pool::kAllocSize)});
    frame_leave(ctx, 16);
    return 0;
}

// AllocPoolMem(pool): the data address of the free head, or 0.
uint64_t FN_AllocPoolMem__6a960(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    const uint32_t head = rd32(ctx, p + pool::kFreeHead);
    if (head == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    wr32(ctx, p + pool::kFreeHead, rd32(ctx, head));
    wr32(ctx, head, 0);
    wr32(ctx, p + pool::kFreeCount, rd32(ctx, p + pool::kFreeCount) - 1);
    ctx->r[3] = head + 4;
    return 0;
}

// ReturnPoolMem(pool, data or 0): the entry back at the free head.
uint64_t FN_ReturnPoolMem__6a998(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], data = ctx->r[4];
    if (data == 0) return 0;
    const uint32_t entry = data - 4;
    wr32(ctx, entry, rd32(ctx, p + pool::kFreeHead));
    wr32(ctx, p + pool::kFreeHead, entry);
    wr32(ctx, p + pool::kFreeCount, rd32(ctx, p + pool::kFreeCount) + 1);
    return 0;
}

// ForEachFreePoolMember(pool, fn, value): 1 when every free entry was
// visited, 0 when fn stopped the walk.
uint64_t FN_ForEachFreePoolMember__6a9c0(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], fn = ctx->r[4], value = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        for (uint32_t entry = rd32(ctx, p + pool::kFreeHead); entry != 0; entry = rd32(ctx, entry))
            if (routine(ctx, fn, 0x6a9f4u, {value, entry + 4}) == 0) return 0;
        return 1;
    });
    return 0;
}

// EnumerateMemPoolEntries(pool, fn, value): every entry in address order,
// with r5 = 1 when its link word is 0.
uint64_t FN_EnumerateMemPoolEntries__6aa3c(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], fn = ctx->r[4], value = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t count = rd32(ctx, p + pool::kEntryCount), bytes = rd32(ctx, p + pool::kAllocSize);
        if (count == 0) return 1;
        const uint32_t stride = (bytes - pool::kEntries) / count;
        for (uint32_t entry = p + pool::kEntries; entry < p + bytes; entry += stride) {
            const uint32_t unlinked = rd32(ctx, entry) == 0 ? 1 : 0;
            if (call_back(ctx, fn, value, entry + 4, unlinked, 0x6aa94u) == 0) return 0;
            if (stride == 0) break;
        }
        return 1;
    });
    return 0;
}

// AllocMsgItemsFunc(port, data): a message item for the entry (its word at
// data + 4, also a negative error); 1 when made.
uint64_t FN_AllocMsgItemsFunc__66ac0(PPCContext* ctx) {
    const uint32_t port = ctx->r[3], data = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The return address of this call, 0x66ad8, is one the kernel's
        // CreateMsg recognises.
        const uint32_t item = routine(ctx, kCreateMsgItem, 0x66ad4u, {port});
        wr32(ctx, data + 4, item);
        return static_cast<int32_t>(item) >= 0 ? 1u : 0u;
    });
    return 0;
}

// DeallocMsgItemsFunc(port, data): deletes the entry's item; 1.
uint64_t FN_DeallocMsgItemsFunc__66b04(PPCContext* ctx) {
    const uint32_t data = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        kernel(ctx, kDeleteItem, 0x66b14u, {rd32(ctx, data + 4)});
        return 1;
    });
    return 0;
}

// FillPoolWithMsgItems(pool, port): an item for every free entry; on a
// failure every free entry's item word is deleted again and 0 returned.
uint64_t FN_FillPoolWithMsgItems__66b2c(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], port = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t ok = routine(ctx, kForEachFreePoolMember, 0x66b4cu, {p, kAllocMsgItemsFunc, port}) & 0xffu;
        if (ok == 0) routine(ctx, kForEachFreePoolMember, 0x66b68u, {p, kDeallocMsgItemsFunc, port});
        return ok;
    });
    return 0;
}

// NewMsgPort(&signal or 0): a port with a new signal; its mask stored.
uint64_t FN_NewMsgPort__6aad0(PPCContext* ctx) {
    const uint32_t signal_at = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t port = kernel(ctx, kCreateMsgPort, 0x6aae8u, {0, 0, 0});
        if (static_cast<int32_t>(port) >= 0 && signal_at != 0) {
            const uint32_t record = kernel(ctx, kLookupItem, 0x6ab04u, {port});
            wr32(ctx, signal_at, rd32(ctx, record + kport::kSignal));
        }
        return port;
    });
    return 0;
}

// CreateMsgItem(reply port): a message item or the kernel's error.
uint64_t FN_CreateMsgItem__6ab34(PPCContext* ctx) {
    const uint32_t port = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return kernel(ctx, kCreateMsg, 0x6ab48u, {0, 0, port}); });
    return 0;
}

// PollForMsg(port, &item, &record, &data, &status): 1 when a message was
// taken; never waits.
uint64_t FN_PollForMsg__6ab60(PPCContext* ctx) {
    const uint32_t port = ctx->r[3], item_at = ctx->r[4], record_at = ctx->r[5], data_at = ctx->r[6];
    const uint32_t status_at = ctx->r[7];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t m = kernel(ctx, kGetMsg, 0x6ab84u, {port});
        if (static_cast<int32_t>(m) <= 0) {
            if (status_at != 0) wr32(ctx, status_at, m);
            return 0;
        }
        const uint32_t record = kernel(ctx, kLookupItem, 0x6ab9cu, {m});
        if (record == 0) {
            if (status_at != 0) wr32(ctx, status_at, kErrBadItem);
            return 0;
        }
        if (item_at != 0) wr32(ctx, item_at, m);
        if (record_at != 0) wr32(ctx, record_at, record);
        if (data_at != 0) wr32(ctx, data_at, rd32(ctx, record + kmsg::kData));
        if (status_at != 0) wr32(ctx, status_at, 0);
        return 1;
    });
    return 0;
}

// NewThread(entry, stack, priority, name, start1, start2): CreateThreadVA
// with the two start values as tags 14 and 15, the stack rounded up to 8.
uint64_t FN_NewThread__6ac14(PPCContext* ctx) {
    const uint32_t entry = ctx->r[3], stack = ctx->r[4], priority = ctx->r[5], name = ctx->r[6];
    const uint32_t start1 = ctx->r[7], start2 = ctx->r[8];
    in_frame(ctx, 32, [&](uint32_t frame) {
        wr32(ctx, frame + 8, 0);  // the tag list's end, the ninth argument word
        ctx->cr &= ~kCrFloatArgs;
        return kernel(ctx, kCreateThreadVA, 0x6ac5cu,
                      {entry, name, priority, (stack + 7) & ~7u, kTagStart1, start1, kTagStart2, start2});
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_CreateMemPoolWithOptions__6a860), GAME_ROW(FN_CreateMemPool__6a900),
    GAME_ROW(FN_DeleteMemPool__6a924),            GAME_ROW(FN_AllocPoolMem__6a960),
    GAME_ROW(FN_ReturnPoolMem__6a998),            GAME_ROW(FN_ForEachFreePoolMember__6a9c0),
    GAME_ROW(FN_EnumerateMemPoolEntries__6aa3c),  GAME_ROW(FN_AllocMsgItemsFunc__66ac0),
    GAME_ROW(FN_DeallocMsgItemsFunc__66b04),      GAME_ROW(FN_FillPoolWithMsgItems__66b2c),
    GAME_ROW(FN_NewMsgPort__6aad0),               GAME_ROW(FN_CreateMsgItem__6ab34),
    GAME_ROW(FN_PollForMsg__6ab60),               GAME_ROW(FN_NewThread__6ac14),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
