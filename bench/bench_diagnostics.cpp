// Cost of the diagnostics hooks on the hot paths: the selector-site
// checkpoint with the gate off, and a performance scope with accounting off
// and on.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "diagnostics/diagnostic_gate.h"
#include "diagnostics/diagnostic_perf.h"

namespace {

void BM_CheckpointGateOff(benchmark::State& state) {
    uint32_t pc = 0x1c59c;
    for (auto _ : state) {
        m2_diagnostic_checkpoint(pc);
        benchmark::DoNotOptimize(pc);
    }
}
BENCHMARK(BM_CheckpointGateOff);

void BM_ScopeAccountingOff(benchmark::State& state) {
    unsetenv("M2_PERF");
    tessel::perf::init("");
    for (auto _ : state) {
        tessel::perf::Scope s(tessel::perf::Phase::renderer_work);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopeAccountingOff);

void BM_ScopeAccountingOn(benchmark::State& state) {
    tessel::perf::init("bench-unused.json");
    for (auto _ : state) {
        tessel::perf::Scope s(tessel::perf::Phase::renderer_work);
        benchmark::ClobberMemory();
    }
    tessel::perf::init("");
}
BENCHMARK(BM_ScopeAccountingOn);

}  // namespace
