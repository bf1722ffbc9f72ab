// The selector call path: every operating-system call of translated guest
// code arrives here as (context, folio, ordinal, call-site pc). The path notes
// the kernel boundary, passes the diagnostic checkpoint and the traces,
// dispatches to the folio dispatchers (folio 1 through the kernel handler
// table by ordinal), keeps the census of selectors reached and served, and
// leaves r3 = 0 for anything it does not serve.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

// Number of host function slots of the kernel handler table.
constexpr uint32_t M2_KERNEL_HANDLER_SLOTS = 99;
// Census dimensions: folios 0..9 and ordinals 0..1023.
constexpr uint32_t M2_SELECTOR_FOLIOS = 10;
constexpr uint32_t M2_SELECTOR_ORDINALS = 1024;

// One slot of the kernel handler table. Handlers take their argument
// registers as u32 values (r3 first) and return u32; the two integer-to-float
// handlers return float. The slot is stored untyped and cast by the dispatch
// to the shape the ordinal needs.
typedef void (*M2KernelHandler)(void);

struct M2KernelLockPair {
    uint32_t folio;
    uint32_t ordinal;
    uint64_t count;
};

extern "C" {

// ---- entries of translated code --------------------------------------------
void recomp_call_selector(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
void recomp_call_selector_inner(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
uint32_t recomp_call_selector_u32(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
uint32_t recomp_call_kernel_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

// ---- tag-call frames ---------------------------------------------------------
// Builds the varargs frame below r1 for the registers r(3+n)..r10: 1 when
// built (saved[] = old r1, old back-chain word, old lr), -1 when refused
// (r3 = 0, nothing written).
int32_t m2_guest_tag_frame_enter(PPCContext* ctx, uint32_t n, uint32_t saved[3]);
// Undoes m2_guest_tag_frame_enter: back-chain word, r1 and lr restored.
void m2_guest_tag_frame_leave(PPCContext* ctx, const uint32_t saved[3]);
uint32_t m2_guest_tag_call(PPCContext* ctx, uint32_t n);
uint32_t m2_guest_import_tag_call(PPCContext* ctx, uint32_t n, uint32_t folio, uint32_t ordinal, uint32_t pc);

// ---- kernel boundary --------------------------------------------------------
void m2_guest_kernel_note_boundary_sel(uint32_t folio, uint32_t ordinal);
void m2_guest_kernel_note_boundary(void);
uint32_t m2_selector_is_library_helper(uint32_t folio, uint32_t ordinal);
void m2_kernel_lock_diag_dump_pairs(void);

// ---- observer -----------------------------------------------------------------
// One observer sees every selector call before it is dispatched, with the
// caller's registers as they stand (none is set in a normal run). Null
// removes it. Set it only while no guest code runs.
typedef void (*M2SelectorObserver)(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
void m2_selector_observer_set(M2SelectorObserver observer);

// ---- census ------------------------------------------------------------------
void m2_selector_note(uint32_t folio, uint32_t ordinal, uint32_t served);
// 1 served, 0 reached but never served, 0xffffffff never reached or out of
// range. The optional outputs count the census entries served / reached only.
uint32_t m2_selector_observed(uint32_t folio, uint32_t ordinal, uint32_t* out_served,
                              uint32_t* out_reached_only);
// Forgets every census entry, so a run (or a test) counts only its own calls.
void m2_selector_census_reset(void);

// ---- the kernel handler table in use ----------------------------------------
M2KernelHandler* m2_kernel_dispatch_global(void);
// Copies 99 pointer-sized handler slots (in slot order) from table, or clears
// every slot for null.
void m2_kernel_dispatch_set_global(const void* table);

// ---- thread-local state ------------------------------------------------------
void m2_guest_kernel_set_selector_pc(uint32_t pc);
PPCContext* m2_guest_kernel_get_active_context(void);
void m2_guest_kernel_set_active_context(PPCContext* ctx);
PPCContext* m2_guest_active_ctx_for_trace(void);

// ---- MPEG selector trace -------------------------------------------------------
uint32_t m2_mpeg_sel_trace_call(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
void m2_mpeg_sel_trace_ret(uint32_t ordinal, uint32_t pc, uint32_t r3);

// ---- odds and ends -------------------------------------------------------------
void m2_set_last_generic_item(uint32_t item);
uint32_t m2_get_last_generic_item(void);

}  // extern "C"

// constinit: see the thread-locals of guest_dispatch.h.
extern constinit thread_local uint32_t g_gk_selector_pc;
extern constinit thread_local PPCContext* g_gk_active_cpu;

namespace tessel {

// Handler slot of a kernel ordinal in the dispatch table, or -1 when the
// ordinal is not one the table serves.
int32_t kernel_ordinal_slot(uint32_t ordinal);
// How the kernel dispatch calls a slot's handler: its argument count (9:
// r3..r10, then a 0) and where the result goes. False for slot 73 and slots
// out of range, which no ordinal reaches.
enum class KernelResult : uint8_t { R3 = 0, None = 1, F1 = 2 };
bool kernel_slot_shape(uint32_t slot, uint32_t* nargs, KernelResult* result);
// The 64 register save/restore ordinals of the guest C library.
bool kernel_save_restore_ordinal(uint32_t ordinal);
// True once a non-null table has been set.
bool kernel_dispatch_bound();
// Whether a selector call of the pair takes a kernel boundary, given the
// M2_KERNEL_NOTE_LIBRARY_ALL setting.
bool selector_takes_boundary(uint32_t folio, uint32_t ordinal, bool library_all);
// The audio folio's dispatched ordinals.
bool audio_selector_dispatched(uint32_t ordinal);

}  // namespace tessel
