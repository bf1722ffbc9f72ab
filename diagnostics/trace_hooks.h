// The trace's plain entry points that stay with the trace: opening a trace
// file, closing it, guest function entry and exit. The records the lower
// layers write go through the runtime's diagnostics hooks. Each tests its
// kind's enabled bit first, so a disabled kind costs two loads and a bit test.
#pragma once

#include <cstdint>

#include "runtime/diagnostic_hooks.h"

extern "C" {
void m2_trace_init_file(const char* path);
void m2_trace_shutdown(void);
void m2_trace_guest_enter_c(uint32_t pc, const char* symbol);
void m2_trace_guest_exit_c(uint32_t pc, const char* symbol, uint32_t ret);
}
