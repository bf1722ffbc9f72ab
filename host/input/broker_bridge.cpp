/*
 * Answers a program's event-broker calls from host memory, without a real broker or any waiting.
 * Creating a port or message adds a BridgeItem to g_items, SendMsg copies data into its buffer and
 * writes the reply at once, and LookupItem hands out the buffer's address for the program to read.
 * The control-port state is read through a borrowed pointer at the moment of sending.
 * input_shim_register makes the shims reachable through the folio table.
 */
#include "host/input/broker_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/folio_loader.h"

namespace tessel::input {

namespace {

constexpr uint32_t kItemBase = 0x62720000u;
constexpr size_t kBufferBytes = 64;

struct BridgeItem {
    uint32_t id;
    uint8_t kind;  // 0 message port, 1 buffered message
    // Allocated separately so that an address handed out by LookupItem stays
    // valid when the item array grows.
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t requested_size;
    bool replied;
};

std::vector<BridgeItem> g_items;
// Not owned: the state must outlive its use here, or be replaced through
// broker_bridge_set_control_port. Null means replies carry no port bytes.
const ControlPortState* g_control_port = nullptr;
bool g_registered = false;
const char kBrokerDescriptor[] = "Tessel EventBroker v1 (SDL3)";

// An id is the base plus the item's index, so the third item gets 0x62720002. Items are never
// removed one by one, which keeps the indexes valid.
uint32_t alloc_item(uint8_t kind, uint32_t size) {
    uint32_t id = kItemBase + static_cast<uint32_t>(g_items.size());
    BridgeItem item{id, kind, std::make_unique<uint8_t[]>(kBufferBytes), size, false};
    g_items.push_back(std::move(item));
    return id;
}

// The upper 16 bits must match the base and the lower 16 are the index. The pointer returned is
// good only until alloc_item next grows the vector.
BridgeItem* find_item(uint32_t id) {
    if (id == 0 || (id >> 16) != (kItemBase >> 16)) return nullptr;
    uint32_t index = id & 0xffffu;
    if (index >= g_items.size() || g_items[index].id != id) return nullptr;
    return &g_items[index];
}

// Steps 1 and 2 of a broker reply; with_port adds the control-port bytes.
void fill_broker_reply(BridgeItem& item, bool with_port) {
    // Static because the reply stores this array's address, which the program may follow long
    // after the call returns.
    static uint8_t kNodeBytes[16] = {};
    if (kNodeBytes[4] == 0 && kNodeBytes[5] == 0) {
        const char* desc = kBrokerDescriptor;
        std::memcpy(kNodeBytes + 4, &desc, sizeof(desc));
    }
    uint8_t* buf = item.buffer.get();
    uint32_t one = 1;
    std::memcpy(buf + 40, &one, 4);
    uint8_t* node = kNodeBytes;
    // Offset 44 is not a multiple of eight, so the pointer is copied bytewise instead of stored
    // through a cast.
    std::memcpy(buf + 44, &node, sizeof(node));
    item.replied = true;
    // Without a control port, bytes 56 to 62 keep whatever the sender's data put there.
    if (with_port && g_control_port) {
        std::memcpy(buf + 56, &g_control_port->buttons, 4);
        buf[60] = g_control_port->stick_x;
        buf[61] = g_control_port->stick_y;
        buf[62] = g_control_port->device;
    }
}

}  // namespace

namespace shims {

int m2in_FindNamedItem(int, const char* name) {
    if (name && std::strcmp(name, "eventbroker") == 0) return static_cast<int>(kBridgeBrokerItem);
    return 0;
}

int m2in_CreateMsgPort(const char* name, int, int) {
    std::printf("[broker_bridge] CreateMsgPort(\"%s\")\n", name ? name : "");
    return static_cast<int>(alloc_item(0, 0));
}

int m2in_CreateBufferedMsg(int, int, int, unsigned size) { return static_cast<int>(alloc_item(1, size)); }

int m2in_SendMsg(int port, int message, void* data, unsigned size) {
    BridgeItem* item = find_item(static_cast<uint32_t>(message));
    if (!item) return -1;
    // The copy is cut to the buffer, so a 100-byte message keeps its first 64 bytes. It must come
    // before the reply, which overwrites part of the same buffer.
    if (data && size) std::memcpy(item->buffer.get(), data, std::min<size_t>(size, kBufferBytes));
    if (static_cast<uint32_t>(port) == kBridgeBrokerItem) fill_broker_reply(*item, true);
    return 0;
}

// Returns at once. A message already answered by SendMsg is left alone, so its port bytes stay;
// one sent elsewhere gets its reply here, without them.
int m2in_WaitPort(int, int message) {
    BridgeItem* item = find_item(static_cast<uint32_t>(message));
    if (item && !item->replied) fill_broker_reply(*item, false);
    return message;
}

void* m2in_LookupItem(int id, const char*) {
    BridgeItem* item = find_item(static_cast<uint32_t>(id));
    if (item) return item->buffer.get();
    // A failed lookup gives this marker address, not null, so a null test does not detect it.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(kBridgeBadLookup));
}

}  // namespace shims

void input_shim_register() {
    if (g_registered) return;
    g_registered = true;
    // The casts drop the signatures, so the compiler cannot check that an ordinal is paired with
    // the right shim.
    folio_register(1, 176, reinterpret_cast<M2FolioEntry>(&shims::m2in_FindNamedItem));
    folio_register(1, 172, reinterpret_cast<M2FolioEntry>(&shims::m2in_CreateMsgPort));
    folio_register(1, 168, reinterpret_cast<M2FolioEntry>(&shims::m2in_CreateBufferedMsg));
    folio_register(1, 150, reinterpret_cast<M2FolioEntry>(&shims::m2in_SendMsg));
    folio_register(1, 130, reinterpret_cast<M2FolioEntry>(&shims::m2in_WaitPort));
    folio_register(1, 34, reinterpret_cast<M2FolioEntry>(&shims::m2in_LookupItem));
}

void broker_bridge_set_control_port(const ControlPortState* port) { g_control_port = port; }

bool broker_bridge_ready() { return g_registered; }

uint32_t broker_bridge_broker_item() { return kBridgeBrokerItem; }

// Frees the buffers, so addresses from LookupItem become invalid, and ids start again at the base.
// The folio table itself is not touched.
void broker_bridge_reset() {
    g_items.clear();
    g_control_port = nullptr;
    g_registered = false;
}

}  // namespace tessel::input
