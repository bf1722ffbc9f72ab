// Fixture of the guest-OS state tests: a live kernel bound with a test guest
// memory and context, and a fake guest program for task entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kernel/os/gk_state.h"
#include "tests/support/guest_testbed.h"
#include "support/hang_wait.h"

namespace gkt {

// Each test gets a fresh kernel bound to its own guest, published here because guest functions
// receive only a PPCContext. Tests register tasks through track(), and TearDown waits for those
// before it unbinds and destroys the kernel.
inline M2Kernel* g_kernel = nullptr;

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    return tessel::testbed::wait_bounded(pred, timeout_ms, std::chrono::microseconds(200));
}

class GkStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        k_ = new M2Kernel;
        m2k_init(k_);
        g_kernel = k_;
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    }

    void TearDown() override {
        bool all_ended = true;
        // The wait stands left of && so that one timed-out task does not skip the waits for the
        // rest.
        for (const Item t : spawned_) all_ended = wait_until([&] { return ended(t); }) && all_ended;
        g_kernel = nullptr;
        // Running task threads may still use the kernel, so it is leaked rather than freed under
        // them.
        if (!all_ended) {
            ADD_FAILURE() << "tasks still running at the end of the test; kernel left alive";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
    }

    bool ended(Item t) {
        uint32_t state = 0;
        // A failed query counts as ended, since a finished task's kernel item may already be
        // deleted, as after gk_LookupItem.
        if (m2k_query_task(k_, t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }

    Item track(Item t) {
        // Item 0, a failed creation, is returned but not recorded.
        if (t) spawned_.push_back(t);
        return t;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
    std::vector<Item> spawned_;
};

}  // namespace gkt
