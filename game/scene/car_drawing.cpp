// Car drawing: once per frame and view each visible car fires its wheels'
// sparks, links its body pods (each of the first five from the body or the
// alternate body by its swap level, masked pods left out), places the four
// wheels on the body, turns each wheel's tire plane towards the eye and
// links the wheels. The showroom draws the body and the two wheels of the
// side the viewer sees.
//
// A car without a body group (a row the car data has none for) is drawn as
// nothing rather than read through address 0.
#include "game/camera/effects.h"
#include "game/scene/car_model.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 64;

// Image constants.
constexpr uint32_t kSparkRange = 0x124e78u;
constexpr uint32_t kSwapThreshold = 0x124e70u, kTireBias = 0x124e74u;
constexpr uint32_t kBodyPodMasks = 0x17ce50u;  // six masks, body pods 0..5
constexpr uint32_t kMaskedPods = 6, kSwappablePods = 5;

uint32_t wheel(PPCContext* ctx, uint32_t c, uint32_t w) { return rd32(ctx, c + car::kWheels + 4 * w); }

uint32_t add_group(PPCContext* ctx, uint32_t group, uint32_t level, uint32_t head, uint32_t site) {
    return routine(ctx, kMsAddGroup, site, {group, level, head});
}

// Each wheel's matrix := its placement followed by the body's matrix, in
// the order 1, 2, 0, 3; wheels 0 and 3 turned half a turn about their z
// axis (rows 0 and 1 negated).
void place_wheels(PPCContext* ctx, uint32_t c, uint32_t site) {
    const uint32_t body_matrix = rd32(ctx, rd32(ctx, c + car::kBody) + kGroupMatrix);
    for (uint32_t w : {1u, 2u, 0u, 3u}) {
        const uint32_t m = rd32(ctx, wheel(ctx, c, w) + kGroupMatrix);
        routine(ctx, kAffineProduct, site, {m, rd32(ctx, c + car::kWheelPlace + 4 * w), body_matrix});
        if (w == 0 || w == 3) {
            routine(ctx, kVectorNegate, site + 4, {m, m});
            routine(ctx, kVectorNegate, site + 8, {m + 12, m + 12});
        }
        site += 0x20;
    }
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_Vector3D_Cross(r3 out, r4 a, r5 b): out = a x b, each component a
// fused multiply-subtract (the second product rounded first).
uint64_t FN_MS_Vector3D_Cross__23be4(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], a = ctx->r[4], b = ctx->r[5];
    auto e = [&](uint32_t base, uint32_t k) { return rd_f32(ctx, base + 4 * k); };
    wr_f32(ctx, out + 0, ppc_fms_single(e(a, 1), e(b, 2), e(a, 2) * e(b, 1)));
    wr_f32(ctx, out + 4, ppc_fms_single(e(a, 2), e(b, 0), e(a, 0) * e(b, 2)));
    wr_f32(ctx, out + 8, ppc_fms_single(e(a, 0), e(b, 1), e(a, 1) * e(b, 0)));
    return 0;
}

// MS_Rotate_tire_plane(r3 wheel group): pod 1 of a two-pod level 0 keeps
// the wheel's axle and position and turns about the axle to face the eye.
uint64_t FN_MS_Rotate_tire_plane__23c44(PPCContext* ctx) {
    const uint32_t g = ctx->r[3];
    if (rd32(ctx, g + lod(0) + kPodCount) != 2) return 0;
    frame_enter(ctx, kFrame);
    const uint32_t pods = rd32(ctx, g + lod(0) + kPods);
    const uint32_t w = rd32(ctx, pods + kPodMatrix);
    const uint32_t p = rd32(ctx, pods + kPodSize + kPodMatrix);
    const uint32_t cam = rd32(ctx, kCameraMatrixWord);
    for (uint32_t k = 0; k < 3; ++k) {
        wr32(ctx, p + kMatrixX + 4 * k, rd32(ctx, w + kMatrixX + 4 * k));
        wr32(ctx, p + 4 * k, rd32(ctx, w + 4 * k));
    }
    const uint32_t d = ctx->r[1] + 8;
    for (uint32_t k = 0; k < 3; ++k)
        wr_f32(ctx, d + 4 * k, rd_f32(ctx, w + kMatrixX + 4 * k) - rd_f32(ctx, cam + kMatrixX + 4 * k));
    routine(ctx, kMsVectorCross, 0x23cc0u, {p + 12, d, w});
    const float x = rd_f32(ctx, p + 12), y = rd_f32(ctx, p + 16), z = rd_f32(ctx, p + 20);
    ctx->f[1] = ppc_fma_single(z, z, ppc_fma_single(x, x, y * y)) + G(kTireBias);
    call(ctx, kRecipSqrt, 0x23cf8u);
    const float f = ctx->f[1];
    wr_f32(ctx, p + 12, x * f);
    wr_f32(ctx, p + 16, y * f);
    wr_f32(ctx, p + 20, z * f);
    routine(ctx, kMsVectorCross, 0x23d2cu, {p + 24, p + 12, w});
    frame_leave(ctx, kFrame);
    return 0;
}

// MS_addbody(r3 car, r4 level, r5 head word address): r3 = pods linked.
uint64_t FN_MS_addbody__23918(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], level = ctx->r[4], head = ctx->r[5];
    const uint32_t body = rd32(ctx, c + car::kBody);
    if (body == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    if (level != 0) {
        frame_enter(ctx, kFrame);
        add_group(ctx, body, level, head, 0x23938u);
        frame_leave(ctx, kFrame);
        return 0;
    }
    const uint32_t count = rd32(ctx, body + lod(0) + kPodCount);
    const uint32_t p = rd32(ctx, body + lod(0) + kPods);
    const uint32_t alt = rd32(ctx, c + car::kAltBody);
    const uint32_t q = alt != 0 ? rd32(ctx, alt + lod(0) + kPods) : p;
    uint32_t flags = rd32(ctx, c + car::kDrawFlags);
    if (G(kMercLights) > rd_f32(ctx, c + car::kBodySwitchLevel))
        flags |= car::kBodySwitched;
    else
        flags &= ~car::kBodySwitched;
    wr32(ctx, c + car::kDrawFlags, flags);
    const uint32_t visual = rd32(ctx, c + car::kVisual);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i < kMaskedPods && (rd32(ctx, kBodyPodMasks + 4 * i) & flags) != 0) continue;
        const bool swapped = i < kSwappablePods && visual != 0 &&
                             rd_f32(ctx, visual + car::kSwapLevels + 4 * i) > G(kSwapThreshold);
        const uint32_t pod = (swapped ? q : p) + kPodSize * i;
        wr32(ctx, pod + kPodNext, rd32(ctx, head));
        wr32(ctx, head, pod);
        ++n;
    }
    ctx->r[3] = n;
    return 0;
}

// MS_addcar(r3 car, r4 level, r5 head word address): r3 = pods linked.
uint64_t FN_MS_addcar__23d70(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], level = ctx->r[4], head = ctx->r[5];
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t visual = rd32(ctx, c + car::kVisual);
        if (visual != 0) {
            for (uint32_t w = 0; w < 4; ++w) {
                const uint32_t spark = visual + car::kSparkLevels + 4 * w;
                if (rd_f32(ctx, spark) > G(kMerc96)) {
                    ctx->f[1] = G(kSparkRange);
                    call(ctx, game::effects::kRandf, 0x23dc0u);
                    if (rd_f32(ctx, spark) > ctx->f[1])
                        routine(ctx, kEfMakeSpark, 0x23de0u, {rd32(ctx, wheel(ctx, c, w) + kGroupMatrix)});
                }
                wr_f32(ctx, spark, G(kSceneZero));
            }
        }
        if (rd32(ctx, c + car::kDrawFlags) & car::kNotDrawn) return 0u;
        if (rd32(ctx, c + car::kBody) == 0) return 0u;
        uint32_t n = routine(ctx, kMsAddBody, 0x23e20u, {c, level, head});
        if (rd32(ctx, c + car::kDrawFlags) & car::kNoWheels) return n;
        place_wheels(ctx, c, 0x23e40u);
        if (rd32(ctx, kCameraMatrixWord) != 0)
            for (uint32_t w = 0; w < 4; ++w) routine(ctx, kMsRotateTirePlane, 0x23ec8u + 8 * w, {wheel(ctx, c, w)});
        for (uint32_t w = 0; w < 4; ++w) n += add_group(ctx, wheel(ctx, c, w), level, head, 0x23ef4u + 0x10 * w);
        return n;
    });
    return 0;
}

// MS_addcar_showroom(r3 car, r4 level, r5 head word address, f1 side):
// the body and the two wheels of the side in view, with the showroom's
// extra group on a wheel of the other side.
uint64_t FN_MS_addcar_showroom__23f80(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], level = ctx->r[4], head = ctx->r[5];
    const float side = ctx->f[1];
    in_frame(ctx, kFrame, [&](uint32_t) {
        if (rd32(ctx, c + car::kBody) == 0) return 0u;
        uint32_t n = routine(ctx, kMsAddBody, 0x23fa8u, {c, level, head});
        if (rd32(ctx, c + car::kDrawFlags) & car::kNoWheels) return n;
        place_wheels(ctx, c, 0x23fc8u);
        const uint32_t extra = rd32(ctx, kShowroomGroupC);
        uint32_t hold;
        if (G(kSideThreshold) > side) {
            n += add_group(ctx, wheel(ctx, c, 0), level, head, 0x24060u);
            n += add_group(ctx, wheel(ctx, c, 3), level, head, 0x24070u);
            hold = wheel(ctx, c, 1);
        } else {
            n += add_group(ctx, wheel(ctx, c, 1), level, head, 0x24094u);
            n += add_group(ctx, wheel(ctx, c, 2), level, head, 0x240a4u);
            hold = wheel(ctx, c, 0);
        }
        assign_property(ctx, extra, 0, rd32(ctx, hold + kGroupMatrix), 0x240c0u);
        n += add_group(ctx, extra, level, head, 0x240d4u);
        return n;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_Vector3D_Cross__23be4), GAME_ROW(FN_MS_Rotate_tire_plane__23c44), GAME_ROW(FN_MS_addbody__23918),
    GAME_ROW(FN_MS_addcar__23d70),         GAME_ROW(FN_MS_addcar_showroom__23f80),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
