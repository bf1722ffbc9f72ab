// Bumpers: four points fixed on a car's chassis, each with its own contact
// search, that push the body out of the track surface and its walls with a
// penalty spring in series with the surface's stiffness and friction along
// the sliding direction, lifting a deeply sunk body back; rate limited per
// bumper, gated by the car's bumper mode and its wheels' nearness to walls.
// The same force function applies the full model's rolling resistance.
#include "game/carsim/contact.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

namespace contact = carsim::contact;

// SimCar.
constexpr uint32_t kCarReserved = 4588;
constexpr uint32_t kCarBumperMode = 4898, kCarWallDistance = 4900, kCarReseed = 4931;
// The near flags take one byte per wheel and the quads one word per wheel, so four of each run
// from 4932 to 4936 and from 4936 to 4952, right up to kCarBumperHold. A wider element or a fifth
// wheel would overwrite the next field.
constexpr uint32_t kCarWallNear = 4932, kCarWallQuad = 4936, kCarBumperHold = 4952;
// BumperRecord.
using car::bumper::kBodyPoint, car::bumper::kWorldPoint, car::bumper::kSetupPoint, car::bumper::kIndex,
      car::bumper::kDepth, car::bumper::kNormalForce, car::bumper::kStiffness, car::bumper::kFriction,
      car::bumper::kContact, car::bumper::kWorldVelocity, car::bumper::kNormalSpeed, car::bumper::kDeepCount,
      car::bumper::kSkipOut, car::bumper::kSkipIn, car::bumper::kSkipLeft, car::bumper::kTimeoutReload,
      car::bumper::kTimeout;
// Set-up words.
constexpr uint32_t kSetupBodyPoints = 188, kSetupStiffness = 236, kSetupFriction = 252;
// The simple model's axle contact searches.
constexpr uint32_t kFrontContact = car::simple::kAxle + car::axle::kContact;
constexpr uint32_t kRearContact = kFrontContact + car::axle::kSize;

// Game-image values.
constexpr uint32_t kClampDepth = 0x13ebb0u, kLiftOffset = 0x13ebb4u;
constexpr uint32_t kAwayScale = 0x13ebb8u, kRollGain = 0x13ebbcu, kRollLow = 0x13ebc0u;
constexpr uint32_t kAcceptDistance = 0x13eb9cu, kLargestDistance = 0x13eba0u, kNoNodeMessage = 0x13ec24u;

constexpr uint32_t kBumperFn = kTextBase + 0x3e3fcu, kDoBumper = kTextBase + 0x3dcb8u;
constexpr uint32_t kRollingResistance = kTextBase + 0x3e368u;

uint32_t bumper(uint32_t car, uint32_t i) { return car + car::kBumpers + car::bumper::kSize * i; }

// Wheel i's contact search: tire i's in the full model, the front axle's
// for wheels 0 and 1 and the rear axle's for 2 and 3 in the simple one.
uint32_t wheel_contact(PPCContext* ctx, uint32_t car, uint32_t i) {
    const uint32_t simple = rd32(ctx, car + car::kSimple);
    if (simple != 0) return simple + (i < 2 ? kFrontContact : kRearContact);
    return rd32(ctx, car + car::kTire + 4 * i) + car::tire::kContact;
}

// The wall scan of bumper mode 1: true when a wheel's quad is near a wall.
bool near_wall(PPCContext* ctx, uint32_t car) {
    // The simple model is scanned as two axles, w 0 being the front and 1 the rear, so only the
    // first two slots of the cached quads and flags are used there.
    for (uint32_t w = 0; w < (rd32(ctx, car + car::kSimple) == 0 ? 4u : 2u); ++w) {
        const uint32_t simple = rd32(ctx, car + car::kSimple);
        const uint32_t k = simple != 0 ? simple + (w == 0 ? kFrontContact : kRearContact)
                                       : rd32(ctx, car + car::kTire + 4 * w) + car::tire::kContact;
        if (rd8(ctx, k + contact::kHaveCandidate) == 0) {
            // Forgetting the quad makes the wheel's next quad count as new, so its wall check is
            // run again even if the wheel returns to the quad it had before.
            wr32(ctx, car + kCarWallQuad + 4 * w, 0);
            wr8(ctx, car + kCarWallNear + w, 0);
            continue;
        }
        const uint32_t q = rd32(ctx, k + contact::kQuad);
        // The wall check runs only when the wheel has moved to another quad; until then the stored
        // byte answers. A changed kCarWallDistance therefore shows only after the next change of
        // quad.
        if (rd32(ctx, car + kCarWallQuad + 4 * w) != q) {
            wr32(ctx, car + kCarWallQuad + 4 * w, q);
            ctx->r[3] = q;
            ctx->f[1] = rd_f32(ctx, car + kCarWallDistance);
            call(ctx, carsim::kCheckWallQuad, 0x3e4ecu);
            wr8(ctx, car + kCarWallNear + w, static_cast<uint8_t>(ctx->r[3]));
        }
        // The scan stops at the first wheel near a wall, so the cached entries of later wheels
        // keep their older values until a scan gets that far.
        if (rd8(ctx, car + kCarWallNear + w) != 0) return true;
    }
    return false;
}

// Turns "run every n-th pass" into the number of passes to skip between runs: 4 gives 3, while 1,
// 0 and negative values give 0, meaning every pass. The result is one byte, so n above 256 would
// wrap.
uint8_t skip_count(PPCContext* ctx, uint32_t at) {
    const int32_t n = static_cast<int32_t>(rd32(ctx, at));
    return n > 1 ? static_cast<uint8_t>(n - 1) : 0;
}

// One bumper's response once its search found the surface (steps 7-16);
// returns 1 when a force was applied.
uint32_t respond(PPCContext* ctx, uint32_t b, uint32_t ch, Vec3 p, uint32_t tmp) {
    const float zero = G(kCarZero);
    const uint32_t ri = rd32(ctx, b + kContact + contact::kResultInfo);
    const Vec3 q = rd_vec(ctx, ri + carsim::info::kPoint), n = rd_vec(ctx, ri + carsim::info::kNormal);
    const Vec3 d = sub(rd_vec(ctx, b + kWorldPoint), q);
    // Signed distance along the surface normal: negative means the bumper point is below the
    // surface. Points above it, or deeper than kDeepest, get no force, and kNormalForce is cleared
    // so that no old value remains.
    const float depth = dot(d, n);
    wr_f32(ctx, b + kDepth, depth);
    if (depth > zero || depth < G(kDeepest)) {
        wr_f32(ctx, b + kNormalForce, zero);
        return 0;
    }
    const uint32_t entry = rd32(ctx, b + kContact + contact::kSurfaceEntry);
    const float k1 = rd_f32(ctx, b + kStiffness), k2 = rd_f32(ctx, entry + carsim::surface::kSurfaceStiffness);
    const float sum = k2 + k1;
    // Two springs in series. Stiffnesses are expected to be negative, so that a negative depth
    // gives a positive force along the normal: -100 and -300 give 30000 / -400 = -75, and a depth
    // of -0.02 then gives 1.5. A sum of zero or more yields no spring force, which also avoids
    // dividing by zero.
    const float keff = sum < zero ? (k2 * k1) / sum : zero;
    const Vec3 wv = rd_vec(ctx, b + kWorldVelocity);
    const float vn = dot(wv, n);
    wr_f32(ctx, b + kNormalSpeed, vn);
    const Vec3 vnv = mul(n, vn);
    const float clamp = G(kClampDepth);
    if (depth > clamp) {
        wr_f32(ctx, b + kNormalForce, depth * keff);
    } else {
        // From the clamp depth downwards the spring force stops growing; the body is moved out
        // directly instead, and an extra force below deals with its inward speed.
        wr_f32(ctx, b + kNormalForce, clamp * keff);
        // Shifting the body by this much along a unit normal leaves the bumper at a depth of
        // -kLiftOffset. With an offset of 0.05 and a depth of -0.30, a is 0.25 and the new depth
        // is -0.05.
        const float a = -(G(kLiftOffset) + depth);
        wr_vec(ctx, ch + obj::kUnivPos, add(rd_vec(ctx, ch + obj::kUnivPos), mul(n, a)));
        const uint32_t parent = rd32(ctx, ch + obj::kParent);
        // The world position was changed by hand, so the position relative to the parent has to be
        // rebuilt from it in the parent's axes, and the chassis's children have to be placed
        // again; otherwise they would disagree with the moved body.
        wr_vec(ctx, tmp, sub(rd_vec(ctx, ch + obj::kUnivPos), rd_vec(ctx, parent + obj::kUnivPos)));
        routine(ctx, game::libs::kMatrixTimesVector, 0x3df40u, {ch + obj::kRelPos, tmp, parent + obj::kUnivOrient});
        routine(ctx, kSetSubtreeUnivPosOrient, 0x3df4cu, {rd32(ctx, ch + obj::kFirstChild)});
        routine(ctx, game::libs::kMatrixTimesVector, 0x3df60u, {tmp, ri + carsim::info::kNormal, ch + obj::kUnivOrient});
        const Vec3 nb = rd_vec(ctx, tmp);
        // From here to den the code works out how much the bumper point's speed along the normal
        // changes in one step per unit of normal force: the linear part from the inverse mass, the
        // turning part from the diagonal of the inverse inertia. It is done in body axes, because
        // p and the inertia are given there.
        const Vec3 c = cross(nb, p);
        const float dt = rd_f32(ctx, ch + obj::kDt);
        const Vec3 u{dt * (rd_f32(ctx, ch + obj::kInvInertia) * c.x), dt * (rd_f32(ctx, ch + obj::kInvInertia + 16) * c.y),
                     dt * (rd_f32(ctx, ch + obj::kInvInertia + 32) * c.z)};
        const Vec3 w = cross(p, u);
        const Vec3 m = mul(nb, rd_f32(ctx, ch + obj::kInvMass) * dt);
        const float den = dot(nb, m) + dot(nb, w);
        // The force that cancels the inward speed within one step: vn = -2 with den = 0.01 gives
        // 200. A point already moving outwards gets none, so the lift adds no extra push.
        const float x = den > zero && vn < zero ? -vn / den : zero;
        wr_f32(ctx, b + kNormalForce, rd_f32(ctx, b + kNormalForce) + x);
        wr32(ctx, b + kDeepCount, rd32(ctx, b + kDeepCount) + 1);
    }
    const float nf = rd_f32(ctx, b + kNormalForce);
    // Removing the normal part leaves the sliding velocity. The normalize call turns it into a
    // direction and leaves its length in f1, which must be read before another call reuses the
    // register.
    wr_vec(ctx, tmp, sub(wv, vnv));
    routine(ctx, game::libs::kNormalize, 0x3e050u, {tmp, tmp});
    const float len = ctx->f[1];
    const Vec3 vt = rd_vec(ctx, tmp);
    float ft = rd_f32(ctx, entry + carsim::surface::kBumperFriction) * (rd_f32(ctx, b + kFriction) * nf);
    // Below this speed friction shrinks in proportion to the sliding speed, so it fades to zero at
    // rest instead of jumping from one direction to the other.
    if (len < G(kCarOne)) ft = len * ft;
    const Vec3 f{ppc_fma_single(n.x, nf, vt.x * ft), ppc_fma_single(n.y, nf, vt.y * ft),
                 ppc_fma_single(n.z, nf, vt.z * ft)};
    wr_vec(ctx, tmp, f);
    routine(ctx, game::libs::kMatrixTimesVector, 0x3e0e0u, {tmp + 12, tmp, ch + obj::kUnivOrient});
    Vec3 fb = rd_vec(ctx, tmp + 12);
    // While the point is leaving the surface the whole force is scaled, friction included. This
    // comes before the sums below so that force and torque stay consistent.
    if (vn > zero) fb = mul(fb, G(kAwayScale));
    wr_vec(ctx, ch + obj::kForce, add(rd_vec(ctx, ch + obj::kForce), fb));
    wr_vec(ctx, ch + obj::kTorque, add(rd_vec(ctx, ch + obj::kTorque), cross(p, fb)));
    return 1;
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// init_bumpers(car, setup): the bumper connection on the chassis and the
// four bumper records with their contact searches.
uint64_t FN_init_bumpers__3d71c(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], s = ctx->r[4];
    frame_enter(ctx, 48);
    const uint32_t ch = rd32(ctx, car);
    const uint32_t table = rd32(ctx, rd32(ctx, rd32(ctx, ch + obj::kWorld) + 24) + 32);
    const uint32_t node = routine(ctx, kAddFconlist, 0x3d750u, {ch, 4});
    if (node == 0) routine(ctx, kPunt, 0x3d764u, {kNoNodeMessage});
    wr32(ctx, node + fcon::kForceFn, kBumperFn);
    // The connection's data holds just the car's address; bumperfn reads it back through the node
    // to find its car.
    wr32(ctx, rd32(ctx, node + fcon::kData), car);
    wr32(ctx, car + kCarReserved, 0);
    // Two set-up blocks are in use: body points, stiffness and friction come from the car's own,
    // while skip counts, timeout and mesh quads come from the one passed in.
    const uint32_t own = rd32(ctx, car + car::kSetup);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = bumper(car, i);
        // Clearing the record first leaves kSkipLeft at 0, so a bumper's first pass is not
        // skipped.
        kernel(ctx, kMemSet, 0x3d7a0u, {b, 0, car::bumper::kSize});
        wr32(ctx, b + kIndex, i);
        const uint32_t point = own + kSetupBodyPoints + 12 * i;
        wr32(ctx, b + kSetupPoint, point);
        copy_guest_words(ctx, b + kBodyPoint, point, 12);
        wr32(ctx, b + kStiffness, rd32(ctx, own + kSetupStiffness + 4 * i));
        wr32(ctx, b + kFriction, rd32(ctx, own + kSetupFriction + 4 * i));
        wr32(ctx, b + kDeepCount, 0);
        wr8(ctx, b + kSkipOut, skip_count(ctx, s + carsim::setup::kBumperSkipOut));
        wr8(ctx, b + kSkipIn, skip_count(ctx, s + carsim::setup::kBumperSkipIn));
        wr32(ctx, b + kTimeoutReload, rd32(ctx, s + carsim::setup::kBumperTimeout));
        wr32(ctx, b + kTimeout, 0);
        // The search's set-up takes more arguments than the registers hold: r3 to r10 and f1 to f3
        // are filled below, and five further words, all zero, go on the stack from r1 + 8, inside
        // the 48-byte frame.
        const uint32_t params = ctx->r[1] + 8;
        for (uint32_t k = 0; k < 5; ++k) wr32(ctx, params + 4 * k, 0);
        ctx->r[3] = b + kContact;
        for (uint32_t k = 0; k < 4; ++k) ctx->r[4 + k] = rd32(ctx, s + car::setup::kMeshQuads + 4 * k);
        ctx->r[8] = table;
        ctx->r[9] = 0;
        ctx->r[10] = b + kWorldPoint;
        ctx->f[1] = G(kAcceptDistance);
        ctx->f[2] = G(kLargestDistance);
        ctx->f[3] = rd_f32(ctx, ch + obj::kDt);
        call(ctx, carsim::kInitContacttyp, 0x3d8a0u);
    }
    wr8(ctx, car + kCarReseed, 0);
    wr32(ctx, car + kCarBumperHold, 0);
    frame_leave(ctx, 48);
    return 0;
}

// bumperfn(chassis, node): the rolling resistance, the mode gate, the
// re-seed from the wheels' searches and the bumper pass.
uint64_t FN_bumperfn__3e3fc(PPCContext* ctx) {
    const uint32_t car = rd32(ctx, rd32(ctx, ctx->r[4] + fcon::kData));
    frame_enter(ctx, 32);
    // This comes ahead of the mode gate, so the full model gets its rolling resistance even on
    // passes where the bumpers are off.
    if (rd32(ctx, car + car::kSimple) == 0) routine(ctx, kRollingResistance, 0x3e420u, {car});
    const uint8_t mode = rd8(ctx, car + kCarBumperMode);
    const uint32_t hold = rd32(ctx, car + kCarBumperHold);
    bool run = true;
    // Mode 2 switches the bumpers off and leaves the hold count alone. Mode 1 needs a wall nearby,
    // but a running hold count replaces the scan: after a hit with a reload of 10, the next 10
    // passes run without it.
    if (mode == 2) {
        run = false;
    } else if (mode == 1 && hold == 0) {
        run = near_wall(ctx, car);
    } else if (hold != 0) {
        wr32(ctx, car + kCarBumperHold, hold - 1);
    }
    if (!run) {
        // The bumpers' own searches are not advanced while gated off, so the next pass that runs
        // starts them again from the wheels' searches.
        wr8(ctx, car + kCarReseed, 1);
        frame_leave(ctx, 32);
        return 0;
    }
    if (rd8(ctx, car + kCarReseed) != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t src = wheel_contact(ctx, car, i);
            // The first wheel without a result ends the re-seeding. The flag is cleared all the
            // same, and the loop below can still help bumpers that have no candidate.
            if (rd32(ctx, src + contact::kResultInfo) == 0) break;
            routine(ctx, carsim::kCopyContactData, 0x3e560u, {src, bumper(car, i) + kContact});
        }
        wr8(ctx, car + kCarReseed, 0);
    }
    uint32_t hits = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = bumper(car, i);
        if (rd8(ctx, b + kContact + contact::kHaveCandidate) == 0) {
            const uint32_t src = wheel_contact(ctx, car, i);
            if (rd32(ctx, src + contact::kResultInfo) != 0 && rd8(ctx, src + contact::kHaveCandidate) != 0)
                routine(ctx, carsim::kCopyContactData, 0x3e5c0u, {src, b + kContact});
        }
        hits += routine(ctx, kDoBumper, 0x3e5d4u, {car, b});
    }
    // One hit puts all four bumpers, not just the one that touched, on full rate for the next
    // passes.
    if (hits != 0) {
        for (uint32_t i = 0; i < 4; ++i)
            wr32(ctx, bumper(car, i) + kTimeout, rd32(ctx, bumper(car, i) + kTimeoutReload));
        wr32(ctx, car + kCarBumperHold, rd32(ctx, bumper(car, 0) + kTimeoutReload));
    }
    frame_leave(ctx, 32);
    return 0;
}

// do_bumper(car, bumper): one bumper's test and response; 1 when a force
// was applied.
uint64_t FN_do_bumper__3dcb8(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], b = ctx->r[4];
    in_frame(ctx, 64, [&](uint32_t frame) -> uint32_t {
        const int32_t timeout = static_cast<int32_t>(rd32(ctx, b + kTimeout));
        // While the timeout runs, the skip count is ignored and the bumper is tested on each pass.
        // Afterwards a nonzero skip count uses up a pass: a count of 3 means three passes skipped,
        // then one run.
        if (timeout > 0) {
            wr32(ctx, b + kTimeout, static_cast<uint32_t>(timeout - 1));
        } else if (const uint8_t left = rd8(ctx, b + kSkipLeft); left != 0) {
            wr8(ctx, b + kSkipLeft, left - 1);
            return 0;
        }
        if (rd32(ctx, b + kContact + contact::kQuads) == 0) return 0;
        const uint32_t ch = rd32(ctx, car);
        // tmp needs room for two vectors, since respond also writes at tmp + 12; it spans bytes 28
        // to 52 of the 64-byte frame.
        const uint32_t vp_at = frame + 16, tmp = frame + 28;
        const Vec3 p = rd_vec(ctx, b + kBodyPoint), w = rd_vec(ctx, ch + obj::kAngVel), v = rd_vec(ctx, ch + obj::kVel);
        const Vec3 vp = add(v, cross(w, p));
        // The sign tells whether the point moves outwards from the chassis origin, which picks the
        // skip count for the following passes. The spin part is perpendicular to p and adds
        // nothing, so the chassis velocity decides.
        const float s = dot(vp, p);
        wr8(ctx, b + kSkipLeft, rd8(ctx, b + (s > G(kCarZero) ? kSkipOut : kSkipIn)));
        wr_vec(ctx, vp_at, vp);
        routine(ctx, game::libs::kTransposedTimesVector, 0x3dde0u, {b + kWorldVelocity, vp_at, ch + obj::kUnivOrient});
        routine(ctx, game::libs::kTransposedTimesVector, 0x3ddf4u, {tmp, b + kBodyPoint, ch + obj::kUnivOrient});
        // The search was given the address of kWorldPoint at set-up, so the point must be brought
        // up to date before the search is called.
        wr_vec(ctx, b + kWorldPoint, add(rd_vec(ctx, tmp), rd_vec(ctx, ch + obj::kUnivPos)));
        if (routine(ctx, carsim::kFindQuad, 0x3de30u, {b + kContact}) == 0) return 0;
        return respond(ctx, b, ch, p, tmp);
    });
    return 0;
}

// do_surface_rolling_resistance(car): each tire's load times its surface's
// coefficient times a clamped factor of the forward speed, along z.
uint64_t FN_do_surface_rolling_resistance__3e368(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    const uint32_t ch = rd32(ctx, car);
    float g = G(kRollGain) * rd_f32(ctx, ch + obj::kVel + 8);
    if (g > G(kCarOne)) g = G(kCarOne);
    if (G(kRollLow) > g) g = G(kRollLow);
    const float zero = G(kCarZero);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t tire = rd32(ctx, car + car::kTire + 4 * i);
        const float c = rd_f32(ctx, rd32(ctx, tire + car::tire::kSurface) + carsim::surface::kRollingResistance);
        // The sign comes from the coefficient and the factor: a load of 3000 with c = -0.02 and g
        // = 0.5 adds -30 along the chassis's z axis. Only force is added, no torque.
        if (c != zero)
            wr_f32(ctx, ch + obj::kForce + 8,
                   rd_f32(ctx, ch + obj::kForce + 8) + rd_f32(ctx, tire + car::tire::kLoad) * (c * g));
    }
    return 0;
}

// set_bumper_timeouts(comm): the car's bumpers into their full-rate period.
uint64_t FN_set_bumper_timeouts__3eb4c(PPCContext* ctx) {
    const uint32_t comm = ctx->r[3];
    const uint32_t t = rd32(ctx, comm + car::comm::kSetup + carsim::setup::kBumperTimeout),
                   car = rd32(ctx, comm + carsim::comm::kCar);
    // The stored reload values stay as they are; only the running counts change. With t = 5 the
    // next five tests of each bumper ignore its skip count, and the hold lets mode 1 pass without
    // a wall scan.
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, bumper(car, i) + kTimeout, t);
    wr32(ctx, car + kCarBumperHold, t);
    return 0;
}

}  // extern "C"

namespace {
// The address constants near the top repeat the hex suffixes of three of these names, bumperfn,
// do_bumper and the rolling resistance; keep the two in step.
const NamedRow kRows[] = {
    GAME_ROW(FN_init_bumpers__3d71c), GAME_ROW(FN_bumperfn__3e3fc), GAME_ROW(FN_do_bumper__3dcb8),
    GAME_ROW(FN_do_surface_rolling_resistance__3e368), GAME_ROW(FN_set_bumper_timeouts__3eb4c),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
