#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "runtime/gate_stop.h"
#include "runtime/guest_dispatch.h"
#include "support/fused_inputs.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"
#include "support/unguarded_call.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kThread = 0x10b054, kTick = 0x10a8d8;
constexpr uint32_t kGameRecord = rc::kGameRecord;

// Callees.
constexpr uint32_t kInitStateTableVars = 0x1035f8, kGetCPortData = 0x10f9a8, kReplayOn = 0x126ee0,
                   kDbgAdd = 0x110c18, kDbgRemove = 0x110c60, kProfileCheck = 0x1112e0, kGetOpponent = 0x131ab4,
                   kIsArcade = 0x131ba0, kIsAutoBrakes = 0x131a64, kIsTraction = 0x131a14, kIsAntilock = 0x131a3c,
                   kIsAutoTrans = 0x1319ec, kCreateMPIOReq = 0x1737b8, kDeleteMPIOReq = 0x173bb4,
                   kCreateTimer = 0x1739a0, kDeleteTimer = 0x173c28, kSample = 0x173fa4, kFopen = 0x1749b0,
                   kFscanf = 0x174c20, kFclose = 0x174208, kCopySimOutput = 0x1458e4;

// Kernel ordinals.
constexpr uint32_t kExit = 8, kAllocMemMasked = 35, kGetCacheInfo = 38, kWaitIO = 129, kFlush = 136, kAbortIO = 141,
                   kSendIO = 142, kFreeSignal = 143, kAllocSignal = 144, kLock = 160, kUnlock = 161, kSendSignal = 165,
                   kWaitSignal = 166, kPrintf = 309;

constexpr uint32_t kStop = 0x100, kTimer = 0x200;  // the two signals AllocSignal hands out
constexpr uint32_t kTimerReq = 0x7002, kMpReq = 0x7001;
constexpr uint32_t kBlock = 0x3a0000;  // what AllocMemMasked gives
constexpr uint32_t kRaceTask = 0x5555, kCarSimSignal = 0x800;

// The thread against a scripted kernel: each WaitSignal takes the next
// scripted wake-up (a callback may change guest memory first); an empty
// script answers the stop signal.
class CarSimThread : public ::testing::Test {
protected:
    struct Wake {
        uint32_t bits;
        void (*before)(TestGuest&) = nullptr;
    };

    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 2);
        g().poke32(0x186004, kRaceTask);
        g().poke32(0x186000, kCarSimSignal);
        for (uint32_t a : {kInitStateTableVars, kGetCPortData, kReplayOn, kDbgAdd, kDbgRemove, kProfileCheck,
                           kGetOpponent, kIsArcade, kIsAutoBrakes, kIsTraction, kIsAntilock, kIsAutoTrans,
                           kDeleteMPIOReq, kDeleteTimer, kFclose, kCopySimOutput})
            bed.fake(a);
        bed.fake(kCreateTimer, [](PPCContext* c) { c->r[3] = kTimerReq; });
        bed.fake(kCreateMPIOReq, [](PPCContext* c) { c->r[3] = kMpReq; });
        bed.fake(kFopen, [](PPCContext* c) { c->r[3] = 0x9000; });
        bed.fake(kFscanf, [this](PPCContext* c) { g().poke32(c->r[5], 0x1000 + scans++); });
        bed.fake(kSample, [this](PPCContext* c) {
            g().poke32(c->r[3], 7);
            g().poke32(c->r[3] + 4, 1000 * ++samples);
        });
        bed.fake(kTick, [this](PPCContext* c) {
            tick_stacks.push_back(c->r[1]);
            c->r[3] = 123;
        });
        bed.kernel(kAllocSignal, [this](PPCContext*) { return signals++ == 0 ? kStop : kTimer; });
        bed.kernel(kGetCacheInfo, [this](PPCContext* c) {
            g().poke32(c->r[3] + 20, 32);
            return 0u;
        });
        bed.kernel(kAllocMemMasked, [this](PPCContext*) { return ++allocs, kBlock; });
        for (uint32_t o : {kSendIO, kWaitIO, kAbortIO, kFlush, kFreeSignal, kLock, kUnlock, kSendSignal})
            bed.kernel(o, [](PPCContext*) { return 0u; });
        bed.kernel(kWaitSignal, [this](PPCContext*) -> uint32_t {
            if (wakes.empty()) return kStop;
            Wake w = wakes.front();
            wakes.pop_front();
            if (w.before) w.before(g());
            return w.bits;
        });
    }

    TestGuest& g() { return bed.guest(); }

    void run_thread() {
        const RunResult r = bed.run(kThread);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
    }

    // The selector calls of the log as "ordinal@pc", from the first one at
    // or after from_pc on.
    std::vector<std::string> selectors_from(uint32_t first_pc) const {
        std::vector<std::string> out;
        bool on = false;
        for (const CallRecord& c : bed.log()) {
            if (c.kind != CallRecord::Kind::Selector) continue;
            if (c.pc == first_pc) on = true;
            if (on) out.push_back(std::to_string(c.ordinal) + "@" + std::to_string(c.pc));
        }
        return out;
    }

    static std::string sel(uint32_t ordinal, uint32_t pc) { return std::to_string(ordinal) + "@" + std::to_string(pc); }

    TranslatedBed bed;
    std::deque<Wake> wakes;
    std::vector<uint32_t> tick_stacks;
    int scans = 0, samples = 0, signals = 0, allocs = 0;
};

}  // namespace

// Start-up: controls, race entries, the table, the metronome, the aid flags
// and the input constants, all before the first wait.
TEST_F(CarSimThread, StartUpSetsEveryRecordBeforeTheFirstWait) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);  // no request
    // Stale words in every controls record and in the tick counters.
    for (uint32_t rec : {0x1812b8u, 0x181580u, 0x1812e8u, 0x181314u, 0x181340u})
        for (uint32_t off = 0; off < 44; off += 4) g().poke32(rec + off, 0xeeeeeeee);
    g().poke8(0x1812b8 + 41, 9);                  // the player's device kind, left by an earlier race
    g().poke32(0x1778dc, 55);
    g().poke32(0x1778e0, 66);
    for (uint32_t off : {4u, 12u, 36u, 44u, 52u, 60u, 100u, 284u}) g().poke32(0x184d00 + 292 + off, 0xeeeeeeee);
    // Driver bytes left by an earlier race, in every entry.
    for (uint32_t i = 0; i < 4; ++i) g().poke8(0x184d00 + 292 * i + 284, 1);
    for (uint32_t k = 0; k < 3; ++k) g().poke32(0x17c7c4 + 96 * k + 44, 0x5a5a5a5a);  // the word after the scales
    bed.fake(kIsTraction, [](PPCContext* c) { c->r[3] = 1; });
    bed.fake(kIsAutoTrans, [](PPCContext* c) { c->r[3] = 1; });
    // A dirty stack: the metronome's period words are the thread's own.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 2048; a < sp; a += 4) g().poke32(a, 0xeeeeeeee);
    // The state-table set-up runs once, after the race-mode word is set.
    std::vector<uint32_t> mode_seen_by_state_table;
    bed.fake(kInitStateTableVars, [&](PPCContext*) { mode_seen_by_state_table.push_back(g().peek32(0x1815ac)); });
    // The watch node as the debugger gets it: watched word, kind 2, 0.0, label.
    std::vector<uint32_t> watch_node;
    bed.fake(kDbgAdd, [&](PPCContext* c) {
        for (uint32_t off = 0; off < 16; off += 4) watch_node.push_back(g().peek32(c->r[4] + off));
        watch_node.push_back(c->r[4]);
    });
    wakes = {};
    run_thread();
    EXPECT_EQ(mode_seen_by_state_table, std::vector<uint32_t>{1u});
    ASSERT_EQ(watch_node.size(), 5u);
    EXPECT_EQ(watch_node[0], watch_node[4] + 24) << "the watched word follows the node";
    EXPECT_EQ(watch_node[4], sp - 512 + 56) << "the node in the thread's own frame";
    EXPECT_EQ(watch_node[1], 2u);
    EXPECT_EQ(watch_node[2], 0u);
    EXPECT_EQ(watch_node[3], 0x10c62cu);

    EXPECT_EQ(g().peek32(0x1818d0), 1u);
    EXPECT_EQ(g().peek32(0x1818d4), 1u);
    EXPECT_EQ(g().peek32(0x1778a0), kStop);
    EXPECT_EQ(g().peek32(0x17789c), kTimer);
    EXPECT_EQ(g().peek32(0x1778a4), 0x1812b8u);
    // Controller kind 2 everywhere; the drones' kind byte copied from the
    // player's record after it was cleared.
    for (uint32_t rec : {0x1812b8u, 0x181580u, 0x1812e8u, 0x181314u}) {
        EXPECT_EQ(g().peek32(rec + 32), 0x17c664u) << std::hex << rec;
        EXPECT_EQ(g().peek32(rec + 36), 0x17c634u) << std::hex << rec;
        EXPECT_EQ(g().peek8(rec + 41), 0u) << std::hex << rec;
        for (uint32_t off = 0; off < 44; off += 4) {
            if (off != 32 && off != 36) {
                EXPECT_EQ(g().peek32(rec + off), 0u) << std::hex << rec << "+" << off;
            }
        }
    }
    EXPECT_EQ(g().peek32(0x1778dc), 0u) << "the tick counts start again";
    EXPECT_EQ(g().peek32(0x1778e0), 0u);
    for (uint32_t off = 0; off < 44; off += 4)
        EXPECT_EQ(g().peek32(0x181340 + off), 0xeeeeeeeeu) << "a third drone record is not touched: +" << off;
    // Race entries 0..2 reset, entry 3 untouched.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t r = 0x184d00 + 292 * i;
        EXPECT_EQ(g().peek32(r + 0), i);
        EXPECT_EQ(g().peek32(r + 4), 0u);
        EXPECT_EQ(g().peek32(r + 20), 1u);
        EXPECT_EQ(g().peek32(r + 52), 0x7fffffffu);
        EXPECT_EQ(g().peek32(r + 100), 1u);
        EXPECT_EQ(g().peek_f32(r + 36), rc::kRacerStartXZ);
        EXPECT_EQ(g().peek_f32(r + 44), rc::kRacerStartXZ);
        EXPECT_EQ(g().peek32(r + 140), rc::simcomm(i));
        EXPECT_EQ(g().peek32(r + 88), rc::kCheckpointArray);
        EXPECT_EQ(g().peek32(r + 8), rc::kStartCheckpoint);
        EXPECT_EQ(g().peek8(r + 284), 0u) << "driver byte of entry " << i;
    }
    EXPECT_EQ(g().peek32(0x184d00 + 3 * 292 + 140), 0u);
    EXPECT_EQ(g().peek8(0x184d00 + 3 * 292 + 284), 1u);
    // The table: 200 values in row order.
    EXPECT_EQ(g().peek32(0x1815b0), 0x1000u);
    EXPECT_EQ(g().peek32(0x1815c4), 0x1005u);  // row 1, column 1
    EXPECT_EQ(g().peek32(0x1815b0 + 16 * 49 + 12), 0x1000u + 199);
    ASSERT_EQ(bed.calls_to(kFclose).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFclose)[0].r(3), 0x9000u);
    // The metronome: {0 s, 16,666 us} on the timer signal.
    const auto sends = bed.selectors(1, kSendIO);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].r(3), kTimerReq);
    const uint32_t io = sends[0].r(4);
    EXPECT_EQ(g().peek32(io + 0), 0x4000cu);
    EXPECT_EQ(g().peek32(io + 8), kTimer);
    EXPECT_EQ(g().peek32(io + 20), 8u);
    for (uint32_t off : {4u, 12u, 24u, 28u, 32u}) EXPECT_EQ(g().peek32(io + off), 0u) << "io info +" << off;
    EXPECT_EQ(g().peek32(g().peek32(io + 16)), 0u);
    EXPECT_EQ(g().peek32(g().peek32(io + 16) + 4), 16666u);
    // Player: always 64, not phantom 8, traction 16, automatic 128.
    EXPECT_EQ(g().peek32(0x1818dc), 64u | 8u | 16u | 128u);
    EXPECT_EQ(g().peek32(0x1815ac), 1u);  // GameRecord +112 is 0
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t s = 0x17c7c4 + 96 * k;
        EXPECT_EQ(g().peek_f32(s + 64), rc::kInputConst64);
        EXPECT_EQ(g().peek_f32(s + 68), rc::kInputConst68);
        for (uint32_t off = 28; off <= 40; off += 4) EXPECT_EQ(g().peek_f32(s + off), rc::kInputConst);
        EXPECT_EQ(g().peek32(s + 44), 0x5a5a5a5au) << "input " << k;
    }
    EXPECT_TRUE(g().all_zero(0x17c7c4 + 96 * 3, 96));
    // The watch node and the request left as it was.
    ASSERT_EQ(bed.calls_to(kDbgAdd).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDbgAdd)[0].r(3), 0u);
    ASSERT_EQ(bed.calls_to(kDbgRemove).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDbgRemove)[0].r(4), bed.calls_to(kDbgAdd)[0].r(4));
    EXPECT_EQ(g().peek32(kGameRecord + 8592), 0xffffffffu);
    EXPECT_EQ(allocs, 0);
    EXPECT_TRUE(bed.calls_to(kDeleteMPIOReq).empty());
}

// The computer drives the player's car (GameRecord +112 set): the race-mode
// word is cleared, whatever it held.
TEST_F(CarSimThread, RaceModeWordWhenTheComputerDrives) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    g().poke8(kGameRecord + 112, 1);
    g().poke32(0x1815ac, 0xeeeeeeeeu);
    wakes = {};
    run_thread();
    EXPECT_EQ(g().peek32(0x1815ac), 0u);
}

// A phantom race: the drones take their kind from the phantom record, the
// phantom's aid word comes from it and the player lacks bit 8. A controller
// kind outside 1..4 leaves the device word 0.
TEST_F(CarSimThread, PhantomRaceTakesTheDevicesAndAidsOfThePhantomRecord) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    g().poke32(kGameRecord + 8584, 7);
    g().poke32(rc::kPhantom + 44, 0x1203);  // low byte 3
    g().poke32(rc::kPhantom + 48, 4);
    g().poke32(rc::kPhantom + 24, 1);       // automatic
    g().poke32(rc::kPhantom + 40, 0x01000000u);  // arcade: any word not 0, here one whose low bytes are
    bed.fake(kGetOpponent, [](PPCContext* c) { c->r[3] = 2; });
    run_thread();
    EXPECT_EQ(g().peek32(0x1812b8 + 32), 0u);
    EXPECT_EQ(g().peek32(0x1812b8 + 36), 0x17c634u);
    EXPECT_EQ(g().peek32(0x1812e8 + 32), 0x17c6dcu);
    EXPECT_EQ(g().peek8(0x1812e8 + 41), 3u);
    EXPECT_EQ(g().peek32(0x1818e0), 1u | 128u);
    EXPECT_EQ(g().peek32(0x1818dc), 64u);
}

// A timer pass ticks; a paused pass reads no pad and runs no tick but
// copies the outputs; the first-output signal goes once; a stop together
// with a timer signal runs no tick and tears down at once.
TEST_F(CarSimThread, TimerPausedAndStopPassesAsSelectorSequences) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    wakes = {{kTimer}, {kTimer, [](TestGuest& gg) { gg.poke32(0x1778a8, 1); }}, {kTimer | kStop}};
    tessel::clear_gate_stop();
    run_thread();
    EXPECT_FALSE(tessel::gate_stop_requested()) << "a thread with its metronome stops nothing";

    const std::vector<std::string> want = {
        sel(kWaitSignal, 0xb7c8),                                                  // timer pass
        sel(kLock, 0xb938), sel(kUnlock, 0xb950), sel(kSendSignal, 0xb95c),         // the one first signal
        sel(kWaitSignal, 0xb7c8),                                                  // paused pass
        sel(kLock, 0xb938), sel(kUnlock, 0xb950),
        sel(kWaitSignal, 0xb7c8),                                                  // stop with timer
        sel(kAbortIO, 0xb9a0), sel(kWaitIO, 0xb9ac), sel(kFlush, 0xb9b4), sel(kFreeSignal, 0xb9bc),
        sel(kPrintf, 0xb9d0), sel(kExit, 0xb9d8),
    };
    auto got = selectors_from(0xb7c8);
    // The statistics' __itof calls are between the passes: keep the rest.
    std::erase_if(got, [](const std::string& s) { return s.rfind("325@", 0) == 0; });
    EXPECT_EQ(got, want);
    EXPECT_EQ(tick_stacks.size(), 1u);
    EXPECT_EQ(bed.calls_to(kCopySimOutput).size(), 2u);
    EXPECT_EQ(bed.calls_to(kCopySimOutput)[0].r(3), rc::kSimWorld);
    const auto signal = bed.selectors(1, kSendSignal);
    ASSERT_EQ(signal.size(), 1u);
    EXPECT_EQ(signal[0].r(3), kRaceTask);
    EXPECT_EQ(signal[0].r(4), kCarSimSignal);
    EXPECT_EQ(bed.selectors(1, kLock)[0].r(3), rc::kSemaphore);
    EXPECT_EQ(bed.selectors(1, kLock)[0].r(4), 1u);
    EXPECT_EQ(bed.selectors(1, kWaitSignal)[0].r(3), kStop | kTimer);
    EXPECT_EQ(bed.selectors(1, kFreeSignal)[0].r(3), kStop | kTimer);
    EXPECT_EQ(bed.selectors(1, kAbortIO)[0].r(3), kTimerReq);
    // Only the timer pass read the pad record (race stage 0, opponent
    // setting 0: never the player's).
    const auto pads = bed.calls_to(kGetCPortData);
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0].r(5), 0x181580u);
}

// The player's pad is read from race stage 3 on unless a replay plays.
TEST_F(CarSimThread, PlayerPadReadByStageAndReplay) {
    struct Case {
        uint8_t stage;
        uint32_t replay_on;
        size_t pad_reads;
    } cases[] = {{2, 0, 1}, {3, 0, 2}, {7, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.stage));
        bed.clear_log();
        signals = 0;
        g().poke32(kGameRecord + 8592, 0xffffffffu);
        g().poke8(kGameRecord + 99, c.stage);
        g().poke32(kGameRecord + 104, 0x00123400u);  // the control-port area
        g().poke8(kGameRecord + 108, 0);
        g().poke8(kGameRecord + 93, 2);  // the player's port
        const uint32_t on = c.replay_on;
        bed.fake(kReplayOn, [on](PPCContext* ctx) { ctx->r[3] = on; });
        wakes = {{kTimer}};
        run_thread();
        const auto pads = bed.calls_to(kGetCPortData);
        ASSERT_EQ(pads.size(), c.pad_reads);
        EXPECT_EQ(pads.back().r(5), 0x181580u);
        for (const auto& read : pads) {
            EXPECT_EQ(read.r(3), 0x00123400u);
            EXPECT_EQ(read.r(4), 2u);
        }
        if (c.pad_reads == 2) {
            EXPECT_EQ(pads[0].r(5), 0x1812b8u);
        }
    }
}

// With a request and the race running the tick goes through the
// multiprocessor dispatch: a fake SendIO runs it on the stack block's top;
// before the race runs, and with request -1, it is called directly. A second
// race reuses the block and makes a new request.
TEST_F(CarSimThread, DispatchThroughSendIOVersusTheDirectPath) {
    bed.kernel(kSendIO, [this](PPCContext* c) -> uint32_t {
        const uint32_t info = c->r[4];
        if (g().peek32(info) != 0x1060003u) return 0;  // the metronome
        const uint32_t send = g().peek32(info + 16);
        PPCContext fresh = *c;
        fresh.r[1] = g().peek32(send + 8);
        fresh.r[3] = g().peek32(send + 4);
        tessel::dispatch_lookup(tessel::kModuleGame, g().peek32(send))(&fresh);
        g().poke32(g().peek32(info + 24), fresh.r[3]);
        return 0;
    });
    for (int race = 0; race < 2; ++race) {
        SCOPED_TRACE(race);
        signals = 0;
        tick_stacks.clear();
        bed.clear_log();
        g().poke32(kGameRecord + 8592, 0);
        g().poke32(0x17cdc4, 0);
        wakes = {{kTimer, nullptr}, {kTimer, [](TestGuest& gg) { gg.poke32(0x17cdc4, 1); }}};
        run_thread();
        ASSERT_EQ(tick_stacks.size(), 2u);
        EXPECT_LT(tick_stacks[0], 0x3a0000u) << "direct: on the thread's own stack";
        EXPECT_EQ(tick_stacks[1], kBlock + 8192) << "dispatched: on the block's top";
        const auto waits = bed.selectors(1, kWaitIO);
        ASSERT_EQ(waits.size(), 2u);
        EXPECT_EQ(waits[0].pc, 0xb8ecu);
        EXPECT_EQ(waits[0].r(3), kMpReq);
        // The data cache is written back once, for the one dispatched tick.
        const auto flushes = bed.selectors(1, kFlush);
        EXPECT_EQ(std::count_if(flushes.begin(), flushes.end(), [](const CallRecord& f) { return f.pc == 0xb8a8u; }),
                  1);
        EXPECT_EQ(bed.calls_to(kDeleteMPIOReq).size(), 1u);
        EXPECT_EQ(bed.calls_to(kDeleteMPIOReq)[0].r(3), kMpReq);
        EXPECT_EQ(g().peek32(kGameRecord + 8592), 0u) << "the next race makes a new request";
        // With a request the in-tick sample is the tick's end time, both words.
        EXPECT_EQ(g().peek32(0x187530), g().peek32(0x187538));
        EXPECT_EQ(g().peek32(0x187534), g().peek32(0x18753c));
    }
    EXPECT_EQ(allocs, 1) << "the stack block is made once per run";
    EXPECT_EQ(g().peek32(0x17788c), kBlock);
}

// A request handle of 0 is no request: with the race running the tick is
// still called directly, nothing is waited for, and the in-tick sample is
// not taken from the end time.
TEST_F(CarSimThread, RequestZeroTicksDirectly) {
    bed.fake(kCreateMPIOReq, [](PPCContext* c) { c->r[3] = 0; });
    g().poke32(kGameRecord + 8592, 0);
    g().poke32(0x17cdc4, 1);
    g().poke32(0x187530, 0xabcd);
    wakes = {{kTimer, nullptr}};
    run_thread();
    ASSERT_EQ(tick_stacks.size(), 1u);
    EXPECT_LT(tick_stacks[0], kBlock) << "direct: on the thread's own stack";
    for (const CallRecord& w : bed.selectors(1, kWaitIO)) EXPECT_NE(w.pc, 0xb8ecu);
    EXPECT_EQ(g().peek32(0x187530), 0xabcdu);
}

// Any request handle above 0, even 1, takes the in-tick sample from the
// end time, also between races (the tick then called directly).
TEST_F(CarSimThread, ARequestOfOneTakesTheSampleFromTheEndTime) {
    bed.fake(kCreateMPIOReq, [](PPCContext* c) { c->r[3] = 1; });
    g().poke32(kGameRecord + 8592, 0);
    g().poke32(0x17cdc4, 0);
    g().poke32(0x187530, 0xabcd);
    wakes = {{kTimer, nullptr}};
    run_thread();
    ASSERT_EQ(tick_stacks.size(), 1u);
    EXPECT_EQ(g().peek32(0x187530), g().peek32(0x187538));
    EXPECT_EQ(g().peek32(0x187534), g().peek32(0x18753c));
    EXPECT_NE(g().peek32(0x187530), 0xabcdu);
}

// A dispatch that fails is not waited for; a wait that fails is reported.
// Each prints its message and the system error of its code, and the race
// goes on to its next tick.
TEST_F(CarSimThread, FailedDispatchOrWaitIsReported) {
    const struct {
        uint32_t send, wait, message, code;
        size_t waits;
    } cases[] = {{0xffffff01u, 0, 0x10c66fu, 0xffffff01u, 0}, {0, 0xffffff02u, 0x10c65du, 0xffffff02u, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        bed.kernel(kSendIO, [&c](PPCContext*) { return c.send; });
        bed.kernel(kWaitIO, [&c](PPCContext* x) { return x->r[3] == kMpReq ? c.wait : 0u; });
        bed.clear_log();
        signals = 0;
        g().poke32(kGameRecord + 8592, 0);
        g().poke32(0x17cdc4, 1);
        wakes = {{kTimer}};
        run_thread();
        size_t waits = 0;
        for (const auto& w : bed.selectors(1, kWaitIO)) waits += w.r(3) == kMpReq;
        EXPECT_EQ(waits, c.waits);
        std::vector<uint32_t> printed;
        for (const auto& p : bed.selectors(1, kPrintf)) printed.push_back(p.r(3));
        EXPECT_NE(std::find(printed.begin(), printed.end(), c.message), printed.end());
        const auto sys_err = bed.selectors(1, 311);
        ASSERT_EQ(sys_err.size(), 1u);
        EXPECT_EQ(sys_err[0].r(3), c.code);
    }
}

// A failed stack block prints the system error and leaves -1, so the race
// runs directly and no later race retries.
TEST_F(CarSimThread, NoStackBlockLeavesTheRequestNegative) {
    bed.kernel(kAllocMemMasked, [](PPCContext*) { return 0u; });
    g().poke32(kGameRecord + 8592, 0);
    g().poke32(0x17cdc4, 1);
    wakes = {{kTimer}};
    run_thread();
    EXPECT_EQ(g().peek32(kGameRecord + 8592), 0xffffffffu);
    ASSERT_EQ(bed.selectors(1, 311).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 311)[0].r(3), 0xd57b9006u);
    EXPECT_TRUE(bed.calls_to(kCreateMPIOReq).empty());
    EXPECT_EQ(tick_stacks.size(), 1u);
    EXPECT_TRUE(bed.calls_to(kDeleteMPIOReq).empty());
}

// A request the library refuses prints its message and the system error of
// its code, and is kept, so the race runs directly.
TEST_F(CarSimThread, RefusedRequestIsReportedAndKept) {
    bed.fake(kCreateMPIOReq, [](PPCContext* c) { c->r[3] = 0xffff8002u; });
    g().poke32(kGameRecord + 8592, 0);
    g().poke32(0x17cdc4, 1);
    wakes = {{kTimer}};
    run_thread();
    EXPECT_EQ(g().peek32(kGameRecord + 8592), 0xffff8002u);
    std::vector<uint32_t> printed;
    for (const auto& p : bed.selectors(1, kPrintf)) printed.push_back(p.r(3));
    EXPECT_NE(std::find(printed.begin(), printed.end(), 0x10c5ebu), printed.end());
    ASSERT_EQ(bed.selectors(1, 311).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 311)[0].r(3), 0xffff8002u);
    EXPECT_EQ(tick_stacks.size(), 1u);
}

// The stack block is asked for zero-filled, in whole cache lines and
// aligned to one, with the line size the kernel reports.
TEST_F(CarSimThread, StackBlockIsWholeCacheLines) {
    bed.kernel(kGetCacheInfo, [this](PPCContext* c) {
        g().poke32(c->r[3] + 20, 64);
        return 0u;
    });
    g().poke32(kGameRecord + 8592, 0);
    run_thread();
    const auto asks = bed.selectors(1, kAllocMemMasked);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].r(3), 8192u);
    EXPECT_EQ(asks[0].r(4), 0x100u);
    EXPECT_EQ(asks[0].r(5), 63u);
    EXPECT_EQ(asks[0].r(6), 0u);
}

// A thread restored at its wait repeats neither its start-up nor its
// first-output signal: it waits with the restored mask and carries on.
TEST_F(CarSimThread, ResumeAtTheWaitRepeatsNoStartUp) {
    PPCContext* c = bed.ctx();
    c->r[1] -= 512;  // the thread's frame, as restored
    c->r[3] = kStop | kTimer;
    c->r[14] = 1;
    c->r[20] = kStop | kTimer;
    c->r[21] = kTimerReq;
    g().poke32(0x1778a0, kStop);
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    c->pc = 0xb7c8;
    m2_guest_resume_begin(c, 0xb054);
    wakes = {{kTimer}, {kStop}};
    run_thread();
    const auto waits = bed.selectors(1, kWaitSignal);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].r(3), kStop | kTimer);
    EXPECT_EQ(bed.log().front().kind, CallRecord::Kind::Selector);
    EXPECT_EQ(bed.log().front().pc, 0xb7c8u) << "the wait is the first thing the thread does";
    EXPECT_TRUE(bed.selectors(1, kAllocSignal).empty());
    EXPECT_TRUE(bed.selectors(1, kSendSignal).empty());
    EXPECT_TRUE(bed.calls_to(kFopen).empty());
    EXPECT_EQ(tick_stacks.size(), 1u);
    EXPECT_EQ(bed.selectors(1, kAbortIO)[0].r(3), kTimerReq);
}

// The thread's messages take no float arguments: each printf goes with the
// float-argument bit of CR clear, whatever CR held.
TEST_F(CarSimThread, MessagesGoWithoutTheFloatArgumentBit) {
    g().poke32(kGameRecord + 8592, 0);
    bed.fake(kCreateTimer, [](PPCContext* c) {
        c->r[3] = 0xfffffff3u;  // "no timer"
        c->cr = 0xffffffffu;
    });
    bed.fake(kCreateMPIOReq, [](PPCContext* c) {
        c->r[3] = 0xfffffff2u;  // "no mp request"
        c->cr = 0xffffffffu;
    });
    bed.fake(kDeleteTimer, [](PPCContext* c) { c->cr = 0xffffffffu; });  // before "ended"
    std::vector<uint32_t> float_bits;
    bed.kernel(kPrintf, [&](PPCContext* c) { return float_bits.push_back(c->cr & 0x02000000u), 0u; });
    tessel::clear_gate_stop();
    run_thread();
    tessel::clear_gate_stop();
    EXPECT_EQ(float_bits, (std::vector<uint32_t>{0, 0, 0}));
}

// Without an exit guard the thread's Exit comes back: the thread then
// returns 0 to an indirect caller, its exit status 0 left pending.
TEST_F(CarSimThread, WithoutAGuardTheThreadReturnsZeroAfterItsExit) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    bed.sync();
    PPCContext c = *bed.ctx();
    const UnguardedCall r = call_unguarded(c, kThread);
    EXPECT_EQ(r.host_return, 0u);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bed.selectors(1, kExit).size(), 1u);
}

// A failed wait prints its code and tears down before the exit.
TEST_F(CarSimThread, FailedWaitTearsDownBeforeExit) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    wakes = {{0xfffffff0u}};
    run_thread();
    const auto prints = bed.selectors(1, kPrintf);
    ASSERT_GE(prints.size(), 2u);
    EXPECT_EQ(prints[0].r(3), 0x10c630u);
    EXPECT_EQ(prints[0].r(4), 0xfffffff0u);
    EXPECT_EQ(bed.selectors(1, kAbortIO).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kFreeSignal).size(), 1u);
    ASSERT_EQ(bed.calls_to(kDeleteTimer).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDeleteTimer)[0].r(3), kTimerReq);
    EXPECT_TRUE(tick_stacks.empty());
}

// No timer request: the messages are printed and, since the first output
// can never come, the run is asked to stop with the guest-gate line.
TEST_F(CarSimThread, NoTimerRequestStopsTheRun) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    tessel::clear_gate_stop();
    bed.clear_printed();
    bed.fake(kCreateTimer, [](PPCContext* c) { c->r[3] = 0xfffffff3u; });
    testing::internal::CaptureStdout();
    run_thread();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(tessel::gate_stop_requested());
    EXPECT_NE(out.find("[guest] race set-up failed: the car-simulation thread has no timer request"),
              std::string::npos)
        << out;
    // The guest's own lines: the message, then the system error of the code.
    EXPECT_NE(bed.printed().find("no timer\n"), std::string::npos) << bed.printed();
    const auto sys_err = bed.selectors(1, 311);
    ASSERT_EQ(sys_err.size(), 1u);
    EXPECT_EQ(sys_err[0].r(3), 0xfffffff3u);
    tessel::clear_gate_stop();
}

// A table file that does not open is passed nowhere: the table keeps its
// values and no fscanf or fclose runs.
TEST_F(CarSimThread, MissingTableFileLeavesTheTable) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    g().poke32(0x1815c4, 0x3f800000);
    bed.fake(kFopen, [](PPCContext* c) { c->r[3] = 0; });
    run_thread();
    EXPECT_EQ(g().peek32(0x1815c4), 0x3f800000u);
    EXPECT_TRUE(bed.calls_to(kFscanf).empty());
    EXPECT_TRUE(bed.calls_to(kFclose).empty());
}

// The tick statistics: each span and each smoothing is one fused
// multiply-add. A span of 16,777,215 s and 1 us against a per-second
// constant picked so the span rounds apart unfused, and a smoothing factor
// that is no power of two over an old average picked the same way.
TEST_F(CarSimThread, TickStatisticsAreFused) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);
    const float s = 16777215.0f, us = 1.0f, alpha = 0.1f;
    const auto k = pick_near(1.0f, [&](float v) { return fused_differs(FusedForm::fma, s, v, us); });
    ASSERT_TRUE(k.has_value());
    const float first = std::fma(s, *k, us);
    const auto old = pick_near(3.0e6f, [&](float o) { return fused_differs(FusedForm::fma, alpha, first - o, o); });
    ASSERT_TRUE(old.has_value());
    g().poke_f32(0x10c320, *k);
    g().poke_f32(0x10c31c, alpha);
    g().poke_f32(0x187520, *old);
    g().poke32(0x187530, 16777215 + 7);  // the sample in the tick: start + 16,777,215 s + 1 us
    bed.fake(kSample, [this](PPCContext* c) {
        if (c->r[3] == 0x187528) {  // start
            g().poke32(c->r[3], 7);
            g().poke32(c->r[3] + 4, 999);
        } else {  // end: equal to the sample
            g().poke32(c->r[3], 16777215 + 7);
            g().poke32(c->r[3] + 4, 1000);
        }
    });
    g().poke32(0x187534, 1000);
    g().poke_f32(0x187514, 99.0f);  // the second span of an earlier tick
    run_thread();
    EXPECT_EQ(g().peek_f32(0x187518), first);
    EXPECT_EQ(g().peek_f32(0x187514), 0.0f);
    EXPECT_EQ(g().peek_f32(0x187520), std::fma(alpha, first - *old, *old));
}

// Each span has its own smoothed average: the first (start to the in-tick
// sample) and the second (the sample to the end), each moved by the factor
// toward its own span from its own old value.
TEST_F(CarSimThread, EachTickSpanSmoothsItsOwnAverage) {
    g().poke32(kGameRecord + 8592, 0xffffffffu);  // no request: the sample stays as the tick left it
    const float alpha = 0.25f;
    g().poke_f32(0x10c320, 1.0e6f);
    g().poke_f32(0x10c31c, alpha);
    g().poke_f32(0x187520, 100.0f);  // the first span's average
    g().poke_f32(0x18751c, 200.0f);  // the second's
    g().poke32(0x187530, 10);        // the sample in the tick: start + 3 s
    g().poke32(0x187534, 0);
    bed.fake(kSample, [this](PPCContext* c) {
        if (c->r[3] == 0x187528) {  // start
            g().poke32(c->r[3], 7);
            g().poke32(c->r[3] + 4, 0);
        } else {  // end: 2 s 500 us after the sample
            g().poke32(c->r[3], 12);
            g().poke32(c->r[3] + 4, 500);
        }
    });
    run_thread();
    EXPECT_EQ(g().peek_f32(0x187518), 3.0e6f);
    EXPECT_EQ(g().peek_f32(0x187514), 2000500.0f);
    EXPECT_EQ(g().peek_f32(0x187520), std::fma(alpha, 3.0e6f - 100.0f, 100.0f));
    EXPECT_EQ(g().peek_f32(0x18751c), std::fma(alpha, 2000500.0f - 200.0f, 200.0f));
}

// P2_Init on its own: the cache info goes in its own frame, below the
// caller's stack, and it returns with the caller's stack pointer and the
// request in r3, the stack block kept for later races.
TEST_F(CarSimThread, InitKeepsItsCacheInfoInItsOwnFrame) {
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t off = 8; off < 64; off += 4) g().poke32(sp + off, 0xc0de0000u + off);
    g().poke32(0x17788c, 0);  // no stack block yet
    const RunResult r = bed.run(0x10af70);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[1], sp);
    EXPECT_EQ(bed.ctx()->r[3], kMpReq);
    EXPECT_EQ(g().peek32(0x17788c), kBlock);
    for (uint32_t off = 8; off < 64; off += 4) EXPECT_EQ(g().peek32(sp + off), 0xc0de0000u + off) << "sp+" << off;
    const auto asks = bed.selectors(1, kGetCacheInfo);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_LT(asks[0].r(3), sp) << "the cache info is below the caller's stack";
    // Through the indirect path (the block now made): r3 the request, 0 to the caller.
    bed.ctx()->r[3] = 0;
    EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), 0x10af70), 0u);
    EXPECT_EQ(bed.ctx()->r[3], kMpReq);
}

// P2_Close deletes a request (0 is one) and not a failed one; either way
// it returns with the caller's stack as it was.
TEST_F(CarSimThread, CloseDeletesOnlyARealRequestAndKeepsTheStack) {
    for (const auto& [request, deleted] : {std::pair<uint32_t, bool>{kMpReq, true}, {0, true}, {0xffffffffu, false}}) {
        SCOPED_TRACE(request);
        bed.clear_log();
        bed.ctx()->r[3] = request;
        const RunResult r = bed.run(0x10b02c);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        const auto calls = bed.calls_to(kDeleteMPIOReq);
        ASSERT_EQ(calls.size(), deleted ? 1u : 0u);
        if (deleted) {
            EXPECT_EQ(calls[0].r(3), request);
        }
        bed.ctx()->r[3] = request;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(bed.ctx(), 0x10b02c), 0u) << "through the indirect path";
    }
}
