// A movie's sampled sound end to end on the real kernel, audio folio, sound
// spooler and host mixer: the sampled-audio subscriber is created on a
// guest task (its subscription taken by a port standing in for the
// stream), then a 16-bit stereo 44,100 Hz tone arrives in 'SHDR' and 'SSMP'
// chunks sent as the stream sends them, and comes out of the mix in order,
// every message answered once. Then the same tone from a stream file, read
// and delivered by the real data-streaming library. And bad 'MPAU' chunks
// through the MPEG-audio subscriber, its decoder thread and the host's MP2
// decoder: every message answered once, no thread left spinning.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/hang_wait.h"
#include "audio/folio/audio_folio.h"
#include "runtime/translated.h"
#include "support/movie_constants.h"
#include "support/mpeg_maker.h"
#include "support/sound_bed.h"
#include "support/stream_maker.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kNewSubscriber = 0x165708, kNewMpegSubscriber = 0x160c38, kNewMsgPort = 0x16aad0,
                   kCreateMsgItem = 0x16ab34, kSetClock = 0x1684bc;
constexpr uint32_t kDs = 0x480000, kRecs = 0x482000, kChunks = 0x500000;
constexpr uint32_t kSnds = 0x534E4453, kShdr = 0x53484452, kSsmp = 0x53534D50, kMpau = 0x4D504155;
constexpr uint32_t kReqData = 0, kReqClosing = 8, kReqSubscribe = 5;

constexpr uint32_t kFramesPerChunk = 1000, kChunkCount = 8, kBuffers = 4;

// The data-streaming library's client calls.
constexpr uint32_t kNewDataAcq = 0x16a4bc, kDisposeDataAcq = 0x16a5d0, kNewDataStream = 0x168270,
                   kDisposeStream = 0x166fc4, kConnect = 0x166ee4, kPreroll = 0x166cb0, kStart = 0x166cfc,
                   kStop = 0x166d48, kWaitEnd = 0x166f30, kCreateBufferList = 0x16a6f4,
                   kDeleteBufferList = 0x16a7a8;
constexpr uint32_t kPath = 0x3f8000, kOut = 0x380000, kEndRequest = 0x381000, kResults = 0x383000;

namespace sm = tessel::testbed::stream;

// Frame i of the tone: a different sine on each side, neither silent at
// frame 0 (so the mix shows where it starts).
int16_t tone(uint32_t i, int side) {
    const double f = side == 0 ? 441.0 : 661.5, a = side == 0 ? 9000.0 : 6000.0;
    return static_cast<int16_t>(std::lround(a * std::sin(2.0 * M_PI * f * i / 44100.0 + 1.0)));
}

class SAudioEndToEnd : public ::testing::Test {
public:
    void SetUp() override {
        tessel::testbed::movie::plant_movie_constants(bed);
        tessel::testbed::movie::write_movie_dsp_files(bed.folders());
        // A stream record good enough for the client calls: valid, its
        // request port the test's.
        g().poke32(kDs + 52, stream.item());
        g().poke32(kDs + 276, 0x12345678);
    }
    void TearDown() override {
        // A case that stopped part way still ends the subscriber's thread.
        if (subscriber != 0 && !closed) {
            send(subscriber, 30, kReqClosing);
            bed.settle();
        }
    }
    // The stream's presentation clock recorded instead of set.
    void record_clock() {
        bed.fake(kSetClock, [this](PPCContext* c) {
            std::lock_guard<std::mutex> lock(clock_mutex);
            clock.push_back({c->r[4], c->r[5]});
            c->r[3] = 0;
        });
    }
    TestGuest& g() { return bed.guest(); }

    // Creates the subscriber on a guest task; the test answers its
    // subscription as the stream does. Its port, or 0.
    uint32_t create() {
        uint32_t port = 0;
        if (!bed.start_task([&](PPCContext* c) {
                const uint32_t reply = KernelBed::call_on(c, kNewMsgPort, {0});
                const uint32_t item = KernelBed::call_on(c, kCreateMsgItem, {reply});
                port = KernelBed::call_on(c, kNewSubscriber, {kDs, 0, item});
            }))
            return 0;
        const HostPort::Received req = stream.take();
        EXPECT_EQ(g().peek32(req.data), kReqSubscribe);
        EXPECT_EQ(g().peek32(req.data + 16), kSnds);
        subscribed_port = g().peek32(req.data + 20);
        stream.reply(req.msg, 0);
        EXPECT_TRUE(bed.finish_task());
        EXPECT_EQ(port, subscribed_port);
        subscriber = port;
        return port;
    }
    // The movie player's part on a guest task: six buffers of 8,192 bytes,
    // the stream (with the player's 200 messages: an MPEG subscriber keeps a
    // chunk's message until the decoder has taken its bytes), the
    // acquisition of kPath (in the player's order: the kernel holds an MPEG
    // subscriber's start until the threads of both have reached their
    // waits), the subscriber (with mpeg the MPEG-audio one of eight output
    // buffers), connect, wait for the end, preroll and start; then, at the
    // end of the stream (noted at kResults + 36, its status at + 40), a wait
    // for the test's go-ahead on the port it publishes at kResults + 32, and
    // stop, disconnect and disposal. Its results at kResults.
    bool start_stream_client(bool mpeg = false) {
        return bed.start_task([mpeg](PPCContext* c) {
            auto k = [c](uint32_t ord, std::initializer_list<uint32_t> args) {
                return tessel::os_call(c, 1, ord, 0x176064, args);
            };
            uint32_t results[8] = {};
            const uint32_t chain = KernelBed::call_on(c, kCreateBufferList, {6, 8192});
            KernelBed::call_on(c, kNewDataStream, {kOut, chain, 8192, 0, 200});
            const uint32_t ds = rd32(c, kOut);
            const uint32_t acq = KernelBed::call_on(c, kNewDataAcq, {kPath, 0});
            const uint32_t port = k(172, {0, 0, 0});
            const uint32_t m = k(171, {0, 0, port}), end = k(171, {0, 0, port});
            results[0] = mpeg ? KernelBed::call_on(c, kNewMpegSubscriber, {ds, 0, m, 8})
                              : KernelBed::call_on(c, kNewSubscriber, {ds, 0, m});
            results[1] = KernelBed::call_on(c, kConnect, {m, 0, ds, acq});
            results[2] = KernelBed::call_on(c, kWaitEnd, {end, kEndRequest, ds});
            results[3] = KernelBed::call_on(c, kPreroll, {m, 0, ds, 0});
            results[4] = KernelBed::call_on(c, kStart, {m, 0, ds, 0});
            wr32(c, kResults + 32, port);
            k(130, {port, end});
            wr32(c, kResults + 40, rd32(c, k(34, {end}) + 40));  // how the stream ended
            wr32(c, kResults + 36, 1);
            k(130, {port, 0});  // the test's go-ahead
            results[5] = KernelBed::call_on(c, kStop, {m, 0, ds, 0});
            KernelBed::call_on(c, kConnect, {m, 0, ds, 0});
            KernelBed::call_on(c, kDisposeDataAcq, {acq});
            results[6] = KernelBed::call_on(c, kDisposeStream, {m, ds});
            KernelBed::call_on(c, kDeleteBufferList, {chain});
            k(164, {m});
            k(164, {end});
            k(164, {port});
            for (uint32_t i = 0; i < 8; ++i) wr32(c, kResults + 4 * i, results[i]);
        });
    }
    // Sends a request record i (code, chunk) to the subscriber.
    uint32_t send(uint32_t port, uint32_t i, uint32_t code, uint32_t chunk = 0) {
        const uint32_t rec = kRecs + 32 * i;
        for (uint32_t o = 0; o < 32; o += 4) g().poke32(rec + o, 0);
        g().poke32(rec, code);
        g().poke32(rec + 16, chunk);
        stream.send(port, rec, 28);
        return rec;
    }
    // The 'SHDR' chunk of channel 0: buffers, amplitude, centre pan, the
    // sample format.
    uint32_t header() {
        const sm::Bytes h = header_chunk(kBuffers);
        g().poke_bytes(kChunks, h.data(), h.size());
        return kChunks;
    }
    static sm::Bytes header_chunk(uint32_t buffers) {
        const uint32_t words[] = {0, buffers, 32767, 16384, 0, 16, 44100, 2, 0};
        sm::Bytes payload(4 * std::size(words));
        for (uint32_t i = 0; i < std::size(words); ++i) sm::put32(payload, 4 * i, words[i]);
        return sm::chunk(kSnds, kShdr, payload);
    }
    // 'SSMP' chunk k: frames [k x 1000, (k + 1) x 1000) of the tone.
    uint32_t samples(uint32_t k) {
        const uint32_t ch = kChunks + 0x1000 + 0x1000 * k;
        const sm::Bytes bytes = sample_chunk(k);
        g().poke_bytes(ch, bytes.data(), bytes.size());
        return ch;
    }
    static sm::Bytes sample_chunk(uint32_t k) {
        sm::Bytes payload(4 + 4 * kFramesPerChunk);
        sm::put32(payload, 0, 4 * kFramesPerChunk);
        for (uint32_t f = 0; f < kFramesPerChunk; ++f)
            for (int side = 0; side < 2; ++side) {
                const uint16_t v = static_cast<uint16_t>(tone(k * kFramesPerChunk + f, side));
                payload[4 + 4 * f + 2 * side] = static_cast<uint8_t>(v >> 8);
                payload[5 + 4 * f + 2 * side] = static_cast<uint8_t>(v);
            }
        return sm::chunk(kSnds, kSsmp, payload, 100 * k, 0);
    }
    // One mixer tick kept, the folio's DSP output and timers after it.
    void tick() {
        std::vector<int16_t> out(2 * tessel::kDiagnosticTickFrames, 0);
        bed.output().mix_into(out.data(), static_cast<int>(tessel::kDiagnosticTickFrames));
        m2_guest_audio_pump_dspp_output();
        m2_guest_audio_pump_timers_for_tick(1);
        mixed.insert(mixed.end(), out.begin(), out.end());
    }
    // The mix holds the tone's first frames frames from its first sound on,
    // scaled by the channel's level (within a step of it): no gap or repeat
    // at the chunk edges, and silence after.
    void expect_tone(uint32_t frames) {
        size_t start = 0;
        while (start + 1 < mixed.size() && mixed[start] == 0 && mixed[start + 1] == 0) start += 2;
        ASSERT_LT(start + 1, mixed.size()) << "the mix stayed silent";
        ASSERT_GE(mixed.size(), start + 2 * frames);
        double gain = 0;
        for (uint32_t f = 0; f < frames && gain == 0; ++f)
            if (std::abs(tone(f, 0)) > 8000) gain = static_cast<double>(mixed[start + 2 * f]) / tone(f, 0);
        EXPECT_GT(gain, 0.9);
        EXPECT_LE(gain, 1.0);
        for (uint32_t f = 0; f < frames; ++f)
            for (int side = 0; side < 2; ++side)
                ASSERT_NEAR(mixed[start + 2 * f + side], tone(f, side) * gain, 2.0) << "frame " << f << " side " << side;
        for (size_t i = start + 2 * frames; i < mixed.size(); ++i) ASSERT_EQ(mixed[i], 0) << "after the tone, " << i;
    }
    // The subscriber's context: the stream's record at +8, 'SNDS' as its
    // data type (so after its first header), its template table copied; 0
    // while there is none.
    uint32_t find_context(uint32_t ds) {
        for (uint32_t a = 0x100000; a < 0x1000000 - 616; a += 4)
            if (g().peek32(a + 572) == kSnds && g().peek32(a + 8) == ds && g().peek32(a + 576) != 0 &&
                g().peek32(a + 4) != 0)
                return a;
        return 0;
    }
    // Channel 0 of a context: its buffers at the spooler and its messages
    // waiting for one.
    uint32_t in_spooler(uint32_t c) { return g().peek32(c + 24 + 24); }
    uint32_t waiting(uint32_t c) {
        uint32_t n = 0;
        for (uint32_t m = g().peek32(c + 24 + 16); m != 0 && n < 64; m = g().peek32(m + 12)) ++n;
        return n;
    }
    // Takes answers until done() holds, for ten seconds at most.
    template <class Pred>
    bool await(Pred done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
        for (collect(); !done(); collect()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Takes every answer that has come, counting them per record.
    void collect() {
        for (HostPort::Received r = stream.poll(); r.msg != 0; r = stream.poll()) {
            ++answers[r.data];
            results[r.data] = r.result;
            order.push_back(r.data);
        }
    }

    SoundBed bed{SoundBed::Output::Host};
    HostPort stream{bed};
    uint32_t subscribed_port = 0, subscriber = 0;
    bool closed = false;
    std::mutex clock_mutex;
    std::vector<std::pair<uint32_t, uint32_t>> clock;
    std::vector<int16_t> mixed;
    std::map<uint32_t, int> answers;
    std::map<uint32_t, int32_t> results;
    std::vector<uint32_t> order;
};

TEST_F(SAudioEndToEnd, AToneInSampleChunksComesOutOfTheMixInOrder) {
    record_clock();
    const uint32_t port = create();
    ASSERT_GT(static_cast<int32_t>(port), 0);
    const uint32_t shdr = send(port, 0, kReqData, header());
    std::vector<uint32_t> data;
    for (uint32_t k = 0; k < kChunkCount; ++k) data.push_back(send(port, 1 + k, kReqData, samples(k)));
    // The header is answered at once; the samples as their buffers play.
    ASSERT_TRUE(await([&] { return answers[shdr] > 0; }));
    EXPECT_EQ(answers[shdr], 1);
    EXPECT_EQ(results[shdr], 0);
    // Every chunk taken before the mixer runs: four at the spooler, the
    // rest waiting in arrival order.
    const uint32_t ctx = find_context(kDs);
    ASSERT_NE(ctx, 0u);
    ASSERT_TRUE(await([&] { return in_spooler(ctx) == kBuffers && waiting(ctx) == kChunkCount - kBuffers; }));
    EXPECT_EQ(g().peek32(ctx + 24 + 16), data[kBuffers]);
    // Each tick, once the subscriber has answered every chunk the mix has
    // played to its end (and so refilled the spooler behind it).
    auto answered_data = [&] {
        uint32_t n = 0;
        for (uint32_t rec : data) n += answers[rec] > 0 ? 1 : 0;
        return n;
    };
    for (int t = 0; t < 14; ++t) {
        tick();
        size_t start = 0;
        while (start + 1 < mixed.size() && mixed[start] == 0 && mixed[start + 1] == 0) start += 2;
        const uint32_t played = static_cast<uint32_t>((mixed.size() - start) / 2);
        const uint32_t done = std::min(kChunkCount, played / kFramesPerChunk);
        ASSERT_TRUE(await([&] { return answered_data() >= done; })) << "tick " << t;
    }
    collect();
    for (uint32_t k = 0; k < kChunkCount; ++k) {
        EXPECT_EQ(answers[data[k]], 1) << "chunk " << k;
        EXPECT_EQ(results[data[k]], 0) << "chunk " << k;
    }
    expect_tone(kFramesPerChunk * kChunkCount);
    // The clock followed the head buffer as each buffer finished while later
    // ones remained (the spooler started with the header, so the first
    // buffer began no playback of its own).
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        for (uint32_t k = 1; k < kChunkCount; ++k) expected.push_back({0, 100 * k});
        EXPECT_EQ(clock, expected);
    }
    // Closing: answered after the teardown, the thread gone.
    const uint32_t close = send(port, 20, kReqClosing);
    closed = true;
    EXPECT_TRUE(await([&] { return answers[close] > 0; }));
    EXPECT_TRUE(bed.settle());
    collect();
    for (const auto& [rec, n] : answers) EXPECT_EQ(n, 1) << std::hex << rec;
    EXPECT_EQ(answers.size(), kChunkCount + 2);
}

// The same tone in a stream file: the real acquisition reads it, the real
// data stream delivers its chunks to the subscriber it subscribed, and the
// spooler (eight buffers, the whole tone) plays them through the mixer.
TEST_F(SAudioEndToEnd, AToneInAStreamFilePlaysThroughTheDataStream) {
    g().poke_string(kPath, "/data/movie.str");
    sm::BlockWriter w(8192);
    w.add(sm::marker_table({{0, 0}}));
    w.add(header_chunk(kChunkCount));
    for (uint32_t k = 0; k < kChunkCount; ++k) w.add(sample_chunk(k));
    const sm::Bytes file = w.finish();
    bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
    const KernelUse before = bed.use();

    ASSERT_TRUE(start_stream_client());
    // The subscriber's context (its port first, 'SNDS' as its data type),
    // once all eight chunks wait in its spooler.
    uint32_t ctx = 0;
    ASSERT_TRUE(await([&] {
        if (g().peek32(kResults + 32) == 0) return false;
        if (ctx == 0) ctx = find_context(g().peek32(kOut));
        return ctx != 0 && in_spooler(ctx) == kChunkCount;
    })) << "context " << std::hex << ctx;
    for (int t = 0; t < 14; ++t) tick();
    ASSERT_TRUE(await([&] { return g().peek32(kResults + 36) != 0; })) << "the end of the stream";
    stream.send(g().peek32(kResults + 32), 0, 0);
    ASSERT_TRUE(bed.finish_task());
    ASSERT_TRUE(bed.settle());
    for (uint32_t i = 0; i < 7; ++i) {
        if (i == 0) {
            EXPECT_GT(static_cast<int32_t>(g().peek32(kResults)), 0) << "the subscriber's port";
            continue;
        }
        EXPECT_EQ(g().peek32(kResults + 4 * i), 0u) << "result " << i;
    }
    expect_tone(kFramesPerChunk * kChunkCount);
    // Nothing left but the test's go-ahead message (deleted with its port).
    KernelUse left = before;
    ++left.messages;
    EXPECT_EQ(bed.use(), left);
}

// Bad input for the MPEG-audio path: a stream file of fixed-seed 'MPAU'
// chunks (headers on good and bad channels; frames whole, truncated,
// bit-flipped or random, under random subtypes and channels) read and
// delivered by the real streaming library to the MPEG-audio subscriber,
// its decoder thread and the host's MP2 decoder, the mixer playing. Every
// message item goes out and comes back in turn (each answered once), no
// thread spins (between ticks every one sleeps), the stream reaches its
// end and everything ends with nothing left.
TEST_F(SAudioEndToEnd, FuzzedMpauChunksThroughTheRealDecoderAreEachAnsweredOnce) {
    const auto frames = make_mp2_frames(16, 2, 44100);
    ASSERT_FALSE(frames.empty());
    std::mt19937 rng(1410);
    const uint32_t good[] = {0x3146524D, 0x3246524D, 0x3346524D, 0x3446524D, 0x3146527B, 0x3246527B,
                             0x3346527B, 0x3446527B, 0x3146527D, 0x3246527D, 0x3346527D, 0x3446527D};
    auto header = [&](uint32_t channel) {
        sm::Bytes body(8, 0);
        std::copy(frames[0].begin(), frames[0].begin() + 4, body.begin() + 4);
        return sm::chunk(kMpau, 0x4D484452, body, 0, channel);
    };
    g().poke_string(kPath, "/data/movie.str");
    sm::BlockWriter w(8192);
    w.add(sm::marker_table({{0, 0}}));
    w.add(header(0));
    for (uint32_t n = 0; n < 120; ++n) {
        if (rng() % 16 == 0) {
            w.add(header(rng() % 10));
            continue;
        }
        sm::Bytes body = frames[rng() % frames.size()];
        switch (rng() % 5) {
        case 0: body.resize(rng() % body.size()); break;
        case 1: for (int k = 0; k < 6; ++k) body[rng() % body.size()] ^= uint8_t(1u << (rng() % 8)); break;
        case 2: for (auto& b : body) b = uint8_t(rng()); break;
        default: break;
        }
        const uint32_t subtype = rng() % 4 == 0 ? rng() : good[rng() % 12];
        const uint32_t channel = rng() % 4 == 0 ? rng() % 10 : 0;
        w.add(sm::chunk(kMpau, subtype, body, 6 * n, channel));
    }
    const sm::Bytes file = w.finish();
    bed.folders().write_data("movie.str", std::string(file.begin(), file.end()));
    const size_t chunks = 120;
    // Each message item's sends and replies, in order.
    std::mutex m;
    std::map<uint32_t, std::string> turns;
    bed.before_selector(1, 150, [&](PPCContext* c) {
        std::lock_guard<std::mutex> lock(m);
        turns[c->r[4]] += 's';
    });
    bed.before_selector(1, 147, [&](PPCContext* c) {
        std::lock_guard<std::mutex> lock(m);
        turns[c->r[3]] += 'r';
    });
    const KernelUse before = bed.use();

    ASSERT_TRUE(start_stream_client(true));
    ASSERT_TRUE(await([&] { return g().peek32(kResults + 32) != 0; }));
    for (int t = 0; t < 600 && g().peek32(kResults + 36) == 0; ++t) {
        ASSERT_TRUE(bed.quiet()) << "tick " << t;
        tick();
    }
    ASSERT_NE(g().peek32(kResults + 36), 0u) << "the stream never ended";
    stream.send(g().peek32(kResults + 32), 0, 0);
    ASSERT_TRUE(bed.finish_task());
    ASSERT_TRUE(bed.settle());
    EXPECT_GT(static_cast<int32_t>(g().peek32(kResults)), 0) << "the subscriber's port";
    for (uint32_t i = 1; i < 7; ++i) EXPECT_EQ(g().peek32(kResults + 4 * i), 0u) << "result " << i;
    EXPECT_EQ(g().peek32(kResults + 40), 0u) << "an end, not an abort";
    {
        std::lock_guard<std::mutex> lock(m);
        size_t sends = 0;
        for (const auto& [item, t] : turns) sends += std::count(t.begin(), t.end(), 's');
        EXPECT_GT(sends, 2u * chunks) << "every chunk to the subscriber, and on to the decoder";
        for (const auto& [item, t] : turns) {
            std::string expected;
            for (size_t i = 0; i < t.size() / 2; ++i) expected += "sr";
            if (item == stream.item()) continue;
            EXPECT_EQ(t, expected) << "message " << std::hex << item;
        }
    }
    EXPECT_GT(SoundBed::peak(mixed), 1000) << "the good frames were heard";
    KernelUse left = before;
    ++left.messages;  // the test's go-ahead, deleted with its port
    EXPECT_EQ(bed.use(), left);
}

}  // namespace
