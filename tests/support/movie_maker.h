// Synthetic movie stream files, laid out as an authoring tool lays them
// out: the stream header naming an 'MPVD' and an 'MPAU' subscriber, the
// marker table, the channel headers ('VHDR' with the picture period, 'MHDR'
// with the first audio frame's header), then the MP2 frames in chunks of
// up to four ('1FRM' .. '4FRM', stamped with their first frame's time) and
// every MPEG-1 picture as a 'FRAM' chunk with its presentation stamp (in
// display order), merged in time order and packed in blocks.
//
//     movie::MovieStream m;
//     m.audio_frames = make_mp2_frames(30, 2, 44100);
//     m.pictures = make_mpeg1_pictures(320, 240, colours, 2);
//     folders.write_data("movie.str", as_string(m.bytes()));
//
// The builder refuses a layout the player cannot play (layout() says why):
// the MPEG-audio subscriber keeps at most 230 compressed chunks at its
// decoder and rejects a further one, which aborts the stream, and the six
// stream buffers can all be waiting there, so no six consecutive blocks
// may hold more than 230 audio chunks; and the stream's subscriber
// messages, one per chunk the six buffers hold, come from the kernel's
// 1,024 messages together with those the movie's threads make.
#pragma once

#include <cstdint>
#include <vector>

#include "support/stream_maker.h"

namespace tessel::testbed::movie {

// Compressed chunks the MPEG-audio subscriber can have at its decoder.
constexpr uint32_t kDecoderChunks = 230;
// Stream buffers the movie player reads ahead, whatever the header says.
constexpr uint32_t kPlayerBuffers = 6;
// The kernel's messages, and those a movie of this layout needs besides
// the stream's subscriber messages: the 274 its threads hold while it plays
// (the player's, the stream's halt and acquisition messages, the
// acquisition's, the MPEG-audio subscriber's 230 decoder and 8 output
// records, the video subscriber's) and one made to end the data
// acquisition. With fewer the movie plays but cannot end its threads.
constexpr uint32_t kKernelMessages = 1024;
constexpr uint32_t kMovieOwnMessages = 275;
// The largest subscriber-message count a movie's header may ask for.
constexpr uint32_t kMaxMessageCount = kKernelMessages - kMovieOwnMessages;

enum class Refusal {
    None,
    ChunkOverBlock,      // a chunk larger than a block
    AudioChunksAtOnce,   // more than kDecoderChunks audio chunks in six consecutive blocks
    MessagesOverKernel,  // a message count over kMaxMessageCount
};

struct MovieLayout {
    // The whole file, also when refused (to show what the player makes of
    // it); empty when a chunk does not fit in a block.
    stream::Bytes file;
    Refusal refusal = Refusal::None;
    uint32_t messages = 0;           // the header's subscriber-message count
    uint32_t most_audio_chunks = 0;  // the most audio chunks six consecutive blocks hold
};

struct MovieStream {
    std::vector<std::vector<uint8_t>> audio_frames;  // MP2 frames of 1,152 samples, at 44,100 Hz
    std::vector<std::vector<uint8_t>> pictures;      // MPEG-1 pictures in coding order
    uint32_t frames_per_chunk = 4;                    // MP2 frames an audio chunk holds, 1 to 4
    uint32_t picture_period = 3600;                   // 90 kHz units (25 pictures a second)
    uint32_t block_size = 4096;
    int32_t video_priority = -2, audio_priority = 10;

    // Time stamp (90 kHz units) of the picture shown i-th, and the stream
    // times (audio clock ticks of 184 frames) of audio frame k and of the
    // picture shown i-th.
    uint32_t pts(size_t i) const { return static_cast<uint32_t>(i) * picture_period; }
    static uint32_t audio_time(size_t k) { return static_cast<uint32_t>(k * 1152 / 184); }
    uint32_t picture_time(size_t i) const { return static_cast<uint32_t>(uint64_t{pts(i)} * 44100 / (90000ull * 184)); }
    // The place of each picture (in coding order) in display order, read
    // from its temporal reference within its group of pictures.
    std::vector<size_t> display_order() const;

    MovieLayout layout() const;
    // The whole file; empty when the layout is refused.
    stream::Bytes bytes() const {
        MovieLayout l = layout();
        return l.refusal == Refusal::None ? std::move(l.file) : stream::Bytes{};
    }
};

// A silent MPEG-1 Layer II frame (stereo, 44,100 Hz, 192 kbit/s, 626
// bytes): the header and every subband without bits.
std::vector<uint8_t> silent_mp2_frame();

}  // namespace tessel::testbed::movie
