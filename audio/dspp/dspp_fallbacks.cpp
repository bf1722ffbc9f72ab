// Do-nothing stand-ins for the DSPP simulator until it is built: without it
// no simulated DSP runs, so there is none to poke.
#include "kernel/os/gk_tags.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {
TESSEL_WEAK void* gk_any_started_dsp_sim(void) { return nullptr; }
TESSEL_WEAK void gk_dsp_sim_poke_dma(void*) {}
}  // extern "C"
