#include "support/movie_maker.h"

#include <algorithm>
#include <functional>

namespace tessel::testbed::movie {

namespace sm = tessel::testbed::stream;

constexpr uint32_t kRequestMessages = 16;  // stop, end of stream, branch and client requests

namespace {

// The temporal reference of the picture a packet carries (-1 without a
// picture start code) and whether a group of pictures starts in it.
struct PictureHeader {
    int temporal_reference = -1;
    bool opens_group = false;
};
PictureHeader picture_header(const std::vector<uint8_t>& p) {
    PictureHeader h;
    for (size_t i = 0; i + 5 < p.size(); ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        if (p[i + 3] == 0xB8) h.opens_group = true;
        if (p[i + 3] == 0x00) {
            h.temporal_reference = (p[i + 4] << 2) | (p[i + 5] >> 6);
            break;
        }
    }
    return h;
}

}  // namespace

std::vector<size_t> MovieStream::display_order() const {
    // A group's pictures count their temporal references from the first
    // one it shows; the groups before it hold every picture coded earlier.
    std::vector<size_t> order(pictures.size());
    size_t group = 0;
    for (size_t p = 0; p < pictures.size(); ++p) {
        const PictureHeader h = picture_header(pictures[p]);
        if (h.opens_group || p == 0) group = p;
        order[p] = h.temporal_reference < 0 ? p : group + static_cast<size_t>(h.temporal_reference);
    }
    return order;
}

MovieLayout MovieStream::layout() const {
    MovieLayout out;
    sm::Bytes header = sm::default_stream_header(block_size);
    for (uint32_t at = 116; at < 244; at += 4) sm::put32(header, at, 0);
    sm::put32(header, 116, sm::fourcc("MPVD"));
    sm::put32(header, 120, static_cast<uint32_t>(video_priority));
    sm::put32(header, 124, sm::fourcc("MPAU"));
    sm::put32(header, 128, static_cast<uint32_t>(audio_priority));

    std::vector<sm::Bytes> chunks = {header, sm::marker_table({{0, 0}})};
    std::vector<bool> is_audio(chunks.size(), false);
    auto add = [&](sm::Bytes c, bool audio) {
        chunks.push_back(std::move(c));
        is_audio.push_back(audio);
    };
    sm::Bytes vhdr(12, 0);
    sm::put32(vhdr, 8, picture_period);
    add(sm::chunk(sm::fourcc("MPVD"), sm::fourcc("VHDR"), vhdr), false);
    if (!audio_frames.empty() && audio_frames[0].size() >= 4) {
        sm::Bytes mhdr(8, 0);
        for (int i = 0; i < 4; ++i) mhdr[4 + i] = audio_frames[0][i];
        add(sm::chunk(sm::fourcc("MPAU"), sm::fourcc("MHDR"), mhdr), false);
    }
    // Audio chunks and pictures merged by stream time, audio first on a
    // tie. A picture goes in coding order, no later than it is shown (a
    // reference picture before the B-pictures shown ahead of it); its
    // stamp is its place in display order.
    const std::vector<size_t> shown = display_order();
    auto picture_due = [&](size_t p) { return picture_time(std::min(p, shown[p])); };
    const size_t per_chunk = std::clamp<size_t>(frames_per_chunk, 1, 4);
    size_t a = 0, p = 0;
    while (a < audio_frames.size() || p < pictures.size()) {
        if (p == pictures.size() || (a < audio_frames.size() && audio_time(a) <= picture_due(p))) {
            const size_t n = std::min(per_chunk, audio_frames.size() - a);
            sm::Bytes body;
            for (size_t k = a; k < a + n; ++k) body.insert(body.end(), audio_frames[k].begin(), audio_frames[k].end());
            const uint32_t subtype = sm::fourcc("1FRM") + (static_cast<uint32_t>(n - 1) << 24);
            add(sm::chunk(sm::fourcc("MPAU"), subtype, body, audio_time(a)), true);
            a += n;
        } else {
            sm::Bytes body(4, 0);
            sm::put32(body, 0, pts(shown[p]));
            body.insert(body.end(), pictures[p].begin(), pictures[p].end());
            add(sm::chunk(sm::fourcc("MPVD"), sm::fourcc("FRAM"), body, picture_due(p)), false);
            ++p;
        }
    }
    for (const sm::Bytes& c : chunks)
        if (c.size() > block_size) {
            out.refusal = Refusal::ChunkOverBlock;
            return out;
        }
    // The chunks and audio chunks each block holds.
    std::vector<uint32_t> per_block, audio_per_block;
    {
        sm::BlockWriter w(block_size);
        for (size_t i = 0; i < chunks.size(); ++i) {
            const size_t block = w.add(chunks[i]) / block_size;
            if (per_block.size() <= block) per_block.resize(block + 1, 0), audio_per_block.resize(block + 1, 0);
            if (i == 0) continue;  // the header is read, not delivered
            ++per_block[block];
            if (is_audio[i]) ++audio_per_block[block];
        }
    }
    // The six buffers can all wait on the decoder for their audio chunks.
    for (size_t b = 0; b < audio_per_block.size(); ++b) {
        uint32_t held = 0;
        for (size_t k = b; k < audio_per_block.size() && k < b + kPlayerBuffers; ++k) held += audio_per_block[k];
        out.most_audio_chunks = std::max(out.most_audio_chunks, held);
    }
    // The engine hands every chunk of the buffers it holds to a subscriber
    // in a message record of its own, and a chunk it finds no record for
    // aborts the stream: the header asks for enough records for the
    // player's six buffers of the fullest blocks, and some for requests.
    std::sort(per_block.begin(), per_block.end(), std::greater<>());
    uint32_t held = 0;
    for (size_t i = 0; i < per_block.size() && i < kPlayerBuffers; ++i) held += per_block[i];
    out.messages = std::max<uint32_t>(sm::get32(chunks[0], 40), held + kRequestMessages);
    if (out.most_audio_chunks > kDecoderChunks)
        out.refusal = Refusal::AudioChunksAtOnce;
    else if (out.messages > kMaxMessageCount)
        out.refusal = Refusal::MessagesOverKernel;
    sm::put32(chunks[0], 40, out.messages);
    sm::BlockWriter w(block_size);
    for (const sm::Bytes& c : chunks) w.add(c);
    out.file = w.finish();
    return out;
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
