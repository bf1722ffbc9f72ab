#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/race_constants.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;

namespace {

constexpr uint32_t kTick = 0x10a8d8;
constexpr uint32_t kGameRecord = rc::kGameRecord;

constexpr uint32_t kRepStart = 0x126e00, kRepReset = 0x126ea0, kRepStop = 0x126e58, kRepGetFrame = 0x126c80,
                   kRepAddFrame = 0x126bc4, kRepAddPhantom = 0x127450, kRepGetPhantom = 0x1274b8,
                   kRepAdvancePhantom = 0x127538, kTranslate = 0x10fc64, kRankRacers = 0x106a20,
                   kProcessCheckPoints = 0x103258, kWalkStateTable = 0x103e28, kComplexSim = 0x10a3a0,
                   kDroneCrash = 0x10e0c8, kGo = 0x1490b8, kDoSimWorld = 0x145a5c, kSample = 0x173fa4,
                   kReplayOn = 0x126ee0, kGetOpponent = 0x131ab4, kFopen = 0x1749b0, kFprintf = 0x174a38,
                   kFclose = 0x174208;
constexpr uint32_t kSimInput0 = 0x17c7c4;

// Names of the fakes, for readable call logs.
struct Named {
    uint32_t addr;
    const char* name;
};
constexpr Named kNames[] = {
    {kRepStart, "repStartPlayback"}, {kRepReset, "repResetPlayback"}, {kRepStop, "repStopPlayback"},
    {kRepGetFrame, "repGetFrame"}, {kRepAddFrame, "repAddFrame"}, {kRepAddPhantom, "repAddPhantomFrame"},
    {kRepGetPhantom, "repGetPhantomFrame"}, {kRepAdvancePhantom, "repAdvancePhantomFrame"},
    {kTranslate, "Ctrl_TranslateInput"}, {kRankRacers, "RankRacers"}, {kProcessCheckPoints, "ProcessCheckPoints"},
    {kWalkStateTable, "WalkStateTable"}, {kComplexSim, "complexSim"}, {kDroneCrash, "HandleDroneCrashing"},
    {kGo, "sim_cmd_go"}, {kDoSimWorld, "do_simworld"}, {kSample, "SampleSystemTimeTV"}, {kReplayOn, "ReplayOn"},
    {kGetOpponent, "UI_GetOpponent"}, {kFopen, "fopen"}, {kFprintf, "fprintf"}, {kFclose, "fclose"},
};

// Where in the call log the drafting hook ran (the log's length then).
std::vector<size_t> g_hook_at;

class SimTick : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        g().poke32(0x187540, 0xffffffffu);  // free running
        g().poke32(kGameRecord + 8592, 0xffffffffu);
        for (const Named& n : kNames) bed.fake(n.addr);
        bed.fake(kWalkStateTable, [this](PPCContext* c) { g().poke8(c->r[7] + 24, gear); });
        g_hook_at.clear();
        hooks.hooks().drafting_step = [](PPCContext*) { g_hook_at.push_back(TranslatedBed::active()->log().size()); };
    }

    TestGuest& g() { return bed.guest(); }
    void clear() {
        bed.clear_log();
        g_hook_at.clear();
    }

    uint32_t tick() {
        const RunResult r = bed.run(kTick);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // The guest calls and the cache flush, in order, by name; the drafting
    // hook shows where it ran.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        size_t hook = 0;
        for (size_t i = 0; i < bed.log().size(); ++i) {
            const CallRecord& c = bed.log()[i];
            while (hook < g_hook_at.size() && g_hook_at[hook] == i) {
                out.push_back("drafting");
                ++hook;
            }
            if (c.kind == CallRecord::Kind::Selector) {
                if (c.ordinal == 136) out.push_back("FlushDCacheAll");
                if (c.ordinal == 33) out.push_back("memset");
                continue;
            }
            for (const Named& n : kNames)
                if (n.addr == c.addr) out.push_back(n.name);
        }
        return out;
    }

    TranslatedBed bed;
    ScopedHooks hooks;
    uint8_t gear = 2;
};

}  // namespace

// No opponents: the player's block, the drafting hook, one GO, the physics
// step and the flush; the counters advance and the tick gives 123.
TEST_F(SimTick, NoOpponentsCallLog) {
    rc::build_race(g(), 0);
    g().poke32(0x1778dc, 4);
    g().poke32(0x184d00 + 60, 10);
    g().poke32(kSimInput0 + 44, 0x4d4d4d4d);  // the target point after the constants
    // The first opponent's block is not touched when racing alone.
    for (uint32_t off : {28u, 40u, 64u, 68u}) g().poke32(kSimInput0 + 96 + off, 0x5e5e5e5eu);
    EXPECT_EQ(tick(), 123u);
    const std::vector<std::string> want = {"ReplayOn", "ReplayOn", "Ctrl_TranslateInput", "UI_GetOpponent",
                                           "complexSim", "drafting", "sim_cmd_go", "SampleSystemTimeTV",
                                           "do_simworld", "FlushDCacheAll"};
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(g().peek32(0x1778dc), 5u);
    EXPECT_EQ(g().peek32(0x1778e0), 1u);
    EXPECT_EQ(g().peek32(0x184d00 + 60), 11u);
    EXPECT_EQ(g().peek32(0x184d00 + 292 + 60), 0u);
    const auto cs = bed.calls_to(kComplexSim);
    EXPECT_EQ(cs[0].r(3), rc::simcomm(0));
    EXPECT_EQ(cs[0].r(4), 0x184d00u);
    EXPECT_EQ(cs[0].r(5), kSimInput0);
    EXPECT_EQ(cs[0].r(6), 0x186050u);
    EXPECT_EQ(cs[0].r(7), 0x1812b8u);
    for (uint32_t off = 28; off <= 40; off += 4) EXPECT_EQ(g().peek_f32(kSimInput0 + off), rc::kInputConst);
    EXPECT_EQ(g().peek32(kSimInput0 + 44), 0x4d4d4d4du);
    for (uint32_t off : {28u, 40u, 64u, 68u}) EXPECT_EQ(g().peek32(kSimInput0 + 96 + off), 0x5e5e5e5eu) << off;
    EXPECT_EQ(bed.calls_to(kGo)[0].r(4), kSimInput0);
    EXPECT_EQ(bed.calls_to(kSample)[0].r(3), 0x187530u);
}

// Three opponents: the AI builds each block, the crash handling acts on
// each, one GO per car in order, the brake word copied per opponent; an
// opponent in reverse gets no third automatic enable, one in a forward gear
// does.
TEST_F(SimTick, ThreeOpponentsCallLogAndBlocks) {
    rc::build_race(g(), 3);
    g().poke32(0x1778dc, 1);  // the tick makes it 2: the ranking runs
    g().poke8(0x1778e7, 0x5a);
    g().poke32(0x1778ec, 0x77);
    gear = 0xff;  // reverse
    // The AI's block leaves both collision bytes set: the crash step
    // clears them for every opponent.
    bed.fake(kWalkStateTable, [this](PPCContext* c) {
        g().poke8(c->r[7] + 24, gear);
        g().poke8(c->r[7] + 84, 1);
        g().poke8(c->r[7] + 85, 1);
    });
    EXPECT_EQ(tick(), 123u);
    std::vector<std::string> want = {"ReplayOn", "ReplayOn", "Ctrl_TranslateInput", "RankRacers", "UI_GetOpponent",
                                     "complexSim"};
    for (int i = 0; i < 3; ++i)
        for (const char* s : {"UI_GetOpponent", "memset", "ProcessCheckPoints", "WalkStateTable"}) want.push_back(s);
    for (int i = 0; i < 3; ++i)
        for (const char* s : {"UI_GetOpponent", "HandleDroneCrashing"}) want.push_back(s);
    for (const char* s : {"drafting", "sim_cmd_go", "sim_cmd_go", "sim_cmd_go", "sim_cmd_go", "SampleSystemTimeTV",
                          "do_simworld", "FlushDCacheAll"})
        want.push_back(s);
    EXPECT_EQ(calls(), want);

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint32_t s = kSimInput0 + 96 * (1 + i);
        EXPECT_EQ(g().peek8(s + 0), 1u);
        EXPECT_EQ(g().peek8(s + 1), 1u);
        EXPECT_EQ(g().peek8(s + 2), 0u);
        EXPECT_EQ(g().peek8(s + 84), 0u);
        EXPECT_EQ(g().peek8(s + 85), 0u);
        EXPECT_EQ(g().peek8(s + 86), 0x5au);
        EXPECT_EQ(g().peek32(s + 88), 0x77u);
        EXPECT_EQ(g().peek_f32(s + 64), rc::kInputConst64);
        EXPECT_EQ(g().peek_f32(s + 68), rc::kInputConst68);
        EXPECT_EQ(g().peek_f32(s + 40), rc::kInputConst);
        const auto walk = bed.calls_to(kWalkStateTable)[i];
        EXPECT_EQ(walk.r(3), 0x1812e8u + 44 * i);
        EXPECT_EQ(walk.r(5), 0x184d00u + 292 * (1 + i));
        EXPECT_EQ(walk.r(6), rc::simcomm(1 + i));
        EXPECT_EQ(walk.r(7), s);
        EXPECT_EQ(bed.calls_to(kProcessCheckPoints)[i].r(3), walk.r(4)) << "the same output copy";
        const auto crash = bed.calls_to(kDroneCrash)[i];
        EXPECT_EQ(crash.r(3), rc::simcomm(1 + i));
        EXPECT_EQ(crash.r(4), s);
        EXPECT_EQ(crash.r(5), i);
        EXPECT_EQ(bed.calls_to(kGo)[1 + i].r(3), rc::simcomm(1 + i));
        EXPECT_EQ(g().peek32(0x184d00 + 292 * (1 + i) + 212), 0x5100u + 1 + i);
    }
    // Output copies lie 332 bytes apart in the tick's frame.
    EXPECT_EQ(bed.calls_to(kWalkStateTable)[1].r(4) - bed.calls_to(kWalkStateTable)[0].r(4), 332u);
    // In a forward gear all three enables are 1.
    gear = 2;
    tick();
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t b = 0; b < 3; ++b) EXPECT_EQ(g().peek8(kSimInput0 + 96 * (1 + i) + b), 1u) << i << " " << b;
}

// A stop request stops playback and ends the tick: no input, no GO, no
// physics, and still 123. A start request starts playback (or rewinds it
// when one plays) with the request as its mode.
TEST_F(SimTick, ReplayRequests) {
    rc::build_race(g(), 1);
    g().poke32(0x17da24, 0xffffffffu);
    EXPECT_EQ(tick(), 123u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"repStopPlayback", "FlushDCacheAll"}));
    EXPECT_EQ(g().peek32(0x17da24), 0u);
    EXPECT_EQ(g().peek32(0x1778dc), 1u);

    clear();
    g().poke32(0x17da24, 1);
    tick();
    ASSERT_EQ(bed.calls_to(kRepStart).size(), 1u);
    EXPECT_EQ(bed.calls_to(kRepStart)[0].r(3), kGameRecord + 116);
    EXPECT_EQ(bed.calls_to(kRepStart)[0].r(4), 0x1812b8u);
    EXPECT_EQ(bed.calls_to(kRepStart)[0].r(5), 1u);
    EXPECT_EQ(g().peek32(0x1812b4), 1u);
    EXPECT_EQ(g().peek32(0x17da24), 0u);

    // Playing: the request rewinds; a used-up recording rewinds and plays
    // its first frame in the same tick; nothing is recorded.
    clear();
    bed.fake(kReplayOn, [](PPCContext* c) { c->r[3] = 1; });
    int frames = 0;
    bed.fake(kRepGetFrame, [&frames](PPCContext* c) { c->r[3] = frames++ == 0 ? 0 : 1; });
    g().poke32(0x17da24, 2);
    g().poke8(kGameRecord + 99, 3);
    tick();
    EXPECT_EQ(calls(), (std::vector<std::string>{"ReplayOn", "repResetPlayback", "ReplayOn", "repGetFrame",
                                                 "repResetPlayback", "repGetFrame", "ReplayOn", "Ctrl_TranslateInput",
                                                 "UI_GetOpponent", "complexSim", "UI_GetOpponent",
                                                 "memset", "ProcessCheckPoints", "WalkStateTable", "UI_GetOpponent",
                                                 "HandleDroneCrashing", "drafting", "sim_cmd_go", "sim_cmd_go",
                                                 "SampleSystemTimeTV", "do_simworld", "FlushDCacheAll"}));
    EXPECT_EQ(bed.calls_to(kRepReset)[1].r(5), 2u);
}

// Recording runs while nothing plays from race stage 3 on.
TEST_F(SimTick, RecordingFromStageThree) {
    rc::build_race(g(), 0);
    for (uint8_t stage : {2, 3}) {
        clear();
        g().poke8(kGameRecord + 99, stage);
        tick();
        EXPECT_EQ(bed.calls_to(kRepAddFrame).size(), stage >= 3 ? 1u : 0u);
    }
    const auto add = bed.calls_to(kRepAddFrame)[0];
    EXPECT_EQ(add.r(6) - add.r(5), 4u);  // the two result words of the frame
}

// A step budget of 2 lets two ticks step the physics; GO commands go on.
TEST_F(SimTick, StepBudgetTwo) {
    rc::build_race(g(), 1);
    g().poke32(0x187540, 2);
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(bed.calls_to(kDoSimWorld).size(), 2u);
    EXPECT_EQ(bed.calls_to(kGo).size(), 8u);
    EXPECT_EQ(g().peek32(0x187540), 0u);
}

// RankRacers runs on the ticks whose count (after the increment) is even.
TEST_F(SimTick, RankRacersOnEvenTicksOnly) {
    rc::build_race(g(), 0);
    std::vector<bool> ranked;
    for (int i = 0; i < 4; ++i) {
        clear();
        tick();
        ranked.push_back(!bed.calls_to(kRankRacers).empty());
    }
    EXPECT_EQ(ranked, (std::vector<bool>{false, true, false, true}));
}

// Phantom mode: the player's controls are offered as a phantom frame, the
// phantom's frame is fetched and advanced once and it drives through
// complexSim with its own aid flags; SimInput 1 gets the phantom bytes.
TEST_F(SimTick, PhantomFrames) {
    rc::build_race(g(), 1);
    g().poke32(0x1818e0, 0x81);
    bed.fake(kGetOpponent, [](PPCContext* c) { c->r[3] = 2; });
    tick();
    EXPECT_EQ(calls(), (std::vector<std::string>{"ReplayOn", "ReplayOn", "Ctrl_TranslateInput", "UI_GetOpponent",
                                                 "repAddPhantomFrame", "complexSim", "UI_GetOpponent",
                                                 "repGetPhantomFrame", "repAdvancePhantomFrame", "complexSim",
                                                 "UI_GetOpponent", "HandleDroneCrashing", "drafting", "sim_cmd_go",
                                                 "sim_cmd_go", "SampleSystemTimeTV", "do_simworld",
                                                 "FlushDCacheAll"}));
    EXPECT_EQ(bed.calls_to(kRepAddPhantom)[0].r(3), 0x1812b8u);
    EXPECT_EQ(bed.calls_to(kRepGetPhantom)[0].r(3), 0x1812e8u);
    const auto phantom = bed.calls_to(kComplexSim)[1];
    EXPECT_EQ(phantom.r(3), rc::simcomm(1));
    EXPECT_EQ(phantom.r(4), 0x184e24u);
    EXPECT_EQ(phantom.r(5), kSimInput0 + 96);
    EXPECT_EQ(phantom.r(7), 0x1812e8u);
    EXPECT_EQ(phantom.r(8), 0x81u);
    EXPECT_EQ(g().peek8(kSimInput0 + 96 + 84), 1u);
    EXPECT_EQ(g().peek8(kSimInput0 + 96 + 85), 1u);
}

// The checkpoint log: opened on the first checkpoint, armed at checkpoint
// 1 of a lap from 1, one line per checkpoint, closed once the race is
// over. A log that did not open is never written or closed.
TEST_F(SimTick, CheckpointLogStates) {
    rc::build_race(g(), 0);
    bed.fake(kComplexSim, [](PPCContext* c) { c->r[3] = 1; });
    g().poke8(0x184d00 + 284, 1);
    const uint32_t cp = rc::kCheckpointArray + 32 * 1;
    g().poke_f32(cp + 0, 1.0f);
    g().poke_f32(cp + 4, 2.0f);
    g().poke_f32(cp + 8, 3.0f);
    g().poke_f32(cp + 16, 5.5f);
    g().poke32(cp + 12, 0x12);
    g().poke32(cp + 28, 0x28);
    g().poke32(0x184d00 + 88, rc::kCheckpointArray);
    g().poke32(0x184d00 + 8, 1);
    g().poke32(0x184d00 + 4, 1);
    g().poke_f32(0x184d00 + 64, 42.0f);
    for (uint32_t handle : {0x9000u, 0u}) {
        SCOPED_TRACE(handle);
        clear();
        g().poke32(0x177884, 0);
        g().poke8(kGameRecord + 99, 3);
        bed.fake(kFopen, [handle](PPCContext* c) { c->r[3] = handle; });
        std::vector<std::array<float, 5>> lines;  // f1-f5 of each line
        bed.fake(kFprintf, [&lines](PPCContext* c) { lines.push_back({c->f[1], c->f[2], c->f[3], c->f[4], c->f[5]}); });
        tick();  // open
        tick();  // armed
        tick();  // a line
        g().poke8(kGameRecord + 99, 7);
        tick();  // a line, then closing
        tick();  // closed
        tick();  // done
        EXPECT_EQ(g().peek32(0x177884), 4u);
        EXPECT_EQ(bed.calls_to(kFopen).size(), 1u);
        EXPECT_EQ(bed.calls_to(kFprintf).size(), handle ? 2u : 0u);
        EXPECT_EQ(bed.calls_to(kFclose).size(), handle ? 1u : 0u);
        if (handle) {
            const auto line = bed.calls_to(kFprintf)[0];
            EXPECT_EQ(line.r(3), handle);
            EXPECT_EQ(line.r(4), 0x10c5b6u);
            EXPECT_EQ(line.r(5), 0x12u);
            EXPECT_EQ(line.r(6), 0x28u);
            // x, y, z, the checkpoint's value and the player's speed.
            EXPECT_EQ(lines.at(0), (std::array<float, 5>{1.0f, 2.0f, 3.0f, 5.5f, 42.0f}));
            EXPECT_EQ(bed.calls_to(kFclose)[0].r(3), handle);
        }
    }
}

// The multiprocessor request word: with a request in use there is no log and
// no time sample; with none (0) the tick samples the time but keeps the log
// closed, which only a tick running directly on the thread (negative) opens.
TEST_F(SimTick, TheRequestWordGatesTheLogAndTheSample) {
    struct Case {
        uint32_t request;
        bool log, sample;
    } cases[] = {{0x7001, false, false}, {0, false, true}, {0xffffffffu, true, true}};
    rc::build_race(g(), 0);
    bed.fake(kComplexSim, [](PPCContext* c) { c->r[3] = 1; });
    g().poke8(0x184d00 + 284, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        clear();
        g().poke32(0x177884, 0);
        g().poke32(kGameRecord + 8592, c.request);
        tick();
        EXPECT_EQ(bed.calls_to(kFopen).size(), c.log ? 1u : 0u);
        EXPECT_EQ(g().peek32(0x177884), c.log ? 1u : 0u);
        EXPECT_EQ(bed.calls_to(kSample).size(), c.sample ? 1u : 0u);
    }
}

// One dispatched tick with five cars runs on the top of the 8 KB stack
// block: the deepest guest stack it reaches (the lowest byte of the
// pattern-filled block it changed) stays inside the block, and nothing
// below the block is touched.
TEST_F(SimTick, DispatchedTickFitsTheStackBlock) {
    rc::build_race(g(), 4);
    constexpr uint32_t kBlock = 0x3a0000, kBlockSize = 8192;
    for (uint32_t a = kBlock - 64; a < kBlock + kBlockSize; ++a) g().poke8(a, 0xa5);
    PPCContext fresh = *bed.ctx();
    fresh.r[1] = kBlock + kBlockSize;
    fresh.r[3] = 0;
    const RunResult r = bed.run_on(fresh, kTick);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(fresh.r[3], 123u);
    uint32_t lowest = kBlock + kBlockSize;
    for (uint32_t a = kBlock - 64; a < kBlock + kBlockSize; ++a)
        if (g().peek8(a) != 0xa5) {
            lowest = a;
            break;
        }
    EXPECT_GE(lowest, kBlock) << "the tick ran below its stack block";
    EXPECT_LE(kBlock + kBlockSize - lowest, kBlockSize);
    EXPECT_GE(kBlock + kBlockSize - lowest, 5152u) << "the tick's own frame lies in the block";
}
