// Runs one test of this binary in a child process with extra environment
// variables, for switches that latch once per process. Returns the exit
// status and the child's standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test {

struct ChildRun {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string err;
};

inline ChildRun run_child_test(const std::string& test_name,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    ChildRun out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        const int null_fd = ::open("/dev/null", 1);
        if (null_fd >= 0) dup2(null_fd, 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const std::string filter = "--gtest_filter=" + test_name;
        execl("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Lines of `text` that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// A temporary stream whose text can be read back (diagnostics write to it).
struct DiagCapture {
    std::FILE* f = std::tmpfile();
    DiagCapture() = default;
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;
    ~DiagCapture() {
        if (f) std::fclose(f);
    }
    std::string text() {
        std::fflush(f);
        std::string s;
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
};

}  // namespace tessel::test
