/*
 * A process-wide latch: the first request sets it and prints its reason, later ones return
 * silently, and clearing it re-arms both.
 */
#include "runtime/gate_stop.h"

#include <atomic>
#include <cstdio>

namespace tessel {
namespace {
std::atomic<bool> g_requested{false};
}  // namespace

void request_gate_stop(const char* why) {
    if (g_requested.exchange(true)) return;
    std::printf("[guest] %s\n", why ? why : "stop requested");
    std::fflush(stdout);
}

bool gate_stop_requested() { return g_requested.load(); }

void clear_gate_stop() { g_requested.store(false); }

}  // namespace tessel
