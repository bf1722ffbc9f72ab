// The data stream's client side and its request handlers. A client fills a
// 32-byte request (code at +0, its message item at +4, arguments from +16)
// and sends it to the stream's request port; without a record of its own it
// waits for the answer, with one it returns at once. On the data-stream
// thread each handler checks and changes the stream's state and sends the
// messages the request needs; a request some of whose messages carry it is
// held until they are all answered.
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_messages.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::ds;

namespace {

constexpr uint32_t kSendRequest = kTextBase + 0x66ba8u, kGetDataStreamMsgPort = kTextBase + 0x683b4u;
using libs::kLookupItem, libs::kSendMsg, libs::kWaitPort, libs::kWaitSignal, libs::kLockSemaphore,
      libs::kUnlockSemaphore, libs::kAGetAudioTime;
using libs::kLockWait, libs::kChildEnded;

constexpr uint32_t kClientFrame = 64, kLocalRequest = 16;

// A client function: code and its first nargs arguments (r6 onward) into
// the caller's record (asynchronous) or one in the own frame (synchronous),
// then sent.
void client_request(PPCContext* ctx, uint32_t code, uint32_t nargs, uint32_t site) {
    const uint32_t item = ctx->r[3], given = ctx->r[4], ds = ctx->r[5];
    const uint32_t args[4] = {ctx->r[6], ctx->r[7], ctx->r[8], ctx->r[9]};
    in_frame(ctx, kClientFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t req = given != 0 ? given : frame + kLocalRequest;
        wr32(ctx, req + dsreq::kCode, code);
        for (uint32_t i = 0; i < nargs; ++i) wr32(ctx, req + dsreq::kArg1 + 4 * i, args[i]);
        return routine(ctx, kSendRequest, site, {item, given != 0 ? 1u : 0u, ds, req});
    });
}

// Sets the three clock set-up flags: the clock is taken anew from the data
// delivered next.
void resync_clock(PPCContext* ctx, uint32_t ds) {
    wr8(ctx, ds + kTimeFromChunk, 1);
    wr8(ctx, ds + kSetClock, 1);
    wr8(ctx, ds + kResync, 1);
}

// A request for the subscriber of the request's data type.
uint32_t to_subscriber_of_type(PPCContext* ctx, uint32_t ds, uint32_t req, SubscriberWords words, uint32_t site) {
    return send_subscriber_template(ctx, ds, words, kSendSubscrMsgByType, rd32(ctx, req + dsreq::kArg1), site);
}

}  // namespace

extern "C" {

// SendRequestToDSThread(item, asynchronous, ds, request): the send's result
// (asynchronous) or the stream's answer.
uint64_t FN_SendRequestToDSThread__66ba8(PPCContext* ctx) {
    const uint32_t item = ctx->r[3], async = ctx->r[4] & 0xff, ds = ctx->r[5], req = ctx->r[6];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        wr32(ctx, req + dsreq::kItem, item);
        const uint32_t rec = kernel(ctx, kLookupItem, 0x66bd8u, {item});
        if (rec == 0) return kErrBadItem;
        const uint32_t reply_port = rd32(ctx, rec + kmsg::kReplyPort);
        if (reply_port == 0) return kErrNoReplyPort;
        const uint32_t port = routine(ctx, kGetDataStreamMsgPort, 0x66c00u, {ds});
        const uint32_t sent = kernel(ctx, kSendMsg, 0x66c18u, {port, item, req, dsreq::kSize});
        if (s32(sent) < 0 || async != 0) return sent;
        const uint32_t waited = kernel(ctx, kWaitPort, 0x66c30u, {reply_port, item});
        if (s32(waited) < 0) return waited;
        // The kernel's record is a snapshot: look the message up again for
        // the answer's result.
        const uint32_t answered = kernel(ctx, kLookupItem, 0x66c40u, {item});
        return answered == 0 ? kErrBadItem : rd32(ctx, answered + kmsg::kResult);
    });
    return 0;
}

uint64_t FN_DSSubscribe__66c60(PPCContext* ctx) {
    client_request(ctx, dsreq::kSubscribe, 2, 0x66c94u);
    return 0;
}
uint64_t FN_DSPreRollStream__66cb0(PPCContext* ctx) {
    client_request(ctx, dsreq::kPreroll, 1, 0x66ce0u);
    return 0;
}
uint64_t FN_DSStartStream__66cfc(PPCContext* ctx) {
    client_request(ctx, dsreq::kStart, 1, 0x66d2cu);
    return 0;
}
uint64_t FN_DSStopStream__66d48(PPCContext* ctx) {
    client_request(ctx, dsreq::kStop, 1, 0x66d78u);
    return 0;
}
uint64_t FN_DSGoMarker__66d94(PPCContext* ctx) {
    client_request(ctx, dsreq::kGoMarker, 2, 0x66dc8u);
    return 0;
}
uint64_t FN_DSGetChannel__66de4(PPCContext* ctx) {
    client_request(ctx, dsreq::kGetChannel, 3, 0x66e1cu);
    return 0;
}
uint64_t FN_DSSetChannel__66e38(PPCContext* ctx) {
    client_request(ctx, dsreq::kSetChannel, 4, 0x66e74u);
    return 0;
}
uint64_t FN_DSControl__66e90(PPCContext* ctx) {
    client_request(ctx, dsreq::kControl, 3, 0x66ec8u);
    return 0;
}
uint64_t FN_DSConnect__66ee4(PPCContext* ctx) {
    client_request(ctx, dsreq::kConnect, 1, 0x66f14u);
    return 0;
}
uint64_t FN_DSWaitEndOfStream__66f30(PPCContext* ctx) {
    client_request(ctx, dsreq::kEndOfStream, 0, 0x66f5cu);
    return 0;
}
uint64_t FN_DSRegisterStatusPort__66f78(PPCContext* ctx) {
    client_request(ctx, dsreq::kStatusPort, 1, 0x66fa8u);
    return 0;
}

// DisposeDataStream(item, ds): a synchronous close; 0 when the stream's
// port is gone. Waits while the port's owner still looks up.
uint64_t FN_DisposeDataStream__66fc4(PPCContext* ctx) {
    const uint32_t item = ctx->r[3], ds = ctx->r[4];
    in_frame(ctx, kClientFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t port = routine(ctx, kGetDataStreamMsgPort, 0x66fe4u, {ds});
        const uint32_t rec = lookup_record(ctx, port, 0x66fecu);
        if (rec == 0) return 0;
        const uint32_t owner = rd32(ctx, rec + kport::kOwner);
        const uint32_t req = frame + kLocalRequest;
        wr32(ctx, req + dsreq::kCode, dsreq::kClose);
        const uint32_t status = routine(ctx, kSendRequest, 0x67020u, {item, 0, ds, req});
        while (kernel(ctx, kLookupItem, 0x6702cu, {owner}) != 0) kernel(ctx, kWaitSignal, 0x6703cu, {kChildEnded});
        return status;
    });
    return 0;
}

// DoGetChannel / DoSetChannel / DoControl: to the type's subscriber.
uint64_t FN_DoGetChannel__676c8(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    ctx->r[3] = to_subscriber_of_type(ctx, ds, req,
                                      {kOpGetChannel, req, rd32(ctx, req + dsreq::kArg2), true, 0, true, 0}, 0x676f4u);
    return 0;
}
uint64_t FN_DoSetChannel__67710(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    ctx->r[3] = to_subscriber_of_type(ctx, ds, req,
                                      {kOpSetChannel, req, rd32(ctx, req + dsreq::kArg2), true, rd32(ctx, req + dsreq::kArg3),
                                       true, rd32(ctx, req + dsreq::kArg4)},
                                      0x67740u);
    return 0;
}
uint64_t FN_DoControl__6775c(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    ctx->r[3] = to_subscriber_of_type(
        ctx, ds, req, {kOpControl, req, rd32(ctx, req + dsreq::kArg2), true, rd32(ctx, req + dsreq::kArg3)}, 0x67788u);
    return 0;
}

// DoCloseStream(ds, request): disconnects, tells every subscriber, empties
// the table; the close is held for the thread's end.
uint64_t FN_DoCloseStream__677a0(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    wr8(ctx, ds + kRunning, 0);
    if (rd32(ctx, ds + kAcqPort) != 0) send_acq_template(ctx, ds, acq::msg::kDisconnect, req, 0, 0, 0, 0x677d0u);
    const uint32_t result =
        send_subscriber_template(ctx, ds, {kOpClosing, req, 0}, kForEachSubscriber, 0, 0x677f0u);
    if (s32(rd32(ctx, ds + kOutstanding)) <= 0) {
        wr8(ctx, ds + kClosing, 1);
        wr32(ctx, ds + kHeldClose, req);
    }
    wr32(ctx, ds + kSubscriberCount, 0);
    ctx->r[3] = result;
    return 0;
}

// DoPreRollStream(ds, request): a read for every free buffer; the reads
// beyond the reserve (request +16) carry the request.
uint64_t FN_DoPreRollStream__67988(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    if (rd8(ctx, ds + kRunning) != 0) {
        ctx->r[3] = kErrRunning;
        return 0;
    }
    uint32_t result = 0;
    if (rd32(ctx, ds + kAcqPort) != 0 && rd8(ctx, ds + kEndOfInput) == 0) {
        const uint32_t reserve = rd32(ctx, req + dsreq::kArg1);
        for (;;) {
            const uint32_t buf = routine(ctx, kGetFreeDataBuf, 0x679e0u, {ds});
            if (buf == 0) break;
            const uint32_t carried = rd32(ctx, ds + kFreeCount) >= reserve ? req : 0;
            result = send_acq_template(ctx, ds, acq::msg::kRead, carried, buf, rd32(ctx, ds + kBufferSize), 0, 0x67a20u);
            if (s32(result) < 0) {
                // The buffer goes back rather than being lost.
                routine(ctx, kFreeDataBuf, 0x67a30u, {ds, buf});
                break;
            }
        }
    }
    ctx->r[3] = result;
    return 0;
}

// DoStartStream(ds, request): the clock resumes where it was frozen; every
// subscriber is told.
uint64_t FN_DoStartStream__67a48(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    if (rd8(ctx, ds + kRunning) != 0) {
        ctx->r[3] = kErrRunning;
        return 0;
    }
    const uint32_t sem = rd32(ctx, ds + kClockSemaphore);
    kernel(ctx, kLockSemaphore, 0x67a74u, {sem, kLockWait});
    wr8(ctx, ds + kRunning, 1);
    wr32(ctx, ds + kClockBranch, rd32(ctx, ds + kStoppedBranch));
    const uint32_t now = audio(ctx, kAGetAudioTime, 0x67a8cu, {});
    wr32(ctx, ds + kClockOffset, now - rd32(ctx, ds + kStoppedTime));
    kernel(ctx, kUnlockSemaphore, 0x67aa4u, {sem});
    const uint32_t options = rd32(ctx, req + dsreq::kArg1);
    if (options & 1) resync_clock(ctx, ds);
    ctx->r[3] = send_subscriber_template(ctx, ds, {kOpStart, req, options}, kForEachSubscriber, 0, 0x67ae4u);
    return 0;
}

// DoStopStream(ds, request).
uint64_t FN_DoStopStream__68080(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    ctx->r[3] = routine(ctx, kInternalStopStream, 0x680a0u, {ds, req, rd32(ctx, req + dsreq::kArg1)});
    return 0;
}

// InternalGoMarker(ds, request or 0, value, options, time): the go-marker
// message to the acquisition; dispatch waits for its answer.
uint64_t FN_InternalGoMarker__680b4(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4], value = ctx->r[5], options = ctx->r[6], time = ctx->r[7];
    const uint32_t result = send_acq_template(ctx, ds, acq::msg::kGoMarker, req, value, options, time, 0x680f0u);
    if (s32(result) >= 0) wr8(ctx, ds + kRepositioning, 1);
    ctx->r[3] = result;
    return 0;
}

// DoGoMarker(ds, request): value +16, options +20 with the marker's time wanted.
uint64_t FN_DoGoMarker__68120(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    ctx->r[3] = routine(ctx, kInternalGoMarker, 0x68148u,
                        {ds, req, rd32(ctx, req + dsreq::kArg1), rd32(ctx, req + dsreq::kArg2) | kOptTimeWanted, 0});
    return 0;
}

// DoConnect(ds, request): replaces the acquisition port (request +16, 0 =
// none); a new source restarts the stream's data.
uint64_t FN_DoConnect__68160(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    wr8(ctx, ds + kAborted, 0);
    const uint32_t port = rd32(ctx, req + dsreq::kArg1);
    if (port == rd32(ctx, ds + kAcqPort)) {
        ctx->r[3] = 0;
        return 0;
    }
    uint32_t result = 0;
    if (rd32(ctx, ds + kAcqPort) != 0) {
        result = send_acq_template(ctx, ds, acq::msg::kDisconnect, 0, 0, 0, 0, 0x681b0u);
        if (s32(result) < 0) {
            ctx->r[3] = result;
            return 0;
        }
    }
    if (port != 0) {
        resync_clock(ctx, ds);
        routine(ctx, kSwitchedOrRepositioned, 0x681f0u, {ds, 0, kOptSwitched});
    }
    wr32(ctx, ds + kAcqPort, port);
    if (port != 0)
        result = send_acq_template(ctx, ds, acq::msg::kConnect, req, ds, rd32(ctx, ds + kBufferSize), 0, 0x68230u);
    ctx->r[3] = result;
    return 0;
}

// DoRegisterEndOfStream(ds, request): held until the stream reports; a
// request it replaces is answered as cancelled, its caller not left waiting.
uint64_t FN_DoRegisterEndOfStream__68254(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4];
    const uint32_t earlier = rd32(ctx, ds + kPendingEos);
    if (earlier != 0 && earlier != req) routine(ctx, kReplyToReqMsg, 0x68258u, {earlier, kErrReadCancelled});
    wr32(ctx, ds + kPendingEos, req);
    ctx->r[3] = 0;
    return 0;
}

// DoRegisterClientStatusPort(ds, request).
uint64_t FN_DoRegisterClientStatusPort__68260(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + kStatusPort, rd32(ctx, ctx->r[4] + dsreq::kArg1));
    ctx->r[3] = 0;
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_SendRequestToDSThread__66ba8),   GAME_ROW(FN_DSSubscribe__66c60),
    GAME_ROW(FN_DSPreRollStream__66cb0),         GAME_ROW(FN_DSStartStream__66cfc),
    GAME_ROW(FN_DSStopStream__66d48),            GAME_ROW(FN_DSGoMarker__66d94),
    GAME_ROW(FN_DSGetChannel__66de4),            GAME_ROW(FN_DSSetChannel__66e38),
    GAME_ROW(FN_DSControl__66e90),               GAME_ROW(FN_DSConnect__66ee4),
    GAME_ROW(FN_DSWaitEndOfStream__66f30),       GAME_ROW(FN_DSRegisterStatusPort__66f78),
    GAME_ROW(FN_DisposeDataStream__66fc4),       GAME_ROW(FN_DoGetChannel__676c8),
    GAME_ROW(FN_DoSetChannel__67710),            GAME_ROW(FN_DoControl__6775c),
    GAME_ROW(FN_DoCloseStream__677a0),           GAME_ROW(FN_DoPreRollStream__67988),
    GAME_ROW(FN_DoStartStream__67a48),           GAME_ROW(FN_DoStopStream__68080),
    GAME_ROW(FN_InternalGoMarker__680b4),        GAME_ROW(FN_DoGoMarker__68120),
    GAME_ROW(FN_DoConnect__68160),               GAME_ROW(FN_DoRegisterEndOfStream__68254),
    GAME_ROW(FN_DoRegisterClientStatusPort__68260),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
