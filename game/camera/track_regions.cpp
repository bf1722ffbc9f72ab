// Track regions: convex areas of the ground plane given as float-encoded
// corner lists, each followed by a payload. The inside test tells whether
// a ground point lies in one region; the list search finds the region of a
// list that holds an object, preferring the one that held it last time.
//
// A record whose two lengths do not move the walk forward ends the search
// (no region found), so a malformed list cannot hold the search forever.
#include "game/camera/camera.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 32;

int32_t length(PPCContext* ctx, uint32_t word) { return ppc_fctiwz(rd_f32(ctx, word)); }

bool inside(PPCContext* ctx, uint32_t point, uint32_t region, uint32_t site) {
    return routine(ctx, kTestRegion, site, {point, region}) != 0;
}

}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Cam_test_region(r3 point: x at +0, z at +8; r4 region): r3 = 1 inside.
uint64_t FN_Cam_test_region__082b0(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], r = ctx->r[4];
    const float qx = rd_f32(ctx, q), qz = rd_f32(ctx, q + 8), z = G(kZ);
    const int32_t n = ppc_fctiwz(rd_f32(ctx, r) - G(kOne));
    auto w = [&](int32_t i) { return rd_f32(ctx, r + 4 * static_cast<uint32_t>(i)); };
    for (int32_t k = 0; k < n; k += 2) {
        const float ax = w(1 + k), az = w(2 + k);
        const float bx = k + 2 < n ? w(3 + k) : w(1), bz = k + 2 < n ? w(4 + k) : w(2);
        const float cross = (qx - ax) * (bz - az) - (qz - az) * (bx - ax);
        if (cross > z) {
            ctx->r[3] = 0;
            return 0;
        }
    }
    ctx->r[3] = 1;
    return 0;
}

// Cam_find_camera_region(r3 list, r4 hint or 0, r5 object: x at +36, z at
// +44): r3 = the region holding the object, or 0.
uint64_t FN_Cam_find_camera_region__08368(PPCContext* ctx) {
    const uint32_t list = ctx->r[3], hint = ctx->r[4], point = ctx->r[5] + 36;
    in_frame(ctx, kFrame, [&](uint32_t) {
        if (hint != 0 && inside(ctx, point, hint, 0x08390u)) return hint;
        const float z = G(kZ);
        uint32_t r = list;
        if (rd_f32(ctx, r) == z) return 0u;
        for (;;) {
            if (inside(ctx, point, r, 0x083c4u)) return r;
            const int32_t p = length(ctx, r);
            const int32_t d = length(ctx, r + 4 * static_cast<uint32_t>(p));
            const int64_t step = 4 * (int64_t{p} + d);
            if (step <= 0) return 0u;
            r += static_cast<uint32_t>(step);
            if (rd_f32(ctx, r) == z) return 0u;
        }
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Cam_test_region__082b0),
    GAME_ROW(FN_Cam_find_camera_region__08368),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
