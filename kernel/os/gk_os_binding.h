// Binding of the guest-OS services that work over guest memory (heap,
// modules, lists, strings, print) to the running guest OS: the kernel record
// and the guest register context whose memory they serve.
//
// The guest-OS state binds these when it binds itself and unbinds them when
// it unbinds; the services answer their "not bound" results in between.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

extern "C" {
// Stores the kernel record (opaque here) and the bound context. Neither is
// owned. Resetting the heap and module state is a separate step
// (gk_heap_reset, gk_modules_reset) that the caller orders.
void gk_os_bind(void* kernel, PPCContext* ctx);
void gk_os_unbind(void);
// The bound context when a kernel and a context with guest memory are both
// bound, else null.
PPCContext* gk_os_bound_context(void);
// The context of the guest code being served on this thread: the thread's
// active context when it has guest memory, else the bound context (null when
// neither exists).
PPCContext* gk_os_service_context(void);
}
