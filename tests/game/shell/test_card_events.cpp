#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kInitMicroCardStuff = 0x12000c, kEbThread = 0x11fe9c;
constexpr uint32_t kCardChanged = 0x17cdf0;
constexpr uint32_t kBroker = 0x1007, kPort = 0x2222, kOwnMsg = 0x3333;
constexpr uint32_t kRecords = 0x3f2000;  // message records: +44 the data address
constexpr uint32_t kEndOfTest = 77;

// Kernel ordinals.
constexpr uint32_t kLookupItem = 34, kWaitPort = 130, kReplyMsg = 147, kSendMsg = 150, kFindItem = 163,
                   kCreateMsg = 171, kCreateMsgPort = 172, kFindNamedItem = 176, kCreateThread = 555;

// ebthread against a scripted kernel: the port delivers the queued message
// items in order and then ends the test through the guest Exit.
class CardEvents : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke_string(0x1201b6, "wait failed\n");
        bed.kernel(kFindNamedItem, [](PPCContext*) { return kBroker; });
        bed.kernel(kCreateMsgPort, [](PPCContext*) { return kPort; });
        bed.kernel(kCreateMsg, [](PPCContext*) { return kOwnMsg; });
        bed.kernel(kSendMsg, [](PPCContext*) { return 0u; });
        bed.kernel(kLookupItem, [](PPCContext* c) { return kRecords + 64 * (c->r[3] & 0xf); });
        bed.kernel(kWaitPort, [this](PPCContext*) -> uint32_t {
            if (queue.empty()) m2_guest_exit_unwind(kEndOfTest);
            const uint32_t m = queue.front();
            queue.pop_front();
            return m;
        });
        bed.kernel(kReplyMsg, [](PPCContext*) { return 0u; });
    }

    TestGuest& g() { return bed.guest(); }

    // A message item whose data starts with kind.
    uint32_t message(uint32_t n, uint32_t kind) {
        const uint32_t record = kRecords + 64 * n;
        g().poke32(record + 44, record + 48);
        g().poke32(record + 48, kind);
        return 0x5000 + n;
    }

    void run_thread() {
        const RunResult r = bed.run(kEbThread);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, static_cast<int32_t>(kEndOfTest));
    }

    TranslatedBed bed;
    std::deque<uint32_t> queue;
};

}  // namespace

TEST_F(CardEvents, KindThreeRaisesTheWordAndIsReplied) {
    queue = {kOwnMsg, message(1, 5), 0xfffffff0u, message(2, 3), message(3, 3)};
    // Stale stack words where the registration block is built: it is cleared
    // before its three words are set.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 512; a < sp; a += 4) g().poke32(a, 0xC3C3C3C3u);
    run_thread();
    EXPECT_EQ(g().peek32(kCardChanged), 1u);

    // Registered once as a card listener.
    const auto sends = bed.selectors(1, kSendMsg);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].r(3), kBroker);
    EXPECT_EQ(sends[0].r(4), kOwnMsg);
    EXPECT_EQ(sends[0].r(6), 108u);
    const uint32_t config = sends[0].r(5);
    for (uint32_t off = 0; off < 108; off += 4) {
        const uint32_t want = off == 0 ? 1u : off == 4 ? 2u : off == 16 ? 0x38000000u : 0u;
        EXPECT_EQ(g().peek32(config + off), want) << "registration +" << off;
    }
    EXPECT_EQ(bed.selectors(1, kCreateMsg)[0].r(5), kPort);

    // Every wait at its resume site on the thread's port; the two kind-3
    // events replied, the kind-5 one not, and its own message skipped.
    const auto waits = bed.selectors(1, kWaitPort);
    ASSERT_EQ(waits.size(), 6u);
    for (const CallRecord& w : waits) {
        EXPECT_EQ(w.pc, 0x1ff90u);
        EXPECT_EQ(w.r(3), kPort);
        EXPECT_EQ(w.r(4), 0u);
    }
    const auto replies = bed.selectors(1, kReplyMsg);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].r(3), 0x5002u);
    EXPECT_EQ(replies[1].r(3), 0x5003u);
    for (const CallRecord& l : bed.selectors(1, kLookupItem)) EXPECT_NE(l.r(3), kOwnMsg);
    EXPECT_EQ(bed.printed(), "wait failed\n");
    EXPECT_EQ(bed.ctx()->r[29], kOwnMsg);
    EXPECT_EQ(bed.ctx()->r[30], kPort);
}

// The caller's r29 to r31 are kept in the thread's frame just past the
// registration block, one word each.
TEST_F(CardEvents, TheCallersRegistersAreSavedPastTheRegistration) {
    std::vector<uint32_t> saved;
    bed.kernel(kSendMsg, [&](PPCContext* c) {
        for (uint32_t off = 104; off < 120; off += 4) saved.push_back(g().peek32(c->r[5] + off));
        return 0u;
    });
    for (uint32_t i = 0; i < 3; ++i) bed.ctx()->r[29 + i] = 0xA0A0A0A1u + 0x01010101u * i;
    // The frame is the thread's own, below its caller's stack pointer: the
    // caller's words past its LR save word are left alone.
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp + 8; a < sp + 160; a += 4) g().poke32(a, 0x5A5A5A5Au);
    run_thread();
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[0], 0u) << "the registration's last word";
    EXPECT_EQ(saved[1], 0xA0A0A0A1u);
    EXPECT_EQ(saved[2], 0xA1A1A1A2u);
    EXPECT_EQ(saved[3], 0xA2A2A2A3u);
    ASSERT_EQ(bed.selectors(1, kSendMsg).size(), 1u);
    EXPECT_LT(bed.selectors(1, kSendMsg)[0].r(5) + 108, sp);
    for (uint32_t a = sp + 8; a < sp + 160; a += 4) ASSERT_EQ(g().peek32(a), 0x5A5A5A5Au) << "sp + " << a - sp;
}

TEST_F(CardEvents, OtherKindsLeaveTheWordAlone) {
    queue = {message(1, 5), message(2, 0)};
    run_thread();
    EXPECT_EQ(g().peek32(kCardChanged), 0u);
    EXPECT_TRUE(bed.selectors(1, kReplyMsg).empty());
}

TEST_F(CardEvents, ARestoredThreadWaitsAgainWithoutRegistering) {
    PPCContext* c = bed.ctx();
    c->pc = 0x1ff90;
    c->r[29] = kOwnMsg;
    c->r[30] = 0x4444;
    m2_guest_resume_begin(c, 0x1fe9c);
    queue = {message(1, 3)};
    run_thread();
    EXPECT_TRUE(bed.selectors(1, kFindNamedItem).empty());
    EXPECT_TRUE(bed.selectors(1, kCreateMsgPort).empty());
    EXPECT_TRUE(bed.selectors(1, kSendMsg).empty());
    const auto waits = bed.selectors(1, kWaitPort);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0].r(3), 0x4444u);
    EXPECT_EQ(g().peek32(kCardChanged), 1u);
}

TEST_F(CardEvents, InitStartsTheThreadAboveItsCreator) {
    bed.kernel(kFindItem, [](PPCContext*) { return 0x1004u; });
    bed.kernel(kLookupItem, [this](PPCContext*) {
        g().poke8(kRecords + 10, 50);
        return kRecords;
    });
    bed.kernel(kCreateThread, [](PPCContext*) { return 0x6006u; });
    const RunResult r = bed.run(kInitMicroCardStuff);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0x6006u);
    EXPECT_EQ(bed.selectors(1, kFindItem)[0].r(3), 0x105u);
    EXPECT_EQ(bed.selectors(1, kLookupItem)[0].r(3), 0x1004u);
    const auto created = bed.selectors(1, kCreateThread);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].r(3), kEbThread);
    EXPECT_EQ(created[0].r(4), 0x1201dau);
    EXPECT_EQ(created[0].r(5), 60u);
    EXPECT_EQ(created[0].r(6), 2048u);
    EXPECT_EQ(created[0].r(7), 0u);
}

// A failed registration step prints its line and the thread carries on to
// its wait with the item it got.
TEST_F(CardEvents, EachFailedStepPrintsItsLineAndTheThreadStillWaits) {
    g().poke_string(0x12014a, "no broker\n");
    g().poke_string(0x120165, "no port\n");
    g().poke_string(0x120184, "no msg\n");
    g().poke_string(0x12019e, "send failed\n");
    const struct {
        uint32_t ordinal;
        const char* line;
    } cases[] = {{kFindNamedItem, "no broker\n"},
                 {kCreateMsgPort, "no port\n"},
                 {kCreateMsg, "no msg\n"},
                 {kSendMsg, "send failed\n"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        SetUp();
        bed.clear_log();
        bed.clear_printed();
        bed.kernel(k.ordinal, [](PPCContext*) { return 0xfffff001u; });
        queue.clear();
        run_thread();
        EXPECT_EQ(bed.printed(), k.line);
        const auto waits = bed.selectors(1, kWaitPort);
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].r(3), k.ordinal == kCreateMsgPort ? 0xfffff001u : kPort);
        const auto sends = bed.selectors(1, kSendMsg);
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].r(3), k.ordinal == kFindNamedItem ? 0xfffff001u : kBroker);
        EXPECT_EQ(sends[0].r(4), k.ordinal == kCreateMsg ? 0xfffff001u : kOwnMsg);
    }
}

namespace {

// Every kernel call of the thread and of its start comes from its own
// site, each failure's line included.
TEST_F(CardEvents, EachKernelCallComesFromItsOwnSite) {
    constexpr uint32_t kPrintf = 309;
    const auto sites = [this] {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Selector) out.push_back(c.pc);
        return out;
    };
    using V = std::vector<uint32_t>;
    const V registration{0x1fec4, 0x1fee8, 0x1ff0c, 0x1ff30, 0x1ff5c, 0x1ff78};
    // A kind-3 event (looked up and replied), a failed wait, then the end.
    queue = {message(1, 3), 0xfffff002u};
    run_thread();
    V want = registration;
    want.insert(want.end(), {0x1ff90, 0x1ffb8, 0x1ffe0, 0x1ff90, 0x1ffa4, 0x1ff90});
    EXPECT_EQ(sites(), want);

    const struct {
        uint32_t ordinal, print_site;
    } failures[] = {{kFindNamedItem, 0x1fed4}, {kCreateMsgPort, 0x1fef8}, {kCreateMsg, 0x1ff1c}, {kSendMsg, 0x1ff6c}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.print_site);
        SetUp();
        bed.kernel(f.ordinal, [](PPCContext*) { return 0xfffff001u; });
        queue.clear();
        bed.clear_log();
        run_thread();
        const auto prints = bed.selectors(1, kPrintf);
        ASSERT_EQ(prints.size(), 1u);
        EXPECT_EQ(prints[0].pc, f.print_site);
    }

    bed.kernel(kFindItem, [](PPCContext*) { return 0x1004u; });
    bed.kernel(kLookupItem, [](PPCContext*) { return kRecords; });
    bed.kernel(kCreateThread, [](PPCContext*) { return 0x6006u; });
    bed.clear_log();
    bed.run(kInitMicroCardStuff);
    EXPECT_EQ(sites(), (V{0x20024, 0x20030, 0x2005c}));
}

}  // namespace
