// The per-wheel records of a full-model car: the tire (a copy of the car
// data's template with its load table prepared), the wheel mount on the
// chassis (spring-dampers scaled by the chassis step rate) and the brake.
// A tire's load table is prepared by finding, for each set's load, the
// contact-patch length of a torus tire by bisection; the stiffness and
// damping of the set follow from that length.
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kNoConnectionMessage = 0x1423d8u;

// Game-image constants of the tire and wheel set-up.
constexpr uint32_t kStiffnessScale = 0x142388u;
// One factor serves four places: the mount axes, the brake, a set's damping and the interpolated
// damping, so changing it alters all of them together.
constexpr uint32_t kDampingScale = 0x14238cu;
// A fraction of the section radius, not a length: find_patch_length multiplies it by h before
// comparing.
constexpr uint32_t kDeflectionLimit = 0x142398u;
// With kRatioLow this bounds carried force over wanted load; a search that ends outside the band
// is reported as failed.
constexpr uint32_t kRatioHigh = 0x1423a4u;
constexpr uint32_t kRatioLow = 0x1423a8u;
constexpr uint32_t kHeatNumerator = 0x1423b0u;
constexpr uint32_t kHeatDenominator = 0x1423b4u;

// The step is halved after each trial and starts at the section radius h, so the twentieth trial
// moves by h / 2^19.
constexpr uint32_t kBisectionSteps = 20;
constexpr uint32_t kFrame = 64;

uint32_t connection(PPCContext* ctx, uint32_t owner, uint32_t size, uint32_t site) {
    const uint32_t node = routine(ctx, game::physics::kAddFconlist, site, {owner, size});
    // punt may come back, in which case the zero node is still returned; callers test for it and
    // stop before using the node.
    if (node == 0) punt(ctx, kNoConnectionMessage, site + 0x10);
    return node;
}

// One mount axis: a stiffness scaled by (freq / dt)² and the mass or
// inertia it moves, and a damping of ratio × −√(stiffness × that × scale).
void mount_axis(PPCContext* ctx, uint32_t m, uint32_t k_at, uint32_t ws, uint32_t freq_at, float Q, float mass,
                uint32_t site) {
    // Both offsets name the first float of a pair: freq_at is the frequency with its damping ratio
    // 4 bytes on, k_at the stiffness with its damping 4 bytes on.
    const float freq = rd_f32(ctx, ws + freq_at);
    // With dt 0.01, Q is 10000, so a frequency of 0.1 and a mass of 20 give 100 × 20 = 2000 before
    // the scale. Keep the grouping, because another order of float products can round differently.
    const float k = ((freq * (Q * freq)) * mass) * G(kStiffnessScale);
    wr_f32(ctx, m + k_at, k);
    // k already carries the stiffness scale here, so the damping follows the stiffness actually
    // stored. A positive ratio gives a negative damping.
    const float root = guest_sqrt(ctx, (mass * k) * G(kDampingScale), site);
    wr_f32(ctx, m + k_at + 4, rd_f32(ctx, ws + freq_at + 4) * -root);
}

// Each pass hangs a tire on the wheel, a mount on the chassis and a brake on the wheel, in that
// order, since the later parts read what the earlier ones wrote. A failed connection ends the
// whole set-up and leaves the remaining wheels untouched.
void setup_wheels(PPCContext* ctx, uint32_t chassis, uint32_t car) {
    const uint32_t s = rd32(ctx, car + kSetup);
    // The chassis step rate is read once and its square shared by all mount axes; the brake takes
    // its rate from the wheel instead.
    const float q = G(kTireOne) / rd_f32(ctx, chassis + obj::kDt);
    const float Q = q * q;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t wheel = rd32(ctx, car + kWheel + 4 * i);
        const uint32_t ws = rd32(ctx, s + setup::kWheelSetup + 4 * i);
        copy_guest_words(ctx, wheel + obj::kRelPos, s + setup::kWheelMount + 12 * i, 12);

        const uint32_t node = connection(ctx, wheel, tire::kSize, 0x405c4u);
        if (node == 0) return;
        wr32(ctx, node + fcon::kForceFn, kFnTirefn);
        const uint32_t t = rd32(ctx, node + fcon::kData);
        wr32(ctx, car + kTire + 4 * i, t);
        // The template overwrites the whole tire record, so the fields that differ by wheel or car
        // must be written after this move.
        kernel(ctx, kMemMove, 0x40600u, {t, rd32(ctx, ws + wheel_setup::kTireTemplate), tire::kSize});
        wr32(ctx, t + tire::kTread, rd32(ctx, rd32(ctx, car + kSimcomm) + comm::kInitialTread + 4 * i));
        // Must precede the set-up call below, which follows this pointer to find the ambient
        // temperature.
        wr32(ctx, t + tire::kCar, car);
        // This also puts the tire's wheel mass and inertia into the wheel object, which the mount
        // axes and the brake read further down.
        routine(ctx, kFnSetupTire, 0x40630u, {wheel, t});

        for (uint32_t b = 0; b < 3; ++b) wr8(ctx, t + tire::kSliderLock + b, rd8(ctx, ws + wheel_setup::kLocks + b));
        fill_f32(ctx, t + tire::kMountAngVel, 3, G(kTireZero));
        // The wheel's mount position starts out equal to the relative position copied at the top
        // of the pass.
        copy_guest_words(ctx, wheel + obj::kMountPos, wheel + obj::kRelPos, 12);

        const uint32_t mnode = connection(ctx, chassis, mount::kSize, 0x40690u);
        if (mnode == 0) return;
        wr32(ctx, mnode + fcon::kForceFn, kFnWheelmountfn);
        // The connection belongs to the chassis, so the wheel has to be recorded as its other end.
        wr32(ctx, mnode + fcon::kOther, wheel);
        const uint32_t m = rd32(ctx, mnode + fcon::kData);
        const float mass = rd_f32(ctx, wheel + obj::kMass);
        mount_axis(ctx, m, mount::kKx, ws, wheel_setup::kLatFreq, Q, mass, 0x40700u);
        // The y axis takes its spring rate and its two dampings straight from the set-up, with no
        // scaling by step rate or mass.
        wr32(ctx, m + mount::kKy, rd32(ctx, ws + wheel_setup::kSpringRate));
        wr32(ctx, m + mount::kCBump, rd32(ctx, ws + wheel_setup::kBumpDamping));
        wr32(ctx, m + mount::kCRebound, rd32(ctx, ws + wheel_setup::kReboundDamping));
        mount_axis(ctx, m, mount::kKz, ws, wheel_setup::kLongFreq, Q, mass, 0x40760u);
        // The inertia is nine floats, so byte offsets 16 and 32 are the second and third diagonal
        // terms, matching rotation about y and z.
        mount_axis(ctx, m, mount::kKRotY, ws, wheel_setup::kSteerFreq, Q, rd_f32(ctx, wheel + obj::kInertia + 16),
                   0x4079cu);
        mount_axis(ctx, m, mount::kKRotZ, ws, wheel_setup::kCamberFreq, Q, rd_f32(ctx, wheel + obj::kInertia + 32),
                   0x407d8u);
        wr32(ctx, m + mount::kTire, t);

        routine(ctx, kFnSetupBrake, 0x40800u, {wheel, i, car, t});
    }
}

void setup_tire(PPCContext* ctx, uint32_t wheel, uint32_t t) {
    wr32(ctx, wheel + obj::kMass, rd32(ctx, t + tire::kWheelMass));
    copy_guest_words(ctx, wheel + obj::kInertia, t + tire::kWheelInertia, 36);
    // Runs after the mass and inertia are in place, so that it works from this tire's values and
    // not the wheel's former ones.
    routine(ctx, game::physics::kCalcDerivedValues, 0x40440u, {wheel});
    // The table ends at the first set whose load is not above zero, or
    // after its eighth set.
    for (uint32_t k = 0; k < tire::kCoeffSets; ++k) {
        const uint32_t e = t + tire::kCoeffs + coeffs::kSize * k;
        // Written as a negated comparison so that a NaN load ends the table too.
        if (!(rd_f32(ctx, e + coeffs::kLoad) > G(kTireZero))) break;
        routine(ctx, kFnCalcTireCoeffs, 0x40468u, {t, e});
    }
    wr32(ctx, wheel + obj::kCarWord548, rd32(ctx, t + tire::kWheelObjParam));
    // The current set starts as a copy of the first one, and the cursor points into this tire's
    // own table, not the template's.
    copy_guest_words(ctx, t + tire::kCur, t + tire::kCoeffs, coeffs::kSize);
    wr32(ctx, t + tire::kCoeffCursor, t + tire::kCoeffs);
    fill_f32(ctx, t + tire::kCleared, 3, G(kTireZero));
    wr_f32(ctx, t + tire::kHeatTotal, G(kTireZero));
    wr32(ctx, t + tire::kWearCursor, rd32(ctx, t + tire::kWearTable));
    wr32(ctx, t + tire::kTempCursor, rd32(ctx, t + tire::kTempTable));
    const float heat = rd_f32(ctx, t + tire::kWheelMass) * rd_f32(ctx, t + tire::kSpecificHeat);
    // Twice the wheel mass or twice the specific heat halves the gain; neither may be zero.
    wr_f32(ctx, t + tire::kHeatGain, G(kHeatNumerator) / (G(kHeatDenominator) * heat));
    wr32(ctx, t + tire::kTemperature, rd32(ctx, rd32(ctx, t + tire::kCar) + kAmbientTemp));
    // The argument list of float_routine carries just the float, so the integer arguments go into
    // their registers by hand.
    ctx->r[3] = 0;
    ctx->r[4] = t;
    float_routine(ctx, kFnDoTireTempWear, 0x40500u, {rd_f32(ctx, wheel + obj::kDt)});
    // Cleared after the call, so the countdown starts at zero whatever the call left in it.
    wr32(ctx, t + tire::kThermalCountdown, 0);
}

// Lowers the axle by trial steps until the pressure on the contact ellipse balances the load, and
// returns the scaled half-length of that ellipse, or minus one when no usable balance is found.
float find_patch_length(PPCContext* ctx, uint32_t t, float load) {
    const float R = rd_f32(ctx, t + tire::kRadius);
    const float h = rd_f32(ctx, t + tire::kSectionRadius);
    const float p = rd_f32(ctx, t + tire::kPressure);
    // The first trial sinks the tire by a full section radius. With R 0.3 and h 0.1 it gives r =
    // 0.2, e = 0, b = 0.1 and a = √(0.09 − 0.04), about 0.224.
    float base = R, step = h;
    const float limit = G(kDeflectionLimit) * h;
    float F = 0, a = 0;
    for (uint32_t n = 0; n < kBisectionSteps; ++n) {
        const float r = base - step;
        const float d = R - r;
        const float e = h - d;
        // e approaches h as the deflection approaches zero, so a load too light to flatten the
        // tire ends here.
        if (e > limit) return G(kTireMinusOne);
        const float b = guest_sqrt(ctx, ppc_fma_single(h, h, -(e * e)), 0x40284u);
        a = guest_sqrt(ctx, ppc_fma_single(R, R, -(r * r)), 0x40298u);
        F = G(kTirePressureArea) * (p * (a * b));
        // Too little force means sinking further, so the trial height is kept; otherwise the old
        // height stays and a smaller step is tried. In the example above the second trial is r =
        // 0.15 or r = 0.25.
        if (load > F) base = r;
        step = G(kTireHalf) * step;
    }
    // A NaN ratio passes both bounds.
    const float ratio = F / load;
    // F and a belong to the last trial. The band catches loads too heavy for the reachable
    // deflection, which stays below 2h.
    if (!(ratio > G(kRatioHigh)) && !(ratio < G(kRatioLow))) return G(kTireLengthScale) * a;
    return G(kTireMinusOne);
}

uint32_t calc_tire_coeffs(PPCContext* ctx, uint32_t t, uint32_t e) {
    ctx->r[3] = t;
    const float L = float_routine(ctx, kFnFindPatchLength, 0x40340u, {rd_f32(ctx, e + coeffs::kLoad)});
    // A negative length means the search failed; the set then keeps the stiffness, damping and
    // friction it came with.
    if (L < G(kTireZero)) return 0;
    // Stiffness falls with the square of the length: before scaling, a parameter of 50 gives 5000
    // at length 0.1 and 1250 at 0.2.
    const float k = (G(kTireLengthScale) * rd_f32(ctx, e + coeffs::kStiffnessParam)) / (L * L);
    fill_f32(ctx, e + coeffs::kK, 3, k);
    const float c = -guest_sqrt(ctx, (rd_f32(ctx, t + tire::kWheelMass) * k) * G(kDampingScale), 0x403a0u);
    fill_f32(ctx, e + coeffs::kC, 3, c);
    // A friction force of 3000 at a load of 2500 gives 1.2. The loop in setup_tire has already
    // ruled out a load of zero.
    const float mu = rd_f32(ctx, e + coeffs::kFrictionForce) / rd_f32(ctx, e + coeffs::kLoad);
    wr_f32(ctx, e + coeffs::kMuSlide, mu);
    wr_f32(ctx, e + coeffs::kMuStatic, mu);
    return 1;
}

void setup_brake(PPCContext* ctx, uint32_t wheel, uint32_t i, uint32_t car, uint32_t t) {
    const uint32_t node = connection(ctx, wheel, brake::kSize, 0x3fdb0u);
    if (node == 0) return;
    const uint32_t b = rd32(ctx, node + fcon::kData);
    const uint32_t s = rd32(ctx, car + kSetup);
    copy_guest_words(ctx, b, rd32(ctx, s + setup::kBrakeBlock + 4 * i), brake::kSize);
    // The force function comes from the copied block, so the data chooses the kind of brake,
    // unlike the fixed functions of tire and mount.
    wr32(ctx, node + fcon::kForceFn, rd32(ctx, b + brake::kForceFn));
    wr32(ctx, car + kBrake + 4 * i, b);

    const float i00 = rd_f32(ctx, wheel + obj::kInertia);
    // A lock frequency of 0.2 at a step of 0.01 gives 20; squared and times an inertia of 1.5 that
    // is 600 before the scale.
    const float w = (G(kTireOne) / rd_f32(ctx, wheel + obj::kDt)) * rd_f32(ctx, b + brake::kLockFreq);
    const float stiffness = G(kStiffnessScale) * ((w * w) * i00);
    wr_f32(ctx, b + brake::kStiffness, stiffness);
    // Requires a non-zero lock frequency and inertia, as the stiffness is their product.
    wr_f32(ctx, b + brake::kCompliance, G(kTireOne) / stiffness);
    const float root = guest_sqrt(ctx, G(kDampingScale) * (i00 * stiffness), 0x3fe9cu);
    wr_f32(ctx, b + brake::kDamping, rd_f32(ctx, b + brake::kLockDampingRatio) * -root);
    wr32(ctx, b + brake::kBias, rd32(ctx, s + setup::kBrakeBias + 4 * i));
    wr_f32(ctx, b + brake::kDemandScale, G(kTireOne));
    wr32(ctx, b + brake::kTire, t);
    wr32(ctx, b + brake::kCar, car);
    wr_f32(ctx, b + brake::kDemand, G(kTireZero));
    wr_f32(ctx, b + brake::kWindup, G(kTireZero));
    wr_f32(ctx, b + brake::kTorque, G(kTireZero));
    wr32(ctx, b + brake::kTemperature, rd32(ctx, car + kAmbientTemp));
}

// t·N + u·E for one field, fused with t·N rounded first.
float blend(PPCContext* ctx, uint32_t e, uint32_t n, uint32_t field, float u, float t) {
    return ppc_fma_single(u, rd_f32(ctx, e + field), t * rd_f32(ctx, n + field));
}

// The current coefficient set at load between the cursor's set and the
// next, scaled by the surface, the car's grip and the derating factors.
void calc_interpolate(PPCContext* ctx, uint32_t t, float load) {
    const uint32_t e = rd32(ctx, t + tire::kCoeffCursor);
    const uint32_t n = e + coeffs::kSize;
    const float el = rd_f32(ctx, e + coeffs::kLoad);
    // Loads of 2000 and 4000 with a load of 2500 give a weight of 0.25 for the next set and 0.75
    // for the cursor's. The weight is not clamped, and the two loads must differ.
    const float tt = (load - el) / (rd_f32(ctx, n + coeffs::kLoad) - el);
    const float u = G(kTireOne) - tt;
    // The surface record opens with three floats: the scales for static grip, sliding grip and
    // stiffness.
    const uint32_t surface = rd32(ctx, t + tire::kSurface);
    const float g = rd_f32(ctx, rd32(ctx, t + tire::kCar) + kGripScale);
    const uint32_t cur = t + tire::kCur;
    wr_f32(ctx, cur + coeffs::kMuStatic,
           ((rd_f32(ctx, surface) * g) * rd_f32(ctx, t + tire::kGripStaticScale)) *
               blend(ctx, e, n, coeffs::kMuStatic, u, tt));
    wr_f32(ctx, cur + coeffs::kMuSlide,
           ((rd_f32(ctx, surface + 4) * g) * rd_f32(ctx, t + tire::kGripSlideScale)) *
               blend(ctx, e, n, coeffs::kMuSlide, u, tt));
    const float K = (rd_f32(ctx, surface + 8) * g) * rd_f32(ctx, t + tire::kStiffnessScale);
    for (uint32_t j = 0; j < 3; ++j)
        wr_f32(ctx, cur + coeffs::kK + 4 * j, K * blend(ctx, e, n, coeffs::kK + 4 * j, u, tt));
    const float m = G(kDampingScale) * rd_f32(ctx, t + tire::kWheelMass);
    for (uint32_t j = 0; j < 3; ++j) {
        // Damping is recomputed from the stiffness just stored, not blended, so the stiffness loop
        // must come first.
        const float root = guest_sqrt(ctx, m * rd_f32(ctx, cur + coeffs::kK + 4 * j), 0x40930u + 0x10 * j);
        wr_f32(ctx, cur + coeffs::kC + 4 * j, -root);
    }
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_setup_wheels__40570(PPCContext* ctx) {
    const uint32_t chassis = ctx->r[3], c = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::setup_wheels(ctx, chassis, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_setup_tire__40414(PPCContext* ctx) {
    const uint32_t wheel = ctx->r[3], t = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::setup_tire(ctx, wheel, t);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_calc_tire_coeffs__40314(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], e = ctx->r[4];
    in_frame(ctx, car::kFrame, [&](uint32_t) { return car::calc_tire_coeffs(ctx, t, e); });
    return 0;
}

uint64_t FN_find_patch_length__40208(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const float load = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    const float length = car::find_patch_length(ctx, t, load);
    frame_leave(ctx, car::kFrame);
    // Stored after the frame is left, so the result is the last thing put in the register.
    ctx->f[1] = length;
    return 0;
}

uint64_t FN_setup_brake__3fd84(PPCContext* ctx) {
    const uint32_t wheel = ctx->r[3], i = ctx->r[4], c = ctx->r[5], t = ctx->r[6];
    frame_enter(ctx, car::kFrame);
    car::setup_brake(ctx, wheel, i, c, t);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_calc_interpolate_tire_coefficients__40820(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const float load = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    car::calc_interpolate(ctx, t, load);
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_setup_wheels__40570),     GAME_ROW(FN_setup_tire__40414),
    GAME_ROW(FN_calc_tire_coeffs__40314), GAME_ROW(FN_find_patch_length__40208),
    GAME_ROW(FN_setup_brake__3fd84),      GAME_ROW(FN_calc_interpolate_tire_coefficients__40820),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
