// Semaphores: recursive locks with an optional shared mode. One owner holds a
// semaphore exclusively, or an owner and up to 12 further holders share it;
// other lockers queue first come, first served whatever their priorities.
#include "kernel/sched/guest_kernel.h"

namespace {

// Stands for a caller that has no task item. All such threads share this one id, so their locks
// nest as if a single locker had taken them.
constexpr uint32_t kHostLocker = 0xFFFFFFFFu;
constexpr uint32_t kFlagWait = 1;
constexpr uint32_t kFlagShared = 2;

// A handle is the base plus the array index, so this needs no lock. It proves only the range;
// callers test in_use once they hold the kernel lock.
int32_t semaphore_index(uint32_t handle) {
    if (handle < M2K_SEMAPHORE_BASE || handle >= M2K_SEMAPHORE_BASE + M2K_MAX_SEMAPHORES) return -1;
    return static_cast<int32_t>(handle - M2K_SEMAPHORE_BASE);
}

uint32_t locker_id(M2Kernel* k) {
    const Item self = m2k_caller_item_locked(k);
    return self ? self : kHostLocker;
}

// A nonzero count marks an entry as used, so ids in empty entries are ignored. The owner is kept
// apart in s.owner and is not found here.
int32_t holder_entry(const KernelSemaphore& s, uint32_t id) {
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i)
        if (s.holder_counts[i] != 0 && s.holder_ids[i] == id) return static_cast<int32_t>(i);
    return -1;
}

int32_t free_holder_entry(const KernelSemaphore& s) {
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i)
        if (s.holder_counts[i] == 0) return static_cast<int32_t>(i);
    return -1;
}

// Closes the gap by shifting, which keeps the arrival order: removing index 1 from A, B, C leaves
// A, C. The index must be below waiter_count, or the decrement would drop the wrong waiter.
void pop_waiter(KernelSemaphore& s, uint32_t at) {
    for (uint32_t i = at; i + 1 < s.waiter_count; ++i) {
        s.waiter_ids[i] = s.waiter_ids[i + 1];
        s.waiter_shared[i] = s.waiter_shared[i + 1];
    }
    --s.waiter_count;
    s.waiter_ids[s.waiter_count] = 0;
    s.waiter_shared[s.waiter_count] = 0;
}

// Marks a granted waiter ready; returns its slot (or -1 for no task).
int32_t wake_locker(M2Kernel* k, uint32_t id) {
    const int32_t slot = m2k_task_slot_locked(k, id);
    m2k_wake_task_locked(k, slot);
    return slot;
}

// The owner count reached 0: pass the semaphore to a remaining shared holder
// or to the oldest waiters. Returns the granted task of highest priority.
int32_t pass_on(M2Kernel* k, KernelSemaphore& s) {
    // The first remaining holder moves into the owner fields with its full nesting count, and its
    // entry is emptied so that nobody is owner and holder at once. With holder B at count 2, B
    // becomes owner with count 2. It already has the semaphore, so nobody is woken and the queue
    // stays as it is.
    if (s.shared_mode) {
        for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) {
            if (s.holder_counts[i] == 0) continue;
            s.owner = s.holder_ids[i];
            s.owner_count = s.holder_counts[i];
            s.holder_ids[i] = 0;
            s.holder_counts[i] = 0;
            return -1;
        }
    }
    if (s.waiter_count == 0) {
        s.owner = 0;
        s.owner_count = 0;
        s.shared_mode = 0;
        return -1;
    }
    // Ownership is written here on the waiter's behalf, before it is woken; the loop in
    // m2k_lock_semaphore only looks whether it has been granted.
    s.owner = s.waiter_ids[0];
    s.owner_count = 1;
    s.shared_mode = s.waiter_shared[0];
    pop_waiter(s, 0);
    int32_t best = wake_locker(k, s.owner);
    // A shared grant takes along the shared waiters directly behind it and stops at the first
    // exclusive one. A queue of S1, S2, X, S3 makes S1 owner and S2 holder, while X and S3 keep
    // waiting.
    while (s.shared_mode && s.waiter_count > 0 && s.waiter_shared[0]) {
        const int32_t e = free_holder_entry(s);
        if (e < 0) break;
        s.holder_ids[e] = s.waiter_ids[0];
        s.holder_counts[e] = 1;
        const int32_t slot = wake_locker(k, s.waiter_ids[0]);
        pop_waiter(s, 0);
        // On equal priority the earlier waiter stays the choice, as only a strictly higher one
        // replaces it.
        if (slot >= 0 && (best < 0 || k->tasks[slot].priority > k->tasks[best].priority)) best = slot;
    }
    return best;
}

bool holds(const KernelSemaphore& s, uint32_t id) { return s.owner == id || holder_entry(s, id) >= 0; }

}  // namespace

extern "C" {

int32_t m2k_create_semaphore(M2Kernel* k) {
    if (m2k_lock(k) != 0) return 0;
    // Remains 0 when no slot is free, the same answer as for a kernel that cannot be locked.
    int32_t handle = 0;
    for (uint32_t i = 0; i < M2K_MAX_SEMAPHORES; ++i) {
        KernelSemaphore& s = k->semaphores[i];
        if (s.in_use) continue;
        s = KernelSemaphore{};
        s.in_use = 1;
        handle = static_cast<int32_t>(M2K_SEMAPHORE_BASE + i);
        break;
    }
    m2k_unlock(k);
    return handle;
}

// Gives 1 when the semaphore is held on return, 0 when it is taken and the caller did not ask to
// wait, and otherwise an error code.
int32_t m2k_lock_semaphore(M2Kernel* k, uint32_t handle, uint32_t flags) {
    const int32_t index = semaphore_index(handle);
    if (index < 0) return M2K_ERR_DEAD;
    if (flags > 3) return M2K_ERR_SEM_FLAGS;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelSemaphore& s = k->semaphores[index];
    if (!s.in_use) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    const uint32_t c = locker_id(k);
    const uint8_t shared = (flags & kFlagShared) ? 1 : 0;
    int32_t result;
    if (s.owner == 0) {
        s.owner = c;
        s.owner_count = 1;
        s.shared_mode = shared;
        result = 1;
    } else if (s.owner == c) {
        // An exclusive owner may nest either kind of lock and stays exclusive. A shared owner may
        // nest only shared ones, since others may be holding it too.
        if (!s.shared_mode || shared) {
            ++s.owner_count;
            result = 1;
        } else {
            result = M2K_ERR_SEM_FLAGS;
        }
    } else if (!shared && holder_entry(s, c) >= 0) {
        // A shared holder asking for exclusive access would wait for itself.
        result = M2K_ERR_SEM_FLAGS;
    } else if (shared && s.shared_mode && holder_entry(s, c) >= 0) {
        // A holder nests even while others queue. Sending it to the queue could leave it behind an
        // exclusive waiter that is itself waiting for this holder to let go.
        ++s.holder_counts[holder_entry(s, c)];
        result = 1;
    } else if (shared && s.shared_mode && s.waiter_count == 0) {
        // New sharers join only while the queue is empty, so a waiting exclusive locker is not
        // overtaken. A full holder table is an error here even with kFlagWait set.
        const int32_t e = free_holder_entry(s);
        if (e >= 0) {
            s.holder_ids[e] = c;
            s.holder_counts[e] = 1;
            result = 1;
        } else {
            result = M2K_ERR_STATE;
        }
    } else if (!(flags & kFlagWait)) {
        result = 0;
    } else {
        KernelTaskSlot* caller = m2k_caller_task_locked(k);
        // Only a task can park in the queue, and the queue is bounded.
        if (!caller || s.waiter_count >= M2K_SEM_SLOTS) {
            result = M2K_ERR_STATE;
        } else {
            s.waiter_ids[s.waiter_count] = c;
            s.waiter_shared[s.waiter_count] = shared;
            ++s.waiter_count;
            for (;;) {
                if (!s.in_use || !k->live) {
                    result = M2K_ERR_DEAD;
                    break;
                }
                // The grant may arrive while another task has the run token. After getting the
                // token back the loop starts over, so a kernel that died meanwhile is noticed
                // before success is reported.
                if (holds(s, c)) {
                    if (m2k_holds_run_token_locked(k, caller)) {
                        result = 1;
                        break;
                    }
                    m2k_run_token_acquire_locked(k, caller);
                    continue;
                }
                m2k_wait_prepare_locked(k, caller);
                m2k_block_locked(k, caller, 0);
            }
        }
    }
    m2k_unlock(k);
    return result;
}

int32_t m2k_unlock_semaphore(M2Kernel* k, uint32_t handle) {
    const int32_t index = semaphore_index(handle);
    if (index < 0) return M2K_ERR_DEAD;
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelSemaphore& s = k->semaphores[index];
    if (!s.in_use) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    const uint32_t c = locker_id(k);
    int32_t result = 0;
    if (s.owner == c) {
        if (s.owner_count == 0) {
            result = M2K_ERR_SEM_NOT_HELD;
        } else if (--s.owner_count == 0) {
            // Every granted waiter is marked ready at once; the unlocker then
            // hands off to the most urgent of them (it parks only when that
            // one outranks it).
            const int32_t granted = pass_on(k, s);
            m2k_broadcast_locked(k);
            if (granted >= 0) m2k_wait_ready_handoff_locked(k, m2k_ready_handoff_locked(k, granted));
        }
    } else {
        // A shared holder that leaves wakes nobody, because the owner still has the semaphore. The
        // queue moves on only when the owner's count reaches 0 and no holder is left to take over.
        const int32_t e = holder_entry(s, c);
        if (e < 0) {
            result = M2K_ERR_SEM_NOT_HELD;
        } else if (--s.holder_counts[e] == 0) {
            s.holder_ids[e] = 0;
        }
    }
    m2k_unlock(k);
    return result;
}

// Drops what an ended task holds or waits for, at any nesting depth. Its queue and holder entries
// go first, so that pass_on cannot grant the semaphore back to it. Task 0 is refused because an
// owner of 0 means a free semaphore. The caller holds the kernel lock and does the broadcast.
void m2k_semaphores_release_task_locked(M2Kernel* k, Item task) {
    if (task == 0) return;
    for (KernelSemaphore& s : k->semaphores) {
        if (!s.in_use) continue;
        // The index stays put after a removal, since the next waiter has moved into the same
        // place.
        for (uint32_t i = 0; i < s.waiter_count;) {
            if (s.waiter_ids[i] == task)
                pop_waiter(s, i);
            else
                ++i;
        }
        for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) {
            if (s.holder_counts[i] != 0 && s.holder_ids[i] == task) {
                s.holder_ids[i] = 0;
                s.holder_counts[i] = 0;
                break;
            }
        }
        if (s.owner == task) pass_on(k, s);
    }
}

}  // extern "C"
