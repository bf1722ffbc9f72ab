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

#include "runtime/dispatch_generation.h"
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
// The thread-local words below are constinit, as the lookup cache is: every
// guest call reads and writes g_recomp_tail_frame, and a thread-local whose
// declaration does not say it is constant-initialised is reached through the
// compiler's wrapper function (a test for a dynamic initialiser and its call
// at each access) instead of one thread-pointer-relative load or store.
//
// These thread-locals are also named directly at every use, never reached
// through a reference or pointer to them. Under -fsanitize=null, g++ 12
// checks the address of a thread-local reached through a reference or the
// wrapper with `mov %fs:0, r; add x@gottpoff(%rip), r; je report`, taking
// the flags of that add; the linker (ld or lld alike) turns the add into a
// lea when it resolves the offset in an executable, and a lea sets no flags,
// so the branch follows whatever compare came before and reports a "null
// pointer" that is not (the ASan shadow test just before leaves ZF set).
// A variable named directly gets no null check, so that false report has
// no code to come from, and every other check stays.
extern constinit thread_local RecompTailFrame* g_recomp_tail_frame;

// The per-thread resume request.
extern constinit thread_local PPCContext* g_guest_resume_ctx;
extern constinit thread_local uint32_t g_guest_resume_function;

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
namespace detail {

// The answer of dispatch_lookup for one (slot, address), misses included.
// Each thread keeps its own small direct-mapped cache of answers in front of
// the tables' binary search (the car simulation calls a few dozen functions
// thousands of times a tick), so lookups stay free of locks and shared
// writes, as they are without it. The whole cache is dropped when the
// registry's generation moves on.
struct CachedAnswer {
    uint32_t address;
    uint32_t slot_tag;  // slot + 1; an empty entry (0) holds no function
    RecompFn fn;
};
constexpr uint32_t kLookupCacheBits = 10;
constexpr uint32_t kLookupCacheEntries = 1u << kLookupCacheBits;
struct LookupCache {
    uint64_t generation;
    CachedAnswer entries[kLookupCacheEntries];
};
extern constinit thread_local LookupCache t_lookup_cache;

inline uint32_t lookup_cache_index(uint32_t slot, uint32_t address) {
    // Function entries are word aligned; the multiply spreads neighbours.
    return (((address >> 2) + slot) * 0x9e3779b1u) >> (32 - kLookupCacheBits);
}

// The cache's slow side: a generation that moved on drops every answer, and
// a miss searches the table and remembers what it found.
RecompFn lookup_and_remember(uint32_t slot, uint32_t address);

}  // namespace detail

// Lookup in one slot's table with the offset rule (shared by the three
// recomp_lookup forms). The cached answer is checked inline: every guest
// call of translated code asks it.
inline RecompFn dispatch_lookup(uint32_t slot, uint32_t address) {
    const uint32_t i = detail::lookup_cache_index(slot, address);
    if (__builtin_expect(detail::t_lookup_cache.generation == detail::dispatch_generation() &&
                             detail::t_lookup_cache.entries[i].address == address &&
                             detail::t_lookup_cache.entries[i].slot_tag == slot + 1,
                         1))
        return detail::t_lookup_cache.entries[i].fn;
    return detail::lookup_and_remember(slot, address);
}
}  // namespace tessel
