// The whole frame path as a real process: the fixture's draw mode runs the
// game's own translated graphics state, display module and 2D layer on the
// real kernel, engine device, bridge and renderers. Every frame draws a
// bitmap of coloured blocks, a sprite, a string and the frame's marker (its
// guest frame number and port 0's pad word); the captured and windowed
// frames must show them at their places and the clear colour elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "support/fixture_run.h"
#include "support/game_graphics.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;

// Runs the fixture in draw mode under the offscreen video driver; `env`
// adds variables (e.g. the GL backend) or overrides them.
FixtureRun run_draw_fixture(const fs::path& dir, const std::string& args, const std::string& env = "") {
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=draw " + env,
        args);
}

struct Ppm {
    int width = 0, height = 0;
    std::string pixels;
    std::string at(int x, int y) const { return pixels.substr((size_t(y) * width + x) * 3, 3); }
};

bool read_ppm(const fs::path& file, Ppm* out) {
    std::ifstream f(file, std::ios::binary);
    std::string magic;
    int max = 0;
    if (!(f >> magic >> out->width >> out->height >> max) || magic != "P6" || max != 255) return false;
    f.get();
    out->pixels.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return out->pixels.size() == size_t(out->width) * out->height * 3;
}

struct Expected {
    int x, y;
    std::string rgb;
};

// Known places of the draw mode's frame (capture pixels: the 576 x 432
// frame sits 32 pixels in and 24 down): the bitmap's six 32 x 32 blocks from
// (40, 30) as the raw image holds them (5-bit channels read as they are),
// the sprite's four texel quadrants around (300, 100), the four glyphs of
// "ABCD" from (100, 200), the grey clear colour around and between them and
// the host's border outside the frame; the marker's rows of glyphs (read
// by their own reader) end where the clear colour starts. Points sit at
// edges where an edge rule could slip.
std::vector<Expected> expected_frame() {
    auto rgb = [](int r, int g, int b) { return std::string{char(r), char(g), char(b)}; };
    const std::string clear = rgb(64, 64, 64), border = rgb(13, 18, 26);
    auto at = [](int x, int y, std::string c) { return Expected{x + 32, y + 24, std::move(c)}; };
    return {
        at(40, 30, rgb(248, 0, 0)),      at(71, 61, rgb(248, 0, 0)),      at(72, 30, rgb(0, 248, 0)),
        at(104, 45, rgb(0, 0, 248)),     at(135, 93, rgb(248, 0, 248)),   at(40, 93, rgb(248, 248, 0)),
        at(80, 70, rgb(0, 248, 248)),    at(39, 40, clear),               at(136, 40, clear),
        at(60, 29, clear),               at(60, 94, clear),               at(284, 84, rgb(255, 0, 0)),
        at(315, 84, rgb(0, 255, 0)),     at(284, 115, rgb(0, 0, 255)),    at(315, 115, rgb(255, 255, 255)),
        at(283, 100, clear),             at(316, 100, clear),             at(300, 83, clear),
        at(300, 116, clear),             at(100, 200, rgb(255, 255, 0)),  at(123, 215, rgb(0, 255, 255)),
        at(140, 208, rgb(255, 0, 255)),  at(163, 208, rgb(255, 0, 0)),    at(99, 208, clear),
        at(164, 208, clear),             at(130, 216, clear),             at(400, 300, clear),
        at(0, 0, clear),                 at(31, 348, clear),              at(288, 348, clear),
        at(100, 363, clear),             at(544, 378, clear),             at(100, 386, clear),
        at(575, 431, clear),             {31, 100, border},
        {608, 100, border},              {320, 23, border},               {320, 456, border},
    };
}

// The capture of a run's host frames, read with their markers.
std::vector<FixtureFrame> capture(const FixtureRun& r, const fs::path& dir) {
    return r.code == 0 ? tessel::testbed::read_fixture_frames(dir) : std::vector<FixtureFrame>{};
}

std::string closing_draws(const std::string& out) {
    const size_t at = out.find(" draws=");
    return at == std::string::npos ? "" : out.substr(at, out.find(' ', at + 1) - at);
}

std::string pixel(const std::string& rgb, int x, int y) { return rgb.substr((size_t(y) * 640 + x) * 3, 3); }

// The game's run up to guest frame kLastFrame in paced headless host frames
// (a few to spare for its set-up: the game only waits after its last frame).
constexpr uint32_t kLastFrame = 12;
FixtureRun run_to_last_frame(const fs::path& dir, const std::string& capture, const std::string& env = "") {
    return run_draw_fixture(dir, "--headless --frames 16 --capture " + capture,
                            "TESSEL_FIXTURE_LONG_FRAME=3 TESSEL_FIXTURE_LAST_FRAME=" + std::to_string(kLastFrame) + " " + env);
}

// Captured guest frames, paced: guest frame 1 first, then one new frame per
// host frame up to the last one, never a frame left out; a frame shows
// again only while the game sets up (before its first frame boundary) or
// after its last frame.
void expect_one_frame_per_host_frame(const std::vector<FixtureFrame>& frames) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().guest_frame, 1u);
    EXPECT_EQ(frames.back().guest_frame, kLastFrame);
    for (size_t i = 1; i < frames.size(); ++i) {
        const uint32_t was = frames[i - 1].guest_frame, now = frames[i].guest_frame;
        const bool repeat_allowed = now == 1 || now == kLastFrame;
        EXPECT_TRUE(now == was + 1 || (now == was && repeat_allowed)) << frames[i].name << ": " << was << " -> " << now;
    }
}

}  // namespace

// Paced host frames: each captures the next guest frame (its marker names
// it, with no buttons), every one holds the blocks, texels and glyphs at
// their places and the clear colour elsewhere. The same game with its swaps
// in low-latency mode, frame 3 overflowing its lists (and wrapping the
// ring) on the way, draws the same frames byte for byte with the same draw
// count.
TEST(FramePath, DrawModeDrawsEveryFrame) {
    tessel::testbed::TempDir dir;
    const FixtureRun normal = run_to_last_frame(dir.path(), "normal");
    ASSERT_EQ(normal.code, 0) << normal.out << normal.err;
    EXPECT_TRUE(normal.has("[fixture] draw setup gstate=")) << normal.out;
    EXPECT_TRUE(normal.has(" sprite=0 font=0\n")) << normal.out;
    EXPECT_TRUE(normal.has(" malformed=0 unsupported=0 ")) << normal.out;
    EXPECT_TRUE(normal.has(" fb_span_missing=0 ")) << normal.out;
    EXPECT_TRUE(normal.has("[guest] final_frame seq=12 ")) << normal.out;
    const std::vector<FixtureFrame> frames = capture(normal, dir.path() / "normal");
    expect_one_frame_per_host_frame(frames);
    std::map<uint32_t, const FixtureFrame*> by_frame;
    for (const FixtureFrame& f : frames) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.buttons, 0u);
        for (const Expected& e : expected_frame()) EXPECT_EQ(pixel(f.pixels, e.x, e.y), e.rgb) << e.x << "," << e.y;
        by_frame.emplace(f.guest_frame, &f);
    }

    const FixtureRun ring = run_to_last_frame(dir.path(), "ring", "TESSEL_FIXTURE_LOW_LATENCY=1");
    ASSERT_EQ(ring.code, 0) << ring.out << ring.err;
    EXPECT_TRUE(ring.has("[guest] final_frame seq=12 ")) << ring.out;
    EXPECT_TRUE(ring.has(" malformed=0 unsupported=0 ")) << ring.out;
    EXPECT_EQ(closing_draws(ring.out), closing_draws(normal.out));
    const std::vector<FixtureFrame> ring_frames = capture(ring, dir.path() / "ring");
    expect_one_frame_per_host_frame(ring_frames);
    for (const FixtureFrame& f : ring_frames) {
        ASSERT_TRUE(by_frame.count(f.guest_frame)) << f.name;
        EXPECT_TRUE(f.pixels == by_frame[f.guest_frame]->pixels) << f.name << " differs from guest frame " << f.guest_frame;
    }
}

// Replayed presses show in the pad word of the frames they are held in and
// no others: one held from guest frame 4 to its release two frames later,
// and a tap at frame 9 (down and up within the frame: pressed, not held).
// A press gives one edge, so no frame after either shows the button.
TEST(FramePath, AReplayedPressShowsOnlyWhileHeld) {
    tessel::testbed::TempDir dir;
    tessel::trace::InputRecord tap;
    tap.sequence = 2;
    tap.guest_frame = 9;
    tap.pressed = tap.released = 0x0001;
    std::ofstream(dir.path() / "replay.ndjson")
        << tessel::testbed::press_replay({{4, 0x0001}}) + tessel::trace::input_line(tap);
    const FixtureRun r = run_to_last_frame(dir.path(), "cap --replay-input replay.ndjson");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<FixtureFrame> frames = capture(r, dir.path() / "cap");
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().guest_frame, kLastFrame);
    bool held_seen = false, tap_seen = false;
    for (const FixtureFrame& f : frames) {
        const uint32_t n = f.guest_frame;
        if (n >= 4 && n <= 7) {
            held_seen |= f.buttons != 0;
        } else if (n >= 9 && n <= 10) {
            tap_seen |= f.buttons != 0;
        } else {
            EXPECT_EQ(f.buttons, 0u) << f.name << ": guest frame " << n;
        }
    }
    EXPECT_TRUE(held_seen) << "the held press is seen";
    EXPECT_TRUE(tap_seen) << "the tap is seen";
}

// The draw mode windowed under the offscreen video driver, with both OpenGL
// renderers: a later frame's screenshot shows what the capture shows (the
// bitmap's 5-bit channels within the tolerance of either widening) and a
// readable marker. A windowed run keeps real time: the screenshot is taken
// late enough that a guest slowed down at start-up by a loaded machine has
// drawn by then.
TEST(FramePath, WindowedRenderersMatchTheCapture) {
    tessel::testbed::TempDir dir;
    const struct {
        const char* env;
        const char* ready;
    } backends[] = {{"", "[gfx] cleangl backend ready"}, {"M2_GL_BACKEND=cel", "[gfx] opengl backend ready"}};
    for (const auto& b : backends) {
        SCOPED_TRACE(b.ready);
        const fs::path shot = dir.path() / "shot.ppm";
        fs::remove(shot);
        const FixtureRun r =
            run_draw_fixture(dir.path(), "--frames 90 --screenshot '" + shot.string() + "' --screenshot-frame 80", b.env);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(r.has(b.ready)) << r.out;
        Ppm got;
        ASSERT_TRUE(read_ppm(shot, &got)) << r.out;
        ASSERT_EQ(got.width, 640);
        ASSERT_EQ(got.height, 480);
        for (const Expected& e : expected_frame())
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(int(uint8_t(got.at(e.x, e.y)[c])) - int(uint8_t(e.rgb[c]))), 8)
                    << "at " << e.x << "," << e.y << " channel " << c;
        uint32_t frame = 0, pad = 0;
        EXPECT_TRUE(tessel::testbed::game_graphics::read_marker(got.pixels, &frame, &pad));
        EXPECT_GT(frame, 0u);
    }
}

// The README's self-test command: a guest that draws without clearing
// leaves the renderer's test scene visible around its drawing. Grass and
// asphalt come only from the scene; the sprite's texels only from the
// guest. The first use of each of the two frame buffers starts from a
// fresh target, so the last frame written is checked. A windowed run keeps
// real time and shows only the guest frames done by each VBL: the run is
// long enough for the four frames the check needs from a guest slowed down
// by a loaded machine.
TEST(FramePath, SelfTestSceneShowsAroundTheGuestsDrawing) {
    constexpr int kFrames = 90;
    tessel::testbed::TempDir dir;
    const fs::path st = dir.path() / "selftest";
    const FixtureRun r =
        run_draw_fixture(dir.path(), "--frames " + std::to_string(kFrames),
                         "TESSEL_FIXTURE_MODE=scene M2_CLEAN_SELFTEST=1 M2_CLEAN_SELFTEST_DIR='" + st.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    if (!r.has("[gfx] cleangl backend ready")) GTEST_SKIP() << "no OpenGL 3.3 context";
    int last = -1;
    for (int i = 0; i < kFrames; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "m2clean_selftest_%04d.ppm", i);
        if (fs::exists(st / name)) last = i;
    }
    ASSERT_GE(last, 3) << r.out;
    char name[40];
    std::snprintf(name, sizeof name, "m2clean_selftest_%04d.ppm", last);
    Ppm img;
    ASSERT_TRUE(read_ppm(st / name, &img));
    // The camera follows the car, so the scene is checked by its share of
    // grass (green well above red and blue) and asphalt (neutral grey).
    int grass = 0, asphalt = 0;
    for (int y = 0; y < img.height; y += 2)
        for (int x = 0; x < img.width; x += 2) {
            const int red = uint8_t(img.at(x, y)[0]), g = uint8_t(img.at(x, y)[1]), b = uint8_t(img.at(x, y)[2]);
            if (g > red + 30 && g > b + 30) ++grass;
            if (std::abs(red - g) <= 6 && std::abs(b - g) <= 12 && red > 90 && red < 150) ++asphalt;
        }
    const int samples = (img.width / 2) * (img.height / 2);
    EXPECT_GT(grass, samples / 10) << name;
    EXPECT_GT(asphalt, samples / 20) << name;
    // The sprite's red and white quadrants on top.
    EXPECT_EQ(img.at(324, 116), std::string("\xff\x00\x00", 3));
    EXPECT_EQ(img.at(340, 132), std::string("\xff\xff\xff", 3));
}
