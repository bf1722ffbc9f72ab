// The whole game's synthetic data set as the game itself loads it: the
// fixture's game mode, a process of its own, paced by frames. From the
// title (its extra button) through the main menu's confirm to the race
// loading and the race: the race's three memory images and the
// simulation's track mesh are found and read whole, the 3D sounds are
// made, and the state driver reaches the race, whose info bar shows; the
// main menu shows its sprites. Confirm on the title plays the intro movie,
// whose tone is heard in the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/guest_testbed.h"
#include "support/relocatable_build.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;
namespace gd = tessel::testbed::game_data;

constexpr uint32_t kButtonA = 0x0001;  // confirm
constexpr uint32_t kButtonC = 0x0004;  // the title's extra action
constexpr uint32_t kButtonDown = 0x0200;

// The capture's RGB at a point of the 576 x 432 frame (which sits 32
// pixels in and 24 down), and an RGB555 texel as the capture shows it
// (each 5-bit channel widened by repeating its top bits).
std::string at(const FixtureFrame& f, int x, int y) {
    return f.pixels.substr((size_t(y + 24) * 640 + size_t(x + 32)) * 3, 3);
}
std::string rgb(uint16_t c) {
    auto channel = [](uint32_t v) { return static_cast<char>((v & 31u) << 3 | (v & 31u) >> 2); };
    return {channel(c >> 10), channel(c >> 5), channel(c)};
}
// Whether sprite e's colour fills its 32 x 32 square, corner to corner,
// and stops there.
bool shows_sprite(const FixtureFrame& f, const gd::MenuSprite& e) {
    const std::string c = rgb(e.colour);
    const int h = gd::kMenuSpriteSide / 2;
    return at(f, e.x - h, e.y - h) == c && at(f, e.x + h - 1, e.y + h - 1) == c && at(f, e.x, e.y) == c &&
           at(f, e.x - h - 1, e.y) != c && at(f, e.x + h, e.y) != c;
}

// A run of n host frames with presses (released two frames later) at the
// given guest frames; one screenshot of the last frame paces it by frame
// permits.
FixtureRun run_game(const fs::path& dir, uint32_t frames, const std::vector<std::pair<uint32_t, uint32_t>>& presses,
                    const std::string& env = "", bool capture = false, int shot_frame = -1) {
    const std::string script = tessel::testbed::press_replay(presses);
    std::string args = "--headless --frames " + std::to_string(frames) +
                       (capture ? " --capture cap" : " --screenshot shot/frame.ppm");
    if (!capture && shot_frame >= 0) args += " --screenshot-frame " + std::to_string(shot_frame);
    if (!presses.empty()) {
        std::ofstream(dir / "replay.ndjson") << script;
        args += " --replay-input replay.ndjson";
    }
    fs::create_directories(dir / "shot");
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game " + env,
        args);
}

// The state driver's primary state in the final frame line.
long final_state(const FixtureRun& r) {
    const size_t line = r.out.find("[guest] final_frame seq=");
    long seq = 0, state = -1;
    unsigned pc = 0;
    if (line == std::string::npos ||
        std::sscanf(r.out.c_str() + line, "[guest] final_frame seq=%ld pc=0x%x state=%ld", &seq, &pc, &state) != 3)
        return -1;
    return state;
}

}  // namespace

// Confirm on the main menu loads the race from the data set: the track
// image (the oval, its grid and restart points inside it), the body's car
// image and the engine image open and read whole, the track mesh parses
// into the simulation, the race sounds make their 3D sounds and link the
// car voices through them, and the state driver is in the race (3) well
// before the run's end, whose frame 200 shows the info bar's sprites and its
// text in the track image's font. The wait for the race session follows
// the car simulation's clock, which follows the frames.
TEST(WholeGameData, MainMenuConfirmLoadsTheRaceFromTheDataSet) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), 240, {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}}, "", false, 200);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(final_state(r), 3) << r.out;
    for (const char* failure : {"image: cannot open /t/", "image: cannot open /c/", "image: cannot open /e/",
                                "image: short data", "image: no data", "no mesh", "no 3D sound", "no 3D instrument",
                                "no connection", "no sim world"})
        EXPECT_FALSE(r.has(failure)) << failure << "\n" << r.out;
    // The cars are built from the car images' model data: nothing reads
    // through a word of it as an address outside guest memory.
    EXPECT_EQ(r.err.find("OOB guest access"), std::string::npos) << r.err;
    // The race images and the mesh by the names the image holds for them.
    for (const std::string& name : {std::string("/t/") + gd::kTrackName + ".img", std::string(gd::kTrackName) + ".qmf"})
        EXPECT_EQ(r.err.find("m2_host_raw_open miss: " + name), std::string::npos) << name << "\n" << r.err;
    // The race frame draws the info bar's three fixed sprites from the
    // track image, and its text: taken at frame 200, while the start's
    // countdown runs (the race starts at frame 103); once it is over, the
    // player's car at rest is shown from the cockpit, with the dashboard in
    // place of the info bar's text.
    const std::vector<FixtureFrame> shot = tessel::testbed::read_capture_frames(dir.path() / "shot");
    ASSERT_EQ(shot.size(), 1u);
    for (const gd::MenuSprite& e : gd::kInfoBarSprites) EXPECT_TRUE(shows_sprite(shot[0], e)) << e.x;
    // The lap number, 1, in the info bar's font: the cell of the glyph of
    // '1', read back by its colour.
    EXPECT_EQ(at(shot[0], gd::kLapDigitX + 8, gd::kLapDigitY + 8), rgb(gd::kHudGlyphColours[gd::hud_glyph_of_digit(1)]));
}

// Confirm skips the title's two pictures and the intro movie plays: the
// mixer on the diagnostic clock (one tick of 735 frames a host frame, its
// output captured) carries the movie's MP2 tone at the tone's level from
// the movie's start (the second confirm, guest frame 40) to its end; the
// title before it and the main menu after it add no sound. The movie ends
// once its sound has played, so the whole tone is heard (give or take the
// decoder's quiet first frame) and at most one frame more: the synthesis
// filter's tail ringing into the silent frames after it.
TEST(WholeGameData, IntroMovieToneIsInTheMix) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), 80, {{20, kButtonA}, {40, kButtonA}},
                                  "M2_AUDIO_DIAGNOSTIC_CLOCK=1 M2_AUDIO_CAPTURE=" + (dir.path() / "mix.raw").string());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(r.has("[audio-capture] frames=")) << r.err;
    // The capture: five 16-bit channels a frame, the mixed left and right
    // first.
    const std::string raw = tessel::testbed::slurp(dir.path() / "mix.raw");
    const size_t frames = raw.size() / 10;
    ASSERT_GE(frames, size_t{80} * 735) << "one tick a host frame";
    size_t heard = 0, first = frames, last = 0;
    int peak = 0;
    for (size_t i = 0; i < frames; ++i) {
        int16_t left = 0;
        std::memcpy(&left, raw.data() + 10 * i, 2);
        if (left == 0) continue;
        ++heard;
        first = std::min(first, i);
        last = i;
        peak = std::max(peak, std::abs(int{left}));
    }
    const size_t tone = size_t{gd::kIntroToneFrames} * 1152;
    EXPECT_GE(heard, tone - 1152) << "frames with sound";
    EXPECT_LE(heard, tone + 1152) << "frames with sound";
    EXPECT_GT(peak, 4000);
    EXPECT_GE(first / 735, 40u) << "nothing before the movie";
    EXPECT_LT(last / 735, 40u + 20u) << "nothing after it";
}

// The main menu draws its art's sprites over its background: the label,
// and the cursor on the current item, which follows the pad: on item 0
// after the title, on item 1 once down is pressed.
TEST(WholeGameData, MainMenuSpritesAndTheCursorFollowingThePad) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), 80, {{20, kButtonC}, {50, kButtonDown}}, "", true);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    ASSERT_EQ(frames.size(), 80u);
    for (int n : {45, 79}) EXPECT_TRUE(shows_sprite(frames[n], gd::kMenuLabel)) << n;
    EXPECT_TRUE(shows_sprite(frames[45], gd::kMenuCursor[0]));
    EXPECT_FALSE(shows_sprite(frames[45], gd::kMenuCursor[1]));
    EXPECT_TRUE(shows_sprite(frames[79], gd::kMenuCursor[1]));
    EXPECT_FALSE(shows_sprite(frames[79], gd::kMenuCursor[0]));
}

// The relocatable build behind the art image's sprites: a word holding an
// address into the build becomes a pointer (its offset into the bytes),
// a constant stays; a word that differs between the runs in any other way
// (here an address shifted) refuses the whole build.
TEST(RelocatableBuild, AddressesBecomePointersAndOtherDifferencesRefuse) {
    using tessel::testbed::TranslatedBed;
    const auto record = [](bool shifted) {
        return tessel::testbed::build_relocatable([shifted](TranslatedBed& bed, uint32_t allocator) {
            const uint32_t a = bed.call(allocator, {12, 0});
            const uint32_t b = bed.call(allocator, {4, 0});
            bed.guest().poke32(a, 0x12345678u);
            bed.guest().poke32(a + 4, shifted ? b << 1 : b);
            bed.guest().poke32(b, 7);
        });
    };
    const tessel::testbed::RelocatableBlock good = record(false);
    ASSERT_TRUE(good.ok);
    ASSERT_EQ(good.bytes.size(), 20u);  // 12 bytes, 8-aligned, then 4
    EXPECT_EQ(good.pointers, std::vector<uint32_t>{4});
    EXPECT_EQ(good.bytes.substr(0, 12), std::string("\x12\x34\x56\x78\0\0\0\x10\0\0\0\0", 12));
    EXPECT_EQ(good.bytes.substr(16), std::string("\0\0\0\x07", 4));
    EXPECT_FALSE(record(true).ok);
}
