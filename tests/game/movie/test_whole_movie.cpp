// A whole movie: a stream file of some six seconds of MPEG-1 pictures (with
// B-pictures, so coding and display order differ) and an MP2 stereo tone of
// more frames than the MPEG-audio subscriber keeps at its decoder (both
// encoded here with libavcodec), its audio in chunks of several frames,
// packed in blocks from 32 KiB to the largest a movie may use, played by
// the game's VideoPlayer on the real kernel, audio folio, graphics folio,
// MPEG video device and MPEG audio decoder, data-streaming library and
// sound spooler. The test is the host: each frame it mixes one tick of the
// output (which runs the audio timers and the video device), then shows
// what the display publishes and acknowledges it, waiting between steps
// until every guest task sleeps. The mix is libavcodec's own decode of the
// whole track; every picture goes on screen in display order, no earlier
// than the time its cue was armed for, and that cue is the picture's stamp
// on the audio clock; the event routine ends the movie with 1 only after
// the last picture and the last sound (or with 2 once a skip is read from
// the pad), and nothing of the movie is left behind. A layout the player
// cannot take (its audio in chunks too many for the decoder, a message
// count past the kernel's) ends with nothing shown and nothing left.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "audio/folio/audio_clock.h"
#include "audio/output/host_audio.h"
#include "devices/display/display_publication.h"
#include "devices/display/graphics_folio.h"
#include "devices/display/mpeg_video_device.h"
#include "kernel/os/gk_state.h"
#include "runtime/translated.h"
#include "support/movie_constants.h"
#include "support/movie_maker.h"
#include "support/mpeg_maker.h"
#include "support/sound_bed.h"

extern "C" uint64_t FN_StreamEventFunc__3b63c(PPCContext* ctx);

namespace {

using namespace tessel::testbed;
namespace mv = tessel::testbed::movie;

constexpr uint32_t kVideoPlayer = 0x13c27c, kEventFunc = 0x13b63c, kMemInit = 0x125cb4, kModify = 0x173ddc,
                   kGetCPortData = 0x10f9a8, kTranslateInput = 0x10fc64;
constexpr uint32_t kZone2Next = 0x18770c, kZone2Mark = 0x18771c, kDsMemInZone = 0x180e30;
constexpr uint32_t kPath = 0x3f8000, kDisplay = 0x3f9000, kControls = 0x3fa000;
constexpr uint32_t kBitmapMemory = 0x7400000, kBitmapStride = 0x80000;
constexpr uint32_t kSite = 0x176064;
constexpr uint32_t kSkipMask = 80, kSkipBits = 16;  // one of the mask's translated control bits
constexpr uint32_t kBitmaps = 3;
constexpr uint32_t kStreamAborted = 0xE146F00Au, kNoMemory = 0xE146F006u;
// 240 audio frames of 1,152 samples at 44,100 Hz (6.27 seconds, more
// frames than the subscriber keeps chunks at its decoder) and 156 pictures
// at 25 a second, two B-pictures between reference pictures; the frame
// loop mixes one audio tick (184 samples) a frame, so the movie takes some
// 1,550 frames.
constexpr int kPictures = 156, kToneFrames = 240, kBPictures = 2, kMaxFrames = 3000;

// The picture colours, no two neighbours alike (red, green, blue, white).
const Yuv kPalette[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
const char kPaletteNames[] = "rgbw";
std::vector<Yuv> colour_list() {
    std::vector<Yuv> v;
    for (int i = 0; i < kPictures; ++i) v.push_back(kPalette[i % 4]);
    return v;
}
std::string colour_names() {
    std::string s;
    for (int i = 0; i < kPictures; ++i) s += kPaletteNames[i % 4];
    return s;
}

// The movie's encoded track and pictures and the reference decode of the
// track, made once for every case.
struct Media {
    std::vector<std::vector<uint8_t>> audio_frames, pictures;
    std::vector<int16_t> reference;
};
const Media& media() {
    static const Media m = [] {
        Media made;
        made.audio_frames = make_mp2_frames(kToneFrames, 2, 44100);
        made.pictures = make_mpeg1_pictures(176, 144, colour_list(), kBPictures);
        if (!made.pictures.empty()) made.pictures.back().insert(made.pictures.back().end(), {0x00, 0x00, 0x01, 0xB7});
        made.reference = reference_mp2_decode(join(made.audio_frames));
        return made;
    }();
    return m;
}

// The published image's pixel (0xAABBGGRR): its dominant colour.
char dominant(uint32_t rgba) {
    const int r = rgba & 0xff, g = (rgba >> 8) & 0xff, b = (rgba >> 16) & 0xff;
    if (r > 200 && g > 200 && b > 200) return 'w';
    if (r > g + 60 && r > b + 60) return 'r';
    if (g > r + 60 && g > b + 60) return 'g';
    if (b > r + 60 && b > g + 60) return 'b';
    if (r < 30 && g < 30 && b < 30) return 'k';
    return '?';
}

// How the movie's file is laid out: its block size and the MP2 frames in
// each audio chunk.
struct Layout {
    uint32_t block_size, frames_per_chunk;
};
std::string layout_name(const Layout& l) {
    return std::to_string(l.block_size / 1024) + "KiB_" + std::to_string(l.frames_per_chunk) + "FramesAChunk";
}

class MovieBed : public ::testing::Test {
public:
    void SetUp() override {
        tessel::mpeg::set_decoder_ops(nullptr);  // the host decoder
        m2_mpeg_reset_buffers();
        mv::plant_movie_constants(bed);
        mv::write_movie_dsp_files(bed.folders());
        g().poke_string(kPath, "/data/movie.str");
        bed.call(kMemInit, {16u << 20});  // the game's zones, as its main makes them
        ASSERT_NE(g().peek32(kZone2Next), 0u);

        const Media& made = media();
        ASSERT_EQ(made.audio_frames.size(), size_t(kToneFrames));
        ASSERT_EQ(made.pictures.size(), size_t(kPictures));
        ASSERT_EQ(made.reference.size(), 2u * 1152 * kToneFrames);
        m.audio_frames = made.audio_frames;
        m.pictures = made.pictures;

        // The display: three 576 x 432 16-bit bitmaps, current 0, and a
        // view of their top-left 320 x 240 in the view list.
        g().poke32(kDisplay + 0, kBitmaps);
        for (uint32_t i = 0; i < kBitmaps; ++i) {
            const Item b = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
            const uint32_t tags[] = {10, 576, 11, 432, 12, 1, 1024, 1, 1025, 1, 17, kBitmapMemory + kBitmapStride * i};
            ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(b), tags, 6));
            g().poke32(kDisplay + 28 + 4 * i, uint32_t(b));
        }
        view = gk_mint_item("view", GK_CTYPE_VIEW, 0, 0, 0);
        GuestItemRecord* v = gk_live_item(view);
        const uint32_t words[13] = {0, 0, 320, 240, 320, 240, 0, 0, 6 | 0x10000000u, 0, 0, 0, 0};
        for (int i = 0; i < 13; ++i) v->view_words[i] = words[i];
        v->in_view_list = 1;
        g().poke32(kDisplay + 20, uint32_t(view));
        g().poke32(kDisplay + 72, 0);

        // The pad: the input client reads nothing; its translation gives
        // the skip bits once `skip_after` pictures were on screen.
        bed.fake(kGetCPortData);
        bed.fake(kTranslateInput, [this](PPCContext* c) {
            wr32(c, c->r[3] + 28, skip_after >= 0 && int(shown_count.load()) >= skip_after ? kSkipBits : 0);
        });
        // The event routine as it is, its results kept.
        bed.fake(kEventFunc, [this](PPCContext* c) {
            FN_StreamEventFunc__3b63c(c);
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(c->r[3]);
        });
        // The cue times the player arms, in order (one per picture shown).
        bed.before_selector(6, 58, [this](PPCContext* c) {
            std::lock_guard<std::mutex> lock(mutex);
            cue_times.push_back(c->r[5]);
        });
    }
    void TearDown() override {
        tessel::mpeg::set_decoder_ops(nullptr);
        m2_mpeg_reset_buffers();
    }
    TestGuest& g() { return bed.guest(); }

    // The movie in the given layout, refused or not; the layout's verdict.
    mv::MovieLayout lay_out(const Layout& l) {
        m.block_size = l.block_size;
        m.frames_per_chunk = l.frames_per_chunk;
        mv::MovieLayout made = m.layout();
        if (!made.file.empty()) write_movie(made.file);
        return made;
    }
    void write_movie(const stream::Bytes& file) {
        bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
    }

    // Plays the movie to its end: the player on a guest task, the test as
    // the host's frame loop. False when it did not end in kMaxFrames.
    bool play() {
        const bool started = bed.start_task([&](PPCContext* c) {
            const uint32_t signal = tessel::os_call(c, 1, 144, kSite, {0});
            g().poke32(kDisplay + 16, signal);
            GuestItemRecord* v = gk_live_item(view);
            v->view_words[tessel::gfx::kViewSignalMask1] = signal;
            v->view_owner = m2k_current_task_item(bed.m2k());
            // The game's screen is up before the movie starts.
            KernelBed::call_on(c, kModify, {uint32_t(view), 17, g().peek32(kDisplay + 28), 0});
            KernelBed::call_on(c, kVideoPlayer, {kDisplay, kPath, 0, kSkipMask, kControls});
            done = true;
        });
        if (!started) return false;
        std::vector<uint32_t> image(tessel::display::kPixels);
        uint64_t last = 0;
        first_frame = m2_host_audio_frame_count();
        for (int frame = 0; frame < kMaxFrames && !done; ++frame) {
            if (!bed.quiet()) return false;
            const std::vector<int16_t> tick = bed.mix_ticks(1);
            m2_guest_audio_pump_timers_for_tick(1);
            mixed.insert(mixed.end(), tick.begin(), tick.end());
            if (!bed.quiet()) return false;
            uint64_t token = 0;
            if (m2_guest_display_copy_hashed(image.data(), image.size(), &token, nullptr) == 1 && token != last) {
                last = token;
                shown.push_back({dominant(image[120 * 640 + 160]), tessel::audio::audio_time_now()});
                if (shown.back().colour != 'k') ++shown_count;
            }
            m2_guest_display_presented(token);
        }
        return bed.finish_task() && bed.settle();
    }
    // The colours shown, the game's black screen left out.
    std::string colours() const {
        std::string s;
        for (const Shown& p : shown)
            if (p.colour != 'k') s += p.colour;
        return s;
    }
    bool silent() const {
        for (int16_t v : mixed)
            if (v != 0) return false;
        return true;
    }
    // The mix holds the reference decode scaled by one gain from where it
    // starts (the decode's first frames are too quiet to show it, so the
    // start is the offset before the mix's first sound that fits best) for
    // as long as the movie played, and that covers the tone. The audio
    // clock's frame count where the track starts.
    uint64_t expect_track() {
        uint64_t started = 0;
        expect_track_from(&started);
        return started;
    }
    void expect_track_from(uint64_t* started) {
        const std::vector<int16_t>& reference = media().reference;
        size_t sound = 0;
        while (sound < mixed.size() && mixed[sound] == 0) ++sound;
        ASSERT_LT(sound, mixed.size()) << "the mix stayed silent";
        sound -= sound % 2;
        auto fit = [&](size_t start, size_t count, double* gain) {
            double num = 0, den = 0, err = 0;
            for (size_t i = 0; i < count; ++i) {
                num += double(mixed[start + i]) * reference[i];
                den += double(reference[i]) * reference[i];
            }
            *gain = den > 0 ? num / den : 0;
            for (size_t i = 0; i < count; ++i) err += std::pow(mixed[start + i] - *gain * reference[i], 2);
            return err;
        };
        size_t start = sound;
        double best = -1, gain = 0;
        for (size_t back = 0; back <= std::min<size_t>(sound, 2 * 1152); back += 2) {
            double g = 0;
            const double err = fit(sound - back, std::min<size_t>(20000, mixed.size() - sound), &g);
            if (best < 0 || err < best) best = err, start = sound - back, gain = g;
        }
        *started = first_frame + start / 2;
        const size_t heard = std::min(mixed.size() - start, reference.size());
        ASSERT_GE(heard, 2u * 1152 * kToneFrames) << "the tone was cut";
        fit(start, heard, &gain);
        EXPECT_GT(gain, 0.9);
        EXPECT_LE(gain, 1.0);
        for (size_t i = 0; i < heard; ++i)
            ASSERT_NEAR(mixed[start + i], reference[i] * gain, 2.0)
                << "frame " << i / 2 << " side " << i % 2 << " (gain " << gain << ")";
    }
    // Nothing of the movie is left: no task, zone 2 back at its mark, the
    // streaming memory switch clear, the kernel's items as before.
    void expect_clean(const KernelUse& before) {
        EXPECT_EQ(bed.use(), before);
        EXPECT_EQ(g().peek32(kZone2Next), g().peek32(kZone2Mark));
        EXPECT_EQ(g().peek32(kDsMemInZone), 0u);
    }

    SoundBed bed{SoundBed::Output::Host};
    mv::MovieStream m;
    Item view = 0;
    uint64_t first_frame = 0;  // the audio clock's frame count at the first mixed frame
    std::vector<int16_t> mixed;
    struct Shown {
        char colour;
        uint32_t time;  // audio clock when it was first on screen
    };
    std::vector<Shown> shown;
    std::atomic<uint32_t> shown_count{0};
    std::atomic<bool> done{false};  // VideoPlayer has returned
    int skip_after = -1;
    std::mutex mutex;
    std::vector<uint32_t> events, cue_times;
};

class WholeMovie : public MovieBed, public ::testing::WithParamInterface<Layout> {
public:
    void SetUp() override {
        MovieBed::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(lay_out(GetParam()).refusal, mv::Refusal::None);
    }
};

TEST_P(WholeMovie, PlaysEveryPictureOnTheAudioClockAndTheWholeTone) {
    const KernelUse before = bed.use();
    ASSERT_TRUE(play());
    // Every picture in display order, each once, none before its cue's time.
    EXPECT_EQ(colours(), colour_names());
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(cue_times.size(), size_t(kPictures));
        size_t k = 0;
        for (const Shown& p : shown) {
            if (p.colour == 'k') continue;
            EXPECT_GE(p.time, cue_times[k]) << "picture " << k;
            ++k;
        }
        // Lip sync: each cue is the picture's stamp on the clock the track
        // started, no earlier than a tick (the stamps are rounded to ticks)
        // and no later than the clock's lag inside an audio chunk: every
        // frame decoded from a chunk carries the chunk's time, so while its
        // later frames play the clock stands back, by up to the chunk's
        // length.
        const uint64_t started = expect_track();
        const double lag = GetParam().frames_per_chunk * 1152.0 / 184;
        for (size_t k = 0; k < size_t(kPictures); ++k) {
            const double late = double(cue_times[k]) - double(started / 184 + m.picture_time(k));
            EXPECT_GE(late, -1.0) << "picture " << k;
            EXPECT_LE(late, lag + 1.0) << "picture " << k;
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), 1u) << "the end of the stream";
        for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], 0u) << "event " << i;
    }
    expect_clean(before);
}

TEST_P(WholeMovie, ASkipReadFromThePadEndsItEarlyAndAsCleanly) {
    const KernelUse before = bed.use();
    skip_after = 4;
    ASSERT_TRUE(play());
    const std::string c = colours();
    EXPECT_GE(c.size(), 4u);
    EXPECT_LT(c.size(), 10u);
    EXPECT_EQ(c, colour_names().substr(0, c.size()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), 2u) << "skipped";
    }
    expect_clean(before);
}

// Four-frame chunks at 32 KiB (the players' default), 64 KiB and 1 MiB, a
// block that holds the whole movie (the format sets no bound above 2,048
// bytes: six buffers of the size come from the game's memory zone); and
// two-frame chunks at 64 KiB.
INSTANTIATE_TEST_SUITE_P(Layouts, WholeMovie,
                         ::testing::Values(Layout{32768u, 4}, Layout{65536u, 4}, Layout{1048576u, 4}, Layout{65536u, 2}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return layout_name(i.param); });

using MovieOverLimits = MovieBed;

// The same movie with every MP2 frame a chunk of its own: six 64 KiB
// buffers hold more audio chunks than the subscriber keeps at its decoder,
// the one it cannot take is rejected and the stream aborts before a
// picture is due.
TEST_F(MovieOverLimits, OneFrameAudioChunksAbortTheStreamWithNothingShown) {
    const mv::MovieLayout l = lay_out({65536u, 1});
    ASSERT_EQ(l.refusal, mv::Refusal::AudioChunksAtOnce);
    ASSERT_GT(l.most_audio_chunks, mv::kDecoderChunks);
    const KernelUse before = bed.use();
    ::testing::internal::CaptureStderr();
    const bool ended = play();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(colours(), "");
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), kStreamAborted);
        for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], 0u) << "event " << i;
    }
    EXPECT_NE(log.find("[movie] /data/movie.str stopped with 0xE146F00A"), std::string::npos) << log;
    expect_clean(before);
}

// The header's message count at the most the builder allows (the kernel's
// messages less those the movie's threads hold and one to end the data
// acquisition) sets up and plays; three more leave the MPEG-audio subscriber
// too few messages for its records, and the set-up fails, says so and
// leaves nothing.
TEST_F(MovieOverLimits, AMessageCountPastTheKernelsFailsTheSetUp) {
    const mv::MovieLayout l = lay_out({1048576u, 4});
    ASSERT_EQ(l.refusal, mv::Refusal::None);
    stream::Bytes file = l.file;
    for (const uint32_t count : {mv::kMaxMessageCount, mv::kMaxMessageCount + 3}) {
        SCOPED_TRACE(count);
        stream::put32(file, 40, count);
        write_movie(file);
        const KernelUse before = bed.use();
        // The screen black again: the last run's picture is in the bitmaps.
        const std::vector<uint8_t> black(kBitmapStride * kBitmaps, 0);
        g().poke_bytes(kBitmapMemory, black.data(), black.size());
        m2_mpeg_reset_buffers();
        shown.clear();
        shown_count = 0;
        done = false;
        skip_after = 2;
        events.clear();
        ::testing::internal::CaptureStderr();
        const bool ended = play();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        const bool fits = count <= mv::kMaxMessageCount;
        EXPECT_EQ(colours().empty(), !fits);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (fits) {
                ASSERT_FALSE(events.empty());
                EXPECT_EQ(events.back(), 2u) << "skipped";
            } else {
                EXPECT_TRUE(events.empty());
            }
        }
        EXPECT_EQ(log.find("[movie] /data/movie.str could not be set up: 0xE146F006") != std::string::npos, !fits) << log;
        expect_clean(before);
    }
}

// The builder's verdict on layouts at the player's limits: silent frames in
// chunks of 1 to 4, tiny pictures, one block (1 MiB) or several.
std::vector<uint8_t> tiny_picture(uint32_t temporal_reference) {
    return {0x00, 0x00, 0x01, 0x00, uint8_t(temporal_reference >> 2), uint8_t((temporal_reference & 3) << 6), 0x08, 0x00};
}
mv::MovieStream silent_movie(size_t frames, uint32_t per_chunk, size_t pictures, uint32_t block_size) {
    mv::MovieStream m;
    m.audio_frames.assign(frames, mv::silent_mp2_frame());
    for (size_t i = 0; i < pictures; ++i) m.pictures.push_back(tiny_picture(uint32_t(i % 1024)));
    m.frames_per_chunk = per_chunk;
    m.block_size = block_size;
    return m;
}

TEST(MovieLayouts, RefusedWhereThePlayerCannotPlayThem) {
    // One block: the stream's own chunks (the marker table and the video
    // header) and a subscriber message per picture, plus the requests'.
    const size_t most_pictures = mv::kMaxMessageCount - 2 - 16;
    const struct Case {
        const char* name;
        size_t frames;
        uint32_t per_chunk;
        size_t pictures;
        uint32_t block_size;
        mv::Refusal refusal;
        uint32_t most_audio_chunks, messages;  // 0: not checked
    } cases[] = {
        {"230 one-frame chunks in one block", 230, 1, 0, 1u << 20, mv::Refusal::None, 230, 0},
        {"231 one-frame chunks in one block", 231, 1, 0, 1u << 20, mv::Refusal::AudioChunksAtOnce, 231, 0},
        {"920 frames in four-frame chunks in one block", 920, 4, 0, 1u << 20, mv::Refusal::None, 230, 0},
        {"924 frames in four-frame chunks in one block", 924, 4, 0, 1u << 20, mv::Refusal::AudioChunksAtOnce, 231, 0},
        {"240 one-frame chunks in 64 KiB blocks", 240, 1, 0, 65536, mv::Refusal::AudioChunksAtOnce, 240, 0},
        {"240 frames in four-frame chunks in 64 KiB blocks", 240, 4, 0, 65536, mv::Refusal::None, 60, 0},
        // Six 4 KiB blocks hold 36 one-frame chunks, however long the movie.
        {"600 one-frame chunks in 4 KiB blocks", 600, 1, 0, 4096, mv::Refusal::None, 36, 0},
        {"the most pictures the messages allow", 0, 4, most_pictures, 1u << 20, mv::Refusal::None, 0,
         mv::kMaxMessageCount},
        {"a picture more", 0, 4, most_pictures + 1, 1u << 20, mv::Refusal::MessagesOverKernel, 0,
         mv::kMaxMessageCount + 1},
        {"a four-frame chunk over a 2 KiB block", 4, 4, 0, 2048, mv::Refusal::ChunkOverBlock, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mv::MovieStream m = silent_movie(c.frames, c.per_chunk, c.pictures, c.block_size);
        const mv::MovieLayout l = m.layout();
        EXPECT_EQ(l.refusal, c.refusal);
        EXPECT_EQ(m.bytes().empty(), c.refusal != mv::Refusal::None);
        if (c.most_audio_chunks != 0) {
            EXPECT_EQ(l.most_audio_chunks, c.most_audio_chunks);
        }
        if (c.messages != 0) {
            EXPECT_EQ(l.messages, c.messages);
        }
    }
}

// What an accepted layout holds: the header's message count, the video
// header's picture period, the audio in '4FRM' chunks and a last shorter
// one, each stamped with its first frame's time, and the pictures in coding
// order stamped in display order.
TEST(MovieLayouts, AudioInChunksOfFramesAndPicturesStampedInDisplayOrder) {
    mv::MovieStream m = silent_movie(10, 4, 0, 65536);
    m.pictures = make_mpeg1_pictures(32, 32, std::vector<Yuv>(7, kPalette[0]), 2);
    ASSERT_EQ(m.pictures.size(), 7u);
    EXPECT_EQ(m.display_order(), (std::vector<size_t>{0, 3, 1, 2, 6, 4, 5}));
    const mv::MovieLayout l = m.layout();
    ASSERT_EQ(l.refusal, mv::Refusal::None);
    EXPECT_EQ(stream::get32(l.file, 40), l.messages);
    std::vector<std::string> audio;
    std::vector<uint32_t> stamps;
    for (size_t at = 0; at + 20 <= l.file.size();) {
        const uint32_t type = stream::get32(l.file, at), size = stream::get32(l.file, at + 4);
        ASSERT_GE(size, 8u) << at;
        const uint32_t sub = size >= 20 ? stream::get32(l.file, at + 16) : 0;
        if (type == stream::fourcc("MPAU") && sub != stream::fourcc("MHDR")) {
            const char name[5] = {char(sub >> 24), char(sub >> 16), char(sub >> 8), char(sub), 0};
            audio.push_back(std::string(name) + "@" + std::to_string(stream::get32(l.file, at + 8)) + ":" +
                            std::to_string(size - 20));
        }
        if (type == stream::fourcc("MPVD") && sub == stream::fourcc("FRAM")) stamps.push_back(stream::get32(l.file, at + 20));
        if (type == stream::fourcc("MPVD") && sub == stream::fourcc("VHDR")) {
            EXPECT_EQ(stream::get32(l.file, at + 28), 3600u);
        }
        at += (size + 3) & ~size_t{3};
    }
    const std::string frames = std::to_string(4 * 626), two = std::to_string(2 * 626);
    EXPECT_EQ(audio, (std::vector<std::string>{"4FRM@0:" + frames, "4FRM@" + std::to_string(mv::MovieStream::audio_time(4)) + ":" + frames,
                                                "2FRM@" + std::to_string(mv::MovieStream::audio_time(8)) + ":" + two}));
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 3 * 3600, 3600, 2 * 3600, 6 * 3600, 4 * 3600, 5 * 3600}));
}

}  // namespace
