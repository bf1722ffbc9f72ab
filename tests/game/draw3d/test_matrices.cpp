#include <cmath>

#include "support/fused_inputs.h"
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

float fm(float a, float b, float c) { return std::fmaf(a, b, c); }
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
    b.set_matrix(kA, kCam);
    b.set_matrix(kB, kProj);
    PPCContext& c = *bed.ctx();
    c.r[3] = mc;
    c.r[4] = kA;
    c.r[5] = kB;
    bed.run(kSetCamera);
    EXPECT_EQ(c.r[6], mc + 108);
    const float* e = &kCam.m[9];
    float u[3];
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g().peek_f32(mc + 224 + 4 * k), e[k]);
        u[k] = fnms(kCam.at(k, 2), e[2], fnms(kCam.at(k, 1), e[1], -(kCam.at(k, 0) * e[0])));
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const float t = fm(kCam.at(2, i), kProj.at(2, j), fm(kCam.at(0, i), kProj.at(0, j), kCam.at(1, i) * kProj.at(1, j)));
            EXPECT_EQ(g().peek_f32(mc + 108 + 12 * i + 4 * j), t) << i << j;
        }
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(g().peek_f32(mc + 144 + 4 * j), fm(u[2], kProj.at(2, j), fm(u[0], kProj.at(0, j), u[1] * kProj.at(1, j))))
            << "the projection's translation row is never read";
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
// special case).
TEST_F(MercLookAt, MatchesTheModel) {
    struct Case {
        std::array<float, 3> target, eye;
        float roll;
    };
    const Case cases[] = {{{1.3f, 0.7f, -4.1f}, {-2.9f, 3.1f, 5.3f}, 0.3f},
                          {{1.3f, 0.7f, -4.1f}, {1.3f, 3.1f, 5.3f}, 0.3f}};
    for (const Case& cs : cases) {
        const std::array<float, 3> target = cs.target, eye = cs.eye;
        const float roll = cs.roll;
        SCOPED_TRACE(eye[0]);
        look(target, eye, roll);
        float d[3];
        for (int k = 0; k < 3; ++k) d[k] = target[k] - eye[k];
        float q = fm(d[0], d[0], d[2] * d[2]);
        q = draw_constants::kLookAtBias + q;
        const float hinv = kernel(0x14abe8, q), rinv = kernel(0x14abe8, fm(d[1], d[1], q)), h = kernel(0x14aca0, q);
        const float a = -d[0] * hinv, bb = d[1] * rinv, c = -d[2] * hinv, g = h * rinv;
        const float s = kernel(0x145c00, roll), co = kernel(0x145c08, roll);
        const float ab = a * bb, bc = bb * c;
        const float expect[9] = {fm(ab, s, c * co), g * s,  fnms(a, co, bc * s), fnms(c, s, ab * co), g * co,
                                 fm(bc, co, a * s), a * g,  -bb,                 g * c};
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

TEST_F(MercMatrices, Perspective) {
    const float win[5] = {-1.2f, 1.3f, -0.9f, 1.1f, 1.7f};
    for (int i = 0; i < 5; ++i) g().poke_f32(kPt + 4 * i, win[i]);
    PPCContext& c = *bed.ctx();
    c.r[3] = kOut;
    c.r[4] = kPt;
    const float x0 = 3.0f, x1 = 317.0f, y0 = 5.0f, y1 = 233.0f, s = 1.1f;
    c.f[1] = x0;
    c.f[2] = x1;
    c.f[3] = y0;
    c.f[4] = y1;
    c.f[5] = s;
    const RunResult r = bed.run(kPerspective);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    const float c0 = draw_constants::kPerspFill, c1 = draw_constants::kPerspDivisor, c2 = draw_constants::kPerspWeight;
    const auto [wx0, wx1, wy0, wy1, d] = win;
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
