#include "support/movie_maker.h"

namespace tessel::testbed::movie {

namespace sm = tessel::testbed::stream;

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
    sm::BlockWriter w(block_size);
    for (const sm::Bytes& c : chunks) {
        if (c.size() > block_size) return {};
        w.add(c);
    }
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
