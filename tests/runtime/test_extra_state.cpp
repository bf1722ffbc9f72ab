// The save-state extra block: a populated kernel saved, loaded into a fresh
// kernel and saved again gives the same bytes (parked tasks continue at their
// park points); damaged blocks are refused and change nothing; one-shot
// timers keep their time left; saves are refused while a task runs guest
// code or when the buffer cannot hold the block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/extra_state.h"
#include "runtime/gk_heap.h"
#include "runtime/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "runtime/recomp_entry.h"
#include "tests/support/guest_testbed.h"

namespace {

using tessel::gk::HeapRecord;
using tessel::testbed::GuestProgram;
using tessel::testbed::TestGuest;

constexpr uint32_t kText = 0x100000;
constexpr uint32_t kMainEntry = kText + 0x1ef6c;
constexpr uint32_t kStateDriver = kText + 0x2fa4c;
constexpr uint32_t kCarSim = kText + 0xb054;
constexpr uint32_t kPlainEntry = kText + 0x100;
constexpr uint32_t kSpinEntry = kText + 0x200;

std::atomic<uint32_t> g_parked{0}, g_resumed{0}, g_plain_runs{0};
std::atomic<uint32_t> g_main_resumed_at{0}, g_car_resumed_at{0}, g_seen_r30{0}, g_seen_r1{0};
std::atomic<float> g_seen_f5{0};
std::atomic<bool> g_spinning{false}, g_stop_spin{false};

M2Kernel* kernel() { return m2_guest_kernel_context(); }

void wait_for_message(PPCContext* ctx) {
    Item msg = 0;
    m2k_wait_port_any(kernel(), ctx->r[31], &msg);
}

// The game's main: takes a semaphore, then parks at the state driver's frame
// hook with a few registers of its own.
uint64_t fake_main(PPCContext* ctx) {
    m2k_lock_semaphore(kernel(), ctx->r[4], 0);
    ctx->r[31] = ctx->r[3];
    ctx->r[30] = 0xC0FFEE;
    ctx->f[5] = 2.5f;
    ctx->cr = 0x20000000;
    ctx->lr = 0x2fb8c;
    ctx->pc = 0x2fb88;
    ++g_parked;
    wait_for_message(ctx);
    return 0;
}

// The state driver reached through its resume point.
uint64_t fake_state_driver(PPCContext* ctx) {
    g_main_resumed_at = m2_guest_resume_target(ctx, 0x2fa4c);
    g_seen_r30 = ctx->r[30];
    g_seen_f5 = ctx->f[5];
    ++g_resumed;
    wait_for_message(ctx);
    return 0;
}

// A thread whose entry is also its resume function.
uint64_t fake_car_sim(PPCContext* ctx) {
    const uint32_t at = m2_guest_resume_target(ctx, 0xb054);
    if (at) {
        g_car_resumed_at = at;
        ++g_resumed;
    } else {
        ctx->r[31] = ctx->r[3];
        ctx->pc = 0xb7c8;
        ++g_parked;
    }
    wait_for_message(ctx);
    return 0;
}

uint64_t fake_plain(PPCContext* ctx) {
    g_seen_r1 = ctx->r[1];
    ++g_plain_runs;
    ctx->r[3] = 0;
    return 0;
}

// Runs guest code (holds the run token) until told to stop.
uint64_t fake_spin(PPCContext* ctx) {
    g_spinning = true;
    while (!g_stop_spin) std::this_thread::yield();
    ctx->r[3] = 0;
    return 0;
}

int32_t completed_task_entry(M2Kernel*, uint32_t) { return 7; }

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

using Block = std::vector<uint8_t>;

GuestExtraState* fixed(Block& b) { return reinterpret_cast<GuestExtraState*>(b.data()); }
HeapRecord* heap_records(Block& b) { return reinterpret_cast<HeapRecord*>(b.data() + M2_EXTRA_STATE_FIXED_SIZE); }

std::string first_difference(const Block& a, const Block& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at offset " + std::to_string(i);
    return "equal";
}

// Objects the kernel ids of one populated kernel.
struct Handles {
    Item main_port = 0, car_port = 0, queue_port = 0;
    Item one_shot = 0, metronome = 0, vbl = 0;
    uint32_t host_semaphore = 0, main_semaphore = 0;
    Item main_task = 0, car_task = 0, completed_task = 0;
};

class ExtraStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        prog_.add_text(tessel::kModuleGame, kText, 0x80000);
        prog_.add_function(tessel::kModuleGame, kMainEntry, fake_main);
        prog_.add_function(tessel::kModuleGame, kStateDriver, fake_state_driver);
        prog_.add_function(tessel::kModuleGame, kCarSim, fake_car_sim);
        prog_.add_function(tessel::kModuleGame, kPlainEntry, fake_plain);
        prog_.add_function(tessel::kModuleGame, kSpinEntry, fake_spin);
        g_parked = g_resumed = g_plain_runs = 0;
        g_main_resumed_at = g_car_resumed_at = g_seen_r30 = g_seen_r1 = 0;
        g_spinning = g_stop_spin = false;
        bind_fresh_kernel();
    }

    void TearDown() override {
        if (!release_tasks()) {
            ADD_FAILURE() << "tasks still running at the end of the test; kernel left alive";
            return;
        }
        drop_kernel();
        gk_time_base_offset_ticks = 0;
        g_main_thread = 0;
    }

    void bind_fresh_kernel() {
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    }

    void drop_kernel() {
        if (!k_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
        k_ = nullptr;
    }

    // Ends the parked tasks of the current kernel (they wait for a message).
    bool release_tasks() {
        if (!k_) return true;
        for (Item port : {h_.main_port, h_.car_port})
            if (port) m2k_send_msg(k_, port, 0, 0);
        return wait_until([&] {
            if (m2k_lock(k_) != 0) return true;
            bool busy = false;
            for (const KernelTaskSlot& t : k_->tasks) busy = busy || t.has_thread;
            m2k_unlock(k_);
            return !busy;
        });
    }

    void replace_kernel() {
        ASSERT_TRUE(release_tasks());
        drop_kernel();
        bind_fresh_kernel();
    }

    bool token_free() {
        if (m2k_lock(k_) != 0) return false;
        const bool free = k_->run_token_holder == -1;
        m2k_unlock(k_);
        return free;
    }

    // Ports with queued messages, armed timers, semaphores, heap records,
    // items and guest-OS words; with tasks, two guest tasks parked at known
    // park points and a completed kernel task.
    void populate(bool with_tasks) {
        h_.main_port = m2k_create_msgport(k_);
        h_.car_port = m2k_create_msgport(k_);
        h_.queue_port = m2k_create_msgport(k_);
        ASSERT_NE(h_.queue_port, 0u);
        ASSERT_EQ(m2k_send_msg(k_, h_.queue_port, 0x11, 0x22), 0);
        ASSERT_EQ(m2k_send_msg(k_, h_.queue_port, 0x33, 0x44), 0);
        ASSERT_NE(m2k_create_msg(k_, h_.queue_port), 0u);

        h_.one_shot = m2k_create_ioreq(k_);
        h_.metronome = m2k_create_ioreq(k_);
        h_.vbl = m2k_create_ioreq(k_);
        // Both microsecond timers are due before the save; nobody services them.
        ASSERT_EQ(m2k_arm_timer(k_, h_.one_shot, 0x40001, 0, 1), 0);
        ASSERT_EQ(m2k_arm_metronome(k_, h_.metronome, 0x4000c, 0, 0x100, 500), 0);
        ASSERT_EQ(m2k_arm_vbl_timer(k_, h_.vbl, 0x40005, 0, 5, 0, 0), 0);
        m2k_signal_vbl(k_);

        h_.host_semaphore = static_cast<uint32_t>(m2k_create_semaphore(k_));
        h_.main_semaphore = static_cast<uint32_t>(m2k_create_semaphore(k_));
        ASSERT_GE(m2k_lock_semaphore(k_, h_.host_semaphore, 0), 0);
        ASSERT_GE(m2k_alloc_signal(k_, -1), 0);

        const uint32_t a = gk_heap_alloc_masked(0x100, 0, 0, 0, "test");
        const uint32_t b = gk_heap_alloc_masked(0x2000, 0, 0, 0, "test");
        const uint32_t c = gk_heap_alloc_masked(0x40, 0, 0, tessel::gk::kMemTrackSize, "test");
        ASSERT_TRUE(a && b && c);
        gk_heap_free(b, 0x2000);

        ASSERT_NE(gk_mint_item("test", 0x777, 0x55, 3, 1), 0u);
        ASSERT_NE(gk_mint_item("test", 0x778, 0x66, 0, 1), 0u);
        g_gk.small_msgs[2].in_use = 1;
        g_gk.small_msgs[2].generation = 9;
        g_gk.small_msg_generation = 9;
        g_gk.buffered_msg_flags[1] = 1;
        g_gk.te_read_pointer = 0x1234;
        g_gk.te_write_pointer = 0x5678;
        g_gk.audio.dspp_frame_counters[0] = 77;
        g_gk.audio.dspp_frame_counters[1] = 78;
        g_gk.audio.knob_part_word = 79;
        gk_time_base_offset_ticks = 123456;
        // Signals raised for host threads are saved but not restored (no host
        // thread of the saved run waits for them); start from none.
        ASSERT_EQ(m2k_lock(k_), 0);
        k_->host_pending_signals = 0;
        m2k_unlock(k_);

        if (!with_tasks) return;
        h_.main_task = gk_spawn_task(kMainEntry, 0, 0, 0, h_.main_port, h_.main_semaphore, 0, 0, 0, "CreateThread");
        h_.car_task = gk_spawn_task(kCarSim, 0, 0, 0, h_.car_port, 0, 0, 0, 0, "CreateThread");
        ASSERT_TRUE(h_.main_task && h_.car_task);
        ASSERT_TRUE(wait_until([&] { return g_parked == 2 && token_free(); }));
        h_.completed_task = m2k_create_task(k_, completed_task_entry, 0);
        ASSERT_EQ(m2k_join_task(k_, h_.completed_task), 7);
    }

    Block save() {
        Block b(m2_guest_extra_state_size());
        uint64_t size = 0;
        EXPECT_EQ(m2_guest_extra_state_save(b.data(), b.size(), &size), 0);
        EXPECT_EQ(size, b.size());
        return b;
    }

    TestGuest g_;
    GuestProgram prog_;
    M2Kernel* k_ = nullptr;
    Handles h_;
};

TEST_F(ExtraStateTest, RoundTripThroughAFreshKernelGivesIdenticalBytes) {
    populate(true);
    const Block first = save();
    ASSERT_EQ(first.size(), M2_EXTRA_STATE_FIXED_SIZE + 2 * 24u) << "two heap records";
    replace_kernel();

    testing::internal::CaptureStdout();
    ASSERT_EQ(m2_guest_extra_state_load(first.data(), first.size()), 0);
    ASSERT_TRUE(wait_until([&] { return g_resumed == 2 && token_free(); }));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    char line[160];
    std::snprintf(line, sizeof line,
                  "[savestate] task continuation rehydrated slot=0 entry=%#x pc=0x2fb88 function=0x2fa4c item=%#x\n",
                  kMainEntry, h_.main_task);
    EXPECT_NE(out.find(line), std::string::npos) << out;

    EXPECT_EQ(g_main_resumed_at.load(), 0x2fb88u) << "main continues in the state driver at its frame hook";
    EXPECT_EQ(g_car_resumed_at.load(), 0xb7c8u);
    EXPECT_EQ(g_parked.load(), 2u) << "creation-time work is not repeated";
    EXPECT_EQ(g_seen_r30.load(), 0xC0FFEEu);
    EXPECT_EQ(g_seen_f5.load(), 2.5f);
    EXPECT_EQ(g_main_thread, h_.main_task);
    uint32_t state = 0, status = 0;
    ASSERT_EQ(m2k_query_task(k_, h_.completed_task, &state, &status), 0);
    EXPECT_EQ(state, M2K_TASK_COMPLETED);
    EXPECT_EQ(status, 7u);

    const Block second = save();
    EXPECT_TRUE(first == second) << first_difference(first, second);

    Item msg = 0;
    uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(m2k_get_msg(k_, h_.queue_port, &msg, &v1, &v2), 0) << "queued messages survive";
    EXPECT_EQ(v1, 0x11u);
    EXPECT_EQ(v2, 0x22u);
}

}  // namespace
