// The race camera module frame by frame on the synthetic oval: race start,
// the start countdown and its glide to view 1, the view button, replay and
// TV frames, the camera-region list chosen at set-up, the view-class word
// and the end-of-race look.
#include <utility>
#include <vector>

#include "race_camera_fixture.h"

namespace {
using namespace cameratest;

class CameraModule : public RaceCameraTest {
protected:
    // One race frame with the car a little further round the oval.
    void frame() {
        angle += 0.01f;
        car_on_oval(angle);
        update();
    }
    uint32_t view_class() { return g().peek32(kViewClass); }
    float angle = 0;
};

TEST_F(CameraModule, RaceStart) {
    g().poke32(kCamera + 504, 0x1234);
    g().poke32(kCamera + 508, 0x5678);  // an entry left from an earlier race
    g().poke32(kAreaHint, 9);
    g().poke32(track + 68, 2);
    init();
    EXPECT_EQ(g().peek32(kCamera + 212), car);
    EXPECT_EQ(g().peek32(kAreaHint), 0u);
    EXPECT_EQ(word(504), 0);
    EXPECT_EQ(word(508), 0);
    EXPECT_EQ(word(204), 50);
    EXPECT_EQ(word(200), 0);
    EXPECT_EQ(word(500), 3);
    EXPECT_EQ(word(60), 0);  // at rest: a jump
    expect_point(eye(), p(kEyes[3]), 0.0f, "eye");
    expect_point(target(), p(kTargets[3]), 0.0f, "target");
    // Both followers at the track's start point (100, 0.5, 0) with their settings.
    for (uint32_t block : {144u, 172u}) {
        EXPECT_EQ(g().peek_f32(kCamera + block), kOvalRadius);
        EXPECT_EQ(g().peek_f32(kCamera + block + 4), kStartY);
        EXPECT_EQ(g().peek32(kCamera + block + 20), 0xffffffffu);
    }
    EXPECT_EQ(g().peek_f32(kCamera + 144 + 12), kMaxFollow0);
    EXPECT_EQ(g().peek_f32(kCamera + 144 + 16), kHeight0);
    EXPECT_EQ(g().peek_f32(kCamera + 172 + 12), 8.0f);
    EXPECT_EQ(g().peek_f32(kCamera + 172 + 16), 1.5f);
    // The car-attached points are in place: P2 over the car.
    expect_point(p(2), {kOvalRadius, kRaise, 0, 0}, 0.0f, "P2");
    EXPECT_EQ(g().peek32(track + 72), 0x177754u);  // track 2's default list
}

TEST_F(CameraModule, TheCameraRegionListChosenAtSetUp) {
    struct Case {
        uint32_t index, supplied;
        uint8_t option;
        uint32_t want;
    } cases[] = {
        {0, 0, 0, 0x177750},           // the track's default list
        {4, 0, 0, 0x17775c},
        {1, 0x500000, 0, 0x500000},    // the track's own list stands
        {1, 0x500000, 2, 0x17775c},    // option 2 forces the default list
        {5, 0, 0, 0x109540},           // beyond the default table: an empty list
    };
    for (const Case& c : cases) {
        g().poke32(track + 68, c.index);
        g().poke32(track + 72, c.supplied);
        set_option(c.option);
        init();
        EXPECT_EQ(g().peek32(track + 72), c.want) << c.index << " " << c.supplied << " " << int{c.option};
    }
    // The empty list is one: the car is in no region.
    EXPECT_EQ(call(0x108368, {g().peek32(track + 72), 0, car}), 0u);
}

// The followers start at the track's start point; a track index beyond
// the six-entry table starts them at x = z = 0, whatever lies past the
// table.
TEST_F(CameraModule, StartPointsBeyondTheTableAreZero) {
    for (uint32_t a = tessel::testbed::kStackTop; a < tessel::testbed::kStackTop + 0x100; a += 4)
        g().poke_f32(a, 12345.0f);
    g().poke_f32(0x177738 + 4 * 2, -7.0f);  // track 2's start z, off the oval's axis
    g().poke_f32(0x177738, 3.0f);           // track 0's, the word the frame holds past the x table
    struct Case {
        uint32_t index;
        float x, z;
    } cases[] = {{2, kOvalRadius, -7.0f}, {6, 0.0f, 0.0f}, {30, 0.0f, 0.0f}, {0xffffffff, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        g().poke32(track + 68, c.index);
        g().poke32(track + 72, 0x500000);
        init();
        for (uint32_t block : {144u, 172u}) {
            EXPECT_EQ(g().peek_f32(kCamera + block), c.x);
            EXPECT_EQ(g().peek_f32(kCamera + block + 4), kStartY);
            EXPECT_EQ(g().peek_f32(kCamera + block + 8), c.z);
        }
    }
}

TEST_F(CameraModule, CountdownGlideToViewOneAndTheViewClass) {
    init();
    // The word after the camera matrix's twelve is not the camera's.
    camera_matrix = heap.alloc(52);
    identity(camera_matrix);
    g().poke32(kCameraMatrixWord, camera_matrix);
    g().poke32(camera_matrix + 48, 0x5eed5eedu);
    for (uint32_t f = 1; f < 50; ++f) {
        frame();
        ASSERT_EQ(word(204), 50 - static_cast<int32_t>(f));
        // At rest in view 3: pinned to its points, class 2.
        expect_point(eye(), p(kEyes[3]), 0.0f, "eye at rest");
        EXPECT_EQ(view_class(), 2u);
    }
    // The glide to view 1 starts from the points as the last frame left them.
    const Point from = eye(), to = p(kEyes[1]);
    const float dx = from[0] - to[0], dy = from[1] - to[1], dz = from[2] - to[2];
    const int32_t n = std::min(60, static_cast<int32_t>(std::sqrt(dx * dx + dy * dy + dz * dz) / 2.0f));
    ASSERT_GT(n, 1);
    frame();
    EXPECT_EQ(word(204), 0);
    EXPECT_EQ(word(500), 1);
    EXPECT_EQ(word(60), n);
    EXPECT_EQ(word(56), n - 1);
    EXPECT_FLOAT_EQ(g().peek_f32(kCamera + 0), (to[0] - from[0]) * (1.0f / (static_cast<float>(n) * n)));
    EXPECT_EQ(view_class(), 3u);
    // The camera matrix stands at the eye, looking from the target.
    const Point e = eye(), t = target();
    expect_near3(camera_position(), {e[0], e[1], e[2]}, 0.0f, "camera position");
    expect_near3(camera_row2(), look_row2({e[0], e[1], e[2]}, {t[0], t[1], t[2]}), 1e-3f, "look");
    // Paused, the glide only carries the destination's motion along.
    g().poke32(kRacePaused, 1);
    const Point gap0 = eye(), dest0 = p(kEyes[1]);
    for (uint32_t f = 0; f < 3; ++f) frame();
    EXPECT_EQ(word(60), n);
    EXPECT_EQ(word(56), n - 1);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(eye()[k] - p(kEyes[1])[k], gap0[k] - dest0[k], 1e-3f) << k;
    EXPECT_EQ(view_class(), 3u);
    g().poke32(kRacePaused, 0);
    uint32_t frames = 1;
    while (word(60) != 0 && frames < 200) {
        frame();
        ++frames;
    }
    EXPECT_EQ(frames, static_cast<uint32_t>(2 * n));
    EXPECT_EQ(view_class(), 1u);  // at rest in view 1 once the last step is taken
    frame();
    expect_point(eye(), p(kEyes[1]), 0.0f, "eye on P4");
    expect_point(target(), p(kTargets[1]), 0.0f, "target on P3");
    EXPECT_EQ(word(204), 0);  // the countdown does not run again
    EXPECT_EQ(g().peek32(camera_matrix + 48), 0x5eed5eedu);
}

TEST_F(CameraModule, TheViewButtonStepsBackThroughTheViews) {
    init();
    for (int32_t want : {2, 1, 0, 3, 2}) {
        call(kTweenTo, {kCamera, static_cast<uint32_t>(-1), static_cast<uint32_t>(-2)});
        EXPECT_EQ(word(500), want);
        for (uint32_t f = 0; f < 3; ++f) frame();
    }
}

TEST_F(CameraModule, ReplayAndTvFramesHoldTheRaceViews) {
    init();
    for (uint32_t f = 0; f < 20; ++f) frame();
    ASSERT_EQ(word(204), 30);
    std::array<uint32_t, 500 / 4> before{};
    for (uint32_t k = 0; k < before.size(); ++k) before[k] = g().peek32(kCamera + 4 * k);
    const auto position = camera_position();
    for (uint8_t option : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
        replaying = option == 0;
        set_option(option);
        for (uint32_t f = 0; f < 5; ++f) {
            frame();
            EXPECT_EQ(view_class(), 3u) << int{option};
        }
        // Countdown, followers, points and tweens as they stood (the car
        // matrix moved, but the points are not recomputed).
        for (uint32_t k = 0; k < before.size(); ++k)
            ASSERT_EQ(g().peek32(kCamera + 4 * k), before[k]) << "word " << 4 * k << " option " << int{option};
        // No camera region holds the car: the camera turns to it from where it stands.
        expect_near3(camera_position(), position, 0.0f, "camera stays");
        expect_near3(camera_row2(),
                     look_row2(position, {g().peek_f32(car + 36), g().peek_f32(car + 40), g().peek_f32(car + 44)}),
                     1e-3f, "aims at the car");
    }
    replaying = false;
    set_option(0);
    frame();
    EXPECT_EQ(word(204), 29);  // the countdown resumes where it stood
    EXPECT_EQ(view_class(), 2u);
}

TEST_F(CameraModule, FixedPointAndTheEndOfRaceLook) {
    init();
    // The point's four words and no more: P9 keeps its own.
    const uint32_t fixed = floats({1, 2, 3, 0.25f, 99});
    const uint32_t p9 = kCamera + 324 + 16 * 9;
    g().poke32(p9, 0x5a5a5a5au);
    call(kSetFixed, {kCamera, fixed});
    expect_point(p(8), {1, 2, 3, 0.25f}, 0.0f, "P8");
    EXPECT_EQ(g().peek32(p9), 0x5a5a5a5au);
    // Eye (0, 0, 0), target (0, 0, 10): the camera at the raised point looks along +z.
    for (uint32_t k = 0; k < 16; k += 4) {
        g().poke32(kCamera + 292 + k, 0);
        g().poke32(kCamera + 308 + k, 0);
    }
    g().poke_f32(kCamera + 316, 10.0f);
    const uint32_t at = floats({50, 5, 60});
    call(kEndRace, {kCamera, at});
    EXPECT_EQ(g().peek_f32(at + 4), 15.0f);  // raised in place
    expect_near3(camera_position(), {50, 15, 60}, 0.0f, "end position");
    expect_near3(camera_row2(), {0, 0, -1}, 1e-5f, "end look");
}

}  // namespace

// Each race frame moves follower 0 onto P6 and follower 1 onto P5, raises
// P6 above the last frame's target, and looks from the eye with the eye's
// roll in f1.
TEST_F(CameraModule, FrameRunsBothFollowersAndLooksWithTheEyesRoll) {
    init();
    std::vector<std::vector<uint32_t>> follows;
    bed.fake(0x108840, [&](PPCContext* c) { follows.push_back({c->r[3], c->r[4], c->r[5], c->r[6]}); });
    std::vector<std::pair<float, float>> looks;
    bed.fake(0x1603fc, [&](PPCContext* c) {
        looks.emplace_back(static_cast<float>(c->f[1]), g().peek_f32(c->r[5] + 12));
        EXPECT_EQ(c->r[5], kCamera + 292);
        EXPECT_EQ(c->r[4], kCamera + 308);
    });
    // The glides held, leaving f1 as no roll: the eye keeps the roll set here.
    bed.fake(0x108c88, [](PPCContext* c) { c->f[1] = 99.0; });
    g().poke_f32(kCamera + 292 + 12, 0.375f);
    // The target point as the last frame left it: point 6 is raised above it.
    g().poke_f32(kCamera + 308, -4.0f);
    g().poke_f32(kCamera + 308 + 4, 1.25f);
    g().poke_f32(kCamera + 308 + 8, 7.5f);
    frame();
    EXPECT_EQ(g().peek_f32(kCamera + 324 + 16 * 6 + 4), 1.25f + 2.0f);
    EXPECT_EQ(follows, (std::vector<std::vector<uint32_t>>{{kCamera, 6, 2, 0}, {kCamera, 5, 3, 1}}));
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].second, 0.375f);
    EXPECT_EQ(looks[0].first, 0.375f);
}
