// The showroom: the configured car on a turntable under four swinging spot
// lights, shown by the front end while a race loads. Set-up loads the car
// and tire memory images into zone 2 and binds and lights their groups;
// each frame moves the camera and turntable by the pad, swings the lights,
// turns and draws the car and draws the overlay; teardown frees zone 2.
//
// Without its car file or its tire file the showroom draws no car (only
// the overlay, and that only when the car file supplied it). A body choice
// outside 0..3 loads the file of body 0. Teardown puts back the model-list
// record and the draw context's destination format that set-up replaced.
#include "game/draw3d/merc.h"
#include "game/frontend/results_screens.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/scene/car_model.h"
#include "game/shell/game_record.h"
#include "game/shell/shell.h"
#include "game/twod/twod.h"

namespace tessel::game::scene {
namespace {

// Guest stack bytes for each routine's frame. Locals sit at small offsets in it: the frame's
// target point at +8 to +19, the list head and last words at +8 and +12, and the file name from
// +16.
constexpr uint32_t kFrame = 96;

// Showroom globals.
constexpr uint32_t kCarImage = 0x1876c8u, kTireImage = 0x1876ccu;
constexpr uint32_t kCarModel = 0x18762cu, kGroupA = 0x187620u, kGroupB = 0x187624u, kGroupC = kShowroomGroupC;
constexpr uint32_t kOverlayA = 0x187630u, kOverlayB = 0x187634u;
constexpr uint32_t kCamera = 0x187638u, kProjection = 0x187668u, kLists = 0x1876d0u;
// kLightSwing is four pairs of floats, angle then speed, 8 bytes a pair. The 32 bytes end exactly
// at kTarget, whose three words end at kEyeHeight, so none of these can grow in place.
constexpr uint32_t kLightSwing = 0x17ceccu, kTarget = 0x17ceecu, kEyeHeight = 0x17cef8u, kSpinSpeed = 0x17cefcu;
constexpr uint32_t kLightChain = 0x17d4a8u;
constexpr uint32_t kSpotBlocks[4] = {0x17d3c0u, 0x17d3f4u, 0x17d428u, 0x17d45cu};

constexpr uint32_t kAllocNameShowroom = 0x1250a5u, kFmtCarFile = 0x1250aeu, kFmtTireFile = 0x1250d1u;

// Image constants.
constexpr uint32_t kDiagonal = 0x124e80u,
                   kSwingLimit = 0x124e84u, kShowroomFar = 0x124e88u, kEyeTop = 0x124e8cu, kEyeStep = 0x124e90u,
                   kEyeBottom = 0x124e94u, kSpinLow = 0x124e98u, kSpinStep = 0x124e9cu, kSpinHigh = 0x124ea0u,
                   kEyeZ = 0x124ea4u, kPeriod = 0x124ea8u, kTurnFactor = 0x124eacu;

// Neighbours.
constexpr uint32_t kDbgDisplayVars = 0x110ed4u;

constexpr uint32_t kShowroomZone = 2;
// The order matters: set-up fills these words with successive pointers out of the car image, so
// the list must match the order of the blocks in the file.
constexpr uint32_t kCarSubBlocks[6] = {kCarModel, kGroupA, kGroupB, kGroupC, kOverlayA, kOverlayB};
// Body choice to car file number: body 0 loads file 1 and body 3 loads file 0.
constexpr uint32_t kBodyFiles[4] = {1, 2, 3, 0};
constexpr uint32_t kAnalogDevice = 7;
constexpr uint32_t kPadUp = 0x1, kPadDown = 0x2, kPadSlower = 0x4, kPadFaster = 0x8;

// What set-up replaced, put back by teardown.
uint32_t g_saved_lists = kMsGlobals;
uint32_t g_saved_format = 0;

using game::record::game_record;

// Teardown zeroes these two words but leaves kCarModel and the group words as they were, so this
// test is what keeps a later frame from taking the car path with pointers into the released zone.
bool car_shown(PPCContext* ctx) { return rd32(ctx, kCarImage) != 0 && rd32(ctx, kTireImage) != 0; }

using libs::sine, libs::cosine;

// A memory image read from the name sprintf makes of format and value.
uint32_t read_image(PPCContext* ctx, uint32_t name, uint32_t format, uint32_t value, uint32_t site) {
    kernel(ctx, kSprintf, site, {name, format, value});
    // Callers take 0 as "no such image" and carry on without it. The read's call site lies 0x10
    // after the sprintf's, so 0x244a0 gives 0x244b0.
    return routine(ctx, shell::kReadInMemImage, site + 0x10, {name});
}

void bind(PPCContext* ctx, uint32_t group, bool update, bool light, uint32_t site) {
    // Groups from an image that did not load are 0 and are skipped here, so callers need no test
    // of their own.
    if (group == 0) return;
    if (update) routine(ctx, kMsUpdateLoadedPodLodGroup, site, {group, 0});
    if (light) assign_property(ctx, group, 1, kLightChain, site + 0x10);
}

void reserve_words(PPCContext* ctx, uint32_t gs, std::initializer_list<uint32_t> ws, uint32_t site) {
    // The count comes from the list itself, so the room reserved and the words appended cannot
    // differ when a state word is added.
    routine(ctx, kGsReserve, site, {gs, static_cast<uint32_t>(ws.size())});
    append(ctx, gs, ws);
}

}  // namespace
}  // namespace tessel::game::scene

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::scene;

extern "C" {

// SR_MercInit(): the showroom's model-list record, draw context and projection.
uint64_t FN_SR_MercInit__2436c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    // showRoomInit reads this word to tell whether the showroom is already set up, so it must save
    // the old value before calling here.
    wr32(ctx, kCurrentLists, kLists);
    const uint32_t mc = merc_context(ctx);
    wr_f32(ctx, mc + merc::kNear, G(kMerc92));
    wr_f32(ctx, mc + merc::kFar, G(kShowroomFar));
    wr_f32(ctx, mc + merc::kWidth, G(kMainWidthConst));
    wr_f32(ctx, mc + merc::kHeight, G(kMainHeightConst));
    for (uint32_t k = 0; k < 3; ++k) wr_f32(ctx, mc + kMaterialLights + 4 * k, G(kMercLights));
    wr_f32(ctx, mc + kMaterialLit, G(kSceneOne));
    // The draw context is the one the race uses. MS_Init writes the planes, sizes and lights again
    // for each race but not this field, which is why teardown has to restore it.
    wr32(ctx, mc + merc::kFbDepth, merc::kFbDepth16);
    // The float arguments go in f1 to f4 by hand: width, height, near and scale. With the scale
    // taken from kSceneOne, as MS_Init does for the race's views, the showroom frustum is built
    // the same way as the main one.
    ctx->r[3] = kProjection;
    ctx->f[1] = G(kMainWidthConst);
    ctx->f[2] = G(kMainHeightConst);
    ctx->f[3] = G(kMainNearConst);
    ctx->f[4] = G(kSceneOne);
    call(ctx, kMsInitFrustrum, 0x2441cu);
    frame_leave(ctx, kFrame);
    return 0;
}

// showRoomInit(): the car and tire files loaded into zone 2, bound and lit.
uint64_t FN_showRoomInit__24424(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t name = frame + 16;
        wr32(ctx, kAllocName, kAllocNameShowroom);
        const uint32_t body = routine(ctx, settings::kUiGetBody, 0x24440u, {});
        // The range test comes before the table read: body 3 gives file 0, while body 7 falls back
        // to file 1.
        const uint32_t file = body < 4 ? kBodyFiles[body] : kBodyFiles[0];
        if (rd32(ctx, kCurrentLists) != kLists) {  // entered afresh, not again without a teardown
            // Both words must be read before SR_MercInit overwrites them. On a repeated set-up
            // they already hold the showroom's values, and saving those would lose the race's.
            g_saved_lists = rd32(ctx, kCurrentLists);
            g_saved_format = rd32(ctx, merc_context(ctx) + merc::kFbDepth);
        }
        call(ctx, kSrMercInit, 0x24480u);
        // The zone is chosen before anything is read, so that the images loaded below go when
        // teardown frees zone 2.
        routine(ctx, shell::kMemSetZone, 0x24488u, {kShowroomZone});

        const uint32_t car = read_image(ctx, name, kFmtCarFile, file, 0x244a0u);
        wr32(ctx, kCarImage, car);
        uint32_t site = 0x244c0u;
        for (uint32_t global : kCarSubBlocks) {
            // Each call yields the next block of the image. Without a car file all six words
            // become 0, replacing pointers left from an earlier visit.
            wr32(ctx, global, car != 0 ? routine(ctx, shell::kNextMemImagePointer, site, {car}) : 0);
            site += 0x0c;
        }
        // Done only after the last of the six pointers has been taken from the image.
        if (car != 0) routine(ctx, shell::kFreeMemImageExtraBlock, 0x24514u, {car});

        const uint32_t tires = routine(ctx, settings::kUiGetTires, 0x24524u, {});
        const uint32_t tire_image = read_image(ctx, name, kFmtTireFile, tires, 0x24540u);
        wr32(ctx, kTireImage, tire_image);
        uint32_t tire = 0;
        if (tire_image != 0) {
            tire = routine(ctx, shell::kNextMemImagePointer, 0x2455cu, {tire_image});
            routine(ctx, shell::kFreeMemImageExtraBlock, 0x24568u, {tire_image});
        }
        // The tire group is updated once here, before it is cloned, and is not lit; the four
        // clones are lit below without a further update.
        bind(ctx, tire, true, false, 0x24578u);

        const uint32_t model = rd32(ctx, kCarModel);
        if (model != 0 && tire != 0)
            for (uint32_t k = 0; k < 4; ++k) {
                // Each wheel gets a matrix of its own, so the four clones of the one tire group
                // can be placed separately.
                const uint32_t m = routine(ctx, kMsNewMatrix, 0x24590u, {});
                wr32(ctx, model + car::kWheels + 4 * k, routine(ctx, kMsCloneGroup, 0x245a0u, {tire, m}));
            }
        bind(ctx, rd32(ctx, kGroupC), true, true, 0x245c0u);
        if (model != 0) {
            bind(ctx, rd32(ctx, model + car::kBody), true, true, 0x245e0u);
            // Without a tire file the wheel words were not filled in above, so they must not be
            // followed.
            if (tire != 0)
                for (uint32_t k = 0; k < 4; ++k)
                    bind(ctx, rd32(ctx, model + car::kWheels + 4 * k), false, true, 0x24600u);
        }
        bind(ctx, rd32(ctx, kGroupA), true, true, 0x24630u);
        bind(ctx, rd32(ctx, kGroupB), true, false, 0x24650u);

        const uint32_t g = game_record(ctx);
        if (rd8(ctx, g + 93) == kAnalogDevice) routine(ctx, shell::kInitJoyStick, 0x24680u, {rd32(ctx, g + 104)});
        return 0u;
    });
    return 0;
}

// RotateModelY(r3 matrix, f1 angle): the rotation about y by the angle.
uint64_t FN_RotateModelY__24128(PPCContext* ctx) {
    // Only the x and z terms of rows 0 and 2 are written (rows are 12 bytes apart). The y row, the
    // y terms and the position stay as they are, so the matrix must already hold sensible values
    // there. A quarter turn gives 0 at +0, 1 at +8, -1 at +24 and 0 at +32.
    const uint32_t m = ctx->r[3];
    const float a = ctx->f[1];
    frame_enter(ctx, kFrame);
    const float c = cosine(ctx, a, 0x24144u);
    const float s = sine(ctx, a, 0x24150u);
    wr_f32(ctx, m + 0, c);
    wr_f32(ctx, m + 8, s);
    wr_f32(ctx, m + 32, c);
    wr_f32(ctx, m + 24, -s);
    frame_leave(ctx, kFrame);
    return 0;
}

// movelight(r3 speed address, r4 angle address, f1 limit): one swing step,
// turned back at either limit.
uint64_t FN_movelight__24190(PPCContext* ctx) {
    const uint32_t speed = ctx->r[3], angle = ctx->r[4];
    const float limit = ctx->f[1];
    wr_f32(ctx, angle, rd_f32(ctx, angle) + rd_f32(ctx, speed));
    // Clamping before reversing keeps the angle from sticking outside the range. The test is
    // strict: with limit 10 and speed 1, 9 goes to 10 and does not turn; the next step reaches 11,
    // is set back to 10 and reverses, and the one after gives 9.
    if (rd_f32(ctx, angle) > limit) {
        wr_f32(ctx, angle, limit);
        wr_f32(ctx, speed, -rd_f32(ctx, speed));
    }
    if (-limit > rd_f32(ctx, angle)) {
        wr_f32(ctx, angle, -limit);
        wr_f32(ctx, speed, -rd_f32(ctx, speed));
    }
    return 0;
}

// movelights(): the four spot lights swung and their directions set.
uint64_t FN_movelights__241e4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t pair = kLightSwing + 8 * i;
        // The speed is the second float of the pair and the angle the first, so the addresses go
        // in the opposite order to memory.
        ctx->r[3] = pair + 4;
        ctx->r[4] = pair;
        ctx->f[1] = G(kSwingLimit);
        call(ctx, kMoveLight, 0x24210u + 0x10 * i);
    }
    float s[4], c[4];
    for (uint32_t i = 0; i < 4; ++i) {
        const float a = rd_f32(ctx, kLightSwing + 8 * i);
        s[i] = sine(ctx, a, 0x24260u + 0x10 * i);
        c[i] = cosine(ctx, a, 0x24268u + 0x10 * i);
    }
    const float k2 = G(kDiagonal);
    // Each block's direction is x at +12, y at +16 and z at +20. The y part is minus the cosine,
    // so at angle 0 a light points straight along negative y. Light 0 swings in x, light 1 in z,
    // and lights 2 and 3 along the two diagonals.
    wr_f32(ctx, kSpotBlocks[0] + 12, s[0]);
    wr_f32(ctx, kSpotBlocks[0] + 16, -c[0]);
    wr_f32(ctx, kSpotBlocks[1] + 20, s[1]);
    wr_f32(ctx, kSpotBlocks[1] + 16, -c[1]);
    wr_f32(ctx, kSpotBlocks[2] + 12, k2 * s[2]);
    wr_f32(ctx, kSpotBlocks[2] + 16, -c[2]);
    wr_f32(ctx, kSpotBlocks[2] + 20, k2 * s[2]);
    // The x sign is opposite to light 2's, which makes this swing cross that one.
    wr_f32(ctx, kSpotBlocks[3] + 12, -(k2 * s[3]));
    wr_f32(ctx, kSpotBlocks[3] + 16, -c[3]);
    wr_f32(ctx, kSpotBlocks[3] + 20, k2 * s[3]);
    frame_leave(ctx, kFrame);
    return 0;
}

// SR_ShowMerc(r3 GState, f1 turntable angle): the car and its two groups
// drawn over a cleared frame.
uint64_t FN_SR_ShowMerc__246b4(PPCContext* ctx) {
    const uint32_t gs = ctx->r[3];
    // Taken from f1 at once, since the register is used again for later calls' arguments.
    const float angle = ctx->f[1];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t head = frame + 8, last = frame + 12;
        const uint32_t mc = merc_context(ctx);
        // The list starts empty; each add call below links its pods through this head and returns
        // a count, and the sort needs the sum.
        wr32(ctx, head, 0);
        ctx->f[1] = angle;
        uint32_t n = routine(ctx, kMsAddCarShowroom, 0x246d8u, {rd32(ctx, kCarModel), 1, head});
        n += routine(ctx, kMsAddGroup, 0x246f0u, {rd32(ctx, kGroupA), 0, head});
        n += routine(ctx, kMsAddGroup, 0x24704u, {rd32(ctx, kGroupB), 0, head});
        const uint32_t list = routine(ctx, game::merc::kMSort, 0x24718u, {n, rd32(ctx, head), last});
        routine(ctx, game::merc::kMSetCamera, 0x2472cu, {mc, kCamera, kProjection});
        // These states must be in the list before the clear, and the 17 words after it set up the
        // car's drawing, so the three steps cannot be reordered.
        reserve_words(ctx, gs, {0x10000014u, 0x20u, 0x10008040u, 7u, 0x10009808u, 0x60u, 0x10009008u, 0x600u},
                      0x24740u);
        const float k = G(kSceneZero);
        for (uint32_t i = 1; i <= 4; ++i) ctx->f[i] = k;
        routine(ctx, kClearFrameBuffer, 0x247d4u, {gs, 1, 1});
        reserve_words(ctx, gs,
                      {0x10009008u, 0x10u, 0x10018080u, 0x3f2ed1c0u, 0x1e2fcfd0u, 0x10000014u, 0x20u, 0x10009008u,
                       0x600u, 0x1000980cu, 0xfu, 0x1000900cu, 4u, 0x10008040u, 7u, 0x10004000u, 0u},
                      0x247e0u);
        const uint32_t g = game_record(ctx);
        // The word at +76 picks one of the bitmaps listed from +56: index 1 reads the word at +60.
        // It is looked up each frame because the draw context needs the buffer of the bitmap now
        // in use.
        const uint32_t bitmap = rd32(ctx, g + 56 + 4 * rd32(ctx, g + 76));
        wr32(ctx, mc + merc::kSourceBase, rd32(ctx, bitmap + gs::bitmap::kBuffer));
        routine(ctx, game::merc::kMDraw, 0x248e8u, {list, mc});
        return 0u;
    });
    return 0;
}

// showRoomIterate(r3 buttons, r4 angle address, r5 overlay flag): one frame.
uint64_t FN_showRoomIterate__24a10(PPCContext* ctx) {
    const uint32_t buttons = ctx->r[3], angle_word = ctx->r[4], overlay = ctx->r[5];
    in_frame(ctx, kFrame, [&](uint32_t frame) {
        const uint32_t target = frame + 8;
        // The look-at call gets a copy on the stack, so the stored target is not exposed to it.
        for (uint32_t k = 0; k < 3; ++k) wr32(ctx, target + 4 * k, rd32(ctx, kTarget + 4 * k));
        float h = rd_f32(ctx, kEyeHeight), v = rd_f32(ctx, kSpinSpeed);
        // The limits are tested before the step, so a value can pass its limit by less than one
        // step: with top 10 and step 3, a height of 9 becomes 12 and then stays.
        if ((buttons & kPadUp) && G(kEyeTop) > h) h += G(kEyeStep);
        if ((buttons & kPadDown) && h > G(kEyeBottom)) h -= G(kEyeStep);
        if ((buttons & kPadSlower) && v > G(kSpinLow)) v -= G(kSpinStep);
        if ((buttons & kPadFaster) && G(kSpinHigh) > v) v += G(kSpinStep);
        wr_f32(ctx, kEyeHeight, h);
        wr_f32(ctx, kSpinSpeed, v);

        const float k = G(kSceneZero);
        // The eye position goes straight into the camera matrix's position row, and the look-at
        // call is then given that row as its eye point, so these writes must come first.
        wr_f32(ctx, kCamera + kMatrixX, k);
        wr_f32(ctx, kCamera + kMatrixY, h);
        wr_f32(ctx, kCamera + kMatrixZ, G(kEyeZ));
        ctx->f[1] = k;
        routine(ctx, game::merc::kMatrixLookAt, 0x24b1cu, {kCamera, target, kCamera + kMatrixX});

        float a = rd_f32(ctx, angle_word) + v;
        // One correction each way is enough while the speed is smaller than the period. With a
        // period of 100, 98 + 5 becomes 3 and 1 - 5 becomes 96.
        if (a > G(kPeriod)) a -= G(kPeriod);
        if (k > a) a += G(kPeriod);
        wr_f32(ctx, angle_word, a);
        call(ctx, kMoveLights, 0x24b70u);

        const uint32_t gs = gstate(ctx);
        if (car_shown(ctx) && rd32(ctx, kCarModel) != 0) {
            // The stored angle is in turntable units; this converts it to the unit RotateModelY
            // takes. SR_ShowMerc below gets the unconverted angle.
            const float turn = G(kTurnFactor) * (a / G(kSideThreshold));
            const uint32_t groups[3] = {rd32(ctx, rd32(ctx, kCarModel) + car::kBody), rd32(ctx, kGroupA),
                                        rd32(ctx, kGroupB)};
            uint32_t site = 0x24b9cu;
            for (uint32_t grp : groups) {
                if (grp != 0) {
                    ctx->r[3] = rd32(ctx, grp + kGroupMatrix);
                    ctx->f[1] = turn;
                    call(ctx, kRotateModelY, site);
                }
                // Advanced for a missing group too, so each group keeps its own call site:
                // 0x24b9c, 0x24bb0 and 0x24bc4.
                site += 0x14;
            }
            ctx->r[3] = gs;
            ctx->f[1] = a;
            call(ctx, kSrShowMerc, 0x24bf0u);
        }
        wr32(ctx, twod::kTextureKey, 0xffffffffu);
        // Flag 0 picks overlay A and any other value overlay B. This is outside the car test, so
        // the overlay is drawn even when the tire file is missing.
        const uint32_t sprites = rd32(ctx, overlay == 0 ? kOverlayA : kOverlayB);
        if (sprites != 0) routine(ctx, twod::kDrawSprites, 0x24c28u, {gs, sprites});
        routine(ctx, twod::kTEInit, 0x24c34u, {gs});
        routine(ctx, results::kTextDestBlendInit, 0x24c40u, {gs});
        if (rd8(ctx, game_record(ctx) + 95) != 0) call(ctx, kDbgDisplayVars, 0x24c5cu);
        return 0u;
    });
    return 0;
}

// showRoomTearDown(): zone 2 released, the handles cleared, the model-list
// record and destination format put back.
uint64_t FN_showRoomTearDown__24cd0(PPCContext* ctx) {
    in_frame(ctx, kFrame, [&](uint32_t) {
        routine(ctx, shell::kMemFreeZone, 0x24ce4u, {kShowroomZone});
        // With both images 0, car_shown fails until the next set-up loads them again.
        wr32(ctx, kCarImage, 0);
        wr32(ctx, kTireImage, 0);
        // Once this word is no longer kLists, the next showRoomInit counts as a fresh entry and
        // saves again.
        wr32(ctx, kCurrentLists, g_saved_lists);
        wr32(ctx, merc_context(ctx) + merc::kFbDepth, g_saved_format);
        return 0u;
    });
    return 0;
}

}  // extern "C"

namespace {
// Each routine defined above needs a row here, since this table is what gets handed over under the
// game module.
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_SR_MercInit__2436c),  GAME_ROW(FN_showRoomInit__24424),     GAME_ROW(FN_RotateModelY__24128),
    GAME_ROW(FN_movelight__24190),    GAME_ROW(FN_movelights__241e4),       GAME_ROW(FN_SR_ShowMerc__246b4),
    GAME_ROW(FN_showRoomIterate__24a10), GAME_ROW(FN_showRoomTearDown__24cd0),
};
// Built during static initialisation, after kRows, which it is given by address and length.
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
