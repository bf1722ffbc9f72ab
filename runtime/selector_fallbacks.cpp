// Link-time defaults for the services the selector path and the folio
// registry use from other subsystems: the folio dispatchers, the diagnostic
// checkpoint and trace hooks and the guest-OS binding. Each is weak; the
// owning subsystem's definition replaces it. Without a dispatcher its folio
// serves nothing (r3 = 0 for the guest).
#include <cstdint>

#include "runtime/ppc_context.h"

#define TESSEL_WEAK __attribute__((weak))

struct M2Kernel;


extern "C" {

TESSEL_WEAK void m2_diagnostic_checkpoint(uint32_t) {}
TESSEL_WEAK void m2_trace_selector_call_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
TESSEL_WEAK void m2_trace_selector_return_c(uint32_t, uint32_t, uint32_t, uint32_t) {}

TESSEL_WEAK uint32_t recomp_call_audiopatch_dispatch(PPCContext*, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK uint32_t m2_audio_dispatch_c(PPCContext*, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK uint32_t m2_mpegaudio_dispatch(PPCContext*, uint32_t, uint32_t) { return 0; }

TESSEL_WEAK void gk_prepare_video_media_zone(PPCContext*) {}

// No guest OS bound: no kernel to note boundaries on, no bound context.
TESSEL_WEAK M2Kernel* m2_guest_kernel_context(void) { return nullptr; }
TESSEL_WEAK PPCContext* gk_bound_context(void) { return nullptr; }

}  // extern "C"
