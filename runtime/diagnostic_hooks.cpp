// The entry points of the diagnostics hooks: each forwards to the installed
// hook, or does what a run without diagnostics does.
#include "runtime/diagnostic_hooks.h"

#include <ctime>

#include "base/env_switch.h"

extern "C" {
// The refresh below reads the first two bytes and computes the last two from them and the
// environment. Setting a provenance byte therefore leaves the extras bytes as they were until the
// refresh runs again.
uint8_t m2_provenance_active = 0;
uint8_t m2_provenance_reads_active = 0;
uint8_t m2_read_extras_active = 0;
uint8_t m2_write_extras_active = 0;

// Both results are worked out from nothing each time, so a switch that has been turned off clears
// its byte as surely as one turned on sets it.
void m2_memory_diagnostics_refresh(void) {
    const char* transition = tessel::env::raw("M2_FORCE_TRANSITION");
    // This variable counts as on only when it holds at least one character; set but empty is the
    // same as unset. The null test has to come before the dereference.
    const bool reads = m2_provenance_reading() || (transition && *transition) ||
                       tessel::env::is_set("M2_LIGHT_READ_TRACE") || tessel::env::is_set("M2_LIGHT_RETURN_TRACE");
    const bool writes = m2_provenance_armed() || tessel::env::is_set("M2_LIGHT_WRITE_TRACE");
    // Relaxed stores match the relaxed loads in the accessors. The two bytes are stored separately
    // and order no other memory, so another thread may briefly see the new read byte beside the
    // old write byte.
    __atomic_store_n(&m2_read_extras_active, reads ? 1 : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&m2_write_extras_active, writes ? 1 : 0, __ATOMIC_RELAXED);
}
}

namespace {
// The environment's switches as the process starts.
[[maybe_unused]] const bool g_memory_switches_read = (m2_memory_diagnostics_refresh(), true);
}  // namespace

namespace tessel::diag {
namespace {

// The hook members default to null, so these tables are constant-initialised and an entry point
// called during static start-up already finds an empty set instead of garbage.
TraceHooks g_trace;
ProvenanceHooks g_provenance;
GateHooks g_gate;

}  // namespace

// A plain struct copy without a lock, which is why it must not overlap with calls through the
// table. A hook left null in the new set drops the one installed before, and a default-constructed
// set brings back the behaviour without diagnostics.
void install_trace(const TraceHooks& hooks) { g_trace = hooks; }
void install_provenance(const ProvenanceHooks& hooks) { g_provenance = hooks; }
void install_gate(const GateHooks& hooks) { g_gate = hooks; }

void trace_asset_load(std::string_view path, uint32_t resource_id, uint32_t size, uint32_t pc,
                      uint32_t guest_frame) {
    // The path is passed on as a view, so a hook that keeps it after the call has to copy the
    // characters.
    if (g_trace.asset_load) g_trace.asset_load(path, resource_id, size, pc, guest_frame);
}

}  // namespace tessel::diag

using tessel::diag::g_gate;
using tessel::diag::g_provenance;
using tessel::diag::g_trace;

extern "C" {

void m2_trace_state_transition_c(uint32_t from, uint32_t to, uint32_t state_ea, uint32_t pc) {
    if (g_trace.state_transition) g_trace.state_transition(from, to, state_ea, pc);
}
void m2_trace_selector_call_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4) {
    if (g_trace.selector_call) g_trace.selector_call(folio, ordinal, pc, gpr3, gpr4);
}
void m2_trace_selector_return_c(uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t ret) {
    if (g_trace.selector_return) g_trace.selector_return(folio, ordinal, pc, ret);
}
void m2_trace_memory_fault_c(uint32_t fault_ea, uint32_t size, uint32_t pc) {
    if (g_trace.memory_fault) g_trace.memory_fault(fault_ea, size, pc);
}
void m2_trace_indirect_target_c(uint32_t ctr, uint32_t target, uint32_t pc, bool resolved) {
    if (g_trace.indirect_target) g_trace.indirect_target(ctr, target, pc, resolved);
}
void m2_trace_unknown_behavior_c(const char* description, uint32_t pc) {
    if (g_trace.unknown_behavior) g_trace.unknown_behavior(description, pc);
}
void m2_trace_frame_complete_c(uint32_t seq, uint32_t pc, uint32_t state) {
    if (g_trace.frame_complete) g_trace.frame_complete(seq, pc, state);
}

void m2_provenance_init(void) {
    if (g_provenance.init) g_provenance.init();
}
void m2_provenance_record_write(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) {
    if (g_provenance.record_write) g_provenance.record_write(ea, value, width, pc, lr, frame);
}
void m2_provenance_record_read(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) {
    if (g_provenance.record_read) g_provenance.record_read(ea, value, width, pc, lr, frame);
}
void m2_provenance_record_host_write(uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr,
                                     uint32_t frame) {
    if (g_provenance.record_host_write) g_provenance.record_host_write(mem, ea, length, pc, lr, frame);
}
void m2_provenance_record_copy_from_guest(uint8_t* mem, uint32_t dst, uint32_t src, uint32_t length, uint32_t pc,
                                          uint32_t lr, uint32_t frame) {
    if (g_provenance.record_copy_from_guest) g_provenance.record_copy_from_guest(mem, dst, src, length, pc, lr, frame);
}
void m2_provenance_record_alloc(uint32_t start, uint32_t size, uint32_t pc, const char* tag, uint32_t frame) {
    if (g_provenance.record_alloc) g_provenance.record_alloc(start, size, pc, tag, frame);
}
void m2_provenance_report_oob(uint32_t ea, uint8_t width, uint32_t pc, uint32_t lr) {
    if (g_provenance.report_oob) g_provenance.report_oob(ea, width, pc, lr);
}
void m2_provenance_flush(void) {
    if (g_provenance.flush) g_provenance.flush();
}
void m2_provenance_shutdown(void) {
    if (g_provenance.shutdown) g_provenance.shutdown();
}
// The tracepoint reset belongs to the provenance set, so installing a provenance set without it
// turns this call into a no-op.
void m2_tracepoint_reset(void) {
    if (g_provenance.tracepoint_reset) g_provenance.tracepoint_reset();
}

uint32_t m2_diagnostic_enabled(void) { return g_gate.enabled ? g_gate.enabled() : 0; }
void m2_diagnostic_request_pause(void) {
    if (g_gate.request_pause) g_gate.request_pause();
}
void m2_diagnostic_resume(void) {
    if (g_gate.resume) g_gate.resume();
}
// Without a gate a pause request has no effect and this answers 0, so a caller that loops until it
// turns 1 should first ask whether the gate is enabled.
uint32_t m2_diagnostic_is_paused(void) { return g_gate.is_paused ? g_gate.is_paused() : 0; }
void m2_diagnostic_task_reserve(uint32_t slot) {
    if (g_gate.task_reserve) g_gate.task_reserve(slot);
}
void m2_diagnostic_task_enter(uint32_t slot) {
    if (g_gate.task_enter) g_gate.task_enter(slot);
}
void m2_diagnostic_task_leave(uint32_t slot) {
    if (g_gate.task_leave) g_gate.task_leave(slot);
}
void m2_diagnostic_checkpoint(uint32_t pc) {
    if (g_gate.checkpoint) g_gate.checkpoint(pc);
}
// Either way the contract is that of pthread_cond_wait: the caller holds the mutex on entry, and
// because a wait may wake spuriously it has to test its condition again afterwards.
int m2_diagnostic_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return g_gate.cond_wait ? g_gate.cond_wait(cond, mutex) : pthread_cond_wait(cond, mutex);
}
int m2_diagnostic_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec,
                                           uint32_t nsec) {
    if (g_gate.cond_timedwait_monotonic) return g_gate.cond_timedwait_monotonic(cond, mutex, sec, nsec);
    return m2_cond_timedwait_monotonic(cond, mutex, sec, nsec);
}

// The kernel's conditions measure their deadlines on the monotonic clock, so
// the deadline is used as it is.
int m2_cond_timedwait_monotonic(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t sec, uint32_t nsec) {
    // The deadline is a point in time, not a duration: sec 12 with nsec 500000000 ends the wait
    // when the condition's clock reads 12.5 s. A condition created with the default realtime clock
    // would measure it wrongly, and nsec has to stay below 1000000000 or the wait fails with
    // EINVAL.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return pthread_cond_timedwait(cond, mutex, &ts);
}

}  // extern "C"
