// The follow camera: a follow point keeps its direction from an anchor
// point on the car, its ground distance held between a minimum and a
// maximum, and is settled onto the track surface inside the edge lines at a
// set height; four track quads ahead of the nearest track point are tried,
// then four behind.
#include "game/camera/camera.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/physics/vec.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 96;
constexpr uint32_t kFollowMinDistance = 0x1777d0u;  // two floats, by block
constexpr uint32_t kNoDistance = 0x109568u;
constexpr uint32_t kFindTrackPoint = 0x107b78u, kPtInside = 0x107f50u;
constexpr uint32_t kNoFollowTrack = 4;  // the track whose followers keep off its surface
constexpr uint32_t kQuadsEachWay = 4;
// CameraFollow words.
constexpr uint32_t kMaxDistance = 12, kHeight = 16, kHint = 20, kUnused = 24;


}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// Cam_FollowInit(r3 follow block, r4 start point, f1 maximum, f2 height).
uint64_t FN_Cam_FollowInit__08804(PPCContext* ctx) {
    const uint32_t f = ctx->r[3];
    copy_guest_words(ctx, f, ctx->r[4], 12);
    wr_f32(ctx, f + kMaxDistance, ctx->f[1]);
    wr_f32(ctx, f + kHeight, ctx->f[2]);
    wr32(ctx, f + kHint, 0xffffffffu);
    wr32(ctx, f + kUnused, 0);
    return 0;
}

// Cam_Follow(r3 RaceCamera, r4 point to write, r5 anchor point, r6 block).
uint64_t FN_Cam_Follow__08840(PPCContext* ctx) {
    const uint32_t camera = ctx->r[3], out = ctx->r[4], anchor = ctx->r[5], j = ctx->r[6];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t f = camera + cam::kFollow0 + 28 * j;
        const uint32_t a = camera + point(anchor), q = camera + point(out);
        const uint32_t w = frame + 8, o = frame + 20, b = frame + 32;
        const float z = G(kZ);
        const float ax = rd_f32(ctx, a), ay = rd_f32(ctx, a + 4), az = rd_f32(ctx, a + 8);
        const float dx = rd_f32(ctx, f) - ax, dz = rd_f32(ctx, f + 8) - az;
        ctx->f[1] = dx * dx + dz * dz;
        call(ctx, game::libs::kSqrt, 0x08888u);
        const float e = ctx->f[1] + G(kLengthBias);
        float m = rd_f32(ctx, f + kMaxDistance);
        if (m > e) m = e;
        const float least = rd_f32(ctx, kFollowMinDistance + 4 * j);
        if (least > m) m = least;
        const float s = m / e;
        wr_f32(ctx, w, ax + s * dx);
        wr_f32(ctx, w + 8, az + s * dz);
        const float height = rd_f32(ctx, f + kHeight);

        bool placed = false;
        if (routine(ctx, settings::kUiGetTrack, 0x088f0u, {}) != kNoFollowTrack) {
            const uint32_t t = rd32(ctx, kTrackData);
            wr_f32(ctx, o + 4, ay);
            wr_f32(ctx, b + 4, ay);
            float best = G(kNoDistance);
            const int32_t h = static_cast<int32_t>(
                routine(ctx, kFindTrackPoint, 0x0891cu, {rd32(ctx, f + kHint), f, rd32(ctx, t + track::kCheckpoints)}));
            wr32(ctx, f + kHint, static_cast<uint32_t>(h));
            const int32_t n = static_cast<int32_t>(rd32(ctx, t + track::kPointCount));
            uint32_t exact = 0;
            for (int32_t dir : {1, -1}) {
                int32_t i = h;
                for (uint32_t k = 0; k < kQuadsEachWay && exact == 0; ++k, i += dir) {
                    if (dir > 0 && i >= n) i -= n;
                    if (dir < 0 && i < 0) i += n;
                    const uint32_t off = kTrackPointSize * static_cast<uint32_t>(i);
                    ctx->f[1] = m;
                    routine(ctx, kPtInside, dir > 0 ? 0x0898cu : 0x08a2cu,
                            {o, w, rd32(ctx, t + track::kEdgeL) + off, rd32(ctx, t + track::kEdgeR) + off, a});
                    const float r = ctx->f[1];
                    if (r == z) continue;
                    if (r == m) {
                        exact = o;
                    } else if (r < best) {
                        best = r;
                        copy_guest_words(ctx, b, o, 12);
                    }
                }
                if (exact != 0) break;
            }
            const uint32_t from = exact != 0 ? exact : (G(kNoDistance) > best ? b : 0);
            if (from != 0) {
                wr_f32(ctx, f, rd_f32(ctx, from));
                wr_f32(ctx, f + 4, rd_f32(ctx, from + 4) + height + G(kOne));
                wr_f32(ctx, f + 8, rd_f32(ctx, from + 8));
                placed = true;
            }
        }
        if (!placed) {
            wr_f32(ctx, f, rd_f32(ctx, w));
            wr_f32(ctx, f + 4, ay + height);
            wr_f32(ctx, f + 8, rd_f32(ctx, w + 8));
        }
        wr32(ctx, q, rd32(ctx, f));
        wr32(ctx, q + 8, rd32(ctx, f + 8));
        wr32(ctx, q + 4, rd32(ctx, f + 4));
        wr_f32(ctx, q + 12, z);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Cam_FollowInit__08804),
    GAME_ROW(FN_Cam_Follow__08840),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
