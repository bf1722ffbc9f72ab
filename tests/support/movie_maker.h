// Synthetic movie stream files: the stream header naming an 'MPVD' and an
// 'MPAU' subscriber, the marker table, the channel headers ('VHDR' with
// the picture period, 'MHDR' with the first audio frame's header), then
// every MP2 frame as a '1FRM' chunk and every MPEG-1 picture as a 'FRAM'
// chunk with its time stamp, merged in time order and packed in blocks.
//
//     movie::MovieStream m;
//     m.audio_frames = make_mp2_frames(30, 2, 44100);
//     m.pictures = make_mpeg1_pictures(320, 240, colours);
//     folders.write_data("movie.str", as_string(m.bytes()));
#pragma once

#include <cstdint>
#include <vector>

#include "support/stream_maker.h"

namespace tessel::testbed::movie {

struct MovieStream {
    std::vector<std::vector<uint8_t>> audio_frames;  // MP2 frames of 1,152 samples, at 44,100 Hz
    std::vector<std::vector<uint8_t>> pictures;      // MPEG-1 pictures in coding order
    uint32_t picture_period = 3600;                   // 90 kHz units (25 pictures a second)
    uint32_t block_size = 4096;
    int32_t video_priority = -2, audio_priority = 10;

    // Time stamp of picture i (90 kHz units) and the stream times (audio
    // clock ticks of 184 frames) of audio frame k and picture i.
    uint32_t pts(size_t i) const { return static_cast<uint32_t>(i) * picture_period; }
    static uint32_t audio_time(size_t k) { return static_cast<uint32_t>(k * 1152 / 184); }
    uint32_t picture_time(size_t i) const { return static_cast<uint32_t>(uint64_t{pts(i)} * 44100 / (90000ull * 184)); }
    // The whole file; empty when a chunk does not fit in a block.
    stream::Bytes bytes() const;
};

// A silent MPEG-1 Layer II frame (stereo, 44,100 Hz, 192 kbit/s, 626
// bytes): the header and every subband without bits.
std::vector<uint8_t> silent_mp2_frame();

}  // namespace tessel::testbed::movie
