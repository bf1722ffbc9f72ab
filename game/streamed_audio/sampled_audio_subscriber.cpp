// The sampled-audio subscriber ('SNDS'), and the request handling it shares
// with the MPEG-audio subscriber: creation with a start handshake, the
// context with its own copy of the template table, the signal loop, one
// dispatcher with a handler per request code, the client's control
// operations, and the hand-off of compressed 'MPAU' chunks to the decoder
// thread.
#include "game/movie/movie.h"
#include "game/streamed_audio/saudio.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/libs/libs.h"

namespace tessel::game::streamed {
namespace {

using libs::kMemMove, libs::kLookupItem, libs::kFreeSignal, libs::kAllocSignal, libs::kGetMsg, libs::kSendMsg,
      libs::kFindItem, libs::kSendSignal, libs::kWaitSignal;
using libs::kZeroFill;
constexpr uint32_t kStackSize = 4096;
constexpr uint32_t kMixerSpec = 0x02020002u;
constexpr uint32_t kLevelTemplateName = 0x165950u, kThreadName = 0x16595Du;
constexpr uint32_t kSAudioThread = kTextBase + 0x65848u, kInitializeThdoThread = kTextBase + 0x655e4u;

constexpr uint32_t kHandlers[] = {
    kTextBase + 0x62fe4u,  // data
    kTextBase + 0x6327cu,  // get channel
    kTextBase + 0x631ccu,  // set channel
    kTextBase + 0x632a4u,  // control
    kTextBase + 0x63554u,  // sync
    kTextBase + 0x63498u,  // start
    kTextBase + 0x63518u,  // stop
    kTextBase + 0x63470u,  // opening
    kTextBase + 0x63478u,  // closing
    kTextBase + 0x63574u,  // end of stream
    kTextBase + 0x6357cu,  // abort
    kTextBase + 0x6359cu,  // branch
};

// The twelve 'MPAU' frame subtypes: '1'..'4' then "FRM", "FR{" or "FR}".
bool mpau_frame(uint32_t sub) {
    const uint32_t lead = sub >> 24, rest = sub & 0xFFFFFF;
    return lead >= '1' && lead <= '4' && (rest == 0x46524D || rest == 0x46527B || rest == 0x46527D);
}

uint32_t table_bytes(PPCContext* ctx) { return rd32(ctx, tmpl::kMasterCount) * tmpl::kSize; }

}  // namespace

uint32_t new_audio_subscriber(PPCContext* ctx, uint32_t ds, uint32_t rel, uint32_t item, uint32_t buffers,
                              uint32_t entry, uint32_t name, uint32_t type, uint32_t site, uint32_t wait_site) {
    in_frame(ctx, 64, [&](uint32_t f) -> uint32_t {
        const uint32_t block = f + 16;
        const uint32_t task = kernel(ctx, kFindItem, site, {ktask::kItemType, 0});
        wr32(ctx, block + substart::kTask, task);
        const uint32_t signal = kernel(ctx, kAllocSignal, site + 8, {0});
        wr32(ctx, block + substart::kSignal, signal);
        if (signal == 0) return kErrNoSignal;
        wr32(ctx, block + substart::kStream, ds);
        wr32(ctx, block + substart::kStatus, 0xFFFFFFFFu);
        wr32(ctx, block + substart::kPort, 0xFFFFFFFFu);
        if (buffers != kNoBuffers) wr32(ctx, block + substart::kBuffers, buffers);
        const uint32_t own = kernel(ctx, kFindItem, site + 16, {ktask::kItemType, 0});
        const uint32_t priority = rd8(ctx, kernel(ctx, kLookupItem, site + 24, {own}) + 10) + rel;
        const uint32_t thread = routine(ctx, kNewThread, site + 32, {entry, kStackSize, priority, name, 0, block});
        if (negative(thread)) {
            kernel(ctx, kFreeSignal, site + 40, {signal});
            return thread;
        }
        const uint32_t woke = kernel(ctx, kWaitSignal, wait_site, {signal});
        kernel(ctx, kFreeSignal, wait_site + 8, {signal});
        if (woke != signal) return kErrHandshake;
        const uint32_t status = rd32(ctx, block + substart::kStatus);
        if (negative(status)) return status;
        const uint32_t port = rd32(ctx, block + substart::kPort);
        const uint32_t r = routine(ctx, kDSSubscribe, wait_site + 24, {item, 0, ds, type, port});
        if (negative(r)) {
            end_subscriber_thread(ctx, port, wait_site + 32);
            return r;
        }
        return port;
    });
    return ctx->r[3];
}

}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// InitializeSAudioThread(context): the subscriber port, the mixer template
// and the eight unset amplitudes.
uint64_t FN_InitializeSAudioThread__62e10(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t port = routine(ctx, kNewMsgPort, 0x62e28u, {c + sctx::kPortSignal});
        if (negative(port)) return port;
        wr32(ctx, c + sctx::kPort, port);
        const uint32_t mixer = audio(ctx, kACreateMixerTemplate, 0x62e48u, {kMixerSpec, 0});
        wr32(ctx, c + sctx::kMixerTemplate, mixer);
        if (negative(mixer)) return mixer;
        for (uint32_t n = 0; n < kChannelCount; ++n) wr32(ctx, channel_at(c, n) + schan::kAmplitude, 0xFFFFFFFFu);
        return 0;
    });
    return 0;
}

// SendDecoderMsg(context, record): the record to the decoder thread,
// counted as outstanding only when the kernel took it; a refused record
// goes back to its pool.
uint64_t FN_SendDecoderMsg__62e98(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], d = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t r =
            kernel(ctx, kSendMsg, 0x62eb8u, {rd32(ctx, c + sctx::kDecoderPort), rd32(ctx, d + dmsg::kItem), d, dmsg::kSize});
        if (r == 0) {
            wr32(ctx, c + sctx::kOutstanding, rd32(ctx, c + sctx::kOutstanding) + 1);
        } else {
            const uint32_t pool = rd32(ctx, d + dmsg::kKind) == dmsg::kOutput ? sctx::kOutputPool : sctx::kDecoderPool;
            routine(ctx, kReturnPoolMem, 0x62ed4u, {rd32(ctx, c + pool), d});
        }
        return r;
    });
    return 0;
}

// ProcessMPEGAudioDataChunk(context, channel, message): the chunk's
// compressed bytes to the decoder, and one more output buffer with it while
// any is free.
uint64_t FN_ProcessMPEGAudioDataChunk__62ef4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], m = ctx->r[5];
    if (m == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t d = routine(ctx, kAllocPoolMem, 0x62f1cu, {rd32(ctx, c + sctx::kDecoderPool)});
        if (d == 0) return kErrNoRecord;
        const uint32_t ch = rd32(ctx, m + msg::kChunk);
        wr32(ctx, d + dmsg::kChannel, n);
        wr32(ctx, d + dmsg::kKind, dmsg::kCompressed);
        wr32(ctx, d + dmsg::kDataMsg, m);
        wr32(ctx, d + dmsg::kBranch, rd32(ctx, m + msg::kBranch));
        wr32(ctx, d + dmsg::kData, ch + chunk::kData);
        wr32(ctx, d + dmsg::kLength, rd32(ctx, ch + chunk::kSize) - chunk::kHeaderSize);
        wr32(ctx, d + dmsg::kTime, rd32(ctx, ch + chunk::kTime));
        wr32(ctx, d + dmsg::kSecond, rd32(ctx, c + sctx::kDecoderStarted));
        uint32_t r = routine(ctx, kSendDecoderMsg, 0x62f80u, {c, d});
        if (const uint32_t o = routine(ctx, kAllocPoolMem, 0x62f94u, {rd32(ctx, c + sctx::kOutputPool)}))
            r = routine(ctx, kSendDecoderMsg, 0x62fa4u, {c, o});
        return r;
    });
    return 0;
}

// DoData(context, message): sample data queued, channel headers set up,
// 'MPAU' frames passed to the decoder, anything else answered 0.
uint64_t FN_DoData__62fe4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t ch = rd32(ctx, m + msg::kChunk);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, ch + chunk::kSize) < chunk::kHeaderSize) return reply_msg(ctx, m, 0, 0x63010u);
        const uint32_t sub = rd32(ctx, ch + chunk::kSubtype), n = rd32(ctx, ch + chunk::kChannel);
        if (sub == kSubSsmp) {
            routine(ctx, kQueueNewAudioBuffer, 0x63048u, {c, m});
            routine(ctx, kBeginPlayback, 0x63058u, {c, n});
            return 0;
        }
        if (sub == kSubShdr || sub == kSubMhdr) {
            uint32_t status = routine(ctx, kInitChannel, 0x63084u, {c, ch});
            if (negative(status)) {
                routine(ctx, kCloseChannel, 0x63098u, {c, n});
                status = 0;
            }
            return reply_msg(ctx, m, status, 0x630a8u);
        }
        if (mpau_frame(sub)) {
            // A frame for a channel that does not exist: answered at once
            // (an error answer would abort the stream).
            if (n >= kChannelCount) return reply_msg(ctx, m, 0, 0x630d0u);
            const uint32_t r = routine(ctx, kProcessMPEGAudioDataChunk, 0x630f0u, {c, n, m});
            if (negative(r)) return reply_msg(ctx, m, r, 0x63104u);
            return r;
        }
        return reply_msg(ctx, m, 0, 0x6311cu);
    });
    return 0;
}

// DoSetChan(context, message): the client's bits of a channel's status;
// disabling closes the channel, enabling starts it.
uint64_t FN_DoSetChan__631cc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t n = rd32(ctx, m + msg::kArg1);
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t rec = channel_at(c, n);
        const uint32_t old = rd32(ctx, rec + schan::kStatus);
        const uint32_t mask = rd32(ctx, m + msg::kArg3) & schan::kClientBits;
        const uint32_t now = (rd32(ctx, m + msg::kArg2) & mask) | (old & ~mask);
        wr32(ctx, rec + schan::kStatus, now);
        if ((old & schan::kEnabled) && !(now & schan::kEnabled))
            routine(ctx, kCloseChannel, 0x6323cu, {c, n});
        else if (!(old & schan::kEnabled) && (now & schan::kEnabled))
            routine(ctx, kStartChannel, 0x63258u, {c, n, 0});
        return 0;
    });
    return 0;
}

// DoGetChan(context, message): the channel's status word.
uint64_t FN_DoGetChan__6327c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = rd32(ctx, ctx->r[4] + msg::kArg1);
    ctx->r[3] = n < kChannelCount ? rd32(ctx, channel_at(c, n) + schan::kStatus) : kErrChannel;
    return 0;
}

// DoControl(context, message): the client's operations 0 to 11.
uint64_t FN_DoControl__632a4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t op = rd32(ctx, m + msg::kArg1), block = rd32(ctx, m + msg::kArg2);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (op > 11) return 0;
        const uint32_t n = op == 0 || op == 5 || op == 7 ? 0 : rd32(ctx, block);
        const bool checked = op == 1 || op == 2 || op == 3 || op == 4 || op == 6 || op == 10 || op == 11;
        if (checked && n >= kChannelCount) return kErrChannel;
        switch (op) {
        case 0: return routine(ctx, kLoadTemplates, 0x63310u, {c, rd32(ctx, block), rd32(ctx, tmpl::kMasterCount)});
        case 1: return routine(ctx, kSetChannelAmplitude, 0x63338u, {c, n, rd32(ctx, block + 4)});
        case 2: return routine(ctx, kSetChannelPan, 0x63360u, {c, n, rd32(ctx, block + 4)});
        case 3: wr32(ctx, c + sctx::kClockChannel, n); return 0;
        case 4: return routine(ctx, kGetChannelAmplitude, 0x633a0u, {c, n, block + 4});
        case 6: return routine(ctx, kGetChannelPan, 0x633c8u, {c, n, block + 4});
        case 7: wr32(ctx, block, rd32(ctx, c + sctx::kClockChannel)); return 0;
        case 8: return routine(ctx, kCloseChannel, 0x63400u, {c, n});
        case 9: return routine(ctx, kFlushChannel, 0x6341cu, {c, n});
        case 10: return routine(ctx, kMuteChannel, 0x63438u, {c, n, 1});
        case 11: return routine(ctx, kUnMuteChannel, 0x63454u, {c, n, 1});
        default: return 0;
        }
    });
    return 0;
}

// DoOpening: nothing to do.
uint64_t FN_DoOpening__63470(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}

// DoClosing / DoAbort(context, message): every channel closed; the thread
// answers the request at its end.
uint64_t FN_DoClosing__63478(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kCloseAllChannels, 0x63488u, {c}); });
    return 0;
}

// DoStart(context, message): channels 0 to 7 started, flushed first with
// bit 0.
uint64_t FN_DoStart__63498(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flush = rd32(ctx, ctx->r[4] + msg::kArg1) & 1;
    in_frame(ctx, 32, [&](uint32_t) {
        for (uint32_t n = 0; n < kChannelCount; ++n) routine(ctx, kStartChannel, 0x634c8u, {c, n, flush});
        return 0u;
    });
    return 0;
}

// DoStop(context, message): every channel paused, or flushed with bit 0.
uint64_t FN_DoStop__63518(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flush = rd32(ctx, ctx->r[4] + msg::kArg1) & 1;
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kStopAllChannels, 0x63538u, {c, flush}); });
    return 0;
}

// DoSync(context, message): every channel flushed.
uint64_t FN_DoSync__63554(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kFlushAllChannels, 0x63564u, {c}); });
    return 0;
}

// DoEOF(context, message): an 'MPAU' subscriber with sound set up holds
// the message until that sound has played (answer_held_eof), so that the
// stream's end is not reported while the tail of the track is still
// queued; otherwise nothing to do.
uint64_t FN_DoEOF__63574(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    if (rd32(ctx, c + sctx::kDataType) == kTypeMpau && rd32(ctx, c + sctx::kHeldEof) == 0)
        wr32(ctx, c + sctx::kHeldEof, m);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_DoAbort__6357c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kCloseAllChannels, 0x6358cu, {c}); });
    return 0;
}

// DoBranch(context, message): every channel flushed with bit 0.
uint64_t FN_DoBranch__6359c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flush = rd32(ctx, ctx->r[4] + msg::kArg1) & 1;
    in_frame(ctx, 16, [&](uint32_t) { return flush ? routine(ctx, kFlushAllChannels, 0x635c0u, {c}) : 0u; });
    return 0;
}

// ProcessRequestMsgs(context, end word): the messages waiting on the port;
// a closing or abort request is kept for the thread's end and ends the
// walk, leaving later messages on the port.
uint64_t FN_ProcessRequestMsgs__635dc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], end_word = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t status = 0;
        for (;;) {
            const uint32_t item = kernel(ctx, kGetMsg, 0x63600u, {rd32(ctx, c + sctx::kPort)});
            if (static_cast<int32_t>(item) <= 0) break;
            const uint32_t m = rd32(ctx, kernel(ctx, kLookupItem, 0x63618u, {item}) + kmsg::kData);
            const uint32_t code = rd32(ctx, m + msg::kCode);
            if (code > kOpBranch) {
                status = reply_msg(ctx, m, 0, 0x636b0u);
                continue;
            }
            if (code == kOpStop || code == kOpSync || code == kOpClosing || code == kOpAbort ||
                code == kOpBranch)
                answer_held_eof(ctx, c, true, 0x63634u);
            status = routine(ctx, kHandlers[code], 0x63640u + 4 * code, {c, m});
            if (code == kOpEof && rd32(ctx, c + sctx::kHeldEof) == m) continue;
            if (code == kOpClosing || code == kOpAbort) {
                wr32(ctx, end_word, m);
                return 0;
            }
            if (code != kOpData) status = reply_msg(ctx, m, status, 0x63690u);
        }
        return status;
    });
    return 0;
}

// InitializeThdoAudioThread(start block): the context built (or not), the
// status and port reported, the creator woken; the context or 0.
uint64_t FN_InitializeThdoAudioThread__655e4(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t status = kErrNoMemory, table = 0;
        const uint32_t c = routine(ctx, movie::kDSAllocMem, 0x65608u, {sctx::kSize, kZeroFill});
        if (c != 0) {
            status = [&]() -> uint32_t {
                wr32(ctx, c + sctx::kStream, rd32(ctx, block + substart::kStream));
                table = routine(ctx, movie::kDSAllocMem, 0x65634u, {table_bytes(ctx), kZeroFill});
                wr32(ctx, c + sctx::kTemplates, table);
                if (table == 0) return kErrNoMemory;
                kernel(ctx, kMemMove, 0x65658u, {table, tmpl::kMasterTable, table_bytes(ctx)});
                uint32_t r = routine(ctx, kOpenAudioFolio, 0x65664u, {});
                if (negative(r)) return r;
                r = audio(ctx, kALoadInsTemplate, 0x65680u, {kLevelTemplateName, 0});
                wr32(ctx, c + sctx::kLevelTemplate, r);
                if (negative(r)) return r;
                r = routine(ctx, kInitializeSAudioThread, 0x65698u, {c});
                wr32(ctx, block + substart::kPort, rd32(ctx, c + sctx::kPort));
                return r;
            }();
        }
        wr32(ctx, block + substart::kStatus, status);
        kernel(ctx, kSendSignal, 0x656c0u, {rd32(ctx, block + substart::kTask), rd32(ctx, block + substart::kSignal)});
        if (negative(status) && c != 0) {
            if (table != 0) routine(ctx, movie::kDSFreeMem, 0x656dcu, {table, table_bytes(ctx)});
            routine(ctx, movie::kDSFreeMem, 0x656e8u, {c, sctx::kSize});
            return 0;
        }
        return c;
    });
    return 0;
}

// NewSAudioSubscriber(stream, relative priority, message item): the port
// of a new sampled-audio subscriber, subscribed for 'SNDS'.
uint64_t FN_NewSAudioSubscriber__65708(PPCContext* ctx) {
    new_audio_subscriber(ctx, ctx->r[3], ctx->r[4], ctx->r[5], kNoBuffers, kSAudioThread, kThreadName, kTypeSnds,
                         0x65730u, 0x657b8u);
    return 0;
}

// SAudioSubscriberThread(-, start block): the subscriber's life.
uint64_t FN_SAudioSubscriberThread__65848(PPCContext* ctx) {
    const uint32_t block = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t f) -> uint32_t {
        const uint32_t end_word = f + 8;
        wr32(ctx, end_word, 0);
        const uint32_t c = routine(ctx, kInitializeThdoThread, 0x65870u, {block});
        if (c != 0) {
            while (rd32(ctx, end_word) == 0) {
                const uint32_t port_sig = rd32(ctx, c + sctx::kPortSignal), spool = rd32(ctx, c + sctx::kSpoolerSignals);
                const uint32_t got = kernel(ctx, kWaitSignal, 0x65898u, {port_sig | spool});
                if (got & spool) routine(ctx, kHandleCompletedBuffers, 0x658b4u, {c, got});
                if (got & port_sig) routine(ctx, kProcessRequestMsgs, 0x658ccu, {c, end_word});
            }
            routine(ctx, kCloseAllChannels, 0x658e0u, {c});
            routine(ctx, movie::kDSFreeMem, 0x658f4u, {rd32(ctx, c + sctx::kTemplates), table_bytes(ctx)});
            routine(ctx, movie::kDSFreeMem, 0x65900u, {c, sctx::kSize});
        }
        if (const uint32_t m = rd32(ctx, end_word)) reply_msg(ctx, m, 0, 0x65918u);
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_InitializeSAudioThread__62e10), GAME_ROW(FN_SendDecoderMsg__62e98),
    GAME_ROW(FN_ProcessMPEGAudioDataChunk__62ef4), GAME_ROW(FN_DoData__62fe4),
    GAME_ROW(FN_DoSetChan__631cc),              GAME_ROW(FN_DoGetChan__6327c),
    GAME_ROW(FN_DoControl__632a4),              GAME_ROW(FN_DoOpening__63470),
    GAME_ROW(FN_DoClosing__63478),              GAME_ROW(FN_DoStart__63498),
    GAME_ROW(FN_DoStop__63518),                 GAME_ROW(FN_DoSync__63554),
    GAME_ROW(FN_DoEOF__63574),                  GAME_ROW(FN_DoAbort__6357c),
    GAME_ROW(FN_DoBranch__6359c),               GAME_ROW(FN_ProcessRequestMsgs__635dc),
    GAME_ROW(FN_InitializeThdoAudioThread__655e4), GAME_ROW(FN_NewSAudioSubscriber__65708),
    GAME_ROW(FN_SAudioSubscriberThread__65848),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
