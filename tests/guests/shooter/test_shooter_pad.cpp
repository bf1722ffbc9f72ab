// Polling the control pad: edges, no pad, analog bytes and a missing table.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kGetPad = 0x2c7208;
constexpr uint32_t kTable = 0x500000, kRecord = 0x500100, kOut = 0x500200;

class ShooterPad : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};

    void SetUp() override {
        bed.kernel(160, [](PPCContext*) { return 0u; });  // LockSemaphore
        bed.kernel(161, [](PPCContext*) { return 0u; });  // UnlockSemaphore
        bed.guest().poke32(kTable, 0x4242);
        bed.guest().poke32(kTable + 4, 1);
        bed.guest().poke32(kTable + 12, kRecord);
    }
    void poll(uint32_t buttons, uint32_t table = kTable, uint32_t pad = 0) {
        bed.guest().poke32(kRecord + 12, buttons);
        bed.ctx()->r[3] = table;
        bed.ctx()->r[4] = pad;
        bed.ctx()->r[5] = kOut;
        const RunResult r = bed.run(kGetPad);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], 0u);
    }
    uint32_t word(uint32_t off) { return bed.guest().peek32(kOut + off); }
};

// The event listener sends the broker one configuration request, cleared
// whole before its three fields are set over whatever the stack held;
// then it skips its own message coming back, marks an event whose reply
// data begins with 3 and answers every message it looks at.
TEST_F(ShooterPad, TheEventListenerConfiguresOnceAndMarksEvents) {
    constexpr uint32_t kListener = 0x2d07d8, kEventSeen = 0x2d24a8, kReplyData = 0x500300, kRec = 0x500400;
    constexpr uint32_t kBroker = 0x1111, kPort = 0x2222, kOwn = 0x3333, kEvent = 0x4444;
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 0x200; a < sp; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    bed.kernel(176, [](PPCContext*) { return kBroker; });  // FindNamedItem
    bed.kernel(172, [](PPCContext*) { return kPort; });    // CreateMsgPort
    bed.kernel(171, [](PPCContext*) { return kOwn; });     // CreateMsg
    std::vector<uint32_t> request;
    bed.kernel(150, [&](PPCContext* c) {  // SendMsg
        for (uint32_t i = 0; i < 108; i += 4) request.push_back(bed.guest().peek32(c->r[5] + i));
        return 0u;
    });
    const auto stop = bounded_steps(2);
    const uint32_t waits[] = {kOwn, kEvent, kEvent};
    int waited = 0;
    bed.kernel(130, [&](PPCContext* c) {  // WaitPort: its own, an event, then the end of the run
        stop(c);
        return waits[waited++];
    });
    bed.kernel(34, [](PPCContext* c) { return c->r[3] == kEvent ? kRec : 0u; });  // LookupItem
    bed.kernel(147, [](PPCContext*) { return 0u; });                              // ReplyMsg
    bed.guest().poke32(kRec + 44, kReplyData);
    bed.guest().poke32(kReplyData, 3);
    bed.guest().poke32(kEventSeen, 0);
    const RunResult r = bed.run(kListener);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, kStepBoundStatus);

    const auto sends = bed.selectors(1, 150);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].r(3), kBroker);
    EXPECT_EQ(sends[0].r(4), kOwn);
    EXPECT_EQ(sends[0].r(6), 108u);
    std::vector<uint32_t> want(27, 0);
    want[0] = 1;
    want[1] = 2;
    want[4] = 0x38000000u;
    EXPECT_EQ(request, want);
    EXPECT_EQ(bed.selectors(1, 130)[0].r(3), kPort);
    EXPECT_EQ(bed.guest().peek32(kEventSeen), 1u);
    const auto replies = bed.selectors(1, 147);
    ASSERT_EQ(replies.size(), 1u) << "its own message is not answered";
    EXPECT_EQ(replies[0].r(3), kEvent);
    EXPECT_TRUE(bed.selectors(1, 309).empty()) << bed.printed();
}

// Only a message whose record has reply data beginning with 3 marks an
// event; one with no record is not read through (low memory here points at
// a 3 to show it), and each is answered.
TEST_F(ShooterPad, TheEventListenerMarksOnlyRepliesOfThree) {
    constexpr uint32_t kListener = 0x2d07d8, kEventSeen = 0x2d24a8, kReplyData = 0x500300, kRec = 0x500400;
    constexpr uint32_t kOwn = 0x3333, kEvent = 0x4444, kLowThree = 0x500500;
    bed.kernel(176, [](PPCContext*) { return 0x1111u; });  // FindNamedItem
    bed.kernel(172, [](PPCContext*) { return 0x2222u; });  // CreateMsgPort
    bed.kernel(171, [](PPCContext*) { return kOwn; });     // CreateMsg
    bed.kernel(150, [](PPCContext*) { return 0u; });       // SendMsg
    bed.kernel(147, [](PPCContext*) { return 0u; });       // ReplyMsg
    bed.guest().poke32(kLowThree, 3);
    struct Case {
        uint32_t record, reply_data, first_word, marked;
    };
    for (const Case k : {Case{kRec, kReplyData, 3, 1}, Case{0, kReplyData, 3, 0}, Case{kRec, kReplyData, 2, 0},
                         Case{kRec, kReplyData, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << k.record << " " << k.reply_data << " " << k.first_word);
        bed.guest().poke32(44, kLowThree);  // a reply read through record 0 begins with 3
        bed.guest().poke32(kRec + 44, k.reply_data);
        bed.guest().poke32(kReplyData, k.first_word);
        bed.guest().poke32(kEventSeen, 0);
        const auto stop = bounded_steps(2);
        const uint32_t waits[] = {kOwn, kEvent, kEvent};
        int waited = 0;
        bed.kernel(130, [&](PPCContext* c) {  // WaitPort
            stop(c);
            return waits[waited++];
        });
        bed.kernel(34, [&](PPCContext* c) { return c->r[3] == kEvent ? k.record : 0u; });  // LookupItem
        const size_t replies = bed.selectors(1, 147).size();
        const RunResult r = bed.run(kListener);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, kStepBoundStatus);
        EXPECT_EQ(bed.guest().peek32(kEventSeen), k.marked);
        EXPECT_EQ(bed.selectors(1, 147).size(), replies + 1);
        bed.guest().poke32(44, 0);
    }
}

TEST_F(ShooterPad, EdgesShowOnce) {
    const struct {
        uint32_t buttons, pressed, released;
    } frames[] = {{0x08000000, 0x08000000, 0}, {0x08000000, 0, 0}, {0x0c000000, 0x04000000, 0},
                  {0x04000000, 0, 0x08000000}, {0, 0, 0x04000000}};
    for (const auto& f : frames) {
        poll(f.buttons);
        EXPECT_EQ(word(0), f.buttons);
        EXPECT_EQ(word(8), f.pressed) << std::hex << f.buttons;
        EXPECT_EQ(word(4), f.released) << std::hex << f.buttons;
        EXPECT_EQ(word(12), f.buttons);
    }
    const auto locks = bed.selectors(1, 160);
    ASSERT_EQ(locks.size(), 5u);
    EXPECT_EQ(locks[0].r(3), 0x4242u);
    EXPECT_EQ(locks[0].r(4), 1u);
    EXPECT_EQ(bed.selectors(1, 161).size(), 5u);
}

TEST_F(ShooterPad, NoPadAndNoTableReadAsNothingHeld) {
    poll(0x01000000);
    bed.guest().poke32(kTable + 4, 0);
    // The analog flag word reads as clear too; the analog words after it
    // keep what they held.
    bed.guest().poke32(kOut + 20, 0xdeadbeefu);
    bed.guest().poke32(kOut + 24, 0xdeadbeefu);
    poll(0x01000000);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(4), 0x01000000u);
    EXPECT_EQ(word(20), 0u);
    EXPECT_EQ(word(24), 0xdeadbeefu);
    bed.guest().poke32(kOut + 20, 0xdeadbeefu);
    poll(0x02000000, 0);  // broker connection failed
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(20), 0u);
    EXPECT_EQ(word(24), 0xdeadbeefu);
    EXPECT_EQ(bed.selectors(1, 160).size(), 2u);  // no lock through table 0
    // Only pad 0 is read: another pad's button word stays as it was, with a
    // table or without.
    for (const uint32_t table : {kTable, 0u}) {
        bed.guest().poke32(kTable + 4, 1);
        bed.guest().poke32(kOut, 0x00a00000u);
        poll(0x01000000, table, 1);
        EXPECT_EQ(word(0), 0x00a00000u) << table;
    }
}

TEST_F(ShooterPad, AnalogWordsOnlyWithTheFlag) {
    for (uint32_t off = 24; off <= 40; off += 4) bed.guest().poke32(kOut + off, 0xdead);
    bed.guest().poke32(kRecord + 16, 0x00112233);  // flag 0
    poll(0);
    EXPECT_EQ(word(24), 0xdeadu);
    EXPECT_EQ(word(20), 0u);
    bed.guest().poke32(kRecord + 16, 0x01112233);
    bed.guest().poke32(kRecord + 20, 0x44550000);
    poll(0);
    EXPECT_EQ(word(20), 1u);
    EXPECT_EQ(word(24), 0x11u);
    EXPECT_EQ(word(28), 0x22u);
    EXPECT_EQ(word(40), 0x33u);
    EXPECT_EQ(word(36), 0x44u);
    EXPECT_EQ(word(32), 0x55u);
}

// The broker connection: the configuration request, the table request and
// the table's address from the reply; each failing step answers 0.
TEST(ShooterBroker, ConnectsAndAnswersTheTable) {
    TranslatedBed bed(kModuleShooter, shooter::kTextBase, shooter::kTextSize);
    constexpr uint32_t kRec = 0x500000;
    bed.guest().poke32(kRec + 44, 0x500100);
    bed.guest().poke32(0x500104, 0x510000);
    uint32_t fail_ordinal = 0, sends = 0, failing_send = 0;  // failing_send: the one send (from 1) that fails
    std::vector<uint32_t> config;
    const auto ok = [&](uint32_t ordinal, uint32_t value) {
        bed.kernel(ordinal, [&fail_ordinal, ordinal, value](PPCContext*) {
            return fail_ordinal == ordinal ? 0xfffffff0u : value;
        });
    };
    ok(176, 0x100);
    ok(172, 0x200);
    ok(168, 0x300);
    ok(130, 0);
    bed.kernel(34, [](PPCContext*) { return kRec; });
    bed.kernel(164, [](PPCContext*) { return 0u; });
    bed.kernel(311, [](PPCContext*) { return 0u; });
    bed.kernel(150, [&](PPCContext* c) {
        ++sends;
        if (c->r[6] == 108)
            for (uint32_t i = 0; i < 19; ++i) config.push_back(rd32(c, c->r[5] + 4 * i));
        else
            config.push_back(rd32(c, c->r[5]));
        return fail_ordinal == 150 || sends == failing_send ? 0xfffffff0u : 0u;
    });
    // Stack words the request is built in are not zero beforehand.
    for (uint32_t a = bed.ctx()->r[1] - 0x400; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    ASSERT_TRUE(bed.run(0x2c6fb0).abi_kept);
    EXPECT_EQ(bed.ctx()->r[3], 0x510000u);
    ASSERT_EQ(config.size(), 20u);
    std::vector<uint32_t> request(19, 0);  // words 2..18 cleared
    request[0] = 1;
    request[1] = 2;
    request[4] = 0x00800000u;
    EXPECT_EQ(std::vector<uint32_t>(config.begin(), config.begin() + 19), request);
    EXPECT_EQ(config[19], 29u);
    EXPECT_EQ(bed.selectors(1, 164).size(), 1u);
    // Both messages go to the broker and both replies are awaited on the
    // task's own port, for the one buffered message.
    for (const auto& send : bed.selectors(1, 150)) {
        EXPECT_EQ(send.r(3), 0x100u);
        EXPECT_EQ(send.r(4), 0x300u);
    }
    const auto waits = bed.selectors(1, 130);
    ASSERT_EQ(waits.size(), 2u);
    for (const auto& wait : waits) {
        EXPECT_EQ(wait.r(3), 0x200u);
        EXPECT_EQ(wait.r(4), 0x300u);
    }
    EXPECT_EQ(bed.selectors(1, 164)[0].r(3), 0x300u);  // the message is deleted
    // The table's address is told once, with its message.
    const auto told = bed.selectors(1, 309);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].r(3), 0x2c743au);
    EXPECT_EQ(told[0].r(4), 0x510000u);

    // Each failing step prints its own message (a failed send or wait with
    // the system's text of the error).
    const std::pair<uint32_t, uint32_t> failures[] = {
        {176, 0x2c7340}, {172, 0x2c7367}, {168, 0x2c738b}, {150, 0x2c73a3}, {130, 0x2c73c2}};
    for (const auto& [failing, message] : failures) {
        fail_ordinal = failing;
        bed.clear_log();
        ASSERT_TRUE(bed.run(0x2c6fb0).abi_kept);
        EXPECT_EQ(bed.ctx()->r[3], 0u) << failing;
        const auto said = bed.selectors(1, 309);
        ASSERT_EQ(said.size(), 1u) << failing;
        EXPECT_EQ(said[0].r(3), message) << failing;
        const auto errors = bed.selectors(1, 311);
        EXPECT_EQ(errors.size(), failing == 150 || failing == 130 ? 1u : 0u) << failing;
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].r(3), 0xfffffff0u) << failing;
        }
    }
    // A run that answers 0 with one message and one error text: the error.
    const auto refused_with = [&](uint32_t message) {
        bed.clear_log();
        EXPECT_TRUE(bed.run(0x2c6fb0).abi_kept);
        EXPECT_EQ(bed.ctx()->r[3], 0u);
        const auto said = bed.selectors(1, 309), errors = bed.selectors(1, 311);
        EXPECT_EQ(said.size(), 1u);
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_EQ(said.empty() ? 0u : said[0].r(3), message);
        return errors.empty() ? 0u : errors[0].r(3);
    };
    // The table request's send failing, after the configuration went.
    fail_ordinal = 0;
    sends = 0;
    failing_send = 2;
    EXPECT_EQ(refused_with(0x2c73e1), 0xfffffff0u);
    EXPECT_EQ(bed.selectors(1, 130).size(), 1u) << "no wait for a reply that was never asked for";
    failing_send = 0;
    // A table reply whose result word is an error answers 0 with its message
    // and the error's text.
    bed.guest().poke32(kRec + 40, 0xffffffe0u);
    EXPECT_EQ(refused_with(0x2c7403), 0xffffffe0u);
    bed.guest().poke32(kRec + 40, 0);
    // A reply without data also answers 0, with its message.
    bed.guest().poke32(kRec + 44, 0);
    bed.clear_log();
    ASSERT_TRUE(bed.run(0x2c6fb0).abi_kept);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    ASSERT_EQ(bed.selectors(1, 309).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 309)[0].r(3), 0x2c7425u);
}

// The listener skips the broker's reply to its own configuration and
// answers every event message, noting an event of kind 3.
TEST(ShooterBroker, ListenerRepliesAndNotesEvents) {
    TranslatedBed bed(kModuleShooter, shooter::kTextBase, shooter::kTextSize);
    bed.guest().poke32(0x500000 + 44, 0x500100);
    bed.guest().poke32(0x500100, 3);
    bed.kernel(176, [](PPCContext*) { return 0x100u; });
    bed.kernel(172, [](PPCContext*) { return 0x200u; });
    bed.kernel(171, [](PPCContext*) { return 0x300u; });
    std::vector<uint32_t> request;
    bed.kernel(150, [&](PPCContext* c) {
        for (uint32_t i : {0u, 1u, 4u}) request.push_back(rd32(c, c->r[5] + 4 * i));
        return 0u;
    });
    bed.kernel(147, [](PPCContext*) { return 0u; });
    bed.kernel(34, [](PPCContext*) { return 0x500000u; });
    int waits = 0;
    bed.kernel(130, [&](PPCContext* c) {
        ++waits;
        if (waits == 1) return 0x300u;  // the reply to the configuration
        if (waits == 2) return 0x400u;
        c->r[3] = 0;
        selector_call(c, 1, 8, 0);  // ends the test's task
        return 0u;
    });
    const RunResult r = bed.run(0x2d07d8);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(bed.guest().peek32(0x2d24a8), 1u);
    const auto replies = bed.selectors(1, 147);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].r(3), 0x400u);
    for (unsigned n = 4; n <= 6; ++n) EXPECT_EQ(replies[0].r(n), 0u) << "r" << n;
    EXPECT_TRUE(bed.selectors(1, 309).empty()) << bed.printed();
    const auto sends = bed.selectors(1, 150);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].r(3), 0x100u) << "to the broker";
    EXPECT_EQ(sends[0].r(4), 0x300u);
    EXPECT_EQ(sends[0].r(6), 108u);
    const auto waited = bed.selectors(1, 130);
    ASSERT_EQ(waited.size(), 3u);
    for (const auto& w : waited) EXPECT_EQ(w.r(3), 0x200u) << "on its own port";
    EXPECT_EQ(request, (std::vector<uint32_t>{1, 2, 0x38000000u})) << "the configuration's words 0, 1 and 4";

    // An event of another kind is answered but not noted.
    bed.guest().poke32(0x2d24a8, 0);
    bed.guest().poke32(0x500100, 2);
    waits = 0;
    bed.clear_log();
    EXPECT_TRUE(bed.run(0x2d07d8).exited);
    EXPECT_EQ(bed.guest().peek32(0x2d24a8), 0u);
    EXPECT_EQ(bed.selectors(1, 147).size(), 1u);
    bed.guest().poke32(0x500100, 3);

    // A configuration the broker refuses is told from its branch; the
    // listener goes on waiting.
    bed.kernel(150, [](PPCContext*) { return 0xfffffff0u; });
    waits = 0;
    bed.clear_log();
    EXPECT_TRUE(bed.run(0x2d07d8).exited);
    const auto told = bed.selectors(1, 309);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].r(3), 0x2d0ad6u);
    EXPECT_EQ(told[0].pc, 0x108a0u);
    EXPECT_EQ(bed.selectors(1, 130).size(), 3u);
}

// Each listener set-up step that fails is told with its own message from
// its own call site, and the listener goes on to its wait.
TEST(ShooterBroker, AFailedListenerSetUpStepIsToldFromItsBranch) {
    const struct {
        uint32_t ordinal, message, site;  // FindNamedItem, CreateMsgPort, CreateMsg
    } cases[] = {{176, 0x2d0a82u, 0x10808u}, {172, 0x2d0a9du, 0x1082cu}, {171, 0x2d0abcu, 0x10850u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ordinal);
        TranslatedBed bed(kModuleShooter, shooter::kTextBase, shooter::kTextSize);
        for (const uint32_t o : {176u, 172u, 171u}) {
            const uint32_t answer = o == c.ordinal ? 0xfffffff0u : o << 4;
            bed.kernel(o, [answer](PPCContext*) { return answer; });
        }
        bed.kernel(150, [](PPCContext*) { return 0u; });
        bed.kernel(130, [](PPCContext* ctx) {
            ctx->r[3] = 0;
            selector_call(ctx, 1, 8, 0);  // ends the test's task
            return 0u;
        });
        EXPECT_TRUE(bed.run(0x2d07d8).exited);
        const auto told = bed.selectors(1, 309);
        ASSERT_EQ(told.size(), 1u) << bed.printed();
        EXPECT_EQ(told[0].r(3), c.message);
        EXPECT_EQ(told[0].pc, c.site);
        EXPECT_EQ(bed.selectors(1, 130).size(), 1u);
    }
}

}  // namespace
