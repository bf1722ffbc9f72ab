// The standard brake and the tire surface sampling of a full-model car.
// The brake is a torsion spring between wheel and caliper that sticks
// (static friction, damped) or slips (kinetic friction), with an anti-lock
// cut on the patch's longitudinal slip and the brake's heat and pad wear.
// The surface sampling runs each tire's contact search over the track
// mesh, points the tire at its ground point and normal (a fixed default
// block of the image when there is none) and forms the mean normal under
// the tires in contact.
#include "game/carsim/contact.h"
#include "game/carsim/world.h"
#include "game/physics/car.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kAntiLockCut = 0x1423ccu;
constexpr uint32_t kNearScale = 0x1423d0u;
constexpr uint32_t kFarScale = 0x1423d4u;

// A tire's contact-search record and the fields the sampling reads.
constexpr uint32_t kContactResult = 4;  // the accepted candidate's mesh info
constexpr uint32_t kContactQuads = 24;
constexpr uint32_t kContactFound = 32;
constexpr uint32_t kInfoPoint = 4, kInfoNormal = 40;

constexpr uint32_t kFrame = 48;
constexpr uint32_t kArgArea = 8;  // the caller's parameter words at r1 + 8

void stdbrakefn(PPCContext* ctx, uint32_t wheel, uint32_t node) {
    const uint32_t b = rd32(ctx, node + fcon::kData);
    const uint32_t t = rd32(ctx, b + brake::kTire), c = rd32(ctx, b + brake::kCar);
    const float spin = rd_f32(ctx, wheel + obj::kAngVel);
    const float dt = rd_f32(ctx, wheel + obj::kDt);
    const float z = G(kTireZero);

    const float previous = ppc_fma_single(spin, dt, rd_f32(ctx, b + brake::kWindup));
    wr_f32(ctx, b + brake::kWindup, previous);
    float d = rd_f32(ctx, b + brake::kDemandScale) * rd_f32(ctx, b + brake::kDemand);

    // Anti-lock: the slip counts in the wheel's direction of travel.
    if (rd8(ctx, c + kAntiLock) != 0) {
        float s = rd_f32(ctx, t + tire::kPatchVel + 8);
        if (z > spin) s = -s;
        if (s > rd_f32(ctx, b + brake::kAbsSlipLimit)) {
            d = G(kAntiLockCut) * d;
            wr8(ctx, c + kAntiLockActive, 1);
        }
    }

    const float drag = rd_f32(ctx, t + tire::kDragTorque);
    const float stick = ppc_fma_single(d, rd_f32(ctx, b + brake::kStickFactor), drag);
    const float q = rd_f32(ctx, b + brake::kStiffness) * previous;
    float torque, work;
    if (q > stick || -stick > q) {
        const float slide = ppc_fma_single(d, rd_f32(ctx, b + brake::kSlideFactor), drag);
        torque = q > stick ? slide : -slide;
        const float windup = rd_f32(ctx, b + brake::kCompliance) * torque;
        work = q > stick ? (slide - drag) * (windup - previous) : (torque + drag) * (windup - previous);
        wr_f32(ctx, b + brake::kWindup, windup);
        wr8(ctx, b + brake::kLocked, 0);
    } else {
        torque = ppc_fma_single(spin, rd_f32(ctx, b + brake::kDamping), q);
        if (torque > stick) torque = stick;
        if (-stick > torque) torque = -stick;
        work = z;
        wr8(ctx, b + brake::kLocked, 1);
    }
    wr_f32(ctx, b + brake::kTorque, torque);
    wr_f32(ctx, wheel + obj::kTorque, rd_f32(ctx, wheel + obj::kTorque) + torque);

    // Heat and wear: backward slipping counts like forward slipping.
    if (z > work) work = -work;
    const float heated = ppc_fma_single(work, rd_f32(ctx, b + brake::kHeatGain), rd_f32(ctx, b + brake::kTemperature));
    const float k = rd_f32(ctx, b + brake::kCoolingRate) * (heated - rd_f32(ctx, b + brake::kAmbient));
    wr_f32(ctx, b + brake::kTemperature, ppc_fnms_single(k, dt, heated));
    wr_f32(ctx, b + brake::kPadLife,
           ppc_fnms_single(work, rd_f32(ctx, b + brake::kWearRate), rd_f32(ctx, b + brake::kPadLife)));
}

void init_tires_surface(PPCContext* ctx, uint32_t c, uint32_t s, uint32_t frame) {
    const uint32_t chassis = rd32(ctx, c + kChassis);
    const uint32_t w = rd32(ctx, rd32(ctx, chassis + obj::kWorld) + world::kSelf);
    const int32_t count = static_cast<int32_t>(rd32(ctx, s + setup::kContactSkip));
    const uint32_t skip = count > 1 ? static_cast<uint32_t>(count - 1) : 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t t = rd32(ctx, c + kTire + 4 * i), wheel = rd32(ctx, c + kWheel + 4 * i);
        const uint32_t args = frame + kArgArea;
        wr32(ctx, args, wheel + obj::kUnivVel);
        wr32(ctx, args + 4, wheel + obj::kUnivOrient);
        wr32(ctx, args + 8, 1);
        wr32(ctx, args + 12, skip);
        wr32(ctx, args + 16, 1);
        for (uint32_t k = 0; k < 4; ++k) ctx->r[4 + k] = rd32(ctx, s + setup::kMeshQuads + 4 * k);
        ctx->r[3] = t + tire::kContact;
        ctx->r[8] = rd32(ctx, w + world::kSurfaceTable);
        ctx->r[9] = 1;
        ctx->r[10] = wheel + obj::kUnivPos;
        const float radius = rd_f32(ctx, t + tire::kRadius);
        float_routine(ctx, game::carsim::kInitContacttyp, 0x41920u,
                      {radius * G(kNearScale), radius * G(kFarScale), rd_f32(ctx, chassis + obj::kDt)});
    }
}

void do_tires_surface(PPCContext* ctx, uint32_t c) {
    const float z = G(kTireZero), one = G(kTireOne);
    fill_f32(ctx, c + kReservedVector, 3, z);
    fill_f32(ctx, c + kGroundNormal, 3, z);
    float count = z;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t t = rd32(ctx, c + kTire + 4 * i), contact = t + tire::kContact;
        bool found = false;
        if (rd32(ctx, contact + kContactQuads) != 0) {
            routine(ctx, game::carsim::kFindQuad, 0x419d4u, {contact});
            found = rd8(ctx, contact + kContactFound) != 0;
        }
        if (!found) {
            wr32(ctx, t + tire::kGroundPoint, kDefaultPoint);
            wr32(ctx, t + tire::kGroundNormal, kDefaultNormal);
            continue;
        }
        const uint32_t info = rd32(ctx, contact + kContactResult);
        wr32(ctx, t + tire::kGroundPoint, info + kInfoPoint);
        wr32(ctx, t + tire::kGroundNormal, info + kInfoNormal);
        add_vec(ctx, c + kGroundNormal, rd_vec(ctx, info + kInfoNormal));
        count = count + one;
    }
    if (count > z) {
        const float f = one / count;
        for (uint32_t j = 0; j < 3; ++j) wr_f32(ctx, c + kGroundNormal + 4 * j, rd_f32(ctx, c + kGroundNormal + 4 * j) * f);
    } else {
        wr_f32(ctx, c + kGroundNormal + 4, one);
    }
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_stdbrakefn__416b8(PPCContext* ctx) {
    car::stdbrakefn(ctx, ctx->r[3], ctx->r[4]);
    return 0;
}

uint64_t FN_init_tires_surface__4185c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], s = ctx->r[4];
    frame_enter(ctx, car::kFrame);
    car::init_tires_surface(ctx, c, s, ctx->r[1]);
    frame_leave(ctx, car::kFrame);
    return 0;
}

uint64_t FN_do_tires_surface__4195c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, car::kFrame);
    car::do_tires_surface(ctx, c);
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_stdbrakefn__416b8), GAME_ROW(FN_init_tires_surface__4185c),
                                  GAME_ROW(FN_do_tires_surface__4195c)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
