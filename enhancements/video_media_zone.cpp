// Before the movie player clears its buffers (its memset call at 0x3c2f0),
// memory zone 2 goes back to its mark so the movie has the room it expects;
// not while a data-streaming task still holds it.
#include "devices/display/mpeg_video_device.h"
#include "game/game_hooks.h"
#include "enhancements/game_zones.h"
#include "enhancements/hook_calls.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_state.h"
#include "runtime/translated.h"

namespace {
constexpr uint32_t kFreeZone = 0x125ddcu;  // FN_mem_free_zone__25ddc
constexpr uint32_t kMediaZone = 2;
}  // namespace

extern "C" void gk_prepare_video_media_zone(PPCContext* ctx) {
    using namespace tessel;
    const PPCContext* bound = gk_os_bound_context();
    if (!gk_bound() || bound == nullptr || bound->mem == nullptr || !enhancements::hook_ready(ctx)) return;
    if (gk_video_stream_task_live()) return;
    if (rd32(ctx, enhancements::kZone2Next) == rd32(ctx, enhancements::kZone2Mark)) return;
    PPCContext copy = *ctx;
    copy.r[3] = kMediaZone;
    enhancements::call_guest_on_copy(copy, kFreeZone);
}
