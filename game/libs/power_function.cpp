// The power function of the game's math library and the helpers only it
// uses: frexpf, ldexpf (the exponent field wraps), reducef (truncation to a
// multiple of 1/16) and pow_errf. powf is the table-driven method of Cody and
// Waite: the mantissa's logarithm from a 17-entry table and a short
// polynomial, the product with y carried in 1/16 pieces, and the result
// rebuilt from the same table, a second polynomial and a power-of-two
// scaling. Tables and constants are the game image's.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

constexpr uint32_t kA1 = 0x172b5cu;  // A1(k) at kA1 + 4·(k − 1)
constexpr uint32_t kA2 = 0x172b9cu;  // A2(k) at kA2 + 4·k
constexpr uint32_t kP0 = 0x172bc0u, kP1 = 0x172bc4u, kQ0 = 0x172bc8u;
constexpr uint32_t kZ = 0x172bdcu, kH = 0x172be0u, kCz = 0x172be4u, kK = 0x172be8u, kR16 = 0x172becu;
constexpr uint32_t kBig = 0x172bf0u, kSmall = 0x172bf4u, kS16 = 0x172bf8u, kOv = 0x17242cu;
constexpr uint32_t kDomainMessage = 0x172bfcu, kRangeMessage = 0x172c10u;

constexpr uint32_t kFrexpf = kTextBase + 0x72c24u;
constexpr uint32_t kLdexpf = kTextBase + 0x72c54u;
constexpr uint32_t kReducef = kTextBase + 0x72738u;
constexpr uint32_t kPowErrf = kTextBase + 0x72794u;
using libs::kPrintf;
constexpr uint32_t kPowFrame = 72;

float a1(PPCContext* ctx, uint32_t k) { return G(kA1 + 4 * (k - 1)); }

void set_cr0(PPCContext* ctx, int32_t v) {
    const uint32_t bits = v < 0 ? 0x80000000u : v > 0 ? 0x40000000u : 0x20000000u;
    ctx->cr = (ctx->cr & 0x0fffffffu) | bits | ((ctx->xer >> 3) & 0x10000000u);
}

// The call of a one-argument helper on f1, returning f1.
float call_f(PPCContext* ctx, uint32_t fn, float x, uint32_t site) {
    ctx->f[1] = x;
    game::call(ctx, fn, site);
    return ctx->f[1];
}

float pow_error(PPCContext* ctx, float value, uint32_t kind, uint32_t site) {
    ctx->f[1] = value;
    ctx->r[3] = kind;
    game::call(ctx, kPowErrf, site);
    return ctx->f[1];
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// frexpf(x, ep): mantissa with exponent field 126, exponent − 126 at ep; +0
// comes back as it is. The caller's back-chain word serves as scratch.
uint64_t FN_frexpf__72c24(PPCContext* ctx) {
    const uint32_t scratch = ctx->r[1];
    wr_f32(ctx, scratch, ctx->f[1]);
    const uint32_t bits = rd32(ctx, scratch);
    ctx->r[5] = bits;
    set_cr0(ctx, static_cast<int32_t>(bits));
    if (bits == 0) return 0;
    wr32(ctx, ctx->r[3], ((bits >> 23) & 0xffu) - 126u);
    ctx->r[4] = 126;
    ctx->r[5] = (bits & 0x807fffffu) | 0x3f000000u;
    wr32(ctx, scratch, ctx->r[5]);
    ctx->f[1] = rd_f32(ctx, scratch);
    return 0;
}

// ldexpf(x, n): the exponent field moved by n, modulo 256; +0 as it is.
uint64_t FN_ldexpf__72c54(PPCContext* ctx) {
    const uint32_t scratch = ctx->r[1];
    wr_f32(ctx, scratch, ctx->f[1]);
    const uint32_t bits = rd32(ctx, scratch);
    set_cr0(ctx, static_cast<int32_t>(bits));
    if (bits == 0) return 0;
    ctx->r[4] = ((bits >> 23) & 0xffu) + ctx->r[3];
    ctx->r[5] = (bits & 0x807fffffu) | ((ctx->r[4] & 0xffu) << 23);
    wr32(ctx, scratch, ctx->r[5]);
    ctx->f[1] = rd_f32(ctx, scratch);
    return 0;
}

// reducef(x): x truncated toward zero to a multiple of 1/16; Z below 2^-4,
// x itself from 2^19 on.
uint64_t FN_reducef__72738(PPCContext* ctx) {
    frame_enter(ctx, 24);
    const uint32_t at = ctx->r[1] + 8;
    wr_f32(ctx, at, ctx->f[1]);
    ctx->r[3] = at;
    const uint32_t bits = rd32(ctx, at);
    const int32_t e = static_cast<int32_t>((bits >> 23) & 0xffu);
    ctx->r[11] = static_cast<uint32_t>(e - 127);
    const int32_t shift = 19 - (e - 127);
    ctx->r[4] = static_cast<uint32_t>(shift);
    ctx->xer = ctx->r[11] <= 19u ? (ctx->xer | kXerCa) : (ctx->xer & ~kXerCa);
    set_cr0(ctx, shift);
    if (shift > 23) {
        ctx->r[12] = 0x170000u;
        ctx->f[1] = G(kZ);
    } else if (shift > 0) {
        ctx->r[11] = 0xffffffffu << shift;
        ctx->r[12] = bits & ctx->r[11];
        wr32(ctx, at, ctx->r[12]);
        ctx->f[1] = rd_f32(ctx, at);
    }
    frame_leave(ctx, 24);
    return 0;
}

// pow_errf(value, kind): the domain message and error word 1 for kind 1,
// the range message and 2 for any other kind; f1 = value.
uint64_t FN_pow_errf__72794(PPCContext* ctx) {
    const float saved31 = ctx->f[31];
    frame_enter(ctx, 16);
    const float value = ctx->f[1];
    ctx->f[31] = value;
    const bool domain = ctx->r[3] == 1;
    ctx->r[3] = domain ? kDomainMessage : kRangeMessage;
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, 1, kPrintf, 0x727c0u);
    ctx->r[10] = domain ? 1u : 2u;
    ctx->r[11] = 0x180000u;
    wr32(ctx, game::libs::kErrorWord, ctx->r[10]);
    ctx->f[1] = value;
    frame_leave(ctx, 16);
    ctx->f[31] = saved31;
    return 0;
}

// powf(x, y).
uint64_t FN_powf__72804(PPCContext* ctx) {
    uint32_t saved_r[3];
    float saved_f[4];
    for (int i = 0; i < 3; ++i) saved_r[i] = ctx->r[29 + i];
    for (int i = 0; i < 4; ++i) saved_f[i] = ctx->f[28 + i];
    frame_enter(ctx, kPowFrame);
    const float x = ctx->f[1], y = ctx->f[2];
    const float z = G(kZ);
    bool negate = false;
    float result;
    float big_x = x;
    bool domain_error = false;
    bool trivial = false;
    if (x > z) {
        big_x = x;
    } else if (x == z) {
        if (y > z) {
            result = x;
            trivial = true;
        } else {
            domain_error = true;
        }
    } else {
        const float h = G(kH);
        ctx->r[3] = ctx->r[1] + 20;
        const float v = call_f(ctx, game::libs::kModff, h * y, 0x72870u);
        if (v == z) {
            big_x = -x;
        } else if (v == h) {
            big_x = -x;
            negate = true;
        } else {
            domain_error = true;
        }
    }
    if (trivial) {
        // x equal to Z with y above it: x itself.
    } else if (domain_error) {
        negate = true;
        result = pow_error(ctx, z, 1, 0x72a90u);
    } else {
        // Logarithm: log2(X) = U1 + U2.
        ctx->r[3] = ctx->r[1] + 16;
        const float g = call_f(ctx, kFrexpf, big_x, 0x728a0u);
        const int32_t m = static_cast<int32_t>(rd32(ctx, ctx->r[1] + 16));
        uint32_t p = g > a1(ctx, 9) ? 1 : 9;
        if (!(g > a1(ctx, p + 4))) p += 4;
        if (!(g > a1(ctx, p + 2))) p += 2;
        const float a = a1(ctx, p + 1);
        const float zz = (g - a) - G(kA2 + 4 * ((p + 1) / 2));
        const float s = (G(kCz) * zz) / (a + g);
        const float v = s * s;
        const float r = ppc_fma_single(v, G(kP0), G(kP1)) * (v * s);
        const float rk = ppc_fma_single(r, G(kK), r);
        const float u2 = s + ppc_fma_single(s, G(kK), rk);
        const float r16 = G(kR16);
        const float u1 = r16 * guest_itof(ctx, 16 * m - static_cast<int32_t>(p), 0x72990u);

        // The product with y in pieces.
        const float y1 = call_f(ctx, kReducef, y, 0x729a0u);
        const float w = ppc_fma_single(u2, y, (y - y1) * u1);
        const float w1 = call_f(ctx, kReducef, w, 0x729b8u);
        const float wp = ppc_fma_single(u1, y1, w1);
        float w2 = w - w1;
        const float w1p = call_f(ctx, kReducef, wp, 0x729d0u);
        w2 = (wp - w1p) + w2;
        const float w3 = call_f(ctx, kReducef, w2, 0x729e8u);
        const float t = w1p + w3;
        if (t > G(kBig) || t < G(kSmall)) {
            if (t < z) {
                result = pow_error(ctx, z, 4, 0x72a60u);
            } else {
                const float ov = G(kOv);
                result = pow_error(ctx, negate ? -ov : ov, 3, 0x72a78u);
            }
            negate = false;
        } else {
            wr32(ctx, ctx->r[1] + 8, static_cast<uint32_t>(ppc_fctiwz(G(kS16) * t)));
            int32_t iw1 = static_cast<int32_t>(rd32(ctx, ctx->r[1] + 8));
            w2 = w2 - w3;
            if (w2 > z) {
                iw1 += 1;
                w2 = w2 - r16;
            }
            const int32_t mp = ppc_divw(iw1, 16) + (iw1 >= 0 ? 1 : 0);
            wr32(ctx, ctx->r[1] + 16, static_cast<uint32_t>(mp));
            const uint32_t pp = static_cast<uint32_t>(16 * mp - iw1);
            float q = ppc_fma_single(w2, G(kQ0), G(kQ0 + 4));
            for (uint32_t i = 2; i < 5; ++i) q = ppc_fma_single(w2, q, G(kQ0 + 4 * i));
            const float b = a1(ctx, pp + 1);
            const float zr = ppc_fma_single(q * w2, b, b);
            // A normal return leaves the error word as it found it.
            const uint32_t error_word = rd32(ctx, game::libs::kErrorWord);
            wr32(ctx, game::libs::kErrorWord, 0);
            ctx->r[3] = static_cast<uint32_t>(mp);
            result = call_f(ctx, kLdexpf, zr, 0x72a40u);
            wr32(ctx, game::libs::kErrorWord, error_word);
        }
        if (negate) result = -result;
        ctx->r[29] = negate ? 1u : 0u;
    }
    ctx->f[1] = result;
    frame_leave(ctx, kPowFrame);
    for (int i = 0; i < 3; ++i) ctx->r[29 + i] = saved_r[i];
    for (int i = 0; i < 4; ++i) ctx->f[28 + i] = saved_f[i];
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_frexpf__72c24), GAME_ROW(FN_ldexpf__72c54), GAME_ROW(FN_reducef__72738),
    GAME_ROW(FN_pow_errf__72794), GAME_ROW(FN_powf__72804),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
