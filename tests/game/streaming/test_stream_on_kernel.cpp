// The data-stream engine and its client requests on the real kernel: a
// guest task creates the stream (its thread really starts and hands over
// through the start signal), sends requests through real ports and
// messages, and the test thread stands in for subscribers and for the data
// acquisition. Every case ends with the stream closed and checks that no
// thread, port, message or heap block is left.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "runtime/translated.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;

constexpr uint32_t kNewDataStream = 0x168270, kGetPort = 0x1683b4, kSendRequest = 0x166ba8,
                   kDispose = 0x166fc4, kSubscribe = 0x166c60, kStart = 0x166cfc, kStop = 0x166d48,
                   kPreroll = 0x166cb0, kGetChannel = 0x166de4, kConnect = 0x166ee4, kGoMarker = 0x166d94,
                   kWaitEnd = 0x166f30, kStatusPort = 0x166f78, kCreateBufferList = 0x16a6f4,
                   kDeleteBufferList = 0x16a7a8;
constexpr uint32_t kOrdCreateMsg = 171, kOrdCreateMsgPort = 172, kOrdDeleteItem = 164, kOrdGetMsg = 146,
                   kOrdLookupItem = 34, kOrdWaitPort = 130;
constexpr uint32_t kSite = 0x176064;  // call sites of the test task's own kernel calls

constexpr uint32_t kOut = 0x380000, kLinks = 0x381000, kRecords = 0x382000, kChannel = 0x383000;
constexpr uint32_t kTypeVideo = 0x4D505644;  // "MPVD"

uint32_t kcall(PPCContext* c, uint32_t ord, std::initializer_list<uint32_t> args) {
    return os_call(c, 1, ord, kSite, args);
}

// A client's reply port and message items, made and deleted on the task.
struct Client {
    uint32_t port = 0;
    uint32_t msgs[6] = {};
    void make(PPCContext* c) {
        port = kcall(c, kOrdCreateMsgPort, {0, 0, 0});
        for (auto& m : msgs) m = kcall(c, kOrdCreateMsg, {0, 0, port});
    }
    void drop(PPCContext* c) {
        for (auto m : msgs) kcall(c, kOrdDeleteItem, {m});
        kcall(c, kOrdDeleteItem, {port});
    }
    // The answer of an asynchronous request: its result, waited for.
    uint32_t answer(PPCContext* c, uint32_t msg) {
        kcall(c, kOrdWaitPort, {port, msg});
        return rd32(c, kcall(c, kOrdLookupItem, {msg}) + 40);
    }
};

class StreamOnKernel : public ::testing::Test {
public:
    // Of the game image: the audio folio's name, which the stream's thread
    // imports the folio by, and the request dispatch's jump table.
    StreamOnKernel() {
        g().poke_string(0x173e14, "audio");
        for (uint32_t i = 0; i < 12; ++i) g().poke32(0x168eb8 + 4 * i, 0x168ee8 + 20 * i);
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t request(uint32_t n) const { return kRecords + 0x40 * n; }

    // Creates a stream of n buffers of size bytes on the task; 0 and the
    // result in *err on failure.
    uint32_t create(PPCContext* c, uint32_t buffers, uint32_t size, uint32_t* err) {
        chain = KernelBed::call_on(c, kCreateBufferList, {buffers, size});
        const uint32_t port = KernelBed::call_on(c, kNewDataStream, {kOut, chain, size, 0, 8});
        *err = port;
        return static_int(port) < 0 ? 0 : g().peek32(kOut);
    }
    static int32_t static_int(uint32_t v) { return static_cast<int32_t>(v); }

    KernelBed bed;
    uint32_t chain = 0;
};

TEST_F(StreamOnKernel, CreationReportsEveryStartUpFailureAndLeavesNothingBehind) {
    const KernelUse before = bed.use();
    struct Case {
        const char* name;
        uint32_t size, buffers;
        bool bad_link;
        uint32_t result;
        bool thread_made;
    } cases[] = {
        {"2047 bytes", 2047, 2, false, 0xE146F114, false},
        {"one buffer", 2048, 1, false, 0xE146F114, true},
        {"a link of 0x1002", 2048, 2, true, 0xE146F10E, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        bed.clear_log();
        g().poke32(kOut, 0xdead);
        uint32_t result = 0;
        ASSERT_TRUE(bed.run_task([&](PPCContext* c) {
            uint32_t head = kLinks;
            if (k.buffers == 1) {
                g().poke32(kLinks, 0);
            } else {
                g().poke32(kLinks, k.bad_link ? 0x1002 : kLinks + 16);
                g().poke32(kLinks + 16, 0);
            }
            result = KernelBed::call_on(c, kNewDataStream, {kOut, head, k.size, 0, 8});
        }));
        ASSERT_TRUE(bed.settle());
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(g().peek32(kOut), 0u);
        EXPECT_EQ(bed.selectors(1, 84).size(), k.thread_made ? 1u : 0u);
        EXPECT_EQ(bed.selectors(1, 143).size(), k.thread_made ? 1u : 0u) << "the start signal freed once taken";
        EXPECT_EQ(bed.use(), before);
    }
}

TEST_F(StreamOnKernel, AStreamStartsAnswersRequestsAndClosesOnce) {
    const KernelUse before = bed.use();
    uint32_t err = 0, ds = 0, port = 0, looked_up = 0, bad_code = 0, first_wait = 0, second_sent = 0,
             status_port = 0, first_answer = 0, second_pending = 1, no_reply_port = 0, closed = 0, closed_again = 0;
    ASSERT_TRUE(bed.run_task([&](PPCContext* c) {
        ds = create(c, 2, 2048, &err);
        port = err;
        if (ds == 0) return;
        looked_up = KernelBed::call_on(c, kGetPort, {ds});
        Client cl;
        cl.make(c);
        g().poke32(request(0), 12);
        bad_code = KernelBed::call_on(c, kSendRequest, {cl.msgs[0], 0, ds, request(0)});
        first_wait = KernelBed::call_on(c, kWaitEnd, {cl.msgs[1], request(1), ds});
        second_sent = KernelBed::call_on(c, kWaitEnd, {cl.msgs[2], request(2), ds});
        status_port = KernelBed::call_on(c, kStatusPort, {cl.msgs[3], 0, ds, 0});
        first_answer = cl.answer(c, cl.msgs[1]);
        second_pending = kcall(c, kOrdGetMsg, {cl.port});
        // A message without a reply port.
        const uint32_t bare = kcall(c, kOrdCreateMsg, {0, 0, 0});
        no_reply_port = KernelBed::call_on(c, kStart, {bare, 0, ds, 0});
        kcall(c, kOrdDeleteItem, {bare});
        closed = KernelBed::call_on(c, kDispose, {cl.msgs[4], ds});
        closed_again = KernelBed::call_on(c, kDispose, {cl.msgs[5], ds});
        cl.drop(c);
        KernelBed::call_on(c, kDeleteBufferList, {chain});
    }));
    ASSERT_TRUE(bed.settle());
    ASSERT_NE(ds, 0u) << std::hex << err;
    EXPECT_GT(static_int(port), 0);
    EXPECT_EQ(looked_up, port);
    EXPECT_EQ(bad_code, 0xE146F112u);
    EXPECT_EQ(first_wait, 0u) << "an asynchronous request returns the send's result";
    EXPECT_EQ(second_sent, 0u);
    EXPECT_EQ(status_port, 0u);
    EXPECT_EQ(first_answer, 0xE146E101u) << "the replaced end-of-stream request is answered as cancelled";
    EXPECT_EQ(second_pending, 0u) << "the end-of-stream request held is not answered";
    EXPECT_EQ(no_reply_port, 0xE146F108u);
    EXPECT_EQ(closed, 0u);
    EXPECT_EQ(closed_again, 0u) << "a stream whose port is gone is not sent anything";
    EXPECT_EQ(bed.use(), before);
}

// A subscriber on the test thread: requests that reach it are held until it
// answers, and a request sent meanwhile starts once the held one is done.
TEST_F(StreamOnKernel, RequestsHeldBySubscriberAnswersAndTheOnesQueuedBehindThem) {
    HostPort sub(bed);
    const KernelUse before = bed.use();
    uint32_t err = 0, ds = 0;
    Client cl;
    ASSERT_TRUE(bed.start_task([&](PPCContext* c) {
        ds = create(c, 2, 2048, &err);
        if (ds == 0) return;
        cl.make(c);
        KernelBed::call_on(c, kSubscribe, {cl.msgs[0], request(0), ds, kTypeVideo, sub.item()});
        KernelBed::call_on(c, kStatusPort, {cl.msgs[1], request(1), ds, 0});
        g().poke32(0x384000, cl.answer(c, cl.msgs[0]));
        g().poke32(0x384004, cl.answer(c, cl.msgs[1]));
        // Stop while stopped still goes to the subscriber; a channel request
        // for a type nobody subscribed is answered at once.
        g().poke32(kChannel, 0x5555);
        g().poke32(0x384008, KernelBed::call_on(c, kGetChannel, {cl.msgs[2], 0, ds, 0x41424344, 3, kChannel}));
        g().poke32(0x38400c, KernelBed::call_on(c, kStop, {cl.msgs[3], 0, ds, 0}));
        g().poke32(0x384010, KernelBed::call_on(c, kStart, {cl.msgs[4], 0, ds, 0}));
        g().poke32(0x384014, KernelBed::call_on(c, kStart, {cl.msgs[4], 0, ds, 0}));
        g().poke32(0x384018, KernelBed::call_on(c, kDispose, {cl.msgs[5], ds}));
        cl.drop(c);
        KernelBed::call_on(c, kDeleteBufferList, {chain});
    }));
    struct Step {
        uint32_t opcode;
        int32_t answer;
    } steps[] = {{7, 0}, {6, 0x11}, {5, 0x22}, {8, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.opcode);
        const HostPort::Received m = sub.take();
        ASSERT_NE(m.msg, 0u);
        EXPECT_EQ(g().peek32(m.data), s.opcode);
        EXPECT_NE(g().peek32(m.data + 8), 0u) << "the message carries its request";
        EXPECT_EQ(m.size, 28u);
        sub.reply(m.msg, s.answer);
    }
    ASSERT_TRUE(bed.finish_task());
    ASSERT_TRUE(bed.settle());
    ASSERT_NE(ds, 0u) << std::hex << err;
    EXPECT_EQ(g().peek32(0x384000), 0u) << "subscribe";
    EXPECT_EQ(g().peek32(0x384004), 0u) << "the status-port request queued behind it";
    EXPECT_EQ(g().peek32(0x384008), 0xE146F10Cu) << "channel request without subscriber";
    EXPECT_EQ(g().peek32(kChannel), 0x5555u);
    EXPECT_EQ(g().peek32(0x38400c), 0x11u) << "stop while stopped answered with the subscriber's status";
    EXPECT_EQ(g().peek32(0x384010), 0x22u);
    EXPECT_EQ(g().peek32(0x384014), 0xE146F103u) << "start while running";
    EXPECT_EQ(g().peek32(0x384018), 0u) << "close";
    EXPECT_TRUE(sub.poll().msg == 0) << "nothing after the close";
    EXPECT_EQ(bed.use(), before);
}

}  // namespace

namespace {

// Requests that go to the data acquisition, with the test thread as the
// acquisition: connect held until answered, preroll reads of which those
// beyond the reserve carry the request, a go marker holding every later
// request until its answer, connect to the same port and to none.
TEST_F(StreamOnKernel, AcquisitionRequestsAreHeldUntilTheirAnswersAndInOrder) {
    HostPort acq(bed);
    const KernelUse before = bed.use();
    uint32_t err = 0, ds = 0, same = 1, none = 1, preroll_after = 1, closed = 1;
    std::vector<std::pair<uint32_t, uint32_t>> answers;  // message index, result
    Client cl;
    ASSERT_TRUE(bed.start_task([&](PPCContext* c) {
        ds = create(c, 4, 2048, &err);
        if (ds == 0) return;
        cl.make(c);
        KernelBed::call_on(c, kConnect, {cl.msgs[0], request(0), ds, acq.item()});
        KernelBed::call_on(c, kPreroll, {cl.msgs[1], request(1), ds, 1});
        KernelBed::call_on(c, kGoMarker, {cl.msgs[2], request(2), ds, 5, 0});
        KernelBed::call_on(c, kStatusPort, {cl.msgs[3], request(3), ds, 0});
        for (int i = 0; i < 4; ++i) {
            const uint32_t m = kcall(c, kOrdWaitPort, {cl.port, 0});
            uint32_t index = 0;
            while (index < 6 && cl.msgs[index] != m) ++index;
            answers.emplace_back(index, rd32(c, kcall(c, kOrdLookupItem, {m}) + 40));
        }
        same = KernelBed::call_on(c, kConnect, {cl.msgs[4], 0, ds, acq.item()});
        none = KernelBed::call_on(c, kConnect, {cl.msgs[4], 0, ds, 0});
        preroll_after = KernelBed::call_on(c, kPreroll, {cl.msgs[4], 0, ds, 0});
        closed = KernelBed::call_on(c, kDispose, {cl.msgs[5], ds});
        cl.drop(c);
        KernelBed::call_on(c, kDeleteBufferList, {chain});
    }));
    const HostPort::Received connect = acq.take();
    ASSERT_NE(connect.msg, 0u);
    EXPECT_EQ(connect.size, 32u);
    EXPECT_EQ(g().peek32(connect.data), 2u);
    EXPECT_EQ(g().peek32(connect.data + 8), request(0));
    EXPECT_EQ(g().peek32(connect.data + 16), acq.item());
    EXPECT_EQ(g().peek32(connect.data + 20), ds);
    EXPECT_EQ(g().peek32(connect.data + 24), 2048u);
    acq.reply(connect.msg, 0);
    // Four free buffers, a reserve of 1: the first three reads carry the
    // preroll. One answered end of file leaves the gathered status alone.
    std::vector<uint32_t> carried, buffers;
    for (int i = 0; i < 4; ++i) {
        const HostPort::Received read = acq.take();
        ASSERT_NE(read.msg, 0u);
        EXPECT_EQ(g().peek32(read.data), 0u);
        EXPECT_EQ(g().peek32(read.data + 24), 2048u);
        carried.push_back(g().peek32(read.data + 8));
        buffers.push_back(g().peek32(read.data + 20));
        acq.reply(read.msg, i == 0 ? static_cast<int32_t>(0xE146E016) : 0);
    }
    EXPECT_EQ(carried, (std::vector<uint32_t>{request(1), request(1), request(1), 0}));
    EXPECT_EQ(std::set<uint32_t>(buffers.begin(), buffers.end()).size(), 4u);
    const HostPort::Received go = acq.take();
    ASSERT_NE(go.msg, 0u);
    EXPECT_EQ(g().peek32(go.data), 1u);
    EXPECT_EQ(g().peek32(go.data + 8), request(2));
    EXPECT_EQ(g().peek32(go.data + 20), 5u);
    EXPECT_EQ(g().peek32(go.data + 24), 0x200u) << "the marker's time is asked for";
    acq.reply(go.msg, -7);
    ASSERT_TRUE(bed.finish_task());
    ASSERT_TRUE(bed.settle());
    ASSERT_NE(ds, 0u) << std::hex << err;
    EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {2, uint32_t(-7)}, {3, 0}}));
    EXPECT_EQ(same, 0u);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(preroll_after, 0u) << "no acquisition: nothing to read";
    EXPECT_EQ(closed, 0u);
    // Connecting to none sent the acquisition its disconnect (taken back
    // with the stream's records at the close): the seventh message to it.
    std::vector<uint32_t> to_acq;
    for (const auto& call : bed.selectors(1, 150))
        if (call.r(3) == acq.item()) to_acq.push_back(call.pc);
    EXPECT_EQ(to_acq, std::vector<uint32_t>(7, 0x673d0u));
    EXPECT_EQ(acq.poll().msg, 0u);
    EXPECT_EQ(bed.use(), before);
}

// A handler whose last send failed after an earlier one was counted: the
// held request keeps the handler's error. A preroll read that cannot be
// sent (the acquisition's port is gone) puts its buffer back.
TEST_F(StreamOnKernel, AHeldRequestKeepsItsHandlersErrorAndAFailedReadKeepsItsBuffer) {
    HostPort sub(bed);
    std::optional<HostPort> acq(std::in_place, bed);
    const uint32_t acq_port = acq->item();
    const KernelUse before = bed.use();
    uint32_t err = 0, ds = 0, dead_subscribed = 0, start = 0, connect = 1, preroll = 0, free_after = 0,
             free_head = 0, closed = 1;
    Client cl;
    ASSERT_TRUE(bed.start_task([&](PPCContext* c) {
        ds = create(c, 3, 2048, &err);
        if (ds == 0) return;
        cl.make(c);
        const uint32_t dead = kcall(c, kOrdCreateMsgPort, {0, 0, 0});
        kcall(c, kOrdDeleteItem, {dead});
        KernelBed::call_on(c, kSubscribe, {cl.msgs[0], request(0), ds, kTypeVideo, sub.item()});
        cl.answer(c, cl.msgs[0]);
        connect = KernelBed::call_on(c, kConnect, {cl.msgs[2], 0, ds, acq_port});
        preroll = KernelBed::call_on(c, kPreroll, {cl.msgs[3], 0, ds, 0});
        free_after = rd32(c, ds + 100);
        free_head = rd32(c, ds + 48);
        dead_subscribed = KernelBed::call_on(c, kSubscribe, {cl.msgs[0], 0, ds, 0x534e4453, dead});
        start = KernelBed::call_on(c, kStart, {cl.msgs[1], 0, ds, 0});
        KernelBed::call_on(c, kSubscribe, {cl.msgs[4], 0, ds, 0x534e4453, 0});
        closed = KernelBed::call_on(c, kDispose, {cl.msgs[5], ds});
        cl.drop(c);
        KernelBed::call_on(c, kDeleteBufferList, {chain});
    }));
    const uint32_t opcodes[] = {7, 11, 5, 8};  // opening, branch (new source), start, closing
    for (uint32_t op : opcodes) {
        SCOPED_TRACE(op);
        const HostPort::Received m = sub.take();
        ASSERT_NE(m.msg, 0u);
        EXPECT_EQ(g().peek32(m.data), op);
        sub.reply(m.msg, 0);
        if (op != 11) continue;
        // The connect: its message taken, the acquisition's port gone, then
        // answered.
        const HostPort::Received c = acq->take();
        ASSERT_NE(c.msg, 0u);
        EXPECT_EQ(g().peek32(c.data), 2u);
        acq.reset();
        EXPECT_EQ(m2k_reply_msg(bed.m2k(), c.msg, 0), 0);
    }
    ASSERT_TRUE(bed.finish_task());
    ASSERT_TRUE(bed.settle());
    ASSERT_NE(ds, 0u) << std::hex << err;
    EXPECT_LT(static_int(dead_subscribed), 0) << "the opening could not be sent";
    EXPECT_LT(static_int(start), 0) << "start: the live subscriber answered 0, the failed send's error stays";
    EXPECT_EQ(connect, 0u);
    EXPECT_LT(static_int(preroll), 0);
    EXPECT_EQ(free_after, 3u) << "the buffer whose read was not sent is free again";
    EXPECT_EQ(free_head, chain);
    EXPECT_EQ(closed, 0u);
    EXPECT_EQ(bed.use().tasks, 0u);
    KernelUse now = bed.use();
    EXPECT_EQ(now.ports + 1, before.ports) << "only the acquisition's port went";
}

}  // namespace
