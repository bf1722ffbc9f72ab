// The trace's plain entry points, as the runtime and translated code call
// them. Each tests its kind's enabled bit first, so a disabled kind costs two
// loads and a bit test.
#pragma once

#include <cstdint>

extern "C" {
void m2_trace_init_file(const char* path);
void m2_trace_shutdown(void);
void m2_trace_guest_enter_c(uint32_t pc, const char* symbol);
void m2_trace_guest_exit_c(uint32_t pc, const char* symbol, uint32_t ret);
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
}
