// Surface roughness: value noise on a square lattice in x and z whose
// values are bytes of a table in the game image, interpolated bicubically
// with the Catmull-Rom weights, and a point moved along a direction by it.
#include "game/carsim/contact.h"

namespace tessel::game::carsim {
namespace {

// The weights of the noise's cubic in t (the patch weights' grouping
// differs in places).
void noise_weights(PPCContext* ctx, float t, float w[4]) {
    const float c0 = G(coefficient(0)), c1 = G(coefficient(1)), c2 = G(coefficient(2)), c3 = G(coefficient(3));
    const float c4 = G(coefficient(4)), c5 = G(coefficient(5)), c6 = G(coefficient(6));
    const float q = c0 - t, t2 = t * t, t3 = t * t2;
    w[0] = ((-t) * (q * q)) * c1;
    w[1] = ppc_fma_single(t3, c2, ppc_fnms_single(t2, c3, c0));
    w[2] = (t * (ppc_fma_single(t, c4, -(c5 * t2)) + c0)) * c1;
    w[3] = (t2 * q) * c6;
}

// The lattice cell of a scaled coordinate: truncated (saturating), one
// less below Z, in the guest's wrapping word arithmetic.
uint32_t cell(float s, float z) {
    uint32_t i = static_cast<uint32_t>(ppc_fctiwz(s));
    if (s < z) i -= 1;
    return i;
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// random_surface(x, z, s): the noise height at (x, z) for s cells per unit.
uint64_t FN_random_surface__4434c(PPCContext* ctx) {
    const float x = ctx->f[1], zc = ctx->f[2], s = ctx->f[3];
    frame_enter(ctx, 32);
    const float z = G(kZ);
    const float xs = x * s, zs = zc * s;
    const uint32_t ix = cell(xs, z), iz = cell(zs, z);
    const float u = xs - guest_itof(ctx, static_cast<int32_t>(ix), 0x443a0u);
    float wu[4], wv[4];
    noise_weights(ctx, u, wu);
    const float v = zs - guest_itof(ctx, static_cast<int32_t>(iz), 0x443f0u);
    float row[4];
    for (uint32_t r = 0; r < 4; ++r) {
        const uint32_t k = iz - 1 + r;
        const uint32_t h = (((k << 4) | ((k >> 4) & 15u)) + (ix - 1)) & 255u;
        float b[4];
        for (uint32_t i = 0; i < 4; ++i) b[i] = guest_utof(ctx, rd8(ctx, kNoiseTable + h + i), 0x44458u);
        row[r] = ppc_fma_single(wu[3], b[3], ppc_fma_single(wu[2], b[2], ppc_fma_single(wu[1], b[1], wu[0] * b[0])));
    }
    noise_weights(ctx, v, wv);
    const float height =
        ppc_fma_single(wv[3], row[3], ppc_fma_single(wv[2], row[2], ppc_fma_single(wv[0], row[0], wv[1] * row[1])));
    ctx->f[1] = G(kKNoise) * height;
    frame_leave(ctx, 32);
    return 0;
}

// add_random_surface(p, n, out, s, a): out = p + a · noise(p.x, p.z) · n.
uint64_t FN_add_random_surface__4455c(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], n = ctx->r[4], out = ctx->r[5];
    const float s = ctx->f[1], a = ctx->f[2];
    frame_enter(ctx, 32);
    ctx->f[1] = rd_f32(ctx, p);
    ctx->f[2] = rd_f32(ctx, p + 8);
    ctx->f[3] = s;
    call(ctx, kRandomSurface, 0x44590u);
    const float d = a * ctx->f[1];
    for (uint32_t k = 0; k < 12; k += 4) wr_f32(ctx, out + k, ppc_fma_single(d, rd_f32(ctx, n + k), rd_f32(ctx, p + k)));
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_random_surface__4434c),
    GAME_ROW(FN_add_random_surface__4455c),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
