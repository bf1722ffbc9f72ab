// The diagnostics the lower layers report to: the trace's event records,
// guest-memory provenance and the pause gate. The runtime, the kernel, the
// devices and the renderers call the entry points below; the diagnostics
// subsystem installs what stands behind them at start-up (host start-up and
// every test program do). Until then, and for any hook left empty, an entry
// point does what a run without diagnostics does: nothing, a zero answer or
// a plain condition wait.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string_view>

// Provenance tracking is armed, and guest reads are recorded too. Guest
// memory accessors test these on every access, so they are plain bytes,
// read with a relaxed load (the same single byte load, but no data race with
// arming on another thread); the diagnostics subsystem sets them.
extern "C" uint8_t m2_provenance_active;
extern "C" uint8_t m2_provenance_reads_active;
inline bool m2_provenance_armed() { return __atomic_load_n(&m2_provenance_active, __ATOMIC_RELAXED) != 0; }
inline bool m2_provenance_reading() { return __atomic_load_n(&m2_provenance_reads_active, __ATOMIC_RELAXED) != 0; }

// The guest memory accessors' single test of their fast path: one byte set
// while any diagnostic that looks at reads is on (provenance read records, a
// forced screen transition, the light read traces), one while any that looks
// at writes is on (provenance, the light write trace). Whoever changes one of
// those switches calls m2_memory_diagnostics_refresh, which recomputes both
// from the provenance bytes and the environment (read once at start-up too).
extern "C" uint8_t m2_read_extras_active;
extern "C" uint8_t m2_write_extras_active;
extern "C" void m2_memory_diagnostics_refresh(void);
inline bool m2_read_extras() { return __atomic_load_n(&m2_read_extras_active, __ATOMIC_RELAXED) != 0; }
inline bool m2_write_extras() { return __atomic_load_n(&m2_write_extras_active, __ATOMIC_RELAXED) != 0; }

namespace tessel::diag {

struct TraceHooks {
    void (*state_transition)(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc) = nullptr;
    void (*selector_call)(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4) = nullptr;
    void (*selector_return)(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret) = nullptr;
    void (*memory_fault)(uint32_t fault_ea, uint32_t size, uint32_t pc) = nullptr;
    void (*indirect_target)(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved) = nullptr;
    void (*unknown_behavior)(const char* description, uint32_t pc) = nullptr;
    void (*frame_complete)(uint32_t seq, uint32_t pc, uint32_t state) = nullptr;
    void (*asset_load)(std::string_view path, uint32_t resource_id, uint32_t size, uint32_t pc,
                       uint32_t guest_frame) = nullptr;
};

struct ProvenanceHooks {
    void (*init)() = nullptr;
    void (*record_write)(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) = nullptr;
    void (*record_read)(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) = nullptr;
    void (*record_host_write)(uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr,
                              uint32_t frame) = nullptr;
    void (*record_copy_from_guest)(uint8_t* mem, uint32_t dst, uint32_t src, uint32_t length, uint32_t pc,
                                   uint32_t lr, uint32_t frame) = nullptr;
    void (*record_alloc)(uint32_t start, uint32_t size, uint32_t pc, const char* tag, uint32_t frame) = nullptr;
    void (*report_oob)(uint32_t ea, uint8_t width, uint32_t pc, uint32_t lr) = nullptr;
    void (*flush)() = nullptr;
    void (*shutdown)() = nullptr;
    void (*tracepoint_reset)() = nullptr;
};

struct GateHooks {
    uint32_t (*enabled)() = nullptr;
    void (*request_pause)() = nullptr;
    void (*resume)() = nullptr;
    uint32_t (*is_paused)() = nullptr;
    void (*task_reserve)(uint32_t slot) = nullptr;
    void (*task_enter)(uint32_t slot) = nullptr;
    void (*task_leave)(uint32_t slot) = nullptr;
    void (*checkpoint)(uint32_t pc) = nullptr;
    int (*cond_wait)(pthread_cond_t* cond, pthread_mutex_t* mutex) = nullptr;
    int (*cond_timedwait_monotonic)(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                    uint32_t nsec) = nullptr;
};

// Each replaces its whole set. Installed before guest tasks start; a set is
// never changed while guest code runs.
void install_trace(const TraceHooks& hooks);
void install_provenance(const ProvenanceHooks& hooks);
void install_gate(const GateHooks& hooks);

// A trace record of a file the game loaded (path, resource, size, pc, frame).
void trace_asset_load(std::string_view path, uint32_t resource_id, uint32_t size, uint32_t pc,
                      uint32_t guest_frame);

}  // namespace tessel::diag

extern "C" {
// ---- trace records -----------------------------------------------------------
void m2_trace_state_transition_c(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc);
void m2_trace_selector_call_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4);
void m2_trace_selector_return_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret);
void m2_trace_memory_fault_c(uint32_t fault_ea, uint32_t size, uint32_t pc);
void m2_trace_indirect_target_c(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved);
void m2_trace_unknown_behavior_c(const char* description, uint32_t pc);
// One frame_complete record from the game's frame hook: the new frame
// counter (also the record's guest frame), the hook's pc and the primary
// state word.
void m2_trace_frame_complete_c(uint32_t seq, uint32_t pc, uint32_t state);

// ---- provenance ----------------------------------------------------------------
void m2_provenance_init(void);
void m2_provenance_record_write(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame);
void m2_provenance_record_read(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame);
void m2_provenance_record_host_write(uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr,
                                     uint32_t frame);
void m2_provenance_record_copy_from_guest(uint8_t* mem, uint32_t dst, uint32_t src, uint32_t length, uint32_t pc,
                                          uint32_t lr, uint32_t frame);
void m2_provenance_record_alloc(uint32_t start, uint32_t size, uint32_t pc, const char* tag, uint32_t frame);
void m2_provenance_report_oob(uint32_t ea, uint8_t width, uint32_t pc, uint32_t lr);
void m2_provenance_flush(void);
void m2_provenance_shutdown(void);
// Clears the hit counts of the guest tracepoints.
void m2_tracepoint_reset(void);

// ---- the pause gate --------------------------------------------------------------
// The gate holds every guest task thread at a safe point (a selector call
// site, a task's start, or the end of a kernel wait) while a pause is
// requested. Without the gate every entry point passes straight through.
uint32_t m2_diagnostic_enabled(void);
void m2_diagnostic_request_pause(void);
void m2_diagnostic_resume(void);
// 1 while the gate is on, a pause is requested and no tracked task runs.
uint32_t m2_diagnostic_is_paused(void);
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
// Deadline (seconds, nanoseconds) on the monotonic clock of the kernel's
// conditions. Returns the wait's result (ETIMEDOUT when it passed).
int m2_diagnostic_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                           uint32_t nsec);
// The same wait without the gate.
int m2_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec, uint32_t nsec);
}
