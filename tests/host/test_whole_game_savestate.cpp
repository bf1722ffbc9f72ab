// Save states of the whole game's race taken the way a user takes them and
// loaded in either renderer. States are saved in the first lap (the pad
// driving) by a software capture run, by a windowed OpenGL run without a
// capture (SDL's offscreen driver, paced by frames with --paced) and by a
// headless run that draws nothing (which loads the capture's state, goes on
// and saves again); each is loaded by a short software capture and a short
// windowed OpenGL capture of the same recording. The uninterrupted run is
// the shared replay run, whose frames around the save are all captured. The
// screen a state carries is the renderer's pictures of the game's frame
// buffers: the band under the race's 3D view (info bar, the player's car and
// its shadow) is drawn once and left, so a load without them stays dark
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/guest_testbed.h"
#include "support/image_compare.h"
#include "support/state_diff.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;
using tessel::testbed::SharedRun;
namespace gd = tessel::testbed::game_data;

// The host frame the capture run saves at (the race's first lap), the host
// frames the null run goes on from there before it saves, and the frames of
// each loaded run.
constexpr uint32_t kSaveAt = 500, kNullFrames = 10, kFramesAfter = 8;
// The first capture row of the band under the 3D view (the display's
// 576 x 432 frame sits 24 rows down): the player's car's roof; the band goes
// on to the frame's bottom. A capture has 480 rows.
constexpr size_t kBandFirstRow = 24 + 300, kRows = 480;

FixtureRun replay(const SharedRun& shared, const fs::path& dir, uint32_t frames, const std::string& args) {
    EXPECT_TRUE(tessel::testbed::copy_whole_game_recording(shared, dir)) << dir;
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir, tessel::testbed::whole_game_replay_env(),
                                               tessel::testbed::whole_game_recorded_args(frames) + " " + args);
}

// The rows [first, end) of a capture frame's RGB.
std::string rows(const std::string& pixels, size_t first, size_t end) {
    return pixels.substr(first * 640 * 3, (end - first) * 640 * 3);
}

// Whether a frame shows the race's info bar (its three sprites).
bool shows_info_bar(const std::string& pixels) {
    FixtureFrame f;
    f.pixels = pixels;
    for (const gd::MenuSprite& s : gd::kInfoBarSprites)
        if (!(tessel::testbed::at5(f, s.x, s.y) == tessel::testbed::rgb5(s.colour))) return false;
    return true;
}

// A loaded run's frames against the uninterrupted run's: frame k of the
// loaded run is the reference's frame from + k. Frame 0 (the load's own
// frame) shows the restored screen: the info bar, never the renderer's clear
// colour in the band. In the later frames rows [0, exact_end) match every
// pixel and the rows below are within the renderer tolerance: the software
// renderer matches everywhere, OpenGL nowhere exactly, and the software
// renderer that loads OpenGL's pictures shows OpenGL's band until the game
// draws it again.
void expect_goes_on(const fs::path& cap, const fs::path& reference, uint32_t from, size_t exact_end,
                    const std::string& what) {
    SCOPED_TRACE(what);
    std::string mine, theirs;
    ASSERT_TRUE(tessel::testbed::read_capture_pixels(cap, 0, mine)) << "frame 0";
    EXPECT_TRUE(shows_info_bar(mine)) << "frame 0 shows the restored screen";
    tessel::testbed::PixelDifference all;
    for (uint32_t k = 1; k < kFramesAfter; ++k) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(cap, k, mine)) << "frame " << k;
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(reference, from + k, theirs)) << "reference " << from + k;
        const std::string a = rows(mine, 0, exact_end), b = rows(theirs, 0, exact_end);
        const tessel::testbed::ExactMismatch m = tessel::testbed::exact_mismatch(a, b);
        EXPECT_EQ(m.wrong, 0u) << "frame " << k << ", first at row " << m.first / 640 << " column " << m.first % 640;
        if (exact_end == kRows) continue;
        tessel::testbed::PixelDifference d;
        tessel::testbed::compare_rgb_5bit(rows(mine, exact_end, kRows), rows(theirs, exact_end, kRows), d);
        all.add(d);
        EXPECT_LT(d.beyond_share(), 2.0) << "frame " << k;
    }
    if (exact_end < kRows) {
        EXPECT_TRUE(tessel::testbed::within_renderer_tolerance(all));
    }
}

// A state loaded by a software capture and a windowed OpenGL capture, each
// kFramesAfter host frames; the software capture saves a state at its end
// (dir/soft/end.state). The OpenGL run is null (and its checks left out)
// where no OpenGL context can be made.
struct Loaded {
    FixtureRun soft, gl;
    bool has_gl = false;
};
Loaded load_both(const SharedRun& shared, const fs::path& dir, const fs::path& state) {
    Loaded l;
    const std::string args = "--capture cap --savestate-load '" + state.string() + "'";
    l.soft = replay(shared, dir / "soft", kFramesAfter,
                    "--headless " + args + " --savestate-save '" + (dir / "soft" / "end.state").string() + "'");
    l.gl = replay(shared, dir / "gl", kFramesAfter, args);
    l.has_gl = l.gl.has("[gfx] cleangl backend ready");
    EXPECT_EQ(l.soft.code, 0) << l.soft.out << l.soft.err;
    EXPECT_TRUE(l.soft.has("[savestate] 3 render-target pictures restored")) << l.soft.out;
    if (l.has_gl) {
        EXPECT_EQ(l.gl.code, 0) << l.gl.out << l.gl.err;
        EXPECT_TRUE(l.gl.has("[savestate] 3 render-target pictures restored")) << l.gl.out;
        EXPECT_FALSE(l.gl.has("could not be restored")) << l.gl.err;
    }
    return l;
}

// After a loaded run went on otherwise than the uninterrupted run: where
// the state at its end (load_both's end.state in dir/soft) differs from the
// uninterrupted run's state at the same host frame, from + kFramesAfter.
// The audio clock's words and the DSP frame counter differ in any case: a
// load starts the audio clock anew, and the saved run's last audio tick
// comes in the loaded run.
void explain_divergence(const SharedRun& shared, const fs::path& dir, uint32_t from) {
    const fs::path reference = dir / "reference.state";
    const FixtureRun r = replay(shared, dir / "reference", from + kFramesAfter,
                                "--headless --capture cap --capture-frames 0 --savestate-save '" +
                                    reference.string() + "'");
    ADD_FAILURE() << "where the loaded run's state differs from the uninterrupted run's at host frame "
                  << from + kFramesAfter << " (exit " << r.code << "):\n"
                  << tessel::testbed::state_difference(reference, dir / "soft" / "end.state");
}

}  // namespace

// Saved by the software capture and by the run that draws nothing after
// it: both go on exactly in the software renderer and within the tolerance
// in OpenGL, from the frame after the load; the run that draws nothing
// keeps the pictures it loaded and saves them again byte for byte.
TEST(WholeGameSaveState, CaptureAndUndrawnRunsSaveTheScreenEitherRendererGoesOn) {
    const SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(shared.run.code, 0) << shared.run.err;
    for (uint32_t k = 0; k < kNullFrames + kFramesAfter; ++k)
        ASSERT_TRUE(tessel::testbed::whole_game_captured(kSaveAt + k)) << "the shared run's frame " << kSaveAt + k;
    tessel::testbed::TempDir dir;
    const fs::path capture_state = dir.path() / "capture.state", bare_state = dir.path() / "bare.state";
    const FixtureRun capture = replay(shared, dir.path() / "capture", kSaveAt,
                                      "--headless --capture cap --capture-frames 0 --savestate-save '" +
                                          capture_state.string() + "'");
    ASSERT_EQ(capture.code, 0) << capture.out << capture.err;
    ASSERT_TRUE(capture.has("[savestate] 3 render-target pictures taken (640x480)")) << capture.out;
    EXPECT_TRUE(capture.has("primary 2 -> 3")) << "the save is in the race";
    const FixtureRun bare = replay(shared, dir.path() / "bare", kNullFrames,
                                   "--headless --paced --savestate-load '" + capture_state.string() +
                                       "' --savestate-save '" + bare_state.string() + "'");
    ASSERT_EQ(bare.code, 0) << bare.out << bare.err;
    EXPECT_TRUE(bare.has("[gfx] headless: null backend")) << bare.out;
    EXPECT_TRUE(bare.has("[savestate] 3 render-target pictures kept for a later save")) << bare.out;
    EXPECT_TRUE(bare.has("[savestate] 3 render-target pictures carried on from the loaded state")) << bare.out;
    const std::string loaded_pictures = tessel::testbed::state_pictures_section(capture_state),
                      kept = tessel::testbed::state_pictures_section(bare_state);
    ASSERT_GT(loaded_pictures.size(), 12u + 3 * (12 + 640 * 480 * 4 - 1));
    ASSERT_EQ(kept.size(), loaded_pictures.size());
    EXPECT_EQ(kept.substr(0, 8), loaded_pictures.substr(0, 8)) << "magic and count";
    EXPECT_TRUE(kept.substr(12) == loaded_pictures.substr(12)) << "the pictures, byte for byte";

    const fs::path reference = shared.dir / "cap";
    const struct {
        const char* what;
        fs::path state;
        uint32_t from;
    } saves[] = {{"saved by the software capture", capture_state, kSaveAt},
                 {"saved by the run that draws nothing", bare_state, kSaveAt + kNullFrames}};
    bool gl = true;
    for (const auto& s : saves) {
        const fs::path d = dir.path() / ("load-" + s.state.stem().string());
        const Loaded l = load_both(shared, d, s.state);
        expect_goes_on(d / "soft" / "cap", reference, s.from, kRows, std::string(s.what) + ", software");
        if (HasFailure()) explain_divergence(shared, d, s.from);
        gl = gl && l.has_gl;
        if (l.has_gl)
            expect_goes_on(d / "gl" / "cap", reference, s.from, 0, std::string(s.what) + ", OpenGL");
    }
    // The capture's own load shows, from its first frame, what the
    // uninterrupted run showed at the frame the state was saved on.
    std::string first, theirs;
    ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "load-capture" / "soft" / "cap", 0, first));
    ASSERT_TRUE(tessel::testbed::read_capture_pixels(reference, kSaveAt, theirs));
    EXPECT_TRUE(first == theirs) << "the first frame after the load";
    if (!gl) GTEST_SKIP() << "no OpenGL context: the OpenGL loads were not checked";
}

// Saved by a windowed OpenGL run without a capture, paced by frames
// (--paced --frames N --savestate-save PATH): the state is written with the
// pictures read back from the OpenGL targets, at the guest frame the
// uninterrupted capture run is at after N host frames on any machine (the
// game's timers follow the VBLs, not the clock), so both loads go on as that
// run did from the frame after the load: every pixel of the 3D view in the
// software renderer (the band under it is OpenGL's picture, within the
// tolerance), within the tolerance in OpenGL.
TEST(WholeGameSaveState, WindowedRunSavesTheScreenEitherRendererGoesOn) {
    const SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(shared.run.code, 0) << shared.run.err;
    for (uint32_t k = 0; k < kFramesAfter; ++k)
        ASSERT_TRUE(tessel::testbed::whole_game_captured(kSaveAt + k)) << "the shared run's frame " << kSaveAt + k;
    tessel::testbed::TempDir dir;
    const fs::path state = dir.path() / "windowed.state";
    const FixtureRun windowed =
        replay(shared, dir.path() / "windowed", kSaveAt, "--paced --savestate-save '" + state.string() + "'");
    if (!windowed.has("[gfx] cleangl backend ready")) GTEST_SKIP() << "no OpenGL context";
    ASSERT_EQ(windowed.code, 0) << windowed.out << windowed.err;
    EXPECT_TRUE(windowed.has("[gfx] capture pacing")) << windowed.out;
    EXPECT_TRUE(windowed.has("[gfx] frame clock: guest timers follow the VBLs")) << windowed.out;
    ASSERT_TRUE(windowed.has("[savestate] 3 render-target pictures taken (640x480)")) << windowed.out;
    ASSERT_TRUE(windowed.has("primary 2 -> 3")) << "the save is in the race";

    const Loaded l = load_both(shared, dir.path(), state);
    ASSERT_TRUE(l.has_gl) << l.gl.out;
    expect_goes_on(dir.path() / "soft" / "cap", shared.dir / "cap", kSaveAt, kBandFirstRow, "software");
    if (HasFailure()) explain_divergence(shared, dir.path(), kSaveAt);
    expect_goes_on(dir.path() / "gl" / "cap", shared.dir / "cap", kSaveAt, 0, "OpenGL");
}
