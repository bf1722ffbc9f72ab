// The glue between an audio channel and its sound spooler: the spooler made
// and started with the channel's rate and amplitude, 'SNDS' sample chunks
// played in place from the stream buffer and 'MPAU' decoded buffers queued
// as spooler buffers, finished buffers handed back through the completion
// function registered on the spooler, and the stream's presentation clock
// kept on the buffer the clock channel is playing.
#include "game/streamed_audio/saudio.h"
#include "game/streamed_audio/stream_messages.h"

namespace tessel::game::streamed {
namespace {

constexpr uint32_t kAmplitudeScale = 0x16282Cu;
using libs::kTagAmplitude, libs::kTagRate;
constexpr uint32_t kPlayedMark = 0xDEADBEEFu;
constexpr uint32_t kSamples = 24;  // 'SSMP': the sample bytes, after their count at +20
constexpr uint32_t kCodeFinished = 0x100, kCodeClass = 0xFF00;

void add_in_flight(PPCContext* ctx, uint32_t rec, int32_t k) {
    wr32(ctx, rec + schan::kInFlight, rd32(ctx, rec + schan::kInFlight) + static_cast<uint32_t>(k));
}

// A float as tag data, through the library's converter.
uint32_t tag_data(PPCContext* ctx, float v, uint32_t site) {
    ctx->f[1] = v;
    call(ctx, kConvertFPTagData, site);
    return ctx->r[3];
}

// Spooler completions of one channel other than the clock channel: the
// number finished, taken off the in-flight count.
uint32_t process_signals(PPCContext* ctx, uint32_t rec, uint32_t signals, uint32_t site) {
    const uint32_t k = routine(ctx, kSsplProcessSignals, site, {rd32(ctx, rec + schan::kSpooler), signals, 0});
    if (static_cast<int32_t>(k) > 0) add_in_flight(ctx, rec, -static_cast<int32_t>(k));
    return k;
}

}  // namespace
}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// InitSoundSpooler(context, n, type, buffers, rate, amplitude): the
// channel's spooler on its sampler, started with the rate and amplitude.
uint64_t FN_InitSoundSpooler__62180(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], type = ctx->r[5], buffers = ctx->r[6], rate = ctx->r[7],
                   amplitude = ctx->r[8];
    const uint32_t rec = channel_at(c, n);
    if (rd32(ctx, rec + schan::kSpooler) != 0) {
        ctx->r[3] = kErrHasSpooler;
        return 0;
    }
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        const uint32_t sp = routine(ctx, kSsplCreateSoundSpooler, 0x621c4u, {buffers, rd32(ctx, rec + schan::kSampler)});
        wr32(ctx, rec + schan::kSpooler, sp);
        if (sp == 0) return kErrNoSpooler;
        const uint32_t fn = type == kTypeMpau ? kSpoolMPABufCompletionFunc : kSpoolBufCompletionFunc;
        uint32_t r = routine(ctx, kSsplSetSoundBufferFunc, 0x621f0u, {sp, fn});
        if (negative(r)) return r;
        const float amp = guest_itof(ctx, static_cast<int32_t>(amplitude), 0x62204u) * G(kAmplitudeScale);
        const uint32_t amp_data = tag_data(ctx, amp, 0x62210u);
        const uint32_t rate_data = tag_data(ctx, guest_itof(ctx, static_cast<int32_t>(rate), 0x62220u), 0x6222cu);
        r = routine(ctx, kSsplStartSpoolerTagsVA, 0x62250u, {sp, kTagRate, rate_data, kTagAmplitude, amp_data, 0});
        if (negative(r)) return r;
        wr32(ctx, c + sctx::kSpoolerSignals, rd32(ctx, c + sctx::kSpoolerSignals) | rd32(ctx, sp + spooler::kSignals));
        return 0;
    });
    return 0;
}

// QueueDecompressedBfrsToSoundSpooler(context, output record): a decoded
// buffer as a spooler buffer, or back to its pool when none is free. A
// record stamped with a channel that does not exist goes back too.
uint64_t FN_QueueDecompressedBfrsToSoundSpooler__622bc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], d = ctx->r[4];
    const uint32_t n = rd32(ctx, d + dmsg::kChannel);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (n >= kChannelCount) {
            routine(ctx, kReturnPoolMem, 0x622d4u, {rd32(ctx, c + sctx::kOutputPool), d});
            return 0;
        }
        const uint32_t rec = channel_at(c, n);
        if (static_cast<int32_t>(rd32(ctx, rec + schan::kMixer)) <= 0) return kErrNotSetUp;
        const uint32_t sp = rd32(ctx, rec + schan::kSpooler);
        const uint32_t node = routine(ctx, kSsplRequestBuffer, 0x62300u, {sp});
        if (node == 0) {
            routine(ctx, kReturnPoolMem, 0x62314u, {rd32(ctx, c + sctx::kOutputPool), d});
            return 0;
        }
        routine(ctx, kSsplSetBufferAddressLength, 0x62330u,
                {sp, node, rd32(ctx, d + dmsg::kData), rd32(ctx, d + dmsg::kLength)});
        wr32(ctx, d + dmsg::kContext, c);
        routine(ctx, kSsplSetUserData, 0x62344u, {sp, node, d});
        const uint32_t r = routine(ctx, kSsplSendBuffer, 0x62350u, {sp, node});
        add_in_flight(ctx, rec, 1);
        return r;
    });
    return 0;
}

// QueueWaitingMsgsToSoundSpooler(context, n): waiting 'SSMP' messages into
// free spooler buffers, in arrival order; a byte count past the chunk's
// end plays only to the end.
uint64_t FN_QueueWaitingMsgsToSoundSpooler__62384(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    const uint32_t rec = channel_at(c, n);
    if (!(rd32(ctx, rec + schan::kStatus) & schan::kActive) ||
        (static_cast<int32_t>(rd32(ctx, rec + schan::kMixer)) <= 0 &&
         rd32(ctx, rec + schan::kQueue + dmq::kHead) != 0))
        return 0;
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t sp = rd32(ctx, rec + schan::kSpooler);
        for (;;) {
            const uint32_t node = routine(ctx, kSsplRequestBuffer, 0x623ccu, {sp});
            if (node == 0) break;
            const uint32_t m = routine(ctx, kGetNextDataMsg, 0x623dcu, {rec + schan::kQueue});
            if (m == 0) {
                routine(ctx, kSsplUnrequestBuffer, 0x623f0u, {sp, node});
                break;
            }
            const uint32_t ch = rd32(ctx, m + msg::kChunk);
            const uint32_t bytes = rd32(ctx, ch + chunk::kData), room = rd32(ctx, ch + chunk::kSize) - kSamples;
            routine(ctx, kSsplSetBufferAddressLength, 0x62414u, {sp, node, ch + kSamples, bytes > room ? room : bytes});
            wr32(ctx, m + msg::kLink, c);
            routine(ctx, kSsplSetUserData, 0x62428u, {sp, node, m});
            routine(ctx, kSsplSendBuffer, 0x62434u, {sp, node});
            add_in_flight(ctx, rec, 1);
        }
        return 0u;
    });
    return 0;
}

// QueueNewAudioBuffer(context, 'SSMP' message): in line on its channel, or
// answered at once when the channel is not enabled or does not exist, or
// the chunk holds no sample word (its played mark would fall outside it).
uint64_t FN_QueueNewAudioBuffer__62480(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], m = ctx->r[4];
    const uint32_t ch = rd32(ctx, m + msg::kChunk);
    const uint32_t n = rd32(ctx, ch + chunk::kChannel);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t size = rd32(ctx, ch + chunk::kSize);
        if (n >= kChannelCount || size < kSamples + 4 ||
            !(rd32(ctx, channel_at(c, n) + schan::kStatus) & schan::kEnabled)) {
            reply_msg(ctx, m, 0, 0x624a4u);
            return 0;
        }
        routine(ctx, kAddDataMsgToTail, 0x624c0u, {channel_at(c, n) + schan::kQueue, m});
        routine(ctx, kQueueWaitingMsgs, 0x624ccu, {c, n});
        return 0;
    });
    return 0;
}

// ProcessClockChannelCompletion(context, n, signals): finished buffers of
// the clock channel; while buffers remain the clock follows the head one.
uint64_t FN_ProcessClockChannelCompletion__624f4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], signals = ctx->r[5];
    if (n >= kChannelCount || rd32(ctx, channel_at(c, n) + schan::kSpooler) == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t sp = rd32(ctx, rec + schan::kSpooler);
        const uint32_t k = process_signals(ctx, rec, signals, 0x62528u);
        if (static_cast<int32_t>(k) > 0 && (routine(ctx, kSsplGetSpoolerStatus, 0x62550u, {sp}) & kSpoolerQueued)) {
            if (const uint32_t node = routine(ctx, kFirstActiveNode, 0x62564u, {sp}))
                set_clock_from_buffer(ctx, c, sp, node, 0x62578u);
        }
        return k;
    });
    return 0;
}

// HandleCompletedMPABuffers(context, signals): finished decoded buffers
// back to their pool, then every free output record to the decoder.
uint64_t FN_HandleCompletedMPABuffers__62600(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], signals = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        routine(ctx, kProcessClockChannelCompletion, 0x6261cu, {c, rd32(ctx, c + sctx::kClockChannel), signals});
        for (uint32_t n = 0; n < kChannelCount; ++n) {
            if (n == rd32(ctx, c + sctx::kClockChannel)) continue;
            const uint32_t rec = channel_at(c, n);
            if (rd32(ctx, rec + schan::kSpooler) != 0) process_signals(ctx, rec, signals, 0x62660u);
        }
        // A refused send puts its record back in the pool: stop there.
        while (const uint32_t d = routine(ctx, kAllocPoolMem, 0x62690u, {rd32(ctx, c + sctx::kOutputPool)}))
            if (negative(routine(ctx, kSendDecoderMsg, 0x626a0u, {c, d}))) break;
        return 0u;
    });
    return 0;
}

// HandleCompletedBuffers(context, signals): finished 'SNDS' buffers on
// every channel, each channel refilled from its waiting messages.
uint64_t FN_HandleCompletedBuffers__626c8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], signals = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t clock = rd32(ctx, c + sctx::kClockChannel);
        if (static_cast<int32_t>(routine(ctx, kProcessClockChannelCompletion, 0x626e4u, {c, clock, signals})) > 0)
            routine(ctx, kQueueWaitingMsgs, 0x626f8u, {c, clock});
        for (uint32_t n = 0; n < kChannelCount; ++n) {
            if (n == rd32(ctx, c + sctx::kClockChannel)) continue;
            const uint32_t rec = channel_at(c, n);
            if (rd32(ctx, rec + schan::kSpooler) == 0) continue;
            if (static_cast<int32_t>(process_signals(ctx, rec, signals, 0x6273cu)) > 0)
                routine(ctx, kQueueWaitingMsgs, 0x62750u, {c, n});
        }
        return 0u;
    });
    return 0;
}

// SpoolMPABufCompletionFunc(spooler, node, code): a finished decoded
// buffer back to its pool.
uint64_t FN_SpoolMPABufCompletionFunc__62778(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], node = ctx->r[4], code = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) {
        if ((code & kCodeClass) == kCodeFinished) {
            const uint32_t d = routine(ctx, kSsplGetUserData, 0x62798u, {sp, node});
            if (d != 0)
                routine(ctx, kReturnPoolMem, 0x627b0u, {rd32(ctx, rd32(ctx, d + dmsg::kContext) + sctx::kOutputPool), d});
        }
        return 0u;
    });
    return 0;
}

// SpoolBufCompletionFunc(spooler, node, code): a finished 'SSMP' buffer:
// its first sample word marked and its message answered.
uint64_t FN_SpoolBufCompletionFunc__627c4(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], node = ctx->r[4], code = ctx->r[5];
    if ((code & kCodeClass) != kCodeFinished) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t m = routine(ctx, kSsplGetUserData, 0x627ecu, {sp, node});
        if (m == 0) return kErrNullArg;
        wr32(ctx, rd32(ctx, m + msg::kChunk) + kSamples, kPlayedMark);
        return reply_msg(ctx, m, 0, 0x62810u);
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_InitSoundSpooler__62180),
    GAME_ROW(FN_QueueDecompressedBfrsToSoundSpooler__622bc),
    GAME_ROW(FN_QueueWaitingMsgsToSoundSpooler__62384),
    GAME_ROW(FN_QueueNewAudioBuffer__62480),
    GAME_ROW(FN_ProcessClockChannelCompletion__624f4),
    GAME_ROW(FN_HandleCompletedMPABuffers__62600),
    GAME_ROW(FN_HandleCompletedBuffers__626c8),
    GAME_ROW(FN_SpoolMPABufCompletionFunc__62778),
    GAME_ROW(FN_SpoolBufCompletionFunc__627c4),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
