// The entry frame of the C library's variadic formatters (fprintf, fscanf,
// sscanf): 128 bytes holding r3..r10 at +8, f1..f8 at +40 when CR bit 6
// marks floating arguments in registers, and at +104 the argument-list
// record that the kernel's __va_arg walks: +0 general registers used, +1
// floating registers used, +4 the caller's next stack parameter word, +8
// the register save area.
#pragma once

#include "game/game.h"

namespace tessel::game {

constexpr uint32_t kVaEntryFrame = 128;
constexpr uint32_t kVaSaveArea = 8, kVaFloatSave = 40, kVaRecord = 104;

// Opens the frame and fills it; the first two arguments (r3, r4) are the
// fixed ones. Returns the record's address.
inline uint32_t va_entry_enter(PPCContext* ctx) {
    const uint32_t caller_args = ctx->r[1] + 8;
    frame_enter(ctx, kVaEntryFrame);
    const uint32_t frame = ctx->r[1];
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, frame + kVaSaveArea + 4 * i, ctx->r[3 + i]);
    if (ctx->cr & kCrFloatArgs)
        for (uint32_t i = 0; i < 8; ++i) wr_f32(ctx, frame + kVaFloatSave + 4 * i, ctx->f[1 + i]);
    const uint32_t record = frame + kVaRecord;
    wr8(ctx, record, 2);
    wr8(ctx, record + 1, 0);
    wr32(ctx, record + 4, caller_args);
    wr32(ctx, record + 8, frame + kVaSaveArea);
    return record;
}

}  // namespace tessel::game
