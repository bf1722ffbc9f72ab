// Link-time fallbacks for the services the boot path, the VBL entries, frame
// pacing and the input publication use from neighbouring subsystems (guest
// tasks and the kernel handler table, the selector path, the timer and
// gstate VBL services, the diagnostic gate, the performance report, traces,
// provenance). Each is weak; the owning subsystem's definition replaces it.
#include "runtime/boot_services.h"
#include "runtime/gk_os_binding.h"
#include "runtime/guest_input.h"

#define TESSEL_WEAK extern "C" __attribute__((weak))

// Guest tasks: binding only ties the guest-OS services to the kernel and the
// context; there is no handler table, so the kernel folio stays unserved and
// no guest task can be created from an entry address.
TESSEL_WEAK int32_t m2_guest_kernel_bind(M2Kernel* kernel, PPCContext* ctx) {
    if (!kernel || !ctx || !ctx->mem) return -1;
    gk_os_bind(kernel, ctx);
    m2_guest_input_reset_cport();
    return 0;
}
TESSEL_WEAK void m2_guest_kernel_unbind(void) {
    m2_guest_input_reset_cport();
    gk_os_unbind();
}
TESSEL_WEAK const M2KernelHandler* m2_guest_kernel_handlers(void) { return nullptr; }
TESSEL_WEAK int32_t m2_guest_exit_guard_run(M2ExitGuardFn f, PPCContext* a, void* b, int32_t* status) {
    if (status) *status = 0;
    if (f) f(a, b);
    return 0;
}

// Selector path: no kernel dispatch to fill.
TESSEL_WEAK void m2_kernel_dispatch_set_global(const M2KernelHandler*) {}

// Devices: no VBL-timed IO, no gstate VBL waiters, no display handshake.
TESSEL_WEAK uint32_t m2_guest_timer_vbl_tick(void) { return 0; }
TESSEL_WEAK int32_t m2_guest_signal_gstate_vbl(void) { return 0; }
TESSEL_WEAK void m2_guest_display_handshake_reset(void) {}

// No diagnostic engine, performance report, trace or provenance report.
TESSEL_WEAK bool m2_diagnostic_enabled(void) { return false; }
TESSEL_WEAK bool m2_diagnostic_is_paused(void) { return false; }
TESSEL_WEAK void m2_diagnostic_request_pause(void) {}
TESSEL_WEAK void m2_diagnostic_resume(void) {}
TESSEL_WEAK void m2_diagnostic_checkpoint(uint32_t) {}
TESSEL_WEAK void m2_perf_guest_frame_begin(uint32_t) {}
TESSEL_WEAK void m2_perf_guest_frame_end(uint32_t) {}
TESSEL_WEAK void m2_trace_frame_complete_c(uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_state_transition_c(uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_provenance_flush(void) {}
TESSEL_WEAK void m2_provenance_shutdown(void) {}
