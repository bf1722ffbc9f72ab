#include "devices/fs/file_device.h"

#include <string>

#include "support/isolated_scenario.h"
#include "test_fs_fixture.h"
#include "tests/devices/diag_env.h"
#include "devices/io/test_io_fixture.h"

namespace {

using io_test::IoArgs;
using io_test::kInfo;
using io_test::kRecv;

constexpr uint32_t kFileItem = (1u << 12) | (3u << 4) | 11u;

// Host files under an active filesystem and a bound kernel.
class FileDeviceTest : public fs_test::FsTest {
protected:
    void SetUp() override {
        FsTest::SetUp();
        std::string bytes(4096, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 2048 + 1);
        fs_test::put_file(data / "blocks.bin", bytes);
        std::string five(5000, '\0');
        for (size_t i = 0; i < five.size(); ++i) five[i] = static_cast<char>(i % 251 + 1);
        fs_test::put_file(data / "five.bin", five);
        fs_test::put_file(data / "empty.bin", "");
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
        FsTest::TearDown();
    }

    int32_t serve(const char* path, const IoArgs& a, Item* out_io = nullptr) {
        const uint32_t h = m2_host_raw_open(path);
        EXPECT_NE(h, 0u) << path;
        const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
        if (out_io) *out_io = io;
        const uint32_t w[9] = {a.command, 0, a.options, a.offset, a.send, a.send_length, a.recv, a.recv_length, a.user};
        for (uint32_t i = 0; i < 9; ++i) g_.poke32(kInfo + 4 * i, w[i]);
        const int32_t r = tessel::file_device_serve(io, kInfo, 0, kFileItem, h);
        m2_host_raw_close(h);
        return r;
    }

    uint32_t state(Item io) {
        uint32_t s = 99;
        m2k_query_io(k_, io, &s, nullptr);
        return s;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
};

}  // namespace

TEST_F(FileDeviceTest, BlockReadsUpToTheLastBlock) {
    Item io = 0;
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 1, .recv = kRecv, .recv_length = 2048}, &io), 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(g_.peek8(kRecv), 2);
    EXPECT_EQ(g_.peek8(kRecv + 2047), 2);

    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 0, .recv = kRecv, .recv_length = 4096}, &io), 0);
    EXPECT_EQ(g_.peek8(kRecv), 1);

    g_.poke8(kRecv, 0x55);
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 2, .recv = kRecv, .recv_length = 2048}, &io), -5);
    EXPECT_EQ(state(io), M2K_IO_IDLE);
    EXPECT_EQ(g_.peek8(kRecv), 0x55);
}

// A file of 5,000 bytes fills three blocks on disc, the last with 904 bytes:
// reads that end in that block give its bytes and zeros after them; a read
// past it is refused and leaves the buffer alone.
TEST_F(FileDeviceTest, TheLastPartialBlockReadsWithZerosAfterTheFilesEnd) {
    struct Case {
        uint32_t block, length;
        int32_t result;
    } cases[] = {
        {2, 2048, 0},     // the partial block alone
        {1, 4096, 0},     // a whole block and the partial one
        {0, 6144, 0},     // the whole file
        {2, 4096, -5},    // one block past the last
        {3, 2048, -5},    // wholly past the last
    };
    for (const Case& k : cases) {
        for (uint32_t i = 0; i < k.length + 4; ++i) g_.poke8(kRecv + i, 0xEE);
        Item io = 0;
        EXPECT_EQ(serve("/five.bin", {.command = 0xC3, .offset = k.block, .recv = kRecv, .recv_length = k.length}, &io),
                  k.result)
            << "block " << k.block << " length " << k.length;
        for (uint32_t i = 0; i < k.length + 4; ++i) {
            const uint32_t at = k.block * 2048 + i;
            const uint8_t want = k.result != 0 || i >= k.length ? 0xEE : at < 5000 ? static_cast<uint8_t>(at % 251 + 1) : 0;
            ASSERT_EQ(g_.peek8(kRecv + i), want) << "block " << k.block << " length " << k.length << " byte " << i;
        }
    }
    Item io = 0;
    EXPECT_EQ(serve("/empty.bin", {.command = 0xC3, .recv = kRecv, .recv_length = 2048}, &io), -5) << "no block at all";
}

// A file that shrank after it was opened reads short: the request is dead
// and never completes.
TEST_F(FileDeviceTest, AShortReadIsADeadRequest) {
    const uint32_t h = m2_host_raw_open("/five.bin");
    ASSERT_NE(h, 0u);
    std::filesystem::resize_file(data / "five.bin", 100);
    const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
    const uint32_t w[9] = {0xC3, 0, 0, 0, 0, 0, kRecv, 2048, 0};
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(kInfo + 4 * i, w[i]);
    ::testing::internal::CaptureStderr();
    const int32_t r = tessel::file_device_serve(io, kInfo, 0, kFileItem, h);
    const std::string err = ::testing::internal::GetCapturedStderr();
    m2_host_raw_close(h);
    EXPECT_EQ(r, M2K_ERR_DEAD);
    EXPECT_EQ(err.find("[mpeg-file]"), std::string::npos) << "the MPEG trace is off: " << err;
    EXPECT_NE(state(io), M2K_IO_DONE);
}

// Under the MPEG trace each served block read prints its line.
TEST_F(FileDeviceTest, TheMpegTraceNamesEachBlockRead) {
    const devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
    const uint32_t saved_pc = g_gk_selector_pc;
    g_gk_selector_pc = 0x1230;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 1, .recv = kRecv, .recv_length = 2048}), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    g_gk_selector_pc = saved_pc;
    char want[120];
    std::snprintf(want, sizeof want, " pc=0x1230 file=%#x block=1 len=2048 off=2048 size=4096 is_do=0\n", kFileItem);
    EXPECT_NE(err.find("[mpeg-file] n="), std::string::npos) << err;
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

// Under the light host-write trace a block read over the watched words
// prints them once before the host's bytes land and once after.
TEST_F(FileDeviceTest, TheLightWriteTraceShowsTheWordsBeforeAndAfterARead) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
        g_gk_active_cpu = g_.ctx();
        g_.poke32(0x93ab18, 0xa1b2c3d4);
        g_.poke32(0x93ab1c, 0x11111111);
        g_.poke32(0x93ab24, 0x22222222);
        ::testing::internal::CaptureStderr();
        CHECK_THAT(c, serve("/blocks.bin", {.command = 0xC3, .offset = 1, .recv = 0x93a800, .recv_length = 2048}) == 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        g_gk_active_cpu = nullptr;
        const std::string head = "[recomp] light-host-write raw-read-at-";
        const size_t before =
            err.find(head + "before dst=0x93a800 len=0x800 field18=0xa1b2c3d4 field1c=0x11111111 field24=0x22222222 ");
        const size_t after =
            err.find(head + "after dst=0x93a800 len=0x800 field18=0x2020202 field1c=0x2020202 field24=0x2020202 ");
        CHECK_THAT(c, before != std::string::npos);
        CHECK_THAT(c, after != std::string::npos && after > before);
        if (before == std::string::npos || after == std::string::npos) std::fprintf(stderr, "%s", err.c_str());
    });
}

TEST_F(FileDeviceTest, BadLengthsAndBuffersAreRefused) {
    Item io = 0;
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .recv = kRecv, .recv_length = 1000}, &io), -5);
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .recv = 0, .recv_length = 2048}, &io), -5);
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .recv = 0x0FFFF800, .recv_length = 4096}, &io), -5);
    // A buffer ending at the last byte of memory is one.
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .recv = 0x0FFFF800, .recv_length = 2048}, &io), 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 0x200000, .recv = kRecv, .recv_length = 0}, &io), -5);
    EXPECT_EQ(serve("/empty.bin", {.command = 0xC3, .recv = kRecv, .recv_length = 0}, &io), 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    // An empty read never touches its buffer, wherever it points.
    EXPECT_EQ(serve("/blocks.bin", {.command = 0xC3, .offset = 2, .recv = 0xFFFFFFF0u, .recv_length = 0}, &io), 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(serve("/blocks.bin", {.command = 1, .recv = kRecv, .recv_length = 2048}, &io), -1);
    EXPECT_EQ(state(io), M2K_IO_IDLE);
}

// The request block must lie in guest memory: one ending at its last byte is
// served, one a byte further or at address 0 is a bad argument.
TEST_F(FileDeviceTest, TheRequestBlockMustLieInMemory) {
    const uint32_t h = m2_host_raw_open("/five.bin");
    ASSERT_NE(h, 0u);
    const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
    const uint32_t last = 0x0FFFFFDCu;
    const uint32_t w[9] = {2, 0, 0, 0, 0, 0, kRecv, 68, 0};
    for (const uint32_t at : {last + 1, 0u, 1u, kInfo, last})
        for (uint32_t i = 0; i < 9 && uint64_t{at} + 4 * i + 4 <= 0x10000000u; ++i) g_.poke32(at + 4 * i, w[i]);
    EXPECT_EQ(tessel::file_device_serve(io, 0, 0, kFileItem, h), -5);
    EXPECT_EQ(tessel::file_device_serve(io, last + 1, 0, kFileItem, h), -5);
    EXPECT_EQ(state(io), M2K_IO_IDLE);
    EXPECT_EQ(g_.peek32(kRecv + 40), 0u);
    EXPECT_EQ(tessel::file_device_serve(io, last, 0, kFileItem, h), 0);
    EXPECT_EQ(g_.peek32(kRecv + 40), 5000u);
    g_.poke32(kRecv + 40, 0);
    EXPECT_EQ(tessel::file_device_serve(io, 1, 0, kFileItem, h), 0);  // the lowest address served
    EXPECT_EQ(g_.peek32(kRecv + 40), 5000u);
    m2_host_raw_close(h);
}

TEST_F(FileDeviceTest, StatusReportsBlocksAndBytes) {
    Item io = 0;
    EXPECT_EQ(serve("/five.bin", {.command = 2, .recv = kRecv, .recv_length = 68}, &io), 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(g_.peek32(kRecv + 8), 2048u);
    EXPECT_EQ(g_.peek32(kRecv + 12), 3u);
    EXPECT_EQ(g_.peek32(kRecv + 40), 5000u);
    EXPECT_EQ(serve("/five.bin", {.command = 2, .recv = 0, .recv_length = 68}, &io), -5);
    // The record may end at the end of memory, not past it.
    const uint32_t last = M2_DEVICE_MEMORY_LIMIT - 68;
    EXPECT_EQ(serve("/five.bin", {.command = 2, .recv = last + 4, .recv_length = 68}, &io), -5);
    EXPECT_EQ(serve("/five.bin", {.command = 2, .recv = last, .recv_length = 68}, &io), 0);
    EXPECT_EQ(g_.peek32(last + 40), 5000u);
    // A one-byte record in the last byte of memory.
    g_.poke8(0x0FFFFFFFu, 0xEE);
    EXPECT_EQ(serve("/five.bin", {.command = 2, .recv = 0x0FFFFFFFu, .recv_length = 1}, &io), 0);
    EXPECT_EQ(g_.peek8(0x0FFFFFFFu), 4);
}

// A status the kernel refuses (its request is still in flight) writes no
// record.
TEST_F(FileDeviceTest, ARefusedStatusWritesNoRecord) {
    const uint32_t h = m2_host_raw_open("/five.bin");
    ASSERT_NE(h, 0u);
    const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
    ASSERT_EQ(m2k_arm_io(k_, io, 0, 0), 0);
    const uint32_t w[9] = {2, 0, 0, 0, 0, 0, kRecv, 68, 0};
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(kInfo + 4 * i, w[i]);
    for (uint32_t off = 0; off < 68; off += 4) g_.poke32(kRecv + off, 0x77777777u);
    EXPECT_LT(tessel::file_device_serve(io, kInfo, 0, kFileItem, h), 0);
    for (uint32_t off = 0; off < 68; off += 4) EXPECT_EQ(g_.peek32(kRecv + off), 0x77777777u) << off;
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    m2_host_raw_close(h);
}

// The request takes the caller's user word, for a status and a read alike.
TEST_F(FileDeviceTest, TheRequestCarriesTheCallersUserWord) {
    const IoArgs cases[] = {
        {.command = 2, .recv = kRecv, .recv_length = 68, .user = 0x12345678u},
        {.command = 0xC3, .offset = 0, .recv = kRecv, .recv_length = 2048, .user = 0xFEDCBA98u},
    };
    for (const IoArgs& a : cases) {
        Item io = 0;
        EXPECT_EQ(serve("/five.bin", a, &io), 0) << a.command;
        const uint32_t slot = (io >> 4) & 0xFFu;
        ASSERT_LT(slot, uint32_t(M2K_MAX_IOREQS));
        EXPECT_EQ(k_->ioreqs[slot].user_data, a.user) << a.command;
    }
}

TEST_F(FileDeviceTest, UnknownFileItemsAreRefused) {
    // No open-file table answers for this item.
    const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
    EXPECT_EQ(gk_SendIO(io, kInfo), io_test::u(-1));
    EXPECT_EQ(gk_DoIO(io, 0), io_test::u(-1));
    EXPECT_EQ(state(io), M2K_IO_IDLE);
}

// A request without a host file behind it, or with no kernel bound, is a dead
// request: nothing is read and the request stays idle.
TEST_F(FileDeviceTest, NoHostFileOrNoKernelIsADeadRequest) {
    const Item io = gk_CreateIOReq(0, 0, kFileItem, 0);
    g_.poke8(kRecv, 0x55);
    // A block read, an empty read and a status request: none completes.
    for (const uint32_t cmd_len : {0xC3u << 16 | 2048u, 0xC3u << 16, 2u << 16 | 68u}) {
        const uint32_t w[9] = {cmd_len >> 16, 0, 0, 0, 0, 0, kRecv, cmd_len & 0xFFFFu, 0};
        for (uint32_t i = 0; i < 9; ++i) g_.poke32(kInfo + 4 * i, w[i]);
        EXPECT_EQ(tessel::file_device_serve(io, kInfo, 0, kFileItem, 0), -1) << std::hex << cmd_len;
        EXPECT_EQ(state(io), M2K_IO_IDLE) << std::hex << cmd_len;
        EXPECT_EQ(g_.peek8(kRecv), 0x55) << std::hex << cmd_len;
    }
    const uint32_t w[9] = {0xC3, 0, 0, 0, 0, 0, kRecv, 2048, 0};
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(kInfo + 4 * i, w[i]);

    const uint32_t h = m2_host_raw_open("/blocks.bin");
    ASSERT_NE(h, 0u);
    m2_guest_kernel_unbind();
    EXPECT_EQ(tessel::file_device_serve(io, kInfo, 0, kFileItem, h), -1);
    EXPECT_EQ(gk_handle_file_io(io, kInfo, 0), -1);
    m2_host_raw_close(h);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    EXPECT_EQ(g_.peek8(kRecv), 0x55);
}
