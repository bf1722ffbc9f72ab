// The race camera on the synthetic oval: the RaceCamera record at its .bss
// address, the camera, second-view and car matrices, the game record, the
// view tables, car-relative points and the module's image constants, with
// atan2f as host math and ReplayOn scripted.
#pragma once

#include <array>
#include <cmath>

#include "camera_fixture.h"
#include "guest_matrix.h"
#include "support/camera_regions.h"
#include "support/draw_constants.h"

namespace cameratest {

// The record sits at a fixed address, not on the heap; p(), eye(), target() and word() all add
// their offsets to it.
constexpr uint32_t kCamera = 0x181c10;
constexpr uint32_t kInitModule = 0x109190, kSetFixed = 0x109314, kUpdate = 0x109340, kEndRace = 0x1094bc,
                   kTweenTo = 0x108e4c, kTweenInit = 0x108b60, kTweenDo = 0x108c88, kSetPoints = 0x108fd8,
                   kNewReplay = 0x10844c;
constexpr uint32_t kGameRecordWord = 0x184cf4, kCameraMatrixWord = 0x1875c8, kSecondViewWord = 0x1875cc,
                   kAreaHint = 0x187600, kViewClass = 0x187614, kRacePaused = 0x1778a8;
using tessel::testbed::camera_regions::kDefaultLists;
using tessel::testbed::camera_regions::kDefaultRegions;
using tessel::testbed::camera_regions::kEntryLengths;
constexpr uint32_t kChaseDistance = 0x1812a8, kChaseReached = 0x177648;
using tessel::testbed::camera_regions::kEyes;
using tessel::testbed::camera_regions::kHeight0;
using tessel::testbed::camera_regions::kMaxFollow0;
using tessel::testbed::camera_regions::kRaise;
using tessel::testbed::camera_regions::kStartY;
using tessel::testbed::camera_regions::kTargets;
constexpr uint32_t kOvalPoints = 32;
constexpr float kOvalRadius = 100.0f;

using Point = std::array<float, 4>;

// CameraTest's constructor runs first, so the math and camera constants and the track number fake
// are in place before this one adds to them. A test places the car and sets its options, calls
// init(), then update() as often as it needs.
class RaceCameraTest : public CameraTest {
protected:
    RaceCameraTest() {
        g().poke_f32(tessel::testbed::draw_constants::kLookAtBiasAddr, 1e-6f);
        bed.fake(0x172434, [](PPCContext* c) { c->f[1] = std::atan2(c->f[1], c->f[2]); });
        // The flag is read at each call, so a test can switch replaying between two updates.
        bed.fake(0x126ee0, [this](PPCContext* c) { c->r[3] = replaying ? 1 : 0; });
        camera_regions::plant_race_camera_data(g(), kOvalRadius);

        camera_matrix = matrix();
        g().poke32(kCameraMatrixWord, camera_matrix);
        second_view = matrix();
        g().poke32(kSecondViewWord, second_view);
        car = matrix();
        game_record = heap.alloc(256);
        g().poke32(kGameRecordWord, game_record);
        track = heap.alloc(160);
        g().poke32(kTrackDataWord, track);
        // The centre line goes at +4, the ring of radius 110 at +12 and the one of radius 90 at
        // +16, which makes the track 20 wide. All three use the same angles, so equal indices lie
        // on one line through the origin.
        g().poke32(track + 4, ring(kOvalRadius, kOvalPoints));
        g().poke32(track + 12, ring(kOvalRadius + 10, kOvalPoints));
        g().poke32(track + 16, ring(kOvalRadius - 10, kOvalPoints));
        // The count leaves out the closing point: ring() writes 33 points, the last repeating the
        // first.
        g().poke32(track + 20, kOvalPoints);
        track_number = 1;
        // This writes into `car`, so the matrix must exist by now. Angle 0 puts the car at (100,
        // 0, 0), on point 0 of the centre line, facing +z.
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
        // Row 0 points outward, to the ring at +12, and row 2 is forward, toward higher point
        // indices. At a quarter turn (c = 0, s = 1) the car is at (0, 0, 100) and faces (-1, 0,
        // 0).
        const float rows[12] = {c, 0, s, 0, 1, 0, -s, 0, c, kOvalRadius * c, 0, kOvalRadius * s};
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(car + 4 * k, rows[k]);
    }
    void set_rows(uint32_t m, const std::array<float, 12>& rows) {
        for (uint32_t k = 0; k < 12; ++k) g().poke_f32(m + 4 * k, rows[k]);
    }
    Point read_point(uint32_t a) { return {g().peek_f32(a), g().peek_f32(a + 4), g().peek_f32(a + 8), g().peek_f32(a + 12)}; }
    // The points start at +324, right after the target's 16 bytes at +308, which in turn follow
    // the eye at +292. A wrong k is not caught: p(k) simply reads further on.
    Point p(uint32_t k) { return read_point(kCamera + 324 + 16 * k); }
    Point eye() { return read_point(kCamera + 292); }
    Point target() { return read_point(kCamera + 308); }
    std::array<float, 3> camera_position() {
        return {g().peek_f32(camera_matrix + 36), g().peek_f32(camera_matrix + 40), g().peek_f32(camera_matrix + 44)};
    }
    // Meant to be compared with look_row2(): here row 2 points backward, away from what is looked
    // at, unlike the car's row 2, which is forward.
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
        // From (0, 3, 4) toward the origin the length is 5 and the result (0, 0.6, 0.8). The two
        // points must differ, since a zero length would give NaN in every component.
        const float d[3] = {from[0] - at[0], from[1] - at[1], from[2] - at[2]};
        const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        return {d[0] / l, d[1] / l, d[2] / l};
    }
    // A single byte is written, so the record's neighbouring bytes keep their values.
    void set_option(uint8_t option) { g().poke8(game_record + 92, option); }
    void init() { call(kInitModule, {kCamera, car, 5}); }
    // Only the record's address is passed, so a new car position or option has to be in guest
    // memory before the call.
    void update() { call(kUpdate, {kCamera}); }
    // Reads the word as signed, so 0xffffffff comes back as -1.
    int32_t word(uint32_t offset) { return static_cast<int32_t>(g().peek32(kCamera + offset)); }

    uint32_t camera_matrix = 0, second_view = 0, car = 0, game_record = 0, track = 0;
    bool replaying = false;
};

// The tolerance is absolute and applies to each of the four components. EXPECT_NEAR does not stop
// the test, so one call can report several components.
inline void expect_point(const Point& got, const Point& want, float tol, const char* what) {
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " component " << k;
}
inline void expect_near3(const std::array<float, 3>& got, const std::array<float, 3>& want, float tol,
                         const std::string& what) {
    for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " component " << k;
}

}  // namespace cameratest
