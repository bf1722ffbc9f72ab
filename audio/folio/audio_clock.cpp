// Guest audio time and cues. Audio time counts ticks of 184 frames of the
// 44,100 Hz output, taken from the frames the host output has mixed; with
// no output advancing, the timer service keeps a fallback clock running at
// a sixtieth of a second per ticked host frame. Clock items count ticks at
// their own rate. A cue is armed for a time on a clock and the timer service
// signals its owner task when the time comes; SleepUntilAudioTime also
// waits for that signal.
//
// The fallback clock, clock items and cue fields are guarded by the audio
// timer lock (taken inside the graph lock, never around it); signals go to
// the kernel with the timer lock held.
#include "audio/folio/audio_clock.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_samples.h"
#include "base/env_switch.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::audio::kFramesPerTick;
using tessel::audio::TimerLock;

constexpr uint32_t kOutputRate = 44100;
constexpr uint32_t kHostFramesPerSecond = 60;
constexpr uint32_t kFirstFallbackFrames = kOutputRate / kHostFramesPerSecond;  // 735
constexpr uint32_t kClockLines = 64;
constexpr uint32_t kFrameMailbox = 0x3F0000;

// The fallback clock; under the timer lock.
uint64_t g_audio_clock_frames = 0;
uint32_t g_audio_clock_remainder = 0;
uint32_t g_audio_clock_fallback_active = 0;

std::atomic<uint32_t> g_read_lines{0};
std::atomic<uint32_t> g_pump_lines{0};

bool clock_diag() {
    static const bool on = tessel::env::flag("M2_AUDIO_CLOCK_DIAG");
    return on;
}

uint32_t guest_frame() {
    const PPCContext* c = g_gk.context;
    return c && c->mem ? rd32(const_cast<PPCContext*>(c), kFrameMailbox) : 0u;
}

void clock_line(std::atomic<uint32_t>& taken, const char* source, uint64_t frames, uint32_t time) {
    uint32_t n = 0;
    if (!clock_diag() || !tessel::audio::admit_line(taken, kClockLines, &n)) return;
    std::fprintf(stderr, "[audio-clock] source=%s n=%u rendered_frames=%u audio_time=%u guest_frame=%u\n", source, n,
                 static_cast<uint32_t>(frames), time, guest_frame());
}

// With the timer lock held: a non-zero host count takes over the clock.
void follow_host(uint32_t host_frames) {
    if (host_frames == 0) return;
    g_audio_clock_frames = host_frames;
    g_audio_clock_remainder = 0;
    g_audio_clock_fallback_active = 0;
}

// The frames the clock stands at; the timer lock is held.
uint64_t frames_locked(uint32_t host_frames) {
    follow_host(host_frames);
    if (host_frames != 0) return host_frames;
    return g_audio_clock_fallback_active ? g_audio_clock_frames : 0;
}

GuestItemRecord* live_clock(Item clock) { return gk_audio_item(clock, GK_CTYPE_CLOCK); }

bool valid_result_address(uint32_t at) { return at >= 1 && at <= 0x0FFFFFFCu; }

// Arms the cue for time on the clock: 0 or the folio's code.
uint32_t arm_cue(PPCContext* ctx, Item clock, Item cue, uint32_t time) {
    if (!gk_audio_runtime_ready(ctx) || (clock != 0 && !live_clock(clock))) return GK_AUDIO_BAD_ITEM;
    const Item caller = m2k_current_task_item(g_gk.kernel);
    TimerLock lock;
    GuestItemRecord* r = gk_audio_item(cue, GK_CTYPE_CUE);
    if (!r) return GK_AUDIO_BAD_ITEM;
    if (r->cue_owner != caller) return GK_AUDIO_NOT_OWNER;
    if (r->cue_armed) return GK_AUDIO_BUSY;
    r->cue_armed_word = time;
    tessel::audio::item_state(*r).cue_clock = clock;
    r->cue_armed = 1;
    return 0;
}

}  // namespace

namespace tessel::audio {

uint64_t clock_frames_now() {
    const uint32_t host_frames = host_audio().frame_count();
    TimerLock lock;
    return frames_locked(host_frames);
}

uint64_t fallback_clock_pass(uint32_t host_frames, bool ticked) {
    uint64_t rendered = 0;
    {
        TimerLock lock;
        if (host_frames != 0) {
            follow_host(host_frames);
        } else if (ticked) {
            if (g_audio_clock_fallback_active) {
                const uint32_t total = g_audio_clock_remainder + kOutputRate;
                g_audio_clock_frames += total / kHostFramesPerSecond;
                g_audio_clock_remainder = total % kHostFramesPerSecond;
            } else {
                g_audio_clock_frames += kFirstFallbackFrames;
                g_audio_clock_fallback_active = 1;
                g_audio_clock_remainder = 0;
            }
        }
        rendered = frames_locked(host_frames);
    }
    clock_line(g_pump_lines, "pump", rendered, static_cast<uint32_t>(rendered / kFramesPerTick));
    return rendered;
}

void clock_advance(GuestItemRecord& clock, uint32_t frames) {
    ClockState& c = item_state(clock).clock;
    const uint32_t per_tick = clock.clock_frames_per_tick ? clock.clock_frames_per_tick : kFramesPerTick;
    if (frames < c.last_frames) {
        c.remainder = 0;
    } else if (frames > c.last_frames) {
        const uint64_t total = uint64_t{frames} - c.last_frames + c.remainder;
        c.ticks += static_cast<uint32_t>(total / per_tick);
        c.remainder = static_cast<uint32_t>(total % per_tick);
    }
    c.last_frames = frames;
}

uint32_t cue_clock_time(Item clock, uint32_t frames, uint32_t audio_time) {
    GuestItemRecord* c = clock ? live_clock(clock) : nullptr;
    if (!c) return audio_time;
    clock_advance(*c, frames);
    return item_state(*c).clock.ticks;
}

void send_cue_signal(Item task, uint32_t mask) {
    if (task == 0 || mask == 0 || !g_gk.kernel) return;
    m2k_send_signal(g_gk.kernel, task, static_cast<uint32_t>(__builtin_ctz(mask)));
}

void cue_target(Item cue, Item* task, uint32_t* mask) {
    const GuestItemRecord* r = cue ? gk_audio_item(cue, GK_CTYPE_CUE) : nullptr;
    *task = r ? r->cue_owner : 0;
    *mask = r ? r->cue_signal : 0;
}

}  // namespace tessel::audio

extern "C" {

uint32_t m2_guest_audio_get_audio_time(PPCContext* ctx) {
    if (!gk_audio_runtime_ready(ctx)) return 0;
    const uint64_t frames = tessel::audio::clock_frames_now();
    const uint32_t time = static_cast<uint32_t>(frames / kFramesPerTick);
    clock_line(g_read_lines, "audio_time", frames, time);
    return time;
}

uint32_t m2_guest_audio_get_audio_frame_count(PPCContext* ctx) {
    if (!gk_audio_runtime_ready(ctx)) return 0;
    uint64_t frames = tessel::audio::host_audio().clock_frame_count();
    if (frames == 0) {
        TimerLock lock;
        frames = g_audio_clock_fallback_active ? g_audio_clock_frames : 0;
    }
    clock_line(g_read_lines, "frame_count", frames, static_cast<uint32_t>(frames / kFramesPerTick));
    return static_cast<uint32_t>(frames);
}

uint32_t m2_guest_audio_read_audio_clock(PPCContext* ctx, Item clock, uint32_t result) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    if (!valid_result_address(result)) return GK_AUDIO_BAD_OUTPUT;
    const uint32_t frames = static_cast<uint32_t>(tessel::audio::clock_frames_now());
    uint32_t time = 0;
    {
        TimerLock lock;
        if (clock != 0) {
            GuestItemRecord* c = live_clock(clock);
            if (!c) return GK_AUDIO_BAD_ITEM;
            tessel::audio::clock_advance(*c, frames);
            time = tessel::audio::item_state(*c).clock.ticks;
        } else {
            time = frames / kFramesPerTick;
        }
    }
    wr32(ctx, result, time);
    return 0;
}

uint32_t m2_guest_audio_set_audio_clock_rate(PPCContext* ctx, Item clock, float rate) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    GuestItemRecord* c = live_clock(clock);
    if (!c) return GK_AUDIO_BAD_ITEM;
    const double per_tick = static_cast<double>(kOutputRate) / static_cast<double>(rate);
    if (!(per_tick >= -2147483648.0 && per_tick <= 2147483647.0)) return GK_AUDIO_OUT_OF_RANGE;
    const int64_t rounded = static_cast<int64_t>(per_tick + 0.5);
    if (rounded < 1 || rounded > 32767) return GK_AUDIO_OUT_OF_RANGE;
    const uint32_t frames = static_cast<uint32_t>(tessel::audio::clock_frames_now());
    TimerLock lock;
    tessel::audio::clock_advance(*c, frames);
    c->clock_frames_per_tick = static_cast<uint32_t>(rounded);
    return 0;
}

uint32_t m2_guest_audio_signal_at_audio_time(PPCContext* ctx, Item clock, Item cue, uint32_t time) {
    return arm_cue(ctx, clock, cue, time);
}

uint32_t m2_guest_audio_sleep_until_audio_time(PPCContext* ctx, Item clock, Item cue, uint32_t time) {
    if (const uint32_t rc = arm_cue(ctx, clock, cue, time)) return rc;
    uint32_t mask = 0;
    {
        TimerLock lock;
        const GuestItemRecord* r = gk_audio_item(cue, GK_CTYPE_CUE);
        if (!r) return GK_AUDIO_BAD_ITEM;
        mask = r->cue_signal;
    }
    // The kernel's blocking wait gives up the run token while the task sleeps.
    const int32_t woke = m2k_wait_signal(g_gk.kernel, mask);
    return woke < 0 ? static_cast<uint32_t>(woke) : 0u;
}

uint32_t m2_guest_audio_abort_timer_cue(PPCContext* ctx, Item cue) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    const Item caller = m2k_current_task_item(g_gk.kernel);
    TimerLock lock;
    GuestItemRecord* r = gk_audio_item(cue, GK_CTYPE_CUE);
    if (!r) return GK_AUDIO_BAD_ITEM;
    if (r->cue_owner != caller) return GK_AUDIO_NOT_OWNER;
    r->cue_armed = 0;
    r->cue_armed_word = 0;
    return 0;
}

uint32_t m2_guest_audio_get_cue_signal(PPCContext* ctx, Item cue) {
    if (!gk_audio_runtime_ready(ctx)) return 0;
    TimerLock lock;
    const GuestItemRecord* r = gk_audio_item(cue, GK_CTYPE_CUE);
    return r ? r->cue_signal : 0u;
}

void m2_audio_clock_reset(void) {
    TimerLock lock;
    g_audio_clock_frames = 0;
    g_audio_clock_remainder = 0;
    g_audio_clock_fallback_active = 0;
}

}  // extern "C"
