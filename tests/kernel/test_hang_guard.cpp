// The hang guard of the kernel tests. A kernel fault can leave the kernel
// mutex held or a task asleep for good, and the test's own thread then blocks
// in a call that has no bound of its own (taking the lock, a delete that
// waits for a holder). Each test therefore runs with SIGALRM armed: a test
// still running well past the longest bounded wait of the test bed is named
// on stderr and the binary ends by the signal, a failure rather than a hang.
// The bound times nothing: a passing test takes a small part of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/hang_wait.h"

namespace {

constexpr unsigned kTestBoundSeconds = tessel::testbed::kHangBoundMs / 1000 + 30;

char g_running[512];
size_t g_running_length = 0;

void on_alarm(int) {
    static const char kHead[] = "\n[hang guard] still running after the test bound, ended as a hang: ";
    (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
    (void)!write(STDERR_FILENO, g_running, g_running_length);
    (void)!write(STDERR_FILENO, "\n", 1);
    std::signal(SIGALRM, SIG_DFL);
    std::raise(SIGALRM);
}

class HangGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        g_running_length = std::min(name.size(), sizeof g_running);
        std::memcpy(g_running, name.data(), g_running_length);
        std::signal(SIGALRM, on_alarm);
        alarm(kTestBoundSeconds);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
};

const bool g_guarded = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangGuard);
    return true;
}();

}  // namespace
