// Guest memory access helpers shared by every translated unit, the runtime
// and the host shell.
//
// rd8/rd16/rd32 and wr8/wr16/wr32 are internal (static inline) functions, so
// every unit that includes this header gets its own copy with its own capped
// message counters and its own cached environment switches. The out-of-bounds
// total and the 256-slot shadow store are single process-wide objects.
//
// Address classes for an access of N bytes at ea:
//   RAM                  ea + N <= M2_RAM_LIMIT (0x8000000): direct access
//   host-expanded window ea + N <= RECOMP_GUEST_MEM (0x10000000): noted, then direct
//   out of bounds        ea + N >  RECOMP_GUEST_MEM, or no guest memory: noted,
//                        trapped, served from the shadow store
//
// The fast path is one compare against the RAM limit, a test of mem, one
// unaligned load/store with a byte swap and one test of a byte that is set
// while any read (or write) diagnostic is on: provenance, the forced screen
// transition, the light traces (runtime/diagnostic_hooks.h). The slow and
// extra paths then decide what each diagnostic wants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/diagnostic_hooks.h"
#include "runtime/frame_pacing.h"
#include "base/env_raw.h"
#include "base/line_cap.h"
#include "runtime/ppc_context.h"

// ---- Process-wide objects (defined in guest_memory.cpp) --------------------
extern "C" {
extern uint64_t _m2_oob_total;
extern uint8_t _m2_oob_shadow_used[256];
extern uint32_t _m2_oob_shadow_ea[256];
extern uint32_t _m2_oob_shadow_val[256];

// Out-of-line forms of the window note and the trap (each is its own copy
// with its own counters).
void m2_expanded_access_note(PPCContext* ctx, uint32_t ea, uint32_t size);
void m2_oob_trap(PPCContext* ctx, uint32_t ea, uint32_t size);
uint64_t m2_oob_trap_total(void);
// Slot used (0..255), or 256 when the store is full and the value was dropped.
uint32_t m2_oob_shadow_write(uint32_t ea, uint32_t value);
// Stored value, or 1 when no slot holds ea.
uint32_t m2_oob_shadow_read(uint32_t ea);

void gk_record_guest_host_write(uint32_t ea, uint32_t length, uint32_t pc);
void m2_trace_light_host_write(const char* label, uint32_t dst, uint32_t length);
void m2_trace_light_object_change(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc,
                                  uint32_t old18, uint32_t old24);

// The NaN a fused multiply-add gives, the same whatever the instruction or
// the compiler's operand order: the first NaN of a, b, c made quiet;
// otherwise (infinity times zero, or infinities of opposite signs meeting)
// the default NaN 0xffc00000 that the reference form's double arithmetic
// gives.
float ppc_fma_nan(float a, float b, float c);

// Single-precision fused multiply-add a * b + c, rounded once, in portable
// arithmetic: the reference form. The double product of two floats is
// exact; the double sum is rounded to odd (a sticky last bit when the
// addition was inexact, found by an error-free two-sum), which makes the
// final rounding to single precision equal to a single rounding of the
// exact result.
inline float ppc_fma_single_exact(float a, float b, float c) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double dc = static_cast<double>(c);
    double s = p + dc;
    if (s != s) return ppc_fma_nan(a, b, c);
    const double t = s - p;
    const double e = (p - (s - t)) + (dc - t);
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    if (e != 0.0 && e == e && (bits & 1u) == 0) {
        if ((e > 0) == (s > 0))
            ++bits;
        else
            --bits;
        std::memcpy(&s, &bits, sizeof s);
    }
    return static_cast<float>(s);
}
// The reference form out of line, for hosts without the instruction.
float ppc_fma_single_soft(float a, float b, float c);

// Set once at start-up when the host processor has a fused multiply-add
// instruction (and the system saves the registers it uses).
extern bool m2_host_fma;

// The single rounding of a * b + c on a host with the instruction (NaN
// results not yet made the guest's).
inline float ppc_fma_rounded(float a, float b, float c) {
#if defined(__x86_64__) && defined(__GNUC__)
    float r = c;
    __asm__("vfmadd231ss %2, %1, %0" : "+x"(r) : "x"(a), "x"(b));
    return r;
#elif defined(__aarch64__)
    return __builtin_fmaf(a, b, c);
#else
    return ppc_fma_single_exact(a, b, c);
#endif
}

// The fused multiply-add of translated code, inline: the draw library and
// the car simulation run it millions of times a frame. The processor's
// instruction computes the same single rounding of the exact result as the
// reference form; a NaN result comes from ppc_fma_nan in every form.
inline float ppc_fma_single(float a, float b, float c) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_expect(!m2_host_fma, 0)) return ppc_fma_single_soft(a, b, c);
#endif
    const float r = ppc_fma_rounded(a, b, c);
    if (__builtin_expect(r != r, 0)) return ppc_fma_nan(a, b, c);
    return r;
}
// The fused forms built on it: a * b - c, and the negations of a * b + c
// and of a * b - c as the guest's fnmadd and fnmsub form them (the sign of
// a NaN result is left alone, every other result is negated, an exact zero
// included). The reference forms, out of line:
float ppc_fms_single_soft(float a, float b, float c);
float ppc_fnma_single_soft(float a, float b, float c);
float ppc_fnms_single_soft(float a, float b, float c);

// a * b - c rounded once, inline (a * b + (-c) is the same rounding, signed
// zeros included). A NaN result is the multiply-add's of the same
// operands: a NaN addend comes through as itself, not with its sign
// flipped, and the invalid cases give the default NaN.
inline float ppc_fms_single(float a, float b, float c) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_expect(!m2_host_fma, 0)) return ppc_fms_single_soft(a, b, c);
#endif
    const float r = ppc_fma_rounded(a, b, -c);
    if (__builtin_expect(r != r, 0)) return ppc_fma_nan(a, b, c);
    return r;
}
// The negation of a * b + c, rounded once; a NaN result keeps its sign.
inline float ppc_fnma_single(float a, float b, float c) {
    const float r = ppc_fma_single(a, b, c);
    return r != r ? r : -r;
}
// The negation of a * b - c (not c - a * b rounded, whose exact zero is +0).
inline float ppc_fnms_single(float a, float b, float c) {
    const float r = ppc_fms_single(a, b, c);
    return r != r ? r : -r;
}
// The reciprocal-square-root estimate as this system computes it: a NaN made
// quiet; +inf gives +0, -inf the default NaN; +0 gives +inf, -0 -inf; any
// other negative value the default NaN; any other positive value
// 1 / sqrt(x) in double precision, rounded once to single. Every case, out
// of line:
float ppc_rsqrte_all(float x);
// Inline for a positive finite x (the car and light code's case), else the
// full form.
inline float ppc_rsqrte(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (__builtin_expect(bits - 1u < 0x7f7fffffu, 1))
        return static_cast<float>(1.0 / __builtin_sqrt(static_cast<double>(x)));
    return ppc_rsqrte_all(x);
}
}

// ---- Guest integer rules that C++ leaves undefined or host-specific ----------
// Float to signed 32-bit integer as the guest's fctiwz converts: truncation
// toward zero, saturating; 2^31 or more gives 0x7fffffff, -2^31 or less and
// every NaN give 0x80000000.
[[maybe_unused]] static inline int32_t ppc_fctiwz(double v) {
    if (v != v) return INT32_MIN;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}
// Word shifts by a register amount: the guest uses the low six bits of the
// amount, and an amount of 32 or more shifts every bit out (0).
[[maybe_unused]] static inline uint32_t ppc_slw(uint32_t v, uint32_t n) {
    n &= 63u;
    return n >= 32u ? 0u : v << n;
}
[[maybe_unused]] static inline uint32_t ppc_srw(uint32_t v, uint32_t n) {
    n &= 63u;
    return n >= 32u ? 0u : v >> n;
}
// Arithmetic right shift: 32 or more leaves only copies of the sign bit.
[[maybe_unused]] static inline int32_t ppc_sraw(int32_t v, uint32_t n) {
    n &= 63u;
    if (n >= 32u) return v < 0 ? -1 : 0;
    return v >> n;
}
// Word divisions never trap: a zero divisor gives 0, and the one overflowing
// signed quotient (-2^31 / -1) wraps to -2^31.
[[maybe_unused]] static inline int32_t ppc_divw(int32_t a, int32_t b) {
    if (b == 0) return 0;
    if (a == INT32_MIN && b == -1) return INT32_MIN;
    return a / b;
}
[[maybe_unused]] static inline uint32_t ppc_divwu(uint32_t a, uint32_t b) { return b == 0 ? 0u : a / b; }

// ---- Per-unit copy ----------------------------------------------------------
namespace {
namespace m2mem {

constexpr uint32_t kTransitionWord = 0x18783cu;
constexpr uint32_t kLightLo = 0x93ab00u;
constexpr uint32_t kLightHi = 0x93ab3fu;

// Cached switches: read on the first access that needs one (a static local,
// so tasks on several threads may ask first at once).
[[maybe_unused]] inline bool sw_oob_count() {
    static const bool v = tessel::env::is_set("M2_OOB_COUNT");
    return v;
}
[[maybe_unused]] inline bool sw_invalid_access_trace() {
    static const bool v = tessel::env::is_set("M2_INVALID_ACCESS_TRACE");
    return v;
}
[[maybe_unused]] inline bool sw_light_read() {
    static const bool v = tessel::env::is_set("M2_LIGHT_READ_TRACE");
    return v;
}
[[maybe_unused]] inline bool sw_light_return() {
    static const bool v = tessel::env::is_set("M2_LIGHT_RETURN_TRACE");
    return v;
}
[[maybe_unused]] inline bool sw_light_write() {
    static const bool v = tessel::env::is_set("M2_LIGHT_WRITE_TRACE");
    return v;
}

// Forced screen transition number from M2_FORCE_TRANSITION, 0 = no override.
[[maybe_unused]] inline uint32_t parse_transition(const char* s) {
    if (!s || !*s) return 0;
    static const struct { const char* name; uint32_t n; } kNames[] = {
        {"rotate", 15}, {"rotate-reverse", 16}, {"scroll", 7}, {"scroll2", 8},  {"scroll3", 9},
        {"scroll4", 10}, {"wipe", 3},           {"wipe2", 4},  {"wipe3", 5},    {"wipe4", 6},
        {"stripes", 11}, {"grid", 12},          {"square1", 13}, {"square2", 14},
    };
    for (const auto& e : kNames)
        if (std::strcmp(s, e.name) == 0) return e.n;
    if (*s == '-' || *s == '+' || *s == ' ') return 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(s, &end, 0);
    if (end == s || *end != '\0' || n > 16) return 0;
    return static_cast<uint32_t>(n);
}
[[maybe_unused]] inline uint32_t forced_transition() {
    static const uint32_t v = parse_transition(tessel::env::raw("M2_FORCE_TRANSITION"));
    return v;
}

[[maybe_unused]] inline uint32_t load_be(const uint8_t* p, unsigned n) {
    if (n == 1) return p[0];
    if (n == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return __builtin_bswap16(v);
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
[[maybe_unused]] inline void store_be(uint8_t* p, unsigned n, uint32_t v) {
    if (n == 1) {
        p[0] = static_cast<uint8_t>(v);
    } else if (n == 2) {
        uint16_t w = __builtin_bswap16(static_cast<uint16_t>(v));
        std::memcpy(p, &w, 2);
    } else {
        uint32_t w = __builtin_bswap32(v);
        std::memcpy(p, &w, 4);
    }
}
// The guest frame a diagnostic record is filed under: the frame tick's
// atomic copy of the mailbox counter, as any guest task may record while the
// ticking task stores the guest word.
[[maybe_unused]] inline uint32_t frame_of(const PPCContext* ctx) { return ctx->mem ? m2_guest_frame_number() : 0; }

// Window note (read step 1.1 to 1.3); the caller has seen ea + n > RAM limit.
[[maybe_unused]] __attribute__((noinline, cold)) void window_note(PPCContext* ctx, uint32_t ea, unsigned n) {
    static uint32_t window_lines = 0;
    static uint32_t context_lines = 0;
    uint32_t line = 0;
    if (m2_provenance_armed() && ea <= 0xfffffffu)
        m2_provenance_report_oob(ea > M2_RAM_LIMIT ? ea : M2_RAM_LIMIT, static_cast<uint8_t>(n), ctx->pc, ctx->lr);
    if (tessel::take_capped_line(window_lines, 32, &line)) {
        std::fprintf(stderr,
                     "[recomp] host-expanded guest access pc=%#x ea=%#x sz=%u (M2_RAM_LIMIT=%#x, RECOMP_GUEST_MEM=%#x) "
                     "r1=%#x r3=%#x r8=%#x r9=%#x r10=%#x r11=%#x r12=%#x r21=%#x\n",
                     ctx->pc, ea, n, M2_RAM_LIMIT, RECOMP_GUEST_MEM, ctx->r[1], ctx->r[3], ctx->r[8], ctx->r[9],
                     ctx->r[10], ctx->r[11], ctx->r[12], ctx->r[21]);
        if (line == 32) std::fprintf(stderr, "[recomp] (further expanded-window accesses suppressed)\n");
    }
    if (sw_invalid_access_trace() && tessel::take_capped_line(context_lines, 16, &line)) {
        const uint32_t* r = ctx->r;
        std::fprintf(stderr,
                     "[recomp] invalid-access-context pc=%#x ea=%#x sz=%u lr=%#x ctr=%#x r0=%#x r1=%#x r3=%#x r4=%#x "
                     "r5=%#x r6=%#x r7=%#x r8=%#x r9=%#x r10=%#x r11=%#x r12=%#x r13=%#x r14=%#x r17=%#x r18=%#x "
                     "r23=%#x r27=%#x r29=%#x r30=%#x r31=%#x\n",
                     ctx->pc, ea, n, ctx->lr, ctx->ctr, r[0], r[1], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
                     r[11], r[12], r[13], r[14], r[17], r[18], r[23], r[27], r[29], r[30], r[31]);
        if (line == 16) std::fprintf(stderr, "[recomp] (further invalid-access context suppressed)\n");
    }
}

// Out-of-bounds trap steps 1 to 4; the caller then serves the access.
[[maybe_unused]] __attribute__((noinline, cold)) void oob_trap(PPCContext* ctx, uint32_t ea, unsigned n) {
    static uint32_t trap_lines = 0;
    uint32_t line = 0;
    if (sw_oob_count()) __atomic_fetch_add(&_m2_oob_total, 1, __ATOMIC_RELAXED);
    if (m2_provenance_armed()) m2_provenance_report_oob(ea, static_cast<uint8_t>(n), ctx->pc, ctx->lr);
    if (tessel::take_capped_line(trap_lines, 32, &line)) {
        std::fprintf(stderr, "[recomp] OOB guest access pc=%#x ea=%#x sz=%u (RECOMP_GUEST_MEM=%#x) \xe2\x80\x94 stubbed\n",
                     ctx->pc, ea, n, RECOMP_GUEST_MEM);
        if (line == 32) std::fprintf(stderr, "[recomp] (further OOBs suppressed)\n");
    }
    m2_trace_memory_fault_c(ea, n, ctx->pc);
}

[[maybe_unused]] inline uint32_t low_bits(uint32_t v, unsigned n) {
    return n == 4 ? v : (v & ((1u << (8 * n)) - 1u));
}

// Everything a read does beyond the RAM fast path, ending with the value.
[[maybe_unused]] __attribute__((noinline)) uint32_t read_slow(PPCContext* ctx, uint32_t ea, unsigned n) {
    uint64_t end = static_cast<uint64_t>(ea) + n;
    if (end > M2_RAM_LIMIT) {
        window_note(ctx, ea, n);
        if (end > RECOMP_GUEST_MEM) {
            oob_trap(ctx, ea, n);
            return low_bits(m2_oob_shadow_read(ea), n);
        }
    }
    if (!ctx->mem) {
        oob_trap(ctx, ea, n);
        return low_bits(m2_oob_shadow_read(ea), n);
    }
    return load_be(ctx->mem + ea, n);
}

// rd32 extras: forced transition, provenance, light traces.
[[maybe_unused]] __attribute__((noinline)) uint32_t rd32_extras(PPCContext* ctx, uint32_t ea, uint32_t v) {
    static uint32_t light_reads = 0;
    static uint32_t light_returns = 0;
    uint32_t line = 0;
    if (ea == kTransitionWord && v == 2) {
        uint32_t t = forced_transition();
        if (t) v = t;
    }
    if (m2_provenance_reading()) m2_provenance_record_read(ea, v, 4, ctx->pc, ctx->lr, frame_of(ctx));
    if ((ea == 0x93ab1cu || ea == 0x93ab24u) && sw_light_read() && tessel::take_capped_line(light_reads, 128, &line)) {
        std::fprintf(stderr, "[recomp] light-read ea=%#x value=%#x pc=%#x lr=%#x r8=%#x r11=%#x r12=%#x\n", ea, v,
                     ctx->pc, ctx->lr, ctx->r[8], ctx->r[11], ctx->r[12]);
        if (line == 128) std::fprintf(stderr, "[recomp] (further light reads suppressed)\n");
    }
    if (ctx->pc == 0x52550u && sw_light_return() && tessel::take_capped_line(light_returns, 64, &line)) {
        std::fprintf(stderr, "[recomp] light-return-read ea=%#x value=%#x r13=%#x lr=%#x r4=%#x r8=%#x r30=%#x r31=%#x\n",
                     ea, v, ctx->r[13], ctx->lr, ctx->r[4], ctx->r[8], ctx->r[30], ctx->r[31]);
        if (line == 64) std::fprintf(stderr, "[recomp] (further light return reads suppressed)\n");
    }
    return v;
}

// A word read off the fast path: outside RAM, without guest memory, or with
// a read diagnostic on. Out of line, so that rd32's inline body stays small
// enough to be inlined into the car code's long routines.
[[maybe_unused]] __attribute__((noinline)) uint32_t rd32_slow(PPCContext* ctx, uint32_t ea) {
    uint8_t* m = ctx->mem;
    if (static_cast<uint64_t>(ea) + 4 > M2_RAM_LIMIT || !m) {
        uint32_t v = read_slow(ctx, ea, 4);
        if (static_cast<uint64_t>(ea) + 4 > RECOMP_GUEST_MEM || !m) return v;
        return rd32_extras(ctx, ea, v);
    }
    return rd32_extras(ctx, ea, load_be(m + ea, 4));
}

[[maybe_unused]] __attribute__((noinline)) uint32_t rd16_extras(PPCContext* ctx, uint32_t ea, uint32_t v) {
    static uint32_t light16 = 0;
    static uint32_t list_reads = 0;
    uint32_t line = 0;
    if (m2_provenance_reading()) m2_provenance_record_read(ea, v, 2, ctx->pc, ctx->lr, frame_of(ctx));
    if ((ea == 0x93ab20u || ea == 0x93ab22u) && sw_light_read() && tessel::take_capped_line(light16, 64, &line)) {
        std::fprintf(stderr, "[recomp] light-read16 ea=%#x value=%#x pc=%#x lr=%#x r8=%#x r10=%#x r21=%#x\n", ea, v,
                     ctx->pc, ctx->lr, ctx->r[8], ctx->r[10], ctx->r[21]);
        if (line == 64) std::fprintf(stderr, "[recomp] (further light 16-bit reads suppressed)\n");
    }
    if (ea >= 0x93afb0u && ea <= 0x93b0ffu) {
        uint32_t pc = ctx->pc;
        bool site = pc == 0x5384cu || pc == 0x53874u || pc == 0x5388cu || pc == 0x53898u || pc == 0x53b60u;
        if (site && sw_light_read() && tessel::take_capped_line(list_reads, 320, &line)) {
            std::fprintf(stderr,
                         "[recomp] light-list-read pc=%#x ea=%#x value=%#x cr=%#x cr7lt=%u cr7eq=%u ctr=%#x r10=%#x "
                         "r21=%#x\n",
                         pc, ea, v, ctx->cr, (ctx->cr >> 3) & 1u, (ctx->cr >> 1) & 1u, ctx->ctr, ctx->r[10],
                         ctx->r[21]);
            if (line == 320) std::fprintf(stderr, "[recomp] (further light-list reads suppressed)\n");
        }
    }
    return v;
}

// Everything a write does beyond the RAM fast path.
[[maybe_unused]] __attribute__((noinline)) void write_slow(PPCContext* ctx, uint32_t ea, unsigned n, uint32_t v) {
    uint64_t end = static_cast<uint64_t>(ea) + n;
    if (end > M2_RAM_LIMIT) window_note(ctx, ea, n);
    if (ea >= kLightLo && ea <= kLightHi && sw_light_write()) {
        std::fprintf(stderr,
                     "[recomp] light-write ea=%#x sz=%u value=%#x pc=%#x r3=%#x r4=%#x r8=%#x r9=%#x r10=%#x r11=%#x "
                     "r12=%#x\n",
                     ea, n, v, ctx->pc, ctx->r[3], ctx->r[4], ctx->r[8], ctx->r[9], ctx->r[10], ctx->r[11], ctx->r[12]);
    }
    if (m2_provenance_armed() && ea <= 0xfffffffu)
        m2_provenance_record_write(ea, v, static_cast<uint8_t>(n), ctx->pc, ctx->lr, frame_of(ctx));
    if (end <= RECOMP_GUEST_MEM && ctx->mem) {
        store_be(ctx->mem + ea, n, v);
        return;
    }
    oob_trap(ctx, ea, n);
    m2_oob_shadow_write(ea, v);
}

}  // namespace m2mem
}  // namespace

// ---- The six helpers --------------------------------------------------------
[[maybe_unused]] static inline uint32_t rd8(PPCContext* ctx, uint32_t ea) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 1 > M2_RAM_LIMIT || !m, 0)) {
        uint32_t v = m2mem::read_slow(ctx, ea, 1);
        if (static_cast<uint64_t>(ea) + 1 > RECOMP_GUEST_MEM || !m) return v;
        if (m2_provenance_reading()) m2_provenance_record_read(ea, v, 1, ctx->pc, ctx->lr, m2mem::frame_of(ctx));
        return v;
    }
    uint32_t v = m[ea];
    if (__builtin_expect(m2_read_extras(), 0) && m2_provenance_reading())
        m2_provenance_record_read(ea, v, 1, ctx->pc, ctx->lr, m2mem::frame_of(ctx));
    return v;
}

[[maybe_unused]] static inline uint32_t rd16(PPCContext* ctx, uint32_t ea) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 2 > M2_RAM_LIMIT || !m, 0)) {
        uint32_t v = m2mem::read_slow(ctx, ea, 2);
        if (static_cast<uint64_t>(ea) + 2 > RECOMP_GUEST_MEM || !m) return v;
        return m2mem::rd16_extras(ctx, ea, v);
    }
    uint32_t v = m2mem::load_be(m + ea, 2);
    if (__builtin_expect(m2_read_extras(), 0)) return m2mem::rd16_extras(ctx, ea, v);
    return v;
}

[[maybe_unused]] static inline uint32_t rd32(PPCContext* ctx, uint32_t ea) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4 > M2_RAM_LIMIT || !m || m2_read_extras(), 0))
        return m2mem::rd32_slow(ctx, ea);
    return m2mem::load_be(m + ea, 4);
}

// n consecutive words from ea, each as rd32 reads it: one test of the fast
// path for the whole run (all of it in RAM, no read diagnostic on), else
// word by word through rd32. For the car code's vectors and matrices.
// Always inline and unrolled, with the word-by-word form out of line, so
// that a caller's small array of words becomes registers (read back from
// the stack, the words would cost a store-forwarding stall each time).
[[maybe_unused]] __attribute__((noinline)) static void rd32_run_slow(PPCContext* ctx, uint32_t ea, uint32_t* out,
                                                                     unsigned n) {
    for (unsigned k = 0; k < n; ++k) out[k] = rd32(ctx, ea + 4 * k);
}
[[maybe_unused]] __attribute__((always_inline)) static inline void rd32_run(PPCContext* ctx, uint32_t ea, uint32_t* out,
                                                                           unsigned n) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4u * n > M2_RAM_LIMIT || !m || m2_read_extras(), 0))
        return rd32_run_slow(ctx, ea, out, n);
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) out[k] = m2mem::load_be(m + ea + 4 * k, 4);
}

[[maybe_unused]] static inline void wr8(PPCContext* ctx, uint32_t ea, uint8_t v) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 1 > M2_RAM_LIMIT || !m || m2_write_extras(), 0))
        return m2mem::write_slow(ctx, ea, 1, v);
    m[ea] = v;
}

[[maybe_unused]] static inline void wr16(PPCContext* ctx, uint32_t ea, uint16_t v) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 2 > M2_RAM_LIMIT || !m || m2_write_extras(), 0))
        return m2mem::write_slow(ctx, ea, 2, v);
    m2mem::store_be(m + ea, 2, v);
}

[[maybe_unused]] static inline void wr32(PPCContext* ctx, uint32_t ea, uint32_t v) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4 > M2_RAM_LIMIT || !m || m2_write_extras(), 0))
        return m2mem::write_slow(ctx, ea, 4, v);
    m2mem::store_be(m + ea, 4, v);
}

// A word a host thread reads while guest tasks run (the movie window the
// frame loop looks at each frame): written and read whole, as one atomic
// access, so the reader sees the old word or the new one. Elsewhere (an
// unaligned word, outside RAM, with the access diagnostics on) as wr32 and
// rd32.
[[maybe_unused]] static inline void wr32_shared(PPCContext* ctx, uint32_t ea, uint32_t v) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4 > M2_RAM_LIMIT || !m || m2_write_extras() || (ea & 3u), 0))
        return m2mem::write_slow(ctx, ea, 4, v);
    __atomic_store_n(reinterpret_cast<uint32_t*>(m + ea), __builtin_bswap32(v), __ATOMIC_RELEASE);
}
[[maybe_unused]] static inline uint32_t rd32_shared(PPCContext* ctx, uint32_t ea) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4 > M2_RAM_LIMIT || !m || m2_read_extras() || (ea & 3u), 0))
        return m2mem::rd32_slow(ctx, ea);
    return __builtin_bswap32(__atomic_load_n(reinterpret_cast<const uint32_t*>(m + ea), __ATOMIC_ACQUIRE));
}

// n consecutive words to ea, lowest first, each as wr32 writes it: one test
// of the fast path for the whole run, else word by word through wr32
// (inline and out of line as the read).
[[maybe_unused]] __attribute__((noinline)) static void wr32_run_slow(PPCContext* ctx, uint32_t ea, const uint32_t* in,
                                                                     unsigned n) {
    for (unsigned k = 0; k < n; ++k) wr32(ctx, ea + 4 * k, in[k]);
}
[[maybe_unused]] __attribute__((always_inline)) static inline void wr32_run(PPCContext* ctx, uint32_t ea,
                                                                           const uint32_t* in, unsigned n) {
    uint8_t* m = ctx->mem;
    if (__builtin_expect(static_cast<uint64_t>(ea) + 4u * n > M2_RAM_LIMIT || !m || m2_write_extras(), 0))
        return wr32_run_slow(ctx, ea, in, n);
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) m2mem::store_be(m + ea + 4 * k, 4, in[k]);
}
