// The whole game's replay through both OpenGL renderers, each in a windowed
// run under SDL's offscreen driver that captures (paced by frame permits,
// guest timers on the VBLs, as the headless capture is), against the shared
// run's software capture: frame for frame, within the tolerance the
// renderer comparison holds the OpenGL renderers to. Each replays the
// shared run's recording for its first kFrames host frames only: the front
// end, the race's start, its pause menu and the pad's taking over, every
// one of them captured whole by the shared run. That covers every kind of
// picture the run draws (the race's laps after it draw the same things
// again, and the screens after the race are the front end's drawing) at a
// fraction of the whole run's time on a software OpenGL. Skipped where no
// OpenGL context can be made (the run then falls back to the null backend).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/image_compare.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureRun;

// The frames compared: from the first one the OpenGL renderer has
// presented (it has none to read back before) to the run's last.
constexpr uint32_t kFirstFrame = 2;
constexpr uint32_t kFrames = 480;

void check_renderer(const char* name, const char* ready, const std::string& env) {
    const tessel::testbed::SharedRun soft = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(soft.run.code, 0) << soft.run.err;
    tessel::testbed::TempDir dir;
    ASSERT_TRUE(tessel::testbed::copy_whole_game_recording(soft, dir.path()));
    const FixtureRun r =
        tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(),
                                            tessel::testbed::whole_game_replay_env() + " " + env,
                                            tessel::testbed::whole_game_recorded_args(kFrames) + " --capture cap");
    if (r.has("falling back to cel blitter") && !r.has(ready)) GTEST_SKIP() << "no OpenGL 3.3 context: " << name;
    if (!r.has(ready)) GTEST_SKIP() << "no OpenGL context: " << name;
    ASSERT_EQ(r.code, 0) << name << " exit code " << r.code << "\n" << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0)
                         << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    EXPECT_TRUE(r.has("[gfx] frame clock: guest timers follow the VBLs")) << r.out;
    EXPECT_TRUE(r.has("primary 2 -> 3, secondary=17")) << "the race";
    EXPECT_TRUE(r.has("secondary 18 -> 17")) << "resumed from the pause";

    tessel::testbed::PixelDifference all;
    double worst = 0;
    uint32_t worst_frame = 0;
    std::string gl, reference;
    EXPECT_TRUE(tessel::testbed::read_capture_frame(dir.path() / "cap", kFrames).pixels.empty()) << "no frame more";
    for (uint32_t n = kFirstFrame; n < kFrames; ++n) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "cap", n, gl)) << name << " frame " << n;
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(soft.dir / "cap", n, reference)) << "frame " << n;
        tessel::testbed::PixelDifference d;
        tessel::testbed::compare_rgb_5bit(gl, reference, d);
        all.add(d);
        if (d.beyond_share() > worst) {
            worst = d.beyond_share();
            worst_frame = n;
        }
        // No frame is drawn wrong as a whole (a missing or misplaced layer).
        EXPECT_LT(d.beyond_share(), 2.0) << name << " frame " << n;
    }
    std::printf("[gl-vs-soft] whole game, %s: %.3f%% of pixels differ, %.3f%% beyond rounding (worst frame %u: "
                "%.3f%%); largest difference r=%d g=%d b=%d\n",
                name, all.share(), all.beyond_share(), worst_frame, worst, all.max_channel[0], all.max_channel[1],
                all.max_channel[2]);
    EXPECT_TRUE(tessel::testbed::within_renderer_tolerance(all)) << name;
}

}  // namespace

TEST(WholeGameGl, FullRendererMatchesTheSoftwareCapture) {
    check_renderer("cleangl", "[gfx] cleangl backend ready", "");
}

TEST(WholeGameGl, OlderRendererMatchesTheSoftwareCapture) {
    check_renderer("opengl", "[gfx] opengl backend ready", "M2_GL_BACKEND=cel");
}

// --capture-frames chooses the frames a capture writes, in the headless
// software capture and in the OpenGL read-back alike: a short run of the
// fixture's draw mode (each frame marked with its guest frame number)
// with every third frame of 3 to 12 and frames 30 on of 40 writes exactly
// those files, and a frame of one name shows the same guest frame in both.
TEST(CaptureFrames, SoftwareCaptureAndOpenGlReadBackWriteTheChosenFrames) {
    tessel::testbed::TempDir dir;
    const std::vector<uint32_t> chosen = {3, 6, 9, 12, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    std::vector<tessel::testbed::FixtureFrame> frames[2];
    for (int gl = 0; gl < 2; ++gl) {
        const fs::path d = dir.path() / std::to_string(gl);
        fs::create_directories(d);
        const FixtureRun r = tessel::testbed::run_fixture_binary(
            TESSEL_FIXTURE_BINARY, d, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=draw",
            std::string(gl ? "" : "--headless ") + "--frames 40 --capture cap --capture-frames 3-12/3,30-");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        if (gl && !r.has("[gfx] cleangl backend ready")) GTEST_SKIP() << "no OpenGL context";
        std::vector<uint32_t> written;
        for (uint32_t n = 0; n < 50; ++n)
            if (!tessel::testbed::read_capture_frame(d / "cap", n).pixels.empty()) written.push_back(n);
        EXPECT_EQ(written, chosen) << (gl ? "OpenGL read-back" : "software capture");
        frames[gl] = tessel::testbed::read_fixture_frames(d / "cap");
    }
    ASSERT_EQ(frames[0].size(), chosen.size());
    ASSERT_EQ(frames[1].size(), chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
        EXPECT_EQ(frames[1][i].name, frames[0][i].name);
        EXPECT_EQ(frames[1][i].guest_frame, frames[0][i].guest_frame) << frames[0][i].name;
    }
}
