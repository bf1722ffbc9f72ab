// Link-time defaults for services the kernel uses but other parts of the
// runtime provide: the diagnostic pause gate and the guest-OS binding. Each is
// weak, so the real definition replaces it wherever one is linked in.
#include <ctime>

#include "kernel/sched/guest_kernel.h"

extern "C" {

// Without the diagnostic gate every kernel wait is a plain condition wait.
__attribute__((weak)) int m2_diagnostic_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return pthread_cond_wait(cond, mutex);
}

// The kernel condition runs on the monotonic clock, so the deadline is used
// as it is.
__attribute__((weak)) int m2_diagnostic_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                                                 uint64_t sec, uint32_t nsec) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return pthread_cond_timedwait(cond, mutex, &ts);
}

__attribute__((weak)) void m2_diagnostic_task_reserve(uint32_t) {}
__attribute__((weak)) void m2_diagnostic_task_enter(uint32_t) {}
__attribute__((weak)) void m2_diagnostic_task_leave(uint32_t) {}

// Without the guest-OS state nothing is bound: the kernel-folio calls that
// act on the bound state do nothing.
__attribute__((weak)) M2Kernel* m2_guest_kernel_context(void) { return nullptr; }

}  // extern "C"
