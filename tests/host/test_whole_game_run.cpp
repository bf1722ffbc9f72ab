// The translated game's own main, state driver and front end on the
// whole-game synthetic image and data set (the fixture's game mode), as a
// real process through the real host: headless, software capture, paced by
// frames, ended by the frame limit or the replay's quit. What it pins: the
// title's pictures in turn and on past the intro movie, the extra button's
// jump to the main menu, the race set-up following the pad, the way from
// the main menu through the race loading to the race, the race driven by
// the pad to its finish in the shared replay run and that run again from
// its recording alone, and damaged data files ending cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/game_image_plant.h"
#include "support/guest_testbed.h"
#include "support/math_constants.h"
#include "support/sim_constants.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;
namespace gd = tessel::testbed::game_data;

// One press of host buttons at a guest frame, released two frames later.
struct Press {
    uint32_t frame, buttons;
};
constexpr uint32_t kButtonA = 0x0001;  // the pad's A: the game's confirm
constexpr uint32_t kButtonC = 0x0004;  // the pad's C: the game's extra action
constexpr uint32_t kButtonB = 0x0002;  // the pad's B: the game's back
constexpr uint32_t kButtonP = 0x0008;  // the pad's P: pause in the race
constexpr uint32_t kButtonDown = 0x0200, kButtonRight = 0x0800;
constexpr uint32_t kButtonUp = 0x0100, kButtonLeft = 0x0400;

// A run of the game: host frames, presses to replay, variables to add, and
// the host's output: every frame captured into dir/cap, or one screenshot
// into dir/shot (of host frame shot_frame, the last frame when negative),
// or, for a run whose pictures no check reads, none (the null renderer,
// which the host then paces as it does a capture). Each paces the game by
// frame permits: one guest frame a host frame, the same frames alike.
struct GameRun {
    uint32_t frames;
    std::vector<Press> presses = {};
    std::string env = "";
    bool capture = true;
    int shot_frame = -1;
    std::string args = "";  // further options
    uint32_t quit_frame = 0;  // a host quit event at this guest frame (0: none)
    bool pictures = true;     // false (with capture false): no renderer output
};

FixtureRun run_game(const fs::path& dir, const GameRun& run) {
    std::string args = "--headless --frames " + std::to_string(run.frames);
    if (run.capture) {
        args += " --capture cap";
    } else if (!run.pictures) {
        args += " --paced";
    } else {
        fs::create_directories(dir / "shot");
        args += " --screenshot shot/frame.ppm";
        if (run.shot_frame >= 0) args += " --screenshot-frame " + std::to_string(run.shot_frame);
    }
    if (!run.args.empty()) args += " " + run.args;
    if (!run.presses.empty()) {
        std::vector<std::pair<uint32_t, uint32_t>> presses;
        for (const Press& p : run.presses) presses.emplace_back(p.frame, p.buttons);
        std::ofstream(dir / "replay.ndjson") << tessel::testbed::press_replay(presses);
        args += " --replay-input replay.ndjson";
    }
    if (run.quit_frame) {
        tessel::trace::BrokerRecord quit;
        quit.guest_frame = run.quit_frame;
        quit.what = 1;
        std::ofstream(dir / "broker.ndjson") << tessel::trace::broker_line(quit);
        args += " --replay-broker broker.ndjson";
    }
    return tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game " + run.env,
        args);
}

// The capture's RGB at a point of the 576 x 432 frame (which sits 32
// pixels in and 24 down), and a 15-bit colour as the capture shows it.
std::string at(const FixtureFrame& f, int x, int y) {
    return f.pixels.substr((size_t(y + 24) * 640 + size_t(x + 32)) * 3, 3);
}
std::string rgb(uint16_t c) {
    auto channel = [](uint32_t v) { return static_cast<char>((v & 31u) << 3); };
    return {channel(c >> 10), channel(c >> 5), channel(c)};
}

// A 15-bit colour as the capture shows text drawn at full intensity: each
// 5-bit channel widened by repeating its top bits.
std::string text_rgb(uint16_t c) {
    auto channel = [](uint32_t v) { return static_cast<char>((v & 31u) << 3 | (v & 31u) >> 2); };
    return {channel(c >> 10), channel(c >> 5), channel(c)};
}

// Whether a frame shows title picture i: its top colour above the middle,
// its bottom colour below, corner to corner.
bool shows_title(const FixtureFrame& f, int i) {
    const gd::TitleColours c = gd::kTitleColours[i];
    return at(f, 0, 0) == rgb(c.top) && at(f, 575, 215) == rgb(c.top) && at(f, 0, 216) == rgb(c.bottom) &&
           at(f, 575, 431) == rgb(c.bottom);
}

// Whether a frame shows a still of one flat colour: the colour's RGB
// (BT.601, studio range) at points across the frame, within the decoder's
// and the 5-bit channels' rounding.
bool shows_still(const FixtureFrame& f, gd::StillColour c) {
    auto clamp = [](float v) { return v < 0 ? 0.0f : v > 255 ? 255.0f : v; };
    const float y = 1.164f * (c.y - 16), u = float(c.u) - 128, v = float(c.v) - 128;
    const float want[3] = {clamp(y + 1.596f * v), clamp(y - 0.392f * u - 0.813f * v), clamp(y + 2.017f * u)};
    for (int py : {8, 215, 423})
        for (int px : {8, 287, 567}) {
            const std::string p = at(f, px, py);
            for (int k = 0; k < 3; ++k)
                if (std::abs(float(static_cast<uint8_t>(p[k])) - want[k]) > 24) return false;
        }
    return true;
}

// The final frame line's primary and secondary state ("state=P snap=[S").
std::pair<long, long> final_states(const FixtureRun& r) {
    const std::string key = "[guest] final_frame seq=";
    const size_t line = r.out.find(key);
    if (line == std::string::npos) return {-1, -1};
    long seq = 0, state = 0, sub = 0;
    unsigned pc = 0;
    if (std::sscanf(r.out.c_str() + line, "[guest] final_frame seq=%ld pc=0x%x state=%ld snap=[%ld", &seq, &pc, &state,
                    &sub) != 4)
        return {-1, -1};
    return {state, sub};
}

}  // namespace

// Every subsystem's image constants go into one image: where two tables
// set one byte differently, one subsystem reads the other's value. The
// disagreements known today are listed (the image keeps the later table's
// bytes); any other fails. The image's sine table is the math kernels'.
TEST(WholeGameImage, SubsystemTablesAgreeWhereTheyMeet) {
    struct Known {
        uint32_t addr, size;
        const char* what;
    };
    const Known known[] = {
        {0x180fb8, 44, "the sine table: draw's copy rounds by 0.5 instead of 1.5 x 2^23, the world side's differs"},
        {0x13eba8, 4, "contacts' deepest depth (world side) and the chassis word +540 (car construction)"},
        {0x13ec1d, 8, "the allocator's source-file name"},
        {0x14abb4, 8, "punt's header"},
        {0x124e24, 8, "the main view's size: the scene tests' 320 x 240, the race picture's the display frame's"},
        {0x124e40, 4, "the draw context's far limit: the scene tests' half unit, the race picture's beyond the track"},
        {0x15f850, 4, "the draw library's reciprocal step constant: the tests' 1.5, the race picture's 2 (w = 1 / Z)"},
        {0x10d408, 8, "the shadow texture's size: the shadow tests' 1.5 x 2.5, the race's texture's 128 x 256 texels"},
        {0x177c04, 12, "the shadow vertices' colour words: the shadow tests' markers, the race's dark shadow"},
    };
    for (const auto& c : tessel::testbed::game_image::clashes()) {
        bool listed = false;
        for (const Known& k : known) listed = listed || (c.addr >= k.addr && c.addr < k.addr + k.size);
        EXPECT_TRUE(listed) << std::hex << "0x" << c.addr << ": " << c.first << " 0x" << unsigned(c.first_value)
                            << ", " << c.second << " 0x" << unsigned(c.second_value);
    }
    tessel::testbed::SyntheticImage& image = tessel::testbed::game_image::planted_image();
    // The car simulation's default surface table names its entries inside
    // the image (a game's bss holds other records), where the road entry
    // lies: full grip, no roughness.
    auto image_word = [&image](uint32_t addr) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t a = addr + k;
            const uint8_t b = a >= image.data_base ? image.data_byte(a - image.data_base) : image.text_byte(a - image.text_base);
            w = w << 8 | b;
        }
        return w;
    };
    const uint32_t entries = image_word(tessel::testbed::sim::kSurfaceTableAddr + 4);
    EXPECT_EQ(image_word(tessel::testbed::sim::kSurfaceTableAddr), 2u);
    EXPECT_GE(entries, image.text_base);
    EXPECT_LE(entries + 64, image.data_base + image.data_size);
    EXPECT_EQ(image_word(entries), std::bit_cast<uint32_t>(1.0f)) << "grip";
    EXPECT_EQ(image_word(entries + 28), 0u) << "roughness";
    for (uint32_t i = 0; i < 11; ++i) {
        const uint32_t off = tessel::testbed::math_image::kSineTable + 4 * i - image.data_base;
        const uint32_t bits = uint32_t(image.data_byte(off)) << 24 | uint32_t(image.data_byte(off + 1)) << 16 |
                              uint32_t(image.data_byte(off + 2)) << 8 | image.data_byte(off + 3);
        EXPECT_EQ(bits, std::bit_cast<uint32_t>(tessel::testbed::math_image::kSineTableValues[i])) << i;
    }
}

// Untouched, the title shows its first picture for 301 frames from its
// second frame, then the second: one guest frame a host frame (the game only
// counts frames), so host frame 310 shows the second picture. The run ends
// at its frame limit with exit 0, the state driver still on the title.
TEST(WholeGameRun, TitleShowsItsSecondPictureAfterTheFirst) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), {312, {}, "", false, 310});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.final_seq(), 312);
    EXPECT_EQ(final_states(r), (std::pair<long, long>{0, 3}));
    const std::vector<FixtureFrame> shot = tessel::testbed::read_capture_frames(dir.path() / "shot");
    ASSERT_EQ(shot.size(), 1u);
    EXPECT_TRUE(shows_title(shot[0], 1));
}

// Untouched to the end of the title: after the second picture the intro
// movie starts on the next VBL's display signal and plays to the end of its
// sound (on the diagnostic audio clock, one tick of 735 frames a host frame,
// so its length in frames does not depend on the machine), and the title
// goes on to the main menu, whose background shows.
TEST(WholeGameRun, TitleGoesOnPastTheIntroMovieToTheMainMenu) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), {700, {}, "M2_AUDIO_DIAGNOSTIC_CLOCK=1", false});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(final_states(r), (std::pair<long, long>{1, 27})) << r.out;
    const std::vector<FixtureFrame> shot = tessel::testbed::read_capture_frames(dir.path() / "shot");
    ASSERT_EQ(shot.size(), 1u);
    EXPECT_TRUE(shows_still(shot[0], gd::kMainMenuStill));
}

// The extra button (C) on the title jumps past the pictures and the intro
// movie to the main menu (state 1, sub-state 27), whose frames show its
// background still.
TEST(WholeGameRun, ExtraButtonLeavesTheTitleForTheMainMenu) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), {60, {{20, kButtonC}}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[input_recorder] replaying 2 records")) << r.err;
    EXPECT_EQ(final_states(r), (std::pair<long, long>{1, 27})) << r.out;
    const std::vector<FixtureFrame> frames = tessel::testbed::read_capture_frames(dir.path() / "cap");
    ASSERT_EQ(frames.size(), 60u);
    EXPECT_TRUE(shows_title(frames[19], 0));
    EXPECT_TRUE(shows_still(frames[59], gd::kMainMenuStill));
    EXPECT_FALSE(shows_still(frames[59], gd::kOptionsStill));
}

// Confirm on the main menu's first item starts the race loading (state 2)
// and, once the first loader is done, confirm starts the race: the state
// driver reaches the race state (3). The car simulation's timers run on the
// frame clock and every task has done its work before each VBL and frame
// permit, so the race starts at the same frame on any machine.
TEST(WholeGameRun, ConfirmOnTheMainMenuLoadsAndStartsTheRace) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run_game(dir.path(), {.frames = 600,
                                               .presses = {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}},
                                               .capture = false,
                                               .pictures = false});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(final_states(r).first, 3) << r.out;
}

// The final frame line from its sequence number to its snapshot words.
std::string final_line(const FixtureRun& r) {
    const size_t at = r.out.find("[guest] final_frame seq=");
    if (at == std::string::npos) return "";
    const size_t end = r.out.find(" host_frames=", at);
    return r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The guest frame at which the state driver entered the race (-1: never).
long race_start(const FixtureRun& r) {
    const std::string key = "[guest_state_change] primary 2 -> 3, secondary=17 (frame=";
    const size_t at = r.err.find(key);
    return at == std::string::npos ? -1 : std::atol(r.err.c_str() + at + key.size());
}

// The guest frame at which the race ended (state 3 to 4; -1: never).
long race_end(const FixtureRun& r) {
    const std::string key = "[guest_state_change] primary 3 -> 4, secondary=24 (frame=";
    const size_t at = r.err.find(key);
    return at == std::string::npos ? -1 : std::atol(r.err.c_str() + at + key.size());
}

// The hash a run's saved state was written with ("" when none was saved).
std::string saved_hash(const FixtureRun& r) {
    const std::string key = "[savestate] saved ";
    const size_t at = r.out.find(key);
    if (at == std::string::npos) return "";
    const size_t hash = r.out.find(" hash ", at);
    return hash == std::string::npos ? "" : r.out.substr(hash + 6, 16);
}

// A save state taken while the race loads, loaded in a second process that
// goes on: the main task waits for the VBL inside its frame at the end of a
// run (not a point a task can continue from), so the saving run gives the
// next VBL and saves with every task parked; the loading run starts with
// that frame's permit. Run A goes on to host frame 160 and saves; run B
// saves at host frame 90; run C loads B's state and runs the 70 frames
// left with the presses still due. C starts the race at A's frame and ends
// on A's guest frame in A's states, with A's frame counter (r27). (Their
// memory is not byte for byte A's: the command-list ring and the render
// targets are host state a save does not carry, so after the load the game
// writes its lists into another slot of the ring and draws over empty
// targets.)
TEST(WholeGameRun, SaveStateWhileTheRaceLoadsGoesOnInASecondProcess) {
    tessel::testbed::TempDir dir;
    const std::vector<Press> presses = {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}};
    const FixtureRun a = run_game(dir.path() / "a", {160, presses, "", false, -1, "--savestate-save a.state"});
    const FixtureRun b = run_game(dir.path() / "b", {90, presses, "", false, -1, "--savestate-save b.state"});
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    ASSERT_LT(b.final_seq(), 100) << "B saves before the last press";
    ASSERT_FALSE(saved_hash(b).empty()) << b.out << b.err;
    const FixtureRun c = run_game(dir.path() / "c", {70, {{100, kButtonA}}, "", false, -1,
                                                     "--savestate-load ../b/b.state --savestate-save c.state"});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_TRUE(c.has("[savestate] task continuation rehydrated slot=0 entry=0x11ef6c pc=0x2fb88")) << c.out;
    EXPECT_EQ(c.final_seq(), a.final_seq());
    EXPECT_EQ(final_states(c), final_states(a));
    EXPECT_EQ(final_line(c), final_line(a));
    EXPECT_EQ(final_states(a).first, 3) << "A reached the race";
    EXPECT_EQ(race_start(c), race_start(a));
    EXPECT_GT(race_start(a), b.final_seq()) << "the race starts after the save";
    EXPECT_FALSE(saved_hash(c).empty()) << "the loaded run saves again";
}

// One line of the run's trace without what differs between two runs of one
// replay (the run's id and the host's clock).
std::string without_run_fields(std::string line) {
    for (const char* key : {"\"run_id\":\"", "\"host_time\":"}) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const size_t value = at + std::strlen(key);
        const size_t end = line.find_first_of(key[std::strlen(key) - 1] == '"' ? "\"" : ",}", value);
        line.erase(value, end - value);
    }
    return line;
}

// Down and confirm on the main menu slide over to the race set-up (states 7
// and 6, then sub-state 28), which shows the background of the track the
// card's preferences chose; right steps the track choice, and the next
// track's background follows. Read from the shared replay run (down and A
// at frames 40 and 50, right at 110, B back to the main menu at 170).
TEST(WholeGameRun, RaceSetUpShowsTheTrackThePadChooses) {
    const tessel::testbed::SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    const FixtureRun& r = shared.run;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* change : {"primary 1 -> 7, secondary=27 (frame=51)", "primary 7 -> 6, secondary=27 (frame=71)",
                               "primary 6 -> 1, secondary=28 (frame=91)"})
        EXPECT_TRUE(r.has(std::string("[guest_state_change] ") + change)) << change;
    auto frame = [&](uint32_t n) { return tessel::testbed::read_capture_frame(shared.dir / "cap", n); };
    EXPECT_TRUE(shows_still(frame(45), gd::kMainMenuStill));
    EXPECT_TRUE(shows_still(frame(105), gd::kTrackStill[gd::kPrefsTrack]));
    EXPECT_TRUE(shows_still(frame(115), gd::kTrackStill[gd::kPrefsTrack + 1]));
    EXPECT_TRUE(shows_still(frame(169), gd::kTrackStill[gd::kPrefsTrack + 1]));
}

// Bad data: ten files of the set (data and card files alike) that the run
// reads (a clean run's asset-load trace names them), a fixed-seed choice
// of ten different ones, five cut to half and five with bytes inverted,
// one per run, through the title, the menu and the race loading. Every run
// ends at its frame limit or on the game's own error path (its exit, then
// the host's guest gate): never a crash, a hang or a sanitizer stop.
TEST(WholeGameRun, DamagedDataFilesEndCleanly) {
    const std::vector<Press> presses = {{20, kButtonC}, {40, kButtonA}};
    tessel::testbed::TempDir clean_dir;
    const FixtureRun clean =
        run_game(clean_dir.path(), {80, presses, "", false, -1, "--trace-file loads.ndjson --trace-filter asset_load"});
    ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
    const std::string loads = tessel::testbed::slurp(clean_dir.path() / "loads.ndjson");
    std::vector<std::string> paths;
    for (const auto* set : {&gd::files(), &gd::card_files()})
        for (const auto& f : *set)
            if (loads.find(f.path + "\",") != std::string::npos) paths.push_back(f.path);
    ASSERT_GE(paths.size(), 10u) << loads;
    std::shuffle(paths.begin(), paths.end(), std::mt19937(146));
    for (size_t run = 0; run < 10; ++run) {
        const std::string& path = paths[run];
        const char* kind = run % 2 ? "flip" : "cut";
        SCOPED_TRACE(path + "," + kind);
        tessel::testbed::TempDir dir;
        const FixtureRun r =
            run_game(dir.path(), {80, presses, "TESSEL_FIXTURE_DAMAGE=" + path + "," + kind, false});
        ASSERT_TRUE(r.code == 0 || r.code == 4) << r.code << "\n" << r.out << r.err;
        if (r.code == 4) {
            EXPECT_TRUE(r.has("[guest] task slot=0 exit#")) << r.out << r.err;
        }
    }
}

// Types ACE at the name entry on the keyboard (A, right, right, A, right,
// right, A, down, down, right to the end key and A), a press every ten
// frames after frame, then B (back) 50 frames after the last; returns the
// last key's frame.
uint32_t type_ace_and_leave(std::vector<Press>& presses, uint32_t frame) {
    const uint32_t typing[] = {kButtonA,     kButtonRight, kButtonRight, kButtonA,     kButtonRight,
                               kButtonRight, kButtonA,     kButtonDown,  kButtonDown,  kButtonRight,
                               kButtonRight, kButtonRight, kButtonRight, kButtonA};
    for (uint32_t b : typing) presses.push_back({frame += 10, b});
    presses.push_back({frame + 50, kButtonB});
    return frame;
}

// The pause menu taken as the race's camera starts moving between views
// (the pause holds that move): down, down, up, up walk the cursor over the
// menu's three items and back, and every paused frame shows the three
// panels and exactly one cursor, the current item's, over the race drawn
// afresh; once confirm on the first item resumes the race, no panel and no
// cursor is left on screen. (The world once drew nothing while the camera
// moved, so each cursor the menu drew stayed in the frame.)
TEST(WholeGameRun, PauseMenuShowsOneCursorAsItMovesDownAndBack) {
    tessel::testbed::TempDir dir;
    // The shared replay's way to the race, then P and the menu's presses.
    const std::vector<Press> presses = {
        {20, kButtonC},   {40, kButtonDown},  {50, kButtonA},    {110, kButtonRight}, {170, kButtonB},
        {215, kButtonUp}, {225, kButtonA},    {285, kButtonA},   {320, kButtonP},     {335, kButtonDown},
        {350, kButtonDown}, {365, kButtonUp}, {380, kButtonUp}, {400, kButtonA}};
    constexpr uint32_t kFrom = 300, kFrames = 480;
    const FixtureRun r = run_game(dir.path(), {kFrames, presses, "", true, -1,
                                               "--capture-frames " + std::to_string(kFrom) + "-"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    using tessel::testbed::at5, tessel::testbed::rgb5;
    const gd::MenuSprite* panels = &gd::kPauseSprites[0];
    // Off the skidpad the third item is quit, whose cursor is the last element.
    const gd::MenuSprite* cursors[3] = {&gd::kPauseSprites[3], &gd::kPauseSprites[4], &gd::kPauseSprites[6]};
    std::vector<int> items;  // the item the cursor stood on, in turn
    uint32_t paused = 0, resumed = 0;
    FixtureFrame f;
    for (uint32_t n = kFrom; n < kFrames; ++n) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "cap", n, f.pixels)) << n;
        const auto shown = [&](const gd::MenuSprite& e, uint16_t colour) { return at5(f, e.x, e.y) == rgb5(colour); };
        const long panels_shown =
            std::count_if(panels, panels + 3, [&](const gd::MenuSprite& e) { return shown(e, gd::kPausePanelColour); });
        int item = -1, cursors_shown = 0;
        for (int i = 0; i < 3; ++i)
            if (shown(*cursors[i], gd::kPauseCursorColour)) item = i, ++cursors_shown;
        if (panels_shown == 3) {
            ++paused;
            EXPECT_EQ(cursors_shown, 1) << "host frame " << n;
            if (items.empty() || items.back() != item) items.push_back(item);
        } else if (paused > 0) {
            ++resumed;
            EXPECT_EQ(panels_shown + cursors_shown, 0) << "host frame " << n << " after the pause";
        }
    }
    EXPECT_GE(paused, 70u) << "the pause lasts from P to confirm";
    EXPECT_GT(resumed, 0u) << "the race resumed";
    EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 1, 0}));
}

// The race left from its pause menu, the name entry, the post-race table
// and the host's quit: P pauses the race (sub-state 18), down twice and
// confirm take the pause menu's quit, which ends the race unfinished (state
// 4, outcome 2: no lap time, and the speed an unfinished race gets, which
// takes the card's open last speed slot of the track), so the name entry
// follows (1/32) over the high-score screens' background, the table's
// stored rows in the art image's two fonts. The replay types ACE on the
// keyboard (A, right, right, A, right, right, A, down, down, right to the
// end key and A); the entry is saved to the card and the post-race table
// (1/31) follows; back leaves it for the main menu (1/27), and the host's
// quit event from the replay ends the run with exit 0 before its frame
// limit.
TEST(WholeGameRun, RaceLeftFromThePauseTakesANameSavesItAndQuits) {
    tessel::testbed::TempDir dir;
    std::vector<Press> presses = {{20, kButtonC},  {40, kButtonA},     {100, kButtonA},
                                  {200, kButtonP}, {210, kButtonDown}, {220, kButtonDown}, {230, kButtonA}};
    const uint32_t frame = type_ace_and_leave(presses, 260);
    const FixtureRun r = run_game(dir.path(), {800, presses, "", true, -1, "", frame + 140});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[input_recorder] broker replaying 1 records")) << r.err;
    EXPECT_TRUE(r.has("primary 3 -> 4, secondary=24")) << r.err;
    EXPECT_TRUE(r.has("primary 4 -> 1, secondary=32")) << "the name entry";
    EXPECT_TRUE(r.has("secondary 32 -> 31")) << "the name was entered";
    EXPECT_EQ(final_states(r), (std::pair<long, long>{1, 27})) << r.out;
    // The capture is read one frame at a time (it holds hundreds of them).
    const fs::path cap = dir.path() / "cap";
    const uint32_t count = tessel::testbed::capture_frame_count(cap);
    ASSERT_GT(count, 400u);
    EXPECT_LT(count, 800u) << "the quit ended the run before its frame limit";
    EXPECT_TRUE(shows_still(tessel::testbed::read_capture_frame(cap, count - 1), gd::kMainMenuStill))
        << "the main menu after the table";

    // The name entry's first frame: its background where nothing is drawn;
    // each stored row's lap time (the 0 and 1 of "0:1x.00") and the row's
    // names (TESSEL, glyph by glyph, the speed's only in the four rows not
    // open: the new row's fields, and the result block drawn after them,
    // draw in the highlight colour, which the WholeGameScreens tests read).
    uint32_t entry = 0;
    FixtureFrame t;
    for (uint32_t f = 1; f < count && !entry; ++f)
        if (tessel::testbed::read_capture_pixels(cap, f, t.pixels) && shows_still(t, gd::kHighScoreStill)) entry = f;
    ASSERT_GT(entry, 0u) << "the name entry is shown";
    auto glyph_at = [&t](float x, int32_t y, size_t k) { return at(t, static_cast<int>(x) + 16 * int(k) + 8, y + 8); };
    const std::string name = gd::kHighScoreName;
    for (uint32_t row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const int32_t y = gd::table_row_y(row);
        EXPECT_EQ(glyph_at(gd::kTimeX, y, 0), text_rgb(gd::kHudGlyphColours[gd::hud_glyph_of_digit(0)]));
        EXPECT_EQ(glyph_at(gd::kTimeX, y, 2), text_rgb(gd::kHudGlyphColours[gd::hud_glyph_of_digit(1)]));
        for (size_t k = 0; k < name.size(); ++k) {
            EXPECT_EQ(glyph_at(gd::kTimeNameX, y, k), text_rgb(gd::name_glyph_colour(name[k]))) << k;
            if (row < 4) {
                EXPECT_EQ(glyph_at(gd::kSpeedNameX, y, k), text_rgb(gd::name_glyph_colour(name[k]))) << k;
            }
        }
    }

    // The card's table as saved: the set's file but for the track's last
    // speed entry, the unfinished race's speed (0) under the typed name
    // (written over the default name NEW, whose end keeps the bytes behind
    // it).
    std::string want = gd::card_files()[1].bytes;
    const size_t slot = gd::speed_entry_at(gd::kPrefsTrack, 4);
    want.replace(slot, 20, std::string(4, '\0') + std::string("ACE\0EL", 6) + std::string(10, '\0'));
    const std::string saved = tessel::testbed::slurp(dir.path() / "card" / "hiscores");
    EXPECT_TRUE(saved == want);
    EXPECT_EQ(saved.size(), 1200u);
}

// The four race entries' places (x, z), laps, next checkpoint and height,
// one record a simulation tick, from the fixture's car log; with
// computer_drives, also each line's computer byte (the game record's +112:
// 1 while the computer drives the player's car).
using tessel::testbed::CarPlace;
// The car log's places tick by tick (and, when asked, whether the computer
// drove the player's car at each).
std::vector<std::vector<CarPlace>> car_places(const FixtureRun& r, std::vector<int>* computer_drives = nullptr) {
    std::vector<std::vector<CarPlace>> ticks;
    for (tessel::testbed::CarTick& t : tessel::testbed::car_log(r)) {
        if (computer_drives) computer_drives->push_back(t.computer);
        ticks.push_back(std::move(t.cars));
    }
    return ticks;
}

// A run into the race (the title's extra button, confirm on the main menu
// and once the race has loaded) of the given host frames, with the car log
// every log_every simulation ticks.
FixtureRun race_run(const fs::path& dir, uint32_t frames, uint32_t log_every) {
    return run_game(dir, {.frames = frames,
                          .presses = {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}},
                          .env = "TESSEL_FIXTURE_CAR_LOG=" + std::to_string(log_every),
                          .capture = false,
                          .pictures = false});
}

// The race's cars drive: after the race starts, the simulation (four
// physics sub-steps a tick, on the image's car tables: the simple-model car
// of every opponent type on the first engine and gearbox, the full-model
// car of every body) moves each of the three computer cars along its line
// from its grid place, and the player's car, which the computer drives up
// to the start line, off its grid place too; every car's place a number
// (no NaN from unset car data: the player's full-model car was NaN from its
// first step without the math library's constants), and none has finished
// a lap in the race's first seconds. The player's car rolls on its tires:
// its height stays near its resting height (it hopped up to 2 m, and was
// put back on the grid again and again, while the image's surface table
// pointed at entries outside the image: the player's set-up block, read as
// a bumpy surface).
TEST(WholeGameRun, ComputerCarsDriveFromTheGridWithoutNaN) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = race_run(dir.path(), 260, 1);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::vector<CarPlace>> ticks = car_places(r);
    ASSERT_GT(ticks.size(), 60u) << r.out;
    // The first tick's places are the entries' reset values; the cars
    // stand on the grid from the second.
    const std::vector<CarPlace>& grid = ticks[1];
    const std::vector<CarPlace>& last = ticks.back();
    ASSERT_EQ(grid.size(), 4u);
    ASSERT_EQ(last.size(), 4u);
    for (const std::vector<CarPlace>& t : ticks) ASSERT_EQ(t.size(), 4u);
    for (size_t car = 0; car < 4; ++car) {
        SCOPED_TRACE(car);
        for (size_t t = 1; t < ticks.size(); ++t)
            ASSERT_TRUE(std::isfinite(ticks[t][car].x) && std::isfinite(ticks[t][car].z)) << "tick " << t + 1;
        EXPECT_EQ(last[car].laps, 0);
        EXPECT_GT(std::hypot(last[car].x - grid[car].x, last[car].z - grid[car].z), 5.0f);
    }
    for (size_t t = 1; t < ticks.size(); ++t) {
        EXPECT_GT(ticks[t][0].y, 0.3f) << "tick " << t + 1;
        EXPECT_LT(ticks[t][0].y, 0.7f) << "tick " << t + 1;
    }
}

// A race against computer cars starts rolling: the computer drives the
// player's car from its grid place (behind the line, on the straight the
// oval starts on) through the points ahead of the grid to the line; its
// first crossing is the grid's (no lap counted) and hands the car to the
// pad, for good. Up to then the player's car heads for the points in
// order, never for one behind the grid.
TEST(WholeGameRun, PlayerCarCrossesTheLineAndThePadTakesOver) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = race_run(dir.path(), 480, 1);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<int> ai;
    const std::vector<std::vector<CarPlace>> ticks = car_places(r, &ai);
    ASSERT_EQ(ai.size(), ticks.size());
    ASSERT_GT(ticks.size(), 250u) << r.out;
    size_t handover = 0;
    for (size_t t = 1; t < ai.size() && !handover; ++t)
        if (ai[t - 1] == 1 && ai[t] == 0) handover = t;
    ASSERT_GT(handover, 1u) << "the computer hands the player's car over";
    for (size_t t = 1; t < handover; ++t) {
        ASSERT_EQ(ai[t], 1) << "tick " << t + 1;
        EXPECT_GE(ticks[t][0].checkpoint, ticks[t - 1][0].checkpoint) << "tick " << t + 1;
    }
    for (size_t t = handover; t < ai.size(); ++t) ASSERT_EQ(ai[t], 0) << "tick " << t + 1;
    // The line lies at the oval's first point, in the middle of its lower
    // straight, which the grid lies on behind it. (The logged places are the
    // race's drawn ones, which trail the simulation's by a few metres.)
    EXPECT_LT(ticks[1][0].x, gd::kOvalCentreX - 10.0f);
    EXPECT_NEAR(ticks[handover][0].x, gd::kOvalCentreX, 10.0f);
    EXPECT_EQ(ticks[handover][0].laps, 0) << "the grid's crossing counts no lap";
    EXPECT_EQ(ticks.back()[0].laps, 0);
}

// The computer cars follow the oval: from the grid over the line, along
// the straight and through the first bend, each passes the track's points
// one by one (with the simple car's lateral springs restoring; pushed on by
// them, each spun out by the second point and drove on backwards or across
// the infield; and with the image's state tables, which keep them driving).
TEST(WholeGameRun, ComputerCarsFollowTheOvalPastTheLine) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = race_run(dir.path(), 900, 10);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::vector<CarPlace>> ticks = car_places(r);
    ASSERT_GT(ticks.size(), 60u) << r.out;
    for (size_t car = 1; car < 4; ++car) {
        SCOPED_TRACE(car);
        EXPECT_GE(ticks.back()[car].checkpoint, 11) << "past the line and through the first bend";
        EXPECT_LT(ticks.back()[car].checkpoint, 30) << "not put back on a point across the infield";
        EXPECT_EQ(ticks.back()[car].laps, 0);
    }
}

// A race finished on laps: on the small oval the race runs its three laps
// (the fewest the game offers) and the game's own finish follows: the
// final-lap and winner messages, the player's finish once its third lap
// is counted, the race's end (state 4) and, as the finished race's result
// takes a place in the card's table, the name entry (1/32), where the
// replay types ACE; the entry is saved to the card's hiscores, the post-race
// table (1/31) follows, back leaves it for the main menu and the host's quit
// ends the run with exit 0. The player's car is driven by the host's
// player-AI switch (M2_PLAYER_AI=1): the computer drives it the whole race;
// the pad's presses stay the menus' and the name's (the race driven by the
// pad is PadDrivesTheReplayRunsRaceToTheFinishOnLaps').
TEST(WholeGameRun, RaceFinishesOnLapsThenTheNameEntryAndTheTable) {
    tessel::testbed::TempDir dir;
    std::vector<Press> presses = {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}};
    constexpr uint32_t kAfterTheFinish = 5300;  // the race ends near guest frame 4990
    const uint32_t last_key = type_ace_and_leave(presses, kAfterTheFinish);
    const FixtureRun r = run_game(dir.path(), {last_key + 400, presses, "M2_PLAYER_AI=1 TESSEL_FIXTURE_CAR_LOG=30",
                                               false, -1, "", last_key + 140});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char* said : {"Final lap\n", "Winner!\n", "Player finished\n"}) EXPECT_TRUE(r.has(said)) << said;
    EXPECT_TRUE(r.has(" malformed=0 ")) << "every command list of the race is well formed (the car shadows' among them)";
    const long end = race_end(r);
    ASSERT_GT(end, 1000) << r.err;
    EXPECT_LT(end, long(kAfterTheFinish)) << "the race is over before the replay types";
    EXPECT_TRUE(r.has("primary 4 -> 1, secondary=32")) << "the name entry";
    EXPECT_TRUE(r.has("secondary 32 -> 31")) << "the name was entered";
    EXPECT_EQ(final_states(r), (std::pair<long, long>{1, 27})) << r.out;
    const std::vector<FixtureFrame> shot = tessel::testbed::read_capture_frames(dir.path() / "shot");
    ASSERT_EQ(shot.size(), 1u);
    EXPECT_TRUE(shows_still(shot[0], gd::kMainMenuStill)) << "the main menu at the quit";

    // The player's laps, counted one by one up to the race's three.
    const std::vector<std::vector<CarPlace>> ticks = car_places(r);
    ASSERT_GT(ticks.size(), 100u);
    long laps = 0;
    for (const std::vector<CarPlace>& t : ticks) {
        ASSERT_EQ(t.size(), 4u);
        ASSERT_TRUE(t[0].laps == laps || t[0].laps == laps + 1) << laps << " then " << t[0].laps;
        laps = t[0].laps;
    }
    EXPECT_EQ(laps, 3);

    // The typed name is in the track's part of the saved table.
    const std::string saved = tessel::testbed::slurp(dir.path() / "card" / "hiscores");
    ASSERT_EQ(saved.size(), 1200u);
    EXPECT_NE(saved.substr(200 * gd::kPrefsTrack, 200).find(std::string("ACE\0", 4)), std::string::npos);
}

// In the recorder's format: buttons held from frame to frame + frames each
// (pressed at the first, released at the last), any number held at once,
// in frame order.
struct Hold {
    uint32_t frame, buttons, frames;
};
std::string hold_replay(const std::vector<Hold>& holds) {
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> edges;  // frame, (pressed, released)
    for (const Hold& h : holds) {
        edges.push_back({h.frame, {h.buttons, 0}});
        edges.push_back({h.frame + h.frames, {0, h.buttons}});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string lines;
    uint32_t held = 0;
    uint64_t sequence = 0;
    for (const auto& [frame, change] : edges) {
        held = (held | change.first) & ~change.second;
        tessel::trace::InputRecord r;
        r.sequence = sequence++;
        r.guest_frame = frame;
        r.buttons = held;
        r.pressed = change.first;
        r.released = change.second;
        lines += tessel::trace::input_line(r);
    }
    return lines;
}

// Once the line hands the player's car over, the pad drives it through the
// race's pad map: up held opens the throttle (the car goes faster than the
// one left alone, which only rolls on), left held a moment steers it left,
// toward the oval's inside (AI z grows), where the car left alone keeps its
// line. Two runs of one race, the second with up held from guest frame 300
// and left from 400 to 430.
TEST(WholeGameRun, PadDrivesThePlayersCarOnceTheLineHandsItOver) {
    const std::vector<Hold> menus = {{20, kButtonC, 2}, {40, kButtonA, 2}, {100, kButtonA, 2}};
    std::vector<Hold> driven = menus;
    driven.push_back({300, kButtonUp, 400});
    driven.push_back({400, kButtonLeft, 30});
    std::vector<std::vector<CarPlace>> logs[2];
    for (int i = 0; i < 2; ++i) {
        tessel::testbed::TempDir dir;
        std::ofstream(dir.path() / "replay.ndjson") << hold_replay(i == 0 ? menus : driven);
        const FixtureRun r = run_game(dir.path(), {.frames = 800,
                                                   .env = "TESSEL_FIXTURE_CAR_LOG=1",
                                                   .capture = false,
                                                   .args = "--replay-input replay.ndjson",
                                                   .pictures = false});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        logs[i] = car_places(r);
    }
    const std::vector<std::vector<CarPlace>>&alone = logs[0], &driven_log = logs[1];
    ASSERT_GT(alone.size(), 350u);
    ASSERT_EQ(driven_log.size(), alone.size()) << "one simulation tick a frame alike";
    // Up to the first press the two races are one.
    EXPECT_EQ(driven_log[150][0].x, alone[150][0].x);
    auto path_from_150 = [](const std::vector<std::vector<CarPlace>>& log) {
        float length = 0;
        for (size_t t = 151; t < log.size(); ++t)
            length += std::hypot(log[t][0].x - log[t - 1][0].x, log[t][0].z - log[t - 1][0].z);
        return length;
    };
    const CarPlace& a = alone.back()[0];
    const CarPlace& d = driven_log.back()[0];
    EXPECT_GT(path_from_150(driven_log), 1.2f * path_from_150(alone)) << "the throttle";
    EXPECT_GT(d.z, a.z + 5.0f) << "the left turn";
    EXPECT_NEAR(a.z, alone[150][0].z, 3.0f) << "left alone the car keeps its line";
}

// The car log's lines as the fixture printed them, in order.
using tessel::testbed::log_lines;
std::vector<std::string> car_log_lines(const FixtureRun& r) { return log_lines(r, "[fixture-car] tick="); }

// The shared replay run's race, driven by the pad to its finish: the
// fixture's driver (TESSEL_FIXTURE_DRIVE=1) holds up, down, left and right
// as the player's car needs from the line's handover on, each change
// joining the run's replay, and the host's --record-input writes the
// replay as applied. The race pauses once in its first lap, before the
// handover (17 -> 18 -> 17), runs its three laps counted one by one, the
// computer driving the player's car only before the line; the player
// finishes, the race ends (state 4) and, as the finished race's result
// takes a place in the card's table, the name entry follows (1/32), where
// the replay types ACE; the entry is saved to the card's hiscores, the
// post-race table (1/31) follows, back leaves it for the main menu and the
// host's quit ends the run with exit 0 before its frame limit.
TEST(WholeGameRun, PadDrivesTheReplayRunsRaceToTheFinishOnLaps) {
    const tessel::testbed::SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    const FixtureRun& a = shared.run;
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_TRUE(a.has("[input_recorder] broker replaying 1 records")) << a.err;
    EXPECT_TRUE(a.has("[gfx] frame clock: guest timers follow the VBLs"));
    for (const char* said : {"Final lap\n", "Player finished\n"}) EXPECT_TRUE(a.has(said)) << said;
    const long start = race_start(a), end = race_end(a);
    ASSERT_GT(start, 0) << a.err;
    ASSERT_GT(end, 1000) << a.err;
    const std::string pause = "secondary 17 -> 18 (primary=3, frame=", resume = "secondary 18 -> 17 (primary=3, frame=";
    ASSERT_TRUE(a.has(pause) && a.has(resume)) << a.err;
    const long paused = std::atol(a.err.c_str() + a.err.find(pause) + pause.size());
    const long resumed = std::atol(a.err.c_str() + a.err.find(resume) + resume.size());
    EXPECT_TRUE(start < paused && paused + 20 < resumed) << paused << " " << resumed;
    EXPECT_EQ(a.err.find(pause, a.err.find(pause) + 1), std::string::npos) << "one pause";
    EXPECT_TRUE(a.has("primary 4 -> 1, secondary=32")) << "the name entry";
    EXPECT_TRUE(a.has("secondary 32 -> 31")) << "the name was entered";
    EXPECT_EQ(final_states(a), (std::pair<long, long>{1, 27})) << a.out;
    EXPECT_LT(a.final_seq() + 100, long(tessel::testbed::kWholeGameFrames)) << "the quit ended the run";
    const std::string saved = tessel::testbed::slurp(shared.dir / "card" / "hiscores");
    ASSERT_EQ(saved.size(), 1200u);
    EXPECT_NE(saved.substr(200 * (gd::kPrefsTrack + 1), 200).find(std::string("ACE\0", 4)), std::string::npos)
        << "on the table of the track the set-up chose";

    // The player's laps, counted one by one up to the race's three, by the
    // pad: the computer drives the car only before the line (and, after
    // the finish, to the race's end); the first lap starts after the pause.
    std::vector<int> computer;
    const std::vector<std::vector<CarPlace>> ticks = car_places(a, &computer);
    const std::vector<tessel::testbed::CarTick> log = tessel::testbed::car_log(a);
    ASSERT_GT(ticks.size(), 100u) << a.out;
    long laps = 0;
    size_t handover = 0;
    for (size_t t = 0; t < ticks.size(); ++t) {
        ASSERT_EQ(ticks[t].size(), 4u);
        ASSERT_TRUE(ticks[t][0].laps == laps || ticks[t][0].laps == laps + 1) << laps << " then " << ticks[t][0].laps;
        laps = ticks[t][0].laps;
        if (!handover && computer[t] == 0) handover = t;
        if (handover && laps < 3) {
            EXPECT_EQ(computer[t], 0) << "tick line " << t;
        }
    }
    EXPECT_EQ(laps, 3);
    ASSERT_GT(handover, 0u);
    EXPECT_GT(long(log[handover].frame), resumed) << "the pad takes over after the pause";

    // The result's average speed, saved with the typed name on the new
    // (last) row of the track's speed list: the oval's three laps over the
    // player's race time in hours, single precision, the product first.
    // The race time (the laps' ticks) runs from the line's handover to the
    // third lap's count, each seen in the car log to within its 30 ticks:
    // a whole number of ticks in that window gives the saved value.
    auto tick_of = [&log](size_t t) { return long(log[t].tick); };
    size_t finish = handover;
    while (finish < ticks.size() && ticks[finish][0].laps < 3) ++finish;
    ASSERT_TRUE(finish < ticks.size() && handover > 0);
    const long shortest = tick_of(finish - 1) - tick_of(handover), longest = tick_of(finish) - tick_of(handover - 1);
    const size_t row = gd::speed_entry_at(gd::kPrefsTrack + 1, 4);
    ASSERT_EQ(saved.compare(row + 4, 4, std::string("ACE\0", 4)), 0);
    const float speed = gd::entry_speed(saved, row);
    long race_ticks = 0;
    for (long t = shortest; t <= longest && !race_ticks; ++t) {
        const float hours = static_cast<float>(t) / gd::kTicksAnHour;
        if (gd::kOvalLapMiles * static_cast<float>(gd::kRaceLaps) / hours == speed) race_ticks = t;
    }
    EXPECT_GT(race_ticks, 0) << "a speed of " << speed << " mph is no race time of " << shortest << " to " << longest
                             << " ticks";

    // The recording holds the driving: the throttle, the brake, left and
    // right each pressed during the race.
    uint32_t driven = 0;
    tessel::trace::read_replay_lines((shared.dir / "recorded.ndjson").string(), [&](std::string_view line) {
        tessel::trace::InputRecord r;
        if (tessel::trace::parse_input_line(line, r) && r.guest_frame > uint32_t(resumed) && r.guest_frame < end)
            driven |= r.pressed;
    });
    EXPECT_EQ(driven, kButtonUp | kButtonDown | kButtonLeft | kButtonRight);
}

// The shared run's recording replayed alone (no driver): the same run.
// Its captured frames byte for byte (the front end, the race's start, its
// pause and the pad's taking over whole; the race every 30th frame; the
// finish, the name entry, the table and the quit whole), its mixed audio
// sample for sample, its trace (the first 600 frames) line by line (but
// for the run's id and host times), the car log tick for tick, the race's end frame and the table it
// saves to the card. A run is paced by frames, so whatever else the
// machine does changes nothing in it. The shared run's pictures at named
// points (up to the race a capture's index is its guest frame): the title,
// the main menu, the race set-up and its next track, the main menu again,
// the high-score screens after the race and the main menu at the quit;
// its trace holds the car simulation's metronome request (sent at 0xb3a8)
// and the waits of its loop (0xb7c8), on the kernel.
TEST(WholeGameRun, RecordedReplayGivesTheSameRunWithoutTheDriver) {
    tessel::testbed::TempDir dir;
    const tessel::testbed::SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(shared.run.code, 0) << shared.run.err;
    const FixtureRun b = tessel::testbed::run_whole_game_replay(TESSEL_FIXTURE_BINARY, shared, dir.path());
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    EXPECT_TRUE(b.has("Player finished\n"));
    EXPECT_EQ(race_end(b), race_end(shared.run));
    EXPECT_TRUE(car_log_lines(b) == car_log_lines(shared.run)) << "the replayed race is the driven one";
    EXPECT_EQ(final_line(b), final_line(shared.run));
    EXPECT_TRUE(tessel::testbed::slurp(dir.path() / "card" / "hiscores") ==
                tessel::testbed::slurp(shared.dir / "card" / "hiscores"))
        << "the replay saves the same table";

    const fs::path cap = shared.dir / "cap", cap_again = dir.path() / "cap";
    auto frame = [&](uint32_t n) { return tessel::testbed::read_capture_frame(cap, n); };
    EXPECT_TRUE(shows_title(frame(10), 0)) << "the title";
    EXPECT_TRUE(shows_still(frame(30), gd::kMainMenuStill)) << "the main menu";
    EXPECT_TRUE(shows_still(frame(105), gd::kTrackStill[gd::kPrefsTrack])) << "the race set-up";
    EXPECT_TRUE(shows_still(frame(150), gd::kTrackStill[gd::kPrefsTrack + 1])) << "the next track";
    EXPECT_TRUE(shows_still(frame(214), gd::kMainMenuStill)) << "back on the main menu";

    // The second run is the first, frame by frame over the captured ones.
    const uint32_t last = static_cast<uint32_t>(shared.run.final_seq() + 200);
    std::string mine, again;
    uint32_t compared = 0, final_frame = 0;
    bool table = false;
    FixtureFrame f;
    for (uint32_t n = 0; n < last; ++n) {
        const bool have = tessel::testbed::read_capture_pixels(cap, n, mine);
        ASSERT_EQ(tessel::testbed::read_capture_pixels(cap_again, n, again), have) << "frame " << n;
        if (!have) continue;
        ASSERT_TRUE(tessel::testbed::whole_game_captured(n)) << "frame " << n << " was not chosen";
        ASSERT_TRUE(mine == again) << "frame " << n;
        ++compared;
        final_frame = n;
        if (n > 6000 && !table) {
            f.pixels = mine;
            table = shows_still(f, gd::kHighScoreStill);
        }
    }
    EXPECT_GT(compared, 900u);
    EXPECT_TRUE(table) << "the high-score screens";
    EXPECT_TRUE(shows_still(frame(final_frame), gd::kMainMenuStill)) << "the main menu at the quit";
    const std::string audio = tessel::testbed::slurp(shared.dir / "audio.raw");
    // The mix's capture keeps the run's last 30 s (1,800 host frames of 735
    // frames of five 16-bit values): the race's last laps to the quit.
    EXPECT_EQ(audio.size(), size_t{1800} * 735 * 10);
    EXPECT_TRUE(audio == tessel::testbed::slurp(dir.path() / "audio.raw"));
    // The whole run's mix, a second at a time: each window's count of
    // non-zero frames and peak per source (music, voices, streams, DSP,
    // output) and the voices playing at its end, the same in both runs; the
    // front end, the race (engines heard) and the screens after it among them.
    const std::vector<std::string> windows = log_lines(shared.run, "[audio-mix] w=");
    EXPECT_GE(windows.size(), size_t(shared.run.final_seq()) / 60) << "a window a second of the whole run";
    EXPECT_TRUE(log_lines(b, "[audio-mix] w=") == windows) << "the two runs mix the same, second by second";

    std::ifstream trace(shared.dir / "trace.ndjson"), trace_again(dir.path() / "trace.ndjson");
    bool metronome = false, loop_wait = false;
    size_t i = 0;
    for (std::string line, line_again; std::getline(trace, line); ++i) {
        ASSERT_TRUE(std::getline(trace_again, line_again)) << "the second trace ends at line " << i;
        ASSERT_EQ(without_run_fields(line), without_run_fields(line_again)) << "trace line " << i;
        if (line.find("\"event_kind\":\"selector_call\"") == std::string::npos) continue;
        metronome = metronome || (line.find("\"payload\":{\"folio\":1,") != std::string::npos &&
                                  line.find("\"pc\":" + std::to_string(0xb3a8) + ",") != std::string::npos);
        loop_wait = loop_wait || line.find("\"pc\":" + std::to_string(0xb7c8) + ",") != std::string::npos;
    }
    std::string extra;
    EXPECT_FALSE(std::getline(trace_again, extra)) << "the second trace is longer";
    EXPECT_GT(i, 0u);
    EXPECT_TRUE(metronome);
    EXPECT_TRUE(loop_wait);
}

// A run whose pictures no check reads: --paced keeps a headless run with
// the null renderer on frame permits, so it goes as a screenshot run of the
// same replay does, into the race: the same state changes at the same
// frames, the car log's every line and the same final frame line.
TEST(WholeGameRun, PacedRunWithoutPicturesGoesAsTheDrawnRun) {
    tessel::testbed::TempDir dir;
    const std::vector<Press> presses = {{20, kButtonC}, {40, kButtonA}, {100, kButtonA}};
    FixtureRun runs[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path d = dir.path() / std::to_string(i);
        fs::create_directories(d);
        runs[i] = run_game(d, {.frames = 360,
                               .presses = presses,
                               .env = "TESSEL_FIXTURE_CAR_LOG=1",
                               .capture = false,
                               .pictures = i == 0});
        ASSERT_EQ(runs[i].code, 0) << runs[i].out << runs[i].err;
    }
    const FixtureRun &drawn = runs[0], &bare = runs[1];
    EXPECT_TRUE(bare.has("[gfx] headless: null backend")) << bare.out;
    EXPECT_TRUE(bare.has("[gfx] capture pacing: guest frame permits")) << bare.out;
    EXPECT_GT(race_start(drawn), 0) << drawn.err;
    EXPECT_EQ(race_start(bare), race_start(drawn));
    EXPECT_GT(car_log_lines(drawn).size(), 50u) << drawn.out;
    EXPECT_TRUE(car_log_lines(bare) == car_log_lines(drawn));
    EXPECT_EQ(final_line(bare), final_line(drawn));
}

namespace {

// A still's colour in 5-bit channels, converted as shows_still converts it.
tessel::testbed::Rgb5 still_rgb5(gd::StillColour c) {
    auto clamp = [](float v) { return v < 0 ? 0.0f : v > 255 ? 255.0f : v; };
    const float y = 1.164f * (c.y - 16), u = float(c.u) - 128, v = float(c.v) - 128;
    return {int(clamp(y + 1.596f * v)) >> 3, int(clamp(y - 0.392f * u - 0.813f * v)) >> 3,
            int(clamp(y + 2.017f * u)) >> 3};
}

// The still's colour exactly (by 5-bit channels) at every one of
// shows_still's probe points: the still alone, faded by nothing.
bool shows_still_exactly(const FixtureFrame& f, gd::StillColour c) {
    const tessel::testbed::Rgb5 want = still_rgb5(c);
    for (int py : {8, 215, 423})
        for (int px : {8, 287, 567})
            if (!(tessel::testbed::at5(f, px, py) == want)) return false;
    return true;
}

bool sprites_shown(const FixtureFrame& f, const gd::MenuSprite* first, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!(tessel::testbed::at5(f, first[i].x, first[i].y) == tessel::testbed::rgb5(first[i].colour))) return false;
    return true;
}

// One row of the README's frame table: host frames from-to, "about" when
// the edges are near those frames rather than on them.
struct FrameRow {
    bool about = false;
    uint32_t from = 0, to = 0;
    std::string shows;
};

// The rows of the table in the README's section on the whole game.
std::vector<FrameRow> readme_frame_rows() {
    std::ifstream readme(fs::path(tessel::testbed::source_dir()) / "README.md");
    std::vector<FrameRow> rows;
    bool in_section = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## See the whole game without game data";
        if (!in_section || line.rfind("| ", 0) != 0) continue;
        FrameRow row;
        std::string frames = line.substr(2, line.find(" | ") - 2);
        if (frames.rfind("about ", 0) == 0) {
            row.about = true;
            frames.erase(0, 6);
        }
        unsigned from = 0, to = 0;
        if (std::sscanf(frames.c_str(), "%u-%u", &from, &to) != 2) continue;  // the header
        row.from = from;
        row.to = to;
        const size_t text = line.find(" | ") + 3;
        row.shows = line.substr(text, line.rfind(" |") - text);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// The README's table of what the whole game's capture shows when is the
// shared replay run's: each row's picture holds from its first frame to
// its last and not on the captured frame before. An "about" row's edges
// lie within 10 frames and 1% of the frames the README names (a change of
// the race's physics may move them a little); the others' on them.
TEST(WholeGameRun, ReadmeFrameTableIsWhatTheCaptureShows) {
    const tessel::testbed::SharedRun shared = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(shared.run.code, 0) << shared.run.err;
    using Shows = bool (*)(const FixtureFrame&);
    static constexpr Shows main_menu = [](const FixtureFrame& f) {
        return shows_still_exactly(f, gd::kMainMenuStill) && sprites_shown(f, &gd::kMenuLabel, 1);
    };
    static constexpr Shows race = [](const FixtureFrame& f) {
        return sprites_shown(f, gd::kInfoBarSprites, 3) && !sprites_shown(f, &gd::kPauseSprites[0], 1);
    };
    const struct {
        const char* shows;
        Shows check;
    } kChecks[] = {
        {"the title's first picture", [](const FixtureFrame& f) { return shows_title(f, 0); }},
        {"the main menu", main_menu},
        {"the race set-up over the background of the track the card's preferences chose",
         [](const FixtureFrame& f) { return shows_still_exactly(f, gd::kTrackStill[gd::kPrefsTrack]); }},
        {"the race set-up over the next track's background, once the replay steps right",
         [](const FixtureFrame& f) { return shows_still_exactly(f, gd::kTrackStill[gd::kPrefsTrack + 1]); }},
        {"the main menu again; from frame 226 the race loads behind its picture",
         [](const FixtureFrame& f) { return shows_still_exactly(f, gd::kMainMenuStill); }},
        {"the race's opening wipe over that picture",
         [](const FixtureFrame& f) {
             return !shows_still_exactly(f, gd::kMainMenuStill) && !race(f) &&
                    !sprites_shown(f, gd::kPauseSprites, 3);
         }},
        {"the race (see below)", race},
        {"the pause menu over the frozen race", [](const FixtureFrame& f) { return sprites_shown(f, gd::kPauseSprites, 3); }},
        {"the race again, driven on the pad to its finish", race},
        {"the high-score screens: the name entry, then the post-race table",
         [](const FixtureFrame& f) {
             // Its background at the bottom corners (the keyboard covers the top left).
             const tessel::testbed::Rgb5 want = still_rgb5(gd::kHighScoreStill);
             return tessel::testbed::at5(f, 8, 423) == want && tessel::testbed::at5(f, 567, 423) == want;
         }},
        {"the main menu again, until the quit ends the run", main_menu},
    };
    const std::vector<FrameRow> rows = readme_frame_rows();
    ASSERT_FALSE(rows.empty()) << "the README's frame table";
    const fs::path cap = shared.dir / "cap";
    const uint32_t end = tessel::testbed::capture_frame_end(cap);
    FixtureFrame f;
    // Whether frame n is captured and shows what check looks for.
    auto holds = [&](Shows check, uint32_t n) {
        return tessel::testbed::read_capture_pixels(cap, n, f.pixels) && check(f);
    };
    for (const auto& c : kChecks) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const FrameRow& r) { return r.shows == c.shows; });
        EXPECT_NE(row, rows.end()) << "the README names no frames for: " << c.shows;
    }
    for (const FrameRow& row : rows) {
        SCOPED_TRACE(row.shows);
        const auto c = std::find_if(std::begin(kChecks), std::end(kChecks),
                                    [&](const auto& k) { return row.shows == k.shows; });
        ASSERT_NE(c, std::end(kChecks)) << "no check for the README's row";
        const uint32_t slack = row.about ? 10 + row.from / 100 : 0;
        const uint32_t earliest = row.from > slack ? row.from - slack : 0;
        // The captured frame before the earliest start shows something else.
        for (uint32_t n = earliest; n-- > 0;)
            if (tessel::testbed::whole_game_captured(n)) {
                EXPECT_FALSE(holds(c->check, n)) << "already at frame " << n;
                break;
            }
        uint32_t first = earliest;
        while (first <= row.from + slack && !holds(c->check, first)) ++first;
        if (first > row.from + slack) {
            ADD_FAILURE() << "not shown from frame " << row.from;
            continue;
        }
        // The last frame of the run that starts there, over the captured frames.
        uint32_t last = first;
        for (uint32_t n = first + 1; n < end; ++n) {
            if (!tessel::testbed::whole_game_captured(n)) continue;
            if (!holds(c->check, n)) break;
            last = n;
        }
        EXPECT_LE(std::max(last, row.to) - std::min(last, row.to), slack)
            << "shown from frame " << first << " to " << last << ", the README says to " << row.to;
    }
}
