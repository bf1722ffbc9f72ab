// The selector call path (see selector_path.h).
#include "runtime/selector_path.h"
#include "base/line_cap.h"

#include "audio/mpeg/mpeg_audio.h"
#include "kernel/os/gk_os_binding.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/diagnostic_hooks.h"
#include "base/env_switch.h"
#include "runtime/folio_loader.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_dispatch.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/guest_memory.h"
#include "audio/folio/audio_folio.h"
#include "runtime/guest_registry.h"
#include "runtime/recomp_hooks.h"
#include "runtime/selector_answer.h"

// Services of neighbouring subsystems.
extern "C" {
// The path reads a nonzero result from these dispatchers as "served". On 0 it clears r3 itself.
uint32_t recomp_call_iff_dispatch_impl(PPCContext* ctx, uint32_t ordinal);
uint32_t recomp_call_graphics_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
uint32_t recomp_call_fs_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
uint32_t gk_gstate_allocation_dispatch(PPCContext* ctx, uint32_t ordinal);
uint32_t recomp_call_font_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
void gk_prepare_video_media_zone(PPCContext* ctx);
void m2_guest_te_satisfy_list(PPCContext* ctx, uint32_t list);
M2Kernel* m2_guest_kernel_context(void);

}
extern uint32_t g_last_generic_item;

// Set by the kernel dispatch before any handler runs, so a handler can tell which guest call site
// it serves. One copy per thread keeps concurrent tasks from overwriting each other's pc.
constinit thread_local uint32_t g_gk_selector_pc = 0;
// Set for the length of a kernel or folio 2 call by with_active_context, or directly through the
// setter. Null means the thread has no active context.
constinit thread_local PPCContext* g_gk_active_cpu = nullptr;

namespace {

// ---- cached switches ----------------------------------------------------------
// Read once, on first use, by whichever task thread asks first.

bool sw_trace() { return TESSEL_LATCH(tessel::env::yes("M2_TRACE")); }
bool sw_light() { return TESSEL_LATCH(tessel::env::is_set("M2_LIGHT_MEMORY_TRACE")); }
// When set, even the library helpers (ordinals 31, 33, 325 and 326 of folio 1) count as kernel
// boundaries in selector_takes_boundary.
bool sw_library_all() { return TESSEL_LATCH(tessel::env::is_set("M2_KERNEL_NOTE_LIBRARY_ALL")); }
bool sw_mpeg() { return TESSEL_LATCH(tessel::env::yes("M2_MPEG_TRACE")); }

// ---- census ------------------------------------------------------------------

uint8_t g_selector_observed[M2_SELECTOR_FOLIOS][M2_SELECTOR_ORDINALS];

// Bit 1 means reached and bit 2 means served, so a served call passes 3. Bits are ORed in, so a
// later unserved call does not erase an earlier served one. Relaxed order is enough because each
// byte stands alone. Pairs outside the table are ignored.
void census_or(uint32_t folio, uint32_t ordinal, uint8_t bits) {
    if (folio >= M2_SELECTOR_FOLIOS || ordinal >= M2_SELECTOR_ORDINALS) return;
    __atomic_fetch_or(&g_selector_observed[folio][ordinal], bits, __ATOMIC_RELAXED);
}

// ---- kernel-lock pair census ---------------------------------------------------
// Counted by every task thread that crosses a kernel boundary, so under a lock
// of its own.

std::mutex g_lock_diag_mutex;
// An open-addressed table in which an entry with count 0 and a zero pair is free. Entries go away
// only when the dump clears the whole table, so probe chains never get holes while counting.
M2KernelLockPair g_lock_diag_pairs[256];
uint64_t g_lock_diag_pair_total = 0;

// Probes linearly from the hash. Only its low eight bits pick the start and the folio sits above
// bit 15, so ordinal 31 starts at entry 111 (31 * 177 mod 256) for every folio, and folios sharing
// an ordinal are told apart by probing.
void lock_pair_count(uint32_t folio, uint32_t ordinal) {
    std::lock_guard<std::mutex> hold(g_lock_diag_mutex);
    const uint32_t h = ((folio << 16) ^ ordinal) * 0x9e3779b1u;
    for (uint32_t probe = 0; probe < 256; ++probe) {
        M2KernelLockPair& e = g_lock_diag_pairs[(h + probe) & 255u];
        if (e.count != 0 && e.folio == folio && e.ordinal == ordinal) {
            ++e.count;
            break;
        }
        if (e.folio == 0 && e.ordinal == 0 && e.count == 0) {
            e.folio = folio;
            e.ordinal = ordinal;
            e.count = 1;
            break;
        }
    }
    // Counted even when all 256 entries belong to other pairs, so the total can exceed the sum of
    // the entries.
    ++g_lock_diag_pair_total;
}

// ---- the kernel handler table ------------------------------------------------------

M2KernelHandler g_kernel_dispatch[M2_KERNEL_HANDLER_SLOTS];
// Raised after the table is filled and lowered before it is cleared. The dispatch does not look at
// it; it tests the handler in the slot instead.
std::atomic<bool> g_kernel_dispatch_bound{false};

// kResNone leaves r3 as the guest had it, and kResF1 puts a float into f1. kernel_slot_shape casts
// these values to KernelResult, so the two enums must agree.
enum : uint8_t { kResR3 = 0, kResNone = 1, kResF1 = 2 };

// One row maps a guest ordinal to a handler slot and its calling shape. For example, {51, 63, 4,
// 2, kResNone} calls slot 63 with r4 and r5 and discards the result.
struct KernelOrdinal {
    uint16_t ordinal;
    uint8_t slot;
    uint8_t first_reg;  // first argument register
    uint8_t nargs;      // 9: r3..r10, then a 0
    uint8_t result;
};

// nargs and result must match the real signature of the handler in that slot, because the call
// casts to a function type chosen from them. Ordinals must be unique, since a second row would
// replace the first in the index. Tag calls 89 to 91 have no row because the dispatch takes them
// earlier.
constexpr KernelOrdinal kKernelOrdinals[] = {
    {1, 77, 3, 2, kResR3},    {2, 1, 3, 2, kResR3},     {3, 4, 3, 2, kResNone},   {4, 8, 3, 1, kResR3},
    {5, 0, 3, 4, kResR3},     {8, 5, 3, 1, kResNone},   {16, 78, 3, 3, kResNone}, {17, 12, 3, 1, kResR3},
    {21, 88, 3, 1, kResNone}, {24, 46, 3, 4, kResR3},   {27, 89, 3, 2, kResNone}, {28, 76, 3, 3, kResNone},
    {29, 74, 3, 3, kResR3},   {31, 7, 3, 3, kResR3},    {33, 6, 3, 3, kResR3},    {34, 13, 3, 1, kResR3},
    {35, 2, 3, 4, kResR3},    {36, 75, 3, 2, kResR3},   {37, 82, 3, 1, kResNone}, {38, 9, 3, 2, kResNone},
    {40, 83, 3, 1, kResNone}, {42, 84, 3, 2, kResNone}, {43, 85, 3, 1, kResR3},   {44, 86, 3, 2, kResNone},
    {45, 87, 3, 1, kResR3},   {48, 95, 3, 3, kResNone}, {51, 63, 4, 2, kResNone}, {52, 64, 4, 2, kResNone},
    {57, 3, 3, 4, kResR3},    {59, 65, 3, 4, kResNone}, {67, 59, 3, 2, kResR3},   {68, 60, 3, 1, kResR3},
    {69, 61, 3, 1, kResR3},   {70, 62, 3, 1, kResR3},   {80, 10, 3, 8, kResR3},   {83, 15, 3, 8, kResR3},
    {84, 14, 3, 8, kResR3},   {100, 79, 3, 2, kResR3},  {103, 19, 3, 2, kResR3},  {105, 94, 3, 0, kResR3},
    {118, 80, 3, 1, kResNone}, {119, 11, 3, 2, kResR3}, {120, 81, 3, 1, kResNone}, {129, 20, 3, 1, kResR3},
    {130, 21, 3, 2, kResR3},  {132, 22, 3, 2, kResR3},  {133, 98, 3, 2, kResR3},  {136, 90, 3, 0, kResNone},
    {141, 23, 3, 1, kResR3},  {142, 24, 3, 2, kResR3},  {143, 25, 3, 1, kResNone}, {144, 26, 3, 1, kResR3},
    {146, 27, 3, 1, kResR3},  {147, 28, 3, 1, kResR3},  {149, 96, 3, 0, kResR3},  {150, 29, 3, 4, kResR3},
    {151, 30, 3, 4, kResR3},  {152, 31, 3, 1, kResR3},  {157, 97, 3, 2, kResR3},  {159, 71, 3, 1, kResR3},
    {160, 40, 3, 2, kResR3},  {161, 41, 3, 1, kResR3},  {162, 70, 3, 2, kResR3},  {163, 32, 3, 2, kResR3},
    {164, 72, 3, 1, kResR3},  {165, 33, 3, 2, kResR3},  {166, 34, 3, 1, kResR3},  {168, 35, 3, 2, kResR3},
    {170, 36, 3, 4, kResR3},  {171, 37, 3, 3, kResR3},  {172, 38, 3, 0, kResR3},  {174, 39, 3, 2, kResR3},
    {175, 42, 3, 3, kResR3},  {176, 43, 3, 2, kResR3},  {205, 57, 3, 1, kResR3},  {206, 58, 3, 1, kResR3},
    {262, 44, 3, 0, kResR3},  {267, 53, 3, 2, kResR3},  {268, 17, 3, 3, kResR3},  {269, 18, 3, 1, kResR3},
    {309, 45, 3, 8, kResR3},  {310, 91, 3, 4, kResNone}, {311, 92, 3, 1, kResNone}, {312, 47, 3, 1, kResR3},
    {315, 48, 3, 2, kResR3},  {316, 66, 3, 3, kResR3},  {317, 49, 3, 2, kResR3},  {320, 50, 3, 2, kResR3},
    {322, 67, 3, 1, kResR3},  {324, 93, 3, 9, kResR3},  {325, 51, 3, 1, kResF1},  {326, 52, 3, 1, kResF1},
    {553, 16, 3, 3, kResR3},  {555, 54, 3, 5, kResR3},  {558, 55, 3, 0, kResR3},  {561, 56, 3, 1, kResNone},
    {566, 68, 3, 1, kResR3},  {567, 69, 3, 1, kResNone},
};
// Every slot but 73 is reached by exactly one ordinal (27 and 31 share a
// handler but have their own slots).
static_assert(sizeof(kKernelOrdinals) / sizeof(kKernelOrdinals[0]) == 98);

// Must be at least the highest ordinal in the table, because it sizes the index array and a larger
// ordinal would be written past its end. It also lies above the last save/restore range, which
// ends at 538, so the early range test in the dispatch does not cut those off.
constexpr uint32_t kMaxKernelOrdinal = 567;

// Ordinal -> index into kKernelOrdinals, or -1.
const std::array<int16_t, kMaxKernelOrdinal + 1>& ordinal_index() {
    // A function-local static is built once, and C++ makes other threads wait while the first one
    // fills it.
    static const std::array<int16_t, kMaxKernelOrdinal + 1> index = [] {
        std::array<int16_t, kMaxKernelOrdinal + 1> a{};
        // Row 0 is a valid index, so empty entries need -1 rather than the zero that value
        // initialisation gives.
        a.fill(-1);
        for (size_t i = 0; i < sizeof(kKernelOrdinals) / sizeof(kKernelOrdinals[0]); ++i)
            a[kKernelOrdinals[i].ordinal] = static_cast<int16_t>(i);
        return a;
    }();
    return index;
}

// Null for an ordinal beyond the index or without a row. The range test has to come before the
// array access.
const KernelOrdinal* kernel_ordinal(uint32_t ordinal) {
    if (ordinal > kMaxKernelOrdinal) return nullptr;
    const int16_t i = ordinal_index()[ordinal];
    return i < 0 ? nullptr : &kKernelOrdinals[i];
}

// Both ends of a range belong to it, so a single ordinal is written as {381, 381}.
bool in_ranges(uint32_t v, const uint16_t (*ranges)[2], size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (v >= ranges[i][0] && v <= ranges[i][1]) return true;
    return false;
}

// The second row repeats the first shifted by 108: 352 becomes 460 and 430 becomes 538. The
// dispatch reports these ordinals as served and touches no register, so r3 survives the call.
constexpr uint16_t kSaveRestoreRanges[][2] = {
    {352, 359}, {381, 381}, {384, 394}, {417, 419}, {421, 422}, {424, 430},
    {460, 467}, {489, 489}, {492, 502}, {525, 527}, {529, 530}, {532, 538},
};

// An audio ordinal missing here never reaches the audio dispatcher. The call ends as unserved,
// with r3 = 0.
constexpr uint8_t kAudioSet[] = {8,  17, 19, 23, 24, 27, 28, 32, 34, 35, 37, 38, 41, 44, 45,
                                 46, 50, 51, 52, 54, 56, 57, 58, 59, 60, 67, 68, 69, 70, 71};

using H0 = uint32_t (*)();
using H1 = uint32_t (*)(uint32_t);
using H2 = uint32_t (*)(uint32_t, uint32_t);
using H3 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using H4 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
using H5 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using H8 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using H9 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using HF = float (*)(uint32_t);

// Calls the handler with the ordinal's argument registers and stores its
// result where the ordinal says.
void call_kernel_handler(PPCContext* ctx, const KernelOrdinal& k, M2KernelHandler h) {
    // Arguments count from the row's first register, so for ordinal 51 r[0] is guest r4.
    const uint32_t* r = ctx->r + k.first_reg;
    if (k.result == kResF1) {
        // A float result needs its own function type, since the host may return floats in a
        // different register from integers. r3 stays unchanged.
        ctx->f[1] = reinterpret_cast<HF>(h)(r[0]);
        return;
    }
    uint32_t v = 0;
    switch (k.nargs) {
        case 0: v = reinterpret_cast<H0>(h)(); break;
        case 1: v = reinterpret_cast<H1>(h)(r[0]); break;
        case 2: v = reinterpret_cast<H2>(h)(r[0], r[1]); break;
        case 3: v = reinterpret_cast<H3>(h)(r[0], r[1], r[2]); break;
        case 4: v = reinterpret_cast<H4>(h)(r[0], r[1], r[2], r[3]); break;
        case 5: v = reinterpret_cast<H5>(h)(r[0], r[1], r[2], r[3], r[4]); break;
        case 8: v = reinterpret_cast<H8>(h)(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]); break;
        // Takes the nine-argument row: r3 to r10 followed by a literal 0. Any nargs without a case
        // of its own would land here too, so a new argument count needs its own case.
        default: v = reinterpret_cast<H9>(h)(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], 0); break;
    }
    // v is dropped for kResNone rows, whose handlers may leave nothing meaningful in the host's
    // return register.
    if (k.result == kResR3) ctx->r[3] = v;
}

// ---- light-record watch ----------------------------------------------------------

constexpr uint32_t kLightLo = 0x93ab00u;
constexpr uint32_t kLightHi = 0x93ab3fu;

// The sum is taken in 64 bits so that a range near the top of the address space does not wrap.
// With the exclusive end, 0x93aaf0 plus 0x10 stops at 0x93ab00 and does not touch the record,
// while a length of 0x11 does.
bool range_touches_light(uint32_t addr, uint32_t len) {
    const uint64_t end = static_cast<uint64_t>(addr) + len;  // exclusive
    return addr <= kLightHi && end > kLightLo;
}

// memmove / memset with the light-record watch around the handler call.
void call_with_light_watch(PPCContext* ctx, const KernelOrdinal& k, M2KernelHandler h, uint32_t pc) {
    // The arguments are copied first because the handler's result may overwrite r3 before the line
    // is printed.
    const uint32_t dst = ctx->r[3], src = ctx->r[4], len = ctx->r[5];
    const bool is_move = k.ordinal == 31;
    // r4 is an address only for the move; for the fill, its value must not be tested as a range. A
    // zero length touches nothing, and the field reads need guest memory.
    const bool watch = sw_light() && ctx->mem && len != 0 &&
                       (range_touches_light(dst, len) || (is_move && range_touches_light(src, len)));
    if (!watch) {
        call_kernel_handler(ctx, k, h);
        return;
    }
    const uint32_t b18 = rd32(ctx, 0x93ab18u), b24 = rd32(ctx, 0x93ab24u);
    call_kernel_handler(ctx, k, h);
    const uint32_t a18 = rd32(ctx, 0x93ab18u), a24 = rd32(ctx, 0x93ab24u);
    std::fprintf(stderr,
                 "[recomp] light-memory %s pc=%#x dst=%#x src=%#x len=%#x field18=%#x->%#x field24=%#x->%#x\n",
                 is_move ? "memmove" : "memset", pc, dst, src, len, b18, a18, b24, a24);
}

// ---- MPEG selector trace window ------------------------------------------------------
// Opened by the video player's task, read and counted by every task that
// makes a selector call while it is open.

std::atomic<bool> g_mpeg_active{false};
// Last frame that is still traced, and the number of lines taken in the current window. Both are
// reset each time the video player's call site reopens the window.
std::atomic<uint32_t> g_mpeg_end{0};
std::atomic<uint32_t> g_mpeg_lines{0};

// ---- traces of this unit -------------------------------------------------------------

std::atomic<M2SelectorObserver> g_selector_observer{nullptr};
// Null means that nobody answers in the path's place. The release store and acquire loads make
// what the setter prepared visible to the task that calls the function.
std::atomic<M2SelectorAnswerer> g_selector_answerer{nullptr};

// True when the answerer took the call over.
bool answered_outside(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    // The pointer is loaded once into a local, so the null test and the call use the same value
    // even if it is replaced in between. A null context is not offered to the answerer.
    M2SelectorAnswerer answer = g_selector_answerer.load(std::memory_order_acquire);
    return answer && ctx && answer(ctx, folio, ordinal, pc) != 0;
}

// Line counters shared by all threads, so each cap holds for the whole run and not per task.
std::atomic<uint32_t> g_trace_lines{0};
std::atomic<uint32_t> g_sd_trace_lines{0};
std::atomic<uint32_t> g_audio_trigger_lines{0};

// Graphics-state folio ordinals served by the game's own library.
struct GstateFunction {
    // The offset counts from the game's text base: ordinal 5 at base 0x100000 resolves to
    // 0x11c2a8.
    uint32_t ordinal;
    uint32_t offset;
};
constexpr GstateFunction kGstateFunctions[] = {
    {5, 0x1c2a8}, {6, 0x1b4fc}, {7, 0x1b668}, {9, 0x1bb84}, {14, 0x1bb94}, {21, 0x1bb2c}, {31, 0x1b5f0},
};
// Used while no game image is registered; a registered image's own text base takes precedence.
constexpr uint32_t kGameTextBase = 0x100000u;

// The allocation dispatcher has first claim on the ordinal. What it declines is run as the game's
// own translated code, directly on the caller's registers, so r3 on return is that function's
// result.
uint32_t gstate_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    if (gk_gstate_allocation_dispatch(ctx, ordinal)) return 1;
    for (const GstateFunction& g : kGstateFunctions) {
        if (g.ordinal != ordinal) continue;
        const GuestImageDescriptor* game = tessel::registered_guest_image(tessel::kModuleGame);
        const uint32_t base = game ? game->text_base : kGameTextBase;
        RecompFn fn = recomp_lookup(base + g.offset);
        // With no translated function at that address the call is unserved, and the guest gets r3
        // = 0.
        if (!fn) return 0;
        // PowerPC instructions are four bytes long, so this is the address after the call site, as
        // a branch-and-link would leave it.
        ctx->lr = pc + 4;
        fn(ctx);
        return 1;
    }
    return 0;
}

uint32_t audio_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    // A cheap test that skips the rest once the cap is used up. take_capped_line below still
    // decides, because several tasks may pass this point together.
    if (g_audio_trigger_lines.load(std::memory_order_relaxed) < 256) {
        static const bool trigger = tessel::env::yes("M2_AUDIO_TRIGGER");
        uint32_t line = 0;
        if (trigger && tessel::take_capped_line(g_audio_trigger_lines, 256, &line)) {
            uint32_t state = 0, sub = 0, frame = 0;
            if (ctx && ctx->mem) {
                state = rd32(ctx, 0x1877d8u);
                sub = rd32(ctx, 0x1877dcu);
                frame = m2_guest_frame_number();
            }
            std::fprintf(stderr, "[audio-trigger] n=%u ord=%u pc=%#x r3=%#x r4=%#x state=(%u,%u) frame=%u\n",
                         line, ordinal, pc, ctx ? ctx->r[3] : 0u, ctx ? ctx->r[4] : 0u, state, sub,
                         frame);
        }
    }
    // The filter follows the trace, so the trace also shows ordinals that are not dispatched.
    if (!tessel::audio_selector_dispatched(ordinal)) return 0;
    return m2_audio_dispatch_c(ctx, ordinal, pc);
}

// Calls fn with the thread's active context set to ctx for its duration.
// The previous context comes back on every way out, the guest's Exit
// unwinding through the call included.
template <typename F>
uint32_t with_active_context(PPCContext* ctx, F&& fn) {
    struct Restore {
        PPCContext* saved;
        ~Restore() { g_gk_active_cpu = saved; }
    } restore{g_gk_active_cpu};
    g_gk_active_cpu = ctx;
    return fn();
}

// Returns nonzero when the folio served the call. Only folios 1 and 2 set the active context here;
// the others run with whatever the thread already has. Folios 1 and 8 refuse a null context here,
// while the rest receive it as it is.
uint32_t dispatch_folio(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    switch (folio) {
        case 1:
            if (!ctx) return 0;
            return with_active_context(ctx, [&] { return recomp_call_kernel_dispatch_impl(ctx, ordinal, pc); });
        case 2:
            return with_active_context(ctx, [&] { return recomp_call_iff_dispatch_impl(ctx, ordinal); });
        case 3: return recomp_call_graphics_dispatch_impl(ctx, ordinal, pc);
        case 4: return recomp_call_fs_dispatch(ctx, ordinal, pc);
        case 5: return recomp_call_audiopatch_dispatch(ctx, ordinal, pc);
        case 6: return audio_dispatch(ctx, ordinal, pc);
        case 7: return m2_mpegaudio_dispatch(ctx, ordinal, pc);
        case 8: return ctx ? gstate_dispatch(ctx, ordinal, pc) : 0;
        case 9: return recomp_call_font_dispatch(ctx, ordinal, pc);
        default: return 0;
    }
}

// Steps 1 to 5 of a selector call.
void selector_steps(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    // The boundary is noted before any handler runs, so the kernel hears of the call even if the
    // task leaves through Exit inside it.
    m2_guest_kernel_note_boundary_sel(folio, ordinal);
    m2_diagnostic_checkpoint(pc);
    const uint32_t traced = m2_mpeg_sel_trace_call(ctx, folio, ordinal, pc);
    recomp_call_selector_inner(ctx, folio, ordinal, pc);
    // Printed only when the call line was, so the two lines pair up. A call that unwinds through
    // Exit prints no return line.
    if (traced) m2_mpeg_sel_trace_ret(ordinal, pc, ctx ? ctx->r[3] : 0u);
}

// Calls the guest function whose address is in r0, with the arguments from number n on laid out in
// memory as a tag list. A refused frame has already set r3 to 0.
void kernel_tag_call(PPCContext* ctx, uint32_t n) {
    uint32_t saved[3];
    if (m2_guest_tag_frame_enter(ctx, n, saved) < 0) return;
    RecompFn fn = nullptr;
    // A zero r0 names no target. The frame is still built and removed, and the guest gets r3 = 0.
    if (ctx->r[0] != 0) {
        uint32_t slot = 0;
        fn = gk_resolve_entry(ctx->r[0], gk_current_module_slot(), &slot);
    }
    if (fn) fn(ctx);
    // The frame must come off before returning, whether or not a target was found, or the guest
    // would go on with the wrong stack pointer and link register.
    m2_guest_tag_frame_leave(ctx, saved);
    if (!fn) ctx->r[3] = 0;
}

}  // namespace

namespace tessel {

int32_t kernel_ordinal_slot(uint32_t ordinal) {
    const KernelOrdinal* k = kernel_ordinal(ordinal);
    return k ? k->slot : -1;
}

// Searches by slot instead of ordinal. Either output may be null, and on false both are left
// unwritten.
bool kernel_slot_shape(uint32_t slot, uint32_t* nargs, KernelResult* result) {
    for (const KernelOrdinal& k : kKernelOrdinals) {
        if (k.slot != slot) continue;
        if (nargs) *nargs = k.nargs;
        if (result) *result = static_cast<KernelResult>(k.result);
        return true;
    }
    return false;
}

bool kernel_save_restore_ordinal(uint32_t ordinal) {
    return in_ranges(ordinal, kSaveRestoreRanges, sizeof(kSaveRestoreRanges) / sizeof(kSaveRestoreRanges[0]));
}

bool kernel_dispatch_bound() { return g_kernel_dispatch_bound.load(std::memory_order_acquire); }

// With library_all false, helper calls do not count as boundaries. The flag is a parameter, so the
// rule can be evaluated without the environment switch.
bool selector_takes_boundary(uint32_t folio, uint32_t ordinal, bool library_all) {
    return library_all || !m2_selector_is_library_helper(folio, ordinal);
}

bool audio_selector_dispatched(uint32_t ordinal) {
    for (uint8_t o : kAudioSet)
        if (o == ordinal) return true;
    return false;
}

}  // namespace tessel

extern "C" {

void recomp_call_selector(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    selector_steps(ctx, folio, ordinal, pc);
}

// Null removes the observer. The release store pairs with the acquire loads in the two call paths.
void m2_selector_observer_set(M2SelectorObserver observer) {
    g_selector_observer.store(observer, std::memory_order_release);
}

void m2_selector_answerer_set(M2SelectorAnswerer answerer) {
    g_selector_answerer.store(answerer, std::memory_order_release);
}

// Serves one call without noting a boundary or opening the MPEG trace; selector_steps does that
// around it. The observer runs first and so also sees calls that the answerer takes over.
void recomp_call_selector_inner(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    if (M2SelectorObserver observe = g_selector_observer.load(std::memory_order_acquire))
        observe(ctx, folio, ordinal, pc);
    // An answered call skips the census and the traces below, and r3 keeps what the answerer put
    // there.
    if (answered_outside(ctx, folio, ordinal, pc)) return;
    const bool light = sw_light() && ctx && ctx->mem;
    uint32_t old18 = 0, old24 = 0;
    if (light) {
        old18 = rd32(ctx, 0x93ab18u);
        old24 = rd32(ctx, 0x93ab24u);
    }
    // Taken before the dispatch, which may overwrite both registers, so that the traces show the
    // arguments.
    const uint32_t r3 = ctx ? ctx->r[3] : 0u, r4 = ctx ? ctx->r[4] : 0u;
    m2_trace_selector_call_c(folio, ordinal, pc, r3, r4);
    if (sw_trace()) {
        uint32_t line = 0;
        // The cap is one above the 5000 printed calls, which leaves room for the closing notice.
        if (tessel::take_capped_line(g_trace_lines, 5001, &line)) {
            if (line <= 5000)
                std::fprintf(stderr, "[trace] folio=%u ord=%u pc=%#x gpr3=%#x gpr4=%#x\n", folio, ordinal, pc, r3, r4);
            else
                std::fprintf(stderr, "[trace] (further selector calls suppressed)\n");
        }
        // A second trace with its own cap of 200, so calls from this pc range still appear after
        // the general trace has fallen silent.
        if (pc >= 0x2fa4cu && pc <= 0x31718u && tessel::take_capped_line(g_sd_trace_lines, 200)) {
            std::fprintf(stderr, "[sd-trace] folio=%u ord=%u pc=%#x gpr3=%#x gpr4=%#x\n", folio, ordinal, pc, r3, r4);
        }
    }

    if (dispatch_folio(ctx, folio, ordinal, pc)) {
        if (ordinal < M2_SELECTOR_ORDINALS) census_or(folio, ordinal, 3);
        // Compares against the two words read before the dispatch, so a change is tied to this
        // folio, ordinal and pc.
        if (light) m2_trace_light_object_change(ctx, folio, ordinal, pc, old18, old24);
        m2_trace_selector_return_c(folio, ordinal, pc, ctx ? ctx->r[3] : 0u);
        return;
    }
    // Nobody served the call: it counts as reached only, and the guest sees 0 in r3 instead of its
    // stale argument.
    census_or(folio, ordinal, 1);
    (void)m2_selector_lookup(folio, ordinal);
    if (ctx) ctx->r[3] = 0;
    m2_trace_selector_return_c(folio, ordinal, pc, 0);
}

// A shorter path that serves only folio 1. It notes no boundary and writes no trace, but keeps the
// observer, the answerer and the census. Returns 1 when served or answered; otherwise it clears r3
// and returns 0.
uint32_t recomp_call_selector_u32(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    if (M2SelectorObserver observe = g_selector_observer.load(std::memory_order_acquire))
        observe(ctx, folio, ordinal, pc);
    if (answered_outside(ctx, folio, ordinal, pc)) return 1;
    uint32_t served = 0;
    if (folio == 1 && ctx)
        served = with_active_context(ctx, [&] { return recomp_call_kernel_dispatch_impl(ctx, ordinal, pc); });
    if (served) {
        census_or(folio, ordinal, 3);
        return 1;
    }
    census_or(folio, ordinal, 1);
    if (ctx) ctx->r[3] = 0;
    return 0;
}

uint32_t recomp_call_kernel_dispatch_impl(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    if (!ctx) return 0;
    // Stored before anything else runs, because the handlers and tag targets called below may look
    // at it.
    g_gk_selector_pc = pc;
    // Ordinals 89, 90 and 91 become n = 0, 1 and 2, the number of leading arguments that stay in
    // registers. They count as served even when the frame is refused, with r3 = 0.
    if (ordinal >= 89 && ordinal <= 91) {
        kernel_tag_call(ctx, ordinal - 89);
        return 1;
    }
    if (ordinal > kMaxKernelOrdinal) return 0;
    if (const KernelOrdinal* k = kernel_ordinal(ordinal)) {
        M2KernelHandler h = g_kernel_dispatch[k->slot];
        // An empty slot, as before installation, makes the call unserved rather than jumping
        // through null.
        if (!h) return 0;
        // Three call sites of ordinal 558 are special. Two get their answer straight from a guest
        // register and skip the handler; the mask on the first clears the top two bits, so
        // 0xc0001234 gives 0x1234. The third first passes the list in r3 to
        // m2_guest_te_satisfy_list and then still runs the handler.
        if (ordinal == 558 && ctx->mem) {
            if (pc == 0x1c234u) {
                ctx->r[3] = ctx->r[30] & 0x3fffffffu;
                return 1;
            }
            if (pc == 0x1c254u) {
                ctx->r[3] = ctx->r[27];
                return 1;
            }
            if (pc == 0x1b2fcu) m2_guest_te_satisfy_list(ctx, ctx->r[3]);
        }
        if (ordinal == 31 || ordinal == 33)
            call_with_light_watch(ctx, *k, h, pc);
        else
            call_kernel_handler(ctx, *k, h);
        return 1;
    }
    // Save/restore ordinals do nothing yet report success. Returning 0 would make the caller clear
    // r3.
    return tessel::kernel_save_restore_ordinal(ordinal) ? 1 : 0;
}

// Builds a guest stack frame holding the registers from r(3+n) to r10 as consecutive words, and
// points r(3+n) at the first. The depth makes them end at r1 + 8, where the PowerPC ABI puts stack
// arguments, so the list runs on into those. With r1 = 0x1000 and n = 1 the frame starts at 0xfe0,
// r4 to r10 fill 0xfec to 0x1007, and r4 becomes 0xfec.
int32_t m2_guest_tag_frame_enter(PPCContext* ctx, uint32_t n, uint32_t saved[3]) {
    if (!ctx) return -1;
    const uint32_t r1 = ctx->r[1];
    const uint32_t depth = (9u - n) * 4u;
    // r1 below the depth would wrap the new stack pointer. The highest r1 accepted, 0xffffff8,
    // makes the last register word end at 0x10000000. A bad n wraps the unsigned depth harmlessly,
    // since n > 2 is refused here. On refusal r3 is 0 and there is no frame to leave.
    if (n > 2 || !ctx->mem || r1 < depth || r1 >= 0xffffff9u) {
        ctx->r[3] = 0;
        return -1;
    }
    saved[0] = r1;
    // The word at r1 must be saved before the loop, whose last two stores land on r1 and r1 + 4.
    saved[1] = rd32(ctx, r1);
    saved[2] = ctx->lr;
    const uint32_t s = r1 - depth;
    // The new frame links to the caller's predecessor, because the caller's own link word is about
    // to be overwritten.
    wr32(ctx, s, saved[1]);
    wr32(ctx, s + 8, ctx->lr);
    for (uint32_t i = 0; i < 8 - n; ++i) wr32(ctx, s + 12 + 4 * i, ctx->r[3 + n + i]);
    ctx->r[1] = s;
    ctx->r[3 + n] = s + 12;
    return 1;
}

// Call it only after an enter that returned 1, with the same saved values. It leaves r3 alone, so
// the target's result reaches the guest.
void m2_guest_tag_frame_leave(PPCContext* ctx, const uint32_t saved[3]) {
    wr32(ctx, saved[0], saved[1]);
    ctx->r[1] = saved[0];
    ctx->lr = saved[2];
}

// Returns 0 only for a null context or a bad n. Otherwise it returns 1, even if the frame was
// refused or r0 named no target; r3 is 0 then.
uint32_t m2_guest_tag_call(PPCContext* ctx, uint32_t n) {
    if (!ctx || n >= 3) return 0;
    kernel_tag_call(ctx, n);
    return 1;
}

// Like the tag call, but the target is a selector call instead of the address in r0. It goes
// through selector_steps, so boundary, census and traces apply as for a plain call.
uint32_t m2_guest_import_tag_call(PPCContext* ctx, uint32_t n, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    if (!ctx || n >= 3) return 0;
    uint32_t saved[3];
    if (m2_guest_tag_frame_enter(ctx, n, saved) < 0) return 1;
    ctx->pc = pc;
    selector_steps(ctx, folio, ordinal, pc);
    m2_guest_tag_frame_leave(ctx, saved);
    return 1;
}

void m2_guest_kernel_note_boundary_sel(uint32_t folio, uint32_t ordinal) {
    // Counted ahead of the helper filter, so the pair census includes library helpers that note no
    // boundary.
    if (m2_kernel_lock_diag_enabled()) lock_pair_count(folio, ordinal);
    if (!tessel::selector_takes_boundary(folio, ordinal, sw_library_all())) return;
    // Without a bound guest kernel there is no task to note the boundary on.
    if (M2Kernel* k = m2_guest_kernel_context()) m2k_task_note_kernel_boundary(k);
}

void m2_guest_kernel_note_boundary(void) {
    if (M2Kernel* k = m2_guest_kernel_context()) m2k_task_note_kernel_boundary(k);
}

// Folio 1's memory move and fill (31 and 33) and its two ordinals with float results (325 and
// 326).
uint32_t m2_selector_is_library_helper(uint32_t folio, uint32_t ordinal) {
    return folio == 1 && (ordinal == 31 || ordinal == 33 || ordinal == 325 || ordinal == 326) ? 1u : 0u;
}

// Prints the census's total and its 16 busiest pairs, then clears it.
void m2_kernel_lock_diag_dump_pairs(void) {
    if (!m2_kernel_lock_diag_enabled()) return;
    std::lock_guard<std::mutex> hold(g_lock_diag_mutex);
    std::fprintf(stderr, "[kernel-lock] selector-pairs total=%llu\n",
                 static_cast<unsigned long long>(g_lock_diag_pair_total));
    // Finds the largest count afresh for each rank and stops early when no counted pair is left.
    // On a tie the entry earlier in the table goes first.
    for (int rank = 0; rank < 16; ++rank) {
        M2KernelLockPair* best = nullptr;
        for (M2KernelLockPair& e : g_lock_diag_pairs)
            if (e.count != 0 && (!best || e.count > best->count)) best = &e;
        if (!best) break;
        std::fprintf(stderr, "[kernel-lock] pair[%d] folio=%u ordinal=%u count=%llu\n", rank, best->folio,
                     best->ordinal, static_cast<unsigned long long>(best->count));
        // Takes the printed pair out of the search for the next rank.
        best->count = 0;
    }
    // The next dump counts afresh.
    for (M2KernelLockPair& e : g_lock_diag_pairs) e = M2KernelLockPair{};
    g_lock_diag_pair_total = 0;
}

void m2_selector_note(uint32_t folio, uint32_t ordinal, uint32_t served) {
    if (folio > 9 || ordinal > 1023) return;
    census_or(folio, ordinal, served ? 3 : 1);
}

// Returns 1 for served, 0 for reached only and 0xffffffff for a pair never seen or out of range.
// The totals cover the whole table and are filled in before the range test, so they are valid even
// when the pair is not.
uint32_t m2_selector_observed(uint32_t folio, uint32_t ordinal, uint32_t* out_served, uint32_t* out_reached_only) {
    if (out_served || out_reached_only) {
        uint32_t served = 0, reached_only = 0;
        for (uint32_t f = 0; f < M2_SELECTOR_FOLIOS; ++f)
            for (uint32_t o = 0; o < M2_SELECTOR_ORDINALS; ++o) {
                const uint8_t b = __atomic_load_n(&g_selector_observed[f][o], __ATOMIC_RELAXED);
                // Served entries hold both bits, so bit 2 is tested first and each pair is counted
                // once.
                if (b & 2) ++served;
                else if (b & 1) ++reached_only;
            }
        if (out_served) *out_served = served;
        if (out_reached_only) *out_reached_only = reached_only;
    }
    if (folio >= M2_SELECTOR_FOLIOS || ordinal >= M2_SELECTOR_ORDINALS) return 0xffffffffu;
    const uint8_t b = __atomic_load_n(&g_selector_observed[folio][ordinal], __ATOMIC_RELAXED);
    if (b & 2) return 1;
    if (b & 1) return 0;
    return 0xffffffffu;
}

// Clears entry by entry, not as one step, so calls running meanwhile may leave fresh bits behind.
void m2_selector_census_reset(void) {
    for (auto& folio : g_selector_observed)
        for (uint8_t& entry : folio) __atomic_store_n(&entry, uint8_t{0}, __ATOMIC_RELAXED);
}

// Hands out the live table, so writing to an entry changes the next dispatch through that slot. It
// does not alter the bound flag.
M2KernelHandler* m2_kernel_dispatch_global(void) { return g_kernel_dispatch; }

// The table must hold M2_KERNEL_HANDLER_SLOTS handlers, since that many are copied; the caller's
// array is not referenced afterwards. Null empties all slots, after which the table ordinals are
// unserved.
void m2_kernel_dispatch_set_global(const void* table) {
    if (!table) {
        g_kernel_dispatch_bound.store(false, std::memory_order_release);
        for (M2KernelHandler& h : g_kernel_dispatch) h = nullptr;
        return;
    }
    std::memcpy(static_cast<void*>(g_kernel_dispatch), table, sizeof(g_kernel_dispatch));
    // Raised after the copy with release order, so a thread that sees the flag set also sees the
    // handlers.
    g_kernel_dispatch_bound.store(true, std::memory_order_release);
}

void m2_guest_kernel_set_selector_pc(uint32_t pc) { g_gk_selector_pc = pc; }
PPCContext* m2_guest_kernel_get_active_context(void) { return g_gk_active_cpu; }
void m2_guest_kernel_set_active_context(PPCContext* ctx) { g_gk_active_cpu = ctx; }
// Unlike the plain getter, this falls back to the guest OS's bound context, so a trace outside a
// kernel call can still find registers.
PPCContext* m2_guest_active_ctx_for_trace(void) { return g_gk_active_cpu ? g_gk_active_cpu : gk_os_bound_context(); }

uint32_t m2_mpeg_sel_trace_call(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    constexpr uint32_t kVideoPlayerSite = 0x3c2f0u;
    constexpr uint32_t kMpegWindowLines = 3000;
    // Not part of the trace: it has to stay above the switch test so that it runs with tracing off
    // too.
    if (pc == kVideoPlayerSite) gk_prepare_video_media_zone(ctx);
    if (!sw_mpeg()) return 0;
    const bool has_mem = ctx && ctx->mem;
    const uint32_t frame = has_mem ? m2_guest_frame_number() : 0u;
    if (pc == kVideoPlayerSite) {
        // frame + 30 would wrap from frame 0xffffffe2 on, and a wrapped end would lie in the past,
        // so the window is closed instead.
        if (frame > 0xffffffffu - 30u) {
            g_mpeg_active.store(false, std::memory_order_relaxed);
            return 0;
        }
        // End and line count are written before the release store of the active flag, so a task
        // that sees the window open sees these values as well. Opened at frame 100, it covers
        // calls up to frame 130, and a call in frame 131 closes it.
        g_mpeg_end.store(frame + 30u, std::memory_order_relaxed);
        g_mpeg_lines.store(0, std::memory_order_relaxed);
        g_mpeg_active.store(true, std::memory_order_release);
    } else {
        if (!g_mpeg_active.load(std::memory_order_acquire)) return 0;
        // Without guest memory the frame reads as 0 and says nothing about age, so such a call
        // cannot expire the window.
        if (has_mem && frame > g_mpeg_end.load(std::memory_order_relaxed)) {
            g_mpeg_active.store(false, std::memory_order_relaxed);
            return 0;
        }
        // This one call site is left out of the trace without closing the window or using up a
        // line.
        if (ordinal == 171 && pc == 0x6ab4cu) return 0;
    }
    uint32_t line = 0;
    // Running out of lines closes the window early. The next call from the video player's site
    // opens a new one with a fresh count.
    if (!tessel::take_capped_line(g_mpeg_lines, kMpegWindowLines, &line)) {
        g_mpeg_active.store(false, std::memory_order_relaxed);
        return 0;
    }
    std::fprintf(stderr, "[mpeg-sel] n=%u call folio=%u ord=%u pc=%#x r3=%#x r4=%#x\n", line, folio, ordinal, pc,
                 ctx ? ctx->r[3] : 0u, ctx ? ctx->r[4] : 0u);
    return 1;
}

void m2_mpeg_sel_trace_ret(uint32_t ordinal, uint32_t pc, uint32_t r3) {
    std::fprintf(stderr, "[mpeg-sel] ret ord=%u pc=%#x r3=%#x\n", ordinal, pc, r3);
}

// Register save/restore helpers of the guest C library and the tag-call
// entries: the translated code never calls them (tag calls arrive as kernel
// ordinals 89 to 91), so they do nothing.
#define M2_EMPTY_ENTRY(name) \
    void name(void) {}
// Defines fourteen empty functions, numbered 14 to 27, with the given text before and after the
// number.
#define M2_EMPTY_RANGE(prefix, suffix)                                                               \
    M2_EMPTY_ENTRY(prefix##14##suffix) M2_EMPTY_ENTRY(prefix##15##suffix) M2_EMPTY_ENTRY(prefix##16##suffix) \
    M2_EMPTY_ENTRY(prefix##17##suffix) M2_EMPTY_ENTRY(prefix##18##suffix) M2_EMPTY_ENTRY(prefix##19##suffix) \
    M2_EMPTY_ENTRY(prefix##20##suffix) M2_EMPTY_ENTRY(prefix##21##suffix) M2_EMPTY_ENTRY(prefix##22##suffix) \
    M2_EMPTY_ENTRY(prefix##23##suffix) M2_EMPTY_ENTRY(prefix##24##suffix) M2_EMPTY_ENTRY(prefix##25##suffix) \
    M2_EMPTY_ENTRY(prefix##26##suffix) M2_EMPTY_ENTRY(prefix##27##suffix)
// The empty suffix gives names such as _savegpr_14. The six ranges define 84 entries, and extern
// "C" keeps their names unmangled for the linker.
M2_EMPTY_RANGE(_savegpr_, )
M2_EMPTY_RANGE(_restgpr_, )
M2_EMPTY_RANGE(_savegprs_, _l)
M2_EMPTY_RANGE(_restgprs_, _l)
M2_EMPTY_RANGE(_savefprs_, _l)
M2_EMPTY_RANGE(_restfprs_, _l)
M2_EMPTY_ENTRY(m2___tagCall_0)
M2_EMPTY_ENTRY(m2___tagCall_1)
M2_EMPTY_ENTRY(m2___tagCall_2)
#undef M2_EMPTY_RANGE
#undef M2_EMPTY_ENTRY

}  // extern "C"
