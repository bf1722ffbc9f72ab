// Link-time fallbacks for the services declared in host_services.h. Each is
// weak: the owning subsystem's definition replaces it. Every graphics,
// audio, controls and diagnostic entry does nothing. The guest runtime's entries (boot, VBL, frame pacing,
// control-port input) are defined by the runtime itself.
#include <cstdio>

#include "host/host_services.h"

// m2_oob_trap_total lives in the guest memory unit.
#define TESSEL_WEAK extern "C" __attribute__((weak))


TESSEL_WEAK void m2_controls_set_mode(uint32_t) {}
TESSEL_WEAK void m2_analog_steering_set_enabled(int32_t) {}
TESSEL_WEAK void m2_controls_publish(float, float, float, float) {}


TESSEL_WEAK void m2_guest_graphics_submit_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*,
                                            const void*, uint32_t) {}
TESSEL_WEAK void m2_guest_graphics_display_c(uint32_t, uint32_t) {}
TESSEL_WEAK void m2_guest_graphics_state_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t,
                                           int32_t, int32_t, int32_t, int32_t, int32_t) {}
TESSEL_WEAK void m2_guest_graphics_te_surface_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_guest_graphics_bitmap_buffer_c(uint32_t, uint32_t, uint32_t) {}

TESSEL_WEAK void m2_guest_audio_pump_timers_for_tick(uint32_t) {}
TESSEL_WEAK int32_t m2_guest_audio_pump_dspp_output(void) { return 0; }
TESSEL_WEAK void m2_guest_audio_set_async_dspp(int32_t) {}

TESSEL_WEAK void m2_guest_kernel_lock_diag_dump(void) {}
TESSEL_WEAK void m2_kernel_lock_diag_dump_pairs(void) {}
TESSEL_WEAK void m2_audio_graph_lock_diag_dump(void) {}
