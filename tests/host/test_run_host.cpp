#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "runtime/folio_loader.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;

// The program's words for hybrid-graphics drivers.
extern "C" const uint32_t AmdPowerXpressRequestHighPerformance;
extern "C" const uint32_t NvOptimusEnablement;

namespace {

// Both words ask the drivers for the high-performance GPU.
TEST(RunHost, TheProgramAsksForTheHighPerformanceGpu) {
    EXPECT_EQ(AmdPowerXpressRequestHighPerformance, 1u);
    EXPECT_EQ(NvOptimusEnablement, 1u);
}

struct RunResult {
    int code = -1;
    std::string out;  // standard output and standard error together
    bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// Runs the real binary in an empty folder without any game data.
RunResult run_tessel(const std::string& env, const std::string& args) {
    fs::path dir = fs::temp_directory_path() / ("tessel_run_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                      "-u M2_FOLIO_REPORT M2_MICROCARD_ROOT='" + (dir / "card").string() + "' " + env + " '" +
                      tessel::testbed::test_binary_dir() + std::string("/tessel' ") + args + " 2>&1";
    const tessel::testbed::FixtureRun run = tessel::testbed::run_guarded_command(cmd);
    RunResult r;
    r.code = run.code;
    r.out = run.out + run.err;
    fs::remove_all(dir);
    return r;
}

}  // namespace

// Without game data the boot fails (status 2): no frame loop, the shutdown
// sequence runs with 0 host frames and the short-probe judgement.
TEST(RunHost, HeadlessBootFailureEndsCleanly) {
    RunResult r = run_tessel("", "--headless --frames 4");
    EXPECT_EQ(r.code, 2) << r.out;
    for (const char* line : {"=== ZOLT M2 guest host ===", "[main] data root: (not found)",
                             "[gfx] headless: null backend", "[boot] calling m2_game_entry()",
                             "[boot] m2_game_entry returned rc=2",
                             "[boot] guest entry failed rc=2; skipping the frame pump",
                             "[guest] short probe — seq=0 lenient (need >=60 frames to gate)",
                             "[boot] ran 0 host frames — shutting down", "backend=null"})
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
    EXPECT_FALSE(r.has("interactive pacing"));
    EXPECT_FALSE(r.has("capture pacing"));
}

// A screenshot frame beyond the frame limit is reported as not written; the
// first failure's code stands (the boot's, when the boot failed first).
TEST(RunHost, ScreenshotFrameNotReached) {
    RunResult r = run_tessel("", "--headless --screenshot shot.ppm --screenshot-frame 100 --frames 50");
    EXPECT_TRUE(r.has("[gfx] headless: software backend (screenshot -> shot.ppm)")) << r.out;
    EXPECT_TRUE(r.has("[gfx] capture pacing: guest frame permits, independent platform service")) << r.out;
    EXPECT_TRUE(r.has("[screenshot] requested output shot.ppm was not written (frame 100 not reached)")) << r.out;
    const bool boot_failed = r.has("guest entry failed rc=2");
    EXPECT_EQ(r.code, boot_failed ? 2 : 3) << r.out;
}

// The pacing each kind of run takes: a headless run is paced as a capture
// by any of its outputs (a capture folder, a screenshot, a control socket)
// or by --paced, a windowed one by a capture folder or --paced; a plain
// windowed run is interactive, a fast-forwarded one neither. The guest's
// timers follow the VBLs in headless and capture-paced runs that are paced
// or replayed, never in an interactive one.
TEST(RunHost, EachKindOfRunTakesItsPacingAndClock) {
    tessel::testbed::TempDir dir;
    const fs::path replay = dir.path() / "replay.ndjson";
    std::ofstream(replay) << tessel::testbed::press_replay({{1, 1}});
    const std::string windowed = "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null";
    const std::string capture = " --capture '" + (dir.path() / "cap").string() + "'";
    const struct {
        std::string env, args;
        bool capture_paced, interactive, frame_clock;
    } cases[] = {
        {"", "--headless", false, false, false},
        {"", "--headless --paced", true, false, true},
        {"", "--headless" + capture, true, false, true},
        {"", "--headless --screenshot shot.ppm", true, false, true},
        {"", "--headless --control-socket '" + (dir.path() / "ctl" / "s").string() + "'", true, false, true},
        {"", "--headless --replay-input '" + replay.string() + "'", false, false, true},
        {windowed, "", false, true, false},
        {windowed, "--paced", true, false, true},
        {windowed, capture, true, false, true},
        {windowed, "--fast-forward", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " " + c.args);
        const RunResult r = run_tessel(c.env, c.args + " --frames 1");
        EXPECT_EQ(r.has("[gfx] capture pacing: guest frame permits"), c.capture_paced) << r.out;
        EXPECT_EQ(r.has("[gfx] interactive pacing: guest frame permits"), c.interactive) << r.out;
        EXPECT_EQ(r.has("[gfx] frame clock: guest timers follow the VBLs"), c.frame_clock) << r.out;
        EXPECT_TRUE(r.has("[boot] calling m2_game_entry()")) << r.out;
    }
}

// A control socket that cannot open ends the run before the guest boots.
TEST(RunHost, ControlSocketRefused) {
    const std::string path = "/tmp/" + std::string(120, 'c');
    RunResult r = run_tessel("", "--headless --control-socket " + path);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.has("[gfx] headless: software backend (screenshot -> )")) << r.out;
    EXPECT_TRUE(r.has("[control] control socket path is empty or too long for a socket address: " + path)) << r.out;
    EXPECT_FALSE(r.has("[boot] calling m2_game_entry()")) << r.out;
}

// The performance report starts at start-up and is written at the end, also
// after a failed boot: to its file when one is given, as a line on standard
// error with M2_PERF alone; without either nothing of it is printed.
TEST(RunHost, PerfReportOfAFailedBoot) {
    tessel::testbed::TempDir dir;
    const fs::path report = dir.path() / "p.json";
    RunResult r = run_tessel("", "--headless --frames 3 --perf-file '" + report.string() + "'");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.has("[perf] enabled \xE2\x80\x94 report=" + report.string() + "\n")) << r.out;
    EXPECT_TRUE(r.has("[perf] report=" + report.string() + " elapsed_ns=")) << r.out;
    const std::string doc = tessel::testbed::slurp(report);
    EXPECT_NE(doc.find("\"backend\": \"null\",\n    \"host_frames\": 0,"), std::string::npos) << doc;

    RunResult line = run_tessel("M2_PERF=1", "--headless --frames 3");
    EXPECT_EQ(line.code, 2) << line.out;
    EXPECT_TRUE(line.has("[perf] enabled\n")) << line.out;
    EXPECT_TRUE(line.has("[perf] elapsed_ns=")) << line.out;
    EXPECT_TRUE(line.has(" host_frames=0 guest_frames=0 clt_submitted=0 clt_dropped=0\n")) << line.out;

    RunResult none = run_tessel("M2_PERF=0", "--headless --frames 3");
    EXPECT_FALSE(none.has("[perf]")) << none.out;
}

// A control socket that opens serves a session from before the boot; a boot
// that fails then skips the initial pause (nothing to hold) and ends with
// the boot's code. The socket lives in a private folder and is gone at the
// end of the run.
TEST(RunHost, ControlSocketOpensAndAFailedBootSkipsThePause) {
    tessel::testbed::TempDir dir;
    const fs::path socket = dir.path() / "ctl" / "s";
    RunResult r = run_tessel("", "--headless --control-socket '" + socket.string() + "'");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.has("[boot] guest entry failed rc=2; skipping the frame pump")) << r.out;
    EXPECT_FALSE(r.has("[control]")) << r.out;
    EXPECT_TRUE(r.has("[boot] ran 0 host frames")) << r.out;
    ASSERT_TRUE(fs::is_directory(socket.parent_path())) << r.out;
    EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Windowed runs under SDL's offscreen driver: the null choice opens a window
// without an OpenGL context (and names no GPU); "cel" goes straight to the
// older OpenGL renderer and names the context's renderer and vendor.
TEST(RunHost, WindowedOffscreenRendererChoice) {
    RunResult null_run = run_tessel("SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null",
                                    "--frames 3 --width 800 --height 500");
    EXPECT_EQ(null_run.code, 2) << null_run.out;
    EXPECT_TRUE(null_run.has("[video] window aspect locked to 4:3")) << null_run.out;
    EXPECT_TRUE(null_run.has("[video] requested 800x500 is not the game's 4:3 aspect; the rendered image is stretched"));
    EXPECT_TRUE(null_run.has("[gfx] interactive pacing: guest frame permits, independent platform service"));
    EXPECT_FALSE(null_run.has("[gpu] OpenGL renderer:")) << null_run.out;
    EXPECT_TRUE(null_run.has("[boot] ran 0 host frames — shutting down"));

    RunResult cel_run =
        run_tessel("SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=cel", "--frames 3");
    EXPECT_TRUE(cel_run.has("[gfx] clean renderer unavailable; falling back to cel blitter")) << cel_run.out;
    EXPECT_TRUE(cel_run.has("[gfx] opengl backend ready")) << cel_run.out;
    EXPECT_TRUE(cel_run.has("backend=opengl")) << cel_run.out;
    // The context's renderer and vendor, once the renderer is made and
    // before the pacing is chosen.
    const size_t ready = cel_run.out.find("[gfx] opengl backend ready"),
                 gpu = cel_run.out.find("\n[gpu] OpenGL renderer: "),
                 pacing = cel_run.out.find("[gfx] interactive pacing");
    ASSERT_NE(gpu, std::string::npos) << cel_run.out;
    EXPECT_LT(ready, gpu);
    EXPECT_LT(gpu, pacing);
    const std::string line = cel_run.out.substr(gpu + 1, cel_run.out.find('\n', gpu + 1) - gpu - 1);
    ASSERT_GT(line.size(), 24u) << line;
    EXPECT_NE(line[23], ' ') << "a renderer name: " << line;
    EXPECT_NE(line.find(" (", 24), std::string::npos) << line;
    EXPECT_EQ(line.back(), ')') << line;
}

// A windowed run reads the user's settings file at start and writes it back
// at shutdown with the audio section only: the values read are the values
// kept, whatever else the file held is gone.
TEST(RunHost, WindowedRunKeepsTheUserSettings) {
    const fs::path data = fs::temp_directory_path() / ("tessel_xdg_" + std::to_string(::getpid()));
    const fs::path file = data / "zolt-pitlane" / "tessel.cfg";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[video]\nscale = 3\n[audio]\nmusic_enabled = 0\nmusic_volume = 0.25\n";
    const RunResult r = run_tessel("XDG_DATA_HOME='" + data.string() +
                                       "' SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null",
                                   "--frames 2");
    EXPECT_EQ(r.code, 2) << r.out;
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept,
              "# tessel settings (audio). Input bindings live in the launcher's controls.cfg\n"
              "[audio]\nmusic_enabled = 0\nmusic_volume = 0.25\n");
    fs::remove_all(data);
}

// M2_DISPLAY_INDEX centres the window on the display it names (the
// offscreen driver has one, 1024x768); an index past the last display is
// reported and a negative one ignored, both leaving the platform's place.
TEST(RunHost, DisplayIndexPlacesTheWindow) {
    struct Case {
        const char* index;
        const char* placed;
        const char* refused;
    } cases[] = {
        {"0", "[video] window on display 0 (1) at 192,144", nullptr},
        {"1", nullptr, "[video] M2_DISPLAY_INDEX=1 is out of range (0..0); keeping the platform default"},
        {"-1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const RunResult r = run_tessel(std::string("SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null "
                                                   "M2_DISPLAY_INDEX=") + c.index,
                                       "--frames 2 --width 640 --height 480");
        EXPECT_TRUE(r.has("[video] displays: 0=1(1024x768@0,0)\n")) << r.out;
        EXPECT_EQ(r.has("[video] window on display"), c.placed != nullptr) << r.out;
        if (c.placed) {
            EXPECT_TRUE(r.has(c.placed)) << r.out;
        }
        EXPECT_EQ(r.has("out of range"), c.refused != nullptr) << r.out;
        if (c.refused) {
            EXPECT_TRUE(r.has(c.refused)) << r.out;
        }
    }
}

// A windowed run asked for fullscreen goes fullscreen: exclusive first
// (the offscreen driver has no mode for it, so it falls back), borderless
// when asked for that, alone or with the exclusive option; a run asked for
// neither stays in its window.
TEST(RunHost, FullscreenOptions) {
    struct Case {
        const char* args;
        bool fullscreen;
        bool exclusive_tried;
    } cases[] = {
        {"--fullscreen", true, true},
        {"--borderless-fullscreen", true, false},
        {"--fullscreen --borderless-fullscreen", true, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run_tessel("SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null",
                                       std::string("--frames 2 ") + c.args);
        const bool went = r.has("[video] borderless fullscreen ") || r.has("[video] exclusive fullscreen ");
        EXPECT_EQ(went, c.fullscreen) << r.out;
        EXPECT_EQ(r.has("[video] exclusive fullscreen"), c.exclusive_tried) << r.out;
        if (c.fullscreen) {
            // The fallback from exclusive ends borderless too.
            EXPECT_TRUE(r.has("[video] borderless fullscreen 1024x768 px\n")) << "the offscreen display's size: "
                                                                                << r.out;
        }
        EXPECT_FALSE(r.has("[video] fullscreen failed")) << r.out;
    }
}

// Each trace or recording that cannot start ends the run before the guest
// runs, with exit code 3, whichever of them it is.
TEST(RunHost, EvidenceThatCannotStartEndsTheRunFirst) {
    for (const char* args : {"--trace-file /proc/none/t", "--record-input /proc/none/r",
                             "--record-broker /proc/none/b"}) {
        SCOPED_TRACE(args);
        const RunResult r = run_tessel("", std::string("--headless --frames 1 ") + args);
        EXPECT_EQ(r.code, 3) << r.out;
        EXPECT_TRUE(r.has("[main] requested input/broker evidence initialization failed; aborting before guest "
                          "execution\n"))
            << r.out;
        EXPECT_FALSE(r.has("m2_game_entry")) << r.out;
    }
}

// The trace starts when any of its options leaves its default, and says so
// in one line with the options it took; the save state of a guest that did
// not boot is not written, and the one to load is not read.
TEST(RunHost, DiagnosticOptionsOfAFailedBoot) {
    struct Case {
        const char* args;
        const char* line;    // the line the run prints, or "" for none
        const char* absent;  // a text the run must not print
    } cases[] = {
        {"--trace-file t.ndjson --trace-frames 7 --trace-filter input --trace-no-enter-exit",
         "[trace] harness active: file=t.ndjson frames=7 filter=input no_enter_exit=1\n", "could not be initialized"},
        {"--trace-stderr", "[trace] harness active: file=(none) frames=0 filter=all no_enter_exit=0\n", ""},
        {"--trace-frames 4294967295", "[trace] harness active: file=(none) frames=4294967295 filter=all no_enter_exit=0\n",
         ""},
        {"--trace-no-enter-exit", "[trace] harness active: file=(none) frames=0 filter=all no_enter_exit=1\n", ""},
        {"--trace-filter input,frame_complete", "[trace] harness active: file=(none) frames=0 filter=input,frame_complete no_enter_exit=0\n",
         ""},
        {"--trace-filter Input", "[trace] unknown filter kind Input\n", "[trace] harness active"},
        {"--trace-frames 0", "", "[trace]"},
        {"--savestate-save s.state",
         "[savestate] no state saved to s.state: the guest did not boot (rc=2); the file is left as it was\n",
         "[savestate] saved"},
        {"--savestate-load none.state", "", "[savestate]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = run_tessel("", std::string("--headless --frames 2 ") + c.args);
        EXPECT_EQ(r.code, 2) << r.out;
        if (*c.line) {
            EXPECT_TRUE(r.has(c.line)) << r.out;
        }
        if (*c.absent) {
            EXPECT_FALSE(r.has(c.absent)) << r.out;
        }
    }
}

// The audio switches of the environment are taken at start-up, before the
// guest boots: a run that fails to boot has already said each one it took.
TEST(RunHost, AudioSwitchesAreTakenBeforeTheBoot) {
    const char* const mute = "[audio] output muted (M2_AUDIO_MUTE); device timing path unchanged\n";
    const char* const no_mixer = "[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n";
    const struct {
        const char* env;
        bool muted, mixer_off;
    } cases[] = {
        {"", false, false},
        {"M2_AUDIO_MUTE=1", true, false},
        {"M2_DISABLE_MIXER=1", false, true},
        {"M2_AUDIO_MUTE=1 M2_DISABLE_MIXER=1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const RunResult r = run_tessel(c.env, "--headless --frames 1");
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_EQ(r.has(mute), c.muted) << r.out;
        EXPECT_EQ(r.has(no_mixer), c.mixer_off) << r.out;
    }
}

namespace {

// Runs a program (the real binary, or the fixture program with its
// synthetic game) in a fresh folder with the given game-data set-up;
// returns the exit code and standard error alone.
RunResult run_tessel_stderr(const std::function<void(const fs::path&)>& prepare, const std::string& env,
                            const std::string& args, const std::string& binary = "") {
    const fs::path dir = fs::temp_directory_path() / ("tessel_start_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "gd");
    prepare(dir / "gd");
    const std::string program =
        binary.empty() ? tessel::testbed::test_binary_dir() + std::string("/tessel") : binary;
    const std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                            "-u M2_FOLIO_REPORT M2_MICROCARD_ROOT='" + (dir / "card").string() + "' " + env + " '" +
                            program + "' " + args + " 2>&1 >/dev/null";
    const tessel::testbed::FixtureRun run = tessel::testbed::run_guarded_command(cmd);
    RunResult r;
    r.code = run.code;
    r.out = run.out + run.err;
    fs::remove_all(dir);
    return r;
}

// The first and the last line of a text, each with its newline.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
std::string last_line(const std::string& text) {
    const size_t end = text.size() - (!text.empty() && text.back() == '\n' ? 1 : 0);
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1);
}

}  // namespace

// Every kind of bad start has its cause on its own first error line, and
// the run's last line names it again: a game-data folder that is not there
// or is a file, no game data found, a folder without the game image, an
// image that is a folder, empty, of random bytes this build cannot check,
// or (the fixture program's game, whose size and digest are known) empty,
// short or of another digest, no display, and a display without a window.
// Nothing comes before the cause: no warning of a data root the guest never
// reads.
TEST(RunHost, EachBadStartHasItsOwnFirstErrorLine) {
    auto nothing = [](const fs::path&) {};
    auto game_file = [](const std::string& bytes) {
        return [bytes](const fs::path& gd) {
            fs::create_directories(gd / "driving");
            std::ofstream(gd / "driving" / "game", std::ios::binary) << bytes;
        };
    };
    auto plain_file = [](const fs::path& gd) { std::ofstream(gd / "file").put('x'); };
    auto game_folder = [](const fs::path& gd) { fs::create_directories(gd / "driving" / "game"); };
    const std::string fixture = tessel::testbed::fixture_binary();
    const std::string no_game_data = "[main] no game data: no folder searched holds driving/game; ";
    const std::string not_booted = "[main] the game did not boot: ";
    const std::string bad_fixture_image = "guest image verification failed for 'game' (gd/driving/game): ";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string program, env, args;
        int code;
        std::string first;  // the start of standard error's first line
        std::string last;   // the start of the run's last line
    };
    const Case cases[] = {
        {"missing folder", nothing, "", "", "--headless --game-data gd/none --frames 2", 2,
         "[main] --game-data gd/none: no such folder\n", "[main] --game-data gd/none: no such folder\n"},
        {"a file for a folder", plain_file, "", "", "--headless --game-data gd/file --frames 2", 2,
         "[main] --game-data gd/file: not a folder\n", "[main] --game-data gd/file: not a folder\n"},
        {"no game data anywhere", nothing, "", "", "--headless --frames 2", 2,
         "[recomp] info: guest image 'driving/game' not found (driving/game); folders searched: ., game-data, "
         "../game-data\n",
         no_game_data},
        {"folder without the image", nothing, "", "", "--headless --game-data gd --frames 2", 2,
         "[main] warning: gd does not contain driving/game\n", no_game_data},
        {"a folder for the image", game_folder, "", "", "--headless --game-data gd --frames 2", 2,
         "[recomp] guest image 'driving/game' (driving/game): gd/driving/game is a folder, not the image file; "
         "folders searched: gd\n",
         not_booted + "guest image 'driving/game' (driving/game): gd/driving/game is a folder, not the image file"},
        {"empty image, settings unset", game_file(""), "", "", "--headless --game-data gd --frames 2", 2,
         "[recomp] guest image verification failed for 'driving/game' (gd/driving/game): the file is empty\n",
         not_booted + "guest image verification failed for 'driving/game' (gd/driving/game): the file is empty\n"},
        {"random bytes, settings unset", game_file(std::string("\x7f\x03\xe1not the game", 15)), "", "",
         "--headless --game-data gd --frames 2", 2,
         "[boot] guest image 'driving/game' cannot be booted: this build was configured without ",
         not_booted + "guest image 'driving/game' cannot be booted: this build was configured without "},
        {"empty image", nothing, fixture, "M2_BOOT_APP=game TESSEL_FIXTURE_IMAGE=empty",
         "--headless --game-data gd --frames 2", 2,
         "[recomp] " + bad_fixture_image + "the file is empty, expected 131392 bytes\n",
         not_booted + bad_fixture_image + "the file is empty, expected 131392 bytes\n"},
        {"image of the wrong size", nothing, fixture, "M2_BOOT_APP=game TESSEL_FIXTURE_IMAGE=short",
         "--headless --game-data gd --frames 2", 2,
         "[recomp] " + bad_fixture_image + "size 131391 bytes, expected 131392 bytes\n",
         not_booted + bad_fixture_image + "size 131391 bytes, expected 131392 bytes\n"},
        {"image of the wrong digest", nothing, fixture, "M2_BOOT_APP=game TESSEL_FIXTURE_IMAGE=digest",
         "--headless --game-data gd --frames 2", 2, "[recomp] " + bad_fixture_image + "sha256 ",
         not_booted + bad_fixture_image + "sha256 "},
        {"no display", nothing, "", "SDL_VIDEO_DRIVER=no-such-driver", "--game-data gd --frames 2", 1, "",
         "[main] hint: no display could be opened; run with --headless, or set SDL_VIDEO_DRIVER=offscreen"},
        // The display opens but the window cannot be made (no EGL to load):
        // the run ends there, before any renderer or the guest.
        {"no window", nothing, "",
         "SDL_VIDEO_DRIVER=offscreen SDL_EGL_LIBRARY=/nonexistent/libEGL.so SDL_AUDIO_DRIVER=dummy",
         "--game-data gd --frames 2", 1, "",
         "[main] hint: no display could be opened; run with --headless, or set SDL_VIDEO_DRIVER=offscreen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_tessel_stderr(c.prepare, c.env, c.args, c.program);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(first_line(r.out).rfind(c.first, 0), 0u) << r.out;
        EXPECT_EQ(last_line(r.out).rfind(c.last, 0), 0u) << r.out;
        EXPECT_FALSE(r.has("[fs] WARNING")) << r.out;
        // Without a display SDL itself does not start; with one the window
        // is what fails.
        EXPECT_EQ(r.has("SDL_Init failed: "), c.name == std::string("no display")) << r.out;
        EXPECT_EQ(r.has("window creation failed: "), c.name == std::string("no window")) << r.out;
        // No second line contradicts the first: a driving/game that is there
        // is not said to be missing, a missing one not said to be found.
        if (r.has("gd/driving/game is a folder") || r.has("found gd/driving/game") || r.has("gd/driving/game)")) {
            EXPECT_FALSE(r.has("does not contain driving/game")) << r.out;
            EXPECT_FALSE(r.has("[main] no game data")) << r.out;
        }
    }
}

// A guest that boots over a data root that is no folder hears of it once
// it has booted: the game then finds none of its files.
TEST(RunHost, BootedGuestWithoutItsDataRootIsWarned) {
    const RunResult r = run_tessel_stderr([](const fs::path&) {}, "M2_BOOT_APP=game",
                                          "--headless --game-data gd --root nothing --frames 2",
                                          tessel::testbed::fixture_binary());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("[fs] WARNING: data root missing: nothing\n")) << r.out;
}

// A first run without game data: the run's last line names the cause and
// the next step. The folios' listing of every selector is printed only when
// M2_FOLIO_REPORT asks for it.
TEST(RunHost, WithoutGameDataTheLastLineSaysWhatToDo) {
    const RunResult r = run_tessel("", "--headless --frames 4");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(last_line(r.out),
              "[main] no game data: no folder searched holds driving/game; give the folder that does with "
              "--game-data DIR, or run the whole game on synthetic data as the README's section \"See the whole "
              "game without game data\" shows\n")
        << r.out;
    EXPECT_FALSE(r.has("[folio-report]")) << r.out;
    EXPECT_FALSE(r.has("[folio-observed]")) << r.out;
    const RunResult listed = run_tessel("M2_FOLIO_REPORT=1", "--headless --frames 4");
    EXPECT_TRUE(listed.has("\n[folio-report] static = host table + guest probe")) << listed.out;
    EXPECT_TRUE(listed.has("\n[folio 1 kernel ")) << listed.out;
    // The tag calls have no host entry: the guest probe is what owns them.
    EXPECT_TRUE(listed.has("\n    OWNED  kernel:89  __tagCall_0 (")) << listed.out;
    EXPECT_TRUE(listed.has("\n[folio-observed] measured = dispatch census after the run")) << listed.out;
    EXPECT_EQ(last_line(listed.out), last_line(r.out)) << listed.out;
    // The section it names is there.
    std::ifstream readme(fs::path(tessel::testbed::source_dir()) / "README.md");
    bool section = false;
    for (std::string line; std::getline(readme, line);)
        section = section || line == "## See the whole game without game data";
    EXPECT_TRUE(section);
    // Only then: a run whose image is there but unusable ends otherwise.
    const RunResult folder = run_tessel_stderr(
        [](const fs::path& gd) { fs::create_directories(gd / "driving" / "game"); }, "",
        "--headless --game-data gd --frames 2");
    EXPECT_FALSE(folder.has("[main] no game data")) << folder.out;
}

// The folios' listing names the selectors of the program that was asked
// for: the shooter's table for the 2D shooter, the game's otherwise, each
// row with its own call count.
TEST(RunHost, FolioListingFollowsTheBootedProgram) {
    struct Case {
        const char* app;
        const tessel::SelectorName* (*table)(uint32_t*);
    } cases[] = {{"blastfield", tessel::selector_names_shooter}, {"game", tessel::selector_names_game}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        const RunResult r = run_tessel(std::string("M2_FOLIO_REPORT=1 M2_BOOT_APP=") + c.app, "--headless --frames 1");
        uint32_t count = 0;
        const tessel::SelectorName* rows = c.table(&count);
        ASSERT_GT(count, 0u);
        int listed = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t folio = rows[i].key >> 16;
            if (folio < 1 || folio >= tessel::kFolioCount) continue;
            const std::string row = std::string(" ") + (rows[i].name ? rows[i].name : "(unresolved)") + " (" +
                                    std::to_string(rows[i].calls) + " calls) [";
            EXPECT_TRUE(r.has(row)) << row;
            ++listed;
        }
        EXPECT_GT(listed, 0);
    }
}
