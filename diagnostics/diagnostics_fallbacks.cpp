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
