// The enemy walk: once per running frame every live record is moved and
// tested against the beam line, the player's bullets and the ship, and
// removed when any of them says so. The kinds' behaviour stays in their
// descriptors; the walk only decides when to call them, what their
// results mean, and is the one place records are removed.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kBulletHead = 0x2d2438u, kBulletFree = 0x2d243cu, kBullets = 0x2db350u;
constexpr uint32_t kBulletSize = 20, kBulletLink = 16, kBulletPool = 200;
constexpr uint32_t kBulletYOffset = 0x2c5878u;
constexpr IndexPool kPlayerBullets{kBulletHead, kBulletFree, kBullets, kBulletSize, kBulletLink, kBulletPool};
// The box margins.
constexpr int32_t kBulletMarginX = 7, kBulletMarginY = 4, kShipMarginX = 15, kShipMarginY = 9, kBeamMargin = 20;

// |a - b| in 32-bit guest arithmetic (wrapping; the guest's abs of the
// most negative value stays negative).
int32_t distance(int32_t a, int32_t b) {
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return d < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(d)) : d;
}

struct Box {
    int32_t hw, hh;
};

// The record's tests against the player's bullets; true when a bullet
// destroyed it (it has exploded then).
bool bullets(PPCContext* ctx, uint32_t t, uint32_t rec, Box box, int32_t cx, int32_t cy) {
    if (rd_s32(ctx, rec + kFlash) > 0) wr_s32(ctx, rec + kFlash, rd_s32(ctx, rec + kFlash) - 1);
    uint32_t blink = kBulletHead;
    for (uint32_t guard = 0; guard <= kBulletPool; ++guard) {
        const int32_t b = rd_s32(ctx, blink);
        if (!kPlayerBullets.valid(b)) break;
        const uint32_t bullet = kPlayerBullets.at(b);
        const int32_t bx = ppc_fctiwz(rd_f32(ctx, bullet));
        const int32_t by = ppc_fctiwz(rd_f32(ctx, bullet + 4) + G(kBulletYOffset));
        if (!(box.hw + kBulletMarginX > distance(cx, bx) && box.hh + kBulletMarginY > distance(cy, by))) {
            blink = bullet + kBulletLink;
            continue;
        }
        ctx->r[3] = rec;
        ctx->r[4] = bullet;
        call_pointer(ctx, rd32(ctx, descriptor(t) + kHitByBullet), 0x047e0u);
        const uint32_t res = ctx->r[3];
        if (res & 1u)
            kPlayerBullets.release(ctx, blink, b);
        else
            blink = bullet + kBulletLink;
        if (res & 2u) {
            call_r(ctx, kExplodeBadguy, 0x04880u, {rec, t});
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// r3 = record, r4 = type: an explosion, sound 1 panned by x, the type's
// points.
uint64_t FN_blastfield_explodebadguy__044e0(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3], t = ctx->r[4];
    explode_at(ctx, rec, 0x04508u);
    ctx->r[3] = 1;
    ctx->f[1] = rd_f32(ctx, rec + kX) / G(kRight);
    call(ctx, at(kPlaySound), 0x04534u);
    call_r(ctx, kIncrementScore, 0x04548u, {rd32(ctx, descriptor(t) + kPoints)});
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_walkbadguylist__0456c(PPCContext* ctx) {
    frame_enter(ctx, 64);
    const int32_t ship_x = rd_s32(ctx, kShipX), ship_y = rd_s32(ctx, kShipY);
    for (uint32_t t = 0; t < kTypes; ++t) {
        const uint32_t d = descriptor(t);
        const Box box{rd_s32(ctx, d + kHitWidth), rd_s32(ctx, d + kHitHeight) / 2};
        const IndexPool p = pool(t);
        uint32_t link = list(t) + kActive;
        for (uint32_t guard = 0; guard <= kPoolSize; ++guard) {
            const int32_t i = rd_s32(ctx, link);
            if (!p.valid(i)) break;
            const uint32_t rec = record(t, i);
            ctx->r[3] = rec;
            call_pointer(ctx, rd32(ctx, d + kMove), 0x04640u);
            bool remove = ctx->r[3] != 0;
            const int32_t cx =
                ppc_fctiwz(rd_f32(ctx, rec + kX) + guest_itof(ctx, rd_s32(ctx, d + kHitOffX), 0x04660u));
            const int32_t cy =
                ppc_fctiwz(rd_f32(ctx, rec + kY) + guest_itof(ctx, rd_s32(ctx, d + kHitOffY), 0x04680u));
            const int32_t beam = rd_s32(ctx, kBeamY);
            if (rd32(ctx, d + kBeamable) != 0 && beam != 0 && box.hh + kBeamMargin > distance(cy, beam)) {
                remove = true;
                if (rd32(ctx, d + kBeamExplodes) != 0) call_r(ctx, kExplodeBadguy, 0x04700u, {rec, t});
            }
            if (!remove && rd32(ctx, d + kShootable) != 0) remove = bullets(ctx, t, rec, box, cx, cy);
            if (rd32(ctx, d + kHitsShip) != 0 && !remove && rd_s32(ctx, kShipState) == 1 &&
                box.hw + kShipMarginX > distance(cx, ship_x) && box.hh + kShipMarginY > distance(cy, ship_y)) {
                ctx->r[3] = rec;
                call_pointer(ctx, rd32(ctx, d + kHitPlayer), 0x04980u);
                remove = ctx->r[3] != 0;
            }
            if (remove)
                p.release(ctx, link, i);
            else
                link = rec + kNext;
        }
    }
    frame_leave(ctx, 64);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_explodebadguy__044e0),
    SHOOTER_ROW(FN_blastfield_walkbadguylist__0456c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
