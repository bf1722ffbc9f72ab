// Font folio entry and the table of open fonts (see font_folio.h).
#include "devices/fonts/font_folio.h"

#include "devices/fonts/font_internal.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace tessel {

// Holds the shared table of open fonts and routes folio calls to the text-state functions.
// Arguments arrive in guest registers r3 to r6 and the result goes back in r3, while the return
// value only tells whether the ordinal is served.
FontSlot g_font_slots[kFontSlots] = {};

uint32_t font_record_of(uint32_t item) {
    if (item == 0) return 0;
    for (const FontSlot& s : g_font_slots)
        if (s.used && s.item == item) return s.record;
    return 0;
}

}  // namespace tessel

extern "C" uint32_t recomp_call_font_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    const uint32_t served = ordinal <= 2 ? 1u : 0u;
    m2_selector_note(9, ordinal, served);
    if (!served) return 0;
    // Still reported as served, but no handler runs and r3 is left alone.
    if (!ctx || !ctx->mem) return 1;
    switch (ordinal) {
        case 0:
            ctx->r[3] = static_cast<uint32_t>(
                m2_font_create_text_state(ctx, ctx->r[3], ctx->r[4], ctx->r[5], ctx->r[6]));
            break;
        case 1: ctx->r[3] = tessel::font_delete_text_state(ctx, ctx->r[3]); break;
        default: ctx->r[3] = tessel::font_draw_text(ctx, ctx->r[3], ctx->r[4], pc); break;
    }
    return 1;
}
