/*
 * Keeps one current directory per guest task and turns a change request into a directory item. A
 * request selects the caller's entry, joins a relative path onto that entry's text, asks the host
 * what the result is, then finds or claims a slot for it. The entry's text is written last, so a
 * failed change leaves the old directory in force.
 */
#include "devices/fs/fs_cwd.h"

#include <cstring>
#include <string>
#include <string_view>

#include "devices/fs/host_path.h"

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
    // Bits 4 to 11 hold the task's slot: item 0x5032 gives slot 3, so entry 4. Slots above 11 fall
    // back to entry 0.
    const uint32_t slot = (item >> 4) & 0xffu;
    return slot <= 11 ? static_cast<int>(slot) + 1 : 0;
}

}  // namespace tessel

namespace tessel {

CwdSlot g_cwd_slots[kCwdSlots] = {};
uint32_t g_cwd_gen = 0;

int32_t fs_change_directory(const char* path) {
    if (!path || !*path) return -1;
    const int entry = fs_current_cwd_entry();

    std::string w = path[0] == '/' ? std::string() : std::string(g_cwd_paths[entry], strnlen(g_cwd_paths[entry], kCwdPathBytes));
    if (!join_guest_path(w, path, static_cast<size_t>(kCwdPathBytes))) return -1;

    const int kind = m2_host_path_kind(w.c_str());
    if (kind == 0) return -1;
    if (kind == 1) return -4;

    uint32_t item = 0;
    int free_slot = -1;
    bool found = false;
    for (int s = 0; s < kCwdSlots; ++s) {
        if (g_cwd_slots[s].in_use && w == g_cwd_slots[s].path) {
            item = g_cwd_slots[s].item;
            found = true;
            break;
        }
        if (!g_cwd_slots[s].in_use && free_slot < 0) free_slot = s;
    }
    if (found && item == 0) return -2;
    if (!found) {
        if (free_slot < 0) return -2;
        CwdSlot& slot = g_cwd_slots[free_slot];
        slot.in_use = true;
        std::memcpy(slot.path, w.c_str(), w.size() + 1);
        ++g_cwd_gen;
        // The first directory entered, in slot 0, gets (1 << 12) | 9 = 0x1009.
        slot.item = (g_cwd_gen << 12) | (static_cast<uint32_t>(free_slot) << 4) | 9u;
        item = slot.item;
    }
    std::memcpy(g_cwd_paths[entry], w.c_str(), w.size() + 1);
    return static_cast<int32_t>(item);
}

}  // namespace tessel
