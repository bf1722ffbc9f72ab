// The guest event broker's objects in guest memory and its answers.
#include "kernel/os/gk_event_broker.h"

#include <cstring>

#include "base/env_switch.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"

namespace {

constexpr uint32_t kPodTableSemaphore = M2K_SEMAPHORE_BASE;  // slot 0, made at kernel start
constexpr char kVersion[] = "Tessel EventBroker v1";
// The text is 21 characters plus its terminator. Copied to 0x300140 it ends at 0x300155, just
// short of the word at 0x300158, so a longer version string would run into that word.
static_assert(sizeof(kVersion) == 22);

// Stick axes as words (x 4) unless the switch asks for bytes; read once.
bool word_axes() {
    // Only the first character of the setting counts, so "no" and "0" both select bytes. An unset
    // variable leaves words on.
    static const bool words = [] {
        const char* v = tessel::env::raw("M2_SECRET_CPORT_WORD_AXES");
        return !(v && (v[0] == '0' || v[0] == 'N' || v[0] == 'n'));
    }();
    return words;
}

// The end address is part of the range: 0x300180 to 0x3001D7 clears 88 bytes, which is the
// describe reply's two words plus two 40-byte pod records.
void clear(PPCContext* c, uint32_t begin, uint32_t end_inclusive) {
    std::memset(c->mem + begin, 0, end_inclusive - begin + 1);
}

// One 40-byte pod record.
void write_pod(PPCContext* c, uint32_t at, uint8_t number, uint8_t position, uint32_t flags, uint32_t pod_class) {
    // Only four fields are written below, so the rest of the record has to be zeroed first.
    // pod_class picks one byte counted from offset 20 (class 7 sets byte 27) and must stay below
    // 20 to remain inside the record.
    std::memset(c->mem + at, 0, 40);
    wr8(c, at + 0, number);
    wr8(c, at + 1, position);
    wr32(c, at + 16, flags);
    wr8(c, at + 20 + pod_class, 1);
}

void write_event_record(PPCContext* c) {
    wr32(c, GK_BROKER_EVENT_RECORD + 0, 3);
    wr32(c, GK_BROKER_EVENT_RECORD + 4, 0);
    wr32(c, GK_BROKER_EVENT_RECORD + 8, 0);
    wr32(c, GK_BROKER_EVENT_RECORD + 12, 0);
}

}  // namespace

extern "C" {

void gk_event_broker_layout(PPCContext* c) {
    if (!c || !c->mem) return;
    // The switch is read once here, so both pod tables and the describe reply agree on whether the
    // analog pod exists.
    const bool analog = g_guest_controller_analog != 0;

    // Pod table A.
    wr32(c, 0x300100, kPodTableSemaphore);
    wr32(c, 0x300104, 1);
    wr32(c, 0x300108, 0);
    wr32(c, 0x30010C, GK_BROKER_PAD_BLOCK);
    wr32(c, 0x300124, GK_BROKER_POD_TABLE_A);
    wr32(c, 0x300128, 1);
    std::memcpy(c->mem + 0x300140, kVersion, sizeof(kVersion));
    wr32(c, 0x300158, analog ? 1 : 0);
    wr32(c, 0x300160, analog ? GK_BROKER_ANALOG_BLOCK : 0);

    // The describe reply.
    clear(c, 0x300180, 0x3001D7);
    wr32(c, 0x300180, 28);
    // This is the number of pod records that follow. They are 40 bytes apart, the first at
    // 0x300188 and the second at 0x3001B0, and without the analog pod the second stays all zero.
    wr32(c, 0x300184, analog ? 2 : 1);
    write_pod(c, 0x300188, 1, 1, 0x80000000u, 0);
    if (analog) write_pod(c, 0x3001B0, 2, 2, 0x01000000u, 7);

    // Control-pad block, event record, analog block.
    clear(c, 0x300200, 0x30023F);
    clear(c, 0x300280, 0x30028F);
    write_event_record(c);
    clear(c, 0x300300, 0x30033F);
    // Both forms start the first two axes at the same position: 0x80 as a byte, or 0x80 x 4 =
    // 0x200 as a word. The form has to match what word_axes() reports.
    if (word_axes()) {
        wr32(c, 0x300314, 0x200);
        wr32(c, 0x300318, 0x200);
        wr32(c, 0x30031C, 0);
    } else {
        wr8(c, 0x300314, 0x80);
        wr8(c, 0x300315, 0x80);
    }

    // Pod table B and the make-table reply.
    clear(c, 0x333000, 0x3331FF);
    wr32(c, 0x333000, kPodTableSemaphore);
    wr32(c, 0x333004, 9);
    wr32(c, 0x333008, 0x333180);
    wr32(c, 0x33300C, 0x333100);
    wr32(c, 0x333058, analog ? 1 : 0);
    wr32(c, 0x33305C, analog ? 0x333180 : 0);
    wr32(c, 0x333060, analog ? GK_BROKER_ANALOG_BLOCK : 0);
    wr32(c, 0x3330D0, 30);
    wr32(c, 0x3330D4, GK_BROKER_POD_TABLE_B);
}

void gk_ctype_table_layout(PPCContext* c) {
    if (!c || !c->mem) return;
    uint8_t* t = c->mem + GK_CTYPE_TABLE;
    for (uint32_t ch = 0; ch < 256; ++ch) {
        // Characters outside the four groups keep class 0, and that includes everything from 0x80
        // up.
        uint8_t v = 0;
        if ((ch >= 0x09 && ch <= 0x0D) || ch == 0x20) v = 1;
        else if (ch >= '0' && ch <= '9') v = 32;
        else if (ch >= 'A' && ch <= 'Z') v = 16;
        else if (ch >= 'a' && ch <= 'z') v = 12;  // lower case (4) and hex-digit letter (8)
        t[ch] = v;
    }
    gk_record_guest_host_write(GK_CTYPE_TABLE, 256, 0);
    wr32(c, GK_CTYPE_TABLE_POINTER, GK_CTYPE_TABLE);
    gk_record_guest_host_write(GK_CTYPE_TABLE_POINTER, 4, 0);
}

uint32_t gk_event_broker_request(uint32_t msg, uint32_t data) {
    PPCContext* c = g_gk.context;
    if (!c || !c->mem) return 0;
    uint32_t reply = GK_BROKER_POD_TABLE_A;
    // The sum is taken in 64 bits, so an address such as 0xFFFFFFFE cannot wrap round and pass the
    // check. Data that fails it, or that holds another request type, is still answered, with pod
    // table A.
    if (data >= 0x10000 && static_cast<uint64_t>(data) + 4 <= RECOMP_GUEST_MEM) {
        const uint32_t type = rd32(c, data);
        if (type == GK_BROKER_REQ_DESCRIBE) reply = GK_BROKER_DESCRIBE_REPLY;
        else if (type == GK_BROKER_REQ_MAKE_TABLE) reply = GK_BROKER_MAKE_TABLE_REPLY;
    }
    wr32(c, msg + 40, 1);
    wr32(c, msg + 44, reply);
    return 0;
}

uint32_t gk_event_broker_event_reply(uint32_t msg) {
    M2Kernel* k = g_gk.kernel;
    PPCContext* c = g_gk.context;
    if (!k || !c || !c->mem) return 0xFFFFFFFFu;
    Item reply_port = 0;
    // The item's low four bits hold its kind. A message whose reply item is not a port is turned
    // down here, before a new message is created.
    if (m2k_message_info(k, msg, &reply_port, nullptr, nullptr, nullptr) != 0 ||
        (reply_port & 0xF) != M2K_KIND_PORT)
        return 0xFFFFFFFFu;
    const Item event = m2k_create_msg(k, 0);
    if (!event) return 0xFFFFFFFEu;
    // The record is one shared guest buffer, so its four words are written afresh before each
    // send.
    write_event_record(c);
    const int32_t rc = m2k_send_msg_item(k, reply_port, event, GK_BROKER_EVENT_RECORD, 16);
    // A reply port that went stale refuses the message: it was never sent,
    // so it is freed here rather than left holding a kernel message.
    if (rc != 0) m2k_delete_msg(k, event);
    return static_cast<uint32_t>(rc);
}

}  // extern "C"
