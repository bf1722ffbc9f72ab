// Do-nothing stand-ins for audio output until it is built: without it there
// are no native audio-folio shims to register and no output mixer, so the
// sample store takes nothing.
#include "audio/output/host_audio.h"
#include "runtime/folio_loader.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {
TESSEL_WEAK void audio_shim_register() {}
}  // namespace tessel

extern "C" {
TESSEL_WEAK uint32_t m2_host_audio_add_sample(const int16_t*, uint32_t) { return 0; }
TESSEL_WEAK void m2_host_audio_release_sample(uint32_t) {}
}  // extern "C"
