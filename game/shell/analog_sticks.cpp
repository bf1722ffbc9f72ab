// Analog stick calibration and filter. Each stick record keeps, per axis,
// the extremes seen so far, a centre and a range; every read updates them
// (the calibration only widens, so full deflection is reached once the
// stick has been pushed to its limits) and turns the raw position into a
// float through a dead zone, a gain and limits, all constants of the image.
// The records are shared by every task that reads the stick, without a
// lock: only the copy of the stick data is taken under the area's semaphore.
#include "game/game.h"
#include "game/shell/cport_copy.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

// g_sticks: 84-byte stick records of three 28-byte axis records.
constexpr uint32_t kSticks = 0x182af0u;
constexpr uint32_t kStickSize = 84;
constexpr uint32_t kAxisSize = 28;
// AxisRecord words (signed).
constexpr uint32_t kMode = 0, kMin = 4, kMax = 8, kLastPos = 12, kCentre = 16, kRange = 20, kRest = 24;

// Filter constants K0..K6 of the image.
constexpr uint32_t kK0 = 0x11e500u, kK1 = 0x11e504u, kK2 = 0x11e508u, kK3 = 0x11e50cu, kK4 = 0x11e510u,
                   kK5 = 0x11e514u, kK6 = 0x11e518u;

constexpr int32_t kHalfTravel = 256;

using libs::kLockSemaphore, libs::kUnlockSemaphore;

constexpr uint32_t kInitStick = kTextBase + 0x1deb4u;
constexpr uint32_t kFilterControl = kTextBase + 0x1dff0u;
constexpr uint32_t kInitAllSticks = kTextBase + 0x1e314u;
constexpr uint32_t kGetPodStick = kTextBase + 0x1e35cu;

constexpr uint32_t kFrame = 32;
constexpr uint32_t kJoyFrame = 48;
constexpr uint32_t kJoyBuffer = 8;

uint32_t stick(uint32_t index) { return kSticks + kStickSize * index; }

int32_t get(PPCContext* ctx, uint32_t axis, uint32_t field) {
    return static_cast<int32_t>(rd32(ctx, axis + field));
}
void put(PPCContext* ctx, uint32_t axis, uint32_t field, int32_t v) {
    wr32(ctx, axis + field, static_cast<uint32_t>(v));
}
// Guest word arithmetic wraps.
int32_t add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

// One read's calibration update of an axis.
void calibrate(PPCContext* ctx, uint32_t axis, int32_t v, int32_t margin, int32_t rest_threshold) {
    const int32_t d = sub(v, get(ctx, axis, kLastPos));
    const int32_t distance = d > 0 ? d : sub(0, d);
    if (distance <= rest_threshold) {
        put(ctx, axis, kRest, add(get(ctx, axis, kRest), 1));
        return;
    }
    if (get(ctx, axis, kRest) > 0) {
        // The first moving read after a rest only ends the rest.
        put(ctx, axis, kRest, 0);
        return;
    }
    put(ctx, axis, kLastPos, v);
    bool widened = false;
    if (add(v, margin) < get(ctx, axis, kMin)) {
        put(ctx, axis, kMin, add(v, margin));
        widened = true;
    }
    if (sub(v, margin) > get(ctx, axis, kMax)) {
        put(ctx, axis, kMax, sub(v, margin));
        widened = true;
    }
    if (widened) {
        const int32_t w = sub(get(ctx, axis, kMax), get(ctx, axis, kMin));
        const int32_t h = ppc_divw(w, 2);
        put(ctx, axis, kRange, get(ctx, axis, kMode) == 0 ? h : w);
        put(ctx, axis, kCentre, add(get(ctx, axis, kMin), h));
    }
    put(ctx, axis, kRest, 0);
}

// The filtered value of an axis from its last accepted position.
float filter_output(PPCContext* ctx, uint32_t axis) {
    const int32_t mode = get(ctx, axis, kMode);
    if (mode < 0 || mode > 2) return G(kK0);
    const int32_t range = get(ctx, axis, kRange);
    // A zero range (an axis read before its first initialisation) rests at
    // K0 rather than dividing by zero into full deflection.
    if (range == 0) return G(kK0);
    const float r = guest_itof(ctx, range, 0x1e0f4u);
    const int32_t last = get(ctx, axis, kLastPos);
    if (mode == 0) {
        const float p = guest_itof(ctx, last, 0x1e104u);
        const float c = guest_itof(ctx, get(ctx, axis, kCentre), 0x1e114u);
        const float x = (p - c) / r;
        float y;
        if (x < G(kK0)) {
            y = x <= G(kK4) ? (x + G(kK1)) * G(kK2) : G(kK0);
            if (y < G(kK5)) y = G(kK5);
        } else {
            y = x < G(kK1) ? G(kK0) : (x - G(kK1)) * G(kK2);
            if (y > G(kK3)) y = G(kK3);
        }
        return y;
    }
    if (mode == 1) {
        const float x = guest_itof(ctx, sub(last, get(ctx, axis, kMin)), 0x1e1e4u) / r;
        if (x < G(kK0)) return G(kK0);
        if (x > G(kK3)) return G(kK3);
        return x;
    }
    const float x = guest_itof(ctx, sub(last, get(ctx, axis, kMax)), 0x1e240u) / r;
    if (x > G(kK0)) return G(kK0);
    if (x < G(kK5)) return G(kK5);
    return x;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// InitStick(index, mode0, mode1, mode2, centre0, centre1, centre2): every
// axis at +-256 around its centre, resting.
uint64_t FN_InitStick__1deb4(PPCContext* ctx) {
    const uint32_t s = stick(ctx->r[3]);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t axis = s + kAxisSize * k;
        const int32_t mode = static_cast<int32_t>(ctx->r[4 + k]);
        const int32_t centre = static_cast<int32_t>(ctx->r[7 + k]);
        put(ctx, axis, kMode, mode);
        put(ctx, axis, kMin, sub(centre, kHalfTravel));
        put(ctx, axis, kMax, add(centre, kHalfTravel));
        put(ctx, axis, kLastPos, centre);
        put(ctx, axis, kCentre, centre);
        put(ctx, axis, kRange, mode == 0 ? kHalfTravel : 2 * kHalfTravel);
        put(ctx, axis, kRest, 1);
    }
    return 0;
}

// RecalibrateStick(index): every axis's extremes back around its centre.
uint64_t FN_RecalibrateStick__1df90(PPCContext* ctx) {
    const uint32_t s = stick(ctx->r[3]);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t axis = s + kAxisSize * k;
        const int32_t centre = get(ctx, axis, kCentre);
        put(ctx, axis, kMin, sub(centre, kHalfTravel));
        put(ctx, axis, kMax, add(centre, kHalfTravel));
        put(ctx, axis, kRest, 1);
    }
    return 0;
}

// FilterControl(position, axis record, margin, rest threshold): updates the
// axis's calibration; f1 = the filtered value.
uint64_t FN_FilterControl__1dff0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t axis = ctx->r[4];
    calibrate(ctx, axis, static_cast<int32_t>(ctx->r[3]), static_cast<int32_t>(ctx->r[5]),
              static_cast<int32_t>(ctx->r[6]));
    ctx->f[1] = filter_output(ctx, axis);
    frame_leave(ctx, kFrame);
    return 0;
}

// FilterStick(stick data, index, out0, out1, out2, margin, rest threshold):
// axes 0 and 1 filtered into *out0 and *out1; *out2 = K6, axis 2 untouched.
uint64_t FN_FilterStick__1e294(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t data = ctx->r[3];
    const uint32_t s = stick(ctx->r[4]);
    const uint32_t out[2] = {ctx->r[5], ctx->r[6]};
    const uint32_t out2 = ctx->r[7];
    const uint32_t margin = ctx->r[8];
    const uint32_t rest = ctx->r[9];
    for (uint32_t k = 0; k < 2; ++k) {
        ctx->r[3] = rd32(ctx, data + 4 + 4 * k);
        ctx->r[4] = s + kAxisSize * k;
        ctx->r[5] = margin;
        ctx->r[6] = rest;
        call(ctx, kFilterControl, 0x1e2c0u + 0x20u * k);
        wr_f32(ctx, out[k], ctx->f[1]);
    }
    wr_f32(ctx, out2, G(kK6));
    frame_leave(ctx, kFrame);
    return 0;
}

// InitAllSticks(stick data): stick 0 centred on the data's positions, all
// axes in mode 0.
uint64_t FN_InitAllSticks__1e314(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t data = ctx->r[3];
    ctx->r[3] = 0;
    ctx->r[4] = ctx->r[5] = ctx->r[6] = 0;
    ctx->r[7] = rd32(ctx, data + 4);
    ctx->r[8] = rd32(ctx, data + 8);
    ctx->r[9] = rd32(ctx, data + 12);
    call(ctx, kInitStick, 0x1e340u);
    frame_leave(ctx, kFrame);
    return 0;
}

// GetPodStick(area, buffer): the 16-byte stick data under the area's
// semaphore, zeros without stick data.
uint64_t FN_GetPodStick__1e35c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t area = ctx->r[3];
    const uint32_t buffer = ctx->r[4];
    ctx->r[3] = rd32(ctx, area + cport::kSemaphore);
    ctx->r[4] = 1;
    selector_call(ctx, 1, kLockSemaphore, 0x1e380u);
    cport::read_stick_data(ctx, area, buffer, 0x1e3a0u);
    ctx->r[3] = rd32(ctx, area + cport::kSemaphore);
    selector_call(ctx, 1, kUnlockSemaphore, 0x1e3d4u);
    frame_leave(ctx, kFrame);
    return 0;
}

// InitJoyStick(area): reads the stick twice and centres stick 0 on the
// second reading.
uint64_t FN_InitJoyStick__1e3f0(PPCContext* ctx) {
    frame_enter(ctx, kJoyFrame);
    const uint32_t area = ctx->r[3];
    const uint32_t buffer = ctx->r[1] + kJoyBuffer;
    for (uint32_t i = 0; i < 2; ++i) {
        ctx->r[3] = area;
        ctx->r[4] = buffer;
        call(ctx, kGetPodStick, 0x1e404u + 0xcu * i);
    }
    ctx->r[3] = buffer;
    call(ctx, kInitAllSticks, 0x1e41cu);
    frame_leave(ctx, kJoyFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_InitStick__1deb4),   GAME_ROW(FN_RecalibrateStick__1df90), GAME_ROW(FN_FilterControl__1dff0),
    GAME_ROW(FN_FilterStick__1e294), GAME_ROW(FN_InitAllSticks__1e314),    GAME_ROW(FN_GetPodStick__1e35c),
    GAME_ROW(FN_InitJoyStick__1e3f0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
