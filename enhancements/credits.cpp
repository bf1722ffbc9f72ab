// Restored credits: the game's own credits screen (init, one iterate per
// frame, teardown), which its front end never runs, taken over from the
// state driver's credits case. The screen ends when the credits finish or
// on a newly pressed control from the 30th frame on.
#include "game/game_hooks.h"
#include "enhancements/guest_font.h"
#include "enhancements/hook_calls.h"
#include "enhancements/switches.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

constexpr uint32_t kGameRecordPtr = 0x184cf4u;
constexpr uint32_t kRecordSize = 7588;
constexpr uint32_t kRecordGState = 0, kRecordFont = 1672, kRecordFontMap = 1820;
constexpr uint32_t kFontFirst = 0x18aa70u, kFontSecond = 0x18aa74u;
constexpr uint32_t kBackground = 0x18a8d8u;
constexpr uint32_t kTextureKey = 0x18ab78u;  // g_twod_texture_key
constexpr uint32_t kSubstate = 0x1877dcu;    // g_frontend_substate
constexpr uint32_t kEndWordA = 0x1877e4u, kEndWordB = 0x1877ecu, kEndWordC = 0x188af4u;
constexpr uint32_t kCreditsSubstate = 13, kAfterCredits = 27;
constexpr uint32_t kActionsSlot = 28;  // the state driver's action word, r1 + 28
constexpr uint32_t kMinFrames = 30;

constexpr uint32_t kCreditsInit = 0x1103a4u;      // FN_credits_init__103a4
constexpr uint32_t kCreditsIterate = 0x1103f8u;   // FN_credits_iterate__103f8
constexpr uint32_t kCreditsTeardown = 0x11068cu;  // FN_credits_teardown__1068c
constexpr uint32_t kDrawBackground = 0x137870u;   // FN_UI_DrawBackground__37870
constexpr uint32_t kSetSrcToDest = 0x171d74u;     // FN_CLT_SetSrcToCurrentDest__71d74

uint32_t s_credits_active = 0;
uint32_t s_credits_frame_count = 0;
uint32_t s_credits_prev_actions = 0;

bool credits_on() { return m2_restore_credits_enabled() == 1; }

// The current action word of the state driver, 0 with an unusable stack.
uint32_t current_actions(PPCContext* ctx) {
    const uint32_t sp = ctx->r[1];
    return sp >= 32 && sp <= 0xfffffe0u ? rd32(ctx, sp + kActionsSlot) : 0;
}

void set_up(PPCContext* ctx, uint32_t record) {
    if (rd32(ctx, record + kRecordFontMap) == 0) {
        uint32_t font = rd32(ctx, kFontFirst);
        if (!font_fits(font)) font = rd32(ctx, kFontSecond);
        if (font_fits(font)) copy_guest_font(ctx, record + kRecordFont, font);
    }
    call_guest(ctx, kCreditsInit, ctx->lr);
    s_credits_active = 1;
    s_credits_frame_count = 0;
    s_credits_prev_actions = 0xffffffffu;
}

}  // namespace
}  // namespace tessel::enhancements

using namespace tessel;
using namespace tessel::enhancements;

extern "C" {

uint32_t m2_credits_state_step(PPCContext* ctx) {
    if (!credits_on() || !hook_ready(ctx)) return 0;
    const uint32_t record = rd32(ctx, kGameRecordPtr);
    if (!record_fits(record, kRecordSize)) return 0;
    const uint32_t cur = current_actions(ctx);
    if (!s_credits_active) set_up(ctx, record);

    // One frame: background, source bitmap, the credits' own drawing.
    const uint32_t background = rd32(ctx, kBackground);
    if (background != 0) {
        ctx->r[3] = background;
        call_guest(ctx, kDrawBackground, ctx->lr);
    }
    const uint32_t gstate = rd32(ctx, record + kRecordGState);
    if (gstate != 0) {
        ctx->r[3] = gstate;
        call_guest(ctx, kSetSrcToDest, ctx->lr);
    }
    const bool iterated = call_guest(ctx, kCreditsIterate, ctx->lr);
    const bool finished = iterated && ctx->r[3] == 0;

    ++s_credits_frame_count;
    const uint32_t pressed = cur & ~s_credits_prev_actions;
    s_credits_prev_actions = cur;
    if (!finished && (pressed == 0 || s_credits_frame_count < kMinFrames)) {
        wr32(ctx, kSubstate, kCreditsSubstate);
        return 1;
    }
    call_guest(ctx, kCreditsTeardown, ctx->lr);
    s_credits_active = 0;
    s_credits_frame_count = 0;
    wr32(ctx, kSubstate, kAfterCredits);
    wr32(ctx, kEndWordA, 13);
    wr32(ctx, kEndWordB, 1);
    wr32(ctx, kEndWordC, 1);
    return 1;
}

void m2_credits_text_blend_rearm(PPCContext* ctx) {
    // The next sprite draw reloads its texture: the text blend set-up
    // replaced the one loaded before it.
    if (credits_on() && hook_ready(ctx)) wr32(ctx, kTextureKey, 0xffffffffu);
}

void m2_credits_state_reset(void) {
    s_credits_active = 0;
    s_credits_frame_count = 0;
    s_credits_prev_actions = 0;
    restore_credits_switch_reset();
}

}  // extern "C"
