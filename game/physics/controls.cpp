// The driver controls: a car's per-tick inputs become the bodies' damping
// and force limits, the front steer angle (through the steering-ratio
// table, then split left and right by Ackermann geometry, or handed to
// the simple model), and the per-wheel brake demands. The automatic aids
// steer by pure pursuit toward a target point and set throttle and brake
// from speed errors, writing into the car's copy of the inputs.
#include <cmath>

#include "game/libs/libs.h"
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kAckermanScale = 0x1471d4u;
constexpr uint32_t kSplitMax = 0x1471d8u, kSplitMin = 0x1471dcu;
constexpr uint32_t kZero = 0x1471e0u;
constexpr uint32_t kLimitPerMass = 0x1471e4u;
constexpr uint32_t kOne = 0x1471e8u;  // input range, ratio numerator and steer clamp
constexpr uint32_t kRatioSteps = 0x1471ecu, kRatioStep = 0x1471f0u;
constexpr uint32_t kDeadHigh = 0x1471f4u, kDeadLow = 0x1471f8u;
constexpr uint32_t kArcScale = 0x1471fcu;
constexpr uint32_t kPursuitMin = 0x147200u;
constexpr uint32_t kStarterRpm = 0x147204u;

// The car's engine speed, the transmission's gear and ground
// speed, and the simple model's front steer word.
constexpr uint32_t kEngineSpeed = 800, kGear = 1056, kGroundSpeed = 1060;
constexpr uint32_t kSimpleFrontSteer = 572;
// The brake record's bias, ambient and demand.
constexpr uint32_t kFrame = 48;
constexpr uint32_t kLocal = 16;

void limits(PPCContext* ctx, uint32_t o, uint32_t d_bits, float limit) {
    wr32(ctx, o + obj::kDampingTime, d_bits);
    wr_f32(ctx, o + obj::kMaxForce, limit);
    wr_f32(ctx, o + obj::kMaxTorque, limit);
}

void calc_brakes(PPCContext* ctx, uint32_t c) {
    if (rd32(ctx, c + kSimple) != 0) return;
    const float pedal = rd_f32(ctx, c + kBrakePedal);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = rd32(ctx, c + kBrake + 4 * i);
        wr_f32(ctx, b + brake::kDemand, pedal * rd_f32(ctx, b + brake::kBias));
        wr32(ctx, b + brake::kAmbient, rd32(ctx, c + kAmbientTemp));
    }
}

void calc_steering(PPCContext* ctx, uint32_t c) {
    const uint32_t simple = rd32(ctx, c + kSimple);
    if (simple == 0)
        routine(ctx, kFnAckerman, 0x46d50u, {c, rd32(ctx, c + kWheel), rd32(ctx, c + kWheel + 4)});
    else
        wr32(ctx, simple + kSimpleFrontSteer, rd32(ctx, c + kSteerAngle));
}

// The front steer angle split over the two front wheels: the inner wheel
// of the turn turns further.
void ackerman(PPCContext* ctx, uint32_t c, uint32_t a, uint32_t b) {
    const uint32_t s = rd32(ctx, c + kSetup);
    const uint32_t m = s + setup::kWheelMount;
    const float base = rd_f32(ctx, m + 8) - rd_f32(ctx, m + 36 + 8);
    const float h = G(kAckermanScale) * (rd_f32(ctx, m + 12) - rd_f32(ctx, m));
    float delta = rd_f32(ctx, c + kSteerAngle);
    if (delta > G(kSplitMax)) delta = G(kSplitMax);
    if (delta < G(kSplitMin)) delta = G(kSplitMin);
    const float T = float_routine(ctx, game::libs::kTanf, 0x46cb0u, {delta});
    const float off = T * h, n = T * base;
    wr_f32(ctx, b + obj::kSteer, float_routine(ctx, game::libs::kAtanf, 0x46cd0u, {n / (base + off)}));
    wr_f32(ctx, a + obj::kSteer, float_routine(ctx, game::libs::kAtanf, 0x46cf0u, {n / (base - off)}));
}

void do_controls(PPCContext* ctx, uint32_t c) {
    const uint32_t chassis = rd32(ctx, c + kChassis);
    const uint32_t d_bits = rd32(ctx, c + kDampingTime);
    const float limit =
        f32_from_bits(d_bits) == G(kZero) ? G(kZero) : rd_f32(ctx, chassis + obj::kMass) * G(kLimitPerMass);
    limits(ctx, chassis, d_bits, limit);
    if (rd32(ctx, c + kSimple) == 0)
        for (uint32_t i = 0; i < 4; ++i) limits(ctx, rd32(ctx, c + kWheel + 4 * i), d_bits, limit);

    if (rd8(ctx, c + kAutoSteer) == 0) {
        const uint32_t s = rd32(ctx, c + kSetup);
        const float input = rd_f32(ctx, c + kSteering);
        const float command = rd_f32(ctx, s + setup::kMaxSteer) * input;
        wr_f32(ctx, c + kSteerCommand, command);
        // Only the ratio lookup sees the input clamped to its range.
        float a = input < G(kZero) ? -input : input;
        if (a > G(kOne)) a = G(kOne);
        int32_t i = ppc_fctiwz(G(kRatioSteps) * a);
        if (i > 3) i = 3;
        const float u = G(kRatioSteps) * ppc_fnms_single(guest_itof(ctx, i, 0x46e6cu), G(kRatioStep), a);
        const uint32_t p = s + setup::kSteerRatio + 4 * static_cast<uint32_t>(i);
        const float r = ppc_fma_single(u, rd_f32(ctx, p + 4) - rd_f32(ctx, p), rd_f32(ctx, p));
        const float factor = G(kOne) / r;
        wr_f32(ctx, c + kSteerRatioFactor, factor);
        wr_f32(ctx, c + kSteerAngle, factor * command);
        routine(ctx, kFnCalcSteering, 0x46ed8u, {c});
    }
    if (rd8(ctx, c + kAutoBrake) == 0) routine(ctx, kFnCalcBrakes, 0x46ef4u, {c});
}

void auto_steer(PPCContext* ctx, uint32_t c, uint32_t fr) {
    const uint32_t chassis = rd32(ctx, c + kChassis);
    const Vec3 target = rd_vec(ctx, c + kTargetPoint), pos = rd_vec(ctx, chassis + obj::kUnivPos);
    wr_vec(ctx, fr + kLocal, {target.x - pos.x, target.y - pos.y, target.z - pos.z});
    mat_vec(ctx, fr + kLocal + 12, fr + kLocal, chassis + obj::kUnivOrient, 0x46fa0u);
    const Vec3 p = rd_vec(ctx, fr + kLocal + 12);
    float delta = G(kZero);
    if (!(G(kDeadLow) < p.x && p.x < G(kDeadHigh))) {
        // The arc through the target; a target within a wheelbase's radius
        // is steered straight rather than asin of more than one.
        const float R = ppc_fma_single(p.x, p.x, p.z * p.z) / (G(kArcScale) * p.x);
        const uint32_t m = rd32(ctx, c + kSetup) + setup::kWheelMount;
        const float w = rd_f32(ctx, m + 8) - rd_f32(ctx, m + 24 + 8);
        if (R > w || R < -w) delta = -float_routine(ctx, kFnAsinf, 0x47020u, {w / R});
        if (delta > G(kOne)) delta = G(kOne);
        if (delta < G(kPursuitMin)) delta = G(kPursuitMin);
    }
    wr_f32(ctx, c + kSteerAngle, delta);
    routine(ctx, kFnCalcSteering, 0x47060u, {c});
}

void auto_throttle(PPCContext* ctx, uint32_t c) {
    wr8(ctx, c + kTractionControl, 1);
    wr8(ctx, c + kStarter, rd_f32(ctx, c + kEngineSpeed) < G(kStarterRpm) ? 1 : 0);
    const int32_t gear = static_cast<int8_t>(rd8(ctx, c + kGear));
    float v = G(kZero);
    if (gear != 0) {
        float e = rd_f32(ctx, c + kTargetSpeed) - rd_f32(ctx, c + kGroundSpeed);
        if (static_cast<int8_t>(rd8(ctx, c + kGearSelect)) < 0) e = -e;
        const uint32_t s = rd32(ctx, c + kSetup);
        v = rd_f32(ctx, s + setup::kAutoThrottleGain) * e;
        if (v < G(kZero)) v = G(kZero);
        // A gear outside the throttle-limit table drives nothing: no throttle.
        const int32_t index = gear_table_index(ctx, c + kTransmission, gear);
        const float m = index < 0 ? G(kZero)
                                  : rd_f32(ctx, s + setup::kGearThrottleLimit + 4 * static_cast<uint32_t>(index));
        if (v > m) v = m;
    }
    wr_f32(ctx, c + kThrottle, v);
}

void auto_brake(PPCContext* ctx, uint32_t c) {
    wr8(ctx, c + kAntiLock, 1);
    const float f = rd_f32(ctx, rd32(ctx, c + kChassis) + obj::kVel + 8);
    float e = f - rd_f32(ctx, c + kBrakeTargetSpeed);
    if (f < G(kZero)) e = -e;
    const uint32_t s = rd32(ctx, c + kSetup);
    float v = rd_f32(ctx, s + setup::kAutoBrakeGain) * e;
    if (v < G(kZero)) v = G(kZero);
    if (v > rd_f32(ctx, s + setup::kAutoBrakeMax)) v = rd_f32(ctx, s + setup::kAutoBrakeMax);
    wr_f32(ctx, c + kBrakePedal, v);
    routine(ctx, kFnCalcBrakes, 0x47190u, {c});
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_do_controls__46dc0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    car::do_controls(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_do_auto_controls__46f5c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    if (rd8(ctx, c + car::kAutoSteer) != 0) car::auto_steer(ctx, c, ctx->r[1]);
    if (rd8(ctx, c + car::kAutoThrottle) != 0) car::auto_throttle(ctx, c);
    if (rd8(ctx, c + car::kAutoBrake) != 0) car::auto_brake(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_calc_steering__46d30(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    car::calc_steering(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_Ackerman__46c5c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], a = ctx->r[4], b = ctx->r[5];
    frame_enter(ctx, car::kFrame);
    car::ackerman(ctx, c, a, b);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_calc_brakes__46d80(PPCContext* ctx) {
    car::calc_brakes(ctx, ctx->r[3]);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_do_controls__46dc0), GAME_ROW(FN_do_auto_controls__46f5c),
                                  GAME_ROW(FN_calc_steering__46d30), GAME_ROW(FN_Ackerman__46c5c),
                                  GAME_ROW(FN_calc_brakes__46d80)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
