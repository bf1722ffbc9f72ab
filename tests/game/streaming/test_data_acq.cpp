// The data acquisition on the real kernel, filesystem and file device: a
// guest task starts it on a temporary stream file, the test thread sends it
// DataAcqMsg records as the data stream would and takes the answers; the
// stream side of its subscription is a port of the test thread too.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "game/movie/movie.h"
#include "game/streaming/data_acq.h"
#include "game/streaming/stream_errors.h"
#include "runtime/translated.h"
#include "support/hang_wait.h"
#include "support/kernel_bed.h"
#include "support/start_handshake.h"
#include "support/stream_maker.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;
namespace sm = tessel::testbed::stream;

constexpr uint32_t kNewDataAcq = 0x16a4bc, kDisposeDataAcq = 0x16a5d0, kReplyToSubscriberMsg = 0x1628a0;
constexpr uint32_t kPath = 0x3f8000, kBadPath = 0x3f8100, kRecords = 0x390000, kDescs = 0x398000,
                   kData = 0x3a0000, kStream = 0x3f0000, kChunk = 0x3f4000;
constexpr uint32_t kEndOfFile = 0xE146E016, kCancelled = 0xE146E101;
constexpr uint32_t kDacq = 0x44414351;

class AcqOnKernel : public ::testing::Test {
public:
    AcqOnKernel() {
        g().poke_string(kPath, "/data/movie.str");
        g().poke_string(kBadPath, "/data/none.str");
        // The stream's answer to a subscriber message, as streamed audio gives it.
        bed.fake(kReplyToSubscriberMsg, [](PPCContext* c) {
            c->r[3] = os_call(c, 1, 147, 0x628c0, {rd32(c, c->r[3] + 4), c->r[4], c->r[3], 28});
        });
        // A data stream record the acquisition's subscription goes to.
        g().poke32(kStream + 276, 0x12345678);
        g().poke32(kStream + 52, stream_port.item());
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t record(uint32_t i) const { return kRecords + 32 * i; }
    uint32_t desc(uint32_t i) const { return kDescs + 16 * i; }

    // Starts the acquisition on a file of these bytes from a guest task.
    void start(const sm::Bytes& file, uint32_t pri_offset = 0) {
        bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
        ASSERT_TRUE(bed.run_task([&](PPCContext* c) { port = KernelBed::call_on(c, kNewDataAcq, {kPath, pri_offset}); }));
        ASSERT_GT(static_cast<int32_t>(port), 0) << std::hex << port;
    }
    // A request record: opcode, parameters.
    void fill(uint32_t i, uint32_t opcode, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
        const uint32_t r = record(i);
        for (uint32_t w = 0; w < 32; w += 4) g().poke32(r + w, 0);
        g().poke32(r, opcode);
        g().poke32(r + 20, p1);
        g().poke32(r + 24, p2);
        g().poke32(r + 28, p3);
    }
    // A read of size bytes into buffer i.
    void read(uint32_t i, uint32_t size) {
        g().poke32(desc(i) + 8, kData + i * size);
        g().poke32(desc(i) + 12, 0);
        fill(i, 0, desc(i), size);
        replies.send(port, record(i), 32);
    }
    void request(uint32_t i, uint32_t opcode, uint32_t p1 = 0, uint32_t p2 = 0) {
        fill(i, opcode, p1, p2);
        replies.send(port, record(i), 32);
    }
    // The next n answers: record index and result.
    std::vector<std::pair<uint32_t, uint32_t>> answers(size_t n) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t k = 0; k < n; ++k) {
            const HostPort::Received r = replies.take();
            if (r.msg == 0) break;
            EXPECT_EQ(r.size, 32u);
            out.emplace_back((r.data - kRecords) / 32, static_cast<uint32_t>(r.result));
        }
        return out;
    }
    // Connects to the stream record with this buffer size; the subscription
    // it asks for is answered. The port subscribed, or 0.
    uint32_t connect(uint32_t i, uint32_t size) {
        request(i, 2, kStream, size);
        const HostPort::Received sub = stream_port.take();
        if (sub.msg == 0) return 0;
        EXPECT_EQ(g().peek32(sub.data), 5u);
        EXPECT_EQ(g().peek32(sub.data + 16), kDacq);
        const uint32_t subscriber = g().peek32(sub.data + 20);
        stream_port.reply(sub.msg, 0);
        return subscriber;
    }
    void dispose() {
        uint32_t result = 1;
        ASSERT_TRUE(bed.run_task([&](PPCContext* c) { result = KernelBed::call_on(c, kDisposeDataAcq, {port}); }));
        EXPECT_GE(static_cast<int32_t>(result), 0) << std::hex << result;
        ASSERT_TRUE(bed.settle());
    }

    KernelBed bed;
    HostPort replies{bed}, stream_port{bed};
    uint32_t port = 0;
};

TEST_F(AcqOnKernel, ReadsFollowTheFileThenOneEndOfFileThenCancelled) {
    const KernelUse before = bed.use();
    start(sm::offset_pattern(98304));
    for (uint32_t i = 0; i < 5; ++i) read(i, 32768);
    EXPECT_EQ(answers(5), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0, 0}, {1, 0}, {2, 0}, {3, kEndOfFile}, {4, kCancelled}}));
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g().peek32(kData + i * 32768), i * 32768) << "blocks 0, 16, 32";
        EXPECT_EQ(g().peek32(kData + i * 32768 + 32764), i * 32768 + 32764);
        EXPECT_EQ(g().peek32(desc(i) + 12), kData + i * 32768) << "delivery from the buffer's start";
    }
    dispose();
    KernelUse left = before;
    left.messages += 5;  // the test's own, until its port goes
    EXPECT_EQ(bed.use(), left);
}

TEST_F(AcqOnKernel, SixteenReadsAreInFlightAtMost) {
    start(sm::offset_pattern(40960));
    // All twenty are queued before the thread looks at the first: on a busy
    // machine it could otherwise take them one by one as they come.
    ASSERT_EQ(m2k_host_hold_begin(bed.m2k(), uint64_t{kHangBoundMs} * 1'000'000u), 1);
    for (uint32_t i = 0; i < 20; ++i) read(i, 2048);
    m2k_host_hold_end(bed.m2k());
    const auto got = answers(20);
    ASSERT_EQ(got.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::make_pair(i, 0u));
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(g().peek32(kData + 2048 * i + 2044), 2048 * i + 2044) << i;
    // Reads started before the first completions were taken.
    uint32_t started = 0;
    for (const auto& call : bed.log()) {
        if (call.kind != CallRecord::Kind::Selector || call.folio != 1) continue;
        if (call.ordinal == 146 && call.pc == 0x69894) break;
        if (call.ordinal == 142 && call.pc == 0x697e0) ++started;
    }
    EXPECT_EQ(started, 16u);
    dispose();
}

// A file two and a half reads long: the half read would pass the file's
// end, so the file ends there (one line says so) and the thread goes on.
// A file that cannot be opened fails the start with the open's error: no
// port, and the thread ends.
TEST_F(AcqOnKernel, AFileThatCannotBeOpenedFailsTheStart) {
    uint32_t result = 0;
    ASSERT_TRUE(bed.run_task([&](PPCContext* c) { result = KernelBed::call_on(c, kNewDataAcq, {kBadPath, 0}); }));
    EXPECT_LT(static_cast<int32_t>(result), 0) << std::hex << result;
    ASSERT_TRUE(bed.settle());
}

TEST_F(AcqOnKernel, AShortTailEndsTheFileAndTheThreadGoesOn) {
    start(sm::offset_pattern(81920));
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 4; ++i) read(i, 32768);
    const auto got = answers(4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {2, kEndOfFile}, {3, kCancelled}}));
    EXPECT_NE(err.find("[stream] /data/movie.str: 16384 bytes at the end are shorter than a 32768-byte read"),
              std::string::npos)
        << err;
    request(5, 1, 0, 0);  // back to the start
    read(6, 32768);
    EXPECT_EQ(answers(2), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {6, 0}}));
    EXPECT_EQ(g().peek32(kData + 6 * 32768 + 4), 4u);
    dispose();
}

TEST_F(AcqOnKernel, ConnectMarkersAndGoMarkers) {
    start(sm::offset_pattern(98304));
    request(0, 2, kStream, 3000);
    request(1, 5);
    request(2, 0xFFFFFFFF);
    EXPECT_EQ(answers(3), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0, 0xE146F114}, {1, 0xE146F112}, {2, 0xE146F112}}));
    EXPECT_EQ(stream_port.poll().msg, 0u) << "a refused connect subscribes nothing";
    const uint32_t subscriber = connect(3, 32768);
    ASSERT_NE(subscriber, 0u);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));

    // The marker table arrives as a "DACQ" chunk of subtype "MTBL".
    const sm::Bytes table = sm::marker_table({{100, 0}, {200, 40000}, {300, 70000}});
    g().poke_bytes(kChunk, table.data(), table.size());
    const uint32_t sub_msg = record(10);
    for (uint32_t w = 0; w < 28; w += 4) g().poke32(sub_msg + w, 0);
    g().poke32(sub_msg + 16, kChunk);
    replies.send(subscriber, sub_msg, 28);
    const HostPort::Received mtbl = replies.take();
    EXPECT_EQ(mtbl.data, sub_msg);
    EXPECT_EQ(mtbl.result, 0);
    g().poke32(kChunk + 20, 0xdead);  // the acquisition keeps its own copy

    // Marker 1 by number, its time wanted: 40,000 lies 7,232 bytes into the
    // second buffer-sized stretch.
    request(4, 1, 1, 0x207);
    read(5, 32768);
    EXPECT_EQ(answers(2), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0}, {5, 0}}));
    EXPECT_EQ(g().peek32(record(4) + 28), 200u);
    EXPECT_EQ(g().peek32(record(4) + 24), 0x007u);
    EXPECT_EQ(g().peek32(desc(5) + 12), kData + 5 * 32768 + 7232);
    EXPECT_EQ(g().peek32(kData + 5 * 32768 + 7232), 40000u);
    // Only the first read skips into its stretch; the next delivers from its buffer's start.
    read(6, 32768);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{6, 0}}));
    EXPECT_EQ(g().peek32(desc(6) + 12), kData + 6 * 32768);
    EXPECT_EQ(g().peek32(kData + 6 * 32768), 65536u);
    // Mode 0: the byte offset itself; one at the file's end is refused.
    request(6, 1, 40000, 0);
    request(7, 1, 98304, 0);
    request(8, 1, 0, 6);
    EXPECT_EQ(answers(3), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {6, 0}, {7, kEndOfFile}, {8, 0xE146F010}}));
    // A disconnect withdraws the subscription and drops the table.
    request(9, 3);
    const HostPort::Received withdraw = stream_port.take();
    ASSERT_NE(withdraw.msg, 0u);
    EXPECT_EQ(g().peek32(withdraw.data + 20), 0u);
    stream_port.reply(withdraw.msg, 0);
    request(11, 1, 1, 7);
    EXPECT_EQ(answers(2), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 0}, {11, 0xE146F115}}));
    dispose();
}

// Reads in flight when a quit comes are answered first; of two quits the
// earlier is answered as cancelled, the later once the thread has cleaned up.
TEST_F(AcqOnKernel, AQuitWaitsForTheReadsInFlight) {
    const KernelUse before = bed.use();
    start(sm::offset_pattern(8192), -10);
    uint32_t msgs[5];
    for (auto& m : msgs) m = replies.message();
    for (uint32_t i = 0; i < 3; ++i) {
        g().poke32(desc(i) + 8, kData + 2048 * i);
        fill(i, 0, desc(i), 2048);
    }
    fill(3, 4);
    fill(4, 4);
    ASSERT_TRUE(bed.run_task([&](PPCContext* c) {
        for (uint32_t i = 0; i < 5; ++i) {
            g().poke32(record(i) + 4, msgs[i]);
            os_call(c, 1, 150, 0x176064, {port, msgs[i], record(i), 32});
        }
    }));
    EXPECT_EQ(answers(5), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {3, kCancelled}, {0, 0}, {1, 0}, {2, 0}, {4, 0}}));
    ASSERT_TRUE(bed.settle());
    EXPECT_EQ(bed.use().tasks, 0u);
    EXPECT_EQ(bed.use().ioreqs, before.ioreqs);
    EXPECT_EQ(bed.use().heap_blocks, before.heap_blocks);
}

// Control 0 switches the file; one that cannot be opened is answered with
// the open error, and so is every read after it, until a switch to a file
// that opens lets reads through again.
TEST_F(AcqOnKernel, AFailedFileSwitchAnswersLaterReadsWithItsError) {
    start(sm::offset_pattern(8192));
    const uint32_t subscriber = connect(0, 2048);
    ASSERT_NE(subscriber, 0u);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
    auto switch_to = [&](uint32_t path) {
        const uint32_t control = record(10);
        for (uint32_t w = 0; w < 28; w += 4) g().poke32(control + w, 0);
        g().poke32(control, 3);
        g().poke32(control + 20, path);
        replies.send(subscriber, control, 28);
        const HostPort::Received switched = replies.take();
        EXPECT_NE(switched.msg, 0u);
        return switched.result;
    };
    const int32_t failed = switch_to(kBadPath);
    EXPECT_EQ(failed, -1) << "the open's own error for a missing file";
    read(1, 2048);
    read(2, 2048);
    const uint32_t error = static_cast<uint32_t>(failed);
    EXPECT_EQ(answers(2), (std::vector<std::pair<uint32_t, uint32_t>>{{1, error}, {2, error}}));
    EXPECT_EQ(switch_to(kPath), 0);
    read(3, 2048);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
    EXPECT_EQ(g().peek32(kData + 3 * 2048 + 2044), 2044u) << "the reopened file, from its start";
    dispose();
    // The failed open goes no further: no status request, no status read,
    // no read requests on the file it did not get (read once the thread is gone).
    std::vector<uint32_t> after_opens;
    for (const auto& call : bed.log()) {
        if (call.kind != CallRecord::Kind::Selector) continue;
        if (call.pc == 0x699d0) after_opens.push_back(0);
        else if (!after_opens.empty() && (call.pc == 0x699f4 || call.pc == 0x69a3c || call.pc == 0x69aa4))
            ++after_opens.back();
    }
    ASSERT_EQ(after_opens.size(), 3u) << "the start's open, the failed one, the reopen";
    EXPECT_EQ(after_opens[1], 0u);
    EXPECT_EQ(after_opens[2], 18u) << "a status request and its read, sixteen read requests";
}

// A switch to another file closes the old one first: its marker table is
// dropped, and the old file's read requests go with it, so once the
// thread has ended nothing it made is left.
TEST_F(AcqOnKernel, AFileSwitchDropsTheMarkerTable) {
    const KernelUse before = bed.use();
    start(sm::offset_pattern(98304));
    const uint32_t subscriber = connect(0, 32768);
    ASSERT_NE(subscriber, 0u);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
    const sm::Bytes table = sm::marker_table({{100, 0}, {200, 40000}});
    g().poke_bytes(kChunk, table.data(), table.size());
    const uint32_t sub_msg = record(10);
    for (uint32_t w = 0; w < 28; w += 4) g().poke32(sub_msg + w, 0);
    g().poke32(sub_msg + 16, kChunk);
    replies.send(subscriber, sub_msg, 28);
    EXPECT_EQ(replies.take().result, 0);
    request(1, 1, 1, 7);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}})) << "the table is loaded";

    for (uint32_t w = 0; w < 28; w += 4) g().poke32(sub_msg + w, 0);
    g().poke32(sub_msg, 3);
    g().poke32(sub_msg + 20, kPath);
    replies.send(subscriber, sub_msg, 28);
    EXPECT_EQ(replies.take().result, 0);
    request(2, 1, 1, 7);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0xE146F115}}));
    request(3, 3);
    const HostPort::Received withdraw = stream_port.take();
    ASSERT_NE(withdraw.msg, 0u);
    stream_port.reply(withdraw.msg, 0);
    EXPECT_EQ(answers(1), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0}}));
    dispose();
    EXPECT_EQ(bed.use().tasks, 0u);
    EXPECT_EQ(bed.use().ioreqs, before.ioreqs);
    EXPECT_EQ(bed.use().heap_blocks, before.heap_blocks);
}

}  // namespace

// The pending queue alone: records leave in the order queued, and each one
// queued ends the chain whatever its link word held before.
TEST(DataAcqQueue, PendingRecordsLeaveInOrderAndTheTailEndsTheChain) {
    namespace acq = tessel::game::streaming::acq;
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    constexpr uint32_t kAcq = 0x500000, kMsgs = 0x510000;
    g.fill_null_page();
    auto add = [&](uint32_t m) {
        bed.ctx()->r[3] = kAcq;
        bed.ctx()->r[4] = m;
        EXPECT_TRUE(bed.run(acq::kAddDataAcqMsgToTail).abi_kept);
    };
    auto next = [&] {
        bed.ctx()->r[3] = kAcq;
        EXPECT_TRUE(bed.run(acq::kGetNextDataAcqMsg).abi_kept);
        return bed.ctx()->r[3];
    };
    for (uint32_t i = 0; i < 3; ++i) g.poke32(kMsgs + 32 * i + acq::msg::kLink, 0xdeadbeefu);
    for (uint32_t i = 0; i < 3; ++i) add(kMsgs + 32 * i);
    EXPECT_EQ(g.peek32(kAcq + acq::kPendingTail), kMsgs + 64);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(next(), kMsgs + 32 * i);
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(g.peek32(kAcq + acq::kPendingTail), 0u);
    EXPECT_EQ(g.peek32(kAcq + acq::kPendingHead), 0u) << "an empty queue reads no link through address 0";
    // Emptied, the queue takes a record again as its head and tail.
    g.poke32(kMsgs + acq::msg::kLink, 0xdeadbeefu);
    add(kMsgs);
    EXPECT_EQ(next(), kMsgs);
    EXPECT_EQ(next(), 0u);
    // Taking the head of a longer queue keeps its tail: a record queued
    // after it comes out last.
    for (uint32_t i = 0; i < 2; ++i) add(kMsgs + 32 * i);
    EXPECT_EQ(next(), kMsgs);
    EXPECT_EQ(g.peek32(kAcq + acq::kPendingTail), kMsgs + 32);
    add(kMsgs + 64);
    EXPECT_EQ(next(), kMsgs + 32);
    EXPECT_EQ(next(), kMsgs + 64);
    EXPECT_EQ(next(), 0u);
}

// The quit request on a scripted kernel: sent to the port, its answer
// waited for, then its message and reply port deleted (the caller's task
// lives on, so nothing it made may stay), and the thread's end awaited.
// A reply port numbered 0 is a port like any other.
TEST(AcqDispose, DeletesItsMessageAndReplyPort) {
    constexpr uint32_t kDispose = 0x16a5d0, kNewPort = 0x16aad0, kCreateMsg = 0x16ab34;
    constexpr uint32_t kPort = 0x6001, kRecord = 0x520000, kOwner = 0x2101, kMsg = 0x7002;
    for (const uint32_t reply : {0x7001u, 0u}) {
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        g.poke32(kRecord + 24, kPort);
        g.poke32(kRecord + 28, kOwner);
        bed.fake(kNewPort, [reply](PPCContext* c) { c->r[3] = reply; });
        bed.fake(kCreateMsg, [](PPCContext* c) { c->r[3] = kMsg; });
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == kPort ? kRecord : 0u; });  // the owner has ended
        bed.kernel(150, [](PPCContext*) { return 0u; });
        bed.kernel(130, [](PPCContext* c) { return c->r[4]; });
        std::vector<uint32_t> deleted;
        bed.kernel(164, [&](PPCContext* c) {
            deleted.push_back(c->r[3]);
            return 0u;
        });
        EXPECT_EQ(bed.call(kDispose, {kPort}), kMsg) << reply;
        ASSERT_EQ(bed.selectors(1, 150).size(), 1u) << reply;
        EXPECT_EQ(bed.selectors(1, 150)[0].r(3), kPort);
        EXPECT_EQ(bed.selectors(1, 150)[0].r(4), kMsg);
        EXPECT_EQ(deleted, (std::vector<uint32_t>{kMsg, reply}));
    }
    // A port that is gone answers 0 with nothing sent, made or deleted.
    TranslatedBed bed;
    bed.kernel(34, [](PPCContext*) { return 0u; });
    EXPECT_EQ(bed.call(kDispose, {kPort}), 0u);
    EXPECT_TRUE(bed.calls_to(kNewPort).empty());
    EXPECT_TRUE(bed.selectors(1, 150).empty());
    EXPECT_TRUE(bed.selectors(1, 164).empty());
}

namespace {

// The acquisition's start-up on a scripted kernel: the thread is handed a
// start block with no port yet, the start signal is freed once whichever
// way the start ends, and the thread's port or status is the answer.
TEST(AcqStartUp, TheStartBlockAndTheStartSignal) {
    constexpr uint32_t kNewThread = 0x16ac14, kTask = 0x2101, kSignal = 0x1000, kAcqPort = 0x6001;
    constexpr uint32_t kNoThread = 0xE146F00Cu, kOpenFailed = 0xE146F00Bu;
    const struct {
        const char* what;
        uint32_t thread, status, result;
        uint32_t freed_after_start, freed_after_failure;
    } cases[] = {
        {"started", 0x5000, 0, kAcqPort, 1, 0},
        {"started as thread item 0", 0, 0, kAcqPort, 1, 0},
        {"the thread's set-up failed", 0x5000, kOpenFailed, kOpenFailed, 1, 0},
        {"no thread", kNoThread, 0, kNoThread, 0, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        script_start_handshake(bed, kTask, kSignal);
        bed.fake(kNewThread, [&](PPCContext* c) {
            const uint32_t block = c->r[8];
            EXPECT_EQ(g.peek32(block + 0), kTask);
            EXPECT_EQ(g.peek32(block + 4), kSignal);
            EXPECT_EQ(g.peek32(block + 8), kPath);
            EXPECT_EQ(g.peek32(block + 12), 0xE146F110u) << "not set up until the thread says so";
            EXPECT_EQ(g.peek32(block + 16), 0u) << "no port yet";
            if (!negative(k.thread)) {
                g.poke32(block + 12, k.status);
                if (k.status == 0) g.poke32(block + 16, kAcqPort);
            }
            c->r[3] = k.thread;
        });
        // What the stack held before: the start block must not keep any of it.
        const uint32_t sp = static_cast<uint32_t>(bed.ctx()->r[1]);
        for (uint32_t a = sp - 0x100; a < sp; a += 4) g.poke32(a, 0xDEADBEEF);
        EXPECT_EQ(bed.call(kNewDataAcq, {kPath, 0}), k.result);
        uint32_t after_start = 0, after_failure = 0;
        for (const auto& f : bed.selectors(1, 143)) {
            EXPECT_EQ(f.r(3), kSignal);
            after_start += f.pc == 0x6a580u;
            after_failure += f.pc == 0x6a5b0u;
        }
        EXPECT_EQ(after_start, k.freed_after_start);
        EXPECT_EQ(after_failure, k.freed_after_failure);
    }
}

// The thread's own set-up reports 0 in the start block once its four ports
// and the file are there, the request port beside it; a file that cannot
// be opened reports its error and gives no record.
// The thread runs at the calling task's priority plus the offset (with
// no record for the calling task, at the offset alone), started with 0.
TEST(AcqStartUp, TheThreadRunsAtTheCallersPriorityPlusTheOffset) {
    constexpr uint32_t kNewThread = 0x16ac14, kTask = 0x2101, kSignal = 0x1000, kTaskRecord = 0x530000;
    for (const bool found : {true, false}) {
        TranslatedBed bed;
        script_start_handshake(bed, kTask, kSignal);
        bed.guest().poke8(kTaskRecord + 10, 100);
        if (found) bed.kernel(34, [](PPCContext* c) { return c->r[3] == kTask ? kTaskRecord : 0u; });
        uint32_t priority = 0, start1 = 1;
        bed.fake(kNewThread, [&](PPCContext* c) {
            priority = c->r[5];
            start1 = c->r[7];
            c->r[3] = 0xE146F00Cu;
        });
        bed.call(kNewDataAcq, {kPath, static_cast<uint32_t>(-10)});
        EXPECT_EQ(priority, found ? 90u : static_cast<uint32_t>(-10)) << found;
        EXPECT_EQ(start1, 0u) << "the thread's first start word; the start block is its second";
    }
}

TEST(AcqStartUp, TheThreadsSetUpReportsItsStatusInTheStartBlock) {
    constexpr uint32_t kInitialize = 0x16a284, kDSAlloc = 0x13b548, kNewMsgPort = 0x16aad0, kOpen = 0x1699a0,
                       kCleanup = 0x16a234, kAcq = 0x3c0000, kBlock = 0x3d0000;
    // A subscriber port of item 0 (the third or fourth made) is a port too.
    const struct {
        uint32_t opened, zero_port;
    } cases[] = {{0, 0}, {0xE146F00Bu, 0}, {0, 3}, {0, 4}};
    for (const auto& k : cases) {
        const uint32_t opened = k.opened;
        SCOPED_TRACE(testing::Message() << opened << " " << k.zero_port);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        bed.fake(kDSAlloc, [](PPCContext* c) { c->r[3] = kAcq; });
        uint32_t ports = 0;
        bed.fake(kNewMsgPort, [&ports, &k](PPCContext* c) {
            ++ports;
            c->r[3] = ports == k.zero_port ? 0 : 0x6000 + ports;
        });
        bed.fake(kOpen, [opened](PPCContext* c) { c->r[3] = opened; });
        bed.fake(kCleanup);
        g.poke32(kBlock + 12, 0xE146F110u);
        EXPECT_EQ(bed.call(kInitialize, {kBlock}), opened == 0 ? kAcq : 0u);
        EXPECT_EQ(g.peek32(kBlock + 12), opened) << "the start status";
        EXPECT_EQ(g.peek32(kBlock + 16), 0x6001u) << "the request port";
        EXPECT_EQ(ports, opened == 0 ? 4u : 2u);
        EXPECT_EQ(bed.calls_to(kCleanup).size(), opened == 0 ? 0u : 1u);
    }
}

// A disconnect withdraws the subscription only when there is a stream to
// withdraw it from; either way the markers go and the stream word clears.
TEST(AcqStartUp, ADisconnectWithdrawsOnlyAnExistingSubscription) {
    constexpr uint32_t kDoDisconnect = 0x169c30, kFlushPending = 0x1695f8, kDSAlloc = 0x13b548, kDSFree = 0x13b5dc,
                       kCreateMsgItem = 0x16ab34, kSubscribe = 0x166c60, kAcq = 0x3c0000;
    // A message item that cannot be made sends nothing, frees the request
    // and ends the disconnect with the failure.
    // Item 0 is a made item like any other that is not negative.
    for (const auto& [stream, item] :
         {std::pair{0u, 0x7100u}, {kStream, 0x7100u}, {kStream, 0u}, {kStream, 0xFFFFFFF0u}}) {
        SCOPED_TRACE(stream);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        bed.fake(kFlushPending);
        bed.fake(kDSAlloc, [](PPCContext* c) { c->r[3] = 0x3d0000; });
        bed.fake(kDSFree);
        bed.fake(kCreateMsgItem, [item = item](PPCContext* c) { c->r[3] = item; });
        bed.fake(kSubscribe, [](PPCContext* c) { c->r[3] = 0; });
        g.poke32(kAcq + 140, stream);
        g.poke32(kAcq + 144, 0x3e0000);
        const bool made = !negative(item);
        const uint32_t r = bed.call(kDoDisconnect, {kAcq});
        // The pending reads are cancelled whatever follows.
        const auto flushed = bed.calls_to(kFlushPending);
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(flushed[0].r(3), kAcq);
        const auto subs = bed.calls_to(kSubscribe);
        ASSERT_EQ(subs.size(), stream != 0 && made ? 1u : 0u);
        if (!made) {
            EXPECT_EQ(r, 0xE146F105u) << "no record for the request";
            ASSERT_FALSE(bed.calls_to(kDSFree).empty());
            EXPECT_EQ(bed.calls_to(kDSFree)[0].r(3), 0x3d0000u);
            continue;
        }
        EXPECT_EQ(r, 0u);
        if (stream != 0) {
            EXPECT_EQ(subs[0].r(5), stream);
            EXPECT_EQ(subs[0].r(7), 0u) << "port 0 withdraws it";
        }
        EXPECT_EQ(g.peek32(kAcq + 140), 0u);
        EXPECT_EQ(g.peek32(kAcq + 144), 0u);
    }
}

// A withdrawal the stream refuses ends the disconnect with the refusal;
// the request's record and message item go again.
TEST(AcqStartUp, ARefusedWithdrawalFreesItsRecordAndItem) {
    constexpr uint32_t kDoDisconnect = 0x169c30, kFlushPending = 0x1695f8, kDSAlloc = 0x13b548, kDSFree = 0x13b5dc,
                       kCreateMsgItem = 0x16ab34, kSubscribe = 0x166c60, kAcq = 0x3c0000, kRefused = 0xE146F10Cu;
    TranslatedBed bed;
    bed.fake(kFlushPending);
    bed.fake(kDSAlloc, [](PPCContext* c) { c->r[3] = 0x3d0000; });
    bed.fake(kDSFree);
    bed.fake(kCreateMsgItem, [](PPCContext* c) { c->r[3] = 0x7100; });
    bed.fake(kSubscribe, [](PPCContext* c) { c->r[3] = kRefused; });
    bed.kernel(164, [](PPCContext*) { return 0u; });
    bed.guest().poke32(kAcq + 140, kStream);
    EXPECT_EQ(bed.call(kDoDisconnect, {kAcq}), kRefused);
    const auto freed = bed.calls_to(kDSFree);
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(freed[0].r(3), 0x3d0000u);
    const auto deleted = bed.selectors(1, 164);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].r(3), 0x7100u);
}

// The thread's loop ends on a failed read-ahead or on a quit once nothing
// is in flight; it cleans up either way and answers only a quit it was
// given (a start that made no record cleans up and answers nothing).
TEST(AcqStartUp, TheThreadAnswersOnlyAQuitItWasGiven) {
    constexpr uint32_t kThread = 0x16a388, kInitialize = 0x16a284, kCleanup = 0x16a234, kDoRequests = 0x169f68,
                       kDispatch = 0x1696cc, kReply = 0x169550, kAcq = 0x3c0000, kQuit = 0x3e0000;
    struct Case {
        const char* name;
        uint32_t acq, quit, dispatch;
    } const cases[] = {
        {"a failed read-ahead", kAcq, 0, 0xE146F001u},
        {"a quit", kAcq, kQuit, 0},
        {"no record", 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        for (uint32_t i = 0; i < 4; ++i) g.poke32(kAcq + std::array{68u, 76u, 124u, 136u}[i], 1u << i);
        g.poke32(kAcq + 96 + 4, kAcq + 96 + 8);  // nothing in flight
        bed.fake(kInitialize, [&](PPCContext* c) { c->r[3] = k.acq; });
        uint32_t waits = 0;
        bed.kernel(166, [&](PPCContext*) { return ++waits < 10 ? 1u : 0u; });
        bed.fake(kDoRequests, [&](PPCContext* c) { g.poke32(c->r[4], k.quit); });
        bed.fake(kDispatch, [&](PPCContext* c) { c->r[3] = k.dispatch; });
        bed.fake(kCleanup);
        bed.fake(kReply);
        bed.call(kThread, {0, 0x3d0000});
        EXPECT_EQ(waits, k.acq != 0 ? 1u : 0u);
        const auto cleaned = bed.calls_to(kCleanup);
        ASSERT_EQ(cleaned.size(), 1u);
        EXPECT_EQ(cleaned[0].r(3), k.acq);
        const auto replies = bed.calls_to(kReply);
        ASSERT_EQ(replies.size(), k.quit != 0 ? 1u : 0u);
        if (k.quit != 0) {
            EXPECT_EQ(replies[0].r(3), kQuit);
            EXPECT_EQ(replies[0].r(4), 0u);
        }
    }
}

}  // namespace

namespace {

namespace acq = tessel::game::streaming::acq;
constexpr uint32_t kAcqRecord = 0x500000, kAcqMsgs = 0x510000, kAcqNodes = 0x520000;

// The acquisition's IO lists on a scripted kernel: the answers it gives
// through ReplyToDataAcqMsg, and the list and IO calls it makes.
struct ScriptedAcq {
    ScriptedAcq() {
        bed.fake(acq::kReplyToDataAcqMsg, [this](PPCContext* c) {
            replied.emplace_back(c->r[3], c->r[4]);
            c->r[3] = 0;
        });
    }
    // Queues records 0..n-1 on the pending chain.
    void queue(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            g().poke32(msg(i) + acq::msg::kLink, i + 1 < n ? msg(i + 1) : 0);
        g().poke32(kAcqRecord + acq::kPendingHead, n == 0 ? 0 : msg(0));
        g().poke32(kAcqRecord + acq::kPendingTail, n == 0 ? 0 : msg(n - 1));
    }
    // The IO, list and item calls of folio 1, as "ordinal:r3[:r4]".
    std::vector<std::string> io_calls() const {
        std::vector<std::string> out;
        for (const auto& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Selector || c.folio != 1 || c.ordinal < 40) continue;  // no memory calls
            std::string s = std::to_string(c.ordinal) + ":" + hex(c.r(3));
            if (c.ordinal == 42 || c.ordinal == 142) s += ":" + hex(c.r(4));
            out.push_back(s);
        }
        return out;
    }
    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", v);
        return b;
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t msg(uint32_t i) { return kAcqMsgs + 32 * i; }
    static uint32_t node(uint32_t i) { return kAcqNodes + 16 * i; }

    TranslatedBed bed;
    std::vector<std::pair<uint32_t, uint32_t>> replied;
};

// A flush answers the queued records first, then aborts, awaits and answers
// each read in flight and gives its node back to the idle list.
TEST(AcqIO, AFlushCancelsTheQueuedThenTheReadsInFlightAndIdlesTheirNodes) {
    ScriptedAcq s;
    s.queue(2);
    for (uint32_t i = 0; i < 2; ++i) {
        s.g().poke32(ScriptedAcq::node(i) + acq::node::kIoReq, 0x7100 + i);
        s.g().poke32(ScriptedAcq::node(i) + acq::node::kMsg, ScriptedAcq::msg(4 + i));
    }
    std::vector<uint32_t> busy{ScriptedAcq::node(0), ScriptedAcq::node(1)};
    s.bed.kernel(43, [&](PPCContext*) {
        if (busy.empty()) return 0u;
        const uint32_t n = busy.back();
        busy.pop_back();
        return n;
    });
    for (const uint32_t ordinal : {141u, 42u, 129u}) s.bed.kernel(ordinal, [](PPCContext*) { return 0u; });
    s.bed.call(acq::kFlushPendingAcqIO, {kAcqRecord});
    EXPECT_EQ(s.replied, (std::vector<std::pair<uint32_t, uint32_t>>{{ScriptedAcq::msg(0), 0xE146E101u},
                                                                     {ScriptedAcq::msg(1), 0xE146E101u},
                                                                     {ScriptedAcq::msg(5), 0xE146E101u},
                                                                     {ScriptedAcq::msg(4), 0xE146E101u}}));
    EXPECT_EQ(s.g().peek32(kAcqRecord + acq::kPendingHead), 0u);
    EXPECT_EQ(s.g().peek32(kAcqRecord + acq::kPendingTail), 0u);
    const std::string busy_list = ScriptedAcq::hex(kAcqRecord + acq::kBusyIO),
                      idle = ScriptedAcq::hex(kAcqRecord + acq::kIdleIO);
    EXPECT_EQ(s.io_calls(), (std::vector<std::string>{"43:" + busy_list, "141:7101", "129:7101",
                                                      "42:" + idle + ":520010", "43:" + busy_list, "141:7100",
                                                      "129:7100", "42:" + idle + ":520000", "43:" + busy_list}));
}

// A read the file device refuses to start is answered with the refusal, its
// node goes back to the idle list, the read position stays, and the records
// queued behind it wait for the next dispatch.
TEST(AcqIO, ARefusedReadIsAnsweredWithTheRefusalAndStopsTheDispatch) {
    ScriptedAcq s;
    TestGuest& g = s.g();
    constexpr uint32_t kBuf = 0x530000, kRefused = 0xE1460042u;
    s.queue(2);
    for (uint32_t i = 0; i < 2; ++i) {
        g.poke32(ScriptedAcq::msg(i) + acq::msg::kParam1, kBuf);
        g.poke32(ScriptedAcq::msg(i) + acq::msg::kParam2, 2048);
    }
    g.poke32(kBuf + 8, 0x540000);  // the buffer's data
    g.poke32(kBuf + 12, 0x540123);
    g.poke32(kAcqRecord + acq::kFileSize, 65536);
    g.poke32(kAcqRecord + acq::kBlockSize, 2048);
    g.poke32(kAcqRecord + acq::kReadOffset, 8192);
    g.poke32(kAcqRecord + acq::kSkipBytes, 12);
    g.poke32(kAcqRecord + acq::kIdleIO + 4, ScriptedAcq::node(0));  // not empty
    g.poke32(ScriptedAcq::node(0) + acq::node::kIoReq, 0x7100);
    s.bed.kernel(45, [](PPCContext*) { return ScriptedAcq::node(0); });
    s.bed.kernel(42, [](PPCContext*) { return 0u; });
    s.bed.kernel(142, [](PPCContext*) { return kRefused; });
    EXPECT_EQ(s.bed.call(acq::kDispatchPendingAcqIO, {kAcqRecord}), kRefused);
    EXPECT_EQ(s.replied, (std::vector<std::pair<uint32_t, uint32_t>>{{ScriptedAcq::msg(0), kRefused}}));
    const std::string info = ScriptedAcq::hex(kAcqRecord + acq::kReadInfo),
                      idle = ScriptedAcq::hex(kAcqRecord + acq::kIdleIO);
    EXPECT_EQ(s.io_calls(), (std::vector<std::string>{"45:" + idle, "142:7100:" + info, "42:" + idle + ":520000"}));
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kReadInfo + 12), 4u) << "the block read from";
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kReadInfo + 28), 2048u);
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kReadOffset), 8192u);
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kSkipBytes), 12u);
    EXPECT_EQ(g.peek32(kBuf + 12), 0x540123u) << "the buffer's position untouched";
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kPendingHead), ScriptedAcq::msg(1));
}

// Completions: each read's node goes back to the idle list and its record
// is answered with the read's result; a message no item stands behind, or
// one without a node (no read's), is passed over; item 0 ends the pass.
TEST(AcqIO, EachCompletionIdlesItsNodeAndAnswersItsRead) {
    ScriptedAcq s;
    TestGuest& g = s.g();
    constexpr uint32_t kRecs = 0x530000;
    g.poke32(kAcqRecord + acq::kIoReplyPort, 0x6003);
    g.poke32(ScriptedAcq::node(0) + acq::node::kMsg, ScriptedAcq::msg(3));
    g.poke32(kRecs + 0x40 + 40, 0xE1460011u);  // the result of the one read
    g.poke32(kRecs + 0x40 + 48, ScriptedAcq::node(0));
    g.poke32(kRecs + 0x80 + 40, 0x77);  // no node
    std::vector<uint32_t> items{0x8001, 0x8002, 0x8003, 0, 0x8004};
    s.bed.kernel(146, [&](PPCContext*) {
        const uint32_t i = items.front();
        items.erase(items.begin());
        return i;
    });
    s.bed.kernel(34, [](PPCContext* c) { return c->r[3] == 0x8001 ? 0u : kRecs + 0x40 * (c->r[3] - 0x8001); });
    for (const uint32_t ordinal : {40u, 42u}) s.bed.kernel(ordinal, [](PPCContext*) { return 0u; });
    s.bed.call(acq::kDoIOCompletions, {kAcqRecord});
    EXPECT_EQ(s.replied, (std::vector<std::pair<uint32_t, uint32_t>>{{ScriptedAcq::msg(3), 0xE1460011u}}));
    const std::string idle = ScriptedAcq::hex(kAcqRecord + acq::kIdleIO);
    EXPECT_EQ(s.io_calls(), (std::vector<std::string>{"146:6003", "146:6003", "40:520000", "42:" + idle + ":520000",
                                                      "146:6003", "146:6003"}));
    EXPECT_EQ(items, std::vector<uint32_t>{0x8004});
}

// An IO request that cannot be made for a read node fails the open with
// its error: the node is freed, the status request deleted, the file
// closed again, and the record never reads as reading.
TEST(AcqIO, AReadRequestThatCannotBeMadeFailsTheOpen) {
    ScriptedAcq s;
    TestGuest& g = s.g();
    constexpr uint32_t kFile = 0x9000, kStatusReq = 0x9100, kNoReq = 0xE1460007u, kPathAt = 0x3f8000;
    g.poke_string(kPathAt, "/data/movie.str");
    g.poke32(kAcqRecord + acq::kReadState, 0xAAAA);
    g.poke32(kAcqRecord + acq::kIoReplyPort, 0x6003);
    s.bed.selector(4, 0, [](PPCContext*) { return kFile; });
    uint32_t made = 0;
    s.bed.kernel(170, [&made](PPCContext*) { return made++ == 3 ? kNoReq : kStatusReq + made; });
    for (const uint32_t ordinal : {42u, 132u, 164u}) s.bed.kernel(ordinal, [](PPCContext*) { return 0u; });
    uint32_t allocated = 0;
    s.bed.fake(game::movie::kDSAllocMem, [&allocated](PPCContext* c) { c->r[3] = ScriptedAcq::node(allocated++); });
    s.bed.fake(game::movie::kDSFreeMem);
    s.bed.fake(acq::kCloseStreamFile);
    EXPECT_EQ(s.bed.call(acq::kOpenStreamFile, {kAcqRecord, kPathAt}), kNoReq);
    const auto freed = s.bed.calls_to(game::movie::kDSFreeMem);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), ScriptedAcq::node(2));
    EXPECT_EQ(freed[0].r(4), 16u);
    const std::string idle = ScriptedAcq::hex(kAcqRecord + acq::kIdleIO);
    EXPECT_EQ(s.io_calls(), (std::vector<std::string>{"170:0", "132:9101", "170:0", "42:" + idle + ":520000", "170:0",
                                                      "42:" + idle + ":520010", "170:0", "164:9101"}));
    for (const auto& c : s.bed.selectors(1, 170)) {
        EXPECT_EQ(c.r(4), 0u) << "every request at priority 0, " << std::hex << c.pc;
        EXPECT_EQ(c.r(5), kFile) << std::hex << c.pc;
    }
    EXPECT_EQ(s.bed.selectors(1, 170).front().r(6), 0u) << "the status request is waited on, answered at no port";
    EXPECT_EQ(s.bed.selectors(1, 170).back().r(6), 0x6003u) << "reads answer at the IO reply port";
    ASSERT_EQ(s.bed.calls_to(acq::kCloseStreamFile).size(), 1u);
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kReadState), 0xAAAAu);
}

// Item 0 is a status request like any other: it is asked for the file's
// status and deleted again, and the open goes on to its reads.
TEST(AcqIO, AStatusRequestOfItemZeroIsAskedAndDeleted) {
    ScriptedAcq s;
    TestGuest& g = s.g();
    constexpr uint32_t kFile = 0x9000, kPathAt = 0x3f8000;
    g.poke_string(kPathAt, "/data/movie.str");
    s.bed.selector(4, 0, [](PPCContext*) { return kFile; });
    uint32_t made = 0;
    // The status request and the first read's are both item 0: neither is a failure.
    s.bed.kernel(170, [&made](PPCContext*) { return made++ == 1 ? 0u : made - 1; });
    for (const uint32_t ordinal : {42u, 132u, 164u}) s.bed.kernel(ordinal, [](PPCContext*) { return 0u; });
    uint32_t allocated = 0;
    s.bed.fake(game::movie::kDSAllocMem, [&allocated](PPCContext* c) { c->r[3] = ScriptedAcq::node(allocated++); });
    s.bed.fake(game::movie::kDSFreeMem);
    s.bed.fake(acq::kCloseStreamFile);
    EXPECT_EQ(s.bed.call(acq::kOpenStreamFile, {kAcqRecord, kPathAt}), 0u);
    const auto asked = s.bed.selectors(1, 132);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].r(3), 0u);
    const auto deleted = s.bed.selectors(1, 164);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].r(3), 0u);
    EXPECT_EQ(made, 17u) << "the status request and sixteen reads";
    EXPECT_TRUE(s.bed.calls_to(acq::kCloseStreamFile).empty());
}

// A read node that cannot be allocated fails the open with no memory: no
// request is made for it, nothing is queued at a null node, and the file is
// closed again.
TEST(AcqIO, AReadNodeThatCannotBeAllocatedFailsTheOpen) {
    ScriptedAcq s;
    TestGuest& g = s.g();
    constexpr uint32_t kFile = 0x9000, kStatusReq = 0x9100, kPathAt = 0x3f8000;
    g.poke_string(kPathAt, "/data/movie.str");
    g.poke32(kAcqRecord + acq::kReadState, 0xAAAA);
    s.bed.selector(4, 0, [](PPCContext*) { return kFile; });
    uint32_t made = 0;
    s.bed.kernel(170, [&made](PPCContext*) { return kStatusReq + made++; });
    for (const uint32_t ordinal : {42u, 132u, 164u}) s.bed.kernel(ordinal, [](PPCContext*) { return 0u; });
    uint32_t allocated = 0;
    s.bed.fake(game::movie::kDSAllocMem, [&allocated](PPCContext* c) {
        c->r[3] = allocated == 2 ? 0 : ScriptedAcq::node(allocated);
        ++allocated;
    });
    s.bed.fake(game::movie::kDSFreeMem);
    s.bed.fake(acq::kCloseStreamFile);
    GuestSnapshot low(g, {0, 0x100});
    EXPECT_EQ(s.bed.call(acq::kOpenStreamFile, {kAcqRecord, kPathAt}), game::streaming::kErrNoMemory);
    EXPECT_EQ(allocated, 3u);
    EXPECT_EQ(made, 3u) << "the status request and the two nodes' reads";
    EXPECT_EQ(low.changed_outside({}), "");
    ASSERT_EQ(s.bed.calls_to(acq::kCloseStreamFile).size(), 1u);
    EXPECT_EQ(g.peek32(kAcqRecord + acq::kReadState), 0xAAAAu);
}

}  // namespace
