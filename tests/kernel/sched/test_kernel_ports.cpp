// Message ports and messages: record layouts, FIFO queues across the message
// banks, direct hand-over to a waiting owner, replies, deletion and port
// signals.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tests/kernel/sched/test_kernel_support.h"

namespace {

using namespace kt;

// The records are stored byte for byte in save states: every offset matters.
static_assert(sizeof(KernelPort) == 44);
static_assert(offsetof(KernelPort, in_use) == 4);
static_assert(offsetof(KernelPort, name_word) == 8);
static_assert(offsetof(KernelPort, queue_head) == 12);
static_assert(offsetof(KernelPort, queue_tail) == 16);
static_assert(offsetof(KernelPort, queued_count) == 20);
static_assert(offsetof(KernelPort, last_reply_result) == 24);
static_assert(offsetof(KernelPort, signal_mask) == 28);
static_assert(offsetof(KernelPort, owner) == 32);
static_assert(offsetof(KernelPort, signal_owned) == 36);
static_assert(offsetof(KernelPort, user_word) == 40);

static_assert(sizeof(KernelMessage) == 48);
static_assert(offsetof(KernelMessage, state) == 4);
static_assert(offsetof(KernelMessage, reply_flag) == 5);
static_assert(offsetof(KernelMessage, port_index) == 8);
static_assert(offsetof(KernelMessage, creator) == 12);
static_assert(offsetof(KernelMessage, holder) == 16);
static_assert(offsetof(KernelMessage, value1) == 20);
static_assert(offsetof(KernelMessage, value2) == 24);
static_assert(offsetof(KernelMessage, reply_port) == 28);
static_assert(offsetof(KernelMessage, data1) == 32);
static_assert(offsetof(KernelMessage, data2) == 36);
static_assert(offsetof(KernelMessage, result) == 40);
static_assert(offsetof(KernelMessage, queue_link) == 44);

class PortTest : public KernelTest {
protected:
    KernelPort port(Item p) { return with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p) & 0x3F]; }); }
    KernelMessage message(uint32_t index) { return with_lock(k_, [&](M2Kernel& k) { return k.messages[index]; }); }
};

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST_F(PortTest, RecordsAreStoredWithTheirExactBytes) {
    const M2kTag tags[] = {{1, 0x11223344u}, {11, 0xAABBCCDDu}, {0, 0}, {10, 0x4000u}};
    const Item p = m2k_create_msgport_va(k_, tags, 4);
    ASSERT_EQ(p & 0xFFF, 1u) << "slot 0, kind 1";
    // A kernel rebuilt at the same address continues its generations.
    const uint32_t gen = p >> 12;
    const auto le = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    const KernelPort rec = port(p);
    std::vector<uint8_t> want_port = le(gen);
    const std::vector<uint8_t> port_rest = {
        0x01, 0, 0, 0,  0x44, 0x33, 0x22, 0x11,  0xFF, 0xFF, 0xFF, 0xFF,   // in use, name, head
        0xFF, 0xFF, 0xFF, 0xFF,  0, 0, 0, 0,  0, 0, 0, 0,  0x00, 0x01, 0, 0,  // tail, count, reply, mask
        0, 0, 0, 0,  0x01, 0, 0, 0,  0xDD, 0xCC, 0xBB, 0xAA};             // owner, owned, user word
    want_port.insert(want_port.end(), port_rest.begin(), port_rest.end());
    EXPECT_EQ(bytes_of(&rec, sizeof(rec)), want_port) << "the tag after the end tag is not read";

    // A free record keeps what its last use left; a new message starts clean.
    with_lock(k_, [](M2Kernel& k) {
        KernelMessage& old = k.messages[0];
        old.reply_flag = 1;
        old.creator = old.holder = old.reply_port = 0x1234;
        old.data1 = old.data2 = 0x5678;
        return old.result = -9;
    });
    ASSERT_EQ(m2k_send_msg(k_, p, 5, 6), 0);
    const KernelMessage m = message(0);
    std::vector<uint8_t> want_msg = le((gen + 1) & M2K_GENERATION_MASK);
    const std::vector<uint8_t> msg_rest = {
        0x01, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,                          // queued, port 0, creator
        0, 0, 0, 0,  5, 0, 0, 0,  6, 0, 0, 0,  0, 0, 0, 0,               // holder, values, reply port
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF};   // data words, result, link
    want_msg.insert(want_msg.end(), msg_rest.begin(), msg_rest.end());
    EXPECT_EQ(bytes_of(&m, sizeof(m)), want_msg);
    uint32_t mask = 0, user = 0;
    EXPECT_EQ(m2k_msgport_info(k_, p, &mask, &user), 0);
    EXPECT_EQ(mask, 0x100u);
    EXPECT_EQ(user, 0xAABBCCDDu);
}

TEST_F(PortTest, MessagesComeOutInSendingOrderAcrossTheBanks) {
    const Item p = m2k_create_msgport(k_);
    ASSERT_NE(p, 0u);
    // Occupy indexes 0..299 so that the queued messages live in bank 1, whose
    // queue links are negative.
    for (int i = 0; i < 300; ++i) ASSERT_NE(m2k_create_msg(k_, 0), 0u);
    for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(m2k_send_msg(k_, p, v, v * 10), 0);
    EXPECT_EQ(port(p).queued_count, 3u);
    EXPECT_EQ(port(p).queue_head, m2k_queue_link_encode(300));
    EXPECT_EQ(port(p).queue_head, -46);
    for (uint32_t v = 1; v <= 3; ++v) {
        Item m = 0;
        uint32_t a = 0, b = 0;
        ASSERT_EQ(m2k_get_msg(k_, p, &m, &a, &b), 0);
        EXPECT_EQ(a, v);
        EXPECT_EQ(b, v * 10);
        EXPECT_EQ(m & 0xF, M2K_KIND_MSG_BANK1);
        EXPECT_EQ(slot_of(m), 300 - 256 + v - 1);
    }
    EXPECT_EQ(m2k_get_msg(k_, p, nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(port(p).queue_head, -1);
    EXPECT_EQ(port(p).queue_tail, -1);

    // Link encodings: 0..255 as themselves, above as 254 - i, -1 the end.
    for (uint32_t i : {0u, 255u, 256u, 511u, 1023u})
        EXPECT_EQ(m2k_queue_link_decode(m2k_queue_link_encode(i)), static_cast<int32_t>(i));
    EXPECT_EQ(m2k_queue_link_decode(-1), -1);
    EXPECT_EQ(m2k_queue_link_decode(-770), -2);
    EXPECT_EQ(m2k_queue_link_decode(256), -2);

    // A damaged tail refuses the send and frees the new message.
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)].queue_tail = 4000; });
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)].queue_head = 0; });
    EXPECT_EQ(m2k_send_msg(k_, p, 1, 1), -4);
    EXPECT_EQ(message(303).state, M2K_MSG_FREE);
}

// A message item names its bank in the kind nibble and its place in the
// bank in bits 4-11: every bank's first and last message resolves to its own
// index and back; a stale generation or another kind resolves to none.
TEST_F(PortTest, MessageItemsNameTheirBankAndPlace) {
    std::vector<Item> made;
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) made.push_back(m2k_create_msg(k_, 0));
    const struct {
        uint32_t index, kind, place;
    } cases[] = {
        {0, M2K_KIND_MSG_BANK0, 0},     {255, M2K_KIND_MSG_BANK0, 255}, {256, M2K_KIND_MSG_BANK1, 0},
        {511, M2K_KIND_MSG_BANK1, 255}, {512, M2K_KIND_MSG_BANK2, 0},   {767, M2K_KIND_MSG_BANK2, 255},
        {768, M2K_KIND_MSG_BANK3, 0},   {1023, M2K_KIND_MSG_BANK3, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const Item m = made[c.index];
        EXPECT_EQ(m & 0xF, c.kind);
        EXPECT_EQ(slot_of(m), c.place);
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_message_index_locked(&k, m); }),
                  static_cast<int32_t>(c.index));
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_message_item_locked(&k, c.index); }), m);
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_message_index_locked(&k, m + (1u << 12)); }), -1);
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_message_index_locked(&k, (m & ~0xFu) | 3u); }), -1);
    }
}

TEST_F(PortTest, SendToADeadPortOrWithoutFreeMessages) {
    const Item p = m2k_create_msgport(k_);
    EXPECT_EQ(m2k_send_msg(k_, p + (1u << 12), 1, 2), -1);
    EXPECT_EQ(m2k_send_msg(k_, p | 0x400, 1, 2), -1) << "bits 10-11 must be clear";
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) ASSERT_NE(m2k_create_msg(k_, 0), 0u);
    EXPECT_EQ(m2k_create_msg(k_, 0), 0u);
    EXPECT_EQ(m2k_send_msg(k_, p, 1, 2), -2);
}

TEST_F(PortTest, RepliesTravelToTheReplyPortAndComeBackIdle) {
    const Item p = m2k_create_msgport(k_);
    const Item rp = m2k_create_msgport(k_);
    const Item m = m2k_create_msg(k_, rp);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(m2k_reply_msg(k_, m, 1), -4) << "not held";
    ASSERT_EQ(m2k_send_msg_item(k_, p, m, 7, 8), 0);
    EXPECT_EQ(m2k_send_msg_item(k_, p, m, 7, 8), -4) << "queued, not idle";
    Item got = 0;
    ASSERT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got, m);

    static std::atomic<int32_t> seen{0};
    static std::atomic<uint32_t> state_at_callback{99};
    static M2Kernel* kernel = nullptr;
    kernel = k_;
    auto callback = [](void* ctx, int32_t r) {
        seen = r + *static_cast<int32_t*>(ctx);
        state_at_callback = kernel->messages[0].state;  // the lock is held: read directly
    };
    int32_t bias = 1000;
    ASSERT_EQ(m2k_reply_msg_with_result(k_, m, 42, callback, &bias), 0);
    EXPECT_EQ(seen.load(), 1042);
    EXPECT_EQ(state_at_callback.load(), M2K_MSG_HELD) << "the callback runs before anything changes";
    EXPECT_EQ(port(p).last_reply_result, 42);
    EXPECT_EQ(message(0).reply_flag, 1);

    ASSERT_EQ(m2k_get_msg(k_, rp, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got, m);
    EXPECT_EQ(message(0).state, M2K_MSG_IDLE);
    EXPECT_EQ(message(0).reply_flag, 0);
    Item reply_port = 0;
    uint32_t d1 = 0, d2 = 0;
    int32_t result = 0;
    ASSERT_EQ(m2k_message_info(k_, m, &reply_port, &d1, &d2, &result), 0);
    EXPECT_EQ(reply_port, rp);
    EXPECT_EQ(d1, 7u);
    EXPECT_EQ(d2, 8u);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(m2k_send_msg_item(k_, p, m, 9, 9), 0) << "an idle reply can be sent again";
    ASSERT_EQ(m2k_message_info(k_, m, nullptr, nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, 0) << "sending clears the last reply's result";

    // A message without a reply port is freed by its reply.
    ASSERT_EQ(m2k_send_msg(k_, rp, 1, 2), 0);
    Item small = 0;
    ASSERT_EQ(m2k_get_msg(k_, rp, &small, nullptr, nullptr), 0);
    ASSERT_EQ(m2k_reply_msg(k_, small, 0), 0);
    EXPECT_EQ(m2k_message_info(k_, small, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(m2k_reply_msg(k_, small, 0), -1);
}

// A reply whose reply port's queue is damaged is refused: the message is
// left being replied and nothing is queued.
TEST_F(PortTest, AReplyToADamagedReplyQueueIsRefused) {
    const Item p = m2k_create_msgport(k_);
    const Item rp = m2k_create_msgport(k_);
    const Item m = m2k_create_msg(k_, rp);
    ASSERT_EQ(m2k_send_msg_item(k_, p, m, 7, 8), 0);
    Item got = 0;
    ASSERT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), 0);
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(rp)].queue_tail = 4000; });
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(rp)].queue_head = 0; });
    EXPECT_EQ(m2k_reply_msg(k_, m, 5), M2K_ERR_STATE);
    EXPECT_EQ(message(0).state, M2K_MSG_REPLYING);
    EXPECT_EQ(message(0).reply_flag, 0);
    EXPECT_EQ(port(rp).queued_count, 0u);
}

// A wait that cannot be one ends at once: a dead port, no message named, a
// stale message or an item of another kind, and a damaged queue.
TEST_F(PortTest, PortWaitsThatCannotWaitEndAtOnce) {
    const Item p = m2k_create_msgport(k_);
    const Item dead_port = m2k_create_msgport(k_);
    ASSERT_EQ(m2k_delete_msgport(k_, dead_port), 0);
    const Item stale = m2k_create_msg(k_, 0);
    ASSERT_EQ(m2k_delete_msg(k_, stale), 0);
    Item got = 0x5eed;
    EXPECT_EQ(m2k_wait_port_any(k_, dead_port, &got), M2K_ERR_DEAD);
    EXPECT_EQ(m2k_wait_port_msg(k_, p, 0), M2K_ERR_DEAD) << "no message named";
    EXPECT_EQ(m2k_wait_port_msg(k_, p, stale), M2K_ERR_DEAD);
    EXPECT_EQ(m2k_wait_port_msg(k_, p, p), M2K_ERR_DEAD) << "a port is no message";
    EXPECT_EQ(got, 0x5eedu) << "a failed wait names no message";

    // A queue whose count says empty beside a linked head, or whose head
    // link is no link at all.
    const Item m = m2k_create_msg(k_, 0);
    ASSERT_EQ(m2k_send_msg_item(k_, p, m, 1, 2), 0);
    for (const bool by_count : {true, false}) {
        SCOPED_TRACE(by_count);
        const KernelPort kept = port(p);
        with_lock(k_, [&](M2Kernel& k) {
            KernelPort& kp = k.ports[slot_of(p)];
            if (by_count)
                kp.queued_count = 0;
            else
                kp.queue_head = 4000;
            return 0;
        });
        EXPECT_EQ(m2k_wait_port_any(k_, p, &got), M2K_ERR_STATE);
        EXPECT_EQ(m2k_wait_port_msg(k_, p, m), M2K_ERR_STATE);
        EXPECT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), M2K_ERR_STATE);
        EXPECT_EQ(got, 0x5eedu);
        with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)] = kept, 0; });
    }
    EXPECT_EQ(m2k_wait_port_msg(k_, p, m), static_cast<int32_t>(m)) << "the mended queue gives it";
}

// Sending onto a damaged queue is refused: a message made for the send is
// freed again, a message of the caller's is left idle to be sent elsewhere;
// a queued message that no queue holds is not deleted.
TEST_F(PortTest, SendsOntoADamagedQueueAreRefused) {
    const Item p = m2k_create_msgport(k_);
    const Item other = m2k_create_msgport(k_);
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(p)].queue_head = m2k_queue_link_encode(9), 0; });
    const Item m = m2k_create_msg(k_, 0);  // message 0
    EXPECT_EQ(m2k_send_msg(k_, p, 1, 2), M2K_ERR_STATE);
    EXPECT_EQ(message(1).state, M2K_MSG_FREE) << "the send's own message is freed";
    EXPECT_EQ(m2k_send_msg_item(k_, p, m, 3, 4), M2K_ERR_STATE);
    EXPECT_EQ(message(0).state, M2K_MSG_IDLE);
    EXPECT_EQ(port(p).queued_count, 0u);
    ASSERT_EQ(m2k_send_msg_item(k_, other, m, 5, 6), 0) << "still the caller's to send";
    EXPECT_EQ(port(other).queued_count, 1u);

    const Item lost = m2k_create_msg(k_, 0);
    with_lock(k_, [&](M2Kernel& k) { return k.messages[slot_of(lost)].state = M2K_MSG_QUEUED, 0; });
    EXPECT_EQ(m2k_delete_msg(k_, lost), M2K_ERR_EMPTY);
    EXPECT_EQ(m2k_message_info(k_, lost, nullptr, nullptr, nullptr, nullptr), 0) << "the message is still there";
}

// A task that takes a message from a port it does not own holds it: when the
// task ends unreplied, the message goes back to its reply port with the
// holder-ended result.
Item g_taken_port = 0;
uint64_t take_and_end_fn(PPCContext* ctx) {
    Item got = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_get_msg(g_kernel, g_taken_port, &got, nullptr, nullptr));
    return 0;
}

TEST_F(PortTest, AMessageTakenByATaskThatEndsGoesBackWithTheHolderEndedResult) {
    const Item p = m2k_create_msgport(k_);
    const Item rp = m2k_create_msgport(k_);
    const Item m = m2k_create_msg(k_, rp);
    ASSERT_EQ(m2k_send_msg_item(k_, p, m, 7, 8), 0);
    g_taken_port = p;
    const Item t = spawn(take_and_end_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    uint32_t state = 0, status = 1;
    m2k_query_task(k_, t, &state, &status);
    ASSERT_EQ(status, 0u) << "the task got the message";
    Item got = 0;
    ASSERT_EQ(m2k_get_msg(k_, rp, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got, m);
    int32_t result = 0;
    ASSERT_EQ(m2k_message_info(k_, m, nullptr, nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, M2K_ERR_HOLDER_ENDED);
}

TEST_F(PortTest, DeletingAPortWithQueuedMessagesIsRefused) {
    const Item p = m2k_create_msgport(k_);
    ASSERT_EQ(m2k_send_msg(k_, p, 1, 2), 0);
    EXPECT_EQ(m2k_delete_msgport(k_, p), -4);
    EXPECT_EQ(port(p).queued_count, 1u);
    EXPECT_EQ(message(0).state, M2K_MSG_QUEUED);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_allocated_signals; }), 0x100u);

    // Deleting the queued message unlinks it; then the port goes and frees
    // its signal bit.
    Item m = with_lock(k_, [](M2Kernel& k) { return m2k_message_item_locked(&k, 0); });
    EXPECT_EQ(m2k_delete_msg(k_, m), 0);
    EXPECT_EQ(m2k_delete_msg(k_, m), -1);
    EXPECT_EQ(port(p).queued_count, 0u);
    EXPECT_EQ(m2k_delete_msgport(k_, p), 0);
    EXPECT_EQ(m2k_delete_msgport(k_, p), -1);
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_allocated_signals; }), 0u);
    // The freed slot, as a save state stores it: idle, with empty queue
    // links and the generation it had.
    with_lock(k_, [&](M2Kernel& k) {
        const KernelPort& kp = k.ports[slot_of(p)];
        EXPECT_EQ(kp.in_use, 0u);
        EXPECT_EQ(kp.generation, static_cast<uint32_t>(p) >> 12);
        EXPECT_EQ(kp.queue_head, -1);
        EXPECT_EQ(kp.queue_tail, -1);
        return 0;
    });

    // Either half of a damaged queue (a count without links, links without
    // a count) is enough to keep the port.
    const Item q = m2k_create_msgport(k_);
    for (const bool by_count : {true, false}) {
        with_lock(k_, [&](M2Kernel& k) {
            KernelPort& kp = k.ports[slot_of(q)];
            kp.queued_count = by_count ? 1 : 0;
            kp.queue_head = by_count ? -1 : m2k_queue_link_encode(0);
            return 0;
        });
        EXPECT_EQ(m2k_delete_msgport(k_, q), M2K_ERR_STATE) << by_count;
        EXPECT_TRUE(port(q).in_use) << by_count;
    }
    with_lock(k_, [&](M2Kernel& k) { return k.ports[slot_of(q)].queued_count = 0, k.ports[slot_of(q)].queue_head = -1; });
    EXPECT_EQ(m2k_delete_msgport(k_, q), 0);
}

// Deleting a message from the middle of a queue joins its neighbours: the
// rest still come out in order.
TEST_F(PortTest, DeletingAMiddleQueuedMessageKeepsTheRestInOrder) {
    const Item p = m2k_create_msgport(k_);
    const Item a = m2k_create_msg(k_, 0), b = m2k_create_msg(k_, 0), c = m2k_create_msg(k_, 0);
    ASSERT_EQ(m2k_send_msg_item(k_, p, a, 1, 0), 0);
    ASSERT_EQ(m2k_send_msg_item(k_, p, b, 2, 0), 0);
    ASSERT_EQ(m2k_send_msg_item(k_, p, c, 3, 0), 0);
    ASSERT_EQ(m2k_delete_msg(k_, b), 0);
    EXPECT_EQ(port(p).queued_count, 2u);
    const KernelMessage freed = message(1);  // b's record, stored as is in save states
    EXPECT_EQ(freed.state, M2K_MSG_FREE);
    EXPECT_EQ(freed.port_index, -1);
    EXPECT_EQ(freed.queue_link, -1) << "a freed record links to nothing";
    Item got = 0;
    ASSERT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got, a);
    ASSERT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), 0);
    EXPECT_EQ(got, c);
    EXPECT_EQ(m2k_get_msg(k_, p, &got, nullptr, nullptr), M2K_ERR_EMPTY);
    m2k_delete_msg(k_, a);
    m2k_delete_msg(k_, c);
    EXPECT_EQ(m2k_delete_msgport(k_, p), 0);
}

// A task's own port: its signal is the task's, raised by a message; when the
// task deletes the port the bit is free again and no longer pending, and the
// host's bits never held it.
struct OwnPortSeen {
    std::atomic<uint32_t> mask{0}, allocated_with{0}, allocated_after{0}, pending_with{0}, pending_after{0};
} g_own;
uint64_t own_port_and_delete_fn(PPCContext* ctx) {
    const Item self = m2k_current_task_item(g_kernel);
    const Item p = m2k_create_msgport(g_kernel);
    uint32_t mask = 0, pending = 0;
    m2k_msgport_info(g_kernel, p, &mask, nullptr);
    g_own.mask = mask;
    m2k_send_msg(g_kernel, p, 1, 2);
    m2k_get_msg(g_kernel, p, nullptr, nullptr, nullptr);
    m2k_task_signal_bits(g_kernel, self, &pending);
    g_own.pending_with = pending;
    g_own.allocated_with = m2k_signal_allocated_mask(g_kernel);
    ctx->r[3] = static_cast<uint32_t>(m2k_delete_msgport(g_kernel, p));
    m2k_task_signal_bits(g_kernel, self, &pending);
    g_own.pending_after = pending;
    g_own.allocated_after = m2k_signal_allocated_mask(g_kernel);
    return 0;
}

TEST_F(PortTest, DeletingATasksPortGivesTheTaskItsSignalBack) {
    const Item t = spawn(own_port_and_delete_fn, 100);
    ASSERT_TRUE(wait_ended(t));
    uint32_t state = 0, status = 1;
    m2k_query_task(k_, t, &state, &status);
    EXPECT_EQ(status, 0u) << "the port was deleted";
    const uint32_t mask = g_own.mask;
    ASSERT_NE(mask, 0u);
    EXPECT_EQ(mask & 0xFFu, 0u);
    EXPECT_EQ(g_own.allocated_with & mask, mask);
    EXPECT_EQ(g_own.pending_with & mask, mask);
    EXPECT_EQ(g_own.allocated_after & mask, 0u);
    EXPECT_EQ(g_own.pending_after & mask, 0u);
    EXPECT_EQ(g_own.allocated_after, g_own.allocated_with & ~mask) << "the task's other bits stay";
    EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_allocated_signals; }), 0u);
}

TEST_F(PortTest, PortSignalsStayWithinBitsEightToThirty) {
    struct Case {
        uint32_t tag_mask;
        uint32_t port_mask;  // what the port records
        uint32_t raised;     // what a message raises
    };
    const Case cases[] = {
        {0x1, 0x1, 0},                   // a reserved low bit is never raised
        {0x80000000u, 0x80000000u, 0},   // nor bit 31
        {0x20000, 0x20000, 0x20000},
        {0x3, 0x100, 0x100},             // not a single bit: one is allocated
    };
    for (const Case& c : cases) {
        const M2kTag tags[] = {{10, c.tag_mask}};
        const Item p = m2k_create_msgport_va(k_, tags, 1);
        uint32_t mask = 0;
        ASSERT_EQ(m2k_msgport_info(k_, p, &mask, nullptr), 0);
        EXPECT_EQ(mask, c.port_mask);
        with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals = 0; });
        ASSERT_EQ(m2k_send_msg(k_, p, 0, 0), 0);
        EXPECT_EQ(with_lock(k_, [](M2Kernel& k) { return k.host_pending_signals; }), c.raised)
            << std::hex << c.tag_mask;
        ASSERT_EQ(m2k_get_msg(k_, p, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(m2k_delete_msgport(k_, p), 0);
    }
    // With bits 8..30 all taken a port gets no signal rather than bit 31.
    with_lock(k_, [](M2Kernel& k) { return k.host_allocated_signals = 0x7FFFFF00u; });
    const Item p = m2k_create_msgport(k_);
    uint32_t mask = 1;
    ASSERT_EQ(m2k_msgport_info(k_, p, &mask, nullptr), 0);
    EXPECT_EQ(mask, 0u);
}

// ---- tasks waiting on ports ------------------------------------------------

EventLog g_log;
std::atomic<Item> g_port{0};
std::atomic<Item> g_wanted{0};

// Owner: creates its port, waits for any message, reports what it got (the
// message itself is freed when the task ends without replying).
KernelMessage g_received;
uint64_t owner_wait_any_fn(PPCContext* ctx) {
    g_port = m2k_create_msgport(g_kernel);
    Item m = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port_any(g_kernel, g_port, &m));
    g_log.add("received");
    ctx->r[4] = m;
    m2k_task_signal_bits(g_kernel, m2k_current_task_item(g_kernel), &ctx->r[5]);
    if (m2k_lock(g_kernel) == 0) {
        const int32_t index = m2k_message_index_locked(g_kernel, m);
        if (index >= 0) g_received = g_kernel->messages[index];
        m2k_unlock(g_kernel);
    }
    return 0;
}

TEST_F(PortTest, AMessageForAWaitingOwnerIsHandedOverDirectly) {
    g_port = 0;
    g_received = KernelMessage{};
    const Item t = spawn(owner_wait_any_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(t));
    ASSERT_EQ(m2k_send_msg(k_, g_port, 11, 22), 0);
    ASSERT_TRUE(wait_ended(t));
    const PPCContext& c = records_.back().context;
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_NE(c.r[4], 0u);
    EXPECT_EQ(g_received.state, M2K_MSG_HELD);
    EXPECT_EQ(g_received.holder, t);
    EXPECT_EQ(g_received.value1, 11u);
    EXPECT_EQ(g_received.port_index, -1);
    EXPECT_EQ(g_received.queue_link, -1) << "linked to no queue";
    const KernelPort p = port(g_port);
    EXPECT_EQ(p.queued_count, 0u);
    EXPECT_EQ(p.queue_head, -1);
    EXPECT_EQ(c.r[5] & p.signal_mask, 0u) << "no port signal for a hand-over";
    EXPECT_EQ(p.signal_mask, 0x100u) << "a task's first free bit";
    EXPECT_EQ(m2k_message_info(k_, c.r[4], nullptr, nullptr, nullptr, nullptr), -1)
        << "a message without a reply port held by an ended task is freed";
}

// The owner waits on its port twice, keeping the first value word of each
// message it is given.
uint32_t value1_of(Item m) {
    uint32_t v = 0;
    if (m2k_lock(g_kernel) == 0) {
        const int32_t index = m2k_message_index_locked(g_kernel, m);
        if (index >= 0) v = g_kernel->messages[index].value1;
        m2k_unlock(g_kernel);
    }
    return v;
}

uint64_t owner_wait_twice_fn(PPCContext* ctx) {
    g_port = m2k_create_msgport(g_kernel);
    Item first = 0, second = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port_any(g_kernel, g_port, &first));
    ctx->r[4] = value1_of(first);
    ctx->r[5] = static_cast<uint32_t>(m2k_wait_port_any(g_kernel, g_port, &second));
    ctx->r[6] = value1_of(second);
    ctx->r[7] = first != second ? 1 : 0;
    return 0;
}

// A message handed to a sleeping owner is its answer to that wait alone: the
// next wait gets the next message.
TEST_F(PortTest, AHandedOverMessageAnswersOnlyTheWaitItEnded) {
    g_port = 0;
    const Item t = spawn(owner_wait_twice_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(t));
    ASSERT_EQ(m2k_send_msg(k_, g_port, 11, 0), 0);
    ASSERT_EQ(m2k_send_msg(k_, g_port, 22, 0), 0);
    ASSERT_TRUE(wait_ended(t));
    const PPCContext& c = records_.back().context;
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_EQ(c.r[4], 11u);
    EXPECT_EQ(c.r[5], 0u);
    EXPECT_EQ(c.r[6], 22u);
    EXPECT_EQ(c.r[7], 1u) << "two different messages";
}

uint64_t send_two_fn(PPCContext* ctx) {
    ctx->r[4] = static_cast<uint32_t>(m2k_send_msg(g_kernel, ctx->r[3], 11, 0));
    ctx->r[5] = static_cast<uint32_t>(m2k_send_msg(g_kernel, ctx->r[3], 22, 0));
    ctx->r[3] = 0;
    return 0;
}

// A higher-priority sender keeps the processor, so the owner it woke has not
// run when the second message comes: that one is queued, not handed over on
// top of the first.
TEST_F(PortTest, ASecondMessageBeforeTheWokenOwnerRunsIsQueued) {
    g_port = 0;
    const Item owner = spawn(owner_wait_twice_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(owner));
    const Item sender = spawn(send_two_fn, 150, g_port);
    ASSERT_TRUE(wait_ended(sender));
    ASSERT_TRUE(wait_ended(owner));
    const PPCContext& s = records_.back().context;
    EXPECT_EQ(s.r[4], 0u);
    EXPECT_EQ(s.r[5], 0u);
    const PPCContext& c = records_[records_.size() - 2].context;
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_EQ(c.r[4], 11u) << "the first message answers the first wait";
    EXPECT_EQ(c.r[5], 0u);
    EXPECT_EQ(c.r[6], 22u);
    EXPECT_EQ(c.r[7], 1u);
}

// Owner waits for one particular message it made itself.
uint64_t owner_wait_one_fn(PPCContext* ctx) {
    g_port = m2k_create_msgport(g_kernel);
    g_wanted = m2k_create_msg(g_kernel, 0);
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port_msg(g_kernel, g_port, g_wanted));
    return 0;
}

TEST_F(PortTest, AWaitForOneMessageIsNotHandedAnother) {
    g_port = 0;
    g_wanted = 0;
    const Item t = spawn(owner_wait_one_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(t));
    ASSERT_EQ(m2k_send_msg(k_, g_port, 1, 1), 0);
    EXPECT_EQ(port(g_port).queued_count, 1u) << "the other message is queued";
    const auto still_waiting = [&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(t)].waiting_on_port; });
    };
    uint32_t pending = 0;
    m2k_task_signal_bits(k_, t, &pending);
    EXPECT_EQ(pending & 0x100u, 0x100u) << "and raises the port signal";
    EXPECT_FALSE(ended(t));
    ASSERT_EQ(m2k_send_msg_item(k_, g_port, g_wanted, 3, 4), 0);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(records_.back().context.r[3], g_wanted.load());
    EXPECT_EQ(port(g_port).queued_count, 1u);
    EXPECT_EQ(still_waiting(), 0) << "the wait is over";
}

// A wait for one queued message behind others takes just that one; the
// queue keeps the rest in order and its tail, so later sends go after them.
TEST_F(PortTest, AWaitTakesAWantedMessageFromBehindTheHead) {
    const Item p = m2k_create_msgport(k_);
    Item msgs[3] = {};
    for (Item& m : msgs) {
        m = m2k_create_msg(k_, 0);
        ASSERT_NE(m, 0u);
    }
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(m2k_send_msg_item(k_, p, msgs[i], 10 + i, 0), 0);
    EXPECT_EQ(m2k_wait_port_msg(k_, p, msgs[1]), static_cast<int32_t>(msgs[1])) << "the middle one";
    EXPECT_EQ(m2k_wait_port_msg(k_, p, msgs[2]), static_cast<int32_t>(msgs[2])) << "the last one";
    EXPECT_EQ(port(p).queued_count, 1u);
    ASSERT_EQ(m2k_send_msg(k_, p, 20, 0), 0);
    std::vector<uint32_t> order;
    for (int i = 0; i < 2; ++i) {
        Item got = 0;
        uint32_t v1 = 0;
        ASSERT_EQ(m2k_get_msg(k_, p, &got, &v1, nullptr), 0);
        if (got == msgs[0]) {
            ASSERT_EQ(m2k_message_info(k_, got, nullptr, &v1, nullptr, nullptr), 0);
        }
        order.push_back(v1);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(port(p).queued_count, 0u);
}

// A queue may hold every message there is: the last of them is still found
// behind all the others, to be deleted or taken by name; a queue whose
// links run in a circle is refused instead of walked without end.
TEST_F(PortTest, TheLastOfEveryMessageQueuedIsFoundByName) {
    const Item p = m2k_create_msgport(k_);
    Item last = 0;
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i) {
        last = m2k_create_msg(k_, 0);
        ASSERT_NE(last, 0u) << i;
        ASSERT_EQ(m2k_send_msg_item(k_, p, last, i, 0), 0) << i;
    }
    EXPECT_EQ(m2k_delete_msg(k_, last), 0);
    EXPECT_EQ(port(p).queued_count, M2K_MAX_MESSAGES - 1);
    last = m2k_create_msg(k_, 0);
    ASSERT_EQ(m2k_send_msg_item(k_, p, last, 7, 0), 0);
    EXPECT_EQ(port(p).queued_count, M2K_MAX_MESSAGES);
    EXPECT_EQ(m2k_wait_port_msg(k_, p, last), static_cast<int32_t>(last));
    EXPECT_EQ(port(p).queued_count, M2K_MAX_MESSAGES - 1);

    // The new tail links back to the head: a search for a message not queued
    // gives up after a walk of every record.
    with_lock(k_, [&](M2Kernel& k) {
        const int32_t tail = m2k_queue_link_decode(k.ports[slot_of(p)].queue_tail);
        return k.messages[tail].queue_link = k.ports[slot_of(p)].queue_head;
    });
    EXPECT_EQ(m2k_wait_port_msg(k_, p, last), M2K_ERR_STATE);
}

TEST_F(PortTest, AWaitForAMessageThatIsDeletedEnds) {
    g_port = 0;
    g_wanted = 0;
    const Item t = spawn(owner_wait_one_fn, 100);
    ASSERT_TRUE(wait_blocked_on_port(t));
    ASSERT_EQ(m2k_delete_msg(k_, g_wanted), 0);
    ASSERT_TRUE(wait_ended(t));
    EXPECT_EQ(static_cast<int32_t>(records_.back().context.r[3]), -1);
}

uint64_t wait_on_port_fn(PPCContext* ctx) {
    Item m = 0;
    ctx->r[3] = static_cast<uint32_t>(ctx->r[4] ? m2k_wait_port(g_kernel, ctx->r[3])
                                                : m2k_wait_port_any(g_kernel, ctx->r[3], &m));
    ctx->r[4] = m;
    return 0;
}

TEST_F(PortTest, WaitsOfOtherTasksSeeQueuedMessagesAndDeletedPorts) {
    const Item p = m2k_create_msgport(k_);  // owned by the host thread
    const Item watcher = spawn(wait_on_port_fn, 100, p, 1);
    ASSERT_TRUE(wait_until([&] {
        return with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(watcher)].watched_port == p; });
    }));
    ASSERT_EQ(m2k_send_msg(k_, p, 1, 2), 0);
    ASSERT_TRUE(wait_ended(watcher));
    EXPECT_EQ(records_.back().context.r[3], 0u);
    EXPECT_EQ(port(p).queued_count, 1u) << "m2k_wait_port takes nothing";
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.tasks[slot_of(watcher)].watched_port; }), 0u)
        << "the watch ends with the wait";
    ASSERT_EQ(m2k_get_msg(k_, p, nullptr, nullptr, nullptr), 0);

    // A task that does not own the port is never handed messages but takes
    // them from the queue.
    const Item taker = spawn(wait_on_port_fn, 100, p, 0);
    ASSERT_TRUE(wait_blocked_on_port(taker));
    ASSERT_EQ(m2k_send_msg(k_, p, 3, 4), 0);
    ASSERT_TRUE(wait_ended(taker));
    EXPECT_EQ(records_.back().context.r[3], 0u);
    EXPECT_NE(records_.back().context.r[4], 0u);
    EXPECT_EQ(port(p).queued_count, 0u);

    // A port deleted under a waiting task ends its wait with -1.
    const Item q = m2k_create_msgport(k_);
    const Item late = spawn(wait_on_port_fn, 100, q, 0);
    ASSERT_TRUE(wait_blocked_on_port(late));
    ASSERT_EQ(m2k_delete_msgport(k_, q), 0);
    ASSERT_TRUE(wait_ended(late));
    EXPECT_EQ(static_cast<int32_t>(records_.back().context.r[3]), -1);
}

// A sender hands the processor to the higher-priority owner it wakes.
uint64_t low_sender_fn(PPCContext* ctx) {
    m2k_send_msg(g_kernel, ctx->r[3], 5, 5);
    g_log.add("sender after send");
    ctx->r[3] = 0;
    return 0;
}

// A replier hands the processor to the higher-priority sender waiting on
// the reply port.
uint64_t send_and_await_reply_fn(PPCContext* ctx) {
    g_port = m2k_create_msgport(g_kernel);
    const Item m = m2k_create_msg(g_kernel, g_port);
    m2k_send_msg_item(g_kernel, ctx->r[3], m, 1, 2);
    Item got = 0;
    ctx->r[3] = static_cast<uint32_t>(m2k_wait_port_any(g_kernel, g_port, &got));
    g_log.add("reply received");
    // Handed back idle and no longer a reply: it can be sent again.
    ctx->r[4] = static_cast<uint32_t>(m2k_send_msg_item(g_kernel, ctx->r[4], m, 3, 4));
    return 0;
}
uint64_t low_replier_fn(PPCContext* ctx) {
    Item got = 0;
    m2k_get_msg(g_kernel, ctx->r[3], &got, nullptr, nullptr);
    ctx->r[3] = static_cast<uint32_t>(m2k_reply_msg(g_kernel, got, 6));
    g_log.add("replier after reply");
    return 0;
}

TEST_F(PortTest, ReplyingToAHigherPrioritySenderParksTheReplier) {
    g_log.clear();
    g_port = 0;
    const Item p = m2k_create_msgport(k_);
    const Item again = m2k_create_msgport(k_);
    const Item sender = spawn(send_and_await_reply_fn, 150, p, again);
    ASSERT_TRUE(wait_blocked_on_port(sender));
    const Item replier = spawn(low_replier_fn, 100, p);
    ASSERT_TRUE(wait_ended(replier));
    ASSERT_TRUE(wait_ended(sender));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"reply received", "replier after reply"}));
    const PPCContext& c = records_[records_.size() - 2].context;
    EXPECT_EQ(c.r[3], 0u);
    EXPECT_EQ(c.r[4], 0u) << "the reply came back idle";
    Item got = 0;
    ASSERT_EQ(m2k_get_msg(k_, again, &got, nullptr, nullptr), 0);
    EXPECT_EQ(m2k_reply_msg(k_, got, 0), 0) << "taken as a message, not as a reply";
}

TEST_F(PortTest, WakingAHigherPriorityOwnerParksTheSender) {
    g_log.clear();
    g_port = 0;
    const Item owner = spawn(owner_wait_any_fn, 150);
    ASSERT_TRUE(wait_blocked_on_port(owner));
    const Item sender = spawn(low_sender_fn, 100, g_port);
    ASSERT_TRUE(wait_ended(sender));
    ASSERT_TRUE(wait_ended(owner));
    EXPECT_EQ(g_log.snapshot(), (std::vector<std::string>{"received", "sender after send"}));
}

}  // namespace

TEST_F(PortTest, UnlinkingAQueuedMessageKeepsTheQueueWhole) {
    // Port 3 queues messages 3, 5 and 7; message 9 is queued nowhere.
    auto setup = [&](uint32_t count) {
        with_lock(k_, [&](M2Kernel& k) {
            KernelPort& p = k.ports[3];
            p = KernelPort{};
            p.in_use = 1;
            p.queue_head = m2k_queue_link_encode(3);
            p.queue_tail = m2k_queue_link_encode(7);
            p.queued_count = count;
            k.messages[3].queue_link = m2k_queue_link_encode(5);
            k.messages[5].queue_link = m2k_queue_link_encode(7);
            k.messages[7].queue_link = -1;
            return 0;
        });
    };
    struct Case {
        uint32_t count, unlink;
        int32_t result;
        int32_t head, tail;  // message indexes, -1 for none
        uint32_t left;
    };
    const Case cases[] = {
        {3, 7, 0, 3, 5, 2},  {3, 3, 0, 5, 7, 2},  {3, 5, 0, 3, 7, 2},
        {3, 9, M2K_ERR_EMPTY, 3, 7, 3},
        {0, 5, M2K_ERR_STATE, 3, 7, 0},  // a count of 0 beside a linked queue is corrupt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unlink);
        setup(c.count);
        EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_unlink_queued_message_locked(&k, c.unlink); }),
                  c.result);
        const KernelPort p = with_lock(k_, [&](M2Kernel& k) { return k.ports[3]; });
        EXPECT_EQ(p.queue_head, c.head < 0 ? -1 : m2k_queue_link_encode(c.head));
        EXPECT_EQ(p.queue_tail, c.tail < 0 ? -1 : m2k_queue_link_encode(c.tail));
        EXPECT_EQ(p.queued_count, c.left);
        if (c.result == 0) {
            EXPECT_EQ(message(c.unlink).queue_link, -1);
        }
    }
    // Unlinking the tail behind message 0 makes message 0 the tail.
    with_lock(k_, [&](M2Kernel& k) {
        KernelPort& p = k.ports[3];
        p.queue_head = m2k_queue_link_encode(0);
        p.queue_tail = m2k_queue_link_encode(7);
        p.queued_count = 2;
        k.messages[0].queue_link = m2k_queue_link_encode(7);
        k.messages[7].queue_link = -1;
        return 0;
    });
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_unlink_queued_message_locked(&k, 7); }), 0);
    const KernelPort after = with_lock(k_, [&](M2Kernel& k) { return k.ports[3]; });
    EXPECT_EQ(after.queue_head, m2k_queue_link_encode(0));
    EXPECT_EQ(after.queue_tail, m2k_queue_link_encode(0));
    EXPECT_EQ(after.queued_count, 1u);
    // Links that run in a circle end the search with the corrupt-queue result.
    setup(3);
    with_lock(k_, [&](M2Kernel& k) { return k.messages[7].queue_link = m2k_queue_link_encode(3); });
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_unlink_queued_message_locked(&k, 9); }), M2K_ERR_STATE);
    // A port no longer in use is not searched, whatever its words still say.
    setup(3);
    with_lock(k_, [&](M2Kernel& k) { return k.ports[3].in_use = 0; });
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_unlink_queued_message_locked(&k, 5); }), M2K_ERR_EMPTY);
    EXPECT_EQ(message(3).queue_link, m2k_queue_link_encode(5));
    // Taking from a linked queue whose count says 0 is refused and takes nothing.
    setup(0);
    uint32_t taken = 99;
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return m2k_take_message_locked(&k, 3, -1, &taken); }), M2K_ERR_STATE);
    EXPECT_EQ(taken, 99u);
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.ports[3].queue_head; }), m2k_queue_link_encode(3));
    EXPECT_EQ(with_lock(k_, [&](M2Kernel& k) { return k.ports[3].queued_count; }), 0u);
    with_lock(k_, [&](M2Kernel& k) { return k.ports[3] = KernelPort{}, 0; });
}
