// Simulation ticks per second: five full-model cars built by INIT on a
// 64 x 64 flat quad mesh, all of the car code (tires, brakes, mounts,
// anti-roll bars, engine, clutch and gearbox, aero, bumpers, collisions,
// controls), stepped by do_simworld (four sub-steps per tick) pulling away
// in first, on one core, over the test bed (whose call and selector log is
// part of the cost measured). The cars are warmed up for 240 ticks first,
// so that they stand on their tires, and saved; every 1,500 ticks they are
// put back to that state (untimed). The synthetic car reaches 70 m/s in
// first: left to run on, it leaves the 640 m mesh after some 1,800 ticks,
// and from then on every tick measures contact searches scanning for a
// surface that is not there, more of them the longer the run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "game/carsim/world.h"
#include "runtime/selector_path.h"
#include "support/car_data.h"
#include "support/math_constants.h"
#include "support/physics_constants.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

constexpr uint32_t kQuads = 0x600000u, kData = 0xb00000u, kInput = 0x5f0000u;
constexpr uint32_t kCars = 5;
constexpr uint32_t kCreateSave = kTextBase + 0x3d618u, kCopyState = kTextBase + 0x3d6acu;
constexpr int64_t kLap = 1500;  // ticks from the saved state, all on the mesh

// One tick: every car's command, the world's sub-steps, the outputs.
inline void tick(TranslatedBed& bed, const uint32_t (&mailboxes)[kCars], uint32_t world) {
    for (uint32_t m : mailboxes) bed.call(kSimCmdGo, {m, kInput});
    bed.call(kDoSimworld, {world});
    bed.call(kCopySimoutput, {world});
}

// A measured tick, out of line so that a profiler (callgrind's
// --toggle-collect) counts the measured ticks apart from the set-up and the
// warm-up, which call tick() directly.
__attribute__((noinline)) void simulation_tick(TranslatedBed& bed, const uint32_t (&mailboxes)[kCars], uint32_t world) {
    tick(bed, mailboxes, world);
}

void BM_SimulationTicks(benchmark::State& state) {
    TranslatedBed bed;
    bed.sync();
    m2_selector_observer_set(nullptr);
    physics::plant_car_constants(bed.guest());
    physics::plant_running_car_constants(bed.guest());
    math_image::plant_library(bed.guest());
    plant_sim_constants(bed.guest());
    const TrackMesh mesh = TrackMesh::flat(64, 64, 10.0f);
    mesh.plant(bed.guest(), kQuads);
    const uint32_t world = make_world(bed, 4, 1.0f / 240.0f);
    uint32_t mailboxes[kCars];
    for (uint32_t i = 0; i < kCars; ++i) {
        mailboxes[i] = make_mailbox(bed, world);
        FullCarParams params;
        params.x = 280.0f + 10.0f * float(i);
        params.z = 100.0f;
        params.mesh_quads = kQuads;
        params.mesh_start = kQuads + 32 * static_cast<uint32_t>(mesh.index(28, 10));
        params.mesh_count = static_cast<uint32_t>(mesh.nodes.size());
        fill_full_setup(bed.guest(), mailboxes[i] + comm::kSetup, kData + 0x4000 * i, params);
        bed.guest().poke32(mailboxes[i] + comm::kCommand, kCmdInit);
    }
    write_full_car_inputs(bed.guest(), kInput, false, 0.0f);
    for (int t = 0; t < 240; ++t) tick(bed, mailboxes, world);
    bed.clear_log();
    write_full_car_inputs(bed.guest(), kInput, true, 0.3f);
    uint32_t cars[kCars], saves[kCars];
    for (uint32_t i = 0; i < kCars; ++i) {
        cars[i] = bed.guest().peek32(mailboxes[i] + comm::kCar);
        saves[i] = bed.call(kCreateSave, {cars[i], 0});
        if (saves[i] == 0 || bed.call(kCopyState, {cars[i], saves[i]}) != 1) {
            state.SkipWithError("car state not saved");
            return;
        }
    }
    int64_t ticks = 0;
    for (auto _ : state) {
        if (ticks % kLap == 0 && ticks != 0) {
            state.PauseTiming();
            for (uint32_t i = 0; i < kCars; ++i) bed.call(kCopyState, {saves[i], cars[i]});
            state.ResumeTiming();
        }
        simulation_tick(bed, mailboxes, world);
        ++ticks;
    }
    state.counters["ticks_per_second"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
// TESSEL_BENCH_TICKS=n measures exactly n ticks (one run), so that
// instruction counts of two builds compare the same ticks.
benchmark::internal::Benchmark* const kRegistered = [] {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark("BM_SimulationTicks", BM_SimulationTicks)->Unit(benchmark::kMicrosecond);
    if (const char* n = std::getenv("TESSEL_BENCH_TICKS")) b->Iterations(std::strtoll(n, nullptr, 10));
    return b;
}();

}  // namespace
