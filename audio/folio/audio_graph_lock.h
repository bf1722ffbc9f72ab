// The audio-graph lock's diagnostic site table, readable by the report and
// by tests. Each site is one (caller return address, served ordinal) pair.
#pragma once

#include <atomic>
#include <cstdint>

struct AudioLockSite {
    uint64_t pc;  // 0 = empty entry
    uint32_t ordinal;  // 0xFFFFFFFF = none
    uint64_t acquisitions;
    uint64_t recursive;
    uint64_t waits;
    uint64_t wait_ns;
    uint64_t max_wait_ns;
    uint64_t owner_waits;
    uint64_t owner_wait_ns;
    uint64_t max_owner_wait_ns;
    uint64_t hold_ns;
    uint64_t max_hold_ns;
};

constexpr uint32_t kAudioLockSites = 64;
extern AudioLockSite g_alock_sites[kAudioLockSites];
extern std::atomic<int32_t> g_audio_setter_waiting;
