// Triangle-engine device commands: control results, list submission into a
// bridge, state commands with their argument errors, and paced display.
#include <atomic>
#include <thread>

#include "devices/display/display_publication.h"
#include "devices/display/te_device.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "runtime/frame_pacing.h"
#include "support/recording_backend.h"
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
    // A list past the end of guest memory is dropped silently.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 0x0FFFFFF0, 0x20), 0u);
    EXPECT_EQ(bridge.queued_for_testing(), 3u);
    // Rejections leave the request idle.
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 0, 0, 8), kErrNoList);
    EXPECT_EQ(gk_te_execute_list(io, kInfo, 32, list, 8), kErrOptions);
    EXPECT_EQ(io_state(io), M2K_IO_IDLE);
    bridge.detach();
}

TEST_F(GfxDeviceTest, StateCommandArgumentErrors) {
    const Item io = ioreq();
    const Item color = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item depth = bitmap({10, 64, 11, 64, 12, 3, 1025, 1, 17, 0x600000});
    const Item v = view(6, 0, 0, 64, 64);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, color, 0, 0), kErrBitmap);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, v, 0, 0), kErrBadItem);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, color, 0, 0), kErrBadItem);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), kErrNoFrameBuffer);

    g_.poke32(0x220000, 0xABCD0000u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetZBuffer, 0, depth, 0x220000, 4), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, depth);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005_word, 0xABCD0000u);

    // Six bytes of clear data change bytes 0 to 5 of the clear words only.
    for (uint32_t i = 0; i < 4; ++i) g_gk.graphics.surface_words[i] = 0x11111111u;
    for (uint32_t i = 0; i < 6; ++i) g_.poke8(0x230000 + i, uint8_t(0xA0 + i));
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, color, 0x230000, 6), 0u);
    EXPECT_EQ(g_gk.graphics.surface_words[0], 0xA0A1A2A3u);
    EXPECT_EQ(g_gk.graphics.surface_words[1], 0xA4A51111u);
    EXPECT_EQ(g_gk.graphics.surface_words[2], 0x11111111u);

    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), kErrNoView);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0), 0u);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gk_live_item(v)->view_words[tessel::gfx::kViewBitmap], color);
    EXPECT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, 0xFFFFFFFF, 0, 0), 0u);
    EXPECT_EQ(g_gk.graphics.view_item, 0u);
    EXPECT_EQ(io_state(io), M2K_IO_IDLE);
}

TEST_F(GfxDeviceTest, PacedDisplayWaitsForTheAcknowledgement) {
    const Item io = ioreq();
    const Item fb = bitmap({10, 64, 11, 64, 1025, 1, 17, 0x500000});
    const Item v = view(6, 0, 0, 64, 64);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetFrameBuffer, 0, fb, 0, 0), 0u);
    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdSetView, 0, v, 0, 0), 0u);
    m2_guest_frame_pacing_set(1);
    const auto base = tessel::display::pacing_counts();

    ASSERT_EQ(gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0), 0u);
    std::atomic<bool> second_done{false};
    std::thread guest([&] {
        gk_te_state_command(io, kInfo, kCmdDisplayFrameBuffer, 0, 0, 0, 0);
        second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool blocked = !second_done;
    m2_guest_te_display_presented(0x500000);
    const bool released = wait_for([&] { return second_done.load(); });
    if (!released) m2_guest_display_handshake_reset();
    guest.join();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(released);
    const auto counts = tessel::display::pacing_counts();
    EXPECT_EQ(counts.published - base.published, 2u);
    EXPECT_EQ(counts.presented - base.presented, 1u);
    EXPECT_EQ(counts.refusals, base.refusals);
    EXPECT_EQ(counts.target, 0x500000u);

    // A mismatched acknowledgement is counted as a refusal and still releases.
    m2_guest_te_display_presented(0);
    EXPECT_EQ(m2_guest_te_display_refusals(), base.refusals + 1);
    EXPECT_EQ(tessel::display::pacing_counts().presented - base.presented, 2u);
    m2_guest_te_display_presented(0);  // nothing outstanding: no change
    EXPECT_EQ(m2_guest_te_display_refusals(), base.refusals + 1);
    m2_guest_frame_pacing_set(0);
}

}  // namespace
