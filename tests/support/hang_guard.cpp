/*
 * A gtest listener arms SIGALRM as each test starts and cancels it as the test ends, then arms it
 * once more for the program's teardown. The name is copied into a static buffer before the alarm
 * is set, so the handler only writes out bytes already in place.
 */
#include "support/hang_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/hang_wait.h"

namespace tessel::testbed {
namespace {

// 120000 / 1000 + 30 gives 150 s, so a wait at the default bound gives up before the alarm.
constexpr unsigned kTestBoundSeconds = kHangBoundMs / 1000 + 30;

char g_running[512];
size_t g_running_length = 0;

void on_alarm(int) {
    static const char kHead[] = "\n[hang guard] still running after the test bound, ended as a hang: ";
    (void)!write(STDERR_FILENO, kHead, sizeof kHead - 1);
    (void)!write(STDERR_FILENO, g_running, g_running_length);
    (void)!write(STDERR_FILENO, "\n", 1);
    // With on_alarm still installed, the raised signal would only run the handler again instead of
    // ending the process.
    std::signal(SIGALRM, SIG_DFL);
    std::raise(SIGALRM);
}

void arm(const std::string& name) {
    g_running_length = std::min(name.size(), sizeof g_running);
    std::memcpy(g_running, name.data(), g_running_length);
    std::signal(SIGALRM, on_alarm);
    alarm(kTestBoundSeconds);
}

class HangGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        arm(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
    // What runs after the last test (the process's own teardown, joining
    // what a test left running) is bounded as well.
    void OnTestProgramEnd(const ::testing::UnitTest&) override { arm("the end of the test program"); }
};

}  // namespace

// The listener list takes ownership of the guard.
bool install_hang_guard() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangGuard);
    return true;
}

}  // namespace tessel::testbed
