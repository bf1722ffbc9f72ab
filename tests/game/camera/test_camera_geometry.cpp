// The camera's track geometry on a synthetic oval track and small quads.
#include <array>

#include "camera_fixture.h"
#include "game/libs/libs.h"
#include "runtime/guest_dispatch.h"

namespace {
using namespace cameratest;

constexpr uint32_t kTriHeight = 0x10798c, kGetHeight = 0x1079f0, kFindTrackPoint = 0x107b78,
                   kIntersection = 0x107c50, kPtInside = 0x107f50, kCameraIntersect = 0x108168, kRandf = 0x108124;
constexpr uint32_t kN = 16;

class CameraGeometry : public CameraTest {
protected:
    CameraGeometry() {
        track = heap.alloc(160);
        g().poke32(kTrackDataWord, track);
        centre = ring(100, kN);
        g().poke32(track + 4, centre);
        g().poke32(track + 20, kN);
    }
    // Track points given as (x, y, z), 32 bytes apart.
    uint32_t points(const std::vector<std::array<float, 3>>& p) {
        const uint32_t a = heap.alloc(32 * static_cast<uint32_t>(p.size()));
        for (uint32_t i = 0; i < p.size(); ++i)
            for (uint32_t k = 0; k < 3; ++k) g().poke_f32(a + 32 * i + 4 * k, p[i][k]);
        return a;
    }
    uint32_t near_point(uint32_t i, float by = 1.0f) {
        return point(g().peek_f32(centre + 32 * i) + by, 0, g().peek_f32(centre + 32 * i + 8));
    }
    uint32_t find(int32_t hint, uint32_t pos) { return call(kFindTrackPoint, {static_cast<uint32_t>(hint), pos, centre}); }
    uint32_t track = 0, centre = 0;
};

TEST_F(CameraGeometry, NearestTrackPoint) {
    // A hint whose window holds a close point never looks further: the exact
    // copy of the position at point 12 is not found.
    const uint32_t pos = near_point(5);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(centre + 32 * 12 + 4 * k, g().peek32(pos + 4 * k));
    EXPECT_EQ(find(5, pos), 5u);
    EXPECT_EQ(find(-1, pos), 12u);  // a full scan finds it
    // A window without a close point: the best of the window and a full scan.
    EXPECT_EQ(find(5, near_point(10)), 10u);
    // No hint and nothing close: the nearest all the same.
    EXPECT_EQ(find(-1, point(1000, 0, 10)), 0u);
    // Windows that wrap at both ends.
    EXPECT_EQ(find(1, near_point(14)), 14u);
    EXPECT_EQ(find(14, near_point(0)), 0u);
    // Hint 0 is a hint: its window (points 12 to 2) keeps the close point 0
    // and never meets the exact copy at point 8.
    const uint32_t pos0 = near_point(0);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(centre + 32 * 8 + 4 * k, g().peek32(pos0 + 4 * k));
    EXPECT_EQ(find(0, pos0), 0u);
    EXPECT_EQ(find(-1, pos0), 8u);
    // Of two equally near points the first one met is kept, by a window
    // or by a full scan.
    const uint32_t pos2 = near_point(2);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(centre + 32 * 3 + 4 * k, g().peek32(centre + 32 * 2 + 4 * k));
    EXPECT_EQ(find(2, pos2), 2u);
    EXPECT_EQ(find(-1, pos2), 2u);
    // A window without a close point is followed by a full scan from point
    // 0: of points 0 and 15 equally near (and neither close), point 0 is
    // kept, whether the window lay elsewhere or there was none.
    std::array<uint32_t, 3> saved15{};
    for (uint32_t k = 0; k < 3; ++k) {
        saved15[k] = g().peek32(centre + 32 * 15 + 4 * k);
        g().poke32(centre + 32 * 15 + 4 * k, g().peek32(centre + 4 * k));
    }
    const uint32_t far0 = point(g().peek_f32(centre), 500, g().peek_f32(centre + 8));  // above point 0
    EXPECT_EQ(find(8, far0), 0u);
    EXPECT_EQ(find(-1, far0), 0u);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(centre + 32 * 15 + 4 * k, saved15[k]);
    // Fewer points than the window reaches back: the window starts at point
    // 0, and of two points equally near the first found is kept.
    for (uint32_t k = 0; k < 3; ++k) g().poke32(centre + 32 + 4 * k, g().peek32(centre + 4 * k));
    g().poke32(track + 20, 2);
    EXPECT_EQ(find(0, near_point(0)), 0u);
    // No points: the hint, or 0 without one.
    g().poke32(track + 20, 0);
    EXPECT_EQ(find(3, pos), 3u);
    EXPECT_EQ(find(-1, pos), 0u);
}

TEST_F(CameraGeometry, PlaneAndSurfaceHeights) {
    EXPECT_EQ(fcall(kTriHeight, {point(1, 0, 0), point(3, 9, 5), point(2, 0, 0)}), 0.0f);  // n.y = z
    EXPECT_EQ(fcall(kTriHeight, {point(1, 1, 0), point(3, 9, 5), point(0, 0, 1)}), 3.0f);  // the plane y = x

    // A quad whose triangle L0, R1, R0 is flat (R0 on the diagonal): a point
    // on the diagonal takes the triangle with L1 and so the slope.
    const uint32_t l = points({{0, 0, 0}, {0, 0, 10}});
    const uint32_t r = points({{5, 5, 5}, {10, 10, 10}});
    const uint32_t p = point(5, -99, 5);
    call(kGetHeight, {p, l, r});
    EXPECT_EQ(g().peek_f32(p + 4), 5.0f);
    const uint32_t below = point(8, -99, 2);  // in the triangle with R0
    call(kGetHeight, {below, l, r});
    EXPECT_EQ(g().peek_f32(below + 4), 0.0f);

    // Track 0 takes its heights from the array at +0, and never below z.
    const uint32_t dip_r = points({{10, -8, 0}, {10, -8, 10}});
    const uint32_t heights = points({{10, -8, 0}, {10, -8, 10}});
    const uint32_t flat_r = points({{10, 3, 0}, {10, 3, 10}});
    g().poke32(track + 12, flat_r);
    g().poke32(track + 0, heights);
    const uint32_t q = point(8, 0, 5);
    track_number = 0;
    call(kGetHeight, {q, l, flat_r});
    EXPECT_EQ(g().peek_f32(q + 4), 0.0f);
    track_number = 1;
    call(kGetHeight, {q, l, dip_r});
    EXPECT_LT(g().peek_f32(q + 4), -5.0f);
}

TEST_F(CameraGeometry, CircleAgainstSegment) {
    const uint32_t out = heap.alloc(12), c = point(0, 0, 0);
    struct Case {
        std::array<float, 2> a, b, ref;
        float r, result, x, z;
    } cases[] = {
        {{-10, 3}, {10, 3}, {10, 3}, 5, 5, 4, 3},     // two crossings: the one nearer the reference
        {{-10, 3}, {10, 3}, {-10, 3}, 5, 5, -4, 3},
        {{-10, 5}, {10, 5}, {10, 5}, 5, 5, 0, 5},     // tangent: the single crossing
        {{3, -10}, {3, 10}, {3, 10}, 5, 5, 3, 4},     // parallel to z: the z extent decides
        {{3, -1}, {3, 1}, {3, 10}, 5, 0, 3, 4},       // ... and rejects a crossing beyond it
        {{-10, 3}, {10, 3}, {0, 0}, 2, 3, 0, 3},      // no crossing: the nearest point and its distance
        {{-8, 3}, {8, 3}, {0, 3}, 5, 5, 4, 3},        // both crossings equally near: the first is kept
    };
    for (const Case& k : cases) {
        const float got = fcall(kIntersection, {out, point(k.ref[0], 0, k.ref[1]), c, point(k.a[0], 0, k.a[1]),
                                                point(k.b[0], 0, k.b[1])},
                                {k.r});
        EXPECT_NEAR(got, k.result, 1e-4f) << k.a[0] << "," << k.a[1];
        EXPECT_NEAR(g().peek_f32(out), k.x, 1e-4f);
        EXPECT_NEAR(g().peek_f32(out + 8), k.z, 1e-4f);
    }
}

TEST_F(CameraGeometry, KeepingAPointOnTheTrack) {
    const uint32_t l = points({{0, 0, 0}, {0, 0, 10}});
    const uint32_t r = points({{10, 2, 0}, {10, 2, 10}});
    const uint32_t out = heap.alloc(12);
    // On the boundary (edge L): inside, with the surface height.
    EXPECT_EQ(fcall(kPtInside, {out, point(0, 7, 5), l, r, point(0, 0, 5)}, {3}), 3.0f);
    EXPECT_EQ(g().peek_f32(out), 0.0f);
    EXPECT_EQ(g().peek_f32(out + 4), 0.0f);
    EXPECT_EQ(g().peek_f32(out + 8), 5.0f);
    // On edge R likewise (its cross product exactly z).
    EXPECT_EQ(fcall(kPtInside, {out, point(10, 7, 5), l, r, point(10, 0, 5)}, {3}), 3.0f);
    EXPECT_EQ(g().peek_f32(out), 10.0f);
    EXPECT_EQ(g().peek_f32(out + 4), 2.0f);
    EXPECT_EQ(g().peek_f32(out + 8), 5.0f);
    // On the start line and on the far line: inside too.
    for (const float z : {0.0f, 10.0f}) {
        SCOPED_TRACE(z);
        EXPECT_EQ(fcall(kPtInside, {out, point(5, 7, z), l, r, point(5, 0, z)}, {3}), 3.0f);
        EXPECT_EQ(g().peek_f32(out), 5.0f);
        EXPECT_EQ(g().peek_f32(out + 4), 1.0f);
        EXPECT_EQ(g().peek_f32(out + 8), z);
    }
    // Beyond edge L: where the circle round (2, 5) meets it.
    EXPECT_NEAR(fcall(kPtInside, {out, point(-3, 0, 4), l, r, point(2, 0, 5)}, {2.5f}), 2.5f, 1e-4f);
    EXPECT_NEAR(g().peek_f32(out + 8), 3.5f, 1e-3f);
    // Only behind the start line: z, the out point left alone.
    g().poke_f32(out, 77);
    EXPECT_EQ(fcall(kPtInside, {out, point(5, 0, -1), l, r, point(5, 0, 0)}, {3}), 0.0f);
    EXPECT_EQ(g().peek_f32(out), 77.0f);
}

TEST_F(CameraGeometry, NearestPointOfASegmentAndRandomFloats) {
    const uint32_t a = point(0, 0, 0), b = point(10, 0, 0), out = heap.alloc(12);
    struct Case {
        float px, py, x;
    } cases[] = {{-5, 1, 0}, {15, 0, 10}, {4, 5, 4}, {10, 3, 10}};
    for (const Case& k : cases) {
        for (uint32_t w = 0; w < 12; w += 4) g().poke_f32(out + w, 77.0f);
        call(kCameraIntersect, {b, a, point(k.px, k.py, 0), out});
        EXPECT_NEAR(g().peek_f32(out), k.x, 1e-4f) << k.px;
        EXPECT_EQ(g().peek_f32(out + 4), 0.0f);
        EXPECT_EQ(g().peek_f32(out + 8), 0.0f);
    }
    // Abreast of A (t exactly z) the point is A computed along the segment,
    // so A's -0.0 comes back as +0.0.
    call(kCameraIntersect, {b, point(-0.0f, 0, 0), point(0, 5, 0), out});
    EXPECT_EQ(g().peek32(out), 0u);
    EXPECT_EQ(fcall(kRandf, {}, {0.0f}), 0.0f);
    // The range times rand()'s low 16 bits times the image's scale.
    bed.fake(tessel::game::libs::kRand, [](PPCContext* c) { c->r[3] = 0x12345; });
    EXPECT_EQ(fcall(kRandf, {}, {2.0f}), 2.0f * 9029.0f * g().peek_f32(0x10955c));
}

// Called through the indirect path every routine hands its caller 0.
TEST_F(CameraGeometry, RoutinesReturnZeroThroughTheIndirectPath) {
    bed.fake(tessel::game::libs::kRand, [](PPCContext* c) { c->r[3] = 7; });
    const uint32_t l = points({{0, 0, 0}, {0, 0, 10}}), r = points({{10, 2, 0}, {10, 2, 10}}), out = heap.alloc(12);
    struct Case {
        uint32_t fn;
        std::vector<uint32_t> args;
        float f1;
    } cases[] = {
        {kTriHeight, {point(1, 1, 0), point(3, 9, 5), point(0, 0, 1)}, 0},
        {kGetHeight, {point(5, 0, 5), l, r}, 0},
        {kFindTrackPoint, {5, near_point(5), centre}, 0},
        {kIntersection, {out, point(10, 0, 3), point(0, 0, 0), point(-10, 0, 3), point(10, 0, 3)}, 5},
        {kPtInside, {out, point(0, 7, 5), l, r, point(0, 0, 5)}, 3},
        {kCameraIntersect, {point(10, 0, 0), point(0, 0, 0), point(4, 5, 0), out}, 0},
        {kRandf, {}, 2},
    };
    for (const Case& k : cases) {
        const float direct = fcall(k.fn, k.args, {k.f1});  // also brings the bed's table up to date
        for (size_t i = 0; i < k.args.size(); ++i) bed.ctx()->r[3 + i] = k.args[i];
        bed.ctx()->f[1] = k.f1;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), k.fn), 0u) << std::hex << k.fn;
        EXPECT_EQ(bed.ctx()->f[1], direct) << std::hex << k.fn;
    }
}

}  // namespace
