// Task scheduling: the ready queue, quanta, handoffs and the run token.
//
// A task executes guest code only while it holds the run token. A task that
// wants the token is "ready"; the token goes to the best ready task (the
// ready head) whenever it is free. Handoffs and quantum expiry make the holder
// land itself ready and give the token up; blocking waits give it up and take
// it back before they return.
#include <cerrno>

#include "kernel/sched/guest_kernel.h"

namespace {

M2kHandoff no_handoff() { return M2kHandoff{-1, 0, 0}; }

M2kHandoff handoff_to(M2Kernel* k, int32_t slot) {
    if (slot < 0) return no_handoff();
    const KernelTaskSlot& t = k->tasks[slot];
    return M2kHandoff{slot, t.generation, t.boundary_count};
}

uint64_t elapsed_ticks(const KernelTaskSlot& t, uint64_t now) {
    return now > t.launch_time ? m2k_ns_to_ticks(now - t.launch_time) : 0;
}

void arm_deadline(KernelTaskSlot& t, uint64_t now) {
    t.deadline_armed = 1;
    t.quantum_deadline = m2k_saturating_add(now, m2k_ticks_to_ns(t.remaining_quantum));
}

// Starts counting the caller's quantum against a peer of its priority that
// became ready while the caller already ran: what is left of the quantum since
// the last launch is armed as the deadline.
void start_quantum_count(KernelTaskSlot& t, uint64_t now) {
    const uint64_t elapsed = elapsed_ticks(t, now);
    if (elapsed >= t.remaining_quantum) {
        t.remaining_quantum = 0;
        t.quantum_expired = 1;
        return;
    }
    t.remaining_quantum -= elapsed;
    t.launch_time = now;
    arm_deadline(t, now);
}

// The run token's holder while the host holds it (no task's slot).
constexpr int32_t kHostHolder = static_cast<int32_t>(M2K_MAX_TASKS);

}  // namespace

extern "C" {

// Wakes the host waiters and, when the run token is free, the task that is to
// take it next (tasks wait for the token on their own condition).
void m2k_broadcast_locked(M2Kernel* k) {
    pthread_cond_broadcast(&k->cond);
    if (k->run_token_holder == -1) {
        const int32_t head = m2k_ready_head_locked(k, -1);
        if (head >= 0) pthread_cond_signal(&k->task_cond[head]);
    }
}

int32_t m2k_ready_head_locked(M2Kernel* k, int32_t exclude) {
    int32_t best = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(M2K_MAX_TASKS); ++i) {
        if (i == exclude) continue;
        const KernelTaskSlot& t = k->tasks[i];
        // A restored slot that no thread runs can never take the run token.
        if (!t.ready || !t.in_use || m2k_task_terminal(&t) || !t.has_thread) continue;
        if (best < 0) { best = i; continue; }
        const KernelTaskSlot& b = k->tasks[best];
        if (t.priority != b.priority) {
            if (t.priority > b.priority) best = i;
        } else if (t.preempted != b.preempted) {
            if (t.preempted) best = i;
        } else if (t.preempted) {
            if (t.ready_sequence > b.ready_sequence) best = i;
        } else if (t.ready_sequence < b.ready_sequence) {
            best = i;
        }
    }
    return best;
}

void m2k_task_launch_locked(M2Kernel* k, uint32_t slot, uint64_t now) {
    KernelTaskSlot& t = k->tasks[slot];
    t.ready = 0;
    t.preempted = 0;
    t.ready_sequence = 0;
    t.launch_time = now;
    bool peer = false;
    for (uint32_t i = 0; i < M2K_MAX_TASKS && !peer; ++i) {
        const KernelTaskSlot& o = k->tasks[i];
        peer = i != slot && o.in_use && !m2k_task_terminal(&o) && o.ready && o.priority == t.priority;
    }
    if (peer) {
        arm_deadline(t, now);
    } else {
        t.deadline_armed = 0;
        t.quantum_deadline = 0;
    }
}

void m2k_task_land_ready_locked(M2Kernel* k, uint32_t slot, uint64_t now) {
    KernelTaskSlot& t = k->tasks[slot];
    const bool can_ready = t.in_use && !t.ready && !m2k_task_terminal(&t);
    if (t.quantum_expired) {
        t.quantum_expired = 0;
        t.remaining_quantum = t.quantum;
        if (can_ready) {
            t.ready = 1;
            t.preempted = 0;
            t.ready_sequence = ++k->fresh_ready_sequence;
        }
        return;
    }
    const uint64_t elapsed = elapsed_ticks(t, now);
    t.remaining_quantum = t.remaining_quantum > elapsed ? t.remaining_quantum - elapsed : 0;
    if (can_ready) {
        t.ready = 1;
        t.preempted = 1;
        t.ready_sequence = ++k->preempted_ready_sequence;
    }
}

void m2k_wake_task_locked(M2Kernel* k, int32_t slot) {
    if (slot < 0 || slot >= static_cast<int32_t>(M2K_MAX_TASKS)) return;
    // No signal here: a ready task is woken when the run token is free and it
    // is the ready head (m2k_broadcast_locked), which every waker calls next.
    KernelTaskSlot& t = k->tasks[slot];
    if (!t.in_use || t.ready || m2k_task_terminal(&t) || k->run_token_holder == slot) return;
    t.ready = 1;
    t.preempted = 0;
    t.ready_sequence = ++k->fresh_ready_sequence;
}

int m2k_wait_ends_locked(M2Kernel* k, uint32_t slot, M2kWaitEnd what, Item item, uint32_t mask) {
    if (slot >= M2K_MAX_TASKS || item == 0) return 0;
    const KernelTaskSlot& t = k->tasks[slot];
    if (!t.in_use) return 0;
    const bool on_port = t.waiting_on_port && t.awaited_port == item;
    switch (what) {
        case M2K_WAIT_END_PORT_GONE: return on_port || t.watched_port == item;
        case M2K_WAIT_END_PORT_QUEUED: {
            // The owner is handed its messages directly; everyone else
            // waiting on the port looks at the queue again.
            if (t.watched_port == item) return 1;
            const int32_t port = m2k_port_slot_locked(k, item);
            return on_port && port >= 0 && k->ports[port].owner != m2k_task_item_locked(k, slot);
        }
        case M2K_WAIT_END_MESSAGE_GONE: return t.waiting_on_port && t.awaited_message == item;
        case M2K_WAIT_END_TASK_ENDED: return t.awaited_task == item;
        case M2K_WAIT_END_IO_DONE: return t.awaited_ioreq == item;
        case M2K_WAIT_END_SIGNALS:
            return m2k_task_item_locked(k, slot) == item && t.waiting_for_signals && (t.signal_wait_mask & mask);
    }
    return 0;
}

void m2k_wake_waiters_locked(M2Kernel* k, M2kWaitEnd what, Item item, uint32_t mask) {
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
        if (m2k_wait_ends_locked(k, i, what, item, mask)) m2k_wake_task_locked(k, static_cast<int32_t>(i));
}

void m2k_broadcast_all_locked(M2Kernel* k) {
    pthread_cond_broadcast(&k->cond);
    for (pthread_cond_t& c : k->task_cond) pthread_cond_broadcast(&c);
}

int m2k_block_locked(M2Kernel* k, KernelTaskSlot* caller, uint64_t deadline_ns) {
    // An ended kernel wakes every waiter: none may go back to sleep on it.
    if (!k->live) return 0;
    pthread_cond_t* cond = caller ? &k->task_cond[caller - k->tasks] : &k->cond;
    ++k->sleepers;
    int rc = 0;
    if (deadline_ns == 0)
        m2_diagnostic_cond_wait(cond, &k->mutex);
    else
        rc = m2_diagnostic_cond_timedwait_monotonic(cond, &k->mutex, deadline_ns / 1000000000ull,
                                                   static_cast<uint32_t>(deadline_ns % 1000000000ull));
    --k->sleepers;
    if (!k->live && k->sleepers == 0) pthread_cond_broadcast(&k->cond);  // m2k_destroy waits for this
    return rc == ETIMEDOUT ? 1 : 0;
}

M2kHandoff m2k_ready_handoff_locked(M2Kernel* k, int32_t target) {
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (!caller || target < 0 || target >= static_cast<int32_t>(M2K_MAX_TASKS)) return no_handoff();
    const int32_t self = static_cast<int32_t>(caller - k->tasks);
    if (target == self) return no_handoff();
    const uint64_t now = m2k_now_ns();
    m2k_wake_task_locked(k, target);
    const KernelTaskSlot& t = k->tasks[target];
    if (caller->priority < t.priority) {
        m2k_task_land_ready_locked(k, static_cast<uint32_t>(self), now);
        return handoff_to(k, target);
    }
    if (caller->priority > t.priority) return no_handoff();
    if (!caller->quantum_expired) {
        if (caller->deadline_armed) return no_handoff();
        start_quantum_count(*caller, now);
        if (!caller->quantum_expired) return no_handoff();
    }
    m2k_task_land_ready_locked(k, static_cast<uint32_t>(self), now);
    return handoff_to(k, m2k_ready_head_locked(k, self));
}

int m2k_holds_run_token_locked(M2Kernel* k, const KernelTaskSlot* caller) {
    return caller && k->run_token_holder == static_cast<int32_t>(caller - k->tasks);
}

int m2k_cond_wait_locked(M2Kernel* k, uint64_t deadline_ns) { return m2k_block_locked(k, nullptr, deadline_ns); }

void m2k_run_token_acquire_locked(M2Kernel* k, KernelTaskSlot* caller) {
    if (!caller) return;
    const int32_t self = static_cast<int32_t>(caller - k->tasks);
    if (k->run_token_holder == self) return;
    if (!caller->ready) {
        caller->ready = 1;
        caller->preempted = 0;
        caller->ready_sequence = ++k->fresh_ready_sequence;
        m2k_broadcast_locked(k);
    }
    while (k->live && !(k->run_token_holder == -1 && m2k_ready_head_locked(k, -1) == self))
        m2k_block_locked(k, caller, 0);
    if (!k->live) return;
    k->run_token_holder = self;
    ++k->run_token_handoffs;
    m2k_task_launch_locked(k, static_cast<uint32_t>(self), m2k_now_ns());
}

void m2k_wait_ready_handoff_locked(M2Kernel* k, M2kHandoff target) {
    if (target.slot < 0) return;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (!caller) return;
    const int32_t self = static_cast<int32_t>(caller - k->tasks);
    if (!k->tasks[target.slot].in_use) {
        m2k_task_launch_locked(k, static_cast<uint32_t>(self), m2k_now_ns());
        return;
    }
    if (k->run_token_holder == self) k->run_token_holder = -1;
    m2k_broadcast_locked(k);
    m2k_run_token_acquire_locked(k, caller);
}

void m2k_wait_prepare_locked(M2Kernel* k, KernelTaskSlot* caller) {
    if (!caller) return;
    bool changed = caller->ready != 0;
    caller->ready_sequence = 0;
    caller->quantum_deadline = 0;
    caller->quantum_expired = 0;
    caller->deadline_armed = 0;
    caller->ready = 0;
    caller->preempted = 0;
    caller->remaining_quantum = caller->quantum;
    if (k->run_token_holder == static_cast<int32_t>(caller - k->tasks)) {
        k->run_token_holder = -1;
        changed = true;
    }
    if (changed) m2k_broadcast_locked(k);
}

void m2k_task_note_kernel_boundary(M2Kernel* k) {
    if (m2k_lock(k) != 0) return;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (!caller) {
        m2k_unlock(k);
        return;
    }
    const int32_t self = static_cast<int32_t>(caller - k->tasks);
    if (k->run_token_holder != self) m2k_run_token_acquire_locked(k, caller);
    const uint64_t now = m2k_now_ns();
    if (caller->deadline_armed && now >= caller->quantum_deadline) {
        caller->quantum_deadline = 0;
        caller->quantum_expired = 1;
        caller->deadline_armed = 0;
    }
    const int32_t head = m2k_ready_head_locked(k, self);
    M2kHandoff target = no_handoff();
    if (head >= 0) {
        const uint8_t head_pri = k->tasks[head].priority;
        // A peer of equal priority became ready while this task ran: its
        // quantum starts to count from here on.
        if (head_pri == caller->priority && !caller->quantum_expired && !caller->deadline_armed)
            start_quantum_count(*caller, now);
        if (head_pri > caller->priority || (caller->quantum_expired && head_pri >= caller->priority)) {
            m2k_task_land_ready_locked(k, static_cast<uint32_t>(self), now);
            target = handoff_to(k, head);
        }
    }
    ++caller->boundary_count;
    m2k_broadcast_locked(k);
    m2k_wait_ready_handoff_locked(k, target);
    m2k_unlock(k);
}

int32_t m2k_task_quantum_state(M2Kernel* k, Item task, M2kQuantumState* out) {
    if (!out) return M2K_ERR_DEAD;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    if (slot < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    const KernelTaskSlot& t = k->tasks[slot];
    out->quantum = t.quantum;
    out->remaining_quantum = t.remaining_quantum;
    out->ready_sequence = t.ready_sequence;
    out->quantum_expired = t.quantum_expired;
    out->ready = t.ready;
    out->preempted = t.preempted;
    out->deadline_armed = t.deadline_armed;
    m2k_unlock(k);
    return 0;
}

void m2k_host_wait_begin(M2Kernel* k) {
    if (m2k_lock(k) != 0) return;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (caller) m2k_wait_prepare_locked(k, caller);
    m2k_unlock(k);
}

void m2k_host_wait_end(M2Kernel* k) {
    if (m2k_lock(k) != 0) return;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (caller) m2k_run_token_acquire_locked(k, caller);
    m2k_unlock(k);
}

// Host waits of code with no kernel at hand (the command-list bridge): the
// calling task's own kernel, none on host threads.
void m2k_blocking_wait_begin(void) {
    if (M2Kernel* k = m2k_current_context()) m2k_host_wait_begin(k);
}

void m2k_blocking_wait_end(void) {
    if (M2Kernel* k = m2k_current_context()) m2k_host_wait_end(k);
}

int32_t m2k_host_hold_begin(M2Kernel* k, uint64_t bound_ns) {
    if (!k || m2k_lock(k) != 0) return 0;
    const uint64_t deadline = m2k_now_ns() + bound_ns;
    while (k->live && k->run_token_holder != -1 && m2k_now_ns() < deadline) m2k_block_locked(k, nullptr, deadline);
    const bool held = k->live && k->run_token_holder == -1;
    if (held) k->run_token_holder = kHostHolder;
    m2k_unlock(k);
    return held ? 1 : 0;
}

void m2k_host_hold_end(M2Kernel* k) {
    if (!k || m2k_lock(k) != 0) return;
    if (k->run_token_holder == kHostHolder) {
        k->run_token_holder = -1;
        m2k_broadcast_locked(k);
    }
    m2k_unlock(k);
}

void m2k_end_tasks(M2Kernel* k, void (*leave)(void)) {
    if (!k || !leave || m2k_lock(k) != 0) return;
    k->leave = leave;
    __atomic_store_n(&k->ending, 1, __ATOMIC_RELEASE);
    m2k_broadcast_all_locked(k);
    m2k_unlock(k);
}

void m2k_leave_if_ending(M2Kernel* k) {
    if (!k || !__atomic_load_n(&k->ending, __ATOMIC_ACQUIRE) || m2k_lock(k) != 0) return;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    void (*leave)(void) = k->ending && caller ? k->leave : nullptr;
    if (leave && !m2k_holds_run_token_locked(k, caller)) m2k_run_token_acquire_locked(k, caller);
    m2k_unlock(k);
    if (leave) leave();
}

uint64_t m2k_boundaries_crossed(M2Kernel* k) {
    if (!k || m2k_lock(k) != 0) return 0;
    uint64_t n = 0;
    for (const KernelTaskSlot& t : k->tasks) n += t.boundary_count;
    m2k_unlock(k);
    return n;
}

uint64_t m2k_run_token_handoffs(M2Kernel* k) {
    if (m2k_lock(k) != 0) return 0;
    const uint64_t n = k->run_token_handoffs;
    m2k_unlock(k);
    return n;
}

}  // extern "C"
