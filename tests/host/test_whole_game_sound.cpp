// The whole game's sound as the mix carries it: the fixture's game mode on
// its whole-game replay, the mixer on the diagnostic clock (one tick of 735
// frames a host frame) with its output captured. The race's sound graph
// (samplers, mixers, filters and the output instrument, whose program adds
// what feeds it into the DSP kernel's accumulator) is heard once the race
// runs, and two runs mix the same sound sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

}  // namespace

// The replay starts the race at guest frame 288 (state 3). The race's
// voice-over, a sampler voice on the master mixers' input 5, plays about a
// second in: heard through the mixers into the output instrument, whose
// program puts it into the kernel's accumulator and so into the mix. The
// front end's menu sounds are heard the same way (the output instrument of
// the front end's own graph). Two runs of the replay give the same mix.
TEST(WholeGameData, RaceSoundGraphIsHeardInTheMixTheSameTwice) {
    constexpr uint32_t kFrames = 380;
    tessel::testbed::TempDir dir;
    std::string mixes[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path run = dir.path() / std::to_string(i);
        const tessel::testbed::FixtureRun r = run_with_mix(run, kFrames);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        mixes[i] = tessel::testbed::slurp(run / "mix.raw");
        ASSERT_EQ(mixes[i].size(), size_t{kFrames} * kTickFrames * 2 * kCaptureChannels) << "the whole run is mixed";
    }
    const std::vector<int16_t> left = left_channel(mixes[0]);
    // The title, before the first press, is silent; the press that leaves
    // it plays a menu sound.
    EXPECT_EQ(rms(left, 0, 19), 0.0);
    EXPECT_GT(rms(left, 20, 30), 1000.0) << "the menu's sound";
    // The race: silent while the cars wait, then the voice-over.
    EXPECT_EQ(rms(left, 290, 340), 0.0);
    EXPECT_GT(rms(left, 345, 365), 3000.0) << "the race's voice-over";
    EXPECT_TRUE(mixes[0] == mixes[1]) << "two runs mix the same sound";
}
