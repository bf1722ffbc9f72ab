/*
 * Finds guest functions by address and runs them directly on a context, reporting a missing one as
 * false.
 */
#include "enhancements/hook_calls.h"

#include <cstddef>

#include "runtime/guest_dispatch.h"

namespace tessel::enhancements {

// SavedRegisters copies this many bytes from the context's start; a shifted layout would save the
// wrong fields.
static_assert(offsetof(PPCContext, mem) == 272, "the saved registers end where the memory pointer starts");

bool guest_function_present(uint32_t addr) { return recomp_lookup(addr) != nullptr; }

bool call_guest(PPCContext* ctx, uint32_t addr, uint32_t lr) {
    const RecompFn fn = recomp_lookup(addr);
    if (fn == nullptr) return false;
    ctx->lr = lr;
    // Put back after the call, so the outer caller's frame survives.
    RecompTailFrame* const outer = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    fn(ctx);
    g_recomp_tail_frame = outer;
    return true;
}

}  // namespace tessel::enhancements
