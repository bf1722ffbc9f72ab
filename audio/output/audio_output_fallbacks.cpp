// Do-nothing stand-in for audio output until it is built: without it there
// are no native audio-folio shims to register.
#include "runtime/folio_loader.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {
TESSEL_WEAK void audio_shim_register() {}
}  // namespace tessel
