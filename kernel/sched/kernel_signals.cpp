// Signals: 32 bits per task (and one shared pair for threads that are not
// tasks) raised by senders and consumed by polls and waits.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kernel/sched/guest_kernel.h"

namespace {

// Shared by all threads of the process, hence atomic.
std::atomic<uint32_t> g_signal_trace_count{0};

// The environment is tested first, so calls made with the trace off do not use up the 256 lines.
bool trace_line_allowed() {
    if (!std::getenv("M2_SIGNAL_TRACE")) return false;
    return g_signal_trace_count.fetch_add(1) < 256;
}

// Points into a task slot or at the kernel's shared pair, so writes go straight to the real
// signals. Use it only under the kernel lock.
struct SignalSet {
    uint32_t* allocated;
    uint32_t* pending;
};

SignalSet caller_set(M2Kernel* k, KernelTaskSlot* caller) {
    if (caller) return {&caller->allocated_signals, &caller->pending_signals};
    return {&k->host_allocated_signals, &k->host_pending_signals};
}

// The shared body of both waits; `one` consumes only the lowest bit.
int32_t wait_signal(M2Kernel* k, uint32_t mask, bool one) {
    // An empty mask could never be satisfied, so it is refused instead of waiting for good.
    if (mask == 0) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    const Item self = m2k_caller_item_locked(k);
    SignalSet set = caller_set(k, caller);
    bool first_pass = true;
    for (;;) {
        // A task leaves the wait once the kernel is ending, with whatever bits it has, possibly
        // none. Threads that are not tasks keep waiting.
        if (k->ending && caller) break;
        const uint64_t now = m2k_timer_now_ns(k);
        // Due timers are serviced on each pass before the pending bits are tested, so a signal
        // they raise is seen at once. The earlier of the two deadlines wins and 0 means none: 500
        // and 300 give 300, while 0 and 300 also give 300. The single-bit wait does not service
        // one-shot timers.
        uint64_t deadline = one ? 0 : m2k_service_one_shot_timers_locked(k, now);
        const uint64_t metronome = m2k_service_metronomes_locked(k, self, mask, now);
        if (metronome && (!deadline || metronome < deadline)) deadline = metronome;
        if (*set.pending & mask) {
            if (!caller || m2k_holds_run_token_locked(k, caller)) break;
            // The wait is over: take the run token back, then look again (the
            // bits may have been freed in the meantime).
            m2k_run_token_acquire_locked(k, caller);
            if (!k->live) break;
            continue;
        }
        if (caller) {
            // These fields describe the task only while it is blocked; they are set just before
            // and cleared right after.
            caller->waiting_for_signals = 1;
            caller->signal_wait_mask = mask;
            m2k_wait_prepare_locked(k, caller);
        }
        // Done once per wait. Repeating it after each wake-up could make several waiting threads
        // keep waking one another.
        if (first_pass) m2k_broadcast_locked(k);
        first_pass = false;
        m2k_block_locked(k, caller, m2k_timer_block_deadline(deadline));
        if (caller) {
            caller->waiting_for_signals = 0;
            caller->signal_wait_mask = 0;
        }
        if (!k->live) break;
    }
    const uint32_t got = *set.pending & mask;
    // Adding 1 to the complement isolates the lowest set bit: 0x14 gives 0x04, and 0x10 stays
    // pending for the next wait.
    const uint32_t r = one ? (got & (~got + 1)) : got;
    *set.pending &= ~r;
    m2k_broadcast_locked(k);
    if (trace_line_allowed())
        std::fprintf(stderr, "[m2k-signal] %s task=%p mask=%#x got=%#x\n", one ? "wait1" : "wait",
                     static_cast<void*>(caller), mask, r);
    m2k_unlock(k);
    // Must come after the unlock, so that a thread leaving here does not take the kernel lock with
    // it.
    m2k_leave_if_ending(k);
    return static_cast<int32_t>(r);
}

}  // namespace

extern "C" {

// A bit of -1 picks the lowest free one, so with bits 0, 1 and 3 allocated the result is 2. A bit
// asked for by number is refused when already allocated. The set is the calling task's own, or the
// shared one for other threads.
int32_t m2k_alloc_signal(M2Kernel* k, int32_t bit) {
    if (bit < -1 || bit > 31) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    SignalSet set = caller_set(k, m2k_caller_task_locked(k));
    int32_t result = M2K_ERR_NONE_FREE;
    if (bit == -1) {
        for (int32_t b = 0; b < 32; ++b) {
            if (!(*set.allocated & (1u << b))) {
                *set.allocated |= 1u << b;
                result = b;
                break;
            }
        }
    } else if (*set.allocated & (1u << bit)) {
        result = M2K_ERR_STATE;
    } else {
        *set.allocated |= 1u << bit;
        result = bit;
    }
    m2k_unlock(k);
    return result;
}

void m2k_free_signal(M2Kernel* k, uint32_t bit) {
    if (bit > 31 || m2k_lock(k) != 0) return;
    const uint32_t m = 1u << bit;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (caller) {
        caller->allocated_signals &= ~m;
        caller->pending_signals &= ~m;
    } else {
        k->host_allocated_signals &= ~m;
        k->host_pending_signals &= ~m;
        // m2k_raise_host_signal_locked copies shared signals into the tasks, so freeing a shared
        // bit must also clear those copies. The tasks' own allocations stay.
        for (KernelTaskSlot& t : k->tasks) t.pending_signals &= ~m;
    }
    m2k_broadcast_locked(k);
    m2k_unlock(k);
}

// Clears the bit in the named set only: with task 0 the copies in the tasks remain, unlike in
// m2k_free_signal. An unknown task is ignored.
void m2k_free_signal_for_task(M2Kernel* k, Item task, uint32_t bit) {
    if (bit > 31 || m2k_lock(k) != 0) return;
    const uint32_t m = 1u << bit;
    if (task == 0) {
        k->host_allocated_signals &= ~m;
        k->host_pending_signals &= ~m;
    } else {
        const int32_t slot = m2k_task_slot_locked(k, task);
        if (slot >= 0) {
            k->tasks[slot].allocated_signals &= ~m;
            k->tasks[slot].pending_signals &= ~m;
        }
    }
    m2k_broadcast_locked(k);
    m2k_unlock(k);
}

int32_t m2k_send_signal(M2Kernel* k, Item task, uint32_t bit) {
    if (bit > 31) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const uint32_t m = 1u << bit;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    M2kHandoff handoff{-1, 0, 0};
    KernelTaskSlot* target = nullptr;
    uint32_t pending_after;
    if (task == 0) {
        // Task 0 means the sender itself when a running task calls. From elsewhere it raises the
        // shared signal, which also reaches the live tasks.
        if (caller && caller->state == M2K_TASK_RUNNING) {
            caller->pending_signals |= m;
            pending_after = caller->pending_signals;
        } else {
            m2k_raise_host_signal_locked(k, m);
            pending_after = k->host_pending_signals;
        }
    } else {
        const int32_t slot = m2k_task_slot_locked(k, task);
        if (slot < 0) {
            m2k_unlock(k);
            return M2K_ERR_DEAD;
        }
        target = &k->tasks[slot];
        // The new bit is passed along because it is not in pending_signals yet. A different task
        // that sends may have to yield to the target, so a handoff is prepared; a thread that is
        // no task, or a task signalling itself, only marks the target ready.
        if (m2k_wait_ends_locked(k, static_cast<uint32_t>(slot), M2K_WAIT_END_SIGNALS, task, m)) {
            if (caller && caller != target)
                handoff = m2k_ready_handoff_locked(k, slot);
            else
                m2k_wake_task_locked(k, slot);
        }
        target->pending_signals |= m;
        pending_after = target->pending_signals;
    }
    m2k_broadcast_locked(k);
    if (trace_line_allowed())
        std::fprintf(stderr, "[m2k-signal] send task=%p bit=%d pending=%#x sender_pri=%u target_pri=%u preempt=%u\n",
                     static_cast<void*>(target), static_cast<int>(bit), pending_after,
                     caller ? static_cast<unsigned>(caller->priority) : 0u,
                     target ? static_cast<unsigned>(target->priority) : 0u, handoff.slot >= 0 ? 1u : 0u);
    // Comes last because the sender may park here. By then the bit is stored and the target finds
    // it when it runs.
    m2k_wait_ready_handoff_locked(k, handoff);
    m2k_unlock(k);
    return 0;
}

// Each live task gets its own copy of the bits, so one task consuming a signal leaves it pending
// for the others and in the shared pair. The copy is stored before the task is woken. The caller
// holds the kernel lock.
void m2k_raise_host_signal_locked(M2Kernel* k, uint32_t mask) {
    k->host_pending_signals |= mask;
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        KernelTaskSlot& t = k->tasks[i];
        if (!t.in_use || m2k_task_terminal(&t)) continue;
        t.pending_signals |= mask;
        m2k_wake_waiters_locked(k, M2K_WAIT_END_SIGNALS, m2k_task_item_locked(k, i), mask);
    }
}

// Never waits for a signal: it services due timers so their bits count, then takes the pending
// bits in the mask. The result is 0 when none are set.
int32_t m2k_poll_signal(M2Kernel* k, uint32_t mask) {
    if (mask == 0) return M2K_ERR_ARG;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    const uint64_t now = m2k_timer_now_ns(k);
    m2k_service_one_shot_timers_locked(k, now);
    m2k_service_metronomes_locked(k, m2k_caller_item_locked(k), mask, now);
    SignalSet set = caller_set(k, caller);
    const uint32_t r = *set.pending & mask;
    *set.pending &= ~r;
    m2k_unlock(k);
    m2k_leave_if_ending(k);
    return static_cast<int32_t>(r);
}

int32_t m2k_wait_signal(M2Kernel* k, uint32_t mask) { return wait_signal(k, mask, false); }
int32_t m2k_wait_signal_one(M2Kernel* k, uint32_t mask) { return wait_signal(k, mask, true); }

// Only looks: nothing is consumed and no timers are serviced. The output is left untouched for an
// unknown task.
int32_t m2k_task_signal_bits(M2Kernel* k, Item task, uint32_t* out) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    if (slot >= 0 && out) *out = k->tasks[slot].pending_signals;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

// Returns 0 both for an empty set and for a kernel that cannot be locked.
uint32_t m2k_signal_allocated_mask(M2Kernel* k) {
    if (m2k_lock(k) != 0) return 0;
    const uint32_t r = *caller_set(k, m2k_caller_task_locked(k)).allocated;
    m2k_unlock(k);
    return r;
}

}  // extern "C"

