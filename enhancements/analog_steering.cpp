/*
 * Computes a steering input from the stick and from tire data gathered out of guest memory and
 * registers, all kept in one shared state record. m2_analog_steering_select_car must first accept
 * a car; it also advances the step counter that dates the tire samples. m2_analog_steering_observe
 * then files one tire's sample per call, and m2_analog_steering_command combines samples from the
 * current or previous step with the smoothed stick. Apart from the enabled flag the state has no
 * locking, so these calls must not overlap.
 */
#include "enhancements/analog_steering.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "game/game_hooks.h"
#include "enhancements/hook_calls.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

// m2_analog_steering_get_snapshot copies this many bytes into a caller's buffer, so a change in
// size would break its callers.
static_assert(sizeof(SteeringSnapshot) == 48);

// SimCar fields.
constexpr uint32_t kCarSize = 4956;
// Byte offsets into guest objects. The wheels and tires are two runs of four 32-bit guest
// pointers, at 4 to 16 and 20 to 32, and the same index in both belongs to one corner of the car.
constexpr uint32_t kCarChassis = 0, kCarWheels = 4, kCarTires = 20, kCarSteering = 1064;
// Chassis fields.
constexpr uint32_t kChassisVx = 0, kChassisVz = 8, kChassisStepTime = 420, kChassisWorld = 508;
// SimWorld fields.
constexpr uint32_t kWorldSubStepTime = 16, kWorldSubSteps = 28;
// Steering object: the lock scale and five ratios at stick 0, 0.25 .. 1.
constexpr uint32_t kSteerLock = 152, kSteerRatios = 156;
// Wheel and tire objects.
constexpr uint32_t kWheelSteerAngle = 496;
constexpr uint32_t kTireCar = 480, kTireC2 = 564, kTireC3 = 568, kTireC4 = 572;

constexpr float kSearchLimit = 1.0471976f;  // 60 degrees
// One sixtieth of a second, used when the step time read from the guest is not believable.
constexpr float kDefaultStep = 0.016666668f;

// One wheel's latest observation and the results worked out from it. curve and optimum belong to
// cached, not to coefficients, until refresh_optimum has run. A stamp of 0 means not observed
// since the last clear.
struct TireSample {
    TireCoefficients coefficients;
    TireCoefficients cached;
    TireCurve curve;
    CorneringOptimum optimum;
    uint32_t cache_valid;
    uint32_t optimum_ok;
    uint64_t stamp;
    float slip;
    float direction;
    float speed;
};

// All zeros is the valid starting state: no car, no samples, no tables. Clearing the whole record
// therefore also makes the tables be built again at next use.
struct AnalogSteeringState {
    uint32_t car;
    uint64_t step;
    float command;
    float smoothed;
    float filter[2];
    uint32_t filters_ready;
    ScanTables tables;
    uint32_t tables_ready;
    SteeringSnapshot snapshot;
    TireSample wheel[4];
};

// The command and the smoothed stick: the 8 bytes the release clears.
static_assert(offsetof(AnalogSteeringState, command) == 16);
static_assert(offsetof(AnalogSteeringState, smoothed) == 20);

AnalogSteeringState s;
std::atomic<uint32_t> s_enabled{0};

bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }
float clamp1(float v) { return std::clamp(v, -1.0f, 1.0f); }
// Runs from 0 to 1 for t in that range, flat at both ends so that blends start and stop without a
// kink: 0.25 gives 0.156 and 0.5 gives 0.5.
float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

void build_tables() {
    // 128 evenly spaced angles up to the search limit: entry 0 is 60/128, about 0.47 degrees, and
    // entry 127 is 60 degrees. Angle 0 is left out.
    for (uint32_t k = 1; k <= 128; ++k) {
        const float a = static_cast<float>(k) * kSearchLimit * 0.0078125f;
        s.tables.tan_a[k - 1] = std::tan(double(a));
        s.tables.cos_a[k - 1] = std::cos(double(a));
    }
    s.tables_ready = 1;
}

// Observed in this step or the one before, and rolling forwards.
bool wheel_current(const TireSample& w) { return w.stamp != 0 && w.stamp + 1 >= s.step && w.speed > 0.1f; }

// The wheel's optimum, searched again only when its coefficients changed.
void refresh_optimum(TireSample& w) {
    // A failed result is cached as well, so a rejected set of coefficients is not tried again
    // until one of its bytes changes.
    if (w.cache_valid && std::memcmp(&w.cached, &w.coefficients, sizeof w.coefficients) == 0) return;
    if (!s.tables_ready) build_tables();
    const TireCoefficients& c = w.coefficients;
    if (valid_tire(&c) && c.c6 < 1.0f) {
        w.curve = tire_curve(c);
        w.optimum_ok = static_cast<uint32_t>(cornering_optimum(w.curve, kSearchLimit, &s.tables, &w.optimum));
    } else {
        w.optimum_ok = 0;
    }
    w.cache_valid = 1;
    w.cached = c;
}

// The game's mapping of a stick position u in [0, 1] to a wheel angle.
float mapped_angle(float lock, const float ratio[5], float u) {
    // Capping j at 3 makes u = 1 use the last pair with fraction 1 rather than read past ratio[4].
    // For u = 0.6, 4u is 2.4, so the ratio lies 0.4 of the way from ratio[2] to ratio[3].
    const int j = std::min(static_cast<int>(4.0f * u), 3);
    const float r = ratio[j] + (ratio[j + 1] - ratio[j]) * (4.0f * u - static_cast<float>(j));
    return lock * u / r;
}

}  // namespace
}  // namespace tessel::enhancements

using namespace tessel;
using namespace tessel::enhancements;

extern "C" {

void m2_analog_steering_set_enabled(int32_t flag) {
    s_enabled.exchange(flag ? 1u : 0u);
    // Cleared on every call, even when the flag does not change, so nothing from an earlier
    // session carries over.
    s = AnalogSteeringState{};
}

uint32_t m2_analog_steering_enabled(void) { return s_enabled.load(); }

void m2_analog_steering_reset(void) { s = AnalogSteeringState{}; }

// Keeps the car, the tire samples and the slip filters, so analog steering can resume from the
// centre without gathering them again.
void m2_analog_steering_release(void) {
    s.command = 0.0f;
    s.smoothed = 0.0f;
}

// Meant to run once per simulation step, as each call with the same car advances the step. An
// unusable address counts as car 0, which makes the other calls do nothing or fall back to the
// plain stick.
void m2_analog_steering_select_car(PPCContext* ctx, uint32_t car) {
    if (!s_enabled.load()) return;
    uint32_t candidate = 0;
    if (hook_ready(ctx) && car >= 4096 && car < RECOMP_GUEST_MEM - (kCarSize - 1) &&
        in_range(rd32(ctx, car + kCarChassis), 4096, 0xffffdf0))
        candidate = car;
    if (candidate != s.car) {
        s = AnalogSteeringState{};
        s.car = candidate;
        // Starts at 1 because a stamp of 0 marks a wheel that was not observed.
        s.step = 1;
    } else {
        ++s.step;
    }
}

// Expects the guest registers as they stand at the hook: the tire in r31, two vectors in r28 and
// r27, and two coefficients in f27 and f28. Any failed test leaves the wheel's earlier sample in
// place, and wheel_current stops accepting that one after a further step.
void m2_analog_steering_observe(PPCContext* ctx) {
    if (!s_enabled.load() || s.car == 0 || !hook_ready(ctx)) return;
    const uint32_t tire = ctx->r[31], vel = ctx->r[28], rot = ctx->r[27];
    if (!in_range(tire, 4096, 0xffffa5c) || rd32(ctx, tire + kTireCar) != s.car) return;
    if (!in_range(vel, 4096, 0xffffff4) || !in_range(rot, 4096, 0xffffff4)) return;
    int i = 0;
    while (i < 4 && rd32(ctx, s.car + kCarTires + 4 * i) != tire) ++i;
    if (i == 4) return;
    const uint32_t wheel = rd32(ctx, s.car + kCarWheels + 4 * i);
    if (!in_range(wheel, 4096, 0xffffdf0)) return;

    const float vz = rd_f32(ctx, vel + 8), vx = rd_f32(ctx, vel + 0), rz = rd_f32(ctx, rot + 8);
    const float steer = rd_f32(ctx, wheel + kWheelSteerAngle);
    if (!std::isfinite(vz) || !std::isfinite(vx) || !std::isfinite(rz) || !std::isfinite(steer)) return;
    // vz is the divisor below, so values near 0 would blow up the coefficients and the direction.
    if (std::fabs(vz) < 0.1f) return;

    TireCoefficients c;
    c.c0 = ctx->f[27];
    c.c1 = ctx->f[28];
    c.c2 = rd_f32(ctx, tire + kTireC2);
    c.c3 = rd_f32(ctx, tire + kTireC3);
    c.c4 = -rd_f32(ctx, tire + kTireC4);
    // Both are relative to the size of vz: with vz 20 and rz -19, c5 is 0.95 and c6 is 0.05. The
    // floor of 0.001 keeps c5 above 0 when rz is 0.
    c.c5 = std::max(std::fabs(rz), 0.001f) / std::fabs(vz);
    c.c6 = (rz + vz) / std::fabs(vz);
    if (!valid_tire(&c)) return;

    TireSample& w = s.wheel[i];
    w.coefficients = c;
    w.direction = std::atan(vx / vz);
    // With vx 1 and vz 10 the direction is about 0.1 radians; a wheel steered to 0.15 then has a
    // slip of 0.05.
    w.slip = steer - w.direction;
    // Keeps its sign, so a wheel rolling backwards is stored here but turned down by
    // wheel_current.
    w.speed = vz;
    w.stamp = s.step;
}

float m2_analog_steering_command(PPCContext* ctx, float stick) {
    if (!s_enabled.load()) return stick;
    // From here on, each early return gives this cleaned stick, so unusable guest data leads to
    // plain steering and leaves the smoothed state and snapshot as they were.
    float in = std::isfinite(stick) ? clamp1(stick) : 0.0f;
    if (std::fabs(in) <= 0.001f) in = 0.0f;
    if (!hook_ready(ctx) || s.car == 0) return in;

    // The game's mapping: lock scale and ratios, whose lock angles rise.
    const uint32_t steering = rd32(ctx, s.car + kCarSteering);
    const uint32_t chassis = rd32(ctx, s.car + kCarChassis);
    if (!in_range(steering, 4096, 0xfffff50) || !in_range(chassis, 4096, 0xffffdf0)) return in;
    const float lock = rd_f32(ctx, steering + kSteerLock);
    if (!std::isfinite(lock) || !(lock > 0.0f)) return in;
    float ratio[5];
    float lock_angle[5];
    for (uint32_t j = 0; j < 5; ++j) {
        ratio[j] = rd_f32(ctx, steering + kSteerRatios + 4 * j);
        if (!std::isfinite(ratio[j]) || !(ratio[j] > 0.0f)) return in;
        lock_angle[j] = static_cast<float>(j) * 0.25f * lock / ratio[j];
        // The bisection at the end needs a mapping that rises throughout. Within a segment the
        // ratio is linear in u, so lock * u / ratio moves one way there, and rising angles at the
        // five points are enough.
        if (j >= 1 && !(lock_angle[j] > lock_angle[j - 1])) return in;
    }

    const float speed = std::hypot(rd_f32(ctx, chassis + kChassisVx), rd_f32(ctx, chassis + kChassisVz));
    if (!std::isfinite(speed)) return in;
    const float max_angle = std::min(lock_angle[4], kSearchLimit);

    float dt = rd_f32(ctx, chassis + kChassisStepTime);
    const uint32_t world = rd32(ctx, chassis + kChassisWorld);
    if (in_range(world, 4096, 0xfffffd0)) {
        const uint32_t n = rd32(ctx, world + kWorldSubSteps);
        // The time of the whole step: 4 sub-steps of 0.005 give 0.02. Without a plausible count,
        // the chassis's own step time stands.
        if (n >= 1 && n <= 60) dt = static_cast<float>(n) * rd_f32(ctx, world + kWorldSubStepTime);
    }
    if (!std::isfinite(dt) || dt < 0.001f || dt > 0.05f) dt = kDefaultStep;

    // Shape and smooth: faster towards the centre and across it.
    const float shaped = std::copysign(std::pow(std::fabs(in), 1.6f), in);
    float tau = 0.1f;
    if (in == 0.0f)
        tau = 0.014f;
    else if (shaped * s.smoothed < 0.0f || std::fabs(s.smoothed) > std::fabs(shaped))
        tau = 0.03f;
    // Exponential smoothing that does not depend on the step length. At dt 1/60, tau 0.1 closes
    // about 15% of the gap per step, 0.03 about 43% and 0.014 about 70%.
    s.smoothed += (shaped - s.smoothed) * (1.0f - std::exp(-dt / tau));
    // The approach alone would stop just short; this lets the magnitude reach exactly 1, which the
    // front-wheel code tests for, and exactly 0.
    if (std::fabs(s.smoothed - shaped) <= 1e-5f) s.smoothed = shaped;
    const float mag = std::fabs(s.smoothed);

    SteeringSnapshot& snap = s.snapshot;
    snap = SteeringSnapshot{};
    snap.car = s.car;
    snap.step = s.step;
    snap.smoothed = s.smoothed;

    // Front wheels: the angle giving the asked fraction of their best force.
    float sum_w = 0, sum_a = 0, sum_slip = 0, sum_opt = 0;
    for (int i = 0; i < 2; ++i) {
        TireSample& w = s.wheel[i];
        if (!wheel_current(w)) continue;
        refresh_optimum(w);
        if (!w.optimum_ok) continue;
        const float weight = w.coefficients.c0;
        snap.wheels_used |= 1u << i;
        float a = w.optimum.angle;
        // Below full stick, bisect between 0 and the optimum angle for the one giving that
        // fraction of the greatest force. A magnitude of 0.5 with a best force of 4000 looks for
        // 2000. A force that is not finite counts as too high, which moves the search to smaller
        // angles.
        if (mag < 1.0f) {
            const double goal = double(mag) * double(w.optimum.force);
            float lo = 0.0f, hi = w.optimum.angle;
            for (int round = 0; round < 24; ++round) {
                const float mid = (lo + hi) / 2.0f;
                const double f = curve_force(w.curve, mid);
                if (std::isfinite(f) && f < goal)
                    lo = mid;
                else
                    hi = mid;
            }
            a = (lo + hi) / 2.0f;
        }
        sum_w += weight;
        sum_a += a * weight;
        sum_slip += weight * w.slip;
        sum_opt += w.optimum.angle * weight;
        snap.front_force += w.optimum.force;
    }

    // Rear wheels: how far their slip direction is past their optimum.
    float sum_rw = 0, pos = 0, neg = 0;
    for (int i = 2; i < 4; ++i) {
        TireSample& w = s.wheel[i];
        if (!wheel_current(w)) continue;
        refresh_optimum(w);
        if (!w.optimum_ok) continue;
        snap.wheels_used |= 1u << i;
        // No effect until the direction passes the optimum angle, full effect at twice that angle.
        // With an optimum of 0.1 and a direction of 0.15, t is 0.5.
        const float t = std::clamp(std::fabs(w.direction) / w.optimum.angle - 1.0f, 0.0f, 1.0f);
        const float smooth = smoothstep(t);
        const float weight = w.coefficients.c0;
        sum_rw += weight;
        pos += weight * smooth * std::max(w.slip, 0.0f);
        neg += weight * smooth * std::max(-w.slip, 0.0f);
        snap.rear_force += w.optimum.force;
    }

    // The plain share of the largest angle, which stays the target when no front wheel has usable
    // data.
    float target = max_angle * mag;
    if (sum_w > 0.0f) {
        const float mean_a = sum_a / sum_w, mean_slip = sum_slip / sum_w;
        snap.front_optimum_angle = sum_opt / sum_w;
        if (sum_rw > 0.0f) {
            pos /= sum_rw;
            neg /= sum_rw;
        }
        // Index 0 serves positive steering and 1 negative. Each side takes the larger of the front
        // wheels' mean slip and the rear allowance.
        const float value[2] = {std::max(std::max(mean_slip, 0.0f), pos), std::max(std::max(-mean_slip, 0.0f), neg)};
        for (int k = 0; k < 2; ++k) {
            // The first value is taken as it is, so the filter does not have to climb from 0.
            if (!s.filters_ready)
                s.filter[k] = value[k];
            else
                s.filter[k] += (value[k] - s.filter[k]) * (1.0f - std::exp(-dt / 0.06f));
        }
        s.filters_ready = 1;
        // Up to a speed of 5 the plain target holds, from 25 the tire-based one replaces it, and
        // at 15 the two are mixed evenly.
        const float b = std::clamp((speed - 5.0f) / 20.0f, 0.0f, 1.0f);
        const float sb = smoothstep(b);
        const int side = s.smoothed < 0.0f ? 1 : 0;
        target += (mag * s.filter[side] + mean_a - target) * sb;
        snap.rear_allowance = side == 0 ? pos : neg;
    } else {
        snap.no_front = 1;
    }

    float signed_target = std::copysign(std::min(target, max_angle), s.smoothed);
    snap.target = signed_target;
    if (in == 0.0f) {
        // With the stick centred, the last command decays instead of following the target. At dt
        // 1/60 about 30% is left after each step, so 0.1 falls below the cutoff and becomes
        // exactly 0 in six steps.
        signed_target = s.command * std::exp(-dt / 0.014f);
        if (std::fabs(signed_target) < 0.0001f) signed_target = 0.0f;
    }
    s.command = std::clamp(signed_target, -max_angle, max_angle);
    snap.command = s.command;
    if (s.command == 0.0f) return 0.0f;

    // Invert the game's mapping: the stick position that gives the command.
    const float want = std::fabs(s.command);
    // want is at most the angle at full stick, so the answer lies in [0, 1]. 24 halvings narrow
    // that range to about 6e-8.
    float lo = 0.0f, hi = 1.0f;
    for (int round = 0; round < 24; ++round) {
        const float u = (lo + hi) / 2.0f;
        if (want > mapped_angle(lock, ratio, u))
            lo = u;
        else
            hi = u;
    }
    return std::copysign((lo + hi) / 2.0f, s.command);
}

void m2_analog_steering_get_snapshot(void* buffer48) {
    if (buffer48 != nullptr) std::memcpy(buffer48, &s.snapshot, sizeof s.snapshot);
}

}  // extern "C"
