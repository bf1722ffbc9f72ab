// The data-stream engine's data path: the fixed data buffers circulating
// between the free list, the data acquisition, the filled list and the
// subscribers; the chunk walk that hands every chunk over in place and acts
// on stream-control chunks itself; the two kinds of reply the engine
// receives; end of input, repositioning, the stop chunk, stopping, aborting
// and the release of the engine's memory. Everything here runs on the
// data-stream thread; only a halt waits for another thread.
#include <atomic>
#include <cstdio>

#include "base/line_cap.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/data_stream.h"
#include "game/streaming/stream_format.h"
#include "game/streaming/stream_messages.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streaming;
using namespace tessel::game::streaming::ds;

namespace {

// A "GOTO" chunk: its reposition options (mode 1) and size.
constexpr uint32_t kGotoMode1Options = 0x207;
constexpr uint32_t kGotoSize = 32;  // header, flags, offset, time

constexpr uint32_t kSendClientStatusMsg = kTextBase + 0x6742cu;
constexpr uint32_t kGetFilledDataBuf = kTextBase + 0x675e8u,
                   kAppendFilledBuffer = kTextBase + 0x67ca4u,
                   kPrependFilledBuffer = kTextBase + 0x67d48u, kFlushAllFilledBuffers = kTextBase + 0x67b84u,
                   kDeliverDataChunks = kTextBase + 0x68bc0u,
                   kProcessSTRMChunk = kTextBase + 0x68a5cu, kDeliverHaltChunk = kTextBase + 0x68940u,
                   kInputEOF = kTextBase + 0x67590u, kReleaseChunk = kTextBase + 0x67fc8u, kAbortStream1 = kTextBase + 0x67f3cu;

using libs::kSendMsg, libs::kWaitPort, libs::kLookupItem, libs::kLockSemaphore, libs::kUnlockSemaphore,
      libs::kAGetAudioTime;
using libs::kLockWait;

constexpr uint32_t kTemplateFrame = 64, kTemplate = 16;  // a message template in the caller's frame

// A "GOTO" chunk whose jump the acquisition refused: the stream goes on
// after the chunk and its client hears nothing (the refusal has no request
// to answer), so this line is what tells of a stream file that jumps to
// nowhere.
void note_refused_goto(uint32_t value, uint32_t options, uint32_t result) {
    static std::atomic<uint32_t> lines{0};
    if (!take_capped_line(lines, 8)) return;
    const char* why = result == kErrEndOfFile       ? ": at or past the end of the file"
                      : result == kErrOutOfRange  ? ": no such marker in the marker table"
                      : result == kErrNoMarkers ? ": no marker table has been read yet"
                                                    : "";
    std::fprintf(stderr, "[stream] a GOTO chunk's jump to %s %u was refused (0x%08X%s); delivery goes on after it\n",
                 (options & 0xFFu) == 0 ? "byte offset" : "marker", value, result, why);
}

uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }
void add32(PPCContext* ctx, uint32_t addr, int32_t delta) { wr32(ctx, addr, rd32(ctx, addr) + delta); }

uint32_t send_template(PPCContext* ctx, uint32_t ds, uint32_t opcode, uint32_t w8, uint32_t w16, uint32_t w20,
                       bool set_w20, uint32_t sender, uint32_t type, uint32_t site) {
    return send_subscriber_template(ctx, ds, {opcode, w8, w16, set_w20, w20}, sender, type, site);
}

// The stop chunk takes effect once every buffer is home.
void stop_chunk_check(PPCContext* ctx, uint32_t ds, uint32_t site) {
    if (rd8(ctx, ds + kStopPending) == 0) return;
    if (s32(rd32(ctx, ds + kFilledCount)) + s32(rd32(ctx, ds + kFreeCount)) != s32(rd32(ctx, ds + kBufferCount)))
        return;
    wr8(ctx, ds + kStopPending, 0);
    routine(ctx, kInternalStopStream, site, {ds, 0, 0});
    routine(ctx, kSendClientStatusMsg, site + 12, {ds, 1});
}

// Takes the served request off the queue once its last reply is in:
// a close is held, any other request is answered with the collected status.
void finish_request(PPCContext* ctx, uint32_t ds, bool store_channel, uint32_t result, uint32_t site) {
    add32(ctx, ds + kOutstanding, -1);
    if (s32(rd32(ctx, ds + kOutstanding)) <= 0) {
        const uint32_t req = routine(ctx, kGetNextDSRequest, site, {ds});
        const uint32_t code = rd32(ctx, req + dsreq::kCode);
        if (code == dsreq::kClose) {
            wr8(ctx, ds + kClosing, 1);
            wr32(ctx, ds + kHeldClose, req);
        } else {
            if (code == dsreq::kGetChannel && store_channel) wr32(ctx, rd32(ctx, req + dsreq::kChannelOut), result);
            routine(ctx, kReplyToReqMsg, site + 16, {req, rd32(ctx, ds + kReqStatus)});
        }
        wr32(ctx, ds + kReqStatus, 0);
    }
}

}  // namespace

namespace tessel::game::streaming {

uint32_t send_subscriber_template(PPCContext* ctx, uint32_t ds, const SubscriberWords& words, uint32_t sender,
                                  uint32_t type, uint32_t site) {
    uint32_t result = 0;
    in_frame(ctx, kTemplateFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t tmpl = frame + kTemplate;
        for (uint32_t i = 0; i < submsg::kSize; i += 4) wr32(ctx, tmpl + i, 0);
        wr32(ctx, tmpl + submsg::kCode, words.opcode);
        wr32(ctx, tmpl + submsg::kBuffer, words.w8);
        wr32(ctx, tmpl + submsg::kChunk, words.w16);
        if (words.set_w20) wr32(ctx, tmpl + submsg::kBranch, words.w20);
        if (words.set_w24) wr32(ctx, tmpl + 24, words.w24);
        result = sender == kSendSubscrMsgByType ? routine(ctx, sender, site, {ds, tmpl, type})
                                                 : routine(ctx, sender, site, {ds, tmpl});
        return result;
    });
    return result;
}

uint32_t send_acq_template(PPCContext* ctx, uint32_t ds, uint32_t opcode, uint32_t request, uint32_t param1,
                           uint32_t param2, uint32_t param3, uint32_t site) {
    uint32_t result = 0;
    in_frame(ctx, kTemplateFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t tmpl = frame + kTemplate;
        for (uint32_t i = 0; i < acq::msg::kSize; i += 4) wr32(ctx, tmpl + i, 0);
        wr32(ctx, tmpl + acq::msg::kOpcode, opcode);
        wr32(ctx, tmpl + acq::msg::kRequest, request);
        wr32(ctx, tmpl + acq::msg::kParam1, param1);
        wr32(ctx, tmpl + acq::msg::kParam2, param2);
        wr32(ctx, tmpl + acq::msg::kParam3, param3);
        result = routine(ctx, kSendAcqMsg, site, {ds, tmpl});
        return result;
    });
    return result;
}

}  // namespace tessel::game::streaming

extern "C" {

// GetFreeDataBuf(ds): the free list's head with its use count cleared, or 0.
uint64_t FN_GetFreeDataBuf__67560(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    const uint32_t buf = rd32(ctx, ds + kFreeHead);
    if (buf != 0) {
        wr32(ctx, ds + kFreeHead, rd32(ctx, buf + dsbuf::kNext));
        wr32(ctx, buf + dsbuf::kUse, 0);
        add32(ctx, ds + kFreeCount, -1);
    }
    ctx->r[3] = buf;
    return 0;
}

// InputEOF(ds): the end-of-stream message to every subscriber, client status 2.
uint64_t FN_InputEOF__67590(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    send_template(ctx, ds, kOpEof, 0, 0, 0, false, kForEachSubscriber, 0, 0x675b4u);
    routine(ctx, kSendClientStatusMsg, 0x675c8u, {ds, 2});
    wr8(ctx, ds + kEosAnnounced, 1);
    return 0;
}

// GetFilledDataBuf(ds): the filled list's head, or 0 (announcing the end of
// the stream the first time the list is found empty after the end of input).
uint64_t FN_GetFilledDataBuf__675e8(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    const uint32_t buf = rd32(ctx, ds + kFilledHead);
    if (buf == 0) {
        if (rd8(ctx, ds + kEndOfInput) != 0 && rd8(ctx, ds + kEosAnnounced) == 0)
            routine(ctx, kInputEOF, 0x67620u, {ds});
        ctx->r[3] = 0;
        return 0;
    }
    add32(ctx, ds + kFilledCount, -1);
    wr32(ctx, ds + kFilledHead, rd32(ctx, buf + dsbuf::kNext));
    if (rd32(ctx, ds + kFilledTail) == buf) wr32(ctx, ds + kFilledTail, 0);
    ctx->r[3] = buf;
    return 0;
}

// FreeDataBuf(ds, buffer).
uint64_t FN_FreeDataBuf__67b00(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4];
    wr32(ctx, buf + dsbuf::kNext, rd32(ctx, ds + kFreeHead));
    wr32(ctx, ds + kFreeHead, buf);
    add32(ctx, ds + kFreeCount, 1);
    stop_chunk_check(ctx, ds, 0x67b50u);
    return 0;
}

// FlushAllFilledBuffers(ds): buffers with no chunk out go to the free list;
// the others return through their last chunk's reply.
uint64_t FN_FlushAllFilledBuffers__67b84(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    for (;;) {
        const uint32_t buf = routine(ctx, kGetFilledDataBuf, 0x67ba0u, {ds});
        if (buf == 0) break;
        if (rd32(ctx, buf + dsbuf::kUse) == 0) routine(ctx, kFreeDataBuf, 0x67bb8u, {ds, buf});
    }
    return 0;
}

// InternalStopStream(ds, request, options): freezes the clock, flushes on
// option bit 0, and tells every subscriber.
uint64_t FN_InternalStopStream__67be8(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], req = ctx->r[4], options = ctx->r[5];
    if (rd8(ctx, ds + kRunning) != 0) {
        const uint32_t sem = rd32(ctx, ds + kClockSemaphore);
        kernel(ctx, kLockSemaphore, 0x67c18u, {sem, kLockWait});
        wr8(ctx, ds + kRunning, 0);
        wr32(ctx, ds + kStoppedBranch, rd32(ctx, ds + kClockBranch));
        const uint32_t now = audio(ctx, kAGetAudioTime, 0x67c34u, {});
        wr32(ctx, ds + kStoppedTime, now - rd32(ctx, ds + kClockOffset));
        kernel(ctx, kUnlockSemaphore, 0x67c48u, {sem});
    }
    if (options & 1) {
        routine(ctx, kFlushAllFilledBuffers, 0x67c5cu, {ds});
        wr8(ctx, ds + kTimeFromChunk, 1);
        wr8(ctx, ds + kSetClock, 1);
        wr8(ctx, ds + kResync, 1);
    }
    ctx->r[3] = send_template(ctx, ds, kOpStop, req, options, 0, false, kForEachSubscriber, 0, 0x67c90u);
    return 0;
}

// AppendFilledBuffer(ds, buffer).
uint64_t FN_AppendFilledBuffer__67ca4(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4];
    wr32(ctx, buf + dsbuf::kUse, 0);
    add32(ctx, ds + kFilledCount, 1);
    wr32(ctx, buf + dsbuf::kNext, 0);
    const uint32_t tail = rd32(ctx, ds + kFilledTail);
    if (rd32(ctx, ds + kFilledHead) == 0 || tail == 0)
        wr32(ctx, ds + kFilledHead, buf);
    else
        wr32(ctx, tail + dsbuf::kNext, buf);
    wr32(ctx, ds + kFilledTail, buf);
    stop_chunk_check(ctx, ds, 0x67d10u);
    return 0;
}

// PrependFilledBuffer(ds, buffer): back at the head, its use count kept.
uint64_t FN_PrependFilledBuffer__67d48(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4];
    add32(ctx, ds + kFilledCount, 1);
    const uint32_t head = rd32(ctx, ds + kFilledHead);
    if (head == 0) {
        wr32(ctx, buf + dsbuf::kNext, 0);
        wr32(ctx, ds + kFilledTail, buf);
    } else {
        wr32(ctx, buf + dsbuf::kNext, head);
    }
    wr32(ctx, ds + kFilledHead, buf);
    stop_chunk_check(ctx, ds, 0x67dacu);
    return 0;
}

// SwitchedOrRepositionedDataAcq(ds, status, options): the data source changed.
uint64_t FN_SwitchedOrRepositionedDataAcq__67de4(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], status = ctx->r[4], options = ctx->r[5];
    if (s32(status) < 0) {
        if (rd8(ctx, ds + kEofInReposition) != 0) {
            wr8(ctx, ds + kEndOfInput, 1);
            routine(ctx, kInputEOF, 0x67e14u, {ds});
        }
    } else {
        routine(ctx, kFlushAllFilledBuffers, 0x67e28u, {ds});
        uint32_t branch_options = (options & kOptKeepClock) ? 0 : 1;
        if (options & kOptSwitched) branch_options += 2;
        wr8(ctx, ds + kEndOfInput, 0);
        wr8(ctx, ds + kEosAnnounced, 0);
        add32(ctx, ds + kBranch, 1);
        send_template(ctx, ds, kOpBranch, 0, branch_options, rd32(ctx, ds + kBranch), true, kForEachSubscriber, 0,
                      0x67e80u);
    }
    wr8(ctx, ds + kEofInReposition, 0);
    wr8(ctx, ds + kRepositioning, 0);
    return 0;
}

// FillDataBuf(ds, buffer): sends the buffer to the acquisition to be
// filled, or to the free list when nothing should be read now.
uint64_t FN_FillDataBuf__67eb0(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4];
    if (rd32(ctx, ds + kAcqPort) == 0 || rd8(ctx, ds + kRunning) == 0 || rd8(ctx, ds + kEndOfInput) != 0 ||
        rd8(ctx, ds + kStopPending) != 0) {
        routine(ctx, kFreeDataBuf, 0x67ef0u, {ds, buf});
        ctx->r[3] = 0;
        return 0;
    }
    const uint32_t result = send_acq_template(ctx, ds, acq::msg::kRead, 0, buf, rd32(ctx, ds + kBufferSize), 0, 0x67f20u);
    ctx->r[3] = s32(result) < 0 ? result : 0;
    return 0;
}

// AbortStream1(ds, error): once: stop with a flush, report the error.
uint64_t FN_AbortStream1__67f3c(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], error = ctx->r[4];
    if (rd8(ctx, ds + kAborted) == 0) {
        wr8(ctx, ds + kAborted, 1);
        routine(ctx, kInternalStopStream, 0x67f6cu, {ds, 0, 1});
        routine(ctx, kSendClientStatusMsg, 0x67f7cu, {ds, error});
    }
    return 0;
}

// AbortStream(ds).
uint64_t FN_AbortStream__67fa0(PPCContext* ctx) {
    routine(ctx, kAbortStream1, 0x67fb0u, {ctx->r[3], kErrAborted});
    return 0;
}

// ReleaseChunk(ds, status, buffer): a subscriber's reply to a data chunk.
// The buffer's last reply refills it (status 0) or frees it, unless it heads
// the filled list still to be resumed; a rejection aborts the stream.
uint64_t FN_ReleaseChunk__67fc8(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], status = ctx->r[4], buf = ctx->r[5];
    add32(ctx, buf + dsbuf::kUse, -1);
    const int32_t use = s32(rd32(ctx, buf + dsbuf::kUse));
    uint32_t error = 0;
    if (use == 0 && rd32(ctx, ds + kFilledHead) != buf) {
        if (status == 0)
            error = routine(ctx, kFillDataBuf, 0x68010u, {ds, buf});
        else
            routine(ctx, kFreeDataBuf, 0x68024u, {ds, buf});
    }
    if (use < 0) error = kErrAborted;
    if (status != 0 || error != 0) routine(ctx, kAbortStream, 0x68048u, {ds});
    ctx->r[3] = 0;
    return 0;
}

// HandleSubscriberReply(ds, record, message).
uint64_t FN_HandleSubscriberReply__685f0(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], rec = ctx->r[4], msg = ctx->r[5];
    if (rec == 0) {
        routine(ctx, kAbortStream, 0x68618u, {ds});
        return 0;
    }
    const uint32_t result = rd32(ctx, msg + kmsg::kResult);
    const uint32_t opcode = rd32(ctx, rec + submsg::kCode);
    const uint32_t req = rd32(ctx, rec + submsg::kRequest);
    if (opcode == kOpData) {
        routine(ctx, kReleaseChunk, 0x68640u, {ds, result, rd32(ctx, rec + submsg::kBuffer)});
    } else if (req != 0 && req == rd32(ctx, ds + kQueueHead)) {
        if (s32(result) < 0 || s32(rd32(ctx, ds + kReqStatus)) >= 0) wr32(ctx, ds + kReqStatus, result);
        finish_request(ctx, ds, true, result, 0x68688u);
    } else if (opcode == kOpEof) {
        add32(ctx, ds + kEofOutstanding, -1);
        if (s32(rd32(ctx, ds + kEofOutstanding)) <= 0) {
            routine(ctx, kSendClientStatusMsg, 0x68700u, {ds, 3});
            wr32(ctx, ds + kEofOutstanding, 0);
        }
    }
    routine(ctx, kReturnPoolMem, 0x68720u, {rd32(ctx, ds + kSubMsgPool), rec});
    return 0;
}

// HandleDataAcqReply(ds, record, message).
uint64_t FN_HandleDataAcqReply__68738(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], rec = ctx->r[4], msg = ctx->r[5];
    const uint32_t result = rd32(ctx, msg + kmsg::kResult);
    const uint32_t opcode = rd32(ctx, rec + acq::msg::kOpcode);
    const bool connected = rd32(ctx, rec + acq::msg::kAcqPort) == rd32(ctx, ds + kAcqPort);
    if (opcode == acq::msg::kGoMarker && connected) {
        const uint32_t options = rd32(ctx, rec + acq::msg::kParam2);
        if (s32(result) >= 0) {
            wr8(ctx, ds + kResync, 1);
            if ((options & kOptKeepClock) == 0) wr8(ctx, ds + kSetClock, 1);
            if (options & kOptTimeWanted) wr8(ctx, ds + kTimeFromChunk, 1);
            wr32(ctx, ds + kClockTime, rd32(ctx, rec + acq::msg::kParam3));
        }
        if (s32(result) < 0 && rd32(ctx, rec + acq::msg::kRequest) == 0)
            note_refused_goto(rd32(ctx, rec + acq::msg::kParam1), options, result);
        routine(ctx, kSwitchedOrRepositioned, 0x687c8u, {ds, result, options});
    }
    const uint32_t req = rd32(ctx, rec + acq::msg::kRequest);
    if (req != 0 && req == rd32(ctx, ds + kQueueHead)) {
        const bool keep = (s32(result) >= 0 && s32(rd32(ctx, ds + kReqStatus)) < 0) ||
                          (opcode == acq::msg::kRead && (result == kErrEndOfFile || result == kErrReadCancelled));
        if (!keep) wr32(ctx, ds + kReqStatus, result);
        finish_request(ctx, ds, false, 0, 0x68828u);
    }
    if (opcode == acq::msg::kRead) {
        const uint32_t buf = rd32(ctx, rec + acq::msg::kParam1);
        if (connected) {
            routine(ctx, result == 0 ? kAppendFilledBuffer : kFreeDataBuf, 0x68880u, {ds, buf});
            if (result == kErrEndOfFile)
                wr8(ctx, ds + (rd8(ctx, ds + kRepositioning) != 0 ? kEofInReposition : kEndOfInput), 1);
            else if (result != 0 && result != kErrReadCancelled)
                routine(ctx, kAbortStream1, 0x688f0u, {ds, result});
        } else {
            routine(ctx, kFreeDataBuf, 0x68910u, {ds, buf});
        }
    }
    routine(ctx, kReturnPoolMem, 0x68924u, {rd32(ctx, ds + kAcqMsgPool), rec});
    return 0;
}

// DeliverHaltChunk(ds, buffer, chunk): hands the embedded chunk to its
// subscriber with the halt message and waits for the reply.
uint64_t FN_DeliverHaltChunk__68940(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4], chunk_at = ctx->r[5];
    const uint32_t emb = chunk_at + chunk::kData;
    const uint32_t halt_size = rd32(ctx, chunk_at + chunk::kSize);
    const uint32_t halt_end = chunk_at + halt_size;
    const uint32_t emb_size = halt_size >= chunk::kData + chunk::kMinSize ? rd32(ctx, emb + chunk::kSize) : 0;
    if (emb_size < chunk::kMinSize || emb_size > halt_end - emb) {
        ctx->r[3] = kErrBadChunk;
        return 0;
    }
    const uint32_t entry = routine(ctx, kLookupSubscriber, 0x689a0u, {ds, rd32(ctx, emb + chunk::kType)});
    // No subscriber, or one whose port is gone: passed over, nobody to wait for.
    if (entry == 0 || kernel(ctx, kLookupItem, 0x689b8u, {rd32(ctx, entry + 4)}) == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    const uint32_t rec = rd32(ctx, ds + kHaltRecord);
    if (rec == 0) {
        ctx->r[3] = kErrNoRecord;
        return 0;
    }
    wr32(ctx, rec + submsg::kBuffer, buf);
    wr32(ctx, rec + submsg::kChunk, emb);
    wr32(ctx, rec + submsg::kBranch, rd32(ctx, ds + kBranch));
    const uint32_t item = rd32(ctx, rec + submsg::kItem);
    const uint32_t sent = kernel(ctx, kSendMsg, 0x689f8u, {rd32(ctx, entry + 4), item, rec, submsg::kSize});
    if (sent != 0) {
        ctx->r[3] = sent;
        return 0;
    }
    if (kernel(ctx, kWaitPort, 0x68a14u, {rd32(ctx, ds + kHaltPort), item}) != item) {
        ctx->r[3] = kErrAborted;
        return 0;
    }
    const uint32_t record = kernel(ctx, kLookupItem, 0x68a30u, {item});
    ctx->r[3] = record == 0 ? kErrAborted : rd32(ctx, record + kmsg::kResult);
    return 0;
}

// ProcessSTRMChunk(ds, buffer, chunk, last): acts on a stream-control
// chunk. 1 ends the buffer's walk with its position set to resume after
// the chunk (and one following "FILL"), or 0 when nothing is left.
uint64_t FN_ProcessSTRMChunk__68a5c(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4], chunk_at = ctx->r[5], last = ctx->r[6];
    // A control chunk too short for the fields its subtype needs is passed
    // over (a "HALT" is checked by its delivery), so nothing is read beyond it.
    const uint32_t size = rd32(ctx, chunk_at + chunk::kSize);
    const uint32_t subtype = size >= chunk::kHeaderSize ? rd32(ctx, chunk_at + chunk::kSubtype) : 0;
    uint32_t status;
    if (subtype == kStrmGoto) {
        if (size < kGotoSize) {
            ctx->r[3] = 0;
            return 0;
        }
        const uint32_t flags = rd32(ctx, chunk_at + 20), mode = flags & 0xFF;
        uint32_t options;
        if (mode == 0)
            options = 0;
        else if (mode == 1)
            options = kGotoMode1Options;
        else {
            ctx->r[3] = 0;
            return 0;
        }
        if ((flags & 0x100) == 0) options += kOptKeepClock;
        status = routine(ctx, kInternalGoMarker, 0x68ad8u,
                         {ds, 0, rd32(ctx, chunk_at + 24), options, rd32(ctx, chunk_at + 28)});
        if (s32(status) < 0) {
            ctx->r[3] = status;
            return 0;
        }
        status = 1;
    } else if (subtype == kStrmHalt) {
        status = routine(ctx, kDeliverHaltChunk, 0x68b0cu, {ds, buf, chunk_at});
        if (status != 1) {
            ctx->r[3] = status;
            return 0;
        }
    } else if (subtype == kStrmStop) {
        wr8(ctx, ds + kStopPending, 1);
        status = 1;
    } else {
        ctx->r[3] = 0;
        return 0;
    }
    uint32_t next = align4(chunk_at + rd32(ctx, chunk_at + chunk::kSize));
    if (next <= last && rd32(ctx, next + chunk::kType) == kChunkFill)
        next = align4(next + rd32(ctx, next + chunk::kSize));
    if (next > last) next = 0;
    wr32(ctx, buf + dsbuf::kPos, next);
    ctx->r[3] = status;
    return 0;
}

// DeliverDataChunks(ds, buffer): walks the buffer from its position,
// handing every chunk to its type's subscriber in place. 0: walked to the
// end; positive: a stream-control chunk ended the walk; negative: the
// stream was aborted. No chunk is read outside the block.
uint64_t FN_DeliverDataChunks__68bc0(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], buf = ctx->r[4];
    uint32_t pos = align4(rd32(ctx, buf + dsbuf::kPos));
    const uint32_t end = rd32(ctx, buf + dsbuf::kData) + rd32(ctx, ds + kBufferSize);
    const uint32_t last = end - 8;
    uint32_t status = 0;
    while (pos <= last && pos >= rd32(ctx, buf + dsbuf::kData)) {
        const uint32_t size = rd32(ctx, pos + chunk::kSize);
        if (size < chunk::kMinSize || size > end - pos) {
            status = kErrBadChunk;
            break;
        }
        const uint32_t type = rd32(ctx, pos + chunk::kType);
        if (type == kChunkStrm) {
            status = routine(ctx, kProcessSTRMChunk, 0x68c28u, {ds, buf, pos, last});
        } else {
            if (rd8(ctx, ds + kResync) != 0) {
                if (rd8(ctx, ds + kTimeFromChunk) != 0 && size >= chunk::kHeaderSize &&
                    routine(ctx, kLookupSubscriber, 0x68c64u, {ds, type}) != 0) {
                    wr32(ctx, ds + kClockTime, rd32(ctx, pos + chunk::kTime));
                    wr8(ctx, ds + kTimeFromChunk, 0);
                }
                if (rd8(ctx, ds + kSetClock) != 0 && rd8(ctx, ds + kTimeFromChunk) == 0) {
                    routine(ctx, kDSSetPresentationClock, 0x68ca4u,
                            {ds, rd32(ctx, ds + kBranch), rd32(ctx, ds + kClockTime)});
                    wr8(ctx, ds + kSetClock, 0);
                    wr8(ctx, ds + kResync, 0);
                }
            }
            const uint32_t sent = send_template(ctx, ds, kOpData, buf, pos, rd32(ctx, ds + kBranch), true,
                                                kSendSubscrMsgByType, type, 0x68cf0u);
            if (sent == 0) {
                add32(ctx, buf + dsbuf::kUse, 1);
                status = 0;
            } else {
                status = sent == kErrNoSubscriber ? 0 : sent;
            }
        }
        if (s32(status) < 0) break;
        if (status != 0) {
            ctx->r[3] = status;
            return 0;
        }
        const uint32_t step = align4(rd32(ctx, pos + chunk::kSize));
        if (step == 0 || pos + step < pos) break;  // a chunk rewritten under us must not loop or wrap
        pos += step;
    }
    if (s32(status) < 0) routine(ctx, kAbortStream, 0x68d50u, {ds});
    ctx->r[3] = status;
    return 0;
}

// DeliverData(ds): delivers filled buffers while the stream runs.
uint64_t FN_DeliverData__68d68(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    if (rd8(ctx, ds + kRunning) == 0 || rd8(ctx, ds + kRepositioning) != 0 || rd8(ctx, ds + kStopPending) != 0) {
        ctx->r[3] = 0;
        return 0;
    }
    uint32_t status = 0;
    for (;;) {
        const uint32_t buf = routine(ctx, kGetFilledDataBuf, 0x68da8u, {ds});
        if (buf == 0) break;
        status = routine(ctx, kDeliverDataChunks, 0x68db8u, {ds, buf});
        if (s32(status) < 0) break;
        if (status == 1 && rd32(ctx, buf + dsbuf::kPos) != 0)
            routine(ctx, kPrependFilledBuffer, 0x68de0u, {ds, buf});
        else if (rd32(ctx, buf + dsbuf::kUse) == 0)
            status = routine(ctx, kFillDataBuf, 0x68df8u, {ds, buf});
        if (status != 0) break;
    }
    ctx->r[3] = status;
    return 0;
}

// TearDownStreamCB(ds or 0): releases the pools, the halt record and the
// record itself; items and ports stay.
uint64_t FN_TearDownStreamCB__67500(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3];
    if (ds == 0) return 0;
    wr32(ctx, ds + kValidity, 0);
    routine(ctx, kDeleteMemPool, 0x67520u, {rd32(ctx, ds + kAcqMsgPool)});
    routine(ctx, kDeleteMemPool, 0x6752cu, {rd32(ctx, ds + kSubMsgPool)});
    routine(ctx, movie::kDSFreeMem, 0x6753cu, {rd32(ctx, ds + kHaltRecord), submsg::kSize});
    routine(ctx, movie::kDSFreeMem, 0x6754cu, {ds, ds::kRecordSize});
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GetFreeDataBuf__67560),        GAME_ROW(FN_InputEOF__67590),
    GAME_ROW(FN_GetFilledDataBuf__675e8),      GAME_ROW(FN_FreeDataBuf__67b00),
    GAME_ROW(FN_FlushAllFilledBuffers__67b84), GAME_ROW(FN_InternalStopStream__67be8),
    GAME_ROW(FN_AppendFilledBuffer__67ca4),    GAME_ROW(FN_PrependFilledBuffer__67d48),
    GAME_ROW(FN_SwitchedOrRepositionedDataAcq__67de4), GAME_ROW(FN_FillDataBuf__67eb0),
    GAME_ROW(FN_AbortStream1__67f3c),          GAME_ROW(FN_AbortStream__67fa0),
    GAME_ROW(FN_ReleaseChunk__67fc8),          GAME_ROW(FN_HandleSubscriberReply__685f0),
    GAME_ROW(FN_HandleDataAcqReply__68738),    GAME_ROW(FN_DeliverHaltChunk__68940),
    GAME_ROW(FN_ProcessSTRMChunk__68a5c),      GAME_ROW(FN_DeliverDataChunks__68bc0),
    GAME_ROW(FN_DeliverData__68d68),           GAME_ROW(FN_TearDownStreamCB__67500),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
