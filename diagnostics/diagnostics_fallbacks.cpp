// Do-nothing stand-ins for the diagnostics subsystem until it is built: the
// pause gate and task accounting, the performance report, the trace and its
// tracepoints, guest-memory provenance and the input recorder. Each is weak;
// the diagnostics units replace them one by one.
#include <cstdint>

#include "graphics/textures/texture_diag.h"
#include "host/input/input_map.h"
#include "kernel/os/gk_heap.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/boot_services.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

// ---- tracepoints ---------------------------------------------------------------------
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
namespace input {
// No input recorder: no replay runs and nothing wants captures.
TESSEL_WEAK bool recorder_port_replay_active() { return false; }
TESSEL_WEAK bool recorder_broker_replay_active() { return false; }
TESSEL_WEAK bool recorder_wants_capture() { return false; }
TESSEL_WEAK void recorder_record(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t, uint32_t) {}
}  // namespace input
}  // namespace tessel
