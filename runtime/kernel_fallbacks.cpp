// Link-time defaults for services the kernel uses but other parts of the
// runtime provide: the diagnostic pause gate and the IO/timer bodies. Each is
// weak, so the real definition replaces it wherever one is linked in.
#include <ctime>

#include "runtime/guest_kernel.h"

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

// Without IO requests there are no timers to service and no deadline.
__attribute__((weak)) uint64_t m2k_service_one_shot_timers_locked(M2Kernel*, uint64_t) { return 0; }
__attribute__((weak)) uint64_t m2k_service_metronomes_locked(M2Kernel*, Item, uint32_t, uint64_t) { return 0; }

// Without the IO bodies a request is simply released.
__attribute__((weak)) int32_t m2k_delete_ioreq_locked(M2Kernel* k, uint32_t slot) {
    if (slot >= M2K_MAX_IOREQS) return M2K_ERR_DEAD;
    const uint32_t generation = k->ioreqs[slot].generation;
    k->ioreqs[slot] = KernelIoRequest{};
    k->ioreqs[slot].generation = generation;
    return 0;
}

}  // extern "C"
