// Tire, wheel-mount and brake set-up, and the tire's load table: patch
// length by bisection, each set's stiffness and damping, and the current
// set at a load.
#include <algorithm>
#include <cmath>
#include <vector>

#include "car_fixture.h"
#include "runtime/diagnostic_hooks.h"
#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"

namespace {
using namespace car_test;

constexpr uint32_t kSetupWheels = fn(0x40570), kSetupTire = fn(0x40414), kCalcTireCoeffs = fn(0x40314),
                   kFindPatchLength = fn(0x40208), kInterpolate = fn(0x4097c);

using tessel::testbed::FusedModel;
using tessel::testbed::FusedSteps;

// The torus tire's patch length at load W, bisected as the set-up does; the
// section's half-chord b is fused step 0, the rim's a step 1. The deflection
// limit's factor is the planted one unless given; highest, when given,
// receives the largest section remainder e any trial reached, and ratio the
// last trial's force over the load.
float patch_length_reference(FusedSteps& fs, float R, float h, float p, float W, float limit_factor = k(0x142398),
                             float* highest = nullptr, float* ratio_out = nullptr) {
    float base = R, step = h, F = 0, a = 0;
    const float limit = limit_factor * h;
    for (int n = 0; n < 20; ++n) {
        const float r = base - step;
        const float e = h - (R - r);
        if (highest) *highest = n == 0 ? e : std::max(*highest, e);
        if (e > limit) return k(0x14239c);
        const float b = std::sqrt(fs.fma(h, h, -(e * e), 0));
        a = std::sqrt(fs.fma(R, R, -(r * r), 1));
        F = k(0x1423a0) * (p * (a * b));
        if (W > F) base = r;
        step = k(0x142394) * step;
    }
    // A NaN ratio (a trial past the section's depth) passes both bounds.
    const float ratio = F / W;
    if (ratio_out) *ratio_out = ratio;
    if (!(ratio > k(0x1423a4)) && !(ratio < k(0x1423a8))) return k(0x1423ac) * a;
    return k(0x14239c);
}

class TireSetup : public CarTest {
protected:
    float patch_length(uint32_t t, float load) {
        ctx()->r[3] = t;
        ctx()->f[1] = load;
        run_ok(kFindPatchLength);
        return ctx()->f[1];
    }
};

TEST_F(TireSetup, PatchLengthBisectsTheTorus) {
    const uint32_t t = data.copy_tire(bare_car());
    // A carried load, one too light to deflect past the limit, and one the
    // tire cannot carry at all.
    Spread rnd(3);
    std::vector<float> loads{1000.0f, 3000.0f, 6543.0f, 1.0f, 1e8f};
    for (int n = 0; n < 12; ++n) loads.push_back(rnd(600.0f, 9000.0f));
    // A load near the middle of the table at which unfusing either step
    // changes the length (b only through the bisection's compares).
    auto at_load = [](float W) -> FusedModel {
        return [W](FusedSteps& fs) { return std::vector<float>{patch_length_reference(fs, 0.33f, 0.1f, 200000.0f, W)}; };
    };
    const std::optional<float> shows =
        tessel::testbed::pick_near(3000.0f, [&](float W) { return tessel::testbed::each_step_shows(at_load(W)); });
    ASSERT_TRUE(shows.has_value());
    loads.push_back(*shows);
    for (float load : loads) {
        FusedSteps fs;
        const float want = patch_length_reference(fs, 0.33f, 0.1f, 200000.0f, load);
        expect_bits(patch_length(t, load), want, "patch length");
        if (load == 1.0f) {
            EXPECT_EQ(want, k(0x14239c));
        } else if (load != 1e8f) {
            EXPECT_GT(want, 0.0f) << load;
        }
    }
}

// A trial exactly on the deflection limit is still inside it: with the limit
// planted at the highest trial a load's bisection reaches, the length is the
// one the bisection finds with no limit at all.
TEST_F(TireSetup, ATrialExactlyOnTheDeflectionLimitGoesOn) {
    const uint32_t t = data.copy_tire(bare_car());
    const float R = 0.33f, h = 0.1f, p = 200000.0f, load = 3000.0f;
    FusedSteps fs;
    float highest = 0;
    const float free_length = patch_length_reference(fs, R, h, p, load, 2.0f, &highest);
    ASSERT_GT(free_length, 0.0f);
    // The factor whose product with h is that trial's remainder exactly.
    float factor = highest / h;
    for (int n = 0; n < 8 && factor * h != highest; ++n)
        factor = std::nextafter(factor, factor * h < highest ? 2.0f : 0.0f);
    ASSERT_EQ(factor * h, highest) << "no factor lands on the trial";
    g().poke_f32(0x142398, factor);
    expect_bits(patch_length(t, load), patch_length_reference(fs, R, h, p, load, factor), "patch length on the limit");
    expect_bits(patch_length(t, load), free_length, "patch length with no limit");
}

// The last trial's force over the load must lie within the two ratio
// bounds, each bound itself inside.
TEST_F(TireSetup, TheForceRatioBoundsIncludeTheirEnds) {
    const uint32_t t = data.copy_tire(bare_car());
    const float load = 3000.0f;
    FusedSteps fs;
    float ratio = 0;
    const float length = patch_length_reference(fs, 0.33f, 0.1f, 200000.0f, load, k(0x142398), nullptr, &ratio);
    ASSERT_GT(length, 0.0f);
    const float high = k(0x1423a4), low = k(0x1423a8);
    const struct {
        uint32_t bound;
        float value;
        bool inside;
    } cases[] = {{0x1423a4, ratio, true}, {0x1423a4, std::nextafter(ratio, 0.0f), false},
                 {0x1423a8, ratio, true}, {0x1423a8, std::nextafter(ratio, 2.0f * ratio), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bound << " " << c.value);
        g().poke_f32(0x1423a4, high);
        g().poke_f32(0x1423a8, low);
        g().poke_f32(c.bound, c.value);
        expect_bits(patch_length(t, load), c.inside ? length : k(0x14239c), "patch length");
    }
    g().poke_f32(0x1423a4, high);
    g().poke_f32(0x1423a8, low);
}

TEST_F(TireSetup, CoefficientSetFromThePatchLength) {
    const uint32_t t = data.copy_tire(bare_car());
    const uint32_t e = t + 52 + 44;  // the 3000 N set
    ctx()->r[3] = t;
    ctx()->r[4] = e;
    run_ok(kCalcTireCoeffs);
    EXPECT_EQ(ctx()->r[3], 1u);
    FusedSteps fs;
    const float L = patch_length_reference(fs, 0.33f, 0.1f, 200000.0f, 3000.0f);
    const float kk = (k(0x1423ac) * f(e + 8)) / (L * L);
    const float c = -std::sqrt((20.0f * kk) * k(0x14238c));
    const float mu = f(e + 4) / 3000.0f;
    for (uint32_t i = 0; i < 3; ++i) {
        expect_bits(f(e + 20 + 4 * i), kk, "k");
        expect_bits(f(e + 32 + 4 * i), c, "c");
    }
    expect_bits(f(e + 12), mu, "mu_static");
    expect_bits(f(e + 16), mu, "mu_slide");

    // A set the tire cannot place keeps its words.
    g().poke_f32(e, 1.0f);
    g().poke_f32(e + 20, 7.0f);
    ctx()->r[3] = t;
    ctx()->r[4] = e;
    run_ok(kCalcTireCoeffs);
    EXPECT_EQ(ctx()->r[3], 0u);
    EXPECT_EQ(f(e + 20), 7.0f);
}

// Only a negative patch length refuses a set: a length of exactly 0 still
// fills it (with the infinite stiffness that length gives).
TEST_F(TireSetup, AZeroPatchLengthStillFillsTheSet) {
    const uint32_t t = data.copy_tire(bare_car());
    const uint32_t e = t + 52 + 44;
    const struct {
        float length;
        uint32_t filled;
    } cases[] = {{0.0f, 1}, {-0.0f, 1}, {-1e-30f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        bed.fake(kFindPatchLength, [&](PPCContext* x) { x->f[1] = c.length; });
        g().poke_f32(e + 20, 7.0f);
        ctx()->r[3] = t;
        ctx()->r[4] = e;
        run_ok(kCalcTireCoeffs);
        EXPECT_EQ(ctx()->r[3], c.filled);
        EXPECT_EQ(f(e + 20), c.filled ? INFINITY : 7.0f);
    }
}

TEST_F(TireSetup, TireSetupPreparesSetsUpToTheEighthAndStartsItsState) {
    const uint32_t car = bare_car();
    const uint32_t wheel = data.new_object(w(car));
    const uint32_t t = data.copy_tire(car);
    // Eight sets with positive loads and a positive word after them.
    for (uint32_t s = 0; s < 8; ++s) g().poke_f32(t + 52 + 44 * s, 1000.0f * static_cast<float>(s + 1));
    std::vector<uint32_t> prepared;
    bed.fake(kCalcTireCoeffs, [&](PPCContext* c) { prepared.push_back(c->r[4]); });
    bed.fake(fn(0x40088));
    // The car's ambient temperature, not the tire template's 20: the tire
    // starts at the car's.
    g().poke_f32(car + 4876, 27.5f);
    g().poke32(t + 1428, 5);  // a thermal countdown left in the template
    g().poke_f32(t + 1408, 7.5f);  // and a heat total
    for (uint32_t i = 0; i < 4; ++i) g().poke_f32(t + 496 + 4 * i, 3.0f);  // and force words
    ctx()->r[3] = wheel;
    ctx()->r[4] = t;
    run_ok(kSetupTire);
    ASSERT_EQ(prepared.size(), 8u);
    for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(prepared[s], t + 52 + 44 * s);

    EXPECT_EQ(f(wheel + 312), 20.0f);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(w(wheel + 320 + 4 * i), w(t + 12 + 4 * i));
    EXPECT_EQ(w(wheel + 548), 0x55u);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(w(t + 552 + 4 * i), w(t + 52 + 4 * i));
    EXPECT_EQ(w(t + 548), t + 52);
    EXPECT_EQ(w(t + 1416), data.wear_table);
    EXPECT_EQ(w(t + 1420), data.temp_table);
    expect_bits(f(t + 472), k(0x1423b0) / (k(0x1423b4) * (20.0f * 800.0f)), "heat_gain");
    EXPECT_EQ(f(t + 1404), 27.5f);
    EXPECT_EQ(w(t + 1428), 0u);
    EXPECT_EQ(f(t + 1408), 0.0f) << "the heat total starts over";
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f(t + 496 + 4 * i), 0.0f) << "cleared word " << i;
    EXPECT_EQ(f(t + 508), 3.0f) << "the word after them";
    const auto thermal = bed.calls_to(fn(0x40088));
    ASSERT_EQ(thermal.size(), 1u);
    EXPECT_EQ(thermal[0].r(3), 0u);
    EXPECT_EQ(thermal[0].r(4), t);
    EXPECT_EQ(thermal[0].f1, data.dt);

    // With all eight sets valid, a load past the last takes the last slot
    // as it stands, even when the word after the table would bracket the
    // load if it were read as a ninth set's load.
    g().poke_f32(t + 52 + 44 * 8, 20000.0f);
    ctx()->r[3] = t;
    ctx()->f[1] = 9000.0f;
    run_ok(kInterpolate);
    EXPECT_EQ(w(t + 548), t + 52 + 44 * 7);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(w(t + 552 + 4 * i), w(t + 52 + 44 * 7 + 4 * i)) << i;

    // A set whose load is exactly zero ends the table before it.
    g().poke_f32(t + 52 + 44 * 3, 0.0f);
    prepared.clear();
    ctx()->r[3] = wheel;
    ctx()->r[4] = t;
    run_ok(kSetupTire);
    EXPECT_EQ(prepared.size(), 3u);
}

TEST_F(TireSetup, WheelSetupFillsMountsBrakesAndTires) {
    const uint32_t car = bare_car();
    const uint32_t chassis = w(car);
    g().poke32(car + 4908, data.simcomm);
    for (uint32_t i = 0; i < 4; ++i) g().poke32(car + 4 + 4 * i, data.new_object(chassis));
    g().poke_f32(data.setup + 528 + 8, 0.75f);  // wheel 2's initial tread
    // The brake blocks' demand, wind-up and torque words are not taken.
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t at : {72u, 76u, 80u}) g().poke_f32(data.brake_block[i] + at, 5.0f);
    ctx()->r[3] = chassis;
    ctx()->r[4] = car;
    run_ok(kSetupWheels);

    const float q = k(0x142384) / data.dt, Q = q * q;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t wheel = w(car + 4 + 4 * i), t = w(car + 20 + 4 * i), b = w(car + 36 + 4 * i);
        const uint32_t ws = data.wheel_setup[i];
        for (uint32_t j = 0; j < 3; ++j) {
            EXPECT_EQ(w(wheel + 180 + 4 * j), w(data.setup + 40 + 12 * i + 4 * j));
            EXPECT_EQ(w(wheel + 480 + 4 * j), w(wheel + 180 + 4 * j));
            EXPECT_EQ(f(t + 1392 + 4 * j), 0.0f);
        }
        EXPECT_EQ(w(t + 480), car);
        EXPECT_EQ(f(t + 1412), i == 2 ? 0.75f : 1.0f);

        // The mount record, the i-th connection of the chassis.
        uint32_t node = w(chassis + 476);
        for (uint32_t n = 0; n < i; ++n) node = w(node + 60);
        const uint32_t m = w(node + 8);
        auto axis = [&](uint32_t at, uint32_t freq_at, float mass, const char* what) {
            const float fr = f(ws + freq_at);
            const float kk = ((fr * (Q * fr)) * mass) * k(0x142388);
            expect_bits(f(m + at), kk, what);
            expect_bits(f(m + at + 4), f(ws + freq_at + 4) * -std::sqrt((mass * kk) * k(0x14238c)), what);
        };
        axis(0, 16, 20.0f, "x");
        axis(20, 24, 20.0f, "z");
        axis(28, 32, 0.6f, "rot y");
        axis(36, 40, 0.6f, "rot z");
        EXPECT_EQ(w(m + 8), w(ws + 4));
        EXPECT_EQ(w(m + 12), w(ws + 8));
        EXPECT_EQ(w(m + 16), w(ws + 12));
        EXPECT_EQ(w(m + 44), t);

        // The brake record.
        const float wl = (k(0x142384) / data.dt) * 0.1f;
        const float stiff = k(0x142388) * ((wl * wl) * 1.0f);
        expect_bits(f(b + 40), stiff, "brake stiffness");
        expect_bits(f(b + 44), k(0x142384) / stiff, "compliance");
        expect_bits(f(b + 48), 0.5f * -std::sqrt(k(0x14238c) * (1.0f * stiff)), "brake damping");
        EXPECT_EQ(f(b + 52), i < 2 ? 0.3f : 0.2f);
        EXPECT_EQ(f(b + 56), k(0x142384));
        EXPECT_EQ(w(b + 64), t);
        EXPECT_EQ(w(b + 68), car);
        EXPECT_EQ(f(b + 84), 20.0f);
        for (uint32_t at : {72u, 76u, 80u}) EXPECT_EQ(w(b + at), 0u) << at;
        EXPECT_EQ(w(b + 36), fn(0x416b8));
    }
}

// A refused connection (a wheel's tire or the chassis's mount) punts from
// its site and ends the set-up: no later wheel gets a tire.
TEST_F(TireSetup, ARefusedConnectionPuntsAndEndsTheWheelSetup) {
    for (const uint32_t refused_site : {0x405c4u, 0x40690u}) {
        SCOPED_TRACE(refused_site);
        const uint32_t car = bare_car();
        const uint32_t chassis = w(car);
        g().poke32(car + 4908, data.simcomm);
        for (uint32_t i = 0; i < 4; ++i) g().poke32(car + 4 + 4 * i, data.new_object(chassis));
        bed.fake(fn(0x4aaac));  // punt
        bed.fake(fn(0x3ec44), [&](PPCContext* c) {
            c->r[3] = c->lr == refused_site + 4 ? 0 : data.new_node(c->r[3], c->r[4]);
        });
        bed.clear_log();
        ctx()->r[3] = chassis;
        ctx()->r[4] = car;
        run_ok(kSetupWheels);
        const auto punts = bed.calls_to(fn(0x4aaac));
        ASSERT_EQ(punts.size(), 1u);
        EXPECT_EQ(punts[0].lr, refused_site + 0x14);
        EXPECT_EQ(w(car + 24), 0u) << "wheel 1 has no tire";
    }
}

// The current set between two sets of the table, with the surface, grip
// and derating scales; outside the table the end set is taken unscaled.
TEST_F(TireSetup, CurrentSetAtALoad) {
    const uint32_t car = bare_car();
    g().poke_f32(car + 4840, 0.9f);
    const uint32_t t = data.copy_tire(car);
    put_floats(t + 1432, {0.95f, 0.85f, 1.05f});
    // Distinct stiffnesses and frictions per set.
    for (uint32_t s = 0; s < 4; ++s) {
        const uint32_t e = t + 52 + 44 * s;
        put_floats(e + 12, {1.1f - 0.03f * s, 0.9f - 0.02f * s, 3.1e5f + 7.3e4f * s, 2.9e5f + 5e4f * s,
                            2.7e5f + 1.1e4f * s});
    }
    auto lookup = [&](float load) {
        ctx()->r[3] = t;
        ctx()->f[1] = load;
        run_ok(kInterpolate);
    };
    auto scaled = [&](uint32_t lo, float load) {
        const uint32_t E = t + 52 + 44 * lo, N = E + 44;
        const float tt = (load - f(E)) / (f(N) - f(E)), u = 1.0f - tt;
        auto blend = [&](uint32_t at) { return std::fmaf(u, f(E + at), tt * f(N + at)); };
        const V3 s = vec(data.surface);
        const float g_ = 0.9f;
        expect_bits(f(t + 564), ((s.x * g_) * 0.95f) * blend(12), "mu_static");
        expect_bits(f(t + 568), ((s.y * g_) * 0.85f) * blend(16), "mu_slide");
        const float K = (s.z * g_) * 1.05f;
        for (uint32_t j = 0; j < 3; ++j) {
            expect_bits(f(t + 572 + 4 * j), K * blend(20 + 4 * j), "k");
            expect_bits(f(t + 584 + 4 * j), -std::sqrt((k(0x14238c) * 20.0f) * f(t + 572 + 4 * j)), "c");
        }
        EXPECT_EQ(w(t + 548), E);
    };
    // The word after the current set (the contact record's first) is not
    // the current set's.
    g().poke32(t + 596, 0x5a5a5a5au);
    lookup(3700.0f);  // walks up from set 0 to the 3000..5000 bracket
    scaled(1, 3700.0f);
    EXPECT_EQ(w(t + 596), 0x5a5a5a5au) << "the word after the current set";
    Spread rnd(9);
    for (int n = 0; n < 16; ++n) {
        const float load = rnd(1000.0f, 7000.0f);
        lookup(load);
        scaled(load < 3000.0f ? 0 : load < 5000.0f ? 1 : 2, load);
    }
    lookup(3000.0f);  // a set's own load: t = 0 from it, its own values
    scaled(1, 3000.0f);
    lookup(3000.0f);  // again, from that set: the bracket above it is kept
    scaled(1, 3000.0f);
    lookup(5000.0f);  // reached upward: t = 1 from the set below
    scaled(1, 5000.0f);
    lookup(1200.0f);  // walks down
    scaled(0, 1200.0f);
    lookup(1000.0f);  // the first set's own load, from it: scaled, not taken as it stands
    scaled(0, 1000.0f);
    lookup(500.0f);   // below the table: the first set as it stands
    EXPECT_EQ(w(t + 548), t + 52);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(w(t + 552 + 4 * i), w(t + 52 + 4 * i));
    lookup(8000.0f);  // past the last valid set (7000 N)
    EXPECT_EQ(w(t + 548), t + 52 + 44 * 3);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(w(t + 552 + 4 * i), w(t + 52 + 44 * 3 + 4 * i));
}

// With provenance watching writes, a lookup between two sets files each
// scaled word of the current set once: the two frictions, the three
// stiffnesses and the three dampings, in that order, and no other word of
// the set. Armed only in a process of its own.
TEST_F(TireSetup, ALookupWritesEachScaledWordOnce) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const uint32_t t = data.copy_tire(bare_car());
        static std::vector<uint32_t> writes;
        static uint32_t lo, hi;
        lo = t + 552, hi = t + 552 + 44;
        tessel::diag::ProvenanceHooks hooks;
        hooks.record_write = [](uint32_t ea, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) {
            if (ea >= lo && ea < hi) writes.push_back(ea - lo);
        };
        tessel::diag::install_provenance(hooks);
        m2_provenance_active = 1;
        m2_provenance_reads_active = 0;
        m2_memory_diagnostics_refresh();
        ctx()->r[3] = t;
        ctx()->f[1] = 2000.0f;
        run_ok(kInterpolate);
        m2_provenance_active = 0;
        m2_memory_diagnostics_refresh();
        CHECK_THAT(chk, writes == (std::vector<uint32_t>{12, 16, 20, 24, 28, 32, 36, 40}));
    });
}

}  // namespace
