// Messages and ports over guest memory: small and buffered messages, either
// argument order of SendMsg, reply results in the message mirrors, the MPEG
// video subscriber's GetMsg burst, WaitPort with a buffered message, and the
// results while the guest OS is not bound.
#include "kernel/os/gk_event_broker.h"
#include "tests/kernel/os/test_gk_msg_support.h"

namespace {

using gkmsg::GkMsgTest;

uint32_t queued(M2Kernel* k, Item port) {
    m2k_lock(k);
    const int32_t s = m2k_port_slot_locked(k, port);
    const uint32_t n = s >= 0 ? k->ports[s].queued_count : 0xFFFFFFFFu;
    m2k_unlock(k);
    return n;
}

TEST_F(GkMsgTest, SmallMessagesLiveUntilSentOrRepliedAndRunOut) {
    const Item port = gk_CreateMsgPort();
    ASSERT_EQ(port & 0xF, M2K_KIND_PORT);

    // A reply argument that is no port gives a small message holding it.
    const uint32_t sm = gk_CreateMsg(0, 0, 0);
    EXPECT_EQ(sm & 0xF, GK_KIND_SMALL_MSG);
    EXPECT_EQ(gk_SendSmallMsg(port, sm, 7, 9), 0u);
    Item got = 0;
    uint32_t v1 = 1, v2 = 1;
    ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
    EXPECT_EQ(v1, 0u);
    EXPECT_EQ(v2, 0u);
    EXPECT_EQ(gk_SendSmallMsg(port, sm, 0, 0), 0xFFFFFFFFu) << "a sent small message is gone";
    EXPECT_EQ(queued(k_, port), 0u);

    const uint32_t words = gk_CreateSmallMsg(0x11, 0x22, 0);
    ASSERT_NE(words, 0u);
    EXPECT_EQ(gk_SendSmallMsg(port, words, 0, 0), 0u);
    ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
    EXPECT_EQ(v1, 0x11u);
    EXPECT_EQ(v2, 0x22u);

    // A failed send keeps the small message; a reply frees it.
    const uint32_t kept = gk_CreateSmallMsg(1, 2, 0);
    EXPECT_EQ(gk_SendSmallMsg(0x12341, kept, 0, 0), static_cast<uint32_t>(M2K_ERR_DEAD));
    EXPECT_EQ(gk_ReplyMsg(kept), 0u);
    EXPECT_EQ(gk_ReplyMsg(kept), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSmallMsg(port, kept, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSmallMsg(port, port, 0, 0), 0xFFFFFFFFu) << "wrong kind";

    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < GK_SMALL_MSG_SLOTS; ++i) all.push_back(gk_CreateSmallMsg(i, 0, 0));
    for (uint32_t m : all) EXPECT_NE(m, 0u);
    EXPECT_EQ(gk_CreateSmallMsg(0, 0, 0), 0u);
    EXPECT_EQ(gk_CreateMsg(0, 0, 0), 0u);
}

TEST_F(GkMsgTest, FourBufferedMessagesThenNone) {
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(gk_CreateBufferedMsg(0, 0), 0x300000u + 0x40u * i);
    EXPECT_EQ(gk_CreateBufferedMsg(0, 0), 0u);
}

TEST_F(GkMsgTest, SendMsgTakesPortAndMessageInEitherOrder) {
    const Item port = gk_CreateMsgPort();
    const Item reply = gk_CreateMsgPort();
    const Item m1 = gk_CreateMsg(0, 0, reply);
    const Item m2 = gk_CreateMsg(0, 0, reply);
    ASSERT_TRUE(m2k_item_is_message_kind(m1));
    EXPECT_EQ(gk_SendMsg(port, m1, 0x5000, 12), 0u);
    EXPECT_EQ(gk_SendMsg(m2, port, 0x6000, 24), 0u);
    struct Want {
        Item msg;
        uint32_t data, size;
    } wants[] = {{m1, 0x5000, 12}, {m2, 0x6000, 24}};
    for (const Want& w : wants) {
        EXPECT_EQ(gk_GetMsg(port), w.msg);
        uint32_t d1 = 0, d2 = 0;
        ASSERT_EQ(m2k_message_info(k_, w.msg, nullptr, &d1, &d2, nullptr), 0);
        EXPECT_EQ(d1, w.data);
        EXPECT_EQ(d2, w.size);
    }
    EXPECT_EQ(gk_GetMsg(port), 0u);

    EXPECT_EQ(gk_SendMsg(port, 0x123, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(queued(k_, port), 0u);
    EXPECT_EQ(gk_GetMsg(0x999), 0u) << "not a port";

    // With every message record taken a message is refused with 0xFFFFFFFE.
    std::vector<Item> all;
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES + 1; ++i) {
        const Item m = gk_CreateMsg(0, 0, reply);
        if (!m2k_item_is_message_kind(m)) {
            EXPECT_EQ(m, 0xFFFFFFFEu) << "after " << all.size();
            break;
        }
        all.push_back(m);
    }
    EXPECT_LE(all.size(), M2K_MAX_MESSAGES);
    for (Item m : all) gk_DeleteItem(m);
    EXPECT_TRUE(m2k_item_is_message_kind(gk_CreateMsg(0, 0, reply)));
}

TEST_F(GkMsgTest, ReplyResultIsVisibleInTheMessageMirror) {
    const Item port = gk_CreateMsgPort();
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    ASSERT_EQ(gk_SendMsg(port, m, 0, 0), 0u);
    ASSERT_EQ(gk_GetMsg(port), m);
    g_.ctx()->r[4] = 5;
    EXPECT_EQ(gk_ReplyMsg(m), 0u);
    const uint32_t mirror = GK_MSG_MIRROR_BASE0 + 0x100 * ((m >> 4) & 0xFF);
    ASSERT_EQ(m & 0xF, M2K_KIND_MSG_BANK0);
    EXPECT_EQ(g_.peek32(mirror + 40), 5u);
    EXPECT_EQ(gk_GetMsg(reply), m) << "the reply reached the reply port";
    int32_t result = 0;
    ASSERT_EQ(m2k_message_info(k_, m, nullptr, nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, 5);

    EXPECT_EQ(gk_ReplyMsg(m), static_cast<uint32_t>(M2K_ERR_STATE)) << "not held any more";
}

TEST_F(GkMsgTest, VideoSubscriberTakesEightMessagesThenFindsItsPortEmptyWithTheSignalRaised) {
    const Item port = gk_CreateMsgPort();
    uint32_t mask = 0;
    ASSERT_EQ(m2k_msgport_info(k_, port, &mask, nullptr), 0);
    ASSERT_NE(mask, 0u);
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(m2k_send_msg(k_, port, i, 0), 0);
    // An empty port starts the thread's burst afresh.
    g_gk_selector_pc = GK_SITE_VIDEO_GETMSG_A;
    const Item empty = gk_CreateMsgPort();
    EXPECT_EQ(gk_GetMsg(empty), 0u);
    k_->host_pending_signals = 0;

    for (int i = 0; i < 8; ++i) EXPECT_NE(gk_GetMsg(port), 0u) << i;
    EXPECT_EQ(k_->host_pending_signals & mask, 0u);
    EXPECT_EQ(gk_GetMsg(port), 0u) << "the ninth call yields";
    EXPECT_EQ(k_->host_pending_signals & mask, mask) << "the port's signal is raised again";
    EXPECT_EQ(queued(k_, port), 12u);
    // The burst starts afresh; the other site shares the thread's counter.
    g_gk_selector_pc = GK_SITE_VIDEO_GETMSG_B;
    EXPECT_NE(gk_GetMsg(port), 0u);
    // Elsewhere there is no limit.
    g_gk_selector_pc = 0x1000;
    for (int i = 0; i < 11; ++i) EXPECT_NE(gk_GetMsg(port), 0u) << i;
    EXPECT_EQ(gk_GetMsg(port), 0u);
}

TEST_F(GkMsgTest, WaitPortWithBufferedMessageTellsAnEmptyPortOnce) {
    const Item port = gk_CreateMsgPort();
    const uint32_t bm = gk_CreateBufferedMsg(0, 0);
    EXPECT_EQ(gk_WaitPort(port, bm), 0u);
    EXPECT_EQ(queued(k_, port), 1u);
    EXPECT_EQ(gk_WaitPort(port, bm), 0u);
    EXPECT_EQ(queued(k_, port), 1u) << "a port that holds a message gets no second one";
    Item got = 0;
    uint32_t v1 = 0, v2 = 9;
    ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
    EXPECT_EQ(v1, 1u);
    EXPECT_EQ(v2, 0u);
    EXPECT_EQ(gk_WaitPort(0x999, bm), 0u);

    // From a host thread WaitPort never blocks.
    EXPECT_EQ(gk_WaitPort(port, 0), 0u);
    ASSERT_EQ(m2k_send_msg(k_, port, 3, 4), 0);
    EXPECT_NE(gk_WaitPort(port, 0), 0u);
}

TEST_F(GkMsgTest, WaitPortFromATaskBlocksUntilAMessageArrives) {
    const Item port = gk_CreateMsgPort();
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    std::atomic<uint32_t> got{0};
    const Item t = spawn([&] { got = gk_WaitPort(port, 0); });
    ASSERT_TRUE(gkt::wait_until([&] {
        m2k_lock(k_);
        const bool w = k_->tasks[(t >> 4) & 0xFF].waiting_on_port != 0;
        m2k_unlock(k_);
        return w;
    }));
    EXPECT_EQ(got.load(), 0u);
    ASSERT_EQ(gk_SendMsg(port, m, 0, 0), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got.load(), m);
}

TEST_F(GkMsgTest, UnboundCallsAnswerTheirNeutralValues) {
    const Item port = gk_CreateMsgPort();
    m2_guest_kernel_unbind();
    EXPECT_EQ(gk_CreateMsgPort(), 0u);
    EXPECT_EQ(gk_CreateMsg(0, 0, port), 0u);
    EXPECT_EQ(gk_CreateSmallMsg(1, 2, 0), 0u);
    EXPECT_EQ(gk_CreateBufferedMsg(0, 0), 0u);
    EXPECT_EQ(gk_GetMsg(port), 0u);
    EXPECT_EQ(gk_SendMsg(port, 0x300000, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSmallMsg(port, 0x1005, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_WaitPort(port, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_ReplyMsg(0x1005), 0xFFFFFFFFu);
    EXPECT_EQ(gk_AllocSignal(0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSignal(0, 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(gk_WaitSignal(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(gk_LockSemaphore(0x7400, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_UnlockSemaphore(0x7400), 0xFFFFFFFFu);
    EXPECT_EQ(gk_CreateSemaphore(0, 0), 0u);
    EXPECT_EQ(gk_CreateSpinLock(0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(gk_ObtainSpinLock(0x1000), 0u);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
}

}  // namespace
