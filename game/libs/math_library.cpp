// The game's single-precision math library, first half: the split into
// integral and fractional parts, the floating remainder, the arctangents,
// the arcsine and the tangent. Every threshold and coefficient is a single
// of the game image next to the routine, read on each call; comparisons are
// unordered, so a NaN takes the branch of a failed comparison. asinf and
// tanf report through the error word shared by all guest tasks.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kPrintf;

// The polynomial fma(z, fma(z, c0, c1), c2) with coefficients at addr.
float poly3(PPCContext* ctx, float z, uint32_t addr) {
    return ppc_fma_single(z, ppc_fma_single(z, G(addr), G(addr + 4)), G(addr + 8));
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// modff(x, ip): the integral part (x truncated toward zero) at ip, the
// fractional part in f1, worked out on the exponent bits; ip's word serves
// as scratch.
uint64_t FN_modff__726e0(PPCContext* ctx) {
    const uint32_t ip = ctx->r[3];
    const float x = ctx->f[1];
    wr_f32(ctx, ip, x);
    const uint32_t bits = rd32(ctx, ip);
    const int32_t e = static_cast<int32_t>((bits >> 23) & 0xffu);
    ctx->r[5] = bits;
    ctx->r[4] = static_cast<uint32_t>(150 - e);
    ctx->xer = e <= 150 ? (ctx->xer | kXerCa) : (ctx->xer & ~kXerCa);
    set_cr0_signed(ctx, 150 - e);
    if (e >= 150) {
        ctx->f[1] = G(0x172734u);
        ctx->r[4] = 0x170000u;
    } else if (e < 127) {
        wr32(ctx, ip, 0);
        ctx->r[4] = 0;
    } else {
        const uint32_t mask = 0xffffffffu << (150 - e);
        ctx->r[6] = mask;
        const uint32_t whole = bits & mask;
        wr32(ctx, ip, whole);
        ctx->r[5] = whole;
        ctx->f[13] = f32_from_bits(whole);
        ctx->f[1] = x - ctx->f[13];
    }
    return 0;
}

// fmodf(x, y) = x − y·n rounded once, n the integral part of ⟨x / y⟩; y
// equal to the image's constant is returned as it is.
uint64_t FN_fmodf__7267c(PPCContext* ctx) {
    const float saved30 = ctx->f[30], saved31 = ctx->f[31];
    frame_enter(ctx, 24);
    const float x = ctx->f[1], y = ctx->f[2];
    ctx->f[31] = y;
    ctx->f[13] = G(0x1726dcu);
    if (y == ctx->f[13]) {
        ctx->f[1] = y;
    } else {
        ctx->f[30] = x;
        ctx->f[1] = x / y;
        ctx->r[3] = ctx->r[1] + 8;
        game::call(ctx, game::libs::kModff, 0x726b0u);
        ctx->f[12] = rd_f32(ctx, ctx->r[1] + 8);
        ctx->f[1] = ppc_fnms_single(y, ctx->f[12], x);
    }
    ctx->r[12] = 0x170000u;
    frame_leave(ctx, 24);
    ctx->f[30] = saved30;
    ctx->f[31] = saved31;
    return 0;
}

// atanf(x): range folded by the flag word (negated, reduced by 1, or
// inverted), an odd polynomial on the reduced value, then the fold undone.
uint64_t FN_atanf__72518(PPCContext* ctx) {
    float x = ctx->f[1];
    uint32_t flags = 0;
    ctx->r[11] = ctx->r[12] = 0x170000u;
    if (x < G(0x172658u)) {
        x = -x;
        flags = 1;
    }
    float t = x;
    if (x > G(0x17265cu)) {
        const float one = G(0x172664u);
        if (x > G(0x172660u)) {
            flags |= 4;
            t = one / x;
        } else {
            flags |= 2;
            ctx->f[12] = x - one;
            ctx->f[11] = x + one;
            t = ctx->f[12] / ctx->f[11];
        }
    }
    const float z = t * t;
    ctx->f[2] = z;
    if (z > G(0x172668u)) {
        ctx->r[3] = 0x172644u;
        float p = ppc_fma_single(z, G(0x172644u), G(0x172648u));
        p = ppc_fma_single(z, p, G(0x17264cu));
        p = ppc_fma_single(z, p, G(0x172650u));
        p = ppc_fma_single(z, p, G(0x172654u));
        ctx->f[12] = G(0x172648u);
        ctx->f[11] = G(0x17264cu);
        ctx->f[10] = G(0x172650u);
        ctx->f[9] = G(0x172654u);
        ctx->f[13] = p;
        t = t * p;
    }
    ctx->r[4] = flags;
    switch (flags) {
        case 1: t = -t; break;
        case 2: ctx->f[13] = G(0x17266cu); t = ctx->f[13] + t; break;
        case 3: ctx->f[13] = G(0x172670u); t = ctx->f[13] - t; break;
        case 4: ctx->f[13] = G(0x172674u); t = ctx->f[13] - t; break;
        case 5: ctx->f[13] = G(0x172678u); t = ctx->f[13] + t; break;
        default: break;
    }
    ctx->f[1] = t;
    return 0;
}

// atan2f(y, x): the arctangent of y/x in the quadrant of (x, y).
uint64_t FN_atan2f__72434(PPCContext* ctx) {
    frame_enter(ctx, 16);
    const float y = ctx->f[1], x = ctx->f[2];
    const float z = G(0x172508u);
    if (x == z && y == z) {
        ctx->f[1] = z;
    } else {
        ctx->f[13] = x + y;
        if (ctx->f[13] == y) {
            ctx->f[1] = y < z ? G(0x17250cu) : G(0x172510u);
        } else {
            ctx->f[1] = y / x;
            game::call(ctx, game::libs::kAtanf, 0x72490u);
            if (x < z) {
                const float a = ctx->f[1];
                ctx->f[12] = G(0x172514u);
                ctx->f[1] = y < z ? a - ctx->f[12] : ctx->f[12] + a;
            }
        }
    }
    frame_leave(ctx, 16);
    return 0;
}

// asinf(x): rational forms for small and middle arguments, the square-root
// form near 1, and a message with error word 1 beyond the domain.
uint64_t FN_asinf__721dc(PPCContext* ctx) {
    const float saved31 = ctx->f[31];
    const uint32_t saved_r31 = ctx->r[31];
    frame_enter(ctx, 32);
    const float x = ctx->f[1];
    const bool neg = x < G(0x1723e8u);
    ctx->r[31] = neg ? 1u : 0u;
    const float a = neg ? -x : x;
    ctx->f[31] = a;
    const float s1 = G(0x1723ecu), s2 = G(0x1723f0u);
    float result;
    if (a > s1) {
        if (a < G(0x1723f4u)) {
            const float z = x * x;
            const float p = poly3(ctx, z, 0x1723ccu);
            const float q =
                ppc_fma_single(z, ppc_fma_single(z, ppc_fma_single(z, G(0x1723d8u), G(0x1723dcu)), G(0x1723e0u)),
                               G(0x1723e4u));
            result = (p * x) / q;
        } else if (a > G(0x1723f8u)) {
            ctx->r[3] = 0x172404u;
            ctx->f[1] = x;
            ctx->cr |= kCrFloatArgs;
            selector_call(ctx, 1, kPrintf, 0x72290u);
            wr32(ctx, game::libs::kErrorWord, 1);
            result = G(0x172430u);
        } else {
            const float w = ppc_fnms_single(a, s1, s1);
            ctx->f[31] = w;
            ctx->f[1] = w;
            game::call(ctx, game::libs::kSqrt, 0x722c0u);
            const float s = ctx->f[1];
            float g = G(0x1723fcu) * s;
            if (s > s2) g = (poly3(ctx, w, 0x1723b4u) * g) / poly3(ctx, w, 0x1723c0u);
            const float r = G(0x172400u) + g;
            result = neg ? -r : r;
        }
    } else {
        const float z = a * a;
        ctx->f[2] = z;
        result = a > s2 ? (poly3(ctx, z, 0x1723b4u) * x) / poly3(ctx, z, 0x1723c0u) : x;
    }
    ctx->f[1] = result;
    frame_leave(ctx, 32);
    ctx->f[31] = saved31;
    ctx->r[31] = saved_r31;
    return 0;
}

// tanf(x): reduction to an octant with a negate and a reciprocal flag, a
// rational form, and error word 2 beyond the limits of precision.
uint64_t FN_tanf__72c7c(PPCContext* ctx) {
    const float saved30 = ctx->f[30], saved31 = ctx->f[31];
    const uint32_t saved_r31 = ctx->r[31];
    frame_enter(ctx, 40);
    const float x = ctx->f[1];
    const float z = G(0x172ee4u), h1 = G(0x172ee8u), h2 = G(0x172eecu), f1c = G(0x172f00u);
    const float f2c = G(0x172f04u);
    uint32_t flags = 0;
    float a = x;
    if (x < z) {
        a = -x;
        flags = 1;
    }
    ctx->f[30] = a;
    ctx->f[31] = a;
    float w;
    bool done = false;
    if (a < h1) {
        float b = a;
        if (a > h2) {
            flags |= 2;
            b = h1 - a;
        }
        w = G(0x172ef0u) * b;
    } else {
        const float y = G(0x172ef4u) * a;
        w = 0;
        if (a > G(0x172ef8u)) {
            wr32(ctx, game::libs::kErrorWord, 2);
            ctx->f[1] = z;
            done = true;
        } else {
            float f;
            if (y < G(0x172efcu)) {
                wr32(ctx, ctx->r[1] + 8, static_cast<uint32_t>(ppc_fctiwz(y)));
                ctx->r[3] = rd32(ctx, ctx->r[1] + 8);
                const float n = guest_itof(ctx, static_cast<int32_t>(ctx->r[3]), 0x72d30u);
                f = y - n;
            } else {
                ctx->f[1] = y;
                ctx->r[3] = ctx->r[1] + 16;
                game::call(ctx, game::libs::kModff, 0x72d48u);
                f = ctx->f[1];
            }
            if (f > f1c) {
                flags ^= 1;
                f = f2c - f;
            }
            if (f > G(0x172f08u)) {
                flags ^= 2;
                f = f1c - f;
            }
            w = G(0x172f0cu) * f;
        }
    }
    if (!done) {
        const float u = w * w;
        float num, den;
        if (w > G(0x172f10u)) {
            num = ppc_fma_single(u, G(0x172ed0u), G(0x172ed4u)) * w;
            den = poly3(ctx, u, 0x172ed8u);
        } else {
            num = h2 * w;
            den = f2c;
            if (num == z && (flags & 2)) num = G(0x172f14u);
        }
        float q;
        if (a > G(0x172f18u)) {
            q = (flags & 2) ? den / num : num / den;
            if (flags & 1) q = -q;
            wr32(ctx, game::libs::kErrorWord, 2);
        } else {
            switch (flags & 3) {
                case 0: q = num / den; break;
                case 1: q = (-num) / den; break;
                case 2: q = den / num; break;
                default: q = (-den) / num; break;
            }
        }
        ctx->f[1] = q;
    }
    frame_leave(ctx, 40);
    ctx->f[30] = saved30;
    ctx->f[31] = saved31;
    ctx->r[31] = saved_r31;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_modff__726e0), GAME_ROW(FN_fmodf__7267c), GAME_ROW(FN_atanf__72518),
    GAME_ROW(FN_atan2f__72434), GAME_ROW(FN_asinf__721dc), GAME_ROW(FN_tanf__72c7c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
