// A screen transition as a real process: the fixture's game shows a flat
// red picture, then swaps to a flat blue one through the display's
// transition swap (type 3, the wipe from the right edge), on the game's own
// graphics state, display module and transition code over the real kernel,
// engine device, bridge, interpreter and software capture renderer.
#include <gtest/gtest.h>

#include <cstdio>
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

TEST(TransitionRun, WipeFromRedToBlue) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path(),
        "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=draw TESSEL_FIXTURE_TRANSITION=3 "
        "TESSEL_FIXTURE_LAST_FRAME=6",
        "--headless --frames 45 --capture cap");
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

}  // namespace
