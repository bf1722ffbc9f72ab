// WaitSignal by call site, the start-up gate of the game's MPEG streaming
// threads, and the car-simulation signal diagnostics.
//
// The game's waits were written for a kernel whose signals always arrive.
// Here a wait blocks only where the game's code relies on it: a fixed list of
// call sites, the two list-send sites and the movie player's start that
// first register the task for the next gstate VBL, waits that an audio cue or an armed metronome of the task
// will satisfy. Everywhere else a wait takes what is pending and otherwise
// fails at once, so a wait nothing would ever end cannot hang a guest thread.
#include <atomic>
#include <cstdio>

#include "audio/folio/audio_folio.h"
#include "base/line_cap.h"
#include "base/env_switch.h"
#include "kernel/os/gk_messages.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

// Returned when no kernel is bound, and when a wait finds nothing pending and no rule lets it
// block.
constexpr uint32_t kFail = 0xFFFFFFFFu;

// Sites with a rule of their own (game text offsets).
constexpr uint32_t kSiteCarSim = 0xB7C8;
constexpr uint32_t kSiteTrackInitBlock = 0x18D0C;
constexpr uint32_t kSiteTrackInitTrigger = 0x18EA4;
// Used only to choose diagnostics. The site is not in kBlockingSites, so its waits follow the
// general rules.
constexpr uint32_t kSiteTrackInitDiag = 0x18ECC;
constexpr uint32_t kSiteTrackInitChild = 0x18ED4;
constexpr uint32_t kSiteStateDriver = 0x3110C;
// The movie player starts on the display's signal, which is the graphics
// state's video signal: only the next VBL sends it, and only to a task
// entered as a gstate VBL waiter.
constexpr uint32_t kSiteMovieStart = 0x3C39C;

// Consulted after the rules for single sites, the MPEG list and the cue check. Several entries
// have an earlier rule too; for them the list matters only when that rule is switched off or does
// not match.
constexpr uint32_t kBlockingSites[] = {
    0xB7C8,  0x18D0C, 0x18EA4, 0x18ED4, 0x1C128, 0x1C59C, 0x28758, 0x28AA0, 0x2E704, 0x30F40, 0x3110C,
    0x3B6B4, 0x3C250, 0x3C39C, 0x3C5D8, 0x3C934, 0x60968, 0x60CE4, 0x60E0C, 0x63C3C, 0x63DF0, 0x63EB0,
    0x64BE0, 0x64D64, 0x657B8, 0x65898, 0x6703C, 0x6834C, 0x692F8, 0x6A3D8, 0x6A56C, 0x6A6B4, 0x705E0,
};
// Adding or removing a site means changing this count too.
static_assert(sizeof(kBlockingSites) / sizeof(kBlockingSites[0]) == 33);

// These ten sites also stand in kBlockingSites, but gk_WaitSignal tests this list first, so their
// waits go through mpeg_wait with its gate and trace.
constexpr uint32_t kMpegSites[] = {0x3B6B4, 0x3C250, 0x3C934, 0x60E0C, 0x63C3C,
                                   0x63DF0, 0x63EB0, 0x64BE0, 0x692F8, 0x6A3D8};

template <size_t N>
bool listed(const uint32_t (&sites)[N], uint32_t pc) {
    for (uint32_t s : sites)
        if (s == pc) return true;
    return false;
}

// On when unset; when set, on unless empty or beginning with '0'.
bool on_by_default(const char* name) {
    return !tessel::env::is_set(name) || tessel::env::flag(name);
}
bool timer_bridge() {
    // Read once, on first use; changing the environment later has no effect.
    static const bool v = on_by_default("M2_CARSIM_TIMER_BRIDGE");
    return v;
}
bool hold_track_init() {
    static const bool v = on_by_default("M2_CARSIM_HOLD_TRACK_INIT");
    return v;
}

std::atomic<uint32_t> g_carsim_lines{0};
std::atomic<uint32_t> g_mpeg_signal_lines{0};
std::atomic<uint32_t> g_wait_lines{0};
std::atomic<uint32_t> g_soundtrack_enter_lines{0};
std::atomic<uint32_t> g_soundtrack_exit_lines{0};

uint32_t byte_or_zero(PPCContext* c, uint32_t ea) {
    // Callers pass addresses computed from guest values, such as replay + 2, so an address outside
    // guest memory prints as 0 instead of being read.
    if (!c || !c->mem || ea >= RECOMP_GUEST_MEM) return 0;
    return rd8(c, ea);
}

uint32_t task_pending(M2Kernel* k, Item self) {
    uint32_t p = 0;
    if (self) m2k_task_signal_bits(k, self, &p);
    return p;
}

void carsim_wait_lines(M2Kernel* k, uint32_t pc, Item self, uint32_t mask) {
    PPCContext* g = g_gk.context;
    // Takes one number for the whole wait, even at kSiteCarSim, where two lines are printed.
    const uint32_t n = gk_carsim_diag_next();
    std::fprintf(stderr,
                 "[carsim-signal] wait n=%u pc=%#x task=%#x mask=%#x pending=%#x sig186000=%#x time_to_die=%#x "
                 "carsim_sig=%#x sim_count=%#x sim_total=%#x task181bfc=%#x sync_target=%#x timer_cell=%#x\n",
                 n, pc, self, mask, k->host_pending_signals, gk_word_or_zero(g, 0x186000), gk_word_or_zero(g, 0x1778A0),
                 gk_word_or_zero(g, 0x17789C), gk_word_or_zero(g, 0x1778DC), gk_word_or_zero(g, 0x1778E0),
                 gk_word_or_zero(g, 0x181BFC), gk_word_or_zero(g, 0x186004), gk_word_or_zero(g, 0x187538));
    if (pc != kSiteCarSim) return;
    PPCContext* c = gk_calling_context();
    if (!c) return;
    const uint32_t* r = c->r;
    const uint32_t replay = gk_word_or_zero(g, 0x17D988);
    std::fprintf(stderr,
                 "[carsim-signal] thread-regs r15=%#x/%#x r16=%#x/%#x r17=%#x/%#x r20=%#x r22=%#x/%#x r25=%#x/%#x "
                 "r29=%#x/%#x r30=%#x/%#x model610=%#x model608=%#x model63=%#x replay_global=%#x replay_ptr=%#x "
                 "replay_state=%#x carsim_gate=%#x trackinit_gate=%#x model2190=%#x car68=%#x\n",
                 r[15], gk_word_or_zero(g, r[15]), r[16], gk_word_or_zero(g, r[16]), r[17], gk_word_or_zero(g, r[17]), r[20],
                 r[22], gk_word_or_zero(g, r[22]), r[25], gk_word_or_zero(g, r[25]), r[29], gk_word_or_zero(g, r[29]), r[30],
                 gk_word_or_zero(g, r[30]), gk_word_or_zero(g, r[25] + 0x610), gk_word_or_zero(g, r[25] + 0x608),
                 byte_or_zero(g, r[25] + 0x63), replay, gk_word_or_zero(g, replay), byte_or_zero(g, replay + 2),
                 gk_word_or_zero(g, 0x17788C), gk_word_or_zero(g, 0x17CDC4), gk_word_or_zero(g, r[29] + 0x2190),
                 gk_word_or_zero(g, r[29] + 0x68));
}

void route_line(bool diag, M2Kernel* k, uint32_t result, const char* route) {
    if (!diag) return;
    std::fprintf(stderr, "[carsim-signal] result=%#x route=%s pending=%#x\n", result, route, k->host_pending_signals);
}

// ---- the MPEG start-up gate ----------------------------------------------------

bool gate_closed() { return gk_mpeg_video_gate_armed && !gk_mpeg_video_startup_released; }

// Holds the calling streaming thread while the video subscriber is starting
// up. Entered and left with the gate lock held; the hold itself gives the run
// token back (the kernel mutex is never taken under the gate lock).
void hold_while_closed(M2Kernel* k, uint32_t b) {
    if (gate_closed()) {
        pthread_mutex_unlock(&gk_mpeg_startup_lock);
        m2k_host_wait_begin(k);
        pthread_mutex_lock(&gk_mpeg_startup_lock);
        // The lock was dropped around m2k_host_wait_begin, so the gate may have opened meanwhile.
        // Testing before sleeping avoids waiting for a broadcast that has already happened.
        while (gate_closed()) {
            gk_mpeg_startup_held |= b;
            pthread_cond_broadcast(&gk_mpeg_startup_cond);
            m2_diagnostic_cond_wait(&gk_mpeg_startup_cond, &gk_mpeg_startup_lock);
        }
        gk_mpeg_startup_held &= ~b;
        // Dropped again before the run token is taken back, then retaken because the caller
        // expects to hold it on return.
        pthread_mutex_unlock(&gk_mpeg_startup_lock);
        m2k_host_wait_end(k);
        pthread_mutex_lock(&gk_mpeg_startup_lock);
    }
    gk_mpeg_startup_held &= ~b;
}

// With b = 2, the first wait finds its bit missing from passed, sets it there and in
// first_waiting, and goes on without a hold. gate_after then clears first_waiting, also without a
// hold. From the second wait on, the thread is held on both sides while the gate is closed.
void gate_before(M2Kernel* k, uint32_t b) {
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_startup_ready |= b;
    gk_mpeg_startup_waiting |= b;
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    if (gk_mpeg_startup_passed & b) {
        hold_while_closed(k, b);
    } else {
        // The first wait since the gate was reset passes freely.
        gk_mpeg_startup_first_waiting |= b;
        gk_mpeg_startup_passed |= b;
    }
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

void gate_after(M2Kernel* k, uint32_t b) {
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    // A later wait may have begun with the gate open and ended after it closed, so the hold is
    // tested again before the thread returns to guest code.
    if (gk_mpeg_startup_first_waiting & b)
        gk_mpeg_startup_first_waiting &= ~b;
    else
        hold_while_closed(k, b);
    gk_mpeg_startup_waiting &= ~b;
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

// ---- the waits ---------------------------------------------------------------------

uint32_t blocking(M2Kernel* k, uint32_t mask) { return static_cast<uint32_t>(m2k_wait_signal(k, mask)); }

void gstate_vbl_register(Item self, uint32_t mask) { gk_gstate_vbl_enter(self, mask); }

bool cue_will_signal(Item self, uint32_t mask) {
    // Keeps the item records stable during the walk only. The lock is released before the caller
    // blocks, so the answer is a snapshot.
    m2_audio_timer_lock();
    bool found = false;
    for (const GuestItemRecord& r : g_gk.items) {
        // One shared bit is enough: a cue signalling 0x30 satisfies a wait on 0x10.
        if (r.in_use && r.content_type == GK_CTYPE_CUE && r.cue_owner == self && (r.cue_signal & mask)) {
            found = true;
            break;
        }
    }
    m2_audio_timer_unlock();
    return found;
}

uint32_t mpeg_wait(M2Kernel* k, uint32_t pc, Item self, uint32_t mask) {
    // Each gated thread has its own bit in the gate's words. Any other site gets 0 and skips the
    // gate, though its wait still blocks.
    const uint32_t gate_bit = pc == GK_SITE_DATA_STREAM_WAIT ? 1u : pc == GK_SITE_DATA_ACQ_WAIT ? 2u : 0u;
    if (gate_bit) gate_before(k, gate_bit);
    if (gk_mpeg_trace_enabled()) {
        // The enter and wake lines draw on the same counter, so the 64 lines cover about 32 waits.
        const uint32_t n = g_mpeg_signal_lines.fetch_add(1);
        if (n < 64)
            std::fprintf(stderr, "[mpeg-signal] n=%u phase=%s pc=%#x task=%#x mask=%#x pending=%#x\n", n, "enter", pc,
                         self, mask, task_pending(k, self));
    }
    const uint32_t result = blocking(k, mask);
    if (gk_mpeg_trace_enabled()) {
        const uint32_t n = g_mpeg_signal_lines.fetch_add(1);
        if (n < 64)
            std::fprintf(stderr, "[mpeg-signal] n=%u phase=%s pc=%#x task=%#x mask=%#x pending=%#x result=%#x\n", n,
                         "wake", pc, self, mask, task_pending(k, self), result);
    }
    // Runs after the wake line, so the trace shows when the signal came, not when the gate let the
    // thread go.
    if (gate_bit) gate_after(k, gate_bit);
    return result;
}

}  // namespace

extern "C" {

int gk_state2_input_diag_enabled(void) {
    static const int v = tessel::env::yes("M2_STATE2_INPUT_PROV") ? 1 : 0;
    return v;
}

int gk_mpeg_trace_enabled(void) {
    static const int v = tessel::env::yes("M2_MPEG_TRACE") ? 1 : 0;
    return v;
}

int gk_carsim_signal_diag_enabled(void) {
    static const int v = tessel::env::yes("M2_CARSIM_SIGNAL_DIAG") ? 1 : 0;
    return v;
}

int gk_carsim_diag_site(uint32_t pc) {
    if (!gk_carsim_signal_diag_enabled()) return 0;
    switch (pc) {
        case kSiteCarSim:
        case kSiteTrackInitBlock:
        case kSiteTrackInitTrigger:
        case kSiteTrackInitDiag:
        case kSiteStateDriver: return g_carsim_lines < 128 ? 1 : 0;
        // The limit of 16 applies to the shared counter, not to this site alone: once all sites
        // together have taken 16 numbers, this one goes quiet while the others continue up to 128.
        case kSiteTrackInitChild: return g_carsim_lines < 16 ? 1 : 0;
        default: return 0;
    }
}

uint32_t gk_carsim_diag_next(void) { return g_carsim_lines++; }

// The flags change under the lock before the broadcast, so every held thread that wakes finds the
// gate open and leaves its loop.
void gk_mpeg_gate_release_signal(void) {
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_video_startup_released = 1;
    gk_mpeg_video_gate_armed = 0;
    gk_mpeg_startup_held = 0;
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

// The first matching rule decides, so the order matters: single sites, the soundtrack, the MPEG
// list, a pending cue, then the blocking list. A wait that matches none of them polls, and after
// an empty poll it blocks only if a metronome was found for it.
uint32_t gk_WaitSignal(uint32_t mask) {
    if (!gk_bound()) return kFail;
    M2Kernel* k = g_gk.kernel;
    const uint32_t pc = g_gk_selector_pc;
    const Item self = m2k_current_task_item(k);

    // Decided once, before carsim_wait_lines takes a number. The wait that takes number 127
    // therefore still gets its result line, although the counter then stands at 128.
    const bool diag = gk_carsim_diag_site(pc) != 0;
    if (diag) carsim_wait_lines(k, pc, self, mask);
    if (tessel::take_capped_line(g_wait_lines, 20)) {
        std::fprintf(stderr, "[gk] WaitSignal mask=%#x pending=%#x pc=%#x\n", mask, k->host_pending_signals, pc);
    }
    // No signal could end a wait on an empty mask, so it is answered here, before any rule can
    // block.
    if (mask == 0) return 0xFFFFFFFBu;

    // Found early but used only after the poll. With the bridge off it stays false, so an unlisted
    // wait with nothing pending fails at once.
    bool timer_bound = false;
    if (timer_bridge()) {
        uint32_t signal_mask = 0;
        uint64_t period = 0;
        timer_bound = m2k_metronome_for_wait(k, self, mask, &signal_mask, &period) == 0;
        if (pc == kSiteTrackInitBlock) {
            const uint32_t r = blocking(k, mask);
            route_line(diag, k, r, "track-init-block");
            return r;
        }
        // With the hold switched off the wait falls through to the later rules, and kBlockingSites
        // still lists this site.
        if (hold_track_init() && pc == kSiteTrackInitTrigger) {
            const uint32_t r = blocking(k, mask);
            route_line(diag, k, r, "track-init-trigger");
            return r;
        }
    }
    // Other masks at this site go on to the rules below, where kBlockingSites also names it.
    if (pc == kSiteTrackInitChild && mask == 0x10) return blocking(k, mask);

    if (pc == GK_SITE_GSTATE_SEND_IO || pc == GK_SITE_GSTATE_SEND_LIST || pc == kSiteMovieStart) {
        // Entering comes before blocking, or a VBL arriving in between would pass this task by.
        // Without a current task nothing is entered, but the wait still blocks.
        if (self) gstate_vbl_register(self, mask);
        const uint32_t r = blocking(k, mask);
        route_line(diag, k, r, "gstate-vbl");
        return r;
    }

    if (pc == GK_SITE_SOUNDTRACK) {
        const bool prov = gk_state2_input_diag_enabled() != 0;
        if (prov && tessel::take_capped_line(g_soundtrack_enter_lines, 64)) {
            std::fprintf(stderr, "[gk-input] soundtrack wait enter task=%#x mask=%#x\n", self, mask);
        }
        // The only route that waits through m2k_wait_signal_one instead of blocking().
        const uint32_t r = static_cast<uint32_t>(m2k_wait_signal_one(k, mask));
        if (prov && tessel::take_capped_line(g_soundtrack_exit_lines, 64)) {
            std::fprintf(stderr, "[gk-input] soundtrack wait -> %#x\n", r);
        }
        route_line(diag, k, r, "soundtrack");
        return r;
    }

    if (listed(kMpegSites, pc)) return mpeg_wait(k, pc, self, mask);

    if (self && cue_will_signal(self, mask)) return blocking(k, mask);
    if (listed(kBlockingSites, pc)) {
        const uint32_t r = blocking(k, mask);
        route_line(diag, k, r, "source-block");
        return r;
    }
    const int32_t polled = m2k_poll_signal(k, mask);
    // Any nonzero result is returned as it is, so a negative code also ends the wait here.
    if (polled != 0) {
        route_line(diag, k, static_cast<uint32_t>(polled), "pending");
        return static_cast<uint32_t>(polled);
    }
    // Nothing is pending, but the metronome found above will send a signal in the mask, so
    // blocking here has an end.
    if (timer_bound) {
        const uint32_t r = blocking(k, mask);
        route_line(diag, k, r, "timer");
        return r;
    }
    return kFail;
}

}  // extern "C"
