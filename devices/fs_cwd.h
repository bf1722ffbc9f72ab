// Per-task current directories of the guest filesystem. Entry 0 serves
// callers outside any guest task; entries 1 to 12 serve guest task slots
// 0 to 11. Each holds an absolute guest path or is empty (the volume root).
#pragma once

#include <cstdint>

namespace tessel {

constexpr int kCwdEntries = 13;
constexpr int kCwdPathBytes = 256;

extern char g_cwd_paths[kCwdEntries][kCwdPathBytes];

// The current-directory entry of the calling thread: slot + 1 for a guest
// task of a bound kernel (slot 0 to 11), else 0.
int fs_current_cwd_entry();

}  // namespace tessel
