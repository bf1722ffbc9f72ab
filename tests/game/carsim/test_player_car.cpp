#include <gtest/gtest.h>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kComplexSim = 0x10a3a0, kDamageCar = 0x109c08, kHeadwind = 0x10a238;
constexpr uint32_t kIsDamageOn = 0x131c80, kTranslate = 0x10fc64, kGetOpponent = 0x131ab4,
                   kProcessCheckPoints = 0x103258, kFindNearest = 0x103120, kWalk = 0x103e28, kStuff = 0x106fac,
                   kProcessInput = 0x109680, kPlayerCrash = 0x10dfa8;
constexpr uint32_t kRacer = 0x184d00, kInput = 0x17c7c4, kControls = 0x1812b8, kArea = 0x186050;
constexpr uint32_t kCar = 0x320000, kBody = 0x328000, kValues = 0x329000, kTypeRecord = 0x32a000;
constexpr uint32_t kWheelBase = 0x32b000;  // four wheel records, 0x100 apart; contact records at +0x80

class PlayerCar : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        for (uint32_t a : {kIsDamageOn, kTranslate, kGetOpponent, kFindNearest, kWalk, kStuff, kProcessInput,
                           kPlayerCrash})
            bed.fake(a);
        bed.fake(kProcessCheckPoints, [](PPCContext* c) { c->r[3] = 1; });
        g().poke32(rc::simcomm(0) + 980, kCar);
        g().poke32(kCar + 0, kBody);
        g().poke32(kCar + 1064, kValues);
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t wheel = kWheelBase + 0x100 * w;
            g().poke32(kCar + 20 + 4 * w, wheel);
            g().poke32(wheel + 604, wheel + 0x80);
        }
        g().poke32(0x181af0, 0x32c000);  // the player's car model, type 2
        g().poke32(0x32c000 + 84, 2);
        g().poke32(0x17bde8 + 8, kTypeRecord);
        for (uint32_t i = 0; i < 6; ++i) g().poke_f32(kTypeRecord + 152 + 4 * i, 10.0f + i);
        g().poke8(kRacer + 284, 1);
        g().poke32(0x177874, 0xffffffffu);
    }

    TestGuest& g() { return bed.guest(); }

    uint32_t step(uint32_t flags = 0) {
        PPCContext* c = bed.ctx();
        c->r[3] = rc::simcomm(0);
        c->r[4] = kRacer;
        c->r[5] = kInput;
        c->r[6] = kArea;
        c->r[7] = kControls;
        c->r[8] = flags;
        const RunResult r = bed.run(kComplexSim);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return c->r[3];
    }

    void impacts(float a, float b, float c, float d) {
        g().poke_f32(kCar + 1104, a);
        g().poke_f32(kCar + 1984, b);
        g().poke_f32(kCar + 2864, c);
        g().poke_f32(kCar + 3744, d);
    }

    TranslatedBed bed;
};

}  // namespace

// The impact window: sums at either end or at the stored peak start
// nothing; one inside starts the 90-tick countdown (counted down at once).
TEST_F(PlayerCar, ImpactWindowEnds) {
    struct Case {
        float sum, peak;
        int32_t countdown;
    } cases[] = {{rc::kImpactLow, 0.0f, 0}, {rc::kImpactHigh, 0.0f, 0}, {50.0f, 50.0f, 0}, {50.0f, 20.0f, 89}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sum);
        g().poke32(kRacer + 276, 0);
        g().poke_f32(kRacer + 280, c.peak);
        impacts(c.sum / 2, c.sum / 4, c.sum / 8, c.sum / 8);
        EXPECT_EQ(step(), 1u);
        EXPECT_EQ(static_cast<int32_t>(g().peek32(kRacer + 276)), c.countdown);
        EXPECT_EQ(g().peek_f32(kRacer + 280), c.countdown ? c.sum : rc::kOff);
    }
}

// The throttle limit while the countdown runs: L = 150 - min(n, 130).
TEST_F(PlayerCar, ImpactThrottleLimit) {
    struct Case {
        float sum;
        float limit;
    } cases[] = {{200.0f, 20.0f}, {130.0f, 20.0f}, {0.0f, 150.0f}, {40.5f, 110.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sum);
        g().poke32(kRacer + 276, 5);
        g().poke_f32(kRacer + 280, 1.0e6f);  // no new impact
        impacts(c.sum, 0, 0, 0);
        g().poke_f32(kBody + 8, 4.0f);  // v = 8
        g().poke_f32(kInput + 12, 1.0f);
        step();
        EXPECT_EQ(g().peek_f32(kInput + 12), (c.limit - 8.0f) / c.limit);
        EXPECT_EQ(g().peek32(kRacer + 276), 4u);
    }
    // Faster than the limit: off throttle and the limit's brake.
    g().poke32(kRacer + 276, 5);
    impacts(200.0f, 0, 0, 0);
    g().poke_f32(kBody + 8, 11.0f);
    step();
    EXPECT_EQ(g().peek_f32(kInput + 12), rc::kOff);
    EXPECT_EQ(g().peek_f32(kInput + 16), rc::kLimitBrake);
    // The window's last tick still limits and keeps the peak; the next
    // one ends it.
    g().poke32(kRacer + 276, 1);
    g().poke_f32(kRacer + 280, 1.0e6f);
    g().poke_f32(kInput + 16, 0.0f);
    step();
    EXPECT_EQ(g().peek32(kRacer + 276), 0u);
    EXPECT_EQ(g().peek_f32(kRacer + 280), 1.0e6f);
    EXPECT_EQ(g().peek_f32(kInput + 16), rc::kLimitBrake);
    step();
    EXPECT_EQ(g().peek32(kRacer + 276), 0u);
    EXPECT_EQ(g().peek_f32(kRacer + 280), rc::kOff);
}

// A car without a body has no impact window: an impact inside the window
// starts nothing, a running countdown is neither counted down nor ended,
// and the throttle is left alone.
TEST_F(PlayerCar, NoImpactWindowWithoutABody) {
    g().poke32(kCar + 0, 0);
    g().poke_f32(8, 100.0f);  // low memory's "body speed": far above any limit
    for (int32_t countdown : {0, 5}) {
        SCOPED_TRACE(countdown);
        g().poke32(kRacer + 276, static_cast<uint32_t>(countdown));
        g().poke_f32(kRacer + 280, 1.0f);
        impacts(25.0f, 0, 0, 0);
        g().poke_f32(kInput + 12, 1.0f);
        g().poke_f32(kInput + 16, 0.0f);
        EXPECT_EQ(step(), 1u);
        EXPECT_EQ(static_cast<int32_t>(g().peek32(kRacer + 276)), countdown);
        EXPECT_EQ(g().peek_f32(kRacer + 280), 1.0f);
        EXPECT_EQ(g().peek_f32(kInput + 12), 1.0f);
        EXPECT_EQ(g().peek_f32(kInput + 16), 0.0f);
    }
    g().poke32(8, 0);
}

// surfaceHeadwind through the arcade flag: four wheels on listed surfaces
// give L = 60; none leaves the throttle.
TEST_F(PlayerCar, HeadwindSurfaces) {
    g().poke32(0x177874, 9);
    g().poke32(0x177878, 4);
    g().poke32(0x17787c, 0xffffffffu);
    g().poke32(0x177880, 1);  // past the end mark: not one of them
    g().poke_f32(kBody + 8, 3.0f);  // v = 6
    for (uint8_t surface : {4, 1}) {
        for (uint32_t w = 0; w < 4; ++w) g().poke8(kWheelBase + 0x100 * w + 0x80 + 30, surface);
        g().poke_f32(kInput + 12, 1.0f);
        step(1);
        EXPECT_EQ(g().peek_f32(kInput + 12), surface == 4 ? (60.0f - 6.0f) / 60.0f : 1.0f);
    }
    ASSERT_EQ(bed.calls_to(kProcessInput).size(), 2u);
    // A list of four with no end mark: the fourth counts, the word after
    // the list does not.
    const uint32_t full[5] = {9, 4, 7, 8, 2};
    for (uint32_t k = 0; k < 5; ++k) g().poke32(0x177874 + 4 * k, full[k]);
    for (uint8_t surface : {8, 2}) {
        for (uint32_t w = 0; w < 4; ++w) g().poke8(kWheelBase + 0x100 * w + 0x80 + 30, surface);
        g().poke_f32(kInput + 12, 1.0f);
        step(1);
        EXPECT_EQ(g().peek_f32(kInput + 12), surface == 8 ? (60.0f - 6.0f) / 60.0f : 1.0f) << int(surface);
    }
    // Only the four wheel slots count: a wheel named by the word after them,
    // on a listed surface, does not.
    const uint32_t fifth = kWheelBase + 0x400;
    g().poke32(kCar + 36, fifth);
    g().poke32(fifth + 604, fifth + 0x80);
    g().poke8(fifth + 0x80 + 30, 8);
    g().poke_f32(kInput + 12, 1.0f);
    step(1);
    EXPECT_EQ(g().peek_f32(kInput + 12), 1.0f);
    g().poke32(kCar + 36, 0);
    // Without a car nothing is read, whatever low memory holds.
    g().poke32(0, kBody);
    for (uint32_t w = 0; w < 4; ++w) g().poke32(20 + 4 * w, fifth);
    bed.ctx()->r[3] = kInput;
    bed.ctx()->r[4] = 0;
    EXPECT_TRUE(bed.run(kHeadwind).abi_kept);
    EXPECT_EQ(g().peek_f32(kInput + 12), 1.0f);
    for (uint32_t a = 0; a < 36; a += 4) g().poke32(a, 0);
}

// The AI takes over once (nearest point, six floats set) and hands back
// once (the type record's six floats copied, steering off).
TEST_F(PlayerCar, TakeoverAndHandBackCopyOnce) {
    g().poke8(rc::kGameRecord + 112, 1);
    g().poke32(kValues + 152 + 24, 0x5a5a5a5a);
    step();
    EXPECT_EQ(bed.calls_to(kFindNearest).size(), 1u) << "taken over on the first tick";
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek_f32(kValues + 152 + 4 * i), rc::kInputConst);
    step();
    EXPECT_EQ(g().peek32(kValues + 152 + 24), 0x5a5a5a5au) << "six values, not the word after them";
    EXPECT_EQ(bed.calls_to(kFindNearest).size(), 1u);
    EXPECT_EQ(bed.calls_to(kWalk).size(), 2u);
    EXPECT_TRUE(bed.calls_to(kProcessInput).empty());
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek_f32(kValues + 152 + 4 * i), rc::kInputConst);
    EXPECT_EQ(g().peek8(kRacer + 284), 0u);
    EXPECT_EQ(g().peek8(kInput + 0), 1u);
    EXPECT_EQ(g().peek8(kInput + 1), 1u);

    g().poke8(rc::kGameRecord + 112, 0);
    g().poke_f32(kInput + 8, 0.5f);
    step();
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek_f32(kValues + 152 + 4 * i), 10.0f + i);
    EXPECT_EQ(g().peek_f32(kInput + 8), rc::kOff);
    EXPECT_EQ(g().peek8(kInput + 0), 0u);
    EXPECT_EQ(g().peek8(kInput + 1), 0u);
    g().poke_f32(kValues + 152, 99.0f);
    g().poke_f32(kInput + 8, 0.5f);
    step();
    EXPECT_EQ(g().peek_f32(kValues + 152), 99.0f) << "copied only on the first tick";
    EXPECT_EQ(g().peek_f32(kInput + 8), 0.5f);
    EXPECT_EQ(bed.calls_to(kProcessInput).size(), 2u);
    EXPECT_EQ(g().peek8(kRacer + 284), 1u);
}

// Automatic brakes from the target speeds ahead (none without the aid);
// reverse forces S +2 = 0; the aid bytes follow the flags.
TEST_F(PlayerCar, AidsAndReverse) {
    const uint32_t cps = rc::kCheckpointArray;
    g().poke32(kRacer + 88, cps);
    g().poke32(kRacer + 8, 0);
    g().poke_f32(cps + 24, 60.0f);
    g().poke_f32(cps + 64 + 24, 50.0f);   // two on: d2 = 10
    g().poke_f32(cps + 128 + 24, 45.0f);  // four on: d4 = 15, not above 20
    g().poke_f32(kRacer + 64, 70.0f);
    // Without the aid the brake byte and both target speeds are cleared,
    // however far the car is above the target.
    g().poke8(kInput + 2, 1);
    g().poke_f32(kInput + 56, 9.0f);
    g().poke_f32(kInput + 60, 9.0f);
    step(16);
    EXPECT_EQ(g().peek8(kInput + 2), 0u);
    EXPECT_EQ(g().peek8(kInput + 1), 0u);
    EXPECT_EQ(g().peek_f32(kInput + 56), 0.0f);
    EXPECT_EQ(g().peek_f32(kInput + 60), 0.0f);

    // Exactly at the target speed the automatic brakes stay off.
    g().poke_f32(kRacer + 64, 60.0f);
    step(4 | 16 | 32 | 128);
    EXPECT_EQ(g().peek8(kInput + 1), 0u) << "at the target speed";
    g().poke_f32(kRacer + 64, 70.0f);

    bed.clear_log();
    step(4 | 16 | 32 | 128);
    // The player's crash handling gets the car's SimComm and its input.
    ASSERT_EQ(bed.calls_to(kPlayerCrash).size(), 1u);
    EXPECT_EQ(bed.calls_to(kPlayerCrash)[0].r(3), rc::simcomm(0));
    EXPECT_EQ(bed.calls_to(kPlayerCrash)[0].r(4), kInput);
    // The input is handed to the simulation once a tick.
    ASSERT_EQ(bed.calls_to(kStuff).size(), 1u);
    EXPECT_EQ(bed.calls_to(kStuff)[0].r(3), kInput);
    EXPECT_EQ(g().peek8(kInput + 2), 1u);
    EXPECT_EQ(g().peek8(kInput + 1), 1u);
    const float b = rc::kBrakeAmount * (60.0f - rc::kBrakeSlope * 10.0f);
    EXPECT_EQ(g().peek_f32(kInput + 56), b);
    EXPECT_EQ(g().peek_f32(kInput + 60), b);
    EXPECT_EQ(g().peek8(kInput + 3), 1u);
    EXPECT_EQ(g().peek8(kInput + 4), 1u);
    EXPECT_EQ(g().peek8(kInput + 26), 1u);
    EXPECT_EQ(g().peek8(kInput + 84), 1u) << "flag 8 missing: phantom bytes set";
    EXPECT_EQ(g().peek8(kInput + 85), 1u);

    g().poke8(kInput + 24, 0xff);
    step(4 | 8);
    EXPECT_EQ(g().peek8(kInput + 2), 0u) << "reverse";
    EXPECT_EQ(g().peek8(kInput + 84), 0u);
    EXPECT_EQ(g().peek8(kInput + 85), 0u);
    EXPECT_EQ(g().peek8(kInput + 3), 0u);
    EXPECT_EQ(g().peek8(kInput + 4), 0u) << "no antilock";
}

// The automatic brakes' target: none when the speed two checkpoints on
// is no lower, the slope of that drop unless the drop four on passes the
// look-ahead (then the target speed itself), scaled on track 2 and never
// above the target speed.
TEST_F(PlayerCar, AutomaticBrakeTargetFromTheDropsAhead) {
    const uint32_t cps = rc::kCheckpointArray;
    g().poke32(kRacer + 88, cps);
    g().poke32(kRacer + 8, 0);
    g().poke_f32(cps + 24, 60.0f);
    g().poke_f32(kRacer + 64, 70.0f);
    struct Case {
        float two_on, four_on;
        uint32_t track;
        float f;
    } cases[] = {
        {60.0f, 50.0f, 1, 0.0f},                                       // no drop two on
        {65.0f, 30.0f, 1, 0.0f},                                       // a rise two on
        {50.0f, 40.0f, 1, rc::kBrakeSlope * 10.0f},                    // four on exactly at the look-ahead
        {50.0f, 39.0f, 1, 60.0f},                                      // past it
        {50.0f, 45.0f, 2, rc::kBrakeSlope * 10.0f * rc::kBrakeTrack2},  // track 2
        {50.0f, 39.0f, 2, 60.0f},                                      // scaled, then held at the target
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.two_on << " " << c.four_on << " track " << c.track);
        g().poke_f32(cps + 64 + 24, c.two_on);
        g().poke_f32(cps + 128 + 24, c.four_on);
        g().poke32(rc::kGameRecord + 8604, c.track);
        step(4 | 16 | 32 | 128);
        EXPECT_EQ(g().peek_f32(kInput + 56), rc::kBrakeAmount * (60.0f - c.f));
        EXPECT_EQ(g().peek_f32(kInput + 60), rc::kBrakeAmount * (60.0f - c.f));
    }
}

// The buttons come from the input's translation; in phantom mode the
// shift buttons are masked off it before tick 420 only.
TEST_F(PlayerCar, PhantomMaskBeforeTick420) {
    bed.fake(kGetOpponent, [](PPCContext* c) { c->r[3] = 2; });
    bed.fake(kTranslate, [this](PPCContext* c) { g().poke32(c->r[3] + 24, 0x7); });
    for (uint32_t tick : {419u, 420u}) {
        g().poke32(0x1778e0, tick);
        g().poke32(kControls + 24, 0);
        step();
        EXPECT_EQ(g().peek32(kControls + 24), tick < 420 ? 0x4u : 0x7u) << tick;
    }
}

// DamageCar: the front sum and each wheel above its threshold, the
// running totals, the cap on +24 only.
TEST_F(PlayerCar, DamageCar) {
    constexpr uint32_t kRec = 0x3e0000;
    g().poke_f32(kRec + 24, 99.5f);
    PPCContext* c = bed.ctx();
    c->r[3] = kRec;
    c->f[1] = 0.75f;
    c->f[2] = 0.5f;
    c->f[3] = 0.25f;  // not above the wheel threshold
    c->f[4] = 2.0f;
    bed.run(kDamageCar);
    const float front = 1.25f * rc::kDamageFront;
    EXPECT_EQ(g().peek_f32(kRec + 4), front);
    EXPECT_EQ(g().peek_f32(kRec + 0), 0.75f);
    EXPECT_EQ(g().peek_f32(kRec + 8), 0.5f);
    EXPECT_EQ(g().peek_f32(kRec + 16), 0.0f);
    EXPECT_EQ(g().peek_f32(kRec + 12), 2.0f);
    EXPECT_EQ(g().peek_f32(kRec + 20), front + 0.75f + 0.5f + 2.0f);
    EXPECT_EQ(g().peek_f32(kRec + 24), rc::kDamageCap);
    EXPECT_EQ(g().peek_f32(kRec + 44), 2.0f);

    // Nothing above the thresholds: zones unchanged, the off value added.
    c->r[3] = kRec;
    c->f[1] = c->f[2] = c->f[3] = c->f[4] = 0.1f;
    bed.run(kDamageCar);
    EXPECT_EQ(g().peek_f32(kRec + 0), 0.75f);
    EXPECT_EQ(g().peek_f32(kRec + 32), 0.1f);

    // The front sum counts only above its threshold: at it, the wheels
    // alone are booked; just above it, the front share is added too.
    constexpr uint32_t kFresh = 0x3e0100;
    struct Case {
        float left, right, front;
    } cases[] = {{0.5f, 0.5f, 0.0f}, {0.375f, 0.625f, 0.0f}, {0.5f, 0.5625f, 1.0625f * rc::kDamageFront}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.left << " + " << k.right);
        for (uint32_t a = 0; a < 48; a += 4) g().poke32(kFresh + a, 0);
        c->r[3] = kFresh;
        c->f[1] = k.left;
        c->f[2] = k.right;
        c->f[3] = c->f[4] = 0.0f;
        bed.run(kDamageCar);
        const float booked = k.front + k.left + k.right;
        EXPECT_EQ(g().peek_f32(kFresh + 4), k.front);
        EXPECT_EQ(g().peek_f32(kFresh + 0), k.left);
        EXPECT_EQ(g().peek_f32(kFresh + 8), k.right);
        EXPECT_EQ(g().peek_f32(kFresh + 20), booked);
        EXPECT_EQ(g().peek_f32(kFresh + 24), booked);
    }
}

// With damage on, a body faster than the damage speed either way hands the
// four wheels' impacts to DamageCar with the racer's damage record; at that
// speed, or with damage off, nothing is damaged.
TEST_F(PlayerCar, DamageAboveTheSpeedOnly) {
    bool on = true;
    bed.fake(kIsDamageOn, [&on](PPCContext* c) { c->r[3] = on ? 1 : 0; });
    struct Seen {
        uint32_t record;
        float impact[4];
        float f5;
    };
    std::vector<Seen> seen;
    bed.fake(kDamageCar, [&seen](PPCContext* c) {
        seen.push_back({c->r[3], {c->f[1], c->f[2], c->f[3], c->f[4]}, c->f[5]});
    });
    impacts(1.5f, 2.5f, 3.5f, 4.5f);
    const struct {
        float speed;
        bool on, damaged;
    } cases[] = {{5.5f, true, true},   {-5.5f, true, true}, {rc::kDamageSpeed, true, false},
                 {-rc::kDamageSpeed, true, false}, {5.5f, false, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.speed << (k.on ? " on" : " off"));
        on = k.on;
        seen.clear();
        g().poke_f32(kBody + 8, k.speed);
        bed.ctx()->f[5] = 7.0f;  // not an impact: left as it was
        step();
        ASSERT_EQ(seen.size(), k.damaged ? 1u : 0u);
        if (!k.damaged) continue;
        EXPECT_EQ(seen[0].record, kRacer + 216);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[0].impact[i], 1.5f + static_cast<float>(i)) << i;
        EXPECT_EQ(seen[0].f5, 7.0f);
    }
    // A car without a body takes no damage, whatever speed low memory holds.
    on = true;
    seen.clear();
    g().poke32(kCar + 0, 0);
    g().poke_f32(8, 5.5f);
    step();
    EXPECT_TRUE(seen.empty());
    g().poke32(8, 0);
}
