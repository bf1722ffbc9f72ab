// SAudio channels on a scripted audio folio: channel and range checks, the
// pan law on the two level knobs, mute ownership, refused stereo pan, and
// the close that clears a record but keeps its buffer count.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/guest_dispatch.h"
#include "support/filed_writes.h"
#include "support/isolated_scenario.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kSetAmp = 0x161238, kSetPan = 0x161374, kGetAmp = 0x1614a0, kGetPan = 0x1614f0, kMute = 0x161524,
                   kUnMute = 0x161a40, kFlush = 0x16162c, kStop = 0x16178c, kClose = 0x161818, kStart = 0x162040,
                   kBegin = 0x161f08, kInternalStop = 0x1615bc;
constexpr uint32_t kStatus = 0x171134, kStartTags = 0x170898, kResume = 0x170384, kAbort = 0x170730, kPause = 0x170334,
                   kDeleteSpooler = 0x170b58, kSetClock = 0x1684bc, kGetUserData = 0x170f58;
constexpr uint32_t kCtx = 0x500000, kOut = 0x510000;
constexpr uint32_t kKnobA = 0x3001, kKnobB = 0x3002, kMixer = 0x2000;
// The call sites of SetKnobPart: amplitude A/B, pan A/B.
constexpr uint32_t kKnobSites[] = {0x61298, 0x612a8, 0x61428, 0x61438};

uint32_t chan(uint32_t n) { return kCtx + 24 + 68 * n; }

class SAudioChannels : public ::testing::Test {
public:
    void SetUp() override {
        g().poke_f32(0x162124, 1.0f);  // level scale: a knob gets the level itself
        for (uint32_t site : kKnobSites)
            bed.site(site, [this](PPCContext* c) {
                knobs[c->r[3]] = c->f[1];
                parts.insert(c->r[4]);
                ++knob_sets;
                return 0u;
            });
        for (uint32_t n = 0; n < 8; ++n) g().poke32(chan(n) + 52, 0xFFFFFFFF);
        mono(0);
    }
    TestGuest& g() { return bed.guest(); }
    // Channel n running: mixer, level knobs, mono, centre pan.
    void mono(uint32_t n, uint32_t channels = 1) {
        const uint32_t r = chan(n);
        g().poke32(r + 0, 3);
        g().poke32(r + 28, kMixer);
        g().poke32(r + 32, channels);
        g().poke32(r + 40, kKnobA);
        g().poke32(r + 48, kKnobB);
        g().poke32(r + 64, 16384);
    }
    // Channel 0's queue hands out these messages in turn, then 0; each
    // answer (message, result) is kept and gives base + its count.
    void serve_waiting(std::vector<uint32_t> msgs, uint32_t base) {
        waiting = std::move(msgs);
        bed.fake(0x162870, [this](PPCContext* c) {  // GetNextDataMsg
            EXPECT_EQ(c->r[3], chan(0) + 16) << "the channel's queue";
            c->r[3] = waiting.empty() ? 0 : waiting.front();
            if (!waiting.empty()) waiting.erase(waiting.begin());
        });
        bed.fake(0x1628a0, [this, base](PPCContext* c) {  // ReplyToSubscriberMsg
            replies.push_back({c->r[3], c->r[4]});
            c->r[3] = base + static_cast<uint32_t>(replies.size());
        });
    }
    std::vector<uint32_t> waiting;
    std::vector<std::pair<uint32_t, uint32_t>> replies;
    std::vector<uint8_t> snapshot() {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < 616; ++i) v.push_back(g().peek8(kCtx + i));
        return v;
    }

    TranslatedBed bed;
    std::map<uint32_t, float> knobs;
    std::set<uint32_t> parts;  // the knob parts set
    int knob_sets = 0;
};

TEST_F(SAudioChannels, ChannelEightIsRefusedWithNothingChangedAndSevenAccepted) {
    struct Op {
        const char* name;
        uint32_t fn, arg;
    } ops[] = {{"set pan", kSetPan, 100}, {"get amplitude", kGetAmp, kOut}, {"get pan", kGetPan, kOut},
               {"mute", kMute, 1},        {"unmute", kUnMute, 1},          {"flush", kFlush, 0},
               {"stop", kStop, 1},        {"close", kClose, 0},            {"start", kStart, 1},
               {"begin", kBegin, 0}};
    const auto before = snapshot();
    for (const Op& op : ops) {
        EXPECT_EQ(bed.call(op.fn, {kCtx, 8, op.arg}), 0xE146F119u) << op.name;
        EXPECT_EQ(bed.call(op.fn, {kCtx, 0xFFFFFFFF, op.arg}), 0xE146F119u) << op.name;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(bed.call(kMute, {kCtx, 7, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(7) + 60), 1u);
    EXPECT_EQ(g().peek8(chan(7) + 61), 1u);
}

// Through the runtime's indirect path each entry answers as a plain
// return, its result in r3: refused channels, refused levels, and done.
TEST_F(SAudioChannels, WaysOutArePlainReturns) {
    struct Op {
        const char* name;
        uint32_t fn, n, arg, r3;
    } ops[] = {{"set pan of channel 8", kSetPan, 8, 100, 0xE146F119},
               {"get amplitude of channel 8", kGetAmp, 8, kOut, 0xE146F119},
               {"get pan of channel 8", kGetPan, 8, kOut, 0xE146F119},
               {"mute channel 8", kMute, 8, 1, 0xE146F119},
               {"unmute channel 8", kUnMute, 8, 1, 0xE146F119},
               {"flush channel 8", kFlush, 8, 0, 0xE146F119},
               {"stop channel 8", kStop, 8, 1, 0xE146F119},
               {"close channel 8", kClose, 8, 0, 0xE146F119},
               {"start channel 8", kStart, 8, 1, 0xE146F119},
               {"begin channel 8", kBegin, 8, 0, 0xE146F119},
               {"amplitude out of range", kSetAmp, 0, 32768, 0xE146F122},
               {"pan out of range", kSetPan, 0, 32768, 0xE146F123},
               {"set amplitude", kSetAmp, 0, 1000, 0},
               {"set pan", kSetPan, 0, 1000, 0},
               {"get amplitude", kGetAmp, 0, kOut, 0},
               {"get pan", kGetPan, 0, kOut, 0},
               {"mute", kMute, 0, 0, 0},
               {"unmute", kUnMute, 0, 0, 0},
               {"flush a channel not enabled", kFlush, 1, 0, 0}};
    bed.call(kGetAmp, {kCtx, 0, kOut});  // the bed's rows in place for the direct calls below
    for (const Op& op : ops) {
        PPCContext& c = *bed.ctx();
        c.r[3] = kCtx;
        c.r[4] = op.n;
        c.r[5] = op.arg;
        EXPECT_EQ(RECOMP_INDIRECT_FROM(&c, op.fn), 0u) << op.name;
        EXPECT_EQ(c.r[3], op.r3) << op.name;
    }
}

TEST_F(SAudioChannels, AmplitudeAndPanRanges) {
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 32768}), 0xE146F122u);
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 0xFFFFFFFF}), 0xE146F122u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 32768}), 0xE146F123u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 0xFFFFFFFF}), 0xE146F123u);
    EXPECT_EQ(knob_sets, 0);
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 32767}), 0u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 32767}), 0u);
    EXPECT_EQ(g().peek32(chan(0) + 52), 32767u);
    EXPECT_EQ(g().peek32(chan(0) + 64), 32767u);
}

TEST_F(SAudioChannels, MonoPanLaw) {
    ASSERT_EQ(bed.call(kSetAmp, {kCtx, 0, 32767}), 0u);
    const uint32_t rows[][3] = {{0, 32767, 0}, {8192, 32767, 16383}, {16384, 32767, 32767}, {32767, 1, 32767}};
    for (const auto& row : rows) {
        knobs.clear();
        EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, row[0]}), 0u);
        EXPECT_EQ(knobs[kKnobA], float(row[1])) << row[0];
        EXPECT_EQ(knobs[kKnobB], float(row[2])) << row[0];
    }
    // Stereo: one level, the amplitude, and a pan is refused while running.
    mono(1, 2);
    g().poke32(chan(1) + 64, 1234);
    knobs.clear();
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 1, 20000}), 0u);
    EXPECT_EQ(knobs.size(), 1u);
    EXPECT_EQ(knobs[kKnobA], 20000.0f);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 1, 100}), 0xE146F128u);
    EXPECT_EQ(bed.call(kGetPan, {kCtx, 1, kOut}), 0u);
    EXPECT_EQ(g().peek32(kOut), 1234u);
    bed.call(kMute, {kCtx, 1, 0});
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 1, 100}), 0u);
    EXPECT_EQ(g().peek32(chan(1) + 64), 100u);
    EXPECT_EQ(parts, std::set<uint32_t>{0}) << "a level knob has one part";
}

TEST_F(SAudioChannels, MutedAmplitudeIsKeptAndRestored) {
    bed.call(kSetAmp, {kCtx, 0, 5000});
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 0}), 0u);
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(knobs[kKnobB], 0.0f);
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 0}), 0u);  // twice: the first amplitude stays
    knob_sets = 0;
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 1000}), 0u);
    EXPECT_EQ(knob_sets, 0);
    EXPECT_EQ(bed.call(kGetAmp, {kCtx, 0, kOut}), 0u);
    EXPECT_EQ(g().peek32(kOut), 1000u);
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 0}), 0u);
    EXPECT_EQ(knobs[kKnobA], 1000.0f);
    EXPECT_EQ(knobs[kKnobB], 1000.0f);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
    // An unmute of a channel not muted leaves its levels alone, whatever
    // the word kept to restore holds.
    g().poke32(chan(0) + 56, 7000);
    knob_sets = 0;
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 0}), 0u);
    EXPECT_EQ(knob_sets, 0);
    EXPECT_EQ(g().peek32(chan(0) + 52), 1000u);
}

TEST_F(SAudioChannels, AClientMuteSurvivesTheStartOfPlayback) {
    bed.fake(kStatus, [](PPCContext* c) { c->r[3] = 1; });  // buffers queued, not started
    bed.fake(kStartTags);
    bed.fake(kSetClock);
    bed.fake(kGetUserData);
    bed.call(kSetAmp, {kCtx, 0, 3000});
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(bed.call(kBegin, {kCtx, 0}), 0u);
    EXPECT_EQ(bed.calls_to(kStartTags).size(), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);  // still muted
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
    EXPECT_EQ(knobs[kKnobA], 3000.0f);
    // A client unmute does nothing to a mute the layer made.
    bed.call(kMute, {kCtx, 0, 0});
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
}

// Starting a queued spooler starts it with no tags; on the stream's clock
// channel the clock is set from the first active buffer's message (a data
// message: its branch and its chunk's time; a decoded MPEG message: its own
// branch and time). Another channel, or a first buffer without a message,
// leaves the clock alone.
TEST_F(SAudioChannels, BeginSetsTheClockFromTheClockChannelsFirstBuffer) {
    constexpr uint32_t kFirstActive = 0x162164, kNode = 0x530000, kMsg = 0x531000, kChunk = 0x532000;
    constexpr uint32_t kSnds = 0x534E4453, kMpau = 0x4D504155;
    uint32_t user = kMsg;
    bed.fake(kStatus, [](PPCContext* c) { c->r[3] = 1; });  // queued, not started
    bed.fake(kStartTags);
    bed.fake(kSetClock);
    bed.fake(kFirstActive, [](PPCContext* c) { c->r[3] = kNode; });
    bed.fake(kGetUserData, [&](PPCContext* c) { c->r[3] = user; });
    g().poke32(kCtx + 8, 0x7777);  // the stream
    g().poke32(kCtx + 20, 0);      // the clock channel
    g().poke32(kMsg + 20, 3);
    g().poke32(kMsg + 16, kChunk);
    g().poke32(kChunk + 8, 4500);
    g().poke32(kMsg + 12, 5);
    g().poke32(kMsg + 36, 6600);
    mono(1);
    const struct {
        uint32_t type, n, user;
        bool clock;
        uint32_t branch, time;
    } cases[] = {{kSnds, 0, kMsg, true, 3, 4500}, {kMpau, 0, kMsg, true, 5, 6600}, {kSnds, 1, kMsg, false, 0, 0},
                 {kSnds, 0, 0, false, 0, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.n);
        g().poke32(kCtx + 572, k.type);
        user = k.user;
        bed.clear_log();
        EXPECT_EQ(bed.call(kBegin, {kCtx, k.n}), 0u);
        const auto starts = bed.calls_to(kStartTags);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].r(4), 0u) << "no tags";
        const auto set = bed.calls_to(kSetClock);
        ASSERT_EQ(set.size(), k.clock ? 1u : 0u);
        if (!k.clock) continue;
        EXPECT_EQ(set[0].r(3), 0x7777u);
        EXPECT_EQ(set[0].r(4), k.branch);
        EXPECT_EQ(set[0].r(5), k.time);
    }
}

// A stop without a flush pauses the spooler under the layer's own mute, so
// the resume of playback lifts it and the amplitude comes back.
TEST_F(SAudioChannels, AStopWithoutFlushPausesAndTheResumeUnmutes) {
    const uint32_t sp = 0x520000;
    g().poke32(chan(0) + 4, sp);
    bed.fake(kPause);
    bed.fake(kResume);
    uint32_t status = 4;  // paused
    bed.fake(kStatus, [&status](PPCContext* c) { c->r[3] = status; });
    bed.call(kSetAmp, {kCtx, 0, 3000});
    EXPECT_EQ(bed.call(kStop, {kCtx, 0, 0}), 0u);
    ASSERT_EQ(bed.calls_to(kPause).size(), 1u);
    EXPECT_EQ(bed.calls_to(kPause)[0].r(3), sp);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 61), 0u) << "the layer's mute";
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(g().peek32(chan(0)) & 2u, 0u) << "no longer active";

    g().poke32(chan(0), 3);
    EXPECT_EQ(bed.call(kBegin, {kCtx, 0}), 0u);
    ASSERT_EQ(bed.calls_to(kResume).size(), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
    EXPECT_EQ(knobs[kKnobA], 3000.0f);

    // Playing already (queued and started): nothing to begin, 0, and the
    // layer's mute made meanwhile stays.
    status = 3;
    bed.call(kMute, {kCtx, 0, 1});
    bed.clear_log();
    EXPECT_EQ(bed.call(kBegin, {kCtx, 0}), 0u);
    EXPECT_TRUE(bed.calls_to(kResume).empty() && bed.calls_to(kStartTags).empty());
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
    EXPECT_EQ(knobs[kKnobA], 0.0f);
}

// A stop with a flush of an enabled channel flushes it: muted under the
// layer's own mute, its spooler aborted, its waiting data answered, the
// last answer the result. One that is active but not enabled is paused
// instead, whatever the flush asks.
TEST_F(SAudioChannels, AStopWithFlushFlushesAnEnabledChannelAndPausesAnother) {
    const uint32_t sp = 0x520000;
    g().poke32(chan(0) + 4, sp);
    g().poke32(kCtx + 572, 0x534E4453u);  // 'SNDS'
    bed.fake(kAbort);
    bed.fake(kPause);
    const struct {
        uint32_t status;
        bool flushed;
    } cases[] = {{3, true}, {2, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        bed.clear_log();
        replies.clear();
        serve_waiting({0x530100, 0x530200}, 0x60);
        g().poke8(chan(0) + 60, 0);
        bed.call(kSetAmp, {kCtx, 0, 3000});
        g().poke32(chan(0), k.status);
        EXPECT_EQ(bed.call(kStop, {kCtx, 0, 1}), k.flushed ? 0x62u : 0u);
        EXPECT_EQ(g().peek32(chan(0)), k.status & 1u) << "no longer active";
        EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
        EXPECT_EQ(g().peek8(chan(0) + 61), 0u) << "the layer's mute";
        EXPECT_EQ(g().peek32(chan(0) + 56), 3000u) << "the amplitude to restore";
        EXPECT_EQ(knobs[kKnobA], 0.0f);
        EXPECT_EQ(bed.calls_to(kAbort).size(), k.flushed ? 1u : 0u);
        EXPECT_EQ(bed.calls_to(kPause).size(), k.flushed ? 0u : 1u);
        using Answers = std::vector<std::pair<uint32_t, uint32_t>>;
        const Answers answered = {{0x530100, 0}, {0x530200, 0}};
        EXPECT_EQ(replies, k.flushed ? answered : Answers{});
    }
}

// A start makes the channel active and begins playback; only a sound
// stream ('SNDS') has waiting messages to queue first.
TEST_F(SAudioChannels, StartQueuesWaitingDataOfSoundStreamsOnly) {
    constexpr uint32_t kQueueWaiting = 0x162384;
    bed.fake(kQueueWaiting);
    bed.fake(kBegin);
    for (const uint32_t type : {0x534E4453u, 0x4D504155u}) {  // 'SNDS', 'MPAU'
        bed.clear_log();
        g().poke32(kCtx + 572, type);
        g().poke32(chan(0), 1);  // enabled, not active
        g().poke32(chan(0) + 4, 0x520000);
        EXPECT_EQ(bed.call(kStart, {kCtx, 0, 0}), 0u);
        EXPECT_EQ(g().peek32(chan(0)) & 3u, 3u);
        EXPECT_EQ(bed.calls_to(kQueueWaiting).size(), type == 0x534E4453u ? 1u : 0u) << std::hex << type;
        EXPECT_EQ(bed.calls_to(kBegin).size(), 1u);
    }
}

// Only an enabled channel that is not yet active and has a spooler starts;
// any other is left as it is and answers 0.
TEST_F(SAudioChannels, OnlyAnEnabledIdleChannelWithASpoolerStarts) {
    bed.fake(kBegin);
    g().poke32(kCtx + 572, 0x4D504155);  // 'MPAU'
    const struct {
        const char* what;
        uint32_t status, spooler;
        bool starts;
    } cases[] = {
        {"enabled, idle, a spooler", 1, 0x520000, true},
        {"not enabled", 0, 0x520000, false},
        {"active already", 3, 0x520000, false},
        {"active, not enabled", 2, 0x520000, false},
        {"no spooler", 1, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        bed.clear_log();
        g().poke32(chan(0), k.status);
        g().poke32(chan(0) + 4, k.spooler);
        EXPECT_EQ(bed.call(kStart, {kCtx, 0, 0}), 0u);
        EXPECT_EQ(g().peek32(chan(0)), k.starts ? 3u : k.status);
        EXPECT_EQ(bed.calls_to(kBegin).size(), k.starts ? 1u : 0u);
    }
}

// A flush of a channel that is not enabled answers 0 and calls nothing; an
// enabled 'MPAU' channel is stopped and its decoder told to drop both
// buffers (the send's result answered), or 0 when no decoder message is
// free.
// An internal stop mutes the channel and aborts its spooler, when it has
// one, with no completion function; the abort's status is the result.
TEST_F(SAudioChannels, AnInternalStopMutesAndAbortsTheSpooler) {
    bed.fake(kAbort, [](PPCContext* c) { c->r[3] = 0x77; });
    bed.call(kSetAmp, {kCtx, 0, 3000});
    EXPECT_EQ(bed.call(kInternalStop, {kCtx, 0}), 0u);
    EXPECT_TRUE(bed.calls_to(kAbort).empty()) << "no spooler";
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
    EXPECT_EQ(knobs[kKnobA], 0.0f);

    const uint32_t sp = 0x520000;
    g().poke32(chan(0) + 4, sp);
    EXPECT_EQ(bed.call(kInternalStop, {kCtx, 0}), 0x77u);
    ASSERT_EQ(bed.calls_to(kAbort).size(), 1u);
    EXPECT_EQ(bed.calls_to(kAbort)[0].r(3), sp);
    EXPECT_EQ(bed.calls_to(kAbort)[0].r(4), 0u);
    EXPECT_EQ(g().peek32(chan(0) + 56), 3000u) << "the amplitude to restore";
}

TEST_F(SAudioChannels, FlushOnlyAnEnabledChannel) {
    constexpr uint32_t kStopInternal = 0x1615bc, kAllocPool = 0x16a960, kSendDecoder = 0x162e98;
    bed.fake(kStopInternal, [](PPCContext* c) { c->r[3] = 0; });
    bed.fake(kSendDecoder, [](PPCContext* c) { c->r[3] = 0x55; });
    uint32_t msg = 0;
    bed.fake(kAllocPool, [&](PPCContext* c) { c->r[3] = msg; });
    g().poke32(kCtx + 572, 0x4D504155u);  // 'MPAU'
    g().poke32(chan(0), 2);  // active, not enabled
    bed.clear_log();
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0}), 0u);
    EXPECT_TRUE(bed.log().empty());
    g().poke32(chan(0), 3);
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0}), 0u);
    EXPECT_EQ(bed.calls_to(kStopInternal).size(), 1u);
    EXPECT_TRUE(bed.calls_to(kSendDecoder).empty());
    msg = 0x530000;
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0}), 0x55u);
    ASSERT_EQ(bed.calls_to(kSendDecoder).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSendDecoder)[0].r(4), msg);
    EXPECT_EQ(g().peek32(msg + 16), 5u);  // both buffers
}

// A sound stream's flush answers every data message waiting in the
// channel's queue with 0, and returns the last answer's result.
TEST_F(SAudioChannels, FlushAnswersASoundStreamsWaitingData) {
    constexpr uint32_t kStopInternal = 0x1615bc;
    bed.fake(kStopInternal, [](PPCContext* c) { c->r[3] = 0; });
    serve_waiting({0x530100, 0x530200}, 0x60);
    g().poke32(kCtx + 572, 0x534E4453u);  // 'SNDS'
    EXPECT_EQ(bed.call(kFlush, {kCtx, 0}), 0x62u);
    EXPECT_EQ(replies, (std::vector<std::pair<uint32_t, uint32_t>>{{0x530100, 0}, {0x530200, 0}}));
}

// A close in which no step fails answers with what its last step gave.
TEST_F(SAudioChannels, ACloseWithoutFailuresAnswersWithItsLastStep) {
    const uint32_t r = chan(0);
    serve_waiting({}, 0);
    for (const uint32_t ordinal : {59u, 67u}) bed.selector(6, ordinal, [](PPCContext*) { return 0u; });
    bed.kernel(164, [](PPCContext* c) { return c->r[3] == kMixer ? 7u : 0u; });
    EXPECT_EQ(bed.call(kClose, {kCtx, 0}), 7u);
    EXPECT_EQ(g().peek32(r + 28), 0u);
}

// A stereo channel (any sample-channel count but 1) also disconnects its
// sampler's second part and the mixer's gain part 3; a mono one does not.
TEST_F(SAudioChannels, CloseDeletesTheItemsClearsTheRecordAndKeepsTheBufferCount) {
    for (const uint32_t sample_channels : {2u, 1u}) {
        SCOPED_TRACE(sample_channels);
        const bool stereo = sample_channels != 1;
        const uint32_t r = chan(0), sp = 0x520000;
        g().poke32(r + 4, sp);
        g().poke32(r + 8, 6);
        g().poke32(r + 12, 0x4000);
        g().poke32(r + 28, kMixer);
        g().poke32(r + 32, sample_channels);
        g().poke32(r + 36, 0x4001);
        g().poke32(r + 44, 0x4002);
        g().poke32(sp + 36, 0x300);
        g().poke32(kCtx + 12, 0x700);
        bed.fake(kAbort);
        bed.fake(kDeleteSpooler);
        // The channel is not enabled, so nothing flushed its waiting data: the
        // close answers it.
        replies.clear();
        serve_waiting({0x530100, 0x530200}, 0);
        std::vector<uint32_t> deleted;
        bed.kernel(164, [&](PPCContext* c) {
            deleted.push_back(c->r[3]);
            return c->r[3] == 0x4001 ? 0xFFFFFFF0u : 0u;  // one step fails; the rest still runs
        });
        // Each stop (mixer, level A, level B) is made with no tag list.
        std::vector<std::pair<uint32_t, uint32_t>> stops;  // (instrument, tags)
        for (uint32_t site : {0x61900u, 0x61914u, 0x61980u})
            bed.site(site, [&stops](PPCContext* c) {
                stops.push_back({c->r[3], c->r[4]});
                return 0u;
            });
        std::vector<std::pair<uint32_t, uint32_t>> parts;  // (site, part) of each disconnect
        for (uint32_t site : {0x618a4u, 0x618c0u, 0x6192cu, 0x61948u, 0x61998u})
            bed.site(site, [&parts](PPCContext* c) {
                parts.push_back({c->pc, c->r[5]});
                return 0u;
            });
        bed.clear_log();
        EXPECT_EQ(bed.call(kClose, {kCtx, 0}), 0xFFFFFFF0u);
        EXPECT_EQ(replies, (std::vector<std::pair<uint32_t, uint32_t>>{{0x530100, 0}, {0x530200, 0}}));
        const std::vector<std::pair<uint32_t, uint32_t>> want_parts =
            stereo ? std::vector<std::pair<uint32_t, uint32_t>>{{0x618a4, 0}, {0x618c0, 1}, {0x6192c, 0}, {0x61948, 3},
                                                                {0x61998, 2}}
                   : std::vector<std::pair<uint32_t, uint32_t>>{{0x618a4, 0}, {0x6192c, 0}, {0x61998, 2}};
        EXPECT_EQ(parts, want_parts);
        EXPECT_EQ(stops, (std::vector<std::pair<uint32_t, uint32_t>>{{kMixer, 0}, {0x4001, 0}, {0x4002, 0}}));
        EXPECT_EQ(deleted, (std::vector<uint32_t>{0x4000, 0x4001, 0x4002, kMixer}));
        EXPECT_EQ(bed.calls_to(kDeleteSpooler).size(), 1u);
        EXPECT_EQ(g().peek32(kCtx + 12), 0x400u);
        for (uint32_t off = 0; off < 68; off += 4) {
            const uint32_t want = off == 52 ? 0xFFFFFFFF : off == 8 ? 6 : 0;
            EXPECT_EQ(g().peek32(r + off), want) << off;
        }
    }
}

// With provenance filing writes, a close files the spooler, sampler, level
// and mixer words cleared as each is deleted, before the record is cleared
// whole. Armed only in a process of its own.
TEST_F(SAudioChannels, CloseFilesTheDeletedItemsWordsAsCleared) {
    RUN_ISOLATED([this](boot_test::Checks& chk) {
        const uint32_t r = chan(0);
        g().poke32(r + 4, 0x520000);
        g().poke32(r + 12, 0x4000);
        g().poke32(r + 36, 0x3101);  // the two level instruments
        g().poke32(r + 44, 0x3102);
        bed.fake(kAbort);
        bed.fake(kDeleteSpooler);
        serve_waiting({}, 0);
        for (const uint32_t ordinal : {59u, 67u}) bed.selector(6, ordinal, [](PPCContext*) { return 0u; });
        bed.kernel(164, [](PPCContext*) { return 0u; });
        uint32_t result = 1;
        const auto writes =
            filed_writes([](uint32_t ea) {
                             const uint32_t off = ea - chan(0);
                             return off == 4 || off == 12 || off == 28 || off == 36 || off == 44;
                         },
                         [&] { result = bed.call(kClose, {kCtx, 0}); });
        CHECK_THAT(chk, result == 0u);
        CHECK_THAT(chk,
                   (writes == std::vector<FiledWrite>{{r + 4, 0}, {r + 12, 0}, {r + 36, 0}, {r + 44, 0}, {r + 28, 0}}));
        CHECK_THAT(chk, g().peek32(r + 12) == 0u && g().peek32(r + 28) == 0u);
        CHECK_THAT(chk, g().peek32(r + 36) == 0u && g().peek32(r + 44) == 0u);
    });
}

// Stopping all channels stops channels 0 to 7 in order with the flush
// asked for, and no channel past the last.
TEST_F(SAudioChannels, StopAllStopsEachOfTheEightChannelsOnce) {
    bed.fake(kStop);
    EXPECT_EQ(bed.call(0x161dd8, {kCtx, 1}), 0u);
    const auto calls = bed.calls_to(kStop);
    ASSERT_EQ(calls.size(), 8u);
    for (uint32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(calls[n].r(3), kCtx) << n;
        EXPECT_EQ(calls[n].r(4), n);
        EXPECT_EQ(calls[n].r(5), 1u) << n;
    }
}

// Closing all channels closes 0 to 7 in order, then the decoder of an
// 'MPAU' stream only, and answers 0 whatever the closes gave.
TEST_F(SAudioChannels, CloseAllClosesEachChannelThenAnMpegStreamsDecoder) {
    constexpr uint32_t kCloseAll = 0x161e40, kCloseDecoder = 0x160f54;
    bed.fake(kClose, [](PPCContext* c) { c->r[3] = 0xE146F119u; });
    bed.fake(kCloseDecoder);
    for (const uint32_t type : {0x534E4453u, 0x4D504155u}) {  // 'SNDS', 'MPAU'
        SCOPED_TRACE(type);
        g().poke32(kCtx + 572, type);
        bed.clear_log();
        EXPECT_EQ(bed.call(kCloseAll, {kCtx}), 0u);
        const auto closes = bed.calls_to(kClose);
        ASSERT_EQ(closes.size(), 8u);
        for (uint32_t n = 0; n < 8; ++n) {
            EXPECT_EQ(closes[n].r(3), kCtx);
            EXPECT_EQ(closes[n].r(4), n);
        }
        const auto decoder = bed.calls_to(kCloseDecoder);
        ASSERT_EQ(decoder.size(), type == 0x4D504155u ? 1u : 0u);
        if (!decoder.empty()) {
            EXPECT_EQ(decoder[0].r(3), kCtx);
        }
    }
}

}  // namespace

namespace {

// A channel set up from its header, every callee and folio call logged in
// order: the mixer made, started and given its output once, the sampler of
// the stream's kind wired to the mixer (both sides for stereo), the levels
// and the spooler; the first failure is returned and ends the set-up.
TEST(SAudioChannelSetUp, FromItsHeaderInOrderUpToTheFirstFailure) {
    constexpr uint32_t kInit = 0x161ae8, kHdr = 0x520000, kSnds = 0x534E4453, kMpau = 0x4D504155, kMpvd = 0x4D505644;
    constexpr uint32_t kNewMixer = 0x5000, kSampler = 0x6000, kErr = 0xE1000001u;
    struct Case {
        const char* what;
        uint32_t type, n, shape;  // shape: 'SNDS' header +48 (sample channels), 'MPAU' header +24 (mode)
        bool has_mixer, has_sampler;
        uint32_t restore, stored_pan;
        const char* fail;  // the call that answers kErr
        uint32_t result, status, sample_channels;
        std::vector<std::string> want;
    };
    const std::string create = "create 7777 0", start = "start 5000 0", thdo = "thdo 500000 520000";
    const std::string mono = "connect 6000 162128 0 5000 16215b 0", right = "connect 6000 162128 1 5000 16215b 1";
    const Case cases[] = {
        {"sound, mono, channel 0", kSnds, 0, 1, false, false, 0xFFFFFFFF, 0, "", 0, 0x103, 1,
         {create, start, "output 500000 0", thdo, mono, "mute 0 0", "amp 0 4e20", "pan 0 1388",
          "spooler 0 534e4453 6 5622 4e20", "unmute 0 0"}},
        {"sound, stereo, channel 3, its own level kept", kSnds, 3, 2, false, false, 1000, 0, "", 0, 0x102, 2,
         {create, start, "output 500000 3", thdo, mono, right, "mute 3 0", "spooler 3 534e4453 6 5622 4e20",
          "unmute 3 0"}},
        {"mpeg, mono, on its mixer, its stored pan", kMpau, 2, 0xC0, true, false, 0xFFFFFFFF, 9000, "", 0, 0x102, 1,
         {"decoder 500000", "load 162149 0 64", mono, "mute 2 0", "amp 2 7fff", "pan 2 2328",
          "spooler 2 4d504155 4 ac44 7fff", "unmute 2 0"}},
        {"mpeg, stereo", kMpau, 1, 0x40, false, false, 0xFFFFFFFF, 0, "", 0, 0x102, 2,
         {"decoder 500000", create, start, "output 500000 1", "load 162149 0 64", mono, right, "mute 1 0",
          "amp 1 7fff", "spooler 1 4d504155 4 ac44 7fff", "unmute 1 0"}},
        {"set up already", kSnds, 0, 1, true, true, 0xFFFFFFFF, 0, "", 0, 0x103, 1, {}},
        {"no sampler for the kind", kMpvd, 0, 0, false, false, 0xFFFFFFFF, 0, "", 0xE146F010u, 0x103, 0,
         {create, start, "output 500000 0"}},
        {"mixer refused", kSnds, 0, 1, false, false, 0xFFFFFFFF, 0, "create", kErr, 0x103, 1, {create}},
        {"mixer start refused", kSnds, 0, 1, false, false, 0xFFFFFFFF, 0, "start", kErr, 0x103, 1, {create, start}},
        {"output refused", kSnds, 0, 1, false, false, 0xFFFFFFFF, 0, "output", kErr, 0x103, 1,
         {create, start, "output 500000 0"}},
        {"sampler refused", kSnds, 0, 1, true, false, 0xFFFFFFFF, 0, "thdo", kErr, 0x103, 1, {thdo}},
        {"mpeg sampler refused", kMpau, 0, 0xC0, true, false, 0xFFFFFFFF, 0, "load", kErr, 0x103, 1,
         {"decoder 500000", "load 162149 0 64"}},
        {"connection refused", kSnds, 0, 2, true, false, 0xFFFFFFFF, 0, "connect", kErr, 0x103, 2, {thdo, mono}},
        {"right side's connection refused", kSnds, 0, 2, true, false, 0xFFFFFFFF, 0, "connect 1", kErr, 0x103, 2,
         {thdo, mono, right}},
        {"level refused", kSnds, 0, 1, true, false, 0xFFFFFFFF, 0, "amp", kErr, 0x103, 1,
         {thdo, mono, "mute 0 0", "amp 0 4e20"}},
        {"pan refused", kSnds, 0, 1, true, false, 0xFFFFFFFF, 0, "pan", kErr, 0x103, 1,
         {thdo, mono, "mute 0 0", "amp 0 4e20", "pan 0 1388"}},
        {"spooler refused", kSnds, 0, 1, true, false, 0xFFFFFFFF, 0, "spooler", kErr, 0x103, 1,
         {thdo, mono, "mute 0 0", "amp 0 4e20", "pan 0 1388", "spooler 0 534e4453 6 5622 4e20"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        const uint32_t rec = chan(tc.n);
        std::vector<std::string> log;
        const std::string fail = tc.fail;
        auto note = [&](const char* name, std::initializer_list<uint32_t> args) {
            std::string line = name;
            char word[16];
            for (uint32_t a : args) {
                std::snprintf(word, sizeof word, " %x", a);
                line += word;
            }
            log.push_back(line);
            return fail == name ? kErr : 0u;
        };
        bed.fake(0x173734, [&](PPCContext* c) {
            const uint32_t r = note("create", {c->r[3], c->r[4]});
            c->r[3] = r != 0 ? r : kNewMixer;
        });
        bed.site(0x61bc8, [&](PPCContext* c) { return note("start", {c->r[3], c->r[4]}); });
        bed.fake(0x160fa0, [&](PPCContext* c) { c->r[3] = note("output", {c->r[3], c->r[4]}); });
        bed.fake(0x160ecc, [&](PPCContext* c) { note("decoder", {c->r[3]}); });
        bed.site(0x61c0c, [&](PPCContext* c) {
            const uint32_t r = note("load", {c->r[3], c->r[4], c->r[5]});
            return r != 0 ? r : kSampler;
        });
        bed.fake(0x161190, [&](PPCContext* c) {
            c->r[3] = note("thdo", {c->r[3], c->r[4]});
            if (c->r[3] == 0) g.poke32(rec + 12, kSampler);
        });
        for (uint32_t site : {0x61c84u, 0x61cb0u})
            bed.site(site, [&](PPCContext* c) {
                const uint32_t r = note("connect", {c->r[3], c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]});
                return fail == "connect 1" && c->pc == 0x61cb0 ? kErr : r;  // the right side's alone
            });
        bed.fake(0x161524, [&](PPCContext* c) { c->r[3] = note("mute", {c->r[4], c->r[5]}); });
        bed.fake(0x161238, [&](PPCContext* c) { c->r[3] = note("amp", {c->r[4], c->r[5]}); });
        bed.fake(0x161374, [&](PPCContext* c) { c->r[3] = note("pan", {c->r[4], c->r[5]}); });
        bed.fake(0x162180, [&](PPCContext* c) {
            c->r[3] = note("spooler", {c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]});
        });
        bed.fake(0x161a40, [&](PPCContext* c) { c->r[3] = note("unmute", {c->r[4], c->r[5]}); });

        g.poke32(kCtx + 16, 0x7777);  // the mixer template
        g.poke32(rec + 0, 0x100);
        g.poke32(rec + 8, 4);  // buffers kept from before
        if (tc.has_mixer) g.poke32(rec + 28, kNewMixer);
        if (tc.has_sampler) g.poke32(rec + 12, kSampler);
        g.poke32(rec + 56, tc.restore);
        g.poke32(rec + 64, tc.stored_pan);
        g.poke32(kHdr + 0, tc.type);
        g.poke32(kHdr + 12, tc.n);
        if (tc.type == kSnds) {
            g.poke32(kHdr + 24, 6);  // buffers
            g.poke32(kHdr + 28, 20000);
            g.poke32(kHdr + 32, 5000);
            g.poke32(kHdr + 44, 22050);
            g.poke32(kHdr + 48, tc.shape);
        } else if (tc.type == kMpau) {
            g.poke32(kHdr + 24, tc.shape | 0x1200);
        }
        EXPECT_EQ(bed.call(kInit, {kCtx, kHdr}), tc.result);
        EXPECT_EQ(log, tc.want);
        EXPECT_EQ(g.peek32(rec), tc.status);
        EXPECT_EQ(g.peek32(rec + 32), tc.sample_channels);
        EXPECT_EQ(g.peek32(kCtx + 572), tc.type);
        if (!tc.has_mixer) {
            EXPECT_EQ(g.peek32(rec + 28), std::string(tc.fail) == "create" ? kErr : kNewMixer);
        }
        if (tc.type == kMpau) {
            EXPECT_EQ(g.peek32(rec + 12), std::string(tc.fail) == "load" ? kErr : kSampler);
        }
    }
    // A channel past the eighth is refused with nothing touched.
    TranslatedBed bed;
    bed.guest().poke32(kHdr + 0, kSnds);
    bed.guest().poke32(kHdr + 12, 8);
    EXPECT_EQ(bed.call(kInit, {kCtx, kHdr}), 0xE146F119u);
    EXPECT_EQ(bed.guest().peek32(kCtx + 572), 0u);
}

// The sampler for a header: its buffer count kept, the template its tag
// names in the table, one instrument of it; a template or an instrument
// refused is answered with its error and leaves the sampler word alone.
TEST(SAudioChannelSetUp, TheSamplerIsAnInstrumentOfTheHeadersTemplate) {
    constexpr uint32_t kThdo = 0x161190, kTagOf = 0x1628e0, kTemplateOf = 0x162af0, kCreate = 0x173734;
    constexpr uint32_t kHdr = 0x520000, kTag = 0x77, kTemplate = 0x7100, kSampler = 0x6000, kErr = 0xE1000003u;
    const struct {
        const char* what;
        uint32_t tmpl, ins, result, sampler;
        size_t creates;
    } cases[] = {
        {"made", kTemplate, kSampler, kSampler, kSampler, 1},
        {"no template for the tag", kErr, kSampler, kErr, 0xAAAA, 0},
        {"the instrument refused", kTemplate, kErr, kErr, 0xAAAA, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        const uint32_t rec = chan(2);
        g.poke32(kHdr + 12, 2);
        g.poke32(kHdr + 24, 5);
        g.poke32(rec + 12, 0xAAAA);
        bed.fake(kTagOf, [](PPCContext* c) { c->r[3] = kTag; });
        bed.fake(kTemplateOf, [&k](PPCContext* c) { c->r[3] = k.tmpl; });
        bed.fake(kCreate, [&k](PPCContext* c) { c->r[3] = k.ins; });
        EXPECT_EQ(bed.call(kThdo, {kCtx, kHdr}), k.result);
        EXPECT_EQ(g.peek32(rec + 12), k.sampler);
        EXPECT_EQ(g.peek32(rec + 8), 5u) << "the header's buffer count";
        const auto asked = bed.calls_to(kTemplateOf);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].r(3), kCtx);
        EXPECT_EQ(asked[0].r(4), kTag);
        const auto made = bed.calls_to(kCreate);
        ASSERT_EQ(made.size(), k.creates);
        if (!made.empty()) {
            EXPECT_EQ(made[0].r(3), kTemplate);
        }
    }
}

}  // namespace

namespace {

// A channel's output: level instrument A on the mixer's gain part 0 (and B
// on part 2 for mono, A also on part 3 for stereo), each given the once-set
// knob's value from the image before that knob is released, its level knob
// kept, the instrument started; the first failure is returned and ends it.
TEST(SAudioChannelSetUp, LevelInstrumentsOnTheMixersGainParts) {
    constexpr uint32_t kOutputIns = 0x160fa0, kTemplate = 0x7777, kErr = 0xE1000002u;
    struct Case {
        const char* what;
        uint32_t channels;
        const char* fail;  // the call that answers kErr, "ins B" for B's instrument
        uint32_t result;
        std::vector<std::string> want;
        uint32_t level_a, knob_a, level_b, knob_b;
    };
    const std::string ins = "ins 7777 0", conn_a = "connect 9001 162128 0 2000 16212f 0", knob_a = "knob 9001 162134 0",
                      once_a = "once 8001 0 0.375", del_a = "delete 8001", level_a = "knob 9001 16213d 0",
                      start_a = "start 9001 0";
    const std::vector<std::string> a = {ins, conn_a, knob_a, once_a, del_a, level_a, start_a};
    auto with = [&](std::vector<std::string> v, std::initializer_list<std::string> more) {
        v.insert(v.end(), more);
        return v;
    };
    const Case cases[] = {
        {"mono", 1, "", 0,
         with(a, {ins, "connect 9002 162128 0 2000 16212f 2", "knob 9002 162134 0", "once 8003 0 0.375",
                  "delete 8003", "knob 9002 16213d 0", "start 9002 0"}),
         0x9001, 0x8002, 0x9002, 0x8004},
        {"stereo", 2, "", 0, with(a, {"connect 9001 162128 0 2000 16212f 3"}), 0x9001, 0x8002, 0, 0},
        {"instrument refused", 1, "ins", kErr, {ins}, kErr, 0, 0, 0},
        {"connection refused", 1, "connect", kErr, {ins, conn_a}, 0x9001, 0, 0, 0},
        {"once knob refused", 1, "knob", kErr, {ins, conn_a, knob_a}, 0x9001, 0, 0, 0},
        {"level knob refused", 1, "level knob", kErr, {ins, conn_a, knob_a, once_a, del_a, level_a}, 0x9001, kErr, 0,
         0},
        {"start refused", 2, "start", kErr, a, 0x9001, 0x8002, 0, 0},
        {"B refused", 1, "ins B", kErr, with(a, {ins}), 0x9001, 0x8002, kErr, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TranslatedBed bed;
        TestGuest& g = bed.guest();
        const uint32_t rec = chan(3);
        g.poke32(kCtx + 568, kTemplate);
        g.poke32(rec + 28, 0x2000);
        g.poke32(rec + 32, tc.channels);
        g.poke_f32(0x162120, 0.375f);
        std::vector<std::string> log;
        uint32_t next_ins = 0x9001, next_knob = 0x8001;
        auto note = [&](const std::string& line, const std::string& name) {
            log.push_back(line);
            return tc.fail == name;
        };
        auto hex = [](std::initializer_list<uint32_t> args) {
            std::string s;
            char word[16];
            for (uint32_t v : args) {
                std::snprintf(word, sizeof word, " %x", v);
                s += word;
            }
            return s;
        };
        bed.fake(0x173734, [&](PPCContext* c) {
            const bool refuse = note("ins" + hex({c->r[3], c->r[4]}), next_ins == 0x9001 ? "ins" : "ins B");
            c->r[3] = refuse ? kErr : next_ins++;
        });
        bed.fake(0x173778, [&](PPCContext* c) {
            const bool refuse =
                note("knob" + hex({c->r[3], c->r[4], c->r[5]}), next_knob == 0x8002 ? "level knob" : "knob");
            c->r[3] = refuse ? kErr : next_knob++;
        });
        for (uint32_t base : {0x60fc0u, 0x61080u}) {
            bed.site(base + 8, [&](PPCContext* c) {
                return note("connect" + hex({c->r[3], c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]}), "connect") ? kErr
                                                                                                                 : 0u;
            });
            bed.site(base + 24, [&](PPCContext* c) {
                char v[32];
                std::snprintf(v, sizeof v, " %g", c->f[1]);
                return note("once" + hex({c->r[3], c->r[4]}) + v, "once") ? kErr : 0u;
            });
            bed.site(base + 32, [&](PPCContext* c) { return note("delete" + hex({c->r[3]}), "delete") ? kErr : 0u; });
            bed.site(base + 48, [&](PPCContext* c) { return note("start" + hex({c->r[3], c->r[4]}), "start") ? kErr : 0u; });
        }
        bed.site(0x61140, [&](PPCContext* c) {
            return note("connect" + hex({c->r[3], c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]}), "connect") ? kErr : 0u;
        });
        EXPECT_EQ(bed.call(kOutputIns, {kCtx, 3}), tc.result);
        EXPECT_EQ(log, tc.want);
        EXPECT_EQ(g.peek32(rec + 36), tc.level_a);
        EXPECT_EQ(g.peek32(rec + 40), tc.knob_a);
        EXPECT_EQ(g.peek32(rec + 44), tc.level_b);
        EXPECT_EQ(g.peek32(rec + 48), tc.knob_b);
    }
}

}  // namespace
