// Echo zones: the amount along a zone's axis, the ceiling, the ends of the
// axis, no zones, and the zone kept inside an overlap.
#include <algorithm>

#include "camera_fixture.h"

namespace {
using namespace cameratest;

constexpr uint32_t kEchoInit = 0x1126e8, kEchoTest = 0x112700;
constexpr uint32_t kCurrentZone = 0x17a878;
constexpr uint32_t kKindWord = 0x3f0000;

class EchoZones : public CameraTest {
protected:
    // Zones along z: the axis from (0, z0) to (0, z1), 10 wide in x.
    static std::vector<float> zone(float z0, float z1, float ramp, float ceiling, float kind) {
        return region({{0, z0}, {0, z1}, {-10, z1}, {-10, z0}}, {ramp, ceiling, kind});
    }
    float test(float x, float y, float z) {
        g().poke32(kKindWord, 0xdead);
        return fcall(kEchoTest, {object(x, y, z), kKindWord});
    }
    uint32_t kind() { return g().peek32(kKindWord); }
};

TEST_F(EchoZones, TheAmountAlongTheAxis) {
    const uint32_t l = list({zone(0, 100, 20, 50, 1.7f)});
    call(kEchoInit, {l});
    struct Case {
        float z, amount;
    } cases[] = {{5, 0.25f}, {10, 0.5f}, {20, 1}, {50, 1}, {80, 1}, {90, 0.5f}, {100, 0}};
    for (const Case& k : cases) {
        EXPECT_NEAR(test(-5, 0, k.z), k.amount, 2e-3f) << k.z;
        EXPECT_EQ(kind(), 1u);
        EXPECT_EQ(g().peek32(kCurrentZone), l);
    }
    // At the ceiling still inside; above it off and kind 0, the zone kept
    // as the hint.
    EXPECT_EQ(test(-5, 50, 50), 1.0f);
    EXPECT_EQ(kind(), 1u);
    EXPECT_EQ(test(-5, 51, 50), 0.0f);
    EXPECT_EQ(kind(), 0u);
    EXPECT_EQ(g().peek32(kCurrentZone), l);
    // Outside every zone: off, kind 0, no zone.
    EXPECT_EQ(test(5, 0, 50), 0.0f);
    EXPECT_EQ(kind(), 0u);
    EXPECT_EQ(g().peek32(kCurrentZone), 0u);
}

TEST_F(EchoZones, ALongRampNeverReachesFull) {
    call(kEchoInit, {list({zone(0, 100, 60, 50, 2)})});
    float most = 0;
    for (float z = 0; z <= 100; z += 2.5f) most = std::max(most, test(-5, 0, z));
    EXPECT_LT(most, 1.0f);
    EXPECT_EQ(kind(), 2u);
    // Rising to just short of full at the ramp's end, then at once on the falling side.
    EXPECT_NEAR(test(-5, 0, 57), 57.0f / 60.0f, 2e-3f);
    EXPECT_NEAR(test(-5, 0, 60), 40.0f / 60.0f, 2e-3f);
}

// Without a ramp the zone is full from the axis start itself to its end.
TEST_F(EchoZones, WithoutARampFullFromTheAxisStart) {
    call(kEchoInit, {list({zone(0, 100, 0, 50, 3)})});
    for (float z : {0.0f, 50.0f, 100.0f}) {
        EXPECT_EQ(test(-5, 0, z), 1.0f) << z;
        EXPECT_EQ(kind(), 3u);
    }
}

TEST_F(EchoZones, BeforeTheAxisOrBeyondItsScaledLength) {
    // A trapezoid whose far side reaches beyond both ends of the axis (0, 10) .. (0, 20).
    call(kEchoInit, {list({region({{0, 10}, {0, 20}, {-10, 30}, {-10, 0}}, {5, 50, 1})})});
    EXPECT_EQ(test(-8, 0, 5), 0.0f);  // before A
    EXPECT_EQ(kind(), 1u);
    EXPECT_EQ(test(-8, 0, 25), 0.0f);  // beyond B
    EXPECT_EQ(kind(), 1u);
}

TEST_F(EchoZones, NoZonesAndOverlaps) {
    call(kEchoInit, {0});
    EXPECT_EQ(test(-5, 0, 50), 0.0f);
    EXPECT_EQ(kind(), 0u);
    // With no list there is no search: the hint word is left as it was.
    g().poke32(kCurrentZone, 0x3f1000);
    EXPECT_EQ(test(-5, 0, 50), 0.0f);
    EXPECT_EQ(g().peek32(kCurrentZone), 0x3f1000u);

    const uint32_t l = list({zone(0, 100, 20, 50, 1), zone(50, 150, 20, 50, 2)});
    const uint32_t second = l + 4 * 13;
    call(kEchoInit, {l});
    EXPECT_EQ(g().peek32(kCurrentZone), 0u);
    test(-5, 0, 120);
    EXPECT_EQ(g().peek32(kCurrentZone), second);
    test(-5, 0, 70);  // in the overlap, coming from the second
    EXPECT_EQ(g().peek32(kCurrentZone), second);
    EXPECT_EQ(kind(), 2u);
}

}  // namespace
