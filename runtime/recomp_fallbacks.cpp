// Link-time fallbacks for the services the runtime uses from neighbouring
// subsystems (provenance recorder, trace, selector path, boot path, module
// loader, UTF-8 file opening). The real definitions replace these.
#include <cstdio>

#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

extern "C" {
// Weak data yields to a strong definition at link time without a duplicate-symbol error. Without
// one, both flags read 0.
__attribute__((weak)) uint8_t m2_provenance_active = 0;
__attribute__((weak)) uint8_t m2_provenance_reads_active = 0;

// The empty bodies let the runtime call these hooks unconditionally: arguments are dropped and
// nothing reaches guest state.
__attribute__((weak)) void m2_provenance_report_oob(uint32_t, uint8_t, uint32_t, uint32_t) {}
__attribute__((weak)) void m2_provenance_record_read(uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void m2_provenance_record_write(uint32_t, uint32_t, uint8_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void m2_provenance_record_host_write(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                           uint32_t) {}
__attribute__((weak)) void m2_provenance_init(void) {}

__attribute__((weak)) void m2_trace_memory_fault_c(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void m2_trace_indirect_target_c(uint32_t, uint32_t, uint32_t, bool) {}
__attribute__((weak)) void m2_trace_unknown_behavior_c(const char*, uint32_t) {}
__attribute__((weak)) void m2_tracepoint_reset(void) {}

// Null tells the caller that no context is known, so it has to test the result before reading
// registers through it.
__attribute__((weak)) PPCContext* m2_guest_kernel_get_active_context(void) { return nullptr; }
__attribute__((weak)) PPCContext* m2_guest_active_ctx_for_trace(void) { return nullptr; }
__attribute__((weak)) PPCContext* m2_guest_ctx_for_trace(void) { return nullptr; }
// 0 lies inside the 0..2 slot range the header promises, so a caller may still index by it.
__attribute__((weak)) uint32_t gk_current_module_slot(void) { return 0; }
}

// selector_path.cpp holds the strong definition. Each thread has its own copy, starting at 0.
__attribute__((weak)) thread_local uint32_t g_gk_selector_pc = 0;
