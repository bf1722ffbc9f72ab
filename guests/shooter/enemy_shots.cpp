// What the enemy craft fire and what they leave: enemy bullets that fly
// straight, homing missiles that turn toward a live ship at a fixed rate
// for 240 frames, and the two power-ups that wobble down the screen.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

// Routines that run on guest memory and take their arguments and results in the guest registers.
// The move routines step one record per call and leave 1 in r3 when it is finished; the enemy walk
// reads that as an order to release the record, so nothing here unlinks one. The parameter words
// change meaning with the kind: velocity for bullets; rotation step, heading and frames left for
// missiles; centre and step count for power-ups. A spawner or create routine must therefore fill
// them before the first move.
constexpr uint32_t kHalf = 0x2c583cu, kMissileStep = 0x2c5850u, kFall = 0x2c587cu, kTurnLeftAt = 0x2c588cu,
                   kTurnLeft = 0x2c5890u, kTurnRightAt = 0x2c5894u, kTurnRight = 0x2c5898u, kFullTurn = 0x2c589cu,
                   kStepScale = 0x2c58a0u, kRound = 0x2c5860u, kMissileRight = 0x2c58a4u,
                   kMissileBottom = 0x2c58a8u, kBulletRight = 0x2c58acu, kWobble = 0x2c58b4u,
                   kAutofireBottom = 0x2c58b8u;
constexpr uint32_t kBulletSnippet = 0x2d2740u;
// Handed whole to build_snippet by makebulletsnippet, which repeats the length 18 as a literal, so
// both must change together.
constexpr uint32_t kBulletWords[18] = {
    0x10006448u, 0xc86464u, 0x1000644cu, 0xc86464u, 0x10008008u, 0xfu,        0x1000800cu, 0x2u,      0x10006410u,
    0x2042au,    0x10006408u, 0x2000u,  0x1000643cu, 0x1a70u,   0x10006430u, 0x3ff03ffu, 0x1000640cu, 0x4900u,
};

// Argument and result both travel in f1, so each call overwrites it; callers keep their angle in a
// local and pass it again.
float trig(PPCContext* ctx, uint32_t fn, float a, uint32_t site) {
    ctx->f[1] = a;
    call(ctx, at(fn), site);
    return ctx->f[1];
}

// The power-ups' shared move with its bottom line.
uint32_t wobble(PPCContext* ctx, uint32_t rec, float bottom_line) {
    // Moves first and tests afterwards, so x may overshoot the band by part of a step. On the left
    // the count snaps to 1, but on the right it drops by one per frame: 1 becomes 0 (a frame
    // standing still), then -1, which moves x back by 2 per frame. A record starting far right of
    // its centre keeps counting down and gathers speed until it is inside.
    wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + G(kFall));
    const float step = guest_itof(ctx, 2 * rd_s32(ctx, rec + kParam1), 0x02d70u);
    wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + step);
    if (rd_f32(ctx, rec + kParam0) - G(kWobble) > rd_f32(ctx, rec + kX)) wr_s32(ctx, rec + kParam1, 1);
    if (rd_f32(ctx, rec + kX) > rd_f32(ctx, rec + kParam0) + G(kWobble))
        wr_s32(ctx, rec + kParam1, rd_s32(ctx, rec + kParam1) - 1);
    return rd_f32(ctx, rec + kY) > bottom_line ? 1u : 0u;
}

// Sound 4, panned by the ship's x.
void pick_up_sound(PPCContext* ctx, uint32_t site) {
    // The pan is a fraction of the field: a ship halfway to G(kRight) gives 0.5. The conversion's
    // site is taken as 16 bytes before the sound call's, so both callers must keep that spacing.
    ctx->f[1] = guest_itof(ctx, rd_s32(ctx, kShipX), site - 0x10) / G(kRight);
    ctx->r[3] = 4;
    call(ctx, at(kPlaySound), site);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

// ---- enemy bullets ----------------------------------------------------------------

// f1..f4 = x, y, vx, vy; lost when all 80 fly.
uint64_t FN_blastfield_addbullet__02c7c(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t sp = ctx->r[1];
    // The floats are saved in the frame because the call that follows may overwrite f1 to f4. They
    // are later copied as raw words, which keeps their bits unchanged.
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, sp + 8 + 4 * i, ctx->f[1 + i]);
    call_r(ctx, kCreateEmpty, 0x02ca0u, {kBullet});
    const int32_t i = s32(ctx->r[3]);
    if (i >= 0) {
        const uint32_t rec = record(kBullet, i);
        wr32(ctx, rec + kX, rd32(ctx, sp + 8));
        wr32(ctx, rec + kY, rd32(ctx, sp + 12));
        wr32(ctx, rec + kParam0, rd32(ctx, sp + 16));
        wr32(ctx, rec + kParam1, rd32(ctx, sp + 20));
    }
    frame_leave(ctx, 48);
    return 0;
}

uint64_t FN_blastfield_movebullet__02978(PPCContext* ctx) {
    const uint32_t rec = ctx->r[3];
    wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + rd_f32(ctx, rec + kParam0));
    wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + rd_f32(ctx, rec + kParam1));
    const float x = rd_f32(ctx, rec + kX), y = rd_f32(ctx, rec + kY);
    // The limits are strict: a bullet exactly on an edge flies on for another frame.
    ctx->r[3] = (x < G(kLow) || x > G(kBulletRight) || y < G(kLow) || y > G(kBottom)) ? 1u : 0u;
    return 0;
}

uint64_t FN_blastfield_bullethitplayerfunc__02a1c(PPCContext* ctx) {
    // Only raises a flag for other code to act on; the 1 in r3 makes the walk remove the bullet.
    wr_s32(ctx, kPlayerHit, 1);
    ctx->r[3] = 1;
    return 0;
}

uint64_t FN_blastfield_makebulletsnippet__02a48(PPCContext* ctx) {
    build_snippet(ctx, kBulletSnippet, kBulletWords, 18, 0x02a58u);
    return 0;
}

// ---- missiles -------------------------------------------------------------------

uint64_t FN_blastfield_movemissile__026ec(PPCContext* ctx) {
    frame_enter(ctx, 48);
    const uint32_t rec = ctx->r[3];
    // The count drops before the test, so a missile spawned with 240 flies for 239 moves and
    // explodes on the 240th without moving. This uses explode_at alone, without the sound and
    // points explodebadguy adds.
    wr_s32(ctx, rec + kParam2, rd_s32(ctx, rec + kParam2) - 1);
    if (rd_s32(ctx, rec + kParam2) == 0) {
        explode_at(ctx, rec, 0x02724u);
        frame_leave(ctx, 48);
        ctx->r[3] = 1;
        return 0;
    }
    // With the ship in any other state the steering is skipped and the missile holds its last
    // heading.
    if (rd_s32(ctx, kShipState) == 1) {
        const float dx = guest_itof(ctx, rd_s32(ctx, kShipX), 0x02750u) - rd_f32(ctx, rec + kX);
        const float dy = G(kHalf) * (guest_itof(ctx, rd_s32(ctx, kShipY), 0x02760u) - rd_f32(ctx, rec + kY));
        ctx->f[1] = ppc_fma_single(dx, dx, dy * dy);
        call(ctx, at(kRsqrt), 0x02780u);
        // Multiplying by the reciprocal root scales (dx, dy) to length 1, so the turn thresholds
        // below do not depend on distance.
        const float r = ctx->f[1];
        const float nx = dx * r, ny = dy * r;
        float a = rd_f32(ctx, rec + kParam1);
        const float c = trig(ctx, kCosf, a, 0x027a0u);
        const float s = trig(ctx, kSinf, a, 0x027acu);
        // The heading vector is (sin a, cos a), and this is nx * c - ny * s, the sine of the angle
        // from heading to target. Its sign picks the turn and its size tells how far off course
        // the missile is.
        const float side = ppc_fnms_single(ny, s, nx * c);
        if (side >= G(kTurnLeftAt)) {
            a = a + G(kTurnLeft);
        } else if (side <= G(kTurnRightAt)) {
            a = a + G(kTurnRight);
        } else {
            const float s2 = trig(ctx, kSinf, a, 0x02800u);
            const float c2 = trig(ctx, kCosf, a, 0x0280cu);
            // A small side value fits a target dead ahead or right behind. For heading (0, 1), a
            // target direction of (0, 1) gives side 0 and ahead 1, while (0, -1) gives side 0 and
            // ahead -1; only the second needs a turn.
            const float ahead = ppc_fma_single(c2, ny, nx * s2);
            if (ahead < G(kLow)) a = a + G(kTurnLeft);
        }
        // Both turns are additions and this is the sole wrap, so nothing here would bring a
        // negative angle back into range.
        if (a >= G(kFullTurn)) a = a - G(kFullTurn);
        wr_f32(ctx, rec + kParam1, a);
        // Keeps the rotation step in line with the heading. Headings above G(kTurnRight) take step
        // 0 directly instead of a rounded-up number past the last step.
        wr_s32(ctx, rec + kParam0, a > G(kTurnRight) ? 0 : ppc_fctiwz(ppc_fma_single(a, G(kStepScale), G(kRound))));
    }
    const float a = rd_f32(ctx, rec + kParam1);
    const float s = trig(ctx, kSinf, a, 0x028c0u);
    const float c = trig(ctx, kCosf, a, 0x028ccu);
    // Heading 0 is straight down: sine 0 leaves x alone and cosine 1 adds 1 to y. Only the x part
    // is scaled.
    wr_f32(ctx, rec + kX, rd_f32(ctx, rec + kX) + G(kMissileStep) * s);
    wr_f32(ctx, rec + kY, rd_f32(ctx, rec + kY) + c);
    const float x = rd_f32(ctx, rec + kX), y = rd_f32(ctx, rec + kY);
    frame_leave(ctx, 48);
    ctx->r[3] = (x > G(kMissileRight) || x < G(kLow) || y > G(kMissileBottom) || y < G(kLow)) ? 1u : 0u;
    return 0;
}

// ---- power-ups ------------------------------------------------------------------

uint64_t FN_blastfield_createshotpower__02ce8(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t rec = ctx->r[3];
    // For a non-negative rand the centre lies in 68 to 507: 0 gives 68, 439 gives 507 and 440 is
    // back at 68.
    const int32_t x = rand_at(ctx, 0x02d00u) % 440 + 68;
    wr_f32(ctx, rec + kParam0, guest_itof(ctx, x, 0x02d14u));
    wr_f32(ctx, rec + kY, G(kLow));
    // Starting x at the centre puts the first move inside the band.
    wr32(ctx, rec + kX, rd32(ctx, rec + kParam0));
    wr_s32(ctx, rec + kParam1, 1);
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_blastfield_moveshotpower__02d4c(PPCContext* ctx) {
    ctx->r[3] = wobble(ctx, ctx->r[3], G(kBottom));
    return 0;
}

uint64_t FN_blastfield_moveautofire__02e60(PPCContext* ctx) {
    ctx->r[3] = wobble(ctx, ctx->r[3], G(kAutofireBottom));
    return 0;
}

uint64_t FN_blastfield_playergetsshotpower__02e0c(PPCContext* ctx) {
    frame_enter(ctx, 32);
    pick_up_sound(ctx, 0x02e38u);
    // No upper limit is applied here.
    wr_s32(ctx, kShotPowerWord, rd_s32(ctx, kShotPowerWord) + 1);
    frame_leave(ctx, 32);
    ctx->r[3] = 1;
    return 0;
}

// The autofire period falls by 2 to 5; from then on each is worth 25.
uint64_t FN_blastfield_playergetsautofire__02f20(PPCContext* ctx) {
    frame_enter(ctx, 32);
    pick_up_sound(ctx, 0x02f4cu);
    // The test is for equality, so the period has to start odd and no lower than 5: 9 goes to 7,
    // then 5, then scores. An even period would step over 5.
    if (rd_s32(ctx, kAutofirePeriod) == 5)
        call_r(ctx, kIncrementScore, 0x02f64u, {25});
    else
        wr_s32(ctx, kAutofirePeriod, rd_s32(ctx, kAutofirePeriod) - 2);
    frame_leave(ctx, 32);
    ctx->r[3] = 1;
    return 0;
}

}  // extern "C"

namespace {

// Each routine above needs its row here.
const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_addbullet__02c7c),          SHOOTER_ROW(FN_blastfield_movebullet__02978),
    SHOOTER_ROW(FN_blastfield_bullethitplayerfunc__02a1c), SHOOTER_ROW(FN_blastfield_makebulletsnippet__02a48),
    SHOOTER_ROW(FN_blastfield_movemissile__026ec),        SHOOTER_ROW(FN_blastfield_createshotpower__02ce8),
    SHOOTER_ROW(FN_blastfield_moveshotpower__02d4c),      SHOOTER_ROW(FN_blastfield_moveautofire__02e60),
    SHOOTER_ROW(FN_blastfield_playergetsshotpower__02e0c), SHOOTER_ROW(FN_blastfield_playergetsautofire__02f20),
};
// A namespace-scope object, so the rows are handed over without any routine calling for it.
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
