// Ogg Vorbis files made at test time: libavcodec's Vorbis encoder, framed by
// a small Ogg page writer. Header packets get pages of their own; audio
// packets are gathered into pages of at least `min_page` bytes, so a page
// can be larger than one read window of the stream under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace tessel::test {

struct OggSpec {
    int channels = 2;
    int rate = 44100;
    int frames = 44100;        // PCM frames encoded
    size_t min_page = 20000;   // audio bytes gathered per page
    // When set, the rate written into the identification header in place
    // of the encoded one (a file that lies about its rate).
    uint32_t claimed_rate = 0;
    // Zero bytes appended to audio packet number `padded_packet` (counted
    // from 0; none when negative): the decoder passes over bytes past a
    // packet's end, so the sound is the same but the packet can be larger
    // than any read window.
    int padded_packet = -1;
    size_t padding = 0;
    // Sample value of frame f, channel c, in -1..1.
    std::function<float(int f, int c)> signal;
};

// The file's bytes; empty when no encoder is available.
std::vector<uint8_t> make_ogg(const OggSpec& spec);

// The file decoded by stb_vorbis from memory as a whole, converted to int16
// by the stream's rule (x 32767, round to nearest even, clamp).
std::vector<int16_t> decode_whole(const std::vector<uint8_t>& bytes, int* channels = nullptr, int* rate = nullptr);

}  // namespace tessel::test
