// The whole game's sound as the mix carries it: the fixture's game mode on
// its whole-game replay, the mixer on the diagnostic clock (one tick of 735
// frames a host frame) with its output captured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// The replay's first host frames, with the mix captured into dir/mix.raw
// and the selectors' returns traced into dir/trace.ndjson; paced by frame
// permits, drawing nothing (no check here reads a picture).
tessel::testbed::FixtureRun run_with_mix(const fs::path& dir, uint32_t frames) {
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir,
        "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game "
        "TESSEL_FIXTURE_REPLAY=replay.ndjson M2_AUDIO_DIAGNOSTIC_CLOCK=1 M2_AUDIO_CAPTURE='" +
            (dir / "mix.raw").string() + "'",
        "--headless --frames " + std::to_string(frames) +
            " --paced --replay-input replay.ndjson"
            " --trace-file trace.ndjson --trace-filter selector_return");
}

// The frame of the first line of the run's standard error that holds key
// and, after it, "frame=N" (-1 when none), at or after frame from: a guest
// frame, which the front end completes one a host frame (the race one
// every other).
long frame_of(const std::string& err, const std::string& key, long from = 0) {
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        const size_t f = err.find("frame=", at);
        if (f == std::string::npos) break;
        const long n = std::strtol(err.c_str() + f + 6, nullptr, 10);
        if (n >= from) return n;
    }
    return -1;
}

// One audio-folio call's return in the trace: ordinal, call site, result.
struct AudioReturn {
    uint32_t ordinal, pc, ret;
};

// The audio folio's (6) returns of the run's trace, in order.
std::vector<AudioReturn> audio_returns(const fs::path& trace) {
    std::vector<AudioReturn> out;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("\"payload\":{\"folio\":6,");
        unsigned ordinal = 0, pc = 0, ret = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "\"payload\":{\"folio\":6,\"ordinal\":%u,\"pc\":%u,\"ret\":%u", &ordinal,
                        &pc, &ret) == 3)
            out.push_back({ordinal, pc, ret});
    }
    return out;
}

constexpr uint32_t kGetAudioFrameCount = 37, kStopInstrument = 67, kStartInstrument = 69;

// The host frame of the first return of ordinal at call site pc (from
// entry from on): the audio clock the game read last before it, which
// the diagnostic clock advances by one tick a host frame, so it counts the
// mix's frames. -1 when there is none; *index receives the entry.
long mix_frame_at(const std::vector<AudioReturn>& r, uint32_t ordinal, uint32_t pc, size_t from = 0,
                  size_t* index = nullptr) {
    long clock = -1;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i].ordinal == kGetAudioFrameCount) clock = long(r[i].ret / kTickFrames);
        if (i < from || r[i].ordinal != ordinal || r[i].pc != pc) continue;
        if (index) *index = i;
        return clock;
    }
    return -1;
}

// The RMS of left minus right over host frames [first, end): what differs
// between the ears.
double side_rms(const std::string& raw, size_t first, size_t end) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = first * kTickFrames; i < end * kTickFrames && 2 * kCaptureChannels * (i + 1) <= raw.size(); ++i, ++n) {
        int16_t lr[2];
        std::memcpy(lr, raw.data() + 2 * kCaptureChannels * i, sizeof lr);
        const double d = double(lr[0]) - lr[1];
        sum += d * d;
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

// The share of the mix's left and right samples at full scale (either
// limit, where the mixer clamps): how much of it clips.
double clipped_share(const std::string& raw) {
    size_t full = 0, n = 0;
    for (size_t at = 0; at + 2 * kCaptureChannels <= raw.size(); at += 2 * kCaptureChannels)
        for (size_t c = 0; c < 2; ++c, ++n) {
            int16_t v;
            std::memcpy(&v, raw.data() + at + 2 * c, 2);
            full += v >= 32766 || v <= -32767;
        }
    return n ? double(full) / double(n) : 0.0;
}

}  // namespace

// The fixture's whole-game replay: its first press leaves the title, and
// the press's menu sound is heard through the front end's mixers and the
// output instrument's program, which puts it into the kernel's accumulator
// and so into the mix; the title before it is silent. The race is heard
// from its first frame: the player's engine and effects, the same in both
// ears, until the opponents' engines start (the game's own start of them,
// found in the trace), whose 3D sounds place them apart in the two ears.
// The pause menu kills the race's sounds: from the kill to the resume the
// mix is silent, and once the race resumes its sounds are heard again.
// Frames in the race come from the audio clock the game reads (its trace),
// not from guest frames: the race completes a guest frame every other host
// frame. The shared replay run's mix (the same replay and mixer clock, on
// to the race's finish and the quit; its capture keeps the run's last 30
// s) hears the race's last laps, its engines apart in the two ears, up to
// the finish. Neither mix clips: under 0.1% of their samples sit at full
// scale (the race's start, the opponents' engines joining, and its last
// laps). (That two runs mix the same is the recorded replay's check.)
TEST(WholeGameData, FrontEndAndRaceAreHeardPauseIsSilentTillTheResume) {
    constexpr uint32_t kFrames = 480;
    // Call sites: an opponent car voice's clock read, its engine's start,
    // the kill's stop of an effect.
    constexpr uint32_t kCarVoiceClock = 0x2b780, kOpponentEngineStart = 0x2ad90, kKillEffect = 0x2bba0;
    tessel::testbed::TempDir dir;
    std::string mixes[2], err;
    std::vector<AudioReturn> calls;
    {
        const tessel::testbed::FixtureRun r = run_with_mix(dir.path(), kFrames);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        mixes[0] = tessel::testbed::slurp(dir.path() / "mix.raw");
        ASSERT_EQ(mixes[0].size(), size_t{kFrames} * kTickFrames * 2 * kCaptureChannels) << "the whole run is mixed";
        err = r.err;
        calls = audio_returns(dir.path() / "trace.ndjson");
        fs::remove(dir.path() / "trace.ndjson");
        const tessel::testbed::SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
        ASSERT_EQ(shared.run.code, 0) << shared.run.err;
        mixes[1] = tessel::testbed::slurp(shared.dir / "audio.raw");
        ASSERT_EQ(mixes[1].size(), size_t{1800} * kTickFrames * 2 * kCaptureChannels) << "the last 30 s";
        // The capture's first frame is host frame final - 1800, the race's
        // end some 330 host frames before the final one.
        EXPECT_GT(rms(left_channel(mixes[1]), 0, 1400), 1000.0) << "the race's last laps";
        EXPECT_GT(side_rms(mixes[1], 0, 1400), 1000.0) << "the engines apart in the two ears";
    }
    for (const std::string& mix : mixes) EXPECT_LT(clipped_share(mix), 0.001) << "the mix clear of full scale";
    const std::vector<int16_t> left = left_channel(mixes[0]);
    const long menu = frame_of(err, "[guest_state_change] primary 0 -> 1");
    ASSERT_GT(menu, 2) << err;
    EXPECT_EQ(rms(left, 0, size_t(menu - 2)), 0.0) << "the title";
    EXPECT_GT(rms(left, size_t(menu - 1), size_t(menu + 2)), 8000.0) << "the menu's sound";

    // The race's first clock read (an opponent's car voice stamping its
    // place), the opponents' first engine start, the kill of the player's
    // effects; the pause lasts as many guest frames as the state lines
    // give, each at least a host frame.
    size_t at = 0;
    const long race_start = mix_frame_at(calls, kGetAudioFrameCount, kCarVoiceClock, 0, &at);
    const long opponents = mix_frame_at(calls, kStartInstrument, kOpponentEngineStart, at, &at);
    const long kill = mix_frame_at(calls, kStopInstrument, kKillEffect, at);
    const long pause = frame_of(err, "(primary=3, frame=", frame_of(err, "[guest_state_change] primary 2 -> 3") + 1);
    const long resume = frame_of(err, "secondary 18 -> 17 (primary=3, frame=", pause);
    ASSERT_TRUE(race_start > menu && opponents > race_start && kill > opponents && resume > pause + 20 && pause > 0)
        << race_start << " " << opponents << " " << kill << " " << pause << " " << resume;
    EXPECT_GT(rms(left, size_t(race_start), size_t(kill)), 1000.0) << "the race";
    EXPECT_EQ(side_rms(mixes[0], size_t(race_start), size_t(opponents)), 0.0) << "the player's sounds are centred";
    EXPECT_GT(side_rms(mixes[0], size_t(opponents + 1), size_t(kill)), 3000.0) << "the opponents in 3D";
    // The last clock read before the kill is up to two host frames old (a
    // race frame every other host frame), and the mix takes the DSP's
    // frames a host frame later: silence from four frames on.
    EXPECT_EQ(rms(left, size_t(kill + 4), size_t(kill + (resume - pause))), 0.0) << "the paused race";
    EXPECT_GT(rms(left, size_t(kill + (resume - pause) + 8), kFrames), 1000.0) << "the race resumed";
}
