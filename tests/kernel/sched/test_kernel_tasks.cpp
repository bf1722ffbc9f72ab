// Kernel tasks: item handles, creation limits, the end of a task and its
// clean-up, joins, deletion and restore.
#include "tests/kernel/sched/test_kernel_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <utility>

#include "runtime/diagnostic_hooks.h"
#include "support/isolated_scenario.h"

namespace {

using namespace kt;

uint64_t return_r3_fn(PPCContext*) { return 0; }  // exit status = r3 as given

uint64_t block_fn(PPCContext* ctx) {
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

class TaskTest : public KernelTest {};

std::atomic<Item> g_exit_port{0};
std::atomic<int32_t> g_exit_wait{1};
std::atomic<uint32_t> g_exit_data1{0};
std::atomic<int32_t> g_exit_result{0};

// Creates a port, waits on it for any message and notes what it names (the
// task's items go when it ends).
uint64_t exit_port_owner_fn(PPCContext* ctx) {
    g_exit_port = m2k_create_msgport(g_kernel);
    Item got = 0;
    g_exit_wait = m2k_wait_port_any(g_kernel, g_exit_port, &got);
    uint32_t data1 = 0;
    int32_t result = 0;
    if (m2k_message_info(g_kernel, got, nullptr, &data1, nullptr, &result) == 0) {
        g_exit_data1 = data1;
        g_exit_result = result;
    }
    ctx->r[3] = 0;
    return 0;
}

// A task created with an exit port sends it, as it ends, a message naming
// the task and the word given (the task again without one), its result the
// exit status; a port gone by then gets nothing and a line says so.
TEST_F(TaskTest, TheExitPortGetsAMessageWhenTheTaskEnds) {
    const Item port = m2k_create_msgport(k_);
    struct Case {
        uint32_t word;
        int32_t status;
    };
    for (const Case c : {Case{0x77, 5}, Case{0, -3}}) {
        const Item t = spawn(return_r3_fn, 100, static_cast<uint32_t>(c.status), 0, port, c.word);
        ASSERT_TRUE(wait_ended(t));
        Item msg = 0;
        ASSERT_EQ(m2k_get_msg(k_, port, &msg, nullptr, nullptr), 0);
        uint32_t data1 = 0, data2 = 0;
        int32_t result = 0;
        ASSERT_EQ(m2k_message_info(k_, msg, nullptr, &data1, &data2, &result), 0);
        EXPECT_EQ(data1, t);
        EXPECT_EQ(data2, c.word ? c.word : t);
        EXPECT_EQ(result, c.status);
        if (c.word) {
            EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_message_index_locked(&k, msg); }), 0)
                << "the first exit message takes the first free message";
        }
    }
    const Item gone = m2k_create_msgport(k_);
    ASSERT_EQ(m2k_delete_msgport(k_, gone), 0);
    testing::internal::CaptureStderr();
    const Item t = spawn(return_r3_fn, 100, 1, 0, gone, 0);
    const bool ended = wait_ended(t);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    char line[96];
    std::snprintf(line, sizeof line, "[m2k] exit status message to port %#x failed: %d\n", gone, M2K_ERR_DEAD);
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

// The exit message goes straight to the port's owner when it waits there,
// and nothing says it failed.
TEST_F(TaskTest, TheExitMessageReachesTheOwnerWaitingOnItsPort) {
    g_exit_port = 0;
    g_exit_wait = 1;
    g_exit_data1 = 0;
    g_exit_result = 0;
    const Item owner = spawn(exit_port_owner_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(owner));
    ASSERT_NE(g_exit_port.load(), 0u);
    testing::internal::CaptureStderr();
    const Item t = spawn(return_r3_fn, 100, 4, 0, g_exit_port, 0);
    const bool ended = wait_ended(t) && wait_ended(owner);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(g_exit_wait.load(), 0);
    EXPECT_EQ(g_exit_data1.load(), t);
    EXPECT_EQ(g_exit_result.load(), 4);
    EXPECT_EQ(err.find("exit status message"), std::string::npos) << err;
}

TEST_F(TaskTest, ExitStatusDecidesTheFinalState) {
    struct Case {
        int32_t status;
        uint32_t state;
    };
    for (const Case c : {Case{-5, M2K_TASK_FAILED}, Case{7, M2K_TASK_COMPLETED}, Case{0, M2K_TASK_COMPLETED}}) {
        const Item t = spawn(return_r3_fn, 100, static_cast<uint32_t>(c.status));
        ASSERT_NE(t, 0u);
        EXPECT_EQ(m2k_join_task(k_, t), c.status);
        uint32_t state = 99, status = 0;
        EXPECT_EQ(m2k_query_task(k_, t, &state, &status), 0);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(static_cast<int32_t>(status), c.status);
        EXPECT_EQ(m2k_join_task(k_, t), c.status) << "joining an ended task returns at once";
        // An ended task is off every schedule.
        M2kQuantumState q{};
        q.ready = q.preempted = q.deadline_armed = 7;
        q.ready_sequence = 7;
        EXPECT_EQ(m2k_task_quantum_state(k_, t, &q), 0);
        EXPECT_EQ(q.ready, 0);
        EXPECT_EQ(q.preempted, 0);
        EXPECT_EQ(q.deadline_armed, 0);
        EXPECT_EQ(q.ready_sequence, 0u);
        EXPECT_EQ(m2k_delete_task(k_, t), 0);
    }
    // A task made with a 32-bit entry runs it on its argument, and what the
    // entry returns is the exit status.
    const Item t = m2k_create_task(k_, [](M2Kernel*, uint32_t arg) { return static_cast<int32_t>(arg) - 100; }, 142);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 42);
    // Both plain creations give priority 0 and no exit port or word (which
    // a saved state keeps).
    const Item ex = m2k_create_task_ex(k_, [](M2Kernel*, void*) { return 3; }, nullptr);
    ASSERT_NE(ex, 0u);
    EXPECT_EQ(m2k_join_task(k_, ex), 3);
    for (const Item made : {t, ex}) {
        uint8_t priority = 99;
        EXPECT_EQ(m2k_task_priority(k_, made, &priority), 0);
        EXPECT_EQ(priority, 0) << std::hex << made;
        with_lock(k_, [&](M2Kernel& k) {
            EXPECT_EQ(k.tasks[slot_of(made)].exit_notify_port, 0u);
            EXPECT_EQ(k.tasks[slot_of(made)].exit_notify_word, 0u);
            return 0;
        });
        EXPECT_EQ(m2k_delete_task(k_, made), 0);
    }
}

// A task made with just a priority gets that priority and no exit port: its
// end sends no message and says nothing of one.
TEST_F(TaskTest, APriorityTaskHasNoExitPort) {
    GuestTaskRecord rec{};
    rec.in_use = 1;
    rec.host_function = return_r3_fn;
    testing::internal::CaptureStderr();
    const Item t = m2k_create_task_ex_priority(k_, run_guest_record, &rec, 77);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    uint8_t priority = 0;
    EXPECT_EQ(m2k_task_priority(k_, t, &priority), 0);
    EXPECT_EQ(priority, 77);
    EXPECT_EQ(err.find("exit status message"), std::string::npos) << err;
    EXPECT_EQ(m2k_delete_task(k_, t), 0);
}

// A task made with no priority and no port has no exit port either: its end
// sends no message and says nothing of one.
TEST_F(TaskTest, APlainTaskHasNoExitPort) {
    GuestTaskRecord rec{};
    rec.in_use = 1;
    rec.host_function = return_r3_fn;
    testing::internal::CaptureStderr();
    const Item t = m2k_create_task_ex(k_, run_guest_record, &rec);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].exit_notify_port; }), 0u);
    EXPECT_EQ(err.find("exit status message"), std::string::npos) << err;
    EXPECT_EQ(m2k_delete_task(k_, t), 0);
}

// A thread start can be made to fail after a given number of good starts:
// exactly that next start fails, and the ones after it succeed again.
TEST_F(TaskTest, ThreadStartsFailOnceAfterTheGivenCount) {
    for (int32_t after : {0, 1}) {
        SCOPED_TRACE(after);
        m2k_fail_thread_start_after(k_, after);
        Item made[3] = {};
        for (Item& t : made) t = spawn(return_r3_fn, 100);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(made[i] == 0, i == after) << i;
        for (Item t : made) {
            if (t) {
                EXPECT_EQ(m2k_join_task(k_, t), 0);
            }
        }
    }
}

// A task's end is published only after its thread's last step (leaving the
// diagnostic gate): whoever sees the end may free what the thread used. The
// gate's leave here is slow on purpose, so a thread that leaves after the
// end is published is caught by the checks after the join.
std::atomic<uint32_t> g_left_slot{0}, g_entered_slot{0};
void note_task_enter(uint32_t slot) { g_entered_slot = slot + 1; }
void slow_task_leave(uint32_t slot) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_left_slot = slot + 1;
}

TEST_F(TaskTest, TheEndIsPublishedAfterTheThreadsLastStep) {
    tessel::diag::GateHooks hooks;
    hooks.task_enter = note_task_enter;
    hooks.task_leave = slow_task_leave;
    tessel::diag::install_gate(hooks);
    struct Uninstall {
        ~Uninstall() { tessel::diag::install_gate({}); }
    } uninstall;
    g_left_slot = g_entered_slot = 0;
    const Item t = spawn(return_r3_fn, 100, 3);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 3);
    EXPECT_EQ(g_entered_slot.load(), slot_of(t) + 1) << "the thread entered the gate under its slot";
    EXPECT_EQ(g_left_slot.load(), slot_of(t) + 1) << "the join returned before the thread left the gate";
    g_left_slot = 0;
    const Item u = spawn(return_r3_fn, 100, 4);
    ASSERT_NE(u, 0u);
    EXPECT_TRUE(wait_until([&] { return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(u)].has_thread == 0; }); }));
    EXPECT_EQ(g_left_slot.load(), slot_of(u) + 1) << "has_thread was cleared before the thread left the gate";
}

TEST_F(TaskTest, StaleAndForeignHandlesAreRefused) {
    const Item t = spawn(return_r3_fn, 100, 0);
    ASSERT_TRUE(wait_ended(t));
    uint32_t state = 0;
    const Item foreign[] = {0u,
                            t + (1u << 12),               // other generation
                            (t & ~0xFu) | 1u,             // port kind
                            (t & 0xFFFFF000u) | (12u << 4) | 4u,  // slot out of range
                            (t & 0xFFFFF000u) | (5u << 4) | 4u};  // slot not in use
    for (Item f : foreign) {
        EXPECT_EQ(m2k_query_task(k_, f, &state, nullptr), -1) << std::hex << f;
        EXPECT_EQ(m2k_join_task(k_, f), -1) << std::hex << f;
        if (f) {
            EXPECT_EQ(m2k_send_signal(k_, f, 8), -1) << std::hex << f;
        }
        EXPECT_EQ(m2k_delete_task(k_, f), -1) << std::hex << f;
        EXPECT_EQ(with_lock(k_, [f](M2Kernel& k) { return m2k_task_slot_locked(&k, f); }), -1) << std::hex << f;
        uint32_t bits = 0x5eed;
        EXPECT_EQ(m2k_task_signal_bits(k_, f, &bits), -1) << std::hex << f;
        EXPECT_EQ(bits, 0x5eedu) << std::hex << f;
    }
    EXPECT_EQ(m2k_task_signal_bits(k_, t, nullptr), 0);
    EXPECT_EQ(m2k_query_task(k_, t, &state, nullptr), 0);
    ASSERT_EQ(m2k_delete_task(k_, t), 0);
    EXPECT_EQ(m2k_query_task(k_, t, &state, nullptr), -1) << "deleted";

    // The slot is reused under a new generation; the old handle stays dead.
    const Item again = spawn(return_r3_fn, 100, 0);
    EXPECT_EQ(slot_of(again), slot_of(t));
    EXPECT_NE(again, t);
    ASSERT_TRUE(wait_ended(again));
    EXPECT_EQ(m2k_query_task(k_, t, &state, nullptr), -1);
    EXPECT_EQ(m2k_query_task(k_, again, &state, nullptr), 0);
}

TEST_F(TaskTest, GenerationsWrapWithinTheHandleSkippingZero) {
    with_lock(k_, [](M2Kernel& k) { return k.item_generation = M2K_GENERATION_MASK - 1; });
    const Item last = spawn(return_r3_fn, 100, 0);
    EXPECT_EQ(last >> 12, M2K_GENERATION_MASK);
    ASSERT_TRUE(wait_ended(last));
    ASSERT_EQ(m2k_delete_task(k_, last), 0);
    const Item wrapped = spawn(return_r3_fn, 100, 0);
    EXPECT_EQ(wrapped >> 12, 1u);
    EXPECT_EQ(slot_of(wrapped), slot_of(last));
    ASSERT_TRUE(wait_ended(wrapped));
    uint32_t state = 0;
    EXPECT_EQ(m2k_query_task(k_, last, &state, nullptr), -1);
    EXPECT_EQ(m2k_query_task(k_, wrapped, &state, nullptr), 0);
    EXPECT_EQ(m2k_query_task(k_, wrapped & 0xFFFu, &state, nullptr), -1) << "generation 0 is never issued";
}

TEST_F(TaskTest, TwelveTasksAtMostEndedOnesIncluded) {
    std::vector<Item> tasks;
    for (int i = 0; i < 12; ++i) {
        tasks.push_back(spawn(return_r3_fn, 100, 0));
        ASSERT_NE(tasks.back(), 0u);
    }
    for (Item t : tasks) ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(spawn(return_r3_fn, 100, 0), 0u) << "13th creation";
    ASSERT_EQ(m2k_delete_task(k_, tasks[4]), 0);
    const Item t = spawn(return_r3_fn, 100, 0);
    EXPECT_EQ(slot_of(t), 4u);
    EXPECT_EQ(m2k_create_task_ex(k_, nullptr, nullptr), 0u) << "null entry";
}

TEST_F(TaskTest, DeleteRefusesARunningTaskAndJoinWaitsForIt) {
    const Item t = spawn(block_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(t));
    EXPECT_EQ(m2k_delete_task(k_, t), -4);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m2k_send_signal(k_, t, 8);
    });
    EXPECT_EQ(m2k_join_task(k_, t), 0);
    sender.join();
    EXPECT_EQ(m2k_delete_task(k_, t), 0);
}

TEST_F(TaskTest, PriorityRules) {
    const Item t = spawn(block_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(t));
    uint8_t old = 0, now = 0;
    EXPECT_EQ(m2k_set_task_priority(k_, t, 9, 0, &old), M2K_ERR_BAD_PRIORITY);
    EXPECT_EQ(m2k_set_task_priority(k_, t, 200, 0, &old), M2K_ERR_BAD_PRIORITY);
    EXPECT_EQ(m2k_set_task_priority(k_, t, 0x1C8, 0, &old), M2K_ERR_BAD_PRIORITY) << "low 8 bits are 200";
    EXPECT_EQ(m2k_set_task_priority(k_, t, 0x10A, 0, &old), 100) << "low 8 bits are 10";
    EXPECT_EQ(old, 100);
    EXPECT_EQ(m2k_set_task_priority(k_, t, 250, 1, nullptr), 10) << "forced";
    EXPECT_EQ(m2k_task_priority(k_, t, &now), 0);
    EXPECT_EQ(now, 250);
    EXPECT_EQ(m2k_task_priority(k_, t, nullptr), -1);
    m2k_send_signal(k_, t, 8);
}

// A child that fails: its creator gets 0x10, the message it held is replied
// with the holder-ended result, its semaphore passes on, and the exit message
// reaches the notify port.
EventLog g_log;
uint32_t g_sem = 0;
uint32_t g_reply_port_slot = 0;

// Message 300 held by the calling task, as if it had been received from a
// port and not replied; the reply port is a port slot or none (-1).
void hold_message_300(int32_t port_index, int32_t reply_slot) {
    const Item self = m2k_current_task_item(g_kernel);
    with_lock(g_kernel, [&](M2Kernel& k) {
        KernelMessage& m = k.messages[300];
        m = KernelMessage{};
        m.generation = m2k_next_generation_locked(&k);
        m.state = M2K_MSG_HELD;
        m.holder = self;
        m.port_index = port_index;
        m.queue_link = -1;
        if (reply_slot >= 0)
            m.reply_port = (k.ports[reply_slot].generation << 12) | (static_cast<uint32_t>(reply_slot) << 4) | 1;
        return 0;
    });
}

uint64_t failing_child_fn(PPCContext* ctx) {
    hold_message_300(-1, static_cast<int32_t>(g_reply_port_slot));
    g_log.add(m2k_lock_semaphore(g_kernel, g_sem, 1) == 1 ? "C-locked" : "C-lockfail");
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = static_cast<uint32_t>(-1);
    return 0;
}

uint64_t parent_fn(PPCContext* ctx) {
    auto* child_rec = reinterpret_cast<GuestTaskRecord*>(static_cast<uintptr_t>(ctx->r[3]) |
                                                         (static_cast<uintptr_t>(ctx->r[4]) << 32));
    const Item child = m2k_create_task_ex_priority(g_kernel, run_guest_record, child_rec, 100);
    // The test thread polls the record: it is written and read under the
    // kernel's lock.
    with_lock(g_kernel, [&](M2Kernel&) { return child_rec->task_item = child; });
    g_log.add("P-created");
    const int32_t got = m2k_wait_signal(g_kernel, M2K_SIGNAL_CHILD_ENDED);
    g_log.add(got == 0x10 ? "P-child-ended" : "P-bad");
    ctx->r[3] = 0;
    return 0;
}

uint64_t sem_waiter_fn(PPCContext* ctx) {
    const char name = static_cast<char>(ctx->r[3]);
    const int32_t rc = m2k_lock_semaphore(g_kernel, g_sem, ctx->r[4]);
    g_log.add(std::string(1, name) + (rc == 1 ? "-got" : "-fail"));
    m2k_wait_signal(g_kernel, 0x200);
    m2k_unlock_semaphore(g_kernel, g_sem);
    ctx->r[3] = 0;
    return 0;
}

int32_t make_port(M2Kernel* k, uint32_t slot, uint32_t signal) {
    return with_lock(k, [&](M2Kernel& kk) {
        KernelPort& p = kk.ports[slot];
        p = KernelPort{};
        p.generation = m2k_next_generation_locked(&kk);
        p.in_use = 1;
        p.queue_head = -1;
        p.queue_tail = -1;
        p.signal_mask = signal;
        return static_cast<int32_t>((p.generation << 12) | (slot << 4) | 1);
    });
}

TEST_F(TaskTest, AFailingTaskCleansUpAfterItself) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    g_reply_port_slot = 5;
    make_port(k_, 5, 0x100);
    const Item notify_port = static_cast<Item>(make_port(k_, 6, 0x10000));

    records_.emplace_back();
    GuestTaskRecord& child = records_.back();
    child.host_function = failing_child_fn;
    const auto addr = reinterpret_cast<uintptr_t>(&child);
    const Item parent = spawn(parent_fn, 100, static_cast<uint32_t>(addr), static_cast<uint32_t>(addr >> 32));
    auto child_item = [&] { return with_lock(k_, [&](M2Kernel&) { return child.task_item; }); };
    ASSERT_TRUE(wait_until([&] { return child_item() != 0 && waiting_for_signals(child_item()); }));
    const Item c = child.task_item;
    spawned_.push_back(c);
    // Exit notification is set on the slot as the notify form would.
    with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(c)].exit_notify_port = notify_port; });

    const Item w1 = spawn(sem_waiter_fn, 100, 'A', 1);
    ASSERT_TRUE(wait_until([&] { return with_lock(k_, [](M2Kernel& k) { return k.semaphores[1].waiter_count; }) == 1; }));
    const Item w2 = spawn(sem_waiter_fn, 100, 'B', 3);
    ASSERT_TRUE(wait_until([&] { return with_lock(k_, [](M2Kernel& k) { return k.semaphores[1].waiter_count; }) == 2; }));

    m2k_send_signal(k_, c, 8);
    ASSERT_TRUE(wait_ended(c));
    ASSERT_TRUE(wait_ended(parent));
    uint32_t state = 0, status = 0;
    m2k_query_task(k_, c, &state, &status);
    EXPECT_EQ(state, M2K_TASK_FAILED);
    EXPECT_EQ(static_cast<int32_t>(status), -1);

    // Semaphore: the exclusive waiter alone owns it; the shared one still waits.
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(w1); }));
    with_lock(k_, [&](M2Kernel& k) {
        EXPECT_EQ(k.semaphores[1].owner, w1);
        EXPECT_EQ(k.semaphores[1].waiter_count, 1);
        EXPECT_EQ(k.semaphores[1].waiter_ids[0], w2);
        // The held message went back to its reply port.
        const KernelMessage& m = k.messages[300];
        EXPECT_EQ(m.state, M2K_MSG_QUEUED);
        EXPECT_EQ(m.reply_flag, 1);
        EXPECT_EQ(m.result, M2K_ERR_HOLDER_ENDED);
        EXPECT_EQ(k.ports[5].queued_count, 1u);
        EXPECT_EQ(k.ports[5].queue_head, m2k_queue_link_encode(300));
        EXPECT_NE(k.host_pending_signals & 0x100, 0u) << "host-owned port raises the host's bit";
        // The exit message: own item in both words (notify word 0), status as result.
        const int32_t head = m2k_queue_link_decode(k.ports[6].queue_head);
        EXPECT_GE(head, 0);
        if (head >= 0) {
            const KernelMessage& e = k.messages[head];
            EXPECT_EQ(e.data1, c);
            EXPECT_EQ(e.data2, c);
            EXPECT_EQ(e.result, -1);
            EXPECT_EQ(e.state, M2K_MSG_QUEUED);
        }
        return 0;
    });
    m2k_send_signal(k_, w1, 9);
    ASSERT_TRUE(wait_ended(w1));
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(w2); }));
    m2k_send_signal(k_, w2, 9);
    ASSERT_TRUE(wait_ended(w2));
    EXPECT_EQ(g_log.snapshot(),
              (std::vector<std::string>{"P-created", "C-locked", "A-got", "P-child-ended", "B-got"}));
}

// Holds a message whose port index is one past the last port, as a restored
// save state may carry, and ends.
uint64_t out_of_range_holder_fn(PPCContext* ctx) {
    hold_message_300(static_cast<int32_t>(M2K_MAX_PORTS), -1);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(TaskTest, AHeldMessageWithAnOutOfRangePortTouchesNoOtherItem) {
    // The record right after the last port: a message in use whose words
    // would be taken for a port if the index were not bounded.
    KernelMessage before{};
    with_lock(k_, [&](M2Kernel& k) {
        KernelMessage& m = k.messages[0];
        m = KernelMessage{};
        m.generation = m2k_next_generation_locked(&k);
        m.state = M2K_MSG_IDLE;
        m.port_index = m.queue_link = -1;
        m.value1 = 0x11111111u;
        m.value2 = 0x22222222u;
        m.reply_port = 0x33333333u;
        before = m;
        return 0;
    });
    const Item t = spawn(out_of_range_holder_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    with_lock(k_, [&](M2Kernel& k) {
        EXPECT_EQ(k.messages[300].state, M2K_MSG_FREE) << "no reply port: the message is freed";
        EXPECT_EQ(std::memcmp(&k.messages[0], &before, sizeof before), 0);
        EXPECT_EQ(k.messages[0].value2, 0x22222222u);
        m2k_free_message_locked(&k, 0);
        return 0;
    });
}

// Takes the semaphore shared and ends without giving it back.
uint64_t shared_quitter_fn(PPCContext* ctx) {
    g_log.add(m2k_lock_semaphore(g_kernel, g_sem, 3) == 1 ? "H-got" : "H-fail");
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(TaskTest, AnEndedSharedHolderNeverInheritsTheSemaphore) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    auto sem = [&] { return with_lock(k_, [](M2Kernel& k) { return k.semaphores[1]; }); };
    const Item owner = spawn(sem_waiter_fn, 100, 'O', 3);
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(owner); }));
    const Item holder = spawn(shared_quitter_fn, 100);
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(holder); }));
    const Item writer = spawn(sem_waiter_fn, 100, 'W', 1);
    ASSERT_TRUE(wait_until([&] { return sem().waiter_count == 1; }));

    m2k_send_signal(k_, holder, 8);
    ASSERT_TRUE(wait_ended(holder));
    KernelSemaphore s = sem();
    EXPECT_EQ(s.owner, owner);
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) EXPECT_EQ(s.holder_counts[i], 0u) << i;

    m2k_send_signal(k_, owner, 9);  // the owner unlocks: the writer is next
    ASSERT_TRUE(wait_ended(owner));
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(writer); }));
    s = sem();
    EXPECT_EQ(s.owner, writer);
    EXPECT_EQ(s.shared_mode, 0);
    EXPECT_EQ(s.waiter_count, 0);
    m2k_send_signal(k_, writer, 9);
    ASSERT_TRUE(wait_ended(writer));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"O-got", "H-got", "W-got"}));
    EXPECT_EQ(sem().owner, 0u);
}

TEST_F(TaskTest, TaskCreatedByAHostThreadSignalsNobody) {
    const Item t = spawn(return_r3_fn, 100, 0);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals; }), 0u);
}

uint64_t reclaim_fn(PPCContext* ctx) {
    const Item self = m2k_current_task_item(g_kernel);
    with_lock(g_kernel, [&](M2Kernel& k) {
        KernelPort& p = k.ports[3];
        p = KernelPort{};
        p.generation = m2k_next_generation_locked(&k);
        p.in_use = 1;
        p.queue_head = p.queue_tail = -1;
        p.owner = self;
        p.signal_mask = 0x1000;
        p.signal_owned = 1;
        k.tasks[slot_of(self)].allocated_signals |= 0x1000;
        for (uint32_t i : {10u, 11u}) {
            KernelMessage& m = k.messages[i];
            m = KernelMessage{};
            m.generation = m2k_next_generation_locked(&k);
            m.state = M2K_MSG_IDLE;
            m.creator = self;
            m.port_index = m.queue_link = -1;
        }
        return 0;
    });
    const Item made = m2k_create_msg(g_kernel, 0);  // the task's own, made the ordinary way
    // Another of its own, left queued on the port named by r3.
    const Item queued = m2k_create_msg(g_kernel, 0);
    const bool sent = m2k_send_msg_item(g_kernel, ctx->r[3], queued, 0, 0) == 0;
    ctx->r[3] = sent ? static_cast<uint32_t>(m2k_reclaim_current_task_items(g_kernel)) : 0xdead;
    ctx->r[4] = m2k_signal_allocated_mask(g_kernel);
    ctx->r[5] = static_cast<uint32_t>(m2k_message_info(g_kernel, made, nullptr, nullptr, nullptr, nullptr));
    return 0;
}

TEST_F(TaskTest, ReclaimFreesTheTasksPortsAndMessages) {
    EXPECT_EQ(m2k_reclaim_current_task_items(k_), -1) << "not a task";
    const Item host_port = m2k_create_msgport(k_);  // not the task's: it stays
    ASSERT_NE(host_port, 0u);
    const Item host_req = m2k_create_ioreq(k_);  // in use, but not the task's: it stays
    ASSERT_NE(host_req, 0u);
    const Item t = spawn(reclaim_fn, 100, host_port);
    EXPECT_EQ(m2k_join_task(k_, t), 5);
    EXPECT_EQ(m2k_ioreq_device(k_, host_req, nullptr), 0) << "the host's request handle is still good";
    with_lock(k_, [&](M2Kernel& k) {
        EXPECT_EQ(k.ports[slot_of(host_port)].in_use, 1);
        EXPECT_EQ(k.ports[slot_of(host_port)].queued_count, 0u) << "the task's queued message is taken off";
        EXPECT_EQ(k.ports[slot_of(host_port)].queue_head, -1);
        EXPECT_EQ(k.ioreqs[slot_of(host_req)].in_use, 1);
        EXPECT_EQ(k.ports[3].in_use, 0);
        EXPECT_EQ(k.messages[10].state, M2K_MSG_FREE);
        EXPECT_EQ(k.messages[11].state, M2K_MSG_FREE);
        return 0;
    });
    EXPECT_EQ(records_.back().context.r[4] & 0x1000, 0u) << "the port's own signal bit is released";
    EXPECT_EQ(static_cast<int32_t>(records_.back().context.r[5]), M2K_ERR_DEAD) << "a message it created is freed";
}

TEST_F(TaskTest, RehydrateStartsOnlyRestorableSlots) {
    const Item t = spawn(block_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(t));
    EXPECT_EQ(m2k_rehydrate_task_ex(k_, t, run_guest_record, &records_.back()), -4) << "entry already set";
    EXPECT_EQ(m2k_rehydrate_task_ex(k_, t, nullptr, nullptr), -1);
    EXPECT_EQ(m2k_rehydrate_task_ex(k_, t + 0x1000, run_guest_record, &records_.back()), M2K_ERR_DEAD) << "stale";
    EXPECT_EQ(pthread_mutex_trylock(&k_->mutex), 0) << "a refused restore leaves the kernel lock free";
    pthread_mutex_unlock(&k_->mutex);
    m2k_send_signal(k_, t, 8);
    ASSERT_TRUE(wait_ended(t));

    // A slot restored as "started, no entry" comes back on a new thread.
    records_.emplace_back();
    GuestTaskRecord& rec = records_.back();
    rec.host_function = return_r3_fn;
    rec.first_argument = 42;
    const auto restore_slot = [this](uint32_t slot) {
        return with_lock(k_, [slot](M2Kernel& k) {
            KernelTaskSlot& s = k.tasks[slot];
            s = KernelTaskSlot{};
            s.generation = m2k_next_generation_locked(&k);
            s.in_use = 1;
            s.priority = 100;
            s.quantum = s.remaining_quantum = M2K_QUANTUM_TICKS;
            s.allocated_signals = M2K_TASK_RESERVED_SIGNALS;
            return m2k_task_item_locked(&k, slot);
        });
    };
    const Item restored = restore_slot(7);
    EXPECT_EQ(m2k_rehydrate_task_ex_continuation(k_, restored, run_guest_record, &rec), -4) << "was not running";
    ASSERT_EQ(m2k_rehydrate_task_ex(k_, restored, run_guest_record, &rec), 0);
    spawned_.push_back(restored);
    EXPECT_EQ(m2k_join_task(k_, restored), 42);

    // A restored task whose thread cannot start is refused and left failed.
    const Item unstarted = restore_slot(8);
    m2k_fail_thread_start_after(k_, 0);
    EXPECT_EQ(m2k_rehydrate_task_ex(k_, unstarted, run_guest_record, &rec), M2K_ERR_STATE);
    uint32_t state = 0, status = 0;
    EXPECT_EQ(m2k_query_task(k_, unstarted, &state, &status), 0);
    EXPECT_EQ(state, M2K_TASK_FAILED);
    EXPECT_EQ(static_cast<int32_t>(status), M2K_ERR_STATE);
    EXPECT_EQ(m2k_join_task(k_, unstarted), M2K_ERR_STATE);
    EXPECT_EQ(m2k_delete_task(k_, unstarted), 0);
}

// Restored tasks are ready from their restore, in restore order, before
// their threads run: until each has had its turn the guest is not idle,
// and the kernel's order (priority, then restore order), not the order in
// which the threads happen to start, says who runs first.
EventLog g_restored_log;

uint64_t log_name_fn(PPCContext* ctx) {
    g_restored_log.add(std::string(1, static_cast<char>(ctx->r[3])));
    ctx->r[3] = 0;
    return 0;
}

TEST_F(TaskTest, RestoredTasksAreReadyInTheKernelsOrderBeforeTheirThreadsRun) {
    g_restored_log.clear();
    const struct {
        uint32_t slot;
        uint8_t priority;
        char name;
    } restored[] = {{7, 100, 'a'}, {5, 100, 'b'}, {9, 150, 'c'}};
    m2k_hold_launches(k_, 1);
    // The gate opens on every way out, a failed assertion's included.
    struct Open {
        M2Kernel* k;
        ~Open() { m2k_hold_launches(k, 0); }
    } open{k_};
    for (const auto& r : restored) {
        records_.emplace_back();
        GuestTaskRecord& rec = records_.back();
        rec.host_function = log_name_fn;
        rec.first_argument = static_cast<uint32_t>(r.name);
        const Item item = with_lock(k_, [&](M2Kernel& k) {
            KernelTaskSlot& s = k.tasks[r.slot];
            s = KernelTaskSlot{};
            s.generation = m2k_next_generation_locked(&k);
            s.in_use = 1;
            s.priority = r.priority;
            s.quantum = s.remaining_quantum = M2K_QUANTUM_TICKS;
            s.allocated_signals = M2K_TASK_RESERVED_SIGNALS;
            return m2k_task_item_locked(&k, r.slot);
        });
        ASSERT_EQ(m2k_rehydrate_task_ex(k_, item, run_guest_record, &rec), 0);
        spawned_.push_back(item);
    }
    // The threads wait at the launch gate: none has run a step of its own.
    with_lock(k_, [](M2Kernel& k) {
        for (uint32_t slot : {7u, 5u, 9u}) EXPECT_EQ(k.tasks[slot].ready, 1) << "slot " << slot;
        EXPECT_LT(k.tasks[7].ready_sequence, k.tasks[5].ready_sequence) << "restore order";
        EXPECT_EQ(m2k_ready_head_locked(&k, -1), 9) << "the higher priority goes first";
        return 0;
    });
    m2k_hold_launches(k_, 0);
    for (Item t : spawned_) ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(g_restored_log.snapshot(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(KernelRecord, RestartContinuesGenerationsOnlyForTheSameRecord) {
    static M2Kernel a, b;
    m2k_init(&a);
    // A repeat of this test restarts the same record: its count goes on from
    // where the last run left it.
    const uint32_t start = a.item_generation;
    with_lock(&a, [](M2Kernel& k) { return m2k_next_generation_locked(&k) + m2k_next_generation_locked(&k); });
    m2k_destroy(&a);
    EXPECT_EQ(m2k_lock(&a), -1) << "dead kernel";
    EXPECT_EQ(m2k_create_semaphore(&a), 0);
    m2k_init(&a);
    EXPECT_EQ(a.item_generation, start + 2u);
    m2k_init(&b);
    EXPECT_EQ(b.item_generation, 0u);
    EXPECT_EQ(m2k_lock(nullptr), -1);
    m2k_destroy(&a);
    m2k_destroy(&b);
    m2k_destroy(&b);  // already dead: ignored
    m2k_destroy(nullptr);
}

// The restart table keeps 32 records: once full, each record that ends
// replaces the oldest, so of 64 ended kernels the last 32 continue their
// generations and the first 32 start again from zero.
TEST(KernelRecord, AFullRestartTableKeepsTheLast32Records) {
    constexpr uint32_t kKernels = 64;
    std::vector<std::unique_ptr<M2Kernel>> kernels;
    for (uint32_t i = 0; i < kKernels; ++i) {
        kernels.push_back(std::make_unique<M2Kernel>());
        m2k_init(kernels.back().get());
        kernels.back()->item_generation = 100 + i;
    }
    for (auto& k : kernels) m2k_destroy(k.get());
    for (uint32_t i = 0; i < kKernels; ++i) {
        m2k_init(kernels[i].get());
        EXPECT_EQ(kernels[i]->item_generation, i < 32 ? 0u : 100 + i) << "kernel " << i;
    }
    for (auto& k : kernels) {
        k->item_generation = 0;
        m2k_destroy(k.get());
    }
}

// A fresh kernel links nothing: every port's queue is empty and every
// message record belongs to no port and links to no other, the form a saved
// kernel keeps its unused records in.
TEST(KernelRecord, AFreshKernelsPortsAndMessagesAreUnlinked) {
    auto k = std::make_unique<M2Kernel>();
    std::memset(static_cast<void*>(k.get()), 0x5A, sizeof(M2Kernel));
    m2k_init(k.get());
    uint32_t linked_ports = 0, linked_messages = 0;
    for (const KernelPort& p : k->ports) linked_ports += p.queue_head != -1 || p.queue_tail != -1;
    for (const KernelMessage& m : k->messages) linked_messages += m.port_index != -1 || m.queue_link != -1;
    EXPECT_EQ(linked_ports, 0u);
    EXPECT_EQ(linked_messages, 0u);
    m2k_destroy(k.get());
}

// A thread is the caller task of a kernel only with a live slot of that
// kernel's own table bound; a slot of another kernel is no task of this one.
TEST(KernelRecord, TheCallerIsALiveTaskSlotOfTheSameKernel) {
    auto a = std::make_unique<M2Kernel>();
    auto b = std::make_unique<M2Kernel>();
    m2k_init(a.get());
    m2k_init(b.get());
    a->tasks[3].in_use = 1;
    a->tasks[3].generation = 7;
    b->tasks[3].in_use = 1;
    const struct {
        M2Kernel* bound;
        KernelTaskSlot* slot;
        Item item;
    } cases[] = {{a.get(), &a->tasks[3], (7u << 12) | (3u << 4) | M2K_KIND_TASK},
                 {a.get(), &a->tasks[4], 0},  // not in use
                 {a.get(), &b->tasks[3], 0},  // another kernel's table
                 {b.get(), &a->tasks[3], 0}};
    for (const auto& c : cases) {
        m2k_set_current_task(c.bound, c.slot);
        const KernelTaskSlot* caller = m2k_caller_task_locked(a.get());
        const bool right = caller == (c.item ? c.slot : nullptr);
        // The item is built from the slot's place in the table: asked only
        // of a caller that is in it.
        const Item item = right ? m2k_caller_item_locked(a.get()) : 0;
        m2k_set_current_task(nullptr, nullptr);
        EXPECT_TRUE(right) << std::hex << c.item;
        EXPECT_EQ(item, c.item);
    }
    m2k_destroy(a.get());
    m2k_destroy(b.get());
}

// Threads asleep on a condition (glibc counts them in its waiter references).
bool has_sleepers(pthread_cond_t& cond) { return (__atomic_load_n(&cond.__data.__wrefs, __ATOMIC_ACQUIRE) >> 3) > 0; }

// A host thread waits on a port of k without a deadline, and another ends
// the kernel once the waiter sleeps. `returned` is false when either thread
// is still in the kernel after the bound: both are then left running with k,
// which the caller must not free.
struct EndUnderAWaiter {
    bool blocked = false, returned = false;
    int32_t rc = 1;
};
EndUnderAWaiter end_under_a_port_waiter(M2Kernel* k, Item port) {
    struct Shared {
        std::atomic<int32_t> rc{1};
        std::atomic<bool> waited{false}, destroyed{false};
    };
    const auto shared = std::make_shared<Shared>();
    std::thread waiter([k, port, shared] {
        shared->rc = m2k_wait_port(k, port);
        shared->waited = true;
    });
    EndUnderAWaiter e;
    e.blocked = kt::wait_until([&] { return has_sleepers(k->cond); });
    std::thread ender([k, shared] {
        m2k_destroy(k);
        shared->destroyed = true;
    });
    e.returned = kt::wait_until([&] { return shared->waited.load() && shared->destroyed.load(); });
    if (!e.returned) {
        waiter.detach();
        ender.detach();
        return e;
    }
    waiter.join();
    ender.join();
    e.rc = shared->rc.load();
    return e;
}

// A host thread waiting on a port without a deadline is woken by the
// kernel's end and answered as for a dead kernel; the end itself returns,
// told by the waiter that it is out, not by its own bound running out.
TEST(KernelRecord, TheKernelsEndWakesAHostThreadWaitingOnAPort) {
    auto* k = new M2Kernel;
    m2k_init(k);
    const Item port = m2k_create_msgport(k);
    ASSERT_NE(port, 0u);
    testing::internal::CaptureStderr();
    const EndUnderAWaiter e = end_under_a_port_waiter(k, port);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.returned) << "the waiter was not woken by the kernel's end";
    EXPECT_EQ(err.find("[kernel] ending with"), std::string::npos) << err;
    EXPECT_TRUE(e.blocked) << "the waiter never came to wait on the port";
    EXPECT_EQ(e.rc, M2K_ERR_DEAD);
    delete k;
}

// Whether thread tid sleeps in the kernel (a blocked lock's futex wait).
bool thread_sleeps(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    return close && close[1] == ' ' && close[2] == 'S';
}

// A caller queued on the lock behind the kernel's end (it saw the kernel
// live before the end began) takes the lock once the end lets it go, finds
// the kernel ended and leaves; only then does the end return.
TEST(KernelRecord, ACallerQueuedBehindTheEndFindsTheKernelEnded) {
    auto* k = new M2Kernel;
    m2k_init(k);
    ASSERT_EQ(m2k_lock(k), 0);
    struct Shared {
        std::atomic<int32_t> rc{1};
        std::atomic<pid_t> ender_tid{0}, caller_tid{0};
        std::atomic<bool> destroyed{false}, locked{false};
    };
    const auto shared = std::make_shared<Shared>();
    // The end comes first to the held lock, the caller second, so the end
    // is woken first when the lock is let go.
    std::thread ender([k, shared] {
        shared->ender_tid = static_cast<pid_t>(syscall(SYS_gettid));
        m2k_destroy(k);
        shared->destroyed = true;
    });
    ASSERT_TRUE(kt::wait_until([&] { return shared->ender_tid != 0 && thread_sleeps(shared->ender_tid); }));
    std::thread caller([k, shared] {
        shared->caller_tid = static_cast<pid_t>(syscall(SYS_gettid));
        shared->rc = m2k_lock(k);
        shared->locked = true;
    });
    const bool queued = kt::wait_until([&] {
        return __atomic_load_n(&k->entering, __ATOMIC_SEQ_CST) == 1 && shared->caller_tid != 0 &&
               thread_sleeps(shared->caller_tid);
    });
    m2k_unlock(k);
    const bool returned = kt::wait_until([&] { return shared->locked.load() && shared->destroyed.load(); });
    if (!returned) {
        ender.detach();
        caller.detach();
        FAIL() << "the queued caller or the end is still in the kernel";  // k stays with them
    }
    ender.join();
    caller.join();
    EXPECT_TRUE(queued) << "the caller never queued on the lock";
    EXPECT_EQ(shared->rc.load(), M2K_ERR_DEAD);
    EXPECT_EQ(k->entering, 0u);
    delete k;
}

// A waiter the kernel's end woke, still on its way back to the lock, finds
// the lock standing: the end waits on its condition until the waiter is out
// of its wait. The waiter is held just after its wake (a gate's wait) until
// the end either waits or has torn the lock down.
namespace slow_waker {
M2Kernel* g_k = nullptr;
std::atomic<int> g_torn{-1};
int hold_after_wake(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    const int rc = pthread_cond_wait(cond, mutex);
    if (cond != &g_k->cond || __atomic_load_n(&g_k->live, __ATOMIC_ACQUIRE)) return rc;
    pthread_mutex_unlock(mutex);
    // Destroying the condition marks it (bit 2 of its waiter references).
    const auto torn = [] { return (__atomic_load_n(&g_k->cond.__data.__wrefs, __ATOMIC_ACQUIRE) & 4u) != 0; };
    kt::wait_until([&] { return torn() || has_sleepers(g_k->cond); });
    g_torn = torn() ? 1 : 0;
    if (torn()) pthread_mutex_init(mutex, nullptr);  // only so that this thread can leave
    pthread_mutex_lock(mutex);
    return rc;
}
}  // namespace slow_waker

TEST(KernelRecord, TheKernelsEndKeepsItsLockUntilAWokenWaiterIsBack) {
    auto* k = new M2Kernel;
    m2k_init(k);
    const Item port = m2k_create_msgport(k);
    ASSERT_NE(port, 0u);
    slow_waker::g_k = k;
    slow_waker::g_torn = -1;
    tessel::diag::GateHooks gate;
    gate.cond_wait = slow_waker::hold_after_wake;
    tessel::diag::install_gate(gate);
    const EndUnderAWaiter e = end_under_a_port_waiter(k, port);
    tessel::diag::install_gate({});
    ASSERT_TRUE(e.returned) << "the waiter or the end never returned";
    EXPECT_TRUE(e.blocked) << "the waiter never came to wait on the port";
    EXPECT_EQ(e.rc, M2K_ERR_DEAD);
    EXPECT_EQ(slow_waker::g_torn.load(), 0) << "the end tore its lock down under a waiter still waking";
    delete k;
}

// A caller that waited for the lock of a kernel that ended meanwhile is
// refused and leaves the lock free.
TEST(KernelRecord, ALockTakenAfterTheKernelEndedIsRefusedAndReleased) {
    M2Kernel k;
    m2k_init(&k);
    ASSERT_EQ(m2k_lock(&k), 0);
    std::atomic<int32_t> late{1};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        late = m2k_lock(&k);
        done = true;
    });
    // The waiter sleeps on the lock once the mutex counts a waiter.
    const bool blocked = kt::wait_until([&] { return __atomic_load_n(&k.mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; });
    __atomic_store_n(&k.live, 0, __ATOMIC_RELEASE);  // as the kernel's end stores it
    m2k_unlock(&k);
    const bool returned = kt::wait_until([&] { return done.load(); });
    if (!returned) {
        waiter.detach();
        FAIL() << "the waiting caller never returned";
    }
    waiter.join();
    EXPECT_TRUE(blocked) << "the caller never came to wait on the lock";
    EXPECT_EQ(late.load(), M2K_ERR_DEAD);
    EXPECT_EQ(pthread_mutex_trylock(&k.mutex), 0) << "the refused caller left the lock taken";
    pthread_mutex_unlock(&k.mutex);
    k.live = 1;
    m2k_destroy(&k);
}

// With the lock statistics on, a caller that found the lock taken is
// counted as a wait at its own site and against the site that held the
// lock; the report lists each such site once and then starts its wait
// totals afresh. Run in a process of its own: the statistics are switched
// on by the environment before the first lock of the process.
TEST(KernelRecord, LockStatisticsNameTheHolderAndTheWaiterOfAContendedLock) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        auto* k = new M2Kernel;
        m2k_init(k);
        CHECK_THAT(c, m2_kernel_lock_diag_enabled() == 1);
        for (int i = 0; i < 2; ++i) {
            if (m2k_lock(k) == 0) m2k_unlock(k);
        }
        CHECK_THAT(c, m2k_lock(k) == 0);
        std::thread waiter([k] {
            if (m2k_lock(k) == 0) m2k_unlock(k);
        });
        const bool blocked =
            boot_test::wait_until([k] { return __atomic_load_n(&k->mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; });
        m2k_unlock(k);
        waiter.join();
        CHECK_THAT(c, blocked);
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        const std::string first = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        const std::string again = testing::internal::GetCapturedStdout();
        const std::regex report(
            "\\[kernel-lock\\] acquisitions=4 blocked=1 wait_total_ms=[0-9.]+\n"
            "\\[kernel-lock\\] holder\\[0\\] 0x[0-9a-f]+ acq=1 owner_waits=1 owner_wait_ms=[0-9.]+ max_us=[0-9.]+\n"
            "\\[kernel-lock\\] waiter\\[0\\] 0x[0-9a-f]+ acq=1 waits=1 wait_ms=[0-9.]+\n");
        CHECK_THAT(c, std::regex_match(first, report));
        const std::regex quiet("\\[kernel-lock\\] acquisitions=4 blocked=1 wait_total_ms=[0-9.]+\n");
        CHECK_THAT(c, std::regex_match(again, quiet));
        if (!std::regex_match(first, report) || !std::regex_match(again, quiet))
            std::fprintf(stderr, "%s%s", first.c_str(), again.c_str());
        m2k_destroy(k);
        delete k;
    });
}

// Without a kernel every task call answers as for a dead one.
TEST(KernelRecord, TaskCallsWithoutAKernelAnswerDead) {
    uint8_t byte_out = 0x5e;
    uint32_t word_out = 0x5eed;
    const Item task = 0x1014;
    GuestTaskRecord rec{};
    const int32_t dead[] = {
        m2k_join_task(nullptr, task),
        m2k_query_task(nullptr, task, &word_out, &word_out),
        m2k_delete_task(nullptr, task),
        m2k_task_priority(nullptr, task, &byte_out),
        m2k_set_task_priority(nullptr, task, 50, 1, &byte_out),
        m2k_reclaim_current_task_items(nullptr),
        m2k_rehydrate_task_ex(nullptr, task, run_guest_record, &rec),
        m2k_rehydrate_task_ex_continuation(nullptr, task, run_guest_record, &rec),
        m2k_abandon_held_launches(nullptr, 0),
    };
    for (const int32_t rc : dead) EXPECT_EQ(rc, -1);
    EXPECT_EQ(m2k_create_task_ex(nullptr, run_guest_record, &rec), 0u);
    EXPECT_EQ(m2k_current_task_item(nullptr), 0u);
    m2k_hold_launches(nullptr, 1);
    m2k_fail_thread_start_after(nullptr, 0);
    EXPECT_EQ(byte_out, 0x5e);
    EXPECT_EQ(word_out, 0x5eedu);
}

// Once the kernel is destroyed every call answers as for a dead kernel and
// leaves its records byte for byte as they were, though each item it names
// was live at the end: nothing is read as live, queued, completed or freed.
TEST_F(KernelTest, DestroyedKernelRefusesEveryCallAndKeepsItsRecords) {
    const Item task = spawn(return_r3_fn, 100, 5);
    ASSERT_TRUE(wait_ended(task));
    const Item port = m2k_create_msgport(k_);
    const M2kTag reply_tags[] = {{10, port}};
    const Item done = m2k_create_ioreq_va(k_, reply_tags, 1);
    ASSERT_EQ(m2k_send_io(k_, done, 1, 2), 0);  // its reply waits on the port
    const Item flying = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_io(k_, flying, 3, 4), 0);
    const Item msg = m2k_create_msg_limited(k_, port);
    ASSERT_EQ(m2k_send_msg_item(k_, port, msg, 6, 7), 0);
    const int32_t sem = m2k_create_semaphore(k_);
    ASSERT_EQ(m2k_lock_semaphore(k_, static_cast<uint32_t>(sem), 0), 1);
    const int32_t bit = m2k_alloc_signal(k_, -1);
    ASSERT_GE(bit, 0);
    ASSERT_EQ(m2k_send_signal(k_, 0, static_cast<uint32_t>(bit)), 0);
    ASSERT_NE(m2k_signal_vbl(k_), 99u);
    ASSERT_TRUE(port && done && flying && msg && sem > 0);
    m2k_destroy(k_);

    std::vector<unsigned char> before(sizeof(M2Kernel));
    std::memcpy(before.data(), static_cast<const void*>(k_), sizeof(M2Kernel));
    Item item_out = 0x5eed;
    uint32_t word_out = 0x5eed, word_out2 = 0x5eed;
    int32_t int_out = 0x5eed;
    uint8_t byte_out = 0x5e;
    uint64_t wide_out = 0x5eed;
    M2kQuantumState quantum{};
    Item items[4] = {};
    struct Call {
        const char* name;
        std::function<int64_t()> call;
        int64_t dead;
    } calls[] = {
        {"create ioreq", [&] { return m2k_create_ioreq(k_); }, 0},
        {"ioreq device", [&] { return m2k_ioreq_device(k_, done, &item_out); }, -1},
        {"ioreq reply port", [&] { return m2k_ioreq_reply_port(k_, done, &item_out); }, -1},
        {"ioreq user data", [&] { return m2k_ioreq_set_user_data(k_, done, 9); }, -1},
        {"delete ioreq", [&] { return m2k_delete_ioreq(k_, flying); }, -1},
        {"send io", [&] { return m2k_send_io(k_, done, 1, 1); }, -1},
        {"arm io", [&] { return m2k_arm_io(k_, done, 1, 1); }, -1},
        {"complete io", [&] { return m2k_complete_io(k_, flying, 5); }, -1},
        {"abort io, in flight", [&] { return m2k_abort_io(k_, flying); }, -1},
        {"abort io, done", [&] { return m2k_abort_io(k_, done); }, -1},
        {"wait io", [&] { return m2k_wait_io(k_, done); }, -1},
        {"query io", [&] { return m2k_query_io(k_, done, &word_out, &int_out); }, -1},
        {"create message", [&] { return m2k_create_msg_limited(k_, port); }, 0},
        {"delete message", [&] { return m2k_delete_msg(k_, msg); }, -1},
        {"send message", [&] { return m2k_send_msg(k_, port, 1, 2); }, -1},
        {"send message item", [&] { return m2k_send_msg_item(k_, port, msg, 1, 2); }, -1},
        {"get message", [&] { return m2k_get_msg(k_, port, &item_out, &word_out, &word_out2); }, -1},
        {"wait port any", [&] { return m2k_wait_port_any(k_, port, &item_out); }, -1},
        {"reply message", [&] { return m2k_reply_msg(k_, msg, 3); }, -1},
        {"message info", [&] { return m2k_message_info(k_, msg, &item_out, &word_out, &word_out2, &int_out); }, -1},
        {"create port", [&] { return m2k_create_msgport(k_); }, 0},
        {"delete port", [&] { return m2k_delete_msgport(k_, port); }, -1},
        {"port info", [&] { return m2k_msgport_info(k_, port, &word_out, &word_out2); }, -1},
        {"wait port", [&] { return m2k_wait_port(k_, port); }, -1},
        {"quantum state", [&] { return m2k_task_quantum_state(k_, task, &quantum); }, -1},
        {"hold begin", [&] { return m2k_host_hold_begin(k_, 1000); }, 0},
        {"boundaries", [&] { return static_cast<int64_t>(m2k_boundaries_crossed(k_)); }, 0},
        {"handoffs", [&] { return static_cast<int64_t>(m2k_run_token_handoffs(k_)); }, 0},
        {"create semaphore", [&] { return m2k_create_semaphore(k_); }, 0},
        {"lock semaphore", [&] { return m2k_lock_semaphore(k_, static_cast<uint32_t>(sem), 0); }, -1},
        {"unlock semaphore", [&] { return m2k_unlock_semaphore(k_, static_cast<uint32_t>(sem)); }, -1},
        {"alloc signal", [&] { return m2k_alloc_signal(k_, -1); }, -1},
        {"send signal", [&] { return m2k_send_signal(k_, 0, static_cast<uint32_t>(bit)); }, -1},
        {"poll signal", [&] { return m2k_poll_signal(k_, 1u << bit); }, -1},
        {"wait signal", [&] { return m2k_wait_signal(k_, 1u << bit); }, -1},
        {"wait one signal", [&] { return m2k_wait_signal_one(k_, 1u << bit); }, -1},
        {"task signal bits", [&] { return m2k_task_signal_bits(k_, task, &word_out); }, -1},
        {"allocated signals", [&] { return static_cast<int64_t>(m2k_signal_allocated_mask(k_)); }, 0},
        {"current task", [&] { return m2k_current_task_item(k_); }, 0},
        {"task priority", [&] { return m2k_task_priority(k_, task, &byte_out); }, -1},
        {"set task priority", [&] { return m2k_set_task_priority(k_, task, 50, 1, &byte_out); }, -1},
        {"query task", [&] { return m2k_query_task(k_, task, &word_out, &word_out2); }, -1},
        {"join task", [&] { return m2k_join_task(k_, task); }, -1},
        {"delete task", [&] { return m2k_delete_task(k_, task); }, -1},
        {"reclaim", [&] { return m2k_reclaim_current_task_items(k_); }, -1},
        {"abandon launches", [&] { return m2k_abandon_held_launches(k_, 0); }, -1},
        {"signal vbl", [&] { return static_cast<int64_t>(m2k_signal_vbl(k_)); }, 0},
        {"vblank count", [&] { return static_cast<int64_t>(m2k_vblank_count(k_)); }, 0},
        {"vbl completions", [&] { return static_cast<int64_t>(m2k_vbl_completions_at(k_, 1, items, &word_out, 4)); }, 0},
        {"vbl actual", [&] { return m2k_ioreq_vbl_actual(k_, done, &word_out); }, -1},
        {"metronome", [&] { return m2k_metronome_for_wait(k_, task, 0x100, &word_out, &wide_out); }, -1},
        {"note boundary", [&] { m2k_task_note_kernel_boundary(k_); return int64_t{0}; }, 0},
        {"host wait", [&] { m2k_host_wait_begin(k_); m2k_host_wait_end(k_); return int64_t{0}; }, 0},
        {"hold end", [&] { m2k_host_hold_end(k_); return int64_t{0}; }, 0},
        {"free signal",
         [&] {
             m2k_free_signal(k_, static_cast<uint32_t>(bit));
             m2k_free_signal_for_task(k_, task, 8);
             return int64_t{0};
         },
         0},
        {"hold launches", [&] { m2k_hold_launches(k_, 1); return int64_t{0}; }, 0},
        {"fail starts", [&] { m2k_fail_thread_start_after(k_, 2); return int64_t{0}; }, 0},
        {"rebase", [&] { m2k_rebase_timer_deadlines(k_); return int64_t{0}; }, 0},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(c.call(), c.dead) << c.name;
        EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(k_), sizeof(M2Kernel)), 0) << c.name;
        std::memcpy(static_cast<void*>(k_), before.data(), sizeof(M2Kernel));
    }
    EXPECT_EQ(item_out, 0x5eedu);
    EXPECT_EQ(word_out, 0x5eedu);
    EXPECT_EQ(word_out2, 0x5eedu);
    EXPECT_EQ(int_out, 0x5eed);
    EXPECT_EQ(byte_out, 0x5e);
    EXPECT_EQ(wide_out, 0x5eedu);
}

}  // namespace

namespace {

TEST(KernelLockDiag, OffByDefaultDumpPrintsOneZeroLine) {
    if (std::getenv("M2_KERNEL_LOCK_DIAG")) GTEST_SKIP() << "lock diagnostics switched on in this run";
    EXPECT_EQ(m2_kernel_lock_diag_enabled(), 0);
    ::testing::internal::CaptureStdout();
    m2_guest_kernel_lock_diag_dump();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[kernel-lock] acquisitions=0 blocked=0 wait_total_ms=0.0\n");
}

// The census taken with M2_KERNEL_LOCK_DIAG set (decided once per process,
// hence a process of its own): a one-time notice, every acquisition counted,
// and for a blocked one the site that held the lock and the site that waited;
// a dump clears the wait times it showed.
TEST(KernelLockDiag, CensusNamesTheHolderAndTheWaiterOfABlockedLock) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        M2Kernel k;
        m2k_init(&k);
        testing::internal::CaptureStderr();
        CHECK_THAT(c, m2_kernel_lock_diag_enabled() == 1);
        CHECK_THAT(c, m2_kernel_lock_diag_enabled() == 1);
        for (int i = 0; i < 3; ++i) {
            m2k_lock(&k);
            m2k_unlock(&k);
        }
        m2k_lock(&k);
        std::thread waiter([&] {
            m2k_lock(&k);
            m2k_unlock(&k);
        });
        // The waiter has found the lock taken and sleeps on it.
        CHECK_THAT(c, kt::wait_until([&] { return __atomic_load_n(&k.mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; }));
        m2k_unlock(&k);
        waiter.join();
        CHECK_THAT(c, testing::internal::GetCapturedStderr() == "[kernel-lock] diag enabled (M2_KERNEL_LOCK_DIAG)\n");
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        m2_guest_kernel_lock_diag_dump();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::regex want(
            "\\[kernel-lock\\] acquisitions=5 blocked=1 wait_total_ms=[0-9]+\\.[0-9]\n"
            "\\[kernel-lock\\] holder\\[0\\] 0x[0-9a-f]+ acq=1 owner_waits=1 owner_wait_ms=[0-9]+\\.[0-9] "
            "max_us=[0-9]+\\.[0-9]\n"
            "\\[kernel-lock\\] waiter\\[0\\] 0x[0-9a-f]+ acq=1 waits=1 wait_ms=[0-9]+\\.[0-9]\n"
            "\\[kernel-lock\\] acquisitions=5 blocked=1 wait_total_ms=[0-9]+\\.[0-9]\n");
        CHECK_THAT(c, std::regex_match(out, want));
        m2k_destroy(&k);
    });
}

// Takes the kernel lock from a call site of its own for each N: the census
// keys its sites by the caller of the lock.
template <int N>
__attribute__((noipa)) void lock_from_site(M2Kernel* k) {
    [[maybe_unused]] static volatile int which;
    which = N;
    m2k_lock(k);
}

template <int... N>
void lock_from_sites(M2Kernel* k, int site, std::integer_sequence<int, N...>) {
    ((site == N ? lock_from_site<N>(k) : void()), ...);
}

// With the lock held, starts a thread that takes it from the waiter site,
// lets it go once the thread sleeps on it and joins the thread; false when
// the thread never came to wait.
template <class Sites>
bool wait_for_and_release(M2Kernel* k, int waiter_site, Sites sites) {
    std::thread waiter([&] {
        lock_from_sites(k, waiter_site, sites);
        m2k_unlock(k);
    });
    const bool waited = kt::wait_until([&] { return __atomic_load_n(&k->mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; });
    m2k_unlock(k);
    waiter.join();
    return waited;
}

// A dump lists at most twelve holder sites and twelve waiter sites, however
// many sites blocked.
TEST(KernelLockDiag, DumpListsTwelveHoldersAndTwelveWaitersAtMost) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        M2Kernel k;
        m2k_init(&k);
        testing::internal::CaptureStderr();
        constexpr int kSites = 13;
        using Holders = std::make_integer_sequence<int, kSites>;
        using Waiters = std::make_integer_sequence<int, 2 * kSites>;
        for (int i = 0; i < kSites; ++i) {
            lock_from_sites(&k, i, Holders{});
            CHECK_THAT(c, wait_for_and_release(&k, kSites + i, Waiters{}));
        }
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, out.find("blocked=13 ") != std::string::npos);
        CHECK_THAT(c, out.find("holder[11] ") != std::string::npos);
        CHECK_THAT(c, out.find("waiter[11] ") != std::string::npos);
        CHECK_THAT(c, out.find("holder[12]") == std::string::npos);
        CHECK_THAT(c, out.find("waiter[12]") == std::string::npos);
        m2k_destroy(&k);
    });
}

// A caller that got the lock after waiting for it is its holder from then
// on: a third caller's wait is charged to it, not to the site before it.
TEST(KernelLockDiag, AWaiterThatGotTheLockIsChargedForTheNextWait) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        M2Kernel k;
        m2k_init(&k);
        testing::internal::CaptureStderr();
        using Sites = std::make_integer_sequence<int, 3>;
        auto contended = [&k] { return __atomic_load_n(&k.mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; };
        std::atomic<bool> second_holds{false}, release{false};
        lock_from_sites(&k, 0, Sites{});
        std::thread second([&] {
            lock_from_sites(&k, 1, Sites{});
            // Woken from its wait, it holds the mutex marked contended; let
            // it go and take it back plainly (the census sees neither) so
            // the third caller's wait shows in the mutex again.
            pthread_mutex_unlock(&k.mutex);
            pthread_mutex_lock(&k.mutex);
            second_holds = true;
            kt::wait_until([&] { return release.load(); });
            m2k_unlock(&k);
        });
        CHECK_THAT(c, kt::wait_until(contended));
        m2k_unlock(&k);
        CHECK_THAT(c, kt::wait_until([&] { return second_holds.load(); }));
        std::thread third([&] {
            lock_from_sites(&k, 2, Sites{});
            m2k_unlock(&k);
        });
        CHECK_THAT(c, kt::wait_until(contended));
        release = true;
        second.join();
        third.join();
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::regex want(
            "\\[kernel-lock\\] acquisitions=3 blocked=2 wait_total_ms=[0-9]+\\.[0-9]\n"
            "(\\[kernel-lock\\] holder\\[[01]\\] 0x[0-9a-f]+ acq=1 owner_waits=1 owner_wait_ms=[0-9]+\\.[0-9] "
            "max_us=[0-9]+\\.[0-9]\n){2}"
            "(\\[kernel-lock\\] waiter\\[[01]\\] 0x[0-9a-f]+ acq=1 waits=1 wait_ms=[0-9]+\\.[0-9]\n){2}");
        CHECK_THAT(c, std::regex_match(out, want));
        if (!std::regex_match(out, want)) std::fprintf(stderr, "%s", out.c_str());
        m2k_destroy(&k);
    });
}

// The census has 128 entries: once each holds a site, further sites share
// the first entry, which a dump lists like any other.
TEST(KernelLockDiag, SitesPastAFullCensusShareTheFirstEntry) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_KERNEL_LOCK_DIAG", "1", 1);
        M2Kernel k;
        m2k_init(&k);
        testing::internal::CaptureStderr();
        constexpr int kEntries = 128;
        using Sites = std::make_integer_sequence<int, kEntries + 2>;
        for (int i = 0; i < kEntries; ++i) {
            lock_from_sites(&k, i, Sites{});
            m2k_unlock(&k);
        }
        lock_from_sites(&k, kEntries, Sites{});
        CHECK_THAT(c, wait_for_and_release(&k, kEntries + 1, Sites{}));
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        m2_guest_kernel_lock_diag_dump();
        const std::regex want(
            "\\[kernel-lock\\] acquisitions=130 blocked=1 wait_total_ms=[0-9]+\\.[0-9]\n"
            "\\[kernel-lock\\] holder\\[0\\] 0x[0-9a-f]+ acq=3 owner_waits=1 owner_wait_ms=[0-9]+\\.[0-9] "
            "max_us=[0-9]+\\.[0-9]\n"
            "\\[kernel-lock\\] waiter\\[0\\] 0x[0-9a-f]+ acq=3 waits=1 wait_ms=[0-9]+\\.[0-9]\n");
        const std::string out = testing::internal::GetCapturedStdout();
        CHECK_THAT(c, std::regex_match(out, want));
        m2k_destroy(&k);
    });
}

}  // namespace

// ---- ending every task at quit ----------------------------------------------

namespace ending_tasks {

using kt::g_kernel;
using kt::selector_call;
using kt::slot_of;
using kt::wait_until;
using kt::with_lock;

// What the ending leaves a task through (the exit guard's unwind in a run).
struct Left {};
void leave_by_unwind() { throw Left{}; }

std::atomic<bool> g_may_wait{false};
std::atomic<Item> g_join_target{0};

// Waits in one kind of blocking wait (r3): 0 signals, 1 its own port, 2 a
// join of another task, 3 signals once it may (it runs, not waiting, when
// the ending is asked for). Exit status 7 when it left through the
// ending, 1 when its wait returned to it.
uint64_t wait_then_leave_fn(PPCContext* ctx) {
    const uint32_t kind = ctx->r[3];
    try {
        if (kind == 0) m2k_wait_signal(g_kernel, 0x100);
        if (kind == 1) {
            Item msg = 0;
            m2k_wait_port_any(g_kernel, m2k_create_msgport(g_kernel), &msg);
        }
        if (kind == 2) m2k_join_task(g_kernel, g_join_target.load());
        if (kind == 3) {
            while (!g_may_wait.load()) selector_call();
            m2k_wait_signal(g_kernel, 0x100);
        }
        ctx->r[3] = 1;
    } catch (const Left&) {
        ctx->r[3] = 7;
    }
    return 0;
}

// The host's teardown at quit: every task, whatever kernel wait it is in
// (signals, a port, a join) or about to enter, leaves through the given
// path with the run token, and its end is a normal one (state and exit
// status as it left them); a host thread's wait is no task's and goes on:
// its join returns each ended task's status.
class EndingTest : public kt::KernelTest {};

TEST_F(EndingTest, EndingTheTasksEndsEveryKindOfWait) {
    g_may_wait = false;
    const Item by_signal = spawn(wait_then_leave_fn, 100, 0);
    const Item by_port = spawn(wait_then_leave_fn, 100, 1);
    g_join_target = by_signal;
    const Item by_join = spawn(wait_then_leave_fn, 100, 2);
    const Item running = spawn(wait_then_leave_fn, 90, 3);
    ASSERT_TRUE(wait_blocked_on_signals(by_signal));
    ASSERT_TRUE(wait_blocked_on_port(by_port));
    ASSERT_TRUE(wait_until([&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(by_join)].awaited_task != 0; });
    }));

    m2k_end_tasks(k_, leave_by_unwind);
    g_may_wait = true;
    for (const Item t : {by_signal, by_port, by_join, running}) {
        ASSERT_TRUE(wait_ended(t)) << std::hex << t;
        uint32_t state = 0, status = 0;
        EXPECT_EQ(m2k_query_task(k_, t, &state, &status), 0);
        EXPECT_EQ(state, M2K_TASK_COMPLETED);
        EXPECT_EQ(status, 7u) << "left through the ending";
        EXPECT_EQ(m2k_join_task(k_, t), 7) << "a host thread's join is not ended";
    }
}


// Abandoning held launches returns as soon as no held thread is left: at
// once when none is, even with no time to wait.
TEST_F(TaskTest, AbandoningWithNoHeldLaunchReturnsAtOnce) {
    EXPECT_EQ(m2k_abandon_held_launches(k_, 0), 0);
    m2k_hold_launches(k_, 1);
    EXPECT_EQ(m2k_abandon_held_launches(k_, 0), 0);
    // The hold ends with it: a task started afterwards runs.
    const Item t = spawn(return_r3_fn, 100, 4);
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(m2k_join_task(k_, t), 4);
}

// Abandoning held launches ends their threads before the tasks run: their
// entries never run, the kernel forgets the threads and no mark is left for
// a later launch.
TEST(KernelLaunch, AbandonedLaunchesNeverRunTheirTasks) {
    static std::atomic<int> g_ran{0};
    M2Kernel k;
    m2k_init(&k);
    m2k_hold_launches(&k, 1);
    const auto entry = [](M2Kernel*, void*) -> int32_t {
        ++g_ran;
        return 0;
    };
    const Item a = m2k_create_task_ex_notify_priority(&k, entry, nullptr, 100, 0, 0);
    const Item b = m2k_create_task_ex_notify_priority(&k, entry, nullptr, 100, 0, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Both threads sleep at the gate (glibc counts a condition's waiters in
    // steps of 8): only the abandon's wake-up lets them leave.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&k.cond.__data.__wrefs, __ATOMIC_ACQUIRE) >= 16; }));
    const int32_t rc = m2k_abandon_held_launches(&k, 5000);
    EXPECT_EQ(rc, 0) << "the held launches were not woken";
    if (rc != 0) with_lock(&k, [](M2Kernel& kk) { return pthread_cond_broadcast(&kk.cond); });
    with_lock(&k, [&](M2Kernel& kk) {
        for (Item t : {a, b}) EXPECT_EQ(kk.tasks[slot_of(t)].has_thread, 0) << std::hex << t;
        EXPECT_EQ(kk.launch_abandon, 0u);
        EXPECT_EQ(kk.launch_hold, 0);
        return 0;
    });
    EXPECT_EQ(g_ran.load(), 0);
    m2k_destroy(&k);
}

// A created task starts from a clean slot: what a free slot still holds
// (a state load restores exit status and signals even for a free slot)
// does not reach the new task.
TEST(KernelLaunch, ACreatedTaskTakesNothingFromItsFreeSlot) {
    M2Kernel k;
    m2k_init(&k);
    m2k_hold_launches(&k, 1);
    with_lock(&k, [](M2Kernel& kk) {
        KernelTaskSlot& free_slot = kk.tasks[0];
        free_slot.exit_status = 7;
        free_slot.pending_signals = 0x300;
        free_slot.signal_wait_mask = 0x100;
        free_slot.waiting_for_signals = 1;
        free_slot.boundary_count = 9;
        free_slot.delivered_message = 0x1234;
        free_slot.awaited_task = 0x5678;
        return 0;
    });
    const Item t = m2k_create_task_ex_notify_priority(
        &k, [](M2Kernel*, void*) -> int32_t { return 0; }, nullptr, 100, 0, 0);
    ASSERT_NE(t, 0u);
    ASSERT_EQ(slot_of(t), 0u);
    uint32_t state = 0, status = 99;
    EXPECT_EQ(m2k_query_task(&k, t, &state, &status), 0);
    EXPECT_EQ(state, M2K_TASK_STARTED);
    EXPECT_EQ(status, 0u);
    with_lock(&k, [](M2Kernel& kk) {
        const KernelTaskSlot& fresh = kk.tasks[0];
        EXPECT_EQ(fresh.pending_signals, 0u);
        EXPECT_EQ(fresh.signal_wait_mask, 0u);
        EXPECT_EQ(fresh.waiting_for_signals, 0);
        EXPECT_EQ(fresh.boundary_count, 0u);
        EXPECT_EQ(fresh.delivered_message, 0u);
        EXPECT_EQ(fresh.awaited_task, 0u);
        return 0;
    });
    m2k_hold_launches(&k, 0);
    EXPECT_TRUE(wait_until([&] { return m2k_query_task(&k, t, &state, nullptr) == 0 && state == M2K_TASK_COMPLETED; }));
    m2k_destroy(&k);
}

// A launch waiting on the hold starts as soon as the hold is lifted.
TEST(KernelLaunch, LiftingTheHoldWakesAWaitingLaunch) {
    static std::atomic<int> g_ran{0};
    g_ran = 0;  // a repeated run counts afresh
    M2Kernel k;
    m2k_init(&k);
    m2k_hold_launches(&k, 1);
    const Item t = m2k_create_task_ex_notify_priority(
        &k, [](M2Kernel*, void*) -> int32_t { return ++g_ran; }, nullptr, 100, 0, 0);
    ASSERT_NE(t, 0u);
    // The task's thread sleeps on the kernel's condition (glibc counts its
    // waiters in steps of 8).
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&k.cond.__data.__wrefs, __ATOMIC_ACQUIRE) >= 8; }));
    m2k_hold_launches(&k, 0);
    const bool woke = wait_until([&] { return g_ran.load() == 1; }, 2000);
    EXPECT_TRUE(woke) << "the launch still sleeps";
    if (!woke) with_lock(&k, [](M2Kernel& kk) { return pthread_cond_broadcast(&kk.cond); });
    uint32_t state = 0;
    EXPECT_TRUE(wait_until([&] { return m2k_query_task(&k, t, &state, nullptr) == 0 && state == M2K_TASK_COMPLETED; }));
    m2k_destroy(&k);
}

// A created task is ready at once, before its thread runs: tasks of one
// priority queue in the order they were created and run in that order,
// whichever thread gets going first.
TEST(KernelLaunch, CreatedTasksAreReadyInCreationOrder) {
    static std::atomic<int> g_order[3];
    static std::atomic<int> g_next{0};
    g_next = 0;
    for (auto& o : g_order) o = -1;
    M2Kernel k;
    m2k_init(&k);
    m2k_hold_launches(&k, 1);
    Item tasks[3] = {};
    for (intptr_t i = 0; i < 3; ++i) {
        tasks[i] = m2k_create_task_ex_notify_priority(
            &k,
            [](M2Kernel*, void* arg) -> int32_t {
                g_order[g_next.fetch_add(1)] = static_cast<int>(reinterpret_cast<intptr_t>(arg));
                return 0;
            },
            reinterpret_cast<void*>(i), 100, 0, 0);
        ASSERT_NE(tasks[i], 0u);
    }
    uint64_t last_sequence = 0;
    for (const Item t : tasks) {
        M2kQuantumState q{};
        ASSERT_EQ(m2k_task_quantum_state(&k, t, &q), 0);
        EXPECT_EQ(q.ready, 1) << std::hex << t;
        EXPECT_EQ(q.preempted, 0);
        EXPECT_GT(q.ready_sequence, last_sequence) << std::hex << t;
        last_sequence = q.ready_sequence;
    }
    m2k_hold_launches(&k, 0);
    for (const Item t : tasks) {
        uint32_t state = 0;
        EXPECT_TRUE(wait_until([&] { return m2k_query_task(&k, t, &state, nullptr) == 0 && state == M2K_TASK_COMPLETED; }))
            << std::hex << t;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g_order[i].load(), i);
    m2k_destroy(&k);
}

// A task already running when launches are abandoned does not leave its
// thread: the call gives up at its time limit with -1.
TEST_F(TaskTest, AbandoningGivesUpOnARunningTaskAtTheTimeLimit) {
    // A limit of 999 ms carries into the next second of the deadline.
    for (const uint32_t limit_ms : {30u, 999u}) {
        SCOPED_TRACE(limit_ms);
        const Item t = spawn(block_fn, 100);
        ASSERT_TRUE(wait_blocked_on_signals(t));
        m2k_hold_launches(k_, 1);
        EXPECT_EQ(m2k_abandon_held_launches(k_, limit_ms), -1);
        EXPECT_EQ(m2k_send_signal(k_, t, 8), 0);
        ASSERT_TRUE(wait_ended(t));
        // The running task's slot keeps no abandon mark: the next task
        // started in it runs.
        EXPECT_EQ(m2k_join_task(k_, t), 0);
        ASSERT_EQ(m2k_delete_task(k_, t), 0);
        const Item next = spawn(return_r3_fn, 100, 6);
        ASSERT_NE(next, 0u);
        EXPECT_EQ(slot_of(next), slot_of(t));
        ASSERT_TRUE(wait_ended(next, 2000));
        EXPECT_EQ(m2k_join_task(k_, next), 6);
    }
}

}  // namespace ending_tasks
