// The whole game's screens after the race, read back as pictures from the
// shared replay run (the fixture's game mode on its own replay, as the
// README's command runs it): the pad drives the race to its finish; its
// lap times are slower than the card's stored ones, and its average speed
// (the oval's three laps over the race time, some 13 mph) is below the
// card's stored speeds but takes the open last top-speed slot of the
// track, so the game goes from the race's end straight to the name entry.
// There the new row (the speed table's last)
// and the race's result block are drawn in the entry's highlight: the
// overlay blend set-up with the fonts' highlight attributes, which draws
// each glyph's opaque texels in the highlight colour. The replay types ACE
// on the on-screen keyboard, whose selected key is drawn again with a
// tint. The post-race table follows the entry and draws its text with the
// fonts as the entry left them: the last field drawn, the new row's, was
// highlighted, so the whole table shows in the highlight colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture_run.h"
#include "support/game_data_set.h"

namespace {

using tessel::testbed::at5;
using tessel::testbed::FixtureFrame;
using tessel::testbed::Rgb5;
using tessel::testbed::SharedRun;
namespace gd = tessel::testbed::game_data;

// The entry's highlight colour: 25 and 117 plus the colour cycle's level
// times the image's two level factors, which the data set leaves 0, so
// (25, 117, 0) in every frame; by 5-bit channels.
constexpr Rgb5 kHighlight = {25 >> 3, 117 >> 3, 0};
// The selected key's tint (the constant colour word 0xffd903 of its
// block), over the key's white texels.
constexpr Rgb5 kKeyTint = {0xff >> 3, 0xd9 >> 3, 0x03 >> 3};
constexpr int kCell = static_cast<int>(gd::kHudCell);

// The key the entry shows selected in a frame: the one whose rectangle's
// centre carries the tint (-1: none, not a name-entry frame).
int selected_key(const FixtureFrame& f) {
    for (uint32_t k = 0; k < gd::kKeys; ++k) {
        const int x = static_cast<int>(gd::kKeyPitch * (k % gd::kKeyboardColumns) + gd::kKeySide / 2);
        const int y = static_cast<int>(gd::kKeyPitch * (k / gd::kKeyboardColumns) + gd::kKeySide / 2);
        if (at5(f, x, y) == kKeyTint) return static_cast<int>(k);
    }
    return -1;
}

// How many highlighted glyph cells a text at (x, y) begins with.
int highlighted_cells(const FixtureFrame& f, int x, int y) {
    int n = 0;
    while (n < 16 && at5(f, x + kCell * n + kCell / 2, y + kCell / 2) == kHighlight) ++n;
    return n;
}

// How many glyph cells the screens draw for the race's result: the
// average speed the run saved on the new row (the last of the speed list
// of the track the set-up chose) as a whole number, on the row and in the
// result block (which shows "-" instead for a speed of 0 or less); the
// block's best lap as m:ss.hh (seven cells) and its place (one).
struct Shown {
    int row_speed, block_speed, time = 7, place = 1;
};
Shown shown_result(const SharedRun& run) {
    const std::string table = tessel::testbed::slurp(run.dir / "card" / "hiscores");
    const float speed = gd::entry_speed(table, gd::speed_entry_at(gd::kPrefsTrack + 1, 4));
    const int digits = static_cast<int>(std::to_string(static_cast<int32_t>(speed)).size());
    return {digits, speed > 0.0f ? digits : 1};
}

// The last name-entry frame of a capture of count frames (0: none).
uint32_t last_entry_frame(const std::filesystem::path& cap, uint32_t count) {
    uint32_t last = 0;
    FixtureFrame f;
    for (uint32_t n = 0; n < count; ++n)
        if (tessel::testbed::read_capture_pixels(cap, n, f.pixels) && selected_key(f) >= 0) last = n;
    return last;
}

// What a frame of the post-race table lacks ("" when nothing): in every
// row the time and the top speed begin with a highlighted glyph cell and
// the names are whole highlighted cells, the stored rows' TESSEL (six) and
// the new row's typed name (three, ACE), whose top speed shows the saved
// speed's digits; the result block's three lines (best lap, speed, place)
// are their texts' cells, whole.
std::string table_fault(const FixtureFrame& f, const Shown& result) {
    const int stored = static_cast<int>(std::string(gd::kHighScoreName).size()), typed = 3;
    for (uint32_t i = 0; i < 5; ++i) {
        const int y = gd::table_row_y(i);
        const bool new_row = i == 4;
        const struct {
            const char* field;
            float x;
            int cells;  // the text's exact glyph count, or 0: only its first is checked
        } fields[] = {{"time", gd::kTimeX, 0},
                      {"time name", gd::kTimeNameX, stored},
                      {"speed", gd::kSpeedX, new_row ? result.row_speed : 0},
                      {"speed name", gd::kSpeedNameX, new_row ? typed : stored}};
        for (const auto& c : fields) {
            const int x = static_cast<int>(c.x), whole = std::max(c.cells, 1);
            for (int k = 0; k < whole; ++k)
                if (tessel::testbed::cell_mismatches(f, x + kCell * k, y, kCell, kHighlight) != 0)
                    return "row " + std::to_string(i) + " " + c.field + ": cell " + std::to_string(k) + " not whole";
            if (c.cells > 0 && highlighted_cells(f, x, y) != c.cells)
                return "row " + std::to_string(i) + " " + c.field + ": " + std::to_string(highlighted_cells(f, x, y)) +
                       " cells, not " + std::to_string(c.cells);
        }
    }
    const int result_cells[3] = {result.time, result.block_speed, result.place};
    for (int line = 0; line < 3; ++line) {
        const int x = static_cast<int>(gd::kResultX), y = static_cast<int>(gd::kResultY[line]);
        for (int k = 0; k < result_cells[line]; ++k)
            if (tessel::testbed::cell_mismatches(f, x + kCell * k, y, kCell, kHighlight) != 0)
                return "result line " + std::to_string(line) + ": cell " + std::to_string(k) + " not whole";
        if (highlighted_cells(f, x, y) != result_cells[line])
            return "result line " + std::to_string(line) + ": " + std::to_string(highlighted_cells(f, x, y)) +
                   " cells, not " + std::to_string(result_cells[line]);
    }
    return "";
}

}  // namespace

// The typed name read back from the frames: through the name entry's
// frames the new row's name grows one highlighted glyph cell at a time, and
// each new cell appears while the keyboard shows the key of its letter
// selected: A, C, E. The entry's last frame: the name's three cells filled
// whole with the highlight and nothing after them; the new row's top speed
// and the result block's (both the race's average speed, as the run saved
// it: two digits) as many highlighted cells as the speed has digits; the
// block's best lap (m:ss.hh) and place its texts' cells.
TEST(WholeGameScreens, NameEntryShowsTheTypedNameLetterByLetter) {
    const SharedRun run = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(run.run.code, 0) << run.run.err;
    const std::filesystem::path cap = run.dir / "cap";
    const uint32_t count = tessel::testbed::capture_frame_end(cap);
    ASSERT_GT(count, 0u);
    const int name_x = static_cast<int>(gd::kSpeedNameX), speed_x = static_cast<int>(gd::kSpeedX);
    const int row_y = gd::table_row_y(4);

    std::string typed;
    int cells = 0;
    uint32_t entry_frames = 0, last_entry = 0;
    FixtureFrame f;
    for (uint32_t n = 0; n < count; ++n) {
        if (!tessel::testbed::read_capture_pixels(cap, n, f.pixels)) continue;  // a frame not chosen
        const int key = selected_key(f);
        if (key < 0) continue;
        ++entry_frames;
        last_entry = n;
        const int now = highlighted_cells(f, name_x, row_y);
        ASSERT_GE(now, cells) << "frame " << n << ": the name only grows";
        for (; cells < now; ++cells) typed += key < 26 ? static_cast<char>('A' + key) : '?';
    }
    ASSERT_GT(entry_frames, 100u);
    EXPECT_EQ(typed, "ACE");

    ASSERT_TRUE(tessel::testbed::read_capture_pixels(cap, last_entry, f.pixels));
    EXPECT_EQ(selected_key(f), static_cast<int>(gd::kKeyEnd)) << "the end key confirmed the name";
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(tessel::testbed::cell_mismatches(f, name_x + kCell * k, row_y, kCell, kHighlight), 0) << k;
    EXPECT_EQ(highlighted_cells(f, name_x, row_y), 3);
    const Shown result = shown_result(run);
    EXPECT_EQ(result.row_speed, 2) << "a race of some 13 mph";
    for (int k = 0; k < result.row_speed; ++k)
        EXPECT_EQ(tessel::testbed::cell_mismatches(f, speed_x + kCell * k, row_y, kCell, kHighlight), 0) << k;
    EXPECT_EQ(highlighted_cells(f, speed_x, row_y), result.row_speed);
    const int result_x = static_cast<int>(gd::kResultX);
    EXPECT_EQ(highlighted_cells(f, result_x, static_cast<int>(gd::kResultY[0])), result.time);
    EXPECT_EQ(highlighted_cells(f, result_x, static_cast<int>(gd::kResultY[1])), result.block_speed);
    EXPECT_EQ(highlighted_cells(f, result_x, static_cast<int>(gd::kResultY[2])), result.place);
}

// The post-race table after the entry, until the screen change takes it
// away: it follows the entry's last frame at once and shows every row's
// text and the result block, the typed name on the new row (three glyph
// cells where the stored rows have six; the entry above read its letters),
// in the highlight colour the fonts carry from the entry. The fonts set
// only A's input there, after the bitmap background left A weighted by
// the source colour: without the input's weight reset the interpreter
// refuses every glyph and the table shows its background alone.
TEST(WholeGameScreens, PostRaceTableShowsTheTypedNameOnItsRow) {
    const SharedRun run = tessel::testbed::whole_game_replay_run(TESSEL_FIXTURE_BINARY);
    ASSERT_EQ(run.run.code, 0) << run.run.err;
    const std::filesystem::path cap = run.dir / "cap";
    const uint32_t count = tessel::testbed::capture_frame_end(cap);
    const uint32_t entry = last_entry_frame(cap, count);
    ASSERT_GT(entry, 0u) << "the name entry is shown";
    const Shown result = shown_result(run);

    // A table frame: its first row's time shows (the rows go with the
    // screen change, the result block stays).
    FixtureFrame f;
    uint32_t n = entry + 1;
    for (; n < count; ++n) {
        ASSERT_TRUE(tessel::testbed::read_capture_pixels(cap, n, f.pixels)) << n;
        if (tessel::testbed::cell_mismatches(f, static_cast<int>(gd::kTimeX), gd::table_row_y(0), kCell,
                                             kHighlight) != 0)
            break;
        EXPECT_EQ(table_fault(f, result), "") << "frame " << n;
    }
    ASSERT_GT(n, entry + 1) << "the table follows the entry's last frame";
    ASSERT_LT(n, count) << "the screen change ends the table";
    EXPECT_EQ(tessel::testbed::cell_mismatches(f, static_cast<int>(gd::kResultX), static_cast<int>(gd::kResultY[0]),
                                               kCell, kHighlight),
              0)
        << "frame " << n << ": the screen change keeps the result block";
}
