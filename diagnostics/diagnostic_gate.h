// The pause gate: holds every guest task thread at a safe point (a selector
// call site, a task's start, or the end of a kernel wait) while a pause is
// requested, and lets them go again on resume. Off until a diagnostic
// control opens; while off every entry point passes straight through.
#pragma once

#include <pthread.h>

#include <cstdint>

// Gate slots are the kernel's task slots.
constexpr uint32_t M2_DIAGNOSTIC_SLOTS = 12;

enum : uint32_t {
    M2_DIAG_TASK_FREE = 0,
    M2_DIAG_TASK_RUNNING = 1,
    M2_DIAG_TASK_PAUSED = 2,
    M2_DIAG_TASK_BLOCKED = 3,  // in a kernel wait
};

// One gate slot as the task table shows it.
struct M2DiagnosticTask {
    uint32_t suspension;        // M2_DIAG_TASK_*
    uint32_t last_boundary_pc;  // last non-zero checkpoint pc; 0 after reservation
};

extern "C" {
// Switches the gate on with a pause requested: every task stops at its next
// safe point until the first resume. There is no way to switch it off.
void m2_diagnostic_enable(void);
uint32_t m2_diagnostic_enabled(void);
void m2_diagnostic_request_pause(void);
void m2_diagnostic_resume(void);
// 1 while the gate is on, a pause is requested and no tracked task runs.
uint32_t m2_diagnostic_is_paused(void);
// Copies the M2_DIAGNOSTIC_SLOTS task records.
void m2_diagnostic_tasks(M2DiagnosticTask* out);

// Kernel bookkeeping: reserve under the kernel mutex before the task's thread
// starts; enter on the new thread; leave when its body returned (or when its
// thread could not be created).
void m2_diagnostic_task_reserve(uint32_t slot);
void m2_diagnostic_task_enter(uint32_t slot);
void m2_diagnostic_task_leave(uint32_t slot);

// Every selector call site passes here with its guest pc (0: keep the last).
void m2_diagnostic_checkpoint(uint32_t pc);

// The kernel's blocking waits. The caller holds mutex; a task held after its
// wait returned holds neither the mutex nor the run token.
int m2_diagnostic_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
// Deadline on the real-time clock.
int m2_diagnostic_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
// Deadline (seconds, nanoseconds) on the monotonic clock of the kernel's
// conditions. Returns the wait's result (ETIMEDOUT when it passed).
int m2_diagnostic_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                           uint32_t nsec);
int m2_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec, uint32_t nsec);
}
