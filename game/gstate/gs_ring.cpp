// The low-latency command-list ring: one list of the record is used as a
// ring that the triangle engine reads while the game writes behind it. The
// engine is started once on the ring; each send then releases the words
// written more than one data cache (plus a line) ago by moving the engine's
// write pointer, and a full ring wraps to its start with a jump.
//
// The host's kernel and engine device model recognise the calls of this
// unit by their call sites and read registers of the calling context there:
// GS_SendIO keeps the ring start in r30 (site 0x1c234) and the start with
// its top two bits cleared in r27 (site 0x1c254); GS_WaitTEPass keeps the
// record in r3 (site 0x1b2fc); the frame-start wait is at 0x1c128 and the
// write-pointer releases at 0x1c338, 0x1c3bc, 0x1c468 and 0x1c7ac.

#include "game/gstate/gstate.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

namespace {

constexpr uint32_t kFrame = 80;
// Saved callee-saved registers in GS_SendIO's frame.
constexpr uint32_t kSaveR27 = 48, kSaveR30 = 52;

constexpr uint32_t kFmtRingTooSmall = 0x11cd7d;
constexpr uint32_t kFmtNotLowLatency = 0x11cd1b;
constexpr uint32_t kFmtSendFailed = 0x11cd60;
constexpr uint32_t kFmtWrapOverrun = 0x11cc8a;

// Bounds of the waits that only another processor or a slow engine could end.
constexpr uint32_t kReadPointerPolls = 1u << 20;

uint32_t guest_address(uint32_t a) { return a & 0x3fffffffu; }

uint32_t current_entry(PPCContext* ctx, uint32_t gs) {
    return rd32(ctx, gs + kListTable) + 8 * rd32(ctx, gs + kCurrentList);
}

// The CPU number for the messages: 1 when this is not the master CPU.
uint32_t cpu_number(PPCContext* ctx, uint32_t site) { return kernel(ctx, kIsMasterCPU, site, {}) == 0 ? 1 : 0; }

void flush_flags(PPCContext* ctx, uint32_t gs, uint32_t site) { kernel(ctx, kFlushDCache, site, {0, gs + kFlags, 4}); }

// Makes sure the ring is running before a wrap or the end of low-latency
// mode. One flush and re-read of the flags; a ring still neither running
// nor pending a start (armed without a start request and never started) is
// started here as a start request would, since on one processor nothing
// else could start it. Returns 0 or GS_SendIO's refusal.
uint32_t ensure_running(PPCContext* ctx, uint32_t gs, uint32_t flush_site, uint32_t start_site, uint32_t length) {
    if (rd32(ctx, gs + kFlags) & kFlagRingRunning) return 0;
    flush_flags(ctx, gs, flush_site);
    if (rd32(ctx, gs + kFlags) & kFlagRingRunning) return 0;
    return routine(ctx, kGsSendIO, start_site, {gs, 1, length});
}

}  // namespace

namespace tessel::game::gs {

// The ring branch of GS_SendList.
uint32_t ring_send_list(PPCContext* ctx, uint32_t gs) {
    uint32_t result = 0;
    if (rd32(ctx, gs + kFlags) & kFlagRingStartPending) {
        result = routine(ctx, kGsSendIO, 0x1c2f0, {gs, 1, 0});
        if (result != 0) return result;
    }
    const uint32_t d = rd16(ctx, gs + kCacheSize) + 32;
    const uint32_t start = rd32(ctx, current_entry(ctx, gs) + 4);
    const uint32_t chunk = rd32(ctx, gs + kChunkBytes);

    // After a wrap the limit lies below the mark: release the ring from its start.
    if (rd32(ctx, gs + kListLimit) < rd32(ctx, gs + kTeWriteMark)) {
        wr32(ctx, gs + kListLimit, rd32(ctx, gs + kWritePtr) + chunk);
        routine(ctx, kWaitTEPass, 0x1c324, {gs});
        wr32(ctx, gs + kTeWriteMark, start);
        kernel(ctx, kSetTEWritePointer, 0x1c338, {start});
    }

    const uint32_t wp = rd32(ctx, gs + kWritePtr);
    const int32_t n = static_cast<int32_t>((wp - rd32(ctx, gs + kTeWriteMark)) - d);
    if (n == 0) {
        kernel(ctx, kFlushDCache, 0x1c36c, {0, rd32(ctx, gs + kTeWriteMark), d});
        wr32(ctx, gs + kTeWriteMark, wp);
        wr32(ctx, gs + kListLimit, wp + chunk + d);
    } else {
        // Only words written more than d bytes ago go to the engine.
        wr32(ctx, gs + kTeWriteMark, wp - d);
        wr32(ctx, gs + kListLimit, wp + chunk);
    }
    if (rd32(ctx, gs + kFlags) & kFlagRingRunning)
        kernel(ctx, kSetTEWritePointer, 0x1c3bc, {rd32(ctx, gs + kTeWriteMark)});

    if (rd32(ctx, gs + kListLimit) >= rd32(ctx, gs + kRingEnd)) {
        const uint32_t started = ensure_running(ctx, gs, 0x1c3e0, 0x1c3f0, 0);
        if (started != 0) return started;
        uint32_t w = rd32(ctx, gs + kWritePtr);
        const uint32_t jump[3] = {0x10010010u, start, 0x2u};
        for (uint32_t word : jump) {
            wr32(ctx, w, word);
            w += 4;
            wr32(ctx, gs + kWritePtr, w);
        }
        kernel(ctx, kFlushDCacheAll, 0x1c450, {});
        if (rd32(ctx, gs + kFlags) & kFlagRingRunning) kernel(ctx, kSetTEWritePointer, 0x1c468, {w - 4});
        wr32(ctx, gs + kWritePtr, start);
        wr32(ctx, gs + kListLimit, start + chunk + d);
        if (rd32(ctx, gs + kTeWriteMark) < rd32(ctx, gs + kListLimit)) {
            const uint32_t cpu = cpu_number(ctx, 0x1c494);
            kernel(ctx, kPrintf, 0x1c4b8, {kFmtWrapOverrun, cpu, gs});
            kernel(ctx, kExit, 0x1c4c4, {1});
        }
        routine(ctx, kWaitTEPass, 0x1c4d0, {gs});
    }
    return result;
}

// The end of low-latency mode in GS_SendLastList.
uint32_t ring_send_last_list(PPCContext* ctx, uint32_t gs) {
    uint32_t wp = rd32(ctx, gs + kWritePtr);
    wr32(ctx, wp, kFlowHeader);
    wp += 4;
    wr32(ctx, wp, kClosePause);
    wp += 4;
    wr32(ctx, gs + kWritePtr, wp);
    kernel(ctx, kFlushDCacheAll, 0x1c73c, {});
    if (rd32(ctx, gs + kFlags) & kFlagRingStartPending) {
        const uint32_t start = rd32(ctx, current_entry(ctx, gs) + 4);
        const uint32_t r = routine(ctx, kGsSendIO, 0x1c770, {gs, 1, wp - start});
        if (r != 0) return r;
    } else {
        const uint32_t start = rd32(ctx, current_entry(ctx, gs) + 4);
        const uint32_t r = ensure_running(ctx, gs, 0x1c798, 0x1c7a0, wp - start);
        if (r != 0) return r;
    }
    kernel(ctx, kSetTEWritePointer, 0x1c7ac, {rd32(ctx, gs + kWritePtr)});
    wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) & ~(kFlagLowLatency | kFlagRingRunning));
    flush_flags(ctx, gs, 0x1c7cc);
    return routine(ctx, kNextList, 0x1c7e0, {gs});
}

}  // namespace tessel::game::gs

extern "C" {

// GS_WaitTEPass(gs): waits until the engine has read up to the list limit.
uint64_t FN_GS_WaitTEPass__1b2e8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3];
    const uint32_t target = guest_address(rd32(ctx, gs + 4));
    uint32_t site = 0x1b2fc;
    for (uint32_t polls = 0; polls < kReadPointerPolls; ++polls) {
        ctx->r[3] = gs;  // the host reads the record here at the first call
        if (kernel(ctx, kGetTEReadPointer, site, {gs}) >= target) break;
        site = 0x1b310;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_SendIO(gs, wait, length): starts the engine on the ring.
uint64_t FN_GS_SendIO__1bfd8(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + kSaveR27, ctx->r[27]);
    wr32(ctx, sp + kSaveR30, ctx->r[30]);
    const uint32_t gs = ctx->r[3], wait = ctx->r[4] & 0xff, length = ctx->r[5];
    uint32_t result = 0;
    if (!(rd32(ctx, gs + kFlags) & kFlagLowLatency)) {
        const uint32_t cpu = cpu_number(ctx, 0x1c010);
        kernel(ctx, kPrintf, 0x1c024, {kFmtNotLowLatency, cpu, gs});
        result = 0xffffffffu;
    } else if (rd32(ctx, gs + kFlags) & kFlagRingRunning) {
        result = 0xffffffffu;  // a second start is refused
    } else {
        const uint32_t entry = current_entry(ctx, gs);
        const uint32_t io = rd32(ctx, entry);
        if (kernel(ctx, kCheckIO, 0x1c05c, {io}) == 0) {
            call_profiling_hook(ctx, gs, 3, 0x1c070);
            kernel(ctx, kWaitIO, 0x1c07c, {io});
            call_profiling_hook(ctx, gs, -3, 0x1c090);
        }
        const uint32_t start = rd32(ctx, entry + 4);
        const uint32_t info = sp + 8;
        kernel(ctx, kMemSet, 0x1c0b0, {info, 0, kIoInfoSize});
        wr32(ctx, info + kIoCommand, kTeExecuteList);
        wr32(ctx, info + kIoSendBuffer, start);
        wr32(ctx, info + kIoSendLength, length);
        wr32(ctx, info + kIoOptions, send_options(ctx, gs, 0x10, 0x1c128));
        const uint32_t sent = kernel(ctx, kSendIO, 0x1c1f0, {rd32(ctx, entry), info});
        if (sent != 0) {
            ctx->r[3] = kFmtSendFailed;
            selector_call(ctx, 1, kPrintf, 0x1c208);
            result = sent;
        } else {
            if (wait) {
                // The host answers the first poll from r30 and the later ones from r27.
                ctx->r[30] = start;
                ctx->r[27] = guest_address(start);
                const uint32_t low = guest_address(start);
                uint32_t site = 0x1c234;
                for (uint32_t polls = 0; polls < kReadPointerPolls; ++polls) {
                    const uint32_t rp = kernel(ctx, kGetTEReadPointer, site, {});
                    if (rp >= low && rp <= low + length) break;
                    site = 0x1c254;
                }
            }
            wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) | kFlagRingRunning);
            wr32(ctx, gs + kFlags, (rd32(ctx, gs + kFlags) | kFlagRingRunning) & ~kFlagRingStartPending);
            wr32(ctx, gs + kSendCount, rd32(ctx, gs + kSendCount) + 1);
            flush_flags(ctx, gs, 0x1c28c);
        }
    }
    ctx->r[27] = rd32(ctx, sp + kSaveR27);
    ctx->r[30] = rd32(ctx, sp + kSaveR30);
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_LowLatency(gs, start, chunk words): turns the current list into a ring.
uint64_t FN_GS_LowLatency__1c804(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], start_request = ctx->r[4] & 0xff, chunk_words = ctx->r[5];
    uint32_t result = 0;
    if (!(rd32(ctx, gs + kFlags) & kFlagLowLatency)) {
        if (rd32(ctx, gs + kWritePtr) != rd32(ctx, current_entry(ctx, gs) + 4)) routine(ctx, kSendList, 0x1c844, {gs});
        if (kernel(ctx, kCheckIO, 0x1c860, {rd32(ctx, current_entry(ctx, gs))}) == 0)
            result = routine(ctx, kNextList, 0x1c870, {gs});
        if (result == 0) {
            const uint32_t w = rd32(ctx, gs + kWritePtr);
            const uint32_t d = rd16(ctx, gs + kCacheSize);
            const uint32_t ring_end = w + 4 * rd32(ctx, gs + kListWords);
            const uint32_t limit = w + 4 * chunk_words + d + 32;
            if (limit > ring_end) {
                // Refused before anything is written: the record stays in
                // normal mode with its list's own limit.
                const uint32_t cpu = cpu_number(ctx, 0x1c8f0);
                kernel(ctx, kPrintf, 0x1c904, {kFmtRingTooSmall, cpu, gs});
                result = 0xffffffffu;
            } else {
                wr32(ctx, gs + kTeWriteMark, w);
                wr32(ctx, gs + kChunkBytes, 4 * chunk_words);
                wr32(ctx, gs + kRingEnd, ring_end);
                wr32(ctx, gs + kListLimit, limit);
                wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) | kFlagLowLatency);
                if (start_request) wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) | kFlagRingStartPending);
                wr32(ctx, gs + kFlags, rd32(ctx, gs + kFlags) & ~kFlagRingRunning);
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// GS_IsLowLatency(gs): 1 in low-latency mode.
uint64_t FN_GS_IsLowLatency__1c950(PPCContext* ctx) {
    ctx->r[3] = (rd32(ctx, ctx->r[3] + kFlags) & kFlagLowLatency) ? 1 : 0;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GS_WaitTEPass__1b2e8),
    GAME_ROW(FN_GS_SendIO__1bfd8),
    GAME_ROW(FN_GS_LowLatency__1c804),
    GAME_ROW(FN_GS_IsLowLatency__1c950),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
