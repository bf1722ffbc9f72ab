// IO requests: creation with their completion routing, sending and arming,
// completion (reply message or signal), aborting, waiting, queries and
// deletion.
#include "kernel/sched/guest_kernel.h"

namespace {

// The device tag is looked up under 2 first; 11 is consulted when 2 is absent, so a list holding
// both takes its device from 2.
constexpr uint32_t kTagDevice = 2;
constexpr uint32_t kTagReplyPort = 10;
constexpr uint32_t kTagDeviceAlt = 11;
constexpr uint32_t kTagSignal = 12;

// Puts a request back to "no timer armed". Arming calls it so that nothing from an earlier use
// survives, and completion calls it so that a finished request holds no deadline. Completion has
// to save and restore the two VBL counts around the call, because they are zeroed here as well.
void clear_timer_fields(KernelIoRequest& r) {
    r.metronome_signal = 0;
    r.metronome_period_us = 0;
    r.metronome_deadline = 0;
    r.one_shot = 0;
    r.one_shot_delay_us = 0;
    r.one_shot_deadline = 0;
    r.vbl_timer = 0;
    r.vbl_repeat = 0;
    r.vbl_target = 0;
    r.vbl_counter = 0;
    r.vbl_repeat_signal = 0;
    r.vbl_completion_count = 0;
}

// Chooses what arm() does once the request is in flight. Complete finishes it under the same lock
// hold. Leave sets up no timer, so it stays in flight until it is completed, aborted or deleted.
// The other three fill in the fields of one timer type.
enum class ArmKind { Complete, Leave, Timer, Metronome, Vbl };

// Fields that a kind does not use are passed as 0 by the wrappers and are not read by arm().
struct ArmArgs {
    ArmKind kind;
    uint64_t us;          // delay or period
    uint32_t mask;        // metronome or VBL repeat signal
    uint32_t vbl_count;
    uint32_t repeat;
};

// Common path behind the send and arm calls: look up the request, mark it in flight, then apply
// the chosen kind, all under one lock hold. An idle or done request can be armed, so one request
// serves many operations in turn. The return value says whether arming worked; the IO's own result
// is kept in the request.
int32_t arm(M2Kernel* k, Item req, uint32_t command, uint32_t argument, const ArmArgs& a) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot < 0) {
        m2k_unlock(k);
        return M2K_ERR_DEAD;
    }
    KernelIoRequest& r = k->ioreqs[slot];
    // Refused before a field is touched, so the operation already running keeps its command,
    // argument and timer.
    if (r.state == M2K_IO_IN_FLIGHT) {
        m2k_unlock(k);
        return M2K_ERR_STATE;
    }
    r.state = M2K_IO_IN_FLIGHT;
    r.command = command;
    r.argument = argument;
    r.result = 0;
    // Completion keeps the VBL counter and completion count, so this is where a reused request
    // gets them back to zero.
    clear_timer_fields(r);
    const uint64_t now = m2k_timer_now_ns(k);
    switch (a.kind) {
    case ArmKind::Complete:
        // The lock is held from the in-flight mark to here, so other threads see the request
        // already done.
        m2k_io_complete_locked(k, static_cast<uint32_t>(slot), 0);
        break;
    case ArmKind::Leave:
        break;
    case ArmKind::Timer:
        r.one_shot = 1;
        r.one_shot_delay_us = a.us;
        r.one_shot_deadline = m2k_deadline_after_us(now, a.us);
        // Sleeping waits recompute their wake-up deadline.
        m2k_broadcast_all_locked(k);
        break;
    case ArmKind::Metronome:
        r.metronome_signal = a.mask;
        r.metronome_period_us = a.us;
        r.metronome_deadline = m2k_deadline_after_us(now, a.us);
        m2k_broadcast_all_locked(k);
        break;
    case ArmKind::Vbl:
        // The counter was zeroed above, so counting towards the target starts from 0. No time
        // deadline is stored for this kind, unlike the two before it.
        r.vbl_timer = 1;
        r.vbl_target = a.vbl_count;
        r.vbl_repeat_signal = a.mask;
        r.vbl_repeat = a.repeat != 0 ? 1 : 0;
        m2k_broadcast_locked(k);
        break;
    }
    m2k_unlock(k);
    return 0;
}

}  // namespace

extern "C" {

// Finishes a request for every path: immediate sends, explicit completion, abort and deletion. The
// caller holds the lock and has checked that the request is in flight, since no check is made
// here. Result, sequence and state are stored before anyone is notified, so a woken waiter finds
// the final values.
void m2k_io_complete_locked(M2Kernel* k, uint32_t slot, int32_t result) {
    KernelIoRequest& r = k->ioreqs[slot];
    const Item req = m2k_ioreq_item(k, slot);
    r.result = result;
    // Each completion takes the next number, which records the order in which requests finished.
    r.completion_sequence = ++k->io_completion_sequence;
    r.state = M2K_IO_DONE;
    // The VBL counter and completion count stay for the device model.
    const uint32_t vbl_counter = r.vbl_counter;
    const uint64_t vbl_completion = r.vbl_completion_count;
    clear_timer_fields(r);
    r.vbl_counter = vbl_counter;
    r.vbl_completion_count = vbl_completion;

    // The reply message takes precedence: with both port and message set, the completion signal is
    // not raised, even if the port or message has since gone.
    if (r.reply_port != 0 && r.reply_message != 0) {
        const int32_t port = m2k_port_slot_locked(k, r.reply_port);
        const int32_t index =
            m2k_item_is_message_kind(r.reply_message) ? m2k_message_index_locked(k, r.reply_message) : -1;
        // A reply message still queued from an earlier completion is left
        // where it is: linking it a second time would corrupt the queue.
        if (port >= 0 && index >= 0 && k->messages[index].state != M2K_MSG_QUEUED) {
            KernelMessage& m = k->messages[index];
            m.result = result;
            // The receiver identifies the finished request by data1 and gets back the user value
            // in data2, read at this moment rather than when the request was armed.
            m.data1 = req;
            m.data2 = r.user_data;
            // The flag makes delivery or taking return the message to idle instead of held, so the
            // receiver owes no reply and the next completion can use the message again.
            m.reply_flag = 1;
            m.holder = 0;
            m.port_index = -1;
            m.queue_link = -1;
            m2k_route_reply_locked(k, static_cast<uint32_t>(index), static_cast<uint32_t>(port), nullptr);
        }
    } else if (r.completion_signal != 0) {
        m2k_raise_signal_locked(k, r.owner, r.completion_signal);
    }
    m2k_wake_waiters_locked(k, M2K_WAIT_END_IO_DONE, req, 0);
    m2k_broadcast_locked(k);
}

// Builds a request from the tag list and returns its item, or 0 when the lock fails or no slot is
// free. A reply port brings a message of its own, made once here and reused by each completion.
Item m2k_create_ioreq_va(M2Kernel* k, const M2kTag* tags, uint32_t count) {
    uint32_t device = 0, reply_port = 0, signal = 0;
    if (!m2k_find_tag(tags, count, kTagDevice, &device)) m2k_find_tag(tags, count, kTagDeviceAlt, &device);
    m2k_find_tag(tags, count, kTagReplyPort, &reply_port);
    const bool has_signal = m2k_find_tag(tags, count, kTagSignal, &signal);
    if (m2k_lock(k) != 0) return 0;
    int32_t message = -1;
    uint32_t completion_signal = signal;
    if (reply_port != 0) {
        message = m2k_new_message_locked(k, reply_port);
    } else if (!has_signal || signal == 0) {
        // Used when there is no reply port and the signal tag is missing or 0, so such a request
        // still has a signal to raise.
        completion_signal = M2K_SIGNAL_IO_DEFAULT;
    }
    int32_t slot = -1;
    for (uint32_t i = 0; i < M2K_MAX_IOREQS && slot < 0; ++i)
        if (!k->ioreqs[i].in_use) slot = static_cast<int32_t>(i);
    if (slot < 0) {
        // The reply message was made before the slot search, so it must be given back here or its
        // table entry would stay taken with no request referring to it.
        if (message >= 0) m2k_free_message_locked(k, static_cast<uint32_t>(message));
        m2k_unlock(k);
        return 0;
    }
    KernelIoRequest& r = k->ioreqs[slot];
    r = KernelIoRequest{};
    r.generation = m2k_next_generation_locked(k);
    r.in_use = 1;
    r.state = M2K_IO_IDLE;
    r.device = device;
    r.completion_signal = completion_signal;
    // The creator is recorded because the completion signal goes to this owner, whoever sends or
    // completes the request later.
    r.owner = m2k_caller_item_locked(k);
    r.reply_port = reply_port;
    r.reply_message = message >= 0 ? m2k_message_item_locked(k, static_cast<uint32_t>(message)) : 0;
    const Item item = m2k_ioreq_item(k, static_cast<uint32_t>(slot));
    m2k_unlock(k);
    return item;
}

// Without tags the request has device 0 and no reply port, and it completes by raising
// M2K_SIGNAL_IO_DEFAULT.
Item m2k_create_ioreq(M2Kernel* k) { return m2k_create_ioreq_va(k, nullptr, 0); }

int32_t m2k_ioreq_device(M2Kernel* k, Item req, Item* out_device) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot >= 0 && out_device) *out_device = k->ioreqs[slot].device;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

int32_t m2k_ioreq_reply_port(M2Kernel* k, Item req, Item* out_port) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot >= 0 && out_port) *out_port = k->ioreqs[slot].reply_port;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

// Allowed in any state. A value set while the request is in flight is the one its reply carries.
int32_t m2k_ioreq_set_user_data(M2Kernel* k, Item req, uint32_t value) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot >= 0) k->ioreqs[slot].user_data = value;
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

// Frees a request slot and its reply message with the lock held. An error return leaves the slot
// in use.
int32_t m2k_delete_ioreq_locked(M2Kernel* k, uint32_t slot) {
    if (slot >= M2K_MAX_IOREQS || !k->ioreqs[slot].in_use) return M2K_ERR_DEAD;
    KernelIoRequest& r = k->ioreqs[slot];
    // An in-flight request completes first, so its reply or signal goes out.
    if (r.state == M2K_IO_IN_FLIGHT) m2k_io_complete_locked(k, slot, M2K_ERR_DEAD);
    if (r.reply_message != 0 && m2k_item_is_message_kind(r.reply_message)) {
        const int32_t index = m2k_message_index_locked(k, r.reply_message);
        if (index >= 0) {
            if (k->messages[index].state == M2K_MSG_QUEUED) {
                // The message must leave its port's queue before its entry is freed, or the queue
                // would go on linking to a free entry.
                const int32_t rc = m2k_unlink_queued_message_locked(k, static_cast<uint32_t>(index));
                if (rc != 0) return rc;
            }
            m2k_free_message_locked(k, static_cast<uint32_t>(index));
        }
    }
    // The generation outlives the reset because the item that waiters hold is rebuilt from it
    // below. For example, generation 3 and slot 5 give 0x3050 plus the kind in the low four bits.
    const uint32_t generation = r.generation;
    r = KernelIoRequest{};
    r.generation = generation;
    // A wait on the request ends with -1.
    m2k_wake_waiters_locked(k, M2K_WAIT_END_IO_DONE, (generation << 12) | (slot << 4) | M2K_KIND_IOREQ, 0);
    m2k_broadcast_locked(k);
    return 0;
}

int32_t m2k_delete_ioreq(M2Kernel* k, Item req) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    const int32_t rc = slot < 0 ? M2K_ERR_DEAD : m2k_delete_ioreq_locked(k, static_cast<uint32_t>(slot));
    m2k_unlock(k);
    return rc;
}

// The request is already done, with result 0, when this returns successfully.
int32_t m2k_send_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument) {
    return arm(k, req, command, argument, ArmArgs{ArmKind::Complete, 0, 0, 0, 0});
}

int32_t m2k_do_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument) {
    return m2k_send_io(k, req, command, argument);
}

int32_t m2k_arm_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument) {
    return arm(k, req, command, argument, ArmArgs{ArmKind::Leave, 0, 0, 0, 0});
}

int32_t m2k_arm_timer(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint64_t delay_us) {
    return arm(k, req, command, argument, ArmArgs{ArmKind::Timer, delay_us, 0, 0, 0});
}

int32_t m2k_arm_metronome(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint32_t signal_mask,
                          uint64_t period_us) {
    return arm(k, req, command, argument, ArmArgs{ArmKind::Metronome, period_us, signal_mask, 0, 0});
}

int32_t m2k_arm_vbl_timer(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint32_t vbl_count,
                          uint32_t signal_mask, uint32_t repeat) {
    return arm(k, req, command, argument, ArmArgs{ArmKind::Vbl, 0, signal_mask, vbl_count, repeat});
}

// Returns the given result when the completion goes through, and an error code when the request is
// gone or not in flight.
int32_t m2k_complete_io(M2Kernel* k, Item req, int32_t result) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    int32_t rc = result;
    if (slot < 0)
        rc = M2K_ERR_DEAD;
    else if (k->ioreqs[slot].state != M2K_IO_IN_FLIGHT)
        rc = M2K_ERR_STATE;
    else
        m2k_io_complete_locked(k, static_cast<uint32_t>(slot), result);
    m2k_unlock(k);
    return rc;
}

int32_t m2k_abort_io(M2Kernel* k, Item req) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    // An abort that goes through also returns this value, which is the result the request is
    // finished with.
    int32_t rc = M2K_ERR_DEAD;
    if (slot >= 0 && k->ioreqs[slot].state != M2K_IO_IN_FLIGHT)
        rc = M2K_ERR_STATE;
    else if (slot >= 0)
        m2k_io_complete_locked(k, static_cast<uint32_t>(slot), M2K_ERR_DEAD);
    m2k_unlock(k);
    return rc;
}

// Blocks until the request is done and returns its result. The caller may be a task or a thread
// without a task slot (null caller); the run token and the awaited-request field concern tasks
// alone. Each pass starts from the lookup, since the request can be deleted or completed while the
// wait sleeps.
int32_t m2k_wait_io(M2Kernel* k, Item req) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    KernelTaskSlot* caller = m2k_caller_task_locked(k);
    int32_t result;
    for (;;) {
        const int32_t slot = m2k_ioreq_slot_locked(k, req);
        if (slot < 0 || !k->live || (k->ending && caller)) {
            result = M2K_ERR_DEAD;
            break;
        }
        // Due one-shots are handled before the state test, so a wait on an expired timer need not
        // sleep. The returned deadline then bounds the sleep, which lets a waiter wake for the
        // next timer.
        const uint64_t deadline = m2k_service_one_shot_timers_locked(k, m2k_timer_now_ns(k));
        if (k->ioreqs[slot].state != M2K_IO_IN_FLIGHT) {
            if (!caller || m2k_holds_run_token_locked(k, caller)) {
                result = k->ioreqs[slot].result;
                break;
            }
            // Done: take the run token back, then look again.
            m2k_run_token_acquire_locked(k, caller);
            continue;
        }
        if (caller) {
            // Recorded before the wait is prepared, so that a completion can be matched to this
            // task, and cleared as soon as the block returns.
            caller->awaited_ioreq = req;
            m2k_wait_prepare_locked(k, caller);
        }
        m2k_block_locked(k, caller, m2k_timer_block_deadline(deadline));
        if (caller) caller->awaited_ioreq = 0;
    }
    // The error exit can be reached without the run token, so a task takes it back here unless the
    // kernel is no longer live.
    if (caller && k->live && !m2k_holds_run_token_locked(k, caller)) m2k_run_token_acquire_locked(k, caller);
    m2k_unlock(k);
    m2k_leave_if_ending(k);
    return result;
}

// Due one-shots are serviced first, so a timer that has expired is reported by its state after
// completion. The outputs are optional and stay untouched when the request is gone.
int32_t m2k_query_io(M2Kernel* k, Item req, uint32_t* out_state, int32_t* out_result) {
    if (m2k_lock(k) != 0) return M2K_ERR_DEAD;
    const int32_t slot = m2k_ioreq_slot_locked(k, req);
    if (slot >= 0) {
        m2k_service_one_shot_timers_locked(k, m2k_timer_now_ns(k));
        if (out_state) *out_state = k->ioreqs[slot].state;
        if (out_result) *out_result = k->ioreqs[slot].result;
    }
    m2k_unlock(k);
    return slot < 0 ? M2K_ERR_DEAD : 0;
}

}  // extern "C"
