// The force law of a tire's contact patch. The penetration of the tire's
// circle into the ground gives, through the torus geometry and the
// inflation pressure, a vertical load; the load picks the coefficient set;
// a brush model splits the patch into an adhesion region and a sliding
// region and sends the whole friction force against the tread's slip
// velocity; the horizontal force follows its target through a filter set by
// how fast the tread crosses the patch, and a viscous term holds the car at
// very low speeds.
#include <cmath>

#include "game/game_hooks.h"
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kMinRolling = 0x1423b8u;
constexpr uint32_t kQuarterTurn = 0x1423bcu;

// Where the analog-steering observer looks at the patch, right after the
// load lookup.
constexpr uint32_t kObserveSite = 0x40b80u;

constexpr uint32_t kFrame = 48;

void take_set(PPCContext* ctx, uint32_t t, uint32_t e) {
    wr32(ctx, t + tire::kCoeffCursor, e);
    copy_guest_words(ctx, t + tire::kCur, e, coeffs::kSize);
}

void interpolate_between(PPCContext* ctx, uint32_t t, uint32_t e, float load) {
    wr32(ctx, t + tire::kCoeffCursor, e);
    ctx->r[3] = t;
    float_routine(ctx, kFnCalcInterpolate, 0x40a10u, {load});
}

// Walks the load table from the cursor to the sets that bracket load; a
// load outside the table takes the end set unscaled.
void interpolate_coefficients(PPCContext* ctx, uint32_t t, float load) {
    const uint32_t first = t + tire::kCoeffs;
    const uint32_t last = first + coeffs::kSize * (tire::kCoeffSets - 1);
    uint32_t e = rd32(ctx, t + tire::kCoeffCursor);
    auto key = [&](uint32_t set) { return rd_f32(ctx, set + coeffs::kLoad); };
    if (key(e) <= load) {
        for (;;) {
            if (e >= last) return take_set(ctx, t, last);
            if (!(key(e + coeffs::kSize) > G(kTireZero))) return take_set(ctx, t, e);
            e += coeffs::kSize;
            if (!(load > key(e))) return interpolate_between(ctx, t, e - coeffs::kSize, load);
        }
    }
    for (;;) {
        if (e <= first) return take_set(ctx, t, first);
        e -= coeffs::kSize;
        if (key(e) <= load) return interpolate_between(ctx, t, e, load);
    }
}

// The observer sees the tire, the spin and hub velocity addresses, the load
// and the half-length in the registers the guest keeps them in; they are
// the caller's callee-saved registers, so they are given back afterwards.
void observe(PPCContext* ctx, uint32_t t, uint32_t s, uint32_t u, float load, float a) {
    const uint32_t r27 = ctx->r[27], r28 = ctx->r[28], r31 = ctx->r[31];
    const float f27 = ctx->f[27], f28 = ctx->f[28];
    ctx->r[31] = t;
    ctx->r[27] = s;
    ctx->r[28] = u;
    ctx->f[27] = load;
    ctx->f[28] = a;
    ctx->pc = kObserveSite;
    g_game_hooks.analog_steering_observe(ctx);
    ctx->r[27] = r27;
    ctx->r[28] = r28;
    ctx->r[31] = r31;
    ctx->f[27] = f27;
    ctx->f[28] = f28;
}

void patchforce(PPCContext* ctx, uint32_t t, uint32_t vp, uint32_t up, uint32_t sp, uint32_t out, float r, float dt) {
    const float R = rd_f32(ctx, t + tire::kRadius);
    const float z = G(kTireZero);
    if (!(R > r)) {
        wr_vec(ctx, out, {z, z, z});
        return;
    }
    const float h = rd_f32(ctx, t + tire::kSectionRadius);
    const float p = rd_f32(ctx, t + tire::kPressure);
    if (r < z) r = z;
    const float d = R - r;
    float e = h - d;
    if (e < z) e = z;
    const float b = guest_sqrt(ctx, ppc_fma_single(h, h, -(e * e)), 0x40b2cu);
    const float a = guest_sqrt(ctx, ppc_fma_single(R, R, -(r * r)), 0x40b40u);
    const float N = G(kTirePressureArea) * (p * (a * b));

    ctx->r[3] = t;
    float_routine(ctx, kFnInterpolateCoefficients, 0x40b7cu, {N});
    observe(ctx, t, sp, up, N, a);

    const Vec3 V = rd_vec(ctx, vp);
    const float Uz = rd_f32(ctx, up + 8);
    const float v = guest_sqrt(ctx, ppc_fma_single(V.x, V.x, V.z * V.z), 0x40b98u);
    float w = std::fabs(rd_f32(ctx, sp + 8));
    if (w < G(kMinRolling)) w = G(kMinRolling);

    const float s = (rd_f32(ctx, t + tire::kCur + coeffs::kK) * v) / w;
    wr_f32(ctx, t + tire::kSlipGradient, s);

    const float q = G(kTireLengthScale) * (p * b);
    const float A = rd_f32(ctx, t + tire::kCur + coeffs::kMuStatic) * q;
    const float B = rd_f32(ctx, t + tire::kCur + coeffs::kMuSlide) * q;

    // Start of sliding, from −a (no slip) toward +a (full sliding).
    const float a2 = a * a, s2 = s * s, A2 = A * A;
    const float a2s2 = a2 * s2;
    const float xs = (a * (a2s2 - A2)) / (a2s2 + A2);
    wr_f32(ctx, t + tire::kSlideStart, xs);
    wr_f32(ctx, t + tire::kAdhesionSlip, (xs - a) * s);

    const float xs2 = xs * xs;
    const float inner = ppc_fma_single(G(kTireHalf), a2, G(kTireHalf) * xs2);
    const float Fa = s * ppc_fma_single(a, xs, -inner);

    float rho = xs / a;
    if (rho > G(kTireOne) || rho < G(kTireMinusOne)) rho = rho > z ? G(kTireOne) : G(kTireMinusOne);
    float rest = a2 - xs2;
    if (rest < z) rest = z;
    const float c = guest_sqrt(ctx, rest, 0x40c74u);
    const float arc = float_routine(ctx, kFnAsinf, 0x40c84u, {rho});
    const float Fs = (G(kTireHalf) * B) * ppc_fma_single(a, G(kQuarterTurn) + arc, rho * c);
    const float F = Fs + Fa;

    Vec3 o{z, N, z};
    if (v != z) {
        o.x = (-V.x * F) / v;
        o.z = (-V.z * F) / v;
    }

    // Relaxation toward the target over the time the tread crosses the patch.
    const float speed = std::fabs(Uz) + w;
    float lambda = (speed / a) * dt;
    if (lambda > G(kTireOne)) lambda = G(kTireOne);
    const float mu = G(kTireOne) - lambda;
    const uint32_t f = t + tire::kForce;
    o.x = ppc_fma_single(lambda, o.x, rd_f32(ctx, f) * mu);
    wr_f32(ctx, f, o.x);
    wr_f32(ctx, f + 4, o.y);
    o.z = ppc_fma_single(lambda, o.z, rd_f32(ctx, f + 8) * mu);
    wr_f32(ctx, f + 8, o.z);

    // Low-speed damping, on the output only.
    if (G(kTireOne) > speed) {
        const uint32_t chassis = rd32(ctx, rd32(ctx, t + tire::kCar) + kChassis);
        const float k = (G(kTireOne) - speed) * rd_f32(ctx, chassis + obj::kMass);
        o.x = ppc_fma_single(-k, V.x, o.x);
        o.z = ppc_fma_single(-k, V.z, o.z);
    }
    wr_vec(ctx, out, o);
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_interpolate_coefficients__4097c(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const float load = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    car::interpolate_coefficients(ctx, t, load);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_patchforce__40aa8(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], v = ctx->r[4], u = ctx->r[5], s = ctx->r[6], out = ctx->r[7];
    const float r = ctx->f[1], dt = ctx->f[2];
    frame_enter(ctx, car::kFrame);
    car::patchforce(ctx, t, v, u, s, out, r, dt);
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_interpolate_coefficients__4097c), GAME_ROW(FN_patchforce__40aa8)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
