// The graphics state record and its command-list ring: creation, defaults,
// the list table with its buffers and IO requests, the rotation from one
// list to the next, the room test, clone, delete and the getters.
#include "game/gstate/gstate.h"
#include "game/shell/shell.h"

namespace tessel::game::gs {

namespace {

constexpr uint32_t kFrame = 64;

uint32_t entry_io(PPCContext* ctx, uint32_t gs, uint32_t index) { return rd32(ctx, rd32(ctx, gs + kListTable) + 8 * index); }
uint32_t entry_buffer(PPCContext* ctx, uint32_t gs, uint32_t index) {
    return rd32(ctx, rd32(ctx, gs + kListTable) + 8 * index + 4);
}

}  // namespace

void call_profiling_hook(PPCContext* ctx, uint32_t gs, int32_t event, uint32_t site) {
    const uint32_t hook = rd32(ctx, gs + kProfHook);
    if (hook == 0) return;  // a hook word of 0 is never called
    routine(ctx, hook, site, {gs, static_cast<uint32_t>(event)});
}

}  // namespace tessel::game::gs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

extern "C" {

// GS_BustedSendList(gs): the send routine of a record without lists.
uint64_t FN_GS_BustedSendList__1b15c(PPCContext* ctx) {
    ctx->r[3] = 0xffffffffu;
    return 0;
}

// GS_FreeLists(gs): releases the buffers, the list IO requests, the three
// command IO requests and the table; the record is left without lists.
uint64_t FN_GS_FreeLists__1b164(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t table = rd32(ctx, gs + kListTable);
    if (table != 0) {
        const uint32_t count = rd32(ctx, gs + kListCount);
        for (uint32_t i = 0; i < count; ++i) {
            kernel(ctx, kFreeMem, 0x1b190, {rd32(ctx, table + 8 * i + 4), 0xffffffffu});
            kernel(ctx, kDeleteItem, 0x1b1a0, {rd32(ctx, table + 8 * i)});
        }
        kernel(ctx, kDeleteItem, 0x1b1bc, {rd32(ctx, gs + kDisplayIo)});
        kernel(ctx, kDeleteItem, 0x1b1c4, {rd32(ctx, gs + kBufferIo)});
        kernel(ctx, kDeleteItem, 0x1b1cc, {rd32(ctx, gs + kControlIo)});
        kernel(ctx, kFreeMem, 0x1b1e0, {table, 8 * count});
    }
    wr32(ctx, gs + kListTable, 0);
    wr32(ctx, gs + kListCount, 0);
    wr32(ctx, gs + kSendRoutine, kBustedSendList);
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_SetList(gs, index): that list becomes current and empty.
uint64_t FN_GS_SetList__1b22c(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], index = ctx->r[4];
    wr32(ctx, gs + kCurrentList, index);
    const uint32_t start = rd32(ctx, rd32(ctx, gs + kListTable) + 8 * index + 4);
    wr32(ctx, gs + kWritePtr, start);
    wr32(ctx, gs + kListLimit, start + 4 * rd32(ctx, gs + kListWords));
    return 0;
}

// GS_NextList(gs): moves to the next list in turn and waits until that
// list's previous send has completed (not at speed -1).
uint64_t FN_GS_NextList__1b258(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    uint32_t next = rd32(ctx, gs + kCurrentList) + 1;
    if (next >= rd32(ctx, gs + kListCount)) next = 0;
    routine(ctx, kSetList, 0x1b27c, {gs, next});
    uint32_t result = 0;
    if (rd32(ctx, gs + kTeSpeed) != 0xffffffffu) {
        const uint32_t io = entry_io(ctx, gs, next);
        if (kernel(ctx, kCheckIO, 0x1b2b0, {io}) == 0) result = kernel(ctx, kWaitIO, 0x1b2c4, {io});
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_Init(gs): the defaults of a new record.
uint64_t FN_GS_Init__1b3c0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    wr32(ctx, gs + kSendRoutine, kBustedSendList);
    wr32(ctx, gs + kDestBuffer, 0xffffffffu);
    wr32(ctx, gs + kZBuffer, 0xffffffffu);
    wr32(ctx, gs + kTeSpeed, 0);
    wr32(ctx, gs + kBufferIo, 0xffffffffu);
    wr32(ctx, gs + kDisplayIo, 0xffffffffu);
    wr32(ctx, gs + kControlIo, 0xffffffffu);
    wr32(ctx, gs + kProfSemaphore, 0);
    wr32(ctx, gs + kProfThread, 0);
    wr32(ctx, gs + kProfHook, 0);
    wr32(ctx, gs + kProfCount, 0);
    const float clear = G(kDefaultClear);
    for (int i = 1; i <= 5; ++i) ctx->f[i] = clear;
    ctx->r[3] = gs;
    call(ctx, kSetClearValues, 0x1b42c);
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_Create(): a new record on the opened triangle-engine device, or 0.
uint64_t FN_GS_Create__1b444(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t info = ctx->r[1] + 8;  // 28-byte cache information
    kernel(ctx, kGetCacheInfo, 0x1b460, {info, 28});
    const uint32_t cache_size = rd32(ctx, info + 16), line_size = rd32(ctx, info + 20);
    const uint32_t gs = routine(ctx, shell::kMemAllocAlign, 0x1b474, {kRecordSize, line_size});
    uint32_t result = 0;
    if (gs != 0) {
        routine(ctx, kInit, 0x1b48c, {gs});
        wr16(ctx, gs + kCacheSize, static_cast<uint16_t>(cache_size));
        wr16(ctx, gs + kLineSize, static_cast<uint16_t>(line_size));
        const uint32_t device = routine(ctx, kOpenTEDevice, 0x1b4a8, {});
        wr32(ctx, gs + kTeDevice, device);
        if (static_cast<int32_t>(device) < 0)
            kernel(ctx, kFreeMem, 0x1b4bc, {gs, kRecordSize});
        else
            result = gs;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_Reserve(gs, n): makes sure n words fit in the current list, sending it
// first when they would reach its limit. A request larger than a whole list
// ends the game.
uint64_t FN_GS_Reserve__1b4fc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], n = ctx->r[4];
    if (rd32(ctx, gs + kListWords) < n) {
        kernel(ctx, kPrintf, 0x1b520, {kFmtReserveTooBig, n});
        kernel(ctx, kExit, 0x1b528, {0xffffffffu});
    }
    const uint32_t limit = rd32(ctx, gs + ((rd32(ctx, gs + kFlags) & kFlagLowLatency) ? kRingEnd : kListLimit));
    if (rd32(ctx, gs + kWritePtr) + 4 * n >= limit) routine(ctx, rd32(ctx, gs + kSendRoutine), 0x1b570, {gs, n});
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_AllocLists(gs, count, words): the list table, a buffer and an IO
// request per list, the three command IO requests, speed 0, list 0 current.
uint64_t FN_GS_AllocLists__1b830(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], count = ctx->r[4], words = ctx->r[5];
    uint32_t result = 0;
    if (count != 0) {
        const uint32_t table = routine(ctx, shell::kMemAlloc, 0x1b85c, {count * 8});
        wr32(ctx, gs + kListTable, table);
        if (table == 0) {
            result = kErrNoMemory;
        } else {
            wr32(ctx, gs + kListCount, count);
            wr32(ctx, gs + kSendRoutine, kSendList);
            wr32(ctx, gs + kListWords, words);
            uint32_t error = 0;
            for (uint32_t i = 0; i < count && error == 0; ++i) {
                const uint32_t line = rd16(ctx, gs + kLineSize);
                const uint32_t bytes = (4 * words + kListSpare + line - 1) & ~(line - 1);
                const uint32_t buffer = routine(ctx, shell::kMemAllocAlign, 0x1b8c0, {bytes, line});
                wr32(ctx, table + 8 * i + 4, buffer);
                if (buffer == 0) {
                    error = kErrNoMemory;
                    break;
                }
                const uint32_t io = kernel(ctx, kCreateIOReq, 0x1b8ec,
                                           {0, 0, rd32(ctx, gs + kTeDevice), rd32(ctx, gs + kCompletionPort)});
                wr32(ctx, table + 8 * i, io);
                if (static_cast<int32_t>(io) < 0) error = io;
            }
            const uint32_t command_fields[3] = {kBufferIo, kDisplayIo, kControlIo};
            for (uint32_t field : command_fields) {
                if (error != 0) break;
                const uint32_t io = kernel(ctx, kCreateIOReq, 0x1b934, {0, 0, rd32(ctx, gs + kTeDevice), 0});
                wr32(ctx, gs + field, io);
                if (static_cast<int32_t>(io) < 0) error = io;
            }
            if (error == 0) {
                const uint32_t speed = routine(ctx, kSetTESpeed, 0x1b980, {gs, 0});
                if (static_cast<int32_t>(speed) < 0) error = speed;
            }
            if (error != 0) {
                routine(ctx, kFreeLists, 0x1b9a0, {gs});
                result = error;
            } else {
                routine(ctx, kSetList, 0x1b9b0, {gs, 0});
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_Clone(src): a second record on the source's device with the source's
// buffers, vid signal, send routine and flags (plus the clone flag), and
// lists of its own of the same count and size.
uint64_t FN_GS_Clone__1b9c0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t src = ctx->r[3];
    const uint32_t line = rd16(ctx, src + kLineSize);
    const uint32_t gs = kernel(ctx, kAllocMemMasked, 0x1b9e4, {kRecordSize, 0x100, line - 1, 0});
    uint32_t result = 0;
    if (gs != 0) {
        routine(ctx, kInit, 0x1b9fc, {gs});
        wr16(ctx, gs + kLineSize, rd16(ctx, src + kLineSize));
        wr32(ctx, gs + kDestBuffer, rd32(ctx, src + kDestBuffer));
        wr32(ctx, gs + kZBuffer, rd32(ctx, src + kZBuffer));
        wr32(ctx, gs + kSendRoutine, rd32(ctx, src + kSendRoutine));
        wr32(ctx, gs + kVidSignal, rd32(ctx, src + kVidSignal));
        wr32(ctx, gs + kFlags, rd32(ctx, src + kFlags) | kFlagClone);
        const uint32_t device = kernel(ctx, kOpenItem, 0x1ba40, {rd32(ctx, src + kTeDevice), 0});
        wr32(ctx, gs + kTeDevice, device);
        if (static_cast<int32_t>(device) < 0) {
            kernel(ctx, kFreeMem, 0x1ba58, {gs, kRecordSize});
        } else if (rd32(ctx, src + kListTable) != 0 &&
                   static_cast<int32_t>(routine(ctx, kAllocLists, 0x1ba7c,
                                                {gs, rd32(ctx, src + kListCount), rd32(ctx, src + kListWords)})) < 0) {
            kernel(ctx, kCloseItem, 0x1ba8c, {rd32(ctx, gs + kTeDevice)});
            kernel(ctx, kFreeMem, 0x1ba98, {gs, kRecordSize});
        } else {
            result = gs;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// The getters.
uint64_t FN_GS_GetView__1bb7c(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kView);
    return 0;
}
uint64_t FN_GS_GetDestBuffer__1bb84(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kDestBuffer);
    return 0;
}
uint64_t FN_GS_GetZBuffer__1bb8c(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kZBuffer);
    return 0;
}
uint64_t FN_GS_GetCmdListIndex__1bc10(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kCurrentList);
    return 0;
}
uint64_t FN_GS_GetCurListStart__1bc18(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    ctx->r[3] = entry_buffer(ctx, gs, rd32(ctx, gs + kCurrentList));
    return 0;
}
uint64_t FN_GS_GetCount__1bfd0(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kSendCount);
    return 0;
}

// GS_Delete(gs): frees the lists, closes the device (a clone closes its
// opened item) and frees the record.
uint64_t FN_GS_Delete__1cb58(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    if (gs == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    frame_enter(ctx, kFrame);
    routine(ctx, kFreeLists, 0x1cb7c, {gs});
    if (rd32(ctx, gs + kFlags) & kFlagClone) {
        kernel(ctx, kCloseItem, 0x1cb98, {rd32(ctx, gs + kTeDevice)});
    } else {
        routine(ctx, kDisableProfiling, 0x1cba8, {gs});
        kernel(ctx, kCloseDeviceStack, 0x1cbb4, {rd32(ctx, gs + kTeDevice)});
    }
    kernel(ctx, kFreeMem, 0x1cbc4, {gs, kRecordSize});
    ctx->r[3] = 0;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GS_BustedSendList__1b15c), GAME_ROW(FN_GS_FreeLists__1b164),   GAME_ROW(FN_GS_SetList__1b22c),
    GAME_ROW(FN_GS_NextList__1b258),       GAME_ROW(FN_GS_Init__1b3c0),        GAME_ROW(FN_GS_Create__1b444),
    GAME_ROW(FN_GS_Reserve__1b4fc),        GAME_ROW(FN_GS_AllocLists__1b830),  GAME_ROW(FN_GS_Clone__1b9c0),
    GAME_ROW(FN_GS_GetView__1bb7c),        GAME_ROW(FN_GS_GetDestBuffer__1bb84), GAME_ROW(FN_GS_GetZBuffer__1bb8c),
    GAME_ROW(FN_GS_GetCmdListIndex__1bc10), GAME_ROW(FN_GS_GetCurListStart__1bc18), GAME_ROW(FN_GS_GetCount__1bfd0),
    GAME_ROW(FN_GS_Delete__1cb58),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
