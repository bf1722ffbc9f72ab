// Do-nothing stand-ins for the parts of the audio folio not built yet:
// templates and instruments, patch templates, DSPP instances, voices,
// envelopes, attachments and the audio clock. Each is weak; the folio's
// units replace them. Until then an item holds no such resources, so
// releases do nothing and configurations accept what they are given.
#include <cstdint>

#include "audio/folio/audio_folio.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

// ---- templates, instruments, patches and DSPP instances ----------------------------
TESSEL_WEAK uint32_t recomp_call_audiopatch_dispatch(PPCContext*, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK uint32_t gk_propagate_template_attachments(Item, Item) { return 0; }
TESSEL_WEAK void gk_log_audio_calcrate(Item, const char*, uint32_t, uint32_t) {}
// Without the catalog no DSP template has ports; without patch templates no
// patch slot is in use.
TESSEL_WEAK uint32_t gk_audio_catalog_find_port(const char*, const char*, uint32_t*, uint32_t*) {
    return GK_AUDIO_BAD_PORT;
}
TESSEL_WEAK uint32_t gk_audio_patch_find_port(uint32_t, const char*, uint32_t*, uint32_t*) {
    return GK_AUDIO_BAD_ITEM;
}
TESSEL_WEAK int gk_audio_patch_knob_default(uint32_t, const char*, float*) { return 0; }
TESSEL_WEAK void gk_audio_patch_release(uint32_t) {}
TESSEL_WEAK void gk_audio_patch_reset(void) {}
TESSEL_WEAK void gk_audio_destroy_shared_space(void) {}
TESSEL_WEAK void* gk_any_started_dsp_sim(void) { return nullptr; }
TESSEL_WEAK void gk_dsp_sim_poke_dma(void*) {}
TESSEL_WEAK void gk_audio_disconnect_connection_input(const GkInstrumentConnection*, GuestItemRecord*) {}
TESSEL_WEAK void gk_audio_release_mix_reservations(Item) {}

// ---- voices, envelopes, attachments and the clock ------------------------------------
TESSEL_WEAK uint32_t gk_configure_envelope_item(PPCContext*, GuestItemRecord*, const M2kTag*, uint32_t, uint32_t) {
    return 0;
}
TESSEL_WEAK void gk_unbind_delay_attachment(GuestItemRecord*) {}
TESSEL_WEAK int gk_audio_voice_drain(GuestItemRecord*, uint32_t) { return 0; }
TESSEL_WEAK int gk_voice_owned_sid(const GuestItemRecord*, uint32_t) { return 0; }
TESSEL_WEAK void gk_audio_voice_stop(uint32_t) {}
TESSEL_WEAK void gk_voice_partition_refresh(void) {}
TESSEL_WEAK void m2_audio_clock_reset(void) {}
TESSEL_WEAK void m2_guest_audio_pump_timers_for_tick(uint32_t) {}
// Without the pump there is no DSPP to step: the audio worker idles.
TESSEL_WEAK int32_t m2_guest_audio_pump_dspp_output(void) { return 0; }
TESSEL_WEAK void m2_guest_audio_set_async_dspp(int32_t) {}

}  // extern "C"
