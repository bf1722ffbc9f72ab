// The guest event broker: finding it by name, the game's input handshake
// replayed (configure, describe, make-table), the immediate event reply, the
// layout of its objects and the character-class table, and the control-port
// hand-over when the pod table's semaphore is unlocked.
#include "kernel/os/gk_event_broker.h"
#include "runtime/guest_input.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"
#include "tests/kernel/os/test_gk_msg_support.h"

namespace {

using gkmsg::GkMsgTest;

constexpr uint32_t kName = 0x500000;
constexpr uint32_t kRequest = 0x501000;

class BrokerTest : public GkMsgTest {
protected:
    void TearDown() override {
        g_guest_controller_analog = 0;
        GkMsgTest::TearDown();
    }
    uint32_t find(const std::string& name) {
        g_.poke_string(kName, name);
        return gk_FindNamedItem(0, kName);
    }
};

TEST_F(BrokerTest, FoundOnlyByItsExactName) {
    struct Case {
        const char* name;
        uint32_t want;
    } cases[] = {{"eventbroker", 0x1007}, {"Eventbroker", 0}, {"eventbrokerX", 0}, {"eventbroke", 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(find(c.name), c.want) << c.name;
    EXPECT_EQ(gk_FindNamedItem(0, 0x0FFFFFFE), 0u) << "a name running off guest memory";
}

TEST_F(BrokerTest, InputHandshakeReplayed) {
    ASSERT_EQ(find("eventbroker"), GK_EVENT_BROKER_ITEM);
    const Item port = gk_CreateMsgPort();
    const uint32_t msg = gk_CreateBufferedMsg(0, 0);
    ASSERT_EQ(msg, 0x300000u);

    struct Step {
        uint32_t type, size, reply;
    } steps[] = {
        {1, 108, 0x300100},   // configure: pod table A
        {27, 4, 0x300180},    // describe the pods
        {29, 4, 0x3330D0},    // make the pod table
        {99, 4, 0x300100},    // anything else
    };
    for (const Step& s : steps) {
        g_.poke32(msg + 40, 0);
        g_.poke32(msg + 44, 0);
        g_.poke32(kRequest, s.type);
        EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, msg, kRequest, s.size), 0u);
        EXPECT_EQ(gk_WaitPort(port, msg), 0u);
        EXPECT_EQ(g_.peek32(msg + 40), 1u) << s.type;
        EXPECT_EQ(g_.peek32(msg + 44), s.reply) << s.type;
    }
    // The replies hold what the game reads.
    EXPECT_EQ(g_.peek32(0x300100), 0x7400u);
    EXPECT_EQ(g_.peek32(0x30010C), 0x300200u);
    EXPECT_EQ(g_.peek32(0x300124), 0x300100u);
    EXPECT_EQ(g_.peek_string(0x300140), "Tessel EventBroker v1");
    EXPECT_EQ(g_.peek32(0x300180), 28u);
    EXPECT_EQ(g_.peek32(0x300184), 1u);
    EXPECT_EQ(g_.peek8(0x300188), 1u);
    EXPECT_EQ(g_.peek32(0x300188 + 16), 0x80000000u);
    EXPECT_EQ(g_.peek8(0x300188 + 20), 1u);
    EXPECT_TRUE(g_.all_zero(0x3001B0, 40));
    EXPECT_EQ(g_.peek32(0x3330D0), 30u);
    EXPECT_EQ(g_.peek32(0x3330D4), 0x333000u);
    EXPECT_EQ(g_.peek32(0x333000), 0x7400u);
    EXPECT_EQ(g_.peek32(0x33300C), 0x333100u);

    // The second buffered message, port argument first; requests without a
    // readable type get pod table A.
    const uint32_t second = gk_CreateBufferedMsg(0, 0);
    EXPECT_EQ(gk_SendMsg(0x1007, second, 0, 0), 0u);
    EXPECT_EQ(g_.peek32(0x300068), 1u);
    EXPECT_EQ(g_.peek32(0x30006C), 0x300100u);
    EXPECT_EQ(gk_SendMsg(second, port, 0x0FFFFFFE, 0), 0u);
    EXPECT_EQ(g_.peek32(0x30006C), 0x300100u);
}

TEST_F(BrokerTest, EventReplyGoesToTheMessagesReplyPort) {
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    for (uint32_t at = 0x300280; at < 0x300294; ++at) g_.poke8(at, 0xEE);
    EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, m, 0, 0), 0u);
    const Item ev = gk_GetMsg(reply);
    ASSERT_NE(ev, 0u);
    EXPECT_NE(ev, m) << "a new message carries the event";
    uint32_t data = 0, size = 0;
    ASSERT_EQ(m2k_message_info(k_, ev, nullptr, &data, &size, nullptr), 0);
    EXPECT_EQ(data, 0x300280u);
    EXPECT_EQ(size, 16u);
    // The record is the four words 3, 0, 0, 0 and no more.
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(g_.peek32(0x300280 + 4 * w), w == 0 ? 3u : 0u) << w;
    EXPECT_EQ(g_.peek32(0x300290), 0xEEEEEEEEu);
    EXPECT_EQ(gk_SendMsg(m, GK_EVENT_BROKER_ITEM, 0, 0), 0u) << "either order";

    const Item orphan = m2k_create_msg(k_, 0);
    EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, orphan, 0, 0), 0xFFFFFFFFu) << "no reply port";
}

// With every kernel message in use the event cannot be made: the reply says
// so apart from a missing reply port, and nothing reaches the port.
TEST_F(BrokerTest, EventReplyWithNoMessageLeftSendsNothing) {
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    ASSERT_TRUE(reply && m);
    std::vector<Item> held;
    for (Item it; (it = m2k_create_msg(k_, 0)) != 0;) held.push_back(it);
    ASSERT_FALSE(held.empty());
    for (uint32_t at = 0x300280; at < 0x300290; ++at) g_.poke8(at, 0xEE);
    EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, m, 0, 0), 0xFFFFFFFEu);
    EXPECT_EQ(gk_GetMsg(reply), 0u) << "no event queued";
    EXPECT_EQ(g_.peek32(0x300280), 0xEEEEEEEEu) << "the event record is left alone";
    for (const Item it : held) m2k_delete_msg(k_, it);
    EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, m, 0, 0), 0u) << "with room again";
    EXPECT_NE(gk_GetMsg(reply), 0u);
}

TEST_F(BrokerTest, EventReplyToAStaleReplyPortLeavesNoMessageBehind) {
    const Item reply = gk_CreateMsgPort();
    const Item m = gk_CreateMsg(0, 0, reply);
    ASSERT_TRUE(reply && m);
    ASSERT_EQ(m2k_delete_msgport(k_, reply), 0);
    auto in_use = [&] {
        m2k_lock(k_);
        uint32_t n = 0;
        for (const KernelMessage& msg : k_->messages) n += msg.state != M2K_MSG_FREE;
        m2k_unlock(k_);
        return n;
    };
    const uint32_t before = in_use();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gk_SendMsg(GK_EVENT_BROKER_ITEM, m, 0, 0), 0xFFFFFFFFu) << "the reply port is gone";
    EXPECT_EQ(in_use(), before) << "the event message was freed";
}

TEST_F(BrokerTest, AnalogLayoutDescribesTwoPods) {
    g_guest_controller_analog = 1;
    gk_event_broker_layout(g_.ctx());
    EXPECT_EQ(g_.peek32(0x300184), 2u);
    EXPECT_EQ(g_.peek8(0x3001B0), 2u);
    EXPECT_EQ(g_.peek8(0x3001B1), 2u);
    EXPECT_EQ(g_.peek32(0x3001B0 + 16), 0x01000000u);
    EXPECT_EQ(g_.peek8(0x3001B0 + 27), 1u);
    EXPECT_EQ(g_.peek32(0x300158), 1u);
    EXPECT_EQ(g_.peek32(0x300160), 0x300300u);
    EXPECT_EQ(g_.peek32(0x333058), 1u);
    EXPECT_EQ(g_.peek32(0x33305C), 0x333180u);
    EXPECT_EQ(g_.peek32(0x333060), 0x300300u);
    // Word-form stick axes at rest (the switch is unset in tests).
    EXPECT_EQ(g_.peek32(0x300314), 0x200u);
    EXPECT_EQ(g_.peek32(0x300318), 0x200u);

    g_guest_controller_analog = 0;
    gk_event_broker_layout(g_.ctx());
    EXPECT_EQ(g_.peek32(0x300184), 1u);
    EXPECT_TRUE(g_.all_zero(0x3001B0, 40));
    EXPECT_EQ(g_.peek32(0x300158), 0u);
    EXPECT_EQ(g_.peek32(0x300160), 0u);
    EXPECT_EQ(g_.peek32(0x333058), 0u);
    EXPECT_EQ(g_.peek32(0x33305C), 0u);
    EXPECT_EQ(g_.peek32(0x333060), 0u);
}

// With the switch asking for byte-form stick axes (read once, at the first
// layout of a process) both axes rest at the middle byte and the word form's
// rest values are not written. A value beginning with '0', 'N' or 'n' asks
// for bytes; any other value, an empty one included, keeps the words.
TEST_F(BrokerTest, ByteAxesRestAtTheMiddle) {
    const struct {
        const char* value;
        bool bytes;
    } cases[] = {{"0", true}, {"N", true}, {"no", true}, {"1", false}, {"yes", false}, {"", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("switch \"") + k.value + "\"");
        setenv("M2_SECRET_CPORT_WORD_AXES", k.value, 1);
        RUN_ISOLATED([this, &k](boot_test::Checks& c) {
            for (uint32_t at = 0x300300; at < 0x300340; ++at) g_.poke8(at, 0xEE);
            gk_event_broker_layout(g_.ctx());
            if (k.bytes) {
                CHECK_THAT(c, g_.peek8(0x300314) == 0x80);
                CHECK_THAT(c, g_.peek8(0x300315) == 0x80);
                CHECK_THAT(c, g_.peek8(0x300313) == 0);
                CHECK_THAT(c, g_.peek8(0x300316) == 0);
                CHECK_THAT(c, g_.peek32(0x300318) == 0);
            } else {
                CHECK_THAT(c, g_.peek32(0x300314) == 0x200u);
                CHECK_THAT(c, g_.peek32(0x300318) == 0x200u);
                CHECK_THAT(c, g_.peek32(0x30031C) == 0u);
            }
        });
        unsetenv("M2_SECRET_CPORT_WORD_AXES");
    }
}

TEST_F(BrokerTest, LayoutOverwritesWhateverLayThere) {
    for (uint32_t at = 0x300100; at < 0x300400; ++at) g_.poke8(at, 0xEE);
    for (uint32_t at = 0x332F00; at < 0x333300; ++at) g_.poke8(at, 0xEE);
    gk_event_broker_layout(g_.ctx());
    // Each cleared block ends where it should: the bytes around it are kept.
    for (uint32_t at : {0x3001D8u, 0x3001FFu, 0x300240u, 0x30027Fu, 0x300290u, 0x3002FFu, 0x300340u, 0x332FFFu,
                        0x333200u})
        EXPECT_EQ(g_.peek8(at), 0xEE) << std::hex << at;
    for (uint32_t at : {0x300180u, 0x3001D7u, 0x333000u + 0x10, 0x3331FFu}) EXPECT_NE(g_.peek8(at), 0xEE) << std::hex << at;
    EXPECT_EQ(g_.peek32(0x300104), 1u);
    EXPECT_EQ(g_.peek32(0x300108), 0u);
    EXPECT_EQ(g_.peek32(0x300128), 1u);
    EXPECT_EQ(g_.peek32(0x333004), 9u);
    EXPECT_TRUE(g_.all_zero(0x300200, 0x40)) << "the control-pad block";
    for (uint32_t at = 0x300280; at <= 0x30028F; ++at) EXPECT_NE(g_.peek8(at), 0xEE) << std::hex << at;
    for (uint32_t at = 0x300300; at <= 0x30033F; ++at) EXPECT_NE(g_.peek8(at), 0xEE) << std::hex << at;
}

// With provenance on, the analog block's words show in the filed writes
// as the layout sets them: both word axes at rest, then the word after
// them cleared (the block is cleared first by a plain fill, which files
// nothing). Filing writes needs a process of its own.
TEST_F(BrokerTest, AnalogBlockWordsAreFiledAsLaidOut) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        using tessel::testbed::FiledWrite;
        for (uint32_t at = 0x300300; at < 0x300340; ++at) g_.poke8(at, 0xEE);
        const auto writes = tessel::testbed::filed_writes(
            [](uint32_t ea) { return ea >= 0x300300 && ea < 0x300340; }, [this] { gk_event_broker_layout(g_.ctx()); });
        const std::vector<FiledWrite> want = {{0x300314, 0x200}, {0x300318, 0x200}, {0x30031C, 0}};
        CHECK_THAT(c, writes == want);
        CHECK_THAT(c, g_.peek32(0x30031C) == 0u);
        CHECK_THAT(c, g_.all_zero(0x300320, 0x20));
    });
}

// A request's type word is read only where it lies wholly in guest memory
// at or above 0x10000; anywhere else the reply is pod table A.
TEST_F(BrokerTest, RequestTypeReadOnlyFromAcceptedAddresses) {
    constexpr uint32_t msg = 0x502000;
    struct Case {
        uint32_t data, type, reply;
    } cases[] = {
        {0x10000, 27, 0x300180},     {0xFFFC, 27, 0x300100},      {0x0FFFFFFC, 29, 0x3330D0},
        {0x0FFFFFFD, 29, 0x300100},  {0x10000, 29, 0x3330D0},     {0x8000, 29, 0x300100},
    };
    for (const Case& c : cases) {
        if (c.data + 4 <= 0x10000000u) g_.poke32(c.data, c.type);
        g_.poke32(msg + 40, 0);
        g_.poke32(msg + 44, 0);
        EXPECT_EQ(gk_event_broker_request(msg, c.data), 0u) << std::hex << c.data;
        EXPECT_EQ(g_.peek32(msg + 40), 1u) << std::hex << c.data;
        EXPECT_EQ(g_.peek32(msg + 44), c.reply) << std::hex << c.data;
    }
}

// With the guest OS unbound the broker has no memory to answer in: a request
// and an event reply leave the message as it was, and the layouts do nothing
// without a context or without its memory.
TEST_F(BrokerTest, UnboundBrokerAnswersNothing) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        constexpr uint32_t msg = 0x502000;
        g_.poke32(kRequest, 27);
        g_.poke32(msg + 40, 0xEEEEEEEEu);
        g_.poke32(msg + 44, 0xEEEEEEEEu);
        m2_guest_kernel_unbind();
        CHECK_THAT(c, gk_event_broker_request(msg, kRequest) == 0u);
        CHECK_THAT(c, gk_event_broker_event_reply(msg) == 0xFFFFFFFFu);
        CHECK_THAT(c, g_.peek32(msg + 40) == 0xEEEEEEEEu && g_.peek32(msg + 44) == 0xEEEEEEEEu);
        PPCContext bare{};
        for (PPCContext* ctx : {static_cast<PPCContext*>(nullptr), &bare}) {
            gk_event_broker_layout(ctx);
            gk_ctype_table_layout(ctx);
        }
    });
}

TEST_F(BrokerTest, CharacterClassTableLaidOutAtBind) {
    EXPECT_EQ(g_.peek32(0x3F1004), 0x3F1100u);
    // Laid out again over other bytes: every entry is written, the first
    // included, and the byte after the table is kept.
    for (uint32_t at = 0x3F1100; at <= 0x3F1200; ++at) g_.poke8(at, 0xEE);
    gk_ctype_table_layout(g_.ctx());
    EXPECT_EQ(g_.peek8(0x3F1200), 0xEE);
    struct Case {
        uint8_t ch, cls;
    } cases[] = {{'A', 16}, {'Z', 16}, {'a', 12}, {'z', 12}, {'0', 32}, {'9', 32}, {' ', 1},
                 {'\t', 1}, {'\r', 1}, {'_', 0}, {0, 0},     {0x80, 0}, {'@', 0}, {'[', 0},
                 {0x08, 0},  {0x0E, 0},  {'/', 0}, {':', 0},   {'`', 0},  {'{', 0}, {0x21, 0}};
    for (const Case& c : cases) EXPECT_EQ(g_.peek8(0x3F1100 + c.ch), c.cls) << int(c.ch);
    // Without a context, or one without memory, nothing is laid out.
    gk_ctype_table_layout(nullptr);
    PPCContext bare{};
    gk_ctype_table_layout(&bare);
    gk_event_broker_layout(nullptr);
    gk_event_broker_layout(&bare);
}

TEST_F(BrokerTest, PressIsConsumedWhenThePodTableSemaphoreIsUnlocked) {
    uint32_t button = 0;
    for (uint32_t b = 1; b && !button; b <<= 1)
        if (m2_cport_pad_word_a(b) != 0) button = b;
    ASSERT_NE(button, 0u);
    const uint32_t other = gk_CreateSemaphore(0, 0);
    ASSERT_EQ(other, 0x7401u) << "slot 0 is the broker's";

    // A press published by the host and released before the game reads.
    m2_guest_input_set_cport_edges(0, button, 128, 128);
    const uint32_t pressed = g_.peek32(0x30020C);
    ASSERT_NE(pressed, 0u);

    EXPECT_EQ(gk_UnlockSemaphore(0x7400), static_cast<uint32_t>(M2K_ERR_SEM_NOT_HELD));
    EXPECT_EQ(g_.peek32(0x30020C), pressed) << "a failed unlock reads nothing";
    ASSERT_EQ(gk_LockSemaphore(other, 1), 1u);
    EXPECT_EQ(gk_UnlockSemaphore(other), 0u);
    EXPECT_EQ(g_.peek32(0x30020C), pressed) << "another semaphore reads nothing";

    ASSERT_EQ(gk_LockSemaphore(0x7400, 1), 1u);
    EXPECT_EQ(g_.peek32(0x30020C), pressed) << "the game reads the press";
    EXPECT_EQ(gk_UnlockSemaphore(0x7400), 0u);
    EXPECT_EQ(g_.peek32(0x30020C), 0u) << "consumed by the unlock";
    EXPECT_EQ(g_cport_pending_pressed, 0u);
}

}  // namespace
