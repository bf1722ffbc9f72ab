#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gk_os_fixture.h"
#include "kernel/os/gk_print.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_sprintf_room.h"
#include "runtime/selector_path.h"
#include "support/isolated_scenario.h"

namespace {

constexpr uint32_t FMT = 0x100000, STR = 0x100800, DST = 0x101000;

uint32_t float_bits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

class GkPrint : public GkOsTest {
protected:
    // printf with the format poked into guest memory; returns the standard
    // output and stores the result.
    std::string print(const std::string& fmt, std::vector<uint32_t> a = {}) {
        a.resize(7, 0xcccccccc);
        g.poke_string(FMT, fmt);
        ::testing::internal::CaptureStdout();
        result = gk_printf(FMT, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string sprint(const std::string& fmt, std::vector<uint32_t> a = {}) {
        a.resize(6, 0xcccccccc);
        g.poke_string(FMT, fmt);
        result = gk_sprintf(DST, FMT, a[0], a[1], a[2], a[3], a[4], a[5]);
        return g.peek_string(DST, 2048);
    }
    int32_t result = 0;
};

}  // namespace

TEST_F(GkPrint, PrintfIgnoresWidthAndFollowsItsTable) {
    g.poke_string(STR, "text");
    struct Case {
        const char* fmt;
        std::vector<uint32_t> args;
        const char* want;
    };
    const Case cases[] = {
        {"%5d|%s|%c", {42, 0, 65}, "42|(null)|A"},
        {"%d %i %u", {0xffffffffu, 7, 0xffffffffu}, "-1 7 4294967295"},
        {"%x %X %o %p", {255, 255, 8, 0x1234}, "ff FF 10 0x1234"},
        {"%f", {0x3f800000}, "1.000000"},
        {"%-08.3lf %e", {float_bits(2.5f), float_bits(-1.0f)}, "2.500000 -1.000000"},
        {"%s|%s|%s", {STR, 0x0ffffffe, 0}, "text|<OOB:0xffffffe>|(null)"},
        {"[%c]", {0x100}, "[]"},  // a zero byte adds nothing
        {"100%% %y %n", {}, "100% %y %n"},
        {"%hhd%lld%zu", {1, 2, 3}, "123"},
        {"end%5", {1}, "end"},  // the format ends inside a directive
    };
    for (const Case& c : cases) {
        EXPECT_EQ(print(c.fmt, c.args), c.want) << c.fmt;
        EXPECT_EQ(result, static_cast<int32_t>(std::string(c.want).size())) << c.fmt;
    }
}

TEST_F(GkPrint, PrintfTakesStackArgumentsThenReportsMissing) {
    PPCContext* c = g.ctx();
    c->r[1] = 0x180000;
    for (uint32_t i = 0; i < 9; ++i) g.poke32(0x180008 + 4 * i, 100 + i);
    std::string fmt;
    for (int i = 0; i < 17; ++i) fmt += "%d,";
    EXPECT_EQ(print(fmt, {1, 2, 3, 4, 5, 6, 7}), "1,2,3,4,5,6,7,100,101,102,103,104,105,106,107,108,<missing>,");
    // Near the end of guest memory the stack words stop early.
    c->r[1] = 0x0ffffff0;
    EXPECT_EQ(print("%d %d %d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7}), "1 2 3 4 5 6 7 0 0 <missing> <missing>");
}

TEST_F(GkPrint, StackArgumentsComeFromTheCallingThreadsContext) {
    // A guest task runs on a context of its own over the same memory: its
    // r1, not the bound context's, finds the stack words.
    g.ctx()->r[1] = 0x180000;
    g.poke32(0x180008, 11);
    PPCContext task = *g.ctx();
    task.r[1] = 0x190000;
    g.poke32(0x190008, 22);
    m2_guest_kernel_set_active_context(&task);
    const std::string fmt8 = print("%d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7});
    m2_guest_kernel_set_active_context(nullptr);
    EXPECT_EQ(fmt8, "1 2 3 4 5 6 7 22");
    EXPECT_EQ(print("%d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7}), "1 2 3 4 5 6 7 11");
}

TEST_F(GkPrint, PrintfFaults) {
    std::string unterminated(300, 'a');
    g.poke_bytes(FMT, unterminated.data(), unterminated.size());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gk_printf(FMT, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_printf(0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_vcprintf(0x0ffffffd, 0, 0, 0), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gk] printf fault: fmt_ea=0x100000 no NUL within 256"), std::string::npos) << err;
    EXPECT_NE(err.find("[gk] printf fault: fmt_ea=0 OOB"), std::string::npos) << err;
    EXPECT_NE(err.find("[gk] vcprintf fault: fmt_ea=0xffffffd OOB"), std::string::npos) << err;
    // A format that runs off the end of memory before its NUL.
    g.poke_bytes(0x0ffffffc, "abcd", 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gk_printf(0x0ffffffc, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[gk] printf fault: fmt_ea=0xffffffc OOB\n");
    // The last format address accepted: its four bytes end with the NUL.
    g.poke_bytes(0x0ffffffc, "abc", 4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gk_printf(0x0ffffffc, 0, 0, 0, 0, 0, 0, 0), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc");
    // %s of a string without a NUL within 256 bytes.
    g.poke_bytes(STR, unterminated.data(), unterminated.size());
    EXPECT_EQ(print("%s", {STR}), "<fault:0x100800>");
    gk_os_unbind();
    g.poke_string(FMT, "x");
    EXPECT_EQ(gk_printf(FMT, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_sprintf(DST, FMT, 0, 0, 0, 0, 0, 0), -1);
}

TEST_F(GkPrint, SprintfHonoursDirectivesAndTakesFloatsFromRegisters) {
    PPCContext* c = g.ctx();
    for (int i = 1; i <= 8; ++i) c->f[i] = static_cast<float>(i) + 0.5f;
    struct Case {
        const char* fmt;
        std::vector<uint32_t> args;
        const char* want;
    };
    const Case cases[] = {
        {"%5d", {42}, "   42"},
        {"%12d|%-10x|", {42, 0x1f}, "          42|1f        |"},
        {"%-5d|%05u|%+d", {42, 7, 3}, "42   |00007|+3"},
        {"%d %ld %hd %hhu", {0xffffffffu, 0xffffffffu, 0x12345, 0x1ff}, "-1 4294967295 9029 255"},
        {"%hhd %hu %hhi %lx", {0x180, 0x12345, 0xff, 0xffffffffu}, "-128 9029 -1 ffffffff"},
        {"%#x %.3X %o", {255, 10, 8}, "0xff 00A 10"},
        {"%.2f %5.1f %g", {}, "1.50   2.5 3.5"},
        // A ninth floating value comes from the next stack parameter word, as a single.
        {"%f%f%f%f%f%f%f%f|%f", {}, "1.5000002.5000003.5000004.5000005.5000006.5000007.5000008.500000|9.250000"},
        {"%f%f%f%f%f%f%f%f%d%d%d%d%d%d|%f|%d", {1, 2, 3, 4, 5, 6},
         "1.5000002.5000003.5000004.5000005.5000006.5000007.5000008.500000123456|9.250000|7"},
        {"%10s|%c|%p", {STR, 'Z', 16}, "text|Z|0x10"},
        {"%d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6}, "1 2 3 4 5 6 1091829760"},  // 7th from the stack
        {"%Lf %n %%", {}, "1.500000 %n %"},
        // A precision of zero digits, or one ending in 0, still formats the value.
        {"%.0f|%.10d|%.0d|%.0x", {42, 0, 0x1F}, "2|0000000042||1f"},
    };
    g.poke_string(STR, "text");
    c->r[1] = 0x180000;
    g.poke_f32(0x180008, 9.25f);  // the first stack parameter word
    g.poke32(0x18000c, 7);
    for (const Case& cs : cases) {
        EXPECT_EQ(sprint(cs.fmt, cs.args), cs.want) << cs.fmt;
        EXPECT_EQ(result, static_cast<int32_t>(std::string(cs.want).size())) << cs.fmt;
    }
    c->r[1] = 0x0ffffff8;  // no stack words left below the end of memory
    EXPECT_EQ(sprint("%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6}), "123456<missing>");
}

TEST_F(GkPrint, HostileDirectivesCannotOverflow) {
    // Huge width and precision are clamped; the output stays bounded.
    EXPECT_EQ(sprint("%999999999d|%.99999999f", {1}).size(), 200u + 1u + 202u);
    // Many wide directives: the output stops at 1,023 characters.
    g.poke8(DST + 1023, 0x5a);
    g.poke8(DST + 1024, 0x5a);
    std::string many;
    for (int i = 0; i < 6; ++i) many += "%200d";
    EXPECT_EQ(sprint(many, {1, 2, 3, 4, 5, 6}).size(), 1023u);
    EXPECT_EQ(result, 1023);
    EXPECT_EQ(g.peek8(DST + 1023), 0);
    EXPECT_EQ(g.peek8(DST + 1024), 0x5a);  // nothing beyond the terminator
    // A directive longer than 62 characters: -1 and nothing written.
    g.poke_string(DST, "keep");
    g.poke_string(FMT, "%" + std::string(70, '0') + "d");
    EXPECT_EQ(gk_sprintf(DST, FMT, 1, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(g.peek_string(DST), "keep");
    // "%n" with a guest address as argument never writes through it.
    g.poke32(0x150000, 0x11111111);
    EXPECT_EQ(sprint("ab%n%hn%lln", {0x150000, 0x150000, 0x150000}), "ab%n%n%n");
    EXPECT_EQ(print("ab%n", {0x150000}), "ab%n");
    EXPECT_EQ(g.peek32(0x150000), 0x11111111u);
    // Mismatched and stacked length letters still pass one matching modifier.
    EXPECT_EQ(sprint("%Ld %jx %tzhlu %qd", {5, 255, 7, 9}), "5 ff 7 %qd");
    // Sprintf's result stops at the end of guest memory.
    g.poke_string(FMT, "abcdefgh");
    EXPECT_EQ(gk_sprintf(0x0ffffffa, FMT, 0, 0, 0, 0, 0, 0), 8);
    EXPECT_EQ(g.peek_string(0x0ffffffa, 6), "abcdef");
    // Nothing is written past the end: the bytes that did not fit, and the
    // terminator, never reach the store that serves stray accesses.
    g.poke_string(FMT, "abcd\x7e\x7d\x7c");
    const uint32_t before = m2_oob_shadow_read(0x10000000u);
    EXPECT_EQ(gk_sprintf(0x0ffffffc, FMT, 0, 0, 0, 0, 0, 0), 7);
    EXPECT_EQ(g.peek_string(0x0ffffffc, 4), "abcd");
    EXPECT_EQ(m2_oob_shadow_read(0x10000000u), before);
    for (uint32_t ea = 0x10000000u; ea < 0x10000004u; ++ea) EXPECT_LT(m2_oob_shadow_read(ea) & 0xFF, 0x7Cu) << ea;
}

// A caller's room cuts the text at room - 1 characters and a NUL, and
// returns the length written; text shorter than the room is whole. Bad
// destinations and formats write nothing.
TEST_F(GkPrint, SprintfRoomAndRefusals) {
    struct Case {
        uint32_t room;
        const char* want;
    };
    for (const Case& c : {Case{0, "abcdefgh"}, Case{9, "abcdefgh"}, Case{8, "abcdefg"}, Case{1, ""}}) {
        SCOPED_TRACE(c.room);
        g.poke_string(DST, "zzzzzzzzzz");
        tessel::g_guest_sprintf_room = c.room;
        const std::string got = sprint("abcdefgh");
        tessel::g_guest_sprintf_room = 0;
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(result, static_cast<int32_t>(std::strlen(c.want)));
        EXPECT_EQ(g.peek8(DST + std::strlen(c.want) + 1), 'z') << "nothing past the NUL";
    }
    // An empty format is a format: the text is just the NUL.
    g.poke_string(DST, "zz");
    EXPECT_EQ(sprint(""), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g.peek8(DST + 1), 'z');
    std::string unterminated(300, 'a');
    g.poke_bytes(FMT, unterminated.data(), unterminated.size());
    g.poke_string(STR, "ok");
    g.poke_string(DST, "keep");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gk_sprintf(DST, FMT, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[gk] sprintf fault: fmt_ea=0x100000 no NUL within 256\n");
    EXPECT_EQ(gk_sprintf(0, STR, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_sprintf(0x0ffffffd, STR, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_sprintf(DST, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(gk_sprintf(DST, 0x0ffffffd, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(g.peek_string(DST), "keep");
    g.poke_string(0x0ffffffc, "ab");
    EXPECT_EQ(gk_sprintf(DST, 0x0ffffffc, 0, 0, 0, 0, 0, 0), 2) << "the last format address taken";
    EXPECT_EQ(g.peek_string(DST), "ab");
}

TEST_F(GkPrint, VcprintfReadsTheGuestVaList) {
    constexpr uint32_t va = 0x130000, save = 0x130100, overflow = 0x130200;
    g.poke8(va, 6);
    g.poke32(va + 4, overflow);
    g.poke32(va + 8, save);
    g.poke32(save + 24, 42);
    g.poke32(save + 28, float_bits(0.5f));
    g.poke32(overflow, STR);
    g.poke_string(STR, "str");
    g.poke_string(FMT, "%d %f %s");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gk_vcprintf(FMT, 0, 0, va), 15);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "42 0.500000 str");
    // A va_list outside the accepted range: every argument formats as zero.
    g.poke_string(FMT, "%d|%f|%s|%c|");
    ::testing::internal::CaptureStdout();
    gk_vcprintf(FMT, 0, 0, 0x100);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0|0.000000|(null)||");
}

// Each printf and vcprintf call logs its format and output, 20 lines each in
// the process, then one line saying the rest are suppressed.
TEST_F(GkPrint, CallLogStopsAfterTwentyLinesWithOneNotice) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        g.poke_string(FMT, "n=%d");
        g.poke_string(FMT + 0x100, "v");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        for (uint32_t i = 0; i < 22; ++i) gk_printf(FMT, i, 0, 0, 0, 0, 0, 0);
        gk_vcprintf(FMT + 0x100, 0, 0, 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::string want;
        for (int i = 0; i < 20; ++i)
            want += "[gk] printf fmt=\"n=%d\" -> \"n=" + std::to_string(i) + "\" (" + (i < 10 ? "3" : "4") + ")\n";
        want += "[gk] (further printf suppressed)\n";
        want += "[gk] vcprintf fmt=\"v\" -> \"v\" (1)\n";
        CHECK_THAT(c, err == want);
        CHECK_THAT(c, out.size() > 4 && out.substr(out.size() - 5) == "n=21v");
    });
}

// An empty format is a format, not a fault: printf and vcprintf print
// nothing and answer 0.
TEST_F(GkPrint, AnEmptyFormatPrintsNothing) {
    g.poke_string(FMT, "");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int32_t p = gk_printf(FMT, 1, 2, 3, 4, 5, 6, 7);
    const int32_t v = gk_vcprintf(FMT, 0, 0, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(err.find("fault"), std::string::npos) << err;
}
