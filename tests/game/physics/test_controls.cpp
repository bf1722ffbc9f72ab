// Driver controls: limits, manual steering through the ratio table and the
// left/right split, brakes, and the automatic steering, throttle and
// brake.
#include <cmath>
#include <iterator>
#include <tuple>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kDoControls = fn(0x46dc0), kDoAuto = fn(0x46f5c), kAckerman = fn(0x46c5c);

class Controls : public CarTest {
protected:
    Controls() {
        car = bare_car();
        chassis = w(car);
        put_floats(chassis + 276, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        for (uint32_t i = 0; i < 4; ++i) {
            g().poke32(car + 4 + 4 * i, data.new_object(chassis));
            const uint32_t b = data.block(92);
            g().poke_f32(b + 52, i < 2 ? 0.3f : 0.2f);
            g().poke32(car + 36 + 4 * i, b);
        }
    }
    void run_at(uint32_t at) {
        ctx()->r[3] = car;
        run_ok(at);
    }
    float wheel_steer(uint32_t i) { return f(w(car + 4 + 4 * i) + 496); }
    uint32_t car, chassis;
};

// The front split: atan(T·b / (b ∓ T·h)), h half the track.
void expect_split(Controls& t, float delta, float a_got, float b_got) {
    const float base = 1.3f - -1.2f, h = k(0x1471d4) * (0.75f - -0.75f);
    const float d = std::min(std::max(std::min(delta, k(0x1471d8)), k(0x1471dc)), k(0x1471d8));
    const float T = std::tan(d), off = T * h, n = T * base;
    expect_bits(a_got, std::atan(n / (base - off)), "wheel A");
    expect_bits(b_got, std::atan(n / (base + off)), "wheel B");
    (void)t;
}

TEST_F(Controls, ManualSteeringThroughTheRatioTable) {
    // The table's last ratio moved off 7.6: 7.6 - 5.1 is 2.5, whose products
    // with the fraction are exact.
    const float p[5] = {1.3f, 2.7f, 3.9f, 5.1f, 7.63f};
    g().poke_f32(data.setup + 156 + 16, p[4]);
    std::vector<float> inputs{0.0f, 0.1f, -0.43f, 0.75f, 1.0f, 1.5f, -3.0f};
    Spread rnd(31);
    for (int n = 0; n < 16; ++n) inputs.push_back(rnd(-1.2f, 1.2f));
    // The ratio factor of an input: the table position's fraction, then the
    // ratio, each one fused step.
    auto factor_of = [&p](FusedSteps& fs, float s) {
        float a = s < 0.0f ? -s : s;
        a = std::min(a, 1.0f);
        const int i = std::min(static_cast<int>(k(0x1471ec) * a), 3);
        const float u = k(0x1471ec) * fs.fnms(static_cast<float>(i), k(0x1471f0), a, 0);
        return 1.0f / fs.fma(u, p[i + 1] - p[i], p[i], 1);
    };
    // And an input in the last interval for which unfusing the ratio's step
    // changes the factor. The fraction's step cannot show: the planted step
    // 0.2475 times 0 to 3 is exact, and so is the input less that product.
    const auto picked = pick_near(0.85f, [&](float v) {
        return step_shows([&factor_of, v](FusedSteps& fs) { return std::vector<float>{factor_of(fs, v)}; }, 1);
    });
    ASSERT_TRUE(picked.has_value());
    inputs.push_back(*picked);
    for (float s : inputs) {
        g().poke_f32(car + 4820, s);
        run_at(kDoControls);
        const float command = 0.5f * s;
        expect_bits(f(car + 4912), command, "command (unclamped)");
        FusedSteps fused;
        const float factor = factor_of(fused, s);
        expect_bits(f(car + 4920), factor, "ratio factor");
        expect_bits(f(car + 4916), factor * command, "steer angle");
        if (s == 0.0f) {
            EXPECT_EQ(f(car + 4920), 1.0f / 1.3f);
            EXPECT_EQ(wheel_steer(0), 0.0f);
            EXPECT_EQ(wheel_steer(1), 0.0f);
        }
        expect_split(*this, factor * command, wheel_steer(0), wheel_steer(1));
    }
}

TEST_F(Controls, AckermanClampsAndSplits) {
    for (float delta : {0.3f, -0.2f, 2.0f, -5.0f}) {
        g().poke_f32(car + 4916, delta);
        ctx()->r[3] = car;
        ctx()->r[4] = w(car + 4);
        ctx()->r[5] = w(car + 8);
        run_ok(kAckerman);
        expect_split(*this, delta, wheel_steer(0), wheel_steer(1));
        if (delta > 0.0f) {
            EXPECT_GT(wheel_steer(0), wheel_steer(1)) << "the inner wheel turns further";
        }
    }
}

TEST_F(Controls, LimitsAndBrakes) {
    g().poke_f32(car + 4828, 0.8f);
    g().poke_f32(car + 4876, 31.0f);
    for (float d : {0.0f, 0.25f}) {
        g().poke_f32(car + 4904, d);
        run_at(kDoControls);
        const float limit = d == 0.0f ? 0.0f : 1200.0f * k(0x1471e4);
        for (uint32_t o : {chassis, w(car + 4), w(car + 8), w(car + 12), w(car + 16)}) {
            EXPECT_EQ(f(o + 396), d);
            expect_bits(f(o + 400), limit, "force limit");
            expect_bits(f(o + 404), limit, "torque limit");
        }
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = w(car + 36 + 4 * i);
        expect_bits(f(b + 72), 0.8f * (i < 2 ? 0.3f : 0.2f), "demand");
        EXPECT_EQ(f(b + 60), 31.0f);
    }
    // Only the four brakes: the word after their pointers (the engine
    // record's first) is not taken for a fifth.
    const uint32_t after = w(car + 52), decoy = data.block(128);
    g().poke32(car + 52, decoy);
    run_at(kDoControls);
    g().poke32(car + 52, after);
    EXPECT_TRUE(g().all_zero(decoy, 128));
    // Automatic braking leaves the brakes to the aid; automatic steering
    // leaves the steering alone.
    g().poke8(car + 4812, 1);
    g().poke8(car + 4814, 1);
    g().poke_f32(car + 4828, 0.1f);
    g().poke_f32(car + 4820, 0.9f);
    g().poke_f32(car + 4916, 0.05f);
    run_at(kDoControls);
    EXPECT_EQ(f(w(car + 36) + 72), 0.8f * 0.3f);
    EXPECT_EQ(f(car + 4916), 0.05f);
}

TEST_F(Controls, PursuitSteering) {
    g().poke8(car + 4812, 1);
    put(chassis + 228, {0.0f, 0.0f, 0.0f});
    const float wb = 1.3f - -1.2f;
    struct Case {
        float x, z;
    } cases[] = {
        {0.04f, 30.0f},   // straight ahead: the dead band
        {-0.04f, 30.0f},
        {-0.05f, 30.0f},  // on either edge of the band: steered
        {0.05f, 30.0f},
        {5.0f, 40.0f},    // a wide arc
        {-3.0f, 12.0f},
        {2.5f, 2.5f},     // on the arc whose radius is the wheelbase
        {1.0f, 0.5f},     // inside it
        {2.5f, 2.6f},     // just outside: asin near a right angle, clamped
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    Spread rnd(37);
    for (int n = 0; n < 16; ++n) all.push_back({rnd(-8.0f, 8.0f), rnd(-6.0f, 8.0f)});
    // The steering angle toward a point; the arc's squared distance is one
    // fused step.
    auto angle_of = [wb](FusedSteps& fs, float px, float pz) {
        float delta = 0.0f;
        if (!(k(0x1471f8) < px && px < k(0x1471f4))) {
            const float R = fs.fma(px, px, pz * pz) / (k(0x1471fc) * px);
            if (R > wb || R < -wb) delta = -std::asin(wb / R);
            delta = std::max(std::min(delta, k(0x1471e8)), k(0x147200));
        }
        return delta;
    };
    // And a point for which unfusing that step changes the angle.
    const auto picked = pick_near(5.0f, [&](float v) {
        return each_step_shows([&angle_of, v](FusedSteps& fs) { return std::vector<float>{angle_of(fs, v, 40.0f)}; });
    });
    ASSERT_TRUE(picked.has_value());
    all.push_back({*picked, 40.0f});
    for (const Case& c : all) {
        put(car + 4856, {c.x, 0.0f, c.z});
        run_at(kDoAuto);
        FusedSteps fused;
        const float delta = angle_of(fused, c.x, c.z);
        expect_bits(f(car + 4916), delta, "pursuit angle");
        if (c.z == 2.5f) {
            EXPECT_EQ(f(car + 4916), 0.0f);
        }
        expect_split(*this, delta, wheel_steer(0), wheel_steer(1));
    }
}

TEST_F(Controls, AutomaticThrottleAndBrake) {
    g().poke32(car + 808, static_cast<uint32_t>(-1));  // lowest gear
    g().poke8(car + 4813, 1);
    struct Case {
        int8_t gear, selector;
        float target, ground, engine;
        float want;
    } cases[] = {
        {0, 3, 30.0f, 10.0f, 100.0f, 0.0f},                 // neutral: no throttle
        {2, 3, 30.0f, 10.0f, 100.0f, std::min(0.1f * 20.0f, 0.65f)},
        {2, 3, 30.0f, 29.0f, 20.0f, 0.1f * 1.0f},
        {2, 3, 10.0f, 30.0f, 100.0f, 0.0f},                 // over speed: none
        {-1, -1, 5.0f, -2.0f, 100.0f, 0.0f},                // reverse negates the error
        {-1, -1, -5.0f, -2.0f, 100.0f, 0.1f * 3.0f},
        {2, 3, 30.0f, 29.0f, k(0x147204), 0.1f * 1.0f},  // at the starter speed: no starter
    };
    g().poke_f32(data.setup + 308, 0.1f);
    for (const Case& c : cases) {
        g().poke8(car + 1056, static_cast<uint8_t>(c.gear));
        g().poke8(car + 4836, static_cast<uint8_t>(c.selector));
        g().poke_f32(car + 4868, c.target);
        g().poke_f32(car + 1060, c.ground);
        g().poke_f32(car + 800, c.engine);
        g().poke8(car + 4815, 0);
        run_at(kDoAuto);
        float want = c.want;
        if (c.gear != 0) {
            float e = c.target - c.ground;
            if (c.selector < 0) e = -e;
            want = std::max(0.1f * e, 0.0f);
            want = std::min(want, 0.5f + 0.05f * static_cast<float>(c.gear + 1));
        }
        expect_bits(f(car + 4824), want, "throttle");
        EXPECT_EQ(g().peek8(car + 4815), 1u);
        EXPECT_EQ(g().peek8(car + 4837), c.engine < k(0x147204) ? 1u : 0u);
    }
    // A gear past the throttle-limit table: its limit is +0. Short of the
    // target that is the throttle; at the target in reverse the negated
    // error -0 is no more than the limit and stays as it is.
    g().poke8(car + 1056, 20);
    g().poke_f32(car + 1060, 10.0f);
    for (auto [selector, target, want] : {std::tuple{3, 30.0f, 0x00000000u}, {-1, 10.0f, 0x80000000u}}) {
        g().poke8(car + 4836, static_cast<uint8_t>(selector));
        g().poke_f32(car + 4868, target);
        run_at(kDoAuto);
        EXPECT_EQ(w(car + 4824), want) << "throttle, selector " << selector;
    }

    // The automatic brake, rolling forward and backward; standing still
    // counts as forward, below the target: no brake.
    g().poke8(car + 4813, 0);
    g().poke8(car + 4814, 1);
    g().poke_f32(car + 4872, 5.0f);
    for (float v : {12.0f, 5.0f, 2.0f, 0.0f, -3.0f, -40.0f}) {
        g().poke_f32(chassis + 8, v);
        g().poke8(car + 4816, 0);
        run_at(kDoAuto);
        float e = v - 5.0f;
        if (v < 0.0f) e = -e;
        const float want = std::min(std::max(0.2f * e, 0.0f), 0.9f);
        expect_bits(f(car + 4828), want, "brake");
        EXPECT_EQ(g().peek8(car + 4816), 1u);
        expect_bits(f(w(car + 36) + 72), want * 0.3f, "demand");
        if (v < 0.0f) {
            EXPECT_GT(want, 0.0f) << "rolling back brakes";
        }
    }
}

}  // namespace
