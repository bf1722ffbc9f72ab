// Runs of the host program with a synthetic game (the fixture program): boot
// through the registry, the frame loop with the guest's frame hook, the final
// gates, screenshots and the exit codes, all as a real process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform.h"
#include "host/platform/user_folders.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureRun;
using tessel::testbed::slurp;

// Runs the fixture in dir with the game data in dir/gd, booting the game
// directly.
FixtureRun run_fixture(const fs::path& dir, const std::string& env, const std::string& args) {
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir, env, args);
}

// Positions of the lines in standard output must rise in the given order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const std::string& line : lines) {
        const size_t at = out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        pos = at + line.size();
    }
}

}  // namespace

// A short headless run: the game boots from its registered image, produces a
// frame per host frame, and the run shuts down in order, leaving the guest's
// main task live (so the process skips the static teardown).
TEST(RunFixture, HeadlessFourFramesBootsAndShutsDown) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "", "--headless --frames 4");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(r.has("oob_traps")) << r.out;  // the census is asked for by M2_OOB_COUNT
    const std::string gd = (dir.path() / "gd").string();
    expect_in_order(r.out, {
        "[main] game data root: " + gd + "\n",
        "=== ZOLT M2 guest host ===\n",
        "[main] data root: " + gd + "/driving/data\n",
        "[boot] ZuruzuZo-equivalent services ready\n",
        "[gfx] headless: null backend\n",
        "[boot] calling m2_game_entry()\n",
        "[boot] m2_game_entry returned rc=0\n",
        "[guest] host observed handoff — StateDriver owns loop (frame pump starting)\n",
        "[guest] guest StateDriver owns application frames (host supplies VBL/input only)\n",
        "[guest] final_frame seq=",
        " pc=0x100100 state=0 snap=[0 0 0 0] host_frames=4\n",
        "[guest] boot boundary proven: seq=",
        " state=0 pc=0x100100 — guest owns frames\n",
        "[guest] task state=1 (RUNNING) status=0\n",
        "[gfx] guest CLT submitted=0 ",
        "backend=null\n",
        "[boot] ran 4 host frames — shutting down\n",
        "[main] audio:70 resolves to ",
        "[kernel-lock] acquisitions=",
    });
    // One guest frame per VBL at most (a late wake-up may merge two VBLs).
    EXPECT_GE(r.final_seq(), 1) << r.out;
    EXPECT_LE(r.final_seq(), 4) << r.out;
    EXPECT_TRUE(r.has("[main] 1 guest task(s) still live at exit — skipping host static teardown")) << r.err;
    EXPECT_FALSE(r.has("[guest_gate]")) << r.err;
    EXPECT_FALSE(r.has("capture pacing")) << r.out;
    // Neither paced nor replayed: the guest's timers keep the wall clock.
    EXPECT_FALSE(r.has("[gfx] frame clock")) << r.out;
    EXPECT_FALSE(r.has("does not contain driving/game")) << r.err;
}

// A game image that is there but bad stops the start-up with its own first
// line: empty, of the wrong size, or of the wrong digest (each names what it
// expected and what it found); the host then skips the frame pump.
TEST(RunFixture, EachKindOfBadImageHasItsOwnLine) {
    const std::string failed = "[recomp] guest image verification failed for 'game' (";
    const struct {
        const char* damage;
        const char* line;  // what follows the path
    } cases[] = {
        {"empty", "/gd/driving/game): the file is empty, expected 131392 bytes\n"},
        {"short", "/gd/driving/game): size 131391 bytes, expected 131392 bytes\n"},
        {"digest", "/gd/driving/game): sha256 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        tessel::testbed::TempDir dir;
        const FixtureRun r =
            run_fixture(dir.path(), std::string("TESSEL_FIXTURE_IMAGE=") + c.damage, "--headless --frames 4");
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        const size_t at = r.err.find(failed);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.line, at), at + failed.size() + dir.path().string().size()) << r.err;
        EXPECT_TRUE(r.has("[boot] guest entry failed rc=2; skipping the frame pump")) << r.err;
    }
}

// A race that can never start: the game's race session task punts in its
// set-up (the fixture has no world to give it), so the run prints the line
// and ends normally, well before its frames are up, with the guest-gate code.
TEST(RunFixture, RaceSetUpPuntStopsTheRunWithTheGateCode) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "TESSEL_FIXTURE_MODE=punt", "--headless --frames 400");
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    expect_in_order(r.out, {"[fixture-game] no sim world\n",
                            "[guest] race set-up failed: the race session task ended before the race was ready\n"});
    EXPECT_FALSE(r.has("host_frames=400")) << r.out;
}

// The boot gate after the loop: a guest that has not produced a frame gets
// up to 30 more VBLs; without a frame, a run of 60 or more host frames fails
// with exit code 4, a shorter one is only a lenient probe.
TEST(RunFixture, BootGateJudgesGuestsWithoutFrames) {
    struct Case {
        const char* mode;
        int frames;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"idle", 4, 0, "[guest] short probe — seq=0 lenient (need >=60 frames to gate)"},
        {"idle", 59, 0, "[guest] short probe — seq=0 lenient (need >=60 frames to gate)"},
        {"idle", 60, 4, "[guest_gate] FAIL no guest frame produced in 60 host frames (StateDriver not reaching L2fb88)"},
        // First frame only after the loop's four VBLs: the extra VBLs prove it.
        {"late", 4, 0, "[guest] boot boundary proven: seq="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " frames=" + std::to_string(c.frames));
        tessel::testbed::TempDir dir;
        const FixtureRun r = run_fixture(dir.path(), std::string("TESSEL_FIXTURE_MODE=") + c.mode,
                                         "--headless --frames " + std::to_string(c.frames));
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_TRUE(r.has(c.line)) << r.out << r.err;
        EXPECT_TRUE(r.has("[boot] ran " + std::to_string(c.frames) + " host frames — shutting down")) << r.out;
    }
}

// Capture pacing with a screenshot frame the run never reaches: each host
// frame waits for a guest frame, and the unwritten screenshot ends the run
// with exit code 3.
TEST(RunFixture, ScreenshotFrameNotReachedExitsThree) {
    tessel::testbed::TempDir dir;
    const fs::path shot = dir.path() / "shot.ppm";
    const FixtureRun r =
        run_fixture(dir.path(), "", "--headless --screenshot '" + shot.string() + "' --screenshot-frame 100 --frames 50");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(r.has("[gfx] capture pacing: guest frame permits, independent platform service")) << r.out;
    EXPECT_TRUE(r.has("[screenshot] requested output " + shot.string() + " was not written (frame 100 not reached)"))
        << r.err;
    EXPECT_TRUE(r.has("[boot] ran 50 host frames — shutting down")) << r.out;
    EXPECT_FALSE(fs::exists(shot));
    // Frame permits: the guest never runs ahead of the host's VBLs.
    EXPECT_GE(r.final_seq(), 1) << r.out;
    EXPECT_LE(r.final_seq(), 50) << r.out;
}

// A headless screenshot goes through the software capture renderer: the last
// frame of the run, a 640x480 binary PPM of the loop's clear colour, written
// into a folder created on the way.
TEST(RunFixture, HeadlessScreenshotWritesPpm) {
    tessel::testbed::TempDir dir;
    const fs::path shot = dir.path() / "shots" / "shot.ppm";
    const FixtureRun r = run_fixture(dir.path(), "", "--headless --frames 3 --screenshot '" + shot.string() + "'");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[gfx] headless: software backend (screenshot -> " + shot.string() + ")")) << r.out;
    EXPECT_TRUE(r.has("[screenshot] 640x480 frame saved to " + shot.string())) << r.out;
    const std::string ppm = slurp(shot);
    const std::string header = "P6\n640 480\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 640u * 480u * 3u);
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    // Clear colour (0.05, 0.07, 0.10) in 8-bit channels.
    const std::string clear = "\x0d\x12\x1a";
    size_t other = 0;
    for (size_t i = header.size(); i < ppm.size(); i += 3) other += ppm.compare(i, 3, clear) != 0;
    EXPECT_EQ(other, 0u);
}

// A boot program that never publishes the application: the wait for it ends
// after about two seconds with exit code 2, and shutdown leaves the kernel
// its task still runs on in place (the process ends without static teardown).
TEST(RunFixture, BootWaitTimeoutLeavesTheRunningBootTaskItsKernel) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "M2_BOOT_APP= TESSEL_FIXTURE_BOOT=hang", "--headless --frames 4");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.has("[recomp] zolt_shell did not publish an application task within 2000 ms; guest launch failed"))
        << r.err;
    EXPECT_TRUE(r.has("[boot] guest entry failed rc=2; skipping the frame pump")) << r.err;
    EXPECT_TRUE(r.has("[recomp] 1 guest task(s) still running without a main task; skipping guest kernel teardown"))
        << r.out;
    EXPECT_TRUE(r.has("[main] 1 guest task(s) still live at exit — skipping host static teardown")) << r.err;
}

// A control socket whose initial pause the booted guest never reaches (a
// thread of the boot program, running before the game starts, keeps busy
// past the pause timeout without a pause point): the run says so, skips the
// frame loop and ends with the gate's code.
TEST(RunFixture, AnInitialPauseThatFailsEndsTheRunWithTheGateCode) {
    tessel::testbed::TempDir dir;
    const fs::path socket = dir.path() / "ctl" / "s";
    const FixtureRun r = run_fixture(dir.path(), "M2_BOOT_APP= TESSEL_FIXTURE_BOOT=busy",
                                     "--headless --frames 4 --control-socket '" + socket.string() + "'");
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    // The game's task is the one the host took for the application.
    const std::string created = "[fixture-boot] game module 0x";
    const size_t at = r.out.find(created);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const size_t task = r.out.find(" task ", at);
    ASSERT_NE(task, std::string::npos) << r.out;
    const std::string item = r.out.substr(task + 6, r.out.find('\n', task) - task - 6);
    expect_in_order(r.out, {
        "[fixture-boot] busy thread 0x",
        created,
        "[recomp] zolt_shell published application task item=" + item + "\n",
        "[boot] m2_game_entry returned rc=0\n",
    });
    EXPECT_TRUE(r.has("[control] initial guest pause failed")) << r.err;
    EXPECT_TRUE(r.has("[boot] ran 0 host frames")) << r.out;
}

// The scripted preview driver in a real run: started at start-up, ticked by
// the frame loop with the guest's frame mailbox (the poke puts the front end
// in state 1, which the hold script waits for). The press is held for ten
// guest frames; the run is paced, so its guest makes a frame per host frame
// however busy the machine, and reaches the release well within its 40.
TEST(RunFixture, PreviewDriverPlaysItsScript) {
    tessel::testbed::TempDir dir;
    const FixtureRun r =
        run_fixture(dir.path(), "M2_PREVIEW_MODE=hold", "--headless --paced --frames 40 --poke 0x1877d8=1");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    expect_in_order(r.out, {"[poke] wrote ea=0x1877d8 val=0x1 (1)\n",
                            "[preview-drv] mode=hold active (tail: no, buttons=0 sx=128 sy=128)\n"});
    EXPECT_TRUE(r.has("[m2-drv] WAIT_STATE(1) satisfied at seq=")) << r.err;
    EXPECT_TRUE(r.has("[m2-drv] PRESS(1) released at seq=")) << r.err;
}

// Pokes: the last whole word below 0x10000000 is written, anything past it
// is refused and the run goes on.
TEST(RunFixture, PokeBounds) {
    tessel::testbed::TempDir dir;
    const FixtureRun r =
        run_fixture(dir.path(), "", "--headless --frames 2 --poke 0x0ffffffc=5 --poke 0x0ffffffd=6 --poke 0x10000000=7");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[poke] wrote ea=0xffffffc val=0x5 (5)")) << r.out;
    EXPECT_TRUE(r.has("[poke] failed ea=0xffffffd OOB")) << r.err;
    EXPECT_TRUE(r.has("[poke] failed ea=0x10000000 OOB")) << r.err;
}

// A controls profile that cannot be a profile (an endless device) is refused
// unread with its own message; the run goes on with the default bindings.
TEST(RunFixture, EndlessControlsProfileKeepsTheDefaults) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "", "--headless --frames 2 --controls-profile /dev/zero");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[controls] Controls profile too large: /dev/zero (more than 4194304 bytes)")) << r.err;
    EXPECT_TRUE(r.has("[controls] continuing with the default bindings")) << r.err;
    EXPECT_TRUE(r.has("[boot] ran 2 host frames — shutting down")) << r.out;
}

// A replay brings its own inputs: the bindings are not set up, so a profile
// that would be refused is not even read and the run goes on.
TEST(RunFixture, AReplayLeavesTheControlsProfileUnread) {
    tessel::testbed::TempDir dir;
    std::ofstream(dir.path() / "replay.ndjson") << tessel::testbed::press_replay({{1, 1}});
    const FixtureRun r = run_fixture(dir.path(), "",
                                     "--headless --frames 2 --replay-input replay.ndjson --controls-profile missing.txt");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(r.has("[controls]")) << r.err;
    EXPECT_TRUE(r.has("[boot] ran 2 host frames — shutting down")) << r.out;
}

// The main task ends (status -5) during capture pacing: the capture wait
// sets exit code 4, the loop goes on to its limit, and shutdown joins the
// failed task and takes the kernel down (nothing is left live).
TEST(RunFixture, MainTaskFailingDuringCapturePacing) {
    tessel::testbed::TempDir dir;
    const fs::path shot = dir.path() / "shot.ppm";
    const FixtureRun r =
        run_fixture(dir.path(), "TESSEL_FIXTURE_MODE=fail", "--headless --frames 8 --screenshot '" + shot.string() + "'");
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_TRUE(r.has("[boot] ran 8 host frames — shutting down")) << r.out;
    EXPECT_TRUE(r.has("[guest] task state=3 (FAILED) status=-5")) << r.out;
    EXPECT_TRUE(r.has("joined terminal state=3 rc=-5")) << r.out;
    EXPECT_FALSE(r.has("still live at exit")) << r.err;
    EXPECT_TRUE(fs::exists(shot)) << "the screenshot is still taken";
}

// Unknown trace filter kinds are reported and skipped; with nothing else
// asked of the trace, the run goes on without one.
TEST(RunFixture, UnknownTraceFilterKindsAreSkipped) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "", "--headless --frames 2 --trace-filter ' bogus ,,Input'");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[trace] unknown filter kind bogus\n")) << r.err;
    EXPECT_TRUE(r.has("[trace] unknown filter kind Input\n")) << r.err;
    EXPECT_FALSE(r.has("evidence initialization failed")) << r.err;
    EXPECT_TRUE(r.has("[boot] ran 2 host frames — shutting down")) << r.out;
}

// The program exports the two GPU-preference words for hybrid-graphics drivers.
TEST(RunFixture, ProgramExportsTheGpuPreferenceWords) {
    FILE* p = popen(("nm -D --defined-only '" + std::string(TESSEL_FIXTURE_BINARY) + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string syms;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) syms.append(buf, n);
    pclose(p);
    EXPECT_NE(syms.find(" AmdPowerXpressRequestHighPerformance\n"), std::string::npos);
    EXPECT_NE(syms.find(" NvOptimusEnablement\n"), std::string::npos);
}

// Audio output in the real program: a windowed run with SDL's dummy audio
// driver opens the mixer, primes the DSPP ring and runs the DSPP worker; a
// headless run leaves the mixer off.
TEST(RunFixture, AudioMixerAndWorkerInWindowedAndHeadlessRuns) {
    tessel::testbed::TempDir dir;
    const FixtureRun w =
        run_fixture(dir.path(), "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null", "--frames 6");
    EXPECT_EQ(w.code, 0) << w.out << w.err;
    expect_in_order(w.out, {"[audio] mixer open: S16 stereo @ 44100 Hz\n",
                            "[audio] DSPP startup playback reserve=3072 frames\n",
                            "[audio] DSPP audio-clock worker active (128-frame bound)\n",
                            "[boot] ran 6 host frames — shutting down\n"});
    const FixtureRun h = run_fixture(dir.path(), "M2_AUDIO_MUTE=1", "--headless --frames 2");
    EXPECT_EQ(h.code, 0) << h.out << h.err;
    EXPECT_TRUE(h.has("[audio] headless: mixer disabled\n")) << h.out;
    EXPECT_TRUE(h.has("[audio] output muted (M2_AUDIO_MUTE); device timing path unchanged\n")) << h.out;
    EXPECT_FALSE(h.has("DSPP audio-clock worker")) << h.out;
    expect_in_order(h.out, {"[audio] headless: mixer disabled\n", "[mpeg] decoder ready (", "[main] mpegaudiodecoder shim armed\n"});
}

// A plain windowed run hands the frame loop interactive pacing, whose frames
// pump the command lists as the guest completes them; a headless run and a
// windowed one paced as a capture pump them in bulk.
TEST(RunFixture, OnlyAPlainWindowedRunPumpsItsFramesInteractively) {
    tessel::testbed::TempDir dir;
    const std::string windowed =
        "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null M2_CLT_TRANSACTION_TRACE=1";
    const struct {
        std::string env, args;
        bool interactive;
    } cases[] = {
        {windowed, "--frames 2", true},
        {windowed, "--paced --frames 2", false},
        {"M2_CLT_TRANSACTION_TRACE=1", "--headless --frames 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const FixtureRun r = run_fixture(dir.path(), c.env, c.args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(r.has("[xact-frame] host=1 ")) << r.err;
        EXPECT_EQ(r.has(" mode=interactive "), c.interactive) << r.err;
        EXPECT_EQ(r.has(" mode=bulk "), !c.interactive) << r.err;
    }
}

// Fullscreen in a window: both switches ask for the borderless kind; the
// exclusive kind falls back to it where the display has no mode for it.
TEST(RunFixture, FullscreenSwitchesChooseTheKind) {
    tessel::testbed::TempDir dir;
    // The offscreen display has no mode for an exclusive fullscreen.
    const struct {
        const char* args;
        bool exclusive_tried;
    } cases[] = {
        {"--fullscreen --frames 1", true},
        {"--borderless-fullscreen --frames 1", false},
        {"--fullscreen --borderless-fullscreen --frames 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const FixtureRun r =
            run_fixture(dir.path(), "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null", c.args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.has("[video] exclusive fullscreen unavailable ("), c.exclusive_tried) << r.err;
        // The window then covers the offscreen display's 1024 x 768 pixels.
        EXPECT_TRUE(r.has("[video] borderless fullscreen 1024x768 px\n")) << r.out;
    }
}

// The audio switches of a run: the mixer can be switched off (windowed
// too, which then runs no DSPP worker), forced on in a headless run, or
// replaced by the diagnostic clock, which a switched-off mixer does not stop;
// a windowed capture reports where its audio ended when the worker stops.
TEST(RunFixture, AudioSwitchesChooseTheOutput) {
    struct Case {
        const char* env;
        const char* args;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
        const char* err_line;
    } cases[] = {
        {"M2_DISABLE_MIXER=1", "--headless",
         {"[audio] headless: mixer disabled\n", "[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n"},
         {"mixer open", "diagnostic clock"}, nullptr},
        {"M2_FORCE_MIXER=1 SDL_AUDIO_DRIVER=dummy", "--headless",
         {"[audio] mixer open: S16 stereo @ 44100 Hz\n"},
         {"headless: mixer disabled", "DSPP startup playback", "disable active"}, nullptr},
        {"M2_FORCE_MIXER=1 M2_DISABLE_MIXER=1 SDL_AUDIO_DRIVER=dummy", "--headless",
         {"[audio] headless: mixer disabled\n"}, {"mixer open"}, nullptr},
        {"M2_AUDIO_DIAGNOSTIC_CLOCK=1 M2_DISABLE_MIXER=1", "--headless",
         {"[audio] diagnostic clock: explicit S16 stereo / 44100 Hz service\n",
          "[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n"},
         {"headless: mixer disabled", "mixer open"}, nullptr},
        {"SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null M2_AUDIO_DIAGNOSTIC_CLOCK=1", "",
         {"[audio] mixer open: S16 stereo @ 44100 Hz\n", "[audio] DSPP audio-clock worker active (128-frame bound)\n"},
         {"diagnostic clock"}, nullptr},
        {"SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null M2_DISABLE_MIXER=1", "",
         {"[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n"},
         {"DSPP startup playback", "DSPP audio-clock worker", "mixer open"}, nullptr},
        {"SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null M2_AUDIO_CAPTURE=a.raw", "",
         {"[audio] DSPP audio-clock worker active (128-frame bound)\n"}, {}, "[audio-capture] active_end="},
    };
    tessel::testbed::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const FixtureRun r = run_fixture(dir.path(), c.env, std::string(c.args) + " --frames 3");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        for (const char* line : c.lines) EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
        for (const char* text : c.absent) EXPECT_FALSE(r.has(text)) << text << "\n" << r.out;
        if (c.err_line) EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
        else EXPECT_EQ(r.err.find("[audio-capture] active_end="), std::string::npos) << r.err;
    }
}

// A run that goes on from a saved state first shows the screen the saved
// run ended on, then draws the frames after it, one a host frame: it gives
// no VBL of its own before its first frame, the saved run had given it.
TEST(RunFixture, ARunFromASavedStateShowsTheSavedScreenFirst) {
    tessel::testbed::TempDir dir;
    const FixtureRun b = run_fixture(dir.path(), "TESSEL_FIXTURE_MODE=draw TESSEL_FIXTURE_LAST_FRAME=4",
                                     "--headless --frames 8 --capture b --savestate-save b.state");
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    const FixtureRun c = run_fixture(dir.path(), "TESSEL_FIXTURE_MODE=draw TESSEL_FIXTURE_LAST_FRAME=12",
                                     "--headless --frames 3 --capture c --savestate-load b.state");
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    std::vector<uint32_t> shown;
    for (const auto& f : tessel::testbed::read_fixture_frames(dir.path() / "c")) shown.push_back(f.guest_frame);
    EXPECT_EQ(shown, (std::vector<uint32_t>{4, 5, 6}));
}

// A state to load that is refused ends a booted run before any frame with
// exit code 4, and the state to save, the same file, is left as it was.
TEST(RunFixture, AStateThatDoesNotLoadIsNeitherRunNorOverwritten) {
    tessel::testbed::TempDir dir;
    const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'a', 't', 'e'};
    dir.write_file("bad.state", junk);
    const FixtureRun r =
        run_fixture(dir.path(), "", "--headless --frames 3 --savestate-load bad.state --savestate-save bad.state");
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_TRUE(r.has("[savestate] load FAILED bad.state: ")) << r.err;
    EXPECT_TRUE(r.has("[savestate] no state saved to bad.state: the state to load was refused; the file is left as it "
                      "was\n"))
        << r.err;
    EXPECT_FALSE(r.has("[savestate] saved")) << r.out;
    // A run that loads a state prepares the restore instead of booting.
    EXPECT_TRUE(r.has("[boot] checkpoint load requested: preparing restore without guest boot task\n")) << r.out;
    EXPECT_FALSE(r.has("[boot] calling m2_game_entry()")) << r.out;
    EXPECT_TRUE(r.has("[recomp] checkpoint restore boundary prepared")) << r.out;
    EXPECT_FALSE(r.has("[boot] checkpoint restore preparation failed")) << r.err;
    EXPECT_EQ(tessel::testbed::slurp(dir.path() / "bad.state"), std::string(junk.begin(), junk.end()));
}

// M2_SCREENSHOT_KEY arms the F12 key in a windowed run, saving to
// M2_SCREENSHOT_ROOT; "0", or a headless run, leaves it off.
TEST(RunFixture, ScreenshotKeySwitch) {
    tessel::testbed::TempDir dir;
    const std::string root = (dir.path() / "shots").string();
    const std::string windowed = "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_GL_BACKEND=null ";
    struct Case {
        std::string env;
        const char* args;
        bool armed;
    } cases[] = {
        {windowed + "M2_SCREENSHOT_KEY=1", "--frames 2", true},
        {windowed + "M2_SCREENSHOT_KEY=0", "--frames 2", false},
        {"M2_SCREENSHOT_KEY=1", "--headless --frames 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const FixtureRun r = run_fixture(dir.path(), c.env + " M2_SCREENSHOT_ROOT='" + root + "'", c.args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.has("[hotkey-shot] F12 saves PNG screenshots to " + root + "\n"), c.armed) << r.out;
        EXPECT_EQ(r.has("[hotkey-shot]"), c.armed) << r.out;
    }
    // Without a root the shots go to the screenshots folder beside the
    // default memory card's.
    const FixtureRun r = run_fixture(dir.path(), windowed + "M2_SCREENSHOT_KEY=1 M2_SCREENSHOT_ROOT=", "--frames 2");
    const std::vector<std::string> armed = log_lines(r, "[hotkey-shot] F12 saves PNG screenshots to ");
    ASSERT_EQ(armed.size(), 1u) << r.out;
    const std::string folder = armed[0].substr(std::string("[hotkey-shot] F12 saves PNG screenshots to ").size());
    EXPECT_EQ(folder, tessel::platform::path_to_utf8(tessel::platform::default_screenshot_dir_for(
                          fs::path(tessel::testbed::fixture_binary()))))
        << r.out;
}

TEST(RunFixture, MusicDirIsIndexedAtStartUp) {
    tessel::testbed::TempDir dir;
    dir.write_file("music/audio/a.ogg", {});
    dir.write_file("music/sfx/b.ogg", {});
    const std::string music = (dir.path() / "music").string();
    const FixtureRun r = run_fixture(dir.path(), "", "--headless --frames 1 --music-dir '" + music + "'");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[audio-ogg] library: 2 ogg files indexed under " + music + "\n")) << r.out;
}

// The hang guard counts from the last change of a run's progress mark: a run
// that keeps moving, however slowly, never stalls; one that stops stalls a
// window after its last move (a move at the window's last millisecond still
// counts).
TEST(RunFixture, StallGuardCountsFromTheLastMove) {
    constexpr uint64_t kT0 = 5'000, kWindow = 1'000;
    struct Case {
        const char* name;
        uint64_t every;     // the mark changes every this many ms after kT0 ...
        uint64_t until;     // ... up to this many ms after kT0
        uint64_t stalls;    // the first whole ms after kT0 at which it has stalled
    };
    const Case cases[] = {
        {"never moves", 0, 0, kWindow},
        {"moves slowly for long, then stops", 700, 70'000, 70'000 + kWindow},
        {"moves at the window's last millisecond", kWindow - 1, 3 * (kWindow - 1), 4 * (kWindow - 1) + 1},
        {"moves slower than the window", kWindow + 1, 5 * kWindow, kWindow},
    };
    for (const Case& c : cases) {
        tessel::testbed::StallGuard guard(kT0, kWindow);
        uint64_t mark = 0, at = 0;
        for (uint64_t t = 0; t <= 100'000 && at == 0; ++t) {
            if (c.every && t > 0 && t % c.every == 0 && t <= c.until) ++mark;
            if (guard.stalled(kT0 + t, std::to_string(mark))) at = t;
        }
        EXPECT_EQ(at, c.stalls) << c.name;
    }
}

// The guard around a real run: a program that goes on reporting new frames
// runs past the window to its end; one that stops reporting them (and
// writes nothing) is killed a window after its last frame, with code 124
// and a line that says so.
TEST(RunFixture, RunIsEndedOnlyWhenItsFramesStop) {
    tessel::testbed::TempDir dir;
    const auto script = [&](const char* name, const std::string& body) {
        const fs::path p = dir.path() / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    const std::string slow = script("slow.sh",
                                    "for i in 1 2 3 4 5 6 7 8 9 10; do printf '%020d' $i >\"$TESSEL_FIXTURE_PROGRESS\";"
                                    " sleep 0.5; done; echo finished\n");
    const std::string stuck =
        script("stuck.sh", "printf '%020d' 7 >\"$TESSEL_FIXTURE_PROGRESS\"; echo started; sleep 30; echo never\n");
    fs::create_directories(dir.path() / "a");
    const FixtureRun a = tessel::testbed::run_fixture_binary(slow.c_str(), dir.path() / "a", "", "", 4);
    EXPECT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_EQ(a.out, "finished\n") << a.err;
    fs::create_directories(dir.path() / "b");
    // The window also covers the shell's start, which a loaded machine can
    // hold up for a second or more: three seconds, not one.
    const FixtureRun b = tessel::testbed::run_fixture_binary(stuck.c_str(), dir.path() / "b", "", "", 3);
    EXPECT_EQ(b.code, 124) << b.out << b.err;
    EXPECT_EQ(b.out, "started\n");
    EXPECT_TRUE(b.has("[fixture-run] no new guest frame and no output for 3 s (guest frames begun: "
                      "00000000000000000007); the run was killed\n"))
        << b.err;
}

// A run asked for its frame timing ends with the summary of its frames,
// after the last frame.
TEST(RunFixture, FrameTimingEndsWithTheSummaryOfTheRunsFrames) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_fixture(dir.path(), "M2_FRAME_TIMING=0", "--headless --frames 3");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const size_t last = r.err.find("[frame-timing] host=2 ");
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[frame-timing-summary] samples=3 ", last), std::string::npos) << r.err;
}

// The performance report of a drawing run carries the run's own figures: its
// frames, the run switches, and the drawing bridge's counts and peaks; the
// bridge's end-of-run line says the same, and M2_OOB_COUNT adds the trap census.
TEST(RunFixture, PerfReportAndEndLinesCarryTheRunAndBridgeFigures) {
    tessel::testbed::TempDir dir;
    const FixtureRun r =
        run_fixture(dir.path(), "TESSEL_FIXTURE_MODE=draw SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy M2_OOB_COUNT=1",
                    "--headless --capture cap --frames 30 --fast-forward --perf-file p.json");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[guest] oob_traps=0 (uncapped census)\n")) << r.out;
    EXPECT_TRUE(r.has("[gfx] guest CLT submitted=60 dropped=0 queue_full=0 malformed=0 unsupported=0 draws=3240 "
                      "flow_jumps=0 flow_pauses=60 flow_external=0 flow_refusals=0 flow_loops=0 span_evictions=0 "
                      "fb_span_missing=0 peak_queue="))
        << r.out;
    EXPECT_TRUE(r.has(" te_ack_refusals=0 target_releases=0 target_refusals=0 target_pool=0 backend=soft_capture\n"))
        << r.out;
    const std::string doc = slurp(dir.path() / "p.json");
    EXPECT_NE(doc.find("    \"backend\": \"soft_capture\",\n    \"host_frames\": 30,\n    \"guest_frames\": 30,\n"
                       "    \"headless\": true,\n    \"paced\": true,\n    \"fast_forward\": true\n"),
              std::string::npos)
        << doc;
    // Two lists a frame, 108 draws in each frame; nothing refused or dropped.
    EXPECT_NE(doc.find("  \"clt\": {\n    \"submitted\": 60,\n    \"dropped\": 0,\n    \"queue_full_drops\": 0,\n"
                       "    \"malformed\": 0,\n    \"unsupported\": 0,\n    \"draws\": 3240,\n    \"peak_queue\": "),
              std::string::npos)
        << doc;
    for (const char* peak : {"peak_queue", "peak_bytes", "peak_pump"}) {
        const size_t at = doc.find(std::string("\"") + peak + "\": ");
        ASSERT_NE(at, std::string::npos) << peak;
        EXPECT_NE(doc[at + std::string(peak).size() + 4], '0') << peak << "\n" << doc;
    }
}
