// The Ogg Vorbis sounds of the freedesktop sound theme (mono and stereo,
// 8,000 to 96,000 Hz, files no one here wrote) through the stream and the
// music path: every sample against stb_vorbis's decode of the whole file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/ogg_maker.h"
#include "audio/output/audio_fixture.h"
#include "audio/output/audio_ogg.h"
#include "audio/output/ogg_stream.h"
#include "support/guest_testbed.h"
#include "support/real_files.h"

namespace tessel::test {
namespace {

namespace real = testbed::real_files;
using Frames = std::vector<int16_t>;

const char* const kThemeDir = "/usr/share/sounds/freedesktop/stereo";

struct ThemeSound {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    Frames whole;  // the whole-file decode
    int channels = 0, rate = 0;
    size_t frames() const { return whole.size() / static_cast<size_t>(channels); }
};

std::vector<ThemeSound> theme_sounds() {
    std::vector<ThemeSound> out;
    for (const auto& p : real::list(kThemeDir, ".oga")) {
        const std::optional<std::string> b = real::read(p);
        if (!b) continue;
        ThemeSound s;
        s.path = p;
        s.bytes.assign(b->begin(), b->end());
        s.whole = decode_whole(s.bytes, &s.channels, &s.rate);
        out.push_back(std::move(s));
    }
    return out;
}

#define THEME_SOUNDS_OR_SKIP(sounds)                                                                             \
    const std::vector<ThemeSound> sounds = theme_sounds();                                                      \
    if (sounds.empty()) GTEST_SKIP() << real::missing("sound-theme-freedesktop", std::string(kThemeDir) + "/*.oga")

// Read in uneven chunks, each file gives exactly the whole-file decode: its
// channels, rate, frame count and every sample; a file cut after its first
// page is refused at open with its name.
TEST(OggRealFiles, StreamsMatchTheWholeFileDecode) {
    THEME_SOUNDS_OR_SKIP(sounds);
    testbed::TempDir dir;
    for (const ThemeSound& s : sounds) {
        SCOPED_TRACE(s.path.filename().string());
        ASSERT_GT(s.frames(), 0u);
        OggStream stream;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(stream.open(s.path));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(stream.channel_count(), s.channels);
        EXPECT_EQ(stream.rate(), s.rate);
        EXPECT_NEAR(stream.length_seconds, static_cast<double>(s.frames()) / s.rate, 0.01);
        Frames got, buf;
        for (int chunk = 1; got.size() < s.whole.size() + 1; chunk = chunk * 3 % 4099 + 1) {
            buf.assign(static_cast<size_t>(chunk) * s.channels, 0);
            const int32_t n = stream.read_s16(buf.data(), chunk, false);
            got.insert(got.end(), buf.begin(), buf.begin() + n * s.channels);
            if (n < chunk) break;
        }
        ASSERT_EQ(got.size(), s.whole.size()) << "frames";
        EXPECT_EQ(got, s.whole);
    }
    const ThemeSound& first = sounds.front();
    const std::vector<uint8_t> cut(first.bytes.begin(), first.bytes.begin() + 60);
    OggStream stream;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(stream.open(dir.write_file("cut.ogg", cut)));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ogg] cut.ogg: open failed"), std::string::npos);
}

class OggRealMusic : public AudioShimTest {};

// Each file found by name in the music library and played once through the
// mixer: at 44,100 Hz every output frame is the decoded frame at the music
// volume; at other rates the linear interpolation at rate / 44,100 source
// frames per output frame; silence after the end.
TEST_F(OggRealMusic, PlaysEveryFileAtItsRateThenStops) {
    THEME_SOUNDS_OR_SKIP(sounds);
    testbed::TempDir dir;
    for (const ThemeSound& s : sounds)
        dir.write_file("audio/theme/" + s.path.stem().string() + ".ogg", s.bytes);
    ::testing::internal::CaptureStdout();
    audio_ogg::scan_library(dir.path().string());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(audio_ogg::library_size(), sounds.size());
    const float vol = shim.music_volume;
    for (const ThemeSound& s : sounds) {
        SCOPED_TRACE(s.path.filename().string());
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(audio_ogg::play(s.path.stem().string(), shim, false));
        ::testing::internal::GetCapturedStdout();
        const double step = s.rate / 44100.0;
        const size_t heard = static_cast<size_t>(std::ceil(static_cast<double>(s.frames()) / step));
        Frames out;
        while (out.size() / 2 < heard + 800) {
            const Frames tick = mix(735);
            out.insert(out.end(), tick.begin(), tick.end());
        }
        const int ch = s.channels;
        for (size_t j = 0; j < out.size() / 2; ++j)
            for (int c = 0; c < 2; ++c) {
                const int sc = ch > 1 ? c : 0;
                float expect = 0.0f;
                if (j < heard) {
                    const double p = static_cast<double>(j) * step;
                    const size_t k = static_cast<size_t>(p), k1 = k + 1 < s.frames() ? k + 1 : k;
                    const float a = s.whole[k * ch + sc], b = s.whole[k1 * ch + sc];
                    const float t = static_cast<float>(p - static_cast<double>(k));
                    expect = ((b - a) * t + a) * vol;
                }
                const int16_t want = clamp16(static_cast<int32_t>(std::lrintf(expect)));
                if (s.rate == 44100) {
                    ASSERT_EQ(out[2 * j + c], want) << "frame " << j << " side " << c;
                } else {
                    // The mixer carries its phase across callbacks, so a
                    // value on a rounding edge may land one step apart.
                    ASSERT_NEAR(out[2 * j + c], want, 1) << "frame " << j << " side " << c;
                }
            }
        audio_ogg::stop(shim);
    }
}

}  // namespace
}  // namespace tessel::test
