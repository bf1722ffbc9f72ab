// The whole game's synthetic data set as the game itself loads it: the
// fixture's game mode, a process of its own, paced by frames. From the
// title (its extra button) through the main menu's confirm to the race
// loading and the race: the race's three memory images and the
// simulation's track mesh are found and read whole, the 3D sounds are
// made, and the state driver reaches the race. Untouched, the title plays
// the intro movie, whose tone is heard in the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureRun;
namespace gd = tessel::testbed::game_data;

constexpr uint32_t kButtonA = 0x0001;  // confirm
constexpr uint32_t kButtonC = 0x0004;  // the title's extra action

// A run of n host frames with presses (released two frames later) at the
// given guest frames; one screenshot of the last frame paces it by frame
// permits.
FixtureRun run_game(const fs::path& dir, uint32_t frames, const std::vector<std::pair<uint32_t, uint32_t>>& presses,
                    const std::string& env = "") {
    std::string script;
    for (const auto& [frame, buttons] : presses) {
        tessel::trace::InputRecord down, up;
        down.guest_frame = frame;
        down.buttons = down.pressed = buttons;
        up.guest_frame = frame + 2;
        up.released = buttons;
        script += tessel::trace::input_line(down) + tessel::trace::input_line(up);
    }
    std::string args = "--headless --frames " + std::to_string(frames) + " --screenshot shot/frame.ppm";
    if (!presses.empty()) {
        std::ofstream(dir / "replay.ndjson") << script;
        args += " --replay-input replay.ndjson";
    }
    fs::create_directories(dir / "shot");
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game " + env,
        args);
}

// The state driver's primary state in the final frame line.
long final_state(const FixtureRun& r) {
    const size_t line = r.out.find("[guest] final_frame seq=");
    long seq = 0, state = -1;
    unsigned pc = 0;
    if (line == std::string::npos ||
        std::sscanf(r.out.c_str() + line, "[guest] final_frame seq=%ld pc=0x%x state=%ld", &seq, &pc, &state) != 3)
        return -1;
    return state;
}

}  // namespace

// Confirm on the main menu loads the race from the data set: the track
// image (the oval, its grid and restart points inside it), the body's car
// image and the engine image open and read whole, the track mesh parses
// into the simulation, the race sounds make their 3D sounds, and the state
// driver is in the race (3) well before the run's end. The wait for the
// race session follows the car simulation's clock, so the run gives it
// ample frames.
TEST(WholeGameData, MainMenuConfirmLoadsTheRaceFromTheDataSet) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), 900, {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(final_state(r), 3) << r.out;
    for (const char* failure : {"image: cannot open /t/", "image: cannot open /c/", "image: cannot open /e/",
                                "image: short data", "image: no data", "no mesh", "no 3D sound", "no 3D instrument",
                                "no sim world"})
        EXPECT_FALSE(r.has(failure)) << failure << "\n" << r.out;
    // The race images and the mesh by the names the image holds for them.
    for (const std::string& name : {std::string("/t/") + gd::kTrackName + ".img", std::string(gd::kTrackName) + ".qmf"})
        EXPECT_EQ(r.err.find("m2_host_raw_open miss: " + name), std::string::npos) << name << "\n" << r.err;
}

// Confirm skips the title's two pictures and the intro movie plays: the
// mixer (forced on under SDL's dummy driver, its output captured) carries
// the movie's MP2 tone, every one of its frames of 1,152 samples at the
// tone's level (the silent frames after it, and the menus, add no sound).
// The movie runs on the audio clock, so the whole tone is mixed however
// fast the frames run.
TEST(WholeGameData, IntroMovieToneIsInTheMix) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), 60, {{20, kButtonA}, {40, kButtonA}},
                                  "M2_FORCE_MIXER=1 M2_AUDIO_CAPTURE=" + (dir.path() / "mix.raw").string());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(r.has("[audio-capture] frames=")) << r.err;
    // The capture: five 16-bit channels a frame, the mixed left and right
    // first.
    const std::string raw = tessel::testbed::slurp(dir.path() / "mix.raw");
    const size_t frames = raw.size() / 10;
    ASSERT_GT(frames, 0u);
    size_t heard = 0;
    int peak = 0;
    for (size_t i = 0; i < frames; ++i) {
        int16_t left = 0;
        std::memcpy(&left, raw.data() + 10 * i, 2);
        if (left != 0) ++heard;
        peak = std::max(peak, std::abs(int{left}));
    }
    const size_t tone = size_t{gd::kIntroToneFrames} * 1152;
    EXPECT_GE(heard, tone * 9 / 10) << "frames with sound";
    EXPECT_LE(heard, tone + 2 * 1152) << "frames with sound";
    EXPECT_GT(peak, 4000);
}
