// Do-nothing stand-ins for the game enhancements until they are built: no
// control modes, no analog-steering state, no video media zone to prepare.
#include <cstdint>

#include "host/host_services.h"
#include "runtime/ppc_context.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {
// Declared here until the enhancements publish their header.
void gk_prepare_video_media_zone(PPCContext* ctx);

TESSEL_WEAK void m2_controls_set_mode(uint32_t) {}
TESSEL_WEAK void m2_analog_steering_set_enabled(int32_t) {}
TESSEL_WEAK void m2_controls_publish(float, float, float, float) {}
TESSEL_WEAK void gk_prepare_video_media_zone(PPCContext*) {}
}  // extern "C"
