// The mpvs layer between the MPEG-video subscriber's requests and the
// device: channel 0 with its queue of data messages, 32 write buffers
// through which queued chunks become device writes, up to four read
// buffers through which decoded pictures land in the client's frames, and
// the start, stop, flush, abort and completion steps that move messages and
// buffers between their lists. A data message is answered only when the
// device has finished with its chunk, so the stream's buffer is held exactly
// as long as the device reads it; every message is answered once on every
// path (refused write, completion, abort, flush).
#include "game/movie/movie.h"
#include "game/movie/mpeg_video.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/libs/libs.h"

namespace tessel::game::movie {
namespace {

using namespace streamed;

using libs::kCheckIO, libs::kLookupItem, libs::kPrepList, libs::kRemNode, libs::kAddTail, libs::kRemTail,
      libs::kAddHead, libs::kRemHead, libs::kWaitIO, libs::kAbortIO, libs::kGetThisMsg, libs::kDeleteItem;
constexpr uint32_t kBufferMemory = libs::kZeroFill | libs::kSizeTracked;
using libs::kTrackedSize;

uint32_t channel_record(uint32_t c, uint32_t n) { return c + vctx::kChannels + vchan::kSize * n; }
uint32_t status(PPCContext* ctx, uint32_t rec) { return rd32(ctx, rec + vchan::kStatus); }
void set_status(PPCContext* ctx, uint32_t rec, uint32_t v) { wr32(ctx, rec + vchan::kStatus, v); }

void add_tail(PPCContext* ctx, uint32_t list, uint32_t node, uint32_t site) { kernel(ctx, kAddTail, site, {list, node}); }
uint32_t rem_head(PPCContext* ctx, uint32_t list, uint32_t site) { return kernel(ctx, kRemHead, site, {list}); }
uint32_t rem_tail(PPCContext* ctx, uint32_t list, uint32_t site) { return kernel(ctx, kRemTail, site, {list}); }

// AbortIO then WaitIO: the only way a request leaves the device early.
void abort_and_wait(PPCContext* ctx, uint32_t io, uint32_t site) {
    kernel(ctx, kAbortIO, site, {io});
    kernel(ctx, kWaitIO, site + 8, {io});
}

// The bytes a frame chunk carries: 'FRM]' from +20, the others after their
// PTS word from +24.
uint32_t frame_data_offset(PPCContext* ctx, uint32_t chunk_addr) {
    return rd32(ctx, chunk_addr + chunk::kSubtype) == kSubFrmClose ? chunk::kData : chunk::kData + 4;
}

// Queues message m on channel n, or answers it at once with 0 when the
// channel is not enabled or the message cannot be written (a channel that
// does not exist, a frame chunk too short for its own header: either would
// hold the stream's buffer for good, and an error answer would abort the
// stream). Then primes the writes.
uint32_t enqueue(PPCContext* ctx, uint32_t c, uint32_t n, uint32_t m, bool data, uint32_t site) {
    uint32_t result = 0;
    bool writable = n == 0;
    if (writable && data) {
        const uint32_t ch = rd32(ctx, m + msg::kChunk);
        writable = rd32(ctx, ch + chunk::kSize) >= frame_data_offset(ctx, ch);
    }
    const uint32_t rec = channel_record(c, 0);
    if (writable && (status(ctx, rec) & vchan::kEnabled))
        routine(ctx, kAddDataMsgToTail, site, {rec + vchan::kQueue, m});
    else
        result = reply_msg(ctx, m, 0, site + 8);
    routine(ctx, kPrimeWriteQueue, site + 16, {c, current_channel(ctx, c)});
    return result;
}

}  // namespace
}  // namespace tessel::game::movie

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;
using namespace tessel::game::streamed;

extern "C" {

// mpvsInitChannel(context, 'VHDR' chunk): channel 0 initialised and
// enabled with the chunk's frame period; a second header changes nothing.
uint64_t FN_mpvsInitChannel__65970(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], h = ctx->r[4];
    if (rd32(ctx, h + chunk::kChannel) != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_record(c, 0);
    if (status(ctx, rec) & vchan::kInitialised) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t period = rd32(ctx, h + 28);
        wr32(ctx, rec + vchan::kPeriod, period);
        wr32(ctx, rec + vchan::kPeriodTicks, routine(ctx, kTimestampToAudioTicks, 0x659e0u, {period}));
        set_status(ctx, rec, status(ctx, rec) | vchan::kInitialised | vchan::kEnabled);
        return 0u;
    });
    return 0;
}

// mpvsStartChannel(context, channel): started; queued data goes out.
uint64_t FN_mpvsStartChannel__65a10(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_record(c, 0);
    in_frame(ctx, 16, [&](uint32_t) {
        set_status(ctx, rec, status(ctx, rec) | vchan::kStarted);
        if (status(ctx, rec) & vchan::kEnabled) routine(ctx, kPrimeWriteQueue, 0x65a50u, {c, rec});
        return 0u;
    });
    return 0;
}

// mpvsStopChannel(context, channel): no new writes; nothing in flight is
// touched.
uint64_t FN_mpvsStopChannel__65a74(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_record(c, 0);
    set_status(ctx, rec, status(ctx, rec) & ~vchan::kStarted);
    ctx->r[3] = 0;
    return 0;
}

// mpvsFlushChannel(context, channel, stop): every queued message answered
// with 0, reads and writes aborted, the decoder told to drop its state.
uint64_t FN_mpvsFlushChannel__65aa8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], stop = ctx->r[5] & 0xff;
    if (n != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_record(c, 0);
    if (!(status(ctx, rec) & vchan::kEnabled)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (stop) routine(ctx, kStopChannel, 0x65ae4u, {c, n});
        uint32_t r = 0;
        while (const uint32_t m = routine(ctx, kGetNextDataMsg, 0x65af0u, {rec + vchan::kQueue})) {
            r = reply_msg(ctx, m, 0, 0x65b04u);
            if (negative(r)) return r;
        }
        routine(ctx, kAbortReadQueue, 0x65b30u, {c});
        routine(ctx, kAbortWriteQueue, 0x65b38u, {c});
        routine(ctx, kFlushDecoder, 0x65b44u, {c, 0});
        return r;
    });
    return 0;
}

// mpvsCloseChannel(context, channel): an enabled channel flushed, stopped
// and cleared.
uint64_t FN_mpvsCloseChannel__65b78(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n != 0) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_record(c, 0);
    const uint32_t s = status(ctx, rec);
    if (!(s & vchan::kInitialised) || !(s & vchan::kEnabled)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t r = routine(ctx, kFlushChannel, 0x65bc0u, {c, n, 1});
        set_status(ctx, rec, 0);
        return r;
    });
    return 0;
}

// mpvsEnqueueChannelData(context, message): the data message in line for
// the device.
uint64_t FN_mpvsEnqueueChannelData__65bec(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        return enqueue(ctx, c, rd32(ctx, rd32(ctx, m + msg::kChunk) + chunk::kChannel), m, true, 0x65c30u);
    });
    return 0;
}

// mpvsEnqueueChannelBranch(context, channel, message): an end of stream or
// branch in line behind the channel's data.
uint64_t FN_mpvsEnqueueChannelBranch__65c8c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], m = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) { return enqueue(ctx, c, n, m, false, 0x65cc8u); });
    return 0;
}

// mpvsOutputDebugStats(context): nothing in this build.
uint64_t FN_mpvsOutputDebugStats__65d2c(PPCContext*) { return 0; }

// DeleteMPEGVideoReadBuffer(buffer or 0).
uint64_t FN_DeleteMPEGVideoReadBuffer__65d6c(PPCContext* ctx) {
    const uint32_t b = ctx->r[3];
    if (b == 0) return 0;
    in_frame(ctx, 16, [&](uint32_t) {
        kernel(ctx, kGetThisMsg, 0x65d84u, {rd32(ctx, b + rbuf::kFrameMsg)});
        abort_and_wait(ctx, rd32(ctx, b + rbuf::kIo), 0x65d8cu);
        kernel(ctx, kDeleteItem, 0x65d9cu, {rd32(ctx, b + rbuf::kIo)});
        kernel(ctx, kDeleteItem, 0x65da4u, {rd32(ctx, b + rbuf::kFrameMsg)});
        routine(ctx, kDSFreeMem, 0x65db0u, {b, kTrackedSize});
        return 0u;
    });
    return 0;
}

// CreateMPEGVideoReadBuffer(context, slot): a read buffer over frame slot
// i with its IO request and frame message, or 0.
uint64_t FN_CreateMPEGVideoReadBuffer__65dd4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], i = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t b = routine(ctx, kDSAllocMem, 0x65df4u, {rbuf::kSize, kBufferMemory});
        if (b == 0) return 0;
        const uint32_t io = routine(ctx, kFMVCreateIOReq, 0x65e10u, {c + vctx::kDevice, rd32(ctx, c + vctx::kReadSignal)});
        wr32(ctx, b + rbuf::kIo, io);
        if (negative(io)) {
            routine(ctx, kDeleteReadBuffer, 0x65e24u, {b});
            return 0;
        }
        const uint32_t m = routine(ctx, kCreateForwardMsg, 0x65e34u, {b, rd32(ctx, c + vctx::kFramePort)});
        wr32(ctx, b + rbuf::kFrameMsg, m);
        if (negative(m)) {
            routine(ctx, kDeleteReadBuffer, 0x65e48u, {b});
            return 0;
        }
        wr32(ctx, b + rbuf::kIoRecord, kernel(ctx, kLookupItem, 0x65e54u, {io}));
        wr32(ctx, b + rbuf::kSlot, i);
        if (rd8(ctx, c + vctx::kFrameKind) != 0) {
            const uint32_t slot = c + vctx::kBitmapSlots + bslot::kSize * i;
            wr32(ctx, b + rbuf::kBitmapSlot, slot);
            const uint32_t bitmap = kernel(ctx, kLookupItem, 0x65e88u, {rd32(ctx, slot + bslot::kBitmap)});
            wr32(ctx, b + rbuf::kMemory, rd32(ctx, bitmap + gs::bitmap::kBuffer));
            wr32(ctx, b + rbuf::kMemorySize, rd32(ctx, bitmap + 60));
        } else {
            const uint32_t slot = c + vctx::kBufferSlots + fslot::kSize * i;
            wr32(ctx, b + rbuf::kBufferSlot, slot);
            wr32(ctx, b + rbuf::kMemory, rd32(ctx, slot + fslot::kMemory));
            wr32(ctx, b + rbuf::kMemorySize, rd32(ctx, slot + fslot::kMemorySize));
        }
        return b;
    });
    return 0;
}

// DeleteMPEGVideoWriteBuffer(buffer or 0): its request aborted and
// deleted; a message it carries is not answered here.
uint64_t FN_DeleteMPEGVideoWriteBuffer__65ee8(PPCContext* ctx) {
    const uint32_t b = ctx->r[3];
    if (b == 0) return 0;
    in_frame(ctx, 16, [&](uint32_t) {
        abort_and_wait(ctx, rd32(ctx, b + wbuf::kIo), 0x65f00u);
        kernel(ctx, kDeleteItem, 0x65f10u, {rd32(ctx, b + wbuf::kIo)});
        routine(ctx, kDSFreeMem, 0x65f1cu, {b, kTrackedSize});
        return 0u;
    });
    return 0;
}

// CreateMPEGVideoWriteBuffer(context): a write buffer with its IO request,
// or 0.
uint64_t FN_CreateMPEGVideoWriteBuffer__65f40(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t b = routine(ctx, kDSAllocMem, 0x65f5cu, {wbuf::kSize, kBufferMemory});
        if (b == 0) return 0;
        const uint32_t io =
            routine(ctx, kFMVCreateIOReq, 0x65f78u, {c + vctx::kDevice, rd32(ctx, c + vctx::kWriteSignal)});
        wr32(ctx, b + wbuf::kIo, io);
        if (negative(io)) {
            routine(ctx, kDeleteWriteBuffer, 0x65f8cu, {b});
            return 0;
        }
        wr32(ctx, b + wbuf::kIoRecord, kernel(ctx, kLookupItem, 0x65f9cu, {io}));
        return b;
    });
    return 0;
}

// AcquireMPEGVideoReadBuffer / AcquireMPEGVideoWriteBuffer(context): the
// first free buffer, or 0.
uint64_t FN_AcquireMPEGVideoReadBuffer__65fc8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, 16);
    rem_head(ctx, c + vctx::kFreeReads, 0x65fd8u);
    frame_leave(ctx, 16);
    return 0;
}

uint64_t FN_AcquireMPEGVideoWriteBuffer__65fec(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, 16);
    rem_head(ctx, c + vctx::kFreeWrites, 0x65ffcu);
    frame_leave(ctx, 16);
    return 0;
}

// WriteMPEGVideoData(context, message or 0, buffer): the message's chunk
// (or a marker write for none, an end of stream or a branch) sent to the
// device with the options kept in the buffer.
uint64_t FN_WriteMPEGVideoData__66168(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4], b = ctx->r[5];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        wr32(ctx, b + wbuf::kMessage, m);
        uint32_t data = 0, length = 0, flags, pts = kNoPts, tag = 0;
        const uint32_t code = m == 0 ? kOpBranch : rd32(ctx, m + msg::kCode);
        if (code == kOpBranch) {
            flags = kWriteDiscontinuity;
        } else if (code == kOpEof) {
            flags = kWriteEos;
        } else {
            const uint32_t ch = rd32(ctx, m + msg::kChunk);
            const uint32_t offset = frame_data_offset(ctx, ch);
            data = ch + offset;
            length = rd32(ctx, ch + chunk::kSize) - offset;
            if (offset == chunk::kData) {
                flags = 0;
            } else {
                flags = kWritePts;
                pts = rd32(ctx, ch + chunk::kData);
                tag = rd32(ctx, m + msg::kBranch);
            }
        }
        const uint32_t r = routine(ctx, kFMVWriteBuffer, 0x66210u,
                                   {c + vctx::kDevice, data, length, rd32(ctx, b + wbuf::kIo), b + wbuf::kOptions,
                                    flags, pts, tag});
        if (!negative(r)) {
            add_tail(ctx, c + vctx::kBusyWrites, b, 0x66228u);
        } else {
            add_tail(ctx, c + vctx::kFreeWrites, b, 0x6623cu);
            if (m != 0) reply_msg(ctx, m, r, 0x6624cu);
        }
        return r;
    });
    return 0;
}

// mpvsDeleteReadQueues(context): every read buffer, the client's too.
uint64_t FN_mpvsDeleteReadQueues__66270(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        for (uint32_t list : {vctx::kClientReads, vctx::kBusyReads, vctx::kFreeReads})
            while (const uint32_t b = rem_tail(ctx, c + list, 0x6628cu))
                routine(ctx, kDeleteReadBuffer, 0x66298u, {b});
        return 0u;
    });
    return 0;
}

// mpvsCreateReadQueues(context): one read buffer per frame slot, all
// free; 0 or 0xE146F006 with none left.
uint64_t FN_mpvsCreateReadQueues__66304(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        for (uint32_t list : {vctx::kClientReads, vctx::kBusyReads, vctx::kFreeReads})
            kernel(ctx, kPrepList, 0x66320u, {c + list});
        const uint32_t count = rd32(ctx, c + vctx::kFrameCount);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t b = routine(ctx, kCreateReadBuffer, 0x66354u, {c, i});
            if (b == 0) {
                routine(ctx, kDeleteReadQueues, 0x66368u, {c});
                return kErrNoMemory;
            }
            add_tail(ctx, c + vctx::kFreeReads, b, 0x66378u);
        }
        return 0;
    });
    return 0;
}

// mpvsDeleteWriteQueues(context): every write buffer.
uint64_t FN_mpvsDeleteWriteQueues__663a4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        for (uint32_t list : {vctx::kBusyWrites, vctx::kFreeWrites})
            while (const uint32_t b = rem_tail(ctx, c + list, 0x663c0u))
                routine(ctx, kDeleteWriteBuffer, 0x663ccu, {b});
        return 0u;
    });
    return 0;
}

// mpvsCreateWriteQueues(context): 32 free write buffers; 0 or 0xE146F006
// with none left.
uint64_t FN_mpvsCreateWriteQueues__66414(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        kernel(ctx, kPrepList, 0x6642cu, {c + vctx::kBusyWrites});
        kernel(ctx, kPrepList, 0x66434u, {c + vctx::kFreeWrites});
        for (uint32_t i = 0; i < kWriteBuffers; ++i) {
            const uint32_t b = routine(ctx, kCreateWriteBuffer, 0x66448u, {c});
            if (b == 0) {
                routine(ctx, kDeleteWriteQueues, 0x66458u, {c});
                return kErrNoMemory;
            }
            add_tail(ctx, c + vctx::kFreeWrites, b, 0x66468u);
        }
        return 0;
    });
    return 0;
}

// mpvsFlushDecoder(context, message or 0): a marker write; with no
// message it is a discontinuity that is waited for.
uint64_t FN_mpvsFlushDecoder__66494(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], w = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t b = routine(ctx, kAcquireWriteBuffer, 0x664b0u, {c});
        if (b == 0) return kErrNoRecord;
        const uint32_t r = routine(ctx, kWriteMPEGVideoData, 0x664c8u, {c, w, b});
        if (negative(r) || w != 0) return r;
        const uint32_t waited = kernel(ctx, kWaitIO, 0x664e4u, {rd32(ctx, b + wbuf::kIo)});
        kernel(ctx, kRemNode, 0x664ecu, {b});
        add_tail(ctx, c + vctx::kFreeWrites, b, 0x664f8u);
        return waited;
    });
    return 0;
}

// mpvsPrimeReadQueue(context): a picture read on every free read buffer
// while the channel runs.
uint64_t FN_mpvsPrimeReadQueue__66538(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    if (!(status(ctx, current_channel(ctx, c)) & vchan::kStarted)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        while (const uint32_t b = routine(ctx, kAcquireReadBuffer, 0x66570u, {c})) {
            const uint32_t r = routine(ctx, kFMVReadVideoBuffer, 0x66588u,
                                       {rd32(ctx, b + rbuf::kMemory), rd32(ctx, b + rbuf::kMemorySize),
                                        rd32(ctx, b + rbuf::kIo)});
            if (negative(r)) {
                add_tail(ctx, c + vctx::kFreeReads, b, 0x6659cu);
                return r;
            }
            add_tail(ctx, c + vctx::kBusyReads, b, 0x665b4u);
        }
        return 0;
    });
    return 0;
}

// mpvsPrimeWriteQueue(context, channel record): queued messages written
// while the channel runs and write buffers are free.
uint64_t FN_mpvsPrimeWriteQueue__665f4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], rec = ctx->r[4];
    if (!(status(ctx, rec) & vchan::kStarted)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t r = 0;
        while (rd32(ctx, rec + vchan::kQueue + dmq::kHead) != 0) {
            const uint32_t b = routine(ctx, kAcquireWriteBuffer, 0x66630u, {c});
            if (b == 0) break;
            const uint32_t m = routine(ctx, kGetNextDataMsg, 0x66644u, {rec + vchan::kQueue});
            r = routine(ctx, kWriteMPEGVideoData, 0x66658u, {c, m, b});
            if (negative(r)) return r;
        }
        return r;
    });
    return 0;
}

// mpvsAbortReadQueue(context): reads at the device taken back; frames the
// client holds stay with it.
uint64_t FN_mpvsAbortReadQueue__66694(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        while (const uint32_t b = rem_tail(ctx, c + vctx::kBusyReads, 0x666b0u)) {
            abort_and_wait(ctx, rd32(ctx, b + rbuf::kIo), 0x666c0u);
            add_tail(ctx, c + vctx::kFreeReads, b, 0x666d8u);
        }
        return 0u;
    });
    return 0;
}

// mpvsAbortWriteQueue(context): writes at the device taken back, their
// messages answered with 0.
uint64_t FN_mpvsAbortWriteQueue__66708(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        while (const uint32_t b = rem_tail(ctx, c + vctx::kBusyWrites, 0x66724u)) {
            abort_and_wait(ctx, rd32(ctx, b + wbuf::kIo), 0x66734u);
            if (const uint32_t m = rd32(ctx, b + wbuf::kMessage)) {
                reply_msg(ctx, m, 0, 0x6674cu);
                wr32(ctx, b + wbuf::kMessage, 0);
            }
            add_tail(ctx, c + vctx::kFreeWrites, b, 0x66768u);
        }
        return 0u;
    });
    return 0;
}

// mpvsProcessWriteCompletions(context): completed writes in the order they
// were sent, each message answered with its write's error; then priming.
uint64_t FN_mpvsProcessWriteCompletions__667fc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        while (const uint32_t b = rem_head(ctx, c + vctx::kBusyWrites, 0x66818u)) {
            if (kernel(ctx, kCheckIO, 0x66828u, {rd32(ctx, b + wbuf::kIo)}) == 0) {
                kernel(ctx, kAddHead, 0x6683cu, {c + vctx::kBusyWrites, b});
                break;
            }
            if (const uint32_t m = rd32(ctx, b + wbuf::kMessage))
                reply_msg(ctx, m, rd32(ctx, rd32(ctx, b + wbuf::kIoRecord) + ioreq::kError), 0x66860u);
            wr32(ctx, b + wbuf::kMessage, 0);
            add_tail(ctx, c + vctx::kFreeWrites, b, 0x66878u);
        }
        return routine(ctx, kPrimeWriteQueue, 0x66890u, {c, current_channel(ctx, c)});
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_mpvsInitChannel__65970),           GAME_ROW(FN_mpvsStartChannel__65a10),
    GAME_ROW(FN_mpvsStopChannel__65a74),           GAME_ROW(FN_mpvsFlushChannel__65aa8),
    GAME_ROW(FN_mpvsCloseChannel__65b78),          GAME_ROW(FN_mpvsEnqueueChannelData__65bec),
    GAME_ROW(FN_mpvsEnqueueChannelBranch__65c8c),  GAME_ROW(FN_mpvsOutputDebugStats__65d2c),
    GAME_ROW(FN_DeleteMPEGVideoReadBuffer__65d6c), GAME_ROW(FN_CreateMPEGVideoReadBuffer__65dd4),
    GAME_ROW(FN_DeleteMPEGVideoWriteBuffer__65ee8), GAME_ROW(FN_CreateMPEGVideoWriteBuffer__65f40),
    GAME_ROW(FN_AcquireMPEGVideoReadBuffer__65fc8), GAME_ROW(FN_AcquireMPEGVideoWriteBuffer__65fec),
    GAME_ROW(FN_WriteMPEGVideoData__66168),        GAME_ROW(FN_mpvsDeleteReadQueues__66270),
    GAME_ROW(FN_mpvsCreateReadQueues__66304),      GAME_ROW(FN_mpvsDeleteWriteQueues__663a4),
    GAME_ROW(FN_mpvsCreateWriteQueues__66414),     GAME_ROW(FN_mpvsFlushDecoder__66494),
    GAME_ROW(FN_mpvsPrimeReadQueue__66538),        GAME_ROW(FN_mpvsPrimeWriteQueue__665f4),
    GAME_ROW(FN_mpvsAbortReadQueue__66694),        GAME_ROW(FN_mpvsAbortWriteQueue__66708),
    GAME_ROW(FN_mpvsProcessWriteCompletions__667fc)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
