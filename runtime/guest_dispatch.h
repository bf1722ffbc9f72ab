// Guest-to-guest transfers: table lookups, the resolver, indirect calls,
// tail calls, the resume entry and the report of untranslatable
// instructions.
//
// Tail calls unwind with sigsetjmp/siglongjmp: a tail call issued below an
// active trampoline of the same context jumps straight back into that
// trampoline, abandoning the host frames in between. Code on translated paths
// (translated functions and whatever they call directly) therefore keeps no
// host objects with non-trivial destructors alive across a guest call.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/guest_registry.h"
#include "runtime/ppc_context.h"

// The per-thread tail-call trampoline frame; it lives on the trampoline's
// host stack. Code that unwinds past a trampoline by its own non-local jump
// (the guest Exit guard) must save g_recomp_tail_frame before and restore it
// after, so the thread never keeps a pointer to a dead frame.
struct RecompTailFrame {
    sigjmp_buf jump;
    RecompTailFrame* prev;
    PPCContext* ctx;
    volatile uint32_t target;
    volatile uint32_t posted;
};
extern thread_local RecompTailFrame* g_recomp_tail_frame;

// The per-thread resume request.
extern thread_local PPCContext* g_guest_resume_ctx;
extern thread_local uint32_t g_guest_resume_function;

// The record a task body runs through the exit guard: its first field is the
// host function that is called with (context, record).
struct GkGuestCall {
    int (*fn)(PPCContext* ctx, GkGuestCall* call);
};

extern "C" {
RecompFn recomp_lookup(uint32_t address);
RecompFn recomp_lookup_zuruzuzo(uint32_t address);
RecompFn recomp_lookup_blastfield(uint32_t address);
RecompFn gk_resolve_entry(uint32_t address, uint32_t preferred_slot, uint32_t* out_slot);

uint64_t RECOMP_INDIRECT_FROM(PPCContext* ctx, uint32_t target);
uint64_t RECOMP_INDIRECT(PPCContext* ctx);
void recomp_tail_call(PPCContext* ctx, uint32_t target);

void m2_guest_resume_begin(PPCContext* ctx, uint32_t function_offset);
uint32_t m2_guest_resume_target(PPCContext* ctx, uint32_t function_offset);

void RECOMP_UNSUPPORTED(PPCContext* ctx, uint32_t pc, const char* text);
int gk_guest_call_run(PPCContext* ctx, GkGuestCall* call);
}

namespace tessel {
// Lookup in one slot's table with the offset rule (shared by the three
// recomp_lookup forms).
RecompFn dispatch_lookup(uint32_t slot, uint32_t address);
}  // namespace tessel
