/*
 * Turns guest format strings and arguments into bounded host text. The entry points copy the
 * format out of guest memory, walk it with parse_directive and append each converted piece to an
 * Output, which drops whatever exceeds its limit. gk_printf and gk_vcprintf share format_plain,
 * differing in where arguments come from and in what a missing one prints, then log and emit the
 * text. gk_sprintf runs its own loop, because it honours flags, width and precision and takes
 * floating values from the register context, and it stores the result in guest memory.
 */
#include "kernel/os/gk_print.h"
#include "base/line_cap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_strings.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_sprintf_room.h"

using namespace tessel::gk;

namespace {

// gk_printf can fill this exactly, with 7 register words and 9 stack words; gk_sprintf passes 6
// registers and so reaches at most 15.
constexpr uint32_t kMaxArgs = 16;
constexpr uint32_t kStackArgs = 9;

// Output accumulated up to kPrintOutMax characters.
struct Output {
    char buf[kPrintOutMax + 1] = {};
    size_t len = 0;
    bool full() const { return len >= kPrintOutMax; }
    void put(const char* s, size_t n) {
        // len never passes kPrintOutMax, so the subtraction cannot wrap, and the extra byte in buf
        // leaves a place for the NUL. With len at 1020, a 10-character piece is cut to 3.
        size_t room = kPrintOutMax - len;
        if (n > room) n = room;
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put(char ch) { put(&ch, 1); }
};

// One parsed directive: '%', flags from "-+ #0", width, '.' precision, length
// letters from "hlLzjt", conversion.
struct Directive {
    char flags[6] = {};  // each accepted flag at most once
    int nflags = 0;
    bool has_width = false, has_prec = false;
    int width = 0, prec = 0;  // already clamped
    int h = 0;                // 'h' letters seen
    bool wide = false;        // any of l L z j t seen
    char conv = 0;
    size_t text_len = 0;      // '%' through the conversion
};

int clamp_field(uint64_t v) { return v > static_cast<uint64_t>(kFieldClamp) ? kFieldClamp : static_cast<int>(v); }

// Parses the directive at p (which points at '%'); false when the format
// ends inside it.
bool parse_directive(const char* p, Directive& d) {
    const char* q = p + 1;
    // strchr also finds the terminating NUL, hence the separate test of *q. A leading zero is
    // taken as a flag, so "%08d" gives flag '0' and width 8.
    while (*q && std::strchr("-+ #0", *q)) {
        // Repeated flags are dropped, so the five accepted characters can never overrun the array,
        // however long the run of flags is.
        if (!std::memchr(d.flags, *q, static_cast<size_t>(d.nflags))) d.flags[d.nflags++] = *q;
        ++q;
    }
    uint64_t v = 0;
    while (*q >= '0' && *q <= '9') {
        d.has_width = true;
        // Once v reaches 1000000, further digits are consumed but not added, so v stays below
        // 10000000 and cannot overflow. "%12345678d" stops at 1234567 and is then clamped to 200.
        if (v < 1000000) v = v * 10 + static_cast<uint64_t>(*q - '0');
        ++q;
    }
    d.width = clamp_field(v);
    if (*q == '.') {
        // A point without digits means precision 0, as in C, so this is set before any digit is
        // read.
        d.has_prec = true;
        ++q;
        v = 0;
        while (*q >= '0' && *q <= '9') {
            if (v < 1000000) v = v * 10 + static_cast<uint64_t>(*q - '0');
            ++q;
        }
        d.prec = clamp_field(v);
    }
    while (*q && std::strchr("hlLzjt", *q)) {
        if (*q == 'h')
            ++d.h;
        else
            d.wide = true;
        ++q;
    }
    if (!*q) return false;
    // Whatever character comes next becomes the conversion, known or not. '*' gets no special
    // handling: "%*d" parses as conversion '*', the callers print "%*", and the 'd' follows as
    // ordinary text.
    d.conv = *q;
    d.text_len = static_cast<size_t>(q + 1 - p);
    return true;
}

bool is_float_conv(char c) { return c && std::strchr("aAeEfFgG", c); }
bool is_int_conv(char c) { return c && std::strchr("diouxX", c); }

float word_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// The %s rule shared by the three formatters.
void put_guest_string(Output& out, PPCContext* ctx, uint32_t ea) {
    char tmp[kDirectiveMax + 1];
    if (ea == 0) {
        out.put("(null)");
        return;
    }
    if (ea >= 0x0ffffffdu) {
        std::snprintf(tmp, sizeof tmp, "<OOB:%#x>", ea);
        out.put(tmp);
        return;
    }
    // The string is copied to the host before anything is appended, so a failed copy leaves only
    // the marker in the output.
    char s[kPrintStringMax];
    if (m2m_copy_guest_string(ctx, m2m_rd8_guest, ea, s, kPrintStringMax) < 0) {
        std::snprintf(tmp, sizeof tmp, "<fault:%#x>", ea);
        out.put(tmp);
        return;
    }
    out.put(s);
}

// printf and vcprintf: flags, width, precision and length are ignored.
void put_plain(Output& out, PPCContext* ctx, char conv, uint32_t w) {
    char tmp[kDirectiveMax + 1];
    tmp[0] = 0;
    switch (conv) {
        // All floating conversions print as "%f" here, so "%e" shows no exponent. The longest
        // float needs a sign, 39 integer digits, a point and 6 decimals, 47 characters in all.
        case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
            std::snprintf(tmp, sizeof tmp, "%f", static_cast<double>(word_float(w)));
            break;
        case 'd': case 'i': std::snprintf(tmp, sizeof tmp, "%d", static_cast<int32_t>(w)); break;
        case 'u': std::snprintf(tmp, sizeof tmp, "%u", w); break;
        case 'x': std::snprintf(tmp, sizeof tmp, "%x", w); break;
        case 'X': std::snprintf(tmp, sizeof tmp, "%X", w); break;
        case 'o': std::snprintf(tmp, sizeof tmp, "%o", w); break;
        case 'p': std::snprintf(tmp, sizeof tmp, "%#x", w); break;
        case 'c':
            // Only the low byte counts: 0x141 prints 'A'. A zero byte adds nothing, which keeps
            // NULs out of the middle of the text.
            if (w & 0xffu) out.put(static_cast<char>(w & 0xffu));
            return;
        case 's': put_guest_string(out, ctx, w); return;
        default: break;
    }
    out.put(tmp);
}

// Sprintf's numeric conversions: the host directive is rebuilt from the
// parsed fields with exactly one length modifier matching the value passed.
void put_rebuilt(Output& out, const Directive& d, bool is_float, double fv, uint32_t w) {
    // For example, "%-5.2hhd" with the word 0x1FF becomes "%-5.2lld". The two 'h' letters reduce
    // the value to the signed byte 0xFF, which is -1, and the result is "-01" followed by two
    // spaces.
    std::string fmt = "%";
    fmt.append(d.flags, static_cast<size_t>(d.nflags));
    if (d.has_width) fmt += std::to_string(d.width);
    if (d.has_prec) {
        fmt += '.';
        fmt += std::to_string(d.prec);
    }
    char tmp[kDirectiveMax + 1];
    if (is_float) {
        fmt += d.conv;
        // fv started as a float, so with precision 200 the longest "%f" result is a sign, 39
        // digits, a point and 200 decimals: 241 characters, which fit in tmp.
        std::snprintf(tmp, sizeof tmp, fmt.c_str(), fv);
    } else {
        fmt += "ll";
        fmt += d.conv;
        const bool is_signed = d.conv == 'd' || d.conv == 'i';
        // The guest's length letters choose how the 32-bit word is read;
        // the wide ones see it zero-extended to 64 bits.
        if (is_signed) {
            // A wide letter wins over any 'h'. The word 0xFFFFFFFF prints as -1 with "%d" but as
            // 4294967295 with "%ld", because zero extension leaves the upper half clear.
            long long v = d.wide ? static_cast<long long>(uint64_t{w})
                          : d.h >= 2 ? static_cast<long long>(static_cast<int8_t>(w))
                          : d.h == 1 ? static_cast<long long>(static_cast<int16_t>(w))
                                     : static_cast<long long>(static_cast<int32_t>(w));
            std::snprintf(tmp, sizeof tmp, fmt.c_str(), v);
        } else {
            unsigned long long v = d.wide ? uint64_t{w}
                                   : d.h >= 2 ? static_cast<uint8_t>(w)
                                   : d.h == 1 ? static_cast<uint16_t>(w)
                                              : uint64_t{w};
            std::snprintf(tmp, sizeof tmp, fmt.c_str(), v);
        }
    }
    out.put(tmp);
}

// Register arguments, then words from the caller's stack at r1 + 8 onward,
// stopping at the end of guest memory.
uint32_t gather_args(uint32_t* args, const uint32_t* regs, uint32_t nregs, PPCContext* ctx) {
    uint32_t n = 0;
    for (; n < nregs; ++n) args[n] = regs[n];
    if (!ctx) return n;
    for (uint32_t i = 0; i < kStackArgs && n < kMaxArgs; ++i) {
        // The sum is 64-bit so that a stack pointer near the top of the range cannot wrap to low
        // memory. With r1 at 0x1000, the nine words lie at 0x1008 through 0x1028.
        uint64_t ea = uint64_t{ctx->r[1]} + 8 + 4 * i;
        if (ea + 4 > RECOMP_GUEST_MEM) break;
        args[n++] = rd32(ctx, static_cast<uint32_t>(ea));
    }
    return n;
}

// Copies the format; logs and answers false on failure.
bool copy_format(PPCContext* ctx, uint32_t fmt_ea, char (&fmt)[kFormatMax], const char* who) {
    if (!ctx || fmt_ea == 0 || fmt_ea > 0x0ffffffcu) {
        std::fprintf(stderr, "[gk] %s fault: fmt_ea=%#x OOB\n", who, fmt_ea);
        return false;
    }
    int32_t r = m2m_copy_guest_string(ctx, m2m_rd8_guest, fmt_ea, fmt, kFormatMax);
    // This code is reported as a bad address; other negative results are reported as a missing
    // terminator.
    if (r == -5) {
        std::fprintf(stderr, "[gk] %s fault: fmt_ea=%#x OOB\n", who, fmt_ea);
        return false;
    }
    if (r < 0) {
        std::fprintf(stderr, "[gk] %s fault: fmt_ea=%#x no NUL within %zu\n", who, fmt_ea, size_t{kFormatMax});
        return false;
    }
    return true;
}

// Where printf and vcprintf take each directive's argument from.
struct ArgSource {
    virtual ~ArgSource() = default;
    // False when no argument is left; w is then 0.
    virtual bool next(uint32_t& w) = 0;
};

struct ListArgs : ArgSource {
    // Borrowed, not copied: the caller's array must outlive this object.
    const uint32_t* args;
    uint32_t count, used = 0;
    ListArgs(const uint32_t* a, uint32_t n) : args(a), count(n) {}
    bool next(uint32_t& w) override {
        if (used >= count) {
            w = 0;
            return false;
        }
        w = args[used++];
        return true;
    }
};

struct VaArgs : ArgSource {
    PPCContext* ctx;
    uint32_t va;
    VaArgs(PPCContext* c, uint32_t v) : ctx(c), va(v) {}
    bool next(uint32_t& w) override {
        // The same request is made for all conversions, so a floating directive also takes one
        // 32-bit word, which put_plain reads as single precision.
        uint32_t ea = gk_va_arg(va, 1);
        if (ea == 0) {
            w = 0;
            return false;
        }
        w = rd32(ctx, ea);
        return true;
    }
};

// The printf and vcprintf loop. missing_as_zero: vcprintf's rule.
void format_plain(Output& out, PPCContext* ctx, const char* fmt, ArgSource& src, bool missing_as_zero) {
    // A full buffer ends the walk, so later directives take no arguments from src.
    for (const char* p = fmt; *p && !out.full();) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        Directive d;
        // A directive cut off by the end of the format prints nothing: "ab%5" yields just "ab".
        if (!parse_directive(p, d)) return;
        p += d.text_len;
        if (!is_float_conv(d.conv) && !is_int_conv(d.conv) && d.conv != 'p' && d.conv != 'c' && d.conv != 's') {
            // Only the percent sign and the conversion letter are echoed, and no argument is
            // taken: "%5n" prints "%n".
            out.put('%');
            out.put(d.conv);
            continue;
        }
        uint32_t w = 0;
        // next() runs in both modes and leaves w at 0 when nothing is left. Under vcprintf's rule
        // "%d" then prints "0", "%s" prints "(null)" and "%c" prints nothing.
        if (!src.next(w) && !missing_as_zero) {
            out.put("<missing>");
            continue;
        }
        put_plain(out, ctx, d.conv, w);
    }
}

void log_call(const char* who, std::atomic<uint32_t>& count, const char* fmt, const Output& out) {
    uint32_t line = 0;
    if (!tessel::take_capped_line(count, 21, &line)) return;
    if (line <= 20)
        std::fprintf(stderr, "[gk] %s fmt=\"%s\" -> \"%s\" (%zu)\n", who, fmt, out.buf, out.len);
    else
        std::fprintf(stderr, "[gk] (further %s suppressed)\n", who);
}

std::atomic<GkPrintSink> g_print_sink{nullptr};

int32_t emit(const Output& out) {
    // The pointer is loaded once, so a concurrent reset to null cannot fall between the test and
    // the call. A sink may still receive one last text just after being replaced.
    if (GkPrintSink sink = g_print_sink.load(std::memory_order_acquire)) {
        sink(out.buf, out.len);
    } else {
        std::fwrite(out.buf, 1, out.len, stdout);
        std::fflush(stdout);
    }
    // This counts the characters kept, at most 1023, not the length the full text would have had.
    return static_cast<int32_t>(out.len);
}

std::atomic<uint32_t> g_printf_logged{0};
std::atomic<uint32_t> g_vcprintf_logged{0};

}  // namespace

extern "C" {

void gk_print_set_sink(GkPrintSink sink) { g_print_sink.store(sink, std::memory_order_release); }

int32_t gk_printf(uint32_t format, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                  uint32_t a7) {
    // A thread's active context is used only while a kernel is bound; otherwise ctx stays null and
    // copy_format makes the call fail.
    PPCContext* ctx = gk_os_bound_context() ? gk_os_service_context() : nullptr;
    char fmt[kFormatMax];
    if (!copy_format(ctx, format, fmt, "printf")) return -1;
    const uint32_t regs[7] = {a1, a2, a3, a4, a5, a6, a7};
    uint32_t args[kMaxArgs];
    uint32_t n = gather_args(args, regs, 7, ctx);
    ListArgs src(args, n);
    Output out;
    format_plain(out, ctx, fmt, src, false);
    log_call("printf", g_printf_logged, fmt, out);
    return emit(out);
}

int32_t gk_vcprintf(uint32_t format, uint32_t, uint32_t, uint32_t va_list) {
    PPCContext* ctx = gk_os_bound_context() ? gk_os_service_context() : nullptr;
    char fmt[kFormatMax];
    if (!copy_format(ctx, format, fmt, "vcprintf")) return -1;
    VaArgs src(ctx, va_list);
    Output out;
    format_plain(out, ctx, fmt, src, true);
    log_call("vcprintf", g_vcprintf_logged, fmt, out);
    return emit(out);
}

int32_t gk_sprintf(uint32_t dst, uint32_t format, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6) {
    PPCContext* ctx = gk_os_bound_context() ? gk_os_service_context() : nullptr;
    if (!ctx || dst == 0 || dst > 0x0ffffffcu || format == 0 || format > 0x0ffffffcu) return -1;
    char fmt[kFormatMax];
    int32_t r = m2m_copy_guest_string(ctx, m2m_rd8_guest, format, fmt, kFormatMax);
    if (r < 0) {
        std::fprintf(stderr, "[gk] sprintf fault: fmt_ea=%#x no NUL within %zu\n", format, size_t{kFormatMax});
        return -1;
    }
    const uint32_t regs[6] = {a1, a2, a3, a4, a5, a6};
    uint32_t args[kMaxArgs];
    const uint32_t nargs = gather_args(args, regs, 6, ctx);
    // Integer arguments take r5..r10 first, floating ones f1..f8; past
    // those, both take the caller's stack parameter words in turn (a
    // floating value there is one single-precision word).
    uint32_t used = 0, fused = 0, stack_used = 0;
    auto next_word = [&](uint32_t& w) {
        // The first six entries of args are r5 to r10, so stack words start at index 6. After
        // eight floating values have used f1 to f8, a ninth takes args[6], while the next integer
        // still takes its own register.
        const uint32_t i = 6 + stack_used;
        if (i >= nargs) return false;
        ++stack_used;
        w = args[i];
        return true;
    };
    // The text is completed on the host before guest memory is written, so a "%s" argument that
    // points into dst is still read intact.
    Output out;
    for (const char* p = fmt; *p && !out.full();) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        Directive d;
        // Unlike the length check below, this keeps the text so far and still writes it out.
        if (!parse_directive(p, d)) break;
        // Everything formatted up to this point is discarded, and dst stays untouched.
        if (d.text_len > kSprintfDirectiveMax) return -1;
        p += d.text_len;
        if (is_float_conv(d.conv)) {
            float v = 0;
            if (fused < 8) {
                v = ctx->f[1 + fused++];
            } else {
                uint32_t w = 0;
                if (!next_word(w)) {
                    out.put("<missing>");
                    continue;
                }
                std::memcpy(&v, &w, 4);
            }
            put_rebuilt(out, d, true, static_cast<double>(v), 0);
        } else if (is_int_conv(d.conv) || d.conv == 'c' || d.conv == 'p' || d.conv == 's') {
            uint32_t w = 0;
            if (used < 6 && used < nargs) {
                w = args[used++];
            } else if (!next_word(w)) {
                out.put("<missing>");
                continue;
            }
            if (is_int_conv(d.conv))
                put_rebuilt(out, d, false, 0.0, w);
            else
                put_plain(out, ctx, d.conv, w);
        } else {
            out.put('%');
            out.put(d.conv);
        }
    }
    // A caller that formats into a fixed buffer has set its room: the text
    // is cut there and still ended by a NUL.
    if (const uint32_t room = tessel::g_guest_sprintf_room; room != 0 && out.len >= room) {
        // With a room of 16 and 20 characters of text, len becomes 15, the NUL lands at index 15
        // and the call returns 15. A room of 0 means no limit.
        out.len = room - 1;
        out.buf[out.len] = 0;
    }
    // The bound includes len itself so that the NUL is copied as well.
    for (size_t i = 0; i <= out.len; ++i) {
        uint64_t ea = uint64_t{dst} + i;
        if (ea > 0x0fffffffu) break;
        wr8(ctx, static_cast<uint32_t>(ea), static_cast<uint8_t>(out.buf[i]));
    }
    return static_cast<int32_t>(out.len);
}
}
