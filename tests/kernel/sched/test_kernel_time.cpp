// Guest time in timer ticks, tick arithmetic and conversion, the cache report,
// random numbers and the guest's debug and error output.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "kernel/sched/guest_kernel.h"
#include "runtime/selector_path.h"
#include "tests/kernel/os/test_gk_state_support.h"
#include "tests/support/guest_testbed.h"
#include "support/isolated_scenario.h"

namespace {

using tessel::testbed::TestGuest;

constexpr uint32_t kA = 0x500000;  // scratch records in guest memory
constexpr uint32_t kB = 0x500010;
constexpr uint32_t kR = 0x500020;

void poke_ticks(TestGuest& g, uint32_t ea, uint64_t t) {
    g.poke32(ea, static_cast<uint32_t>(t >> 32));
    g.poke32(ea + 4, static_cast<uint32_t>(t));
}

TEST(GuestTime, TicksConvertToSecondsAndMicroseconds) {
    struct Case {
        uint64_t ticks;
        uint32_t seconds;
        uint32_t micros;
    };
    const Case cases[] = {
        {0, 0, 0},
        {8333333, 1, 0},
        {4166666, 0, 499999},
        {8333332, 0, 999999},
        {8333333ull * 3600 + 8333, 3600, 999},
        {(1ull << 32) + 7, 515, 396096},  // the high word counts
    };
    TestGuest g;
    for (const Case& c : cases) {
        poke_ticks(g, kA, c.ticks);
        g.poke32(kB, 0xEEEEEEEE);
        g.poke32(kB + 4, 0xEEEEEEEE);
        m2k_time_convert(g.ctx(), kA, kB);
        EXPECT_EQ(g.peek32(kB), c.seconds) << c.ticks;
        EXPECT_EQ(g.peek32(kB + 4), c.micros) << c.ticks;
    }
    // Addresses that are 0 or whose 8 bytes leave guest memory write nothing.
    g.poke32(kB, 0xEEEEEEEE);
    m2k_time_convert(g.ctx(), 0, kB);
    m2k_time_convert(g.ctx(), 0x0FFFFFF9, kB);
    EXPECT_EQ(g.peek32(kB), 0xEEEEEEEEu);
}

// The kernel's tick and nanosecond conversions round down, split whole
// seconds off first so that no value near the top of the range overflows.
TEST(GuestTime, TicksAndNanosecondsConvertBothWays) {
    constexpr uint64_t kTps = M2K_TICKS_PER_SECOND;
    const struct {
        uint64_t ticks, ns;
    } to_ns[] = {
        {0, 0},
        {1, 120},  // 1e9 / 8333333 = 120.000004...
        {kTps - 1, 999999879},
        {kTps, 1000000000},
        {kTps + 1, 1000000120},
        {kTps * 3 + kTps / 2, 3499999939},
        {kTps * 2000000000ull, 2000000000ull * 1000000000ull},
    };
    for (const auto& c : to_ns) EXPECT_EQ(m2k_ticks_to_ns(c.ticks), c.ns) << c.ticks;
    const struct {
        uint64_t ns, ticks;
    } to_ticks[] = {
        {0, 0},
        {120, 0},  // 0.99999996 of a tick
        {121, 1},
        {999999999, kTps - 1},
        {1000000000, kTps},
        {1000000121, kTps + 1},
        {18000000000000000000ull, 18000000000ull * kTps},
    };
    for (const auto& c : to_ticks) EXPECT_EQ(m2k_ns_to_ticks(c.ns), c.ticks) << c.ns;
}

TEST(GuestTime, SampledTimeAdvancesAtTheTickRate) {
    TestGuest g;
    const auto start = std::chrono::steady_clock::now();
    m2k_time_sample(g.ctx(), kA);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m2k_time_sample(g.ctx(), kB);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    m2k_time_sub(g.ctx(), kA, kB, kR);
    EXPECT_EQ(g.peek32(kR), 0u);
    const uint32_t diff = g.peek32(kR + 4);
    EXPECT_GE(diff, 83333u - 10) << "10 ms are about 83,333 ticks";
    EXPECT_LE(diff, static_cast<uint32_t>((ms + 1) * 8333.333 + 10));

    // The base offset moves guest time as a whole.
    const uint64_t before = m2k_guest_time_ticks();
    gk_time_base_offset_ticks = 8333333ull * 100;
    const uint64_t shifted = m2k_guest_time_ticks();
    gk_time_base_offset_ticks = 0;
    EXPECT_GE(shifted - before, 8333333ull * 100);
    EXPECT_LT(shifted - before, 8333333ull * 101);
}

TEST(GuestTime, SubtractingTicks) {
    struct Case {
        uint64_t first, second;
        uint32_t high, low;
    };
    const Case cases[] = {
        {100, 350, 0, 250},
        {0xFFFFFFFFull, 0x100000000ull, 0, 1},          // borrow from the high word
        {0x200000005ull, 0x100000003ull, 0, 0},         // second earlier: zero
        {5, 4, 0, 0},
        {0, 0x300000000ull, 3, 0},
    };
    TestGuest g;
    for (const Case& c : cases) {
        poke_ticks(g, kA, c.first);
        poke_ticks(g, kB, c.second);
        poke_ticks(g, kR, 0xEEEEEEEEEEEEEEEEull);
        m2k_time_sub(g.ctx(), kA, kB, kR);
        EXPECT_EQ(g.peek32(kR), c.high) << std::hex << c.first << " " << c.second;
        EXPECT_EQ(g.peek32(kR + 4), c.low) << std::hex << c.first << " " << c.second;
    }
    // Any of the three records at 0 or leaving guest memory: nothing is written.
    struct Bad {
        uint32_t first, second, result;
    };
    for (const Bad b : {Bad{0, kB, kR}, Bad{0x0FFFFFF9, kB, kR}, Bad{kA, 0, kR}, Bad{kA, 0x0FFFFFF9, kR},
                        Bad{kA, kB, 0}, Bad{kA, kB, 0x0FFFFFF9}}) {
        poke_ticks(g, kA, 100);
        poke_ticks(g, kB, 350);
        poke_ticks(g, kR, 0xEEEEEEEEEEEEEEEEull);
        poke_ticks(g, 0, 0);
        m2k_time_sub(g.ctx(), b.first, b.second, b.result);
        EXPECT_EQ(g.peek32(kR + 4), 0xEEEEEEEEu) << std::hex << b.first << " " << b.second << " " << b.result;
        EXPECT_EQ(g.peek32(4), 0u) << std::hex << b.first << " " << b.second << " " << b.result;
    }
}

TEST(GuestTime, CacheInfoWritesTheWordsThatFit) {
    TestGuest g;
    const uint32_t want[7] = {10, 8192, 32, 2, 8192, 32, 2};
    struct Case {
        uint32_t size;
        uint32_t words;
    };
    for (const Case c : {Case{10, 2}, Case{100, 7}, Case{28, 7}, Case{3, 0}}) {
        for (uint32_t i = 0; i < 9; ++i) g.poke32(kA + 4 * i, 0xEEEEEEEE);
        testing::internal::CaptureStderr();
        m2k_cache_info(g.ctx(), kA, c.size);
        testing::internal::GetCapturedStderr();
        for (uint32_t i = 0; i < 9; ++i)
            EXPECT_EQ(g.peek32(kA + 4 * i), i < c.words ? want[i] : 0xEEEEEEEEu) << "size " << c.size << " word " << i;
    }
    // Near the end of guest memory only the words inside it are written.
    g.poke32(0x0FFFFFF8, 0);
    m2k_cache_info(g.ctx(), 0x0FFFFFF8, 28);
    EXPECT_EQ(g.peek32(0x0FFFFFF8), 10u);
    EXPECT_EQ(g.peek32(0x0FFFFFFC), 8192u);

    testing::internal::CaptureStderr();
    m2k_cache_info(g.ctx(), 0x0FFFFFFD, 28);
    m2k_cache_info(g.ctx(), 0, 28);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gk] GetCacheInfo fault: info_ea=0xffffffd size=28 OOB\n");
}

// A CacheInfo at address 0 or of no bytes is no call: nothing written and
// no line. One that ends in the last words of guest memory stops there: no
// word is written past the end. (A process of its own, so that the capped
// lines are all still to be had.)
TEST(GuestTime, CacheInfoNearTheEndTouchesNothingPastGuestMemory) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        TestGuest g;
        testing::internal::CaptureStderr();
        m2k_cache_info(g.ctx(), 0, 28);
        m2k_cache_info(g.ctx(), kA, 0);
        CHECK_THAT(c, testing::internal::GetCapturedStderr().empty());
        CHECK_THAT(c, g.peek32(0) == 0u);
        testing::internal::CaptureStderr();
        m2k_cache_info(g.ctx(), 0x0FFFFFFC, 28);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, g.peek32(0x0FFFFFFC) == 10u);
        CHECK_THAT(c, err.find("OOB guest access") == std::string::npos);
    });
}

// A filled CacheInfo is noted on four lines in the process (hence a process
// of its own); a refused one is noted every time.
TEST(GuestTime, CacheInfoLinesStopAfterFour) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        TestGuest g;
        testing::internal::CaptureStderr();
        for (uint32_t i = 0; i < 5; ++i) m2k_cache_info(g.ctx(), kA + 0x40 * i, 28 - i);
        m2k_cache_info(g.ctx(), 0x0FFFFFFD, 8);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string want;
        for (uint32_t i = 0; i < 4; ++i) {
            char line[120];
            std::snprintf(line, sizeof line, "[gk] GetCacheInfo info_ea=%#x size=%u -> filled CacheInfo (DLine=32)\n",
                          kA + 0x40 * i, 28 - i);
            want += line;
        }
        want += "[gk] GetCacheInfo fault: info_ea=0xffffffd size=8 OOB\n";
        CHECK_THAT(c, err == want);
    });
}

TEST(GuestTime, ErrorAndDebugOutput) {
    TestGuest g;
    g.poke_string(0x600000, "disc");
    g.poke_string(0x600100, "read");
    for (uint32_t i = 0; i < 300; ++i) g.mem()[0x600200 + i] = 'x';  // no NUL within 256 bytes

    testing::internal::CaptureStderr();
    m2k_clib_print_error(g.ctx(), 0, 0, 0, 3);
    m2k_clib_print_error(g.ctx(), 0, 0, 0, 0);  // no error: no PrintfSysErr line either
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gk] clib_PrintError who=<null> what=<null> whom=<null> err=3\n"
              "[gk] clib_PrintError who=<null> what=<null> whom=<null> err=0\n");

    testing::internal::CaptureStderr();
    g_gk_selector_pc = 0x2468;
    m2k_clib_print_error(g.ctx(), 0x600000, 0x10000000, 0x600200, 0xFFFFFFFBu);
    g_gk_selector_pc = 0;
    // A negative error adds the PrintfSysErr line with the call site.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gk] clib_PrintError who=disc what=<OOB:0x10000000> whom=<fault:0x600200> err=-5\n"
              "[gk] PrintfSysErr pc=0x2468 err=-5\n");

    g.poke_string(0, "null");  // address 0 is no string, whatever lies there
    PPCContext no_memory = *g.ctx();
    no_memory.mem = nullptr;
    testing::internal::CaptureStderr();
    m2k_debug_put_str(g.ctx(), 0x600100);
    m2k_debug_put_str(g.ctx(), 0x600200);  // too long: nothing
    m2k_debug_put_str(g.ctx(), 0);
    m2k_debug_put_str(&no_memory, 0x600100);
    m2k_debug_put_str(nullptr, 0x600100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read");
}

// The longest name an error line shows is 127 characters; the debug output
// takes 255. One more, or a string that runs into the end of guest memory,
// is refused rather than cut.
TEST(GuestTime, OutputStringsAtTheirLengthBounds) {
    TestGuest g;
    const std::string name127(127, 'n'), name128(128, 'n');
    const std::string put255(255, 'p'), put256(256, 'p');
    g.poke_string(0x600000, name127);
    g.poke_string(0x600100, name128);
    g.poke_string(0x600200, put255);
    g.poke_string(0x600400, put256);
    g.poke8(0x0FFFFFFE, 'e');
    g.poke8(0x0FFFFFFF, 'f');  // no terminator before the end of memory

    testing::internal::CaptureStderr();
    m2k_clib_print_error(g.ctx(), 0x600000, 0x600100, 0x0FFFFFFE, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gk] clib_PrintError who=" + name127 + " what=<fault:0x600100> whom=<fault:0xffffffe> err=1\n");

    testing::internal::CaptureStderr();
    m2k_debug_put_str(g.ctx(), 0x600200);
    m2k_debug_put_str(g.ctx(), 0x600400);
    m2k_debug_put_str(g.ctx(), 0x0FFFFFFE);
    g.poke8(0x0FFFFFFF, 0);
    m2k_debug_put_str(g.ctx(), 0x0FFFFFFE);  // now ends on the last byte
    EXPECT_EQ(testing::internal::GetCapturedStderr(), put255 + "e");

    // The last byte of guest memory is a name of its own, an empty one.
    testing::internal::CaptureStderr();
    m2k_clib_print_error(g.ctx(), 0x0FFFFFFE, 0x0FFFFFFF, 0x600000, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gk] clib_PrintError who=e what= whom=" + name127 + " err=2\n");
}

TEST(GuestTime, KernelFolioCallsDoNothingWhileUnbound) {
    ASSERT_EQ(m2_guest_kernel_context(), nullptr);
    TestGuest g;
    g.poke32(kA, 0xEEEEEEEE);
    EXPECT_EQ(gk_SampleSystemTimeTT(kA), 0u);
    gk_GetCacheInfo(kA, 28);
    EXPECT_EQ(g.peek32(kA), 0xEEEEEEEEu);
    testing::internal::CaptureStderr();
    gk_DebugPutChar('x');
    gk_PrintfSysErr(1);
    gk_clib_PrintError(0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gk_FlushDCacheAll(), 0u);
}

// While bound, the kernel-folio calls work on the bound guest's memory and
// print on its behalf.
class BoundGuestTime : public gkt::GkStateTest {};

TEST_F(BoundGuestTime, KernelFolioCallsUseTheBoundGuest) {
    poke_ticks(g_, kA, 8333333ull * 2 + 8333);
    poke_ticks(g_, kB, 8333333ull * 5 + 8333 * 3);
    EXPECT_EQ(gk_SubTimerTicks(kA, kB, kR), 0u);
    EXPECT_EQ(g_.peek32(kR), 0u);
    EXPECT_EQ(g_.peek32(kR + 4), 8333333u * 3 + 8333 * 2);
    EXPECT_EQ(gk_ConvertTimerTicksToTimeVal(kR, kR + 8), 0u);
    EXPECT_EQ(g_.peek32(kR + 8), 3u);
    EXPECT_EQ(g_.peek32(kR + 12), 1999u);
    // The sample is the guest clock's count at the call, over what was there.
    poke_ticks(g_, kA, UINT64_MAX);
    const uint64_t before = m2k_guest_time_ticks();
    EXPECT_EQ(gk_SampleSystemTimeTT(kA), 0u);
    const uint64_t after = m2k_guest_time_ticks();
    const uint64_t sampled = uint64_t{g_.peek32(kA)} << 32 | g_.peek32(kA + 4);
    EXPECT_GE(sampled, before);
    EXPECT_LE(sampled, after);

    g_.poke_string(0x600000, "disc");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_DebugPutStr(0x600000), 0u);
    EXPECT_EQ(gk_DebugPutChar(0x121), 0u);  // the low byte only
    EXPECT_EQ(gk_clib_PrintError(0x600000, 0, 0, 0), 0u);
    g_gk_selector_pc = 0x1357;
    EXPECT_EQ(gk_PrintfSysErr(0xFFFFFFFDu), 0u);
    g_gk_selector_pc = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "disc![gk] clib_PrintError who=disc what=<null> whom=<null> err=0\n"
              "[gk] PrintfSysErr pc=0x1357 err=-3\n");
}

TEST(GuestTime, RandomNumbersVary) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 8; ++i) seen.insert(gk_ReadHardwareRandomNumber());
    EXPECT_GT(seen.size(), 4u);
}

// On the frame clock the numbers are the same in every process: the low
// words of the SplitMix64 sequence from seed 0, one draw after another.
TEST(GuestTime, FrameClockRandomNumbersAreAFixedSequence) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        m2k_set_frame_clock(1);
        const uint32_t want[] = {0x7b1dcdafu, 0xa1b965f4u, 0x8009454fu};
        for (const uint32_t w : want) CHECK_THAT(c, gk_ReadHardwareRandomNumber() == w);
        m2k_set_frame_clock(0);
    });
}

}  // namespace
