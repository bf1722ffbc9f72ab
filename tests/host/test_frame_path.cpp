// The whole frame path as a real process: a fake game made of host functions
// opens the triangle-engine device, builds its frame buffers and view through
// kernel-folio calls, and each frame sends a clear, a list that loads a 4 x 4
// texture and draws a textured quad in front of an untextured triangle, and a
// display request; the host's bridge, interpreter, texture loads and software
// capture renderer must turn that into captured frames showing them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

struct FramePathRun {
    int code = -1;
    std::string out;
};

// Runs the fixture in draw mode; `env` adds variables (e.g. the GL backend)
// or overrides them.
FramePathRun run_draw_fixture(const fs::path& dir, const std::string& args, const std::string& env = "") {
    const std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                            "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=draw " + env +
                            " M2_BOOT_APP=game M2_MICROCARD_ROOT='" + (dir / "card").string() +
                            "' timeout 60 '" TESSEL_FIXTURE_BINARY "' --game-data '" + (dir / "gd").string() + "' " +
                            args + " 2>'" + (dir / "stderr.txt").string() + "'";
    FramePathRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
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

// Known colours at known places of the 640 x 480 frame buffer. The quad covers x
// 240..400, y 160..320 with 4 x 4 texels, 40 pixels each, in quadrants red /
// green over blue / yellow; the magenta triangle (80,80) (560,80) (320,440)
// lies behind it and shows only around it; the clear colour (0, 0.5, 1) is
// (0, 128, 255). Points sit well inside their primitive and texel.
struct Expected {
    int x, y;
    std::string rgb;
};
std::vector<Expected> expected_frame() {
    const std::string clear("\x00\x80\xff", 3), red("\xff\x00\x00", 3), green("\x00\xff\x00", 3),
        blue("\x00\x00\xff", 3), yellow("\xff\xff\x00", 3), magenta("\xff\x00\xff", 3);
    return {{0, 0, clear},      {639, 0, clear},     {0, 479, clear},     {639, 479, clear},
            {320, 464, clear},  {20, 240, clear},    {260, 180, red},     {300, 220, red},
            {380, 180, green},  {340, 220, green},   {260, 300, blue},    {300, 260, blue},
            {380, 300, yellow}, {340, 260, yellow},  {320, 120, magenta}, {140, 100, magenta},
            {500, 100, magenta}, {320, 360, magenta}};
}

}  // namespace

// 30 paced frames: every captured frame shows the cleared buffer with the
// textured quad in front of the triangle, and the guest frame counter ends at
// one frame per host frame.
TEST(FramePath, DrawnFrameBuffersReachTheCapturedFrames) {
    tessel::testbed::TempDir dir;
    const fs::path cap = dir.path() / "cap";
    const FramePathRun r = run_draw_fixture(dir.path(), "--headless --frames 30 --capture '" + cap.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("[fixture] draw setup"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" buffers=1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("setview=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" malformed=0 unsupported=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" fb_span_missing=0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[guest] final_frame seq=30 "), std::string::npos) << r.out;
    const std::vector<Expected> want = expected_frame();
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04d.ppm", i);
        Ppm ppm;
        ASSERT_TRUE(read_ppm(cap / name, &ppm)) << name;
        ASSERT_EQ(ppm.width, 640);
        ASSERT_EQ(ppm.height, 480);
        for (const Expected& e : want)
            EXPECT_EQ(ppm.at(e.x, e.y), e.rgb) << name << " at " << e.x << "," << e.y;
    }
}

// The same game windowed under the offscreen video driver, once with the
// default OpenGL renderer and once with the cel blitter: the screenshot of a
// later frame shows the same picture as the software capture, every checked
// point within a small tolerance of it (3 x 3 pixels around each point).
TEST(FramePath, WindowedRenderersMatchTheSoftwareCapture) {
    tessel::testbed::TempDir dir;
    const fs::path cap = dir.path() / "cap";
    const FramePathRun soft = run_draw_fixture(dir.path(), "--headless --frames 6 --capture '" + cap.string() + "'");
    ASSERT_EQ(soft.code, 0) << soft.out;
    Ppm ref;
    ASSERT_TRUE(read_ppm(cap / "frame_0005.ppm", &ref));
    for (const Expected& e : expected_frame()) ASSERT_EQ(ref.at(e.x, e.y), e.rgb) << e.x << "," << e.y;
    const struct {
        const char* env;
        const char* ready;
    } backends[] = {{"", "[gfx] cleangl backend ready"}, {"M2_GL_BACKEND=cel", "[gfx] opengl backend ready"}};
    for (const auto& b : backends) {
        SCOPED_TRACE(b.ready);
        const fs::path shot = dir.path() / "shot.ppm";
        fs::remove(shot);
        const FramePathRun r = run_draw_fixture(
            dir.path(), "--frames 10 --screenshot '" + shot.string() + "' --screenshot-frame 5", b.env);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(b.ready), std::string::npos) << r.out;
        Ppm got;
        ASSERT_TRUE(read_ppm(shot, &got)) << r.out;
        ASSERT_EQ(got.width, ref.width);
        ASSERT_EQ(got.height, ref.height);
        for (const Expected& e : expected_frame())
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = std::clamp(e.x + dx, 0, got.width - 1), y = std::clamp(e.y + dy, 0, got.height - 1);
                    const std::string g = got.at(x, y), w = ref.at(x, y);
                    for (int c = 0; c < 3; ++c)
                        EXPECT_LE(std::abs(int(uint8_t(g[c])) - int(uint8_t(w[c]))), 8)
                            << "at " << x << "," << y << " channel " << c;
                }
    }
}

// The README's self-test command: a guest that draws its quad without
// clearing leaves the renderer's test scene visible around it. Grass and
// asphalt come only from the scene; the quad's texels only from the
// guest. The first use of each of the two frame buffers starts
// from a fresh target, so the last frame written is checked.
TEST(FramePath, SelfTestSceneShowsAroundTheGuestsDrawing) {
    tessel::testbed::TempDir dir;
    const fs::path st = dir.path() / "selftest";
    const FramePathRun r = run_draw_fixture(
        dir.path(), "--frames 30", "TESSEL_FIXTURE_MODE=scene M2_CLEAN_SELFTEST=1 M2_CLEAN_SELFTEST_DIR='" + st.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    if (r.out.find("[gfx] cleangl backend ready") == std::string::npos) GTEST_SKIP() << "no OpenGL 3.3 context";
    int last = -1;
    for (int i = 0; i < 30; ++i) {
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
    EXPECT_EQ(img.at(260, 180), std::string("\xff\x00\x00", 3));  // the guest's quad on top
    EXPECT_EQ(img.at(380, 300), std::string("\xff\xff\x00", 3));
}

// ---- the game's own graphics code ------------------------------------------------------

namespace {

// Known places of the game mode's frame (capture pixels: the 576 x 432
// frame sits 32 pixels in and 24 down): the bitmap's six 32 x 32 blocks from
// (40, 30) as the raw image holds them (5-bit channels read as they are),
// the sprite's four texel quadrants around (300, 100), the four glyphs of
// "ABCD" from (100, 200), the grey clear colour around and between them and
// the host's border outside the frame. Points sit at edges where an edge
// rule could slip.
std::vector<Expected> expected_game_frame() {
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
        at(0, 0, clear),                 at(575, 431, clear),             {31, 100, border},
        {608, 100, border},              {320, 23, border},               {320, 456, border},
    };
}

struct GameRun {
    FramePathRun run;
    std::vector<Ppm> shown;  // the captures that show a frame, in order
};

// The game mode up to guest frame 8 in 20 headless host frames (slack for a
// loaded machine and the long frame: the game only waits after its last
// frame).
GameRun run_game(const fs::path& dir, const std::string& name, const std::string& env) {
    GameRun g;
    const fs::path cap = dir / name;
    g.run = run_draw_fixture(dir, "--headless --frames 20 --capture '" + cap.string() + "'",
                             "TESSEL_FIXTURE_MODE=game TESSEL_FIXTURE_LAST_FRAME=8 " + env);
    for (int i = 0; i < 20; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "frame_%04d.ppm", i);
        Ppm ppm;
        if (!read_ppm(cap / file, &ppm)) continue;
        if (ppm.at(320, 240) != ppm.at(0, 0)) g.shown.push_back(std::move(ppm));  // not the bare border
    }
    return g;
}

std::string closing_draws(const std::string& out) {
    const size_t at = out.find(" draws=");
    return at == std::string::npos ? "" : out.substr(at, out.find(' ', at + 1) - at);
}

}  // namespace

// The game's translated graphics state, display module and 2D layer run by
// the real kernel, engine device, bridge and software renderer over the
// fixture's data set: every shown frame holds the blocks, texels and glyphs
// at their places and the clear colour elsewhere. The same game with its
// swaps in low-latency mode, frame 3 overflowing its lists (and wrapping
// the ring) on the way, draws the same frames with the same draw count.
TEST(FramePath, GameGraphicsCodeDrawsEveryFrame) {
    tessel::testbed::TempDir dir;
    const GameRun normal = run_game(dir.path(), "normal", "");
    ASSERT_EQ(normal.run.code, 0) << normal.run.out;
    EXPECT_NE(normal.run.out.find("[fixture] game setup"), std::string::npos) << normal.run.out;
    EXPECT_NE(normal.run.out.find(" sprite=0 font=0\n"), std::string::npos) << normal.run.out;
    EXPECT_NE(normal.run.out.find(" malformed=0 unsupported=0 "), std::string::npos) << normal.run.out;
    EXPECT_NE(normal.run.out.find("[guest] final_frame seq=8 "), std::string::npos) << normal.run.out;
    ASSERT_GE(normal.shown.size(), 8u);
    for (size_t i = 0; i < normal.shown.size(); ++i)
        for (const Expected& e : expected_game_frame())
            EXPECT_EQ(normal.shown[i].at(e.x, e.y), e.rgb) << "shown frame " << i << " at " << e.x << "," << e.y;

    const GameRun ring = run_game(dir.path(), "ring", "TESSEL_FIXTURE_LOW_LATENCY=1");
    ASSERT_EQ(ring.run.code, 0) << ring.run.out;
    EXPECT_NE(ring.run.out.find("[guest] final_frame seq=8 "), std::string::npos) << ring.run.out;
    EXPECT_NE(ring.run.out.find(" malformed=0 unsupported=0 "), std::string::npos) << ring.run.out;
    EXPECT_EQ(closing_draws(ring.run.out), closing_draws(normal.run.out));
    ASSERT_GE(ring.shown.size(), 8u);
    for (size_t i = 0; i < ring.shown.size(); ++i)
        EXPECT_TRUE(ring.shown[i].pixels == normal.shown.back().pixels) << "shown frame " << i;
}

// The game mode windowed under the offscreen video driver, with both OpenGL
// renderers: a later frame's screenshot shows what the capture shows (the
// bitmap's 5-bit channels within the tolerance of either widening).
TEST(FramePath, GameGraphicsWindowedMatchesTheCapture) {
    tessel::testbed::TempDir dir;
    for (const char* backend : {"", "M2_GL_BACKEND=cel"}) {
        SCOPED_TRACE(backend);
        const fs::path shot = dir.path() / "shot.ppm";
        fs::remove(shot);
        const FramePathRun r =
            run_draw_fixture(dir.path(), "--frames 40 --screenshot '" + shot.string() + "' --screenshot-frame 30",
                             std::string("TESSEL_FIXTURE_MODE=game ") + backend);
        ASSERT_EQ(r.code, 0) << r.out;
        Ppm got;
        ASSERT_TRUE(read_ppm(shot, &got)) << r.out;
        ASSERT_EQ(got.width, 640);
        ASSERT_EQ(got.height, 480);
        for (const Expected& e : expected_game_frame())
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(int(uint8_t(got.at(e.x, e.y)[c])) - int(uint8_t(e.rgb[c]))), 8)
                    << "at " << e.x << "," << e.y << " channel " << c;
    }
}
