/*
 * Makes synthetic MP2 audio and MPEG-1 video with libavcodec, and decodes MP2 back to samples for
 * comparison. Both encoders set up a context, then hand it to one shared loop that pulls frames
 * from a fill callback and passes packets to a take callback, so one output vector is one packet.
 * That loop frees the context, so a caller must not use it afterwards. A missing encoder or a
 * failed open gives an empty result.
 */
#include "mpeg_maker.h"

#include <cmath>
#include <cstring>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace tessel::testbed {
namespace {

// Runs an opened encoder over `count` frames made by `fill`, hands every
// packet to `take`, and frees the encoder.
void run_encoder(AVCodecContext* ctx, int count, const std::function<void(AVFrame*, int)>& fill,
                 const std::function<void(const AVPacket*)>& take) {
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    // Takes whatever packets are ready. The loop ends both when the encoder wants more input and
    // when it is fully flushed, so one send may yield no packet or several.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, p) == 0) {
            take(p);
            av_packet_unref(p);
        }
    };
    for (int n = 0; n < count; ++n) {
        fill(f, n);
        avcodec_send_frame(ctx, f);
        // The encoder holds its own reference to the samples, so dropping ours here gives fill a
        // blank frame to allocate into on each turn.
        av_frame_unref(f);
        drain();
    }
    // A null frame starts the flush; without it, pictures held back for B-picture reordering would
    // be lost.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
}

}  // namespace

std::vector<std::vector<uint8_t>> make_mp2_frames(int frames, int channels, int rate, int bit_rate) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!c) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    // Zero selects a default rate: 96 kbit/s for one channel, otherwise 192 kbit/s.
    ctx->bit_rate = bit_rate ? bit_rate : channels == 1 ? 96000 : 192000;
    if (avcodec_open2(ctx, c, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    run_encoder(ctx, frames, [&](AVFrame* f, int n) {
        f->nb_samples = ctx->frame_size;
        f->format = ctx->sample_fmt;
        av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
        f->sample_rate = rate;
        av_frame_get_buffer(f, 0);
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < ctx->frame_size; ++i)
            for (int ch = 0; ch < channels; ++ch) {
                // Time runs on across frames (with 1,152 samples a frame, frame 1 starts at t =
                // 1152), so the tones have no break at frame borders. The peak of 9000 + 3000
                // stays within 16 bits, and the second channel's main tone has twice the first's
                // frequency, which tells the channels apart.
                const int t = n * ctx->frame_size + i;
                s[i * channels + ch] = static_cast<int16_t>(9000 * std::sin(0.02 * t * (ch + 1)) + 3000 * std::sin(0.3 * t));
            }
    }, [&](const AVPacket* p) { out.emplace_back(p->data, p->data + p->size); });
    return out;
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts, size_t first, size_t count) {
    std::vector<uint8_t> out;
    // Comparing i - first with count avoids the wrap that first + count could have for a huge
    // count. A first past the end gives an empty result.
    for (size_t i = first; i < parts.size() && i - first < count; ++i) out.insert(out.end(), parts[i].begin(), parts[i].end());
    return out;
}

// The result is interleaved pairs whatever the channel count: mono samples are written twice.
std::vector<int16_t> reference_mp2_decode(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out;
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MP2);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    avcodec_open2(ctx, c, nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP2);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            const int ch = f->ch_layout.nb_channels;
            for (int i = 0; i < f->nb_samples; ++i)
                for (int k = 0; k < 2; ++k) {
                    const int src = k < ch ? k : 0;
                    int16_t v = 0;
                    if (f->format == AV_SAMPLE_FMT_S16P) v = reinterpret_cast<int16_t*>(f->extended_data[src])[i];
                    else if (f->format == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t*>(f->data[0])[i * ch + src];
                    else if (f->format == AV_SAMPLE_FMT_FLTP) {
                        // Float samples are scaled to 16 bits and clamped before the cast: 0.5
                        // becomes 16384, and 1.0 would be 32768, so it is held at 32767.
                        const float x = reinterpret_cast<float*>(f->extended_data[src])[i] * 32768.0f;
                        v = static_cast<int16_t>(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
                    }
                    out.push_back(v);
                }
            av_frame_unref(f);
        }
    };
    const uint8_t* data = bytes.data();
    int size = static_cast<int>(bytes.size());
    while (size > 0) {
        uint8_t* o = nullptr;
        int os = 0;
        const int used = av_parser_parse2(parser, ctx, &o, &os, data, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        data += used;
        size -= used;
        if (os > 0) {
            // The packet gets its own buffer because the decoder may read past the end, and
            // av_new_packet adds the padding that needs.
            av_new_packet(p, os);
            std::memcpy(p->data, o, static_cast<size_t>(os));
            avcodec_send_packet(ctx, p);
            av_packet_unref(p);
            receive();
        }
        // Stops when the parser neither consumes nor produces anything, which would otherwise loop
        // forever.
        if (used == 0 && os == 0) break;
    }
    av_frame_free(&f);
    av_packet_free(&p);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return out;
}

// Encodes one flat picture per colour, returned in coding order: with two B-pictures, pictures
// shown as 0 1 2 3 come out as 0 3 1 2.
std::vector<std::vector<uint8_t>> make_mpeg1_pictures(int w, int h, const std::vector<Yuv>& colours, int b_pictures) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_MPEG1VIDEO);
    if (!c) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->gop_size = 12;
    ctx->max_b_frames = b_pictures;
    ctx->bit_rate = 2000000;
    if (avcodec_open2(ctx, c, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    run_encoder(ctx, static_cast<int>(colours.size()), [&](AVFrame* f, int n) {
        const Yuv& k = colours[static_cast<size_t>(n)];
        f->format = ctx->pix_fmt;
        f->width = w;
        f->height = h;
        av_frame_get_buffer(f, 0);
        // Rows are filled one at a time because linesize may exceed the width. The chroma planes
        // are half size each way, 160 x 120 for a 320 x 240 picture.
        for (int row = 0; row < h; ++row) std::memset(f->data[0] + row * f->linesize[0], k.y, static_cast<size_t>(w));
        for (int row = 0; row < h / 2; ++row) {
            std::memset(f->data[1] + row * f->linesize[1], k.u, static_cast<size_t>(w / 2));
            std::memset(f->data[2] + row * f->linesize[2], k.v, static_cast<size_t>(w / 2));
        }
        f->pts = n;
    }, [&](const AVPacket* p) { out.emplace_back(p->data, p->data + p->size); });
    return out;
}

std::vector<uint8_t> make_mpeg1_video(int w, int h, int pictures, uint8_t y, uint8_t u, uint8_t v) {
    std::vector<uint8_t> out = join(make_mpeg1_pictures(w, h, std::vector<Yuv>(static_cast<size_t>(pictures), Yuv{y, u, v})));
    // Appends the MPEG sequence end code, but leaves a failed encode empty so callers can still
    // detect it.
    if (!out.empty()) out.insert(out.end(), {0x00, 0x00, 0x01, 0xB7});
    return out;
}

}  // namespace tessel::testbed
