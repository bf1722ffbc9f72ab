// Game library routines that host code enters directly by their guest
// addresses' host functions, on the calling guest context.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

extern "C" {
// CreateAttachment(r3 instrument, r4 sample, r5 tag array or 0): r3 = the
// attachment item, 0 or a negative error.
uint64_t FN_CreateAttachment__73394(PPCContext* ctx);
// CLT_SetSrcToCurrentDest(r3 GState): points the destination blender's
// source read at the current destination bitmap.
uint64_t FN_CLT_SetSrcToCurrentDest__71d74(PPCContext* ctx);
}
