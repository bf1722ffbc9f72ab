// Link-time fallbacks for the services the boot path, the VBL entries, frame
// pacing and the input publication use from neighbouring subsystems (guest
// tasks and the kernel handler table, the selector path, the timer and
// gstate VBL services, the diagnostic gate, the performance report, traces,
// provenance). Each is weak; the owning subsystem's definition replaces it.
#include "runtime/boot_services.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_input.h"

#define TESSEL_WEAK extern "C" __attribute__((weak))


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
