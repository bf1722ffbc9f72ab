// The five effect kinds: dust at the wheels, sparks at scraping wheels,
// exhaust puffs riding on their car, smoke from the player's car and
// explosion pieces. Each spawn routine takes objects from the pool and fills
// in the kind's fields; each physics routine runs once a frame on its
// object and returns 0 when the object is finished. Dust, sparks and smoke
// are flat pods turned toward the camera every frame.
#include "game/camera/effects.h"
#include "game/draw3d/merc.h"

namespace tessel::game::effects {
namespace {

constexpr uint32_t kFrame = 80;
constexpr uint32_t kChassisVelocity = 216;
constexpr uint32_t kExhaustOffsets = 0x17a968u, kExhaustVelocity = 0x17a8fcu, kExhaustPark = 0x17a8f0u;
constexpr uint32_t kExplosionRotation = 0x17a914u;
constexpr uint32_t kExplosionPieces = 12, kExtraSparks = 2, kSparkLife = 20;
constexpr int32_t kSurfaceDustB = 3;
// Image constants, by guest address.
constexpr uint32_t kC4 = 0x113cd4u, kC8 = 0x113cd8u, kCdc = 0x113cdcu, kCe0 = 0x113ce0u, kCe4 = 0x113ce4u,
                   kCe8 = 0x113ce8u, kCec = 0x113cecu, kCf0 = 0x113cf0u, kCf4 = 0x113cf4u, kCf8 = 0x113cf8u,
                   kCfc = 0x113cfcu, kD00 = 0x113d00u, kD04 = 0x113d04u, kD08 = 0x113d08u, kD0c = 0x113d0cu,
                   kD10 = 0x113d10u, kD14 = 0x113d14u, kD18 = 0x113d18u, kD1c = 0x113d1cu, kD20 = 0x113d20u,
                   kD24 = 0x113d24u, kD28 = 0x113d28u, kD2c = 0x113d2cu, kD30 = 0x113d30u;
// Smoke's fade value: word 3 of its private draw-parameter block.
constexpr uint32_t kSmokeFade = obj::kField32 + 12;

float randf(PPCContext* ctx, float range, uint32_t site) { return float_routine(ctx, kRandf, site, {range}); }

void store3(PPCContext* ctx, uint32_t a, float x, float y, float z) {
    wr_f32(ctx, a, x);
    wr_f32(ctx, a + 4, y);
    wr_f32(ctx, a + 8, z);
}

// The object's matrix moved by its velocity; returns the matrix.
uint32_t move(PPCContext* ctx, uint32_t o) {
    const uint32_t m = matrix_of(ctx, o);
    for (uint32_t k = 0; k < 12; k += 4)
        wr_f32(ctx, m + kMatrixX + k, rd_f32(ctx, m + kMatrixX + k) + rd_f32(ctx, o + obj::kVelocity + k));
    return m;
}

// The matrix turned toward the camera eye with the roll, its rotation
// scaled to size the flat pod.
void face_camera(PPCContext* ctx, uint32_t m, float roll, float scale, uint32_t site) {
    ctx->f[1] = roll;
    routine(ctx, game::merc::kMatrixLookAt, site, {m, rd32(ctx, camera::kCameraMatrixWord) + kMatrixX, m + kMatrixX});
    for (uint32_t k = 0; k < 36; k += 4) wr_f32(ctx, m + k, rd_f32(ctx, m + k) * scale);
}

// Velocity y grows by the acceleration at +off.
void accelerate(PPCContext* ctx, uint32_t o, uint32_t off) {
    const uint32_t vy = o + obj::kVelocity + 4;
    wr_f32(ctx, vy, rd_f32(ctx, vy) + rd_f32(ctx, o + off));
}

uint32_t make_thing(PPCContext* ctx, uint32_t position, uint32_t velocity, uint32_t templ, uint32_t list,
                    uint32_t site) {
    return routine(ctx, kMakeThing, site, {position, velocity, templ, list});
}

// The pod's draw-parameter block copied into the object at +at, and the
// pod pointed at the copy.
void own_draw_block(PPCContext* ctx, uint32_t o, uint32_t at, uint32_t site) {
    const uint32_t p = rd32(ctx, o + obj::kPod);
    kernel(ctx, camera::kMemMove, site, {o + at, rd32(ctx, p + kPodMaterial), kMaterialSize});
    wr32(ctx, p + kPodMaterial, o + at);
}

uint32_t keep_above(PPCContext* ctx, uint32_t o, uint32_t m, uint32_t floor_field) {
    return rd_f32(ctx, o + floor_field) > rd_f32(ctx, m + kMatrixX + 4) ? 0u : 1u;
}

}  // namespace
}  // namespace tessel::game::effects

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::effects;

extern "C" {

// EF_MakeDust(r3 point, r4 base velocity, r5 surface kind, f1 vertical acceleration).
uint64_t FN_EF_MakeDust__12f50(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], v = ctx->r[4];
    const int32_t kind = static_cast<int32_t>(ctx->r[5]);
    const float accel = ctx->f[1];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t templ = rd32(ctx, kind < 0 ? kDustPodC : kind == kSurfaceDustB ? kDustPodB : kDustPodA);
        const uint32_t pos = frame + 8, vel = frame + 24;
        const float x = rd_f32(ctx, p) + randf(ctx, G(kCe8), 0x12f9cu) - G(kCe4);
        const float z = rd_f32(ctx, p + 8) + randf(ctx, G(kCe8), 0x12fc0u) - G(kCe4);
        store3(ctx, pos, x, rd_f32(ctx, p + 4), z);
        for (uint32_t k = 0; k < 12; k += 4)
            wr_f32(ctx, vel + k, rd_f32(ctx, v + k) + randf(ctx, G(kCec), 0x12ff0u + k) - G(kCf0));
        const uint32_t o = make_thing(ctx, pos, vel, templ, kPuffList, 0x13060u);
        if (o == 0) return 0u;
        wr32(ctx, o + obj::kField24, rd32(ctx, p + 4));
        wr_f32(ctx, o + obj::kField28, accel);
        wr_f32(ctx, o + obj::kField20, G(kC4));
        wr_f32(ctx, o + obj::kField32, randf(ctx, G(kCf4), 0x1309cu));
        wr32(ctx, o + obj::kPhysics, kDustPhysics);
        return 0u;
    });
    return 0;
}

// EF_DustPhysics(r3 object): r3 = 0 once below its spawn height.
uint64_t FN_EF_DustPhysics__12cd0(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        const float scale = rd_f32(ctx, o + obj::kField20);
        const uint32_t m = move(ctx, o);
        face_camera(ctx, m, rd_f32(ctx, o + obj::kField32), scale, 0x12d40u);
        accelerate(ctx, o, obj::kField28);
        return keep_above(ctx, o, m, obj::kField24);
    });
    return 0;
}

// EF_MakeSpark(r3 a wheel's placement matrix): three to five sparks.
uint64_t FN_EF_MakeSpark__1323c(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        for (uint32_t i = 0; i < 3; ++i) routine(ctx, kMakeSpark1, 0x13250u + 8 * i, {w});
        for (uint32_t i = 0; i < kExtraSparks; ++i)
            if (randf(ctx, G(kD0c), 0x13270u + 0x18 * i) > G(kCe8)) routine(ctx, kMakeSpark1, 0x13280u + 0x18 * i, {w});
        return 0u;
    });
    return 0;
}

// EF_MakeSpark1(r3 placement matrix): one spark at the end of the matrix's
// first row, thrown back against the player's chassis velocity.
uint64_t FN_EF_MakeSpark1__130d4(PPCContext* ctx) {
    const uint32_t w = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t pos = frame + 8, vel = frame + 24;
        for (uint32_t k = 0; k < 12; k += 4) wr_f32(ctx, pos + k, rd_f32(ctx, w + k) + rd_f32(ctx, w + kMatrixX + k));
        const uint32_t c = rd32(ctx, rd32(ctx, racing::kPlayerSimCar)) + kChassisVelocity;
        const float f = G(kCfc);
        const float vx = f * rd_f32(ctx, c) + randf(ctx, G(kCf8), 0x13130u) - G(kD00);
        const float vy = f * rd_f32(ctx, c + 4) + G(kD04);
        const float vz = randf(ctx, G(kCf8), 0x13168u) - f * rd_f32(ctx, c + 8) - G(kD00);
        store3(ctx, vel, vx, vy, vz);
        const uint32_t o = make_thing(ctx, pos, vel, rd32(ctx, kSparkPod), kSparkList, 0x131a4u);
        if (o == 0) return 0u;
        wr32(ctx, o + obj::kField20, kSparkLife);
        wr_f32(ctx, o + obj::kField24, G(kD08));
        wr32(ctx, o + obj::kPhysics, kSparkPhysics);
        own_draw_block(ctx, o, obj::kField28, 0x131f0u);
        return 0u;
    });
    return 0;
}

// EF_SparkPhysics(r3 object): r3 = the frames left before this pass.
uint64_t FN_EF_SparkPhysics__12df8(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t m = move(ctx, o);
        face_camera(ctx, m, G(kC8), G(kC4), 0x12e68u);
        accelerate(ctx, o, obj::kField24);
        const float fade0 = G(kCdc), fade12 = G(kCe0);
        wr_f32(ctx, o + obj::kField28, rd_f32(ctx, o + obj::kField28) * fade0);
        wr_f32(ctx, o + obj::kField32, rd_f32(ctx, o + obj::kField32) * fade12);
        wr_f32(ctx, o + obj::kField36, rd_f32(ctx, o + obj::kField36) * fade12);
        const uint32_t n = rd32(ctx, o + obj::kField20);
        wr32(ctx, o + obj::kField20, n - 1);
        return n;
    });
    return 0;
}

// EF_MakeExhaust(r3 the car body's placement matrix, r4 car index k): the
// car's two puffs, pipe offsets 2k and 2k + 1.
uint64_t FN_EF_MakeExhaust__13410(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], k = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        routine(ctx, kMakeExhaust1, 0x13430u, {c, 2 * k});
        routine(ctx, kMakeExhaust1, 0x13440u, {c, 2 * k + 1});
        return 0u;
    });
    return 0;
}

// EF_MakeExhaust1(r3 the car body's placement matrix, r4 offset index j).
uint64_t FN_EF_MakeExhaust1__13388(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], j = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t e = kExhaustOffsets + 12 * j;
        const uint32_t o = make_thing(ctx, e, kExhaustVelocity, rd32(ctx, kExhaustPod), kPuffList, 0x133c0u);
        if (o == 0) return 0u;
        wr32(ctx, o + obj::kField24, c);
        wr32(ctx, o + obj::kField28, e);
        wr32(ctx, o + obj::kField20, 1);
        wr32(ctx, o + obj::kPhysics, kExhaustPhysics);
        return 0u;
    });
    return 0;
}

// EF_ExhaustPhysics(r3 object): at its pipe with a random roll while the
// pattern's bit 0 is set, parked otherwise; r3 = the pattern before the shift.
uint64_t FN_EF_ExhaustPhysics__132c4(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        const int32_t n = static_cast<int32_t>(rd32(ctx, o + obj::kField20));
        const uint32_t m = matrix_of(ctx, o);
        if ((n & 1) != 0) {
            const uint32_t car = rd32(ctx, o + obj::kField24);
            kernel(ctx, camera::kMemMove, 0x132f4u, {m, car, kRotationSize});
            routine(ctx, camera::kPointTransform, 0x13308u, {m + kMatrixX, rd32(ctx, o + obj::kField28), car});
            const float roll = randf(ctx, G(kCf4), 0x13318u);
            ctx->f[1] = roll;
            routine(ctx, kTurnZ, 0x13324u, {m});
        } else {
            for (uint32_t k = 0; k < 12; k += 4) wr32(ctx, m + kMatrixX + k, rd32(ctx, kExhaustPark + k));
        }
        wr32(ctx, o + obj::kField20, static_cast<uint32_t>(n >> 1));
        return static_cast<uint32_t>(n);
    });
    return 0;
}

// EF_MakeSmoke(r3 source placement matrix): one smoke puff behind the source.
uint64_t FN_EF_MakeSmoke__13984(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t pos = frame + 8, vel = frame + 24;
        const float spread = G(kD24), offset = G(kD28);
        const float vy = offset + randf(ctx, spread, 0x139a8u);
        const float vz = randf(ctx, G(kD24), 0x139c0u) - G(kD28);
        const float vx = randf(ctx, G(kD24), 0x139d8u) - G(kD28);
        store3(ctx, vel, vx, vy, vz);
        const float f = G(kD0c);
        const float x = f * rd_f32(ctx, s + 24) + (rd_f32(ctx, s + 36) + randf(ctx, G(kC4), 0x13a10u)) - G(kD2c);
        const float y = rd_f32(ctx, s + 28) + rd_f32(ctx, s + 40);
        const float z = G(kD0c) * rd_f32(ctx, s + 32) + (rd_f32(ctx, s + 44) + randf(ctx, G(kC4), 0x13a48u)) - G(kD2c);
        store3(ctx, pos, x, y, z);
        const uint32_t o = make_thing(ctx, pos, vel, rd32(ctx, kSmokePod), kPuffList, 0x13a78u);
        if (o == 0) return 0u;
        own_draw_block(ctx, o, obj::kField32, 0x13a94u);
        wr_f32(ctx, o + obj::kField24, G(kD28));
        wr_f32(ctx, o + obj::kField20, G(kD10) + randf(ctx, G(kD0c), 0x13ab8u));
        wr_f32(ctx, o + obj::kField28, randf(ctx, G(kD0c), 0x13ad0u) > G(kCe8) ? G(kCec) : G(kD30));
        wr32(ctx, o + obj::kPhysics, kSmokePhysics);
        return 0u;
    });
    return 0;
}

// EF_SmokePhysics(r3 object): r3 = 0 once its grown scale passes the maximum.
uint64_t FN_EF_SmokePhysics__137d8(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        float s = rd_f32(ctx, o + obj::kField20);
        const uint32_t m = move(ctx, o);
        face_camera(ctx, m, rd_f32(ctx, o + obj::kField28), s, 0x13838u);
        s = s + rd_f32(ctx, o + obj::kField24);
        wr_f32(ctx, o + obj::kField20, s);
        const float most = G(kD1c);
        if (s > most) return 0u;
        wr_f32(ctx, o + kSmokeFade, G(kD20) > s ? G(kCe8) : (most - s) * G(kD24));
        const float roll = rd_f32(ctx, o + obj::kField28), step = G(kCec);
        wr_f32(ctx, o + obj::kField28, roll > G(kC8) ? roll + step : roll - step);
        return 1u;
    });
    return 0;
}

// EF_MakeExplosion(r3 placement matrix of the centre): twelve tumbling pieces.
uint64_t FN_EF_MakeExplosion__135e8(PPCContext* ctx) {
    const uint32_t x = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t centre = x + kMatrixX, vel = frame + 8;
        for (uint32_t i = 0; i < kExplosionPieces; ++i) {
            const float vx = randf(ctx, G(kD0c), 0x1361cu) - G(kCe8);
            const float vy = randf(ctx, G(kCe8), 0x13634u) + G(kCe8);
            const float vz = randf(ctx, G(kD0c), 0x1364cu) - G(kCe8);
            store3(ctx, vel, vx, vy, vz);
            const uint32_t o = make_thing(ctx, centre, vel, rd32(ctx, kExplosionPod), kExplosionList, 0x13670u);
            if (o == 0) continue;
            const uint32_t m = matrix_of(ctx, o);
            kernel(ctx, camera::kMemMove, 0x13688u, {m, kExplosionRotation, kRotationSize});
            wr_f32(ctx, m + kMatrixX, rd_f32(ctx, m + kMatrixX) + (randf(ctx, G(kD14), 0x136a0u) - G(kD10)));
            wr_f32(ctx, m + kMatrixX + 8, rd_f32(ctx, m + kMatrixX + 8) + (randf(ctx, G(kD14), 0x136c0u) - G(kD10)));
            wr_f32(ctx, o + obj::kField24, G(kD18));
            wr32(ctx, o + obj::kField20, rd32(ctx, centre + 4));
            for (uint32_t k = 0; k < 12; k += 4)
                wr_f32(ctx, o + obj::kField28 + k, randf(ctx, G(kD0c), 0x136f0u + k) - G(kCe8));
            wr32(ctx, o + obj::kPhysics, kExplosionPhysics);
        }
        return 0u;
    });
    return 0;
}

// EF_ExplosionPhysics(r3 object): r3 = 0 once below its floor height.
uint64_t FN_EF_ExplosionPhysics__13554(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        routine(ctx, kObjectRotate, 0x13570u, {o});
        const uint32_t m = move(ctx, o);
        accelerate(ctx, o, obj::kField24);
        return keep_above(ctx, o, m, obj::kField20);
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_EF_MakeDust__12f50),       GAME_ROW(FN_EF_DustPhysics__12cd0),     GAME_ROW(FN_EF_MakeSpark__1323c),
    GAME_ROW(FN_EF_MakeSpark1__130d4),     GAME_ROW(FN_EF_SparkPhysics__12df8),    GAME_ROW(FN_EF_MakeExhaust__13410),
    GAME_ROW(FN_EF_MakeExhaust1__13388),   GAME_ROW(FN_EF_ExhaustPhysics__132c4),  GAME_ROW(FN_EF_MakeSmoke__13984),
    GAME_ROW(FN_EF_SmokePhysics__137d8),   GAME_ROW(FN_EF_MakeExplosion__135e8),   GAME_ROW(FN_EF_ExplosionPhysics__13554),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
