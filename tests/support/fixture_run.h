// Runs the fixture program (the host with the synthetic game) as a real
// process and collects its output and exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_paths.h"

namespace tessel::testbed {

struct FixtureRun {
    int code = -1;
    std::string out, err;  // standard output and standard error
    bool has(const std::string& s) const { return (out + err).find(s) != std::string::npos; }
    // The run's guest frame count from the final frame line (-1 when absent).
    long final_seq() const;
};

// Runs binary in dir with the game data in dir/gd, booting the game
// directly; env is prefixed to the command (NAME=value ...), args follow
// the game-data option. Bounded to 60 s.
FixtureRun run_fixture_binary(const char* binary, const std::filesystem::path& dir, const std::string& env,
                              const std::string& args);

// The lines of a run's stderr in which the host says it went on before its
// guest was done with a frame ("" when none): why two runs' captures may
// differ, for a failure message.
std::string pacing_notes(const FixtureRun& r);

// The whole file as bytes in a string ("" when missing).
std::string slurp(const std::filesystem::path& p);

// A replay in the recorder's format: each (guest frame, buttons) pressed at
// its frame and released two frames later.
std::string press_replay(const std::vector<std::pair<uint32_t, uint32_t>>& presses);

// One frame the fixture wrote to its capture folder in draw mode, with the
// guest frame number and port 0's buttons that the frame's marker shows.
struct FixtureFrame {
    std::string name;
    uint32_t guest_frame = 0;
    uint32_t buttons = 0;
    std::string pixels;  // RGB, 3 bytes a pixel
};
// The frames of a capture folder in name order; files that are not 640 x 480
// PPM images, or show no marker, are left out.
std::vector<FixtureFrame> read_fixture_frames(const std::filesystem::path& dir);
// A pixel of the display's 576 x 432 frame (which the capture shows 32
// pixels in and 24 down) as its 5-bit channels: the renderers widen 5-bit
// colours to 8 bits in more than one way, the top 5 bits are what was
// drawn.
struct Rgb5 {
    int r, g, b;
    bool operator==(const Rgb5&) const = default;
};
Rgb5 at5(const FixtureFrame& f, int x, int y);
// A 15-bit colour's channels.
Rgb5 rgb5(uint16_t c);
// How many pixels of the side x side cell at (x, y) of the display's frame
// are not want: 0 when a glyph of one colour fills the cell.
int cell_mismatches(const FixtureFrame& f, int x, int y, int side, Rgb5 want);
// Every 640 x 480 PPM frame of a capture folder in name order, marker or
// not (guest_frame and buttons stay 0).
std::vector<FixtureFrame> read_capture_frames(const std::filesystem::path& dir);
// Frame n of a capture folder ("frame_%04u.ppm"); empty pixels when it is
// missing or not a 640 x 480 PPM image.
FixtureFrame read_capture_frame(const std::filesystem::path& dir, uint32_t n);
// The same into pixels, reusing its storage (a loop over hundreds of frames
// then allocates once); false when the frame is missing or not such an
// image.
bool read_capture_pixels(const std::filesystem::path& dir, uint32_t n, std::string& pixels);
// How many frames a capture folder holds from frame 0 on, without a gap.
uint32_t capture_frame_count(const std::filesystem::path& dir);

// A fixture run made once for every test process of this build that asks
// for it: the first caller runs it (run_fixture_binary) into the folder
// `name` of "shared_runs" beside the binary, holding a lock there while it
// does; a later caller, in this process or another, with the same binary
// (path, size, time) and the same env and args, waits for the lock and
// reads the run's exit code, output and files from that folder. Tests that
// read the same run then cost one run, in whatever order they come. Under
// CTest a reader starts after the entry that makes the run (its pair in
// TESSEL_TEST_AFTER of tests/CMakeLists.txt), so it holds no slot waiting
// for the lock.
struct SharedRun {
    std::filesystem::path dir;  // the run's folder (its gd, card, and the files it wrote)
    FixtureRun run;
};
SharedRun shared_fixture_run(const char* binary, const std::string& name, const std::string& env,
                             const std::string& args);

// The whole game's replay run, shared: the fixture's game mode with its own
// replay (the one the README's command runs, its host quit event included),
// headless, at most kWholeGameFrames host frames (the replay's quit ends it
// before), every frame captured into dir/cap, the trace of selector calls,
// state transitions and input into dir/trace.ndjson, the mixer on the
// diagnostic clock with its capture in dir/audio.raw; at the quit the
// guest's tasks are ended and its kernel taken down (M2_GUEST_TEARDOWN).
constexpr uint32_t kWholeGameFrames = 900;
SharedRun whole_game_replay_run(const char* binary);
// The same run again, made afresh into dir (not shared): a second run of
// the one replay, to compare with the shared one.
FixtureRun run_whole_game_replay(const char* binary, const std::filesystem::path& dir);
// The environment and options of that run without its output (capture,
// trace, audio): for runs of the same replay through another renderer or
// in parts.
std::string whole_game_replay_env();
std::string whole_game_replay_args();

}  // namespace tessel::testbed
