// The replay and TV camera: the eight entry types (and a code beyond them),
// the rotation of a region's entries from visit to visit, the chase latch
// of type 4 and a car outside every region.
#include "race_camera_fixture.h"

namespace {
using namespace cameratest;

class ReplayCamera : public RaceCameraTest {
protected:
    ReplayCamera() { g().poke32(kCamera + 212, car); }
    // Region k: the square x 20k..20k+10, z 0..10, with the selection word
    // and entries given.
    static std::vector<float> cell(uint32_t k, const std::vector<float>& payload) {
        const float x = 20.0f * static_cast<float>(k);
        return square(x, 0, x + 10, 10, payload);
    }
    void use_list(std::vector<std::vector<float>> records) {
        regions = list(std::move(records));
        g().poke32(track + 72, regions);
    }
    void car_at(float x, float y, float z) {
        g().poke_f32(car + 36, x);
        g().poke_f32(car + 40, y);
        g().poke_f32(car + 44, z);
    }
    void car_in(uint32_t k) { car_at(20.0f * static_cast<float>(k) + 5, 0, 5); }
    // One frame; returns r3, which the camera leaves 0 on every path.
    uint32_t replay() { return call(kNewReplay, {kCamera}); }
    std::array<float, 3> car_position() { return {g().peek_f32(car + 36), g().peek_f32(car + 40), g().peek_f32(car + 44)}; }
    // The selection word of a region with a nine-word outline.
    float selection(uint32_t region) { return g().peek_f32(region + 4 * 10); }
    uint32_t regions = 0;
};

TEST_F(ReplayCamera, EachEntryType) {
    struct Case {
        std::vector<float> entry;
        std::array<float, 3> eye;  // car at (20k + 5, 0, 5); camera from (50, 20, 50)
        bool aims_at_car;
        std::array<float, 3> aim;
    } cases[] = {
        {{0}, {50, 20, 50}, true, {}},
        {{1, 1, 2, 3, 4, 5, 6}, {1, 2, 3}, false, {4, 5, 6}},
        {{2, 1, 2, 3}, {1, 2, 3}, true, {}},  // eye relative to the car: added below
        {{3, 7, 8, 9}, {7, 8, 9}, true, {}},
        {{5, 90, 10, 20, 80, 10, 20, 2, 0}, {}, true, {}},  // rail (80..90, 10, 20), car + (2, 0, 0)
        {{6, 0, 1, -5, 0, 0, 10}, {0, 1, -5}, false, {0, 0, 10}},  // both on the car
        {{8}, {50, 20, 50}, true, {}},  // beyond the types: as type 0
    };
    std::vector<std::vector<float>> records;
    for (uint32_t k = 0; k < std::size(cases); ++k) {
        std::vector<float> payload{1};  // n = 1
        payload.insert(payload.end(), cases[k].entry.begin(), cases[k].entry.end());
        records.push_back(cell(k, payload));
    }
    use_list(records);
    for (uint32_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        car_in(k);
        const auto carp = car_position();
        set_camera_position(50, 20, 50);
        bed.ctx()->f[1] = 0.75f;  // a roll left in f1 by whatever ran before
        g().poke_f32(camera_matrix + 48, 1.0f);  // the word after the camera matrix
        EXPECT_EQ(replay(), 0u) << "r3 after type " << c.entry[0];
        EXPECT_EQ(g().peek_f32(camera_matrix + 48), 1.0f);
        std::array<float, 3> want = c.eye, aim = c.aim;
        const uint32_t type = static_cast<uint32_t>(c.entry[0]);
        if (type == 2 || type == 6)
            for (uint32_t i = 0; i < 3; ++i) want[i] += carp[i];
        if (type == 5) want = {carp[0] + 2, 10, 20};
        if (type == 6)
            for (uint32_t i = 0; i < 3; ++i) aim[i] += carp[i];
        if (c.aims_at_car) aim = carp;
        std::string what("type ");
        what += std::to_string(type);
        expect_near3(camera_position(), want, 1e-4f, what);
        expect_near3(camera_row2(), look_row2(want, aim), 1e-3f, what);
        EXPECT_NEAR(g().peek_f32(camera_matrix + 4), 0.0f, 1e-5f) << what << ": no roll, row 0 level";
        EXPECT_EQ(g().peek32(kAreaHint), 0u) << what;
        EXPECT_EQ(selection(g().peek32(kCamera + 504)), 1.0f) << what;  // n = 1 stays on its entry
    }
}

TEST_F(ReplayCamera, OnBoardCopiesTheCarsRollAndPitch) {
    use_list({cell(0, {1, 7, 0, 2, 1})});
    const float c = std::cos(0.3f), s = std::sin(0.3f), cp = std::cos(0.2f), sp = std::sin(0.2f);
    // Rolled by 0.3 about z, then pitched by 0.2 about x.
    set_rows(car, {c, s * cp, s * sp, -s, c * cp, c * sp, 0, -sp, cp, 5, 0, 5});
    EXPECT_EQ(replay(), 0u);
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(g().peek32(camera_matrix + 4 * k), g().peek32(car + 4 * k)) << k;
    // Eye (0, 2, 1) carried by the car.
    expect_near3(camera_position(), {5 + 2 * -s + 0, 0 + 2 * c * cp - sp, 5 + 2 * c * sp + cp}, 1e-5f, "on board");
}

TEST_F(ReplayCamera, EntriesTakeTurnsFromVisitToVisit) {
    // Region 0 with three fixed cameras (selection 3 + 256 * 0), region 1
    // with one, region 2 with none (its first word after the selection is used).
    use_list({cell(0, {3, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0}), cell(1, {1, 3, 9, 9, 9}), cell(2, {0, 3, 4, 4, 4})});
    const uint32_t a = regions, b = a + 4 * 23, empty = b + 4 * 15;
    struct Step {
        uint32_t region;
        float eye_x, selection;
    } steps[] = {
        {0, 2, 259},  // the stored index 0 plus one
        {0, 2, 259},  // staying in the region keeps the entry
        {1, 9, 1},
        {0, 3, 515},  // back in A: A's next entry
        {1, 9, 1},
        {0, 1, 3},  // wrapped to the first
        {2, 4, 0},
    };
    uint32_t previous = 0xffffffffu;
    for (const Step& s : steps) {
        car_in(s.region);
        // Entering a region makes the camera find its area afresh; staying
        // leaves the area word alone.
        g().poke32(tessel::game::scene::kCameraAreaWord, 0x77);
        replay();
        EXPECT_EQ(g().peek32(tessel::game::scene::kCameraAreaWord), s.region == previous ? 0x77u : 0u);
        previous = s.region;
        const uint32_t r = s.region == 0 ? a : s.region == 1 ? b : empty;
        EXPECT_EQ(g().peek32(kCamera + 504), r);
        EXPECT_EQ(camera_position()[0], s.eye_x) << s.region;
        EXPECT_EQ(selection(r), s.selection) << s.region;
    }
}

TEST_F(ReplayCamera, TheChaseClosesInThenHolds) {
    // Start 40 in front of the raised car point (5, 1, 5), closing by 10 a
    // frame until within 15 of it.
    use_list({cell(0, {1, 4, 5, 1, -35, 10, 15}), cell(1, {1, 4, 25, 1, -5, 10, 15})});
    car_in(0);
    const float want[] = {-25, -15, -10, -10};
    for (uint32_t f = 0; f < 4; ++f) {
        replay();
        EXPECT_NEAR(camera_position()[2], want[f], 1e-3f) << f;
        EXPECT_EQ(g().peek32(kChaseReached), f >= 2 ? 1u : 0u) << f;
    }
    // Latched, it holds 15 from the car as the car moves.
    car_at(7, 0, 6);
    replay();
    const auto e = camera_position();
    EXPECT_NEAR(std::hypot(e[0] - 7, e[1] - 1, e[2] - 6), 15.0f, 1e-3f);
    EXPECT_EQ(g().peek_f32(kChaseDistance), 15.0f);
    // A start closer than step + hold latches in the first frame: a new
    // region clears the latch first.
    car_in(1);
    replay();
    EXPECT_EQ(g().peek32(kChaseReached), 1u);
    EXPECT_NEAR(camera_position()[2], 5 - 15.0f, 1e-3f);
}

TEST_F(ReplayCamera, ACarOutsideEveryRegionLeavesCameraAndTrackData) {
    use_list({cell(0, {2, 3, 1, 2, 3, 3, 4, 5, 6})});
    const uint32_t words = 9 + 10 + 1;  // outline, payload, end mark
    car_in(0);
    replay();
    const auto at = camera_position();
    std::vector<uint32_t> data;
    for (uint32_t k = 0; k < words; ++k) data.push_back(g().peek32(regions + 4 * k));
    for (uint32_t f = 0; f < 2; ++f) {
        car_at(200, 0, 200);
        EXPECT_EQ(replay(), 0u);
        EXPECT_EQ(g().peek32(kCamera + 504), 0u);
        expect_near3(camera_position(), at, 0.0f, "outside");
        expect_near3(camera_row2(), look_row2(at, car_position()), 1e-3f, "turns to the car");
        for (uint32_t k = 0; k < words; ++k) ASSERT_EQ(g().peek32(regions + 4 * k), data[k]) << k;
    }
    // Coming back takes the region's next entry.
    car_in(0);
    replay();
    EXPECT_EQ(camera_position()[0], 1.0f);
}

// A track without its own regions uses the game's default list.
TEST_F(ReplayCamera, ATrackWithoutRegionsUsesTheDefaultList) {
    std::vector<float> w = cell(0, {1, 3, 9, 8, 7});  // one fixed camera at (9, 8, 7)
    w.push_back(0.0f);                               // the end mark
    ASSERT_LE(kDefaultRegions + 4 * w.size(), kDefaultLists);
    for (uint32_t k = 0; k < w.size(); ++k) g().poke_f32(kDefaultRegions + 4 * k, w[k]);
    g().poke32(track + 72, 0);
    car_in(0);
    replay();
    EXPECT_EQ(g().peek32(kCamera + 504), kDefaultRegions);
    expect_near3(camera_position(), {9, 8, 7}, 0.0f, "the default region's camera");
}

// Leaving every region drops the entry in use: a ride-along entry does not
// carry the camera along outside.
TEST_F(ReplayCamera, LeavingEveryRegionDropsTheEntry) {
    use_list({cell(0, {1, 2, 1, 2, 3})});
    car_in(0);
    replay();
    ASSERT_NE(g().peek32(kCamera + 508), 0u);
    const auto at = camera_position();
    car_at(200, 0, 200);
    replay();
    EXPECT_EQ(g().peek32(kCamera + 508), 0u);
    expect_near3(camera_position(), at, 0.0f, "outside");
}

}  // namespace
