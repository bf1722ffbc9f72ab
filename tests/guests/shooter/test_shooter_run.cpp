// The shooter end to end: the fixture program boots blastfield headless on a
// synthetic image of the real layout and a generated data set, through the
// real host, kernel, folios, bridge and software renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"

using namespace tessel::testbed;

namespace {

constexpr int kFrames = 40;
const std::string kEnv = "TESSEL_FIXTURE_SHOOTER=run M2_BOOT_APP=blastfield";

// The frames of a capture folder in name order, as RGB bytes.
std::vector<std::string> captures(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        const std::string bytes = slurp(f);
        const size_t header = bytes.find("255\n");
        out.push_back(header == std::string::npos ? "" : bytes.substr(header + 4));
    }
    return out;
}
// The field the shooter shows sits at (32, 24) in the 640 x 480 capture;
// its even field is blue (far-layer lines 0x11), its odd one green (0x22).
enum class Field { Even, Odd, Neither };
Field field_at(const std::string& rgb, int x, int y) {
    const size_t at = 3 * (static_cast<size_t>(y) * 640 + x);
    if (rgb.size() < at + 3) return Field::Neither;
    const int r = static_cast<uint8_t>(rgb[at]), g = static_cast<uint8_t>(rgb[at + 1]), b = static_cast<uint8_t>(rgb[at + 2]);
    if (b >= 0x80 && b > g && b > r) return Field::Even;
    if (g >= 0x70 && g > b && g > r) return Field::Odd;
    return Field::Neither;
}

std::string pixel(const std::string& rgb, int x, int y) {
    const size_t at = 3 * (static_cast<size_t>(y) * 640 + x);
    char text[32];
    std::snprintf(text, sizeof text, "%02x%02x%02x", static_cast<uint8_t>(rgb[at]), static_cast<uint8_t>(rgb[at + 1]),
                  static_cast<uint8_t>(rgb[at + 2]));
    return text;
}

TEST(ShooterRun, BootsDrawsAndCapturesEveryFrame) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), kEnv,
                                            "--headless --frames " + std::to_string(kFrames) + " --capture cap");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The set-up's progress, in order.
    size_t at = 0;
    for (const char* line : {"[shooter] gfx", "[shooter] audio", "[shooter] font", "[shooter] gs", "[shooter] list",
                             "[shooter] bitmaps", "[shooter] te", "[shooter] bg", "[shooter] clouds", "[shooter] sh",
                             "[shooter] bullets", "[shooter] badguys", "[shooter] explode", "[shooter] text",
                             "[shooter] waves", "[shooter] beam", "[shooter] start"}) {
        const size_t found = r.out.find(std::string(line) + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found + 1;
    }
    // No loader, sound or music failure; the player thread started and lives.
    for (const char* failure : {"ld: ", "[shooter] music:", "[shooter] sound:", "[shooter-music]", "exit#8"})
        EXPECT_FALSE(r.has(failure)) << failure;
    EXPECT_TRUE(r.has("CreateThread task created slot=1 image=1 entry=0x2ca528"));
    EXPECT_FALSE(r.has("malformed=1")) << r.out;

    const std::vector<std::string> frames = captures(dir.path() / "cap");
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    // Once both bitmaps have been drawn (the second is shown uncleared
    // before its first frame), each new guest frame shows the other field (a
    // host frame whose guest frame was not yet done repeats the capture
    // before it).
    size_t first = 0;
    while (first < frames.size() && field_at(frames[first], 320, 130) == Field::Neither) ++first;
    first += 2;
    std::vector<size_t> shown;
    for (size_t i = first; i < frames.size(); ++i)
        if (shown.empty() || frames[i] != frames[shown.back()]) shown.push_back(i);
    ASSERT_GE(shown.size(), 10u);
    for (size_t k = 0; k + 1 < shown.size(); ++k) {
        const Field a = field_at(frames[shown[k]], 320, 130), b = field_at(frames[shown[k + 1]], 320, 130);
        EXPECT_NE(a, Field::Neither) << "frame " << shown[k] << ": " << pixel(frames[shown[k]], 320, 130);
        EXPECT_NE(a, b) << "frames " << shown[k] << " and " << shown[k + 1];
    }
    std::printf("[shooter-run] %d frames in %.0f ms of host time (%.2f ms a frame, process included)\n", kFrames, ms,
                ms / kFrames);
}

// Without its module the shooter runs on without music: the player thread
// ends before its ready report and Play_Init returns all the same.
TEST(ShooterRun, RunsWithoutItsModule) {
    TempDir dir;
    const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), kEnv + " TESSEL_FIXTURE_SHOOTER_MUSIC=none",
                                            "--headless --frames 40 --capture cap");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[shooter-music] the player thread ended before it was ready; no music"));
    EXPECT_TRUE(r.has("[shooter] start\n"));
    const std::vector<std::string> frames = captures(dir.path() / "cap");
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_NE(field_at(frames.back(), 320, 130), Field::Neither);
}

// A pad script for port 0 (host button bits) from frame-indexed changes,
// played through the host's input replay into the pad word the shooter
// polls.
std::string pad_script(const std::vector<std::pair<uint32_t, uint32_t>>& changes) {
    std::string out;
    uint32_t held = 0;
    for (const auto& [frame, buttons] : changes) {
        tessel::trace::InputRecord r;
        r.guest_frame = frame;
        r.buttons = buttons;
        r.pressed = buttons & ~held;
        r.released = held & ~buttons;
        held = buttons;
        out += tessel::trace::input_line(r);
    }
    return out;
}
constexpr uint32_t kPadFire = 0x0001, kPadStart = 0x0004, kPadGrab = 0x0020, kPadRight = 0x0800;

void write_pad_script(const std::filesystem::path& file, const std::vector<std::pair<uint32_t, uint32_t>>& changes) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string script = pad_script(changes);
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
}

// The box of a capture's pixels that match, x0 < 0 when there are none.
struct Box {
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
};
template <typename Match>
Box box_of(const std::string& rgb, Match match) {
    Box b;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const size_t at = 3 * (static_cast<size_t>(y) * 640 + x);
            if (rgb.size() < at + 3 || !match(static_cast<uint8_t>(rgb[at]), static_cast<uint8_t>(rgb[at + 1]),
                                              static_cast<uint8_t>(rgb[at + 2])))
                continue;
            if (b.x0 < 0) b = {x, y, x, y};
            b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        }
    return b;
}

// Start a game, then the grab button: two raw images of one 576 x 216
// 16-bit field each, numbered one after the other.
TEST(ShooterRun, GrabWritesTwoNumberedRawImages) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "shots");
    write_pad_script(dir.path() / "pad.ndjson", {{5, kPadStart}, {7, 0}, {20, kPadGrab}, {22, 0}});
    const FixtureRun r =
        run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), kEnv + " M2_SCREENSHOT_ROOT=" + (dir.path() / "shots").string(),
                           "--headless --frames 70 --capture cap --replay-input pad.ndjson");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[input_recorder] replaying 4 records from pad.ndjson")) << r.err;
    EXPECT_FALSE(r.has("[shooter] grab")) << "no open or write failure";
    std::vector<std::string> raws;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "shots"))
        if (e.path().extension() != ".ppm") raws.push_back(e.path().filename().string());
    std::sort(raws.begin(), raws.end());
    ASSERT_EQ(raws, (std::vector<std::string>{"screenshot.0", "screenshot.1"})) << r.out << r.err;
    for (const std::string& name : raws) EXPECT_EQ(std::filesystem::file_size(dir.path() / "shots" / name), 248832u);
}

// Start, hold right for twelve guest frames, then fire: the ship (yellow
// sprites) waits at its start position, centred low in the field, moves
// right while right is held, and the shot appears above it and climbs.
TEST(ShooterRun, ShipMovesRightAndItsShotClimbs) {
    TempDir dir;
    write_pad_script(dir.path() / "pad.ndjson",
                     {{5, kPadStart}, {7, 0}, {12, kPadRight}, {24, 0}, {26, kPadFire}, {28, 0}});
    // Host frames to spare: a slow machine finishes fewer guest frames than
    // host frames, and a host frame whose guest frame was not yet done
    // repeats the capture before it (left out here).
    const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), kEnv,
                                            "--headless --frames 90 --capture cap --replay-input pad.ndjson");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> frames;
    for (std::string& f : captures(dir.path() / "cap"))
        if (frames.empty() || f != frames.back()) frames.push_back(std::move(f));
    const auto yellow = [](int r, int g, int b) { return r >= 0xf0 && g >= 0xf0 && b < 0x40; };
    // The shot: neither field colour, the ship's nor the border's, inside the field.
    const auto shot = [](int r, int g, int b) {
        return r >= 0x60 && b < 0x80 && !(r >= 0xf0 && g >= 0xf0);
    };
    std::vector<Box> ships, shots;
    for (const std::string& f : frames) ships.push_back(box_of(f, yellow)), shots.push_back(box_of(f, shot));
    size_t first = 0;
    while (first < ships.size() && ships[first].x0 < 0) ++first;
    ASSERT_LT(first, ships.size()) << "the ship never shows";
    // Its start: a 32 x 24 quad centred on x = 288 of the field at (32, 24).
    EXPECT_EQ(ships[first].x0, 32 + 288 - 16);
    EXPECT_EQ(ships[first].x1 - ships[first].x0, 31);
    EXPECT_EQ(ships[first].y1 - ships[first].y0, 23);
    int moves = 0;
    for (size_t i = first + 1; i < ships.size(); ++i) {
        ASSERT_GE(ships[i].x0, 0) << "frame " << i;
        EXPECT_EQ(ships[i].y0, ships[first].y0) << "frame " << i;
        EXPECT_GE(ships[i].x0, ships[i - 1].x0) << "frame " << i;
        moves += ships[i].x0 != ships[i - 1].x0;
    }
    // Twelve guest frames of right, four pixels each.
    EXPECT_EQ(ships.back().x0 - ships[first].x0, 48);
    EXPECT_EQ(moves, 12);
    size_t fired = first;
    while (fired < shots.size() && shots[fired].x0 < 0) ++fired;
    ASSERT_LT(fired + 4, shots.size()) << "no shot";
    const Box& ship = ships[fired];
    EXPECT_LT(shots[fired].y1, ship.y0);
    EXPECT_GE(shots[fired].x0, ship.x0);
    EXPECT_LE(shots[fired].x1, ship.x1);
    // It climbs every frame until it leaves the field.
    size_t climbed = 0;
    for (size_t i = fired + 1; i < shots.size() && shots[i].x0 >= 0; ++i, ++climbed) {
        EXPECT_LT(shots[i].y0, shots[i - 1].y0) << "frame " << i;
        EXPECT_EQ(shots[i].x0, shots[fired].x0) << "frame " << i;
    }
    EXPECT_GE(climbed, 4u);
}

}  // namespace
