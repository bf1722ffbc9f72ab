// The race camera on the synthetic oval: the RaceCamera record at its .bss
// address, the camera, second-view and car matrices, the game record, the
// view tables, car-relative points and the module's image constants, with
// atan2f as host math and ReplayOn scripted.
#pragma once

#include <array>
#include <cmath>

#include "camera_fixture.h"
#include "guest_matrix.h"
#include "support/draw_constants.h"

namespace cameratest {

constexpr uint32_t kCamera = 0x181c10;
constexpr uint32_t kInitModule = 0x109190, kSetFixed = 0x109314, kUpdate = 0x109340, kEndRace = 0x1094bc,
                   kTweenTo = 0x108e4c, kTweenInit = 0x108b60, kTweenDo = 0x108c88, kSetPoints = 0x108fd8,
                   kNewReplay = 0x10844c;
constexpr uint32_t kGameRecordWord = 0x184cf4, kCameraMatrixWord = 0x1875c8, kSecondViewWord = 0x1875cc,
                   kAreaHint = 0x187600, kViewClass = 0x187614, kRacePaused = 0x1778a8;
constexpr uint32_t kEntryLengths = 0x1777b0, kDefaultLists = 0x17779c, kDefaultRegions = 0x17775c;
constexpr uint32_t kChaseDistance = 0x1812a8, kChaseReached = 0x177648;
// View tables: the eye's and the target's point by view.
constexpr std::array<uint32_t, 8> kEyes{1, 4, 6, 5, 8, 0, 9, 10}, kTargets{2, 3, 2, 3, 2, 7, 2, 2};
constexpr float kRaise = 1.0f, kStartY = 0.5f, kMaxFollow0 = 12.0f, kHeight0 = 2.0f;
constexpr uint32_t kOvalPoints = 32;
constexpr float kOvalRadius = 100.0f;

using Point = std::array<float, 4>;

class RaceCameraTest : public CameraTest {
protected:
    RaceCameraTest() {
        g().poke_f32(tessel::testbed::draw_constants::kLookAtBiasAddr, 1e-6f);
        bed.fake(0x172434, [](PPCContext* c) { c->f[1] = std::atan2(c->f[1], c->f[2]); });
        bed.fake(0x126ee0, [this](PPCContext* c) { c->r[3] = replaying ? 1 : 0; });
        for (uint32_t v = 0; v < 8; ++v) {
            g().poke32(0x17764c + 4 * v, kEyes[v]);
            g().poke32(0x17766c + 4 * v, kTargets[v]);
        }
        const std::pair<uint32_t, std::array<float, 3>> car_points[] = {
            {0x1777f4, {0, 1.5f, 0.5f}}, {0x1777dc, {0, 2, -6}}, {0x177800, {0, 1, 4}},  {0x1777e8, {0, 3, -10}},
            {0x17780c, {1, 1, 1}},       {0x177818, {-1, 1, 1}}, {0x177824, {0, 5, 0}},
        };
        for (const auto& [at, v] : car_points)
            for (uint32_t k = 0; k < 3; ++k) g().poke_f32(at + 4 * k, v[k]);
        identity(0x1776bc);  // the yaw matrix's template
        identity(0x1776ec);  // the second view's pose on the car: 3 up, 4 back
        g().poke_f32(0x1776ec + 40, 3.0f);
        g().poke_f32(0x1776ec + 44, -4.0f);
        const std::pair<uint32_t, float> constants[] = {
            {0x109564, 1.0f},   {0x109568, 1e9f},     {0x10956c, kRaise}, {0x109570, kStartY},
            {0x109574, kMaxFollow0}, {0x109578, kHeight0}, {0x10957c, 8.0f}, {0x109580, 1.5f},
            {0x109584, 10.0f},  {0x1777d0, 5.0f},     {0x1777d4, 3.0f},
        };
        for (auto [at, v] : constants) g().poke_f32(at, v);
        for (uint32_t i = 0; i < 6; ++i) g().poke_f32(0x177720 + 4 * i, kOvalRadius);  // start x; z stays 0
        const uint32_t lists[5] = {0x177750, 0x177758, 0x177754, 0x17775c, 0x17775c};
        for (uint32_t i = 0; i < 5; ++i) g().poke32(kDefaultLists + 4 * i, lists[i]);
        const uint32_t lengths[9] = {1, 7, 4, 4, 6, 9, 7, 4, 1};
        for (uint32_t i = 0; i < 9; ++i) g().poke32(kEntryLengths + 4 * i, lengths[i]);

        camera_matrix = matrix();
        g().poke32(kCameraMatrixWord, camera_matrix);
        second_view = matrix();
        g().poke32(kSecondViewWord, second_view);
        car = matrix();
        game_record = heap.alloc(256);
        g().poke32(kGameRecordWord, game_record);
        track = heap.alloc(160);
        g().poke32(kTrackDataWord, track);
        g().poke32(track + 4, ring(kOvalRadius, kOvalPoints));
        g().poke32(track + 12, ring(kOvalRadius + 10, kOvalPoints));
        g().poke32(track + 16, ring(kOvalRadius - 10, kOvalPoints));
        g().poke32(track + 20, kOvalPoints);
        track_number = 1;
        car_on_oval(0);
    }
    void identity(uint32_t m) { plant_identity(g(), m); }
    uint32_t matrix() {
        const uint32_t m = heap.alloc(48);
        identity(m);
        return m;
    }
    // The car on the oval at angle a (radians), heading along the track
    // (anticlockwise seen from above: forward is the tangent).
    void car_on_oval(float a) {
        const float c = std::cos(a), s = std::sin(a);
        const float rows[12] = {c, 0, s, 0, 1, 0, -s, 0, c, kOvalRadius * c, 0, kOvalRadius * s};
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(car + 4 * k, rows[k]);
    }
    void set_rows(uint32_t m, const std::array<float, 12>& rows) {
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(m + 4 * k, rows[k]);
    }
    Point read_point(uint32_t a) { return {g().peek_f32(a), g().peek_f32(a + 4), g().peek_f32(a + 8), g().peek_f32(a + 12)}; }
    Point p(uint32_t k) { return read_point(kCamera + 324 + 16 * k); }
    Point eye() { return read_point(kCamera + 292); }
    Point target() { return read_point(kCamera + 308); }
    std::array<float, 3> camera_position() {
        return {g().peek_f32(camera_matrix + 36), g().peek_f32(camera_matrix + 40), g().peek_f32(camera_matrix + 44)};
    }
    std::array<float, 3> camera_row2() {
        return {g().peek_f32(camera_matrix + 24), g().peek_f32(camera_matrix + 28), g().peek_f32(camera_matrix + 32)};
    }
    void set_camera_position(float x, float y, float z) {
        g().poke_f32(camera_matrix + 36, x);
        g().poke_f32(camera_matrix + 40, y);
        g().poke_f32(camera_matrix + 44, z);
    }
    // Row 2 of a look from `from` toward `at`: the unit vector from at to from.
    static std::array<float, 3> look_row2(std::array<float, 3> from, std::array<float, 3> at) {
        const float d[3] = {from[0] - at[0], from[1] - at[1], from[2] - at[2]};
        const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        return {d[0] / l, d[1] / l, d[2] / l};
    }
    void set_option(uint8_t option) { g().poke8(game_record + 92, option); }
    void init() { call(kInitModule, {kCamera, car, 5}); }
    void update() { call(kUpdate, {kCamera}); }
    int32_t word(uint32_t offset) { return static_cast<int32_t>(g().peek32(kCamera + offset)); }

    uint32_t camera_matrix = 0, second_view = 0, car = 0, game_record = 0, track = 0;
    bool replaying = false;
};

inline void expect_point(const Point& got, const Point& want, float tol, const char* what) {
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " component " << k;
}
inline void expect_near3(const std::array<float, 3>& got, const std::array<float, 3>& want, float tol,
                         const std::string& what) {
    for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " component " << k;
}

}  // namespace cameratest
