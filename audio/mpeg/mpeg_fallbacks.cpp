// Do-nothing stand-ins for MPEG decoding until it is built: the video
// decoder accepts data and never has a frame, still pictures stay as they
// are, and the MPEG audio decoder folio serves nothing (r3 = 0).
#include <cstdint>

#include "devices/display/mpeg_video_device.h"
#include "runtime/folio_loader.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {
// Declared here until the MPEG audio decoder publishes its header.
uint32_t m2_mpegaudio_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

TESSEL_WEAK int32_t m2_mpeg_video_feed(const void*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK int32_t m2_mpeg_video_has_frame(void) { return 0; }
TESSEL_WEAK int32_t m2_mpeg_video_pop_frame(void*, uint32_t, uint32_t* stamp, uint32_t* user) {
    if (stamp) *stamp = 0;
    if (user) *user = 0;
    return 0;
}
TESSEL_WEAK int32_t m2_mpeg_video_configure_buffers(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
TESSEL_WEAK void m2_mpeg_video_flush(void) {}
TESSEL_WEAK void m2_mpeg_video_reset(void) {}
TESSEL_WEAK void m2_decode_mpeg_still(const void*, uint32_t, void*, uint32_t, int32_t, int32_t) {}
TESSEL_WEAK uint32_t m2_mpegaudio_dispatch(PPCContext*, uint32_t, uint32_t) { return 0; }
}  // extern "C"

namespace tessel {
TESSEL_WEAK void mpeg_decoder_register() {}
}  // namespace tessel
