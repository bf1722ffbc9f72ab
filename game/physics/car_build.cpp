// create_car and delete_car: a full-model car is one car record holding a
// chassis object under the world's root and four wheel objects under the
// chassis, with the tire, brake and mount connections of the wheel set-up,
// the optional anti-roll bars, aerodynamics, powertrain, tire contact
// searches and bumpers. Construction has no error return: every allocation
// failure ends the task through punt with the image's message.
#include "game/libs/libs.h"
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::car {
namespace {

constexpr uint32_t kAllocLine = 30, kFreeLine = 176;
constexpr uint32_t kNoCarMessage = 0x13ebc8u;
constexpr uint32_t kNoObjectMessage = 0x13ebe7u;
constexpr uint32_t kNoBarMessage = 0x13ec06u;
constexpr uint32_t kWheelNameFormat = 0x13ebfdu;

constexpr uint32_t kFrame = 48;

// A new object under parent, or punt when none can be had.
uint32_t new_object(PPCContext* ctx, uint32_t parent, uint32_t site, uint32_t punt_site) {
    const uint32_t o = routine(ctx, game::physics::kGetObject, site, {parent});
    if (o == 0) punt(ctx, kNoObjectMessage, punt_site);
    return o;
}

// An anti-roll bar from wheel a to wheel b when the set-up's stiffness at
// bar differs from the no-bar mark (a NaN differs too).
bool add_bar(PPCContext* ctx, uint32_t car, uint32_t s, uint32_t bar, uint32_t a, uint32_t b, uint32_t site) {
    if (rd_f32(ctx, s + bar) == G(physics::kCarZero)) return true;
    const uint32_t node = routine(ctx, game::physics::kAddFconlist, site, {rd32(ctx, car + kWheel + 4 * a), 0});
    if (node == 0) {
        punt(ctx, kNoBarMessage, site + 0x14);
        return false;
    }
    wr32(ctx, node + fcon::kForceFn, kFnArbarfn);
    wr32(ctx, node + fcon::kOther, rd32(ctx, car + kWheel + 4 * b));
    wr32(ctx, node + fcon::kParams, rd32(ctx, s + bar));
    wr32(ctx, node + fcon::kParams + 4, rd32(ctx, s + bar + 4));
    return true;
}

uint32_t create_car(PPCContext* ctx, uint32_t simcomm) {
    const uint32_t s = simcomm + comm::kSetup;
    const uint32_t w = rd32(ctx, simcomm + comm::kWorld);

    const uint32_t car = routine(ctx, game::libs::kMallocDebug, 0x3d8f0u, {kSize, physics::kCarSource, kAllocLine});
    if (car == 0) {
        punt(ctx, kNoCarMessage, 0x3d904u);
        return 0;
    }
    kernel(ctx, kMemSet, 0x3d914u, {car, 0, kSize});
    wr8(ctx, car + kTireTempOff, rd8(ctx, s + setup::kTireTempOff));
    wr32(ctx, car + kSetup, s);

    const uint32_t chassis = new_object(ctx, rd32(ctx, w + world::kRootObject), 0x3d92cu, 0x3d93cu);
    if (chassis == 0) return 0;
    wr32(ctx, chassis + obj::kStepPeriod, rd32(ctx, s + setup::kObjectStepPeriod));
    routine(ctx, game::physics::kSetSubtreeObjDt, 0x3d950u, {chassis});
    wr32(ctx, car + kChassis, chassis);

    const float mass = rd_f32(ctx, s + setup::kMass);
    wr32(ctx, chassis + obj::kMass, rd32(ctx, s + setup::kMass));
    wr_f32(ctx, chassis + obj::kInvMass, G(physics::kCarOne) / mass);
    copy_guest_words(ctx, chassis + obj::kInertia, s + setup::kInertia, 36);
    routine(ctx, game::physics::kCalcDerivedValues, 0x3d9b8u, {chassis});

    copy_guest_words(ctx, chassis + obj::kRelPos, s + setup::kStartPos, 12);
    copy_guest_words(ctx, chassis + obj::kVel, s + setup::kStartVel, 12);
    copy_guest_words(ctx, chassis + obj::kRelOrient, s + setup::kStartOrient, 36);
    kernel(ctx, kStrcpy, 0x3da40u, {chassis + obj::kName, s + setup::kChassisName});

    copy_guest_words(ctx, car + kEngine, rd32(ctx, s + setup::kEngineBlock), kEngineSize);
    copy_guest_words(ctx, car + kTransmission, rd32(ctx, s + setup::kTransmissionBlock), kTransmissionSize);
    wr32(ctx, car + kAmbientTemp, rd32(ctx, s + setup::kAmbientTemp));
    routine(ctx, kFnInitEngtyp, 0x3daa8u, {car + kEngine});

    wr32(ctx, chassis + obj::kCarWord548, rd32(ctx, s + setup::kChassisWord));
    wr32(ctx, car + kSimcomm, simcomm);

    // Wheels 3, 2, 1, 0: each goes to the head of the chassis' children,
    // so the child list reads wheel 0, 1, 2, 3.
    for (int i = 3; i >= 0; --i) {
        const uint32_t wheel = new_object(ctx, chassis, 0x3dad0u, 0x3dae0u);
        if (wheel == 0) return 0;
        wr32(ctx, car + kWheel + 4 * i, wheel);
        ctx->r[3] = wheel + obj::kName;
        ctx->r[4] = kWheelNameFormat;
        ctx->r[5] = static_cast<uint32_t>(i);
        ctx->cr &= ~kCrFloatArgs;
        selector_call(ctx, 1, kSprintf, 0x3db04u);
        copy_guest_words(ctx, wheel + obj::kVel, s + setup::kStartVel, 12);
    }
    wr32(ctx, chassis + obj::kCarWord544, 1);
    wr32(ctx, chassis + obj::kCarWord540, rd32(ctx, physics::kDeepest));

    routine(ctx, kFnSetupWheels, 0x3db54u, {chassis, car});
    if (!add_bar(ctx, car, s, setup::kFrontBar, 0, 1, 0x3db74u)) return 0;
    if (!add_bar(ctx, car, s, setup::kRearBar, 2, 3, 0x3dbc4u)) return 0;

    routine(ctx, kFnInitAero, 0x3dc10u, {car});
    ctx->r[3] = car;
    float_routine(ctx, kFnInitTransmission, 0x3dc20u, {rd_f32(ctx, w + world::kDt)});
    routine(ctx, kFnInitTiresSurface, 0x3dc30u, {car, s});
    routine(ctx, kFnInitBumpers, 0x3dc40u, {car, s});
    wr32(ctx, car + kSimple, 0);
    routine(ctx, game::physics::kSetSubtreeUnivPosOrient, 0x3dc58u, {rd32(ctx, rd32(ctx, w + world::kRootObject) + obj::kFirstChild)});
    // Held until the first GO sets the mailbox running.
    wr32(ctx, chassis + obj::kHalted, 1);
    return car;
}

}  // namespace
}  // namespace tessel::game::car

using namespace tessel;
using namespace tessel::game;

extern "C" {

uint64_t FN_create_car__3d8c4(PPCContext* ctx) {
    in_frame(ctx, car::kFrame, [&](uint32_t) { return car::create_car(ctx, ctx->r[3]); });
    return 0;
}

// Frees the car's whole object tree (every connection's data block with it)
// and then the record; everything else lives inside the record.
uint64_t FN_delete_car__3d540(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    if (c == 0) return 0;
    frame_enter(ctx, car::kFrame);
    routine(ctx, game::physics::kCleanupTree, 0x3d55cu, {rd32(ctx, c + car::kChassis)});
    routine(ctx, game::libs::kFreeDebug, 0x3d570u, {c, physics::kCarSource, car::kFreeLine});
    frame_leave(ctx, car::kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_create_car__3d8c4), GAME_ROW(FN_delete_car__3d540)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
