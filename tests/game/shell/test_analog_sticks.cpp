#include <gtest/gtest.h>

#include <cmath>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kInitStick = 0x11deb4, kRecalibrate = 0x11df90, kFilterControl = 0x11dff0,
                   kFilterStick = 0x11e294, kInitJoyStick = 0x11e3f0;
constexpr uint32_t kSticks = 0x182af0;
constexpr uint32_t kArea = 0x340000, kStickBlock = 0x340300, kData = 0x3f2000, kOut = 0x3f2100;

// K0..K6: rest value, dead-zone edges, gain and limits.
constexpr float K0 = 0.01f, K1 = 0.1f, K2 = 0.5f, K3 = 1.0f, K4 = -0.2f, K5 = -1.0f, K6 = 0.25f;

struct Axis {
    int32_t mode, min, max, last, centre, range, rest;
};

uint32_t axis_addr(uint32_t k) { return kSticks + 28 * k; }

void put_axis(TestGuest& g, uint32_t at, const Axis& a) {
    const int32_t w[7] = {a.mode, a.min, a.max, a.last, a.centre, a.range, a.rest};
    for (uint32_t i = 0; i < 7; ++i) g.poke32(at + 4 * i, static_cast<uint32_t>(w[i]));
}

Axis get_axis(const TestGuest& g, uint32_t at) {
    int32_t w[7];
    for (uint32_t i = 0; i < 7; ++i) w[i] = static_cast<int32_t>(g.peek32(at + 4 * i));
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

void expect_axis(const Axis& got, const Axis& want) {
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(got.last, want.last);
    EXPECT_EQ(got.centre, want.centre);
    EXPECT_EQ(got.range, want.range);
    EXPECT_EQ(got.rest, want.rest);
}

class Sticks : public ::testing::Test {
protected:
    void SetUp() override {
        const float k[7] = {K0, K1, K2, K3, K4, K5, K6};
        for (uint32_t i = 0; i < 7; ++i) g().poke_f32(0x11e500 + 4 * i, k[i]);
    }
    TestGuest& g() { return bed.guest(); }

    // FilterControl on axis 0 with margin 15 and threshold q.
    float filter(int32_t v, int32_t q = 0) {
        bed.ctx()->r[3] = static_cast<uint32_t>(v);
        bed.ctx()->r[4] = axis_addr(0);
        bed.ctx()->r[5] = 15;
        bed.ctx()->r[6] = static_cast<uint32_t>(q);
        const RunResult r = bed.run(kFilterControl);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->f[1];
    }

    TranslatedBed bed;
};

}  // namespace

TEST_F(Sticks, InitAndRecalibrate) {
    const uint32_t args[] = {0, 0, 1, 2, 512, 500, 0};
    for (uint32_t i = 0; i < 7; ++i) bed.ctx()->r[3 + i] = args[i];
    EXPECT_TRUE(bed.run(kInitStick).abi_kept);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 768, 512, 512, 256, 1});
    expect_axis(get_axis(g(), axis_addr(1)), {1, 244, 756, 500, 500, 512, 1});
    expect_axis(get_axis(g(), axis_addr(2)), {2, -256, 256, 0, 0, 512, 1});

    put_axis(g(), axis_addr(0), {0, 100, 985, 1000, 620, 364, 0});
    // The next stick's first axis follows axis 2 and is not this stick's.
    const Axis next = {1, 10, 20, 30, 40, 50, 0};
    put_axis(g(), axis_addr(3), next);
    bed.ctx()->r[3] = 0;
    EXPECT_TRUE(bed.run(kRecalibrate).abi_kept);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 364, 876, 1000, 620, 364, 1});
    expect_axis(get_axis(g(), axis_addr(3)), next);
}

TEST_F(Sticks, CalibrationWidensAfterARest) {
    put_axis(g(), axis_addr(0), {0, 256, 768, 512, 512, 256, 1});
    // The first moving read only ends the rest; the output is from 512.
    EXPECT_EQ(filter(1000), K0);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 768, 512, 512, 256, 0});
    // The second takes the position and widens the travel.
    const float y = filter(1000);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 985, 1000, 620, 364, 0});
    const float x = (1000.0f - 620.0f) / 364.0f;
    EXPECT_EQ(y, (x - K1) * K2);

    // Reads that do not move count the rest; the next move only clears it.
    filter(1000);
    filter(1000);
    EXPECT_EQ(get_axis(g(), axis_addr(0)).rest, 2);
    filter(1010, 5);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 985, 1000, 620, 364, 0});

    // A taken position leaves the rest count at 0, even one that was negative.
    put_axis(g(), axis_addr(0), {0, 256, 985, 1000, 620, 364, -3});
    filter(900);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 985, 900, 620, 364, 0});
}

TEST_F(Sticks, ExtremesMoveOnlyPastTheMargin) {
    // v - 15 equal to max and v + 15 equal to min change nothing.
    put_axis(g(), axis_addr(0), {0, 256, 768, 500, 512, 256, 0});
    filter(783);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 768, 783, 512, 256, 0});
    filter(241);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 768, 241, 512, 256, 0});
    filter(240);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 255, 768, 240, 511, 256, 0});
    // Nor are the centre and range worked out again then, even where they
    // no longer follow the extremes.
    for (int32_t v : {783, 241}) {
        put_axis(g(), axis_addr(0), {0, 256, 768, 500, 500, 200, 0});
        filter(v);
        expect_axis(get_axis(g(), axis_addr(0)), {0, 256, 768, v, 500, 200, 0});
    }

    // An odd span halves toward zero: w = 513 gives h = 256.
    for (int32_t mode : {0, 1}) {
        put_axis(g(), axis_addr(0), {mode, 0, 500, 0, 250, 250, 0});
        filter(528);
        expect_axis(get_axis(g(), axis_addr(0)), {mode, 0, 513, 528, 256, mode == 0 ? 256 : 513, 0});
    }
}

TEST_F(Sticks, OutputsByMode) {
    struct Case {
        const char* what;
        Axis axis;  // rest 5 and v = last: the calibration only counts the rest
        float want;
    } cases[] = {
        {"mode 0 far negative", {0, 0, 0, -100, 100, 50, 5}, K5},                 // x = -4: (-3.9) x 0.5 < K5
        {"mode 0 negative", {0, 0, 0, 60, 100, 50, 5}, (-0.8f + K1) * K2},        // x = -0.8
        {"mode 0 inner negative", {0, 0, 0, 96, 100, 50, 5}, K0},                 // x = -0.08, above K4
        {"mode 0 at K4", {0, 0, 0, 90, 100, 50, 5}, (-0.2f + K1) * K2},           // x = K4 exactly
        {"mode 0 dead zone", {0, 0, 0, 104, 100, 50, 5}, K0},                     // x = 0.08 < K1
        {"mode 0 at K1", {0, 0, 0, 105, 100, 50, 5}, 0.0f},                       // (K1 - K1) x K2
        {"mode 0 positive", {0, 0, 0, 140, 100, 50, 5}, (0.8f - K1) * K2},        // x = 0.8
        {"mode 0 beyond", {0, 0, 0, 400, 100, 50, 5}, K3},                        // x = 6
        {"mode 1 inside", {1, 100, 0, 125, 0, 50, 5}, 0.5f},                      // (125 - 100) / 50
        {"mode 1 below", {1, 100, 0, 90, 0, 50, 5}, K0},
        {"mode 1 above", {1, 100, 0, 200, 0, 50, 5}, K3},
        {"mode 2 inside", {2, 0, 300, 275, 0, 50, 5}, -0.5f},                     // (275 - 300) / 50
        {"mode 2 above", {2, 0, 300, 310, 0, 50, 5}, K0},
        {"mode 2 below", {2, 0, 300, 200, 0, 50, 5}, K5},
        {"mode 3", {3, 0, 0, 140, 100, 50, 5}, K0},
        {"mode 3 below its maximum", {3, 0, 300, 275, 0, 50, 5}, K0},  // not read as mode 2
        {"mode -1 below its maximum", {-1, 0, 300, 275, 0, 50, 5}, K0},
        {"range 0", {0, 0, 0, 0, 0, 0, 0}, K0},                                    // a zero record
        {"range 0 off centre", {0, 0, 0, 7, 0, 0, 5}, K0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        put_axis(g(), axis_addr(0), tc.axis);
        const float y = filter(tc.axis.last);
        EXPECT_FALSE(std::isnan(y));
        EXPECT_EQ(y, tc.want);
    }

    // Mode 3 still calibrates.
    put_axis(g(), axis_addr(0), {3, 256, 768, 512, 512, 512, 0});
    EXPECT_EQ(filter(1000), K0);
    expect_axis(get_axis(g(), axis_addr(0)), {3, 256, 985, 1000, 620, 729, 0});
}

// Mode 2 at its top extreme gives 0 / range, which the clamp passes on
// as it is: with a rest value of +0.0 and a range that wrapped negative
// (a span past 2^31), the output keeps the sign of -0.0.
TEST_F(Sticks, ModeTwoAtItsMaximumKeepsTheSignOfZero) {
    g().poke_f32(0x11e500, 0.0f);
    put_axis(g(), axis_addr(0), {2, 0x7ffffd00, 0x7ffffd00, 0x7ffffd00, 0, -1024, 5});
    const float y = filter(0x7ffffd00);
    EXPECT_EQ(y, 0.0f);
    EXPECT_TRUE(std::signbit(y));
    put_axis(g(), axis_addr(0), {2, 0, 300, 300, 0, 50, 5});
    const float z = filter(300);
    EXPECT_EQ(z, 0.0f);
    EXPECT_FALSE(std::signbit(z));
}

// Mode 1 at its bottom extreme gives +0.0, which equals an upper limit of
// -0.0 without passing it: the output stays +0.0.
TEST_F(Sticks, ModeOneAtItsMinimumPassesAnEqualLimit) {
    g().poke_f32(0x11e500, 0.0f);
    g().poke_f32(0x11e50c, -0.0f);
    put_axis(g(), axis_addr(0), {1, 100, 300, 100, 200, 100, 5});
    const float y = filter(100);
    EXPECT_EQ(y, 0.0f);
    EXPECT_FALSE(std::signbit(y));
}

TEST_F(Sticks, FilterStickFillsThreeOutputsAndLeavesAxisTwo) {
    bed.log_rows();
    put_axis(g(), axis_addr(0), {0, 0, 0, 140, 100, 50, 5});
    put_axis(g(), axis_addr(1), {1, 100, 0, 125, 0, 50, 5});
    put_axis(g(), axis_addr(2), {0, 1, 2, 3, 4, 5, 6});
    g().poke32(kData + 4, 140);
    g().poke32(kData + 8, 125);
    g().poke32(kData + 12, 999);
    const uint32_t args[] = {kData, 0, kOut, kOut + 4, kOut + 8, 15, 0};
    for (uint32_t i = 0; i < 7; ++i) bed.ctx()->r[3 + i] = args[i];
    EXPECT_TRUE(bed.run(kFilterStick).abi_kept);
    EXPECT_EQ(g().peek_f32(kOut), (0.8f - K1) * K2);
    EXPECT_EQ(g().peek_f32(kOut + 4), 0.5f);
    EXPECT_EQ(g().peek_f32(kOut + 8), K6);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 0, 0, 140, 100, 50, 6});
    expect_axis(get_axis(g(), axis_addr(2)), {0, 1, 2, 3, 4, 5, 6});
    // Each axis is filtered with the caller's margin and threshold.
    const auto filters = bed.calls_to(kFilterControl);
    ASSERT_EQ(filters.size(), 2u);
    for (const CallRecord& f : filters) {
        EXPECT_EQ(f.r(5), 15u);
        EXPECT_EQ(f.r(6), 0u);
    }
    // ...each from its own call site.
    EXPECT_EQ(filters[0].lr, 0x1e2c4u);
    EXPECT_EQ(filters[1].lr, 0x1e2e4u);
}

TEST_F(Sticks, InitJoyStickCentresOnTheSecondReading) {
    bed.kernel(160, [](PPCContext*) { return 0u; });
    int reads = 0;
    bed.kernel(161, [&](PPCContext*) {
        // The stick moves between the two readings.
        if (++reads == 1) g().poke32(kStickBlock + 20, 640);
        return 0u;
    });
    g().poke32(kArea, 0x7400);
    g().poke32(kArea + 88, 1);
    g().poke32(kArea + 96, kStickBlock);
    g().poke32(kStickBlock + 20, 600);
    g().poke32(kStickBlock + 24, 400);
    g().poke32(kStickBlock + 28, 7);
    bed.ctx()->r[3] = kArea;
    bed.log_rows();
    EXPECT_TRUE(bed.run(kInitJoyStick).abi_kept);
    EXPECT_EQ(reads, 2);
    // Every call from its own site: both readings, the centring and the
    // stick set-up it makes, and the lock and unlock around each reading.
    const auto lrs = [this](uint32_t fn) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.calls_to(fn)) out.push_back(c.lr);
        return out;
    };
    EXPECT_EQ(lrs(0x11e35c), (std::vector<uint32_t>{0x1e408, 0x1e414}));
    EXPECT_EQ(lrs(0x11e314), std::vector<uint32_t>{0x1e420});
    EXPECT_EQ(lrs(kInitStick), std::vector<uint32_t>{0x1e344});
    for (const uint32_t ordinal : {160u, 161u})
        for (const auto& c : bed.selectors(1, ordinal)) EXPECT_EQ(c.pc, ordinal == 160 ? 0x1e380u : 0x1e3d4u);
    EXPECT_EQ(bed.selectors(1, 160).size(), 2u);
    EXPECT_EQ(bed.selectors(1, 160)[0].r(3), 0x7400u);
    for (const auto& lock : bed.selectors(1, 160)) EXPECT_EQ(lock.r(4), 1u) << "the lock waits";
    for (const auto& unlock : bed.selectors(1, 161)) EXPECT_EQ(unlock.r(3), 0x7400u);
    expect_axis(get_axis(g(), axis_addr(0)), {0, 384, 896, 640, 640, 256, 1});
    expect_axis(get_axis(g(), axis_addr(1)), {0, 144, 656, 400, 400, 256, 1});
    expect_axis(get_axis(g(), axis_addr(2)), {0, -249, 263, 7, 7, 256, 1});

    // Without stick data both readings are cleared: centred on 0.
    g().poke32(kArea + 88, 0);
    bed.ctx()->r[3] = kArea;
    EXPECT_TRUE(bed.run(kInitJoyStick).abi_kept);
    expect_axis(get_axis(g(), axis_addr(0)), {0, -256, 256, 0, 0, 256, 1});
    EXPECT_EQ(bed.selectors(1, 33).size(), 2u);
}
