// The visibility scan: per view, the world lists become per-kind draw lists
// of pods. Pass 0 empties the lists, pass 1 sorts them, pass 2 scans the
// track objects (area visibility, frustum outcodes, fog distance) and
// reorders them visible first, pass 3 scans the cars and picks their level
// of detail by distance. Billboards are turned to face the camera.
#include "game/draw3d/merc.h"
#include "game/game_hooks.h"
#include "game/scene/car_model.h"
#include "game/shell/game_record.h"
#include "game/shell/replay.h"

namespace tessel::game::scene {
namespace {

constexpr uint32_t kFrame = 64;

constexpr uint32_t kKindDrawLists = 0x17ce18u;  // entry k: address of kind k's head word
constexpr uint32_t kKindPodCounts = 0x187548u;  // word k: pods linked into kind k's list
constexpr uint32_t kKinds = 10, kLastDrawnKind = 8;

// Level-of-detail thresholds (near, far) and other image floats.
constexpr uint32_t kReplayNear = 0x124e4cu, kReplayFar = 0x124e50u;
constexpr uint32_t kMirrorNear = 0x124e54u, kMainNear = 0x124e58u, kMainFar = 0x124e5cu;
constexpr uint32_t kCentreFactor = 0x124e60u, kBillboardBias = 0x124e48u;

enum Pass : uint32_t { kClear = 0, kSort = 1, kTrack = 2, kCars = 3 };

uint32_t head_of(PPCContext* ctx, uint32_t kind) { return rd32(ctx, kKindDrawLists + 4 * kind); }
uint32_t count_word(uint32_t kind) { return kKindPodCounts + 4 * kind; }

uint32_t total(PPCContext* ctx) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < kKinds; ++k) sum += rd32(ctx, count_word(k));
    return sum;
}

void add_count(PPCContext* ctx, uint32_t kind, uint32_t n) {
    wr32(ctx, count_word(kind), rd32(ctx, count_word(kind)) + n);
}

// Horizontal distance from the camera to (x, z): dx x dx fused onto dz x dz.
float distance(PPCContext* ctx, float x, float z, uint32_t site) {
    const uint32_t cam = rd32(ctx, kCameraMatrixWord);
    const float dx = x - rd_f32(ctx, cam + kMatrixX), dz = z - rd_f32(ctx, cam + kMatrixZ);
    ctx->f[1] = ppc_fma_single(dx, dx, dz * dz);
    call(ctx, kSqrt, site);
    return ctx->f[1];
}

// Whether an object at distance d is beyond the fog (a fog distance of 0
// limits nothing).
bool fogged_out(PPCContext* ctx, float d, uint32_t site) {
    const int32_t fog = static_cast<int32_t>(rd32(ctx, track_data(ctx) + track::kFogDistance));
    if (fog == 0) return false;
    return !(guest_itof(ctx, fog, site) > d);
}

struct Scan {
    uint32_t view, merc, near_word, far_word;
};

void scan_object(PPCContext* ctx, const Scan& s, uint32_t o, uint32_t scratch) {
    const uint32_t flags = rd32(ctx, o + kTypeFlags);
    const uint32_t kind = flags & kTypeMask;
    if ((flags & kHideMask) != 0 || kind > kLastDrawnKind) return;
    const uint32_t m = rd32(ctx, o + kObjMatrix);
    switch (kind) {
        case 1: case 4: case 5: case 7: case 8: {
            if (rd32(ctx, track_data(ctx) + track::kFogDistance) != 0) {
                const uint32_t box = rd32(ctx, o + kBBox);
                for (uint32_t k = 0; k < 3; ++k)
                    wr_f32(ctx, scratch + 4 * k,
                           ppc_fma_single(G(kCentreFactor), rd_f32(ctx, box + kBoxExtent + 4 * k),
                                          rd_f32(ctx, box + 4 * k)));
                routine(ctx, kPointTransform, 0x21c4cu, {scratch + 12, scratch, m});
                const float d = distance(ctx, rd_f32(ctx, scratch + 12), rd_f32(ctx, scratch + 20), 0x21c80u);
                if (fogged_out(ctx, d, 0x21c94u)) return;
            }
            add_count(ctx, kind, routine(ctx, kMsAddGroup, 0x21cc4u, {o, s.view, head_of(ctx, kind)}));
            return;
        }
        case 3: {
            const float d = distance(ctx, rd_f32(ctx, m + kMatrixX), rd_f32(ctx, m + kMatrixZ), 0x21d10u);
            if (fogged_out(ctx, d, 0x21d24u)) return;
            routine(ctx, kMsBillboardY, 0x21d38u, {m, rd32(ctx, kCameraMatrixWord) + kMatrixX});
            add_count(ctx, kind, routine(ctx, kMsAddGroup, 0x21d4cu, {o, 0, head_of(ctx, kind)}));
            return;
        }
        case 2: case 6: {
            const float d = distance(ctx, rd_f32(ctx, m + kMatrixX), rd_f32(ctx, m + kMatrixZ), 0x21d90u);
            if (fogged_out(ctx, d, 0x21da4u)) return;
            if (s.view != 0 && o == rd32(ctx, kPlayerCarModel)) return;
            uint32_t level = (d > G(s.near_word) ? 1u : 0u) + (d > G(s.far_word) ? 1u : 0u);
            level = g_game_hooks.car_lod_level(level);
            add_count(ctx, kind, routine(ctx, kMsAddCar, 0x21e00u, {o, level, head_of(ctx, kind)}));
            return;
        }
        default: return;  // kind 0: background objects are not drawn by the scan
    }
}

void scan(PPCContext* ctx, uint32_t view, uint32_t list, uint32_t mc, uint32_t pass, uint32_t frame) {
    Scan s{view, mc, kMainNear, kMainFar};
    if (game::replay::replay_on(ctx, 0x21b0cu)) {
        s.near_word = kReplayNear;
        s.far_word = kReplayFar;
    } else if (view != 0) {
        s.near_word = kMirrorNear;
        s.far_word = kMainNear;
    }
    if (list == 0 || rd32(ctx, list) == 0) return;

    uint32_t visible = 0, hidden = 0, walk = rd32(ctx, list);
    if (pass == kTrack) {
        const uint32_t t = track_data(ctx);
        const bool use_table = rd32(ctx, t + track::kVisibilityEnabled) != 0;
        const uint32_t rows = rd32(ctx, t + track::kVisibilityRows);
        const uint32_t word = rd32(ctx, kMsGlobals + ms::kAreaWord), mask = rd32(ctx, kMsGlobals + ms::kAreaMask);
        for (uint32_t o = rd32(ctx, list); o != 0;) {
            const uint32_t next = rd32(ctx, o + kNext);
            const uint32_t row = rd32(ctx, o + kVisibilityRow);
            const bool seen = !use_table || (rd32(ctx, rows + 4 * (row * 8 + word)) & mask) != 0;
            uint32_t& chain = seen ? visible : hidden;
            wr32(ctx, o + kNext, chain);
            chain = o;
            o = next;
        }
        walk = visible;
    }
    routine(ctx, kMBoundsTest, 0x21bd0u, {walk, mc});
    for (uint32_t o = walk; o != 0; o = rd32(ctx, o + kNext)) scan_object(ctx, s, o, frame + 8);

    if (pass == kTrack) {
        if (visible == 0) {
            wr32(ctx, list, hidden);
        } else {
            uint32_t last = visible;
            while (rd32(ctx, last + kNext) != 0) last = rd32(ctx, last + kNext);
            wr32(ctx, last + kNext, hidden);
            wr32(ctx, list, visible);
        }
    }
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// MS_ScanList(r3 view, r4 world-list head address or 0, r5 MercContext,
// r6 pass): r3 = the pod total of the pass.
uint64_t FN_MS_ScanList__21a68(PPCContext* ctx) {
    const uint32_t view = ctx->r[3], list = ctx->r[4], mc = ctx->r[5], pass = ctx->r[6];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        switch (pass) {
            case kClear:
                for (uint32_t k = 1; k < kKinds; ++k) {
                    wr32(ctx, count_word(k), 0);
                    wr32(ctx, head_of(ctx, k), 0);
                }
                return total(ctx);
            case kSort: {
                uint32_t sorted = 0;
                const uint32_t last = frame + 8;
                for (uint32_t k = 1; k < kKinds; ++k) {
                    const uint32_t head = head_of(ctx, k);
                    if (rd32(ctx, head) == 0) continue;
                    const uint32_t count = rd32(ctx, count_word(k));
                    wr32(ctx, head, routine(ctx, game::merc::kMSort, 0x21b6cu, {count, rd32(ctx, head), last}));
                    wr32(ctx, rd32(ctx, last) + kPodNext, 0);
                    sorted += count;
                }
                return sorted;
            }
            case kTrack:
            case kCars: scan(ctx, view, list, mc, pass, frame); return total(ctx);
            default: return total(ctx);
        }
    });
    return 0;
}

// MS_Matrix_BillboardY(r3 matrix, r4 camera position): the matrix's
// rotation turned about y to face the camera; its translation kept.
uint64_t FN_MS_Matrix_BillboardY__219c0(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], p = ctx->r[4];
    frame_enter(ctx, kFrame);
    const float dx = rd_f32(ctx, p + 0) - rd_f32(ctx, m + kMatrixX);
    const float dz = rd_f32(ctx, p + 8) - rd_f32(ctx, m + kMatrixZ);
    ctx->f[1] = G(kBillboardBias) + ppc_fma_single(dx, dx, dz * dz);
    call(ctx, kRecipSqrt, 0x219f8u);
    const float r = ctx->f[1];
    const float z = G(kSceneZero), u = G(kSceneOne);
    const float rows[9] = {-(dz * r), z, dx * r, z, u, z, dx * r, z, dz * r};
    for (uint32_t k = 0; k < 9; ++k) wr_f32(ctx, m + 4 * k, rows[k]);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_MS_ScanList__21a68),
    GAME_ROW(FN_MS_Matrix_BillboardY__219c0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
