#include "support/movie_maker.h"

#include <algorithm>
#include <functional>

namespace tessel::testbed::movie {

namespace sm = tessel::testbed::stream;

constexpr uint32_t kPlayerBuffers = 6;     // the movie player's stream buffers, whatever the header says
constexpr uint32_t kRequestMessages = 16;  // stop, end of stream, branch and client requests

sm::Bytes MovieStream::bytes() const {
    sm::Bytes header = sm::default_stream_header(block_size);
    for (uint32_t at = 116; at < 244; at += 4) sm::put32(header, at, 0);
    sm::put32(header, 116, sm::fourcc("MPVD"));
    sm::put32(header, 120, static_cast<uint32_t>(video_priority));
    sm::put32(header, 124, sm::fourcc("MPAU"));
    sm::put32(header, 128, static_cast<uint32_t>(audio_priority));

    std::vector<sm::Bytes> chunks = {header, sm::marker_table({{0, 0}})};
    sm::Bytes vhdr(12, 0);
    sm::put32(vhdr, 8, picture_period);
    chunks.push_back(sm::chunk(sm::fourcc("MPVD"), sm::fourcc("VHDR"), vhdr));
    if (!audio_frames.empty() && audio_frames[0].size() >= 4) {
        sm::Bytes mhdr(8, 0);
        for (int i = 0; i < 4; ++i) mhdr[4 + i] = audio_frames[0][i];
        chunks.push_back(sm::chunk(sm::fourcc("MPAU"), sm::fourcc("MHDR"), mhdr));
    }
    // Audio frames and pictures merged by stream time, audio first on a tie.
    size_t a = 0, p = 0;
    while (a < audio_frames.size() || p < pictures.size()) {
        if (p == pictures.size() || (a < audio_frames.size() && audio_time(a) <= picture_time(p))) {
            chunks.push_back(sm::chunk(sm::fourcc("MPAU"), sm::fourcc("1FRM"), audio_frames[a], audio_time(a)));
            ++a;
        } else {
            sm::Bytes body(4, 0);
            sm::put32(body, 0, pts(p));
            body.insert(body.end(), pictures[p].begin(), pictures[p].end());
            chunks.push_back(sm::chunk(sm::fourcc("MPVD"), sm::fourcc("FRAM"), body, picture_time(p)));
            ++p;
        }
    }
    for (const sm::Bytes& c : chunks)
        if (c.size() > block_size) return {};
    // The engine hands every chunk of the buffers it holds to a subscriber
    // in a message record of its own, and a chunk it finds no record for
    // aborts the stream: the header asks for enough records for the
    // player's six buffers of the fullest blocks, and some for requests.
    std::vector<uint32_t> per_block;
    {
        sm::BlockWriter w(block_size);
        for (size_t i = 1; i < chunks.size(); ++i) {
            const size_t block = w.add(chunks[i]) / block_size;
            if (per_block.size() <= block) per_block.resize(block + 1, 0);
            ++per_block[block];
        }
    }
    std::sort(per_block.begin(), per_block.end(), std::greater<>());
    uint32_t held = 0;
    for (size_t i = 0; i < per_block.size() && i < kPlayerBuffers; ++i) held += per_block[i];
    sm::put32(chunks[0], 40, std::max<uint32_t>(sm::get32(chunks[0], 40), held + kRequestMessages));
    sm::BlockWriter w(block_size);
    for (const sm::Bytes& c : chunks) w.add(c);
    return w.finish();
}

std::vector<uint8_t> silent_mp2_frame() {
    std::vector<uint8_t> f(626, 0);
    f[0] = 0xFF;
    f[1] = 0xFD;  // MPEG-1, Layer II, no CRC
    f[2] = 0xA0;  // 192 kbit/s, 44,100 Hz, no padding
    f[3] = 0x00;  // stereo
    return f;
}

}  // namespace tessel::testbed::movie
