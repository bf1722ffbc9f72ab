// The shooter's single-precision math: sine and cosine over one shared body,
// and scaling by a power of two on the exponent bits. Every step rounds to
// single precision; the fused steps round once. The table of the reduction
// and both polynomials is part of the image, read on every call.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

constexpr uint32_t kTable = 0x2d1fa4u;  // T0..T10, 4 bytes apart

float t_at(PPCContext* ctx, uint32_t i) { return G(kTable + 4 * i); }

// The shared body: reduce to a quarter turn, pick the polynomial by the
// quadrant's low bit and the sign by its bit 1. cosf is one quadrant ahead.
float sincos_body(PPCContext* ctx, float x, int32_t offset) {
    const float p = t_at(ctx, 0) * x;
    const float s = t_at(ctx, 1) + p;
    const uint32_t q = static_cast<uint32_t>(ppc_fctiwz(s)) + static_cast<uint32_t>(offset);
    const float k = s - t_at(ctx, 1);
    const float r = ppc_fnms_single(k, t_at(ctx, 2), x);
    const float r2 = r * r;
    float result;
    if (q & 1u) {
        float t = t_at(ctx, 3);
        for (uint32_t i = 4; i <= 6; ++i) t = ppc_fma_single(t, r2, t_at(ctx, i));
        result = ppc_fma_single(t, r2, t_at(ctx, 7));
    } else {
        float t = ppc_fma_single(r2, t_at(ctx, 8), t_at(ctx, 9));
        t = ppc_fma_single(t, r2, t_at(ctx, 10));
        const float w = r2 * t;
        result = ppc_fma_single(w, r, r);
    }
    if (q & 2u) result = f32_from_bits(bits_from_f32(result) ^ 0x80000000u);
    return result;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_sinf__11efc(PPCContext* ctx) {
    ctx->f[1] = sincos_body(ctx, ctx->f[1], 0);
    return 0;
}

uint64_t FN_blastfield_cosf__11f04(PPCContext* ctx) {
    ctx->f[1] = sincos_body(ctx, ctx->f[1], 1);
    return 0;
}

// x * 2^n by rewriting the exponent field through the stack word at r1: the
// field wraps modulo 256; positive zero comes back unchanged, while -0 is
// taken as a number with exponent field 0.
uint64_t FN_blastfield_ldexpf__11fd0(PPCContext* ctx) {
    const uint32_t word = ctx->r[1];
    wr_f32(ctx, word, ctx->f[1]);
    const uint32_t b = rd32(ctx, word);
    if (b == 0) return 0;
    const uint32_t e = ((b >> 23) & 0xffu) + ctx->r[3];
    wr32(ctx, word, (b & 0x807fffffu) | ((e & 0xffu) << 23));
    ctx->f[1] = rd_f32(ctx, word);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_sinf__11efc),
    SHOOTER_ROW(FN_blastfield_cosf__11f04),
    SHOOTER_ROW(FN_blastfield_ldexpf__11fd0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
