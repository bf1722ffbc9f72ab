// Multiprocessor dispatch: the game's car simulation asks the second
// processor to run its step with MP_CMD_DISPATCH. The one recognised call
// runs the translated function synchronously on the sending guest thread
// with a fresh register context and stores its r3 in the receive word.
#pragma once

#include <cstdint>

#include "kernel/sched/guest_kernel.h"

constexpr uint32_t M2_MP_DISPATCH_PC = 0x73D24;        // the game's dispatch routine
constexpr uint32_t M2_MP_DISPATCH_FUNCTION = 0x10A8D8;  // the car simulation step

extern "C" {
// M2_CARSIM_MPIO_BRIDGE: on when unset; read once.
int gk_mp_dispatch_bridge_enabled(void);
// Whether a packet at send names the recognised function for this caller.
int gk_mp_dispatch_target_named(uint32_t caller_pc, uint32_t send_buffer);
// Runs the recognised dispatch of a SendIO (does not complete the request).
void gk_mp_dispatch(Item io, uint32_t info);
// The request line of any SendIO from the dispatch call site (diagnostic).
void gk_mp_trace_request(Item io, uint32_t info, uint32_t command);
}
