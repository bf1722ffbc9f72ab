#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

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
                      "M2_MICROCARD_ROOT='" + (dir / "card").string() + "' " + env + " timeout 60 '" +
                      TESSEL_BINARY_DIR "/tessel' " + args + " 2>&1";
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

// A control socket that cannot open ends the run before the guest boots.
TEST(RunHost, ControlSocketRefused) {
    const std::string path = "/tmp/" + std::string(120, 'c');
    RunResult r = run_tessel("", "--headless --control-socket " + path);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(r.has("[gfx] headless: software backend (screenshot -> )")) << r.out;
    EXPECT_TRUE(r.has("[control] control socket path is empty or too long for a socket address: " + path)) << r.out;
    EXPECT_FALSE(r.has("[boot] calling m2_game_entry()")) << r.out;
}

// Windowed runs under SDL's offscreen driver: the null choice opens a window
// without an OpenGL context; "cel" goes straight to the older OpenGL renderer.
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
}
