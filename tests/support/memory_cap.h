// Runs a process out of memory, for tests of what a failed allocation does.
// Call it only in a process of its own (a death test's child): nothing it
// takes is given back. The sanitizers' own allocators report a failed
// allocation themselves, so tests that use it skip under them.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace tessel::testbed {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedHeap = true;
#else
inline constexpr bool kSanitizedHeap = false;
#endif

namespace memory_cap_detail {

// What a process whose memory ran out took, kept reachable.
inline void* volatile g_hoard = nullptr;

// Grows the stack past what the rest of the scenario needs, before the
// address space is capped.
__attribute__((noinline)) inline void grow_stack() {
    volatile char pad[256 * 1024];
    for (size_t i = 0; i < sizeof pad; i += 4096) pad[i] = 0;
}

}  // namespace memory_cap_detail

// Leaves the process no memory to allocate: its address space is capped at
// its present size and every free block of `block_bytes` the heap still had
// is taken, so no allocation of that size or more succeeds afterwards.
[[maybe_unused]] inline void exhaust_memory(size_t block_bytes) {
    memory_cap_detail::grow_stack();
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit cap{bytes, bytes};
    if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
    while (void* p = std::malloc(block_bytes)) {
        *static_cast<void**>(p) = memory_cap_detail::g_hoard;
        memory_cap_detail::g_hoard = p;
    }
}

}  // namespace tessel::testbed
