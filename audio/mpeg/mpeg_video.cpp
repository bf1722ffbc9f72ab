/*
 * Feeds compressed bytes through a libavcodec parser and decoder and queues each picture as RGB555
 * until a caller pops it. feed() optionally vets sequence headers against the configured budgets,
 * then parse() cuts the bytes into pictures, send_picture() hands them to the codec and drain()
 * converts and stamps what comes out. The public methods and the destructor take the mutex; the
 * private helpers expect it held and must not lock it again. The decoder opens on the first feed,
 * so the other calls have to cope with null codec objects.
 */
#include "audio/mpeg/mpeg_video.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tessel {

MpegVideoDecoder g_mpeg_video;

// Fixed-point conversion with coefficients scaled by 256; the added 128 rounds before the shift. Y
// 16 with U and V 128 gives 0 in each channel, black; Y 235 gives (298 * 219 + 128) >> 8 = 255, so
// white is 0x7FFF. Clamping has to come before packing, since an out-of-range channel would spill
// into its neighbour's bits. Bit 15 stays clear.
uint16_t yuv_to_rgb555(int y, int u, int v) {
    const int c = 298 * (y - 16), d = u - 128, e = v - 128;
    auto clamp = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
    const int r = clamp((c + 409 * e + 128) >> 8);
    const int g = clamp((c - 100 * d - 208 * e + 128) >> 8);
    const int b = clamp((c + 516 * d + 128) >> 8);
    return static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
}

void write_rgb555(const AVFrame* p, uint8_t* dst, int cols, int rows, size_t stride) {
    // MPEG-1 pictures are 4:2:0 with three planes; anything else stays black.
    if (p->format != AV_PIX_FMT_YUV420P || !p->data[0] || !p->data[1] || !p->data[2]) return;
    // A larger picture is cropped, not scaled. A smaller one leaves the rest of dst untouched, so
    // the caller must have filled it beforehand, as drain() does with zeros for a black border.
    cols = std::min(cols, p->width);
    rows = std::min(rows, p->height);
    for (int y = 0; y < rows; ++y) {
        const uint8_t* yl = p->data[0] + static_cast<ptrdiff_t>(y) * p->linesize[0];
        // Each chroma sample covers a 2 x 2 block of pixels, hence the halved row here and the
        // halved column below.
        const uint8_t* ul = p->data[1] + static_cast<ptrdiff_t>(y / 2) * p->linesize[1];
        const uint8_t* vl = p->data[2] + static_cast<ptrdiff_t>(y / 2) * p->linesize[2];
        uint8_t* row = dst + static_cast<size_t>(y) * stride;
        for (int x = 0; x < cols; ++x) {
            const uint16_t px = yuv_to_rgb555(yl[x], ul[x / 2], vl[x / 2]);
            // High byte first whatever the host's byte order: pure red, 0x7C00, is stored as 7C
            // 00.
            row[2 * x] = static_cast<uint8_t>(px >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(px);
        }
    }
}

MpegVideoDecoder::~MpegVideoDecoder() {
    std::lock_guard lk(mutex);
    close();
}

// Works on a half-opened decoder too: the libavcodec free calls accept null and reset the pointers
// they are given. av_parser_close does not, so parser is cleared by hand. Queued pictures go as
// well.
void MpegVideoDecoder::close() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (parser) av_parser_close(parser);
    parser = nullptr;
    avcodec_free_context(&codec);
    opened = false;
    restart_pts = true;
    last_pts = 0;
    frames.clear();
}

void MpegVideoDecoder::restart_parser() {
    if (parser) av_parser_close(parser);
    parser = av_parser_init(AV_CODEC_ID_MPEG1VIDEO);
    // Without a parser nothing can be cut into pictures, so the decoder counts as closed and
    // feed() will call open() again.
    if (!parser) opened = false;
}

bool MpegVideoDecoder::open() {
    close();
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MPEG1VIDEO);
    if (!c) {
        std::printf("[mpeg-video] no MPEG-1 video decoder in libavcodec\n");
        return false;
    }
    codec = avcodec_alloc_context3(c);
    // The chain stops at the first failure and leaves the later pointers null, which close()
    // tolerates.
    if (!codec || avcodec_open2(codec, c, nullptr) < 0 || !(parser = av_parser_init(AV_CODEC_ID_MPEG1VIDEO)) ||
        !(packet = av_packet_alloc()) || !(frame = av_frame_alloc())) {
        close();
        return false;
    }
    opened = true;
    restart_pts = true;
    return true;
}

// The null check lets flush() run before anything was opened. With restart_pts set, the next
// picture without a time of its own starts from its feed's time instead of continuing from
// last_pts.
void MpegVideoDecoder::forget_pictures() {
    if (codec) avcodec_flush_buffers(codec);
    frames.clear();
    restart_pts = true;
    last_pts = 0;
}

uint32_t MpegVideoDecoder::check_header(const std::vector<uint8_t>& b, size_t at) {
    // Width and height are 12 bits each, packed into the three bytes after the start code. Bytes
    // 24 01 B0 give 0x240 = 576 and 0x1B0 = 432.
    const uint32_t w = (uint32_t(b[at + 4]) << 4) | (b[at + 5] >> 4);
    const uint32_t h = (uint32_t(b[at + 5] & 0xF) << 8) | b[at + 6];
    // Sizes are rounded up to whole 16-pixel macroblocks before the limits are applied.
    const uint32_t aw = (w + 15) & ~15u, ah = (h + 15) & ~15u;
    uint32_t err = 0;
    if (aw >= 2731) {
        err = kErrVideoTooWide;
    } else {
        const uint32_t bitstream_need = aw <= 341 ? 16384 : aw <= 682 ? 32768 : aw < 1366 ? 65536 : 131072;
        // Room for two 4:2:0 pictures at 1.5 bytes a pixel, rounded up to 8,192 bytes. For 576 x
        // 432 that is 746,496, rounded to 753,664, and the bitstream need above is 32,768.
        const uint32_t picture_need = (3 * aw * ah + 8191) & ~8191u;
        if ((check_frame && picture_need > frame_budget) || (check_bitstream && bitstream_need > bitstream_budget))
            err = kErrVideoBuffers;
    }
    if (err) {
        forget_pictures();
        // After a refusal, feed() holds back all input until a sequence header passes the check.
        check_pending = true;
        carry.clear();
    }
    return err;
}

// Empties the codec after each send, so that the next packet is not turned away for undelivered
// output. The result counts pictures decoded, including any that pushed an older one out of the
// queue.
int32_t MpegVideoDecoder::drain(uint32_t flags, uint32_t pts, uint32_t user_data) {
    int32_t count = 0;
    while (avcodec_receive_frame(codec, frame) == 0) {
        DecodedVideoFrame f;
        f.pixels.assign(kVideoFrameBytes, 0);
        write_rgb555(frame, f.pixels.data(), kVideoWidth, kVideoHeight, kVideoWidth * 2);
        // The picture's own time wins. Otherwise the first picture after a restart takes the
        // feed's time, or 0, and later ones follow 3,600 ticks apart, which is 40 ms at 90 kHz.
        if (frame->pts != AV_NOPTS_VALUE && frame->pts >= 0) {
            f.pts = static_cast<uint32_t>(frame->pts);
        } else if (restart_pts) {
            f.pts = (flags & kFeedPtsValid) ? pts : 0;
        } else {
            f.pts = last_pts + 3600;
        }
        last_pts = f.pts;
        restart_pts = false;
        f.user_data = user_data;
        av_frame_unref(frame);
        frames.push_back(std::move(f));
        ++count;
        // Nobody pops: the oldest picture gives way.
        if (frames.size() > kVideoQueueMax) {
            frames.pop_front();
            // The counter keeps running, but only the first eight drops are reported.
            if (++dropped <= 8)
                std::fprintf(stderr, "[mpeg-video] picture queue full (%u): oldest picture dropped (%llu so far)\n",
                             kVideoQueueMax, static_cast<unsigned long long>(dropped));
        }
    }
    return count;
}

int32_t MpegVideoDecoder::send_picture(uint8_t* bytes, int size, uint32_t flags, uint32_t pts, uint32_t user_data) {
    // The packet only borrows the parser's bytes. It has no buffer reference, so the codec makes
    // its own copy and the unref below frees nothing of the parser's.
    packet->data = bytes;
    packet->size = size;
    packet->pts = parser->pts;
    packet->dts = parser->dts;
    // A picture the decoder refuses is dropped; parsing goes on.
    const int32_t count = avcodec_send_packet(codec, packet) == 0 ? drain(flags, pts, user_data) : 0;
    av_packet_unref(packet);
    return count;
}

int32_t MpegVideoDecoder::parse(const uint8_t* data, uint64_t size, uint32_t flags, uint32_t pts,
                                uint32_t user_data) {
    int32_t count = 0;
    const int64_t stamp = (flags & kFeedPtsValid) ? static_cast<int64_t>(pts) : AV_NOPTS_VALUE;
    // Data that ends with a sequence end code completes the sequence's last
    // picture, which the parser would otherwise hold until more data came.
    const bool sequence_ends = data && size >= 4 && data[size - 4] == 0 && data[size - 3] == 0 &&
                               data[size - 2] == 1 && data[size - 1] == 0xB7;
    // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end
    // of what it is given, so it parses a copy with that many zeros after it.
    std::vector<uint8_t> padded;
    if (data && size > 0) {
        padded.reserve(size + AV_INPUT_BUFFER_PADDING_SIZE);
        padded.assign(data, data + size);
        padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        data = padded.data();
    }
    while (data && size > 0) {
        uint8_t* out = nullptr;
        int out_size = 0;
        // The parser takes an int length, so a 64-bit size is handed over in pieces of at most 1
        // GB.
        const int chunk = static_cast<int>(std::min<uint64_t>(size, 1u << 30));
        const int used = av_parser_parse2(parser, codec, &out, &out_size, data, chunk, stamp, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        if (out_size > 0) count += send_picture(out, out_size, flags, pts, user_data);
        // No bytes taken and no picture out means no progress; without this exit the loop would
        // spin forever.
        if (used == 0 && out_size <= 0) break;
        data += used;
        size -= static_cast<uint64_t>(used);
    }
    if ((flags & kFeedEndOfStream) || sequence_ends) {
        // The parser holds the last picture until it sees what follows it:
        // at the end of the stream or of the sequence it gives it up, then
        // the decoder drains.
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, codec, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0) count += send_picture(out, out_size, flags, pts, user_data);
        // A null packet puts the codec into draining mode, which releases pictures held back for
        // reordering. It then refuses further input until its buffers are flushed.
        if (avcodec_send_packet(codec, nullptr) == 0) count += drain(flags, pts, user_data);
        // Ready for the next stream; the pictures stay queued. A stream that
        // ended without its end code leaves the parser inside a picture, and
        // it would take the next stream's first bytes for that picture's end,
        // so the next stream starts on a fresh parser.
        avcodec_flush_buffers(codec);
        restart_parser();
    }
    return count;
}

// Returns the number of pictures decoded, -1 when the decoder cannot be opened, or a kErrVideo
// code, which is also negative as an int32_t.
int32_t MpegVideoDecoder::feed(const uint8_t* data, uint64_t size, uint32_t flags, uint32_t pts,
                               uint32_t user_data) {
    std::lock_guard lk(mutex);
    if (!opened && !open()) return -1;
    if (flags & kFeedDiscontinuity) {
        forget_pictures();
        carry.clear();
    }
    if (!data) size = 0;
    if (!check_frame && !check_bitstream) return parse(data, size, flags, pts, user_data);

    // Work joins the tail of the previous feed to the new bytes, so a header split between two
    // calls is still found.
    std::vector<uint8_t> work = carry;
    if (size) work.insert(work.end(), data, data + size);
    auto find_header = [&work](size_t from) -> size_t {
        for (size_t i = from; i + 4 <= work.size(); ++i)
            if (work[i] == 0 && work[i + 1] == 0 && work[i + 2] == 1 && work[i + 3] == 0xB3) return i;
        return work.size();
    };
    // A check needs 7 bytes from the start code on, so 6 is the longest piece of an unfinished
    // header. A whole header never fits in the tail, so none is checked twice.
    auto keep_tail = [&] { carry.assign(work.end() - static_cast<ptrdiff_t>(std::min<size_t>(6, work.size())), work.end()); };
    if (check_pending) {
        const size_t at = find_header(0);
        if (at == work.size()) {
            keep_tail();
            return 0;
        }
        // The header has begun but its size fields are not all here; keep it from its start code
        // and wait for more.
        if (work.size() - at < 7) {
            carry.assign(work.begin() + static_cast<ptrdiff_t>(at), work.end());
            return 0;
        }
        if (const uint32_t err = check_header(work, at)) return static_cast<int32_t>(err);
        check_pending = false;
        carry.clear();
        // Parsing starts at the header and drops what came before it. It reads from work because
        // carried bytes have not reached the parser yet in this state.
        return parse(work.data() + at, work.size() - at, flags, pts, user_data);
    }
    for (size_t at = find_header(0); at < work.size() && work.size() - at >= 7; at = find_header(at + 1))
        if (const uint32_t err = check_header(work, at)) return static_cast<int32_t>(err);
    keep_tail();
    // Here the parser gets only the new bytes: the carried tail went through it in the previous
    // feed, and passing work would repeat those bytes.
    return parse(data, size, flags, pts, user_data);
}

int32_t MpegVideoDecoder::has_frame() {
    std::lock_guard lk(mutex);
    return frames.empty() ? 0 : 1;
}

int32_t MpegVideoDecoder::pop_frame(uint8_t* dst, uint64_t capacity, uint32_t* pts, uint32_t* user_data) {
    std::lock_guard lk(mutex);
    // A destination too small for the 497,664-byte image gets 0 and the picture stays queued, so
    // the caller can retry.
    if (frames.empty() || !dst || capacity < frames.front().pixels.size()) return 0;
    const DecodedVideoFrame& f = frames.front();
    std::memcpy(dst, f.pixels.data(), f.pixels.size());
    if (pts) *pts = f.pts;
    if (user_data) *user_data = f.user_data;
    frames.pop_front();
    return 1;
}

int32_t MpegVideoDecoder::configure_buffers(uint32_t fb, uint32_t bb, bool cf, bool cb) {
    std::lock_guard lk(mutex);
    frame_budget = fb;
    bitstream_budget = bb;
    check_frame = cf;
    check_bitstream = cb;
    // With either check on, nothing is decoded until a sequence header fits the new budgets.
    check_pending = cf || cb;
    carry.clear();
    if (codec) avcodec_flush_buffers(codec);
    if (packet) av_packet_unref(packet);
    if (frame) av_frame_unref(frame);
    // A fresh parser, so a partly gathered picture from before the change cannot join the next
    // data.
    if (parser) restart_parser();
    frames.clear();
    restart_pts = true;
    last_pts = 0;
    return 0;
}

void MpegVideoDecoder::flush() {
    std::lock_guard lk(mutex);
    forget_pictures();
}

}  // namespace tessel

extern "C" {

int32_t m2_mpeg_video_feed(const void* data, uint32_t length, uint32_t flags, uint32_t stamp, uint32_t user) {
    return tessel::g_mpeg_video.feed(static_cast<const uint8_t*>(data), length, flags, stamp, user);
}
int32_t m2_mpeg_video_has_frame(void) { return tessel::g_mpeg_video.has_frame(); }
int32_t m2_mpeg_video_pop_frame(void* dst, uint32_t capacity, uint32_t* stamp, uint32_t* user) {
    return tessel::g_mpeg_video.pop_frame(static_cast<uint8_t*>(dst), capacity, stamp, user);
}
int32_t m2_mpeg_video_configure_buffers(uint32_t ref_capacity, uint32_t strip_capacity, uint32_t ref_flag,
                                        uint32_t strip_flag) {
    // The ref pair becomes the picture budget and its check, the strip pair the bitstream budget
    // and its check.
    return tessel::g_mpeg_video.configure_buffers(ref_capacity, strip_capacity, ref_flag != 0, strip_flag != 0);
}
void m2_mpeg_video_flush(void) { tessel::g_mpeg_video.flush(); }
void m2_mpeg_video_reset(void) { tessel::g_mpeg_video.reset(); }

}  // extern "C"
