// Process-wide state of guest memory access: the out-of-bounds total, the
// shadow store for writes beyond the image, the out-of-line window note and
// trap, host-write hooks, light traces and the fused multiply-add.
#include "runtime/guest_memory.h"
#include "base/env_switch.h"
#include "base/line_cap.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "runtime/recomp_hooks.h"

extern "C" {
uint64_t _m2_oob_total = 0;
// Slot i is one entry spread over the three arrays. Entries match on the exact address alone, not
// on the access size, and the functions below fill slots from the front and do not clear them.
uint8_t _m2_oob_shadow_used[256] = {};
uint32_t _m2_oob_shadow_ea[256] = {};
uint32_t _m2_oob_shadow_val[256] = {};

// Before this initialiser runs every fused multiply-add takes the reference
// form, which gives the same results (the flag starts false).
static bool host_has_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Fills in the processor feature data that the next call reads, as this runs during static
    // initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
#else
    return false;
#endif
}
bool m2_host_fma = host_has_fma();

void m2_expanded_access_note(PPCContext* ctx, uint32_t ea, uint32_t size) {
    // The sum is taken in 64 bits so that an address near the top cannot wrap: 0xfffffffe + 4
    // would become 2 in 32 bits and pass as RAM.
    if (static_cast<uint64_t>(ea) + size <= M2_RAM_LIMIT) return;
    m2mem::window_note(ctx, ea, size);
}

void m2_oob_trap(PPCContext* ctx, uint32_t ea, uint32_t size) { m2mem::oob_trap(ctx, ea, size); }

// Stays 0 unless M2_OOB_COUNT is set, because oob_trap adds to the total only then.
uint64_t m2_oob_trap_total(void) { return __atomic_load_n(&_m2_oob_total, __ATOMIC_RELAXED); }

// The whole store is searched for ea before a free slot is taken, so a repeated write reuses its
// slot: writing 5 and then 7 to one address leaves a single entry holding 7.
uint32_t m2_oob_shadow_write(uint32_t ea, uint32_t value) {
    for (uint32_t i = 0; i < 256; ++i) {
        if (_m2_oob_shadow_used[i] && _m2_oob_shadow_ea[i] == ea) {
            _m2_oob_shadow_val[i] = value;
            return i;
        }
    }
    for (uint32_t i = 0; i < 256; ++i) {
        if (!_m2_oob_shadow_used[i]) {
            _m2_oob_shadow_ea[i] = ea;
            _m2_oob_shadow_val[i] = value;
            _m2_oob_shadow_used[i] = 1;
            return i;
        }
    }
    return 256;  // full: the value is dropped
}

uint32_t m2_oob_shadow_read(uint32_t ea) {
    for (uint32_t i = 0; i < 256; ++i)
        if (_m2_oob_shadow_used[i] && _m2_oob_shadow_ea[i] == ea) return _m2_oob_shadow_val[i];
    // read_slow trims this to the access size, so an address never stored reads as 1 at 1, 2 or 4
    // bytes.
    return 1;
}

void gk_record_guest_host_write(uint32_t ea, uint32_t length, uint32_t pc) {
    if (!m2_provenance_armed() || length == 0) return;
    PPCContext* c = m2_guest_kernel_get_active_context();
    // The trace context stands in when the kernel has no active context with memory; with neither,
    // the write goes unrecorded.
    if (!c || !c->mem) c = m2_guest_active_ctx_for_trace();
    if (!c || !c->mem) return;
    m2_provenance_record_host_write(c->mem, ea, length, pc ? pc : c->pc, c->lr, m2mem::frame_of(c));
}

void m2_trace_light_host_write(const char* label, uint32_t dst, uint32_t length) {
    static const bool sw = tessel::env::is_set("M2_LIGHT_HOST_WRITE_TRACE");
    static std::atomic<uint32_t> lines{0};
    if (!sw || length == 0 || lines.load(std::memory_order_relaxed) >= 128) return;
    // Keeps only writes that overlap 0x93ab00 to 0x93ab3f: from 0x93aaf0, a length of 0x10 ends
    // just short and is skipped, while 0x11 is reported.
    if (dst >= 0x93ab40u || static_cast<uint64_t>(dst) + length <= 0x93ab00u) return;
    // These stay 0 when no context has memory, so zeros in the line need not be the guest's
    // values.
    uint32_t f18 = 0, f1c = 0, f24 = 0;
    PPCContext* c = m2_guest_active_ctx_for_trace();
    if (c && c->mem) {
        f18 = m2mem::load_be(c->mem + 0x93ab18u, 4);
        f1c = m2mem::load_be(c->mem + 0x93ab1cu, 4);
        f24 = m2mem::load_be(c->mem + 0x93ab24u, 4);
    }
    uint32_t line = 0;
    if (!tessel::take_capped_line(lines, 128, &line)) return;
    std::fprintf(stderr,
                 "[recomp] light-host-write %s dst=%#x len=%#x field18=%#x field1c=%#x field24=%#x selector_pc=%#x\n",
                 label ? label : "", dst, length, f18, f1c, f24, g_gk_selector_pc);
    if (line == 128) std::fprintf(stderr, "[recomp] (further light host writes suppressed)\n");
}

// The caller passes the two words as they were before the step being traced; a line appears only
// if at least one now differs.
void m2_trace_light_object_change(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t old18,
                                  uint32_t old24) {
    if (!ctx || !ctx->mem) return;
    if (!TESSEL_LATCH(tessel::env::is_set("M2_LIGHT_MEMORY_TRACE"))) return;
    uint32_t n18 = m2mem::load_be(ctx->mem + 0x93ab18u, 4);
    uint32_t n24 = m2mem::load_be(ctx->mem + 0x93ab24u, 4);
    if (n18 == old18 && n24 == old24) return;
    std::fprintf(stderr, "[recomp] light-object-change folio=%u ord=%u pc=%#x field18=%#x->%#x field24=%#x->%#x\n",
                 folio, ordinal, pc, old18, n18, old24, n24);
}

__attribute__((cold)) float ppc_fma_nan(float a, float b, float c) {
    const float operands[3] = {a, b, c};
    for (const float v : operands) {
        if (!std::isnan(v)) continue;
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Sign and payload survive: 0x7f800001 becomes 0x7fc00001.
        bits |= 0x400000u;  // made quiet
        float quiet;
        std::memcpy(&quiet, &bits, sizeof quiet);
        return quiet;
    }
    const uint32_t bits = 0xffc00000u;
    float nan;
    std::memcpy(&nan, &bits, sizeof nan);
    return nan;
}

float ppc_fma_single_soft(float a, float b, float c) { return ppc_fma_single_exact(a, b, c); }

float ppc_fms_single_soft(float a, float b, float c) {
    // A NaN addend comes through as itself, not with its sign flipped.
    if (std::isnan(c) && !std::isnan(a) && !std::isnan(b)) return ppc_fma_single_exact(a, b, c);
    // Flipping the sign of c is exact, so there is still one rounding. If a or b is a NaN it is
    // picked before c, and the flipped sign cannot show.
    return ppc_fma_single_exact(a, b, -c);
}

float ppc_fnma_single_soft(float a, float b, float c) {
    const float r = ppc_fma_single_exact(a, b, c);
    // Negating after the rounding turns an exact zero into -0: 1 * 1 + (-1) gives +0, returned as
    // -0.
    return std::isnan(r) ? r : -r;
}

float ppc_fnms_single_soft(float a, float b, float c) {
    const float r = ppc_fms_single_soft(a, b, c);
    return std::isnan(r) ? r : -r;
}

// The inline ppc_rsqrte handles positive finite values itself, so it passes on only zeros,
// negatives, infinities and NaNs.
float ppc_rsqrte_all(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    uint32_t out;
    // The order matters: a NaN may have its sign bit set, and -0 has to be caught before the
    // general negative test, which would turn its -inf into a NaN.
    if (std::isnan(x))
        out = bits | 0x400000u;
    else if (bits == 0x7f800000u)
        out = 0;
    else if (bits == 0xff800000u)
        out = 0x7fc00000u;
    else if (bits == 0)
        out = 0x7f800000u;
    else if (bits == 0x80000000u)
        out = 0xff800000u;
    else if (bits & 0x80000000u)
        out = 0x7fc00000u;
    else
        return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
    float f;
    std::memcpy(&f, &out, 4);
    return f;
}
}
