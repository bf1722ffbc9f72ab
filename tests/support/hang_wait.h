// Waits of a test for another thread or process. Each wait ends as soon as
// what it waits for holds, so its bound only guards against a hang: it is
// never shorter than kHangBoundMs, whatever bound the caller names, because
// a loaded two-core machine may leave a thread unrun for seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessel::testbed {

constexpr int kHangBoundMs = 120'000;

// Polls pred (pausing `pause` between looks) until it holds: true, or false
// once the bound (at least kHangBoundMs) has passed.
template <class Pred>
bool wait_bounded(Pred&& pred, int timeout_ms = kHangBoundMs,
                  std::chrono::microseconds pause = std::chrono::microseconds(200)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, kHangBoundMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace tessel::testbed
