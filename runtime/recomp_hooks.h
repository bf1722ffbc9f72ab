// Services the runtime calls in neighbouring subsystems (kernel, selector
// path, boot path, the host shell); traces and provenance through the
// diagnostics hooks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/diagnostic_hooks.h"
#include "runtime/ppc_context.h"

extern "C" {
// Selector path: the calling thread's active context, or the bound context
// of the guest-OS state when none is active.
PPCContext* m2_guest_kernel_get_active_context(void);
PPCContext* m2_guest_active_ctx_for_trace(void);
// Boot path: the boot context (null before it exists); never allocates.
PPCContext* m2_guest_ctx_for_trace(void);
// Module loader: the calling thread's current module slot (0..2).
uint32_t gk_current_module_slot(void);

// UTF-8 file opening of the host shell.
FILE* m2_fopen_utf8(const char* path, const char* mode);
}

// The kernel selector pc of the calling thread (kept by the selector path);
// constinit: see the thread-locals of guest_dispatch.h.
extern constinit thread_local uint32_t g_gk_selector_pc;
