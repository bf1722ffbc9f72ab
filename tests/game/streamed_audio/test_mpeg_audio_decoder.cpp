// The MPEG-audio decoder thread with a fake MPAudioDecode (folio 7) that
// pulls compressed records through the two callbacks on the thread's own
// context, as the host decoder does: close and flush answer every record
// once (the close last), a control message ends a decode call that waits
// for data, a frame carries the channel and branch of the compressed record
// taken last, and a decoder that cannot open does not spin.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/translated.h"
#include "support/mpeg_maker.h"
#include "support/bump_allocator.h"
#include "support/kernel_bed.h"
#include "support/start_handshake.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kThread = 0x163cf8, kGetBfr = 0x163be8, kBfrRead = 0x163c9c;
constexpr uint32_t kDSAlloc = 0x13b548, kDSFree = 0x13b5dc, kNewPort = 0x16aad0;
constexpr uint32_t kDecodeSite = 0x63d84, kCreateSite = 0x63890, kDeleteSite = 0x637dc;
constexpr uint32_t kRecs = 0x540000, kMsgRecs = 0x550000, kBlock = 0x530000, kData = 0x560000;
constexpr uint32_t kPortSignal = 0x400;

class MpaDecoderThread : public ::testing::Test {
public:
    void SetUp() override {
        bed.fake(kDSAlloc, [this](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
        bed.fake(kDSFree, [this](PPCContext*) { order.push_back("free"); });
        bed.fake(kNewPort, [this](PPCContext* c) {
            g().poke32(c->r[3], kPortSignal);
            c->r[3] = 0x6001;
        });
        bed.site(kCreateSite, [this](PPCContext* c) {
            g().poke32(c->r[3], 0x3f2000);
            return 0u;
        });
        bed.site(kDeleteSite, [this](PPCContext* c) {
            order.push_back("delete:" + hex(c->r[3]));
            return 0u;
        });
        bed.kernel(165, [](PPCContext*) { return 0u; });
        bed.kernel(146, [this](PPCContext*) {
            if (port.empty()) return 0u;
            const uint32_t item = port.front();
            port.pop_front();
            return item;
        });
        // Items below 0x7000 are no messages: their lookup finds nothing.
        bed.kernel(34, [](PPCContext* c) { return c->r[3] < 0x7000 ? 0u : kMsgRecs + 64 * (c->r[3] - 0x7000); });
        g().fill_null_page();
        bed.kernel(147, [this](PPCContext* c) {
            order.push_back(name(c->r[5]) + "=" + hex(c->r[4]));
            return 0u;
        });
        bed.kernel(166, [this](PPCContext* c) {
            ++waits;
            if (on_wait) on_wait(c->pc);
            return kPortSignal;
        });
        bed.site(kDecodeSite, [this](PPCContext* c) { return decode(c); });
    }
    TestGuest& g() { return bed.guest(); }
    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", v);
        return b;
    }
    std::string name(uint32_t rec) {
        const uint32_t i = (rec - kRecs) / 64;
        return rec >= kRecs && i < names.size() ? names[i] : "?" + hex(rec);
    }
    // Record i of kind k named n, queued on the port.
    void message(uint32_t i, uint32_t kind, const std::string& n, uint32_t channel = 0, uint32_t branch = 0) {
        const uint32_t rec = kRecs + 64 * i;
        g().poke32(rec + 8, channel);
        g().poke32(rec + 12, branch);
        g().poke32(rec + 16, kind);
        g().poke32(rec + 24, 0x7000 + i);
        g().poke32(rec + 28, kind == 2 ? 0x580000 + 0x1200 * i : kData + 0x100 * i);
        g().poke32(rec + 32, kind == 2 ? 4608 : 200);
        g().poke32(rec + 36, 100 * i);
        g().poke32(rec + 40, 0x5ec0 + i);
        g().poke32(kMsgRecs + 64 * i + 44, rec);
        if (names.size() <= i) names.resize(i + 1);
        names[i] = n;
        port.push_back(0x7000 + i);
    }
    // The fake host decoder: one compressed record per frame, pulled
    // through the callbacks on the caller's context; a result of -1 when
    // it cannot open.
    uint32_t decode(PPCContext* c) {
        ++decodes;
        if (in_decode) in_decode(c);
        if (cannot_open) return 0xFFFFFFFF;
        const uint32_t ud = c->r[3], time_at = c->r[5], second_at = c->r[6], slice = c->r[7], header_at = c->r[8];
        const uint32_t sp = c->r[1];
        for (uint32_t i = 0; i < 6; ++i) g().poke32(sp + 40 + 4 * i, 0);
        const uint32_t r = tessel::guest_call_with(tessel::kModuleGame, c, kGetBfr, kDecodeSite,
                                                   {ud, sp + 40, sp + 44, sp + 48, sp + 52});
        if (r != 0) return r;
        const uint32_t a = g().peek32(sp + 40), t = g().peek32(sp + 48);
        taken.push_back({a, g().peek32(sp + 44), t, g().peek32(sp + 52)});
        // Read twice: a record already read is answered once only. As in the
        // host decoder, a nonzero result of the read is the decode's result.
        for (int n = 0; n < 2; ++n)
            if (const uint32_t rr = tessel::guest_call_with(tessel::kModuleGame, c, kBfrRead, kDecodeSite, {ud, a}))
                return rr;
        g().poke32(time_at, t);
        g().poke32(second_at, 0);
        g().poke32(header_at, 0xFFFD1234);
        g().poke32(slice, a);
        return 0;
    }
    RunResult run() {
        bed.ctx()->r[3] = 0;
        bed.ctx()->r[4] = kBlock;
        return bed.run(kThread);
    }

    KernelBed bed;
    BumpAllocator heap{bed.guest(), 0x600000};
    std::deque<uint32_t> port;
    std::vector<std::string> names, order;
    std::function<void(uint32_t)> on_wait;
    std::function<void(PPCContext*)> in_decode;
    std::vector<std::array<uint32_t, 4>> taken;  // address, length, time, second handed to the decoder
    int waits = 0, decodes = 0;
    bool cannot_open = false;
};

TEST_F(MpaDecoderThread, ACloseAnswersEveryRecordWithTheCloseLast) {
    message(0, 0, "c0");
    message(1, 2, "o1");
    message(2, 0, "c2");
    message(3, 2, "o3");
    port.push_back(0x6fff);  // no message: passed over, never queued nor answered
    message(4, 1, "close");
    const RunResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(order, (std::vector<std::string>{"c0=0", "c2=0", "o1=e146e101", "o3=e146e101", "delete:3f2000", "free",
                                               "close=0"}));
    EXPECT_EQ(decodes, 0);
}

TEST_F(MpaDecoderThread, AFrameCarriesTheChannelAndBranchOfTheCompressedRecordTakenLast) {
    message(0, 0, "c0", 3, 7);
    message(1, 2, "o1");
    on_wait = [this](uint32_t) {
        if (port.empty()) message(2, 1, "close");
    };
    EXPECT_TRUE(run().exited);
    EXPECT_EQ(order, (std::vector<std::string>{"c0=0", "o1=0", "delete:3f2000", "free", "close=0"}));
    const uint32_t o1 = kRecs + 64;
    EXPECT_EQ(g().peek32(o1 + 8), 3u);
    EXPECT_EQ(g().peek32(o1 + 12), 7u);
    EXPECT_EQ(g().peek32(o1 + 36), 0u);  // the compressed record's time
    EXPECT_EQ(g().peek32(o1 + 44), 0xFFFD1234u);
    EXPECT_EQ(g().peek32(0x580000 + 0x1200), kData);  // its slice holds the frame
    // The decoder was handed the record's address, length, time and second.
    EXPECT_EQ(taken, (std::vector<std::array<uint32_t, 4>>{{kData, 200, 0, 0x5ec0}}));
}

TEST_F(MpaDecoderThread, AFlushDuringADecodeWaitAnswersTheOutputBeingFilled) {
    message(0, 2, "o0");
    message(4, 2, "o4");  // waits behind o0 on the output list
    int step = 0;
    on_wait = [this, &step](uint32_t pc) {
        if (pc != 0x63c3c && step == 0) ADD_FAILURE() << "first wait at " << std::hex << pc;
        if (step == 0) {
            message(1, 5, "flush");
            message(2, 0, "c2");  // behind the flush: stays on the port for now
        } else if (step == 1) {
            message(3, 1, "close");
        }
        ++step;
    };
    EXPECT_TRUE(run().exited);
    // The decode call returned the flush; its output went back to the front
    // (ahead of o4) and the flush answered both in list order. c2 was queued
    // on the next walk, with no output record left to decode into, until
    // the close answered it.
    EXPECT_EQ(order, (std::vector<std::string>{"o0=e146e101", "o4=e146e101", "flush=0", "c2=0", "delete:3f2000", "free",
                                               "close=0"}));
}

// A decoder the MPEG folio will not create is freed and the thread ends
// at once, never waiting on the freed record's port.
TEST_F(MpaDecoderThread, ADecoderThatCannotBeCreatedEndsTheThreadAtOnce) {
    bed.site(kCreateSite, [](PPCContext*) { return 0xE146F001u; });
    on_wait = [this](uint32_t) { message(0, 1, "close"); };
    EXPECT_TRUE(run().exited);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(order, std::vector<std::string>{"free"});
}

// Without a decoder the thread hands the exit 0, 0 and, should the exit
// return, returns 0 without waiting or decoding.
TEST_F(MpaDecoderThread, WithoutADecoderTheThreadReturnsZero) {
    constexpr uint32_t kExitDecoder = 0x1637b8;
    bed.site(kCreateSite, [](PPCContext*) { return 0xE146F001u; });
    bed.fake(kExitDecoder);
    bed.ctx()->r[3] = 0x77;
    bed.ctx()->r[4] = kBlock;
    const RunResult r = bed.run(kThread);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    const auto exits = bed.calls_to(kExitDecoder);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].r(3), 0u);
    EXPECT_EQ(exits[0].r(4), 0u);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(decodes, 0);
}

// Flushing the output list, called directly, gives back every queued
// output record unfilled and returns 0, as it does on an empty list.
TEST_F(MpaDecoderThread, FlushingTheOutputListGivesEachRecordBackAndReturnsZero) {
    constexpr uint32_t kFlushOutput = 0x1639c8;
    message(0, 2, "o0");
    message(1, 2, "o1");
    message(2, 2, "o2");
    std::vector<uint32_t> results;
    in_decode = [&](PPCContext* c) {
        if (!results.empty()) return;
        const uint32_t ud = c->r[3];
        for (int n = 0; n < 2; ++n)
            results.push_back(tessel::guest_call_with(tessel::kModuleGame, c, kFlushOutput, kDecodeSite, {ud}));
        cannot_open = true;
    };
    on_wait = [this](uint32_t) { message(3, 1, "close"); };
    EXPECT_TRUE(run().exited);
    EXPECT_EQ(results, (std::vector<uint32_t>{0, 0}));
    // o0 was being decoded: answered when the decode failed, after the two
    // still queued.
    EXPECT_EQ(order, (std::vector<std::string>{"o1=e146e101", "o2=e146e101", "o0=e146e101", "delete:3f2000", "free",
                                               "close=0"}));
}

TEST_F(MpaDecoderThread, ADecoderThatCannotOpenWaitsForNewsInsteadOfSpinning) {
    cannot_open = true;
    message(0, 2, "o0");
    on_wait = [this](uint32_t pc) {
        EXPECT_EQ(pc, 0x63df0u);
        EXPECT_EQ(decodes, 1);
        message(1, 1, "close");
    };
    EXPECT_TRUE(run().exited);
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"o0=e146e101", "delete:3f2000", "free", "close=0"}));
}

// Bad input through the host's own MP2 decoder: truncated, flipped and
// random compressed records among output records, delivered a few at each
// wait, then a close. Every record is answered once, the close last, and
// the thread neither spins nor hangs.
TEST_F(MpaDecoderThread, FuzzedCompressedDataOnTheRealDecoderIsAnsweredOnce) {
    bed.site(kDecodeSite, {});
    bed.site(kCreateSite, {});
    bed.site(kDeleteSite, {});
    std::mt19937 rng(141);
    const auto frames = make_mp2_frames(12, 2, 44100);
    ASSERT_FALSE(frames.empty());
    std::vector<std::pair<uint32_t, std::string>> script;  // (kind, name)
    for (uint32_t i = 0; i < 48; ++i) {
        const bool output = rng() % 4 == 0;
        script.push_back({output ? 2u : 0u, (output ? "o" : "c") + std::to_string(i)});
    }
    size_t next = 0;
    auto deliver = [&](size_t n) {
        for (; n > 0 && next < script.size(); --n, ++next) {
            const uint32_t i = uint32_t(next);
            message(i, script[next].first, script[next].second);
            if (script[next].first != 0) continue;
            std::vector<uint8_t> bytes = frames[rng() % frames.size()];
            switch (rng() % 4) {
            case 0: bytes.resize(rng() % (bytes.size() + 1)); break;
            case 1: for (int k = 0; k < 8; ++k) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8)); break;
            case 2: for (auto& b : bytes) b = uint8_t(rng()); break;
            default: break;
            }
            g().poke_bytes(kData + 0x1000 * i, bytes.data(), bytes.size());
            g().poke32(kRecs + 64 * i + 28, kData + 0x1000 * i);
            g().poke32(kRecs + 64 * i + 32, uint32_t(bytes.size()));
        }
    };
    deliver(6);
    on_wait = [&](uint32_t) {
        if (waits > 400) {
            ADD_FAILURE() << "the thread keeps waiting";
        } else if (next < script.size()) {
            deliver(1 + rng() % 6);
        } else if (port.empty() && names.size() == script.size()) {
            message(uint32_t(script.size()), 1, "close");
        }
    };
    EXPECT_TRUE(run().exited);
    std::map<std::string, int> answers;
    for (const auto& s : order) answers[s.substr(0, s.find('='))]++;
    for (const auto& [kind, n] : script) EXPECT_EQ(answers[n], 1) << n;
    EXPECT_EQ(order.back(), "close=0");
    int decoded = 0;  // output records that came back holding a frame
    for (const auto& s : order) decoded += s[0] == 'o' && s.substr(s.find('=')) == "=0";
    EXPECT_GT(decoded, 0);
}

}  // namespace

namespace {

// The decoder thread is handed a start block not yet set up and with no
// port; the thread's status, or its port, is the answer. A thread that
// cannot be made answers with its error; a wait that does not return the
// signal is a failed handshake, whatever the block holds. The signal is
// freed on every way out.
TEST(MpaDecoderStart, TheStartBlockIsPresetAndTheThreadAnswers) {
    constexpr uint32_t kNewMPADecoder = 0x163e18, kNewThread = 0x16ac14, kSignal = 0x1000;
    const struct {
        uint32_t status, port, result, thread = 0x5000, woke = kSignal;
    } cases[] = {{0, 0x6100, 0x6100},
                 {0xE146F00Bu, 0x6100, 0xE146F00Bu},
                 {0, 0, 0xFFFFFFFFu},
                 {0, 0x6100, 0xE146F00Du, 0xE146F00Du},
                 {0, 0x6100, 0xE146F107u, 0x5000, 0xFFFFFFFFu}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        tessel::testbed::TranslatedBed bed;
        auto& g = bed.guest();
        tessel::testbed::script_start_handshake(bed, 0x2101, kSignal);
        bed.kernel(166, [&](PPCContext*) { return k.woke; });  // WaitSignal
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == 0x2101 ? 0x401000u : 0u; });  // the task's record
        g.poke8(0x401000 + 10, 100);
        bed.fake(kNewThread, [&](PPCContext* c) {
            // The decoder thread's entry, a 4096-byte stack, the task's
            // priority plus the relative one, its name, no stack given.
            EXPECT_EQ(c->r[3], 0x163cf8u);
            EXPECT_EQ(c->r[4], 4096u);
            EXPECT_EQ(c->r[5], 102u);
            EXPECT_EQ(c->r[6], 0x163f10u);
            EXPECT_EQ(c->r[7], 0u);
            const uint32_t block = c->r[8];
            EXPECT_EQ(g.peek32(block + 8), 0xE146F110u);
            EXPECT_EQ(g.peek32(block + 12), 0xFFFFFFFFu);
            g.poke32(block + 8, k.status);
            if (k.port != 0) g.poke32(block + 12, k.port);
            c->r[3] = k.thread;
        });
        const uint32_t sp = static_cast<uint32_t>(bed.ctx()->r[1]);
        for (uint32_t a = sp - 0x100; a < sp; a += 4) g.poke32(a, 0);
        std::vector<uint32_t> freed;
        bed.kernel(143, [&](PPCContext* c) {
            freed.push_back(static_cast<uint32_t>(c->r[3]));
            return 0u;
        });
        EXPECT_EQ(bed.call(kNewMPADecoder, {0, 2}), k.result);
        EXPECT_EQ(freed, std::vector<uint32_t>{kSignal});
    }
}

}  // namespace
