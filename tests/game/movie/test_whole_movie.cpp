// A whole movie: a stream file of five seconds of MPEG-1 pictures and an
// MP2 stereo tone of the same length (both encoded here with libavcodec),
// packed in 32 KiB blocks and in the largest block a movie may use, played
// by the game's VideoPlayer on the real kernel,
// audio folio, graphics folio, MPEG video device and MPEG audio decoder,
// data-streaming library and sound spooler. The test is the host: each
// frame it mixes one tick of the output (which runs the audio timers and
// the video device), then shows what the display publishes and
// acknowledges it, waiting between steps until every guest task sleeps.
// The mix is libavcodec's own decode of the whole track; every picture goes
// on screen in order, no earlier than the time its cue was armed for; the
// event routine ends the movie with 1 only after the last picture and the
// last sound (or with 2 once a skip is read from the pad), and nothing of
// the movie is left behind.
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
// Five seconds: 125 pictures at 25 a second, 192 audio frames of 1,152
// samples at 44,100 Hz; the frame loop mixes one audio tick (184 samples)
// a frame, so the movie takes some 1,200 frames.
constexpr int kPictures = 125, kToneFrames = 192, kMaxFrames = 2400;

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

class WholeMovie : public ::testing::TestWithParam<uint32_t> {
public:
    void SetUp() override {
        tessel::mpeg::set_decoder_ops(nullptr);  // the host decoder
        m2_mpeg_reset_buffers();
        mv::plant_movie_constants(bed);
        mv::write_movie_dsp_files(bed.folders());
        g().poke_string(kPath, "/data/movie.str");
        bed.call(kMemInit, {16u << 20});  // the game's zones, as its main makes them
        ASSERT_NE(g().peek32(kZone2Next), 0u);

        // The movie file.
        m.block_size = GetParam();
        m.audio_frames = make_mp2_frames(kToneFrames, 2, 44100);
        ASSERT_EQ(m.audio_frames.size(), size_t(kToneFrames));
        m.pictures = make_mpeg1_pictures(320, 240, colour_list());
        ASSERT_EQ(m.pictures.size(), size_t(kPictures));
        m.pictures.back().insert(m.pictures.back().end(), {0x00, 0x00, 0x01, 0xB7});  // the sequence's end
        const stream::Bytes file = m.bytes();
        ASSERT_FALSE(file.empty()) << "a chunk larger than a block";
        bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
        reference = reference_mp2_decode(join(m.audio_frames));
        ASSERT_EQ(reference.size(), 2u * 1152 * m.audio_frames.size());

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
    std::vector<int16_t> reference, mixed;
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

TEST_P(WholeMovie, PlaysEveryPictureOnTheAudioClockAndTheWholeTone) {
    const KernelUse before = bed.use();
    ASSERT_TRUE(play());
    // Every picture in order, each once, none before its cue's time.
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
        // started, within a tick (the stamps are rounded to ticks).
        const uint64_t started = expect_track();
        for (size_t k = 0; k < size_t(kPictures); ++k)
            EXPECT_NEAR(double(cue_times[k]), double(started / 184 + m.picture_time(k)), 1.0) << "picture " << k;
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

// 32 KiB, the players' default; 64 KiB; and 1 MiB, a block that holds the
// whole movie (the format sets no bound above 2,048 bytes: six buffers of
// the size come from the game's memory zone).
INSTANTIATE_TEST_SUITE_P(BlockSizes, WholeMovie, ::testing::Values(32768u, 65536u, 1048576u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return std::to_string(i.param / 1024) + "KiB"; });

}  // namespace
