// IO requests and the timing built into them: completion by signal or reply,
// arming rules, one-shot timers, metronomes, VBL timers, deletion in flight
// and rebasing of deadlines.
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "tests/kernel/sched/test_kernel_support.h"

#include "support/isolated_scenario.h"

namespace {

using namespace kt;

static_assert(sizeof(KernelIoRequest) == 120);
static_assert(offsetof(KernelIoRequest, in_use) == 4);
static_assert(offsetof(KernelIoRequest, state) == 5);
static_assert(offsetof(KernelIoRequest, result) == 8);
static_assert(offsetof(KernelIoRequest, device) == 12);
static_assert(offsetof(KernelIoRequest, command) == 16);
static_assert(offsetof(KernelIoRequest, argument) == 20);
static_assert(offsetof(KernelIoRequest, completion_sequence) == 24);
static_assert(offsetof(KernelIoRequest, completion_signal) == 32);
static_assert(offsetof(KernelIoRequest, owner) == 36);
static_assert(offsetof(KernelIoRequest, reply_port) == 40);
static_assert(offsetof(KernelIoRequest, reply_message) == 44);
static_assert(offsetof(KernelIoRequest, user_data) == 48);
static_assert(offsetof(KernelIoRequest, metronome_signal) == 52);
static_assert(offsetof(KernelIoRequest, metronome_period_us) == 56);
static_assert(offsetof(KernelIoRequest, metronome_deadline) == 64);
static_assert(offsetof(KernelIoRequest, one_shot) == 72);
static_assert(offsetof(KernelIoRequest, one_shot_delay_us) == 80);
static_assert(offsetof(KernelIoRequest, one_shot_deadline) == 88);
static_assert(offsetof(KernelIoRequest, vbl_timer) == 96);
static_assert(offsetof(KernelIoRequest, vbl_repeat) == 97);
static_assert(offsetof(KernelIoRequest, reserved) == 98);
static_assert(offsetof(KernelIoRequest, vbl_target) == 100);
static_assert(offsetof(KernelIoRequest, vbl_counter) == 104);
static_assert(offsetof(KernelIoRequest, vbl_repeat_signal) == 108);
static_assert(offsetof(KernelIoRequest, vbl_completion_count) == 112);

class IoTest : public KernelTest {
protected:
    KernelIoRequest req(Item r) { return with_lock(k_, [&](M2Kernel& k) { return k.ioreqs[slot_of(r) & 0x7F]; }); }
    uint32_t host_pending() { return with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals; }); }
    void clear_host_pending() { with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals = 0; }); }
};

std::atomic<Item> g_req{0};
std::atomic<Item> g_port{0};

// Creates a request without tags, arms it, waits for the default IO signal
// and then for the request.
uint64_t signal_completion_fn(PPCContext* ctx) {
    g_req = m2k_create_ioreq(g_kernel);
    m2k_arm_io(g_kernel, g_req, 1, 2);
    ctx->r[4] = static_cast<uint32_t>(m2k_wait_signal(g_kernel, M2K_SIGNAL_IO_DEFAULT));
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_io(g_kernel, g_req));
    return 0;
}

TEST_F(IoTest, WithoutTagsCompletionRaisesSignal8InTheOwner) {
    g_req = 0;
    const Item t = spawn(signal_completion_fn, 100);
    ASSERT_TRUE(wait_blocked_on_signals(t));
    const KernelIoRequest r = req(g_req);
    EXPECT_EQ(r.owner, t);
    EXPECT_EQ(r.completion_signal, 8u);
    EXPECT_EQ(r.reply_message, 0u) << "no reply port, no reply message";
    EXPECT_EQ(r.state, M2K_IO_IN_FLIGHT);
    EXPECT_EQ(r.command, 1u);
    EXPECT_EQ(m2k_send_io(k_, g_req, 3, 4), -4) << "in flight";
    EXPECT_EQ(m2k_complete_io(k_, g_req, 5), 5);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(records_.back().context.r[4], 8u);
    EXPECT_EQ(records_.back().context.r[3], 5u);
    EXPECT_EQ(host_pending(), 0u) << "only the owner is signalled";
    EXPECT_EQ(req(g_req).completion_sequence, 1u);
    EXPECT_EQ(m2k_complete_io(k_, g_req, 5), -4) << "not in flight";
    EXPECT_EQ(m2k_complete_io(k_, g_req + (1u << 12), 5), M2K_ERR_DEAD) << "a stale handle";
}

// Creates a port and a request replying to it, then waits on the port.
uint64_t reply_completion_fn(PPCContext* ctx) {
    g_port = m2k_create_msgport(g_kernel);
    const M2kTag tags[] = {{2, 0x1234}, {10, g_port}};
    g_req = m2k_create_ioreq_va(g_kernel, tags, 2);
    m2k_ioreq_set_user_data(g_kernel, g_req, 0x55);
    m2k_arm_io(g_kernel, g_req, 0, 0);
    Item m = 0;
    m2k_wait_port_any(g_kernel, g_port, &m);
    ctx->r[3] = m;
    m2k_message_info(g_kernel, m, nullptr, &ctx->r[4], &ctx->r[5], reinterpret_cast<int32_t*>(&ctx->r[6]));
    return 0;
}

TEST_F(IoTest, WithAReplyPortTheReplyCarriesTheRequest) {
    g_req = 0;
    g_port = 0;
    const Item t = spawn(reply_completion_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(t));
    Item device = 0;
    EXPECT_EQ(m2k_ioreq_device(k_, g_req, &device), 0);
    EXPECT_EQ(device, 0x1234u);
    EXPECT_EQ(req(g_req).completion_signal, 0u);
    EXPECT_EQ(m2k_complete_io(k_, g_req, 3), 3);
    ASSERT_TRUE(wait_ended(t));
    const PPCContext& c = records_.back().context;
    EXPECT_EQ(c.r[3], req(g_req).reply_message) << "handed over directly";
    EXPECT_EQ(c.r[4], g_req.load());
    EXPECT_EQ(c.r[5], 0x55u);
    EXPECT_EQ(c.r[6], 3u);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.ports[slot_of(g_port)].queued_count; }), 0u);
}

// A request names the reply port its tags gave; a stale request has none,
// and every call that arms one refuses it.
TEST_F(IoTest, ReplyPortAndStaleRequests) {
    const Item p = m2k_create_msgport(k_);
    const M2kTag tags[] = {{10, p}};
    const Item r = m2k_create_ioreq_va(k_, tags, 1);
    ASSERT_NE(r, 0u);
    Item port = 0x5eed;
    EXPECT_EQ(m2k_ioreq_reply_port(k_, r, &port), 0);
    EXPECT_EQ(port, p);
    const Item plain = m2k_create_ioreq(k_);
    EXPECT_EQ(m2k_ioreq_reply_port(k_, plain, &port), 0);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(m2k_ioreq_reply_port(k_, plain, nullptr), 0);
    const Item stale = r + 0x1000;
    port = 0x5eed;
    EXPECT_EQ(m2k_ioreq_reply_port(k_, stale, &port), M2K_ERR_DEAD);
    EXPECT_EQ(port, 0x5eedu);
    EXPECT_EQ(m2k_send_io(k_, stale, 1, 2), M2K_ERR_DEAD);
    ASSERT_EQ(pthread_mutex_trylock(&k_->mutex), 0) << "a refused request leaves the kernel lock free";
    pthread_mutex_unlock(&k_->mutex);
    EXPECT_EQ(m2k_arm_io(k_, stale, 1, 2), M2K_ERR_DEAD);
    EXPECT_EQ(m2k_arm_timer(k_, stale, 0, 0, 1000), M2K_ERR_DEAD);
}

// A request item names its slot only while that slot holds it: another
// kind, a later generation or a free slot answer -1.
TEST_F(IoTest, ARequestItemNamesItsSlotOnlyWhileLive) {
    const Item r = m2k_create_ioreq(k_);
    ASSERT_NE(r, 0u);
    const int32_t slot = static_cast<int32_t>((r >> 4) & 0x7F);
    const Item unused = (slot + 1) << 4 | M2K_KIND_IOREQ;
    const struct {
        const char* what;
        Item item;
        int32_t want;
    } cases[] = {
        {"live", r, slot},
        {"later generation", r + 0x1000, -1},
        {"another kind", (r & ~0xFu) | 2u, -1},
        {"bit 11 set", r | 0x800u, -1},
        {"free slot", static_cast<Item>(unused), -1},
    };
    for (const auto& t : cases)
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_ioreq_slot_locked(&k, t.item); }), t.want) << t.what;
}

// Without a reply port a completion raises the request's signal on its
// owner (here the host), the lowest bit too.
TEST_F(IoTest, ACompletionWithoutAReplyPortRaisesTheRequestsSignal) {
    for (const uint32_t signal : {1u, 0x4000u}) {
        SCOPED_TRACE(signal);
        clear_host_pending();
        const M2kTag tags[] = {{12, signal}};
        const Item r = m2k_create_ioreq_va(k_, tags, 1);
        ASSERT_NE(r, 0u);
        ASSERT_EQ(m2k_send_io(k_, r, 7, 8), 0);
        EXPECT_EQ(host_pending(), signal);
        EXPECT_EQ(m2k_delete_ioreq(k_, r), 0);
    }
}

// A request given a reply port when no message record was left to reply
// in completes as one without a port: its signal is raised.
TEST_F(IoTest, ARequestWithoutAReplyMessageRaisesItsSignal) {
    const Item p = m2k_create_msgport(k_);
    while (m2k_create_msg(k_, p) != 0) {
    }
    const M2kTag tags[] = {{10, p}, {12, 0x4000}};
    const Item r = m2k_create_ioreq_va(k_, tags, 2);
    ASSERT_NE(r, 0u);
    ASSERT_EQ(req(r).reply_message, 0u);
    clear_host_pending();
    ASSERT_EQ(m2k_send_io(k_, r, 7, 8), 0);
    EXPECT_EQ(host_pending(), 0x4000u);
}

TEST_F(IoTest, HostRequestsReplyThroughTheQueueAndCanBeReused) {
    const Item p = m2k_create_msgport(k_);
    const M2kTag tags[] = {{11, 0x99}, {10, p}, {12, 0x4000}};
    const Item r = m2k_create_ioreq_va(k_, tags, 3);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(r & 0x80F, 3u);
    EXPECT_EQ(req(r).device, 0x99u) << "tag 11 stands in for tag 2";
    EXPECT_EQ(req(r).completion_signal, 0x4000u);
    EXPECT_EQ(m2k_send_io(k_, r, 7, 8), 0) << "completes at once";
    EXPECT_EQ(req(r).state, M2K_IO_DONE);
    EXPECT_EQ(req(r).command, 7u) << "kept for the saved state";
    EXPECT_EQ(req(r).argument, 8u);
    Item m = 0;
    ASSERT_EQ(m2k_get_msg(k_, p, &m, nullptr, nullptr), 0);
    EXPECT_EQ(m, req(r).reply_message);
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.messages[m2k_message_index_locked(&k, m)].state; }),
              M2K_MSG_IDLE);
    // Completing twice without taking the reply leaves one queued copy.
    EXPECT_EQ(m2k_do_io(k_, r, 0, 0), 0);
    EXPECT_EQ(m2k_do_io(k_, r, 0, 0), 0);
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)].queued_count; }), 1u);
    uint32_t state = 9;
    int32_t result = 9;
    EXPECT_EQ(m2k_query_io(k_, r, &state, &result), 0);
    EXPECT_EQ(state, M2K_IO_DONE);
    EXPECT_EQ(result, 0);

    // Aborting: -1 in flight (and the request completes with -1), -4 otherwise.
    EXPECT_EQ(m2k_abort_io(k_, r), -4);
    ASSERT_EQ(m2k_arm_io(k_, r, 0, 0), 0);
    EXPECT_EQ(m2k_abort_io(k_, r), -1);
    EXPECT_EQ(req(r).result, -1);
    EXPECT_EQ(req(r).state, M2K_IO_DONE);
    EXPECT_EQ(m2k_abort_io(k_, r + (1u << 12)), -1) << "dead handle";
    // Sending it again clears the last result while it is in flight.
    ASSERT_EQ(m2k_arm_io(k_, r, 0, 0), 0);
    EXPECT_EQ(m2k_query_io(k_, r, &state, &result), 0);
    EXPECT_EQ(state, M2K_IO_IN_FLIGHT);
    EXPECT_EQ(result, 0);
}

TEST_F(IoTest, NoFreeRequestSlotReleasesTheReplyMessage) {
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) ASSERT_NE(m2k_create_ioreq(k_), 0u);
    const Item p = m2k_create_msgport(k_);
    const M2kTag tags[] = {{10, p}};
    EXPECT_EQ(m2k_create_ioreq_va(k_, tags, 1), 0u);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) {
                  uint32_t used = 0;
                  for (const KernelMessage& m : k.messages) used += m.state != M2K_MSG_FREE;
                  return used;
              }),
              0u);
}

uint64_t one_shot_fn(PPCContext* ctx) {
    const Item r = m2k_create_ioreq(g_kernel);
    const auto start = std::chrono::steady_clock::now();
    m2k_arm_timer(g_kernel, r, 0, 0, ctx->r[3]);
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_io(g_kernel, r));
    ctx->r[4] = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

TEST_F(IoTest, AOneShotTimerNeverCompletesEarly) {
    for (int round = 0; round < 3; ++round) {
        const Item t = spawn(one_shot_fn, 100, 1000);
        ASSERT_TRUE(wait_ended(t));
        EXPECT_EQ(records_.back().context.r[3], 0u);
        EXPECT_GE(records_.back().context.r[4], 1000u);
        EXPECT_LT(records_.back().context.r[4], 1000000u);
    }
    // A host thread's query completes a due timer too.
    const Item r = m2k_create_ioreq(k_);
    const uint64_t armed = m2k_now_ns();
    ASSERT_EQ(m2k_arm_timer(k_, r, 0, 0, 1000), 0);
    EXPECT_GE(req(r).one_shot_deadline, armed + 1000000);
    EXPECT_EQ(req(r).one_shot_delay_us, 1000u) << "kept for the saved state";
    uint32_t state = 0;
    ASSERT_TRUE(wait_until([&] { return m2k_query_io(k_, r, &state, nullptr) == 0 && state == M2K_IO_DONE; }));
    EXPECT_GE(m2k_now_ns() - armed, 1000000u);
    EXPECT_EQ(host_pending(), 8u);
    EXPECT_EQ(req(r).one_shot, 0) << "timer fields are cleared at completion";
    EXPECT_EQ(req(r).one_shot_delay_us, 0u);
    EXPECT_EQ(req(r).one_shot_deadline, 0u);
}

TEST_F(IoTest, AMetronomeLateByThreeAndAHalfPeriodsSignalsOnce) {
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_metronome(k_, r, 0, 0, 0x100, 10000), 0);
    const uint64_t first = req(r).metronome_deadline;
    uint32_t mask = 0;
    uint64_t period = 0;
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0, 0x300, &mask, &period), 0);
    EXPECT_EQ(mask, 0x100u);
    EXPECT_EQ(period, 10000u);
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0, 0x200, &mask, &period), -3);
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0, 0x100, nullptr, &period), -5);

    // The first tick is 10 ms after arming: 45 ms later it is 3.5 periods late.
    std::this_thread::sleep_for(std::chrono::microseconds(45000));
    clear_host_pending();
    const uint64_t before = m2k_now_ns();
    EXPECT_EQ(m2k_poll_signal(k_, 0x100), 0x100);
    const uint64_t now = m2k_now_ns();
    EXPECT_EQ(m2k_poll_signal(k_, 0x100), 0) << "one signal however late";
    const uint64_t next = req(r).metronome_deadline;
    EXPECT_GT(next, before) << "the next deadline is the first tick after now";
    EXPECT_LE(next - 10000000ull, now);
    EXPECT_EQ((next - first) % 10000000ull, 0u) << "the next tick stays on the period grid";
    EXPECT_EQ(req(r).state, M2K_IO_IN_FLIGHT) << "a metronome never completes by itself";
    // Only the owner's request in flight is found.
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0x1014, 0x100, &mask, &period), -3) << "another owner";
    ASSERT_EQ(m2k_complete_io(k_, r, 0), 0);
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0, 0x100, &mask, &period), -3) << "completed";
    ASSERT_EQ(m2k_delete_ioreq(k_, r), 0);
    EXPECT_EQ(m2k_metronome_for_wait(k_, 0, 0x100, &mask, &period), -3) << "deleted";
}

uint64_t metronome_wait_fn(PPCContext* ctx) {
    const Item r = m2k_create_ioreq(g_kernel);
    m2k_arm_metronome(g_kernel, r, 0, 0, 0x200, 5000);
    uint32_t got = 0;
    for (int i = 0; i < 3; ++i) got |= static_cast<uint32_t>(m2k_wait_signal(g_kernel, 0x200));
    ctx->r[3] = got;
    m2k_delete_ioreq(g_kernel, r);
    return 0;
}

TEST_F(IoTest, AMetronomeWakesItsOwnersWait) {
    const Item t = spawn(metronome_wait_fn, 100);
    ASSERT_TRUE(wait_ended(t, 5000));
    EXPECT_EQ(records_.back().context.r[3], 0x200u);
}

TEST_F(IoTest, VblTimersCountVerticalBlanks) {
    const Item once = m2k_create_ioreq(k_);
    const Item repeat = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_vbl_timer(k_, once, 0, 0, 3, 0, 0), 0);
    ASSERT_EQ(m2k_arm_vbl_timer(k_, repeat, 0, 0, 3, 0x400, 1), 0);
    EXPECT_EQ(req(once).vbl_repeat, 0u);
    EXPECT_EQ(req(repeat).vbl_repeat, 1u);
    clear_host_pending();
    const uint32_t base = static_cast<uint32_t>(m2k_vblank_count(k_));
    EXPECT_EQ(m2k_signal_vbl(k_), base + 1);
    EXPECT_EQ(m2k_signal_vbl(k_), base + 2);
    EXPECT_EQ(req(once).state, M2K_IO_IN_FLIGHT);
    EXPECT_EQ(host_pending() & 0x400u, 0u);
    EXPECT_EQ(m2k_signal_vbl(k_), base + 3);
    const KernelIoRequest r = req(once);
    EXPECT_EQ(r.state, M2K_IO_DONE);
    EXPECT_EQ(r.vbl_completion_count, base + 3);
    uint32_t actual = 0;
    EXPECT_EQ(m2k_ioreq_vbl_actual(k_, once, &actual), 0);
    EXPECT_EQ(actual, 3u);
    EXPECT_EQ(m2k_ioreq_vbl_actual(k_, once, nullptr), -5);
    Item items[1] = {0};
    uint32_t counts[1] = {0};
    EXPECT_EQ(m2k_vbl_completions_at(k_, base + 3, items, counts, 1), 1u);
    EXPECT_EQ(items[0], once);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(m2k_vbl_completions_at(k_, base + 2, items, counts, 1), 0u);
    EXPECT_EQ(host_pending(), 0x400u | 0x8u) << "the repeat signal and the completion signal";

    clear_host_pending();
    for (int i = 0; i < 2; ++i) m2k_signal_vbl(k_);
    EXPECT_EQ(host_pending(), 0u);
    m2k_signal_vbl(k_);
    EXPECT_EQ(host_pending(), 0x400u) << "every third VBL";
    EXPECT_EQ(req(repeat).state, M2K_IO_IN_FLIGHT);

    // Aborted, it keeps nothing of its timer: not the repeat, its target or
    // its signal.
    EXPECT_EQ(m2k_abort_io(k_, repeat), -1);
    const KernelIoRequest ended = req(repeat);
    EXPECT_EQ(ended.state, M2K_IO_DONE);
    EXPECT_EQ(ended.vbl_timer, 0u);
    EXPECT_EQ(ended.vbl_repeat, 0u);
    EXPECT_EQ(ended.vbl_target, 0u);
    EXPECT_EQ(ended.vbl_repeat_signal, 0u);
}

// The publisher a VBL calls sees each request it ends while that request is
// still in flight, with its count, and is not called for a repeating timer.
struct VblPublished {
    static inline M2Kernel* kernel = nullptr;
    static inline std::vector<std::pair<Item, uint32_t>> calls;
    static inline std::vector<uint32_t> states;
    static void record(Item req, uint32_t actual) {
        calls.emplace_back(req, actual);
        states.push_back(kernel->ioreqs[m2k_ioreq_slot_locked(kernel, req)].state);
    }
};

TEST_F(IoTest, AVblPublishesWhatItEndsBeforeTheRequestReadsDone) {
    const Item once = m2k_create_ioreq(k_);
    const Item repeat = m2k_create_ioreq(k_);
    const Item later = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_vbl_timer(k_, once, 0, 0, 2, 0, 0), 0);
    ASSERT_EQ(m2k_arm_vbl_timer(k_, repeat, 0, 0, 1, 0x400, 1), 0);
    ASSERT_EQ(m2k_arm_vbl_timer(k_, later, 0, 0, 3, 0, 0), 0);
    VblPublished::kernel = k_;
    VblPublished::calls.clear();
    VblPublished::states.clear();
    const uint32_t base = static_cast<uint32_t>(m2k_vblank_count(k_));
    EXPECT_EQ(m2k_signal_vbl_publishing(k_, VblPublished::record), base + 1);
    EXPECT_TRUE(VblPublished::calls.empty());
    m2k_signal_vbl_publishing(k_, VblPublished::record);
    ASSERT_EQ(VblPublished::calls.size(), 1u);
    EXPECT_EQ(VblPublished::calls[0], std::make_pair(once, 2u));
    EXPECT_EQ(VblPublished::states[0], static_cast<uint32_t>(M2K_IO_IN_FLIGHT));
    EXPECT_EQ(req(once).state, M2K_IO_DONE);
    m2k_signal_vbl_publishing(k_, VblPublished::record);
    ASSERT_EQ(VblPublished::calls.size(), 2u) << "a request already done is not published again";
    EXPECT_EQ(VblPublished::calls[1], std::make_pair(later, 3u));
    EXPECT_EQ(req(repeat).state, M2K_IO_IN_FLIGHT);
}

// A host thread waiting on the kernel for the VBL count to move: a VBL wakes
// it even when no timer is armed.
TEST_F(IoTest, AVblWakesAHostThreadWaitingForTheCount) {
    std::atomic<bool> waiting{false}, stop{false}, done{false};
    std::atomic<uint64_t> seen{0};
    std::thread waiter([&] {
        m2k_lock(k_);
        const uint64_t start = k_->vbl_count;
        waiting = true;  // under the lock, which the waiter gives up only in the wait
        while (k_->vbl_count == start && !stop) m2k_cond_wait_locked(k_, 0);
        seen = k_->vbl_count - start;
        done = true;
        m2k_unlock(k_);
    });
    const bool started = wait_until([&] { return waiting.load(); });
    if (started) m2k_signal_vbl(k_);
    const bool woke = started && wait_until([&] { return done.load(); });
    if (!woke) {  // let the waiter go
        stop = true;
        with_lock(k_, [](M2Kernel& k) {
            m2k_broadcast_locked(&k);
            return 0;
        });
    }
    waiter.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(woke) << "the waiter slept through the VBL";
    EXPECT_EQ(seen.load(), 1u);
}

uint64_t wait_io_fn(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_io(g_kernel, ctx->r[3]));
    return 0;
}

TEST_F(IoTest, DeletingARequestInFlightCompletesItWithMinusOne) {
    // A host request signals the host on its forced completion.
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_io(k_, r, 0, 0), 0);
    clear_host_pending();
    EXPECT_EQ(m2k_delete_ioreq(k_, r), 0);
    EXPECT_EQ(host_pending(), 8u);
    EXPECT_EQ(m2k_query_io(k_, r, nullptr, nullptr), -1);
    EXPECT_EQ(m2k_delete_ioreq(k_, r), -1);

    // A task waiting for it is released with -1; a reply message goes too.
    const Item p = m2k_create_msgport(k_);
    const M2kTag tags[] = {{10, p}};
    const Item r2 = m2k_create_ioreq_va(k_, tags, 1);
    const Item msg = req(r2).reply_message;
    ASSERT_EQ(m2k_arm_io(k_, r2, 0, 0), 0);
    const Item t = spawn(wait_io_fn, 100, r2);
    ASSERT_TRUE(wait_until([&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].awaited_ioreq == r2; });
    }));
    EXPECT_EQ(m2k_delete_ioreq(k_, r2), 0);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(static_cast<int32_t>(records_.back().context.r[3]), -1);
    EXPECT_EQ(m2k_message_info(k_, msg, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)].queued_count; }), 0u);
}

// A request whose reply message says queued while no queue holds it is not
// deleted: the refusal leaves request and message in place, and once the
// message is mended the delete goes through.
TEST_F(IoTest, DeletingARequestWhoseReplyIsLostFromItsQueueIsRefused) {
    const Item p = m2k_create_msgport(k_);
    const M2kTag tags[] = {{10, p}};
    const Item r = m2k_create_ioreq_va(k_, tags, 1);
    const Item msg = req(r).reply_message;
    ASSERT_NE(msg, 0u);
    auto set_state = [&](uint8_t state) {
        with_lock(k_, [&](M2Kernel& k) { return k.messages[slot_of(msg)].state = state, 0; });
    };
    set_state(M2K_MSG_QUEUED);
    EXPECT_EQ(m2k_delete_ioreq(k_, r), M2K_ERR_EMPTY);
    uint32_t state = 99;
    EXPECT_EQ(m2k_query_io(k_, r, &state, nullptr), 0) << "the request is still there";
    EXPECT_EQ(state, uint32_t{M2K_IO_IDLE});
    EXPECT_EQ(m2k_message_info(k_, msg, nullptr, nullptr, nullptr, nullptr), 0) << "and so is its message";

    set_state(M2K_MSG_IDLE);
    EXPECT_EQ(m2k_delete_ioreq(k_, r), 0);
    EXPECT_EQ(m2k_query_io(k_, r, nullptr, nullptr), -1);
    EXPECT_EQ(m2k_message_info(k_, msg, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(IoTest, DeadlinesSaturateAndRebaseAfterARestore) {
    EXPECT_EQ(m2k_us_to_ns(0), 0u);
    EXPECT_EQ(m2k_us_to_ns(1000), 1000000u);
    EXPECT_EQ(m2k_us_to_ns(0x4189374BC6A7EFull), 0x4189374BC6A7EFull * 1000);
    EXPECT_EQ(m2k_us_to_ns(0x4189374BC6A7F0ull), UINT64_MAX);
    EXPECT_EQ(m2k_deadline_after_us(UINT64_MAX - 10, 1), UINT64_MAX);

    // A restored request holds the time left; rebasing turns it into a deadline.
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_timer(k_, r, 0, 0, 60000000), 0);
    ASSERT_EQ(m2k_arm_metronome(k_, m2k_create_ioreq(k_), 0, 0, 0x100, 1000), 0);
    with_lock(k_, [](M2Kernel& k) {
        k.ioreqs[0].one_shot_deadline = 5000000;
        k.ioreqs[1].metronome_deadline = UINT64_MAX;
        return 0;
    });
    const uint64_t before = m2k_now_ns();
    m2k_rebase_timer_deadlines(k_);
    const uint64_t after = m2k_now_ns();
    EXPECT_GE(req(r).one_shot_deadline, before + 5000000);
    EXPECT_LE(req(r).one_shot_deadline, after + 5000000);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.ioreqs[1].metronome_deadline; }), UINT64_MAX);
}

// A task's 50 ms timer, armed before any VBL on the frame clock: r3 the
// wait's result, r4 the VBL count it woke at.
uint64_t frame_clock_delay_fn(PPCContext* ctx) {
    const Item r = m2k_create_ioreq(g_kernel);
    m2k_arm_timer(g_kernel, r, 0, 0, 50000);
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_io(g_kernel, r));
    ctx->r[4] = static_cast<uint32_t>(m2k_vblank_count(g_kernel));
    m2k_delete_ioreq(g_kernel, r);
    return 0;
}

// On the frame clock, timers follow the VBL count (60 a second), never the
// wall clock: a 16,666 us metronome signals its owner once every VBL, and a
// 50 ms delay ends at the third VBL however much wall time has passed.
TEST_F(IoTest, OnTheFrameClockTimersFollowTheVbls) {
    m2k_set_frame_clock(1);
    struct Off {
        ~Off() { m2k_set_frame_clock(0); }
    } off;
    const Item metronome = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_metronome(k_, metronome, 0, 0, 0x100, 16666), 0);
    const Item t = spawn(frame_clock_delay_fn, 100);
    const auto waits_for_its_timer = [&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].awaited_ioreq != 0; });
    };
    ASSERT_TRUE(wait_until(waits_for_its_timer));
    clear_host_pending();
    for (uint32_t vbl = 1; vbl <= 2; ++vbl) {
        m2k_signal_vbl(k_);
        EXPECT_EQ(host_pending(), 0x100u) << "one metronome signal at VBL " << vbl;
        clear_host_pending();
    }
    // Past the delay's 50 ms of wall time, two VBLs in: still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(m2k_poll_signal(k_, 0x100), 0);
    EXPECT_FALSE(ended(t));
    m2k_signal_vbl(k_);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(records_.back().context.r[3], 0u);
    EXPECT_EQ(records_.back().context.r[4], 3u);
    EXPECT_EQ(host_pending(), 0x100u);
}

// Switches the frame clock on for one scope.
struct FrameClockOn {
    FrameClockOn() { m2k_set_frame_clock(1); }
    ~FrameClockOn() { m2k_set_frame_clock(0); }
};

// The frame clock runs at 60 VBLs a second: whole seconds from the count's
// sixties, the rest in sixtieths.
TEST_F(IoTest, TheFrameClockTellsTimeFromTheVblCount) {
    FrameClockOn on;
    const struct {
        uint64_t vbls, ns;
    } cases[] = {{0, 0},
                 {1, 16666666},
                 {59, 983333333},
                 {60, 1000000000},
                 {61, 1016666666},
                 {120, 2000000000},
                 {3600, 60000000000}};
    for (const auto& c : cases) {
        with_lock(k_, [&](M2Kernel& k) { return k.vbl_count = c.vbls; });
        EXPECT_EQ(m2k_timer_now_ns(k_), c.ns) << c.vbls << " VBLs";
    }
    // A one-second delay armed at VBL 0 ends at VBL 60, not before or after.
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 0; });
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_timer(k_, r, 0, 0, 1000000), 0);
    for (uint32_t vbl = 1; vbl < 60; ++vbl) m2k_signal_vbl(k_);
    EXPECT_EQ(req(r).state, M2K_IO_IN_FLIGHT) << "due before one second";
    m2k_signal_vbl(k_);
    EXPECT_EQ(req(r).state, M2K_IO_DONE) << "not due at one second";
}

// A metronome with a period of 0 is due at every look: each VBL on the frame
// clock signals it, and a poll after one finds it due again. It runs in a
// child, so a fault there cannot end the whole test binary.
TEST_F(IoTest, AMetronomeWithNoPeriodIsAlwaysDue) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        FrameClockOn on;
        const Item r = m2k_create_ioreq(k_);
        CHECK_THAT(c, m2k_arm_metronome(k_, r, 0, 0, 0x100, 0) == 0);
        clear_host_pending();
        for (uint32_t vbl = 1; vbl <= 2; ++vbl) {
            m2k_signal_vbl(k_);
            CHECK_THAT(c, host_pending() == 0x100u);
            clear_host_pending();
        }
        CHECK_THAT(c, m2k_poll_signal(k_, 0x100) == 0x100);
        CHECK_THAT(c, m2k_poll_signal(k_, 0x100) == 0x100);
        CHECK_THAT(c, req(r).metronome_deadline == m2k_timer_now_ns(k_));
        CHECK_THAT(c, req(r).state == M2K_IO_IN_FLIGHT);
    });
}

// A poll steps only the caller's metronomes whose signal it asks for: a due
// one of another owner, or outside the mask, keeps its tick and signals
// nobody.
TEST_F(IoTest, APollStepsOnlyTheCallersMetronomesInItsMask) {
    FrameClockOn on;
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 0; });
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_metronome(k_, r, 0, 0, 0x100, 16666), 0);
    const uint64_t first = req(r).metronome_deadline;
    ASSERT_NE(first, 0u);
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 3; });  // due, not yet serviced
    clear_host_pending();
    EXPECT_EQ(m2k_poll_signal(k_, 0x200), 0);
    EXPECT_EQ(host_pending(), 0u) << "outside the mask";
    EXPECT_EQ(req(r).metronome_deadline, first);
    with_lock(k_, [&](M2Kernel& k) { return k.ioreqs[slot_of(r) & 0x7F].owner = 0x1014; });
    EXPECT_EQ(m2k_poll_signal(k_, 0x100), 0) << "another owner's metronome";
    EXPECT_EQ(host_pending(), 0u);
    EXPECT_EQ(req(r).metronome_deadline, first);
    with_lock(k_, [&](M2Kernel& k) { return k.ioreqs[slot_of(r) & 0x7F].owner = 0; });
    EXPECT_EQ(m2k_poll_signal(k_, 0x100), 0x100);
    EXPECT_GT(req(r).metronome_deadline, m2k_timer_now_ns(k_));
}

// The tick a signal wait sleeps to: the nearest deadline still ahead among
// the caller's metronomes in its mask. One due at every look (no period) or
// one at the end of time gives none, nor do another owner's or those
// outside the mask.
TEST_F(IoTest, TheNextTickIsTheNearestOneAheadInTheMask) {
    FrameClockOn on;
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 60; });  // one second
    constexpr uint64_t kNow = 1000000000ull;
    struct Armed {
        uint32_t signal;
        uint64_t period_us;
    };
    const Armed armed[] = {{0x100, 0}, {0x100, 50000}, {0x200, 16666}, {0x100, 1000}, {0x400, 1000}};
    Item r[5] = {};
    for (int i = 0; i < 5; ++i) {
        r[i] = m2k_create_ioreq(k_);
        ASSERT_EQ(m2k_arm_metronome(k_, r[i], 0, 0, armed[i].signal, armed[i].period_us), 0) << i;
    }
    with_lock(k_, [&](M2Kernel& k) { return k.ioreqs[slot_of(r[3]) & 0x7F].owner = 0x1014; });
    clear_host_pending();
    auto next_tick = [&](uint32_t mask) {
        return with_lock(k_, [&](M2Kernel& k) { return m2k_service_metronomes_locked(&k, 0, mask, kNow); });
    };
    EXPECT_EQ(next_tick(0x300), kNow + 16666000u);
    EXPECT_EQ(host_pending(), 0x100u) << "the one with no period is due";
    EXPECT_EQ(next_tick(0x100), kNow + 50000000u);
    with_lock(k_, [&](M2Kernel& k) { return k.ioreqs[slot_of(r[1]) & 0x7F].metronome_deadline = UINT64_MAX; });
    EXPECT_EQ(next_tick(0x100), 0u) << "nothing ahead but a tick due now and one never due";
    EXPECT_EQ(next_tick(0x800), 0u);
}

// A poll first completes the one-shot timers that fell due since the last
// look, so their completion signal is among what it finds.
TEST_F(IoTest, APollCompletesTheTimersThatFellDue) {
    FrameClockOn on;
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 0; });
    const Item r = m2k_create_ioreq(k_);
    ASSERT_EQ(m2k_arm_timer(k_, r, 0, 0, 1000000), 0);
    clear_host_pending();
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 59; });  // not serviced by a VBL
    EXPECT_EQ(m2k_poll_signal(k_, 0x8), 0);
    EXPECT_EQ(req(r).state, M2K_IO_IN_FLIGHT);
    with_lock(k_, [](M2Kernel& k) { return k.vbl_count = 60; });
    EXPECT_EQ(m2k_poll_signal(k_, 0x8), 0x8);
    EXPECT_EQ(req(r).state, M2K_IO_DONE);
}

// A restored timer with no time left is due as soon as its deadline is
// rebased: the task sleeping on it wakes at once, with no VBL to come.
TEST_F(IoTest, RebasingWakesATaskWhoseRestoredTimerIsDue) {
    FrameClockOn on;
    const Item t = spawn(frame_clock_delay_fn, 100);
    ASSERT_TRUE(wait_until([&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].awaited_ioreq != 0; });
    }));
    with_lock(k_, [&](M2Kernel& k) {
        return k.ioreqs[slot_of(k.tasks[slot_of(t)].awaited_ioreq) & 0x7F].one_shot_deadline = 0;
    });
    m2k_rebase_timer_deadlines(k_);
    const bool woke = wait_ended(t);
    if (!woke) m2k_signal_vbl(k_);  // its timer falls due: let it go
    ASSERT_TRUE(woke) << "the task slept on past its due timer";
    EXPECT_EQ(records_.back().context.r[3], 0u);
    EXPECT_EQ(records_.back().context.r[4], 0u) << "woken by a VBL";
}

}  // namespace
