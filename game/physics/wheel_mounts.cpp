// The suspension of a full-model car: each wheel hangs from its mount
// point on the chassis by a three-axis spring and damper (vertical damping
// differs in bump and rebound) and is turned toward its target rotations
// by an angular spring, or, with the kinematic locks, has its position and
// orientation set outright. An anti-roll bar couples the vertical
// positions of an axle's two wheels.
#include "game/libs/libs.h"
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {


// Guest frame: three vectors and a matrix.
constexpr uint32_t kFrame = 112;
// The vectors and the matrix lie end to end, 12 bytes for each vector and 36 for kT, so enlarging
// one moves what follows; kCos ends at 96, inside the frame.
constexpr uint32_t kV1 = 16, kV2 = 28, kV3 = 40, kT = 52, kSin = 88, kCos = 92;

// The chassis-frame force F's share on the chassis, the wheel and the
// chassis torque about the wheel's position r.
void apply_mount_force(PPCContext* ctx, uint32_t chassis, uint32_t wheel, Vec3 F, uint32_t fr) {
    // Wheel and chassis get equal and opposite forces, but the wheel adds up its forces in its own
    // frame, hence the turn by kRelOrient. F passes through the guest frame because mat_vec works
    // on addresses.
    sub_vec(ctx, chassis + obj::kForce, F);
    wr_vec(ctx, fr + kV1, F);
    mat_vec(ctx, fr + kV2, fr + kV1, wheel + obj::kRelOrient, 0x41cf0u);
    add_vec(ctx, wheel + obj::kForce, rd_vec(ctx, fr + kV2));
    sub_vec(ctx, chassis + obj::kTorque, cross(rd_vec(ctx, wheel + obj::kRelPos), F));
}

// The wheel's orientation set from its steer angle, keeping its heading
// row's length, and its rates taken from the chassis but for its spin.
void kinematic_steer(PPCContext* ctx, uint32_t chassis, uint32_t wheel, uint32_t t) {
    const float z = G(kTireZero), one = G(kTireOne);
    const uint32_t M = wheel + obj::kRelOrient;
    auto m = [&](int i, int j) { return rd_f32(ctx, M + 12 * i + 4 * j); };
    auto set = [&](int i, int j, float v) { wr_f32(ctx, M + 12 * i + 4 * j, v); };
    const float n = ppc_fma_single(m(0, 2), m(0, 2), m(0, 0) * m(0, 0));
    // These values stand when row 0 has no x or z part and so no length to divide by; p then
    // becomes -m(1, 0).
    float c = z, s = one;
    if (n > z) {
        const float g = float_routine(ctx, game::libs::kRsqrt2, 0x41e30u, {n});
        c = m(0, 0) * g;
        s = m(0, 2) * g;
    }
    // The tilt of row 1, measured in the x-z plane at right angles to the old heading. It has to
    // be taken before rows 0 and 1 are overwritten.
    const float p = fused_diff(c, m(1, 2), s, m(1, 0));
    const float steer = rd_f32(ctx, wheel + obj::kSteer);
    if (steer == z) {
        set(0, 0, one);
        set(0, 1, z);
        set(0, 2, z);
        set(1, 0, z);
        set(1, 2, p);
    } else {
        // The sine goes straight into m(0, 2) and the cosine into m(0, 0), where the lines after
        // the call read them back.
        ctx->r[3] = M + 8;
        ctx->r[4] = M;
        float_routine(ctx, kFnSincos, 0x41e9cu, {steer});
        set(0, 1, z);
        set(1, 0, -(m(0, 2) * p));
        set(1, 2, m(0, 0) * p);
    }
    set(2, 0, fused_diff(m(1, 2), m(0, 1), m(0, 2), m(1, 1)));
    set(2, 1, fused_diff(m(0, 2), m(1, 0), m(0, 0), m(1, 2)));
    set(2, 2, fused_diff(m(0, 0), m(1, 1), m(0, 1), m(1, 0)));
    // Needs all three rows of M finished. The wheel's universal velocity has not changed, so it is
    // then expressed anew in the turned wheel frame.
    routine(ctx, game::libs::kTranspMulMat, 0x41f2cu, {M, chassis + obj::kUnivOrient, wheel + obj::kUnivOrient});
    mat_vec(ctx, wheel + obj::kVel, wheel + obj::kUnivVel, wheel + obj::kUnivOrient, 0x41f3cu);

    const uint32_t mav = t + tire::kMountAngVel;
    // kMountAngVel still holds the chassis's share from the last update. Taking its x out leaves
    // the wheel's own spin, and the new share is then added: 50 with an old share of 0.2 and a new
    // one of 0.3 becomes 50.1. The subtraction must come before mat_vec overwrites the old share.
    wr_f32(ctx, wheel + obj::kAngVel, rd_f32(ctx, wheel + obj::kAngVel) - rd_f32(ctx, mav));
    mat_vec(ctx, mav, chassis + obj::kAngVel, M, 0x41f5cu);
    wr_f32(ctx, wheel + obj::kAngVel, rd_f32(ctx, wheel + obj::kAngVel) + rd_f32(ctx, mav));
    wr32(ctx, wheel + obj::kAngVel + 4, rd32(ctx, mav + 4));
    wr32(ctx, wheel + obj::kAngVel + 8, rd32(ctx, mav + 8));
}

// The angular spring toward the target rotations about x, y and z.
void angular_spring(PPCContext* ctx, uint32_t chassis, uint32_t wheel, uint32_t mount_rec, uint32_t fr) {
    const float z = G(kTireZero);
    const uint32_t M = wheel + obj::kRelOrient, T = fr + kT;
    // The target rotations are applied to a copy, so the wheel's real orientation stays untouched.
    copy_guest_words(ctx, T, M, 36);
    const uint32_t rotations[3] = {game::libs::kWxrot, game::libs::kWyrot, game::libs::kWzrot};
    for (uint32_t a = 0; a < 3; ++a) {
        const float angle = rd_f32(ctx, wheel + obj::kTargetRot + 4 * a);
        if (angle == z) continue;
        ctx->r[3] = fr + kSin;
        ctx->r[4] = fr + kCos;
        float_routine(ctx, kFnSincos, 0x41fa0u + 0x20 * a, {angle});
        ctx->r[3] = T;
        float_routine(ctx, rotations[a], 0x41fb0u + 0x20 * a, {rd_f32(ctx, fr + kSin), rd_f32(ctx, fr + kCos)});
    }
    // Offsets 24 and 12 are rows 2 and 1 of column 0, which serve as the errors about y and z. The
    // x torque stays zero, so this spring does not resist the wheel's spin.
    Vec3 tau{z, rd_f32(ctx, mount_rec + mount::kKRotY) * rd_f32(ctx, T + 24),
             rd_f32(ctx, mount_rec + mount::kKRotZ) * -rd_f32(ctx, T + 12)};
    mat_vec(ctx, fr + kV1, chassis + obj::kAngVel, M, 0x42040u);
    const Vec3 w = rd_vec(ctx, wheel + obj::kAngVel), cw = rd_vec(ctx, fr + kV1);
    tau.y = ppc_fma_single(w.y - cw.y, rd_f32(ctx, mount_rec + mount::kCRotY), tau.y);
    tau.z = ppc_fma_single(w.z - cw.z, rd_f32(ctx, mount_rec + mount::kCRotZ), tau.z);
    add_vec(ctx, wheel + obj::kTorque, tau);
    wr_vec(ctx, fr + kV2, tau);
    // The torque is in the wheel's frame; the transposed matrix turns it back into the chassis
    // frame for the reaction.
    mat_t_vec(ctx, fr + kV3, fr + kV2, M, 0x42090u);
    sub_vec(ctx, chassis + obj::kTorque, rd_vec(ctx, fr + kV3));
}

void wheelmountfn(PPCContext* ctx, uint32_t chassis, uint32_t node, uint32_t fr) {
    const float z = G(kTireZero);
    const uint32_t wheel = rd32(ctx, node + fcon::kOther), m = rd32(ctx, node + fcon::kData);
    const uint32_t t = rd32(ctx, m + mount::kTire);
    const Vec3 r = rd_vec(ctx, wheel + obj::kRelPos);
    const Vec3 cv = rd_vec(ctx, chassis + obj::kVel);

    // The wheel's velocity relative to its mount point, chassis frame.
    mat_t_vec(ctx, fr + kV1, wheel + obj::kVel, wheel + obj::kRelOrient, 0x41b1cu);
    const Vec3 wv = rd_vec(ctx, fr + kV1);
    const Vec3 e = cross(rd_vec(ctx, chassis + obj::kAngVel), r);
    wr_vec(ctx, wheel + obj::kRelVel, {(wv.x - cv.x) - e.x, (wv.y - cv.y) - e.y, (wv.z - cv.z) - e.z});

    const uint32_t mp = wheel + obj::kMountPos;
    // The force is added to the wheel, so Ky and the damping factors must be negative to pull it
    // back. With Ky -50000, an offset of 0.02, vy 0.1 and a bump factor of -3000, Fy is -1000 -
    // 300 = -1300.
    float Fy = rd_f32(ctx, m + mount::kKy) * (r.y - rd_f32(ctx, mp + 4));
    const float vy = rd_f32(ctx, wheel + obj::kRelVel + 4);
    Fy = ppc_fma_single(vy, rd_f32(ctx, m + (vy > z ? mount::kCBump : mount::kCRebound)), Fy);

    float Fx, Fz;
    if (rd8(ctx, t + tire::kSliderLock) != 0) {
        // The wheel keeps its mount x and z and moves only vertically.
        wr32(ctx, wheel + obj::kRelPos, rd32(ctx, mp));
        wr32(ctx, wheel + obj::kRelPos + 8, rd32(ctx, mp + 8));
        // The relative position was just changed, so the universal position is rebuilt from it and
        // the chassis to keep the two in agreement.
        mat_t_vec(ctx, fr + kV2, wheel + obj::kRelPos, chassis + obj::kUnivOrient, 0x41c14u);
        const Vec3 cp = rd_vec(ctx, chassis + obj::kUnivPos), off = rd_vec(ctx, fr + kV2);
        wr_vec(ctx, wheel + obj::kUnivPos, {cp.x + off.x, cp.y + off.y, cp.z + off.z});
        Fx = Fz = z;
        wr_f32(ctx, wheel + obj::kRelVel, z);
        wr_f32(ctx, wheel + obj::kRelVel + 8, z);
        const float rvy = rd_f32(ctx, wheel + obj::kRelVel + 4), rvz = rd_f32(ctx, wheel + obj::kRelVel + 8);
        wr_vec(ctx, fr + kV3, {e.x + cv.x, (rvy + e.y) + cv.y, (rvz + e.z) + cv.z});
        // The velocity is now the chassis's motion at the wheel plus the vertical slide. It is
        // stored in the wheel's frame first and from there in the universal one, which
        // kinematic_steer reads later.
        mat_vec(ctx, wheel + obj::kVel, fr + kV3, wheel + obj::kRelOrient, 0x41c80u);
        mat_t_vec(ctx, wheel + obj::kUnivVel, wheel + obj::kVel, wheel + obj::kUnivOrient, 0x41c90u);
    } else {
        Fx = ppc_fma_single(rd_f32(ctx, wheel + obj::kRelVel), rd_f32(ctx, m + mount::kCx),
                            rd_f32(ctx, m + mount::kKx) * (r.x - rd_f32(ctx, mp)));
        Fz = ppc_fma_single(rd_f32(ctx, wheel + obj::kRelVel + 8), rd_f32(ctx, m + mount::kCz),
                            rd_f32(ctx, m + mount::kKz) * (r.z - rd_f32(ctx, mp + 8)));
    }
    // Comes after the slider lock, because the torque arm is read from kRelPos again.
    apply_mount_force(ctx, chassis, wheel, {Fx, Fy, Fz}, fr);

    // Both flags are needed for the kinematic path; with just one of them set the wheel is still
    // turned by the spring.
    if (rd8(ctx, t + tire::kRotationLock) != 0 && rd8(ctx, t + tire::kSteerKinematic) != 0)
        kinematic_steer(ctx, chassis, wheel, t);
    else
        angular_spring(ctx, chassis, wheel, m, fr);
}

void arbarfn(PPCContext* ctx, uint32_t a, uint32_t node, uint32_t fr) {
    const float z = G(kTireZero);
    const uint32_t b = rd32(ctx, node + fcon::kOther), chassis = rd32(ctx, a + obj::kParent);
    const float k = rd_f32(ctx, node + fcon::kParams), d = rd_f32(ctx, node + fcon::kParams + 4);
    // No force acts when a stands d above b. With k -20000, heights 0.03 and 0.01 and d zero, a
    // gets -400 and b gets 400.
    const Vec3 F{z, k * (rd_f32(ctx, a + obj::kRelPos + 4) - (rd_f32(ctx, b + obj::kRelPos + 4) + d)), z};
    wr_vec(ctx, fr + kV1, F);
    mat_vec(ctx, fr + kV2, fr + kV1, a + obj::kRelOrient, 0x42200u);
    add_vec(ctx, a + obj::kForce, rd_vec(ctx, fr + kV2));
    mat_vec(ctx, fr + kV2, fr + kV1, b + obj::kRelOrient, 0x42220u);
    sub_vec(ctx, b + obj::kForce, rd_vec(ctx, fr + kV2));
    // The two reactions cancel as forces, so the chassis gets torques alone. With F -400 and the
    // wheels at x 0.8 and -0.8, each line adds 320 about z.
    sub_vec(ctx, chassis + obj::kTorque, cross(rd_vec(ctx, a + obj::kRelPos), F));
    add_vec(ctx, chassis + obj::kTorque, cross(rd_vec(ctx, b + obj::kRelPos), F));
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_wheelmountfn__41ad8(PPCContext* ctx) {
    const uint32_t chassis = ctx->r[3], node = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    // r[1] is read after frame_enter, so the scratch offsets count from the new frame.
    car::wheelmountfn(ctx, chassis, node, ctx->r[1]);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_arbarfn__421ac(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], node = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::arbarfn(ctx, a, node, ctx->r[1]);
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_wheelmountfn__41ad8), GAME_ROW(FN_arbarfn__421ac)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
