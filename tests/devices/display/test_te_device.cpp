// Triangle-engine device commands: control results, list submission into a
// bridge, state commands with their argument errors, and paced display.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "devices/display/display_publication.h"
#include "devices/display/display_restore.h"
#include "devices/display/te_device.h"
#include "devices/io/device_contract.h"
#include "devices/io/device_diag.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/frame_pacing.h"
#include "support/isolated_scenario.h"
#include "support/recording_backend.h"
#include "tests/devices/diag_env.h"
#include "test_gfx_fixture.h"

namespace {
using namespace gfx_test;

using namespace tessel::te;

constexpr uint32_t kInfo = 0x210000;

TEST(TeControl, ControlTable) {
    struct C {
        uint32_t cmd, options, offset, result;
        int32_t handled;
    } const cases[] = {
        {kCmdStep, 0, 0, kErrStep, 1},
        {kCmdSpeedControl, 0, 0, 0, 1},
        {kCmdSpeedControl, 3, 0, kErrUnsupported, 1},
        {kCmdSetVblAbortCount, 0, 5, kErrUnsupported, 1},
        {kCmdSetVblAbortCount, 0, 0xFFFFFFFF, kErrNegativeCount, 1},
        {kCmdGetIdleTime, 0, 0, kErrIdleTime, 1},
        {kCmdExecuteList, 0, 0, 0, 0},
    };
    for (const C& c : cases) {
        int32_t handled = -1;
        EXPECT_EQ(m2_te_control_command_result(c.cmd, c.options, c.offset, &handled), c.result) << std::hex << c.cmd;
        EXPECT_EQ(handled, c.handled);
    }
    EXPECT_EQ(m2_te_execute_list_reject(0, 0), kErrNoList);
    EXPECT_EQ(m2_te_execute_list_reject(0x1000, 32), kErrOptions);
    EXPECT_EQ(m2_te_execute_list_reject(0x1000, 31), 0u);
}

TEST_F(GfxDeviceTest, ExecuteListQueuesOneSubmission) {
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    const Item io = ioreq();
    const uint32_t list = 0x400000;
    g_.poke32(list, 0x10000000u | 0x8028u);  // one register write
    g_.poke32(list + 4, 0x300000);
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, list, 8), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 1u);

    // Empty lists reach the bridge only when they clear something.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 1, list, 0), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 2u);
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 2, list, 0), 0u);  // depth only
    EXPECT_EQ(bridge.queued_for_testing(), 3u);
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 4, list, 0), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 3u);
    EXPECT_EQ(bridge.stats().dropped, 0u) << "an empty list that clears nothing is not offered";
    // A list of one byte is offered as it is, and the bridge drops it.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, list, 1), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 3u);
    EXPECT_EQ(bridge.stats().dropped, 1u);
    // A list past the end of guest memory is dropped silently.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 0x0FFFFFF0, 0x20), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 3u);
    // One ending where device memory ends is queued.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, M2_DEVICE_MEMORY_LIMIT - 8, 8), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 4u);
    // So is one at the first byte after address 0, whatever the bridge then
    // makes of it.
    const auto offered = [&] { return bridge.queued_for_testing() + bridge.stats().dropped + bridge.stats().malformed; };
    const uint64_t before = offered();
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 1, 8), 0u);
    EXPECT_EQ(offered(), before + 1);
    // Rejections leave the request idle; the trace names each.
    {
        const devices_test::DiagEnv env({{"M2_GFX_IO_TRACE", "1"}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 0, 8), kErrNoList);
        EXPECT_EQ(gk_te_execute_list(io, kInfo, 32, list, 8), kErrOptions);
        const std::string err = testing::internal::GetCapturedStderr();
        char want[2][96];
        std::snprintf(want[0], sizeof want[0], "[te-command] cmd=%#x buf=0 options=0 -> %#x\n", kCmdExecuteList,
                      kErrNoList);
        std::snprintf(want[1], sizeof want[1], "[te-command] cmd=%#x buf=%#x options=0x20 -> %#x\n", kCmdExecuteList,
                      list, kErrOptions);
        for (const char* w : want) EXPECT_NE(err.find(w), std::string::npos) << w << err;
    }
    EXPECT_EQ(io_state(io), M2K_IO_IDLE);
    // Without a bound guest OS a list is accepted and offered to no one.
    m2_guest_kernel_unbind();
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, list, 8), 0u);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    EXPECT_EQ(bridge.queued_for_testing(), 4u);
    bridge.detach();
}

// Each state command hands the bridge the device's view, buffers and the
// view's viewport as they are after it.
TEST_F(GfxDeviceTest, StateCommandsReachTheBridge) {
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    const Item v = view(6, 5, 7, 64, 48);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0), 0u);
    EXPECT_EQ(bridge.graphics_state_for_testing().view_item, v);
    EXPECT_FALSE(bridge.graphics_state_for_testing().valid) << "no frame buffer yet";
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0, 0), 0u);
    tessel::BridgeGraphicsState st = bridge.graphics_state_for_testing();
    EXPECT_EQ(st.fb_item, color);
    EXPECT_EQ(st.z_item, 0u);
    EXPECT_EQ(st.viewport_x, 5);
    EXPECT_EQ(st.viewport_y, 7);
    EXPECT_TRUE(st.valid);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0, 0), 0u);
    EXPECT_EQ(bridge.graphics_state_for_testing().z_item, depth);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, 0xFFFFFFFFu, 0, 0), 0u);
    st = bridge.graphics_state_for_testing();
    EXPECT_EQ(st.fb_item, 0u);
    EXPECT_EQ(st.z_item, depth);
    EXPECT_FALSE(st.valid);
    bridge.detach();
}

// A frame buffer's clear words are what the next clearing list clears the
// colour buffer to, and a z buffer's fill word what it clears depth to.
TEST_F(GfxDeviceTest, TheBuffersClearWordsReachTheNextClear) {
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    for (uint32_t i = 0; i < 4; ++i) g_.poke32(0x230000 + 4 * i, 5 + i);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 16), 0u);
    ASSERT_EQ(gk_te_execute_list(io, kInfo, 1, 0x400000, 0), 0u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    ASSERT_EQ(be.count("clt_clear_color"), 1u);
    EXPECT_EQ(be.named("clt_clear_color")[0]->ints, (std::vector<int64_t>{5, 6, 7, 8}));
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    g_.poke32(0x230010, 0xDD);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0x230010, 4), 0u);
    ASSERT_EQ(gk_te_execute_list(io, kInfo, 2, 0x400000, 0), 0u);
    bridge.pump(0xFFFFFFFFu, nullptr);
    ASSERT_EQ(be.count("clt_clear_z"), 1u);
    EXPECT_EQ(be.named("clt_clear_z")[0]->ints[0], 0xDD);
    bridge.detach();
}

TEST_F(GfxDeviceTest, StateCommandArgumentErrors) {
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    const Item v = view(6, 0, 0, 64, 64);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, color, 0, 0), kErrBitmap);
    // Only a bitmap the engine may render into (tag 1025) is a buffer of it.
    const Item shown_only = bitmap({10, 64, 11, 64, 1024, 1, 17, 0x740000});
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, shown_only, 0, 0), kErrBitmap);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, v, 0, 0), kErrBadItem);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, color, 0, 0), kErrBadItem);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), kErrNoFrameBuffer);
    // A handle of another kind naming the same slot is no item of these.
    for (const uint32_t kind : {0x0u, 0x3u, 0x9u}) {
        EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, (v & ~0xFu) | kind, 0, 0), kErrBadItem) << kind;
        EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, (color & ~0xFu) | kind, 0, 0), kErrBadItem);
        EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, (depth & ~0xFu) | kind, 0, 0), kErrBadItem);
    }
    EXPECT_EQ(g_gk.graphics.view_item, 0u);

    g_.poke32(0x220000, 0xABCD0000u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0x220000, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, depth);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0xABCD0000u);

    // The fill word may be the last word below the device memory limit; a
    // short one reads as 0; -1 takes the z buffer away.
    const uint32_t top = M2_DEVICE_MEMORY_LIMIT;
    g_.poke32(top - 4, 0x5A5A5A5Au);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, top - 4, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0x5A5A5A5Au);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, top - 3, 4), static_cast<uint32_t>(-5));
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0x5A5A5A5Au);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, top - 2, 2), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0u);
    // No send buffer is no fill word; one at address 1 is read.
    g_.poke32(0, 0x12345678u);
    g_.poke8(4, 0x9A);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 1, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0x3456789Au);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, 0xFFFFFFFFu, 0x220000, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0x220000, 4), 0u);

    // Six bytes of clear data change bytes 0 to 5 of the clear words only.
    for (uint32_t i = 0; i < 4; ++i) g_gk.graphics.surface_words[i] = 0x11111111u;
    for (uint32_t i = 0; i < 6; ++i) g_.poke8(0x230000 + i, uint8_t(0xA0 + i));
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 6), 0u);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0xA0A1A2A3u);
    EXPECT_EQ(g_gk.graphics.surface_words[1], 0xA4A51111u);
    EXPECT_EQ(g_gk.graphics.surface_words[2], 0x11111111u);
    // A length without a send buffer reads no clear data (address 0 holds some).
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0, 6), 0u);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0xA0A1A2A3u);
    EXPECT_EQ(g_gk.graphics.surface_words[1], 0xA4A51111u);
    // One byte changes the first byte alone.
    g_.poke8(0x230010, 0x5B);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230010, 1), 0u);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0x5BA1A2A3u);
    EXPECT_EQ(g_gk.graphics.surface_words[1], 0xA4A51111u);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 6), 0u);
    // A command that is none of the four state commands is no error and
    // changes nothing.
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdStep, 0, 0xFFFFFFFFu, 0, 0), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0006, color);

    // Sixteen bytes of clear data may end where device memory ends; one byte
    // further is refused, leaving the frame buffer and its clear words.
    const Item other = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x700000});
    for (uint32_t i = 0; i < 16; ++i) g_.poke8(top - 16 + i, uint8_t(0xC0 + i));
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, other, top - 15, 16), static_cast<uint32_t>(-5));
    EXPECT_EQ(g_gk.graphics.bitmap_d0006, color);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0xA0A1A2A3u);
    EXPECT_EQ(g_gk.graphics.surface_words[3], 0x11111111u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, other, top - 16, 16), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0006, other);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0xC0C1C2C3u);
    EXPECT_EQ(g_gk.graphics.surface_words[3], 0xCCCDCECFu);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 6), 0u);

    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), kErrNoView);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0), 0u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gk_live_item(v)->view_words[tessel::gfx::kViewBitmap], color);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, 0xFFFFFFFF, 0, 0), 0u);
    EXPECT_EQ(g_gk.graphics.view_item, 0u);
    EXPECT_EQ(io_state(io), M2K_IO_IDLE);
}

// Under M2_GFX_IO_TRACE each state command is one [gfx-io] line; a frame
// buffer's line names its four clear words and a z buffer's its fill word.
TEST_F(GfxDeviceTest, TraceLinesCarryTheClearAndFillWords) {
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    const uint32_t words[4] = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};
    for (uint32_t i = 0; i < 4; ++i) g_.poke32(0x230000 + 4 * i, words[i]);
    setenv("M2_GFX_IO_TRACE", "1", 1);
    tessel::devdiag::reload();
    testing::internal::CaptureStderr();
    const uint32_t fb = gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 16);
    const uint32_t z = gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0x230004, 4);
    // The information block may end at the top of memory, not pass it.
    gk_te_state_command(io, 0x0FFFFFE8u, kCmdSetZBuffer, 0, depth, 0x230008, 4);
    gk_te_state_command(io, 0x0FFFFFE9u, kCmdSetZBuffer, 0, depth, 0x23000C, 4);
    // The options' two low bits are the clears each line names.
    gk_te_state_command(io, kInfo, kCmdSetZBuffer, 3, depth, 0x230000, 4);
    gk_te_state_command(io, kInfo, kCmdSetZBuffer, 2, depth, 0x230004, 4);
    const std::string out = testing::internal::GetCapturedStderr();
    unsetenv("M2_GFX_IO_TRACE");
    tessel::devdiag::reload();
    EXPECT_EQ(fb, 0u);
    EXPECT_EQ(z, 0u);
    EXPECT_NE(out.find(" send=0x230000/16 clearfb=0 clearz=0 fb_clear_words=(0x11223344,0x55667788,0x99aabbcc,0xddeeff00)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" send=0x230004/4 clearfb=0 clearz=0 z_fill_word=0x55667788\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" send=0x230008/4 clearfb=0 clearz=0 z_fill_word=0x99aabbcc\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" send=0x23000c/4"), std::string::npos) << out;
    EXPECT_NE(out.find(" send=0x230000/4 clearfb=1 clearz=1 z_fill_word=0x11223344\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" send=0x230004/4 clearfb=0 clearz=1 z_fill_word=0x55667788\n"), std::string::npos) << out;
}

// With the input switch each state command is one [gk-input] line naming
// the device's view, buffers, the view's viewport and the result, up to 64
// lines; the trace switch adds a [gfx-view] line when a frame is displayed.
TEST_F(GfxDeviceTest, StateCommandLinesNameTheViewportAndTheResult) {
    const devices_test::DiagEnv env({{"M2_STATE2_INPUT_PROV", "1"}, {"M2_GFX_IO_TRACE", "1"}});
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item v = view(6, -3, 7, 64, 48);
    const auto run = [](const std::function<void()>& f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    };
    char want[256];
    std::snprintf(want, sizeof want,
                  "[gk-input] TE command=%#x io=%#x offset=0x1 view=0 framebuffer=0 zbuffer=0 viewport=0,0 0x0 -> %d\n",
                  kCmdSetView, io, static_cast<int32_t>(kErrBadItem));
    std::string out = run([&] { gk_te_state_command(io, kInfo, kCmdSetView, 0, 1, 0, 0); });
    EXPECT_NE(out.find(want), std::string::npos) << out;

    run([&] { gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0); });
    out = run([&] { EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0, 0), 0u); });
    std::snprintf(want, sizeof want,
                  "[gk-input] TE command=%#x io=%#x offset=%#x view=%#x framebuffer=%#x zbuffer=0 viewport=-3,7 64x48 "
                  "-> 0\n",
                  kCmdSetFrameBuffer, io, color, v, color);
    EXPECT_NE(out.find(want), std::string::npos) << out;

    out = run([&] { EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u); });
    std::snprintf(want, sizeof want, "[gfx-view] display view=%#x bitmap=%#x buffer=0x500000\n", v, color);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("-> 0\n"), std::string::npos) << out;

    // Four lines so far; the 64th is the last.
    out = run([&] {
        for (int i = 0; i < 62; ++i) gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0);
    });
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("[gk-input] TE ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 60u);

    const devices_test::DiagEnv quiet({{"M2_GFX_IO_TRACE", "0"}});
    out = run([&] { EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u); });
    EXPECT_EQ(out.find("[gfx-view]"), std::string::npos) << "no trace switch: " << out;
}

// Every display runs on a thread of its own in a child process, so a display
// that never returns fails the scenario within a bound instead of hanging it.
TEST_F(GfxDeviceTest, PacedDisplayWaitsForTheAcknowledgement) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const Item io = ioreq();
        const Item fb = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
        const Item v = view(6, 0, 0, 64, 64);
        CHECK_THAT(c, gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, fb, 0, 0) == 0u);
        CHECK_THAT(c, gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0) == 0u);
        m2_guest_frame_pacing_set(1);
        const auto base = tessel::display::pacing_counts();
        const auto display = [io] { gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0); };

        CHECK_THAT(c, returns_within_bound(display));  // nothing outstanding yet
        auto second_done = std::make_shared<std::atomic<bool>>(false);
        std::thread([display, second_done] {
            display();
            second_done->store(true);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CHECK_THAT(c, !second_done->load());
        m2_guest_te_display_presented(0x500000);
        const bool released = wait_for([&] { return second_done->load(); });
        CHECK_THAT(c, released);
        if (!released) return;
        const auto counts = tessel::display::pacing_counts();
        CHECK_THAT(c, counts.published - base.published == 2u);
        CHECK_THAT(c, counts.presented - base.presented == 1u);
        CHECK_THAT(c, counts.refusals == base.refusals);
        CHECK_THAT(c, counts.target == 0x500000u);

        // A mismatched acknowledgement is counted as a refusal and still releases.
        m2_guest_te_display_presented(0);
        CHECK_THAT(c, m2_guest_te_display_refusals() == base.refusals + 1);
        CHECK_THAT(c, tessel::display::pacing_counts().presented - base.presented == 2u);
        m2_guest_te_display_presented(0);  // nothing outstanding: no change
        CHECK_THAT(c, m2_guest_te_display_refusals() == base.refusals + 1);
    });
}

// Under the trace switch each refused acknowledgement (another buffer, or
// none named) is one [te-ack] line, up to the trace cap for the life of the
// process; the count goes on past it. One with nothing outstanding is no
// acknowledgement at all.
TEST_F(GfxDeviceTest, RefusedAcknowledgementsAreTracedUpToTheCap) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        const devices_test::DiagEnv env({{"M2_GFX_IO_TRACE", "1"}, {"M2_GFX_IO_TRACE_MAX", "2"}});
        m2_guest_display_handshake_reset();
        const uint64_t base = m2_guest_te_display_refusals();
        const uint64_t presented = tessel::display::pacing_counts().presented;
        // Each request is acknowledged before the next, so none waits; one
        // that does fails the scenario at the bound.
        const auto ack = [&c](uint32_t target, uint32_t shown, bool outstanding = true) {
            if (outstanding) CHECK_THAT(c, returns_within_bound([target] { m2_display_paced_request(target); }));
            testing::internal::CaptureStderr();
            m2_guest_te_display_presented(shown);
            return testing::internal::GetCapturedStderr();
        };
        CHECK_THAT(c, ack(0x500000, 0x500000) == "");
        CHECK_THAT(c, ack(0x500000, 0x600000) == "[te-ack] refused te_target=0x500000 presented=0x600000 direct=0\n");
        CHECK_THAT(c, ack(0x500000, 0x600000, false) == "");
        CHECK_THAT(c, ack(0, 0) == "[te-ack] refused te_target=0 presented=0 direct=1\n");
        CHECK_THAT(c, ack(0x500000, 0) == "");
        CHECK_THAT(c, m2_guest_te_display_refusals() == base + 3);
        CHECK_THAT(c, tessel::display::pacing_counts().presented == presented + 4);
        tessel::devdiag::reload();
        CHECK_THAT(c, ack(0x500000, 0x600000) == "");
    });
}

// The guest-OS pool reset withdraws the publication and counts every
// outstanding request as presented, so the next request does not wait; a
// handshake reset counts them so too.
TEST_F(GfxDeviceTest, ThePoolResetReleasesAnOutstandingRequest) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        m2_guest_display_handshake_reset();
        CHECK_THAT(c, returns_within_bound([] { m2_display_paced_request(0x500000); }));
        const auto before = tessel::display::pacing_counts();
        CHECK_THAT(c, before.published == before.presented + 1);
        m2_display_reset_publication();
        const auto after = tessel::display::pacing_counts();
        CHECK_THAT(c, after.presented == after.published);
        CHECK_THAT(c, after.refusals == before.refusals);

        CHECK_THAT(c, returns_within_bound([] { m2_display_paced_request(0x500000); }));
        CHECK_THAT(c, tessel::display::pacing_counts().published == after.published + 1);
        m2_guest_display_handshake_reset();
        const auto shaken = tessel::display::pacing_counts();
        CHECK_THAT(c, shaken.presented == shaken.published);
        CHECK_THAT(c, shaken.published == after.published + 1);
    });
}

// Counts the condition waits of every thread from here on.
std::atomic<int>& count_cond_waits() {
    static std::atomic<int> waits{0};
    waits = 0;
    tessel::diag::GateHooks gate;
    gate.cond_wait = [](pthread_cond_t* cond, pthread_mutex_t* mutex) {
        waits.fetch_add(1);
        return pthread_cond_wait(cond, mutex);
    };
    tessel::diag::install_gate(gate);
    return waits;
}

// A paced request of 0x500000, then one of 0x600000 on a thread of its own
// (`on_thread` runs first there), which has to wait for the first's
// acknowledgement: `while_waiting` runs once it waits, then 0x500000 is
// acknowledged. True when the second request returned within the bound.
bool second_request_waits_for_the_first(boot_test::Checks& c, void (*on_thread)(),
                                        const std::function<void()>& while_waiting) {
    m2_guest_display_handshake_reset();
    std::atomic<int>& waits = count_cond_waits();
    CHECK_THAT(c, returns_within_bound([] { m2_display_paced_request(0x500000); }));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, on_thread] {
        on_thread();
        m2_display_paced_request(0x600000);
        done->store(true);
    }).detach();
    CHECK_THAT(c, wait_for([&] { return waits.load() > 0; }));
    while_waiting();
    m2_guest_te_display_presented(0x500000);
    const bool released = wait_for([&] { return done->load(); });
    CHECK_THAT(c, released);
    return released;
}

// A request made while the previous frame is still outstanding waits for
// its acknowledgement and then names its own buffer: the next
// acknowledgement of that buffer is accepted.
TEST_F(GfxDeviceTest, ARequestThatWaitedNamesItsOwnTarget) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        const uint64_t refusals = m2_guest_te_display_refusals();
        if (!second_request_waits_for_the_first(c, [] {}, [] {})) return;
        CHECK_THAT(c, tessel::display::pacing_counts().target == 0x600000u);
        m2_guest_te_display_presented(0x600000);
        CHECK_THAT(c, m2_guest_te_display_refusals() == refusals);
        tessel::diag::install_gate({});
    });
}

// A guest task whose request has to wait gives up the run token while it
// waits, so other tasks run, and holds it again when it returns.
TEST_F(GfxDeviceTest, AWaitingRequestLendsTheRunTokenAndTakesItBack) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        static M2Kernel* k = new M2Kernel;
        m2k_init(k);
        k->tasks[0].in_use = 1;
        k->tasks[0].ready = 1;
        k->tasks[0].has_thread = 1;
        k->run_token_holder = 0;
        const auto holder = [] {
            m2k_lock(k);
            const int32_t h = k->run_token_holder;
            m2k_unlock(k);
            return h;
        };
        const bool released = second_request_waits_for_the_first(
            c, [] { m2k_set_current_task(k, &k->tasks[0]); }, [&] { CHECK_THAT(c, holder() == -1); });
        if (released) CHECK_THAT(c, holder() == 0);
        tessel::diag::install_gate({});
    });
}

}  // namespace

namespace {

// The fields a save state must bring back for a bitmap or a view item.
struct ItemFields {
    uint32_t bitmap[15];
    uint32_t view[13];
    uint32_t owner, flags0, flags1, in_list;
};

ItemFields fields_of(const GuestItemRecord& r) {
    ItemFields f{};
    const uint32_t bitmap[15] = {r.bitmap_width,       r.bitmap_height,      r.bitmap_type,
                                 r.bitmap_flags,       r.bitmap_buffer,      r.bitmap_clip_x,
                                 r.bitmap_clip_y,      r.bitmap_clip_width,  r.bitmap_clip_height,
                                 r.bitmap_buffer_size, r.bitmap_alloc_flags, r.bitmap_alloc_care_mask,
                                 r.bitmap_alloc_state_bits, r.bitmap_link,   r.tag12_value};
    std::copy(std::begin(bitmap), std::end(bitmap), f.bitmap);
    std::copy(std::begin(r.view_words), std::end(r.view_words), f.view);
    f.owner = r.view_owner;
    f.flags0 = r.view_flags[0];
    f.flags1 = r.view_flags[1];
    f.in_list = r.in_view_list;
    return f;
}

bool same(const ItemFields& a, const ItemFields& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Leaves only what the runtime block of a state carries: the slot's use,
// type and generation.
void forget_fields(Item it) {
    GuestItemRecord& r = *gk_live_item(it);
    GuestItemRecord kept{};
    kept.in_use = r.in_use;
    kept.content_type = r.content_type;
    kept.generation = r.generation;
    r = kept;
}

}  // namespace

// The submission trace: one line per list from the chosen frame on, the
// first list's words once, and with the count switch a frame's totals when
// it held more than 16 lists.
TEST_F(GfxDeviceTest, TheSubmissionTraceShowsListsFromItsFrameOn) {
    const devices_test::DiagEnv env(
        {{"M2_TE_SUBMIT_TRACE", "1"}, {"M2_TE_SUBMIT_TRACE_FROM", "3"}, {"M2_TE_SUBMIT_COUNT", "1"}});
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    const Item io = ioreq();
    const uint32_t list = 0x400000;
    g_.poke32(list, 0x10008028u);
    g_.poke32(list + 4, 0x300000);
    const auto frame_of_lists = [&](uint32_t frame, int lists) {
        g_.poke32(kFrameWord, frame);
        testing::internal::CaptureStderr();
        for (int i = 0; i < lists; ++i) gk_te_execute_list(io, kInfo, 0, list, 8);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(frame_of_lists(2, 1), "");
    const std::string three = frame_of_lists(3, 17);
    EXPECT_EQ(three.find("[te-raw-submit] n=1 frame=3 buf=0x400000 len=8 end=0x400008 te="), 0u) << three;
    EXPECT_NE(three.find("[te-hdr] frame=3 buf=0x400000 len=8: 10008028 00300000\n"), std::string::npos) << three;
    EXPECT_EQ(three.find("[te-hdr]", three.find("[te-hdr]") + 1), std::string::npos) << "the words are shown once";
    EXPECT_NE(three.find("[te-raw-submit] n=17 frame=3 "), std::string::npos);
    EXPECT_EQ(three.find("[te-submit]"), std::string::npos) << "frame 2 held one list";
    const std::string four = frame_of_lists(4, 16);
    EXPECT_NE(four.find("[te-submit] frame=3 lists=17 bytes=136\n"), std::string::npos) << four;
    EXPECT_EQ(four.find("[te-hdr]"), std::string::npos) << "the words are shown once";
    EXPECT_NE(four.find("[te-raw-submit] n=33 frame=4 "), std::string::npos);
    const std::string five = frame_of_lists(5, 1);
    EXPECT_EQ(five.find("[te-submit]"), std::string::npos) << "16 lists are not many";
    bridge.detach();
}

// A frame's totals are shown when its lists held more than 64 KB, even in
// one list.
TEST_F(GfxDeviceTest, TheSubmissionCountShowsAFrameOfMoreThan64KB) {
    const devices_test::DiagEnv env({{"M2_TE_SUBMIT_COUNT", "1"}});
    const Item io = ioreq();
    const auto frame_of = [&](uint32_t frame, uint32_t bytes) {
        g_.poke32(kFrameWord, frame);
        testing::internal::CaptureStderr();
        gk_te_execute_list(io, kInfo, 0, 0x400000, bytes);
        return testing::internal::GetCapturedStderr();
    };
    frame_of(0, 8);  // whatever frame was open is closed
    std::string out;
    out += frame_of(1, 65536);
    out += frame_of(2, 65536);
    out += frame_of(3, 65537);
    out += frame_of(4, 8);  // leaves a small frame open
    EXPECT_EQ(out, "[te-submit] frame=3 lists=1 bytes=65537\n");
}

// A list that ends on the last byte of device memory still has its words
// shown.
TEST_F(GfxDeviceTest, TheSubmissionTraceShowsTheWordsOfAListAtTheEndOfMemory) {
    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    g_.poke32(kFrameWord, 1);
    // So does one at address 1, the lowest a list may start at.
    for (const uint32_t list : {M2_DEVICE_MEMORY_LIMIT - 8, 1u}) {
        const devices_test::DiagEnv env({{"M2_TE_SUBMIT_TRACE", "1"}});
        g_.poke32(list, 0x10008028u);
        g_.poke32(list + 4, 0x300000);
        testing::internal::CaptureStderr();
        gk_te_execute_list(ioreq(), kInfo, 0, list, 8);
        std::string err = testing::internal::GetCapturedStderr();
        // Reads past main RAM carry their own notices, which split the line.
        for (size_t at; (at = err.find("[recomp] ")) != std::string::npos;) err.erase(at, err.find('\n', at) + 1 - at);
        char want[96];
        std::snprintf(want, sizeof want, "[te-hdr] frame=1 buf=%#x len=8: 10008028 00300000\n", list);
        EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    g_.poke32(1, 0);
    g_.poke32(5, 0);
    bridge.detach();
}

// With the submission switches off a list goes out without the frame word
// being read, so read provenance shows no such read of the host's.
TEST_F(GfxDeviceTest, ASubmissionWithItsTracesOffLeavesTheFrameWordUnread) {
    devices_test::GuestReads reads;
    g_gk_active_cpu = g_.ctx();
    const Item io = ioreq();
    g_.poke32(0x400000, 0x10008028u);
    g_.poke32(0x400004, 0x300000);
    const auto frame_reads = [&](uint32_t send_len) {
        const std::vector<uint32_t> read =
            reads.during([&] { EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 0x400000, send_len), 0u); });
        return std::count(read.begin(), read.end(), kFrameWord);
    };
    EXPECT_EQ(frame_reads(8), 0);
    const devices_test::DiagEnv env({{"M2_TE_SUBMIT_COUNT", "1"}});
    EXPECT_EQ(frame_reads(8), 1) << "the count is kept per frame";
}

// A rebuild starts from no graphics words: with no record to take them from
// they all read 0, whatever they held before.
TEST_F(GfxDeviceTest, ARebuildWithoutRecordsClearsTheGraphicsWords) {
    g_gk.graphics = GkGraphicsWords{0x1238, 0x2018, 0x3028, 7, {1, 2, 3, 4}};
    gk_display_state_rebuild();
    const GkGraphicsWords& g = g_gk.graphics;
    EXPECT_EQ(g.view_item, 0u);
    EXPECT_EQ(g.bitmap_d0006, 0u);
    EXPECT_EQ(g.bitmap_d0005, 0u);
    EXPECT_EQ(g.bitmap_d0005_word, 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g.surface_words[i], 0u) << i;
}

// What a save writes into the guest's mirror areas brings the bitmaps, the
// view and the device words back after a load, and the bridge learns the
// buffers, the view and the surfaces again. A record whose item no longer
// matches its slot is left alone.
TEST_F(GfxDeviceTest, DisplayStateComesBackFromTheMirrorRecords) {
    const Item io = ioreq();
    const Item fb = bitmap({10, 64, 11, 48, 1025, 1, 17, 0x500000});
    const Item z = bitmap({10, 64, 11, 48, 12, 3, 1025, 1, 17, 0x600000});
    const Item spare = bitmap({10, 32, 11, 32, 1025, 1, 17, 0x700000});
    const Item stale = bitmap({10, 16, 11, 16, 1025, 1, 17, 0x780000});
    const Item gone = bitmap({10, 16, 11, 16, 1025, 1, 17, 0x7C0000});
    const Item v = view(6, 8, 4, 64, 48);
    gk_live_item(v)->view_owner = 0x1234;
    gk_live_item(v)->view_flags[0] = 5;
    gk_live_item(v)->view_flags[1] = 6;
    gk_live_item(v)->in_view_list = 1;
    g_.poke32(0x220000, 0xABCD0000u);
    for (uint32_t i = 0; i < 16; ++i) g_.poke8(0x230000 + i, uint8_t(0x10 + i));
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, z, 0x220000, 4), 0u);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, fb, 0x230000, 16), 0u);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0), 0u);
    for (uint32_t i = 9; i < 13; ++i) gk_live_item(v)->view_words[i] = 0x100 + i;  // every word distinct
    for (const Item b : {fb, z, spare, stale}) {
        GuestItemRecord& r = *gk_live_item(b);
        r.bitmap_alloc_flags = b + 1;
        r.bitmap_alloc_care_mask = b + 2;
        r.bitmap_alloc_state_bits = b + 3;
        r.bitmap_link = b + 4;
        r.tag12_value = b + 5;
    }
    const GkGraphicsWords words = g_gk.graphics;
    const Item items[] = {fb, z, spare, stale, v};
    ItemFields before[5];
    for (int i = 0; i < 5; ++i) before[i] = fields_of(*gk_live_item(items[i]));

    const auto record_of = [](Item b) { return GK_VIEW_MIRROR_BASE + 0x100 * tessel::gfx::item_slot(b); };
    for (uint32_t off = 68; off < 92; off += 4) g_.poke32(record_of(spare) + off, 0xEEEEEEEEu);
    gk_display_state_publish();
    // A bitmap in neither role writes zero roles, Z word and clear words; the
    // Z buffer's record has no clear words and the frame buffer's no Z word.
    for (uint32_t off = 68; off < 92; off += 4) EXPECT_EQ(g_.peek32(record_of(spare) + off), 0u) << off;
    for (uint32_t off = 76; off < 92; off += 4) EXPECT_EQ(g_.peek32(record_of(z) + off), 0u) << off;
    EXPECT_EQ(g_.peek32(record_of(fb) + 72), 0u);
    const uint32_t stale_record = record_of(stale);
    g_.poke32(stale_record + 4, stale + 0x1000);  // another generation's record
    for (const Item it : items) forget_fields(it);
    // A bitmap deleted after the save leaves its record behind, whole; its
    // slot, free now, keeps its type and generation and stays empty.
    forget_fields(gone);
    GuestItemRecord& gone_slot = g_gk.items[tessel::gfx::item_slot(gone)];
    gone_slot.in_use = 0;
    g_gk.graphics = GkGraphicsWords{};

    tessel::test::RecordingBackend be;
    tessel::GuestCltBridge bridge(&be);
    gk_display_state_rebuild();
    EXPECT_TRUE(same(fields_of(gone_slot), ItemFields{}));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (items[i] == stale)
            EXPECT_TRUE(same(fields_of(*gk_live_item(stale)), ItemFields{}));
        else
            EXPECT_TRUE(same(fields_of(*gk_live_item(items[i])), before[i]));
    }
    EXPECT_EQ(g_gk.graphics.bitmap_d0006, fb);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, z);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0xABCD0000u);
    EXPECT_EQ(g_gk.graphics.view_item, v);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g_gk.graphics.surface_words[i], words.surface_words[i]) << i;
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0x10111213u);
    EXPECT_EQ(g_gk.graphics.surface_words[3], 0x1C1D1E1Fu);

    std::map<uint32_t, std::pair<uint32_t, uint32_t>> spans;
    for (const tessel::CltFbSpan& s : bridge.spans_for_testing()) spans[s.item] = {s.address, s.size};
    const auto size_of = [](Item it) { return gk_live_item(it)->bitmap_buffer_size; };
    EXPECT_EQ(spans, (std::map<uint32_t, std::pair<uint32_t, uint32_t>>{{fb, {0x500000u, size_of(fb)}},
                                                                        {z, {0x600000u, size_of(z)}},
                                                                        {spare, {0x700000u, size_of(spare)}}}));
    const tessel::BridgeGraphicsState st = bridge.graphics_state_for_testing();
    EXPECT_TRUE(st.valid);
    EXPECT_EQ(st.view_item, v);
    EXPECT_EQ(st.fb_item, fb);
    EXPECT_EQ(st.z_item, z);
    EXPECT_EQ(st.surface[3], 0x500000u);  // the frame buffer's address
    EXPECT_EQ(st.surface[5], 0x600000u);  // the Z buffer's address
    bridge.detach();
}

// Only the shown view's record says so, and any nonzero word there makes a
// view the shown one again; without a guest context nothing is published.
TEST_F(GfxDeviceTest, TheShownViewIsMarkedInItsOwnRecordOnly) {
    const Item io = ioreq();
    const Item shown = view(6, 8, 4, 64, 48);
    const Item other = view(6, 8, 4, 32, 24);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, shown, 0, 0), 0u);
    gk_display_state_publish();
    const auto mark_at = [](Item v) { return GK_BITMAP_MIRROR_BASE + 0x80 * tessel::gfx::item_slot(v) + 76; };
    EXPECT_EQ(g_.peek32(mark_at(shown)), 1u);
    EXPECT_EQ(g_.peek32(mark_at(other)), 0u);
    g_.poke32(mark_at(shown), 0);
    g_.poke32(mark_at(other), 0x01000000u);
    gk_display_state_rebuild();
    EXPECT_EQ(g_gk.graphics.view_item, other);

    PPCContext* const saved = g_gk.context;
    g_.poke32(mark_at(other), 0x77u);
    g_gk.context = nullptr;
    gk_display_state_publish();
    g_gk.context = saved;
    EXPECT_EQ(g_.peek32(mark_at(other)), 0x77u);

    // Nor is anything rebuilt without a context, or one without memory.
    PPCContext bare{};
    for (PPCContext* c : {static_cast<PPCContext*>(nullptr), &bare}) {
        g_gk.context = c;
        gk_display_state_rebuild();
        g_gk.context = saved;
        EXPECT_EQ(g_gk.graphics.view_item, other) << (c ? "no memory" : "no context");
    }
}

// The graphics IO trace starts at its frame, shows the frame and Z buffers
// an executed list draws into (zeros for none), and stops at its cap with
// one notice. The notice is once per process, so the trace runs in a fresh
// one.
TEST_F(GfxDeviceTest, GfxIoTraceFromItsFrameUpToItsCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const devices_test::DiagEnv env(
            {{"M2_GFX_IO_TRACE", "1"}, {"M2_GFX_IO_TRACE_MAX", "4"}, {"M2_GFX_IO_TRACE_FROM", "0x5"}});
        const Item io = ioreq();
        const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
        const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
        const Item v = view(6, 0, 0, 64, 64);
        const uint32_t list = 0x400000;
        g_.poke32(list, 0x10008028u);
        g_.poke32(list + 4, 0x300000);
        g_.poke32(kInfo + 12, 0x24);
        g_gk_selector_pc = 0x7788;
        const auto err = [](const std::function<void()>& f) {
            testing::internal::CaptureStderr();
            f();
            return testing::internal::GetCapturedStderr();
        };
        g_.poke32(kFrameWord, 4);
        CHECK_THAT(c, err([&] { gk_te_execute_list(io, kInfo, 1, list, 8); }) == "");
        g_.poke32(kFrameWord, 5);
        CHECK_THAT(c, gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0) == 0u);  // line 1
        CHECK_THAT(c, gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0, 0) == 0u);  // line 2
        char want[400];
        std::snprintf(want, sizeof want,
                      "[gfx-io] n=3 frame=5 pc=0x7788 io=%#x cmd=0xd0003 opts=0x1 offset=0x24 send=0x400000/8 "
                      "clearfb=1 clearz=0 fb_item=%#x fb_buf=0x500000 fb_type=1 zb_item=0 zb_buf=0 zb_type=0 "
                      "view=%#x\n",
                      io, color, v);
        CHECK_THAT(c, err([&] { gk_te_execute_list(io, kInfo, 1, list, 8); }) == want);
        const std::string out = err([&] { gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0, 0); });
        CHECK_THAT(c, out.find("[gfx-io] n=4 frame=5 pc=0x7788 io=") == 0u);
        CHECK_THAT(c, err([&] { gk_te_execute_list(io, kInfo, 2, list, 8); }) == "[gfx-io] cap reached at 4 entries\n");
        CHECK_THAT(c, err([&] { gk_te_execute_list(io, kInfo, 2, list, 8); }) == "");
    });
}

// With a Z buffer the list line names it.
TEST_F(GfxDeviceTest, GfxIoTraceNamesTheZBuffer) {
    const devices_test::DiagEnv env({{"M2_GFX_IO_TRACE", "1"}});
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 12, 2, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0, 0), 0u);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0, 0), 0u);
    g_.poke32(kInfo + 12, 0);
    testing::internal::CaptureStderr();
    gk_te_execute_list(io, kInfo, 0, 0x400000, 8);
    const std::string out = testing::internal::GetCapturedStderr();
    char want[200];
    std::snprintf(want, sizeof want,
                  " clearfb=0 clearz=0 fb_item=%#x fb_buf=0x500000 fb_type=2 zb_item=%#x zb_buf=0x600000 zb_type=3 "
                  "view=0\n",
                  color, depth);
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

// The clear and fill words are named only when the sent block holds them
// whole inside guest memory: a frame buffer's four words, a z buffer's one.
TEST_F(GfxDeviceTest, TraceLinesNameTheWordsOnlyWhenTheBlockHoldsThem) {
    const devices_test::DiagEnv env({{"M2_GFX_IO_TRACE", "1"}});
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    // Before any buffer is set an executed list's line names none.
    const uint32_t list = 0x400000;
    g_.poke32(list, 0x10008028u);
    g_.poke32(list + 4, 0x300000);
    testing::internal::CaptureStderr();
    gk_te_execute_list(io, kInfo, 1, list, 8);
    const std::string none = testing::internal::GetCapturedStderr();
    EXPECT_NE(none.find(" fb_item=0 fb_buf=0 fb_type=0 zb_item=0 zb_buf=0 zb_type=0 view=0\n"), std::string::npos)
        << none;
    for (uint32_t i = 0; i < 16; ++i) {
        g_.poke8(0x0FFFFFF0u + i, uint8_t(0xA0 + i));
        g_.poke8(1 + i, uint8_t(0x10 + i));
    }
    g_.poke32(0x230000, 0x01020304u);
    const std::string fb_words = " fb_clear_words=(0xa0a1a2a3,0xa4a5a6a7,0xa8a9aaab,0xacadaeaf)";
    const struct {
        uint32_t command;
        Item item;
        uint32_t send, len;
        std::string extra;
    } cases[] = {
        {kCmdSetFrameBuffer, color, 0x0FFFFFF0u, 16, fb_words},
        {kCmdSetFrameBuffer, color, 0x0FFFFFF0u, 15, ""},
        {kCmdSetFrameBuffer, color, 0x0FFFFFF1u, 16, ""},
        {kCmdSetFrameBuffer, color, 0, 16, ""},
        {kCmdSetFrameBuffer, color, 1, 16, " fb_clear_words=(0x10111213,0x14151617,0x18191a1b,0x1c1d1e1f)"},
        {kCmdSetZBuffer, depth, 0x0FFFFFFCu, 4, " z_fill_word=0xacadaeaf"},
        {kCmdSetZBuffer, depth, 0x0FFFFFFCu, 3, ""},
        {kCmdSetZBuffer, depth, 0x0FFFFFFDu, 4, ""},
        {kCmdSetZBuffer, depth, 0, 4, ""},
        {kCmdSetZBuffer, depth, 1, 4, " z_fill_word=0x10111213"},
        {kCmdSetZBuffer, depth, 0x230000, 4, " z_fill_word=0x1020304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command << " " << c.send << "/" << c.len);
        testing::internal::CaptureStderr();
        gk_te_state_command(io, kInfo, c.command, 0, c.item, c.send, c.len);
        const std::string out = testing::internal::GetCapturedStderr();
        char tail[64];
        std::snprintf(tail, sizeof tail, " send=%#x/%u clearfb=0 clearz=0", c.send, c.len);
        EXPECT_NE(out.find(tail + c.extra + "\n"), std::string::npos) << out;
    }
}
