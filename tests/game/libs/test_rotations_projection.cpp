// Rotation matrices and angles, projection and normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_contract.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

// Runs the guest's rotation, angle, projection and normalisation routines and compares results
// with host arithmetic, often bit for bit. The fixture plants the constants they read, then writes
// matrices and vectors to fixed guest addresses, passes pointers from r3 and floats from f1, and
// reads memory back. Matrices are nine floats, row by row. Where a result depends on a kernel's
// approximation, the test runs that kernel itself and builds the expected value from its output.
// Call logs and replaced callees show which branch was taken and from where each call was made.
constexpr uint32_t kXrot = 0x14a164, kYrot = 0x14a22c, kZrot = 0x14a384, kWxrot = 0x14a100, kWyrot = 0x14a1c8,
                   kWzrot = 0x14a290, kXyzrot = 0x149c58, kWxyzrot = 0x14a2f4, kSincos = 0x14a734,
                   kGetxangxz = 0x14a3e8, kGetzangxz = 0x14a440, kGetzangyz = 0x14a498;
constexpr uint32_t kProject = 0x14a53c, kUnproject = 0x14a620, kTransProject = 0x14a6c0,
                   kQuickNormalize = 0x14a78c, kNormalize = 0x14a81c, kMakeperp = 0x14a8d8, kSafesqrt = 0x14aa2c;
constexpr uint32_t kAtan2f = 0x172434, kPreciseSqrt = 0x14aca0;
constexpr uint32_t kM = 0x500000, kM2 = 0x500100, kV = 0x500200, kOut = 0x500300, kO = 0x500400;
// The small limit planted at 0x14aa68. The routines also hand it back as a result: normalize and
// safesqrt return it for input that is too small.
constexpr float kK = 1e-6f;

class Geometry : public ::testing::Test {
protected:
    // These planted words take the place of the image's data, so they have to be in guest memory
    // before a routine runs.
    void SetUp() override {
        TestGuest& g = bed.guest();
        const float t[11] = {0.63661975f, 0.5f, 1.5707964f, 2.4e-5f, -1.38e-3f, 4.16e-2f, -0.5f, 1.0f,
                             -1.95e-4f,   8.33e-3f, -0.16666667f};
        for (uint32_t i = 0; i < 11; ++i) g.poke_f32(0x180fb8 + 4 * i, t[i]);
        g.poke_f32(0x14ad00, 3.0f);  // K0
        g.poke_f32(0x14ad04, 0.0f);  // Z
        g.poke_f32(0x14ad08, 0.5f);  // K8
        g.poke_f32(0x14ad0c, 1.0f);  // K12
        g.poke_f32(0x14aa68, kK);
        // Projection record and depth limit.
        g.poke_f32(0x18aaf0, 320.0f);
        // The record holds the screen centre (320, 240) and then the scales (400, 300): project
        // gives x = 320 + 400 * px / pz and y = 240 - 300 * py / pz.
        g.poke_f32(0x18aaf4, 240.0f);
        g.poke_f32(0x18aaf8, 400.0f);
        g.poke_f32(0x18aafc, 300.0f);
        // Depth limit: a point has to lie beyond it to be projected.
        g.poke_f32(0x180fe8, 1.0f);
    }
    void plant(uint32_t addr, const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i) bed.guest().poke_f32(addr + 4 * static_cast<uint32_t>(i), v[i]);
    }
    std::vector<float> read(uint32_t addr, size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = bed.guest().peek_f32(addr + 4 * static_cast<uint32_t>(i));
        return v;
    }
    std::vector<uint32_t> words(uint32_t addr, size_t n) {
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = bed.guest().peek32(addr + 4 * static_cast<uint32_t>(i));
        return v;
    }
    // Fills r3 and f1 upwards and leaves the other registers as they were. Results are read from
    // the context or from guest memory afterwards.
    void call(uint32_t fn, std::vector<uint32_t> r, std::vector<float> f = {}) {
        for (size_t i = 0; i < r.size(); ++i) bed.ctx()->r[3 + i] = r[i];
        for (size_t i = 0; i < f.size(); ++i) bed.ctx()->f[1 + i] = f[i];
        const RunResult res = bed.run(fn);
        EXPECT_TRUE(res.abi_kept) << res.abi_diff;
    }
    // Draws from the fixture's generator, so a second call in the same test gives different
    // numbers, while each test starts again from seed 5.
    std::vector<float> seeded(size_t n) {
        std::vector<float> v(n);
        for (float& f : v) f = values.next();
        return v;
    }
    TranslatedBed bed;
    Values values{5};
};

}  // namespace

TEST_F(Geometry, AxisRotationsOnUnitAndQuarterTurns) {
    const std::vector<float> m = seeded(9);
    for (uint32_t fn : {kXrot, kYrot, kZrot, kWxrot, kWyrot, kWzrot}) {
        plant(kM, m);
        // f1 is the sine and f2 the cosine. A zero angle has to give back the same bits, not just
        // equal values.
        call(fn, {kM}, {0.0f, 1.0f});
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(bits(read(kM, 9)[i]), bits(m[i])) << std::hex << fn;
    }
    // s = 1, c = 0: xrot makes rows (1, 2) = (old row 2, −old row 1).
    plant(kM, m);
    call(kXrot, {kM}, {1.0f, 0.0f});
    EXPECT_EQ(read(kM, 9), (std::vector<float>{m[0], m[1], m[2], m[6], m[7], m[8], -m[3], -m[4], -m[5]}));
    // wxrot makes columns (1, 2) = (−old column 2, old column 1).
    plant(kM, m);
    call(kWxrot, {kM}, {1.0f, 0.0f});
    EXPECT_EQ(read(kM, 9), (std::vector<float>{m[0], -m[2], m[1], m[3], -m[5], m[4], m[6], -m[8], m[7]}));
    // yrot: rows (0, 2) = (−old row 2, old row 0); zrot: rows (0, 1) = (old row 1, −old row 0).
    plant(kM, m);
    call(kYrot, {kM}, {1.0f, 0.0f});
    EXPECT_EQ(read(kM, 9), (std::vector<float>{-m[6], -m[7], -m[8], m[3], m[4], m[5], m[0], m[1], m[2]}));
    plant(kM, m);
    call(kZrot, {kM}, {1.0f, 0.0f});
    EXPECT_EQ(read(kM, 9), (std::vector<float>{m[3], m[4], m[5], -m[0], -m[1], -m[2], m[6], m[7], m[8]}));
}

// Each turned element is one fused step on its cosine product, the sine
// product rounded first: q' = q*c + (s*r), r' = r*c - (s*q).
TEST_F(Geometry, AxisRotationsFuseTheCosineProduct) {
    struct Case {
        uint32_t fn;
        bool columns;
        // For a quarter turn the gaining line becomes its partner and the losing line the gaining
        // one negated, which fixes the sign convention of each routine.
        uint32_t adds, subtracts;  // the row or column that gains the partner's sine share, the one that loses it
    } cases[] = {{kXrot, false, 1, 2}, {kYrot, false, 2, 0}, {kZrot, false, 0, 1},
                 {kWxrot, true, 2, 1}, {kWyrot, true, 0, 2}, {kWzrot, true, 1, 0}};
    const float s = 0.6f, c = 0.8f;
    for (const Case& k : cases) {
        auto at = [&](uint32_t line, uint32_t i) { return k.columns ? 3 * i + line : 3 * line + i; };
        // Random input often gives the same bits fused or unfused. Rounds go on, up to 50, until
        // both kinds of element have shown a difference; without one the test would prove nothing
        // about fusing.
        bool added_differs = false, subtracted_differs = false;
        for (int round = 0; round < 50 && !(added_differs && subtracted_differs); ++round) {
            const std::vector<float> m = seeded(9);
            std::vector<float> want = m;
            for (uint32_t i = 0; i < 3; ++i) {
                const float q = m[at(k.adds, i)], r = m[at(k.subtracts, i)];
                const float sr = s * r, sq = s * q;
                // The sine product is already rounded to a float when it enters; only the cosine
                // product goes into the sum unrounded.
                want[at(k.adds, i)] = std::fmaf(q, c, sr);
                want[at(k.subtracts, i)] = std::fmaf(r, c, -sq);
                const float qc = q * c, rc = r * c;
                added_differs |= bits(want[at(k.adds, i)]) != bits(qc + sr);
                subtracted_differs |= bits(want[at(k.subtracts, i)]) != bits(rc - sq);
            }
            plant(kM, m);
            call(k.fn, {kM}, {s, c});
            const std::vector<float> got = read(kM, 9);
            for (size_t i = 0; i < 9; ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << std::hex << k.fn << " " << i;
        }
        EXPECT_TRUE(added_differs && subtracted_differs) << std::hex << k.fn;
    }
}

TEST_F(Geometry, ThreeAngleRotationsEqualTheSingleOnesInOrder) {
    const std::vector<float> m = seeded(9);
    const float angles[3] = {0.3f, -1.1f, 2.2f};
    // Takes sine and cosine from the guest's own routine, so the single rotations get the same
    // bits as the combined one and can be compared exactly.
    auto sin_cos = [&](float a, float* s, float* c) {
        call(kSincos, {kV, kV + 4}, {a});
        *s = read(kV, 1)[0];
        *c = read(kV + 4, 1)[0];
    };
    struct Case {
        uint32_t combined;
        uint32_t single[3];
    } cases[] = {{kXyzrot, {kXrot, kYrot, kZrot}}, {kWxyzrot, {kWxrot, kWyrot, kWzrot}}};
    for (const Case& k : cases) {
        // The second matrix collects the three single rotations in turn, x, then y, then z;
        // another order would give another matrix.
        plant(kM2, m);
        for (int i = 0; i < 3; ++i) {
            float s, c;
            sin_cos(angles[i], &s, &c);
            call(k.single[i], {kM2}, {s, c});
        }
        plant(kM, m);
        call(k.combined, {kM}, {angles[0], angles[1], angles[2]});
        EXPECT_EQ(words(kM, 9), words(kM2, 9)) << std::hex << k.combined;
    }
}

TEST_F(Geometry, SincosKeepsTheCallersWord) {
    const uint32_t r1 = bed.ctx()->r[1];
    // The word at the caller's stack pointer belongs to the caller, so a value planted there must
    // survive the call.
    bed.guest().poke32(r1, 0xCAFEF00D);
    bed.log_rows();
    call(kSincos, {kV, kV + 4}, {0.5f});
    EXPECT_EQ(bed.guest().peek32(r1), 0xCAFEF00Du);
    EXPECT_EQ(bed.ctx()->f[1], read(kV + 4, 1)[0]);  // f1 holds the cosine
    // Each kernel returns to the instruction after its own call.
    const auto sine = bed.calls_to(0x145c00), cosine = bed.calls_to(0x145c08);
    ASSERT_EQ(sine.size(), 1u);
    ASSERT_EQ(cosine.size(), 1u);
    // Logged return addresses are 0x100000 below the routine addresses used here: sincos at
    // 0x14a734 gets back from the sine kernel 0x24 bytes in, at 0x4a758.
    EXPECT_EQ(sine[0].lr, 0x4a758u);
    EXPECT_EQ(cosine[0].lr, 0x4a768u);
    bed.log_rows(false);
    // Run alone on the same angle, the sine kernel gives the bits that sincos stored, so nothing
    // is rounded again on the way to memory.
    call(0x145c00, {}, {0.5f});  // the sine kernel itself
    EXPECT_EQ(bits(read(kV, 1)[0]), bits(bed.ctx()->f[1]));
}

TEST_F(Geometry, AngleReadersCallAtan2fUnlessBothAreK) {
    // The fixed 42 cannot be mistaken for K or for an angle, so f1 alone tells which branch ran.
    bed.fake(kAtan2f, [](PPCContext* c) { c->f[1] = 42.0f; });
    struct Case {
        uint32_t fn;
        uint32_t y, x;  // element indices
    } cases[] = {{kGetxangxz, 1, 4}, {kGetzangxz, 7, 4}, {kGetzangyz, 6, 8}};
    for (const Case& k : cases) {
        std::vector<float> m = seeded(9);
        m[k.y] = kK;
        m[k.x] = kK;
        plant(kM, m);
        bed.clear_log();
        call(k.fn, {kM});
        EXPECT_EQ(bed.ctx()->f[1], kK);
        EXPECT_TRUE(bed.calls_to(kAtan2f).empty());
        // Only one of the two at K: atan2f decides.
        for (uint32_t other : {k.y, k.x}) {
            m[other] = 0.5f;
            plant(kM, m);
            bed.clear_log();
            call(k.fn, {kM});
            EXPECT_EQ(bed.ctx()->f[1], 42.0f) << std::hex << k.fn;
            EXPECT_EQ(bed.calls_to(kAtan2f).size(), 1u) << std::hex << k.fn;
            // Puts K back so that the next pass has only the other element away from it.
            m[other] = kK;
        }
        // A NaN is not equal to K, so the pair goes to atan2f, with y in f1 and x in f2.
        m[k.x] = std::numeric_limits<float>::quiet_NaN();
        m[k.y] = 0.25f;
        plant(kM, m);
        bed.clear_log();
        call(k.fn, {kM});
        EXPECT_EQ(bed.ctx()->f[1], 42.0f);
        const auto calls = bed.calls_to(kAtan2f);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].f1, 0.25f);
        EXPECT_TRUE(std::isnan(calls[0].f2));
    }
}

TEST_F(Geometry, ProjectionFallbackAndSaturation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The fallback point is centre plus scale, (320 + 400, 240 + 300) = (720, 540), with result 0;
    // a NaN depth takes it too. For (10, 20, 2), x is 320 + 400 * 10 / 2 = 2320 and y is 240 - 300
    // * 20 / 2 = -2760. A value beyond the int32 range stops at its end, and a NaN coordinate
    // becomes INT32_MIN.
    struct Case {
        std::vector<float> p;
        uint32_t result;
        int32_t x, y;
    } cases[] = {
        {{10, 20, 1.0f}, 0, 720, 540},  // at the depth limit: fallback
        {{10, 20, nan}, 0, 720, 540},
        {{10, 20, 2.0f}, 1, 2320, -2760},
        {{3e9f * 2.0f / 400.0f, 0, 2.0f}, 1, 2147483647, 240},
        {{-3e9f * 2.0f / 400.0f, 0, 2.0f}, 1, INT32_MIN, 240},
        {{nan, 0, 2.0f}, 1, INT32_MIN, 240},
    };
    for (const Case& k : cases) {
        plant(kV, k.p);
        call(kProject, {kV, kOut});
        EXPECT_EQ(bed.ctx()->r[3], k.result);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kOut)), k.x);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(kOut + 4)), k.y);
    }
}

TEST_F(Geometry, UnprojectAndTransProject) {
    bed.guest().poke32(kOut, 720);
    bed.guest().poke32(kOut + 4, 90);
    // Only the depth is an input here; the two nines are overwritten. x = (720 - 320) * 2 / 400 =
    // 2 and y = (240 - 90) * 2 / 300 = 1.
    plant(kV, {9, 9, 2.0f});
    call(kUnproject, {kV, kOut});
    EXPECT_EQ(read(kV, 3), (std::vector<float>{2.0f, 1.0f, 2.0f}));

    // With the identity matrix, transproject reduces to projecting p - o, so project on that
    // difference gives the expected words.
    plant(kM, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    plant(kO, {0, 0, 0});
    plant(kV, {1.5f, -2.5f, 3.0f});
    call(kProject, {kV, kOut});
    const std::vector<uint32_t> direct = words(kOut, 2);
    const uint32_t direct_r3 = bed.ctx()->r[3];
    // Clears the first answer, so the comparison below cannot pass on words left over from
    // project.
    bed.guest().poke32(kOut, 0);
    bed.guest().poke32(kOut + 4, 0);
    // Its 48-byte frame holds p - o in words 2..4; word 5 stays as it was.
    // The origin is off zero in every component: p - o is the point above.
    const uint32_t pad = bed.ctx()->r[1] - 48 + 20;
    bed.guest().poke32(pad, 0xA5A5A5A5u);
    plant(kO, {0.5f, -1.0f, 1.0f});
    plant(kV, {2.0f, -3.5f, 4.0f});
    call(kTransProject, {kV, kOut, kO, kM});
    EXPECT_EQ(words(kOut, 2), direct);
    EXPECT_EQ(bed.ctx()->r[3], direct_r3);
    EXPECT_EQ(bed.guest().peek32(pad), 0xA5A5A5A5u);
}

TEST_F(Geometry, Normalisations) {
    // Too short or NaN: quick leaves it, normalize writes K everywhere.
    for (const std::vector<float>& v : {std::vector<float>{1e-4f, 0, 0}, std::vector<float>{std::nanf(""), 1, 1}}) {
        plant(kV, v);
        call(kQuickNormalize, {kV});
        EXPECT_EQ(bed.ctx()->r[3], 0u);
        // Compared as bits because a NaN is not equal to itself.
        EXPECT_EQ(words(kV, 1)[0], bits(v[0]));
        call(kNormalize, {kV, kOut});
        EXPECT_EQ(read(kOut, 3), (std::vector<float>{kK, kK, kK}));
        EXPECT_EQ(bed.ctx()->f[1], kK);
    }
    // A squared length equal to K is too short as well.
    bed.guest().poke_f32(0x14aa68, 0.0625f);
    // 0.25 squared is exactly 0.0625, so the squared length meets the raised limit with no
    // rounding and tests the equal case.
    plant(kV, {0.25f, 0, 0});
    call(kQuickNormalize, {kV});
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(read(kV, 1)[0], 0.25f);
    call(kNormalize, {kV, kOut});
    EXPECT_EQ(read(kOut, 3), (std::vector<float>{0.0625f, 0.0625f, 0.0625f}));
    // The usual limit has to come back before the next vectors, or they would be judged against
    // 0.0625.
    bed.guest().poke_f32(0x14aa68, kK);
    // (3, 4, 0): the length is ⟨r·25⟩ for the two-step kernel's r.
    plant(kV, {3, 4, 0});
    // Runs the kernel on 9 + 16 = 25 to get its exact r, an approximation of 1/5; multiplying by a
    // true 0.2 could miss by a bit.
    call(0x14ac10, {}, {25.0f});
    const float r = bed.ctx()->f[1];
    // Source and destination are the same vector here, so the routine must also work in place.
    call(kNormalize, {kV, kV});
    EXPECT_EQ(bits(bed.ctx()->f[1]), bits(r * 25.0f));
    EXPECT_EQ(read(kV, 3), (std::vector<float>{r * 3, 4 * r, 0 * r}));
    // Quick: each component times the one-step kernel's r of the squared length.
    call(0x14abe8, {}, {169.0f});
    const float q = bed.ctx()->f[1];
    plant(kV, {3, 4, 12});
    // Guards the word after the vector: only three floats may be written.
    bed.guest().poke32(kV + 12, 0xA5A5A5A5u);
    call(kQuickNormalize, {kV});
    EXPECT_EQ(bed.ctx()->r[3], 1u);
    EXPECT_EQ(read(kV, 3), (std::vector<float>{3 * q, 4 * q, 12 * q}));
    EXPECT_NEAR(read(kV, 1)[0], 3.0f / 13, 1e-3);
    EXPECT_EQ(bed.guest().peek32(kV + 12), 0xA5A5A5A5u);
}

// The squared length is x·x + y·y + z·z with the last two steps fused: on
// (2^-12, 0, 1 + 2^-12) the unfused z·z rounds away the 2^-24 that x·x adds.
TEST_F(Geometry, NormalizeTakesTheFusedSquaredLength) {
    const float x = std::ldexp(1.0f, -12), z = 1.0f + std::ldexp(1.0f, -12);
    const volatile float zv = z, sv = std::fmaf(x, x, 0.0f);
    // z * z is 1 + 2^-11 + 2^-24 exactly, half a unit above a float. Rounded on its own it drops
    // to 1 + 2^-11, and adding 2^-24 is again a tie that drops. Fused, the two halves make a whole
    // 2^-23 and survive.
    const float len2 = std::fmaf(z, z, sv);
    ASSERT_NE(bits(len2), bits(zv * zv + sv));
    call(0x14ac10, {}, {len2});
    const float r = bed.ctx()->f[1];
    plant(kV, {x, 0, z});
    call(kNormalize, {kV, kOut});
    EXPECT_EQ(bits(bed.ctx()->f[1]), bits(r * len2));
    EXPECT_EQ(read(kOut, 3), (std::vector<float>{r * x, 0 * r, z * r}));
}

TEST_F(Geometry, MakeperpLeavesRowOneUnnormalised) {
    // Row 1 is (0.5, 3, 0). The unit vector at right angles to it in the same plane is (3, -0.5,
    // 0) / sqrt(9.25), which gives the first element expected below.
    plant(kM, {2, 0, 0, 0.5f, 3, 0, 0, 0, 7});
    call(kMakeperp, {kM});
    const std::vector<float> m = read(kM, 9);
    auto len = [&](int row) {
        return std::sqrt(m[3 * row] * m[3 * row] + m[3 * row + 1] * m[3 * row + 1] + m[3 * row + 2] * m[3 * row + 2]);
    };
    EXPECT_NEAR(len(0), 1.0f, 1e-3);
    EXPECT_NEAR(len(2), 1.0f, 1e-3);
    EXPECT_NEAR(m[0], 3.0f / std::sqrt(9.25f), 1e-3);
    EXPECT_NEAR(m[8], 1.0f, 1e-3);
    // Row 1 = row 2 × row 0, with the cross product's grouping, not scaled.
    EXPECT_EQ(bits(m[3]), bits(fms(m[7], m[2], m[8] * m[1])));
    EXPECT_EQ(bits(m[4]), bits(fms(m[8], m[0], m[6] * m[2])));
    EXPECT_EQ(bits(m[5]), bits(fms(m[6], m[1], m[7] * m[0])));
}

TEST_F(Geometry, SafesqrtRefusesValuesBelowK) {
    bed.fake(kPreciseSqrt, [](PPCContext* c) { c->f[1] = 99.0f; });
    // Below K the answer is K itself and the square root is not called. K exactly is let through,
    // and so is a NaN, since it does not compare as less.
    call(kSafesqrt, {}, {kK / 2});
    EXPECT_EQ(bed.ctx()->f[1], kK);
    EXPECT_TRUE(bed.calls_to(kPreciseSqrt).empty());
    call(kSafesqrt, {}, {kK});
    EXPECT_EQ(bed.ctx()->f[1], 99.0f);
    call(kSafesqrt, {}, {std::numeric_limits<float>::quiet_NaN()});
    // The log is not cleared in between, so the two calls are the ones for K and for the NaN.
    EXPECT_EQ(bed.calls_to(kPreciseSqrt).size(), 2u);
}

namespace {

// The call-site words the rotation, angle, projection and normalisation
// routines leave: the return address (or kernel site) of each call, in
// order, from inputs that take every call.
TEST_F(Geometry, EachCallLeavesItsOwnSite) {
    bed.fake(kAtan2f, [](PPCContext* c) { c->f[1] = 0.5f; });
    bed.log_rows();
    // Runs a routine on a fresh log and returns the sites of the calls made under it, leaving out
    // the record of the routine itself.
    const auto sites = [this](uint32_t fn, std::vector<uint32_t> r, std::vector<float> f = {}) {
        bed.clear_log();
        call(fn, std::move(r), std::move(f));
        return bed.call_sites([fn](const CallRecord& c) { return c.addr != fn; });
    };
    using V = std::vector<uint32_t>;
    plant(kV, {0.1f, 0.2f, 0.3f});
    // The sites come in three groups 0x20 bytes apart: pairs for this routine, threes for the next
    // one.
    EXPECT_EQ(sites(kXyzrot, {kM, kV}), (V{0x49c84, 0x49c8c, 0x49ca4, 0x49cac, 0x49cc4, 0x49ccc}));
    EXPECT_EQ(sites(kWxyzrot, {kM, kV}),
              (V{0x4a320, 0x4a328, 0x4a334, 0x4a340, 0x4a348, 0x4a354, 0x4a360, 0x4a368, 0x4a374}));
    // No element equals K, so each angle reader goes on to atan2f and leaves a site.
    plant(kM, {0.5f, 0.25f, 0.125f, 0.5f, 0.75f, 0.3f, 0.2f, 0.1f, 0.9f});
    EXPECT_EQ(sites(kGetxangxz, {kM}), V{0x4a424});
    EXPECT_EQ(sites(kGetzangxz, {kM}), V{0x4a47c});
    EXPECT_EQ(sites(kGetzangyz, {kM}), V{0x4a4d4});
    plant(kV, {10, 20, 2.0f});
    EXPECT_EQ(sites(kProject, {kV, kOut}), V{});
    bed.guest().poke32(kOut, 720);
    bed.guest().poke32(kOut + 4, 90);
    EXPECT_EQ(sites(kUnproject, {kV, kOut}), (V{0x4a648, 0x4a670}));
    plant(kM, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    plant(kO, {0.5f, -1.0f, 1.0f});
    EXPECT_EQ(sites(kTransProject, {kV, kOut, kO, kM}), (V{0x4a71c, 0x4a728}));
    plant(kV, {1, 2, 3});
    EXPECT_EQ(sites(kQuickNormalize, {kV}), V{0x4a7d4});
    // Planted again because the quick routine has just scaled the vector in place.
    plant(kV, {1, 2, 3});
    EXPECT_EQ(sites(kNormalize, {kV}), V{0x4a868});
    // Each normalisation in it takes the square root from normalize's own site.
    plant(kM, {1, 0.2f, 0.1f, 0.3f, 1, 0.2f, 0.1f, 0.4f, 1});
    // 0x4a868 lies inside normalize, 0x4c bytes from its start, and appears once for each of the
    // two rows that are normalised; the other five sites are makeperp's own.
    EXPECT_EQ(sites(kMakeperp, {kM}), (V{0x4a904, 0x4a910, 0x4a868, 0x4a920, 0x4a92c, 0x4a868, 0x4a93c}));
    EXPECT_EQ(sites(kSafesqrt, {}, {4.0f}), V{0x4aa4c});
}

}  // namespace
