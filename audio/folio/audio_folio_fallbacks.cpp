// Do-nothing stand-ins for the parts of the audio folio not built yet:
// envelopes, sample attachments and the audio clock. Each is
// weak; the folio's units replace them. Until then an item holds no such resources, so
// releases do nothing and configurations accept what they are given.
#include <cstdint>

#include "audio/folio/audio_folio.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

// ---- envelopes, sample attachments and the clock -------------------------------------
TESSEL_WEAK uint32_t gk_configure_envelope_item(PPCContext*, GuestItemRecord*, const M2kTag*, uint32_t, uint32_t) {
    return 0;
}
TESSEL_WEAK uint32_t gk_start_envelope_attachments(GuestItemRecord*, int32_t, float) { return 0; }
TESSEL_WEAK void gk_stop_envelope_attachments(GuestItemRecord*) {}
TESSEL_WEAK uint32_t gk_release_envelope_attachments(GuestItemRecord*, int, float, int*) { return 0; }
TESSEL_WEAK void m2_audio_clock_reset(void) {}
TESSEL_WEAK void m2_guest_audio_pump_timers_for_tick(uint32_t) {}
TESSEL_WEAK void gk_audio_firq_dispatch(void) {}

}  // extern "C"
