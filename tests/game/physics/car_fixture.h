// The bed every car-code test starts from: the car code's constants, the
// synthetic car data, the object and math fakes, and small readers and a
// few host references of the shared steps (guest cross products, matrix
// kernels) for the expected values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "runtime/translated.h"
#include "support/car_data.h"
#include "support/physics_constants.h"
#include "support/translated_bed.h"

namespace car_test {

using namespace tessel;
using namespace tessel::testbed;
using physics::k;

constexpr uint32_t kText = 0x100000u;
constexpr uint32_t fn(uint32_t off) { return kText + off; }

struct V3 {
    float x, y, z;
};

// a × b as the guest forms each component: c·d rounded, a·b fused with its
// negation.
inline V3 gcross(V3 a, V3 b) {
    auto d = [](float p, float q, float r, float s) { return std::fmaf(p, q, -(r * s)); };
    return {d(a.y, b.z, a.z, b.y), d(a.z, b.x, a.x, b.z), d(a.x, b.y, a.y, b.x)};
}
// M · v and Mᵀ · v as the matrix kernels form them (first product rounded,
// the other two fused on).
inline V3 gmat(const float* m, V3 v) {
    auto row = [&](int i) { return std::fmaf(m[3 * i + 2], v.z, std::fmaf(m[3 * i + 1], v.y, m[3 * i] * v.x)); };
    return {row(0), row(1), row(2)};
}
inline V3 gmat_t(const float* m, V3 v) {
    auto col = [&](int i) { return std::fmaf(m[6 + i], v.z, std::fmaf(m[3 + i], v.y, m[i] * v.x)); };
    return {col(0), col(1), col(2)};
}

// Deterministic values spread over [lo, hi): inputs for tables of cases
// whose separate roundings differ from the fused ones somewhere, so that a
// step computed unfused fails them.
class Spread {
public:
    explicit Spread(uint32_t seed) : s_(seed) {}
    float operator()(float lo, float hi) {
        s_ = s_ * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(static_cast<double>(s_ >> 8) / 16777216.0);
    }

private:
    uint32_t s_;
};

// A rotation about y by a, then about x by b (rows: the new frame's axes).
inline void rotation(float a, float b, float* m) {
    const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const float r[9] = {ca, 0.0f, -sa, sa * sb, cb, ca * sb, sa * cb, -sb, ca * cb};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
}

class CarTest : public ::testing::Test {
protected:
    CarTest() : data(bed) {
        physics::plant_car_constants(bed.guest());
        data.install_object_fakes();
        data.install_math_fakes();
        bed.fake(fn(0xc290));  // punt's empty safe-exit routine
    }
    TestGuest& g() { return bed.guest(); }
    PPCContext* ctx() { return bed.ctx(); }
    float f(uint32_t a) { return g().peek_f32(a); }
    uint32_t w(uint32_t a) { return g().peek32(a); }
    V3 vec(uint32_t a) { return {f(a), f(a + 4), f(a + 8)}; }
    void put(uint32_t a, V3 v) {
        g().poke_f32(a, v.x);
        g().poke_f32(a + 4, v.y);
        g().poke_f32(a + 8, v.z);
    }
    void put_floats(uint32_t a, std::initializer_list<float> vs) {
        for (float v : vs) {
            g().poke_f32(a, v);
            a += 4;
        }
    }
    // Runs the function at guest address a and expects it to return with
    // the caller's registers kept.
    void run_ok(uint32_t a) {
        const RunResult r = bed.run(a);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
    }
    // A bare car record with a chassis of the given mass, for the tests of
    // single routines.
    uint32_t bare_car(float chassis_mass = 1200.0f) {
        const uint32_t car = data.block(4956);
        const uint32_t chassis = data.new_object(data.root);
        g().poke32(car, chassis);
        g().poke_f32(chassis + 312, chassis_mass);
        g().poke_f32(car + 4840, 1.0f);  // grip scale
        g().poke_f32(car + 4876, 20.0f);  // ambient temperature
        g().poke32(car + 1064, data.setup);
        return car;
    }

    TranslatedBed bed;
    CarData data;
};

// Expects two floats equal bit for bit.
inline void expect_bits(float got, float want, const char* what) {
    EXPECT_EQ(bits_from_f32(got), bits_from_f32(want)) << what << ": got " << got << " want " << want;
}

}  // namespace car_test
