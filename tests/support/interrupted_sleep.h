// A sleep that a signal interrupts once: a timer sends this thread SIGUSR1
// (installed without restart, so the sleep sees EINTR) 1 ms into the sleep.
// Run it in a child of its own (RUN_GUARDED): it replaces the process's
// SIGUSR1 handler.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace tessel::testbed {

struct InterruptedSleep {
    bool armed = false;     // the handler and the timer were set up
    int interrupts = 0;     // signals the handler took
    uint64_t slept_ns = 0;  // the sleep's whole time, on the steady clock
};

template <class Sleep>
InterruptedSleep sleep_interrupted_once(Sleep&& sleep) {
    static volatile sig_atomic_t interrupts = 0;
    interrupts = 0;
    InterruptedSleep r;
    struct sigaction sa {};
    sa.sa_handler = [](int) { interrupts = interrupts + 1; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) return r;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return r;
    itimerspec when{};
    when.it_value.tv_nsec = 1'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    r.armed = timer_settime(timer, 0, &when, nullptr) == 0;
    if (r.armed) sleep();
    r.slept_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    timer_delete(timer);
    r.interrupts = interrupts;
    return r;
}

}  // namespace tessel::testbed
