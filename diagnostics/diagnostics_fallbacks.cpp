// Do-nothing stand-ins for the diagnostics subsystem until it is built: the
// pause gate and task accounting, the performance report, the trace and its
// tracepoints, guest-memory provenance and the input recorder. Each is weak;
// the diagnostics units replace them one by one.
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "graphics/textures/texture_diag.h"
#include "host/input/input_map.h"
#include "kernel/os/gk_heap.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/boot_services.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

// Declared here until the trace unit publishes its header.
void m2_trace_selector_call_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t r3, uint32_t r4);
void m2_trace_selector_return_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t r3);

// ---- pause gate and task accounting ----------------------------------------------
// Without the gate every kernel wait is a plain condition wait.
TESSEL_WEAK int m2_diagnostic_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return pthread_cond_wait(cond, mutex);
}
// The kernel condition runs on the monotonic clock, so the deadline is used as it is.
TESSEL_WEAK int m2_diagnostic_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                                       uint32_t nsec) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return pthread_cond_timedwait(cond, mutex, &ts);
}
TESSEL_WEAK void m2_diagnostic_task_reserve(uint32_t) {}
TESSEL_WEAK void m2_diagnostic_task_enter(uint32_t) {}
TESSEL_WEAK void m2_diagnostic_task_leave(uint32_t) {}
TESSEL_WEAK bool m2_diagnostic_enabled(void) { return false; }
TESSEL_WEAK bool m2_diagnostic_is_paused(void) { return false; }
TESSEL_WEAK void m2_diagnostic_request_pause(void) {}
TESSEL_WEAK void m2_diagnostic_resume(void) {}
TESSEL_WEAK void m2_diagnostic_checkpoint(uint32_t) {}

// ---- performance report ------------------------------------------------------------
TESSEL_WEAK void m2_perf_guest_frame_begin(uint32_t) {}
TESSEL_WEAK void m2_perf_guest_frame_end(uint32_t) {}

// ---- trace and tracepoints -----------------------------------------------------------
TESSEL_WEAK void m2_trace_memory_fault_c(uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_indirect_target_c(uint32_t, uint32_t, uint32_t, bool) {}
TESSEL_WEAK void m2_trace_unknown_behavior_c(const char*, uint32_t) {}
TESSEL_WEAK void m2_trace_frame_complete_c(uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_state_transition_c(uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_selector_call_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_selector_return_c(uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_tracepoint_reset(void) {}

// ---- guest-memory provenance -----------------------------------------------------------
TESSEL_WEAK uint8_t m2_provenance_active = 0;
TESSEL_WEAK uint8_t m2_provenance_reads_active = 0;
TESSEL_WEAK void m2_provenance_init(void) {}
TESSEL_WEAK void m2_provenance_flush(void) {}
TESSEL_WEAK void m2_provenance_shutdown(void) {}
TESSEL_WEAK void m2_provenance_report_oob(uint32_t, uint8_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_provenance_record_read(uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_provenance_record_write(uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_provenance_record_host_write(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_provenance_record_alloc(uint32_t, uint32_t, uint32_t, const char*, uint32_t) {}
TESSEL_WEAK void m2_provenance_record_copy_from_guest(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                      uint32_t) {}

}  // extern "C"

namespace tessel {
namespace perf {
// No performance counters: every counter reads 0.
TESSEL_WEAK uint64_t counter_value(uint32_t) { return 0; }
}  // namespace perf

namespace input {
// No input recorder: no replay runs and nothing wants captures.
TESSEL_WEAK bool recorder_port_replay_active() { return false; }
TESSEL_WEAK bool recorder_broker_replay_active() { return false; }
TESSEL_WEAK bool recorder_wants_capture() { return false; }
TESSEL_WEAK void recorder_record(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t) {}
}  // namespace input
}  // namespace tessel
