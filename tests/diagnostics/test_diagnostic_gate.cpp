// The pause gate on the real kernel: tasks looping through checkpoints,
// blocked in kernel waits, or in slots the gate does not hold; the table of
// task records; and the run token staying with a held task.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "diagnostics/diagnostic_gate.h"
#include "tests/kernel/sched/test_kernel_support.h"

namespace {

using namespace kt;

std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_loops{0};      // the looping task's passes
std::atomic<uint32_t> g_outside{0};    // the slot-9 task's passes
std::atomic<bool> g_waiter_back{false};
std::atomic<int> g_timed_rc{-1};
std::atomic<bool> g_timed_back{false};
constexpr uint32_t kLoopPc = 0x1c59c;
constexpr uint32_t kWaitBit = 1u << 20;

pthread_mutex_t g_timed_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timed_cond;

uint64_t now_mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t looper_fn(PPCContext*) {
    while (!g_stop) {
        selector_call();
        m2_diagnostic_checkpoint(kLoopPc);
        m2_diagnostic_checkpoint(0);  // keeps the last pc
        g_loops.fetch_add(1);
    }
    return 0;
}

uint64_t waiter_fn(PPCContext* ctx) {
    m2k_alloc_signal(g_kernel, 20);
    m2k_wait_signal(g_kernel, kWaitBit);
    g_waiter_back = true;
    ctx->r[3] = 0;
    return 0;
}

// A host wait (token given back) on a monotonic deadline a second ahead of
// g_timed_go: the test lets the clock start only just before it pauses, so
// that however slow the set-up the wait times out during the pause.
std::atomic<bool> g_timed_go{false};
uint64_t timed_fn(PPCContext*) {
    m2k_host_wait_begin(g_kernel);
    while (!g_timed_go && !g_stop) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t deadline = now_mono_ns() + 1'000'000'000ull;
    pthread_mutex_lock(&g_timed_mutex);
    int rc = 0;
    while (rc != ETIMEDOUT)
        rc = m2_diagnostic_cond_timedwait_monotonic(&g_timed_cond, &g_timed_mutex, deadline / 1000000000ull,
                                                    static_cast<uint32_t>(deadline % 1000000000ull));
    pthread_mutex_unlock(&g_timed_mutex);
    g_timed_rc = rc;
    g_timed_back = true;
    m2k_host_wait_end(g_kernel);
    return 0;
}

uint64_t filler_fn(PPCContext* ctx) {
    m2_diagnostic_checkpoint(0x2000 + ctx->r[3]);
    return 0;
}

// Slot 9 (beyond the first eight kernel slots): loops through checkpoints
// without the run token.
uint64_t outside_fn(PPCContext*) {
    m2k_host_wait_begin(g_kernel);
    while (!g_stop) {
        m2_diagnostic_checkpoint(0x3000);
        g_outside.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    m2k_host_wait_end(g_kernel);
    return 0;
}

M2DiagnosticTask table(uint32_t slot) {
    M2DiagnosticTask t[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(t);
    return t[slot];
}

bool moves(const std::atomic<uint32_t>& v) {
    const uint32_t before = v.load();
    return wait_until([&] { return v.load() != before; }, 5000);
}

class GateTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&g_timed_cond, &a);
        pthread_condattr_destroy(&a);
        g_stop = false;
        g_loops = 0;
        g_outside = 0;
        g_waiter_back = false;
        g_timed_back = false;
        g_timed_rc = -1;
        g_timed_go = false;
        m2_diagnostic_enable();
        m2_diagnostic_resume();
    }
    void TearDown() override {
        g_stop = true;
        m2_diagnostic_resume();
        KernelTest::TearDown();
    }
};

}  // namespace

TEST(GateOff, PassesEverythingThrough) {
    // Before any test enables it (this binary's first gate test runs first
    // only by chance, so only the off-path behaviour that holds either way).
    if (m2_diagnostic_enabled()) GTEST_SKIP() << "gate already enabled in this process";
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u);
    m2_diagnostic_checkpoint(0x100);
    m2_diagnostic_task_reserve(0);
    EXPECT_EQ(table(0).suspension, 0u);
}

// Enabling the gate requests a pause again, even after a resume: with no
// task running, the guest shows paused until the next resume.
TEST_F(GateTest, EnablingRequestsAPause) {
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u);
    m2_diagnostic_enable();
    EXPECT_EQ(m2_diagnostic_is_paused(), 1u);
    m2_diagnostic_resume();
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u);
}

// Enabling the gate again clears every record, the last boundary with it.
TEST(GateSlots, EnablingClearsTheTable) {
    m2_diagnostic_enable();
    m2_diagnostic_resume();
    std::thread t([] {
        m2_diagnostic_task_enter(M2_DIAGNOSTIC_SLOTS - 1);
        m2_diagnostic_checkpoint(0x7700);
    });
    t.join();
    ASSERT_EQ(table(M2_DIAGNOSTIC_SLOTS - 1).last_boundary_pc, 0x7700u);
    m2_diagnostic_enable();
    m2_diagnostic_resume();
    M2DiagnosticTask after[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(after);
    for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) {
        EXPECT_EQ(after[i].suspension, M2_DIAG_TASK_FREE) << i;
        EXPECT_EQ(after[i].last_boundary_pc, 0u) << i;
    }
}

TEST_F(GateTest, PauseHoldsEveryTaskUntilResume) {
    const Item looper = spawn(looper_fn, 50);
    const Item waiter = spawn(waiter_fn, 100);
    spawn(timed_fn, 100);
    for (uint32_t i = 3; i <= 8; ++i) spawn(filler_fn, 100, i);
    const Item outside = spawn(outside_fn, 100);
    ASSERT_EQ(slot_of(looper), 0u);
    ASSERT_EQ(slot_of(waiter), 1u);
    ASSERT_EQ(slot_of(outside), 9u);
    ASSERT_TRUE(wait_blocked_on_signals(waiter));
    for (Item t : spawned_) {
        if (t != looper && t != waiter && t != outside && slot_of(t) != 2) {
            ASSERT_TRUE(wait_ended(t));
        }
    }
    ASSERT_TRUE(moves(g_loops));
    ASSERT_TRUE(moves(g_outside));

    g_timed_go = true;
    m2_diagnostic_request_pause();
    ASSERT_TRUE(wait_until([] { return m2_diagnostic_is_paused() != 0; }, 5000));
    EXPECT_EQ(table(0).suspension, M2_DIAG_TASK_PAUSED);
    EXPECT_EQ(table(1).suspension, M2_DIAG_TASK_BLOCKED);
    EXPECT_EQ(table(2).suspension, M2_DIAG_TASK_BLOCKED);
    EXPECT_EQ(table(9).suspension, M2_DIAG_TASK_PAUSED) << "slot 9 is held like the others";
    EXPECT_EQ(table(9).last_boundary_pc, 0x3000u);
    const uint32_t loops = g_loops, outside_passes = g_outside;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_loops.load(), loops);
    EXPECT_EQ(g_outside.load(), outside_passes);

    // The table: a pc of 0 keeps the last one; leaving keeps it; reserving clears it.
    EXPECT_EQ(table(0).last_boundary_pc, kLoopPc);
    EXPECT_EQ(table(5).suspension, M2_DIAG_TASK_FREE);
    EXPECT_EQ(table(5).last_boundary_pc, 0x2005u);
    m2_diagnostic_task_reserve(5);
    EXPECT_EQ(table(5).suspension, M2_DIAG_TASK_RUNNING);
    EXPECT_EQ(table(5).last_boundary_pc, 0u);
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u) << "a running record ends the pause";
    m2_diagnostic_task_leave(5);
    EXPECT_EQ(m2_diagnostic_is_paused(), 1u);

    // A wait satisfied, and one timed out, during the pause return only after resume.
    ASSERT_EQ(m2k_send_signal(k_, waiter, 20), 0);
    ASSERT_TRUE(wait_until([] { return table(1).suspension == M2_DIAG_TASK_PAUSED; }, 5000));
    ASSERT_TRUE(wait_until([] { return table(2).suspension == M2_DIAG_TASK_PAUSED; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(g_waiter_back);
    EXPECT_FALSE(g_timed_back);
    EXPECT_EQ(m2_diagnostic_is_paused(), 1u);

    m2_diagnostic_resume();
    EXPECT_EQ(m2_diagnostic_is_paused(), 0u);
    EXPECT_TRUE(wait_until([] { return g_waiter_back.load(); }, 5000));
    EXPECT_TRUE(wait_until([] { return g_timed_back.load(); }, 5000));
    EXPECT_EQ(g_timed_rc.load(), ETIMEDOUT);
    EXPECT_TRUE(moves(g_loops));
    EXPECT_TRUE(moves(g_outside));
}

namespace {
std::atomic<uint32_t> g_zero_passes{0};

// Passes one named boundary, then only checkpoints without a pc.
uint64_t zero_pc_fn(PPCContext*) {
    m2_diagnostic_checkpoint(0x4444);
    while (!g_stop) {
        selector_call();
        m2_diagnostic_checkpoint(0);
        g_zero_passes.fetch_add(1);
    }
    return 0;
}
}  // namespace

// Held at a checkpoint of pc 0, the task's record still names the last
// boundary it passed.
TEST_F(GateTest, CheckpointOfPcZeroKeepsTheLastBoundary) {
    g_zero_passes = 0;
    const Item t = spawn(zero_pc_fn, 100);
    ASSERT_TRUE(moves(g_zero_passes));
    m2_diagnostic_request_pause();
    ASSERT_TRUE(wait_until([] { return m2_diagnostic_is_paused() != 0; }, 5000));
    EXPECT_EQ(table(slot_of(t)).suspension, M2_DIAG_TASK_PAUSED);
    EXPECT_EQ(table(slot_of(t)).last_boundary_pc, 0x4444u);
    m2_diagnostic_resume();
    EXPECT_TRUE(moves(g_zero_passes));
}

namespace {
EventLog g_events;
std::atomic<bool> g_low_ran{false};

std::atomic<bool> g_high_without_token{false};
// Set, the high task loops through its checkpoint alone, with no kernel
// boundary at which a peer of its priority could take its turn.
std::atomic<bool> g_checkpoints_only{false};

// Notes whether it left each checkpoint holding the run token.
uint64_t high_fn(PPCContext*) {
    while (!g_stop) {
        if (!g_checkpoints_only) selector_call();
        m2_diagnostic_checkpoint(0x500);
        if (m2k_lock(g_kernel) == 0) {
            if (!m2k_holds_run_token_locked(g_kernel, m2k_current_task_slot())) g_high_without_token = true;
            m2k_unlock(g_kernel);
        }
        g_events.add("H");
    }
    return 0;
}

uint64_t low_fn(PPCContext*) {
    g_low_ran = true;
    g_events.add("L");
    return 0;
}
}  // namespace

TEST_F(GateTest, AHeldHighPriorityTaskKeepsItsTurn) {
    g_events.clear();
    g_low_ran = false;
    g_high_without_token = false;
    spawn(high_fn, 200);
    ASSERT_TRUE(wait_until([] { return !g_events.snapshot().empty(); }));
    spawn(low_fn, 100);
    m2_diagnostic_request_pause();
    ASSERT_TRUE(wait_until([] { return m2_diagnostic_is_paused() != 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(g_low_ran) << "the lower-priority ready task ran during the pause";
    const size_t seen = g_events.snapshot().size();
    m2_diagnostic_resume();
    ASSERT_TRUE(wait_until([&] { return g_events.snapshot().size() > seen; }));
    EXPECT_EQ(g_events.snapshot()[seen], "H") << "the held task's next selector call comes first";
    // Back at work it holds the run token again, so the lower-priority task
    // still waits while it loops.
    ASSERT_TRUE(wait_until([&] { return g_events.snapshot().size() > seen + 50; }));
    EXPECT_FALSE(g_low_ran) << "the lower-priority task ran while the resumed task was looping";
    EXPECT_FALSE(g_high_without_token) << "the resumed task left its checkpoint without the run token";
    g_stop = true;
    EXPECT_TRUE(wait_until([] { return g_low_ran.load(); }));
}

// A task held at a checkpoint stays first in line over a ready task of its
// own priority: after the resume its next pass comes before the peer's body.
// Once the peer is ready the task passes no kernel boundary, so its quantum
// can never run out and hand the peer its turn before the pause holds it,
// however slowly the machine runs.
TEST_F(GateTest, AHeldTaskKeepsItsTurnOverAnEqualPeer) {
    g_events.clear();
    g_low_ran = false;
    g_checkpoints_only = false;
    spawn(high_fn, 100);
    ASSERT_TRUE(wait_until([] { return !g_events.snapshot().empty(); }));
    g_checkpoints_only = true;
    const size_t before = g_events.snapshot().size();
    ASSERT_TRUE(wait_until([&] { return g_events.snapshot().size() > before + 1; }));
    spawn(low_fn, 100);
    m2_diagnostic_request_pause();
    ASSERT_TRUE(wait_until([] { return m2_diagnostic_is_paused() != 0; }, 5000));
    const std::vector<std::string> held = g_events.snapshot();
    m2_diagnostic_resume();
    ASSERT_TRUE(wait_until([&] { return g_events.snapshot().size() > held.size(); }));
    EXPECT_EQ(g_events.snapshot()[held.size()], "H") << "the peer ran before the held task";
    g_stop = true;
    EXPECT_TRUE(wait_until([] { return g_low_ran.load(); }));
    g_checkpoints_only = false;
}

namespace {

// Ends the pause from a thread of its own, so that a gate whose own lock went
// wrong fails the test instead of stopping it, and joins that thread and t
// once t has passed its checkpoint (both left behind, detached, when not in
// time). True when both ended in time.
bool resume_and_join(std::thread& t, const std::atomic<bool>& passed) {
    static std::atomic<bool> resumed;  // outlives a thread left behind
    resumed = false;
    std::thread r([] {
        m2_diagnostic_resume();
        resumed = true;
    });
    const bool ended = wait_until([&] { return passed.load() && resumed.load(); }, 5000);
    for (std::thread* th : {&t, &r}) ended ? th->join() : th->detach();
    return ended;
}

// Every record's suspension and last boundary are what they were.
void expect_records_as(const M2DiagnosticTask (&before)[M2_DIAGNOSTIC_SLOTS]) {
    M2DiagnosticTask after[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(after);
    for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) {
        EXPECT_EQ(after[i].suspension, before[i].suspension) << i;
        EXPECT_EQ(after[i].last_boundary_pc, before[i].last_boundary_pc) << i;
    }
}

}  // namespace

// A thread entering with a slot past the table is not the gate's: a pause
// does not hold it at entry nor at its checkpoints, and the table is
// unchanged. The pause ends from a helper thread, so that a gate whose own
// lock went wrong fails the test instead of stopping it.
TEST(GateSlots, ASlotPastTheTableIsNeverHeld) {
    m2_diagnostic_enable();
    m2_diagnostic_resume();
    M2DiagnosticTask before[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(before);
    m2_diagnostic_request_pause();
    static std::atomic<bool> passed;  // outlives a thread left behind
    passed = false;
    std::thread t([] {
        m2_diagnostic_task_enter(M2_DIAGNOSTIC_SLOTS);
        m2_diagnostic_checkpoint(0x7700);
        passed = true;
    });
    const bool through = wait_until([] { return passed.load(); }, 5000);
    const bool ended = resume_and_join(t, passed);
    ASSERT_TRUE(through) << "held although outside the table";
    ASSERT_TRUE(ended);
    expect_records_as(before);
}

// A thread that has left its slot is no longer the gate's: a later pause
// does not hold it at a checkpoint, and no record takes that checkpoint.
TEST(GateSlots, AThreadThatLeftItsSlotIsNeverHeld) {
    m2_diagnostic_enable();
    m2_diagnostic_resume();
    static std::atomic<bool> left, go, passed;  // outlive threads left behind
    left = go = passed = false;
    std::thread t([] {
        m2_diagnostic_task_enter(5);
        m2_diagnostic_task_leave(5);
        left = true;
        while (!go) std::this_thread::yield();
        m2_diagnostic_checkpoint(0x7700);
        passed = true;
    });
    const bool out = wait_until([] { return left.load(); }, 5000);
    M2DiagnosticTask before[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(before);
    m2_diagnostic_request_pause();
    go = true;
    const bool through = wait_until([] { return passed.load(); }, 5000);
    const bool ended = resume_and_join(t, passed);
    ASSERT_TRUE(out);
    ASSERT_TRUE(through) << "held after leaving its slot";
    ASSERT_TRUE(ended);
    expect_records_as(before);
}

// With no pause asked for, a task's record shows it running once it has
// entered and again once a wait of its has returned, not blocked.
TEST(GateSlots, ATaskIsRunningAfterEnteringAndAfterAWait) {
    m2_diagnostic_enable();
    m2_diagnostic_resume();
    static std::atomic<bool> done;  // outlives a thread left behind
    static std::atomic<uint32_t> entered, waited, rc, unlocked;
    done = false;
    entered = waited = rc = unlocked = 0xFFFFFFFFu;
    std::thread t([] {
        m2_diagnostic_task_enter(6);
        entered = table(6).suspension;
        // An error-checking mutex: the wait hands it back held, so the
        // caller's unlock succeeds.
        pthread_mutex_t mutex;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
        const timespec past{1, 0};
        pthread_mutex_lock(&mutex);
        rc = static_cast<uint32_t>(m2_diagnostic_cond_timedwait(&cond, &mutex, &past));
        unlocked = static_cast<uint32_t>(pthread_mutex_unlock(&mutex));
        pthread_mutex_destroy(&mutex);
        waited = table(6).suspension;
        m2_diagnostic_task_leave(6);
        done = true;
    });
    const bool back = resume_and_join(t, done);
    ASSERT_TRUE(back);
    EXPECT_EQ(rc.load(), static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(unlocked.load(), 0u) << "the wait returned without the caller's mutex";
    EXPECT_EQ(entered.load(), M2_DIAG_TASK_RUNNING);
    EXPECT_EQ(waited.load(), M2_DIAG_TASK_RUNNING);
    EXPECT_EQ(table(6).suspension, M2_DIAG_TASK_FREE);
}

// A wait that ends during a pause returns only after the resume, for the
// first slot of the table as for the last.
TEST(GateSlots, AWaitEndingDuringAPauseIsHeldInEverySlot) {
    for (uint32_t slot : {0u, M2_DIAGNOSTIC_SLOTS - 1}) {
        SCOPED_TRACE(slot);
        m2_diagnostic_enable();
        m2_diagnostic_resume();
        static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
        static std::atomic<bool> go, back;  // outlive a thread left behind
        static std::atomic<uint32_t> which;
        go = back = false;
        which = slot;
        std::thread t([] {
            m2_diagnostic_task_enter(which);
            timespec far{};
            clock_gettime(CLOCK_REALTIME, &far);
            far.tv_sec += 30;
            pthread_mutex_lock(&mutex);
            while (!go) m2_diagnostic_cond_timedwait(&cond, &mutex, &far);
            pthread_mutex_unlock(&mutex);
            back = true;
            m2_diagnostic_task_leave(which);
        });
        const bool blocked = wait_until([&] { return table(slot).suspension == M2_DIAG_TASK_BLOCKED; }, 5000);
        m2_diagnostic_request_pause();
        pthread_mutex_lock(&mutex);
        go = true;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
        const bool held =
            wait_until([&] { return back.load() || table(slot).suspension == M2_DIAG_TASK_PAUSED; }, 5000);
        const bool early = back.load();
        const bool ended = resume_and_join(t, back);
        EXPECT_TRUE(blocked);
        EXPECT_TRUE(held);
        EXPECT_FALSE(early) << "returned during the pause";
        ASSERT_TRUE(ended);
    }
}

// Asked to copy the table into no buffer, the gate copies nothing and the
// table still reads whole afterwards.
TEST(GateSlots, ACopyOfTheTableIntoNoBufferWritesNothing) {
    M2DiagnosticTask before[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(before);
    m2_diagnostic_tasks(nullptr);
    M2DiagnosticTask after[M2_DIAGNOSTIC_SLOTS];
    m2_diagnostic_tasks(after);
    for (uint32_t i = 0; i < M2_DIAGNOSTIC_SLOTS; ++i) EXPECT_EQ(after[i].suspension, before[i].suspension) << i;
}
