// Per-task current directories of the guest filesystem. Entry 0 serves
// callers outside any guest task; entries 1 to 12 serve guest task slots
// 0 to 11. Each holds an absolute guest path or is empty (the volume root).
#pragma once

#include <cstdint>

namespace tessel {

constexpr int kCwdEntries = 13;
constexpr int kCwdPathBytes = 256;

extern char g_cwd_paths[kCwdEntries][kCwdPathBytes];

// Current-directory items handed out by ChangeDirectory; a directory
// entered before is found again by its path and keeps its item.
constexpr int kCwdSlots = 8;
struct CwdSlot {
    bool in_use;
    uint32_t item;  // (generation << 12) | (slot << 4) | 9
    char path[kCwdPathBytes];
};
extern CwdSlot g_cwd_slots[kCwdSlots];
extern uint32_t g_cwd_gen;

// The current-directory entry of the calling thread: slot + 1 for a guest
// task of a bound kernel (slot 0 to 11), else 0.
int fs_current_cwd_entry();

// Changes the calling task's current directory to a guest path (absolute,
// or relative to the current directory; "." skipped, ".." goes up one).
// The directory item; -1 for an empty, too long or missing path, -4 for a
// file, -2 when all current-directory items are taken.
int32_t fs_change_directory(const char* path);

}  // namespace tessel
