// A test's helper thread that is joined on every way out of its scope. A
// failed ASSERT returns from the test at once; a std::thread still joinable
// then would end the whole test binary (std::terminate), losing every later
// test. Before that join, the release action (when set) frees a thread that
// may be waiting for the test (a host asked to quit, a queue detached).
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace tessel::testbed {

class JoinedThread {
public:
    template <class F>
    explicit JoinedThread(F&& body, std::function<void()> release = {})
        : release_(std::move(release)), thread_(std::forward<F>(body)) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        if (release_) release_();
        thread_.join();
    }
    // The join of the test's own path (the release action is not run).
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> release_;
    std::thread thread_;
};

}  // namespace tessel::testbed
