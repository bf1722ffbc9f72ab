// Run token and scheduling: priority handoffs, quanta, mutual exclusion.
#include <algorithm>
#include <atomic>

#include "tests/kernel/sched/test_kernel_support.h"

namespace {

using namespace kt;

EventLog g_log;
Item g_peer = 0;

uint64_t now_ns() { return m2k_now_ns(); }

// r3 = name tag; waits for bit 8, logs around it.
uint64_t waiter_fn(PPCContext* ctx) {
    const char name = static_cast<char>(ctx->r[3]);
    g_log.add(std::string(1, name) + "-wait");
    const int32_t got = m2k_wait_signal(g_kernel, 0x100);
    g_log.add(std::string(1, name) + (got == 0x100 ? "-woke" : "-badwake"));
    ctx->r[3] = 0;
    return 0;
}

uint64_t sender_fn(PPCContext* ctx) {
    const char name = static_cast<char>(ctx->r[3]);
    g_log.add(std::string(1, name) + "-send");
    m2k_send_signal(g_kernel, g_peer, 8);
    g_log.add(std::string(1, name) + "-after");
    selector_call();
    g_log.add(std::string(1, name) + "-end");
    ctx->r[3] = 0;
    return 0;
}

class SchedulingTest : public KernelTest {};

TEST_F(SchedulingTest, WakingAHigherPriorityTaskHandsItTheProcessorWakingALowerOneDoesNot) {
    struct Case {
        uint8_t waiter_pri, sender_pri;
        std::vector<std::string> expected;
        const char* traced;  // the signal trace's note of the send
    };
    const Case cases[] = {
        {150, 100, {"W-wait", "S-send", "W-woke", "S-after", "S-end"}, "sender_pri=100 target_pri=150 preempt=1\n"},
        {100, 150, {"W-wait", "S-send", "S-after", "S-end", "W-woke"}, "sender_pri=150 target_pri=100 preempt=0\n"},
    };
    setenv("M2_SIGNAL_TRACE", "1", 1);
    for (const Case& c : cases) {
        g_log.clear();
        g_peer = spawn(waiter_fn, c.waiter_pri, 'W');
        ASSERT_TRUE(wait_blocked_on_signals(g_peer));
        testing::internal::CaptureStderr();
        const Item s = spawn(sender_fn, c.sender_pri, 'S');
        const bool ended = wait_ended(s) && wait_ended(g_peer);
        const std::string trace = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_EQ(g_log.snapshot(), c.expected) << "waiter " << int(c.waiter_pri) << " sender " << int(c.sender_pri);
        EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    }
    unsetenv("M2_SIGNAL_TRACE");
}

// A task woken by a host thread takes over at the running task's next boundary.
std::atomic<int> g_stop{0};
uint64_t spinner_fn(PPCContext* ctx) {
    g_log.add("L-run");
    while (!g_stop.load()) {
        g_log.add("L-boundary");
        selector_call();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ctx->r[3] = 0;
    return 0;
}

uint64_t stopper_fn(PPCContext* ctx) {
    m2k_wait_signal(g_kernel, 0x100);
    g_log.add("H-run");
    g_stop = 1;
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, HostSignalToAHigherPriorityTaskPreemptsAtTheNextBoundary) {
    g_log.clear();
    g_stop = 0;
    const Item h = spawn(stopper_fn, 150);
    ASSERT_TRUE(wait_blocked_on_signals(h));
    const Item l = spawn(spinner_fn, 100);
    ASSERT_TRUE(wait_until([&] { return g_log.snapshot().size() > 3; }));
    EXPECT_EQ(m2k_send_signal(k_, h, 8), 0);
    ASSERT_TRUE(wait_ended(h));
    ASSERT_TRUE(wait_ended(l));
    // After H ran, L stopped at once: no "L-boundary" between H's wake and the
    // end of the boundary L was in.
    const auto log = g_log.snapshot();
    auto it = std::find(log.begin(), log.end(), "H-run");
    ASSERT_NE(it, log.end());
    EXPECT_EQ(std::count(it, log.end(), "L-boundary"), 0);
}

// Equal priorities: turns last at least a quantum; lone priorities never
// count their quantum.
struct Turn {
    uint32_t who;
    uint64_t at;
};
std::vector<Turn> g_turns;  // written only by the token holder
uint32_t g_last_runner = 0;
uint64_t g_run_until = 0;
constexpr size_t kTurnsWanted = 6;

uint64_t turn_taker_fn(PPCContext* ctx) {
    const uint32_t me = ctx->r[3];
    const uint32_t slot = slot_of(m2k_current_task_item(g_kernel));
    // Until enough turns were seen, or the bound passed (on a loaded host a
    // second task may be slow to reach the processor at all).
    while (g_turns.size() < kTurnsWanted && now_ns() < g_run_until) {
        if (g_last_runner != me) {
            // A turn starts when the kernel hands this task the processor
            // (its launch time), not when the thread gets to look: on a
            // loaded machine the host may run it a while later.
            const uint64_t launched = with_lock(g_kernel, [&](M2Kernel& k) { return k.tasks[slot].launch_time; });
            g_turns.push_back({me, launched});
            g_last_runner = me;
        }
        selector_call();
    }
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, EqualPrioritiesHandOverOnlyAfterTheQuantum) {
    g_turns.clear();
    g_last_runner = 0;
    g_run_until = now_ns() + 5'000'000'000ull;  // within wait_ended's bound
    const Item a = spawn(turn_taker_fn, 100, 1);
    const Item b = spawn(turn_taker_fn, 100, 2);
    ASSERT_TRUE(wait_ended(a));
    ASSERT_TRUE(wait_ended(b));
    ASSERT_GE(g_turns.size(), 4u) << "the two tasks never shared the processor";
    const uint64_t quantum_ns = m2k_ticks_to_ns(M2K_QUANTUM_TICKS);
    for (size_t i = 0; i + 1 < g_turns.size(); ++i) {
        EXPECT_NE(g_turns[i].who, g_turns[i + 1].who);
        EXPECT_GE(g_turns[i + 1].at - g_turns[i].at, quantum_ns - 1'000'000) << "turn " << i << " was cut short";
    }
}

// Within its quantum a task keeps the processor at its boundaries even while
// a peer of its priority is ready: the run token changes hands at most for
// a quantum that ran out, never once per boundary.
std::atomic<uint64_t> g_burst_handoffs{0};
uint64_t burst_fn(PPCContext* ctx) {
    // The peer is any other ready task of this one's priority, looked for
    // here: the test body may learn the peer's item only after the peer has
    // had its turn (this task's quantum can run out first on a slow
    // machine), and a peer that has ended is never ready again. A peer that
    // never shows leaves the count at the test's mark.
    const uint32_t me = slot_of(m2k_current_task_item(g_kernel));
    auto peer_ready = [me] {
        return with_lock(g_kernel, [&](M2Kernel& k) {
            for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
                const KernelTaskSlot& t = k.tasks[i];
                if (i != me && t.in_use && t.ready && t.priority == k.tasks[me].priority) return true;
            }
            return false;
        });
    };
    const uint64_t give_up = now_ns() + 10'000'000'000ull;
    while (!peer_ready()) {
        if (now_ns() >= give_up) {
            ctx->r[3] = 0;
            return 0;
        }
        selector_call();
    }
    const uint64_t before = m2k_run_token_handoffs(g_kernel);
    for (int i = 0; i < 40; ++i) selector_call();
    g_burst_handoffs = m2k_run_token_handoffs(g_kernel) - before;
    ctx->r[3] = 0;
    return 0;
}

uint64_t peer_fn(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, BoundariesWithinTheQuantumKeepTheTokenBeforeAnEqualPeer) {
    g_burst_handoffs = 1000;
    const Item a = spawn(burst_fn, 100);
    const Item b = spawn(peer_fn, 100);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(wait_ended(a));
    ASSERT_TRUE(wait_ended(b));
    EXPECT_LE(g_burst_handoffs.load(), 4u) << "40 boundaries within a quantum";
}

uint64_t lone_fn(PPCContext* ctx) {
    const uint64_t until = now_ns() + 40'000'000ull;
    while (now_ns() < until) selector_call();
    M2kQuantumState q{};
    m2k_task_quantum_state(g_kernel, m2k_current_task_item(g_kernel), &q);
    g_log.add(q.deadline_armed || q.quantum_expired ? "H-counted" : "H-uncounted");
    g_log.add("H-end");
    ctx->r[3] = 0;
    return 0;
}

uint64_t low_fn(PPCContext* ctx) {
    g_log.add("L-run");
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, ALoneTaskAtItsPriorityKeepsTheProcessorPastItsQuantum) {
    g_log.clear();
    const Item h = spawn(lone_fn, 120);
    const Item l = spawn(low_fn, 60);
    ASSERT_TRUE(wait_ended(h));
    ASSERT_TRUE(wait_ended(l));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"H-uncounted", "H-end", "L-run"}));
}

// Several tasks increment one unprotected counter with a wide read-modify-write
// window across many boundaries; with one runner at a time nothing is lost.
volatile uint64_t g_counter = 0;
volatile uint32_t g_inside = 0;
std::atomic<uint32_t> g_overlaps{0};

uint64_t counter_fn(PPCContext* ctx) {
    const uint32_t me = ctx->r[3];
    const uint32_t iterations = ctx->r[4];
    for (uint32_t i = 0; i < iterations; ++i) {
        g_inside = me;
        const uint64_t v = g_counter;
        for (int spin = 0; spin < 5000; ++spin) asm volatile("");
        g_counter = v + 1;
        if (g_inside != me) g_overlaps.fetch_add(1);
        selector_call();
        if (i % 97 == 0) m2k_poll_signal(g_kernel, 0x100);
    }
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, NoTwoTasksRunGuestCodeAtOnce) {
    g_counter = 0;
    g_overlaps = 0;
    const uint32_t per_task = 20000;
    const uint8_t priorities[] = {100, 100, 100, 100, 100, 100};
    std::vector<Item> tasks;
    for (uint32_t i = 0; i < 6; ++i) tasks.push_back(spawn(counter_fn, priorities[i], i + 1, per_task));
    for (Item t : tasks) ASSERT_TRUE(wait_ended(t, 30000));
    EXPECT_EQ(g_counter, 6ull * per_task);
    EXPECT_EQ(g_overlaps.load(), 0u);
    EXPECT_GT(m2k_run_token_handoffs(k_), 6u) << "the tasks never took turns";
    EXPECT_EQ(m2k_boundaries_crossed(k_), 6ull * per_task) << "one boundary per selector call";
}

TEST_F(SchedulingTest, BoundaryOfAThreadThatIsNotATaskDoesNothing) {
    m2k_task_note_kernel_boundary(k_);
    m2k_task_note_kernel_boundary(nullptr);
    EXPECT_EQ(m2k_current_task_item(k_), 0u);
    M2kQuantumState q{};
    EXPECT_EQ(m2k_task_quantum_state(k_, 0x1004, &q), -1);
    EXPECT_EQ(m2k_task_quantum_state(k_, 0x1004, nullptr), -1);
}

// The host's hold waits, within its bound, for the running task to give the
// token up; it is refused when the bound passes first, and taken at once
// when the token is free.
std::atomic<int> g_hold_phase{0};  // 1: spin until 2, then block on bit 8
uint64_t hold_spinner_fn(PPCContext* ctx) {
    g_hold_phase = 1;
    while (g_hold_phase.load() == 1) selector_call();
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SchedulingTest, HostHoldWaitsForTheRunningTaskWithinItsBound) {
    g_hold_phase = 0;
    const Item t = spawn(hold_spinner_fn, 100);
    ASSERT_TRUE(wait_until([] { return g_hold_phase.load() == 1; }));
    EXPECT_EQ(m2k_host_hold_begin(k_, 20'000'000ull), 0) << "the task kept the token past the bound";

    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_hold_phase = 2;
    });
    EXPECT_EQ(m2k_host_hold_begin(k_, 10'000'000'000ull), 1) << "the task blocked within the bound";
    release.join();
    EXPECT_TRUE(waiting_for_signals(t));
    m2k_host_hold_end(k_);

    ASSERT_TRUE(wait_blocked_on_signals(t));
    const uint64_t start = now_ns();
    EXPECT_EQ(m2k_host_hold_begin(k_, 8'000'000'000ull), 1);
    EXPECT_LT(now_ns() - start, 4'000'000'000ull) << "a free token is taken at once, not at the bound";
    m2k_host_hold_end(k_);
    m2k_send_signal(k_, t, 8);
    ASSERT_TRUE(wait_ended(t));
}

// Ending the host's hold gives the token back under the kernel lock: while
// another thread holds the lock, the end waits for it.
TEST_F(SchedulingTest, EndingTheHostHoldWaitsForTheKernelLock) {
    ASSERT_EQ(m2k_host_hold_begin(k_, 1'000'000'000ull), 1);
    ASSERT_EQ(m2k_lock(k_), 0);
    std::atomic<bool> done{false};
    std::thread ender([&] {
        m2k_host_hold_end(k_);
        done = true;
    });
    wait_until([&] { return done.load() || __atomic_load_n(&k_->mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; });
    const bool ended_unlocked = done.load();
    const int32_t holder = k_->run_token_holder;
    m2k_unlock(k_);
    ender.join();
    EXPECT_FALSE(ended_unlocked) << "the hold ended without the kernel lock";
    EXPECT_NE(holder, -1) << "the token was given back under another thread's lock";
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.run_token_holder; }), -1);
}

// The host's hold of the run token over a batch of wake-ups: a task woken
// early in the batch does not run before the batch is done, so the tasks
// the batch woke run in the kernel's order (the higher priority first, equal
// priorities in the order they were woken) however long the host took
// between its wake-ups; without the hold the first woken would have run at
// once.
TEST_F(SchedulingTest, HostHoldRunsABatchOfWakeUpsInPriorityOrder) {
    struct Case {
        uint8_t first_pri, second_pri;  // spawned in this order, woken second first
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {150, 50, {"H-woke", "L-woke"}},  // the later woken runs first by priority
        {100, 100, {"L-woke", "H-woke"}},  // equal priorities: the first woken first
    };
    for (const Case& c : cases) {
        g_log.clear();
        const Item high = spawn(waiter_fn, c.first_pri, 'H');
        const Item low = spawn(waiter_fn, c.second_pri, 'L');
        ASSERT_TRUE(wait_blocked_on_signals(high));
        ASSERT_TRUE(wait_blocked_on_signals(low));
        g_log.clear();
        ASSERT_EQ(m2k_host_hold_begin(k_, 1'000'000'000ull), 1);
        EXPECT_EQ(m2k_send_signal(k_, low, 8), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong early run
        EXPECT_TRUE(g_log.snapshot().empty()) << "nothing runs while the host holds the token";
        EXPECT_EQ(m2k_send_signal(k_, high, 8), 0);
        m2k_host_hold_end(k_);
        ASSERT_TRUE(wait_ended(low));
        ASSERT_TRUE(wait_ended(high));
        EXPECT_EQ(g_log.snapshot(), c.expected) << int(c.first_pri) << " then " << int(c.second_pri);
    }
}

// ---- quanta on synthetic slots and times ----------------------------------------

// A slot of a live task with a thread, at priority 100, not ready.
KernelTaskSlot live_slot(uint8_t priority = 100) {
    KernelTaskSlot t{};
    t.in_use = t.has_thread = 1;
    t.state = M2K_TASK_RUNNING;
    t.priority = priority;
    t.quantum = t.remaining_quantum = M2K_QUANTUM_TICKS;
    return t;
}

// A task that wakes a higher priority hands it the processor and queues
// itself as preempted (ahead of its fresh peers); one that wakes a peer of
// its own priority after its whole quantum has run hands over and queues
// itself fresh; one that wakes a lower priority, or an equal one with
// quantum left, keeps running.
TEST_F(SchedulingTest, WakingAPeerHandsOverByPriorityAndQuantum) {
    struct Case {
        const char* name;
        uint8_t target_pri;
        bool quantum_gone;
        int32_t slot;
        uint8_t ready, preempted;
    };
    const Case cases[] = {
        {"equal peer, quantum ran out", 100, true, 2, 1, 0},
        {"equal peer, quantum left", 100, false, -1, 0, 0},
        {"higher peer", 150, false, 2, 1, 1},
        {"lower peer", 50, false, -1, 0, 0},
    };
    for (const Case& c : cases) {
        struct Out {
            M2kHandoff h;
            KernelTaskSlot t;
        };
        const Out got = with_lock(k_, [&](M2Kernel& k) {
            KernelTaskSlot& t = k.tasks[1];
            t = live_slot();
            // Launched long ago (nothing of the quantum left) or just now.
            t.launch_time = c.quantum_gone ? 1 : m2k_now_ns();
            KernelTaskSlot& o = k.tasks[2];
            o = live_slot(c.target_pri);
            m2k_set_current_task(&k, &t);
            const Out out{m2k_ready_handoff_locked(&k, 2), t};
            m2k_set_current_task(nullptr, nullptr);
            t = o = KernelTaskSlot{};
            k.run_token_holder = -1;
            return out;
        });
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.h.slot, c.slot);
        EXPECT_EQ(got.t.ready, c.ready);
        EXPECT_EQ(got.t.preempted, c.preempted);
    }
}

// A launched task arms its quantum's deadline exactly when a ready task of
// its own priority waits for a turn; otherwise it runs uncounted.
TEST_F(SchedulingTest, LaunchCountsTheQuantumOnlyBeforeAReadyEqualPeer) {
    struct Case {
        const char* name;
        uint8_t in_use, ready, priority, state;
        bool armed;
    };
    const Case cases[] = {
        {"ready equal peer", 1, 1, 100, M2K_TASK_RUNNING, true},
        {"equal peer not ready", 1, 0, 100, M2K_TASK_RUNNING, false},
        {"ready lower peer", 1, 1, 99, M2K_TASK_RUNNING, false},
        {"ready higher peer", 1, 1, 101, M2K_TASK_RUNNING, false},
        {"ended equal peer", 1, 1, 100, M2K_TASK_COMPLETED, false},
        {"free slot", 0, 1, 100, M2K_TASK_RUNNING, false},
    };
    constexpr uint64_t kNow = 5'000'000'000ull, kLeft = 40000;
    // The peer in the first slot, one after the task's, and the last.
    for (const uint32_t peer : {0u, 2u, M2K_MAX_TASKS - 1})
    for (const Case& c : cases) {
        const KernelTaskSlot got = with_lock(k_, [&](M2Kernel& k) {
            KernelTaskSlot& t = k.tasks[1];
            t = live_slot();
            t.ready = t.preempted = 1;
            t.ready_sequence = 7;
            t.remaining_quantum = kLeft;
            t.deadline_armed = 1;  // left from an earlier turn
            t.quantum_deadline = 1;
            KernelTaskSlot& o = k.tasks[peer];
            o = live_slot(c.priority);
            o.in_use = c.in_use;
            o.ready = c.ready;
            o.state = c.state;
            m2k_task_launch_locked(&k, 1, kNow);
            const KernelTaskSlot out = t;
            t = o = KernelTaskSlot{};
            return out;
        });
        SCOPED_TRACE(std::string(c.name) + ", peer in slot " + std::to_string(peer));
        EXPECT_EQ(got.ready, 0);
        EXPECT_EQ(got.preempted, 0);
        EXPECT_EQ(got.launch_time, kNow);
        EXPECT_EQ(got.deadline_armed, c.armed ? 1 : 0);
        EXPECT_EQ(got.quantum_deadline, c.armed ? kNow + m2k_ticks_to_ns(kLeft) : 0u);
    }
}

// A task that lands ready before its quantum ran out (a higher priority took
// the processor) keeps the rest of its quantum and goes ahead of the fresh
// ready tasks of its priority; one whose quantum ran out gets a whole new
// quantum behind them.
TEST_F(SchedulingTest, LandingReadyKeepsTheQuantumLeftOrQueuesBehindFreshPeers) {
    struct Case {
        const char* name;
        bool expired;
        uint64_t ran_ticks;
        uint8_t preempted;
        uint64_t left;
        int32_t head;
    };
    const uint64_t ran = m2k_ns_to_ticks(m2k_ticks_to_ns(1000));
    const Case cases[] = {
        {"preempted within the quantum", false, 1000, 1, M2K_QUANTUM_TICKS - ran, 1},
        {"preempted past the quantum", false, M2K_QUANTUM_TICKS + 10, 1, 0, 1},
        {"quantum ran out", true, 1000, 0, M2K_QUANTUM_TICKS, 2},
    };
    constexpr uint64_t kLaunch = 9'000'000'000ull;
    for (const Case& c : cases) {
        struct Out {
            KernelTaskSlot t;
            int32_t head;
        };
        const Out got = with_lock(k_, [&](M2Kernel& k) {
            KernelTaskSlot& fresh = k.tasks[2];
            fresh = live_slot();
            fresh.ready = 1;
            fresh.ready_sequence = ++k.fresh_ready_sequence;
            KernelTaskSlot& t = k.tasks[1];
            t = live_slot();
            t.launch_time = kLaunch;
            t.quantum_expired = c.expired ? 1 : 0;
            if (c.expired) t.remaining_quantum = 0;
            m2k_task_land_ready_locked(&k, 1, kLaunch + m2k_ticks_to_ns(c.ran_ticks));
            const Out out{t, m2k_ready_head_locked(&k, -1)};
            t = fresh = KernelTaskSlot{};
            return out;
        });
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.t.ready, 1);
        EXPECT_EQ(got.t.preempted, c.preempted);
        EXPECT_EQ(got.t.quantum_expired, 0);
        EXPECT_EQ(got.t.remaining_quantum, c.left);
        EXPECT_EQ(got.head, c.head);
    }
}

// A task that starts to wait leaves the ready queue with a whole quantum for
// its next turn and no deadline; it frees the run token only if it holds it.
TEST_F(SchedulingTest, StartingAWaitRefillsTheQuantumAndFreesOnlyItsOwnToken) {
    struct Case {
        const char* name;
        int32_t holder, holder_after;
    };
    const Case cases[] = {
        {"holds the token", 1, -1},
        {"another task holds it", 2, 2},
        {"token free", -1, -1},
    };
    for (const Case& c : cases) {
        struct Out {
            KernelTaskSlot t;
            int32_t holder;
        };
        const Out got = with_lock(k_, [&](M2Kernel& k) {
            const int32_t saved = k.run_token_holder;
            KernelTaskSlot& t = k.tasks[1];
            t = live_slot();
            t.quantum = 700;
            t.remaining_quantum = 3;
            t.ready = t.preempted = t.quantum_expired = t.deadline_armed = 1;
            t.ready_sequence = 9;
            t.quantum_deadline = 12345;
            k.run_token_holder = c.holder;
            m2k_wait_prepare_locked(&k, &t);
            const Out out{t, k.run_token_holder};
            t = KernelTaskSlot{};
            k.run_token_holder = saved;
            return out;
        });
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got.t.remaining_quantum, 700u);
        EXPECT_EQ(got.t.ready, 0);
        EXPECT_EQ(got.t.preempted, 0);
        EXPECT_EQ(got.t.quantum_expired, 0);
        EXPECT_EQ(got.t.deadline_armed, 0);
        EXPECT_EQ(got.t.ready_sequence, 0u);
        EXPECT_EQ(got.t.quantum_deadline, 0u);
        EXPECT_EQ(got.holder, c.holder_after);
    }
}

// r3 = 1 when ending a host wait it never began left the task, the run
// token's holder, holding the token and out of the ready queue.
uint64_t end_unbegun_wait_fn(PPCContext* ctx) {
    const uint32_t slot = slot_of(m2k_current_task_item(g_kernel));
    const uint64_t handoffs = m2k_run_token_handoffs(g_kernel);
    m2k_host_wait_end(g_kernel);
    ctx->r[3] = with_lock(g_kernel, [&](M2Kernel& k) {
        return k.run_token_holder == static_cast<int32_t>(slot) && !k.tasks[slot].ready &&
                       k.run_token_handoffs == handoffs
                   ? 1u
                   : 0u;
    });
    return 0;
}

// Taking the run token it already holds returns at once: the holder is not
// queued as ready behind itself.
TEST_F(SchedulingTest, TheTokensHolderTakingItAgainReturnsAtOnce) {
    const Item t = spawn(end_unbegun_wait_fn, 100);
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(wait_ended(t, 5000)) << "the holder waited for its own token";
    EXPECT_EQ(m2k_join_task(k_, t), 1);
}

}  // namespace

namespace {

// A host wait on the kernel's condition says whether it ended by its
// deadline (1) or by a wake-up (0).
TEST_F(SchedulingTest, HostConditionWaitTellsATimeoutFromAWakeUp) {
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return m2k_cond_wait_locked(&k, 1); }), 1) << "a deadline long past";
    std::atomic<bool> woken{false};
    const uint64_t bound = now_ns() + 20'000'000'000ull;
    std::thread waker([&] {
        while (!woken) {
            with_lock(k_, [&](M2Kernel& k) {
                m2k_broadcast_locked(&k);
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (now_ns() > bound) break;
        }
    });
    const int rc = with_lock(k_, [&](M2Kernel& k) { return m2k_cond_wait_locked(&k, bound); });
    woken = true;
    waker.join();
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// r3 = 1 when waking itself, the run token's holder, left it not ready.
uint64_t wake_self_fn(PPCContext* ctx) {
    const uint32_t slot = slot_of(m2k_current_task_item(g_kernel));
    ctx->r[3] = with_lock(g_kernel, [slot](M2Kernel& k) {
        m2k_wake_task_locked(&k, static_cast<int32_t>(slot));
        return k.run_token_holder == static_cast<int32_t>(slot) && !k.tasks[slot].ready ? 1u : 0u;
    });
    return 0;
}

// Neither the running task nor an ended one is made ready by a wake-up; the
// first task's slot, 0, reports its quantum like any other.
TEST_F(SchedulingTest, WakingTheRunningOrAnEndedTaskLeavesItNotReady) {
    const Item t = spawn(wake_self_fn, 100);
    ASSERT_EQ(slot_of(t), 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 1) << "the running task";
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) {
                  m2k_wake_task_locked(&k, 0);
                  return k.tasks[0].ready;
              }),
              0)
        << "the ended task";
    M2kQuantumState q{};
    q.ready = 9;
    ASSERT_EQ(m2k_task_quantum_state(k_, t, &q), 0);
    EXPECT_EQ(q.ready, 0);
    EXPECT_EQ(q.quantum, M2K_QUANTUM_TICKS);
}

}  // namespace
