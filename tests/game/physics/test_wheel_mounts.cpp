// Wheel mounts (spring-dampers, locks, kinematic steering, angular spring)
// and anti-roll bars.
#include <cmath>
#include <cstring>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kMountfn = fn(0x41ad8), kArbarfn = fn(0x421ac), kSincos = fn(0x4a734);

const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

class Mount : public CarTest {
protected:
    Mount() {
        car = bare_car();
        chassis = w(car);
        wheel = data.new_object(chassis);
        t = data.copy_tire(car);
        node = data.new_node(chassis, 48);
        g().poke32(node + 4, wheel);
        m = w(node + 8);
        put_floats(m, {9000.0f, -300.0f, 40000.0f, -2000.0f, -3500.0f, 8000.0f, -250.0f, 700.0f, -20.0f, 600.0f,
                       -15.0f});
        g().poke32(m + 44, t);
        put_floats(wheel + 72, {kIdentity[0], 0, 0, 0, 1, 0, 0, 0, 1});
        put_floats(wheel + 276, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        put_floats(chassis + 276, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        put(wheel + 480, {-0.75f, -0.2f, 1.3f});
        put(wheel + 180, {-0.7631f, -0.1783f, 1.3117f});
        put(wheel + 0, {0.31f, -0.47f, 12.1f});
        put(chassis + 0, {0.2f, -0.13f, 11.9f});
        put(chassis + 108, {0.013f, 0.21f, -0.07f});
        put(wheel + 108, {35.0f, 0.2f, -0.05f});
    }
    void expect_vec(V3 got, V3 want, const char* what) {
        expect_bits(got.x, want.x, what);
        expect_bits(got.y, want.y, what);
        expect_bits(got.z, want.z, what);
    }
    void mount() {
        ctx()->r[3] = chassis;
        ctx()->r[4] = node;
        run_ok(kMountfn);
    }
    uint32_t car, chassis, wheel, t, node, m;
};

// The linear mount and the angular spring with no target rotations, bit
// for bit; the vertical damping by the sign of the relative velocity.
TEST_F(Mount, SpringDamperForcesAndTorques) {
    for (float wheel_vy : {-0.47f, -0.13f, 0.3f}) {  // below, equal to and above the chassis' rate
        for (uint32_t o : {chassis + 24, chassis + 132, wheel + 24, wheel + 132}) put(o, {0, 0, 0});
        put(chassis + 108, {0.0f, 0.21f, 0.0f});
        put(wheel + 180, {-0.7631f, 0.0f, 1.3117f});
        g().poke_f32(wheel + 4, wheel_vy);
        mount();
        const V3 r = vec(wheel + 180), wv = vec(wheel), cv = vec(chassis), w_c = vec(chassis + 108);
        const V3 u = gmat_t(kIdentity, wv);
        const V3 e = gcross(w_c, r);
        const V3 rel{(u.x - cv.x) - e.x, (u.y - cv.y) - e.y, (u.z - cv.z) - e.z};
        expect_bits(f(wheel + 192), rel.x, "rel x");
        expect_bits(f(wheel + 196), rel.y, "rel y");
        const float cy = rel.y > 0.0f ? -2000.0f : -3500.0f;
        const float Fy = std::fmaf(rel.y, cy, 40000.0f * (r.y - -0.2f));
        const float Fx = std::fmaf(rel.x, -300.0f, 9000.0f * (r.x - -0.75f));
        const float Fz = std::fmaf(rel.z, -250.0f, 8000.0f * (r.z - 1.3f));
        expect_bits(f(chassis + 24), -Fx, "chassis force x");
        expect_bits(f(chassis + 28), -Fy, "chassis force y");
        expect_bits(f(chassis + 32), -Fz, "chassis force z");
        const V3 wf = gmat(kIdentity, {Fx, Fy, Fz});
        expect_bits(f(wheel + 28), wf.y, "wheel force y");
        // Angular spring: identity orientation, so only damping acts.
        const V3 cw = gmat(kIdentity, w_c);
        const V3 ww = vec(wheel + 108);
        const V3 tau{0.0f, std::fmaf(ww.y - cw.y, -20.0f, 700.0f * 0.0f), std::fmaf(ww.z - cw.z, -15.0f, 600.0f * -0.0f)};
        expect_bits(f(wheel + 136), tau.y, "wheel torque y");
        expect_bits(f(wheel + 140), tau.z, "wheel torque z");
        const V3 back = gmat_t(kIdentity, tau);
        const V3 arm = gcross(r, {Fx, Fy, Fz});
        expect_bits(f(chassis + 132), (0.0f - arm.x) - back.x, "chassis torque x");
        expect_bits(f(chassis + 136), (0.0f - arm.y) - back.y, "chassis torque y");
    }

    // Forces and torques only accumulate: a second call doubles them.
    const V3 force = vec(chassis + 24), wtorque = vec(wheel + 132);
    mount();
    EXPECT_EQ(f(chassis + 24), 2.0f * force.x);
    EXPECT_EQ(f(chassis + 28), 2.0f * force.y);
    EXPECT_EQ(f(wheel + 140), 2.0f * wtorque.z);

    // At no vertical rate the rebound damping is taken: an infinite bump
    // damping leaves the force finite.
    g().poke_f32(m + 12, -INFINITY);
    g().poke_f32(wheel + 4, -0.13f);
    put(chassis + 24, {0, 0, 0});
    mount();
    ASSERT_EQ(f(wheel + 196), 0.0f);
    EXPECT_TRUE(std::isfinite(f(chassis + 28))) << f(chassis + 28);
}

// Tilted wheel and chassis frames, target rotations and spread rates:
// the whole linear mount and angular spring, bit for bit.
TEST_F(Mount, SpreadInputs) {
    Spread rnd(17);
    for (int n = 0; n < 16; ++n) {
        float M[9];
        rotation(rnd(-0.3f, 0.3f), rnd(-0.1f, 0.1f), M);
        put_floats(wheel + 72, {M[0], M[1], M[2], M[3], M[4], M[5], M[6], M[7], M[8]});
        const V3 r{rnd(-0.8f, -0.7f), rnd(-0.25f, -0.15f), rnd(1.25f, 1.35f)};
        put(wheel + 180, r);
        put(wheel + 0, {rnd(-1.0f, 1.0f), rnd(-1.0f, 1.0f), rnd(5.0f, 30.0f)});
        put(chassis + 0, {rnd(-1.0f, 1.0f), rnd(-1.0f, 1.0f), rnd(5.0f, 30.0f)});
        put(chassis + 108, {rnd(-0.5f, 0.5f), rnd(-0.5f, 0.5f), rnd(-0.5f, 0.5f)});
        put(wheel + 108, {rnd(-90.0f, 90.0f), rnd(-0.5f, 0.5f), rnd(-0.5f, 0.5f)});
        const float tx = n % 4 == 0 ? 0.0f : rnd(-0.05f, 0.05f), ty = rnd(-0.3f, 0.3f), tz = rnd(-0.05f, 0.05f);
        put(wheel + 492, {tx, ty, tz});
        g().poke_f32(wheel + 504, 0.25f);  // the word after the three turns no turn
        for (uint32_t o : {chassis + 24, chassis + 132, wheel + 24, wheel + 132}) put(o, {0, 0, 0});
        bed.clear_log();
        mount();
        EXPECT_EQ(bed.calls_to(kSincos).size(), tx != 0.0f ? 3u : 2u) << "one per turn";

        const V3 cv = vec(chassis), wc = vec(chassis + 108);
        const V3 u = gmat_t(M, vec(wheel));
        const V3 e = gcross(wc, r);
        const V3 rel{(u.x - cv.x) - e.x, (u.y - cv.y) - e.y, (u.z - cv.z) - e.z};
        expect_vec(vec(wheel + 192), rel, "relative velocity");
        const float Fy = std::fmaf(rel.y, rel.y > 0.0f ? -2000.0f : -3500.0f, 40000.0f * (r.y - -0.2f));
        const float Fx = std::fmaf(rel.x, -300.0f, 9000.0f * (r.x - -0.75f));
        const float Fz = std::fmaf(rel.z, -250.0f, 8000.0f * (r.z - 1.3f));
        const V3 F{Fx, Fy, Fz};
        expect_vec(vec(chassis + 24), {0.0f - Fx, 0.0f - Fy, 0.0f - Fz}, "chassis force");
        expect_vec(vec(wheel + 24), gmat(M, F), "wheel force");
        // The target-rotated copy of the orientation, with the guest's
        // column rotations.
        float T[9];
        for (int i = 0; i < 9; ++i) T[i] = M[i];
        auto turn = [&](float angle, int a0, int a1, bool y) {
            const float sn = std::sin(angle), cs = std::cos(angle);
            for (int row = 0; row < 3; ++row) {
                float& p = T[3 * row + a0];
                float& q = T[3 * row + a1];
                const float p0 = p, q0 = q;
                if (y) {
                    p = std::fmaf(p0, cs, sn * q0);
                    q = std::fmaf(q0, cs, -(sn * p0));
                } else {
                    p = std::fmaf(p0, cs, -(q0 * sn));
                    q = std::fmaf(q0, cs, p0 * sn);
                }
            }
        };
        if (tx != 0.0f) turn(tx, 1, 2, false);
        if (ty != 0.0f) turn(ty, 0, 2, true);
        if (tz != 0.0f) turn(tz, 0, 1, false);
        const V3 cw = gmat(M, wc), ww = vec(wheel + 108);
        const V3 tau{0.0f, std::fmaf(ww.y - cw.y, -20.0f, 700.0f * T[6]), std::fmaf(ww.z - cw.z, -15.0f, 600.0f * -T[3])};
        expect_vec(vec(wheel + 132), tau, "wheel torque");
        const V3 back = gmat_t(M, tau), arm = gcross(r, F);
        expect_vec(vec(chassis + 132), {(0.0f - arm.x) - back.x, (0.0f - arm.y) - back.y, (0.0f - arm.z) - back.z},
                   "chassis torque");
    }
}

TEST_F(Mount, SliderLockKeepsTheMountXAndZ) {
    g().poke8(t + 476, 1);
    put(chassis + 228, {10.0f, 1.0f, 20.0f});
    mount();
    EXPECT_EQ(f(wheel + 180), -0.75f);
    EXPECT_EQ(f(wheel + 188), 1.3f);
    EXPECT_EQ(f(wheel + 184), -0.1783f);
    EXPECT_EQ(f(wheel + 192), 0.0f);
    EXPECT_EQ(f(wheel + 200), 0.0f);
    EXPECT_EQ(f(chassis + 24), 0.0f);
    EXPECT_EQ(f(chassis + 32), 0.0f);
    EXPECT_NE(f(chassis + 28), 0.0f);
    expect_bits(f(wheel + 228), 10.0f + -0.75f, "univ pos x");
    expect_bits(f(wheel + 236), 20.0f + 1.3f, "univ pos z");
    // The wheel's velocity: the chassis' at the mount plus the vertical
    // relative rate.
    const V3 e = gcross(vec(chassis + 108), {-0.7631f, -0.1783f, 1.3117f});
    expect_bits(f(wheel + 0), e.x + 0.2f, "vel x");
    expect_bits(f(wheel + 8), (0.0f + e.z) + 11.9f, "vel z");
}

TEST_F(Mount, KinematicSteeringSetsTheOrientation) {
    g().poke8(t + 477, 1);
    g().poke8(t + 478, 1);
    put(t + 1392, {2.0f, 0.0f, 0.0f});
    // The heading row's squared length and the new m12 are fused steps: a
    // first element for which each, computed unfused, changes m12.
    auto heading = [](float a00) {
        return [a00](FusedSteps& fs) {
            const float n = fs.fma(-0.19f, -0.19f, a00 * a00);
            const float gg = 1.0f / std::sqrt(n);
            return std::vector<float>{fs.fma(a00 * gg, 0.03f, -((-0.19f * gg) * 0.02f))};
        };
    };
    const float a00 = *pick_near(0.98f, [&](float v) { return each_step_shows(heading(v)); });
    // A wheel whose m11 is -0 keeps it, and the sign shows in m22.
    for (auto [steer, m11] : {std::pair{0.0f, 1.0f}, std::pair{0.2f, 1.0f}, std::pair{0.0f, -0.0f}}) {
        put_floats(wheel + 72, {a00, 0.01f, -0.19f, 0.02f, m11, 0.03f, 0.19f, -0.02f, 0.98f});
        put(wheel + 132, {0, 0, 0});
        put(wheel + 108, {35.0f, 0.2f, -0.05f});
        put(t + 1392, {2.0f, 0.0f, 0.0f});
        g().poke_f32(wheel + 496, steer);
        bed.clear_log();
        mount();
        EXPECT_EQ(bed.calls_to(kSincos).size(), steer == 0.0f ? 0u : 1u);
        FusedSteps fused;
        const float p = heading(a00)(fused)[0];
        const float m00 = steer == 0.0f ? 1.0f : std::cos(steer), m02 = steer == 0.0f ? 0.0f : std::sin(steer);
        expect_bits(f(wheel + 72), m00, "m00");
        EXPECT_EQ(f(wheel + 76), 0.0f);
        expect_bits(f(wheel + 80), m02, "m02");
        expect_bits(f(wheel + 84), steer == 0.0f ? 0.0f : -(m02 * p), "m10");
        expect_bits(f(wheel + 88), m11, "m11 kept");
        expect_bits(f(wheel + 92), steer == 0.0f ? p : m00 * p, "m12");
        // The third row: the first two's cross product, each term fused.
        const V3 r0 = vec(wheel + 72), r1 = vec(wheel + 84);
        expect_bits(f(wheel + 96), std::fmaf(r1.z, r0.y, -(r0.z * r1.y)), "m20");
        expect_bits(f(wheel + 100), std::fmaf(r0.z, r1.x, -(r0.x * r1.z)), "m21");
        expect_bits(f(wheel + 104), std::fmaf(r0.x, r1.y, -(r0.y * r1.x)), "m22");
        // No angular-spring torque; the spin survives, the rest follows
        // the chassis.
        EXPECT_TRUE(g().all_zero(wheel + 132, 12));
        const float M[9] = {f(wheel + 72), f(wheel + 76), f(wheel + 80), f(wheel + 84), f(wheel + 88),
                            f(wheel + 92), f(wheel + 96), f(wheel + 100), f(wheel + 104)};
        // The universe orientation follows, through the chassis' (unit here).
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(wheel + 276 + 4 * i), M[i]) << "universe orientation " << i;
        const V3 mav = gmat(M, vec(chassis + 108));
        expect_bits(f(wheel + 108), (35.0f - 2.0f) + mav.x, "spin");
        expect_bits(f(wheel + 112), mav.y, "rate y");
        expect_bits(f(t + 1392 + 8), mav.z, "kept rate");
    }
}

// A heading row with no length across the ground (its x and z both 0)
// takes the unit heading (0, 1): m12 becomes minus the old m10.
TEST_F(Mount, KinematicSteeringOfAnUprightHeading) {
    g().poke8(t + 477, 1);
    g().poke8(t + 478, 1);
    put_floats(wheel + 72, {0.0f, 1.0f, 0.0f, 0.25f, 0.5f, 0.75f, 0.0f, 0.0f, 1.0f});
    g().poke_f32(wheel + 496, 0.0f);
    mount();
    expect_bits(f(wheel + 72), 1.0f, "m00");
    expect_bits(f(wheel + 84), 0.0f, "m10");
    expect_bits(f(wheel + 92), -0.25f, "m12");
}

// Kinematic steering needs both the rotation lock and the kinematic flag:
// a tire with only one of them takes the angular spring, bit for bit as a
// tire with neither, and the spring's torque shows on the wheel.
TEST_F(Mount, KinematicSteeringNeedsBothFlags) {
    put_floats(wheel + 72, {0.98f, 0.01f, -0.19f, 0.02f, 1.0f, 0.03f, 0.19f, -0.02f, 0.98f});
    const uint32_t regions[][2] = {{wheel, 600}, {chassis, 600}, {t, 1500}};
    std::vector<std::vector<uint8_t>> saved;
    for (const auto& r : regions) saved.emplace_back(g().mem() + r[0], g().mem() + r[0] + r[1]);
    auto run = [&](uint8_t lock, uint8_t kinematic) {
        for (size_t i = 0; i < saved.size(); ++i) std::memcpy(g().mem() + regions[i][0], saved[i].data(), saved[i].size());
        g().poke8(t + 477, lock);
        g().poke8(t + 478, kinematic);
        mount();
        std::vector<uint32_t> out;
        for (uint32_t at = 72; at < 108; at += 4) out.push_back(g().peek32(wheel + at));
        for (uint32_t at = 132; at < 144; at += 4) out.push_back(g().peek32(wheel + at));
        for (uint32_t at = 132; at < 144; at += 4) out.push_back(g().peek32(chassis + at));
        return out;
    };
    const std::vector<uint32_t> spring = run(0, 0);
    ASSERT_FALSE(g().all_zero(wheel + 132, 12)) << "the spring twists the wheel";
    EXPECT_EQ(run(1, 0), spring);
    EXPECT_EQ(run(0, 1), spring);
    run(1, 1);
    EXPECT_TRUE(g().all_zero(wheel + 132, 12)) << "steered kinematically: no spring torque";
}

TEST_F(Mount, AntiRollBar) {
    const uint32_t other = data.new_object(chassis);
    const uint32_t bar = data.new_node(wheel, 0);
    g().poke32(bar + 4, other);
    put_floats(bar + 16, {5000.0f, 0.01f});
    put_floats(other + 72, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    put(other + 180, {0.75f, -0.21f, 1.3f});
    put(wheel + 180, {-0.75f, -0.17f, 1.3f});
    ctx()->r[3] = wheel;
    ctx()->r[4] = bar;
    run_ok(kArbarfn);
    const float Fy = 5000.0f * (-0.17f - (-0.21f + 0.01f));
    expect_bits(f(wheel + 28), Fy, "force on A");
    expect_bits(f(other + 28), -Fy, "force on B");
    EXPECT_EQ(f(chassis + 28), 0.0f) << "no net force on the chassis";
    const V3 ta = gcross({-0.75f, -0.17f, 1.3f}, {0, Fy, 0}), tb = gcross({0.75f, -0.21f, 1.3f}, {0, Fy, 0});
    expect_bits(f(chassis + 132), (0.0f - ta.x) + tb.x, "torque x");
    expect_bits(f(chassis + 140), (0.0f - ta.z) + tb.z, "torque z");

    // Level wheels and no offset: no force.
    put(other + 180, {0.75f, -0.17f, 1.3f});
    put_floats(bar + 16, {5000.0f, 0.0f});
    put(wheel + 24, {0, 0, 0});
    run_ok(kArbarfn);
    EXPECT_EQ(f(wheel + 28), 0.0f);
}

}  // namespace
