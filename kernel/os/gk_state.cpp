// The guest-OS state record, its binding to a kernel and a context, and the
// reset of every guest-OS pool.
#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "devices/fonts/font_folio.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_heap.h"
#include "runtime/guest_input.h"

#include <cstdlib>
#include <cstring>

#include "runtime/guest_memory.h"

GkState g_gk{};
GkFindRegEntry g_find_reg[GK_FIND_REG_ENTRIES]{};
uint32_t g_last_generic_item = 0;
std::atomic<uint32_t> gk_mix_graph_rev{0};

namespace {

// Guest memory areas of the mirrors that the reset zeroes.
struct ZeroRange {
    uint32_t begin;
    uint32_t end;  // exclusive
};
constexpr ZeroRange kMirrorRanges[] = {
    {0x300400, 0x301000},  // task mirrors
    {0x303000, 0x30B000},  // IO-request mirrors
    {0x311000, 0x319000},  // bitmap mirrors
    {0x319000, 0x329000},  // view mirrors
};

void reset_mpeg_gate() {
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_startup_ready = 0;
    gk_mpeg_video_gate_armed = 0;
    gk_mpeg_video_startup_released = 0;
    gk_mpeg_startup_held = 0;
    gk_mpeg_startup_waiting = 0;
    gk_mpeg_startup_passed = 0;
    gk_mpeg_startup_first_waiting = 0;
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

}  // namespace

extern "C" {

int gk_bound(void) { return g_gk.kernel && g_gk.context && g_gk.context->mem ? 1 : 0; }

M2Kernel* m2_guest_kernel_context(void) { return g_gk.kernel; }

int32_t m2_guest_kernel_bind(M2Kernel* k, PPCContext* ctx) {
    if (!k || !ctx || !ctx->mem) return -1;
    g_gk.kernel = k;
    g_gk.context = ctx;
    g_gk.heap = &tessel::gk::heap_state();
    g_gk.module_loader = &tessel::gk::module_state();
    gk_os_bind(k, ctx);
    m2_guest_input_reset_cport();
    gk_reset_pools();
    return 0;
}

void m2_guest_kernel_unbind(void) {
    gk_reset_pools();
    m2_guest_input_reset_cport();
    gk_os_unbind();
    g_gk.kernel = nullptr;
    g_gk.context = nullptr;
}

void gk_reset_pools(void) {
    // Graphics publication, gstate VBL waiters, audio clock, MPEG gate and
    // buffers: each under its own lock inside its owner.
    m2_display_reset_publication();
    gk_gstate_vbl_reset();
    m2_audio_clock_reset();
    reset_mpeg_gate();
    m2_mpeg_reset_buffers();

    // DSPP state of the records, then the shared DSPP space.
    for (GuestItemRecord& r : g_gk.items) gk_audio_destroy_item_state(&r);
    gk_audio_destroy_shared_space();

    std::memset(g_gk.small_msgs, 0, sizeof(g_gk.small_msgs));
    std::memset(g_gk.items, 0, sizeof(g_gk.items));
    std::memset(g_gk.connections, 0, sizeof(g_gk.connections));
    gk_mix_graph_rev.fetch_add(1);
    gk_audio_patch_reset();
    std::memset(g_gk.tasks, 0, sizeof(g_gk.tasks));
    m2_iff_reset_states();
    m2_font_reset_slots();
    std::memset(g_gk.buffered_msg_flags, 0, sizeof(g_gk.buffered_msg_flags));

    m2_fs_reset_slots();

    g_gk.exit_pending = 0;
    g_gk.exit_status = 0;
    gk_modules_reset();

    g_gk.small_msg_generation = 0;
    g_gk.item_generation = 0;
    std::memset(g_find_reg, 0, sizeof(g_find_reg));
    g_gk.te_read_pointer = 0;
    g_gk.te_write_pointer = 0;
    g_last_generic_item = 0;
    g_gk.graphics = GkGraphicsWords{};
    g_gk.audio = GkAudioWords{};

    gk_heap_reset();

    PPCContext* ctx = g_gk.context;
    if (ctx && ctx->mem) {
        gk_event_broker_layout(ctx);
        gk_ctype_table_layout(ctx);
        for (const ZeroRange& z : kMirrorRanges) {
            std::memset(ctx->mem + z.begin, 0, z.end - z.begin);
            gk_record_guest_host_write(z.begin, z.end - z.begin, 0);
        }
    }
}

void m2_set_last_generic_item(uint32_t item) { g_last_generic_item = item; }
uint32_t m2_get_last_generic_item(void) { return g_last_generic_item; }

}  // extern "C"
