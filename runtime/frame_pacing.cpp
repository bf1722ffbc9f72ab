#include "runtime/frame_pacing.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "runtime/boot_services.h"
#include "enhancements/game_zones.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"

namespace {

constexpr uint32_t kPrimaryWord = 0x1877d8, kSecondaryWord = 0x1877dc, kTertiaryWord = 0x1877e0;
constexpr uint32_t kCursorByte = 0x17d94b;

uint32_t s_guest_frame_pacing_enabled = 0;
// Written by the guest task that finishes a frame, read by the main thread.
std::atomic<uint32_t> s_guest_frame_pacing_completed{0};
std::atomic<uint32_t> s_guest_frame_park_count{0};
// The park count when the last permit went out.
std::atomic<uint32_t> s_guest_frame_permitted_parks{0};
uint32_t s_shooter_frame_sequence = 0;
uint32_t s_shooter_frame_pc = 0;
std::atomic<uint32_t> s_visited_prim_mask{0};
std::atomic<uint32_t> s_visited_sec_mask{0};
uint32_t s_prev_primary = 0xffffffffu;
uint32_t s_prev_secondary = 0xffffffffu;
bool s_primary_seen = false;
uint32_t s_tick_lines = 0;
// The mailbox is written by the ticking guest task and read by host threads
// that hold no run token (the frame loop, the bridge, shutdown): the tick's
// writes and those reads take this lock, so a reader sees one tick's words
// together and never a word half-way through its store.
std::mutex s_mailbox_mutex;
// The mailbox's frame word as the last tick (or reload) stored it.
std::atomic<uint32_t> s_frame_number{0};

void visit(std::atomic<uint32_t>& mask, uint32_t state) {
    if (state < 32) mask.fetch_or(1u << state, std::memory_order_relaxed);
}

// Parks the calling guest task until the next frame permit, when pacing is
// on, a guest kernel is bound and the caller is a guest task. The game's hook
// records the completed frame only when it parks.
void park_for_permit(bool record_completed, uint32_t frame) {
    if (!s_guest_frame_pacing_enabled) return;
    M2Kernel* k = g_guest_kernel_binding;
    if (!k || !gk_os_bound_context()) return;
    if (m2k_current_task_item(k) == 0) return;
    if (record_completed) s_guest_frame_pacing_completed = frame;
    s_guest_frame_park_count.fetch_add(1, std::memory_order_relaxed);
    m2k_wait_signal(k, M2K_SIGNAL_FRAME_PERMIT);
}

}  // namespace

extern "C" {

void m2_guest_frame_tick(PPCContext* ctx, uint32_t site) {
    m2_diagnostic_checkpoint(site);
    if (!ctx || !ctx->mem) return;
    const uint32_t frame = rd32(ctx, M2_FRAME_MAILBOX);
    m2_perf_guest_frame_end(frame);
    park_for_permit(true, frame);
    // The new frame reads its pad data through the game record's link to the
    // broker's area: set here, on the game's own task, before it does.
    m2_guest_input_link_record(ctx);

    const uint32_t next = frame + 1;
    const uint32_t primary = rd32(ctx, kPrimaryWord);
    const uint32_t secondary = rd32(ctx, kSecondaryWord);
    const uint32_t tertiary = rd32(ctx, kTertiaryWord);
    const uint32_t cursor = rd8(ctx, kCursorByte);
    {
        const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
        wr32(ctx, M2_FRAME_MAILBOX + 0x00, next);
        wr32(ctx, M2_FRAME_MAILBOX + 0x04, primary);
        wr32(ctx, M2_FRAME_MAILBOX + 0x08, site);
        wr32(ctx, M2_FRAME_MAILBOX + 0x10, secondary);
        wr32(ctx, M2_FRAME_MAILBOX + 0x14, tertiary);
        wr32(ctx, M2_FRAME_MAILBOX + 0x18, cursor);
        wr32(ctx, M2_FRAME_MAILBOX + 0x1c, ctx->r[27]);
        s_frame_number.store(next, std::memory_order_release);
    }
    m2_trace_frame_complete_c(next, site, primary);

    if (!s_primary_seen) {
        s_primary_seen = true;
        s_prev_primary = primary;
    } else if (primary != s_prev_primary) {
        std::fprintf(stderr, "[guest_state_change] primary %u -> %u, secondary=%u (frame=%u) bss_at_tick=0x%x\n",
                     s_prev_primary, primary, secondary, next, primary);
        m2_trace_state_transition_c(s_prev_primary, primary, kPrimaryWord, site);
        s_prev_primary = primary;
        // Where each front-end state begins with the game's memory zones:
        // the same state entered again finds them where its first entry did
        // once the game's own teardown of what came between has run.
        char when[48];
        std::snprintf(when, sizeof when, "entering state %u (frame=%u)", primary, next);
        m2_game_zone_census(when);
    }
    if (secondary != s_prev_secondary) {
        std::fprintf(stderr, "[guest_secondary_change] secondary %u -> %u (primary=%u, frame=%u)\n",
                     s_prev_secondary, secondary, primary, next);
        s_prev_secondary = secondary;
    }

    const uint32_t c = ++s_tick_lines;
    if (c <= 120 || c % 60 == 0)
        std::fprintf(stderr,
                     "[guest_trace] frame=%u pc=0x%x state=%u secondary=%u tertiary=%u byte=%u r27=%u r1=0x%x\n",
                     next, site, primary, secondary, tertiary, cursor, ctx->r[27], ctx->r[1]);
    // The frame's words at +28 and +36 must both lie in guest memory.
    if (primary == 1 && ctx->r[1] <= RECOMP_GUEST_MEM - 40) {
        const uint32_t held = rd32(ctx, ctx->r[1] + 28);
        const uint32_t edges = rd32(ctx, ctx->r[1] + 36);
        if (edges != 0)
            std::fprintf(stderr, "[guest_input] frame=%u btn_edge=0x%08x btn_down=0x%08x cursor=%u\n", next, edges,
                         held, cursor);
    }
    visit(s_visited_prim_mask, primary);
    visit(s_visited_sec_mask, secondary);
    if (c <= 8 || c % 60 == 0)
        std::fprintf(stderr, "[guest] frame_tick seq=%u pc=0x%x state=%u\n", next, site, primary);
    m2_perf_guest_frame_begin(next);
}

void m2_guest_shooter_frame_tick(PPCContext* ctx, uint32_t site) {
    if (!ctx || !ctx->mem || site != M2_SHOOTER_FRAME_SITE) return;
    if (!m2_guest_shooter_active() || gk_current_module_slot() != 1) return;
    m2_diagnostic_checkpoint(M2_SHOOTER_FRAME_SITE);
    m2_perf_guest_frame_end(s_shooter_frame_sequence);
    s_guest_frame_pacing_completed = s_shooter_frame_sequence;
    park_for_permit(false, 0);
    uint32_t next = 0;
    {
        // The shooter's sequence and site stand in for its mailbox.
        const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
        s_shooter_frame_pc = M2_SHOOTER_FRAME_SITE;
        next = ++s_shooter_frame_sequence;
    }
    m2_perf_guest_frame_begin(next);
}

void m2_guest_frame_pacing_set(int32_t on) {
    s_guest_frame_pacing_enabled = 0;
    s_guest_frame_pacing_completed = 0;
    s_guest_frame_park_count.store(0);
    s_guest_frame_permitted_parks.store(0);
    s_shooter_frame_sequence = 0;
    s_shooter_frame_pc = 0;
    // No guest thread may stay blocked on a display acknowledgement from
    // before the switch.
    m2_guest_display_handshake_reset();
    if (on) s_guest_frame_pacing_enabled = 1;
}

uint32_t m2_guest_frame_pacing_enabled(void) { return s_guest_frame_pacing_enabled; }
uint32_t m2_guest_frame_pacing_completed(void) { return s_guest_frame_pacing_completed.load(); }
uint32_t m2_guest_frame_park_count(void) { return s_guest_frame_park_count.load(); }

uint32_t m2_guest_frame_parked_since_permit(void) {
    return s_guest_frame_park_count.load() != s_guest_frame_permitted_parks.load() ? 1u : 0u;
}

void m2_guest_frame_permit_granted(void) { s_guest_frame_permitted_parks.store(s_guest_frame_park_count.load()); }

uint32_t m2_guest_current_frame_c(void) {
    const bool shooter = m2_guest_shooter_active() != 0;
    PPCContext* ctx = gk_os_bound_context();
    const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
    if (shooter) return s_shooter_frame_sequence;
    if (!ctx || !ctx->mem) return 0;
    return rd32(ctx, M2_FRAME_MAILBOX);
}

uint32_t m2_guest_frame_number(void) { return s_frame_number.load(std::memory_order_acquire); }

void m2_guest_frame_number_reload(const PPCContext* ctx) {
    if (!ctx || !ctx->mem) return;
    const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
    s_frame_number.store(m2mem::load_be(ctx->mem + M2_FRAME_MAILBOX, 4), std::memory_order_release);
}

int32_t m2_guest_frame_query(uint32_t* frame, uint32_t* pc, uint32_t* primary, uint32_t* snapshot, uint32_t n) {
    const uint32_t words = n < 4 ? n : 4;
    if (m2_guest_shooter_active()) {
        PPCContext* ctx = gk_os_bound_context();
        if (!ctx || !ctx->mem) return -1;
        const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
        if (frame) *frame = s_shooter_frame_sequence;
        if (pc) *pc = s_shooter_frame_pc;
        if (primary) *primary = 0;
        if (snapshot)
            for (uint32_t i = 0; i < words; ++i) snapshot[i] = 0;
        return 0;
    }
    PPCContext* ctx = m2_recomp_context();
    if (!ctx || !ctx->mem) return -1;
    {
        const std::lock_guard<std::mutex> hold(s_mailbox_mutex);
        if (frame) *frame = rd32(ctx, M2_FRAME_MAILBOX);
        if (pc) *pc = rd32(ctx, M2_FRAME_MAILBOX + 0x08);
        if (primary) *primary = rd32(ctx, M2_FRAME_MAILBOX + 0x04);
        if (snapshot)
            for (uint32_t i = 0; i < words; ++i) snapshot[i] = rd32(ctx, M2_FRAME_MAILBOX + 0x10 + 4 * i);
    }
    return 0;
}

// The masks hold what the ticks published: the live state words belong to
// the state-driver task, and a host thread reading them could meet a store.
uint32_t m2_guest_visited_primary_mask(void) { return s_visited_prim_mask.load(); }
uint32_t m2_guest_visited_secondary_mask(void) { return s_visited_sec_mask.load(); }

uint32_t* m2_shooter_frame_sequence_word(void) { return &s_shooter_frame_sequence; }

}  // extern "C"
