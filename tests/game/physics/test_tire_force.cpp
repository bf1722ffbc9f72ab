// The patch force law and the tire force function: contact geometry,
// force filter and damping, the analog-steering observer's view, and the
// routing of force and torque by the lock bytes.
#include <cmath>
#include <map>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kPatchforce = fn(0x40aa8), kTirefn = fn(0x40e08), kTempWear = fn(0x40088);
constexpr uint32_t kTireBytes = 1444;

struct PatchInputs {
    V3 V, U, S;
    float r, dt;
};

class TireForce : public CarTest {
protected:
    TireForce() : car(bare_car()), t(data.copy_tire(car)) {
        vin = data.block(48);
        out = vin + 36;
    }
    // Runs patchforce on the tire with V, U, S at vin, vin + 12, vin + 24.
    V3 patch(const PatchInputs& in) {
        put(vin, in.V);
        put(vin + 12, in.U);
        put(vin + 24, in.S);
        ctx()->r[3] = t;
        ctx()->r[4] = vin;
        ctx()->r[5] = vin + 12;
        ctx()->r[6] = vin + 24;
        ctx()->r[7] = out;
        ctx()->f[1] = in.r;
        ctx()->f[2] = in.dt;
        run_ok(kPatchforce);
        return vec(out);
    }
    // The coefficient set the lookup picks for load N: the guest's own
    // lookup on the tire, whose words are put back afterwards, so that the
    // run under test starts from the same tire.
    struct Coeffs {
        float k, mu_static, mu_slide;
    };
    Coeffs coefficients(float N) {
        const auto seen = picked.find(bits_from_f32(N));
        if (seen != picked.end()) return seen->second;
        std::vector<uint32_t> kept(kTireBytes / 4);
        for (uint32_t i = 0; i < kept.size(); ++i) kept[i] = w(t + 4 * i);
        bed.call(fn(0x4097c), {t}, {N});
        const Coeffs c{f(t + 572), f(t + 564), f(t + 568)};
        for (uint32_t i = 0; i < kept.size(); ++i) g().poke32(t + 4 * i, kept[i]);
        picked.emplace(bits_from_f32(N), c);
        return c;
    }
    std::map<uint32_t, Coeffs> picked;  // by the load's bits
    // The reference of the law from the geometry on, with the coefficient
    // set the lookup picks for the load; force0 is the filter state before.
    // Its fused steps are numbered in the law's order (the damping's last),
    // the same line the same number in every case.
    struct Ref {
        V3 out, force;
        float N, a, s, xs;
    };
    Ref reference(FusedSteps& fs, const PatchInputs& in, V3 force0) {
        const float R = 0.33f, h = 0.1f, p = 200000.0f;
        float r = std::max(in.r, 0.0f);
        const float e = std::max(h - (R - r), 0.0f);
        const float b = std::sqrt(fs.fma(h, h, -(e * e), 0));
        const float a = std::sqrt(fs.fma(R, R, -(r * r), 1));
        const float N = k(0x1423a0) * (p * (a * b));
        const Coeffs co = coefficients(N);
        const float v = std::sqrt(fs.fma(in.V.x, in.V.x, in.V.z * in.V.z, 2));
        const float wr = std::max(std::fabs(in.S.z), k(0x1423b8));
        const float s = (co.k * v) / wr;
        const float q = k(0x1423ac) * (p * b);
        const float A = co.mu_static * q, B = co.mu_slide * q;
        const float a2 = a * a, s2 = s * s, A2 = A * A, a2s2 = a2 * s2;
        const float xs = (a * (a2s2 - A2)) / (a2s2 + A2);
        const float xs2 = xs * xs;
        const float half = k(0x142394);
        // (The halving factor is one half, so both products of the inner sum
        // are exact and it is the same fused or not: its step 3 never shows.)
        const float Fa = s * fs.fma(a, xs, -std::fmaf(half, a2, half * xs2), 4);
        float rho = xs / a;
        if (rho > 1.0f || rho < -1.0f) rho = rho > 0.0f ? 1.0f : -1.0f;
        const float c = std::sqrt(std::max(a2 - xs2, 0.0f));
        const float Fs = (half * B) * fs.fma(a, k(0x1423bc) + std::asin(rho), rho * c, 5);
        const float F = Fs + Fa;
        V3 o{0.0f, N, 0.0f};
        if (v != 0.0f) {
            o.x = (-in.V.x * F) / v;
            o.z = (-in.V.z * F) / v;
        }
        const float speed = std::fabs(in.U.z) + wr;
        const float lambda = std::min((speed / a) * in.dt, 1.0f), mu = 1.0f - lambda;
        V3 force{fs.fma(lambda, o.x, force0.x * mu, 6), o.y, fs.fma(lambda, o.z, force0.z * mu, 7)};
        o = force;
        if (1.0f > speed) {
            const float kk = (1.0f - speed) * 1200.0f;
            o.x = fs.fma(-kk, in.V.x, o.x, 8);
            o.z = fs.fma(-kk, in.V.z, o.z, 9);
        }
        return {o, force, N, a, s, xs};
    }
    Ref reference(const PatchInputs& in, V3 force0) {
        FusedSteps fused;
        return reference(fused, in, force0);
    }
    void expect_vec(V3 got, V3 want, const char* what) {
        expect_bits(got.x, want.x, what);
        expect_bits(got.y, want.y, what);
        expect_bits(got.z, want.z, what);
    }

    uint32_t car, t, vin, out;
};

// Three cases: rolling with slip, slow (with the low-speed damping), the
// filter rate capped. Their spin and hub velocities and filter states are
// moved (a few units in the last place) until unfusing any one of the
// law's fused steps (all but the inner sum, see the reference) changes a
// word the law writes.
TEST_F(TireForce, PatchForceMatchesTheLawBitForBit) {
    PatchInputs cases[] = {
        {{0.8f, 0, -1.3f}, {0.1f, 0, 12.0f}, {0, 0, -11.7f}, 0.31f, 1.0f / 240.0f},
        {{-4.0f, 0, 2.5f}, {0, 0, 0.2f}, {0, 0, 0.1f}, 0.305f, 0.01f},
        {{0.02f, 0, 0.01f}, {0, 0, 30.0f}, {0, 0, -30.0f}, 0.325f, 0.5f},
    };
    V3 force0[3] = {{120.0f, 0.0f, -75.0f}, {120.0f, 0.0f, -75.0f}, {120.0f, 0.0f, -75.0f}};
    // in: per case, the spin velocity S.z, V.x, V.z and the filter state's
    // x and z.
    auto apply = [&](const std::vector<float>& in) {
        for (size_t c = 0; c < 3; ++c) {
            const float* v = &in[5 * c];
            cases[c].S.z = v[0], cases[c].V.x = v[1], cases[c].V.z = v[2];
            force0[c].x = v[3], force0[c].z = v[4];
        }
    };
    auto law = [&](const std::vector<float>& in) -> FusedModel {
        return [&, in](FusedSteps& fs) {
            apply(in);
            std::vector<float> out;
            for (size_t c = 0; c < 3; ++c) {
                const Ref r = reference(fs, cases[c], force0[c]);
                out.insert(out.end(), {r.out.x, r.out.y, r.out.z, r.force.x, r.force.z, r.s, r.xs});
            }
            return out;
        };
    };
    std::vector<float> in{-11.7f, 0.8f,  -1.3f, 120.0f, -75.0f, 0.1f,  -4.0f, 2.5f,
                          120.0f, -75.0f, -30.0f, 0.02f, 0.01f, 120.0f, -75.0f};
    ASSERT_TRUE(pick_inputs(in, law, {}, 48)) << testing::PrintToString(hidden_steps(law(in)));
    apply(in);
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const Ref want = reference(cases[c], force0[c]);
        put(t + 508, force0[c]);
        const V3 got = patch(cases[c]);
        expect_vec(got, want.out, "out");
        expect_vec(vec(t + 508), want.force, "filter state");
        expect_bits(f(t + 544), want.s, "slip gradient");
        expect_bits(f(t + 492), want.xs, "slide start");
        expect_bits(f(t + 484), (want.xs - want.a) * want.s, "adhesion slip");
    }
}

TEST_F(TireForce, PatchForceWithSpreadInputs) {
    Spread rnd(7);
    for (int n = 0; n < 32; ++n) {
        const bool slow = n % 2 == 1;
        const float roll = slow ? rnd(-0.45f, 0.45f) : rnd(-30.0f, 30.0f);
        const PatchInputs in{{rnd(-5.0f, 5.0f), 0, rnd(-5.0f, 5.0f)},
                             {0, 0, slow ? rnd(-0.4f, 0.4f) : rnd(-30.0f, 30.0f)},
                             {0, 0, roll},
                             rnd(0.30f, 0.3295f),
                             rnd(0.002f, 0.05f)};
        const V3 force0{rnd(-3000.0f, 3000.0f), 0.0f, rnd(-3000.0f, 3000.0f)};
        put(t + 508, force0);
        const V3 got = patch(in);
        const Ref want = reference(in, force0);
        expect_vec(got, want.out, "out");
        expect_vec(vec(t + 508), want.force, "filter state");
        expect_bits(f(t + 544), want.s, "slip gradient");
        expect_bits(f(t + 492), want.xs, "slide start");
    }
}

TEST_F(TireForce, OutOfReachTouchesNothing) {
    put(t + 508, {1.0f, 2.0f, 3.0f});
    put(out, {9.0f, 9.0f, 9.0f});
    std::vector<uint32_t> before(kTireBytes / 4);
    for (uint32_t i = 0; i < before.size(); ++i) before[i] = w(t + 4 * i);
    for (float r : {0.33f, 0.4f}) {
        const V3 got = patch({{1, 0, 1}, {0, 0, 5}, {0, 0, -5}, r, 0.01f});
        EXPECT_EQ(got.x, 0.0f);
        EXPECT_EQ(got.y, 0.0f);
        EXPECT_EQ(got.z, 0.0f);
        for (uint32_t i = 0; i < before.size(); ++i) ASSERT_EQ(w(t + 4 * i), before[i]) << "tire word " << 4 * i;
    }
}

// No slip: the target is (0, N, 0), the sliding start is −a exactly, and
// at |U.z| + w = 1 the low-speed damping has just vanished.
TEST_F(TireForce, NoSlipTargetsTheLoadAlone) {
    const V3 force0{200.0f, 0.0f, -100.0f};
    put(t + 508, force0);
    const PatchInputs in{{0, 0, 0}, {0, 0, 0.5f}, {0, 0, 0.5f}, 0.31f, 0.01f};
    const V3 got = patch(in);
    const Ref want = reference(in, force0);
    expect_bits(f(t + 492), -want.a, "slide start");
    EXPECT_EQ(f(t + 544), 0.0f);
    expect_vec(got, want.force, "out without damping");
    const float lambda = (1.0f / want.a) * 0.01f;
    expect_bits(got.x, std::fmaf(lambda, 0.0f, 200.0f * (1.0f - lambda)), "x toward 0");
    expect_bits(got.y, want.N, "normal force");
}

TEST_F(TireForce, ObserverSeesThePatchAfterTheLookup) {
    struct Seen {
        uint32_t pc, r27, r28, r31;
        float f27, f28, k_x;
    };
    std::vector<Seen> seen;
    ScopedHooks hooks;
    static std::vector<Seen>* sink;
    static TestGuest* guest;
    sink = &seen;
    guest = &g();
    hooks.hooks().analog_steering_observe = [](PPCContext* c) {
        sink->push_back({c->pc, c->r[27], c->r[28], c->r[31], c->f[27], c->f[28], guest->peek_f32(c->r[31] + 572)});
    };
    const PatchInputs in{{0.3f, 0, -0.4f}, {0, 0, 8.0f}, {0, 0, -8.0f}, 0.312f, 0.01f};
    patch(in);
    const Ref want = reference(in, {0, 0, 0});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pc, 0x40b80u);
    EXPECT_EQ(seen[0].r31, t);
    EXPECT_EQ(seen[0].r27, vin + 24);
    EXPECT_EQ(seen[0].r28, vin + 12);
    expect_bits(seen[0].f27, want.N, "load");
    expect_bits(seen[0].f28, want.a, "half-length");
    EXPECT_EQ(seen[0].k_x, f(t + 572)) << "the lookup ran before";

    // The lookup gets the tire in r3 even when the square roots before it
    // leave r3 changed, as a guest routine may.
    bed.fake(fn(0x4aca0), [](PPCContext* c) {
        c->f[1] = std::sqrt(c->f[1]);
        c->r[3] = 0xdead0;
    });
    std::vector<uint32_t> looked_up;
    bed.fake(fn(0x4097c), [&](PPCContext* c) { looked_up.push_back(c->r[3]); });
    patch(in);
    EXPECT_EQ(looked_up, std::vector<uint32_t>{t});
}

class TireFn : public TireForce {
protected:
    TireFn() {
        chassis = w(car);
        wheel = data.new_object(chassis);
        node = data.new_node(wheel, 0);
        g().poke32(node + 8, t);
        ground = data.block(32);
        put(ground, {0, 0, 0});
        put(ground + 12, {0, 1, 0});
        g().poke32(t + 1384, ground);
        g().poke32(t + 1388, ground + 12);
        put_floats(wheel + 276, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        put_floats(wheel + 72, {1, 0, 0, 0, 1, 0, 0, 0, 1});
        bed.fake(kTempWear);
    }
    void tirefn() {
        ctx()->r[3] = wheel;
        ctx()->r[4] = node;
        run_ok(kTirefn);
    }
    uint32_t chassis, wheel, node, ground;
};

TEST_F(TireFn, JustTouchingIsOutOfContact) {
    put(wheel + 228, {0.0f, 0.33f, 0.0f});  // lowest point exactly on the ground
    for (uint32_t i = 0; i < 12; ++i) g().poke_f32(t + 496 + 4 * i, 7.0f);
    g().poke32(t + 1428, 3);
    tirefn();
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(w(t + 496 + 4 * i), 0u) << "word " << 496 + 4 * i;
    EXPECT_EQ(w(t + 1428), 3u) << "no countdown out of contact";
    EXPECT_TRUE(g().all_zero(wheel + 24, 12));
    EXPECT_TRUE(g().all_zero(wheel + 132, 12));
    EXPECT_TRUE(bed.calls_to(kTempWear).empty());
    EXPECT_TRUE(bed.calls_to(kPatchforce).empty());
}

// The axle along the normal: below the ground only the vertical spring,
// above it nothing but the thermal step.
TEST_F(TireFn, AxleAlongTheNormal) {
    put_floats(wheel + 276, {0, 1, 0, 1, 0, 0, 0, 0, -1});
    put(wheel + 228, {0.0f, -0.01f, 0.0f});
    put_floats(t + 520, {7, 7, 7, 7, 7, 7});  // the last step's hub and patch velocities
    tirefn();
    const float spring = k(0x1423c8) * -0.01f;
    const V3 tf = vec(wheel + 512);
    EXPECT_EQ(tf.x, 0.0f);
    expect_bits(tf.y, spring, "spring");
    // Tire frame rows (0,0,-1), (0,1,0), (1,0,0); the wheel frame takes
    // the universe's y as its x.
    expect_bits(f(wheel + 24), spring, "wheel force x");
    EXPECT_EQ(f(wheel + 28), 0.0f);
    EXPECT_EQ(f(wheel + 32), 0.0f);
    EXPECT_TRUE(g().all_zero(wheel + 132, 12)) << "no torque";
    EXPECT_TRUE(g().all_zero(t + 520, 24));
    ASSERT_EQ(bed.calls_to(kTempWear).size(), 1u);
    EXPECT_NE(bed.calls_to(kTempWear)[0].r(3), 0u);

    // Above the ground, or with the centre exactly on it.
    for (const float height : {0.2f, 0.0f}) {
        SCOPED_TRACE(height);
        put(wheel + 24, {0, 0, 0});
        put(wheel + 228, {0.0f, height, 0.0f});
        g().poke32(t + 1428, 0);
        for (uint32_t off = 496; off < 544; off += 4) g().poke_f32(t + off, 7.0f);  // a stale contact
        bed.clear_log();
        tirefn();
        EXPECT_TRUE(g().all_zero(wheel + 24, 12));
        EXPECT_TRUE(g().all_zero(t + 496, 24)) << "cleared words and force";
        for (uint32_t off = 520; off < 544; off += 4) EXPECT_EQ(f(t + off), 7.0f) << "velocity word " << off << " kept";
        ASSERT_EQ(bed.calls_to(kTempWear).size(), 1u);
        EXPECT_EQ(bed.calls_to(kTempWear)[0].r(3), 0u) << "no heating";
        EXPECT_NE(w(t + 1428), 0u);
    }
}

// With the patch force fixed, the lock bytes route the force and torque
// between wheel and chassis. The wheel frame is turned a quarter about y
// against the chassis so that the parent-frame terms show.
TEST_F(TireFn, LocksRouteForceAndTorque) {
    const V3 tire_force{100.0f, 3000.0f, 200.0f};
    bed.fake(kPatchforce, [&](PPCContext* c) { put(c->r[7], tire_force); });
    const float L[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    put_floats(wheel + 72, {L[0], L[1], L[2], L[3], L[4], L[5], L[6], L[7], L[8]});
    put(wheel + 180, {-0.75f, -0.2f, 1.3f});
    put(wheel + 228, {0.0f, 0.32f, 0.0f});
    struct Case {
        uint8_t slider, rotation;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case& c : cases) {
        for (uint32_t o : {wheel + 24, wheel + 132, chassis + 24, chassis + 132}) put(o, {0, 0, 0});
        g().poke8(t + 476, c.slider);
        g().poke8(t + 477, c.rotation);
        tirefn();
        // Frame, rc and fb are the identity's: rc = (0, −0.32, 0).
        const V3 rc{0.0f, -0.32f, 0.0f};
        const V3 fb = tire_force;
        const V3 tau = gcross(rc, fb);
        const V3 tt = gmat_t(L, tau);
        expect_vec(vec(wheel + 524), tt, "tire torque");
        V3 wt = tau, ct{0, 0, 0}, cf{0, 0, 0}, wf = fb;
        if (c.rotation) {
            wt = {tau.x, 0, 0};
            ct = gmat_t(L, {0.0f, tau.y, tau.z});
        }
        if (c.slider) {
            const V3 fp = gmat_t(L, fb);
            cf = {fp.x, 0.0f, fp.z};
            const V3 m = gcross({-0.75f, -0.2f, 1.3f}, cf);
            ct = {ct.x + m.x, ct.y + m.y, ct.z + m.z};
            wf = {fp.y * L[1], fp.y * L[4], fp.y * L[7]};
        }
        expect_vec(vec(wheel + 132), wt, "wheel torque");
        expect_vec(vec(wheel + 24), wf, "wheel force");
        expect_vec(vec(chassis + 132), ct, "chassis torque");
        expect_vec(vec(chassis + 24), cf, "chassis force");
    }
}

// The tire frame, contact point, hub and tread velocities and the applied
// force and torque on tilted frames, bit for bit.
TEST_F(TireFn, ContactGeometryWithSpreadInputs) {
    Spread rnd(11);
    V3 out{};
    float seen_r = 0;
    V3 seen_s{};
    bed.fake(kPatchforce, [&](PPCContext* c) {
        seen_r = c->f[1];
        seen_s = vec(c->r[6]);
        put(c->r[7], out);
    });
    for (int n = 0; n < 16; ++n) {
        float O[9], L[9];
        rotation(rnd(-0.6f, 0.6f), rnd(-0.2f, 0.2f), O);
        rotation(rnd(-0.4f, 0.4f), rnd(-0.1f, 0.1f), L);
        put_floats(wheel + 276, {O[0], O[1], O[2], O[3], O[4], O[5], O[6], O[7], O[8]});
        put_floats(wheel + 72, {L[0], L[1], L[2], L[3], L[4], L[5], L[6], L[7], L[8]});
        // Half the cases near the origin, where the lowest point's one
        // rounding and two roundings part.
        const float spread = n < 8 ? 1.0f : 0.02f;
        const V3 g0{rnd(-spread, spread), rnd(-0.1f, 0.1f), rnd(-spread, spread)};
        const float nx = rnd(-0.15f, 0.15f), nz = rnd(-0.15f, 0.15f);
        const float inv = 1.0f / std::sqrt(nx * nx + 1.0f + nz * nz);
        const V3 N{nx * inv, inv, nz * inv};
        put(ground, g0);
        put(ground + 12, N);
        const V3 P{g0.x + rnd(-0.05f, 0.05f), g0.y + rnd(0.28f, 0.32f), g0.z + rnd(-0.05f, 0.05f)};
        put(wheel + 228, P);
        put(wheel + 0, {rnd(-2.0f, 2.0f), rnd(-1.0f, 1.0f), rnd(-30.0f, 30.0f)});
        put(wheel + 108, {rnd(-90.0f, 90.0f), rnd(-1.0f, 1.0f), rnd(-1.0f, 1.0f)});
        put(wheel + 180, {rnd(-0.8f, 0.8f), rnd(-0.3f, 0.0f), rnd(-1.3f, 1.3f)});
        out = {rnd(-3000.0f, 3000.0f), rnd(0.0f, 6000.0f), rnd(-3000.0f, 3000.0f)};
        g().poke8(t + 476, static_cast<uint8_t>(n & 1));
        g().poke8(t + 477, static_cast<uint8_t>((n >> 1) & 1));
        for (uint32_t o : {wheel + 24, wheel + 132, chassis + 24, chassis + 132}) put(o, {0, 0, 0});
        tirefn();

        const float R = 0.33f;
        const V3 ax{O[0], O[1], O[2]};
        const V3 c = gcross(ax, N);
        const float len = std::sqrt(std::fmaf(c.z, c.z, std::fmaf(c.x, c.x, c.y * c.y)));
        const float kk = 1.0f / len;
        const V3 ez{c.x * kk, c.y * kk, c.z * kk};
        const V3 ex = gcross(N, ez);
        const float F[9] = {ex.x, ex.y, ex.z, N.x, N.y, N.z, ez.x, ez.y, ez.z};
        const V3 u = gcross(ez, ax);
        const V3 Q{std::fmaf(u.x, -R, P.x), std::fmaf(u.y, -R, P.y), std::fmaf(u.z, -R, P.z)};
        V3 l = gmat(F, {Q.x - g0.x, Q.y - g0.y, Q.z - g0.z});
        ASSERT_LT(l.y, 0.0f);
        const float depth = -l.y;
        l.y = 0.0f;
        const V3 q = gmat_t(F, l);
        const V3 Qp{q.x + g0.x, q.y + g0.y, q.z + g0.z};
        const V3 rc = gmat(O, {Qp.x - P.x, Qp.y - P.y, Qp.z - P.z});
        const V3 hub = gmat(F, gmat_t(O, vec(wheel + 0)));
        const V3 S = gmat(F, gmat_t(O, gcross(vec(wheel + 108), rc)));
        expect_bits(seen_r, R - depth, "loaded radius");
        expect_vec(vec(t + 520), hub, "hub velocity");
        expect_vec(seen_s, S, "spin velocity");
        expect_vec(vec(t + 532), {hub.x + S.x, hub.y + S.y, hub.z + S.z}, "tread velocity");

        const V3 fb = gmat(O, gmat_t(F, out));
        const V3 tau = gcross(rc, fb);
        expect_vec(vec(wheel + 524), gmat_t(L, tau), "tire torque");
        V3 wt = tau, ct{0, 0, 0}, cf{0, 0, 0}, wf = fb;
        if (n & 2) {
            wt = {tau.x, 0, 0};
            ct = gmat_t(L, {0.0f, tau.y, tau.z});
        }
        if (n & 1) {
            const V3 fp = gmat_t(L, fb);
            cf = {fp.x, 0.0f, fp.z};
            const V3 m = gcross(vec(wheel + 180), cf);
            ct = {ct.x + m.x, ct.y + m.y, ct.z + m.z};
            wf = {fp.y * L[1], fp.y * L[4], fp.y * L[7]};
        }
        expect_vec(vec(wheel + 132), wt, "wheel torque");
        expect_vec(vec(wheel + 24), wf, "wheel force");
        expect_vec(vec(chassis + 132), ct, "chassis torque");
        expect_vec(vec(chassis + 24), cf, "chassis force");
    }
}

TEST_F(TireFn, ThermalStepEveryNCalls) {
    bed.fake(kPatchforce, [&](PPCContext* c) { put(c->r[7], {1, 2, 3}); });
    put(wheel + 228, {0.0f, 0.32f, 0.0f});
    struct Case {
        float dt;
        uint32_t n;
    } cases[] = {{1.0f / 75.0f, 2}, {1.0f, 1}, {1.0f / 240.0f, 8}};
    for (const Case& c : cases) {
        g().poke_f32(wheel + 420, c.dt);
        g().poke32(t + 1428, 0);
        bed.clear_log();
        std::vector<uint32_t> countdown;
        for (uint32_t call = 0; call < 2 * c.n + 1; ++call) {
            tirefn();
            countdown.push_back(w(t + 1428));
        }
        const auto steps = bed.calls_to(kTempWear);
        ASSERT_EQ(steps.size(), 3u) << c.n;
        for (const auto& s : steps) {
            EXPECT_EQ(s.r(4), t);
            EXPECT_NE(s.r(3), 0u);
            expect_bits(s.f1, static_cast<float>(c.n) * c.dt, "interval");
        }
        EXPECT_EQ(countdown[0], c.n - 1);
        EXPECT_EQ(countdown[c.n - 1], 0u);
    }
}

// The call count 1 / (rate x dt) converts as an unsigned word: below 2^31
// as it is, from 2^31 on as 2^31 more than the conversion of the rest, so
// 2^31 itself is not held at the signed limit.
TEST_F(TireFn, ThermalCountConvertsUnsigned) {
    bed.fake(kPatchforce, [&](PPCContext* c) { put(c->r[7], {1, 2, 3}); });
    put(wheel + 228, {0.0f, 0.32f, 0.0f});
    const float rate = g().peek_f32(0x1423c0), two31 = 2147483648.0f;
    auto count = [&](float dt) { return 1.0f / (rate * dt); };
    // The tick whose count is 2^31, the ticks either side of it, and one
    // whose count is near 3 x 2^30.
    float at = 1.0f / (rate * two31);
    for (int i = 0; i < 64 && count(at) != two31; ++i) at = std::nextafter(at, count(at) > two31 ? 1.0f : 0.0f);
    ASSERT_EQ(count(at), two31);
    float longer = at, shorter = at;
    for (int i = 0; i < 64 && count(longer) >= two31; ++i) longer = std::nextafter(longer, 1.0f);
    for (int i = 0; i < 64 && count(shorter) <= two31; ++i) shorter = std::nextafter(shorter, 0.0f);
    ASSERT_LT(count(longer), two31);
    ASSERT_GT(count(shorter), two31);
    for (const float dt : {longer, at, shorter, at / 1.5f}) {
        const float q = count(dt);
        SCOPED_TRACE(q);
        g().poke_f32(wheel + 420, dt);
        g().poke32(t + 1428, 0);
        bed.clear_log();
        tirefn();
        const uint32_t n = static_cast<uint32_t>(static_cast<double>(q));
        EXPECT_EQ(w(t + 1428), n - 1);
        const auto steps = bed.calls_to(kTempWear);
        ASSERT_EQ(steps.size(), 1u);
        expect_bits(steps[0].f1, static_cast<float>(n) * dt, "interval");
    }
}

}  // namespace
