// Link-time defaults for the services the graphics and MPEG devices use from
// subsystems that may be absent: the host MPEG video decoder (accepts data,
// never has a frame) and the video-stream task liveness (no stream task).
// Each is weak; the owning subsystem's definition replaces it.
#include <cstdint>

#define TESSEL_WEAK extern "C" __attribute__((weak))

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
TESSEL_WEAK uint32_t gk_video_stream_task_live(void) { return 0; }
