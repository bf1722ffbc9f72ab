// The MPEG-video subscriber: the guest thread that turns a stream's 'MPVD'
// chunks into decoded pictures for the movie player. Its creator starts it
// with a handshake and subscribes its port; the thread builds its context
// (ports, the video device opened for 24-bit 320 x 240, write and read
// buffers) and then loops on four signals: write completions, read
// completions, frames returned by the client and requests on its port.
// A closing or abort request ends the loop; the thread tears everything
// down and answers that request as its last act.
#include "game/libs/libs.h"
#include "game/movie/movie.h"
#include "game/movie/mpeg_video.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/streaming/stream_utils.h"

namespace tessel::game::movie {
namespace {

using namespace streamed;

using libs::kMemSet, libs::kLookupItem, libs::kFreeSignal, libs::kAllocSignal, libs::kGetMsg, libs::kFindItem,
      libs::kSendSignal, libs::kWaitSignal;
constexpr uint32_t kThreadName = 0x164DE8u;
using libs::kZeroFill;
constexpr uint32_t kStackSize = 4096;

// Request handlers by code.
constexpr uint32_t kHandlers[] = {
    kTextBase + 0x63f24u,  // data
    kTextBase + 0x64144u,  // get channel
    kTextBase + 0x6401cu,  // set channel
    kTextBase + 0x644fcu,  // control
    kTextBase + 0x6474cu,  // sync
    kTextBase + 0x64668u,  // start
    kTextBase + 0x646bcu,  // stop
    kTextBase + 0x645f4u,  // opening
    kTextBase + 0x645fcu,  // closing
    kTextBase + 0x64770u,  // end of stream
    kTextBase + 0x64648u,  // abort
    kTextBase + 0x647a8u,  // branch
};
constexpr uint32_t kFlushClient = kTextBase + 0x6416cu, kSetClientPort = kTextBase + 0x64228u,
                   kSetFrameBuffers = kTextBase + 0x64238u, kSetFrameBitmaps = kTextBase + 0x64384u;

// Start block (24 bytes, in the creator's frame).
namespace start {
constexpr uint32_t kTask = 0, kSignal = 4, kStream = 8, kUser = 12, kStatus = 16, kPort = 20;
constexpr uint32_t kSize = 24;
}  // namespace start

// Set-frame-buffers block: count, size, depth, addresses; set-frame-bitmaps
// block: count, array of 44-byte records.
constexpr uint32_t kOpCount = 0, kOpSize = 4, kOpDepth = 8, kOpBuffers = 12, kOpBitmaps = 4;
constexpr uint32_t kPlainWidth = 320, kPlainHeight = 240;
// Graphics folio bitmap record.

uint32_t channel0(uint32_t c) { return c + vctx::kChannels; }
uint32_t status0(PPCContext* ctx, uint32_t c) { return rd32(ctx, channel0(c) + vchan::kStatus); }

uint32_t capped_count(PPCContext* ctx, uint32_t block) {
    const uint32_t n = rd32(ctx, block + kOpCount);
    return n > vctx::kMaxFrames ? vctx::kMaxFrames : n;
}

// The frame operations' ending: on failure the client state is flushed
// (the port stays) and the failure returned.
uint32_t size_and_queues(PPCContext* ctx, uint32_t c, uint32_t site) {
    uint32_t r = routine(ctx, kFMVSetVideoSize, site,
                         {c + vctx::kDevice, rd32(ctx, c + vctx::kDepth), rd32(ctx, c + vctx::kWidth),
                          rd32(ctx, c + vctx::kHeight), 0});
    if (!negative(r)) r = routine(ctx, kCreateReadQueues, site + 8, {c});
    if (negative(r)) routine(ctx, kFlushClient, site + 16, {c, 0});
    return r;
}

// Holds a closing or abort request for the end of the thread, behind any
// held before it (linked through the messages' own link words).
void hold_end_message(PPCContext* ctx, uint32_t end_word, uint32_t m) {
    wr32(ctx, m + msg::kLink, 0);
    uint32_t at = end_word;
    while (const uint32_t held = rd32(ctx, at)) at = held + msg::kLink;
    wr32(ctx, at, m);
}

}  // namespace
}  // namespace tessel::game::movie

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;
using namespace tessel::game::streamed;

extern "C" {

// DoMPEGVideoData(context, message): frames in line for the device, the
// channel header set up, anything else answered with 0.
uint64_t FN_DoMPEGVideoData__63f24(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t ch = rd32(ctx, m + msg::kChunk);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, ch + chunk::kSize) < chunk::kHeaderSize) return reply_msg(ctx, m, 0, 0x63f5cu);
        const uint32_t sub = rd32(ctx, ch + chunk::kSubtype);
        if (sub == kSubFram || sub == kSubFrmOpen || sub == kSubFrmClose)
            return routine(ctx, kEnqueueChannelData, 0x63fa0u, {c, m});
        if (sub == kSubVhdr) {
            const uint32_t r = routine(ctx, kInitChannel, 0x63fc0u, {c, ch});
            if (negative(r)) routine(ctx, kCloseChannel, 0x63fd4u, {c, rd32(ctx, ch + chunk::kChannel)});
            return reply_msg(ctx, m, r, 0x63fe4u);
        }
        return reply_msg(ctx, m, 0, 0x63ffcu);
    });
    return 0;
}

// DoMPEGVideoSetChan(context, message): the client's bits of the status
// word; enabling starts the channel, disabling flushes it.
uint64_t FN_DoMPEGVideoSetChan__6401c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t n = rd32(ctx, m + msg::kArg1);
    if (n != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t rec = channel0(c);
        const uint32_t old = rd32(ctx, rec + vchan::kStatus);
        const uint32_t mask = rd32(ctx, m + msg::kArg3) & vchan::kClientBits;
        const uint32_t now = (rd32(ctx, m + msg::kArg2) & mask) | (old & ~mask);
        wr32(ctx, rec + vchan::kStatus, now);
        if ((old & vchan::kEnabled) && !(now & vchan::kEnabled)) {
            wr32(ctx, rec + vchan::kStatus, now | vchan::kEnabled);
            const uint32_t r = routine(ctx, kFlushChannel, 0x640b0u, {c, n, 1});
            wr32(ctx, rec + vchan::kStatus, rd32(ctx, rec + vchan::kStatus) & ~vchan::kEnabled);
            return r;
        }
        if (!(old & vchan::kEnabled) && (now & vchan::kEnabled)) {
            const uint32_t r = routine(ctx, kStartChannel, 0x640f8u, {c, n});
            wr32(ctx, c + vctx::kCurrentChannel, n);
            return r;
        }
        return 0;
    });
    return 0;
}

// DoMPEGVideoGetChan(context, message): channel 0's status word.
uint64_t FN_DoMPEGVideoGetChan__64144(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    ctx->r[3] = rd32(ctx, m + msg::kArg1) == 0 ? status0(ctx, c) : kErrChannel;
    return 0;
}

// DoMPEGVideoCtlOpFlushClient(context, flag): the client's frames
// forgotten (the port too with the flag); refused while the channel runs.
uint64_t FN_DoMPEGVideoCtlOpFlushClient__6416c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flag = ctx->r[4] & 0xff;
    if (status0(ctx, c) & vchan::kStarted) {
        ctx->r[3] = kErrClientBusy;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kDeleteReadQueues, 0x64198u, {c});
        for (uint32_t w : {vctx::kWidth, vctx::kHeight, vctx::kDepth, vctx::kFrameCount}) wr32(ctx, c + w, 0);
        wr8(ctx, c + vctx::kFrameKind, 0);
        kernel(ctx, kMemSet, 0x641d4u, {c + vctx::kBufferSlots, 0, vctx::kMaxFrames * fslot::kSize});
        kernel(ctx, kMemSet, 0x641e8u, {c + vctx::kBitmapSlots, 0, vctx::kMaxFrames * bslot::kSize});
        if (flag) wr32(ctx, c + vctx::kClientPort, 0);
        return 0u;
    });
    return 0;
}

// DoMPEGVideoCtlOpSetClientPort(context, block): the port frames go to.
uint64_t FN_DoMPEGVideoCtlOpSetClientPort__64228(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + vctx::kClientPort, rd32(ctx, ctx->r[4]));
    ctx->r[3] = 0;
    return 0;
}

// DoMPEGVideoCtlOpSetFrameBuffers(context, block): up to four plain
// buffers of 320 x 240 pictures at the block's depth.
uint64_t FN_DoMPEGVideoCtlOpSetFrameBuffers__64238(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t r = routine(ctx, kFlushClient, 0x64258u, {c, 0});
        if (negative(r)) return r;
        if (block == 0 || rd32(ctx, block + kOpCount) == 0) return 0;
        const uint32_t depth = rd32(ctx, block + kOpDepth);
        if (depth != 16 && depth != 24) return kErrDepth;
        wr32(ctx, c + vctx::kWidth, kPlainWidth);
        wr32(ctx, c + vctx::kHeight, kPlainHeight);
        wr32(ctx, c + vctx::kDepth, depth);
        const uint32_t n = capped_count(ctx, block);
        wr32(ctx, c + vctx::kFrameCount, n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t slot = c + vctx::kBufferSlots + fslot::kSize * i;
            wr32(ctx, slot + fslot::kMemory, rd32(ctx, block + kOpBuffers + 4 * i));
            wr32(ctx, slot + fslot::kMemorySize, rd32(ctx, block + kOpSize));
        }
        return size_and_queues(ctx, c, 0x64330u);
    });
    return 0;
}

// DoMPEGVideoCtlOpSetFrameBitmaps(context, block): up to four bitmaps; the
// first decides the picture's size and depth.
uint64_t FN_DoMPEGVideoCtlOpSetFrameBitmaps__64384(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = routine(ctx, kFlushClient, 0x643a4u, {c, 0});
        if (negative(r)) return r;
        if (block == 0 || rd32(ctx, block + kOpCount) == 0) return 0;
        const uint32_t n = capped_count(ctx, block);
        wr32(ctx, c + vctx::kFrameCount, n);
        const uint32_t records = rd32(ctx, block + kOpBitmaps);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t src = records + bslot::kSize * i, dst = c + vctx::kBitmapSlots + bslot::kSize * i;
            wr32(ctx, dst + bslot::kClientWord, rd32(ctx, src + bslot::kClientWord));
            wr32(ctx, dst + bslot::kBitmap, rd32(ctx, src + bslot::kBitmap));
            const uint32_t bitmap = kernel(ctx, kLookupItem, 0x64418u, {rd32(ctx, dst + bslot::kBitmap)});
            if (bitmap == 0) {
                routine(ctx, kFlushClient, 0x6442cu, {c, 0});
                return kErrBadItem;
            }
            if (i == 0) {
                wr8(ctx, c + vctx::kFrameKind, 1);
                wr32(ctx, c + vctx::kWidth, rd32(ctx, bitmap + gs::bitmap::kWidth));
                wr32(ctx, c + vctx::kHeight, rd32(ctx, bitmap + gs::bitmap::kHeight));
                wr32(ctx, c + vctx::kDepth, rd32(ctx, bitmap + gs::bitmap::kType) == gs::bitmap::kType32 ? 24 : 16);
            }
        }
        r = size_and_queues(ctx, c, 0x644a8u);
        return negative(r) ? r : 0;
    });
    return 0;
}

// DoMPEGVideoControl(context, message): one of the four client operations;
// any other is answered 0.
uint64_t FN_DoMPEGVideoControl__644fc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t op = rd32(ctx, m + msg::kArg1), block = rd32(ctx, m + msg::kArg2);
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        switch (op) {
        case 0: return routine(ctx, kFlushClient, 0x6452cu, {c, 1});
        case 1: return routine(ctx, kSetClientPort, 0x6453cu, {c, block});
        case 2: return routine(ctx, kSetFrameBuffers, 0x6454cu, {c, block});
        case 3: return routine(ctx, kSetFrameBitmaps, 0x6455cu, {c, block});
        default: return 0;
        }
    });
    return 0;
}

// mpvsStartChannels(context, flush): channel 0 started (flushed first with
// the flag) and reads primed.
uint64_t FN_mpvsStartChannels__6457c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flush = ctx->r[4] & 0xff;
    in_frame(ctx, 16, [&](uint32_t) {
        if (flush) routine(ctx, kFlushChannel, 0x645a4u, {c, 0, 0});
        routine(ctx, kStartChannel, 0x645b4u, {c, 0});
        return routine(ctx, kPrimeReadQueue, 0x645c4u, {c});
    });
    return 0;
}

// DoMPEGVideoOpening: nothing to do.
uint64_t FN_DoMPEGVideoOpening__645f4(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}

// DoMPEGVideoClosing / DoMPEGVideoAbort(context, message): channel 0
// closed; the request itself is answered by the thread at its end.
uint64_t FN_DoMPEGVideoClosing__645fc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kCloseChannel, 0x64618u, {c, 0});
        return 0u;
    });
    return 0;
}

uint64_t FN_DoMPEGVideoAbort__64648(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kCloseChannel, 0x64660u, {c, 0});
        return 0u;
    });
    return 0;
}

// DoMPEGVideoStart(context, message): started, then any completed reads
// forwarded.
uint64_t FN_DoMPEGVideoStart__64668(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kStartChannels, 0x64688u, {c, rd32(ctx, m + msg::kArg1) & 1});
        return routine(ctx, kProcessReadCompletions, 0x64694u, {c});
    });
    return 0;
}

// DoMPEGVideoStop(context, message): stopped, or flushed with bit 0.
uint64_t FN_DoMPEGVideoStop__646bc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        if (rd32(ctx, m + msg::kArg1) & 1)
            routine(ctx, kFlushChannel, 0x646e8u, {c, 0, 1});
        else
            routine(ctx, kStopChannel, 0x64700u, {c, 0});
        return 0u;
    });
    return 0;
}

// DoMPEGVideoSync(context, message): a flushed start.
uint64_t FN_DoMPEGVideoSync__6474c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kStartChannels, 0x6475cu, {c, 1}); });
    return 0;
}

// DoMPEGVideoEOF(context, message): in line behind the channel's data.
uint64_t FN_DoMPEGVideoEOF__64770(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        return routine(ctx, kEnqueueChannelBranch, 0x6478cu, {c, rd32(ctx, c + vctx::kCurrentChannel), m});
    });
    return 0;
}

// DoMPEGVideoBranch(context, message): in line like an end of stream, or
// with bit 0 a flush answered at once and new reads.
uint64_t FN_DoMPEGVideoBranch__647a8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t n = rd32(ctx, c + vctx::kCurrentChannel);
        if (!(rd32(ctx, m + msg::kArg1) & 1)) {
            const uint32_t r = routine(ctx, kEnqueueChannelBranch, 0x647d4u, {c, n, m});
            return negative(r) ? r : 0;
        }
        uint32_t r = routine(ctx, kFlushChannel, 0x647ecu, {c, n, 0});
        if (negative(r)) return r;
        r = reply_msg(ctx, m, r, 0x64800u);
        if (negative(r)) return r;
        r = routine(ctx, kPrimeReadQueue, 0x64814u, {c});
        return negative(r) ? r : 0;
    });
    return 0;
}

// ProcessMPEGVideoRequests(context, end word): the messages waiting on the
// port (the kernel hands out eight in a row); closing and abort requests
// are kept in the end word for the thread's end.
uint64_t FN_ProcessMPEGVideoRequests__64850(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], end_word = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t status = 0;
        uint32_t site = 0x64878u;
        for (;;) {
            const uint32_t item = kernel(ctx, kGetMsg, site, {rd32(ctx, c + vctx::kPort)});
            site = 0x649e8u;
            if (static_cast<int32_t>(item) <= 0) break;
            const uint32_t m = rd32(ctx, kernel(ctx, kLookupItem, 0x64890u, {item}) + kmsg::kData);
            const uint32_t code = rd32(ctx, m + msg::kCode);
            if (code > kOpBranch) {
                reply_msg(ctx, m, 0, 0x649d0u);
                continue;
            }
            status = routine(ctx, kHandlers[code], 0x648c0u + 4 * code, {c, m});
            if (code == kOpClosing || code == kOpAbort)
                hold_end_message(ctx, end_word, m);
            else if (code >= kOpGetChannel && code <= kOpOpening)
                reply_msg(ctx, m, status, 0x649b0u);
        }
        return status;
    });
    return 0;
}

// InitializeMPEGVideoThread(start block): the context built (or not), the
// status and port reported and the creator woken; the context or 0.
uint64_t FN_InitializeMPEGVideoThread__64a18(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t c = routine(ctx, kDSAllocMem, 0x64a3cu, {vctx::kSize, kZeroFill});
        uint32_t status = kErrNoMemory;
        if (c != 0) {
            status = [&]() -> uint32_t {
                wr32(ctx, c + vctx::kStream, rd32(ctx, block + start::kStream));
                uint32_t r = routine(ctx, game::streaming::kNewMsgPort, 0x64a64u, {c + vctx::kPortSignal});
                wr32(ctx, c + vctx::kPort, r);
                if (negative(r)) return r;
                wr32(ctx, block + start::kPort, r);
                r = routine(ctx, game::streaming::kNewMsgPort, 0x64a84u, {c + vctx::kFrameSignal});
                wr32(ctx, c + vctx::kFramePort, r);
                if (negative(r)) return r;
                r = routine(ctx, game::libs::kOpenAudioFolio, 0x64a98u, {});
                if (negative(r)) return r;
                r = routine(ctx, kFMVOpenVideo, 0x64ab4u, {c + vctx::kDevice, 24, 320, 240});
                if (negative(r)) return r;
                const uint32_t w = kernel(ctx, kAllocSignal, 0x64ac4u, {0});
                wr32(ctx, c + vctx::kWriteSignal, w);
                if (w == 0) return kErrNoSignal;
                const uint32_t rs = kernel(ctx, kAllocSignal, 0x64ad8u, {0});
                wr32(ctx, c + vctx::kReadSignal, rs);
                if (rs == 0) return kErrNoSignal;
                r = routine(ctx, kCreateWriteQueues, 0x64af0u, {c});
                if (negative(r)) return r;
                r = routine(ctx, kCreateReadQueues, 0x64afcu, {c});
                return negative(r) ? r : 0;
            }();
            if (status != 0) {
                routine(ctx, kDeleteReadQueues, 0x64b18u, {c});
                routine(ctx, kDeleteWriteQueues, 0x64b20u, {c});
                routine(ctx, kFMVCloseDevice, 0x64b2cu, {c + vctx::kDevice});
                routine(ctx, kDSFreeMem, 0x64b38u, {c, vctx::kSize});
                c = 0;
            }
        }
        wr32(ctx, block + start::kStatus, status);
        kernel(ctx, kSendSignal, 0x64b64u, {rd32(ctx, block + start::kTask), rd32(ctx, block + start::kSignal)});
        return c;
    });
    return 0;
}

// MPEGVideoSubscriberThread(-, start block): the subscriber's life.
uint64_t FN_MPEGVideoSubscriberThread__64b88(PPCContext* ctx) {
    const uint32_t block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t f) -> uint32_t {
        const uint32_t end_word = f + 8;
        wr32(ctx, end_word, 0);
        const uint32_t c = routine(ctx, kInitializeThread, 0x64bacu, {block});
        if (c == 0) return 0;
        const uint32_t write_sig = rd32(ctx, c + vctx::kWriteSignal), read_sig = rd32(ctx, c + vctx::kReadSignal),
                       frame_sig = rd32(ctx, c + vctx::kFrameSignal), port_sig = rd32(ctx, c + vctx::kPortSignal);
        const uint32_t mask = port_sig | write_sig | read_sig | frame_sig;
        while (rd32(ctx, end_word) == 0) {
            const uint32_t got = kernel(ctx, kWaitSignal, 0x64be0u, {mask});
            if (got & write_sig) routine(ctx, kProcessWriteCompletions, 0x64bf8u, {c});
            if (got & read_sig) routine(ctx, kProcessReadCompletions, 0x64c0cu, {c});
            if (got & frame_sig) routine(ctx, kProcessFrameCompletions, 0x64c20u, {c});
            if (got & port_sig) routine(ctx, kProcessRequests, 0x64c38u, {c, end_word});
        }
        routine(ctx, kOutputDebugStats, 0x64c4cu, {c});
        routine(ctx, kDeleteReadQueues, 0x64c54u, {c});
        routine(ctx, kDeleteWriteQueues, 0x64c5cu, {c});
        routine(ctx, kFMVCloseDevice, 0x64c68u, {c + vctx::kDevice});
        routine(ctx, kDSFreeMem, 0x64c74u, {c, vctx::kSize});
        for (uint32_t m = rd32(ctx, end_word); m != 0;) {
            const uint32_t next = rd32(ctx, m + msg::kLink);
            reply_msg(ctx, m, 0, 0x64c84u);
            m = next;
        }
        return 0;
    });
    return 0;
}

// NewMPEGVideoSubscriber(stream, relative priority, message item, word):
// the thread started, its start awaited and its port subscribed for
// 'MPVD'; the port, or a negative error.
uint64_t FN_NewMPEGVideoSubscriber__64cb0(PPCContext* ctx) {
    const uint32_t ds = ctx->r[3], rel = ctx->r[4], item = ctx->r[5], user = ctx->r[6];
    in_frame(ctx, 64, [&](uint32_t f) -> uint32_t {
        const uint32_t block = f + 16;
        const uint32_t task = kernel(ctx, kFindItem, 0x64cd8u, {ktask::kItemType, 0});
        wr32(ctx, block + start::kTask, task);
        const uint32_t signal = kernel(ctx, kAllocSignal, 0x64ce8u, {0});
        wr32(ctx, block + start::kSignal, signal);
        if (signal == 0) return kErrNoSignal;
        wr32(ctx, block + start::kStream, ds);
        wr32(ctx, block + start::kUser, user);
        wr32(ctx, block + start::kStatus, kErrNotSetUp);
        wr32(ctx, block + start::kPort, 0xFFFFFFFFu);
        const uint32_t priority = rd8(ctx, kernel(ctx, kLookupItem, 0x64d10u, {task}) + 10) + rel;
        const uint32_t thread =
            routine(ctx, game::streaming::kNewThread, 0x64d3cu, {kSubscriberThread, kStackSize, priority, kThreadName, 0, block});
        if (negative(thread)) {
            kernel(ctx, kFreeSignal, 0x64d4cu, {signal});
            return thread;
        }
        const uint32_t woke = kernel(ctx, kWaitSignal, 0x64d64u, {signal});
        kernel(ctx, kFreeSignal, 0x64d78u, {signal});
        if (woke != signal) return kErrHandshake;
        const uint32_t status = rd32(ctx, block + start::kStatus);
        if (negative(status)) return status;
        const uint32_t port = rd32(ctx, block + start::kPort);
        const uint32_t r = routine(ctx, game::streaming::kDSSubscribe, 0x64da4u, {item, 0, ds, kTypeMpvd, port});
        if (negative(r)) {
            end_subscriber_thread(ctx, port, 0x64db0u);
            return r;
        }
        return port;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_DoMPEGVideoData__63f24),
    GAME_ROW(FN_DoMPEGVideoSetChan__6401c),
    GAME_ROW(FN_DoMPEGVideoGetChan__64144),
    GAME_ROW(FN_DoMPEGVideoCtlOpFlushClient__6416c),
    GAME_ROW(FN_DoMPEGVideoCtlOpSetClientPort__64228),
    GAME_ROW(FN_DoMPEGVideoCtlOpSetFrameBuffers__64238),
    GAME_ROW(FN_DoMPEGVideoCtlOpSetFrameBitmaps__64384),
    GAME_ROW(FN_DoMPEGVideoControl__644fc),
    GAME_ROW(FN_mpvsStartChannels__6457c),
    GAME_ROW(FN_DoMPEGVideoOpening__645f4),
    GAME_ROW(FN_DoMPEGVideoClosing__645fc),
    GAME_ROW(FN_DoMPEGVideoAbort__64648),
    GAME_ROW(FN_DoMPEGVideoStart__64668),
    GAME_ROW(FN_DoMPEGVideoStop__646bc),
    GAME_ROW(FN_DoMPEGVideoSync__6474c),
    GAME_ROW(FN_DoMPEGVideoEOF__64770),
    GAME_ROW(FN_DoMPEGVideoBranch__647a8),
    GAME_ROW(FN_ProcessMPEGVideoRequests__64850),
    GAME_ROW(FN_InitializeMPEGVideoThread__64a18),
    GAME_ROW(FN_MPEGVideoSubscriberThread__64b88),
    GAME_ROW(FN_NewMPEGVideoSubscriber__64cb0),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
