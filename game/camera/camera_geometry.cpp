// The camera's track geometry: the nearest track point, the height of the
// track surface under a point, keeping a wanted camera position on the
// strip between the two edge lines (or where a circle round the car meets
// an edge), the nearest point of a segment, and the module's random float.
//
// The nearest-point search that takes no point at all (no track points, or
// every distance unordered) answers the hint when there is one, else 0.
#include "game/camera/camera.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/physics/vec.h"

namespace tessel::game::camera {
namespace {

constexpr uint32_t kFrame = 80;

// Image constants.
constexpr uint32_t kNoBest = 0x109544u, kCloseEnough = 0x109548u;
constexpr uint32_t kK1 = 0x10954cu, kK2 = 0x109550u, kK3 = 0x109554u;
constexpr uint32_t kRandScale = 0x10955cu;
constexpr uint32_t kWindow = 7, kWindowBefore = 4;

using physics::Vec3, physics::rd_vec, physics::wr_vec, physics::sub;
// The ground cross product u.x v.z - u.z v.x.
float ground_cross(const Vec3& u, const Vec3& v) { return u.x * v.z - u.z * v.x; }
using scene::track_data;

// The segment test of the circle crossing: false when X lies beyond A..B.
bool on_segment(const Vec3& x, const Vec3& a, const Vec3& b, float z) {
    const float px = (x.x - b.x) * (x.x - a.x);
    if (px > z) return false;
    if (px == z) return !((x.z - b.z) * (x.z - a.z) > z);
    return true;
}

float intersection(PPCContext* ctx, uint32_t out, uint32_t ref, uint32_t c, uint32_t a, uint32_t b, float r,
                   uint32_t site) {
    ctx->f[1] = r;
    routine(ctx, kIntersection, site, {out, ref, c, a, b});
    return ctx->f[1];
}

void get_height(PPCContext* ctx, uint32_t p, uint32_t l, uint32_t r, uint32_t site) {
    routine(ctx, kGetHeight, site, {p, l, r});
}

}  // namespace
}  // namespace tessel::game::camera

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera;

extern "C" {

// tri_height(r3 a, r4 p, r5 b): f1 = the height at (p.x, p.z) of the plane
// through the origin spanned by a and b.
uint64_t FN_tri_height__0798c(PPCContext* ctx) {
    const Vec3 a = rd_vec(ctx, ctx->r[3]), p = rd_vec(ctx, ctx->r[4]), b = rd_vec(ctx, ctx->r[5]);
    const float nx = a.y * b.z - a.z * b.y, ny = a.z * b.x - a.x * b.z, nz = a.x * b.y - a.y * b.x;
    const float z = G(kZ);
    ctx->f[1] = ny == z ? z : -(nx * p.x + nz * p.z) / ny;
    return 0;
}

// get_height(r3 point, r4 L_i, r5 R_i): the point's y := the track surface's
// height under it in quad i.
uint64_t FN_get_height__079f0(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], l = ctx->r[4];
    uint32_t r = ctx->r[5];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t t = track_data(ctx);
        if (routine(ctx, settings::kUiGetTrack, 0x07a10u, {}) == 0) {
            const int32_t off = static_cast<int32_t>(r - rd32(ctx, t + track::kEdgeR)) >> 5;
            r = rd32(ctx, t + track::kEdgesA) + (static_cast<uint32_t>(off) << 5);
        }
        const float z = G(kZ);
        const Vec3 lp = rd_vec(ctx, l), pp = rd_vec(ctx, p);
        const Vec3 e1 = sub(rd_vec(ctx, r + kTrackPointSize), lp);
        const Vec3 q{pp.x - lp.x, 0.0f, pp.z - lp.z};
        const Vec3 e2 = ground_cross(e1, q) < z ? sub(rd_vec(ctx, r), lp) : sub(rd_vec(ctx, l + kTrackPointSize), lp);
        const uint32_t ve1 = frame + 8, vq = frame + 20, ve2 = frame + 32;
        wr_vec(ctx, ve1, e1);
        wr_vec(ctx, vq, q);
        wr_vec(ctx, ve2, e2);
        routine(ctx, kTriHeight, 0x07aecu, {ve1, vq, ve2});
        float y = ctx->f[1] + lp.y;
        if (routine(ctx, settings::kUiGetTrack, 0x07b18u, {}) == 0 && y < z) y = z;
        wr_f32(ctx, p + 4, y);
        return 0u;
    });
    return 0;
}

// Cam_Find_track_point(r3 hint or negative, r4 position, r5 centre array):
// r3 = the index of the nearest track point.
uint64_t FN_Cam_Find_track_point__07b78(PPCContext* ctx) {
    const int32_t hint = static_cast<int32_t>(ctx->r[3]);
    const Vec3 q = rd_vec(ctx, ctx->r[4]);
    const uint32_t arr = ctx->r[5];
    const int32_t n = static_cast<int32_t>(rd32(ctx, track_data(ctx) + track::kPointCount));
    const float z = G(kZ);
    float best = G(kNoBest);
    int32_t best_index = -1;
    auto scan = [&](int32_t start, int32_t count) {
        if (n <= 0) return;
        int32_t i = start % n;
        for (int32_t k = 0; k < count; ++k) {
            const Vec3 p = rd_vec(ctx, arr + kTrackPointSize * static_cast<uint32_t>(i));
            const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
            const float d = dx * dx + dy * dy + dz * dz;
            if (best < z || d < best) {
                best = d;
                best_index = i;
            }
            i = i + 1 == n ? 0 : i + 1;
        }
    };
    if (hint >= 0) {
        int32_t start = hint - static_cast<int32_t>(kWindowBefore);
        if (start < 0) start += n;
        scan(start < 0 ? 0 : start, kWindow);
    } else {
        scan(0, n);
    }
    for (int passes = 1; !(best < G(kCloseEnough)) && passes <= 1; ++passes) scan(0, n);
    ctx->r[3] = static_cast<uint32_t>(best_index >= 0 ? best_index : (hint >= 0 ? hint : 0));
    return 0;
}

// intersection(r3 out, r4 reference, r5 centre C, r6 A, r7 B, f1 radius):
// where the circle meets the segment A..B (the crossing nearer the
// reference), or the segment's point nearest C when it does not; f1 = the
// radius (or that distance) when the point lies on the segment, else z.
uint64_t FN_intersection__07c50(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    const Vec3 ref = rd_vec(ctx, ctx->r[4]), c = rd_vec(ctx, ctx->r[5]), a = rd_vec(ctx, ctx->r[6]), b = rd_vec(ctx, ctx->r[7]);
    const float r = ctx->f[1];
    frame_enter(ctx, kFrame);
    const float z = G(kZ), k1 = G(kK1), k2 = G(kK2), k3 = G(kK3), k4 = G(kOne);
    const float dx = b.x - a.x, dz = b.z - a.z, ex = a.x - c.x, ez = a.z - c.z;
    const float aa = dx * dx + dz * dz;
    const float h = ex * dx + ez * dz;
    const float cc = ex * ex + ez * ez - r * r;
    const float bb = k1 * h;
    const float q = bb * bb - k2 * aa * cc;
    float result;
    if (q < z) {
        const float t = k3 * bb / aa;
        const Vec3 f{a.x - t * dx, 0.0f, a.z - t * dz};
        wr_f32(ctx, out, f.x);
        wr_f32(ctx, out + 8, f.z);
        if (!on_segment(f, a, b, z)) {
            result = z;
        } else {
            const float fx = c.x - f.x, fz = c.z - f.z;
            result = float_routine(ctx, game::libs::kSqrt, 0x07e18u, {fx * fx + fz * fz});
        }
    } else {
        const float s = float_routine(ctx, game::libs::kSqrt, 0x07d44u, {q});
        const float w = k4 / (k1 * aa);
        const float t1 = (s - bb) * w;
        Vec3 x{a.x + t1 * dx, 0.0f, a.z + t1 * dz};
        if (!(s == z)) {
            const float t2 = (-bb - s) * w;
            const Vec3 x2{a.x + t2 * dx, 0.0f, a.z + t2 * dz};
            const float d1 = (x.x - ref.x) * (x.x - ref.x) + (x.z - ref.z) * (x.z - ref.z);
            const float d2 = (x2.x - ref.x) * (x2.x - ref.x) + (x2.z - ref.z) * (x2.z - ref.z);
            if (d1 > d2) x = x2;
        }
        wr_f32(ctx, out, x.x);
        wr_f32(ctx, out + 8, x.z);
        result = on_segment(x, a, b, z) ? r : z;
    }
    frame_leave(ctx, kFrame);
    ctx->f[1] = result;
    return 0;
}

// pt_inside(r3 out, r4 wanted point, r5 L_i, r6 R_i, r7 circle centre, f1
// radius): the wanted point when it lies in quad i, else where the circle
// meets the edge it lies beyond; f1 as the crossing gives it (z: no point).
uint64_t FN_pt_inside__07f50(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], pw = ctx->r[4], l = ctx->r[5], rr = ctx->r[6], c = ctx->r[7];
    const float radius = ctx->f[1];
    frame_enter(ctx, kFrame);
    const float z = G(kZ);
    const Vec3 p = rd_vec(ctx, pw), li = rd_vec(ctx, l), ri = rd_vec(ctx, rr);
    const Vec3 l1 = rd_vec(ctx, l + kTrackPointSize), r1 = rd_vec(ctx, rr + kTrackPointSize);
    const float cross1 = ground_cross(sub(ri, li), sub(p, li));
    const float cross2 = ground_cross(sub(l1, li), sub(p, li));
    const float cross3 = ground_cross(sub(ri, r1), sub(p, r1));
    const float cross4 = ground_cross(sub(l1, r1), sub(p, r1));
    float result = z;
    if (!(cross1 < z) && !(cross2 > z) && !(cross3 > z) && !(cross4 < z)) {
        wr_f32(ctx, out, p.x);
        wr_f32(ctx, out + 8, p.z);
        get_height(ctx, out, l, rr, 0x08010u);
        result = radius;
    } else if (cross2 > z || cross3 > z) {
        const bool edge_l = cross2 > z;
        result = intersection(ctx, out, pw, c, edge_l ? l : rr, (edge_l ? l : rr) + kTrackPointSize, radius,
                              edge_l ? 0x08060u : 0x080a0u);
        if (result > z) get_height(ctx, out, l, rr, 0x080d0u);
    }
    frame_leave(ctx, kFrame);
    ctx->f[1] = result;
    return 0;
}

// camera_intersect(r3 B, r4 A, r5 P, r6 out): the point of segment A..B
// nearest P.
uint64_t FN_camera_intersect__08168(PPCContext* ctx) {
    const uint32_t b = ctx->r[3], a = ctx->r[4], p = ctx->r[5], out = ctx->r[6];
    frame_enter(ctx, kFrame);
    const Vec3 av = rd_vec(ctx, a), d = sub(rd_vec(ctx, b), av), pa = sub(rd_vec(ctx, p), av);
    const float l2 = d.x * d.x + d.y * d.y + d.z * d.z;
    const float len = float_routine(ctx, kSqrtOneStep, 0x081a4u, {l2});
    const float inv = float_routine(ctx, kRecipSqrt, 0x081b8u, {l2 + G(kLengthBias)});
    const Vec3 u{d.x * inv, d.y * inv, d.z * inv};
    const float t = u.x * pa.x + u.y * pa.y + u.z * pa.z;
    const float z = G(kZ);
    if (t < z)
        wr_vec(ctx, out, av);
    else if (t > len)
        wr_vec(ctx, out, rd_vec(ctx, b));
    else
        wr_vec(ctx, out, {av.x + t * u.x, av.y + t * u.y, av.z + t * u.z});
    frame_leave(ctx, kFrame);
    return 0;
}

// CM_randf(f1 range): f1 = range x (rand() & 0xffff) x the image's scale.
uint64_t FN_CM_randf__08124(PPCContext* ctx) {
    const float range = ctx->f[1];
    frame_enter(ctx, kFrame);
    const uint32_t v = routine(ctx, kRand, 0x08134u, {}) & kRandMask;
    const float f = guest_itof(ctx, static_cast<int32_t>(v), 0x08140u);
    ctx->f[1] = range * f * G(kRandScale);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_tri_height__0798c),     GAME_ROW(FN_get_height__079f0),        GAME_ROW(FN_Cam_Find_track_point__07b78),
    GAME_ROW(FN_intersection__07c50),   GAME_ROW(FN_pt_inside__07f50),         GAME_ROW(FN_camera_intersect__08168),
    GAME_ROW(FN_CM_randf__08124),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
