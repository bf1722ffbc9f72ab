#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/display/graphics_folio.h"
#include "devices/display/mpeg_video_device.h"
#include "kernel/os/gk_heap.h"
#include "test_io_fixture.h"
#include "tests/devices/diag_env.h"

using namespace io_test;

TEST_F(IoTest, CommandsOutsideTheTableAreRefusedAsUnknown) {
    const Item io = make_request();
    const uint32_t r = gk_SendIO(io, put_info({.command = 0x12345}));
    EXPECT_EQ(r, 0xD57B900Cu);
    int32_t result = 0;
    EXPECT_EQ(state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(u(result), 0xD57B900Cu);
    EXPECT_EQ(error(io), 0xD57B900Cu);
    EXPECT_EQ(gk_CheckIO(io), 0xD57B900Cu);
}

TEST_F(IoTest, BlockWriteToANonFileDeviceIsStartedAndFailed) {
    const Item io = make_request();
    g_.poke32(mirror(io) + M2_IOREQ_MIRROR_ACTUAL, 77);
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_CMD_BLOCKWRITE, .recv = kRecv, .recv_length = 2048})),
              0xD57B9010u);
    EXPECT_EQ(actual(io), 0u);
    EXPECT_EQ(flags(io), 1u);
    EXPECT_EQ(error(io), 0xD57B9010u);
    int32_t result = 0;
    EXPECT_EQ(state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(u(result), 0xD57B9010u);
    EXPECT_EQ(gk_CheckIO(io), 0xD57B9010u);
}

TEST_F(IoTest, ARefusalOfARequestInFlightLeavesItAsItWas) {
    const Item io = make_request();
    ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
    g_.poke32(mirror(io) + M2_IOREQ_MIRROR_ERROR, 0x1234);
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_CMD_BLOCKWRITE})), 0xD57B9010u);
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(error(io), 0x1234u);
    EXPECT_EQ(flags(io), 0u);
    // A modelled command on it: immediate completion refuses the restart.
    EXPECT_EQ(gk_SendIO(io, put_info({.command = 0xD0009})), u(-4));
}

TEST_F(IoTest, CheckIOReportsEachState) {
    const Item io = make_request();
    EXPECT_EQ(gk_CheckIO(io), u(-4));  // never sent
    EXPECT_EQ(gk_CheckIO(io + 0x1000), u(-1));
    ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
    EXPECT_EQ(gk_CheckIO(io), 0u);
    g_.poke32(mirror(io) + M2_IOREQ_MIRROR_FLAGS, 0xABCD0000);
    ASSERT_EQ(m2k_complete_io(k_, io, 5), 5);
    EXPECT_EQ(gk_CheckIO(io), 1u);
    EXPECT_EQ(flags(io), 0xABCD0001u);

    // A request that ended in an error shows the error in its record too.
    const Item failed = make_request();
    ASSERT_EQ(m2k_arm_io(k_, failed, 0, 0), 0);
    g_.poke32(mirror(failed) + M2_IOREQ_MIRROR_ERROR, 0x1234);
    ASSERT_EQ(m2k_complete_io(k_, failed, -7), -7);
    EXPECT_EQ(gk_CheckIO(failed), u(-7));
    EXPECT_EQ(error(failed), u(-7));
    EXPECT_EQ(flags(failed), 1u);
}

TEST_F(IoTest, SendIOWithoutAnArgumentBlockCompletesAtOnce) {
    const Item io = make_request();
    EXPECT_EQ(gk_SendIO(io, 0), 0u);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    const Item io2 = make_request();
    EXPECT_EQ(gk_SendIO(io2, 0x0FFFFFF0), 0u);
    EXPECT_EQ(state(io2), M2K_IO_DONE);
}

TEST_F(IoTest, ModelledCommandsNoDeviceConsumesCompleteWithZeroAndMoveTheTePointers) {
    const Item io = make_request();
    EXPECT_EQ(gk_SendIO(io, put_info({.command = 0xD0009, .send = kSend, .send_length = 0x40, .user = 0x55})), 0u);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(g_gk.te_write_pointer, kSend + 0x40);
    EXPECT_EQ(g_gk.te_read_pointer, kSend + 0x40);
    EXPECT_EQ(k_->ioreqs[(io >> 4) & 0x7F].user_data, 0x55u);
}

TEST_F(IoTest, DeviceStatusWritesItsRecordAndActualCount) {
    const Item io = make_request();
    for (uint32_t i = 0; i < 48; ++i) g_.poke8(kRecv + i, 0xEE);
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_CMD_STATUS, .recv = kRecv, .recv_length = 64})), 0u);
    EXPECT_EQ(g_.peek32(kRecv + 4), 40u);
    EXPECT_TRUE(g_.all_zero(kRecv, 4));
    EXPECT_TRUE(g_.all_zero(kRecv + 8, 32));
    EXPECT_EQ(g_.peek8(kRecv + 40), 0xEE);
    EXPECT_EQ(actual(io), 40u);
    EXPECT_EQ(state(io), M2K_IO_DONE);

    const Item io2 = make_request();
    EXPECT_EQ(gk_SendIO(io2, put_info({.command = M2_CMD_STATUS, .recv = kRecv, .recv_length = 6})), 0xD57B900Du);
    const Item io3 = make_request();
    EXPECT_EQ(gk_SendIO(io3, put_info({.command = M2_CMD_STATUS, .recv = 0x0FFFFFF0, .recv_length = 40})), u(-5));
}

TEST_F(IoTest, DoIORefusesUnmodelledCommandsAndCompletesModelledOnes) {
    const Item io = make_request();
    EXPECT_EQ(gk_DoIO(io, put_info({.command = M2_CMD_BLOCKWRITE})), 0xD57B9010u);
    EXPECT_EQ(error(io), 0xD57B9010u);
    const Item io2 = make_request();
    EXPECT_EQ(gk_DoIO(io2, put_info({.command = 0xD0003, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(state(io2), M2K_IO_DONE);
    EXPECT_EQ(g_gk.te_write_pointer, kSend + 8);
}

// Under the device-command trace a refused command names itself: a listed
// command the devices do not model as unmodelled, one nobody lists as
// undocumented, each with the code the request gets.
TEST_F(IoTest, RefusedCommandLinesNameTheirDisposition) {
    const devices_test::DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}});
    const struct {
        uint32_t command;
        const char* shown;
    } cases[] = {
        {M2_CMD_BLOCKWRITE, " disposition=unmodelled -> 0xd57b9010\n"},
        {0x7F0099, " disposition=undocumented -> "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const Item io = make_request();
        uint32_t rc = 0;
        const std::string out = stderr_of([&] { rc = gk_DoIO(io, put_info({.command = c.command})); });
        EXPECT_NE(rc, 0u);
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    }
}

// DoIO reads the command word only where the whole word lies in guest
// memory: an argument block at the last word is read, one a byte later is not.
TEST_F(IoTest, DoIOReadsTheCommandOnlyWhereItsWordFits) {
    const devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
    g_.poke32(0x0FFFFFFCu, 0x00070001u);
    const Item io = make_request();
    const std::string last = stderr_of([&] { gk_DoIO(io, 0x0FFFFFFCu); });
    EXPECT_NE(last.find(" cmd=0x70001\n"), std::string::npos) << last;
    const Item io2 = make_request();
    const std::string past = stderr_of([&] { gk_DoIO(io2, 0x0FFFFFFDu); });
    EXPECT_EQ(past.find("[mpeg-doio]"), std::string::npos) << past;
}

// An MPEG request's line shows the first word of its options block; with no
// options block it shows 0, whatever address 0 holds.
TEST_F(IoTest, MpegRequestLinesShowTheOptionsWord) {
    const devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
    g_.poke32(0, 0x5A5A5A5Au);
    g_.poke32(kSend + 0x100, 0x77u);
    for (const auto& [options, shown] : {std::pair{0u, " opts=0 flags=0 "}, std::pair{kSend + 0x100, " flags=0x77 "}}) {
        const Item io = make_request();
        const std::string out = stderr_of(
            [&] { gk_SendIO(io, put_info({.command = M2_MPEGVIDEOCMD_WRITE, .options = options})); });
        EXPECT_NE(out.find("[gk-sendio-mpeg]"), std::string::npos) << out;
        EXPECT_NE(out.find(shown), std::string::npos) << out;
    }
    g_.poke32(0, 0);
}

// A frame read has it too; other commands that reach the device have none.
TEST_F(IoTest, OnlyMpegRequestsHaveTheMpegRequestLine) {
    const devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
    const struct {
        uint32_t command, recv_length;
        bool line;
    } cases[] = {{M2_MPEGVIDEOCMD_WRITE, 0, true},
                 {M2_CMD_READ, M2_MPEG_FRAME_BYTES, true},
                 {0xD0009, 0, false},
                 {M2_CMD_STATUS, 0, false}};
    for (const auto& c : cases) {
        const Item io = make_request();
        const std::string out =
            stderr_of([&] { gk_SendIO(io, put_info({.command = c.command, .recv_length = c.recv_length})); });
        EXPECT_EQ(out.find("[gk-sendio-mpeg]") != std::string::npos, c.line) << std::hex << c.command << "\n" << out;
    }
}

TEST_F(IoTest, WaitIOPublishesTheResult) {
    const Item io = make_request();
    ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
    ASSERT_EQ(m2k_complete_io(k_, io, -7), -7);
    EXPECT_EQ(gk_WaitIO(io), u(-7));
    EXPECT_EQ(error(io), u(-7));
    EXPECT_EQ(flags(io), 1u);

    const Item io2 = make_request();
    g_.poke32(mirror(io2) + M2_IOREQ_MIRROR_FLAGS, 0x80000000);
    ASSERT_EQ(gk_SendIO(io2, 0), 0u);
    EXPECT_EQ(gk_WaitIO(io2), 0u);
    EXPECT_EQ(flags(io2), 0x80000001u);
}

// With the wait switch on, WaitIO from either of the two simulation wait
// sites prints the request's state and result before the wait; from any
// other site it prints nothing.
TEST_F(IoTest, WaitLinesComeFromTheSimulationWaitSitesOnly) {
    const devices_test::DiagEnv env({{"M2_SIMWAIT_DIAG", "1"}});
    for (const uint32_t pc : {0xB8ECu, 0xB8EDu, 0xB9ACu, 0xB9ABu}) {
        const Item io = make_request();
        ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
        ASSERT_EQ(m2k_complete_io(k_, io, -3), -3);
        g_gk_selector_pc = pc;
        const std::string out = stderr_of([&] { EXPECT_EQ(gk_WaitIO(io), u(-3)); });
        g_gk_selector_pc = 0;
        char want[64];
        std::snprintf(want, sizeof want, "pc=%#x io=%#x", pc, io);
        if (pc == 0xB8EC || pc == 0xB9AC) {
            EXPECT_NE(out.find(std::string("[simwait] ") + (pc == 0xB8EC ? "n=1 " : "n=2 ") + want), std::string::npos)
                << out;
            EXPECT_NE(out.find(" pre_state=2 pre_status=-3\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("[simwait]"), std::string::npos) << std::hex << pc << out;
        }
    }
}

TEST_F(IoTest, AbortIOEndsARequestInFlightOnly) {
    const Item io = make_request();
    EXPECT_EQ(gk_AbortIO(io), u(-4));
    ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
    EXPECT_EQ(gk_AbortIO(io), u(-1));
    EXPECT_EQ(error(io), u(-1));
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(gk_AbortIO(0x7FF3), u(-1));
    // A request already done keeps its record.
    g_.poke32(mirror(io) + M2_IOREQ_MIRROR_ERROR, 0x12345678u);
    EXPECT_EQ(gk_AbortIO(io), u(M2K_ERR_STATE));
    EXPECT_EQ(error(io), 0x12345678u);
}

// DoIO serves the microsecond clock at once: a time set is the time read.
TEST_F(IoTest, DoIOSetsAndReadsTheMicrosecondClock) {
    const uint64_t saved = gk_time_base_offset_ticks;
    g_.poke32(kSend, 5000);
    g_.poke32(kSend + 4, 0);
    const Item set = make_request();
    EXPECT_EQ(gk_DoIO(set, put_info({.command = M2_TIMERCMD_SETTIME_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(state(set), M2K_IO_DONE);
    const Item get = make_request();
    g_.poke32(kRecv, 0xA5A5A5A5u);
    EXPECT_EQ(gk_DoIO(get, put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8})), 0u);
    EXPECT_EQ(actual(get), 8u);
    EXPECT_GE(g_.peek32(kRecv), 5000u);
    EXPECT_LT(g_.peek32(kRecv), 5100u);
    // Only address 0 means "no IoInfo": one at address 1 is read like any other.
    const Item low = make_request();
    g_.poke32(kRecv, 0xA5A5A5A5u);
    EXPECT_EQ(gk_DoIO(low, put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8}, 1)), 0u);
    gk_time_base_offset_ticks = saved;
    EXPECT_EQ(actual(low), 8u);
    EXPECT_GE(g_.peek32(kRecv), 5000u);
    EXPECT_LT(g_.peek32(kRecv), 5100u);
}

// Called on its own, the argument check takes no request whose IoInfo is
// absent or runs past the memory's end.
TEST_F(IoTest, TheArgumentCheckNeedsAWholeIoInfo) {
    for (const uint32_t info : {0u, 0x0FFFFFE0u}) {
        const Item io = make_request();
        EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_CMD_STATUS), 0) << std::hex << info;
        EXPECT_NE(state(io), M2K_IO_DONE) << std::hex << info;
    }
}

TEST_F(IoTest, StaleHandlesNeverWriteAnotherRequestsRecord) {
    const Item io = make_request();
    ASSERT_EQ(m2k_delete_ioreq(k_, io), 0);
    const Item reused = make_request();
    ASSERT_EQ((reused >> 4) & 0x7F, (io >> 4) & 0x7F);
    g_.poke32(mirror(reused) + M2_IOREQ_MIRROR_ERROR, 0x99);
    EXPECT_EQ(gk_WaitIO(io), u(-1));
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_CMD_BLOCKWRITE})), 0xD57B9010u);
    EXPECT_EQ(error(reused), 0x99u);
    EXPECT_EQ(gk_live_io_mirror(io), 0u);
    EXPECT_EQ(gk_live_io_mirror(reused), mirror(reused));
}

// An unmodelled command is refused only when its IoInfo's command word lies
// in memory; one whose word runs past the end is left alone.
TEST_F(IoTest, UnmodelledCommandsAreRefusedOnlyWithAReadableCommandWord) {
    constexpr uint32_t kLast = 0x0FFFFFFCu;
    g_.poke32(kLast, M2_CMD_WRITE);
    const Item io = make_request();
    EXPECT_EQ(gk_refuse_unmodelled_device_command(io, kLast + 2), 0);
    EXPECT_EQ(state(io), M2K_IO_IDLE);
    EXPECT_EQ(gk_refuse_unmodelled_device_command(io, kLast), M2_DEV_ERR_UNMODELLED);
    EXPECT_EQ(state(io), M2K_IO_DONE);
}

// The argument form carries each word of the IoInfo as it stands.
TEST_F(IoTest, ArgumentFormCarriesTheIoInfoWords) {
    const Item io = make_request();
    const uint32_t info = put_info({.command = M2_CMD_READ, .options = 0x11, .offset = 0x22, .send = 0x33,
                                    .send_length = 0x44, .recv = 0x55, .recv_length = 0x66});
    DeviceArgumentForm f{};
    DeviceOptionsRecord o{};
    gk_build_device_argument_form(io, info, M2_CMD_READ, &f, &o);
    EXPECT_EQ((std::vector<uint32_t>{f.command, f.options, f.offset, f.send_buffer, f.send_length, f.recv_buffer,
                                     f.recv_length, f.memory_limit, f.file_device}),
              (std::vector<uint32_t>{M2_CMD_READ, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, M2_DEVICE_MEMORY_LIMIT, 0}));
}

// An MPEG read or write carries a record of its options block for any
// nonzero options word, however odd; other commands carry none.
TEST_F(IoTest, MpegOptionsRecordFollowsTheOptionsWord) {
    struct Case {
        uint32_t command, options;
        DeviceOptionsRecord want;  // present, aligned, in range, words +16 and +20
    };
    constexpr uint32_t kOptions = kSend + 0x100;
    g_.poke32(kOptions + 16, 0x16);
    g_.poke32(kOptions + 20, 0x20);
    const Case cases[] = {
        {M2_MPEGVIDEOCMD_WRITE, 0, {0, 0, 0, 0, 0}},
        {M2_MPEGVIDEOCMD_WRITE, 1, {1, 0, 1, 0, 0}},
        {M2_MPEGVIDEOCMD_READ, kOptions, {1, 1, 1, 0x16, 0x20}},
        {M2_MPEGVIDEOCMD_READ, 0x0FFFFFEC, {1, 1, 0, 0, 0}},
        {M2_CMD_READ, kOptions, {0, 0, 0, 0, 0}},
    };
    const Item io = make_request();
    for (const Case& c : cases) {
        const uint32_t info = put_info({.command = c.command, .options = c.options});
        DeviceArgumentForm f{};
        DeviceOptionsRecord o{};
        gk_build_device_argument_form(io, info, c.command, &f, &o);
        EXPECT_EQ((std::vector<uint32_t>{o.present, o.aligned, o.in_range, o.word16, o.word20}),
                  (std::vector<uint32_t>{c.want.present, c.want.aligned, c.want.in_range, c.want.word16,
                                         c.want.word20}))
            << std::hex << c.command << " " << c.options;
    }
}

TEST_F(IoTest, TheRequestAfterAllSlotsAreTakenFailsWithItsLine) {
    std::vector<Item> items;
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        items.push_back(make_request());
        ASSERT_NE(items.back(), 0u) << i;
    }
    g_gk_selector_pc = 0x4321;
    Item extra = 1;
    const std::string err = stderr_of([&] { extra = gk_CreateIOReq(0, 0, 0x1238, 0x5001); });
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(err, "[gk_CreateIOReq] FAIL pc=0x4321 device=0x1238 reply_port=0x5001 live=128/128\n");
}

// A request that is made shows in the stream and input traces with its
// caller, device, reply port and handle; with neither trace on it prints
// nothing.
TEST_F(IoTest, AMadeRequestShowsInTheTraces) {
    g_gk_selector_pc = 0x4321;
    for (const char* trace : {"M2_MPEG_TRACE", "M2_STATE2_INPUT_PROV"}) {
        SCOPED_TRACE(trace);
        const devices_test::DiagEnv env({{trace, "1"}});
        Item io = 0;
        const std::string err = stderr_of([&] { io = gk_CreateIOReq(0, 0, 0x1238, 0x5001); });
        ASSERT_NE(io, 0u);
        char want[128];
        std::snprintf(want, sizeof want, "[gk_CreateIOReq] pc=0x4321 device=0x1238 reply_port=0x5001 -> handle=%#x\n",
                      io);
        EXPECT_EQ(err, want);
    }
    Item io = 0;
    EXPECT_EQ(stderr_of([&] { io = gk_CreateIOReq(0, 0, 0x1238, 0x5001); }), "");
    EXPECT_NE(io, 0u);
    g_gk_selector_pc = 0;
}

// Under the list census every request sent is counted with its caller's pc
// once a large list has armed it; before that, and without the census, no
// line.
TEST_F(IoTest, SentListsAreCountedByTheCensus) {
    const auto census = [](const std::string& err) {
        std::string out;
        for (size_t at = 0; (at = err.find("[te-census]", at)) != std::string::npos;) {
            const size_t end = err.find('\n', at);
            out += err.substr(at, end - at + 1);
            at = end;
        }
        return out;
    };
    const auto send = [&](uint32_t length) {
        const Item io = make_request();
        return census(stderr_of([&] {
            gk_SendIO(io, put_info({.command = M2_TE_CMD_EXECUTELIST, .send = kSend, .send_length = length}));
        }));
    };
    g_gk_selector_pc = 0x4444;
    EXPECT_EQ(send(16000), "");
    {
        const devices_test::DiagEnv env({{"M2_TECENSIS", "1"}});
        EXPECT_EQ(send(8), "");
        EXPECT_EQ(send(16000),
                  "[te-census] ARMED cmd=0xd0003 len=16000 buf=0x210000\n"
                  "[te-census] n=1 cmd=0xd0003 len=16000 buf=0x210000 pc=0x4444\n");
        EXPECT_EQ(send(8), "[te-census] n=2 cmd=0xd0003 len=8 buf=0x210000 pc=0x4444\n");
    }
    g_gk_selector_pc = 0;
}

// On a kernel that has stopped no request is made, and the line counts no
// live requests.
TEST_F(IoTest, ARequestOnAStoppedKernelFailsWithNoneLive) {
    ASSERT_NE(make_request(), 0u);
    m2k_destroy(k_);
    Item io = 1;
    const std::string err = stderr_of([&] { io = gk_CreateIOReq(0, 0, 0x1238, 0); });
    EXPECT_EQ(io, 0u);
    EXPECT_NE(err.find(" live=0/128\n"), std::string::npos) << err;
}

TEST_F(IoTest, RequestsWithoutAReplyPortSignalBitThree) {
    const Item io = make_request();
    EXPECT_EQ(k_->ioreqs[(io >> 4) & 0x7F].completion_signal, M2K_SIGNAL_IO_DEFAULT);
    EXPECT_EQ(k_->ioreqs[(io >> 4) & 0x7F].device, 0x1238u);
    EXPECT_EQ(gk_CreateIOReq(0, 0, 0x1238, 0x0), io + 0x1010);  // next slot, next generation
}

TEST_F(IoTest, DeviceStackListHoldsOneNode) {
    constexpr uint32_t out = 0x230000;
    EXPECT_EQ(gk_CreateDeviceStackList(0x8000, 0), u(-1));
    // The out word may lie anywhere from 64 KB to the last word of memory.
    for (const uint32_t at : {0xFFFFu, 0x0FFFFFFDu}) EXPECT_EQ(gk_CreateDeviceStackList(at, 0), u(-1)) << at;
    for (const uint32_t at : {0x10000u, 0x0FFFFFFCu}) {
        g_.poke32(at, 0);
        ASSERT_EQ(gk_CreateDeviceStackList(at, 0), 0u) << at;
        EXPECT_NE(g_.peek32(at), 0u) << at;
        EXPECT_EQ(gk_DeleteDeviceStackList(g_.peek32(at)), 0u);
    }
    ASSERT_EQ(gk_CreateDeviceStackList(out, 0), 0u);
    const uint32_t list = g_.peek32(out);
    ASSERT_NE(list, 0u);
    const uint32_t node = list + 16;
    EXPECT_EQ(g_.peek32(list + 4), node);
    EXPECT_EQ(g_.peek32(list + 12), node);
    EXPECT_EQ(g_.peek32(node), list + 8);
    EXPECT_EQ(g_.peek32(node + 4), list + 4);
    EXPECT_EQ(g_.peek32(node + 24), node);
    EXPECT_EQ(g_.peek32(node + 36), node);
    EXPECT_EQ(gk_DeleteDeviceStackList(list), 0u);
    // A list made again in the same, dirtied block has its other node words cleared.
    for (uint32_t off = 0; off < 80; off += 4) g_.poke32(list + off, 0xA5A5A5A5u);
    ASSERT_EQ(gk_CreateDeviceStackList(out, 0), 0u);
    ASSERT_EQ(g_.peek32(out), list);
    for (const uint32_t off : {8u, 12u, 16u, 20u, 28u, 32u}) EXPECT_EQ(g_.peek32(node + off), 0u) << off;
    for (const uint32_t off : {0u, 8u}) EXPECT_EQ(g_.peek32(list + off), 0u) << "list word " << off;
    EXPECT_EQ(gk_DeleteDeviceStackList(list), 0u);
    EXPECT_EQ(gk_DeleteDeviceStackList(0), u(-1));
    // Any list address from 1 to 0x0FFFFFF0 is taken; one with no block frees nothing.
    for (const uint32_t at : {1u, 0x0FFFFFF0u}) EXPECT_EQ(gk_DeleteDeviceStackList(at), 0u) << at;
    EXPECT_EQ(gk_OpenDeviceStack(0x1000), 0u);
    EXPECT_EQ(gk_OpenDeviceStack(0x0FFFFFFD), u(-1));
    EXPECT_EQ(gk_OpenDeviceStack(0x0FFFFFFC), 0u);
    EXPECT_EQ(gk_OpenDeviceStack(0), u(-1));
    EXPECT_EQ(gk_OpenDeviceStack(1), 0u);
    EXPECT_EQ(gk_CloseDeviceStack(1), 0u);
    EXPECT_EQ(gk_DeleteDeviceStackList(0x0FFFFFF1), u(-1));
    EXPECT_EQ(gk_CloseDeviceStack(0x0FFFFFFC), 0u);
    EXPECT_EQ(gk_CloseDeviceStack(0x0FFFFFFD), u(-1));
    EXPECT_EQ(gk_CloseDeviceStack(0), u(-1));
    EXPECT_EQ(gk_CloseDeviceStack(5), 0u);
}

// With no room left in the guest heap no list is made: nothing is written,
// neither the list words nor the out word.
TEST_F(IoTest, AStackListWithoutHeapRoomIsRefused) {
    constexpr uint32_t out = 0x230000;
    constexpr uint32_t whole = tessel::gk::kHeapEnd - tessel::gk::kHeapBase;
    const uint32_t all = gk_heap_alloc_masked(whole, 0, 0, 0, "test");
    ASSERT_NE(all, 0u);
    for (uint32_t at = 0; at < 80; at += 4) g_.poke32(at, 0xA5A5A5A5u);
    g_.poke32(out, 0x5A5A5A5Au);
    uint32_t r = 0;
    stderr_of([&] { r = gk_CreateDeviceStackList(out, 0); });
    EXPECT_EQ(r, u(M2_DEV_ERR_NO_MEMORY));
    EXPECT_EQ(g_.peek32(out), 0x5A5A5A5Au);
    for (uint32_t at = 0; at < 80; at += 4) EXPECT_EQ(g_.peek32(at), 0xA5A5A5A5u) << at;
    gk_heap_free(all, static_cast<int32_t>(whole));
    ASSERT_EQ(gk_CreateDeviceStackList(out, 0), 0u);
    EXPECT_EQ(gk_DeleteDeviceStackList(g_.peek32(out)), 0u);
}

TEST_F(IoTest, CreatingAStackListPrintsItsLineUnderTheInputSwitch) {
    constexpr uint32_t out = 0x230000;
    g_gk_selector_pc = 0x4C10;
    std::string printed;
    {
        devices_test::DiagEnv env({{"M2_STATE2_INPUT_PROV", "1"}});
        printed = stderr_of([&] {
            ASSERT_EQ(gk_CreateDeviceStackList(out, 0), 0u);
            ASSERT_EQ(gk_OpenDeviceStack(g_.peek32(out)), 0u);
        });
    }
    const uint32_t list = g_.peek32(out);
    char line[160];
    std::snprintf(line, sizeof line, "[gk_CreateDeviceStackList] pc=0x4c10 listOut_ea=%#x -> list_ea=%#x node_ea=%#x\n",
                  out, list, list + 16);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    std::snprintf(line, sizeof line, "[gk_OpenDeviceStack] pc=0x4c10 ds_ea=%#x\n", list);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_EQ(gk_DeleteDeviceStackList(list), 0u);
}

// Writes through the device layer stop at the end of memory: nothing reaches
// the out-of-range store, and nothing is reported as a stray access.
TEST_F(IoTest, GuestWordWritesPastTheEndOfMemoryAreDropped) {
    constexpr uint32_t last = 0x0FFFFFFC;
    g_.poke32(last, 0x11223344);
    const std::string printed = stderr_of([] { tessel::io::put_guest_word(0x0FFFFFFE, 0x5A5A5A5A); });
    EXPECT_EQ(printed.find("OOB guest access"), std::string::npos) << printed;
    EXPECT_NE(m2_oob_shadow_read(0x0FFFFFFE), 0x5A5A5A5Au);
    EXPECT_EQ(g_.peek32(last), 0x11223344u);
    EXPECT_EQ(tessel::io::guest_word(0x0FFFFFFE), 0u);
}

// Handles with bit 0x800 set name no request, so they have no record to read,
// whatever the record of the slot their low bits point at holds.
TEST_F(IoTest, CompletionWordsOfAHandleWithoutARecordAreZero) {
    const uint32_t slot1 = mirror(0x13);
    g_.poke32(slot1 + M2_IOREQ_MIRROR_ACTUAL, 7);
    g_.poke32(slot1 + M2_IOREQ_MIRROR_FLAGS, 0x10001);
    g_.poke32(slot1 + M2_IOREQ_MIRROR_ERROR, 0x80000001);
    for (uint32_t at = 0; at < 0x100; at += 4) g_.poke32(at, 0x5A5A5A5Au);  // not read as a record at 0
    uint32_t a = 9, f = 9, e = 9;
    m2_guest_ioreq_completion(0x813, &a, &f, &e);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(e, 0u);
    for (uint32_t at = 0; at < 0x100; at += 4) g_.poke32(at, 0);
    m2_guest_ioreq_completion(0x13, &a, &f, &e);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(f, 0x10001u);
    EXPECT_EQ(e, 0x80000001u);
}

// A microsecond timer request reads its eight-byte time from any send buffer
// from 1 up, and refuses a microsecond count over one second.
TEST_F(IoTest, MicrosecondTimerRequestsCheckTheTimeInTheirSendBuffer) {
    struct Case {
        uint32_t send, micros;
        int32_t result;
    };
    const Case cases[] = {
        {1, 1000000, 0},
        {1, 0x7FFFFFFF, M2_DEV_ERR_BAD_ARGUMENT},
        {1, 1000001, M2_DEV_ERR_BAD_ARGUMENT},
        {kSend, 1000000, 0},
        {kSend, 1000001, M2_DEV_ERR_BAD_ARGUMENT},
        {0x0FFFFFF8, 1000001, M2_DEV_ERR_BAD_ARGUMENT},  // the time in the last two words
    };
    for (const uint32_t command : {M2_TIMERCMD_DELAY_USEC, M2_TIMERCMD_SETTIME_USEC, M2_TIMERCMD_DELAYUNTIL_USEC}) {
        for (const Case& c : cases) {
            const Item io = make_request();
            g_.poke32(c.send, 0);
            g_.poke32(c.send + 4, c.micros);
            const uint32_t info = put_info({.command = command, .send = c.send, .send_length = 8});
            EXPECT_EQ(gk_apply_device_argument_form(io, info, command), c.result)
                << std::hex << command << " send " << c.send << " us " << c.micros;
            m2k_delete_ioreq(k_, io);
        }
    }
}

// An MPEG write whose options block does not fit in memory is malformed,
// even with the words a read past the end gives as zero.
TEST_F(IoTest, AnMpegOptionsBlockPastTheEndOfMemoryIsMalformed) {
    for (const uint32_t options : {0x0FFFFFE8u, 0x0FFFFFECu}) {
        const Item io = make_request();
        const uint32_t info = put_info({.command = M2_MPEGVIDEOCMD_WRITE, .options = options});
        EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_MPEGVIDEOCMD_WRITE),
                  options == 0x0FFFFFE8u ? 0 : M2_DEV_ERR_BAD_ARGUMENT)
            << std::hex << options;
        m2k_delete_ioreq(k_, io);
    }
}

// An MPEG write whose options block holds a nonzero word at +16 or +20 is
// malformed; one with both words clear is taken.
TEST_F(IoTest, AnMpegWriteOptionsBlockWithEitherTailWordSetIsMalformed) {
    constexpr uint32_t kOptions = kSend;
    struct Case {
        uint32_t word16, word20;
        int32_t result;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, M2_DEV_ERR_BAD_ARGUMENT}, {0, 1, M2_DEV_ERR_BAD_ARGUMENT}};
    for (const Case& c : cases) {
        const Item io = make_request();
        for (uint32_t i = 0; i < 24; i += 4) g_.poke32(kOptions + i, 0);
        g_.poke32(kOptions + 16, c.word16);
        g_.poke32(kOptions + 20, c.word20);
        const uint32_t info = put_info({.command = M2_MPEGVIDEOCMD_WRITE, .options = kOptions});
        EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_MPEGVIDEOCMD_WRITE), c.result)
            << std::hex << "+16 " << c.word16 << " +20 " << c.word20;
        m2k_delete_ioreq(k_, io);
    }
}

// A control request reads its tag list from 40 bytes into its send buffer.
TEST_F(IoTest, ControlRequestsJudgeTheTagListInTheirSendBuffer) {
    struct Case {
        const char* name;
        uint32_t length;
        std::vector<uint32_t> pairs;
        int32_t result;
        uint32_t skew = 0;  // bytes the send buffer lies past a word boundary
        uint32_t pc = 0;    // the calling site
    };
    const std::vector<uint32_t> still = {15, 0, 13, 16, 11, 576, 12, 432, 24, 0, 19, 0, 0, 0};
    const Case cases[] = {
        {"m2 mode", 200, {24, 0, 0, 0}, 0},
        // The still set-up list is taken whole from its own calling site only.
        {"still set-up", 200, still, 0, 0, 0x2038C},
        {"still set-up elsewhere", 200, still, M2_DEV_ERR_UNMODELLED, 0, 0x1000},
        {"unaligned buffer", 200, {24, 0, 0, 0}, M2_DEV_ERR_BAD_ARGUMENT, 2},
        {"vsize", 256, {11, 576, 12, 432, 0, 0}, 0},
        {"bad depth", 200, {13, 8, 0, 0}, M2_DEV_ERR_BAD_ARGUMENT},
        {"unknown tag", 200, {3, 0, 0, 0}, M2_DEV_ERR_BAD_ARGUMENT},
        {"too short", 8, {24, 0, 0, 0}, M2_DEV_ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        const Item io = make_request();
        const uint32_t send = kSend + c.skew;
        for (uint32_t i = 0; i < c.pairs.size(); ++i) g_.poke32(send + 40 + 4 * i, c.pairs[i]);
        const uint32_t info = put_info({.command = M2_MPEGVIDEOCMD_CONTROL, .send = send, .send_length = c.length});
        g_gk_selector_pc = c.pc;
        EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_MPEGVIDEOCMD_CONTROL), c.result) << c.name;
        g_gk_selector_pc = 0;
        m2k_delete_ioreq(k_, io);
    }
}

// A control request too short for a tag list, or without a send buffer, is
// refused without its tag words being read.
TEST_F(IoTest, AControlRequestWithoutRoomForTagsReadsNone) {
    devices_test::GuestReads reads;
    g_gk_active_cpu = g_.ctx();
    struct Case {
        uint32_t send, length;
        int32_t result;
        bool tags_read;
    };
    const Case cases[] = {
        {kSend, 8, M2_DEV_ERR_BAD_ARGUMENT, false},
        {0, 200, M2_DEV_ERR_BAD_ARGUMENT, false},
        {kSend, 200, 0, true},
    };
    for (const Case& c : cases) {
        g_.poke32(c.send + 40, 24);
        g_.poke32(c.send + 48, 0);
        const Item io = make_request();
        const uint32_t info = put_info({.command = M2_MPEGVIDEOCMD_CONTROL, .send = c.send, .send_length = c.length});
        const std::vector<uint32_t> read = reads.during(
            [&] { EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_MPEGVIDEOCMD_CONTROL), c.result) << c.send; });
        const bool tags_read = std::find(read.begin(), read.end(), c.send + 40) != read.end();
        EXPECT_EQ(tags_read, c.tags_read) << std::hex << c.send << " " << c.length;
        m2k_delete_ioreq(k_, io);
    }
}

TEST(IoUnbound, HandlersRefuseWithoutAGuestKernel) {
    EXPECT_EQ(gk_SendIO(0x1013, 0x200000), u(-1));
    EXPECT_EQ(gk_CheckIO(0x1013), u(-1));
    EXPECT_EQ(gk_WaitIO(0x1013), u(-1));
    EXPECT_EQ(gk_AbortIO(0x1013), u(-1));
    EXPECT_EQ(gk_CreateIOReq(0, 0, 1, 0), 0u);
    EXPECT_EQ(gk_CreateDeviceStackList(0x230000, 0), u(-1));
    uint32_t a = 9, f = 9, e = 9;
    m2_guest_ioreq_completion(0x1013, &a, &f, &e);
    EXPECT_EQ(a + f + e, 0u);
}

// An MPEG read names its destination bitmap by a word in its send buffer: the
// bitmap is usable only with a buffer, a non-zero size and flag 0x2 (tag 1025).
TEST_F(IoTest, MpegReadDestinationIsUsableOnlyWithBufferSizeAndFlag) {
    struct Case {
        const char* name;
        std::vector<uint32_t> tags;  // empty: not a bitmap
        uint32_t named, usable;
        uint32_t side = 0;  // non-zero: width and height set to it in the record afterwards
    };
    const Case cases[] = {
        {"usable", {10, 16, 11, 8, 1025, 1, 17, 0x500000}, 1, 1},
        // A record whose 4-byte-pixel size is 2^64 bytes comes to no size at all.
        {"size of 2^64", {10, 16, 11, 8, 12, 2, 1025, 1, 17, 0x500000}, 1, 0, 0x80000000u},
        {"no buffer", {10, 16, 11, 8, 1025, 1}, 1, 0},
        {"no width", {10, 0, 11, 8, 1025, 1, 17, 0x500000}, 1, 0},
        {"no height", {10, 16, 11, 0, 1025, 1, 17, 0x500000}, 1, 0},
        {"flag 0x2 off", {10, 16, 11, 8, 1024, 1, 17, 0x500000}, 1, 0},
        {"not a bitmap", {}, 0, 0},
    };
    const Item io = make_request();
    for (const Case& c : cases) {
        Item target = 0x12348;
        if (!c.tags.empty()) {
            target = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
            ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(target), c.tags.data(), uint32_t(c.tags.size() / 2)))
                << c.name;
            if (c.side) gk_live_item(target)->bitmap_width = gk_live_item(target)->bitmap_height = c.side;
        }
        g_.poke32(kSend, target);
        const uint32_t info =
            put_info({.command = M2_MPEGVIDEOCMD_READ, .send = kSend, .send_length = 4});
        DeviceArgumentForm f{};
        DeviceOptionsRecord o{};
        gk_build_device_argument_form(io, info, M2_MPEGVIDEOCMD_READ, &f, &o);
        EXPECT_EQ(f.target_named, c.named) << c.name;
        EXPECT_EQ(f.target_usable, c.usable) << c.name;
    }
}

// Only a send buffer of exactly one word names the destination, and only one
// that starts inside guest memory past address 0.
TEST_F(IoTest, AnMpegReadNamesItsDestinationOnlyFromAOneWordSendBuffer) {
    const Item target = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
    const uint32_t tags[] = {10, 16, 11, 8, 1025, 1, 17, 0x500000};
    ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(target), tags, 4));
    g_.poke32(0, target);
    g_.poke32(kSend, target);
    const struct {
        uint32_t send, length, named;
    } cases[] = {{kSend, 4, 1}, {kSend, 8, 0}, {kSend, 0, 0}, {0, 4, 0}};
    const Item io = make_request();
    for (const auto& c : cases) {
        const uint32_t info = put_info({.command = M2_MPEGVIDEOCMD_READ, .send = c.send, .send_length = c.length});
        DeviceArgumentForm f{};
        DeviceOptionsRecord o{};
        gk_build_device_argument_form(io, info, M2_MPEGVIDEOCMD_READ, &f, &o);
        EXPECT_EQ(f.target_named, c.named) << std::hex << c.send << " " << c.length;
    }
}

// The picture size of GETBUFFERINFO and ALLOCBUFFERS comes from the send
// buffer's first three words; without a send buffer, or with one starting
// past 0x0FFFFFF0, the form carries no size.
TEST_F(IoTest, BufferCommandFormsReadThePictureSizeFromTheSendBuffer) {
    const struct {
        uint32_t send;
        bool read;
    } cases[] = {{kSend, true}, {0, false}, {0x0FFFFFF0, true}, {0x0FFFFFF1, false}};
    const Item io = make_request();
    for (const uint32_t command : {M2_MPEGVIDEOCMD_GETBUFFERINFO, M2_MPEGVIDEOCMD_ALLOCBUFFERS})
        for (const auto& c : cases) {
            for (uint32_t i = 0; i < 3; ++i) g_.poke32(c.send + 4 * i, 0x100u * (i + 1));
            const uint32_t info = put_info({.command = command, .send = c.send, .send_length = 12});
            DeviceArgumentForm f{};
            DeviceOptionsRecord o{};
            gk_build_device_argument_form(io, info, command, &f, &o);
            const std::vector<uint32_t> want =
                c.read ? std::vector<uint32_t>{0x100, 0x200, 0x300} : std::vector<uint32_t>{0, 0, 0};
            EXPECT_EQ((std::vector<uint32_t>{f.width, f.height, f.strip_width}), want)
                << std::hex << command << " " << c.send;
        }
}

// An MPEG read takes its destination item from the first word of its send
// buffer, which may be the last word of guest memory.
TEST_F(IoTest, AnMpegReadTakesItsDestinationFromTheLastWordOfMemory) {
    m2_mpeg_reset_buffers();
    const Item target = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
    const uint32_t tags[] = {10, 16, 11, 8, 1025, 1, 17, 0x500000};
    ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(target), tags, 4));
    // So may a word at address 1, the first a send buffer may start at.
    for (const uint32_t at : {0x10000000u - 4, 1u}) {
        SCOPED_TRACE(at);
        g_.poke32(at, target);
        EXPECT_EQ(gk_SendIO(make_request(), put_info({.command = M2_MPEGVIDEOCMD_READ, .send = at, .send_length = 4})),
                  0u);
        uint32_t fill = 7;
        EXPECT_EQ(gk_mpeg_still_state(&fill), 1);
        EXPECT_EQ(fill, 0u);
        m2_mpeg_reset_buffers();
    }
    for (uint32_t a = 0; a < 8; a += 4) g_.poke32(a, 0);
}

// While a still destination is set an MPEG write must fit what is left of
// the device's 0x40000-byte still buffer; past it the write is refused with
// a range error in its record.
TEST_F(IoTest, AStillWriteMustFitTheDevicesStillBuffer) {
    m2_mpeg_reset_buffers();
    struct Case {
        uint32_t held, length;
        int32_t result;
    } cases[] = {{0, 0x40000, 0}, {0, 0x40001, M2_DEV_ERR_RANGE}, {6, 0x3FFFA, 0}, {6, 0x3FFFB, M2_DEV_ERR_RANGE}};
    const uint8_t piece[6] = {0, 0, 1, 0xB3, 1, 2};
    g_.poke_bytes(kSend + 0x100, piece, sizeof piece);
    for (const Case& c : cases) {
        g_.poke32(kSend, 0x12348);  // the destination item
        ASSERT_EQ(gk_mpeg_read_destination(make_request(), put_info({.command = M2_MPEGVIDEOCMD_READ}), kSend, 4), 0u);
        if (c.held) {
            ASSERT_EQ(gk_mpeg_write(make_request(), kInfo, 0, kSend + 0x100, c.held), 0u);
        }
        uint32_t fill = 0;
        ASSERT_EQ(gk_mpeg_still_state(&fill), 1);
        ASSERT_EQ(fill, c.held);
        const Item io = make_request();
        const uint32_t info =
            put_info({.command = M2_MPEGVIDEOCMD_WRITE, .send = 0x300000, .send_length = c.length});
        EXPECT_EQ(gk_apply_device_argument_form(io, info, M2_MPEGVIDEOCMD_WRITE), c.result) << c.held << " " << c.length;
        EXPECT_EQ(error(io), u(c.result)) << c.held << " " << c.length;
        m2_mpeg_reset_buffers();
    }
}

// Without a bound guest there is no kernel to make a request in: 0, and no
// failure line, since nothing was tried.
TEST(IoUnbound, CreateIOReqMakesNothingAndSaysNothing) {
    ASSERT_FALSE(gk_bound());
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_CreateIOReq(0, 0, 0x1238, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
