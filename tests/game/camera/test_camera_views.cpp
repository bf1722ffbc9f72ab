// Race views and glides: the eased glide toward a moving destination, the
// pause, the speed-based view switch and its limits, and the car-attached
// points with the car's heading and roll.
#include <bit>

#include "race_camera_fixture.h"
#include "runtime/diagnostic_hooks.h"
#include "support/isolated_scenario.h"

namespace {
using namespace cameratest;

class CameraViews : public RaceCameraTest {
protected:
    uint32_t tween() { return kCamera; }  // the eye tween
    uint32_t quad(const Point& v) { return floats({v[0], v[1], v[2], v[3]}); }
    void move(uint32_t a, const Point& by) {
        for (uint32_t k = 0; k < 4; ++k) g().poke_f32(a + 4 * k, g().peek_f32(a + 4 * k) + by[k]);
    }
    int32_t tween_word(uint32_t off) { return static_cast<int32_t>(g().peek32(tween() + off)); }
};

TEST_F(CameraViews, AGlideLandsOnAMovingDestinationAndPinsToIt) {
    // C = 1: the glide covers the whole distance, on top of the destination's
    // motion; the distances make every step exact.
    const uint32_t cur = quad({0, 0, 0, 0}), dest = quad({16, 32, -48, 1});
    const Point motion{1, 0, 0.5f, 0.25f};
    call(kTweenInit, {tween(), cur, dest, 4});
    EXPECT_EQ(tween_word(56), 4);
    EXPECT_EQ(tween_word(60), 4);
    EXPECT_EQ(g().peek_f32(tween() + 0), 1.0f);     // a = distance / N^2
    EXPECT_EQ(g().peek_f32(tween() + 12), 1 / 16.0f);  // the w component glides too
    EXPECT_EQ(g().peek_f32(tween() + 68), 0.25f);   // C / N
    Point last{};
    for (uint32_t step = 1; step <= 8; ++step) {
        move(dest, motion);
        call(kTweenDo, {tween()});
        last = read_point(cur);
        EXPECT_EQ(tween_word(56), step < 4 ? 4 - static_cast<int32_t>(step) : 0) << step;
        EXPECT_EQ(tween_word(60), step <= 4 ? 4 : 8 - static_cast<int32_t>(step)) << step;
    }
    // Halfway (4 steps up) a * (1 + 2 + 3 + 4) = 10/16 of the way; at the
    // end exactly on the moved destination.
    expect_point(last, read_point(dest), 0.0f, "landed");
    for (uint32_t step = 0; step < 3; ++step) {
        move(dest, motion);
        call(kTweenDo, {tween()});
        expect_point(read_point(cur), read_point(dest), 0.0f, "pinned");
    }
}

// With provenance filing writes, a glide's start writes its tween word by
// word: the four destination words as the last destination, the velocity
// only as zeros, and nothing from the word after the destination. Armed
// only in a process of its own.
TEST_F(CameraViews, AGlideStartFilesOnlyItsOwnWords) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const uint32_t cur = quad({0, 0, 0, 0}), dest = floats({16, 32, -48, 1, 7.5f});
        const uint32_t t = tween();
        struct Write {
            uint32_t ea, value;
            bool operator==(const Write&) const = default;
        };
        static std::vector<Write> writes;
        static uint32_t lo, hi;
        lo = t;
        hi = t + 72;
        tessel::diag::ProvenanceHooks hooks;
        hooks.record_write = [](uint32_t ea, uint32_t v, uint8_t, uint32_t, uint32_t, uint32_t) {
            if (ea >= lo && ea < hi) writes.push_back({ea, v});
        };
        tessel::diag::install_provenance(hooks);
        m2_provenance_active = 1;
        m2_memory_diagnostics_refresh();
        call(kTweenInit, {t, cur, dest, 4});
        m2_provenance_active = 0;
        m2_memory_diagnostics_refresh();
        auto f = [](float v) { return std::bit_cast<uint32_t>(v); };
        const std::vector<Write> want = {
            {t + 48, cur},       {t + 52, dest},        {t + 60, 4},           {t + 56, 4},
            {t + 16, f(16)},     {t + 20, f(32)},       {t + 24, f(-48)},      {t + 28, f(1)},
            {t + 64, 0},         {t + 32, 0},           {t + 36, 0},           {t + 40, 0},
            {t + 44, 0},         {t + 68, f(0.25f)},    {t + 0, f(1)},         {t + 4, f(2)},
            {t + 8, f(-3)},      {t + 12, f(1 / 16.0f)},
        };
        CHECK_THAT(chk, writes == want);
    });
}

TEST_F(CameraViews, WhateverTheScaleTheStepAfterTheGlidePins) {
    g().poke_f32(0x109558, 0.5f);  // C: the glide covers half the way
    const uint32_t cur = quad({0, 0, 0, 0}), dest = quad({16, 32, -48, 1});
    call(kTweenInit, {tween(), cur, dest, 4});
    for (uint32_t step = 0; step < 8; ++step) call(kTweenDo, {tween()});
    expect_point(read_point(cur), {8, 16, -24, 0.5f}, 0.0f, "half way");
    call(kTweenDo, {tween()});
    expect_point(read_point(cur), read_point(dest), 0.0f, "pinned");
}

TEST_F(CameraViews, APausedGlideOnlyFollowsItsDestination) {
    const uint32_t cur = quad({0, 0, 0, 0}), dest = quad({16, 16, 16, 0});
    call(kTweenInit, {tween(), cur, dest, 4});
    call(kTweenDo, {tween()});
    const Point before = read_point(cur);
    g().poke32(kRacePaused, 1);
    move(dest, {2, -1, 0, 0.5f});
    call(kTweenDo, {tween()});
    expect_point(read_point(cur), {before[0] + 2, before[1] - 1, before[2], before[3] + 0.5f}, 0.0f, "carried");
    EXPECT_EQ(tween_word(56), 3);
    EXPECT_EQ(tween_word(60), 4);
    EXPECT_EQ(g().peek_f32(tween() + 32), 1.0f);  // velocity held
    // A tween at rest keeps snapping to its destination while paused.
    call(kTweenInit, {tween(), cur, dest, 0});
    move(dest, {1, 1, 1, 1});
    call(kTweenDo, {tween()});
    expect_point(read_point(cur), read_point(dest), 0.0f, "at rest");
}

// A tween of no frames is a jump: the current point becomes the
// destination's four words at once, the word after it untouched, and the
// tween stands at rest with both counts 0.
TEST_F(CameraViews, AJumpCopiesTheDestinationsFourWordsOnly) {
    const uint32_t cur = floats({0, 0, 0, 0, 99}), dest = floats({1, -2, 3.5f, 0.25f, 77});
    call(kTweenInit, {tween(), cur, dest, 0});
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(g().peek32(cur + 4 * k), g().peek32(dest + 4 * k)) << k;
    EXPECT_EQ(g().peek_f32(cur + 16), 99.0f);
    EXPECT_EQ(g().peek_f32(dest + 16), 77.0f);
    EXPECT_EQ(tween_word(56), 0);
    EXPECT_EQ(tween_word(60), 0);
}

TEST_F(CameraViews, ViewSwitches) {
    // Eye at the origin; view 1's eye point P4 and target point P3 planted.
    struct Case {
        int32_t view_before, view, frames;
        float distance;
        int32_t view_after, n;  // n < 0: nothing started
    } cases[] = {
        {3, 1, -2, 11.0f, 1, 5},      // trunc(11 / 2)
        {3, 1, -2, 1.5f, 1, 0},       // below one step: a jump
        {3, 1, -2, 1000.0f, 1, 60},   // at most 60 frames each way
        {3, 1, 7, 1000.0f, 1, 7},     // a frame count as given
        {0, -1, 0, 4.0f, 3, 0},       // the previous view of view 0 is view 3
        {2, -1, 0, 4.0f, 1, 0},
        {1, 9, -2, 4.0f, 1, -1},      // a view the tables lack is ignored
        {1, 8, -2, 4.0f, 1, -1},      // the first past the last of the eight
    };
    for (const Case& c : cases) {
        // A cleared stack below the caller: words past the copied tables
        // would name P0 there.
        for (uint32_t k = 4; k <= 256; k += 4) g().poke32(bed.ctx()->r[1] - k, 0);
        bed.guest().poke32(kCamera + 500, static_cast<uint32_t>(c.view_before));
        for (uint32_t off = 0; off < 144; off += 4) g().poke32(kCamera + off, 0);
        const uint32_t e = kCamera + 324 + 16 * kEyes[c.view_after], t = kCamera + 324 + 16 * kTargets[c.view_after];
        for (uint32_t k = 0; k < 16; k += 4) {
            g().poke32(kCamera + 292 + k, 0);
            g().poke32(kCamera + 308 + k, 0);
        }
        g().poke_f32(e, c.distance * 0.6f);
        g().poke_f32(e + 8, c.distance * 0.8f);
        g().poke_f32(t + 4, 9.0f);
        const uint32_t r3 = call(kTweenTo, {kCamera, static_cast<uint32_t>(c.view), static_cast<uint32_t>(c.frames)});
        std::string what = std::to_string(c.view);
        what += " from ";
        what += std::to_string(c.view_before);
        what += " over ";
        what += std::to_string(c.distance);
        EXPECT_EQ(r3, 0u) << what;
        EXPECT_EQ(word(500), c.view_after) << what;
        if (c.n < 0) {
            EXPECT_EQ(g().peek32(kCamera + 48), 0u) << what;
            continue;
        }
        EXPECT_EQ(g().peek32(kCamera + 48), kCamera + 292) << what;
        EXPECT_EQ(g().peek32(kCamera + 52), e) << what;
        EXPECT_EQ(g().peek32(kCamera + 72 + 52), t) << what;
        EXPECT_EQ(word(60), c.n) << what;
        EXPECT_EQ(word(72 + 60), c.n) << what;  // the target takes the eye's count
        if (c.n == 0) {
            expect_point(eye(), read_point(e), 0.0f, "jumped eye");
            expect_point(target(), read_point(t), 0.0f, "jumped target");
        }
    }
}

// A view whose eye or target entry names no destination point (the first
// past P10) is ignored as a view the tables lack is: the view stays and no
// glide starts.
TEST_F(CameraViews, AViewNamingAPointPastTheLastIsIgnored) {
    for (uint32_t table : {0x17764cu, 0x17766cu}) {  // eye points, target points
        SCOPED_TRACE(table);
        g().poke32(kCamera + 500, 3);
        g().poke32(kCamera + 48, 0);
        g().poke32(table + 4, 11);  // view 1's entry
        EXPECT_EQ(call(kTweenTo, {kCamera, 1, 7}), 0u);
        EXPECT_EQ(word(500), 3);
        EXPECT_EQ(g().peek32(kCamera + 48), 0u);
        g().poke32(table + 4, table == 0x17764cu ? kEyes[1] : kTargets[1]);
    }
    call(kTweenTo, {kCamera, 1, 7});
    EXPECT_EQ(word(500), 1) << "the planted tables switch";
}

// The view tables are copied into the switch's own frame: the caller's
// frame above it (its back chain, and the return address saved there) is
// as it was.
TEST_F(CameraViews, ASwitchKeepsTheCallersFrame) {
    PPCContext* c = bed.ctx();
    call(kTweenDo, {tween()});
    const uint32_t sp = c->r[1], returned_to = c->lr;  // where a plain call returns
    g().poke32(sp, 0x5a5a5a5a);
    g().poke32(sp + 8, 0x6b6b6b6b);
    g().poke32(kCamera + 500, 3);
    call(kTweenTo, {kCamera, 1, 7});
    EXPECT_EQ(word(500), 1);
    EXPECT_EQ(g().peek32(sp), 0x5a5a5a5au);
    EXPECT_EQ(g().peek32(sp + 8), 0x6b6b6b6bu);
    EXPECT_EQ(c->lr, returned_to);
}

TEST_F(CameraViews, ALongSwitchRestsAfterAtMostOneHundredAndTwentyFrames) {
    g().poke_f32(kCamera + 324 + 16 * kEyes[1], 5000.0f);
    call(kTweenTo, {kCamera, 1, static_cast<uint32_t>(-2)});
    uint32_t frames = 0;
    while (word(60) != 0 && frames < 200) {
        call(kTweenDo, {kCamera});
        ++frames;
    }
    EXPECT_EQ(frames, 120u);
    EXPECT_NEAR(eye()[0], 5000.0f, 0.05f);
}

TEST_F(CameraViews, CarAttachedPointsHeadingAndRoll) {
    // A car yawed by 0.5 and rolled by 0.2 about its own forward axis, at (10, 2, 30).
    const float yaw = 0.5f, roll = 0.2f;
    const float cy = std::cos(yaw), sy = std::sin(yaw), cr = std::cos(roll), sr = std::sin(roll);
    // Rows of the unyawed car (roll only) times the yaw about the world's y.
    const float u[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    const float y[3][3] = {{cy, 0, -sy}, {0, 1, 0}, {sy, 0, cy}};
    std::array<float, 12> rows{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rows[3 * i + j] = u[i][0] * y[0][j] + u[i][1] * y[1][j] + u[i][2] * y[2][j];
    rows[9] = 10;
    rows[10] = 2;
    rows[11] = 30;
    set_rows(car, rows);
    g().poke32(kCamera + 212, car);
    for (uint32_t k : {0u, 2u, 3u, 5u, 6u}) g().poke_f32(kCamera + 324 + 16 * k + 12, 7.0f);
    call(kSetPoints, {kCamera, 1});
    auto carried = [&](std::array<float, 3> v) -> std::array<float, 3> {
        return {v[0] * rows[0] + v[1] * rows[3] + v[2] * rows[6] + rows[9],
                v[0] * rows[1] + v[1] * rows[4] + v[2] * rows[7] + rows[10],
                v[0] * rows[2] + v[1] * rows[5] + v[2] * rows[8] + rows[11]};
    };
    const std::pair<uint32_t, std::array<float, 3>> local[] = {
        {0, {0, 1.5f, 0.5f}}, {1, {0, 2, -6}}, {3, {0, 1, 4}}, {4, {0, 3, -10}},
        {7, {1, 1, 1}},       {9, {-1, 1, 1}}, {10, {0, 5, 0}},
    };
    for (const auto& [k, v] : local) {
        const Point q = p(k);
        std::string what("P");
        what += std::to_string(k);
        expect_near3({q[0], q[1], q[2]}, carried(v), 1e-4f, what);
    }
    expect_near3({p(2)[0], p(2)[1], p(2)[2]}, {10, 2 + kRaise, 30}, 0.0f, "P2");
    EXPECT_NEAR(g().peek_f32(kCamera + 208), -yaw, 1e-5f);
    EXPECT_NEAR(p(1)[3], -roll, 1e-4f);
    EXPECT_NEAR(p(4)[3], -roll, 1e-4f);
    EXPECT_EQ(p(5)[3], 0.0f);
    EXPECT_EQ(p(6)[3], 0.0f);
    EXPECT_EQ(p(0)[3], 7.0f);  // the other points' w are not the camera's
    EXPECT_EQ(p(3)[3], 7.0f);
    // The second view rides 3 up and 4 back of the car, turned with it.
    expect_near3({g().peek_f32(second_view + 36), g().peek_f32(second_view + 40), g().peek_f32(second_view + 44)},
                 carried({0, 3, -4}), 1e-4f, "second view");
    for (uint32_t k = 0; k < 9; ++k) EXPECT_NEAR(g().peek_f32(second_view + 4 * k), rows[k], 1e-6f) << k;
    // The car with its heading taken out is left in the image: the roll alone.
    for (uint32_t k = 0; k < 9; ++k) EXPECT_NEAR(g().peek_f32(0x17768cu + 4 * k), u[k / 3][k % 3], 1e-5f) << k;
}

}  // namespace
