// The audio timer service, run once per host frame on the main thread:
// completes the MPEG video write of the pass, delivers finished sample
// attachments, pumps the DSPP when no worker does, keeps the fallback clock
// running, serves DSPP DMA completions (promoting linked delay lines),
// raises the DSPP timer interrupt and signals due cues and envelope
// segments. The DSPP's fast-interrupt dispatch (DMA completions, timer,
// triggers) lives here too; the frame pump runs it after every frame.
//
// Lock order: graph lock, timer lock, kernel mutex. Cue and trigger
// signals go out with the timer lock held; instrument stops run after it is
// released.
#include <time.h>

#include <atomic>
#include <cstdio>

#include "audio/folio/audio_clock.h"
#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "audio/folio/audio_samples.h"
#include "devices/display/mpeg_video_device.h"
#include "base/env_switch.h"

namespace {

using tessel::audio::host_audio;
using tessel::audio::item_state;
using tessel::audio::TimerLock;

// Bits of interrupt_word. gk_audio_firq_dispatch sets them and each has its own place of clearing:
// DMA in gk_audio_daemon_dma_signal, timer at the end of a pump pass, trigger at the end of the
// dispatch itself.
constexpr uint32_t kIrqDma = 1u;
constexpr uint32_t kIrqTimer = 2u;
constexpr uint32_t kIrqTrigger = 4u;
// In the interrupt registers the triggers take the upper half, trigger n at bit 16 + n, so trigger
// masks are shifted by 16 on each read and write. The timer's bit lies in the lower half and is
// written unshifted.
constexpr uint32_t kRegInterrupt = 0x64000;
constexpr uint32_t kRegInterruptClear = 0x64004;
constexpr uint32_t kRegEnableSet = 0x64008;
constexpr uint32_t kTimerBit = 0x100;
// Capacity of the stack arrays that carry signals out of a locked section. Collection stops at
// this count, so the arrays can't overrun.
constexpr uint32_t kMaxRemembered = 256;
constexpr uint32_t kTimingPasses = 2400;

std::atomic<uint32_t> g_timing_lines{0};
std::atomic<uint32_t> g_promote_lines{0};
std::atomic<uint32_t> g_promoted_lines{0};
std::atomic<uint32_t> g_firq_lines{0};
std::atomic<uint32_t> g_envelope_step_lines{0};

using tessel::audio::item_of;

// Kind 1 attaches a sample and kind 2 an envelope, as the callers use it.
bool attachment(const GuestItemRecord& r, uint8_t kind) {
    return r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_target_kind == kind;
}

// The signed difference keeps the test right when the 32-bit clock wraps, while the two times lie
// less than 2^31 apart. With now = 5 and target = 0xFFFFFFFE the difference is 7, so it is due;
// with target = 10 it is -5, so it is not.
bool due(uint32_t now, uint32_t target) { return static_cast<int32_t>(now - target) >= 0; }

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The subtraction is unsigned, so b must not be earlier than a.
double ms_between(uint64_t a, uint64_t b) { return static_cast<double>(b - a) / 1e6; }

// An instrument to stop and a cue owner to signal once the timer lock is free.
struct Pending {
    Item instrument;  // 0: nothing to stop
    Item task;
    uint32_t mask;
};

// Stops the instrument when one is given; signals unless that stop failed.
void stop_then_signal(const Pending& p) {
    // A non-zero result from the stop returns before the signal. The stop comes first, so a task
    // woken by its cue finds that the stop call has already returned.
    if (p.instrument != 0 && m2_guest_audio_stop_instrument(nullptr, p.instrument, 0) != 0) return;
    tessel::audio::send_cue_signal(p.task, p.mask);
}

// The monitor cue's owner and mask of an attachment; the timer lock is held.
Pending end_of(const GuestItemRecord& a) {
    // Flag 2 asks for the instrument to be stopped when the attachment ends. Without it the
    // instrument stays 0 and stop_then_signal only sends the cue.
    Pending p{(a.attach_flags & 2) ? a.attach_instrument : 0, 0, 0};
    const tessel::audio::ItemState* st = tessel::audio::find_item_state(a);
    tessel::audio::cue_target(st ? st->attachment.monitor_cue : 0, &p.task, &p.mask);
    return p;
}

// The instance a bound delay-line attachment's channel lives on.
DsppSim* bound_instance(const GuestItemRecord& a) {
    const tessel::audio::ItemState* st = tessel::audio::find_item_state(a);
    // The recorded instance wins because promote_next hands it from one attachment to the next
    // along with the channel. The instrument's own handle is the fallback, and the result is null
    // when neither exists.
    if (st && st->attachment.delay_instance) return st->attachment.delay_instance;
    const GuestItemRecord* inst = gk_audio_item(a.attach_instrument, GK_CTYPE_INSTRUMENT);
    return inst ? static_cast<DsppSim*>(inst->dspp_handle) : nullptr;
}

// The first instance of any instrument, started or not.
DsppSim* first_instance() {
    for (const GuestItemRecord& r : g_gk.items) {
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT) continue;
        if (r.dspp_handle) return static_cast<DsppSim*>(r.dspp_handle);
        // An instrument without a handle of its own may be a patch, whose first node then stands
        // in for it.
        if (const PatchGraph* g = gk_patch_graph_of(&r))
            if (g->node_count > 0 && g->nodes[0]) return g->nodes[0];
    }
    return nullptr;
}

// Moves the channel on to the attachment linked after the one that ended;
// on any refusal the link is dropped.
void promote_next(GuestItemRecord& a, GuestItemRecord& instrument, uint32_t channel) {
    tessel::audio::AttachmentState& st = item_state(a).attachment;
    DsppSim* sim = bound_instance(a);
    GuestItemRecord* next = gk_audio_item(a.attach_link, GK_CTYPE_ATTACHMENT);
    const GuestItemRecord* s = next ? gk_audio_item(next->attach_target, GK_CTYPE_SAMPLE) : nullptr;
    uint32_t next_channel = 0, next_output = 0;
    // The next attachment must feed the same FIFO of the same instrument from a delay-line sample
    // that has data. The order of the tests matters: next and s are checked before they are read,
    // and gk_attachment_fifo fills next_channel and next_output before they are compared.
    const bool fits = next && next->attach_target_kind == 1 && next->attach_instrument == a.attach_instrument && s &&
                      s->delay_line == 1 && s->data_handle &&
                      gk_attachment_fifo(&instrument, next, &next_channel, &next_output) == 0 &&
                      next_channel == channel && next_output == st.delay_output;
    uint32_t n = 0;
    if (gk_audio_start_diag_enabled() && tessel::audio::admit_line(g_promote_lines, 64, &n))
        std::fprintf(stderr, "[audio-delay] promote from=%#x next=%#x ch=%u stopped=%d fifo_empty=%d enabled=%d armed=%#x\n",
                     item_of(a), a.attach_link, channel, dspp_sim_dma_delay_line_stopped(sim, channel),
                     dspp_sim_dma_delay_line_fifo_empty(sim, channel), dspp_sim_dma_channel_interrupt_enabled(sim, channel),
                     dspp_sim_dma_armed_interrupts(sim).dmanext);
    // s is dereferenced only when fits is true, which implies that it is not null.
    if (!fits || dspp_sim_dma_promote_delay_line(sim, channel, static_cast<DsppDelayLine*>(s->data_handle),
                                                 st.delay_output, next->attach_start_frame) != 0) {
        // With the link gone, the last loop of gk_pump_attachment_completions no longer skips this
        // attachment and can release its channel once the line has run dry.
        a.attach_link = 0;
        return;
    }
    // Binding moves as a whole: next takes the channel, output and instance, then the old
    // attachment gives them up. Leaving both bound would let gk_audio_daemon_dma_signal pick the
    // ended one, since it stops at the first match for a channel.
    tessel::audio::AttachmentState& ns = item_state(*next).attachment;
    ns.delay_channel = channel;
    ns.delay_output = st.delay_output;
    ns.delay_instance = sim;
    next->delay_bound = 1;
    a.delay_bound = 0;
    st.delay_channel = 0;
    st.delay_instance = nullptr;
    gk_update_delay_attachment_interrupt(next);
    if (gk_audio_start_diag_enabled() && tessel::audio::admit_line(g_promoted_lines, 64, &n))
        std::fprintf(stderr, "[audio-delay] promoted next=%#x ch=%u enabled=%d armed=%#x\n", item_of(*next), channel,
                     dspp_sim_dma_channel_interrupt_enabled(sim, channel), dspp_sim_dma_armed_interrupts(sim).dmanext);
}

// Fires the armed triggers among pending; the timer lock is held.
void fire_triggers(DsppSim* sim, uint32_t pending) {
    GkAudioWords& w = g_gk.audio;
    // Requests that are pending but not armed are left alone. With pending = 0x5 and an armed mask
    // of 0x4, armed is 0x4 and the clear register gets 0x40000.
    const uint32_t armed = pending & w.trigger_armed_mask;
    if (armed == 0) return;
    dspp_sim_dma_register_write(sim, kRegInterruptClear, armed << 16);
    for (uint32_t n = 0; n < DSPP_TRIGGERS; ++n) {
        if (!(armed & (1u << n))) continue;
        Item task = 0;
        uint32_t mask = 0;
        tessel::audio::cue_target(w.trigger_cue_items[n], &task, &mask);
        // Staying armed also needs a cue that still yields a signal mask; a trigger whose cue
        // gives none is disarmed even if it was set to stay.
        if (mask != 0 && w.trigger_stay_armed[n]) {
            dspp_sim_dma_register_write(sim, kRegEnableSet, (1u << n) << 16);
        } else {
            w.trigger_cues[n] = 0;
            w.trigger_cue_items[n] = 0;
            w.trigger_stay_armed[n] = 0;
            w.trigger_armed_mask &= ~(1u << n);
            // This writes the enable-clear register, so it turns the trigger's interrupt off.
            gk_trigger_interrupt_enable(1u << n);
        }
        // Task and mask were read before the table entry was cleared, so a one-shot trigger still
        // signals its cue here.
        if (mask != 0) tessel::audio::send_cue_signal(task, mask);
    }
}

// Whether a cue or envelope segment is due at rendered frames R (time T).
bool anything_due(uint32_t frames, uint32_t time) {
    TimerLock lock;
    for (GuestItemRecord& r : g_gk.items) {
        if (!r.in_use) continue;
        if (r.content_type == GK_CTYPE_CUE && r.cue_armed) {
            const tessel::audio::ItemState* st = tessel::audio::find_item_state(r);
            // A cue is compared on its own clock, which cue_clock_time derives from frames and
            // time; envelopes below use time directly.
            if (due(tessel::audio::cue_clock_time(st ? st->cue_clock : 0, frames, time), r.cue_armed_word)) return true;
        } else if (attachment(r, 2)) {
            const tessel::audio::ItemState* st = tessel::audio::find_item_state(r);
            if (st && st->envelope_timing.armed && due(time, st->envelope_timing.next_service)) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

void gk_audio_firq_dispatch(void) {
    auto* sim = static_cast<DsppSim*>(gk_any_started_dsp_sim());
    if (!sim) return;
    const DsppFirqResult r = dspp_sim_dma_firq_dispatch(sim);
    GkAudioWords& w = g_gk.audio;
    if (r.dmanext_channels) {
        // Channels accumulate over several dispatches until gk_audio_daemon_dma_signal takes the
        // whole mask.
        w.dma_channel_mask |= r.dmanext_channels;
        w.interrupt_word |= kIrqDma;
    }
    if (r.timer) w.interrupt_word |= kIrqTimer;
    if (!r.software) return;
    w.interrupt_word |= kIrqTrigger;
    // Only the trigger half is kept, so bit n of pending is trigger n.
    const uint32_t pending = dspp_sim_dma_register_read(sim, kRegInterrupt) >> 16;
    if (pending != 0) {
        TimerLock lock;
        fire_triggers(sim, pending);
    }
    w.interrupt_word &= ~kIrqTrigger;
}

void gk_audio_daemon_dma_signal(void) {
    GkAudioWords& w = g_gk.audio;
    if (!(w.interrupt_word & kIrqDma)) return;
    // The mask is taken and cleared before any work, so a completion recorded during the loop
    // below waits for the next call instead of being wiped.
    const uint32_t channels = w.dma_channel_mask;
    w.dma_channel_mask = 0;
    w.interrupt_word &= ~kIrqDma;
    for (uint32_t ch = 0; ch < DSPP_CHANNELS; ++ch) {
        if (!(channels & (1u << ch))) continue;
        for (GuestItemRecord& a : g_gk.items) {
            if (!attachment(a, 1) || !a.delay_bound) continue;
            const tessel::audio::ItemState* st = tessel::audio::find_item_state(a);
            GuestItemRecord* inst = gk_audio_item(a.attach_instrument, GK_CTYPE_INSTRUMENT);
            if (!st || st->attachment.delay_channel != ch || !inst) continue;
            Pending p{};
            {
                // The lock covers only the cue lookup. Promotion and the instrument stop run after
                // it is released.
                TimerLock lock;
                p = end_of(a);
            }
            // An attachment that stops its instrument at its end is not followed by its link;
            // otherwise the channel moves on before the cue goes out.
            if (p.instrument == 0 && a.attach_link != 0) promote_next(a, *inst, ch);
            stop_then_signal(p);
            // One attachment is served per channel. Going on could also match the attachment that
            // promote_next has just bound to this same channel.
            break;
        }
    }
    uint32_t n = 0;
    if (channels != 0 && gk_audio_start_diag_enabled() && tessel::audio::admit_line(g_firq_lines, 64, &n))
        std::fprintf(stderr, "[audio-firq] dma_ch_complete=%#x\n", channels);
}

// Works in three steps: ends the sample attachments that the host audio reports finished, signals
// cues for completed numeric transfers, then unbinds delay lines that have run out.
void gk_pump_attachment_completions(void) {
    if (!gk_bound()) return;
    uint32_t id = 0;
    while (host_audio().pop_attachment_completion(&id) == 1) {
        GuestItemRecord* a = gk_audio_item(id, GK_CTYPE_ATTACHMENT);
        Pending p{};
        {
            TimerLock lock;
            // attach_audio_byte set to 1 marks an attachment as finished, so an id reported twice
            // signals once. Ids that no longer name an attachment are dropped.
            if (!a || a->attach_audio_byte) continue;
            a->attach_audio_byte = 1;
            p = end_of(*a);
        }
        stop_then_signal(p);
    }

    // Numeric FIFO transfers that completed: their attachments' cues.
    if (DsppSim* sim = first_instance()) {
        uint32_t ch = 0;
        while (dspp_sim_dma_poll_completion(sim, &ch) == 1) {
            // Delay-line completions are handled through the DMA interrupt in
            // gk_audio_daemon_dma_signal; here they are taken off the queue and passed over.
            if (ch >= DSPP_CHANNELS || dspp_sim_dma_delay_line_attached(sim, ch) || !dspp_sim_dma_numeric_attached(sim, ch))
                continue;
            Pending collected[kMaxRemembered];
            uint32_t count = 0;
            {
                TimerLock lock;
                for (GuestItemRecord& a : g_gk.items) {
                    if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || count >= kMaxRemembered) continue;
                    const GuestItemRecord* inst = gk_audio_item(a.attach_instrument, GK_CTYPE_INSTRUMENT);
                    if (!inst || !inst->dspp_handle) continue;
                    uint32_t fifo = 0, output = 0;
                    // The hook name picks the FIFO, and null is passed when the attachment has
                    // none. Every attachment that resolves to the completed channel is collected,
                    // not just the first.
                    if (gk_resolve_fifo_channel(static_cast<const DsppSim*>(inst->dspp_handle),
                                                a.hook_present ? a.hook_name : nullptr, &fifo, &output) != 0 ||
                        fifo != ch)
                        continue;
                    // The instrument stays 0, since these entries carry only a cue to signal.
                    Pending p{0, 0, 0};
                    const tessel::audio::ItemState* st = tessel::audio::find_item_state(a);
                    tessel::audio::cue_target(st ? st->attachment.monitor_cue : 0, &p.task, &p.mask);
                    collected[count++] = p;
                }
            }
            for (uint32_t i = 0; i < count; ++i) tessel::audio::send_cue_signal(collected[i].task, collected[i].mask);
        }
    }

    // Delay lines that ran out with nothing linked after them let go of their channel.
    for (GuestItemRecord& a : g_gk.items) {
        if (!attachment(a, 1) || !a.delay_bound || a.attach_link != 0) continue;
        const GuestItemRecord* inst = gk_audio_item(a.attach_instrument, GK_CTYPE_INSTRUMENT);
        DsppSim* sim = bound_instance(a);
        const tessel::audio::ItemState* st = tessel::audio::find_item_state(a);
        if (!inst || !sim || !st) continue;
        const uint32_t ch = st->attachment.delay_channel;
        // Both tests are needed: a stopped channel may still have samples in its FIFO, and letting
        // go then would cut off the end of the sound.
        if (dspp_sim_dma_delay_line_stopped(sim, ch) && dspp_sim_dma_delay_line_fifo_empty(sim, ch))
            gk_unbind_delay_attachment(&a);
    }
}

// Takes time first and frames second, the reverse of anything_due. Both are plain 32-bit values,
// so the compiler would not catch a swap.
void gk_audio_handle_timer_signal(uint32_t time, uint32_t frames) {
    Pending ended[kMaxRemembered];
    uint32_t count = 0;
    {
        TimerLock lock;
        for (GuestItemRecord& r : g_gk.items) {
            if (!r.in_use || r.content_type != GK_CTYPE_CUE || !r.cue_armed) continue;
            const tessel::audio::ItemState* st = tessel::audio::find_item_state(r);
            if (!due(tessel::audio::cue_clock_time(st ? st->cue_clock : 0, frames, time), r.cue_armed_word)) continue;
            // Disarmed before the signal, so a cue fires once for each time it is armed.
            r.cue_armed = 0;
            r.cue_armed_word = 0;
            tessel::audio::send_cue_signal(r.cue_owner, r.cue_signal);
        }
        for (GuestItemRecord& a : g_gk.items) {
            if (!attachment(a, 2)) continue;
            tessel::audio::EnvelopeTiming& t = item_state(a).envelope_timing;
            if (!t.armed || !due(time, t.next_service)) continue;
            // Cleared before the step, so that a visit scheduled by gk_envelope_next_segment is
            // not erased afterwards.
            t.armed = 0;
            t.next_service = 0;
            if (const uint32_t rc = gk_envelope_next_segment(&a, time)) {
                // A step that cannot run (its points or its instrument's
                // words are gone) ends the envelope, so the attachment
                // finishes and its cue is signalled instead of waiting for
                // a visit that is never scheduled.
                uint32_t n = 0;
                if (tessel::audio::admit_line(g_envelope_step_lines, 16, &n))
                    std::fprintf(stderr, "[audio] envelope attachment %#x: step failed (%#x), attachment finished\n",
                                 item_of(a), rc);
                t.phase = 0;
            }
            // A non-zero phase means that the envelope is still running, so its finished mark is
            // removed. At phase 0 the mark is set and the end is queued only if it was not set
            // already, which keeps a finished envelope from signalling twice.
            if (t.phase != 0) {
                a.attach_audio_byte = 0;
            } else if (!a.attach_audio_byte) {
                a.attach_audio_byte = 1;
                if (count < kMaxRemembered) ended[count++] = end_of(a);
            }
        }
    }
    // Runs after the lock's scope has closed, because these entries may stop instruments.
    for (uint32_t i = 0; i < count; ++i) stop_then_signal(ended[i]);
}

void m2_guest_audio_pump_timers_for_tick(uint32_t ticked) {
    if (!gk_bound()) return;
    // Held for the whole pass, so the steps below see one unchanging graph; the timer lock is
    // taken inside it where needed.
    m2_guest_audio_graph_lock();
    const uint64_t t0 = now_ns();
    gk_mpeg_pump_tick();
    const uint64_t t1 = now_ns();
    gk_pump_attachment_completions();
    const uint64_t t2 = now_ns();
    if (!m2_guest_audio_async_dspp_enabled()) m2_guest_audio_pump_dspp_output();
    const uint64_t t3 = now_ns();
    const uint32_t host_frames = host_audio().frame_count();
    const uint64_t rendered = tessel::audio::fallback_clock_pass(host_frames, ticked != 0);
    // The division is done on the 64-bit count and only then cut to 32 bits. Cutting first would
    // throw time back to 0 whenever the frame count passed 2^32.
    const uint32_t time = static_cast<uint32_t>(rendered / tessel::audio::kFramesPerTick);
    const uint64_t t4 = now_ns();
    // Runs before the timer work, so channels recorded by earlier dispatches are promoted or ended
    // first.
    gk_audio_daemon_dma_signal();
    const uint64_t t5 = now_ns();
    if (anything_due(static_cast<uint32_t>(rendered), time)) {
        if (auto* sim = static_cast<DsppSim*>(gk_any_started_dsp_sim())) {
            dspp_sim_dma_raise_timer_interrupt(sim);
            // The timer interrupt must be raised and enabled before the dispatch, which is what
            // looks for it.
            dspp_sim_dma_register_write(sim, kRegEnableSet, kTimerBit);
            gk_audio_firq_dispatch();
        }
    }
    // Called even when no instance is started, so cues and envelopes keep their times without a
    // running DSPP.
    gk_audio_handle_timer_signal(time, static_cast<uint32_t>(rendered));
    g_gk.audio.interrupt_word &= ~kIrqTimer;
    const uint64_t t6 = now_ns();
    m2_guest_audio_graph_unlock();

    // Read once on the first pass. The line is printed after the unlock, so slow output does not
    // hold up other users of the graph.
    static const bool timing = tessel::env::is_set("M2_FRAME_TIMING");
    uint32_t n = 0;
    if (timing && tessel::audio::admit_line(g_timing_lines, kTimingPasses, &n))
        std::fprintf(stderr,
                     "[audio-timing] n=%u mpeg_ms=%.2f attach_ms=%.2f dspp_ms=%.2f clock_ms=%.2f dma_ms=%.2f "
                     "timer_ms=%.2f total_ms=%.2f rendered=%u\n",
                     n, ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3), ms_between(t3, t4),
                     ms_between(t4, t5), ms_between(t5, t6), ms_between(t0, t6), host_frames);
}

void m2_guest_audio_pump_timers(void) { m2_guest_audio_pump_timers_for_tick(1); }

}  // extern "C"
