// MPEG video device over a fake decoder: pending read limits, instant frame
// reads, stream writes completed by the per-tick pump, lent buffers and the
// still-picture bitstream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "devices/display/mpeg_video_device.h"
#include "devices/io/device_contract.h"
#include "support/isolated_scenario.h"
#include "support/mpeg_maker.h"
#include "tests/devices/diag_env.h"
#include "test_gfx_fixture.h"

namespace gfx_test {
namespace {

using namespace tessel::mpeg;

struct FakeDecoder {
    std::deque<uint32_t> frames;  // stamps of decoded frames
    std::deque<uint32_t> held;    // pictures given out only at the end of the stream
    bool picture_per_write = false;  // each write with data decodes into one picture
    std::vector<uint32_t> fed_flags;
    std::vector<uint32_t> fed_lengths;
    std::vector<uint32_t> fed_stamps, fed_users;
    int32_t feed_result = 0;
    int32_t configure_result = 0;
    int configures = 0;
    int flushes = 0;
    int resets = 0;
    std::vector<std::vector<uint32_t>> configured;  // reference, strip capacity, reference, strip client control
    int stills = 0;
    std::vector<uint32_t> still_lengths;
};
FakeDecoder* g_fake = nullptr;

DecoderOps fake_ops() {
    DecoderOps ops{};
    ops.feed = [](const void*, uint32_t len, uint32_t flags, uint32_t stamp, uint32_t user) {
        g_fake->fed_flags.push_back(flags);
        g_fake->fed_stamps.push_back(stamp);
        g_fake->fed_users.push_back(user);
        g_fake->fed_lengths.push_back(len);
        if (g_fake->picture_per_write && len > 0) g_fake->frames.push_back(100 + uint32_t(g_fake->fed_lengths.size()));
        if (flags & kEndOfStream) {
            g_fake->frames.insert(g_fake->frames.end(), g_fake->held.begin(), g_fake->held.end());
            g_fake->held.clear();
        }
        return g_fake->feed_result;
    };
    ops.has_frame = [] { return int32_t(!g_fake->frames.empty()); };
    ops.pop_frame = [](void* dst, uint32_t cap, uint32_t* stamp, uint32_t* user) {
        if (g_fake->frames.empty() || cap < 16) return int32_t(0);
        std::memset(dst, 0x5A, 16);
        *stamp = g_fake->frames.front();
        *user = 0x77;
        g_fake->frames.pop_front();
        return int32_t(1);
    };
    ops.configure_buffers = [](uint32_t ref, uint32_t strip, uint32_t ref_client, uint32_t strip_client) {
        ++g_fake->configures;
        g_fake->configured.push_back({ref, strip, ref_client, strip_client});
        return g_fake->configure_result;
    };
    ops.flush = [] { ++g_fake->flushes; };
    ops.decode_still = [](const void*, uint32_t length, void* dst, uint32_t, int32_t, int32_t) {
        ++g_fake->stills;
        g_fake->still_lengths.push_back(length);
        std::memset(dst, 0x33, 4);
        return int32_t(0);
    };
    return ops;
}

constexpr uint32_t kInfo = 0x210000;
constexpr uint32_t kFrameBuf = 0x1000000;

class MpegTest : public GfxDeviceTest {
protected:
    void SetUp() override {
        GfxDeviceTest::SetUp();
        g_fake = &fake;
        const DecoderOps ops = fake_ops();
        set_decoder_ops(&ops);
        m2_mpeg_reset_buffers();
    }
    void TearDown() override {
        m2_mpeg_reset_buffers();
        set_decoder_ops(nullptr);
        g_fake = nullptr;
        GfxDeviceTest::TearDown();
    }
    uint32_t mirror(Item io, uint32_t off) { return g_.peek32(GK_IOREQ_MIRROR_BASE + 0x100 * ((io >> 4) & 0xFF) + off); }
    // A buffer request at kInfo for 576 x 432 pictures: its 16-byte send
    // block at kBufferSend, its receive block as given.
    static constexpr uint32_t kBufferSend = 0x240000;
    void buffer_request(uint32_t recv, uint32_t recv_len) {
        g_.poke32(kBufferSend, 576);
        g_.poke32(kBufferSend + 4, 432);
        g_.poke32(kInfo + 16, kBufferSend);
        g_.poke32(kInfo + 20, 16);
        g_.poke32(kInfo + 24, recv);
        g_.poke32(kInfo + 28, recv_len);
    }
    FakeDecoder fake;
};

TEST_F(MpegTest, NinthPendingReadFailsWithQueueFull) {
    std::vector<Item> ios;
    for (int i = 0; i < 9; ++i) ios.push_back(ioreq());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gk_mpeg_frame_read(ios[i], kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    int32_t result = 0;
    EXPECT_EQ(gk_mpeg_frame_read(ios[8], kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), uint32_t(-2));
    EXPECT_EQ(io_state(ios[8], &result), M2K_IO_DONE);
    EXPECT_EQ(result, -2);
    uint32_t reads = 0, writes = 0;
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 8u);

    // Aborting the third keeps the order of the rest; frames go oldest first.
    int32_t aborted = 0;
    ASSERT_EQ(gk_mpeg_abort_request(ios[2], &aborted), 1);
    EXPECT_EQ(aborted, -1);
    fake.frames = {10, 11};
    gk_mpeg_complete_ready_reads();
    // Each served read ends with success: result 0, no error word.
    for (const int i : {0, 1}) {
        result = 9;
        EXPECT_EQ(io_state(ios[i], &result), M2K_IO_DONE) << i;
        EXPECT_EQ(result, 0) << i;
        EXPECT_EQ(mirror(ios[i], 0x54), 0u) << i;
        EXPECT_EQ(mirror(ios[i], 0x4C), M2_MPEG_FRAME_BYTES) << i;
    }
    EXPECT_EQ(io_state(ios[3]), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(mirror(ios[0], 0x58), 10u);
    EXPECT_EQ(mirror(ios[1], 0x58), 11u);
    EXPECT_EQ(mirror(ios[1], 0x50), 0x80000001u);
}

// A read whose request cannot be armed (no request at all) answers the
// kernel's refusal and leaves no entry behind, first in the queue or not.
TEST_F(MpegTest, AReadThatCannotBeArmedIsNotQueued) {
    uint32_t reads = 9, writes = 0;
    EXPECT_NE(gk_mpeg_frame_read(Item(1), kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 0u);
    const Item queued = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(queued, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    EXPECT_NE(gk_mpeg_frame_read(Item(1), kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 1u);
    fake.frames = {12};
    gk_mpeg_complete_ready_reads();
    EXPECT_EQ(io_state(queued), M2K_IO_DONE);
    EXPECT_EQ(mirror(queued, 0x58), 12u);
}

// A write whose request cannot be armed (no request at all) answers the
// kernel's refusal and leaves no waiting write behind, with data or without.
TEST_F(MpegTest, AWriteThatCannotBeArmedIsNotQueued) {
    struct Case {
        uint32_t send, send_len;
    };
    for (const Case c : {Case{0, 0}, Case{0x300000, 16}}) {
        uint32_t reads = 9, writes = 9;
        EXPECT_NE(gk_mpeg_write(Item(1), kInfo, 0, c.send, c.send_len), 0u) << c.send_len;
        m2_guest_mpeg_pending_counts(&reads, &writes);
        EXPECT_EQ(writes, 0u) << c.send_len;
        EXPECT_EQ(reads, 0u) << c.send_len;
    }
    EXPECT_TRUE(fake.fed_lengths.empty()) << "nothing of a refused write reaches the decoder";
}

// A queued read whose picture, once one is there, will not fit its buffer
// ends with -4 when the waiting reads are served; the picture stays.
TEST_F(MpegTest, AQueuedReadThePictureDoesNotFitEndsWithMinusFour) {
    const Item io = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(io, kInfo, kFrameBuf, 8), 0u);
    EXPECT_EQ(io_state(io), M2K_IO_IN_FLIGHT);
    fake.frames = {44};
    gk_mpeg_complete_ready_reads();
    int32_t result = 1;
    EXPECT_EQ(io_state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -4);
    EXPECT_EQ(fake.frames.size(), 1u);
    uint32_t reads = 9;
    m2_guest_mpeg_pending_counts(&reads, nullptr);
    EXPECT_EQ(reads, 0u);

    // So does a read the waiting picture does not fit at once.
    const Item instant = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(instant, kInfo, kFrameBuf, 8), uint32_t(-4));
    EXPECT_EQ(io_state(instant, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -4);
    EXPECT_EQ(fake.frames.size(), 1u);
}

// The write after 64 waiting ones fails at once with a full queue: done,
// nothing transferred; the waiting ones stay queued.
TEST_F(MpegTest, WriteAfterAFullQueueFailsAtOnce) {
    for (uint32_t i = 0; i < kMaxPendingWrites; ++i) ASSERT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0, 0), 0u) << i;
    const Item full = ioreq();
    int32_t result = 0;
    EXPECT_EQ(gk_mpeg_write(full, kInfo, 0, 0, 0), uint32_t(-2));
    EXPECT_EQ(io_state(full, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(mirror(full, 0x4C), 0u);
    EXPECT_EQ(mirror(full, 0x50), 1u);
    EXPECT_EQ(mirror(full, 0x54), uint32_t(-2));
    uint32_t reads = 0, writes = 0;
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(writes, kMaxPendingWrites);
}

TEST_F(MpegTest, InstantPopCompletesInsideSendIO) {
    const Item io = ioreq();
    fake.frames = {42};
    int32_t result = 1;
    g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((io >> 4) & 0xFF) + 0x5C, 0xA5A5A5A5u);
    EXPECT_EQ(gk_mpeg_frame_read(io, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    EXPECT_EQ(io_state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mirror(io, 0x4C), M2_MPEG_FRAME_BYTES);
    EXPECT_EQ(mirror(io, 0x50), 0x80000001u);
    EXPECT_EQ(mirror(io, 0x58), 42u);
    EXPECT_EQ(mirror(io, 0x5C), 0u) << "the stamp's high word";
    EXPECT_EQ(mirror(io, 0x30), 0x77u);
    EXPECT_EQ(g_.peek32(kInfo + 8), 0x77u);
    EXPECT_EQ(g_.peek8(kFrameBuf), 0x5A);

    // An invalid buffer with a frame waiting fails at once with -5.
    const Item bad = ioreq();
    fake.frames = {43};
    EXPECT_EQ(gk_mpeg_frame_read(bad, kInfo, 0, M2_MPEG_FRAME_BYTES), uint32_t(-5));
}

TEST_F(MpegTest, ZeroLengthEndWriteCompletesOnTheNextPump) {
    const Item io = ioreq();
    const uint32_t opts = 0x220000;
    g_.poke32(opts, kEndOfStream);
    EXPECT_EQ(gk_mpeg_write(io, kInfo, opts, 0, 0), 0u);
    EXPECT_EQ(io_state(io), M2K_IO_IN_FLIGHT);
    EXPECT_TRUE(fake.fed_flags.empty());
    gk_mpeg_pump_tick();
    int32_t result = 1;
    EXPECT_EQ(io_state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(fake.fed_flags.size(), 1u);  // the end-of-stream marker
    EXPECT_EQ(fake.fed_flags[0], kEndOfStream);
    EXPECT_EQ(fake.fed_lengths[0], 0u);
}

// A stream write's options block gives the decoder its flags (+0), stamp
// (+4) and user word (+12); a block that does not fit in memory gives none.
TEST_F(MpegTest, StreamWriteFeedsTheOptionsBlocksWords) {
    for (const uint32_t options : {0x220000u, 0x0FFFFFF4u}) {
        const bool fits = options + 16 <= M2_DEVICE_MEMORY_LIMIT;
        g_.poke32(options, 0x10);
        g_.poke32(options + 4, 0x1234);
        g_.poke32(options + 8, 0xA5A5A5A5);
        if (fits) g_.poke32(options + 12, 0xBEEF);
        fake.fed_flags.clear();
        fake.fed_stamps.clear();
        fake.fed_users.clear();
        EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, options, 0x300000, 100), 0u) << std::hex << options;
        ASSERT_EQ(fake.fed_stamps.size(), 1u) << std::hex << options;
        EXPECT_EQ((std::vector<uint32_t>{fake.fed_flags[0], fake.fed_stamps[0], fake.fed_users[0]}),
                  fits ? (std::vector<uint32_t>{0x10, 0x1234, 0xBEEF}) : (std::vector<uint32_t>{0, 0, 0}))
            << std::hex << options;
    }
}

// A decoder that tells of pictures but cannot give them out serves no
// waiting read: a write leaves the read waiting, not failed.
TEST_F(MpegTest, ADecoderWithoutAPopLeavesReadsWaiting) {
    DecoderOps ops = fake_ops();
    ops.pop_frame = nullptr;
    set_decoder_ops(&ops);
    const Item read = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(read, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    fake.frames = {50};
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x300000, 100), 0u);
    EXPECT_EQ(io_state(read), M2K_IO_IN_FLIGHT);
    uint32_t reads = 0;
    m2_guest_mpeg_pending_counts(&reads, nullptr);
    EXPECT_EQ(reads, 1u);
}

TEST_F(MpegTest, StreamWriteFeedsAtOnceAndFailsOnDecoderError) {
    const Item io = ioreq();
    g_.poke32(0, kEndOfStream);  // no options block: what lies at 0 is no flags word
    EXPECT_EQ(gk_mpeg_write(io, kInfo, 0, 0x300000, 100), 0u);
    ASSERT_EQ(fake.fed_lengths.size(), 1u);
    EXPECT_EQ(fake.fed_flags[0], 0u);
    EXPECT_EQ(io_state(io), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(g_gk.te_write_pointer, 0x300000u + 100);

    const Item bad = ioreq();
    fake.feed_result = -9;
    EXPECT_EQ(gk_mpeg_write(bad, kInfo, 0, 0x300000, 100), uint32_t(-9));
    uint32_t writes = 0;
    m2_guest_mpeg_pending_counts(nullptr, &writes);
    EXPECT_EQ(writes, 1u);
    const Item outside = ioreq();
    for (uint32_t off : {0x4Cu, 0x50u, 0x54u}) g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((outside >> 4) & 0xFF) + off, 0xA5A5A5A5u);
    EXPECT_EQ(gk_mpeg_write(outside, kInfo, 0, 0x0FFFFFF0, 0x100), uint32_t(-5));
    int32_t result = 0;
    EXPECT_EQ(io_state(outside, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -5);
    EXPECT_EQ(mirror(outside, 0x4C), 0u);
    EXPECT_EQ(mirror(outside, 0x50), 1u);
    EXPECT_EQ(mirror(outside, 0x54), uint32_t(-5));
    m2_guest_mpeg_pending_counts(nullptr, &writes);
    EXPECT_EQ(writes, 1u) << "the refused write does not wait";
}

// A lender whose buffer was taken back, by a refused lending of its kind or
// by ALLOCBUFFERS, is no lender any more: nothing releases it again.
TEST_F(MpegTest, ATakenBackLenderIsNoLender) {
    const Item strip = ioreq(), ref = ioreq();
    g_.poke32(kInfo + 24, 0x800000);
    g_.poke32(kInfo + 28, 32768);
    ASSERT_EQ(gk_mpeg_set_buffer(strip, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    g_.poke32(kInfo + 24, 0x804000);
    EXPECT_EQ(gk_mpeg_set_buffer(ioreq(), kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0xD57B9017u);
    EXPECT_EQ(io_state(strip), M2K_IO_DONE);
    int32_t result = 7;
    EXPECT_EQ(gk_mpeg_abort_request(strip, &result), 0);
    EXPECT_EQ(result, 7);

    g_.poke32(kInfo + 24, 0x900000);
    g_.poke32(kInfo + 28, 0x2000);
    ASSERT_EQ(gk_mpeg_set_buffer(ref, kInfo, M2_MPEGVIDEOCMD_SETREFERENCEBUFFER), 0u);
    buffer_request(0, 0);
    ASSERT_EQ(gk_mpeg_alloc_buffers(ioreq(), kInfo, 0), 0u);
    EXPECT_EQ(io_state(ref, &result), M2K_IO_DONE);
    EXPECT_EQ(result, int32_t(kErrReleased));
    result = 7;
    EXPECT_EQ(gk_mpeg_abort_request(ref, &result), 0);
    EXPECT_EQ(result, 7);
}

TEST_F(MpegTest, SecondStripBufferEndsTheFirstRequest) {
    const Item first = ioreq(), second = ioreq();
    g_.poke32(kInfo + 24, 0x800000);
    g_.poke32(kInfo + 28, 32768);
    EXPECT_EQ(gk_mpeg_set_buffer(first, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    EXPECT_EQ(io_state(first), M2K_IO_IN_FLIGHT);
    g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((first >> 4) & 0xFF) + 0x4C, 0xA5A5A5A5u);
    EXPECT_EQ(gk_mpeg_set_buffer(second, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    int32_t result = 0;
    EXPECT_EQ(io_state(first, &result), M2K_IO_DONE);
    EXPECT_EQ(result, int32_t(kErrReleased));
    // Released: nothing transferred, done, the released error.
    EXPECT_EQ(mirror(first, 0x4C), 0u);
    EXPECT_EQ(mirror(first, 0x50), 1u);
    EXPECT_EQ(mirror(first, 0x54), kErrReleased);
    EXPECT_EQ(io_state(second), M2K_IO_IN_FLIGHT);

    // A strip of 32 KB aligned to 16 KB only is refused.
    const Item third = ioreq();
    g_.poke32(kInfo + 24, 0x804000);
    EXPECT_EQ(gk_mpeg_set_buffer(third, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0xD57B9017u);
}

TEST_F(MpegTest, BufferInformation) {
    // GETBUFFERINFO writes the contract's eight words for 576 x 432.
    const uint32_t send = kBufferSend, recv = 0x250000;
    buffer_request(recv, 32);
    const Item info_io = ioreq();
    for (uint32_t off : {0x50u, 0x54u}) g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((info_io >> 4) & 0xFF) + off, 0xA5A5A5A5u);
    int32_t result = 1;
    {
        const devices_test::DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_get_buffer_info(info_io, kInfo, 0), 0u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("name=MPEGVIDEOCMD_GETBUFFERINFO form=getbufferinfo_valid pc=0 -> 0\n"), std::string::npos)
            << err;
    }
    EXPECT_EQ(io_state(info_io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, 0);
    const uint32_t expected[8] = {753664, 0, 0xFFF, 0, 32768, 0, 32767, 0};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g_.peek32(recv + 4 * i), expected[i]) << i;
    EXPECT_EQ(mirror(info_io, 0x4C), 32u);
    EXPECT_EQ(mirror(info_io, 0x50), 1u);
    EXPECT_EQ(mirror(info_io, 0x54), 0u);

    // A strip too wide fails with the geometry code; a 31-byte receive
    // length is a bad argument.
    g_.poke32(send + 8, 2721);
    const Item wide = ioreq();
    EXPECT_EQ(gk_mpeg_get_buffer_info(wide, kInfo, 0), uint32_t(M2_DEV_ERR_GEOMETRY));
    EXPECT_EQ(mirror(wide, 0x54), uint32_t(M2_DEV_ERR_GEOMETRY));
    {
        const devices_test::DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_alloc_buffers(ioreq(), kInfo, 0), uint32_t(M2_DEV_ERR_GEOMETRY));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("name=MPEGVIDEOCMD_ALLOCBUFFERS form=allocbuffers_invalid_strip_width pc=0 -> "),
                  std::string::npos)
            << err;
    }
    g_.poke32(send + 8, 0);
    g_.poke32(kInfo + 28, 31);
    EXPECT_EQ(gk_mpeg_get_buffer_info(ioreq(), kInfo, 0), uint32_t(M2_DEV_ERR_BAD_ARGUMENT));

    // ALLOCBUFFERS with a 16-byte receive length publishes actual 0; its
    // form line says it was valid.
    const Item io = ioreq();
    g_.poke32(recv, 0);
    g_.poke32(kInfo + 28, 16);
    {
        const devices_test::DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_alloc_buffers(io, kInfo, 0), 0u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("name=MPEGVIDEOCMD_ALLOCBUFFERS form=allocbuffers_valid pc=0 -> 0\n"), std::string::npos)
            << err;
    }
    EXPECT_EQ(mirror(io, 0x4C), 0u);
    EXPECT_EQ(mirror(io, 0x50), 1u);
    EXPECT_EQ(g_.peek32(0x250000), 0u);
    // With a 32-byte receive length it writes the eight words as well.
    const Item full = ioreq();
    g_.poke32(kInfo + 28, 32);
    g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((full >> 4) & 0xFF) + 0x54, 0xA5A5A5A5u);
    EXPECT_EQ(gk_mpeg_alloc_buffers(full, kInfo, 0), 0u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(g_.peek32(recv + 4 * i), expected[i]) << i;
    EXPECT_EQ(mirror(full, 0x4C), 32u);
    EXPECT_EQ(mirror(full, 0x50), 1u);
    EXPECT_EQ(mirror(full, 0x54), 0u);

    // The request block may end at the memory's end, not one byte past.
    const uint32_t last = 0x0FFFFFDC;
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(last + 4 * i, g_.peek32(kInfo + 4 * i));
    g_.poke32(last + 28, 32);
    const Item at_end = ioreq();
    EXPECT_EQ(gk_mpeg_get_buffer_info(at_end, last, 0), 0u);
    EXPECT_EQ(io_state(at_end), M2K_IO_DONE);
    EXPECT_EQ(g_.peek32(recv), expected[0]);
    EXPECT_EQ(gk_mpeg_get_buffer_info(ioreq(), last + 1, 0), uint32_t(M2_DEV_ERR_RANGE));
    EXPECT_EQ(gk_mpeg_alloc_buffers(ioreq(), 0, 0), uint32_t(M2_DEV_ERR_RANGE));
}

// ALLOCBUFFERS whose decoder set-up fails ends its request with the
// decoder's code, names the failing form and writes no information.
TEST_F(MpegTest, AllocBuffersEndsWithTheDecoderSetUpCode) {
    const uint32_t recv = 0x250000;
    buffer_request(recv, 32);
    g_.poke32(recv, 0xA5A5A5A5u);
    fake.configure_result = -5;
    const Item io = ioreq();
    std::string err;
    {
        const devices_test::DiagEnv env({{"M2_DEVICE_CMD_TRACE", "1"}});
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_alloc_buffers(io, kInfo, 0), uint32_t(-5));
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(err.find("name=MPEGVIDEOCMD_ALLOCBUFFERS form=allocbuffers_host_decoder_setup pc=0 -> "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("allocbuffers_valid"), std::string::npos) << err;
    int32_t result = 0;
    EXPECT_EQ(io_state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -5);
    EXPECT_EQ(g_.peek32(recv), 0xA5A5A5A5u);
}

// The decoder is told the capacity of each buffer and whether the client
// lends it: ALLOCBUFFERS sets both from the computed sizes, a lent buffer
// sets its own from the lent length, and its end or a refused lending takes
// it back.
TEST_F(MpegTest, BufferCapacitiesReachTheDecoder) {
    using Words = std::vector<uint32_t>;
    buffer_request(0, 0);
    ASSERT_EQ(gk_mpeg_alloc_buffers(ioreq(), kInfo, 0), 0u);
    ASSERT_FALSE(fake.configured.empty());
    EXPECT_EQ(fake.configured.back(), (Words{753664, 32768, 1, 1}));

    const Item strip = ioreq();
    g_.poke32(kInfo + 24, 0x800000);
    g_.poke32(kInfo + 28, 65536);
    ASSERT_EQ(gk_mpeg_set_buffer(strip, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    EXPECT_EQ(fake.configured.back(), (Words{753664, 65536, 1, 1}));
    const Item ref = ioreq();
    g_.poke32(kInfo + 24, 0x900000);
    g_.poke32(kInfo + 28, 1u << 20);
    ASSERT_EQ(gk_mpeg_set_buffer(ref, kInfo, M2_MPEGVIDEOCMD_SETREFERENCEBUFFER), 0u);
    EXPECT_EQ(fake.configured.back(), (Words{1u << 20, 65536, 1, 1}));

    int32_t result = 0;
    // An aborted lending completes released: nothing transferred, done.
    const auto released = [&](Item io) {
        EXPECT_EQ(mirror(io, 0x4C), 0u);
        EXPECT_EQ(mirror(io, 0x50), 1u);
        EXPECT_EQ(mirror(io, 0x54), kErrReleased);
        int32_t ended = 0;
        EXPECT_EQ(io_state(io, &ended), M2K_IO_DONE);
        EXPECT_EQ(ended, int32_t(kErrReleased));
    };
    for (const Item io : {strip, ref}) g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((io >> 4) & 0xFF) + 0x4C, 0xA5A5A5A5u);
    // Each release flushes the decoder.
    const int flushes = fake.flushes;
    ASSERT_EQ(gk_mpeg_abort_request(strip, &result), 1);
    EXPECT_EQ(result, int32_t(kErrReleased));
    released(strip);
    // The released strip leaves no lender, stray handles included.
    EXPECT_EQ(gk_mpeg_abort_request(Item(1), &result), 0);
    EXPECT_EQ(fake.configured.back(), (Words{1u << 20, 0, 1, 0}));
    EXPECT_EQ(fake.flushes, flushes + 1);
    ASSERT_EQ(gk_mpeg_abort_request(ref, &result), 1);
    released(ref);
    EXPECT_EQ(fake.configured.back(), (Words{0, 0, 0, 0}));
    EXPECT_EQ(fake.flushes, flushes + 2);

    // A refused lending leaves that buffer to the decoder.
    ASSERT_EQ(gk_mpeg_set_buffer(ioreq(), kInfo, M2_MPEGVIDEOCMD_SETREFERENCEBUFFER), 0u);
    g_.poke32(kInfo + 24, 0x804000);
    g_.poke32(kInfo + 28, 32768);
    EXPECT_EQ(gk_mpeg_set_buffer(ioreq(), kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0xD57B9017u);
    EXPECT_EQ(fake.configured.back(), (Words{1u << 20, 0, 1, 0}));
    // The reset forgets both, so the next change starts from nothing and
    // the request that lent the strip is no lender any more.
    g_.poke32(kInfo + 24, 0x800000);
    const Item lent = ioreq();
    ASSERT_EQ(gk_mpeg_set_buffer(lent, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    EXPECT_EQ(fake.configured.back(), (Words{1u << 20, 32768, 1, 1}));
    m2_mpeg_reset_buffers();
    EXPECT_EQ(fake.configured.back(), (Words{0, 0, 0, 0}));
    result = 7;
    const int flushes_before_strays = fake.flushes;
    for (const Item stray : {lent, Item(1)}) EXPECT_EQ(gk_mpeg_abort_request(stray, &result), 0) << stray;
    EXPECT_EQ(result, 7);
    EXPECT_EQ(fake.flushes, flushes_before_strays);
    g_.poke32(kInfo + 24, 0x804010);
    EXPECT_EQ(gk_mpeg_set_buffer(ioreq(), kInfo, M2_MPEGVIDEOCMD_SETREFERENCEBUFFER), 0xD57B9017u);
    EXPECT_EQ(fake.configured.back(), (Words{0, 0, 0, 0}));
    // Deleting a lender leaves no lender behind: no handle, stray ones
    // included, is released after it.
    g_.poke32(kInfo + 24, 0x800000);
    const Item deleted = ioreq();
    ASSERT_EQ(gk_mpeg_set_buffer(deleted, kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER), 0u);
    gk_mpeg_forget_ioreq(deleted);
    for (const Item stray : {deleted, Item(0), Item(1)}) EXPECT_EQ(gk_mpeg_abort_request(stray, &result), 0) << stray;
    EXPECT_EQ(result, 7);
}

// Without a picture size ALLOCBUFFERS sets up no reference buffer, and a
// strip only for a strip width: a buffer of no size is not the client's.
TEST_F(MpegTest, AllocBuffersWithoutAPictureSizeLendsOnlyWhatItSizes) {
    using Words = std::vector<uint32_t>;
    const struct {
        uint32_t strip_width;
        Words configured;
    } cases[] = {{0, {0, 0, 0, 0}}, {100, {0, 16384, 0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strip_width);
        buffer_request(0, 0);
        g_.poke32(kBufferSend, 0);
        g_.poke32(kBufferSend + 4, 0);
        g_.poke32(kBufferSend + 8, c.strip_width);
        ASSERT_EQ(gk_mpeg_alloc_buffers(ioreq(), kInfo, 0), 0u);
        ASSERT_FALSE(fake.configured.empty());
        EXPECT_EQ(fake.configured.back(), c.configured);
    }
}

TEST_F(MpegTest, StillPictureDecodesIntoTheDestination) {
    const Item b = bitmap({10, 576, 11, 432, 1025, 1, 17, 0x800000});
    const Item io = ioreq();
    g_.poke32(0x260000, b);
    EXPECT_EQ(gk_mpeg_read_destination(io, kInfo, 0x260000, 4), 0u);
    const uint8_t part1[] = {0, 0, 1, 0xB3, 1, 2};
    const uint8_t part2[] = {0, 0, 1, 0xB7};
    g_.poke_bytes(0x270000, part1, sizeof part1);
    g_.poke_bytes(0x271000, part2, sizeof part2);
    const Item w1 = ioreq(), w2 = ioreq();
    EXPECT_EQ(gk_mpeg_write(w1, kInfo, 0, 0x270000, sizeof part1), 0u);
    EXPECT_EQ(fake.stills, 0);
    EXPECT_EQ(gk_mpeg_write(w2, kInfo, 0, 0x271000, sizeof part2), 0u);
    EXPECT_EQ(fake.stills, 1);
    EXPECT_EQ(g_.peek8(0x800000), 0x33);
    // The destination is used once: the next write is a stream write.
    const Item w3 = ioreq();
    EXPECT_EQ(gk_mpeg_write(w3, kInfo, 0, 0x270000, sizeof part1), 0u);
    EXPECT_EQ(fake.fed_lengths.size(), 1u);

    // A reset forgets a destination no still was decoded into: the next
    // write is a stream write too.
    EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
    uint32_t fill = 9;
    EXPECT_EQ(gk_mpeg_still_state(&fill), 1);
    m2_mpeg_reset_buffers();
    EXPECT_EQ(gk_mpeg_still_state(&fill), 0);
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof part1), 0u);
    EXPECT_EQ(fake.fed_lengths.size(), 2u);
    EXPECT_EQ(fake.stills, 1);
}

// The closing write of a still carries no data: its options block begins
// with the end-of-picture bit, and the pieces gathered so far are decoded
// whole. The bit in the options word itself (no block there) is no end.
TEST_F(MpegTest, DataLessEndOfPictureWriteDecodesTheGatheredStill) {
    const Item b = bitmap({10, 576, 11, 432, 1025, 1, 17, 0x800000});
    g_.poke32(0x260000, b);
    ASSERT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
    const uint8_t piece[] = {0, 0, 1, 0xB3, 1, 2, 3};
    g_.poke_bytes(0x270000, piece, sizeof piece);
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof piece), 0u);
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof piece), 0u);
    EXPECT_EQ(g_gk.te_write_pointer, 0x270000u + sizeof piece) << "a write with data ends there";
    // A piece running past the memory is not gathered and, end of picture
    // or not, decodes nothing; the TE pointer words take its end.
    g_.poke32(0x221000, kEndOfStream);
    for (const uint32_t options : {0u, 0x221000u}) {
        EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, options, 0x0FFFFF00, 0x200), 0u);
        EXPECT_EQ(g_gk.te_read_pointer, 0x10000100u);
        EXPECT_EQ(g_gk.te_write_pointer, 0x10000100u);
    }
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, kEndOfStream, 0, 0), 0u);
    EXPECT_EQ(fake.stills, 0);

    // The options block may be the last word of guest memory.
    const uint32_t opts = 0x0FFFFFFC;
    g_.poke32(opts, kEndOfStream);
    const Item end = ioreq();
    g_gk.te_read_pointer = g_gk.te_write_pointer = 0x1234;
    EXPECT_EQ(gk_mpeg_write(end, kInfo, opts, 0, 0), 0u);
    ASSERT_EQ(fake.stills, 1);
    // Without data the TE pointer words stay where they are.
    EXPECT_EQ(g_gk.te_read_pointer, 0x1234u);
    EXPECT_EQ(g_gk.te_write_pointer, 0x1234u);
    EXPECT_EQ(fake.still_lengths[0], 2 * sizeof piece);
    EXPECT_EQ(g_.peek8(0x800000), 0x33);
    int32_t result = 1;
    EXPECT_EQ(io_state(end, &result), M2K_IO_DONE);
    EXPECT_EQ(result, 0);
    uint32_t fill = 7;
    EXPECT_EQ(gk_mpeg_still_state(&fill), 0);

    // A data-less closing write decodes whatever length it names.
    g_.poke32(0x260000, b);
    ASSERT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof piece), 0u);
    g_gk.te_read_pointer = g_gk.te_write_pointer = 0x1234;
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, opts, 0, 0x20000000), 0u);
    EXPECT_EQ(fake.stills, 2);
    EXPECT_EQ(g_gk.te_write_pointer, 0x1234u);
}

// A finished still whose destination is no bitmap, or a bitmap without a
// buffer, is decoded nowhere; its write completes all the same.
TEST_F(MpegTest, AStillWithoutAUsableDestinationIsDropped) {
    const Item bufferless = bitmap({10, 16, 11, 2, 1025, 1});
    ASSERT_NE(gk_live_item(bufferless), nullptr);
    ASSERT_EQ(gk_live_item(bufferless)->bitmap_buffer, 0u);
    g_.poke32(0, 0xC3C3C3C3u);
    const uint8_t picture[] = {0, 0, 1, 0xB3, 0, 0, 1, 0xB7};
    g_.poke_bytes(0x270000, picture, sizeof picture);
    for (const Item destination : {Item(0x1234), bufferless}) {
        g_.poke32(0x260000, destination);
        ASSERT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
        const Item io = ioreq();
        EXPECT_EQ(gk_mpeg_write(io, kInfo, 0, 0x270000, sizeof picture), 0u) << destination;
        EXPECT_EQ(io_state(io), M2K_IO_DONE);
        EXPECT_EQ(gk_mpeg_still_state(nullptr), 0) << "the destination is spent";
    }
    EXPECT_EQ(fake.stills, 0);
    EXPECT_EQ(g_.peek32(0), 0xC3C3C3C3u);
}

// A destination is read from a send word wholly in memory, up to the last
// word; one byte further nothing is read and the TE words stay.
TEST_F(MpegTest, ADestinationWordUpToTheMemorysEnd) {
    const Item b = bitmap({10, 16, 11, 2, 1025, 1, 17, 0x800000});
    g_.poke32(0x0FFFFFFC, b);
    g_.poke32(0, b);
    g_gk.te_read_pointer = g_gk.te_write_pointer = 0x1234;
    EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0, 4), 0u) << "no send buffer";
    EXPECT_EQ(g_gk.te_write_pointer, 0x1234u);
    EXPECT_EQ(gk_mpeg_still_state(nullptr), 0);
    EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x0FFFFFFD, 3), 0u);
    EXPECT_EQ(g_gk.te_write_pointer, 0x1234u);
    EXPECT_EQ(gk_mpeg_still_state(nullptr), 0);
    EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x0FFFFFFC, 4), 0u);
    EXPECT_EQ(g_gk.te_write_pointer, 0x10000000u);
    EXPECT_EQ(gk_mpeg_still_state(nullptr), 1);
}

// A stream write's options block is read when its 16 bytes lie in memory,
// up to the memory's last byte; one byte further it is no block.
TEST_F(MpegTest, StreamOptionsBlockUpToTheMemorysEnd) {
    for (const uint32_t opts : {0x0FFFFFF0u, 0x0FFFFFF1u}) {
        g_.poke32(opts, 0x00000700u);
        g_.poke32(opts + 4, 0);
        g_.poke32(opts + 8, 0);
        EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, opts, 0x300000, 16), 0u) << std::hex << opts;
    }
    EXPECT_EQ(fake.fed_flags, (std::vector<uint32_t>{0x700u, 0u}));
}

TEST_F(MpegTest, AStaleHandleNeverWritesTheSlotsNextRequest) {
    const Item old = ioreq();
    ASSERT_EQ(m2k_delete_ioreq(k_, old), 0);
    const Item now = ioreq();
    ASSERT_EQ((now >> 4) & 0xFF, (old >> 4) & 0xFF) << "the slot is reused";
    ASSERT_NE(now, old);
    for (uint32_t off : {0x4Cu, 0x50u, 0x54u, 0x58u, 0x30u}) g_.poke32(GK_IOREQ_MIRROR_BASE + 0x100 * ((now >> 4) & 0xFF) + off, 0xA5A5A5A5u);

    // A buffer command and a frame read on the stale handle.
    buffer_request(0x250000, 32);
    gk_mpeg_get_buffer_info(old, kInfo, 0);
    fake.frames = {5};
    gk_mpeg_frame_read(old, 0, kFrameBuf, M2_MPEG_FRAME_BYTES);
    for (uint32_t off : {0x4Cu, 0x50u, 0x54u, 0x58u, 0x30u}) EXPECT_EQ(mirror(now, off), 0xA5A5A5A5u) << std::hex << off;
    EXPECT_EQ(io_state(now), M2K_IO_IDLE);
}

TEST_F(MpegTest, StillGateLinePrintsOnlyUnderItsSwitch) {
    // Every byte of the magic word shows in the first picture.
    auto decode_once = [&](std::vector<uint8_t> picture = {0xB3, 0x12, 0x34, 0x56, 0, 0, 1, 0xB7}) {
        const Item b = bitmap({10, 16, 11, 16, 1025, 1, 17, 0x800000});
        g_.poke32(0x260000, b);
        EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
        g_.poke_bytes(0x271000, picture.data(), picture.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x271000, static_cast<uint32_t>(picture.size())), 0u);
        return testing::internal::GetCapturedStderr();
    };
    unsetenv("M2_STATE2_INPUT_PROV");
    tessel::devdiag::reload();
    EXPECT_EQ(decode_once().find("[gk-mpeg-decode]"), std::string::npos);
    setenv("M2_STATE2_INPUT_PROV", "1", 1);
    tessel::devdiag::reload();
    const std::string line = decode_once();
    const std::string end_only = decode_once({0, 0, 1, 0xB7});  // a start code's length has its magic word
    // A picture shorter than a start code has no magic word.
    g_.poke32(0x260000, bitmap({10, 16, 11, 16, 1025, 1, 17, 0x800000}));
    EXPECT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
    const uint8_t three[] = {0, 0, 1};
    g_.poke_bytes(0x272000, three, sizeof three);
    g_.poke32(0x220000, kEndOfStream);
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x272000, sizeof three), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0x220000, 0, 0), 0u);
    const std::string short_line = testing::internal::GetCapturedStderr();
    unsetenv("M2_STATE2_INPUT_PROV");
    tessel::devdiag::reload();
    EXPECT_NE(line.find("[gk-mpeg-decode] gate: item="), std::string::npos) << line;
    EXPECT_NE(line.find("ctype=0x201 buf=0x800000 stream=8 magic=0xb3123456\n"), std::string::npos) << line;
    EXPECT_NE(end_only.find(" stream=4 magic=0x1b7\n"), std::string::npos) << end_only;
    EXPECT_NE(short_line.find(" stream=3 magic=0\n"), std::string::npos) << short_line;
    EXPECT_EQ(fake.stills, 4);
}

}  // namespace
}  // namespace gfx_test

namespace gfx_test {
namespace {
// Writes reach the decoder only while it holds no unread picture, so a
// stream written far ahead of its reads loses none; a write completes once
// it was fed, in order, one per tick.
TEST_F(MpegTest, WritesWaitForTheDecoderWhileAPictureIsUnread) {
    fake.picture_per_write = true;
    Item writes[3];
    for (Item& w : writes) {
        w = ioreq();
        EXPECT_EQ(gk_mpeg_write(w, kInfo, 0, 0x300000, 16), 0u);
    }
    EXPECT_EQ(fake.fed_lengths.size(), 1u) << "one picture ahead";
    for (int tick = 0; tick < 3; ++tick) gk_mpeg_pump_tick();
    EXPECT_EQ(io_state(writes[0]), M2K_IO_DONE);
    EXPECT_EQ(io_state(writes[1]), M2K_IO_IN_FLIGHT) << "not fed, not completed";
    EXPECT_EQ(fake.fed_lengths.size(), 1u);
    Item reads[3];
    for (uint32_t i = 0; i < 3; ++i) {
        reads[i] = ioreq();
        EXPECT_EQ(gk_mpeg_frame_read(reads[i], kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
        EXPECT_EQ(mirror(reads[i], 0x58), 101 + i) << "picture " << i;
        gk_mpeg_pump_tick();
    }
    EXPECT_EQ(io_state(writes[1]), M2K_IO_DONE);
    EXPECT_EQ(io_state(writes[2]), M2K_IO_DONE);
    EXPECT_EQ(fake.fed_lengths.size(), 3u);
}

// A read left waiting while a write waits for the decoder is served when the
// ready reads are completed: that write is fed, and its picture is the read's.
TEST_F(MpegTest, CompletingReadsFeedsTheWaitingWriteForTheirPicture) {
    fake.picture_per_write = true;
    const Item w0 = ioreq(), w1 = ioreq();
    EXPECT_EQ(gk_mpeg_write(w0, kInfo, 0, 0x300000, 16), 0u);
    EXPECT_EQ(gk_mpeg_write(w1, kInfo, 0, 0x300100, 16), 0u);
    ASSERT_EQ(fake.fed_lengths.size(), 1u) << "the second waits while the first picture is unread";
    const Item r0 = ioreq(), r1 = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(r0, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    EXPECT_EQ(mirror(r0, 0x58), 101u);
    EXPECT_EQ(gk_mpeg_frame_read(r1, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    EXPECT_EQ(io_state(r1), M2K_IO_IN_FLIGHT);
    gk_mpeg_complete_ready_reads();
    EXPECT_EQ(fake.fed_lengths.size(), 2u);
    EXPECT_EQ(io_state(r1), M2K_IO_DONE);
    EXPECT_EQ(mirror(r1, 0x58), 102u);
}

// A write is fed once: one fed but not yet completed is not fed again when
// the next write comes. A write without data (and not the stream's end)
// never reaches the decoder, yet completes in its turn.
TEST_F(MpegTest, AWriteIsFedOnce) {
    const Item first = ioreq(), empty = ioreq(), second = ioreq();
    EXPECT_EQ(gk_mpeg_write(first, kInfo, 0, 0x300000, 16), 0u);
    EXPECT_EQ(gk_mpeg_write(empty, kInfo, 0, 0, 0), 0u);
    EXPECT_EQ(gk_mpeg_write(second, kInfo, 0, 0x300100, 32), 0u);
    for (int tick = 0; tick < 4; ++tick) gk_mpeg_pump_tick();
    for (const Item w : {first, empty, second}) EXPECT_EQ(io_state(w), M2K_IO_DONE) << w;
    EXPECT_EQ(fake.fed_lengths, (std::vector<uint32_t>{16, 32}));
}

// The end of the stream completes only in a tick that finds every picture
// the decoder gave out already read and hands out none: the client learns
// of the end with every picture in its hands.
TEST_F(MpegTest, EndWriteCompletesOnlyOnceEveryHeldPictureWasRead) {
    fake.held = {7, 8};
    const Item first = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(first, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    const Item end = ioreq();
    const uint32_t opts = 0x220000;
    g_.poke32(opts, kEndOfStream);
    EXPECT_EQ(gk_mpeg_write(end, kInfo, opts, 0, 0), 0u);
    gk_mpeg_pump_tick();  // picture 7 goes to the waiting read in this tick
    EXPECT_EQ(io_state(first), M2K_IO_DONE);
    EXPECT_EQ(mirror(first, 0x58), 7u);
    EXPECT_EQ(io_state(end), M2K_IO_IN_FLIGHT);
    gk_mpeg_pump_tick();  // picture 8 has no read
    gk_mpeg_pump_tick();
    EXPECT_EQ(io_state(end), M2K_IO_IN_FLIGHT);
    const Item second = ioreq();
    EXPECT_EQ(gk_mpeg_frame_read(second, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
    EXPECT_EQ(mirror(second, 0x58), 8u);
    gk_mpeg_pump_tick();
    int32_t result = 1;
    EXPECT_EQ(io_state(end, &result), M2K_IO_DONE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake.fed_flags, (std::vector<uint32_t>{kEndOfStream})) << "the decoder is told once";

    // A decoder that refuses the end completes the write at once with its error.
    fake.feed_result = -7;
    const Item refused = ioreq();
    EXPECT_EQ(gk_mpeg_write(refused, kInfo, opts, 0, 0), 0u);
    gk_mpeg_pump_tick();
    EXPECT_EQ(io_state(refused, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -7);
}

// The device over the host's real decoder: a clip written to it comes back
// through frame reads as decoded 576 x 432 pictures.
TEST_F(MpegTest, RealDecoderCompletesFrameReadsOfAWrittenClip) {
    set_decoder_ops(nullptr);
    m2_mpeg_video_configure_buffers(0, 0, 0, 0);
    const std::vector<uint8_t> clip = tessel::testbed::make_mpeg1_video(352, 240, 2, 235, 128, 128);
    ASSERT_FALSE(clip.empty());
    g_.poke_bytes(0x300000, clip.data(), clip.size());
    const Item write = ioreq();
    EXPECT_EQ(gk_mpeg_write(write, kInfo, 0, 0x300000, uint32_t(clip.size())), 0u);
    const Item end = ioreq();
    const uint32_t opts = 0x220000;
    g_.poke32(opts, kEndOfStream);
    EXPECT_EQ(gk_mpeg_write(end, kInfo, opts, 0, 0), 0u);
    const Item reads[2] = {ioreq(), ioreq()};
    const uint32_t bufs[2] = {kFrameBuf, kFrameBuf + M2_MPEG_FRAME_BYTES};
    for (int i = 0; i < 2; ++i) gk_mpeg_frame_read(reads[i], kInfo, bufs[i], M2_MPEG_FRAME_BYTES);
    for (int tick = 0; tick < 4; ++tick) {
        gk_mpeg_pump_tick();
        gk_mpeg_complete_ready_reads();
    }
    for (int i = 0; i < 2; ++i) {
        int32_t result = 1;
        EXPECT_EQ(io_state(reads[i], &result), M2K_IO_DONE) << i;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(g_.peek16(bufs[i]), 0x7FFF) << i;             // white, top-left
        EXPECT_EQ(g_.peek16(bufs[i] + 352 * 2), 0x0000) << i;   // black beside the picture
    }
    m2_mpeg_video_flush();
}

// A buffer change flushes the decoder; one without a flush of its own is
// reset instead, one with both only flushed.
TEST_F(MpegTest, ADecoderWithoutAFlushIsResetInstead) {
    for (const bool has_flush : {false, true}) {
        SCOPED_TRACE(has_flush);
        DecoderOps ops = fake_ops();
        if (!has_flush) ops.flush = nullptr;
        ops.reset = [] { ++g_fake->resets; };
        set_decoder_ops(&ops);
        fake.flushes = fake.resets = 0;
        gk_mpeg_set_buffer(ioreq(), kInfo, M2_MPEGVIDEOCMD_SETSTRIPBUFFER);
        EXPECT_EQ(fake.flushes, has_flush ? 1 : 0);
        EXPECT_EQ(fake.resets, has_flush ? 0 : 1);
    }
}

// A write the decoder refuses ends at once with its error, the first one
// queued as well as a later one.
TEST_F(MpegTest, AFirstWriteTheDecoderRefusesEndsAtOnce) {
    fake.feed_result = -9;
    const Item io = ioreq();
    EXPECT_EQ(gk_mpeg_write(io, kInfo, 0, 0x300000, 100), uint32_t(-9));
    int32_t result = 0;
    EXPECT_EQ(io_state(io, &result), M2K_IO_DONE);
    EXPECT_EQ(result, -9);
    uint32_t writes = 9;
    m2_guest_mpeg_pending_counts(nullptr, &writes);
    EXPECT_EQ(writes, 0u);
}

// Aborting a pending read prints its line only under the trace switch.
TEST_F(MpegTest, AbortLinePrintsOnlyUnderTheTraceSwitch) {
    for (const char* trace : {"0", "1"}) {
        const devices_test::DiagEnv env({{"M2_MPEG_TRACE", trace}});
        const Item io = ioreq();
        ASSERT_EQ(gk_mpeg_frame_read(io, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), 0u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(gk_mpeg_abort_request(io, nullptr), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        char want[80];
        std::snprintf(want, sizeof want, "[gk-mpeg-abort] canceled pending read io=%#x\n", io);
        EXPECT_EQ(err.find(want) != std::string::npos, trace[0] == '1') << err;
    }
}

// With provenance armed, a decoded still is filed as one host write of the
// destination's whole buffer, and the buffer information as one of its 32
// bytes.
// Under the light-write trace a still decoded over the light record prints
// one line before the decode and one after it; the switch is read once, so
// the scenario runs in a fresh process.
TEST_F(MpegTest, ADecodedStillOverTheLightRecordIsTracedBeforeAndAfter) {
    RUN_ISOLATED([&](boot_test::Checks& c) {
        setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
        const Item b = bitmap({10, 16, 11, 2, 1025, 1, 17, 0x93ab00});
        const uint32_t size = gk_live_item(b)->bitmap_buffer_size;
        g_.poke32(0x260000, b);
        CHECK_THAT(c, gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4) == 0u);
        const uint8_t picture[] = {0, 0, 1, 0xB3, 0, 0, 1, 0xB7};
        g_.poke_bytes(0x270000, picture, sizeof picture);
        testing::internal::CaptureStderr();
        gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof picture);
        const std::string err = testing::internal::GetCapturedStderr();
        char want[64];
        std::snprintf(want, sizeof want, " dst=0x93ab00 len=%#x ", size);
        const size_t before = err.find(std::string("light-host-write mpeg-decode-before") + want);
        const size_t after = err.find(std::string("light-host-write mpeg-decode-after") + want);
        CHECK_THAT(c, fake.stills == 1);
        CHECK_THAT(c, before != std::string::npos);
        CHECK_THAT(c, after != std::string::npos && after > before);
    });
}

TEST_F(MpegTest, ADecodedStillIsFiledAsAHostWriteOfItsBuffer) {
    const devices_test::ProvenanceScope scope(devices_test::host_write_hooks());
    g_gk_active_cpu = g_.ctx();
    const Item b = bitmap({10, 576, 11, 432, 1025, 1, 17, 0x800000});
    const uint32_t size = gk_live_item(b)->bitmap_buffer_size;
    g_.poke32(0x260000, b);
    ASSERT_EQ(gk_mpeg_read_destination(ioreq(), kInfo, 0x260000, 4), 0u);
    const uint8_t picture[] = {0, 0, 1, 0xB3, 0, 0, 1, 0xB7};
    g_.poke_bytes(0x270000, picture, sizeof picture);
    m2_provenance_active = 1;
    EXPECT_EQ(gk_mpeg_write(ioreq(), kInfo, 0, 0x270000, sizeof picture), 0u);
    m2_provenance_active = 0;
    ASSERT_EQ(fake.stills, 1);
    const devices_test::HostWrite* still = devices_test::host_write_at(0x800000);
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->length, size);

    const uint32_t recv = 0x250000;
    buffer_request(recv, 32);
    m2_provenance_active = 1;
    EXPECT_EQ(gk_mpeg_get_buffer_info(ioreq(), kInfo, 0), 0u);
    m2_provenance_active = 0;
    const devices_test::HostWrite* info = devices_test::host_write_at(recv);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->length, 32u);
}

// Without a bound guest the device refuses its requests and knows of no
// streaming task.
TEST(MpegUnbound, NoGuestNoRequestsAndNoStreamingTask) {
    ASSERT_FALSE(gk_bound());
    EXPECT_EQ(gk_mpeg_frame_read(0x1013, kInfo, kFrameBuf, M2_MPEG_FRAME_BYTES), uint32_t(M2_DEV_ERR_BAD_ITEM));
    EXPECT_EQ(gk_mpeg_read_destination(0x1013, kInfo, 0x260000, 4), uint32_t(M2_DEV_ERR_BAD_ITEM));
    EXPECT_EQ(gk_mpeg_write(0x1013, kInfo, 0, 0x270000, 8), uint32_t(M2_DEV_ERR_BAD_ITEM));
    EXPECT_EQ(gk_video_stream_task_live(), 0u);
}

}  // namespace
}  // namespace gfx_test
