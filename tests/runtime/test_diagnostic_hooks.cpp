// The runtime's diagnostics hooks: entry points forward to what is
// installed, and without hooks they do what a run without diagnostics does.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"

namespace {

std::vector<uint32_t> g_seen;

// Puts the diagnostics subsystem back behind the hooks whatever the test did.
struct HooksRestored {
    ~HooksRestored() { tessel::diagnostics::install_hooks(); }
};

TEST(DiagnosticHooks, EntryPointsForwardToTheInstalledHooks) {
    HooksRestored restore;
    g_seen.clear();
    tessel::diag::TraceHooks trace;
    trace.selector_call = [](uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4) {
        g_seen.insert(g_seen.end(), {folio, ordinal, pc, gpr3, gpr4});
    };
    tessel::diag::install_trace(trace);
    tessel::diag::GateHooks gate;
    gate.checkpoint = [](uint32_t pc) { g_seen.push_back(pc); };
    gate.enabled = [] { return 7u; };
    tessel::diag::install_gate(gate);

    m2_trace_selector_call_c(1, 309, 0x1c254, 3, 4);
    m2_trace_selector_return_c(1, 309, 0x1c254, 0);  // no hook: nothing
    m2_diagnostic_checkpoint(0x2000);
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 309, 0x1c254, 3, 4, 0x2000}));
    EXPECT_EQ(m2_diagnostic_enabled(), 7u);
}

TEST(DiagnosticHooks, WithoutHooksEveryEntryPointIsOff) {
    HooksRestored restore;
    tessel::diag::install_trace({});
    tessel::diag::install_provenance({});
    tessel::diag::install_gate({});

    EXPECT_EQ(m2_diagnostic_enabled(), 0u);
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u);
    m2_diagnostic_checkpoint(0x1234);
    m2_trace_frame_complete_c(1, 2, 3);
    m2_provenance_record_write(0x1000, 1, 4, 0, 0, 0);
    m2_provenance_flush();

    // The kernel's waits still wait: a deadline already past times out.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&mutex);
    EXPECT_EQ(m2_diagnostic_cond_timedwait_monotonic(&cond, &mutex, static_cast<uint64_t>(now.tv_sec) - 1, 0),
              ETIMEDOUT);
    // A deadline ahead is waited for: the wait ends with the signal. (The
    // minute is a bound only: the signal comes as soon as the wait lets go
    // of the mutex.)
    bool signalled = false;
    std::thread signaller([&] {
        pthread_mutex_lock(&mutex);
        signalled = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    });
    int rc = 0;
    while (!signalled && rc == 0)
        rc = m2_diagnostic_cond_timedwait_monotonic(&cond, &mutex, static_cast<uint64_t>(now.tv_sec) + 60, 0);
    pthread_mutex_unlock(&mutex);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(signalled);
    pthread_cond_destroy(&cond);
    pthread_condattr_destroy(&attr);
}

}  // namespace
