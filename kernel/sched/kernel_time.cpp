// The kernel folio's small services: the guest clock in timer ticks and its
// arithmetic, the cache calls (nothing to maintain on the host), hardware
// random numbers and the guest's console and error output.
#include <atomic>
#include <cinttypes>
#include "base/line_cap.h"
#include <cstdio>
#include <ctime>

#include "kernel/sched/guest_kernel.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

extern "C" {
uint64_t gk_time_base_offset_ticks = 0;
}

namespace {

constexpr uint32_t kGuestEnd = RECOMP_GUEST_MEM;  // 0x10000000
constexpr uint32_t kCacheInfo[7] = {10, 8192, 32, 2, 8192, 32, 2};
std::atomic<uint32_t> g_cache_info_logs{0};  // the first four fills are logged

// An 8-byte guest record at ea: ea not 0 and all of it below the end of guest memory.
bool pair_ok(uint32_t ea) { return ea != 0 && static_cast<uint64_t>(ea) + 8 <= kGuestEnd; }

uint64_t read_ticks(PPCContext* ctx, uint32_t ea) {
    return (static_cast<uint64_t>(rd32(ctx, ea)) << 32) | rd32(ctx, ea + 4);
}

void write_pair(PPCContext* ctx, uint32_t ea, uint32_t high, uint32_t low) {
    wr32(ctx, ea, high);
    wr32(ctx, ea + 4, low);
}

// Copies a NUL-terminated guest string of at most `capacity` bytes including
// its NUL. False when it is longer or leaves guest memory.
bool copy_guest_string(const PPCContext* ctx, uint32_t ea, char* buf, uint32_t capacity) {
    for (uint32_t i = 0; i < capacity; ++i) {
        const uint64_t at = static_cast<uint64_t>(ea) + i;
        if (at > 0x0FFFFFFFu) {
            buf[0] = 0;
            return false;
        }
        const char c = static_cast<char>(ctx->mem[at]);
        buf[i] = c;
        if (c == 0) return true;
    }
    buf[capacity - 1] = 0;
    return false;
}

// The bound guest-OS context with its memory, or null while nothing is bound.
PPCContext* bound_context() {
    if (!m2_guest_kernel_context()) return nullptr;
    PPCContext* ctx = m2_guest_active_ctx_for_trace();
    return ctx && ctx->mem ? ctx : nullptr;
}

void print_sys_err(int32_t err) {
    std::fprintf(stderr, "[gk] PrintfSysErr pc=%#x err=%d\n", g_gk_selector_pc, err);
}

// One argument of clib_PrintError as text.
const char* describe(const PPCContext* ctx, uint32_t ea, char* buf, uint32_t capacity) {
    if (ea == 0) return "<null>";
    if (ea > 0x0FFFFFFFu) {
        std::snprintf(buf, capacity, "<OOB:%#x>", ea);
        return buf;
    }
    if (!copy_guest_string(ctx, ea, buf, 128)) {
        std::snprintf(buf, capacity, "<fault:%#x>", ea);
        return buf;
    }
    return buf;
}

}  // namespace

extern "C" {

uint64_t m2k_clock_ticks(void) {
    if (M2Kernel* k = m2k_frame_clock() ? m2_guest_kernel_context() : nullptr)
        return m2k_ns_to_ticks(m2k_timer_now_ns(k));
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t s = static_cast<uint64_t>(ts.tv_sec);
    const uint64_t n = static_cast<uint64_t>(ts.tv_nsec);
    return s * M2K_TICKS_PER_SECOND + (n * M2K_TICKS_PER_SECOND) / 1000000000ull;
}

uint64_t m2k_guest_time_ticks(void) { return m2k_clock_ticks() + gk_time_base_offset_ticks; }

void m2k_ticks_to_timeval(uint64_t ticks, uint32_t* out_seconds, uint32_t* out_micros) {
    if (out_seconds) *out_seconds = static_cast<uint32_t>(ticks / M2K_TICKS_PER_SECOND);
    if (out_micros)
        *out_micros = static_cast<uint32_t>((ticks % M2K_TICKS_PER_SECOND) * 1000000ull / M2K_TICKS_PER_SECOND);
}

void m2k_time_sample(PPCContext* ctx, uint32_t ticks_ea) {
    if (!ctx || !pair_ok(ticks_ea)) return;
    const uint64_t t = m2k_guest_time_ticks();
    write_pair(ctx, ticks_ea, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t));
}

void m2k_time_sub(PPCContext* ctx, uint32_t first_ea, uint32_t second_ea, uint32_t result_ea) {
    if (!ctx || !pair_ok(first_ea) || !pair_ok(second_ea) || !pair_ok(result_ea)) return;
    const uint32_t h1 = rd32(ctx, first_ea), l1 = rd32(ctx, first_ea + 4);
    const uint32_t h2 = rd32(ctx, second_ea), l2 = rd32(ctx, second_ea + 4);
    const uint32_t borrow = l2 < l1 ? 1 : 0;
    const uint32_t high = h2 - h1 - borrow;
    if (static_cast<int32_t>(high) < 0)
        write_pair(ctx, result_ea, 0, 0);
    else
        write_pair(ctx, result_ea, high, l2 - l1);
}

void m2k_time_convert(PPCContext* ctx, uint32_t ticks_ea, uint32_t timeval_ea) {
    if (!ctx || !pair_ok(ticks_ea) || !pair_ok(timeval_ea)) return;
    uint32_t seconds = 0, micros = 0;
    m2k_ticks_to_timeval(read_ticks(ctx, ticks_ea), &seconds, &micros);
    write_pair(ctx, timeval_ea, seconds, micros);
}

void m2k_cache_info(PPCContext* ctx, uint32_t info_ea, uint32_t size) {
    if (!ctx || info_ea == 0 || size == 0) return;
    if (info_ea > 0x0FFFFFFCu) {
        std::fprintf(stderr, "[gk] GetCacheInfo fault: info_ea=%#x size=%u OOB\n", info_ea, size);
        return;
    }
    const uint32_t bytes = size < sizeof(kCacheInfo) ? size : static_cast<uint32_t>(sizeof(kCacheInfo));
    for (uint32_t i = 0; (i + 1) * 4 <= bytes; ++i) {
        const uint64_t end = static_cast<uint64_t>(info_ea) + (i + 1) * 4;
        if (end > kGuestEnd) break;
        wr32(ctx, info_ea + i * 4, kCacheInfo[i]);
    }
    if (tessel::take_capped_line(g_cache_info_logs, 4)) {
        std::fprintf(stderr, "[gk] GetCacheInfo info_ea=%#x size=%u -> filled CacheInfo (DLine=32)\n", info_ea, size);
    }
}

void m2k_debug_put_str(PPCContext* ctx, uint32_t s) {
    if (!ctx || !ctx->mem || s == 0 || s > 0x0FFFFFFFu) return;
    char buf[256];
    if (!copy_guest_string(ctx, s, buf, sizeof(buf))) return;
    std::fputs(buf, stderr);
}

void m2k_clib_print_error(PPCContext* ctx, uint32_t who, uint32_t what, uint32_t whom, uint32_t err) {
    if (!ctx || !ctx->mem) return;
    char a[160], b[160], c[160];
    std::fprintf(stderr, "[gk] clib_PrintError who=%s what=%s whom=%s err=%d\n", describe(ctx, who, a, sizeof(a)),
                 describe(ctx, what, b, sizeof(b)), describe(ctx, whom, c, sizeof(c)), static_cast<int32_t>(err));
    if (static_cast<int32_t>(err) < 0) print_sys_err(static_cast<int32_t>(err));
}

// ---- kernel-folio calls -------------------------------------------------------

uint32_t gk_SampleSystemTimeTT(uint32_t ticks_ea) {
    m2k_time_sample(bound_context(), ticks_ea);
    return 0;
}

uint32_t gk_SubTimerTicks(uint32_t first_ea, uint32_t second_ea, uint32_t result_ea) {
    m2k_time_sub(bound_context(), first_ea, second_ea, result_ea);
    return 0;
}

uint32_t gk_ConvertTimerTicksToTimeVal(uint32_t ticks_ea, uint32_t timeval_ea) {
    m2k_time_convert(bound_context(), ticks_ea, timeval_ea);
    return 0;
}

uint32_t gk_GetCacheInfo(uint32_t info_ea, uint32_t size) {
    m2k_cache_info(bound_context(), info_ea, size);
    return 0;
}

// Guest memory is host memory: there is no cache to flush or write back.
uint32_t gk_FlushDCache(uint32_t, uint32_t) { return 0; }
uint32_t gk_WriteBackDCache(uint32_t, uint32_t) { return 0; }
uint32_t gk_FlushDCacheAll(void) { return 0; }

// On the frame clock a run is exact (the same frames on any machine, run
// after run), so the hardware's random numbers are a fixed sequence there:
// the shooter seeds its enemy waves with one. Otherwise they are random.
uint32_t gk_ReadHardwareRandomNumber(void) {
    if (m2k_frame_clock()) {
        static std::atomic<uint64_t> drawn{0};
        uint64_t x = (drawn.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>(x ^ (x >> 31));
    }
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        uint32_t v = 0;
        const size_t got = std::fread(&v, 1, sizeof(v), f);
        std::fclose(f);
        if (got == sizeof(v)) return v;
    }
    // Fallback: mix the clock with two stack addresses of this call.
    volatile uint32_t a_var = 0, b_var = 0;
    const uint64_t a = reinterpret_cast<uintptr_t>(&a_var);
    const uint64_t b = reinterpret_cast<uintptr_t>(&b_var);
    uint64_t x = (a ^ b ^ m2k_now_ns()) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(x ^ (x >> 29));
}

uint32_t gk_DebugPutStr(uint32_t s) {
    m2k_debug_put_str(bound_context(), s);
    return 0;
}

uint32_t gk_DebugPutChar(uint32_t c) {
    if (bound_context()) std::fputc(static_cast<int>(c & 0xFF), stderr);
    return 0;
}

uint32_t gk_PrintfSysErr(uint32_t err) {
    if (bound_context()) print_sys_err(static_cast<int32_t>(err));
    return 0;
}

uint32_t gk_clib_PrintError(uint32_t who, uint32_t what, uint32_t whom, uint32_t err) {
    m2k_clib_print_error(bound_context(), who, what, whom, err);
    return 0;
}

}  // extern "C"
