// The MPEG-audio decoder thread of one MPEG-audio subscriber. Compressed
// records and empty output records arrive on its request port and wait on
// two lists; each output record is filled by one call of the decoder
// folio's MPAudioDecode, whose host decoder pulls compressed records
// through the two callbacks here, on this thread's own context. Control
// messages (flush, close) are handled between decode calls only; one that
// arrives while a call waits for data ends that call.
#include "game/movie/movie.h"
#include "game/streamed_audio/saudio.h"
#include "game/libs/libs.h"

namespace tessel::game::streamed {
namespace {

using libs::kExit, libs::kLookupItem, libs::kPrepList, libs::kAddTail, libs::kAddHead, libs::kRemHead,
      libs::kFreeSignal, libs::kAllocSignal, libs::kGetMsg, libs::kReplyMsg, libs::kFindItem, libs::kSendSignal,
      libs::kWaitSignal;
constexpr uint32_t kMpegFolio = 7;
constexpr uint32_t kMDecode = 0, kMCreate = 1, kMDelete = 2, kMFlush = 3;
using libs::kZeroFill;
constexpr uint32_t kStackSize = 4096;
constexpr uint32_t kThreadName = 0x163f10u;

// MPADecoder: +0 channel and +4 branch of the compressed record taken last,
// +8 host decoder handle, +12 request port, +16 its signal, +20 compressed
// list, +36 output list, +52 the compressed record being consumed, +56 the
// number of compressed records taken (so that a decode call that took none
// can be told apart).
namespace dec {
constexpr uint32_t kChannel = 0, kBranch = 4, kHandle = 8, kPort = 12, kSignal = 16, kCompressed = 20,
                   kOutput = 36, kHeld = 52, kTaken = 56;
constexpr uint32_t kSize = 60;
}  // namespace dec

namespace start {
constexpr uint32_t kTask = 0, kSignal = 4, kStatus = 8, kPort = 12;
}

uint32_t answer(PPCContext* ctx, uint32_t rec, uint32_t result, uint32_t site) {
    return kernel(ctx, kReplyMsg, site, {rd32(ctx, rec + dmsg::kItem), result, rec, dmsg::kSize});
}

uint32_t wait_port(PPCContext* ctx, uint32_t d, uint32_t site) {
    return kernel(ctx, kWaitSignal, site, {rd32(ctx, d + dec::kSignal)});
}

}  // namespace
}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// ExitDecoderThread(context or 0, record or 0): the host decoder deleted,
// the context freed, the record answered; the thread ends.
uint64_t FN_ExitDecoderThread__637b8(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], rec = ctx->r[4];
    frame_enter(ctx, 32);
    if (d != 0) {
        if (const uint32_t h = rd32(ctx, d + dec::kHandle)) os_call(ctx, kMpegFolio, kMDelete, 0x637dcu, {h});
        routine(ctx, movie::kDSFreeMem, 0x637ecu, {d, dec::kSize});
    }
    if (rec != 0) answer(ctx, rec, 0, 0x63808u);
    kernel(ctx, kExit, 0x63818u, {0});
    frame_leave(ctx, 32);
    return 0;
}

// InitializeDecoderThread(start block): the context, the host decoder and
// the request port, or the failure; reported and the creator woken.
uint64_t FN_InitializeDecoderThread__63834(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    in_frame(ctx, 48, [&](uint32_t f) -> uint32_t {
        const uint32_t pair = f + 16;
        uint32_t status = kErrNoMemory;
        uint32_t d = routine(ctx, movie::kDSAllocMem, 0x63854u, {dec::kSize, kZeroFill});
        if (d != 0) {
            kernel(ctx, kPrepList, 0x63868u, {d + dec::kCompressed});
            kernel(ctx, kPrepList, 0x63870u, {d + dec::kOutput});
            wr32(ctx, pair, kCompressedBfrRead);
            wr32(ctx, pair + 4, kGetCompressedBfr);
            status = os_call(ctx, kMpegFolio, kMCreate, 0x63890u, {d + dec::kHandle, pair});
            if (!negative(status)) {
                status = routine(ctx, kNewMsgPort, 0x638a8u, {d + dec::kSignal});
                wr32(ctx, d + dec::kPort, status);
                if (!negative(status)) wr32(ctx, block + start::kPort, status);
            }
            if (negative(status)) {
                if (const uint32_t h = rd32(ctx, d + dec::kHandle)) os_call(ctx, kMpegFolio, kMDelete, 0x638e0u, {h});
                routine(ctx, movie::kDSFreeMem, 0x638ecu, {d, dec::kSize});
                d = 0;
            }
        }
        wr32(ctx, block + start::kStatus, status);
        kernel(ctx, kSendSignal, 0x6390cu, {rd32(ctx, block + start::kTask), rd32(ctx, block + start::kSignal)});
        return d;
    });
    return 0;
}

// FlushCompressedBuffers(context): queued compressed records answered 0,
// the host decoder's input dropped.
uint64_t FN_FlushCompressedBuffers__63938(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        while (const uint32_t rec = kernel(ctx, kRemHead, 0x63954u, {d + dec::kCompressed})) answer(ctx, rec, 0, 0x63970u);
        os_call(ctx, kMpegFolio, kMFlush, 0x639a4u, {rd32(ctx, d + dec::kHandle)});
        return 0u;
    });
    return 0;
}

// FlushDecompressedBuffers(context): queued output records given back
// unfilled.
uint64_t FN_FlushDecompressedBuffers__639c8(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        while (const uint32_t rec = kernel(ctx, kRemHead, 0x639e4u, {d + dec::kOutput}))
            answer(ctx, rec, kErrReadCancelled, 0x63a00u);
        return 0u;
    });
    return 0;
}

// ProcessOneMsg(context, defer, item): data and output records queued;
// with defer a control message is handed back untouched; otherwise flush
// and close are carried out and the message answered.
uint64_t FN_ProcessOneMsg__63a58(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], defer = ctx->r[4] & 0xff, item = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t mrec = kernel(ctx, kLookupItem, 0x63a78u, {item});
        if (mrec == 0) return 0;
        const uint32_t rec = rd32(ctx, mrec + kmsg::kData);
        const uint32_t kind = rd32(ctx, rec + dmsg::kKind);
        if (kind == dmsg::kCompressed || kind == dmsg::kOutput) {
            kernel(ctx, kAddTail, 0x63aa8u, {d + (kind == dmsg::kCompressed ? dec::kCompressed : dec::kOutput), rec});
            return 0;
        }
        if (defer) return item;
        if (kind == dmsg::kClose || kind == dmsg::kFlushBoth) {
            routine(ctx, kFlushCompressedBuffers, 0x63af0u, {d});
            routine(ctx, kFlushDecompressedBuffers, 0x63af8u, {d});
            if (kind == dmsg::kClose) routine(ctx, kExitDecoderThread, 0x63b08u, {d, rec});
        }
        kernel(ctx, kReplyMsg, 0x63b40u, {item, 0, rec, dmsg::kSize});
        return 0;
    });
    return 0;
}

// ProcessNewMsgs(context, defer): every message on the port; a deferred
// control message ends the walk and is returned.
uint64_t FN_ProcessNewMsgs__63b74(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], defer = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        for (;;) {
            const uint32_t item = kernel(ctx, kGetMsg, 0x63b94u, {rd32(ctx, d + dec::kPort)});
            if (static_cast<int32_t>(item) <= 0) return 0;
            const uint32_t r = routine(ctx, kProcessOneMsg, 0x63bb0u, {d, defer, item});
            if (r != 0) return r;
        }
    });
    return 0;
}

// GetCompressedBfr(context, address, length, time, second): the host
// decoder's next compressed record, waited for when none is queued; a
// control message arriving meanwhile is returned instead.
uint64_t FN_GetCompressedBfr__63be8(PPCContext* ctx) {
    const uint32_t d = ctx->r[3], a = ctx->r[4], l = ctx->r[5], t = ctx->r[6], s = ctx->r[7];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        for (;;) {
            const uint32_t r = routine(ctx, kProcessNewMsgs, 0x63c14u, {d, 1});
            if (r != 0) return r;
            if (!list_empty(ctx, d + dec::kCompressed)) break;
            wait_port(ctx, d, 0x63c3cu);
        }
        const uint32_t rec = kernel(ctx, kRemHead, 0x63c4cu, {d + dec::kCompressed});
        wr32(ctx, d + dec::kChannel, rd32(ctx, rec + dmsg::kChannel));
        wr32(ctx, d + dec::kBranch, rd32(ctx, rec + dmsg::kBranch));
        wr32(ctx, d + dec::kHeld, rec);
        wr32(ctx, d + dec::kTaken, rd32(ctx, d + dec::kTaken) + 1);
        wr32(ctx, a, rd32(ctx, rec + dmsg::kData));
        wr32(ctx, l, rd32(ctx, rec + dmsg::kLength));
        wr32(ctx, t, rd32(ctx, rec + dmsg::kTime));
        wr32(ctx, s, rd32(ctx, rec + dmsg::kSecond));
        return 0;
    });
    return 0;
}

// CompressedBfrRead(context, address): the consumed record answered.
uint64_t FN_CompressedBfrRead__63c9c(PPCContext* ctx) {
    const uint32_t d = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (const uint32_t rec = rd32(ctx, d + dec::kHeld)) {
            answer(ctx, rec, 0, 0x63cbcu);
            wr32(ctx, d + dec::kHeld, 0);
        }
        return 0;
    });
    return 0;
}

// MPADecoderThread(-, start block): decodes one frame into each output
// record, for ever; a close message ends the thread.
uint64_t FN_MPADecoderThread__63cf8(PPCContext* ctx) {
    const uint32_t block = ctx->r[4];
    in_frame(ctx, 80, [&](uint32_t) -> uint32_t {
        const uint32_t d = routine(ctx, kInitializeDecoderThread, 0x63d18u, {block});
        if (d == 0) {
            routine(ctx, kExitDecoderThread, 0x63d2cu, {0, 0});
            return 0;
        }
        for (;;) {
            routine(ctx, kProcessNewMsgs, 0x63d38u, {d, 0});
            if (list_empty(ctx, d + dec::kOutput)) {
                wait_port(ctx, d, 0x63df0u);
                continue;
            }
            for (;;) {
                const uint32_t rec = kernel(ctx, kRemHead, 0x63d5cu, {d + dec::kOutput});
                const uint32_t taken = rd32(ctx, d + dec::kTaken);
                const uint32_t r = os_call(ctx, kMpegFolio, kMDecode, 0x63d84u,
                                           {d, rd32(ctx, d + dec::kHandle), rec + dmsg::kTime, rec + dmsg::kSecond,
                                            rd32(ctx, rec + dmsg::kData), rec + dmsg::kHeader});
                if (r == 0) {
                    wr32(ctx, rec + dmsg::kChannel, rd32(ctx, d + dec::kChannel));
                    wr32(ctx, rec + dmsg::kBranch, rd32(ctx, d + dec::kBranch));
                    answer(ctx, rec, 0, 0x63dacu);
                    routine(ctx, kProcessNewMsgs, 0x63dbcu, {d, 0});
                    if (list_empty(ctx, d + dec::kOutput)) break;
                    continue;
                }
                kernel(ctx, kAddHead, 0x63dd0u, {d + dec::kOutput, rec});
                if (!negative(r)) {
                    routine(ctx, kProcessOneMsg, 0x63de4u, {d, 0, r});
                } else if (rd32(ctx, d + dec::kTaken) == taken) {
                    // Nothing was consumed (the decoder cannot open, say):
                    // trying again at once would spin, so wait for news.
                    wait_port(ctx, d, 0x63df0u);
                }
                break;
            }
        }
    });
    return 0;
}

// NewMPADecoder(-, relative priority): the decoder thread started and its
// start awaited; its request port, or a negative error.
uint64_t FN_NewMPADecoder__63e18(PPCContext* ctx) {
    const uint32_t rel = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t f) -> uint32_t {
        const uint32_t block = f + 16;
        const uint32_t task = kernel(ctx, kFindItem, 0x63e38u, {ktask::kItemType, 0});
        wr32(ctx, block + start::kTask, task);
        const uint32_t signal = kernel(ctx, kAllocSignal, 0x63e48u, {0});
        wr32(ctx, block + start::kSignal, signal);
        if (signal == 0) return kErrNoSignal;
        wr32(ctx, block + start::kStatus, kErrNotSetUp);
        wr32(ctx, block + start::kPort, 0xFFFFFFFFu);
        const uint32_t priority = rd8(ctx, kernel(ctx, kLookupItem, 0x63e68u, {task}) + 10) + rel;
        const uint32_t thread =
            routine(ctx, kNewThread, 0x63e94u, {kMPADecoderThread, kStackSize, priority, kThreadName, 0, block});
        if (negative(thread)) {
            kernel(ctx, kFreeSignal, 0x63ea4u, {signal});
            return thread;
        }
        const uint32_t woke = kernel(ctx, kWaitSignal, 0x63eb0u, {signal});
        kernel(ctx, kFreeSignal, 0x63ebcu, {signal});
        if (woke != signal) return kErrHandshake;
        const uint32_t status = rd32(ctx, block + start::kStatus);
        return negative(status) ? status : rd32(ctx, block + start::kPort);
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ExitDecoderThread__637b8),      GAME_ROW(FN_InitializeDecoderThread__63834),
    GAME_ROW(FN_FlushCompressedBuffers__63938), GAME_ROW(FN_FlushDecompressedBuffers__639c8),
    GAME_ROW(FN_ProcessOneMsg__63a58),          GAME_ROW(FN_ProcessNewMsgs__63b74),
    GAME_ROW(FN_GetCompressedBfr__63be8),       GAME_ROW(FN_CompressedBfrRead__63c9c),
    GAME_ROW(FN_MPADecoderThread__63cf8),       GAME_ROW(FN_NewMPADecoder__63e18),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
