// One rigid-body step of a world: the force pass (children first, gravity,
// then each connection's force function in list order), the car-to-car
// collisions, the empty add-forces hook, and the multi-rate semi-implicit
// Euler integration that moves every due object, parents before children.
// Every accumulation x += a·b is one fused multiply-add per component.
#include "game/carsim/world.h"
#include "game/libs/libs.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

constexpr uint32_t kDoCollisions = kTextBase + 0x48028u;
constexpr uint32_t kAddForces = kTextBase + 0x0c29cu;

// to += s·v, x then y then z, each fused.
void accumulate(PPCContext* ctx, uint32_t to, float s, Vec3 v) {
    const Vec3 t = rd_vec(ctx, to);
    wr_vec(ctx, to, {ppc_fma_single(s, v.x, t.x), ppc_fma_single(s, v.y, t.y), ppc_fma_single(s, v.z, t.z)});
}

// A magnitude limit: the vector at v is scaled down to `limit` when longer.
void limit_length(PPCContext* ctx, uint32_t v, float limit, uint32_t site) {
    const Vec3 f = rd_vec(ctx, v);
    ctx->f[1] = ppc_fma_single(f.z, f.z, ppc_fma_single(f.x, f.x, f.y * f.y));
    game::call(ctx, kSqrt, site);
    const float length = ctx->f[1];
    if (length > limit) scale_vec(ctx, v, limit / length);
}

// The integration of one due object S (whose parent is p), with a stack
// vector at tmp.
void integrate(PPCContext* ctx, uint32_t s, uint32_t tmp) {
    const uint32_t p = rd32(ctx, s + obj::kParent);
    const float base = p != 0 ? rd_f32(ctx, p + obj::kDt) : rd_f32(ctx, rd32(ctx, s + obj::kWorld) + game::carsim::world::kDt);
    const float n = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase)), 0x3f50cu);
    const float h = base * n;
    wr_f32(ctx, s + obj::kDt, h);

    const float small = G(kSmall);
    const float damping_time = rd_f32(ctx, s + obj::kDampingTime);
    if (damping_time > small) {
        const float c = G(kOne) - h / damping_time;
        scale_vec(ctx, s + obj::kVel, c);
        scale_vec(ctx, s + obj::kAngVel, c);
    }
    const float max_force = rd_f32(ctx, s + obj::kMaxForce);
    if (max_force > small) limit_length(ctx, s + obj::kForce, max_force, 0x3f5a0u);
    const float max_torque = rd_f32(ctx, s + obj::kMaxTorque);
    if (max_torque > small) limit_length(ctx, s + obj::kTorque, max_torque, 0x3f600u);

    const uint32_t m = s + obj::kUnivOrient;
    const float inv_mass = rd_f32(ctx, s + obj::kInvMass);
    const Vec3 f = rd_vec(ctx, s + obj::kForce);
    wr_vec(ctx, s + obj::kAccel, {f.x * inv_mass, f.y * inv_mass, f.z * inv_mass});
    wr_vec(ctx, s + obj::kLastForce, f);
    kernel(ctx, kMemSet, 0x3f670u, {s + obj::kForce, 0, 12});

    mat_t_vec(ctx, s + obj::kUnivAccel, s + obj::kAccel, m, 0x3f684u);
    mat_t_vec(ctx, s + obj::kUnivVel, s + obj::kVel, m, 0x3f698u);
    accumulate(ctx, s + obj::kUnivVel, h, rd_vec(ctx, s + obj::kUnivAccel));

    const bool pending = rd32(ctx, s + obj::kImpulsePending) != 0;
    if (pending) {
        mat_t_vec(ctx, tmp, s + obj::kImpulse, m, 0x3f6ecu);
        accumulate(ctx, s + obj::kUnivVel, inv_mass, rd_vec(ctx, tmp));
        wr_vec(ctx, s + obj::kLastImpulse, rd_vec(ctx, s + obj::kImpulse));
        wr_vec(ctx, s + obj::kImpulse, {0, 0, 0});
    }
    accumulate(ctx, s + obj::kUnivPos, h, rd_vec(ctx, s + obj::kUnivVel));

    const Vec3 pos = rd_vec(ctx, s + obj::kUnivPos), ppos = rd_vec(ctx, p + obj::kUnivPos);
    wr_vec(ctx, tmp, {pos.x - ppos.x, pos.y - ppos.y, pos.z - ppos.z});
    mat_vec(ctx, s + obj::kRelPos, tmp, p + obj::kUnivOrient, 0x3f7a0u);

    const float i0 = rd_f32(ctx, s + obj::kInvInertia), i1 = rd_f32(ctx, s + obj::kInvInertia + 16),
                i2 = rd_f32(ctx, s + obj::kInvInertia + 32);
    const Vec3 t = rd_vec(ctx, s + obj::kTorque);
    wr_vec(ctx, s + obj::kAngAccel, {i0 * t.x, i1 * t.y, i2 * t.z});
    accumulate(ctx, s + obj::kAngVel, h, rd_vec(ctx, s + obj::kAngAccel));
    wr_vec(ctx, s + obj::kLastTorque, t);
    kernel(ctx, kMemSet, 0x3f818u, {s + obj::kTorque, 0, 12});

    if (pending) {
        mat_t_vec(ctx, tmp, s + obj::kAngImpulse, m, 0x3f830u);
        const Vec3 a = rd_vec(ctx, tmp), w = rd_vec(ctx, s + obj::kAngVel);
        wr_vec(ctx, s + obj::kAngVel, {w.x + i0 * a.x, w.y + i1 * a.y, w.z + i2 * a.z});
        wr_vec(ctx, s + obj::kLastAngImpulse, rd_vec(ctx, s + obj::kAngImpulse));
        wr_vec(ctx, s + obj::kAngImpulse, {0, 0, 0});
        wr32(ctx, s + obj::kImpulsePending, 0);
    }

    const Vec3 w = rd_vec(ctx, s + obj::kAngVel);
    ctx->r[3] = m;
    ctx->f[1] = w.x * h;
    ctx->f[2] = w.y * h;
    ctx->f[3] = w.z * h;
    game::call(ctx, kXyzRot, 0x3f8e4u);

    const uint32_t count = rd32(ctx, s + obj::kIntegrationCount) + 1;
    wr32(ctx, s + obj::kIntegrationCount, count);
    if ((count & 15u) == 0) routine(ctx, kMakePerp, 0x3f90cu, {m});

    routine(ctx, kMulMat, 0x3f924u, {m, p + obj::kUnivOrient, s + obj::kRelOrient});
    mat_vec(ctx, s + obj::kAccel, s + obj::kUnivAccel, m, 0x3f938u);
    mat_vec(ctx, s + obj::kVel, s + obj::kUnivVel, m, 0x3f94cu);
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// gravfn(S): S.force += S.mass · (S.univ_orient · world gravity).
uint64_t FN_gravfn__3fb74(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t g = ctx->r[1] + 8;
    const uint32_t world = rd32(ctx, s + obj::kWorld);
    mat_vec(ctx, g, world + game::carsim::world::kGravity, s + obj::kUnivOrient, 0x3fb9cu);
    accumulate(ctx, s + obj::kForce, rd_f32(ctx, s + obj::kMass), rd_vec(ctx, g));
    frame_leave(ctx, 32);
    return 0;
}

// calc_forces(first): for every due, running object of the sibling list:
// its subtree first, then gravity, then its connections in list order.
uint64_t FN_calc_forces__3fbe4(PPCContext* ctx) {
    uint32_t s = ctx->r[3];
    frame_enter(ctx, 32);
    for (; s != 0; s = rd32(ctx, s + obj::kNextSibling)) {
        if (static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase)) > 1 || rd32(ctx, s + obj::kHalted) != 0) continue;
        const uint32_t child = rd32(ctx, s + obj::kFirstChild);
        if (child != 0) routine(ctx, kCalcForces, 0x3fc20u, {child});
        if (rd32(ctx, s + obj::kIsRoot) != 0) continue;
        if (rd_f32(ctx, s + obj::kMass) != G(kSmall)) routine(ctx, kGravfn, 0x3fc58u, {s});
        for (uint32_t n = rd32(ctx, s + obj::kFconList); n != 0; n = rd32(ctx, n + fcon::kNext)) {
            const uint32_t fn = rd32(ctx, n + fcon::kForceFn);
            if (fn != 0) routine(ctx, fn, 0x3fc80u, {s, n});
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

// local_add_forces(world): the car-to-car collisions, given the world's
// own address.
uint64_t FN_local_add_forces__3eb78(PPCContext* ctx) {
    const uint32_t world = ctx->r[3];
    frame_enter(ctx, 16);
    routine(ctx, kDoCollisions, 0x3eb90u, {rd32(ctx, world + game::carsim::world::kSelf)});
    frame_leave(ctx, 16);
    return 0;
}

// newton(first): integrates every due object of the sibling list, then its
// children with its new pose and dt, and advances each visited phase.
uint64_t FN_newton__3f4d4(PPCContext* ctx) {
    uint32_t s = ctx->r[3];
    frame_enter(ctx, 48);
    const uint32_t tmp = ctx->r[1] + 16;
    for (; s != 0; s = rd32(ctx, s + obj::kNextSibling)) {
        if (rd32(ctx, s + obj::kHalted) != 0) continue;
        const int32_t period = static_cast<int32_t>(rd32(ctx, s + obj::kStepPeriod));
        if (rd32(ctx, s + obj::kIsRoot) == 0 && static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase)) >= period)
            integrate(ctx, s, tmp);
        const uint32_t child = rd32(ctx, s + obj::kFirstChild);
        if (child != 0 && static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase)) >= period)
            routine(ctx, kNewton, 0x3f9bcu, {child});
        const int32_t phase = static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase));
        wr32(ctx, s + obj::kStepPhase, phase < period ? static_cast<uint32_t>(phase + 1) : 1u);
    }
    frame_leave(ctx, 48);
    return 0;
}

// do_newton(world): forces, collisions, the add-forces hook, integration,
// over the root's children (the root itself is never visited).
uint64_t FN_do_newton__3fccc(PPCContext* ctx) {
    const uint32_t world = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t first = rd32(ctx, rd32(ctx, world + 0) + obj::kFirstChild);
    routine(ctx, kCalcForces, 0x3fcecu, {first});
    routine(ctx, kLocalAddForces, 0x3fcf8u, {world});
    routine(ctx, kAddForces, 0x3fd04u, {world});
    routine(ctx, kNewton, 0x3fd10u, {first});
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_gravfn__3fb74),       GAME_ROW(FN_calc_forces__3fbe4), GAME_ROW(FN_local_add_forces__3eb78),
    GAME_ROW(FN_newton__3f4d4),       GAME_ROW(FN_do_newton__3fccc),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
