// The shooter blastfield's translated code: one file per topic under
// guests/shooter/, each with its FN_blastfield_<name>__<offset> functions
// and, beside them, the rows that put them into the shooter's dispatch
// table (module slot 1):
//
//     uint64_t FN_blastfield_rand__12310(PPCContext* ctx) { ... }
//     const NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_rand__12310), ...};
//     const TranslatedRows kUnit(kModuleShooter, kRows, std::size(kRows));
//
// register_compiled_guests registers the shooter's image descriptor and
// every unit's rows separately, so tests can pair the rows with an image of
// their own.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "runtime/translated.h"

namespace tessel::shooter {

// Where the shooter's sections lie in guest memory.
constexpr uint32_t kTextBase = 0x2c0000u;
constexpr uint32_t kTextSize = 0x123e8u;
constexpr uint32_t kDataBase = 0x2d23f0u;
constexpr uint32_t kDataSize = 0x1a4u;
constexpr uint32_t kBssBase = 0x2d25a0u;
constexpr uint32_t kBssSize = 0xca38u;

// The guest address of the function at text offset off.
constexpr uint32_t at(uint32_t off) { return kTextBase + off; }

// A call of the shooter function at target from the branch at text offset site.
inline void call(PPCContext* ctx, uint32_t target, uint32_t site) {
    guest_call_in(kModuleShooter, ctx, target, site);
}

// A call of the shooter function at text offset off from site, with the
// integer arguments in r3 on; returns r3.
inline uint32_t call_r(PPCContext* ctx, uint32_t off, uint32_t site, std::initializer_list<uint32_t> args = {}) {
    return guest_call_with(kModuleShooter, ctx, at(off), site, args);
}

// Signed views of guest words.
inline int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t rd_s32(PPCContext* ctx, uint32_t ea) { return static_cast<int32_t>(rd32(ctx, ea)); }
inline void wr_s32(PPCContext* ctx, uint32_t ea, int32_t v) { wr32(ctx, ea, static_cast<uint32_t>(v)); }

// printf(args) from site, then Exit(status) from site + 8: the end of a
// task that cannot go on.
inline void print_and_exit(PPCContext* ctx, uint32_t site, int32_t status, std::initializer_list<uint32_t> args) {
    os_call(ctx, 1, 309, site, args);
    os_call(ctx, 1, 8, site + 8, {static_cast<uint32_t>(status)});
}

// ---- the GState's command list ---------------------------------------------

// GState words: the end of the current list, the write pointer, the end
// used in low-latency mode, and the flags (bit 0x10 low latency).
constexpr uint32_t kGsListEnd = 4, kGsWritePointer = 8, kGsLowLatencyEnd = 12, kGsFlags = 104;
constexpr uint32_t kGsLowLatency = 0x10u;
constexpr uint32_t kOrdGsReserve = 6;

// Stores word at the write pointer and advances it.
inline void append(PPCContext* ctx, uint32_t gs, uint32_t word) {
    const uint32_t wp = rd32(ctx, gs + kGsWritePointer);
    wr32(ctx, wp, word);
    wr32(ctx, gs + kGsWritePointer, wp + 4);
}
inline void append_f(PPCContext* ctx, uint32_t gs, float v) { append(ctx, gs, bits_from_f32(v)); }

// Before a drawing routine appends n words: when they would reach the
// current list's end, GS_Reserve(gs, n) sends the list and drawing goes on
// in the next one. With room to spare nothing is called, so the words and
// selector calls are those of the routine alone; nothing is written past a
// list.
inline void ensure_room(PPCContext* ctx, uint32_t gs, uint32_t words, uint32_t site) {
    const uint32_t end_word = (rd32(ctx, gs + kGsFlags) & kGsLowLatency) ? kGsLowLatencyEnd : kGsListEnd;
    const uint64_t need = uint64_t{rd32(ctx, gs + kGsWritePointer)} + 4ull * words;
    if (need < rd32(ctx, gs + end_word)) return;
    const uint32_t r3 = ctx->r[3], r4 = ctx->r[4];
    ctx->r[3] = gs;
    ctx->r[4] = words;
    selector_call(ctx, 8, kOrdGsReserve, site);
    ctx->r[3] = r3;
    ctx->r[4] = r4;
}

// The shooter's image descriptor (blastfield_data), with the size and
// digest this build was configured with.
const GuestImageDescriptor& image_descriptor();

// Every function of the shooter's text, once: its symbol and guest address,
// in rising address order (blastfield_dispatch). A dispatch row must be one
// of these.
struct FunctionName {
    const char* name;
    uint32_t guest_addr;
};
const FunctionName* function_list();
size_t function_count();

// The shooter's library routines the helpers below call.
constexpr uint32_t kInitSnippet = 0x11cc0, kAllocSnippet = 0x11d24, kRand = 0x12310;

// A call through a function pointer held in guest memory (the guest's
// mtctr/bctrl): always the indirect path, which fails closed (r3 = 0) for
// an address no table knows.
inline void call_pointer(PPCContext* ctx, uint32_t target, uint32_t site) {
    check_call_site(site, "call", target);
    ctx->ctr = target;
    ctx->lr = site + 4;
    RecompTailFrame* const outer = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    RECOMP_INDIRECT_FROM(ctx, target);
    g_recomp_tail_frame = outer;
}
// The shooter's rand (a non-negative 31-bit value).
inline int32_t rand_at(PPCContext* ctx, uint32_t site) {
    call(ctx, at(kRand), site);
    return s32(ctx->r[3]);
}
// Appends a single-register store: the header 0x1000RRRR, then the value.
inline void reg(PPCContext* ctx, uint32_t gs, uint32_t r, uint32_t v) {
    append(ctx, gs, 0x10000000u | r);
    append(ctx, gs, v);
}

// A snippet of n words built once: CLT_InitSnippet, CLT_AllocSnippet(n),
// the words, then its size. When the allocation fails the snippet stays
// empty rather than being written at address 0.
inline void build_snippet(PPCContext* ctx, uint32_t snippet, const uint32_t* words, uint32_t n, uint32_t site) {
    frame_enter(ctx, 32);
    wr32(ctx, ctx->r[1] + 8, snippet);
    call_r(ctx, kInitSnippet, site, {snippet});
    call_r(ctx, kAllocSnippet, site + 0xc, {rd32(ctx, ctx->r[1] + 8), n});
    const uint32_t s = rd32(ctx, ctx->r[1] + 8);
    const uint32_t data = rd32(ctx, s);
    if (data != 0) {
        for (uint32_t i = 0; i < n; ++i) wr32(ctx, data + 4 * i, words[i]);
        wr16(ctx, s + 4, static_cast<uint16_t>(n));
    }
    frame_leave(ctx, 32);
}
}  // namespace tessel::shooter

// A shooter-image constant (a single-precision float) at addr, read on each
// use. Translated functions name their context `ctx`.
#define G(addr) ::tessel::guest_constant(ctx, (addr))

// A dispatch row of the shooter, its address taken from the function's name.
#define SHOOTER_ROW(fn) TRANSLATED_ROW(::tessel::shooter::kTextBase, fn)
