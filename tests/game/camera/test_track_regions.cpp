// Track regions: the inside test and the list search with its hint.
#include "camera_fixture.h"

namespace {
using namespace cameratest;

constexpr uint32_t kTestRegion = 0x1082b0, kFindRegion = 0x108368;

using TrackRegions = CameraTest;

TEST_F(TrackRegions, InsideTestByEdges) {
    const uint32_t sq = floats(square(0, 0, 10, 10));
    struct Case {
        float x, z;
        uint32_t inside;
    } cases[] = {{5, 5, 1}, {5, 0, 1}, {10, 10, 1}, {0, 7, 1}, {5, -0.001f, 0}, {10.001f, 5, 0}, {5, 10.01f, 0}, {-1, 5, 0}};
    for (const Case& k : cases) EXPECT_EQ(call(kTestRegion, {point(k.x, 0, k.z), sq}), k.inside) << k.x << "," << k.z;
    // An outline count of 0 or below holds every point.
    for (float w0 : {1.0f, 0.5f, -3.0f}) {
        std::vector<float> r = square(0, 0, 1, 1);
        r[0] = w0;
        EXPECT_EQ(call(kTestRegion, {point(50, 0, 50), floats(r)}), 1u) << w0;
    }
    // 9.9 counts as 9: the four corners and no more.
    std::vector<float> r = square(0, 0, 10, 10);
    r[0] = 9.9f;
    r[9] = -100;  // the payload word after the corners
    EXPECT_EQ(call(kTestRegion, {point(5, 0, 5), floats(r)}), 1u);
}

TEST_F(TrackRegions, ListSearchPrefersTheRegionThatHeldTheObject) {
    // Two overlapping regions (the first with a fractional outline length
    // and a payload of two words, the second of one) and a third apart.
    std::vector<float> first = square(0, 0, 10, 10, {7, 8});
    first[0] = 9.9f;
    const uint32_t l = list({first, square(5, 0, 15, 10, {1}), square(100, 100, 110, 110)});
    const uint32_t a = l, b = l + 4 * 12, c = b + 4 * 11;
    const uint32_t overlap = object(7, 0, 5), only_b = object(12, 0, 5), far = object(105, 0, 105);
    EXPECT_EQ(call(kFindRegion, {l, 0, overlap}), a);  // no hint: the earlier
    EXPECT_EQ(call(kFindRegion, {l, a, overlap}), a);  // came from a: keeps a
    EXPECT_EQ(call(kFindRegion, {l, b, overlap}), b);  // came from b: keeps b
    EXPECT_EQ(call(kFindRegion, {l, a, only_b}), b);
    EXPECT_EQ(call(kFindRegion, {l, b, far}), c);
    EXPECT_EQ(call(kFindRegion, {l, 0, object(50, 0, 50)}), 0u);

    // An empty list: the hint while it holds the object, else 0.
    const uint32_t empty = list({});
    EXPECT_EQ(call(kFindRegion, {empty, a, overlap}), a);
    EXPECT_EQ(call(kFindRegion, {empty, a, far}), 0u);
    EXPECT_EQ(call(kFindRegion, {empty, 0, overlap}), 0u);

    // A record whose lengths do not move the walk forward ends the search.
    for (float d : {-9.0f, -20.0f}) {
        std::vector<float> stuck = square(0, 0, 1, 1);
        stuck[9] = d;
        EXPECT_EQ(call(kFindRegion, {list({stuck}), 0, far}), 0u) << d;
    }
}

}  // namespace
