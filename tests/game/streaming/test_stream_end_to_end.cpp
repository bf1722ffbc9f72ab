// A stream file played end to end on the real kernel, filesystem and audio
// clock: the acquisition reads it, the data-stream thread hands every chunk
// to a subscriber (the test thread) in order, the presentation clock runs
// on the output mixer's diagnostic clock, and stopping, disconnecting and
// disposing leave no thread, item, open file or heap block.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/output/audio_shim.h"
#include "runtime/translated.h"
#include "support/kernel_bed.h"
#include "support/stream_maker.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;
namespace sm = tessel::testbed::stream;

constexpr uint32_t kNewDataAcq = 0x16a4bc, kDisposeDataAcq = 0x16a5d0, kNewDataStream = 0x168270,
                   kDispose = 0x166fc4, kSubscribe = 0x166c60, kConnect = 0x166ee4, kPreroll = 0x166cb0,
                   kStart = 0x166cfc, kStop = 0x166d48, kWaitEnd = 0x166f30, kGetClock = 0x1683e4,
                   kCreateBufferList = 0x16a6f4, kDeleteBufferList = 0x16a7a8;
constexpr uint32_t kPath = 0x3f8000, kOut = 0x380000, kEndRequest = 0x381000, kClock = 0x382000,
                   kResults = 0x383000;
constexpr uint32_t kSite = 0x176064;
constexpr uint32_t kTest = sm::fourcc("TEST");

uint32_t kcall(PPCContext* c, uint32_t ord, std::initializer_list<uint32_t> args) {
    return os_call(c, 1, ord, kSite, args);
}

TEST(StreamEndToEnd, EveryChunkArrivesInOrderOnTheAudioClockAndNothingIsLeft) {
    AudioShim mixer;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(mixer.init(false, true));
    ::testing::internal::GetCapturedStdout();
    {
        KernelBed bed;
        TestGuest& g = bed.guest();
        g.poke_string(0x173e14, "audio");
        for (uint32_t i = 0; i < 12; ++i) g.poke32(0x168eb8 + 4 * i, 0x168ee8 + 20 * i);
        g.poke_string(kPath, "/data/movie.str");
        bed.fake(0x1628a0, [](PPCContext* c) {
            c->r[3] = os_call(c, 1, 147, 0x628c0, {rd32(c, c->r[3] + 4), c->r[4], c->r[3], 28});
        });
        // Twelve numbered chunks of 500 bytes over blocks of 2048, after the
        // marker table the acquisition takes for itself.
        sm::BlockWriter w(2048);
        w.add(sm::marker_table({{0, 0}}));
        for (uint32_t n = 0; n < 12; ++n) {
            sm::Bytes payload(480, 0);
            sm::put32(payload, 0, n);
            w.add(sm::chunk(kTest, 0, payload));
        }
        const sm::Bytes file = w.finish();
        ASSERT_EQ(file.size() % 2048, 0u);
        ASSERT_GE(file.size(), 3u * 2048);
        bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));

        HostPort sub(bed);
        const KernelUse before = bed.use();
        const uint64_t frames_at_start = m2_host_audio_frame_count();
        ASSERT_TRUE(bed.start_task([&](PPCContext* c) {
            uint32_t results[12] = {};
            const uint32_t acq = KernelBed::call_on(c, kNewDataAcq, {kPath, 0});
            const uint32_t chain = KernelBed::call_on(c, kCreateBufferList, {4, 2048});
            results[0] = KernelBed::call_on(c, kNewDataStream, {kOut, chain, 2048, 0, 32});
            const uint32_t ds = rd32(c, kOut);
            const uint32_t port = kcall(c, 172, {0, 0, 0});
            const uint32_t m = kcall(c, 171, {0, 0, port}), end = kcall(c, 171, {0, 0, port});
            results[1] = KernelBed::call_on(c, kSubscribe, {m, 0, ds, kTest, sub.item()});
            results[2] = KernelBed::call_on(c, kConnect, {m, 0, ds, acq});
            results[3] = KernelBed::call_on(c, kWaitEnd, {end, kEndRequest, ds});
            results[4] = KernelBed::call_on(c, kPreroll, {m, 0, ds, 0});
            results[5] = KernelBed::call_on(c, kStart, {m, 0, ds, 0});
            kcall(c, 130, {port, end});
            results[6] = rd32(c, kcall(c, 34, {end}) + 40);
            KernelBed::call_on(c, kGetClock, {ds, kClock});
            results[7] = KernelBed::call_on(c, kStop, {m, 0, ds, 0});
            results[8] = KernelBed::call_on(c, kConnect, {m, 0, ds, 0});
            results[9] = KernelBed::call_on(c, kDisposeDataAcq, {acq});
            results[10] = KernelBed::call_on(c, kDispose, {m, ds});
            KernelBed::call_on(c, kDeleteBufferList, {chain});
            kcall(c, 164, {m});
            kcall(c, 164, {end});
            kcall(c, 164, {port});
            for (uint32_t i = 0; i < 12; ++i) wr32(c, kResults + 4 * i, results[i]);
        }));
        std::vector<uint32_t> opcodes, numbers;
        uint64_t frames_before_ticks = 0;
        for (;;) {
            const HostPort::Received r = sub.take();
            if (r.msg == 0) break;
            const uint32_t op = g.peek32(r.data);
            opcodes.push_back(op);
            if (op == 0) {
                const uint32_t chunk = g.peek32(r.data + 16);
                EXPECT_EQ(g.peek32(chunk), kTest);
                EXPECT_EQ(g.peek32(chunk + 4), 500u);
                numbers.push_back(g.peek32(chunk + 20));
                if (numbers.size() == 1) {
                    // The audio clock moves on while the stream plays.
                    frames_before_ticks = m2_host_audio_frame_count();
                    for (int t = 0; t < 5; ++t) mixer.diagnostic_tick();
                }
            }
            sub.reply(r.msg, 0);
            if (op == 8) break;
        }
        ASSERT_TRUE(bed.finish_task());
        ASSERT_TRUE(bed.settle());
        std::vector<uint32_t> expected_ops = {7, 11, 5};
        expected_ops.insert(expected_ops.end(), 12, 0);
        expected_ops.insert(expected_ops.end(), {9, 6, 8});
        EXPECT_EQ(opcodes, expected_ops);
        EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        EXPECT_GT(static_cast<int32_t>(g.peek32(kResults)), 0) << "the stream's port";
        for (uint32_t i = 1; i <= 10; ++i) {
            if (i == 9) continue;  // DisposeDataAcq: the quit's WaitPort result
            EXPECT_EQ(g.peek32(kResults + 4 * i), 0u) << "result " << i;
        }
        EXPECT_GE(static_cast<int32_t>(g.peek32(kResults + 36)), 0);
        // The presentation clock: set at the first chunk, then five ticks of
        // 735 frames on the audio clock of 184 frames a tick.
        const uint32_t audio_now = static_cast<uint32_t>(m2_host_audio_frame_count() / 184);
        EXPECT_EQ(g.peek8(kClock), 1);
        EXPECT_EQ(g.peek32(kClock + 12), audio_now);
        EXPECT_EQ(g.peek32(kClock + 8), audio_now - static_cast<uint32_t>(frames_before_ticks / 184));
        EXPECT_EQ(g.peek32(kClock + 16), static_cast<uint32_t>(frames_before_ticks / 184));
        EXPECT_EQ(frames_before_ticks, frames_at_start);
        EXPECT_EQ(bed.use(), before);
    }
    mixer.shutdown();
}

}  // namespace

namespace {

constexpr uint32_t kClientGoMarker = 0x166d94;

// What a client and its subscriber saw of one stream played to its end.
struct Played {
    std::vector<uint32_t> numbers;  // the numbered chunks delivered, in order
    uint32_t branches = 0;          // branch messages after the start
    uint32_t end = 0;               // the end-of-stream request's answer
    uint32_t go = 0;                // the client's go-marker answer
    std::string log;                // what the engine printed
};

// Plays file to its end: a client connects, prerolls and starts it, asks
// for a go marker when go_options is given, and waits for the end of the
// stream; the acquisition runs one priority above the stream, so it takes
// the marker table as soon as it is delivered.
Played play(const sm::Bytes& file, std::optional<std::pair<uint32_t, uint32_t>> go_marker) {
    Played out;
    KernelBed bed;
    TestGuest& g = bed.guest();
    g.poke_string(0x173e14, "audio");
    for (uint32_t i = 0; i < 12; ++i) g.poke32(0x168eb8 + 4 * i, 0x168ee8 + 20 * i);
    g.poke_string(kPath, "/data/movie.str");
    bed.fake(0x1628a0, [](PPCContext* c) {
        c->r[3] = os_call(c, 1, 147, 0x628c0, {rd32(c, c->r[3] + 4), c->r[4], c->r[3], 28});
    });
    bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
    HostPort sub(bed);
    const KernelUse before = bed.use();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(bed.start_task([&](PPCContext* c) {
        const uint32_t acq = KernelBed::call_on(c, kNewDataAcq, {kPath, 1});
        const uint32_t chain = KernelBed::call_on(c, kCreateBufferList, {4, 2048});
        KernelBed::call_on(c, kNewDataStream, {kOut, chain, 2048, 0, 32});
        const uint32_t ds = rd32(c, kOut);
        const uint32_t port = kcall(c, 172, {0, 0, 0});
        const uint32_t m = kcall(c, 171, {0, 0, port}), end = kcall(c, 171, {0, 0, port});
        KernelBed::call_on(c, kSubscribe, {m, 0, ds, kTest, sub.item()});
        KernelBed::call_on(c, kConnect, {m, 0, ds, acq});
        KernelBed::call_on(c, kWaitEnd, {end, kEndRequest, ds});
        KernelBed::call_on(c, kPreroll, {m, 0, ds, 0});
        KernelBed::call_on(c, kStart, {m, 0, ds, 0});
        if (go_marker) wr32(c, kResults + 4, KernelBed::call_on(c, kClientGoMarker, {m, 0, ds, go_marker->first, go_marker->second}));
        kcall(c, 130, {port, end});
        wr32(c, kResults, rd32(c, kcall(c, 34, {end}) + 40));
        KernelBed::call_on(c, kStop, {m, 0, ds, 0});
        KernelBed::call_on(c, kConnect, {m, 0, ds, 0});
        KernelBed::call_on(c, kDisposeDataAcq, {acq});
        KernelBed::call_on(c, kDispose, {m, ds});
        KernelBed::call_on(c, kDeleteBufferList, {chain});
        kcall(c, 164, {m});
        kcall(c, 164, {end});
        kcall(c, 164, {port});
    }));
    bool started = false;
    for (;;) {
        const HostPort::Received r = sub.take();
        if (r.msg == 0) break;
        const uint32_t op = g.peek32(r.data);
        if (op == 0) out.numbers.push_back(g.peek32(g.peek32(r.data + 16) + 20));
        started |= op == 5;
        if (op == 11 && started) ++out.branches;
        sub.reply(r.msg, 0);
        if (op == 8) break;
    }
    EXPECT_TRUE(bed.finish_task());
    EXPECT_TRUE(bed.settle());
    out.log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bed.use(), before);
    out.end = g.peek32(kResults);
    out.go = g.peek32(kResults + 4);
    return out;
}

// Sixteen numbered chunks over four blocks after the marker table (chunk 12
// starts the last block, at byte 6,144, marker 1); a "GOTO" chunk after
// chunk 7 when goto_chunk (flags, value) is given.
sm::Bytes numbered_stream(std::optional<std::pair<uint32_t, uint32_t>> goto_chunk) {
    sm::BlockWriter w(2048);
    w.add(sm::marker_table({{0, 0}, {5, 6144}}));
    for (uint32_t n = 0; n < 16; ++n) {
        sm::Bytes payload(480, 0);
        sm::put32(payload, 0, n);
        const size_t at = w.add(sm::chunk(kTest, 0, payload));
        if (n == 12) {
            EXPECT_EQ(at, 6144u);
        }
        if (n == 7 && goto_chunk) w.add(sm::goto_chunk(goto_chunk->first, goto_chunk->second, 0));
    }
    return w.finish();
}

// A jump the acquisition refuses, to a byte offset past the file's end or
// to a marker the table does not hold, is passed over: the stream goes on
// after the "GOTO" chunk to its end, the client's end-of-stream request is
// answered 0 as for any end of file (the refusal has no request to go to),
// and one line names the refused jump. A client's go marker to the same
// places is answered with the acquisition's code.
TEST(StreamEndToEnd, RefusedJumpsArePassedOverAndAClientsGoMarkerGetsTheRefusal) {
    AudioShim mixer;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(mixer.init(false, true));
    ::testing::internal::GetCapturedStdout();
    std::vector<uint32_t> all(16), jumped;
    for (uint32_t n = 0; n < 16; ++n) all[n] = n;
    for (uint32_t n : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15}) jumped.push_back(n);
    using Pair = std::optional<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* what;
        Pair goto_chunk;  // flags, value
        Pair go_marker;   // value, options of the client's request
        std::vector<uint32_t> numbers;
        uint32_t branches, go;
        const char* line;  // the line printed, or nullptr for none
    } cases[] = {
        {"GOTO to byte 6,144", Pair{{0x100, 6144}}, {}, jumped, 1, 0, nullptr},
        {"GOTO to marker 1", Pair{{0x101, 1}}, {}, jumped, 1, 0, nullptr},
        {"GOTO past the file", Pair{{0x100, 1000000}}, {}, all, 0, 0,
         "a GOTO chunk's jump to byte offset 1000000 was refused (0xE146E016: at or past the end of the file)"},
        {"GOTO to marker 0xFFFFFFFF", Pair{{0x101, 0xFFFFFFFFu}}, {}, all, 0, 0,
         "a GOTO chunk's jump to marker 4294967295 was refused (0xE146F114: no such marker in the marker table)"},
        {"go marker past the file", {}, Pair{{1000000, 0}}, all, 0, 0xE146E016, nullptr},
        {"go marker to marker 0xFFFFFFFF", {}, Pair{{0xFFFFFFFFu, 7}}, all, 0, 0xE146F114, nullptr},
    };
    for (const Case& k : cases) {
        const Played p = play(numbered_stream(k.goto_chunk), k.go_marker);
        EXPECT_EQ(p.numbers, k.numbers) << k.what;
        EXPECT_EQ(p.branches, k.branches) << k.what;
        EXPECT_EQ(p.end, 0u) << k.what << ": the end-of-stream request's answer";
        EXPECT_EQ(p.go, k.go) << k.what;
        const bool printed = p.log.find("a GOTO chunk's jump") != std::string::npos;
        EXPECT_EQ(printed, k.line != nullptr) << k.what;
        if (k.line) {
            EXPECT_NE(p.log.find(k.line), std::string::npos) << k.what << "\n" << p.log;
        }
    }
    mixer.shutdown();
}

}  // namespace
