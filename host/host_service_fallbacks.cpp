// Link-time fallbacks for the services declared in host_services.h. Each is
// weak: the owning subsystem's definition replaces it. Without a runtime the
// boot reports a clear failure (status 2), the VBL and task queries answer
// "no main task", the frame queries "no guest memory", the display copy "no
// image", and every graphics, audio and diagnostic entry does nothing.
#include <cstdio>

#include "host/host_services.h"

// m2_guest_current_frame_c and m2_guest_input_set_cport have their fallbacks
// beside the input units; m2_oob_trap_total lives in the guest memory unit.
#define TESSEL_WEAK extern "C" __attribute__((weak))

TESSEL_WEAK uint32_t m2_game_entry(void) {
    std::fprintf(stderr, "[recomp] guest runtime not linked into this build; no guest program can boot\n");
    return 2;
}
TESSEL_WEAK int32_t m2_guest_prepare_restore(void) {
    std::fprintf(stderr, "[recomp] guest runtime not linked into this build; checkpoint restore refused\n");
    return -1;
}
TESSEL_WEAK uint32_t m2_guest_signal_vbl(void) { return 0xFFFFFFFFu; }
TESSEL_WEAK int32_t m2_guest_main_query(int32_t*, int32_t*) { return -1; }
TESSEL_WEAK int32_t m2_guest_live_task_count(void) { return 0; }
TESSEL_WEAK void m2_recomp_shutdown(void) {}

TESSEL_WEAK void m2_guest_frame_pacing_set(int32_t) {}
TESSEL_WEAK uint32_t m2_guest_frame_pacing_completed(void) { return 0; }
TESSEL_WEAK int32_t m2_guest_frame_query(uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t) { return -1; }

TESSEL_WEAK void m2_guest_input_set_cport_edges(uint32_t, uint32_t, uint8_t, uint8_t) {}
TESSEL_WEAK void m2_diagnostic_input_publish(void) {}
TESSEL_WEAK void m2_guest_set_controller_type(int32_t) {}
TESSEL_WEAK int32_t m2_guest_shooter_active(void) { return 0; }

TESSEL_WEAK void m2_controls_set_mode(uint32_t) {}
TESSEL_WEAK void m2_analog_steering_set_enabled(int32_t) {}
TESSEL_WEAK void m2_controls_publish(float, float, float, float) {}

TESSEL_WEAK uint32_t m2_guest_display_te_target(void) { return 0; }
TESSEL_WEAK int32_t m2_guest_video_overlay_targets(uint32_t*, uint32_t*) { return 0; }
TESSEL_WEAK int32_t m2_guest_display_copy_hashed(uint32_t*, uint64_t, uint64_t* token, uint64_t* hash) {
    if (token) *token = 0;
    if (hash) *hash = 0;
    return 0;
}
TESSEL_WEAK void m2_guest_display_presented(uint64_t) {}
TESSEL_WEAK void m2_guest_te_display_presented(uint32_t) {}
TESSEL_WEAK uint64_t m2_guest_te_display_refusals(void) { return 0; }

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
