// The pause gate. One lock guards the pause request and the task records;
// `enabled` is read without it, so a checkpoint with the gate off costs one
// load. Lock order: the kernel mutex before the gate lock; the gate never
// takes the kernel mutex while it holds its own.
#include "diagnostics/diagnostic_gate.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "kernel/sched/guest_kernel.h"
#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"

namespace {

std::atomic<uint32_t> g_enabled{0};
uint32_t g_pause_requested = 1;  // a pause is pending from the moment the gate is on
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
M2DiagnosticTask g_tasks[M2_DIAGNOSTIC_SLOTS];
thread_local int32_t t_slot = -1;

bool gate_on() { return g_enabled.load(std::memory_order_acquire) != 0; }

void set_state_locked(uint32_t state) {
    const int32_t s = t_slot;
    if (s >= 0) g_tasks[s].suspension = state;
}

// Under g_lock: waits while a pause is requested, showing the thread paused.
void hold_locked() {
    while (g_pause_requested) {
        set_state_locked(M2_DIAG_TASK_PAUSED);
        pthread_cond_wait(&g_changed, &g_lock);
    }
    set_state_locked(M2_DIAG_TASK_RUNNING);
}

// A task held at a checkpoint gives up the run token and stays first in line
// for it (as a preempted task), so the pause never changes which task runs
// next and no lower-priority task runs meanwhile. True when it gave it up.
bool release_run_token(M2Kernel* k, KernelTaskSlot* t) {
    if (!k || !t || m2k_lock(k) != 0) return false;
    bool gave = false;
    if (m2k_holds_run_token_locked(k, t)) {
        m2k_task_land_ready_locked(k, static_cast<uint32_t>(t - k->tasks), m2k_now_ns());
        k->run_token_holder = -1;
        m2k_broadcast_locked(k);
        gave = true;
    }
    m2k_unlock(k);
    return gave;
}

void take_run_token(M2Kernel* k, KernelTaskSlot* t) {
    if (m2k_lock(k) != 0) return;
    m2k_run_token_acquire_locked(k, t);
    m2k_unlock(k);
}

// Steps shared by the wait wrappers: the record shows "blocked" during the
// wait; afterwards the thread is held (without the caller's mutex) while a
// pause is requested.
template <class Wait>
int gated_wait(pthread_mutex_t* mutex, Wait wait) {
    if (!gate_on() || t_slot < 0) return wait();
    pthread_mutex_lock(&g_lock);
    set_state_locked(M2_DIAG_TASK_BLOCKED);
    pthread_mutex_unlock(&g_lock);
    const int rc = wait();
    pthread_mutex_unlock(mutex);
    if (gate_on() && t_slot >= 0) {
        pthread_mutex_lock(&g_lock);
        hold_locked();
        pthread_mutex_unlock(&g_lock);
    }
    pthread_mutex_lock(mutex);
    return rc;
}

}  // namespace

extern "C" {

void m2_diagnostic_enable(void) {
    pthread_mutex_lock(&g_lock);
    g_pause_requested = 1;
    for (M2DiagnosticTask& t : g_tasks) t = M2DiagnosticTask{0, 0};
    g_enabled.exchange(1, std::memory_order_acq_rel);
    pthread_mutex_unlock(&g_lock);
}

static uint32_t gate_enabled(void) { return g_enabled.load(std::memory_order_acquire); }

static void gate_request_pause(void) {
    pthread_mutex_lock(&g_lock);
    g_pause_requested = 1;
    pthread_mutex_unlock(&g_lock);
}

static void gate_resume(void) {
    pthread_mutex_lock(&g_lock);
    g_pause_requested = 0;
    // Shown running at once, before the threads wake, so "paused" ends now.
    for (M2DiagnosticTask& t : g_tasks)
        if (t.suspension == M2_DIAG_TASK_PAUSED) t.suspension = M2_DIAG_TASK_RUNNING;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static uint32_t gate_is_paused(void) {
    if (!gate_on()) return 0;
    pthread_mutex_lock(&g_lock);
    uint32_t paused = g_pause_requested ? 1u : 0u;
    for (const M2DiagnosticTask& t : g_tasks)
        if (t.suspension == M2_DIAG_TASK_RUNNING) paused = 0;
    pthread_mutex_unlock(&g_lock);
    return paused;
}

void m2_diagnostic_tasks(M2DiagnosticTask* out) {
    if (!out) return;
    pthread_mutex_lock(&g_lock);
    for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) out[i] = g_tasks[i];
    pthread_mutex_unlock(&g_lock);
}

static void gate_task_reserve(uint32_t slot) {
    if (slot >= M2_DIAGNOSTIC_SLOTS || !gate_on()) return;
    pthread_mutex_lock(&g_lock);
    g_tasks[slot] = M2DiagnosticTask{M2_DIAG_TASK_RUNNING, 0};
    pthread_mutex_unlock(&g_lock);
}

static void gate_task_enter(uint32_t slot) {
    if (!gate_on() || slot >= M2_DIAGNOSTIC_SLOTS) return;
    t_slot = static_cast<int32_t>(slot);
    pthread_mutex_lock(&g_lock);
    hold_locked();
    pthread_mutex_unlock(&g_lock);
}

static void gate_task_leave(uint32_t slot) {
    if (slot >= M2_DIAGNOSTIC_SLOTS || !gate_on()) return;
    pthread_mutex_lock(&g_lock);
    g_tasks[slot].suspension = M2_DIAG_TASK_FREE;
    pthread_mutex_unlock(&g_lock);
    if (t_slot == static_cast<int32_t>(slot)) t_slot = -1;
}

static void gate_checkpoint(uint32_t pc) {
    if (!gate_on() || t_slot < 0) return;
    pthread_mutex_lock(&g_lock);
    if (pc != 0) g_tasks[t_slot].last_boundary_pc = pc;
    const bool hold = g_pause_requested != 0;
    if (!hold) set_state_locked(M2_DIAG_TASK_RUNNING);
    pthread_mutex_unlock(&g_lock);
    if (!hold) return;

    M2Kernel* k = m2k_current_context();
    KernelTaskSlot* t = m2k_current_task_slot();
    const bool gave = release_run_token(k, t);
    pthread_mutex_lock(&g_lock);
    hold_locked();
    pthread_mutex_unlock(&g_lock);
    if (gave) take_run_token(k, t);
}

static int gate_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return gated_wait(mutex, [&] { return pthread_cond_wait(cond, mutex); });
}

int m2_diagnostic_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
    return gated_wait(mutex, [&] { return pthread_cond_timedwait(cond, mutex, deadline); });
}

static int gate_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                         uint32_t nsec) {
    return gated_wait(mutex, [&] { return m2_cond_timedwait_monotonic(cond, mutex, sec, nsec); });
}

}  // extern "C"

namespace tessel::diagnostics {

void install_gate_hooks() {
    diag::GateHooks h;
    h.enabled = gate_enabled;
    h.request_pause = gate_request_pause;
    h.resume = gate_resume;
    h.is_paused = gate_is_paused;
    h.task_reserve = gate_task_reserve;
    h.task_enter = gate_task_enter;
    h.task_leave = gate_task_leave;
    h.checkpoint = gate_checkpoint;
    h.cond_wait = gate_cond_wait;
    h.cond_timedwait_monotonic = gate_cond_timedwait_monotonic;
    diag::install_gate(h);
}

}  // namespace tessel::diagnostics
