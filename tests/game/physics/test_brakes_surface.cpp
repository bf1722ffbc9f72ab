// The standard brake (stick and slip, anti-lock, heat and wear) and the
// tire surface sampling.
#include <cmath>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kBrakefn = fn(0x416b8), kInitSurface = fn(0x4185c), kDoSurface = fn(0x4195c);
constexpr uint32_t kFindQuad = fn(0x45064), kInitContact = fn(0x432c4);

class Brake : public CarTest {
protected:
    Brake() : car(bare_car()), t(data.copy_tire(car)) {
        wheel = data.new_object(w(car));
        node = data.new_node(wheel, 92);
        b = w(node + 8);
        // slide 1.0, stick 1.25, heat 0.001, cooling 0.1, pad 1.0, wear 1e-4
        put_floats(b, {1.0f, 1.25f, 0.001f, 25.0f, 1.0f, 1e-4f, 0.1f, 0.5f, 2.0f});
        put_floats(b + 40, {1024.0f, 1.0f / 1024.0f, -30.0f, 0.3f, 1.0f, 20.0f});
        g().poke32(b + 64, t);
        g().poke32(b + 68, car);
        put_floats(b + 72, {100.0f, 0.0f, 0.0f, 80.0f});
        g().poke_f32(wheel + 420, 0.01f);
    }
    void run_brake(float spin, float windup) {
        g().poke_f32(wheel + 108, spin);
        g().poke_f32(b + 76, windup);
        g().poke_f32(wheel + 132, 0.0f);
        ctx()->r[3] = wheel;
        ctx()->r[4] = node;
        run_ok(kBrakefn);
    }
    uint32_t car, t, wheel, node, b;
};

// Reference of one call with the demand d already formed, its fused steps
// numbered by line (the slide factor is the planted 1.0 unless given).
struct BrakeRef {
    float torque, windup, temperature, pad;
    bool locked;
};
BrakeRef brake_reference(FusedSteps& s, float spin, float windup0, float d, float temp0, float pad0,
                         float slide = 1.0f) {
    const float dt = 0.01f, drag = 5.0f, stiff = 1024.0f, comp = 1.0f / 1024.0f;
    const float prev = s.fma(spin, dt, windup0, 0);
    const float cs = s.fma(d, 1.25f, drag, 1), q = stiff * prev;
    BrakeRef r{};
    float work;
    if (q > cs || -cs > q) {
        const float ck = s.fma(d, slide, drag, 2);
        r.torque = q > cs ? ck : -ck;
        r.windup = comp * r.torque;
        work = q > cs ? (ck - drag) * (r.windup - prev) : (r.torque + drag) * (r.windup - prev);
        r.locked = false;
    } else {
        r.torque = std::min(std::max(s.fma(spin, -30.0f, q, 3), -cs), cs);
        r.windup = prev;
        work = 0.0f;
        r.locked = true;
    }
    if (work < 0.0f) work = -work;
    const float T = s.fma(work, 0.001f, temp0, 4);
    const float kk = 25.0f * (T - 20.0f);
    r.temperature = s.fnms(kk, dt, T, 5);
    r.pad = s.fnms(work, 1e-4f, pad0, 6);
    return r;
}
BrakeRef brake_reference(float spin, float windup0, float d, float temp0, float pad0) {
    FusedSteps fused;
    return brake_reference(fused, spin, windup0, d, temp0, pad0);
}

TEST_F(Brake, SticksUpToTheCapacityAndSlipsBeyond) {
    struct Case {
        float spin, windup;
        bool locked;
    } cases[] = {
        {0.0f, 130.0f / 1024.0f, true},    // spring torque exactly the capacity: sticks
        {0.0f, -130.0f / 1024.0f, true},   // exactly the negative capacity
        {-2.0f, 0.125f, true},             // sticking, damped, clamped to the capacity
        {40.0f, 0.2f, false},              // forward slip
        {-40.0f, -0.2f, false},            // backward slip
    };
    for (const Case& c : cases) {
        put_floats(b + 84, {80.0f});
        g().poke_f32(b + 16, 1.0f);
        run_brake(c.spin, c.windup);
        const BrakeRef want = brake_reference(c.spin, c.windup, 100.0f, 80.0f, 1.0f);
        EXPECT_EQ(g().peek8(b + 88), c.locked ? 1u : 0u) << c.spin << " " << c.windup;
        expect_bits(f(b + 80), want.torque, "torque");
        expect_bits(f(wheel + 132), want.torque, "wheel torque");
        expect_bits(f(b + 76), want.windup, "windup");
        expect_bits(f(b + 84), want.temperature, "temperature");
        expect_bits(f(b + 16), want.pad, "pad life");
        if (c.locked) {
            EXPECT_EQ(f(b + 16), 1.0f) << "no work while sticking";
        }
    }
    // Backward slipping heats and wears like the mirrored forward slip.
    put_floats(b + 84, {80.0f});
    g().poke_f32(b + 16, 1.0f);
    run_brake(40.0f, 0.2f);
    const float fwd_temp = f(b + 84), fwd_pad = f(b + 16);
    put_floats(b + 84, {80.0f});
    g().poke_f32(b + 16, 1.0f);
    run_brake(-40.0f, -0.2f);
    EXPECT_EQ(f(b + 84), fwd_temp);
    EXPECT_EQ(f(b + 16), fwd_pad);
    EXPECT_LT(f(b + 16), 1.0f);
}

TEST_F(Brake, AZeroTorqueAtZeroCapacityKeepsItsSign) {
    // No demand and no drag: the capacity is +0. A positive damping on a
    // -0 spin and windup gives a -0 torque, which is not above +0; a +0
    // torque is not below -0.
    g().poke_f32(b + 48, 30.0f);
    g().poke_f32(b + 72, 0.0f);
    g().poke_f32(t + 404, 0.0f);
    for (const float zero : {-0.0f, 0.0f}) {
        g().poke_f32(b + 16, 0.0f);  // a worn-out pad
        run_brake(zero, zero);
        EXPECT_EQ(g().peek8(b + 88), 1u);
        EXPECT_EQ(g().peek32(b + 80), bits_from_f32(zero));
        // A held brake does no work: the life is the fused step's -(0 x wear - 0).
        EXPECT_EQ(g().peek32(b + 16), bits_from_f32(-0.0f));
    }
}

TEST_F(Brake, SpreadInputs) {
    Spread rnd(13);
    for (int n = 0; n < 24; ++n) {
        const bool stick = n % 2 == 0;
        const float spin = stick ? rnd(-1.0f, 1.0f) : rnd(-60.0f, 60.0f);
        const float windup = stick ? rnd(-0.02f, 0.02f) : rnd(-0.2f, 0.2f);
        const float temp = rnd(20.0f, 300.0f), pad = rnd(0.2f, 1.0f);
        const float demand = rnd(0.0f, 150.0f);
        g().poke_f32(b + 72, demand);
        g().poke_f32(b + 84, temp);
        g().poke_f32(b + 16, pad);
        run_brake(spin, windup);
        const BrakeRef want = brake_reference(spin, windup, 1.0f * demand, temp, pad);
        EXPECT_EQ(g().peek8(b + 88), want.locked ? 1u : 0u);
        expect_bits(f(b + 80), want.torque, "torque");
        expect_bits(f(b + 76), want.windup, "windup");
        expect_bits(f(b + 84), want.temperature, "temperature");
        expect_bits(f(b + 16), want.pad, "pad life");
    }
}

// Two sticking calls (one within its capacity, one clamped to it) and a
// slipping one, moved until unfusing any one of the seven fused steps
// changes a word; the slide factor is below one here (at
// one its product is exact and that step cannot show).
TEST_F(Brake, EachFusedStepShows) {
    constexpr float kSlide = 0.93f;
    g().poke_f32(b, kSlide);
    // in: per call spin, windup, temperature, pad life, demand.
    auto model_of = [](const std::vector<float>& in) -> FusedModel {
        return [in](FusedSteps& s) {
            std::vector<float> out;
            for (size_t i = 0; i < in.size(); i += 5) {
                const BrakeRef r = brake_reference(s, in[i], in[i + 1], in[i + 4], in[i + 2], in[i + 3], kSlide);
                out.insert(out.end(), {r.torque, r.windup, r.temperature, r.pad, r.locked ? 1.0f : 0.0f});
            }
            return out;
        };
    };
    auto stick_stick_slip = [&](const std::vector<float>& in) {
        FusedSteps fused;
        const std::vector<float> out = model_of(in)(fused);
        return out[4] == 1.0f && out[9] == 1.0f && out[14] == 0.0f;
    };
    // The second sticking call's spring and damping torque lies beyond its
    // capacity; the slipping one's brake is cold (just above freezing) and
    // its pad nearly worn, where the heat gained and the wear weigh most. Each capacity's product lies just
    // below 128 and its sum above: within one binade the sum of the rounded
    // product and the drag is exact.
    // (The spins are where an earlier search from -0.37 and 60.3 ended.)
    std::vector<float> in{-0.369994879f, 0.011f, 85.0f, 0.8f, 120.0f, -2.0f, 0.125f, 85.0f,
                          0.8f, 100.3f, 60.3092155f, 0.17f, 1.8f, 0.04f, 135.0f};
    // The capacities' own steps first (moving a demand later would move the
    // slipping call's work too), then the other inputs.
    for (auto [at, factor] : {std::pair{9, 1.25f}, std::pair{14, kSlide}}) {
        const auto d = pick_near(in[at], [f = factor](float v) { return fused_differs(FusedForm::fma, v, f, 5.0f); });
        ASSERT_TRUE(d.has_value());
        in[at] = *d;
    }
    ASSERT_TRUE(pick_inputs(in, model_of, stick_stick_slip)) << testing::PrintToString(hidden_steps(model_of(in)));
    FusedSteps fused;
    const std::vector<float> want = model_of(in)(fused);
    for (size_t i = 0; i < in.size(); i += 5) {
        g().poke_f32(b + 84, in[i + 2]);
        g().poke_f32(b + 16, in[i + 3]);
        g().poke_f32(b + 72, in[i + 4]);
        run_brake(in[i], in[i + 1]);
        const float* r = &want[i];
        EXPECT_EQ(g().peek8(b + 88), r[4] == 1.0f ? 1u : 0u) << i;
        expect_bits(f(b + 80), r[0], "torque");
        expect_bits(f(b + 76), r[1], "windup");
        expect_bits(f(b + 84), r[2], "temperature");
        expect_bits(f(b + 16), r[3], "pad life");
    }
}

TEST_F(Brake, AntiLockCutsTheDemandOnSlip) {
    struct Case {
        uint8_t on;
        float spin, slip;
        bool cut;
    } cases[] = {
        {0, 40.0f, 50.0f, false},  // switched off: never
        {1, 40.0f, 2.0f, false},   // slip equal to the limit: no cut
        {1, 40.0f, 2.5f, true},
        {1, -40.0f, -2.5f, true},  // spinning backward: the slip's sign flips
        {1, -40.0f, 2.5f, false},
        {1, 0.0f, 2.5f, true},     // no spin at all: the slip keeps its sign
        {1, 0.0f, -2.5f, false},
    };
    for (const Case& c : cases) {
        g().poke8(car + 4816, c.on);
        g().poke8(car + 4930, 0);
        g().poke_f32(t + 540, c.slip);
        run_brake(c.spin, c.spin > 0 ? 0.2f : -0.2f);
        const float d = c.cut ? k(0x1423cc) * 100.0f : 100.0f;
        const BrakeRef want = brake_reference(c.spin, c.spin > 0 ? 0.2f : -0.2f, d, f(b + 84), 1.0f);
        expect_bits(f(b + 80), want.torque, "torque");
        EXPECT_EQ(g().peek8(car + 4930), c.cut ? 1u : 0u) << c.slip;
        EXPECT_EQ(f(b + 72), 100.0f) << "the demand word itself stays";
    }
}

class Surface : public CarTest {
protected:
    Surface() {
        car = bare_car();
        for (uint32_t i = 0; i < 4; ++i) {
            g().poke32(car + 4 + 4 * i, data.new_object(w(car)));
            g().poke32(car + 20 + 4 * i, data.copy_tire(car));
            infos[i] = data.block(64);
        }
    }
    uint32_t car, infos[4];
};

TEST_F(Surface, TiresPointAtTheirGroundAndTheMeanNormal) {
    const V3 normals[4] = {{0.0f, 1.0f, 0.0f}, {0.1f, 0.9f, 0.05f}, {-0.2f, 0.95f, 0.0f}, {0.0f, 0.8f, 0.3f}};
    struct Case {
        bool mesh[4], hit[4];
    } cases[] = {
        {{true, true, true, true}, {false, false, false, false}},
        {{true, true, true, true}, {false, true, true, false}},
        {{false, true, true, true}, {true, false, true, false}},
        {{true, true, true, true}, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t contact = w(car + 20 + 4 * i) + 596;
            g().poke32(contact + 24, c.mesh[i] ? 0x700000u : 0u);
            g().poke32(contact + 4, infos[i]);
            put(infos[i] + 40, normals[i]);
            g().poke8(contact + 32, 7);
        }
        put(car + 4604, {5, 5, 5});
        bed.fake(kFindQuad, [&](PPCContext* x) {
            for (uint32_t i = 0; i < 4; ++i)
                if (x->r[3] == w(car + 20 + 4 * i) + 596) g().poke8(x->r[3] + 32, c.hit[i] ? 1 : 0);
        });
        bed.clear_log();
        ctx()->r[3] = car;
        run_ok(kDoSurface);
        V3 sum{0, 0, 0};
        float n = 0.0f;
        uint32_t searched = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t tt = w(car + 20 + 4 * i);
            searched += c.mesh[i];
            if (c.mesh[i] && c.hit[i]) {
                EXPECT_EQ(w(tt + 1384), infos[i] + 4);
                EXPECT_EQ(w(tt + 1388), infos[i] + 40);
                sum = {sum.x + normals[i].x, sum.y + normals[i].y, sum.z + normals[i].z};
                n = n + 1.0f;
            } else {
                EXPECT_EQ(w(tt + 1384), physics::kDefaultGroundPoint);
                EXPECT_EQ(w(tt + 1388), physics::kDefaultGroundNormal);
            }
        }
        const auto searches = bed.calls_to(kFindQuad);
        EXPECT_EQ(searches.size(), searched);
        for (const auto& call : searches) EXPECT_EQ(call.lr, 0x419d8u) << "the search's call site";
        EXPECT_TRUE(g().all_zero(car + 4604, 12));
        const V3 mean = n > 0.0f ? V3{sum.x * (1.0f / n), sum.y * (1.0f / n), sum.z * (1.0f / n)} : V3{0, 1, 0};
        expect_bits(f(car + 4616), mean.x, "mean x");
        expect_bits(f(car + 4620), mean.y, "mean y");
        expect_bits(f(car + 4624), mean.z, "mean z");
    }
}

TEST_F(Surface, EachTireGetsAContactSearch) {
    g().poke32(car + 1064, data.setup);
    for (uint32_t k2 = 0; k2 < 4; ++k2) g().poke32(data.setup + 488 + 4 * k2, 0x700000u + k2);
    struct Seen {
        uint32_t r[8], stack[5];
        float f1, f2, f3;
    };
    std::vector<Seen> seen;
    bed.fake(kInitContact, [&](PPCContext* x) {
        Seen s{};
        for (uint32_t i = 0; i < 8; ++i) s.r[i] = x->r[3 + i];
        for (uint32_t i = 0; i < 5; ++i) s.stack[i] = g().peek32(x->r[1] + 8 + 4 * i);
        s.f1 = x->f[1];
        s.f2 = x->f[2];
        s.f3 = x->f[3];
        seen.push_back(s);
    });
    for (int32_t skip : {4, 1}) {
        seen.clear();
        g().poke32(data.setup + 508, static_cast<uint32_t>(skip));
        ctx()->r[3] = car;
        ctx()->r[4] = data.setup;
        run_ok(kInitSurface);
        ASSERT_EQ(seen.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t tt = w(car + 20 + 4 * i), wheel = w(car + 4 + 4 * i);
            const Seen& s = seen[i];
            EXPECT_EQ(s.r[0], tt + 596);
            for (uint32_t k2 = 0; k2 < 4; ++k2) EXPECT_EQ(s.r[1 + k2], 0x700000u + k2);
            EXPECT_EQ(s.r[5], w(data.world + 32));
            EXPECT_EQ(s.r[6], 1u);
            EXPECT_EQ(s.r[7], wheel + 228);
            expect_bits(s.f1, 0.33f * k(0x1423d0), "near");
            expect_bits(s.f2, 0.33f * k(0x1423d4), "far");
            EXPECT_EQ(s.f3, f(w(car) + 420));
            const uint32_t want[5] = {wheel + 216, wheel + 276, 1, skip > 1 ? static_cast<uint32_t>(skip - 1) : 0, 1};
            for (uint32_t k2 = 0; k2 < 5; ++k2) EXPECT_EQ(s.stack[k2], want[k2]) << k2;
        }
    }
}

}  // namespace
