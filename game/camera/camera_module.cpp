// The race camera module: race set-up of the camera record, and the frame
// update that moves the eye and target along their glides toward the
// current view's points (or hands the frame to the replay and TV camera),
// writes the model system's camera matrix and tells it through the
// view-class word whether the camera is at rest in a race view.
#include "game/camera/camera.h"
#include "game/draw3d/merc.h"
#include "game/shell/game_record.h"
#include "game/shell/replay.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 96;
constexpr uint32_t kStartY = 0x109570u;
constexpr uint32_t kFollow0Max = 0x109574u, kFollow0Height = 0x109578u;
constexpr uint32_t kFollow1Max = 0x10957cu, kFollow1Height = 0x109580u;
constexpr uint32_t kEndRaceRaise = 0x109584u;
constexpr uint32_t kStartTracks = 6, kDefaultListTracks = 5;
constexpr uint32_t kStartCountdown = 50;
constexpr uint32_t kFirstView = 3, kChaseView = 1, kChaseSpeed = 2;
// GameRecord fields.
constexpr uint32_t kViewOption = 92;
using replay::replay_on;
constexpr uint8_t kOptionForcedRegions = 2, kOptionTv = 2;
// The view-class word.
constexpr uint32_t kClassMoving = 3, kClassAtRest = 2, kClassOther = 1;

using game::record::game_record;
// Camera matrix position := eye, rotation := the look from eye to target
// with the eye's roll.
void look(PPCContext* ctx, uint32_t camera, uint32_t matrix, uint32_t site) {
    ctx->f[1] = rd_f32(ctx, camera + cam::kEye + 12);
    routine(ctx, game::merc::kMatrixLookAt, site, {matrix, camera + cam::kTarget, camera + cam::kEye});
}

}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Cam_InitModule(r3 RaceCamera, r4 the player car's world matrix).
uint64_t FN_Cam_InitModule__09190(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3], car = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t xs = frame + 8, zs = frame + 32, v = frame + 56;
        for (uint32_t k = 0; k < kStartTracks; ++k) {
            wr32(ctx, xs + 4 * k, rd32(ctx, kFollowStartX + 4 * k));
            wr32(ctx, zs + 4 * k, rd32(ctx, kFollowStartZ + 4 * k));
        }
        wr32(ctx, camera + cam::kCarMatrix, car);
        wr32(ctx, kCameraAreaWord, 0);
        const uint32_t td = rd32(ctx, kTrackData);
        const uint32_t i = rd32(ctx, td + track::kHeadingRule);
        // A track beyond the start-point table starts its followers at
        // x = z = 0 rather than at words past the table.
        const bool listed = i < kStartTracks;
        wr32(ctx, v, listed ? rd32(ctx, xs + 4 * i) : 0u);
        wr_f32(ctx, v + 4, G(kStartY));
        wr32(ctx, v + 8, listed ? rd32(ctx, zs + 4 * i) : 0u);
        wr32(ctx, camera + cam::kRegion, 0);
        // No entry left from an earlier race: until the car enters a camera
        // region the replay camera only turns toward the car.
        wr32(ctx, camera + cam::kEntry, 0);
        wr32(ctx, camera + cam::kCountdown, kStartCountdown);
        wr32(ctx, camera + cam::kStartWord, 0);
        routine(ctx, kSetPoints, 0x091ecu, {camera, 0});
        const float z = G(kZ);
        ctx->f[1] = G(kFollow0Max);
        ctx->f[2] = G(kFollow0Height);
        ctx->f[3] = z;
        routine(ctx, kFollowInit, 0x09214u, {camera + cam::kFollow0, v});
        ctx->f[1] = G(kFollow1Max);
        ctx->f[2] = G(kFollow1Height);
        ctx->f[3] = z;
        routine(ctx, kFollowInit, 0x09238u, {camera + cam::kFollow1, v});
        routine(ctx, kTweenTo, 0x0924cu, {camera, kFirstView, 0});
        if (rd32(ctx, td + track::kCameraRegions) == 0) {
            // A track beyond the default table gets an empty list: the image
            // constant z doubles as a list's end mark.
            const uint32_t list = i < kDefaultListTracks ? rd32(ctx, kDefaultRegionLists + 4 * i) : kZ;
            wr32(ctx, td + track::kCameraRegions, list);
        }
        if (rd8(ctx, game_record(ctx) + kViewOption) == kOptionForcedRegions)
            wr32(ctx, td + track::kCameraRegions, kDefaultRegions);
        return 0u;
    });
    return 0;
}

// Cam_Set_Fixed(r3 RaceCamera, r4 CameraPoint): P8 := the point.
uint64_t FN_Cam_Set_Fixed__09314(PPCContext* ctx) {
    const uint32_t p8 = ctx->r[3] + point(8), from = ctx->r[4];
    for (uint32_t k = 0; k < 4; ++k) wr32(ctx, p8 + 4 * k, rd32(ctx, from + 4 * k));
    return 0;
}

// Cam_Update(r3 RaceCamera): one race frame of the camera.
uint64_t FN_Cam_Update__09340(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t matrix = rd32(ctx, kCameraMatrixWord);
        if (rd8(ctx, game_record(ctx) + kViewOption) >= kOptionTv || replay_on(ctx, 0x09384u)) {
            routine(ctx, kNewReplay, 0x09494u, {camera});
            wr32(ctx, kCameraModeWord, kClassMoving);
            return 0u;
        }
        const uint32_t countdown = rd32(ctx, camera + cam::kCountdown);
        if (countdown != 0) {
            wr32(ctx, camera + cam::kCountdown, countdown - 1);
            if (countdown == 1)
                routine(ctx, kTweenTo, 0x093b8u, {camera, kChaseView, static_cast<uint32_t>(-int32_t{kChaseSpeed})});
        }
        routine(ctx, kSetPoints, 0x093c4u, {camera, 1});
        routine(ctx, kFollow, 0x093d8u, {camera, 6, 2, 0});
        routine(ctx, kFollow, 0x093ecu, {camera, 5, 3, 1});
        const uint32_t p6 = camera + point(6);
        wr_f32(ctx, p6 + 4, rd_f32(ctx, camera + cam::kTarget + 4) + G(kFollow0Height));
        routine(ctx, kTweenDo, 0x0940cu, {camera + cam::kEyeTween});
        routine(ctx, kTweenDo, 0x09418u, {camera + cam::kTargetTween});
        for (uint32_t k = 0; k < 3; ++k) wr32(ctx, matrix + 36 + 4 * k, rd32(ctx, camera + cam::kEye + 4 * k));
        look(ctx, camera, matrix, 0x0944cu);
        uint32_t view_class = kClassOther;
        if (rd32(ctx, camera + cam::kEyeTween + 60) != 0 || replay_on(ctx, 0x09464u))
            view_class = kClassMoving;
        else if (rd32(ctx, camera + cam::kView) == kFirstView)
            view_class = kClassAtRest;
        wr32(ctx, kCameraModeWord, view_class);
        return 0u;
    });
    return 0;
}

// Cam_EndRace(r3 RaceCamera, r4 point): the camera stands at the point
// raised (the raise is stored back into the point) and looks along the race
// camera's eye-to-target direction.
uint64_t FN_Cam_EndRace__094bc(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3], p = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t matrix = rd32(ctx, kCameraMatrixWord);
        const float y = rd_f32(ctx, p + 4) + G(kEndRaceRaise);
        wr_f32(ctx, p + 4, y);
        wr32(ctx, matrix + 36, rd32(ctx, p));
        wr_f32(ctx, matrix + 40, y);
        wr32(ctx, matrix + 44, rd32(ctx, p + 8));
        look(ctx, camera, matrix, 0x09510u);
        return 0u;
    });
    return 0;
}

// Cam_Tweek and Cam_FlyUpdate: nothing to do.
uint64_t FN_Cam_Tweek__09528(PPCContext*) { return 0; }
uint64_t FN_Cam_FlyUpdate__09534(PPCContext*) { return 0; }

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Cam_InitModule__09190), GAME_ROW(FN_Cam_Set_Fixed__09314), GAME_ROW(FN_Cam_Update__09340),
    GAME_ROW(FN_Cam_EndRace__094bc),    GAME_ROW(FN_Cam_Tweek__09528),     GAME_ROW(FN_Cam_FlyUpdate__09534),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
