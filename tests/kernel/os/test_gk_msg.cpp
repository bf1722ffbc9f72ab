// Messages and ports over guest memory: small and buffered messages, either
// argument order of SendMsg, reply results in the message mirrors, the MPEG
// video subscriber's GetMsg burst, WaitPort with a buffered message, and the
// results while the guest OS is not bound.
#include <atomic>
#include <memory>
#include <cstdlib>
#include <thread>

#include "kernel/os/gk_event_broker.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/hang_wait.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::GkMsgTest;
using gkmsg::lines_starting;
using gkmsg::printed;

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
    // A live small message's slot and generation under another kind, or with
    // slot bits past the table, name nothing.
    const uint32_t live = gk_CreateSmallMsg(5, 6, 0);
    // The freed slot comes back under a new generation: the old handle
    // names nothing.
    EXPECT_EQ(gk_item_slot(live), gk_item_slot(kept));
    EXPECT_NE(live, kept);
    EXPECT_EQ(gk_SendSmallMsg(port, kept, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSmallMsg(port, (live & ~0xFu) | M2K_KIND_PORT, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SendSmallMsg(port, live | 0x100u, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(queued(k_, port), 0u);
    EXPECT_EQ(gk_ReplyMsg(live), 0u);

    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < GK_SMALL_MSG_SLOTS; ++i) all.push_back(gk_CreateSmallMsg(i, 0, 0));
    for (uint32_t m : all) EXPECT_NE(m, 0u);
    EXPECT_EQ(gk_CreateSmallMsg(0, 0, 0), 0u);
    EXPECT_EQ(gk_CreateMsg(0, 0, 0), 0u);
}

// A freed small message keeps no words: a slot brought back live with only
// its in-use mark and generation (as a state load does) carries zeros.
TEST_F(GkMsgTest, AFreedSmallMessageSlotKeepsNoWords) {
    const Item port = gk_CreateMsgPort();
    const uint32_t sent = gk_CreateSmallMsg(0x1234, 0x5678, 0);
    const uint32_t replied = gk_CreateSmallMsg(0x9abc, 0xdef0, 0);
    ASSERT_NE(sent, 0u);
    ASSERT_NE(replied, 0u);
    ASSERT_EQ(gk_SendSmallMsg(port, sent, 0, 0), 0u);
    Item got = 0;
    uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
    ASSERT_EQ(gk_ReplyMsg(replied), 0u);

    for (const uint32_t item : {sent, replied}) {
        GkSmallMessage& slot = g_gk.small_msgs[gk_item_slot(item)];
        slot.in_use = 1;
        slot.generation = item >> 12;
        ASSERT_EQ(gk_SendSmallMsg(port, item, 0, 0), 0u);
        v1 = v2 = 1;
        ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
        EXPECT_EQ(v1, 0u) << std::hex << item;
        EXPECT_EQ(v2, 0u) << std::hex << item;
    }
}

TEST_F(GkMsgTest, FourBufferedMessagesThenNone) {
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(gk_CreateBufferedMsg(0, 0), 0x300000u + 0x40u * i);
    EXPECT_EQ(gk_CreateBufferedMsg(0, 0), 0u);
    // Exactly the four slot addresses are buffered messages.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(gk_is_buffered_msg(0x300000u + 0x40u * i), 1) << i;
    for (const uint32_t a : {0x2FFFC0u, 0x300004u, 0x300100u}) EXPECT_EQ(gk_is_buffered_msg(a), 0) << std::hex << a;
}

// A word is read only where all four of its bytes lie in memory.
TEST_F(GkMsgTest, WordsPastTheEndOfMemoryReadAsZero) {
    g_.poke32(0x0FFFFFFC, 0x11223344);
    EXPECT_EQ(gk_word_or_zero(g_.ctx(), 0x0FFFFFFC), 0x11223344u);
    for (const uint32_t ea : {0x0FFFFFFDu, 0x0FFFFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(gk_word_or_zero(g_.ctx(), ea), 0u) << ea;
    EXPECT_EQ(gk_word_or_zero(nullptr, 0x1000), 0u);
    g_.poke32(0x0FFFFFFC, 0);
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

// A thread's first burst starts at none taken: a thread new to the video
// subscriber's site takes eight messages before it yields.
TEST_F(GkMsgTest, AThreadsFirstVideoBurstTakesEightMessages) {
    const Item port = gk_CreateMsgPort();
    for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(m2k_send_msg(k_, port, i, 0), 0);
    // Shared with the thread, which a failing run leaves behind detached.
    struct Seen {
        std::atomic<uint32_t> taken{0};
        std::atomic<bool> yielded{false}, done{false};
    };
    auto seen = std::make_shared<Seen>();
    std::thread subscriber([seen, port] {
        g_gk_selector_pc = GK_SITE_VIDEO_GETMSG_A;
        for (int i = 0; i < 8 && gk_GetMsg(port) != 0; ++i) ++seen->taken;
        seen->yielded = gk_GetMsg(port) == 0;
        seen->done = true;
    });
    const bool ended = tessel::testbed::wait_bounded([&] { return seen->done.load(); });
    if (ended)
        subscriber.join();
    else
        subscriber.detach();
    ASSERT_TRUE(ended);
    EXPECT_EQ(seen->taken.load(), 8u);
    EXPECT_TRUE(seen->yielded.load()) << "the ninth call yields";
    EXPECT_EQ(queued(k_, port), 4u);
}

// A reply result lands in the word its publication names, and only through
// a publication with a context that has guest memory.
TEST_F(GkMsgTest, AReplyResultIsPublishedOnlyThroughAContextWithMemory) {
    constexpr uint32_t kWord = 0x130000;
    PPCContext no_memory{};
    GkReplyPublication none{nullptr, kWord}, memoryless{&no_memory, kWord}, good{g_.ctx(), kWord};
    g_.poke32(kWord, 0x11111111);
    gk_publish_reply_result(nullptr, 7);
    gk_publish_reply_result(&none, 7);
    gk_publish_reply_result(&memoryless, 7);
    EXPECT_EQ(g_.peek32(kWord), 0x11111111u);
    gk_publish_reply_result(&good, -7);
    EXPECT_EQ(g_.peek32(kWord), 0xFFFFFFF9u);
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
        return w || ended(t);
    }));
    ASSERT_FALSE(ended(t)) << "the wait ended before any message came";
    EXPECT_EQ(got.load(), 0u);
    ASSERT_EQ(gk_SendMsg(port, m, 0, 0), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got.load(), m);
}

// A host thread never waits, not even for one message named: it takes the
// port's next message, whichever that is.
TEST_F(GkMsgTest, WaitPortFromAHostThreadForOneMessageTakesTheNext) {
    const Item port = gk_CreateMsgPort();
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    const Item other = gk_CreateMsg(0, 0, reply);
    ASSERT_EQ(gk_SendMsg(port, other, 0, 0), 0u);
    ASSERT_EQ(gk_SendMsg(port, m, 0, 0), 0u);
    EXPECT_EQ(gk_WaitPort(port, m), other);
    EXPECT_EQ(gk_WaitPort(port, m), m);
    EXPECT_EQ(gk_WaitPort(port, m), 0u) << "an empty port";
}

// A task waiting for one message of a port sleeps until that one comes;
// another arriving first stays queued.
TEST_F(GkMsgTest, WaitPortFromATaskForOneMessageTakesThatOne) {
    const Item port = gk_CreateMsgPort();
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    const Item other = gk_CreateMsg(0, 0, reply);
    std::atomic<uint32_t> got{0};
    const Item t = spawn([&] { got = gk_WaitPort(port, m); });
    const auto waiting = [&] {
        m2k_lock(k_);
        const bool w = k_->tasks[(t >> 4) & 0xFF].waiting_on_port != 0;
        m2k_unlock(k_);
        return w || ended(t);
    };
    ASSERT_TRUE(gkt::wait_until(waiting));
    ASSERT_FALSE(ended(t)) << "the wait ended before any message came";
    ASSERT_EQ(gk_SendMsg(port, other, 0, 0), 0u);
    ASSERT_EQ(gk_SendMsg(port, m, 0, 0), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got.load(), m);
    EXPECT_EQ(queued(k_, port), 1u) << "the other message is still queued";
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

// A kernel still bound but with its guest memory gone counts as unbound: a
// small message is neither sent nor freed by a send or a reply, and the
// port stays empty; with memory back, the same message still goes out.
TEST_F(GkMsgTest, SmallMessageSendAndReplyRefuseWhileGuestMemoryIsGone) {
    const Item port = gk_CreateMsgPort();
    const uint32_t msg = gk_CreateSmallMsg(0x31, 0x32, 0);
    ASSERT_NE(msg, 0u);
    uint8_t* const mem = g_.ctx()->mem;
    g_.ctx()->mem = nullptr;
    const uint32_t sent = gk_SendSmallMsg(port, msg, 0, 0);
    const uint32_t replied = gk_ReplyMsg(msg);
    g_.ctx()->mem = mem;
    EXPECT_EQ(sent, 0xFFFFFFFFu);
    EXPECT_EQ(replied, 0xFFFFFFFFu);
    EXPECT_EQ(queued(k_, port), 0u);
    ASSERT_EQ(gk_SendSmallMsg(port, msg, 0, 0), 0u) << "the message was kept";
    Item got = 0;
    uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(m2k_get_msg(k_, port, &got, &v1, &v2), 0);
    EXPECT_EQ(v1, 0x31u);
    EXPECT_EQ(v2, 0x32u);
}

// With the traces off the message calls print nothing, however many.
TEST_F(GkMsgTest, MessageCallsPrintNothingWithTheTracesOff) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        unsetenv("M2_MPEG_TRACE");
        unsetenv("M2_STATE2_INPUT_PROV");
        testing::internal::CaptureStderr();
        const Item port = gk_CreateMsgPort();
        const Item m = gk_CreateMsg(0x77, 9, gk_CreateMsgPort());
        const uint32_t sent = gk_SendMsg(port, m, 0x5000, 12);
        for (int i = 0; i < 200; ++i) gk_SendMsg(0x999, m, 0, 0);
        gk_SendMsg(port, 0x123, 0, 0);
        const uint32_t taken = gk_GetMsg(port);
        const uint32_t replied = gk_ReplyMsg(m);
        gk_ReplyMsg(0x4);
        gk_WaitPort(0x999, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, sent == 0 && taken == m && replied == 0);
        CHECK_THAT(c, lines_starting(err, "[mpeg-msg]").empty());
        CHECK_THAT(c, lines_starting(err, "[gk-input]").empty());
    });
}

// With the stream trace and the input diagnostics on, creating, sending and
// replying to messages and waiting on ports print a line each with the call's
// values; a reply to a plain guest address also shows the words around it.
// Each kind of line has a budget in the process (hence a process of its own).
TEST_F(GkMsgTest, MessageTraceLinesShowEachCallUpToTheirBudgets) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        g_gk_selector_pc = 0x5150;
        for (uint32_t i = 0; i < 8; ++i) g_.poke32(0x120008 + 4 * i, 0xB0 + i);
        for (uint32_t i = 0; i < 6; ++i) g_.poke32(0xFFFFFE8 + 4 * i, 0xE0 + i);
        g_.poke32(0, 0xC0);
        g_.poke32(4, 0xC1);
        testing::internal::CaptureStderr();
        const Item port = gk_CreateMsgPort();
        const Item reply = gk_CreateMsgPort();
        const Item m = gk_CreateMsg(0x77, 9, reply);
        const Item small = gk_CreateMsg(0x78, 10, 0x1234);
        const uint32_t sent = gk_SendMsg(port, m, 0x5000, 12);
        const uint32_t unresolved = gk_SendMsg(port, 0x123, 0, 0);
        const uint32_t taken = gk_GetMsg(port);
        g_.ctx()->r[4] = 5;
        const uint32_t replied = gk_ReplyMsg(m);
        g_.ctx()->r[4] = 6;
        gk_ReplyMsg(0x120010);
        gk_ReplyMsg(0x8);
        gk_ReplyMsg(0xFFFFFF0);
        gk_ReplyMsg(0xFFFFFF4);
        gk_WaitPort(0x999, 0x42);
        // Past the first lines, up to each budget and one beyond.
        for (int i = 0; i < 64; ++i) gk_CreateMsg(0, 0, 0x1234);
        for (int i = 0; i < 128; ++i) gk_SendMsg(0x999, m, 0, 0);
        for (int i = 0; i < 32; ++i) gk_SendMsg(0x999, 0x123, 0, 0);
        for (int i = 0; i < 124; ++i) gk_ReplyMsg(0x4);
        for (int i = 0; i < 32; ++i) gk_WaitPort(0x999, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, m2k_item_is_message_kind(m) && (small & 0xF) == GK_KIND_SMALL_MSG);
        CHECK_THAT(c, sent == 0 && unresolved == 0xFFFFFFFFu && taken == m && replied == 0);

        const auto create = lines_starting(err, "[mpeg-msg] create ");
        CHECK_THAT(c, create.size() == 64u);
        CHECK_THAT(c, create.size() > 1 &&
                          create[0] == printed("[mpeg-msg] create pc=0x5150 name=0x77 prio=0x9 reply=%#x -> %#x type=%u",
                                               reply, m, m & 0xF) &&
                          create[1] == printed("[mpeg-msg] create pc=0x5150 name=0x78 prio=0xa reply=0x1234 -> %#x type=5",
                                               small));
        const auto create_input = lines_starting(err, "[gk-input] CreateMsg ");
        CHECK_THAT(c, create_input.size() == 16u);
        CHECK_THAT(c, create_input.size() > 1 &&
                          create_input[0] ==
                              printed("[gk-input] CreateMsg pc=0x5150 name=0x77 pri=0x9 reply=%#x -> %#x", reply, m) &&
                          create_input[1] ==
                              printed("[gk-input] CreateMsg pc=0x5150 name=0x78 pri=0xa reply=0x1234 -> %#x", small));

        const auto send = lines_starting(err, "[mpeg-msg] send ");
        CHECK_THAT(c, send.size() == 128u);
        CHECK_THAT(c, !send.empty() && send[0] == printed("[mpeg-msg] send pc=0x5150 port=%#x type=1 msg=%#x type=%u "
                                                          "data=0x5000/12 rc=0",
                                                          port, m, m & 0xF));
        CHECK_THAT(c, send.size() == 128u && send[127] == printed("[mpeg-msg] send pc=0x5150 port=0x999 type=9 msg=%#x "
                                                                  "type=%u data=0/0 rc=%d",
                                                                  m, m & 0xF, M2K_ERR_DEAD));
        const auto unres = lines_starting(err, "[mpeg-msg] send-unresolved ");
        CHECK_THAT(c, unres.size() == 32u);
        CHECK_THAT(c, !unres.empty() &&
                          unres[0] == printed("[mpeg-msg] send-unresolved pc=0x5150 a=%#x type=1 b=0x123 type=3", port));

        const auto replies = lines_starting(err, "[mpeg-msg] reply ");
        CHECK_THAT(c, replies.size() == 128u);
        CHECK_THAT(c, replies.size() > 4 &&
                          replies[0] == printed("[mpeg-msg] reply pc=0x5150 msg=%#x type=%u slot=%u gen=%u code=0x5", m,
                                                m & 0xF, (m >> 4) & 0xFF, m >> 12) &&
                          replies[1] == "[mpeg-msg] reply pc=0x5150 msg=0x120010 type=0 slot=1 gen=288 code=0x6" &&
                          replies[4] == "[mpeg-msg] reply pc=0x5150 msg=0xffffff4 type=4 slot=255 gen=65535 code=0x6");
        const std::vector<std::string> dumps = {
            "[mpeg-msg]   mem[0x120010-8..+16]=0xb0 0xb1 0xb2 0xb3 0xb4 0xb5",
            "[mpeg-msg]   mem[0x8-8..+16]=0xc0 0xc1 0 0 0 0",
            "[mpeg-msg]   mem[0xffffff0-8..+16]=0xe0 0xe1 0xe2 0xe3 0xe4 0xe5",
        };
        const auto dumped = lines_starting(err, "[mpeg-msg]   mem[");
        CHECK_THAT(c, dumped.size() == 3 + 123u);
        CHECK_THAT(c, dumped.size() > 3 && std::vector<std::string>(dumped.begin(), dumped.begin() + 3) == dumps);

        const auto waits = lines_starting(err, "[gk-input] WaitPort ");
        CHECK_THAT(c, waits.size() == 32u);
        CHECK_THAT(c, waits.size() == 32u && waits[0] == "[gk-input] WaitPort pc=0x5150 port=0x999 aux=0x42" &&
                          waits[31] == "[gk-input] WaitPort pc=0x5150 port=0x999 aux=0");
    });
}

}  // namespace
