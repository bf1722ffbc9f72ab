// What translated guest code needs and nothing more: guest memory
// accessors, the guest's integer and float rules, calls to other guest
// functions, selector calls, guest stack frames, game-image constants, and
// the dispatch rows each translated unit contributes to its program's table.
// The game (game/<subsystem>/), the boot program (guests/boot/) and the
// shooter (guests/shooter/) all include this header; none includes a host
// internal.
//
// Translated paths keep no host object with a non-trivial destructor alive
// across a guest call (tail calls and the guest Exit may unwind past them),
// so every helper here is a plain function on the context.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_registry.h"
#include "runtime/guest_sprintf_room.h"
#include "runtime/ppc_context.h"
#include "runtime/selector_path.h"

namespace tessel {

// ---- the guest's integer rules -------------------------------------------------

// A status word the guest tests with a signed compare against 0: negative
// results are errors.
inline bool negative(uint32_t v) { return static_cast<int32_t>(v) < 0; }

// ---- floats in guest words ---------------------------------------------------

inline float f32_from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
inline uint32_t bits_from_f32(float f) { return std::bit_cast<uint32_t>(f); }
// The big-endian single at ea.
inline float rd_f32(PPCContext* ctx, uint32_t ea) { return f32_from_bits(rd32(ctx, ea)); }
inline void wr_f32(PPCContext* ctx, uint32_t ea, float v) { wr32(ctx, ea, bits_from_f32(v)); }

// A constant of the program image (a float the Parts write G(addr)), read
// from guest memory on every use: the image, not the host, holds its value.
inline float guest_constant(PPCContext* ctx, uint32_t addr) { return rd_f32(ctx, addr); }

// ---- guest strings --------------------------------------------------------------

// Length of the NUL-ended guest string at s, or limit when no NUL comes
// before it.
inline uint32_t guest_string_length(PPCContext* ctx, uint32_t s, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && rd8(ctx, s + n) != 0) ++n;
    return n;
}

// Copies the NUL-ended guest string at from into a field of size bytes at
// to, cut to fit and always ended.
inline void copy_guest_string(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t size) {
    uint32_t i = 0;
    for (; i + 1 < size; ++i) {
        const uint8_t ch = rd8(ctx, from + i);
        if (ch == 0) break;
        wr8(ctx, to + i, ch);
    }
    wr8(ctx, to + i, 0);
}

// ---- calls --------------------------------------------------------------------

// A call site is the address of the branch or system-call instruction that
// makes the call, so it is always a whole word: a site off the word names no
// instruction (a mistyped site in translated code, which the callee would
// see as its return address or pc). Such a call still goes ahead; the site
// is counted and reported with a capped "[runtime]" line.
void report_unaligned_call_site(uint32_t site, const char* call, uint32_t target);
inline void check_call_site(uint32_t site, const char* call, uint32_t target) {
    if (site & 3u) [[unlikely]]
        report_unaligned_call_site(site, call, target);
}
// The same for a stack frame: the guest's stack pointer stays on a
// doubleword, so every frame's size is a whole number of doublewords.
void report_unaligned_frame(uint32_t size);
inline void check_frame_size(uint32_t size) {
    if (size & 7u) [[unlikely]]
        report_unaligned_frame(size);
}
// How many unaligned call sites and frames were met since the last take;
// the count starts again at 0.
uint32_t take_unaligned_guest_reports();

// Calls the guest function at target from the branch at text offset site,
// as `bl target` does: LR = site + 4. A row of the program's own table
// answers first; any other target takes the indirect path, which searches
// every table and leaves r3 = 0 when none has the function.
//
// A call is a barrier for tail calls: a tail call made inside the callee
// unwinds no further than this call, so the caller's host frame survives.
inline void guest_call_in(uint32_t slot, PPCContext* ctx, uint32_t target, uint32_t site) {
    check_call_site(site, "call", target);
    ctx->lr = site + 4;
    RecompTailFrame* const outer = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    if (RecompFn fn = dispatch_lookup(slot, target))
        fn(ctx);
    else
        RECOMP_INDIRECT_FROM(ctx, target);
    g_recomp_tail_frame = outer;
}

// Integer arguments into r3, r4, ... (at most eight). Each register is its
// own copy of its argument: a loop lets the compiler copy two registers at
// once from the list's stack array, a load of two words just stored one by
// one, which stalls on every call.
inline void set_argument_registers(PPCContext* ctx, std::initializer_list<uint32_t> args) {
    const uint32_t* a = args.begin();
    switch (args.size()) {
    default: ctx->r[10] = a[7]; [[fallthrough]];
    case 7: ctx->r[9] = a[6]; [[fallthrough]];
    case 6: ctx->r[8] = a[5]; [[fallthrough]];
    case 5: ctx->r[7] = a[4]; [[fallthrough]];
    case 4: ctx->r[6] = a[3]; [[fallthrough]];
    case 3: ctx->r[5] = a[2]; [[fallthrough]];
    case 2: ctx->r[4] = a[1]; [[fallthrough]];
    case 1: ctx->r[3] = a[0]; [[fallthrough]];
    case 0: break;
    }
}

// The same call with its integer arguments in r3, r4, ... (at most eight);
// returns r3.
inline uint32_t guest_call_with(uint32_t slot, PPCContext* ctx, uint32_t target, uint32_t site,
                                std::initializer_list<uint32_t> args) {
    set_argument_registers(ctx, args);
    guest_call_in(slot, ctx, target, site);
    return ctx->r[3];
}

// An OS call through a (folio, ordinal) selector from text offset site: the
// context's pc names the call site first, as the host's special sites
// expect. Returns r3.
inline uint32_t selector_call(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t site) {
    check_call_site(site, "selector call", folio << 16 | ordinal);
    ctx->pc = site;
    recomp_call_selector(ctx, folio, ordinal, site);
    return ctx->r[3];
}

// The same call with its integer arguments in r3, r4, ... (at most eight).
inline uint32_t os_call(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t site,
                        std::initializer_list<uint32_t> args) {
    set_argument_registers(ctx, args);
    return selector_call(ctx, folio, ordinal, site);
}

// CreateItemVA (kernel folio, ordinal 80) from text offset site: the item
// type in r3, the first seven tag words in r4..r10 and the rest in the
// caller's frame from r1 + 8, where a variadic call's further arguments
// go. Returns r3 (the item, or a negative error).
constexpr uint32_t kOrdinalCreateItemVA = 80;
inline uint32_t create_item_va(PPCContext* ctx, uint32_t site, uint32_t type, std::initializer_list<uint32_t> words) {
    ctx->r[3] = type;
    uint32_t i = 0;
    for (uint32_t w : words) {
        if (i < 7)
            ctx->r[4 + i] = w;
        else
            wr32(ctx, ctx->r[1] + 8 + 4 * (i - 7), w);
        ++i;
    }
    return selector_call(ctx, 1, kOrdinalCreateItemVA, site);
}

// The kernel's integer-to-float conversions are selector calls too
// (folio 1, ordinals 325 and 326): r3 in, f1 out.
constexpr uint32_t kOrdinalItof = 325;
constexpr uint32_t kOrdinalUtof = 326;
inline float guest_itof(PPCContext* ctx, int32_t v, uint32_t site) {
    ctx->r[3] = static_cast<uint32_t>(v);
    selector_call(ctx, 1, kOrdinalItof, site);
    return ctx->f[1];
}
inline float guest_utof(PPCContext* ctx, uint32_t v, uint32_t site) {
    ctx->r[3] = v;
    selector_call(ctx, 1, kOrdinalUtof, site);
    return ctx->f[1];
}

// CR bit 6, set before a variadic call when floating arguments travel in
// f1 onwards, cleared when none do.
constexpr uint32_t kCrFloatArgs = 0x02000000u;

// The kernel's sprintf (folio 1, ordinal 324) from text offset site into the
// buffer of room bytes at dst, with the integer arguments after the format
// in r5, r6, ... (at most six): the text is cut to room - 1 characters and
// a NUL, so no value overruns the buffer, and a format the kernel refuses
// leaves an empty text rather than whatever the buffer held. Returns r3
// (the characters written, negative when refused).
inline uint32_t sprintf_bounded(PPCContext* ctx, uint32_t dst, uint32_t room, uint32_t fmt,
                                std::initializer_list<uint32_t> args, uint32_t site) {
    uint32_t reg = 5;
    for (uint32_t a : args) ctx->r[reg++] = a;
    ctx->r[3] = dst;
    ctx->r[4] = fmt;
    ctx->cr &= ~kCrFloatArgs;
    g_guest_sprintf_room = room;
    selector_call(ctx, 1, 324, site);
    g_guest_sprintf_room = 0;
    if (static_cast<int32_t>(ctx->r[3]) < 0) wr8(ctx, dst, 0);
    wr8(ctx, dst + room - 1, 0);
    return ctx->r[3];
}

// ---- guest stack frames -------------------------------------------------------

// The prologue of a function that calls others: LR saved in the caller's
// frame (old r1 + 4), then `stwu r1, -size(r1)` (back chain at the new r1).
inline void frame_enter(PPCContext* ctx, uint32_t size) {
    check_frame_size(size);
    const uint32_t old = ctx->r[1];
    wr32(ctx, old + 4, ctx->lr);
    wr32(ctx, old - size, old);
    ctx->r[1] = old - size;
}
// The matching epilogue: r1 back by size, LR reloaded from the caller's frame.
inline void frame_leave(PPCContext* ctx, uint32_t size) {
    check_frame_size(size);
    ctx->r[1] += size;
    ctx->lr = rd32(ctx, ctx->r[1] + 4);
}

// ---- dispatch rows ------------------------------------------------------------

// The text offset in a translated function's name: the hex digits after
// the last "__" of FN_<name>__<offset>; 0xffffffff when there are none.
constexpr uint32_t offset_from_name(const char* name) {
    size_t len = 0;
    while (name[len]) ++len;
    size_t start = len;
    for (size_t i = len; i >= 2; --i)
        if (name[i - 1] == '_' && name[i - 2] == '_') {
            start = i;
            break;
        }
    if (start >= len) return 0xffffffffu;
    uint64_t v = 0;
    for (size_t i = start; i < len; ++i) {
        const char c = name[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else
            return 0xffffffffu;
        v = v * 16 + d;
        if (v > 0xffffffffu) return 0xffffffffu;
    }
    return static_cast<uint32_t>(v);
}
static_assert(offset_from_name("FN_mem_init__25cb4") == 0x25cb4);
static_assert(offset_from_name("FN_x_y__0fc64") == 0xfc64);
static_assert(offset_from_name("FN_bad") == 0xffffffffu);

// One row with the name it came from, so that checks can hold the address
// against the name.
struct NamedRow {
    const char* name;
    uint32_t guest_addr;
    RecompFn fn;
};

// The rows of one translated unit, linked into its program's list when the
// program is loaded (a namespace-scope object per unit). register_all adds
// every linked row of a module slot to that slot's dispatch table.
class TranslatedRows {
public:
    TranslatedRows(uint32_t slot, const NamedRow* rows, size_t count);
    TranslatedRows(const TranslatedRows&) = delete;
    TranslatedRows& operator=(const TranslatedRows&) = delete;

    // Registers every row of the slot's units; returns the number added.
    static size_t register_all(uint32_t slot);
    // Calls fn for every row of the slot's units (in no particular order).
    template <typename F>
    static void for_each(uint32_t slot, F&& fn) {
        for (const TranslatedRows* u = head(slot); u; u = u->next_)
            for (size_t i = 0; i < u->count_; ++i) fn(u->rows_[i]);
    }

private:
    static const TranslatedRows* head(uint32_t slot);
    const NamedRow* rows_;
    size_t count_;
    const TranslatedRows* next_;
};

}  // namespace tessel

// A row of a translated function whose program text starts at base.
#define TRANSLATED_ROW(base, fn) \
    ::tessel::NamedRow { #fn, (base) + ::tessel::offset_from_name(#fn), fn }
