#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "audio/mpeg/av_failures.h"
#include "audio/mpeg/mpeg_video.h"

extern "C" {
#include <libavutil/log.h>
}
#include "support/heap_use.h"
#include "support/mpeg_maker.h"

namespace tessel::test {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t pixel(const Bytes& img, int x, int y, int stride_px = kVideoWidth) {
    const size_t at = (static_cast<size_t>(y) * stride_px + x) * 2;
    return static_cast<uint16_t>((img[at] << 8) | img[at + 1]);
}

class MpegVideo : public ::testing::Test {
protected:
    void SetUp() override { reset_decoder(); }
    void TearDown() override { reset_decoder(); }
    static void reset_decoder() {
        m2_mpeg_video_configure_buffers(0, 0, 0, 0);
        m2_mpeg_video_flush();
    }
    int32_t feed(const Bytes& b, uint32_t flags, uint32_t pts = 0, uint32_t user = 0) {
        return m2_mpeg_video_feed(b.empty() ? nullptr : b.data(), uint32_t(b.size()), flags, pts, user);
    }
    struct Popped {
        Bytes img;
        uint32_t pts = 0, user = 0;
    };
    std::vector<Popped> pop_all() {
        std::vector<Popped> out;
        for (;;) {
            Popped p;
            p.img.assign(kVideoFrameBytes, 0xEE);
            if (!m2_mpeg_video_pop_frame(p.img.data(), kVideoFrameBytes, &p.pts, &p.user)) return out;
            out.push_back(std::move(p));
        }
    }
};

TEST(MpegVideoPixels, Bt601Corners) {
    EXPECT_EQ(yuv_to_rgb555(16, 128, 128), 0x0000);
    EXPECT_EQ(yuv_to_rgb555(235, 128, 128), 0x7FFF);
    EXPECT_EQ(yuv_to_rgb555(81, 90, 240), 0x7C00);  // pure red
}

// A 4:2:0 picture is written only with all three planes; one missing, or
// another format, leaves the destination as it was.
TEST(MpegVideoPixels, APictureMissingAPlaneWritesNothing) {
    uint8_t y[4] = {235, 235, 235, 235}, u[1] = {128}, v[1] = {128};
    AVFrame* f = av_frame_alloc();
    ASSERT_TRUE(f);
    f->width = f->height = 2;
    f->linesize[0] = 2;
    f->linesize[1] = f->linesize[2] = 1;
    const struct {
        int missing;
        int format;
        uint8_t want;
    } cases[] = {{-1, AV_PIX_FMT_YUV420P, 0x7F}, {0, AV_PIX_FMT_YUV420P, 0xEE}, {1, AV_PIX_FMT_YUV420P, 0xEE},
                 {2, AV_PIX_FMT_YUV420P, 0xEE}, {-1, AV_PIX_FMT_YUV422P, 0xEE}};
    for (const auto& c : cases) {
        f->format = c.format;
        f->data[0] = y;
        f->data[1] = u;
        f->data[2] = v;
        if (c.missing >= 0) f->data[c.missing] = nullptr;
        Bytes dst(8, 0xEE);
        write_rgb555(f, dst.data(), 2, 2, 4);
        EXPECT_EQ(dst[0], c.want) << c.missing << " " << c.format;
        EXPECT_EQ(dst[6], c.want) << c.missing << " " << c.format;
    }
    for (uint8_t*& d : f->data) d = nullptr;
    av_frame_free(&f);
}

TEST_F(MpegVideo, SmallPictureSitsTopLeftOnBlackAndLargeOneIsCut) {
    const Bytes small = testbed::make_mpeg1_video(352, 240, 2);
    ASSERT_FALSE(small.empty());
    EXPECT_EQ(feed(small, kFeedEndOfStream, 0, 0x99), 2);
    auto pics = pop_all();
    ASSERT_EQ(pics.size(), 2u);
    const uint16_t inside = pixel(pics[0].img, 0, 0);
    EXPECT_NE(inside, 0);
    EXPECT_EQ(pixel(pics[0].img, 351, 239), inside);
    EXPECT_EQ(pixel(pics[0].img, 352, 0), 0);
    EXPECT_EQ(pixel(pics[0].img, 0, 240), 0);
    EXPECT_EQ(pixel(pics[0].img, 575, 431), 0);
    EXPECT_EQ(pics[1].user, 0x99u);

    const Bytes large = testbed::make_mpeg1_video(720, 480, 1, 235, 128, 128);
    EXPECT_EQ(feed(large, kFeedEndOfStream), 1);
    pics = pop_all();
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pixel(pics[0].img, 575, 431), 0x7FFF);
    EXPECT_EQ(pixel(pics[0].img, 0, 0), 0x7FFF);
}

TEST_F(MpegVideo, BudgetChecksBeforeDecoding) {
    const Bytes clip = testbed::make_mpeg1_video(576, 432, 1);
    m2_mpeg_video_configure_buffers(753663, 0, 1, 0);
    EXPECT_EQ(feed(clip, kFeedEndOfStream), int32_t(kErrVideoBuffers));
    EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
    m2_mpeg_video_configure_buffers(753664, 0, 1, 0);
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 1);
    // Bitstream budget: 16,384 bytes pass a 336-wide stream, not a 352-wide one.
    m2_mpeg_video_configure_buffers(0, 16384, 0, 1);
    EXPECT_EQ(feed(testbed::make_mpeg1_video(336, 240, 1), kFeedEndOfStream), 1);
    m2_mpeg_video_configure_buffers(0, 16384, 0, 1);
    EXPECT_EQ(feed(testbed::make_mpeg1_video(352, 240, 1), kFeedEndOfStream), int32_t(kErrVideoBuffers));
    // A sequence that passes keeps the pictures queued before it.
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
    const Bytes small = testbed::make_mpeg1_video(176, 144, 1);
    EXPECT_EQ(feed(small, kFeedEndOfStream), 1);
    EXPECT_EQ(feed(small, kFeedEndOfStream), 1);
    EXPECT_EQ(pop_all().size(), 2u);
}

// A sequence header announcing w x h (12 bits each), 25 pictures a second.
Bytes sequence_header(uint32_t w, uint32_t h) {
    return {0, 0, 1, 0xB3, uint8_t(w >> 4), uint8_t((w << 4) | (h >> 8)), uint8_t(h), 0x13, 0xFF, 0xFF, 0xE0, 0x18};
}

// The stream from its first group of pictures on, without its sequence
// header; empty when it has no group.
Bytes without_sequence_header(const Bytes& clip) {
    for (size_t at = 0; at + 4 <= clip.size(); ++at)
        if (clip[at] == 0 && clip[at + 1] == 0 && clip[at + 2] == 1 && clip[at + 3] == 0xB8)
            return Bytes(clip.begin() + static_cast<ptrdiff_t>(at), clip.end());
    return {};
}

// A width that aligns to 2,731 or more is refused whenever a check is on,
// whether checking or passing, whatever the budgets; with no check on the
// header is not examined.
TEST_F(MpegVideo, TooWideOnlyWhileACheckIsOn) {
    const struct {
        uint32_t width;
        bool check;
        int32_t rc;
    } cases[] = {{2720, true, 0}, {2721, true, int32_t(kErrVideoTooWide)}, {2721, false, 0}, {4095, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        m2_mpeg_video_configure_buffers(0, 1u << 20, 0, c.check ? 1 : 0);
        EXPECT_EQ(feed(sequence_header(c.width, 16), 0), c.rc) << c.check;
    }
    // While checking, a header is examined once its 7 bytes are there.
    m2_mpeg_video_configure_buffers(0, 1u << 20, 0, 1);
    const Bytes wide = sequence_header(2800, 240);
    EXPECT_EQ(feed(Bytes(wide.begin(), wide.begin() + 6), 0), 0) << "held back";
    EXPECT_EQ(feed(Bytes(wide.begin() + 6, wide.begin() + 7), 0), int32_t(kErrVideoTooWide));
    EXPECT_EQ(feed(testbed::make_mpeg1_video(176, 144, 1), kFeedEndOfStream), 1) << "the refused bytes are not kept";
    m2_mpeg_video_configure_buffers(0, 1u << 20, 0, 1);
    EXPECT_EQ(feed(Bytes(wide.begin(), wide.begin() + 7), 0), int32_t(kErrVideoTooWide));
    // Passing after a good header, a later too-wide one still fails, once
    // its size bytes are all there.
    m2_mpeg_video_configure_buffers(0, 1u << 20, 0, 1);
    ASSERT_EQ(feed(sequence_header(352, 240), 0), 0);
    EXPECT_EQ(feed(Bytes(wide.begin(), wide.begin() + 6), 0), 0) << "not yet whole";
    EXPECT_EQ(feed(Bytes(wide.begin() + 6, wide.end()), 0), int32_t(kErrVideoTooWide));
    // One whose seven bytes end a feed exactly is examined in that feed,
    // and its refusal drops the pictures not yet taken.
    m2_mpeg_video_configure_buffers(0, 1u << 20, 0, 1);
    ASSERT_EQ(feed(testbed::make_mpeg1_video(176, 144, 2), kFeedEndOfStream), 2);
    EXPECT_EQ(feed(Bytes(wide.begin(), wide.begin() + 7), 0), int32_t(kErrVideoTooWide));
    EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
}

// Configuring the buffers drops a header held back from before: a partial
// too-wide one does not join the next stream's bytes.
TEST_F(MpegVideo, ConfiguringDropsAHeldBackHeader) {
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
    ASSERT_EQ(feed(Bytes{0, 0, 1, 0xB3, 0xFF, 0xF0}, 0), 0) << "held back";
    EXPECT_EQ(m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 0), 0);
    EXPECT_EQ(feed(testbed::make_mpeg1_video(176, 144, 2), kFeedEndOfStream), 2);
    // Configuring again drops the decoded pictures not yet taken too.
    EXPECT_EQ(m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 0), 0);
    EXPECT_EQ(pop_all().size(), 0u);
    EXPECT_EQ(feed(testbed::make_mpeg1_video(176, 144, 2), kFeedEndOfStream), 2);
    EXPECT_EQ(pop_all().size(), 2u);
}

// While checking, each configuring waits for a sequence header again:
// pictures fed before one are not decoded.
TEST_F(MpegVideo, ConfiguringWaitsForTheNextSequenceHeader) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 2);
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
    ASSERT_EQ(feed(clip, kFeedEndOfStream), 2);
    ASSERT_EQ(pop_all().size(), 2u);
    // The same stream without its sequence header: its group of pictures on.
    const Bytes headerless = without_sequence_header(clip);
    ASSERT_GT(headerless.size(), 4u);
    // Either check alone waits as well.
    for (const auto& [cf, cb] : {std::pair{1u, 1u}, {1u, 0u}, {0u, 1u}}) {
        SCOPED_TRACE(cf * 2 + cb);
        m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, cf, cb);
        EXPECT_EQ(feed(headerless, kFeedEndOfStream), 0);
        EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
        EXPECT_EQ(feed(clip, kFeedEndOfStream), 2) << "a whole stream again";
        EXPECT_EQ(m2_mpeg_video_has_frame(), 1);
    }
}

// A header refused while passing makes the checks wait for a sequence
// header again: the pictures after it, without one, are not decoded.
TEST_F(MpegVideo, ARefusalWhilePassingWaitsForTheNextSequenceHeader) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 2);
    const Bytes headerless = without_sequence_header(clip);
    ASSERT_GT(headerless.size(), 4u);
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
    ASSERT_EQ(feed(clip, kFeedEndOfStream), 2);
    ASSERT_EQ(pop_all().size(), 2u);
    EXPECT_EQ(feed(sequence_header(2800, 240), 0), int32_t(kErrVideoTooWide));
    EXPECT_EQ(feed(headerless, kFeedEndOfStream), 0);
    EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 2) << "a whole stream again";
}

// A stream that ends without a sequence end code leaves the parser mid
// picture; the next stream still gives every picture, whole or in halves.
TEST_F(MpegVideo, AStreamAfterOneWithoutAnEndCodeGivesEveryPicture) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 3);
    ASSERT_GE(clip.size(), 8u);
    ASSERT_EQ(Bytes(clip.end() - 4, clip.end()), (Bytes{0, 0, 1, 0xB7}));
    const Bytes open_ended(clip.begin(), clip.end() - 4);
    EXPECT_EQ(feed(open_ended, kFeedEndOfStream), 3);
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 3);
    EXPECT_EQ(feed(open_ended, kFeedEndOfStream), 3);
    const size_t half = clip.size() / 2;
    const int32_t first = feed(Bytes(clip.begin(), clip.begin() + half), 0);
    const int32_t second = feed(Bytes(clip.begin() + half, clip.end()), kFeedEndOfStream);
    EXPECT_EQ(first + second, 3);
    EXPECT_EQ(pop_all().size(), 12u);
}

// A discontinuity drops a header held back from before it too: the new
// stream's bytes are checked and decoded on their own.
TEST_F(MpegVideo, ADiscontinuityDropsAHeldBackHeader) {
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 0);
    ASSERT_EQ(feed(Bytes{0, 0, 1, 0xB3, 0xFF, 0xF0}, 0), 0) << "held back";
    EXPECT_EQ(feed(testbed::make_mpeg1_video(176, 144, 2), kFeedDiscontinuity | kFeedEndOfStream), 2);
    EXPECT_EQ(pop_all().size(), 2u);
}

// A discontinuity with no bytes still ends the stream before it: its queued
// pictures are gone and the next stream's times start again from zero.
TEST_F(MpegVideo, AnEmptyDiscontinuityDropsQueuedPicturesAndRestartsTimes) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 3);
    EXPECT_EQ(feed(clip, kFeedPtsValid | kFeedEndOfStream, 9000), 3);
    ASSERT_EQ(m2_mpeg_video_has_frame(), 1);
    EXPECT_EQ(feed({}, kFeedDiscontinuity), 0);
    EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
    EXPECT_TRUE(pop_all().empty());
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 3);
    const auto pics = pop_all();
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(pics[0].pts, 0u);
    EXPECT_EQ(pics[2].pts, 7200u);
}

// A stream fed in pieces, as a movie's blocks arrive, gives every picture:
// each as the piece after it completes it, the last at the end of the stream.
TEST_F(MpegVideo, AStreamFedInPiecesGivesEveryPicture) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 4);
    // Checking the budgets too: once the first header passes, the pieces
    // after it, with no header of their own, are decoded.
    const struct {
        size_t piece;
        bool check;
    } cases[] = {{97, false}, {1000, false}, {97, true}};
    for (const auto& [piece, check] : cases) {
        SCOPED_TRACE(piece);
        SCOPED_TRACE(check);
        m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, check, check);
        m2_mpeg_video_flush();
        int32_t count = 0;
        for (size_t at = 0; at < clip.size(); at += piece) {
            const int32_t n = feed(Bytes(clip.begin() + long(at), clip.begin() + long(std::min(clip.size(), at + piece))), 0);
            ASSERT_GE(n, 0);
            count += n;
        }
        EXPECT_GE(count, 2) << "pictures come before the end of the stream";
        count += m2_mpeg_video_feed(nullptr, 0, kFeedEndOfStream, 0, 0);
        EXPECT_EQ(count, 4);
        const auto pics = pop_all();
        ASSERT_EQ(pics.size(), 4u);
        EXPECT_NE(pixel(pics[3].img, 0, 0), 0);
    }
}

// A feed that is nothing but the sequence end code closes the sequence: the
// picture held for what follows it comes out without an end of stream.
TEST_F(MpegVideo, ALoneSequenceEndCodeGivesTheLastPicture) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 3);
    ASSERT_GE(clip.size(), 8u);
    const Bytes end_code(clip.end() - 4, clip.end());
    ASSERT_EQ(end_code, (Bytes{0, 0, 1, 0xB7}));
    const int32_t before = feed(Bytes(clip.begin(), clip.end() - 4), 0);
    ASSERT_GE(before, 0);
    EXPECT_LT(before, 3) << "the last picture waits for what follows it";
    EXPECT_EQ(before + feed(end_code, 0), 3);
    const auto pics = pop_all();
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(pics[2].pts, 7200u);
}

TEST_F(MpegVideo, SplitSequenceHeaderIsFound) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 2);
    ASSERT_GE(clip.size(), 16u);
    ASSERT_EQ(clip[0], 0);
    ASSERT_EQ(clip[3], 0xB3);
    m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
    // Data without a sequence header is held back while checking.
    EXPECT_EQ(feed(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0}, 0), 0);
    EXPECT_EQ(feed(Bytes(clip.begin() + 2, clip.end()), kFeedEndOfStream), 2);
}

// A header held back and passed once it is whole is not examined again
// with the next feed's bytes, where that feed's first byte would stand as
// its height.
TEST_F(MpegVideo, AHeldBackHeaderThatPassedIsNotCheckedAgain) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 2);
    size_t mid = clip.size() / 2;
    while (mid < clip.size() && clip[mid] <= 144) ++mid;
    ASSERT_LT(mid, clip.size());
    m2_mpeg_video_configure_buffers(81920, 1 << 20, 1, 0);  // 176 x 144 pictures and none taller
    EXPECT_EQ(feed(Bytes(clip.begin(), clip.begin() + 6), 0), 0) << "held back";
    const int32_t first = feed(Bytes(clip.begin() + 6, clip.begin() + static_cast<ptrdiff_t>(mid)), 0);
    ASSERT_GE(first, 0);
    const int32_t second = feed(Bytes(clip.begin() + static_cast<ptrdiff_t>(mid), clip.end()), kFeedEndOfStream);
    EXPECT_EQ(first + second, 2);
}

TEST_F(MpegVideo, PictureTimesFromStampsAndSynthesis) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 3);
    EXPECT_EQ(feed(clip, kFeedPtsValid | kFeedEndOfStream, 9000), 3);
    auto pics = pop_all();
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(pics[0].pts, 9000u);
    EXPECT_EQ(pics[1].pts, 12600u);
    EXPECT_EQ(pics[2].pts, 16200u);
    m2_mpeg_video_flush();
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 3);
    pics = pop_all();
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(pics[0].pts, 0u);
    EXPECT_EQ(pics[1].pts, 3600u);
    EXPECT_EQ(pics[2].pts, 7200u);
    // A first picture that began in unstamped data but comes out of a
    // stamped feed takes that feed's time.
    m2_mpeg_video_flush();
    const uint8_t picture_start[] = {0, 0, 1, 0};
    const auto first = std::search(clip.begin(), clip.end(), std::begin(picture_start), std::end(picture_start));
    ASSERT_NE(first, clip.end());
    EXPECT_EQ(feed(Bytes(clip.begin(), first + 8), 0), 0);
    EXPECT_EQ(feed(Bytes(first + 8, clip.end()), kFeedPtsValid | kFeedEndOfStream, 5000, 7), 3);
    pics = pop_all();
    ASSERT_EQ(pics.size(), 3u);
    EXPECT_EQ(pics[0].pts, 5000u);
    EXPECT_EQ(pics[0].user, 7u);
    EXPECT_EQ(pics[1].pts, 5000u) << "the next picture began in the stamped data";
    EXPECT_EQ(pics[2].pts, 8600u);
}

TEST_F(MpegVideo, PopNeedsAWholePictureAndTheQueueIsBounded) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 41);
    // The drop count (and its line, capped at eight) runs for the whole
    // process.
    const uint64_t dropped_before = g_mpeg_video.dropped;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(feed(clip, kFeedEndOfStream), 41);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_mpeg_video.dropped, dropped_before + 9) << "41 pictures into a queue of 32";
    size_t lines = 0;
    for (size_t at = err.find("[mpeg-video] picture queue full (32)"); at != std::string::npos;
         at = err.find("[mpeg-video] picture queue full (32)", at + 1))
        ++lines;
    EXPECT_EQ(lines, dropped_before < 8 ? 8 - dropped_before : 0u) << err;
    Bytes dst(kVideoFrameBytes);
    uint32_t pts = 1;
    EXPECT_EQ(m2_mpeg_video_pop_frame(dst.data(), kVideoFrameBytes - 1, &pts, nullptr), 0);
    EXPECT_EQ(pts, 1u);
    EXPECT_EQ(m2_mpeg_video_pop_frame(nullptr, kVideoFrameBytes, nullptr, nullptr), 0);
    EXPECT_EQ(m2_mpeg_video_pop_frame(dst.data(), kVideoFrameBytes, &pts, nullptr), 1);
    EXPECT_EQ(pts, 9u * 3600);  // the nine oldest gave way
    EXPECT_EQ(pop_all().size(), 31u);
    // Reset has the effect of flush.
    EXPECT_EQ(feed(testbed::make_mpeg1_video(176, 144, 1), kFeedEndOfStream), 1);
    m2_mpeg_video_reset();
    EXPECT_EQ(m2_mpeg_video_has_frame(), 0);
}

// A decoder opened, fed and closed over and over keeps nothing of its
// earlier openings.
TEST(MpegVideoDecoderLife, EachOpeningIsGivenBackWhenItCloses) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 1);
    auto cycle = [&clip] {
        MpegVideoDecoder d;
        EXPECT_EQ(d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0), 1);
    };
    cycle();  // the library's tables are made once
    const size_t before = testbed::heap_bytes_in_use();
    for (int i = 0; i < 512; ++i) cycle();
    const size_t after = testbed::heap_bytes_in_use();
    // Each frame record kept alone would be several hundred bytes: over 512
    // openings far more than the few kilobytes the heap drifts by.
    EXPECT_LT(after, before + 64 * 1024) << "before " << before << " after " << after;
}

// A decoder that cannot open (no codec, or no parser) answers -1 to a feed
// and queues nothing; one whose parser cannot be made again at the end of a
// stream answers that stream's pictures, then -1 until a parser can be had,
// and it opens afresh and decodes once one can.
TEST_F(MpegVideo, ADecoderThatCannotOpenAnswersMinusOne) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 2);
    for (bool* failing : {&g_fail_parser_init, &g_fail_codec_open}) {
        SCOPED_TRACE(failing == &g_fail_parser_init ? "no parser" : "no codec");
        MpegVideoDecoder d;
        *failing = true;
        ::testing::internal::CaptureStdout();
        const int32_t refused = d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0);
        ::testing::internal::GetCapturedStdout();
        *failing = false;
        EXPECT_EQ(refused, -1);
        EXPECT_FALSE(d.opened);
        EXPECT_EQ(d.has_frame(), 0);
        EXPECT_EQ(d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0), 2) << "opens once it can";
        EXPECT_EQ(d.has_frame(), 1);
    }

    MpegVideoDecoder d;
    ASSERT_EQ(d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0), 2);
    g_fail_parser_init = true;
    const int32_t last = d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0);
    const int32_t after = d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0);
    g_fail_parser_init = false;
    EXPECT_EQ(last, 2) << "the stream had its parser";
    EXPECT_EQ(after, -1);
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.feed(clip.data(), clip.size(), kFeedEndOfStream, 0, 0), 2);
    EXPECT_TRUE(d.opened);
}

TEST_F(MpegVideo, FuzzedBytesNeverCrash) {
    const Bytes clip = testbed::make_mpeg1_video(176, 144, 4);
    std::mt19937 rng(99);
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    for (int round = 0; round < 30; ++round) {
        Bytes b = clip;
        for (int k = 0; k < 40; ++k) b[rng() % b.size()] = uint8_t(rng());
        if (round % 2) b.resize(rng() % b.size());
        if (round % 5 == 0) m2_mpeg_video_configure_buffers(1 << 20, 1 << 20, 1, 1);
        const int32_t n = feed(b, kFeedEndOfStream | (round % 3 == 0 ? kFeedDiscontinuity : 0));
        EXPECT_TRUE(n >= 0 || n == int32_t(kErrVideoBuffers) || n == int32_t(kErrVideoTooWide)) << n;
        EXPECT_LE(pop_all().size(), kVideoQueueMax);
        Bytes still(kVideoFrameBytes);
        const int32_t r = m2_decode_mpeg_still(b.data(), uint32_t(b.size()), still.data(), uint32_t(still.size()),
                                               576, 432);
        EXPECT_TRUE(r == 0 || r == -1);
    }
    av_log_set_level(level);
}

// ---- still pictures ------------------------------------------------------------

TEST(MpegStill, PostRacePrefixIsReplacedOnlyAt576x432) {
    Bytes b(40, 0);
    const uint8_t prefix[12] = {0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x06, 0x18, 0x18, 0x18, 0x18, 0x18, 0x00};
    std::copy(prefix, prefix + 12, b.begin());
    b[12] = 0, b[13] = 0, b[14] = 1, b[15] = 0xB8;
    b[20] = 0, b[21] = 0, b[22] = 1, b[23] = 0;
    b[25] = 1 << 3;  // intra picture
    const Bytes sent = prepare_mpeg_still_packet(b.data(), b.size(), 576, 432);
    ASSERT_EQ(sent.size(), b.size() + 64);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 12),
              (Bytes{0x00, 0x00, 0x01, 0xB3, 0x24, 0x01, 0xB0, 0x12, 0xFF, 0xFF, 0xE0, 0x00}));
    EXPECT_TRUE(std::equal(b.begin() + 12, b.end(), sent.begin() + 12));
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), b.size(), 640, 432)[0], 0x0E);
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), b.size(), 576, 433)[0], 0x0E);
    // 28 bytes are enough, 27 are not.
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), 28, 576, 432)[0], 0x00);
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), 27, 576, 432)[0], 0x0E);
    // Any byte of the prefix, the group start or the picture start amiss:
    // the data is left alone.
    for (const size_t at : {size_t{0}, size_t{11}, size_t{15}, size_t{22}, size_t{23}}) {
        Bytes off = b;
        off[at] ^= 0x40;
        EXPECT_EQ(prepare_mpeg_still_packet(off.data(), off.size(), 576, 432)[0], off[0]) << at;
    }
    b[25] = 2 << 3;  // a predicted picture is left alone
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), b.size(), 576, 432)[0], 0x0E);
    b[25] = 1 << 3 | 0x40;  // bits beside the picture type do not matter
    EXPECT_EQ(prepare_mpeg_still_packet(b.data(), b.size(), 576, 432)[0], 0x00);
}

TEST(MpegStill, PicturesFillTheTopLeftAndSizesAreChecked) {
    const Bytes pic = testbed::make_mpeg1_video(320, 240, 1, 235, 128, 128);
    Bytes bitmap(576 * 432 * 2, 0xAB);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), bitmap.data(), uint32_t(bitmap.size()), 576, 432), 0);
    EXPECT_EQ(pixel(bitmap, 0, 0), 0x7FFF);
    EXPECT_EQ(pixel(bitmap, 319, 239), 0x7FFF);
    EXPECT_EQ(pixel(bitmap, 320, 0), 0xABAB);
    EXPECT_EQ(pixel(bitmap, 0, 240), 0xABAB);

    // A big picture into a small bitmap: its own stride, top-left only.
    const Bytes big = testbed::make_mpeg1_video(576, 432, 1, 16, 128, 128);
    Bytes small(320 * 240 * 2 + 2, 0xCD);
    EXPECT_EQ(m2_decode_mpeg_still(big.data(), uint32_t(big.size()), small.data(), uint32_t(small.size()), 320, 240), 0);
    EXPECT_EQ(pixel(small, 319, 239, 320), 0x0000);
    EXPECT_EQ(small[320 * 240 * 2], 0xCD);

    // One byte short: refused before decoding, nothing written.
    Bytes short_of(576 * 432 * 2 - 1, 0x11);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), short_of.data(), uint32_t(short_of.size()), 576,
                                   432),
              -1);
    EXPECT_EQ(short_of[0], 0x11);
    // Sizes below 1 take the picture's own, and the destination must hold it.
    Bytes own(320 * 240 * 2 - 2, 0x22);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), own.data(), uint32_t(own.size()), 0, 0), -1);
    EXPECT_EQ(own[0], 0x22);
    own.resize(320 * 240 * 2);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), own.data(), uint32_t(own.size()), 0, -1), 0);
    EXPECT_EQ(pixel(own, 319, 239, 320), 0x7FFF);
    // A size of 1 is a size: one column of one row fills two bytes.
    Bytes one(2, 0x33);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), one.data(), uint32_t(one.size()), 1, 1), 0);
    EXPECT_EQ(pixel(one, 0, 0, 1), 0x7FFF);
    EXPECT_EQ(m2_decode_mpeg_still(nullptr, 4, own.data(), uint32_t(own.size()), 0, 0), -1);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), nullptr, uint32_t(own.size()), 0, 0), -1);
    EXPECT_EQ(m2_decode_mpeg_still(pic.data(), 0, own.data(), uint32_t(own.size()), 0, 0), -1);
}

TEST(MpegStill, ADecodedStillHoldsNoMemoryAfterTheCall) {
    // Each call makes its decoder and frees it with the picture it decoded:
    // a title screen shown over and over costs nothing lasting.
    const Bytes pic = testbed::make_mpeg1_video(576, 432, 1, 120, 128, 128);
    Bytes bitmap(576 * 432 * 2, 0);
    ASSERT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), bitmap.data(), uint32_t(bitmap.size()), 576, 432), 0);
    const size_t before = testbed::heap_bytes_in_use();
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(m2_decode_mpeg_still(pic.data(), uint32_t(pic.size()), bitmap.data(), uint32_t(bitmap.size()), 576, 432),
                  0);
    const size_t after = testbed::heap_bytes_in_use();
    // One held picture alone is 576 x 432 x 1.5 bytes.
    EXPECT_LT(after, before + 256 * 1024) << "before " << before << " after " << after;
}

TEST(MpegStill, DamagedPicturesFailInsteadOfShowingAConcealedOne) {
    const Bytes pic = testbed::make_mpeg1_video(320, 240, 1, 235, 128, 128);
    // The first slice start code (00 00 01 01): everything before it is headers.
    size_t slice = 0;
    for (size_t i = 0; i + 3 < pic.size(); ++i)
        if (pic[i] == 0 && pic[i + 1] == 0 && pic[i + 2] == 1 && pic[i + 3] == 1) {
            slice = i;
            break;
        }
    ASSERT_GT(slice, 0u);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes garbled = pic;
    for (size_t i = slice + 8; i < garbled.size() && i < slice + 40; ++i) garbled[i] = 0xFF;
    const std::vector<Case> cases = {
        {"cut after the picture header", Bytes(pic.begin(), pic.begin() + static_cast<long>(slice))},
        {"cut inside the slices", Bytes(pic.begin(), pic.begin() + static_cast<long>(slice + (pic.size() - slice) / 2))},
        {"garbled macroblocks", garbled},
    };
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    for (const Case& c : cases) {
        Bytes bitmap(320 * 240 * 2, 0x5A);
        EXPECT_EQ(m2_decode_mpeg_still(c.bytes.data(), uint32_t(c.bytes.size()), bitmap.data(), uint32_t(bitmap.size()),
                                       320, 240),
                  -1)
            << c.what;
        EXPECT_EQ(pixel(bitmap, 0, 0, 320), 0x5A5A) << c.what;
        EXPECT_EQ(pixel(bitmap, 319, 239, 320), 0x5A5A) << c.what;
    }
    av_log_set_level(level);
}

}  // namespace
}  // namespace tessel::test
