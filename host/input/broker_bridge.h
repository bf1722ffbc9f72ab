// Host-native stand-ins for the kernel-folio calls a program uses to connect
// to the platform's event broker. They work on host memory and are reached
// only through the host-native selector table.
#pragma once

#include <cstdint>

#include "host/input/input_map.h"

namespace tessel::input {

constexpr uint32_t kBridgeBrokerItem = 0x62720001u;
constexpr uint32_t kBridgeBadLookup = 0x4B524E31u;

void input_shim_register();
void broker_bridge_set_control_port(const ControlPortState* port);
bool broker_bridge_ready();
uint32_t broker_bridge_broker_item();
// Forgets every item and the control port, and lets input_shim_register run
// again: the state a process starts with.
void broker_bridge_reset();

// The six entries input_shim_register puts in kernel folio 1.
namespace shims {
int m2in_FindNamedItem(int type, const char* name);                   // ordinal 176
int m2in_CreateMsgPort(const char* name, int, int);                   // ordinal 172
int m2in_CreateBufferedMsg(int, int, int, unsigned size);             // ordinal 168
int m2in_SendMsg(int port, int message, void* data, unsigned size);   // ordinal 150
int m2in_WaitPort(int port, int message);                             // ordinal 130
void* m2in_LookupItem(int item, const char*);                         // ordinal 34
}  // namespace shims

}  // namespace tessel::input
