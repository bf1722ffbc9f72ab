// A whole race end to end: the race images read from memory-image files,
// trackInit_1 and trackInit_2 on the scripted kernel, the simulation thread
// started and stepped one metronome period before each of 120 race frames,
// the race end with every race thread gone; then a second race in the same
// run, and a second run for the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/fnv_hash.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/translated.h"
#include "support/race_world.h"
#include "support/sound_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kFrames = 120;
constexpr uint32_t kZone1Next = 0x187710, kZone1Mark = 0x187714;
constexpr uint32_t kRaceCameraView = 0x181c10 + 500, kRaceCameraGlide = 0x181c10 + 60;
constexpr uint32_t kDrawText = 0x14e9f8, kProximityOn = 0x131c18;
constexpr uint32_t kTrackImage = 0x17bdd8, kCarModelList = 0x1875c8;
constexpr uint32_t kCameraMatrixWord = 0x1875c8;  // while the race runs: the camera's matrix
constexpr uint32_t kTrackData = 0x184cf8, kPlayer = 0x184d00, kRacerSize = 292, kNumOpponents = 0x187544;
constexpr uint32_t kStartPoint = 34;  // the oval's point the cars first head for
constexpr uint32_t kPlayerPosition = 0x181e10, kPlayerOutput = 0x186050, kOpponentModels = 0x181e78;
constexpr uint32_t kSoundSlots = 0x182b48 + 7636;  // GameRecord +7636
constexpr uint32_t kDestBuffer = 0x700000;  // the screen bitmap's buffer in the race world
constexpr uint32_t kTireBar = 0x200a0003, kTachSegment = 0x200a0002;  // vertex headers

// What a race leaves behind that the next must find as it was. One guest
// heap block more each race: the skid marks' set-up takes the texture's
// five-word register snippet from the game's debug allocator, and nothing
// in the game gives it back.
constexpr int32_t kSkidSnippetBlocks = 1;
struct Leftovers {
    std::vector<uint32_t> live;
    uint32_t front_end_signals = 0;
    uint32_t zone1_next = 0, zone1_mark = 0;
    int32_t heap_blocks = 0;
    uint32_t audio_items = 0;   // instruments, knobs, templates, attachments, samples
    uint32_t kernel_items = 0;  // every live item of the kernel
    bool operator==(const Leftovers&) const = default;
};
// A race's set-up deletes the mirror bitmap item of the race before and
// makes its own, which stays until the next race's set-up.
constexpr uint32_t kSceneItemsKept = 1;

uint32_t live_kernel_items() {
    uint32_t n = 0;
    for (const GuestItemRecord& r : g_gk.items) n += r.in_use ? 1 : 0;
    return n;
}

Leftovers leftovers(RaceWorld& w) {
    return {w.tasks().live(), w.tasks().signals_held(ScriptedTasks::kFrontEnd), w.g().peek32(kZone1Next),
            w.g().peek32(kZone1Mark), m2_guest_heap_live_blocks(), SoundBed::live_audio_items(),
            live_kernel_items()};
}

// The player's race entry after a frame, as the HUD should show it.
struct Shown {
    uint32_t lap = 0, position = 0, speed = 0;
    bool operator==(const Shown&) const = default;
};

struct RaceRun {
    std::vector<std::vector<uint32_t>> words;  // per frame
    std::vector<std::vector<std::string>> texts;
    std::vector<Shown> shown;
    std::vector<uint32_t> results;
    std::vector<bool> cockpit;  // per frame: the cockpit view, the camera at rest
    bool player_finite = true;  // the player's output position, every frame
    uint32_t zone1_used = 0;     // by the race, once it runs
    uint32_t audio_items = 0;    // live audio items while the race runs
    bool track_in_zone1 = false; // the loaded track header lies in it
    // After the last frame: the player's scene position and its snapshot's
    // chassis position; the opponents' scene positions; the sound slots'
    // owners.
    std::array<float, 3> player_scene{}, player_output{}, camera_eye{};
    std::vector<std::array<float, 3>> opponents;
    std::vector<uint32_t> slot_owners;
    // Every car's race entry after the last frame: the next track point
    // and the rank.
    std::vector<uint32_t> points, ranks;
};

std::string position_text(uint32_t p) {
    const char* fixed[] = {"1st", "2nd", "3rd"};
    if (p >= 1 && p <= 3) return fixed[p - 1];
    std::string text = "P";
    text.append(std::to_string(p));
    return text;
}

// One race: the cockpit view chosen for frames 61 to 100, the outside view
// otherwise; the proximity map on from frame 61. The camera runs for real:
// its start countdown ends with a glide to the chase view, and the
// dashboard shows only in the cockpit view with the camera at rest (no
// glide running), else the info bar.
RaceRun race(RaceWorld& w) {
    RaceRun run;
    std::vector<std::string> texts;
    w.bed().fake(kDrawText, [&](PPCContext* c) { texts.push_back(w.g().peek_string(c->r[5], 64)); });
    uint32_t proximity = 0;
    w.bed().fake(kProximityOn, [&](PPCContext* c) { c->r[3] = proximity; });
    EXPECT_TRUE(w.start_race());
    const uint32_t mark = w.g().peek32(kZone1Mark), next = w.g().peek32(kZone1Next);
    run.zone1_used = next - mark;
    run.audio_items = SoundBed::live_audio_items();
    run.track_in_zone1 = w.g().peek32(kTrackData) >= mark && w.g().peek32(kTrackData) < next;
    for (uint32_t n = 1; n <= kFrames && !::testing::Test::HasFatalFailure(); ++n) {
        w.g().poke32(kRaceCameraView, n > 60 && n <= 100 ? 1u : 0u);
        proximity = n > 60 ? 1u : 0u;
        texts.clear();
        if (!w.sim_period()) break;
        run.results.push_back(w.frame());
        for (uint32_t k = 0; k < 3; ++k) run.player_finite &= std::isfinite(w.g().peek_f32(kPlayerOutput + 8 + 4 * k));
        run.cockpit.push_back(w.g().peek32(kRaceCameraView) == 1 && w.g().peek32(kRaceCameraGlide) == 0);
        run.words.push_back(w.last_words());
        run.texts.push_back(texts);
        const float speed = w.g().peek_f32(kPlayer + 64);
        run.shown.push_back({w.g().peek32(kPlayer + 4) + 1, w.g().peek32(kPlayer + 20),
                             static_cast<uint32_t>(speed < 0 ? -speed : speed)});
    }
    for (uint32_t k = 0; k < 3; ++k) {
        run.player_scene[k] = w.g().peek_f32(kPlayerPosition + 4 * k);
        run.player_output[k] = w.g().peek_f32(kPlayerOutput + 8 + 4 * k);
        run.camera_eye[k] = w.g().peek_f32(w.g().peek32(kCameraMatrixWord) + 36 + 4 * k);
    }
    for (uint32_t i = 0; i < w.g().peek32(kNumOpponents); ++i) {
        const uint32_t model = w.g().peek32(kOpponentModels + 4 * i);
        const uint32_t body = w.g().peek32(w.g().peek32(model + 16) + 16);
        run.opponents.push_back({w.g().peek_f32(body + 36), w.g().peek_f32(body + 40), w.g().peek_f32(body + 44)});
    }
    for (uint32_t k = 0; k <= w.g().peek32(kNumOpponents); ++k) {
        run.points.push_back(w.g().peek32(kPlayer + kRacerSize * k + 8));
        run.ranks.push_back(w.g().peek32(kPlayer + kRacerSize * k + 20));
    }
    for (uint32_t s = 0; s < 4; ++s) run.slot_owners.push_back(w.g().peek32(kSoundSlots + 136 * s + 24));
    EXPECT_TRUE(w.end_race());
    return run;
}

uint32_t hash(const std::vector<uint32_t>& words) {
    uint32_t h = tessel::kFnv32Basis;
    for (uint32_t word : words) h = tessel::fnv1a32_mix(h, word);
    return h;
}

}  // namespace

TEST(RaceEndToEnd, TwoRacesInOneRunLeaveNothingBehind) {
    RaceWorld w;
    const Leftovers before = leftovers(w);
    const RaceRun first = race(w);
    ASSERT_EQ(first.words.size(), kFrames);
    const Leftovers after_first = leftovers(w);
    EXPECT_EQ(after_first.live, std::vector<uint32_t>{ScriptedTasks::kFrontEnd});
    Leftovers expected = before;
    expected.heap_blocks += kSkidSnippetBlocks;
    expected.kernel_items += kSceneItemsKept;
    EXPECT_EQ(after_first, expected);
    EXPECT_EQ(after_first.zone1_next, after_first.zone1_mark) << "zone 1 freed to its mark";
    EXPECT_EQ(w.g().peek32(kTrackImage), 0u);
    EXPECT_EQ(w.g().peek32(kCarModelList), 0u);

    const RaceRun second = race(w);
    ASSERT_EQ(second.words.size(), kFrames);
    expected = after_first;
    expected.heap_blocks += kSkidSnippetBlocks;
    EXPECT_EQ(leftovers(w), expected);

    for (const RaceRun* r : {&first, &second}) {
        EXPECT_GT(r->zone1_used, 0u);
        // The race's sound graph and samples exist while it runs.
        EXPECT_GT(r->audio_items, before.audio_items + 18) << "the race's samples and instruments";
        EXPECT_GT(std::count(r->cockpit.begin(), r->cockpit.end(), true), 10) << "the dashboard was seen";
        EXPECT_TRUE(r->track_in_zone1);
        EXPECT_TRUE(r->player_finite) << "the player's step left a position that is not a number";
        uint32_t drawn3d = 0;
        for (uint32_t n = 0; n < kFrames; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n + 1));
            EXPECT_EQ(r->results[n], 0u);  // no skidpad spot
            // The HUD shows what the simulation thread's last period left in
            // the player's race entry: the info bar's lap, position and
            // speed, or the dashboard's (cockpit view at rest).
            const auto& t = r->texts[n];
            const Shown& s = r->shown[n];
            const bool dashboard = r->cockpit[n];
            ASSERT_EQ(t.size(), dashboard ? 6u : 7u);
            const std::string lap = std::to_string(s.lap), speed = std::to_string(s.speed);
            std::string lap_text = dashboard ? "L" : "";
            lap_text.append(lap);
            EXPECT_EQ(dashboard ? t[4] : t[3], lap_text);
            EXPECT_EQ(dashboard ? t[1] : t[4], position_text(s.position));
            EXPECT_EQ(dashboard ? t[3] : t[6], speed);
            // The dashboard's two tire bars, the info bar's tachometer fill.
            const auto& words = r->words[n];
            // The world render opens the frame: the clear and the screen's
            // buffer as the destination.
            ASSERT_GE(words.size(), 4u);
            EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 4),
                      (std::vector<uint32_t>{0x10000014u, 0x20u, 0x10008034u, kDestBuffer}));
            // The 3D draw library drew the track around the camera and the
            // cars: vertex instructions other than the HUD's own.
            drawn3d += std::any_of(words.begin(), words.end(), [](uint32_t x) {
                return (x >> 28) == 2 && x != kTireBar && x != kTachSegment && (x >> 16) != 0x200a;
            });
            EXPECT_EQ(std::count(words.begin(), words.end(), kTireBar), dashboard ? 2 : 0);
            const auto segments = std::count(words.begin(), words.end(), kTachSegment);
            // The fill's vertices are numbers (its sliding vertex comes from tanf).
            for (auto at = std::find(words.begin(), words.end(), kTachSegment); at != words.end();
                 at = std::find(at + 1, words.end(), kTachSegment))
                for (auto v = at + 1; v != words.end() && v <= at + 12; ++v)
                    EXPECT_FALSE(std::isnan(tessel::f32_from_bits(*v))) << std::hex << *v;
            EXPECT_TRUE(dashboard ? segments == 0 : segments >= 1 && segments <= 4) << segments;
        }
        EXPECT_EQ(drawn3d, kFrames) << "frames with the track or a car drawn, the camera's glides included";
    }
    // The car placement put the player where its snapshot says (z mirrored
    // into the scene's axes), and the opponents' sounds play for the four
    // cars nearest to it (owners 1 + the opponent's index).
    for (const RaceRun* r : {&first, &second}) {
        EXPECT_EQ(r->player_scene[0], r->player_output[0]);
        EXPECT_EQ(r->player_scene[1], r->player_output[1]);
        EXPECT_EQ(r->player_scene[2], -r->player_output[2]);
        ASSERT_EQ(r->opponents.size(), 5u);
        std::vector<std::pair<float, uint32_t>> by_distance;
        for (uint32_t i = 0; i < 5; ++i) {
            const auto& o = r->opponents[i];
            const float dx = o[0] - r->player_scene[0], dy = o[1] - r->player_scene[1], dz = o[2] - r->player_scene[2];
            by_distance.push_back({std::sqrt(dx * dx + dy * dy + dz * dz), i + 1});
        }
        std::sort(by_distance.begin(), by_distance.end());
        std::set<uint32_t> nearest, owners(r->slot_owners.begin(), r->slot_owners.end());
        for (uint32_t k = 0; k < 4; ++k) nearest.insert(by_distance[k].second);
        EXPECT_EQ(owners, nearest);
    }
    // The camera followed the player: after the last frame its eye (the
    // camera matrix's translation) stands behind and above the player's
    // car, within the chase view's reach.
    for (const RaceRun* r : {&first, &second}) {
        const float dx = r->camera_eye[0] - r->player_scene[0], dy = r->camera_eye[1] - r->player_scene[1],
                    dz = r->camera_eye[2] - r->player_scene[2];
        const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
        EXPECT_GT(dy, 0.5f);
        EXPECT_GT(d, 2.0f);
        EXPECT_LT(d, 20.0f) << r->camera_eye[0] << " " << r->camera_eye[1] << " " << r->camera_eye[2];
    }
    // The AI drove: every car passed track points beyond the one it first
    // headed for, and the ranking gave the six cars six places.
    for (const RaceRun* r : {&first, &second}) {
        for (uint32_t p : r->points) EXPECT_GT(p, kStartPoint);
        std::vector<uint32_t> ranks = r->ranks;
        std::sort(ranks.begin(), ranks.end());
        EXPECT_EQ(ranks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    }
    // The player's car gathers speed from the grid.
    EXPECT_EQ(first.shown.front().speed, 0u);
    EXPECT_GT(first.shown.back().speed, 10u);
}

TEST(RaceEndToEnd, TwoRunsGiveTheSameWords) {
    RaceRun a, b;
    {
        RaceWorld w;
        a = race(w);
    }
    {
        RaceWorld w;
        b = race(w);
    }
    ASSERT_EQ(a.words.size(), kFrames);
    EXPECT_EQ(a.words, b.words);
    EXPECT_EQ(a.texts, b.texts);

    // Golden words over the synthetic race: frame 120's command-list words
    // (the world render's clear, destination and list state words, the 3D
    // draw library's set-up blocks and vertices of the track and the cars,
    // the info bar's tachometer fill at the engine speed the simulation left,
    // and the proximity map's register words), and every frame's words in
    // order (the dashboard's tire bars in the cockpit frames, the fill
    // following the engine speed in the others). Pinned; a change needs a
    // stated reason. Re-pinned (all frames) when the moving camera's screen
    // share became the whole screen: the world is drawn in the frames of the
    // glides between views too, where it drew nothing before.
    std::vector<uint32_t> all;
    for (const auto& words : a.words) all.insert(all.end(), words.begin(), words.end());
    EXPECT_EQ(hash(a.words.back()), 0x2d78aa65u) << std::hex << hash(a.words.back()) << " over " << std::dec
                                                  << a.words.back().size() << " words";
    EXPECT_EQ(hash(all), 0x56b74c05u) << std::hex << hash(all) << " over " << std::dec << all.size() << " words";
}
