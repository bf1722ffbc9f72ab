// The credits roll, frame by frame: a new line every 30 frames from the
// credits text until its empty entry, every character's home moving up by
// the scroll step, characters flying home, shaking or resting, and lines
// dropped once they pass the top limit. The roll runs only from the host's
// restored-credits hook, which calls init, one iterate per frame, and
// teardown; iterate's 0 ends the roll.
#include <limits>

#include "game/frontend/results_screens.h"
#include "game/game_hooks.h"
#include "game/libs/libs.h"
#include "game/scene/scene.h"
#include "game/shell/credits.h"
#include "game/twod/twod.h"

namespace tessel::game {
namespace {

using namespace credits;

using libs::kPrintf;
constexpr uint32_t kLinePeriod = 30;
constexpr uint32_t kTextBlendRearmPc = 0x104d8u;
// One frame of one character whose home has just moved.
void animate(PPCContext* ctx, uint32_t c, uint32_t phase) {
    const float hx = rd_f32(ctx, c + kCharHomeX);
    const float hy = rd_f32(ctx, c + kCharHomeY);
    const uint8_t state = rd8(ctx, c + kCharState);
    if (state == 'f') {
        const float k = G(kApproach);
        const float b = G(kSideRange);
        float x = rd_f32(ctx, c + kCharX);
        float y = rd_f32(ctx, c + kCharY);
        x = ppc_fma_single(hx - x, k, x);
        y = y + ppc_fms_single(hy - y, k, b);
        wr_f32(ctx, c + kCharX, x);
        wr_f32(ctx, c + kCharY, y);
        const float ex = hx - x;
        const float ey = hy - y;
        const float ey2 = ey * ey;
        const float d = ppc_fma_single(ex, ex, ey2);
        if (G(kArrival) > d) wr8(ctx, c + kCharState, rd8(ctx, c + kCharRestMode));
    } else if (state == 'j') {
        wr_f32(ctx, c + kCharY, hy + rd_f32(ctx, kJitterY + 4 * phase));
        wr_f32(ctx, c + kCharX, hx + rd_f32(ctx, kJitterX + 4 * phase));
    } else {
        wr_f32(ctx, c + kCharY, hy);
        wr_f32(ctx, c + kCharX, hx);
        wr8(ctx, c + kCharState, rd8(ctx, c + kCharRestMode));
    }
}

constexpr uint32_t kIterateFrame = 48;

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::credits;

extern "C" {

// credits_init(): the roll's own model-system record becomes the active
// one (the previous saved), and the lists, timer and entry index start
// empty. Records of an earlier run stay behind in their zone.
uint64_t FN_credits_init__103a4(PPCContext* ctx) {
    wr32(ctx, kSavedMsActive, rd32(ctx, scene::kCurrentLists));
    wr32(ctx, scene::kCurrentLists, kAllocList);
    wr32(ctx, kAllocList, 0);
    wr32(ctx, kLineFree, 0);
    wr32(ctx, kCharFree, 0);
    wr32(ctx, kLines, 0);
    wr32(ctx, kLineTimer, 0);
    wr32(ctx, kNextEntry, 0);
    return 0;
}

// credits_iterate(): one frame of the roll; r3 = 1 while lines were on
// screen this frame, 0 (after the guest's message) once none is left.
uint64_t FN_credits_iterate__103f8(PPCContext* ctx) {
    frame_enter(ctx, kIterateFrame);
    const uint32_t phase = (rd32(ctx, kPhase) + 1) & 7u;
    wr32(ctx, kPhase, phase);

    if (rd32(ctx, kLineTimer) == 0) {
        wr32(ctx, kLineTimer, kLinePeriod);
        const uint32_t index = rd32(ctx, kNextEntry);
        const uint32_t entry = rd32(ctx, kText + 4 * index);
        if (rd8(ctx, entry) != 0) {
            wr32(ctx, kNextEntry, index + 1);
            ctx->r[3] = entry;
            ctx->f[1] = G(kLineX);
            ctx->f[2] = G(kLineY);
            call(ctx, kFillLine, 0x10458u);
        }
    }
    wr32(ctx, kLineTimer, rd32(ctx, kLineTimer) - 1);

    if (rd32(ctx, kLines) == 0) {
        kernel(ctx, kPrintf, 0x104b4u, {kMsgNoLines});
        ctx->r[3] = 0;
        frame_leave(ctx, kIterateFrame);
        return 0;
    }

    const uint32_t gr = rd32(ctx, record::kPointer);
    routine(ctx, results::kTextDestBlendInit, 0x104d4u, {rd32(ctx, gr + record::kGState)});
    ctx->pc = kTextBlendRearmPc;
    g_game_hooks.credits_text_blend_rearm(ctx);
    routine(ctx, game::libs::kSetDblAttribute, 0x104ecu, {gr + record::kFontDestBlend, record::kFontTintAttribute, record::kFontTint});

    for (uint32_t line = rd32(ctx, kLines); line != 0;) {
        const uint32_t next = rd32(ctx, line + kLineNext);
        // A line without characters (none is ever built) is dropped.
        float last_y = -std::numeric_limits<float>::infinity();
        for (uint32_t c = rd32(ctx, line + kLineChars); c != 0; c = rd32(ctx, c + kCharNext)) {
            last_y = rd_f32(ctx, c + kCharHomeY) + G(kScrollStep);
            wr_f32(ctx, c + kCharHomeY, last_y);
            animate(ctx, c, phase);
        }
        if (G(kTopLimit) > last_y) {
            routine(ctx, kFreeTextLine, 0x10640u, {line});
        } else {
            const uint32_t gs = rd32(ctx, rd32(ctx, record::kPointer) + record::kGState);
            routine(ctx, twod::kDrawSprites, 0x10660u, {gs, rd32(ctx, line + kLineChars) + kCharSprite});
        }
        line = next;
    }
    ctx->r[3] = 1;
    frame_leave(ctx, kIterateFrame);
    return 0;
}

// credits_teardown(): hands the roll's record to the model system's list
// release (which frees nothing) and makes the saved record active again.
// Lines still on screen are abandoned.
uint64_t FN_credits_teardown__1068c(PPCContext* ctx) {
    frame_enter(ctx, 16);
    routine(ctx, scene::kMsMyFreeList, 0x1069cu, {kAllocList});
    wr32(ctx, scene::kCurrentLists, rd32(ctx, kSavedMsActive));
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_credits_init__103a4),
    GAME_ROW(FN_credits_iterate__103f8),
    GAME_ROW(FN_credits_teardown__1068c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
