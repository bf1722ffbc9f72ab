// The race frame of the race's end-to-end test on one core, by stage: the
// simulation thread's period (handed the turn on the scripted kernel, its
// loop, the tick with six simple-model cars stepped by the world, four
// sub-steps, the output copy under the semaphore), the front end's
// frame (ViewTrack: input, snapshot, car placement, opponent sounds,
// camera, world render and HUD, start lights, fade, frame rate), and the
// parts on their own: the world render (MS_ShowWorld with the 3D draw
// library under it), the info bar with the tachometer fill, the dashboard
// with the wheel, the track map. The command list is read back and rewound
// after every frame, standing in for its submission.
//
// What stands in for the rest of the game in that race (the full car
// model, effects, 2D drawing, the sound set-up and the 3D sound library)
// is listed in tests/support/race_world.cpp. The synthetic scene's pods are
// flat pre-lit quads (four vertices each, untextured): the draw library's
// cost per vertex is timed on a large pod by bench_lit_pods, the full car
// by bench_carsim. The bed's call and selector log is part
// of the cost measured; it is cleared every iteration. The stages that
// involve the simulation thread are timed by the process's CPU time (both
// threads' work, the hand-over included, but not the time spent waiting
// for a busy machine's scheduler); the rest by wall time. Run it pinned to
// one core, e.g. taskset -c 2.
#include <benchmark/benchmark.h>

#include <ctime>

#include "support/race_world.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kDrawInfoBar = 0x11608c, kDrawDashBoard = 0x1153b8, kRenderWheel = 0x116590,
                   kRenderMap = 0x11470c;
constexpr uint32_t kShowWorld = 0x122764;
constexpr uint32_t kPlayerRacer = 0x184d00;
constexpr uint32_t kMapArt[3] = {0x181b84, 0x181b88, 0x181b8c};

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void rewind_list(RaceWorld& w) { w.g().poke32(RaceWorld::kGState + 8, RaceWorld::kList); }

// A race started and run for a second, so every stage has a race to read.
void warm(RaceWorld& w) {
    w.start_race();
    for (int n = 0; n < 60; ++n) {
        w.sim_period();
        w.frame();
    }
    w.bed().clear_log();
}

// Every 600 frames (ten seconds) the race ends and a new one starts, before
// the cars run off the mesh; that time is not counted.
constexpr int kRaceFrames = 600;
void next_race_when_due(benchmark::State& state, RaceWorld& w, int& frames) {
    if (++frames < kRaceFrames) return;
    state.PauseTiming();
    w.end_race();
    warm(w);
    frames = 0;
    state.ResumeTiming();
}

void BM_WholeRaceFrame(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    int frames = 0;
    for (auto _ : state) {
        const double start = process_seconds();
        w.sim_period();
        benchmark::DoNotOptimize(w.frame());
        w.bed().clear_log();
        state.SetIterationTime(process_seconds() - start);
        next_race_when_due(state, w, frames);
    }
    w.end_race();
}
BENCHMARK(BM_WholeRaceFrame)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_SimulationPeriod(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    int frames = 0;
    for (auto _ : state) {
        const double start = process_seconds();
        w.sim_period();
        w.bed().clear_log();
        state.SetIterationTime(process_seconds() - start);
        next_race_when_due(state, w, frames);
    }
    w.end_race();
}
BENCHMARK(BM_SimulationPeriod)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_FrameLoop(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.frame());
        w.bed().clear_log();
    }
    w.end_race();
}
BENCHMARK(BM_FrameLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WorldRender(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    for (auto _ : state) {
        w.bed().call(kShowWorld, {RaceWorld::kGState, 0});
        rewind_list(w);
        w.bed().clear_log();
    }
    w.end_race();
}
BENCHMARK(BM_WorldRender)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InfoBar(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    for (auto _ : state) {
        w.bed().call(kDrawInfoBar, {kPlayerRacer, 1}, {1.0f});
        rewind_list(w);
        w.bed().clear_log();
    }
    w.end_race();
}
BENCHMARK(BM_InfoBar)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DashboardAndWheel(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    for (auto _ : state) {
        w.bed().call(kDrawDashBoard, {kPlayerRacer, 0}, {-120.0f, 0.03125f});
        w.bed().call(kRenderWheel);
        rewind_list(w);
        w.bed().clear_log();
    }
    w.end_race();
}
BENCHMARK(BM_DashboardAndWheel)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TrackMap(benchmark::State& state) {
    RaceWorld w;
    warm(w);
    const uint32_t art[3] = {w.g().peek32(kMapArt[0]), w.g().peek32(kMapArt[1]), w.g().peek32(kMapArt[2])};
    for (auto _ : state) {
        w.bed().call(kRenderMap, {RaceWorld::kGState, art[0], art[1], art[2]});
        w.bed().clear_log();
    }
    w.end_race();
}
BENCHMARK(BM_TrackMap)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
