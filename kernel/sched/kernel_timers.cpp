// Timing built into IO requests: one-shot timers (microsecond delays),
// metronomes (periodic signals), VBL-counted timers, the kernel's VBL count
// and the rebasing of deadlines after a save state is restored.
#include <atomic>

#include "kernel/sched/guest_kernel.h"

namespace {

constexpr uint64_t kMaxNs = UINT64_MAX;

// On while the timers run on the frame clock; one switch for the process,
// set before the guest starts.
std::atomic<bool> g_frame_clock{false};

// The frame clock's time at a VBL count: 60 VBLs a second.
uint64_t vbl_time_ns(uint64_t vbl_count) {
    return vbl_count / 60 * 1000000000ull + vbl_count % 60 * 1000000000ull / 60;
}

// Steps a metronome to now: true when it is due (however late, one signal;
// the next tick is the first after now).
bool metronome_due(KernelIoRequest& r, uint64_t now) {
    const uint64_t d = m2k_us_to_ns(r.metronome_period_us);
    if (now == kMaxNs) {  // the clock itself is at its end: everything is due
        r.metronome_deadline = kMaxNs;
        return true;
    }
    if (r.metronome_deadline == 0) r.metronome_deadline = m2k_saturating_add(now, d);
    if (r.metronome_deadline == kMaxNs || now < r.metronome_deadline) return false;
    if (d == 0) {
        r.metronome_deadline = now;
    } else {
        const uint64_t periods = (now - r.metronome_deadline) / d + 1;
        const uint64_t step = periods > kMaxNs / d ? kMaxNs : periods * d;
        r.metronome_deadline = m2k_saturating_add(r.metronome_deadline, step);
    }
    return true;
}

}  // namespace

extern "C" {

uint64_t m2k_us_to_ns(uint64_t us) { return us > 0x4189374BC6A7EFull ? kMaxNs : us * 1000ull; }

uint64_t m2k_deadline_after_us(uint64_t now, uint64_t us) { return m2k_saturating_add(now, m2k_us_to_ns(us)); }

uint64_t m2k_service_one_shot_timers_locked(M2Kernel* k, uint64_t now) {
    uint64_t earliest = 0;
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        const KernelIoRequest& r = k->ioreqs[i];
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT || !r.one_shot) continue;
        if (r.one_shot_deadline <= now) {
            m2k_io_complete_locked(k, i, 0);
        } else if (earliest == 0 || r.one_shot_deadline < earliest) {
            earliest = r.one_shot_deadline;
        }
    }
    return earliest;
}

uint64_t m2k_service_metronomes_locked(M2Kernel* k, Item owner, uint32_t mask, uint64_t now) {
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    uint32_t* pending = caller ? &caller->pending_signals : &k->host_pending_signals;
    uint64_t earliest = 0;
    for (KernelIoRequest& r : k->ioreqs) {
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT || r.owner != owner || !(r.metronome_signal & mask)) continue;
        if (metronome_due(r, now)) *pending |= r.metronome_signal;
        if (r.metronome_deadline > now && r.metronome_deadline != kMaxNs &&
            (earliest == 0 || r.metronome_deadline < earliest))
            earliest = r.metronome_deadline;
    }
    return earliest;
}

void m2k_service_all_metronomes_locked(M2Kernel* k, uint64_t now) {
    for (KernelIoRequest& r : k->ioreqs) {
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT || !r.metronome_signal) continue;
        if (!metronome_due(r, now)) continue;
        // The owner alone: a host thread's request signals the host's set,
        // one whose task is gone signals nobody.
        if (m2k_task_slot_locked(k, r.owner) >= 0) {
            m2k_raise_signal_locked(k, r.owner, r.metronome_signal);
        } else if (r.owner == 0) {
            k->host_pending_signals |= r.metronome_signal;
            m2k_broadcast_locked(k);
        }
    }
}

void m2k_set_frame_clock(int on) { g_frame_clock.store(on != 0); }

int m2k_frame_clock(void) { return g_frame_clock.load() ? 1 : 0; }

uint64_t m2k_timer_now_ns(const M2Kernel* k) {
    if (!g_frame_clock.load()) return m2k_now_ns();
    return vbl_time_ns(__atomic_load_n(&k->vbl_count, __ATOMIC_ACQUIRE));
}

uint64_t m2k_timer_block_deadline(uint64_t deadline) { return g_frame_clock.load() ? 0 : deadline; }

uint32_t m2k_signal_vbl(M2Kernel* k) { return m2k_signal_vbl_publishing(k, nullptr); }

uint32_t m2k_signal_vbl_publishing(M2Kernel* k, M2kVblPublish publish) {
    if (m2k_lock(k) != 0) return 0;
    const uint64_t count = __atomic_add_fetch(&k->vbl_count, 1, __ATOMIC_ACQ_REL);
    if (g_frame_clock.load()) {
        // The frame clock moved: what fell due in this frame completes now,
        // in request order, before anything the VBL itself ends.
        const uint64_t now = vbl_time_ns(count);
        m2k_service_one_shot_timers_locked(k, now);
        m2k_service_all_metronomes_locked(k, now);
    }
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        KernelIoRequest& r = k->ioreqs[i];
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT || !r.vbl_timer) continue;
        ++r.vbl_counter;
        if (r.vbl_counter < r.vbl_target) continue;
        if (r.vbl_repeat) {
            if (r.vbl_repeat_signal) m2k_raise_signal_locked(k, r.owner, r.vbl_repeat_signal);
            r.vbl_counter = 0;
        } else {
            r.vbl_completion_count = count;
            if (publish) publish(m2k_ioreq_item(k, i), r.vbl_counter);
            m2k_io_complete_locked(k, i, 0);
        }
    }
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return static_cast<uint32_t>(count);
}

uint64_t m2k_vblank_count(M2Kernel* k) {
    if (m2k_lock(k) != 0) return 0;
    const uint64_t n = k->vbl_count;
    m2k_unlock(k);
    return n;
}

uint32_t m2k_vbl_completions_at(M2Kernel* k, uint64_t vbl_count, Item* out_items, uint32_t* out_actual,
                                uint32_t capacity) {
    if (m2k_lock(k) != 0) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        const KernelIoRequest& r = k->ioreqs[i];
        if (!r.in_use || r.state != M2K_IO_DONE || r.vbl_completion_count != vbl_count) continue;
        if (n < capacity) {
            if (out_items) out_items[n] = m2k_ioreq_item(k, i);
            if (out_actual) out_actual[n] = r.vbl_counter;
        }
        ++n;
    }
    m2k_unlock(k);
    return n;
}

int32_t m2k_ioreq_vbl_actual(M2Kernel* k, Item req, uint32_t* out_count) {
    if (!out_count) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot >= 0) *out_count = k->ioreqs[slot].vbl_counter;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

int32_t m2k_metronome_for_wait(M2Kernel* k, Item task, uint32_t wait_mask, uint32_t* out_signal_mask,
                               uint64_t* out_period_us) {
    if (!out_signal_mask || !out_period_us) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    int32_t result = M2K_ERR_EMPTY;
    for (const KernelIoRequest& r : k->ioreqs) {
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT || r.owner != task || !(r.metronome_signal & wait_mask)) continue;
        *out_signal_mask = r.metronome_signal;
        *out_period_us = r.metronome_period_us;
        result = 0;
        break;
    }
    m2k_unlock(k);
    return result;
}

void m2k_rebase_timer_deadlines_locked(M2Kernel* k) {
    const uint64_t now = m2k_timer_now_ns(k);
    for (KernelIoRequest& r : k->ioreqs) {
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT) continue;
        if (r.one_shot) r.one_shot_deadline = m2k_saturating_add(now, r.one_shot_deadline);
        if (r.metronome_signal) r.metronome_deadline = m2k_saturating_add(now, r.metronome_deadline);
    }
    // Sleeping waits recompute their wake-up deadlines.
    m2k_broadcast_all_locked(k);
}

void m2k_rebase_timer_deadlines(M2Kernel* k) {
    if (m2k_lock(k) != 0) return;
    m2k_rebase_timer_deadlines_locked(k);
    m2k_unlock(k);
}

}  // extern "C"
