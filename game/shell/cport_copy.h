// Copies of a device's data out of the control-port area, for the game's
// input routines (their callers hold the area's semaphore around them).
#pragma once

#include "game/game.h"
#include "game/shell/ctrl_input.h"
#include "runtime/guest_input.h"

namespace tessel::game::cport {

// The 16-byte StickData into buffer; without stick data the buffer is
// cleared with the kernel's memset from site.
inline void read_stick_data(PPCContext* ctx, uint32_t area, uint32_t buffer, uint32_t memset_site) {
    if (rd32(ctx, area + kStickPresent) == 0) {
        ctx->r[3] = buffer;
        ctx->r[4] = 0;
        ctx->r[5] = kStickDataSize;
        selector_call(ctx, 1, 33, memset_site);
    } else {
        // Under the host's publication lock: the host writes these words.
        m2_guest_input_copy(ctx, buffer, rd32(ctx, area + kStickBlock) + kStickDataOffset, kStickDataSize);
    }
}

}  // namespace tessel::game::cport
