// Runs a scenario in a fresh child process. The boot context, the kernel and
// the pacing state live for the whole process, so every scenario that boots
// or paces a guest gets a process of its own. The scenario collects failed
// checks; the child exits 0 when there are none and prints them otherwise.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/hang_wait.h"

namespace boot_test {

struct Checks {
    std::string failures;
    void check(bool ok, int line, const char* what) {
        if (!ok) failures += "line " + std::to_string(line) + ": " + what + "\n";
    }
};
#define CHECK_THAT(c, cond) (c).check((cond), __LINE__, #cond)

// Waits for pred (a hang guard's bound, support/hang_wait.h).
inline bool wait_until(const std::function<bool()>& pred) {
    return tessel::testbed::wait_bounded(pred, tessel::testbed::kHangBoundMs, std::chrono::milliseconds(1));
}

inline void run_child(const std::function<void(Checks&)>& body) {
    Checks c;
    body(c);
    if (!c.failures.empty()) std::fprintf(stderr, "SCENARIO FAILED\n%s", c.failures.c_str());
    std::fflush(nullptr);
    std::_Exit(c.failures.empty() ? 0 : 1);
}

// The child of RUN_GUARDED: the scenario with SIGALRM armed, so that a
// routine that never returns ends the child (and fails the test) instead of
// hanging the run. The guard is far above what any scenario takes on a
// loaded machine: it catches a loop without end, it times nothing.
constexpr unsigned kHangGuardSeconds = tessel::testbed::kHangBoundMs / 1000;
inline void run_child_guarded(const std::function<void(Checks&)>& body) {
    alarm(kHangGuardSeconds);
    run_child(body);
}

}  // namespace boot_test

#define RUN_ISOLATED(...)                                                              \
    do {                                                                               \
        const std::function<void(boot_test::Checks&)> scenario_ = __VA_ARGS__;         \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT(boot_test::run_child(scenario_), ::testing::ExitedWithCode(0), ""); \
    } while (0)

// RUN_ISOLATED for a scenario that must end: damaged data fed to a routine
// that could loop without end. A scenario still running after the hang
// guard fails the test ("killed by signal") rather than hanging it.
#define RUN_GUARDED(...)                                                                       \
    do {                                                                                       \
        const std::function<void(boot_test::Checks&)> scenario_ = __VA_ARGS__;                 \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                        \
        EXPECT_EXIT(boot_test::run_child_guarded(scenario_), ::testing::ExitedWithCode(0), ""); \
    } while (0)
