// A file whose read fails part of the way: a named pipe that holds the
// given bytes, kept open by a writer that never ends the stream, whose
// reader's next read is interrupted by a signal that does not restart it.
// The interruptions are bounded: then the writer closes, so a read nothing
// interrupted ends at the stream's end instead of waiting for ever.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessel::testbed {

class InterruptedPipe {
public:
    InterruptedPipe(const std::filesystem::path& path, const std::string& bytes) {
        if (::mkfifo(path.c_str(), 0600) != 0) return;
        held_ = ::open(path.c_str(), O_RDWR);
        if (held_ >= 0 && ::write(held_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ::close(held_);
            held_ = -1;
        }
    }
    ~InterruptedPipe() {
        if (held_ >= 0) ::close(held_);
    }
    InterruptedPipe(const InterruptedPipe&) = delete;
    InterruptedPipe& operator=(const InterruptedPipe&) = delete;

    // The pipe is there and holds its bytes.
    bool ok() const { return held_ >= 0; }

    // Runs read (which opens and reads the pipe) on this thread while it is
    // interrupted; returns what read returned.
    template <class Read>
    auto read_interrupted(Read read) {
        struct sigaction interrupt {}, old {};
        interrupt.sa_handler = [](int) {};
        sigemptyset(&interrupt.sa_mask);
        ::sigaction(SIGUSR2, &interrupt, &old);
        std::atomic<bool> done{false};
        const pthread_t reader = ::pthread_self();
        std::thread interrupter([&] {
            for (int i = 0; i < 2000 && !done; ++i) {
                ::pthread_kill(reader, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(held_);
            held_ = -1;
        });
        auto got = read();
        done = true;
        interrupter.join();
        ::sigaction(SIGUSR2, &old, nullptr);
        return got;
    }

private:
    int held_ = -1;
};

}  // namespace tessel::testbed
