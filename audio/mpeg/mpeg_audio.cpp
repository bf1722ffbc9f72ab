/*
 * Decodes MPEG-1 Layer II audio to 16-bit stereo with libavcodec and serves it to guest code as
 * folio 7. MpegDecoder::decode cuts input into packets with the parser, and receive_frames queues
 * the decoded frames for pop_frame. mpa_decode empties that queue first; when it is dry, it gets a
 * compressed buffer from a guest callback, decodes it, hands it back and writes one frame to guest
 * memory. Guest decoders sit in a handle table and are looked up again after each callback, which
 * may have changed the table. g_mpeg stands apart from that table.
 */
#include "audio/mpeg/mpeg_audio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "runtime/folio_loader.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"

namespace tessel {

MpegDecoder g_mpeg;

namespace {

// A folio-7 decoder with the serial number it was made with: a callback may
// delete the decoder in use (and a new one may take its handle), which the
// serial tells apart where an address could not.
struct MpaEntry {
    std::unique_ptr<MpegDecoder> decoder;
    uint64_t serial = 0;
};
std::unordered_map<uint32_t, MpaEntry> g_mpa_contexts;
// Incremented before use and never lowered, so a reused handle still gets a new serial.
uint64_t g_mpa_serial = 0;

// MPEG-1, Layer II, a bit-rate index other than free (0) and bad (15), 44,100 Hz.
bool header_ok(uint32_t h) {
    const uint32_t bitrate = (h >> 12) & 0xF;
    // For example 0xFFFD9000 passes with bit-rate index 9, while 0xFFFD9400 fails because its
    // sample-rate bits are 1.
    return (h >> 20) == 0xFFF && (h & (1u << 19)) && ((h >> 17) & 3) == 2 && bitrate != 0 && bitrate != 15 &&
           ((h >> 10) & 3) == 0;
}

}  // namespace

int16_t mpa_float_sample(float f) {
    const float v = f * 32768.0f;
    // NaN is the one value that differs from itself. It and the out-of-range values are dealt with
    // before the cast, which is undefined for them: 1.0 scales to 32768 and is held at 32767,
    // while 0.5 gives 16384.
    if (v != v) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

bool mpa_stereo_samples(const AVFrame* frame, std::vector<int16_t>& samples) {
    const int ch = frame->ch_layout.nb_channels;
    if (frame->sample_rate != 44100 || ch < 1 || ch > 2 || frame->nb_samples != static_cast<int>(kMpaFrameSamples))
        return false;
    samples.resize(kMpaFrameSamples * 2);
    // Mono gives 0, so both outputs read the same channel; stereo gives 1.
    const int r = ch - 1;  // source channel of the right output
    for (uint32_t i = 0; i < kMpaFrameSamples; ++i) {
        int16_t l = 0, rr = 0;
        switch (frame->format) {
            case AV_SAMPLE_FMT_FLTP:
                l = mpa_float_sample(reinterpret_cast<const float*>(frame->extended_data[0])[i]);
                rr = mpa_float_sample(reinterpret_cast<const float*>(frame->extended_data[r])[i]);
                break;
            case AV_SAMPLE_FMT_FLT:
                // Packed formats interleave the channels in one plane, so the index steps by ch;
                // planar formats have one plane per channel.
                l = mpa_float_sample(reinterpret_cast<const float*>(frame->extended_data[0])[i * ch]);
                rr = mpa_float_sample(reinterpret_cast<const float*>(frame->extended_data[0])[i * ch + r]);
                break;
            case AV_SAMPLE_FMT_S16P:
                l = reinterpret_cast<const int16_t*>(frame->extended_data[0])[i];
                rr = reinterpret_cast<const int16_t*>(frame->extended_data[r])[i];
                break;
            case AV_SAMPLE_FMT_S16:
                l = reinterpret_cast<const int16_t*>(frame->extended_data[0])[i * ch];
                rr = reinterpret_cast<const int16_t*>(frame->extended_data[0])[i * ch + r];
                break;
            default:
                return false;
        }
        samples[2 * i] = l;
        samples[2 * i + 1] = rr;
    }
    return true;
}

MpegDecoder::~MpegDecoder() { close(); }

// Does nothing when already open. Each failure path undoes what was set up, so a later call can
// start afresh.
bool MpegDecoder::open() {
    if (opened) return true;
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MP2);
    if (!c) {
        std::printf("[mpeg] no MPEG audio decoder in libavcodec\n");
        return false;
    }
    codec_id = static_cast<uint32_t>(c->id);
    parser = av_parser_init(c->id);
    if (!parser) {
        codec_id = 0;
        std::printf("[mpeg] no MPEG audio parser in libavcodec\n");
        return false;
    }
    codec = avcodec_alloc_context3(c);
    if (!codec || avcodec_open2(codec, c, nullptr) < 0) {
        avcodec_free_context(&codec);
        av_parser_close(parser);
        parser = nullptr;
        codec_id = 0;
        return false;
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) {
        // close copes with a half-built decoder, because the libavcodec free calls accept null
        // pointers.
        close();
        return false;
    }
    partial = false;
    opened = true;
    std::printf("[mpeg] decoder ready (%s)\n", c->name);
    return true;
}

void MpegDecoder::close() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (parser) av_parser_close(parser);
    parser = nullptr;
    codec_id = 0;
    partial = false;
    opened = false;
    // Frames not yet popped are lost as well.
    frames.clear();
}

void MpegDecoder::flush() {
    if (codec) avcodec_flush_buffers(codec);
    if (packet) av_packet_unref(packet);
    if (frame) av_frame_unref(frame);
    if (parser) av_parser_close(parser);
    // The parser is closed and made anew to drop the bytes it has buffered. If that fails it stays
    // null, and decode then returns 0 without doing anything.
    parser = codec_id ? av_parser_init(static_cast<int>(codec_id)) : nullptr;
    partial = false;
    frames.clear();
}

// Returns true once the codec wants more input and false on an error or an unsupported frame. Each
// frame is added to both out and the queue, and result grows by its size in bytes.
bool MpegDecoder::receive_frames(uint32_t h, uint32_t a, uint32_t b, bool start_partial, bool& first,
                                 std::vector<int16_t>& out, int32_t& result) {
    for (;;) {
        const int rc = avcodec_receive_frame(codec, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        MpegAudioFrame f;
        if (!mpa_stereo_samples(frame, f.samples)) {
            av_frame_unref(frame);
            return false;
        }
        out.insert(out.end(), f.samples.begin(), f.samples.end());
        f.header = h;
        f.time = a;
        // Only the first frame out of a buffer gets b, and only if no partial frame was carried
        // in: otherwise that frame began in an earlier buffer, to which these values don't belong.
        f.time_valid = (first && !start_partial) ? b : 0;
        first = false;
        frames.push_back(std::move(f));
        result += static_cast<int32_t>(kMpaFrameBytes);
        av_frame_unref(frame);
    }
}

// Returns the number of PCM bytes produced, 0 when the input completes no frame, or -1 on an
// error, after flush has dropped all parser state and queued frames.
int32_t MpegDecoder::decode(const uint8_t* data, int32_t size, std::vector<int16_t>& out, uint32_t a, uint32_t b) {
    if (!opened || !parser || !codec || !data || size < 1) return 0;
    // The copy exists to add zeroed padding, since libavcodec may read past the end of its input.
    padded.assign(data, data + size);
    padded.resize(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    data = padded.data();
    // Kept apart from p, which changes as frames are completed within this call.
    const bool start_partial = partial;
    bool p = partial;
    bool first = true;
    int32_t result = 0;
    for (;;) {
        uint8_t* fdata = nullptr;
        int fsize = 0;
        const int used = av_parser_parse2(parser, codec, &fdata, &fsize, data, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0 || used > size) {
            flush();
            return -1;
        }
        if (used > 0) {
            data += used;
            size -= used;
        }
        if (fsize <= 0) {
            // Bytes taken without a frame coming out are held by the parser, so a partial frame is
            // pending. If nothing was taken either, the loop must end here or it would spin.
            if (used > 0) {
                p = true;
                if (size > 0) continue;
            }
            partial = p;
            return result;
        }
        // The header check below reads four bytes.
        if (fsize < 4) {
            flush();
            return -1;
        }
        const uint32_t h = (uint32_t(fdata[0]) << 24) | (uint32_t(fdata[1]) << 16) | (uint32_t(fdata[2]) << 8) | fdata[3];
        if (!header_ok(h) || av_new_packet(packet, fsize) < 0) {
            flush();
            return -1;
        }
        std::memcpy(packet->data, fdata, static_cast<size_t>(fsize));
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (sent < 0) {
            flush();
            return -1;
        }
        // A whole frame has come out, so nothing partial is pending until the parser takes more
        // bytes.
        p = false;
        if (!receive_frames(h, a, b, start_partial, first, out, result)) {
            flush();
            return -1;
        }
        // Returns before the parser is called with size 0, which would tell it that the stream has
        // ended.
        if (size == 0) {
            partial = p;
            return result;
        }
    }
}

bool MpegDecoder::pop_frame(MpegAudioFrame& out) {
    if (frames.empty()) return false;
    // The samples are moved out, not copied, and the other fields are read before the front entry
    // is removed.
    out.samples = std::move(frames.front().samples);
    out.header = frames.front().header;
    out.time = frames.front().time;
    out.time_valid = frames.front().time_valid;
    frames.pop_front();
    return true;
}

int32_t write_mpa_frame(PPCContext* ctx, uint32_t pcm, uint32_t header_addr, uint32_t time_addr, uint32_t flag_addr,
                        const MpegAudioFrame& f) {
    // Checked before the first write, so a frame of the wrong size leaves guest memory untouched.
    if (f.samples.size() * sizeof(int16_t) != kMpaFrameBytes) return -1;
    wr32(ctx, header_addr, f.header);
    wr32(ctx, time_addr, f.time);
    wr32(ctx, flag_addr, f.time_valid);
    // Each left and right pair becomes one word with left in the high half: 1 and -1 give
    // 0x0001FFFF. The 16-bit unsigned cast stops a negative right sample from spreading into the
    // left.
    for (uint32_t i = 0; i < kMpaFrameSamples; ++i)
        wr32(ctx, pcm + 4 * i,
             (uint32_t(static_cast<uint16_t>(f.samples[2 * i])) << 16) | static_cast<uint16_t>(f.samples[2 * i + 1]));
    return 0;
}

void mpeg_decoder_register() {
    if (!g_mpeg.opened) g_mpeg.open();
    folio_register(7, 0, reinterpret_cast<M2FolioEntry>(&m2_mpegaudio_decode));
}

// ---- folio 7 --------------------------------------------------------------------

namespace {

constexpr uint32_t kRamEnd = 0x10000000;

int32_t mpa_create(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    // The last address at which a four-byte write still ends within guest RAM, at 0x10000000.
    if (out > 0xFFFFFFC) return -1;
    uint32_t handle = 0;
    // Takes the lowest free slot, so handles of deleted decoders are used again; slot 2 is the
    // base plus 512.
    for (uint32_t slot = 0; slot < kMpaHandleSlots && !handle; ++slot)
        if (!g_mpa_contexts.count(kMpaHandleBase + 256 * slot)) handle = kMpaHandleBase + 256 * slot;
    if (!handle) return -1;
    auto d = std::make_unique<MpegDecoder>();
    if (!d->open()) return -1;
    g_mpa_contexts[handle] = MpaEntry{std::move(d), ++g_mpa_serial};
    wr32(ctx, out, handle);
    return 0;
}

// The decoder a handle names while it is still the one made with `serial`.
MpegDecoder* same_decoder(uint32_t handle, uint64_t serial) {
    auto it = g_mpa_contexts.find(handle);
    return (it != g_mpa_contexts.end() && it->second.serial == serial) ? it->second.decoder.get() : nullptr;
}

// Calls a buffer callback on the calling task's context; false when the
// guest function is not there.
bool call_guest(PPCContext* ctx, uint32_t addr) {
    const RecompFn fn = recomp_lookup(addr);
    if (!fn) return false;
    fn(ctx);
    return true;
}

int32_t mpa_decode(PPCContext* ctx) {
    const uint32_t client = ctx->r[3], handle = ctx->r[4];
    const uint32_t time_addr = ctx->r[5], flag_addr = ctx->r[6], pcm = ctx->r[7], header_addr = ctx->r[8];
    auto it = g_mpa_contexts.find(handle);
    if (it == g_mpa_contexts.end()) return -1;
    // Each limit leaves room for the whole write below 0x10000000. For pcm that is 0x1200 bytes,
    // or 1152 stereo words of four bytes.
    if (client > 0xFFFFFC8 || pcm > 0xFFFEE00 || header_addr > 0xFFFFFFC || time_addr > 0xFFFFFFC ||
        flag_addr > 0xFFFFFFC)
        return -1;
    MpegDecoder* d = it->second.decoder.get();
    const uint64_t serial = it->second.serial;
    MpegAudioFrame f;
    // One compressed buffer can yield several frames, so those left over are served without
    // calling the guest.
    if (d->pop_frame(f)) return write_mpa_frame(ctx, pcm, header_addr, time_addr, flag_addr, f);
    if (!d->open()) return -1;
    std::vector<int16_t> scratch;
    for (;;) {
        const uint32_t sp = ctx->r[1];
        // The words used below reach up to sp + 64, so the highest sp allowed is 0xFFFFFC0.
        if (sp >= 0xFFFFFC1) return -1;
        // Zeroed so that a callback which fills in nothing leaves a length of 0, which is refused
        // below, and not stale stack data.
        for (uint32_t k = 40; k <= 60; k += 4) wr32(ctx, sp + k, 0);
        ctx->r[3] = client;
        ctx->r[4] = sp + 40;
        ctx->r[5] = sp + 44;
        ctx->r[6] = sp + 48;
        ctx->r[7] = sp + 52;
        if (!call_guest(ctx, kGetCompressedBfr)) return -1;
        // The callback may have deleted this decoder, so the old pointer must not be used before
        // this lookup.
        if (!(d = same_decoder(handle, serial))) return -1;
        if (ctx->r[3] != 0) return static_cast<int32_t>(ctx->r[3]);
        const uint32_t buf = rd32(ctx, sp + 40), len = rd32(ctx, sp + 44);
        const uint32_t a = rd32(ctx, sp + 48), b = rd32(ctx, sp + 52);
        // buf is tested first, so the subtraction can't wrap. A refused buffer is still handed
        // back to the guest before the error is returned.
        if (buf > kRamEnd || len > kRamEnd - buf || len < 4) {
            ctx->r[3] = client;
            ctx->r[4] = buf;
            call_guest(ctx, kCompressedBfrRead);
            return -1;
        }
        scratch.clear();
        const int32_t got = d->decode(ctx->mem + buf, static_cast<int32_t>(len), scratch, a, b);
        // The buffer goes back before got is examined, so a failed decode returns it too. The
        // registers are loaded again because guest calls share them.
        ctx->r[3] = client;
        ctx->r[4] = buf;
        if (!call_guest(ctx, kCompressedBfrRead)) return -1;
        if (!(d = same_decoder(handle, serial))) return -1;
        if (ctx->r[3] != 0) return static_cast<int32_t>(ctx->r[3]);
        if (got < 0) return -1;
        // With no complete frame yet, the loop asks for another buffer and the parser keeps the
        // partial data.
        if (d->pop_frame(f)) return write_mpa_frame(ctx, pcm, header_addr, time_addr, flag_addr, f);
    }
}

}  // namespace
}  // namespace tessel

extern "C" {

// The return value says whether the ordinal was handled; the call's own result goes to the guest
// in r3.
uint32_t m2_mpegaudio_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t) {
    if (!ctx || !ctx->mem) return 0;
    switch (ordinal) {
        case 0: ctx->r[3] = static_cast<uint32_t>(tessel::mpa_decode(ctx)); break;
        case 1: ctx->r[3] = static_cast<uint32_t>(tessel::mpa_create(ctx)); break;
        // Deleting an unknown handle also reports 0.
        case 2: tessel::g_mpa_contexts.erase(ctx->r[3]); ctx->r[3] = 0; break;
        case 3: {
            auto it = tessel::g_mpa_contexts.find(ctx->r[3]);
            if (it != tessel::g_mpa_contexts.end()) it->second.decoder->flush();
            ctx->r[3] = 0;
            break;
        }
        default: return 0;
    }
    return 1;
}

void m2_mpegaudio_decode(const uint8_t* data, uint32_t size) {
    std::vector<int16_t> discard;
    // Sizes are capped before the cast, or one above 0x7FFFFFFF would turn negative and be
    // refused.
    tessel::g_mpeg.decode(data, static_cast<int32_t>(std::min<uint32_t>(size, 0x7FFFFFFF)), discard, 0, 0);
    // Nothing here pops these frames, so the queue would grow with each call.
    tessel::g_mpeg.frames.clear();
}

}  // extern "C"
