// The race picture of the whole game on its synthetic data set: the
// fixture's game mode, a process of its own, paced by frames, one
// screenshot. The title's extra button, confirm on the main menu's first
// item and confirm once the race has loaded start the race at guest frame
// 103; once its opening fade is over (and before the start's countdown
// ends) the game's own scene code draws the track image's ground tiles and
// sky and the car images' models through the 3D draw library: the track in
// the lower half, the player's car in the middle, the computer car of the
// grid slot ahead of it just above that, the sky above the horizon.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/guest_testbed.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;
namespace gd = tessel::testbed::game_data;

// The frame the picture is taken at: the race's fade-in is over, the cars
// still stand on the grid.
constexpr int kRaceFrame = 200;
// The car rows the race builds: the player's from the card's car choice,
// the computer cars' from the image's opponent tables (all 0).
constexpr uint32_t kPlayerRow = 3, kComputerRow = 0;

// The capture shows the display's 576 x 432 frame 32 pixels in and 24 down.
constexpr int kLeft = 32, kTop = 24, kWidth = 576, kHeight = 432;

struct Rgb {
    int r, g, b;
};
Rgb at(const FixtureFrame& f, int x, int y) {
    const size_t o = (size_t(y + kTop) * 640 + size_t(x + kLeft)) * 3;
    return {static_cast<uint8_t>(f.pixels[o]), static_cast<uint8_t>(f.pixels[o + 1]),
            static_cast<uint8_t>(f.pixels[o + 2])};
}
// Whether a pixel shows a pre-lit colour: each channel within the
// renderer's dither and rounding of colour x 255.
bool shows(Rgb p, const gd::Colour& c) {
    auto near = [](int got, float want) { return std::abs(got - static_cast<int>(std::lround(want * 255.0f))) <= 12; };
    return near(p.r, c.r) && near(p.g, c.g) && near(p.b, c.b);
}

// The share of the pixels of a rectangle of the frame (x0..x1, y0..y1 not
// included) that show one of the colours.
double share(const FixtureFrame& f, int x0, int y0, int x1, int y1, const std::vector<gd::Colour>& colours) {
    int hits = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const Rgb p = at(f, x, y);
            for (const gd::Colour& c : colours)
                if (shows(p, c)) {
                    ++hits;
                    break;
                }
        }
    return static_cast<double>(hits) / ((x1 - x0) * (y1 - y0));
}

FixtureFrame race_picture(const fs::path& dir, FixtureRun* run) {
    const std::string script = tessel::testbed::press_replay({{20, 0x0004}, {40, 0x0001}, {100, 0x0001}});
    fs::create_directories(dir / "shot");
    std::ofstream(dir / "replay.ndjson") << script;
    *run = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game",
        "--headless --frames " + std::to_string(kRaceFrame + 1) + " --replay-input replay.ndjson" +
            " --screenshot shot/frame.ppm --screenshot-frame " + std::to_string(kRaceFrame));
    const std::vector<FixtureFrame> shot = tessel::testbed::read_capture_frames(dir / "shot");
    return shot.size() == 1 ? shot[0] : FixtureFrame{};
}

}  // namespace

// One picture, its regions by colour: above the horizon the sky's walls;
// below it the ground tiles (the grid's straight is road, the grass beside
// it), over the whole width, with nothing of the menu the race was loaded
// from left; the player's car in its row's colour in the middle of the
// frame, on its grid place on the small oval's straight, the HUD's texts
// over its lower left; the computer car of grid slot 1, a row ahead in the
// player's lane, in its own row's colour just above the player's car (and
// through the gap between its body and its cabin), narrower; the grid's
// other cars to the right. Nothing of a car reaches above the road's far
// edge.
TEST(WholeGameRace, TrackAndCarsOnTheGridAtTheRaceStart) {
    tessel::testbed::TempDir dir;
    FixtureRun r;
    const FixtureFrame f = race_picture(dir.path(), &r);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_FALSE(f.pixels.empty()) << r.out << r.err;
    const std::vector<gd::Colour> ground = {gd::kGrass[0], gd::kGrass[1], gd::kRoad[0], gd::kRoad[1]};
    const gd::Colour player = gd::kCarRows[kPlayerRow], computer = gd::kCarRows[kComputerRow];

    // The sky: the top third, whole.
    EXPECT_GT(share(f, 0, 0, kWidth, kHeight / 3, {gd::kSky}), 0.99);
    // The lower half: the track's colours but for the cars and the info
    // bar; the player's car and the ground together nearly all of it; not a
    // pixel of the menu's red.
    const double track = share(f, 0, kHeight / 2, kWidth, kHeight, ground);
    EXPECT_GT(track, 0.5);
    EXPECT_GT(track + share(f, 0, kHeight / 2, kWidth, kHeight, {player}), 0.9);
    EXPECT_EQ(share(f, 0, kHeight / 2, kWidth, kHeight, {{248.0f / 255, 0, 0}}), 0.0);
    // Both sides of the lower quarter are ground, to the frame's edges
    // (inside the info bar's outer sprites).
    EXPECT_GT(share(f, 0, 3 * kHeight / 4, 80, kHeight, ground), 0.99);
    EXPECT_GT(share(f, kWidth - 80, 3 * kHeight / 4, kWidth, kHeight, ground), 0.99);

    // The player's car: the middle of the frame, its cabin's top and its
    // body's top edge across the centre and its right flank beside the
    // HUD's texts, in its row's colour; none of it at the sides.
    const int cx = kWidth / 2;
    EXPECT_GT(share(f, cx - 20, 194, cx + 20, 197, {player}), 0.95);
    EXPECT_GT(share(f, cx - 24, 204, cx + 24, 209, {player}), 0.95);
    EXPECT_GT(share(f, cx + 14, 212, cx + 30, 244, {player}), 0.95);
    EXPECT_EQ(share(f, 0, 300, 80, kHeight, {player}), 0.0);
    EXPECT_EQ(share(f, kWidth - 80, 300, kWidth, kHeight, {player}), 0.0);
    // The car ahead: centred just above the player's cabin, a fraction of
    // the player's width, in the computer cars' colour; nothing of a car
    // above the road's far edge.
    EXPECT_GT(share(f, cx - 12, 190, cx + 12, 193, {computer}), 0.9);
    EXPECT_LT(share(f, cx - 120, 190, cx + 120, 193, {computer}), 0.5);
    EXPECT_EQ(share(f, 0, 0, kWidth, 176, {computer, player}), 0.0);
}

// The car shadows at host frame 350 of the shared replay run (the race's
// first seconds, before its pause, the HUD's glyph cells over it): each car's shadow is one textured quad on
// the ground under it, whose texture darkens what lies beneath, fully over
// the ellipse's inner half. Right under the player's car (its tires on the
// road, so its shadow lies on the plane they touch) the road is a grey of
// some 40% of the road's own; beside the shadow, past its rim, the road
// keeps its colour. Every command list of the run is well formed.
TEST(WholeGameRace, PlayersCarCastsItsShadowOnTheRoad) {
    const tessel::testbed::SharedRun& run = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(run.run.code, 0) << run.run.err;
    EXPECT_TRUE(run.run.has(" malformed=0 ")) << run.run.out;
    const FixtureFrame f = tessel::testbed::read_capture_frame(run.dir / "cap", 350);
    ASSERT_FALSE(f.pixels.empty());
    const int road = static_cast<int>(std::lround(gd::kRoad[0].r * 255.0f));
    for (int y = 246; y < 253; ++y)
        for (int x = 272; x < 300; ++x) {
            const Rgb p = at(f, x, y);
            ASSERT_TRUE(p.r == p.g && p.g == p.b && 2 * p.r < road) << x << ", " << y << ": " << p.r;
        }
    EXPECT_GT(share(f, 332, 246, 404, 253, {gd::kRoad[0], gd::kRoad[1]}), 0.99);
}
