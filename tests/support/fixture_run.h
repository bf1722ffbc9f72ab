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

// The hang guard of a fixture run: the run is ended once its progress mark
// (its guest frame count and the length of its output) has not changed for
// the stall window. A run that makes frames slowly (a loaded machine) goes
// on as long as it needs; only one that has stopped is ended.
class StallGuard {
public:
    StallGuard(uint64_t now_ms, uint64_t window_ms) : last_ms_(now_ms), window_ms_(window_ms) {}
    // Whether the run has stalled at now_ms, its progress mark being `mark`.
    bool stalled(uint64_t now_ms, const std::string& mark);

private:
    uint64_t last_ms_, window_ms_;
    std::string mark_;
};

// The seconds a fixture run may go without a new guest frame or output line:
// TESSEL_TEST_TIMEOUT's whole number of seconds when set (the sanitizer
// builds run several times slower), else 120.
long fixture_stall_seconds();

// Runs binary in dir with the game data in dir/gd, booting the game
// directly; env is prefixed to the command (NAME=value ...), args follow
// the game-data option. The fixture program reports its guest frames to
// the file TESSEL_FIXTURE_PROGRESS names (dir/progress.txt); a run whose
// frames and output stand still for stall_seconds (0: the default above) is
// killed with code 124 and a "[fixture-run]" line at the end of err, as is a
// run that floods the disk (more than 8 GiB written, or under 256 MiB left).
FixtureRun run_fixture_binary(const char* binary, const std::filesystem::path& dir, const std::string& env,
                              const std::string& args, long stall_seconds = 0);
// The guard under any command line: runs cmd through /bin/sh in a process
// group of its own, its standard output into out, until it ends or its
// progress (the progress file's text, the length of err and of the output;
// empty paths count as unchanged) stands still for stall_seconds (0: the
// default); err is read into err at the end.
FixtureRun run_guarded_command(const std::string& cmd, const std::filesystem::path& progress = {},
                               const std::filesystem::path& err = {}, long stall_seconds = 0);

// The lines of a run's standard output that start with prefix, in order
// (each without its newline).
std::vector<std::string> log_lines(const FixtureRun& r, const std::string& prefix);

// The fixture's car log (TESSEL_FIXTURE_CAR_LOG=n): a line every n
// simulation ticks with the tick's number and guest frame, whether the computer drives
// the player's car, and the four race entries' places, laps, next
// checkpoints and heights.
struct CarPlace {
    float x, z;
    long laps, checkpoint;
    float y;
};
struct CarTick {
    uint32_t tick = 0;   // the simulation tick
    uint32_t frame = 0;  // its guest frame
    int computer = -1;  // the game record's byte: 1 while the computer drives car 0 (-1: not in the line)
    std::vector<CarPlace> cars;
};
std::vector<CarTick> car_log(const FixtureRun& r);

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
// One past the highest frame number of a capture folder's "frame_N.ppm"
// files (0 when it has none): the end of a capture of chosen frames.
uint32_t capture_frame_end(const std::filesystem::path& dir);

// A fixture run made once for every test process of this build that asks
// for it: the first caller runs it (run_fixture_binary) into the folder
// `name` of "shared_runs" beside the binary, holding a lock there while it
// does; a later caller, in this process or another, with the same binary
// (path, size, time) and the same env and args, waits for the lock (as long
// as the run it waits for makes progress) and reads the run's exit code, output and files from that folder. Tests that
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
// replay (the one the README's command runs, its host quit event included)
// and its pad driver (TESSEL_FIXTURE_DRIVE=1), which drives the race to the
// finish, each of its presses joining the replay; headless, at most
// kWholeGameFrames host frames (the replay's quit ends it before), the host
// frames of kWholeGameCaptured captured into dir/cap, the replay as applied
// recorded into dir/recorded.ndjson (the menus', the driver's and the name's
// presses: it drives the same run without the driver), the trace of
// selector calls, state transitions, input and frame ends of the first
// kWholeGameTracedFrames frames into dir/trace.ndjson, the
// mixer on the diagnostic clock with its capture in dir/audio.raw, the
// fixture's car log every 30 simulation ticks on standard output; at the
// quit the guest's tasks are ended and its kernel taken down
// (M2_GUEST_TEARDOWN).
constexpr uint32_t kWholeGameFrames = 8050;
// The front end, the race's start, its pause and the pad's first seconds
// whole (the pause menu shows from host frame 365 to 424, as the README's
// frame table says; the line hands the car to the pad near 457); the race
// every 30th frame; the finish, the name entry, the table and the quit
// whole (the driven race ends near host frame 7310). Host frames run some
// 45 ahead of guest frames in the race: the race's loading takes host
// frames of its own.
constexpr const char* kWholeGameCaptured = "0-540,541-7129/30,7130-";
bool whole_game_captured(uint32_t host_frame);
// The trace holds the first frames only (the front end, the race's start,
// its pause and the pad's first laps' start): the whole run's selector calls
// would be some 800 MB a run.
constexpr uint32_t kWholeGameTracedFrames = 600;
SharedRun whole_game_replay_run(const char* binary);
// The same run again, made afresh into dir (not shared), from the shared
// run's recording alone, without the driver: it must be the shared run.
FixtureRun run_whole_game_replay(const char* binary, const SharedRun& shared, const std::filesystem::path& dir);
// The environment of that run without its output (capture, trace, audio):
// for runs of the same replay through another renderer or in parts. Such
// a run replays the shared run's recording (put into its folder by
// copy_whole_game_recording) with whole_game_recorded_args.
std::string whole_game_replay_env();
std::string whole_game_recorded_args(uint32_t frames);
bool copy_whole_game_recording(const SharedRun& shared, const std::filesystem::path& dir);

}  // namespace tessel::testbed
