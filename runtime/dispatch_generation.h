// The dispatch registry's generation, shared by the registry (which moves it
// on with every registration and reset) and the lookups (whose per-thread
// caches are dropped when it has moved). A descriptor changed in place must
// therefore be registered again before guest code runs. Kept out of
// guest_registry.h, which every translated unit includes.
#pragma once

#include <cstdint>

namespace tessel::detail {

// Never 0 and never repeated. A plain word moved through the compiler's
// atomic built-ins: every translated unit includes this header, and <atomic>
// would cost each of them more to parse than the rest of its headers.
extern uint64_t g_dispatch_generation;

inline uint64_t dispatch_generation() { return __atomic_load_n(&g_dispatch_generation, __ATOMIC_ACQUIRE); }
inline void next_dispatch_generation() { __atomic_fetch_add(&g_dispatch_generation, 1, __ATOMIC_ACQ_REL); }

}  // namespace tessel::detail
