// Do-nothing stand-ins for the DSPP simulator until it is built: without it
// no delay line can be made, so delay-line samples are refused.
#include "audio/dspp/dspp_delay_line.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {
TESSEL_WEAK DsppDelayLine* dspp_delay_line_create(uint32_t, uint32_t, int) { return nullptr; }
TESSEL_WEAK int32_t dspp_delay_line_set_sample_loops(DsppDelayLine*, int32_t, int32_t, int32_t, int32_t) {
    return -1;
}
TESSEL_WEAK void dspp_delay_line_set_clear_on_stop(DsppDelayLine*, int) {}
TESSEL_WEAK void dspp_delay_line_destroy(DsppDelayLine*) {}
}  // extern "C"
