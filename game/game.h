// The game's translated code: one file per topic under game/<subsystem>/,
// each with its FN_<name>__<offset> functions and, beside them, the rows
// that put them into the game's dispatch table (module slot 0):
//
//     uint64_t FN_rand2__261ac(PPCContext* ctx) { ... }
//     const NamedRow kRows[] = {GAME_ROW(FN_rand2__261ac), ...};
//     const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
//
// register_compiled_guests assembles the table from every unit's rows; the
// address of each row is the game's text base plus the offset in its name.
#pragma once

#include <initializer_list>

#include "runtime/translated.h"

namespace tessel::game {

// Where the game's text lies in guest memory.
constexpr uint32_t kTextBase = 0x100000u;
constexpr uint32_t kTextSize = 0x7606cu;
// Where its initialised data and its zeroed data (bss) start.
constexpr uint32_t kDataBase = 0x176070u;
constexpr uint32_t kBssBase = 0x1812a0u;

// A call of the game function at target from the branch at text offset site.
inline void call(PPCContext* ctx, uint32_t target, uint32_t site) {
    guest_call_in(kModuleGame, ctx, target, site);
}

// The folios the game calls by number (their selectors: game/libs/libs.h).
constexpr uint32_t kKernelFolio = 1, kFileFolio = 4, kAudioFolio = 6;

// A kernel call (folio 1) with its arguments in r3, r4, ...; returns r3.
inline uint32_t kernel(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, kKernelFolio, ordinal, site, args);
}

// An audio folio call (folio 6) with its arguments in r3, r4, ...; returns r3.
inline uint32_t audio(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, kAudioFolio, ordinal, site, args);
}

// A guest word as the signed value the guest's signed compares see.
inline int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
// The guest word at ea as such a signed value.
inline int32_t s32(PPCContext* ctx, uint32_t ea) { return s32(rd32(ctx, ea)); }

// A kernel list header (16 bytes): +4 its first node; the list is empty
// when that word holds the header's address + 8 (its tail anchor).
constexpr uint32_t kListFirst = 4;
inline bool list_empty(PPCContext* ctx, uint32_t list) { return rd32(ctx, list + kListFirst) == list + 8; }

// Kernel records the game reads at the address LookupItem gives: a message
// (its reply port, the result of its last reply, the data address it
// carries), a message port (its owner task, its signal mask) and a task
// (its priority byte, its pending signals; FindItem's item type of a task).
namespace kmsg {
constexpr uint32_t kReplyPort = 36, kResult = 40, kData = 44;
}  // namespace kmsg
namespace kport {
constexpr uint32_t kOwner = 28, kSignal = 36;
}  // namespace kport
namespace ktask {
constexpr uint32_t kPriority = 10, kPendingSignals = 44;
constexpr uint32_t kItemType = 0x105;
}  // namespace ktask

// A game routine with r3, r4, ... from call site site; returns r3.
inline uint32_t routine(PPCContext* ctx, uint32_t target, uint32_t site, std::initializer_list<uint32_t> args) {
    return guest_call_with(kModuleGame, ctx, target, site, args);
}

// A game routine with f1, f2, ... from call site site (integer arguments,
// when it takes any, already in r3, r4, ...); returns f1.
// Each register is its own copy of its argument, as in set_argument_registers.
inline float float_routine(PPCContext* ctx, uint32_t target, uint32_t site, std::initializer_list<float> args) {
    const float* a = args.begin();
    switch (args.size()) {
    default:
        for (size_t i = 4; i < args.size(); ++i) ctx->f[1 + i] = a[i];
        [[fallthrough]];
    case 4: ctx->f[4] = a[3]; [[fallthrough]];
    case 3: ctx->f[3] = a[2]; [[fallthrough]];
    case 2: ctx->f[2] = a[1]; [[fallthrough]];
    case 1: ctx->f[1] = a[0]; [[fallthrough]];
    case 0: break;
    }
    call(ctx, target, site);
    return ctx->f[1];
}

// The kernel's tag call (ordinal 89, 90 or 91 for 0, 1 or 2 fixed
// arguments) of a variadic routine: the kernel runs the routine named in r0
// with the words after the fixed arguments gathered into one tag array.
// Returns r3.
inline uint32_t kernel_tag_call(PPCContext* ctx, uint32_t ordinal, uint32_t target, uint32_t site) {
    ctx->r[0] = target;
    return selector_call(ctx, 1, ordinal, site);
}

// A frame's outgoing stack arguments (the words of a call beyond r3..r10)
// start at r1 + 8, after the back chain and the saved-LR word.
constexpr uint32_t kStackArgs = 8;

// Runs body(frame) inside a guest stack frame of size bytes, frame being the
// new r1, and leaves its result in r3.
template <typename F>
void in_frame(PPCContext* ctx, uint32_t size, F&& body) {
    frame_enter(ctx, size);
    const uint32_t result = body(ctx->r[1]);
    ctx->r[3] = result;
    frame_leave(ctx, size);
}

// Copies n bytes (a multiple of 4) of guest memory word by word in
// ascending address order, as the guest's copy loops do. Between ranges apart
// from each other, with no diagnostic watching guest memory, the words go in
// runs of up to sixteen (one test of the memory fast path per run): the same
// words and the same stores in the same order, each run read before it is
// written. Overlapping or watched copies go word by word.
inline void copy_guest_words(PPCContext* ctx, uint32_t to, uint32_t from, uint32_t n) {
    const uint64_t t = to, f = from;
    if (!m2_read_extras() && !m2_write_extras() && (t >= f + n || f >= t + n)) {
        uint32_t w[16];
        for (uint32_t i = 0; i < n; i += 64) {
            const uint32_t count = n - i >= 64 ? 16u : (n - i + 3) / 4;
            rd32_run(ctx, from + i, w, count);
            wr32_run(ctx, to + i, w, count);
        }
        return;
    }
    for (uint32_t i = 0; i < n; i += 4) wr32(ctx, to + i, rd32(ctx, from + i));
}

}  // namespace tessel::game

// A game-image constant (a single-precision float) at addr, read on each use.
// Translated functions name their context `ctx`.
#define G(addr) ::tessel::guest_constant(ctx, (addr))

// A dispatch row of the game, its address taken from the function's name.
#define GAME_ROW(fn) TRANSLATED_ROW(::tessel::game::kTextBase, fn)
