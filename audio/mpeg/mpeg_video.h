// MPEG-1 video decoding for the guest's MPEG video device: compressed bytes
// go in as the device writes them; every picture that comes out is
// converted at once to a 576 x 432 big-endian RGB555 image and queued with
// its 90 kHz time and a caller word. One process-wide decoder,
// g_mpeg_video, behind the C entry points below; one mutex, taken inside
// the device's own MPEG lock. Still pictures decode separately, each with a
// decoder of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;
struct AVFrame;

namespace tessel {

constexpr int kVideoWidth = 576;
constexpr int kVideoHeight = 432;
constexpr uint32_t kVideoFrameBytes = kVideoWidth * kVideoHeight * 2;  // 497,664
constexpr uint32_t kVideoQueueMax = 32;

constexpr uint32_t kFeedPtsValid = 1u << 31;
constexpr uint32_t kFeedEndOfStream = 1u << 29;
constexpr uint32_t kFeedDiscontinuity = 1u << 27;
constexpr uint32_t kErrVideoBuffers = 0xD57B9006u;  // buffers too small for the picture
constexpr uint32_t kErrVideoTooWide = 0xD57B9017u;

struct DecodedVideoFrame {
    std::vector<uint8_t> pixels;  // 497,664 bytes, rows of 576 pixels
    uint32_t pts = 0;
    uint32_t user_data = 0;
};

class MpegVideoDecoder {
public:
    MpegVideoDecoder() = default;
    ~MpegVideoDecoder();
    MpegVideoDecoder(const MpegVideoDecoder&) = delete;
    MpegVideoDecoder& operator=(const MpegVideoDecoder&) = delete;

    int32_t feed(const uint8_t* data, uint64_t size, uint32_t flags, uint32_t pts, uint32_t user_data);
    int32_t has_frame();
    int32_t pop_frame(uint8_t* dst, uint64_t capacity, uint32_t* pts, uint32_t* user_data);
    int32_t configure_buffers(uint32_t frame_budget, uint32_t bitstream_budget, bool check_frame,
                              bool check_bitstream);
    void flush();
    void reset() { flush(); }

    AVCodecContext* codec = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::deque<DecodedVideoFrame> frames;
    std::mutex mutex;
    bool opened = false;
    bool restart_pts = true;
    uint32_t last_pts = 0;
    uint32_t frame_budget = 0;
    uint32_t bitstream_budget = 0;
    bool check_frame = false;
    bool check_bitstream = false;
    bool check_pending = false;
    std::vector<uint8_t> carry;
    uint64_t dropped = 0;  // oldest pictures dropped from a full queue

private:
    bool open();
    void close();
    void forget_pictures();
    // A new parser in place of the current one; without one, the next feed
    // opens the decoder afresh.
    void restart_parser();
    // 0, or the error of a sequence header at `at` (which has its 7 bytes).
    uint32_t check_header(const std::vector<uint8_t>& bytes, size_t at);
    int32_t parse(const uint8_t* data, uint64_t size, uint32_t flags, uint32_t pts, uint32_t user_data);
    int32_t drain(uint32_t flags, uint32_t pts, uint32_t user_data);
    // Sends one parsed picture and drains; the pictures queued.
    int32_t send_picture(uint8_t* bytes, int size, uint32_t flags, uint32_t pts, uint32_t user_data);
};

extern MpegVideoDecoder g_mpeg_video;

// One pixel from Y, Cb, Cr (BT.601 integer form) as RGB555.
uint16_t yuv_to_rgb555(int y, int u, int v);
// Writes the top-left min(picture, cols x rows) pixels of a decoded 4:2:0
// picture as big-endian RGB555, `stride` bytes a row.
void write_rgb555(const AVFrame* picture, uint8_t* dst, int cols, int rows, size_t stride);

// The still's bytes as the decoder gets them (64 zero bytes of padding
// behind): a post-race still's 12-byte prefix is replaced by a 576 x 432
// sequence header when it is decoded at that size.
std::vector<uint8_t> prepare_mpeg_still_packet(const uint8_t* data, size_t count, int32_t width, int32_t height);

}  // namespace tessel

extern "C" {
// Sizes are u32: guest buffers lie below 256 MB.
int32_t m2_mpeg_video_feed(const void* data, uint32_t length, uint32_t flags, uint32_t stamp, uint32_t user);
int32_t m2_mpeg_video_has_frame(void);
int32_t m2_mpeg_video_pop_frame(void* dst, uint32_t capacity, uint32_t* stamp, uint32_t* user);
int32_t m2_mpeg_video_configure_buffers(uint32_t ref_capacity, uint32_t strip_capacity, uint32_t ref_flag,
                                        uint32_t strip_flag);
void m2_mpeg_video_flush(void);
void m2_mpeg_video_reset(void);
// Decodes a still picture into a bitmap of width x height pixels (a value
// below 1: the picture's own); 0, or -1 with nothing written.
int32_t m2_decode_mpeg_still(const void* bitstream, uint32_t length, void* dst, uint32_t dst_size, int32_t width,
                             int32_t height);
}
