// The data-stream engine's creation and its thread. NewDataStream starts
// the data-stream thread with a start block in its own frame and waits for
// the thread's start signal; the thread builds its DataStream, reports
// through the block, then loops: one wait on its three ports' signals,
// the ports drained in the order requests, subscriber replies, acquisition
// replies, queued requests started, filled buffers delivered and free ones
// sent to be filled, until a close ends it.
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_utils.h"
#include "runtime/guest_dispatch.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::ds;

namespace {

// NewDataStream's frame: the start block at +16.
constexpr uint32_t kNewFrame = 64, kStartBlockAt = 16;

constexpr uint32_t kMinBufferSize = 2048;

constexpr uint32_t kThreadEntry = kTextBase + 0x692a0u, kThreadName = 0x1694c8u, kThreadStack = 4096;

constexpr uint32_t kEntryOffset = 0x692a0u, kWaitSite = 0x692f8u, kStartWaitSite = 0x6834cu;

constexpr uint32_t kInitializeDSThread = kTextBase + 0x690d4u,
                   kHandleDSRequest = kTextBase + 0x68e44u, kHandleSubscriberReply = kTextBase + 0x685f0u,
                   kHandleDataAcqReply = kTextBase + 0x68738u, kDeliverData = kTextBase + 0x68d68u;
using libs::kFindItem, libs::kAllocSignal, libs::kFreeSignal, libs::kLookupItem, libs::kWaitSignal, libs::kGetMsg;

// Hands every message queued at a port to its handler with the data
// address it carried (and, for replies, the message record).
void to_handler(PPCContext* ctx, uint32_t ds, uint32_t port, uint32_t handler, bool with_message, uint32_t site) {
    drain(ctx, port, site, [&](uint32_t, uint32_t rec, uint32_t data) {
        if (with_message)
            routine(ctx, handler, site + 24, {ds, data, rec});
        else
            routine(ctx, handler, site + 24, {ds, data});
    });
}

// One pass of the loop after its wait.
void serve(PPCContext* ctx, uint32_t ds, uint32_t received) {
    if (received & rd32(ctx, ds + kRequestSignal))
        to_handler(ctx, ds, rd32(ctx, ds + kRequestPort), kHandleDSRequest, false, 0x69320u);
    if (received & rd32(ctx, ds + kSubReplySignal))
        to_handler(ctx, ds, rd32(ctx, ds + kSubReplyPort), kHandleSubscriberReply, true, 0x69370u);
    if (received & rd32(ctx, ds + kAcqReplySignal))
        to_handler(ctx, ds, rd32(ctx, ds + kAcqReplyPort), kHandleDataAcqReply, true, 0x693c0u);
    while (s32(rd32(ctx, ds + kOutstanding)) <= 0 && rd32(ctx, ds + kQueueHead) != 0 &&
           rd8(ctx, ds + kRepositioning) == 0)
        routine(ctx, kHandleDSRequest, 0x69414u, {ds, 0});
    routine(ctx, kDeliverData, 0x69428u, {ds});
    if (rd32(ctx, ds + kAcqPort) != 0 && rd8(ctx, ds + kRunning) != 0 && rd8(ctx, ds + kEndOfInput) == 0 &&
        rd8(ctx, ds + kStopPending) == 0) {
        for (;;) {
            const uint32_t buf = routine(ctx, kGetFreeDataBuf, 0x69464u, {ds});
            if (buf == 0) break;
            if (s32(routine(ctx, kFillDataBuf, 0x69474u, {ds, buf})) < 0) {
                routine(ctx, kAbortStream, 0x69484u, {ds});
                break;
            }
        }
    }
}

}  // namespace

extern "C" {

// NewDataStream(result address, buffer list, buffer size, priority offset,
// subscriber message count): starts the data-stream thread and waits for
// its start-up. The request port item, or a negative error.
uint64_t FN_NewDataStream__68270(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], buffers = ctx->r[4], buffer_size = ctx->r[5], pri_offset = ctx->r[6],
                   messages = ctx->r[7];
    in_frame(ctx, kNewFrame, [&](uint32_t frame) -> uint32_t {
        wr32(ctx, out, 0);
        if (buffer_size < kMinBufferSize) return kErrOutOfRange;
        const uint32_t creator = kernel(ctx, kFindItem, 0x682c0u, {ktask::kItemType, 0});
        const uint32_t signal = kernel(ctx, kAllocSignal, 0x682ccu, {0});
        if (signal == 0) return kErrNoSignal;
        const uint32_t block = frame + kStartBlockAt;
        const uint32_t fields[dsstart::kSize / 4] = {creator,  signal,         buffer_size, buffers,
                                                      messages, kErrNotSetUp, ~0u,         0};
        for (uint32_t i = 0; i < dsstart::kSize / 4; ++i) wr32(ctx, block + 4 * i, fields[i]);
        const uint32_t task = kernel(ctx, kLookupItem, 0x68308u,
                                     {kernel(ctx, kFindItem, 0x682fcu, {ktask::kItemType, 0})});
        const uint32_t priority = (task == 0 ? 0 : rd8(ctx, task + ktask::kPriority)) + pri_offset;
        const uint32_t thread =
            routine(ctx, kNewThread, 0x68334u, {kThreadEntry, kThreadStack, priority, kThreadName, 0, block});
        if (s32(thread) < 0) {
            kernel(ctx, kFreeSignal, 0x68340u, {signal});
            return thread;
        }
        const uint32_t woke = kernel(ctx, kWaitSignal, kStartWaitSite, {signal});
        kernel(ctx, kFreeSignal, 0x68358u, {signal});
        if (woke != signal) return kErrHandshake;
        const uint32_t status = rd32(ctx, block + dsstart::kStatus);
        if (s32(status) < 0) return status;
        wr32(ctx, out, rd32(ctx, block + dsstart::kRecord));
        return rd32(ctx, block + dsstart::kPort);
    });
    return 0;
}

// DataStreamThread(0, start block): the thread's body. A thread restored at
// its wait carries on there with the record and mask in its registers.
uint64_t FN_DataStreamThread__692a0(PPCContext* ctx) {
    constexpr uint32_t kFrame = 32;
    bool resumed = m2_guest_resume_target(ctx, kEntryOffset) == kWaitSite;
    if (!resumed) {
        frame_enter(ctx, kFrame);
        wr32(ctx, ctx->r[1] + 20, ctx->r[29]);
        wr32(ctx, ctx->r[1] + 24, ctx->r[30]);
        wr32(ctx, ctx->r[1] + 28, ctx->r[31]);
        const uint32_t ds = routine(ctx, kInitializeDSThread, 0x692c4u, {ctx->r[4]});
        if (ds == 0) {
            ctx->r[29] = rd32(ctx, ctx->r[1] + 20);
            ctx->r[30] = rd32(ctx, ctx->r[1] + 24);
            ctx->r[31] = rd32(ctx, ctx->r[1] + 28);
            frame_leave(ctx, kFrame);
            return 0;
        }
        ctx->r[31] = ds;
        ctx->r[30] = rd32(ctx, ds + kRequestSignal) | rd32(ctx, ds + kAcqReplySignal) | rd32(ctx, ds + kSubReplySignal);
    }
    const uint32_t ds = ctx->r[31];
    while (resumed || rd8(ctx, ds + kClosing) == 0) {
        resumed = false;
        ctx->r[3] = ctx->r[30];
        const uint32_t received = selector_call(ctx, 1, kWaitSignal, kWaitSite);
        serve(ctx, ds, received);
    }
    const uint32_t held = rd32(ctx, ds + kHeldClose);
    routine(ctx, kTearDownStreamCB, 0x694b0u, {ds});
    if (held != 0) routine(ctx, kReplyToReqMsg, 0x694c0u, {held, 0});
    ctx->r[29] = rd32(ctx, ctx->r[1] + 20);
    ctx->r[30] = rd32(ctx, ctx->r[1] + 24);
    ctx->r[31] = rd32(ctx, ctx->r[1] + 28);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_NewDataStream__68270),
    GAME_ROW(FN_DataStreamThread__692a0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
