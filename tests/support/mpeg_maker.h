// MPEG streams made at test time with libavcodec's encoders: MPEG-1 Layer
// II audio frames and MPEG-1 video pictures (intra and forward-predicted
// by default, so pictures come out in the order they go in; with
// B-pictures they come out in coding order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::testbed {

// Encoded MP2 frames, one byte vector per frame (1,152 samples each), at
// `bit_rate` bits per second (0: 96,000 mono, 192,000 stereo).
std::vector<std::vector<uint8_t>> make_mp2_frames(int frames, int channels, int rate, int bit_rate = 0);
// Concatenation of frames [first, first + count).
std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts, size_t first = 0, size_t count = SIZE_MAX);

// libavcodec's own decode of an MP2 byte stream (parser + decoder): 1,152
// interleaved stereo int16 frames per MPEG frame, mono duplicated.
std::vector<int16_t> reference_mp2_decode(const std::vector<uint8_t>& bytes);

// One flat colour of a picture.
struct Yuv {
    uint8_t y, u, v;
};
// MPEG-1 video pictures of w x h, one flat colour each, as the encoder's
// packets: one packet per picture in coding order (the first carries the
// sequence header, each intra picture its group's header), no sequence end
// code. `b_pictures` is the most B-pictures between two reference pictures.
std::vector<std::vector<uint8_t>> make_mpeg1_pictures(int w, int h, const std::vector<Yuv>& colours, int b_pictures = 0);

// An MPEG-1 video stream of `pictures` pictures of w x h, each filled with
// one colour (Y, Cb, Cr), ending with a sequence end code.
std::vector<uint8_t> make_mpeg1_video(int w, int h, int pictures, uint8_t y = 180, uint8_t u = 100, uint8_t v = 160);

}  // namespace tessel::testbed
