// A second unit with its own copy of the memory helpers.
#include "runtime/guest_memory.h"

uint32_t test_unit_b_read32(PPCContext* ctx, uint32_t ea) { return rd32(ctx, ea); }
