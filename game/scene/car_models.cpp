// Car models: a CarModel record starts with the object header of a group,
// so a car sits on the car world list; it holds private copies of the
// body, alternate body and four wheel groups with their own matrices, the
// pod arrays copied and the geometry and texture records shared. Built
// once per car per race, rebuilt in place by the car set-up screens, and
// switched to transparent materials for the ghost car.
#include "game/scene/car_model.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 48;
constexpr uint32_t kCloneName = 0x125c54u, kBuildName = 0x125c5au;
constexpr uint32_t kTransparent = 7;

// The body group of row r and variant v (the alternate one with alt).
uint32_t body_entry(PPCContext* ctx, uint32_t r, uint32_t v, bool alt) {
    return rd32(ctx, rd32(ctx, kCarBodyTable) + r * 24 + v * 4 + (alt ? 96 : 0));
}
// Word k of the wheel table: 0 the wheel group, 1..6 the wheel texture sets.
uint32_t wheel_entry(PPCContext* ctx, uint32_t k) { return rd32(ctx, rd32(ctx, kCarWheelTable) + 4 * k); }

uint32_t new_matrix(PPCContext* ctx, uint32_t site) { return routine(ctx, kMsNewMatrix, site, {}); }
uint32_t clone(PPCContext* ctx, uint32_t group, uint32_t matrix, uint32_t site) {
    return routine(ctx, kMsCloneGroup, site, {group, matrix});
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_CloneGroup(r3 group or 0, r4 matrix): r3 = a copy of the group and
// its pod arrays, bound to the matrix; 0 for no group.
uint64_t FN_MS_CloneGroup__2542c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], m = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t saved = rd32(ctx, kAllocName);
        wr32(ctx, kAllocName, kCloneName);
        uint32_t n = 0;
        if (s != 0) {
            n = routine(ctx, kMsMyAlloc, 0x25468u, {kGroupSize, 0});
            kernel(ctx, kMemMove, 0x2547cu, {n, s, kGroupSize});
            const uint32_t levels = rd32(ctx, s + kLodCount);
            for (uint32_t level = 0; level < levels; ++level) {
                const uint32_t bytes = rd32(ctx, s + lod(level) + kPodCount) * kPodSize;
                const uint32_t pods = routine(ctx, kMsMyAlloc, 0x254a4u, {bytes, 0});
                wr32(ctx, n + lod(level) + kPods, pods);
                kernel(ctx, kMemMove, 0x254c0u, {pods, rd32(ctx, s + lod(level) + kPods), bytes});
            }
            assign_property(ctx, n, 0, m, 0x254e0u);
        }
        wr32(ctx, kAllocName, saved);
        return n;
    });
    return 0;
}

// MS_buildcar(r3 row, r4 variant, r5 texture set a, r6 texture set b):
// r3 = the new CarModel.
uint64_t FN_MS_buildcar__25508(PPCContext* ctx) {
    const uint32_t r = ctx->r[3], v = ctx->r[4], a = ctx->r[5], b = ctx->r[6];
    in_frame(ctx, kFrame, [&](uint32_t) {
        wr32(ctx, kAllocName, kBuildName);
        const uint32_t body_matrix = new_matrix(ctx, 0x25534u);
        const uint32_t c = routine(ctx, kMsMyAlloc, 0x25544u, {kCarSize, 0});
        kernel(ctx, kMemSet, 0x25558u, {c, 0, kCarSize});
        wr32(ctx, c + car::kBody, clone(ctx, body_entry(ctx, r, v, false), body_matrix, 0x25578u));
        wr32(ctx, c + car::kAltBody, clone(ctx, body_entry(ctx, r, v, true), body_matrix, 0x25598u));
        wr32(ctx, c + car::kWheelTexA, wheel_entry(ctx, a + 1));
        wr32(ctx, c + car::kWheelTexB, wheel_entry(ctx, b + 1));
        wr32(ctx, c + car::kModelRow, r);
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t wheel = clone(ctx, wheel_entry(ctx, 0), new_matrix(ctx, 0x255d4u), 0x255e4u);
            wr32(ctx, c + car::kWheels + 4 * w, wheel);
            // A second level-0 pod is the tire plane, turned on a matrix of its own.
            if (wheel != 0 && rd32(ctx, wheel + lod(0) + kPodCount) == 2)
                wr32(ctx, rd32(ctx, wheel + lod(0) + kPods) + kPodSize + kPodMatrix, new_matrix(ctx, 0x25608u));
            wr32(ctx, c + car::kWheelPlace + 4 * w, new_matrix(ctx, 0x2561cu));
        }
        wr32(ctx, c + car::kWheelTexBound, 0);
        wr32(ctx, c + car::kNullClone, clone(ctx, 0, 0, 0x25640u));
        const uint32_t body = rd32(ctx, c + car::kBody);
        if (body != 0) kernel(ctx, kMemMove, 0x25650u, {c, body, 16});
        wr32(ctx, c + kTypeFlags, car::kTypeCar);
        wr32(ctx, kAllocName, 0);
        return c;
    });
    return 0;
}

// MS_rebuildcar(r3 car, r4 row, r5 variant, r6 set a, r7 set b): the car
// shows another row's shared body groups on its own matrix.
uint64_t FN_MS_rebuildcar__2566c(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], r = ctx->r[4], v = ctx->r[5], a = ctx->r[6], b = ctx->r[7];
    frame_enter(ctx, kFrame);
    const uint32_t old_body = rd32(ctx, c + car::kBody);
    const uint32_t m = old_body != 0 ? rd32(ctx, old_body + kGroupMatrix) : rd32(ctx, c + kObjMatrix);
    const uint32_t body = body_entry(ctx, r, v, false), alt = body_entry(ctx, r, v, true);
    wr32(ctx, c + car::kBody, body);
    wr32(ctx, c + car::kAltBody, alt);
    assign_property(ctx, body, 0, m, 0x256c8u);
    if (alt != 0) assign_property(ctx, alt, 0, m, 0x256e0u);
    wr32(ctx, c + car::kWheelTexA, wheel_entry(ctx, a + 1));
    wr32(ctx, c + car::kWheelTexB, wheel_entry(ctx, b + 1));
    wr32(ctx, c + car::kModelRow, r);
    wr32(ctx, c + car::kWheelTexBound, 0);
    wr32(ctx, c + kObjMatrix, m);
    if (body != 0) wr32(ctx, body + kObjMatrix, m);
    if (alt != 0) wr32(ctx, alt + kObjMatrix, m);
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_CarTransparent(r3 car): the body, alternate body and wheels transparent.
uint64_t FN_MS_CarTransparent__237e0(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    frame_enter(ctx, kFrame);
    const uint32_t groups[] = {car::kBody, car::kAltBody, car::kWheels, car::kWheels + 4, car::kWheels + 8,
                               car::kWheels + 12};
    uint32_t site = 0x23800u;
    for (uint32_t off : groups) {
        const uint32_t grp = rd32(ctx, c + off);
        assign_property(ctx, grp, kTransparent, grp, site);
        site += 0x10;
    }
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_CloneGroup__2542c),
    GAME_ROW(FN_MS_buildcar__25508),
    GAME_ROW(FN_MS_rebuildcar__2566c),
    GAME_ROW(FN_MS_CarTransparent__237e0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
