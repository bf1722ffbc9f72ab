// Message ports: creation with their signal, deletion, queries and the wait
// for a port's queue to fill.
#include "kernel/sched/guest_kernel.h"

namespace {

// Ports live in a fixed table inside the kernel, and the entry points here work on them under the
// kernel lock. Creation claims a free slot and returns a handle carrying the slot's generation;
// deletion, queries and waits resolve that handle again under the lock. A port also carries one
// signal bit, either supplied by the creator or allocated from the creator's own set and returned
// on deletion. Releasing a port ends waits on it through the scheduler's wake functions.
bool single_bit(uint32_t m) { return m != 0 && (m & (m - 1)) == 0; }

}  // namespace

extern "C" {

Item m2k_create_msgport_va(M2Kernel* k, const M2kTag* tags, uint32_t count) {
    uint32_t name_word = 0, user_word = 0, tag_mask = 0;
    m2k_find_tag(tags, count, 1, &name_word);
    const bool has_mask = m2k_find_tag(tags, count, 10, &tag_mask);
    m2k_find_tag(tags, count, 11, &user_word);
    if (m2k_lock(k) != 0) return 0;
    int32_t slot = -1;
    for (uint32_t i = 0; i < M2K_MAX_PORTS && slot < 0; ++i)
        if (!k->ports[i].in_use) slot = static_cast<int32_t>(i);
    if (slot < 0) {
        m2k_unlock(k);
        return 0;
    }
    KernelPort& p = k->ports[slot];
    p = KernelPort{};
    p.generation = m2k_next_generation_locked(k);
    p.in_use = 1;
    p.name_word = name_word;
    p.user_word = user_word;
    // -1 marks an empty queue; the zero left by the reset would make m2k_wait_port return at once
    // and m2k_delete_msgport refuse.
    p.queue_head = -1;
    p.queue_tail = -1;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    p.owner = m2k_caller_item_locked(k);
    // A mask of 0 or with several bits, such as 0x300 (0x300 & 0x2FF leaves 0x200), falls through
    // to allocation. A supplied bit leaves signal_owned at 0, so deletion does not free it.
    if (has_mask && single_bit(tag_mask)) {
        p.signal_mask = tag_mask;
    } else {
        // A port raises only bits 8 to 30, so its own bit is taken from
        // those: a bit 31 would be allocated but never raised.
        uint32_t* allocated = caller ? &caller->allocated_signals : &k->host_allocated_signals;
        for (uint32_t b = 8; b <= 30; ++b) {
            if (*allocated & (1u << b)) continue;
            *allocated |= 1u << b;
            p.signal_mask = 1u << b;
            p.signal_owned = 1;
            break;
        }
    }
    // Generation 3 in slot 2 gives 0x3020 plus the kind bits.
    const Item item = (p.generation << 12) | (static_cast<uint32_t>(slot) << 4) | M2K_KIND_PORT;
    m2k_unlock(k);
    return item;
}

Item m2k_create_msgport(M2Kernel* k) { return m2k_create_msgport_va(k, nullptr, 0); }

int32_t m2k_delete_msgport(M2Kernel* k, Item port) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_port_slot_locked(k, port);
    if (slot < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    KernelPort& p = k->ports[slot];
    if (p.queued_count != 0 || p.queue_head != -1) {
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    if (p.signal_owned && p.signal_mask) {
        const int32_t owner = m2k_task_slot_locked(k, p.owner);
        if (owner >= 0) {
            k->tasks[owner].allocated_signals &= ~p.signal_mask;
            // Pending goes too, or the bit's next user would see a stale signal.
            k->tasks[owner].pending_signals &= ~p.signal_mask;
        } else {
            k->host_allocated_signals &= ~p.signal_mask;
            k->host_pending_signals &= ~p.signal_mask;
        }
    }
    m2k_release_port_locked(k, static_cast<uint32_t>(slot));
    // The release only marks waiting tasks ready; this broadcast does the actual waking.
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return 0;
}

void m2k_release_port_locked(M2Kernel* k, uint32_t slot) {
    KernelPort& p = k->ports[slot];
    // Built before the reset, because waiters are matched by the full handle. The caller must hold
    // the lock.
    const Item port = (p.generation << 12) | (slot << 4) | M2K_KIND_PORT;
    const uint32_t generation = p.generation;
    p = KernelPort{};
    p.generation = generation;
    p.queue_head = -1;
    p.queue_tail = -1;
    // Waits on this port end with -1.
    m2k_wake_waiters_locked(k, M2K_WAIT_END_PORT_GONE, port, 0);
}

int32_t m2k_msgport_info(M2Kernel* k, Item port, uint32_t* out_signal_mask, uint32_t* out_user_word) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_port_slot_locked(k, port);
    if (slot >= 0) {
        if (out_signal_mask) *out_signal_mask = k->ports[slot].signal_mask;
        if (out_user_word) *out_user_word = k->ports[slot].user_word;
    }
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

int32_t m2k_wait_port(M2Kernel* k, Item port) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    int32_t result = 0;
    for (;;) {
        // Looked up again on each pass, since the port can be deleted while the caller sleeps.
        const int32_t slot = m2k_port_slot_locked(k, port);
        if (slot < 0 || !k->live || (k->ending && caller)) {
            result = M2K_ERR_DEAD;
            break;
        }
        const KernelPort& p = k->ports[slot];
        if (p.queue_head != -1 || p.queued_count != 0) break;
        if (caller) {
            // Watching only: messages are still queued, never handed over.
            caller->watched_port = port;
            // Gives up the run token so other tasks can run, and clears the ready flag that the
            // last wake set.
            m2k_wait_prepare_locked(k, caller);
        }
        m2k_block_locked(k, caller, 0);
    }
    if (caller) {
        caller->watched_port = 0;
        // A caller that slept must regain the token before guest code resumes; one that found a
        // message at once still holds it.
        if (!m2k_holds_run_token_locked(k, caller)) m2k_run_token_acquire_locked(k, caller);
    }
    m2k_unlock(k);
    m2k_leave_if_ending(k);
    return result;
}

}  // extern "C"
