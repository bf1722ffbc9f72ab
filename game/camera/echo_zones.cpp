// Echo zones: four-corner track regions whose first edge is the zone's
// axis. The echo fades in over the ramp length after the axis start, is
// full along the middle, fades out before the (scaled) axis end, and is off
// above the zone's ceiling. The zone that held the car is kept as the next
// search's hint.
#include "game/camera/camera.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 32;
constexpr uint32_t kEchoZones = 0x17a87cu, kEchoCurrentZone = 0x17a878u;
constexpr uint32_t kEchoE = 0x112848u, kEchoOff = 0x11284cu, kEchoFull = 0x112850u;
// Zone record words.
constexpr uint32_t kAxisAX = 4, kAxisAZ = 8, kAxisBX = 12, kAxisBZ = 16, kRamp = 40, kCeiling = 44, kKind = 48;

}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Echo_Init(r3 echo-zone list or 0).
uint64_t FN_Echo_Init__126e8(PPCContext* ctx) {
    wr32(ctx, kEchoCurrentZone, 0);
    wr32(ctx, kEchoZones, ctx->r[3]);
    return 0;
}

// Echo_Test(r3 car object: x, y, z at +36, +40, +44; r4 address of the
// echo kind): f1 = the echo amount.
uint64_t FN_Echo_Test__12700(PPCContext* ctx) {
    const uint32_t obj = ctx->r[3], kind = ctx->r[4];
    frame_enter(ctx, kFrame);
    wr32(ctx, kind, 0);
    const float off = G(kEchoOff);
    float result = off;
    const uint32_t zones = rd32(ctx, kEchoZones);
    if (zones != 0) {
        const uint32_t zone = routine(ctx, kFindRegion, 0x12738u, {zones, rd32(ctx, kEchoCurrentZone), obj});
        wr32(ctx, kEchoCurrentZone, zone);
        if (zone != 0 && !(rd_f32(ctx, obj + 40) > rd_f32(ctx, zone + kCeiling))) {
            wr32(ctx, kind, static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, zone + kKind))));
            const float ax = rd_f32(ctx, zone + kAxisAX), az = rd_f32(ctx, zone + kAxisAZ);
            const float dx = rd_f32(ctx, zone + kAxisBX) - ax, dz = rd_f32(ctx, zone + kAxisBZ) - az;
            ctx->f[1] = dx * dx + dz * dz + G(kEchoE);
            call(ctx, kRecipSqrt, 0x127b0u);
            const float s = ctx->f[1];
            const float t = (rd_f32(ctx, obj + 36) - ax) * (dx * s) + (rd_f32(ctx, obj + 44) - az) * (dz * s);
            const float lc = G(kEchoFull) / s;
            const float ramp = rd_f32(ctx, zone + kRamp);
            if (t < off || t > lc)
                result = off;
            else if (t < ramp)
                result = t / ramp;
            else if (lc - t < ramp)
                result = (lc - t) / ramp;
            else
                result = G(kEchoFull);
        }
    }
    frame_leave(ctx, kFrame);
    ctx->f[1] = result;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Echo_Init__126e8),
    GAME_ROW(FN_Echo_Test__12700),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
