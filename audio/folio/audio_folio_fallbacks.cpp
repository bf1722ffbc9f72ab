// Do-nothing stand-ins for the parts of the audio folio not built yet:
// delay lines and triggers. Each is weak; the folio's units replace them. Until then an item holds no such resources, so
// releases do nothing and configurations accept what they are given.
#include <cstdint>

#include "audio/folio/audio_folio.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

// ---- connections, mixer words and triggers ------------------------------------------
TESSEL_WEAK void gk_dsp_sim_poke_dma(void*) {}

// ---- delay lines -----------------------------------------------------------------------
TESSEL_WEAK void gk_unbind_delay_attachment(GuestItemRecord*) {}
TESSEL_WEAK void gk_stop_delay_attachments(GuestItemRecord*) {}
TESSEL_WEAK uint32_t gk_start_delay_attachments(GuestItemRecord*) { return 0; }
TESSEL_WEAK uint32_t gk_release_delay_attachments(GuestItemRecord*, int*) { return 0; }
TESSEL_WEAK uint32_t gk_bind_delay_attachment(GuestItemRecord*) { return GK_AUDIO_UNSUPPORTED; }
TESSEL_WEAK void gk_update_delay_attachment_interrupt(GuestItemRecord*) {}
TESSEL_WEAK void gk_trigger_interrupt_enable(uint32_t) {}

}  // extern "C"
