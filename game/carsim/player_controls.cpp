// ProcessInput: one driver's translated controls into the steering,
// throttle, brake and gear of its SimInput block, for a wheel (two analog
// axes), an analog pad (two 4-bit pedal values) and a digital pad (ramped
// steering and throttle). The enhancements' four hooks sit at their points;
// they find the controls record in r30, the input block in r31 and the
// Racer in r28, as the guest kept them. adjustSteering lowers the steering
// with speed in arcade mode; CtlSeekTo (uncalled) moves a value toward a
// target.
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/carsim/driver.h"
#include "game/shell/debug_vars.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

constexpr uint32_t kAdjustSteering = kTextBase + 0x9600u;

// This word is guest memory, not a host static. It reads 0 until the first ProcessInput call has
// registered the watch nodes.
constexpr uint32_t kOnce = 0x177870u;  // g_process_input_once
constexpr uint32_t kWatchNodes[4] = {0x177840u, 0x177858u, 0x1778acu, 0x1778c4u};

constexpr uint32_t kArcadeSpeed = 0x10c2b4u, kSteerPerSpeed = 0x10c2bcu, kAxisScale = 0x10c2c4u, kPedalDivisor = 0x10c2c8u,
                   kStepNear = 0x10c2d0u, kStepFar = 0x10c2d4u, kRamp = 0x10c2d8u;

// Controls fields and button values.
constexpr uint32_t kHeld = 20, kPressed = 24, kSteerAxis = 42, kPedalAxis = 43;
constexpr uint32_t kShiftUp = 0x1, kShiftDown = 0x2, kButton40 = 0x40, kAccelerate = 0x400, kBrake = 0x800,
                   kSteerPositive = 0x1000, kSteerNegative = 0x2000;
constexpr uint8_t kKindPad = 0, kKindWheel = 7;
constexpr uint32_t kDeviceId = 56;
constexpr uint32_t kAnalogPadA = 0x1000000u, kAnalogPadB = 0x2000000u;

// SimCar fields (the SimInput's are the world's).
constexpr uint32_t kTopGear = 812, kAutomatic = 4838;

// The four saved words take bytes 16 to 31 of the 48-byte frame.
constexpr uint32_t kFrame = 48, kSaved = 16;  // r28..r31

// Goes through the guest call, so the racer travels in r3 and the steering in f1, where the result
// also comes back.
float steer_after_speed(PPCContext* ctx, uint32_t racer, float steering) {
    ctx->f[1] = steering;
    ctx->r[3] = racer;
    call(ctx, kAdjustSteering, 0x9718u);
    return ctx->f[1];
}

// Steps 4 and 5: the gear shifts, up first.
void shift(PPCContext* ctx, uint32_t controls, uint32_t in, uint32_t car) {
    const uint32_t pressed = rd32(ctx, controls + kPressed);
    // The gear is a signed byte: -1 is stored as 0xff, and without the cast it would read as 255
    // and pass the g >= 0 tests.
    int32_t g = static_cast<int8_t>(rd8(ctx, in + input::kGearSelect));
    const bool automatic = rd8(ctx, car + kAutomatic) != 0;
    const int32_t top = static_cast<int32_t>(rd32(ctx, car + kTopGear));
    // An automatic jumps from 0 or above straight to the top gear, and from -1 only to 0. With a
    // top gear of 5, two presses go -1, 0, 5. A manual climbs one gear at a time and stops at the
    // top.
    if (pressed & kShiftUp) {
        if (automatic)
            g = g >= 0 ? top : g + 1;
        else if (top > g)
            g = g + 1;
    }
    // This tests the gear the up shift has just left, so both bits in one call act in turn: a
    // manual in 3 goes to 4 and back to 3.
    if (pressed & kShiftDown) {
        // An automatic drops from any forward gear to 0, then to -1, and stays there.
        if (automatic) {
            if (g > 0)
                g = 0;
            else if (g == 0)
                g = -1;
        } else if (g >= 0) {
            g = g - 1;
        }
    }
    wr8(ctx, in + input::kGearSelect, static_cast<uint8_t>(g));
}

void wheel(PPCContext* ctx, uint32_t controls, uint32_t in, uint32_t racer) {
    const float axis = guest_utof(ctx, rd8(ctx, controls + kSteerAxis), 0x9760u);
    // The negated fused form gives kFull - axis * kAxisScale with one rounding, so an axis byte of
    // 0 steers at kFull. analog_pad rounds the product first, so the two can differ in the last
    // bit.
    const float steering = ppc_fnms_single(axis, G(kAxisScale), G(kFull));
    wr_f32(ctx, in + input::kSteering, steer_after_speed(ctx, racer, steering));
    const float pedal = guest_utof(ctx, rd8(ctx, controls + kPedalAxis), 0x9790u);
    const float v = ppc_fms_single(pedal, G(kAxisScale), G(kFull));
    // One axis serves both pedals: above kOff it is brake, otherwise its negation is throttle. A
    // pedal byte of 0 gives v = -kFull, which is full throttle. Writing both fields clears the
    // pedal used last time.
    if (v > G(kOff)) {
        wr_f32(ctx, in + input::kBrake, v);
        wr_f32(ctx, in + input::kThrottle, G(kOff));
    } else {
        wr_f32(ctx, in + input::kThrottle, -v);
        wr_f32(ctx, in + input::kBrake, G(kOff));
    }
}

void analog_pad(PPCContext* ctx, uint32_t controls, uint32_t in, uint32_t racer) {
    const float axis = guest_utof(ctx, rd8(ctx, controls + kSteerAxis), 0x9840u);
    const float scaled = axis * G(kAxisScale);
    wr_f32(ctx, in + input::kSteering, steer_after_speed(ctx, racer, G(kFull) - scaled));
    // The high four bits are brake and the low four throttle. Brake wins: 0xA3 gives a brake of 10
    // / kPedalDivisor, and the 3 is ignored.
    const uint8_t pedals = rd8(ctx, controls + kPedalAxis);
    const float brake = guest_itof(ctx, pedals >> 4, 0x9870u) / G(kPedalDivisor);
    wr_f32(ctx, in + input::kBrake, brake);
    if (brake > G(kOff))
        wr_f32(ctx, in + input::kThrottle, G(kOff));
    else
        wr_f32(ctx, in + input::kThrottle, guest_itof(ctx, pedals & 15, 0x98a0u) / G(kPedalDivisor));
}

void digital_pad(PPCContext* ctx, uint32_t controls, uint32_t in, uint32_t racer) {
    float k = G(kFull);
    // The same speed factor as adjustSteering, worked out here because it caps the ramp instead of
    // scaling a finished steering value. The speed is read only in arcade mode.
    if (routine(ctx, game::settings::kUiIsArcadeMode, 0x98c8u, {}) != 0 && rd_f32(ctx, racer + racer::kSpeed) > G(kArcadeSpeed))
        k = ppc_fnms_single(rd_f32(ctx, racer + racer::kSpeed) - G(kArcadeSpeed), G(kSteerPerSpeed), G(kFull));
    // The cap is the factor squared: a k of 0.8 limits steering to 0.64. Below kHalf of that cap
    // the ramp moves by kStepNear, from there on by kStepFar.
    const float limit = k * k;
    const float near = G(kHalf) * limit;
    const uint32_t held = rd32(ctx, controls + kHeld);
    // The ramp continues from the steering left in the input block by the previous call, so the
    // block must persist between calls.
    const uint32_t steer = in + input::kSteering;
    // With both directions held, the positive one wins.
    if (held & kSteerPositive) {
        // Steering left on the other side snaps to centre before the step, so a reversal does not
        // have to unwind first.
        if (rd_f32(ctx, steer) < G(kOff)) wr_f32(ctx, steer, G(kOff));
        float s = rd_f32(ctx, steer);
        s = s < near ? s + G(kStepNear) : s + G(kStepFar);
        // The clamp also pulls in a value left above a cap that has shrunk with rising speed, for
        // example from 0.9 to 0.64 in one call.
        wr_f32(ctx, steer, s > limit ? limit : s);
    } else if (held & kSteerNegative) {
        if (rd_f32(ctx, steer) > G(kOff)) wr_f32(ctx, steer, G(kOff));
        float s = rd_f32(ctx, steer);
        s = s > -near ? s - G(kStepNear) : s - G(kStepFar);
        wr_f32(ctx, steer, s < -limit ? -limit : s);
    } else {
        // With neither direction held, steering returns by kRamp and stops at kOff, so it cannot
        // overshoot and swing about the centre. With a ramp of 0.05, 0.03 becomes 0.
        const float s = rd_f32(ctx, steer), off = G(kOff);
        if (s > off) {
            const float t = s - G(kRamp);
            wr_f32(ctx, steer, t < off ? off : t);
        } else if (s < off) {
            const float t = s + G(kRamp);
            wr_f32(ctx, steer, t > off ? off : t);
        }
    }
    // Throttle also builds on its previous value and fades when released, while the brake below
    // switches at once. Unlike the other two devices, braking here does not cut the throttle.
    const float throttle = rd_f32(ctx, in + input::kThrottle);
    if (held & kAccelerate) {
        const float t = throttle + G(kRamp);
        wr_f32(ctx, in + input::kThrottle, t > G(kFull) ? G(kFull) : t);
    } else {
        const float t = throttle - G(kRamp);
        wr_f32(ctx, in + input::kThrottle, t < G(kOff) ? G(kOff) : t);
    }
    wr_f32(ctx, in + input::kBrake, (held & kBrake) ? G(kFull) : G(kOff));
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

// ProcessInput(r3 DriverControls, r4 SimInput, r5 Racer, r6 SimCar).
uint64_t FN_ProcessInput__09680(PPCContext* ctx) {
    // Runs before the arguments are read, so changes it makes to r3 to r6 take effect.
    g_game_hooks.controls_process_begin(ctx);
    const uint32_t controls = ctx->r[3], in = ctx->r[4], racer = ctx->r[5], car = ctx->r[6];
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1];
    // r28 to r31 belong to the caller under the PowerPC convention, so they are saved before being
    // loaded for the hooks.
    for (uint32_t i = 0; i < 4; ++i) wr32(ctx, frame + kSaved + 4 * i, ctx->r[28 + i]);
    ctx->r[28] = racer;
    ctx->r[29] = car;
    ctx->r[30] = controls;
    ctx->r[31] = in;

    if (rd32(ctx, kOnce) == 0) {
        for (uint32_t node : kWatchNodes) routine(ctx, dbg::kDbgAdd, 0x96e0u, {0, node});
        wr32(ctx, kOnce, 1);
    }
    // The sense is inverted: holding the button writes kOff, and releasing it writes kFull.
    wr_f32(ctx, in + input::kClutch, (rd32(ctx, controls + kHeld) & kButton40) ? G(kOff) : G(kFull));
    shift(ctx, controls, in, car);
    wr8(ctx, in + input::kStarter, 1);
    g_game_hooks.controls_custom_prepare(ctx);

    const uint8_t kind = rd8(ctx, controls + controls::kDeviceKind);
    // Any other device kind leaves steering, throttle and brake as they were, though clutch, gear
    // and starter have already been written.
    if (kind == kKindWheel) {
        wheel(ctx, controls, in, racer);
    } else if (kind == kKindPad) {
        // The restore hook runs on the pad path only, before the device id is read.
        g_game_hooks.controls_custom_restore(ctx);
        const uint32_t id = rd32(ctx, rd32(ctx, controls + controls::kDevice) + kDeviceId);
        if (id == kAnalogPadA || id == kAnalogPadB)
            analog_pad(ctx, controls, in, racer);
        else
            digital_pad(ctx, controls, in, racer);
    }
    // The calls above may have changed these registers, so they are loaded again for the finish
    // hook.
    ctx->r[28] = racer;
    ctx->r[30] = controls;
    ctx->r[31] = in;
    g_game_hooks.controls_custom_finish(ctx);
    for (uint32_t i = 0; i < 4; ++i) ctx->r[28 + i] = rd32(ctx, frame + kSaved + 4 * i);
    frame_leave(ctx, kFrame);
    return 0;
}

// adjustSteering(r3 Racer, f1 steering) -> f1.
uint64_t FN_adjustSteering__09600(PPCContext* ctx) {
    // Both arguments are copied first because the mode query can overwrite r3 and f1.
    const uint32_t racer = ctx->r[3];
    const float steering = ctx->f[1];
    frame_enter(ctx, 16);
    float result = steering;
    if (routine(ctx, game::settings::kUiIsArcadeMode, 0x9618u, {}) != 0) {
        const float speed = rd_f32(ctx, racer + racer::kSpeed);
        // Up to kArcadeSpeed the steering passes unchanged. Above it the factor falls in a
        // straight line: with a kFull of 1 and a slope of 0.01, an excess of 20 scales it by 0.8.
        if (speed > G(kArcadeSpeed))
            result = ppc_fnms_single(speed - G(kArcadeSpeed), G(kSteerPerSpeed), G(kFull)) * steering;
    }
    frame_leave(ctx, 16);
    ctx->f[1] = result;
    return 0;
}

// CtlSeekTo(f1 value, f2 target, f3 step) -> f1.
uint64_t FN_CtlSeekTo__09b78(PPCContext* ctx) {
    const float value = ctx->f[1], target = ctx->f[2], step = ctx->f[3];
    // The sign of d picks the direction, and a step longer than the distance lands on the target.
    // From 2 towards 5, a step of 1 gives 3 and a step of 4 gives 5. A NaN distance fails every
    // comparison and ends at value - step.
    const float d = target - value;
    float result;
    if (d == G(kOff))
        result = target;
    else if (d > G(kOff))
        result = step > d ? target : value + step;
    else if (-step > d)
        result = value - step;
    else if (d > -step)
        result = target;
    else
        result = value - step;
    ctx->f[1] = result;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_adjustSteering__09600),
    GAME_ROW(FN_ProcessInput__09680),
    GAME_ROW(FN_CtlSeekTo__09b78),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
