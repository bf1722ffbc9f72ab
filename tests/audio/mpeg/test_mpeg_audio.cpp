#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "audio/mpeg/av_failures.h"
#include "audio/mpeg/mpeg_audio.h"
#include "runtime/folio_loader.h"
#include "support/guest_testbed.h"
#include "support/heap_use.h"
#include "support/mpeg_maker.h"

namespace {

// Frame allocations counted while a test sets g_count_frame_allocs; the one
// numbered g_failed_frame_alloc (from 1) answers null, as libavutil does when
// memory runs out.
bool g_count_frame_allocs = false;
int g_frame_allocs = 0;
int g_failed_frame_alloc = 0;

}  // namespace

namespace tessel::test {
bool g_fail_codec_open = false;
bool g_fail_parser_init = false;
}  // namespace tessel::test

// Every frame allocation of the binary comes through here, the decoder's and
// libavcodec's own: all go on to libavutil but the one a test makes fail.
extern "C" AVFrame* av_frame_alloc(void) {
    using Alloc = AVFrame* (*)(void);
    static const Alloc real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "av_frame_alloc"));
    if (g_count_frame_allocs && ++g_frame_allocs == g_failed_frame_alloc) return nullptr;
    return real();
}

extern "C" int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    using Open = int (*)(AVCodecContext*, const AVCodec*, AVDictionary**);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "avcodec_open2"));
    if (tessel::test::g_fail_codec_open) return AVERROR(ENOMEM);
    return real(avctx, codec, options);
}

extern "C" AVCodecParserContext* av_parser_init(int codec_id) {
    using Init = AVCodecParserContext* (*)(int);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "av_parser_init"));
    if (tessel::test::g_fail_parser_init) return nullptr;
    return real(codec_id);
}

namespace tessel::test {
namespace {

using testbed::GuestProgram;
using testbed::TestGuest;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHandleWord = 0x200000;
constexpr uint32_t kClient = 0x201000;
constexpr uint32_t kTimeWord = 0x202000, kFlagWord = 0x202004, kHeaderWord = 0x202008;
constexpr uint32_t kPcm = 0x203000;
constexpr uint32_t kBuffers = 0x300000;

uint32_t call(PPCContext* ctx, uint32_t ordinal, uint32_t r3) {
    ctx->r[3] = r3;
    EXPECT_EQ(m2_mpegaudio_dispatch(ctx, ordinal, 0), 1u);
    return ctx->r[3];
}

// The streamed-audio code's two callbacks, scripted: each GetCompressedBfr
// hands out the next buffer (or returns its code), each CompressedBfrRead is
// counted.
struct Script {
    struct Buffer {
        uint32_t addr = 0, len = 0, a = 0, b = 0;
        uint32_t code = 0;  // non-zero: returned instead of a buffer
        bool delete_decoder = false;
        int words = 4;  // how many of the four answer words are written
    };
    std::deque<Buffer> buffers;
    int gets = 0, reads = 0;
    uint32_t handle = 0;
    uint32_t read_buffer = 0xFFFFFFFF;  // r4 of the last CompressedBfrRead
    uint32_t read_client = 0xFFFFFFFF;  // r3 of the last CompressedBfrRead
    std::vector<uint32_t> get_clients;  // r3 of each GetCompressedBfr
    bool delete_on_read = false;        // CompressedBfrRead deletes the decoder
    uint32_t read_code = 0;             // what CompressedBfrRead returns
};
Script* g_script = nullptr;

// The streamed-audio code deleting the decoder from inside a callback.
void delete_decoder(const PPCContext* ctx) {
    PPCContext other = *ctx;
    other.r[3] = g_script->handle;
    m2_mpegaudio_dispatch(&other, 2, 0);
}

uint64_t fake_get(PPCContext* ctx) {
    ++g_script->gets;
    g_script->get_clients.push_back(ctx->r[3]);
    if (g_script->buffers.empty()) {
        ctx->r[3] = 0xDEAD;
        return 0;
    }
    const Script::Buffer b = g_script->buffers.front();
    g_script->buffers.pop_front();
    if (b.delete_decoder) delete_decoder(ctx);
    if (b.code) {
        ctx->r[3] = b.code;
        return 0;
    }
    const uint32_t words[4] = {b.addr, b.len, b.a, b.b};
    const uint32_t at[4] = {ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7]};
    for (int i = 0; i < b.words; ++i) {
        uint8_t* p = ctx->mem + at[i];
        p[0] = uint8_t(words[i] >> 24), p[1] = uint8_t(words[i] >> 16), p[2] = uint8_t(words[i] >> 8), p[3] = uint8_t(words[i]);
    }
    ctx->r[3] = 0;
    return 0;
}

uint64_t fake_read(PPCContext* ctx) {
    ++g_script->reads;
    g_script->read_buffer = ctx->r[4];
    g_script->read_client = ctx->r[3];
    if (g_script->delete_on_read) delete_decoder(ctx);
    ctx->r[3] = g_script->read_code;
    return 0;
}

class MpegAudioFolio : public ::testing::Test {
protected:
    void SetUp() override {
        prog.add_text(kModuleGame, 0x100000, 0x80000);
        prog.add_function(kModuleGame, kGetCompressedBfr, &fake_get);
        prog.add_function(kModuleGame, kCompressedBfrRead, &fake_read);
        g_script = &script;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(call(g.ctx(), 1, kHandleWord), 0u);
        ::testing::internal::GetCapturedStdout();
        script.handle = g.peek32(kHandleWord);
    }
    void TearDown() override {
        for (uint32_t slot = 0; slot < kMpaHandleSlots; ++slot) call(g.ctx(), 2, kMpaHandleBase + 256 * slot);
        g_script = nullptr;
    }
    // One MPAudioDecode call: r3. Register `reg` (3 to 8), when given, holds
    // `value` instead of its usual argument.
    uint32_t decode(int reg = 0, uint32_t value = 0) {
        PPCContext* c = g.ctx();
        c->r[3] = kClient;
        c->r[4] = script.handle;
        c->r[5] = kTimeWord;
        c->r[6] = kFlagWord;
        c->r[7] = kPcm;
        c->r[8] = kHeaderWord;
        const uint32_t sp = c->r[1];
        if (reg == 1 || (reg >= 3 && reg <= 8)) c->r[reg] = value;
        EXPECT_EQ(m2_mpegaudio_dispatch(c, 0, 0), 1u);
        c->r[1] = sp;
        return c->r[3];
    }
    uint32_t place(const Bytes& bytes, uint32_t offset = 0) {
        g.poke_bytes(kBuffers + offset, bytes.data(), bytes.size());
        return kBuffers + offset;
    }
    // The PCM words of the last written frame as interleaved samples.
    std::vector<int16_t> written() {
        std::vector<int16_t> s;
        for (uint32_t i = 0; i < kMpaFrameSamples; ++i) {
            const uint32_t w = g.peek32(kPcm + 4 * i);
            s.push_back(static_cast<int16_t>(w >> 16));
            s.push_back(static_cast<int16_t>(w & 0xFFFF));
        }
        return s;
    }
    TestGuest g;
    GuestProgram prog;
    Script script;
};

// Float decoders give full scale as +-1.0: both ends of the 16-bit range
// are reached and held, values between truncate toward zero.
TEST(MpegAudioSamples, FloatSamplesToSixteenBits) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        int16_t out;
    } cases[] = {{0.0f, 0},          {0.5f, 16384},      {-0.5f, -16384},  {-32767.5f / 32768, -32767},
                 {1.0f, 32767},      {1.5f, 32767},      {inf, 32767},     {-1.0f, -32768},
                 {-1.5f, -32768},    {-inf, -32768},     {std::nanf(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(mpa_float_sample(c.in), c.out) << c.in;
}

// A decoded frame of `channels`, `format`, `samples` and `rate`, sample i of
// channel c holding (i - 576) * 16 * (c ? -2 : 1) as 16-bit PCM (its float
// twin a 32,768th of that); null when libavutil cannot give the buffers.
AVFrame* made_frame(AVSampleFormat format, int channels, int samples = 1152, int rate = 44100) {
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = format;
    f->nb_samples = samples;
    f->sample_rate = rate;
    av_channel_layout_default(&f->ch_layout, channels);
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    const bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int v = (i - 576) * 16 * (c ? -2 : 1);
            const int plane = planar ? c : 0, at = planar ? i : i * channels + c;
            if (format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_FLT)
                reinterpret_cast<float*>(f->extended_data[plane])[at] = static_cast<float>(v) / 32768.0f;
            else if (format == AV_SAMPLE_FMT_S16P || format == AV_SAMPLE_FMT_S16)
                reinterpret_cast<int16_t*>(f->extended_data[plane])[at] = static_cast<int16_t>(v);
        }
    }
    return f;
}

// Every sample layout the decoder may hand over gives the same left/right
// pairs, a mono frame on both sides; other rates, sizes, channel counts
// and formats are refused.
TEST(MpegAudioSamples, DecodedFramesAsStereoPairs) {
    for (const AVSampleFormat format : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16}) {
        for (const int channels : {1, 2}) {
            SCOPED_TRACE(std::string(av_get_sample_fmt_name(format)) + " x" + std::to_string(channels));
            AVFrame* f = made_frame(format, channels);
            ASSERT_NE(f, nullptr);
            std::vector<int16_t> got;
            ASSERT_TRUE(mpa_stereo_samples(f, got));
            av_frame_free(&f);
            ASSERT_EQ(got.size(), 2u * 1152);
            for (int i = 0; i < 1152; ++i) {
                const int left = (i - 576) * 16;
                ASSERT_EQ(got[2 * i], left) << i;
                ASSERT_EQ(got[2 * i + 1], channels == 1 ? left : -2 * left) << i;
            }
        }
    }
    const struct {
        const char* what;
        AVSampleFormat format;
        int channels, samples, rate;
    } refused[] = {
        {"48 kHz", AV_SAMPLE_FMT_S16P, 2, 1152, 48000},   {"1,151 samples", AV_SAMPLE_FMT_S16P, 2, 1151, 44100},
        {"1,153 samples", AV_SAMPLE_FMT_S16P, 2, 1153, 44100}, {"three channels", AV_SAMPLE_FMT_S16P, 3, 1152, 44100},
        {"32-bit samples", AV_SAMPLE_FMT_S32P, 2, 1152, 44100},
    };
    for (const auto& c : refused) {
        AVFrame* f = made_frame(c.format, c.channels, c.samples, c.rate);
        ASSERT_NE(f, nullptr) << c.what;
        std::vector<int16_t> got;
        EXPECT_FALSE(mpa_stereo_samples(f, got)) << c.what;
        av_frame_free(&f);
    }
}

TEST(MpegAudioHandles, CreateDeleteAndTheSixteenSlots) {
    TestGuest g;
    ::testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(call(g.ctx(), 1, kHandleWord + 4 * i), 0u);
        EXPECT_EQ(g.peek32(kHandleWord + 4 * i), 0x3F2000u + 0x100u * i);
    }
    EXPECT_EQ(call(g.ctx(), 2, 0x3F2100), 0u);
    ASSERT_EQ(call(g.ctx(), 1, kHandleWord + 16), 0u);
    EXPECT_EQ(g.peek32(kHandleWord + 16), 0x3F2100u);
    for (uint32_t i = 4; i < 16; ++i) ASSERT_EQ(call(g.ctx(), 1, kHandleWord + 4 * i), 0u);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(call(g.ctx(), 1, kHandleWord + 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(g.peek32(kHandleWord + 0x100), 0u);
    EXPECT_EQ(call(g.ctx(), 1, 0xFFFFFFD), 0xFFFFFFFFu);
    EXPECT_EQ(call(g.ctx(), 2, 0), 0u);
    EXPECT_EQ(call(g.ctx(), 2, 0x1234), 0u);
    EXPECT_EQ(call(g.ctx(), 3, 0x1234), 0u);
    g.ctx()->r[3] = 77;
    EXPECT_EQ(m2_mpegaudio_dispatch(g.ctx(), 4, 0), 0u);
    EXPECT_EQ(g.ctx()->r[3], 77u);
    EXPECT_EQ(m2_mpegaudio_dispatch(nullptr, 1, 0), 0u);
    for (uint32_t slot = 0; slot < 16; ++slot) call(g.ctx(), 2, 0x3F2000 + 256 * slot);

    // With the slots free again, the last word of guest memory takes a
    // handle; a word that would run past it does not.
    EXPECT_EQ(call(g.ctx(), 1, 0xFFFFFFD), 0xFFFFFFFFu);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(g.ctx(), 1, 0xFFFFFFC), 0u);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.peek32(0xFFFFFFC), 0x3F2000u);
    EXPECT_EQ(call(g.ctx(), 2, 0x3F2000), 0u);
}

// A decoder whose frame cannot be allocated does not open: it says nothing,
// holds nothing, and a folio-7 create with it fails without a handle. Once
// memory is there again it opens as usual.
TEST(MpegAudioHandles, NoFrameMemoryOpensNoDecoder) {
    g_frame_allocs = 0;
    g_failed_frame_alloc = 0;
    g_count_frame_allocs = true;
    {
        MpegDecoder counted;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(counted.open());
        ::testing::internal::GetCapturedStdout();
    }
    const int per_open = g_frame_allocs;  // the decoder's own comes last
    ASSERT_GE(per_open, 1);

    MpegDecoder d;
    g_frame_allocs = 0;
    g_failed_frame_alloc = per_open;
    ::testing::internal::CaptureStdout();
    const bool opened = d.open();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(opened);
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.frame, nullptr);
    EXPECT_EQ(d.packet, nullptr);
    EXPECT_EQ(d.codec, nullptr);

    TestGuest g;
    g.poke32(kHandleWord, 0xDEADBEEFu);
    g_frame_allocs = 0;
    EXPECT_EQ(call(g.ctx(), 1, kHandleWord), 0xFFFFFFFFu);
    EXPECT_EQ(g.peek32(kHandleWord), 0xDEADBEEFu);
    g_count_frame_allocs = false;

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(d.frame, nullptr);
    d.close();
    for (uint32_t slot = 0; slot < kMpaHandleSlots; ++slot) call(g.ctx(), 2, kMpaHandleBase + 256 * slot);
}

// A codec that will not open, or a parser that cannot be made, leaves the
// decoder holding nothing (a parser made given back once), so a flush makes
// it no parser; a folio-7 create then fails without a handle, and once both
// can be had again the same decoder opens and decodes.
TEST(MpegAudioHandles, ACodecThatWillNotOpenHoldsNothing) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    TestGuest g;
    g.poke32(kHandleWord, 0xDEADBEEFu);
    MpegDecoder d;
    for (bool* failing : {&g_fail_parser_init, &g_fail_codec_open}) {
        SCOPED_TRACE(failing == &g_fail_parser_init ? "no parser" : "no codec");
        *failing = true;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(d.open());
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d.opened);
        EXPECT_EQ(d.parser, nullptr);
        EXPECT_EQ(d.codec, nullptr);
        EXPECT_EQ(d.codec_id, 0u);
        ::testing::internal::CaptureStdout();
        const uint32_t created = call(g.ctx(), 1, kHandleWord);
        ::testing::internal::GetCapturedStdout();
        *failing = false;
        EXPECT_EQ(created, 0xFFFFFFFFu);
        EXPECT_EQ(g.peek32(kHandleWord), 0xDEADBEEFu);
        d.flush();
        EXPECT_EQ(d.parser, nullptr);
    }

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 0, 0), 2 * 4608);
    d.close();
    // Closed, it holds nothing again, and a flush makes it no new parser.
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.codec_id, 0u);
    d.flush();
    EXPECT_EQ(d.parser, nullptr);
    for (uint32_t slot = 0; slot < kMpaHandleSlots; ++slot) call(g.ctx(), 2, kMpaHandleBase + 256 * slot);
}

TEST(MpegAudioHandles, DecodingALongBufferHoldsNoMemoryPerFrame) {
    // One call over a buffer of many frames sends each frame in a packet of
    // its own; none of them stays behind once the decoder is closed.
    const Bytes many = testbed::join(testbed::make_mp2_frames(600, 2, 44100));
    std::vector<int16_t> out;
    out.reserve(600 * 2304);
    size_t before = 0;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) before = testbed::heap_bytes_in_use();
        MpegDecoder d;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(d.open());
        ::testing::internal::GetCapturedStdout();
        out.clear();
        ASSERT_EQ(d.decode(many.data(), int32_t(many.size()), out, 0, 0), 600 * 4608);
        d.close();
    }
    const size_t after = testbed::heap_bytes_in_use();
    // 600 frames at 192 kbit/s are 627 bytes each.
    EXPECT_LT(after, before + 128 * 1024) << "before " << before << " after " << after;
}

TEST_F(MpegAudioFolio, QueuedFramesComeOneCallAtATimeWithTheirTags) {
    const auto frames = testbed::make_mp2_frames(6, 2, 44100);
    ASSERT_GE(frames.size(), 6u);
    const Bytes first = testbed::join(frames, 0, 3), second = testbed::join(frames, 3, 3);
    const std::vector<int16_t> ref = testbed::reference_mp2_decode(testbed::join(frames, 0, 6));
    script.buffers = {{place(first), uint32_t(first.size()), 0x1111, 0xB0B, 0, false},
                      {place(second, 0x10000), uint32_t(second.size()), 0x2222, 0xC0C, 0, false}};
    for (int n = 0; n < 6; ++n) {
        ASSERT_EQ(decode(), 0u) << "frame " << n;
        EXPECT_EQ(script.gets, n < 3 ? 1 : 2) << n;
        EXPECT_EQ(script.reads, n < 3 ? 1 : 2) << n;
        EXPECT_EQ(g.peek32(kTimeWord), n < 3 ? 0x1111u : 0x2222u);
        EXPECT_EQ(g.peek32(kFlagWord), n == 0 ? 0xB0Bu : n == 3 ? 0xC0Cu : 0u) << n;
        const uint32_t h = g.peek32(kHeaderWord);
        EXPECT_EQ(h >> 20, 0xFFFu);
        EXPECT_EQ(h, (uint32_t(frames[n][0]) << 24) | (uint32_t(frames[n][1]) << 16) | (uint32_t(frames[n][2]) << 8) |
                         frames[n][3]);
        const std::vector<int16_t> got = written();
        ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + n * 2304)) << "frame " << n;
    }
    // The next call fetches again; the script's code comes back.
    EXPECT_EQ(decode(), 0xDEADu);
}

// A frame of any other size than 1,152 stereo pairs writes nothing.
TEST_F(MpegAudioFolio, OnlyAWholeFrameIsWritten) {
    for (const size_t samples : {size_t{2 * kMpaFrameSamples - 2}, size_t{2 * kMpaFrameSamples + 2}, size_t{0}}) {
        MpegAudioFrame f;
        f.samples.assign(samples, 0x1234);
        f.header = 0xFFFD1234;
        g.poke32(kHeaderWord, 0x55);
        g.poke32(kPcm, 0x66);
        EXPECT_EQ(write_mpa_frame(g.ctx(), kPcm, kHeaderWord, kTimeWord, kFlagWord, f), -1) << samples;
        EXPECT_EQ(g.peek32(kHeaderWord), 0x55u) << samples;
        EXPECT_EQ(g.peek32(kPcm), 0x66u) << samples;
    }
}

// A whole frame fills the 1,152 words of the PCM buffer, left sample in the
// high half, and not the word after them.
TEST_F(MpegAudioFolio, AWholeFrameFillsThePcmBufferAndNoMore) {
    MpegAudioFrame f;
    for (uint32_t i = 0; i < 2 * kMpaFrameSamples; ++i) f.samples.push_back(static_cast<int16_t>(i * 7 - 8000));
    f.header = 0xFFFD1234, f.time = 0x1111, f.time_valid = 0x2222;
    g.poke32(kPcm + kMpaFrameBytes, 0xA5A5A5A5u);
    ASSERT_EQ(write_mpa_frame(g.ctx(), kPcm, kHeaderWord, kTimeWord, kFlagWord, f), 0);
    EXPECT_EQ(g.peek32(kHeaderWord), 0xFFFD1234u);
    EXPECT_EQ(g.peek32(kTimeWord), 0x1111u);
    EXPECT_EQ(g.peek32(kFlagWord), 0x2222u);
    EXPECT_EQ(written(), f.samples);
    EXPECT_EQ(g.peek32(kPcm + kMpaFrameBytes), 0xA5A5A5A5u);
}

TEST_F(MpegAudioFolio, AFrameSplitAcrossBuffersCarriesNoTimeValid) {
    const auto frames = testbed::make_mp2_frames(3, 2, 44100);
    const Bytes all = testbed::join(frames);
    const uint32_t cut = uint32_t(frames[0].size() + frames[1].size() / 2);
    const uint32_t at = place(all);
    script.buffers = {{at, cut, 1, 0xAA, 0, false}, {at + cut, uint32_t(all.size()) - cut, 2, 0xBB, 0, false}};
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(g.peek32(kFlagWord), 0xAAu);
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(g.peek32(kTimeWord), 2u);
    EXPECT_EQ(g.peek32(kFlagWord), 0u);
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(g.peek32(kFlagWord), 0u);
}

// A call that needs a second buffer for its frame asks for it, and gives
// the first back, on behalf of the same client.
TEST_F(MpegAudioFolio, EveryBufferOfACallIsForItsClient) {
    const Bytes frame = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    const uint32_t half = uint32_t(frame.size() / 2);
    const uint32_t at = place(frame);
    script.buffers = {{at, half, 1, 0, 0, false}, {at + half, uint32_t(frame.size()) - half, 2, 0, 0, false}};
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(script.get_clients, (std::vector<uint32_t>{kClient, kClient}));
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(script.read_client, kClient);
}

TEST_F(MpegAudioFolio, MonoFillsBothHalves) {
    const Bytes mono = testbed::join(testbed::make_mp2_frames(1, 1, 44100));
    ASSERT_FALSE(mono.empty());
    script.buffers = {{place(mono), uint32_t(mono.size()), 0, 0, 0, false}};
    ASSERT_EQ(decode(), 0u);
    bool nonzero = false;
    for (uint32_t i = 0; i < kMpaFrameSamples; ++i) {
        const uint32_t w = g.peek32(kPcm + 4 * i);
        ASSERT_EQ(w >> 16, w & 0xFFFF) << i;
        nonzero |= w != 0;
    }
    EXPECT_TRUE(nonzero);
}

TEST_F(MpegAudioFolio, WrongRateFailsAndTheNextCallStartsClean) {
    const Bytes khz48 = testbed::join(testbed::make_mp2_frames(2, 2, 48000));
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    ASSERT_FALSE(khz48.empty());
    script.buffers = {{place(khz48), uint32_t(khz48.size()), 5, 6, 0, false},
                      {place(good, 0x10000), uint32_t(good.size()), 7, 8, 0, false}};
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(script.reads, 1);  // the buffer went back
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(g.peek32(kTimeWord), 7u);
    EXPECT_EQ(g.peek32(kFlagWord), 8u);
}

// Only MPEG-1 Layer II at 44,100 Hz is taken. A Layer III frame decodes to
// 1,152 samples at that rate too, so its header alone must refuse it; a
// 48 kHz Layer II stream fails as well. Each failing buffer still goes back.
TEST_F(MpegAudioFolio, OnlyLayerTwoAt44100IsDecoded) {
    Bytes layer3(417, 0);  // MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, mono: silent
    layer3[0] = 0xFF, layer3[1] = 0xFB, layer3[2] = 0x90, layer3[3] = 0xC0;
    Bytes layer3s;
    for (int i = 0; i < 3; ++i) layer3s.insert(layer3s.end(), layer3.begin(), layer3.end());
    // The same Layer II frames with the version bit clear: MPEG-2 at half the rate.
    auto mpeg2 = testbed::make_mp2_frames(2, 2, 44100);
    for (Bytes& frame : mpeg2) frame[1] &= 0xF7;
    const struct {
        const char* what;
        Bytes bytes;
        uint32_t rc;
    } cases[] = {
        {"layer III", layer3s, 0xFFFFFFFFu},
        {"48 kHz", testbed::join(testbed::make_mp2_frames(2, 2, 48000)), 0xFFFFFFFFu},
        {"MPEG-2", testbed::join(mpeg2), 0xFFFFFFFFu},
        {"layer II", testbed::join(testbed::make_mp2_frames(2, 2, 44100)), 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int reads = script.reads;
        g.poke32(kHeaderWord, 0x55);
        script.buffers = {{place(c.bytes), uint32_t(c.bytes.size()), 1, 2, 0, false}};
        EXPECT_EQ(decode(), c.rc);
        EXPECT_EQ(script.reads, reads + 1);
        EXPECT_EQ(g.peek32(kHeaderWord), c.rc == 0 ? 0xFFFD0000u | (uint32_t(c.bytes[2]) << 8) | c.bytes[3] : 0x55u);
        call(g.ctx(), 3, script.handle);
    }
}

// Every bit rate a Layer II header can name is taken, odd rate indices as
// well as even ones: the rate bits sit beside the sample-rate bits.
TEST_F(MpegAudioFolio, EveryBitRateIsDecoded) {
    const struct {
        int channels, bit_rate;
        uint32_t index;
    } cases[] = {{1, 32000, 1}, {1, 48000, 2}, {1, 56000, 3},  {1, 64000, 4},  {1, 80000, 5},
                 {1, 96000, 6}, {2, 112000, 7}, {2, 128000, 8}, {2, 160000, 9}, {2, 192000, 10},
                 {2, 224000, 11}, {2, 256000, 12}, {2, 320000, 13}, {2, 384000, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bit_rate);
        const Bytes frame = testbed::join(testbed::make_mp2_frames(1, c.channels, 44100, c.bit_rate));
        ASSERT_GE(frame.size(), 4u);
        ASSERT_EQ(frame[2] >> 4, c.index);
        g.poke32(kHeaderWord, 0x55);
        script.buffers = {{place(frame), uint32_t(frame.size()), 1, 2, 0, false}};
        EXPECT_EQ(decode(), 0u);
        EXPECT_EQ(g.peek32(kHeaderWord) & 0xFFFFFF00u, 0xFFFD0000u | (uint32_t(frame[2]) << 8));
        call(g.ctx(), 3, script.handle);
    }
}

// A buffer must hold at least a header's 4 bytes: 3 fail, 4 are taken and
// the frame they begin completes from the next buffer.
TEST_F(MpegAudioFolio, ABufferOfFourBytesIsTaken) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    for (const uint32_t head : {3u, 4u}) {
        SCOPED_TRACE(head);
        const uint32_t at = place(two);
        script.gets = script.reads = 0;
        script.buffers = {{at, head, 1, 0xA, 0, false}, {at + head, uint32_t(two.size()) - head, 2, 0xB, 0, false}};
        if (head < 4) {
            EXPECT_EQ(decode(), 0xFFFFFFFFu);
            EXPECT_EQ(script.gets, 1);
        } else {
            ASSERT_EQ(decode(), 0u);
            EXPECT_EQ(script.gets, 2);
            EXPECT_EQ(g.peek32(kTimeWord), 2u);
            EXPECT_EQ(g.peek32(kFlagWord), 0u) << "the frame began in the earlier buffer";
            EXPECT_EQ(g.peek32(kHeaderWord) >> 20, 0xFFFu);
        }
        EXPECT_EQ(script.reads, script.gets) << "every buffer goes back";
        call(g.ctx(), 3, script.handle);
    }
}

TEST_F(MpegAudioFolio, CallbackCodesBadBuffersAndADeletedDecoder) {
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    g.poke32(kFlagWord, 0x5555);
    script.buffers = {{0, 0, 0, 0, 0x12345, false}};
    EXPECT_EQ(decode(), 0x12345u);
    EXPECT_EQ(g.peek32(kFlagWord), 0x5555u);  // nothing written
    // A bad buffer goes back to the client that handed it out.
    script.buffers = {{0x0FFFFFF0, 0x20, 0, 0, 0, false}};
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(script.reads, 1);
    EXPECT_EQ(script.read_client, kClient);
    EXPECT_EQ(script.read_buffer, 0x0FFFFFF0u);
    script.read_client = 0;
    script.buffers = {{place(good), 3, 0, 0, 0, false}};
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(script.read_client, kClient);
    EXPECT_EQ(script.read_buffer, kBuffers);
    // The callback's message handling deletes the decoder in use: the call
    // ends there, the buffer neither decoded nor handed back.
    script.buffers = {{place(good), uint32_t(good.size()), 0, 0, 0, true}};
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(g.peek32(kFlagWord), 0x5555u);
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(decode(), 0xFFFFFFFFu);  // the handle names nothing now
}

// Without a GetCompressedBfr function in the guest a decode call that needs
// data fails with -1.
TEST(MpegAudioHandles, ADecodeWithNoBufferFunctionFails) {
    TestGuest g;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(call(g.ctx(), 1, kHandleWord), 0u);
    ::testing::internal::GetCapturedStdout();
    PPCContext* c = g.ctx();
    c->r[4] = g.peek32(kHandleWord);
    c->r[5] = kTimeWord, c->r[6] = kFlagWord, c->r[7] = kPcm, c->r[8] = kHeaderWord;
    EXPECT_EQ(call(c, 0, kClient), 0xFFFFFFFFu);
    call(c, 2, g.peek32(kHandleWord));
}

// A decoder deleted while its buffer goes back ends the call: nothing is
// written, the call fails.
// Without a CompressedBfrRead function the buffer that was handed out
// cannot go back: the call fails with -1.
TEST(MpegAudioHandles, ADecodeWithNoBufferReturnFunctionFails) {
    TestGuest g;
    GuestProgram prog;
    Script script;
    prog.add_text(kModuleGame, 0x100000, 0x80000);
    prog.add_function(kModuleGame, kGetCompressedBfr, &fake_get);
    g_script = &script;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(call(g.ctx(), 1, kHandleWord), 0u);
    ::testing::internal::GetCapturedStdout();
    script.handle = g.peek32(kHandleWord);
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    g.poke_bytes(kBuffers, good.data(), good.size());
    script.buffers = {{kBuffers, uint32_t(good.size()), 1, 2, 0, false}};
    PPCContext* c = g.ctx();
    c->r[4] = script.handle;
    c->r[5] = kTimeWord, c->r[6] = kFlagWord, c->r[7] = kPcm, c->r[8] = kHeaderWord;
    EXPECT_EQ(call(c, 0, kClient), 0xFFFFFFFFu);
    EXPECT_EQ(script.gets, 1);
    call(c, 2, script.handle);
    g_script = nullptr;
}

TEST_F(MpegAudioFolio, ADecoderDeletedAsTheBufferGoesBackEndsTheCall) {
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    g.poke32(kFlagWord, 0x5555);
    script.buffers = {{place(good), uint32_t(good.size()), 0, 0xB0B, 0, false}};
    script.delete_on_read = true;
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(script.reads, 1);
    EXPECT_EQ(g.peek32(kFlagWord), 0x5555u);
    EXPECT_EQ(decode(), 0xFFFFFFFFu) << "the handle names nothing now";
}

// A code from CompressedBfrRead ends the call with that code, the frame
// decoded from the buffer not written; the next call writes it.
TEST_F(MpegAudioFolio, ACodeFromTheBufferGoingBackEndsTheCall) {
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    g.poke32(kFlagWord, 0x5555);
    script.buffers = {{place(good), uint32_t(good.size()), 0, 0xB0B, 0, false}};
    script.read_code = 0x4444;
    EXPECT_EQ(decode(), 0x4444u);
    EXPECT_EQ(script.reads, 1);
    EXPECT_EQ(g.peek32(kFlagWord), 0x5555u);
    script.read_code = 0;
    EXPECT_EQ(decode(), 0u);
    EXPECT_EQ(script.gets, 1);
    EXPECT_EQ(g.peek32(kFlagWord), 0xB0Bu);
}

// The answer words start at zero before each GetCompressedBfr: the ones the
// callback leaves alone read as zero, whatever the stack held before.
TEST_F(MpegAudioFolio, AnswerWordsTheCallbackLeavesAloneReadAsZero) {
    const Bytes good = testbed::join(testbed::make_mp2_frames(1, 2, 44100));
    const uint32_t sp = g.ctx()->r[1];
    auto dirty_stack = [&] {
        for (uint32_t k = 40; k <= 60; k += 4) g.poke32(sp + k, 0xA5A5A5A5);
    };
    // Address and length only: the frame carries time 0 and no time-valid.
    dirty_stack();
    g.poke32(kTimeWord, 0x77), g.poke32(kFlagWord, 0x77);
    script.buffers = {{place(good), uint32_t(good.size()), 0x1111, 0x2222, 0, false, 2}};
    ASSERT_EQ(decode(), 0u);
    EXPECT_EQ(g.peek32(kTimeWord), 0u);
    EXPECT_EQ(g.peek32(kFlagWord), 0u);
    EXPECT_EQ(script.read_buffer, kBuffers);
    for (uint32_t k : {56u, 60u}) EXPECT_EQ(g.peek32(sp + k), 0u) << "the whole answer block is cleared: " << k;
    // Nothing written: an empty buffer at address 0, handed back as such.
    dirty_stack();
    script.buffers = {{0x1234, 0x100, 0, 0, 0, false, 0}};
    EXPECT_EQ(decode(), 0xFFFFFFFFu);
    EXPECT_EQ(script.read_buffer, 0u);
    EXPECT_EQ(g.peek32(kTimeWord), 0u);
}

// Each address a decode call takes may reach up to the last room its words
// need below the end of guest memory; one byte further the call fails before
// asking for data.
TEST_F(MpegAudioFolio, DecodeAddressesUpToTheEndOfGuestMemory) {
    const struct {
        const char* what;
        int reg;
        uint32_t last;
    } limits[] = {{"client", 3, 0xFFFFFC8}, {"time", 5, 0xFFFFFFC}, {"flag", 6, 0xFFFFFFC},
                  {"pcm", 7, 0xFFFEE00},    {"header", 8, 0xFFFFFFC}, {"stack", 1, 0xFFFFFC0}};  // answer words at sp+40..63
    for (const auto& l : limits) {
        for (const uint32_t at : {l.last, l.last + 1}) {
            const int gets = script.gets;
            const bool fits = at == l.last;
            EXPECT_EQ(decode(l.reg, at), fits ? 0xDEADu : 0xFFFFFFFFu) << l.what << " at " << at;
            EXPECT_EQ(script.gets, gets + (fits ? 1 : 0)) << l.what << " at " << at;
        }
    }
}

TEST_F(MpegAudioFolio, FuzzedBuffersFailOrDecodeWithoutHarm) {
    const Bytes clean = testbed::join(testbed::make_mp2_frames(4, 2, 44100));
    std::mt19937 rng(4242);
    for (int round = 0; round < 60; ++round) {
        Bytes b = clean;
        if (round % 3 == 0) {
            for (int k = 0; k < 30; ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        } else if (round % 3 == 1) {
            b.resize(4 + rng() % (b.size() - 4));
        } else {
            for (auto& x : b) x = uint8_t(rng());
            b[0] = 0xFF, b[1] = 0xFD;
        }
        script.buffers = {{place(b), uint32_t(b.size()), 1, 2, 0, false}, {0, 0, 0, 0, 0x7777, false}};
        for (int n = 0; n < 8; ++n) {
            const uint32_t r = decode();
            ASSERT_TRUE(r == 0 || r == 0xFFFFFFFFu || r == 0x7777u) << std::hex << r;
            if (r == 0x7777u) break;
        }
        call(g.ctx(), 3, script.handle);
    }
}

// Damaged streams fed straight to a decoder give whole frames or -1, never
// another code, and every frame counted is queued.
TEST(MpegAudioDefault, DamagedStreamsGiveFramesOrMinusOne) {
    const Bytes clean = testbed::join(testbed::make_mp2_frames(4, 2, 44100));
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    std::mt19937 rng(7504);
    int failures = 0;
    for (int round = 0; round < 200; ++round) {
        Bytes b = clean;
        if (round % 2 == 0) {
            for (int k = 0; k < 40; ++k) b[4 + rng() % (b.size() - 4)] ^= uint8_t(1u << (rng() % 8));
        } else {
            for (size_t i = 4; i < b.size(); ++i) b[i] = uint8_t(rng());
        }
        std::vector<int16_t> out;
        const int32_t r = d.decode(b.data(), int32_t(b.size()), out, 1, 2);
        ASSERT_TRUE(r == -1 || (r >= 0 && r % 4608 == 0)) << round << ": " << r;
        if (r < 0) {
            ++failures;
            EXPECT_TRUE(d.frames.empty()) << round;
            EXPECT_FALSE(d.partial) << round;
        } else {
            EXPECT_EQ(d.frames.size(), size_t(r / 4608)) << round;
            EXPECT_EQ(out.size(), size_t(r / 2)) << round;
        }
        d.flush();
    }
    EXPECT_GT(failures, 0);
    d.close();
}

// A packet the codec refuses (here: it was told the stream had ended) fails
// the call with -1 and nothing queued; the flush that follows readies the
// codec, so the same frames then decode.
TEST(MpegAudioDefault, APacketTheCodecRefusesGivesMinusOneAndTheNextCallDecodes) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(avcodec_send_packet(d.codec, nullptr), 0);
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 1, 2), -1);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(d.partial);
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 1, 2), 2 * 4608);
    EXPECT_EQ(d.frames.size(), 2u);
    d.close();
}

// A parser told every buffer is a whole frame hands over a bare four-byte
// header as a frame: it goes to the codec and decodes as one frame rather
// than failing the call.
TEST(MpegAudioDefault, ABareHeaderTakenAsAWholeFrameDecodes) {
    const Bytes header = {0xFF, 0xFD, 0x10, 0x00};
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    d.parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(header.data(), int32_t(header.size()), out, 5, 6), 4608);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames.front().header, 0xFFFD1000u);
    EXPECT_EQ(d.frames.front().time, 5u);
    EXPECT_EQ(out.size(), 2u * 1152);
    d.close();
}

// A decoder whose parser could not be made again decodes nothing until a
// flush makes one.
TEST(MpegAudioDefault, ADecoderWithoutAParserDecodesNothing) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    av_parser_close(d.parser);
    d.parser = nullptr;
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 0, 0), 0);
    EXPECT_TRUE(d.frames.empty());
    d.flush();
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 0, 0), 2 * 4608);
    d.close();
}

// A stream with one to three stray bytes before its first frame header is
// refused with -1, and nothing of it stays queued or partial.
TEST(MpegAudioDefault, StrayBytesBeforeTheFirstHeaderGiveMinusOne) {
    const Bytes clean = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    for (size_t stray = 1; stray <= 3; ++stray) {
        SCOPED_TRACE(stray);
        Bytes b(stray, 0x11);
        b.insert(b.end(), clean.begin(), clean.end());
        std::vector<int16_t> out;
        EXPECT_EQ(d.decode(b.data(), int32_t(b.size()), out, 1, 2), -1);
        EXPECT_TRUE(d.frames.empty());
        EXPECT_FALSE(d.partial);
        d.flush();
    }
    d.close();
}

// A closed decoder holds nothing, opens afresh and decodes again.
TEST(MpegAudioDefault, ADecoderClosedAndOpenedAgainDecodes) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    MpegDecoder d;
    ASSERT_TRUE(d.open());
    d.close();
    EXPECT_FALSE(d.opened);
    EXPECT_EQ(d.frame, nullptr);
    EXPECT_EQ(d.packet, nullptr);
    EXPECT_EQ(d.codec, nullptr);
    EXPECT_EQ(d.parser, nullptr);
    ASSERT_TRUE(d.open());
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(two.data(), int32_t(two.size()), out, 0, 0), 2 * 4608);
    d.close();
}

// A frame begun with its first byte alone is held as begun.
TEST(MpegAudioDefault, AFrameBegunWithOneByteIsHeldAsBegun) {
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    MpegDecoder d;
    ASSERT_TRUE(d.open());
    std::vector<int16_t> out;
    EXPECT_EQ(d.decode(two.data(), 1, out, 1, 0xAA), 0);
    EXPECT_TRUE(d.partial);
    EXPECT_EQ(d.decode(two.data() + 1, int32_t(two.size()) - 1, out, 2, 0xBB), 2 * 4608);
    d.close();
}

// A whole frame followed by the next frame's first byte or two: the frame is
// decoded and the next one held as begun, so its rest completes it.
TEST(MpegAudioDefault, BytesPastAWholeFrameAreHeldAsTheNextFrameBegun) {
    const std::vector<Bytes> frames = testbed::make_mp2_frames(2, 2, 44100);
    const Bytes two = testbed::join(frames);
    for (const int32_t extra : {1, 2}) {
        MpegDecoder d;
        ASSERT_TRUE(d.open());
        std::vector<int16_t> out;
        const int32_t cut = int32_t(frames[0].size()) + extra;
        const int32_t first = d.decode(two.data(), cut, out, 1, 0xAA);
        EXPECT_TRUE(d.partial) << extra;
        const int32_t rest = d.decode(two.data() + cut, int32_t(two.size()) - cut, out, 2, 0xBB);
        EXPECT_EQ(first + rest, 2 * 4608) << extra;
        d.close();
    }
}

// The parser joins a frame split across calls by reading past the bytes it
// is given; the decoder gives it its own padded copy, so a stream that ends
// where the caller's memory ends decodes (here the page after it is unmapped).
TEST(MpegAudioDefault, AStreamEndingAtTheEndOfItsMemoryIsReadNoFurther) {
    auto child = [] {
        const std::vector<Bytes> frames = testbed::make_mp2_frames(2, 2, 44100);
        const Bytes two = testbed::join(frames);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t span = (two.size() / page + 2) * page;
        void* mem = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED || mprotect(static_cast<char*>(mem) + span - page, page, PROT_NONE) != 0) std::_Exit(3);
        uint8_t* data = static_cast<uint8_t*>(mem) + span - page - two.size();
        std::memcpy(data, two.data(), two.size());
        MpegDecoder d;
        if (!d.open()) std::_Exit(4);
        std::vector<int16_t> out;
        const int32_t cut = int32_t(frames[0].size()) + 1;
        const int32_t first = d.decode(data, cut, out, 1, 0xAA);
        const int32_t rest = d.decode(data + cut, int32_t(two.size()) - cut, out, 2, 0xBB);
        d.close();
        std::_Exit(first + rest == 2 * 4608 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// An open decoder holding the first half of the first of two frames, begun
// in a call tagged 1 / 0xAA.
class MpegHalfFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(d.open());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(d.decode(two.data(), half, out, 1, 0xAA), 0);
        ASSERT_TRUE(d.partial);
    }
    void TearDown() override { d.close(); }
    const std::vector<Bytes> frames = testbed::make_mp2_frames(2, 2, 44100);
    const Bytes two = testbed::join(frames);
    const int32_t half = int32_t(frames[0].size() / 2);
    std::vector<int16_t> out;
    MpegDecoder d;
};

// A decoder never opened, no data or no bytes decode nothing and leave a
// frame begun in an earlier call where it was: its rest still completes it.
TEST_F(MpegHalfFrame, NothingToDecodeLeavesTheDecoderAsItWas) {
    MpegDecoder never;
    EXPECT_EQ(never.decode(two.data(), int32_t(two.size()), out, 0, 0), 0);
    EXPECT_TRUE(never.frames.empty());
    EXPECT_EQ(d.decode(two.data() + half, 0, out, 2, 0xBB), 0);
    EXPECT_EQ(d.decode(nullptr, 8, out, 2, 0xBB), 0);
    EXPECT_TRUE(d.partial);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(d.decode(two.data() + half, int32_t(two.size()) - half, out, 3, 0xCC), 2 * 4608);
    MpegAudioFrame f;
    ASSERT_TRUE(d.pop_frame(f));
    EXPECT_EQ(f.time, 3u);
    EXPECT_EQ(f.time_valid, 0u);
}

// A flush forgets a frame begun before it: the next call's first frame starts
// in that call and carries its tag.
TEST_F(MpegHalfFrame, AFlushForgetsAFrameBegun) {
    d.flush();
    EXPECT_FALSE(d.partial);
    ASSERT_EQ(d.decode(two.data(), int32_t(two.size()), out, 2, 0xBB), 2 * 4608);
    MpegAudioFrame f;
    ASSERT_TRUE(d.pop_frame(f));
    EXPECT_EQ(f.time, 2u);
    EXPECT_EQ(f.time_valid, 0xBBu);
    ASSERT_TRUE(d.pop_frame(f));
    EXPECT_EQ(f.time_valid, 0u);
    EXPECT_FALSE(d.pop_frame(f));
}

// Two frames cut anywhere, even after their first byte, decode whole from
// the two calls; a call that ends on a frame's end leaves no frame begun, so
// the next call's first frame carries that call's tag.
TEST(MpegAudioDefault, AStreamCutAnywhereDecodesTheSameFrames) {
    const auto frames = testbed::make_mp2_frames(3, 2, 44100);
    ASSERT_EQ(frames.size(), 3u);
    const Bytes two = testbed::join(frames, 0, 2);
    const std::vector<int16_t> ref = testbed::reference_mp2_decode(testbed::join(frames));
    for (const size_t cut : {size_t{1}, size_t{3}, size_t{4}, frames[0].size() - 1, frames[0].size()}) {
        SCOPED_TRACE(cut);
        MpegDecoder d;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(d.open());
        ::testing::internal::GetCapturedStdout();
        std::vector<int16_t> out;
        const int32_t head = d.decode(two.data(), int32_t(cut), out, 1, 0xAA);
        const int32_t rest = d.decode(two.data() + cut, int32_t(two.size() - cut), out, 2, 0xBB);
        EXPECT_EQ(head + rest, 2 * 4608);
        EXPECT_FALSE(d.partial);
        EXPECT_EQ(d.decode(frames[2].data(), int32_t(frames[2].size()), out, 3, 0xCC), 4608);
        ASSERT_EQ(out.size(), ref.size());
        EXPECT_EQ(out, ref);
        MpegAudioFrame f;
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(d.pop_frame(f));
        EXPECT_EQ(f.time, 3u);
        EXPECT_EQ(f.time_valid, 0xCCu);
    }
}

// A codec that refuses a packet (here one already told the stream has ended)
// fails the call with -1 and is flushed: the frames queued before are gone
// and the next call decodes again.
TEST(MpegAudioDefault, ACodecThatRefusesAPacketIsFlushed) {
    const auto frames = testbed::make_mp2_frames(2, 2, 44100);
    MpegDecoder d;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(d.open());
    ::testing::internal::GetCapturedStdout();
    std::vector<int16_t> out;
    ASSERT_EQ(d.decode(frames[0].data(), int32_t(frames[0].size()), out, 1, 0xAA), 4608);
    ASSERT_EQ(d.frames.size(), 1u);
    ASSERT_EQ(avcodec_send_packet(d.codec, nullptr), 0);
    EXPECT_EQ(d.decode(frames[1].data(), int32_t(frames[1].size()), out, 2, 0xBB), -1);
    EXPECT_TRUE(d.frames.empty());
    EXPECT_FALSE(d.partial);
    EXPECT_EQ(d.decode(frames[1].data(), int32_t(frames[1].size()), out, 3, 0xCC), 4608);
    MpegAudioFrame f;
    ASSERT_TRUE(d.pop_frame(f));
    EXPECT_EQ(f.time, 3u);
    EXPECT_FALSE(d.pop_frame(f));
    d.close();
}

TEST(MpegAudioDefault, DecodeThroughTheDefaultLeavesNothingQueued) {
    ::testing::internal::CaptureStdout();
    mpeg_decoder_register();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(g_mpeg.opened);
    EXPECT_EQ(m2_selector_lookup(7, 0), reinterpret_cast<M2FolioEntry>(&m2_mpegaudio_decode))
        << "the default decoder answers folio 7, entry 0";
    const Bytes two = testbed::join(testbed::make_mp2_frames(2, 2, 44100));
    m2_mpegaudio_decode(two.data(), uint32_t(two.size()));
    EXPECT_TRUE(g_mpeg.frames.empty());
    std::vector<int16_t> out;
    EXPECT_EQ(g_mpeg.decode(two.data(), int32_t(two.size()), out, 0, 0), 2 * 4608);
    EXPECT_EQ(out.size(), 2u * 2304);
    g_mpeg.flush();
    EXPECT_TRUE(g_mpeg.frames.empty());
}

}  // namespace
}  // namespace tessel::test
