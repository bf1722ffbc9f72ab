// The whole game's sound as the mix carries it: the fixture's game mode on
// its whole-game replay, the mixer on the diagnostic clock (one tick of 735
// frames a host frame) with its output captured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kTickFrames = 735;  // mixed frames a host frame
constexpr size_t kCaptureChannels = 5;  // the mixed left and right first

// The captured mix's left channel.
std::vector<int16_t> left_channel(const std::string& raw) {
    std::vector<int16_t> left(raw.size() / (2 * kCaptureChannels));
    for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], raw.data() + 2 * kCaptureChannels * i, 2);
    return left;
}

// The RMS of host frames [first, end) of the mix (0 past its end).
double rms(const std::vector<int16_t>& left, size_t first, size_t end) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = first * kTickFrames; i < end * kTickFrames && i < left.size(); ++i, ++n)
        sum += double(left[i]) * left[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

tessel::testbed::FixtureRun run_with_mix(const fs::path& dir, uint32_t frames) {
    fs::create_directories(dir / "shot");
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir,
        "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game "
        "TESSEL_FIXTURE_REPLAY=replay.ndjson M2_AUDIO_DIAGNOSTIC_CLOCK=1 M2_AUDIO_CAPTURE='" +
            (dir / "mix.raw").string() + "'",
        "--headless --frames " + std::to_string(frames) +
            " --screenshot shot/frame.ppm --replay-input replay.ndjson");
}

// The frame of the first line of the run's standard error that holds key
// and, after it, "frame=N" (-1 when none), at or after frame from.
long frame_of(const std::string& err, const std::string& key, long from = 0) {
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        const size_t f = err.find("frame=", at);
        if (f == std::string::npos) break;
        const long n = std::strtol(err.c_str() + f + 6, nullptr, 10);
        if (n >= from) return n;
    }
    return -1;
}

}  // namespace

// The fixture's whole-game replay: its first press leaves the title, and
// the press's menu sound is heard through the front end's mixers and the
// output instrument's program, which puts it into the kernel's accumulator
// and so into the mix; the title before it is silent. In the race the
// pause menu kills the race's sounds: from the pause to the quit the mix
// is silent. Two runs of the replay mix the same sound sample for sample.
TEST(WholeGameData, FrontEndSoundIsHeardPauseIsSilentAndTwoRunsMixTheSame) {
    constexpr uint32_t kFrames = 420;
    tessel::testbed::TempDir dir;
    std::string mixes[2], err;
    for (int i = 0; i < 2; ++i) {
        const fs::path run = dir.path() / std::to_string(i);
        const tessel::testbed::FixtureRun r = run_with_mix(run, kFrames);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        mixes[i] = tessel::testbed::slurp(run / "mix.raw");
        ASSERT_EQ(mixes[i].size(), size_t{kFrames} * kTickFrames * 2 * kCaptureChannels) << "the whole run is mixed";
        if (i == 0) err = r.err;
    }
    const std::vector<int16_t> left = left_channel(mixes[0]);
    const long menu = frame_of(err, "[guest_state_change] primary 0 -> 1");
    ASSERT_GT(menu, 2) << err;
    EXPECT_EQ(rms(left, 0, size_t(menu - 2)), 0.0) << "the title";
    EXPECT_GT(rms(left, size_t(menu - 1), size_t(menu + 2)), 8000.0) << "the menu's sound";
    const long race = frame_of(err, "[guest_state_change] primary 2 -> 3");
    const long pause = frame_of(err, "(primary=3, frame=", race + 1);
    const long quit = frame_of(err, "[guest_state_change] primary 3 -> ", race);
    ASSERT_TRUE(race > 0 && pause > race && quit > pause) << err;
    EXPECT_EQ(rms(left, size_t(pause + 1), size_t(quit)), 0.0) << "the paused race";
    EXPECT_TRUE(mixes[0] == mixes[1]) << "two runs mix the same sound";
}
