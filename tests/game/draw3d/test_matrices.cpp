#include <cmath>

#include "support/fused_inputs.h"
#include "support/math_constants.h"
#include "tests/game/draw3d/draw3d_fixture.h"
#include "game/draw3d/merc.h"

using namespace draw3dtest;
using tessel::testbed::each_step_shows;
using tessel::testbed::FusedModel;
using tessel::testbed::pick_inputs;
using tessel::testbed::FusedSteps;
using tessel::testbed::pick_near;

namespace {

using MercMatrices = Draw3dBed;

float fnms(float a, float b, float c) { return std::fmaf(-a, b, c); }  // c - a x b, fused

constexpr uint32_t kA = 0x520000, kB = 0x520100, kOut = 0x520200, kPt = 0x520300;

const Matrix kCam = [] {
    Matrix m;
    m.m = {0.8f, 0.0f, -0.6f, 0.1f, 0.99f, 0.13f, 0.6f, -0.1f, 0.8f, 3.3f, 1.7f, -9.1f};
    return m;
}();
const Matrix kProj = [] {
    Matrix m;
    m.m = {277.1f, 0.3f, 0.1f, 0.2f, -211.7f, 0.7f, 160.3f, 120.1f, -1.1f, 1e9f, -1e9f, 7.0f};
    return m;
}();

TEST_F(MercMatrices, SetCamera) {
    // The eye turned into the camera's frame (steps 0, 1), the rotation's
    // elements (middle product rounded, steps 2, 3) and the translation row
    // (steps 4, 5), with the eye and the projection's first row moved until
    // each step shows in some word.
    auto matrices = [](const std::vector<float>& in) {
        std::pair<Matrix, Matrix> cp{kCam, kProj};
        for (int k = 0; k < 3; ++k) cp.first.m[9 + k] = in[k], cp.second.m[k] = in[3 + k];
        return cp;
    };
    auto camera_of = [&matrices](const std::vector<float>& in) -> FusedModel {
        return [&matrices, in](FusedSteps& s) {
            const auto [cam, proj] = matrices(in);
            const float* e = &cam.m[9];
            float u[3];
            for (int k = 0; k < 3; ++k)
                u[k] = s.fnms(cam.at(k, 2), e[2], s.fnms(cam.at(k, 1), e[1], -(cam.at(k, 0) * e[0]), 0), 1);
            std::vector<float> out;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    out.push_back(s.fma(cam.at(2, i), proj.at(2, j),
                                        s.fma(cam.at(0, i), proj.at(0, j), cam.at(1, i) * proj.at(1, j), 2), 3));
            for (int j = 0; j < 3; ++j)
                out.push_back(s.fma(u[2], proj.at(2, j), s.fma(u[0], proj.at(0, j), u[1] * proj.at(1, j), 4), 5));
            return out;
        };
    };
    // (Where a search from kCam's eye and kProj's first row ended: the
    // picker only confirms them.)
    std::vector<float> in{3.30030322f, kCam.m[10], kCam.m[11], 279.535522f, kProj.m[1], kProj.m[2]};
    ASSERT_TRUE(pick_inputs(in, camera_of)) << testing::PrintToString(tessel::testbed::hidden_steps(camera_of(in)));
    const auto [cam, proj] = matrices(in);
    b.set_matrix(kA, cam);
    b.set_matrix(kB, proj);
    PPCContext& c = *bed.ctx();
    c.r[3] = mc;
    c.r[4] = kA;
    c.r[5] = kB;
    const uint32_t after = g().peek32(mc + 156);  // the word after the matrix: the vertex buffer
    bed.run(kSetCamera);
    EXPECT_EQ(g().peek32(mc + 156), after);
    EXPECT_EQ(c.r[6], mc + 108);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g().peek_f32(mc + 224 + 4 * k), in[k]);
    FusedSteps fused;
    const std::vector<float> want = camera_of(in)(fused);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(g().peek_f32(mc + 108 + 12 * i + 4 * j), want[3 * i + j]) << i << j;
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(g().peek_f32(mc + 144 + 4 * j), want[9 + j]) << "the projection's translation row is never read";
}

// Each element rounds the middle product, fuses the first onto it, then the
// third: with operands for which unfusing any of the four steps (rotation
// rows, translation row), or rounding the first product instead of the
// middle one, changes some element.
TEST_F(MercMatrices, Mult) {
    // A x kProj with A's middle elements of rows 0 and 3 and the first of
    // row 3 given; `first`
    // rounds the first product and fuses the middle one instead.
    auto with = [](const std::vector<float>& in) {
        Matrix a = kCam;
        a.m[1] = in[0];
        a.m[10] = in[1];
        a.m[9] = in[2];
        return a;
    };
    auto product = [&](const std::vector<float>& in, bool first = false) -> FusedModel {
        const Matrix a = with(in);
        return [a, first](FusedSteps& fs) {
            std::vector<float> out;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 3; ++j) {
                    const int step = i == 3 ? 2 : 0;
                    float t = first ? fs.fma(a.at(i, 1), kProj.at(1, j), a.at(i, 0) * kProj.at(0, j), step)
                                    : fs.fma(a.at(i, 0), kProj.at(0, j), a.at(i, 1) * kProj.at(1, j), step);
                    t = fs.fma(a.at(i, 2), kProj.at(2, j), t, step + 1);
                    out.push_back(i == 3 ? t + kProj.at(3, j) : t);
                }
            return out;
        };
    };
    std::vector<float> in{0.05f, 1.7f, 3.3f};
    ASSERT_TRUE(pick_inputs(in, [&](const std::vector<float>& v) { return product(v); },
                            [&](const std::vector<float>& v) {
                                FusedSteps fs, other;
                                return product(v)(fs) != product(v, true)(other);
                            }))
        << testing::PrintToString(tessel::testbed::hidden_steps(product(in)));
    b.set_matrix(kA, with(in));
    b.set_matrix(kB, kProj);
    PPCContext& c = *bed.ctx();
    c.r[3] = kOut;
    c.r[4] = kA;
    c.r[5] = kB;
    bed.run(kMatrixMult);
    FusedSteps fused;
    const std::vector<float> want = product(in)(fused);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(g().peek_f32(kOut + 4 * i), want[i]) << i;
    // The identity rotation with no translation gives B.
    b.set_matrix(kA, Matrix::identity());
    c.r[3] = kOut;
    c.r[4] = kA;
    c.r[5] = kB;
    bed.run(kMatrixMult);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(g().peek_f32(kOut + 4 * i), kProj.m[i]);
}

class MercLookAt : public Draw3dBed {
protected:
    // The math kernel at fn applied to x, run as the guest runs it.
    float kernel(uint32_t fn, float x) {
        PPCContext saved = *bed.ctx();
        bed.ctx()->f[1] = x;
        bed.run(fn);
        const float r = bed.ctx()->f[1];
        *bed.ctx() = saved;
        return r;
    }
    void look(std::array<float, 3> target, std::array<float, 3> eye, float roll) {
        for (int k = 0; k < 3; ++k) {
            g().poke_f32(kPt + 4 * k, target[k]);
            g().poke_f32(kPt + 16 + 4 * k, eye[k]);
        }
        for (int i = 0; i < 12; ++i) g().poke_f32(kOut + 4 * i, 99.0f + i);
        PPCContext& c = *bed.ctx();
        c.r[3] = kOut;
        c.r[4] = kPt;
        c.r[5] = kPt + 16;
        c.f[1] = roll;
        const RunResult r = bed.run(tessel::game::merc::kMatrixLookAt);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        for (int i = 9; i < 12; ++i) EXPECT_EQ(g().peek_f32(kOut + 4 * i), 99.0f + i) << "translation kept";
    }
    float out(int i) { return g().peek_f32(kOut + 4 * i); }
};

// A general direction, and one along z alone (x and z not both zero: no
// special case). The general one's target and roll are moved until
// unfusing any one of the six fused steps changes an element (along z alone the first
// component is 0 and most products are exact).
TEST_F(MercLookAt, MatchesTheModel) {
    // The sine and cosine kernels' tables too: without them the roll's sine
    // is 0 and the mixed elements' products are exact.
    tessel::testbed::math_image::plant(g());
    struct Case {
        std::array<float, 3> target, eye;
        float roll;
        bool pick;
    };
    // (The first target is where a search from (1.3, 0.7, -4.1) ended: the
    // picker only confirms it.)
    const Case cases[] = {{{1.18702173f, 0.613183856f, -4.1f}, {-2.9f, 3.1f, 5.3f}, 0.3f, true},
                          {{1.3f, 0.7f, -4.1f}, {1.3f, 3.1f, 5.3f}, 0.3f, false}};
    for (const Case& cs : cases) {
        std::array<float, 3> target = cs.target;
        const std::array<float, 3> eye = cs.eye;
        float roll = cs.roll;
        SCOPED_TRACE(eye[0]);
        // The squared distances (steps 0, 1) and the four mixed elements
        // (steps 2 to 5).
        auto model_of = [&](const std::vector<float>& t) -> FusedModel {
            return [&, t](FusedSteps& fs) {
                float d[3];
                for (int k = 0; k < 3; ++k) d[k] = t[k] - eye[k];
                float q = fs.fma(d[0], d[0], d[2] * d[2]);
                q = draw_constants::kLookAtBias + q;
                const float hinv = kernel(0x14abe8, q), rinv = kernel(0x14abe8, fs.fma(d[1], d[1], q));
                const float h = kernel(0x14aca0, q);
                const float a = -d[0] * hinv, bb = d[1] * rinv, c = -d[2] * hinv, g = h * rinv;
                const float s = kernel(0x145c00, t[3]), co = kernel(0x145c08, t[3]);
                const float ab = a * bb, bc = bb * c;
                const float e0 = fs.fma(ab, s, c * co), e2 = fs.fnms(a, co, bc * s);
                const float e3 = fs.fnms(c, s, ab * co), e5 = fs.fma(bc, co, a * s);
                return std::vector<float>{e0, g * s, e2, e3, g * co, e5, a * g, -bb, g * c};
            };
        };
        std::vector<float> t{target[0], target[1], target[2], roll};
        if (cs.pick) {
            ASSERT_TRUE(pick_inputs(t, model_of)) << testing::PrintToString(tessel::testbed::hidden_steps(model_of(t)));
            target = {t[0], t[1], t[2]};
            roll = t[3];
        }
        look(target, eye, roll);
        FusedSteps fused;
        const std::vector<float> expect = model_of(t)(fused);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(out(i), expect[i]) << i;
    }
}

// Straight above or below the target: an orthonormal camera whose right is
// the x axis (turned by the roll), looking down or up.
TEST_F(MercLookAt, StraightUpOrDownIsOrthonormal) {
    for (float dy : {-5.0f, 5.0f})
        for (float roll : {0.0f, 0.7f}) {
            SCOPED_TRACE(dy);
            look({1, 2, 3}, {1, 2 - dy, 3}, roll);
            float r[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) r[i][j] = out(3 * i + j);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    const float dot = r[i][0] * r[j][0] + r[i][1] * r[j][1] + r[i][2] * r[j][2];
                    EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-5f) << i << j;
                }
            EXPECT_EQ(r[2][1], dy > 0 ? -1.0f : 1.0f) << "row 2 points from the target to the eye";
            if (roll == 0.0f) {
                EXPECT_EQ(r[0][0], 1.0f);
            }
        }
}

// Matrix_LookAt keeps f25..f31 and r31 in its 56-byte frame, from +8.
TEST_F(MercLookAt, SavesItsRegistersInItsFrame) {
    tessel::testbed::math_image::plant(g());
    PPCContext& c = *bed.ctx();
    for (int i = 25; i < 32; ++i) c.f[i] = 0.5f + static_cast<float>(i);
    c.r[31] = 0x31313131;
    const uint32_t frame = c.r[1] - 56;
    look({1, 2, 3}, {4, 6, 8}, 0.0f);
    for (uint32_t k = 0; k < 7; ++k)
        EXPECT_EQ(g().peek_f32(frame + 8 + 4 * k), 25.5f + static_cast<float>(k)) << "f" << 25 + k;
    EXPECT_EQ(g().peek32(frame + 36), 0x31313131u);
}

TEST_F(MercMatrices, Perspective) {
    const float win[5] = {-1.2f, 1.3f, -0.9f, 1.1f, 1.7f};
    for (int i = 0; i < 5; ++i) g().poke_f32(kPt + 4 * i, win[i]);
    // A centring weight other than the shared 0.5 (whose products are
    // exact), and a viewport moved until unfusing either centring step
    // changes its word.
    const float c0 = draw_constants::kPerspFill, c1 = draw_constants::kPerspDivisor, c2 = 0.45f;
    g().poke_f32(draw_constants::kPerspWeightAddr, c2);
    const float wx0 = win[0], wx1 = win[1], wy0 = win[2], wy1 = win[3], d = win[4];
    auto centring = [&](const std::vector<float>& v) -> FusedModel {
        return [&, v](FusedSteps& fs) {
            const float x0 = v[0], x1 = v[1], y0 = v[2], y1 = v[3], s = v[4];
            return std::vector<float>{
                fs.fnms(c2, x0 + x1, ((wx0 + wx1) * (x1 - x0)) / (c1 * (wx1 - wx0))) * s,
                fs.fnms(c2, y0 + y1, ((-(wy0 + wy1)) * (y1 - y0)) / (c1 * (wy0 - wy1))) * s};
        };
    };
    // (Where a search from 3 and 5 ended: the picker only confirms them.)
    std::vector<float> v{3.00007653f, 317.0f, 4.99996138f, 233.0f, 1.1f};
    ASSERT_TRUE(pick_inputs(v, centring)) << testing::PrintToString(tessel::testbed::hidden_steps(centring(v)));
    PPCContext& c = *bed.ctx();
    c.r[3] = kOut;
    c.r[4] = kPt;
    const float x0 = v[0], x1 = v[1], y0 = v[2], y1 = v[3], s = v[4];
    c.f[1] = x0;
    c.f[2] = x1;
    c.f[3] = y0;
    c.f[4] = y1;
    c.f[5] = s;
    const RunResult r = bed.run(kPerspective);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const float expect[12] = {
        (d * ((x1 - x0) * s)) / (wx1 - wx0),
        c0,
        c0,
        c0,
        ((-d) * ((y1 - y0) * s)) / (wy0 - wy1),
        c0,
        fnms(c2, x0 + x1, ((wx0 + wx1) * (x1 - x0)) / (c1 * (wx1 - wx0))) * s,
        fnms(c2, y0 + y1, ((-(wy0 + wy1)) * (y1 - y0)) / (c1 * (wy0 - wy1))) * s,
        -s,
        c0,
        c0,
        c0,
    };
    for (int i = 0; i < 12; ++i) EXPECT_EQ(g().peek_f32(kOut + 4 * i), expect[i]) << i;
}

}  // namespace
