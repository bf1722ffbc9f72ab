// The car set-up screens: the list of the eight car items with a small
// turning model of the part under the cursor, and a large view of that
// part with its detail panel. UI_DrawConfigCarModel is their shared 3D
// view: a projection fitted to the viewport, a camera set back by the
// model's size, and a turn of one degree more on every drawn frame.
#include "game/draw3d/merc.h"
#include "game/frontend/car_preview.h"
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/twod/twod.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 80;
// UI_DrawConfigCarModel's stack: the five projection floats, the eye and
// the target.
constexpr uint32_t kWindow = 8, kEye = 28, kTarget = 40;

constexpr uint32_t kCarItems = settings::kCarSize;
constexpr uint32_t kTiresItem = settings::kTires;

// Callees and image data of the view.
constexpr uint32_t kWindowLeft = 0x13ac54u, kWindowNear = 0x13ac58u,
                   kPerspectiveScale = 0x13ac5cu, kEyeHeight = 0x13ac60u, kEyeDistance = 0x13ac64u,
                   kDegreesDivisor = 0x13ac68u, kRadiansFactor = 0x13ac6cu;
constexpr uint32_t kCarAngle = 0x180ba8u;  // g_ui_car_angle: whole degrees, 0..359
constexpr uint32_t kCarEye = 0x180b88u;    // g_ui_car_eye: only x is used
constexpr uint32_t kCarTarget = 0x180b94u; // g_ui_car_target

// The engine state around the model: register 0x14 := 0x20, user control
// OR 0x10, the two words of register 0x8080, blend control cleared of 0x80;
// and after it the same without the blend words.
constexpr uint32_t kViewOpenWords[] = {0x10000014u, 0x20u, 0x10009008u, 0x10u, 0x10018080u,
                                       0xC0D12E3Fu, 0xE1D0302Fu, 0x10009808u, 0x80u};
constexpr uint32_t kViewCloseWords[] = {0x10000014u, 0x20u, 0x10009808u, 0x80u};

// The element words of the list screen.
constexpr uint32_t kBackgroundWord = 0x18a9d4u, kLargeViewWord = 0x18a9e4u;
constexpr uint32_t kListWords[] = {0x18a9e0u, 0x18a9e8u, 0x18a9ecu, 0x18a9dcu, 0x18a9d8u, 0x18a9f0u, 0x18a9f4u};
constexpr uint32_t kCursorWords = 0x18a9f8u, kValueWords = 0x18a9fcu;

struct CarScreen {
    int8_t cursor;
    uint32_t config;  // the car's eight set-up bytes
    float slide;
};

// Both screens' start: the part under the cursor loaded, the background,
// the drawn frame as the blend source.
CarScreen begin_car_screen(PPCContext* ctx, uint32_t step, uint32_t site) {
    CarScreen s;
    s.cursor = static_cast<int8_t>(rd8(ctx, menu::kCarSetupMenu + menu::kCurrent));
    s.config = rd32(ctx, settings::kCarPointer);
    s.slide = slide_factor(ctx, step, site);
    const int8_t value = static_cast<int8_t>(rd8(ctx, s.config + static_cast<uint32_t>(int32_t{s.cursor})));
    game::routine(ctx, kLoadConfigCar3DModel, site + 0x20u,
                  {static_cast<uint32_t>(int32_t{s.cursor}), static_cast<uint32_t>(int32_t{value})});
    game::routine(ctx, kDrawBackground, site + 0x30u, {rd32(ctx, kBackgroundWord)});
    game::routine(ctx, kSetSrcToCurrentDest, site + 0x40u, {gstate(ctx)});
    return s;
}

void draw_model_view(PPCContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t site) {
    game::routine(ctx, kDrawConfigCarModel, site,
                  {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
                   static_cast<uint32_t>(y1)});
}

// The model of car item c turned and drawn with the camera set back by its
// size: L = |size vector|, eye (eye x, L x height, L x distance).
void draw_part_model(PPCContext* ctx, uint32_t gs, uint32_t sp, uint32_t c) {
    const uint32_t model = rd32(ctx, kPartGroups + 4 * c);
    if (model == 0) return;  // no model bound yet: nothing to turn
    const uint32_t size = rd32(ctx, model + kGroupBounds);
    const float vx = rd_f32(ctx, size + 12), vy = rd_f32(ctx, size + 16), vz = rd_f32(ctx, size + 20);
    float sq = vy * vy;
    sq = ppc_fma_single(vx, vx, sq);
    sq = ppc_fma_single(vz, vz, sq);
    const float l = float_kernel(ctx, game::libs::kSqrt, sq, 0x38b10u);
    const float eye[3] = {rd_f32(ctx, kCarEye), l * G(kEyeHeight), l * G(kEyeDistance)};
    for (uint32_t i = 0; i < 3; ++i) {
        wr_f32(ctx, sp + kEye + 4 * i, eye[i]);
        wr32(ctx, sp + kTarget + 4 * i, rd32(ctx, kCarTarget + 4 * i));
        wr_f32(ctx, kPreviewCamera + kCameraEye + 4 * i, eye[i]);
    }
    ctx->f[1] = G(kNoSlide);
    game::routine(ctx, game::merc::kMatrixLookAt, 0x38b9cu, {kPreviewCamera, sp + kTarget, sp + kEye});
    const float degrees = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, kCarAngle)), 0x38bacu);
    ctx->f[1] = degrees / G(kDegreesDivisor) * G(kRadiansFactor);
    game::routine(ctx, kRotateModelY, 0x38bccu, {rd32(ctx, model + kGroupMatrix)});
    game::routine(ctx, kShowMerc, 0x38bd8u, {gs, model});
}

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;
namespace menu = tessel::game::menu;
namespace settings = tessel::game::settings;

extern "C" {

// UI_DrawConfigCar(r3 = slide step): the eight items with their values
// and, standing still, the part under the cursor in a 300 x 240 view.
uint64_t FN_UI_DrawConfigCar__38d84(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t step = ctx->r[3];
    const CarScreen s = begin_car_screen(ctx, step, 0x38da8u);
    for (uint32_t word : kListWords) draw_element(ctx, rd32(ctx, word), 0, s.slide, 0x38e20u);
    const uint32_t c = static_cast<uint32_t>(int32_t{s.cursor});
    if (c < kCarItems) draw_element(ctx, rd32(ctx, kCursorWords + 8 * c), 0, s.slide, 0x38f4cu);
    for (uint32_t i = 0; i < kCarItems; ++i)
        draw_element(ctx, rd32(ctx, kValueWords + 8 * i), static_cast<int8_t>(rd8(ctx, s.config + i)), s.slide,
                     0x38f90u);
    if (step == 0 && s.cursor < static_cast<int8_t>(kPartSlots)) draw_model_view(ctx, 250, 130, 550, 370, 0x39090u);
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawConfigCar_showmodel(r3 = slide step): the part under the cursor
// in a 516 x 470 view reaching above the screen, and its detail panel; the
// tires' panel holds an arcade half and a simulation half.
uint64_t FN_UI_DrawConfigCar_showmodel__390b0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t step = ctx->r[3];
    const CarScreen s = begin_car_screen(ctx, step, 0x390d4u);
    draw_element(ctx, rd32(ctx, kLargeViewWord), 0, s.slide, 0x39154u);
    if (s.cursor < static_cast<int8_t>(kPartSlots)) {
        const uint32_t gs = gstate(ctx);
        if (step == 0) draw_model_view(ctx, 30, -100, 546, 370, 0x39184u);
        game::routine(ctx, game::twod::kTEInit, 0x39194u, {gs});
        const uint32_t c = static_cast<uint32_t>(int32_t{s.cursor});
        const uint32_t details = rd32(ctx, kPartSprites + 4 * c);
        const int32_t n = static_cast<int32_t>(rd32(ctx, kPartSpriteCounts + 4 * c));
        const int32_t half = n / 2;
        int32_t first = 0, end = n;
        if (c == kTiresItem) {
            if (game::routine(ctx, game::settings::kUiIsArcadeMode, 0x391c8u, {}) != 0)
                end = half;
            else
                first = half;
        }
        if (details != 0)
            for (int32_t j = first; j < end; ++j)
                draw_element(ctx, details + element::kRecord * static_cast<uint32_t>(j), 0, s.slide, 0x39230u);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// UI_DrawConfigCarModel(r3..r6 = viewport x0, y0, x1, y1): the projection
// fitted to the viewport, the model of the item under the cursor (items 0
// to 4), and the angle one degree on.
uint64_t FN_UI_DrawConfigCarModel__389dc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const int32_t x0 = static_cast<int32_t>(ctx->r[3]), y0 = static_cast<int32_t>(ctx->r[4]);
    const int32_t x1 = static_cast<int32_t>(ctx->r[5]), y1 = static_cast<int32_t>(ctx->r[6]);
    const int8_t c = static_cast<int8_t>(rd8(ctx, menu::kCarSetupMenu + menu::kCurrent));
    const uint32_t gs = gstate(ctx);

    const float fy1 = guest_itof(ctx, y1, 0x38a14u);
    const float fy0 = guest_itof(ctx, y0, 0x38a20u);
    const float fdx = guest_itof(ctx, x1 - x0, 0x38a30u);
    const float a = (fy1 - fy0) / fdx;
    const float window[5] = {G(kWindowLeft), G(kMercLitLevel), a, -a, G(kWindowNear)};
    for (uint32_t i = 0; i < 5; ++i) wr_f32(ctx, sp + kWindow + 4 * i, window[i]);
    const float fx1 = guest_itof(ctx, x1, 0x38a74u);
    const float fx0 = guest_itof(ctx, x0, 0x38a80u);
    ctx->f[1] = fx0;
    ctx->f[2] = fx1;
    ctx->f[3] = fy0;
    ctx->f[4] = fy1;
    ctx->f[5] = G(kPerspectiveScale);
    game::routine(ctx, game::merc::kMatrixPerspective, 0x38aa0u, {kPreviewProjection, sp + kWindow});

    game::twod::append_block(ctx, gs, kViewOpenWords, 0x38ab0u);
    if (c >= 0 && c < static_cast<int8_t>(kPartSlots)) draw_part_model(ctx, gs, sp, static_cast<uint32_t>(c));
    game::twod::append_block(ctx, gs, kViewCloseWords, 0x38be8u);

    int32_t angle = static_cast<int32_t>(rd32(ctx, kCarAngle)) + 1;
    if (angle >= 360) angle -= 360;
    wr32(ctx, kCarAngle, static_cast<uint32_t>(angle));
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_UI_DrawConfigCar__38d84),
    GAME_ROW(FN_UI_DrawConfigCar_showmodel__390b0),
    GAME_ROW(FN_UI_DrawConfigCarModel__389dc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
