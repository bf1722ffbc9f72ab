// The room the next guest sprintf on this thread may fill: a translated
// routine that formats into a fixed buffer sets it around its one selector
// call (sprintf_bounded in runtime/translated.h), and the kernel's sprintf
// writes at most room - 1 characters and a NUL while it is set. 0 means no
// bound beyond the kernel's own output limit.
#pragma once

#include <cstdint>

namespace tessel {
// constinit and named directly: see the thread-locals of guest_dispatch.h.
extern constinit thread_local uint32_t g_guest_sprintf_room;
}  // namespace tessel
