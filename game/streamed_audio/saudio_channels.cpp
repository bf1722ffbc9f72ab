// SAudio channels: one logical audio channel of a stream as a small graph on
// the audio folio (a two-by-two mixer whose gains come from level
// instruments, the channel's sampler and its sound spooler), with its
// amplitude and pan, who muted it, and stop, pause, flush, close and start,
// for one channel or all eight. The sampled-audio and the MPEG-audio
// subscribers share it.
#include "game/streamed_audio/saudio.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/libs/libs.h"

namespace tessel::game::streamed {
namespace {

using libs::kMemSet, libs::kDeleteItem;

// Port and knob names, the sampler of an 'MPAU' channel, level scaling.
constexpr uint32_t kOutPort = 0x162128u, kGainPort = 0x16212Fu, kSignalPort = 0x16215Bu, kOnceKnob = 0x162134u,
                   kLevelKnob = 0x16213Du, kMpegSampler = 0x162149u;
constexpr uint32_t kOnceKnobValue = 0x162120u, kLevelScale = 0x162124u;

constexpr int32_t kMaxLevel = 32767, kCentre = 16384;
constexpr uint32_t kMpegSamplerPriority = 100;

uint32_t status(PPCContext* ctx, uint32_t rec) { return rd32(ctx, rec + schan::kStatus); }
bool has(PPCContext* ctx, uint32_t rec, uint32_t bits) { return (status(ctx, rec) & bits) == bits; }
bool item_ok(uint32_t item) { return static_cast<int32_t>(item) > 0; }

// A level 0..32767 on a level knob: float(L) x the image's scale.
void set_level(PPCContext* ctx, uint32_t knob, int32_t level, uint32_t site) {
    const float f = guest_itof(ctx, level, site) * G(kLevelScale);
    set_knob(ctx, knob, 0, f, site + 8);
}

// The levels of amplitude a: one for stereo; for mono a left and a right
// level from the pan.
void apply_levels(PPCContext* ctx, uint32_t rec, int32_t a, int32_t p, uint32_t site) {
    if (rd32(ctx, rec + schan::kSampleChannels) != 1) {
        set_level(ctx, rd32(ctx, rec + schan::kKnobA), a, site);
        return;
    }
    const int32_t left = p < kCentre ? a : ((32768 - p) * a) >> 14;
    const int32_t right = p < kCentre ? (a * p) >> 14 : a;
    set_level(ctx, rd32(ctx, rec + schan::kKnobA), left, site);
    set_level(ctx, rd32(ctx, rec + schan::kKnobB), right, site + 16);
}

// A level instrument on the mixer's gain part, its once-set knob set and
// released, its level knob kept.
uint32_t level_instrument(PPCContext* ctx, uint32_t c, uint32_t rec, uint32_t ins_word, uint32_t knob_word,
                          uint32_t gain_part, float once, uint32_t site) {
    const uint32_t ins = routine(ctx, kCreateInstrument, site, {rd32(ctx, c + sctx::kLevelTemplate), 0});
    wr32(ctx, rec + ins_word, ins);
    if (negative(ins)) return ins;
    uint32_t r = connect(ctx, ins, kOutPort, 0, rd32(ctx, rec + schan::kMixer), kGainPort, gain_part, site + 8);
    if (negative(r)) return r;
    const uint32_t k = routine(ctx, kCreateKnob, site + 16, {ins, kOnceKnob, 0});
    if (negative(k)) return k;
    set_knob(ctx, k, 0, once, site + 24);
    kernel(ctx, kDeleteItem, site + 32, {k});
    const uint32_t level = routine(ctx, kCreateKnob, site + 40, {ins, kLevelKnob, 0});
    wr32(ctx, rec + knob_word, level);
    if (negative(level)) return level;
    return audio(ctx, kAStartInstrument, site + 48, {ins, 0});
}

// Runs one teardown step, keeping the first failure.
void step(uint32_t& first, uint32_t& last, uint32_t r) {
    last = r;
    if (negative(r) && !negative(first)) first = r;
}

}  // namespace

void set_clock_from_buffer(PPCContext* ctx, uint32_t c, uint32_t spooler, uint32_t node, uint32_t site) {
    const uint32_t m = routine(ctx, kSsplGetUserData, site, {spooler, node});
    if (m == 0) return;
    uint32_t branch, time;
    if (rd32(ctx, c + sctx::kDataType) == kTypeMpau) {
        branch = rd32(ctx, m + dmsg::kBranch);
        time = rd32(ctx, m + dmsg::kTime);
    } else {
        branch = rd32(ctx, m + msg::kBranch);
        time = rd32(ctx, rd32(ctx, m + msg::kChunk) + chunk::kTime);
    }
    routine(ctx, kDSSetPresentationClock, site + 8, {rd32(ctx, c + sctx::kStream), branch, time});
}

}  // namespace tessel::game::streamed

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::streamed;

extern "C" {

// CreateAudioOutputIns(context, n): level instruments A (and B for mono)
// on the mixer's gain parts.
uint64_t FN_CreateAudioOutputIns__60fa0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        const float once = G(kOnceKnobValue);
        const bool mono = rd32(ctx, rec + schan::kSampleChannels) == 1;
        uint32_t r = level_instrument(ctx, c, rec, schan::kLevelA, schan::kKnobA, 0, once, 0x60fc0u);
        if (negative(r)) return r;
        if (mono)
            return level_instrument(ctx, c, rec, schan::kLevelB, schan::kKnobB, 2, once, 0x61080u);
        return connect(ctx, rd32(ctx, rec + schan::kLevelA), kOutPort, 0, rd32(ctx, rec + schan::kMixer), kGainPort, 3,
                       0x61140u);
    });
    return 0;
}

// CreateThdoAudioChannelIns(context, 'SHDR' chunk): the sampler for the
// header's sample format, from the subscriber's template table.
uint64_t FN_CreateThdoAudioChannelIns__61190(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], h = ctx->r[4];
    const uint32_t rec = channel_at(c, rd32(ctx, h + chunk::kChannel));
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        wr32(ctx, rec + schan::kBufferCount, rd32(ctx, h + 24));
        const uint32_t tag = routine(ctx, kGetTemplateTag, 0x611c0u, {h + desc::kInChunk});
        const uint32_t tmpl = routine(ctx, kGetTemplateItem, 0x611d4u, {c, tag, rd32(ctx, tmpl::kMasterCount)});
        if (negative(tmpl)) return tmpl;
        const uint32_t ins = routine(ctx, kCreateInstrument, 0x611ecu, {tmpl, 0});
        if (!negative(ins)) wr32(ctx, rec + schan::kSampler, ins);
        return ins;
    });
    return 0;
}

// SetSAudioChannelAmplitude(context, n, a): the levels (unless muted) and
// the stored amplitude.
uint64_t FN_SetSAudioChannelAmplitude__61238(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    const int32_t a = static_cast<int32_t>(ctx->r[5]);
    if (a < 0 || a > kMaxLevel) {
        ctx->r[3] = kErrAmplitude;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const bool muted = rd8(ctx, rec + schan::kMuted) != 0;
        if (item_ok(rd32(ctx, rec + schan::kMixer)) && !muted)
            apply_levels(ctx, rec, a, static_cast<int32_t>(rd32(ctx, rec + schan::kPan)), 0x61290u);
        wr32(ctx, rec + schan::kAmplitude, static_cast<uint32_t>(a));
        if (muted) wr32(ctx, rec + schan::kRestore, static_cast<uint32_t>(a));
        return 0;
    });
    return 0;
}

// SetSAudioChannelPan(context, n, p): a mono channel's levels (unless
// muted) and the stored pan.
uint64_t FN_SetSAudioChannelPan__61374(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    const int32_t p = static_cast<int32_t>(ctx->r[5]);
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    if (p < 0 || p > kMaxLevel) {
        ctx->r[3] = kErrPan;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (item_ok(rd32(ctx, rec + schan::kMixer)) && rd8(ctx, rec + schan::kMuted) == 0) {
            if (rd32(ctx, rec + schan::kSampleChannels) != 1) return kErrPanNotMono;
            apply_levels(ctx, rec, static_cast<int32_t>(rd32(ctx, rec + schan::kAmplitude)), p, 0x61420u);
        }
        wr32(ctx, rec + schan::kPan, static_cast<uint32_t>(p));
        return 0;
    });
    return 0;
}

// GetSAudioChannelAmplitude / GetSAudioChannelPan(context, n, out).
uint64_t FN_GetSAudioChannelAmplitude__614a0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], out = ctx->r[5];
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    wr32(ctx, out, rd32(ctx, rec + (rd8(ctx, rec + schan::kMuted) ? schan::kRestore : schan::kAmplitude)));
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_GetSAudioChannelPan__614f0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], out = ctx->r[5];
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    wr32(ctx, out, rd32(ctx, channel_at(c, n) + schan::kPan));
    ctx->r[3] = 0;
    return 0;
}

// MuteSAudioChannel(context, n, owner flag): silenced, the amplitude kept
// to restore, the owner recorded.
uint64_t FN_MuteSAudioChannel__61524(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], flag = ctx->r[5] & 0xff;
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (flag) wr8(ctx, rec + schan::kMuteOwner, static_cast<uint8_t>(flag));
        if (rd8(ctx, rec + schan::kMuted) == 0) {
            routine(ctx, kGetChannelAmplitude, 0x61568u, {c, n, rec + schan::kRestore});
            routine(ctx, kSetChannelAmplitude, 0x61578u, {c, n, 0});
            wr8(ctx, rec + schan::kMuted, 1);
        }
        return 0;
    });
    return 0;
}

// InternalStopSAudioChannel(context, n): muted and the spooler aborted, so
// that every queued buffer gives its message back.
uint64_t FN_InternalStopSAudioChannel__615bc(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = routine(ctx, kMuteChannel, 0x615d8u, {c, n, 0});
        const uint32_t sp = rd32(ctx, channel_at(c, n) + schan::kSpooler);
        if (sp != 0) r = routine(ctx, kSsplAbort, 0x615f4u, {sp, 0});
        return r;
    });
    return 0;
}

// FlushSAudioChannel(context, n): stopped, and its waiting data answered
// ('SNDS') or a flush sent to the decoder ('MPAU').
uint64_t FN_FlushSAudioChannel__6162c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    if (!has(ctx, rec, schan::kEnabled)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = routine(ctx, kInternalStopChannel, 0x61660u, {c, n});
        const uint32_t type = rd32(ctx, c + sctx::kDataType);
        if (type == kTypeSnds) {
            while (const uint32_t m = routine(ctx, kGetNextDataMsg, 0x61680u, {rec + schan::kQueue}))
                r = reply_msg(ctx, m, 0, 0x61690u);
        } else if (type == kTypeMpau) {
            const uint32_t d = routine(ctx, kAllocPoolMem, 0x616b8u, {rd32(ctx, c + sctx::kDecoderPool)});
            if (d != 0) {
                wr32(ctx, d + dmsg::kKind, dmsg::kFlushBoth);
                r = routine(ctx, kSendDecoderMsg, 0x616e0u, {c, d});
            } else {
                r = 0;
            }
        }
        return r;
    });
    return 0;
}

// InternalPauseSAudioChannel(context, n): muted and the spooler paused.
uint64_t FN_InternalPauseSAudioChannel__61730(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        routine(ctx, kMuteChannel, 0x61748u, {c, n, 0});
        return routine(ctx, kSsplPause, 0x61760u, {rd32(ctx, channel_at(c, n) + schan::kSpooler)});
    });
    return 0;
}

// StopSAudioChannel(context, n, flush): flushed or paused; no longer
// active.
uint64_t FN_StopSAudioChannel__6178c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], flush = ctx->r[5] & 0xff;
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t r = 0;
        if (has(ctx, rec, schan::kEnabled) && flush)
            r = routine(ctx, kFlushChannel, 0x617c8u, {c, n});
        else if (has(ctx, rec, schan::kActive))
            r = routine(ctx, kInternalPauseChannel, 0x617e0u, {c, n});
        wr32(ctx, rec + schan::kStatus, status(ctx, rec) & ~schan::kActive);
        return r;
    });
    return 0;
}

// CloseSAudioChannel(context, n): stopped with a flush, every message it
// still holds answered, then every item of the channel deleted (each step
// runs even after a failure; the first failure is the result) and the
// record cleared. The buffer count stays, so a channel set up again gets
// its buffers back.
uint64_t FN_CloseSAudioChannel__61818(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t first = 0, last = 0;
        step(first, last, routine(ctx, kStopChannel, 0x61840u, {c, n, 1}));
        const bool stereo = rd32(ctx, rec + schan::kSampleChannels) != 1;
        const uint32_t mixer = rd32(ctx, rec + schan::kMixer);
        // A channel closed while not enabled (a set-channel request clears
        // the bit first) was not flushed: its waiting messages and queued
        // buffers are handed back here, or they would never be answered.
        while (const uint32_t m = routine(ctx, kGetNextDataMsg, 0x61858u, {rec + schan::kQueue}))
            reply_msg(ctx, m, 0, 0x61860u);
        if (const uint32_t sp = rd32(ctx, rec + schan::kSpooler)) {
            routine(ctx, kSsplAbort, 0x61870u, {sp, 0});
            wr32(ctx, c + sctx::kSpoolerSignals, rd32(ctx, c + sctx::kSpoolerSignals) & ~rd32(ctx, sp + spooler::kSignals));
            routine(ctx, kSsplDeleteSoundSpooler, 0x61880u, {sp});
            wr32(ctx, rec + schan::kSpooler, 0);
        }
        if (const uint32_t sampler = rd32(ctx, rec + schan::kSampler); item_ok(sampler)) {
            step(first, last, audio(ctx, kADisconnectInstrumentParts, 0x618a4u, {mixer, kSignalPort, 0}));
            if (stereo) step(first, last, audio(ctx, kADisconnectInstrumentParts, 0x618c0u, {mixer, kSignalPort, 1}));
            step(first, last, kernel(ctx, kDeleteItem, 0x618d4u, {sampler}));
            wr32(ctx, rec + schan::kSampler, 0);
        }
        if (item_ok(mixer)) {
            const uint32_t a = rd32(ctx, rec + schan::kLevelA), b = rd32(ctx, rec + schan::kLevelB);
            step(first, last, audio(ctx, kAStopInstrument, 0x61900u, {mixer, 0}));
            step(first, last, audio(ctx, kAStopInstrument, 0x61914u, {a, 0}));
            step(first, last, audio(ctx, kADisconnectInstrumentParts, 0x6192cu, {mixer, kGainPort, 0}));
            if (stereo) step(first, last, audio(ctx, kADisconnectInstrumentParts, 0x61948u, {mixer, kGainPort, 3}));
            step(first, last, kernel(ctx, kDeleteItem, 0x6195cu, {a}));
            wr32(ctx, rec + schan::kLevelA, 0);
            if (item_ok(b)) {
                step(first, last, audio(ctx, kAStopInstrument, 0x61980u, {b, 0}));
                step(first, last, audio(ctx, kADisconnectInstrumentParts, 0x61998u, {mixer, kGainPort, 2}));
                step(first, last, kernel(ctx, kDeleteItem, 0x619acu, {b}));
                wr32(ctx, rec + schan::kLevelB, 0);
            }
            step(first, last, kernel(ctx, kDeleteItem, 0x619c4u, {mixer}));
            wr32(ctx, rec + schan::kMixer, 0);
        }
        const uint32_t buffers = rd32(ctx, rec + schan::kBufferCount);
        kernel(ctx, kMemSet, 0x619ecu, {rec, 0, schan::kSize});
        wr32(ctx, rec + schan::kAmplitude, 0xFFFFFFFFu);
        wr32(ctx, rec + schan::kBufferCount, buffers);
        return negative(first) ? first : last;
    });
    return 0;
}

// UnMuteSAudioChannel(context, n, owner flag): lifts a mute of the same
// owner (the layer's own, or the client's) and restores the amplitude.
uint64_t FN_UnMuteSAudioChannel__61a40(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], flag = ctx->r[5] & 0xff;
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd8(ctx, rec + schan::kMuted) == 0) return 0;
        if ((flag == 0) != (rd8(ctx, rec + schan::kMuteOwner) == 0)) return 0;
        wr8(ctx, rec + schan::kMuted, 0);
        const uint32_t r = routine(ctx, kSetChannelAmplitude, 0x61aa8u, {c, n, rd32(ctx, rec + schan::kRestore)});
        wr8(ctx, rec + schan::kMuteOwner, 0);
        return r;
    });
    return 0;
}

// InitSAudioChannel(context, header chunk): the channel's mixer chain,
// sampler and spooler set up from an 'SHDR' or 'MHDR' header.
uint64_t FN_InitSAudioChannel__61ae8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], h = ctx->r[4];
    const uint32_t n = rd32(ctx, h + chunk::kChannel);
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        uint32_t buffers = rd32(ctx, rec + schan::kBufferCount), rate = 44100, amplitude = kMaxLevel, pan = kCentre;
        const uint32_t type = rd32(ctx, h + chunk::kType);
        if (type == kTypeMpau) {
            const uint32_t mode = rd32(ctx, h + 24) & 0xC0u;
            wr32(ctx, rec + schan::kSampleChannels, mode == 0xC0u ? 1 : 2);
            routine(ctx, kSendDecompressedBfrMsgs, 0x61b50u, {c});
        } else if (type == kTypeSnds) {
            wr32(ctx, rec + schan::kSampleChannels, rd32(ctx, h + 48) == 1 ? 1 : 2);
        }
        uint32_t s = status(ctx, rec);
        if (n == 0) s |= schan::kEnabled;
        wr32(ctx, rec + schan::kStatus, s | schan::kActive);
        wr32(ctx, c + sctx::kDataType, type);
        uint32_t r;
        if (rd32(ctx, rec + schan::kMixer) == 0) {
            const uint32_t mixer = routine(ctx, kCreateInstrument, 0x61bb0u, {rd32(ctx, c + sctx::kMixerTemplate), 0});
            wr32(ctx, rec + schan::kMixer, mixer);
            if (negative(mixer)) return mixer;
            r = audio(ctx, kAStartInstrument, 0x61bc8u, {mixer, 0});
            if (negative(r)) return r;
            r = routine(ctx, kCreateAudioOutputIns, 0x61bd8u, {c, n});
            if (negative(r)) return r;
        }
        if (rd32(ctx, rec + schan::kSampler) != 0) return 0;
        if (type == kTypeMpau) {
            r = audio(ctx, kALoadInstrument, 0x61c0cu, {kMpegSampler, 0, kMpegSamplerPriority});
            wr32(ctx, rec + schan::kSampler, r);
        } else if (type == kTypeSnds) {
            r = routine(ctx, kCreateThdoAudioChannelIns, 0x61c2cu, {c, h});
            buffers = rd32(ctx, h + 24);
            rate = rd32(ctx, h + 44);
            amplitude = rd32(ctx, h + 28);
            pan = rd32(ctx, h + 32);
        } else {
            return kErrUnsupported;
        }
        if (negative(r)) return r;
        const uint32_t sampler = rd32(ctx, rec + schan::kSampler), mixer = rd32(ctx, rec + schan::kMixer);
        const bool stereo = rd32(ctx, rec + schan::kSampleChannels) != 1;
        r = audio(ctx, kAConnectInstrumentParts, 0x61c84u, {sampler, kOutPort, 0, mixer, kSignalPort, 0});
        if (negative(r)) return r;
        if (stereo) {
            r = audio(ctx, kAConnectInstrumentParts, 0x61cb0u, {sampler, kOutPort, 1, mixer, kSignalPort, 1});
            if (negative(r)) return r;
        }
        routine(ctx, kMuteChannel, 0x61cc8u, {c, n, 0});
        if (rd32(ctx, rec + schan::kRestore) == 0xFFFFFFFFu) {
            r = routine(ctx, kSetChannelAmplitude, 0x61ce4u, {c, n, amplitude});
            if (negative(r)) return r;
        }
        if (!stereo) {
            const uint32_t stored = rd32(ctx, rec + schan::kPan);
            r = routine(ctx, kSetChannelPan, 0x61d10u, {c, n, stored != 0 ? stored : pan});
            if (negative(r)) return r;
        }
        r = routine(ctx, kInitSoundSpooler, 0x61d3cu, {c, n, type, buffers, rate, amplitude});
        if (negative(r)) return r;
        routine(ctx, kUnMuteChannel, 0x61d50u, {c, n, 0});
        return 0;
    });
    return 0;
}

// StopAllAudioChannels(context, flush).
uint64_t FN_StopAllAudioChannels__61dd8(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], flush = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        for (uint32_t n = 0; n < kChannelCount; ++n) routine(ctx, kStopChannel, 0x61dfcu, {c, n, flush});
        return 0u;
    });
    return 0;
}

// CloseAllAudioChannels(context): every channel closed, then the decoder
// told to close for an 'MPAU' context.
uint64_t FN_CloseAllAudioChannels__61e40(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        for (uint32_t n = 0; n < kChannelCount; ++n) routine(ctx, kCloseChannel, 0x61e60u, {c, n});
        if (rd32(ctx, c + sctx::kDataType) == kTypeMpau) routine(ctx, kCloseMPEGDecoder, 0x61e90u, {c});
        return 0u;
    });
    return 0;
}

// FlushAllAudioChannels(context): the status of channel 7's flush.
uint64_t FN_FlushAllAudioChannels__61eb4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        uint32_t r = 0;
        for (uint32_t n = 0; n < kChannelCount; ++n) r = routine(ctx, kFlushChannel, 0x61ed4u, {c, n});
        return r;
    });
    return 0;
}

// BeginSAudioPlaybackIfAppropriate(context, n): an idle spooler with queued
// buffers is started (the clock channel sets the stream's clock from the
// first), a paused one resumed; then the layer's mute is lifted.
uint64_t FN_BeginSAudioPlaybackIfAppropriate__61f08(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4];
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    if (!has(ctx, rec, schan::kEnabled | schan::kActive)) {
        ctx->r[3] = 0;
        return 0;
    }
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t sp = rd32(ctx, rec + schan::kSpooler);
        const uint32_t s = routine(ctx, kSsplGetSpoolerStatus, 0x61f50u, {sp});
        if ((s & kSpoolerQueued) && !(s & kSpoolerStarted)) {
            routine(ctx, kSsplStartSpoolerTags, 0x61f74u, {sp, 0});
            if (n == rd32(ctx, c + sctx::kClockChannel)) {
                if (const uint32_t node = routine(ctx, kFirstActiveNode, 0x61f8cu, {sp}))
                    set_clock_from_buffer(ctx, c, sp, node, 0x61fa0u);
            }
        } else if (s & kSpoolerPaused) {
            routine(ctx, kSsplResume, 0x61ffcu, {sp});
        } else {
            return 0;
        }
        return routine(ctx, kUnMuteChannel, 0x62010u, {c, n, 0});
    });
    return 0;
}

// StartSAudioChannel(context, n, flush): an enabled, inactive channel with
// a spooler made active, its waiting data queued and its playback begun.
uint64_t FN_StartSAudioChannel__62040(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], n = ctx->r[4], flush = ctx->r[5] & 0xff;
    if (n >= kChannelCount) {
        ctx->r[3] = kErrChannel;
        return 0;
    }
    const uint32_t rec = channel_at(c, n);
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (!has(ctx, rec, schan::kEnabled) || has(ctx, rec, schan::kActive) || rd32(ctx, rec + schan::kSpooler) == 0)
            return 0;
        uint32_t r = 0;
        if (flush) r = routine(ctx, kFlushChannel, 0x62090u, {c, n});
        wr32(ctx, rec + schan::kStatus, status(ctx, rec) | schan::kActive);
        if (rd32(ctx, c + sctx::kDataType) == kTypeSnds) routine(ctx, kQueueWaitingMsgs, 0x620c0u, {c, n});
        routine(ctx, kBeginPlayback, 0x620d0u, {c, n});
        return r;
    });
    return 0;
}

// FirstActiveNode(spooler): the first queued buffer, or 0.
uint64_t FN_FirstActiveNode__62164(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    const uint32_t first = rd32(ctx, sp + spooler::kFirstNode);
    ctx->r[3] = first == sp + spooler::kListEnd ? 0 : first;
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_CreateAudioOutputIns__60fa0),        GAME_ROW(FN_CreateThdoAudioChannelIns__61190),
    GAME_ROW(FN_SetSAudioChannelAmplitude__61238),   GAME_ROW(FN_SetSAudioChannelPan__61374),
    GAME_ROW(FN_GetSAudioChannelAmplitude__614a0),   GAME_ROW(FN_GetSAudioChannelPan__614f0),
    GAME_ROW(FN_MuteSAudioChannel__61524),           GAME_ROW(FN_InternalStopSAudioChannel__615bc),
    GAME_ROW(FN_FlushSAudioChannel__6162c),          GAME_ROW(FN_InternalPauseSAudioChannel__61730),
    GAME_ROW(FN_StopSAudioChannel__6178c),           GAME_ROW(FN_CloseSAudioChannel__61818),
    GAME_ROW(FN_UnMuteSAudioChannel__61a40),         GAME_ROW(FN_InitSAudioChannel__61ae8),
    GAME_ROW(FN_StopAllAudioChannels__61dd8),        GAME_ROW(FN_CloseAllAudioChannels__61e40),
    GAME_ROW(FN_FlushAllAudioChannels__61eb4),       GAME_ROW(FN_BeginSAudioPlaybackIfAppropriate__61f08),
    GAME_ROW(FN_StartSAudioChannel__62040),          GAME_ROW(FN_FirstActiveNode__62164)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
