// Do-nothing stand-ins for the game enhancements until they are built: no
// control modes, no analog-steering state, no video media zone to prepare,
// and game hooks that leave the guest as it is (value hooks hand back the
// value they were given).
#include <cstdint>

#include "enhancements/game_hooks.h"

#include "host/host_services.h"
#include "runtime/ppc_context.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {
// Declared here until the enhancements publish their header.
void gk_prepare_video_media_zone(PPCContext* ctx);

TESSEL_WEAK void gk_prepare_video_media_zone(PPCContext*) {}

TESSEL_WEAK uint32_t m2_credits_state_step(PPCContext*) { return 0; }
TESSEL_WEAK void m2_credits_text_blend_rearm(PPCContext*) {}
TESSEL_WEAK void m2_best_times_arm(PPCContext*) {}
TESSEL_WEAK uint32_t m2_best_times_state_step(PPCContext*) { return 0; }
TESSEL_WEAK void m2_best_times_background_done(PPCContext*) {}
TESSEL_WEAK void m2_best_times_dnf_fill(PPCContext*) {}
TESSEL_WEAK void m2_unlock_secret_track_step(PPCContext*) {}
TESSEL_WEAK void m2_skidpad_engine_rebind(PPCContext*) {}
TESSEL_WEAK void m2_phantom_restore_read_step(PPCContext*) {}
TESSEL_WEAK uint32_t m2_menu_preview_clip_begin(PPCContext*, uint32_t) { return 0; }
TESSEL_WEAK void m2_menu_preview_clip_end(PPCContext*, uint32_t, uint32_t) {}
TESSEL_WEAK uint32_t m2_player_car_variant(uint32_t variant, uint32_t, uint32_t) { return variant; }
TESSEL_WEAK uint32_t m2_player_ai_controller_selector(uint32_t selector) { return selector; }
TESSEL_WEAK void m2_drafting_step(PPCContext*) {}
}  // extern "C"
