#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kTrackIterate = 0x1190c4, kViewTrack = 0x11a5d4;
constexpr uint32_t kGameRecord = rc::kGameRecord;

constexpr uint32_t kCamTweenTo = 0x108e4c, kGetCarPosition = 0x113f68, kGetDronePosition = 0x113d34,
                   kCamUpdate = 0x109340, kPositionSprite = 0x14c0c4, kDrawSprites = 0x14b798,
                   kSample = 0x173fa4, kTearDown = 0x12e6d8, kSecret = 0x12e578, kGetTrack = 0x131718,
                   kGetOpponent = 0x131ab4, kGsReserve = 0x11b4fc, kProximityOn = 0x131c18, kReplayOn = 0x126ee0,
                   kDrawDashBoard = 0x1153b8, kDrawInfoBar = 0x11608c, kEfIterate = 0x113c68,
                   kColTest = 0x10f334, kShowWorld = 0x122764;

// Every callee of the frame, faked.
constexpr uint32_t kCallees[] = {
    0x13b3f4, 0x113984, 0x10f9a8, 0x10fc64, 0x131ca8, kCamTweenTo, kGetCarPosition, kGetDronePosition, kEfIterate,
    kColTest, kCamUpdate, 0x109534, kShowWorld, 0x11c6c0, 0x131c58, 0x11bb84, 0x11b668, 0x17143c, 0x14dc54,
    0x120d44, 0x171d74, kProximityOn, 0x1212b4, 0x1212ec, 0x120d00, kDrawSprites, 0x14b29c, 0x12a9ec,
    kDrawDashBoard, 0x116590, kDrawInfoBar, 0x131bf0, 0x11470c, kGsReserve, 0x110c18, 0x12ebd4, 0x10c2a8,
    kTearDown, kSecret, kGetTrack, kGetOpponent, kPositionSprite, kSample, kReplayOn,
};

constexpr uint32_t kGState = 0x390000, kList = 0x391000;
constexpr uint32_t kModel = 0x3a0000, kSmoke = 0x3a0400, kLightFrame = 0x3a0800, kLights[3] = {0x3a0900, 0x3a0a00, 0x3a0b00};
constexpr uint32_t kCamera = 0x181c10;

class RaceFrame : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        for (uint32_t a : kCallees) bed.fake(a);
        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kGetOpponent, [this](PPCContext* c) { c->r[3] = mode; });
        g().poke32(kGameRecord, kGState);
        g().poke32(kGState + 8, kList);
        g().poke32(0x181af0, kModel);
        g().poke32(kModel + 16, kModel + 0x100);
        g().poke32(kModel + 0x100 + 16, kModel + 0x200);
        g().poke32(kModel + 112, kSmoke);
        g().poke32(0x181bbc, kLightFrame);
        g().poke32(0x181bc0, kLights[0]);
        g().poke32(0x181bc4, kLights[1]);
        g().poke32(0x181bc8, kLights[2]);
        g().poke8(kGameRecord + 99, 4);  // no lights unless a test wants them
        g().poke32(0x181e50, 200);       // no fade unless a test wants it
        // Constants of the float pool the tests look at.
        const std::pair<uint32_t, float> floats[] = {
            {0x11aa80, 0.0f},  {0x11ac20, 100.0f}, {0x11ac24, 150.0f}, {0x11ab6c, 700.0f}, {0x11ac10, 30.0f},
            {0x11ac28, 8.0f},  {0x11abd8, 320.0f}, {0x11abe0, 1.0f},   {0x11abe8, 2.0f},   {0x11abec, 3.0f},
            {0x11ac30, 10.0f}, {0x11ac34, 20.0f},  {0x11ac38, 5.0f},   {0x11ac3c, 40.0f},  {0x11ac40, 50.0f},
            {0x11ac44, 5.0f},  {0x11ac48, 70.0f},  {0x11ac4c, 80.0f},  {0x11ac08, -1.0f},
        };
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
    }

    TestGuest& g() { return bed.guest(); }

    uint32_t frame() {
        const RunResult r = bed.run(kTrackIterate);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    void press(uint32_t actions) { g().poke32(0x181bd0 + 28, actions); }

    TranslatedBed bed;
    uint32_t track = 1, mode = 0;
};

}  // namespace

// Pause and camera in one frame: the flag is set (and flushed) and the
// camera still changes; the next frame ignores the buttons. The lock set by
// the front end swallows one camera press and is cleared.
TEST_F(RaceFrame, PauseAndCameraInOneFrameAndTheLock) {
    press(0x10 | 0x4);
    frame();
    EXPECT_EQ(g().peek32(0x1778a8), 1u);
    ASSERT_EQ(bed.calls_to(kCamTweenTo).size(), 1u);
    EXPECT_EQ(bed.calls_to(kCamTweenTo)[0].r(4), 0xffffffffu);
    EXPECT_EQ(bed.calls_to(kCamTweenTo)[0].r(5), 0xfffffffeu);
    EXPECT_EQ(bed.selectors(1, 136).size(), 1u);
    EXPECT_TRUE(bed.calls_to(kEfIterate).empty()) << "paused in this frame already";

    bed.clear_log();
    frame();
    EXPECT_TRUE(bed.calls_to(kCamTweenTo).empty());

    g().poke32(0x1778a8, 0);
    g().poke32(0x17bde4, 1);
    press(0x4);
    frame();
    EXPECT_TRUE(bed.calls_to(kCamTweenTo).empty());
    EXPECT_EQ(g().peek32(0x17bde4), 0u);
    EXPECT_EQ(bed.calls_to(kEfIterate).size(), 1u);
    EXPECT_EQ(bed.calls_to(kColTest).size(), 1u);
    frame();
    EXPECT_EQ(bed.calls_to(kCamTweenTo).size(), 1u);
}

// The fly camera: the race camera is updated while its frames last, then
// the fly update alone runs.
TEST_F(RaceFrame, FlyCameraUpdatesTheRaceCameraWhileItsFramesLast) {
    g().poke8(kGameRecord + 92, 1);
    g().poke32(0x17bd24, 1);
    frame();
    EXPECT_EQ(g().peek32(0x17bd24), 0u);
    EXPECT_EQ(bed.calls_to(kCamUpdate).size(), 1u);
    EXPECT_EQ(bed.calls_to(0x109534).size(), 1u);
    bed.clear_log();
    frame();
    EXPECT_EQ(g().peek32(0x17bd24), 0u);
    EXPECT_TRUE(bed.calls_to(kCamUpdate).empty());
    EXPECT_EQ(bed.calls_to(0x109534).size(), 1u);
    // Any other view: the race camera alone.
    g().poke8(kGameRecord + 92, 2);
    bed.clear_log();
    frame();
    EXPECT_EQ(bed.calls_to(kCamUpdate).size(), 1u);
    EXPECT_TRUE(bed.calls_to(0x109534).empty());
}

// The finish: the camera goes to view 4 exactly once, at counter 30.
TEST_F(RaceFrame, FinishCameraOnceAtThirty) {
    g().poke8(kGameRecord + 99, 7);
    g().poke32(0x181e50, 28);
    for (int i = 0; i < 4; ++i) frame();
    const auto tweens = bed.calls_to(kCamTweenTo);
    ASSERT_EQ(tweens.size(), 1u);
    EXPECT_EQ(tweens[0].r(4), 4u);
    EXPECT_EQ(tweens[0].r(5), 0u);
    EXPECT_EQ(g().peek8(kGameRecord + 92), 2u);
    EXPECT_EQ(g().peek32(0x181e50), 32u);
}

// Phantom races drive the lights by ticks: the sprite by tick, the slide
// out from 541, none from 625.
TEST_F(RaceFrame, PhantomStartLights) {
    mode = 2;
    struct Case {
        uint32_t tick;
        uint32_t light;  // 0: no lights
        float y;
    } cases[] = {
        {300, kLights[2], 150.0f},            // 300 - 100 = 200, held at the lowest 150
        {301, kLights[1], 150.0f},
        {419, kLights[1], 150.0f},
        {420, kLights[1], 150.0f},
        {421, kLights[0], 150.0f},
        {539, kLights[0], 150.0f},
        {540, kLights[0], 150.0f},            // 540 - 100, held: the slide starts after it
        {541, kLights[0], 700.0f - 541.0f - 30.0f},
        {623, kLights[0], 700.0f - 623.0f - 30.0f},
        {624, kLights[0], 700.0f - 624.0f - 30.0f},
        {625, 0, 0},
        {120, kLights[2], 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        bed.clear_log();
        g().poke32(0x1778e0, c.tick);
        frame();
        const auto pos = bed.calls_to(kPositionSprite);
        if (c.light == 0) {
            EXPECT_TRUE(pos.empty());
            continue;
        }
        ASSERT_EQ(pos.size(), 2u);
        EXPECT_EQ(pos[0].r(3), kLightFrame);
        EXPECT_EQ(pos[0].f1, 320.0f);
        EXPECT_EQ(pos[0].f2, c.y);
        EXPECT_EQ(pos[1].r(3), c.light);
        EXPECT_EQ(pos[1].f2, c.y + 8.0f);
        EXPECT_EQ(pos[1].f1, c.light == kLights[0] ? 1.0f : c.light == kLights[1] ? 2.0f : 3.0f);
    }
}

// The two voice-overs: the first at progress 3, the second at 5, each once
// per race and not while the marker holds that progress.
TEST_F(RaceFrame, VoiceOversOncePerRaceAndNotAtTheMarkedProgress) {
    constexpr uint32_t kDone1 = 0x181e68, kDone2 = 0x181e6c, kSample1 = 0x181e58, kSample2 = 0x181e5c;
    g().poke32(kSample1, 0x51);
    g().poke32(kSample2, 0x52);
    struct Case {
        uint8_t progress, marker;
        uint32_t done1, done2;
        uint32_t sample;  // 0: none played
    } cases[] = {{3, 0, 0, 0, 0x51}, {3, 3, 0, 0, 0}, {3, 0, 1, 0, 0}, {5, 0, 0, 0, 0x52},
                 {5, 5, 0, 0, 0},    {5, 0, 0, 1, 0}, {5, 0, 1, 0, 0x52}, {4, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.progress) << " " << int(c.marker) << " " << c.done1 << c.done2);
        bed.clear_log();
        g().poke8(kGameRecord + 99, c.progress);
        g().poke8(kGameRecord + 100, c.marker);
        g().poke32(kDone1, c.done1);
        g().poke32(kDone2, c.done2);
        frame();
        const auto played = bed.calls_to(0x12a9ec);
        ASSERT_EQ(played.size(), c.sample != 0 ? 1u : 0u);
        if (c.sample == 0) continue;
        EXPECT_EQ(played[0].r(3), kGameRecord + 7588);
        EXPECT_EQ(played[0].r(4), c.sample);
        EXPECT_EQ(g().peek32(c.sample == 0x51 ? kDone1 : kDone2), 1u);
    }
}

// The frame rate: measured on every 21st frame, -1 for equal samples.
TEST_F(RaceFrame, FrameRateEvery21stFrame) {
    g().poke32(0x17bd00, 0);
    g().poke32(0x181c08, 5);
    g().poke32(0x181c0c, 0);
    bed.fake(kSample, [this](PPCContext* c) {
        g().poke32(c->r[3], 5);
        g().poke32(c->r[3] + 4, 350000);
    });
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_TRUE(bed.calls_to(kSample).empty());
    frame();
    EXPECT_EQ(bed.calls_to(kSample).size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(g().peek32(0x181aec)), 21500000 / 350000);
    EXPECT_EQ(g().peek32(0x17bd00), 0u);
    for (int i = 0; i < 21; ++i) frame();
    EXPECT_EQ(bed.calls_to(kSample).size(), 2u);
    EXPECT_EQ(g().peek32(0x181aec), 0xffffffffu) << "equal samples";
}

// The skidpad's spots: the set-up spot gives 1000; off the skidpad 0; the
// exit spot tears the race down and exits with 1; the secret spot unlocks.
TEST_F(RaceFrame, SkidpadSpots) {
    auto at = [this](float x, float z) {
        g().poke_f32(0x181e10, x);
        g().poke_f32(0x181e14, 0.0f);
        g().poke_f32(0x181e18, z);
    };
    track = 4;
    at(80.0f, -70.0f);
    EXPECT_EQ(frame(), 1000u);
    track = 1;
    EXPECT_EQ(frame(), 0u);
    track = 4;
    at(50.0f, -40.0f);
    EXPECT_EQ(frame(), 0u);
    EXPECT_EQ(bed.calls_to(kSecret).size(), 1u);
    at(20.0f, -10.0f);
    const RunResult r = bed.run(kTrackIterate);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bed.calls_to(kTearDown).size(), 1u);

    // ViewTrack hands mode 2 to the frame and answers 0 otherwise.
    at(80.0f, -70.0f);
    for (uint32_t m : {2u, 3u}) {
        bed.ctx()->r[3] = m;
        bed.run(kViewTrack);
        EXPECT_EQ(bed.ctx()->r[3], m == 2 ? 1000u : 0u);
    }
    // Pausing and resuming the track answer 0 whatever r3 held.
    for (const uint32_t fn : {0x11aa48u, 0x11aa58u}) {
        bed.ctx()->r[3] = 7;
        bed.run(fn);
        EXPECT_EQ(bed.ctx()->r[3], 0u) << std::hex << fn;
    }
}

// The proximity map's seven register words are reserved before they are
// written; the snapshot copies every car's output; n = 0 places no drone.
TEST_F(RaceFrame, ProximityWordsReservedAndSnapshot) {
    bed.fake(kProximityOn, [](PPCContext* c) { c->r[3] = 1; });
    FakeGState gs(g(), kGState, kList);
    g().poke32(kGameRecord, kGState);
    uint32_t reserved_at = 0;
    bed.fake(kGsReserve, [this, &reserved_at](PPCContext* c) {
        EXPECT_EQ(c->r[4], 7u);
        reserved_at = g().peek32(kGState + 8);
    });
    for (uint32_t i = 0; i < 83; ++i) g().poke32(rc::simcomm(0) + 104 + 4 * i, 0xb000 + i);
    frame();
    const std::vector<uint32_t> want = {0x10000014u, 0x20u, 0x10009008u, 0x80u, 0x1001801cu, 0x001200a2u, 0x001200f2u};
    EXPECT_EQ(gs.words(), want);
    EXPECT_EQ(reserved_at, kList);
    EXPECT_EQ(g().peek32(0x186050 + 328), 0xb000u + 82);
    EXPECT_TRUE(bed.calls_to(kGetDronePosition).empty());
    EXPECT_EQ(bed.calls_to(kGetCarPosition)[0].r(5), 0x181e10u);
}

// A computer-car count of 16 or more: the frame serves the 15 whose
// output copies and slow counters have room, and writes nothing over the
// count word, the scene globals or the words after the slow counters.
TEST_F(RaceFrame, AComputerCarCountOfSixteenOrMoreIsCapped) {
    constexpr uint32_t kOutputs = 0x1861a0, kCopy = 332, kOutputsWindowEnd = 0x187600;
    constexpr uint32_t kSlowFrames = 0x17bd94, kCrowdAnim = 0x17bdd4;
    rc::build_race(g(), 15);
    for (uint32_t n : {15u, 16u, 40u}) {
        SCOPED_TRACE(n);
        g().poke32(0x187544, n);
        bed.clear_log();
        GuestSnapshot outputs(g(), {kOutputs, kOutputsWindowEnd});
        GuestSnapshot counters(g(), {kSlowFrames, kCrowdAnim + 16});
        frame();
        EXPECT_EQ(outputs.changed_outside({{kOutputs, kOutputs + 15 * kCopy}}), "");
        EXPECT_EQ(counters.changed_outside({{kSlowFrames + 4, kCrowdAnim}}), "");
        ASSERT_EQ(bed.calls_to(kGetDronePosition).size(), 15u);
        EXPECT_EQ(bed.calls_to(kGetDronePosition)[14].r(6), kOutputs + 14 * kCopy);
    }
}

// Each computer car's model takes its own racer's brake word, the
// player's model none.
TEST_F(RaceFrame, EachComputerCarsModelTakesItsRacersBrakeWord) {
    constexpr uint32_t kModels = 0x181e78, kRacers = 0x184d00, kRacerSize = 292, kBrake = 212;
    rc::build_race(g(), 2);
    g().poke32(0x187544, 2);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(kRacers + kRacerSize * k + kBrake, 0xb0 + k);
    for (uint32_t i = 0; i < 2; ++i) g().poke32(kModels + 4 * i, 0x3a2000 + 0x100 * i);
    g().poke32(kModel + 88, 0x5a);
    frame();
    EXPECT_EQ(g().peek32(0x3a2000 + 88), 0xb1u);
    EXPECT_EQ(g().peek32(0x3a2100 + 88), 0xb2u);
    EXPECT_EQ(g().peek32(kModel + 88), 0x5au);
}

// A single computer car has its slow counter: standing still, it counts up.
TEST_F(RaceFrame, ASingleComputerCarCountsItsSlowFrames) {
    constexpr uint32_t kSlowFrames = 0x17bd94;
    rc::build_race(g(), 1);
    g().poke32(0x187544, 1);
    g().poke32(kSlowFrames + 4, 5);
    frame();
    EXPECT_EQ(g().peek32(kSlowFrames + 4), 6u);
    EXPECT_EQ(g().peek32(kSlowFrames + 8), 0u);
}

// The in-car mirror lays every car's scene object flat at +40 before it
// draws the mirror's world: the player's and each computer car's.
TEST_F(RaceFrame, TheMirrorFlattensEveryCarsSceneObject) {
    rc::build_race(g(), 2);
    g().poke32(0x187544, 2);
    constexpr uint32_t kOpponentModels = 0x181e78, kOpponent = 0x3a4000;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t m = kOpponent + 0x400 * i;
        g().poke32(kOpponentModels + 4 * i, m);
        g().poke32(m + 16, m + 0x100);
        g().poke32(m + 0x100 + 16, m + 0x200);
        g().poke_f32(m + 0x200 + 40, 5.0f);
        g().poke_f32(m + 0x200 + 44, 6.0f);
    }
    g().poke_f32(kModel + 0x200 + 40, 5.0f);
    // The mirror camera's matrix gets the image's word at 0x11aa6c at +40.
    constexpr uint32_t kMirrorMatrix = 0x3bf000;
    g().poke_f32(0x11aa6c, 0.5f);
    g().poke32(0x1875cc, kMirrorMatrix);
    g().poke_f32(kMirrorMatrix + 40, 5.0f);
    g().poke_f32(kMirrorMatrix + 44, 6.0f);
    g().poke32(kGameRecord + 8588, 1);
    bed.fake(0x131c58, [](PPCContext* c) { c->r[3] = 1; });  // the mirror is on
    frame();
    ASSERT_EQ(bed.calls_to(0x120d44).size(), 1u) << "the mirror was drawn";
    EXPECT_EQ(g().peek_f32(kModel + 0x200 + 40), 0.0f);
    EXPECT_EQ(g().peek_f32(kMirrorMatrix + 40), 0.5f);
    EXPECT_EQ(g().peek_f32(kMirrorMatrix + 44), 6.0f);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g().peek_f32(kOpponent + 0x400 * i + 0x200 + 40), 0.0f) << i;
        EXPECT_EQ(g().peek_f32(kOpponent + 0x400 * i + 0x200 + 44), 6.0f) << i;
    }
}

// View values: the tables by view; a view beyond a table's room, or a
// running transition, takes the outside values.
TEST_F(RaceFrame, ViewValues) {
    for (uint32_t v = 0; v < 8; ++v) g().poke32(0x17bd28 + 4 * v, 0x100 + v);
    for (uint32_t v = 0; v < 6; ++v) g().poke_f32(0x17bd48 + 4 * v, 10.0f + v);
    struct Case {
        uint32_t view, transition, word;
        float scene;
    } cases[] = {{1, 0, 0x101, 11.0f}, {5, 0, 0x105, 15.0f}, {6, 0, 0x106, -1.0f}, {8, 0, 0, -1.0f}, {1, 3, 0, -1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        g().poke32(kCamera + 500, c.view);
        g().poke32(kCamera + 60, c.transition);
        frame();
        EXPECT_EQ(g().peek32(kModel + 116), c.word);
        EXPECT_EQ(g().peek_f32(0x187588 + 100), c.scene);
    }
}

// The HUD: the dashboard in the cockpit view (r4 = 1 for three frames,
// then 0), the info bar otherwise, each placed by its own constants.
TEST_F(RaceFrame, DashboardAndInfoBar) {
    g().poke32(kCamera + 500, 1);
    g().poke32(0x17bd0c, 0);
    g().poke_f32(0x11ac14, 12.5f);  // the dashboard's two
    g().poke_f32(0x11ac18, -3.25f);
    g().poke_f32(0x11ac1c, 7.75f);  // the info bar's
    for (int i = 0; i < 4; ++i) frame();
    const auto dash = bed.calls_to(kDrawDashBoard);
    ASSERT_EQ(dash.size(), 4u);
    const auto wheel = bed.calls_to(0x116590);  // RenderWheel, after each dashboard
    ASSERT_EQ(wheel.size(), 4u);
    for (const CallRecord& c : wheel) EXPECT_EQ(c.lr, 0x19918u);
    EXPECT_EQ(dash[2].r(4), 1u);
    EXPECT_EQ(dash[3].r(4), 0u);
    for (const CallRecord& c : dash) {
        EXPECT_EQ(c.f1, 12.5f);
        EXPECT_EQ(c.f2, -3.25f);
    }
    g().poke32(kCamera + 500, 0);
    frame();
    ASSERT_EQ(bed.calls_to(kDrawInfoBar).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDrawInfoBar)[0].f1, 7.75f);
    EXPECT_EQ(g().peek32(0x17bd0c), 0u);
    EXPECT_EQ(g().peek32(0x17bd08), 1u);
}

// The player's smoke: a level above the threshold joins the accumulator
// and changes by its step; past a puff's worth one puff is made for the
// car's scene object and a puff's worth taken off. The finish fade: while
// the finish counter is below its 120 frames both fade knobs are set.
TEST_F(RaceFrame, SmokePuffAndTheFinishFade) {
    g().poke_f32(0x11abf8, 0.5f);    // the smoke threshold
    g().poke_f32(0x11abfc, -0.25f);  // the level's change a frame
    g().poke_f32(0x11ac00, 1.0f);    // a puff's worth
    g().poke_f32(kSmoke + 20, 0.75f);
    g().poke_f32(0x17bd10, 0.5f);
    g().poke32(0x181e50, 10);
    g().poke32(kGameRecord + 7604, 0x7604);
    g().poke32(kGameRecord + 7624, 0x7624);
    g().poke_f32(0x11ac2c, 2.0f);  // the fade's offset
    g().poke_f32(0x11aaf0, 4.0f);  // and its scale
    frame();
    const auto puffs = bed.calls_to(0x113984);
    ASSERT_EQ(puffs.size(), 1u);
    EXPECT_EQ(puffs[0].r(3), kModel + 0x200);
    EXPECT_EQ(g().peek_f32(0x17bd10), 0.25f);
    EXPECT_EQ(g().peek_f32(kSmoke + 20), 0.5f);
    const auto knobs = bed.selectors(6, 70);
    ASSERT_EQ(knobs.size(), 2u);
    EXPECT_EQ(knobs[0].pc, 0x19b30u);
    EXPECT_EQ(knobs[0].r(3), 0x7604u);
    EXPECT_EQ(knobs[1].pc, 0x19b44u);
    EXPECT_EQ(knobs[1].r(3), 0x7624u);
    for (const CallRecord& k : knobs) {
        EXPECT_EQ(k.r(4), 0u) << "the knob's first part";
        EXPECT_EQ(k.f1, g().peek_f32(0x11aa80) - (10.0f - 2.0f) / 4.0f);
    }
    // The level now at the threshold: no smoke, the level and the
    // accumulator stay.
    bed.clear_log();
    frame();
    EXPECT_TRUE(bed.calls_to(0x113984).empty());
    EXPECT_EQ(g().peek_f32(0x17bd10), 0.25f);
    EXPECT_EQ(g().peek_f32(kSmoke + 20), 0.5f);
}

// Outside the phantom races the lights follow the race's progress: none
// past 3, the third light at 3, the second at 2, the low one below.
TEST_F(RaceFrame, StartLightsByRaceProgress) {
    g().poke32(0x1778e0, 120);
    const std::pair<uint8_t, uint32_t> cases[] = {
        {5, 0}, {4, 0}, {3, kLights[0]}, {2, kLights[1]}, {1, kLights[2]}, {0, kLights[2]},
    };
    for (const auto& [progress, light] : cases) {
        SCOPED_TRACE(int(progress));
        bed.clear_log();
        g().poke8(kGameRecord + 99, progress);
        frame();
        const auto pos = bed.calls_to(kPositionSprite);
        if (light == 0) {
            EXPECT_TRUE(pos.empty());
            continue;
        }
        ASSERT_EQ(pos.size(), 2u);
        EXPECT_EQ(pos[1].r(3), light);
    }
}

// The in-car view turns the track's shadows off for the player's car only:
// the flag is set while its position is taken and the word restored after.
// Views 0 and 1 are inside the car, 2 is not.
TEST_F(RaceFrame, InCarViewHidesShadowsOnlyWhileThePlayersCarIsPlaced) {
    for (const auto& [view, during_flags] : {std::pair<uint32_t, uint32_t>{0, 0x14}, {1, 0x14}, {2, 0x10}}) {
        SCOPED_TRACE(view);
        g().poke32(kGameRecord + 8588, 1);
        g().poke32(kCamera + 500, view);
        g().poke32(rc::kTrackData + 44, 0x10);
        uint32_t during = 0;
        bed.fake(kGetCarPosition, [&](PPCContext*) { during = g().peek32(rc::kTrackData + 44); });
        frame();
        EXPECT_EQ(during, during_flags);
        EXPECT_EQ(g().peek32(rc::kTrackData + 44), 0x10u);
    }
}

// The crowd's texture set advances once a frame when there is one.
TEST_F(RaceFrame, CrowdSetAdvancesWhenPresent) {
    frame();
    EXPECT_TRUE(bed.calls_to(0x13b3f4).empty());
    g().poke32(0x17bdd4, 0x3b5000);
    frame();
    ASSERT_EQ(bed.calls_to(0x13b3f4).size(), 1u);
    EXPECT_EQ(bed.calls_to(0x13b3f4)[0].r(3), 0x3b5000u);
}

// One frame with every optional step on (crowd set, tool button, in-car
// mirror, proximity map, a voice-over, track map, start lights, the debug
// watch and a frame-rate sample): the guest calls and the semaphore
// selectors come in the order of the frame's steps.
TEST_F(RaceFrame, OneFrameRunsItsStepsInOrder) {
    const std::pair<uint32_t, const char*> names[] = {
        {0x13b3f4, "swaptex_nexttex"}, {kReplayOn, "ReplayOn"}, {0x10f9a8, "GetCPortData"},
        {0x10fc64, "Ctrl_TranslateInput"}, {0x131ca8, "UI_NextToolOption"}, {kGetCarPosition, "GetCarPosition"},
        {kEfIterate, "EF_EFObjectIterate"}, {kColTest, "Col_TestCollisions"}, {kCamUpdate, "Cam_Update"},
        {kShowWorld, "MS_ShowWorld"}, {0x11c6c0, "GS_SendLastList"}, {0x131c58, "UI_IsRearMirrorOn"},
        {0x11bb84, "GS_GetDestBuffer"}, {0x11b668, "GS_SetDestBuffer"}, {0x17143c, "CLT_ClearFrameBuffer"},
        {0x14dc54, "TwoD_DrawBitmap"}, {0x120d44, "RenderMirrorFrame"}, {0x171d74, "CLT_SetSrcToCurrentDest"},
        {kProximityOn, "UI_IsProximityMapOn"}, {0x1212b4, "MS_Radar_Set"}, {kGsReserve, "GS_Reserve"},
        {0x1212ec, "MS_TestQuad"}, {0x120d00, "RenderRadarFrame"}, {kDrawSprites, "TwoD_DrawSprites"},
        {0x14b29c, "TEInit"}, {0x12a9ec, "sndDoVoiceOver"}, {kDrawInfoBar, "DrawInfoBar"},
        {0x131bf0, "UI_IsTrackMapOn"}, {0x11470c, "RenderMap"}, {kGetOpponent, "UI_GetOpponent"},
        {kPositionSprite, "TwoD_PositionSprite"}, {0x110c18, "DbgAdd"}, {kSample, "SampleSystemTimeTV"},
        {0x12ebd4, "TextDestBlendInit"}, {0x10c2a8, "DisplayModelDebugInfo"}, {kGetTrack, "UI_GetTrack"},
    };
    for (uint32_t on : {kProximityOn, 0x131bf0u}) bed.fake(on, [](PPCContext* c) { c->r[3] = 1; });
    bed.fake(0x131c58, [](PPCContext* c) {
        c->r[3] = 1;
        c->f[4] = 7.0f;  // a volatile register the mirror's clear must set itself
    });
    // The mirror is cleared to the atmosphere's colour with alpha zero.
    constexpr uint32_t kAtmosphere = 0x3b6000;
    g().poke32(rc::kTrackData + 104, kAtmosphere);
    g().poke_f32(kAtmosphere, 0.25f);
    g().poke_f32(kAtmosphere + 4, 0.5f);
    g().poke_f32(kAtmosphere + 8, 0.75f);
    std::vector<float> clear;
    bed.fake(0x17143c, [&](PPCContext* c) { clear = {c->f[1], c->f[2], c->f[3], c->f[4]}; });
    g().poke32(0x17bdd4, 0x3b5000);            // a crowd set
    press(0x8);                                // the display-tool button
    g().poke32(kGameRecord + 8588, 1);         // in-car view enabled; view 0, no transition
    // Cleared during the frame, the in-car view is allowed again before the mirror.
    bed.fake(kCamUpdate, [this](PPCContext*) { g().poke32(kGameRecord + 8588, 0); });
    g().poke8(kGameRecord + 99, 3);            // lights by progress, the first voice-over
    g().poke32(0x17bd00, 20);                  // a frame-rate sample is due
    g().poke_f32(0x11ac0c, 412.0f);            // where the mirror's bitmap goes
    g().poke_f32(0x11ac10, 36.0f);
    frame();
    std::vector<std::string> got;
    for (const CallRecord& c : bed.log()) {
        if (c.kind == CallRecord::Kind::Selector) {
            if (c.folio == 1 && c.ordinal == 160) got.push_back("LockSemaphore");
            if (c.folio == 1 && c.ordinal == 161) got.push_back("UnlockSemaphore");
            continue;
        }
        for (const auto& [a, n] : names)
            if (a == c.addr) got.push_back(n);
    }
    const std::vector<std::string> want = {
        "swaptex_nexttex", "ReplayOn",                                       // 1, 2
        "GetCPortData", "Ctrl_TranslateInput", "UI_NextToolOption",          // 6, 7
        "LockSemaphore", "UnlockSemaphore", "GetCarPosition",                // 9, 10
        "EF_EFObjectIterate", "Col_TestCollisions", "Cam_Update", "ReplayOn",  // 12 - 14
        "MS_ShowWorld", "GS_SendLastList",                                   // 16
        "ReplayOn", "UI_IsRearMirrorOn", "GS_GetDestBuffer", "GS_SetDestBuffer", "CLT_ClearFrameBuffer",
        "MS_ShowWorld", "GS_SendLastList", "GS_SetDestBuffer", "TwoD_DrawBitmap", "RenderMirrorFrame",  // 17
        "CLT_SetSrcToCurrentDest",                                           // 18
        "UI_IsProximityMapOn", "MS_Radar_Set", "GS_Reserve", "MS_TestQuad", "RenderRadarFrame",
        "TwoD_DrawSprites",                                                  // 19
        "TEInit", "sndDoVoiceOver",                                          // 20, 21
        "DrawInfoBar",                                                       // 22 (view 0: no replay test)
        "UI_IsTrackMapOn", "RenderMap",                                      // 23
        "UI_GetOpponent", "TwoD_PositionSprite", "TwoD_DrawSprites", "TwoD_PositionSprite",
        "TwoD_DrawSprites",                                                  // 24
        "DbgAdd", "SampleSystemTimeTV",                                      // 26, 27
        "TextDestBlendInit", "DisplayModelDebugInfo", "UI_GetTrack",         // 28, 29
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(g().peek32(kGameRecord + 8588), 1u);
    EXPECT_EQ(clear, (std::vector<float>{0.25f, 0.5f, 0.75f, 0.0f}));
    ASSERT_EQ(bed.calls_to(0x12ebd4).size(), 1u);
    EXPECT_EQ(bed.calls_to(0x12ebd4)[0].lr, 0x19c24u) << "TextDestBlendInit's call site";
    const auto bitmap = bed.calls_to(0x14dc54);
    ASSERT_FALSE(bitmap.empty());
    EXPECT_EQ(bitmap[0].f1, 412.0f);
    EXPECT_EQ(bitmap[0].f2, 36.0f);
    // The watch entry is added in the first frame only.
    EXPECT_EQ(g().peek32(0x17bd78), 1u);
    bed.clear_log();
    frame();
    EXPECT_TRUE(bed.calls_to(0x110c18).empty());
}

namespace {

// The opponents' sounds: opponent i's scene object lies at distance d[i]
// straight along x; the slot operations keep the owner word as the sound
// code would.
class OpponentSounds : public RaceFrame {
protected:
    void SetUp() override {
        RaceFrame::SetUp();
        g().poke_f32(0x11ac04, 1.0e30f);
        bed.fake(0x14aca0, [](PPCContext* c) { c->f[1] = std::sqrt(c->f[1]); });
        bed.fake(0x11460c, [this](PPCContext* c) {
            const uint32_t i = (c->r[3] - 0x3b6080) / 0x100;
            g().poke_f32(c->r[5], d[i]);
            g().poke_f32(c->r[5] + 4, dy[i]);
            g().poke_f32(c->r[5] + 8, dz[i]);
        });
        bed.fake(0x12b71c);
        bed.fake(0x12b98c);
        bed.fake(0x12b8e0, [this](PPCContext* c) {
            if (g().peek32(c->r[3] + 24) == 0) g().poke32(c->r[3] + 24, c->r[4]);
        });
        bed.fake(0x12b8a8, [this](PPCContext* c) { g().poke32(c->r[3] + 24, 0); });
    }
    void opponents(uint32_t n) {
        rc::build_race(g(), static_cast<int32_t>(n));
        g().poke32(rc::kGameRecord, 0x390000);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t m = 0x3b6000 + 0x100 * i;
            g().poke32(0x181e78 + 4 * i, m);
            g().poke32(m + 16, m + 0x40);
            g().poke32(m + 0x40 + 16, m + 0x80);
        }
    }
    uint32_t owner(uint32_t s) { return g().peek32(rc::kGameRecord + 7636 + 136 * s + 24); }

    float d[15] = {}, dy[15] = {}, dz[15] = {};
};

}  // namespace

// Four opponents: slot by slot, no distances.
TEST_F(OpponentSounds, FourUseTheirSlots) {
    opponents(4);
    frame();
    const auto set = bed.calls_to(0x12b71c);
    ASSERT_EQ(set.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set[i].r(3), rc::simcomm(1 + i));
        EXPECT_EQ(set[i].r(4), rc::kGameRecord + 7636 + 136 * i);
        EXPECT_EQ(set[i].lr, 0x19514u) << "called from the slot loop";
    }
    EXPECT_TRUE(bed.calls_to(0x14aca0).empty());
}

// Five or more: the four nearest (ties to the lower index); a car staying
// near keeps its slot, one dropping out is stopped, a newcomer takes the
// lowest free slot; a distance that is not a number is never picked.
TEST_F(OpponentSounds, TheFourNearest) {
    opponents(6);
    const float first[6] = {5, 1, 9, 3, 3, 7};  // nearest: 1, 3, 4, 0
    std::copy(first, first + 6, d);
    g().poke32(rc::kGameRecord + 7636 + 136 * 4 + 24, 2);  // past the four slots: no slot of opponent 1's
    frame();
    EXPECT_EQ(owner(0), 2u);
    EXPECT_EQ(owner(1), 4u);
    EXPECT_EQ(owner(2), 5u);
    EXPECT_EQ(owner(3), 1u);
    d[0] = 8;  // opponent 0 drops out, opponent 5 (7) comes in
    frame();
    EXPECT_EQ(owner(0), 2u);
    EXPECT_EQ(owner(1), 4u);
    EXPECT_EQ(owner(2), 5u);
    EXPECT_EQ(owner(3), 6u) << "the freed slot";
    EXPECT_EQ(bed.calls_to(0x12b8a8).size(), 1u);
    const float odd[6] = {NAN, NAN, NAN, 3, NAN, NAN};
    std::copy(odd, odd + 6, d);
    bed.clear_log();
    frame();
    const auto processed = bed.calls_to(0x12b98c);
    ASSERT_EQ(processed.size(), 1u) << "only the one car picked is heard";
    std::vector<uint32_t> stopped;
    for (const auto& c : bed.calls_to(0x12b8a8)) stopped.push_back(c.r(3));
    EXPECT_EQ(stopped, (std::vector<uint32_t>{rc::kGameRecord + 7636, rc::kGameRecord + 7636 + 136 * 2,
                                              rc::kGameRecord + 7636 + 136 * 3}))
        << "only the four slots are stopped";
    EXPECT_EQ(processed[0].r(3), rc::simcomm(4));
    EXPECT_EQ(owner(1), 4u);
    EXPECT_EQ(owner(0), 0u);
    EXPECT_EQ(owner(2), 0u);
    EXPECT_EQ(owner(3), 0u);
}

// Each distance is the square root of x*x + y*y + z*z summed with fused
// multiply-adds, y*y first: the rounding of each step shows.
TEST_F(OpponentSounds, DistancesAreFusedSumsOfSquares) {
    opponents(5);
    for (uint32_t i = 0; i < 5; ++i) {
        d[i] = 2.3f;
        dy[i] = 0.3f;
        dz[i] = 2.3f;
    }
    frame();
    const auto roots = bed.calls_to(0x14aca0);
    ASSERT_EQ(roots.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(roots[i].f1, std::fma(dz[i], dz[i], std::fma(d[i], d[i], dy[i] * dy[i]))) << "opponent " << i;
}
