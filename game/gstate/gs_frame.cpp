// Frame, destination, Z buffer, view and engine speed: the device commands
// sent on the record's three command IO requests, the flag bits the next
// submission reads, the clear values and the vertical-blank signal.
#include "game/gstate/gstate.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::gs;

namespace {

constexpr uint32_t kFrame = 64;
constexpr uint32_t kNoField = 0xffffffffu;

// One device command of a record.
struct Command {
    uint32_t code;
    uint32_t io_field;      // the record's IO request that carries it
    bool do_io;             // DoIO (send and wait) rather than DispatchIO
    uint32_t record_field;  // written with the argument on acceptance, or kNoField
    uint32_t site;          // call site of the send
};

// Clears the IoInfo on the guest stack, fills it and sends the command;
// on acceptance the argument is recorded. Returns the request result.
uint32_t device_command(PPCContext* ctx, uint32_t gs, const Command& c, uint32_t options, uint32_t offset,
                        uint32_t send_buffer, uint32_t send_length, uint32_t argument) {
    const uint32_t info = ctx->r[1] + 8;
    kernel(ctx, kMemSet, c.site - 0x24, {info, 0, kIoInfoSize});
    wr32(ctx, info + kIoCommand, c.code);
    wr32(ctx, info + kIoOptions, options);
    wr32(ctx, info + kIoOffset, offset);
    wr32(ctx, info + kIoSendBuffer, send_buffer);
    wr32(ctx, info + kIoSendLength, send_length);
    const uint32_t io = rd32(ctx, gs + c.io_field);
    const uint32_t result =
        c.do_io ? kernel(ctx, kDoIO, c.site, {io, info}) : routine(ctx, kDispatchIO, c.site, {io, info});
    if (static_cast<int32_t>(result) >= 0 && c.record_field != kNoField) wr32(ctx, gs + c.record_field, argument);
    return result;
}

constexpr Command kSetView{kTeSetView, kDisplayIo, false, kView, 0x1b638};
constexpr Command kSetDest{kTeSetFrameBuffer, kBufferIo, false, kDestBuffer, 0x1b6b8};
constexpr Command kSetZ{kTeSetZBuffer, kBufferIo, false, kZBuffer, 0x1b780};
constexpr Command kEndFrame{kTeDisplayFrameBuffer, kDisplayIo, false, kNoField, 0x1bb5c};
constexpr Command kSpeed{kTeSpeedControl, kControlIo, true, kTeSpeed, 0x1b7f4};
constexpr Command kStep{kTeStep, kControlIo, true, kNoField, 0x1bb0c};

void update_flags(PPCContext* ctx, uint32_t gs, uint32_t set, uint32_t clear) {
    wr32(ctx, gs + kFlags, (rd32(ctx, gs + kFlags) | set) & ~clear);
}

}  // namespace

extern "C" {

// GS_SetVidSignal(gs, mask): the signal a frame's first list waits for.
uint64_t FN_GS_SetVidSignal__1b330(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + kVidSignal, ctx->r[4]);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_GS_GetVidSignal__1b33c(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + kVidSignal);
    return 0;
}

uint64_t FN_GS_UnBeginFrame__1b344(PPCContext* ctx) {
    update_flags(ctx, ctx->r[3], 0, kFlagBeginFrame);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_GS_BeginFrame__1b358(PPCContext* ctx) {
    update_flags(ctx, ctx->r[3], kFlagBeginFrame, 0);
    ctx->r[3] = 0;
    return 0;
}

// GS_ClearFBZ(gs, fb, z): asks the next list to clear the frame buffer
// and/or the Z buffer (low bytes only); never clears a request.
uint64_t FN_GS_ClearFBZ__1b36c(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    if (ctx->r[4] & 0xff) update_flags(ctx, gs, kFlagClearFb, 0);
    if (ctx->r[5] & 0xff) update_flags(ctx, gs, kFlagClearZ, 0);
    ctx->r[3] = 0;
    return 0;
}

// GS_SetClearValues(gs, f1..f5): the four frame-buffer words and the Z
// word; the device learns them with the next destination or Z buffer.
uint64_t FN_GS_SetClearValues__1b3a4(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    for (uint32_t i = 0; i < 5; ++i) wr_f32(ctx, gs + kClearValues + 4 * i, ctx->f[1 + i]);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_GS_SetAbortVblank__1b4c8(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    if (ctx->r[4] & 0xff)
        update_flags(ctx, gs, kFlagAbortVblank, 0);
    else
        update_flags(ctx, gs, 0, kFlagAbortVblank);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_GS_SetView__1b5f0(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3], view = ctx->r[4]](uint32_t) {
        return device_command(ctx, gs, kSetView, 0, view, 0, 0, view);
    });
    return 0;
}

uint64_t FN_GS_SetDestBuffer__1b668(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3], bitmap = ctx->r[4]](uint32_t) {
        return device_command(ctx, gs, kSetDest, 0, bitmap, gs + kClearValues, 16, bitmap);
    });
    return 0;
}

// GS_SetDestBufferItem(gs, request): swaps in another buffer IO request and
// returns the previous one, which stays alive.
uint64_t FN_GS_SetDestBufferItem__1b6f0(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    const uint32_t previous = rd32(ctx, gs + kBufferIo);
    wr32(ctx, gs + kBufferIo, ctx->r[4]);
    ctx->r[3] = previous;
    return 0;
}

uint64_t FN_GS_SetZBuffer__1b730(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3], bitmap = ctx->r[4]](uint32_t) {
        return device_command(ctx, gs, kSetZ, 0, bitmap, gs + kZClearValue, 4, bitmap);
    });
    return 0;
}

uint64_t FN_GS_SetTESpeed__1b7b8(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3], speed = ctx->r[4]](uint32_t) {
        return device_command(ctx, gs, kSpeed, speed, 0, 0, 0, speed);
    });
    return 0;
}

// GS_SingleStep(gs): switches to the single-step speed when needed, then
// asks the engine for one step; a refused speed change sends no step.
uint64_t FN_GS_SingleStep__1baac(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3]](uint32_t) {
        if (rd32(ctx, gs + kTeSpeed) != 0xffffffffu) {
            const uint32_t r = routine(ctx, kSetTESpeed, 0x1bad4, {gs, 0xffffffffu});
            if (static_cast<int32_t>(r) < 0) return r;
        }
        return device_command(ctx, gs, kStep, 0, 0, 0, 0, 0);
    });
    return 0;
}

// GS_EndFrame(gs): shows the frame buffer the device last accepted.
uint64_t FN_GS_EndFrame__1bb2c(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&, gs = ctx->r[3]](uint32_t) {
        return device_command(ctx, gs, kEndFrame, 0, 0, 0, 0, 0);
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GS_SetVidSignal__1b330),    GAME_ROW(FN_GS_GetVidSignal__1b33c),  GAME_ROW(FN_GS_UnBeginFrame__1b344),
    GAME_ROW(FN_GS_BeginFrame__1b358),      GAME_ROW(FN_GS_ClearFBZ__1b36c),      GAME_ROW(FN_GS_SetClearValues__1b3a4),
    GAME_ROW(FN_GS_SetAbortVblank__1b4c8),  GAME_ROW(FN_GS_SetView__1b5f0),       GAME_ROW(FN_GS_SetDestBuffer__1b668),
    GAME_ROW(FN_GS_SetDestBufferItem__1b6f0), GAME_ROW(FN_GS_SetZBuffer__1b730),  GAME_ROW(FN_GS_SetTESpeed__1b7b8),
    GAME_ROW(FN_GS_SingleStep__1baac),      GAME_ROW(FN_GS_EndFrame__1bb2c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
