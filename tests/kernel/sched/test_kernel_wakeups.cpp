// Waits that other tasks end: a freed port wakes everyone waiting on it, a
// task that ends hands back what it held (messages, shared semaphore holds),
// and the order in which ready tasks of one priority take the processor.
// Every wait here is bounded: a missing wake-up fails the test, it never
// hangs it.
#include <atomic>

#include "tests/kernel/sched/test_kernel_support.h"

namespace {

using namespace kt;

class WakeupTest : public KernelTest {};

// ---- a reclaimed port wakes its waiters ------------------------------------

std::atomic<Item> g_owned_port{0};

// Creates a port, waits for bit 8 (sent once the waiters are asleep), then
// reclaims its items as a guest task does when its work ends.
uint64_t port_owner_fn(PPCContext* ctx) {
    g_owned_port = m2k_create_msgport(g_kernel);
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = static_cast<uint32_t>(m2k_reclaim_current_task_items(g_kernel));
    return 0;
}

uint64_t watch_port_fn(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port(g_kernel, ctx->r[3]));
    return 0;
}

uint64_t take_from_port_fn(PPCContext* ctx) {
    Item got = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port_any(g_kernel, ctx->r[3], &got));
    return 0;
}

TEST_F(WakeupTest, ReclaimWakesEveryTaskWaitingOnTheFreedPort) {
    g_owned_port = 0;
    const Item owner = spawn(port_owner_fn, 100);
    ASSERT_TRUE(wait_until([&] { return g_owned_port.load() != 0 && waiting_for_signals(owner); }));
    const Item port = g_owned_port;
    const Item watcher = spawn(watch_port_fn, 100, port);  // waits for the queue to fill
    const Item taker = spawn(take_from_port_fn, 100, port);  // a non-owner taking from it
    ASSERT_TRUE(wait_until([&] {
        return with_lock(k_, [&](M2Kernel& k) {
            return k.tasks[slot_of(watcher)].watched_port == port && k.tasks[slot_of(taker)].waiting_on_port != 0;
        });
    }));
    ASSERT_EQ(m2k_send_signal(k_, owner, 8), 0);
    ASSERT_TRUE(wait_ended(owner, 5000));
    EXPECT_EQ(m2k_join_task(k_, owner), 1) << "the port was freed";
    ASSERT_TRUE(wait_ended(watcher, 5000)) << "the queue watcher slept on";
    ASSERT_TRUE(wait_ended(taker, 5000)) << "the non-owner waiter slept on";
    EXPECT_EQ(m2k_join_task(k_, watcher), M2K_ERR_DEAD);
    EXPECT_EQ(m2k_join_task(k_, taker), M2K_ERR_DEAD);
}

// The one predicate every wait kind is woken through.
TEST_F(WakeupTest, EachChangeEndsOnlyTheWaitsItConcerns) {
    const Item port = m2k_create_msgport(k_);
    const Item other = m2k_create_msgport(k_);
    ASSERT_TRUE(port && other);
    const Item owner_item = with_lock(k_, [&](M2Kernel& k) {
        KernelTaskSlot& t = k.tasks[3];
        t = KernelTaskSlot{};
        t.generation = m2k_next_generation_locked(&k);
        t.in_use = 1;
        t.state = M2K_TASK_RUNNING;
        k.ports[slot_of(port)].owner = m2k_task_item_locked(&k, 3);
        return m2k_task_item_locked(&k, 3);
    });
    struct Case {
        const char* name;
        void (*set)(KernelTaskSlot&, Item port);
        M2kWaitEnd what;
        bool same_port;  // the change concerns `port` (else `other`)
        bool ends;
    };
    const Case cases[] = {
        {"port wait, port gone", [](KernelTaskSlot& t, Item p) { t.waiting_on_port = 1, t.awaited_port = p; },
         M2K_WAIT_END_PORT_GONE, true, true},
        {"port wait, other port gone", [](KernelTaskSlot& t, Item p) { t.waiting_on_port = 1, t.awaited_port = p; },
         M2K_WAIT_END_PORT_GONE, false, false},
        {"queue watch, port gone", [](KernelTaskSlot& t, Item p) { t.watched_port = p; }, M2K_WAIT_END_PORT_GONE, true,
         true},
        {"queue watch, message queued", [](KernelTaskSlot& t, Item p) { t.watched_port = p; },
         M2K_WAIT_END_PORT_QUEUED, true, true},
        // The owner is handed messages directly: queueing does not end its wait.
        {"owner's port wait, message queued",
         [](KernelTaskSlot& t, Item p) { t.waiting_on_port = 1, t.awaited_port = p; }, M2K_WAIT_END_PORT_QUEUED, true,
         false},
    };
    for (const Case& c : cases) {
        const Item target = c.same_port ? port : other;
        const int ends = with_lock(k_, [&](M2Kernel& k) {
            KernelTaskSlot& t = k.tasks[3];
            t.waiting_on_port = 0;
            t.awaited_port = t.watched_port = 0;
            c.set(t, port);
            return m2k_wait_ends_locked(&k, 3, c.what, target, 0);
        });
        EXPECT_EQ(ends != 0, c.ends) << c.name;
    }
    // A non-owner's port wait does end when a message is queued.
    const int non_owner = with_lock(k_, [&](M2Kernel& k) {
        KernelTaskSlot& t = k.tasks[3];
        t.watched_port = 0;
        t.waiting_on_port = 1;
        t.awaited_port = other;
        return m2k_wait_ends_locked(&k, 3, M2K_WAIT_END_PORT_QUEUED, other, 0);
    });
    EXPECT_NE(non_owner, 0);
    const int signals = with_lock(k_, [&](M2Kernel& k) {
        KernelTaskSlot& t = k.tasks[3];
        const uint32_t generation = t.generation;
        t = KernelTaskSlot{};
        t.generation = generation;
        t.in_use = 1;
        t.waiting_for_signals = 1;
        t.signal_wait_mask = 0x300;
        return (m2k_wait_ends_locked(&k, 3, M2K_WAIT_END_SIGNALS, owner_item, 0x200) ? 1 : 0) |
               (m2k_wait_ends_locked(&k, 3, M2K_WAIT_END_SIGNALS, owner_item, 0x400) ? 2 : 0) |
               (m2k_wait_ends_locked(&k, 3, M2K_WAIT_END_SIGNALS, owner_item + 0x1000, 0x200) ? 4 : 0);
    });
    EXPECT_EQ(signals, 1) << "only a waited bit raised in this very task ends the wait";
    with_lock(k_, [](M2Kernel& k) { return k.tasks[3] = KernelTaskSlot{}, 0; });
}

// ---- a task that ends hands back what it held --------------------------------

uint64_t take_and_end_fn(PPCContext* ctx) {
    Item got = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_get_msg(g_kernel, ctx->r[3], &got, nullptr, nullptr));
    return 0;
}

TEST_F(WakeupTest, AHolderThatEndsSetsTheLastReplyResultOfThePortItTookFrom) {
    const Item port = m2k_create_msgport(k_);
    const Item reply = m2k_create_msgport(k_);
    const Item msg = m2k_create_msg(k_, reply);
    ASSERT_TRUE(port && reply && msg);
    ASSERT_EQ(m2k_send_msg_item(k_, port, msg, 1, 2), 0);
    const Item t = spawn(take_and_end_fn, 100, port);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(m2k_join_task(k_, t), 0) << "the task took the message";
    with_lock(k_, [&](M2Kernel& k) {
        EXPECT_EQ(k.ports[slot_of(port)].last_reply_result, M2K_ERR_HOLDER_ENDED);
        EXPECT_EQ(k.ports[slot_of(reply)].last_reply_result, 0) << "only the port it was received from";
        return 0;
    });
    int32_t result = 0;
    ASSERT_EQ(m2k_message_info(k_, msg, nullptr, nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, M2K_ERR_HOLDER_ENDED);
    Item back = 0;
    EXPECT_EQ(m2k_get_msg(k_, reply, &back, nullptr, nullptr), 0);
    EXPECT_EQ(back, msg) << "replied to its reply port";
}

EventLog g_log;
uint32_t g_sem = 0;

// r3: name, r4: lock flags. Locks, waits for bit 8 and ends still holding
// the semaphore.
uint64_t sem_user_fn(PPCContext* ctx) {
    const char name = static_cast<char>(ctx->r[3]);
    const int32_t rc = m2k_lock_semaphore(g_kernel, g_sem, ctx->r[4]);
    g_log.add(std::string(1, name) + (rc == 1 ? "-got" : "-fail"));
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(WakeupTest, ATaskEndingWhileHoldingASemaphoreSharedPassesItOn) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    ASSERT_NE(g_sem, 0u);
    const uint32_t index = g_sem - M2K_SEMAPHORE_BASE;
    auto sem = [&] { return with_lock(k_, [&](M2Kernel& k) { return k.semaphores[index]; }); };
    const Item a = spawn(sem_user_fn, 100, 'A', 3);  // owner, shared
    ASSERT_TRUE(wait_blocked_on_signals(a));
    const Item b = spawn(sem_user_fn, 100, 'B', 3);  // shared holder
    ASSERT_TRUE(wait_blocked_on_signals(b));
    const Item w = spawn(sem_user_fn, 100, 'W', 1);  // exclusive: queues
    ASSERT_TRUE(wait_until([&] { return sem().waiter_count == 1; }));

    // The shared owner ends: the remaining shared holder takes over, the
    // exclusive waiter still waits.
    ASSERT_EQ(m2k_send_signal(k_, a, 8), 0);
    ASSERT_TRUE(wait_ended(a, 5000));
    KernelSemaphore s = sem();
    EXPECT_EQ(s.owner, b);
    EXPECT_EQ(s.owner_count, 1u);
    EXPECT_EQ(s.shared_mode, 1);
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) EXPECT_EQ(s.holder_counts[i], 0u) << "holder entry " << i;
    EXPECT_EQ(s.waiter_count, 1);

    // The last holder ends: the exclusive waiter is granted and woken.
    ASSERT_EQ(m2k_send_signal(k_, b, 8), 0);
    ASSERT_TRUE(wait_ended(b, 5000));
    ASSERT_TRUE(wait_blocked_on_signals(w)) << "the waiter was never woken";
    s = sem();
    EXPECT_EQ(s.owner, w);
    EXPECT_EQ(s.shared_mode, 0);
    EXPECT_EQ(s.waiter_count, 0);
    ASSERT_EQ(m2k_send_signal(k_, w, 8), 0);
    ASSERT_TRUE(wait_ended(w, 5000));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"A-got", "B-got", "W-got"}));
    EXPECT_EQ(sem().owner, 0u) << "free again once the last owner ended";
}

// ---- order among ready tasks ---------------------------------------------------

TEST_F(WakeupTest, ReadyOrderPriorityThenMostRecentlyPreemptedThenOldestFresh) {
    struct Ready {
        uint8_t priority, preempted;
        uint64_t sequence;
    };
    struct Case {
        const char* name;
        std::vector<Ready> ready;  // slots 0, 1, ...
        int32_t exclude, head;
    };
    const Case cases[] = {
        {"higher priority first", {{100, 1, 9}, {101, 0, 50}}, -1, 1},
        {"preempted before fresh", {{100, 0, 1}, {100, 1, 7}}, -1, 1},
        {"most recently preempted first", {{100, 1, 5}, {100, 1, 9}, {100, 1, 7}}, -1, 1},
        {"oldest fresh first", {{100, 0, 4}, {100, 0, 3}, {100, 0, 8}}, -1, 1},
        {"excluded slot skipped", {{100, 1, 5}, {100, 1, 9}}, 1, 0},
    };
    for (const Case& c : cases) {
        const int32_t head = with_lock(k_, [&](M2Kernel& k) {
            for (size_t i = 0; i < c.ready.size(); ++i) {
                KernelTaskSlot& t = k.tasks[i];
                t = KernelTaskSlot{};
                t.in_use = t.has_thread = t.ready = 1;
                t.state = M2K_TASK_RUNNING;
                t.priority = c.ready[i].priority;
                t.preempted = c.ready[i].preempted;
                t.ready_sequence = c.ready[i].sequence;
            }
            const int32_t h = m2k_ready_head_locked(&k, c.exclude);
            for (size_t i = 0; i < c.ready.size(); ++i) k.tasks[i] = KernelTaskSlot{};
            return h;
        });
        EXPECT_EQ(head, c.head) << c.name;
    }
}

}  // namespace
