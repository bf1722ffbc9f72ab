// The bridge between the library's assembly routines and compiled code:
// the frame that opens and closes an assembly walk, the call of a
// compiled routine in the middle of a walk, and the compiled routine that
// sends a full command list and moves the context's list words on.
//
// Assembly code keeps the list position in r6 (last word written) and r7
// (limit): it writes a whole block and then flushes when r6 is not below
// r7. Compiled code checks before it writes. The reserve of at least 200
// words between the limit and the list's true end takes what assembly code
// writes between two checks. Float registers and CTR are not saved around
// a flush: the light-return routines keep vertex data in them, so the
// list manager and the send routine must leave them alone.
#include <cstdarg>
#include <cstdio>

#include "game/draw3d/merc.h"

namespace tessel::game::merc {

void report(uint32_t& count, const char* fmt, ...) {
    constexpr uint32_t kCap = 16;
    if (count >= kCap) return;
    ++count;
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::fprintf(stderr, "[merc] %s%s\n", line, count == kCap ? " (further reports suppressed)" : "");
}

void flush_tail(PPCContext* ctx) {
    ctx->r[3] = kClistManager;
    recomp_tail_call(ctx, kSaveAndCallC);
}

namespace {

// The assembly frame below the caller's r1.
constexpr uint32_t kAsmFrame = 272, kAsmCtr = 16, kAsmReturn = 20, kAsmFloats = 80, kAsmRegs = 196;
// The bridge frame, and the callee's 16 bytes below it.
constexpr uint32_t kBridgeFrame = 120, kBridgeCallee = 16, kBridgeCr = 4, kBridgeRegs = 8;
constexpr uint32_t kSiteBridgeCall = 0x5fe44;    // returns to 0x15fe48
constexpr uint32_t kSiteSendList = 0x5f5a8;     // the call through GState +0
constexpr uint32_t kSiteIsMaster = 0x5f5c0;
constexpr uint32_t kSiteExit = 0x5f5d0;
constexpr uint32_t kSiteEndMP = 0x5f5dc;
constexpr uint32_t kManagerFrame = 24;

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_StartAsmCode: a 272-byte frame holding f14..f31, r13..r31, CTR and the
// assembly routine's return address (r0); returns with r13 = CTR.
uint64_t FN_M_StartAsmCode__60354(PPCContext* ctx) {
    ctx->r[1] -= kAsmFrame;
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 14; i < 32; ++i) wr_f32(ctx, sp + kAsmFloats + 4 * (i - 14), ctx->f[i]);
    for (uint32_t i = 13; i < 32; ++i) wr32(ctx, sp + kAsmRegs + 4 * (i - 13), ctx->r[i]);
    ctx->r[13] = ctx->ctr;
    wr32(ctx, sp + kAsmCtr, ctx->r[13]);
    wr32(ctx, sp + kAsmReturn, ctx->r[0]);
    return 0;
}

// M_EndAsmCode: undoes the frame and returns to the saved return address
// with r3 as the walk left it.
uint64_t FN_M_EndAsmCode__5f890(PPCContext* ctx) {
    const uint32_t sp = ctx->r[1];
    ctx->r[14] = rd32(ctx, sp + kAsmCtr);
    ctx->r[15] = rd32(ctx, sp + kAsmReturn);
    ctx->ctr = ctx->r[14];
    ctx->lr = ctx->r[15];
    for (uint32_t i = 14; i < 32; ++i) ctx->f[i] = rd_f32(ctx, sp + kAsmFloats + 4 * (i - 14));
    for (uint32_t i = 13; i < 32; ++i) ctx->r[i] = rd32(ctx, sp + kAsmRegs + 4 * (i - 13));
    ctx->r[1] = sp + kAsmFrame;
    return 0;
}

// M_SaveAndCallC: calls the compiled routine at r3 with r3 = the context
// (r4), the list position handed over through +164/+168 and taken back
// afterwards. Returns with r4..r31 and CR as on entry, r0 = the return
// address and r3 = the saved CR word.
uint64_t FN_M_SaveAndCallC__5fe14(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    ctx->r[1] -= kBridgeFrame;
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp, ctx->r[0]);
    ctx->r[0] = ctx->cr;
    const uint32_t target = ctx->r[3];
    wr32(ctx, sp + kBridgeCr, ctx->r[0]);
    ctx->r[6] += 4;
    wr32(ctx, ctx->r[4] + kListPtr, ctx->r[6]);
    wr32(ctx, ctx->r[4] + kListLimit, ctx->r[7]);
    for (uint32_t i = 4; i < 32; ++i) wr32(ctx, sp + kBridgeRegs + 4 * (i - 4), ctx->r[i]);
    ctx->r[1] -= kBridgeCallee;
    ctx->r[3] = ctx->r[4];
    game::call(ctx, target, kSiteBridgeCall);
    ctx->r[1] += kBridgeCallee;
    ctx->r[0] = rd32(ctx, sp);
    ctx->r[3] = rd32(ctx, sp + kBridgeCr);
    ctx->cr = ctx->r[3];
    ctx->lr = ctx->r[0];
    for (uint32_t i = 4; i < 32; ++i) ctx->r[i] = rd32(ctx, sp + kBridgeRegs + 4 * (i - 4));
    ctx->r[6] = rd32(ctx, ctx->r[4] + kListPtr) - 4;
    ctx->r[7] = rd32(ctx, ctx->r[4] + kListLimit);
    ctx->r[1] = sp + kBridgeFrame;
    return 0;
}

// M_ClistManagerC(context): sends the list written so far through the
// GState's send routine and points +164/+168 at the next list. In the
// two-processor mode it ends that mode instead and drawing goes on in the
// GState's current list (the second processor may never send: it stops
// the program).
uint64_t FN_M_ClistManagerC__5f568(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3];
    frame_enter(ctx, kManagerFrame);
    wr32(ctx, ctx->r[1] + 20, ctx->r[31]);
    ctx->r[31] = mc;
    const uint32_t queue = rd32(ctx, mc + kMpQueue);
    const uint32_t gs = rd32(ctx, mc + kGState);
    if (queue == 0) {
        wr32(ctx, gs + 8, rd32(ctx, mc + kListPtr));
        routine(ctx, rd32(ctx, gs), kSiteSendList, {gs});
    } else {
        if (kernel(ctx, kIsMasterCPU, kSiteIsMaster, {}) == 0)
            kernel(ctx, kExit, kSiteExit, {0xffffffffu});
        // Inside a two-processor draw the drawn batches are linked first and
        // the buffers released when the draw ends; otherwise the mode ends now.
        if (!end_mp_on_overflow(ctx, mc)) routine(ctx, kEndMP, kSiteEndMP, {mc});
    }
    wr32(ctx, mc + kListPtr, rd32(ctx, gs + 8));
    wr32(ctx, mc + kListLimit, rd32(ctx, gs + 4) - 4 * rd32(ctx, mc + kReserve));
    ctx->r[31] = rd32(ctx, ctx->r[1] + 20);
    frame_leave(ctx, kManagerFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_StartAsmCode__60354),
    GAME_ROW(FN_M_EndAsmCode__5f890),
    GAME_ROW(FN_M_SaveAndCallC__5fe14),
    GAME_ROW(FN_M_ClistManagerC__5f568),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
