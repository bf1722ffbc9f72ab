// Message queue primitives shared by sends, replies, IO completions and the
// clean-up at a task's end: queue links, appending and unlinking, direct
// delivery to a waiting port owner and raising a port's signal.
#include "runtime/guest_kernel.h"

namespace {

// The generation sits from bit 12 up and the slot from bit 4, so generation 3 in slot 5 gives
// 0x3050 with the kind ORed in. An item recorded under an older generation no longer equals the
// one built here.
Item port_item(M2Kernel* k, uint32_t slot) { return (k->ports[slot].generation << 12) | (slot << 4) | M2K_KIND_PORT; }

// A task whose wait the caller has just ended: a task caller computes the
// handoff to it (at most one per operation), any other caller just marks it
// ready.
void notify_woken(M2Kernel* k, int32_t slot, M2kHandoff* handoff) {
    // A negative handoff slot means that this operation has not computed a handoff yet.
    if (handoff && handoff->slot < 0 && m2k_caller_task_locked(k))
        *handoff = m2k_ready_handoff_locked(k, slot);
    else
        m2k_wake_task_locked(k, slot);
}

}  // namespace

extern "C" {

// Keeps -1 free as the end-of-queue mark: 0 to 255 stay as they are, 256 becomes -2 and 1023
// becomes -769.
int32_t m2k_queue_link_encode(uint32_t index) {
    return index < 256 ? static_cast<int32_t>(index) : 254 - static_cast<int32_t>(index);
}

// Reverses the encoding, so -2 gives 256. The end mark (-1) and a value outside both ranges (-2)
// are both negative, which lets callers test for below zero.
int32_t m2k_queue_link_decode(int32_t link) {
    if (link == -1) return -1;
    if (link >= 0 && link <= 255) return link;
    if (link <= -2 && link >= -769) return 254 - link;
    return -2;
}

// The message must not be on a queue already: its queue_link is overwritten, which would cut off
// whatever followed it.
int32_t m2k_append_to_port_locked(M2Kernel* k, uint32_t port_slot, uint32_t index) {
    KernelPort& p = k->ports[port_slot];
    const int32_t link = m2k_queue_link_encode(index);
    if (p.queue_tail == -1) {
        // A head without a tail is inconsistent, and the call stops before it has changed
        // anything.
        if (p.queue_head != -1) return M2K_ERR_STATE;
        p.queue_head = link;
    } else {
        const int32_t tail = m2k_queue_link_decode(p.queue_tail);
        if (tail < 0) return M2K_ERR_STATE;
        k->messages[tail].queue_link = link;
    }
    p.queue_tail = link;
    ++p.queued_count;
    KernelMessage& m = k->messages[index];
    m.state = M2K_MSG_QUEUED;
    m.port_index = static_cast<int32_t>(port_slot);
    m.queue_link = -1;
    return 0;
}

// Walks the queue of each port in use instead of relying on the message's port_index. The
// message's state and port_index stay as they were, so the caller has to set them.
int32_t m2k_unlink_queued_message_locked(M2Kernel* k, uint32_t index) {
    const int32_t wanted = m2k_queue_link_encode(index);
    for (KernelPort& p : k->ports) {
        if (!p.in_use || (p.queue_head == -1 && p.queued_count == 0)) continue;
        int32_t prev = -1;
        int32_t link = p.queue_head;
        for (uint32_t steps = 0; link != -1; ++steps) {
            const int32_t at = m2k_queue_link_decode(link);
            // A queue cannot hold more messages than the table does, so a longer walk means that
            // the links form a loop.
            if (at < 0 || steps >= M2K_MAX_MESSAGES) return M2K_ERR_STATE;
            if (link == wanted) {
                const int32_t next = k->messages[at].queue_link;
                if (p.queued_count == 0) return M2K_ERR_STATE;
                if (prev < 0)
                    p.queue_head = next;
                else
                    k->messages[prev].queue_link = next;
                // prev is a plain index and must be encoded again. Removing 300 from the queue 3,
                // 300 leaves 3 as tail; removing a sole message leaves both ends at -1.
                if (p.queue_tail == link) p.queue_tail = prev < 0 ? -1 : m2k_queue_link_encode(static_cast<uint32_t>(prev));
                --p.queued_count;
                k->messages[at].queue_link = -1;
                return 0;
            }
            prev = at;
            link = k->messages[at].queue_link;
        }
    }
    return M2K_ERR_EMPTY;
}

// Returns 1 when the waiting owner took the message and 0 when the caller still has to queue it;
// nothing is changed on 0.
int m2k_deliver_to_waiter_locked(M2Kernel* k, uint32_t port_slot, uint32_t index, M2kHandoff* handoff) {
    const int32_t slot = m2k_task_slot_locked(k, k->ports[port_slot].owner);
    if (slot < 0) return 0;
    KernelTaskSlot& t = k->tasks[slot];
    const Item msg = m2k_message_item_locked(k, index);
    if (!t.waiting_on_port || t.awaited_port != port_item(k, port_slot)) return 0;
    // An awaited_message of 0 accepts any message at the port.
    if (t.awaited_message != 0 && t.awaited_message != msg) return 0;
    KernelMessage& m = k->messages[index];
    if (m.reply_flag) {
        m.state = M2K_MSG_IDLE;
        m.reply_flag = 0;
    } else {
        m.state = M2K_MSG_HELD;
    }
    m.holder = k->ports[port_slot].owner;
    m.port_index = -1;
    m.queue_link = -1;
    // The result is stored and the wait flag cleared before the wake, so the task finds both in
    // place when it runs.
    t.delivered_message = msg;
    t.waiting_on_port = 0;
    notify_woken(k, slot, handoff);
    m2k_broadcast_locked(k);
    return 1;
}

void m2k_wake_port_owner_locked(M2Kernel* k, uint32_t port_slot, M2kHandoff* handoff) {
    const KernelPort& p = k->ports[port_slot];
    // Drops the low eight bits and bit 31 of the port's mask; with nothing left there is nobody to
    // signal.
    const uint32_t m = p.signal_mask & 0x7FFFFF00u;
    if (m == 0) return;
    const int32_t owner = m2k_task_slot_locked(k, p.owner);
    if (owner >= 0) {
        KernelTaskSlot& t = k->tasks[owner];
        t.pending_signals |= m;
        if (t.waiting_for_signals && (t.signal_wait_mask & m)) {
            m2k_broadcast_locked(k);
            notify_woken(k, owner, handoff);
        }
    } else {
        // The owner is not a task here, so the signal is kept for the host and also given to each
        // live task.
        k->host_pending_signals |= m;
        for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
            KernelTaskSlot& t = k->tasks[i];
            if (!t.in_use || m2k_task_terminal(&t)) continue;
            t.pending_signals |= m;
            if (t.waiting_for_signals && (t.signal_wait_mask & m)) m2k_wake_task_locked(k, static_cast<int32_t>(i));
        }
    }
    m2k_broadcast_locked(k);
}

// Only the generation survives the reset.
void m2k_free_message_locked(M2Kernel* k, uint32_t index) {
    KernelMessage& m = k->messages[index];
    const uint32_t generation = m.generation;
    m = KernelMessage{};
    m.generation = generation;
    m.port_index = -1;
    m.queue_link = -1;
}

int32_t m2k_route_reply_locked(M2Kernel* k, uint32_t index, uint32_t port_slot, M2kHandoff* handoff) {
    // Queueing comes second, so a reply handed straight to a waiter neither joins the queue nor
    // raises the port's signal.
    if (m2k_deliver_to_waiter_locked(k, port_slot, index, handoff)) return 0;
    const int32_t rc = m2k_append_to_port_locked(k, port_slot, index);
    if (rc != 0) return rc;
    m2k_wake_port_owner_locked(k, port_slot, handoff);
    return 0;
}

}  // extern "C"
