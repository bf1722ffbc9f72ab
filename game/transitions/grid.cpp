// The grid: the screen is cut into 36 columns by 27 rows of square cells,
// each given a random frame 0..29 in which it switches to the new picture.
// A cell is drawn in its frame and the next, which land in the two
// alternating buffers; the blender's source already shows the new picture
// in place, so a cell's quad needs neither colour nor texture.
#include "game/transitions/transitions.h"

namespace {
constexpr uint32_t kBase = 0x35d7cu;
constexpr uint32_t kColumns = 36, kCellRows = 27, kCells = kColumns * kCellRows;
constexpr uint32_t kDelays = 24;
constexpr uint32_t kFrame = (kDelays + kCells + 15) & ~15u;
constexpr uint32_t kCellSide = 0x136844u;
}  // namespace

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dogridtrans(r3 GState, r4 old, r5 new, r6 spare; r7 not read).
uint64_t FN_dogridtrans__35d7c(PPCContext* ctx) {
    Effect e = effect_args(ctx, kBase);
    frame_enter(ctx, kFrame);
    const uint32_t delays = ctx->r[1] + kDelays;
    // The cells' frames, column by column, before anything else.
    for (uint32_t c = 0; c < kColumns; ++c)
        for (uint32_t r = 0; r < kCellRows; ++r) {
            const int32_t d = static_cast<int32_t>(routine(ctx, kRand, kBase + 0x2c, {})) % static_cast<int32_t>(kFrames);
            wr8(ctx, delays + c * kCellRows + r, static_cast<uint8_t>(d));
        }
    effect_start(ctx, e, ctx->r[1] + kDestTable);
    plain_effect(ctx, e, kFrames, [&](uint32_t frame) {
        const int32_t t = static_cast<int32_t>(frame);
        const float s = G(kCellSide);
        for (uint32_t c = 0; c < kColumns; ++c)
            for (uint32_t r = 0; r < kCellRows; ++r) {
                const int32_t d = static_cast<int8_t>(rd8(ctx, delays + c * kCellRows + r));
                if (d != t && d != t - 1) continue;
                const int32_t ci = static_cast<int32_t>(c), ri = static_cast<int32_t>(r);
                const float x0 = s * guest_itof(ctx, ci, kBase + 0x1f0), x1 = s * guest_itof(ctx, ci + 1, kBase + 0x204);
                const float y0 = s * guest_itof(ctx, ri, kBase + 0x218), y1 = s * guest_itof(ctx, ri + 1, kBase + 0x22c);
                room(ctx, e.base, e.gs, 9);
                put_rect(ctx, e.gs, {x0, y0, x0, y1, x1, y0, x1, y1});
            }
    });
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_dogridtrans__35d7c)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
