/*
 * Runs the translated event-broker client against two backgrounds. The BrokerClient tests bind the
 * real kernel's message and broker model, and script single kernel calls over it to force each
 * failure. The CPortRead tests need no broker: they plant a control area in guest memory, fake the
 * lock and the stick filter, and check what one read does to the control record. In both,
 * arguments go in from r3 upwards, the result comes back in r3, and the bed's call log shows which
 * calls were made and with what.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/os/gk_event_broker.h"
#include "kernel/os/gk_messages.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_input.h"
#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kSendEBMessage = 0x10f584, kRegisterDevices = 0x10f660, kConnect = 0x10f770,
                   kGetCPortData = 0x10f9a8;
constexpr uint32_t kDbgAdd = 0x110c18, kFilterStick = 0x11e294;
constexpr uint32_t kCounts = 0x3f2000;  // pad count, stick count

// Kernel ordinals.
constexpr uint32_t kLookupItem = 34, kWaitPort = 130, kSendMsg = 150, kLock = 160, kUnlock = 161,
                   kDeleteItem = 164, kCreateBufferedMsg = 168, kCreateMsgPort = 172, kFindNamedItem = 176,
                   kPrintfSysErr = 311;

// The guest code takes its texts from these fixed addresses, so they have to be in place before a
// function runs. The tests tell one failure exit from another by the printed line, which is why
// the texts differ.
void plant_texts(TestGuest& g) {
    g.poke_string(0x10fd10, "eb result\n");
    g.poke_string(0x10fd26, "eb wait\n");
    g.poke_string(0x10fd40, "eb send\n");
    g.poke_string(0x10fd58, "eventbroker");
    g.poke_string(0x10fd64, "no broker\n");
    g.poke_string(0x10fd83, "port");
    g.poke_string(0x10fd8b, "no port\n");
    g.poke_string(0x10fdaf, "no msg\n");
    g.poke_string(0x10fdc7, "config send\n");
    g.poke_string(0x10fde6, "config wait\n");
    g.poke_string(0x10fe05, "table send\n");
    g.poke_string(0x10fe27, "table wait\n");
    g.poke_string(0x10fe49, "no table\n");
    g.poke_string(0x10fe5e, "area %x\n");
}

// The bed with the real kernel's messages and event-broker model behind it.
class BrokerClient : public ::testing::Test {
public:
    // The kernel is initialised before it is bound to the bed's context. The fatal assert keeps a
    // test body from running on an unbound kernel.
    void SetUp() override {
        m2k_init(&kernel_);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel_, bed.ctx()), 0);
        plant_texts(bed.guest());
    }
    // The binding is undone before the kernel it refers to is destroyed. The analog flag is a
    // global that outlives the fixture, so without the reset a later test would inherit it.
    void TearDown() override {
        g_guest_controller_analog = 0;
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel_);
    }

    // Relays a kernel call to the real kernel service (the bed's table
    // holds only the scripted entry while one is set).
    uint32_t real_send(PPCContext* c) { return gk_SendMsg(c->r[3], c->r[4], c->r[5], c->r[6]); }

    // Failure cases go through here too: a guest function that reports an error still has to
    // return normally and keep the register convention.
    RunResult run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return r;
    }

    // RegisterDevices over counts that hold a stale 0x77 each.
    void register_devices() {
        // With nonzero start values, a count of 0 can only come from a store. The log is emptied
        // as well, so the checks after the run see this call's kernel traffic alone.
        bed.guest().poke32(kCounts, 0x77);
        bed.guest().poke32(kCounts + 4, 0x77);
        bed.clear_log();
        bed.ctx()->r[3] = kCounts;
        bed.ctx()->r[4] = kCounts + 4;
        run(kRegisterDevices);
    }

    TranslatedBed bed;
    M2Kernel kernel_{};
};

}  // namespace

TEST_F(BrokerClient, ConnectConfiguresAndReturnsTheControlPortArea) {
    const uint32_t sp = bed.ctx()->r[1];
    // Fills the stack below the caller with a pattern. A config word that is never written then
    // shows as 0xa5a5a5a5 instead of an accidental zero.
    for (uint32_t a = sp - 160; a < sp; ++a) bed.guest().poke8(a, 0xa5);
    run(kConnect);
    EXPECT_EQ(bed.ctx()->r[3], 0x333000u);
    EXPECT_EQ(bed.printed(), "area 333000\n");

    const auto sends = bed.selectors(1, kSendMsg);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].r(3), 0x1007u);  // the broker
    EXPECT_EQ(sends[0].r(6), 108u);
    // The buffer is read back after the function has returned, so no other guest code may run
    // between the call and these checks.
    const uint32_t config = sends[0].r(5);
    EXPECT_EQ(bed.guest().peek32(config + 0), 1u);
    EXPECT_EQ(bed.guest().peek32(config + 4), 2u);
    // The first clear spans +8 to +39 and takes in +16, so the 0x800000 there has to be stored
    // after it. The words up to +72 are compared, not the rest of the 108 bytes.
    for (uint32_t off = 8; off < 76; off += 4) {
        const uint32_t want = off == 16 ? 0x800000u : 0u;
        EXPECT_EQ(bed.guest().peek32(config + off), want) << "config +" << off;
    }
    // Two clears of 32 bytes each, the words past them written one by one.
    std::vector<std::pair<uint32_t, uint32_t>> clears;
    for (const CallRecord& r : bed.selectors(1, 33)) clears.push_back({r.r(3) - config, r.r(5)});
    EXPECT_EQ(clears, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 32}, {40, 32}}));
    EXPECT_EQ(sends[1].r(6), 4u);
    EXPECT_EQ(bed.guest().peek32(sends[1].r(5)), 29u);

    // The message is deleted, the port kept.
    const auto deleted = bed.selectors(1, kDeleteItem);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].r(3), sends[0].r(4));
}

TEST_F(BrokerClient, ConnectFailuresPrintTheirLineAndReturnZero) {
    struct Case {
        const char* what;
        std::function<void(BrokerClient&)> arrange;
        const char* line;
        bool syserr;
    };
    // Makes the nth call of one kernel service return 0xfffffff0, negative as a signed word. A
    // scripted entry replaces the service, so the other calls are relayed by hand. With kSendMsg
    // and nth 2, the configure request still reaches the broker and the table request is refused.
    auto fail = [](uint32_t ordinal, int nth) {
        return [ordinal, nth](BrokerClient& t) {
            // The handler can be copied when it is stored; a shared counter keeps the copies
            // counting together. Each arrangement starts a new one at 0.
            auto count = std::make_shared<int>(0);
            t.bed.kernel(ordinal, [&t, ordinal, nth, count](PPCContext* c) -> uint32_t {
                if (++*count == nth) return 0xfffffff0u;
                if (ordinal == kSendMsg) return t.real_send(c);
                if (ordinal == kWaitPort) return gk_WaitPort(c->r[3], c->r[4]);
                if (ordinal == kCreateMsgPort) return gk_CreateMsgPort();
                if (ordinal == kCreateBufferedMsg) return gk_CreateBufferedMsg(0, 0);
                return gk_FindNamedItem(c->r[3], c->r[4]);
            });
        };
    };
    // The broker's reply in the message record after the second request.
    auto reply = [](uint32_t result, uint32_t data) {
        return [result, data](BrokerClient& t) {
            auto count = std::make_shared<int>(0);
            t.bed.kernel(kSendMsg, [&t, result, data, count](PPCContext* c) -> uint32_t {
                // The message number doubles as the address of its record: +40 is the result word,
                // +44 the data word.
                const uint32_t msg = c->r[4];
                const uint32_t rc = t.real_send(c);
                // The configure request keeps its real reply. The second send gets the planted
                // words after the relay returns, so they replace whatever the real send left
                // there.
                if (++*count == 2) {
                    t.bed.guest().poke32(msg + 40, result);
                    t.bed.guest().poke32(msg + 44, data);
                }
                return rc;
            });
        };
    };
    // The two reply rows separate two checks. Result 0xffffff00 comes with a nonzero data word and
    // has to fail on the result alone; result 1 passes that check and fails because its data word
    // is 0.
    const Case cases[] = {
        {"no broker", fail(kFindNamedItem, 1), "no broker\n", false},
        {"no port", fail(kCreateMsgPort, 1), "no port\n", false},
        {"no message", fail(kCreateBufferedMsg, 1), "no msg\n", false},
        {"configure refused", fail(kSendMsg, 1), "config send\n", true},
        {"configure wait", fail(kWaitPort, 1), "config wait\n", true},
        {"table refused", fail(kSendMsg, 2), "table send\n", true},
        {"table wait", fail(kWaitPort, 2), "table wait\n", true},
        {"table result", reply(0xffffff00u, 0x3330d0), "table wait\n", true},
        {"no table", reply(1, 0), "no table\n", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each row starts from reset pools and unscripted services; otherwise a handler from the
        // row before would still be installed beside the new one.
        gk_reset_pools();
        for (uint32_t o : {kFindNamedItem, kCreateMsgPort, kCreateBufferedMsg, kSendMsg, kWaitPort})
            bed.default_kernel(o);
        bed.clear_log();
        bed.clear_printed();
        tc.arrange(*this);
        run(kConnect);
        EXPECT_EQ(bed.ctx()->r[3], 0u);
        // Searching backwards from position 0 is a starts-with test, which allows more text, such
        // as the kernel's error description, after the line.
        EXPECT_EQ(bed.printed().rfind(tc.line, 0), 0u) << bed.printed();
        const auto syserr = bed.selectors(1, kPrintfSysErr);
        EXPECT_EQ(syserr.size(), tc.syserr ? 1u : 0u);
        if (tc.syserr && !syserr.empty()) {
            // A failed kernel call passes its own return value to the description. The
            // table-result row passes the word from the reply instead, since its calls all
            // succeeded.
            const bool from_result = std::string(tc.what) == "table result";
            EXPECT_EQ(syserr[0].r(3), from_result ? 0xffffff00u : 0xfffffff0u);
        }
        // None of these exits deletes anything, even the later ones where a port and a message
        // exist. RegisterDevices differs: it deletes its port when it gets no message.
        EXPECT_TRUE(bed.selectors(1, kDeleteItem).empty());
    }
}

TEST_F(BrokerClient, RegisterDevicesCountsPadsAndSticks) {
    struct Case {
        const char* what;
        uint32_t analog;
        bool empty_list;
        uint32_t pads, sticks;
    } cases[] = {
        {"pad only", 0, false, 1, 0},
        {"analog controller", 1, false, 1, 1},
        {"empty list", 1, true, 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        g_guest_controller_analog = tc.analog;
        gk_reset_pools();
        // Zeroing this word empties the device list. The analog flag is 1 in that row, so two zero
        // counts show that the client goes by the list and not by the controller type.
        if (tc.empty_list) bed.guest().poke32(GK_BROKER_DESCRIBE_REPLY + 4, 0);
        register_devices();
        EXPECT_EQ(bed.ctx()->r[3], 1u);  // the reply's result word
        EXPECT_EQ(bed.guest().peek32(kCounts), tc.pads);
        EXPECT_EQ(bed.guest().peek32(kCounts + 4), tc.sticks);

        const auto sends = bed.selectors(1, kSendMsg);
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].r(3), 0x1007u);  // the broker
        EXPECT_EQ(bed.guest().peek32(sends[0].r(5)), 27u);
        EXPECT_EQ(sends[0].r(6), 4u);
        const uint32_t msg = sends[0].r(4);
        const auto ports = bed.selectors(1, kCreateMsgPort);
        ASSERT_EQ(ports.size(), 1u);
        const auto deleted = bed.selectors(1, kDeleteItem);
        ASSERT_EQ(deleted.size(), 2u);
        // The message is deleted before the port it was created with. The port's number is taken
        // from r5 of the message creation, where it was passed as an argument.
        EXPECT_EQ(deleted[0].r(3), msg);
        EXPECT_EQ(bed.selectors(1, kCreateBufferedMsg)[0].r(5), deleted[1].r(3));  // the port
    }
}

// Without a message the new port is deleted again (from its own site) and
// nothing is sent; the counts stay 0.
TEST_F(BrokerClient, RegisterDevicesWithoutAMessageDeletesItsPort) {
    bed.kernel(kCreateBufferedMsg, [](PPCContext*) { return 0xfffffff0u; });
    register_devices();
    // With a message, r3 held the reply's result word, 1. Here no reply exists and r3 is 0.
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.guest().peek32(kCounts), 0u);
    EXPECT_EQ(bed.guest().peek32(kCounts + 4), 0u);
    EXPECT_TRUE(bed.selectors(1, kSendMsg).empty());
    const auto ports = bed.selectors(1, kCreateMsgPort);
    const auto deleted = bed.selectors(1, kDeleteItem);
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].pc, 0xf6d0u);
    EXPECT_EQ(bed.selectors(1, kCreateBufferedMsg)[0].r(5), deleted[0].r(3));  // the port
}

TEST_F(BrokerClient, SendFailuresReportAndReturnTheirResult) {
    bed.ctx()->r[3] = 0x1007;
    bed.ctx()->r[4] = gk_CreateBufferedMsg(0, 0);
    bed.ctx()->r[5] = 27;
    bed.kernel(kSendMsg, [](PPCContext*) { return 0xffffffe0u; });
    run(kSendEBMessage);
    EXPECT_EQ(bed.ctx()->r[3], 0xffffffe0u);
    EXPECT_EQ(bed.printed().rfind("eb send\n", 0), 0u);
    // A refused send leaves no reply to examine, so the function returns before it looks up the
    // message record.
    EXPECT_TRUE(bed.selectors(1, kLookupItem).empty());

    // The real send is put back so that the function gets as far as the wait. r3 is loaded again
    // because the first run left its result there.
    bed.default_kernel(kSendMsg);
    bed.kernel(kWaitPort, [](PPCContext*) { return 0xffffffe1u; });
    bed.clear_printed();
    bed.ctx()->r[3] = 0x1007;
    run(kSendEBMessage);
    EXPECT_EQ(bed.ctx()->r[3], 0xffffffe1u);
    EXPECT_EQ(bed.printed().rfind("eb wait\n", 0), 0u);
}

// Each failure prints its line and the kernel's description from its own
// pair of word-aligned sites; a negative reply result is the third failure.
TEST_F(BrokerClient, EachSendFailurePrintsFromItsOwnSites) {
    constexpr uint32_t kReply = 0x3f3000;  // the message record LookupItem answers
    bed.guest().poke32(kReply + 36, 0x2001);
    // Each row breaks one step and leaves the others at 0, which counts as success. In the last
    // row send and wait succeed, and 0x80000001 fails because its top bit makes it negative.
    const struct {
        const char* line;
        uint32_t send, wait, reply_result, expected, site;
    } cases[] = {
        {"eb send\n", 0xffffffe0u, 0, 0, 0xffffffe0u, 0xf5c4},
        {"eb wait\n", 0, 0xffffffe1u, 0, 0xffffffe1u, 0xf600},
        {"eb result\n", 0, 0, 0x80000001u, 0x80000001u, 0xf628},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bed.clear_log();
        bed.clear_printed();
        bed.kernel(kSendMsg, [&c](PPCContext*) { return c.send; });
        bed.kernel(kLookupItem, [](PPCContext*) { return kReply; });
        bed.kernel(kWaitPort, [&c](PPCContext*) { return c.wait; });
        bed.guest().poke32(kReply + 40, c.reply_result);
        bed.ctx()->r[3] = 0x1007;
        bed.ctx()->r[4] = 0x2002;
        run(kSendEBMessage);
        EXPECT_EQ(bed.ctx()->r[3], c.expected);
        EXPECT_EQ(bed.printed().rfind(c.line, 0), 0u) << bed.printed();
        const auto printed = bed.selectors(1, 309), described = bed.selectors(1, kPrintfSysErr);
        ASSERT_EQ(printed.size(), 1u);
        ASSERT_EQ(described.size(), 1u);
        EXPECT_EQ(printed[0].pc, c.site);
        // Instructions are four bytes long, so the description is called two instructions after
        // the line is printed: 0xf5c4 is followed by 0xf5cc.
        EXPECT_EQ(described[0].pc, c.site + 8);
        EXPECT_EQ(described[0].r(3), c.expected);
    }
}

namespace {

constexpr uint32_t kArea = 0x340000, kPadBlock = 0x340200, kStickBlock = 0x340300;
constexpr uint32_t kRecord = 0x181580, kPadMap = 0x17c718;
constexpr uint32_t kSema = 0x7400;

// Planted at +12 of the pad block. The record's flag at +40 comes from bytes[0]; which other bytes
// supply +42 and +43 depends on the layout word in the pad map.
struct PadData {
    uint32_t buttons;
    uint8_t bytes[8];  // +4 .. +11
};

class CPortRead : public ::testing::Test {
protected:
    void SetUp() override {
        TestGuest& g = bed.guest();
        // The area begins with the lock's item. Each device then has a presence word and a block
        // pointer: +4 and +12 for the pad, +88 and +96 for the stick. With presence 0 the block's
        // contents are not used.
        g.poke32(kArea + 0, kSema);
        g.poke32(kArea + 4, 1);
        g.poke32(kArea + 12, kPadBlock);
        g.poke32(kArea + 88, 1);
        g.poke32(kArea + 96, kStickBlock);
        g.poke32(kRecord + 32, kPadMap);
        // Scaling of the stick: (value + 0.5) x 2.
        g.poke_f32(0x10fd08, 0.5f);
        g.poke_f32(0x10fd0c, 2.0f);
        bed.fake(kDbgAdd);
        // Copies the four input words during the call, because r3 points at a temporary copy in
        // the reader's frame. The chosen x and y go back through r5 and r6, and a fixed 9.0
        // through r7.
        bed.fake(kFilterStick, [this](PPCContext* c) {
            filter_data.clear();
            for (uint32_t i = 0; i < 16; i += 4) filter_data.push_back(bed.guest().peek32(c->r[3] + i));
            filter_args = {c->r[4], c->r[8], c->r[9]};
            bed.guest().poke_f32(c->r[5], filter_x);
            bed.guest().poke_f32(c->r[6], filter_y);
            bed.guest().poke_f32(c->r[7], 9.0f);
        });
        // r30 and r31 are restored before the read returns, so what it keeps in them can only be
        // seen from inside a call it makes.
        bed.kernel(kLock, [this](PPCContext* c) {
            lock_pc = c->pc;
            lock_r30 = c->r[30];
            lock_r31 = c->r[31];
            return 0u;
        });
        bed.kernel(kUnlock, [](PPCContext*) { return 0u; });
    }

    void plant_pad(const PadData& p) {
        bed.guest().poke32(kPadBlock + 12, p.buttons);
        bed.guest().poke_bytes(kPadBlock + 16, p.bytes, 8);
    }

    void read(uint8_t device) {
        // The frame's stick copy starts out as garbage.
        const uint32_t sp = bed.ctx()->r[1];
        // The pattern makes cleared words stand out from untouched ones, which the absent-pad test
        // relies on.
        for (uint32_t a = sp - 64; a < sp; ++a) bed.guest().poke8(a, 0x5a);
        bed.ctx()->r[3] = kArea;
        bed.ctx()->r[4] = 0xffffff00u | device;  // only the byte counts
        bed.ctx()->r[5] = kRecord;
        bed.ctx()->r[30] = 0x3030;
        bed.ctx()->r[31] = 0x3131;
        const RunResult r = bed.run(kGetCPortData);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], 0u);
    }

    TranslatedBed bed;
    std::vector<uint32_t> filter_data;
    std::vector<uint32_t> filter_args;  // stick index, margin, rest threshold
    float filter_x = 0, filter_y = 0;
    uint32_t lock_pc = 0, lock_r30 = 0, lock_r31 = 0;
};

}  // namespace

TEST_F(CPortRead, EdgesComeFromTheRecordsOwnLastWord) {
    TestGuest& g = bed.guest();
    // The last word at +12 is still 0, so the held button counts as pressed: current without last.
    // Released is last without current. The old +12 ends in +16 and the current word in +12, so
    // the edges have to use the old value.
    plant_pad({0x80000000, {}});
    read(0);
    EXPECT_EQ(g.peek32(kRecord + 0), 0x80000000u);
    EXPECT_EQ(g.peek32(kRecord + 4), 0u);
    EXPECT_EQ(g.peek32(kRecord + 8), 0x80000000u);
    EXPECT_EQ(g.peek32(kRecord + 12), 0x80000000u);
    EXPECT_EQ(g.peek32(kRecord + 16), 0u);
    EXPECT_EQ(g.peek8(kRecord + 41), 0u);

    // Now current is 0 and last is 0x80000000, so the bit moves from pressed to released.
    plant_pad({0, {}});
    read(0);
    EXPECT_EQ(g.peek32(kRecord + 4), 0x80000000u);
    EXPECT_EQ(g.peek32(kRecord + 8), 0u);
    EXPECT_EQ(g.peek32(kRecord + 12), 0u);
    EXPECT_EQ(g.peek32(kRecord + 16), 0x80000000u);

    // The lock from its known site, with the area and the record where the
    // kernel's input diagnostic looks; the caller's r30/r31 come back.
    EXPECT_EQ(lock_pc, 0xfa14u);
    EXPECT_EQ(lock_r30, kArea);
    EXPECT_EQ(lock_r31, kRecord);
    EXPECT_EQ(bed.selectors(1, kLock)[0].r(3), kSema);
    EXPECT_EQ(bed.selectors(1, kLock)[0].r(4), 1u);
    EXPECT_EQ(bed.selectors(1, kUnlock)[0].r(3), kSema);

    // The two watch entries were added on the first read only.
    const auto adds = bed.calls_to(kDbgAdd);
    // Two reads made two additions, not four; the word at 0x17a6f8 is 1 once they are done. A list
    // argument of 0 selects the default list.
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].r(3), 0u);
    EXPECT_EQ(adds[0].r(4), 0x17a6c8u);
    EXPECT_EQ(adds[1].r(4), 0x17a6e0u);
    EXPECT_EQ(g.peek32(0x17a6f8), 1u);
}

TEST_F(CPortRead, DevicesLayoutsAndStickScaling) {
    // In the pad rows, layout 0x1000000 takes +42 from bytes[1], and the 3 in bytes[3] gives 3 at
    // +43, or 243 with button 0x80000000 held. Layout 0x2000000 takes +42 from bytes[5] and turns
    // 0x0f and 0x0a into 0xfa. Another layout, or 0 in bytes[0], leaves 0x11 and 0x22.
    struct Case {
        const char* what;
        uint8_t device;
        uint32_t pad_present, stick_present;
        PadData pad;
        uint32_t layout;
        // Scaling examples: 149.5 gives 300, which is held at 255; 127.0 gives exactly 255; 63.5
        // gives 128. At the low end, -1.0 gives -1, which ends as 0xff and not as 0.
        float x, y;        // the stick filter's results
        uint32_t current;  // record +0 after
        uint8_t flag, ax, ay;  // record +40, +42, +43 after (+42/+43 start at 0x11, 0x22)
    } cases[] = {
        {"pad absent", 0, 0, 1, {0x1234, {9, 1, 2, 3, 4, 5}}, 0x1000000, 0, 0, 0, 0, 0x11, 0x22},
        {"digital pad", 0, 1, 1, {0x40000000, {0, 1, 2, 3, 4, 5}}, 0x1000000, 0, 0, 0x40000000, 0, 0x11, 0x22},
        {"layout 1 up", 0, 1, 1, {0x80000000, {1, 0x77, 0, 3, 0, 0}}, 0x1000000, 0, 0, 0x80000000, 1, 0x77, 243},
        {"layout 1", 0, 1, 1, {0x00100000, {1, 0x77, 0, 3, 0, 0}}, 0x1000000, 0, 0, 0x00100000, 1, 0x77, 3},
        {"layout 2", 0, 1, 1, {0, {1, 0, 0, 0x0f, 0x0a, 0x66}}, 0x2000000, 0, 0, 0, 1, 0x66, 0xfa},
        {"other layout", 0, 1, 1, {0, {1, 5, 6, 7, 8, 9}}, 0x3000000, 0, 0, 0, 1, 0x11, 0x22},
        {"stick 300 and 255", 7, 1, 1, {}, 0, 149.5f, 127.0f, 0x00200000, 0, 255, 255},
        {"stick 256 and -1", 7, 1, 1, {}, 0, 127.5f, -1.0f, 0x00200000, 0, 255, 0xff},
        {"stick 0 and 128", 7, 1, 1, {}, 0, -0.5f, 63.5f, 0x00200000, 0, 0, 128},
        {"stick absent", 7, 1, 0, {}, 0, 10.0f, 20.0f, 0, 0, 21, 41},
    };
    TestGuest& g = bed.guest();
    // Four different words, so a swapped or missing one shows in what the filter receives. The
    // first also becomes the record's current word.
    g.poke32(kStickBlock + 16, 0x00200000);
    g.poke32(kStickBlock + 20, 600);
    g.poke32(kStickBlock + 24, 400);
    g.poke32(kStickBlock + 28, 7);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        g.poke32(kArea + 4, tc.pad_present);
        g.poke32(kArea + 88, tc.stick_present);
        plant_pad(tc.pad);
        g.poke32(kPadMap + 56, tc.layout);
        // 0x99 is no row's expected result, so even an absent device has to store its 0.
        g.poke32(kRecord + 0, 0x99);
        g.poke8(kRecord + 40, 0x33);
        g.poke8(kRecord + 42, 0x11);
        g.poke8(kRecord + 43, 0x22);
        filter_x = tc.x;
        filter_y = tc.y;
        filter_data.clear();
        read(tc.device);
        EXPECT_EQ(g.peek32(kRecord + 0), tc.current);
        EXPECT_EQ(g.peek8(kRecord + 40), tc.device == 7 ? 0x33u : tc.flag);  // stick reads leave it
        EXPECT_EQ(g.peek8(kRecord + 41), tc.device);
        EXPECT_EQ(g.peek8(kRecord + 42), tc.ax);
        EXPECT_EQ(g.peek8(kRecord + 43), tc.ay);
        if (tc.device == 7) {
            // An absent stick reaches the filter as four zeros. The filter still runs and its
            // results are still scaled: 10.0 becomes 21 and 20.0 becomes 41.
            const std::vector<uint32_t> fed = tc.stick_present ? std::vector<uint32_t>{0x00200000, 600, 400, 7}
                                                               : std::vector<uint32_t>{0, 0, 0, 0};
            EXPECT_EQ(filter_data, fed);
            EXPECT_EQ(filter_args, (std::vector<uint32_t>{0, 15, 0}));
            EXPECT_EQ(g.peek32(0x17a6c0), tc.ax);
            EXPECT_EQ(g.peek32(0x17a6c4), tc.ay);
        } else {
            EXPECT_TRUE(filter_data.empty());
        }
    }
}

// A record with no pad map takes the buttons but no analog values, even
// when the word a map at 0 would hold names a layout.
TEST_F(CPortRead, APadWithoutAMapKeepsItsAnalogValues) {
    TestGuest& g = bed.guest();
    g.poke32(kRecord + 32, 0);
    g.poke32(0 + 56, 0x1000000);
    // The same pad gave 0x77 and 3 in the "layout 1" row above. Here the old 0x11 and 0x22 have to
    // survive.
    plant_pad({0x00100000, {1, 0x77, 0, 3, 0, 0}});
    g.poke8(kRecord + 42, 0x11);
    g.poke8(kRecord + 43, 0x22);
    read(0);
    EXPECT_EQ(g.peek32(kRecord + 0), 0x00100000u);
    EXPECT_EQ(g.peek8(kRecord + 40), 1u);
    EXPECT_EQ(g.peek8(kRecord + 42), 0x11u);
    EXPECT_EQ(g.peek8(kRecord + 43), 0x22u);
}

// With no pad present the frame's twelve-byte pad copy is cleared, and the
// frame word after it is left alone.
TEST_F(CPortRead, AnAbsentPadClearsOnlyItsCopy) {
    TestGuest& g = bed.guest();
    g.poke32(kArea + 4, 0);
    plant_pad({0x1234, {9, 1, 2, 3, 4, 5}});
    const uint32_t caller_sp = bed.ctx()->r[1];
    read(0);
    // The copy takes up three words starting 56 bytes below the caller's stack pointer. The word
    // at 44 below must still hold the fill pattern, which shows that the clear stops after twelve
    // bytes.
    for (uint32_t a = caller_sp - 56; a < caller_sp - 44; a += 4) EXPECT_EQ(g.peek32(a), 0u) << std::hex << a;
    EXPECT_EQ(g.peek32(caller_sp - 44), 0x5a5a5a5au);
}

TEST_F(CPortRead, OtherDevicesCopyNothingAndRecomputeEdges) {
    TestGuest& g = bed.guest();
    plant_pad({0xffffffff, {1, 2, 3, 4, 5, 6}});
    g.poke32(kRecord + 0, 0x40);
    g.poke32(kRecord + 12, 0x10);
    g.poke8(kRecord + 42, 0x11);
    read(5);
    // Device 5 selects neither block, so +0 keeps its 0x40 despite the planted buttons. The edges
    // still come from it: last 0x10 against current 0x40 gives released 0x10 and pressed 0x40.
    EXPECT_EQ(g.peek32(kRecord + 0), 0x40u);
    EXPECT_EQ(g.peek32(kRecord + 4), 0x10u);
    EXPECT_EQ(g.peek32(kRecord + 8), 0x40u);
    EXPECT_EQ(g.peek32(kRecord + 16), 0x10u);
    EXPECT_EQ(g.peek8(kRecord + 41), 5u);
    EXPECT_EQ(g.peek8(kRecord + 42), 0x11u);

    read(5);  // +0 equals +12 now
    EXPECT_EQ(g.peek32(kRecord + 4), 0u);
    EXPECT_EQ(g.peek32(kRecord + 8), 0u);
}
