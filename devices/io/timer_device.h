// The timer device: the guest's microsecond clock (the timers' clock in
// guest timer ticks plus a settable offset: the host's monotonic clock, or
// the frame clock in runs paced by frames), the VBL counter,
// one-shot delays in microseconds or VBLs and periodic metronomes. Timed
// requests are armed in the kernel; the per-VBL tick publishes VBL delay
// completions into the request records.
#pragma once

#include <cstdint>

#include "kernel/sched/guest_kernel.h"

extern "C" {
// TIMERCMD_GETTIME_USEC, TIMERCMD_SETTIME_USEC.
int32_t gk_handle_timer_immediate(Item io, uint32_t info, uint32_t command);
// TIMERCMD_DELAY_USEC, TIMERCMD_DELAYUNTIL_USEC; synchronous waits.
int32_t gk_handle_timer_delayed(Item io, uint32_t info, uint32_t command, int32_t synchronous);
// TIMERCMD_GETTIME_VBL, _DELAY_VBL, _DELAYUNTIL_VBL, _METRONOME_VBL.
int32_t gk_handle_timer_vbl(Item io, uint32_t info, uint32_t command, int32_t synchronous);
// TIMERCMD_METRONOME_USEC through SendIO while the metronome bridge is on.
int32_t gk_timer_metronome_bridge(Item io, uint32_t info);
// M2_CARSIM_TIMER_BRIDGE: on when unset; read once.
int gk_timer_metronome_bridge_enabled(void);
// Once per VBL: counts it in the kernel and publishes the VBL delays that
// completed at it. 0, or 0xFFFFFFFF without a usable bound kernel.
uint32_t m2_guest_timer_vbl_tick(void);
}

namespace tessel::timer {

constexpr uint64_t kTicksPerSecond = 8333333;
// Time value (signed seconds and microseconds) to ticks.
int64_t timeval_to_ticks(int32_t seconds, int32_t micros);
// Ticks to microseconds, rounding up.
uint64_t ticks_to_us_round_up(uint64_t ticks);

}  // namespace tessel::timer
