// The save-state extra block: a populated kernel saved, loaded into a fresh
// kernel and saved again gives the same bytes (parked tasks continue at their
// park points); damaged blocks are refused and change nothing; one-shot
// timers keep their time left; saves are refused while a task runs guest
// code or when the buffer cannot hold the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/extra_state.h"
#include "audio/dspp/dspp.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "runtime/recomp_entry.h"
#include "tests/support/guest_testbed.h"
#include "support/hang_wait.h"
#include "tests/support/heap_use.h"

namespace {

using tessel::gk::HeapRecord;
using tessel::testbed::GuestProgram;
using tessel::testbed::TestGuest;

// Task entries are absolute guest addresses, the text base plus an offset, while saved pcs and the
// rows of the continuation table are bare offsets. Main's entry is 0x100000 + 0x1ef6c = 0x11ef6c
// in log lines, yet its table row says 0x1ef6c and its park pc stays 0x2fb88 everywhere.
constexpr uint32_t kText = 0x100000;
constexpr uint32_t kMainEntry = kText + 0x1ef6c;
constexpr uint32_t kStateDriver = kText + 0x2fa4c;
constexpr uint32_t kCarSim = kText + 0xb054;
// These three offsets, 0x100, 0x200 and 0x300, match no entry in the game's continuation rows, so
// the tests use them for tasks that are started from the top, spin or save, and not for tasks that
// resume at a park point.
constexpr uint32_t kPlainEntry = kText + 0x100;
constexpr uint32_t kSpinEntry = kText + 0x200;
constexpr uint32_t kSelfSaveEntry = kText + 0x300;

// Guest tasks run on their own host threads while the test thread polls these, hence the atomics.
// They are globals because the fake guest functions are plain functions with no way to reach the
// fixture; SetUp zeroes the counters before a task can start.
std::atomic<uint32_t> g_parked{0}, g_resumed{0}, g_plain_runs{0};
std::atomic<uint32_t> g_main_resumed_at{0}, g_car_resumed_at{0}, g_seen_r30{0}, g_seen_r1{0};
std::atomic<uint32_t> g_seen_cr{0}, g_seen_lr{0}, g_seen_ctr{0}, g_seen_xer{0};
std::atomic<float> g_seen_f5{0};
std::atomic<bool> g_spinning{false}, g_stop_spin{false};

// Stdout captured for one load: a failed assertion that leaves the test early
// still ends the capture, so the next test's capture can start.
class CapturedStdout {
public:
    // gtest allows one stdout capture at a time, so an object of this class must not overlap
    // another one or a direct CaptureStdout() call.
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout() {
        if (open_) testing::internal::GetCapturedStdout();
    }
    // A copy would share the one global capture, and both destructors would try to end it.
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    // Ends the capture and returns its text. open_ is cleared first so that the destructor does
    // not end the same capture again; for the same reason take() can be called once per object.
    std::string take() {
        std::fflush(stdout);
        open_ = false;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool open_ = true;
};

// Looked up at each call and not cached: replace_kernel() binds a different kernel in mid-test,
// and a resumed task has to wait on that one.
M2Kernel* kernel() { return m2_guest_kernel_context(); }

// Parks the calling task until its port gets a message, which release_tasks() sends at the end.
// The port handle comes from r31 because that register travels in the saved context: a task
// resumed in a new kernel finds the same handle there and waits on the restored port. The message
// itself is not looked at.
void wait_for_message(PPCContext* ctx) {
    Item msg = 0;
    m2k_wait_port_any(kernel(), ctx->r[31], &msg);
}

// The game's main: takes a semaphore, then parks at the state driver's frame
// hook with a few registers of its own.
uint64_t fake_main(PPCContext* ctx) {
    // The port and the semaphore that populate() passes to gk_spawn_task arrive in r3 and r4.
    // Taking the semaphore here puts one into the block that is owned by a saved guest task, so
    // the load has an owner handle to check and restore.
    m2k_lock_semaphore(kernel(), ctx->r[4], 0);
    ctx->r[31] = ctx->r[3];
    // From here on the registers get recognisable values, which fake_state_driver copies out after
    // the load and the round-trip test compares one by one.
    ctx->r[30] = 0xC0FFEE;
    ctx->f[5] = 2.5f;
    ctx->cr = 0x20000000;
    ctx->lr = 0x2fb8c;
    ctx->ctr = 0x1357;
    ctx->xer = 0x20000000;
    // The fake sets by hand the pc that marks its park point. Entry 0x1ef6c with pc 0x2fb88 is a
    // row of the continuation table whose resume function is 0x2fa4c; with a pc that is in no row
    // the load would refuse the running task.
    ctx->pc = 0x2fb88;
    // Counted before the wait, so g_parked == 2 alone does not prove that the task has stopped
    // running guest code; the tests also wait for token_free().
    ++g_parked;
    wait_for_message(ctx);
    return 0;
}

// The state driver reached through its resume point.
uint64_t fake_state_driver(PPCContext* ctx) {
    // Main starts at kMainEntry but continues here, because its table row names another function
    // as the place to resume. The call is expected to give back the saved park pc, 0x2fb88.
    g_main_resumed_at = m2_guest_resume_target(ctx, 0x2fa4c);
    g_seen_r30 = ctx->r[30];
    g_seen_f5 = ctx->f[5];
    g_seen_cr = ctx->cr;
    g_seen_lr = ctx->lr;
    g_seen_ctr = ctx->ctr;
    g_seen_xer = ctx->xer;
    // Raised after the registers have been copied: a test that has seen the count can rely on all
    // the g_seen values of this task.
    ++g_resumed;
    wait_for_message(ctx);
    return 0;
}

// A thread whose entry is also its resume function.
uint64_t fake_car_sim(PPCContext* ctx) {
    // The call gives 0 on a fresh start and the park pc on a resume, which lets one function serve
    // both. Fresh: 0, so r31 and pc are set up and g_parked rises. Resumed: 0xb7c8, so the set-up
    // is skipped and r31 keeps the port restored from the block.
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

// Runs to its end without parking. It records r1 so that a test can tell which task record's stack
// it was given, and leaves 0 in r3, the guest's result register.
uint64_t fake_plain(PPCContext* ctx) {
    g_seen_r1 = ctx->r[1];
    ++g_plain_runs;
    ctx->r[3] = 0;
    return 0;
}

// Runs guest code (holds the run token) until told to stop.
uint64_t fake_spin(PPCContext* ctx) {
    // Tells the test that guest code is now running. The loop below makes no kernel call, so the
    // task keeps the run token until g_stop_spin is set; yielding gives up only the host
    // processor. A test that starts this task has to set the flag before it joins.
    g_spinning = true;
    while (!g_stop_spin) std::this_thread::yield();
    ctx->r[3] = 0;
    return 0;
}

// Saves while it runs guest code itself.
std::atomic<int32_t> g_self_save_rc{1};
// The result goes to a global because the save happens on the task's own thread. The initial 1 is
// neither of the results the tests expect from a save, 0 and -1, so a task that never got here is
// told apart.
uint64_t fake_self_save(PPCContext* ctx) {
    std::vector<uint8_t> b(m2_guest_extra_state_size());
    uint64_t size = 0;
    g_self_save_rc = m2_guest_extra_state_save(b.data(), b.size(), &size);
    ctx->r[3] = 0;
    return 0;
}

// Body of a host-side kernel task. The returned 7 becomes the exit status, which the join sees
// before the save and the query must find again after the load.
int32_t completed_task_entry(M2Kernel*, uint32_t) { return 7; }

// Polls every 200 microseconds and gives up after the timeout, ten seconds unless told otherwise.
// A hang thus becomes a failed assertion, provided the caller checks the result.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    return tessel::testbed::wait_bounded(pred, timeout_ms, std::chrono::microseconds(200));
}

using Block = std::vector<uint8_t>;

// Both views point into the vector's own storage, so they go stale when the block is resized. The
// heap records follow the fixed part directly at 24 bytes each: with two records the block is
// 145592 + 48 = 145640 bytes long.
GuestExtraState* fixed(Block& b) { return reinterpret_cast<GuestExtraState*>(b.data()); }
HeapRecord* heap_records(Block& b) { return reinterpret_cast<HeapRecord*>(b.data() + M2_EXTRA_STATE_FIXED_SIZE); }

// Used as failure text, so that a mismatch names an offset to look up in GuestExtraState. Sizes
// are compared first, which keeps the byte loop within both blocks.
std::string first_difference(const Block& a, const Block& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at offset " + std::to_string(i);
    return "equal";
}

// Objects the kernel ids of one populated kernel.
struct Handles {
    // A handle packs generation, slot and kind as (generation << 12) | (slot << 4) | kind; 0x55044
    // is generation 0x55, slot 4, kind 4, a task. The handles outlive replace_kernel() on purpose:
    // after a load they must name the same objects in the new kernel.
    Item main_port = 0, car_port = 0, queue_port = 0;
    Item one_shot = 0, metronome = 0, vbl = 0;
    uint32_t host_semaphore = 0, main_semaphore = 0;
    Item main_task = 0, car_task = 0, completed_task = 0;
};

// Owns one bound kernel at a time and the guest program whose functions the tasks run. The usual
// course of a test is populate(), save(), replace_kernel(), a load and then checks against h_ or a
// second save(). TearDown and replace_kernel() both end the parked tasks before the kernel goes
// away.
class ExtraStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text range of 0x80000 bytes takes in every entry registered below, the highest being
        // offset 0x2fa4c. Functions are registered under absolute addresses. An address inside the
        // range without a function, such as kText + 0x7000, serves a damage case further down.
        prog_.add_text(tessel::kModuleGame, kText, 0x80000);
        prog_.add_function(tessel::kModuleGame, kMainEntry, fake_main);
        prog_.add_function(tessel::kModuleGame, kStateDriver, fake_state_driver);
        prog_.add_function(tessel::kModuleGame, kCarSim, fake_car_sim);
        prog_.add_function(tessel::kModuleGame, kPlainEntry, fake_plain);
        prog_.add_function(tessel::kModuleGame, kSpinEntry, fake_spin);
        prog_.add_function(tessel::kModuleGame, kSelfSaveEntry, fake_self_save);
        // These outlive a test, so a count left by the last one would satisfy waits such as
        // g_resumed == 2 at once.
        g_parked = g_resumed = g_plain_runs = 0;
        g_main_resumed_at = g_car_resumed_at = g_seen_r30 = g_seen_r1 = 0;
        g_seen_cr = g_seen_lr = g_seen_ctr = g_seen_xer = 0;
        g_spinning = g_stop_spin = false;
        bind_fresh_kernel();
    }

    void TearDown() override {
        // The round-trip test points this global at its kernel. It is cleared before anything else
        // so that it never refers to a kernel that has been deleted, even when the early return
        // below is taken.
        g_guest_kernel_binding = nullptr;
        // Task threads still use the kernel's memory. If they have not ended in time, leaking the
        // kernel is preferred to deleting it under them, and the test is marked as failed.
        if (!release_tasks()) {
            ADD_FAILURE() << "tasks still running at the end of the test; kernel left alive";
            return;
        }
        drop_kernel();
        // Process-wide values that populate() and the loads set; left alone they would carry over
        // into the next test's fresh state.
        gk_time_base_offset_ticks = 0;
        g_main_thread = 0;
    }

    void bind_fresh_kernel() {
        // Stored in k_ before the assertion, which on failure only returns from this helper;
        // drop_kernel() can then still free the kernel.
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    }

    // The order matters: unbind so that the runtime no longer reaches the kernel, then destroy it,
    // then free the memory. The guest tasks must have ended already, which is why the callers run
    // release_tasks() first.
    void drop_kernel() {
        if (!k_) return;
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
        k_ = nullptr;
    }

    // Ends the parked tasks of the current kernel (they wait for a message).
    bool release_tasks() {
        // Each parked task returns from wait_for_message() on any message, so an empty one per
        // port ends them. The ports come from h_, so this works equally for tasks that a load
        // resumed in a new kernel, since their handles are unchanged. The results of the sends are
        // ignored.
        if (!k_) return true;
        for (Item port : {h_.main_port, h_.car_port})
            if (port) m2k_send_msg(k_, port, 0, 0);
        // has_thread is read under the kernel lock. It drops when a slot's thread is gone, whereas
        // in_use can stay set for a completed task. A kernel that can no longer be locked counts
        // as having nothing to wait for, as in the test that destroys its kernel itself.
        return wait_until([&] {
            if (m2k_lock(k_) != 0) return true;
            bool busy = false;
            for (const KernelTaskSlot& t : k_->tasks) busy = busy || t.has_thread;
            m2k_unlock(k_);
            return !busy;
        });
    }

    // If the tasks do not end, the assertion returns before the old kernel is dropped, so their
    // threads keep a valid kernel. Callers go on regardless, because ASSERT leaves only this
    // helper.
    void replace_kernel() {
        ASSERT_TRUE(release_tasks());
        drop_kernel();
        bind_fresh_kernel();
    }

    // A holder of -1 means that no task runs guest code, which is the condition a save from the
    // test thread needs. Zero would not do as the empty value, since slot 0 is a real task.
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
        // Whatever is set up here has to be reproducible byte for byte after a load, and later
        // tests count on its details: the order of the slots, exactly two heap records, and
        // non-zero values in the words they compare.
        h_.main_port = m2k_create_msgport(k_);
        h_.car_port = m2k_create_msgport(k_);
        h_.queue_port = m2k_create_msgport(k_);
        ASSERT_NE(h_.queue_port, 0u);
        // Two messages, to have an order to preserve: the round-trip test takes one out after the
        // load and must get 0x11 and 0x22. The message created after them is not sent, so the
        // block also holds one outside a queue.
        ASSERT_EQ(m2k_send_msg(k_, h_.queue_port, 0x11, 0x22), 0);
        ASSERT_EQ(m2k_send_msg(k_, h_.queue_port, 0x33, 0x44), 0);
        ASSERT_NE(m2k_create_msg(k_, h_.queue_port), 0u);

        h_.one_shot = m2k_create_ioreq(k_);
        h_.metronome = m2k_create_ioreq(k_);
        h_.vbl = m2k_create_ioreq(k_);
        // Both microsecond timers are due before the save; nobody services them.
        ASSERT_EQ(m2k_arm_timer(k_, h_.one_shot, 0x40001, 0, 1), 0);
        // The one-shot is armed for 1 microsecond and the metronome for 500, so the 2 ms sleep
        // below outlasts both. A one-shot is stored as the time it has left; one still counting
        // down would show a different number in each save and spoil the byte comparison. Signal
        // 0x100 lies outside the reserved bits.
        ASSERT_EQ(m2k_arm_metronome(k_, h_.metronome, 0x4000c, 0, 0x100, 500), 0);
        // The target is 5 blanks and one is signalled, so the timer is under way but not finished
        // when it is saved. The same signal makes the kernel's VBL count non-zero, which the
        // word-by-word test requires.
        ASSERT_EQ(m2k_arm_vbl_timer(k_, h_.vbl, 0x40005, 0, 5, 0, 0), 0);
        m2k_signal_vbl(k_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // both deadlines pass

        h_.host_semaphore = static_cast<uint32_t>(m2k_create_semaphore(k_));
        h_.main_semaphore = static_cast<uint32_t>(m2k_create_semaphore(k_));
        // A fresh kernel already uses semaphore 0, so this one lands in slot 1, held by the test's
        // host thread. The damage cases rely on that when they edit semaphores[1] and expect an
        // owner there.
        ASSERT_GE(m2k_lock_semaphore(k_, h_.host_semaphore, 0), 0);
        ASSERT_GE(m2k_alloc_signal(k_, -1), 0);

        // Freeing the middle allocation leaves a gap between two live records, so the block holds
        // 2 * 24 bytes of records. Record 0 is the plain one with flags 0; record 1 is the
        // size-tracked one with flags 0x200, whose address lies past its block start by a size
        // prefix.
        const uint32_t a = gk_heap_alloc_masked(0x100, 0, 0, 0, "test");
        const uint32_t b = gk_heap_alloc_masked(0x2000, 0, 0, 0, "test");
        const uint32_t c = gk_heap_alloc_masked(0x40, 0, 0, tessel::gk::kMemTrackSize, "test");
        ASSERT_TRUE(a && b && c);
        gk_heap_free(b, 0x2000);

        // The content types 0x777 and 0x778 are what later tests search for to find these two
        // items' slots.
        ASSERT_NE(gk_mint_item("test", 0x777, 0x55, 3, 1), 0u);
        ASSERT_NE(gk_mint_item("test", 0x778, 0x66, 0, 1), 0u);
        g_gk.small_msgs[0].in_use = 1;  // the first slot and one after it
        g_gk.small_msgs[0].generation = 8;
        g_gk.small_msgs[2].in_use = 1;
        g_gk.small_msgs[2].generation = 9;
        g_gk.small_msg_generation = 9;
        // The block keeps these flags as one word with a bit for each: flag 1 set here is saved as
        // 1 << 1 = 2.
        g_gk.buffered_msg_flags[1] = 1;
        // Distinct non-zero values, so that a word the load skipped, zeroed or mixed up with its
        // neighbour shows.
        g_gk.te_read_pointer = 0x1234;
        g_gk.te_write_pointer = 0x5678;
        g_gk.audio.dspp_frame_counter = 77;
        g_gk.audio.half_rate_held_left = 78;
        g_gk.audio.half_rate_held_right = 79;
        gk_time_base_offset_ticks = 123456;
        // Signals raised for host threads are saved but not restored (no host
        // thread of the saved run waits for them); start from none.
        ASSERT_EQ(m2k_lock(k_), 0);
        k_->host_pending_signals = 0;
        m2k_unlock(k_);

        if (!with_tasks) return;
        // Main is spawned first and so takes slot 0 of the fresh kernel; the round-trip test
        // expects slot=0 in the log line for it.
        h_.main_task = gk_spawn_task(kMainEntry, 0, 0, 0, h_.main_port, h_.main_semaphore, 0, 0, 0, "CreateThread");
        h_.car_task = gk_spawn_task(kCarSim, 0, 0, 0, h_.car_port, 0, 0, 0, 0, "CreateThread");
        ASSERT_TRUE(h_.main_task && h_.car_task);
        // Both conditions are needed. The count shows that each task got as far as its park point,
        // and the free token shows that the last of them has actually blocked, without which the
        // save would be refused.
        ASSERT_TRUE(wait_until([&] { return g_parked == 2 && token_free(); }));
        // Joined but not deleted, so its slot stays in the kernel with the status 7 and goes into
        // the block as a completed task. A load must restore that record without starting a thread
        // for it.
        h_.completed_task = m2k_create_task(k_, completed_task_entry, 0);
        ASSERT_EQ(m2k_join_task(k_, h_.completed_task), 7);
    }

    // The size is asked for right before the save because it grows with the number of heap
    // records. EXPECT is used because ASSERT cannot appear in a function that returns a value; on
    // failure the caller still gets a block, and its own comparison fails as well.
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

// The host's rebuild after a load: how often it ran, how many tasks had
// gone on by then and how many the runtime counted live.
uint32_t g_rebuilds = 0, g_resumed_at_rebuild = 0;
// No count of tasks is negative, so -1 would show that the rebuild callback did not run.
int32_t g_live_at_rebuild = -1;
void note_rebuild() {
    ++g_rebuilds;
    g_resumed_at_rebuild = g_resumed.load();
    g_live_at_rebuild = m2_guest_live_task_count();
}

// Saves, loads into a new kernel, lets both tasks resume and park again, and saves once more.
// Since the second block must equal the first, a field that is saved but not restored differs
// unless the fresh kernel happened to hold the same value, which is why populate() picks unusual
// ones.
TEST_F(ExtraStateTest, RoundTripThroughAFreshKernelGivesIdenticalBytes) {
    populate(true);
    const Block first = save();
    // Fixes the record count before anything is loaded: the two allocations that were not freed,
    // at 24 bytes each.
    ASSERT_EQ(first.size(), M2_EXTRA_STATE_FIXED_SIZE + 2 * 24u) << "two heap records";
    replace_kernel();
    // A heap grown past its first table before the load: the loaded records
    // become the whole table, so the next record grows it again.
    for (int i = 0; i < 70; ++i) ASSERT_NE(gk_heap_alloc_masked(0x10, 0, 0, 0, "test"), 0u);
    // 70 allocations do not fit a first table of 64, so the table must have grown. After the load
    // count and capacity are both expected to be 2, which shows that the old table was replaced
    // and not reused.
    ASSERT_GT(tessel::gk::heap_state().capacity, 64u);

    CapturedStdout capture;
    g_rebuilds = 0;
    // A value the callback has to overwrite: the expected result is 0, so a starting 0 would prove
    // nothing.
    g_resumed_at_rebuild = 99;
    // Needed before the load, because note_rebuild() asks the runtime for its live task count
    // while the load is still in progress.
    g_guest_kernel_binding = k_;  // the runtime's view of the live tasks
    ASSERT_EQ(m2_guest_extra_state_load_rebuilding(first.data(), first.size(), note_rebuild), 0);
    // The second save needs the tasks parked again and not merely resumed, hence the token check
    // beside the count.
    ASSERT_TRUE(wait_until([&] { return g_resumed == 2 && token_free(); }));
    EXPECT_EQ(g_rebuilds, 1u);
    EXPECT_EQ(g_resumed_at_rebuild, 0u) << "the rebuild comes before any task goes on";
    EXPECT_EQ(g_live_at_rebuild, 2) << "the running tasks count before their threads start, the completed one never";
    // Taken only after both tasks have resumed, by which time the load has printed its line for
    // each of them.
    const std::string out = capture.take();
    char line[160];
    std::snprintf(line, sizeof line,
                  "[savestate] task continuation rehydrated slot=0 entry=%#x pc=0x2fb88 function=0x2fa4c item=%#x\n",
                  kMainEntry, h_.main_task);
    EXPECT_NE(out.find(line), std::string::npos) << out;

    EXPECT_EQ(g_main_resumed_at.load(), 0x2fb88u) << "main continues in the state driver at its frame hook";
    EXPECT_EQ(g_car_resumed_at.load(), 0xb7c8u);
    // Still 2 from before the save: both tasks skipped the code that a fresh start runs.
    EXPECT_EQ(g_parked.load(), 2u) << "creation-time work is not repeated";
    EXPECT_EQ(g_seen_r30.load(), 0xC0FFEEu);
    EXPECT_EQ(g_seen_f5.load(), 2.5f);
    EXPECT_EQ(g_seen_cr.load(), 0x20000000u);
    EXPECT_EQ(g_seen_lr.load(), 0x2fb8cu);
    EXPECT_EQ(g_seen_ctr.load(), 0x1357u);
    EXPECT_EQ(g_seen_xer.load(), 0x20000000u);
    EXPECT_EQ(g_main_thread, h_.main_task);
    uint32_t state = 0, status = 0;
    ASSERT_EQ(m2k_query_task(k_, h_.completed_task, &state, &status), 0);
    EXPECT_EQ(state, M2K_TASK_COMPLETED);
    EXPECT_EQ(status, 7u);

    EXPECT_EQ(tessel::gk::heap_state().count, 2u);
    EXPECT_EQ(tessel::gk::heap_state().capacity, 2u);

    const Block second = save();
    EXPECT_TRUE(first == second) << first_difference(first, second);

    Item msg = 0;
    uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(m2k_get_msg(k_, h_.queue_port, &msg, &v1, &v2), 0) << "queued messages survive";
    EXPECT_EQ(v1, 0x11u);
    EXPECT_EQ(v2, 0x22u);
}

// The second saved task cannot get a thread: the load fails and leaves the
// guest-OS state, the heap and the kernel's records byte for byte as they
// were; the task already started never runs. The same block then loads.
TEST_F(ExtraStateTest, TaskThatCannotStartUndoesTheWholeRestore) {
    // The new kernel is first given state that the block does not contain, so that a restore
    // undone only in part would show. The load is then made to fail at the second thread, compared
    // with three kinds of snapshot, and finally repeated with the failure switched off.
    populate(true);
    const Block block = save();
    replace_kernel();
    // Three blanks, so that m2k_vblank_count() must still be 3 after the failed load, where the
    // block would have brought its own count.
    for (int i = 0; i < 3; ++i) m2k_signal_vbl(k_);  // a count the block does not hold
    ASSERT_NE(gk_heap_alloc_masked(0x80, 0, 0, 0, "test"), 0u);  // a heap record the block does not hold
    // A live sample in a slot the block holds free: the refused load leaves
    // its delay line alone, the load that stands releases it (once).
    GuestItemRecord& spare = g_gk.items[GK_ITEM_RECORDS - 1];
    // The last item slot is free in the block as well, since populate() fills only a few slots.
    // The good load therefore has to release this sample, and the refused one must not touch it.
    ASSERT_EQ(spare.in_use, 0u);
    spare.in_use = 1;
    spare.content_type = GK_CTYPE_SAMPLE;
    spare.delay_line = 1;
    spare.data_handle = dspp_delay_line_create(64, 1, 0);
    ASSERT_NE(spare.data_handle, nullptr);
    // The block comparison covers what a save holds. The raw copies below add what it leaves out,
    // such as host pointers, task quanta and padding, and so catch a change that a second save
    // would not reveal.
    const Block before = save();
    std::vector<uint8_t> gk_before(sizeof g_gk), kernel_before(sizeof k_->tasks + sizeof k_->ports);
    std::memcpy(gk_before.data(), &g_gk, sizeof g_gk);
    std::memcpy(kernel_before.data(), k_->tasks, sizeof k_->tasks);
    std::memcpy(kernel_before.data() + sizeof k_->tasks, k_->ports, sizeof k_->ports);
    const uint32_t heap_count = tessel::gk::heap_state().count;
    const uint32_t heap_capacity = tessel::gk::heap_state().capacity;

    // Lets one thread start and fails the next. Of the two running tasks the first gets its thread
    // and the second does not, which matches the message counting 1 task. The completed task needs
    // no thread and is not counted.
    m2k_fail_thread_start_after(k_, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(m2_guest_extra_state_load(block.data(), block.size()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // The refused thread start is silent; the load's own line is all.
    EXPECT_EQ(err, "[savestate] extra block load failed: 1 saved task(s) could not be started\n");
    // Time for a wrongly released thread to reach the resumed code; without the pause a late one
    // could slip past the check for zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_resumed.load(), 0u) << "the task started first never ran";
    EXPECT_EQ(g_main_thread, 0u);
    // Compares the whole structure as raw bytes, pointers and padding included, so the undo has to
    // put back the very same contents and not an equivalent rebuild.
    EXPECT_EQ(std::memcmp(gk_before.data(), &g_gk, sizeof g_gk), 0) << "guest-OS state changed";
    EXPECT_EQ(std::memcmp(kernel_before.data(), k_->tasks, sizeof k_->tasks), 0) << "task records changed";
    EXPECT_EQ(std::memcmp(kernel_before.data() + sizeof k_->tasks, k_->ports, sizeof k_->ports), 0)
        << "ports changed";
    EXPECT_EQ(tessel::gk::heap_state().count, heap_count);
    EXPECT_EQ(tessel::gk::heap_state().capacity, heap_capacity);
    EXPECT_EQ(m2k_vblank_count(k_), 3u);
    const Block after = save();
    EXPECT_TRUE(after == before) << first_difference(before, after);

    // A negative count turns the forced failure off, so the same block can now load in full.
    m2k_fail_thread_start_after(k_, -1);
    {
        CapturedStdout capture;
        ASSERT_EQ(m2_guest_extra_state_load(block.data(), block.size()), 0);
        // g_resumed was still 0 after the failed attempt, so reaching 2 means that each task ran
        // exactly once, from this load.
        ASSERT_TRUE(wait_until([&] { return g_resumed == 2 && token_free(); }));
    }
    EXPECT_EQ(g_main_thread, h_.main_task);
    EXPECT_EQ(spare.in_use, 0u);
    EXPECT_EQ(spare.data_handle, nullptr);
}

// Returns the first used request that satisfies the predicate, or -1. The callers use the result
// as an index straight away, so the block must come from populate(), which arms one request of
// each kind they look for.
int32_t ioreq_slot_with(Block& b, const std::function<bool(const KernelIoRequest&)>& pred) {
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i)
        if (fixed(b)->ioreqs[i].in_use && pred(fixed(b)->ioreqs[i])) return static_cast<int32_t>(i);
    return -1;
}

// The saved VBL timer and metronome requests.
KernelIoRequest& vbl_request(Block& b) {
    // The reference points into the block's storage and lasts until the block is resized. This
    // finds the request by its flag, the metronome below by the command 0x4000c it was armed with.
    return fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.vbl_timer; })];
}
KernelIoRequest& metronome_request(Block& b) {
    return fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.command == 0x4000c; })];
}

// A running guest task in saved slot 5 with the given entry and pc.
void add_running_task(Block& b, uint32_t entry, uint32_t pc, bool context) {
    // Fills both halves of a task, the kernel slot and the guest task record, with values that
    // pass the range checks, so that a case fails only for what it changes afterwards. Slot 5 with
    // generation 7 has the handle (7 << 12) | (5 << 4) | 4 = 0x7054. Callers that want a task to
    // restart switch the state to STARTED.
    GuestExtraState* s = fixed(b);
    s->slot_in_use[5] = 1;
    s->slot_state[5] = M2K_TASK_RUNNING;
    s->slot_generation[5] = 7;
    s->slot_priority[5] = 100;
    s->task_in_use[5] = 1;
    s->task_guest_entry[5] = entry;
    s->task_context_saved[5] = context ? 1 : 0;
    s->task_pc[5] = pc;
}

struct DamageCase {
    // The damage runs on a fresh copy of the good block. The message is only part of the expected
    // line, enough to prove that the intended check refused the block and not an earlier one.
    const char* name;
    std::function<void(Block&)> damage;
    const char* message;
    const char* line_before = nullptr;  // a line the refusal follows
};

// Each case breaks one rule of the block format, keeping the fields around it valid where another
// check would fire first. The load must give -1, name that rule, and leave a state that saves to
// the same bytes as before. No tasks are in the good block, so it can be loaded again and again.
TEST_F(ExtraStateTest, DamagedBlocksAreRefusedAndChangeNothing) {
    populate(false);
    const Block good = save();
    ASSERT_EQ(good.size(), M2_EXTRA_STATE_FIXED_SIZE + 2 * 24u);
    replace_kernel();
    // Saved from the fresh kernel, not the populated one: a refused block that was applied in part
    // would bring populated data in and differ from this.
    const Block before = save();

    const DamageCase cases[] = {
        {"one byte too long", [](Block& b) { b.push_back(0); }, "length 145641, expected 145640"},
        {"one byte too short", [](Block& b) { b.pop_back(); }, "length 145639"},
        {"shorter than the fixed part", [](Block& b) { b.resize(M2_EXTRA_STATE_FIXED_SIZE - 1); }, "below the fixed part"},
        {"wrong magic", [](Block& b) { fixed(b)->magic = 0x4D325356; }, "bad magic 0x4d325356"},
        {"wrong version", [](Block& b) { fixed(b)->version = 22; }, "version 22, expected 23"},
        {"page-map hole under a record",
         [](Block& b) { fixed(b)->heap_page_map[(heap_records(b)[0].block_start - 0x400000) / 4096] = 0; },
         "not claimed"},
        {"page-map byte 2", [](Block& b) { fixed(b)->heap_page_map[100] = 2; }, "page map byte 100 is 2"},
        {"overlapping records",
         [](Block& b) {
             // Record 0 asks for 0x100 bytes, so a start 8 bytes into it overlaps. The address
             // moves along and keeps its 4-byte prefix; otherwise the rule on addresses and flags
             // could refuse the record instead.
             heap_records(b)[1].block_start = heap_records(b)[0].block_start + 8;
             heap_records(b)[1].address = heap_records(b)[1].block_start + 4;
         },
         "overlaps the one before"},
        {"record size not a multiple of 8", [](Block& b) { heap_records(b)[0].block_size += 4; }, "size"},
        {"record requesting no bytes", [](Block& b) { heap_records(b)[1].requested_size = 0; },
         "heap record 1 requests 0 bytes"},
        {"high-water mark below the last block", [](Block& b) { fixed(b)->heap_high_water = 0x400000; },
         "high-water mark 0x400000 below"},
        {"priority 300", [](Block& b) { fixed(b)->slot_priority[3] = 300; }, "task slot 3 priority 300"},
        // The words the restore narrows to bytes, each one past its largest
        // value in the last record of its table; the largest values
        // themselves pass on to the next check.
        {"buffered-message flags past four bits", [](Block& b) { fixed(b)->buffered_msg_flags = 0x10; },
         "buffered-message flags 0x10"},
        {"item record in-use word 2",
         [](Block& b) {
             // 0xF is the largest value four flag bits can hold and must be accepted, so the
             // refusal has to come from the item record that follows.
             fixed(b)->buffered_msg_flags = 0xF;
             fixed(b)->item_in_use[255] = 2;
         },
         "item record 255 in-use word 2"},
        {"small message in-use word 2", [](Block& b) { fixed(b)->small_msg_in_use[15] = 2; },
         "small message 15 in-use word 2"},
        {"task record in-use word 2", [](Block& b) { fixed(b)->task_in_use[11] = 2; }, "task record 11 in-use word 2"},
        {"saved context of a free task record", [](Block& b) { fixed(b)->task_context_saved[11] = 1; },
         "task record 11 saved-context word 1"},
        {"saved-context word 2",
         [](Block& b) {
             // The record has to be in use here: a free one is already refused for a saved-context
             // word of 1, as the case above shows, and the value 2 would not be tested by itself.
             fixed(b)->task_in_use[11] = 1;
             fixed(b)->task_context_saved[11] = 2;
         },
         "task record 11 saved-context word 2"},
        {"task slot in-use word 2", [](Block& b) { fixed(b)->slot_in_use[11] = 2; }, "task slot 11 in-use word 2"},
        {"generation at the handle's largest, state past failed",
         [](Block& b) {
             // 0xFFFFF is the largest generation that fits the 20 bits a handle has for it. It
             // must pass, which leaves the state, one past FAILED, as the reason for the refusal.
             fixed(b)->slot_in_use[11] = 1;
             fixed(b)->slot_generation[11] = 0xFFFFF;
             fixed(b)->slot_state[11] = M2K_TASK_FAILED + 1;
         },
         "task slot 11 state 4"},
        {"port in-use byte 2",
         [](Block& b) {
             // The state FAILED and priority 255 are the top of their ranges and must both be
             // accepted before the port's byte is reached.
             fixed(b)->slot_state[11] = M2K_TASK_FAILED;
             fixed(b)->slot_priority[11] = 255;
             fixed(b)->ports[M2K_MAX_PORTS - 1].in_use = 2;
         },
         "port 63 in-use byte 2"},
        {"message state past idle", [](Block& b) { fixed(b)->messages[M2K_MAX_MESSAGES - 1].state = M2K_MSG_IDLE + 1; },
         "message 1023 state 5"},
        {"IO request in-use byte 2", [](Block& b) { fixed(b)->ioreqs[M2K_MAX_IOREQS - 1].in_use = 2; },
         "IO request 127 flags (in use 2, state 0)"},
        {"IO request state past done", [](Block& b) { fixed(b)->ioreqs[M2K_MAX_IOREQS - 1].state = M2K_IO_DONE + 1; },
         "IO request 127 flags (in use 0, state 3)"},
        {"IO request one-shot byte 2", [](Block& b) { fixed(b)->ioreqs[M2K_MAX_IOREQS - 1].one_shot = 2; },
         "IO request 127 flags"},
        {"IO request VBL byte 2", [](Block& b) { fixed(b)->ioreqs[M2K_MAX_IOREQS - 1].vbl_timer = 2; },
         "IO request 127 flags"},
        {"semaphore in-use byte 2", [](Block& b) { fixed(b)->semaphores[M2K_MAX_SEMAPHORES - 1].in_use = 2; },
         "semaphore 31 in-use byte 2"},
        // ... and in the first record of each table.
        {"first page-map byte 2", [](Block& b) { fixed(b)->heap_page_map[0] = 2; }, "page map byte 0 is 2"},
        {"first item record", [](Block& b) { fixed(b)->item_in_use[0] = 2; }, "item record 0 in-use word 2"},
        {"first small message", [](Block& b) { fixed(b)->small_msg_in_use[0] = 2; }, "small message 0 in-use word 2"},
        {"first task record", [](Block& b) { fixed(b)->task_in_use[0] = 2; }, "task record 0 in-use word 2"},
        {"first port", [](Block& b) { fixed(b)->ports[0].in_use = 2; }, "port 0 in-use byte 2"},
        {"first message", [](Block& b) { fixed(b)->messages[0].state = M2K_MSG_IDLE + 1; }, "message 0 state 5"},
        {"first IO request", [](Block& b) { fixed(b)->ioreqs[0].in_use = 2; }, "IO request 0 flags (in use 2,"},
        {"first semaphore", [](Block& b) { fixed(b)->semaphores[0].in_use = 2; }, "semaphore 0 in-use byte 2"},
        {"metronome with a reserved signal bit",
         [](Block& b) {
             // Bit 0 is among the reserved signals, while the 0x100 the metronome was armed with
             // is not.
             fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.command == 0x4000c; })]
                 .metronome_signal = 0x1;
         },
         "reserved bits"},
        {"one-shot no longer in flight",
         [](Block& b) { fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.one_shot; })].state = 2; },
         "one-shot request"},
        {"VBL timer at its target",
         [](Block& b) {
             // The timer was armed for 5 blanks. A counter equal to the target would belong to a
             // finished request, which contradicts one still in flight.
             fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.vbl_timer; })].vbl_counter = 5;
         },
         "reached its target 5"},
        {"VBL timer with a command of no VBL timer",
         [](Block& b) {
             fixed(b)->ioreqs[ioreq_slot_with(b, [](const KernelIoRequest& r) { return r.vbl_timer; })].command = 0x40004;
         },
         "command 0x40004"},
        {"semaphore shared without an owner",
         [](Block& b) {
             // Owner and count are cleared together because a mismatch between them is a separate
             // refusal; what remains wrong is shared mode with nobody owning it.
             KernelSemaphore& m = fixed(b)->semaphores[1];
             m.owner = 0;
             m.owner_count = 0;
             m.shared_mode = 1;
         },
         "semaphore 1 shared without an owner"},
        {"semaphore holder with an id and no count", [](Block& b) { fixed(b)->semaphores[1].holder_ids[0] = 0x1234; },
         "semaphore 1 holder 0 id and count disagree"},
        {"semaphore owned by a task that was not saved",
         [](Block& b) { fixed(b)->semaphores[1].owner = (7u << 12) | (4u << 4) | 4u; }, "is not a saved task"},
        // Slot 5 holds a saved task of generation 7: an item of kind 5 with
        // that slot and generation is not the task.
        {"semaphore owned by an item of another kind naming a saved task's slot",
         [](Block& b) {
             // The handle is (7 << 12) | (5 << 4) | 5 = 0x7055. Slot and generation match the task
             // added here, and only the low four bits differ from 0x7054, so the owner check has
             // to compare the kind as well. The task is made STARTED with a registered entry so
             // that it is acceptable by itself.
             add_running_task(b, kPlainEntry, 0, false);
             fixed(b)->slot_state[5] = M2K_TASK_STARTED;
             fixed(b)->semaphores[1].owner = (7u << 12) | (5u << 4) | 5u;
         },
         "semaphore 1 owner 0x7055 is not a saved task"},
        {"semaphore holder outside shared mode",
         [](Block& b) {
             // Slot 11 is the last of the 12 holder slots. Id and count are both filled in, so the
             // entry agrees with itself and is wrong only because the semaphore is not in shared
             // mode.
             KernelSemaphore& m = fixed(b)->semaphores[1];
             m.holder_ids[M2K_SEM_SLOTS - 1] = m.owner;
             m.holder_counts[M2K_SEM_SLOTS - 1] = 1;
         },
         "semaphore 1 holder 11 outside shared mode"},
        {"shared semaphore held by a task that was not saved",
         [](Block& b) {
             KernelSemaphore& m = fixed(b)->semaphores[1];
             m.shared_mode = 1;
             // 0x7044 decodes to generation 7, slot 4, kind 4: a well-formed task handle, but slot
             // 4 of this block is empty. The other cases about unsaved tasks use the same handle.
             m.holder_ids[0] = 0x7044;
             m.holder_counts[0] = 1;
         },
         "semaphore 1 holder 0x7044 is not a saved task"},
        {"semaphore waiter with shared flag 2",
         [](Block& b) {
             KernelSemaphore& m = fixed(b)->semaphores[1];
             m.waiter_count = 1;
             // The semaphore's own owner is a handle the block accepts, so the waiter is valid
             // apart from its shared flag.
             m.waiter_ids[0] = m.owner;
             m.waiter_shared[0] = 2;
         },
         "semaphore 1 waiter 0 shared flag 2"},
        {"semaphore waiter that was not saved",
         [](Block& b) {
             KernelSemaphore& m = fixed(b)->semaphores[1];
             m.waiter_count = 1;
             m.waiter_ids[0] = 0x7044;
         },
         "semaphore 1 waiter 0x7044 is not a saved task"},
        {"fixed part one byte larger", [](Block& b) { fixed(b)->fixed_size = M2_EXTRA_STATE_FIXED_SIZE + 1; },
         "fixed part of "},
        {"high-water mark past the heap's end", [](Block& b) { fixed(b)->heap_high_water = tessel::gk::kHeapEnd + 1; },
         "heap high-water mark 0x10000001 out of range"},
        {"record address below its block", [](Block& b) { heap_records(b)[0].address = heap_records(b)[0].block_start - 8; },
         "heap record 0 address below its block"},
        {"untracked record with a size prefix", [](Block& b) { heap_records(b)[0].address += 4; },
         "does not fit its flags 0"},
        {"tracked record with a prefix of 12",
         [](Block& b) { heap_records(b)[1].address = heap_records(b)[1].block_start + 12; },
         "does not fit its flags 0x200"},
        {"record flags past the largest", [](Block& b) { heap_records(b)[0].flags = tessel::gk::kMemFlagsMax + 1; },
         "heap record 0 flags 0x800"},
        {"record running past the end of guest memory",
         [](Block& b) { heap_records(b)[1].block_size = tessel::gk::kHeapEnd - heap_records(b)[1].block_start + 8; },
         "heap record 1 runs past the end of guest memory"},
        {"record smaller than its request",
         [](Block& b) { heap_records(b)[0].requested_size = heap_records(b)[0].block_size + 1; },
         "heap record 0 is smaller than its request"},
        {"record naming a task that was not saved", [](Block& b) { heap_records(b)[0].reserved = 0x7044; },
         "heap record 0 names 0x7044, not a saved task"},
                {"idle metronome keeping its timer", [](Block& b) { metronome_request(b).state = M2K_IO_DONE; },
         "keeps its timer fields"},
        {"VBL timer with a reserved word", [](Block& b) { vbl_request(b).reserved = 1; }, "has foreign fields"},
        {"VBL timer with a completion count", [](Block& b) { vbl_request(b).vbl_completion_count = 1; },
         "has foreign fields"},
        {"VBL timer marked one-shot", [](Block& b) { vbl_request(b).one_shot = 1; }, "has foreign fields"},
        {"VBL timer repeating twice", [](Block& b) { vbl_request(b).vbl_repeat = 2; }, "repeat 2 signal 0"},
        {"VBL timer not repeating with a signal", [](Block& b) { vbl_request(b).vbl_repeat_signal = 0x100; },
         "repeat 0 signal 0x100"},
        {"repeating VBL timer with a reserved signal bit",
         [](Block& b) {
             // The repeat flag has to be set too, because a signal on a timer that does not repeat
             // is refused under another message, as the case before shows.
             vbl_request(b).vbl_repeat = 1;
             vbl_request(b).vbl_repeat_signal = 0x1;
         },
         "signal 0x1 uses reserved bits"},
        {"VBL timer owned by a task that was not saved", [](Block& b) { vbl_request(b).owner = 0x7044; },
         "owner 0x7044 is not a saved task"},
        {"semaphore mode 2", [](Block& b) { fixed(b)->semaphores[1].shared_mode = 2; }, "semaphore 1 mode 2 with 0 waiters"},
        {"semaphore with a waiter past its slots",
         [](Block& b) { fixed(b)->semaphores[1].waiter_count = M2K_SEM_SLOTS + 1; }, "semaphore 1 mode 0 with 13 waiters"},
        {"semaphore owner without a count", [](Block& b) { fixed(b)->semaphores[1].owner_count = 0; },
         "semaphore 1 owner and count disagree"},
        {"metronome owned by a task that was not saved",
         [](Block& b) { metronome_request(b).owner = 0x7044; }, "owner 0x7044 is not a saved task"},
        {"running task away from a park point", [](Block& b) { add_running_task(b, kMainEntry, 0x2fb80, true); },
         "running task slot 5 entry 0x11ef6c pc 0x2fb80 is not at a continuation point",
         "[savestate] task continuation omitted slot=5 entry=0x11ef6c pc=0x2fb80 state=RUNNING (no proven "
         "park/resume target)\n"},
        {"running task without registers", [](Block& b) { add_running_task(b, kCarSim, 0xb7c8, false); },
         "running task slot 5 entry 0x10b054 cannot continue: no saved registers",
         "[savestate] task continuation omitted slot=5 entry=0x10b054 state=RUNNING (no saved PPC context)\n"},
        {"started task without a translated entry",
         [](Block& b) {
             // The address is inside the registered text but no function was added there, so the
             // module lookup alone is not enough to start the task.
             add_running_task(b, kText + 0x7000, 0, false);
             fixed(b)->slot_state[5] = M2K_TASK_STARTED;
         },
         "has no translated function"},
        // A task to restart that no handle can name would fail only after
        // the rest of the block had been applied.
        {"started task with generation 0",
         [](Block& b) {
             // With the plain entry and a record in place the task could be started. Generation 0
             // is the single flaw.
             add_running_task(b, kPlainEntry, 0, false);
             fixed(b)->slot_state[5] = M2K_TASK_STARTED;
             fixed(b)->slot_generation[5] = 0;
         },
         "task slot 5 generation 0"},
        {"started task with a generation past the handle's 20 bits",
         [](Block& b) {
             add_running_task(b, kPlainEntry, 0, false);
             fixed(b)->slot_state[5] = M2K_TASK_STARTED;
             // 0x100001 needs 21 bits. Cut down to the 20 bits of a handle it would read as
             // generation 1, so a handle built from it would not name the slot's real generation.
             fixed(b)->slot_generation[5] = 0x100001;
         },
         "task slot 5 generation 0x100001"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Block damaged = good;
        c.damage(damaged);
        testing::internal::CaptureStderr();
        EXPECT_EQ(m2_guest_extra_state_load(damaged.data(), damaged.size()), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[savestate] extra block refused: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.line_before) {
            // Position 0, not merely present: the line about the omitted task has to come out
            // before the refusal.
            EXPECT_EQ(err.find(c.line_before), 0u) << err;
        }
        // Compared after every case, so that a leftover is blamed on the case that caused it and
        // cannot build up across the table.
        const Block after = save();
        EXPECT_TRUE(after == before) << first_difference(before, after);
    }
    EXPECT_EQ(m2_guest_extra_state_load(nullptr, good.size()), -1);

    // A high-water mark at the heap's very end is in range, and a tracked
    // record may keep an 8-byte size prefix...
    Block at_end = good;
    // The heap ends at 0x10000000, and the case above with one more, 0x10000001, was refused: the
    // limit itself is inclusive.
    fixed(at_end)->heap_high_water = tessel::gk::kHeapEnd;
    ASSERT_NE(heap_records(at_end)[1].flags & tessel::gk::kMemTrackSize, 0u);
    // Together with the case of 12 this pins down the prefix of a tracked record: 4 and 8 bytes
    // are accepted, 12 is not.
    heap_records(at_end)[1].address = heap_records(at_end)[1].block_start + 8;
    // ... and a VBL timer may repeat with a signal of the task's own.
    vbl_request(at_end).vbl_repeat = 1;
    vbl_request(at_end).vbl_repeat_signal = 0x100;
    EXPECT_EQ(m2_guest_extra_state_load(at_end.data(), at_end.size()), 0);

    // The undamaged block loads, and saves back to itself; no task record
    // keeps a resume function from before the load.
    for (GuestTaskRecord& rec : g_gk.tasks) rec.resume_function = 0x1234;
    ASSERT_EQ(m2_guest_extra_state_load(good.data(), good.size()), 0);
    for (const GuestTaskRecord& rec : g_gk.tasks) EXPECT_EQ(rec.resume_function, 0u);
    // The state now comes from the good block, so this save is compared with the block and not
    // with the fresh kernel's.
    const Block again = save();
    EXPECT_TRUE(again == good) << first_difference(good, again);
    EXPECT_EQ(m2_guest_extra_state_load(good.data(), good.size()), 0) << "no task: loading twice is harmless";

    // A semaphore's waiters, saved tasks, may fill its list and wait for a
    // shared hold (last: the ended task they name stays in the kernel). The
    // task's record, saved without a context, comes back without one.
    Block waiting = good;
    // Slot 7 must be free so that the ended task added here replaces nothing. The state COMPLETED
    // lets waiters name it without the load having to start a thread.
    ASSERT_EQ(fixed(waiting)->slot_in_use[7], 0u);
    fixed(waiting)->slot_in_use[7] = 1;
    fixed(waiting)->slot_state[7] = M2K_TASK_COMPLETED;
    fixed(waiting)->slot_generation[7] = 3;
    fixed(waiting)->task_in_use[7] = 1;
    fixed(waiting)->task_context_saved[7] = 0;
    KernelSemaphore& waited = fixed(waiting)->semaphores[1];
    waited.waiter_count = M2K_SEM_SLOTS;
    // Each of the 12 waiters is (3 << 12) | (7 << 4) | kind, the handle of the ended task in slot
    // 7. A full list is the largest count allowed; one more was refused above.
    for (uint32_t w = 0; w < M2K_SEM_SLOTS; ++w) waited.waiter_ids[w] = (3u << 12) | (7u << 4) | M2K_KIND_TASK;
    waited.waiter_shared[0] = 1;
    EXPECT_EQ(m2_guest_extra_state_load(waiting.data(), waiting.size()), 0);
    EXPECT_EQ(g_gk.tasks[7].in_use, 1u);
    EXPECT_EQ(g_gk.tasks[7].context_initialised, 0u);
}

// Refusals that depend on the kernel the block goes into rather than on
// the block: each names its reason and leaves the state as it was.
TEST_F(ExtraStateTest, BlocksTheBoundKernelCannotTakeAreRefused) {
    // The block starts as a save of this same fresh kernel and gains one restartable task. It is
    // valid in itself, so each refusal below stems from the kernel's condition or from the single
    // word that is cleared.
    Block with_task = save();
    add_running_task(with_task, kPlainEntry, 0, false);
    fixed(with_task)->slot_state[5] = M2K_TASK_STARTED;
    Block without_record = with_task;
    fixed(without_record)->task_in_use[5] = 0;
    const Block before = save();
    // Compares the complete output, so a refusal that prints a second line, or logs a task start
    // before it refuses, fails here too.
    auto refused = [&](const Block& b, const char* message) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(m2_guest_extra_state_load(b.data(), b.size()), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("[savestate] extra block refused: ") + message + "\n");
    };
    {
        SCOPED_TRACE("a started task without its guest task record");
        refused(without_record, "task slot 5 (STARTED) has no guest task record to run");
        EXPECT_TRUE(save() == before);
    }
    {
        SCOPED_TRACE("the bound kernel already has a task");
        ASSERT_EQ(m2k_lock(k_), 0);
        // Only the thread flag is set, in the last slot, which shows that the check looks at all
        // slots and at the thread, not at in_use. It has to be cleared again below, or
        // release_tasks() would wait for a thread that does not exist.
        k_->tasks[M2K_MAX_TASKS - 1].has_thread = 1;
        m2k_unlock(k_);
        refused(before, "the bound kernel already has tasks");
        ASSERT_EQ(m2k_lock(k_), 0);
        k_->tasks[M2K_MAX_TASKS - 1].has_thread = 0;
        m2k_unlock(k_);
        EXPECT_TRUE(save() == before);
    }
    {
        SCOPED_TRACE("no kernel bound");
        m2_guest_kernel_unbind();
        refused(with_task, "task slot 5 (STARTED) needs a kernel and none is bound");
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
        // The same kernel is bound again and not a fresh one, so equal bytes show that neither
        // unbinding nor the refused load altered its records.
        EXPECT_TRUE(save() == before);
    }
    {
        SCOPED_TRACE("the bound kernel was taken down");
        Block marked = before;
        marked[offsetof(GuestExtraState, ports)] = 1;  // a kernel area to restore
        // The destroyed kernel is compared through a raw copy of its ports. It is destroyed while
        // still bound, so the load finds a kernel and has to notice for itself that it is no
        // longer live.
        std::vector<uint8_t> ports(sizeof k_->ports);
        std::memcpy(ports.data(), k_->ports, ports.size());
        m2k_destroy(k_);
        refused(marked, "the bound kernel is not live");
        EXPECT_EQ(std::memcmp(ports.data(), k_->ports, ports.size()), 0);
    }
}

TEST_F(ExtraStateTest, OneShotTimersKeepTheirTimeLeftWhateverTimePassesBeforeTheLoad) {
    const Item soon = m2k_create_ioreq(k_);
    const Item due = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_timer(k_, soon, 0x40001, 0, 60'000'000), 0);
    ASSERT_EQ(m2k_arm_timer(k_, due, 0x40001, 0, 60'000'000), 0);
    Block b = save();
    // Bits 4 to 11 of a handle are the slot, here the index into the saved requests.
    const int32_t soon_slot = (soon >> 4) & 0xFF, due_slot = (due >> 4) & 0xFF;
    // The field is in nanoseconds: 60,000,000 microseconds are 60,000,000,000 ns, and the bound
    // leaves one second for arming and saving. The test then overwrites the saved values with
    // short ones, to avoid waiting a minute.
    EXPECT_GT(fixed(b)->ioreqs[soon_slot].one_shot_deadline, 59'000'000'000ull) << "stored as time left";
    fixed(b)->ioreqs[soon_slot].one_shot_deadline = 3'000'000;  // 3 ms left
    fixed(b)->ioreqs[due_slot].one_shot_deadline = 1;            // already due
    replace_kernel();
    // Longer than the 3 ms left. If the deadline were taken from the time of saving, the timer
    // would already be over at the load and the minimum of 3 ms checked below would not be met.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Taken before the load, so that the measured span cannot be shorter than the wait counted
    // from within the load.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(m2_guest_extra_state_load(b.data(), b.size()), 0);
    uint32_t state = 0;
    int32_t result = 0;
    ASSERT_EQ(m2k_query_io(k_, due, &state, &result), 0);
    EXPECT_EQ(state, M2K_IO_DONE) << "a due timer fires at the first timer service";
    ASSERT_EQ(m2k_query_io(k_, soon, &state, &result), 0);
    // Checked only if less than 2.5 of the 3 ms have gone by. On a slow machine the timer may
    // rightly have fired already, and the check would then fail for no reason.
    if (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(2500)) {
        EXPECT_EQ(state, M2K_IO_IN_FLIGHT) << "not fired at the load";
    }
    EXPECT_EQ(m2k_wait_io(k_, soon), 0);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, std::chrono::milliseconds(3));
    // Far below the minute the timer had when it was saved, with room for a
    // loaded machine.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(ExtraStateTest, StartedTaskIsStartedAfreshFromItsEntry) {
    Block b = save();
    GuestExtraState* s = fixed(b);
    // Builds the task by hand in slot 4 with generation 0x55 and no saved context. A STARTED task
    // had not yet run, so the load needs only its entry, not a park point; kPlainEntry is in no
    // game row.
    s->slot_in_use[4] = 1;
    s->slot_state[4] = M2K_TASK_STARTED;
    s->slot_generation[4] = 0x55;
    s->slot_priority[4] = 100;
    s->task_in_use[4] = 1;
    s->task_guest_entry[4] = kPlainEntry;
    CapturedStdout capture;
    ASSERT_EQ(m2_guest_extra_state_load(b.data(), b.size()), 0);
    ASSERT_TRUE(wait_until([] { return g_plain_runs == 1; }));
    const Item item = (0x55u << 12) | (4u << 4) | 4u;
    uint32_t state = 0;
    // The function raises its count before it returns, so the kernel may mark the task completed a
    // little later. The handle built from the block's slot and generation must find it.
    ASSERT_TRUE(wait_until([&] { return m2k_query_task(k_, item, &state, nullptr) == 0 && state == M2K_TASK_COMPLETED; }));
    const std::string out = capture.take();
    EXPECT_NE(out.find("[savestate] task rehydrated slot=4 entry=0x100100 item=0x55044\n"), std::string::npos) << out;
    EXPECT_EQ(g_seen_r1.load(), gk_task_stack_top(4)) << "runs on its own record's stack";
}

TEST_F(ExtraStateTest, SaveWithoutAKernelLeavesTheFreshKernelAsItWas) {
    // With no kernel bound the save fills the kernel's part of the block with zeros. The load
    // takes an all-zero part to mean that there is nothing to restore and keeps the records of the
    // kernel it goes into; otherwise the zeros would wipe a working kernel.
    m2_guest_kernel_unbind();
    Block b(m2_guest_extra_state_size());
    uint64_t size = 0;
    ASSERT_EQ(m2_guest_extra_state_save(b.data(), b.size(), &size), 0);
    // The kernel's part runs from the ports up to, but not including, the time base offset; the
    // layout of GuestExtraState puts those fields side by side.
    EXPECT_TRUE(std::all_of(b.begin() + offsetof(GuestExtraState, ports),
                            b.begin() + offsetof(GuestExtraState, time_base_offset_ticks), [](uint8_t v) { return v == 0; }));
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    m2k_hold_launches(k_, 1);  // the caller's hold is its own
    ASSERT_EQ(m2_guest_extra_state_load(b.data(), b.size()), 0);
    // Still 1: whatever the load does about launches while it works, it must not release or add to
    // the hold of its caller.
    EXPECT_EQ(k_->launch_hold, 1u);
    m2k_hold_launches(k_, 0);
    EXPECT_EQ(k_->semaphores[0].in_use, 1) << "the fresh kernel's records stay";
    // An empty queue has the head -1. Zeros copied from the block would have made it 0, which is
    // an index.
    EXPECT_EQ(k_->ports[0].queue_head, -1);
    for (const KernelTaskSlot& t : k_->tasks) EXPECT_FALSE(t.in_use);

    // A block with anything in its kernel area was saved with a kernel: its
    // records replace the kernel's, down to the area's first byte.
    Block marked = b;
    // A single non-zero byte, the very first of the area, decides the matter, so the test for an
    // empty area has to include both its start and its whole length.
    marked[offsetof(GuestExtraState, ports)] = 1;  // the first port's generation
    ASSERT_EQ(m2_guest_extra_state_load(marked.data(), marked.size()), 0);
    EXPECT_EQ(k_->ports[0].generation, 1u);
    EXPECT_EQ(k_->semaphores[0].in_use, 0) << "the block's records replace the kernel's";
}

TEST_F(ExtraStateTest, SaveRefusesBuffersThatCannotHoldTheBlockAndRunningTasks) {
    // One record makes the needed size the fixed part plus 24, which gives the capacity checks two
    // limits to miss.
    ASSERT_NE(gk_heap_alloc_masked(0x100, 0, 0, 0, "test"), 0u);
    // Filled with a pattern, with 16 bytes to spare: a write by a refused save, even past the
    // block's end, would disturb it. The size of 99 likewise shows whether the output was touched.
    Block b(m2_guest_extra_state_size() + 16, 0xAB);
    uint64_t size = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m2_guest_extra_state_save(nullptr, b.size(), &size), -1);
    EXPECT_EQ(m2_guest_extra_state_save(b.data(), b.size(), nullptr), -1);
    // One byte less than the fixed part, then exactly the fixed part: the first is refused before
    // the records are counted, the second because the 24-byte record does not fit.
    EXPECT_EQ(m2_guest_extra_state_save(b.data(), M2_EXTRA_STATE_FIXED_SIZE - 1, &size), -1);
    EXPECT_EQ(m2_guest_extra_state_save(b.data(), M2_EXTRA_STATE_FIXED_SIZE, &size), -1) << "no room for the record";
    const std::string fixed_size = std::to_string(M2_EXTRA_STATE_FIXED_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[savestate] extra block save refused: no output buffer\n"
              "[savestate] extra block save refused: no output buffer\n"
              "[savestate] extra block save refused: capacity " + std::to_string(M2_EXTRA_STATE_FIXED_SIZE - 1) +
                  " is below " + fixed_size + " bytes\n"
              "[savestate] extra block save refused: capacity " + fixed_size + " cannot hold " +
                  std::to_string(M2_EXTRA_STATE_FIXED_SIZE + 24) + " bytes\n");
    EXPECT_EQ(size, 99u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xAB; })) << "nothing written";

    const Item spinner = gk_spawn_task(kSpinEntry, 0, 0, 0, 0, 0, 0, 0, 0, "CreateThread");
    ASSERT_NE(spinner, 0u);
    ASSERT_TRUE(wait_until([] { return g_spinning.load(); }));
    testing::internal::CaptureStderr();
    // The buffer is large enough here, so the running task is the only ground for a refusal.
    EXPECT_EQ(m2_guest_extra_state_save(b.data(), b.size(), &size), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is running guest code"), std::string::npos);
    EXPECT_EQ(size, 99u);
    // Must come before the join, because the spinner ends on nothing else.
    g_stop_spin = true;
    EXPECT_EQ(m2k_join_task(k_, spinner), 0);
    EXPECT_EQ(m2_guest_extra_state_save(b.data(), b.size(), &size), 0) << "parked again: the save goes ahead";
    EXPECT_EQ(size, M2_EXTRA_STATE_FIXED_SIZE + 24u);

    // The task running guest code may save itself.
    g_self_save_rc = 1;
    const Item saver = gk_spawn_task(kSelfSaveEntry, 0, 0, 0, 0, 0, 0, 0, 0, "CreateThread");
    ASSERT_NE(saver, 0u);
    EXPECT_EQ(m2k_join_task(k_, saver), 0);
    EXPECT_EQ(g_self_save_rc.load(), 0);
}

// The main task (slot 0) running guest code refuses the save before the
// capacity is weighed: the refusal names slot 0, not the buffer.
TEST_F(ExtraStateTest, SaveRefusesTheMainTaskInSlotZeroBeforeWeighingTheBuffer) {
    ASSERT_NE(gk_heap_alloc_masked(0x100, 0, 0, 0, "test"), 0u);
    // Lacks the 24 bytes for the heap record, so two reasons for a refusal are present at once and
    // the message shows which is checked first.
    Block b(M2_EXTRA_STATE_FIXED_SIZE, 0xAB);
    uint64_t size = 99;
    const Item spinner = gk_spawn_task(kSpinEntry, 0, 0, 0, 0, 0, 0, 0, 0, "CreateThread");
    ASSERT_NE(spinner, 0u);
    // Slot 0 is the case that counts: a test for a token holder written as non-zero instead of not
    // -1 would overlook this task.
    ASSERT_EQ((spinner >> 4) & 0xFFu, 0u) << "the first task of a fresh kernel takes slot 0";
    ASSERT_TRUE(wait_until([] { return g_spinning.load(); }));
    testing::internal::CaptureStderr();
    const int32_t rc = m2_guest_extra_state_save(b.data(), b.size(), &size);
    const std::string err = testing::internal::GetCapturedStderr();
    // The result and the text are kept aside and the spinner is ended before the expectations, so
    // a mismatch does not leave it running.
    g_stop_spin = true;
    EXPECT_EQ(m2k_join_task(k_, spinner), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err,
              "[savestate] extra block save refused: guest task slot=0 is running guest code "
              "(tasks must be parked)\n");
    EXPECT_EQ(size, 99u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xAB; })) << "nothing written";
}

// Each guest-OS and kernel word of a populated state is in the block, and a
// load puts it back over whatever the word holds by then.
TEST_F(ExtraStateTest, GuestOsAndKernelWordsGoIntoTheBlockAndComeBack) {
    populate(false);
    // The slot count doubles as the value for not found, since valid slots are below it.
    uint32_t item_slot = GK_ITEM_RECORDS;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (g_gk.items[i].in_use && g_gk.items[i].content_type == 0x777) item_slot = i;
    ASSERT_LT(item_slot, GK_ITEM_RECORDS);
    GuestItemRecord& item = g_gk.items[item_slot];
    // One row ties together three views of a word: its place in the block, its live value and a
    // way to wipe it. The test saves, wipes, loads and then asks for the live values again.
    struct Word {
        const char* name;
        std::function<uint64_t(const GuestExtraState&)> saved;
        std::function<uint64_t()> live;
        std::function<void()> clear;
    };
    // Builds the reader for the 64-bit kernel counters from a member pointer. Words of other
    // widths have their own lambdas with a cast to the common uint64_t.
    const auto kernel_word = [this](uint64_t M2Kernel::*w) {
        return std::function<uint64_t()>([this, w] { return uint64_t(k_->*w); });
    };
    const Word words[] = {
        {"TE read pointer", [](auto& s) { return s.te_read_pointer; }, [] { return g_gk.te_read_pointer; },
         [] { g_gk.te_read_pointer = 0; }},
        {"TE write pointer", [](auto& s) { return s.te_write_pointer; }, [] { return g_gk.te_write_pointer; },
         [] { g_gk.te_write_pointer = 0; }},
        {"DSPP frame counter", [](auto& s) { return s.dspp_frame_counter; },
         [] { return g_gk.audio.dspp_frame_counter; }, [] { g_gk.audio.dspp_frame_counter = 0; }},
        {"held left word", [](auto& s) { return s.mixer_graph_words[0]; },
         [] { return g_gk.audio.half_rate_held_left; }, [] { g_gk.audio.half_rate_held_left = 0; }},
        {"held right word", [](auto& s) { return s.mixer_graph_words[1]; },
         [] { return g_gk.audio.half_rate_held_right; }, [] { g_gk.audio.half_rate_held_right = 0; }},
        {"small-message generation", [](auto& s) { return s.small_msg_generation; },
         [] { return g_gk.small_msg_generation; }, [] { g_gk.small_msg_generation = 0; }},
        {"item generation", [](auto& s) { return s.item_generation; }, [] { return g_gk.item_generation; },
         [] { g_gk.item_generation = 0; }},
        {"buffered-message flags", [](auto& s) { return s.buffered_msg_flags; },
         [] { return uint64_t(g_gk.buffered_msg_flags[1]) << 1; }, [] { g_gk.buffered_msg_flags[1] = 0; }},
        {"small message 0 in use", [](auto& s) { return s.small_msg_in_use[0]; },
         [] { return g_gk.small_msgs[0].in_use; }, [] { g_gk.small_msgs[0].in_use = 0; }},
        {"small message 0 generation", [](auto& s) { return s.small_msg_generation_of[0]; },
         [] { return g_gk.small_msgs[0].generation; }, [] { g_gk.small_msgs[0].generation = 0; }},
        {"small message 2 in use", [](auto& s) { return s.small_msg_in_use[2]; },
         [] { return g_gk.small_msgs[2].in_use; }, [] { g_gk.small_msgs[2].in_use = 0; }},
        {"small message 2 generation", [](auto& s) { return s.small_msg_generation_of[2]; },
         [] { return g_gk.small_msgs[2].generation; }, [] { g_gk.small_msgs[2].generation = 0; }},
        {"item in use", [=](auto& s) { return s.item_in_use[item_slot]; }, [&] { return item.in_use; },
         [&] { item.in_use = 0; }},
        {"item record generation", [=](auto& s) { return s.item_generation_of[item_slot]; },
         [&] { return item.generation; }, [&] { item.generation = 0; }},
        {"item content type", [=](auto& s) { return s.item_content_type[item_slot]; },
         [&] { return item.content_type; }, [&] { item.content_type = 0; }},
        {"item name word", [=](auto& s) { return s.item_name_word[item_slot]; }, [&] { return item.name_word; },
         [&] { item.name_word = 0; }},
        {"time base offset", [](auto& s) { return s.time_base_offset_ticks; },
         [] { return uint64_t(gk_time_base_offset_ticks); }, [] { gk_time_base_offset_ticks = 0; }},
        {"kernel VBL count", [](auto& s) { return s.vbl_count; }, kernel_word(&M2Kernel::vbl_count),
         [this] { k_->vbl_count = 0; }},
        {"kernel IO completion sequence", [](auto& s) { return s.io_completion_sequence; },
         kernel_word(&M2Kernel::io_completion_sequence), [this] { k_->io_completion_sequence = 0; }},
        {"kernel item generation", [](auto& s) { return s.kernel_item_generation; },
         [this] { return uint64_t(k_->item_generation); }, [this] { k_->item_generation = 0; }},
        {"host signals allocated", [](auto& s) { return s.host_allocated_signals; },
         [this] { return uint64_t(k_->host_allocated_signals); }, [this] { k_->host_allocated_signals = 0; }},
        {"ended task's entry argument", [](auto& s) { return s.slot_entry_argument[7]; },
         [this] { return uint64_t(k_->tasks[7].entry_argument); }, [this] { k_->tasks[7].entry_argument = 0; }},
        {"ended task's exit status", [](auto& s) { return s.slot_exit_status[7]; },
         [this] { return uint64_t(uint32_t(k_->tasks[7].exit_status)); }, [this] { k_->tasks[7].exit_status = 0; }},
        {"ended task's exit port", [](auto& s) { return s.slot_exit_notify_port[7]; },
         [this] { return uint64_t(k_->tasks[7].exit_notify_port); }, [this] { k_->tasks[7].exit_notify_port = 0; }},
        {"ended task's pending signals", [](auto& s) { return s.slot_pending_signals[7]; },
         [this] { return uint64_t(k_->tasks[7].pending_signals); }, [this] { k_->tasks[7].pending_signals = 0; }},
        {"ended task's exit word", [](auto& s) { return s.slot_exit_notify_word[7]; },
         [this] { return uint64_t(k_->tasks[7].exit_notify_word); }, [this] { k_->tasks[7] = KernelTaskSlot{}; }},
    };
    ASSERT_EQ(m2k_lock(k_), 0);
    k_->io_completion_sequence += 41;  // as if requests had completed
    // Slot 7 is free here because populate(false) starts no task. The record gets no thread, so
    // neither the load's check for tasks nor release_tasks() takes it for a running one.
    KernelTaskSlot& ended = k_->tasks[7];  // a task that has ended, its slot not yet deleted
    ended.in_use = 1;
    ended.state = M2K_TASK_COMPLETED;
    ended.generation = 3;
    ended.exit_notify_word = 0x5151;
    ended.entry_argument = 0x6161;
    // A negative status tests the conversion: the row casts through uint32_t, so -7 is compared as
    // 0xFFFFFFF9 on both sides instead of being widened with its sign.
    ended.exit_status = -7;
    ended.pending_signals = 0x8100;
    ended.exit_notify_port = h_.queue_port;
    m2k_unlock(k_);
    Block b = save();
    std::vector<uint64_t> before;
    // Reads, compares and wipes one row at a time, so the order of the rows counts: the last one
    // resets the whole of slot 7, and placed any earlier it would zero the slot's other words
    // before they were read. Non-zero values are required because a wiped zero could not show
    // whether it was restored.
    for (const Word& w : words) {
        SCOPED_TRACE(w.name);
        before.push_back(w.live());
        EXPECT_NE(before.back(), 0u) << "a word the populated state sets";
        EXPECT_EQ(w.saved(*fixed(b)), before.back());
        w.clear();
    }
    item.tag_count = 7;  // not in the block: a restored record has none
    // The launch records lie beside the task slots and are not in the block:
    // the load leaves them be.
    ASSERT_EQ(m2k_lock(k_), 0);
    TaskLaunchRecord launch_before[M2K_MAX_TASKS];
    // Gives every slot a distinct launch record, the kernel and the slot's own index, so that
    // overwriting or shifting them would be noticed.
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) launch_before[i] = k_->launch[i] = TaskLaunchRecord{k_, i};
    m2k_unlock(k_);
    // Loads into the same kernel that was saved, which is allowed because none of its slots has a
    // thread.
    ASSERT_EQ(m2_guest_extra_state_load(b.data(), b.size()), 0);
    ASSERT_EQ(m2k_lock(k_), 0);
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        EXPECT_EQ(k_->launch[i].kernel, launch_before[i].kernel) << i;
        EXPECT_EQ(k_->launch[i].slot, launch_before[i].slot) << i;
    }
    m2k_unlock(k_);
    for (size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(words[i].live(), before[i]) << words[i].name;
    EXPECT_EQ(item.tag_count, 0u);
    // Quanta are not in the block: a restored task has a full one.
    EXPECT_EQ(k_->tasks[7].quantum, M2K_QUANTUM_TICKS);
    EXPECT_EQ(k_->tasks[7].remaining_quantum, M2K_QUANTUM_TICKS);
}

// A load that frees an item's slot, or gives it to an item of another kind,
// releases the host state the live item held there (here a sample's delay
// line) and leaves the restored record without it; an item of the saved kind
// in its slot keeps its own. Repeated loads do not grow the host heap.
TEST_F(ExtraStateTest, LoadReleasesHostStateOfTheItemsItDisplaces) {
    // Follows three slots through repeated loads: one that holds a sample both live and in the
    // block, one saved as another kind, and one saved as free. The last two get a new delay line
    // each round, which the load has to release.
    populate(false);
    uint32_t kept = GK_ITEM_RECORDS, retyped = GK_ITEM_RECORDS, freed = GK_ITEM_RECORDS;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i) {
        const GuestItemRecord& r = g_gk.items[i];
        if (r.in_use && r.content_type == 0x778) kept = i;
        if (r.in_use && r.content_type == 0x777) retyped = i;
        if (!r.in_use && freed == GK_ITEM_RECORDS) freed = i;
    }
    ASSERT_LT(kept, GK_ITEM_RECORDS);
    ASSERT_LT(retyped, GK_ITEM_RECORDS);
    ASSERT_LT(freed, GK_ITEM_RECORDS);
    // Changed before the save, so the block records this slot as a sample. The delay line is
    // attached only after the save, as a block carries no host pointers.
    g_gk.items[kept].content_type = GK_CTYPE_SAMPLE;  // saved as a sample
    const Block b = save();

    // One MiB each, large enough for a leaked line to stand out from the ordinary ups and downs of
    // the host heap.
    constexpr uint32_t kLineBytes = 1u << 20;
    // Makes a slot look like a live sample that owns a delay line. It overwrites the handle
    // without freeing an older one, so the slot must not have a line at that moment; in the loop
    // the load before has seen to that.
    const auto give_delay_line = [](GuestItemRecord& r) {
        r.in_use = 1;
        r.content_type = GK_CTYPE_SAMPLE;
        r.delay_line = 1;
        r.data_handle = dspp_delay_line_create(kLineBytes, 1, 0);
        return r.data_handle;
    };
    void* own = give_delay_line(g_gk.items[kept]);
    ASSERT_NE(own, nullptr);
    size_t heap_after_first = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(give_delay_line(g_gk.items[retyped]), nullptr);
        ASSERT_NE(give_delay_line(g_gk.items[freed]), nullptr);
        ASSERT_EQ(m2_guest_extra_state_load(b.data(), b.size()), 0);
        EXPECT_EQ(g_gk.items[retyped].content_type, 0x777u);
        EXPECT_EQ(g_gk.items[retyped].data_handle, nullptr);
        EXPECT_EQ(g_gk.items[retyped].delay_line, 0u);
        EXPECT_EQ(g_gk.items[freed].in_use, 0u);
        EXPECT_EQ(g_gk.items[freed].data_handle, nullptr);
        EXPECT_EQ(g_gk.items[kept].data_handle, own) << "a sample restored over a sample keeps its line";
        // The baseline is taken after the first load, when one-time allocations are done. Three
        // more rounds create six lines; if they leaked, the heap would be about 6 MiB larger, far
        // above the allowance of one.
        if (round == 0) heap_after_first = tessel::testbed::heap_bytes_in_use();
    }
    EXPECT_LT(tessel::testbed::heap_bytes_in_use(), heap_after_first + kLineBytes)
        << "each load frees the two lines it displaces";
    // The kept line still belongs to the test. The handle is cleared at once so that nothing later
    // finds a pointer to freed memory in the slot.
    dspp_delay_line_destroy(static_cast<DsppDelayLine*>(own));
    g_gk.items[kept].data_handle = nullptr;
}

// A task that starts running guest code after the save's first look (here
// while the save waits for the heap) is caught when the kernel's records
// are taken: the save is refused and writes nothing.
TEST_F(ExtraStateTest, SaveRefusesATaskThatStartsRunningDuringTheSave) {
    Block b(m2_guest_extra_state_size(), 0xAB);
    uint64_t size = 99;
    std::atomic<int32_t> rc{1};
    Item spinner = 0;
    testing::internal::CaptureStderr();
    {
        // Holding the heap lock stops the saver at its heap stage, between its first look at the
        // run token and the taking of the kernel's records. The mutex is not recursive, so this
        // works only as long as gk_spawn_task does not take the same lock.
        std::unique_lock<std::mutex> heap(gk_heap_lock);
        std::thread saver([&] { rc = m2_guest_extra_state_save(b.data(), b.size(), &size); });
        // Lets the save pass its first look before the task starts; the
        // outcome is the same if it has not got there yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        spinner = gk_spawn_task(kSpinEntry, 0, 0, 0, 0, 0, 0, 0, 0, "CreateThread");
        EXPECT_NE(spinner, 0u);
        // EXPECT and not ASSERT: an early return from this block would destroy a thread that was
        // never joined, which ends the whole program.
        EXPECT_TRUE(wait_until([] { return g_spinning.load(); }));
        // Only after the spinner is seen running, and before the join: the saver needs this lock
        // to finish, so joining first would block for good.
        heap.unlock();
        saver.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    g_stop_spin = true;
    // The spawn was only expected to succeed, so there may be no task to join.
    if (spinner) {
        EXPECT_EQ(m2k_join_task(k_, spinner), 0);
    }
    EXPECT_EQ(rc.load(), -1);
    char line[160];
    std::snprintf(line, sizeof line,
                  "[savestate] extra block save refused: guest task slot=%u is running guest code "
                  "(tasks must be parked)\n",
                  (spinner >> 4) & 0xFFu);
    EXPECT_EQ(err, line);
    EXPECT_EQ(size, 99u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xAB; })) << "nothing written";
}

// The game's rows: the tasks that can be saved while running and where they
// continue.
TEST(ContinuationTable, GameRowsNameEachParkPointAndItsResumeFunction) {
    // Entry and park pc together are the key. Entry 0x1726c appears twice with different park
    // points, and 0x1ef6c is the one row whose resume function differs from its entry.
    struct Row {
        uint32_t entry, park_pc, resume;
    } const game[] = {
        {0x1ef6c, 0x2fb88, 0x2fa4c}, {0x28108, 0x28758, 0x28108}, {0x1fe9c, 0x1ff90, 0x1fe9c},
        {0x692a0, 0x692f8, 0x692a0}, {0x1726c, 0x18d0c, 0x1726c}, {0x1726c, 0x18ea4, 0x1726c},
        {0xb054, 0xb7c8, 0xb054},
    };
    size_t count = 0;
    const GuestContinuation* rows = m2_guest_continuations(&count);
    // At least and not exactly, because registered rows may follow the game's own; only the first
    // seven are compared.
    ASSERT_GE(count, std::size(game));
    for (size_t i = 0; i < std::size(game); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].entry, game[i].entry);
        EXPECT_EQ(rows[i].park_pc, game[i].park_pc);
        EXPECT_EQ(rows[i].resume_function, game[i].resume);
        // The address is compared, not the contents: the lookup has to return the table's own row.
        EXPECT_EQ(m2_guest_continuation_find(game[i].entry, game[i].park_pc), &rows[i]);
    }
    // 0x18d10 is one instruction past the listed 0x18d0c, so the match must be exact and not by
    // range or nearest row.
    EXPECT_EQ(m2_guest_continuation_find(0x1726c, 0x18d10), nullptr) << "only the listed park points";
    EXPECT_EQ(m2_guest_continuation_find(0x1ef6c, 0x2fb88 + 4), nullptr);
}

// Registered rows follow the game's: exactly the rows given are added, a row
// already present is refused with a line and the first registration stays,
// and the reset leaves the game's rows.
TEST(ContinuationTable, RegisteredRowsAreAddedOnceAndResetLeavesTheGameRows) {
    size_t before = 0;
    const GuestContinuation* at_start = m2_guest_continuations(&before);
    // Copied because the table is changed and reset below, and the pointer to its rows need not
    // stay valid through that.
    const std::vector<GuestContinuation> kept(at_start, at_start + before);
    const GuestContinuation rows[] = {{0x9000, 0x9010, 0x9000}, {0x9100, 0x9110, 0x9100}, {0x9200, 0x9210, 0x9200}};

    EXPECT_EQ(tessel::register_continuation_rows(nullptr, 3), 0u);
    EXPECT_EQ(tessel::register_continuation_rows(rows, 0), 0u);
    EXPECT_EQ(tessel::register_continuation_rows(rows, 2), 2u) << "the third row lies past the count";
    size_t count = 0;
    m2_guest_continuations(&count);
    EXPECT_EQ(count, before + 2);
    ASSERT_NE(m2_guest_continuation_find(0x9000, 0x9010), nullptr);
    EXPECT_EQ(m2_guest_continuation_find(0x9100, 0x9110)->resume_function, 0x9100u);
    EXPECT_EQ(m2_guest_continuation_find(0x9200, 0x9210), nullptr);

    // Again, with the game's own CarSimThread row under another resume
    // function: only the new third row goes in.
    const GuestContinuation again[] = {rows[0], {0xb054, 0xb7c8, 0x1234}, rows[2]};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::register_continuation_rows(again, 3), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[savestate] continuation row entry=0x9000 pc=0x9010 already registered\n"
              "[savestate] continuation row entry=0xb054 pc=0xb7c8 already registered\n");
    // The game's resume function is unchanged, so a refused duplicate does not overwrite the row
    // it clashed with.
    EXPECT_EQ(m2_guest_continuation_find(0xb054, 0xb7c8)->resume_function, 0xb054u);
    EXPECT_NE(m2_guest_continuation_find(0x9200, 0x9210), nullptr);

    tessel::reset_continuation_rows();
    m2_guest_continuations(&count);
    // The reset removes every registered row, including those present before this test, and leaves
    // the seven of the game.
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(m2_guest_continuation_find(0x9000, 0x9010), nullptr);
    EXPECT_NE(m2_guest_continuation_find(0xb054, 0xb7c8), nullptr);
    // Rows registered before this test go back.
    tessel::register_continuation_rows(kept.data() + 7, kept.size() - 7);
}

}  // namespace

// The save's own check: a block of the live kernel (whose tasks a load
// check would count against it) passes while every running task is parked
// at a continuation point, and names the task and pc that is not.
TEST_F(ExtraStateTest, SavedBlockCheckNamesTheTaskThatCannotContinue) {
    // The live kernel still holds the parked tasks here, so the load's check and the save's check
    // must disagree about the same block: the first would put it into a kernel that has tasks, the
    // second only asks whether the block could be continued.
    populate(true);
    Block b = save();
    // Starts out non-empty, so that the empty string after success shows that the check cleared
    // it.
    char reason[256] = "x";
    testing::internal::CaptureStderr();
    EXPECT_EQ(m2_guest_extra_state_check(b.data(), b.size()), -1) << "the live kernel has tasks";
    EXPECT_EQ(m2_guest_extra_state_check_saved(b.data(), b.size(), reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
    const uint32_t slot = (h_.main_task >> 4) & 0xFF;
    // The block is altered and the live task is not, so the answer can only come from the saved
    // pc. No row pairs main's entry with 0x1234.
    fixed(b)->task_pc[slot] = 0x1234;
    EXPECT_EQ(m2_guest_extra_state_check_saved(b.data(), b.size(), reason, sizeof reason), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    char want[160];
    std::snprintf(want, sizeof want, "running task slot %u entry %#x pc 0x1234 is not at a continuation point", slot,
                  kMainEntry);
    EXPECT_STREQ(reason, want);
    // The captured text also holds what the first check printed about the live tasks, so the test
    // looks for the absence of this one reason and does not demand empty output.
    EXPECT_EQ(err.find("not at a continuation point"), std::string::npos) << "the save's check prints nothing";

    // Without room for the reason the check still answers, writing none.
    char untouched[4] = "abc";
    // With a length of 0 not even a terminating zero may be written, which the unchanged text
    // confirms. The call after it passes no buffer but a non-zero length, and the answer must
    // still be -1.
    EXPECT_EQ(m2_guest_extra_state_check_saved(b.data(), b.size(), untouched, 0), -1);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(m2_guest_extra_state_check_saved(b.data(), b.size(), nullptr, sizeof reason), -1);
}
