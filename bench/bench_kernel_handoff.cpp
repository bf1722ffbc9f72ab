// Run-token hand-offs per second: pairs of kernel tasks ping-pong a signal,
// so every round passes the token twice.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/sched/guest_kernel.h"

namespace {

// Runs pairs of kernel tasks that exchange two signals per round, on a fresh kernel for each
// iteration. Tasks park on a start signal first, which keeps their creation out of the timed part.
// The main thread then releases them, polls until they have ended and takes the difference of two
// hand-off counter readings.
M2Kernel* g_k = nullptr;
Item g_items[8];
uint32_t g_rounds = 0;

// Signals are sent by number but awaited by mask: 8 is 0x100, 9 is 0x200 and the start signal 10
// is 0x400. Even tasks send first and odd tasks wait first, so a pair never begins with both sides
// waiting.
int32_t ping(M2Kernel* k, void* arg) {
    const uint32_t me = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    m2k_wait_signal(k, 0x400);
    // Read only after the start signal, since the peer's item may not be stored when this task
    // first runs. The XOR pairs 0 with 1 and 2 with 3, so the task count must be even.
    const Item peer = g_items[me ^ 1];
    for (uint32_t i = 0; i < g_rounds; ++i) {
        if ((me & 1) == 0) {
            m2k_send_signal(k, peer, 8);
            m2k_wait_signal(k, 0x200);
        } else {
            m2k_wait_signal(k, 0x100);
            m2k_send_signal(k, peer, 9);
        }
        m2k_task_note_kernel_boundary(k);
    }
    return 0;
}

// A failed query counts as ended too, so the polling loop cannot hang on a task that can no longer
// be queried.
bool ended(M2Kernel* k, Item t) {
    uint32_t state = 0;
    return m2k_query_task(k, t, &state, nullptr) != 0 || state >= M2K_TASK_COMPLETED;
}

void BM_SignalPingPong(benchmark::State& state) {
    const uint32_t tasks = static_cast<uint32_t>(state.range(0));
    g_rounds = 20000;
    uint64_t handoffs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* k = new M2Kernel;
        m2k_init(k);
        g_k = k;
        for (uint32_t i = 0; i < tasks; ++i)
            g_items[i] = m2k_create_task_ex_priority(k, ping, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 100);
        for (uint32_t i = 0; i < tasks; ++i)
            for (bool waiting = false; !waiting; std::this_thread::yield()) {
                m2k_lock(k);
                waiting = k->tasks[(g_items[i] >> 4) & 0xFF].waiting_for_signals != 0;
                m2k_unlock(k);
            }
        const uint64_t before = m2k_run_token_handoffs(k);
        state.ResumeTiming();
        m2k_send_signal(k, 0, 10);
        for (uint32_t i = 0; i < tasks; ++i)
            while (!ended(k, g_items[i])) std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.PauseTiming();
        handoffs += m2k_run_token_handoffs(k) - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m2k_destroy(k);
        delete k;
        state.ResumeTiming();
    }
    state.counters["handoffs_per_sec"] = benchmark::Counter(static_cast<double>(handoffs), benchmark::Counter::kIsRate);
    // Two tasks share a round: 8 tasks make 4 x 20,000 = 80,000 rounds per iteration.
    state.counters["rounds_per_sec"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * g_rounds * tasks / 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignalPingPong)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
