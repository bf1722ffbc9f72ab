// Camera and matrices of the draw library: the world-to-projection matrix
// and eye the pod loop reads, the product of two 4x3 matrices, a camera
// placement looking at a point, and the perspective projection matrix.
// A MercMatrix is 12 big-endian floats, rows 0..2 the rotation and row 3
// the translation of a row vector: p' = p R + T. Every product added to or
// subtracted from a value is one fused multiply-add, in the order written.
#include "game/draw3d/merc.h"
#include "game/libs/libs.h"

namespace tessel::game::merc {
namespace {

// Pool words of the image: the bias of the horizontal length, and the fill,
// window divisor and viewport weight of the projection.
constexpr uint32_t kLookAtBias = 0x16050cu;
constexpr uint32_t kPerspFill = 0x16080cu, kPerspDivisor = 0x160810u, kPerspWeight = 0x160814u;
// The math library's kernels (argument and result in f1).
constexpr uint32_t kSiteRsqrtH = 0x60454, kSiteRsqrtR = 0x60464, kSiteSqrt = 0x6046c, kSiteSine = 0x6049c,
                   kSiteCosine = 0x604a8;
constexpr uint32_t kLookAtFrame = 56, kPerspFrame = 64;

float m(PPCContext* ctx, uint32_t matrix, uint32_t row, uint32_t col) {
    return rd_f32(ctx, matrix + 12 * row + 4 * col);
}

float kernel_f1(PPCContext* ctx, uint32_t fn, float x, uint32_t site) {
    ctx->f[1] = x;
    game::call(ctx, fn, site);
    return ctx->f[1];
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_SetCamera(context, camera, projection): W = inverse(camera) x the
// projection's 3x3 part into +108..+152, the eye into +224..+232. The
// camera's rotation is inverted by its transpose (it must be orthonormal).
uint64_t FN_M_SetCamera__5fe74(PPCContext* ctx) {
    const uint32_t mc = ctx->r[3], cam = ctx->r[4], proj = ctx->r[5];
    float e[3], u[3];
    for (uint32_t k = 0; k < 3; ++k) {
        e[k] = m(ctx, cam, 3, k);
        wr_f32(ctx, mc + kEyeWorld + 4 * k, e[k]);
    }
    for (uint32_t k = 0; k < 3; ++k) {
        u[k] = -(m(ctx, cam, k, 0) * e[0]);
        u[k] = ppc_fnms_single(m(ctx, cam, k, 1), e[1], u[k]);
        u[k] = ppc_fnms_single(m(ctx, cam, k, 2), e[2], u[k]);
    }
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) {
            float t = m(ctx, cam, 1, i) * m(ctx, proj, 1, j);
            t = ppc_fma_single(m(ctx, cam, 0, i), m(ctx, proj, 0, j), t);
            t = ppc_fma_single(m(ctx, cam, 2, i), m(ctx, proj, 2, j), t);
            wr_f32(ctx, mc + kWorldToProj + 12 * i + 4 * j, t);
        }
    for (uint32_t j = 0; j < 3; ++j) {
        float t = u[1] * m(ctx, proj, 1, j);
        t = ppc_fma_single(u[0], m(ctx, proj, 0, j), t);
        t = ppc_fma_single(u[2], m(ctx, proj, 2, j), t);
        wr_f32(ctx, mc + kWorldToProj + 36 + 4 * j, t);
    }
    ctx->r[6] = mc + kWorldToProj;
    return 0;
}

// Matrix_Mult(out, A, B): out = A then B. Each element is stored as soon as
// it is computed from operands read one by one, so out must be a third
// matrix.
uint64_t FN_Matrix_Mult__60510(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], a = ctx->r[4], b = ctx->r[5];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) {
            float t = m(ctx, a, i, 1) * m(ctx, b, 1, j);
            t = ppc_fma_single(m(ctx, a, i, 0), m(ctx, b, 0, j), t);
            t = ppc_fma_single(m(ctx, a, i, 2), m(ctx, b, 2, j), t);
            wr_f32(ctx, out + 12 * i + 4 * j, t);
        }
    for (uint32_t j = 0; j < 3; ++j) {
        float t = m(ctx, a, 3, 1) * m(ctx, b, 1, j);
        t = ppc_fma_single(m(ctx, a, 3, 0), m(ctx, b, 0, j), t);
        t = ppc_fma_single(m(ctx, a, 3, 2), m(ctx, b, 2, j), t);
        wr_f32(ctx, out + 36 + 4 * j, t + m(ctx, b, 3, j));
    }
    return 0;
}

// Matrix_LookAt(out, target, eye, f1 = roll): rows 0..2 of a camera at eye
// looking at target (row 2 from the target to the eye, row 1 up, row 0
// right), turned by the roll about row 2; the translation row is kept.
// Straight above or below the target the horizontal direction is
// undefined: the camera's right is then the x axis (before the roll).
uint64_t FN_Matrix_LookAt__603fc(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], target = ctx->r[4], eye = ctx->r[5];
    const float roll = ctx->f[1];
    frame_enter(ctx, kLookAtFrame);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 25; i < 32; ++i) wr_f32(ctx, sp + 8 + 4 * (i - 25), ctx->f[i]);
    wr32(ctx, sp + 36, ctx->r[31]);
    float d[3];
    for (uint32_t k = 0; k < 3; ++k) d[k] = rd_f32(ctx, target + 4 * k) - rd_f32(ctx, eye + 4 * k);
    float q = ppc_fma_single(d[0], d[0], d[2] * d[2]);
    q = G(kLookAtBias) + q;
    const float hinv = kernel_f1(ctx, game::libs::kRecipSqrt, q, kSiteRsqrtH);
    const float rinv = kernel_f1(ctx, game::libs::kRecipSqrt, ppc_fma_single(d[1], d[1], q), kSiteRsqrtR);
    const float h = kernel_f1(ctx, game::libs::kSqrt, q, kSiteSqrt);
    float a = -d[0] * hinv, b = d[1] * rinv, c = -d[2] * hinv, g = h * rinv;
    if (d[0] == 0.0f && d[2] == 0.0f) {
        a = 0.0f;
        c = 1.0f;
        g = 0.0f;
        b = d[1] < 0.0f ? -1.0f : 1.0f;
    }
    const float s = kernel_f1(ctx, game::libs::kSin, roll, kSiteSine);
    const float co = kernel_f1(ctx, game::libs::kCos, roll, kSiteCosine);
    const float ab = a * b, bc = b * c;
    const float rows[9] = {
        ppc_fma_single(ab, s, c * co),  g * s,  ppc_fnms_single(a, co, bc * s),
        ppc_fnms_single(c, s, ab * co), g * co, ppc_fma_single(bc, co, a * s),
        a * g,                          -b,     g * c,
    };
    for (uint32_t i = 0; i < 9; ++i) wr_f32(ctx, out + 4 * i, rows[i]);
    ctx->r[31] = rd32(ctx, sp + 36);
    frame_leave(ctx, kLookAtFrame);
    return 0;
}

// Matrix_Perspective(out, window, f1..f4 = viewport x0, x1, y0, y1,
// f5 = scale): scales on the diagonal, the window's off-centre offsets in
// row 2, -s for the depth, the fill word elsewhere.
uint64_t FN_Matrix_Perspective__6070c(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], win = ctx->r[4];
    const float x0 = ctx->f[1], x1 = ctx->f[2], y0 = ctx->f[3], y1 = ctx->f[4], s = ctx->f[5];
    wr32(ctx, ctx->r[1] - kPerspFrame, ctx->r[1]);
    const float wx0 = rd_f32(ctx, win), wx1 = rd_f32(ctx, win + 4), wy0 = rd_f32(ctx, win + 8),
                wy1 = rd_f32(ctx, win + 12), dist = rd_f32(ctx, win + 16);
    const float c0 = G(kPerspFill), c1 = G(kPerspDivisor), c2 = G(kPerspWeight);
    const float r00 = (dist * ((x1 - x0) * s)) / (wx1 - wx0);
    const float r11 = ((-dist) * ((y1 - y0) * s)) / (wy0 - wy1);
    const float r20 = ppc_fnms_single(c2, x0 + x1, ((wx0 + wx1) * (x1 - x0)) / (c1 * (wx1 - wx0))) * s;
    const float r21 = ppc_fnms_single(c2, y0 + y1, ((-(wy0 + wy1)) * (y1 - y0)) / (c1 * (wy0 - wy1))) * s;
    const float words[12] = {r00, c0, c0, c0, r11, c0, r20, r21, -s, c0, c0, c0};
    for (uint32_t i = 0; i < 12; ++i) wr_f32(ctx, out + 4 * i, words[i]);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_SetCamera__5fe74),
    GAME_ROW(FN_Matrix_Mult__60510),
    GAME_ROW(FN_Matrix_LookAt__603fc),
    GAME_ROW(FN_Matrix_Perspective__6070c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
