// The five kinds of enemy craft: the create, move, hit and custom-draw
// functions their descriptors point to, the type 5 snippet, and the two
// generic callbacks several kinds share. Every function reads the record's
// words as the previous step left them; fused steps are single roundings.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// Image constants.
constexpr uint32_t kBulletAngle = 0x2c5838u, kHalf = 0x2c583cu, kGunY = 0x2c5840u, kType2Left = 0x2c5844u,
                   kType2Right = 0x2c5848u, kType2StepRight = 0x2c584cu, kType2StepLeft = 0x2c5850u,
                   kType2GunY = 0x2c5854u, kBurstLine = 0x2c585cu, kRingStep = 0x2c5860u, kRingEnd = 0x2c5864u,
                   kBallLoss = 0x2c5868u, kBulletGain = 0x2c586cu, kBallTop = 0x2c5870u, kBallMid = 0x2c5874u,
                   kBallLeftVx = 0x2c5878u, kBallRightVx = 0x2c587cu, kGravity = 0x2c5880u, kBallFloor = 0x2c5884u,
                   kType5Squash = 0x2c5888u;
constexpr uint32_t kType5Snippet = 0x2d28d0u;
// Register and value pairs. Unlike the generic snippet it leaves out 0x6448 and 0x644c, because
// the custom draw sets those for each record from its energy.
constexpr uint32_t kType5Words[14] = {
    0x10008008u, 0xfu, 0x1000800cu, 0x2u, 0x10006410u, 0x2842bu, 0x10006408u,
    0x2000u,     0x1000643cu, 0x408u, 0x10006430u, 0x3ff03ffu, 0x1000640cu, 0x9200u,
};

// Argument and result share f1, so callers must keep each result in a local before the next call.
float sin_at(PPCContext* ctx, float a, uint32_t site) {
    ctx->f[1] = a;
    call(ctx, at(kSinf), site);
    return ctx->f[1];
}
float cos_at(PPCContext* ctx, float a, uint32_t site) {
    ctx->f[1] = a;
    call(ctx, at(kCosf), site);
    return ctx->f[1];
}
// Answers one over the square root; callers multiply a difference by it to get a direction.
float rsqrt_at(PPCContext* ctx, float v, uint32_t site) {
    ctx->f[1] = v;
    call(ctx, at(kRsqrt), site);
    return ctx->f[1];
}
void add_bullet(PPCContext* ctx, float x, float y, float vx, float vy, uint32_t site) {
    ctx->f[1] = x;
    ctx->f[2] = y;
    ctx->f[3] = vx;
    ctx->f[4] = vy;
    call(ctx, at(kAddBullet), site);
}
// The integer goes in r3 while the floats start at f1, as the two kinds of argument are numbered
// separately.
void add_missile(PPCContext* ctx, int32_t step, float x, float y, uint32_t site) {
    ctx->r[3] = static_cast<uint32_t>(step);
    ctx->f[1] = x;
    ctx->f[2] = y;
    call(ctx, at(kAddMissile), site);
}
// A counted hit: flash, one hit point less; 3 (bullet used, enemy
// destroyed) when that leaves exactly 0, else 1.
uint32_t counted_hit(PPCContext* ctx, uint32_t rec) {
    wr_s32(ctx, rec + kFlash, 4);
    // Only the step from 1 to 0 answers 3. From 3 hit points, three hits answer 1, 1 and 3; a
    // further hit would leave -1 and answer 1 again.
    wr_s32(ctx, rec + kRecHitPoints, rd_s32(ctx, rec + kRecHitPoints) - 1);
    return rd_s32(ctx, rec + kRecHitPoints) == 0 ? 3u : 1u;
}
float rand_float(PPCContext* ctx, int32_t modulus, int32_t add, uint32_t site) {
    // For a non-negative draw the result is a whole number from add to add + modulus - 1, so
    // modulus 440 with add 68 gives 68 to 507.
    return guest_itof(ctx, rand_at(ctx, site) % modulus + add, site + 0x10);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// ---- wave enemy ----------------------------------------------------------------

// The path's next point; the path ends when the step reaches or passes its
// count, so a bad count below 1 ends it at once.
uint64_t FN_blastfield_movetype1badguy__0198c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // The step advances before it is used, so the point shown is one after the stored step, and
    // the new value is kept even when the path ends.
    wr_s32(ctx, rec + kParam1, rd_s32(ctx, rec + kParam1) + 1);
    const uint32_t path = rd32(ctx, rec + kParam0);
    const int32_t step = rd_s32(ctx, rec + kParam1);
    if (step >= rd_s32(ctx, path)) {
        frame_leave(ctx, 32);
        ctx->r[3] = 1;
        return 0;
    }
    // The path is a count word followed by pairs of floats, 8 bytes each; step 3 reads at path +
    // 28.
    const uint32_t point = path + 4 + 8 * static_cast<uint32_t>(step);
    const float px = rd_f32(ctx, point);
    // A nonzero kParam2 mirrors the path left to right, so one table serves both sides.
    wr_f32(ctx, rec + kX, rd32(ctx, rec + kParam2) == 0 ? px : G(kRight) - px);
    wr_f32(ctx, rec + kY, rd_f32(ctx, point + 4));
    // On average one move in 240 fires a bullet in a random direction. Only the sideways part is
    // scaled, so the possible velocities lie on an ellipse, not a circle.
    if (rand_at(ctx, 0x01a20u) % 240 == 0) {
        const float a = rand_float(ctx, 32768, 0, 0x01a40u) * G(kBulletAngle);
        const float s = sin_at(ctx, a, 0x01a60u);
        const float c = cos_at(ctx, a, 0x01a6cu);
        add_bullet(ctx, rd_f32(ctx, rec + kX), rd_f32(ctx, rec + kY) + G(kGunY), G(kHalf) * c, s, 0x01a94u);
    }
    // A separate draw, so a bullet and a missile can leave in the same move.
    if (rand_at(ctx, 0x01aa0u) % 24000 == 0)
        add_missile(ctx, 0, rd_f32(ctx, rec + kX), rd_f32(ctx, rec + kY) + G(kGunY), 0x01ad8u);
    frame_leave(ctx, 32);
    ctx->r[3] = 0;
    return 0;
}

// ---- type 2 --------------------------------------------------------------------

uint64_t FN_blastfield_createtype2badguy__01d28(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // Height is drawn before the side, giving 34 to 133 for a non-negative draw; swapping the two
    // draws would change which random value decides what.
    wr_f32(ctx, rec + kY, rand_float(ctx, 100, 34, 0x01d40u));
    const bool left = rand_at(ctx, 0x01d68u) % 2 == 0;
    wr_f32(ctx, rec + kX, G(left ? kType2Left : kType2Right));
    // Remembers the starting side as 0 or 1; the move function picks its step from this, and a hit
    // flips it.
    wr_s32(ctx, rec + kParam0, left ? 0 : 1);
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_movetype2badguy__01db8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // The step is named for the side the craft started from, not the way it travels: 1, set for a
    // start at kType2Right, takes kType2StepRight.
    const float step = G(rd_s32(ctx, rec + kParam0) == 1 ? kType2StepRight : kType2StepLeft);
    wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + step);
    uint32_t result = 0;
    const float x = rd_f32(ctx, rec + kX);
    // The comparisons are strict, so a craft standing exactly on its starting edge stays alive.
    // Answering 1 ends the record, and no shot is drawn for that move.
    if (x < G(kType2Left) || x > G(kType2Right)) {
        result = 1;
    } else if (rand_at(ctx, 0x01e20u) % 30 == 0) {
        add_bullet(ctx, rd_f32(ctx, rec + kX), rd_f32(ctx, rec + kY) + G(kType2GunY), G(kLow), G(kHalf), 0x01e68u);
    }
    frame_leave(ctx, 32);
    ctx->r[3] = result;
    return 0;
}

// Every hit reverses the craft.
uint64_t FN_blastfield_type2hitbybulletfunc__01cc0(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    // 1 - value swaps 0 and 1, so the next move steps the other way. This happens even on the hit
    // that destroys the craft.
    wr_s32(ctx, rec + kParam0, 1 - rd_s32(ctx, rec + kParam0));
    ctx->r[3] = counted_hit(ctx, rec);
    return 0;
}

// ---- type 3 --------------------------------------------------------------------

uint64_t FN_blastfield_createtype3badguy__01e90(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kX, rand_float(ctx, 440, 68, 0x01ea8u));
    wr_f32(ctx, rec + kY, G(kLow));
    frame_leave(ctx, 32);
    return 0;
}

// Falls until the burst line, then bursts into a missile, a ring of
// bullets and an explosion (no score).
uint64_t FN_blastfield_movetype3badguy__01ee4(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + G(kHalf));
    uint32_t result = 0;
    // The missile, the ring and the explosion all start from the record's position, so they are
    // made before 1 is returned to end it.
    if (rd_f32(ctx, rec + kY) > G(kBurstLine)) {
        add_missile(ctx, 32, rd_f32(ctx, rec + kX), rd_f32(ctx, rec + kY), 0x01f28u);
        // The ring starts one step in, not at angle 0, and stops short of kRingEnd. A step of 0.5
        // and an end of 2 would give three bullets, at 0.5, 1.0 and 1.5.
        float a = G(kRingStep);
        while (a < G(kRingEnd)) {
            const float s = sin_at(ctx, a, 0x01f50u);
            const float c = cos_at(ctx, a, 0x01f5cu);
            add_bullet(ctx, rd_f32(ctx, rec + kX), rd_f32(ctx, rec + kY), G(kHalf) * c, s, 0x01f80u);
            const float next = a + G(kRingStep);
            if (!(next > a)) break;  // a step that does not advance would never end the ring
            a = next;
        }
        explode_at(ctx, rec, 0x01fb8u);
        result = 1;
    }
    frame_leave(ctx, 32);
    ctx->r[3] = result;
    return 0;
}

// ---- type 4, the ball ------------------------------------------------------------

uint64_t FN_blastfield_createtype4badguy__02144(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kX, rand_float(ctx, 576, 0, 0x0215cu));
    wr_f32(ctx, rec + kY, G(kBallTop));
    // The starting speed depends on the x stored above, so x must be written first. In this type
    // kParam0 is the horizontal speed and kParam1 the vertical one, both floats.
    wr_f32(ctx, rec + kParam0, G(rd_f32(ctx, rec + kX) > G(kBallMid) ? kBallLeftVx : kBallRightVx));
    wr_f32(ctx, rec + kParam1, G(kLow));
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_movetype4badguy__021d0(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + rd_f32(ctx, rec + kParam0));
    wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + rd_f32(ctx, rec + kParam1));
    // Gravity is added after the position has moved, so it first shows on the next move: from
    // speed v the ball falls by v, then by v + g.
    wr_f32(ctx, rec + kParam1, rd_f32(ctx, rec + kParam1) + G(kGravity));
    const float x = rd_f32(ctx, rec + kX);
    if (x < G(kLow)) {
        // Putting the ball back on the edge keeps the next move from finding it still outside and
        // turning it round again.
        wr_f32(ctx, rec + kX, G(kLow));
        // Flipping the top bit negates the stored float exactly, without arithmetic: 2.5 becomes
        // -2.5.
        wr32(ctx, rec + kParam0, rd32(ctx, rec + kParam0) ^ 0x80000000u);
    } else if (x > G(kRight)) {
        wr_f32(ctx, rec + kX, G(kRight));
        wr32(ctx, rec + kParam0, rd32(ctx, rec + kParam0) ^ 0x80000000u);
    }
    // The floor does not bounce the ball; passing it ends the record.
    ctx->r[3] = rd_f32(ctx, rec + kY) > G(kBallFloor) ? 1u : 0u;
    return 0;
}

// r3 = ball, r4 = player bullet: an approaching bullet bounces off the ball
// (both change course) and costs it a hit point; the hit that leaves
// exactly 0 destroys it and leaves an autofire power-up.
uint64_t FN_blastfield_doballandbulletbounce__01fe4(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t ball = ctx->r[3], bullet = ctx->r[4];
    // A player bullet holds x, y and its two speeds as floats at offsets 0, 4, 8 and 12. The
    // differences point from ball to bullet.
    const float dx = rd_f32(ctx, bullet + 0) - rd_f32(ctx, ball + kX);
    const float dy = rd_f32(ctx, bullet + 4) - rd_f32(ctx, ball + kY);
    const float ball_vx = rd_f32(ctx, ball + kParam0), ball_vy = rd_f32(ctx, ball + kParam1);
    const float bullet_vx = rd_f32(ctx, bullet + 8), bullet_vy = rd_f32(ctx, bullet + 12);
    // Positive when the gap is shrinking. With the bullet 10 below the ball, moving at -4 while
    // the ball moves at 1, this is (1 + 4) * 10 = 50.
    const float closing = ppc_fma_single(dx, ball_vx - bullet_vx, (ball_vy - bullet_vy) * dy);
    uint32_t result = 0;
    // A bullet already moving away changes nothing and answers 0, so one that has just bounced is
    // not counted again while it still overlaps the ball.
    if (closing > G(kLow)) {
        if (counted_hit(ctx, ball) == 3) {
            ctx->f[1] = rd_f32(ctx, ball + kX);
            ctx->f[2] = rd_f32(ctx, ball + kY);
            call(ctx, at(kAddAutofire), 0x02060u);
            result = 3;
        } else {
            // Scales the difference to length 1, giving the direction of impact.
            const float r = rsqrt_at(ctx, ppc_fma_single(dx, dx, dy * dy), 0x02080u);
            const float nx = dx * r, ny = dy * r;
            // p is the closing speed along that direction: ball speed less bullet speed, so 5 for
            // the example of 1 and -4 straight down. Each fused step rounds once, so regrouping
            // the terms can change the last bits.
            float p = ball_vy * ny;
            p = ppc_fma_single(nx, ball_vx, p);
            p = ppc_fnms_single(nx, bullet_vx, p);
            p = ppc_fnms_single(ny, bullet_vy, p);
            const float px = p * nx, py = p * ny;
            // All four new speeds come from the values read at the top, so the order of these
            // writes does not affect the bounce. Only the part along the impact changes; sideways
            // motion is kept.
            wr_f32(ctx, ball + kParam0, ppc_fnms_single(G(kBallLoss), px, ball_vx));
            wr_f32(ctx, ball + kParam1, ppc_fnms_single(G(kBallLoss), py, ball_vy));
            wr_f32(ctx, bullet + 8, ppc_fma_single(G(kBulletGain), px, bullet_vx));
            wr_f32(ctx, bullet + 12, ppc_fma_single(G(kBulletGain), py, bullet_vy));
            ctx->r[3] = 3;
            // The ball's x as a share of the right edge, so a ball at that edge passes 1.
            ctx->f[1] = rd_f32(ctx, ball + kX) / G(kRight);
            call(ctx, at(kPlaySound), 0x02128u);
        }
    }
    frame_leave(ctx, 48);
    // Written last because r3 also carried the sound number. A bounce still answers 0, so the
    // bullet is not used up even though the ball lost a hit point.
    ctx->r[3] = result;
    return 0;
}

// ---- type 5 --------------------------------------------------------------------

uint64_t FN_blastfield_createtype5badguy__022f4(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kX, rand_float(ctx, 576, 0, 0x0230cu));
    wr_f32(ctx, rec + kY, G(kLow));
    // The energy is also its lifetime: losing 1 a move, an unhit craft reaches 59 on move 181.
    wr_s32(ctx, rec + kParam0, 240);
    frame_leave(ctx, 32);
    return 0;
}

// Homes on a live ship; explodes by itself when its energy falls to 59.
uint64_t FN_blastfield_movetype5badguy__0234c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // Without a live ship the craft stays where it is, but its energy still runs down below.
    if (rd_s32(ctx, kShipState) == 1) {
        const float dx = guest_itof(ctx, rd_s32(ctx, kShipX), 0x02370u) - rd_f32(ctx, rec + kX);
        const float dy = guest_itof(ctx, rd_s32(ctx, kShipY), 0x02380u) - rd_f32(ctx, rec + kY);
        // Height differences are weighted by kType5Squash in the length, so the speed depends on
        // direction. Straight across, dx = 10 gives r of about 0.1 and a move of about 1.
        const float r = rsqrt_at(ctx, ppc_fma_single(dx, dx, G(kType5Squash) * (dy * dy)), 0x023a0u);
        wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + dx * r);
        wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + dy * r);
    }
    wr_s32(ctx, rec + kParam0, rd_s32(ctx, rec + kParam0) - 1);
    uint32_t result = 0;
    if (rd_s32(ctx, rec + kParam0) <= 59) {
        call_r(ctx, kExplodeBadguy, 0x02410u, {rec, kType5});
        result = 1;
    }
    frame_leave(ctx, 32);
    ctx->r[3] = result;
    return 0;
}

// Shots feed its energy (at most 255); they never destroy it.
uint64_t FN_blastfield_bullethittype5badguy__022a8(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    // A craft that survived its last move has at least 60, so adding 200 reaches the cap: each hit
    // sets 255, good for 196 more moves.
    int32_t e = rd_s32(ctx, rec + kParam0) + 200;
    if (e > 255) e = 255;
    wr_s32(ctx, rec + kParam0, e);
    ctx->r[3] = 1;
    return 0;
}

// r3 = GState, r4 = record: the constant colour from its energy, redder
// as it rises.
uint64_t FN_blastfield_type5customdrawfunc__025f8(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3], rec = ctx->r[4];
    const int32_t h = rd_s32(ctx, rec + kParam0) / 2;
    // Energy 240 gives h = 120 and colour 0xf88700; energy 60 gives 0x9ee100. The cap of 255
    // matters here, since h = 127 makes the upper byte exactly 255 and one more would wrap it to
    // 0.
    const uint32_t colour = ((static_cast<uint32_t>(h + 128) & 0xffu) << 16) |
                            ((static_cast<uint32_t>(255 - h) & 0xffu) << 8);
    // Room for its own two register writes, as the drawing loop reserves none before calling it.
    ensure_room(ctx, gs, 4, 0x02610u);
    reg(ctx, gs, 0x6448, colour);
    reg(ctx, gs, 0x644c, colour);
    return 0;
}

uint64_t FN_blastfield_maketype5snippet__02430(PPCContext* ctx) {
    // The count must match the length of kType5Words.
    build_snippet(ctx, kType5Snippet, kType5Words, 14, 0x02440u);
    return 0;
}

// ---- shared callbacks -------------------------------------------------------------

uint64_t FN_blastfield_generichitplayerfunc__031c4(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // Raises a shared flag for the ship's side to act on; the answer of 1 ends the enemy as well.
    wr_s32(ctx, kPlayerHit, 1);
    explode_at(ctx, rec, 0x03200u);
    frame_leave(ctx, 32);
    ctx->r[3] = 1;
    return 0;
}

uint64_t FN_blastfield_generichitbybulletfunc__03228(PPCContext* ctx) {
    // Reads the record from r3 before the same register takes the answer.
    ctx->r[3] = counted_hit(ctx, ctx->r[3]);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_movetype1badguy__0198c),       SHOOTER_ROW(FN_blastfield_createtype2badguy__01d28),
    SHOOTER_ROW(FN_blastfield_movetype2badguy__01db8),       SHOOTER_ROW(FN_blastfield_type2hitbybulletfunc__01cc0),
    SHOOTER_ROW(FN_blastfield_createtype3badguy__01e90),     SHOOTER_ROW(FN_blastfield_movetype3badguy__01ee4),
    SHOOTER_ROW(FN_blastfield_createtype4badguy__02144),     SHOOTER_ROW(FN_blastfield_movetype4badguy__021d0),
    SHOOTER_ROW(FN_blastfield_doballandbulletbounce__01fe4), SHOOTER_ROW(FN_blastfield_createtype5badguy__022f4),
    SHOOTER_ROW(FN_blastfield_movetype5badguy__0234c),       SHOOTER_ROW(FN_blastfield_bullethittype5badguy__022a8),
    SHOOTER_ROW(FN_blastfield_type5customdrawfunc__025f8),   SHOOTER_ROW(FN_blastfield_maketype5snippet__02430),
    SHOOTER_ROW(FN_blastfield_generichitplayerfunc__031c4),  SHOOTER_ROW(FN_blastfield_generichitbybulletfunc__03228),
};
// Must stay below kRows, whose address and length it takes. A function added above needs a row
// there as well.
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
