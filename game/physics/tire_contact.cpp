// tirefn: the force function of a full-model wheel's tire. It builds the
// tire frame from the wheel's axle and the ground normal under the tire,
// finds the lowest point of the tire circle and its depth below the
// ground, measures the hub and tread velocities and calls the patch force
// model; every few calls it runs the temperature and wear step with the
// time those calls covered; then it routes the force and torque to the
// wheel, or partly to the chassis, by the tire's slider and rotation locks.
// A wheel with its axle along the normal has no rolling direction and gets
// only a vertical penalty spring.
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kThermalRate = 0x1423c0u;
constexpr uint32_t kTwoTo31 = 0x1423c4u;
constexpr uint32_t kPenaltySpring = 0x1423c8u;

// The guest stack frame: the tire frame and the vectors handed to the
// matrix kernels and the patch force model.
constexpr uint32_t kFrame = 224;
constexpr uint32_t kF = 16;  // tire frame, rows ex, ey, ez
constexpr uint32_t kD = 52, kL = 64, kTmp = 76, kRc = 88, kDiff = 100, kE = 112, kS = 124, kOut = 136;
constexpr uint32_t kFw = 148, kFb = 160, kTau = 172, kTauPrime = 184, kFp = 196;

// The thermal step every n calls, n = 1 / (rate · dt) as the guest's
// unsigned conversion gives it, at least 1; then the countdown moves.
void thermal_countdown(PPCContext* ctx, uint32_t w, uint32_t t, uint32_t heating) {
    if (rd32(ctx, t + tire::kThermalCountdown) == 0) {
        const float dt = rd_f32(ctx, w + obj::kDt);
        const float q = G(kTireOne) / (G(kThermalRate) * dt);
        uint32_t n;
        if (q < G(kTwoTo31))
            n = static_cast<uint32_t>(ppc_fctiwz(q));
        else
            n = static_cast<uint32_t>(ppc_fctiwz(q - G(kTwoTo31))) + 0x80000000u;
        if (n == 0) n = 1;
        wr32(ctx, t + tire::kThermalCountdown, n);
        const float span = guest_utof(ctx, n, 0x40f9cu) * dt;
        ctx->r[3] = heating;
        ctx->r[4] = t;
        float_routine(ctx, kFnDoTireTempWear, 0x40fb0u, {span});
    }
    wr32(ctx, t + tire::kThermalCountdown, rd32(ctx, t + tire::kThermalCountdown) - 1);
}

void clear_contact(PPCContext* ctx, uint32_t t) {
    const float z = G(kTireZero);
    fill_f32(ctx, t + tire::kCleared, 3, z);
    fill_f32(ctx, t + tire::kForce, 3, z);
    fill_f32(ctx, t + tire::kPatchVel, 3, z);
    fill_f32(ctx, t + tire::kHubVel, 3, z);
}

void tirefn(PPCContext* ctx, uint32_t w, uint32_t node, uint32_t fr) {
    const uint32_t t = rd32(ctx, node + fcon::kData);
    const uint32_t O = w + obj::kUnivOrient, L = w + obj::kRelOrient;
    const uint32_t F = fr + kF;
    const float z = G(kTireZero);
    const float R = rd_f32(ctx, t + tire::kRadius);
    const Vec3 P = rd_vec(ctx, w + obj::kUnivPos);
    const Vec3 g = rd_vec(ctx, rd32(ctx, t + tire::kGroundPoint));
    const Vec3 N = rd_vec(ctx, rd32(ctx, t + tire::kGroundNormal));
    const Vec3 ax = rd_vec(ctx, O);

    // The frame: ey the normal, ez the rolling direction, ex across.
    const Vec3 c = cross(ax, N);
    const float n =
        guest_sqrt(ctx, ppc_fma_single(c.z, c.z, ppc_fma_single(c.x, c.x, c.y * c.y)), 0x40e6cu);
    float k;
    Vec3 ez;
    if (n > z) {
        k = G(kTireOne) / n;
        ez = {c.x * k, c.y * k, c.z * k};
    } else {
        k = n;
        ez = rd_vec(ctx, O + 12);
    }
    const Vec3 ey = N;
    wr_vec(ctx, F, cross(ey, ez));
    wr_vec(ctx, F + 12, ey);
    wr_vec(ctx, F + 24, ez);

    Vec3 out;
    if (k > z) {
        // The lowest point of the tire circle and its height over the ground.
        const Vec3 u = cross(ez, ax);
        const Vec3 Q{ppc_fma_single(u.x, -R, P.x), ppc_fma_single(u.y, -R, P.y), ppc_fma_single(u.z, -R, P.z)};
        wr_vec(ctx, fr + kD, {Q.x - g.x, Q.y - g.y, Q.z - g.z});
        mat_vec(ctx, fr + kL, fr + kD, F, 0x40f0cu);
        const float h = rd_f32(ctx, fr + kL + 4);
        if (!(h < z)) {
            clear_contact(ctx, t);
            return;
        }
        const float depth = -h;
        wr_f32(ctx, fr + kL + 4, z);
        mat_t_vec(ctx, fr + kTmp, fr + kL, F, 0x40f2cu);
        const Vec3 q = rd_vec(ctx, fr + kTmp);
        const Vec3 Qp{q.x + g.x, q.y + g.y, q.z + g.z};
        wr_vec(ctx, fr + kDiff, {Qp.x - P.x, Qp.y - P.y, Qp.z - P.z});
        mat_vec(ctx, fr + kRc, fr + kDiff, O, 0x40f48u);

        mat_t_vec(ctx, fr + kTmp, w + obj::kVel, O, 0x40f58u);
        mat_vec(ctx, t + tire::kHubVel, fr + kTmp, F, 0x40f68u);

        wr_vec(ctx, fr + kE, cross(rd_vec(ctx, w + obj::kAngVel), rd_vec(ctx, fr + kRc)));
        mat_t_vec(ctx, fr + kTmp, fr + kE, O, 0x40f78u);
        mat_vec(ctx, fr + kS, fr + kTmp, F, 0x40f88u);

        const Vec3 hub = rd_vec(ctx, t + tire::kHubVel), S = rd_vec(ctx, fr + kS);
        wr_vec(ctx, t + tire::kPatchVel, {hub.x + S.x, hub.y + S.y, hub.z + S.z});

        ctx->r[3] = t;
        ctx->r[4] = t + tire::kPatchVel;
        ctx->r[5] = t + tire::kHubVel;
        ctx->r[6] = fr + kS;
        ctx->r[7] = fr + kOut;
        float_routine(ctx, kFnPatchforce, 0x40f98u, {R - depth, rd_f32(ctx, w + obj::kDt)});
        out = rd_vec(ctx, fr + kOut);
    } else {
        // The axle lies along the normal: the wheel centre's height decides.
        const Vec3 D{P.x - g.x, P.y - g.y, P.z - g.z};
        const float hc = ppc_fma_single(D.z, N.z, ppc_fma_single(D.x, N.x, D.y * N.y));
        fill_f32(ctx, t + tire::kCleared, 3, z);
        if (!(hc < z)) {
            fill_f32(ctx, t + tire::kForce, 3, z);
            thermal_countdown(ctx, w, t, 0);
            return;
        }
        out = {z, G(kPenaltySpring) * hc, z};
        wr_vec(ctx, fr + kDiff, {P.x - P.x, P.y - P.y, P.z - P.z});
        mat_vec(ctx, fr + kRc, fr + kDiff, O, 0x41010u);
        fill_f32(ctx, t + tire::kPatchVel, 3, z);
        fill_f32(ctx, t + tire::kHubVel, 3, z);
        wr_vec(ctx, fr + kOut, out);
    }

    // Applying the force.
    wr_vec(ctx, w + obj::kTireForce, out);
    thermal_countdown(ctx, w, t, fr + kOut);
    mat_t_vec(ctx, fr + kFw, fr + kOut, F, 0x41040u);
    mat_vec(ctx, fr + kFb, fr + kFw, O, 0x41050u);
    const Vec3 fb = rd_vec(ctx, fr + kFb);
    const Vec3 tau = cross(rd_vec(ctx, fr + kRc), fb);
    wr_vec(ctx, fr + kTau, tau);
    mat_t_vec(ctx, w + obj::kTireTorque, fr + kTau, L, 0x41070u);

    const uint32_t chassis = rd32(ctx, w + obj::kParent);
    if (rd8(ctx, t + tire::kRotationLock) != 0) {
        wr_f32(ctx, w + obj::kTorque, rd_f32(ctx, w + obj::kTorque) + tau.x);
        wr_vec(ctx, fr + kTauPrime, {z, tau.y, tau.z});
        mat_t_vec(ctx, fr + kTmp, fr + kTauPrime, L, 0x410a0u);
        add_vec(ctx, chassis + obj::kTorque, rd_vec(ctx, fr + kTmp));
    } else {
        add_vec(ctx, w + obj::kTorque, tau);
    }

    Vec3 fbp = fb;
    if (rd8(ctx, t + tire::kSliderLock) != 0) {
        mat_t_vec(ctx, fr + kFp, fr + kFb, L, 0x410e0u);
        const Vec3 fp = rd_vec(ctx, fr + kFp);
        const Vec3 f1{fp.x, z, fp.z};
        add_vec(ctx, chassis + obj::kForce, f1);
        add_vec(ctx, chassis + obj::kTorque, cross(rd_vec(ctx, w + obj::kRelPos), f1));
        fbp = {fp.y * rd_f32(ctx, L + 4), fp.y * rd_f32(ctx, L + 16), fp.y * rd_f32(ctx, L + 28)};
    }
    add_vec(ctx, w + obj::kForce, fbp);
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_tirefn__40e08(PPCContext* ctx) {
    const uint32_t w = ctx->r[3], node = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::tirefn(ctx, w, node, ctx->r[1]);
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_tirefn__40e08)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
