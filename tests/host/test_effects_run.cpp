// The game's screen transitions and 2D clipper as a real process: the
// fixture's game shows flat pictures through its own graphics state,
// display module, transition and clipper code over the real kernel, engine
// device, bridge, interpreter and software capture renderer.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;

enum class Colour { Red, Blue, Other };

// The frame's pixel (x, y): the 576 x 432 frame sits 32 in and 24 down.
Colour colour(const FixtureFrame& f, int x, int y) {
    const size_t at = (size_t(y + 24) * 640 + size_t(x + 32)) * 3;
    const auto r = static_cast<uint8_t>(f.pixels[at]), b = static_cast<uint8_t>(f.pixels[at + 2]);
    if (r > 200 && b < 50) return Colour::Red;
    if (b > 200 && r < 50) return Colour::Blue;
    return Colour::Other;
}

// True when columns from `edge` on are blue and the others red, on every row.
bool split_at(const FixtureFrame& f, int edge) {
    for (int y = 0; y < 432; ++y)
        for (int x = 0; x < 576; ++x)
            if (colour(f, x, y) != (x >= edge ? Colour::Blue : Colour::Red)) return false;
    return true;
}

FixtureRun run_flat(const std::filesystem::path& dir, const std::string& env, int frames) {
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=draw " + env,
        "--headless --frames " + std::to_string(frames) + " --capture cap");
}

// A flat red picture swapped to a flat blue one through the display's
// transition swap, type 3: the wipe from the right edge.
TEST(TransitionRun, WipeFromRedToBlue) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_flat(dir.path(), "TESSEL_FIXTURE_TRANSITION=3 TESSEL_FIXTURE_LAST_FRAME=6", 45);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has(" malformed=0 unsupported=0 ")) << r.out;
    EXPECT_TRUE(r.has("[fixture] transition done")) << r.out;

    // 30 displays, alternating between the spare and the old picture's
    // bitmap, starting with the spare.
    unsigned type = 0, old_item = 0, new_item = 0, spare = 0;
    std::vector<unsigned> displays;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        unsigned dest = 0;
        if (std::sscanf(line.c_str(), "[fixture] transition type=%u old=%x new=%x spare=%x", &type, &old_item, &new_item,
                        &spare) == 4)
            continue;
        if (std::sscanf(line.c_str(), "[fixture] transition display dest=%x", &dest) == 1) displays.push_back(dest);
    }
    EXPECT_EQ(type, 3u);
    ASSERT_NE(spare, 0u) << r.out;
    EXPECT_NE(spare, old_item);
    ASSERT_EQ(displays.size(), 30u);
    for (size_t i = 0; i < displays.size(); ++i) EXPECT_EQ(displays[i], i % 2 == 0 ? spare : old_item) << i;

    // The captured frames (after the host's frames before the game's
    // first): red, then the 30 transition frames with the new picture
    // uncovered from column (29 - i) x 576 / 30 on, then blue.
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    size_t first = 0;
    while (first < frames.size() && !split_at(frames[first], 576)) ++first;
    ASSERT_LT(first, frames.size()) << "no red frame before the transition";
    while (first < frames.size() && split_at(frames[first], 576)) ++first;
    ASSERT_GE(frames.size(), first + 31);
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(split_at(frames[first + i], (29 - i) * 576 / 30)) << "transition frame " << i << " " << frames[first + i].name;
    EXPECT_TRUE(split_at(frames[first + 30], 0)) << frames[first + 30].name;
    EXPECT_TRUE(split_at(frames.back(), 0)) << frames.back().name;
}

// The same swap through type 15, the rotate about the top-left corner: each
// frame draws the blue picture turned by 1.5 x (29 - i) / 29 in 36 strips,
// every strip a texture read back from the new picture's frame buffer. A
// point inside the turned picture shows blue; a point just below the top
// edge near the right is reached only by the last, unturned frame.
TEST(TransitionRun, RotateTurnsTheNewPictureIn) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_flat(dir.path(), "TESSEL_FIXTURE_TRANSITION=15 TESSEL_FIXTURE_LAST_FRAME=6", 45);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has(" malformed=0 unsupported=0 ")) << r.out;
    EXPECT_TRUE(r.has("[fixture] transition done")) << r.out;
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    size_t first = 0;
    while (first < frames.size() && !split_at(frames[first], 576)) ++first;
    ASSERT_LT(first, frames.size()) << "no red frame before the transition";
    while (first < frames.size() && split_at(frames[first], 576)) ++first;
    ASSERT_GE(frames.size(), first + 31);
    const float inside[][2] = {{300, 200}, {100, 400}, {500, 30}};
    int seen = 0;
    for (int i = 0; i < 30; ++i) {
        const FixtureFrame& f = frames[first + i];
        const float angle = 1.5f * float(29 - i) / 29.0f, s = std::sin(angle), c = std::cos(angle);
        for (const auto& p : inside) {
            const int x = int(std::lround(p[0] * c - p[1] * s)), y = int(std::lround(p[0] * s + p[1] * c));
            if (x < 0 || x >= 576 || y < 0 || y >= 432) continue;
            seen += 1;
            EXPECT_EQ(colour(f, x, y), Colour::Blue) << "frame " << i << " at " << x << "," << y << " " << f.name;
        }
        EXPECT_EQ(colour(f, 560, 4), i == 29 ? Colour::Blue : Colour::Red) << "frame " << i << " " << f.name;
    }
    EXPECT_GE(seen, 40);
    EXPECT_TRUE(split_at(frames[first + 29], 0)) << frames[first + 29].name;
    EXPECT_TRUE(split_at(frames.back(), 0)) << frames.back().name;
}

// A textured quad from column 400 to 700 (rows 100 to 200), its texture
// green on the left half and white on the right, drawn through the 2D
// clipper: the frame shows exactly its on-screen part, and the cut edge's
// texture coordinates put the texture's middle at column 550.
TEST(ClippedQuadRun, CoversItsOnScreenPart) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_flat(dir.path(), "TESSEL_FIXTURE_CLIPPED_QUAD=1 TESSEL_FIXTURE_LAST_FRAME=3", 6);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has(" malformed=0 unsupported=0 ")) << r.out;
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    ASSERT_FALSE(frames.empty());
    const FixtureFrame& f = frames.back();
    auto rgb = [&f](int x, int y) {
        const size_t at = (size_t(y + 24) * 640 + size_t(x + 32)) * 3;
        return std::array<int, 3>{uint8_t(f.pixels[at]), uint8_t(f.pixels[at + 1]), uint8_t(f.pixels[at + 2])};
    };
    using C = std::array<int, 3>;
    const C green{0, 255, 0}, white{255, 255, 255};
    for (int y = 0; y < 432; ++y)
        for (int x = 0; x < 576; ++x) {
            const bool in = x >= 400 && y >= 100 && y < 200;
            if (!in) {
                ASSERT_EQ(colour(f, x, y), Colour::Blue) << x << " " << y;
            } else if (x < 530) {
                ASSERT_EQ(rgb(x, y), green) << x << " " << y;
            } else if (x >= 570) {
                ASSERT_EQ(rgb(x, y), white) << x << " " << y;
            }
        }
    // Filtered between the two texels at the middle: half way at 550.
    EXPECT_LT(rgb(548, 150)[0], 128);
    EXPECT_GT(rgb(552, 150)[0], 128);
}

// A headlight's lighten volume over a grey frame: its set-up routine
// programs the blender to add the frame to itself at full weight (the
// vertex colour takes no part), so the shaded triangle (100, 100),
// (300, 100), (100, 300) doubles the grey exactly where it covers and
// leaves every other pixel alone.
TEST(LightenVolumeRun, BrightensExactlyWhatItCovers) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_flat(dir.path(), "TESSEL_FIXTURE_LIGHTEN=1 TESSEL_FIXTURE_LAST_FRAME=3", 6);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has(" malformed=0 unsupported=0 ")) << r.out;
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    ASSERT_FALSE(frames.empty());
    const FixtureFrame& f = frames.back();
    size_t lit = 0;
    for (int y = 0; y < 432; ++y)
        for (int x = 0; x < 576; ++x) {
            const size_t at = (size_t(y + 24) * 640 + size_t(x + 32)) * 3;
            const int c[3] = {uint8_t(f.pixels[at]), uint8_t(f.pixels[at + 1]), uint8_t(f.pixels[at + 2])};
            const int s = x + y;  // the hypotenuse: x + y = 399 through the pixel centres
            if (x < 100 || y < 100 || s > 399) {
                ASSERT_TRUE(c[0] == 64 && c[1] == 64 && c[2] == 64) << x << " " << y << ": " << c[0];
            } else if (s < 398) {
                ASSERT_TRUE(c[0] == c[1] && c[1] == c[2] && c[0] >= 124 && c[0] <= 136) << x << " " << y << ": " << c[0];
                ++lit;
            }
        }
    EXPECT_GT(lit, 19000u);
}

}  // namespace
