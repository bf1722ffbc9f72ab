// What the guest holds at a moment: kernel tasks, ports, messages, IO
// requests and semaphores, the guest-OS item records and the guest heap's
// blocks, those of the debug heap among them. The host's teardown at quit reports it before and after the
// guest's tasks end.
#include <mutex>

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"

extern "C" GkCensus gk_census(void) {
    GkCensus c{};
    M2Kernel* k = g_gk.kernel;
    if (!k || m2k_lock(k) != 0) return c;
    for (const KernelTaskSlot& t : k->tasks) c.tasks += t.in_use && !m2k_task_terminal(&t) ? 1u : 0u;
    for (const KernelPort& p : k->ports) c.ports += p.in_use ? 1u : 0u;
    for (const KernelMessage& m : k->messages) c.messages += m.state != M2K_MSG_FREE ? 1u : 0u;
    for (const KernelIoRequest& r : k->ioreqs) c.ioreqs += r.in_use ? 1u : 0u;
    for (uint32_t i = 1; i < M2K_MAX_SEMAPHORES; ++i) c.semaphores += k->semaphores[i].in_use ? 1u : 0u;
    m2k_unlock(k);
    for (const GuestItemRecord& r : g_gk.items) c.os_items += r.in_use ? 1u : 0u;
    const GkHeapUse heap = gk_heap_use();
    c.heap_blocks = heap.blocks;
    c.heap_bytes = heap.bytes;
    c.debug_blocks = heap.debug_blocks;
    c.debug_bytes = heap.debug_bytes;
    return c;
}
