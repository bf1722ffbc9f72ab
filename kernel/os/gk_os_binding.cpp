/*
 * Keeps the kernel record and the guest context in two atomics; service lookups prefer the
 * thread's active context when it has guest memory and fall back to the bound pair.
 */
#include "kernel/os/gk_os_binding.h"

#include <atomic>

#include "runtime/recomp_hooks.h"

namespace {
std::atomic<void*> g_bound_kernel{nullptr};
std::atomic<PPCContext*> g_bound_ctx{nullptr};
}  // namespace

extern "C" {

void gk_os_bind(void* kernel, PPCContext* ctx) {
    // The context is stored before the kernel, so a reader that sees this kernel sees its context
    // too.
    g_bound_ctx.store(ctx, std::memory_order_release);
    g_bound_kernel.store(kernel, std::memory_order_release);
}

void gk_os_unbind(void) {
    g_bound_kernel.store(nullptr, std::memory_order_release);
    g_bound_ctx.store(nullptr, std::memory_order_release);
}

PPCContext* gk_os_bound_context(void) {
    if (!g_bound_kernel.load(std::memory_order_acquire)) return nullptr;
    PPCContext* c = g_bound_ctx.load(std::memory_order_acquire);
    return (c && c->mem) ? c : nullptr;
}

PPCContext* gk_os_service_context(void) {
    PPCContext* a = m2_guest_kernel_get_active_context();
    if (a && a->mem) return a;
    return gk_os_bound_context();
}
}
