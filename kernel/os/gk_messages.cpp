// Message ports and messages over guest memory: the kernel's ports and
// messages, small messages kept in the guest-OS state, buffered messages in
// guest memory that carry the event broker's requests, and reply results
// published into the guest's message mirrors.
#include "kernel/os/gk_messages.h"
#include "base/line_cap.h"

#include <atomic>
#include <cstdio>

#include "kernel/os/gk_event_broker.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace {

constexpr uint32_t kUnboundFail = 0xFFFFFFFFu;

// Per-thread run of messages the MPEG video subscriber took in a row.
thread_local uint32_t mpeg_subscriber_burst = 0;

std::atomic<uint32_t> g_create_trace_lines{0};
std::atomic<uint32_t> g_create_input_lines{0};
std::atomic<uint32_t> g_send_unresolved_lines{0};
std::atomic<uint32_t> g_send_trace_lines{0};
std::atomic<uint32_t> g_reply_trace_lines{0};
std::atomic<uint32_t> g_waitport_input_lines{0};

// Next small-message generation: 1..0xFFFFF, wrapping within the 20 bits an
// item carries and skipping 0, so stale handles stay detectable.
uint32_t next_small_generation() {
    uint32_t g = g_gk.small_msg_generation + 1;
    if (g > 0xFFFFFu) g = 1;
    g_gk.small_msg_generation = g;
    return g;
}

// A new small message in the lowest free slot; 0 when none is free.
uint32_t new_small_message(uint32_t word0, uint32_t word1) {
    for (uint32_t s = 0; s < GK_SMALL_MSG_SLOTS; ++s) {
        GkSmallMessage& m = g_gk.small_msgs[s];
        if (m.in_use) continue;
        m.in_use = 1;
        m.word0 = word0;
        m.word1 = word1;
        m.generation = next_small_generation();
        return (m.generation << 12) | (s << 4) | GK_KIND_SMALL_MSG;
    }
    return 0;
}

// The slot of a live small message, or null for a stale or foreign item.
GkSmallMessage* small_message(uint32_t item) {
    if (gk_item_kind(item) != GK_KIND_SMALL_MSG || (item & 0xF00u) != 0) return nullptr;
    GkSmallMessage& m = g_gk.small_msgs[gk_item_slot(item)];
    if (!m.in_use || m.generation != (item >> 12)) return nullptr;
    return &m;
}

void free_small_message(GkSmallMessage* m) {
    m->in_use = 0;
    m->word0 = 0;
    m->word1 = 0;
}

bool mpeg_trace() { return gk_mpeg_trace_enabled() != 0; }

// A port that is live (mutex taken here) and has nothing queued.
bool port_live_and_empty(M2Kernel* k, uint32_t port) {
    if (m2k_lock(k) != 0) return false;
    const int32_t slot = m2k_port_slot_locked(k, port);
    const bool ok = slot >= 0 && k->ports[slot].queued_count == 0;
    m2k_unlock(k);
    return ok;
}

bool port_live(M2Kernel* k, uint32_t port) {
    if (m2k_lock(k) != 0) return false;
    const bool ok = m2k_port_slot_locked(k, port) >= 0;
    m2k_unlock(k);
    return ok;
}

// The next message on a port without waiting, 0 when none or not a port.
uint32_t take_next(M2Kernel* k, uint32_t port) {
    Item msg = 0;
    if (m2k_get_msg(k, port, &msg, nullptr, nullptr) != 0) return 0;
    return msg;
}

}  // namespace

extern "C" {

uint32_t gk_word_or_zero(PPCContext* c, uint32_t ea) {
    if (!c || !c->mem || static_cast<uint64_t>(ea) + 4 > RECOMP_GUEST_MEM) return 0;
    return rd32(c, ea);
}

int gk_is_buffered_msg(uint32_t a) {
    return a >= GK_BUFFERED_MSG_BASE && a < GK_BUFFERED_MSG_BASE + GK_BUFFERED_MSGS * GK_BUFFERED_MSG_STRIDE &&
                   (a % GK_BUFFERED_MSG_STRIDE) == 0
               ? 1
               : 0;
}

PPCContext* gk_calling_context(void) { return g_gk_active_cpu ? g_gk_active_cpu : g_gk.context; }

void gk_publish_reply_result(void* record, int32_t result) {
    const auto* p = static_cast<const GkReplyPublication*>(record);
    if (!p || !p->context || !p->context->mem) return;
    wr32(p->context, p->address, static_cast<uint32_t>(result));
}

uint32_t gk_CreateMsgPort(void) {
    if (!gk_bound()) return 0;
    return m2k_create_msgport(g_gk.kernel);
}

uint32_t gk_CreateMsg(uint32_t name, uint32_t priority, uint32_t reply_port) {
    if (!gk_bound()) return 0;
    uint32_t result;
    if (gk_item_kind(reply_port) != M2K_KIND_PORT) {
        // Not a port: the message is a small one that keeps the argument.
        result = new_small_message(0, reply_port);
    } else {
        const Item m = m2k_create_msg(g_gk.kernel, reply_port);
        result = m ? m : 0xFFFFFFFEu;
    }
    if (mpeg_trace() && tessel::take_capped_line(g_create_trace_lines, 64)) {
        std::fprintf(stderr, "[mpeg-msg] create pc=%#x name=%#x prio=%#x reply=%#x -> %#x type=%u\n",
                     g_gk_selector_pc, name, priority, reply_port, result, gk_item_kind(result));
    }
    if (gk_state2_input_diag_enabled() && tessel::take_capped_line(g_create_input_lines, 16)) {
        std::fprintf(stderr, "[gk-input] CreateMsg pc=%#x name=%#x pri=%#x reply=%#x -> %#x\n", g_gk_selector_pc,
                     name, priority, reply_port, result);
    }
    return result;
}

uint32_t gk_CreateSmallMsg(uint32_t word0, uint32_t word1, uint32_t) {
    if (!gk_bound()) return 0;
    return new_small_message(word0, word1);
}

uint32_t gk_CreateBufferedMsg(uint32_t, uint32_t) {
    if (!gk_bound()) return 0;
    for (uint32_t i = 0; i < GK_BUFFERED_MSGS; ++i) {
        if (g_gk.buffered_msg_flags[i]) continue;
        g_gk.buffered_msg_flags[i] = 1;
        return GK_BUFFERED_MSG_BASE + GK_BUFFERED_MSG_STRIDE * i;
    }
    return 0;
}

uint32_t gk_SendMsg(uint32_t a, uint32_t b, uint32_t data, uint32_t size) {
    if (!gk_bound()) return kUnboundFail;
    M2Kernel* k = g_gk.kernel;

    // A buffered message carries a request to the event broker.
    if (gk_is_buffered_msg(a)) return gk_event_broker_request(a, data);
    if (gk_is_buffered_msg(b)) return gk_event_broker_request(b, data);

    uint32_t port, msg;
    if (m2k_item_is_message_kind(a)) {
        port = b;
        msg = a;
    } else {
        port = a;
        msg = b;
        if (!m2k_item_is_message_kind(b)) {
            if (mpeg_trace() && tessel::take_capped_line(g_send_unresolved_lines, 32)) {
                std::fprintf(stderr, "[mpeg-msg] send-unresolved pc=%#x a=%#x type=%u b=%#x type=%u\n",
                             g_gk_selector_pc, a, gk_item_kind(a), b, gk_item_kind(b));
            }
            return kUnboundFail;
        }
    }

    if (port == GK_EVENT_BROKER_ITEM) return gk_event_broker_event_reply(msg);

    const int32_t rc = m2k_send_msg_item(k, port, msg, data, size);
    if (mpeg_trace() && tessel::take_capped_line(g_send_trace_lines, 128)) {
        std::fprintf(stderr, "[mpeg-msg] send pc=%#x port=%#x type=%u msg=%#x type=%u data=%#x/%u rc=%d\n",
                     g_gk_selector_pc, port, gk_item_kind(port), msg, gk_item_kind(msg), data, size, rc);
    }
    return static_cast<uint32_t>(rc);
}

uint32_t gk_SendSmallMsg(uint32_t port, uint32_t msg, uint32_t, uint32_t) {
    if (!gk_bound()) return kUnboundFail;
    GkSmallMessage* m = small_message(msg);
    if (!m) return kUnboundFail;
    const int32_t rc = m2k_send_msg(g_gk.kernel, port, m->word0, m->word1);
    if (rc != 0) return static_cast<uint32_t>(rc);
    free_small_message(m);
    return 0;
}

uint32_t gk_GetMsg(uint32_t port) {
    if (!gk_bound()) return 0;
    M2Kernel* k = g_gk.kernel;
    const uint32_t pc = g_gk_selector_pc;
    if (pc != GK_SITE_VIDEO_GETMSG_A && pc != GK_SITE_VIDEO_GETMSG_B) return take_next(k, port);

    // The MPEG video subscriber takes at most eight messages in a row, then
    // finds its port empty once with the port's signal raised again, so it
    // yields and comes back.
    if (mpeg_subscriber_burst > 7) {
        mpeg_subscriber_burst = 0;
        uint32_t mask = 0;
        if (m2k_msgport_info(k, port, &mask, nullptr) == 0 && mask != 0) {
            const uint32_t low = mask & (~mask + 1);
            m2k_send_signal(k, 0, static_cast<uint32_t>(__builtin_ctz(low)));
        }
        return 0;
    }
    const uint32_t msg = take_next(k, port);
    if (msg == 0) {
        mpeg_subscriber_burst = 0;
        return 0;
    }
    ++mpeg_subscriber_burst;
    return msg;
}

uint32_t gk_WaitPort(uint32_t port, uint32_t msg) {
    if (!gk_bound()) return kUnboundFail;
    M2Kernel* k = g_gk.kernel;
    if (gk_state2_input_diag_enabled() && tessel::take_capped_line(g_waitport_input_lines, 32)) {
        std::fprintf(stderr, "[gk-input] WaitPort pc=%#x port=%#x aux=%#x\n", g_gk_selector_pc, port, msg);
    }

    if (gk_is_buffered_msg(msg)) {
        // The broker's reply is already in the buffered message; the port is
        // only told so when it holds nothing else.
        if (port_live_and_empty(k, port)) m2k_send_msg(k, port, 1, 0);
        return 0;
    }

    const bool task = m2k_current_task_item(k) != 0;
    if (msg == 0 && task) {
        Item got = 0;
        const int32_t rc = m2k_wait_port_any(k, port, &got);
        return rc != 0 ? static_cast<uint32_t>(rc) : got;
    }
    if (m2k_item_is_message_kind(msg) && task) return static_cast<uint32_t>(m2k_wait_port_msg(k, port, msg));

    // A host thread, or a value that is no message: no waiting.
    if (!port_live(k, port)) return 0;
    return take_next(k, port);
}

uint32_t gk_ReplyMsg(uint32_t msg) {
    if (!gk_bound()) return kUnboundFail;
    M2Kernel* k = g_gk.kernel;
    PPCContext* c = gk_calling_context();
    const uint32_t code = c ? c->r[4] : 0;
    const uint32_t kind = gk_item_kind(msg);

    if (mpeg_trace() && tessel::take_capped_line(g_reply_trace_lines, 128)) {
        std::fprintf(stderr, "[mpeg-msg] reply pc=%#x msg=%#x type=%u slot=%u gen=%u code=%#x\n", g_gk_selector_pc,
                     msg, kind, gk_item_slot(msg), msg >> 12, code);
        if (!m2k_item_is_message_kind(msg) && kind != GK_KIND_SMALL_MSG && c && c->mem &&
            static_cast<uint64_t>(msg) + 16 <= RECOMP_GUEST_MEM) {
            const uint32_t below8 = msg >= 8 ? gk_word_or_zero(c, msg - 8) : 0;
            const uint32_t below4 = msg >= 8 ? gk_word_or_zero(c, msg - 4) : 0;
            std::fprintf(stderr, "[mpeg-msg]   mem[%#x-8..+16]=%#x %#x %#x %#x %#x %#x\n", msg, below8, below4,
                         rd32(c, msg), rd32(c, msg + 4), rd32(c, msg + 8), rd32(c, msg + 12));
        }
    }

    if (kind == GK_KIND_SMALL_MSG) {
        GkSmallMessage* m = small_message(msg);
        if (!m) return kUnboundFail;
        free_small_message(m);
        return 0;
    }
    if (m2k_item_is_message_kind(msg) && g_gk.context && g_gk.context->mem) {
        // The result also lands in the message's mirror, where guest code
        // reads it.
        GkReplyPublication pub{g_gk.context, gk_message_mirror_base(kind) + 0x100 * gk_item_slot(msg) + GK_MSG_MIRROR_RESULT};
        return static_cast<uint32_t>(
            m2k_reply_msg_with_result(k, msg, static_cast<int32_t>(code), gk_publish_reply_result, &pub));
    }
    return static_cast<uint32_t>(m2k_reply_msg(k, msg, static_cast<int32_t>(code)));
}

}  // extern "C"
