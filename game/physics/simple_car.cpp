// The simple car model: one rigid chassis whose two axles each stand for
// two wheels: a suspension spring and damper along the ground normal, a
// lateral spring with damping that slips at a friction limit, a roll
// correction towards the ground normal, brakes and the engine's drive
// through the same engine and transmission records as the full model. One
// force function on the chassis does it all.
#include "game/carsim/contact.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

namespace contact = carsim::contact;

// SimCar.
constexpr uint32_t kCarNetTorque = car::kEngine + car::eng::kNetTorque;
// Byte offsets from the start of the car record, unlike the axle offsets below, which count from
// an axle.
constexpr uint32_t kCarGearRatios = 816, kCarDiffA = 876;
constexpr uint32_t kCarDiffARatio = 888, kCarDiffB = 908, kCarDiffBRatio = 920;
constexpr uint32_t kCarGroundSpeed = 1060;
// SimSimpleCar and its axles (SimSimpleTire).
using car::simple::kTorquePhase, car::simple::kDrivenAxle;
using car::axle::kRadius, car::axle::kGrip, car::axle::kSpringRate, car::axle::kBumpDamping,
      car::axle::kReboundDamping, car::axle::kLateralStiffness, car::axle::kParam2, car::axle::kLateralCompliance,
      car::axle::kLateralDamping, car::axle::kParam6, car::axle::kRollGain, car::axle::kForce, car::axle::kGripLimit,
      car::axle::kDriveRatio, car::axle::kSurfacePoint, car::axle::kSurfaceNormal, car::axle::kView,
      car::axle::kContact, car::axle::kLateralDeflection;
// An axle carries a view addressed with the same field offsets as a simulation object. That is
// what lets init_simple_car put views into the car's wheel slots.
constexpr uint32_t kViewVel = kView + obj::kVel, kViewRelPos = kView + obj::kRelPos;
constexpr uint32_t kViewUnivVel = kView + obj::kUnivVel, kViewUnivPos = kView + obj::kUnivPos;
constexpr uint32_t kViewUnivOrient = kView + obj::kUnivOrient, kViewDt = kView + obj::kDt;
constexpr uint32_t kViewMountPos = kView + obj::kMountPos, kViewSteer = kView + 496, kViewWorld = kView + obj::kWorld;
// SimCarSetup.
constexpr uint32_t kSetupSimpleParams = 268;

// Game-image values.
constexpr uint32_t kHalf = 0x146be0u, kRollGainValue = 0x146be4u, kK1 = 0x146be8u, kK0 = 0x146becu;
constexpr uint32_t kDampingFactor = 0x146bf0u, kAcceptFactor = 0x146bf4u, kLargestFactor = 0x146bf8u;
constexpr uint32_t kLowest = 0x146bfcu, kSpeedLow = 0x146c00u, kSource = 0x146c04u;
constexpr uint32_t kNoCarMessage = 0x146c0fu, kNoChassisMessage = 0x146c2eu, kNoNodeMessage = 0x146c44u;

constexpr uint32_t kSimpcarfn = kTextBase + 0x46af0u, kInitSimpleCar = kTextBase + 0x45f20u;
constexpr uint32_t kSetupSimpleTire = kTextBase + 0x45ca8u, kInitSimpleTiresSurface = kTextBase + 0x45fecu;
constexpr uint32_t kSimpleSurface = kTextBase + 0x46378u, kSimpleForce = kTextBase + 0x465c4u;
constexpr uint32_t kSimpleTireModel = kTextBase + 0x4649cu, kPowertrainBrakes = kTextBase + 0x468a4u;

// The two axles lie back to back in S, kSize bytes apart: k = 0 is the front axle, k = 1 the rear.
uint32_t axle(uint32_t s, uint32_t k) { return s + car::simple::kAxle + car::axle::kSize * k; }

float sum_of(PPCContext* ctx, uint32_t a, uint32_t b, uint32_t field) {
    return rd_f32(ctx, a + field) + rd_f32(ctx, b + field);
}

// Expects a limit that is not negative. A zero limit turns every finite force into zero, which is
// how an unloaded axle loses its brake and drive force.
float clamp_to(float f, float limit) {
    if (f > limit) return limit;
    if (f < -limit) return -limit;
    return f;
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// create_simple_car(comm): the simple model's car from the mailbox's set-up.
uint64_t FN_create_simple_car__460e4(PPCContext* ctx) {
    // The car is filled in dependency order. The chassis pointer, the set-up pointer and the
    // chassis mass must be in place before kInitSimpleCar, because setup_simple_tire reads all
    // three. kInitSimpleTiresSurface comes after that, since it needs the car's kSimple pointer
    // and the axle radii.
    const uint32_t comm = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t setup = comm + car::comm::kSetup;
        const uint32_t car = routine(ctx, kMallocDebug, 0x46110u, {car::kSize, kSource, 27});
        if (car == 0) routine(ctx, kPunt, 0x46124u, {kNoCarMessage});
        kernel(ctx, kMemSet, 0x46138u, {car, 0, car::kSize});
        wr8(ctx, car + car::kTireTempOff, rd8(ctx, setup + car::setup::kTireTempOff));
        // The car keeps a pointer into the mailbox, not a copy, so the set-up must stay in place
        // for as long as this pointer is read.
        wr32(ctx, car + car::kSetup, setup);
        const uint32_t root = rd32(ctx, rd32(ctx, comm + car::comm::kWorld));
        const uint32_t ch = routine(ctx, kGetObject, 0x46160u, {root});
        if (ch == 0) routine(ctx, kPunt, 0x46174u, {kNoChassisMessage});
        wr32(ctx, car, ch);
        // The mass is the first word of the set-up. It is also a divisor here, so it must not be
        // zero.
        const float mass = rd_f32(ctx, setup);
        wr_f32(ctx, ch + obj::kMass, mass);
        wr_f32(ctx, ch + obj::kInvMass, G(kK1) / mass);
        wr32(ctx, ch + obj::kStepPeriod, rd32(ctx, setup + car::setup::kObjectStepPeriod));
        copy_guest_words(ctx, ch + obj::kInertia, setup + car::setup::kInertia, 36);
        // This call gets nothing but the chassis, so the mass and inertia have to be written
        // before it.
        routine(ctx, kCalcDerivedValues, 0x461c4u, {ch});
        copy_guest_words(ctx, ch + obj::kRelPos, setup + car::setup::kStartPos, 12);
        copy_guest_words(ctx, ch + obj::kVel, setup + car::setup::kStartVel, 12);
        copy_guest_words(ctx, ch + obj::kRelOrient, setup + car::setup::kStartOrient, 36);
        kernel(ctx, kStrcpy, 0x46204u, {ch + obj::kName, setup + car::setup::kChassisName});
        // The engine and transmission blocks are copied whole into the car, so gear shifting and
        // torque work on the car's own records and leave the set-up's blocks alone.
        copy_guest_words(ctx, car + car::kEngine, rd32(ctx, setup + car::setup::kEngineBlock), 756);
        copy_guest_words(ctx, car + car::kTransmission, rd32(ctx, setup + car::setup::kTransmissionBlock), 256);
        wr32(ctx, car + car::kAmbientTemp, rd32(ctx, setup + car::setup::kAmbientTemp));
        routine(ctx, game::car::kFnInitEngtyp, 0x46270u, {car + car::kEngine});
        wr32(ctx, ch + 548, rd32(ctx, setup + car::setup::kChassisWord));
        wr32(ctx, ch + 544, 1);
        wr32(ctx, ch + 540, rd32(ctx, kLowest));
        routine(ctx, kInitSimpleCar, 0x462a0u, {car});
        routine(ctx, kInitSimpleTiresSurface, 0x462b0u, {car, setup});
        routine(ctx, game::car::kFnInitBumpers, 0x462c0u, {car, setup});
        routine(ctx, kSetSubtreeUnivPosOrient, 0x462d4u, {rd32(ctx, root + obj::kFirstChild)});
        return car;
    });
    return 0;
}

// init_simple_car(car): the simpcarfn connection with its two axles.
uint64_t FN_init_simple_car__45f20(PPCContext* ctx) {
    // Adds a force connection to the chassis and uses its data block as S. S and the car then
    // point at each other; setup_simple_tire finds the car through the first word of S, so that
    // link is written before the two calls.
    const uint32_t car = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t node = routine(ctx, kAddFconlist, 0x45f40u, {rd32(ctx, car), car::simple::kSize});
    if (node == 0) routine(ctx, kPunt, 0x45f54u, {kNoNodeMessage});
    wr32(ctx, node + fcon::kForceFn, kSimpcarfn);
    const uint32_t s = rd32(ctx, node + fcon::kData);
    wr32(ctx, s, car);
    wr32(ctx, car + car::kSimple, s);
    routine(ctx, kSetupSimpleTire, 0x45f84u, {s, 0});
    routine(ctx, kSetupSimpleTire, 0x45f94u, {s, 1});
    // Any non-zero phase makes the powertrain compute a fresh torque, and simpcarfn flips the
    // phase after each call. The phase therefore runs -1, 0, 1, 0, 1: torque is due on the first
    // call and on every second one after it.
    wr32(ctx, s + kTorquePhase, 0xffffffffu);
    // Both wheels of an axle share one view: slots 0 and 1 get the front, slots 2 and 3 the rear.
    // A write through one slot shows up in its partner.
    const uint32_t front = axle(s, 0) + kView, rear = axle(s, 1) + kView;
    wr32(ctx, car + car::kWheel, front);
    wr32(ctx, car + car::kWheel + 4, front);
    wr32(ctx, car + car::kWheel + 12, rear);
    wr32(ctx, car + car::kWheel + 8, rear);
    // This model has no separate tire or aero records, so their slots are explicitly zero.
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, car + car::kTire + 4 * i, 0);
    wr32(ctx, car + car::kAero, 0);
    frame_leave(ctx, 32);
    return 0;
}

// setup_simple_tire(S, k): axle k from its two wheels' set-up.
uint64_t FN_setup_simple_tire__45ca8(PPCContext* ctx) {
    // Folds two wheels into one axle. Spring and damper rates add up, as for springs side by side,
    // while radius and mount position are combined with kHalf. Spring rate, radius, lateral
    // stiffness and the mount's z all end up as divisors below, so none of them may be zero.
    const uint32_t s = ctx->r[3], k = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t t = axle(s, k), car = rd32(ctx, s), setup = rd32(ctx, car + car::kSetup), ch = rd32(ctx, car);
    wr32(ctx, t + kViewWorld, rd32(ctx, ch + obj::kWorld));
    wr32(ctx, t + kViewDt, rd32(ctx, ch + obj::kDt));
    // Wheels 0 and 1 make the front axle, wheels 3 and 2 the rear.
    const uint32_t a = k == 0 ? 0 : 3, b = k == 0 ? 1 : 2;
    const uint32_t wa = rd32(ctx, setup + car::setup::kWheelSetup + 4 * a);
    const uint32_t wb = rd32(ctx, setup + car::setup::kWheelSetup + 4 * b);
    const float spring = sum_of(ctx, wa, wb, 4);
    wr_f32(ctx, t + kSpringRate, spring);
    wr_f32(ctx, t + kBumpDamping, sum_of(ctx, wa, wb, 8));
    wr_f32(ctx, t + kReboundDamping, sum_of(ctx, wa, wb, 12));
    const float half = G(kHalf);
    const float radius = half * (rd_f32(ctx, rd32(ctx, wa)) + rd_f32(ctx, rd32(ctx, wb)));
    wr_f32(ctx, t + kRadius, radius);
    // Dividing by the radius gives one factor that turns road speed into shaft speed and shaft
    // torque into road force: ratio 3.5 with radius 0.25 gives 14. If both differentials are
    // present, the second test overwrites the first and the rear axle is the driven one.
    if (rd32(ctx, car + kCarDiffA) != 0) {
        wr_f32(ctx, t + kDriveRatio, rd_f32(ctx, car + kCarDiffARatio) / radius);
        wr32(ctx, s + kDrivenAxle, 0);
    }
    if (rd32(ctx, car + kCarDiffB) != 0) {
        wr_f32(ctx, t + kDriveRatio, rd_f32(ctx, car + kCarDiffBRatio) / radius);
        wr32(ctx, s + kDrivenAxle, 1);
    }
    Vec3 p = mul(add(rd_vec(ctx, setup + car::setup::kWheelMount + 12 * a),
                     rd_vec(ctx, setup + car::setup::kWheelMount + 12 * b)),
                 half);
    const Vec3 g = rd_vec(ctx, rd32(ctx, t + kViewWorld) + 4);
    // The length of the world's gravity vector. The root routine takes its argument in f1 and
    // returns the result there too.
    ctx->f[1] = ppc_fma_single(g.z, g.z, ppc_fma_single(g.x, g.x, g.y * g.y));
    call(ctx, kSqrt, 0x45dc0u);
    const float gravity = ctx->f[1];
    // Moves the point from the wheel centre down to the tread, then shifts it by the car's weight
    // over the spring rate. With mass 1000, gravity 10 and rate -50000 the shift is +0.2.
    p.y = (-(rd_f32(ctx, ch + obj::kMass) * gravity) / spring) + (p.y - radius);
    wr_vec(ctx, t + kViewMountPos, p);
    wr_vec(ctx, t + kViewRelPos, p);
    wr_f32(ctx, t + kRollGain, G(kRollGainValue));
    const uint32_t params = rd32(ctx, setup + kSetupSimpleParams);
    const float stiffness = rd_f32(ctx, params + 4 * k);
    wr_f32(ctx, t + kLateralStiffness, stiffness);
    wr_f32(ctx, t + kLateralCompliance, G(kK1) / stiffness);
    // Only the distance from the chassis origin matters, so an axle with negative z uses the same
    // formula.
    float arm = p.z;
    if (arm < G(kK0)) arm = -arm;
    // The damping rate follows from the root of stiffness over arm and is stored negated, so its
    // part of the lateral force opposes the sliding velocity. The product under the root must not
    // be negative.
    ctx->f[1] = G(kDampingFactor) * ((rd_f32(ctx, setup + 36) / arm) * stiffness);
    call(ctx, kSqrt, 0x45e5cu);
    wr_f32(ctx, t + kLateralDamping, -ctx->f[1]);
    // The parameters lie in pairs, one word per axle: stiffness at 0 and 1, kParam2 at 2 and 3,
    // grip at 4 and 5, kParam6 at 6 and 7. The rear axle thus reads words 1, 3, 5 and 7.
    wr32(ctx, t + kParam2, rd32(ctx, params + 4 * (2 + k)));
    wr32(ctx, t + kParam6, rd32(ctx, params + 4 * (6 + k)));
    wr32(ctx, t + kGrip, rd32(ctx, params + 4 * (4 + k)));
    wr32(ctx, t + car::axle::kCar, car);
    frame_leave(ctx, 32);
    return 0;
}

// init_simple_tires_surface(car, setup): each axle's contact search.
uint64_t FN_init_simple_tires_surface__45fec(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], setup = ctx->r[4];
    frame_enter(ctx, 48);
    const uint32_t s = rd32(ctx, car + car::kSimple), ch = rd32(ctx, car);
    const uint32_t table = rd32(ctx, rd32(ctx, rd32(ctx, ch + obj::kWorld) + 24) + 32);
    const int32_t skip = static_cast<int32_t>(rd32(ctx, setup + car::setup::kContactSkip));
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t t = axle(s, k);
        // The call has more integer arguments than registers r3 to r10 can hold, so the last five
        // go to the stack parameter area at r1 + 8. Registers are loaded afresh for each axle,
        // because the callee may change them.
        const uint32_t params = ctx->r[1] + 8;
        // The skip count is passed less one and never below zero: 4 becomes 3, while 1, 0 and
        // negative values become 0.
        const uint32_t words[5] = {ch + obj::kUnivVel, ch + obj::kUnivOrient, 0,
                                   skip > 1 ? static_cast<uint32_t>(skip - 1) : 0u, 0};
        for (uint32_t i = 0; i < 5; ++i) wr32(ctx, params + 4 * i, words[i]);
        ctx->r[3] = t + kContact;
        for (uint32_t i = 0; i < 4; ++i) ctx->r[4 + i] = rd32(ctx, setup + car::setup::kMeshQuads + 4 * i);
        ctx->r[8] = table;
        ctx->r[9] = 1;
        ctx->r[10] = t + kViewUnivPos;
        const float radius = rd_f32(ctx, t + kRadius);
        ctx->f[1] = radius * G(kAcceptFactor);
        ctx->f[2] = radius * G(kLargestFactor);
        ctx->f[3] = rd_f32(ctx, ch + obj::kDt);
        call(ctx, carsim::kInitContacttyp, 0x460a0u);
    }
    frame_leave(ctx, 48);
    return 0;
}

// simpcarfn(chassis, node): both axles' ground, suspension and lateral
// forces, then brakes and drive.
uint64_t FN_simpcarfn__46af0(PPCContext* ctx) {
    const uint32_t o = ctx->r[3], s = rd32(ctx, ctx->r[4] + fcon::kData);
    frame_enter(ctx, 32);
    // Roll rate is not carried over between calls. It is reset here and rebuilt by
    // do_simple_tire_force, which adds a share for each axle in contact, so the reset has to come
    // before the loop.
    wr_f32(ctx, o + obj::kAngVel + 8, G(kK0));
    const uint32_t front = axle(s, 0) + kContact, rear = axle(s, 1) + kContact;
    // An axle that has lost its ground takes over the other axle's contact data before searching
    // again. If neither has a candidate, nothing is copied.
    if (rd8(ctx, front + contact::kHaveCandidate) == 0 && rd8(ctx, rear + contact::kHaveCandidate) != 0)
        routine(ctx, carsim::kCopyContactData, 0x46b40u, {rear, front});
    if (rd8(ctx, rear + contact::kHaveCandidate) == 0 && rd8(ctx, front + contact::kHaveCandidate) != 0)
        routine(ctx, carsim::kCopyContactData, 0x46b64u, {front, rear});
    // Surface goes before force, which reads the point, normal and position it stores. The
    // powertrain waits for both axles, because it needs the vertical load and grip limit of each.
    for (uint32_t k = 0; k < 2; ++k) {
        routine(ctx, kSimpleSurface, 0x46b7cu, {o, axle(s, k)});
        routine(ctx, kSimpleForce, 0x46b88u, {o, axle(s, k)});
    }
    routine(ctx, kPowertrainBrakes, 0x46ba0u, {o, s});
    wr32(ctx, s + kTorquePhase, rd32(ctx, s + kTorquePhase) == 0 ? 1u : 0u);
    frame_leave(ctx, 32);
    return 0;
}

// do_simple_tire_surface(chassis, T): the axle's point and its ground.
uint64_t FN_do_simple_tire_surface__46378(PPCContext* ctx) {
    const uint32_t o = ctx->r[3], t = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t tmp = ctx->r[1] + 16;
    // The axle is rigid with the chassis, so it takes the chassis orientation, and its world
    // position is the rotated mount offset plus the chassis position. The position must be current
    // before kFindQuad, since the contact record was set up with its address.
    copy_guest_words(ctx, t + kViewUnivOrient, o + obj::kUnivOrient, 36);
    routine(ctx, game::libs::kTransposedTimesVector, 0x463b0u, {tmp, t + kViewRelPos, o + obj::kUnivOrient});
    wr_vec(ctx, t + kViewUnivPos, add(rd_vec(ctx, o + obj::kUnivPos), rd_vec(ctx, tmp)));
    const uint32_t c = t + kContact;
    // The default ground stands unless the search has quads and ends with a candidate. The axle
    // stores addresses, not values, so the force step reads whatever the result record holds at
    // that time.
    uint32_t point = game::car::kDefaultPoint, normal = game::car::kDefaultNormal;
    if (rd32(ctx, c + contact::kQuads) != 0) {
        routine(ctx, carsim::kFindQuad, 0x46400u, {c});
        if (rd8(ctx, c + contact::kHaveCandidate) != 0) {
            const uint32_t ri = rd32(ctx, c + contact::kResultInfo);
            point = ri + carsim::info::kPoint;
            normal = ri + carsim::info::kNormal;
        }
    }
    wr32(ctx, t + kSurfacePoint, point);
    wr32(ctx, t + kSurfaceNormal, normal);
    frame_leave(ctx, 32);
    return 0;
}

// do_simple_tire_force(chassis, T): suspension, lateral force and roll.
uint64_t FN_do_simple_tire_force__465c4(PPCContext* ctx) {
    const uint32_t o = ctx->r[3], t = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t tmp = ctx->r[1] + 16;
    const float k0 = G(kK0);
    const Vec3 n = rd_vec(ctx, rd32(ctx, t + kSurfaceNormal));
    const Vec3 d = sub(rd_vec(ctx, t + kViewUnivPos), rd_vec(ctx, rd32(ctx, t + kSurfacePoint)));
    // Signed height of the axle point over the ground plane, measured along the normal.
    const float h = dot(d, n);
    // Force exists only for heights from kLowest up to kK0. The negated test also sends a NaN
    // height this way. Clearing both force and grip limit matters, as the powertrain would
    // otherwise brake or drive with the last contact's load.
    if (!(h <= k0 && h >= G(kLowest))) {
        wr_vec(ctx, t + kForce, {k0, k0, k0});
        wr_f32(ctx, t + kGripLimit, k0);
        frame_leave(ctx, 32);
        return 0;
    }
    // The set-up's rate carries the sign: a rate of -20000 at height -0.05 gives 1000 along the
    // normal.
    const float spring = rd_f32(ctx, t + kSpringRate) * h;
    const Vec3 r = rd_vec(ctx, t + kViewRelPos);
    // Velocity of the axle point in chassis axes, including rotation. simple_tire_model reads this
    // value; the world-axes version made next serves the damper.
    wr_vec(ctx, t + kViewVel, add(rd_vec(ctx, o + obj::kVel), cross(rd_vec(ctx, o + obj::kAngVel), r)));
    routine(ctx, game::libs::kTransposedTimesVector, 0x46680u, {t + kViewUnivVel, t + kViewVel, o + obj::kUnivOrient});
    const float vn = dot(n, rd_vec(ctx, t + kViewUnivVel));
    // Positive vn means the point is moving away from the ground, which selects rebound damping;
    // otherwise bump damping applies.
    const float damping = vn > k0 ? rd_f32(ctx, t + kReboundDamping) : rd_f32(ctx, t + kBumpDamping);
    const float normal_force = damping * vn + spring;
    wr_vec(ctx, tmp, mul(n, normal_force));
    routine(ctx, game::libs::kMatrixTimesVector, 0x46700u, {t + kForce, tmp, o + obj::kUnivOrient});
    // kForce holds the ground force in chassis axes, and the tire model adds the lateral part to
    // its x and z in place. Force and torque are applied to the chassis only after that.
    routine(ctx, kSimpleTireModel, 0x4670cu, {t, t + kForce});
    const Vec3 f = rd_vec(ctx, t + kForce);
    wr_vec(ctx, o + obj::kForce, add(rd_vec(ctx, o + obj::kForce), f));
    wr_vec(ctx, o + obj::kTorque, add(rd_vec(ctx, o + obj::kTorque), cross(r, f)));
    // The first orientation row is the chassis x axis in world axes, so e is zero when that axis
    // lies in the ground plane and grows with sideways tilt. Roll is corrected directly through
    // the angular velocity, not through a torque.
    const float e = dot(n, rd_vec(ctx, o + obj::kUnivOrient));
    wr_f32(ctx, o + obj::kAngVel + 8,
           ppc_fma_single(rd_f32(ctx, t + kRollGain) * e, rd_f32(ctx, o + obj::kDt), rd_f32(ctx, o + obj::kAngVel + 8)));
    frame_leave(ctx, 32);
    return 0;
}

// simple_tire_model(T, F): the lateral spring force, limited by grip.
uint64_t FN_simple_tire_model__4649c(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], f_at = ctx->r[4];
    frame_enter(ctx, 32);
    // With zero steer the sine and cosine calls are skipped and the constants stand in for their
    // results.
    const float steer = rd_f32(ctx, t + kViewSteer);
    float s = G(kK0), c = G(kK1);
    if (steer != G(kK0)) {
        ctx->f[1] = steer;
        call(ctx, game::libs::kSin, 0x464c8u);
        s = ctx->f[1];
        ctx->f[1] = steer;
        call(ctx, game::libs::kCos, 0x464d4u);
        c = ctx->f[1];
    }
    const Vec3 v = rd_vec(ctx, t + kViewVel);
    // Sliding speed along the steered axle's sideways direction (c, 0, s). Its integral over time
    // is the spring's deflection.
    const float u = ppc_fma_single(c, v.x, v.z * s);
    float deflection = ppc_fma_single(u, rd_f32(ctx, t + kViewDt), rd_f32(ctx, t + kLateralDeflection));
    wr_f32(ctx, t + kLateralDeflection, deflection);
    float f = ppc_fma_single(u, rd_f32(ctx, t + kLateralDamping), rd_f32(ctx, t + kLateralStiffness) * deflection);
    const uint32_t car = rd32(ctx, t + car::axle::kCar);
    const Vec3 force = rd_vec(ctx, f_at);
    // The y component is the vertical load from the suspension, which must already be in F.
    const float limit = rd_f32(ctx, car + car::kGripScale) * (rd_f32(ctx, t + kGrip) * force.y);
    wr_f32(ctx, t + kGripLimit, limit);
    // At the limit the tire slips. The deflection is set back to the one whose spring force alone
    // equals the limit; otherwise it would go on growing during a slide and the force would be
    // slow to reverse.
    if (f > limit) {
        f = limit;
        wr_f32(ctx, t + kLateralDeflection, rd_f32(ctx, t + kLateralCompliance) * limit);
    } else if (f < -limit) {
        f = -limit;
        wr_f32(ctx, t + kLateralDeflection, rd_f32(ctx, t + kLateralCompliance) * -limit);
    }
    wr_f32(ctx, f_at, ppc_fma_single(f, c, force.x));
    wr_f32(ctx, f_at + 8, ppc_fma_single(f, s, force.z));
    frame_leave(ctx, 32);
    return 0;
}

// simple_powertrain_brakes(chassis, S): brake forces on both axles, gear
// shifting, and the engine's drive on the driven axle.
uint64_t FN_simple_powertrain_brakes__468a4(PPCContext* ctx) {
    const uint32_t o = ctx->r[3], s = ctx->r[4];
    frame_enter(ctx, 32);
    const uint32_t car = rd32(ctx, s);
    const uint32_t driven = rd32(ctx, s + kDrivenAxle);
    const uint32_t td = axle(s, driven), to = axle(s, driven == 0 ? 1 : 0);
    const float k0 = G(kK0), k1 = G(kK1);
    // Scales braking with forward speed, held between kSpeedLow and kK1, so the brake fades out
    // near standstill instead of pushing the car back and forth.
    float sigma = G(kHalf) * rd_f32(ctx, o + obj::kVel + 8);
    if (sigma > k1)
        sigma = k1;
    else if (sigma < G(kSpeedLow))
        sigma = G(kSpeedLow);
    const float b = rd_f32(ctx, car + car::kBrakePedal);
    // The undriven axle's brake force is clamped and applied at once. The driven axle's is kept in
    // fb, so that brake and drive together share one grip limit at the end.
    float fb = k0;
    if (b > k0) {
        const float fo = (rd_f32(ctx, car + car::kGripScale) *
                          (rd_f32(ctx, to + kGrip) * rd_f32(ctx, to + kForce + 4))) *
                         (-sigma * b);
        wr_f32(ctx, o + obj::kForce + 8,
               rd_f32(ctx, o + obj::kForce + 8) + clamp_to(fo, rd_f32(ctx, to + kGripLimit)));
        fb = (rd_f32(ctx, td + kGrip) * rd_f32(ctx, td + kForce + 4)) * (b * -sigma);
    }
    // Shifting runs before the ratio lookup, so a gear change takes effect in this same call.
    routine(ctx, game::car::kFnShiftGears, 0x46990u, {car, car + car::kTransmission, car + car::kEngine});
    // A gear outside the ratio table is neutral: no drive.
    const int32_t index =
        car::gear_table_index(ctx, car + car::kTransmission, car::engaged_gear(ctx, car + car::kTransmission));
    const float ratio = index < 0 ? k0 : rd_f32(ctx, car + kCarGearRatios + 4 * static_cast<uint32_t>(index));
    const float vz = rd_f32(ctx, o + obj::kVel + 8);
    wr_f32(ctx, car + kCarGroundSpeed, vz);
    // Without load on the driven axle or with no gear engaged, engine speed and torque keep their
    // last values and only braking remains.
    if (rd_f32(ctx, td + kForce + 4) != k0 && ratio != k0) {
        // The same factor serves both ways: drive ratio 14 and gear ratio 2 give 28, so speed 10
        // sets engine speed 280 and torque 100 gives a force of 2800 before the clamp.
        const float r = rd_f32(ctx, td + kDriveRatio) * ratio;
        wr_f32(ctx, car + car::kEngineSpeedWord, vz * r);
        // On the calls between, the stored net torque is used again.
        if (rd32(ctx, s + kTorquePhase) != 0) {
            ctx->r[3] = car + car::kEngine;
            ctx->f[1] = rd_f32(ctx, car + car::kThrottle);
            call(ctx, game::car::kFnEngineTorque, 0x46a1cu);
            wr_f32(ctx, car + kCarNetTorque, rd_f32(ctx, car + car::kTorqueScale) * ctx->f[1]);
            // The starter's torque is added after the torque scale, so the scale does not affect
            // it.
            if (rd8(ctx, car + car::kStarter) != 0) {
                ctx->r[3] = car + car::kEngine;
                call(ctx, game::car::kFnStarterMotor, 0x46a4cu);
                wr_f32(ctx, car + kCarNetTorque, rd_f32(ctx, car + kCarNetTorque) + ctx->f[1]);
            }
        }
        fb = ppc_fma_single(r, rd_f32(ctx, car + kCarNetTorque), fb);
    }
    wr_f32(ctx, o + obj::kForce + 8, rd_f32(ctx, o + obj::kForce + 8) + clamp_to(fb, rd_f32(ctx, td + kGripLimit)));
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
// The functions above reach one another by image address, not by C++ name, and each of them has
// its row here.
const NamedRow kRows[] = {
    GAME_ROW(FN_create_simple_car__460e4),          GAME_ROW(FN_init_simple_car__45f20),
    GAME_ROW(FN_setup_simple_tire__45ca8),          GAME_ROW(FN_init_simple_tires_surface__45fec),
    GAME_ROW(FN_simpcarfn__46af0),                  GAME_ROW(FN_do_simple_tire_surface__46378),
    GAME_ROW(FN_do_simple_tire_force__465c4),       GAME_ROW(FN_simple_tire_model__4649c),
    GAME_ROW(FN_simple_powertrain_brakes__468a4),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
