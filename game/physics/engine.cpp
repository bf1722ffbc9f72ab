// The engine as a throttled air pump. The manifold pressure balances the
// air the throttle lets in against the air the cylinders take; indicated
// torque is the full-throttle torque scaled by the charge that pressure
// gives, less pumping loss and friction. At set-up the full-throttle curve
// becomes a torque curve (converted from power when need be) and the
// throttle map is calibrated so that the car data's part-throttle points
// give their fractions of full-throttle torque; at run time the map is
// eleven resistances interpolated linearly and the pressure one closed
// form.
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kAtmosphere = 0x148fa8u;
// kFlowB scales pressure when the map is calibrated in calc_flow, kFlowC when it is solved at run
// time. The two must agree, or the pressure found from a resistance differs from the one it was
// computed for.
constexpr uint32_t kFlowA = 0x148fa4u, kFlowB = 0x148fb4u, kFlowC = 0x148facu;
constexpr uint32_t kPowerNum = 0x148fbcu, kPowerDen = 0x148fc0u;
constexpr uint32_t kPump1 = 0x148fc4u, kPump2 = 0x148fc8u, kPump3 = 0x148fccu;
constexpr uint32_t kThrottleSteps = 0x148fd4u, kThrottleStep = 0x148fd8u;
constexpr uint32_t kStallFloor = 0x148fdcu, kStallDrag = 0x148fe0u;
constexpr uint32_t kBadCurveMessage = 0x148ffcu;

constexpr uint32_t kFrame = 48;

// Air drawn at manifold pressure p and rpm n: the scaled pressure less the residual fraction,
// times charge, displacement and speed. It depends on kResidual and kCharge, which init_engtyp
// stores.
float calc_flow(PPCContext* ctx, uint32_t e, float p, float n) {
    return ppc_fma_single(p, G(kFlowB), -fld(ctx, e, eng::kResidual)) *
           ((fld(ctx, e, eng::kCharge) * fld(ctx, e, eng::kDisplacement)) * (G(kFlowA) * n));
}

// Solves kAtmosphere - p = R * flow(p, n) for p, the inverse of resistance(). The flow is linear
// in p, so one division is enough. With R or n at zero, A vanishes and only kAtmosphere over
// kEngineOne remains.
float solve_mp_resist_rpm(PPCContext* ctx, uint32_t e, float R, float n) {
    const float A = G(kFlowA) * (fld(ctx, e, eng::kCharge) * (fld(ctx, e, eng::kDisplacement) * (R * n)));
    return ppc_fma_single(A, fld(ctx, e, eng::kResidual), G(kAtmosphere)) / ppc_fma_single(A, G(kFlowC), G(kEngineOne));
}

// The torque curve at n, walking from the segment used last; two pairs of
// equal rpm never form a segment.
float full_throttle_torque(PPCContext* ctx, uint32_t e, float n) {
    const uint32_t first = e + eng::kTorqueCurve, last = rd32(ctx, e + eng::kCurveLast);
    auto rpm = [&](uint32_t pair) { return rd_f32(ctx, pair); };
    auto torque = [&](uint32_t pair) { return rd_f32(ctx, pair + 4); };
    // Outside the curve the end torque is held, not extrapolated. These two tests also bound the
    // walk below, since a smaller rpm lies before n and a larger one after it.
    if (!(n > rpm(first))) return torque(first);
    if (!(n < rpm(last))) return torque(last);
    uint32_t cur = rd32(ctx, e + eng::kCursor);
    // The walk ends with n between two different rpms, so the division for t has a non-zero
    // divisor. With points at 1000, 2000 and 3000, the cursor on the first and n = 2500, it
    // advances once and t is 0.5.
    if (rpm(cur) > n) {
        do cur -= 8;
        while (!(rpm(cur) < n));
    } else {
        while (!(rpm(cur + 8) > n)) cur += 8;
    }
    wr32(ctx, e + eng::kCursor, cur);
    const float t = (n - rpm(cur)) / (rpm(cur + 8) - rpm(cur));
    return ppc_fma_single(t, torque(cur + 8) - torque(cur), torque(cur));
}

// float_routine is given only the float arguments, so the engine pointer is put in r3 first.
// resistance() and solve_torque() do the same, which means r3 does not survive these calls.
float guest_full_throttle_torque(PPCContext* ctx, uint32_t e, float n, uint32_t site) {
    ctx->r[3] = e;
    return float_routine(ctx, kFnFullThrottleTorque, site, {n});
}

// The torque balance of engine_torque solved for pressure: which p gives net torque T at rpm n.
// Asking for the full-throttle torque itself gives back kAtmosphere, because charge and residual
// add up to one.
float solve_mp_torque_rpm(PPCContext* ctx, uint32_t e, float T, float n) {
    const float F = ppc_fma_single(n, fld(ctx, e, eng::kSpeedFrictionCoeff), fld(ctx, e, eng::kFriction));
    const float Q = F + guest_full_throttle_torque(ctx, e, n, 0x48284u);
    const float P = G(kAtmosphere);
    const float h = (fld(ctx, e, eng::kCharge) * P) / Q;
    const float k = fld(ctx, e, eng::kPumping) * h;
    const float inner = ppc_fma_single(P, k, fld(ctx, e, eng::kResidual) * P);
    const float num = ppc_fma_single(F + T, h, inner);
    return num / (G(kEngineOne) + k);
}

// The throttle-body resistance that gives manifold pressure p at rpm n.
float resistance(PPCContext* ctx, uint32_t e, float p, float n, uint32_t site) {
    ctx->r[3] = e;
    const float flow = float_routine(ctx, kFnCalcFlow, site, {p, n});
    return (G(kAtmosphere) - p) / flow;
}

float solve_torque(PPCContext* ctx, uint32_t e, float T, float n, uint32_t site) {
    ctx->r[3] = e;
    return float_routine(ctx, kFnSolveMpTorqueRpm, site, {T, n});
}

bool init_engtyp(PPCContext* ctx, uint32_t e) {
    const float z = G(kEngineZero), one = G(kEngineOne);
    const bool power = static_cast<int32_t>(rd32(ctx, e + eng::kCurveIsPower)) == 1;
    float max_torque = z;
    uint32_t i = 0;
    for (; i < eng::kPairs; ++i) {
        const uint32_t pair = e + eng::kCurve + 8 * i;
        const float x = rd_f32(ctx, pair);
        // A negative rpm ends the curve early; otherwise all kPairs are used.
        if (z > x) break;
        const float next = rd_f32(ctx, pair + 8);
        // Rpm may repeat but not fall, as the segment walk relies on rising order. The test on
        // next keeps the terminator from counting as a fall. A failure returns before kInitialised
        // is set.
        if (next > z && x > next) {
            punt(ctx, kBadCurveMessage, 0x48360u);
            return false;
        }
        float y = rd_f32(ctx, pair + 4);
        if (power) y = (y * G(kPowerNum)) / (G(kPowerDen) * x);
        wr_f32(ctx, e + eng::kTorqueCurve + 8 * i, x);
        wr_f32(ctx, e + eng::kTorqueCurve + 8 * i + 4, y);
        if (y > max_torque) max_torque = y;
    }
    // A curve without a single point would leave nothing to interpolate.
    if (i == 0) {
        punt(ctx, kBadCurveMessage, 0x48360u);
        return false;
    }
    wr32(ctx, e + eng::kCurveLast, e + eng::kTorqueCurve + 8 * (i - 1));
    wr_f32(ctx, e + eng::kMaxTorque, max_torque);
    wr32(ctx, e + eng::kCursor, e + eng::kTorqueCurve);
    // A compression of 10 gives a residual of 0.1 and a charge of 0.9.
    const float residual = one / fld(ctx, e, eng::kCompression);
    wr_f32(ctx, e + eng::kResidual, residual);
    wr_f32(ctx, e + eng::kCharge, one - residual);
    wr_f32(ctx, e + eng::kInverseInertia, one / fld(ctx, e, eng::kInertia));
    const float sft = fld(ctx, e, eng::kSpeedFrictionTorque), sfr = fld(ctx, e, eng::kSpeedFrictionRpm);
    // Friction per rpm: 20 at 5000 rpm gives 0.004. If either figure is zero, the term is switched
    // off and the division avoided.
    wr_f32(ctx, e + eng::kSpeedFrictionCoeff, sft != z && sfr != z ? sft / sfr : z);
    wr_f32(ctx, e + eng::kPumping, ((G(kPump1) * fld(ctx, e, eng::kDisplacement)) * G(kPump2)) * G(kPump3));

    const float idle = fld(ctx, e, eng::kIdleRpm);
    // The solvers read the curve, cursor, residual, charge, friction coefficient and pumping term,
    // so this must come after all of those are stored. Zero net torque at idle rpm makes slot 0
    // the closed-throttle resistance that holds idle.
    const float p0 = solve_torque(ctx, e, z, idle, 0x48420u);
    wr_f32(ctx, e + eng::kIdlePressure, p0);
    wr_f32(ctx, e + eng::kResistance, resistance(ctx, e, p0, idle, 0x48438u));
    for (uint32_t j = 0; j < eng::kPoints; ++j) {
        const uint32_t point = e + eng::kPartThrottle + 8 * j;
        const float n = rd_f32(ctx, point);
        const float T = rd_f32(ctx, point + 4) * guest_full_throttle_torque(ctx, e, n, 0x48470u);
        const float p = solve_torque(ctx, e, T, n, 0x48484u);
        // Slot 0 belongs to idle, so part-throttle point j goes into slot j + 1.
        wr_f32(ctx, e + eng::kResistance + 4 * (j + 1), resistance(ctx, e, p, n, 0x4849cu));
    }
    wr_f32(ctx, e + eng::kAngularAccel, z);
    wr_f32(ctx, e + eng::kEngineSpeed, z);
    wr_f32(ctx, e + eng::kUnused752, z);
    wr32(ctx, e + eng::kInitialised, 1);
    return true;
}

float engine_torque(PPCContext* ctx, uint32_t e, float theta) {
    if (rd32(ctx, e + eng::kInitialised) == 0) routine(ctx, kFnInitEngtyp, 0x4857cu, {e});
    const float z = G(kEngineZero), one = G(kEngineOne);
    const float n = fld(ctx, e, eng::kEngineSpeed) * G(kEngineRpm);
    const uint32_t res = e + eng::kResistance;
    float R;
    // Handling both ends here keeps the interpolation from reading past the last slot at offset
    // 40.
    if (!(theta > z)) {
        R = rd_f32(ctx, res);
    } else if (!(theta < one)) {
        R = rd_f32(ctx, res + 40);
    } else {
        const int32_t i = ppc_fctiwz(theta * G(kThrottleSteps));
        // f is the throttle left over above step i. With ten steps of 0.1, a throttle of 0.37
        // gives i = 3 and f = 0.07, so R lies 70% of the way from slot 3 to slot 4.
        const float f = ppc_fnms_single(guest_itof(ctx, i, 0x485e0u), G(kThrottleStep), theta);
        const uint32_t at = res + 4 * static_cast<uint32_t>(i);
        R = ppc_fma_single(G(kThrottleSteps), (rd_f32(ctx, at + 4) - rd_f32(ctx, at)) * f, rd_f32(ctx, at));
    }
    const float S = fld(ctx, e, eng::kSpeedFrictionCoeff) * n;
    // The curve holds net torque, so friction is added back to get the gross torque that the
    // charge scales.
    float Q = (fld(ctx, e, eng::kFriction) + guest_full_throttle_torque(ctx, e, n, 0x48630u)) + S;
    if (z > Q) Q = z;
    // Below stall rpm the result depends on friction and speed alone, whatever the throttle, and
    // the speed factor never drops under kStallFloor.
    if (fld(ctx, e, eng::kStallRpm) > n) {
        const float m = n < G(kStallFloor) ? G(kStallFloor) : n;
        return G(kStallDrag) * (-fld(ctx, e, eng::kFriction) * m);
    }
    ctx->r[3] = e;
    const float p = float_routine(ctx, kFnSolveMpResistRpm, 0x48678u, {R, n});
    const float I = (ppc_fma_single(p, G(kFlowC), -fld(ctx, e, eng::kResidual)) * Q) / fld(ctx, e, eng::kCharge);
    const float L = ppc_fma_single(G(kAtmosphere) - p, fld(ctx, e, eng::kPumping), fld(ctx, e, eng::kFriction)) + S;
    return I - L;
}

// Torque falls linearly from kStarterTorque at rest to zero at kStarterMaxRpm: with 100 and 400
// rpm, 75 is left at 100 rpm. Backward rotation counts as rest, and overspeed gives zero, not
// braking.
float starter_motor(PPCContext* ctx, uint32_t e) {
    const float z = G(kEngineZero);
    float m = G(kEngineRpm) * fld(ctx, e, eng::kEngineSpeed);
    if (m < z) m = z;
    const float top = fld(ctx, e, eng::kStarterMaxRpm);
    float torque = ((top - m) / top) * fld(ctx, e, eng::kStarterTorque);
    if (torque < z) torque = z;
    return torque;
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_init_engtyp__482e4(PPCContext* ctx) {
    const uint32_t e = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    // The success flag is dropped here; kInitialised in the engine record is what shows that
    // set-up finished.
    car::init_engtyp(ctx, e);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_engine_torque__48560(PPCContext* ctx) {
    const uint32_t e = ctx->r[3];
    // Read before the work starts, because the nested calls reuse the argument registers.
    const float theta = ctx->f[1];
    frame_enter(ctx, car::kFrame);
    const float torque = car::engine_torque(ctx, e, theta);
    frame_leave(ctx, car::kFrame);
    ctx->f[1] = torque;
    return 0;
}

uint64_t FN_starter_motor__48700(PPCContext* ctx) {
    // No frame is opened, as this routine calls no other; the same holds for the curve, flow and
    // resistance-to-pressure entries below.
    ctx->f[1] = car::starter_motor(ctx, ctx->r[3]);
    return 0;
}

uint64_t FN_full_throttle_torque__481bc(PPCContext* ctx) {
    ctx->f[1] = car::full_throttle_torque(ctx, ctx->r[3], ctx->f[1]);
    return 0;
}

uint64_t FN_calc_flow__48188(PPCContext* ctx) {
    ctx->f[1] = car::calc_flow(ctx, ctx->r[3], ctx->f[1], ctx->f[2]);
    return 0;
}

uint64_t FN_solve_mp_resist_rpm__4813c(PPCContext* ctx) {
    ctx->f[1] = car::solve_mp_resist_rpm(ctx, ctx->r[3], ctx->f[1], ctx->f[2]);
    return 0;
}

uint64_t FN_solve_mp_torque_rpm__48260(PPCContext* ctx) {
    const uint32_t e = ctx->r[3];
    const float T = ctx->f[1], n = ctx->f[2];
    frame_enter(ctx, car::kFrame);
    const float p = car::solve_mp_torque_rpm(ctx, e, T, n);
    frame_leave(ctx, car::kFrame);
    ctx->f[1] = p;
    // The pressure is left in f2 as well as f1, unlike the other entries here, which return in f1
    // alone.
    ctx->f[2] = p;
    return 0;
}

}  // extern "C"

namespace {
// Each entry point above has its row here; a new one must be added to be passed on to kUnit.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_init_engtyp__482e4),         GAME_ROW(FN_engine_torque__48560),
    GAME_ROW(FN_starter_motor__48700),       GAME_ROW(FN_full_throttle_torque__481bc),
    GAME_ROW(FN_calc_flow__48188),           GAME_ROW(FN_solve_mp_resist_rpm__4813c),
    GAME_ROW(FN_solve_mp_torque_rpm__48260),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
