// Shared fixture of the kernel tests: a live kernel, fake guest programs made
// of host functions that run as kernel tasks on their own register contexts,
// and bounded waits so that a broken kernel fails a test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sched/guest_kernel.h"
#include "support/hang_wait.h"

namespace kt {

// The kernel the fake guest functions talk to (one test at a time).
inline M2Kernel* g_kernel = nullptr;

// What a translated function does at a selector call: pass a kernel boundary.
inline void selector_call() { m2k_task_note_kernel_boundary(g_kernel); }

// Runs a record's host function on the record's own context, like the
// guest-task body: arguments in r3/r4, exit status from r3.
inline int32_t run_guest_record(M2Kernel*, void* p) {
    auto* rec = static_cast<GuestTaskRecord*>(p);
    rec->context.r[1] = 0x210000;
    rec->context.r[3] = rec->first_argument;
    rec->context.r[4] = rec->second_argument;
    rec->host_function(&rec->context);
    return static_cast<int32_t>(rec->context.r[3]);
}

// Thread-safe event log (the host thread reads it while tasks append).
class EventLog {
public:
    void add(std::string e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(std::move(e));
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::vector<std::string> events_;
};

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    return tessel::testbed::wait_bounded(pred, timeout_ms, std::chrono::microseconds(200));
}

// Reads kernel state under the kernel lock.
template <class Fn>
auto with_lock(M2Kernel* k, Fn fn) {
    EXPECT_EQ(m2k_lock(k), 0);
    auto r = fn(*k);
    m2k_unlock(k);
    return r;
}

inline uint32_t slot_of(Item item) { return (item >> 4) & 0xFF; }

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        k_ = new M2Kernel;
        m2k_init(k_);
        g_kernel = k_;
    }

    void TearDown() override {
        bool all_ended = true;
        for (Item t : spawned_) {
            uint32_t state = 0;
            if (m2k_query_task(k_, t, &state, nullptr) == 0 && !ended(t)) all_ended = wait_ended(t, 10000) && all_ended;
        }
        g_kernel = nullptr;
        if (!all_ended) {
            ADD_FAILURE() << "tasks still running at the end of the test; kernel left alive";
            return;
        }
        m2k_destroy(k_);
        delete k_;
    }

    // Starts a fake guest program as a kernel task.
    Item spawn(GuestHostFunction fn, uint8_t priority, uint32_t r3 = 0, uint32_t r4 = 0, Item exit_port = 0,
               uint32_t exit_word = 0) {
        records_.emplace_back();
        GuestTaskRecord& rec = records_.back();
        rec.in_use = 1;
        rec.host_function = fn;
        rec.first_argument = r3;
        rec.second_argument = r4;
        const Item item =
            m2k_create_task_ex_notify_priority(k_, run_guest_record, &rec, priority, exit_port, exit_word);
        rec.task_item = item;
        if (item) spawned_.push_back(item);
        return item;
    }

    bool ended(Item t) {
        uint32_t state = 0;
        if (m2k_query_task(k_, t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }
    bool wait_ended(Item t, int timeout_ms = 10000) {
        return wait_until([&] { return ended(t); }, timeout_ms);
    }
    bool waiting_for_signals(Item t) {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].waiting_for_signals != 0; });
    }
    bool wait_blocked_on_signals(Item t) {
        return wait_until([&] { return waiting_for_signals(t); });
    }
    // Waits until t sleeps on a port: false as soon as t has ended instead
    // (a wait that returned at once), without sitting out the hang bound.
    bool wait_blocked_on_port(Item t) {
        const auto on_port = [&] {
            return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].waiting_on_port != 0; });
        };
        wait_until([&] { return on_port() || ended(t); });
        return on_port();
    }

    M2Kernel* k_ = nullptr;
    std::deque<GuestTaskRecord> records_;  // stable addresses
    std::vector<Item> spawned_;
};

}  // namespace kt
