// Simulation ticks per second: five simple-model cars built by INIT on a
// 64 x 64 flat quad mesh, stepped by do_simworld (four sub-steps per tick)
// under half throttle, on one core, over the test bed (whose call and
// selector log is part of the cost measured). The full model's parts are
// built elsewhere; its figure comes with them.
#include <benchmark/benchmark.h>

#include "game/carsim/world.h"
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

void BM_SimulationTicks(benchmark::State& state) {
    TranslatedBed bed;
    bed.sync();
    plant_sim_constants(bed.guest());
    install_drive_stand_ins(bed);
    const TrackMesh mesh = TrackMesh::flat(64, 64, 10.0f);
    mesh.plant(bed.guest(), kQuads);
    const uint32_t world = make_world(bed, 4, 1.0f / 240.0f);
    uint32_t mailboxes[5];
    for (uint32_t i = 0; i < 5; ++i) {
        mailboxes[i] = make_mailbox(bed, world);
        SimpleCarParams params;
        params.x = 280.0f + 10.0f * float(i);
        params.z = 100.0f;
        params.mesh_quads = kQuads;
        params.mesh_start = kQuads + 32 * static_cast<uint32_t>(mesh.index(28, 10));
        params.mesh_count = static_cast<uint32_t>(mesh.nodes.size());
        fill_simple_setup(bed.guest(), mailboxes[i] + comm::kSetup, kData + 0x1000 * i, params);
        bed.guest().poke32(mailboxes[i] + comm::kCommand, kCmdInit);
    }
    bed.guest().poke_f32(kInput + input::kGripScale, 1.0f);
    bed.guest().poke_f32(kInput + input::kTorqueScale, 1.0f);
    bed.guest().poke_f32(kInput + input::kThrottle, 0.5f);
    bed.guest().poke8(kInput + input::kGearSelect, 1);
    int64_t ticks = 0;
    for (auto _ : state) {
        for (uint32_t m : mailboxes) guest(bed, kSimCmdGo, {m, kInput});
        guest(bed, kDoSimworld, {world});
        guest(bed, kCopySimoutput, {world});
        ++ticks;
        if ((ticks & 255) == 0) bed.clear_log();
    }
    state.counters["ticks_per_second"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulationTicks)->Unit(benchmark::kMicrosecond);

}  // namespace
