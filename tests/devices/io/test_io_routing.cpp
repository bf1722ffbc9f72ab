// SendIO hands triangle-engine and MPEG commands to the device models with
// the arguments those models take: the tests see the models' own results.
#include "devices/display/mpeg_video_device.h"
#include "devices/display/te_device.h"
#include "test_io_fixture.h"
#include "tests/devices/diag_env.h"

using namespace io_test;

TEST_F(IoTest, TriangleEngineRejectionsComeFromTheDeviceAndLeaveTheRequestIdle) {
    struct Case {
        IoArgs args;
        uint32_t expected;
    };
    const Case cases[] = {
        {{.command = tessel::te::kCmdSetView, .offset = 0x1234}, tessel::te::kErrBadItem},
        {{.command = tessel::te::kCmdSetFrameBuffer, .offset = 0x5678}, tessel::te::kErrBadItem},
        {{.command = tessel::te::kCmdDisplayFrameBuffer}, tessel::te::kErrNoFrameBuffer},
        {{.command = tessel::te::kCmdExecuteList, .send = 0}, tessel::te::kErrNoList},
        {{.command = tessel::te::kCmdExecuteList, .options = 32, .send = kSend, .send_length = 8},
         tessel::te::kErrOptions},
    };
    for (const Case& c : cases) {
        const Item io = make_request();
        EXPECT_EQ(gk_SendIO(io, put_info(c.args)), c.expected) << std::hex << c.args.command;
        EXPECT_EQ(state(io), M2K_IO_IDLE) << std::hex << c.args.command;
    }
    // Clearing the view with "none" is accepted and completes at once.
    const Item io = make_request();
    EXPECT_EQ(gk_SendIO(io, put_info({.command = tessel::te::kCmdSetView, .offset = 0xFFFFFFFF})), 0u);
    EXPECT_EQ(state(io), M2K_IO_DONE);

    // An information block whose words up to the send length end at the top
    // of memory still reaches the device, its rejection as well.
    constexpr uint32_t kTop = 0x0FFFFFE8;
    for (const auto& [offset, expected] : {std::pair{0x1234u, tessel::te::kErrBadItem}, {0xFFFFFFFFu, 0u}}) {
        const uint32_t words[6] = {tessel::te::kCmdSetView, 0, 0, offset, 0, 0};
        for (uint32_t i = 0; i < 6; ++i) g_.poke32(kTop + 4 * i, words[i]);
        const Item top = make_request();
        EXPECT_EQ(gk_SendIO(top, kTop), expected) << std::hex << offset;
        EXPECT_EQ(state(top), expected ? M2K_IO_IDLE : M2K_IO_DONE) << std::hex << offset;
    }
}

// Only the state commands, up to DisplayFrameBuffer, reach the device's state
// handler: under the graphics IO trace each is a line, a control command
// that goes on past the control check (speed control 0) none.
TEST_F(IoTest, CommandsPastTheStateCommandsNeverReachTheStateHandler) {
    const devices_test::DiagEnv env({{"M2_GFX_IO_TRACE", "1"}});
    for (const auto& [command, traced] : {std::pair{tessel::te::kCmdDisplayFrameBuffer, true},
                                          std::pair{tessel::te::kCmdSpeedControl, false}}) {
        const Item io = make_request();
        const std::string out = stderr_of([&] { gk_SendIO(io, put_info({.command = command})); });
        EXPECT_EQ(out.find("[gfx-io]") != std::string::npos, traced) << std::hex << command << ": " << out;
    }
}

TEST_F(IoTest, MpegFrameReadsAndStreamWritesWaitInTheDeviceUntilAborted) {
    m2_mpeg_reset_buffers();
    const Item read = make_request();
    EXPECT_EQ(gk_SendIO(read, put_info({.command = M2_CMD_READ, .recv = kRecv, .recv_length = 0x79800})), 0u);
    const Item write = make_request();
    EXPECT_EQ(gk_SendIO(write, put_info({.command = M2_MPEGVIDEOCMD_WRITE}, kInfo + 0x100)), 0u);
    uint32_t reads = 0, writes = 0;
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(state(read), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(state(write), M2K_IO_IN_FLIGHT);

    EXPECT_EQ(gk_AbortIO(read), u(-1));
    EXPECT_EQ(gk_AbortIO(write), u(-1));
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(state(read), M2K_IO_DONE);
    EXPECT_EQ(state(write), M2K_IO_DONE);

    // A deleted request leaves the queue without being completed.
    const Item gone = make_request();
    EXPECT_EQ(gk_SendIO(gone, put_info({.command = M2_CMD_READ, .recv = kRecv, .recv_length = 0x79800})), 0u);
    gk_mpeg_forget_ioreq(gone);
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 0u);
}

// A frame read is a READ with a frame's receive length or one from the
// frame-read site; any other command with either stays with its own path
// (a block write to a non-file device is started and failed).
TEST_F(IoTest, OnlyAReadIsAFrameRead) {
    struct Case {
        const char* name;
        uint32_t command, recv_length, pc;
        bool frame_read;
    };
    const Case cases[] = {
        {"read from the frame-read site", M2_CMD_READ, 0x1000, M2_MPEG_FRAME_READ_PC, true},
        {"block write of a frame's length", M2_CMD_BLOCKWRITE, M2_MPEG_FRAME_BYTES, 0, false},
        {"block write from the frame-read site", M2_CMD_BLOCKWRITE, 2048, M2_MPEG_FRAME_READ_PC, false},
    };
    for (const Case& c : cases) {
        m2_mpeg_reset_buffers();
        const Item io = make_request();
        g_gk_selector_pc = c.pc;
        const uint32_t rc = gk_SendIO(io, put_info({.command = c.command, .recv = kRecv, .recv_length = c.recv_length}));
        g_gk_selector_pc = 0;
        uint32_t reads = 0, writes = 0;
        m2_guest_mpeg_pending_counts(&reads, &writes);
        EXPECT_EQ(reads, c.frame_read ? 1u : 0u) << c.name;
        EXPECT_EQ(rc, c.frame_read ? 0u : 0xD57B9010u) << c.name;
        EXPECT_EQ(state(io), c.frame_read ? M2K_IO_IN_FLIGHT : M2K_IO_DONE) << c.name;
        if (c.frame_read) {
            EXPECT_EQ(gk_AbortIO(io), u(-1)) << c.name;
        }
    }
}

// The MPEG buffer commands reach the device model through SendIO and DoIO
// alike: GETBUFFERINFO fills the receive buffer with the sizes for the
// picture the send buffer names, and so does ALLOCBUFFERS once it has set
// them up.
TEST_F(IoTest, MpegBufferCommandsReachTheDeviceThroughBothCalls) {
    g_.poke32(kSend, 576);
    g_.poke32(kSend + 4, 432);
    for (const bool synchronous : {false, true}) {
        SCOPED_TRACE(synchronous ? "DoIO" : "SendIO");
        m2_mpeg_reset_buffers();
        for (uint32_t i = 0; i < 8; ++i) g_.poke32(kRecv + 4 * i, 0xA5A5A5A5u);
        const IoArgs info_args{.command = M2_MPEGVIDEOCMD_GETBUFFERINFO, .send = kSend, .send_length = 16,
                               .recv = kRecv, .recv_length = 32};
        const Item info = make_request();
        const uint32_t at = put_info(info_args);
        EXPECT_EQ(synchronous ? gk_DoIO(info, at) : gk_SendIO(info, at), 0u);
        EXPECT_EQ(state(info), M2K_IO_DONE);
        EXPECT_EQ(g_.peek32(kRecv), 753664u);
        EXPECT_EQ(g_.peek32(kRecv + 16), 32768u);
        EXPECT_EQ(actual(info), 32u);

        for (uint32_t i = 0; i < 8; ++i) g_.poke32(kRecv + 4 * i, 0xA5A5A5A5u);
        IoArgs alloc_args = info_args;
        alloc_args.command = M2_MPEGVIDEOCMD_ALLOCBUFFERS;
        const Item alloc = make_request();
        const uint32_t at2 = put_info(alloc_args);
        EXPECT_EQ(synchronous ? gk_DoIO(alloc, at2) : gk_SendIO(alloc, at2), 0u);
        EXPECT_EQ(state(alloc), M2K_IO_DONE);
        EXPECT_EQ(g_.peek32(kRecv), 753664u);
        EXPECT_EQ(actual(alloc), 32u);
    }
    m2_mpeg_reset_buffers();
}

// A strip or reference buffer lent through SendIO or DoIO is held by the MPEG
// device: its request stays in flight until the device gives it back.
TEST_F(IoTest, LentMpegBuffersAreHeldByTheDeviceThroughBothCalls) {
    const struct {
        uint32_t command, buffer, length;
    } cases[] = {{M2_MPEGVIDEOCMD_SETSTRIPBUFFER, 0x800000, 32768}, {M2_MPEGVIDEOCMD_SETREFERENCEBUFFER, 0x900000, 0x2000}};
    for (const bool synchronous : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(synchronous ? "DoIO" : "SendIO");
            m2_mpeg_reset_buffers();
            const Item io = make_request();
            const uint32_t at = put_info({.command = c.command, .recv = c.buffer, .recv_length = c.length});
            EXPECT_EQ(synchronous ? gk_DoIO(io, at) : gk_SendIO(io, at), 0u) << std::hex << c.command;
            EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT) << std::hex << c.command;
        }
    m2_mpeg_reset_buffers();
}

// Only an MPEG read takes its send buffer's word as the destination bitmap:
// an MPEG write with a send buffer stays a stream write, and a block write
// with one is still started and failed.
TEST_F(IoTest, OnlyAnMpegReadNamesADestination) {
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t rc, writes, state;
    };
    const Case cases[] = {
        {"mpeg write", M2_MPEGVIDEOCMD_WRITE, 0, 1, M2K_IO_IN_FLIGHT},
        {"block write", M2_CMD_BLOCKWRITE, 0xD57B9010u, 0, M2K_IO_DONE},
    };
    for (const Case& c : cases) {
        m2_mpeg_reset_buffers();
        g_.poke32(kSend, 0x12348);
        const Item io = make_request();
        const uint32_t rc = gk_SendIO(io, put_info({.command = c.command, .send = kSend, .send_length = 4}));
        uint32_t reads = 0, writes = 0;
        m2_guest_mpeg_pending_counts(&reads, &writes);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(reads, 0u) << c.name;
        EXPECT_EQ(writes, c.writes) << c.name;
        EXPECT_EQ(state(io), c.state) << c.name;
        if (c.state == M2K_IO_IN_FLIGHT) {
            EXPECT_EQ(gk_AbortIO(io), u(-1)) << c.name;
        }
    }
}
