// Whole-list submission: a full list is closed with the pause words,
// described in an IoInfo on the guest stack and sent to the triangle-engine
// device with SendIO; the game then writes into the next list of the ring
// while the device works. Also the wait for every list, the common send
// path of the device commands and the IO request maker.
#include <cstdio>

#include "game/gstate/gstate.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

namespace {

constexpr uint32_t kFrame = 64;
// The frame-start wait: the host recognises this call site and registers
// the task as a gstate vertical-blank waiter.
constexpr uint32_t kSiteFrameStartWait = 0x1c59c;

// Reports of lists whose closing words overran the spare room, capped.
uint32_t g_overrun_lines = 0;
constexpr uint32_t kOverrunLineCap = 16;

void report_overrun(uint32_t start, uint32_t end, uint32_t past) {
    if (g_overrun_lines >= kOverrunLineCap) return;
    ++g_overrun_lines;
    std::fprintf(stderr, "[gstate] list %#x: closing words end at %#x, %u bytes past the list's end%s\n", start, end,
                 past, g_overrun_lines == kOverrunLineCap ? " (further reports suppressed)" : "");
}

// The whole-list send of the current list (normal mode).
uint32_t send_whole_list(PPCContext* ctx, uint32_t gs) {
    const uint32_t index = rd32(ctx, gs + kCurrentList);
    const uint32_t entry = rd32(ctx, gs + kListTable) + 8 * index;
    const uint32_t start = rd32(ctx, entry + 4);
    uint32_t wp = rd32(ctx, gs + kWritePtr);
    if (wp == start) return 0;

    wr32(ctx, wp, kFlowHeader);
    wp += 4;
    wr32(ctx, gs + kWritePtr, wp);
    wr32(ctx, wp, kClosePause);
    wp += 4;
    wr32(ctx, gs + kWritePtr, wp);
    const uint32_t nominal_end = start + 4 * rd32(ctx, gs + kListWords);
    if (wp > nominal_end + kListSpare) report_overrun(start, wp, wp - nominal_end);

    const uint32_t info = ctx->r[1] + 8;
    kernel(ctx, kMemSet, 0x1c300, {info, 0, kIoInfoSize});
    wr32(ctx, info + kIoCommand, kTeExecuteList);
    wr32(ctx, info + kIoSendBuffer, start);
    wr32(ctx, info + kIoSendLength, wp - start);

    wr32(ctx, info + kIoOptions, send_options(ctx, gs, 0, kSiteFrameStartWait));

    const uint32_t result = kernel(ctx, kSendIO, 0x1c670, {rd32(ctx, entry), info});
    if (static_cast<int32_t>(result) < 0) return result;  // the list stays current
    // Only sends the device accepted are counted.
    wr32(ctx, gs + kSendCount, rd32(ctx, gs + kSendCount) + 1);
    return routine(ctx, kNextList, 0x1c69c, {gs});
}

}  // namespace

namespace tessel::game::gs {

uint32_t send_options(PPCContext* ctx, uint32_t gs, uint32_t base, uint32_t wait_site) {
    // Frame-start wait: only the first list of a frame waits for the vid signal.
    const uint32_t vid = rd32(ctx, gs + kVidSignal);
    if ((rd32(ctx, gs + kFlags) & kFlagBeginFrame) && vid != 0) {
        wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) & ~kFlagBeginFrame);
        call_profiling_hook(ctx, gs, 2, 0x1c588);
        kernel(ctx, kWaitSignal, wait_site, {vid});
        call_profiling_hook(ctx, gs, -2, 0x1c5b0);
    }

    // Options from the flags, each read afresh; the clear requests are consumed.
    uint32_t options = base;
    if (rd32(ctx, gs + kFlags) & kFlagClearFb) {
        options |= 0x01;
        wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) & ~kFlagClearFb);
    }
    if (rd32(ctx, gs + kFlags) & kFlagClearZ) {
        options |= 0x02;
        wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) & ~kFlagClearZ);
    }
    if (rd32(ctx, gs + kFlags) & kFlagAbortVblank) options |= 0x08;

    const uint32_t semaphore = rd32(ctx, gs + kProfSemaphore);
    if (semaphore != 0) {
        kernel(ctx, kLockSemaphore, 0x1c620, {semaphore, libs::kLockWait});
        const uint32_t count = rd32(ctx, gs + kProfCount) + 1;
        wr32(ctx, gs + kProfCount, count);
        kernel(ctx, kUnlockSemaphore, 0x1c638, {semaphore});
        if (count == 1) call_profiling_hook(ctx, gs, 1, 0x1c650);
    }

    return options;
}

}  // namespace tessel::game::gs

extern "C" {

// DispatchIO(request, info): waits for the request's previous command if
// it is still in flight, then sends the new one.
uint64_t FN_DispatchIO__1b598(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t io = ctx->r[3], info = ctx->r[4];
    if (kernel(ctx, kCheckIO, 0x1b5b8, {io}) == 0) kernel(ctx, kWaitIO, 0x1b5c8, {io});
    kernel(ctx, kSendIO, 0x1b5d4, {io, info});
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_CreatIoReq(gs): a new IO request on the record's device, no reply port.
uint64_t FN_GS_CreatIoReq__1b700(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    kernel(ctx, kCreateIOReq, 0x1b71c, {0, 0, rd32(ctx, gs + kTeDevice), 0});
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_WaitIO(gs): waits for every list's send in turn; stops at the first failure.
uint64_t FN_GS_WaitIO__1bb94(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    uint32_t result = 0;
    for (uint32_t i = 0; i < rd32(ctx, gs + kListCount); ++i) {
        const uint32_t r = kernel(ctx, kWaitIO, 0x1bbd0, {rd32(ctx, rd32(ctx, gs + kListTable) + 8 * i)});
        if (static_cast<int32_t>(r) < 0) {
            result = r;
            break;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_SendList(gs): sends the current list and moves to the next one.
uint64_t FN_GS_SendList__1c2a8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    ctx->r[3] = (rd32(ctx, gs + kFlags) & kFlagLowLatency) ? ring_send_list(ctx, gs) : send_whole_list(ctx, gs);
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_SendLastList(gs): the end of a frame's drawing.
uint64_t FN_GS_SendLastList__1c6c0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    uint32_t result;
    if (rd32(ctx, gs + kSendRoutine) == kNextList)
        result = routine(ctx, kNextList, 0x1c6e4, {gs});  // the current list is dropped unsent
    else if (!(rd32(ctx, gs + kFlags) & kFlagLowLatency))
        result = routine(ctx, kSendList, 0x1c704, {gs});
    else
        result = ring_send_last_list(ctx, gs);
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DispatchIO__1b598), GAME_ROW(FN_GS_CreatIoReq__1b700),   GAME_ROW(FN_GS_WaitIO__1bb94),
    GAME_ROW(FN_GS_SendList__1c2a8), GAME_ROW(FN_GS_SendLastList__1c6c0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
