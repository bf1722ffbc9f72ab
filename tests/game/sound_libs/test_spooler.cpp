// The sound spooler on the real kernel and audio folio, the mixer on its
// diagnostic clock: buffers play gap-free in queue order, their cues come
// back to the creating task, and every list move reports to the buffer
// function.
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace {
using namespace sound_libs_test;

constexpr uint32_t kData = 0x600000;
constexpr uint32_t kBufferBytes = 2000;  // 500 stereo 16-bit frames

class SpoolerTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        // A 16-bit big-endian ramp 1, 2, 3, ... over four buffers.
        for (uint32_t i = 0; i < 4 * kBufferBytes / 2; ++i) bed.guest().poke16(kData + 2 * i, static_cast<uint16_t>(i + 1));
    }
    // Plays ticks, keeping the output.
    void listen(int ticks) {
        const std::vector<int16_t> out = play(ticks);
        output.insert(output.end(), out.begin(), out.end());
    }
    // Requests a buffer, points it at buffer b of the ramp and sends it;
    // returns the node.
    uint32_t send(PPCContext* c, uint32_t sp, uint32_t b) {
        const uint32_t n = on(c, kSsplRequestBuffer, {sp});
        EXPECT_NE(n, 0u);
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, n, kData + kBufferBytes * b, kBufferBytes}), 0u);
        // The same values again change nothing and answer 0.
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, n, kData + kBufferBytes * b, kBufferBytes}), 0u);
        const uint32_t mask = on(c, kSsplSendBuffer, {sp, n});
        EXPECT_EQ(mask, rd32(c, n + node::kSignal));
        return n;
    }
    // Names the spooler's error texts: each (address, text), and the library.
    void name_texts(std::initializer_list<std::pair<uint32_t, const char*>> texts) {
        bed.guest().poke_string(0x171214, "spooler");
        for (const auto& [at, text] : texts) bed.guest().poke_string(at, text);
    }
    // Audio calls of these ordinals are refused (given no item) while
    // refuse holds their ordinal and spare says nothing against it.
    void refusable(std::initializer_list<uint32_t> ordinals, bool (*spare)(uint32_t, PPCContext*) = nullptr) {
        for (uint32_t ordinal : ordinals)
            bed.before_selector(6, ordinal, [this, ordinal, spare](PPCContext* c) {
                if (refuse == ordinal && !(spare && spare(ordinal, c))) c->r[3] = 0x7FFF;
            });
    }
    // The spooler's error line for text whom and error err.
    static std::string error_line(const std::string& whom, uint32_t err) {
        return "who=<null> what=spooler whom=" + whom + " err=" + std::to_string(static_cast<int32_t>(err));
    }
    std::vector<int16_t> output;
    uint32_t refuse = 0;  // the audio ordinal refused now
};

TEST_F(SpoolerTest, ThreeBuffersPlayGaplessAndCompleteInOrder) {
    const uint32_t inst = instrument();
    uint32_t sp = 0, processed = 0, status_started = 0;
    std::vector<uint32_t> nodes;
    Script& s = start_task([&](PPCContext* c) {
        sp = on(c, kSsplCreateSoundSpooler, {3, inst});
        if (sp == 0) return;
        on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
        EXPECT_EQ(on(c, kSsplStartSpoolerTags, {sp, 0}), 0u);
        for (uint32_t b = 0; b < 3; ++b) nodes.push_back(send(c, sp, b));
        status_started = on(c, kSsplGetSpoolerStatus, {sp});
        checkpoint(c, 1);
        uint32_t got = 0;
        while (got != rd32(c, sp + spooler::kSignalMask)) got |= wait_signal(rd32(c, sp + spooler::kSignalMask));
        processed = on(c, kSsplProcessSignals, {sp, got, 0});
    });
    ASSERT_TRUE(reached(s, 1));
    ASSERT_NE(sp, 0u);
    EXPECT_EQ(status_started, kStatusActive | kStatusStarted);
    listen(3);  // 2,205 frames: all 1,500 play
    resume(s);
    ASSERT_TRUE(wait_for([&] { return s.done.load(); }));

    EXPECT_EQ(processed, 3u);
    // The first buffer started on send (the queue was dry while started).
    using M = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(messages, (M{{nodes[0], kMsgRestarted}, {nodes[0], kMsgEnded}, {nodes[1], kMsgNext},
                           {nodes[1], kMsgEnded}, {nodes[2], kMsgNext}, {nodes[2], kMsgEnded}}));
    // The mixer played the ramp in order, no gap or repeat at the joins.
    ASSERT_GE(output.size(), 2u * 1501);
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(output[i], static_cast<int16_t>(i + 1)) << "sample " << i;
    EXPECT_EQ(output[3000], 0);
    // The three cue signals are distinct task signals of bits 8..30.
    const uint32_t mask = rd32(ctx(), sp + spooler::kSignalMask);
    EXPECT_EQ(__builtin_popcount(mask), 3);
    EXPECT_EQ(mask & 0x800000FFu, 0u);
    EXPECT_EQ(on(ctx(), kSsplGetSpoolerStatus, {sp}), kStatusStarted) << "nothing queued any more";
}

// The tag-list form of the start, with no tags, starts the spooler as the
// plain one does and returns to its caller as any call does.
TEST_F(SpoolerTest, TheTagListStartStartsAnEmptySpooler) {
    constexpr uint32_t kStartTagsVA = 0x171430;
    const uint32_t inst = instrument();
    uint32_t result = 1, status = 0;
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        result = on(c, kStartTagsVA, {sp, 0});
        status = on(c, kSsplGetSpoolerStatus, {sp});
        on(c, kSsplDeleteSoundSpooler, {sp});
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(status, kStatusStarted);
}

TEST_F(SpoolerTest, BuffersSentBeforeTheStartPlayAfterIt) {
    const uint32_t inst = instrument();
    uint32_t sp = 0, n0 = 0;
    Script& s = start_task([&](PPCContext* c) {
        sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
        n0 = send(c, sp, 0);
        send(c, sp, 1);
        checkpoint(c, 1);  // nothing plays while stopped
        EXPECT_EQ(on(c, kSsplStartSpoolerTags, {sp, 0}), 0u);
        checkpoint(c, 2);
    });
    ASSERT_TRUE(reached(s, 1));
    listen(1);
    EXPECT_EQ(output[0], 0) << "a stopped spooler starts nothing";
    EXPECT_TRUE(messages.empty());
    resume(s);
    ASSERT_TRUE(reached(s, 2));
    output.clear();
    listen(2);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(output[i], static_cast<int16_t>(i + 1)) << "sample " << i;
    using M = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(messages, (M{{n0, kMsgStarted}}));
    resume(s);
}

TEST_F(SpoolerTest, ABufferSentAfterItsPredecessorEndedIsRestarted) {
    const uint32_t inst = instrument();
    uint32_t sp = 0, a = 0, b = 0, processed = 0;
    Script& s = start_task([&](PPCContext* c) {
        sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
        on(c, kSsplStartSpoolerTags, {sp, 0});
        a = send(c, sp, 0);
        checkpoint(c, 1);  // a plays out; its cue is pending, not processed
        messages.clear();
        b = send(c, sp, 1);
        checkpoint(c, 2);
        uint32_t got = 0;
        const uint32_t both = rd32(c, a + node::kSignal) | rd32(c, b + node::kSignal);
        while (got != both) got |= wait_signal(both);
        processed = on(c, kSsplProcessSignals, {sp, got, 0});
    });
    ASSERT_TRUE(reached(s, 1));
    listen(1);
    ASSERT_TRUE(wait_for([&] { return (pending_of(s.task) & rd32(ctx(), a + node::kSignal)) != 0; }));
    resume(s);
    ASSERT_TRUE(reached(s, 2));
    using M = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(messages, (M{{b, kMsgRestarted}})) << "linked behind an ended buffer: started explicitly";
    listen(1);
    resume(s);
    ASSERT_TRUE(wait_for([&] { return s.done.load(); }));
    EXPECT_EQ(processed, 2u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(output[1470 + i], static_cast<int16_t>(1001 + i)) << i;
}

// Linked behind a buffer that has already ended, a buffer whose explicit
// start, or whose restarted message, is refused fails the send with a line.
TEST_F(SpoolerTest, ARefusedLateStartOrRestartMessageFailsTheSendWithALine) {
    name_texts({{0x1713ae, "send: start"}, {0x1713ed, "send: message"}});
    refusable({54u});
    const struct {
        uint32_t ordinal, func_result;
        const char* line;
    } cases[] = {{54, 0, "send: start"}, {0, 0xFFFFFF01u, "send: message"}};
    const uint32_t inst = instrument();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        uint32_t sp = 0, a = 0, result = 0;
        Script& s = start_task([&](PPCContext* c) {
            sp = on(c, kSsplCreateSoundSpooler, {2, inst});
            on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
            on(c, kSsplStartSpoolerTags, {sp, 0});
            a = send(c, sp, 0);
            checkpoint(c, 1);  // a plays out
            const uint32_t n = on(c, kSsplRequestBuffer, {sp});
            on(c, kSsplSetBufferAddressLength, {sp, n, kData + kBufferBytes, kBufferBytes});
            refuse = k.ordinal;
            buffer_func_result = k.func_result;
            result = on(c, kSsplSendBuffer, {sp, n});
            refuse = 0;
            buffer_func_result = 0;
            on(c, kSsplDeleteSoundSpooler, {sp});
        });
        ASSERT_TRUE(reached(s, 1));
        listen(1);
        ASSERT_TRUE(wait_for([&] { return (pending_of(s.task) & rd32(ctx(), a + node::kSignal)) != 0; }));
        ::testing::internal::CaptureStderr();
        resume(s);
        ASSERT_TRUE(wait_for([&] { return s.done.load(); }));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(static_cast<int32_t>(result), 0) << std::hex << result;
        EXPECT_NE(err.find(error_line(k.line, result)), std::string::npos) << err;
    }
}

// A task that polls its signals leaves an ended buffer's cue pending; sent
// again, the buffer consumes it, so the next poll does not take the new play
// for finished before it has started.
TEST_F(SpoolerTest, ABufferSentAgainDropsItsStaleCue) {
    const uint32_t inst = instrument();
    uint32_t sp = 0, a = 0, again = 0, polled = 0, first_done = 0, processed = 1;
    bool active = false;
    Script& s = start_task([&](PPCContext* c) {
        sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        on(c, kSsplStartSpoolerTags, {sp, 0});
        a = send(c, sp, 0);
        checkpoint(c, 1);  // a plays out; the test polls the signals
        const uint32_t mask = rd32(c, sp + spooler::kSignalMask);
        first_done = on(c, kSsplProcessSignals, {sp, polled & mask, 0});
        on(c, kSsplRequestBuffer, {sp});
        again = on(c, kSsplRequestBuffer, {sp});
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, again, kData + kBufferBytes, kBufferBytes}), 0u);
        on(c, kSsplSendBuffer, {sp, again});
        checkpoint(c, 2);  // polled again
        processed = on(c, kSsplProcessSignals, {sp, polled & mask, 0});
        active = on(c, kIsNodeInList, {sp + spooler::kActive, again}) == 1;
    });
    ASSERT_TRUE(reached(s, 1));
    listen(1);
    ASSERT_TRUE(wait_for([&] { return (pending_of(s.task) & rd32(ctx(), a + node::kSignal)) != 0; }));
    polled = pending_of(s.task);
    resume(s);
    ASSERT_TRUE(reached(s, 2));
    polled = pending_of(s.task);
    resume(s);
    ASSERT_TRUE(wait_for([&] { return s.done.load(); }));
    EXPECT_EQ(first_done, 1u);
    ASSERT_EQ(again, a) << "the ended buffer went to the free list's end";
    EXPECT_EQ(polled & rd32(ctx(), a + node::kSignal), 0u) << "the stale cue is gone";
    EXPECT_EQ(processed, 0u) << "the new play is not over";
    EXPECT_TRUE(active);
    output.clear();
    listen(1);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(output[i], static_cast<int16_t>(1001 + i)) << "sample " << i;
}

// A send whose start (on a dry queue) or link (behind the last buffer) the
// folio refuses answers the refusal, says so on one line, and leaves the
// buffer free.
TEST_F(SpoolerTest, ARefusedStartOrLinkFailsTheSendWithALine) {
    name_texts({{0x1713ae, "send: start"}, {0x1713ce, "send: link"}});
    // The link's unlink of the buffer itself (to 0) goes through.
    refusable({51u, 54u}, [](uint32_t ordinal, PPCContext* c) { return ordinal == 51 && c->r[4] == 0; });
    const struct {
        uint32_t ordinal;
        bool queued;  // a buffer already active: the new one is linked
        const char* line;
    } cases[] = {{54, false, "send: start"}, {51, true, "send: link"}};
    const uint32_t inst = instrument();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        uint32_t result = 0;
        bool free_again = false;
        ::testing::internal::CaptureStderr();
        on_task([&](PPCContext* c) {
            const uint32_t sp = on(c, kSsplCreateSoundSpooler, {2, inst});
            on(c, kSsplStartSpoolerTags, {sp, 0});
            if (k.queued) send(c, sp, 0);
            const uint32_t n = on(c, kSsplRequestBuffer, {sp});
            on(c, kSsplSetBufferAddressLength, {sp, n, kData + kBufferBytes, kBufferBytes});
            refuse = k.ordinal;
            result = on(c, kSsplSendBuffer, {sp, n});
            refuse = 0;
            free_again = on(c, kIsNodeInList, {sp + spooler::kFree, n}) == 1;
            on(c, kSsplDeleteSoundSpooler, {sp});
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(static_cast<int32_t>(result), 0) << std::hex << result;
        EXPECT_TRUE(free_again);
        EXPECT_NE(err.find(error_line(k.line, result)), std::string::npos) << err;
    }
}

// A buffer whose attachment is refused fails the spooler's creation with
// a line naming the refusal.
TEST_F(SpoolerTest, ARefusedBufferAttachmentFailsWithALine) {
    name_texts({{0x1712a3, "attach: create"}});
    constexpr uint32_t kRefused = 0xE1160007;
    bed.fake(0x1733d4, [](PPCContext* c) { c->r[3] = kRefused; });  // CreateAttachmentVA
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    bed.clear_log();
    uint32_t sp = 1;
    ::testing::internal::CaptureStderr();
    on_task([&](PPCContext* c) { sp = on(c, kSsplCreateSoundSpooler, {2, inst}); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sp, 0u);
    EXPECT_NE(err.find(error_line("attach: create", kRefused)), std::string::npos) << err;
    // The spooler and its buffers made before the refusal go again.
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0);
}

// A start whose instrument or first buffer's attachment is refused, or a
// stop whose instrument is refused, fails with the folio's error and a
// line; the start reports no buffer started (a refused instrument leaves
// the spooler unstarted) and the stop leaves the spooler started.
TEST_F(SpoolerTest, ARefusedStartOrStopOfThePlayFailsWithALine) {
    constexpr uint32_t kStopSpooler = 0x1703d4;
    enum Call { kStart, kStop, kAbortPlay };
    name_texts({{0x1711b3, "start: attachment"}, {0x171191, "start: instrument"}, {0x171220, "stop"}});
    refusable({54u, 67u, 69u});
    const uint32_t inst = instrument();
    const struct {
        uint32_t ordinal;
        Call call;
        const char* line;
        uint32_t status;
    } cases[] = {
        {54, kStart, "start: attachment", kStatusActive | kStatusStarted},
        {69, kStart, "start: instrument", kStatusActive},
        {67, kStop, "stop", kStatusActive | kStatusStarted},
        // An abort whose stop is refused resets nothing: the buffer stays queued, unreported.
        {67, kAbortPlay, "stop", kStatusActive | kStatusStarted},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        uint32_t result = 0, status = 0;
        ::testing::internal::CaptureStderr();
        on_task([&](PPCContext* c) {
            const uint32_t sp = on(c, kSsplCreateSoundSpooler, {2, inst});
            on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
            send(c, sp, 0);
            if (k.call != kStart) on(c, kSsplStartSpoolerTags, {sp, 0});
            messages.clear();
            refuse = k.ordinal;
            const uint32_t fn = k.call == kStart ? kSsplStartSpoolerTags : k.call == kStop ? kStopSpooler : kSsplAbort;
            result = on(c, fn, {sp, 0});
            refuse = 0;
            status = on(c, kSsplGetSpoolerStatus, {sp});
            on(c, kSsplDeleteSoundSpooler, {sp});
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(static_cast<int32_t>(result), 0) << std::hex << result;
        EXPECT_TRUE(messages.empty()) << "no buffer reported started";
        EXPECT_EQ(status, k.status);
        EXPECT_NE(err.find(error_line(k.line, result)), std::string::npos) << err;
    }
}

TEST_F(SpoolerTest, ResetAndAbortReturnBuffersWithCutOffMessages) {
    const uint32_t inst = instrument();
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {3, inst});
        ASSERT_NE(sp, 0u);
        // Sequence numbers follow creation order: the free list holds them in order.
        uint32_t seq = 0;
        for (uint32_t n = rd32(c, sp + 4); n != sp + 8; n = rd32(c, n)) EXPECT_EQ(on(c, kSsplGetSequenceNum, {sp, n}), seq++);
        EXPECT_EQ(seq, 3u);
        // Each buffer keeps its own user word.
        const uint32_t first = rd32(c, sp + 4), second = rd32(c, first);
        on(c, kSsplSetUserData, {sp, first, 0x1234});
        on(c, kSsplSetUserData, {sp, second, 0x5678});
        EXPECT_EQ(on(c, kSsplGetUserData, {sp, first}), 0x1234u);
        EXPECT_EQ(on(c, kSsplGetUserData, {sp, second}), 0x5678u);
        EXPECT_EQ(on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc}), 0u);
        EXPECT_EQ(on(c, kSsplReset, {sp, kCompletion}), kErrBadArgument) << "both kinds of callback";
        EXPECT_EQ(on(c, kSsplProcessSignals, {sp, 0xFFFFFFFFu, kCompletion}), kErrBadArgument);

        const uint32_t n0 = send(c, sp, 0), n1 = send(c, sp, 1);
        const uint32_t held = on(c, kSsplRequestBuffer, {sp});
        EXPECT_EQ(on(c, kSsplRequestBuffer, {sp}), 0u) << "none free";
        EXPECT_EQ(on(c, kSsplUnrequestBuffer, {sp, n0}), kErrBadArgument) << "an active node is not requested";
        EXPECT_EQ(on(c, kSsplSendBuffer, {sp, held}), kErrNoData) << "no data yet";
        EXPECT_EQ(on(c, kIsNodeInList, {sp + spooler::kFree, held}), 1u) << "a failed send leaves it free";
        EXPECT_EQ(on(c, kSsplRequestBuffer, {sp}), held);
        // Data with no address, or an address with no length, is no data either.
        const uint32_t partial[][2] = {{0, kBufferBytes}, {kData, 0}};
        for (const auto& d : partial) {
            on(c, kSsplSetBufferAddressLength, {sp, held, d[0], d[1]});  // the node takes them, refused or not
            EXPECT_EQ(on(c, kSsplSendBuffer, {sp, held}), kErrNoData) << d[0] << " " << d[1];
            EXPECT_EQ(on(c, kSsplRequestBuffer, {sp}), held);
        }
        messages.clear();
        EXPECT_EQ(on(c, kSsplReset, {sp, 0}), 0u);
        using M = std::vector<std::pair<uint32_t, uint32_t>>;
        EXPECT_EQ(messages, (M{{n0, kMsgCutOff}, {n1, kMsgCutOff}})) << "the requested one gets no message";
        EXPECT_EQ(on(c, kIsNodeInList, {sp + spooler::kFree, held}), 1u);
        EXPECT_EQ(on(c, kSsplGetSpoolerStatus, {sp}), 0u);

        // Abort with a completion function (no buffer function): stop, then reset.
        on(c, kSsplSetSoundBufferFunc, {sp, 0});
        on(c, kSsplStartSpoolerTags, {sp, 0});
        const uint32_t n2 = send(c, sp, 2);
        EXPECT_EQ(on(c, kSsplGetSpoolerStatus, {sp}), kStatusActive | kStatusStarted);
        EXPECT_EQ(on(c, kSsplPause, {sp}), 0u);
        EXPECT_EQ(on(c, kSsplGetSpoolerStatus, {sp}), kStatusActive | kStatusStarted | kStatusPaused);
        EXPECT_EQ(on(c, kSsplResume, {sp}), 0u);
        EXPECT_EQ(on(c, kSsplAbort, {sp, kCompletion}), 0u);
        EXPECT_EQ(completed, std::vector<uint32_t>{n2});
        EXPECT_EQ(on(c, kSsplGetSpoolerStatus, {sp}), 0u);
        on(c, kSsplDeleteSoundSpooler, {sp});
    });
}

// Without a buffer function, processed signals hand each finished buffer
// to the completion function, in queue order; a buffer whose cue is not
// among the signals stays queued and is handed nothing.
TEST_F(SpoolerTest, ProcessedSignalsHandEachFinishedBufferToTheCompletion) {
    const uint32_t inst = instrument();
    uint32_t processed = 0, n[3] = {};
    bool middle_queued = false, outer_freed = false;
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {3, inst});
        ASSERT_NE(sp, 0u);
        for (uint32_t b = 0; b < 3; ++b) n[b] = send(c, sp, b);
        const uint32_t signals = rd32(c, n[0] + node::kSignal) | rd32(c, n[2] + node::kSignal);
        processed = on(c, kSsplProcessSignals, {sp, signals, kCompletion});
        middle_queued = on(c, kIsNodeInList, {sp + spooler::kActive, n[1]}) == 1;
        outer_freed = on(c, kIsNodeInList, {sp + spooler::kFree, n[0]}) == 1 &&
                      on(c, kIsNodeInList, {sp + spooler::kFree, n[2]}) == 1;
        on(c, kSsplDeleteSoundSpooler, {sp});
    });
    EXPECT_EQ(processed, 2u);
    EXPECT_EQ(completed, (std::vector<uint32_t>{n[0], n[2]}));
    EXPECT_TRUE(middle_queued);
    EXPECT_TRUE(outer_freed);
}

// With neither a buffer function nor a completion function, processed
// signals only free the finished buffers: no routine is called for them.
TEST_F(SpoolerTest, ProcessedSignalsWithNoCallbackOnlyFreeTheBuffers) {
    uint32_t null_calls = 0;
    bed.fake(0, [&](PPCContext*) { ++null_calls; });
    const uint32_t inst = instrument();
    uint32_t processed = 0, n[2] = {};
    bool freed = false;
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        ASSERT_NE(sp, 0u);
        for (uint32_t b = 0; b < 2; ++b) n[b] = send(c, sp, b);
        processed = on(c, kSsplProcessSignals, {sp, 0xFFFFFFFFu, 0});
        freed = on(c, kIsNodeInList, {sp + spooler::kFree, n[0]}) == 1 &&
                on(c, kIsNodeInList, {sp + spooler::kFree, n[1]}) == 1;
        on(c, kSsplDeleteSoundSpooler, {sp});
    });
    EXPECT_EQ(processed, 2u);
    EXPECT_TRUE(freed);
    EXPECT_EQ(null_calls, 0u) << "no call through an absent completion function";
}

// A buffer function refusing a message ends the walk at once with its
// error and a line: a reset's cut-off, or the end or next report of
// processed signals.
TEST_F(SpoolerTest, ARefusedMessageEndsTheWalkWithALine) {
    name_texts({{0x171273, "reset msg"}, {0x171334, "ended msg"}, {0x171370, "next msg"}});
    constexpr uint32_t kRefusal = 0xFFFFFF00u;
    uint32_t refused = 0;  // the message refused
    bed.fake(kBufferFunc, [&](PPCContext* c) {
        messages.push_back({c->r[4], c->r[5]});
        c->r[3] = c->r[5] == refused ? kRefusal : 0;
    });
    const struct {
        uint32_t refused;
        bool reset;
        const char* line;
        std::vector<uint32_t> sent;  // the messages given, in order
    } cases[] = {
        {kMsgCutOff, true, "reset msg", {kMsgCutOff}},
        {kMsgEnded, false, "ended msg", {kMsgEnded}},
        {kMsgNext, false, "next msg", {kMsgEnded, kMsgNext}},
    };
    const uint32_t inst = instrument();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        uint32_t result = 0;
        std::vector<uint32_t> sent;
        ::testing::internal::CaptureStderr();
        on_task([&](PPCContext* c) {
            const uint32_t sp = on(c, kSsplCreateSoundSpooler, {3, inst});
            on(c, kSsplSetSoundBufferFunc, {sp, kBufferFunc});
            for (uint32_t b = 0; b < 3; ++b) send(c, sp, b);
            messages.clear();
            refused = k.refused;
            result = k.reset ? on(c, kSsplReset, {sp, 0}) : on(c, kSsplProcessSignals, {sp, 0xFFFFFFFFu, 0});
            for (const auto& m : messages) sent.push_back(m.second);
            refused = 0;
            on(c, kSsplDeleteSoundSpooler, {sp});
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, kRefusal);
        EXPECT_EQ(sent, k.sent);
        EXPECT_NE(err.find(error_line(k.line, kRefusal)), std::string::npos) << err;
    }
}

TEST_F(SpoolerTest, DeletingLeavesNoItemOrBlockButTheInstrument) {
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    bed.clear_log();
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {3, inst});
        ASSERT_NE(sp, 0u);
        EXPECT_EQ(items_in_use(), items_before + 9) << "a sample, a cue and an attachment per buffer";
        on(c, kSsplStartSpoolerTags, {sp, 0});
        send(c, sp, 0);
        on(c, kSsplRequestBuffer, {sp});
        // One node deleted alone: its cue signal leaves the spooler's mask.
        const uint32_t free_node = rd32(c, sp + spooler::kFree + 4), mask = rd32(c, sp + spooler::kSignalMask);
        const uint32_t bit = rd32(c, free_node + node::kSignal);
        ASSERT_NE(mask & bit, 0u);
        // Its attachment goes first, then its cue, then its sample.
        const uint32_t parts[] = {rd32(c, free_node + node::kAttachment), rd32(c, free_node + node::kCue),
                                  rd32(c, free_node + node::kSample)};
        const size_t deleted_before = bed.selectors(1, 164).size();
        EXPECT_EQ(on(c, 0x170454u, {sp, free_node}), 0u);  // ssplDeleteSoundBufferNode
        const auto deletes = bed.selectors(1, 164);
        ASSERT_EQ(deletes.size(), deleted_before + 3);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(deletes[deleted_before + i].r(3), parts[i]) << i;
            EXPECT_EQ(deletes[deleted_before + i].pc, 0x70494u + 12 * i) << i;
        }
        EXPECT_EQ(rd32(c, sp + spooler::kSignalMask), mask & ~bit);
        EXPECT_EQ(rd32(c, sp + spooler::kNodeCount), 2u);
        EXPECT_EQ(items_in_use(), items_before + 6);
        // A list deleted whole: the requested node goes, the answer is 0.
        EXPECT_EQ(on(c, 0x170af0u, {sp, sp + spooler::kRequested}), 0u);  // DeleteSoundBufferList
        EXPECT_EQ(rd32(c, sp + spooler::kNodeCount), 1u);
        EXPECT_EQ(items_in_use(), items_before + 3);
        EXPECT_EQ(on(c, kSsplDeleteSoundSpooler, {sp}), 0u);
        EXPECT_EQ(on(c, kSsplDeleteSoundSpooler, {0}), 0u);
    });
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0);
    EXPECT_EQ(os_call(ctx(), 6, 28, 0, {inst, 0}), 0u) << "the instrument stays the caller's";
}

// A spooler deleted with a buffer still requested deletes that buffer too.
TEST_F(SpoolerTest, DeletingTheSpoolerDeletesARequestedBuffer) {
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    bed.clear_log();
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        ASSERT_NE(sp, 0u);
        ASSERT_NE(on(c, kSsplRequestBuffer, {sp}), 0u);
        EXPECT_EQ(on(c, kSsplDeleteSoundSpooler, {sp}), 0u);
    });
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0);
}

// Detaching deletes each buffer's attachment and clears the instrument
// word (a second detach finds nothing to do); attaching again makes one
// attachment per buffer, and attaching elsewhere lets the first go.
TEST_F(SpoolerTest, DetachAndAttachMoveEveryBuffersAttachment) {
    const uint32_t inst = instrument(), other = instrument();
    const uint32_t items_before = items_in_use();
    on_task([&](PPCContext* c) {
        const uint32_t sp = on(c, kSsplCreateSoundSpooler, {3, inst});
        ASSERT_NE(sp, 0u);
        EXPECT_EQ(items_in_use(), items_before + 9);
        // The detach aborts first: a requested buffer goes back to the free
        // list and loses its attachment with the others.
        const uint32_t held = on(c, kSsplRequestBuffer, {sp});
        ASSERT_NE(held, 0u);
        EXPECT_EQ(on(c, kSsplDetachInstrument, {sp}), 0u);
        EXPECT_EQ(rd32(c, sp + spooler::kInstrument), 0u);
        EXPECT_EQ(on(c, kIsNodeInList, {sp + spooler::kFree, held}), 1u);
        EXPECT_EQ(items_in_use(), items_before + 6) << "the three attachments deleted";
        // A detached spooler's second detach has nothing to abort: a buffer
        // requested in between stays requested.
        const uint32_t n = on(c, kSsplRequestBuffer, {sp});
        ASSERT_NE(n, 0u);
        EXPECT_EQ(on(c, kSsplDetachInstrument, {sp}), 0u);
        EXPECT_EQ(items_in_use(), items_before + 6);
        EXPECT_EQ(on(c, kIsNodeInList, {sp + spooler::kRequested, n}), 1u);
        EXPECT_EQ(on(c, kSsplUnrequestBuffer, {sp, n}), 0u);
        EXPECT_EQ(on(c, kSsplAttachInstrument, {sp, other}), 0u);
        EXPECT_EQ(rd32(c, sp + spooler::kInstrument), other);
        EXPECT_EQ(items_in_use(), items_before + 9);
        EXPECT_EQ(on(c, kSsplAttachInstrument, {sp, inst}), 0u);
        EXPECT_EQ(rd32(c, sp + spooler::kInstrument), inst);
        EXPECT_EQ(items_in_use(), items_before + 9) << "the attachments to the other instrument deleted";
        EXPECT_EQ(on(c, kSsplDeleteSoundSpooler, {sp}), 0u);
    });
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0);
}

TEST_F(SpoolerTest, ATaskWithoutAFreeSignalGetsNoSpooler) {
    name_texts({{0x1712ee, "node: cue"}});
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    bed.clear_log();
    uint32_t sp = 1;
    ::testing::internal::CaptureStderr();
    on_task([&](PPCContext* c) {
        while (m2k_alloc_signal(bed.m2k(), -1) >= 0) {
        }
        sp = on(c, kSsplCreateSoundSpooler, {2, inst});
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sp, 0u);
    EXPECT_NE(err.find("what=spooler whom=node: cue err="), std::string::npos) << err;
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0);
}

TEST_F(SpoolerTest, ARefusedAllocationGetsNoSpooler) {
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    bed.before_selector(1, 2, [](PPCContext* c) {
        if (c->r[3] == spooler::kSize) c->r[3] = 0;
    });
    bed.clear_log();
    uint32_t sp = 1;
    on_task([&](PPCContext* c) { sp = on(c, kSsplCreateSoundSpooler, {2, inst}); });
    EXPECT_EQ(sp, 0u);
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(bed.selectors(1, 2).size(), 1u) << "nothing allocated after the refusal";
}

// A buffer node whose block is refused fails the spooler's creation, and
// what was made before it goes again.
TEST_F(SpoolerTest, ARefusedBufferNodeGetsNoSpooler) {
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    int nodes = 0;
    bed.before_selector(1, 2, [&](PPCContext* c) {
        if (c->r[3] == node::kSize && ++nodes == 2) c->r[3] = 0;
    });
    bed.clear_log();
    uint32_t sp = 1;
    on_task([&](PPCContext* c) { sp = on(c, kSsplCreateSoundSpooler, {3, inst}); });
    EXPECT_EQ(sp, 0u);
    EXPECT_EQ(nodes, 2) << "no node asked for after the refusal";
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 1) << "every block given back but the refused one";
}

// A buffer whose sample cannot be made fails the creation with a line,
// and nothing made for it stays.
TEST_F(SpoolerTest, ARefusedBufferSampleGetsNoSpoolerAndALine) {
    name_texts({{0x1712e1, "node: sample"}});
    constexpr uint32_t kRefused = 0xE1160009, kCreateSample = 0x173994;
    const uint32_t inst = instrument();
    const uint32_t items_before = items_in_use();
    int samples = 0;
    bed.fake(kCreateSample, [&](PPCContext* c) {
        ++samples;
        c->r[3] = kRefused;
    });
    bed.clear_log();
    uint32_t sp = 1;
    ::testing::internal::CaptureStderr();
    on_task([&](PPCContext* c) { sp = on(c, kSsplCreateSoundSpooler, {3, inst}); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sp, 0u);
    EXPECT_EQ(samples, 1) << "no sample asked for after the refusal";
    EXPECT_NE(err.find(error_line("node: sample", kRefused)), std::string::npos) << err;
    EXPECT_EQ(items_in_use(), items_before);
    EXPECT_EQ(heap_balance(), 0) << "every block given back";
}

TEST_F(SpoolerTest, ZeroOrNegativeCountsMakeAnEmptyUnattachedSpooler) {
    on_task([&](PPCContext* c) {
        for (uint32_t count : {0u, 0xFFFFFFFFu}) {
            const uint32_t sp = on(c, kSsplCreateSoundSpooler, {count, 0});
            ASSERT_NE(sp, 0u);
            EXPECT_EQ(on(c, kSsplRequestBuffer, {sp}), 0u);
            EXPECT_EQ(on(c, kCallSoundBufferFunc, {sp, 0, 1}), 0u) << "no buffer function: 0, nothing called";
            wr32(c, sp + spooler::kFlags, 3);
            EXPECT_EQ(on(c, kSsplStopSpooler, {sp}), 0u) << "no instrument: only the flags clear";
            EXPECT_EQ(rd32(c, sp + spooler::kFlags), 0u);
            on(c, kSsplDeleteSoundSpooler, {sp});
        }
    });
}

}  // namespace

namespace {
using namespace sound_libs_test;

// A node taken out of its list loses its in-list flag (and only it), so a
// second removal asks the kernel for nothing.
TEST_F(SoundLibsTest, ANodeIsRemovedFromItsListOnce) {
    constexpr uint32_t kA = 0x3c0100;
    bed.guest().poke32(kA + node::kFlags, 0x11);
    std::vector<uint32_t> removed;
    bed.kernel(40, [&](PPCContext* c) {
        removed.push_back(c->r[3]);
        return 0u;
    });
    on(ctx(), kSsplRemoveBufferFromList, {kA});
    EXPECT_EQ(bed.guest().peek32(kA + node::kFlags), 0x10u);
    on(ctx(), kSsplRemoveBufferFromList, {kA});
    EXPECT_EQ(removed, std::vector<uint32_t>{kA});
}

// IsNodeInList walks the list to its end or a null link; node 0 is never
// found, any other address (however low) is found by the walk.
TEST_F(SoundLibsTest, IsNodeInListFindsEveryLinkedAddressButZero) {
    constexpr uint32_t kList = 0x3c0000, kNode = 0x3c0100;
    auto& g = bed.guest();
    // The list holds the node at address 1, then kNode.
    g.poke32(kList + 4, 1);
    g.poke32(1, kNode);
    g.poke32(kNode, kList + 8);
    const struct {
        uint32_t node, found;
    } cases[] = {{1, 1}, {kNode, 1}, {kNode + 4, 0}, {0, 0}};
    for (const auto& k : cases) EXPECT_EQ(on(ctx(), kIsNodeInList, {kList, k.node}), k.found) << k.node;
    // A null link ends the walk without finding 0.
    g.poke32(kNode, 0);
    EXPECT_EQ(on(ctx(), kIsNodeInList, {kList, 0}), 0u);
    EXPECT_EQ(on(ctx(), kIsNodeInList, {kList, kNode}), 1u);
}

}  // namespace

// Pointing a buffer again takes whichever of address and length changed:
// a shorter length on the same data plays only that much, the same length
// on other data plays the other data.
TEST_F(SpoolerTest, RepointingABufferTakesTheNewAddressOrLength) {
    const uint32_t inst = instrument();
    uint32_t sp = 0;
    Script& s = start_task([&](PPCContext* c) {
        sp = on(c, kSsplCreateSoundSpooler, {2, inst});
        if (sp == 0) return;
        const uint32_t shorter = on(c, kSsplRequestBuffer, {sp});
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, shorter, kData, kBufferBytes}), 0u);
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, shorter, kData, kBufferBytes / 2}), 0u);
        EXPECT_EQ(rd32(c, shorter + node::kLength), kBufferBytes / 2);
        on(c, kSsplSendBuffer, {sp, shorter});
        const uint32_t moved = on(c, kSsplRequestBuffer, {sp});
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, moved, kData + kBufferBytes * 2, kBufferBytes / 2}), 0u);
        EXPECT_EQ(on(c, kSsplSetBufferAddressLength, {sp, moved, kData + kBufferBytes * 3, kBufferBytes / 2}), 0u);
        EXPECT_EQ(rd32(c, moved + node::kAddress), kData + kBufferBytes * 3);
        on(c, kSsplSendBuffer, {sp, moved});
        EXPECT_EQ(on(c, kSsplStartSpoolerTags, {sp, 0}), 0u);
        checkpoint(c, 1);
    });
    ASSERT_TRUE(reached(s, 1));
    ASSERT_NE(sp, 0u);
    listen(2);
    // Half a buffer is 500 samples.
    ASSERT_GE(output.size(), 1001u);
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(output[i], static_cast<int16_t>(i + 1)) << "sample " << i;
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(output[500 + i], static_cast<int16_t>(3001 + i)) << "sample " << 500 + i;
    EXPECT_EQ(output[1000], 0);
    resume(s);
    ASSERT_TRUE(wait_for([&] { return s.done.load(); }));
}
