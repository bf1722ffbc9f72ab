// Graphics-state profiling: when on, every list sent is counted under a
// semaphore and a guest thread counts the completions back down through a
// message port (the lists' reply port), calling the caller's hook when
// nothing is left in flight.
#include <atomic>

#include "game/gstate/gstate.h"
#include "game/libs/libs.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

namespace {

constexpr uint32_t kFrame = 64;
constexpr uint32_t kTagBlock = 16;  // the thread's tag block at r1 + 16

constexpr uint32_t kThreadTagsTemplate = 0x17c118;
constexpr uint32_t kFmtEnable = 0x11cdca, kSemaphoreName = 0x11cddd, kFmtNoSemaphore = 0x11cdf6,
                   kThreadName = 0x11ce27, kFmtNoThread = 0x11ce3d, kFmtNoPort = 0x11cc20,
                   kFmtWaitFailed = 0x11cc67;
constexpr uint32_t kThreadProc = kTextBase + 0x1b078;

using libs::kLookupItem, libs::kFindItem, libs::kCreateSemaphore, libs::kCreateThread, libs::kCreateMsgPort,
      libs::kWaitPort, libs::kPrintfSysErr;

// The kernel's CreateThread does not pass the tag block on, so the record
// goes to the new thread through this word, set just before the thread is
// created; guest tasks switch only at OS calls, so no other enable can
// come between.
std::atomic<uint32_t> g_thread_record{0};

}  // namespace

extern "C" {

// GS_ThreadProc(gs): counts list completions down; calls the hook with -1
// when the count returns to 0. Never returns: deleting the thread ends it.
uint64_t FN_GS_ThreadProc__1b078(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3] != 0 ? ctx->r[3] : g_thread_record.load();
    const uint32_t port = kernel(ctx, kCreateMsgPort, 0x1b09c, {0, 0, 0});
    wr32(ctx, gs + kCompletionPort, port);
    if (static_cast<int32_t>(port) < 0) {
        kernel(ctx, kPrintf, 0x1b0b4, {kFmtNoPort});
        kernel(ctx, kExit, 0x1b0bc, {0xffffffffu});
    }
    for (;;) {
        const uint32_t got = kernel(ctx, kWaitPort, 0x1b0d0, {rd32(ctx, gs + kCompletionPort), 0});
        if (static_cast<int32_t>(got) < 0) {
            kernel(ctx, kPrintf, 0x1b0e8, {kFmtWaitFailed});
            kernel(ctx, kPrintfSysErr, 0x1b0f0, {got});
            kernel(ctx, kExit, 0x1b0f8, {0xffffffffu});
        }
        const uint32_t semaphore = rd32(ctx, gs + kProfSemaphore);
        kernel(ctx, kLockSemaphore, 0x1b110, {semaphore, libs::kLockWait});
        const uint32_t count = rd32(ctx, gs + kProfCount) - 1;
        wr32(ctx, gs + kProfCount, count);
        kernel(ctx, kUnlockSemaphore, 0x1b128, {rd32(ctx, gs + kProfSemaphore)});
        if (count == 0) call_profiling_hook(ctx, gs, -1, 0x1b148);
    }
}

// GS_DisableProfiling(gs): clears the hook, deletes the semaphore and the
// thread; stops at the first failed deletion.
uint64_t FN_GS_DisableProfiling__1c970(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    uint32_t result = 0;
    wr32(ctx, gs + kProfHook, 0);
    const uint32_t semaphore = rd32(ctx, gs + kProfSemaphore);
    if (semaphore != 0) result = kernel(ctx, kDeleteItem, 0x1c99c, {semaphore});
    if (static_cast<int32_t>(result) >= 0) {
        wr32(ctx, gs + kProfSemaphore, 0);
        const uint32_t thread = rd32(ctx, gs + kProfThread);
        result = thread != 0 ? kernel(ctx, kDeleteItem, 0x1c9c8, {thread}) : 0;
        if (static_cast<int32_t>(result) >= 0) {
            wr32(ctx, gs + kProfThread, 0);
            wr32(ctx, gs + kProfCount, 0);
            result = 0;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_EnableProfiling(gs, hook): a fresh semaphore and counting thread.
uint64_t FN_GS_EnableProfiling__1ca10(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], hook = ctx->r[4];
    const uint32_t tags = ctx->r[1] + kTagBlock;
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, tags + 4 * i, rd32(ctx, kThreadTagsTemplate + 4 * i));
    wr32(ctx, tags + 4, gs);
    kernel(ctx, kPrintf, 0x1ca4c, {kFmtEnable, hook});
    if (rd32(ctx, gs + kProfHook) || rd32(ctx, gs + kProfSemaphore) || rd32(ctx, gs + kProfThread))
        routine(ctx, kDisableProfiling, 0x1ca78, {gs});
    wr32(ctx, gs + kProfHook, hook);
    uint32_t result = 0;
    const uint32_t semaphore = kernel(ctx, kCreateSemaphore, 0x1ca94, {kSemaphoreName, 0x80});
    wr32(ctx, gs + kProfSemaphore, semaphore);
    if (static_cast<int32_t>(semaphore) < 0) {
        kernel(ctx, kPrintf, 0x1caa8, {kFmtNoSemaphore});
        result = 0xffffffffu;
    } else {
        const uint32_t task = kernel(ctx, kFindItem, 0x1cac0, {0x105, 0});
        const uint32_t record = kernel(ctx, kLookupItem, 0x1cac8, {task});
        const uint32_t priority = rd8(ctx, record + 10);
        g_thread_record.store(gs);
        const uint32_t thread =
            kernel(ctx, kCreateThread, 0x1caf4, {kThreadProc, kThreadName, priority + 50, 10000, tags});
        wr32(ctx, gs + kProfThread, thread);
        if (static_cast<int32_t>(thread) < 0) {
            kernel(ctx, kPrintf, 0x1cb0c, {kFmtNoThread});
            result = 0xffffffffu;
        } else {
            wr32(ctx, gs + kProfCount, 0);
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_ResetProfiling(gs): waits for every list, then starts the count afresh.
uint64_t FN_GS_ResetProfiling__1cbc8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t waited = routine(ctx, gs::kGsWaitIO, 0x1cbe4, {gs});
    if (static_cast<int32_t>(waited) >= 0) {
        wr32(ctx, gs + kProfCount, 0);
        ctx->r[3] = 0;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GS_ThreadProc__1b078),
    GAME_ROW(FN_GS_DisableProfiling__1c970),
    GAME_ROW(FN_GS_EnableProfiling__1ca10),
    GAME_ROW(FN_GS_ResetProfiling__1cbc8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
