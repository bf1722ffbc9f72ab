// The DSPP frame pump: simulates the DSPP one output frame at a time in
// short batches under the audio-graph lock, turns each frame into a stereo
// sample pair and pushes the pairs into the output mixer's DSPP ring. It
// also decides which sample voices are mixed directly by the host and which
// are tapped into DSPP sampler inputs, and keeps voice rate and gain in step
// with their instruments.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_mixer_graph.h"
#include "audio/folio/audio_samples.h"
#include "base/env_switch.h"
#include "audio/sample_math.h"

namespace {

using tessel::audio::admit_line;
using tessel::audio::g_mix;
using tessel::audio::host_audio;

// Upper bounds for one pump call. At 44,100 frames a second, 128 frames are about 2.9 ms and 8192
// about 186 ms, so a large backlog is worked off over several calls.
constexpr uint32_t kAsyncFrames = 128;
constexpr uint32_t kSyncFrames = 8192;
constexpr uint32_t kChunkFrames = 512;
// At eight frames per lock hold, a full chunk of 512 takes at least 64 holds, and a setter can get
// in between them.
constexpr uint32_t kFramesPerHold = 8;
// Ten sleeps of 20 microseconds make up the whole allowance of one produce call. Once it is spent
// the pump stops giving way, so a steady stream of setters cannot starve the output.
constexpr uint32_t kYieldBudget = 10;
constexpr long kYieldNs = 20000;

std::atomic<uint32_t> gk_dspp_output_started{0};
// The host mixer's frame count up to which DSPP frames have been claimed. In synchronous mode its
// distance from the current count is the backlog. It means something only once the started flag is
// set.
std::atomic<uint32_t> gk_dspp_pushed_upto{0};
std::atomic<uint64_t> gk_dspp_backoff_sleeps{0};

std::atomic<uint32_t> g_frame_lines{0};
std::atomic<uint32_t> g_partition_lines{0};
std::atomic<uint32_t> g_voice_lines{0};


using tessel::clamp16;


// The first output resource (kind 4, addressed, with parts) of an instance.
const DsppResource* first_output(const DsppSim* sim, uint32_t skip = 0) {
    const DsppTemplate* t = dspp_sim_resources(sim);
    for (uint32_t i = 0; t && i < t->resource_count && i < DSPP_MAX_RESOURCES; ++i) {
        const DsppResource& r = t->resources[i];
        // The decrement comes last in the condition, so skip counts qualifying outputs and not
        // table entries: skip 1 returns the second usable output.
        if (r.kind == DSPP_KIND_OUTPUT && r.address != DSPP_NO_ADDRESS && r.count > 0 && skip-- == 0) return &r;
    }
    return nullptr;
}

void log_frame(const GuestItemRecord& r, uint32_t slot, const DsppSim* sim) {
    tessel::audio::ItemState& st = tessel::audio::item_state(const_cast<GuestItemRecord&>(r));
    // Each instrument gets eight trace attempts. The per-instrument count goes up before the
    // shared cap is asked, so an attempt refused there is used up as well.
    if (st.instrument.trace_frames >= 8) return;
    ++st.instrument.trace_frames;
    uint32_t n = 0;
    if (!admit_line(g_frame_lines, 4096, &n)) return;
    const DsppResource* a = first_output(sim);
    const DsppResource* b = first_output(sim, 1);
    if (!b) b = a;
    std::fprintf(stderr, "[audio-dspp] inst=%#x frame=%u out0=%#x out1=%#x\n", tessel::audio::item_of_slot(slot),
                 g_gk.audio.dspp_frame_counter, a ? dspp_sim_peek_data(sim, a->address) : 0u,
                 b ? dspp_sim_peek_data(sim, b->address) : 0u);
}

// Whether the instrument's output only drives knobs: 1 when a connection
// from an output ends at a knob before any ends at an input.
int8_t control_source(Item item) {
    const GuestItemRecord* src = gk_live_item(item);
    int8_t result = 0;
    for (const GkInstrumentConnection& k : g_gk.connections) {
        if (!k.in_use || k.source != item) continue;
        const GuestItemRecord* dst = gk_audio_item(k.target, GK_CTYPE_INSTRUMENT);
        if (!dst) continue;
        uint32_t kind = 0, parts = 0;
        if (gk_find_audio_port(src, k.source_port, &kind, &parts) != 0 || kind != GK_PORT_OUTPUT) continue;
        if (gk_find_audio_port(dst, k.target_port, &kind, &parts) != 0) continue;
        // A single connection to an input settles the matter even if a knob was found earlier, so
        // an instrument that feeds both a knob and an input is not a control source and stays
        // audible.
        if (kind == GK_PORT_INPUT) return 0;
        if (kind == GK_PORT_KNOB) result = 1;
    }
    return result;
}

// One frame of output: the mixer graph's DAC pair plus every DSP instrument
// heard directly.
void frame_output(int16_t* out) {
    // Summed in 32 bits and clamped once at the end. With samples 30000, 10000 and -15000 the
    // result is 25000, whereas clamping after each addition would give 17767.
    int32_t sums[2] = {0, 0};
    for (uint32_t i = 0; i < g_mix.dsp_n; ++i) {
        const uint32_t s = g_mix.dsp[i];
        const GuestItemRecord& r = g_gk.items[s];
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT || !r.voices_active || tessel::audio::instrument_paused(r) || !r.dspp_handle)
            continue;
        const auto* sim = static_cast<const DsppSim*>(r.dspp_handle);
        if (!dspp_sim_resources(sim)) continue;
        const Item item = tessel::audio::item_of_slot(s);
        // A negative entry means not worked out yet. Route and control are cached per slot because
        // both walk the connections, which would be costly on every frame.
        if (g_mix.route[s] < 0) g_mix.route[s] = static_cast<int8_t>(gk_route_reaches_dac(item, 0));
        // An instrument that reaches the DAC is already part of the mixer pair added below, so
        // adding its output here would count it twice.
        if (g_mix.route[s]) continue;
        // Control signals are left out because they are knob values and not sound.
        if (g_mix.control[s] < 0) g_mix.control[s] = control_source(item);
        if (g_mix.control[s]) continue;
        const DsppResource* o = first_output(sim);
        if (!o) continue;
        const int16_t left = static_cast<int16_t>(dspp_sim_peek_data(sim, o->address));
        // An output with a single part is mono and goes to both sides.
        const int16_t right = o->count > 1 ? static_cast<int16_t>(dspp_sim_peek_data(sim, o->address + 1)) : left;
        sums[0] += left;
        sums[1] += right;
    }
    out[0] = clamp16(g_mix.gmixer[0] + sums[0]);
    out[1] = clamp16(g_mix.gmixer[1] + sums[1]);
}

void sleep_ns(long ns) {
    timespec t{0, ns};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into t, and the
    // loop sleeps just that remainder. The argument must stay below one second because it goes
    // straight into the nanosecond field.
    while (nanosleep(&t, &t) != 0) {
    }
}

// Produces n frames into the output ring, in chunks, holding the lock for a
// few frames at a time and yielding to waiting setters.
void produce(uint32_t n) {
    // Must be entered without the graph lock, since it sleeps and takes the lock itself for each
    // batch.
    int16_t chunk[kChunkFrames * 2];
    uint32_t budget = kYieldBudget;
    while (n > 0) {
        const uint32_t count = std::min(n, kChunkFrames);
        uint32_t done = 0;
        while (done < count) {
            // Only the asynchronous service gives way by sleeping. A synchronous caller goes
            // straight for the lock.
            if (gk_dspp_async_service.load()) {
                while (budget > 0 && m2_guest_audio_setter_pending()) {
                    sleep_ns(kYieldNs);
                    gk_dspp_backoff_sleeps.fetch_add(1);
                    --budget;
                }
            }
            m2_guest_audio_graph_lock();
            for (uint32_t k = 0; k < kFramesPerHold && done < count; ++k) {
                gk_audio_tick_dspp_frames_locked();
                tessel::audio::mix_rebuild_rule();
                frame_output(&chunk[2 * done]);
                ++done;
                // Tested after the frame is counted, so each hold finishes at least one frame and
                // the loop always advances, even under constant setter pressure.
                if (m2_guest_audio_setter_pending()) break;
            }
            m2_guest_audio_graph_unlock();
        }
        // Pushed after the lock is released, so the ring hand-over does not keep setters waiting.
        host_audio().push_dspp_frames(chunk, count);
        n -= count;
    }
}

}  // namespace

namespace tessel::audio {

void reset_pump() {
    gk_dspp_output_started = 0;
    gk_dspp_pushed_upto = 0;
    // The host filters belonged to the old pool's instruments.
    for (FilterState& f : g_mix.filter) f = FilterState{};
}

}  // namespace tessel::audio

extern "C" {

// Advances the whole DSPP by one frame; the caller must hold the graph lock. The order is fixed:
// instruments in mix order, then the kernel, then the mixer nodes, then the interrupts raised by
// the frame.
void gk_audio_tick_dspp_frames_locked(void) {
    tessel::audio::mix_rebuild_rule();
    const uint32_t frame = ++g_gk.audio.dspp_frame_counter;
    const bool diag = gk_audio_start_diag_enabled() != 0;
    for (uint32_t i = 0; i < g_mix.dsp_n; ++i) {
        const uint32_t s = g_mix.dsp[i];
        const GuestItemRecord& r = g_gk.items[s];
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT || !r.voices_active || tessel::audio::instrument_paused(r) || !r.dspp_handle)
            continue;
        // The counter was raised before the loop, so it starts at 1 and a divider of 8 runs on
        // frames 8, 16 and so on. Other divider values run on every frame.
        if ((r.rate_divider == 2 && frame % 2 != 0) || (r.rate_divider == 8 && frame % 8 != 0)) continue;
        auto* sim = static_cast<DsppSim*>(r.dspp_handle);
        dspp_sim_tick(sim);
        if (diag) log_frame(r, s, sim);
    }
    if (auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space)) dspp_sim_space_tick_kernel(space, 1);
    gk_mixnode_tick_frame();
    gk_audio_firq_dispatch();
}

int32_t m2_guest_audio_pump_dspp_output(void) {
    if (!gk_bound()) return 0;
    m2_guest_audio_graph_lock();
    const uint32_t mixed = host_audio().frame_count();
    // While the host mixer has not produced anything, one frame is simulated per call so that DSP
    // state and interrupts move on, but no samples are pushed and the result is 0.
    if (mixed == 0) {
        gk_audio_tick_dspp_frames_locked();
        m2_guest_audio_graph_unlock();
        return 0;
    }
    uint32_t n = 0;
    if (gk_dspp_async_service.load()) {
        const int32_t want = host_audio().dspp_fill_request();
        n = want > 0 ? std::min<uint32_t>(static_cast<uint32_t>(want), kAsyncFrames) : 0;
    } else if (!gk_dspp_output_started.load()) {
        gk_dspp_pushed_upto = mixed;
        gk_dspp_output_started = 1;
    } else if (mixed < gk_dspp_pushed_upto.load()) {
        gk_dspp_pushed_upto = mixed;
    } else {
        // With 10000 frames mixed and the mark at 1000 the backlog is 9000. This call takes 8192,
        // the mark becomes 9192 and the remaining 808 wait for the next call.
        n = std::min(mixed - gk_dspp_pushed_upto.load(), kSyncFrames);
    }
    // The frames are claimed under the lock, before they are produced, so a second caller cannot
    // claim the same range.
    gk_dspp_pushed_upto += n;
    m2_guest_audio_graph_unlock();
    if (n > 0) produce(n);
    return static_cast<int32_t>(n);
}

void m2_guest_audio_set_async_dspp(int32_t on) {
    m2_guest_audio_graph_lock();
    if (on && gk_bound()) {
        const uint32_t mixed = host_audio().frame_count();
        // Sets the mark when none exists or the mixer restarted, so that a later return to
        // synchronous mode does not start from a stale position. A valid mark is kept.
        if (!gk_dspp_output_started.load() || mixed < gk_dspp_pushed_upto.load()) {
            gk_dspp_pushed_upto = mixed;
            gk_dspp_output_started = 1;
        }
    }
    gk_dspp_async_service = on ? 1 : 0;
    m2_guest_audio_graph_unlock();
}

int32_t m2_guest_audio_async_dspp_enabled(void) { return gk_dspp_async_service.load() ? 1 : 0; }

uint64_t m2_guest_audio_dspp_backoff_sleeps(void) { return gk_dspp_backoff_sleeps.load(); }

// Simulates only: no samples are collected or pushed, and the output mark does not move.
void m2_guest_audio_tick_dspp_frames(uint32_t count) {
    m2_guest_audio_graph_lock();
    for (uint32_t i = 0; i < count; ++i) gk_audio_tick_dspp_frames_locked();
    m2_guest_audio_graph_unlock();
}

void gk_voice_partition_refresh(void) {
    m2_guest_audio_graph_lock();
    tessel::audio::mix_rebuild_rule();
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        GuestItemRecord& r = g_gk.items[s];
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT || !r.voices_active || r.voice_mask == 0) continue;
        tessel::audio::InstrumentState& st = tessel::audio::item_state(r).instrument;
        // An instrument whose route reaches the DAC has its voices tapped into DSPP inputs.
        // Playing them directly as well would make them sound twice.
        const bool tapped = gk_route_reaches_dac(tessel::audio::item_of_slot(s), 0) != 0;
        for (uint32_t v = 0; v < 32; ++v) {
            const uint32_t bit = 1u << v;
            // The mask bit alone is not enough: the host must still regard the voice as belonging
            // to this instrument, or another owner's voice would be rerouted.
            if (!(r.voice_mask & bit) || !gk_voice_owned_sid(&r, v)) continue;
            // A voice whose instrument no longer reaches the line output goes
            // back to the host mixer, so it is heard rather than silent.
            const int32_t direct = tapped ? 0 : 1;
            if (tapped)
                st.tapped_mask |= bit;
            else
                st.tapped_mask &= ~bit;
            host_audio().set_voice_direct(v, direct);
            uint32_t n = 0;
            if (gk_audio_start_diag_enabled() && admit_line(g_partition_lines, 32, &n))
                std::fprintf(stderr, "[audio-partition] n=%u inst=%#x voice=%u direct=%d\n", n, tessel::audio::item_of_slot(s), v,
                             direct);
        }
    }
    m2_guest_audio_graph_unlock();
}

void gk_sampler_refresh_voice_params(GuestItemRecord* r) {
    if (!r || r->content_type != GK_CTYPE_INSTRUMENT) return;
    tessel::audio::InstrumentState& st = tessel::audio::item_state(*r).instrument;
    // The slot comes from pointer arithmetic, so the record has to be an element of the item pool
    // and not a copy.
    const uint32_t slot = static_cast<uint32_t>(r - g_gk.items);
    const Item item = tessel::audio::item_of_slot(slot);
    float rate = 44100.0f;
    uint32_t sid = 0;
    // Bit 1 of the flags marks an explicit rate and bit 0 an explicit amplitude. Without a rate,
    // the first attached sample with a positive sample rate supplies it, and 44,100 is the last
    // resort.
    if (st.param_flags & 2) {
        rate = st.rate;
    } else {
        for (const GuestItemRecord& a : g_gk.items) {
            if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT || a.attach_target_kind != 1 ||
                a.attach_instrument != item)
                continue;
            const GuestItemRecord* s = gk_audio_item(a.attach_target, GK_CTYPE_SAMPLE);
            if (s && s->sample_rate > 0.0f) {
                rate = s->sample_rate;
                sid = gk_sample_host_id(s);
                break;
            }
        }
    }
    const float gain = (st.param_flags & 1) ? st.amplitude : 1.0f;
    // A relative rate stays a ratio of each voice's own sample rate, as at start.
    const bool relative = (st.param_flags & 2) && st.rate_relative;
    for (uint32_t v = 0; v < 32; ++v) {
        if (!(r->voice_mask & (1u << v)) || !gk_voice_owned_sid(r, v)) continue;
        float voice_rate = rate;
        if (relative) {
            const GuestItemRecord* a = gk_audio_item(host_audio().voice_attachment(v), GK_CTYPE_ATTACHMENT);
            const GuestItemRecord* s = a ? gk_audio_item(a->attach_target, GK_CTYPE_SAMPLE) : nullptr;
            // A relative rate of 0.5 on a 22,050 Hz sample gives 11,025. Voices of one instrument
            // may play different samples, so this is worked out per voice.
            if (s) voice_rate = rate * s->sample_rate;
        }
        host_audio().set_voice_params(v, voice_rate, gain);
    }
    static const bool voice_diag = tessel::env::flag("M2_AUDIO_VOICE_DIAG");
    static int32_t last_rate[GK_ITEM_RECORDS], last_gain[GK_ITEM_RECORDS];
    static bool printed[GK_ITEM_RECORDS];
    // Changes are compared in steps of 250 Hz and 0.05 gain, so small drifts stay silent: 44,100
    // and 44,200 both fall into step 176 and print no new line.
    const int32_t rr = static_cast<int32_t>(rate / 250.0f), gg = static_cast<int32_t>(20.0f * gain);
    uint32_t n = 0;
    if (voice_diag && (!printed[slot] || rr != last_rate[slot] || gg != last_gain[slot]) &&
        admit_line(g_voice_lines, 2048, &n)) {
        printed[slot] = true, last_rate[slot] = rr, last_gain[slot] = gg;
        std::fprintf(stderr, "[audio-voice] n=%u inst=%#x sid=%u rate=%.1f gain=%.4f\n", n, item, sid,
                     static_cast<double>(rate), static_cast<double>(gain));
    }
}

}  // extern "C"
