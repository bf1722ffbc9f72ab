// The crash handling's questions about a car (is its motion within limits,
// is it the right way up) and its relocation to a restart point: at rest
// or with a given velocity, wheels back at their mounts, every contact
// search restarted from a given quad.
#include "game/carsim/contact.h"
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

constexpr uint32_t kUpThreshold = 0x13ebc4u;

// SimCar and the records it points to.

void fill(PPCContext* ctx, uint32_t at, uint32_t words, float v) {
    for (uint32_t i = 0; i < words; ++i) wr_f32(ctx, at + 4 * i, v);
}

void restart(PPCContext* ctx, uint32_t contact, uint32_t quad, uint32_t site) {
    routine(ctx, carsim::kRestartContactSearch, site, {contact, quad});
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// check_car_within_limits(car, speed, spin, force): 1 unless a squared
// magnitude is strictly above its squared limit.
uint64_t FN_check_car_within_limits__3e6b0(PPCContext* ctx) {
    const uint32_t ch = rd32(ctx, ctx->r[3]);
    const float speed2 = ctx->f[1] * ctx->f[1], spin2 = ctx->f[2] * ctx->f[2], force2 = ctx->f[3] * ctx->f[3];
    const Vec3 v = rd_vec(ctx, ch + obj::kVel), w = rd_vec(ctx, ch + obj::kAngVel), f = rd_vec(ctx, ch + obj::kForce);
    ctx->r[3] = dot(v, v) > speed2 || dot(w, w) > spin2 || dot(f, f) > force2 ? 0u : 1u;
    return 0;
}

// check_car_rightside_up(car, load): 0 when two or more loaded wheels (or
// axles) see a ground normal against the car's up axis.
uint64_t FN_check_car_rightside_up__3e748(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    const float threshold = ctx->f[1];
    const uint32_t ch = rd32(ctx, car);
    const Vec3 up = rd_vec(ctx, ch + obj::kUnivOrient + 12);
    const float limit = G(kUpThreshold);
    const uint32_t simple = rd32(ctx, car + car::kSimple);
    uint32_t inverted = 0;
    const uint32_t count = simple == 0 ? 4 : 2;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t load_at, normal;
        if (simple == 0) {
            const uint32_t tire = rd32(ctx, car + car::kTire + 4 * i);
            load_at = tire + car::tire::kLoad;
            normal = rd32(ctx, tire + car::tire::kGroundNormal);
        } else {
            const uint32_t axle = simple + car::simple::kAxle + car::axle::kSize * i;
            load_at = axle + car::axle::kLoad;
            normal = rd32(ctx, axle + car::axle::kSurfaceNormal);
        }
        if (rd_f32(ctx, load_at) < threshold) continue;
        if (limit > dot(up, rd_vec(ctx, normal))) ++inverted;
    }
    ctx->r[3] = inverted < 2 ? 1u : 0u;
    return 0;
}

// check_car_ok(car, speed, spin, force, load): both tests.
uint64_t FN_check_car_ok__3e848(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    const float load = ctx->f[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (routine(ctx, kWithinLimits, 0x3e860u, {car}) != 1) return 0;
        ctx->f[1] = load;
        return routine(ctx, kRightsideUp, 0x3e874u, {car});
    });
    return 0;
}

// relocate_car(car, pos, orient, vel or 0, quad).
uint64_t FN_relocate_car__3e890(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], pos = ctx->r[4], orient = ctx->r[5], vel = ctx->r[6], q = ctx->r[7];
    frame_enter(ctx, 32);
    const uint32_t ch = rd32(ctx, car);
    const float zero = G(kCarZero);
    fill(ctx, ch + obj::kAngVel, 3, zero);
    fill(ctx, ch + obj::kImpulse, 3, zero);
    fill(ctx, ch + obj::kAngImpulse, 3, zero);
    copy_guest_words(ctx, ch + obj::kUnivPos, pos, 12);
    copy_guest_words(ctx, ch + obj::kRelPos, pos, 12);
    copy_guest_words(ctx, ch + obj::kUnivOrient, orient, 36);
    copy_guest_words(ctx, ch + obj::kRelOrient, orient, 36);
    if (vel == 0) {
        fill(ctx, ch + obj::kVel, 3, zero);
        fill(ctx, ch + obj::kUnivVel, 3, zero);
    } else {
        copy_guest_words(ctx, ch + obj::kVel, vel, 12);
        routine(ctx, game::libs::kTransposedTimesVector, 0x3e93cu, {ch + obj::kUnivVel, ch + obj::kVel, ch + obj::kUnivOrient});
    }
    const uint32_t simple = rd32(ctx, car + car::kSimple);
    if (simple == 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t w = rd32(ctx, car + car::kWheel + 4 * i);
            fill(ctx, w + obj::kAngVel, 3, zero);
            fill(ctx, w + obj::kImpulse, 3, zero);
            fill(ctx, w + obj::kAngImpulse, 3, zero);
            copy_guest_words(ctx, w + obj::kRelPos, w + obj::kMountPos, 12);
            copy_guest_words(ctx, w + obj::kRelOrient, kIdentity, 36);
            copy_guest_words(ctx, w + obj::kVel, ch + obj::kVel, 12);
            copy_guest_words(ctx, w + obj::kUnivVel, ch + obj::kUnivVel, 12);
            restart(ctx, rd32(ctx, car + car::kTire + 4 * i) + car::tire::kContact, q, 0x3e9e0u);
        }
        const uint32_t child = rd32(ctx, ch + obj::kFirstChild);
        if (child != 0) routine(ctx, kSetSubtreeUnivPosOrient, 0x3ea10u, {child});
    } else {
        restart(ctx, simple + car::simple::kAxle + car::axle::kContact, q, 0x3ea2cu);
        restart(ctx, simple + car::simple::kAxle + car::axle::kSize + car::axle::kContact, q, 0x3ea3cu);
    }
    wr_f32(ctx, car + car::kEngineSpeedWord, zero);
    wr_f32(ctx, car + car::kEngineSpeedWord + 4, zero);
    for (uint32_t b = 0; b < 4; ++b)
        restart(ctx, car + car::kBumpers + car::bumper::kSize * b + car::bumper::kContact, q, 0x3ea74u);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_check_car_within_limits__3e6b0),
    GAME_ROW(FN_check_car_rightside_up__3e748),
    GAME_ROW(FN_check_car_ok__3e848),
    GAME_ROW(FN_relocate_car__3e890),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
