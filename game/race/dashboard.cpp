// The dashboard: the race HUD of the in-car view. DrawDashBoard draws the
// dashboard art, the brake indicator, the tire wear and temperature bars
// (simulation mode), the engine's sprite, the lap time, position, gear,
// speed and lap texts, the tachometer needle (trembling at high engine
// speed), two decorative gauges and, in arcade mode and in a race alone, a
// flat rectangle over the art that mode does not use. RenderWheel turns the
// steering wheel's four sprites by the player's steering input.
#include "game/carsim/driver.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/hud.h"
#include "game/race/session_phases.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::racing;
using hud::kDrawSprites;
using hud::kGsReserve;
using twod::kPositionSprite;

constexpr uint32_t kResetSprite = kTextBase + 0x4c094u, kRotate = kTextBase + 0x4d6d8u, kDrawTireBar = kTextBase + 0x151ecu;

constexpr uint32_t kArtSprites = 0x181ba0u, kBrakeSprites = 0x181bacu, kBarSprites = 0x181bb0u,
                   kNeedleSprite = 0x181b7cu, kGaugeSprite = 0x181b80u,
                   kFont = 0x181b00u;

constexpr uint32_t kBarWidth = 0x11ab18u, kBarHeight = 0x11ab1cu,
                   kTempOffset = 0x11ab24u, kTempDivisor = 0x11ab28u,
                   kWearX = 0x11ab30u, kBarY = 0x11ab34u, kTempX = 0x11ab38u,
                   kTremble = 0x11ab58u, kNeedleX = 0x11ab5cu, kNeedleY = 0x11ab60u, kGauge1X = 0x11ab64u,
                   kGauge1Y = 0x11ab68u, kGauge2Y = 0x11ab70u, kSteerLow = 0x11abc4u,
                   kWheelDegrees = 0x11abc8u, kWheelY = 0x11abccu;
constexpr uint32_t kTimeX = 0x11ab3cu, kTimeY = 0x11ab40u, kRowY = 0x11ab44u, kGearX = 0x11ab48u,
                   kSpeedX = 0x11ab4cu, kLapX = 0x11ab50u, kLapsX = 0x11ab54u;
constexpr uint32_t kLapFormat = 0x11ac8du;

// A mask rectangle: its corners and the words around its four vertices.
struct Rect {
    uint32_t left, top, right, bottom;
};
constexpr Rect kArcadeMask = {0x11ab74u, 0x11ab78u, 0x11ab84u, 0x11ab88u};
constexpr Rect kAloneMask = {0x11ab8cu, 0x11ab90u, 0x11ab54u, 0x11ab94u};
constexpr uint32_t kColour1 = 0x11ab7cu, kColour2 = 0x11ab80u;
constexpr uint32_t kMaskWords = 35, kMaskHead[9] = {0x10000014u, 32, 0x10008008u, 15, 0x10006410u, 11,
                                                    0x1000800cu, 0, 0x20090003u};
constexpr uint32_t kMaskTail[2] = {0x10000014u, 32};
constexpr uint32_t kBarWords = 17;

// The frame: the three time words and the 12-byte text right after them.
constexpr uint32_t kFrame = 112, kTimes = 8, kText = 20;

void draw_sprites(PPCContext* ctx, uint32_t sprites, uint32_t site) {
    routine(ctx, kDrawSprites, site, {gstate(ctx), sprites});
}

// Reset, turn by angle whole degrees, place at (x, y), draw: one sprite.
void turn_and_draw(PPCContext* ctx, uint32_t sprite, int32_t angle, float x, float y, uint32_t site) {
    routine(ctx, kResetSprite, site, {sprite});
    routine(ctx, kRotate, site + 8, {sprite + twod::sprite::kMatrix, static_cast<uint32_t>(angle), 0});
    ctx->f[1] = x;
    ctx->f[2] = y;
    routine(ctx, kPositionSprite, site + 16, {sprite});
    draw_sprites(ctx, sprite, site + 24);
}

// v held to [c(0x11aa78), c(0x11aa80)], the upper bound first.
float clamp_fraction(PPCContext* ctx, float v) {
    if (v > G(kRaceOne)) v = G(kRaceOne);
    if (v < G(kRaceZero)) v = G(kRaceZero);
    return v;
}

void draw_mask(PPCContext* ctx, const Rect& r, uint32_t site) {
    const uint32_t gs = gstate(ctx);
    routine(ctx, kGsReserve, site, {gs, kMaskWords});
    for (uint32_t w : kMaskHead) append(ctx, gs, w);
    const uint32_t colours[4] = {rd32(ctx, kColour1), rd32(ctx, kColour2), rd32(ctx, kColour1), rd32(ctx, kRaceOne)};
    for (uint32_t y : {r.top, r.bottom})
        for (uint32_t x : {r.left, r.right}) {
            append(ctx, gs, rd32(ctx, x));
            append(ctx, gs, rd32(ctx, y));
            for (uint32_t c : colours) append(ctx, gs, c);
        }
    for (uint32_t w : kMaskTail) append(ctx, gs, w);
}

// The remainder of the guest's signed division.
int32_t remainder_of(uint32_t r, int32_t d) { return static_cast<int32_t>(r) % d; }

}  // namespace

extern "C" {

// DrawTireBar(f1 x, f2 y, f3 fraction): a textured rectangle whose width and
// texture width follow the fraction, in the texture the bar art left.
uint64_t FN_DrawTireBar__151ec(PPCContext* ctx) {
    const float x = ctx->f[1], y = ctx->f[2];
    const float w = ctx->f[3] * G(kBarWidth), h = G(kBarHeight), z = G(kRaceZero);
    frame_enter(ctx, 16);
    const uint32_t gs = gstate(ctx);
    routine(ctx, kGsReserve, 0x15220u, {gs, kBarWords});
    append(ctx, gs, gs::kTexRectHeader);
    const float vertices[4][4] = {{x, y, z, z}, {x + w, y, w, z}, {x, y + h, z, h}, {x + w, y + h, w, h}};
    for (const auto& v : vertices)
        for (float f : v) append(ctx, gs, bits_from_f32(f));
    frame_leave(ctx, 16);
    return 0;
}

// DrawDashBoard(r3 Racer, f1 needle angle at engine speed zero, f2 needle
// degrees per unit of engine speed). r4 is passed but not read.
uint64_t FN_DrawDashBoard__153b8(PPCContext* ctx) {
    const uint32_t racer = ctx->r[3];
    const float angle0 = ctx->f[1], per_unit = ctx->f[2];
    frame_enter(ctx, kFrame);
    const uint32_t frame = ctx->r[1], times = frame + kTimes, text = frame + kText;

    for (uint32_t k = 0; k < 9; ++k) draw_sprites(ctx, rd32(ctx, kArtSprites) + twod::sprite::kRecord * k, 0x153f0u);
    if (rd_f32(ctx, simdriver::kPlayerBrakeCopy) > G(kBrakeThreshold)) draw_sprites(ctx, rd32(ctx, kBrakeSprites), 0x15420u);

    const uint32_t car = rd32(ctx, rd32(ctx, kPlayerSimComm) + 980);
    if (routine(ctx, game::settings::kUiIsArcadeMode, 0x15430u, {}) == 0) {
        float t = G(kRaceZero), w = G(kRaceZero);
        for (uint32_t off : {20u, 24u, 28u, 32u}) {
            const uint32_t wheel = rd32(ctx, car + off);
            t += rd_f32(ctx, wheel + 1404);
            w += rd_f32(ctx, wheel + 1412);
        }
        const float ft = clamp_fraction(ctx, (t - G(kTempOffset)) / G(kTempDivisor));
        const float fw = clamp_fraction(ctx, G(kRaceOne) - w * G(kWearFactor));
        draw_sprites(ctx, rd32(ctx, kBarSprites), 0x154e0u);
        float_routine(ctx, kDrawTireBar, 0x154f8u, {G(kWearX), G(kBarY), fw});
        float_routine(ctx, kDrawTireBar, 0x15510u, {G(kTempX), G(kBarY), ft});
    }
    draw_sprites(ctx, rd32(ctx, kEngineSprites), 0x15520u);

    auto draw = [&](uint32_t shown, uint32_t x, uint32_t y, uint32_t site) {
        hud::draw_text(ctx, gstate(ctx), kFont, shown, x, y, site);
    };
    hud::split_time(ctx, rd32(ctx, racer + racer::kLapTime), times, 0x15540u);
    hud::format(ctx, text, hud::kTenthsFormat,
                {rd32(ctx, times), rd32(ctx, times + 4),
                 static_cast<uint32_t>(static_cast<int32_t>(rd32(ctx, times + 8)) / 10)},
                0x15580u);
    draw(text, kTimeX, kTimeY, 0x155a0u);

    const int32_t position = static_cast<int32_t>(rd32(ctx, racer + racer::kPosition));
    hud::format_position(ctx, position, text, 0x155d0u);
    draw(text, kTimeX, kRowY, 0x15620u);

    draw(hud::format_gear(ctx, car, text, 0x15680u), kGearX, kRowY, 0x156a0u);

    float speed = rd_f32(ctx, racer + racer::kSpeed);
    if (speed < G(kRaceZero)) speed = -speed;
    hud::format(ctx, text, kSpeedFormat, {static_cast<uint32_t>(ppc_fctiwz(speed))}, 0x156e0u);
    draw(text, kSpeedX, kTimeY, 0x15700u);

    const uint32_t lap = rd32(ctx, racer + racer::kLaps) + 1;
    if (routine(ctx, game::settings::kUiGetOpponent, 0x15710u, {}) == kAlone) {
        hud::format(ctx, text, kLapFormat, {lap}, 0x15730u);
    } else {
        hud::format(ctx, text, kLapFormat, {lap}, 0x15760u);
        draw(text, kLapX, kRowY, 0x15780u);
        hud::format(ctx, text, kLapFormat, {routine(ctx, settings::kUiGetNumLaps, 0x15790u, {})}, 0x157a0u);
    }
    draw(text, kLapsX, kRowY, 0x157c0u);

    constexpr uint32_t kEngine = kPlayerSimOutput + 248;
    const float e = rd_f32(ctx, kEngine);
    if (e > G(kTremble) && rd32(ctx, kRacePaused) == 0) {
        const int32_t j = remainder_of(routine(ctx, game::libs::kRand, 0x157f0u, {}), 150) - 75;
        wr_f32(ctx, kEngine, e + guest_itof(ctx, j, 0x15810u));
    }
    if (rd_f32(ctx, kEngine) < G(kRaceZero)) wr_f32(ctx, kEngine, -rd_f32(ctx, kEngine));
    const uint32_t needle = rd32(ctx, kNeedleSprite);
    const int32_t needle_angle = ppc_fctiwz(per_unit * rd_f32(ctx, kEngine) + angle0);
    turn_and_draw(ctx, needle, needle_angle, G(kNeedleX), G(kNeedleY), 0x15860u);

    const int32_t wobble = rd32(ctx, kRacePaused) == 0 ? remainder_of(routine(ctx, game::libs::kRand, 0x158a0u, {}), 5) : 0;
    const uint32_t gauge = rd32(ctx, kGaugeSprite);
    turn_and_draw(ctx, gauge, 25 + wobble, G(kGauge1X), G(kGauge1Y), 0x158c0u);
    turn_and_draw(ctx, gauge, 65 + wobble, G(kGauge2X), G(kGauge2Y), 0x15900u);

    if (routine(ctx, game::settings::kUiIsArcadeMode, 0x15940u, {}) != 0) draw_mask(ctx, kArcadeMask, 0x15960u);
    if (routine(ctx, game::settings::kUiGetOpponent, 0x15a40u, {}) == kAlone) draw_mask(ctx, kAloneMask, 0x15a60u);
    frame_leave(ctx, kFrame);
    return 0;
}

// RenderWheel(): the wheel's four sprites turned by the steering input,
// held to its bounds.
uint64_t FN_RenderWheel__16590(PPCContext* ctx) {
    frame_enter(ctx, 32);
    float s = rd_f32(ctx, rd32(ctx, kPlayerSimComm) + 16);
    if (s > G(kRaceOne)) s = G(kRaceOne);
    if (s < G(kSteerLow)) s = G(kSteerLow);
    const int32_t angle = ppc_fctiwz(s * G(kWheelDegrees));
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t sprite = rd32(ctx, kWheelSprites) + twod::sprite::kRecord * k;
        turn_and_draw(ctx, sprite, angle, G(kNeedleX), G(kWheelY), 0x165d0u);
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_DrawTireBar__151ec),
    GAME_ROW(FN_DrawDashBoard__153b8),
    GAME_ROW(FN_RenderWheel__16590),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
