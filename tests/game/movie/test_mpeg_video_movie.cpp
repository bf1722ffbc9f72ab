// The MPEG-video subscriber end to end on the real kernel, MPEG video
// device and host decoder: an MPEG-1 clip of flat-colour pictures, encoded
// here with libavcodec and cut into 'VHDR', 'FRAM', 'FRM[' and 'FRM]'
// chunks, is delivered to the subscriber's port as the data stream would,
// the test playing the host frame loop and the client. The pictures reach
// the client in order with their colours and times; every data message is
// answered once, the end of stream after the last write. The same bed
// fuzzes the subscriber with random requests.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "kernel/os/gk_messages.h"
#include "runtime/translated.h"
#include "support/mpeg_maker.h"
#include "video_device_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kInit = 0x164a18, kRequests = 0x164850, kWriteDone = 0x1667fc, kReadDone = 0x1668f4,
                   kFrameDone = 0x166798, kDeleteReads = 0x166270, kDeleteWrites = 0x1663a4, kClose = 0x165160,
                   kOpenAudio = 0x173de8, kClock = 0x1683e4;
constexpr uint32_t kBlock = 0x430000, kMsgs = 0x440000, kBlocks = 0x450000, kChunks = 0x700000, kFrames = 0x900000;
constexpr uint32_t kFrameBytes = 0x79800;
constexpr uint32_t kMpvd = 0x4D505644, kVhdr = 0x56484452, kFram = 0x4652414D, kFrmOpen = 0x46524D5B,
                   kFrmClose = 0x46524D5D;

struct Picture {
    uint32_t pixel, pts, presentation, slot;
};

class MpegVideoMovie : public VideoDeviceBed {
public:
    void SetUp() override {
        VideoDeviceBed::SetUp();
        tessel::mpeg::set_decoder_ops(nullptr);  // the host decoder
        m2_mpeg_reset_buffers();
        bed.fake(kOpenAudio);
        bed.fake(kClock, [this](PPCContext* c) {
            g().poke32(c->r[4] + 4, clock_branch);
            g().poke32(c->r[4] + 12, 5000);
            g().poke32(c->r[4] + 16, kOffset);
        });
        c = bed.call(kInit, {kBlock});
        ASSERT_NE(c, 0u) << std::hex << g().peek32(kBlock + 16);
        client = gk_CreateMsgPort();
        replies = gk_CreateMsgPort();
    }
    void TearDown() override {
        if (c != 0) {
            bed.call(kDeleteReads, {c});
            bed.call(kDeleteWrites, {c});
            bed.call(kClose, {c + 40});
        }
        VideoDeviceBed::TearDown();
    }

    // A request of code with its arguments, sent to the subscriber's port.
    uint32_t send(uint32_t code, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        const uint32_t rec = kMsgs + 32 * sent;
        const uint32_t item = gk_CreateMsg(0, 0, replies);
        g().poke32(rec, code);
        g().poke32(rec + 4, item);
        g().poke32(rec + 16, a1);
        g().poke32(rec + 20, a2);
        g().poke32(rec + 24, a3);
        EXPECT_EQ(gk_SendMsg(g().peek32(c), item, rec, 28), 0u);
        ++sent;
        return rec;
    }
    // A data message over a new chunk.
    uint32_t data(uint32_t subtype, const std::vector<uint8_t>& bytes, uint32_t pts = 0, uint32_t branch = 0) {
        const bool stamped = subtype != kFrmClose && subtype != kVhdr;
        const uint32_t head = stamped ? 24 : 20;
        const uint32_t ch = next_chunk;
        next_chunk += (head + uint32_t(bytes.size()) + 64) & ~3u;
        g().poke32(ch, kMpvd);
        g().poke32(ch + 4, head + uint32_t(bytes.size()));
        g().poke32(ch + 12, 0);
        g().poke32(ch + 16, subtype);
        if (stamped) g().poke32(ch + 20, pts);
        g().poke_bytes(ch + head, bytes.data(), bytes.size());
        return send(0, ch, branch);
    }
    uint32_t lookup(uint32_t item) { return tessel::os_call(bed.ctx(), 1, 34, 0, {item}); }
    // One host frame: requests, write and read completions, the client
    // taking and returning its frames, and the answers the stream got.
    void frame() {
        const uint32_t end = kBlocks + 0xF00;
        bed.call(kRequests, {c, end});
        gk_mpeg_pump_tick();
        bed.call(kWriteDone, {c});
        bed.call(kReadDone, {c});
        while (const uint32_t m = gk_GetMsg(client)) {
            const uint32_t slot = g().peek32(lookup(m) + 44);
            const uint32_t memory = g().peek32(slot);
            pictures.push_back({g().peek16(memory + 1152 * 10 + 20), g().peek32(slot + 8), g().peek32(slot + 12),
                                g().peek32(slot + 16)});
            tessel::os_call(bed.ctx(), 1, 147, 0, {m, 0, slot, 24});
        }
        bed.call(kFrameDone, {c});
        while (const uint32_t m = gk_GetMsg(replies)) {
            const uint32_t rec = lookup(m);
            answers.push_back({g().peek32(rec + 44), g().peek32(rec + 40)});
        }
    }
    std::map<uint32_t, int> answer_counts() const {
        std::map<uint32_t, int> n;
        for (const auto& a : answers) ++n[a.first];
        return n;
    }
    void set_up_client() {
        g().poke32(kBlocks, client);
        send(3, 1, kBlocks);
        const uint32_t b = kBlocks + 0x100;
        const uint32_t words[] = {4, kFrameBytes, 16, kFrames, kFrames + 0x80000, kFrames + 0x100000, kFrames + 0x180000};
        for (uint32_t i = 0; i < 7; ++i) g().poke32(b + 4 * i, words[i]);
        send(3, 2, b);
        const uint32_t vhdr = data(kVhdr, std::vector<uint8_t>(12, 0));
        g().poke32(g().peek32(vhdr + 16) + 28, 3003);
        send(5, 0);
    }

    static constexpr uint32_t kOffset = 1000;
    uint32_t c = 0, client = 0, replies = 0, sent = 0, next_chunk = kChunks, clock_branch = 0;
    std::vector<Picture> pictures;
    std::vector<std::pair<uint32_t, uint32_t>> answers;  // (record, result)
};

// RGB555: the dominant channel of a flat picture.
char dominant(uint32_t pixel) {
    const uint32_t r = (pixel >> 10) & 31, g = (pixel >> 5) & 31, b = pixel & 31;
    if (r > 24 && g > 24 && b > 24) return 'w';
    if (r > g + 8 && r > b + 8) return 'r';
    if (g > r + 8 && g > b + 8) return 'g';
    if (b > r + 8 && b > g + 8) return 'b';
    return '?';
}

TEST_F(MpegVideoMovie, PicturesArriveInOrderWithTheirColoursAndTimes) {
    const std::vector<Yuv> colours = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128},
                                      {81, 90, 240}, {145, 54, 34}};
    const auto packets = make_mpeg1_pictures(320, 240, colours);
    ASSERT_EQ(packets.size(), colours.size());
    set_up_client();
    std::vector<uint32_t> data_msgs;
    for (size_t i = 0; i < packets.size(); ++i) {
        const uint32_t pts = 3003 * uint32_t(i);
        if (i == 1) {  // one picture in two chunks: stamped start, continuation
            const size_t half = packets[i].size() / 2;
            data_msgs.push_back(data(kFrmOpen, {packets[i].begin(), packets[i].begin() + long(half)}, pts));
            data_msgs.push_back(data(kFrmClose, {packets[i].begin() + long(half), packets[i].end()}));
        } else {
            data_msgs.push_back(data(kFram, packets[i], pts));
        }
        frame();
    }
    const uint32_t eos = send(9);
    for (int i = 0; i < 200 && pictures.size() < colours.size(); ++i) frame();
    for (int i = 0; i < 5; ++i) frame();

    ASSERT_EQ(pictures.size(), colours.size());
    const char want[] = {'r', 'g', 'b', 'w', 'r', 'g'};
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dominant(pictures[i].pixel), want[i]) << std::hex << pictures[i].pixel;
        EXPECT_EQ(pictures[i].pts, 3003 * uint32_t(i));
        EXPECT_EQ(pictures[i].presentation, kOffset + (3003 * uint32_t(i) * 0xAE8676ull + 0x80000000ull) / 0x100000000ull);
    }
    // Every data message once, with 0; the end of stream after the last.
    const auto counts = answer_counts();
    for (uint32_t m : data_msgs) EXPECT_EQ(counts.count(m) ? counts.at(m) : 0, 1) << std::hex << m;
    ASSERT_EQ(counts.count(eos), 1u);
    size_t eos_at = 0, last_data = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].first == eos) eos_at = i;
        for (uint32_t m : data_msgs)
            if (answers[i].first == m) last_data = i;
        EXPECT_EQ(answers[i].second, 0u);
    }
    EXPECT_GT(eos_at, last_data);
}

TEST_F(MpegVideoMovie, FuzzedRequestsAreEachAnsweredOnce) {
    std::mt19937 rng(139);
    const auto packets = make_mpeg1_pictures(320, 240, {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}});
    set_up_client();
    std::vector<uint32_t> msgs;
    const uint32_t subtypes[] = {kFram, kFrmOpen, kFrmClose, kVhdr, 0x41424344};
    for (int k = 0; k < 150; ++k) {
        const uint32_t code = rng() % 14;
        if (code == 8 || code == 10) continue;  // the end comes last
        if (code == 0) {
            std::vector<uint8_t> bytes = packets[rng() % packets.size()];
            if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
            if (rng() % 3 == 0)
                for (auto& b : bytes) b = uint8_t(rng());
            msgs.push_back(data(subtypes[rng() % 5], bytes, rng(), rng() % 3));
        } else if (code == 3) {
            const uint32_t b = kBlocks + 0x400 + 0x40 * uint32_t(k % 8);
            for (uint32_t i = 0; i < 8; ++i) g().poke32(b + 4 * i, rng() % 4 == 0 ? rng() : rng() % 8);
            g().poke32(b + 12, kFrames);
            msgs.push_back(send(3, rng() % 5, rng() % 4 ? b : 0));
        } else {
            msgs.push_back(send(code, rng() % 3, rng(), rng()));
        }
        if (rng() % 3 == 0) frame();
    }
    for (int i = 0; i < 100; ++i) frame();
    const uint32_t closing = send(8);
    // The loop ends at the closing; the thread's teardown answers it.
    bed.call(kRequests, {c, kBlocks + 0xF00});
    EXPECT_EQ(g().peek32(kBlocks + 0xF00), closing);
    for (int i = 0; i < 5; ++i) frame();
    const auto counts = answer_counts();
    for (uint32_t m : msgs) EXPECT_EQ(counts.count(m) ? counts.at(m) : 0, 1) << std::hex << m << " code " << g().peek32(m);
    EXPECT_EQ(counts.count(closing), 0u);
}

}  // namespace
