// Rotation helpers of the effect module: a turn about a matrix's own z or
// y axis, an effect object's spin about the world axes, and the track's
// turning wheel prop, which spins about its own z axis standing at the yaw
// it was loaded with.
#include "game/camera/effects.h"
#include "game/physics/vec.h"

namespace tessel::game::effects {
namespace {

constexpr uint32_t kFrame = 96;
constexpr uint32_t kTurnZTemplate = 0x17a880u, kTurnYTemplate = 0x17a8b0u;
constexpr uint32_t kSpinStep = 0x113cc8u, kSpinWrap = 0x113cccu;


// r3 = A, f1 = t: A = R x A, R the template with the turn written into the
// plane of axes a and b: R[a][a] = R[b][b] = cos t, R[a][b] = -sin t,
// R[b][a] = sin t.
void turn(PPCContext* ctx, uint32_t templ, uint32_t a, uint32_t b, uint32_t site) {
    const uint32_t m = ctx->r[3];
    const float t = ctx->f[1];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t r = frame + 8;
        copy_guest_words(ctx, r, templ, kMatrixSize);
        const float c = float_routine(ctx, camera::kCos, site, {t});
        const float s = float_routine(ctx, camera::kSin, site + 8, {t});
        wr_f32(ctx, r + 4 * (3 * a + a), c);
        wr_f32(ctx, r + 4 * (3 * a + b), -s);
        wr_f32(ctx, r + 4 * (3 * b + a), s);
        wr_f32(ctx, r + 4 * (3 * b + b), c);
        routine(ctx, camera::kRowProduct, site + 0x40, {m, r, m});
        return 0u;
    });
}

}  // namespace
}  // namespace tessel::game::effects

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::effects;

extern "C" {

// turnZ(r3 matrix, f1 angle): the matrix turned about its own z axis.
uint64_t FN_turnZ__12854(PPCContext* ctx) {
    turn(ctx, kTurnZTemplate, 0, 1, 0x12878u);
    return 0;
}

// turnY(r3 matrix, f1 angle): the matrix turned about its own y axis.
uint64_t FN_turnY__128e4(PPCContext* ctx) {
    turn(ctx, kTurnYTemplate, 0, 2, 0x12908u);
    return 0;
}

// EF_ObjectRotate(r3 EFObject): the object's matrix spun by the angles at
// +28, +32, +36 about the world axes through its position.
uint64_t FN_EF_ObjectRotate__13464(PPCContext* ctx) {
    const uint32_t object = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t m = matrix_of(ctx, object);
        const float a = rd_f32(ctx, object + obj::kField28), b = rd_f32(ctx, object + obj::kField32),
                    c = rd_f32(ctx, object + obj::kField36);
        const float sa = float_routine(ctx, camera::kSin, 0x13490u, {a});
        const float ca = float_routine(ctx, camera::kCos, 0x1349cu, {a});
        const float sb = float_routine(ctx, camera::kSin, 0x134a8u, {b});
        const float cb = float_routine(ctx, camera::kCos, 0x134b4u, {b});
        const float sc = float_routine(ctx, camera::kSin, 0x134c0u, {c});
        const float cc = float_routine(ctx, camera::kCos, 0x134ccu, {c});
        const float r[9] = {
            cb * cc + sa * sb * sc, ca * sc, sa * cb * sc - sb * cc,
            sa * sb * cc - cb * sc, ca * cc, sb * sc + sa * cb * cc,
            ca * sb,                -sa,     ca * cb,
        };
        const uint32_t rm = frame + 8;
        for (uint32_t k = 0; k < 9; ++k) wr_f32(ctx, rm + 4 * k, r[k]);
        routine(ctx, camera::kRowProduct, 0x13540u, {m, m, rm});
        return 0u;
    });
    return 0;
}

// EF_TurnFWheel(r3 the wheel prop's model group): one frame of its spin.
uint64_t FN_EF_TurnFWheel__12974(PPCContext* ctx) {
    const uint32_t group = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        float spin = rd_f32(ctx, kWheelSpin) + G(kSpinStep);
        const float wrap = G(kSpinWrap);
        if (spin > wrap) spin = spin - wrap;
        wr_f32(ctx, kWheelSpin, spin);
        const uint32_t t = frame + 8;
        copy_guest_words(ctx, t, kMatrixTemplate, kMatrixSize);
        ctx->f[1] = rd_f32(ctx, kWheelYaw);
        routine(ctx, kTurnY, 0x129d8u, {t});
        ctx->f[1] = rd_f32(ctx, kWheelSpin);
        routine(ctx, kTurnZ, 0x129e8u, {t});
        const uint32_t m = rd32(ctx, rd32(ctx, group + kGroupFirstPod) + kPodMatrix);
        kernel(ctx, camera::kMemMove, 0x12a04u, {m, t, kRotationSize});
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_turnZ__12854),
    GAME_ROW(FN_turnY__128e4),
    GAME_ROW(FN_EF_ObjectRotate__13464),
    GAME_ROW(FN_EF_TurnFWheel__12974),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
