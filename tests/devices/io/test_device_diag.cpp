// Device-layer diagnostic switches and caps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "devices/io/device_diag.h"
#include "tests/devices/diag_env.h"
#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"

namespace {

using devices_test::DiagEnv;

// Counts newline characters, so text after the last newline would not count as a line.
size_t lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(DeviceDiag, CapZeroAllowsOneRefusalLine) {
    // A budget of 0 still leaves room for one line, so the first of the three refusals below
    // prints and the other two are dropped.
    DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}, {"M2_DEVICE_CMD_TRACE_MAX", "0"}});
    testing::internal::CaptureStderr();
    // In the expected line, class is the command's upper half, 0x40004 >> 16 = 4. The fourth
    // argument picks the disposition word: 1 gives unmodelled here, 0 gives undocumented in the
    // capped-line cases further down.
    for (int i = 0; i < 3; ++i) m2_device_diag_refusal(0x40004, "TIMERCMD_SETTIME_VBL", 0x1234, 1, 0xD57B9010u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(out), 1u);
    EXPECT_EQ(out,
              "[device-command] cmd=0x40004 name=TIMERCMD_SETTIME_VBL class=0x4 pc=0x1234 disposition=unmodelled -> "
              "0xd57b9010\n");
}

TEST(DeviceDiag, SwitchParsing) {
    {
        // A variable set to 0 still means off, so being present in the environment is not enough
        // to turn a trace on.
        DiagEnv env({{"M2_GFX_IO_TRACE", "0"}});
        EXPECT_FALSE(tessel::devdiag::switches().gfx_io_trace);
        testing::internal::CaptureStderr();
        m2_device_diag_te_list_reject(0xD0003, 0, 0, 0xD1C53103u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        // The word yes counts as on, 9999 is cut to the graphics cap of 512, and 0x10 is read as
        // hexadecimal, giving 16.
        DiagEnv env({{"M2_GFX_IO_TRACE", "yes"}, {"M2_GFX_IO_TRACE_MAX", "9999"}, {"M2_DEVICE_CMD_TRACE_MAX", "0x10"}});
        EXPECT_TRUE(tessel::devdiag::switches().gfx_io_trace);
        EXPECT_EQ(tessel::devdiag::switches().gfx_io_max, 512u);
        EXPECT_EQ(tessel::devdiag::switches().device_cmd_max, 16u);
        // The graphics trace also turns the device-form lines on.
        testing::internal::CaptureStderr();
        // The fifth argument is the printed result, and the sixth tells the two sources of form
        // lines apart, 1 for the MPEG command here. A zero result prints as a bare 0, others with
        // a 0x prefix.
        m2_device_diag_form(0x70007, "MPEGVIDEOCMD_SETSTRIPBUFFER", "setstripbuffer_valid", 0x10, 0, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[device-form] cmd=0x70007 name=MPEGVIDEOCMD_SETSTRIPBUFFER form=setstripbuffer_valid pc=0x10 -> "
                  "0\n");
    }
    // The default is back only if DiagEnv has restored the variables and reloaded at the end of
    // its scope, since the switches stay latched until a reload.
    EXPECT_EQ(tessel::devdiag::switches().device_cmd_max, 256u);
    {
        // The submission trace's first frame is decimal.
        DiagEnv env({{"M2_TE_SUBMIT_TRACE_FROM", "10"}, {"M2_CARSIM_SIGNAL_DIAG", "1"}});
        EXPECT_EQ(tessel::devdiag::switches().te_submit_from, 10u);
        EXPECT_TRUE(tessel::devdiag::switches().carsim_signal);
    }
    {
        DiagEnv env({{"M2_DEVICE_CMD_TRACE", "n"}});
        EXPECT_FALSE(tessel::devdiag::switches().device_cmd_trace);
    }
}

// Each trace's line budget: its default when unset, one for 0, and its cap
// for anything above it.
TEST(DeviceDiag, LineBudgetsKeepTheirDefaultsAndCaps) {
    struct Case {
        const char* value;  // nullptr: unset
        uint32_t gfx_io, device_cmd;
    };
    // The values sit on both sides of each cap: 513 is cut to 512 for the graphics trace but
    // passes for device commands, whose own cap turns 4097 into 4096.
    for (const Case& k : {Case{nullptr, 128, 256}, Case{"0", 1, 1}, Case{"511", 511, 511},
                          Case{"512", 512, 512}, Case{"513", 512, 513}, Case{"4096", 512, 4096},
                          Case{"4097", 512, 4096}}) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        // The null case sets nothing and reads the defaults, which needs both variables to be
        // absent when the loop starts.
        if (k.value) {
            setenv("M2_GFX_IO_TRACE_MAX", k.value, 1);
            setenv("M2_DEVICE_CMD_TRACE_MAX", k.value, 1);
        }
        tessel::devdiag::reload();
        EXPECT_EQ(tessel::devdiag::switches().gfx_io_max, k.gfx_io);
        EXPECT_EQ(tessel::devdiag::switches().device_cmd_max, k.device_cmd);
        // No DiagEnv guards this test, so each pass removes its own variables and reloads. EXPECT
        // checks do not return early, so this cleanup also runs after a failed check.
        unsetenv("M2_GFX_IO_TRACE_MAX");
        unsetenv("M2_DEVICE_CMD_TRACE_MAX");
        tessel::devdiag::reload();
    }
}


// The first look at the switches reads them for the process.
TEST(DeviceDiag, TheFirstReadLatchesTheSwitches) {
    // The latch shows only where nothing has read the switches yet, so the body runs isolated from
    // the reads of the other tests.
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_GFX_IO_TRACE", "1", 1);
        CHECK_THAT(c, tessel::devdiag::switches().gfx_io_trace);
        setenv("M2_GFX_IO_TRACE", "0", 1);
        CHECK_THAT(c, tessel::devdiag::switches().gfx_io_trace);
    });
}

// A reload reads the switches once; later changes to the environment are
// not seen until the next reload, even when nothing read them before.
TEST(DeviceDiag, SwitchesReadAtAReloadStayLatched) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_GFX_IO_TRACE", "1", 1);
        // A reload that just marked the switches stale would read the environment at the check
        // below, find 0 and fail the test.
        tessel::devdiag::reload();
        setenv("M2_GFX_IO_TRACE", "0", 1);
        CHECK_THAT(c, tessel::devdiag::switches().gfx_io_trace);
    });
}


// Runs f with stderr captured and returns what it printed. GoogleTest allows one stderr capture at
// a time, so f must not start another.
std::string err_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Cuts s after each newline and keeps the newline in the piece, so a line that was cut short can
// be told from a whole one. Text after the last newline becomes a piece of its own, and empty
// input gives an empty vector.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        out.push_back(s.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// Each capped line prints exactly up to its cap: the line at the cap is the
// last one, whole, and one more call prints nothing.
TEST(DeviceDiag, CappedLinesEndAtTheirCap) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        std::function<void()> print;
        uint32_t cap;
        // Lines with an n= counter differ between first and last, which shows the count running up
        // to the cap; the other kinds repeat the same text.
        std::string first, last;
    } const cases[] = {
        {"refusal", {{"M2_DEVICE_CMD_TRACE", "1"}, {"M2_DEVICE_CMD_TRACE_MAX", "3"}},
         [] { m2_device_diag_refusal(0x40004, "X", 0x10, 0, 0xD57B9010u); }, 3,
         "[device-command] cmd=0x40004 name=X class=0x4 pc=0x10 disposition=undocumented -> 0xd57b9010\n",
         "[device-command] cmd=0x40004 name=X class=0x4 pc=0x10 disposition=undocumented -> 0xd57b9010\n"},
        {"te control", {{"M2_GFX_IO_TRACE", "1"}},
         [] { m2_device_diag_te_control(0xD0001, 3, 0x10, -5); }, 32,
         "[te-command] cmd=0xd0001 options=0x3 offset=0x10 -> -5\n",
         "[te-command] cmd=0xd0001 options=0x3 offset=0x10 -> -5\n"},
        {"simwait", {{"M2_SIMWAIT_DIAG", "1"}},
         [] { m2_device_diag_simwait(0xB8EC, 0x1234, 0x5678, 2, -1); }, 64,
         "[simwait] n=1 pc=0xb8ec io=0x1234 dev=0x5678 pre_state=2 pre_status=-1\n",
         "[simwait] n=64 pc=0xb8ec io=0x1234 dev=0x5678 pre_state=2 pre_status=-1\n"},
        {"mpeg doio", {{"M2_MPEG_TRACE", "1"}},
         [] { m2_device_diag_doio(0x10, 0x20, 0x30, 0x70001); }, 128,
         "[mpeg-doio] n=1 pc=0x10 io=0x20 dev=0x30 cmd=0x70001\n",
         "[mpeg-doio] n=128 pc=0x10 io=0x20 dev=0x30 cmd=0x70001\n"},
        {"sendio under the MPEG trace", {{"M2_MPEG_TRACE", "1"}},
         [] { m2_device_diag_sendio_mpeg(0x10, 0x20, 0x30, 1, 0x40, 5, 0x50, 6, 7, 8, 9); }, 512,
         "[gk-sendio-mpeg] n=1 pc=0x10 io=0x20 dev=0x30 cmd=0x1 send=(0x40,5) recv=(0x50,6) opts=0x7 flags=0x8 "
         "chan=0x9\n",
         "[gk-sendio-mpeg] n=512 pc=0x10 io=0x20 dev=0x30 cmd=0x1 send=(0x40,5) recv=(0x50,6) opts=0x7 flags=0x8 "
         "chan=0x9\n"},
        {"sendio under the input trace", {{"M2_STATE2_INPUT_PROV", "1"}},
         [] { m2_device_diag_sendio_mpeg(0x10, 0x20, 0x30, 0x70003, 0x40, 5, 0x50, 6, 7, 8, 9); }, 24,
         "[gk-sendio-mpeg] n=1 pc=0x10 io=0x20 dev=0x30 cmd=0x70003 send=(0x40,5) recv=(0x50,6) opts=0x7 flags=0x8 "
         "chan=0x9\n",
         "[gk-sendio-mpeg] n=24 pc=0x10 io=0x20 dev=0x30 cmd=0x70003 send=(0x40,5) recv=(0x50,6) opts=0x7 "
         "flags=0x8 chan=0x9\n"},
        {"gk doio", {{"M2_STATE2_INPUT_PROV", "1"}},
         [] { m2_device_diag_doio(0x10, 0x20, 0x30, 0x70000); }, 24,
         "[gk-doio] pc=0x10 io=0x20 dev=0x30 cmd=0x70000\n", "[gk-doio] pc=0x10 io=0x20 dev=0x30 cmd=0x70000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        {
            // Counts have to start afresh for each case: the mpeg doio case makes 129 DoIO calls,
            // yet the gk doio case, which looks at the first 24, still expects 24 lines.
            DiagEnv env({});
            for (const auto& [k, v] : c.env) setenv(k, v, 1);
            tessel::devdiag::reload();
            out = err_of([&] {
                for (uint32_t i = 0; i < c.cap + 1; ++i) c.print();
            });
            for (const auto& [k, v] : c.env) unsetenv(k);
        }
        const std::vector<std::string> got = split(out);
        // Stops the test on a wrong count, because front() and back() are undefined on an empty
        // vector. The message is cut to 400 characters, as a case can print 512 lines.
        ASSERT_EQ(got.size(), c.cap) << out.substr(0, 400);
        EXPECT_EQ(got.front(), c.first);
        EXPECT_EQ(got.back(), c.last);
    }
}

// The two kinds of form line keep caps of their own.
TEST(DeviceDiag, FormLinesOfEachSourceHaveTheirOwnCap) {
    // With one shared budget of 2 the timer lines would use it up, and no mpeg_form line would
    // print.
    DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}, {"M2_DEVICE_CMD_TRACE_MAX", "2"}});
    const std::string out = err_of([] {
        for (int i = 0; i < 3; ++i) m2_device_diag_form(0x40004, "T", "timer_form", 0x10, 1, 0);
        for (int i = 0; i < 3; ++i) m2_device_diag_form(0x70007, "M", "mpeg_form", 0x20, 0, 1);
    });
    EXPECT_EQ(out,
              "[device-form] cmd=0x40004 name=T form=timer_form pc=0x10 -> 0x1\n"
              "[device-form] cmd=0x40004 name=T form=timer_form pc=0x10 -> 0x1\n"
              "[device-form] cmd=0x70007 name=M form=mpeg_form pc=0x20 -> 0\n"
              "[device-form] cmd=0x70007 name=M form=mpeg_form pc=0x20 -> 0\n");
}

// Under the input trace alone a frame read's sendio line stays quiet, and
// the DoIO line looks only at the process's first 24 DoIOs and only at
// device commands above 0x6FFFF.
TEST(DeviceDiag, InputTraceSkipsReadsAndEarlyCommands) {
    DiagEnv env({{"M2_STATE2_INPUT_PROV", "1"}});
    EXPECT_EQ(err_of([] { m2_device_diag_sendio_mpeg(0x10, 0x20, 0x30, 1, 0, 0, 0, 0, 0, 0, 0); }), "");
    const std::string out = err_of([] {
        // These five print nothing but still use up 5 of the 24 places, which leaves 19 for the
        // next loop: commands 0x70000 to 0x70012.
        for (int i = 0; i < 5; ++i) m2_device_diag_doio(0x10, 0x20, 0x30, 0x6FFFF);
        for (int i = 0; i < 25; ++i) m2_device_diag_doio(0x10, 0x20, 0x30, 0x70000 + uint32_t(i));
    });
    const std::vector<std::string> got = split(out);
    ASSERT_EQ(got.size(), 19u) << out;
    EXPECT_EQ(got.front(), "[gk-doio] pc=0x10 io=0x20 dev=0x30 cmd=0x70000\n");
    EXPECT_EQ(got.back(), "[gk-doio] pc=0x10 io=0x20 dev=0x30 cmd=0x70012\n");
}

// The one-line traces print their fields under their switches and nothing
// without them.
TEST(DeviceDiag, OneLineTracesUnderTheirSwitches) {
    // Makes one call to each of six traces, so the expected text of each block shows which traces
    // its switch turns on. The census call passes null memory; no block sets M2_TECENSIS and none
    // expects a census line.
    const auto all = [] {
        m2_device_diag_mpeg_still_gate(0x1238, 0x201, 0x500000, 12345, 0xB3);
        m2_device_diag_create_ioreq(0x10, 0x20, 0x30, 0x40);
        m2_device_diag_open_device_stack(0x50, 0x60);
        m2_device_diag_create_device_stack_list(0x70, 0x80, 0x90, 0xA0);
        m2_device_diag_te_list_reject(0xD0003, 0x400000, 0x20, 0xD1C53103u);
        m2_device_diag_te_census(0xD0003, 20000, 0x100, 0x44, nullptr);
    };
    {
        DiagEnv env({});
        EXPECT_EQ(err_of(all), "");
    }
    {
        DiagEnv env({{"M2_STATE2_INPUT_PROV", "1"}});
        EXPECT_EQ(err_of(all),
                  "[gk-mpeg-decode] gate: item=0x1238 ctype=0x201 buf=0x500000 stream=12345 magic=0xb3\n"
                  "[gk_CreateIOReq] pc=0x10 device=0x20 reply_port=0x30 -> handle=0x40\n"
                  "[gk_OpenDeviceStack] pc=0x50 ds_ea=0x60\n"
                  "[gk_CreateDeviceStackList] pc=0x70 listOut_ea=0x80 -> list_ea=0x90 node_ea=0xa0\n");
    }
    {
        DiagEnv env({{"M2_MPEG_TRACE", "1"}});
        EXPECT_EQ(err_of(all), "[gk_CreateIOReq] pc=0x10 device=0x20 reply_port=0x30 -> handle=0x40\n");
    }
    {
        DiagEnv env({{"M2_GFX_IO_TRACE", "1"}});
        EXPECT_EQ(err_of(all), "[te-command] cmd=0xd0003 buf=0x400000 options=0x20 -> 0xd1c53103\n");
    }
}

// The list census arms on the first large list, then numbers every list;
// empty lists print every sixteenth with their first four words, and the
// census stops after 600 lists.
TEST(DeviceDiag, ListCensusArmsOnALargeListAndStopsAt600) {
    DiagEnv env({{"M2_TECENSIS", "1"}});
    std::vector<uint8_t> mem(0x1000);
    for (uint32_t i = 0; i < 16; ++i) mem[0x800 + i] = uint8_t(0xA0 + i);
    EXPECT_EQ(err_of([&] {
                  // 14999 is one short of the length that arms the census, and the 20000-byte list
                  // does not arm it because its command is 0xD0004, not 0xD0003.
                  m2_device_diag_te_census(0xD0003, 14999, 0x100, 0x44, mem.data());
                  m2_device_diag_te_census(0xD0004, 20000, 0x100, 0x44, mem.data());
              }),
              "");
    // The list that arms the census is itself number 1, so this one call prints two lines.
    EXPECT_EQ(err_of([&] { m2_device_diag_te_census(0xD0003, 15000, 0x100, 0x44, mem.data()); }),
              "[te-census] ARMED cmd=0xd0003 len=15000 buf=0x100\n"
              "[te-census] n=1 cmd=0xd0003 len=15000 buf=0x100 pc=0x44\n");
    std::string empties = err_of([&] {
        // These lists take the numbers 2 to 16. The number also counts lists that are not empty,
        // so the line appears at the fifteenth empty list. Words print with the lowest address
        // first: bytes a0 a1 a2 a3 give a0a1a2a3.
        for (int i = 0; i < 15; ++i) m2_device_diag_te_census(0xD0003, 0, 0x800, 0x48, mem.data());
    });
    EXPECT_EQ(empties, "[te-census] n=16 cmd=0xd0003 len=0 buf=0x800 pc=0x48 w[0..3]=a0a1a2a3 a4a5a6a7 a8a9aaab "
                       "acadaeaf\n");
    // Four words that end at the top of memory are shown; one byte further
    // up they would pass it, and zeros are shown.
    tessel::testbed::TestGuest guest;
    // 0x0FFFFFF0 + 16 = 0x10000000, the end of the memory, so the four words just fit.
    for (uint32_t i = 0; i < 16; ++i) guest.poke8(0x0FFFFFF0u + i, uint8_t(0xC0 + i));
    empties = err_of([&] {
        for (int i = 0; i < 16; ++i) m2_device_diag_te_census(0xD0003, 0, 0x0FFFFFF0u, 0x48, guest.mem());
    });
    EXPECT_EQ(empties, "[te-census] n=32 cmd=0xd0003 len=0 buf=0xffffff0 pc=0x48 w[0..3]=c0c1c2c3 c4c5c6c7 c8c9cacb "
                       "cccdcecf\n");
    empties = err_of([&] {
        for (int i = 0; i < 16; ++i) m2_device_diag_te_census(0xD0003, 0, 0x0FFFFFF1u, 0x48, guest.mem());
    });
    EXPECT_EQ(empties, "[te-census] n=48 cmd=0xd0003 len=0 buf=0xffffff1 pc=0x48 w[0..3]=00000000 00000000 00000000 "
                       "00000000\n");
    // So does a list at address 0, whatever the bytes there.
    for (uint32_t i = 0; i < 16; ++i) mem[i] = uint8_t(0xB0 + i);
    empties = err_of([&] {
        for (int i = 0; i < 16; ++i) m2_device_diag_te_census(0xD0003, 0, 0, 0x48, mem.data());
    });
    EXPECT_EQ(empties, "[te-census] n=64 cmd=0xd0003 len=0 buf=0 pc=0x48 w[0..3]=00000000 00000000 00000000 "
                       "00000000\n");
    const std::string rest = err_of([&] {
        // These 537 calls take the numbers 65 to 601. Lists that are not empty print each time,
        // and 601 is past the limit, which leaves 536 lines.
        for (int i = 64; i < 601; ++i) m2_device_diag_te_census(0xD0004, 8, 0x100, 0x4C, mem.data());
    });
    const std::vector<std::string> got = split(rest);
    ASSERT_EQ(got.size(), 600u - 64u);
    EXPECT_EQ(got.back(), "[te-census] n=600 cmd=0xd0004 len=8 buf=0x100 pc=0x4c\n");
}

}  // namespace
