// The spawners: each takes a record of its kind from the pools and fills in
// the words that kind uses (a taken record keeps its old words otherwise);
// a full pool makes each of them do nothing. Two of them choose what to
// spawn with the shooter's rand.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kHeadingScale = 0x2c58c4u, kBandLeft = 0x2c58bcu, kBandRight = 0x2c58c0u;

// createemptybadguy(t): the record's address, or 0 when the pool is full.
uint32_t take(PPCContext* ctx, uint32_t t, uint32_t site) {
    call_r(ctx, kCreateEmpty, site, {t});
    const int32_t i = s32(ctx->r[3]);
    return i < 0 ? 0u : record(t, i);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// r3 = path, r4 = mirror flag, r5 = colour.
uint64_t FN_blastfield_addwavebadguy__041b0(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, sp + 8 + 4 * i, ctx->r[3 + i]);
    const uint32_t rec = take(ctx, kWave, 0x041d4u);
    if (rec != 0) {
        const uint32_t path = rd32(ctx, sp + 8), mirror = rd32(ctx, sp + 12);
        wr32(ctx, rec + kParam0, path);
        wr32(ctx, rec + kParam2, mirror);
        wr32(ctx, rec + kParam3, rd32(ctx, sp + 16));
        wr32(ctx, rec + kParam1, 0);
        const float px = rd_f32(ctx, path + 4);
        wr_f32(ctx, rec + kX, mirror == 0 ? px : G(kRight) - px);
        wr_f32(ctx, rec + kY, rd_f32(ctx, path + 8));
        wr32(ctx, rec + kRecHitPoints, rd32(ctx, descriptor(kWave) + kHitPoints));
    }
    frame_leave(ctx, 32);
    return 0;
}

// r3 = rotation step, f1 = x, f2 = y.
uint64_t FN_blastfield_addmissile__04248(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + 8, ctx->r[3]);
    wr_f32(ctx, sp + 12, ctx->f[1]);
    wr_f32(ctx, sp + 16, ctx->f[2]);
    const uint32_t rec = take(ctx, kMissile, 0x04270u);
    if (rec != 0) {
        const int32_t step = rd_s32(ctx, sp + 8);
        wr_f32(ctx, rec + kX, rd_f32(ctx, sp + 12));
        wr_f32(ctx, rec + kY, rd_f32(ctx, sp + 16));
        wr_s32(ctx, rec + kParam0, step);
        wr_f32(ctx, rec + kParam1, G(kHeadingScale) * guest_itof(ctx, step, 0x042a8u));
        wr_s32(ctx, rec + kParam2, 240);
        wr32(ctx, rec + kRecHitPoints, rd32(ctx, descriptor(kMissile) + kHitPoints));
    }
    frame_leave(ctx, 32);
    return 0;
}

// f1 = x, f2 = y: the wobble's centre is kept inside the band.
uint64_t FN_blastfield_addautofire__04094(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t sp = ctx->r[1];
    wr_f32(ctx, sp + 8, ctx->f[1]);
    wr_f32(ctx, sp + 12, ctx->f[2]);
    const uint32_t rec = take(ctx, kAutofire, 0x040b4u);
    if (rec != 0) {
        const float x = rd_f32(ctx, sp + 8);
        wr_f32(ctx, rec + kX, x);
        wr_f32(ctx, rec + kY, rd_f32(ctx, sp + 12));
        float centre = x;
        if (G(kBandLeft) > centre) centre = G(kBandLeft);
        if (centre > G(kBandRight)) centre = G(kBandRight);
        wr_f32(ctx, rec + kParam0, centre);
        wr_s32(ctx, rec + kParam1, 1);
        wr_s32(ctx, rec + kRecHitPoints, 1);
    }
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_addpowerup__04158(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = take(ctx, kShotPower, 0x0416cu);
    if (rec != 0) {
        ctx->r[3] = rec;
        call_pointer(ctx, rd32(ctx, descriptor(kShotPower) + kCreate), 0x04198u);
    }
    frame_leave(ctx, 32);
    return 0;
}

// A type picked by weight, with its full hit points.
uint64_t FN_blastfield_addrandombadguy__042f4(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const int32_t total = rd_s32(ctx, kWeightTotal);
    int32_t r = rand_at(ctx, 0x04308u);
    // Before the descriptors exist the total is 0: nothing to pick from.
    if (total > 0) {
        r %= total;
        uint32_t t = 0;
        while (t < kTypes && rd_s32(ctx, descriptor(t) + kWeight) <= r) {
            r -= rd_s32(ctx, descriptor(t) + kWeight);
            ++t;
        }
        const uint32_t rec = t < kTypes ? take(ctx, t, 0x04370u) : 0u;
        if (rec != 0) {
            wr32(ctx, rec + kRecHitPoints, rd32(ctx, descriptor(t) + kHitPoints));
            ctx->r[3] = rec;
            call_pointer(ctx, rd32(ctx, descriptor(t) + kCreate), 0x043c0u);
        }
    }
    frame_leave(ctx, 32);
    return 0;
}

// Show-off mode: a type 2, a ball, a shot power-up or an autofire power-up.
// The two enemies keep whatever hit points their records held.
uint64_t FN_blastfield_addshowoffbadguy__043e8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const int32_t k = rand_at(ctx, 0x043fcu) % 4;
    if (k == 0 || k == 1) {
        const uint32_t t = k == 0 ? kType2 : kType4;
        const uint32_t rec = take(ctx, t, 0x04420u);
        if (rec != 0) {
            ctx->r[3] = rec;
            call_pointer(ctx, rd32(ctx, descriptor(t) + kCreate), 0x04440u);
        }
    } else if (k == 2) {
        call_r(ctx, kAddPowerup, 0x04488u);
    } else {
        const int32_t m = rand_at(ctx, 0x04494u) % 576;
        ctx->f[1] = guest_itof(ctx, m, 0x044a8u);
        ctx->f[2] = G(kLow);
        call_r(ctx, kAddAutofire, 0x044c0u);
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_addwavebadguy__041b0),    SHOOTER_ROW(FN_blastfield_addmissile__04248),
    SHOOTER_ROW(FN_blastfield_addautofire__04094),      SHOOTER_ROW(FN_blastfield_addpowerup__04158),
    SHOOTER_ROW(FN_blastfield_addrandombadguy__042f4),  SHOOTER_ROW(FN_blastfield_addshowoffbadguy__043e8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
