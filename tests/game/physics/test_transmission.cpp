// Clutch set-up, gear choice, the stick-slip clutch and differentials, and
// the powertrain's traction control, starter and crank integration.
#include <cmath>
#include <string>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kInitTx = fn(0x48760), kPowertrain = fn(0x48d84), kTransmission = fn(0x48aa4),
                   kShift = fn(0x48984), kEngineTorque = fn(0x48560), kStarter = fn(0x48700);

class Drivetrain : public CarTest {
protected:
    Drivetrain() {
        car = bare_car();
        chassis = w(car);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t wheel = data.new_object(chassis);
            g().poke32(car + 4 + 4 * i, wheel);
            g().poke_f32(wheel + 320, 1.0f + 0.1f * static_cast<float>(i));
            g().poke32(car + 20 + 4 * i, data.copy_tire(car));
        }
        g().poke_f32(car + 52 + 32, 0.2f);       // engine inertia
        g().poke_f32(car + 52 + 724, 5.0f);      // its inverse
        g().poke_f32(car + 4844, 1.0f);          // torque scale
    }
    uint32_t wheel(uint32_t i) { return w(car + 4 + 4 * i); }
    uint32_t car, chassis;
    uint32_t T() { return car + 808; }
    uint32_t E() { return car + 52; }
    void shift() {
        ctx()->r[3] = car;
        ctx()->r[4] = T();
        ctx()->r[5] = E();
        run_ok(kShift);
    }
};

// The set-up copies the block first.
class Gearbox : public Drivetrain {
protected:
    Gearbox() {
        for (uint32_t i = 0; i < 256; i += 4) g().poke32(T() + i, w(data.transmission_block + i));
    }
};

TEST_F(Gearbox, ClutchConstantsFromTheReflectedInertia) {
    ctx()->r[3] = car;
    ctx()->f[1] = data.dt;
    run_ok(kInitTx);
    const uint32_t node = w(chassis + 476);
    ASSERT_NE(node, 0u);
    EXPECT_EQ(w(node), fn(0x48d84));
    EXPECT_EQ(w(w(node + 8)), car);

    const float rho = 1.0f / data.dt;
    // First gear 3.4 against first reverse: the larger square of the two.
    for (const float reverse : {-3.2f, -3.6f}) {
        SCOPED_TRACE(reverse);
        g().poke_f32(T() + 8, reverse);
        ctx()->r[3] = car;
        ctx()->f[1] = data.dt;
        run_ok(kInitTx);
        const float s = reverse * reverse > 3.4f * 3.4f ? reverse * reverse : 3.4f * 3.4f;
        const float J = ((1.3f + 1.2f) / (3.9f * 3.9f)) / s;
        const float KI = (J * 0.2f) / (J + 0.2f);
        const float stiff = k(0x148fe4) * ((0.2f * ((rho * rho) * 0.2f)) * KI);
        expect_bits(f(T() + 212), stiff, "clutch stiffness");
        expect_bits(f(T() + 216), 1.0f / stiff, "compliance");
        expect_bits(f(T() + 224), 1.0f / 800.0f, "engage slope");
        expect_bits(f(T() + 220), 0.7f * -std::sqrt(k(0x148fe8) * (stiff * KI)), "clutch damping");
    }
    // A second final drive adds its axle (wheels 0 and 1 through 2.0); a
    // centre drive of 1.5 divides the sum by its ratio squared.
    g().poke_f32(T() + 8, -3.2f);
    for (const bool centre : {false, true}) {
        SCOPED_TRACE(centre ? "centre drive" : "no centre drive");
        g().poke32(T() + 100, 1);
        g().poke32(T() + 100 + 4, 0);
        g().poke32(T() + 100 + 8, 1);
        g().poke_f32(T() + 100 + 12, 2.0f);
        g().poke32(T() + 132, centre ? 1 : 0);
        g().poke_f32(T() + 132 + 12, 1.5f);
        ctx()->r[3] = car;
        ctx()->f[1] = data.dt;
        run_ok(kInitTx);
        float J = (1.3f + 1.2f) / (3.9f * 3.9f) + (1.1f + 1.0f) / (2.0f * 2.0f);
        if (centre) J = J / (1.5f * 1.5f);
        J = J / (3.4f * 3.4f);
        const float KI = (J * 0.2f) / (J + 0.2f);
        expect_bits(f(T() + 212), k(0x148fe4) * ((0.2f * ((rho * rho) * 0.2f)) * KI), "clutch stiffness");
    }
}

// No room for the power-train's force node: the set-up stops the game with
// its message and writes nothing into the transmission.
TEST_F(Gearbox, NoForceNodePunts) {
    bed.fake(fn(0x3ec44), [](PPCContext* c) { c->r[3] = 0; });
    const float stiffness = f(T() + 212);
    bed.clear_printed();
    ctx()->r[3] = car;
    ctx()->f[1] = data.dt;
    const RunResult r = bed.run(kInitTx);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(bed.printed().find("no powertrain"), std::string::npos) << bed.printed();
    expect_bits(f(T() + 212), stiffness, "clutch stiffness kept");
}

TEST_F(Gearbox, ShiftPointsAndSelector) {
    const float to_speed = 1.0f / k(0x148fd0);
    g().poke_f32(T() + 224, 1.0f / 1200.0f);
    g().poke8(car + 4838, 1);
    struct Case {
        int8_t selector, gear;
        float rpm, throttle;
        int8_t want;
    } cases[] = {
        {0, 3, 4000.0f, 0.5f, 0},      // neutral straight through
        {-1, 3, 4000.0f, 0.5f, -1},    // reverse straight through
        {4, 0, 3000.0f, 0.5f, 1},      // no gear yet: first
        {4, 2, 5500.0f, 0.5f, 3},      // at the light upshift rpm: up
        {2, 2, 5500.0f, 0.5f, 2},      // never above the selector
        {1, 3, 1999.0f, 0.5f, 2},      // a selector of first: down one gear at a time
        {4, 3, 2000.0f, 0.5f, 3},      // at the light downshift rpm: stays
        {4, 3, 1999.0f, 0.5f, 2},      // below it: down
        {4, 1, 1000.0f, 0.5f, 1},      // never below first
        {4, 2, 5500.0f, 0.8f, 2},      // heavy throttle at its threshold: later upshift
        {4, 2, 2500.0f, 0.8f, 1},      // and earlier downshift
    };
    for (const Case& c : cases) {
        g().poke8(car + 4836, static_cast<uint8_t>(c.selector));
        g().poke8(T() + 248, static_cast<uint8_t>(c.gear));
        g().poke_f32(E() + 748, c.rpm * to_speed);
        g().poke_f32(car + 4824, c.throttle);
        shift();
        EXPECT_EQ(static_cast<int8_t>(g().peek8(T() + 248)), c.want) << c.rpm << " " << int(c.selector);
    }
    // The automatic clutch engages over its span above its rpm.
    for (float rpm : {1000.0f, 1200.0f, 1800.0f, 4000.0f}) {
        g().poke_f32(E() + 748, rpm * to_speed);
        shift();
        const float n = (rpm * to_speed) * k(0x148fd0);
        const float want = 1200.0f > n ? 0.0f : std::min((n - 1200.0f) * (1.0f / 1200.0f), 1.0f);
        expect_bits(f(T() + 244), want, "engagement");
    }
    // Manual: gear and clutch straight from the inputs.
    g().poke8(car + 4838, 0);
    g().poke8(car + 4836, static_cast<uint8_t>(-1));
    g().poke_f32(car + 4832, 0.4f);
    shift();
    EXPECT_EQ(static_cast<int8_t>(g().peek8(T() + 248)), -1);
    EXPECT_EQ(f(T() + 244), 0.4f);
}

class Clutch : public Gearbox {
protected:
    Clutch() {
        bed.fake(kShift);  // the gear and engagement set by each case
        put_floats(T() + 212, {1000.0f, 1.0f / 1000.0f, -2.0f});
        g().poke8(T() + 248, 1);
        g().poke_f32(T() + 244, 1.0f);
        g().poke_f32(E() + 748, 200.0f);
        g().poke_f32(chassis + 420, 0.01f);
        for (uint32_t i = 0; i < 4; ++i) g().poke_f32(wheel(i) + 108, 14.0f + static_cast<float>(i));
    }
    void transmission() {
        ctx()->r[3] = car;
        run_ok(kTransmission);
    }
};

TEST_F(Clutch, StickSlipAndTheDrivenWheels) {
    // Rear axle: input (17 + 16) · 3.9 · 0.5; plate = 3.4 × that.
    const float shaft = ((17.0f + 16.0f) * 3.9f) * k(0x148fec);
    const float plate = 3.4f * shaft;
    const float slip = 200.0f - plate;
    struct Case {
        float windup0, engagement, dt;
        const char* what;
    } cases[] = {
        {0.4f, 1.0f, 0.0f, "spring equal to the capacity: sticks"},
        {0.0f, 1.0f, 0.01f, "sticking, damped"},
        {2.0f, 1.0f, 0.01f, "slips forward"},
        {-2.0f, 1.0f, 0.01f, "slips backward"},
        {0.3f, 0.0f, 0.01f, "no capacity: wind-up reset"},
    };
    for (const Case& c : cases) {
        g().poke_f32(chassis + 420, c.dt);
        g().poke_f32(T() + 240, c.windup0);
        g().poke_f32(T() + 244, c.engagement);
        g().poke_f32(E() + 740, 0.0f);
        for (uint32_t i = 0; i < 4; ++i) g().poke_f32(wheel(i) + 132, 0.0f);
        transmission();
        const float cap = c.engagement * 400.0f;
        float windup = std::fmaf(slip, c.dt, c.windup0);
        const float q = 1000.0f * windup;
        float t;
        if (c.dt == 0.0f) {
            EXPECT_EQ(q, cap);
        }
        if (q > cap) {
            t = cap;
            windup = (1.0f / 1000.0f) * cap;
        } else if (-cap > q) {
            t = -cap;
            windup = (1.0f / 1000.0f) * -cap;
        } else {
            t = std::min(std::max(std::fmaf(-2.0f, slip, q), -cap), cap);
        }
        expect_bits(f(T() + 240), windup, c.what);
        expect_bits(f(E() + 740), t, c.what);
        const float out = 3.4f * t;
        expect_bits(f(T() + 236), out, c.what);
        const float u = k(0x148fec) * (3.9f * out);
        expect_bits(f(wheel(2) + 132), 0.0f - u, c.what);
        expect_bits(f(wheel(3) + 132), 0.0f - u, c.what);
        EXPECT_EQ(f(wheel(0) + 132), 0.0f);
        expect_bits(f(T() + 252), std::fmaf(16.0f, 0.33f, 0.33f * 17.0f) * k(0x148fec), "ground speed");
        // The rear differential keeps its own input and ground speeds.
        expect_bits(f(T() + 68 + 24), shaft, "the differential's input speed");
        expect_bits(f(T() + 68 + 28), std::fmaf(16.0f, 0.33f, 0.33f * 17.0f) * k(0x148fec),
                    "the differential's ground speed");
    }
    EXPECT_EQ(f(T() + 240), 0.0f);

    // A spring exactly at the capacity still sticks: its damping (the engine
    // now faster than the plate) takes the torque below the capacity.
    g().poke_f32(E() + 748, 300.0f);
    g().poke_f32(chassis + 420, 0.0f);
    g().poke_f32(T() + 240, 0.4f);
    g().poke_f32(T() + 244, 1.0f);
    g().poke_f32(E() + 740, 0.0f);
    transmission();
    expect_bits(f(T() + 240), 0.4f, "wind-up at the capacity");
    expect_bits(f(E() + 740), std::fmaf(-2.0f, 300.0f - plate, 400.0f), "damped below the capacity");
    g().poke_f32(E() + 748, 200.0f);

    // Two driven axles: each takes the whole output torque.
    g().poke32(T() + 100, 1);
    g().poke32(T() + 104, 0);
    g().poke32(T() + 108, 1);
    g().poke_f32(T() + 112, 2.0f);
    g().poke_f32(T() + 240, 0.0f);
    g().poke_f32(T() + 244, 1.0f);
    for (uint32_t i = 0; i < 4; ++i) g().poke_f32(wheel(i) + 132, 0.0f);
    transmission();
    EXPECT_NE(f(T() + 236), 0.0f);
    const float out = f(T() + 236);
    expect_bits(f(wheel(0) + 132), 0.0f - k(0x148fec) * (2.0f * out), "front axle");
    expect_bits(f(wheel(3) + 132), 0.0f - k(0x148fec) * (3.9f * out), "rear axle");
    expect_bits(f(T() + 228), 3.4f, "ratio");
}

TEST_F(Clutch, SpreadInputs) {
    Spread rnd(23);
    for (int n = 0; n < 24; ++n) {
        const float wa = rnd(-5.0f, 60.0f), wb = rnd(-5.0f, 60.0f);
        const float speed = 3.4f * (((wb + wa) * 3.9f) * k(0x148fec)) + rnd(-20.0f, 20.0f);
        const float windup0 = rnd(-0.1f, 0.1f), engagement = rnd(0.5f, 1.0f), dt = rnd(0.002f, 0.02f);
        g().poke_f32(wheel(2) + 108, wa);
        g().poke_f32(wheel(3) + 108, wb);
        g().poke_f32(E() + 748, speed);
        g().poke_f32(T() + 240, windup0);
        g().poke_f32(T() + 244, engagement);
        g().poke_f32(chassis + 420, dt);
        g().poke_f32(E() + 740, 0.0f);
        transmission();
        const float shaft = ((wb + wa) * 3.9f) * k(0x148fec);
        const float plate = 3.4f * shaft;
        expect_bits(f(T() + 232), plate, "plate speed");
        expect_bits(f(T() + 252), std::fmaf(wa, 0.33f, 0.33f * wb) * k(0x148fec), "ground speed");
        const float cap = engagement * 400.0f;
        float windup = std::fmaf(speed - plate, dt, windup0);
        const float q = 1000.0f * windup;
        float t;
        if (q > cap) {
            t = cap;
            windup = (1.0f / 1000.0f) * cap;
        } else if (-cap > q) {
            t = -cap;
            windup = (1.0f / 1000.0f) * -cap;
        } else {
            t = std::min(std::max(std::fmaf(-2.0f, speed - plate, q), -cap), cap);
        }
        expect_bits(f(T() + 240), windup, "windup");
        expect_bits(f(E() + 740), t, "clutch torque");
    }
}

// A sticking clutch with a damping other than -2 (whose products are
// exact): the ground speed, the wind-up and the damped torque are fused
// steps, and the wheel speeds, engine speed, wind-up and step are moved
// until unfusing any one of them changes its word.
TEST_F(Clutch, EachFusedStepShows) {
    constexpr float kDamping = -2.3f;
    g().poke_f32(T() + 220, kDamping);
    // in: the wheels' spins, the engine speed, the wind-up, the step.
    auto clutch = [](const std::vector<float>& in) -> FusedModel {
        return [in](FusedSteps& s) {
            const float wa = in[0], wb = in[1];
            const float ground = s.fma(wa, 0.33f, 0.33f * wb) * k(0x148fec);
            const float plate = 3.4f * (((wb + wa) * 3.9f) * k(0x148fec));
            const float windup = s.fma(in[2] - plate, in[4], in[3]);
            const float q = 1000.0f * windup;
            const float t = std::min(std::max(s.fma(kDamping, in[2] - plate, q), -400.0f), 400.0f);
            return std::vector<float>{ground, windup, t, q};
        };
    };
    auto sticks = [&clutch](const std::vector<float>& in) {
        FusedSteps fused;
        const float q = clutch(in)(fused)[3];
        return q < 400.0f && q > -400.0f;
    };
    std::vector<float> in{14.3f, 15.7f, 203.1f, 0.05f, 0.01f};
    ASSERT_TRUE(pick_inputs(in, clutch, sticks)) << testing::PrintToString(hidden_steps(clutch(in)));
    g().poke_f32(wheel(2) + 108, in[0]);
    g().poke_f32(wheel(3) + 108, in[1]);
    g().poke_f32(E() + 748, in[2]);
    g().poke_f32(T() + 240, in[3]);
    g().poke_f32(chassis + 420, in[4]);
    g().poke_f32(E() + 740, 0.0f);
    transmission();
    FusedSteps fused;
    const std::vector<float> want = clutch(in)(fused);
    expect_bits(f(T() + 252), want[0], "ground speed");
    expect_bits(f(T() + 240), want[1], "windup");
    expect_bits(f(E() + 740), want[2], "clutch torque");
}

TEST_F(Clutch, NeutralAndGearsOutsideTheTableDriveNothing) {
    // Two gears outside the tables: reported at most once a run (once
    // here, or not at all when an earlier test of the process was first).
    testing::internal::CaptureStderr();
    for (int8_t gear : {0, 20, -5}) {
        g().poke8(T() + 248, static_cast<uint8_t>(gear));
        g().poke_f32(T() + 240, 0.25f);
        g().poke_f32(E() + 740, 7.0f);
        transmission();
        EXPECT_EQ(f(T() + 228), 0.0f) << int(gear);
        EXPECT_EQ(f(T() + 240), 0.25f);
        EXPECT_EQ(f(E() + 740), 7.0f);
        EXPECT_EQ(f(wheel(2) + 132), 0.0f);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t reports = 0;
    for (size_t at = err.find("lies outside the gear tables"); at != std::string::npos;
         at = err.find("lies outside the gear tables", at + 1))
        ++reports;
    EXPECT_LE(reports, 1u) << err;
}

// The ratio table runs from the lowest gear for fifteen gears: its first
// and last gears take their own ratios, the gears just outside none.
TEST_F(Clutch, TheTableSpansFifteenGearsFromTheLowest) {
    for (uint32_t i = 0; i < 15; ++i) g().poke_f32(T() + 8 + 4 * i, 1.0f + static_cast<float>(i));
    struct Case {
        int32_t lowest, gear;
        float ratio;
    } cases[] = {{-1, -1, 1.0f}, {-1, 13, 15.0f}, {-1, 14, 0.0f}, {2, 1, 0.0f}, {2, 2, 1.0f}, {2, 16, 15.0f}};
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        g().poke32(T(), static_cast<uint32_t>(c.lowest));
        g().poke8(T() + 248, static_cast<uint8_t>(c.gear));
        transmission();
        EXPECT_EQ(f(T() + 228), c.ratio) << c.lowest << " " << c.gear;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(Gearbox, PowertrainTractionStarterAndCrank) {
    const uint32_t node = data.new_node(chassis, 4);
    g().poke32(w(node + 8), car);
    bed.fake(kEngineTorque, [](PPCContext* c) { c->f[1] = 150.0f; });
    std::vector<uint32_t> starter_engines;  // r3 of each starter call
    bed.fake(kStarter, [&](PPCContext* c) {
        starter_engines.push_back(c->r[3]);
        c->f[1] = 40.0f;
    });
    bed.fake(kTransmission, [&](PPCContext*) {
        g().poke_f32(E() + 740, f(E() + 740) - 10.0f);  // the clutch's reaction
    });
    g().poke_f32(car + 4844, 0.9f);
    g().poke_f32(chassis + 420, 0.01f);
    g().poke8(car + 4836, 3);
    g().poke8(T() + 248, 2);
    struct Case {
        uint8_t traction, auto_throttle, starter;
        float slip_a, slip_b, speed;
        bool cut;
    } cases[] = {
        {0, 0, 0, 9.0f, 9.0f, 10.0f, false},
        {1, 0, 0, 1.0f, 1.0f, 3.0f, false},  // slip 1 against limit 2
        {1, 0, 0, 2.0f, 2.0f, 3.0f, false},  // slip equal to the limit: no cut
        {1, 0, 1, 2.5f, 2.5f, 3.0f, true},   // cut, the starter still adds
        {1, 1, 0, 2.5f, 2.5f, 3.0f, false},  // the automatic throttle's limit is 3
        {1, 0, 0, 3.0f, 3.0f, -20.0f, false},  // fast (either way): limit × 0.2 × 20
        {1, 0, 0, 2.5f, 2.5f, 3.0f, false},  // no drive torque: no cut
    };
    for (const Case& c : cases) {
        const bool no_drive = &c == &cases[std::size(cases) - 1];
        // The torque routine leaves r3 as any callee may: not the engine.
        bed.fake(kEngineTorque, [no_drive](PPCContext* r) {
            r->f[1] = no_drive ? 0.0f : 150.0f;
            r->r[3] = 0xdead0000u;
        });
        starter_engines.clear();
        g().poke8(car + 4815, c.traction);
        g().poke8(car + 4813, c.auto_throttle);
        g().poke8(car + 4837, c.starter);
        g().poke8(car + 4929, 0);
        g().poke_f32(w(car + 28) + 540, c.slip_a);
        g().poke_f32(w(car + 32) + 540, c.slip_b);
        g().poke_f32(chassis + 8, c.speed);
        g().poke_f32(E() + 748, 100.0f);
        ctx()->r[3] = chassis;
        ctx()->r[4] = node;
        run_ok(kPowertrain);
        const float drive = no_drive ? 0.0f : 0.9f * 150.0f;
        expect_bits(f(E() + 736), drive, "drive torque");
        EXPECT_EQ(starter_engines, std::vector<uint32_t>(c.starter, E())) << "the starter's engine";
        float net = c.cut ? 0.0f : drive;
        if (c.starter) net = net + 40.0f;
        net = net - 10.0f;
        EXPECT_EQ(g().peek8(car + 4929), c.cut ? 1u : 0u) << c.slip_a;
        expect_bits(f(E() + 740), net, "net torque");
        const float accel = 5.0f * net;
        expect_bits(f(E() + 744), accel, "angular accel");
        expect_bits(f(E() + 748), std::fmaf(accel, 0.01f, 100.0f), "engine speed");
    }
    bed.fake(kEngineTorque, [](PPCContext* c) { c->f[1] = 150.0f; });
    // In reverse the slip counts backwards, so forward slip never cuts; in
    // neutral it counts as it is.
    for (const auto& [gear, cut] : {std::pair<int8_t, bool>{-1, false}, {0, true}, {1, true}}) {
        g().poke8(T() + 248, static_cast<uint8_t>(gear));
        g().poke8(car + 4815, 1);
        g().poke8(car + 4813, 0);
        g().poke8(car + 4837, 0);
        g().poke8(car + 4929, 0);
        g().poke_f32(w(car + 28) + 540, 2.5f);
        g().poke_f32(w(car + 32) + 540, 2.5f);
        g().poke_f32(chassis + 8, 3.0f);
        g().poke_f32(E() + 748, 100.0f);
        ctx()->r[3] = chassis;
        ctx()->r[4] = node;
        run_ok(kPowertrain);
        EXPECT_EQ(g().peek8(car + 4929), cut ? 1u : 0u) << int(gear);
    }
    g().poke8(T() + 248, 2);

    // The crank integration with spread torques and steps.
    Spread rnd(29);
    g().poke8(car + 4815, 0);
    g().poke8(car + 4837, 0);
    for (int n = 0; n < 16; ++n) {
        const float tq = rnd(-200.0f, 300.0f), dt = rnd(0.002f, 0.02f), speed = rnd(0.0f, 20.0f);
        bed.fake(kEngineTorque, [tq](PPCContext* c) { c->f[1] = tq; });
        g().poke_f32(chassis + 420, dt);
        g().poke_f32(E() + 748, speed);
        ctx()->r[3] = chassis;
        ctx()->r[4] = node;
        run_ok(kPowertrain);
        const float accel = 5.0f * ((0.9f * tq) - 10.0f);
        expect_bits(f(E() + 748), std::fmaf(accel, dt, speed), "engine speed");
    }
}

}  // namespace
