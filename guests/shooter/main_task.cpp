// The shooter's main task: the set-up of its display, input, music, sounds
// and game objects, then one loop iteration per displayed frame that draws
// the previous state into one of two bitmaps, sends the list, reads the pad
// and advances the game by one step. main never returns.
#include "guests/shooter/shooter.h"
#include "runtime/frame_pacing.h"

namespace tessel::shooter {
namespace {

// Callees by text offset.
enum : uint32_t {
    kInitializeTE = 0x00000, kLoadBackground = 0x0105c, kDrawBackground = 0x01128, kResetBadguys = 0x03284,
    kInitBadguys = 0x034a4, kAddRandomBadguy = 0x042f4, kAddShowoffBadguy = 0x043e8, kWalkBadguys = 0x0456c,
    kDrawBadguys = 0x04b00, kInitBeam = 0x05a0c, kStartBeam = 0x05a48, kUpdateBeam = 0x05a70, kDrawBeam = 0x05acc,
    kLoadClouds = 0x06a7c, kDrawClouds = 0x06b18, kConnectEventBroker = 0x06fb0, kGetCPortData = 0x07208,
    kInitExplosions = 0x08200, kAddExplosion = 0x082b4, kWalkExplosions = 0x0837c, kDrawExplosions = 0x08460,
    kAddGoodBullet = 0x08bec, kWalkGoodBullets = 0x08d10, kResetGoodBullets = 0x08e60,
    kInitGoodBullets = 0x08ed4, kDrawGoodBullets = 0x090f4, kPlayInit = 0x0a450, kPlayStart = 0x0c19c,
    kPlayChangeVolume = 0x0c474, kInitHighScore = 0x0cff0, kSaveHighScore = 0x0d08c, kResetScore = 0x0d0f0,
    kUpdateScore = 0x0d160, kInitSimpleSounds = 0x0d248, kPlaySound = 0x0d704, kPlayPreassigned = 0x0d81c,
    kResetShip = 0x0f00c, kLoadShip = 0x0f04c, kMoveShip = 0x0f154, kDrawShip = 0x0f2e8, kInitText = 0x0fb78,
    kDrawScoreText = 0x0fcac, kResetWaves = 0x0fde8, kInitWaves = 0x0fe5c, kAddNewWave = 0x0fef8,
    kWalkWaves = 0x10094, kWriteRawImage = 0x10288, kSetSrcToDest = 0x11d88, kSinf = 0x11efc, kCosf = 0x11f04,
    kModifyGraphicsItemVA = 0x121dc, kOpenAudio = 0x121e8, kOpenFont = 0x1221c, kOpenGraphics = 0x12250,
    kRand = 0x12310, kSrand = 0x12394,
};

// Selectors.
constexpr uint32_t kOrdScavengeMem = 17, kOrdMemset = 33, kOrdLookupItem = 34, kOrdCreateItemVA = 80;
constexpr uint32_t kOrdAllocSignal = 144, kOrdReadHardwareRandom = 149, kOrdSetItemPri = 157;
constexpr uint32_t kOrdFindItem = 163, kOrdWaitSignal = 166, kOrdPrintf = 309;
// Selector numbers pass to os_call beside a folio number. The kGs ones go with folio 8 and the
// kOrd ones above with folio 1, so 14 or 16 means nothing without its folio.
constexpr uint32_t kGsCreate = 0, kGsAllocLists = 2, kGsSendList = 5, kGsSetDestBuffer = 7, kGsWaitIO = 14,
                   kGsAllocBitmaps = 16, kGsEndFrame = 21, kGsSetView = 31;

// Game-state words.
constexpr uint32_t kPlayerHit = 0x2d2404u, kShipState = 0x2d2408u, kLives = 0x2d240cu, kShotPower = 0x2d2410u,
                   kSpawnPressure = 0x2d2414u, kAutofirePeriod = 0x2d2418u, kShowoff = 0x2d2420u,
                   kBeamY = 0x2d2428u, kShipTimer = 0x2d25a0u, kShipX = 0x2ded80u, kShipY = 0x2ded84u;
constexpr uint32_t kSoundNames = 0x2d23f0u;

// Image constants.
constexpr uint32_t kVolume = 0x2c0e78u, kK7c = 0x2c0e7cu, kK80 = 0x2c0e80u, kK84 = 0x2c0e84u, kK88 = 0x2c0e88u,
                   kPanDivisor = 0x2c0e8cu, kFirstAngle = 0x2c0e90u, kFanWidth = 0x2c0e94u,
                   kSpeedY = 0x2c0e98u, kSpeedX = 0x2c0e9cu;
constexpr uint32_t kMusicFile = 0x2c0f6du;

// Pad bits.
constexpr uint32_t kDown = 0x80000000u, kUp = 0x40000000u, kRight = 0x20000000u, kLeft = 0x10000000u,
                   kFire = 0x08000000u, kBeam = 0x04000000u, kStart = 0x02000000u, kPause = 0x01000000u,
                   kGrab = 0x00400000u, kFieldSwap = 0x00200000u, kPauseE = 0x00080000u;

// The bitmap size in pixels. At two bytes a pixel it gives 576 * 216 * 2 = 0x3cc00 bytes, the
// length setup clears, so that literal has to follow a change here.
constexpr uint32_t kWidth = 576, kHeight = 216;
constexpr uint32_t kFrameSiteHook = 1500;

// main's frame: outgoing arguments, then the state that guest calls fill.
constexpr uint32_t kFrame = 248;
// Byte offsets from r1 inside main's frame. Offsets 8 to 23 stay free for outgoing stack
// arguments, then come two bitmap items, their two records and five sound names (40 to 59). The
// pad data starts at 60, directly after the names, so one more name would overlap it.
constexpr uint32_t kBitmaps = 24, kRecords = 32, kNames = 40, kPad = 60;
constexpr uint32_t kPadHeld = 0, kPadPressed = 8;

// main's loop state (its callee-saved registers in the image).
struct Loop {
    // The values on this line are filled once by setup and only read afterwards.
    uint32_t gstate = 0, view = 0, render_signal = 0, own_task = 0, pad_table = 0;
    uint32_t own_priority = 0;
    // draw_index is 0 or 1 and picks the bitmap being drawn. grab_state is 0 for idle, 1 for a
    // grab asked for and 2 for one image written with the second due. fire_hold counts the frames
    // fire has been held since its last press.
    int32_t draw_index = 0, frame_count = 1, field_swap = 0, paused = 0, grab_state = 0, fire_hold = 0;
    int32_t far_scroll = 0, near_scroll = 0, cloud_scroll = 0;
};

// Sets no argument registers: the caller loads r3 on and f1 on first, and reads the answer from
// the same registers afterwards.
void call_at(PPCContext* ctx, uint32_t off, uint32_t site) { call(ctx, at(off), site); }
void print(PPCContext* ctx, uint32_t message, uint32_t site) { os_call(ctx, 1, kOrdPrintf, site, {message}); }
// The guest's rand clears bit 31, so the answer is never negative and a remainder taken from it
// lies in 0 to n - 1.
int32_t rand_at(PPCContext* ctx, uint32_t site) {
    call_at(ctx, kRand, site);
    return s32(ctx->r[3]);
}

// Needs main's frame already entered, because guest calls write their answers into it at fixed
// offsets from r1. The folios are opened before the calls that use them, and the random state is
// seeded before any game object is set up.
void setup(PPCContext* ctx, Loop& s) {
    const uint32_t sp = ctx->r[1];
    for (uint32_t i = 0; i < 5; ++i) wr32(ctx, sp + kNames + 4 * i, rd32(ctx, kSoundNames + 4 * i));
    print(ctx, 0x2c0ee8u, 0x02f4u);
    call_at(ctx, kOpenGraphics, 0x02f8u);
    print(ctx, 0x2c0f0au, 0x0304u);
    call_at(ctx, kOpenAudio, 0x0308u);
    print(ctx, 0x2c0f21u, 0x0314u);
    call_at(ctx, kOpenFont, 0x0318u);
    print(ctx, 0x2c0f35u, 0x0324u);
    const uint32_t seed = os_call(ctx, 1, kOrdReadHardwareRandom, 0x0328u, {});
    call_r(ctx, kSrand, 0x032cu, {seed});
    s.own_task = os_call(ctx, 1, kOrdFindItem, 0x0338u, {261, 0});
    const uint32_t task = os_call(ctx, 1, kOrdFindItem, 0x0344u, {261, 0});
    const uint32_t record = os_call(ctx, 1, kOrdLookupItem, 0x0348u, {task});
    // Byte 10 of the task's record is its priority. It is kept so that send can raise the priority
    // and put back exactly this value.
    s.own_priority = rd8(ctx, record + 10);
    s.gstate = os_call(ctx, 8, kGsCreate, 0x0354u, {});
    print(ctx, 0x2c0f44u, 0x0360u);
    os_call(ctx, 8, kGsAllocLists, 0x0370u, {s.gstate, 2, 10000});
    print(ctx, 0x2c0f54u, 0x037cu);
    os_call(ctx, 8, kGsAllocBitmaps, 0x0398u, {sp + kBitmaps, kWidth, kHeight, 1, 2, 0});
    for (uint32_t i = 0; i < 2; ++i)
        wr32(ctx, sp + kRecords + 4 * i,
             os_call(ctx, 1, kOrdLookupItem, 0x03a4u + 8 * i, {rd32(ctx, sp + kBitmaps + 4 * i)}));
    // Word 76 of a bitmap's record points to its pixels; grab reads the same word. Only the first
    // bitmap is cleared here.
    os_call(ctx, 1, kOrdMemset, 0x03c4u, {rd32(ctx, rd32(ctx, sp + kRecords) + 76), 0, 0x3cc00u});
    os_call(ctx, 8, kGsSetDestBuffer, 0x03d4u, {s.gstate, rd32(ctx, sp + kBitmaps + 4 * s.draw_index)});
    // Allocated before the view because the signal is one of the values in the view's tag list.
    s.render_signal = os_call(ctx, 1, kOrdAllocSignal, 0x03dcu, {0});
    // The view's tags: seven words in r4-r10, the rest in the argument area.
    wr32(ctx, sp + 8, 24);
    wr32(ctx, sp + 12, 14);
    wr32(ctx, sp + 16, 32);
    wr32(ctx, sp + 20, 0);
    // Read as pairs after the type, the list is 10 = 5, 21 = signal, 17 = first bitmap, 13 = 24,
    // 14 = 32, then the closing 0. Tag 13 goes in r10 while its value 24 is the first stack word,
    // so the words at sp + 8 must be written before this call.
    s.view = os_call(ctx, 1, kOrdCreateItemVA, 0x0414u,
                 {0x202u, 10, 5, 21, s.render_signal, 17, rd32(ctx, sp + kBitmaps), 13});
    os_call(ctx, 8, kGsSetView, 0x0420u, {s.gstate, s.view});
    os_call(ctx, 3, 3, 0x042cu, {s.view, 0});
    call_at(ctx, kConnectEventBroker, 0x0430u);
    s.pad_table = ctx->r[3];
    call_r(ctx, kPlayInit, 0x043cu, {kMusicFile});
    os_call(ctx, 1, kOrdScavengeMem, 0x0440u, {});
    call_at(ctx, kInitHighScore, 0x0444u);
    call_r(ctx, kInitSimpleSounds, 0x0450u, {5, sp + kNames});
    struct Step {
        uint32_t message, fn;
    };
    static constexpr Step kSteps[] = {
        {0x2c0f7bu, kInitializeTE},   {0x2c0f8eu, kLoadBackground}, {0x2c0f9eu, kLoadClouds},
        {0x2c0fb1u, kLoadShip},       {0x2c0fc0u, kInitGoodBullets}, {0x2c0fd7u, kInitBadguys},
        {0x2c0ff1u, kInitExplosions}, {0x2c1006u, kInitText},       {0x2c101eu, kInitWaves},
        {0x2c1036u, kInitBeam},       {0x2c1049u, kPlayStart},
    };
    // Each row takes 0x10 bytes of call sites, with its print at the start and its call 8 further
    // on. The second row thus prints from 0x046c and calls from 0x0474. Adding or moving a row
    // shifts the sites of those after it.
    uint32_t site = 0x045cu;
    for (const Step& step : kSteps) {
        print(ctx, step.message, site);
        ctx->r[3] = s.gstate;  // initializeTE's argument; the others take none
        call_at(ctx, step.fn, site + 8);
        site += 0x10;
    }
    ctx->f[1] = G(kVolume);
    call_at(ctx, kPlayChangeVolume, 0x0518u);
    os_call(ctx, 1, kOrdWaitSignal, 0x0520u, {s.render_signal});
    // Tag 17 moves the view to the second bitmap while draw_index is still 0, so the first frame
    // is drawn into the bitmap that is not on view. The last 0 closes the list for the variadic
    // wrapper.
    call_r(ctx, kModifyGraphicsItemVA, 0x0538u, {s.view, 17, rd32(ctx, sp + kBitmaps + 4), 24, 0, 0});
}

void draw(PPCContext* ctx, Loop& s, uint32_t p) {
    const uint32_t sp = ctx->r[1];
    const uint32_t gs = s.gstate;
    os_call(ctx, 8, kGsSetDestBuffer, 0x0560u, {gs, rd32(ctx, sp + kBitmaps + 4 * s.draw_index)});
    // The far scroll is rounded down to an even number, 959 to 958 for example, so the background
    // moves two units every second frame. The near scroll needs no rounding, as it starts at 0 and
    // changes by 2 or 960.
    call_r(ctx, kDrawBackground, 0x0578u,
           {gs, static_cast<uint32_t>(s.far_scroll - s.far_scroll % 2), static_cast<uint32_t>(s.near_scroll), p});
    call_r(ctx, kSetSrcToDest, 0x0580u, {gs});
    call_r(ctx, kDrawExplosions, 0x058cu, {gs, p});
    call_r(ctx, kDrawBadguys, 0x059cu, {gs, p, static_cast<uint32_t>(s.frame_count)});
    call_r(ctx, kDrawGoodBullets, 0x05a8u, {gs, p});
    const int32_t state = rd_s32(ctx, kShipState);
    // Ship states 0 (no game) and 2 (just hit) draw no ship. State 3, the spell after a hit,
    // passes 1 where normal play passes 0.
    if (state == 1) call_r(ctx, kDrawShip, 0x05c4u, {gs, 0, p});
    if (state == 3) call_r(ctx, kDrawShip, 0x05dcu, {gs, 1, p});
    call_r(ctx, kDrawBeam, 0x05e8u, {gs, p});
    call_r(ctx, kDrawClouds, 0x05f8u, {gs, static_cast<uint32_t>(s.cloud_scroll), p});
    call_r(ctx, kDrawScoreText, 0x0600u, {gs});
}

void send(PPCContext* ctx, Loop& s) {
    // The priority is raised only around the wait and the send. Both settings are computed from
    // the saved value, so repeated frames cannot make it drift.
    os_call(ctx, 1, kOrdSetItemPri, 0x0610u, {s.own_task, s.own_priority + 20});
    os_call(ctx, 1, kOrdWaitSignal, 0x0618u, {s.render_signal});
    os_call(ctx, 8, kGsSendList, 0x0620u, {s.gstate});
    os_call(ctx, 1, kOrdSetItemPri, 0x062cu, {s.own_task, s.own_priority});
    os_call(ctx, 8, kGsEndFrame, 0x0634u, {s.gstate});
}

void grab(PPCContext* ctx, Loop& s, uint32_t site) {
    // Waits before reading the pixels, so that the image written is the finished one. draw_index
    // must still name the bitmap just sent, which is why main flips it only after the grab.
    os_call(ctx, 8, kGsWaitIO, site, {s.gstate});
    const uint32_t pixels = rd32(ctx, rd32(ctx, ctx->r[1] + kRecords + 4 * s.draw_index) + 76);
    call_r(ctx, kWriteRawImage, site + 0x14, {pixels, kWidth, kHeight, 0});
}

// The spawn step of a running frame.
void spawn(PPCContext* ctx, Loop& s) {
    if (rd_s32(ctx, kShowoff) == 0) {
        const int32_t pressure = rd_s32(ctx, kSpawnPressure);
        // Pressure works as a percentage: at 30 the remainders 0 to 29 pass, at 0 none do, and
        // from 100 on every frame spawns. It grows by one a frame in running_update until a spawn
        // lowers it.
        if (pressure > rand_at(ctx, 0x06c4u) % 100) {
            if (rand_at(ctx, 0x06e0u) % 2 == 0)
                call_at(ctx, kAddRandomBadguy, 0x06f8u);
            else
                call_at(ctx, kAddNewWave, 0x0700u);
            const float frames = guest_itof(ctx, s.frame_count, 0x0710u);
            // Read again after the spawn, so a change made by the called routine counts. The drop
            // depends on the frame count, and the new pressure is cut toward zero, 41.7 becoming
            // 41.
            const float now = guest_itof(ctx, rd_s32(ctx, kSpawnPressure), 0x0720u);
            const float drop = G(kK88) + G(kK7c) / (G(kK84) + frames / G(kK80));
            wr_s32(ctx, kSpawnPressure, ppc_fctiwz(now - drop));
        }
        return;
    }
    call_at(ctx, kAddShowoffBadguy, 0x0760u);
    call_at(ctx, kAddNewWave, 0x0764u);
    if (s.frame_count % 5 == 0) {
        // y is drawn before x. Both come from one random sequence, so swapping the two lines would
        // change where the explosions land.
        const int32_t y = rand_at(ctx, 0x0780u) % 216;
        const int32_t x = rand_at(ctx, 0x0794u) % 576;
        call_r(ctx, kAddExplosion, 0x07acu, {static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
    }
}

void hit(PPCContext* ctx) {
    const int32_t x = rd_s32(ctx, kShipX), y = rd_s32(ctx, kShipY);
    const int32_t around[4][2] = {{x - 40, y}, {x + 40, y}, {x, y - 20}, {x, y + 20}};
    uint32_t site = 0x0864u;
    for (const auto& a : around) {
        call_r(ctx, kAddExplosion, site, {static_cast<uint32_t>(a[0]), static_cast<uint32_t>(a[1])});
        site += 0x14;
    }
    // Loaded after the explosions, since those calls use r3 for their own arguments.
    ctx->r[3] = 0;
    ctx->f[1] = G(kVolume);
    call_at(ctx, kPlaySound, 0x08c0u);
    // The last life ends the game: state 0 and the score saved. Otherwise a life goes and state 2
    // begins with 120 frames on the timer, so from 3 lives a hit leaves 2.
    if (rd_s32(ctx, kLives) == 1) {
        wr_s32(ctx, kShipState, 0);
        wr_s32(ctx, kLives, 0);
        call_at(ctx, kSaveHighScore, 0x08e0u);
    } else {
        wr_s32(ctx, kLives, rd_s32(ctx, kLives) - 1);
        wr_s32(ctx, kShipState, 2);
        wr_s32(ctx, kShipTimer, 120);
    }
}

void new_game(PPCContext* ctx, Loop& s) {
    wr_s32(ctx, kShipState, 1);
    wr_s32(ctx, kLives, 3);
    call_at(ctx, kResetGoodBullets, 0x0990u);
    call_at(ctx, kResetShip, 0x0994u);
    call_at(ctx, kResetBadguys, 0x0998u);
    call_at(ctx, kResetScore, 0x099cu);
    call_at(ctx, kResetWaves, 0x09a0u);
    wr_s32(ctx, kShowoff, 0);
    wr_s32(ctx, kShotPower, 1);
    wr_s32(ctx, kAutofirePeriod, 13);
    // Keeps only the parity, 1501 becoming 1, so the game's clock restarts while the 0 and 1 of
    // the drawn field still alternate without a break.
    s.frame_count %= 2;
    wr_s32(ctx, kSpawnPressure, 0);
    call_at(ctx, kPlayStart, 0x09d4u);
    ctx->f[1] = G(kVolume);
    call_at(ctx, kPlayChangeVolume, 0x09e0u);
}

void shoot(PPCContext* ctx) {
    const int32_t x = rd_s32(ctx, kShipX);
    ctx->f[1] = guest_itof(ctx, x, 0x0a50u) / G(kPanDivisor);
    ctx->r[3] = 2;
    ctx->r[4] = 0;
    call_at(ctx, kPlayPreassigned, 0x0a60u);
    float angle = G(kFirstAngle);
    const int32_t power = rd_s32(ctx, kShotPower);
    for (int32_t i = 0; i < power; ++i) {
        // The step is added before each shot, so n shots split the fan into n + 1 equal parts and
        // none lies on an edge. Power 3 fires at 1/4, 2/4 and 3/4 of the width, and power 1 fires
        // through the middle.
        angle = angle + G(kFanWidth) / guest_itof(ctx, rd_s32(ctx, kShotPower) + 1, 0x0a90u);
        ctx->f[1] = angle;
        call_at(ctx, kSinf, 0x0aa0u);
        const float vx = G(kSpeedX) * ctx->f[1];
        // The sine call left its answer in f1, so the angle has to be loaded again for the cosine.
        ctx->f[1] = angle;
        call_at(ctx, kCosf, 0x0ab0u);
        const float vy = -G(kSpeedY) * ctx->f[1];
        const float bx = guest_itof(ctx, rd_s32(ctx, kShipX), 0x0ac0u);
        const float by = guest_itof(ctx, rd_s32(ctx, kShipY) - 21, 0x0ad0u);
        ctx->f[1] = bx;
        ctx->f[2] = by;
        ctx->f[3] = vx;
        ctx->f[4] = vy;
        call_at(ctx, kAddGoodBullet, 0x0ae8u);
    }
}

void controls(PPCContext* ctx, Loop& s, uint32_t held, uint32_t pressed) {
    // A beam costs one level of shot power and needs at least 2, so this never takes the power
    // below 1.
    if ((pressed & kBeam) && rd_s32(ctx, kBeamY) == 0 && rd_s32(ctx, kShotPower) > 1) {
        call_at(ctx, kStartBeam, 0x0a18u);
        wr_s32(ctx, kShotPower, rd_s32(ctx, kShotPower) - 1);
    }
    // Restarting the count at the press ties autofire to it. With period 13 the press fires at
    // count 0 and holding on fires again at 13 and 26. On the press frame both conditions can
    // hold, yet only one volley is shot.
    if (pressed & kFire) s.fire_hold = 0;
    const int32_t period = rd_s32(ctx, kAutofirePeriod);
    // A zero period never fires by autofire (the remainder is undefined).
    const bool auto_due = (held & kFire) && period != 0 && s.fire_hold % period == 0;
    if ((pressed & kFire) || auto_due) shoot(ctx);
    if (held & kFire) s.fire_hold += 1;
    int32_t move_x = 0, move_y = 0;
    // With opposite directions held, the later test wins: left over right, and down over up.
    if (held & kRight) move_x = 1;
    if (held & kLeft) move_x = -1;
    if (held & kUp) move_y = -1;
    if (held & kDown) move_y = 1;
    call_r(ctx, kMoveShip, 0x0b7cu, {static_cast<uint32_t>(move_y), static_cast<uint32_t>(move_x)});
}

void running_update(PPCContext* ctx, Loop& s, uint32_t held, uint32_t pressed) {
    s.frame_count += 1;
    // Cleared before the walks below and tested after them, so a hit counts in the frame it
    // happens and only once.
    wr_s32(ctx, kPlayerHit, 0);
    wr_s32(ctx, kSpawnPressure, rd_s32(ctx, kSpawnPressure) + 1);
    spawn(ctx, s);
    s.far_scroll -= 1;
    // Each scroll stays in 0 to 959: the far one goes from 0 to -1 to 959, the clouds from 0 to -4
    // to 956.
    if (s.far_scroll < 0) s.far_scroll += 960;
    s.cloud_scroll -= 4;
    if (s.cloud_scroll < 0) s.cloud_scroll += 960;
    s.near_scroll -= 2;
    if (s.near_scroll < 0) s.near_scroll += 960;
    call_at(ctx, kWalkGoodBullets, 0x0818u);
    call_at(ctx, kWalkBadguys, 0x081cu);
    call_at(ctx, kWalkExplosions, 0x0820u);
    call_at(ctx, kWalkWaves, 0x0824u);
    call_at(ctx, kUpdateBeam, 0x0828u);
    call_at(ctx, kUpdateScore, 0x082cu);
    if (rd_s32(ctx, kPlayerHit) != 0) hit(ctx);
    // This runs in the same frame as hit, so a fresh timer of 120 is already 119 when that frame
    // ends.
    if (rd_s32(ctx, kShipState) == 2) {
        wr_s32(ctx, kShipTimer, rd_s32(ctx, kShipTimer) - 1);
        if (rd_s32(ctx, kShipTimer) == 0) {
            wr_s32(ctx, kShipState, 3);
            call_at(ctx, kResetShip, 0x0930u);
            wr_s32(ctx, kShipTimer, 120);
        }
    }
    // Tested apart from state 2 rather than as its else, so the frame that enters state 3 also
    // takes one off the new timer, and the controls work in that frame.
    if (rd_s32(ctx, kShipState) == 3) {
        wr_s32(ctx, kShipTimer, rd_s32(ctx, kShipTimer) - 1);
        if (rd_s32(ctx, kShipTimer) == 0) {
            wr_s32(ctx, kShipState, 1);
            wr_s32(ctx, kShipTimer, 120);
        }
    }
    if ((pressed & kStart) && rd_s32(ctx, kShipState) == 0) new_game(ctx, s);
    const int32_t state = rd_s32(ctx, kShipState);
    if (state == 1 || state == 3) controls(ctx, s, held, pressed);
    // The state is read afresh: if start and beam are pressed together, new_game has already set
    // state 1 and show-off mode stays off.
    if (rd_s32(ctx, kShipState) == 0 && (pressed & kBeam)) wr_s32(ctx, kShowoff, 1);
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

uint64_t FN_blastfield_main__002a0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    Loop s;
    setup(ctx, s);
    const uint32_t sp = ctx->r[1];
    for (;;) {
        m2_guest_shooter_frame_tick(ctx, kFrameSiteHook);
        // p is the field to draw, 0 or 1. It alternates because the frame count changes parity on
        // every pass, paused or not; field_swap shifts the phase, so count 7 gives 1 without it
        // and 0 with it.
        const uint32_t p = static_cast<uint32_t>((s.frame_count + s.field_swap) % 2);
        draw(ctx, s, p);
        send(ctx, s);
        // A grab takes two images from successive passes. It waits for a pass with p == 0, writes
        // that bitmap, and writes the other one on the next pass.
        if (s.grab_state == 2) {
            grab(ctx, s, 0x0644u);
            s.grab_state = 0;
        } else if (s.grab_state == 1 && p == 0) {
            grab(ctx, s, 0x0674u);
            s.grab_state = 2;
        }
        s.draw_index = 1 - s.draw_index;
        call_r(ctx, kGetCPortData, 0x06a8u, {s.pad_table, 0, sp + kPad});
        const uint32_t held = rd32(ctx, sp + kPad + kPadHeld);
        const uint32_t pressed = rd32(ctx, sp + kPad + kPadPressed);
        // Flipping the low bit keeps the fields alternating, 7 to 6 and back to 7, while the
        // game's time and objects stand still.
        if (s.paused != 0)
            s.frame_count ^= 1;
        else
            running_update(ctx, s, held, pressed);
        if (pressed & kFieldSwap) s.field_swap = 1 - s.field_swap;
        if (pressed & kGrab) s.grab_state = 1;
        // Handled outside the paused test so that a paused game can be resumed, and taking effect
        // from the next pass. Pressing both pause buttons in one frame toggles twice and changes
        // nothing.
        if (pressed & kPause) s.paused = 1 - s.paused;
        if (pressed & kPauseE) s.paused = 1 - s.paused;
    }
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_main__002a0)};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace

