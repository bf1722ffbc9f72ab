// The whole game's replay through both OpenGL renderers, each in a windowed
// run under SDL's offscreen driver that captures (paced by frame permits,
// guest timers on the VBLs, as the headless capture is), against the shared
// run's software capture: frame for frame, within the tolerance the
// renderer comparison holds the OpenGL renderers to. Skipped where no
// OpenGL context can be made (the run then falls back to the null backend).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/image_compare.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;

// The frames compared: from the first one the OpenGL renderer has
// presented (it has none to read back before) to the run's last.
constexpr uint32_t kFirstFrame = 2;

void check_renderer(const char* name, const char* ready, const std::string& env) {
    const tessel::testbed::SharedRun soft = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(soft.run.code, 0) << soft.run.err;
    tessel::testbed::TempDir dir;
    const FixtureRun r =
        tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(),
                                            tessel::testbed::whole_game_replay_env() + " " + env,
                                            tessel::testbed::whole_game_replay_args() + " --capture cap");
    if (r.has("falling back to cel blitter") && !r.has(ready)) GTEST_SKIP() << "no OpenGL 3.3 context: " << name;
    if (!r.has(ready)) GTEST_SKIP() << "no OpenGL context: " << name;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[gfx] frame clock: guest timers follow the VBLs")) << r.out;
    EXPECT_EQ(r.final_seq(), soft.run.final_seq()) << "the same guest frames";

    tessel::testbed::PixelDifference all;
    double worst = 0;
    uint32_t worst_frame = 0;
    for (uint32_t n = kFirstFrame; n < tessel::testbed::kWholeGameFrames; ++n) {
        const FixtureFrame gl = tessel::testbed::read_capture_frame(dir.path() / "cap", n);
        const FixtureFrame reference = tessel::testbed::read_capture_frame(soft.dir / "cap", n);
        ASSERT_FALSE(gl.pixels.empty() || reference.pixels.empty()) << name << " frame " << n;
        tessel::testbed::PixelDifference d;
        tessel::testbed::compare_rgb_5bit(gl.pixels, reference.pixels, d);
        tessel::testbed::compare_rgb_5bit(gl.pixels, reference.pixels, all);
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
