#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/output/audio_fixture.h"

namespace tessel::test {
namespace {

using Frames = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
using Ids = std::vector<uint32_t>;

TEST(Cbd2Decode, ByteRules) {
    struct Case {
        Bytes in;
        int32_t state_before[2];
        Frames want;
    };
    const Case cases[] = {
        {{0x01, 0x00}, {1234, -99}, {1234, 0}},          // odd: previous + 0; even: absolute 0
        {{0x7E, 0x80}, {500, 500}, {31255, -32768}},     // even bytes ignore what came before
        {{0x7F, 0x7F}, {700, 800}, {32005 + 700, 32767}}, // odd 0x7F adds 32,005, limited
        {{0x81, 0x03}, {-32000, 0}, {-32768, 0}},        // -127 odd: adds -32,005, limited
    };
    for (const Case& c : cases) {
        int32_t st[2] = {c.state_before[0], c.state_before[1]};
        EXPECT_EQ(decode_cbd2_segment(c.in.data(), static_cast<uint32_t>(c.in.size()), st), c.want);
        EXPECT_EQ(st[0], c.want[0]);
        EXPECT_EQ(st[1], c.want[1]);
    }
    const Bytes pcm = {0x12, 0x34, 0xFF, 0xFE};
    EXPECT_EQ(decode_pcm16be_segment(pcm.data(), 4), (Frames{0x1234, -2}));
}

// Segment sizes at their bounds: CBD2 from 2 bytes, 16-bit stereo frames
// from 4, both up to 16 MiB; anything else decodes to nothing.
TEST(Cbd2Decode, SegmentSizeBounds) {
    constexpr uint32_t kMax = 16u * 1024u * 1024u;
    const Bytes data(kMax + 4, 0x02);
    const struct {
        bool cbd2;
        uint32_t bytes;
        size_t samples;
    } cases[] = {{true, 1, 0},  {true, 2, 2},  {true, kMax, kMax},  {true, kMax + 1, 0},         {false, 3, 0},
                 {false, 4, 2}, {false, 6, 0}, {false, kMax, kMax / 2}, {false, kMax + 4, 0}};
    for (const auto& c : cases) {
        int32_t st[2] = {};
        const Frames out =
            c.cbd2 ? decode_cbd2_segment(data.data(), c.bytes, st) : decode_pcm16be_segment(data.data(), c.bytes);
        EXPECT_EQ(out.size(), c.samples) << (c.cbd2 ? "cbd2 " : "pcm ") << c.bytes;
    }
    int32_t st[2] = {};
    EXPECT_TRUE(decode_cbd2_segment(nullptr, 2, st).empty());
    EXPECT_TRUE(decode_pcm16be_segment(nullptr, 4).empty());
}

class StreamTest : public AudioShimTest {};

TEST_F(StreamTest, LinkedCbd2SegmentsDecodeContinuously) {
    const Bytes a = {0x40, 0x40}, b = {0x21, 0x21};  // absolute 4,096; then + 4,096/... odd adds
    ASSERT_EQ(m2_host_audio_start_cbd2_stream(1, 0xA, a.data(), 2, 1.0f), 1);
    ASSERT_EQ(m2_host_audio_link_cbd2_stream(1, 0xA, 0xB, b.data(), 2), 1);
    const int32_t add = 33 * 33 * 33 / 64;
    EXPECT_EQ(left(mix(3)), (Frames{4096, static_cast<int16_t>(4096 + add), 0}));
    EXPECT_EQ(completions(), (Ids{0xA, 0xB}));
}

TEST_F(StreamTest, Cbd2RestartKeepsItsNewGainAndItsDecoder) {
    // Starting the queued attachment again at gain 2 doubles what is
    // playing; its new data is neither queued nor decoded, so a link
    // still goes on from the first segment's last samples.
    const Bytes a = {0x40, 0x40, 0x21, 0x21}, again = {0x7E, 0x7E}, b = {0x01, 0x01};
    ASSERT_EQ(m2_host_audio_start_cbd2_stream(2, 0xA, a.data(), 4, 1.0f), 1);
    EXPECT_EQ(left(mix(1)), (Frames{4096}));
    EXPECT_EQ(m2_host_audio_start_cbd2_stream(2, 0xA, again.data(), 2, 2.0f), 1);
    EXPECT_EQ(shim.streams[0].gain, 2.0f);
    ASSERT_EQ(m2_host_audio_link_cbd2_stream(2, 0xA, 0xB, b.data(), 2), 1);
    const int16_t second = 4096 + 33 * 33 * 33 / 64;
    EXPECT_EQ(left(mix(3)), (Frames{static_cast<int16_t>(2 * second), static_cast<int16_t>(2 * second), 0}));
    EXPECT_EQ(completions(), (Ids{0xA, 0xB}));
}

// A PCM attachment started again while queued keeps its place and takes only
// the new gain: its new data is not queued a second time.
TEST_F(StreamTest, PcmRestartOfAQueuedAttachmentQueuesNothing) {
    const Bytes one = {0x00, 0x10, 0x00, 0x10}, other = {0x00, 0x40, 0x00, 0x40};
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(6, 0x61, one.data(), 4, 1.0f), 1);
    EXPECT_EQ(m2_host_audio_start_pcm16be_stream(6, 0x61, other.data(), 4, 2.0f), 1);
    EXPECT_EQ(left(mix(2)), (Frames{32, 0}));
    EXPECT_EQ(completions(), (Ids{0x61}));
}

TEST_F(StreamTest, StartLinkResetAndCompletionTable) {
    const Bytes one = {0x00, 0x10, 0x00, 0x10};                     // one PCM frame: 16, 16
    const Bytes two = {0x00, 0x20, 0x00, 0x20, 0x00, 0x30, 0x00, 0x30};  // 32, then 48
    // A one-frame segment completes in its frame.
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(5, 0x51, one.data(), 4, 1.0f), 1);
    EXPECT_EQ(left(mix(2)), (Frames{16, 0}));
    EXPECT_EQ(completions(), (Ids{0x51}));
    // After a finished segment: 2; after an unknown one: 0; no record: 0.
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x51, 0x52, one.data(), 4), 2);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x99, 0x52, one.data(), 4), 0);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(6, 0x51, 0x52, one.data(), 4), 0);
    const Bytes cbd2 = {0x01, 0x01};
    EXPECT_EQ(m2_host_audio_link_cbd2_stream(6, 0x51, 0x52, cbd2.data(), 2), 0);
    EXPECT_EQ(shim.streams.size(), 1u);

    // Starting an attachment already queued returns 1, queues nothing and
    // applies the new gain.
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(5, 0x60, two.data(), 8, 1.0f), 1);
    EXPECT_EQ(m2_host_audio_start_pcm16be_stream(5, 0x60, one.data(), 4, 2.0f), 1);
    // Linking behind a segment that is not the last drops those behind it
    // (no completion) and queues the new one.
    ASSERT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x60, 0x61, one.data(), 4), 1);
    ASSERT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x61, 0x62, two.data(), 8), 1);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x60, 0x63, one.data(), 4), 1);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x60, 0x63, one.data(), 4), 1);  // already queued
    EXPECT_EQ(left(mix(4)), (Frames{64, 96, 32, 0}));
    EXPECT_EQ(completions(), (Ids{0x60, 0x63}));

    // Reset in the middle of a segment stops it at once with no completion.
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(5, 0x70, two.data(), 8, 1.0f), 1);
    EXPECT_EQ(left(mix(1)), (Frames{32}));
    m2_host_audio_reset_cbd2_stream(5);
    EXPECT_EQ(left(mix(2)), (Frames{0, 0}));
    EXPECT_TRUE(completions().empty());
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(5, 0x70, 0x71, one.data(), 4), 0);
}

// A finished attachment started again is no longer finished: once its new
// segment is dropped unplayed, a link behind it answers 0, not 2.
TEST_F(StreamTest, AStartAgainForgetsThatTheAttachmentFinished) {
    const Bytes pcm = {0x00, 0x10, 0x00, 0x10}, cbd2 = {0x10, 0x10};
    for (const bool use_cbd2 : {false, true}) {
        SCOPED_TRACE(use_cbd2 ? "cbd2" : "pcm");
        auto start = [&](uint32_t attachment) {
            return use_cbd2 ? m2_host_audio_start_cbd2_stream(4, attachment, cbd2.data(), 2, 1.0f)
                            : m2_host_audio_start_pcm16be_stream(4, attachment, pcm.data(), 4, 1.0f);
        };
        ASSERT_EQ(start(0x51), 1);
        mix(1);
        ASSERT_EQ(completions(), (Ids{0x51}));
        ASSERT_EQ(start(0x52), 1);
        ASSERT_EQ(start(0x51), 1);  // queued behind 0x52
        ASSERT_EQ(m2_host_audio_link_pcm16be_stream(4, 0x52, 0x53, pcm.data(), 4), 1);  // drops 0x51
        EXPECT_EQ(m2_host_audio_link_pcm16be_stream(4, 0x51, 0x54, pcm.data(), 4), 0);
        m2_host_audio_reset_cbd2_stream(4);
    }
}

TEST_F(StreamTest, UnlinkDropsTheSegmentsBehind) {
    const Bytes one = {0x00, 0x10, 0x00, 0x10};
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(2, 1, one.data(), 4, 1.0f), 1);
    ASSERT_EQ(m2_host_audio_link_pcm16be_stream(2, 1, 2, one.data(), 4), 1);
    ASSERT_EQ(m2_host_audio_link_pcm16be_stream(2, 2, 3, one.data(), 4), 1);
    m2_host_audio_unlink_cbd2_stream(2, 1);
    EXPECT_EQ(left(mix(3)), (Frames{16, 0, 0}));
    EXPECT_EQ(completions(), (Ids{1}));
}

TEST_F(StreamTest, GainTwoVoiceSumCancelledByStreamIsNotClipped) {
    const Frames s = {30000, 30000};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 1);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 0);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), 1);
    // -15,000 at gain 2.0: a stream frame beyond 16 bits on its own.
    const Bytes pcm = {0xC5, 0x68, 0xC5, 0x68};
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(1, 7, pcm.data(), 4, 2.0f), 1);
    EXPECT_EQ(mix(1), (Frames{30000, 30000}));
    m2_host_audio_set_stream_gain(1, std::numeric_limits<float>::infinity());  // ignored
    EXPECT_EQ(shim.streams[0].gain, 2.0f);
}

// Streams play side by side, each side of a frame on its own channel, each
// stream at its own gain; a gain that is not a number starts at 1.
TEST_F(StreamTest, StreamsSumPerChannelEachAtItsGain) {
    const Bytes a = {0x00, 0x10, 0xFF, 0xE0};  // 16, -32
    const Bytes b = {0x00, 0x64, 0x00, 0xC8};  // 100, 200
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(1, 0x11, a.data(), 4, std::nanf("")), 1);
    ASSERT_EQ(m2_host_audio_start_pcm16be_stream(2, 0x21, b.data(), 4, 1.0f), 1);
    m2_host_audio_set_stream_gain(2, 0.5f);
    m2_host_audio_set_stream_gain(3, 4.0f);  // no such stream
    EXPECT_EQ(mix(2), (Frames{66, 68, 0, 0}));
    EXPECT_EQ(completions(), (Ids{0x11, 0x21}));
}

TEST_F(StreamTest, BadSegmentDataIsRefusedAndChangesNothing) {
    const Bytes ok(8, 0x01);
    const uint32_t big = 16u * 1024u * 1024u + 4u;
    Bytes huge(big, 0);
    struct Case {
        const uint8_t* data;
        uint32_t bytes;
        bool pcm;
    };
    const Case cases[] = {
        {nullptr, 4, false}, {ok.data(), 0, false}, {ok.data(), 3, false}, {huge.data(), big, false},
        {nullptr, 4, true},  {ok.data(), 0, true},  {ok.data(), 6, true},  {huge.data(), big, true},
    };
    for (const Case& c : cases) {
        if (c.pcm) {
            EXPECT_EQ(m2_host_audio_start_pcm16be_stream(1, 1, c.data, c.bytes, 1.0f), 0) << c.bytes;
        } else {
            EXPECT_EQ(m2_host_audio_start_cbd2_stream(1, 1, c.data, c.bytes, 1.0f), 0) << c.bytes;
        }
    }
    EXPECT_TRUE(shim.streams.empty());
    ASSERT_EQ(m2_host_audio_start_cbd2_stream(1, 1, ok.data(), 2, 1.0f), 1);
    EXPECT_EQ(m2_host_audio_link_cbd2_stream(1, 1, 2, ok.data(), 5), 0);
    EXPECT_EQ(m2_host_audio_link_pcm16be_stream(1, 1, 2, huge.data(), big), 0);
    EXPECT_EQ(shim.streams[0].segments.size(), 1u);
    EXPECT_EQ(shim.streams[0].cbd2_state[0], 0);  // 0x01 odd: + 0
    // A CBD2 segment of exactly 16 MiB is still taken.
    EXPECT_EQ(m2_host_audio_start_cbd2_stream(3, 3, huge.data(), big - 4, 1.0f), 1);
}

}  // namespace
}  // namespace tessel::test
