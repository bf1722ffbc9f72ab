// Device-layer diagnostic switches and caps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devices/io/device_diag.h"
#include "tests/devices/diag_env.h"
#include "support/isolated_scenario.h"

namespace {

using devices_test::DiagEnv;

size_t lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(DeviceDiag, CapZeroAllowsOneRefusalLine) {
    DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}, {"M2_DEVICE_CMD_TRACE_MAX", "0"}});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) m2_device_diag_refusal(0x40004, "TIMERCMD_SETTIME_VBL", 0x1234, 1, 0xD57B9010u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(out), 1u);
    EXPECT_EQ(out,
              "[device-command] cmd=0x40004 name=TIMERCMD_SETTIME_VBL class=0x4 pc=0x1234 disposition=unmodelled -> "
              "0xd57b9010\n");
}

TEST(DeviceDiag, SwitchParsing) {
    {
        DiagEnv env({{"M2_GFX_IO_TRACE", "0"}});
        EXPECT_FALSE(tessel::devdiag::switches().gfx_io_trace);
        testing::internal::CaptureStderr();
        m2_device_diag_te_list_reject(0xD0003, 0, 0, 0xD1C53103u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        DiagEnv env({{"M2_GFX_IO_TRACE", "yes"}, {"M2_GFX_IO_TRACE_MAX", "9999"}, {"M2_DEVICE_CMD_TRACE_MAX", "0x10"}});
        EXPECT_TRUE(tessel::devdiag::switches().gfx_io_trace);
        EXPECT_EQ(tessel::devdiag::switches().gfx_io_max, 512u);
        EXPECT_EQ(tessel::devdiag::switches().device_cmd_max, 16u);
        // The graphics trace also turns the device-form lines on.
        testing::internal::CaptureStderr();
        m2_device_diag_form(0x70007, "MPEGVIDEOCMD_SETSTRIPBUFFER", "setstripbuffer_valid", 0x10, 0, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[device-form] cmd=0x70007 name=MPEGVIDEOCMD_SETSTRIPBUFFER form=setstripbuffer_valid pc=0x10 -> "
                  "0\n");
    }
    EXPECT_EQ(tessel::devdiag::switches().device_cmd_max, 256u);
    {
        DiagEnv env({{"M2_DEVICE_CMD_TRACE", "n"}});
        EXPECT_FALSE(tessel::devdiag::switches().device_cmd_trace);
    }
}


// A reload reads the switches once; later changes to the environment are
// not seen until the next reload, even when nothing read them before.
TEST(DeviceDiag, SwitchesReadAtAReloadStayLatched) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_GFX_IO_TRACE", "1", 1);
        tessel::devdiag::reload();
        setenv("M2_GFX_IO_TRACE", "0", 1);
        CHECK_THAT(c, tessel::devdiag::switches().gfx_io_trace);
    });
}

}  // namespace
