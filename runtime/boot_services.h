// Services of neighbouring subsystems that the boot path, the VBL entries,
// frame pacing and the input publication call: guest tasks and the kernel
// handler table, the selector path's kernel dispatch, the timer and gstate
// VBL services of the devices, and the diagnostics hooks (the gate, traces
// and provenance).
#pragma once

#include <cstdint>

#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_state.h"
#include "runtime/ppc_context.h"
#include "runtime/selector_path.h"
#include "runtime/diagnostic_hooks.h"
#include "base/perf.h"

struct M2Kernel;

constexpr uint32_t kKernelHandlerSlots = GK_KERNEL_HANDLER_SLOTS;

extern "C" {
// ---- Guest tasks over guest memory ------------------------------------------
// Binds the guest-OS state to a kernel and a context with guest memory (0),
// -1 when either is unusable. Unbinding resets the guest-OS pools.
int32_t m2_guest_kernel_bind(M2Kernel* kernel, PPCContext* ctx);
void m2_guest_kernel_unbind(void);

// ---- Devices -----------------------------------------------------------------
uint32_t m2_guest_timer_vbl_tick(void);
int32_t m2_guest_signal_gstate_vbl(void);
uint32_t m2_guest_gstate_vbl_waiting(void);
// Clears the triangle-engine display handshake (published, presented and
// target values) under the display lock and wakes its waiters.
void m2_guest_display_handshake_reset(void);
}
