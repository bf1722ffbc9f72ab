// Cost of the diagnostics hooks on the hot paths: the selector-site
// checkpoint with the gate off, and a performance scope with accounting off
// and on.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "diagnostics/diagnostic_gate.h"
#include "base/perf.h"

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

#include "diagnostics/trace.h"

namespace {

void BM_SelectorTraceClosed(benchmark::State& state) {
    tessel::trace::trace_shutdown();
    uint32_t r3 = 1;
    for (auto _ : state) {
        m2_trace_selector_call_c(1, 80, 0x1c59c, r3, 2);
        benchmark::DoNotOptimize(r3);
    }
}
BENCHMARK(BM_SelectorTraceClosed);

void BM_SelectorKindFilteredOut(benchmark::State& state) {
    tessel::trace::TraceConfig c;
    c.kinds = {tessel::trace::EventKind::input};  // open, writing nowhere, selector calls filtered out
    tessel::trace::trace_init(c);
    uint32_t r3 = 1;
    for (auto _ : state) {
        m2_trace_selector_call_c(1, 80, 0x1c59c, r3, 2);
        benchmark::DoNotOptimize(r3);
    }
    tessel::trace::trace_shutdown();
}
BENCHMARK(BM_SelectorKindFilteredOut);

}  // namespace
