#include <gtest/gtest.h>

#include <cmath>

#include "support/bump_allocator.h"
#include "support/isolated_scenario.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kTestArea = 0x10e804, kMakeCones = 0x10ebe0, kTestCollisions = 0x10f334, kMoveCones = 0x10f0f4,
                   kNormalize = 0x10ea48;
constexpr uint32_t kMyAlloc = 0x123a40, kInitContact = 0x1432c4, kFindQuad = 0x145064, kTransform = 0x13d220,
                   kTestRegion = 0x1082b0, kRandf = 0x112a30, kRsqrt = 0x14abe8, kSin = 0x145c00, kCos = 0x145c08,
                   kProduct = 0x13d160, kRows = 0x13d290, kGetTrack = 0x131718, kSecret = 0x12e578;
constexpr uint32_t kAreas = 0x3d0000, kCarObj = 0x3d1000, kCone = 0x3d2000, kCone2 = 0x3d3000;
constexpr uint32_t kCarDrawable = 0x3d4000, kConeDrawable = 0x3d4100, kCone2Drawable = 0x3d4200;
constexpr uint32_t kCarMatrix = 0x3d5000, kConeMatrix = 0x3d5100, kCone2Matrix = 0x3d5200;
constexpr uint32_t kMoving = 0x181a54, kCars = 0x181a50;

class Cones : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        const std::pair<uint32_t, float> floats[] = {
            {0x10f524, 0.0f}, {0x10f528, 0.0f}, {0x10f52c, 4.0f}, {0x10f530, -2.0f}, {0x10f534, 0.5f},
            {0x10f538, 1.0f}, {0x10f54c, 2.0f}, {0x10f550, 3.0f}, {0x10f554, 0.5f}, {0x10f558, 1.0f},
            {0x10f55c, 100.0f}};
        for (const auto& [a, v] : floats) g().poke_f32(a, v);
        // Two areas side by side along x, each the other's neighbour; a
        // third far away that neither names.
        area(0, 0, 10, kAreas + 32, 0);
        area(1, 10, 20, kAreas, 0);
        area(2, 40, 50, 0, 0);
        g().poke32(rc::kTrackData + 88, 3);
        g().poke32(rc::kTrackData + 92, kAreas);
        object(kCarObj, kCarDrawable, kCarMatrix);
        object(kCone, kConeDrawable, kConeMatrix);
        object(kCone2, kCone2Drawable, kCone2Matrix);
        for (uint32_t a : {kInitContact, kTransform, kProduct, kRows, kSecret}) bed.fake(a);
        bed.fake(kTestRegion, [](PPCContext* c) { c->r[3] = 1; });
        bed.fake(kRandf, [](PPCContext* c) { c->f[1] = 0.25f; });
        bed.fake(kRsqrt, [](PPCContext* c) { c->f[1] = 1.0f / std::sqrt(c->f[1]); });
        bed.fake(kSin, [](PPCContext* c) { c->f[1] = 0.0f; });
        bed.fake(kCos, [](PPCContext* c) { c->f[1] = 1.0f; });
        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kFindQuad, [](PPCContext* c) { c->r[3] = 0; });  // off the mesh: the ground plane
        g().poke_f32(0x17a6b0 + 4, 1.0f);                          // the ground normal points up
        for (uint32_t a = 0; a < 8; ++a) g().poke8(a, 0x5a);
    }

    TestGuest& g() { return bed.guest(); }
    void area(uint32_t i, float x0, float x1, uint32_t na, uint32_t nb) {
        const uint32_t a = kAreas + 32 * i;
        g().poke32(a + 0, na);
        g().poke32(a + 4, nb);
        g().poke_f32(a + 16, x0);
        g().poke_f32(a + 20, 0.0f);
        g().poke_f32(a + 24, x1);
        g().poke_f32(a + 28, 10.0f);
    }
    void object(uint32_t obj, uint32_t drawable, uint32_t matrix) {
        g().poke32(obj + 828, drawable);
        g().poke32(drawable + 20, matrix);
    }
    void place(uint32_t matrix, float x, float y, float z) {
        g().poke_f32(matrix + 36, x);
        g().poke_f32(matrix + 40, y);
        g().poke_f32(matrix + 44, z);
    }
    void file(uint32_t obj, uint32_t list) {
        bed.ctx()->r[3] = obj;
        bed.ctx()->r[4] = list;
        bed.run(0x10e904);
    }
    // One frame's collision pass; it leaves the caller's stack and kept
    // registers as they were.
    void frame() {
        const RunResult r = bed.run(kTestCollisions);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    TranslatedBed bed;
    uint32_t track = 1;
};

}  // namespace

// A point on an area's edge belongs to it.
TEST_F(Cones, EdgeBelongsToTheArea) {
    constexpr uint32_t kPoint = 0x3d6000;
    struct Case {
        float x, z;
        uint32_t in;
    } cases[] = {{10.0f, 10.0f, 1}, {0.0f, 0.0f, 1}, {10.01f, 5.0f, 0}, {5.0f, -0.01f, 0}};
    for (const Case& c : cases) {
        g().poke_f32(kPoint, c.x);
        g().poke_f32(kPoint + 8, c.z);
        bed.ctx()->r[3] = kPoint;
        bed.ctx()->r[4] = kAreas;
        bed.run(kTestArea);
        EXPECT_EQ(bed.ctx()->r[3], c.in) << c.x << " " << c.z;
    }
}

// No cones: two allocations of zero bytes, no cone list.
TEST_F(Cones, NoConesTwoEmptyAllocations) {
    bed.fake(kMyAlloc, [](PPCContext* c) { c->r[3] = 0x3e0000; });
    g().poke32(0x18600c, rc::simcomm(0));
    g().poke32(0x1876a0, 0x99);
    bed.ctx()->r[3] = 0x3e1000;
    bed.ctx()->r[4] = 0x3e2000;
    bed.ctx()->r[5] = 0;
    bed.run(kMakeCones);
    const auto allocs = bed.calls_to(kMyAlloc);
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0].r(3), 0u);
    EXPECT_EQ(allocs[1].r(3), 0u);
    EXPECT_EQ(g().peek32(0x1876a0), 0u);
}

// A car that leaves for an area that is not a neighbour stays filed where
// it was; a neighbour takes it.
TEST_F(Cones, CarMovesOnlyToNeighbours) {
    g().poke32(kCars, kCarObj);
    place(kCarMatrix, 5, 0, 5);
    frame();
    EXPECT_EQ(g().peek32(kCarObj + 8), kAreas);
    // Bounds around the new place where an area at address 0 would keep
    // them: a missing neighbour is never tested.
    g().poke_f32(16, 40.0f);
    g().poke_f32(20, 0.0f);
    g().poke_f32(24, 50.0f);
    g().poke_f32(28, 10.0f);
    place(kCarMatrix, 45, 0, 5);
    frame();
    EXPECT_EQ(g().peek32(kCarObj + 8), kAreas) << "area 2 is no neighbour";
    EXPECT_EQ(g().peek32(12), 0u);
    place(kCarMatrix, 15, 0, 5);
    frame();
    EXPECT_EQ(g().peek32(kCarObj + 8), kAreas + 32u);
    EXPECT_EQ(g().peek32(kAreas + 12), 0u);
    EXPECT_EQ(g().peek32(kAreas + 32 + 12), kCarObj);
    // The second neighbour takes it when the first does not hold it.
    g().poke32(kAreas + 32 + 4, kAreas + 64);
    place(kCarMatrix, 45, 0, 5);
    frame();
    EXPECT_EQ(g().peek32(kCarObj + 8), kAreas + 64u);
    EXPECT_EQ(g().peek32(kAreas + 32 + 12), 0u);
    EXPECT_EQ(g().peek32(kAreas + 64 + 12), kCarObj);
}

// A hit cone flies in the same frame, launched up and along the car's last
// step (scaled); the cone walk goes on past the hit one; guest words 0..7
// stay. The car's previous position is the three words and no more.
TEST_F(Cones, HitConeFliesTheSameFrame) {
    g().poke32(kCars, kCarObj);
    place(kCarMatrix, 5, 0, 5);
    g().poke32(kCarMatrix + 48, 0xfeed);
    g().poke32(kCarObj + 32, 0xc0de);
    frame();  // files the car, its previous position = now
    EXPECT_EQ(g().peek_f32(kCarObj + 28), 5.0f);
    EXPECT_EQ(g().peek32(kCarObj + 32), 0xc0deu) << "filed: the word after the position";
    place(kConeMatrix, 6, 5, 5);
    place(kCone2Matrix, 4, 5, 5);
    file(kCone, 0);
    file(kCone2, 0);
    g().poke32(kCone + 40, 0x5eed);  // the search record after the three spin steps
    place(kCarMatrix, 5.5f, 0, 4);
    frame();
    EXPECT_EQ(g().peek32(kCone + 40), 0x5eedu);
    EXPECT_EQ(g().peek32(kMoving), kCone);
    EXPECT_EQ(g().peek32(kCone), kCone2) << "both hit: the walk went on";
    EXPECT_EQ(g().peek32(kAreas + 8), 0u);
    // Launched by (0.5, 3, -1) * (2, 1, 2), moved by it at once, then gravity.
    EXPECT_EQ(g().peek_f32(kConeMatrix + 40), 8.0f);
    EXPECT_EQ(g().peek_f32(kConeMatrix + 36), 7.0f);
    EXPECT_EQ(g().peek_f32(kConeMatrix + 44), 3.0f);
    EXPECT_EQ(g().peek_f32(kCone + 16), 1.0f);
    EXPECT_EQ(g().peek_f32(kCone + 20), 2.5f);
    EXPECT_EQ(g().peek_f32(kCone + 24), -2.0f);
    for (uint32_t k = 28; k < 40; k += 4) EXPECT_EQ(g().peek_f32(kCone + k), 0.25f - 0.5f) << k;
    EXPECT_EQ(g().peek_f32(kCarObj + 20), 5.5f) << "the car's step is remembered";
    EXPECT_EQ(g().peek_f32(kCarObj + 28), 4.0f);
    EXPECT_EQ(g().peek32(kCarObj + 32), 0xc0deu) << "listed: the word after the position";
    for (uint32_t a = 0; a < 8; ++a) EXPECT_EQ(g().peek8(a), 0x5au) << a;
}

// A car filed in the frame it hits a cone has made no step yet: whatever
// its previous position held, the cone goes straight up.
TEST_F(Cones, ACarFiledAsItHitsLaunchesTheConeStraightUp) {
    place(kConeMatrix, 6, 5, 5);
    file(kCone, 0);
    g().poke32(kCars, kCarObj);
    place(kCarMatrix, 5.5f, 0, 4);
    g().poke_f32(kCarObj + 20, 100.0f);
    g().poke_f32(kCarObj + 28, -100.0f);
    frame();
    EXPECT_EQ(g().peek32(kMoving), kCone);
    EXPECT_EQ(g().peek_f32(kCone + 16), 0.0f);
    EXPECT_EQ(g().peek_f32(kCone + 24), 0.0f);
    EXPECT_EQ(g().peek_f32(kConeMatrix + 36), 6.0f);
    EXPECT_EQ(g().peek_f32(kConeMatrix + 44), 5.0f);
}

// A cone is hit only strictly inside the hit distance and inside the car's
// footprint.
TEST_F(Cones, HitNeedsTheDistanceAndTheFootprint) {
    struct Case {
        float y;
        uint32_t footprint;
        bool hit;
    } cases[] = {{10.0f, 1, false}, {9.99f, 1, true}, {9.99f, 0, false}};  // distance squared 100 is the limit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        bed.fake(kTestRegion, [&c](PPCContext* p) { p->r[3] = c.footprint; });
        for (uint32_t a : {kMoving, kCars, kAreas + 8, kAreas + 12, kCarObj + 8}) g().poke32(a, 0);
        g().poke32(kCars, kCarObj);
        place(kCarMatrix, 5, 0, 5);
        frame();
        g().poke32(kCone + 8, 0);
        place(kConeMatrix, 5, c.y, 5);
        file(kCone, 0);
        frame();
        EXPECT_EQ(g().peek32(kMoving) == kCone, c.hit);
        EXPECT_EQ(g().peek32(kAreas + 8) == kCone, !c.hit);
    }
}

// Filing an object walks the track's areas in order up to the count: the
// first that holds the position takes it (an edge shared by two goes to
// the first), and an area past the count is never tried.
TEST_F(Cones, AddObjectFilesInTheFirstHoldingAreaUpToTheCount) {
    area(3, 60, 70, 0, 0);  // a fourth area, past the count of 3
    struct Case {
        float x;
        uint32_t filed, area;
    } cases[] = {{5, 1, kAreas}, {10, 1, kAreas}, {20, 1, kAreas + 32}, {45, 1, kAreas + 64}, {65, 0, 0}, {30, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        for (uint32_t i = 0; i < 4; ++i) g().poke32(kAreas + 32 * i + 8, 0);
        for (uint32_t off : {0u, 4u, 8u}) g().poke32(kCone + off, 0);
        place(kConeMatrix, c.x, 0, 5);
        file(kCone, 0);
        EXPECT_EQ(bed.ctx()->r[3], c.filed);
        EXPECT_EQ(g().peek32(kCone + 8), c.area);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(g().peek32(kAreas + 32 * i + 8), kAreas + 32 * i == c.area ? kCone : 0u) << i;
    }
}

// The pass goes over the track's areas up to its count and no further: a
// car beside a cone in the area after the last counted one hits nothing.
TEST_F(Cones, ThePassStopsAtTheAreaCount) {
    for (const auto& [count, hit] : {std::pair{3u, true}, {2u, false}}) {
        SCOPED_TRACE(count);
        for (uint32_t a : {kMoving, kCars, kCone, kCarObj}) g().poke32(a, 0);  // and both links
        g().poke32(rc::kTrackData + 88, count);
        g().poke32(kAreas + 64 + 8, kCone);     // the third area's cone list
        g().poke32(kAreas + 64 + 12, kCarObj);  // and its car list
        g().poke32(kCone + 8, kAreas + 64);
        place(kCarMatrix, 45, 0, 5);
        place(kConeMatrix, 45, 5, 5);
        frame();
        EXPECT_EQ(g().peek32(kMoving) == kCone, hit);
        EXPECT_EQ(g().peek32(kAreas + 64 + 8) == kCone, !hit);
    }
}

// A bounce exactly at the speed limit stays in flight; below it the cone
// rests and is filed again in the area beneath it.
TEST_F(Cones, BounceAtTheLimitAndRest) {
    struct Case {
        float vy;
        bool rests;
    } cases[] = {{-1.5f, false}, {-1.0f, true}};  // speeds squared after the bounce: exactly 1, then 0.5625
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vy);
        g().poke32(kMoving, kCone);
        g().poke32(kCone, 0);
        g().poke32(kCone + 4, 0);
        g().poke32(kCone + 8, 0);
        place(kConeMatrix, 5, 0.0f, 5);
        // Gravity (0.5) first, then the bounce reflects and halves it.
        g().poke_f32(kCone + 16, 0.0f);
        g().poke_f32(kCone + 20, c.vy);
        g().poke_f32(kCone + 24, 0.0f);
        bed.clear_log();
        bed.run(kMoveCones);
        EXPECT_EQ(bed.calls_to(kProduct).size(), c.rests ? 1u : 0u) << "tipped as it comes to rest";
        EXPECT_EQ(g().peek32(kMoving) == 0, c.rests);
        EXPECT_EQ(g().peek32(kCone + 8) == kAreas, c.rests);
    }
    // A cone coming to rest behind another in the moving list is unlinked
    // from it; the one still in flight heads the list alone.
    g().poke32(kAreas + 8, 0);
    g().poke32(kMoving, kCone2);
    const uint32_t links[][3] = {{kCone2, kCone, 0}, {kCone, 0, kCone2}};  // object, next, previous
    for (const auto& [obj, next, prev] : links) {
        g().poke32(obj, next);
        g().poke32(obj + 4, prev);
        g().poke32(obj + 8, 0);
        for (uint32_t k = 16; k < 28; k += 4) g().poke_f32(obj + k, 0.0f);
    }
    place(kCone2Matrix, 5, 20.0f, 5);
    place(kConeMatrix, 5, 0.0f, 5);
    g().poke_f32(kCone + 20, -1.0f);
    bed.run(kMoveCones);
    EXPECT_EQ(g().peek32(kMoving), kCone2);
    EXPECT_EQ(g().peek32(kCone2), 0u) << "the resting cone is no longer the flying one's next";
    EXPECT_EQ(g().peek32(kCone + 4), 0u);
    EXPECT_EQ(g().peek32(kCone + 8), kAreas);
}

// A cone stood on a surface: its first row the horizontal unit vector
// across the normal, its second the normal itself (z negated), its third
// their cross product. On the skidpad one stood strictly inside the secret
// radius unlocks the secret track.
TEST_F(Cones, StoodOnTheNormalAndTheSkidpadSecretSpot) {
    constexpr uint32_t kNormal = 0x3d7000;
    g().poke_f32(kNormal, 3.0f);
    g().poke_f32(kNormal + 4, 4.0f);
    g().poke_f32(kNormal + 8, 12.0f);
    struct Case {
        uint32_t track;
        float x, z;
        bool unlocks;
    } cases[] = {{1, 1, 1, false}, {4, 1, 1, true}, {4, 2, 0, false}, {4, 0, -1.9f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        track = c.track;
        bed.clear_log();
        place(kConeMatrix, c.x, 0.0f, c.z);
        g().poke_f32(kConeMatrix + 8, 7.0f);  // overwritten by the ground level
        bed.call(kNormalize, {kConeMatrix, kNormal});
        EXPECT_EQ(bed.calls_to(kSecret).size(), c.unlocks ? 1u : 0u);
    }
    const float want[9] = {-0.8f, 0.6f, 0.0f, 3.0f, 4.0f, -12.0f, 0.6f * -12.0f, -(-0.8f * -12.0f), -0.8f * 4.0f - 0.6f * 3.0f};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(g().peek_f32(kConeMatrix + 4 * i), want[i]) << i;
}

// A flying cone's spin: one step about each axis alone gives that axis's
// rotation rows, applied to the cone's matrix in place.
TEST_F(Cones, SpinStepsRotateAboutTheirAxes) {
    bed.fake(kSin, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
    bed.fake(kCos, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    std::vector<float> rows;
    bed.fake(kRows, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kConeMatrix);
        EXPECT_EQ(c->r[4], kConeMatrix);
        rows.clear();
        for (uint32_t i = 0; i < 9; ++i) rows.push_back(g().peek_f32(c->r[5] + 4 * i));
    });
    const float a = 0.5f, s = std::sin(a), k = std::cos(a);
    struct Case {
        uint32_t axis;
        std::vector<float> rows;
    } cases[] = {{0, {1, 0, 0, 0, k, s, 0, -s, k}}, {1, {k, 0, -s, 0, 1, 0, s, 0, k}}, {2, {k, s, 0, -s, k, 0, 0, 0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(kCone + 28 + 4 * i, i == c.axis ? a : 0.0f);
        bed.call(0x10f000, {kCone, kConeMatrix});
        ASSERT_EQ(rows.size(), 9u);
        for (uint32_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(rows[i], c.rows[i]) << i;
    }
}

// The car's footprint: the four box corners through the car's matrix, their
// x and z after the polygon's leading word, asked of the region test whose
// answer is the result.
TEST_F(Cones, FootprintIsTheTransformedBoxCorners) {
    constexpr uint32_t kPoint = 0x3d6000;
    g().poke_f32(0x10f548, 4.0f);
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(0x17a680 + 12 * k + 4 * i, static_cast<float>(10 * k + i));
    bed.fake(kTransform, [&](PPCContext* c) {
        EXPECT_EQ(c->r[5], kCarMatrix);
        for (uint32_t i = 0; i < 3; ++i) g().poke_f32(c->r[3] + 4 * i, g().peek_f32(c->r[4] + 4 * i) + 100.0f);
    });
    for (uint32_t answer : {0u, 1u}) {
        std::vector<float> poly;
        bed.fake(kTestRegion, [&](PPCContext* c) {
            EXPECT_EQ(c->r[3], kPoint);
            for (uint32_t i = 0; i < 9; ++i) poly.push_back(g().peek_f32(c->r[4] + 4 * i));
            c->r[3] = answer;
        });
        bed.clear_log();
        EXPECT_EQ(bed.call(0x10ee8c, {kPoint, kCarMatrix}), answer);
        EXPECT_EQ(poly, (std::vector<float>{4, 100, 102, 110, 112, 120, 122, 130, 132}));
        EXPECT_EQ(bed.calls_to(kTransform).size(), 4u) << "one transform per corner";
    }
}

// Cone counts whose records do not fit in a word of bytes, and a zone too
// full for the records, make no cones and write nothing outside the zone's
// blocks, the areas and g_cones; init_contacttyp runs at most once per cone
// made. A count of the same shape that fits makes its cones. The car's
// object likewise: none from a full zone.
TEST_F(Cones, BadCountsAndAFullZoneWriteNothing) {
    constexpr uint32_t kZone = 0x3e0000, kZoneBytes = 0x10000, kMatrices = 0x3f0000, kGroup = 0x3f8000;
    constexpr uint32_t kConeList = 0x1876a0, kLowMemory = 0x1000000;  // the image, the stack and the records
    struct Case {
        const char* what;
        uint32_t n, fail_at, made;
    } cases[] = {{"sizes that wrap", 0x4ec4ed, 0, 0},
                 {"the largest count, beyond the zone", 0x4ec4ec, 0, 0},
                 {"no room for the drawables", 3, 1, 0},
                 {"no room for the objects", 3, 2, 0},
                 {"three cones", 3, 0, 3}};
    g().poke32(0x18600c, rc::simcomm(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BumpAllocator zone(kZone, kZoneBytes);
        zone.fail_at = c.fail_at;
        std::vector<uint32_t> asked;  // each allocation's size
        bed.fake(kMyAlloc, [&zone, &asked](PPCContext* p) {
            asked.push_back(p->r[3]);
            p->r[3] = zone.alloc(p->r[3]);
        });
        bed.fake(kInitContact, bounded_steps(c.made));
        g().poke32(kConeList, 0x99);
        GuestSnapshot before(g(), {0, kLowMemory});
        bed.ctx()->r[3] = kGroup;
        bed.ctx()->r[4] = kMatrices;
        bed.ctx()->r[5] = c.n;
        const RunResult r = bed.run(kMakeCones);
        EXPECT_FALSE(r.exited) << "more than " << c.made << " cones set up";
        EXPECT_EQ(before.changed_outside({{kZone, kZone + kZoneBytes}, {kAreas, kAreas + 96}, {kConeList, kConeList + 4},
                                          kStackRange}),
                  "");
        uint32_t cones = 0;
        for (uint32_t d = g().peek32(kConeList); d != 0 && cones < 8; d = g().peek32(d + 4)) {
            EXPECT_EQ(g().peek32(d + 20), kMatrices + 48 * (c.made - 1 - cones)) << "newest first";
            ++cones;
        }
        EXPECT_EQ(cones, c.made);
        // Only sizes that wrap are refused before the zone is asked.
        const uint32_t pod = 36;  // a drawable
        const std::vector<uint32_t> want =
            c.n == 0x4ec4ed ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.n * pod, c.n * 832};
        EXPECT_EQ(asked, want);
        g().poke32(kAreas + 8, 0);
    }

    constexpr uint32_t kModel = 0x3d8000, kBodyGroup = 0x3d8100, kAddCar = 0x10ee30;
    g().poke32(kModel + 16, kBodyGroup);
    g().poke32(kBodyGroup + 36, 0x3d8200);
    for (uint32_t fail_at : {1u, 0u}) {
        SCOPED_TRACE(fail_at);
        BumpAllocator zone(kZone, kZoneBytes);
        zone.fail_at = fail_at;
        bed.fake(kMyAlloc, [&zone](PPCContext* p) { p->r[3] = zone.alloc(p->r[3]); });
        g().poke32(kCars, 0);
        GuestSnapshot before(g(), {0, kLowMemory});
        const uint32_t obj = bed.call(kAddCar, {kModel});
        EXPECT_EQ(before.changed_outside({{kZone, kZone + kZoneBytes}, {kCars, kCars + 4}, kStackRange}), "");
        EXPECT_EQ(obj, fail_at ? 0u : kZone);
        EXPECT_EQ(g().peek32(kCars), obj);
        if (obj) {
            EXPECT_EQ(g().peek32(obj + 828), 0x3d8200u);
        }
    }
}

// Each refusal says what was refused with its count; the eighth line says
// further ones are suppressed and a ninth never comes. The lines are counted
// per process, so the calls run in a fresh one.
TEST_F(Cones, RefusalLinesNameTheCountUpToTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        constexpr uint32_t kZone = 0x3e0000, kZoneBytes = 0x10000;
        g().poke32(0x18600c, rc::simcomm(0));
        // Every refusal leaves through the frame it entered by.
        auto run = [this, &c](uint32_t fn, uint32_t fail_at, uint32_t n) {
            BumpAllocator zone(kZone, kZoneBytes);
            zone.fail_at = fail_at;
            bed.fake(kMyAlloc, [&zone](PPCContext* p) { p->r[3] = zone.alloc(p->r[3]); });
            bed.ctx()->r[3] = 0x3f8000;
            bed.ctx()->r[4] = 0x3f0000;
            bed.ctx()->r[5] = n;
            const RunResult r = bed.run(fn);
            CHECK_THAT(c, r.abi_kept);
        };
        testing::internal::CaptureStderr();
        run(kMakeCones, 0, 0x4ec4ed);
        run(kMakeCones, 1, 3);
        run(kMakeCones, 2, 3);
        run(0x10ee30, 1, 0);  // Col_AddCar
        for (int i = 0; i < 5; ++i) run(kMakeCones, 0, 0x4ec4ed);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[carsim]");
        const std::string wrap = "[carsim] cone count too large for the zone (5162221): none made";
        const std::vector<std::string> want = {wrap,
                                               "[carsim] no memory for the cones (3): none made",
                                               "[carsim] no memory for the cones (3): none made",
                                               "[carsim] no memory for the car's collision object (1): none made",
                                               wrap,
                                               wrap,
                                               wrap,
                                               wrap + " (further reports suppressed)"};
        CHECK_THAT(c, lines == want);
    });
}

// Over a track quad a flying cone's height is taken along the quad's normal
// from its first point (the position's z negated), a height of exactly 0
// not touching, and the bounce uses that normal scaled to unit length; the
// flat ground plane is not consulted. A cone that touches and is slow
// enough on an upright normal rests.
TEST_F(Cones, FlightOverAQuadMeasuresHeightAlongItsNormal) {
    constexpr uint32_t kQuad = 0x3d7100, kSurface = 0x3d7200;
    struct Case {
        const char* what;
        float qy, qz, ny, nz, y0;
        float vy;  // the cone's vertical speed after the frame
        bool rests;
        float vz = 0;  // and its speed along z
        float nx = 0, qx = 0;
    } cases[] = {{"below a raised quad: bounced and rests", 10, 0, 2, 0, 10.5f, 0.75f, true},
                 {"exactly on it: still in flight", 10, 0, 2, 0, 11.0f, -1.5f, false},
                 {"above a sunken quad, below the ground: in flight", -10, 0, 2, 0, -4.0f, -1.5f, false},
                 {"behind a wall along z: bounced off it", 0, -4, 0, 2, 5.0f, -0.75f, false},
                 // A unit normal whose y is exactly the limit: slow, but too steep to rest on.
                 {"on a slope at the limit: in flight", 10, -5, 1, 1.7320508f, 10.5f, -0.375f, false,
                  (0.0f + 1.5f * -(1.7320508f * 0.5f)) * 0.5f},
                 {"behind a wall along x: bounced off it", 0, 0, 0, 0, 5.0f, -0.75f, false, 0, 2, 6}};
    std::vector<float> searched;  // the point the search is handed at +48
    bed.fake(kFindQuad, [&](PPCContext* c) {
        const uint32_t point = g().peek32(c->r[3] + 48);
        searched = {g().peek_f32(point), g().peek_f32(point + 4), g().peek_f32(point + 8)};
        g().poke8(c->r[3] + 33, 1);
        g().poke32(c->r[3] + 8, kQuad);
        g().poke32(c->r[3] + 4, kSurface);
        c->r[3] = 1;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g().poke_f32(kQuad, c.qx);
        g().poke_f32(kQuad + 4, c.qy);
        g().poke_f32(kQuad + 8, c.qz);
        g().poke_f32(kSurface + 40, c.nx);
        g().poke_f32(kSurface + 44, c.ny);
        g().poke_f32(kSurface + 48, c.nz);
        g().poke_f32(kSurface + 52, 5.0f);  // the words after the normal and the quad's point are no part of them
        g().poke_f32(kQuad + 12, -3.0f);
        g().poke32(kMoving, kCone);
        for (uint32_t k = 0; k < 12; k += 4) g().poke32(kCone + k, 0);
        g().poke32(kAreas + 8, 0);
        place(kConeMatrix, 5, c.y0, 5);
        g().poke_f32(kCone + 16, 0.0f);
        g().poke_f32(kCone + 20, -1.0f);
        g().poke_f32(kCone + 24, 0.0f);
        g().poke32(kCone + 40 + 48, 0);
        // The unit normal fills its three words of the frame and none past them.
        const uint32_t past = bed.ctx()->r[1] - 48 + 24 + 12;
        for (uint32_t a = past; a < past + 12; a += 4) g().poke32(a, 0x5a5a5a5au);
        bed.run(kMoveCones);
        for (uint32_t a = past; a < past + 12; a += 4) EXPECT_EQ(g().peek32(a), 0x5a5a5a5au);
        EXPECT_EQ(searched, (std::vector<float>{5, c.y0 - 1, -5})) << "the moved position, z negated";
        EXPECT_EQ(g().peek_f32(kCone + 20), c.vy);
        EXPECT_EQ(g().peek_f32(kCone + 24), c.vz);
        EXPECT_EQ(g().peek32(kMoving) == 0, c.rests);
        EXPECT_EQ(g().peek32(kCone + 8) == kAreas, c.rests);
    }
}

// With the track's print flag every new cone's twelve matrix values are
// printed in order (each as the floating argument), then the closing text;
// a cone placed off the mesh says so first. Without the flag only the
// off-mesh line can come; the no-search flag skips the quad search.
TEST_F(Cones, PrintFlagListsEachConesMatrix) {
    constexpr uint32_t kMatrices = 0x3f0000, kFlagsWord = rc::kTrackData + 44;
    g().poke32(0x18600c, rc::simcomm(0));
    bed.fake(kMyAlloc, [](PPCContext* c) { c->r[3] = c->r[3] > 1000 ? 0x3e8000 : 0x3e0000; });
    for (uint32_t i = 0; i < 12; ++i) g().poke_f32(kMatrices + 4 * i, static_cast<float>(i + 1));
    std::vector<float> searched;  // the point each quad search is asked about
    bed.fake(kFindQuad, [&](PPCContext* c) {
        for (uint32_t i = 0; i < 3; ++i) searched.push_back(g().peek_f32(g().peek32(c->r[3] + 48) + 4 * i));
        c->r[3] = 0;
    });
    const std::string values = "1 2 3 4 5 6 7 8 9 10 11 12 end";
    struct Case {
        uint32_t flags;
        std::string printed;
    } cases[] = {{0x300, values}, {0x200, "off " + values}, {0x100, ""}, {0, "off"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        g().poke32(kFlagsWord, c.flags);
        g().poke32(kAreas + 8, 0);
        bed.clear_log();
        bed.ctx()->r[3] = 0x3f8000;
        bed.ctx()->r[4] = kMatrices;
        bed.ctx()->r[5] = 1;
        bed.run(kMakeCones);
        std::string printed;
        for (const auto& p : bed.selectors(1, 309)) {
            if (!printed.empty()) printed += ' ';
            if (p.r(3) == 0x10f57b)
                printed += std::to_string(static_cast<int>(p.f1));
            else
                printed += p.r(3) == 0x10f560 ? "off" : p.r(3) == 0x10f580 ? "end" : "?";
        }
        EXPECT_EQ(printed, c.printed);
    }
    // The search point: the cone's position lowered by one spin range, z negated.
    EXPECT_EQ(searched, (std::vector<float>{10, 10, -12, 10, 10, -12}));
}

// Each cone's contact search is set up from the player's car: the search
// record inside the cone's object, the player's four surface words, the car
// quad's word +32, and zeros for the rest, on the stack as well (whatever
// was there before), with the three search radii in f1..f3.
TEST_F(Cones, ConeSearchStartsFromThePlayersCar) {
    constexpr uint32_t kMatrices = 0x3f0000, kObjects = 0x3e8000, kCarRecord = 0x3d9000, kQuad = 0x3d9400;
    const uint32_t player = rc::simcomm(0);
    g().poke32(0x18600c, player);
    for (uint32_t i = 0; i < 4; ++i) g().poke32(player + 924 + 4 * i, 0x9240 + i);
    // comm +980 -> car; car +0 -> body; body +508 -> record; record +24
    // -> quad; quad +32.
    const uint32_t car = g().peek32(player + 980), body = kCarRecord + 0x100;
    g().poke32(car, body);
    g().poke32(body + 508, kCarRecord);
    g().poke32(kCarRecord + 24, kQuad);
    g().poke32(kQuad + 32, 0x3232);
    g().poke_f32(0x10f540, 1.25f);
    g().poke_f32(0x10f544, 2.5f);
    g().poke_f32(0x10f53c, 3.75f);
    g().poke32(rc::kTrackData + 44, 0x100);
    bed.fake(kMyAlloc, [](PPCContext* c) { c->r[3] = c->r[3] > 1000 ? kObjects : 0x3e0000; });
    struct Seen {
        uint32_t r[8], stack[5];
        float f[3];
    };
    std::vector<Seen> seen;
    bed.fake(kInitContact, [&](PPCContext* c) {
        Seen s{};
        for (int i = 0; i < 8; ++i) s.r[i] = c->r[3 + i];
        for (uint32_t i = 0; i < 5; ++i) s.stack[i] = g().peek32(c->r[1] + 8 + 4 * i);
        for (int i = 0; i < 3; ++i) s.f[i] = static_cast<float>(c->f[1 + i]);
        seen.push_back(s);
    });
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 128; a < sp; a += 4) g().poke32(a, 0xffffffff);
    bed.ctx()->r[3] = 0x3f8000;
    bed.ctx()->r[4] = kMatrices;
    bed.ctx()->r[5] = 2;
    const RunResult r = bed.run(kMakeCones);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    ASSERT_EQ(seen.size(), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const uint32_t want[8] = {kObjects + 832 * k + 40, 0x9240, 0x9241, 0x9242, 0x9243, 0x3232, 0, 0};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(seen[k].r[i], want[i]) << "r" << 3 + i;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[k].stack[i], 0u) << "stack word " << i;
        EXPECT_EQ(seen[k].f[0], 1.25f);
        EXPECT_EQ(seen[k].f[1], 2.5f);
        EXPECT_EQ(seen[k].f[2], 3.75f);
    }
}

// Tipping applies the twelve-word tip matrix in the cone's frame, the cone's
// matrix both input and result, and writes nothing past those twelve words.
TEST_F(Cones, TipCopiesExactlyTheTipMatrix) {
    constexpr uint32_t kTip = 0x17a650;
    for (uint32_t i = 0; i < 13; ++i) g().poke32(kTip + 4 * i, 0x1000 + i);
    uint32_t seen = 0;
    bed.fake(kProduct, [&](PPCContext* c) {
        seen = c->r[4];
        for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(g().peek32(c->r[4] + 4 * i), 0x1000 + i) << i;
        EXPECT_EQ(c->r[3], kConeMatrix);
        EXPECT_EQ(c->r[5], kConeMatrix);
    });
    bed.call(0x10e9e8, {kConeMatrix});
    ASSERT_NE(seen, 0u);
    g().poke32(seen + 48, 0xdeadbeef);
    bed.call(0x10e9e8, {kConeMatrix});
    EXPECT_EQ(g().peek32(seen + 48), 0xdeadbeefu);
}

// A cone set on the mesh is stood on the normal of the quad its search
// found (the quad's +40); one off the mesh prints the message and keeps its
// matrix.
TEST_F(Cones, MadeConeStandsOnItsQuadsNormal) {
    constexpr uint32_t kMatrices = 0x3f0000, kObjects = 0x3e8000, kCarRecord = 0x3d9000, kQuad = 0x3d9800;
    const uint32_t player = rc::simcomm(0);
    g().poke32(0x18600c, player);
    const uint32_t car = g().peek32(player + 980), body = kCarRecord + 0x100;
    g().poke32(car, body);
    g().poke32(body + 508, kCarRecord);
    g().poke32(rc::kTrackData + 44, 0);
    bed.fake(kMyAlloc, [](PPCContext* c) { c->r[3] = c->r[3] > 1000 ? kObjects : 0x3e0000; });
    // The first cone's search finds the quad, the second's finds none.
    bed.fake(kFindQuad, [this](PPCContext* c) {
        const bool found = c->r[3] == kObjects + 40;
        g().poke32(c->r[3] + 4, found ? kQuad : 0);
        c->r[3] = found ? 1 : 0;
    });
    std::vector<std::pair<uint32_t, uint32_t>> stood;
    bed.fake(kNormalize, [&](PPCContext* c) { stood.emplace_back(c->r[3], c->r[4]); });
    bed.ctx()->r[3] = 0x3f8000;
    bed.ctx()->r[4] = kMatrices;
    bed.ctx()->r[5] = 2;
    bed.run(kMakeCones);
    ASSERT_EQ(stood.size(), 1u);
    EXPECT_EQ(stood[0].first, kMatrices);
    EXPECT_EQ(stood[0].second, kQuad + 40);
    const auto prints = bed.selectors(1, 309);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].r(3), 0x10f560u);
}

// Col_Init empties both lists; an object filed in no area is unlinked
// without touching the words an area at address 0 would have.
TEST_F(Cones, InitEmptiesTheListsAndUnlinkNeedsAnArea) {
    g().poke32(kCars, kCarObj);
    g().poke32(kMoving, kCone);
    bed.run(0x10ee18);
    EXPECT_EQ(g().peek32(kCars), 0u);
    EXPECT_EQ(g().peek32(kMoving), 0u);

    // The cone behind kCone2 in a list of no area: kCone2 ends the list and
    // the cone keeps no links.
    g().poke32(kCone2, kCone);
    g().poke32(kCone + 0, 0);
    g().poke32(kCone + 4, kCone2);
    g().poke32(kCone + 8, 0);
    g().poke32(8, kCone);
    g().poke32(12, kCone);
    bed.ctx()->r[3] = kCone;
    bed.run(0x10e894);
    EXPECT_EQ(g().peek32(8), kCone);
    EXPECT_EQ(g().peek32(12), kCone);
    EXPECT_EQ(g().peek32(kCone2), 0u);
    for (uint32_t k : {0u, 4u, 8u}) EXPECT_EQ(g().peek32(kCone + k), 0u) << k;

    // The head of an area's cone list: the list starts at its next, and the
    // cone names no area any more.
    g().poke32(kAreas + 8, kCone);
    g().poke32(kCone + 0, kCone2);
    g().poke32(kCone + 8, kAreas);
    g().poke32(kCone2 + 4, kCone);
    bed.ctx()->r[3] = kCone;
    bed.run(0x10e894);
    EXPECT_EQ(g().peek32(kAreas + 8), kCone2);
    EXPECT_EQ(g().peek32(kCone2 + 4), 0u);
    for (uint32_t k : {0u, 4u, 8u}) EXPECT_EQ(g().peek32(kCone + k), 0u) << k;
}

// Cars added after Col_Init are listed newest first, each linked to the one
// before, so a collision pass files every one of them.
TEST_F(Cones, AddedCarsAreAllListed) {
    constexpr uint32_t kZone = 0x3e0000, kModel = 0x3d8000, kBodyGroup = 0x3d8100, kPod = 0x3d8200;
    BumpAllocator zone(kZone, 0x10000);
    bed.fake(kMyAlloc, [&zone](PPCContext* p) { p->r[3] = zone.alloc(p->r[3]); });
    g().poke32(kModel + 16, kBodyGroup);
    g().poke32(kBodyGroup + 36, kPod);
    g().poke32(kPod + 20, kCarMatrix);
    place(kCarMatrix, 5, 0, 5);
    bed.run(0x10ee18);
    const uint32_t first = bed.call(0x10ee30, {kModel}), second = bed.call(0x10ee30, {kModel});
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(g().peek32(kCars), second);
    EXPECT_EQ(g().peek32(second + 16), first);
    EXPECT_EQ(g().peek32(first + 16), 0u);
    frame();
    EXPECT_EQ(g().peek32(first + 8), kAreas);
    EXPECT_EQ(g().peek32(second + 8), kAreas);
}

// The ground plane's level is its own word: a cone below it bounces, one
// exactly on it flies on.
TEST_F(Cones, GroundLevelDecidesTheBounce) {
    g().poke_f32(0x10f524, 1.0f);
    const struct {
        float y, vy;  // the cone's height; its vertical speed after the frame
    } cases[] = {{0.5f, 0.25f}, {1.0f, -0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y);
        g().poke32(kMoving, kCone);
        for (uint32_t k = 0; k < 12; k += 4) g().poke32(kCone + k, 0);
        g().poke32(kAreas + 8, 0);
        place(kConeMatrix, 5, c.y, 5);
        for (uint32_t k = 16; k < 28; k += 4) g().poke_f32(kCone + k, 0.0f);
        bed.run(kMoveCones);
        EXPECT_EQ(g().peek_f32(kCone + 20), c.vy);
    }
}

// Made cones rest in the cone list of the area that holds them (never in
// its car list) and are chained into the cone pods newest first.
TEST_F(Cones, MadeConesAreFiledAsRestingCones) {
    constexpr uint32_t kMatrices = 0x3f0000, kCarRecord = 0x3d9000;
    const uint32_t player = rc::simcomm(0);
    g().poke32(0x18600c, player);
    const uint32_t car = g().peek32(player + 980), body = kCarRecord + 0x100;
    g().poke32(car, body);
    g().poke32(body + 508, kCarRecord);
    g().poke32(rc::kTrackData + 44, 0x100);  // no quad search
    BumpAllocator zone(0x3e0000, 0x10000);
    std::vector<uint32_t> blocks;
    bed.fake(kMyAlloc, [&](PPCContext* p) { blocks.push_back(p->r[3] = zone.alloc(p->r[3])); });
    place(kMatrices, 5, 0, 5);
    place(kMatrices + 48, 15, 0, 5);
    bed.ctx()->r[3] = 0x3f8000;
    bed.ctx()->r[4] = kMatrices;
    bed.ctx()->r[5] = 2;
    bed.run(kMakeCones);
    ASSERT_EQ(blocks.size(), 2u);
    const uint32_t pod0 = blocks[0], pod1 = pod0 + 36, cone0 = blocks[1], cone1 = cone0 + 832;
    EXPECT_EQ(g().peek32(kAreas + 8), cone0);
    EXPECT_EQ(g().peek32(kAreas + 32 + 8), cone1);
    EXPECT_EQ(g().peek32(kAreas + 12), 0u);
    EXPECT_EQ(g().peek32(kAreas + 32 + 12), 0u);
    EXPECT_EQ(g().peek32(cone0 + 8), kAreas);
    EXPECT_EQ(g().peek32(0x1876a0), pod1);
    EXPECT_EQ(g().peek32(pod1 + 4), pod0);
    EXPECT_EQ(g().peek32(pod1 + 20), kMatrices + 48);
}

// A cone in flight is moved by its velocity, then spun by its steps: the
// spin rows reach the row product against the cone's own matrix, already
// carrying the new position, once per frame.
TEST_F(Cones, FlyingConeSpinsAfterItMoves) {
    bed.fake(kSin, [](PPCContext* c) { c->f[1] = std::sin(c->f[1]); });
    bed.fake(kCos, [](PPCContext* c) { c->f[1] = std::cos(c->f[1]); });
    std::vector<std::vector<float>> products;
    bed.fake(kRows, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kConeMatrix);
        EXPECT_EQ(c->r[4], kConeMatrix);
        std::vector<float> seen;
        for (uint32_t i = 0; i < 9; ++i) seen.push_back(g().peek_f32(c->r[5] + 4 * i));
        for (uint32_t i = 0; i < 3; ++i) seen.push_back(g().peek_f32(kConeMatrix + 36 + 4 * i));
        products.push_back(seen);
    });
    g().poke32(kMoving, kCone);
    g().poke32(kCone, 0);
    g().poke32(kCone + 4, 0);
    g().poke32(kCone + 8, 0);
    place(kConeMatrix, 5, 20.0f, 5);
    const float v[3] = {1.0f, 2.0f, -3.0f}, a = 0.5f;
    for (uint32_t i = 0; i < 3; ++i) g().poke_f32(kCone + 16 + 4 * i, v[i]);
    for (uint32_t i = 0; i < 3; ++i) g().poke_f32(kCone + 28 + 4 * i, i == 0 ? a : 0.0f);
    bed.run(kMoveCones);
    ASSERT_EQ(products.size(), 1u);
    const float s = std::sin(a), k = std::cos(a);
    const float want[12] = {1, 0, 0, 0, k, s, 0, -s, k, 6.0f, 22.0f, 2.0f};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(products[0][i], want[i]) << i;
    EXPECT_EQ(g().peek32(kMoving), kCone) << "still in flight";
    EXPECT_FLOAT_EQ(g().peek_f32(kCone + 20), 1.5f) << "gravity taken off the climb";
}
