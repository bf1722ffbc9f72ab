// The MPEG-video subscriber: its creation handshake and subscription, the
// context its thread builds, the request handlers and client operations,
// and the request loop on the real kernel (batches of eight, closing
// answered after teardown).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/os/gk_messages.h"
#include "support/bump_allocator.h"
#include "support/stream_request_stub.h"
#include "support/kernel_bed.h"

namespace {

using namespace tessel::testbed;

// These four run in a chain: kNew starts a thread at kThread, the thread has kInit build its
// context, and kRequests then serves the port.
constexpr uint32_t kNew = 0x164cb0, kThread = 0x164b88, kInit = 0x164a18, kRequests = 0x164850;
// The handlers stand in request-code order, from 0 for kData to 11 for kBranch; the loop tests
// rely on the same numbering.
constexpr uint32_t kData = 0x163f24, kGetChan = 0x164144, kSetChan = 0x16401c, kControl = 0x1644fc,
                   kSync = 0x16474c, kStartReq = 0x164668, kStopReq = 0x1646bc, kOpening = 0x1645f4,
                   kClosing = 0x1645fc, kEof = 0x164770, kAbort = 0x164648, kBranch = 0x1647a8;
constexpr uint32_t kNewThread = 0x16ac14, kNewMsgPort = 0x16aad0, kCreateMsgItem = 0x16ab34,
                   kOpenAudio = 0x173de8, kDSAlloc = 0x13b548, kDSFree = 0x13b5dc;
constexpr uint32_t kFMVOpen = 0x1651e4, kFMVClose = 0x165160, kSetSize = 0x165498;
constexpr uint32_t kInitChan = 0x165970, kStartChan = 0x165a10, kStopChan = 0x165a74, kFlushChan = 0x165aa8,
                   kCloseChan = 0x165b78, kEnqData = 0x165bec, kEnqBranch = 0x165c8c, kCreateWrites = 0x166414,
                   kDeleteWrites = 0x1663a4, kCreateReads = 0x166304, kDeleteReads = 0x166270,
                   kPrimeReads = 0x166538, kWriteDone = 0x1667fc, kReadDone = 0x1668f4, kFrameDone = 0x166798,
                   kDebugStats = 0x165d2c;
constexpr uint32_t kTask = 0x2101, kTaskRec = 0x401000, kSignal = 0x1000, kDs = 0x410000, kPort = 0x6001;
constexpr uint32_t kCtx = 0x500000, kMsg = 0x520000;
constexpr uint32_t kNone = 0xFFFFFFFF;  // not answered by the handler

// ---- creation --------------------------------------------------------------------

class MpegVideoCreation : public ::testing::Test {
public:
    void SetUp() override {
        // The creating task's priority is 100. kNew adds its second argument to it, so -2 starts
        // the thread at 98.
        g().poke8(kTaskRec + 10, 100);
        bed.kernel(163, [](PPCContext* c) {
            EXPECT_EQ(c->r[3], 0x105u);
            return kTask;
        });
        bed.kernel(34, [](PPCContext* c) { return c->r[3] == kTask ? kTaskRec : 0u; });
        // A signal mask of 0 is how the kernel reports that no signal is left.
        bed.kernel(144, [this](PPCContext*) { return signal; });
        bed.kernel(143, [this](PPCContext* c) {
            freed.push_back(c->r[3]);
            return 0u;
        });
        // Two places wait on signals and the program counter tells them apart. At 0x64d64 kNew
        // waits for its new thread, and woke can substitute another signal there; waits elsewhere
        // belong to the abort exchange and are counted.
        bed.kernel(166, [this](PPCContext* c) {
            if (c->pc == 0x64d64u) return woke ? woke : c->r[3];
            ++abort_waits;
            return c->r[3];
        });
        bed.fake(kNewThread, [this](PPCContext* c) {
            started = {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7]};
            const uint32_t block = c->r[8];
            // The start-up block is copied before the fake fills it in, so seen shows what kNew
            // itself had put there.
            for (uint32_t i = 0; i < 6; ++i) seen.push_back(g().peek32(block + 4 * i));
            // The fake plays the whole thread at once: it leaves a status at +16 and its port at
            // +20, as kInit does, and answers with the thread item or an error.
            g().poke32(block + 16, status);
            g().poke32(block + 20, kPort);
            c->r[3] = thread;
        });
    }
    TestGuest& g() { return bed.guest(); }

    TranslatedBed bed;
    // The stub takes bed in its initialiser, so it must stay declared after it.
    StreamRequestStub stream{bed, kDs, 0x402000};
    uint32_t signal = kSignal, woke = 0, status = 0, thread = 0x5000;
    int abort_waits = 0;
    std::vector<uint32_t> freed, started, seen;
};

TEST_F(MpegVideoCreation, StartsTheThreadWaitsForItAndSubscribesItsPort) {
    EXPECT_EQ(bed.call(kNew, {kDs, uint32_t(-2), 0x7777, 0x55}), kPort);
    EXPECT_EQ(started, (std::vector<uint32_t>{kThread, 4096, 98, 0x164DE8, 0}));
    // The status and port words start out as error values, so a thread that ended without
    // reporting would not be taken for a success.
    EXPECT_EQ(seen, (std::vector<uint32_t>{kTask, kSignal, kDs, 0x55, 0xE146F110, 0xFFFFFFFF}));
    // Subscribed through the stream's request port: code 5, the type and
    // the subscriber's port, with the caller's message.
    ASSERT_EQ(stream.requests.size(), 1u);
    EXPECT_EQ(stream.requests[0].code, 5u);
    EXPECT_EQ(stream.requests[0].item, 0x7777u);
    EXPECT_EQ(stream.requests[0].args[0], 0x4D505644u);
    EXPECT_EQ(stream.requests[0].args[1], kPort);
    // The start-up signal is needed for the handshake alone and goes back to the kernel on success
    // as well.
    EXPECT_EQ(freed, std::vector<uint32_t>{kSignal});
}

// The cases follow the order of the steps in kNew. Each result is the error of the step that
// failed, no subscription is sent, and the signal is freed in the cases where one was allocated.
TEST_F(MpegVideoCreation, FailuresAreReturnedAndTheSignalFreedOnlyWhenTaken) {
    struct Case {
        const char* name;
        uint32_t signal, thread, status, woke, result;
        bool thread_made, signal_freed;
    } cases[] = {
        {"no signal", 0, 0x5000, 0, 0, 0xE146F018, false, false},
        {"no thread", kSignal, 0xE146F006, 0, 0, 0xE146F006, true, true},
        {"other wake", kSignal, 0x5000, 0, 0x8000, 0xE146F107, true, true},
        {"start-up failed", kSignal, 0x5000, 0xD57B9017, 0, 0xD57B9017, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        freed.clear();
        started.clear();
        stream.requests.clear();
        signal = k.signal;
        thread = k.thread;
        status = k.status;
        // A nonzero woke makes the wait return a mask other than the awaited signal, which kNew
        // reports as 0xE146F107 whatever the status word says.
        woke = k.woke;
        EXPECT_EQ(bed.call(kNew, {kDs, 0, 0x7777, 0}), k.result);
        EXPECT_EQ(!started.empty(), k.thread_made);
        EXPECT_EQ(freed, k.signal_freed ? std::vector<uint32_t>{kSignal} : std::vector<uint32_t>{});
        EXPECT_TRUE(stream.requests.empty());
    }
}

TEST_F(MpegVideoCreation, AFailedSubscriptionEndsTheThreadBeforeReturning) {
    // The thread is already running when the stream refuses it. kNew must therefore send it an
    // abort and wait for the answer before it returns the stream's error.
    stream.answer = 0xE146F10A;
    // The port's signal comes back through the pointer in r3. It belongs to this exchange and has
    // to be freed separately from the start-up signal.
    bed.fake(kNewMsgPort, [this](PPCContext* c) {
        g().poke32(c->r[3], 0x4000);
        c->r[3] = 0x6100;
    });
    bed.fake(kCreateMsgItem, [](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x6100u);
        c->r[3] = 0x6200;
    });
    uint32_t request = 0;
    bed.kernel(150, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kPort);
        EXPECT_EQ(c->r[4], 0x6200u);
        EXPECT_EQ(c->r[6], 28u);
        // The request record is kept by address, to prove at the end that an abort was really
        // sent.
        request = c->r[5];
        EXPECT_EQ(g().peek32(request), 10u);  // abort
        EXPECT_EQ(g().peek32(request + 4), 0x6200u);
        return 0u;
    });
    int gets = 0;
    bed.kernel(146, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], 0x6100u);
        // The port is polled before each wait: two empty polls lead to two waits, and the third
        // poll finds the message.
        return ++gets < 3 ? 0u : 0x6200u;  // the thread's answer after two waits
    });
    std::vector<uint32_t> deleted;
    bed.kernel(164, [&](PPCContext* c) {
        deleted.push_back(c->r[3]);
        return 0u;
    });
    EXPECT_EQ(bed.call(kNew, {kDs, 0, 0x7777, 0}), 0xE146F10Au);
    EXPECT_NE(request, 0u);
    EXPECT_EQ(abort_waits, 2);
    // The message goes before the port it was created on.
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x6200, 0x6100}));
    // The start-up signal is freed first, before the subscription is tried, and the reply port's
    // signal after the abort has been answered.
    EXPECT_EQ(freed, (std::vector<uint32_t>{kSignal, 0x4000}));
}

// ---- the context -----------------------------------------------------------------

class MpegVideoInit : public ::testing::Test {
public:
    void SetUp() override {
        // The block is laid out as kNew leaves it: the creator's task, the signal to wake it with,
        // the stream, then the error values that stand until the context is built.
        g().poke32(kBlock, kTask);
        g().poke32(kBlock + 4, kSignal);
        g().poke32(kBlock + 8, kDs);
        g().poke32(kBlock + 16, 0xE146F110);
        g().poke32(kBlock + 20, 0xFFFFFFFF);
        bed.fake(kDSAlloc, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], 0x100u);
            c->r[3] = heap.alloc(c->r[3]);
        });
        bed.fake(kNewMsgPort, [this](PPCContext* c) {
            ++ports;
            // Ports are told apart by number: the first is 0x6001 with signal 0x200, the second
            // 0x6002 with signal 0x400. A fail_port of 0 matches neither, since counting starts at
            // 1.
            g().poke32(c->r[3], 0x100u << ports);
            c->r[3] = ports == fail_port ? 0xE146F00Fu : 0x6000 + ports;
        });
        bed.fake(kOpenAudio);
        bed.fake(kFMVOpen, [this](PPCContext* c) {
            opened = {c->r[3], c->r[4], c->r[5], c->r[6]};
            c->r[3] = open_result;
        });
        // Each entry in signals allows one successful allocation; once the vector is empty the
        // answer is 0. The length of the vector thus picks which allocation fails.
        bed.kernel(144, [this](PPCContext*) { return signals.empty() ? 0u : (signals.erase(signals.begin()), 0x800u); });
        bed.kernel(165, [this](PPCContext* c) {
            // The wake-up of the creator is expected from this one call site.
            EXPECT_EQ(c->pc, 0x64b64u);
            woken = {c->r[3], c->r[4]};
            return 0u;
        });
        bed.log_rows();
        for (uint32_t f : {kCreateWrites, kCreateReads, kDeleteReads, kDeleteWrites, kFMVClose, kDSFree}) bed.fake(f);
    }
    TestGuest& g() { return bed.guest(); }
    static constexpr uint32_t kBlock = 0x430000;

    TranslatedBed bed;
    BumpAllocator heap{bed.guest(), 0x600000};
    int ports = 0, fail_port = 0;
    uint32_t open_result = 0;
    std::vector<int> signals = {1, 1};
    std::vector<uint32_t> opened, woken;
};

TEST_F(MpegVideoInit, BuildsAnEmptyContextOnADeviceOpenedFor320By240At24Bits) {
    const uint32_t c = bed.call(kInit, {kBlock});
    ASSERT_EQ(c, 0x600000u);
    EXPECT_EQ(g().peek32(c + 0), 0x6001u);
    EXPECT_EQ(g().peek32(c + 4), 0x200u);
    EXPECT_EQ(g().peek32(c + 8), kDs);
    // The second port, at +160, is the one on which frames come back from the client; its signal
    // is at +164.
    EXPECT_EQ(g().peek32(c + 160), 0x6002u);
    EXPECT_EQ(bed.calls_to(kOpenAudio).size(), 1u) << "the audio folio is opened for the clock";
    EXPECT_EQ(g().peek32(c + 164), 0x400u);
    EXPECT_EQ(g().peek32(c + 104), 0x800u);
    EXPECT_EQ(g().peek32(c + 156), 0x800u);
    // Client port, depth, width, height and slot count begin at zero, which is how a context
    // without a client looks.
    for (uint32_t off : {36u, 176u, 180u, 184u, 188u}) EXPECT_EQ(g().peek32(c + off), 0u) << off;
    EXPECT_EQ(opened, (std::vector<uint32_t>{c + 40, 24, 320, 240}));
    // The status changes from its preset error to 0, and with the port beside it this is what kNew
    // reads once it is woken.
    EXPECT_EQ(g().peek32(kBlock + 16), 0u);
    EXPECT_EQ(g().peek32(kBlock + 20), 0x6001u);
    EXPECT_EQ(woken, (std::vector<uint32_t>{kTask, kSignal}));
    EXPECT_TRUE(bed.calls_to(kDSFree).empty());
    for (const uint32_t queues : {kCreateWrites, kCreateReads}) {
        const auto made = bed.calls_to(queues);
        ASSERT_EQ(made.size(), 1u) << std::hex << queues;
        EXPECT_EQ(made[0].r(3), c);
    }
}

TEST_F(MpegVideoInit, AFailureIsReportedAfterTheCleanUp) {
    // The allocation counts give away the order of the steps: with the device or the frame port
    // failing, no signal has been asked for yet. The first port exists in these cases, so it is
    // still reported at +20.
    struct Case {
        const char* name;
        int fail_port, signals;
        uint32_t open, status, port;
        size_t allocs;  // signals asked for: none after the first refused
    } cases[] = {
        {"device", 0, 2, 0xD57B900D, 0xD57B900D, 0x6001, 0},
        {"frame port", 2, 2, 0, 0xE146F00F, 0x6001, 0},
        {"first signal", 0, 0, 0, 0xE146F018, 0x6001, 1},
        {"second signal", 0, 1, 0, 0xE146F018, 0x6001, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ports = 0;
        fail_port = k.fail_port;
        open_result = k.open;
        signals.assign(size_t(k.signals), 1);
        // The allocator starts over at the same address, so each case can expect its context at
        // 0x600000.
        heap.restart(0x600000);
        bed.clear_log();
        EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
        EXPECT_EQ(g().peek32(kBlock + 16), k.status);
        EXPECT_EQ(g().peek32(kBlock + 20), k.port);
        EXPECT_EQ(bed.selectors(1, 144).size(), k.allocs);
        ASSERT_EQ(bed.calls_to(kDSFree).size(), 1u);
        EXPECT_EQ(bed.calls_to(kDSFree)[0].r(3), 0x600000u);
        // The size must match the allocation. 468 bytes just cover the last field used here, the
        // byte for the kind at 464.
        EXPECT_EQ(bed.calls_to(kDSFree)[0].r(4), 468u);
        // The clean-up closes the device even in the case where opening it failed.
        EXPECT_EQ(bed.calls_to(kFMVClose).size(), 1u);
        EXPECT_EQ(woken, (std::vector<uint32_t>{kTask, kSignal}));
    }
    // Without memory there is no context to clean up, and the status is the out-of-memory code
    // 0xE146F006.
    heap.fail_at = heap.count + 1;
    EXPECT_EQ(bed.call(kInit, {kBlock}), 0u);
    EXPECT_EQ(g().peek32(kBlock + 16), 0xE146F006u);
}

// ---- handlers ------------------------------------------------------------------------

class MpegVideoHandlers : public ::testing::Test {
public:
    void SetUp() override {
        // Enabled but not started: the client operations are accepted in this state and refused
        // once bit 1 is set.
        g().poke32(kCtx + 12, 0x10001);
        g().poke32(kCtx + 36, 0x5555);
        bed.log_rows();
        for (uint32_t f : {kDeleteReads, kCreateReads, kStartChan, kPrimeReads, kReadDone})
            bed.fake(f, [](PPCContext* c) { c->r[3] = 0; });
        bed.fake(kSetSize, [this](PPCContext* c) {
            sized = {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7]};
            c->r[3] = size_result;
        });
        bed.fake(kFlushChan, [this](PPCContext* c) {
            // The status is sampled during the flush, because the order matters: the channel must
            // still be enabled while it is being flushed.
            flush_saw_enabled = (g().peek32(kCtx + 12) & 1) != 0;
            c->r[3] = 0;
        });
        // Items 0x3000 to 0x300F have records 0x80 bytes apart; any other item has none and counts
        // as missing.
        bed.kernel(34, [](PPCContext* c) { return c->r[3] >= 0x3000 && c->r[3] < 0x3010 ? 0x440000 + 0x80 * (c->r[3] - 0x3000) : 0u; });
    }
    TestGuest& g() { return bed.guest(); }
    // Handlers are called directly, so the request's code word is left unset and just its
    // arguments at +16, +20 and +24 are filled in.
    uint32_t request(uint32_t fn, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        g().poke32(kMsg + 16, a1);
        g().poke32(kMsg + 20, a2);
        g().poke32(kMsg + 24, a3);
        return bed.call(fn, {kCtx, kMsg});
    }
    // Client frames in place: two bitmaps of 160 x 120.
    void dirty_client() {
        g().poke32(kCtx + 180, 160);
        g().poke32(kCtx + 184, 120);
        g().poke32(kCtx + 176, 16);
        g().poke32(kCtx + 188, 2);
        g().poke8(kCtx + 464, 1);
        g().poke32(kCtx + 192, 0x3000);
        // One word of a buffer slot is dirtied beside the bitmap slot, so a flush that cleared the
        // table of the current kind alone would be noticed.
        g().poke32(kCtx + 368 + 4, 99);
    }
    bool client_flushed() {
        // The client port at +36 is left out on purpose: replacing the frames keeps it, and
        // control code 0 is what clears it.
        for (uint32_t off : {176u, 180u, 184u, 188u, 192u, 368u + 4}) if (g().peek32(kCtx + off) != 0) return false;
        return g().peek8(kCtx + 464) == 0;
    }

    TranslatedBed bed;
    std::vector<uint32_t> sized;
    uint32_t size_result = 0;
    bool flush_saw_enabled = false;
};

TEST_F(MpegVideoHandlers, FrameBitmapsKeepFourAndTheFirstDecidesSizeAndDepth) {
    const uint32_t block = 0x450000, array = 0x451000;
    // Six bitmaps are offered for four slots. A fifth would be written at 192 + 4 * 44 = 368, on
    // top of the first buffer slot, so the count has to be cut to 4.
    g().poke32(block, 6);
    g().poke32(block + 4, array);
    for (uint32_t i = 0; i < 6; ++i) {
        g().poke32(array + 44 * i, 0x3000 + i);
        g().poke32(array + 44 * i + 4, 0xA0 + i);
        g().poke32(array + 44 * i + 8, 0xEEEE);
    }
    g().poke32(0x440000 + 36, 352);
    g().poke32(0x440000 + 40, 240);
    // Type 2 in the first bitmap's record selects 24 bits, and its 352 by 240 becomes the size
    // asked of the device.
    g().poke32(0x440000 + 80, 2);
    EXPECT_EQ(request(kControl, 3, block), 0u);
    EXPECT_EQ(g().peek32(kCtx + 188), 4u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(g().peek32(kCtx + 192 + 44 * i), i < 4 ? 0x3000 + i : 0u) << i;
        EXPECT_EQ(g().peek32(kCtx + 192 + 44 * i + 4), i < 4 ? 0xA0 + i : 0u) << i;
        // Two words are taken from each 44-byte entry; the third, 0xEEEE, must not reach the slot,
        // where +8 stays zero.
        EXPECT_EQ(g().peek32(kCtx + 192 + 44 * i + 8), 0u) << i;
    }
    EXPECT_EQ(g().peek8(kCtx + 464), 1u);
    EXPECT_EQ(sized, (std::vector<uint32_t>{kCtx + 40, 24, 352, 240, 0}));
    EXPECT_EQ(bed.calls_to(kCreateReads).size(), 1u);
    // Type other than 2: 16 bits. A missing bitmap item: flushed, 0xE146F001.
    g().poke32(0x440000 + 80, 1);
    EXPECT_EQ(request(kControl, 3, block), 0u);
    EXPECT_EQ(g().peek32(kCtx + 176), 16u);
    // The missing item is the third, after two good ones, so the failure must also undo slots that
    // were already filled.
    g().poke32(array + 44 * 2, 0x9999);
    EXPECT_EQ(request(kControl, 3, block), 0xE146F001u);
    EXPECT_TRUE(client_flushed());
    EXPECT_EQ(g().peek32(kCtx + 36), 0x5555u);
    // A block of no bitmaps, like no block, only flushes: nothing is sized
    // or queued.
    const size_t reads = bed.calls_to(kCreateReads).size();
    g().poke32(block, 0);
    sized.clear();
    EXPECT_EQ(request(kControl, 3, block), 0u);
    EXPECT_TRUE(sized.empty());
    EXPECT_EQ(bed.calls_to(kCreateReads).size(), reads);
}

TEST_F(MpegVideoHandlers, FrameBuffersTakeTheBlocksAddressesOrRefuseADepth) {
    const uint32_t block = 0x450000;
    // The block holds a count, the size of one buffer, the depth and then the addresses. Width and
    // height are not in it, and the context takes 320 by 240.
    const uint32_t words[] = {2, 0x26000, 16, 0x800000, 0x900000};
    for (uint32_t i = 0; i < 5; ++i) g().poke32(block + 4 * i, words[i]);
    EXPECT_EQ(request(kControl, 2, block), 0u);
    EXPECT_EQ(g().peek32(kCtx + 180), 320u);
    EXPECT_EQ(g().peek32(kCtx + 184), 240u);
    EXPECT_EQ(g().peek32(kCtx + 176), 16u);
    EXPECT_EQ(g().peek32(kCtx + 188), 2u);
    EXPECT_EQ(g().peek32(kCtx + 368), 0x800000u);
    EXPECT_EQ(g().peek32(kCtx + 372), 0x26000u);
    // The second slot begins at 368 + 24 = 392. Both slots get the same size, since the block
    // gives one for all its buffers.
    EXPECT_EQ(g().peek32(kCtx + 392), 0x900000u);
    EXPECT_EQ(g().peek32(kCtx + 396), 0x26000u);
    EXPECT_EQ(g().peek8(kCtx + 464), 0u);
    EXPECT_EQ(sized, (std::vector<uint32_t>{kCtx + 40, 16, 320, 240, 0}));
    // Old bitmap frames are put in place first, so the refused depth has something to clear.
    dirty_client();
    g().poke32(block + 8, 32);
    EXPECT_EQ(request(kControl, 2, block), 0xE146F11Bu);
    EXPECT_TRUE(client_flushed());
    // The device refusing the size flushes the client too.
    g().poke32(block + 8, 24);
    // Depth 24 is accepted here, so the error comes from the device and is passed on unchanged.
    size_result = 0xD57B9017;
    EXPECT_EQ(request(kControl, 2, block), 0xD57B9017u);
    EXPECT_TRUE(client_flushed());
    EXPECT_EQ(g().peek32(kCtx + 36), 0x5555u);
    // No block, or a block of no buffers, only flushes and answers 0.
    size_result = 0;
    sized.clear();
    g().poke32(block, 0);
    for (uint32_t b : {0u, block}) {
        dirty_client();
        EXPECT_EQ(request(kControl, 2, b), 0u) << b;
        EXPECT_TRUE(client_flushed()) << b;
    }
    EXPECT_TRUE(sized.empty());
}

// Closing and abort close channel 0: its status is cleared and the
// handler's own status is 0.
TEST_F(MpegVideoHandlers, ClosingAndAbortCloseChannelZero) {
    for (uint32_t fn : {kClosing, kAbort}) {
        SCOPED_TRACE(fn == kClosing ? "closing" : "abort");
        g().poke32(kCtx + 12, 0x10001);
        const size_t flushes = bed.calls_to(kFlushChan).size();
        EXPECT_EQ(request(fn), 0u);
        // The whole status word is cleared, including bit 16, which an ordinary disable through
        // kSetChan leaves alone.
        EXPECT_EQ(g().peek32(kCtx + 12), 0u);
        EXPECT_EQ(bed.calls_to(kFlushChan).size(), flushes + 1);
    }
}

TEST_F(MpegVideoHandlers, FlushClientIsRefusedWhileTheChannelRuns) {
    dirty_client();
    // With bit 1 set the frames may be in use, so control codes 0, 2 and 3 must fail before they
    // touch any slot.
    g().poke32(kCtx + 12, 0x10003);
    EXPECT_EQ(request(kControl, 0), 0xE146F11Au);
    EXPECT_EQ(request(kControl, 2, 0x450000), 0xE146F11Au);
    // New frame bitmaps are refused too, before any is taken.
    g().poke32(0x451000, 1);
    g().poke32(0x451004, 0x452000);
    // The bitmap offered is a valid item, so the refusal can come from the running channel and not
    // from a failed lookup.
    g().poke32(0x452000, 0x3001);
    EXPECT_EQ(request(kControl, 3, 0x451000), 0xE146F11Au);
    EXPECT_EQ(g().peek32(kCtx + 192), 0x3000u);
    EXPECT_EQ(g().peek32(kCtx + 188), 2u);
    EXPECT_EQ(g().peek32(kCtx + 36), 0x5555u);
    EXPECT_TRUE(bed.calls_to(kDeleteReads).empty());
    g().poke32(kCtx + 12, 0x10001);
    EXPECT_EQ(request(kControl, 0), 0u);
    EXPECT_TRUE(client_flushed());
    // Code 0 drops the port along with the frames, unlike the flushes that codes 2 and 3 perform.
    EXPECT_EQ(g().peek32(kCtx + 36), 0u);
    g().poke32(0x450000, 0x6789);
    EXPECT_EQ(request(kControl, 1, 0x450000), 0u);
    EXPECT_EQ(g().peek32(kCtx + 36), 0x6789u);
    // Control codes outside 0 to 3 are ignored and answered with 0.
    EXPECT_EQ(request(kControl, 4, 0x450000), 0u);
    EXPECT_EQ(request(kControl, 0xFFFFFFFF, 0x450000), 0u);
}

TEST_F(MpegVideoHandlers, SetChannelChangesOnlyClientBitsAndStartsOrFlushes) {
    // The arguments are channel, value and mask. Channel 0 is the one that exists here, so channel
    // 1 is refused and the status stays as it was.
    EXPECT_EQ(request(kSetChan, 1, 0xFFFFFFFF, 0xFFFFFFFF), 0xE146F119u);
    EXPECT_EQ(request(kGetChan, 1), 0xE146F119u);
    EXPECT_EQ(g().peek32(kCtx + 12), 0x10001u);
    // Bit 0 unchanged: the client bits are stored, bits 1-16 are not.
    EXPECT_EQ(request(kSetChan, 0, 0xABCE0003, 0xFFFFFFFF), 0u);
    // From 0x00010001 with value 0xABCE0003 under a full mask, bits 17 to 31 become those of
    // 0xABCE0000, bit 16 keeps its old 1, and bit 1 of the value is not stored: 0xABCF0001.
    EXPECT_EQ(g().peek32(kCtx + 12), 0xABCF0001u);
    EXPECT_EQ(request(kGetChan, 0), 0xABCF0001u);
    EXPECT_TRUE(bed.calls_to(kStartChan).empty());
    // 1 -> 0: flushed while still enabled, then cleared.
    EXPECT_EQ(request(kSetChan, 0, 0, 1), 0u);
    EXPECT_TRUE(flush_saw_enabled);
    EXPECT_EQ(g().peek32(kCtx + 12), 0xABCF0000u);
    // 0 -> 1: started, current channel 0.
    g().poke32(kCtx + 32, 7);
    EXPECT_EQ(request(kSetChan, 0, 1, 1), 0u);
    EXPECT_EQ(bed.calls_to(kStartChan).size(), 1u);
    EXPECT_EQ(g().peek32(kCtx + 32), 0u);
}

TEST_F(MpegVideoHandlers, StopStartAndBranchUseTheirOptionBits) {
    bed.fake(kStopChan, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kEnqBranch, [](PPCContext* c) { c->r[3] = 0; });
    std::vector<uint32_t> replies;
    bed.kernel(147, [&](PPCContext* c) {
        replies.push_back(c->r[4]);
        return 0u;
    });
    // With option bit 0 set a stop flushes, passing 1 as the third argument; without it the
    // channel is merely stopped. A start with the same bit flushes with 0 instead.
    EXPECT_EQ(request(kStopReq, 1), 0u);
    EXPECT_EQ(bed.calls_to(kFlushChan).back().r(4), 0u);  // channel 0
    EXPECT_EQ(bed.calls_to(kFlushChan).back().r(5), 1u);
    EXPECT_EQ(request(kStopReq, 0), 0u);
    EXPECT_EQ(bed.calls_to(kStopChan).size(), 1u);
    EXPECT_EQ(request(kStartReq, 1), 0u);
    EXPECT_EQ(bed.calls_to(kFlushChan).size(), 2u);
    EXPECT_EQ(bed.calls_to(kFlushChan).back().r(4), 0u);  // channel 0
    EXPECT_EQ(bed.calls_to(kFlushChan).back().r(5), 0u);
    // A start also looks at completed reads at once, so pictures decoded while the channel was
    // stopped need not wait for another completion.
    EXPECT_EQ(bed.calls_to(kReadDone).size(), 1u);
    EXPECT_EQ(request(kSync), 0u);
    EXPECT_EQ(bed.calls_to(kFlushChan).size(), 3u);
    EXPECT_EQ(request(kBranch, 0, 5), 0u);  // queued like an end of stream
    EXPECT_EQ(bed.calls_to(kEnqBranch).size(), 1u);
    // A queued branch keeps its message unanswered; the flushed one below is answered by the
    // handler itself.
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(request(kBranch, 1, 5), 0u);  // flushed and answered at once
    EXPECT_EQ(replies, std::vector<uint32_t>{0});
    EXPECT_EQ(bed.calls_to(kPrimeReads).size(), 3u);  // start, sync, flushed branch
}

TEST_F(MpegVideoHandlers, DataByChunkKind) {
    std::vector<uint32_t> replies;
    bed.kernel(147, [&](PPCContext* c) {
        replies.push_back(c->r[4]);
        return 0u;
    });
    // Queuing is faked and answers nothing, so a reply seen in this test comes from the data
    // handler itself.
    bed.fake(kEnqData, [](PPCContext* c) { c->r[3] = 0; });
    const uint32_t ch = 0x460000;
    g().poke32(kMsg + 16, ch);
    struct Case {
        uint32_t size, subtype, channel, reply;
        bool queued;
    } cases[] = {
        {19, 0x4652414D, 0, 0, false},           // too short: answered 0
        {20, 0x4652414D, 0, kNone, true},        // 'FRAM', its header alone: queued
        {64, 0x4652414D, 0, kNone, true},        // 'FRAM'
        {64, 0x46524D5B, 0, kNone, true},        // 'FRM['
        {64, 0x46524D5D, 0, kNone, true},        // 'FRM]'
        {32, 0x56484452, 1, 0xE146F119, false},  // 'VHDR' on channel 1
        {32, 0x56484452, 0, 0, false},           // 'VHDR'
        {64, 0x41424344, 0, 0, false},           // anything else
    };
    for (const Case& k : cases) {
        replies.clear();
        // The call log keeps growing over the cases, so the difference is what counts.
        const size_t before = bed.calls_to(kEnqData).size();
        g().poke32(ch + 4, k.size);
        g().poke32(ch + 12, k.channel);
        g().poke32(ch + 16, k.subtype);
        g().poke32(ch + 28, 3003);
        bed.call(kData, {kCtx, kMsg});
        EXPECT_EQ(bed.calls_to(kEnqData).size() - before, k.queued ? 1u : 0u) << std::hex << k.subtype;
        if (k.reply == kNone)
            EXPECT_TRUE(replies.empty());
        else
            EXPECT_EQ(replies, std::vector<uint32_t>{k.reply}) << std::hex << k.subtype;
    }
}

// ---- the request loop on the real kernel ------------------------------------------------

class MpegVideoLoop : public ::testing::Test {
public:
    static constexpr uint32_t kRecords = 0x530000;

    void SetUp() override {

        M2Kernel* k = bed.m2k();
        port = gk_CreateMsgPort();
        reply_port = gk_CreateMsgPort();
        // Kernel errors are negative as signed values, so a positive item means the port was made.
        ASSERT_GT(static_cast<int32_t>(port), 0);
        uint32_t mask = 0;
        ASSERT_EQ(m2k_msgport_info(k, port, &mask, nullptr), 0);
        g().poke32(kCtx, port);
        // The loop waits on these masks, so they must come from the real kernel: the port's own at
        // +4, the write completion at +104 and two others at +156 and +164.
        g().poke32(kCtx + 4, mask);
        g().poke32(kCtx + 104, write_sig = bed.alloc_signal());
        g().poke32(kCtx + 156, bed.alloc_signal());
        g().poke32(kCtx + 164, bed.alloc_signal());
        bed.kernel(147, [this](PPCContext* c) {
            // The reply is logged with the code read from the request record. That record must
            // therefore still be intact when the answer is sent, even after the context is gone.
            order.push_back("reply:" + std::to_string(g().peek32(c->r[5])) + "=" + std::to_string(int32_t(c->r[4])));
            return 0u;
        });
        const uint32_t handlers[] = {kData, kGetChan, kSetChan, kControl, kSync, kStartReq,
                                     kStopReq, kOpening, kClosing, kEof, kAbort, kBranch};
        // The position in the array is the request code, so an entry moved here would be logged
        // under another number.
        for (uint32_t code = 0; code < 12; ++code)
            bed.fake(handlers[code], [this, code](PPCContext* c) {
                order.push_back("h" + std::to_string(code));
                // The signal is raised inside the eighth start, while a ninth is already waiting.
                // The log then shows whether the loop checks completions between batches or
                // empties the port first.
                if (code == 5 && ++starts == 8) bed.send_signal(write_sig);
                // Code 1 returns a status and not an error, so its reply proves that the handler's
                // result is passed through.
                c->r[3] = code == 1 ? 0x10001 : 0;
            });
        for (auto [fn, name] : {std::pair{kWriteDone, "write"}, {kReadDone, "read"}, {kFrameDone, "frame"},
                                {kDeleteReads, "reads-"}, {kDeleteWrites, "writes-"}, {kFMVClose, "close"},
                                {kDSFree, "free"}})
            bed.fake(fn, [this, name = std::string(name)](PPCContext*) { order.push_back(name); });
    }
    TestGuest& g() { return bed.guest(); }
    // Sends a request with code (record n; its own word at +24 is n).
    void send(uint32_t n, uint32_t code) {
        const uint32_t rec = kRecords + 32 * n;
        const uint32_t item = gk_CreateMsg(0, 0, reply_port);
        g().poke32(rec, code);
        g().poke32(rec + 4, item);
        ASSERT_EQ(gk_SendMsg(port, item, rec, 28), 0u);
    }
    KernelBed bed;
    uint32_t port = 0, reply_port = 0, write_sig = 0;
    int starts = 0;
    std::vector<std::string> order;
};

TEST_F(MpegVideoLoop, EightRequestsABatchWithTheCompletionChecksBetween) {
    // Nine starts are one more than a batch: eight are handled, then the raised write completion,
    // then the ninth.
    for (uint32_t n = 0; n < 9; ++n) send(n, 5);
    send(9, 8);   // closing
    send(10, 5);  // in the same call as the closing
    // No handler has code 12, so it is answered with 0 and leaves no handler entry in the log.
    send(11, 12);
    send(12, 7);  // still taken in the same call
    // The prepared context is handed over in place of a built one, which lets the whole thread
    // routine run on it.
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = kCtx; });
    bed.call(kThread, {0, 0x430000});
    std::vector<std::string> want;
    for (int i = 0; i < 8; ++i) {
        want.push_back("h5");
        want.push_back("reply:5=0");
    }
    // The read and frame routines do not appear, because their signals were never raised.
    want.push_back("write");
    for (const char* s : {"h5", "reply:5=0", "h8", "h5", "reply:5=0", "reply:12=0", "h7", "reply:7=0"})
        want.push_back(s);
    // Reads and writes gone, the device closed, the context freed; then the
    // closing is answered.
    for (const char* s : {"reads-", "writes-", "close", "free", "reply:8=0"}) want.push_back(s);
    // The closing is answered last, so whoever sent it can rely on the reads, the writes, the
    // device and the context being gone.
    EXPECT_EQ(order, want);
}

TEST_F(MpegVideoLoop, AFailedStartUpEndsTheThreadWithoutAWait) {
    bed.fake(kInit, [](PPCContext* c) { c->r[3] = 0; });
    EXPECT_EQ(bed.call(kThread, {0, 0x430000}), 0u);
    EXPECT_TRUE(order.empty());
    // With no context there are no signals to wait for; a wait here would never end.
    EXPECT_TRUE(bed.selectors(1, 166).empty());
}

}  // namespace

TEST_F(MpegVideoLoop, EachCodeReachesItsOwnHandlerAndIsAnsweredByItsKind) {
    // Data, end of stream and branch answer for themselves; closing and
    // abort are held for the end; the rest are answered with the status.
    for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 9u}) send(code, code);
    bed.call(kRequests, {kCtx, 0x430000});
    // 65537 is 0x10001, the status returned for code 1. Codes 0 and 9 show no reply, as their
    // handlers keep the message.
    EXPECT_EQ(order, (std::vector<std::string>{"h0", "h1", "reply:1=65537", "h2", "reply:2=0", "h3", "reply:3=0", "h4",
                                               "reply:4=0", "h6", "reply:6=0", "h7", "reply:7=0", "h9"}));
    order.clear();
    // The word that heads the chain of held requests must be zero at the start, as it is used to
    // find whether one is held already.
    g().poke32(0x430000, 0);
    for (uint32_t code : {11u, 10u, 8u}) send(code, code);
    bed.call(kRequests, {kCtx, 0x430000});
    EXPECT_EQ(order, (std::vector<std::string>{"h11", "h10", "h8"}));
    EXPECT_EQ(g().peek32(0x430000), kRecords + 32 * 10);
    // Held requests are linked through +12 in order of arrival: the abort came first and heads the
    // chain, and the closing follows it.
    EXPECT_EQ(g().peek32(kRecords + 32 * 10 + 12), kRecords + 32 * 8);
}
