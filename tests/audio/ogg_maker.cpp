/*
 * Encodes a generated signal into an Ogg Vorbis stream in memory and decodes such streams back to
 * 16-bit samples. make_ogg runs libavcodec's Vorbis encoder, cuts its extradata into header
 * packets and passes those, then batches of audio packets, to a PageWriter, which frames and
 * checksums each page and appends it to one byte vector. decode_whole reads through stb_vorbis
 * instead, so encoder and decoder are separate implementations.
 */
#include "ogg_maker.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace tessel::test {
namespace {

// Ogg's checksum takes the top bit first, starts at zero and has no final inversion, so zlib's
// crc32 gives other values. The table is filled on the first call and kept.
uint32_t ogg_crc(const uint8_t* p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            table[i] = r;
        }
        ready = true;
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

struct PageWriter {
    std::vector<uint8_t> out;
    uint32_t seq = 0;
    // Writes the packets as one page, each of them whole. The segment count is a single byte, so
    // together they may need at most 255 lacing values.
    void page(const std::vector<std::vector<uint8_t>>& packets, int64_t granule, uint8_t flags) {
        std::vector<uint8_t> lacing, body;
        for (const auto& p : packets) {
            size_t n = p.size();
            while (n >= 255) {
                lacing.push_back(255);
                n -= 255;
            }
            // A value below 255 ends the packet, so an exact multiple needs a closing zero: 510
            // bytes lace as 255, 255, 0. Without it the next packet would be joined on.
            lacing.push_back(static_cast<uint8_t>(n));
            body.insert(body.end(), p.begin(), p.end());
        }
        std::vector<uint8_t> h = {'O', 'g', 'g', 'S', 0, flags};
        for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(granule) >> (8 * i)));
        const uint32_t serial = 0x7E55E1;
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(serial >> (8 * i)));
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(seq >> (8 * i)));
        ++seq;
        // The checksum is taken over the page with its own field zero, then stored at offset 22: 6
        // bytes of capture, version and flags, 8 of granule, 4 of serial, 4 of sequence.
        for (int i = 0; i < 4; ++i) h.push_back(0);
        h.push_back(static_cast<uint8_t>(lacing.size()));
        h.insert(h.end(), lacing.begin(), lacing.end());
        h.insert(h.end(), body.begin(), body.end());
        const uint32_t crc = ogg_crc(h.data(), h.size());
        for (int i = 0; i < 4; ++i) h[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        out.insert(out.end(), h.begin(), h.end());
    }
};

// Splits Xiph-laced extradata into the three header packets.
std::vector<std::vector<uint8_t>> split_headers(const uint8_t* d, int n) {
    // The first byte is the number of packets less one, so 2 means three.
    if (n < 3 || d[0] != 2) return {};
    size_t pos = 1, sizes[2] = {0, 0};
    // Sizes are runs of 255 plus a final smaller byte: 255, 45 means 300. Only two are stored; the
    // third packet takes what is left.
    for (int k = 0; k < 2; ++k) {
        while (pos < static_cast<size_t>(n) && d[pos] == 255) sizes[k] += 255, ++pos;
        if (pos >= static_cast<size_t>(n)) return {};
        sizes[k] += d[pos++];
    }
    if (pos + sizes[0] + sizes[1] > static_cast<size_t>(n)) return {};
    std::vector<std::vector<uint8_t>> h(3);
    h[0].assign(d + pos, d + pos + sizes[0]);
    h[1].assign(d + pos + sizes[0], d + pos + sizes[0] + sizes[1]);
    h[2].assign(d + pos + sizes[0] + sizes[1], d + n);
    return h;
}

}  // namespace

// Returns an empty vector when there is no encoder, it does not open, or its headers cannot be
// split.
std::vector<uint8_t> make_ogg(const OggSpec& spec) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libvorbis");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_VORBIS);
    if (!codec) return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = spec.rate;
    av_channel_layout_default(&ctx->ch_layout, spec.channels);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;  // quality-based, valid at every rate
    ctx->global_quality = 5 * FF_QP2LAMBDA;
    // libavcodec's own Vorbis encoder, the fallback above, is marked experimental and opens only
    // with this set.
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return {};
    }
    auto headers = split_headers(ctx->extradata, ctx->extradata_size);
    if (headers.empty()) {
        avcodec_free_context(&ctx);
        return {};
    }
    // Identification header: type, "vorbis", version (4), channels (1), rate (4, little-endian).
    if (spec.claimed_rate != 0 && headers[0].size() >= 16)
        for (int i = 0; i < 4; ++i) headers[0][12 + i] = static_cast<uint8_t>(spec.claimed_rate >> (8 * i));
    PageWriter w;
    // Ogg Vorbis wants the identification header alone on the first page, flagged 0x02 as the
    // beginning of the stream.
    w.page({headers[0]}, 0, 0x02);
    w.page({headers[1], headers[2]}, 0, 0);

    std::vector<std::vector<uint8_t>> pending;
    size_t pending_bytes = 0;
    int64_t granule = 0;
    int audio_packets = 0;
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            pending.emplace_back(pkt->data, pkt->data + pkt->size);
            if (audio_packets++ == spec.padded_packet) pending.back().resize(pending.back().size() + spec.padding, 0);
            pending_bytes += pending.back().size();
            // The granule is the end sample of the latest stamped packet, capped at the signal's
            // length: with 1000 frames, a packet ending at 1024 gives 1000.
            if (pkt->pts != AV_NOPTS_VALUE) granule = std::min<int64_t>(pkt->pts + pkt->duration, spec.frames);
            if (pending_bytes >= spec.min_page && pending.size() < 200) {
                w.page(pending, granule, 0);
                pending.clear();
                pending_bytes = 0;
            }
            av_packet_unref(pkt);
        }
    };
    const int fs = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    AVFrame* frame = av_frame_alloc();
    for (int start = 0; start < spec.frames; start += fs) {
        // The last frame may be short: 2500 samples in frames of 1024 go in as 1024, 1024 and 452.
        const int n = std::min(fs, spec.frames - start);
        frame->nb_samples = n;
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->sample_rate = spec.rate;
        frame->pts = start;
        av_frame_get_buffer(frame, 0);
        for (int c = 0; c < spec.channels; ++c) {
            auto* dst = reinterpret_cast<float*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) dst[i] = spec.signal(start + i, c);
        }
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that the input is over, so the packets it still holds come
    // out.
    avcodec_send_frame(ctx, nullptr);
    drain();
    // Flag 0x04 ends the stream, and the exact length as granule lets a decoder trim the final
    // block's surplus samples.
    w.page(pending, spec.frames, 0x04);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return w.out;
}

// Gives interleaved samples, or none when the stream does not open; channels and rate may be null
// and are then skipped.
std::vector<int16_t> decode_whole(const std::vector<uint8_t>& bytes, int* channels, int* rate) {
    int err = 0;
    stb_vorbis* v = stb_vorbis_open_memory(bytes.data(), static_cast<int>(bytes.size()), &err, nullptr);
    if (!v) return {};
    const stb_vorbis_info info = stb_vorbis_get_info(v);
    if (channels) *channels = info.channels;
    if (rate) *rate = static_cast<int>(info.sample_rate);
    std::vector<int16_t> out;
    for (;;) {
        float** data = nullptr;
        int ch = 0;
        const int n = stb_vorbis_get_frame_float(v, &ch, &data);
        if (n <= 0) break;
        for (int f = 0; f < n; ++f)
            for (int c = 0; c < info.channels; ++c) {
                float x = std::nearbyint(data[c][f] * 32767.0f);
                // Decoded peaks can pass full scale, and the cast needs a value in range: 1.1
                // scales to 36044 and is held at 32767.
                x = x < -32768.0f ? -32768.0f : x > 32767.0f ? 32767.0f : x;
                out.push_back(static_cast<int16_t>(x));
            }
    }
    stb_vorbis_close(v);
    return out;
}

}  // namespace tessel::test
