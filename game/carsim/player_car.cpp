// complexSim: the driver step of a car a person drives (the player's every
// tick, the phantom's from its recorded frames). It books crash damage,
// limits the throttle for a while after a hard impact, translates the pad,
// advances the checkpoints, hands the car to the AI and back when the game
// (or the host's player-AI switch) asks, applies the race's driver aids and
// lets the crash handling act. DamageCar accumulates the damage record;
// surfaceHeadwind is the arcade slow-down on listed surfaces.
#include "game/frontend/settings.h"
#include "game/game_hooks.h"
#include "game/carsim/contact.h"
#include "game/carsim/driver.h"
#include "game/opponent_ai/ai.h"
#include "game/shell/ctrl_input.h"

namespace tessel::game::simdriver {
namespace {

using namespace racing::os;

// Runs one driver step. complexSim books damage through DamageCar, caps the throttle after
// impacts, translates the controls and advances the checkpoints, then takes either the AI branch
// or the person's, and last sets the aid bytes and runs the crash step. The byte at racer::kDriver
// remembers which branch ran on the earlier call, so the hand-over work runs only on a change.
// limit_throttle serves both the impact limit and surfaceHeadwind, which complexSim reaches by
// guest address.
constexpr uint32_t kUiIsDamageOn = kTextBase + 0x31c80u;
constexpr uint32_t kStuffDataIn = kTextBase + 0x6facu;
constexpr uint32_t kProcessInput = kTextBase + 0x9680u;
constexpr uint32_t kHandlePlayerCrashing = kTextBase + 0xdfa8u;
constexpr uint32_t kDamageCar = kTextBase + 0x9c08u;
constexpr uint32_t kSurfaceHeadwind = kTextBase + 0xa238u;

constexpr uint32_t kDamageSum = 0x10c2dcu, kDamageFront = 0x10c2e0u,
                   kDamageWheel = 0x10c2e4u, kDamageCap = 0x10c2e8u, kSpeedUnits = 0x10c2ecu,
                   kLimitBrake = 0x10c2f0u, kDamageSpeed = 0x10c2f4u, kImpactLow = 0x10c2f8u,
                   kImpactHigh = 0x10c2fcu, kImpactScale = 0x10c300u, kBrakeLook = 0x10c304u,
                   kBrakeSlope = 0x10c308u, kBrakeTrack2 = 0x10c30cu, kBrakeAmount = 0x10c310u;

constexpr uint32_t kPlayerInputParam = 0x1778e8u;
constexpr uint32_t kHeadwindSurfaces = 0x177874u;  // four words, ended by -1

// SimCar fields.
constexpr uint32_t kBody = 0, kWheels = 20, kTypeValues = 1064, kImpacts[4] = {1104, 1984, 2864, 3744};
// These two offsets belong to other objects: 8 is read in the body that the car's first word
// points to, 604 in a wheel reached through the pointers from offset 20.
constexpr uint32_t kBodySpeed = 8, kWheelContact = 604;

constexpr uint32_t kImpactTicks = 90;
constexpr uint32_t kPhantomHoldTicks = 420;
constexpr uint32_t kPhantomHeldButtons = 0x3;

// The throttle limit of a limit L: above it, off throttle and the limit's
// brake; below it, the throttle at most (L - v) / L.
void limit_throttle(PPCContext* ctx, uint32_t in, float limit, float v) {
    if (v > limit) {
        wr_f32(ctx, in + input::kThrottle, G(kOff));
        wr_f32(ctx, in + input::kBrake, G(kLimitBrake));
        return;
    }
    // At limit 100 and v 75 the cap is 0.25: a throttle of 0.6 drops to 0.25 and one of 0.2 stays.
    // The limit must be above zero, as it is the divisor.
    const float r = (limit - v) / limit;
    if (rd_f32(ctx, in + input::kThrottle) > r) wr_f32(ctx, in + input::kThrottle, r);
}

// Steps 3 and 4: the impact window and the throttle limit after it.
void impact(PPCContext* ctx, uint32_t racer, uint32_t in, uint32_t car, uint32_t body) {
    float sum = rd_f32(ctx, car + kImpacts[0]);
    for (uint32_t i = 1; i < 4; ++i) sum = sum + rd_f32(ctx, car + kImpacts[i]);
    // A sum opens or reloads the window only between the two bounds and above the peak already
    // held, so a lasting or fading impact does not restart the 90 ticks. A sum at or past the high
    // bound is ignored here.
    if (sum > G(kImpactLow) && sum > rd_f32(ctx, racer + racer::kImpactPeak) && sum < G(kImpactHigh)) {
        wr32(ctx, racer + racer::kImpactCountdown, kImpactTicks);
        wr_f32(ctx, racer + racer::kImpactPeak, sum);
    }
    const int32_t countdown = static_cast<int32_t>(rd32(ctx, racer + racer::kImpactCountdown));
    if (countdown <= 0) {
        // Clearing the peak once the window has run out lets a later, smaller impact open a new
        // one.
        wr_f32(ctx, racer + racer::kImpactPeak, G(kOff));
        return;
    }
    wr32(ctx, racer + racer::kImpactCountdown, static_cast<uint32_t>(countdown - 1));
    // The limit follows this tick's impact sum, not the stored peak. A product of 80.7 truncates
    // to 80 and gives 70; from 130 up the limit stays at 20, which keeps the divisor in
    // limit_throttle above zero.
    const int32_t n = ppc_fctiwz(sum * G(kImpactScale));
    const float limit = guest_itof(ctx, 150 - (n < 130 ? n : 130), 0xa4d4u);
    limit_throttle(ctx, in, limit, G(kSpeedUnits) * rd_f32(ctx, body + kBodySpeed));
}

// Step 10.4: the automatic brakes from the target speeds ahead.
void auto_brakes(PPCContext* ctx, uint32_t racer, uint32_t in) {
    const uint32_t p = rd32(ctx, racer + racer::kCheckpoints) + checkpoint::kSize * rd32(ctx, racer + racer::kCheckpoint);
    const float s = rd_f32(ctx, p + checkpoint::kTargetSpeed);
    const uint8_t on = rd_f32(ctx, racer + racer::kSpeed) > s ? 1 : 0;
    wr8(ctx, in + 2, on);
    wr8(ctx, in + 1, on);
    const float d2 = s - rd_f32(ctx, p + 2 * checkpoint::kSize + checkpoint::kTargetSpeed);
    float f;
    // A positive d2 means the record two ahead asks for less speed than this one. Otherwise f is
    // kOff and b is taken from the whole of s.
    if (d2 > G(kOff)) {
        const float d4 = s - rd_f32(ctx, p + 4 * checkpoint::kSize + checkpoint::kTargetSpeed);
        f = d4 > G(kBrakeLook) ? s : G(kBrakeSlope) * d2;
        if (rd32(ctx, game_record(ctx) + 8604) == 2) f = f * G(kBrakeTrack2);
    } else {
        f = G(kOff);
    }
    // Capping f at s, after the extra factor has been applied, keeps s - f from going negative:
    // with s 50, f 20 leaves 30, while f 70 is cut to 50 and leaves 0.
    if (f > s) f = s;
    const float b = G(kBrakeAmount) * (s - f);
    wr_f32(ctx, in + input::kBrakeTargetSpeed, b);
    wr_f32(ctx, in + input::kTargetSpeed, b);
}

}  // namespace
}  // namespace tessel::game::simdriver

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::simdriver;

extern "C" {

// complexSim(r3 SimComm, r4 Racer, r5 SimInput, r6 output area, r7
// DriverControls, r8 aid flags) -> 1 when a checkpoint was passed.
uint64_t FN_complexSim__0a3a0(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], racer = ctx->r[4], in = ctx->r[5], area = ctx->r[6], controls = ctx->r[7],
                   flags = ctx->r[8];
    frame_enter(ctx, 48);
    const uint32_t car = rd32(ctx, simcomm + comm::kCar);
    const uint32_t body = car != 0 ? rd32(ctx, car + kBody) : 0;
    if (routine(ctx, kUiIsDamageOn, 0xa3e0u, {}) != 0 && car != 0 && body != 0) {
        float speed = rd_f32(ctx, body + kBodySpeed);
        // Direction does not matter for damage, so a car rolling backwards is booked too.
        if (speed < G(kOff)) speed = -speed;
        if (speed > G(kDamageSpeed)) {
            for (uint32_t i = 0; i < 4; ++i) ctx->f[1 + i] = rd_f32(ctx, car + kImpacts[i]);
            routine(ctx, kDamageCar, 0xa42cu, {racer + racer::kDamage});
        }
    }
    if (car != 0 && body != 0) impact(ctx, racer, in, car, body);

    routine(ctx, ctrl::kCtrlTranslateInput, 0xa54cu, {controls});
    // Against the phantom, the two lowest bits of word 24 are held at zero for the first 420
    // ticks, so 0x7 becomes 0x4 and the other bits pass.
    if (routine(ctx, game::settings::kUiGetOpponent, 0xa554u, {}) == kVersusPhantom && rd32(ctx, kSimTicksTotal) < kPhantomHoldTicks)
        wr32(ctx, controls + 24, rd32(ctx, controls + 24) & ~kPhantomHeldButtons);
    // Kept aside until the end because the calls that follow reuse r3.
    const uint32_t result = routine(ctx, ai::kProcessCheckPoints, 0xa594u, {area, racer, simcomm});

    const uint8_t game_byte = rd8(ctx, game_record(ctx) + 112);
    if (g_game_hooks.player_ai_controller_selector(game_byte) != 0) {
        // Nonzero only if the person's branch ran on the earlier call, so the nearest point is
        // looked up and the type values are set to kFull once, not on every tick.
        if (rd8(ctx, racer + racer::kDriver) != 0) {
            routine(ctx, ai::kFindNearestPoint, 0xa5c4u, {racer, simcomm});
            const uint32_t values = rd32(ctx, car + kTypeValues);
            for (uint32_t i = 0; i < cartype::kValueCount; ++i) wr_f32(ctx, values + cartype::kValues + 4 * i, G(kFull));
        }
        routine(ctx, ai::kWalkStateTable, 0xa604u, {controls, area, racer, simcomm, in});
        wr8(ctx, racer + racer::kDriver, 0);
        wr8(ctx, in + 0, 1);
        wr8(ctx, in + 1, 1);
    } else {
        if (rd8(ctx, racer + racer::kDriver) == 0) {
            const uint32_t type = rd32(ctx, rd32(ctx, kPlayerCarModel) + 84);
            // Puts back the values of the car's own type, which the switch to the AI had
            // overwritten. The steering is cleared so that the AI's last value does not linger.
            copy_type_values(ctx, rd32(ctx, car + kTypeValues), rd32(ctx, kCarTypeRecords + 4 * type));
            wr_f32(ctx, in + input::kSteering, G(kOff));
        }
        wr8(ctx, racer + racer::kDriver, 1);
        wr8(ctx, in + 0, 0);
        // auto_brakes writes this byte again, so the clearing has to come before that call.
        wr8(ctx, in + 1, 0);
        if ((flags & kAidAutoBrakes) == 0) {
            wr8(ctx, in + 2, 0);
            wr_f32(ctx, in + input::kBrakeTargetSpeed, G(kOff));
            wr_f32(ctx, in + input::kTargetSpeed, G(kOff));
        } else {
            auto_brakes(ctx, racer, in);
        }
    }
    // rd8 gives 255 for a stored -1, so the cast is needed for the comparison to match. Coming
    // after both branches, it overrides what auto_brakes put in the byte.
    if (static_cast<int8_t>(rd8(ctx, in + input::kGearSelect)) == -1) wr8(ctx, in + 2, 0);
    wr8(ctx, in + input::kAutoShift, (flags & kAidAutoTrans) ? 1 : 0);
    if (game_byte == 0) routine(ctx, kProcessInput, 0xa71cu, {controls, in, racer, car});
    if (flags & kAidAlways) wr32(ctx, kPlayerBrakeCopy, rd32(ctx, in + input::kBrake));
    if (flags & kAidArcade) routine(ctx, kSurfaceHeadwind, 0xa744u, {in, car});
    routine(ctx, kStuffDataIn, 0xa74cu, {in});
    routine(ctx, kHandlePlayerCrashing, 0xa758u, {simcomm, in});
    wr8(ctx, in + 4, (flags & kAidAntilock) ? 1 : 0);
    wr8(ctx, in + 3, (flags & kAidTraction) ? 1 : 0);
    const uint8_t phantom = (flags & kAidNotPhantom) ? 0 : 1;
    wr8(ctx, in + input::kCollisionTestsOff, phantom);
    wr8(ctx, in + input::kCollisionsOff, phantom);
    wr8(ctx, in + input::kBumperMode, static_cast<uint8_t>(rd32(ctx, kSimInputSharedByte)));
    wr32(ctx, in + input::kWallDistance, rd32(ctx, kPlayerInputParam));
    frame_leave(ctx, 48);
    ctx->r[3] = result;
    return 0;
}

// DamageCar(r3 damage record, f1..f4 the four wheel impact values).
uint64_t FN_DamageCar__09c08(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    const float w[4] = {ctx->f[1], ctx->f[2], ctx->f[3], ctx->f[4]};
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, rec + 32 + 4 * i, w[i]);
    float total = G(kOff);
    const float front = w[0] + w[1];
    // The first two wheels can count twice, once here as a pair and again below on their own; both
    // shares go into total.
    if (front > G(kDamageSum)) {
        total = front * G(kDamageFront);
        wr_f32(ctx, rec + 4, rd_f32(ctx, rec + 4) + total);
    }
    // Record offsets by wheel: the third wheel adds at 16 and the fourth at 12, while offset 4 is
    // left to the front pair.
    constexpr uint32_t kZone[4] = {0, 8, 16, 12};
    for (uint32_t i = 0; i < 4; ++i)
        if (w[i] > G(kDamageWheel)) {
            wr_f32(ctx, rec + kZone[i], rd_f32(ctx, rec + kZone[i]) + w[i]);
            total = total + w[i];
        }
    wr_f32(ctx, rec + 24, rd_f32(ctx, rec + 24) + total);
    wr_f32(ctx, rec + 20, rd_f32(ctx, rec + 20) + total);
    // Only the sum at 24 is capped; the one at 20 receives the same total and has no limit here.
    if (rd_f32(ctx, rec + 24) > G(kDamageCap)) wr_f32(ctx, rec + 24, G(kDamageCap));
    return 0;
}

// surfaceHeadwind(r3 SimInput, r4 SimCar).
uint64_t FN_surfaceHeadwind__0a238(PPCContext* ctx) {
    const uint32_t in = ctx->r[3], car = ctx->r[4];
    frame_enter(ctx, 32);
    bool whole = car != 0 && rd32(ctx, car + kBody) != 0;
    // The loop stops at the first zero wheel pointer; the reads below need the body and all four
    // wheels.
    for (uint32_t w = 0; whole && w < 4; ++w) whole = rd32(ctx, car + kWheels + 4 * w) != 0;
    if (whole) {
        int32_t count = 0;
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t wheel = rd32(ctx, car + kWheels + 4 * w);
            const uint8_t surface = rd8(ctx, rd32(ctx, wheel + kWheelContact) + carsim::quad::kSurface);
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t code = rd32(ctx, kHeadwindSurfaces + 4 * k);
                if (code == 0xffffffffu) break;
                if (code == surface) ++count;
            }
        }
        // With each code listed once, one wheel on a listed surface gives 60 + 20 * 3 = 120 and
        // all four give 60. With none the value is computed but not applied.
        const float limit = guest_itof(ctx, 60 + 20 * (4 - count), 0xa300u);
        const float v = G(kSpeedUnits) * rd_f32(ctx, rd32(ctx, car + kBody) + kBodySpeed);
        if (count > 0) limit_throttle(ctx, in, limit, v);
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DamageCar__09c08),
    GAME_ROW(FN_surfaceHeadwind__0a238),
    GAME_ROW(FN_complexSim__0a3a0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
