// The simulation's latest output into what is drawn and heard: the player's
// car (GetCarPosition: body and wheels, shadow, exhaust, road, echo, engine,
// skid, scrape and crash sounds, dust and skid marks, the crash hand-over)
// and an opponent's (GetDronePosition: body, shadow and spinning wheels).
#include "game/camera/camera_fx.h"
#include "game/camera/effects.h"
#include "game/carsim/driver.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/session_phases.h"
#include "game/shell/debug_vars.h"
#include "game/sound/sound.h"

namespace tessel::game::racing {
namespace {

using namespace os;

constexpr uint32_t kConvert = kTextBase + 0x9588u;
constexpr uint32_t kEchoTest = kTextBase + 0x12700u;
constexpr uint32_t kMakeExhaust = kTextBase + 0x13410u;
constexpr uint32_t kMakeDust = kTextBase + 0x12f50u;
constexpr uint32_t kDoSkid = kTextBase + 0x2e3ccu;
constexpr uint32_t kAssignTexture = kTextBase + 0x23a60u;

constexpr uint32_t kWheelOffsets = 0x17be08u;  // 48 bytes per car type
constexpr uint32_t kEngineSpeedCopy = 0x181af4u, kEngineSpeedCopy2 = 0x17baf8u;
constexpr uint32_t kWatchRequest = 0x17bafcu, kWatchEntry = 0x17bb00u;
constexpr uint32_t kDustVelocity = 0x17bb18u;
constexpr uint32_t kSkidWordA = 0x181ae0u, kSkidWordB = 0x181ae4u;

constexpr uint32_t kSpinScale = 0x11aa68u, kSpinLow = 0x11aa70u, kPeriod = 0x11aa74u,
                   kExhaustEngine = 0x11aa7cu, kExhaustChance = 0x11aa84u,
                   kRoadScale = 0x11aa88u, kContactScale = 0x11aa90u, kDustSize = 0x11aa94u,
                   kSkidContinue = 0x11aa98u, kSkidNarrow = 0x11aa9cu, kCrashLevel = 0x11aaa0u,
                   kScrapeLevel = 0x11aaa4u, kImpulseCrash = 0x11aaa8u;

// SimOutput copy offsets.
constexpr uint32_t kOutTime = 4, kOutPosition = 8, kOutRotation = 20, kOutWheelPos = 56, kOutWheelRot = 104,
                   kOutEngine = 248;
// CarModel offsets.
constexpr uint32_t kModelBody = 16, kModelWheelGroups = 32, kModelWheelMatrices = 48, kModelSpin = 64,
                   kModelTime = 68, kModelTexture = 72, kModelBlurred = 76, kModelBound = 80, kModelType = 84,
                   kModelBrake = 88, kModelSkids = 92;
// GameRecord offsets.
constexpr uint32_t kSndRoad = 8180, kSndCrashA = 8244, kSndCrashB = 8264, kSndScrape = 8368, kSndSkid = 8396,
                   kSndEngineA = 8424, kSndEngineB = 8452, kSndCrash = 8480, kCrashWord = 8504, kEchoKnob = 8572,
                   kQuiet = 98;
// SimCar offsets.
constexpr uint32_t kCarEngineA = 788, kCarEngineB = 792, kHandOver = 4768, kPendingCrash = 4776;
// One contact record per corner, 880 bytes apart; the crash and scrape tests pair the first with
// the last and the middle two with each other.
constexpr uint32_t kContacts[4] = {1104, 1984, 2864, 3744};

constexpr uint32_t kCrashKind = 7;

// Frames: the echo kind, the engine's work word, the contact point; the
// drone's texture choice.
constexpr uint32_t kCarFrame = 48, kEchoKind = 8, kEngineWord = 12, kContactPoint = 16;
constexpr uint32_t kDroneFrame = 32, kChoice = 8;

// Two pointers are followed: from the model to its body object, and from there to the matrix.
uint32_t body_matrix(PPCContext* ctx, uint32_t model) { return rd32(ctx, rd32(ctx, model + kModelBody) + 16); }
uint32_t wheel_matrix(PPCContext* ctx, uint32_t model, uint32_t k) { return rd32(ctx, model + kModelWheelMatrices + 4 * k); }
float car_speed(PPCContext* ctx, uint32_t car) { return rd_f32(ctx, rd32(ctx, car) + 8); }

// The position follows the nine rotation floats, which is why it starts at byte 36.
void copy_position(PPCContext* ctx, uint32_t out, uint32_t matrix) { copy_guest_words(ctx, out, matrix + 36, 12); }

// The wheel spin angle wrapped into the period: the period subtracted while
// the angle is above it (an angle equal to it stays), then added while the
// angle is below the lower bound. Damaged values end the wrap, not the
// frame: a period that is not above zero is not applied, and a step that
// leaves the angle as it was (an infinite angle, or one so large that the
// period is lost in its rounding) ends it. Every other step moves the angle
// by about a period, so a wrap ends after at most some 2^25 steps.
float wrap_spin(float angle, float period, float lower) {
    // The negated test also turns away a NaN period.
    if (!(period > 0.0f)) return angle;
    // With a period of 10, an angle of 23 becomes 13 and then 3, while exactly 10 stays. A NaN
    // angle fails both loop tests and is returned as it is.
    while (angle > period) {
        const float next = angle - period;
        if (next == angle) return angle;
        angle = next;
    }
    // With a lower bound of 0 and a period of 10, an angle of −3 becomes 7.
    while (lower > angle) {
        const float next = angle + period;
        if (next == angle) return angle;
        angle = next;
    }
    return angle;
}

void set_crash(PPCContext* ctx, uint32_t rec, float a, float b, uint32_t site) {
    // The two levels go in float registers, set just before the call so that nothing can overwrite
    // them.
    ctx->f[1] = a;
    ctx->f[2] = b;
    routine(ctx, game::sound::kSndSetCrash, site, {rec + kSndCrash, rec + kSndCrashA, rec + kSndCrashB, kCrashKind});
}

// Step 12: one tire's dust and skid mark.
void tire_effects(PPCContext* ctx, uint32_t model, uint32_t car, uint32_t matrix, uint32_t k, uint32_t point) {
    const uint32_t wheel = rd32(ctx, car + 4 + 4 * k), tire = rd32(ctx, car + 20 + 4 * k);
    ctx->r[3] = tire;
    call(ctx, game::sound::kTireLoad, 0x14300u);
    // The load comes back in f1, which is reused for later arguments, so it is saved at once.
    const float load = ctx->f[1];
    const uint8_t surface = rd8(ctx, rd32(ctx, tire + 604) + 30);
    const float c = G(kContactScale);
    // The contact point is the wheel position moved back along the matrix's second row by the
    // contact scale.
    wr_f32(ctx, point + 0, ppc_fnms_single(c, rd_f32(ctx, matrix + 12), rd_f32(ctx, wheel + 228)));
    wr_f32(ctx, point + 4, ppc_fnms_single(c, rd_f32(ctx, matrix + 16), rd_f32(ctx, wheel + 232)));
    // Here the whole sum is negated, since the simulation's z runs opposite to the drawn one: a
    // wheel z of 4 and an offset of 0.1 give −4.1.
    wr_f32(ctx, point + 8, ppc_fnma_single(c, rd_f32(ctx, matrix + 20), rd_f32(ctx, wheel + 236)));
    float v = rd_f32(ctx, wheel + 108);
    // Makes the value a magnitude, so a wheel turning backwards raises dust as well.
    if (G(kRaceZero) > v) v = -v;
    if ((surface == 2 || surface == 3) && v > G(kSpinHigh)) {
        ctx->f[1] = G(kDustSize);
        routine(ctx, kMakeDust, 0x14380u, {point, kDustVelocity, surface});
    }
    const uint32_t slot = model + kModelSkids + 4 * k;
    // Two thresholds keep a mark from flickering. A load must exceed one to start a mark, but a
    // running mark, shown by a non-zero slot, lasts while the load stays above kSkidContinue.
    const bool skid = load > G(kRaceOne) || (load > G(kSkidContinue) && rd32(ctx, slot) != 0);
    if (!skid) {
        // Forgetting the slot ends the mark, so the next skid has to pass the higher starting test
        // again.
        wr32(ctx, slot, 0);
        return;
    }
    // An empty slot means the mark begins in this frame, so the puff of dust is made once per
    // mark; it passes −1 in place of a surface.
    if (rd32(ctx, slot) == 0) {
        ctx->f[1] = G(kDustSize);
        routine(ctx, kMakeDust, 0x143c0u, {point, kDustVelocity, 0xffffffffu});
    }
    const float width = shadows_off(ctx) ? G(kSkidNarrow) : G(kRaceOne);
    ctx->f[1] = width;
    ctx->f[2] = width;
    // The slot goes by address, and this function itself stores nothing but zero in it.
    routine(ctx, kDoSkid, 0x14400u, {slot, matrix, point, surface, rd32(ctx, kSimTicks)});
}

// Steps 9 to 16: the sounds and tire effects of an unpaused frame.
void sounds_and_effects(PPCContext* ctx, uint32_t simcomm, uint32_t model, uint32_t car, uint32_t matrix, uint32_t frame) {
    const uint32_t rec = game_record(ctx);
    // Quiet holds back the road sound and the tires' dust and marks; the echo, engine, skid, crash
    // and scrape calls below still run.
    const bool quiet = rd8(ctx, rec + kQuiet) != 0;
    const float road = G(kRoadScale) * car_speed(ctx, car);
    if (!quiet)
        for (uint32_t wheel : {2u, 3u}) {
            // Loaded again for each wheel, since the call before may have changed the register.
            ctx->f[1] = road;
            routine(ctx, game::sound::kSndSetRoad, 0x14180u, {car + 20, rec + kSndRoad, wheel});
        }
    const uint32_t kind_word = frame + kEchoKind;
    routine(ctx, kEchoTest, 0x141c0u, {matrix, kind_word});
    // The test gives two results, the strength in f1 and the kind in the frame word; both are read
    // before f1 is reused.
    const float echo = ctx->f[1];
    const uint32_t kind = rd32(ctx, kind_word);
    // Kind 1 drives the echo and kind 2 the reverb knob. Both are set in each unpaused frame, with
    // zero for the one not chosen, so leaving a tunnel-like spot silences the former effect.
    ctx->f[1] = kind == 1 ? echo : G(kRaceZero);
    routine(ctx, game::sound::kSndSetEcho, 0x141e0u, {rec + kSndRoad});
    ctx->f[1] = kind == 2 ? G(kReverbScale) * echo : G(kRaceZero);
    audio(ctx, libs::kASetKnobPart, 0x14200u, {rd32(ctx, rec + kEchoKnob), 0});
    // A set byte in the SimComm forces full brake on the model; otherwise the player's brake value
    // is copied.
    wr_f32(ctx, model + kModelBrake, rd8(ctx, simcomm + 10) != 0 ? G(kRaceOne) : rd_f32(ctx, simdriver::kPlayerBrakeCopy));
    if (!quiet)
        for (uint32_t k = 0; k < 4; ++k) tire_effects(ctx, model, car, matrix, k, frame + kContactPoint);

    wr32(ctx, frame + kEngineWord, 0);
    ctx->f[1] = rd_f32(ctx, kPlayerSimOutput + kOutEngine);
    ctx->f[2] = rd_f32(ctx, car + kCarEngineA);
    ctx->f[3] = rd_f32(ctx, car + kCarEngineB);
    routine(ctx, game::sound::kSndSet2StageEng, 0x14480u, {rec + kSndEngineA, rec + kSndEngineB, frame + kEngineWord});
    ctx->f[1] = G(kRaceOne);
    routine(ctx, game::sound::kSndSetSkid, 0x144a0u,
            {rec + kSndSkid, rd32(ctx, rd32(ctx, kPlayerSimComm) + 980), kSkidWordA, kSkidWordB});

    const float c0 = rd_f32(ctx, car + kContacts[0]), c3 = rd_f32(ctx, car + kContacts[3]);
    const float c1 = rd_f32(ctx, car + kContacts[1]), c2 = rd_f32(ctx, car + kContacts[2]);
    // Each pair is reduced to its stronger contact: levels of 2 and 5 give 5.
    const float a = c0 > c3 ? c0 : c3, b = c1 > c2 ? c1 : c2;
    // One pair over the crash level is enough, and both levels are then passed on. A crash skips
    // the scrape update for this frame.
    if (a > G(kCrashLevel) || b > G(kCrashLevel)) {
        set_crash(ctx, rec, a, b, 0x14500u);
    } else {
        wr32(ctx, rec + kCrashWord, 0);
        // The same either-or rule holds for scraping: if one pair passes the level, the weaker
        // one's value is sent too, and if neither does, two zeros stop the sound.
        const bool scrape = a > G(kScrapeLevel) || b > G(kScrapeLevel);
        ctx->f[1] = scrape ? a : G(kRaceZero);
        ctx->f[2] = scrape ? b : G(kRaceZero);
        routine(ctx, game::sound::kSndSetScrape, 0x14540u, {rec + kSndScrape});
    }
    // The flag stays raised while the pending crash is read and cleared, so keep both steps
    // between the two writes.
    wr32(ctx, car + kHandOver, 1);
    if (rd_f32(ctx, car + kPendingCrash) > G(kRaceZero)) {
        // Cleared before the sound is made, so one impulse is heard once.
        wr_f32(ctx, car + kPendingCrash, G(kRaceZero));
        set_crash(ctx, rec, G(kImpulseCrash), G(kImpulseCrash), 0x14580u);
    }
    wr32(ctx, car + kHandOver, 0);
}

}  // namespace
}  // namespace tessel::game::racing

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;

extern "C" {

// GetCarPosition(r3 the player's SimComm, r4 its CarModel, r5 a 3-float
// output vector).
uint64_t FN_GetCarPosition__13f68(PPCContext* ctx) {
    // The arguments are copied out first, because the calls below reuse these registers.
    const uint32_t simcomm = ctx->r[3], model = ctx->r[4], out = ctx->r[5];
    frame_enter(ctx, kCarFrame);
    const uint32_t frame = ctx->r[1];
    const uint32_t matrix = body_matrix(ctx, model);
    const uint32_t o = kPlayerSimOutput;
    // Builds the body matrix from the simulation's rotation and position; the shadow, exhaust,
    // echo and tire effects below rely on it.
    routine(ctx, kConvert, 0x13fa0u, {o + kOutRotation, o + kOutPosition, matrix});
    copy_position(ctx, out, matrix);
    wr32(ctx, kEngineSpeedCopy, rd32(ctx, o + kOutEngine));
    const uint32_t type = rd32(ctx, model + kModelType);
    const uint32_t points = rd32(ctx, kCarTypeRecords + 4 * type) + 40;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t w = wheel_matrix(ctx, model, k);
        routine(ctx, kConvert, 0x13ff0u, {o + kOutWheelRot + 36 * k, o + kOutWheelPos + 12 * k, w});
        const uint32_t t = kWheelOffsets + 48 * type + 12 * k, u = points + 12 * k;
        // The conversion has just placed the wheel, and this shifts it by the gap between the
        // drawn offset and the type record's point. An offset of 1.5 against a point of 1.4 moves
        // it by 0.1.
        wr_f32(ctx, w + 36, rd_f32(ctx, w + 36) + (rd_f32(ctx, t + 0) - rd_f32(ctx, u + 0)));
        wr_f32(ctx, w + 40, rd_f32(ctx, w + 40) + (rd_f32(ctx, t + 4) - rd_f32(ctx, u + 4)));
        // Here the point is added, because z has the opposite sign in the two sources.
        wr_f32(ctx, w + 44, rd_f32(ctx, w + 44) + (rd_f32(ctx, t + 8) + rd_f32(ctx, u + 8)));
    }
    if (!shadows_off(ctx)) routine(ctx, camera_fx::kDoShadow, 0x14080u, {model, simcomm});
    const uint32_t car = rd32(ctx, simcomm + 980);
    // A one-time request: the address of the car's engine value is handed to the debug display and
    // the request is cleared, so it is not added again next frame.
    if (rd32(ctx, kWatchRequest) != 0) {
        wr32(ctx, kWatchEntry, car + kCarEngineA);
        routine(ctx, dbg::kDbgAdd, 0x140a0u, {0, kWatchEntry});
        wr32(ctx, kWatchRequest, 0);
    }
    // The random draw is made just when the engine value is under the limit, so other frames use
    // up no random number.
    if (G(kExhaustEngine) > rd_f32(ctx, car + kCarEngineA)) {
        ctx->f[1] = G(kRaceOne);
        call(ctx, effects::kRandf, 0x140c0u);
        if (G(kExhaustChance) > ctx->f[1]) routine(ctx, kMakeExhaust, 0x140e0u, {matrix, type});
    }
    // While paused the car is still placed and shadowed, but sounds, dust and skid marks stand
    // still.
    if (rd32(ctx, kRacePaused) == 0) sounds_and_effects(ctx, simcomm, model, car, matrix, frame);
    wr32(ctx, kEngineSpeedCopy2, rd32(ctx, kEngineSpeedCopy));
    frame_leave(ctx, kCarFrame);
    return 0;
}

// GetDronePosition(r3 the opponent's SimComm, r4 its CarModel, r5 a 3-float
// output vector, r6 its SimOutput copy).
uint64_t FN_GetDronePosition__13d34(PPCContext* ctx) {
    const uint32_t simcomm = ctx->r[3], model = ctx->r[4], out = ctx->r[5], o = ctx->r[6];
    frame_enter(ctx, kDroneFrame);
    const uint32_t frame = ctx->r[1];
    const uint32_t matrix = body_matrix(ctx, model);
    routine(ctx, kConvert, 0x13d70u, {o + kOutRotation, o + kOutPosition, matrix});
    // A phantom opponent casts no shadow. The shadow routine gets zero here where the player's car
    // passes its SimComm.
    if (!shadows_off(ctx) && routine(ctx, game::settings::kUiGetOpponent, 0x13d90u, {}) != kVersusPhantom)
        routine(ctx, camera_fx::kDoShadow, 0x13da0u, {model, 0});
    copy_position(ctx, out, matrix);
    // Must be taken before the next line replaces the model's stored time, or the elapsed time
    // would be lost.
    const float dt = rd_f32(ctx, rd32(ctx, simcomm + 992) + 20) - rd_f32(ctx, model + kModelTime);
    wr32(ctx, model + kModelTime, rd32(ctx, o + kOutTime));
    const float speed = car_speed(ctx, rd32(ctx, simcomm + 980));
    float step = G(kSpinScale) * (speed * dt);
    const uint32_t choice = frame + kChoice;
    // Starts with the normal wheel texture; either limit below swaps in the blurred one.
    wr32(ctx, choice, rd32(ctx, model + kModelTexture));
    if (step > G(kSpinHigh)) {
        // The turn per frame is cut to the limit, so a fast wheel shows the blurred texture
        // turning at a steady rate instead of jumping.
        step = G(kSpinHigh);
        wr32(ctx, choice, rd32(ctx, model + kModelBlurred));
    }
    // The same cut for wheels turning backwards.
    if (G(kSpinLow) > step) {
        step = G(kSpinLow);
        wr32(ctx, choice, rd32(ctx, model + kModelBlurred));
    }
    // The textures are assigned again just when the choice differs from the one last bound. The
    // routine receives the address of the choice word, not its value.
    if (rd32(ctx, choice) != rd32(ctx, model + kModelBound)) {
        for (uint32_t k = 0; k < 4; ++k) routine(ctx, kAssignTexture, 0x13e40u, {rd32(ctx, model + kModelWheelGroups + 4 * k), choice});
        wr32(ctx, model + kModelBound, rd32(ctx, choice));
    }
    // The wrapped angle is stored back, so it stays small over a long race and the sine and cosine
    // keep their precision.
    const float angle = wrap_spin(rd_f32(ctx, model + kModelSpin) + step, G(kPeriod), G(kRaceZero));
    wr_f32(ctx, model + kModelSpin, angle);
    ctx->f[1] = angle;
    call(ctx, game::libs::kSin, 0x13ec0u);
    const float s = ctx->f[1];
    // The sine call left its result in f1, so the angle has to be loaded again.
    ctx->f[1] = angle;
    call(ctx, game::libs::kCos, 0x13ecc);
    const float c = ctx->f[1];
    const uint32_t type = rd32(ctx, model + kModelType);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t w = wheel_matrix(ctx, model, k);
        // The wheel's place is written outright from the table, not added to, so nothing builds up
        // from frame to frame.
        copy_guest_words(ctx, w + 36, kWheelOffsets + 48 * type + 12 * k, 12);
        // These four floats are the lower right block of the rotation, a turn about the x axis. At
        // angle 0 they are 1, 0, 0 and 1; the other rotation floats are left as they are.
        wr_f32(ctx, w + 16, c);
        wr_f32(ctx, w + 20, -s);
        wr_f32(ctx, w + 28, s);
        wr_f32(ctx, w + 32, c);
    }
    frame_leave(ctx, kDroneFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_GetDronePosition__13d34),
    GAME_ROW(FN_GetCarPosition__13f68),
};
// A static object, so the two rows are handed over during start-up without a call from here.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
