#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/fused_inputs.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kProcessInput = 0x109680, kAdjustSteering = 0x109600, kCtlSeekTo = 0x109b78,
                   kConvert = 0x109588;
constexpr uint32_t kIsArcade = 0x131ba0, kDbgAdd = 0x110c18;
constexpr uint32_t kControls = 0x1812b8, kInput = 0x17c7c4, kRacer = 0x184d00, kCar = 0x320000;
constexpr uint32_t kDevice = 0x17c664;  // its +56 is the device identifier

std::vector<std::string> g_hooks;

class PlayerControls : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        bed.fake(kIsArcade, [this](PPCContext* c) { c->r[3] = arcade; });
        bed.fake(kDbgAdd);
        g().poke32(kControls + 32, kDevice);
        g().poke32(kCar + 812, 5);
        g_hooks.clear();
        hooks.hooks().controls_process_begin = [](PPCContext* c) {
            g_hooks.push_back("begin r3=" + std::to_string(c->r[3]) + " r6=" + std::to_string(c->r[6]));
        };
        hooks.hooks().controls_custom_prepare = [](PPCContext* c) {
            g_hooks.push_back("prepare r28=" + std::to_string(c->r[28]) + " r30=" + std::to_string(c->r[30]) +
                              " r31=" + std::to_string(c->r[31]));
        };
        hooks.hooks().controls_custom_restore = [](PPCContext*) { g_hooks.push_back("restore"); };
        hooks.hooks().controls_custom_finish = [](PPCContext* c) {
            g_hooks.push_back("finish r28=" + std::to_string(c->r[28]) + " r30=" + std::to_string(c->r[30]) +
                              " r31=" + std::to_string(c->r[31]));
        };
    }

    TestGuest& g() { return bed.guest(); }

    void process() {
        PPCContext* c = bed.ctx();
        c->r[3] = kControls;
        c->r[4] = kInput;
        c->r[5] = kRacer;
        c->r[6] = kCar;
        // Callee-saved values new to each run, so a register left unsaved
        // cannot come back from an earlier run's frame.
        for (uint32_t i = 0; i < 4; ++i) c->r[28 + i] = 0x5a000000u + (runs << 8) + i;
        ++runs;
        // The 48-byte frame keeps r28..r31 at +16 and nothing at +32.
        const uint32_t frame = c->r[1] - 48;
        g().poke32(frame + 32, 0xfeedf00du);
        const uint32_t saved[4] = {c->r[28], c->r[29], c->r[30], c->r[31]};
        const RunResult r = bed.run(kProcessInput);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g().peek32(frame + 16 + 4 * i), saved[i]) << i;
        EXPECT_EQ(g().peek32(frame + 32), 0xfeedf00du);
    }

    float steer() const { return bed_peek(8); }
    float throttle() const { return bed_peek(12); }
    float brake() const { return bed_peek(16); }
    float bed_peek(uint32_t off) const { return const_cast<TranslatedBed&>(bed).guest().peek_f32(kInput + off); }

    TranslatedBed bed;
    ScopedHooks hooks;
    uint32_t arcade = 0;
    uint32_t runs = 0;
};

// The arcade steering limit full - (speed - threshold) · per-speed, one
// fused step, at a speed near the given one where it rounds apart unfused
// (and the difference survives being squared).
float arcade_speed_near(float speed) {
    auto limit = [](float v, bool fused) {
        const FusedForm form = FusedForm::fnms;
        return fused ? fused_result(form, v - rc::kArcadeSpeed, rc::kSteerPerSpeed, rc::kInputConst)
                     : twice_rounded_result(form, v - rc::kArcadeSpeed, rc::kSteerPerSpeed, rc::kInputConst);
    };
    const auto v = pick_near(speed, [&](float x) {
        const float a = limit(x, true), b = limit(x, false);
        return !same_float(a * a, b * b);
    });
    return v.value_or(speed);
}
float arcade_limit(float speed) {
    return fused_result(FusedForm::fnms, speed - rc::kArcadeSpeed, rc::kSteerPerSpeed, rc::kInputConst);
}

}  // namespace

// The wheel: steering and pedal from the two axes, each a fused step; a
// pedal above the off value brakes, at or below it accelerates.
TEST_F(PlayerControls, WheelAxes) {
    g().poke8(kControls + 41, 7);
    struct Case {
        uint8_t steer, pedal;
    };
    std::vector<Case> cases = {{0, 0}, {255, 255}, {100, 127}, {200, 128}};
    // Axis values whose fused steps round apart unfused: a brake and a
    // throttle pedal, each with a steering value.
    auto axis = [](FusedForm form, int from, int to) {
        for (int a = from; a <= to; ++a)
            if (fused_differs(form, float(a), rc::kAxisScale, rc::kInputConst)) return static_cast<uint8_t>(a);
        ADD_FAILURE() << "no axis value tells fused from unfused";
        return uint8_t{0};
    };
    cases.push_back({axis(FusedForm::fnms, 1, 127), axis(FusedForm::fms, 129, 255)});
    cases.push_back({axis(FusedForm::fnms, 128, 255), axis(FusedForm::fms, 1, 90)});
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.steer));
        g().poke8(kControls + 42, c.steer);
        g().poke8(kControls + 43, c.pedal);
        process();
        EXPECT_EQ(steer(), std::fma(-float(c.steer), rc::kAxisScale, rc::kInputConst));
        const float v = std::fma(float(c.pedal), rc::kAxisScale, -rc::kInputConst);
        if (v > rc::kOff) {
            EXPECT_EQ(brake(), v);
            EXPECT_EQ(throttle(), rc::kOff);
        } else {
            EXPECT_EQ(throttle(), -v);
            EXPECT_EQ(brake(), rc::kOff);
        }
    }
    // In arcade mode the wheel's steering is limited by the racer's own speed.
    arcade = 1;
    const float fast = arcade_speed_near(80.0f);
    g().poke_f32(kRacer + 64, fast);
    g().poke8(kControls + 42, 100);
    process();
    EXPECT_EQ(steer(), arcade_limit(fast) * std::fma(-100.0f, rc::kAxisScale, rc::kInputConst));
}

// The analog pad: brake in the high half, throttle in the low half only
// when no brake; steering multiplied and subtracted apart.
TEST_F(PlayerControls, AnalogPadPedals) {
    g().poke8(kControls + 41, 0);
    for (uint32_t id : {0x1000000u, 0x2000000u}) {
        g().poke32(kDevice + 56, id);
        g().poke8(kControls + 42, 64);
        g().poke8(kControls + 43, 0x0a);
        process();
        EXPECT_EQ(brake(), 0.0f);
        EXPECT_EQ(throttle(), 10.0f / rc::kPedalDivisor);
        const float scaled = 64.0f * rc::kAxisScale;
        EXPECT_EQ(steer(), rc::kInputConst - scaled);
        g().poke8(kControls + 43, 0x3a);
        process();
        EXPECT_EQ(brake(), 3.0f / rc::kPedalDivisor);
        EXPECT_EQ(throttle(), rc::kOff);
    }
}

// The digital pad: steering ramps (near step, then far step) up to the
// limit; 0x1000 wins over 0x2000; recentring stops exactly at the off
// value; the throttle ramps and is capped; the brake is all or nothing.
TEST_F(PlayerControls, DigitalPadRamps) {
    g().poke8(kControls + 41, 0);
    g().poke32(kDevice + 56, 0);
    const float limit = rc::kInputConst * rc::kInputConst;
    const float near = rc::kNearFraction * limit;
    struct Case {
        uint32_t held;
        float steer_in, steer_out, throttle_in, throttle_out, brake_out;
    } cases[] = {
        {0x1000, -0.2f, rc::kOff + rc::kStepNear, 0.0f, 0.0f, 0.0f},          // from the other side: off first
        {0x1000 | 0x2000, 0.1f, 0.1f + rc::kStepNear, 0.0f, 0.0f, 0.0f},     // positive wins
        {0x1000, near, near + rc::kStepFar, 0.0f, 0.0f, 0.0f},               // at near: far step
        {0x1000, limit - 0.01f, limit, 0.0f, 0.0f, 0.0f},                    // capped at the limit
        {0x2000, 0.3f, rc::kOff - rc::kStepNear, 0.0f, 0.0f, 0.0f},
        {0x2000, -limit + 0.01f, -limit, 0.0f, 0.0f, 0.0f},
        {0, 0.01f, rc::kOff, 0.0f, 0.0f, 0.0f},                              // recentring ends exactly at off
        {0, -0.01f, rc::kOff, 0.0f, 0.0f, 0.0f},
        {0, 0.5f, 0.5f - rc::kRamp, 0.0f, 0.0f, 0.0f},
        {0x400, 0.0f, 0.0f, 0.2f, 0.2f + rc::kRamp, 0.0f},
        {0x400, 0.0f, 0.0f, rc::kInputConst - 0.01f, rc::kInputConst, 0.0f},  // capped at full
        {0, 0.0f, 0.0f, 0.02f, rc::kOff, 0.0f},                               // floored at off
        {0x800, 0.0f, 0.0f, 0.0f, 0.0f, rc::kInputConst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " " + std::to_string(c.steer_in));
        g().poke32(kControls + 20, c.held);
        g().poke_f32(kInput + 8, c.steer_in);
        g().poke_f32(kInput + 12, c.throttle_in);
        process();
        EXPECT_EQ(steer(), c.steer_out);
        EXPECT_EQ(throttle(), c.throttle_out);
        EXPECT_EQ(brake(), c.brake_out);
    }
    // A steer already at off is not reset to it: with a zero step, steering
    // negative keeps -0.
    g().poke_f32(0x10c2d0, 0.0f);
    g().poke32(kControls + 20, 0x2000);
    g().poke_f32(kInput + 8, -0.0f);
    process();
    EXPECT_EQ(g().peek32(kInput + 8), 0x80000000u);
    g().poke_f32(0x10c2d0, rc::kStepNear);
    // Arcade mode above the speed threshold narrows the limit (fused).
    arcade = 1;
    const float speed = arcade_speed_near(70.0f);
    g().poke_f32(kRacer + 64, speed);
    g().poke32(kControls + 20, 0x1000);
    g().poke_f32(kInput + 8, 0.7f);
    bed.clear_log();
    process();
    const float k = arcade_limit(speed);
    EXPECT_EQ(steer(), k * k);
    // The digital pad asks for the mode itself (adjustSteering is not run).
    const auto asked = bed.calls_to(kIsArcade);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].lr, 0x98ccu);
}

// Gear shifts: automatic and manual, up before down.
TEST_F(PlayerControls, Gearbox) {
    g().poke8(kControls + 41, 3);  // no steering kind: pedals untouched
    struct Case {
        uint8_t automatic;
        int8_t from;
        uint32_t pressed;
        int8_t to;
    } cases[] = {
        {1, 0, 2, -1}, {1, -1, 2, -1}, {1, 3, 2, 0},  {1, -1, 1, 0}, {1, 0, 1, 5}, {1, 2, 1, 5},
        {0, 5, 1, 5},  {0, 4, 1, 5},   {0, -1, 2, -1}, {0, 0, 2, -1}, {0, 2, 3, 2}, {1, 2, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.automatic) + " " + std::to_string(c.from) + " " + std::to_string(c.pressed));
        g().poke8(kCar + 4838, c.automatic);
        g().poke8(kInput + 24, static_cast<uint8_t>(c.from));
        g().poke32(kControls + 24, c.pressed);
        g().poke_f32(kInput + 8, 0.25f);
        process();
        EXPECT_EQ(static_cast<int8_t>(g().peek8(kInput + 24)), c.to);
        EXPECT_EQ(g().peek8(kInput + 25), 1u);
        EXPECT_EQ(steer(), 0.25f) << "another device kind leaves the steering";
    }
}

// The clutch is out while button 0x40 is held, fully in otherwise; other
// held buttons do not matter.
TEST_F(PlayerControls, ClutchFollowsButton40) {
    g().poke8(kControls + 41, 3);
    for (const uint32_t held : {0x0u, 0x40u, 0xffffffbfu, 0x41u}) {
        SCOPED_TRACE(held);
        g().poke32(kControls + 20, held);
        g().poke_f32(kInput + 20, 9.0f);
        process();
        EXPECT_EQ(g().peek_f32(kInput + 20), (held & 0x40u) != 0 ? rc::kOff : rc::kInputConst);
    }
}

// The four hooks at their points: begin with the arguments, prepare with
// r28 the Racer, r29 the SimCar and r30/r31 the records, restore only on the pad path, finish with r28 the
// Racer and r30/r31 the records again, whatever the prepare hook left in them; the four
// watch nodes are added once, to the default list.
TEST_F(PlayerControls, HooksAtTheirPoints) {
    hooks.hooks().controls_custom_prepare = [](PPCContext* c) {
        g_hooks.push_back("prepare r28=" + std::to_string(c->r[28]) + " r30=" + std::to_string(c->r[30]) +
                          " r31=" + std::to_string(c->r[31]));
        EXPECT_EQ(c->r[29], kCar) << "the SimCar in r29, as the guest keeps it";
        c->r[28] = c->r[30] = c->r[31] = 0;
    };
    g().poke8(kControls + 41, 0);
    process();
    process();
    const std::vector<std::string> want = {
        "begin r3=" + std::to_string(kControls) + " r6=" + std::to_string(kCar),
        "prepare r28=" + std::to_string(kRacer) + " r30=" + std::to_string(kControls) +
            " r31=" + std::to_string(kInput),
        "restore",
        "finish r28=" + std::to_string(kRacer) + " r30=" + std::to_string(kControls) +
            " r31=" + std::to_string(kInput),
    };
    EXPECT_EQ(std::vector<std::string>(g_hooks.begin(), g_hooks.begin() + 4), want);
    const auto added = bed.calls_to(kDbgAdd);
    ASSERT_EQ(added.size(), 4u);
    const uint32_t nodes[4] = {0x177840u, 0x177858u, 0x1778acu, 0x1778c4u};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(added[i].r(3), 0u) << "list 0 names the default watch list";
        EXPECT_EQ(added[i].r(4), nodes[i]) << i;
    }
    g_hooks.clear();
    g().poke8(kControls + 41, 7);
    process();
    EXPECT_EQ(g_hooks.size(), 3u) << "no restore off the pad path";
}

// adjustSteering: only in arcade mode strictly above the threshold.
TEST_F(PlayerControls, AdjustSteering) {
    struct Case {
        uint32_t arcade;
        float speed, want;
    };
    const float fast = arcade_speed_near(80.0f);
    const Case cases[] = {
        {0, 80.0f, 0.5f},
        {1, rc::kArcadeSpeed, 0.5f},
        {1, fast, arcade_limit(fast) * 0.5f},
    };
    for (const Case& c : cases) {
        arcade = c.arcade;
        g().poke_f32(kRacer + 64, c.speed);
        bed.ctx()->r[3] = kRacer;
        bed.ctx()->f[1] = 0.5f;
        bed.run(kAdjustSteering);
        EXPECT_EQ(bed.ctx()->f[1], c.want) << c.arcade << " " << c.speed;
    }
}

// CtlSeekTo: a step beyond the distance lands on the target exactly.
TEST_F(PlayerControls, CtlSeekTo) {
    struct Case {
        float value, target, step, want;
    } cases[] = {
        {1.0f, 1.0f, 0.5f, 1.0f}, {0.0f, 1.0f, 0.25f, 0.25f}, {0.0f, 0.1f, 0.25f, 0.1f},
        {1.0f, 0.0f, 0.25f, 0.75f}, {0.3f, 0.2f, 0.25f, 0.2f}, {0.5f, 0.25f, 0.25f, 0.25f},
        // A distance that rounds to exactly minus the step takes the step, not the target.
        {1.0f, 1e-9f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        bed.ctx()->f[1] = c.value;
        bed.ctx()->f[2] = c.target;
        bed.ctx()->f[3] = c.step;
        bed.run(kCtlSeekTo);
        EXPECT_EQ(bed.ctx()->f[1], c.want) << c.value << " -> " << c.target;
    }
}

// ConvertCarsimM2: the third axis mirrored; zeros come out negative.
TEST_F(PlayerControls, ConvertCarsimM2) {
    constexpr uint32_t kM = 0x3d0000, kP = 0x3d0040, kOut = 0x3d0080;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 9; ++i) g().poke_f32(kM + 4 * i, identity[i]);
    g().poke_f32(kP, 1.0f);
    g().poke_f32(kP + 4, 2.0f);
    g().poke_f32(kP + 8, 3.0f);
    g().poke32(kOut + 48, 0xabcdabcd);
    bed.ctx()->r[3] = kM;
    bed.ctx()->r[4] = kP;
    bed.ctx()->r[5] = kOut;
    bed.run(kConvert);
    const uint32_t want[12] = {0x3f800000, 0, 0x80000000, 0, 0x3f800000, 0x80000000, 0x80000000, 0x80000000,
                               0x3f800000, 0x3f800000, 0x40000000, 0xc0400000};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(g().peek32(kOut + 4 * i), want[i]) << i;
    EXPECT_EQ(g().peek32(kOut + 48), 0xabcdabcdu);
}
