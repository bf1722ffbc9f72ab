// Race views and the eased glide: a view names the destination points of
// the eye and the target; a switch starts a glide of each from where it
// stands, with an eased start and stop, that also carries the
// destination's own motion so that it lands on a moving point. The
// car-attached destination points, the car's heading and roll and the
// second view matrix are recomputed from the car matrix every frame.
#include "game/camera/camera.h"
#include "game/libs/libs.h"
#include "game/physics/vec.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 64;
// Cam_TweenTo's frame: the eye and target tables (eight words each) at +8
// and +40, ending at +72, inside the frame.
constexpr uint32_t kTweenFrame = 80;
constexpr uint32_t kViewEyePoints = 0x17764cu, kViewTargetPoints = 0x17766cu, kViewCount = 8;
constexpr uint32_t kMaxGlideFrames = 60;
constexpr uint32_t kCarRaise = 0x10956cu;  // P2's height above the car
// Car-relative points (x, y, z in the car's frame) and the .data matrices.
constexpr uint32_t kCarPointP0 = 0x1777f4u, kCarPointP1 = 0x1777dcu, kCarPointP3 = 0x177800u,
                   kCarPointP4 = 0x1777e8u, kCarPointP7 = 0x17780cu, kCarPointP9 = 0x177818u,
                   kCarPointP10 = 0x177824u;
constexpr uint32_t kSecondViewLocal = 0x1776ecu, kCamYawMatrix = 0x1776bcu, kCamUnyawedCar = 0x17768cu;
// CameraTween words.
namespace tween {
constexpr uint32_t kAccel = 0, kLastDest = 16, kVelocity = 32, kMoved = 48, kDest = 52;
constexpr uint32_t kRising = 56, kFalling = 60, kZero = 64, kRate = 68;
}  // namespace tween


}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Cam_TweenTo(r3 RaceCamera, r4 view or -1 for the previous one, r5 frames,
// or minus a speed in world units per frame).
uint64_t FN_Cam_TweenTo__08e4c(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3];
    int32_t view = static_cast<int32_t>(ctx->r[4]);
    const int32_t frames = static_cast<int32_t>(ctx->r[5]);
    in_frame(ctx, kTweenFrame, [&](uint32_t frame) {
        const uint32_t eyes = frame + 8, targets = frame + 40;
        copy_guest_words(ctx, eyes, kViewEyePoints, 4 * kViewCount);
        copy_guest_words(ctx, targets, kViewTargetPoints, 4 * kViewCount);
        if (view == -1) {
            const int32_t now = static_cast<int32_t>(rd32(ctx, camera + cam::kView));
            view = now == 0 ? 3 : now - 1;
        }
        // A view the tables do not hold keeps the current one.
        if (view < 0 || view >= static_cast<int32_t>(kViewCount)) return 0u;
        const uint32_t e = rd32(ctx, eyes + 4 * static_cast<uint32_t>(view));
        const uint32_t t = rd32(ctx, targets + 4 * static_cast<uint32_t>(view));
        if (e >= cam::kPointCount || t >= cam::kPointCount) return 0u;
        const uint32_t pe = camera + point(e), pt = camera + point(t);
        int32_t n = frames;
        if (frames < 0) {
            const uint32_t eye = camera + cam::kEye;
            const float dx = rd_f32(ctx, eye) - rd_f32(ctx, pe);
            const float dy = rd_f32(ctx, eye + 4) - rd_f32(ctx, pe + 4);
            const float dz = rd_f32(ctx, eye + 8) - rd_f32(ctx, pe + 8);
            ctx->f[1] = dx * dx + dy * dy + dz * dz;
            call(ctx, game::libs::kSqrt, 0x08ed8u);
            const float d = ctx->f[1];
            const float speed = guest_itof(ctx, -frames, 0x08ef4u);
            n = ppc_fctiwz(d / speed);
            if (n > static_cast<int32_t>(kMaxGlideFrames)) n = kMaxGlideFrames;
        }
        routine(ctx, kTweenInit, 0x08f4cu, {camera + cam::kEyeTween, camera + cam::kEye, pe, static_cast<uint32_t>(n)});
        routine(ctx, kTweenInit, 0x08f7cu,
                {camera + cam::kTargetTween, camera + cam::kTarget, pt, static_cast<uint32_t>(n)});
        wr32(ctx, camera + cam::kView, static_cast<uint32_t>(view));
        return 0u;
    });
    return 0;
}

// Cam_TweenInit(r3 CameraTween, r4 point to move, r5 destination, r6 N):
// a glide of N frames up and N frames down, or a jump when N is 0.
uint64_t FN_Cam_TweenInit__08b60(PPCContext* ctx) {
    const uint32_t t = ctx->r[3], cur = ctx->r[4], dest = ctx->r[5];
    const int32_t n = static_cast<int32_t>(ctx->r[6]);
    frame_enter(ctx, 32);
    wr32(ctx, t + tween::kMoved, cur);
    wr32(ctx, t + tween::kDest, dest);
    wr32(ctx, t + tween::kFalling, static_cast<uint32_t>(n));
    wr32(ctx, t + tween::kRising, static_cast<uint32_t>(n));
    if (n == 0) {
        copy_guest_words(ctx, cur, dest, 16);
    } else {
        copy_guest_words(ctx, t + tween::kLastDest, dest, 16);
        const float nf = guest_itof(ctx, n, 0x08bb0u);
        const float z = G(kZ), c = G(kOne);
        wr_f32(ctx, t + tween::kZero, z);
        for (uint32_t k = 0; k < 4; ++k) wr_f32(ctx, t + tween::kVelocity + 4 * k, z);
        wr_f32(ctx, t + tween::kRate, c / nf);
        const float scale = c / (nf * nf);
        for (uint32_t k = 0; k < 4; ++k)
            wr_f32(ctx, t + tween::kAccel + 4 * k, (rd_f32(ctx, dest + 4 * k) - rd_f32(ctx, cur + 4 * k)) * scale);
    }
    frame_leave(ctx, 32);
    return 0;
}

// Cam_TweenDo(r3 CameraTween): one frame of the glide.
uint64_t FN_Cam_TweenDo__08c88(PPCContext* ctx) {
    const uint32_t t = ctx->r[3];
    const uint32_t cur = rd32(ctx, t + tween::kMoved), dest = rd32(ctx, t + tween::kDest);
    for (uint32_t k = 0; k < 4; ++k) {
        const float moved = rd_f32(ctx, dest + 4 * k) - rd_f32(ctx, t + tween::kLastDest + 4 * k);
        wr_f32(ctx, cur + 4 * k, rd_f32(ctx, cur + 4 * k) + moved);
    }
    copy_guest_words(ctx, t + tween::kLastDest, dest, 16);
    const int32_t falling = static_cast<int32_t>(rd32(ctx, t + tween::kFalling));
    if (falling == 0) {
        copy_guest_words(ctx, cur, dest, 16);
        return 0;
    }
    if (rd32(ctx, kRacePaused) != 0) return 0;
    const int32_t rising = static_cast<int32_t>(rd32(ctx, t + tween::kRising));
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t v = t + tween::kVelocity + 4 * k;
        const float a = rd_f32(ctx, t + tween::kAccel + 4 * k);
        wr_f32(ctx, v, rising != 0 ? rd_f32(ctx, v) + a : rd_f32(ctx, v) - a);
    }
    if (rising != 0)
        wr32(ctx, t + tween::kRising, static_cast<uint32_t>(rising - 1));
    else
        wr32(ctx, t + tween::kFalling, static_cast<uint32_t>(falling - 1));
    for (uint32_t k = 0; k < 4; ++k)
        wr_f32(ctx, cur + 4 * k, rd_f32(ctx, cur + 4 * k) + rd_f32(ctx, t + tween::kVelocity + 4 * k));
    return 0;
}

// Cam_SetPoints(r3 RaceCamera): the car-attached points from this frame's
// car matrix, the car's heading and roll, and the second view matrix.
uint64_t FN_Cam_SetPoints__08fd8(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t m = rd32(ctx, camera + cam::kCarMatrix);
        const auto carry = [&](uint32_t k, uint32_t local, uint32_t site) {
            routine(ctx, kPointTransform, site, {camera + point(k), local, m});
        };
        routine(ctx, kAffineProduct, 0x08ffcu, {rd32(ctx, kMirrorCameraMatrixWord), kSecondViewLocal, m});
        carry(1, kCarPointP1, 0x0900cu);
        carry(4, kCarPointP4, 0x0901cu);
        const uint32_t p2 = camera + point(2);
        wr_f32(ctx, p2, rd_f32(ctx, m + 36));
        wr_f32(ctx, p2 + 4, rd_f32(ctx, m + 40) + G(kCarRaise));
        wr_f32(ctx, p2 + 8, rd_f32(ctx, m + 44));
        carry(3, kCarPointP3, 0x09050u);
        const uint32_t p0 = frame + 8;
        copy_guest_words(ctx, p0, kCarPointP0, 12);
        carry(0, p0, 0x09078u);
        carry(7, kCarPointP7, 0x09088u);
        carry(9, kCarPointP9, 0x09098u);
        carry(10, kCarPointP10, 0x090a8u);

        const float heading = -float_routine(ctx, kAtan2f, 0x090b8u, {rd_f32(ctx, m + 24), rd_f32(ctx, m + 32)});
        wr_f32(ctx, camera + cam::kHeading, heading);
        const float c = float_routine(ctx, kCos, 0x090c8u, {heading});
        const float s = float_routine(ctx, kSin, 0x090d4u, {heading});
        wr_f32(ctx, kCamYawMatrix, c);
        wr_f32(ctx, kCamYawMatrix + 32, c);
        wr_f32(ctx, kCamYawMatrix + 24, s);
        wr_f32(ctx, kCamYawMatrix + 8, -s);
        routine(ctx, kAffineProduct, 0x09100u, {kCamUnyawedCar, m, kCamYawMatrix});
        const float roll =
            -float_routine(ctx, kAtan2f, 0x09114u, {rd_f32(ctx, kCamUnyawedCar + 12), rd_f32(ctx, kCamUnyawedCar + 16)});
        wr_f32(ctx, camera + point(1) + 12, roll);
        wr_f32(ctx, camera + point(4) + 12, roll);
        const float z = G(kZ);
        wr_f32(ctx, camera + point(6) + 12, z);
        wr_f32(ctx, camera + point(5) + 12, z);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Cam_TweenTo__08e4c),
    GAME_ROW(FN_Cam_TweenInit__08b60),
    GAME_ROW(FN_Cam_TweenDo__08c88),
    GAME_ROW(FN_Cam_SetPoints__08fd8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
