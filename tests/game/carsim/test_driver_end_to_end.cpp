// The car simulation's driver end to end on the real kernel: a race task
// sets up the world and three simple-model cars with InitSimWorld and
// InitCar (the track's quad mesh read from a file of the game-data folder
// through the filesystem folio), starts the real car-simulation thread and
// lets it run 180 periods of its metronome. Every period reads the pad
// (race stage 3), runs the real tick (driver step, controls, crash handling,
// GO commands, the world's physics) and copies the outputs under the
// output semaphore. The pad shifts into first at period 10 and holds the
// throttle from period 20; the AI answers with neutral requests. The run is
// made twice, with the tick dispatched through the multiprocessor device
// and called directly, and the two must agree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "game/carsim/driver.h"
#include "support/kernel_bed.h"
#include "support/race_constants.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::testbed;
namespace rc = tessel::testbed::race;
namespace sd = tessel::game::simdriver;
namespace os = tessel::game::racing::os;
namespace out = tessel::game::carsim::output;

namespace {

constexpr int kPeriods = 180;
constexpr int kCars = 3;
constexpr int32_t kSubsteps = 4;
constexpr int kShiftPeriod = 10, kThrottlePeriod = 20;

// Routines of the driver and its neighbours.
constexpr uint32_t kInitSimWorld = 0x10bcb8, kInitCar = 0x10bf28, kMemInit = 0x125cb4, kMemClose = 0x125d28,
                   kEndSimWorld = 0x145564, kFreeDebug = 0x174bf4;
// Stubbed: the input client, the race options, the AI, replay, debug and
// profiling aids, and the table file.
constexpr uint32_t kGetCPortData = 0x10f9a8, kUiGetOpponent = 0x131ab4, kUiIsArcade = 0x131ba0,
                   kUiIsAutoBrakes = 0x131a64, kUiIsTraction = 0x131a14, kUiIsAntilock = 0x131a3c,
                   kUiIsAutoTrans = 0x1319ec, kUiIsDamageOn = 0x131c80, kInitStateTableVars = 0x1035f8,
                   kProcessCheckPoints = 0x103258, kWalkStateTable = 0x103e28, kRankRacers = 0x106a20,
                   kFindNearestPoint = 0x103120, kStuffDataIn = 0x106fac, kReplayOn = 0x126ee0,
                   kRepAddFrame = 0x126bc4, kDbgAdd = 0x110c18, kDbgRemove = 0x110c60, kProfileCheck = 0x1112e0,
                   kFopen = 0x1749b0;

// The call sites of the thread's wait, its dispatched tick's WaitIO and its
// output copy.
constexpr uint32_t kWaitSite = 0xb7c8, kDispatchWaitSite = 0xb8ec, kLockSite = 0xb938, kUnlockSite = 0xb950;
constexpr uint32_t kTaskSite = 0x76064;  // calls the race task makes itself

// Where the test puts things.
constexpr uint32_t kSetupData = 0x3b0000;  // the synthetic car's set-up block (its first 424 bytes)
constexpr uint32_t kCarData = 0x3b1000;    // its wheel, engine and gearbox data
constexpr uint32_t kArgs = 0x3b8000;       // InitCar's start values, offsets and angles
constexpr uint32_t kStartValues = kArgs, kAngles = kArgs + 0x10, kOffsets = kArgs + 0x20;  // 12 bytes a car
constexpr uint32_t kMeshName = kArgs + 0x100, kThreadName = 0x11af0f;
constexpr uint32_t kCarModel = 0x3b9000, kTypeRecord = 0x3b9100, kRestartPoints = 0x3b9200;

// The track: a flat 16 x 16 grid of 10-unit quads two units above the
// default ground plane (a car whose searches miss the mesh falls to that
// plane); the start quad's centre is (75, 2, 35), facing +z (start side 2).
// The player starts above it, 2.5 units aside, the two computer cars 20
// units to either side of the player.
constexpr int32_t kStartQuad = 3 * 16 + 7;
constexpr float kTrackHeight = 2.0f;
constexpr float kOffset[kCars][3] = {{-2.5f, 0.6f, 0.0f}, {-20.0f, 0.0f, 0.0f}, {20.0f, 0.0f, 0.0f}};
constexpr float kStart[kCars][3] = {{72.5f, 2.6f, 35.0f}, {52.5f, 2.6f, 35.0f}, {92.5f, 2.6f, 35.0f}};

// Pad: raw bits and the actions the pad map gives them.
constexpr uint32_t kRawThrottle = 0x80000000u, kRawShiftUp = 0x40000000u;
constexpr uint32_t kActAccelerate = 0x400, kActShiftUp = 0x1;

struct Race {
    std::vector<std::vector<uint8_t>> copies;  // the three output blocks at each locked copy
    std::vector<float> lock_times;             // the player's output time as each lock was taken
    int passes = 0, held_at_unlock = 0, dispatched = 0;
    uint32_t ticks = 0, ticks_total = 0, lap_ticks[kCars] = {};
    uint8_t gear = 0;
    uint32_t crash[kCars][5] = {};  // each car's crash record: crashed ticks, slow-down, point, hold, restarts
    std::string printed;
    KernelUse before, after;
    bool finished = false;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
float bef(const uint8_t* p) {
    const uint32_t w = be32(p);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}
// Car i's output block in one copy.
const uint8_t* block(const std::vector<uint8_t>& copy, int i) { return copy.data() + out::kSize * i; }
float chassis(const std::vector<uint8_t>& copy, int i, int axis) { return bef(block(copy, i) + out::kChassisPos + 4 * axis); }
// The game's output checksum: the sum of the 328 result bytes.
uint32_t checksum(const std::vector<uint8_t>& copy, int i) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < out::kSummedSize; ++k) sum += block(copy, i)[k];
    return sum;
}

void plant(TestGuest& g, bool dispatch) {
    rc::plant_race_constants(g);
    sim::plant_sim_constants(g);
    // The race records (the race session's share).
    g.poke32(0x184cf4, rc::kGameRecord);
    g.poke32(0x184cf8, rc::kTrackData);
    g.poke32(rc::kTrackData + 4, rc::kCheckpointArray);
    g.poke32(rc::kTrackData + 28, rc::kStartCheckpoint);
    g.poke32(rc::kTrackData + 124, kRestartPoints);
    g.poke8(kRestartPoints + 48, 2);  // no restart point: a restart would be said, not made
    g.poke32(0x187544, 2);
    const uint32_t rec = rc::kGameRecord;
    g.poke8(rec + 98, 1);    // the player's car is a simple-model car too
    g.poke8(rec + 99, 3);    // race stage 3: the thread reads the player's pad
    g.poke32(rec + 8584, 2); // controller kind 2
    g.poke32(rec + 8592, dispatch ? 0u : 0xffffffffu);
    g.poke32(0x17cdc4, dispatch ? 1u : 0u);  // g_race_running: dispatch from the first tick
    g.poke32(0x17cdd0, kSubsteps);
    const float gravity[3] = {0.0f, -9.8f, 0.0f};
    for (uint32_t k = 0; k < 3; ++k) g.poke_f32(0x177890 + 4 * k, gravity[k]);
    g.poke_f32(0x1778e8, 5.0f);  // the wall distance of the player's and the opponents' inputs
    g.poke_f32(0x1778ec, 5.0f);
    g.poke32(0x177874, 0xffffffffu);  // no headwind surfaces
    // The player's car model and its type record (the hand-back on the first
    // tick copies its six floats into the car's set-up).
    g.poke32(0x181af0, kCarModel);
    g.poke32(0x17bde8, kTypeRecord);
    // Controller kind 2's pad map: throttle and shift-up; a digital pad.
    g.poke32(sd::device_record(2) + 0, kActAccelerate);
    g.poke32(sd::device_record(2) + 4, kActShiftUp);
    g.poke32(sd::device_record(2) + 56, 0);
    g.poke_string(kThreadName, "CarSim");
    g.poke_string(kMeshName, "/track.qmf");

    // The car data: one simple-model set-up whose first 424 bytes every car
    // takes, with the gearbox's top gear (its word +4) set to first, which the
    // driver's manual shift reads.
    sim::SimpleCarParams params;
    sim::fill_simple_setup(g, kSetupData, kCarData, params);
    g.poke32(kCarData + 0x400 + 4, 1);
    for (int i = 0; i < kCars; ++i)
        for (uint32_t k = 0; k < 3; ++k) {
            g.poke_f32(kOffsets + 12 * i + 4 * k, kOffset[i][k]);
            g.poke_f32(kAngles + 4 * k, 0.0f);
            g.poke_f32(kStartValues + 4 * k, 0.0f);  // set-up +436: the start velocity
        }
}

// One race: set-up on the race task, the thread for kPeriods periods, the
// teardown.
Race run_race(bool dispatch) {
    Race run;
    KernelBed bed;
    TestGuest& g = bed.guest();
    M2Kernel* k = bed.m2k();
    plant(g, dispatch);
    bed.folders().write_data("track.qmf", sim::TrackMesh::flat(16, 16, 10.0f, kTrackHeight).qmf(kStartQuad, 2));
    sim::install_drive_stand_ins(bed);

    for (uint32_t a : {kUiGetOpponent, kUiIsArcade, kUiIsAutoBrakes, kUiIsTraction, kUiIsAntilock, kUiIsAutoTrans,
                       kUiIsDamageOn, kInitStateTableVars, kProcessCheckPoints, kRankRacers, kFindNearestPoint,
                       kStuffDataIn, kReplayOn, kRepAddFrame, kDbgAdd, kDbgRemove, kFopen})
        bed.fake(a);
    // A neutral request: the tick has zeroed the block (no steering,
    // throttle or brake, neutral gear).
    bed.fake(kWalkStateTable);
    bed.fake(kProfileCheck, [&run](PPCContext* c) {
        if (c->r[3] == 4) ++run.passes;
    });

    // The pad: the record's device kind and raw words for the coming period.
    // At the last period the pad ends the race: the thread is told to stop
    // (its next wait returns at once) and the race task that the race is
    // over.
    int pad_reads = 0;
    uint32_t race_over = 0;
    bed.fake(kGetCPortData, [&](PPCContext* c) {
        const uint32_t record = c->r[5];
        wr8(c, record + sd::controls::kDeviceKind, 0);
        if (record != sd::kPlayerControls && record != sd::kPadControls) return;
        const int period = pad_reads + 1;
        const uint32_t held = period >= kThrottlePeriod ? kRawThrottle : 0;
        wr32(c, record + 0, held);
        wr32(c, record + 4, period == kShiftPeriod ? kRawShiftUp : 0);
        wr32(c, record + 8, 0);
        if (record != sd::kPadControls) return;
        if (++pad_reads == kPeriods) {
            const uint32_t stop = rd32(c, sd::kCarSimStopSignal);
            EXPECT_EQ(m2k_send_signal(k, static_cast<Item>(rd32(c, sd::kCarSimThread)), __builtin_ctz(stop)), 0);
            EXPECT_EQ(m2k_send_signal(k, static_cast<Item>(rd32(c, sd::kRaceTask)), __builtin_ctz(race_over)), 0);
        }
    });

    // The output copy: the lock taken at the copy's site finds the outputs
    // of the previous tick; at the unlock the semaphore is still held and
    // the outputs are this tick's.
    const uint32_t semaphore = static_cast<uint32_t>(m2k_create_semaphore(k));
    g.poke32(rc::kGameRecord + 8580, semaphore);
    uint32_t comms[kCars] = {};
    bed.before_selector(1, os::kLockSemaphore, [&](PPCContext* c) {
        if (c->pc == kLockSite) run.lock_times.push_back(rd_f32(c, comms[0] + 104 + out::kTime));
    });
    bed.before_selector(1, os::kUnlockSemaphore, [&](PPCContext* c) {
        if (c->pc != kUnlockSite) return;
        if (m2k_lock(k) == 0) {
            const KernelSemaphore& s = k->semaphores[semaphore - M2K_SEMAPHORE_BASE];
            run.held_at_unlock += s.owner != 0 && s.owner_count == 1 ? 1 : 0;
            m2k_unlock(k);
        }
        std::vector<uint8_t> copy;
        for (uint32_t m : comms) copy.insert(copy.end(), g.mem() + m + 104, g.mem() + m + 104 + out::kSize);
        run.copies.push_back(std::move(copy));
    });

    run.before = bed.use();
    const bool started = bed.start_task([&](PPCContext* c) {
        KernelBed::call_on(c, kMemInit, {0x40000});
        wr32(c, sd::kRaceTask, static_cast<uint32_t>(m2k_current_task_item(k)));
        wr32(c, sd::kCarSimSignal, os_call(c, 1, os::kAllocSignal, kTaskSite, {0}));
        race_over = os_call(c, 1, os::kAllocSignal, kTaskSite, {0});

        const uint32_t world = KernelBed::call_on(c, kInitSimWorld, {});
        if (world == 0) return;
        for (uint32_t i = 0; i < kCars; ++i) {
            // The player from nothing with the track's mesh; each computer car
            // from the player's set-up, offset from it.
            const uint32_t from = i == 0 ? 0 : comms[0] + 436;
            c->r[1] -= 32;
            wr32(c, c->r[1] + 8, 0);  // the ninth argument: not arcade mode
            comms[i] = KernelBed::call_on(c, kInitCar,
                                          {from, kSetupData, 1, i == 0 ? kMeshName : 0, kStartValues,
                                           kOffsets + 12 * i, kAngles, 1});
            c->r[1] += 32;
            wr32(c, 0x18600c + 4 * i, comms[i]);
        }
        const uint32_t thread = os_call(c, 1, os::kCreateThread, kTaskSite, {0x10b054, kThreadName, 115, 8192});
        wr32(c, sd::kCarSimThread, thread);
        os_call(c, 1, os::kWaitSignal, kTaskSite, {rd32(c, sd::kCarSimSignal)});  // the first output
        os_call(c, 1, os::kWaitSignal, kTaskSite, {race_over});
        do {
            os_call(c, 1, os::kWaitSignal, kTaskSite, {0x10});  // a child task ended
        } while (os_call(c, 1, os::kLookupItem, kTaskSite, {thread}) != 0);

        const uint32_t mesh = rd32(c, comms[0] + 436 + 488);
        KernelBed::call_on(c, kEndSimWorld, {world});
        KernelBed::call_on(c, kFreeDebug, {mesh, 0, 0});
        KernelBed::call_on(c, kMemClose, {});
        os_call(c, 1, os::kFreeSignal, kTaskSite, {rd32(c, sd::kCarSimSignal) | race_over});
        run.finished = true;
    });
    EXPECT_TRUE(started);
    if (!started) return run;
    EXPECT_TRUE(bed.finish_task(60000)) << "the race did not end";
    EXPECT_TRUE(bed.settle());
    run.after = bed.use();

    run.ticks = g.peek32(0x1778dc);
    run.ticks_total = g.peek32(0x1778e0);
    for (int i = 0; i < kCars; ++i) run.lap_ticks[i] = g.peek32(0x184d00 + 292 * i + 60);
    run.gear = g.peek8(sd::sim_input(0) + 24);
    for (int i = 0; i < kCars; ++i)
        for (uint32_t k = 0; k < 5; ++k) run.crash[i][k] = g.peek32(0x181900 + 20 * uint32_t(i) + 4 * k);
    run.dispatched = static_cast<int>(
        std::count_if(bed.log().begin(), bed.log().end(), [](const CallRecord& r) {
            return r.kind == CallRecord::Kind::Selector && r.ordinal == os::kWaitIO && r.pc == kDispatchWaitSite;
        }));
    run.printed = bed.printed();
    return run;
}

}  // namespace

TEST(DriverEndToEnd, ThreeCarsOnTheThreadDriveAndBothPathsAgree) {
    const Race direct = run_race(false);
    ASSERT_TRUE(direct.finished) << direct.printed;
    const Race dispatched = run_race(true);
    ASSERT_TRUE(dispatched.finished) << dispatched.printed;

    for (const Race* r : {&direct, &dispatched}) {
        SCOPED_TRACE(r == &direct ? "direct" : "dispatched");
        // 180 ticks on every counter, one locked copy per period.
        EXPECT_EQ(r->ticks, uint32_t(kPeriods));
        EXPECT_EQ(r->ticks_total, uint32_t(kPeriods));
        for (uint32_t t : r->lap_ticks) EXPECT_EQ(t, uint32_t(kPeriods));
        EXPECT_EQ(r->passes, kPeriods + 1) << "180 ticking periods and the stop";
        ASSERT_EQ(r->copies.size(), size_t(kPeriods));
        EXPECT_EQ(r->held_at_unlock, kPeriods);
        EXPECT_EQ(r->dispatched, r == &dispatched ? kPeriods : 0);
        EXPECT_EQ(r->gear, 1u) << "shifted into first";
        for (int i = 0; i < kCars; ++i)
            for (uint32_t w : r->crash[i]) EXPECT_EQ(w, 0u) << "car " << i << " never left the track";
        EXPECT_EQ(r->printed.find("no free restart point"), std::string::npos);
        // Nothing left behind but the dispatch's stack block, kept for the run.
        EXPECT_EQ(r->after.tasks, r->before.tasks);
        EXPECT_EQ(r->after.ioreqs, r->before.ioreqs);
        EXPECT_EQ(r->after.ports, r->before.ports);
        EXPECT_EQ(r->after.heap_blocks, r->before.heap_blocks + (r == &dispatched ? 1 : 0));
    }

    // The copies: the first tick serves the INIT commands (no car runs yet,
    // nothing is copied); from the second on every copy holds that tick's
    // outputs, and each lock found the previous tick's.
    const float dt = rc::kInputConst / (rc::kTicksPerSecond * float(kSubsteps));
    float world_time = 0.0f;
    std::vector<float> tick_time;
    for (int t = 1; t <= kPeriods; ++t) {
        for (int s = 0; s < kSubsteps; ++s) world_time += dt;
        tick_time.push_back(world_time);
    }
    const Race& r = direct;
    EXPECT_TRUE(std::all_of(r.copies[0].begin(), r.copies[0].end(), [](uint8_t b) { return b == 0; }));
    for (int t = 2; t <= kPeriods; ++t) {
        SCOPED_TRACE(t);
        const auto& copy = r.copies[size_t(t - 1)];
        for (int i = 0; i < kCars; ++i) ASSERT_EQ(bef(block(copy, i) + out::kTime), tick_time[size_t(t - 1)]) << i;
        ASSERT_EQ(r.lock_times[size_t(t - 1)], t == 2 ? 0.0f : tick_time[size_t(t - 2)]);
    }

    // The player's car: on the surface all the way (settling onto its
    // suspension, then at a steady ride height), straight ahead, at rest
    // until the throttle, then moving forward faster every tick.
    float last_z = kStart[0][2], last_step = 0.0f;
    for (int t = 2; t <= kPeriods; ++t) {
        SCOPED_TRACE(t);
        const auto& copy = r.copies[size_t(t - 1)];
        const float y = chassis(copy, 0, 1), z = chassis(copy, 0, 2);
        EXPECT_GT(y, kTrackHeight + 0.3f);
        EXPECT_LE(y, kStart[0][1]);
        if (t >= 60) {
            EXPECT_NEAR(y, chassis(r.copies.back(), 0, 1), 0.01f);
        }
        EXPECT_NEAR(chassis(copy, 0, 0), kStart[0][0], 1e-4f);
        if (t < kThrottlePeriod) {
            EXPECT_EQ(z, kStart[0][2]);
        }
        if (t >= 40) {
            EXPECT_GT(z - last_z, last_step) << "accelerating forward";
        }
        last_step = z - last_z;
        last_z = z;
    }
    EXPECT_GT(last_z - kStart[0][2], 5.0f);
    // The computer cars, asked for nothing, stay where they were put, on
    // the track at the player's ride height.
    for (int i = 1; i < kCars; ++i) {
        for (int axis : {0, 2}) EXPECT_NEAR(chassis(r.copies.back(), i, axis), kStart[i][axis], 0.01f) << i << " " << axis;
        EXPECT_NEAR(chassis(r.copies.back(), i, 1), chassis(r.copies.back(), 0, 1), 1e-3f) << i;
    }

    // Both paths give the same bytes, copy for copy.
    for (size_t t = 0; t < size_t(kPeriods); ++t)
        ASSERT_EQ(direct.copies[t], dispatched.copies[t]) << "tick " << t + 1;

    // Golden words over the synthetic constants, car data and mesh: each
    // car's output checksum at ticks 60 and 180.
    const uint32_t golden[2][kCars] = {{9377, 9280, 9453}, {10361, 9868, 9785}};
    const int at[2] = {60, 180};
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < kCars; ++i)
            EXPECT_EQ(checksum(r.copies[size_t(at[n] - 1)], i), golden[n][i]) << "tick " << at[n] << " car " << i;
}
