// The shooter end to end: the fixture program boots blastfield headless on a
// synthetic image of the real layout and a generated data set, through the
// real host, kernel, folios, bridge and software renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/input_recorder.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "tests/fixture/fixture_shooter.h"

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

// A capture run is exact: the enemy waves the shooter seeds from the
// hardware's random number, and every captured frame, are the same run
// after run.
TEST(ShooterRun, TwoCaptureRunsGiveTheSameFrames) {
    std::vector<std::string> runs[2];
    std::string reports[2];
    for (int k = 0; k < 2; ++k) {
        TempDir dir;
        const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), kEnv + " TESSEL_FIXTURE_SHOOTER_STATE=1",
                                                "--headless --frames 60 --capture cap");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        runs[k] = captures(dir.path() / "cap");
        for (size_t at = r.out.find("[fixture-shooter] "); at != std::string::npos;
             at = r.out.find("[fixture-shooter] ", at + 1))
            reports[k] += r.out.substr(at, r.out.find('\n', at) - at + 1);
    }
    EXPECT_NE(reports[0].find("[fixture-shooter] enemy "), std::string::npos) << "no enemy within the run";
    const auto differ = std::mismatch(reports[0].begin(), reports[0].end(), reports[1].begin(), reports[1].end());
    EXPECT_TRUE(differ.first == reports[0].end() && differ.second == reports[1].end())
        << "the state reports part at: " << reports[0].substr(differ.first - reports[0].begin(), 80);
    ASSERT_EQ(runs[0].size(), 60u);
    ASSERT_EQ(runs[1].size(), 60u);
    for (size_t i = 0; i < runs[0].size(); ++i) ASSERT_TRUE(runs[0][i] == runs[1][i]) << "frame " << i;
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
constexpr uint32_t kPadFire = 0x0001, kPadBeam = 0x0002, kPadStart = 0x0004, kPadPause = 0x0008, kPadGrab = 0x0020,
                   kPadRight = 0x0800;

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
Box box_of(const std::string& rgb, Match match, int x_end = 640) {
    Box b;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < x_end; ++x) {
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

namespace art = tessel::fixture::shooter_art;

// Two colours within 8 of each other in every channel.
bool near(uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 0xff) - static_cast<int>((b >> s) & 0xff)) > 8) return false;
    return true;
}
// The colours the data set draws in: enemies, explosions, the score line
// and the six wave colours.
std::vector<uint32_t> art_colours() {
    std::vector<uint32_t> c = {art::kEnemyColour & 0xffffff, art::kExplosionColour & 0xffffff, 0xe00000};
    for (uint32_t k = 0; k < 6; ++k) c.push_back(art::wave_rgb(k));
    return c;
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
    // The shot: neither field colour, the ship's, the border's nor one of the
    // other sprites', inside the field left of the cloud band.
    const std::vector<uint32_t> others = art_colours();
    const auto shot = [&](int r, int g, int b) {
        const uint32_t rgb = static_cast<uint32_t>(r << 16 | g << 8 | b);
        return r >= 0x60 && b < 0x80 && !(r >= 0xf0 && g >= 0xf0) &&
               std::none_of(others.begin(), others.end(), [&](uint32_t c) { return near(rgb, c); });
    };
    std::vector<Box> ships, shots;
    for (const std::string& f : frames)
        ships.push_back(box_of(f, yellow)), shots.push_back(box_of(f, shot, 32 + static_cast<int>(art::kCloudX0)));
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

// ---- what the state says against what the capture shows -----------------------------

// The last frame of the fixture's state report: the words that place what
// the frame shows, read from guest memory while it was drawn.
struct ReportedFrame {
    long frame = -1;
    int32_t score = 0, lives = 0, high = 0;
    struct Explosion {
        int32_t x, y, frame;
    };
    struct Enemy {
        uint32_t type;
        float x, y;
        int32_t param3;
    };
    std::vector<Explosion> explosions;  // in drawing order
    std::vector<Enemy> enemies;         // in drawing order
};
ReportedFrame last_reported_frame(const std::string& out) {
    ReportedFrame f;
    std::istringstream in(out);
    std::string line;
    const std::string tag = "[fixture-shooter] ";
    while (std::getline(in, line)) {
        if (line.rfind(tag, 0) != 0) continue;
        std::istringstream w(line.substr(tag.size()));
        std::string kind;
        w >> kind;
        if (kind == "frame") {
            f = ReportedFrame{};
            std::string s1, s2, s3;
            w >> f.frame >> s1 >> f.score >> s2 >> f.lives >> s3 >> f.high;
        } else if (kind == "explosion") {
            ReportedFrame::Explosion e{};
            w >> e.x >> e.y >> e.frame;
            f.explosions.push_back(e);
        } else if (kind == "enemy") {
            ReportedFrame::Enemy e{};
            std::string x, y;
            w >> e.type >> x >> y >> e.param3;
            e.x = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(x, nullptr, 16)));
            e.y = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(y, nullptr, 16)));
            f.enemies.push_back(e);
        }
    }
    return f;
}

// A screen box of the 576 x 216 field: [x0, x1) x [y0, y1).
struct FieldBox {
    float x0, y0, x1, y1;
    // Pixels whose centre lies at least `margin` inside (negative: within
    // -margin outside).
    bool holds(int x, int y, float margin) const {
        const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
        return cx >= x0 + margin && cx < x1 - margin && cy >= y0 + margin && cy < y1 - margin;
    }
};
FieldBox clipped(float x0, float y0, float x1, float y1) {
    return {std::max(x0, 0.0f), std::max(y0, 0.0f), std::min(x1, 576.0f), std::min(y1, 216.0f)};
}

// One thing the frame draws, in drawing order: where, and in which colour
// (kAnyColour: a sprite whose colour the art does not fix; it hides what
// lies below it and may show any colour).
constexpr uint32_t kAnyColour = 0xffffffffu;
struct Drawn {
    FieldBox box;
    uint32_t rgb;
    const char* what;
};

// The enemy types' sprite sizes (width, height in texels; a quad is drawn
// width x height / 2) and colours.
struct EnemyLook {
    int32_t w, h;
    bool known_colour;
};
constexpr EnemyLook kEnemyLooks[9] = {{35, 50, true},  {64, 104, true}, {104, 62, true}, {12, 12, false}, {32, 32, true},
                                      {78, 78, true},  {32, 32, true},  {40, 40, false}, {182, 364, false}};

// What the reported state draws, bottom to top: the explosions, the enemies
// type by type, the cloud band, the score line's glyphs.
std::vector<Drawn> drawn_by(const ReportedFrame& f, std::string* text) {
    std::vector<Drawn> out;
    for (const auto& e : f.explosions)
        out.push_back({clipped(static_cast<float>(e.x - 85), static_cast<float>(e.y - 46), static_cast<float>(e.x + 85),
                               static_cast<float>(e.y + 46)),
                       art::kExplosionColour & 0xffffff, "explosion"});
    for (uint32_t t = 0; t < 9; ++t)
        for (const auto& e : f.enemies) {
            if (e.type != t) continue;
            const EnemyLook& look = kEnemyLooks[t];
            const float hw = static_cast<float>(look.w / 2), hh = static_cast<float>(look.h / 4);
            const FieldBox b = clipped(e.x - hw, e.y - hh, e.x + hw, e.y + hh);
            if (b.x1 <= 0 || b.y1 <= 0) continue;
            const uint32_t rgb = !look.known_colour ? kAnyColour
                                 : t == 0           ? art::wave_rgb(static_cast<uint32_t>(e.param3))
                                                    : art::kEnemyColour & 0xffffff;
            out.push_back({b, rgb, "enemy"});
        }
    out.push_back({{static_cast<float>(art::kCloudX0), 0, 576, 216}, kAnyColour, "clouds"});
    char line[64];
    std::snprintf(line, sizeof line, art::kScoreFormat, f.score, f.lives, f.high);
    *text = line;
    const font_test::FontSpec font = art::score_font();
    float pen = art::kTextX;
    const float top = art::kTextBaseline - static_cast<float>(font.ascent) * art::kTextScale;
    for (const char c : *text) {
        const float w = static_cast<float>(art::glyph_width(c)) * art::kTextScale;
        if (c >= '0' && c <= '9')
            out.push_back({{pen, top, pen + w, top + static_cast<float>(font.cell_height) * art::kTextScale}, 0xe00000,
                           "digit"});
        pen += w + static_cast<float>(font.spacing) * art::kTextScale;
    }
    return out;
}

uint32_t field_rgb(const std::string& rgb, int x, int y) {
    const size_t at = 3 * (static_cast<size_t>(y + 24) * 640 + static_cast<size_t>(x + 32));
    return (uint32_t{static_cast<uint8_t>(rgb[at])} << 16) | (uint32_t{static_cast<uint8_t>(rgb[at + 1])} << 8) |
           static_cast<uint8_t>(rgb[at + 2]);
}

// Show-off mode (the beam button with no ship) spawns an enemy and a wave
// every frame and an explosion every fifth; pause freezes them. The last
// captured frame, drawn while paused, must show every enemy, explosion and
// digit of the score line that the game state of that frame places, in
// its colour, wherever nothing drawn later covers it, and none of those
// colours anywhere the state places nothing of that colour. The high
// score comes from the card file written here.
TEST(ShooterRun, EnemiesExplosionsAndScoreAppearWhereTheStateSays) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "card");
    std::ofstream(dir.path() / "card" / "hiscore", std::ios::binary).write("\x00\x01\x62\xc1", 4);  // 90817
    constexpr uint32_t kPauseFrame = 12;
    write_pad_script(dir.path() / "pad.ndjson", {{5, kPadBeam}, {7, 0}, {kPauseFrame, kPadPause}, {kPauseFrame + 2, 0}});
    const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(),
                                            kEnv + " TESSEL_FIXTURE_SHOOTER_MUSIC=none TESSEL_FIXTURE_SHOOTER_STATE=1",
                                            "--headless --frames 40 --capture cap --replay-input pad.ndjson");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const ReportedFrame f = last_reported_frame(r.out);
    ASSERT_GE(f.frame, static_cast<long>(kPauseFrame) + 4) << "the run did not reach the paused frames\n" << r.out;
    const std::vector<std::string> frames = captures(dir.path() / "cap");
    ASSERT_FALSE(frames.empty());
    const std::string& shot = frames.back();
    ASSERT_EQ(shot.size(), 640u * 480u * 3u);

    EXPECT_EQ(f.high, 90817);
    EXPECT_EQ(f.lives, 0);
    // Show-off adds one explosion every fifth frame, and nothing else here
    // does: the pool's heads start empty (had they started at 0 and 0, the
    // whole pool would be one active chain of 20).
    EXPECT_GE(f.explosions.size(), 1u);
    EXPECT_LE(f.explosions.size(), 2u);
    for (const auto& e : f.explosions) EXPECT_TRUE(e.frame >= 0 && e.frame < 42) << e.frame;
    std::string text;
    const std::vector<Drawn> drawn = drawn_by(f, &text);
    EXPECT_EQ(text, "0 0 90817");

    // Each drawn thing: its pixels that nothing later covers show its colour.
    size_t enemies_seen = 0, explosions_seen = 0, digits_seen = 0, wrong = 0;
    for (size_t i = 0; i < drawn.size(); ++i) {
        const Drawn& d = drawn[i];
        if (d.rgb == kAnyColour) continue;
        size_t shown = 0;
        for (int y = 0; y < 216; ++y)
            for (int x = 0; x < 576; ++x) {
                if (!d.box.holds(x, y, 1)) continue;
                bool covered = false;
                for (size_t j = i + 1; j < drawn.size() && !covered; ++j) covered = drawn[j].box.holds(x, y, -1);
                if (covered) continue;
                const uint32_t got = field_rgb(shot, x, y);
                if (near(got, d.rgb)) {
                    ++shown;
                } else if (++wrong <= 8) {
                    ADD_FAILURE() << d.what << " " << i << " at (" << x << ", " << y << "): " << std::hex << got
                                  << " instead of " << d.rgb;
                }
            }
        if (shown == 0) continue;
        const std::string what = d.what;
        (what == "enemy" ? enemies_seen : what == "explosion" ? explosions_seen : digits_seen) += 1;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(enemies_seen, 3u) << f.enemies.size() << " enemies in the state";
    EXPECT_GE(explosions_seen, 1u) << f.explosions.size() << " explosions in the state";
    EXPECT_EQ(digits_seen, 7u);

    // Each of those colours shows only where something of that colour is
    // drawn (or something whose colour the art leaves open).
    const std::vector<uint32_t> colours = art_colours();
    size_t stray = 0;
    for (int y = 0; y < 216; ++y)
        for (int x = 0; x < 576; ++x) {
            const uint32_t got = field_rgb(shot, x, y);
            if (std::none_of(colours.begin(), colours.end(), [&](uint32_t c) { return near(got, c); })) continue;
            const bool placed = std::any_of(drawn.begin(), drawn.end(), [&](const Drawn& d) {
                return (d.rgb == kAnyColour || near(got, d.rgb)) && d.box.holds(x, y, -1);
            });
            if (!placed && ++stray <= 8)
                ADD_FAILURE() << "(" << x << ", " << y << ") shows " << std::hex << got << " where the state places nothing of it";
        }
    EXPECT_EQ(stray, 0u);

    // The cloud band lies over the field's right edge: one colour of its own
    // over the bare field, and over a sprite neither that colour nor the
    // sprite's.
    const auto bare = [&](int x, int y) {
        return std::none_of(drawn.begin(), drawn.end(), [&](const Drawn& d) {
            return std::string(d.what) != "clouds" && d.box.holds(x, y, -1);
        });
    };
    int bare_y = 0;
    while (bare_y < 215 && !bare(575, bare_y)) ++bare_y;
    const uint32_t cloud = field_rgb(shot, 575, bare_y);
    EXPECT_FALSE(std::any_of(colours.begin(), colours.end(), [&](uint32_t c) { return near(cloud, c); }));
    const int field_x = static_cast<int>(art::kCloudX0) - 2;
    int field_y = 0;
    while (field_y < 215 && !bare(field_x, field_y)) ++field_y;
    EXPECT_FALSE(near(cloud, field_rgb(shot, field_x, field_y)));
    size_t over_sprites = 0;
    for (int y = 0; y < 216; ++y)
        for (int x = static_cast<int>(art::kCloudX0) + 1; x < 576; ++x) {
            const uint32_t got = field_rgb(shot, x, y);
            const auto under = std::find_if(drawn.begin(), drawn.end() - 1, [&](const Drawn& d) {
                return d.rgb != kAnyColour && std::string(d.what) != "clouds" && d.box.holds(x, y, 1);
            });
            if (bare(x, y)) {
                ASSERT_EQ(got, cloud) << x << ", " << y;
            } else if (under != drawn.end() - 1) {
                ++over_sprites;
                ASSERT_NE(got, cloud) << x << ", " << y;
                ASSERT_FALSE(near(got, under->rgb)) << x << ", " << y;
            }
        }
    std::printf("[shooter-run] %zu enemies, %zu explosions; the clouds lie over %zu sprite pixels\n", f.enemies.size(),
                f.explosions.size(), over_sprites);
}

}  // namespace
