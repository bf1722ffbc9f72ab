#include "runtime/guest_dispatch.h"
#include "base/line_cap.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/dispatch_generation.h"
#include "runtime/recomp_hooks.h"

constinit thread_local RecompTailFrame* g_recomp_tail_frame = nullptr;
constinit thread_local PPCContext* g_guest_resume_ctx = nullptr;
constinit thread_local uint32_t g_guest_resume_function = 0;

namespace tessel {
namespace {

// Exact match in a sorted table (lower bound, then equality).
RecompFn find_exact(const DispatchView& v, uint32_t address) {
    size_t lo = 0, hi = v.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (v.rows[mid].guest_addr < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < v.count && v.rows[lo].guest_addr == address) return v.rows[lo].fn;
    return nullptr;
}

bool in_text(const DispatchView& v, uint32_t address) {
    return v.text_size != 0 && address >= v.text_base && address - v.text_base < v.text_size;
}

RecompFn lookup_uncached(uint32_t slot, uint32_t address) {
    DispatchView v = dispatch_view(slot);
    if (RecompFn f = find_exact(v, address)) return f;
    // An address below the text base is an offset into the image's text.
    // 0 is never retried: it would name the first function by accident.
    if (address != 0 && address < v.text_base) return find_exact(v, v.text_base + address);
    return nullptr;
}

// Process-wide message counters of the two indirect-call operations.
std::atomic<uint32_t> g_indirect_hits_logged{0};
std::atomic<uint32_t> g_indirect_misses_logged{0};

}  // namespace

namespace detail {

constinit thread_local LookupCache t_lookup_cache{};

// t_lookup_cache is named at each use (see guest_dispatch.h).
__attribute__((noinline)) RecompFn lookup_and_remember(uint32_t slot, uint32_t address) {
    const uint64_t generation = dispatch_generation();
    if (t_lookup_cache.generation != generation) {
        std::memset(t_lookup_cache.entries, 0, sizeof t_lookup_cache.entries);
        t_lookup_cache.generation = generation;
    }
    const RecompFn fn = lookup_uncached(slot, address);
    t_lookup_cache.entries[lookup_cache_index(slot, address)] = {address, slot + 1, fn};
    return fn;
}

}  // namespace detail

}  // namespace tessel

using tessel::dispatch_lookup;

extern "C" {

RecompFn recomp_lookup(uint32_t address) { return dispatch_lookup(tessel::kModuleGame, address); }
RecompFn recomp_lookup_blastfield(uint32_t address) { return dispatch_lookup(tessel::kModuleShooter, address); }
RecompFn recomp_lookup_zuruzuzo(uint32_t address) { return dispatch_lookup(tessel::kModuleBoot, address); }

RecompFn gk_resolve_entry(uint32_t address, uint32_t preferred_slot, uint32_t* out_slot) {
    if (address == 0) return nullptr;
    // An absolute address inside one image's text answers from that image.
    static const uint32_t kTextOrder[3] = {tessel::kModuleGame, tessel::kModuleShooter, tessel::kModuleBoot};
    for (uint32_t slot : kTextOrder) {
        tessel::DispatchView v = tessel::dispatch_view(slot);
        if (!tessel::in_text(v, address)) continue;
        if (RecompFn f = tessel::find_exact(v, address)) {
            if (out_slot) *out_slot = slot;
            return f;
        }
    }
    // Otherwise an offset, or an address no table answered: try the tables
    // in an order that starts with the preferred module.
    static const uint32_t kOrder[3][3] = {
        {tessel::kModuleGame, tessel::kModuleShooter, tessel::kModuleBoot},
        {tessel::kModuleShooter, tessel::kModuleGame, tessel::kModuleBoot},
        {tessel::kModuleBoot, tessel::kModuleGame, tessel::kModuleShooter},
    };
    const uint32_t* order = kOrder[preferred_slot < 3 ? preferred_slot : 0];
    for (int i = 0; i < 3; ++i) {
        if (RecompFn f = dispatch_lookup(order[i], address)) {
            if (out_slot) *out_slot = order[i];
            return f;
        }
    }
    return nullptr;
}

uint64_t RECOMP_INDIRECT_FROM(PPCContext* ctx, uint32_t target) {
    uint32_t slot = gk_current_module_slot();
    RecompFn f = target ? gk_resolve_entry(target, slot, nullptr) : nullptr;
    if (f) {
        if (tessel::take_capped_line(tessel::g_indirect_hits_logged, 20)) {
            std::fprintf(stderr, "[recomp] indirect dispatch ctr=%#x -> %p (lr=%#x)\n", target,
                         reinterpret_cast<void*>(f), ctx->lr);
        }
        m2_trace_indirect_target_c(target, target, ctx->lr, true);
        return f(ctx);
    }
    m2_trace_indirect_target_c(target, target, ctx->lr, false);
    m2_trace_unknown_behavior_c("unresolved indirect", ctx->lr);
    uint32_t miss_line = 0;
    if (tessel::take_capped_line(tessel::g_indirect_misses_logged, 20, &miss_line)) {
        std::fprintf(stderr, "[recomp] unresolved guest dispatch pc=%08x lr=%08x ctr=%08x (no handler) -> failed closed\n",
                     ctx->pc, ctx->lr, target);
        if (miss_line == 20)
            std::fprintf(stderr, "[recomp] (further indirect misses suppressed)\n");
    }
    ctx->r[3] = 0;
    return 0;
}

uint64_t RECOMP_INDIRECT(PPCContext* ctx) { return RECOMP_INDIRECT_FROM(ctx, ctx->ctr); }

// The trampoline loop runs in its own function so that nothing in the caller
// of sigsetjmp needs to survive the jump except the frame (kept in memory).
static __attribute__((noinline)) void tail_trampoline(RecompTailFrame* frame) {
    PPCContext* ctx = frame->ctx;
    sigsetjmp(frame->jump, 0);
    // Reached first by the plain return of sigsetjmp and then once per tail
    // call posted to this frame.
    while (frame->posted) {
        uint32_t target = frame->target;
        uint32_t slot = gk_current_module_slot();
        frame->posted = 0;
        RecompFn f = target ? gk_resolve_entry(target, slot, nullptr) : nullptr;
        if (f)
            f(ctx);
        else
            RECOMP_INDIRECT_FROM(ctx, target);
    }
}

void recomp_tail_call(PPCContext* ctx, uint32_t target) {
    if (!ctx) return;
    RecompTailFrame* top = g_recomp_tail_frame;
    if (top && top->ctx == ctx) {
        top->target = target;
        top->posted = 1;
        siglongjmp(top->jump, 1);
    }
    RecompTailFrame frame;
    frame.prev = top;
    frame.ctx = ctx;
    frame.target = target;
    frame.posted = 1;
    g_recomp_tail_frame = &frame;
    tail_trampoline(&frame);
    g_recomp_tail_frame = frame.prev;
}

void m2_guest_resume_begin(PPCContext* ctx, uint32_t function_offset) {
    g_guest_resume_ctx = ctx;
    g_guest_resume_function = function_offset;
}

uint32_t m2_guest_resume_target(PPCContext* ctx, uint32_t function_offset) {
    if (!ctx || g_guest_resume_ctx != ctx || g_guest_resume_function != function_offset) return 0;
    g_guest_resume_ctx = nullptr;
    g_guest_resume_function = 0;
    return ctx->pc;
}

void RECOMP_UNSUPPORTED(PPCContext*, uint32_t pc, const char* text) {
    std::fprintf(stderr, "[recomp] UNSUPPORTED pc=%08x %s\n", pc, text ? text : "");
}

int gk_guest_call_run(PPCContext* ctx, GkGuestCall* call) {
    if (call && call->fn) call->fn(ctx, call);
    return 0;
}
}
