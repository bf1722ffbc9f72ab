// Car drawing: sparks, body pods with masks and swaps, wheel placement,
// tire planes, the cross product and the showroom's side rule.
#include <cmath>

#include "scene_fixture.h"

namespace {
using namespace scenetest;

constexpr uint32_t kAddCar = 0x123d70, kAddBody = 0x123918, kAddCarShowroom = 0x123f80, kAddGroup = 0x123888;
constexpr uint32_t kRotateTirePlane = 0x123c44, kCross = 0x123be4, kBuildCar = 0x125508;
constexpr uint32_t kEfRandf = 0x112a30, kEfMakeSpark = 0x11323c;
constexpr uint32_t kCameraWord = 0x1875c8, kShowroomGroupC = 0x187628;
constexpr uint32_t kHead = 0x3f0000;

class CarDrawing : public SceneTest {
protected:
    CarDrawing() {
        data = scene.car_data(2);
        car = call(kBuildCar, {0, 0, 0, 1});
        visual = data_heap.alloc(48);
        g().poke32(car + 112, visual);
        g().poke_f32(car + 88, 1.0f);  // body switch level above its threshold
        camera = scene.matrix(0, 0, -10);
        g().poke32(kCameraWord, camera);
        bed.fake(kEfRandf, [](PPCContext* c) { c->f[1] = 0.7f; });
        bed.fake(kEfMakeSpark);
        // Wheel placements: wheel w one unit along x times (w + 1); the body at z = 5.
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t e = g().peek32(car + 48 + 4 * w);
            g().poke_f32(e + 36, static_cast<float>(w + 1));
        }
        g().poke_f32(g().peek32(g().peek32(car + 16) + 16) + 44, 5.0f);
    }
    uint32_t body() { return g().peek32(car + 16); }
    uint32_t alt() { return g().peek32(car + 20); }
    uint32_t wheel(uint32_t w) { return g().peek32(car + 32 + 4 * w); }
    uint32_t wheel_matrix(uint32_t w) { return g().peek32(wheel(w) + 16); }
    std::vector<uint32_t> list() {
        std::vector<uint32_t> out;
        for (uint32_t p = g().peek32(kHead); p != 0 && out.size() < 64; p = g().peek32(p + 4)) out.push_back(p);
        return out;
    }

    CarModelData data;
    uint32_t car = 0, visual = 0, camera = 0;
};

TEST_F(CarDrawing, SparksFireAboveTheThresholdAndAlwaysReset) {
    const float levels[4] = {0.9f, 0.3f, 0.75f, 0.6f};  // threshold 0.5, draw 0.7
    for (uint32_t w = 0; w < 4; ++w) g().poke_f32(visual + 32 + 4 * w, levels[w]);
    g().poke32(car + 116, 4);  // not drawn
    EXPECT_EQ(call(kAddCar, {car, 0, kHead}), 0u);
    EXPECT_EQ(g().peek32(kHead), 0u);
    EXPECT_EQ(bed.calls_to(kEfRandf).size(), 3u);
    const auto sparks = bed.calls_to(kEfMakeSpark);
    ASSERT_EQ(sparks.size(), 2u);
    EXPECT_EQ(sparks[0].r(3), wheel_matrix(0));
    EXPECT_EQ(sparks[1].r(3), wheel_matrix(2));
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(g().peek_f32(visual + 32 + 4 * w), 0.0f);
    // A level at the threshold itself does not try for a spark.
    bed.clear_log();
    g().poke_f32(visual + 32 + 4, 0.5f);
    call(kAddCar, {car, 0, kHead});
    EXPECT_TRUE(bed.calls_to(kEfRandf).empty());
}

TEST_F(CarDrawing, BodyPodsAreMaskedAndSwapped) {
    g().poke_f32(visual + 4, 0.5f);    // exactly the threshold: the body's own pod
    g().poke_f32(visual + 12, 0.75f);  // above: the alternate's pod
    g().poke_f32(car + 88, 0.1f);      // below the switch threshold: bit 3 set, pod 2 masked
    EXPECT_EQ(call(kAddBody, {car, 0, kHead}), kBodyPods - 1);
    EXPECT_EQ(g().peek32(car + 116), 8u);
    std::vector<uint32_t> want;
    for (uint32_t i = kBodyPods; i-- > 0;) {
        if (i == 2) continue;
        want.push_back(scene.pod_of(i == 3 ? alt() : body(), 0, i));
    }
    EXPECT_EQ(list(), want);

    // Above the switch threshold the bit is cleared and every pod links.
    g().poke32(kHead, 0);
    g().poke_f32(car + 88, 0.25f);
    EXPECT_EQ(call(kAddBody, {car, 0, kHead}), kBodyPods);
    EXPECT_EQ(g().peek32(car + 116), 0u);

    // Other levels link the level as a block, unmasked and unswapped.
    g().poke32(kHead, 0);
    g().poke32(car + 116, 0xffff00);
    EXPECT_EQ(call(kAddBody, {car, 1, kHead}), 2u);
    EXPECT_EQ(list(), (std::vector<uint32_t>{scene.pod_of(body(), 1, 0), scene.pod_of(body(), 1, 1)}));

    // No visual block: no swaps.
    g().poke32(kHead, 0);
    g().poke32(car + 116, 0);
    g().poke32(car + 112, 0);
    call(kAddBody, {car, 0, kHead});
    EXPECT_EQ(list()[kBodyPods - 1 - 3], scene.pod_of(body(), 0, 3));
}

TEST_F(CarDrawing, WheelsArePlacedOnTheBodyAndLinkedAfterIt) {
    const uint32_t n = call(kAddCar, {car, 0, kHead});
    EXPECT_EQ(n, kBodyPods + 4 * 2);
    const auto l = list();
    ASSERT_EQ(l.size(), n);
    EXPECT_EQ(l[0], scene.pod_of(wheel(3), 0, 0));  // wheel 3 first, the body last
    EXPECT_EQ(l.back(), scene.pod_of(body(), 0, 0));
    for (uint32_t w = 0; w < 4; ++w) {
        const uint32_t m = wheel_matrix(w);
        const float turn = (w == 0 || w == 3) ? -1.0f : 1.0f;
        EXPECT_EQ(g().peek_f32(m + 0), turn) << w;
        EXPECT_EQ(g().peek_f32(m + 16), turn) << w;
        EXPECT_EQ(g().peek_f32(m + 32), 1.0f) << w;
        EXPECT_EQ(g().peek_f32(m + 36), static_cast<float>(w + 1)) << w;
        EXPECT_EQ(g().peek_f32(m + 44), 5.0f) << w;
        // The tire plane faces the eye: its up row across the line of sight.
        const uint32_t p = g().peek32(scene.pod_of(wheel(w), 0, 1) + 20);
        EXPECT_EQ(g().peek_f32(p + 36), static_cast<float>(w + 1)) << w;
        EXPECT_EQ(g().peek32(p + 0), g().peek32(m + 0)) << w;
    }

    // Wheels off: the body count only, the wheels where they were.
    g().poke32(kHead, 0);
    g().poke32(car + 116, 1);
    g().poke_f32(g().peek32(car + 48) + 36, 9.0f);
    EXPECT_EQ(call(kAddCar, {car, 0, kHead}), kBodyPods);
    EXPECT_EQ(g().peek_f32(wheel_matrix(0) + 36), 1.0f);

    // No camera: wheels placed, tire planes as they were.
    g().poke32(kHead, 0);
    g().poke32(car + 116, 0);
    g().poke32(kCameraWord, 0);
    const uint32_t p = g().peek32(scene.pod_of(wheel(1), 0, 1) + 20);
    g().poke_f32(p + 36, 77.0f);
    call(kAddCar, {car, 0, kHead});
    EXPECT_EQ(g().peek_f32(wheel_matrix(0) + 36), 9.0f);
    EXPECT_EQ(g().peek_f32(p + 36), 77.0f);
}

// With a camera, the tire planes of the four wheels turn, and nothing else;
// after the body only the four wheel groups are linked (the word after
// them is the first wheel's placement, no group).
TEST_F(CarDrawing, OnlyTheFourWheelsTurnTheirTirePlanes) {
    bed.fake(kRotateTirePlane);
    bed.log_rows();
    call(kAddCar, {car, 0, kHead});
    std::vector<uint32_t> turned, linked;
    for (const auto& r : bed.calls_to(kRotateTirePlane)) turned.push_back(r.r(3));
    EXPECT_EQ(turned, (std::vector<uint32_t>{wheel(0), wheel(1), wheel(2), wheel(3)}));
    for (const auto& r : bed.calls_to(kAddGroup))
        if (r.lr >= 0x23ef8u && r.lr < 0x23f78u) linked.push_back(r.r(3));
    EXPECT_EQ(linked, (std::vector<uint32_t>{wheel(0), wheel(1), wheel(2), wheel(3)}));
}

TEST_F(CarDrawing, TirePlaneTurnsAboutTheAxleTowardsTheEye) {
    const uint32_t w = wheel(1);
    const uint32_t m = g().peek32(scene.pod_of(w, 0, 0) + 20), p = g().peek32(scene.pod_of(w, 0, 1) + 20);
    for (uint32_t k = 0; k < 12; ++k) g().poke_f32(m + 4 * k, 0.0f);
    g().poke_f32(m + 0, 1.0f);  // axle along x at (0, 0, 0); the eye at (0, 0, -10)
    g().poke_f32(m + 16, 1.0f);
    // The line of sight takes three words of the 64-byte frame from +8;
    // the word after it stays as it was.
    const uint32_t after = bed.ctx()->r[1] - 64 + 20;
    g().poke32(after, 0x5a5a5a5au);
    call(kRotateTirePlane, {w});
    const float want[12] = {1, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0};
    for (uint32_t k = 0; k < 12; ++k) EXPECT_NEAR(g().peek_f32(p + 4 * k), want[k], 1e-6f) << k;
    EXPECT_EQ(g().peek32(after), 0x5a5a5a5au);

    // A wheel away from the origin with a turned axle: the plane keeps the
    // wheel's axle and position; its second row is the line of sight
    // crossed with the axle, made unit, and its third that row crossed with
    // the axle.
    const double axle[3] = {0.6, 0, 0.8}, pos[3] = {3, 1, 2};
    for (uint32_t k = 0; k < 3; ++k) {
        g().poke_f32(m + 4 * k, static_cast<float>(axle[k]));
        g().poke_f32(m + 36 + 4 * k, static_cast<float>(pos[k]));
    }
    auto cross = [](const double a[3], const double b[3], double out[3]) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    const double sight[3] = {3, 1, 12};  // from the eye at (0, 0, -10)
    double up[3], side[3];
    cross(sight, axle, up);
    const double n = std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    for (double& v : up) v /= n;
    cross(up, axle, side);
    call(kRotateTirePlane, {w});
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(g().peek_f32(p + 4 * k), axle[k], 1e-6);
        EXPECT_NEAR(g().peek_f32(p + 12 + 4 * k), up[k], 1e-4);
        EXPECT_NEAR(g().peek_f32(p + 24 + 4 * k), side[k], 1e-4);
        EXPECT_EQ(g().peek_f32(p + 36 + 4 * k), static_cast<float>(pos[k]));
    }

    // A one-pod wheel is left alone.
    const uint32_t single = scene.simple_group(1, {1});
    bed.clear_log();
    call(kRotateTirePlane, {single});
    EXPECT_TRUE(bed.log().empty());

    // So is a three-pod wheel: its second pod keeps its own matrix.
    const uint32_t triple = scene.simple_group(1, {3});
    for (uint32_t k = 0; k < 3; ++k)
        g().poke32(scene.pod_of(triple, 0, k) + 20, scene.matrix(7.0f * k, 1, 2));
    const uint32_t second = g().peek32(scene.pod_of(triple, 0, 1) + 20);
    std::vector<uint32_t> kept;
    for (uint32_t k = 0; k < 12; ++k) kept.push_back(g().peek32(second + 4 * k));
    call(kRotateTirePlane, {triple});
    for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(g().peek32(second + 4 * k), kept[k]) << k;
}

TEST_F(CarDrawing, CrossProductIsFused) {
    const uint32_t a = data_heap.alloc(12), b = data_heap.alloc(12), out = data_heap.alloc(12);
    auto set = [&](uint32_t v, float x, float y, float z) {
        g().poke_f32(v, x);
        g().poke_f32(v + 4, y);
        g().poke_f32(v + 8, z);
    };
    set(a, 1, 0, 0);
    set(b, 0, 1, 0);
    call(kCross, {out, a, b});
    EXPECT_EQ(g().peek_f32(out), 0.0f);
    EXPECT_EQ(g().peek_f32(out + 4), 0.0f);
    EXPECT_EQ(g().peek_f32(out + 8), 1.0f);
    // Component k = a[k+1] b[k+2] - a[k+2] b[k+1] with a[k+1] = b[k+2] =
    // 1 + 2^-12 and the other product 1: the unrounded product keeps its
    // 2^-24 term; the other components are 0.
    const float e = 1.0f + 0x1p-12f;
    for (uint32_t k = 0; k < 3; ++k) {
        float va[3] = {0, 0, 0}, vb[3] = {0, 0, 0};
        va[(k + 1) % 3] = e, va[(k + 2) % 3] = 1;
        vb[(k + 1) % 3] = 1, vb[(k + 2) % 3] = e;
        set(a, va[0], va[1], va[2]);
        set(b, vb[0], vb[1], vb[2]);
        call(kCross, {out, a, b});
        for (uint32_t j = 0; j < 3; ++j)
            EXPECT_EQ(g().peek_f32(out + 4 * j), j == k ? 0x1p-11f + 0x1p-24f : 0.0f) << k << " " << j;
    }
}

TEST_F(CarDrawing, ShowroomDrawsTheSideInView) {
    const uint32_t extra = scene.simple_group(1, {3});
    g().poke32(kShowroomGroupC, extra);
    struct Case {
        float side;
        uint32_t first, second, hold;
    } cases[] = {{10.0f, 0, 3, 1}, {180.0f, 1, 2, 0}, {300.0f, 1, 2, 0}};
    bed.log_rows();
    for (const Case& k : cases) {
        g().poke32(kHead, 0);
        bed.clear_log();
        EXPECT_EQ(call(kAddCarShowroom, {car, 0, kHead}, {k.side}), kBodyPods + 2 * 2 + 3) << k.side;
        const auto l = list();
        EXPECT_EQ(l[0], scene.pod_of(extra, 0, 0));
        EXPECT_EQ(l[3], scene.pod_of(wheel(k.second), 0, 0));
        EXPECT_EQ(l[5], scene.pod_of(wheel(k.first), 0, 0));
        EXPECT_EQ(g().peek32(extra + 16), wheel_matrix(k.hold));
        EXPECT_EQ(g().peek32(scene.pod_of(extra, 0, 2) + 20), wheel_matrix(k.hold));
        // The side's two wheels, then the extra group: each from its own call site.
        std::vector<uint32_t> sites;
        for (const CallRecord& c : bed.calls_to(kAddGroup)) sites.push_back(c.lr);
        const bool near_side = k.first == 0;
        EXPECT_EQ(sites, (std::vector<uint32_t>{near_side ? 0x24064u : 0x24098u, near_side ? 0x24074u : 0x240a8u,
                                                0x240d8}))
            << k.side;
    }
    EXPECT_TRUE(bed.calls_to(kEfRandf).empty());
}

TEST_F(CarDrawing, ACarWithoutABodyDrawsNothing) {
    g().poke32(car + 16, 0);
    g().poke_f32(visual + 32, 0.9f);
    EXPECT_EQ(call(kAddCar, {car, 0, kHead}), 0u);
    EXPECT_EQ(call(kAddCarShowroom, {car, 0, kHead}, {0.0f}), 0u);
    EXPECT_EQ(call(kAddBody, {car, 0, kHead}), 0u);
    EXPECT_EQ(g().peek32(kHead), 0u);
    EXPECT_EQ(g().peek_f32(visual + 32), 0.0f);
}

}  // namespace
