// Fixture of the message, signal, semaphore and broker tests over guest
// memory: a bound guest OS, and host-function scripts run as kernel tasks
// (each sets its own call site before calling a kernel-folio handler).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/os/gk_messages.h"
#include "runtime/selector_path.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace gkmsg {

struct ScriptRecord {
    std::function<void()> body;
};

inline int32_t run_script(M2Kernel*, void* p) {
    static_cast<ScriptRecord*>(p)->body();
    return 0;
}

// The lines of text that start with prefix, in order, without their ends.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// A printf-formatted line, as the diagnostics print it.
inline std::string __attribute__((format(printf, 1, 2))) printed(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Ordered log shared by tasks and the test thread.
class OrderLog {
public:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back(e);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }
    int index(const std::string& e) {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < v_.size(); ++i)
            if (v_[i] == e) return static_cast<int>(i);
        return -1;
    }
    bool has(const std::string& e) { return index(e) >= 0; }

private:
    std::mutex m_;
    std::vector<std::string> v_;
};

class GkMsgTest : public gkt::GkStateTest {
protected:
    void TearDown() override {
        g_gk_selector_pc = 0;
        gkt::GkStateTest::TearDown();
    }

    // Runs body as a kernel task of the given priority.
    Item spawn(std::function<void()> body, uint8_t priority = 100) {
        scripts_.push_back(ScriptRecord{std::move(body)});
        return track(m2k_create_task_ex_priority(k_, run_script, &scripts_.back(), priority));
    }

    bool waiting_for_signals(Item t) {
        if (m2k_lock(k_) != 0) return false;
        const bool w = k_->tasks[(t >> 4) & 0xFF].waiting_for_signals != 0;
        m2k_unlock(k_);
        return w;
    }

    uint32_t pending_of(Item t) {
        uint32_t p = 0;
        m2k_task_signal_bits(k_, t, &p);
        return p;
    }

    std::deque<ScriptRecord> scripts_;
};

}  // namespace gkmsg
