// Kernel tasks: creation, the task thread and its clean-up at the end,
// queries, joins, deletion, reclaiming a task's items and restoring tasks of
// a save state on new threads.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kernel/sched/guest_kernel.h"

namespace {

int start_thread(M2Kernel* k, uint32_t slot);

// Takes the slot out of scheduling, so a task whose thread has ended or will not run does not look
// ready. Priority and quantum length are kept.
void clear_schedule(KernelTaskSlot& t) {
    t.ready_sequence = 0;
    t.quantum_deadline = 0;
    t.deadline_armed = 0;
    t.ready = 0;
    t.preempted = 0;
}

// Hands every message the ended task still holds back to its sender with the
// "holder ended" result, or frees it when nobody waits for a reply.
void reply_held_messages(M2Kernel* k, Item self) {
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) {
        KernelMessage& m = k->messages[i];
        if (m.state != M2K_MSG_HELD || m.holder != self) continue;
        m.result = M2K_ERR_HOLDER_ENDED;
        m.state = M2K_MSG_REPLYING;
        // The result is noted on the port here, because port_index is set to -1 further down. The
        // range test covers messages that have no port.
        if (m.port_index >= 0 && m.port_index < static_cast<int32_t>(M2K_MAX_PORTS) && k->ports[m.port_index].in_use)
            k->ports[m.port_index].last_reply_result = M2K_ERR_HOLDER_ENDED;
        const int32_t reply = m2k_port_slot_locked(k, m.reply_port);
        if (reply < 0) {
            m2k_free_message_locked(k, i);
            continue;
        }
        // Set ahead of the routing call and taken back if that fails.
        m.reply_flag = 1;
        m.port_index = -1;
        m.queue_link = -1;
        if (m2k_route_reply_locked(k, i, static_cast<uint32_t>(reply), nullptr) != 0) m.reply_flag = 0;
    }
}

// Builds a message with the task's exit status and hands it to a waiter on the port, or else
// queues it and wakes the port's owner. It reads t.exit_status, so end_task must have stored that
// before. The caller holds the kernel lock.
int32_t send_exit_message(M2Kernel* k, const KernelTaskSlot& t, Item self) {
    const int32_t port = m2k_port_slot_locked(k, t.exit_notify_port);
    if (port < 0) return M2K_ERR_DEAD;
    int32_t index = -1;
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i)
        if (k->messages[i].state == M2K_MSG_FREE) { index = static_cast<int32_t>(i); break; }
    if (index < 0) return M2K_ERR_NONE_FREE;
    KernelMessage& m = k->messages[index];
    m = KernelMessage{};
    // Assigned after the reset above, which would otherwise wipe it.
    m.generation = m2k_next_generation_locked(k);
    m.state = M2K_MSG_QUEUED;
    m.port_index = port;
    m.data1 = self;
    // A word of 0 means none was given, and the task's own item takes its place.
    m.data2 = t.exit_notify_word ? t.exit_notify_word : self;
    m.result = t.exit_status;
    m.queue_link = -1;
    if (m2k_deliver_to_waiter_locked(k, static_cast<uint32_t>(port), static_cast<uint32_t>(index), nullptr)) return 0;
    if (m2k_append_to_port_locked(k, static_cast<uint32_t>(port), static_cast<uint32_t>(index)) != 0) {
        // A message that could not be queued belongs to nobody, so its slot is given back here.
        m2k_free_message_locked(k, static_cast<uint32_t>(index));
        return M2K_ERR_STATE;
    }
    m2k_wake_port_owner_locked(k, static_cast<uint32_t>(port), nullptr);
    return 0;
}

// The end of a task's thread. Everything the thread does happens before
// the unlock that publishes its end (the terminal state and has_thread
// cleared, in one locked step), so whoever waits for either may free the
// kernel at once: the thread touches nothing after that unlock. The
// diagnostic gate is left under the kernel mutex, which its lock order
// allows (kernel mutex first).
void end_task(M2Kernel* k, uint32_t slot, int32_t status) {
    // Locks the mutex directly instead of through m2k_lock, which can refuse: the end of a thread
    // has to be recorded in any case.
    pthread_mutex_lock(&k->mutex);
    KernelTaskSlot& t = k->tasks[slot];
    // Gives up the run token first, so that the tasks made ready below can get it.
    if (k->run_token_holder == static_cast<int32_t>(slot)) k->run_token_holder = -1;
    const Item self = t.in_use ? m2k_task_item_locked(k, slot) : 0;
    // Semaphores go on to their waiters while self still names the task. A self of 0, from a slot
    // no longer in use, is ignored by the call.
    m2k_semaphores_release_task_locked(k, self);
    m2k_broadcast_locked(k);
    if (self) reply_held_messages(k, self);
    clear_schedule(t);
    t.exit_status = status;
    // A negative status counts as failure. That includes the -1 the trampoline starts with, should
    // there be no entry to call.
    t.state = status < 0 ? M2K_TASK_FAILED : M2K_TASK_COMPLETED;
    m2k_wake_waiters_locked(k, M2K_WAIT_END_TASK_ENDED, self, 0);
    const int32_t creator = m2k_task_slot_locked(k, t.creator);
    // The creator may be gone by now, or may not have been a task, in which case no slot is found.
    // The bit is made pending before the creator is woken, so it finds the signal.
    if (creator >= 0 && creator != static_cast<int32_t>(slot)) {
        k->tasks[creator].pending_signals |= M2K_SIGNAL_CHILD_ENDED;
        m2k_wake_waiters_locked(k, M2K_WAIT_END_SIGNALS, t.creator, M2K_SIGNAL_CHILD_ENDED);
    }
    if (t.exit_notify_port) {
        const int32_t rc = send_exit_message(k, t, self);
        if (rc != 0)
            std::fprintf(stderr, "[m2k] exit status message to port %#x failed: %d\n", t.exit_notify_port, rc);
    }
    m2_diagnostic_task_leave(slot);
    t.has_thread = 0;
    // An abandon that found this thread already past the launch gate marked
    // its slot too; only a thread at the gate takes its mark, so the mark
    // goes with this thread rather than abandon the slot's next launch.
    k->launch_abandon &= ~(1u << slot);
    m2k_broadcast_locked(k);
    pthread_mutex_unlock(&k->mutex);
}

// A new thread passes through three stages: it waits at the launch gate, becomes the current task
// and takes the run token, then calls the entry without the kernel mutex. Until it has the token
// no guest code runs. Its argument points into the kernel, so it is read before end_task publishes
// the end.
void* task_trampoline(void* arg) {
    const TaskLaunchRecord* rec = static_cast<const TaskLaunchRecord*>(arg);
    M2Kernel* k = rec->kernel;
    const uint32_t slot = rec->slot;
    pthread_mutex_lock(&k->mutex);
    KernelTaskSlot& t = k->tasks[slot];
    while (k->launch_hold) pthread_cond_wait(&k->cond, &k->mutex);
    // Leaves without calling the entry. The task keeps the state it had, and no exit status,
    // signal or message is produced. The mark is used up here, so a later launch in this slot runs
    // normally.
    if (k->launch_abandon & (1u << slot)) {
        k->launch_abandon &= ~(1u << slot);
        clear_schedule(t);
        m2_diagnostic_task_leave(slot);
        t.has_thread = 0;
        m2k_broadcast_locked(k);
        pthread_mutex_unlock(&k->mutex);
        return nullptr;
    }
    t.state = M2K_TASK_RUNNING;
    // Must precede the token request and the entry call, since kernel calls made by this thread
    // find their caller through it.
    m2k_set_current_task(k, &t);
    pthread_mutex_unlock(&k->mutex);

    m2_diagnostic_task_enter(slot);

    pthread_mutex_lock(&k->mutex);
    m2k_run_token_acquire_locked(k, &t);
    // Copied under the mutex, so that the slot is not read once it is released. The pointer entry
    // wins if both are set.
    const M2kEntryPtr entry_ptr = t.entry_ptr;
    void* const entry_ptr_argument = t.entry_ptr_argument;
    const M2kEntry32 entry32 = t.entry32;
    const uint32_t entry_argument = t.entry_argument;
    pthread_mutex_unlock(&k->mutex);

    int32_t status = -1;
    if (entry_ptr)
        status = entry_ptr(k, entry_ptr_argument);
    else if (entry32)
        status = entry32(k, entry_argument);

    // From here on the thread is not a task: nothing it does parks.
    m2k_set_current_task(nullptr, nullptr);
    end_task(k, slot, status);
    return nullptr;
}

// Runs under the kernel lock, so the new thread cannot get past its first mutex lock until the
// caller has finished the slot and unlocked. The launch record lives in the kernel rather than on
// this stack because the thread may read it after this function has returned.
int start_thread(M2Kernel* k, uint32_t slot) {
    // Counts down to one forced failure. A value of 2 lets two starts through and fails the third,
    // which leaves -1, the value for off.
    if (k->failing_thread_start >= 0 && k->failing_thread_start-- == 0) return -1;
    k->launch[slot] = TaskLaunchRecord{k, slot};
    k->tasks[slot].has_thread = 1;
    m2_diagnostic_task_reserve(slot);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No one joins these threads with pthread_join; has_thread tells when one is finished.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, task_trampoline, &k->launch[slot]);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Undoes the reservation and the mark made above, so the slot does not seem to have a
        // thread that never started.
        m2_diagnostic_task_leave(slot);
        k->tasks[slot].has_thread = 0;
        return -1;
    }
    return 0;
}

// Fills the first unused slot and starts its thread, all in one locked step. Returns 0 without an
// entry, a usable kernel, a free slot or a thread.
Item create_task(M2Kernel* k, M2kEntry32 entry32, uint32_t arg32, M2kEntryPtr entry_ptr, void* arg_ptr,
                 uint8_t priority, Item exit_port, uint32_t exit_word) {
    if (!entry32 && !entry_ptr) return 0;
    if (m2k_lock(k) != 0) return 0;
    int32_t slot = -1;
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
        if (!k->tasks[i].in_use) { slot = static_cast<int32_t>(i); break; }
    if (slot < 0) {
        m2k_unlock(k);
        return 0;
    }
    // Remembered so that end_task can signal the creator. It is 0 when the caller is not a task.
    const Item creator = m2k_caller_item_locked(k);
    KernelTaskSlot& t = k->tasks[slot];
    t = KernelTaskSlot{};
    // A fresh generation is taken after the reset, setting this task apart from earlier users of
    // the slot.
    t.generation = m2k_next_generation_locked(k);
    t.in_use = 1;
    t.state = M2K_TASK_STARTED;
    t.priority = priority;
    t.quantum = M2K_QUANTUM_TICKS;
    t.remaining_quantum = M2K_QUANTUM_TICKS;
    t.launch_time = m2k_now_ns();
    t.entry32 = entry32;
    t.entry_argument = arg32;
    t.entry_ptr = entry_ptr;
    t.entry_ptr_argument = arg_ptr;
    t.creator = creator;
    t.exit_notify_port = exit_port;
    t.exit_notify_word = exit_word;
    t.allocated_signals = M2K_TASK_RESERVED_SIGNALS;
    // Ready before its thread has run at all. The counter goes up with each task, so tasks created
    // in a row are numbered in that order.
    t.ready = 1;
    t.ready_sequence = ++k->fresh_ready_sequence;
    if (start_thread(k, static_cast<uint32_t>(slot)) != 0) {
        // Only these two need undoing to make the slot available again; the next creation resets
        // the rest.
        t.in_use = 0;
        t.ready = 0;
        m2k_unlock(k);
        return 0;
    }
    const Item item = m2k_task_item_locked(k, static_cast<uint32_t>(slot));
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return item;
}

// Gives a restored task a new thread. The two public callers differ only in the state they expect:
// started for a task that had not run yet, running for one that goes on from where it was.
int32_t rehydrate(M2Kernel* k, Item task, M2kEntryPtr entry, void* arg, uint8_t state) {
    if (!entry) return M2K_ERR_DEAD;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    if (slot < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    KernelTaskSlot& t = k->tasks[slot];
    // Only a slot without an entry and in the expected state qualifies. A second call for the same
    // task is turned away, because the first one has set entry_ptr.
    if (t.entry32 || t.entry_ptr || t.entry_ptr_argument || t.state != state) {
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    t.entry_ptr = entry;
    t.entry_ptr_argument = arg;
    t.state = state;
    // Ready from now on, as a created task is: the kernel, not the order in
    // which the host's threads happen to start, says which restored task
    // runs first, and until each has had its turn the guest is not idle (a
    // thread not scheduled yet would otherwise look parked, and the host
    // would go on without the work that task still has to do).
    t.ready = 1;
    t.preempted = 0;
    t.ready_sequence = ++k->fresh_ready_sequence;
    int32_t result = 0;
    if (start_thread(k, static_cast<uint32_t>(slot)) != 0) {
        // The task ends up terminal rather than half restored, so a join returns the error and the
        // slot can be deleted. The steps of end_task, such as signalling the creator, are not
        // taken.
        t.entry_ptr = nullptr;
        t.entry_ptr_argument = nullptr;
        t.state = M2K_TASK_FAILED;
        t.exit_status = M2K_ERR_STATE;
        clear_schedule(t);
        result = M2K_ERR_STATE;
    }
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return result;
}

}  // namespace

extern "C" {

// Starts at priority 0, which m2k_set_task_priority would accept only with force.
Item m2k_create_task(M2Kernel* k, M2kEntry32 entry, uint32_t arg) {
    return create_task(k, entry, arg, nullptr, nullptr, 0, 0, 0);
}

Item m2k_create_task_ex(M2Kernel* k, M2kEntryPtr entry, void* arg) {
    return create_task(k, nullptr, 0, entry, arg, 0, 0, 0);
}

Item m2k_create_task_ex_priority(M2Kernel* k, M2kEntryPtr entry, void* arg, uint8_t priority) {
    return create_task(k, nullptr, 0, entry, arg, priority, 0, 0);
}

// When the task ends, its status goes to exit_port as a message carrying exit_word, or the task's
// item if that word is 0.
Item m2k_create_task_ex_notify_priority(M2Kernel* k, M2kEntryPtr entry, void* arg, uint8_t priority, Item exit_port,
                                        uint32_t exit_word) {
    return create_task(k, nullptr, 0, entry, arg, priority, exit_port, exit_word);
}

// Returns 0 for a thread that is not a task and also when the kernel cannot be locked.
Item m2k_current_task_item(M2Kernel* k) {
    if (m2k_lock(k) != 0) return 0;
    const Item item = m2k_caller_item_locked(k);
    m2k_unlock(k);
    return item;
}

int32_t m2k_task_priority(M2Kernel* k, Item task, uint8_t* out) {
    if (!out || m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    if (slot >= 0) *out = k->tasks[slot].priority;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

// Returns the previous priority on success, also through out_old if given. Only the low 8 bits
// count, so 300 is taken as 44. Without force the value must lie between 10 and 199.
int32_t m2k_set_task_priority(M2Kernel* k, Item task, uint32_t priority, int32_t force, uint8_t* out_old) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    int32_t result;
    const uint8_t p = static_cast<uint8_t>(priority & 0xFF);
    if (slot < 0) {
        result = M2K_ERR_DEAD;
    } else if (!force && (p < 10 || p > 199)) {
        result = M2K_ERR_BAD_PRIORITY;
    } else {
        result = k->tasks[slot].priority;
        if (out_old) *out_old = k->tasks[slot].priority;
        k->tasks[slot].priority = p;
        // Lets blocked threads look again, since a changed priority can change which of them
        // should run.
        m2k_broadcast_locked(k);
    }
    m2k_unlock(k);
    return result;
}

// State and status are read under one lock and so belong together. The status is the entry's
// result only once the state is terminal.
int32_t m2k_query_task(M2Kernel* k, Item task, uint32_t* out_state, uint32_t* out_status) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    if (slot >= 0) {
        if (out_state) *out_state = k->tasks[slot].state;
        if (out_status) *out_status = static_cast<uint32_t>(k->tasks[slot].exit_status);
    }
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

// Waits for the task to end and returns its exit status. The item is looked up anew on each pass,
// because the slot may be deleted while the caller is blocked; the join then reports the task as
// dead.
int32_t m2k_join_task(M2Kernel* k, Item task) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    int32_t result;
    for (;;) {
        const int32_t slot = m2k_task_slot_locked(k, task);
        // An ending kernel breaks off the join for tasks only. Other threads go on waiting until
        // the task ends or the kernel is no longer live.
        if (slot < 0 || !k->live || (k->ending && caller)) {
            result = M2K_ERR_DEAD;
            break;
        }
        if (caller == &k->tasks[slot]) {
            result = M2K_ERR_STATE;  // a task waiting for its own end would wait forever
            break;
        }
        if (m2k_task_terminal(&k->tasks[slot])) {
            // A task needs the run token before it returns to its own code. The target can be
            // deleted while it waits for that, so the status is not read until the next pass has
            // found the slot again.
            if (caller && !m2k_holds_run_token_locked(k, caller)) {
                m2k_run_token_acquire_locked(k, caller);
                continue;
            }
            result = k->tasks[slot].exit_status;
            break;
        }
        if (caller) {
            // Records the target only for the time the caller is blocked.
            caller->awaited_task = task;
            m2k_wait_prepare_locked(k, caller);
        }
        m2k_block_locked(k, caller, 0);
        if (caller) caller->awaited_task = 0;
    }
    m2k_unlock(k);
    m2k_leave_if_ending(k);
    return result;
}

int32_t m2k_delete_task(M2Kernel* k, Item task) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_task_slot_locked(k, task);
    int32_t result = 0;
    if (slot < 0) {
        result = M2K_ERR_DEAD;
    } else if (!m2k_task_terminal(&k->tasks[slot])) {
        result = M2K_ERR_STATE;
    } else {
        KernelTaskSlot& t = k->tasks[slot];
        // Kept across the reset, so the empty slot still carries the number of its last task
        // instead of 0.
        const uint32_t generation = t.generation;
        t = KernelTaskSlot{};
        t.generation = generation;
        m2k_broadcast_locked(k);
    }
    m2k_unlock(k);
    return result;
}

// Frees the I/O requests, messages and ports of the calling task. A failure does not stop the
// sweep: the rest is still freed, but the first error is returned in place of the count.
int32_t m2k_reclaim_current_task_items(M2Kernel* k) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (!caller) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    const Item self = m2k_caller_item_locked(k);
    int32_t error = 0;
    int32_t freed = 0;
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        if (!k->ioreqs[i].in_use || k->ioreqs[i].owner != self) continue;
        if (m2k_delete_ioreq_locked(k, i) < 0) {
            if (!error) error = M2K_ERR_STATE;
        } else {
            ++freed;
        }
    }
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) {
        KernelMessage& m = k->messages[i];
        if (m.state == M2K_MSG_FREE || m.creator != self) continue;
        // A queued message must be unlinked first, or the port's queue would still lead to the
        // freed slot. If unlinking fails, the message is kept.
        if (m.state == M2K_MSG_QUEUED) {
            const int32_t rc = m2k_unlink_queued_message_locked(k, i);
            if (rc < 0) {
                if (!error) error = rc;
                continue;
            }
        }
        m2k_free_message_locked(k, i);
        ++freed;
    }
    // Ports come after messages, so a port whose queue held only the task's own messages is empty
    // by now. One such message and its port count as 2 freed; with a message from another task
    // left in the queue, the port stays and an error is reported.
    for (KernelPort& p : k->ports) {
        if (!p.in_use || p.owner != self) continue;
        if (p.queue_head != -1 || p.queued_count != 0) {
            if (!error) error = M2K_ERR_STATE;
            continue;
        }
        // The signal bit that came with the port returns to the task. This must happen before the
        // release, while the port's fields can still be read.
        if (p.signal_owned && p.signal_mask) caller->allocated_signals &= ~p.signal_mask;
        m2k_release_port_locked(k, static_cast<uint32_t>(&p - k->ports));
        ++freed;
    }
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return error ? error : freed;
}

int32_t m2k_rehydrate_task_ex(M2Kernel* k, Item task, M2kEntryPtr entry, void* arg) {
    return rehydrate(k, task, entry, arg, M2K_TASK_STARTED);
}

int32_t m2k_rehydrate_task_ex_continuation(M2Kernel* k, Item task, M2kEntryPtr entry, void* arg) {
    return rehydrate(k, task, entry, arg, M2K_TASK_RUNNING);
}

// While the hold is on, new threads stop at the gate in task_trampoline before they become
// running. Lifting it needs the broadcast, as they sleep on the condition.
void m2k_hold_launches(M2Kernel* k, int32_t hold) {
    if (m2k_lock(k) != 0) return;
    k->launch_hold = hold ? 1 : 0;
    m2k_broadcast_locked(k);
    m2k_unlock(k);
}

// Sends threads waiting at the launch gate away without running their tasks, then waits until the
// threads noted at the start are gone. Returns 0 when they are, or -1 on timeout or if the kernel
// cannot be locked.
int32_t m2k_abandon_held_launches(M2Kernel* k, uint32_t timeout_ms) {
    if (m2k_lock(k) != 0) return -1;
    uint32_t held = 0;
    // One bit per slot in a 32-bit mask, so M2K_MAX_TASKS must not exceed 32. It covers threads
    // already past the gate as well, and those have to end by themselves within the time allowed.
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
        if (k->tasks[i].has_thread) held |= 1u << i;
    // With no hold in force nothing is marked, and the call only waits. The marks are set in the
    // same locked step that lifts the hold, so a thread released from the gate sees its mark.
    k->launch_abandon |= k->launch_hold ? held : 0;
    k->launch_hold = 0;
    m2k_broadcast_locked(k);
    timespec deadline{};
    // The deadline is absolute, so repeated wake-ups do not extend it, and k->cond must be set up
    // for the monotonic clock as well.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second. With 1500 ms from a time at 700000000 ns, the sum is
    // 1200000000 ns, which becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int32_t rc = 0;
    for (;;) {
        bool left = true;
        for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
            if ((held >> i) & 1u) left = left && !k->tasks[i].has_thread;
        if (left) break;
        if (pthread_cond_timedwait(&k->cond, &k->mutex, &deadline) == ETIMEDOUT) {
            rc = -1;
            break;
        }
    }
    m2k_unlock(k);
    return rc;
}

// Lets that many thread starts succeed and makes the next one fail: 0 fails the very next start,
// and a negative number turns this off.
void m2k_fail_thread_start_after(M2Kernel* k, int32_t starts) {
    if (m2k_lock(k) != 0) return;
    k->failing_thread_start = starts < 0 ? -1 : starts;
    m2k_unlock(k);
}

}  // extern "C"
