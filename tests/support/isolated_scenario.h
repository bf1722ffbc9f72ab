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

}  // namespace boot_test

#define RUN_ISOLATED(...)                                                              \
    do {                                                                               \
        const std::function<void(boot_test::Checks&)> scenario_ = __VA_ARGS__;         \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT(boot_test::run_child(scenario_), ::testing::ExitedWithCode(0), ""); \
    } while (0)
