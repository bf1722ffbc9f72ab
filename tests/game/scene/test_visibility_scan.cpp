// The visibility scan: clearing and sorting the kind lists, area
// visibility and reordering, fog distance, car levels of detail, the
// mirror view and billboards.
#include <cmath>

#include "scene_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace scenetest;

using tessel::testbed::FusedSteps;
using tessel::testbed::pick_near;

constexpr uint32_t kScanList = 0x121a68, kBillboardY = 0x1219c0;
constexpr uint32_t kAddCar = 0x123d70, kBoundsTest = 0x152568, kSort = 0x160098, kReplayOn = 0x126ee0;
constexpr uint32_t kCameraWord = 0x1875c8, kPlayerCar = 0x181af0, kCounts = 0x187548;
constexpr uint32_t kTrackList = kMsGlobals + 4, kCarList = kMsGlobals + 32;
constexpr uint32_t kMerc = 0x3e1000;
const auto& kHeads = scene_image::kKindHeads;

class Scan : public SceneTest {
protected:
    Scan() {
        track = use_track({.fog_distance = 0});
        g().poke32(kCameraWord, scene.matrix(0, 0, 0));
        bed.fake(kReplayOn, [this](PPCContext* c) { c->r[3] = replay; });
        bed.fake(kBoundsTest, [this](PPCContext* c) {
            std::vector<uint32_t> chain;
            for (uint32_t o = c->r[3]; o != 0 && chain.size() < 64; o = g().peek32(o + 4)) chain.push_back(o);
            bounds_tested.push_back(chain);
        });
        bed.fake(kAddCar, [this](PPCContext* c) {
            cars.push_back({c->r[3], c->r[4], c->r[5], c->lr});
            c->r[3] = 1;
        });
    }
    // An object of kind (or a car) at (x, z), pushed onto the list at head.
    uint32_t object(uint32_t type, float x, float z, uint32_t head) {
        const uint32_t o = scene.simple_group(type, {2});
        g().poke32(o + 12, scene.matrix(x, 0, z));
        g().poke32(o + 4, g().peek32(head));
        g().poke32(head, o);
        return o;
    }
    // A zeroed visibility table of n rows (8 words each), switched on; the
    // camera in area 21: word 1, mask 2 << 10.
    uint32_t visibility_table(uint32_t n) {
        const uint32_t rows = data_heap.alloc(n * 8 * 4);
        g().poke32(track.data + 116, rows);
        g().poke32(track.data + 120, 1);
        g().poke32(kMsGlobals + 128, 1);
        g().poke32(kMsGlobals + 132, 2u << 10);
        return rows;
    }
    uint32_t scan(uint32_t view, uint32_t list, uint32_t pass) { return call(kScanList, {view, list, kMerc, pass}); }
    std::vector<uint32_t> objects(uint32_t head) {
        std::vector<uint32_t> out;
        for (uint32_t o = g().peek32(head); o != 0 && out.size() < 64; o = g().peek32(o + 4)) out.push_back(o);
        return out;
    }

    Track track;
    uint32_t replay = 0;
    std::vector<std::vector<uint32_t>> bounds_tested;
    struct Car {
        uint32_t car, level, head, lr;
    };
    std::vector<Car> cars;
};

TEST_F(Scan, ClearAndSortPasses) {
    for (uint32_t k = 0; k < 10; ++k) g().poke32(kCounts + 4 * k, k == 0 ? 0 : 10 + k);
    for (uint32_t k = 1; k < 10; ++k) g().poke32(kHeads[k], 0x3f0000 + k);
    // The word after the ten counts is no kind's: never cleared nor counted.
    g().poke32(kCounts + 40, 1000);
    EXPECT_EQ(scan(0, 0, 0), 0u);
    EXPECT_EQ(g().peek32(kCounts + 40), 1000u);
    for (uint32_t k = 1; k < 10; ++k) {
        EXPECT_EQ(g().peek32(kCounts + 4 * k), 0u);
        EXPECT_EQ(g().peek32(kHeads[k]), 0u);
    }

    // Kinds 1 and 5 filled: each sorted with its count; the last pod ends the list.
    const uint32_t a = scene.pods(2), b = scene.pods(3);
    g().poke32(kHeads[1], a);
    g().poke32(kCounts + 4, 2);
    g().poke32(kHeads[5], b);
    g().poke32(kCounts + 20, 3);
    std::vector<std::pair<uint32_t, uint32_t>> sorted;
    bed.fake(kSort, [&](PPCContext* c) {
        sorted.emplace_back(c->r[3], c->r[4]);
        const uint32_t first = c->r[4] + 36;  // the "sorted" list starts at its second pod
        g().poke32(c->r[5], first + 36);
        g().poke32(first + 36 + 4, 0xdead);
        c->r[3] = first;
    });
    EXPECT_EQ(scan(0, 0, 1), 5u);
    EXPECT_EQ(sorted, (std::vector<std::pair<uint32_t, uint32_t>>{{2, a}, {3, b}}));
    EXPECT_EQ(g().peek32(kHeads[1]), a + 36);
    EXPECT_EQ(g().peek32(a + 72 + 4), 0u);
    // Other passes only return the total.
    EXPECT_EQ(scan(0, 0, 7), 5u);
}

TEST_F(Scan, TheSortPassEndsAtTheLastKind) {
    // Kind 9, the last, is sorted; the word after the kind table is not a kind.
    const uint32_t last = scene.pods(2), beyond = scene.pods(2), beyond_head = data_heap.alloc(4);
    g().poke32(kHeads[9], last);
    g().poke32(kCounts + 36, 2);
    g().poke32(beyond_head, beyond);
    g().poke32(0x17ce18 + 40, beyond_head);
    g().poke32(kCounts + 40, 4);
    std::vector<uint32_t> sorted;
    bed.fake(kSort, [&](PPCContext* c) {
        sorted.push_back(c->r[4]);
        g().poke32(c->r[5], c->r[4] + 36);
        c->r[3] = c->r[4];
    });
    EXPECT_EQ(scan(0, 0, 1), 2u);
    EXPECT_EQ(sorted, std::vector<uint32_t>{last});
    EXPECT_EQ(g().peek32(beyond_head), beyond);
}

TEST_F(Scan, FogDistanceIsExclusive) {
    g().poke32(track.data + 112, 50);
    // Kind 1 at its box centre: origin (5, 0, 6) + 0.5 x size (2, 0, 4), placed at (24, 0, 32).
    const uint32_t at = object(1, 24, 32, kTrackList);
    const uint32_t box = g().peek32(at + 8);
    const float bx[6] = {5, 0, 6, 2, 0, 4};
    for (uint32_t k = 0; k < 6; ++k) g().poke_f32(box + 4 * k, bx[k]);
    const uint32_t billboard = object(3, 0, 50, kTrackList);
    const uint32_t car = object(2, 50, 0, kCarList);
    const uint32_t near = object(4, 0, 10, kTrackList);

    scan(0, 0, 0);
    EXPECT_EQ(scan(0, kTrackList, 2), 2u);
    EXPECT_EQ(scan(0, kCarList, 3), 2u);
    EXPECT_EQ(g().peek32(kHeads[1]), 0u);
    EXPECT_EQ(g().peek32(kHeads[3]), 0u);
    EXPECT_EQ(g().peek32(kHeads[4]), scene.pod_of(near, 0, 0));
    EXPECT_TRUE(cars.empty());
    EXPECT_FALSE(bed.selectors(1, 325).empty());  // the distance as the kernel converts it

    g().poke32(track.data + 112, 51);
    scan(0, 0, 0);
    EXPECT_EQ(scan(0, kTrackList, 2), 6u);
    EXPECT_EQ(g().peek32(kHeads[1]), scene.pod_of(at, 0, 0));
    EXPECT_EQ(g().peek32(kHeads[3]), scene.pod_of(billboard, 0, 0));
    scan(0, kCarList, 3);
    ASSERT_EQ(cars.size(), 1u);
    EXPECT_EQ(cars[0].car, car);
    EXPECT_EQ(cars[0].head, kHeads[2]);
}

TEST_F(Scan, CarLevelsOfDetail) {
    struct Case {
        uint32_t view, replay;
        float d;
        uint32_t level;
    } cases[] = {
        {0, 0, 50.0f, 0},  {0, 0, std::nextafter(50.0f, 99.0f), 1}, {0, 0, 100.0f, 1}, {0, 0, 100.5f, 2},
        {2, 0, 10.0f, 0},  {2, 0, 30.0f, 1},                         {2, 0, 60.0f, 2},  {0, 1, 30.0f, 1},
        {2, 1, 45.0f, 2},
    };
    for (const Case& k : cases) {
        g().poke32(kCarList, 0);
        object(6, 0, k.d, kCarList);
        replay = k.replay;
        cars.clear();
        scan(k.view, kCarList, 3);
        ASSERT_EQ(cars.size(), 1u);
        EXPECT_EQ(cars[0].level, k.level) << k.d << " view " << k.view << " replay " << k.replay;
        EXPECT_EQ(cars[0].head, kHeads[6]);
        EXPECT_EQ(cars[0].lr, 0x21e04u);
    }
    // The switch that forces the finest level.
    ScopedHooks hooks;
    hooks.hooks().car_lod_level = [](uint32_t) -> uint32_t { return 0; };
    cars.clear();
    replay = 0;
    scan(0, kCarList, 3);
    EXPECT_EQ(cars[0].level, 0u);
}

// The horizontal distance fuses dx squared onto a rounded dz squared: a car
// whose distance, so rounded, differs from the one rounded apart, with the
// near bound at the lower of the two.
TEST_F(Scan, TheCarDistanceIsFused) {
    constexpr uint32_t kMainNearBound = 0x124e58, kSqrtFn = 0x14aca0;
    auto distance = [&](float x, float z, FusedSteps& fs) {
        call(kSqrtFn, {}, {fs.fma(x, x, z * z)});
        return bed.ctx()->f[1];
    };
    const float z = 40.0f;
    const auto x = pick_near(30.0f, [&](float v) {
        FusedSteps fused, apart(0);
        return distance(v, z, fused) != distance(v, z, apart);
    });
    ASSERT_TRUE(x.has_value());
    FusedSteps fused, apart(0);
    const float d = distance(*x, z, fused), d_apart = distance(*x, z, apart);
    g().poke_f32(kMainNearBound, std::min(d, d_apart));
    g().poke32(kCarList, 0);
    object(6, *x, z, kCarList);
    cars.clear();
    scan(0, kCarList, 3);
    ASSERT_EQ(cars.size(), 1u);
    EXPECT_EQ(cars[0].level, d > d_apart ? 1u : 0u) << "distance " << d << ", rounded apart " << d_apart;
}

TEST_F(Scan, TheMirrorNeverLinksThePlayersCar) {
    const uint32_t other = object(2, 0, 5, kCarList);
    const uint32_t player = object(2, 0, 5, kCarList);
    g().poke32(kPlayerCar, player);
    scan(2, kCarList, 3);
    ASSERT_EQ(cars.size(), 1u);
    EXPECT_EQ(cars[0].car, other);
    cars.clear();
    scan(0, kCarList, 3);
    EXPECT_EQ(cars.size(), 2u);
}

TEST_F(Scan, AreaVisibilityReordersTheTrackList) {
    const uint32_t rows = visibility_table(5);
    uint32_t objs[5];
    for (uint32_t i = 0; i < 5; ++i) {
        objs[i] = object(1, 0, 5, kTrackList);
        g().poke32(objs[i] + 20, i);
        if (i != 1 && i != 3) g().poke32(rows + 4 * (i * 8 + 1), 2u << 10);
    }
    g().poke32(rows + 4 * (3 * 8 + 1), 1u << 10);  // the other mode's bit only
    // The list: 4, 3, 2, 1, 0.
    EXPECT_EQ(scan(0, kTrackList, 2), 6u);
    ASSERT_EQ(bounds_tested.size(), 1u);
    EXPECT_EQ(bounds_tested[0], (std::vector<uint32_t>{objs[0], objs[2], objs[4]}));
    EXPECT_EQ(objects(kTrackList), (std::vector<uint32_t>{objs[0], objs[2], objs[4], objs[1], objs[3]}));
    // A second scan gives the visible ones back in their first order.
    scan(0, kTrackList, 2);
    EXPECT_EQ(objects(kTrackList), (std::vector<uint32_t>{objs[4], objs[2], objs[0], objs[3], objs[1]}));

    // With the table off every object is visible.
    g().poke32(track.data + 120, 0);
    scan(0, 0, 0);
    EXPECT_EQ(scan(0, kTrackList, 2), 10u);
}

TEST_F(Scan, AListWithEveryObjectHiddenBecomesTheHiddenChain) {
    visibility_table(3);
    uint32_t objs[3];
    for (uint32_t i = 0; i < 3; ++i) {
        objs[i] = object(1, 0, 5, kTrackList);
        g().poke32(objs[i] + 20, i);
    }
    // The list: 2, 1, 0, all hidden; nothing reaches the bounds test and
    // the head takes the reversed chain.
    scan(0, kTrackList, 2);
    ASSERT_EQ(bounds_tested.size(), 1u);
    EXPECT_TRUE(bounds_tested[0].empty());
    EXPECT_EQ(objects(kTrackList), (std::vector<uint32_t>{objs[0], objs[1], objs[2]}));

    // An empty list, or none, is not scanned at all.
    bounds_tested.clear();
    g().poke32(kCarList, 0);
    scan(0, kCarList, 3);
    scan(0, 0, 3);
    EXPECT_TRUE(bounds_tested.empty());
}

TEST_F(Scan, OutOfViewHiddenAndUndrawnKindsAreSkipped) {
    const uint32_t outside = object(1, 0, 5, kTrackList);
    const uint32_t hidden_by_flags = object(0x100004, 0, 5, kTrackList);
    const uint32_t kind9 = object(9, 0, 5, kTrackList);
    const uint32_t kind0 = object(0, 0, 5, kTrackList);
    const uint32_t seen = object(7, 0, 5, kTrackList);
    const uint32_t last_kind = object(8, 0, 5, kTrackList);  // the last kind the scan draws
    bed.fake(kBoundsTest, [&](PPCContext*) { g().poke32(outside, 0x04000001); });
    EXPECT_EQ(scan(1, kTrackList, 2), 4u);
    EXPECT_EQ(g().peek32(kHeads[7]), scene.pod_of(seen, 0, 0));
    EXPECT_EQ(g().peek32(kHeads[8]), scene.pod_of(last_kind, 0, 0));
    EXPECT_EQ(g().peek32(kHeads[1]), 0u);
    EXPECT_EQ(g().peek32(kHeads[4]), 0u);
    EXPECT_EQ(g().peek32(kHeads[9]), 0u);
    (void)hidden_by_flags;
    (void)kind9;
    (void)kind0;
    // An empty list or no list: only the total.
    g().poke32(kCarList, 0);
    EXPECT_EQ(scan(0, kCarList, 3), 4u);
    EXPECT_EQ(scan(0, 0, 3), 4u);
}

TEST_F(Scan, BillboardsTurnToTheCamera) {
    const uint32_t m = scene.matrix(3, 7, 4);
    const uint32_t cam = data_heap.alloc(12);
    g().poke_f32(cam, 0);
    g().poke_f32(cam + 8, 0);
    call(kBillboardY, {m, cam});
    const float dx = -3, dz = -4, r = 1.0f / std::sqrt(1.0f + 25.0f);
    const float want[12] = {-(dz * r), 0, dx * r, 0, 1, 0, dx * r, 0, dz * r, 3, 7, 4};
    for (uint32_t k = 0; k < 12; ++k) EXPECT_NEAR(g().peek_f32(m + 4 * k), want[k], 1e-6f) << k;
}

// The squared distance fuses dx squared onto a rounded dz squared: a camera
// for which, rounded apart, the turned rows come out different.
TEST_F(Scan, TheBillboardDistanceIsFused) {
    constexpr uint32_t kRecipSqrtFn = 0x14abe8;
    auto rows = [&](float cx) -> tessel::testbed::FusedModel {
        return [=, this](FusedSteps& fs) {
            const float dx = cx - 3.0f, dz = 0.0f - 4.0f;
            call(kRecipSqrtFn, {}, {1.0f + fs.fma(dx, dx, dz * dz)});
            const float r = bed.ctx()->f[1];
            return std::vector<float>{-(dz * r), dx * r, dz * r};
        };
    };
    const auto cx = pick_near(0.1f, [&](float v) { return tessel::testbed::each_step_shows(rows(v)); });
    ASSERT_TRUE(cx.has_value());
    FusedSteps fs;
    const std::vector<float> want = rows(*cx)(fs);
    const uint32_t m = scene.matrix(3, 7, 4);
    const uint32_t cam = data_heap.alloc(12);
    g().poke_f32(cam, *cx);
    g().poke_f32(cam + 8, 0);
    call(kBillboardY, {m, cam});
    EXPECT_EQ(g().peek_f32(m + 0), want[0]);
    EXPECT_EQ(g().peek_f32(m + 8), want[1]);
    EXPECT_EQ(g().peek_f32(m + 24), want[1]);
    EXPECT_EQ(g().peek_f32(m + 32), want[2]);
}

}  // namespace
