// Signals and semaphores, including the ping-pong stress.
#include <atomic>
#include <cstdlib>
#include <sstream>

#include "tests/kernel/sched/test_kernel_support.h"
#include "support/isolated_scenario.h"

namespace {

using namespace kt;

EventLog g_log;

class SignalTest : public KernelTest {};

uint64_t alloc_fn(PPCContext* ctx) {
    ctx->r[4] = static_cast<uint32_t>(m2k_alloc_signal(g_kernel, 31));
    ctx->r[5] = static_cast<uint32_t>(m2k_alloc_signal(g_kernel, -1));
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SignalTest, AllocationOfTasksAndHostThreads) {
    EXPECT_EQ(m2k_alloc_signal(k_, -1), 0) << "a host thread's first free bit";
    EXPECT_EQ(m2k_alloc_signal(k_, 0), -4);
    EXPECT_EQ(m2k_alloc_signal(k_, 32), -5);
    EXPECT_EQ(m2k_alloc_signal(k_, -2), -5);
    EXPECT_EQ(m2k_alloc_signal(k_, 31), 31);
    for (int b = 1; b < 31; ++b) EXPECT_EQ(m2k_alloc_signal(k_, -1), b);
    EXPECT_EQ(m2k_alloc_signal(k_, -1), -2);
    EXPECT_EQ(m2k_signal_allocated_mask(k_), 0xFFFFFFFFu);
    for (const uint32_t past : {32u, 40u}) m2k_free_signal(k_, past);
    EXPECT_EQ(m2k_signal_allocated_mask(k_), 0xFFFFFFFFu) << "a bit past 31 frees nothing";
    m2k_free_signal(k_, 5);
    EXPECT_EQ(m2k_alloc_signal(k_, -1), 5);

    const Item t = spawn(alloc_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(static_cast<int32_t>(records_.back().context.r[4]), -4) << "bit 31 is reserved for tasks";
    EXPECT_EQ(records_.back().context.r[5], 8u) << "a task's first free bit";
}

uint64_t free_own_fn(PPCContext* ctx) {
    // A task frees its own bit: its allocation and its pending bit go, the host's stay.
    const Item self = m2k_current_task_item(g_kernel);
    ctx->r[4] = static_cast<uint32_t>(m2k_alloc_signal(g_kernel, -1));
    m2k_send_signal(g_kernel, self, ctx->r[4]);
    m2k_task_signal_bits(g_kernel, self, &ctx->r[7]);
    m2k_free_signal(g_kernel, ctx->r[4]);
    m2k_task_signal_bits(g_kernel, self, &ctx->r[5]);
    ctx->r[6] = static_cast<uint32_t>(m2k_alloc_signal(g_kernel, -1));
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SignalTest, TaskFreesItsOwnBitNotTheHosts) {
    ASSERT_EQ(m2k_alloc_signal(k_, 8), 8);
    const Item t = spawn(free_own_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    const PPCContext& c = records_.back().context;
    EXPECT_EQ(c.r[4], 8u);
    EXPECT_EQ(c.r[7] & 0x100u, 0x100u) << "pending before the free";
    EXPECT_EQ(c.r[5] & 0x100u, 0u) << "the free drops the task's pending bit";
    EXPECT_EQ(c.r[6], 8u) << "the freed bit is the task's first free bit again";
    EXPECT_EQ(m2k_signal_allocated_mask(k_) & 0x100u, 0x100u) << "the host's own bit 8 stays allocated";
}

uint64_t hold_bits_fn(PPCContext* ctx) {
    // Bits 8, 9 and 10 allocated, 9 and 10 pending; then a wait for bit 8
    // and, once woken, the first free bit.
    const Item self = m2k_current_task_item(g_kernel);
    for (int32_t b = 8; b <= 10; ++b) m2k_alloc_signal(g_kernel, b);
    m2k_send_signal(g_kernel, self, 9);
    m2k_send_signal(g_kernel, self, 10);
    m2k_wait_signal(g_kernel, 0x100);
    ctx->r[5] = static_cast<uint32_t>(m2k_alloc_signal(g_kernel, -1));
    ctx->r[3] = 0;
    return 0;
}

// Freeing a bit on a task's behalf takes that bit alone from the task's
// allocation and its pending bits; a bit past 31 frees nothing.
TEST_F(SignalTest, FreeingATasksBitOnItsBehalf) {
    ASSERT_EQ(m2k_alloc_signal(k_, 0), 0);
    ASSERT_EQ(m2k_alloc_signal(k_, 8), 8);
    for (const uint32_t past : {32u, 40u}) m2k_free_signal_for_task(k_, 0, past);
    EXPECT_EQ(m2k_signal_allocated_mask(k_), 0x101u);

    const Item t = spawn(hold_bits_fn, 100);
    uint32_t pending = 0;
    ASSERT_TRUE(wait_until([&] { return m2k_task_signal_bits(k_, t, &pending) == 0 && pending == 0x600u; }));
    m2k_free_signal_for_task(k_, t, 9);
    ASSERT_EQ(m2k_task_signal_bits(k_, t, &pending), 0);
    EXPECT_EQ(pending, 0x400u);
    EXPECT_EQ(m2k_send_signal(k_, t, 8), 0);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(records_.back().context.r[5], 9u) << "the freed bit is the task's first free bit";
}

uint64_t send_to_zero_fn(PPCContext* ctx) {
    // A running task's send to item 0 raises the bit in the task itself.
    m2k_send_signal(g_kernel, 0, 9);
    m2k_task_signal_bits(g_kernel, m2k_current_task_item(g_kernel), &ctx->r[4]);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SignalTest, ARunningTasksSendToItemZeroStaysInTheTask) {
    ASSERT_EQ(m2k_alloc_signal(k_, 9), 9);
    const Item t = spawn(send_to_zero_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(records_.back().context.r[4] & 0x200u, 0x200u);
    EXPECT_EQ(m2k_poll_signal(k_, 0x200), 0) << "the host's bit 9 is not raised";
}

uint64_t wait_both_fn(PPCContext* ctx) {
    // Bits 8 and 9 are both pending before the wait starts.
    while (m2k_task_signal_bits(g_kernel, m2k_current_task_item(g_kernel), &ctx->r[6]) == 0 && (ctx->r[6] & 0x300) != 0x300)
        m2k_task_note_kernel_boundary(g_kernel);
    if (ctx->r[3] == 1) {
        ctx->r[4] = static_cast<uint32_t>(m2k_wait_signal_one(g_kernel, 0x300));
        ctx->r[5] = static_cast<uint32_t>(m2k_poll_signal(g_kernel, 0x300));
    } else {
        ctx->r[4] = static_cast<uint32_t>(m2k_wait_signal(g_kernel, 0x300));
        ctx->r[5] = static_cast<uint32_t>(m2k_poll_signal(g_kernel, 0x300));
    }
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SignalTest, WaitConsumesAllReceivedBitsWaitOneOnlyTheLowest) {
    for (uint32_t one : {0u, 1u}) {
        std::atomic<Item> t{0};
        t = spawn(wait_both_fn, 100, one);
        m2k_send_signal(k_, t, 9);
        m2k_send_signal(k_, t, 8);
        ASSERT_TRUE(wait_ended(t));
        EXPECT_EQ(records_.back().context.r[4], one ? 0x100u : 0x300u);
        EXPECT_EQ(records_.back().context.r[5], one ? 0x200u : 0u);
    }
    EXPECT_EQ(m2k_wait_signal(k_, 0), -5);
    EXPECT_EQ(m2k_poll_signal(k_, 0), -5);
    EXPECT_EQ(m2k_send_signal(k_, 0, 32), -5);
    EXPECT_EQ(m2k_wait_signal(nullptr, 1), -1);
}

uint64_t block_fn(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_signal(g_kernel, ctx->r[3]));
    return 0;
}

// Waits for bit 8, notes that it woke, then stays until released.
std::atomic<bool> g_woke{false}, g_release{false};
uint64_t wake_then_stay_fn(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_signal(g_kernel, 0x100));
    g_woke = true;
    while (!g_release) m2k_task_note_kernel_boundary(g_kernel);
    return 0;
}

// A task that woke from its signal wait no longer counts as waiting.
TEST_F(SignalTest, AWokenTaskIsNoLongerWaiting) {
    g_woke = false;
    g_release = false;
    struct Release {
        ~Release() { g_release = true; }  // however the test ends, the task may go
    } release;
    const Item t = spawn(wake_then_stay_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(t));
    ASSERT_EQ(m2k_send_signal(k_, t, 8), 0);
    ASSERT_TRUE(wait_until([] { return g_woke.load(); }));
    EXPECT_FALSE(waiting_for_signals(t));
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].signal_wait_mask; }), 0u);
    g_release = true;
    ASSERT_TRUE(wait_ended(t));
}

// With M2_SIGNAL_TRACE set, each send and each wait prints what it did, 256
// lines in the process (hence a process of its own).
TEST_F(SignalTest, SignalTraceLinesShowBitsAndResultsUpToTheirBudget) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_SIGNAL_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        m2k_send_signal(k_, 0, 8);
        m2k_send_signal(k_, 0, 9);
        const int32_t one = m2k_wait_signal_one(k_, 0x300);
        const int32_t all = m2k_wait_signal(k_, 0x600);
        for (int i = 0; i < 252; ++i) m2k_send_signal(k_, 0, 31);
        m2k_send_signal(k_, 0, 30);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, one == 0x100 && all == 0x200);
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[m2k-signal] ", 0) == 0) lines.push_back(line);
        const std::vector<std::string> first = {
            "[m2k-signal] send task=(nil) bit=8 pending=0x100 sender_pri=0 target_pri=0 preempt=0",
            "[m2k-signal] send task=(nil) bit=9 pending=0x300 sender_pri=0 target_pri=0 preempt=0",
            "[m2k-signal] wait1 task=(nil) mask=0x300 got=0x100",
            "[m2k-signal] wait task=(nil) mask=0x600 got=0x200",
        };
        CHECK_THAT(c, lines.size() == 256u);
        CHECK_THAT(c, lines.size() > 4 && std::vector<std::string>(lines.begin(), lines.begin() + 4) == first);
        CHECK_THAT(c, lines.back() == "[m2k-signal] send task=(nil) bit=31 pending=0x80000000 sender_pri=0 "
                                      "target_pri=0 preempt=0");
    });
}

// A running task's send to item 0 traces the task's own pending bits after
// the send, and the sender's priority.
TEST_F(SignalTest, ATasksSendToItemZeroTracesItsOwnPendingBits) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_SIGNAL_TRACE", "1", 1);
        CHECK_THAT(c, m2k_alloc_signal(k_, 9) == 9);
        testing::internal::CaptureStderr();
        const Item t = spawn(send_to_zero_fn, 100);
        const bool ended = wait_ended(t);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, ended);
        CHECK_THAT(c, err.find("[m2k-signal] send task=(nil) bit=9 pending=0x200 sender_pri=100 target_pri=0 "
                               "preempt=0\n") != std::string::npos);
    });
}

TEST_F(SignalTest, HostSendToItemZeroReachesEveryLiveTask) {
    const Item a = spawn(block_fn, 100, 0x10);
    const Item b = spawn(block_fn, 120, 0x100);
    ASSERT_TRUE(wait_blocked_on_signals(a));
    ASSERT_TRUE(wait_blocked_on_signals(b));
    EXPECT_EQ(m2k_send_signal(k_, 0, 4), 0);
    ASSERT_TRUE(wait_ended(a));
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals; }), 0x10u);
    uint32_t pending = 0;
    EXPECT_EQ(m2k_task_signal_bits(k_, b, &pending), 0);
    EXPECT_EQ(pending, 0x10u) << "accumulates while waiting for other bits";
    EXPECT_TRUE(waiting_for_signals(b));
    EXPECT_EQ(m2k_poll_signal(k_, 0x10), 0x10) << "host pending bits";
    // An ended task and a free slot take no bits.
    const uint32_t ended_slot = (a >> 4) & 0xFF, free_slot = M2K_MAX_TASKS - 1;
    const auto pending_of = [&](uint32_t slot) {
        return with_lock(k_, [slot](M2Kernel& k) { return k.tasks[slot].pending_signals; });
    };
    ASSERT_FALSE(with_lock(k_, [free_slot](M2Kernel& k) { return k.tasks[free_slot].in_use != 0; }));
    const uint32_t ended_before = pending_of(ended_slot);
    EXPECT_EQ(m2k_send_signal(k_, 0, 5), 0);
    EXPECT_EQ(pending_of(ended_slot), ended_before);
    EXPECT_EQ(pending_of(free_slot), 0u);
    EXPECT_EQ(m2k_task_signal_bits(k_, b, &pending), 0);
    EXPECT_EQ(pending, 0x30u);
    m2k_send_signal(k_, b, 8);
    ASSERT_TRUE(wait_ended(b));
}

// Stress: four pairs of tasks ping-pong 100,000 times in all, at mixed
// priorities; every wait must get exactly the bit sent.
Item g_items[8];
std::atomic<uint32_t> g_bad{0};
std::atomic<uint32_t> g_rounds{0};

uint64_t ping_fn(PPCContext* ctx) {
    const uint32_t me = ctx->r[3];
    const uint32_t rounds = ctx->r[4];
    const bool first = (me & 1) == 0;
    if (m2k_wait_signal(g_kernel, 0x400) != 0x400) g_bad.fetch_add(1);  // start: all items known
    const Item peer = g_items[me ^ 1];
    for (uint32_t i = 0; i < rounds; ++i) {
        if (first) {
            m2k_send_signal(g_kernel, peer, 8);
            if (m2k_wait_signal(g_kernel, 0x200) != 0x200) g_bad.fetch_add(1);
            g_rounds.fetch_add(1, std::memory_order_relaxed);
        } else {
            if (m2k_wait_signal(g_kernel, 0x100) != 0x100) g_bad.fetch_add(1);
            m2k_send_signal(g_kernel, peer, 9);
        }
        m2k_task_note_kernel_boundary(g_kernel);
    }
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SignalTest, EightTasksPingPongWithoutLostSignals) {
    g_bad = 0;
    g_rounds = 0;
    const uint32_t per_pair = 25000;
    const uint8_t pri[8] = {100, 100, 100, 150, 150, 100, 120, 120};
    for (uint32_t i = 0; i < 8; ++i) {
        g_items[i] = spawn(ping_fn, pri[i], i, per_pair);
        ASSERT_NE(g_items[i], 0u);
    }
    for (Item t : g_items) ASSERT_TRUE(wait_blocked_on_signals(t));
    m2k_send_signal(k_, 0, 10);
    for (Item t : g_items) ASSERT_TRUE(wait_ended(t, 60000));
    EXPECT_EQ(g_rounds.load(), 4 * per_pair);
    EXPECT_EQ(g_bad.load(), 0u);
}

// ---------------------------------------------------------------------------

class SemaphoreTest : public KernelTest {};

TEST_F(SemaphoreTest, HandlesNestingAndRefusalsOnAHostThread) {
    const int32_t s = m2k_create_semaphore(k_);
    EXPECT_EQ(s, 0x7401);
    for (int i = 2; i < 32; ++i) EXPECT_EQ(m2k_create_semaphore(k_), 0x7400 + i);
    EXPECT_EQ(m2k_create_semaphore(k_), 0) << "all 32 in use";

    EXPECT_EQ(m2k_lock_semaphore(k_, s, 1), 1);
    EXPECT_EQ(m2k_lock_semaphore(k_, s, 1), 1);
    EXPECT_EQ(m2k_unlock_semaphore(k_, s), 0);
    EXPECT_EQ(m2k_unlock_semaphore(k_, s), 0);
    EXPECT_EQ(m2k_unlock_semaphore(k_, s), M2K_ERR_SEM_NOT_HELD);

    EXPECT_EQ(m2k_lock_semaphore(k_, s, 4), M2K_ERR_SEM_FLAGS);
    EXPECT_EQ(m2k_lock_semaphore(k_, 0x7420, 0), -1);
    EXPECT_EQ(m2k_lock_semaphore(k_, 0x73FF, 0), -1);
    EXPECT_EQ(m2k_unlock_semaphore(k_, 0x7420), -1);

    EXPECT_EQ(m2k_lock_semaphore(k_, s, 2), 1);
    EXPECT_EQ(m2k_lock_semaphore(k_, s, 0), M2K_ERR_SEM_FLAGS) << "exclusive by a shared owner";
    EXPECT_EQ(m2k_lock_semaphore(k_, s, 2), 1);
    EXPECT_EQ(m2k_unlock_semaphore(k_, s), 0);
    EXPECT_EQ(m2k_unlock_semaphore(k_, s), 0);
    // Released by its last holder, the record reads free again, as a save
    // state stores it (a load refuses a count or a shared mode without an
    // owner).
    const KernelSemaphore freed =
        with_lock(k_, [&](M2Kernel& k) { return k.semaphores[static_cast<uint32_t>(s) - M2K_SEMAPHORE_BASE]; });
    EXPECT_EQ(freed.owner, 0u);
    EXPECT_EQ(freed.owner_count, 0u);
    EXPECT_EQ(freed.shared_mode, 0u);
}

// A handle in range whose semaphore was never made is dead to every call, and
// the refusal leaves the kernel lock free for the next caller.
TEST_F(SemaphoreTest, CallsOnASemaphoreNotMadeLeaveTheKernelUnlocked) {
    const uint32_t unmade = M2K_SEMAPHORE_BASE + 5;
    const auto lock_is_free = [&] {
        const bool free = pthread_mutex_trylock(&k_->mutex) == 0;
        pthread_mutex_unlock(&k_->mutex);  // ours either way: this thread is the only caller
        return free;
    };
    EXPECT_EQ(m2k_unlock_semaphore(k_, unmade), M2K_ERR_DEAD);
    EXPECT_TRUE(lock_is_free()) << "after an unlock";
    for (const uint32_t flags : {0u, 1u, 3u}) {
        EXPECT_EQ(m2k_lock_semaphore(k_, unmade, flags), M2K_ERR_DEAD) << flags;
        EXPECT_TRUE(lock_is_free()) << "after a lock with flags " << flags;
    }
    EXPECT_EQ(m2k_create_semaphore(k_), static_cast<int32_t>(M2K_SEMAPHORE_BASE + 1));
}

// A locker task: r3 name, r4 flags; logs the result, waits for bit 9, unlocks.
uint32_t g_sem = 0;
uint64_t locker_fn(PPCContext* ctx) {
    const char name = static_cast<char>(ctx->r[3]);
    const int32_t rc = m2k_lock_semaphore(g_kernel, g_sem, ctx->r[4]);
    g_log.add(std::string(1, name).append(rc == 1 ? std::string("-got") : std::string("-rc").append(std::to_string(rc))));
    m2k_wait_signal(g_kernel, 0x200);
    if (rc == 1) g_log.add(std::string(1, name) + (m2k_unlock_semaphore(g_kernel, g_sem) == 0 ? "-unlocked" : "-unlockfail"));
    ctx->r[3] = 0;
    return 0;
}

uint8_t waiters(M2Kernel* k) {
    return with_lock(k, [](M2Kernel& kk) { return kk.semaphores[g_sem - 0x7400].waiter_count; });
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrder) {
    struct Case {
        const char* name;
        uint32_t owner_flags, a_flags, b_flags;
        uint8_t queued;  // waiters expected before the owner lets go
        std::vector<std::string> after_owner;  // log once the owner unlocked
    };
    const Case cases[] = {
        {"exclusive then shared", 1, 1, 3, 2, {"O-got", "O-unlocked", "A-got"}},
        {"shared then shared", 1, 3, 3, 2, {"O-got", "O-unlocked", "A-got", "B-got"}},
        {"shared holders join", 3, 3, 3, 0, {"O-got", "A-got", "B-got", "O-unlocked"}},
        {"shared behind a writer", 3, 1, 3, 2, {"O-got", "O-unlocked", "A-got"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_log.clear();
        g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
        const Item o = spawn(locker_fn, 100, 'O', c.owner_flags);
        ASSERT_TRUE(wait_blocked_on_signals(o));
        const Item a = spawn(locker_fn, 100, 'A', c.a_flags);
        ASSERT_TRUE(wait_until([&] { return waiters(k_) >= 1 || waiting_for_signals(a); }));
        const Item b = spawn(locker_fn, 100, 'B', c.b_flags);
        ASSERT_TRUE(wait_until([&] { return waiters(k_) >= c.queued && (c.queued || waiting_for_signals(b)); }));
        EXPECT_EQ(waiters(k_), c.queued);
        EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), M2K_ERR_SEM_NOT_HELD) << "host is not a holder";
        EXPECT_EQ(m2k_lock_semaphore(k_, g_sem, 0), 0) << "no wait without flag 1";
        EXPECT_EQ(m2k_lock_semaphore(k_, g_sem, 1), -4) << "a host thread never waits";
        m2k_send_signal(k_, o, 9);
        ASSERT_TRUE(wait_ended(o));
        ASSERT_TRUE(wait_until([&] { return g_log.snapshot().size() >= c.after_owner.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(g_log.snapshot(), c.after_owner);
        for (Item t : {a, b}) {
            ASSERT_TRUE(wait_until([&] { return waiting_for_signals(t) || ended(t); }));
            m2k_send_signal(k_, t, 9);
        }
        for (Item t : {a, b}) {
            if (!ended(t)) {
                ASSERT_TRUE(wait_until([&] { return waiting_for_signals(t) || ended(t); }));
                m2k_send_signal(k_, t, 9);
            }
            ASSERT_TRUE(wait_ended(t));
        }
        const auto log = g_log.snapshot();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.find("fail") != std::string::npos; }), 0);
        EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400].owner; }), 0u) << "free at the end";
        for (Item t : {o, a, b}) m2k_delete_task(k_, t);
        spawned_.clear();
    }
}

// A locker that shares a semaphore with its owner (the first further holder)
// is refused exclusive access rather than left waiting for itself.
TEST_F(SemaphoreTest, TheFirstSharedHolderIsRefusedExclusiveAccess) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    const Item o = spawn(locker_fn, 100, 'O', 3);
    ASSERT_TRUE(wait_blocked_on_signals(o));
    ASSERT_EQ(m2k_lock_semaphore(k_, g_sem, 2), 1) << "the host joins as a shared holder";
    const KernelSemaphore held = with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400]; });
    EXPECT_EQ(held.holder_counts[0], 1u);
    EXPECT_EQ(held.holder_ids[0], 0xFFFFFFFFu);
    EXPECT_EQ(m2k_lock_semaphore(k_, g_sem, 0), M2K_ERR_SEM_FLAGS);
    EXPECT_EQ(m2k_lock_semaphore(k_, g_sem, 1), M2K_ERR_SEM_FLAGS);
    // A nested share: the first unlock keeps the holder, the last frees its
    // slot whole (a save state's load refuses an id without a count).
    ASSERT_EQ(m2k_lock_semaphore(k_, g_sem, 2), 1);
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), 0);
    const KernelSemaphore once = with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400]; });
    EXPECT_EQ(once.holder_counts[0], 1u);
    EXPECT_EQ(once.holder_ids[0], 0xFFFFFFFFu);
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), 0);
    const KernelSemaphore left = with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400]; });
    EXPECT_EQ(left.holder_counts[0], 0u);
    EXPECT_EQ(left.holder_ids[0], 0u);
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), M2K_ERR_SEM_NOT_HELD);
    m2k_send_signal(k_, o, 9);
    ASSERT_TRUE(wait_ended(o));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"O-got", "O-unlocked"}));
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400].owner; }), 0u);
}

// When the owner lets go of a shared semaphore, a remaining shared holder
// becomes its owner and its holder entry empties whole (a save state's load
// refuses an id without a count); its own unlock then frees the semaphore.
TEST_F(SemaphoreTest, AnOwnerLettingGoPassesToTheSharedHolder) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    const Item o = spawn(locker_fn, 100, 'O', 3);
    ASSERT_TRUE(wait_blocked_on_signals(o));
    ASSERT_EQ(m2k_lock_semaphore(k_, g_sem, 2), 1);
    m2k_send_signal(k_, o, 9);
    ASSERT_TRUE(wait_ended(o));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"O-got", "O-unlocked"}));
    const KernelSemaphore passed = with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400]; });
    EXPECT_EQ(passed.owner, 0xFFFFFFFFu);
    EXPECT_EQ(passed.owner_count, 1u);
    EXPECT_EQ(passed.shared_mode, 1u);
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) {
        EXPECT_EQ(passed.holder_ids[i], 0u) << i;
        EXPECT_EQ(passed.holder_counts[i], 0u) << i;
    }
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), 0);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400].owner; }), 0u);
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), M2K_ERR_SEM_NOT_HELD);
}

// A waiter list already full (as a restored state may hold it) refuses one
// more waiter at once instead of queueing it.
TEST_F(SemaphoreTest, AFullWaiterListRefusesAFurtherWaiter) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    ASSERT_EQ(m2k_lock_semaphore(k_, g_sem, 1), 1);
    with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400].waiter_count = M2K_SEM_SLOTS; });
    const Item a = spawn(locker_fn, 100, 'A', 1);
    ASSERT_TRUE(wait_until([&] { return waiting_for_signals(a) || waiters(k_) > M2K_SEM_SLOTS; }));
    ASSERT_EQ(g_log.snapshot(), std::vector<std::string>{"A-rc-4"});
    EXPECT_EQ(waiters(k_), M2K_SEM_SLOTS);
    with_lock(k_, [](M2Kernel& k) { return k.semaphores[g_sem - 0x7400].waiter_count = 0; });
    EXPECT_EQ(m2k_unlock_semaphore(k_, g_sem), 0);
    m2k_send_signal(k_, a, 9);
    ASSERT_TRUE(wait_ended(a));
}

// An unlock that hands the semaphore to a higher-priority waiter lets it run
// before the unlocker continues.
uint64_t urgent_fn(PPCContext* ctx) {
    m2k_lock_semaphore(g_kernel, g_sem, 1);
    g_log.add("H-got");
    m2k_unlock_semaphore(g_kernel, g_sem);
    ctx->r[3] = 0;
    return 0;
}

uint64_t holder_fn(PPCContext* ctx) {
    m2k_lock_semaphore(g_kernel, g_sem, 1);
    m2k_wait_signal(g_kernel, 0x200);
    m2k_unlock_semaphore(g_kernel, g_sem);
    g_log.add("L-after-unlock");
    ctx->r[3] = 0;
    return 0;
}

TEST_F(SemaphoreTest, UnlockHandsOverToAHigherPriorityWaiter) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    const Item l = spawn(holder_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(l));
    const Item h = spawn(urgent_fn, 150);
    ASSERT_TRUE(wait_until([&] { return waiters(k_) == 1; }));
    m2k_send_signal(k_, l, 9);
    ASSERT_TRUE(wait_ended(l));
    ASSERT_TRUE(wait_ended(h));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"H-got", "L-after-unlock"}));
}

// A shared locker: r3 name; with r4 set it first waits for bit 8.
uint64_t shared_locker_fn(PPCContext* ctx) {
    const std::string name(1, static_cast<char>(ctx->r[3]));
    if (ctx->r[4]) m2k_wait_signal(g_kernel, 0x100);
    m2k_lock_semaphore(g_kernel, g_sem, 3);
    g_log.add(name + "-got");
    m2k_unlock_semaphore(g_kernel, g_sem);
    ctx->r[3] = 0;
    return 0;
}

// The unlock hands over to the most urgent task it granted: the new owner
// in task slot 0 outranks the unlocker, the shared waiter granted with it
// does not, and the owner still runs first.
TEST_F(SemaphoreTest, UnlockHandsOverToTheMostUrgentOfTheGrantedTasks) {
    g_log.clear();
    g_sem = static_cast<uint32_t>(m2k_create_semaphore(k_));
    const Item h = spawn(shared_locker_fn, 150, 'H', 1);
    ASSERT_EQ(slot_of(h), 0u);
    ASSERT_TRUE(wait_blocked_on_signals(h));
    const Item l = spawn(holder_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(l));
    m2k_send_signal(k_, h, 8);
    ASSERT_TRUE(wait_until([&] { return waiters(k_) == 1; }));
    const Item w = spawn(shared_locker_fn, 50, 'W', 0);
    ASSERT_TRUE(wait_until([&] { return waiters(k_) == 2; }));
    m2k_send_signal(k_, l, 9);
    for (const Item t : {h, l, w}) ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"H-got", "L-after-unlock", "W-got"}));
}


// The queue handed over by an exclusive owner's last unlock: the first waiter
// owns it; in shared mode the shared waiters right behind it join as holders,
// up to the first exclusive one, which keeps its place with those after it.
// Waiter ids name no task here, so nobody is woken.
TEST_F(SemaphoreTest, UnlockGrantsTheHeadAndTheSharedRunBehindIt) {
    struct Waiter {
        uint32_t id;
        uint8_t shared;
    };
    struct Case {
        const char* name;
        std::vector<Waiter> queue;
        uint32_t owner;
        uint8_t shared_mode;
        std::vector<uint32_t> holders, left;
    };
    std::vector<Waiter> twelve;
    std::vector<uint32_t> eleven;
    for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) twelve.push_back({0x900 + i, 1});
    for (uint32_t i = 1; i < M2K_SEM_SLOTS; ++i) eleven.push_back(0x900 + i);
    const Case cases[] = {
        {"two shared, then exclusive", {{0x111, 1}, {0x222, 1}, {0x333, 0}}, 0x111, 1, {0x222}, {0x333}},
        {"exclusive head", {{0x333, 0}, {0x111, 1}}, 0x333, 0, {}, {0x111}},
        {"shared behind an exclusive waits", {{0x111, 1}, {0x333, 0}, {0x222, 1}}, 0x111, 1, {}, {0x333, 0x222}},
        {"a full queue of shared lockers", twelve, 0x900, 1, eleven, {}},
    };
    const int32_t sem = m2k_create_semaphore(k_);
    const uint32_t index = static_cast<uint32_t>(sem) - M2K_SEMAPHORE_BASE;
    for (const Case& c : cases) {
        ASSERT_EQ(m2k_lock_semaphore(k_, sem, 1), 1) << c.name;
        with_lock(k_, [&](M2Kernel& k) {
            KernelSemaphore& s = k.semaphores[index];
            for (size_t i = 0; i < c.queue.size(); ++i) {
                s.waiter_ids[i] = c.queue[i].id;
                s.waiter_shared[i] = c.queue[i].shared;
            }
            s.waiter_count = static_cast<uint8_t>(c.queue.size());
            return 0;
        });
        ASSERT_EQ(m2k_unlock_semaphore(k_, sem), 0) << c.name;
        const KernelSemaphore s = with_lock(k_, [&](M2Kernel& k) { return k.semaphores[index]; });
        EXPECT_EQ(s.owner, c.owner) << c.name;
        EXPECT_EQ(s.owner_count, 1u) << c.name;
        EXPECT_EQ(s.shared_mode, c.shared_mode) << c.name;
        std::vector<uint32_t> holders, left;
        for (uint32_t i = 0; i < M2K_SEM_SLOTS; ++i) {
            if (s.holder_counts[i] != 0) {
                holders.push_back(s.holder_ids[i]);
                EXPECT_EQ(s.holder_counts[i], 1u) << c.name;
            }
        }
        for (uint32_t i = 0; i < s.waiter_count; ++i) left.push_back(s.waiter_ids[i]);
        EXPECT_EQ(holders, c.holders) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
        for (uint32_t i = s.waiter_count; i < M2K_SEM_SLOTS; ++i) EXPECT_EQ(s.waiter_ids[i], 0u) << c.name << " " << i;
        with_lock(k_, [&](M2Kernel& k) {
            k.semaphores[index] = KernelSemaphore{};
            k.semaphores[index].in_use = 1;
            return 0;
        });
    }
}

}  // namespace
