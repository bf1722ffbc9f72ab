// Link-time defaults for the services the IFF folio uses from the guest
// kernel and the runtime (guest heap, guest-OS binding, active context,
// selector census). The owning subsystems' definitions replace these.
#include <cstdint>

#include "devices/iff_folio.h"

namespace {

// Heap default: a bump allocator over a high region of guest RAM. Blocks are
// 8-aligned and never reused.
constexpr uint32_t kBumpBase = 0x06000000u;
constexpr uint32_t kBumpEnd = 0x08000000u;
uint32_t g_bump_next = kBumpBase;

M2Kernel* g_fallback_kernel = nullptr;
PPCContext* g_fallback_ctx = nullptr;

}  // namespace

extern "C" {

__attribute__((weak)) uint32_t gk_heap_alloc_masked(uint32_t size, uint32_t care, uint32_t state, uint32_t,
                                                    const char*) {
    if (size == 0 || size > kBumpEnd - kBumpBase) return 0;
    const uint32_t wanted = care & state;
    uint64_t a = g_bump_next;
    // Smallest 8-aligned address at or above a whose care bits match.
    if (care) {
        if (wanted & 7u) return 0;
        for (uint32_t guard = 0; (a & care) != wanted; ++guard) {
            if (guard > 1u << 20 || a >= kBumpEnd) return 0;
            a += 8;
        }
    }
    const uint64_t end = (a + size + 7) & ~uint64_t(7);
    if (end > kBumpEnd) return 0;
    g_bump_next = uint32_t(end);
    return uint32_t(a);
}

__attribute__((weak)) void gk_FreeMem(uint32_t, int32_t) {}

__attribute__((weak)) int m2_guest_kernel_bind(M2Kernel* kernel, PPCContext* ctx) {
    if (!kernel || !ctx || !ctx->mem) return -1;
    g_fallback_kernel = kernel;
    g_fallback_ctx = ctx;
    return 0;
}

__attribute__((weak)) void m2_guest_kernel_unbind(void) {
    g_fallback_kernel = nullptr;
    g_fallback_ctx = nullptr;
}

__attribute__((weak)) PPCContext* m2_guest_kernel_bound_context(void) {
    return g_fallback_kernel && g_fallback_ctx && g_fallback_ctx->mem ? g_fallback_ctx : nullptr;
}

// No runtime-wide active context: the folio keeps the context of its own
// entry for callbacks.
__attribute__((weak)) void m2_guest_kernel_set_active_context(PPCContext*) {}

__attribute__((weak)) void m2_selector_note(uint32_t, uint32_t, uint32_t) {}
}
