// Messages: creation, sending, taking, waiting, replying and deletion, and the
// queue primitives shared with IO completions and the clean-up at a task's
// end (queue links, appending and unlinking, direct delivery to a waiting port
// owner, raising a port's signal).
#include "kernel/sched/guest_kernel.h"

namespace {

// Packs a port slot into its item: generation from bit 12, slot from bit 4, kind in the low four
// bits. Generation 2 and slot 3 give 0x2030 plus the kind.
Item port_item(M2Kernel* k, uint32_t slot) { return (k->ports[slot].generation << 12) | (slot << 4) | M2K_KIND_PORT; }

// A task whose wait the caller has just ended: a task caller computes the
// handoff to it (at most one per operation), any other caller just marks it
// ready.
void notify_woken(M2Kernel* k, int32_t slot, M2kHandoff* handoff) {
    if (handoff && handoff->slot < 0 && m2k_caller_task_locked(k))
        *handoff = m2k_ready_handoff_locked(k, slot);
    else
        m2k_wake_task_locked(k, slot);
}

// Adds a mask to a live task's pending bits or, for any other owner, to the
// host pending bits and every live, non-terminal task's; wakes the signal
// waiters it satisfies (a task caller may hand the processor to the owner).
void raise_signal(M2Kernel* k, Item owner, uint32_t m, M2kHandoff* handoff) {
    const int32_t slot = m2k_task_slot_locked(k, owner);
    if (slot >= 0) {
        KernelTaskSlot& t = k->tasks[slot];
        // The bits are stored whether or not the task is waiting for them; the test below decides
        // just whether it is woken now.
        t.pending_signals |= m;
        if (m2k_wait_ends_locked(k, static_cast<uint32_t>(slot), M2K_WAIT_END_SIGNALS, owner, m))
            notify_woken(k, slot, handoff);
        return;
    }
    m2k_raise_host_signal_locked(k, m);
}

}  // namespace

extern "C" {

// Turns a message index into a link value that can never be -1, the end-of-queue mark. Indexes 0
// to 255 stand for themselves and higher ones count down from -2: 256 gives -2, 300 gives -46,
// 1023 gives -769. Index 255 is the last plain one, as 254 - 255 would collide with the mark.
int32_t m2k_queue_link_encode(uint32_t index) {
    return index < 256 ? static_cast<int32_t>(index) : 254 - static_cast<int32_t>(index);
}

// Inverse of the encoding: -46 gives 254 + 46 = 300. The end mark gives -1 and a value outside
// both ranges gives -2, so a negative answer is never a usable index.
int32_t m2k_queue_link_decode(int32_t link) {
    if (link == -1) return -1;
    if (link >= 0 && link <= 255) return link;
    if (link <= -2 && link >= -769) return 254 - link;
    return -2;
}

// Links a message at the tail of a port's queue. The caller holds the lock and must make sure the
// message is in no queue, as its link is overwritten. Both error returns come before the first
// write, so after a failure the queue and message are as they were.
int32_t m2k_append_to_port_locked(M2Kernel* k, uint32_t port_slot, uint32_t index) {
    KernelPort& p = k->ports[port_slot];
    const int32_t link = m2k_queue_link_encode(index);
    if (p.queue_tail == -1) {
        // An empty queue has -1 in both head and tail. A head without a tail means the queue is
        // inconsistent, and appending would drop whatever the head refers to.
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

// Removes a message from whichever port queue holds it, by walking the queues of the ports in use
// instead of relying on the message's port_index. Returns M2K_ERR_EMPTY when no queue has it and
// M2K_ERR_STATE when a queue is malformed.
int32_t m2k_unlink_queued_message_locked(M2Kernel* k, uint32_t index) {
    const int32_t wanted = m2k_queue_link_encode(index);
    for (KernelPort& p : k->ports) {
        if (!p.in_use || (p.queue_head == -1 && p.queued_count == 0)) continue;
        int32_t prev = -1;
        int32_t link = p.queue_head;
        for (uint32_t steps = 0; link != -1; ++steps) {
            const int32_t at = m2k_queue_link_decode(link);
            // A sound queue cannot hold more entries than the message table, so the step limit
            // ends a walk over links that form a loop.
            if (at < 0 || steps >= M2K_MAX_MESSAGES) return M2K_ERR_STATE;
            if (link == wanted) {
                const int32_t next = k->messages[at].queue_link;
                if (p.queued_count == 0) return M2K_ERR_STATE;
                if (prev < 0)
                    p.queue_head = next;
                else
                    k->messages[prev].queue_link = next;
                // prev is a decoded index and must be encoded again for the tail. With messages 5,
                // 300, 7 queued, removing 7 sets the tail to -46, the link for 300. Removing a
                // sole entry sets it to -1, and the head has just become -1 too.
                if (p.queue_tail == link) p.queue_tail = prev < 0 ? -1 : m2k_queue_link_encode(static_cast<uint32_t>(prev));
                --p.queued_count;
                // Just the link is reset; state and port_index keep their queued values. The two
                // deletion paths that call this free the message right after.
                k->messages[at].queue_link = -1;
                return 0;
            }
            prev = at;
            link = k->messages[at].queue_link;
        }
    }
    return M2K_ERR_EMPTY;
}

// Hands a message straight to the port's owner if that task is asleep waiting for it, bypassing
// the queue. Returns 1 when handed over; 0 means nothing changed and the caller has to queue the
// message.
int m2k_deliver_to_waiter_locked(M2Kernel* k, uint32_t port_slot, uint32_t index, M2kHandoff* handoff) {
    const int32_t slot = m2k_task_slot_locked(k, k->ports[port_slot].owner);
    if (slot < 0) return 0;
    KernelTaskSlot& t = k->tasks[slot];
    const Item msg = m2k_message_item_locked(k, index);
    if (!t.waiting_on_port || t.awaited_port != port_item(k, port_slot)) return 0;
    // An awaited message of 0 accepts whatever arrives; otherwise this must be the exact one the
    // task asked for.
    if (t.awaited_message != 0 && t.awaited_message != msg) return 0;
    KernelMessage& m = k->messages[index];
    // A reply is back with its receiver for good and becomes idle, ready to be sent again. Other
    // messages become held, the state a reply call requires.
    if (m.reply_flag) {
        m.state = M2K_MSG_IDLE;
        m.reply_flag = 0;
    } else {
        m.state = M2K_MSG_HELD;
    }
    m.holder = k->ports[port_slot].owner;
    m.port_index = -1;
    m.queue_link = -1;
    t.delivered_message = msg;
    // Cleared at the handover, not when the task gets to run. A second message arriving in between
    // fails the waiting test above and is queued, so it cannot overwrite delivered_message.
    t.waiting_on_port = 0;
    notify_woken(k, slot, handoff);
    m2k_broadcast_locked(k);
    return 1;
}

// Called after a message has been queued: tells port waiters to look again and raises the port's
// signal for its owner. With a signal mask of 0x80000101 the owner gets 0x100, as the top bit and
// the low eight are dropped.
void m2k_wake_port_owner_locked(M2Kernel* k, uint32_t port_slot, M2kHandoff* handoff) {
    // Tasks waiting on the port that are not handed messages from it (a
    // non-owner's port wait, or a wait for the queue to fill) look again.
    m2k_wake_waiters_locked(k, M2K_WAIT_END_PORT_QUEUED, port_item(k, port_slot), 0);
    const KernelPort& p = k->ports[port_slot];
    // Only bits 8 to 30 are ever raised by a port.
    const uint32_t m = p.signal_mask & 0x7FFFFF00u;
    if (m != 0) raise_signal(k, p.owner, m, handoff);
    m2k_broadcast_locked(k);
}

// Signal entry point for callers that make no handoff: a satisfied task is just marked ready. A
// zero mask raises nothing but still broadcasts.
void m2k_raise_signal_locked(M2Kernel* k, Item owner, uint32_t mask) {
    if (mask != 0) raise_signal(k, owner, mask, nullptr);
    m2k_broadcast_locked(k);
}

// Returns a message entry to the free state. The caller must have unlinked a queued message first,
// because the reset wipes the link that later entries hang from. Waiters are woken before the
// reset, while the entry still describes the message they named.
void m2k_free_message_locked(M2Kernel* k, uint32_t index) {
    // A task waiting on its port for exactly this message learns that it is
    // gone (its wait ends with -1).
    m2k_wake_waiters_locked(k, M2K_WAIT_END_MESSAGE_GONE, m2k_message_item_locked(k, index), 0);
    KernelMessage& m = k->messages[index];
    const uint32_t generation = m.generation;
    m = KernelMessage{};
    m.generation = generation;
    // -1 stands for "no port" and "no next message"; 0 would name port slot 0 and message 0.
    m.port_index = -1;
    m.queue_link = -1;
}

// Gets a finished reply to its port: direct handover first, otherwise queue it and wake the owner.
// The caller fills in the message and sets reply_flag beforehand, since handover and taking both
// decide the new state from that flag.
int32_t m2k_route_reply_locked(M2Kernel* k, uint32_t index, uint32_t port_slot, M2kHandoff* handoff) {
    if (m2k_deliver_to_waiter_locked(k, port_slot, index, handoff)) return 0;
    const int32_t rc = m2k_append_to_port_locked(k, port_slot, index);
    if (rc != 0) return rc;
    m2k_wake_port_owner_locked(k, port_slot, handoff);
    return 0;
}

// Claims the first free entry for the caller as an idle message and returns its index, or -1 when
// the table is full. The creator is also the first holder.
int32_t m2k_new_message_locked(M2Kernel* k, Item reply_port) {
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) {
        KernelMessage& m = k->messages[i];
        if (m.state != M2K_MSG_FREE) continue;
        const Item self = m2k_caller_item_locked(k);
        m = KernelMessage{};
        m.generation = m2k_next_generation_locked(k);
        m.state = M2K_MSG_IDLE;
        m.port_index = -1;
        m.creator = self;
        m.holder = self;
        m.reply_port = reply_port;
        m.queue_link = -1;
        return static_cast<int32_t>(i);
    }
    return -1;
}

// Takes a message off one port's queue without blocking. A negative wanted takes the oldest;
// otherwise the queue is searched for that index, and other messages keep their order.
// M2K_ERR_EMPTY covers both an empty queue and a wanted message that is not in it, and
// M2K_ERR_STATE means bad links or count.
int32_t m2k_take_message_locked(M2Kernel* k, uint32_t port_slot, int32_t wanted, uint32_t* out_index) {
    KernelPort& p = k->ports[port_slot];
    int32_t prev = -1;
    int32_t link = p.queue_head;
    int32_t found = -1;
    for (uint32_t steps = 0; link != -1; ++steps) {
        const int32_t at = m2k_queue_link_decode(link);
        if (at < 0 || steps >= M2K_MAX_MESSAGES) return M2K_ERR_STATE;
        if (wanted < 0 || at == wanted) {
            found = at;
            break;
        }
        prev = at;
        link = k->messages[at].queue_link;
    }
    if (found < 0) return M2K_ERR_EMPTY;
    // Checked before anything is unlinked, as the decrement below would otherwise wrap.
    if (p.queued_count == 0) return M2K_ERR_STATE;
    KernelMessage& m = k->messages[found];
    if (prev < 0)
        p.queue_head = m.queue_link;
    else
        k->messages[prev].queue_link = m.queue_link;
    // link still holds the encoded value of the removed message here, so it can be compared with
    // the tail directly. Its predecessor becomes the tail, or -1 if it was the head.
    if (p.queue_tail == link) p.queue_tail = prev < 0 ? -1 : m2k_queue_link_encode(static_cast<uint32_t>(prev));
    --p.queued_count;
    if (m.reply_flag) {
        m.state = M2K_MSG_IDLE;
        m.reply_flag = 0;
    } else {
        m.state = M2K_MSG_HELD;
    }
    m.holder = m2k_caller_item_locked(k);
    // Remembers where the message came from, so that replying to it can record the result on that
    // port.
    m.port_index = static_cast<int32_t>(port_slot);
    m.queue_link = -1;
    *out_index = static_cast<uint32_t>(found);
    return 0;
}

Item m2k_create_msg_limited(M2Kernel* k, Item reply_port) {
    if (m2k_lock(k) != 0) return 0;
    const int32_t index = m2k_new_message_locked(k, reply_port);
    const Item item = index < 0 ? 0 : m2k_message_item_locked(k, static_cast<uint32_t>(index));
    m2k_unlock(k);
    return item;
}

// Both names create the same kind of message from the same table, with the same 0 on failure.
Item m2k_create_msg(M2Kernel* k, Item reply_port) { return m2k_create_msg_limited(k, reply_port); }
Item m2k_create_msg_pool(M2Kernel* k, Item reply_port) { return m2k_create_msg_limited(k, reply_port); }

// Deletes a message in whatever state it is. A queued one is unlinked first, and if that fails the
// message is kept and the error returned.
int32_t m2k_delete_msg(M2Kernel* k, Item msg) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t index = m2k_message_index_locked(k, msg);
    if (index < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    if (k->messages[index].state == M2K_MSG_QUEUED) {
        const int32_t rc = m2k_unlink_queued_message_locked(k, static_cast<uint32_t>(index));
        if (rc != 0) {
            m2k_unlock(k);
            return rc;
        }
    }
    m2k_free_message_locked(k, static_cast<uint32_t>(index));
    m2k_broadcast_locked(k);
    m2k_unlock(k);
    return 0;
}

// Sends two plain values without a message made beforehand: a free entry is filled and then either
// handed to the waiting owner or queued. It has no reply port set, and the receiver reads the
// values from value1 and value2.
int32_t m2k_send_msg(M2Kernel* k, Item port, uint32_t value1, uint32_t value2) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t ps = m2k_port_slot_locked(k, port);
    if (ps < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    int32_t index = -1;
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES && index < 0; ++i)
        if (k->messages[i].state == M2K_MSG_FREE) index = static_cast<int32_t>(i);
    if (index < 0) {
        m2k_unlock(k);
        return M2K_ERR_NONE_FREE;
    }
    KernelMessage& m = k->messages[index];
    m = KernelMessage{};
    m.generation = m2k_next_generation_locked(k);
    m.state = M2K_MSG_QUEUED;
    m.port_index = ps;
    m.value1 = value1;
    m.value2 = value2;
    m.queue_link = -1;
    // Slot -1 means no task has been chosen yet. The first task woken below may fill it in; later
    // ones in the same call are just marked ready.
    M2kHandoff handoff{-1, 0, 0};
    if (!m2k_deliver_to_waiter_locked(k, static_cast<uint32_t>(ps), static_cast<uint32_t>(index), &handoff)) {
        if (m2k_append_to_port_locked(k, static_cast<uint32_t>(ps), static_cast<uint32_t>(index)) != 0) {
            // The entry was claimed by this call, so it is released when it cannot be queued.
            m2k_free_message_locked(k, static_cast<uint32_t>(index));
            m2k_unlock(k);
            return M2K_ERR_STATE;
        }
        m2k_wake_port_owner_locked(k, static_cast<uint32_t>(ps), &handoff);
    }
    m2k_broadcast_locked(k);
    // Comes last, once the message is in its final place and the wake-ups are done.
    m2k_wait_ready_handoff_locked(k, handoff);
    m2k_unlock(k);
    return 0;
}

// Sends an existing message with new data words. Only an idle one is accepted: a queued message is
// already linked, and a held one still awaits its reply.
int32_t m2k_send_msg_item(M2Kernel* k, Item port, Item msg, uint32_t data1, uint32_t data2) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t ps = m2k_port_slot_locked(k, port);
    const int32_t index = m2k_message_index_locked(k, msg);
    if (ps < 0 || index < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    KernelMessage& m = k->messages[index];
    if (m.state != M2K_MSG_IDLE) {
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    m.data1 = data1;
    m.data2 = data2;
    m.result = 0;
    m.holder = 0;
    m.port_index = ps;
    m.state = M2K_MSG_QUEUED;
    M2kHandoff handoff{-1, 0, 0};
    if (!m2k_deliver_to_waiter_locked(k, static_cast<uint32_t>(ps), static_cast<uint32_t>(index), &handoff)) {
        if (m2k_append_to_port_locked(k, static_cast<uint32_t>(ps), static_cast<uint32_t>(index)) != 0) {
            // A failed append linked nothing, so going back to idle lets the caller send the
            // message again.
            m.state = M2K_MSG_IDLE;
            m2k_unlock(k);
            return M2K_ERR_STATE;
        }
        m2k_wake_port_owner_locked(k, static_cast<uint32_t>(ps), &handoff);
    }
    m2k_broadcast_locked(k);
    m2k_wait_ready_handoff_locked(k, handoff);
    m2k_unlock(k);
    return 0;
}

// Polls the port without waiting: an empty queue returns M2K_ERR_EMPTY at once. The outputs are
// optional and are written just when a message was taken.
int32_t m2k_get_msg(M2Kernel* k, Item port, Item* out_msg, uint32_t* out_value1, uint32_t* out_value2) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t ps = m2k_port_slot_locked(k, port);
    if (ps < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    uint32_t index = 0;
    const int32_t rc = m2k_take_message_locked(k, static_cast<uint32_t>(ps), -1, &index);
    if (rc == 0) {
        const KernelMessage& m = k->messages[index];
        if (out_msg) *out_msg = m2k_message_item_locked(k, index);
        if (out_value1) *out_value1 = m.value1;
        if (out_value2) *out_value2 = m.value2;
        m2k_broadcast_locked(k);
    }
    m2k_unlock(k);
    return rc;
}

// Waits on a port for one message, or for any if wanted is 0. Each pass looks first for a
// handed-over message, then checks that port and wanted message still exist, then tries the queue,
// and sleeps only if that was empty. A caller without a task slot cannot be handed messages and
// depends on finding them in the queue.
int32_t m2k_wait_port_common(M2Kernel* k, Item port, Item wanted, Item* out_msg) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    int32_t result = 0;
    Item got = 0;
    for (;;) {
        if (caller && caller->delivered_message) {
            // Handed over while the caller slept: it is the caller's now, even
            // when the port has gone since.
            got = caller->delivered_message;
            break;
        }
        const int32_t ps = m2k_port_slot_locked(k, port);
        if (ps < 0 || !k->live || (k->ending && caller)) {
            result = M2K_ERR_DEAD;
            break;
        }
        int32_t wanted_index = -1;
        if (wanted != 0) {
            // Looked up again on each pass, because the message can be deleted during the sleep;
            // the wait then ends with M2K_ERR_DEAD instead of going on for something that cannot
            // arrive.
            wanted_index = m2k_item_is_message_kind(wanted) ? m2k_message_index_locked(k, wanted) : -1;
            if (wanted_index < 0) {
                result = M2K_ERR_DEAD;
                break;
            }
        }
        uint32_t index = 0;
        const int32_t rc = m2k_take_message_locked(k, static_cast<uint32_t>(ps), wanted_index, &index);
        if (rc == 0) {
            got = m2k_message_item_locked(k, index);
            m2k_broadcast_locked(k);
            break;
        }
        if (rc != M2K_ERR_EMPTY) {
            result = M2K_ERR_STATE;
            break;
        }
        if (caller) {
            // These fields are what m2k_deliver_to_waiter_locked matches against, so they are set
            // before the task blocks and under the same lock hold as the failed look at the queue.
            // A sender cannot slip in between the two.
            caller->waiting_on_port = 1;
            caller->awaited_port = port;
            caller->awaited_message = wanted;
            caller->delivered_message = 0;
            m2k_wait_prepare_locked(k, caller);
        }
        m2k_block_locked(k, caller, 0);
    }
    if (caller) {
        caller->waiting_on_port = 0;
        caller->awaited_port = 0;
        caller->awaited_message = 0;
        // Must be cleared once the item is copied, or the task's next wait would return this
        // message again.
        caller->delivered_message = 0;
        // The wait is over: take the run token back before returning.
        if (!m2k_holds_run_token_locked(k, caller)) m2k_run_token_acquire_locked(k, caller);
    }
    m2k_unlock(k);
    m2k_leave_if_ending(k);
    if (result == 0 && out_msg) *out_msg = got;
    return result;
}

int32_t m2k_wait_port_any(M2Kernel* k, Item port, Item* out_msg) { return m2k_wait_port_common(k, port, 0, out_msg); }

// Waits for one particular message and returns its item, or the error code. A zero msg is replaced
// because the common wait would read 0 as "any message".
int32_t m2k_wait_port_msg(M2Kernel* k, Item port, Item msg) {
    Item got = 0;
    const int32_t rc = m2k_wait_port_common(k, port, msg == 0 ? 0xFFFFFFFFu : msg, &got);
    return rc == 0 ? static_cast<int32_t>(got) : rc;
}

// Answers a held message: stores the result, then sends the message to its reply port. Without a
// live reply port it is freed and the call still returns 0, so the item must not be used
// afterwards.
int32_t m2k_reply_msg_with_result(M2Kernel* k, Item msg, int32_t result, M2kReplyCallback callback,
                                  void* callback_context) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t index = m2k_message_index_locked(k, msg);
    if (index < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    KernelMessage& m = k->messages[index];
    if (m.state != M2K_MSG_HELD) {
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    // Runs with the kernel lock held and before the message or port is changed.
    if (callback) callback(callback_context, result);
    m.result = result;
    m.state = M2K_MSG_REPLYING;
    // A message taken from a queue still names its port here. One handed straight to a waiter has
    // -1 and records nothing.
    if (m.port_index >= 0 && m.port_index < static_cast<int32_t>(M2K_MAX_PORTS) && k->ports[m.port_index].in_use)
        k->ports[m.port_index].last_reply_result = result;
    const int32_t reply = m2k_port_slot_locked(k, m.reply_port);
    if (reply < 0) {
        m2k_free_message_locked(k, static_cast<uint32_t>(index));
        m2k_broadcast_locked(k);
        m2k_unlock(k);
        return 0;
    }
    // Marks the message as a reply, so the receiver gets it idle rather than held and is not
    // expected to answer it in turn.
    m.reply_flag = 1;
    m.port_index = -1;
    m.queue_link = -1;
    M2kHandoff handoff{-1, 0, 0};
    if (m2k_route_reply_locked(k, static_cast<uint32_t>(index), static_cast<uint32_t>(reply), &handoff) != 0) {
        m.reply_flag = 0;  // left being replied
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    m2k_broadcast_locked(k);
    m2k_wait_ready_handoff_locked(k, handoff);
    m2k_unlock(k);
    return 0;
}

int32_t m2k_reply_msg(M2Kernel* k, Item msg, int32_t result) {
    return m2k_reply_msg_with_result(k, msg, result, nullptr, nullptr);
}

// Copies out a message's reply port, data words and result without changing its state. Null
// outputs are skipped, and a dead item leaves the others unwritten.
int32_t m2k_message_info(M2Kernel* k, Item msg, Item* out_reply_port, uint32_t* out_data1, uint32_t* out_data2,
                         int32_t* out_result) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t index = m2k_message_index_locked(k, msg);
    if (index >= 0) {
        const KernelMessage& m = k->messages[index];
        if (out_reply_port) *out_reply_port = m.reply_port;
        if (out_data1) *out_data1 = m.data1;
        if (out_data2) *out_data2 = m.data2;
        if (out_result) *out_result = m.result;
    }
    m2k_unlock(k);
    return index < 0 ? M2K_ERR_DEAD : 0;
}

}  // extern "C"
