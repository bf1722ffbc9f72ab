// The pair passes' vertex arithmetic (the transform chains, w and the
// screen snap): each fused step against inputs for which rounding it apart
// changes a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "game/draw_lit/draw_lit.h"
#include "runtime/translated.h"
#include "support/fused_inputs.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr float kEps = 1e-4f, kC = 1.5f, kSnap = 12582912.0f;  // 1.5 x 2^23: snaps to whole numbers

// The vertex as the passes compute it: steps 0..2 the z chain, 3..5 x, 6..8
// y, 9 the squared depth, 10 w, 11 and 12 the snapped x and y.
FusedModel pass_model(const std::array<float, 12>& m, float x, float y, float z, bool snap = true) {
    return [=](FusedSteps& fs) {
        const float vz = fs.fma(z, m[8], fs.fma(y, m[5], fs.fma(x, m[2], m[11], 0), 1), 2);
        const float vx = fs.fma(z, m[6], fs.fma(y, m[3], fs.fma(x, m[0], m[9], 3), 4), 5);
        const float vy = fs.fma(z, m[7], fs.fma(y, m[4], fs.fma(x, m[1], m[10], 6), 7), 8);
        const float r = ppc_rsqrte(fs.fma(vz, vz, kEps, 9));
        const float w = -fs.fma(vz, r, -kC, 10) * r;
        if (!snap) return std::vector<float>{vz, vx, vy, w};
        return std::vector<float>{vz, vx, vy, w, fs.fma(vx, w, kSnap, 11) - kSnap, fs.fma(vy, w, kSnap, 12) - kSnap};
    };
}

void expect_matches(const std::array<float, 12>& m, float x, float y, float z) {
    FusedSteps fs;
    const std::vector<float> want = pass_model(m, x, y, z)(fs);
    const game::merc::PassVertex v = game::merc::pass_vertex(m.data(), kEps, kC, kSnap, x, y, z);
    const float got[6] = {v.z, v.x, v.y, v.w, v.sx, v.sy};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(same_float(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
}

TEST(PassVertex, TransformChainsDepthAndWAreFused) {
    const std::array<float, 12> m{0.8f, 0.1f, -0.6f, 0.05f, 0.99f, 0.13f, 0.6f, -0.1f, 0.8f, 3.3f, 1.7f, 9.1f};
    // One vertex per step (the snap has its own case below): x, y or z
    // moved until that step shows in the vertex's z, x, y or w.
    for (int step = 0; step <= 10; ++step) {
        SCOPED_TRACE(step);
        // w's step (1.5 - Z r, r about 1 / Z) shows only when Z r reaches 1,
        // which the epsilon under the root allows only far away.
        std::array<float, 3> in{0.37f, -2.3f, step == 10 ? 150.0f : 4.7f};
        bool found = false;
        for (size_t k = 0; k < 3 && !found; ++k) {
            const auto v = pick_near(in[k], [&](float c) {
                std::array<float, 3> t = in;
                t[k] = c;
                return step_shows(pass_model(m, t[0], t[1], t[2], false), step);
            });
            if (v) {
                in[k] = *v;
                found = true;
            }
        }
        ASSERT_TRUE(found);
        expect_matches(m, in[0], in[1], in[2]);
    }
}

// The snap adds 1.5 x 2^23 to x times w rounded once: a product that,
// rounded apart, lands on a half and goes to the even neighbour.
TEST(PassVertex, TheScreenSnapIsFused) {
    const std::array<float, 12> m{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    const float z = 10.0f;
    FusedSteps fs;
    const float w = pass_model(m, 0, 0, z)(fs)[3];
    const auto x = pick_near(37.5f / w, [&](float v) { return step_shows(pass_model(m, v, 0, z), 11); });
    const auto y = pick_near(-20.5f / w, [&](float v) { return step_shows(pass_model(m, 0, v, z), 12); });
    ASSERT_TRUE(x.has_value());
    ASSERT_TRUE(y.has_value());
    expect_matches(m, *x, *y, z);
}

}  // namespace

// The clip code: one bit per bound a vertex lies beyond (left of the low
// bound, right of the width, above the low bound, below the height, nearer
// than the near plane); a vertex on a bound is inside. The condition
// register's other fields are kept.
TEST(PassClipCode, EachBoundSetsItsOwnBit) {
    using namespace tessel::game::merc;
    TranslatedBed bed;
    constexpr uint32_t mc = 0x300000;
    bed.guest().poke_f32(mc + kClipLow, 2.0f);
    bed.guest().poke_f32(mc + kWidth, 320.0f);
    bed.guest().poke_f32(mc + kHeight, 240.0f);
    bed.guest().poke_f32(mc + kNear, 1.0f);
    const struct {
        float xs, ys, z;
        uint32_t code;
    } cases[] = {
        {100, 100, 5, 0},           {2, 2, 1, 0},           {320, 240, 5, 0},
        {1.5f, 100, 5, 0x40000000}, {321, 100, 5, 0x04000000}, {100, 1.5f, 5, 0x00400000},
        {100, 241, 5, 0x00040000},  {100, 100, 0.5f, 0x00004000}, {0, 0, 0, 0x40404000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xs << "," << c.ys << "," << c.z);
        bed.ctx()->cr = 0x00000123u;
        EXPECT_EQ(pass_clip_code(bed.ctx(), mc, c.xs, c.ys, c.z), c.code);
        EXPECT_EQ(bed.ctx()->cr & 0xfffu, 0x123u);
        EXPECT_EQ(bed.ctx()->cr & kClipMask, c.code);
    }
}
