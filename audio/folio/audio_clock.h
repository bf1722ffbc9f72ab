// Folio-internal services of the audio clock: the audio time other units
// read, clock items advancing to a frame count, and the cue signal sent to
// a waiting task.
#pragma once

#include <cstdint>

#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"

namespace tessel::audio {

// Holds the audio timer lock for a scope.
struct TimerLock {
    TimerLock() { m2_audio_timer_lock(); }
    ~TimerLock() { m2_audio_timer_unlock(); }
    TimerLock(const TimerLock&) = delete;
    TimerLock& operator=(const TimerLock&) = delete;
};

// Output frames per audio tick.
constexpr uint32_t kFramesPerTick = 184;

// The current clock frames: the host's mixed-frame count when non-zero
// (which also resets the fallback clock to it), else the fallback frames
// while the fallback runs, else 0. Takes the timer lock.
uint64_t clock_frames_now();
// The audio time in ticks of clock_frames_now().
inline uint32_t audio_time_now() { return static_cast<uint32_t>(clock_frames_now() / kFramesPerTick); }

// One pass of the timer service's fallback clock (timer lock held inside):
// a non-zero host count replaces the clock; else a ticked pass advances it
// by a sixtieth of a second. The rendered frames (0 while neither runs).
uint64_t fallback_clock_pass(uint32_t host_frames, bool ticked);

// Advances a clock item to the frame count; the timer lock is held.
void clock_advance(GuestItemRecord& clock, uint32_t frames);
// The time of a cue's clock after advancing it to frames: the clock item's
// ticks, or audio_time for clock 0 or a clock that is no longer a live
// clock item. The timer lock is held.
uint32_t cue_clock_time(Item clock, uint32_t frames, uint32_t audio_time);

// Sends a cue's signal (the lowest bit of mask) to the task; nothing when
// either is 0.
void send_cue_signal(Item task, uint32_t mask);
// The owner task and signal mask of a live cue, zeros otherwise.
void cue_target(Item cue, Item* task, uint32_t* mask);

}  // namespace tessel::audio
