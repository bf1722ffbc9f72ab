// Checks of the whole game's replay run (the fixture's game mode on its own
// replay, as the README's command runs it), made once and shared by every
// check here: golden hashes of its software capture at named points, the
// race HUD's digits read back through the font's glyph cells, the trace's
// race selector calls at their call sites, a save state taken in the
// race's first lap going on in a second process, and the guest taken down
// at the quit; and the intro movie's frames, the same in two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "base/fnv_hash.h"
#include "support/fixture_run.h"
#include "support/game_data_set.h"
#include "support/image_compare.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureFrame;
using tessel::testbed::FixtureRun;
using tessel::testbed::SharedRun;
namespace gd = tessel::testbed::game_data;

const SharedRun& replay_run() {
    static const SharedRun run = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    return run;
}

FixtureFrame frame(uint32_t n) { return tessel::testbed::read_capture_frame(replay_run().dir / "cap", n); }

// The guest frame at which the state driver entered the race (-1: never).
long race_start(const FixtureRun& r) {
    const std::string key = "[guest_state_change] primary 2 -> 3, secondary=17 (frame=";
    const size_t at = r.err.find(key);
    return at == std::string::npos ? -1 : std::atol(r.err.c_str() + at + key.size());
}

using tessel::testbed::at5;
using tessel::testbed::Rgb5;
using tessel::testbed::rgb5;

}  // namespace

// The run itself: it ends with exit 0 (the replay's quit), the race run
// to its finish; the capture holds the chosen frames and no other.
TEST(WholeGameChecks, ReplayRunReachesTheRace) {
    const FixtureRun& r = replay_run().run;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_GT(race_start(r), 0) << r.err;
    EXPECT_TRUE(r.has("primary 3 -> 4")) << "the race ended";
    EXPECT_TRUE(r.has("Player finished\n")) << "on laps";
    const long frames = r.final_seq();
    ASSERT_GT(frames, 7000);
    uint32_t written = 0;
    for (uint32_t n = 0; n < uint32_t(frames) + 200; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04u.ppm", n);
        const bool there = fs::exists(replay_run().dir / "cap" / name);
        written += there;
        if (n < uint32_t(frames)) {
            ASSERT_EQ(there, tessel::testbed::whole_game_captured(n)) << "frame " << n;
        } else if (!tessel::testbed::whole_game_captured(n)) {
            ASSERT_FALSE(there) << "frame " << n;
        }
    }
    EXPECT_GT(written, 1000u);
}

// Five frames of the software capture pinned as FNV-1a hashes of their RGB
// bytes, at named points of the replay (capture index = host frame). Each
// pin changes only with a stated reason, written beside it.
// - title 10: the title's first picture;
// - main menu 30: its background still and sprites, cursor on item 0;
// - race set-up 105: the background of the card's track;
// - race loading 240: the loading's transition over the main menu;
// - race 350: the track, the cars and the race's info bar and HUD (re-pinned
//   when the data set gained the track's and cars' geometry and the image the
//   running physics values: the race is drawn and its cars move; again when
//   the oval became small, the grid faced its way and the player's car rolled
//   off the grid on its tires: the cars stand elsewhere at frame 350; again
//   when the image gained the car shadows' pod data and the track image
//   their texture: a shadow under each car darkens the road; again when the
//   image's tire patch law took its one-half factor and the race's car its
//   racing tires: the cars stand a little elsewhere at frame 350).
TEST(WholeGameChecks, GoldenFramesOfTheSoftwareCapture) {
    ASSERT_EQ(replay_run().run.code, 0) << replay_run().run.err;
    const struct {
        const char* point;
        uint32_t frame;
        uint64_t hash;
    } kGolden[] = {
        {"title", 10, 0xc77b4e21eeb63783ull},
        {"main menu", 30, 0xf6c8420d2b37f783ull},
        {"race set-up", 105, 0xf6373a5d4773b783ull},
        {"race loading", 240, 0x39656c8141fdab24ull},
        {"race", 350, 0x1719bb320b6f2cb2ull},
    };
    for (const auto& g : kGolden) {
        const FixtureFrame f = frame(g.frame);
        ASSERT_FALSE(f.pixels.empty()) << g.point;
        EXPECT_EQ(tessel::fnv1a64(f.pixels.data(), f.pixels.size()), g.hash)
            << g.point << " (frame " << g.frame << ") hash 0x" << std::hex
            << tessel::fnv1a64(f.pixels.data(), f.pixels.size());
    }
}

// The race HUD's texts read back through the info bar's font: each
// character's 16 x 16 cell in the capture is its glyph's own cell (every
// glyph of the synthetic font one colour), compared by 5-bit channels. At
// host frame 350 the race runs: lap 1, position 3 (the letter of "P3" has no
// glyph; the cars move since the image holds the running physics values),
// no best lap yet ("--:--").
TEST(WholeGameChecks, HudDigitsReadBackThroughTheGlyphCells) {
    ASSERT_EQ(replay_run().run.code, 0) << replay_run().run.err;
    const FixtureFrame f = frame(350);
    ASSERT_FALSE(f.pixels.empty());
    auto glyph_of = [](char c) -> int {
        if (c == '-') return 0;
        if (c == '.') return 1;
        if (c >= '0' && c <= '9') return static_cast<int>(gd::hud_glyph_of_digit(static_cast<uint32_t>(c - '0')));
        if (c == ':') return 12;
        return -1;
    };
    const struct {
        const char* what;
        const char* text;
        int x, y;
    } kTexts[] = {
        {"lap", "1", gd::kLapDigitX, gd::kLapDigitY},
        {"position", "3", 240, 250},
        {"best lap", "--:--", 220, 210},
    };
    const int cell = static_cast<int>(gd::kHudCell);
    for (const auto& t : kTexts)
        for (int i = 0; t.text[i]; ++i) {
            const Rgb5 want = rgb5(gd::kHudGlyphColours[glyph_of(t.text[i])]);
            EXPECT_EQ(tessel::testbed::cell_mismatches(f, t.x + i * cell, t.y, cell, want), 0)
                << t.what << " character " << i << " '" << t.text[i] << "'";
        }
    // A glyph's colour stops at its cell: the pixels left of and right of
    // the position digit are not it.
    EXPECT_FALSE(at5(f, 239, 258) == rgb5(gd::kHudGlyphColours[gd::hud_glyph_of_digit(3)]));
    EXPECT_FALSE(at5(f, 256, 258) == rgb5(gd::kHudGlyphColours[gd::hud_glyph_of_digit(3)]));
}

// The run's trace: every line parses as one record of the schema, and the
// info bar's text formatting calls (the kernel folio's formatter) are there
// at their call sites in race frames, and never before the race.
TEST(WholeGameChecks, TraceHoldsTheRacesSelectorCallsAtTheirCallSites) {
    const SharedRun& run = replay_run();
    ASSERT_EQ(run.run.code, 0) << run.run.err;
    const long race = race_start(run.run);
    ASSERT_GT(race, 0);
    // Lap time, no best lap, race time, lap, position (fourth: "P%d", at
    // the formatter's own site; the first three places have fixed texts),
    // speed.
    const std::set<uint32_t> kInfoBarSites = {0x16148, 0x161a0, 0x161e8, 0x16220, 0x16270, 0x16300};
    std::set<uint32_t> seen;
    std::ifstream in(run.dir / "trace.ndjson");
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
        ASSERT_NE(line.find("{\"schema_version\":1,"), std::string::npos) << line;
        ASSERT_NE(line.find("\"event_kind\":\""), std::string::npos) << line;
        if (line.find("\"event_kind\":\"selector_call\"") == std::string::npos) continue;
        const size_t frame_at = line.find("\"guest_frame\":"), pc_at = line.find("\"payload\":{\"folio\":1,");
        const size_t site_at = line.find("\"pc\":", pc_at == std::string::npos ? 0 : pc_at);
        ASSERT_NE(frame_at, std::string::npos) << line;
        if (pc_at == std::string::npos || site_at == std::string::npos) continue;
        const uint32_t site = static_cast<uint32_t>(std::strtoul(line.c_str() + site_at + 5, nullptr, 10));
        if (!kInfoBarSites.count(site)) continue;
        EXPECT_GE(std::atol(line.c_str() + frame_at + 14), race) << line;
        seen.insert(site);
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(seen, kInfoBarSites);
}

// A save state taken in the race's first lap after the pad has taken the
// player's car over (host frame 500: the pause is over and the line handed
// the car to the pad some 40 frames before; the driver's presses steer
// it), loaded in a second process that replays the shared run's recording
// for 40 more host frames: every captured frame after the load's own first
// one is the shared run's frame of the same number, over the whole picture
// (the driven car, its shadow and the info bar in the band under the 3D
// view among it, which the game leaves in each frame buffer as earlier
// frames drew it: the state carries the renderer's pictures of the frame
// buffers). The load's first host frame shows nothing yet: the restored
// guest has not finished a frame. The saving run replays the recording too
// (no driver): up to the save it is the shared run.
TEST(WholeGameChecks, SaveStateInTheFirstLapGoesOnInASecondProcess) {
    const SharedRun& a = replay_run();
    ASSERT_EQ(a.run.code, 0) << a.run.err;
    tessel::testbed::TempDir dir;
    constexpr uint32_t kSaveAt = 500, kFramesAfter = 40;
    for (uint32_t k = 1; k < kFramesAfter; ++k)
        ASSERT_TRUE(tessel::testbed::whole_game_captured(kSaveAt + k)) << "the shared run's frame " << kSaveAt + k;
    ASSERT_TRUE(tessel::testbed::copy_whole_game_recording(a, dir.path() / "b"));
    ASSERT_TRUE(tessel::testbed::copy_whole_game_recording(a, dir.path() / "c"));
    const FixtureRun b = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path() / "b", tessel::testbed::whole_game_replay_env(),
        "--headless " + tessel::testbed::whole_game_recorded_args(kSaveAt) +
            " --screenshot shot.ppm --savestate-save b.state");
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    ASSERT_TRUE(b.has("[savestate] saved b.state")) << b.out;
    ASSERT_GT(b.final_seq(), race_start(a.run)) << "the save is in the race";
    // The shared run's car log up to the save: the pad drives the player's
    // car (the computer byte 0), no lap counted yet.
    int ai = 1;
    long laps = -1;
    for (const tessel::testbed::CarTick& t : tessel::testbed::car_log(a.run)) {
        if (t.cars.empty() || t.frame > b.final_seq()) break;
        ai = t.computer;
        laps = t.cars[0].laps;
    }
    EXPECT_EQ(ai, 0) << "the pad drives before the save";
    EXPECT_EQ(laps, 0) << "the first lap";
    const FixtureRun c = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path() / "c", tessel::testbed::whole_game_replay_env() + " TESSEL_FIXTURE_CAR_LOG=1",
        "--headless " + tessel::testbed::whole_game_recorded_args(kFramesAfter) +
            " --capture cap --savestate-load ../b/b.state");
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_TRUE(c.has("[savestate] 3 render-target pictures restored")) << c.out;
    EXPECT_EQ(c.final_seq(), b.final_seq() + kFramesAfter) << "one race frame a host frame";
    std::string mine, theirs;
    bool diverged = false;
    for (uint32_t k = 1; k < kFramesAfter; ++k) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "c" / "cap", k, mine));
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(a.dir / "cap", kSaveAt + k, theirs));
        ASSERT_EQ(mine.size(), theirs.size());
        const tessel::testbed::ExactMismatch m = tessel::testbed::exact_mismatch(mine, theirs);
        EXPECT_EQ(m.wrong, 0u) << "frame " << k << ", first at row " << m.first / 640 << " column " << m.first % 640;
        if (m.wrong) diverged = true;
    }
    // What a divergence needs to be understood: whether the loaded run's
    // cars (logged every simulation tick) stand where the shared run's
    // logged ones do at the same guest frame, and whether either run went on
    // before its guest was done with a frame.
    if (diverged) {
        const std::vector<tessel::testbed::CarTick> mine_log = tessel::testbed::car_log(c);
        std::string where = "the cars stand as in the shared run at every frame both logged";
        for (const tessel::testbed::CarTick& t : tessel::testbed::car_log(a.run)) {
            if (t.cars.empty() || mine_log.empty() || t.frame < mine_log.front().frame || t.frame > mine_log.back().frame)
                continue;
            const bool found = std::any_of(mine_log.begin(), mine_log.end(), [&](const tessel::testbed::CarTick& u) {
                return u.frame == t.frame && !u.cars.empty() && u.cars[0].x == t.cars[0].x && u.cars[0].z == t.cars[0].z;
            });
            if (!found) {
                where = "the player's car stands elsewhere at guest frame " + std::to_string(t.frame);
                break;
            }
        }
        ADD_FAILURE() << where << "\n" << tessel::testbed::pacing_notes(b) << tessel::testbed::pacing_notes(c);
    }
}

namespace {

// What the guest holds, from one of the run's census lines ("[recomp]
// guest <when>: tasks=... debug_bytes=..."); all -1 when the line is missing.
struct Census {
    long tasks = -1, ports = -1, messages = -1, ioreqs = -1, semaphores = -1, os_items = -1, heap_blocks = -1,
         heap_bytes = -1, debug_blocks = -1, debug_bytes = -1;
};
Census guest_census(const FixtureRun& r, const std::string& when) {
    Census c;
    const size_t at = r.out.find("[recomp] guest " + when + ": ");
    if (at == std::string::npos) return c;
    const char* p = r.out.c_str() + at + 17 + when.size();
    if (std::sscanf(p, "tasks=%ld ports=%ld messages=%ld ioreqs=%ld semaphores=%ld os_items=%ld heap_blocks=%ld "
                       "heap_bytes=%ld debug_blocks=%ld debug_bytes=%ld",
                    &c.tasks, &c.ports, &c.messages, &c.ioreqs, &c.semaphores, &c.os_items, &c.heap_blocks,
                    &c.heap_bytes, &c.debug_blocks, &c.debug_bytes) != 10)
        return Census{};
    return c;
}

// The game's memory zones from one of the run's zone lines ("[recomp] guest
// zones <when>: block=..."); the first line whose "when" starts so. All
// words 0 when the line is missing.
struct Zones {
    unsigned block = 0, zone1_next = 0, zone1_mark = 0, zone1_temp = 0, zone2_next = 0, zone2_mark = 0,
             zone2_temp = 0, current = 0;
    bool operator==(const Zones&) const = default;
};
Zones guest_zones(const FixtureRun& r, const std::string& when, size_t from = 0) {
    Zones z;
    const size_t at = r.out.find("[recomp] guest zones " + when, from);
    if (at == std::string::npos) return z;
    const char* p = std::strstr(r.out.c_str() + at, ": block=");
    if (!p || std::sscanf(p, ": block=%x zone1_next=%x zone1_mark=%x zone1_temp=%x zone2_next=%x zone2_mark=%x "
                             "zone2_temp=%x current=%u",
                          &z.block, &z.zone1_next, &z.zone1_mark, &z.zone1_temp, &z.zone2_next, &z.zone2_mark,
                          &z.zone2_temp, &z.current) != 8)
        return Zones{};
    return z;
}

}  // namespace

// The replay's quit, with the guest taken down (M2_GUEST_TEARDOWN): every
// guest task (the state driver's, the music and memory-card threads) leaves
// its wait through the kernel's exit path and ends (status 0); their ends
// reclaim their IO requests; the main task is joined and the kernel taken
// down, which releases every port, message, semaphore, item record and heap
// block the run left; the process then ends through the normal exit with
// code 0 (no task is left for it to skip the static teardown for).
//
// What the game's own teardown leaves at the quit (the game never ends its
// main: it stays until the kernel goes):
// - one port with one message: the state driver's port, holding the (1, 0)
//   message the host posts there when the game waits for the event
//   broker's reply (which is already in the buffered message), taken by
//   the game's next read of the pads. The main task's end cannot free a
//   port with a message queued (its reclaim reports -4); the kernel's
//   teardown releases both;
// - the 6,000,000-byte zone block of its memory zones, and the item
//   records of its front end;
// - the zones as the front end had them when it first showed the main
//   menu: the race's zone 1 freed back to its mark and the UI sounds made
//   again up to its temporary mark, the race's zone 2 emptied (its mark
//   stays at the block's top), the menus' art in both again; zone 2's
//   temporary mark, unset before the race, is at the top where the race
//   set it;
// - on the debug heap, what the race made and nobody frees: the skid
//   marks' five-word register list, and the attribute lists (an 18-word
//   texture list and a 58-word blend list each) that the start lights got
//   when their set-up gave them the front end's button blend: the data set
//   has no start-light sprite files, so the sprites' loads made no lists
//   of their own, and the race never frees its start-light sprites. And the
//   58-word list of the front end's bitmap drawing, which the next race's
//   start frees.
TEST(WholeGameChecks, QuitEndsEveryGuestTaskAndTheKernelReleasesWhatTheGuestHeld) {
    const FixtureRun& r = replay_run().run;
    ASSERT_EQ(r.code, 0) << r.err;
    const Census at_quit = guest_census(r, "at quit"), ended = guest_census(r, "after its tasks ended"),
                 down = guest_census(r, "after the kernel was taken down");
    ASSERT_GT(at_quit.tasks, 0) << r.out;
    EXPECT_TRUE(r.has("[recomp] guest tasks ended at quit: " + std::to_string(at_quit.tasks) + " of " +
                      std::to_string(at_quit.tasks) + ", 0 left"))
        << r.out;
    size_t exits = 0;
    for (size_t at = r.out.find("exit#8 status=0\n"); at != std::string::npos; at = r.out.find("exit#8 status=0\n", at + 1))
        ++exits;
    EXPECT_GE(exits, static_cast<size_t>(at_quit.tasks)) << "each task left through its exit";
    EXPECT_EQ(ended.tasks, 0);
    EXPECT_EQ(ended.ioreqs, 0) << "the tasks' ends reclaimed their IO requests";
    EXPECT_GT(at_quit.ioreqs, 0);
    EXPECT_EQ(ended.ports, 1) << "the state driver's port";
    EXPECT_EQ(ended.messages, 1) << "the host's message of the broker's reply";
    EXPECT_TRUE(r.has("[guest] task slot=0 item reclaim rc=-4")) << "the main task's port kept its message";
    EXPECT_GE(ended.heap_bytes, 6'000'000) << "the zone block";
    EXPECT_GT(ended.os_items, 0);
    EXPECT_NE(r.out.find("joined terminal state=2 rc=0"), std::string::npos) << r.out;
    const Census none{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::make_tuple(down.tasks, down.ports, down.messages, down.ioreqs, down.semaphores, down.os_items,
                              down.heap_blocks, down.heap_bytes, down.debug_blocks, down.debug_bytes),
              std::make_tuple(none.tasks, none.ports, none.messages, none.ioreqs, none.semaphores, none.os_items,
                              none.heap_blocks, none.heap_bytes, none.debug_blocks, none.debug_bytes));
    EXPECT_FALSE(r.has("still live at exit")) << r.err;
    EXPECT_FALSE(r.has("skipping guest kernel teardown")) << r.out;

    // The zones: the block is the heap's first (its size kept in front of
    // it), zone 2's mark its top.
    constexpr unsigned kZoneBytes = 6'000'000, kHeapBase = 0x400000;
    const Zones quit = guest_zones(r, "at quit"), menu = guest_zones(r, "entering state 1");
    const size_t race_ends = r.out.find("[recomp] guest zones entering state 4");
    const Zones race_end = guest_zones(r, "entering state 4"), menu_again = guest_zones(r, "entering state 1", race_ends);
    ASSERT_NE(race_ends, std::string::npos) << r.out;
    EXPECT_EQ(quit.block, kHeapBase + 4);
    EXPECT_EQ(quit.zone2_mark, quit.block + kZoneBytes);
    EXPECT_EQ(menu.zone2_temp, 0u) << "unset before the race";
    EXPECT_EQ(race_end.zone1_next, race_end.zone1_temp) << "the race's zone 1 freed, the UI sounds made again";
    EXPECT_EQ(race_end.zone2_next, race_end.zone2_mark) << "the race's zone 2 emptied";
    Zones expected = menu;
    expected.zone2_temp = quit.zone2_mark;
    EXPECT_EQ(menu_again, expected) << "the main menu after the race";
    EXPECT_EQ(quit, expected);
    EXPECT_TRUE(menu.block <= menu.zone1_mark && menu.zone1_mark <= menu.zone1_temp &&
                menu.zone1_temp <= menu.zone1_next && menu.zone1_next <= menu.zone2_next &&
                menu.zone2_next <= menu.zone2_mark && menu.current == 1);

    // The debug heap, by the lists' words.
    constexpr long kSkidWords = 5, kTxWords = 18, kDblWords = 58, kStartLights = 4;
    EXPECT_EQ(at_quit.debug_blocks, 1 + 2 * kStartLights + 1);
    EXPECT_EQ(at_quit.debug_bytes, 4 * (kSkidWords + kStartLights * (kTxWords + kDblWords) + kDblWords));
    EXPECT_EQ(ended.debug_blocks, at_quit.debug_blocks);
}

// The pause menu over the frozen race (the replay pauses the race in its
// first lap, steps down and up and takes the first item, resume): every
// paused frame shows the three panels of the track image's pause art, and
// the current item's cursor goes down and back up with the pad. The overlay reads only the
// art's own records: no guest access falls outside guest memory (drawn
// from a block that held no elements, it read sprite records at addresses
// far beyond it).
TEST(WholeGameChecks, PauseOverlayDrawsItsArtAndItsCursorFollowsThePad) {
    const FixtureRun& r = replay_run().run;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(r.has("OOB guest access")) << r.err;
    const gd::MenuSprite* panels = &gd::kPauseSprites[0];
    const gd::MenuSprite* cursors[3] = {&gd::kPauseSprites[3], &gd::kPauseSprites[4], &gd::kPauseSprites[6]};
    const Rgb5 panel = rgb5(gd::kPausePanelColour), cursor = rgb5(gd::kPauseCursorColour);
    std::vector<int> items;  // the items the cursor stood on, in turn (-1: none)
    size_t paused = 0;
    std::string pixels;
    for (uint32_t n = 0; tessel::testbed::read_capture_pixels(replay_run().dir / "cap", n, pixels); ++n) {
        const FixtureFrame f{"", 0, 0, pixels};
        if (!std::all_of(panels, panels + 3, [&](const gd::MenuSprite& e) { return at5(f, e.x, e.y) == panel; }))
            continue;
        ++paused;
        int item = -1;
        for (int i = 0; i < 3; ++i)
            if (at5(f, cursors[i]->x, cursors[i]->y) == cursor) item = item == -1 ? i : -2;
        if (items.empty() || items.back() != item) items.push_back(item);
    }
    EXPECT_GE(paused, 50u) << "the pause lasts from P to A";
    EXPECT_EQ(items, (std::vector<int>{0, 1, 0})) << "one cursor, moved down and back";
}

// The intro movie in two runs side by side (confirm on the title at guest
// frames 20 and 40; each run a process of its own): every captured frame is
// the same byte for byte. The movie's frames wait for audio cues and the
// display's signal, which the host gives in its frame, not for the wall
// clock; the pictures it shows are the data set's colours in turn.
TEST(WholeGameChecks, IntroMovieFramesAreTheSameInTwoRuns) {
    tessel::testbed::TempDir dir;
    constexpr uint32_t kFrames = 60;
    FixtureRun runs[2];
    auto run_one = [&](int i) {
        const fs::path d = dir.path() / std::to_string(i);
        fs::create_directories(d);
        std::ofstream(d / "movie.ndjson") << tessel::testbed::press_replay({{20, 1}, {40, 1}});
        runs[i] = tessel::testbed::run_fixture_binary(
            TESSEL_FIXTURE_BINARY, d, "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game",
            "--headless --frames " + std::to_string(kFrames) + " --capture cap --replay-input movie.ndjson");
    };
    std::thread second(run_one, 1);
    run_one(0);
    second.join();
    for (const FixtureRun& r : runs) ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string a, b;
    std::set<std::string> movie_pictures;
    for (uint32_t n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "0" / "cap", n, a)) << n;
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(dir.path() / "1" / "cap", n, b)) << n;
        ASSERT_TRUE(a == b) << "frame " << n << "\n"
                            << tessel::testbed::pacing_notes(runs[0]) << tessel::testbed::pacing_notes(runs[1]);
        // The movie's picture: its colour in the middle of the screen, by
        // 5-bit channels.
        const FixtureFrame f{"", 0, 0, a};
        const Rgb5 mid = at5(f, 288, 216);
        for (const gd::StillColour& c : gd::kIntroColours) {
            const float y = 1.164f * (c.y - 16), u = float(c.u) - 128, v = float(c.v) - 128;
            auto five = [](float x) { return static_cast<int>(std::clamp(x, 0.0f, 255.0f)) >> 3; };
            const Rgb5 want{five(y + 1.596f * v), five(y - 0.392f * u - 0.813f * v), five(y + 2.017f * u)};
            if (std::abs(mid.r - want.r) <= 1 && std::abs(mid.g - want.g) <= 1 && std::abs(mid.b - want.b) <= 1)
                movie_pictures.insert(std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v));
        }
    }
    EXPECT_GE(movie_pictures.size(), 3u) << "the movie's pictures in turn";
}
