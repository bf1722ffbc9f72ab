// The timer device and the per-VBL publication of VBL delay completions.
#include "devices/io/timer_device.h"

#include <cstdio>

#include "devices/io/device_contract.h"
#include "devices/io/io_requests.h"
#include "base/env_switch.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"

namespace tessel::timer {

// The seconds part is exact and only the microsecond part truncates, toward zero. Micros may
// exceed 999999: (1, 1500000) gives two and a half seconds of ticks. Negative input gives a
// negative result, so callers must test the sign before casting to unsigned.
int64_t timeval_to_ticks(int32_t seconds, int32_t micros) {
    const int64_t tps = static_cast<int64_t>(kTicksPerSecond);
    return int64_t{seconds} * tps + int64_t{micros} * tps / 1000000;
}

// Whole seconds are split off first so that multiplying by 1000000 cannot overflow for large tick
// counts. Adding kTicksPerSecond - 1 rounds the rest up, so a delay is never shortened: at 3 ticks
// per second, 1 tick gives (1000000 + 2) / 3 = 333334.
uint64_t ticks_to_us_round_up(uint64_t ticks) {
    return (ticks / kTicksPerSecond) * 1000000ull + ((ticks % kTicksPerSecond) * 1000000ull + kTicksPerSecond - 1) /
                                                        kTicksPerSecond;
}

}  // namespace tessel::timer

namespace {

using namespace tessel::timer;
using tessel::io::guest_word;
using tessel::io::put_guest_word;

uint64_t now_ticks() { return m2k_guest_time_ticks(); }

// The highest accepted address, 0x0FFFFFDC, plus the 36 bytes of IoInfo ends exactly at
// 0x10000000, so every field can be read. The bound check also guards the handlers' use of
// g_gk.kernel.
bool info_ok(uint32_t info) { return gk_bound() && info >= 1 && info <= 0x0FFFFFDC; }

bool signal_diag() {
    static const bool on = [] {
        const char* v = tessel::env::raw("M2_CARSIM_SIGNAL_DIAG");
        return v && (v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
    }();
    return on;
}

}  // namespace

extern "C" {

// Every command other than GETTIME_USEC is handled as setting the time. Bad arguments return
// before the kernel is called, with no mirror words written; after that the kernel's result is
// both returned and published as the error word.
int32_t gk_handle_timer_immediate(Item io, uint32_t info, uint32_t command) {
    if (!info_ok(info)) return M2K_ERR_ARG;
    M2Kernel* k = g_gk.kernel;
    if (command == M2_TIMERCMD_GETTIME_USEC) {
        const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
        if (recv == 0 || !tessel::io::in_memory(recv, 8)) return M2K_ERR_ARG;
        const uint64_t ticks = now_ticks();
        const uint64_t seconds = ticks / kTicksPerSecond;
        const uint64_t micros = (ticks - seconds * kTicksPerSecond) * 1000000ull / kTicksPerSecond;
        put_guest_word(recv, static_cast<uint32_t>(seconds));
        put_guest_word(recv + 4, static_cast<uint32_t>(micros));
        gk_record_guest_host_write(recv, 8, tessel::io::caller_pc());
        const int32_t r = m2k_do_io(k, io, command, info);
        gk_publish_io_words(io, 8, 1, r);
        return r;
    }
    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    if (send == 0 || !tessel::io::in_memory(send, 8)) return M2K_ERR_ARG;
    const int64_t value = timeval_to_ticks(static_cast<int32_t>(guest_word(send)),
                                           static_cast<int32_t>(guest_word(send + 4)));
    // Unsigned wraparound is intended: clock plus offset equals the requested value modulo 2^64.
    // Setting 100 when the clock reads 150 stores 2^64 - 50.
    gk_time_base_offset_ticks = static_cast<uint64_t>(value) - m2k_clock_ticks();
    const int32_t r = m2k_do_io(k, io, command, info);
    gk_publish_io_words(io, 0, 1, r);
    return r;
}

// Reduces relative and absolute requests to one microsecond delay and arms the kernel timer with
// it. An asynchronous caller gets 0 once armed, with no completion published here; a synchronous
// one blocks in m2k_wait_io, and the mirror is written from its result.
int32_t gk_handle_timer_delayed(Item io, uint32_t info, uint32_t command, int32_t synchronous) {
    if (!info_ok(info)) return M2K_ERR_ARG;
    M2Kernel* k = g_gk.kernel;
    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    if (send == 0 || send >= 0x0FFFFFF9) return M2K_ERR_ARG;
    const int32_t seconds = static_cast<int32_t>(guest_word(send));
    const int32_t micros = static_cast<int32_t>(guest_word(send + 4));
    uint64_t delay_us = 0;
    if (command == M2_TIMERCMD_DELAY_USEC) {
        // A negative delay would turn into one of centuries: refused.
        if (seconds < 0 || micros < 0) {
            // An arming error takes precedence, because then nothing was published or completed
            // for the request.
            const int32_t armed = gk_start_and_fail_io(io, info, command, M2_DEV_ERR_BAD_ARGUMENT);
            return armed != 0 ? armed : M2_DEV_ERR_BAD_ARGUMENT;
        }
        delay_us = ticks_to_us_round_up(static_cast<uint64_t>(timeval_to_ticks(seconds, micros)));
    } else {
        // A time before the clock's start, or already passed, is due now.
        const int64_t target = timeval_to_ticks(seconds, micros);
        const uint64_t now = now_ticks();
        // The sign is tested before the cast, since -1 as unsigned would look like a far future
        // time. Using a single reading of now keeps the subtraction from going below zero.
        if (target >= 0 && static_cast<uint64_t>(target) >= now)
            delay_us = ticks_to_us_round_up(static_cast<uint64_t>(target) - now);
    }
    const int32_t armed = m2k_arm_timer(k, io, command, info, delay_us);
    if (armed != 0) return armed;
    if (!synchronous) return 0;
    const int32_t r = m2k_wait_io(k, io);
    if (r < 0)
        gk_publish_io_error(io, r);
    else
        gk_publish_io_completion(io, 0);
    return r;
}

int32_t gk_handle_timer_vbl(Item io, uint32_t info, uint32_t command, int32_t synchronous) {
    if (!info_ok(info)) return M2K_ERR_ARG;
    M2Kernel* k = g_gk.kernel;
    if (command == M2_TIMERCMD_GETTIME_VBL) {
        const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
        if (recv == 0 || !tessel::io::in_memory(recv, 8)) return M2K_ERR_ARG;
        const uint64_t count = m2k_vblank_count(k);
        // High word first, so the guest reads the pair as one big-endian 64-bit count.
        put_guest_word(recv, static_cast<uint32_t>(count >> 32));
        put_guest_word(recv + 4, static_cast<uint32_t>(count));
        gk_record_guest_host_write(recv, 8, tessel::io::caller_pc());
        const int32_t r = m2k_do_io(k, io, command, info);
        gk_publish_io_completion(io, 8);
        return r;
    }
    const uint32_t offset = guest_word(info + M2_IOINFO_OFFSET);
    const uint32_t mask = guest_word(info + M2_IOINFO_OPTIONS);
    uint32_t count = offset;
    if (command == M2_TIMERCMD_DELAYUNTIL_VBL) {
        // The subtraction is modulo 2^32, so it survives a wrap of the low count word: target 2 at
        // count 0xFFFFFFFE leaves 4 VBLs. Target 3 at count 5 gives -2, already reached. A target
        // 2^31 or more ahead also reads as reached.
        count = offset - static_cast<uint32_t>(m2k_vblank_count(k));
        // A VBL already reached: due now, not after 2^32 more VBLs.
        if (static_cast<int32_t>(count) <= 0) {
            const int32_t r = m2k_do_io(k, io, command, info);
            if (r < 0) return r;
            gk_publish_io_completion(io, 0);
            return r;
        }
    }
    const uint32_t metronome = command == M2_TIMERCMD_METRONOME_VBL ? 1u : 0u;
    const int32_t armed = m2k_arm_vbl_timer(k, io, command, info, count, mask, metronome);
    if (armed != 0) return armed;
    if (!synchronous) return 0;
    const int32_t r = m2k_wait_io(k, io);
    if (r < 0) {
        gk_publish_io_error(io, r);
    } else {
        // Stays 0 unless the kernel call stores a value.
        uint32_t actual = 0;
        m2k_ioreq_vbl_actual(k, io, &actual);
        gk_publish_io_completion(io, actual);
    }
    return r;
}

// Read once, so later changes to the environment have no effect. Only the first character counts:
// "0" turns the bridge off, while "no" leaves it on.
int gk_timer_metronome_bridge_enabled(void) {
    static const int on = [] {
        const char* v = tessel::env::raw("M2_CARSIM_TIMER_BRIDGE");
        return !v || (v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }();
    return on;
}

int32_t gk_timer_metronome_bridge(Item io, uint32_t info) {
    if (!info_ok(info)) return M2K_ERR_ARG;
    M2Kernel* k = g_gk.kernel;
    const uint32_t mask = guest_word(info + M2_IOINFO_OPTIONS);
    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    const uint32_t seconds = guest_word(send);
    const uint32_t micros = guest_word(send + 4);
    // Exactly 1000000 is accepted and carries into the period: (1, 1000000) gives 2000000
    // microseconds.
    if (micros > 1000000u) {
        const int32_t armed = gk_start_and_fail_io(io, info, M2_TIMERCMD_METRONOME_USEC, M2_DEV_ERR_BAD_ARGUMENT);
        return armed != 0 ? armed : M2_DEV_ERR_BAD_ARGUMENT;
    }
    const uint64_t period = uint64_t{seconds} * 1000000ull + micros;
    if (signal_diag())
        std::fprintf(stderr, "[carsim-signal] timer-arm task=%#x io=%#x mask=%#x interval_ea=%#x delay_usec=%llu\n",
                     m2k_current_task_item(k), io, mask, send, static_cast<unsigned long long>(period));
    return m2k_arm_metronome(k, io, M2_TIMERCMD_METRONOME_USEC, info, mask, period);
}

// Returns 0xFFFFFFFF both when no kernel is bound and when the kernel reports VBL 0, else 0. The
// callback has to be the variant that skips the liveness query, as the kernel's lock is already
// held when it runs.
uint32_t m2_guest_timer_vbl_tick(void) {
    if (!gk_bound()) return 0xFFFFFFFFu;
    // The words are written under the kernel's lock, before the request reads
    // as done, so the task that waits for it (on its own thread) sees them.
    const uint32_t vbl = m2k_signal_vbl_publishing(g_gk.kernel, gk_publish_live_io_completion);
    return vbl == 0 ? 0xFFFFFFFFu : 0;
}

}  // extern "C"
