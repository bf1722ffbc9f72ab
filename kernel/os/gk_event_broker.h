// The guest's event broker, answered synchronously by the guest kernel. The
// game finds the broker by name (the item 0x1007), sends it configure,
// describe and make-table requests in buffered messages, and reads its
// control pads from pod tables that the kernel lays out in guest memory
// (refreshed every host frame by the control-port publication). Unlocking
// the pod tables' semaphore counts as one read of the pads.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

// Guest-memory objects of the broker.
constexpr uint32_t GK_BROKER_POD_TABLE_A = 0x300100;
constexpr uint32_t GK_BROKER_DESCRIBE_REPLY = 0x300180;
constexpr uint32_t GK_BROKER_PAD_BLOCK = 0x300200;
constexpr uint32_t GK_BROKER_EVENT_RECORD = 0x300280;
constexpr uint32_t GK_BROKER_ANALOG_BLOCK = 0x300300;
constexpr uint32_t GK_BROKER_POD_TABLE_B = 0x333000;
constexpr uint32_t GK_BROKER_MAKE_TABLE_REPLY = 0x3330D0;
constexpr uint32_t GK_CTYPE_TABLE = 0x3F1100;
constexpr uint32_t GK_CTYPE_TABLE_POINTER = 0x3F1004;

// Request types the broker tells apart.
constexpr uint32_t GK_BROKER_REQ_DESCRIBE = 27;
constexpr uint32_t GK_BROKER_REQ_MAKE_TABLE = 29;

extern "C" {
// A request sent with buffered message msg and data address data: writes the
// result (1) at msg + 40 and the reply's address at msg + 44. Returns 0.
uint32_t gk_event_broker_request(uint32_t msg, uint32_t data);
// The immediate event reply to a kernel message sent to the broker: a new
// message carrying the 16-byte event record goes to msg's reply port. The
// send's result, 0xFFFFFFFF without a reply port, 0xFFFFFFFE when the kernel
// has no message to spare.
uint32_t gk_event_broker_event_reply(uint32_t msg);
// Lay out every broker object, and the character-class table (both are also
// declared with the guest-OS state, whose reset calls them).
void gk_event_broker_layout(PPCContext* ctx);
void gk_ctype_table_layout(PPCContext* ctx);
}
