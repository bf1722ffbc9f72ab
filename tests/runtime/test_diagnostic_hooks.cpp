// The runtime's diagnostics hooks: entry points forward to what is
// installed, and without hooks they do what a run without diagnostics does.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"

namespace {

// Checks the layer between the runtime's C entry points and the hook tables installed behind them.
// The forwarding tests fill a table with lambdas that append their arguments to this shared
// vector, install it, call the entry points and compare the vector as a whole, so a test that uses
// it must clear it first. Another test installs empty tables and checks the fallback behaviour,
// including real condition variable waits. The last one drives the memory accessors' switches
// through the environment and the provenance flags, and puts both back afterwards.
std::vector<uint32_t> g_seen;

// Puts the diagnostics subsystem back behind the hooks whatever the test did.
struct HooksRestored {
    // Works from the destructor so that the hooks come back on every way out of the test's scope,
    // which is why each test that installs hooks declares one before its first install.
    ~HooksRestored() { tessel::diagnostics::install_hooks(); }
};

TEST(DiagnosticHooks, EntryPointsForwardToTheInstalledHooks) {
    HooksRestored restore;
    g_seen.clear();
    tessel::diag::TraceHooks trace;
    // One call leaves five words in the vector and a checkpoint leaves one, so the sequence below
    // must end with exactly six.
    trace.selector_call = [](uint32_t folio, uint32_t ordinal, uint32_t pc, uint32_t gpr3, uint32_t gpr4) {
        g_seen.insert(g_seen.end(), {folio, ordinal, pc, gpr3, gpr4});
    };
    tessel::diag::install_trace(trace);
    tessel::diag::GateHooks gate;
    gate.checkpoint = [](uint32_t pc) { g_seen.push_back(pc); };
    // Returns a value other than 0 or 1, which shows that the hook's own result comes back through
    // the entry point and is not reduced to a flag.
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
    // Installing an empty table replaces the earlier one whole, so after these three calls no hook
    // from the diagnostics subsystem is left to answer.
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
    // The deadlines below are read from CLOCK_MONOTONIC, while a condition variable measures
    // against CLOCK_REALTIME by default. Without this attribute the two would be compared on
    // different clocks.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&mutex);
    // The deadline is an absolute time, here one second before now, so the call has to return at
    // once. The mutex is held on entry, as a condition wait requires, and is held again when it
    // returns.
    EXPECT_EQ(m2_diagnostic_cond_timedwait_monotonic(&cond, &mutex, static_cast<uint64_t>(now.tv_sec) - 1, 0),
              ETIMEDOUT);
    // A deadline ahead is waited for: the wait ends with the signal. (The
    // minute is a bound only: the signal comes as soon as the wait lets go
    // of the mutex.)
    bool signalled = false;
    // Started while this thread holds the mutex, so the signaller cannot set the flag or signal
    // until the wait below has released it. The signal therefore cannot come before there is a
    // waiter and be lost.
    std::thread signaller([&] {
        pthread_mutex_lock(&mutex);
        signalled = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    });
    int rc = 0;
    // The flag is tested again after each return because a condition wait may wake without a
    // signal. The deadline is absolute, so going round again does not extend it, and a timeout
    // ends the loop through rc.
    while (!signalled && rc == 0)
        rc = m2_diagnostic_cond_timedwait_monotonic(&cond, &mutex, static_cast<uint64_t>(now.tv_sec) + 60, 0);
    // Released before the join: after a timeout the signaller may still be waiting for this mutex,
    // and joining it with the mutex held would never end.
    pthread_mutex_unlock(&mutex);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(signalled);
    pthread_cond_destroy(&cond);
    pthread_condattr_destroy(&attr);
}

// Every entry point hands its own arguments, in order, to its own hook: each
// hook leaves its tag and what it was given.
TEST(DiagnosticHooks, EveryEntryPointReachesItsOwnHookWithItsArguments) {
    HooksRestored restore;
    g_seen.clear();
    // Static, so the lambdas below can compare against it without capturing anything.
    static uint8_t mem[4];
    tessel::diag::TraceHooks t;
    t.state_transition = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { g_seen.insert(g_seen.end(), {1, a, b, c, d}); };
    t.selector_call = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        g_seen.insert(g_seen.end(), {2, a, b, c, d, e});
    };
    t.selector_return = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { g_seen.insert(g_seen.end(), {3, a, b, c, d}); };
    t.memory_fault = [](uint32_t a, uint32_t b, uint32_t c) { g_seen.insert(g_seen.end(), {4, a, b, c}); };
    t.indirect_target = [](uint32_t a, uint32_t b, uint32_t c, bool r) {
        g_seen.insert(g_seen.end(), {5, a, b, c, r ? 1u : 0u});
    };
    // Text is recorded by its length, as the vector holds only 32-bit words: "abc" leaves 3. The
    // asset path and the allocation tag are treated the same way.
    t.unknown_behavior = [](const char* text, uint32_t pc) {
        g_seen.insert(g_seen.end(), {6, static_cast<uint32_t>(std::strlen(text)), pc});
    };
    t.frame_complete = [](uint32_t a, uint32_t b, uint32_t c) { g_seen.insert(g_seen.end(), {7, a, b, c}); };
    t.asset_load = [](std::string_view path, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        g_seen.insert(g_seen.end(), {8, static_cast<uint32_t>(path.size()), a, b, c, d});
    };
    tessel::diag::install_trace(t);
    tessel::diag::ProvenanceHooks p;
    p.init = [] { g_seen.push_back(20); };
    p.record_write = [](uint32_t a, uint32_t b, uint8_t w, uint32_t c, uint32_t d, uint32_t e) {
        g_seen.insert(g_seen.end(), {21, a, b, w, c, d, e});
    };
    p.record_read = [](uint32_t a, uint32_t b, uint8_t w, uint32_t c, uint32_t d, uint32_t e) {
        g_seen.insert(g_seen.end(), {22, a, b, w, c, d, e});
    };
    // The host pointer is reduced to 1 when it is the very buffer passed in and 0 otherwise, which
    // keeps the expected list free of real addresses.
    p.record_host_write = [](uint8_t* m, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        g_seen.insert(g_seen.end(), {23, m == mem ? 1u : 0u, a, b, c, d, e});
    };
    p.record_copy_from_guest = [](uint8_t* m, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                  uint32_t f) { g_seen.insert(g_seen.end(), {24, m == mem ? 1u : 0u, a, b, c, d, e, f}); };
    p.record_alloc = [](uint32_t a, uint32_t b, uint32_t c, const char* tag, uint32_t d) {
        g_seen.insert(g_seen.end(), {25, a, b, c, static_cast<uint32_t>(std::strlen(tag)), d});
    };
    p.report_oob = [](uint32_t a, uint8_t w, uint32_t b, uint32_t c) { g_seen.insert(g_seen.end(), {26, a, w, b, c}); };
    p.flush = [] { g_seen.push_back(27); };
    p.shutdown = [] { g_seen.push_back(28); };
    p.tracepoint_reset = [] { g_seen.push_back(29); };
    tessel::diag::install_provenance(p);
    tessel::diag::GateHooks g;
    // The two getters record nothing and are checked by their results, 41 and 44, so those numbers
    // do not appear as tags in the expected list.
    g.enabled = [] { return 41u; };
    g.request_pause = [] { g_seen.push_back(42); };
    g.resume = [] { g_seen.push_back(43); };
    g.is_paused = [] { return 44u; };
    g.task_reserve = [](uint32_t slot) { g_seen.insert(g_seen.end(), {45, slot}); };
    g.task_enter = [](uint32_t slot) { g_seen.insert(g_seen.end(), {46, slot}); };
    g.task_leave = [](uint32_t slot) { g_seen.insert(g_seen.end(), {47, slot}); };
    g.checkpoint = [](uint32_t pc) { g_seen.insert(g_seen.end(), {48, pc}); };
    // The pointers are ignored, which is what allows the calls below to pass null for both. The
    // results 5 and 6 show that each wait returns its own hook's value.
    g.cond_wait = [](pthread_cond_t*, pthread_mutex_t*) { g_seen.push_back(49); return 5; };
    g.cond_timedwait_monotonic = [](pthread_cond_t*, pthread_mutex_t*, uint64_t sec, uint32_t nsec) {
        g_seen.insert(g_seen.end(), {50, static_cast<uint32_t>(sec), nsec});
        return 6;
    };
    tessel::diag::install_gate(g);

    // The numbered arguments rise from call to call and none is used twice, so a swapped pair or a
    // call that lands in another hook changes the vector. Widths, flags and strings are the
    // exceptions, with small values of their own.
    m2_trace_state_transition_c(101, 102, 103, 104);
    m2_trace_selector_call_c(105, 106, 107, 108, 109);
    m2_trace_selector_return_c(110, 111, 112, 113);
    m2_trace_memory_fault_c(114, 115, 116);
    m2_trace_indirect_target_c(117, 118, 119, true);
    m2_trace_unknown_behavior_c("abc", 120);
    m2_trace_frame_complete_c(121, 122, 123);
    tessel::diag::trace_asset_load("ab", 124, 125, 126, 127);
    m2_provenance_init();
    m2_provenance_record_write(130, 131, 4, 132, 133, 134);
    m2_provenance_record_read(135, 136, 2, 137, 138, 139);
    m2_provenance_record_host_write(mem, 140, 141, 142, 143, 144);
    m2_provenance_record_copy_from_guest(mem, 145, 146, 147, 148, 149, 150);
    m2_provenance_record_alloc(151, 152, 153, "tag!", 154);
    m2_provenance_report_oob(155, 1, 156, 157);
    m2_provenance_flush();
    m2_provenance_shutdown();
    m2_tracepoint_reset();
    EXPECT_EQ(m2_diagnostic_enabled(), 41u);
    m2_diagnostic_request_pause();
    m2_diagnostic_resume();
    EXPECT_EQ(m2_diagnostic_is_paused(), 44u);
    m2_diagnostic_task_reserve(160);
    m2_diagnostic_task_enter(161);
    m2_diagnostic_task_leave(162);
    m2_diagnostic_checkpoint(163);
    EXPECT_EQ(m2_diagnostic_cond_wait(nullptr, nullptr), 5);
    EXPECT_EQ(m2_diagnostic_cond_timedwait_monotonic(nullptr, nullptr, 164, 165), 6);

    // Each group is a tag followed by that hook's arguments. For example, 25, 151, 152, 153, 4,
    // 154 is the allocation hook, where 4 is the length of "tag!".
    const std::vector<uint32_t> want = {
        1,  101, 102, 103, 104, 2,  105, 106, 107, 108, 109, 3,  110, 111, 112, 113, 4,  114, 115, 116,
        5,  117, 118, 119, 1,   6,  3,   120, 7,   121, 122, 123, 8,   2,   124, 125, 126, 127,
        20, 21,  130, 131, 4,   132, 133, 134, 22,  135, 136, 2,  137, 138, 139,
        23, 1,   140, 141, 142, 143, 144, 24, 1,   145, 146, 147, 148, 149, 150,
        25, 151, 152, 153, 4,   154, 26, 155, 1,   156, 157, 27, 28, 29,
        42, 43,  45,  160, 46,  161, 47, 162, 48,  163, 49,  50, 164, 165};
    // Comparing whole vectors also catches a hook that runs twice, out of turn or not at all.
    EXPECT_EQ(g_seen, want);
}

// The memory accessors' extra paths follow the switches as they are when the
// refresh runs: reads for provenance reading, a forced transition or a light
// read or return trace; writes for armed provenance or a light write trace.
TEST(DiagnosticHooks, MemoryExtrasFollowTheirSwitches) {
    const char* const names[] = {"M2_FORCE_TRANSITION", "M2_LIGHT_READ_TRACE", "M2_LIGHT_RETURN_TRACE",
                                 "M2_LIGHT_WRITE_TRACE"};
    // The had field tells an unset variable from one set to an empty string. The difference
    // matters because some of these switches turn on when merely present.
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // The value is copied into a string before unsetenv, since the pointer from getenv need
        // not stay valid once the environment changes.
        saved.push_back({n, v != nullptr, v ? v : ""});
        unsetenv(n);
    }
    const uint8_t active = m2_provenance_active, reads_active = m2_provenance_reads_active;
    m2_provenance_active = m2_provenance_reads_active = 0;
    // Presence alone turns on the light traces, even with "" or "0", while M2_FORCE_TRANSITION
    // needs a non-empty value: "" leaves reads at 0 and "race" gives 1.
    const struct {
        const char* name;  // null: a provenance switch instead
        const char* value;
        int provenance;  // 1 reading, 2 armed
        uint8_t reads, writes;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0},
        {"M2_FORCE_TRANSITION", "", 0, 0, 0},
        {"M2_FORCE_TRANSITION", "race", 0, 1, 0},
        {"M2_LIGHT_READ_TRACE", "", 0, 1, 0},
        {"M2_LIGHT_RETURN_TRACE", "0", 0, 1, 0},
        {"M2_LIGHT_WRITE_TRACE", "", 0, 0, 1},
        {nullptr, nullptr, 1, 1, 0},
        {nullptr, nullptr, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "provenance") + " " + std::to_string(c.provenance));
        if (c.name) setenv(c.name, c.value, 1);
        // Both flags are assigned in every case, so a provenance switch set by one case is cleared
        // by the next.
        m2_provenance_reads_active = c.provenance == 1;
        m2_provenance_active = c.provenance == 2;
        // Must follow the switches, because the two extras flags change only when the refresh
        // runs.
        m2_memory_diagnostics_refresh();
        EXPECT_EQ(m2_read_extras_active, c.reads);
        EXPECT_EQ(m2_write_extras_active, c.writes);
        // Removed again so that the next case starts with none of the four variables set.
        if (c.name) unsetenv(c.name);
    }
    m2_provenance_active = active;
    m2_provenance_reads_active = reads_active;
    for (const Saved& s : saved)
        if (s.had) setenv(s.name.c_str(), s.value.c_str(), 1);
    // Runs last, once flags and variables are back, so that later tests in this process do not
    // inherit the extras of the final case.
    m2_memory_diagnostics_refresh();
}

}  // namespace
