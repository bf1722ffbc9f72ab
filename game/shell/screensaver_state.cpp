// The screensaver's animation state and its frame step: the captured
// triangle's centre bounces around the screen a pixel per frame on each
// axis, the pattern turns by a fixed angle, and the lattice step R breathes
// between two bounds with the triangle's radius S in a fixed ratio to it.
// The state driver calls init on entering its screensaver state and the
// step once per frame; nothing is held, so nothing is released.
#include "game/gstate/gstate.h"
#include "game/shell/game_record.h"
#include "game/shell/screensaver.h"

namespace tessel::game {
namespace {

using namespace screensaver;

// Float constants of the screensaver code.
constexpr uint32_t kStartAngle = 0x1280b4u;
constexpr uint32_t kStepMax = 0x1280b8u;  // start value and upper bound of R
constexpr uint32_t kStartRadius = 0x1280bcu;
constexpr uint32_t kAngleStep = 0x1280c0u;
constexpr uint32_t kStepChange = 0x1280c4u;
constexpr uint32_t kStepMin = 0x1280c8u;
constexpr uint32_t kRadiusRatio = 0x1280ccu;

// The centre stays within 60..516 across and 60..372 down; the tests take
// the offset from 60 as an unsigned number.
constexpr uint32_t kMargin = 60, kSpanX = 456, kSpanY = 312;

// Steps one axis and reverses its direction once the centre leaves its span.
void bounce(PPCContext* ctx, uint32_t pos, uint32_t dir, uint32_t span) {
    const uint32_t p = rd32(ctx, pos) + rd32(ctx, dir);
    wr32(ctx, pos, p);
    if (p - kMargin > span) wr32(ctx, dir, 0u - rd32(ctx, dir));
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::screensaver;

extern "C" {

// initscreensaver(): the start values, centre at the middle of the screen.
uint64_t FN_initscreensaver__27eb0(PPCContext* ctx) {
    wr_f32(ctx, kAngle, G(kStartAngle));
    wr32(ctx, kX, 288);
    wr32(ctx, kY, 216);
    wr32(ctx, kDx, 1);
    wr32(ctx, kDy, 1);
    wr_f32(ctx, kStep, G(kStepMax));
    wr_f32(ctx, kRadius, G(kStartRadius));
    wr32(ctx, kStepDir, static_cast<uint32_t>(-1));
    return 0;
}

// iteratescreensaver(gs): advances the state one frame and draws it from
// the display's extra bitmap (the one after the display buffers and the Z
// buffer). R reverses only once it has passed a bound.
uint64_t FN_iteratescreensaver__27f24(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const uint32_t gs = ctx->r[3];
    wr_f32(ctx, kAngle, rd_f32(ctx, kAngle) + G(kAngleStep));
    bounce(ctx, kX, kDx, kSpanX);
    bounce(ctx, kY, kDy, kSpanY);

    const int32_t dir = static_cast<int32_t>(rd32(ctx, kStepDir));
    const float change = guest_itof(ctx, dir, 0x27fa8u) * G(kStepChange);
    const float r = rd_f32(ctx, kStep) + change;
    wr_f32(ctx, kStep, r);
    if (G(kStepMin) > r) wr32(ctx, kStepDir, 0u - static_cast<uint32_t>(dir));
    if (r > G(kStepMax)) wr32(ctx, kStepDir, 0u - rd32(ctx, kStepDir));
    wr_f32(ctx, kRadius, G(kRadiusRatio) * r);

    const uint32_t gr = rd32(ctx, record::kPointer);
    const uint32_t n = rd32(ctx, gr + record::kDisplayBufferCount);
    const uint32_t bitmap = rd32(ctx, gr + record::kDisplayBitmaps + 4 * (n + 1));
    ctx->r[3] = gs;
    ctx->r[4] = rd32(ctx, kX);
    ctx->r[5] = rd32(ctx, kY);
    ctx->r[6] = rd32(ctx, bitmap + gs::bitmap::kBuffer);
    ctx->f[1] = rd_f32(ctx, kAngle);
    call(ctx, kDrawAllTris, 0x28034u);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_initscreensaver__27eb0),
    GAME_ROW(FN_iteratescreensaver__27f24),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
