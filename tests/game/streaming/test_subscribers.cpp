// The data stream's subscriber table, its message senders, the client
// status report and the clock comparisons, with the message pools and the
// kernel's message calls standing in.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "game/shell/shell_call.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kLookup = 0x167118, kSend = 0x167150, kSendByType = 0x167258, kForEach = 0x1672bc,
                   kSendAcq = 0x167350, kStatus = 0x16742c, kReplyToReq = 0x1670d8, kSubscribe = 0x167838,
                   kClockLT = 0x167070, kClockLE = 0x1670a4, kAlloc = 0x16a960, kReturn = 0x16a998;
constexpr uint32_t kDs = 0x400000, kSubPool = 0x420000, kAcqPool = 0x420100, kRecords = 0x410000,
                   kRequest = 0x430000, kTemplate = 0x430100;
constexpr uint32_t kCount = 144, kTable = 148, kOutstanding = 128, kEof = 132, kAcqPort = 40;

struct Sent {
    uint32_t port, item, opcode, request;
};

class Subscribers : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kDs + 80, kSubPool);
        g().poke32(kDs + 68, kAcqPool);
        pool_free(8);
        // Records are 64 bytes apart and never reused: next_record only grows, so every message
        // sent in a test keeps its own record and item number, the first with 0x7000. The pool's
        // word at +4 is the number free, which tests set to make allocations run out.
        bed.fake(kAlloc, [this](PPCContext* c) {
            const uint32_t pool = c->r[3];
            const int32_t n = static_cast<int32_t>(g().peek32(pool + 4));
            if (n <= 0) {
                c->r[3] = 0;
                return;
            }
            g().poke32(pool + 4, static_cast<uint32_t>(n - 1));
            const uint32_t rec = kRecords + 64 * next_record;
            g().poke32(rec + 4, 0x7000 + next_record++);
            c->r[3] = rec;
        });
        bed.fake(kReturn, [this](PPCContext* c) {
            returned.push_back(c->r[4]);
            g().poke32(c->r[3] + 4, g().peek32(c->r[3] + 4) + 1);
        });
        // A port without an entry in port_result accepts the message with 0. The senders take a
        // negative result as a failure and give the record back; a positive one such as 5 still
        // counts as sent.
        bed.kernel(150, [this](PPCContext* c) {
            sent.push_back({c->r[3], c->r[4], g().peek32(c->r[5]), g().peek32(c->r[5] + 8)});
            EXPECT_EQ(g().peek32(c->r[5] + 4), c->r[4]) << "a record goes with its own item";
            sizes.push_back(c->r[6]);
            auto it = port_result.find(c->r[3]);
            return it == port_result.end() ? 0u : it->second;
        });
        g().poke32(kRequest + 4, 0x9000);
    }
    TestGuest& g() { return bed.guest(); }
    void pool_free(uint32_t n) { g().poke32(kSubPool + 4, n); }
    uint32_t call(uint32_t fn, std::initializer_list<uint32_t> args) { return shellcall::call_fn(bed, fn, args); }
    uint32_t subscribe(uint32_t type, uint32_t port) {
        g().poke32(kRequest + 16, type);
        g().poke32(kRequest + 20, port);
        return call(kSubscribe, {kDs, kRequest});
    }
    std::vector<std::pair<uint32_t, uint32_t>> table() {
        std::vector<std::pair<uint32_t, uint32_t>> t;
        for (uint32_t i = 0; i < g().peek32(kDs + kCount); ++i)
            t.push_back({g().peek32(kDs + kTable + 8 * i), g().peek32(kDs + kTable + 8 * i + 4)});
        return t;
    }

    TranslatedBed bed;
    uint32_t next_record = 0;
    std::vector<Sent> sent;
    std::vector<uint32_t> sizes, returned;
    std::map<uint32_t, uint32_t> port_result;
};

TEST_F(Subscribers, SubscribeAddsReplacesWithdrawsAndRefuses) {
    const uint32_t A = 0x534e4453, B = 0x4d505644;
    EXPECT_EQ(subscribe(A, 10), 0u);
    EXPECT_EQ(subscribe(B, 20), 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].port, 10u);
    EXPECT_EQ(sent[0].opcode, 7u);
    EXPECT_EQ(sent[0].request, kRequest);
    EXPECT_EQ(sent[0].item, 0x7000u) << "the record's own item";
    EXPECT_EQ(sizes[0], 28u);
    EXPECT_EQ(g().peek32(kDs + kOutstanding), 2u);

    sent.clear();
    EXPECT_EQ(subscribe(A, 10), 0xE146F10Au);
    EXPECT_TRUE(sent.empty());

    port_result[10] = 0xfffffffcu;  // the old subscriber's send fails: its result is passed on
    // A new port for a type replaces the old one: port 10 is told with opcode 8 and only then port
    // 11 with opcode 7. The failed send to port 10 does not stop the change, which still answers
    // 0. The old entry is removed and the new one appended, so B moves up to the first place.
    EXPECT_EQ(subscribe(A, 11), 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].port, 10u);
    EXPECT_EQ(sent[0].opcode, 8u);
    EXPECT_EQ(sent[1].port, 11u);
    EXPECT_EQ(sent[1].opcode, 7u);
    EXPECT_EQ(table(), (std::vector<std::pair<uint32_t, uint32_t>>{{B, 20}, {A, 11}}));
    EXPECT_EQ(returned.size(), 1u) << "the failed send's record went back";

    sent.clear();
    // Withdrawing a type that nobody holds is no error, and nobody is told.
    EXPECT_EQ(subscribe(0x12345678, 0), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(subscribe(B, 0), 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 8u);
    EXPECT_EQ(table(), (std::vector<std::pair<uint32_t, uint32_t>>{{A, 11}}));
    // Only the entries after the withdrawn one move down: the slot freed at
    // the end keeps its words and nothing past the old last entry is read.
    EXPECT_EQ(g().peek32(kDs + kTable + 8), A);
    EXPECT_EQ(g().peek32(kDs + kTable + 12), 11u);

    pool_free(64);
    // A is in slot 0, so the types 1 to 15 take slots 1 to 15 and fill the table's 16 places. That
    // is also why the lookup of type 7 below finds entry 7.
    for (uint32_t t = 1; t < 16; ++t) EXPECT_EQ(subscribe(t, 100 + t), 0u);
    EXPECT_EQ(table().size(), 16u);
    sent.clear();
    // A refused subscriber still hears of it: opcode 10 goes to the port in the request, which has
    // no table entry to send through.
    EXPECT_EQ(subscribe(99, 199), 0xE146F10Bu);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 199u);
    EXPECT_EQ(sent[0].opcode, 10u);
    EXPECT_EQ(table().size(), 16u);
    EXPECT_EQ(call(kLookup, {kDs, 7}), kDs + kTable + 8 * 7);
    EXPECT_EQ(call(kLookup, {kDs, 99}), 0u);
}

TEST_F(Subscribers, BroadcastsInTableOrderOrNotAtAll) {
    subscribe(1, 10);
    subscribe(2, 20);
    subscribe(3, 30);
    sent.clear();
    g().poke32(kDs + kOutstanding, 0);
    g().poke32(kTemplate, 9);  // EOF, no request
    g().poke32(kTemplate + 8, 0);
    // Two free records cannot serve three subscribers, so the broadcast is refused before its
    // first send. Checking up front for the whole table keeps some subscribers from getting a
    // message that others miss.
    pool_free(2);
    EXPECT_EQ(call(kForEach, {kDs, kTemplate}), 0xE146F105u);
    EXPECT_TRUE(sent.empty());
    pool_free(3);
    port_result[20] = 0xffffffffu;
    port_result[30] = 5;
    // The sends give 0, 0xffffffff and 5, and the broadcast answers 5: the failure in the middle
    // neither stops the walk nor becomes the result. The EOF count rises for ports 10 and 30, as
    // only a negative send result is a failure.
    EXPECT_EQ(call(kForEach, {kDs, kTemplate}), 5u);
    ASSERT_EQ(sent.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].port, 10u * (i + 1));
    EXPECT_EQ(g().peek32(kDs + kEof), 2u) << "the failed EOF is not counted";
    EXPECT_EQ(g().peek32(kDs + kOutstanding), 0u);

    EXPECT_EQ(call(kSendByType, {kDs, kTemplate, 4}), 0xE146F10Cu);
    pool_free(0);
    for (uint32_t a = 0; a < 32; a += 4) g().poke32(a, 0xa5a50000u + a);
    EXPECT_EQ(call(kSend, {kDs, kTemplate, 10}), 0xE146F105u);
    for (uint32_t a = 0; a < 32; a += 4) EXPECT_EQ(g().peek32(a), 0xa5a50000u + a) << "no record: nothing copied";
    for (uint32_t a = 0; a < 32; a += 4) g().poke32(a, 0);
    g().poke32(kDs + kCount, 0);
    // The pool is still empty, but an empty table needs no records, so this gives 0 and not
    // 0xE146F105.
    EXPECT_EQ(call(kForEach, {kDs, kTemplate}), 0u);
}

// The close: running cleared, a closing message to every subscriber, the
// table emptied; with nothing outstanding after the sends the close is held
// for the thread's end, else it waits for the answers.
TEST_F(Subscribers, CloseTellsEverySubscriberAndEmptiesTheTable) {
    constexpr uint32_t kClose = 0x1677a0, kRunning = 20, kClosing = 26, kHeldClose = 120;
    g().poke8(kDs + kRunning, 1);
    g().poke32(kDs + kOutstanding, 0);
    // With no subscribers nothing is sent and nothing is outstanding, so the close is complete at
    // once: the closing byte is set and the request is kept for the thread to answer at its end.
    EXPECT_EQ(call(kClose, {kDs, kRequest}), 0u);
    EXPECT_EQ(g().peek8(kDs + kRunning), 0u);
    EXPECT_EQ(g().peek8(kDs + kClosing), 1u);
    EXPECT_EQ(g().peek32(kDs + kHeldClose), kRequest);
    EXPECT_TRUE(sent.empty());

    g().poke8(kDs + kClosing, 0);
    g().poke32(kDs + kHeldClose, 0);
    subscribe(1, 10);
    subscribe(2, 20);
    sent.clear();
    g().poke32(kDs + kOutstanding, 0);
    g().poke8(kDs + kRunning, 1);
    EXPECT_EQ(call(kClose, {kDs, kRequest}), 0u);
    ASSERT_EQ(sent.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].port, 10u * (i + 1));
        EXPECT_EQ(sent[i].opcode, 8u);
        EXPECT_EQ(sent[i].request, kRequest);
    }
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(call(kLookup, {kDs, 1}), 0u);
    // Both closing messages carry the request and await a reply, so 2 are outstanding. The closing
    // byte and the held word stay 0, since the thread must go on to take those replies.
    EXPECT_EQ(g().peek32(kDs + kOutstanding), 2u);
    EXPECT_EQ(g().peek8(kDs + kRunning), 0u);
    EXPECT_EQ(g().peek8(kDs + kClosing), 0u);
    EXPECT_EQ(g().peek32(kDs + kHeldClose), 0u);
}

TEST_F(Subscribers, AcquisitionMessagesCarryTheirPort) {
    g().poke32(kAcqPool + 4, 2);
    g().poke32(kDs + kAcqPort, 55);
    for (uint32_t i = 0; i < 32; i += 4) g().poke32(kTemplate + i, 0xa0 + i);
    g().poke32(kTemplate + 8, kRequest);
    EXPECT_EQ(call(kSendAcq, {kDs, kTemplate}), 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 55u);
    EXPECT_EQ(sizes[0], 32u);
    // The word at +16 does not come from the template, which has 0xb0 there: the sender puts the
    // acquisition port in its place. The last word, at +28, is copied unchanged.
    EXPECT_EQ(g().peek32(kRecords + 16), 55u);
    EXPECT_EQ(g().peek32(kRecords + 28), 0xa0u + 28);
    EXPECT_EQ(g().peek32(kDs + kOutstanding), 1u);

    port_result[55] = 0xffffffffu;
    EXPECT_EQ(call(kSendAcq, {kDs, kTemplate}), 0xffffffffu);
    EXPECT_EQ(g().peek32(kDs + kAcqPort), 0u) << "the acquisition counts as disconnected";
    EXPECT_EQ(returned.size(), 1u);
    g().poke32(kAcqPool + 4, 0);
    EXPECT_EQ(call(kSendAcq, {kDs, kTemplate}), 0xE146F105u);
}

TEST_F(Subscribers, ClientStatusGoesToThePortOrAnswersThePendingRequest) {
    constexpr uint32_t kRegisterStatusPort = 0x168260;
    std::vector<std::vector<uint32_t>> small, deleted, replies;
    uint32_t create = 0x105, small_result = 0;
    bed.kernel(175, [&](PPCContext*) { return create; });
    bed.kernel(151, [&](PPCContext* c) {
        small.push_back({c->r[3], c->r[4], c->r[5], c->r[6]});
        return small_result;
    });
    bed.kernel(164, [&](PPCContext* c) {
        deleted.push_back({c->r[3]});
        return 0u;
    });
    bed.kernel(147, [&](PPCContext* c) {
        replies.push_back({c->r[3], c->r[4], c->r[5], c->r[6]});
        return 0u;
    });
    // The port comes from the registering request's first argument.
    g().poke32(kRequest + 16, 77);
    EXPECT_EQ(call(kRegisterStatusPort, {kDs, kRequest}), 0u);
    EXPECT_EQ(g().peek32(kDs + 104), 77u);
    g().poke32(kDs + 108, kRequest);
    call(kStatus, {kDs, 3});
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0], (std::vector<uint32_t>{77, 0x105, 3, 0}));
    EXPECT_TRUE(deleted.empty());
    small_result = 0xffffffffu;
    call(kStatus, {kDs, 1});
    // The message was made but could not be sent, so it is still the sender's to delete.
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_EQ(g().peek32(kDs + 108), kRequest) << "the pending request stays pending";
    EXPECT_TRUE(replies.empty());
    // For a new message 0 means failure just as a negative number does, unlike for a port, where
    // item 0 is valid. There is then no item to send and none to delete.
    for (uint32_t none : {0u, 0xffffffffu}) {  // no message made: nothing is sent or deleted
        create = none;
        small.clear();
        deleted.clear();
        call(kStatus, {kDs, 1});
        EXPECT_TRUE(small.empty()) << none;
        EXPECT_TRUE(deleted.empty()) << none;
    }
    // Port item 1 is a port like any other.
    create = 0x105;
    small_result = 0;
    small.clear();
    g().poke32(kDs + 104, 1);
    call(kStatus, {kDs, 3});
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0], (std::vector<uint32_t>{1, 0x105, 3, 0}));

    g().poke32(kDs + 104, 0);
    struct Case {
        uint32_t code;
        bool answered;
        uint32_t status;
    } cases[] = {{2, false, 0}, {3, true, 0}, {1, true, 0xE146E11C}, {0xE146F10F, true, 0xE146F10F}, {7, true, 7}};
    // With no port registered, the code answers the request kept at +108. Code 2 leaves it
    // pending, 3 gives status 0, 1 gives 0xE146E11C, and the other codes tried, 0xE146F10F and 7,
    // are passed through as the status. Once answered the word is cleared, so a request is not
    // answered twice.
    for (const Case& t : cases) {
        replies.clear();
        g().poke32(kDs + 108, kRequest);
        call(kStatus, {kDs, t.code});
        ASSERT_EQ(replies.size(), t.answered ? 1u : 0u) << t.code;
        if (t.answered) {
            EXPECT_EQ(replies[0], (std::vector<uint32_t>{0x9000, t.status, kRequest, 32}));
            EXPECT_EQ(g().peek32(kDs + 108), 0u);
        } else {
            EXPECT_EQ(g().peek32(kDs + 108), kRequest);
        }
    }
    replies.clear();
    EXPECT_EQ(call(kReplyToReq, {kRequest, 0xE146F112}), 0u);
    EXPECT_EQ(replies[0], (std::vector<uint32_t>{0x9000, 0xE146F112, kRequest, 32}));
}

TEST(StreamClock, ComparesTwoUnsignedWords) {
    TranslatedBed bed;
    struct Case {
        // Two clocks, a with b and c with d. The first word decides and the second only breaks a
        // tie, so 1,5 is less than 2,0 although 5 is above 0. The cases with 0xffffffff fail under
        // a signed comparison, which would read it as -1.
        uint32_t a, b, c, d, lt, le;
    } cases[] = {{1, 5, 1, 5, 0, 1}, {1, 5, 2, 0, 1, 1}, {2, 0, 1, 5, 0, 0}, {0xffffffff, 0, 1, 0, 0, 0},
                 {1, 0, 0xffffffff, 0, 1, 1}, {3, 4, 3, 5, 1, 1}, {3, 0xffffffff, 3, 1, 0, 0}};
    for (const Case& t : cases) {
        for (auto [fn, want] : {std::pair{kClockLT, t.lt}, std::pair{kClockLE, t.le}}) {
            bed.ctx()->r[3] = t.a;
            bed.ctx()->r[4] = t.b;
            bed.ctx()->r[5] = t.c;
            bed.ctx()->r[6] = t.d;
            bed.run(fn);
            EXPECT_EQ(bed.ctx()->r[3], want) << t.a << " " << t.b << " " << t.c << " " << t.d;
        }
    }
}

// A message record takes the whole template word for word but keeps its own
// item, and nothing past its end is touched: a subscriber's (28 bytes) and
// an acquisition's (32 bytes).
TEST_F(Subscribers, ARecordTakesTheTemplateAndKeepsItsItem) {
    g().poke32(kAcqPool + 4, 8);
    g().poke32(kDs + kAcqPort, 0x5005);
    for (const auto& [fn, size] : {std::pair<uint32_t, uint32_t>{kSend, 28}, {kSendAcq, 32}}) {
        SCOPED_TRACE(size);
        const uint32_t rec = kRecords + 64 * next_record;
        for (uint32_t k = 0; k < 64; k += 4) g().poke32(rec + k, 0xeeeeeeeeu);
        for (uint32_t k = 0; k < size; k += 4) g().poke32(kTemplate + k, 0x11000000u + k);
        g().poke32(kTemplate + 8, 0);  // no request
        call(fn, {kDs, kTemplate, 0x5005});
        for (uint32_t k = 0; k < size; k += 4) {
            const uint32_t want = k == 4 ? 0x7000 + (rec - kRecords) / 64 : k == 8 ? 0u : 0x11000000u + k;
            if (k != 0 && k != 12 && k != 16) {
                EXPECT_EQ(g().peek32(rec + k), want) << k;
            }
        }
        // For the 28-byte message this is the word at +28, which an acquisition message does use,
        // so a copy of the wrong length shows here.
        EXPECT_EQ(g().peek32(rec + size), 0xeeeeeeeeu);
    }
}

}  // namespace

namespace {

// The channel and control requests go to the subscriber of the request's
// type with the request and its own arguments: a get its channel, a set its
// channel, value and mask, a control its operation and argument.
TEST_F(Subscribers, ChannelAndControlRequestsCarryTheirArguments) {
    constexpr uint32_t kGet = 0x1676c8, kSet = 0x167710, kControl = 0x16775c;
    // This local hides the fixture's sent: the whole template is wanted here, and the real sender
    // behind kSendByType does not run.
    std::vector<std::vector<uint32_t>> sent;
    bed.fake(kSendByType, [&](PPCContext* c) {
        std::vector<uint32_t> w{c->r[3], c->r[5]};
        for (uint32_t i = 0; i < 28; i += 4) w.push_back(g().peek32(c->r[4] + i));
        sent.push_back(w);
        c->r[3] = 0x55;
    });
    for (uint32_t i = 0; i < 4; ++i) g().poke32(kRequest + 16 + 4 * i, 0x41424344u + 0x11 * i);
    // The opcode expected in the template's first word is op, and w20 and w24 are the words
    // expected at +20 and +24. The request's arguments are 0x41424344, 0x41424355, 0x41424366 and
    // 0x41424377: the first picks the subscriber, the second goes to +16, a set also carries the
    // third and fourth, and a control only the third. Words a request does not use must be 0.
    const struct {
        uint32_t fn, op, w20, w24;
    } cases[] = {{kGet, 1, 0, 0}, {kSet, 2, 0x41424366u, 0x41424377u}, {kControl, 3, 0x41424366u, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.op);
        sent.clear();
        EXPECT_EQ(call(t.fn, {kDs, kRequest}), 0x55u);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], (std::vector<uint32_t>{kDs, 0x41424344u, t.op, 0, kRequest, 0, 0x41424355u, t.w20, t.w24}));
    }
}

}  // namespace
