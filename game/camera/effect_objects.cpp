// The effect objects' pool: 80-byte objects, each owning a pod and a
// placement matrix for the whole race, kept on a free list and three active
// lists (newest first). Spawning takes a free object, or recycles the oldest
// of the target list; the per-frame pass runs each object's physics routine
// and frees the ones it ends; the draw list threads a list's pods, grouped
// by draw state.
//
// When the memory zone cannot supply the pool, the pool stays empty: every
// spawn then gets no object, which every spawn routine already handles.
#include <cstdio>

#include "game/camera/effects.h"
#include "game/draw3d/merc.h"
#include "game/scene/scene.h"

namespace tessel::game::effects {
namespace {

constexpr uint32_t kFrame = 64;
constexpr uint32_t kRandScale = 0x113cd0u;
// EffectColours slots.
constexpr uint32_t kColourSmoke = 12, kColourDustB = 24, kColourDustA = 36, kColourDustC = 48;
constexpr uint32_t kWheelPodBackLink = 16;  // the record before the wheel's pod: its word +20
constexpr int kLogCap = 4;

using scene::ms_alloc;

uint32_t recolour(PPCContext* ctx, uint32_t base, uint32_t colours, uint32_t slot, uint32_t copy, uint32_t site) {
    return routine(ctx, kMsRecolorPod, site, {base, colours + slot, copy});
}

}  // namespace
}  // namespace tessel::game::effects

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::effects;

extern "C" {

// EF_InitEFObjects(r3 count, r4 base effect pod, r5 spark pod, r6 exhaust
// pod, r7 explosion pod, r8 EffectColours).
uint64_t FN_EF_InitEFObjects__12a74(PPCContext* ctx) {
    const uint32_t count = ctx->r[3], base = ctx->r[4], spark = ctx->r[5], exhaust = ctx->r[6],
                   explosion = ctx->r[7], colours = ctx->r[8];
    in_frame(ctx, kFrame, [&](uint32_t) {
        const uint32_t wheel = rd32(ctx, rd32(ctx, camera::kTrackData) + camera::track::kTurningGroup);
        if (wheel != 0) {
            const uint32_t p = rd32(ctx, wheel + kGroupFirstPod), m = rd32(ctx, p + kPodMatrix);
            wr32(ctx, p - kWheelPodBackLink, m);
            wr_f32(ctx, kWheelYaw, float_routine(ctx, camera::kAtan2f, 0x12ab8u, {rd_f32(ctx, m + 24), rd_f32(ctx, m + 32)}));
        }
        wr32(ctx, kSparkPod, spark);
        wr32(ctx, kExhaustPod, exhaust);
        wr32(ctx, kDustPodB, recolour(ctx, base, colours, kColourDustB, 1, 0x12ae0u));
        wr32(ctx, kDustPodA, recolour(ctx, base, colours, kColourDustA, 1, 0x12af4u));
        wr32(ctx, kDustPodC, recolour(ctx, base, colours, kColourDustC, 1, 0x12b08u));
        wr32(ctx, kSmokePod, recolour(ctx, base, colours, kColourSmoke, 0, 0x12b1cu));
        wr32(ctx, kExplosionPod, explosion);
        const uint32_t objects = ms_alloc(ctx, count * kObjectSize, 0x12b34u);
        const uint32_t pods = ms_alloc(ctx, count * kPodSize, 0x12b44u);
        const uint32_t matrices = ms_alloc(ctx, count * kMatrixSize, 0x12b54u);
        uint32_t first = 0;
        if (objects == 0 || pods == 0 || matrices == 0) {
            static int logged = 0;
            if (count != 0 && logged < kLogCap) {
                ++logged;
                std::fprintf(stderr, "[effects] no memory for %u effect objects: the race runs without effects\n",
                             count);
            }
        } else if (count != 0) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t o = objects + kObjectSize * i, p = pods + kPodSize * i, m = matrices + kMatrixSize * i;
                for (uint32_t k = 0; k < kMatrixSize; k += 4) wr32(ctx, m + k, rd32(ctx, kMatrixTemplate + k));
                wr32(ctx, p + kPodMatrix, m);
                wr32(ctx, o + obj::kPod, p);
                wr32(ctx, o + obj::kNext, i + 1 < count ? o + kObjectSize : 0);
            }
            first = objects;
        }
        wr32(ctx, kFreeList, first);
        wr32(ctx, scene::kAllocName, 0);
        return 0u;
    });
    return 0;
}

// EF_MakeThing(r3 position, r4 velocity, r5 pod template, r6 list head):
// r3 = the object put at the head of the list, or 0 when none can be had.
uint64_t FN_EF_MakeThing__12be8(PPCContext* ctx) {
    const uint32_t position = ctx->r[3], velocity = ctx->r[4], templ = ctx->r[5], list = ctx->r[6];
    in_frame(ctx, kFrame, [&](uint32_t) {
        uint32_t o = rd32(ctx, kFreeList);
        if (o != 0) {
            wr32(ctx, kFreeList, rd32(ctx, o + obj::kNext));
        } else {
            // Recycle the oldest object of the list, when it holds two or more.
            uint32_t prev = rd32(ctx, list);
            if (prev == 0 || rd32(ctx, prev + obj::kNext) == 0) return 0u;
            o = rd32(ctx, prev + obj::kNext);
            while (rd32(ctx, o + obj::kNext) != 0) {
                prev = o;
                o = rd32(ctx, o + obj::kNext);
            }
            wr32(ctx, prev + obj::kNext, 0);
        }
        const uint32_t p = rd32(ctx, o + obj::kPod), m = rd32(ctx, p + kPodMatrix);
        kernel(ctx, camera::kMemMove, 0x12c5cu, {p, templ, kPodSize});
        wr32(ctx, p + kPodMatrix, m);
        for (uint32_t k = 0; k < 12; k += 4) {
            wr32(ctx, m + kMatrixX + k, rd32(ctx, position + k));
            wr32(ctx, o + obj::kVelocity + k, rd32(ctx, velocity + k));
        }
        wr32(ctx, o + obj::kNext, rd32(ctx, list));
        wr32(ctx, list, o);
        return o;
    });
    return 0;
}

// EF_EFObjectIterate(): one frame of the wheel prop and of every effect object.
uint64_t FN_EF_EFObjectIterate__13c68(PPCContext* ctx) {
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t wheel = rd32(ctx, rd32(ctx, camera::kTrackData) + camera::track::kTurningGroup);
        if (wheel != 0) routine(ctx, kTurnFWheel, 0x13c8cu, {wheel});
        routine(ctx, kIterateList, 0x13c9cu, {kExplosionList});
        routine(ctx, kIterateList, 0x13ca8u, {kPuffList});
        routine(ctx, kIterateList, 0x13cb4u, {kSparkList});
        return 0u;
    });
    return 0;
}

// EF_EFObjectIterateList(r3 list head): each object's physics routine; the
// ones it ends go to the head of the free list.
uint64_t FN_EF_EFObjectIterateList__13bc0(PPCContext* ctx) {
    const uint32_t list = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        uint32_t prev = 0, o = rd32(ctx, list);
        while (o != 0) {
            const uint32_t next = rd32(ctx, o + obj::kNext);
            if (routine(ctx, rd32(ctx, o + obj::kPhysics), 0x13bf4u, {o}) != 0) {
                prev = o;
            } else {
                wr32(ctx, prev == 0 ? list : prev + obj::kNext, next);
                wr32(ctx, o + obj::kNext, rd32(ctx, kFreeList));
                wr32(ctx, kFreeList, o);
            }
            o = next;
        }
        return 0u;
    });
    return 0;
}

// EF_ThreadSmokeObjectsList(r3 word for the first pod, r4 word for the last
// pod, r5 first object or 0): r3 = the number of objects.
uint64_t FN_EF_ThreadSmokeObjectsList__13b18(PPCContext* ctx) {
    const uint32_t first_word = ctx->r[3], last_word = ctx->r[4], head = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) {
        if (head == 0) {
            wr32(ctx, last_word, 0);
            wr32(ctx, first_word, 0);
            return 0u;
        }
        uint32_t n = 0;
        for (uint32_t o = head; o != 0; o = rd32(ctx, o + obj::kNext)) {
            ++n;
            const uint32_t next = rd32(ctx, o + obj::kNext), p = rd32(ctx, o + obj::kPod);
            wr32(ctx, p + kPodNext, next != 0 ? rd32(ctx, next + obj::kPod) : 0);
            if (next == 0) wr32(ctx, last_word, p);
        }
        wr32(ctx, first_word, routine(ctx, game::merc::kMSort, 0x13b9cu, {n, rd32(ctx, head + obj::kPod), last_word}));
        return n;
    });
    return 0;
}

// EF_randf(f1 range): f1 = a random value from 0 up to the range (the low
// 16 bits of the game's shared generator, scaled).
uint64_t FN_EF_randf__12a30(PPCContext* ctx) {
    const float range = ctx->f[1];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t n = routine(ctx, kRand, 0x12a44u, {}) & camera::kRandMask;
        const float x = guest_itof(ctx, static_cast<int32_t>(n), 0x12a50u);
        ctx->f[1] = G(kRandScale) * (range * x);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_EF_InitEFObjects__12a74),          GAME_ROW(FN_EF_MakeThing__12be8),
    GAME_ROW(FN_EF_EFObjectIterate__13c68),        GAME_ROW(FN_EF_EFObjectIterateList__13bc0),
    GAME_ROW(FN_EF_ThreadSmokeObjectsList__13b18), GAME_ROW(FN_EF_randf__12a30),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
