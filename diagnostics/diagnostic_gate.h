// The pause gate: holds every guest task thread at a safe point (a selector
// call site, a task's start, or the end of a kernel wait) while a pause is
// requested, and lets them go again on resume. Off until a diagnostic
// control opens; while off every entry point passes straight through.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/diagnostic_hooks.h"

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
// safe point until the first resume. There is no way to switch it off. The
// gate's other entry points (pause, resume, task bookkeeping, checkpoints,
// the kernel's gated waits) are the diagnostics hooks of the runtime.
void m2_diagnostic_enable(void);
// Copies the M2_DIAGNOSTIC_SLOTS task records.
void m2_diagnostic_tasks(M2DiagnosticTask* out);
// A gated wait with its deadline on the real-time clock.
int m2_diagnostic_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
}
