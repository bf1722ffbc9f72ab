#include "devices/fs_cwd.h"

// Kernel services (unmangled); a build without the kernel links the
// defaults in fs_fallbacks.cpp, which report no bound kernel.
struct M2Kernel;
extern "C" M2Kernel* m2_guest_kernel_context();
extern "C" uint32_t m2k_current_task_item(M2Kernel* kernel);

namespace tessel {

char g_cwd_paths[kCwdEntries][kCwdPathBytes] = {};

int fs_current_cwd_entry() {
    M2Kernel* k = m2_guest_kernel_context();
    if (!k) return 0;
    const uint32_t item = m2k_current_task_item(k);
    if (item == 0) return 0;
    const uint32_t slot = (item >> 4) & 0xffu;
    return slot <= 11 ? static_cast<int>(slot) + 1 : 0;
}

}  // namespace tessel
