// The MPEG-audio subscriber ('MPAU'): a guest thread with a decoder thread
// of its own. Each compressed chunk goes to the decoder as a decoder
// message; a fixed set of output records, each naming one 4,608-byte slice
// of output memory, goes with them; every decoded slice that comes back is
// queued on its channel's sound spooler, and each stream message is
// answered once the decoder has consumed its chunk.
#include "game/movie/movie.h"
#include "game/streamed_audio/saudio.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/streaming/stream_utils.h"
#include "game/libs/libs.h"

namespace tessel::game::streamed {
namespace {

using libs::kLookupItem, libs::kGetMsg, libs::kSendSignal, libs::kWaitSignal, libs::kDeleteItem;
using libs::kZeroFill;
constexpr uint32_t kLevelTemplateName = 0x160ea8u, kThreadName = 0x160eb5u;
constexpr uint32_t kDecoderPriority = 0xFFFFFFF9u;  // seven steps below the subscriber
// The decoder-message pool has one entry more than the records in use: it
// is taken out at start-up and kept as the close message, so that a close
// can always be sent.
constexpr uint32_t kDecoderPoolEntries = kDecoderRecords + 1;
constexpr uint32_t kPoolEntries = 16, kPoolStride = dmsg::kSize + 4;  // MemPool: header, link word + record

uint32_t output_bytes(uint32_t n) { return n * kOutputSlice; }

// Nothing of the stream's sound is left to play: every decoder record but
// the one kept for the close is home, and no channel has a decoded buffer
// queued on its spooler.
bool sound_played_out(PPCContext* ctx, uint32_t c) {
    const uint32_t pool = rd32(ctx, c + sctx::kDecoderPool);
    if (pool == 0) return true;
    const uint32_t kept = rd32(ctx, c + sctx::kCloseRecord) != 0 ? 1 : 0;
    if (rd32(ctx, pool + streaming::pool::kFreeCount) + kept != rd32(ctx, pool + streaming::pool::kEntryCount)) return false;
    for (uint32_t n = 0; n < kChannelCount; ++n)
        if (rd32(ctx, channel_at(c, n) + schan::kInFlight) != 0) return false;
    return true;
}

}  // namespace

void answer_held_eof(PPCContext* ctx, uint32_t c, bool now, uint32_t site) {
    const uint32_t m = rd32(ctx, c + sctx::kHeldEof);
    if (m == 0 || (!now && !sound_played_out(ctx, c))) return;
    wr32(ctx, c + sctx::kHeldEof, 0);
    reply_msg(ctx, m, 0, site);
}

}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// HandleRepliesFromDecoder(context): every record the decoder returned:
// a consumed chunk's stream message answered, a decoded slice queued on
// its spooler (a flushed one back to its pool), control records back to
// theirs.
uint64_t FN_HandleRepliesFromDecoder__60818(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        for (;;) {
            const uint32_t item = kernel(ctx, kGetMsg, 0x60838u, {rd32(ctx, c + sctx::kReplyPort)});
            if (static_cast<int32_t>(item) <= 0) break;
            const uint32_t rec = kernel(ctx, kLookupItem, 0x6084cu, {item});
            if (rec == 0) continue;
            const uint32_t d = rd32(ctx, rec + kmsg::kData), result = rd32(ctx, rec + kmsg::kResult);
            wr32(ctx, c + sctx::kOutstanding, rd32(ctx, c + sctx::kOutstanding) - 1);
            const uint32_t kind = rd32(ctx, d + dmsg::kKind);
            if (kind == dmsg::kCompressed) reply_msg(ctx, rd32(ctx, d + dmsg::kDataMsg), 0, 0x60884u);
            if (kind != dmsg::kOutput) {
                routine(ctx, kReturnPoolMem, 0x608f4u, {rd32(ctx, c + sctx::kDecoderPool), d});
                continue;
            }
            // A slice that is not played (flushed, or for a channel with no
            // output chain) goes back to its pool at once.
            if (result != 0 || negative(routine(ctx, kQueueDecompressedBfrs, 0x608a8u, {c, d}))) {
                routine(ctx, kReturnPoolMem, 0x608d8u, {rd32(ctx, c + sctx::kOutputPool), d});
                continue;
            }
            routine(ctx, kBeginPlayback, 0x608bcu, {c, rd32(ctx, d + dmsg::kChannel)});
        }
        return 0u;
    });
    return 0;
}

// TearDownMPEGAudioCB(context or 0, N): waits until the decoder has given
// back every record, then frees the output memory, both pools and the
// context.
uint64_t FN_TearDownMPEGAudioCB__60934(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (c == 0) return 0;
    in_frame(ctx, 32, [&](uint32_t) {
        while (rd32(ctx, c + sctx::kOutstanding) != 0) {
            kernel(ctx, kWaitSignal, 0x60968u, {rd32(ctx, c + sctx::kReplySignal)});
            routine(ctx, kHandleRepliesFromDecoder, 0x60974u, {c});
        }
        routine(ctx, movie::kDSFreeMem, 0x60990u, {rd32(ctx, c + sctx::kOutputMemory), output_bytes(n)});
        routine(ctx, kDeleteMemPool, 0x6099cu, {rd32(ctx, c + sctx::kDecoderPool)});
        routine(ctx, kDeleteMemPool, 0x609a8u, {rd32(ctx, c + sctx::kOutputPool)});
        routine(ctx, movie::kDSFreeMem, 0x609b4u, {c, sctx::kSize});
        return 0u;
    });
    return 0;
}

// AllocMsgItemsFunc(reply port, entry): the entry's message item; 0 stops
// the walk when it cannot be made.
uint64_t FN_AllocMsgItemsFunc__609c0(PPCContext* ctx) {
    const uint32_t port = ctx->r[3], entry = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t item = routine(ctx, kCreateMsgItem, 0x609d8u, {port});
        wr32(ctx, entry + dmsg::kItem, item);
        return negative(item) ? 0 : 1;
    });
    return 0;
}

// DeallocMsgItemsFunc(reply port, entry): the entry's item deleted.
uint64_t FN_DeallocMsgItemsFunc__60a04(PPCContext* ctx) {
    const uint32_t entry = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        kernel(ctx, kDeleteItem, 0x60a18u, {rd32(ctx, entry + dmsg::kItem)});
        return 1u;
    });
    return 0;
}

// InitPoolEntryWithMsgItem(pool or 0, reply port): a message item for
// every free entry; 1, or 0 with the items made deleted again.
uint64_t FN_InitPoolEntryWithMsgItem__60a2c(PPCContext* ctx) {
    const uint32_t pool = ctx->r[3], port = ctx->r[4];
    if (pool == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t ok = routine(ctx, kForEachFreePoolMember, 0x60a50u, {pool, kAllocMsgItemsFunc, port}) & 0xff;
        if (ok == 0) routine(ctx, kForEachFreePoolMember, 0x60a70u, {pool, kDeallocMsgItemsFunc, port});
        return ok;
    });
    return 0;
}

// InitializeMPEGAudioThread(start block): the context with its pools, the
// output memory and a running decoder thread, or the failure; the status
// and port reported, the creator woken; the context or 0.
uint64_t FN_InitializeMPEGAudioThread__60ab8(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t n = rd32(ctx, block + substart::kBuffers);
        uint32_t status = kErrNoMemory;
        const uint32_t c = routine(ctx, movie::kDSAllocMem, 0x60ad8u, {sctx::kSize, kZeroFill});
        if (c != 0) {
            status = [&]() -> uint32_t {
                wr32(ctx, c + sctx::kStream, rd32(ctx, block + substart::kStream));
                const uint32_t reply = routine(ctx, kNewMsgPort, 0x60b00u, {c + sctx::kReplySignal});
                wr32(ctx, c + sctx::kReplyPort, reply);
                if (negative(reply)) return kErrMakePort;
                const uint32_t out = routine(ctx, kCreateMemPool, 0x60b1cu, {n, dmsg::kSize});
                wr32(ctx, c + sctx::kOutputPool, out);
                if (routine(ctx, kInitPoolEntryWithMsgItem, 0x60b2cu, {out, reply}) == 0) return kErrNoMemory;
                const uint32_t dec = routine(ctx, kCreateMemPool, 0x60b44u, {kDecoderPoolEntries, dmsg::kSize});
                wr32(ctx, c + sctx::kDecoderPool, dec);
                if (routine(ctx, kInitPoolEntryWithMsgItem, 0x60b54u, {dec, reply}) == 0) return kErrNoMemory;
                for (uint32_t i = 0; i < kChannelCount; ++i) wr32(ctx, channel_at(c, i) + schan::kBufferCount, n);
                uint32_t r = routine(ctx, kOpenAudioFolio, 0x60b84u, {});
                if (negative(r)) return r;
                r = audio(ctx, kALoadInsTemplate, 0x60ba0u, {kLevelTemplateName, 0});
                wr32(ctx, c + sctx::kLevelTemplate, r);
                if (negative(r)) return r;
                r = routine(ctx, kInitializeSAudioThread, 0x60bb4u, {c});
                if (negative(r)) return r;
                wr32(ctx, c + sctx::kCloseRecord, routine(ctx, kAllocPoolMem, 0x60bc0u, {dec}));
                // Output memory and the decoder before success is reported,
                // so that a failure reaches the creator.
                const uint32_t memory = routine(ctx, movie::kDSAllocMem, 0x60bd0u, {output_bytes(n), kZeroFill});
                wr32(ctx, c + sctx::kOutputMemory, memory);
                if (memory == 0) return kErrNoMemory;
                const uint32_t port = routine(ctx, kNewMPADecoder, 0x60be4u, {0, kDecoderPriority});
                if (negative(port)) return port;
                wr32(ctx, c + sctx::kDecoderStarted, 1);
                wr32(ctx, c + sctx::kDecoderPort, port);
                wr32(ctx, block + substart::kPort, rd32(ctx, c + sctx::kPort));
                return 0;
            }();
        }
        wr32(ctx, block + substart::kStatus, status);
        kernel(ctx, kSendSignal, 0x60c04u, {rd32(ctx, block + substart::kTask), rd32(ctx, block + substart::kSignal)});
        if (negative(status) && c != 0) {
            if (const uint32_t memory = rd32(ctx, c + sctx::kOutputMemory))
                routine(ctx, movie::kDSFreeMem, 0x60c14u, {memory, output_bytes(n)});
            routine(ctx, kDeleteMemPool, 0x60c20u, {rd32(ctx, c + sctx::kDecoderPool)});
            routine(ctx, kDeleteMemPool, 0x60c28u, {rd32(ctx, c + sctx::kOutputPool)});
            routine(ctx, movie::kDSFreeMem, 0x60c30u, {c, sctx::kSize});
            return 0;
        }
        return c;
    });
    return 0;
}

// NewMPEGAudioSubscriber(stream, relative priority, message item, N): the
// port of a new MPEG-audio subscriber with N output buffers, subscribed for
// 'MPAU'.
uint64_t FN_NewMPEGAudioSubscriber__60c38(PPCContext* ctx) {
    new_audio_subscriber(ctx, ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6], kMPEGAudioSubscriberThread, kThreadName,
                         kTypeMpau, 0x60c60u, 0x60ce4u);
    return 0;
}

// MPEGAudioSubscriberThread(-, start block): the subscriber's life.
uint64_t FN_MPEGAudioSubscriberThread__60d6c(PPCContext* ctx) {
    const uint32_t block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t f) -> uint32_t {
        const uint32_t n = rd32(ctx, block + substart::kBuffers), end_word = f + 8;
        wr32(ctx, end_word, 0);
        const uint32_t c = routine(ctx, kInitializeMPEGAudioThread, 0x60d94u, {block});
        if (c != 0) {
            while (rd32(ctx, end_word) == 0) {
                const uint32_t port_sig = rd32(ctx, c + sctx::kPortSignal), reply_sig = rd32(ctx, c + sctx::kReplySignal),
                               spool = rd32(ctx, c + sctx::kSpoolerSignals);
                const uint32_t got = kernel(ctx, kWaitSignal, 0x60e0cu, {port_sig | reply_sig | spool});
                if (got & spool) routine(ctx, kHandleCompletedMPABuffers, 0x60e28u, {c, got});
                if (got & reply_sig) routine(ctx, kHandleRepliesFromDecoder, 0x60e40u, {c});
                if (got & port_sig) routine(ctx, kProcessRequestMsgs, 0x60e58u, {c, end_word});
                answer_held_eof(ctx, c, false, 0x60e64u);
            }
        }
        routine(ctx, kTearDownMPEGAudio, 0x60e78u, {c, n});
        if (const uint32_t m = rd32(ctx, end_word)) reply_msg(ctx, m, 0, 0x60e90u);
        return 0;
    });
    return 0;
}

// SendDecompressedBfrMsgs(context): every free output record to the
// decoder. Each record owns the slice of its own pool entry, so a record
// sent again never shares a slice with one still out.
uint64_t FN_SendDecompressedBfrMsgs__60ecc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t pool = rd32(ctx, c + sctx::kOutputPool);
        uint32_t r = 0;
        while (const uint32_t d = routine(ctx, kAllocPoolMem, 0x60ef0u, {pool})) {
            const uint32_t i = (d - pool - kPoolEntries - 4) / kPoolStride;
            wr32(ctx, d + dmsg::kChannel, 0);
            wr32(ctx, d + dmsg::kKind, dmsg::kOutput);
            wr32(ctx, d + dmsg::kData, rd32(ctx, c + sctx::kOutputMemory) + kOutputSlice * i);
            wr32(ctx, d + dmsg::kLength, kOutputSlice);
            r = routine(ctx, kSendDecoderMsg, 0x60f30u, {c, d});
            if (negative(r)) break;  // the record is back in the pool
        }
        return r;
    });
    return 0;
}

// CloseMPEGDecoder(context): the close message to the decoder thread (the
// record kept for it, else one from the pool).
uint64_t FN_CloseMPEGDecoder__60f54(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t d = rd32(ctx, c + sctx::kCloseRecord);
        wr32(ctx, c + sctx::kCloseRecord, 0);
        if (d == 0) d = routine(ctx, kAllocPoolMem, 0x60f6cu, {rd32(ctx, c + sctx::kDecoderPool)});
        if (d == 0) return 0;
        wr32(ctx, d + dmsg::kKind, dmsg::kClose);
        return routine(ctx, kSendDecoderMsg, 0x60f84u, {c, d});
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_HandleRepliesFromDecoder__60818), GAME_ROW(FN_TearDownMPEGAudioCB__60934),
    GAME_ROW(FN_AllocMsgItemsFunc__609c0),        GAME_ROW(FN_DeallocMsgItemsFunc__60a04),
    GAME_ROW(FN_InitPoolEntryWithMsgItem__60a2c), GAME_ROW(FN_InitializeMPEGAudioThread__60ab8),
    GAME_ROW(FN_NewMPEGAudioSubscriber__60c38),   GAME_ROW(FN_MPEGAudioSubscriberThread__60d6c),
    GAME_ROW(FN_SendDecompressedBfrMsgs__60ecc),  GAME_ROW(FN_CloseMPEGDecoder__60f54),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
