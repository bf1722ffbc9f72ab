// Stand-in for the video-stream liveness until the video overlay is built:
// no video-stream task counts as live.
#include "devices/display/display_publication.h"

extern "C" __attribute__((weak)) uint32_t gk_video_stream_task_live(void) { return 0; }
