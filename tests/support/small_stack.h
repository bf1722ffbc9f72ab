// Runs a function on a host thread with a small stack, to show that a long
// guest walk (tail transfers through a trampoline) runs in constant host
// stack: a walk whose host stack grows per step overflows and crashes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tessel::testbed {

// Runs fn on a new thread whose stack is `bytes` long and waits for it.
// Returns false when the thread could not be started.
inline bool run_on_small_stack(const std::function<void()>& fn, size_t bytes = 64 * 1024) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
}

}  // namespace tessel::testbed
