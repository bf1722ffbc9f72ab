// The dispatch registry's generation, shared by the registry (which moves it
// on with every registration and reset) and the lookups (whose per-thread
// caches are dropped when it has moved). A descriptor changed in place must
// therefore be registered again before guest code runs. Kept out of
// guest_registry.h, which every translated unit includes.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessel::detail {

// Never 0 and never repeated.
extern std::atomic<uint64_t> g_dispatch_generation;

inline uint64_t dispatch_generation() { return g_dispatch_generation.load(std::memory_order_acquire); }
inline void next_dispatch_generation() { g_dispatch_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace tessel::detail
