// Still pictures: a single intra-coded MPEG-1 picture decoded straight into
// a guest bitmap, with a decoder made for the call and freed after it.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio/mpeg/mpeg_video.h"

namespace tessel {
namespace {

// Post-race stills begin with this prefix instead of a sequence header.
constexpr uint8_t kPostRacePrefix[12] = {0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x06, 0x18, 0x18, 0x18, 0x18, 0x18, 0x00};
// A sequence header for 576 x 432, aspect code 1, frame-rate code 2.
constexpr uint8_t kStillSequenceHeader[12] = {0x00, 0x00, 0x01, 0xB3, 0x24, 0x01, 0xB0, 0x12, 0xFF, 0xFF, 0xE0, 0x00};
constexpr size_t kPacketPadding = 64;

struct StillDecoder {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~StillDecoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
};

}  // namespace

std::vector<uint8_t> prepare_mpeg_still_packet(const uint8_t* data, size_t count, int32_t width, int32_t height) {
    std::vector<uint8_t> p(count + kPacketPadding, 0);
    std::memcpy(p.data(), data, count);
    static constexpr uint8_t kGop[4] = {0, 0, 1, 0xB8}, kPicture[4] = {0, 0, 1, 0};
    if (count >= 28 && width == 576 && height == 432 && std::memcmp(data, kPostRacePrefix, 12) == 0 &&
        std::memcmp(data + 12, kGop, 4) == 0 && std::memcmp(data + 20, kPicture, 4) == 0 &&
        ((data[25] >> 3) & 7) == 1)
        std::memcpy(p.data(), kStillSequenceHeader, sizeof kStillSequenceHeader);
    return p;
}

}  // namespace tessel

extern "C" int32_t m2_decode_mpeg_still(const void* bitstream, uint32_t length, void* dst, uint32_t dst_size,
                                        int32_t width, int32_t height) {
    using namespace tessel;
    if (!bitstream || !dst || length == 0) return -1;
    if (static_cast<int64_t>(dst_size) < int64_t{height} * width * 2) return -1;
    const std::vector<uint8_t> bytes =
        prepare_mpeg_still_packet(static_cast<const uint8_t*>(bitstream), length, width, height);
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MPEG1VIDEO);
    if (!c) return -1;
    StillDecoder d;
    d.codec = avcodec_alloc_context3(c);
    // A still is one picture: a damaged one fails rather than showing the
    // decoder's concealment (grey or smeared blocks) as a success.
    if (d.codec) d.codec->err_recognition |= AV_EF_EXPLODE;
    if (!d.codec || avcodec_open2(d.codec, c, nullptr) < 0 || !(d.packet = av_packet_alloc()) ||
        !(d.frame = av_frame_alloc()) || av_new_packet(d.packet, static_cast<int>(length)) < 0)
        return -1;
    std::memcpy(d.packet->data, bytes.data(), length);
    if (avcodec_send_packet(d.codec, d.packet) < 0) return -1;
    if (avcodec_receive_frame(d.codec, d.frame) < 0) {
        avcodec_send_packet(d.codec, nullptr);
        if (avcodec_receive_frame(d.codec, d.frame) < 0) return -1;
    }
    if (d.frame->decode_error_flags != 0 || (d.frame->flags & AV_FRAME_FLAG_CORRUPT)) return -1;
    // A size below 1 stands for the picture's own; the destination must
    // then hold the picture.
    const int w = width < 1 ? d.frame->width : width;
    const int h = height < 1 ? d.frame->height : height;
    if (static_cast<int64_t>(dst_size) < int64_t{h} * w * 2) return -1;
    write_rgb555(d.frame, static_cast<uint8_t*>(dst), w, h, static_cast<size_t>(w) * 2);
    return 0;
}
