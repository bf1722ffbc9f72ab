// The drivetrain of a full-model car: one force function on the chassis
// takes the engine's torque, applies traction control and the starter,
// chooses the gear (manual, or automatic by shift points and an
// rpm-driven clutch), passes torque through a stick-slip clutch spring,
// the gearbox and up to two axle differentials to the driven wheels, and
// integrates the crankshaft speed.
#include <cstdio>

#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::car {
namespace {

// The transmission record (256 bytes at car +808) and its differentials.
namespace tx {
constexpr uint32_t kLowestGear = 0, kRatios = 8, kDiffA = 68, kDiffB = 100, kDiffC = 132;
constexpr uint32_t kClutchMax = 164, kStiffnessFactor = 168, kDampingRatio = 172, kUpshift = 176,
                   kDownshift = 184, kEngageRpm = 192, kEngageSpan = 196, kHeavyThrottle = 200,
                   kTractionLimit = 204, kClutchStiffness = 212, kClutchCompliance = 216, kClutchDamping = 220,
                   kEngageSlope = 224, kCurrentRatio = 228, kPlateSpeed = 232, kOutputTorque = 236,
                   kClutchWindup = 240, kEngagement = 244, kGear = 248, kGroundSpeed = 252;
// Fifteen floats from kRatios fill bytes 8 to 67, right up to kDiffA, so an index of 15 would read
// a differential as a ratio.
constexpr uint32_t kRatioCount = 15;
}  // namespace tx
namespace diff {
// kWheelA and kWheelB hold slot numbers, not addresses; diff_wheel looks them up in the car's
// wheel table or its tire table.
constexpr uint32_t kPresent = 0, kWheelA = 4, kWheelB = 8, kRatio = 12, kInputSpeed = 24, kGroundSpeed = 28;
}  // namespace diff

constexpr uint32_t kClutchStiffnessScale = 0x148fe4u, kClutchDampingScale = 0x148fe8u;
constexpr uint32_t kDiffFactor = 0x148fecu, kDiffBSlip = 0x148ff0u;
constexpr uint32_t kSpeedThreshold = 0x148ff4u, kSpeedFactor = 0x148ff8u;
constexpr uint32_t kNoPowertrainMessage = 0x14902du;

constexpr uint32_t kFrame = 48;

bool present(PPCContext* ctx, uint32_t d) { return rd32(ctx, d + diff::kPresent) != 0; }
uint32_t diff_wheel(PPCContext* ctx, uint32_t c, uint32_t d, uint32_t which, uint32_t slots) {
    return rd32(ctx, c + slots + 4 * rd32(ctx, d + which));
}
int32_t gear_of(PPCContext* ctx, uint32_t t) { return engaged_gear(ctx, t); }

bool g_bad_gear_reported = false;

// The ratio of gear g; a gear outside the ratio table drives nothing, like
// neutral.
float ratio_of(PPCContext* ctx, uint32_t t, int32_t gear) {
    // A negative index becomes a zero ratio, which makes transmission return before it computes a
    // clutch torque.
    const int32_t index = gear_table_index(ctx, t, gear);
    if (index < 0) return G(kEngineZero);
    return rd_f32(ctx, t + tx::kRatios + 4 * static_cast<uint32_t>(index));
}
float gear_ratio(PPCContext* ctx, uint32_t t) { return ratio_of(ctx, t, gear_of(ctx, t)); }

// Hooks powertrain into the chassis's force list, then derives the clutch constants from the step
// length and the inertias on both sides of the clutch. It gives false when it gets no list node;
// dt must not be zero.
bool init_transmission(PPCContext* ctx, uint32_t c, float dt) {
    const uint32_t t = c + kTransmission, e = c + kEngine;
    const uint32_t node = routine(ctx, game::physics::kAddFconlist, 0x48784u, {rd32(ctx, c + kChassis), 4});
    if (node == 0) {
        punt(ctx, kNoPowertrainMessage, 0x48798u);
        return false;
    }
    wr32(ctx, node + fcon::kForceFn, kFnPowertrain);
    wr32(ctx, rd32(ctx, node + fcon::kData), c);

    const float z = G(kEngineZero), one = G(kEngineOne);
    const float rho = one / dt;
    const int32_t lowest = static_cast<int32_t>(rd32(ctx, t + tx::kLowestGear));
    // The larger of first gear and, with reverse gears, first reverse.
    const float r1 = ratio_of(ctx, t, 1);
    // Reflected inertia falls with the square of the ratio, so the largest square gives the
    // smallest inertia and the softest spring. Ratios of 3 and -3.5 give 9 and 12.25, and 12.25 is
    // kept.
    float s = r1 * r1;
    if (lowest < 0) {
        const float rr = ratio_of(ctx, t, -1);
        if (rr * rr > s) s = rr * rr;
    }
    // J could not be divided by a zero s, so the clutch fields stay as they were and the call
    // still counts as a success.
    if (s == z) return true;

    // The driven wheels' inertia reflected through the final drives.
    float J = z;
    auto axle = [&](uint32_t d) {
        const float ia = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelA, kWheel) + obj::kInertia);
        const float ib = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelB, kWheel) + obj::kInertia);
        const float r = rd_f32(ctx, d + diff::kRatio);
        // Two wheels of inertia 1 behind a ratio of 4 count as 2 / 16 = 0.125.
        return (ib + ia) / (r * r);
    };
    if (present(ctx, t + tx::kDiffA)) J = axle(t + tx::kDiffA);
    if (present(ctx, t + tx::kDiffB)) J = J + axle(t + tx::kDiffB);
    if (present(ctx, t + tx::kDiffC)) {
        const float r = rd_f32(ctx, t + tx::kDiffC + diff::kRatio);
        J = J / (r * r);
    }
    J = J / s;
    const float ie = rd_f32(ctx, e + eng::kInertia);
    // The two inertias joined by the spring act as one reduced inertia, smaller than either: 0.1
    // and 0.3 give 0.03 / 0.4 = 0.075.
    const float KI = (J * ie) / (J + ie);

    const float sf = rd_f32(ctx, t + tx::kStiffnessFactor);
    // Apart from the scale, this spring on inertia KI has the angular frequency sf / dt, so a
    // shorter step gives a stiffer clutch: sf 0.5 and dt 0.01 give 50 squared, or 2500 times KI.
    const float stiffness = G(kClutchStiffnessScale) * ((sf * ((rho * rho) * sf)) * KI);
    wr_f32(ctx, t + tx::kClutchStiffness, stiffness);
    wr_f32(ctx, t + tx::kClutchCompliance, one / stiffness);
    wr_f32(ctx, t + tx::kEngageSlope, one / rd_f32(ctx, t + tx::kEngageSpan));
    const float root = guest_sqrt(ctx, G(kClutchDampingScale) * (stiffness * KI), 0x48928u);
    // Negative for a positive damping ratio: transmission adds the clutch torque to the engine,
    // and an engine that runs ahead of the plate has to be slowed.
    wr_f32(ctx, t + tx::kClutchDamping, rd_f32(ctx, t + tx::kDampingRatio) * -root);
    return true;
}

// Sets the gear and the clutch engagement before transmission reads either. In manual mode both
// are copied from the car's controls with no range check.
void shift_gears(PPCContext* ctx, uint32_t c, uint32_t t, uint32_t e) {
    if (rd8(ctx, c + kAutoShift) == 0) {
        wr8(ctx, t + tx::kGear, rd8(ctx, c + kGearSelect));
        wr32(ctx, t + tx::kEngagement, rd32(ctx, c + kClutch));
        return;
    }
    const float z = G(kEngineZero), one = G(kEngineOne);
    const float n = rd_f32(ctx, e + eng::kEngineSpeed) * G(kEngineRpm);
    const float engage = rd_f32(ctx, t + tx::kEngageRpm);
    float engagement = z;
    if (!(engage > n)) {
        // Engagement rises in a straight line over the span: with kEngageRpm 1000 and a span of
        // 500, 1250 rpm gives 0.5, and 1500 or more gives 1.
        engagement = (n - engage) * rd_f32(ctx, t + tx::kEngageSlope);
        if (engagement > one) engagement = one;
    }
    wr_f32(ctx, t + tx::kEngagement, engagement);

    // The byte is signed: 0xff means -1, and without the cast it would count as forward gear 255.
    // Neutral and reverse take effect at once, while a positive selector caps the upshifts.
    const int32_t selector = static_cast<int8_t>(rd8(ctx, c + kGearSelect));
    if (!(selector > 0)) {
        wr8(ctx, t + tx::kGear, static_cast<uint8_t>(selector));
        return;
    }
    int32_t gear = gear_of(ctx, t);
    if (!(gear > 0)) gear = 1;
    const uint32_t map = rd_f32(ctx, c + kThrottle) < rd_f32(ctx, t + tx::kHeavyThrottle) ? 0 : 1;
    const float up = rd_f32(ctx, t + tx::kUpshift + 4 * map), down = rd_f32(ctx, t + tx::kDownshift + 4 * map);
    // The gear moves by at most one here, and a selector lowered below the current gear does not
    // itself cause a downshift. With an upshift point of 6000, 6200 rpm and selector 4, third
    // becomes fourth and then stays.
    if (up > n) {
        if (down > n && gear > 1) gear -= 1;
    } else if (selector > gear) {
        gear += 1;
    }
    wr8(ctx, t + tx::kGear, static_cast<uint8_t>(gear));
}

// Turns wheel speeds into a plate speed, gets the clutch torque from its difference to the engine
// speed, and applies that torque to the engine and, through the ratios, to the wheels. It adds to
// kNetTorque, which must be set beforehand.
void transmission(PPCContext* ctx, uint32_t c) {
    const uint32_t t = c + kTransmission, e = c + kEngine;
    routine(ctx, kFnShiftGears, 0x48ad0u, {c, t, e});
    const float z = G(kEngineZero);
    const float ratio = gear_ratio(ctx, t);
    wr_f32(ctx, t + tx::kCurrentRatio, ratio);
    // Without a ratio neither side gets clutch torque, and the stored wind-up and output torque
    // stay as they are.
    if (ratio == z) return;

    float shaft = z;
    for (uint32_t d : {t + tx::kDiffA, t + tx::kDiffB}) {
        if (!present(ctx, d)) continue;
        const float wa = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelA, kWheel) + obj::kAngVel);
        const float wb = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelB, kWheel) + obj::kAngVel);
        const float ra = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelA, kTire) + tire::kRadius);
        const float rb = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelB, kTire) + tire::kRadius);
        // Each differential keeps its own speeds, but shaft and the record's ground speed are
        // overwritten, so with both present B decides them.
        shaft = ((wb + wa) * rd_f32(ctx, d + diff::kRatio)) * G(kDiffFactor);
        wr_f32(ctx, d + diff::kInputSpeed, shaft);
        const float ground = ppc_fma_single(wa, ra, rb * wb) * G(kDiffFactor);
        wr_f32(ctx, d + diff::kGroundSpeed, ground);
        wr_f32(ctx, t + tx::kGroundSpeed, ground);
    }
    const float plate = ratio * shaft;
    wr_f32(ctx, t + tx::kPlateSpeed, plate);

    // The clutch spring sticks within the capacity and slips beyond it.
    const float speed = rd_f32(ctx, e + eng::kEngineSpeed);
    const float dt = rd_f32(ctx, rd32(ctx, c + kChassis) + obj::kDt);
    float windup = ppc_fma_single(speed - plate, dt, rd_f32(ctx, t + tx::kClutchWindup));
    // Zero engagement gives zero capacity; any spring torque then lands in a slip branch, which
    // takes the wind-up back to zero.
    const float cap = rd_f32(ctx, t + tx::kEngagement) * rd_f32(ctx, t + tx::kClutchMax);
    const float q = rd_f32(ctx, t + tx::kClutchStiffness) * windup;
    float torque;
    if (q > cap) {
        torque = cap;
        // While slipping, the wind-up is held at what just gives cap, so the torque drops as soon
        // as the slip reverses: stiffness 1000, wind-up 0.5 and cap 300 give torque 300 and
        // wind-up 0.3.
        windup = rd_f32(ctx, t + tx::kClutchCompliance) * cap;
    } else if (-cap > q) {
        torque = -cap;
        windup = rd_f32(ctx, t + tx::kClutchCompliance) * -cap;
    } else {
        // Damping can push the sum past the capacity, hence the second clamp, which leaves the
        // wind-up alone.
        torque = ppc_fma_single(rd_f32(ctx, t + tx::kClutchDamping), speed - plate, q);
        if (torque > cap) torque = cap;
        if (torque < -cap) torque = -cap;
    }
    wr_f32(ctx, t + tx::kClutchWindup, windup);
    wr_f32(ctx, e + eng::kNetTorque, rd_f32(ctx, e + eng::kNetTorque) + torque);
    const float output = ratio * torque;
    wr_f32(ctx, t + tx::kOutputTorque, output);

    // Each differential takes the whole gearbox output.
    for (uint32_t d : {t + tx::kDiffA, t + tx::kDiffB}) {
        if (!present(ctx, d)) continue;
        const float u = G(kDiffFactor) * (rd_f32(ctx, d + diff::kRatio) * output);
        for (uint32_t which : {diff::kWheelA, diff::kWheelB}) {
            const uint32_t wheel = diff_wheel(ctx, c, d, which, kWheel);
            // The clutch torque was reckoned as acting on the engine, so the wheels take it with
            // the opposite sign, both wheels of a differential equally.
            wr_f32(ctx, wheel + obj::kTorque, rd_f32(ctx, wheel + obj::kTorque) - u);
        }
    }
}

// One drivetrain step, run as a force function of the chassis. Engine, traction control, starter
// and clutch change kNetTorque in that order, and the sum then moves the crankshaft speed.
void powertrain(PPCContext* ctx, uint32_t chassis, uint32_t node) {
    const uint32_t c = rd32(ctx, rd32(ctx, node + fcon::kData));
    const uint32_t e = c + kEngine, t = c + kTransmission;
    const float z = G(kEngineZero);
    ctx->r[3] = e;
    const float tau = float_routine(ctx, kFnEngineTorque, 0x48dbcu, {rd_f32(ctx, c + kThrottle)});
    const float drive = rd_f32(ctx, c + kTorqueScale) * tau;
    wr_f32(ctx, e + eng::kDriveTorque, drive);
    wr_f32(ctx, e + eng::kNetTorque, drive);

    // Traction control cuts the engine's torque for the step when the
    // driven wheels slip past the limit.
    if (rd8(ctx, c + kTractionControl) != 0 && drive > z && rd_f32(ctx, e + eng::kEngineSpeed) > z &&
        rd8(ctx, c + kGearSelect) != 0) {
        float slip = z;
        auto patch_sum = [&](uint32_t d) {
            const float pa = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelA, kTire) + tire::kPatchVel + 8);
            const float pb = rd_f32(ctx, diff_wheel(ctx, c, d, diff::kWheelB, kTire) + tire::kPatchVel + 8);
            return pb + pa;
        };
        if (present(ctx, t + tx::kDiffA)) slip = G(kDiffFactor) * patch_sum(t + tx::kDiffA);
        if (present(ctx, t + tx::kDiffB)) slip = G(kDiffBSlip) * patch_sum(t + tx::kDiffB);
        // The limit test below is one-sided, so reverse gears need the sign turned.
        if (gear_of(ctx, t) < 0) slip = -slip;
        float v = rd_f32(ctx, chassis + obj::kVel + 8);
        if (v < z) v = -v;
        const float f = v > G(kSpeedThreshold) ? G(kSpeedFactor) * v : G(kEngineOne);
        const uint32_t which = rd8(ctx, c + kAutoThrottle) != 0 ? 1 : 0;
        const float limit = rd_f32(ctx, t + tx::kTractionLimit + 4 * which) * f;
        if (slip > limit) {
            wr8(ctx, c + kTractionActive, 1);
            wr_f32(ctx, e + eng::kNetTorque, z);
        }
    }
    if (rd8(ctx, c + kStarter) != 0) {
        ctx->r[3] = e;
        const float starter = float_routine(ctx, kFnStarterMotor, 0x48ec0u, {});
        wr_f32(ctx, e + eng::kNetTorque, rd_f32(ctx, e + eng::kNetTorque) + starter);
    }
    // Has to run before the integration, because it adds the clutch torque to kNetTorque.
    routine(ctx, kFnTransmission, 0x48ed0u, {c});
    const float accel = rd_f32(ctx, e + eng::kInverseInertia) * rd_f32(ctx, e + eng::kNetTorque);
    wr_f32(ctx, e + eng::kAngularAccel, accel);
    wr_f32(ctx, e + eng::kEngineSpeed,
           ppc_fma_single(accel, rd_f32(ctx, chassis + obj::kDt), rd_f32(ctx, e + eng::kEngineSpeed)));
}

}  // namespace

int32_t gear_table_index(PPCContext* ctx, uint32_t transmission, int32_t gear) {
    // With a lowest gear of -1, reverse is entry 0, neutral 1 and first 2, up to gear 13 at entry
    // 14. Working in 64 bits keeps the subtraction from overflowing.
    const int64_t index = int64_t{gear} - static_cast<int32_t>(rd32(ctx, transmission + tx::kLowestGear));
    if (index >= 0 && index < tx::kRatioCount) return static_cast<int32_t>(index);
    if (!g_bad_gear_reported) {
        g_bad_gear_reported = true;
        std::fprintf(stderr, "[physics] gear %d lies outside the gear tables (index %lld): taken as neutral\n", gear,
                     static_cast<long long>(index));
    }
    return -1;
}

}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_init_transmission__48760(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    const float dt = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    car::init_transmission(ctx, c, dt);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_powertrain__48d84(PPCContext* ctx) {
    const uint32_t chassis = ctx->r[3], node = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::powertrain(ctx, chassis, node);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_transmission__48aa4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    car::transmission(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_shift_gears__48984(PPCContext* ctx) {
    car::shift_gears(ctx, ctx->r[3], ctx->r[4], ctx->r[5]);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_init_transmission__48760), GAME_ROW(FN_powertrain__48d84),
                                  GAME_ROW(FN_transmission__48aa4), GAME_ROW(FN_shift_gears__48984)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
