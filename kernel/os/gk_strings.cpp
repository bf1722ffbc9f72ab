/*
 * Runs C-style string and memory calls on guest addresses, which serve as offsets into the memory
 * behind a service context. The calls that touch guest memory fetch that context first and leave
 * memory alone when none is bound or a start address is out of range. String calls go byte by byte
 * through rd8 and wr8, while the block calls clip the length once and hand the range to the host
 * library, reporting the write around it.
 */
#include "kernel/os/gk_strings.h"

#include <algorithm>
#include <cstring>

#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_memory.h"

namespace {

constexpr uint32_t kEnd = 0x10000000u;
constexpr uint32_t kLast = 0x0fffffffu;

PPCContext* service_ctx() { return gk_os_bound_context() ? gk_os_service_context() : nullptr; }

}  // namespace

extern "C" {

uint32_t gk_strlen(uint32_t s) {
    PPCContext* c = service_ctx();
    if (!c || s > kLast) return 0;
    for (uint32_t a = s; a <= kLast; ++a)
        if (rd8(c, a) == 0) return a - s;
    return 0;
}

// Returns the difference of the first unequal bytes. Equal strings that reach the last guest byte
// without a terminator still give a non-zero answer: 1 when a gets there first or both do, -1 when
// b does.
int32_t gk_strcmp(uint32_t a, uint32_t b) {
    PPCContext* c = service_ctx();
    if (!c || a > kLast || b > kLast) return 1;
    for (uint32_t i = 0;; ++i) {
        int32_t x = static_cast<int32_t>(rd8(c, a + i));
        int32_t y = static_cast<int32_t>(rd8(c, b + i));
        if (x != y) return x - y;
        if (x == 0) return 0;
        if (a + i == kLast) return 1;
        if (b + i == kLast) return -1;
    }
}

uint32_t gk_strcpy(uint32_t dst, uint32_t src) {
    PPCContext* c = service_ctx();
    if (!c || dst > kLast || src > kLast) return dst;
    // Room left in the tighter of the two ranges. With dst at 0x0ffffffd n is 3, so copying "abcd"
    // writes a, b, c and then replaces c with the terminator.
    const uint32_t n = std::min(kEnd - dst, kEnd - src);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<uint8_t>(rd8(c, src + i));
        wr8(c, dst + i, b);
        if (b == 0) return dst;
    }
    wr8(c, dst + n - 1, 0);
    return dst;
}

uint32_t gk_strncpy(uint32_t dst, uint32_t src, uint32_t count) {
    PPCContext* c = service_ctx();
    if (!c || dst > kLast || src > kLast) return dst;
    const uint32_t n = std::min({kEnd - dst, kEnd - src, count});
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = static_cast<uint8_t>(rd8(c, src + i));
        wr8(c, dst + i, b);
        ++i;
        if (b == 0) break;
    }
    // Zero padding up to n. A source of n or more bytes gets no terminator, as in C.
    for (; i < n; ++i) wr8(c, dst + i, 0);
    return dst;
}

uint32_t gk_strcat(uint32_t dst, uint32_t src) {
    PPCContext* c = service_ctx();
    if (!c || dst > kLast || src > kLast) return dst;
    uint32_t e = dst;
    while (rd8(c, e) != 0) {
        if (e == kLast) return dst;  // no terminator before the end
        ++e;
    }
    for (uint32_t i = 0; e + i <= kLast; ++i) {
        // The source ran into the end of memory without a terminator, so one is written here.
        if (src + i > kLast) {
            wr8(c, e + i, 0);
            break;
        }
        uint8_t b = static_cast<uint8_t>(rd8(c, src + i));
        wr8(c, e + i, b);
        if (b == 0) break;
    }
    return dst;
}

uint32_t gk_memset(uint32_t dst, uint32_t value, uint32_t count) {
    PPCContext* c = service_ctx();
    if (!c) return 0;
    if (dst > kLast) return dst;
    const uint32_t len = std::min(count, kEnd - dst);
    if (len == 0) return dst;
    m2_trace_light_host_write("kernel-memset-before", dst, len);
    std::memset(c->mem + dst, static_cast<int>(value & 0xffu), len);
    m2_trace_light_host_write("kernel-memset-after", dst, len);
    gk_record_guest_host_write(dst, len, 0);
    return dst;
}

uint32_t gk_memmove(uint32_t dst, uint32_t src, uint32_t count) {
    PPCContext* c = service_ctx();
    if (!c) return 0;
    if (dst > kLast || src > kLast) return dst;
    const uint32_t len = std::min({count, kEnd - src, kEnd - dst});
    if (len == 0) return dst;
    m2_trace_light_host_write("kernel-memmove-before", dst, len);
    std::memmove(c->mem + dst, c->mem + src, len);
    m2_trace_light_host_write("kernel-memmove-after", dst, len);
    if (m2_provenance_armed())
        m2_provenance_record_copy_from_guest(c->mem, dst, src, len, c->pc, c->lr, m2mem::frame_of(c));
    return dst;
}

uint32_t gk_toupper(uint32_t ch) { return (ch >= 97 && ch <= 122) ? ch - 32 : ch; }

float gk_itof(int32_t v) { return static_cast<float>(v); }
float gk_utof(uint32_t v) { return static_cast<float>(v); }

// The byte at va counts the words already taken from the save area that va + 8 points to. With a
// count of 3 the result is that area plus 12 and the count becomes 4. From 8 on, the pointer at va
// + 4 is handed out and moved on by 4.
uint32_t gk_va_arg(uint32_t va, uint32_t type) {
    PPCContext* c = service_ctx();
    if (!c || type != 1 || va < 0x10000u || va > 0x0ffffff4u) return 0;
    uint32_t used = rd8(c, va);
    if (used < 8) {
        uint32_t addr = rd32(c, va + 8) + 4 * used;
        wr8(c, va, static_cast<uint8_t>(used + 1));
        return addr;
    }
    uint32_t addr = rd32(c, va + 4);
    wr32(c, va + 4, addr + 4);
    return addr;
}
}
